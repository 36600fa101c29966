// The object manager's registries: the buckets of the open classes, the
// identity of new objects, seals, watch registrations around lock and
// watch requests, temporary ids and the class-number list.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxnote.h"
#include "inc/nxseal.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/storage/test_bucket.h"

namespace {

using nxtest::TestBucket;

// Knows one persistent class.
class OneClassDictionary : public NxClassDict {
 public:
  using NxClassDict::Get;
  int Get(NxMetaType** desc, const NxClassId& id) override {
    ++gets;
    *desc = id.classNumber == cls.GetDescId().classNumber ? &cls : nullptr;
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  NxMetaPersClass cls;
  int gets = 0;
};

class ManagerUnderTest;

// Hands out object ids from a scripted first id, opens buckets by
// registering them with the manager, and answers lock and watch requests
// with a scripted result.
class ScriptedAdmin : public NxAdmin {
 public:
  // Ids come in blocks, as in an opened database.
  ScriptedAdmin() { surrsLeft_ = 0; }
  int FetchSurrs(NxObjId& first, short) override {
    ++fetches;
    first = nextBlock;
    return fetchResult;
  }
  int OpenBucket(NxMetaPersClass* cls, u16 create) override;
  int LockWatch(NxRef&, const NxLockSpec*, const NxWatchSpec*) override {
    ++lockWatches;
    return lockResult;
  }
  int LockWatch(NxVArray*, unsigned int, const NxLockSpec*, const NxWatchSpec*) override {
    ++lockWatches;
    return lockResult;
  }
  using NxAdmin::UnlockWatch;
  int UnlockWatch(NxRef&, const NxLockSpec*, const NxWatchSpec*, NxCollectList*) override {
    ++unlockWatches;
    return unlockResult;
  }

  NxMgr* manager = nullptr;
  NxObjId nextBlock;
  int fetchResult = 0;
  int fetches = 0;
  int openResult = 0;
  std::vector<std::pair<u16, u16>> opened;  // class number, create
  int lockResult = 0;
  int lockWatches = 0;
  int unlockResult = 0;
  int unlockWatches = 0;
  int* destroyed = nullptr;
  std::function<void()> duringOpen;  // run by each opening
};

int ScriptedAdmin::OpenBucket(NxMetaPersClass* cls, u16 create) {
  opened.emplace_back(cls->GetDescId().classNumber, create);
  if (duringOpen) duringOpen();
  if (openResult != 0) return openResult;
  return manager->RegisterBucket(cls->GetDescId(), new TestBucket(destroyed));
}

class Base : public NxBase {
 public:
  NxTransactionResource* CurrentTransactionResource() const override { return resource; }
  NxTransactionResource* resource = nullptr;
};

class Note : public NxCallback {
 public:
  int Notify(NxObjectNote*) override { return 0; }
};

class ObjectManager : public ::testing::Test {
 protected:
  ObjectManager() {
    admin_.manager = &manager_;
    admin_.destroyed = &destroyed_;
    admin_.nextBlock.L = 500;
    admin_.nextBlock.B = 9;
    admin_.SetDictionaryPtr(&dictionary_);
    dictionary_.cls.SetDescId(NxClassId(120, 2));
    previous_ = pWatchs;
    pWatchs = &watches_;
  }
  ~ObjectManager() override {
    admin_.SetDictionaryPtr(nullptr);
    pWatchs = previous_;
  }

  NxWatchSpec Watch(NxWatchMode mode = NxWATCH_STORE) {
    NxWatchSpec spec;
    spec.target.Set(&note_);
    spec.originid = ref_;
    spec.mode = mode;
    return spec;
  }
  int destroyed_ = 0;
  OneClassDictionary dictionary_;
  ScriptedAdmin admin_;
  Base base_;
  NxMgr manager_{&admin_, 0, &base_};
  NxCallbackMgr watches_;
  NxCallbackMgr* previous_ = nullptr;
  Note note_;
  nxtest::FakeResource resource_{&base_};
  NxRef ref_ = [] {
    NxRef r;
    r.oid.L = 7;
    r.oid.H = 1;
    r.clid = NxClassId(120, 0);
    return r;
  }();
};

// ---- Buckets -----------------------------------------------------------------

// The stores' walks take a bucket as a local one by its exact type; a
// bucket of a class derived from the local one (as the tests' own) must
// still be taken, through the full cast.
TEST(LocalBuckets, ABucketIsLocalByItsOwnClassOrOneDerivedFromIt) {
  NxLocalBucket local(nullptr, nullptr);
  TestBucket derived(nullptr);
  EXPECT_EQ(AsLocalBucket(&local), &local);
  EXPECT_EQ(AsLocalBucket(static_cast<NxBucket*>(&derived)), static_cast<NxLocalBucket*>(&derived));
  EXPECT_EQ(AsLocalBucket(nullptr), nullptr);
}

TEST_F(ObjectManager, ASecondBucketOfAClassIsRefusedAndTheRegistryOwnsTheFirst) {
  auto* first = new TestBucket(&destroyed_);
  TestBucket second(nullptr);
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(120, 0), first), 0);
  EXPECT_EQ(manager_.RegisterBucket(NxClassId(120, 3), &second), ERR_NX_DUPLICATE_ENTRY);
  NxBucket* found = nullptr;
  ASSERT_EQ(manager_.GetBucket(NxClassId(120, 5), found, 0), 0);
  EXPECT_EQ(found, first);
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 0), ERR_NX_BUCKET_NOT_FOUND);
}

// Look-ups answer each class's own bucket however they alternate, and a
// class registered after a look-up missed it is found at once.
TEST_F(ObjectManager, LookUpsFollowTheRegistryAsItChanges) {
  auto* a = new TestBucket(&destroyed_);
  auto* b = new TestBucket(&destroyed_);
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(120, 0), a), 0);
  NxBucket* found = nullptr;
  const struct {
    u16 classNumber;
    NxBucket* expected;
  } cases[] = {{120, a}, {120, a}, {130, nullptr}, {120, a}};
  for (const auto& c : cases) {
    EXPECT_EQ(manager_.GetBucket(NxClassId(c.classNumber, 0), found, 0),
              c.expected != nullptr ? 0 : ERR_NX_BUCKET_NOT_FOUND);
    EXPECT_EQ(found, c.expected) << c.classNumber;
  }
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(130, 0), b), 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(manager_.GetBucket(NxClassId(130, 1), found, 0), 0);
    EXPECT_EQ(found, b);
    ASSERT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 0), 0);
    EXPECT_EQ(found, a);
  }
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 0), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(ObjectManager, GetBucketOpensTheClasssBucketOnlyWhenAskedTo) {
  NxBucket* found = nullptr;
  EXPECT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 0), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_TRUE(admin_.opened.empty());
  ASSERT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 1), 0);
  EXPECT_NE(found, nullptr);
  ASSERT_EQ(admin_.opened.size(), 1u);
  EXPECT_EQ(admin_.opened[0], std::make_pair(u16{120}, u16{0}));
  // Open now: found without another opening.
  ASSERT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 1), 0);
  EXPECT_EQ(admin_.opened.size(), 1u);
  // A class the dictionary does not know has no bucket to open.
  EXPECT_EQ(manager_.GetBucket(NxClassId(121, 0), found, 1), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(admin_.opened.size(), 1u);
}

// The base's sections made real for a scope, and a step that looks a
// bucket up on another thread and waits for it: it passes only while the
// registry's section is free.
class RegistrySections {
 public:
  RegistrySections(Base& base, NxMgr& manager)
      : base_(base), manager_(manager), threads_(&base, NxTHREADMGR_ALL_CS) {
    base_.SetThreadMgr(&threads_);
  }
  ~RegistrySections() { base_.SetThreadMgr(nullptr); }
  RegistrySections(const RegistrySections&) = delete;
  RegistrySections& operator=(const RegistrySections&) = delete;

  std::function<void()> LookUpElsewhere() {
    return [this] {
      std::thread other([this] {
        NxBucket* any = nullptr;
        (void)manager_.GetBucket(short{0}, any);
        ++lookups;
      });
      other.join();
    };
  }
  std::atomic<int> lookups{0};

 private:
  Base& base_;
  NxMgr& manager_;
  NxThreadMgr threads_;
};

// A look-up on one thread keeps finding its class's bucket while another
// thread keeps registering buckets of other classes.
TEST_F(ObjectManager, LookUpsWhileAnotherThreadRegistersFindTheirBucket) {
  RegistrySections sections(base_, manager_);
  auto* a = new TestBucket(&destroyed_);
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(120, 0), a), 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      NxBucket* found = nullptr;
      if (manager_.GetBucket(NxClassId(120, 0), found, 0) != 0 || found != a) wrong.fetch_add(1);
    }
  });
  constexpr u16 kOthers = 200;
  for (u16 i = 0; i < kOthers; ++i) {
    auto* other = new TestBucket(&destroyed_);
    ASSERT_EQ(manager_.RegisterBucket(NxClassId(static_cast<u16>(200 + i), 0), other), 0);
    NxBucket* found = nullptr;
    ASSERT_EQ(manager_.GetBucket(NxClassId(static_cast<u16>(200 + i), 0), found, 0), 0);
    EXPECT_EQ(found, other);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(destroyed_, kOthers + 1);
}

// Opening and closing a bucket take its index section and the index
// service's, which other paths take before the registry's section: the
// registry is free meanwhile, and another thread looks a bucket up while
// one opens and while one closes.
TEST_F(ObjectManager, TheRegistryIsFreeWhileABucketOpensOrCloses) {
  RegistrySections sections(base_, manager_);
  std::function<void()> lookUp = sections.LookUpElsewhere();
  std::atomic<int>& lookups = sections.lookups;
  admin_.duringOpen = lookUp;
  NxBucket* found = nullptr;
  ASSERT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 1), 0);
  ASSERT_NE(found, nullptr);
  admin_.duringOpen = nullptr;
  static_cast<TestBucket*>(found)->atClose = lookUp;
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 0), ERR_NX_BUCKET_NOT_FOUND);
}

// A reconnect's bucket closes (the saved map's buckets deleted, a duplicate
// of a registration) run outside the registry's section too, and leave
// the map and the registry as before.
TEST_F(ObjectManager, TheRegistryIsFreeWhileAReconnectClosesBuckets) {
  RegistrySections sections(base_, manager_);
  std::function<void()> lookUp = sections.LookUpElsewhere();
  std::atomic<int>& lookups = sections.lookups;
  auto* saved = new TestBucket(&destroyed_);
  saved->atClose = lookUp;
  NxBucketMap map;
  ASSERT_EQ(map.Insert(NxClassId(120, 0), saved, nullptr), 0);
  EXPECT_EQ(manager_.DeleteAllBuckets(map), 0);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(map.GetCount(), 0u);

  // A bucket registered for the saved one's class while the registry's
  // buckets close makes the saved one a duplicate, closed, not registered.
  auto* saved130 = new TestBucket(&destroyed_);
  saved130->atClose = lookUp;
  NxBucketMap kept;
  ASSERT_EQ(kept.Insert(NxClassId(130, 0), saved130, nullptr), 0);
  auto* fresh = new TestBucket(&destroyed_);
  auto* old = new TestBucket(&destroyed_);
  old->atClose = [this, fresh] { ASSERT_EQ(manager_.RegisterBucket(NxClassId(130, 0), fresh), 0); };
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(140, 0), old), 0);
  EXPECT_EQ(manager_.RegisterAllBuckets(kept), 0);
  EXPECT_EQ(destroyed_, 2);  // the saved map's bucket and the old one
  EXPECT_EQ(saved130->closes, 1);
  EXPECT_EQ(lookups.load(), 2);
  NxBucket* found = nullptr;
  ASSERT_EQ(manager_.GetBucket(NxClassId(130, 0), found, 0), 0);
  EXPECT_EQ(found, fresh);
  EXPECT_EQ(manager_.GetBucket(NxClassId(140, 0), found, 0), ERR_NX_BUCKET_NOT_FOUND);
  saved130->atClose = nullptr;
  EXPECT_EQ(manager_.DeleteAllBuckets(kept), 0);
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(destroyed_, 4);
}

TEST_F(ObjectManager, OnlyFailuresOfSchemaFactoriesIndexOrConnectionPassThroughAnOpening) {
  const struct {
    int openResult;
    int expected;
  } cases[] = {
      {ERR_NX_SUBSCHEMA_OPEN, ERR_NX_SUBSCHEMA_OPEN},
      {ERR_NX_FACTORYTAB_MISMATCH, ERR_NX_FACTORYTAB_MISMATCH},
      {ERR_NX_INDEX_SERVICE_LOAD, ERR_NX_INDEX_SERVICE_LOAD},
      {ERR_NXC_DISCONNECT, ERR_NXC_DISCONNECT},
      {ERR_NX_NOT_IMPL, ERR_NX_BUCKET_NOT_FOUND},
      {ERR_NX_MEMORY, ERR_NX_BUCKET_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openResult);
    admin_.openResult = c.openResult;
    NxBucket* found = reinterpret_cast<NxBucket*>(&admin_);
    EXPECT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 1), c.expected);
    EXPECT_EQ(found, nullptr);
  }
}

TEST_F(ObjectManager, TheInvalidClassIdIsKnownByItsAddressNotByItsValue) {
  NxBucket* found = nullptr;
  EXPECT_EQ(manager_.GetBucket(NxInvalidClassId(), found, 1), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(dictionary_.gets, 0);
  // An id of the same value elsewhere is an ordinary lookup.
  const NxClassId copy = NxInvalidClassId();
  EXPECT_EQ(manager_.GetBucket(copy, found, 1), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(dictionary_.gets, 1);
}

TEST_F(ObjectManager, AReconnectEmptiesTheRegistryButKeepsTheBucketsForTheNextRegistration) {
  auto* a = new TestBucket(&destroyed_);
  auto* b = new TestBucket(&destroyed_);
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(120, 0), a), 0);
  ASSERT_EQ(manager_.RegisterBucket(NxClassId(130, 0), b), 0);
  NxBucketMap kept;
  ASSERT_EQ(manager_.GetAllBuckets(kept), 0);
  EXPECT_EQ(kept.GetCount(), 2u);

  manager_.SetReConnectingState(1);
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(a->closes + b->closes, 0);
  EXPECT_EQ(destroyed_, 0);
  NxBucket* found = nullptr;
  EXPECT_EQ(manager_.GetBucket(NxClassId(120, 0), found, 0), ERR_NX_BUCKET_NOT_FOUND);
  manager_.SetReConnectingState(0);

  ASSERT_EQ(manager_.RegisterAllBuckets(kept), 0);
  ASSERT_EQ(manager_.GetBucket(NxClassId(130, 0), found, 0), 0);
  EXPECT_EQ(found, b);
  kept.Clear();  // the registry owns them again
  EXPECT_EQ(manager_.CloseBuckets(), 0);
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(ObjectManager, ClosingReportsTheLastFailedCloseAndStillDestroysEveryBucket) {
  NxBucketMap map;
  ASSERT_EQ(map.Insert(NxClassId(120, 0), new TestBucket(&destroyed_, ERR_NX_MEMORY), nullptr), 0);
  ASSERT_EQ(map.Insert(NxClassId(130, 0), new TestBucket(&destroyed_), nullptr), 0);
  EXPECT_EQ(manager_.DeleteAllBuckets(map), ERR_NX_MEMORY);
  EXPECT_EQ(destroyed_, 2);
  EXPECT_EQ(map.GetCount(), 0u);
}

// ---- Identity and seals ------------------------------------------------------

TEST_F(ObjectManager, ANewObjectGetsTheNextIdWithoutLocatorAndAnIdentifiedOneKeepsItsOwn) {
  NxObject fresh;
  NxPtr2SurrTuple* entry = nullptr;
  ASSERT_EQ(manager_.Register(&resource_, &fresh, entry), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->oid.L, 500u);
  EXPECT_EQ(entry->oid.B, 0u);
  EXPECT_EQ(entry->object, &fresh);

  NxObject second;
  ASSERT_EQ(manager_.Register(&resource_, &second, entry), 0);
  EXPECT_EQ(entry->oid.L, 501u);
  EXPECT_EQ(admin_.fetches, 1);

  NxObjId own;
  own.L = 42;
  own.H = 3;
  NxPtr2SurrTuple* unused = nullptr;
  NxObject loaded(nullptr, &own, unused);
  ASSERT_EQ(manager_.Register(&resource_, &loaded, entry), 0);
  EXPECT_TRUE(entry->oid == own);
  EXPECT_EQ(admin_.fetches, 1);
}

TEST_F(ObjectManager, RegisteringFailsWithoutAnEntryWhenNoIdCanBeHadOrItIsNull) {
  const struct {
    int fetchResult;
    bool nullBlock;
    int expected;
  } cases[] = {
      {ERR_NX_MEMORY, false, ERR_NX_MEMORY},
      // A null id handed out would register the object as nothing.
      {0, true, ERR_NX_OUT_OF_OBJECT_IDENTIFIERS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedAdmin admin;
    admin.fetchResult = c.fetchResult;
    if (!c.nullBlock) admin.nextBlock.L = 40;
    NxMgr manager(&admin, 0, &base_);
    NxObject object;
    NxPtr2SurrTuple* entry = reinterpret_cast<NxPtr2SurrTuple*>(&admin);
    EXPECT_EQ(manager.Register(&resource_, &object, entry), c.expected);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(resource_.GetObjectSpace()->GetNum(), 0u);
  }
}

TEST_F(ObjectManager, ConsecutiveSealsDifferAndANullIdIsNoSeal) {
  NxSeal first;
  NxSeal second;
  ASSERT_EQ(manager_.GetNewSeal(first), 0);
  ASSERT_EQ(manager_.GetNewSeal(second), 0);
  EXPECT_FALSE(first == second);

  ScriptedAdmin empty;  // its block starts at the null id
  NxMgr manager(&empty, 0, &base_);
  NxSeal none;
  EXPECT_EQ(manager.GetNewSeal(none), ERR_NX_OUT_OF_OBJECT_IDENTIFIERS);
}

// ---- Watches around lock requests -------------------------------------------

TEST_F(ObjectManager, OnlyAFailedRequestTakesBackTheWatchThisCallRegistered) {
  const struct {
    int adminResult;
    int registerWatch;
    int expectedLeft;  // registrations after the call, one made before
  } cases[] = {
      {0, 1, 2},
      {1, 1, 2},               // a warning keeps the watch
      {ERR_NX_MEMORY, 1, 1},   // the new one goes, the earlier one stays
      {ERR_NX_MEMORY, 0, 1},   // nothing registered here: nothing taken back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adminResult * 10 + c.registerWatch);
    NxCallbackMgr watches;
    pWatchs = &watches;
    const NxWatchSpec watch = Watch();
    ASSERT_EQ(manager_.RegisterWatch(&watch, &resource_), 0);
    admin_.lockResult = c.adminResult;
    EXPECT_EQ(manager_.LockWatch(ref_, nullptr, &watch, &resource_, c.registerWatch),
              c.adminResult);
    // The registrations the call left: each takes one unregistration.
    int left = 0;
    while (manager_.UnregisterWatch(&watch, &resource_) == 0) ++left;
    EXPECT_EQ(left, c.expectedLeft);
    pWatchs = &watches_;
  }
}

TEST_F(ObjectManager, ARequestWithoutLockOrWatchAsksNothing) {
  EXPECT_EQ(manager_.LockWatch(ref_, nullptr, nullptr, &resource_, 1), 0);
  EXPECT_EQ(manager_.UnLockWatch(ref_, nullptr, nullptr, &resource_, 1), 0);
  EXPECT_EQ(admin_.lockWatches + admin_.unlockWatches, 0);
}

TEST_F(ObjectManager, UnlockingRefusesAFlaggedLockAndReportsAMissingWatch) {
  NxLockSpec flagged(NxLK_READvWRITE, NxFLAT, static_cast<NxLockType>(0x8));
  EXPECT_EQ(manager_.UnLockWatch(ref_, &flagged, nullptr, &resource_, 0),
            ERR_NX_ILLEGAL_LOCKMODE);
  const NxWatchSpec watch = Watch();
  // Not registered, no lock: the unregistration's result, nothing asked.
  EXPECT_EQ(manager_.UnLockWatch(ref_, nullptr, &watch, &resource_, 1), ERR_NX_NOT_WATCHED);
  EXPECT_EQ(admin_.unlockWatches, 0);
  // With a lock the administration is asked; its warning gives way to the
  // failed unregistration.
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  admin_.unlockResult = 1;
  EXPECT_EQ(manager_.UnLockWatch(ref_, &lock, &watch, &resource_, 1), ERR_NX_NOT_WATCHED);
  EXPECT_EQ(admin_.unlockWatches, 1);
  admin_.unlockResult = ERR_NX_MEMORY;
  EXPECT_EQ(manager_.UnLockWatch(ref_, &lock, &watch, &resource_, 1), ERR_NX_MEMORY);
}

// ---- Notes --------------------------------------------------------------------

// An object in memory that counts what a note does to it.
class Watched : public NxObject {
 public:
  int Notify(NxObjectNote*) override { return ++notified, 70; }
  int Refresh(const NxLockSpec*, const NxWatchSpec*) override { return ++refreshed, refreshResult; }
  int Forget(const NxLockSpec*, const NxWatchSpec*) override { return ++forgotten, 0; }
  int notified = 0;
  int refreshed = 0;
  int forgotten = 0;
  int refreshResult = 0;
};

// Finds the one object it is given.
class InMemoryManager : public NxMgr {
 public:
  InMemoryManager(NxAdmin* admin, NxBase* base) : NxMgr(admin, 0, base) {}
  int FindObjectIfInMemory(NxTransactionResource*, const NxObjId& id, u16, NxObject*& out) override {
    out = object != nullptr && id == object->GetObjId() ? object : nullptr;
    return out != nullptr ? 1 : 0;
  }
  NxObject* object = nullptr;
};

class ObjectNotes : public ObjectManager {
 protected:
  ObjectNotes() { manager.object = &object; }
  // A transaction whose model watches with mode and the model's target.
  static NxTransaction* Modelled(NxWatchMode mode, NxCallbackBase* target) {
    NxODMG_ModellSpec model(0, nullptr, new NxWatchSpec(mode, NxFLAT, NxMethodRef(target)));
    return new NxTransaction("modelled", &model);
  }
  NxObjectNote NoteOf(u16 kind) {
    NxObjectNote note;
    note.object.oid = object.GetObjId();
    note.kind = kind;
    return note;
  }

  InMemoryManager manager{&admin_, &base_};
  Watched object;
  Note modelTarget;
};

TEST_F(ObjectNotes, AWatchWithoutOriginGoesToTheModelsTargetOrElseToTheObject) {
  NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
  {
    std::unique_ptr<NxTransaction> t(Modelled(NxWATCH_STORE, nullptr));
    NxObjectNote note = NoteOf(NxWATCH_STORE);
    // No target in the model: the object in memory takes the note.
    EXPECT_EQ(manager.Notify(t.get(), &note, &watch), 70);
    EXPECT_EQ(object.notified, 1);
    EXPECT_EQ(object.refreshed, 0);
    EXPECT_EQ(object.forgotten, 1);
  }
  {
    std::unique_ptr<NxTransaction> t(Modelled(NxWATCH_UPDATE, &object));
    NxObjectNote note = NoteOf(NxWATCH_UPDATE);
    NxWatchSpec update(NxWATCH_UPDATE, NxFLAT);
    // An update refreshes the object before its model's target is called;
    // a failed refresh calls nothing.
    EXPECT_EQ(manager.Notify(t.get(), &note, &update), 70);
    EXPECT_EQ(object.refreshed, 1);
    EXPECT_EQ(object.notified, 2);
    object.refreshResult = ERR_NX_MEMORY;
    EXPECT_EQ(manager.Notify(t.get(), &note, &update), ERR_NX_MEMORY);
    EXPECT_EQ(object.notified, 2);
    EXPECT_EQ(object.forgotten, 3);
  }
}

TEST_F(ObjectNotes, AnotherModelWatchOrAnOriginLeavesTheNoteToTheRegistrations) {
  std::unique_ptr<NxTransaction> t(Modelled(NxWATCH_DELETE, &object));
  NxObjectNote note = NoteOf(NxWATCH_STORE);
  NxWatchSpec watch(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(manager.Notify(t.get(), &note, &watch), 0);
  // An update is delivered only to a registered watch.
  NxObjectNote update = NoteOf(NxWATCH_UPDATE);
  NxWatchSpec registered = Watch(NxWATCH_UPDATE);
  EXPECT_EQ(manager.Notify(t.get(), &update, &registered), ERR_NX_NOT_WATCHED);
  EXPECT_EQ(object.refreshed, 0);
  base_.resource = &resource_;
  ASSERT_EQ(manager.RegisterWatch(&registered, &resource_), 0);
  EXPECT_EQ(manager.Notify(t.get(), &update, &registered), 0);
  EXPECT_EQ(object.refreshed, 1);
  EXPECT_EQ(object.notified, 0);
  EXPECT_EQ(manager.UnregisterWatch(&registered, &resource_), 0);
}

// ---- Temporary ids and lists --------------------------------------------------

TEST_F(ObjectManager, TemporaryIdsCountUpFromTheirStartAndCanBeSetBack) {
  const NxObjId start = manager_.GetTempSurr();
  EXPECT_TRUE(start == StartOfTempSurrs());
  EXPECT_EQ(start.H, 0xFFFF);
  EXPECT_EQ(start.L, 0xFFF00000u);
  const NxObjId first = manager_.NextTempSurr();
  const NxObjId second = manager_.NextTempSurr();
  EXPECT_TRUE(first == start);
  EXPECT_EQ(second.L, first.L + 1);
  manager_.SetTempSurr(start);
  EXPECT_TRUE(manager_.NextTempSurr() == start);
}

TEST(NxClidList, KeepsEachClassNumberOnceAcrossGrowth) {
  NxClidList list;
  for (u16 n = 1; n <= 33; ++n) ASSERT_EQ(list.Insert(NxClassId(n, 0)), 0);
  EXPECT_EQ(list.GetCount(), 33);
  EXPECT_EQ(list.At(0), 1);
  EXPECT_EQ(list.At(32), 33);
  // The version takes no part.
  EXPECT_EQ(list.Insert(NxClassId(17, 4)), -1);
  EXPECT_EQ(list.GetCount(), 33);
}

TEST(NxUniqueRefs, AnIdIsAddedAsAReferenceWithoutDatabaseOrClass) {
  NxUniqueRefs refs;
  NxObjId id;
  id.L = 5;
  EXPECT_EQ(refs.Add(id), 0);
  EXPECT_NE(refs.Add(id), 0);
  NxRef ref;
  ref.oid = id;
  ref.clid = NxClassId(0, 0);
  EXPECT_TRUE(refs.Contains(ref));
}

}  // namespace
