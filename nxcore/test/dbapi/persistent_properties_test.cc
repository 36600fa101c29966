// The persistent property classes in memory: the lock a check-out
// property holds and hands out, the two forms of a persistent lock, and
// the system classes' places in the kernel's factory table.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxlock.h"
#include "inc/nxperprop.h"

namespace {

NxRef RefOf(u32 l, u16 classNumber) {
  NxRef ref;
  ref.oid.L = l;
  ref.oid.H = 0;
  ref.oid.B = 0;
  ref.clid.classNumber = classNumber;
  return ref;
}

// The lock's link count, read by taking a link and giving it back.
int LinksOf(NxPersistentLock* lock) {
  const int raised = lock->Remember();
  (void)lock->Forget();
  return raised - 1;
}

TEST(PersistentProperties, ACheckOutPropertyKeepsItsLocksLinksBalanced) {
  NxRef object = RefOf(7, 100);
  auto* lock = new NxPersistentLock(object, NxLK_WRITEvWRITE, NxString("ann"), 3, NxString("c"));
  NxDateTime when(2026, 1, 2, 3, 4, 5);
  auto* property = new NxCheckOutProperty(object, when, NxString("ann"), lock);
  EXPECT_EQ(LinksOf(lock), 2) << "the property holds one link";
  NxPersistentLock* out = nullptr;
  ASSERT_EQ(property->GetPersLock(out), 0);
  EXPECT_EQ(out, lock);
  EXPECT_EQ(LinksOf(lock), 3);
  EXPECT_EQ(property->UngetPersLock(), 0);
  EXPECT_EQ(LinksOf(lock), 2);
  (void)property->Forget();  // gives its link on the lock back
  EXPECT_EQ(LinksOf(lock), 1);
  EXPECT_EQ(lock->Forget(), 0);

  NxCheckOutProperty none(object, when, NxString("ann"), nullptr);
  out = lock;
  EXPECT_EQ(none.GetPersLock(out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(none.UngetPersLock(), 0);
}

TEST(PersistentProperties, ALockOnTheObjectItselfIsItsOwnOriginAtNoDepth) {
  NxRef object = RefOf(9, 101);
  NxRef other = RefOf(4, 102);
  NxPersistentLock own(object, NxLK_READvWRITE, NxString("u"), -4, NxString("c"));
  EXPECT_TRUE(own.origin == object);
  EXPECT_EQ(own.origin.clid.classNumber, 101);
  EXPECT_EQ(own.depth, NxFLAT);
  EXPECT_EQ(own.mode, NxLK_READvWRITE);
  EXPECT_EQ(own.userId, -4);
  NxPersistentLock reached(object, NxLK_READvWRITE, NxNO_ONDEMAND, other, NxString("u"), 1,
                           NxString("c"));
  EXPECT_TRUE(reached.origin == other);
  EXPECT_TRUE(reached.GetObjRef() == object);
  EXPECT_EQ(reached.depth, NxNO_ONDEMAND);
}

TEST(PersistentProperties, TheSystemClassesFollowTheUsersInTheFactoryTable) {
  std::vector<u16> numbers;
  for (const NxFactoryTab* entry : NxFactoryEntries(DefaultFactoryTab())) {
    numbers.push_back(entry->classIdentifier->GetLocalClassId().classNumber);
  }
  const std::vector<u16> expected{73, 69, 66, 64, 62, 60};
  auto at = std::search(numbers.begin(), numbers.end(), expected.begin(), expected.end());
  EXPECT_NE(at, numbers.end()) << "NxGroup, then the property classes and the workspace";
  const NxFactoryTab* property = NxFindFactoryEntryByNumber(DefaultFactoryTab(), 69);
  ASSERT_NE(property, nullptr);
  NxPtr2SurrTuple* tuple = nullptr;
  EXPECT_EQ(property->make(nullptr, nullptr, tuple, nullptr), nullptr) << "an abstract class";
  // A derived class's offsets function answers its base's members too.
  const NxFactoryTab* lock = NxFindFactoryEntryByNumber(DefaultFactoryTab(), 66);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->offsets(&NxPersistentProperty::ClassIdentifier, 0, 0, nullptr),
            property->offsets(&NxPersistentProperty::ClassIdentifier, 0, 0, nullptr));
  EXPECT_EQ(lock->offsets(&NxPersistentLock::ClassIdentifier, 0, 6, nullptr), 0xFFFFFFFFu);
}

}  // namespace
