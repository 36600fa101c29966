// Collect lists: brackets send once at the outermost end, a thread that
// finds the shared list occupied works with a private one, and the sizes
// come from the configuration of the first construction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "inc/nxbase.h"
#include "inc/nxcollectlist.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/fresh_process.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

class CountingAdmin : public NxAdmin {
 public:
  int Sync(NxCollectList* list) override {
    ++syncs;
    lastCount = list->GetCount();
    return answer;
  }
  int syncs = 0;
  u32 lastCount = 0;
  int answer = 0;
};

using Resource = nxtest::FakeResource;

struct ClientWorld {
  ClientWorld() : resource(&base) {
    base.SetAdmin(&admin);
    EXPECT_EQ(resource.MakeCollectListTable(), 0);
  }
  CountingAdmin admin;
  NxBase base;
  Resource resource;
};

TEST(NxCollectList, NestedBracketsSendOnceAtTheOutermostEnd) {
  ClientWorld w;
  NxCollectList* list = w.resource.GetCollectList(nullptr, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list, w.resource.GetCollectList(nullptr, 1));  // the thread's cached list
  EXPECT_EQ(list->StartCollect(), 0);
  EXPECT_EQ(list->StartCollect(), 1);
  CLEnt entry;
  ASSERT_EQ(list->AppendEntry(entry), 0);
  ASSERT_EQ(list->AppendEntry(entry), 0);
  w.admin.answer = -7;
  EXPECT_EQ(list->EndCollect(1), 0);
  EXPECT_EQ(w.admin.syncs, 0);
  EXPECT_EQ(list->EndCollect(1), -7);  // the send result
  EXPECT_EQ(w.admin.syncs, 1);
  EXPECT_EQ(w.admin.lastCount, 2u);
  // Handed back: the shared list is free and the thread's slot empty.
  EXPECT_EQ(list->GetOwner(), nullptr);
  EXPECT_EQ(NxTLS::GetThreadLocalStorage()->collectList, nullptr);
  EXPECT_EQ(w.resource.GetCollectList(nullptr, 0), nullptr);  // nothing cached
  EXPECT_EQ(w.resource.GetCollectList(nullptr, 1), list);
  w.resource.UngetCollectList(list);
}

// A resource that goes while the thread still holds its list (a bracket
// never ended) leaves the thread's slot empty: the next resource's first
// use gets a list of its own, not the freed one.
TEST(NxCollectList, AResourceDestroyedWithItsListHeldLeavesTheThreadsSlotEmpty) {
  for (const bool privateList : {false, true}) {
    SCOPED_TRACE(privateList ? "private list" : "shared list");
    {
      NxTLS blocker;  // another thread's slot, occupying the shared list
      ClientWorld w;
      if (privateList) {
        ASSERT_NE(w.resource.GetCollectList(&blocker, 1), nullptr);
      }
      NxCollectList* held = w.resource.GetCollectList(nullptr, 1);
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->ReleaseAfterUse() != 0, privateList);
      EXPECT_EQ(held->StartCollect(), 0);
      if (privateList) blocker.collectList = nullptr;
    }
    EXPECT_EQ(NxTLS::GetThreadLocalStorage()->collectList, nullptr);
    ClientWorld next;
    NxCollectList* list = next.resource.GetCollectList(nullptr, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetResource(), &next.resource);
    next.resource.UngetCollectList(list);
  }
}

TEST(NxCollectList, ASecondThreadGetsAPrivateListReturnedAtItsOutermostEnd) {
  ClientWorld w;
  NxCollectList* shared = w.resource.GetCollectList(nullptr, 1);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->StartCollect(), 0);
  bool privateList = false, released = false;
  std::thread other([&] {
    NxCollectList* mine = w.resource.GetCollectList(nullptr, 1);
    privateList = mine != nullptr && mine != shared && mine->ReleaseAfterUse() != 0;
    (void)mine->StartCollect();
    (void)mine->StartCollect();
    (void)mine->EndCollect(1);
    const bool stillThere = NxTLS::GetThreadLocalStorage()->collectList == mine;
    (void)mine->EndCollect(1);  // destroys the private list
    released = stillThere && NxTLS::GetThreadLocalStorage()->collectList == nullptr;
  });
  other.join();
  EXPECT_TRUE(privateList);
  EXPECT_TRUE(released);
  EXPECT_EQ(w.admin.syncs, 1);
  EXPECT_EQ(shared->EndCollect(1), 0);
  EXPECT_EQ(w.admin.syncs, 2);
}

TEST(NxCollectList, OccupyingIsExclusive) {
  NxCollectList list(nullptr, nullptr, 0);
  NxTLS* me = NxTLS::GetThreadLocalStorage();
  EXPECT_EQ(list.TryToOccupy(nullptr), 0u);
  EXPECT_EQ(list.GetOwner(), nullptr);
  EXPECT_EQ(list.TryToOccupy(me), 0u);
  EXPECT_EQ(list.TryToOccupy(me), 0xFFFFFFFFu);  // also by the same thread
  list.ClearTLS();
  EXPECT_EQ(list.TryToOccupy(me), 0u);
}

// The sizes belong to the process: the first construction happens in a
// fresh run of the test program.
TEST(NxCollectList, TheConfiguredSizesAreReadOnceWithNegativeAsZero) {
  const int rc = nxtest::InFreshProcess([] {
    nxtest::StartedKernel kernel(nxtest::ModuleConfig(
        "collectedServerRequestExpectedNum=-5\ncollectedServerRequestShrinkThresholdNum=3\n"));
    if (kernel.result() < 0) return 10;
    NxCollectList list(nullptr, nullptr, 0);
    if (list.GetCurMaxCount() != 0) return 11;
    CLEnt entry;
    for (int i = 0; i < 8; ++i) (void)list.AppendEntry(entry);
    if (list.Clear() != 0 || list.GetCurMaxCount() != 3 || list.GetCount() != 0) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(NxCollectList, WithoutConfigurationTheDefaultsHold) {
  const int rc = nxtest::InFreshProcess([] {
    NxCollectList list(nullptr, nullptr, 0);
    return list.GetCurMaxCount() == 500 && NxCollectList::ShrinkThreshold() == 10649 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
