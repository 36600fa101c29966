// A world for object sets: the kernel and open base of the object world, an
// administration that answers the whole-list lock requests as the test
// says, an object manager that also records batch loads (answering them
// from the object space) and can fail the element locks of chosen
// objects, and a base whose communication mode the test sets.
#ifndef NX_NXCORE_TEST_DBAPI_OBJECT_SET_FIXTURE_H_
#define NX_NXCORE_TEST_DBAPI_OBJECT_SET_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "nxcore/test/dbapi/object_fixture.h"

namespace nxtest {

// One whole-list request of a set.
struct ListCall {
  bool unlock = false;
  unsigned int kind = 0;  // 1 object pointers, 2 references
  bool hadLock = false;
  bool hadWatch = false;
};

class ListAdmin : public IdHandingAdmin {
 public:
  int LockWatch(NxVArray*, unsigned int kind, const NxLockSpec* lock,
                const NxWatchSpec* watch) override {
    listCalls.push_back({false, kind, lock != nullptr, watch != nullptr});
    return listResult;
  }
  int UnlockWatch(NxVArray*, unsigned int kind, const NxLockSpec* lock, const NxWatchSpec* watch,
                  NxCollectList*) override {
    listCalls.push_back({true, kind, lock != nullptr, watch != nullptr});
    return listResult;
  }
  using NxAdmin::LockWatch;
  using NxAdmin::UnlockWatch;

  int listResult = 0;
  std::vector<ListCall> listCalls;
};

// One batch load.
struct BatchCall {
  std::vector<NxRef> refs;
  bool restLock = false;
  bool restWatch = false;
};

class SetMgr : public RecordingMgr {
 public:
  SetMgr(NxAdmin* admin, NxBase* base) : RecordingMgr(admin, base) {}
  using RecordingMgr::LockWatch;
  using RecordingMgr::UnLockWatch;

  int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                const NxTransactionResource* resource, int originSet) override {
    const int rc = RecordingMgr::LockWatch(ref, lock, watch, resource, originSet);
    if (lock != nullptr && lock != NxNIL_LOCKSPEC) lockModes.push_back(lock->mode);
    return failing.count(ref.oid.L) != 0 ? ERR_NX_OBJECT_LOCKED : rc;
  }

  // Each reference's object from the object space, with a link for the
  // batch; a null reference answers ERR_NX_NO_REFERENCE.
  int GetObjs(NxBase* base, short n, NxRef* refs, NxObject** objs, int* results,
              const NxLockSpec*, const NxWatchSpec*, const NxLockSpec* restLock,
              const NxWatchSpec* restWatch) override {
    BatchCall call;
    call.refs.assign(refs, refs + n);
    call.restLock = restLock != nullptr && restLock != NxNIL_LOCKSPEC;
    call.restWatch = restWatch != nullptr && restWatch != NxNIL_WATCHSPEC;
    batches.push_back(call);
    NxObjectSpace* space = base->CurrentTransactionResource()->GetObjectSpace();
    for (short i = 0; i < n; ++i) {
      objs[i] = refs[i].IsNull() ? nullptr : space->FindObject(refs[i].oid, 1);
      results[i] = refs[i].IsNull() ? ERR_NX_NO_REFERENCE : objs[i] != nullptr ? 0 : -1;
    }
    return results[0];
  }

  std::set<u32> failing;  // object numbers whose element lock fails
  std::vector<u16> lockModes;  // of the element locks, in order
  std::vector<BatchCall> batches;
};

class ModeBase : public OpenableBase {
 public:
  NxCommMode GetCommMode() const override { return mode; }
  NxClassDict* GetDictionary() const override {
    return dictionary != nullptr ? dictionary : OpenableBase::GetDictionary();
  }
  NxCommMode mode = NxCM_LOCAL;
  NxClassDict* dictionary = nullptr;  // not owned
};

class SetWorld : public OpenBaseWorld<ModeBase, ListAdmin, SetMgr> {
 protected:
  SetWorld() : OpenBaseWorld("/d/sets") {}
  void TearDown() override {
    NxObjectSet::do_remember_offset = 0;
    OpenBaseWorld::TearDown();
  }
  ~SetWorld() override { items_.clear(); }

  // A new object bound to the base, with an id; the world keeps one link.
  AppItem* Item() {
    items_.push_back(std::make_unique<Held>());
    AppItem* item = items_.back()->item;
    EXPECT_EQ(item->Assign(&base_), 0);
    return item;
  }
  // Object numbers of the manager's calls of one kind.
  std::vector<u32> Calls(const char* op) const {
    std::vector<u32> ids;
    for (const ManagerCall& call : manager_.calls) {
      if (call.op == op) ids.push_back(call.ref.oid.L);
    }
    return ids;
  }

  // Owns one link on an object and gives it back when the world goes.
  struct Held {
    Held() : item(new AppItem()) {}
    ~Held() { (void)item->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC); }
    AppItem* item;
  };

  std::vector<std::unique_ptr<Held>> items_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_DBAPI_OBJECT_SET_FIXTURE_H_
