// Shadow transactions survive crashes: their update operations write one
// block-file record per object inside the outermost commit's storage
// transaction, over the file transaction manager with recovery. A child
// killed after a commit returned, at any injection point of the storage
// commit or after an inner commit only, and a power loss at any write,
// leave after the replay every acknowledged transaction whole, no
// transaction in part and nothing of an uncommitted one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxtransaction.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "nxcore/test/trans/data_file_util.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::CloseFile;
using nxtest::ConfigScope;
using nxtest::DataFile;
using nxtest::OpenFile;
using nxtest::ReadAll;

// Records of one transaction per object.
constexpr int kObjects = 3;

// The base of the data file: local work, its own administration.
class FileBase : public NxBase {
 public:
  // SetAdmin can take the address here because members are built before the constructor's body
  // runs.
  explicit FileBase(TransactionManager* manager) : manager_(manager) { SetAdmin(&admin_); }
  NxCommMode GetCommMode() const override { return NxCM_LOCAL; }
  NxBaseState GetState() const override { return NxOPENED; }
  TransactionManager* InternalTransaction() const override { return manager_; }

 private:
  NxLocalAdmin admin_;
  TransactionManager* manager_;
};

// Update operations that write one record per queued object at the
// outermost commit's first pass, in the storage transaction.
class RecordOps : public NxUpdateOpList {
 public:
  // The file is borrowed and has to outlive the list; the list only queues texts until the
  // outermost commit.
  explicit RecordOps(ZIRO* file) : NxUpdateOpList(4), file_(file) {}
  void Queue(int level, const std::string& text) { pending_.push_back({level, text}); }

  int Verify(NxTransactionResource*, int, NxErrorDetails*) override { return 0; }
  int Commit(NxTransactionResource* resource, int level, NxErrorDetails*,
             NxDownLevelAction action) override {
    // An inner commit writes nothing. Entries above the given level are lowered to it: one queued
    // at level 2 becomes level 1, so it now shares the fate of the outer transaction.
    if (action == NxDLA_COMMIT_NESTED) {
      for (Pending& p : pending_) {
        if (p.level > level) p.level = level;
      }
      return 0;
    }
    // The queue is emptied only in this last pass. The writing pass below leaves it as it is, so a
    // failed write does not lose the entries before the abort.
    if (action == NxDLA_FINISH) {
      pending_.clear();
      return 0;
    }
    // A record starts with a header whose size depends on the file. The text goes behind it, so
    // "t0.1" needs the header size plus 4 bytes.
    const u32 header = BlkRecHdSize(file_->GetHandle());
    for (const Pending& p : pending_) {
      MemFile memfile;
      memfile.SizeSet(static_cast<int>(header + p.text.size()));
      std::memcpy(memfile.GetPtr(header), p.text.data(), p.text.size());
      u32 id = 0;
      // The resource is passed on as the owner of the storage transaction, which ties the new
      // record to that transaction's commit or abort.
      const int rc =
          file_->New(resource, id, static_cast<u32>(header + p.text.size()), &memfile);
      if (rc < 0) return rc;
    }
    return 0;
  }
  int Abort(NxTransactionResource*, int level) override {
    std::vector<Pending> kept;
    for (const Pending& p : pending_) {
      // Level is the one that remains after the abort. Aborting to 1 keeps entries of level 1 and
      // drops those of level 2; aborting to 0 drops them all.
      if (level > 0 && p.level <= level) kept.push_back(p);
    }
    pending_ = kept;
    return 0;
  }

 private:
  struct Pending {
    int level;
    std::string text;
  };
  ZIRO* file_;
  std::vector<Pending> pending_;
};

class RecordShadow : public NxShadowTransaction {
 public:
  RecordShadow(NxBase* base, ZIRO* file) : NxShadowTransaction(base) {
    // The base class has already created its own list. It is deleted before the pointer is
    // replaced, or it would leak.
    delete updateOps_;
    updateOps_ = ops_ = new RecordOps(file);
  }
  // One object of transaction t stored at the current level.
  void Store(int t, int object) {
    // Object 1 of transaction 2 becomes "t2.1", the form that ByTransaction parses after the
    // reopening.
    ops_->Queue(GetLevel(), "t" + std::to_string(t) + "." + std::to_string(object));
  }

 private:
  RecordOps* ops_;  // owned as updateOps_
};

// A transaction over the open data file.
struct Session {
  explicit Session(DataFile& db) : base(db.manager.get()) {
    shadow = new RecordShadow(&base, db.file.get());
    // A constructor has no result to return, so the outcome is kept for the caller to check before
    // running transactions.
    registered = txn.RegisterResource(shadow);
  }
  // Begin, kObjects stores, Commit: the commit's result.
  int RunTransaction(int t) {
    if (txn.Begin() < 0) return -1;
    for (int o = 0; o < kObjects; ++o) shadow->Store(t, o);
    // 0 is success: the outermost commit returns the level left.
    return txn.Commit();
  }

  // Declared before txn, so the transaction and the shadow resource it holds are destroyed while
  // the base still exists.
  FileBase base;
  NxTransaction txn;
  RecordShadow* shadow = nullptr;  // the transaction's
  int registered = 0;
};

// The objects found per transaction.
std::map<int, std::set<int>> ByTransaction(const std::vector<std::string>& texts) {
  std::map<int, std::set<int>> found;
  for (const std::string& text : texts) {
    int t = -1;
    int o = -1;
    // Texts without both numbers are skipped. The set holds each object number once, so its size
    // tells whether a transaction is whole.
    if (std::sscanf(text.c_str(), "t%d.%d", &t, &o) == 2) found[t].insert(o);
  }
  return found;
}

// Every transaction found is whole; every acknowledged one is there; the
// ones found are 0 .. n-1 for some n.
void ExpectWholePrefix(const std::map<int, std::set<int>>& found, int acknowledged) {
  // The map runs in ascending order, so a gap shows at once: with 0 and 2 found, next is 1 when 2
  // comes up. More transactions than acknowledged are allowed, because a kill can fall between a
  // durable commit and its report.
  int next = 0;
  for (const auto& [t, objects] : found) {
    EXPECT_EQ(objects.size(), static_cast<size_t>(kObjects)) << "transaction " << t << " in part";
    EXPECT_EQ(t, next) << "transactions found out of order";
    next = t + 1;
  }
  EXPECT_GE(next, acknowledged) << "an acknowledged transaction is missing";
}

class ShadowCrashTest : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so the directory exists when the path is formed.
  ShadowCrashTest() : path_(dir_.File("objects.dat")) {}

  // The file is created and closed before the crash part starts, so a crash hits the transactions
  // and not the creation.
  void CreateClosed() {
    DataFile db = OpenFile(path_, true);
    ASSERT_EQ(db.openResult, 0);
    ASSERT_EQ(CloseFile(db), 0);
  }
  // The number of transactions a child killed by SIGKILL acknowledged.
  static int Acknowledged(const std::function<void(int fd)>& child) {
    // Each ReportToParent call adds one element, so the size is the number of reports that arrived
    // before the kill.
    return static_cast<int>(RunKilledChild(child).size());
  }
  std::map<int, std::set<int>> Reopened() {
    DataFile db = OpenFile(path_, false);
    EXPECT_GE(db.openResult, 0) << "a reopen after a crash is never an error";
    // The expectation above does not end the function, so it returns here before reading a file
    // that did not open.
    if (db.openResult < 0) return {};
    std::map<int, std::set<int>> found = ByTransaction(ReadAll(db, 64));
    EXPECT_EQ(CloseFile(db), 0);
    return found;
  }

  NxTempDir dir_;
  ConfigScope config_;
  std::string path_;
};

TEST_F(ShadowCrashTest, AKillAfterTheCommitsReturnedKeepsEveryRecord) {
  CreateClosed();
  const std::string path = path_;
  const int acknowledged = Acknowledged([&path](int fd) {
    DataFile db = OpenFile(path, false);
    // _exit leaves the child at once, without destructors or the test framework's cleanup. A setup
    // failure then shows in the parent as too few reports.
    if (db.openResult < 0) _exit(2);
    Session session(db);
    if (session.registered < 0) _exit(2);
    for (int t = 0; t < 4; ++t) {
      if (session.RunTransaction(t) != 0) _exit(2);
      // Reported only after the commit returned 0, so an acknowledgement stands for a commit that
      // the caller has seen succeed.
      ReportToParent(fd, t);
    }
    // SIGKILL cannot be caught, so neither CloseFile nor a destructor can write anything. What is
    // found later comes from the commits themselves.
    kill(getpid(), SIGKILL);
  });
  ASSERT_EQ(acknowledged, 4);
  const std::map<int, std::set<int>> found = Reopened();
  EXPECT_EQ(found.size(), 4u);
  ExpectWholePrefix(found, acknowledged);
}

TEST_F(ShadowCrashTest, AKillAtAnyPointOfTheStorageCommitLeavesTransactionsWholeOrAbsent) {
  struct Point {
    const char* key;
    bool reached;  // the group-commit points belong to group commits only
  };
  const Point points[] = {{"StopWhileLogging", true},
                          {"StopAfterLogging", true},
                          {"StopPhysicalGroupCommitAfterLogging", false},
                          {"StopGroupCommitAfterNCommits", false}};
  for (const Point& point : points) {
    // The later hits let the kill fall after earlier hits have passed, so it also meets a file
    // that already holds work.
    for (int countDown : {1, 2, 3}) {
      SCOPED_TRACE(std::string(point.key) + " at its hit " + std::to_string(countDown));
      NxTempDir dir;
      // Each round gets its own directory, and path_ is redirected so that CreateClosed and
      // Reopened work on the same new file.
      path_ = dir.File("objects.dat");
      CreateClosed();
      // Armed after the file was created, so the countdown starts with the child's work.
      config_.KillAt(point.key, countDown);
      config_.SetSection("debug", "StopGroupCommitAfterNCommitsNumber", "1");
      const std::string path = path_;
      const int acknowledged = Acknowledged([&path](int fd) {
        DataFile db = OpenFile(path, false);
        if (db.openResult < 0) _exit(2);
        Session session(db);
        if (session.registered < 0) _exit(2);
        for (int t = 0; t < 4; ++t) {
          if (session.RunTransaction(t) != 0) _exit(2);
          ReportToParent(fd, t);
        }
        kill(getpid(), SIGKILL);  // the point was not reached
      });
      // Disarmed before the reopening, which runs in the test process itself and must not be
      // killed by the same point.
      config_.SetSection("debug", "CheckStopFlags", "0");
      config_.SetSection("debug", point.key, "0");
      if (point.reached) {
        EXPECT_LT(acknowledged, 4) << "the kill came before the last commit";
      }
      ExpectWholePrefix(Reopened(), acknowledged);
    }
  }
}

TEST_F(ShadowCrashTest, AKillAfterAnInnerCommitOnlyLeavesNothing) {
  CreateClosed();
  const std::string path = path_;
  const int acknowledged = Acknowledged([&path](int fd) {
    DataFile db = OpenFile(path, false);
    if (db.openResult < 0) _exit(2);
    Session session(db);
    // Two levels are opened, so the stores are queued at level 2 and the single Commit returns to
    // level 1.
    if (session.registered < 0 || session.txn.Begin() != 1 || session.txn.Begin() != 2) _exit(2);
    for (int o = 0; o < kObjects; ++o) session.shadow->Store(0, o);
    if (session.txn.Commit() != 1) _exit(2);
    // This report only shows that the child got past the inner commit. It promises nothing
    // durable, since the outer level is still open.
    ReportToParent(fd, 0);
    kill(getpid(), SIGKILL);
  });
  ASSERT_EQ(acknowledged, 1);
  EXPECT_TRUE(Reopened().empty());
}

TEST_F(ShadowCrashTest, AnOuterAbortOverAnInnerCommitLeavesNothing) {
  CreateClosed();
  {
    DataFile db = OpenFile(path_, false);
    ASSERT_GE(db.openResult, 0);
    Session session(db);
    ASSERT_EQ(session.registered, 0);
    ASSERT_EQ(session.txn.Begin(), 1);
    ASSERT_EQ(session.txn.Begin(), 2);
    for (int o = 0; o < kObjects; ++o) session.shadow->Store(0, o);
    ASSERT_EQ(session.txn.Commit(), 1);
    // The inner commit lowered the entries to level 1. The abort returns to 0 and must drop them,
    // or transaction 1 would write them as well.
    ASSERT_EQ(session.txn.Abort(), 0);
    ASSERT_EQ(session.RunTransaction(1), 0);  // the next transaction starts afresh
    ASSERT_EQ(CloseFile(db), 0);
  }
  const std::map<int, std::set<int>> found = Reopened();
  ASSERT_EQ(found.size(), 1u);
  // ExpectWholePrefix does not fit here, because it expects the first transaction found to be 0,
  // the one that was aborted.
  EXPECT_EQ(found.begin()->first, 1);
  EXPECT_EQ(found.begin()->second.size(), static_cast<size_t>(kObjects));
}

class ShadowPowerLossTest : public ShadowCrashTest {
 protected:
  // Installed before a test opens any file. The destructor takes the table out again while fault_
  // still exists, as members are destroyed after its body.
  ShadowPowerLossTest() { bksSetFileTable(&fault_); }
  ~ShadowPowerLossTest() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault_;
};

TEST_F(ShadowPowerLossTest, APowerLossAtAnyWriteKeepsAWholePrefixWithEveryAcknowledgedCommit) {
  bool completed = false;
  // The power fails one write later in each round, on a new file. The first round in which all
  // four transactions succeed ends the loop; the limit of 400 keeps it finite if none does.
  for (int writes = 0; !completed && writes < 400; ++writes) {
    SCOPED_TRACE("power lost after " + std::to_string(writes) + " writes");
    NxTempDir dir;
    path_ = dir.File("objects.dat");
    CreateClosed();
    int acknowledged = 0;
    {
      DataFile db = OpenFile(path_, false);
      ASSERT_GE(db.openResult, 0);
      Session session(db);
      ASSERT_EQ(session.registered, 0);
      // Set after the opening, so the budget is spent on the transactions.
      fault_.KillAfterWrites(writes);
      completed = true;
      for (int t = 0; t < 4; ++t) {
        // The kill is checked even when the commit returned 0: a transaction during which the
        // power failed is not counted as acknowledged.
        if (session.RunTransaction(t) != 0 || fault_.Killed()) {
          completed = false;
          break;
        }
        acknowledged = t + 1;
      }
      // Comes before the session and the file go out of scope, so that their cleanup cannot add to
      // what was written. A completed round also ends without an orderly close.
      fault_.Kill();
    }
    fault_.PowerLoss();
    ExpectWholePrefix(Reopened(), acknowledged);
  }
  // Without this check the test could pass although no round ever reached the end of the workload.
  EXPECT_TRUE(completed) << "the workload ends before every write fails";
}

}  // namespace
