// A small world for the object registry's tests: a base with an object
// registry and an event receiver that records the watch notes it gets,
// the bucket of one class, and transactions with their resources (each
// with its item, so that client records and copies can name it).
#ifndef NX_NXCORE_TEST_TRANS_REGISTRY_FIXTURE_H_
#define NX_NXCORE_TEST_TRANS_REGISTRY_FIXTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "inc/nxbase.h"
#include "inc/nxexcept.h"
#include "inc/nxlockdesc.h"
#include "inc/nxnote.h"
#include "inc/nxobjdesc.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace nxtest {

class RegistryBase : public NxBase {
 public:
  const NxString& GetLogicalName() const override { return name_; }
  NxTransactionResource* CurrentTransactionResource() const override { return current; }
  NxTransactionResource* GetTransactionResource(u32 index) const override {
    return index < resources.size() ? resources[index] : nullptr;
  }
  NxTransactionResource* current = nullptr;
  std::vector<NxTransactionResource*> resources;

 private:
  NxString name_ = "registry-test";
};

// One delivered watch note.
struct SeenNote {
  const NxTransaction* to;
  u16 kind;
  NxRef object;
  NxRef target;
  NxPersClassBuffer* buffer;
};

// Records every note; an optional hook runs inside the delivery.
class RecordingExcept : public NxExcept {
 public:
  explicit RecordingExcept(NxBase* base) : NxExcept(base) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec*,
            NxPersClassBuffer* buffer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notes.push_back(SeenNote{t, note->kind, note->object, note->target, buffer});
    }
    if (hook) hook(*note);
    return 0;
  }
  int Information(NxInformation&) override { return 0; }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes.size();
  }

  std::vector<SeenNote> notes;
  std::function<void(NxObjectNote&)> hook;

 private:
  std::mutex mutex_;
};

// A transaction with its resource in the base; the resource's item makes
// the handles of client records and copies work without a root.
class TestTxn {
 public:
  explicit TestTxn(NxBase* base) : resource(base) {
    resource.SetOwner(&txn);
    item_ = std::make_unique<NxTransResListItem>(&resource);
    resource.SetTransResListItem(item_.get());
  }
  ~TestTxn() { resource.SetTransResListItem(nullptr); }
  TestTxn(const TestTxn&) = delete;
  TestTxn& operator=(const TestTxn&) = delete;

  NxTransaction txn;
  struct Resource : FakeResource {
    using FakeResource::FakeResource;
    void SetLevel(i32 level) { level_ = level; }
  } resource;

 private:
  std::unique_ptr<NxTransResListItem> item_;
};

inline NxRef MakeRef(u32 id, u16 cls = 7) {
  NxRef ref;
  ref.oid.L = id;
  ref.oid.H = 0;
  ref.clid.classNumber = cls;
  return ref;
}

inline NxLockDesc Lock(const TestTxn& t, NxLockMode mode, NxDepthMode depth = NxFLAT) {
  return NxLockDesc(NxLockSpec(mode, depth), &t.txn, NxLK_NO_CLIENT, nullptr);
}

inline NxWatchDesc Watch(const TestTxn& t, NxWatchMode mode, const NxRef& target,
                         NxDepthMode depth = NxFLAT) {
  return NxWatchDesc(NxWatchSpec(mode, depth), &t.txn, target);
}

// The registry of a base with an optional thread manager (concurrency
// level 9 for the tests that run threads).
class RegistryTest : public ::testing::Test {
 protected:
  explicit RegistryTest(unsigned level = 0) {
    if (level != 0) {
      threads_ = std::make_unique<NxThreadMgr>(&base_, level);
      base_.SetThreadMgr(threads_.get());
    }
    objMgr_ = std::make_unique<NxObjMgr>(&base_);
    base_.SetObjMgr(objMgr_.get());
    base_.SetExcept(&receiver_);
  }
  ~RegistryTest() override {
    objMgr_.reset();
    base_.SetObjMgr(nullptr);
    base_.SetExcept(nullptr);
    base_.SetThreadMgr(nullptr);
  }

  // Registers the transaction with the object, with an optional lock and
  // watch: the registry's result.
  int Register(TestTxn& t, const NxRef& ref, NxLockDesc* lock = nullptr,
               NxWatchDesc* watch = nullptr, u16 access = NxACC_READ) {
    NxRef r = ref;
    NxObjDesc* desc = nullptr;
    return objMgr_->RegisterClient(&t.resource, nullptr, nullptr, r, desc, lock, watch, access, 0,
                                   1, 0, 0, &bucket_, nullptr);
  }
  NxObjectDesc* Desc(const NxRef& ref) {
    NxObjDesc* d = nullptr;
    return objMgr_->SearchInfo(ref, d, nullptr) == 0 ? d->GetRoot() : nullptr;
  }

  RegistryBase base_;
  RecordingExcept receiver_{&base_};
  std::unique_ptr<NxThreadMgr> threads_;
  std::unique_ptr<NxObjMgr> objMgr_;
  NxLocalBucket bucket_{&base_, nullptr};
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_REGISTRY_FIXTURE_H_
