// The locks of a whole database on real files: the administration's
// LockAll takes its class lock through the extent of class 0, and it stays
// after the call until UnlockAll gives it back, or until the handle drops
// what the transaction left when it ends.
#include <gtest/gtest.h>

#include <memory>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

using LockAll = PathsTest;

size_t ClassLocks(World& w, u16 cls) {
  NxLocalBucket* bucket = w.Bucket(cls);
  return bucket != nullptr ? bucket->GetClassLocks().size() : 99;
}

TEST_F(LockAll, TheDatabasesLocksLastUntilTheyAreReleased) {
  std::unique_ptr<World> w = Made();
  // The resource is listed, as an open database's is, so that the extent
  // finds it.
  NxTransResListItem item(&w->resource);
  w->resource.SetTransResListItem(&item);
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(w->admin->LockAll(&lock), 0);
  EXPECT_EQ(ClassLocks(*w, 0), 1u) << "locked after the call";
  ASSERT_EQ(w->admin->UnlockAll(&lock), 0);
  EXPECT_EQ(ClassLocks(*w, 0), 0u) << "free again";
  EXPECT_LT(w->admin->UnlockAll(&lock), 0) << "nothing is held any more";
  w->resource.SetTransResListItem(nullptr);
}

TEST_F(LockAll, TheEndOfATransactionDropsItsClassLocksOverTheWholeClassTree) {
  ASSERT_EQ(dict_.Root()->AppendDerived(dict_.Node()->GetHandle()), 0);
  std::unique_ptr<World> w = Made();
  NxTransaction ending, other;
  const NxLockSpec lock(NxLK_READvDELETE, NxFLAT);
  NxLockDesc database(lock, &ending, NxLK_NO_CLIENT, nullptr);
  NxLockDesc derived(lock, &ending, NxLK_NO_CLIENT, nullptr);
  NxLockDesc kept(lock, &other, NxLK_NO_CLIENT, nullptr);
  ASSERT_EQ(w->Bucket(0)->AddLock(&database), 0);
  ASSERT_EQ(w->Bucket(kNode)->AddLock(&derived), 0);
  ASSERT_EQ(w->Bucket(kNode)->AddLock(&kept), 0);

  EXPECT_EQ(w->db.CleanLockWatch(&ending), 0);
  EXPECT_EQ(ClassLocks(*w, 0), 0u) << "the lock on the class every class derives from";
  ASSERT_EQ(ClassLocks(*w, kNode), 1u) << "and on a derived class";
  EXPECT_TRUE(w->Bucket(kNode)->GetClassLocks()[0].owner.IsOwnedBy(&other));
  EXPECT_EQ(w->db.CleanLockWatch(nullptr), 0);
  EXPECT_EQ(ClassLocks(*w, kNode), 1u);
  EXPECT_EQ(w->db.CleanLockWatch(&other), 0);
  EXPECT_EQ(ClassLocks(*w, kNode), 0u);
}

}  // namespace
}  // namespace paths_test
