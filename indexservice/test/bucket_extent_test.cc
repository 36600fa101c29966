// A class's extent kept by the local bucket in the real index service, on
// a data file and an index file under one file transaction manager with
// recovery: the ids stored come back in id order both ways, after a reopen
// too, and a store whose commit logged before the process was killed is
// in the extent after the replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxposition.h"
#include "inc/nxset.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/service_fixture.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

constexpr u16 kClass = 123;

// Object ids in the order of the extent: H, then L.
struct IdOrder {
  bool operator()(const NxObjId& a, const NxObjId& b) const {
    return std::tie(a.H, a.L) < std::tie(b.H, b.L);
  }
};
using IdSet = std::set<NxObjId, IdOrder>;

// The administration of the world's database: its index service is the
// world's, whose session opens over the world's data file.
class WorldAdmin : public TestAdmin {
 public:
  explicit WorldAdmin(ServiceWorld* world) : TestAdmin(&world->base), world_(world) {}
  int GetIndexService(const NxString&, NxIndexService*& out) override {
    out = world_->service.get();
    return 0;
  }
  int OpenIndexSession(const NxString&, NxIndexService*& out, u16 create) override {
    out = world_->service.get();
    return out->IsSessionOpen() != 0 ? 0 : world_->OpenSession(create);
  }
  int CloseIndexSession(const NxString&) override {
    return world_->service->IsSessionOpen() != 0 ? world_->service->CloseSession(nullptr)
                                                  : ERR_NX_INDEX_SERVICE_CLOSE;
  }
  int IsIndexSessionOpen(const NxString&) override { return world_->service->IsSessionOpen(); }

 private:
  ServiceWorld* world_;
};

// A persistent class with an extent and no member indexes.
class PersonClass : public NxMetaPersClass {
 public:
  PersonClass() {
    SetTypeName("Person");
    SetDescId(NxClassId(kClass, 1));
    handle_ = NxMetaTypeHandle(this);
    handle_.SetClassDesc(this);
    SetHandle(&handle_);
    SetClassAttr(NxCREATEABLE);
  }

 private:
  NxMetaTypeHandle handle_;
};

// An open database with the class's bucket; the bucket goes before the
// world closes.
class Database {
 public:
  explicit Database(const std::string& directory, bool create = false) : world(directory) {
    world.base.admin = std::make_unique<WorldAdmin>(&world);
    world.base.admin->SetDBVersion(2328, 0);
    world.base.SetAdmin(world.base.admin.get());
    world.base.current = &resource;
    openResult = create ? world.CreateDataFile() : world.OpenDataFile();
    if (openResult >= 0) {
      bucket = std::make_unique<NxLocalBucket>(&world.base, &person);
      openResult = create ? bucket->OpenNew() : bucket->OpenOld();
    }
    if (openResult >= 0 && create) openResult = world.EnableRecovery();
  }
  ~Database() {
    if (bucket != nullptr) (void)bucket->Close();
    bucket.reset();
    world.Close();
    world.base.current = nullptr;
  }

  // Stores the ids in one storage transaction.
  int Store(const std::vector<NxObjId>& ids) {
    int rc = world.Begin();
    for (size_t i = 0; rc >= 0 && i < ids.size(); ++i) {
      NxRef ref;
      ref.oid = ids[i];
      ref.clid = person.GetDescId();
      rc = bucket->StoreObjRef(&resource, ref, 0);
    }
    if (rc < 0) {
      (void)world.Abort();  // the store's failure is the one reported
      return rc;
    }
    return world.Commit();
  }

  // The extent from one end to the other.
  std::vector<NxObjId> Walk(NxSortOp order) {
    std::vector<NxObjId> seen;
    int error = 0;
    NxPositionSpec* position = bucket->CreatePositionSpec(&resource, &error, -2);
    EXPECT_EQ(error, 0);
    if (position == nullptr) return seen;
    NxRef ref;
    int rc = bucket->SeekRd(position->cast2NxBucketCru(), 0, NxSTART, ref, nullptr, nullptr, 0,
                            order);
    while (rc == 0) {
      seen.push_back(ref.oid);
      rc = bucket->SeekRd(position->cast2NxBucketCru(), 1, NxCURRENT, ref, nullptr, nullptr, 0,
                          order);
    }
    EXPECT_EQ(rc, ERR_NX_RANGE) << "the walk ends at the end";
    EXPECT_EQ(bucket->DeletePositionSpec(position), 0);
    return seen;
  }

  ServiceWorld world;
  TestResource resource{&world.base};
  PersonClass person;
  std::unique_ptr<NxLocalBucket> bucket;
  int openResult = 0;
};

// Ids spread over three high parts and the whole low part, with block
// parts that take no part in the order.
std::vector<NxObjId> RandomIds(size_t n, u32 seed, IdSet& model) {
  std::mt19937 random(seed);
  std::vector<NxObjId> ids;
  while (ids.size() < n) {
    NxObjId id;
    id.H = static_cast<u16>(1 + random() % 3);
    id.L = static_cast<u32>(random());
    id.B = static_cast<u32>(random());
    if (model.insert(id).second) ids.push_back(id);
  }
  return ids;
}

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
  int pipeEnds[2];
  const pid_t child = ForkReporting(pipeEnds);
  ASSERT_GE(child, 0);
  if (child == 0) {
    Database db(dir.path());
    if (db.openResult < 0) _exit(2);
    const char ready = 1;
    if (write(pipeEnds[1], &ready, 1) != 1) _exit(3);
    config.KillAfterLogging();
    (void)db.Store(last);  // killed once the commit's log is synced
    _exit(4);
  }
  char ready = 0;
  const ssize_t got = read(pipeEnds[0], &ready, 1);
  ::close(pipeEnds[0]);
  ASSERT_TRUE(EndedByKill(child));
  ASSERT_EQ(got, 1);

  Database db(dir.path());  // the replay runs here
  ASSERT_GE(db.openResult, 0);
  ExpectExtent(db, more, "after the replay");
}

}  // namespace
}  // namespace service_test
