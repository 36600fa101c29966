/*
 * Gives the OQL tests a view into compiled queries, a kernel with its own configuration directory,
 * and a way to run code in a child process. The query readers step through a query's operations
 * from the start and turn them into bytes, a single operator or a text that can be compared. They
 * move the query's reading position, except QueueOf, which works on a copy. The kernel and its
 * directory live exactly as long as their StartedKernel object.
 */
#include "oql/test/oql_test_util.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "inc/nxinit.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxroot.h"

namespace oqltest {

std::vector<u8> QueueOf(const NxQuery* q) {
  if (q == nullptr) return {};
  MemQueue copy(q->GetQueue());
  std::vector<u8> bytes(static_cast<size_t>(copy.SizeGet()));
  // The cast picks the read by offset of the MemFile base, so the bytes are fetched from position
  // 0 in one go.
  if (!bytes.empty()) static_cast<MemFile&>(copy).Get(bytes.data(), 0, copy.SizeGet());
  return bytes;
}

u16 FirstOperator(NxQuery* q) {
  q->Rewind();
  NxOpId op = 0;
  while (q->NextOperation(op) == 0 && op != NxQOP_END) {
    // Operations before the first member condition, such as an AND, are passed over without
    // reading their operands.
    if (op != NxQOP_MEMBER) continue;
    NxClassId cid;
    u16 index = 0;
    char type = 0;
    u16 elements = 0;
    void* value = nullptr;
    u16 cmp = 0;
    u32 count = 0;
    u16 countOp = 0;
    if (q->GetMember(cid, index, type, elements, &value, cmp, count, countOp) < 0) return 0;
    // GetMember hands out the compare value in a buffer that the caller has to free.
    delete[] static_cast<u8*>(value);
    return cmp;
  }
  return 0;
}

namespace {

std::string Describe(NxQuery* q, const std::vector<std::string>& members, int depth,
                     int maxDepth) {
  auto member = [&members](u16 i) {
    // With the names {"name", "age"}, index 1 and operator 5 print as "age 5", and index 2 with
    // the same operator as "? 5".
    return i < members.size() ? members[i] : std::string("?");
  };
  if (q == nullptr) return "none";
  // The outermost query has depth 0, so a maxDepth of 0 still describes it and cuts only its
  // sub-queries.
  if (depth > maxDepth) return "...";
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  q->Rewind();
  NxOpId op = 0;
  while (q->NextOperation(op) == 0 && op != NxQOP_END) {
    NxClassId cid;
    u16 index = 0;
    if (op == NxQOP_BOOLOP) {
      u8 b = 0;
      (void)q->GetBoolOp(b);
      add(b == NxAND ? "and" : b == NxOR ? "or" : b == NxNOT ? "not" : "?");
    } else if (op == NxQOP_CONSTANT) {
      u16 v = 0;
      (void)q->GetConstant(v);
      add(v != 0 ? "true" : "false");
    } else if (op == NxQOP_MEMBER) {
      char type = 0;
      u16 elements = 0;
      void* value = nullptr;
      u16 cmp = 0;
      u32 count = 0;
      u16 countOp = 0;
      (void)q->GetMember(cid, index, type, elements, &value, cmp, count, countOp);
      delete[] static_cast<u8*>(value);
      add(member(index) + " " + std::to_string(cmp));
    } else if (op == NxQOP_SORT) {
      char type = 0;
      u16 elements = 0;
      NxSortOp dir{};
      i16 first = 0;
      i16 second = 0;
      u16 flags = 0;
      (void)q->GetSortMember(cid, index, type, elements, dir, first, second, flags);
      add(member(index) + " sort " + std::to_string(static_cast<int>(dir)));
    } else if (op == NxQOP_SUBQUERY) {
      NxClassId subClass;
      NxQuery* sub = nullptr;
      u32 count = 0;
      u16 countOp = 0;
      (void)q->GetSubQuery(subClass, cid, index, sub, count, countOp);
      // The reader of the outer query goes on where the sub-query's left it.
      const std::string inner = Describe(sub, members, depth + 1, maxDepth);
      // The same name list is used at each depth, so a member index inside a sub-query over
      // another class prints the name at that index of the list.
      add(member(index) + " count " + std::to_string(count) + " " + std::to_string(countOp) +
          " [" + inner + "]");
    } else {
      add("op" + std::to_string(op));
    }
  }
  return out;
}

}  // namespace

std::string DescribeQuery(NxQuery* q, const std::vector<std::string>& members, int maxDepth) {
  return Describe(q, members, 0, maxDepth);
}

StartedKernel::StartedKernel(const std::string& text, const KernelStart& how) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a
  // literal.
  char pattern[] = "/tmp/oqltestXXXXXX";
  const char* made = mkdtemp(pattern);
  dir_ = made != nullptr ? made : "/tmp";
  const std::string file = dir_ + "/test.cfg";
  std::ofstream config(file);
  if (how.databasesHere) config << "databaseDirectory=" << dir_ << "\n";
  config << text;
  // Closing writes the buffered text out; InitNIXO reads the file by its name right after.
  config.close();
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", file.c_str(), 1);
  result_ = InitNIXO(how.behaviour, parameters, how.useAssociations);
}

StartedKernel::~StartedKernel() {
  while (pNIXO != nullptr) (void)DeinitNIXO();
  // The directory goes only after the kernel has stopped using it. The error_code form keeps
  // remove_all from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int InChild(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child may end through an assertion: no core file.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const int rc = body();
    std::fflush(nullptr);
    // _exit runs no exit handlers and flushes nothing, hence the flush before it. An exit status
    // has eight bits: -1 arrives as 255 and 256 as 0.
    _exit(rc & 0xFF);
  }
  int status = 0;
  // A child ended by a signal, as after a failed assertion, gives -1, which no normal exit can
  // give since those lie in 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace oqltest
