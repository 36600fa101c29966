// A local database opened, closed and reopened through its handle over the
// real local administration: the data and index files under the base's
// storage transaction manager, the replay of a commit whose process was
// killed once it was logged, the modification stamp that a writing open
// raises on disk, and the scheduler's thread that runs only while the base
// is open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxscheduler.h"
#include "nxcore/test/dbapi/local_db_fixture.h"
#include "storage/file_transaction.h"
#include "storage/test/killed_child.h"

namespace {


// The internal record the tests store their bytes in.
constexpr u16 kSlot = static_cast<u16>(NxIR_SCHEDULER_DESC);

// A handle opened on a database of the test dictionary for the scope.
class OpenBase {
 public:
  OpenBase(const std::string& name, NxClassDict& dict, u16 mode = NxOPEN_RW, u16 running = 0) {
    if (running != 0) base.SetRunningMode(running);
    rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Open(NxString(name.c_str()), mode, &dict, 0);
  }
  ~OpenBase() {
    if (base.GetState() == NxOPENED) (void)base.Close();
  }
  FileTransactionManager* Files() const {
    TransactionManager* manager = base.InternalTransaction();
    return manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  }
  // The modification stamp of the data file as the open read it.
  NxDateTime Stamp() const {
    FileTransactionManager* files = Files();
    if (files == nullptr || files->FileAt(0) == nullptr) return NxDateTime();
    return files->FileAt(0)->File()->modification;
  }
  int Store(const std::string& bytes) { return nxtest::StoreInternalBytes(base, kSlot, bytes); }
  std::string Record() { return nxtest::InternalBytes(base, kSlot); }

  NxBase base;
  int rc = 0;
};

class BaseFilesTest : public nxtest::LocalDbTest {
 protected:
  explicit BaseFilesTest(const std::string& config = "") : LocalDbTest(config) {}
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
  }
};

TEST_F(BaseFilesTest, AnOpenWorksOnTheFilesOfTheLocalAdministration) {
  {
    OpenBase db("db", dict_);
    ASSERT_EQ(db.rc, 0);
    EXPECT_EQ(db.base.GetState(), NxOPENED);
    EXPECT_NE(dynamic_cast<NxLocalAdmin*>(db.base.GetAdmin()), nullptr);
    ASSERT_NE(db.Files(), nullptr);
    EXPECT_TRUE(db.Files()->IsRecoveryOn());
    ASSERT_NE(db.Files()->FileAt(0), nullptr) << "the data file";
    EXPECT_EQ(pNIXO->IsOpen(NxString("LOCAL"), NxString("db"), NxKindDatabase, nullptr), 1);
    ASSERT_EQ(db.Store("kept"), 0);

    EXPECT_EQ(db.base.Close(), 0);
    EXPECT_EQ(db.base.GetState(), NxCONNECTED);
    EXPECT_EQ(db.base.GetAdmin(), nullptr);
    EXPECT_EQ(db.base.InternalTransaction(), nullptr);
    EXPECT_EQ(pNIXO->IsOpen(NxString("LOCAL"), NxString("db"), NxKindDatabase, nullptr), 0);
    EXPECT_EQ(db.base.Close(), ERR_NX_NOT_OPENED);
  }
  OpenBase again("db", dict_, NxOPEN_READ);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(again.Record(), "kept");
}

TEST_F(BaseFilesTest, ACommitLoggedBeforeAKillIsReplayedByTheNextOrdinaryOpen) {
  (void)RunKilledChild([&](int) {
    OpenBase db("db", dict_);
    if (db.rc < 0) _exit(2);
    nxtest::KillAfterNextLogging();
    (void)db.Store("logged");
  });
  {
    OpenBase replayed("db", dict_);
    EXPECT_EQ(replayed.rc, WRN_NX_RECOVERY_EXECUTED) << "the replay is reported";
    EXPECT_EQ(replayed.base.GetState(), NxOPENED);
    EXPECT_EQ(replayed.Record(), "logged");
  }
  OpenBase next("db", dict_);
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.Record(), "logged");
}

TEST_F(BaseFilesTest, OnlyAWritingOpenRaisesTheModificationStampOnDisk) {
  NxDateTime before;
  {
    OpenBase reader("db", dict_, NxOPEN_READ);
    ASSERT_EQ(reader.rc, 0);
    before = reader.Stamp();
  }
  struct Case {
    const char* what;
    u16 mode;
    u16 running;
    bool raises;
  } cases[] = {
      {"reader", NxOPEN_READ, 0, false},
      {"administrative run", NxOPEN_EXCLUSIVE, NxRM_ADM, false},
      {"writer", NxOPEN_RW, 0, true},
      {"exclusive writer", NxOPEN_EXCLUSIVE, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { OpenBase db("db", dict_, c.mode, c.running); ASSERT_GE(db.rc, 0); }
    OpenBase reader("db", dict_, NxOPEN_READ);
    ASSERT_EQ(reader.rc, 0);
    const NxDateTime after = reader.Stamp();
    if (c.raises) {
      EXPECT_TRUE(before < after);
    } else {
      EXPECT_TRUE(before == after);
    }
    before = after;
  }
}

TEST_F(BaseFilesTest, TheSchedulerThreadRunsOnlyWhileTheBaseIsOpen) {
  OpenBase db("db", dict_);
  ASSERT_EQ(db.rc, 0);
  NxScheduler* scheduler = db.base.GetAdmin()->GetScheduler();
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(scheduler->GetState(), NxScheduler::kStarted);
  EXPECT_EQ(db.base.Close(), 0);
  EXPECT_EQ(db.base.GetAdmin(), nullptr);
  // Open again: a new scheduler starts.
  ASSERT_EQ(db.base.Open(NxString("db"), NxOPEN_RW, &dict_, 0), 0);
  ASSERT_NE(db.base.GetAdmin()->GetScheduler(), nullptr);
  EXPECT_EQ(db.base.GetAdmin()->GetScheduler()->GetState(), NxScheduler::kStarted);
}

// An object of the other database in memory, registered in its current
// resource's object space as a class factory makes it.
class Visitor : public NxObject {
 public:
  Visitor(NxBase* base, const NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override {
    static const NxClassIdentifier id(0, 100, nullptr);
    return id;
  }
};

TEST_F(BaseFilesTest, AForeignReferenceFindsItsBaseThroughTheStoredDirectory) {
  ASSERT_EQ(Create("other"), 0);
  short id = 0;
  {
    OpenBase db("db", dict_);
    OpenBase other("other", dict_);
    ASSERT_EQ(db.rc, 0);
    ASSERT_EQ(other.rc, 0);
    ASSERT_EQ(db.base.GetDatabaseId(&other.base, id, 1), 0);
    ASSERT_GT(id, 0);
  }
  // The entry was stored: the reopened base loads it with the open.
  OpenBase db("db", dict_);
  ASSERT_EQ(db.rc, 0);
  NxString server;
  NxString name;
  ASSERT_EQ(db.base.GetNames(id, server, name), 0);
  EXPECT_STREQ(name.StrGet(), "other");

  NxObjId oid;
  oid.H = 1;
  oid.L = 42;
  NxRef ref;
  ref.oid = oid;
  ref.clid = NxClassId(100, 0);
  ref.D = static_cast<u16>(id);
  NxOnDemand foreign(db.base.CurrentTransactionResource(), ref);
  EXPECT_EQ(foreign.IsInMemory(), 0) << "the other base is not open";

  OpenBase other("other", dict_);
  ASSERT_EQ(other.rc, 0);
  EXPECT_EQ(foreign.IsInMemory(), 0) << "bound, but nothing in memory";
  // The reference is bound to the other base's resource in the parent's
  // transaction: an object of that resource is in memory for it.
  NxTransaction* parentTransaction = db.base.CurrentTransaction();
  ASSERT_EQ(foreign.GetTargetResource(), parentTransaction->GetResource(&other.base));
  NxTransaction* saved = pNIXO->SetCurrentTransaction(parentTransaction);
  NxPtr2SurrTuple* tuple = nullptr;
  auto* visitor = new Visitor(&other.base, &oid, tuple);
  (void)pNIXO->SetCurrentTransaction(saved);
  ASSERT_NE(tuple, nullptr);
  EXPECT_EQ(foreign.IsInMemory(), 1);
  saved = pNIXO->SetCurrentTransaction(parentTransaction);
  EXPECT_GE(visitor->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);  // the last link: destroyed
  (void)pNIXO->SetCurrentTransaction(saved);
  EXPECT_EQ(foreign.IsInMemory(), 0);
}

// Transactions on an open local base lock objects in the administration's
// registry; when a transaction ends (destroyed, or its resource
// deregistered), its locks go with it, however its last level ended.
class TransactionEndTest : public BaseFilesTest {
 protected:
  enum class Ending { kCommitThenDestroy, kAbortThenDestroy, kDeregister };

  // The call's result with the transaction as the thread's current one.
  template <class Call>
  static int AsCurrent(NxTransaction* txn, Call call) {
    NxTransaction* saved = pNIXO->SetCurrentTransaction(txn);
    const int rc = call();
    (void)pNIXO->SetCurrentTransaction(saved);
    return rc;
  }
  // A transaction with a resource of the base, begun.
  static NxTransaction* Begun(NxBase& base) {
    auto* txn = new NxTransaction;
    NxTransactionResource* resource = nullptr;
    EXPECT_EQ(txn->MakeResource(resource, &base, nullptr), 0);
    EXPECT_EQ(txn->RegisterResource(resource), 0);
    EXPECT_EQ(AsCurrent(txn, [txn] { return txn->Begin(); }), 1);
    return txn;
  }
  // Write-locks object 42 of the root class for the transaction.
  static int LockObject(NxBase& base, NxLocalBucket* bucket, NxTransaction& txn) {
    NxLockDesc lock(NxLockSpec(NxLK_WRITEvWRITE, NxFLAT), &txn, NxLK_NO_CLIENT, nullptr);
    NxRef ref;
    ref.oid.H = 1;
    ref.oid.L = 42;
    ref.clid = NxClassId(0, 0);
    NxObjDesc* desc = nullptr;
    return base.GetObjMgr()->RegisterClient(txn.GetResource(&base), nullptr, nullptr, ref, desc,
                                            &lock, nullptr, NxACC_READ, 0, 1, 0, 0, bucket,
                                            nullptr);
  }
};

TEST_F(TransactionEndTest, AnEndedTransactionsLockIsFreeForTheNext) {
  OpenBase db("db", dict_);
  ASSERT_EQ(db.rc, 0);
  auto* admin = dynamic_cast<NxLocalAdmin*>(db.base.GetAdmin());
  ASSERT_NE(admin, nullptr);
  ASSERT_NE(db.base.GetObjMgr(), nullptr);
  EXPECT_EQ(db.base.GetObjMgr(), admin->GetObjMgr());
  NxBucket* found = nullptr;
  ASSERT_EQ(db.base.GetNxMgr()->GetBucket(NxClassId(0, 0), found, 1), 0);
  auto* bucket = dynamic_cast<NxLocalBucket*>(found);
  ASSERT_NE(bucket, nullptr);

  for (Ending ending : {Ending::kCommitThenDestroy, Ending::kAbortThenDestroy,
                        Ending::kDeregister}) {
    SCOPED_TRACE(static_cast<int>(ending));
    NxTransaction* first = Begun(db.base);
    ASSERT_GE(LockObject(db.base, bucket, *first), 0);
    std::unique_ptr<NxTransaction> second(Begun(db.base));
    EXPECT_EQ(LockObject(db.base, bucket, *second), ERR_NX_OBJECT_LOCKED);

    switch (ending) {
      case Ending::kCommitThenDestroy:
        EXPECT_EQ(AsCurrent(first, [first] { return first->Commit(); }), 0);
        EXPECT_EQ(LockObject(db.base, bucket, *second), ERR_NX_OBJECT_LOCKED)
            << "a commit keeps the transaction's locks";
        delete first;
        first = nullptr;
        break;
      case Ending::kAbortThenDestroy:
        EXPECT_EQ(AsCurrent(first, [first] { return first->Abort(); }), 0);
        delete first;
        first = nullptr;
        break;
      case Ending::kDeregister:
        EXPECT_EQ(first->DeregisterResource(&db.base), 0);
        break;
    }
    EXPECT_GE(LockObject(db.base, bucket, *second), 0);
    second.reset();
    delete first;
    EXPECT_EQ(db.base.GetObjMgr()->Count(), 0u) << "no descriptor of an ended transaction left";
  }
  EXPECT_EQ(db.base.Close(), 0);
  EXPECT_EQ(db.base.GetObjMgr(), nullptr) << "the registry went with the administration";
}

class NoSchedulerTest : public BaseFilesTest {
 protected:
  NoSchedulerTest() : BaseFilesTest("disableSchedulerThread=1\n") {}
};

TEST_F(NoSchedulerTest, TheKeyKeepsTheThreadFromStarting) {
  OpenBase db("db", dict_);
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(db.base.GetAdmin()->GetScheduler(), nullptr);
}

}  // namespace
