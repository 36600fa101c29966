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
  if (!bytes.empty()) static_cast<MemFile&>(copy).Get(bytes.data(), 0, copy.SizeGet());
  return bytes;
}

u16 FirstOperator(NxQuery* q) {
  q->Rewind();
  NxOpId op = 0;
  while (q->NextOperation(op) == 0 && op != NxQOP_END) {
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
    delete[] static_cast<u8*>(value);
    return cmp;
  }
  return 0;
}

StartedKernel::StartedKernel(const std::string& text, const KernelStart& how) {
  char pattern[] = "/tmp/oqltestXXXXXX";
  const char* made = mkdtemp(pattern);
  dir_ = made != nullptr ? made : "/tmp";
  const std::string file = dir_ + "/test.cfg";
  std::ofstream config(file);
  if (how.databasesHere) config << "databaseDirectory=" << dir_ << "\n";
  config << text;
  config.close();
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", file.c_str(), 1);
  result_ = InitNIXO(how.behaviour, parameters, how.useAssociations);
}

StartedKernel::~StartedKernel() {
  while (pNIXO != nullptr) (void)DeinitNIXO();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child may end through an assertion: no core file.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc & 0xFF);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace oqltest
