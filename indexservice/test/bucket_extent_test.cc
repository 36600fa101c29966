// A class's extent kept by the local bucket in the real index service, on
// a data file and an index file under one file transaction manager with
// recovery: the ids stored come back in id order both ways, after a reopen
// too, and a store whose commit logged before the process was killed is
// in the extent after the replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxset.h"
#include "indexservice/test/extent_world.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// The walk lists exactly the model's ids, in its order or the reverse.
void ExpectExtent(Database& db, const IdSet& model, const char* when) {
  SCOPED_TRACE(when);
  const std::vector<NxObjId> forward = db.Walk(NxSORT_FORWARD);
  const std::vector<NxObjId> expected(model.begin(), model.end());
  ASSERT_EQ(forward.size(), expected.size());
  EXPECT_TRUE(std::equal(forward.begin(), forward.end(), expected.begin(),
                         [](const NxObjId& a, const NxObjId& b) { return a == b; }));
  std::vector<NxObjId> backward = db.Walk(NxSORT_REVERSE);
  std::reverse(backward.begin(), backward.end());
  ASSERT_EQ(backward.size(), expected.size());
  EXPECT_TRUE(std::equal(backward.begin(), backward.end(), expected.begin(),
                         [](const NxObjId& a, const NxObjId& b) { return a == b; }));
  int error = 1;
  EXPECT_EQ(db.bucket->GetNum(&db.resource, &error, -2), static_cast<int>(model.size()));
  EXPECT_EQ(error, 0);
}

class BucketExtent : public ::testing::Test {
 protected:
  ConfigScope config;
  NxTempDir dir;
};

TEST_F(BucketExtent, StoredIdsWalkInIdOrderBothWaysAlsoAfterAReopen) {
  IdSet model;
  {
    Database db(dir.path(), true);
    ASSERT_GE(db.openResult, 0);
    const std::vector<NxObjId> ids = RandomIds(1000, 31, model);
    for (size_t from = 0; from < ids.size(); from += 250) {
      ASSERT_EQ(db.Store({ids.begin() + static_cast<long>(from),
                          ids.begin() + static_cast<long>(from + 250)}),
                0);
    }
    ExpectExtent(db, model, "as stored");
    NxRef again;
    again.oid = ids[17];
    again.clid = db.person.GetDescId();
    ASSERT_GE(db.world.Begin(), 0);
    EXPECT_LT(db.bucket->StoreObjRef(&db.resource, again, 0), 0) << "an id is in the extent once";
    ASSERT_GE(db.world.Abort(), 0);
  }
  Database db(dir.path());
  ASSERT_GE(db.openResult, 0);
  ExpectExtent(db, model, "after a reopen");
}

TEST_F(BucketExtent, AStoreWhoseCommitLoggedIsInTheExtentAfterTheReplay) {
  IdSet model;
  {
    Database db(dir.path(), true);
    ASSERT_GE(db.openResult, 0);
    ASSERT_EQ(db.Store(RandomIds(100, 7, model)), 0);
  }
  IdSet more = model;
  const std::vector<NxObjId> last = RandomIds(1, 8, more);
  ASSERT_TRUE(StoreInKilledChild(dir.path(), config, last));

  Database db(dir.path());  // the replay runs here
  ASSERT_GE(db.openResult, 0);
  ExpectExtent(db, more, "after the replay");
}

}  // namespace
}  // namespace service_test
