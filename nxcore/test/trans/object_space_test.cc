// The object space: registration by object id, look-ups that take links,
// and entries of objects on their way out.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"

namespace {

NxObjId Id(u32 l, u16 h = 0) {
  NxObjId id;
  id.L = l;
  id.H = h;
  return id;
}

class ObjectSpace : public ::testing::Test {
 protected:
  void SetUp() override { space_->Remember(); }
  void TearDown() override {
    EXPECT_EQ(space_->Forget(), 0);
  }
  NxObjectSpace* space_ = new NxObjectSpace;
};

TEST_F(ObjectSpace, ASecondRegistrationGivesNoTupleAndKeepsTheFirst) {
  NxObject a, b;
  NxPtr2SurrTuple* t = nullptr;
  space_->Register(Id(1), &a, t);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 0xFFFF);
  t->props = 0x0040;
  NxPtr2SurrTuple* second = t;
  space_->Register(Id(1), &b, second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(space_->FindObject(Id(1), 0), &a);
  EXPECT_EQ(space_->GetProps(Id(1)), 0x0040);
  EXPECT_EQ(space_->GetProps(Id(2)), 0);
  EXPECT_EQ(space_->GetNum(), 1u);
}

TEST_F(ObjectSpace, UnRegisterOfAnotherObjectLeavesTheEntry) {
  NxObject a, b;
  NxPtr2SurrTuple* t = nullptr;
  space_->Register(Id(1), &a, t);
  EXPECT_EQ(space_->UnRegister(Id(1), &b), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(space_->GetNum(), 1u);
  EXPECT_EQ(space_->UnRegister(Id(2), nullptr), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(space_->UnRegister(Id(1), &a), 0);
  EXPECT_EQ(space_->GetNum(), 0u);
}

TEST_F(ObjectSpace, AnObjectWithoutLinksIsForgottenByLookUps) {
  NxObject live, dying;
  NxPtr2SurrTuple* t = nullptr;
  space_->Register(Id(1), &live, t);
  space_->Register(Id(2), &dying, t);
  dying.SetLinkCount(0);  // every holder forgot it
  int pos = 0;
  NxPtr2SurrTuple* found = nullptr;
  space_->BeginCriticalSection();
  EXPECT_EQ(space_->nts_IsInList(Id(2), found, pos, nullptr), 0);
  space_->EndCriticalSection();
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(space_->GetNum(), 2u);  // the entry stays for IsInList
  EXPECT_EQ(space_->FindObject(Id(2), 0), nullptr);
  EXPECT_EQ(space_->GetNum(), 1u);  // and goes with FindObject
  EXPECT_EQ(dying.GetLinkCount(), 0u);  // no link taken on it
  dying.SetLinkCount(1);

  EXPECT_EQ(space_->FindObject(Id(1), 1), &live);
  EXPECT_EQ(live.GetLinkCount(), 2u);  // a link for the caller
  EXPECT_EQ(space_->FindObject(Id(1), 0), &live);
  EXPECT_EQ(live.GetLinkCount(), 2u);
  live.SetLinkCount(1);
}

TEST_F(ObjectSpace, GetObjectTakesALinkOrDropsAnObjectOnItsWayOut) {
  NxObject a;
  NxPtr2SurrTuple* t = nullptr;
  space_->Register(Id(5), &a, t);
  space_->BeginCriticalSection();
  EXPECT_EQ(space_->nts_GetObject(t), &a);
  EXPECT_EQ(a.GetLinkCount(), 2u);
  a.SetLinkCount(0);
  EXPECT_EQ(space_->nts_GetObject(t), nullptr);
  space_->EndCriticalSection();
  EXPECT_EQ(space_->GetNum(), 0u);
  a.SetLinkCount(1);
}

TEST_F(ObjectSpace, IterationVisitsEveryEntryOnceAndResetClearsDescriptions) {
  NxObject objects[40];
  NxPtr2SurrTuple* t = nullptr;
  for (u32 i = 0; i < 40; ++i) {
    space_->Register(Id(i * 7919u, static_cast<u16>(i % 3)), &objects[i], t);
    ASSERT_NE(t, nullptr);
    t->desc = NxMetaTypeHandle(Id(1), NxClassId(120, 1));
  }
  std::set<NxObject*> seen;
  NxHashIterator it;
  space_->BeginCriticalSection();
  for (NxPtr2SurrTuple* e = space_->nts_Element(it); e != nullptr;
       e = space_->nts_ElementAndStep(it)) {
    EXPECT_TRUE(seen.insert(e->object).second);
  }
  EXPECT_EQ(seen.size(), 40u);
  NxHashIterator at;
  EXPECT_NE(space_->nts_Element(39, at), nullptr);
  EXPECT_EQ(space_->nts_Element(40, at), nullptr);
  space_->nts_ResetDesc(nullptr);
  for (NxPtr2SurrTuple* e = space_->nts_Element(it); e != nullptr;
       e = space_->nts_ElementAndStep(it)) {
    EXPECT_EQ(e->desc.GetDescId().classNumber, 0);
  }
  space_->EndCriticalSection();
}

TEST(ObjectSpaces, ForgetAtTheLastUserDestroysTheSpace) {
  auto* space = new NxObjectSpace;
  EXPECT_EQ(space->Remember(), 1);
  EXPECT_EQ(space->Remember(), 2);
  EXPECT_EQ(space->Forget(), 1);
  EXPECT_EQ(space->Forget(), 0);  // destroyed (LeakSanitizer checks)
  NxObjectSpace unused;
  EXPECT_EQ(unused.Forget(), 0);  // count 0: nothing done
}

// An object that leaves its space the way a stored object does: its last
// Forget drops the count to 0 outside the space's section, and the entry
// goes only as the object is destroyed.
class SpaceMember : public NxObject {
 public:
  SpaceMember(NxObjectSpace* space, NxObjId id, std::atomic<int>& destroyed)
      : space_(space), id_(id), destroyed_(destroyed) {}
  ~SpaceMember() override {
    (void)space_->UnRegister(id_, this);
    destroyed_.fetch_add(1);
  }

 private:
  NxObjectSpace* space_;
  NxObjId id_;
  std::atomic<int>& destroyed_;
};

// A look-up that meets an object whose last link is being dropped must not
// take a link on it: the object is destroyed a moment later. The looker
// spins on each id while the owner forgets its only link; a revived object
// is freed under the looker (AddressSanitizer reports it) or destroyed
// twice.
TEST(ObjectSpaceThreads, LookUpsRacingTheLastForgetNeverReviveAnObject) {
  auto* space = new NxObjectSpace;
  space->Remember();
  constexpr u32 kObjects = 5000;
  std::atomic<int> destroyed{0};
  std::vector<SpaceMember*> members;
  for (u32 i = 0; i < kObjects; ++i) {
    auto* member = new SpaceMember(space, Id(i + 1), destroyed);
    NxPtr2SurrTuple* t = nullptr;
    space->Register(Id(i + 1), member, t);
    ASSERT_NE(t, nullptr);
    members.push_back(member);
  }
  std::atomic<u32> lookingAt{0};  // the owner forgets each id while it is looked up
  std::thread looker([&] {
    for (u32 i = 0; i < kObjects; ++i) {
      lookingAt.store(i + 1, std::memory_order_release);
      for (;;) {
        NxObject* found = space->FindObject(Id(i + 1), 1);
        if (found == nullptr) break;
        EXPECT_GE(found->GetLinkCount(), 1u);
        (void)found->Forget();
      }
    }
  });
  for (u32 i = 0; i < kObjects; ++i) {
    while (lookingAt.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    (void)members[i]->Forget();
  }
  looker.join();
  EXPECT_EQ(destroyed.load(), static_cast<int>(kObjects));  // each once
  EXPECT_EQ(space->GetNum(), 0u);
  EXPECT_EQ(space->Forget(), 0);
}

}  // namespace
