// A database with one persistent class whose extent the local bucket keeps
// in the real index service, on a data file and an index file under one
// file transaction manager with recovery: what the tests of buckets and of
// class extents over real files share.
#ifndef NX_INDEXSERVICE_TEST_EXTENT_WORLD_H_
#define NX_INDEXSERVICE_TEST_EXTENT_WORLD_H_

#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxposition.h"
#include "inc/nxsecref.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/service_fixture.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"

namespace service_test {

constexpr u16 kClass = 123;

// Object ids in the order of the extent: H, then L.
struct IdOrder {
  bool operator()(const NxObjId& a, const NxObjId& b) const {
    return std::tie(a.H, a.L) < std::tie(b.H, b.L);
  }
};
using IdSet = std::set<NxObjId, IdOrder>;

// Ids spread over three high parts and the whole low part, with block
// parts that take no part in the order.
inline std::vector<NxObjId> RandomIds(size_t n, u32 seed, IdSet& model) {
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

// The member index a person may have: over its 4-byte "age" member,
// logical index 1.
constexpr short kAgeIndex = 1;
inline constexpr const char* kAgeIndexName = "byAge";
inline constexpr const char* kAgeMember = "age";

// The person whose id has the low part `low` (high part 1), and an age for
// it: the ages 10 to 120 of the lows 1 to 12 are all different and order
// the people otherwise than their ids.
inline NxObjId PersonId(u32 low) {
  NxObjId id;
  id.H = 1;
  id.L = low;
  return id;
}
inline i32 AgeOf(u32 low) { return static_cast<i32>(10 * ((low * 5) % 13)); }

// A persistent class with an extent and, when asked, the age index.
class PersonClass : public NxMetaPersClass {
 public:
  explicit PersonClass(bool ageIndex = false) {
    SetTypeName("Person");
    SetDescId(NxClassId(kClass, 1));
    handle_ = NxMetaTypeHandle(this);
    handle_.SetClassDesc(this);
    SetHandle(&handle_);
    SetClassAttr(NxCREATEABLE);
    if (ageIndex) AddAgeIndex();
  }
  // The index's member path; null without the index.
  NxIndexMP* AgePath() const { return agePath_; }

 private:
  void AddAgeIndex() {
    age_.SetMemberName(kAgeMember);
    age_.SetTypeId(NxLONG_T);
    auto* desc = new NxIndexDesc();
    desc->indexname = kAgeIndexName;
    desc->desc = new NxIdxDesc();
    desc->desc->indexname = kAgeIndexName;
    EXPECT_EQ(AppendIdxDesc(desc), 0);
    entry_.indexName = kAgeIndexName;
    auto* path = new NxIndexTypeMP(&age_, NxLONG_T);
    path->classHandle = GetHandle();
    path->logicalIndexId = kAgeIndex;
    path->schemaEntry = &entry_;
    EXPECT_EQ(AppendDefIdxParm(path), 0);
    agePath_ = path;
  }

  NxMetaTypeHandle handle_;
  NxTypeMember age_;
  NxIdxMemberEntry entry_;
  NxIndexMP* agePath_ = nullptr;  // the class's
};

// An open database with the class's bucket; the bucket goes before the
// world closes. With a manager the base's object manager owns the bucket,
// so that what asks the base for its buckets finds it.
class Database {
 public:
  explicit Database(const std::string& directory, bool create = false, bool withManager = false,
                    bool ageIndex = false)
      : world(directory), person(ageIndex) {
    world.base.admin = std::make_unique<WorldAdmin>(&world);
    world.base.admin->SetDBVersion(2328, 0);
    world.base.SetAdmin(world.base.admin.get());
    world.base.current = &resource;
    openResult = create ? world.CreateDataFile() : world.OpenDataFile();
    if (openResult < 0) return;
    auto made = std::make_unique<NxLocalBucket>(&world.base, &person);
    bucket = made.get();
    openResult = create ? bucket->OpenNew() : bucket->OpenOld();
    if (withManager) {
      objects = std::make_unique<NxMgr>(world.base.admin.get(), 0, &world.base);
      world.base.SetNxMgr(objects.get());
      if (objects->RegisterBucket(person.GetDescId(), made.get()) >= 0) (void)made.release();
    }
    ownBucket = std::move(made);
    if (openResult >= 0 && create) openResult = world.EnableRecovery();
  }
  ~Database() {
    if (objects != nullptr) {
      (void)objects->CloseBuckets();  // closes and destroys the bucket
      world.base.SetNxMgr(nullptr);
    }
    if (ownBucket != nullptr) (void)ownBucket->Close();
    ownBucket.reset();
    bucket = nullptr;
    world.Close();
    world.base.current = nullptr;
  }

  // Stores the ids in one storage transaction: committed, or with abort
  // taken back.
  int Store(const std::vector<NxObjId>& ids, bool abort = false) {
    int rc = world.Begin();
    for (size_t i = 0; rc >= 0 && i < ids.size(); ++i) {
      NxRef ref;
      ref.oid = ids[i];
      ref.clid = person.GetDescId();
      rc = bucket->StoreObjRef(&resource, ref, 0);
    }
    if (rc < 0 || abort) {
      const int aborted = world.Abort();
      return rc < 0 ? rc : aborted;  // a store's failure is the one reported
    }
    return world.Commit();
  }

  // Makes the age index (with the database, before anything is stored).
  int CreateAgeIndex() {
    short id = kAgeIndex;
    int rc = world.Begin();
    if (rc >= 0) rc = bucket->OpenIndexTree(kAgeIndexName, "", person.AgePath(), id, 1);
    const int done = rc >= 0 ? world.Commit() : world.Abort();
    return rc < 0 ? rc : done;
  }

  // Stores the people, each in the extent and under its age in the age
  // index, in one storage transaction.
  int StoreAged(const std::vector<std::pair<NxObjId, i32>>& people) {
    int rc = world.Begin();
    for (size_t i = 0; rc >= 0 && i < people.size(); ++i) {
      NxRef ref = RefOf(people[i].first);
      rc = bucket->StoreObjRef(&resource, ref, 0);
      NxSecRef sec;
      if (rc >= 0) rc = sec.Init(world.base.GetTypeMgr(), ref);
      std::string key = Key(people[i].second);
      if (rc >= 0) {
        rc = bucket->InsertIndex(&resource, kAgeIndex, static_cast<u32>(key.size()), key.data(),
                                 sec);
      }
    }
    if (rc < 0) {
      (void)world.Abort();  // the store's failure is the one reported
      return rc;
    }
    return world.Commit();
  }

  // A reference of the class.
  NxRef RefOf(const NxObjId& id) const {
    NxRef ref;
    ref.oid = id;
    ref.clid = person.GetDescId();
    return ref;
  }

  // The extent from one end to the other, through a cursor of the bucket.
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
  std::unique_ptr<NxMgr> objects;  // with a manager only
  NxLocalBucket* bucket = nullptr;
  int openResult = 0;

 private:
  std::unique_ptr<NxLocalBucket> ownBucket;  // without a manager only
};

// Stores the ids in a child process that opens the database and is killed
// once the commit's log is synced, so that the next open replays it.
inline ::testing::AssertionResult StoreInKilledChild(const std::string& directory,
                                                     ConfigScope& config,
                                                     const std::vector<NxObjId>& ids) {
  const std::vector<char> reports = RunKilledChild<char>([&](int fd) {
    Database db(directory);
    if (db.openResult < 0) _exit(2);
    ReportToParent(fd, char{1});
    config.KillAfterLogging();
    (void)db.Store(ids);  // killed once the commit's log is synced
  });
  if (reports.size() != 1) return ::testing::AssertionFailure() << "the child did not open the database";
  return ::testing::AssertionSuccess();
}

}  // namespace service_test

#endif  // NX_INDEXSERVICE_TEST_EXTENT_WORLD_H_
