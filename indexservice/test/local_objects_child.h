// Forked children over a local database of one dictionary, for tests that
// use objects through the public API: each process's part runs in a child
// (a factory table is registered once per process), which reports what it
// found wrong and what it measured as lines over a pipe. The fixture
// creates the dictionary and a database of it in one child and keeps the
// dictionary's stamps for the children that open it.
#ifndef NX_INDEXSERVICE_TEST_LOCAL_OBJECTS_CHILD_H_
#define NX_INDEXSERVICE_TEST_LOCAL_OBJECTS_CHILD_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <latch>
#include <sstream>
#include <string>
#include <utility>

#include "inc/nxexcept.h"
#include "inc/nxlock.h"
#include "inc/nxnote.h"
#include "inc/nxondemand.h"
#include "inc/nxtransaction.h"
#include "inc/tools/memfile.h"
#include "indexservice/test/local_database_session.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace local_crash {

// What a child found: "F text" lines for failures, "R n" for results.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  void Fail(const std::string& text) { Put("F " + text); }
  void Result(const std::string& name, long value) {
    Put("R " + name + " " + std::to_string(value));
  }
  // Free text for a failure's message: "T " lines.
  void Text(const std::string& text) {
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        Put("T " + line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) Put("T " + line);
  }
  bool Check(bool holds, const std::string& text) {
    if (!holds) Fail(text);
    return holds;
  }
  bool Ok(const char* call, int rc) {
    return Check(rc >= 0, std::string(call) + " returned " + std::to_string(rc));
  }

 private:
  void Put(const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
  }
  int fd_;
};

// How a child ended and what it wrote.
struct ChildEnd {
  bool killed = false;
  int exitCode = -1;
  std::string text;
  // The value of result `name`, or `missing`.
  long Result(const std::string& name, long missing = -99999) const {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("R " + name + " ", 0) == 0) return std::stol(line.substr(name.size() + 3));
    }
    return missing;
  }
};

inline ChildEnd RunChild(const std::function<void(int fd)>& body) {
  ChildEnd end;
  std::fflush(nullptr);
  int ends[2];
  const pid_t child = ForkReporting(ends);
  if (child == 0) {
    body(ends[1]);
    _exit(0);
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return end;
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
    end.text.append(buffer, static_cast<size_t>(n));
  ::close(ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "no child";
    return end;
  }
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Every failure line of the child fails the test.
  std::istringstream in(end.text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("F ", 0) == 0) ADD_FAILURE() << line.substr(2);
  }
  return end;
}

// Stores the counter and the workload's first transaction and commits;
// refs become the stored objects' references (the items, then the link).
// False after a failure line.
inline bool StoreOneTransaction(Lines& out, Session& session, NxRef refs[kObjectsPerTxn]) {
  NxRef counter;
  if (!out.Ok("StoreCounter", session.StoreCounter(counter)) || !out.Ok("Begin", session.Begin()) ||
      !out.Ok("StoreTransaction", session.StoreTransaction(1, counter, refs)) ||
      !out.Ok("Commit", session.Commit())) {
    return false;
  }
  session.StoredRefs(refs);
  session.ForgetStored();
  return true;
}

// A reference as result lines of a child ("name.b", ".l", ".h", ".c",
// ".v"), and back from them in the parent.
inline void ReportRef(Lines& out, const std::string& name, const NxRef& ref) {
  out.Result(name + ".b", ref.oid.B);
  out.Result(name + ".l", ref.oid.L);
  out.Result(name + ".h", ref.oid.H);
  out.Result(name + ".c", ref.clid.classNumber);
  out.Result(name + ".v", ref.clid.version);
}

inline NxRef RefFrom(const ChildEnd& end, const std::string& name) {
  NxRef ref;
  ref.oid.B = static_cast<u32>(end.Result(name + ".b"));
  ref.oid.L = static_cast<u32>(end.Result(name + ".l"));
  ref.oid.H = static_cast<u16>(end.Result(name + ".h"));
  ref.clid = NxClassId(static_cast<u16>(end.Result(name + ".c")),
                       static_cast<u16>(end.Result(name + ".v")));
  return ref;
}

// A reference to target as a record stores it: L, H, the database part
// and the class number; the class number is its last two bytes.
inline std::string StoredReference(const NxRef& target) {
  std::string stored;
  for (int i = 0; i < 4; ++i) stored.push_back(static_cast<char>(target.oid.L >> (8 * i)));
  for (u16 v : {target.oid.H, static_cast<u16>(0), target.clid.classNumber}) {
    stored.push_back(static_cast<char>(v));
    stored.push_back(static_cast<char>(v >> 8));
  }
  return stored;
}

// The record of ref as the data file holds it (prefix and header first);
// empty when it cannot be read.
inline std::string StoredRecord(Session& session, const NxRef& ref) {
  auto* admin = dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin());
  MemFile record;
  u32 length = 0;
  if (admin == nullptr ||
      admin->RecordRead(session.base()->CurrentTransactionResource(), ref.oid.B, length, &record,
                        nullptr) < 0) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(record.GetPtr(0)),
                     static_cast<size_t>(record.SizeGet()));
}

// A handle for the maintenance runs: its opens take the session's
// dictionary.
class MaintenanceBase : public NxBase {
 public:
  explicit MaintenanceBase(NxClassDict* dict) : dict_(dict) {}
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict, unsigned short useFactory) override {
    return NxBase::Open(name, mode, dict != nullptr ? dict : dict_, useFactory);
  }

 private:
  NxClassDict* dict_;
};

// The handle's receiver during a run: every information text as a "T"
// line; progress is never stopped.
class TraceLines : public NxExcept {
 public:
  explicit TraceLines(Lines* out) : NxExcept(nullptr), out_(out) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    out_->Text(info.message.StrGet() != nullptr ? info.message.StrGet() : "");
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }

 private:
  Lines* out_;
};

inline bool Traced(const ChildEnd& end, const std::string& text) { return end.text.find("T " + text + "\n") != std::string::npos; }

// The session's first failing call as a failure line.
inline void NoteSession(Lines& out, const Session& session) {
  const Failure& f = session.failure();
  if (f.Failed()) out.Fail(std::string(f.call) + " returned " + std::to_string(f.rc));
}

class LocalSessionTest : public ::testing::Test {
 protected:
  // `registerFactories` registers the schema's factory table with the
  // dictionary's stamps in a child.
  // `settings` are lines of every configuration file, after its global keys.
  LocalSessionTest(Schema schema, void (*registerFactories)(const Stamps&),
                   std::string settings = "")
      : schema_(schema), registerFactories_(registerFactories), settings_(std::move(settings)) {}

  void SetUp() override {
    config_ = Config("");
    // The dictionary and a database of it, made by one process; the stamps
    // come back for the factory table.
    ChildEnd made = RunChild([&](int fd) {
      Lines out(fd);
      Session session(schema_);
      Stamps stamps;
      if (session.Start(config_) >= 0 && session.Create(stamps) >= 0) {
        out.Result("created", 1);
        for (int i = 0; i < 6; ++i) {
          out.Result("c" + std::to_string(i), stamps.created[i]);
          out.Result("m" + std::to_string(i), stamps.modified[i]);
        }
      }
      NoteSession(out, session);
      (void)session.Stop();  // the creation is what counts
    });
    ASSERT_EQ(made.Result("created", 0), 1) << made.text;
    for (int i = 0; i < 6; ++i) {
      stamps_.created[i] = static_cast<int>(made.Result("c" + std::to_string(i)));
      stamps_.modified[i] = static_cast<int>(made.Result("m" + std::to_string(i)));
    }
  }

  // A configuration file over the database folder: the global `settings`
  // and the section "debug" with `debug` when given.
  std::string Config(const std::string& debug, const std::string& settings = "") {
    std::string text = "databaseDirectory=" + dir_.File("data") + "\n" + settings + settings_;
    if (!debug.empty()) text += "[debug]\n" + debug;
    const std::string path = dir_.File("config" + std::to_string(++configs_) + ".cfg");
    WriteWholeFile(path, text);
    return path;
  }

  // Runs `body` in a child with an open session of the database; `before`
  // runs first in the child (a file table to install, say).
  ChildEnd InSession(const std::string& config, const std::function<void(Lines&, Session&)>& body,
                     const char* database = kDatabaseName,
                     const std::function<void()>& before = nullptr) {
    return RunChild([&](int fd) {
      Lines out(fd);
      if (before) before();
      registerFactories_(stamps_);
      Session session(schema_);
      session.SetOpenMode(openMode_);
      session.SetBehaviour(behaviour_);
      session.SetConcurrencyLevel(concurrencyLevel_);
      session.SetKey(key_);
      if (session.Start(config) >= 0 && session.Open(database) >= 0) body(out, session);
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
  }

  // Gives the dictionary Item's second version, with one index per member
  // named, in a child: the stamps and the factory table the sessions use
  // become the second version's. The database is left behind the
  // dictionary's revision.
  void AddNewerItemVersionInChild(std::initializer_list<const char*> indexed) {
    const ChildEnd modified = RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      Stamps stamps;
      if (session.Start(config_) >= 0 && session.OpenDictionary() >= 0) {
        out.Result("added", AddNewerItemVersion(session.dict(), indexed, stamps));
        for (int i = 0; i < 6; ++i) {
          out.Result("c" + std::to_string(i), stamps.created[i]);
          out.Result("m" + std::to_string(i), stamps.modified[i]);
        }
      }
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
    ASSERT_EQ(modified.Result("added"), WRN_NX_SAME_DESCS_NEW_VERSION) << modified.text;
    for (int i = 0; i < 6; ++i) {
      stamps_.created[i] = static_cast<int>(modified.Result("c" + std::to_string(i)));
      stamps_.modified[i] = static_cast<int>(modified.Result("m" + std::to_string(i)));
    }
    registerFactories_ = &RegisterNewerFactoryTab;
  }

  NxTempDir dir_;
  std::string config_;
  int configs_ = 0;
  Schema schema_;
  void (*registerFactories_)(const Stamps&);
  std::string settings_;
  Stamps stamps_;
  // The open mode of the sessions InSession runs.
  u16 openMode_ = NxOPEN_RW;
  // How the kernel of the sessions InSession runs chooses transactions.
  NxTransactionBehavior behaviour_ = NxTransactionByBase;
  // The kernel's concurrency level of the sessions InSession runs; 0: the
  // kernel's default.
  int concurrencyLevel_ = 0;
  // The database's key once it is encrypted, for the sessions InSession runs.
  DatabaseKey key_;
};

// The writer beside readers on threads: on a transaction of its own, each
// of `rounds` rounds stores an item filled from firstSeed + round and
// deletes the one the round before stored, committing the round. Waits at
// `start` first, and at `done` before its transaction goes (the readers'
// work is over then); a failing round's code goes to errors.
inline void StoreAndDeleteRounds(NxBase* base, int rounds, u32 firstSeed, std::latch& start, std::latch& done,
                                 std::atomic<int>& errors) {
  ThreadTransaction mine(base);
  start.arrive_and_wait();
  NxRef previous;
  bool stored = false;
  for (int round = 0; round < rounds; ++round) {
    int rc = mine.txn().Begin();
    auto* item = new example::Item();
    item->Fill(firstSeed + static_cast<u32>(round));
    if (rc >= 0) rc = item->Assign(base);
    if (rc >= 0) rc = item->Store();
    if (rc >= 0 && stored) {
      NxOnDemand gone(previous, base);
      rc = gone.Delete();
    }
    if (rc >= 0) {
      (void)item->GetRef(previous);
      stored = true;
    }
    (void)item->Forget();
    rc = rc >= 0 ? mine.txn().Commit() : mine.txn().Abort();
    if (rc < 0) errors.store(rc);
  }
  done.arrive_and_wait();
}

// A transaction of its own beside the base's current one, begun.
class OtherTransaction {
 public:
  explicit OtherTransaction(Lines& out, NxBase* base) : base_(base) {
    NxTransactionResource* resource = nullptr;
    ok_ = out.Ok("MakeResource", txn_.MakeResource(resource, base, nullptr)) &&
          out.Ok("RegisterResource", txn_.RegisterResource(resource)) &&
          out.Ok("Begin", AsCurrent([this] { return txn_.Begin(); }));
  }
  ~OtherTransaction() {
    if (ok_) (void)AsCurrent([this] { return txn_.Abort(); });  // nothing of it stays
  }
  // Runs the call with this transaction as the base's current one.
  template <class Call>
  int AsCurrent(Call call) {
    NxTransaction* saved = base_->SetDefaultTransaction(&txn_);
    const int rc = call();
    (void)base_->SetDefaultTransaction(saved);  // hands this one back
    return rc;
  }
  // Locks (or unlocks) the object for this transaction, for writing
  // unless another mode is given.
  int Lock(const NxRef& ref, bool unlock = false, NxLockMode mode = NxLK_WRITEvWRITE) {
    return AsCurrent([&] {
      NxOnDemand on(txn_.GetResource(base_), ref);
      const NxLockSpec spec(mode, NxFLAT);
      return unlock ? on.Unlock(&spec, NxNIL_WATCHSPEC) : on.Lock(&spec, NxNIL_WATCHSPEC);
    });
  }
  // Loads the object of `ref` for this transaction without a lock or
  // watch, hands it to `look` when it came and forgets it: the load's
  // result.
  template <class Look>
  int Load(const NxRef& ref, Look look) {
    return AsCurrent([&] {
      NxOnDemand on(txn_.GetResource(base_), ref);
      NxObject* object = nullptr;
      const int rc = on.Get(object);
      if (rc >= 0 && object != nullptr) {
        look(object);
        (void)on.Unget(object);  // the load's result is the one asked for
      }
      return rc;
    });
  }
  bool ok() const { return ok_; }

 private:
  NxBase* base_;
  NxTransaction txn_;
  bool ok_ = false;
};

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_LOCAL_OBJECTS_CHILD_H_
