// The locks of a whole database on real files: the administration's
// LockAll takes its class lock through the extent of class 0, and it stays
// after the call until UnlockAll gives it back.
#include <gtest/gtest.h>

#include <memory>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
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

}  // namespace
}  // namespace paths_test
