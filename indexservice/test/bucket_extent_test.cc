// A class's extent kept by the local bucket in the real index service, on
// a data file and an index file under one file transaction manager with
// recovery: the ids stored come back in id order both ways, after a reopen
// too, and a store whose commit logged before the process was killed is
// in the extent after the replay; a member index the bucket opened keeps
// the nodes one large commit changed for the next commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxset.h"
#include "indexservice/doz.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/test/extent_world.h"
#include "indexservice/xobjmgr.h"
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

// A step whose entry does not fit the caller's buffers answers
// ERR_NX_OVERFLOW with the entry's lengths and leaves the buffers as they
// were; the cursor went on to the entry all the same, so the next step
// reaches the one after it. Steps inside a leaf and across leaves alike.
TEST_F(BucketExtent, AStepWhoseEntryDoesNotFitTellsItsLengthsAndMovesOn) {
  IdSet model;
  Database db(dir.path(), true);
  ASSERT_GE(db.openResult, 0);
  ASSERT_EQ(db.Store(RandomIds(600, 41, model)), 0);
  const std::vector<NxObjId> ids(model.begin(), model.end());
  int error = 1;
  NxPositionSpec* position = db.bucket->CreatePositionSpec(&db.resource, &error, -2);
  ASSERT_EQ(error, 0);
  ASSERT_NE(position, nullptr);
  NxBucketCru* cursor = position->cast2NxBucketCru();
  u8 id[32], clid[32];
  u32 idLength = sizeof id, clidLength = sizeof clid;
  ASSERT_EQ(db.bucket->Seek(cursor, 0, NxSTART, &idLength, id, &clidLength, clid, 0), 0);
  const u32 idStored = idLength, clidStored = clidLength;
  NxTypeMgr* types = db.world.base.GetTypeMgr();
  for (size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 7 == 0) {
      // Room for less than the id, or than the class id.
      const bool shortId = i % 14 == 0;
      std::memset(id, 0xAA, sizeof id);
      std::memset(clid, 0xAA, sizeof clid);
      idLength = shortId ? 4 : sizeof id;
      clidLength = shortId ? sizeof clid : 2;
      ASSERT_EQ(db.bucket->Seek(cursor, 1, NxCURRENT, &idLength, id, &clidLength, clid, 0), ERR_NX_OVERFLOW);
      EXPECT_EQ(idLength, idStored);
      EXPECT_EQ(clidLength, clidStored);
      EXPECT_TRUE(id[0] == 0xAA && clid[0] == 0xAA) << "the buffers are as they were";
      continue;
    }
    idLength = sizeof id;
    clidLength = sizeof clid;
    ASSERT_EQ(db.bucket->Seek(cursor, 1, NxCURRENT, &idLength, id, &clidLength, clid, 0), 0);
    ASSERT_EQ(idLength, idStored);
    NxObjId reached;
    (void)types->Load(NxOBJID_T, &reached, id, NX_FORMAT_RECORD, 1);
    EXPECT_TRUE(reached == ids[i]);
  }
  EXPECT_EQ(db.bucket->Seek(cursor, 1, NxCURRENT, &idLength, id, &clidLength, clid, 0), ERR_NX_RANGE);
  EXPECT_EQ(db.bucket->DeletePositionSpec(position), 0);
}

// The node cache of the member index the bucket opened: the one index of
// the file with duplicates.
const XObjMgr* AgeIndexCache(Database& db) {
  DOZ* doz = db.world.service->GetDOZ();
  if (doz == nullptr) return nullptr;
  for (u16 i = 0; i < doz->slotCount; ++i) {
    IM* tree = doz->slots[i].tree;
    if (tree != nullptr && tree->HasDuplicates()) return &tree->indexMgr->nodeCache;
  }
  return nullptr;
}

TEST_F(BucketExtent, AMemberIndexKeepsTheNodesOfALargeCommitForTheNext) {
  // 1,000 ages, each under three people and then one more: every age's
  // data become a list node of their own, so that a commit changes more
  // than a thousand nodes of the index, and the next one each of them
  // again. None may have to be read back from the file.
  constexpr u32 kAges = 1000;
  Database db(dir.path(), true, false, true);
  ASSERT_GE(db.openResult, 0);
  ASSERT_EQ(db.CreateAgeIndex(), 0);
  std::vector<std::pair<NxObjId, i32>> first, second;
  u32 low = 1;
  for (u32 round = 0; round < 3; ++round) {
    for (u32 age = 0; age < kAges; ++age) first.emplace_back(PersonId(low++), static_cast<i32>(age));
  }
  for (u32 age = 0; age < kAges; ++age) second.emplace_back(PersonId(low++), static_cast<i32>(age));
  ASSERT_EQ(db.StoreAged(first), 0);
  const XObjMgr* cache = AgeIndexCache(db);
  ASSERT_NE(cache, nullptr);
  ASSERT_GT(cache->CachedCount(), kAges) << "each age has a node of its data";
  const u64 readsBefore = cache->NodeReads();
  ASSERT_EQ(db.StoreAged(second), 0);
  EXPECT_EQ(cache->NodeReads(), readsBefore) << "a node the first commit changed was read back";
  // The data are all there: each age holds its four people.
  NxLocalBucketCru* cursor = nullptr;
  int error = 1;
  NxPositionSpec* spec = db.bucket->CreatePositionSpec(&db.resource, &error, kAgeIndex);
  ASSERT_EQ(error, 0);
  ASSERT_NE(spec, nullptr);
  cursor = spec->cast2NxLocalBucketCru();
  std::vector<u32> perAge(kAges, 0);
  NxRef ref;
  int rc = db.bucket->SeekRd(cursor, 0, NxSTART, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
  u32 walked = 0;
  while (rc == 0) {
    ++perAge[(ref.oid.L - 1) % kAges];
    ++walked;
    rc = db.bucket->SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
  }
  EXPECT_EQ(rc, ERR_NX_RANGE);
  EXPECT_EQ(walked, 4 * kAges);
  EXPECT_EQ(std::count(perAge.begin(), perAge.end(), 4u), static_cast<long>(kAges));
  EXPECT_EQ(db.bucket->DeletePositionSpec(spec), 0);
}

}  // namespace
}  // namespace service_test
