// A world for the object interface: a started kernel, an open database
// handle with real transactions and resources, an administration that
// hands out object ids, and an object manager that records what objects
// and references hand it (with the thread's current transaction at the
// call) and answers as the test says.
#ifndef NX_NXCORE_TEST_DBAPI_OBJECT_FIXTURE_H_
#define NX_NXCORE_TEST_DBAPI_OBJECT_FIXTURE_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace nxtest {

// The class number of the test's objects.
constexpr u16 kAppItemClass = 130;

// An application object with its own class identifier, hooks that answer
// as the test says and record what they were given, and a record of its
// deactivation and destruction.
class AppItem : public NxObject {
 public:
  explicit AppItem(u16 classNumber = kAppItemClass, bool* destroyed = nullptr)
      : id_(1, classNumber, nullptr), destroyed_(destroyed) {}
  ~AppItem() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  const NxClassIdentifier& GetClassIdentifier() const override { return id_; }
  int DeActivate() override { return ++deactivations, 0; }

  int PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void** user) override {
    *user = &userDatum;
    return pre;
  }
  void PostStore(int result, NxDepthMode, const NxLockSpec*, const NxWatchSpec*,
                 void* user) override {
    Post(result, user);
  }
  int PreDelete(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void** user) override {
    *user = &userDatum;
    return pre;
  }
  void PostDelete(int result, NxDepthMode, const NxLockSpec*, const NxWatchSpec*,
                  void* user) override {
    Post(result, user);
  }
  int PreLock(const NxLockSpec*, const NxWatchSpec*, void** user) override {
    *user = &userDatum;
    return pre;
  }
  void PostLock(int result, const NxLockSpec*, const NxWatchSpec*, void* user) override {
    Post(result, user);
  }
  int PreRemember(void**) override { return preRemember; }

  void Post(int result, void* user) {
    postResults.push_back(result);
    postUser = user;
  }

  int pre = 0;
  int preRemember = 0;
  int userDatum = 0;
  std::vector<int> postResults;
  void* postUser = nullptr;
  int deactivations = 0;

 private:
  NxClassIdentifier id_;
  bool* destroyed_;
};

// Hands out object ids in blocks from 1000 on.
class IdHandingAdmin : public NxAdmin {
 public:
  IdHandingAdmin() { surrsLeft_ = 0; }
  int FetchSurrs(NxObjId& first, short) override {
    first.SetNull();
    first.L = next;
    next += 100;
    return 0;
  }
  int IsStored(NxTransactionResource*, const NxRef& ref) override {
    lastRef = ref;
    return stored;
  }
  int ReallyForget(NxTransactionResource*, NxRef& ref, const NxLockSpec*, const NxWatchSpec*,
                   NxCollectList*) override {
    // Safe on several threads at once, as a real administration is (its
    // registry has sections of its own): a walk that took an object while
    // another thread's assignment was still writing its id drops it, at its
    // last link, from the destructor, outside the manager's section.
    std::lock_guard<std::mutex> hold(forgetting_);
    forgotten.push_back(ref.oid.L);
    return 0;
  }
  u32 next = 1000;
  int stored = 0;
  NxRef lastRef;
  std::vector<u32> forgotten;  // the objects the database was told to forget, in order

 private:
  std::mutex forgetting_;
};

// One call the manager was handed.
struct ManagerCall {
  std::string op;
  NxTransaction* current = nullptr;  // the thread's current transaction at the call
  NxTransactionResource* resource = nullptr;
  const NxLockSpec* lock = nullptr;
  bool hadWatch = false;
  NxWatchSpec watch;  // a copy of the watch handed on
  NxDepthMode depth = NxFLAT;
  int originSet = 0;
  NxRef ref;
};

// Records every store, delete, refresh, lock and unlock and answers
// `result`; the rest is the real manager's.
class RecordingMgr : public NxMgr {
 public:
  RecordingMgr(NxAdmin* admin, NxBase* base) : NxMgr(admin, 0, base) {}
  using NxMgr::Delete;
  using NxMgr::LockWatch;
  using NxMgr::UnLockWatch;

  int Store(NxTransactionResource* resource, NxObject* object, NxDepthMode depth,
            const NxLockSpec* lock, const NxWatchSpec* watch, int originSet) override {
    NxRef ref;
    if (object != nullptr) (void)object->GetRef(ref);
    return Record("Store", resource, ref, depth, lock, watch, originSet);
  }
  int Delete(NxTransactionResource* resource, NxRef& ref, NxDepthMode depth, NxBase*,
             const NxLockSpec* lock, const NxWatchSpec* watch, int originSet) override {
    return Record("Delete", resource, ref, depth, lock, watch, originSet);
  }
  int Refresh(NxTransactionResource* resource, NxRef& ref, const NxLockSpec* lock,
              const NxWatchSpec* watch) override {
    return Record("Refresh", resource, ref, NxFLAT, lock, watch, 0);
  }
  int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                const NxTransactionResource* resource, int originSet) override {
    return Record("LockWatch", const_cast<NxTransactionResource*>(resource), ref, NxFLAT, lock,
                  watch, originSet);
  }
  int UnLockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                  const NxTransactionResource* resource, int originSet) override {
    return Record("UnLockWatch", const_cast<NxTransactionResource*>(resource), ref, NxFLAT, lock,
                  watch, originSet);
  }

  int Record(const char* op, NxTransactionResource* resource, const NxRef& ref, NxDepthMode depth,
             const NxLockSpec* lock, const NxWatchSpec* watch, int originSet) {
    ManagerCall call;
    call.op = op;
    call.current = pNIXO != nullptr ? pNIXO->CurrentTransaction() : nullptr;
    call.resource = resource;
    call.lock = lock;
    call.hadWatch = watch != nullptr && watch != NxNIL_WATCHSPEC;
    if (call.hadWatch) call.watch = *watch;
    call.depth = depth;
    call.originSet = originSet;
    call.ref = ref;
    calls.push_back(call);
    return result;
  }

  std::vector<ManagerCall> calls;
  int result = 0;
};

// The kernel and an open base with the world's administration and object
// manager, and the process-wide settings the tests change put back
// afterwards. By default the object's, reference's and manager's sections
// are real: the tests run objects on several threads.
inline constexpr const char* kRealSections =
    "enableOnDemandCS=1\nenableNxObjectCS=1\nenableNxMgrCS=1\n";

template <class Base, class Admin, class Mgr>
class OpenBaseWorld : public ::testing::Test {
 protected:
  explicit OpenBaseWorld(const char* path, const char* settings = kRealSections)
      : kernel_(ModuleConfig(settings)), path_(path) {}
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    pNIXO->transactionBehavior = NxTransactionByBase;
    ASSERT_EQ(base_.Connect("LOCAL"), 0);
    ASSERT_EQ(base_.Open(path_, NxOPEN_RW, nullptr, 1), 0);
    base_.SetAdmin(&admin_);
    base_.SetNxMgr(&manager_);
  }
  void TearDown() override {
    if (pNIXO != nullptr) {
      (void)pNIXO->SetCurrentTransaction(nullptr);
      pNIXO->transactionBehavior = NxTransactionByBase;
    }
  }
  ~OpenBaseWorld() override {
    base_.SetNxMgr(nullptr);
    base_.SetAdmin(nullptr);
  }

  StartedKernel kernel_;
  Base base_;
  Admin admin_;
  Mgr manager_{&admin_, &base_};

 private:
  const char* path_;
};

// The object world: the recording manager over an administration that
// hands out ids.
class ObjectWorld : public OpenBaseWorld<OpenableBase, IdHandingAdmin, RecordingMgr> {
 protected:
  ObjectWorld() : OpenBaseWorld("/d/objects") {}
  void TearDown() override {
    NxRoot_batchTxnDeepDelete = 0;
    OpenBaseWorld::TearDown();
  }

  NxTransactionResource* Resource() { return base_.CurrentTransactionResource(); }
  // The object space's live object for the id, without a link taken.
  NxObject* InSpace(NxTransactionResource* resource, const NxObjId& id) {
    NxObject* found = resource->GetObjectSpace()->FindObject(id, 1);
    if (found != nullptr) (void)found->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    return found;
  }
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_DBAPI_OBJECT_FIXTURE_H_
