// Class extents over a bucket that keeps its extent as a list of references
// and records what it was asked, and an object manager that loads objects
// of those references: positioning and walks, the client's read-ahead
// cache, counts, searches, index choice, whole-extent locks and watches,
// and what an extent leaves behind when it goes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxexecoll.h"
#include "inc/nxlock.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxposition.h"
#include "inc/nxquery.h"
#include "inc/nxsearch.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/test/dbapi/object_fixture.h"
#include "nxcore/test/query/query_events.h"

namespace {

using nxtest::AppItem;
using nxtest::kAppItemClass;

// The key type the fake bucket's searches ignore.
constexpr char kKeyType = 4;

NxRef RefOf(u32 l) {
  NxRef ref;
  ref.oid.L = l;
  ref.clid = NxClassId(kAppItemClass, 0);
  return ref;
}

// A cursor of the fake bucket: a position in its index's list, -1 before
// the first move.
class FakeCursor : public NxBucketCru {
 public:
  FakeCursor(NxBase* base, short indexId) : NxBucketCru(base), index(indexId) {}
  int IsFilter() const override { return filtered ? 1 : 0; }
  NxRemoteBucketCru* cast2NxRemoteBucketCru() const override {
    return remote ? reinterpret_cast<NxRemoteBucketCru*>(const_cast<FakeCursor*>(this)) : nullptr;
  }
  short index;
  int position = -1;
  bool filtered = false;
  bool remote = false;
};

// One positioning call the bucket was handed.
struct SeekCall {
  std::string op;
  int count = 0;
  NxSeekMode mode = NxSTART;
  short window = 1;
  const NxLockSpec* lock = nullptr;
  const NxLockSpec* preloadLock = nullptr;
};

// The extent of class kAppItemClass: ids 1001, 1002, ... in index order
// (every index walks the same list); indexes other than those listed
// have no cursor.
class FakeBucket : public NxBucket {
 public:
  explicit FakeBucket(NxBase* base, u32 count) : NxBucket(base, nullptr) {
    for (u32 i = 0; i < count; ++i) refs.push_back(RefOf(1001 + i));
  }

  int GetName1(NxString&) override { return 0; }
  NxPositionSpec* CreatePositionSpec(NxTransactionResource*, int* error, short indexId) override {
    ++cursorsMade;
    for (short known : indexes) {
      if (known != indexId) continue;
      auto* cursor = new FakeCursor(database_, indexId);
      // A client's cursor is registered at its server.
      cursor->remote = remoteCursors;
      if (remoteCursors) cursor->SetClRegId(1);
      return cursor;
    }
    if (error != nullptr) *error = ERR_NX_NO_INDEX;
    return nullptr;
  }
  int DeletePositionSpec(NxPositionSpec* spec) override {
    ++cursorsDeleted;
    delete spec;
    return 0;
  }
  int AssignPositionSpec(NxTransactionResource*, NxPositionSpec*, NxPositionSpec*) override {
    return ERR_NX_NOT_IMPL;
  }
  int GetNum(NxTransactionResource*, int* error, short) override {
    if (error != nullptr) *error = 0;
    return static_cast<int>(refs.size());
  }
  int NumberOfTrees() override { return 1; }

  // Moves the cursor: ERR_NX_RANGE past either end, the cursor kept.
  int Move(FakeCursor* cursor, int count, NxSeekMode mode) {
    const int n = static_cast<int>(refs.size());
    int target = count;
    if (mode == NxCURRENT) target = cursor->position + count;
    if (mode == NxEND) target = n - 1 + count;
    if (target < 0 || target >= n) return ERR_NX_RANGE;
    cursor->position = target;
    return 0;
  }
  int SeekRd(NxBucketCru* cursor, int count, NxSeekMode mode, NxRef& out, u32*, void*, u16,
             NxSortOp) override {
    calls.push_back({"SeekRd", count, mode, 1, nullptr, nullptr});
    auto* own = static_cast<FakeCursor*>(cursor);
    out = NxRef();
    const int rc = Move(own, count, mode);
    if (rc == 0) out = refs[own->position];
    return rc;
  }
  int SeekGet(NxTransactionResource*, NxBucketCru* cursor, int count, NxSeekMode mode, NxSortOp,
              short& number, NxRef* out, const NxLockSpec* lock, const NxWatchSpec*,
              NxPCBufCollection*, const NxLockSpec* preloadLock, const NxWatchSpec*) override {
    calls.push_back({"SeekGet", count, mode, number, lock, preloadLock});
    auto* own = static_cast<FakeCursor*>(cursor);
    const short wanted = number;
    number = 0;
    int rc = Move(own, count, mode);
    while (rc == 0) {
      out[number++] = refs[own->position];
      if (number == wanted || Move(own, 1, NxCURRENT) != 0) break;
    }
    return rc;
  }
  int SearchGet(NxTransactionResource*, NxBucketCru* cursor, short, NxSrchSpec* spec, short,
                short& number, u8, u16, NxRef* out, const NxLockSpec*, const NxWatchSpec*,
                NxPCBufCollection*) override {
    // Keys are the ids themselves.
    const u32 key = *static_cast<const u32*>(spec->value);
    for (size_t i = 0; i < refs.size(); ++i) {
      if (refs[i].oid.L == key) {
        static_cast<FakeCursor*>(cursor)->position = static_cast<int>(i);
        out[0] = refs[i];
        number = 1;
        return 0;
      }
    }
    number = 0;
    out[0] = NxRef();
    return ERR_NX_RANGE;
  }
  int SearchExtent(NxPositionSpec* spec, short, NxSrchSpec* search, short, NxRef& out) override {
    const NxRef wanted = *static_cast<const NxRef*>(search->value);
    for (size_t i = 0; i < refs.size(); ++i) {
      if (refs[i] == wanted) {
        static_cast<FakeCursor*>(spec)->position = static_cast<int>(i);
        out = refs[i];
        return 0;
      }
    }
    out = NxRef();
    return ERR_NX_RANGE;
  }
  int SelectRange(NxBucketCru*, const NxClassId&, NxSrchSpec*, NxSrchSpec*, u16, u16, short, u8,
                  const NxClassId&, u16) override {
    return 0;
  }
  // The first n references of the extent.
  int Lookup(NxBucketCru*, short, NxSearchCriteria*, u32 n, u8, NxRef* out) override {
    if (n > refs.size()) return ERR_NX_RANGE;
    for (u32 i = 0; i < n; ++i) out[i] = refs[i];
    return 0;
  }
  int OpenIndexTree(const NxString&, const NxString&, NxIndexMP*, short&, u16) override {
    return ERR_NX_NOT_IMPL;
  }
  int SearchIndex(NxBucketCru*, short, u32, void*, NxRef&) override { return ERR_NX_NOT_IMPL; }
  // Delivers the extent's references at the positions in queryHits.
  int Query(NxBucketCru*, const NxClassId& cls, NxQuery*, const NxClassId&, const NxLockSpec* lock,
            const NxWatchSpec* watch, NxLList* out) override {
    queried.push_back(cls);
    queriedWithLock = queriedWithLock || lock != nullptr || watch != nullptr;
    for (u32 at : queryHits) {
      if (out->Insert(out->GetCount(), &refs[at]) != 0) return ERR_NX_MEMORY;
    }
    return queryAnswer;
  }
  int SubQuery(NxLList*, const NxClassId&, NxQuery*, const NxClassId&, const NxLockSpec*,
               const NxWatchSpec*, NxLList*) override {
    return ERR_NX_NOT_IMPL;
  }
  int QRefQuery(NxQRefList*, const NxClassId&, NxQuery*, NxQTree*, const NxLockSpec*,
                const NxWatchSpec*, u16, short, short) override {
    return ERR_NX_NOT_IMPL;
  }
  int SetFilter(NxBucketCru* cursor, const NxClassId&, NxQuery* query, const NxClassId&, u16&,
                u16 flags) override {
    ++filterCalls;
    filterQuery = query;
    filterFlags = flags;
    static_cast<FakeCursor*>(cursor)->filtered = query != nullptr;
    return 0;
  }
  int OpenOld() override { return 0; }
  int OpenNew() override { return 0; }
  int Close() override { return 0; }
  int SetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override {
    lockCalls.push_back({"Set", Mode(lock), Mode(watch)});
    return lockResult;
  }
  int UnsetLockWatch(NxLockSpec* lock, NxWatchSpec* watch) override {
    lockCalls.push_back({"Unset", Mode(lock), Mode(watch)});
    return 0;
  }
  int Convert(NxBucket*) override { return ERR_NX_NOT_IMPL; }
  int FootPrint(NxFootPrintList&) override { return ERR_NX_NOT_IMPL; }
  int CheckOut(NxRef&, NxLockSpec&, NxCheckOutSpec&) override { return ERR_NX_NOT_IMPL; }
  int UnCheck(NxFootPrintList&, NxLockSpec&, NxCheckOutSpec&) override { return ERR_NX_NOT_IMPL; }

  static NxLockMode Mode(const NxLockSpec* lock) {
    return lock != nullptr ? lock->mode : static_cast<NxLockMode>(NxLK_NONE);
  }
  static NxWatchMode Mode(const NxWatchSpec* watch) {
    return watch != nullptr ? watch->mode : static_cast<NxWatchMode>(NxWATCH_NONE);
  }
  int SeekGets() const {
    int n = 0;
    for (const SeekCall& c : calls) n += c.op == "SeekGet" ? 1 : 0;
    return n;
  }

  struct LockCall {
    std::string op;
    NxLockMode lock;
    NxWatchMode watch;
  };
  std::vector<NxRef> refs;
  std::vector<short> indexes{-2, 3};
  std::vector<SeekCall> calls;
  std::vector<LockCall> lockCalls;
  int lockResult = 0;
  bool remoteCursors = false;
  int cursorsMade = 0;
  int cursorsDeleted = 0;
  int filterCalls = 0;
  NxQuery* filterQuery = nullptr;
  u16 filterFlags = 0;
  std::vector<u32> queryHits;
  int queryAnswer = 0;
  std::vector<NxClassId> queried;
  bool queriedWithLock = false;
};

// An object of the extent, bound to the resource under its reference's id;
// it leaves the manager's table when it goes.
class ExtentItem : public AppItem {
 public:
  ExtentItem(const NxRef& ref, NxTransactionResource* resource, std::map<u32, ExtentItem*>* live)
      : live_(live) {
    oid = ref.oid;
    binding = resource;
  }
  ~ExtentItem() override { live_->erase(oid.L); }

 private:
  std::map<u32, ExtentItem*>* live_;
};

// Loads the objects of references (one object per id while it lives) and
// records every load.
class ExtentMgr : public nxtest::RecordingMgr {
 public:
  using RecordingMgr::RecordingMgr;
  int Get(NxObject** out, NxRef& ref, NxBase*, const NxLockSpec* lock, const NxWatchSpec* watch,
          NxPtr2SurrTuple**, NxTransactionResource* resource, int) override {
    loads.push_back({ref.oid.L, lock, watch});
    *out = nullptr;
    auto found = live.find(ref.oid.L);
    if (found != live.end()) {
      (void)found->second->Remember();
      *out = found->second;
      return 0;
    }
    auto* item = new ExtentItem(ref, resource, &live);
    live[ref.oid.L] = item;
    *out = item;
    return 0;
  }
  struct Load {
    u32 id;
    const NxLockSpec* lock;
    const NxWatchSpec* watch;
  };
  std::vector<Load> loads;
  std::map<u32, ExtentItem*> live;
};

// Hands out ids and counts the locks and watches released through it.
class UnlockingAdmin : public nxtest::IdHandingAdmin {
 public:
  using NxAdmin::UnlockWatch;
  int UnlockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                  NxCollectList*) override {
    unlocks.push_back({ref.oid.L, lock != nullptr, watch != nullptr});
    return 0;
  }
  struct Unlock {
    u32 id;
    bool lock;
    bool watch;
  };
  std::vector<Unlock> unlocks;
};

// Knows the description of the test's class only.
class ExtentDict : public NxClassDict {
 public:
  using NxClassDict::Get;
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    handle = id.classNumber == kAppItemClass ? &handle_ : nullptr;
    return handle != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }

 private:
  NxMetaTypeHandle handle_{NxObjId(), NxClassId(kAppItemClass, 0)};
};

// The extent of a class, as an application's extent class names it.
class ItemExtent : public NxAllSet {
 public:
  explicit ItemExtent(NxBase* base, u16 classNumber = kAppItemClass)
      : NxAllSet(base, nullptr), id_(1, classNumber, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return id_; }

 private:
  NxClassIdentifier id_;
};

class DictBase : public nxtest::OpenableBase {
 public:
  NxClassDict* GetDictionary() const override { return dict; }
  NxClassDict* dict = nullptr;
};

// The object world with the fake bucket registered for the class.
class AllSetTest : public nxtest::OpenBaseWorld<DictBase, UnlockingAdmin, ExtentMgr> {
 protected:
  AllSetTest() : OpenBaseWorld("/d/extents", "") {}
  void SetUp() override {
    base_.dict = &dict_;
    OpenBaseWorld::SetUp();
    if (HasFatalFailure()) return;
    bucket_ = new FakeBucket(&base_, 3);
    ASSERT_EQ(manager_.RegisterBucket(NxClassId(kAppItemClass, 0), bucket_), 0);
  }
  // The dictionary goes before the base.
  ~AllSetTest() override { base_.dict = nullptr; }

  NxTransactionResource* Resource() { return base_.CurrentTransactionResource(); }
  // The id the extent reads at a position, given back at once.
  int IdAt(NxAllSet& extent, int pos, NxSeekMode mode, int* rc = nullptr) {
    NxObject* object = nullptr;
    const int r = extent.Get(object, pos, mode);
    if (rc != nullptr) *rc = r;
    if (r < 0 || object == nullptr) return -1;
    const int id = static_cast<int>(object->GetObjId().L);
    (void)extent.Unget(object);
    return id;
  }
  int CursorPosition(NxAllSet& extent) {
    return static_cast<FakeCursor*>(extent.GetBucketCru())->position;
  }

  ExtentDict dict_;
  FakeBucket* bucket_ = nullptr;  // the manager's
};

TEST_F(AllSetTest, ElementOperationsAreRefusedAndPositionsUnknown) {
  ItemExtent extent(&base_);
  AppItem object;
  NxOnDemand ref;
  EXPECT_EQ(extent.Insert(&object, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Append(&object, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Put(&object, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Insert(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Append(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Put(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Delete(0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.Clear(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.GetCurrentPos(), ERR_NX_NOT_IMPL);
  EXPECT_EQ(object.GetLinkCount(), 1u);
}

TEST_F(AllSetTest, AssociationFailuresAreReported) {
  NxAllSet unbound(nullptr, nullptr);
  EXPECT_EQ(unbound.Seek(0, NxSTART), ERR_NX_NOT_ASSIGNED);
  int err = 0;
  EXPECT_EQ(static_cast<int>(unbound.GetNum(&err)), -1);
  EXPECT_EQ(err, ERR_NX_NOT_ASSIGNED);

  // A class the dictionary does not know, and no word from it.
  ItemExtent unknown(&base_, 999);
  EXPECT_EQ(unknown.Seek(0, NxSTART), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(unknown.GetBucket(), nullptr);

  // No cursor for the index: no bucket is kept, and counting finds nothing.
  bucket_->indexes = {3};
  ItemExtent noIndex(&base_);
  EXPECT_EQ(noIndex.Seek(0, NxSTART), ERR_NX_NO_INDEX);
  EXPECT_EQ(noIndex.GetBucket(), nullptr);
  err = 5;
  EXPECT_EQ(noIndex.GetNum(&err), 0u);
  EXPECT_EQ(err, 0);
}

TEST_F(AllSetTest, AssociatesOnceAndRegistersWithItsResource) {
  {
    ItemExtent extent(&base_);
    ASSERT_EQ(extent.Seek(0, NxSTART), 0);
    ASSERT_EQ(extent.Seek(1, NxCURRENT), 0);
    EXPECT_EQ(extent.GetNum(), 3u);
    EXPECT_EQ(bucket_->cursorsMade, 1);
    EXPECT_EQ(extent.GetBucket(), bucket_);
    // Listed already.
    EXPECT_EQ(Resource()->AddAllSet(&extent, 0), ERR_NX_RANGE);
  }
  // The cursor went back to the bucket.
  EXPECT_EQ(bucket_->cursorsDeleted, 1);
}

TEST_F(AllSetTest, SeekPastEitherEndKeepsThePosition) {
  ItemExtent extent(&base_);
  EXPECT_EQ(extent.Seek(0, NxEND), 0);
  EXPECT_EQ(CursorPosition(extent), 2);
  EXPECT_EQ(extent.Seek(1, NxCURRENT), ERR_NX_RANGE);
  EXPECT_EQ(CursorPosition(extent), 2);
  EXPECT_EQ(IdAt(extent, 0, NxCURRENT), 1003);
  EXPECT_EQ(extent.Seek(-1, NxSTART), ERR_NX_RANGE);
  EXPECT_EQ(CursorPosition(extent), 2);
  EXPECT_EQ(extent.GetCurrentRef().oid.L, 1003u);
}

TEST_F(AllSetTest, WalkReadsEveryElementInOrder) {
  bucket_->refs.clear();
  for (u32 id : {7u, 3u, 12u, 40u, 5u}) bucket_->refs.push_back(RefOf(id));
  ItemExtent extent(&base_);
  std::vector<int> walked;
  int rc = 0;
  for (int id = IdAt(extent, 0, NxSTART, &rc); rc == 0; id = IdAt(extent, 1, NxCURRENT, &rc)) {
    walked.push_back(id);
  }
  EXPECT_EQ(rc, ERR_NX_RANGE);
  EXPECT_EQ(walked, (std::vector<int>{7, 3, 12, 40, 5}));
  // Every object given back.
  EXPECT_TRUE(manager_.live.empty());
}

TEST_F(AllSetTest, GetOfTheCurrentElementReloadsWithoutMovingTheCursor) {
  ItemExtent extent(&base_);
  ASSERT_EQ(extent.Seek(1, NxSTART), 0);
  const size_t moves = bucket_->calls.size();
  EXPECT_EQ(IdAt(extent, 0, NxCURRENT), 1002);
  EXPECT_EQ(IdAt(extent, 0, NxCURRENT), 1002);
  EXPECT_EQ(bucket_->calls.size(), moves);
  EXPECT_EQ(manager_.loads.size(), 2u);
  // Before any positioning it positions on the current element of the
  // cursor.
  ItemExtent fresh(&base_);
  int rc = 0;
  EXPECT_EQ(IdAt(fresh, 0, NxCURRENT, &rc), -1);
  EXPECT_EQ(rc, ERR_NX_RANGE);
}

TEST_F(AllSetTest, CountsAreTheBucketsAndUnknownUnderAFilter) {
  ItemExtent extent(&base_);
  int err = 7;
  EXPECT_EQ(extent.GetNum(&err), 3u);
  EXPECT_EQ(err, 0);
  static_cast<FakeCursor*>(extent.GetBucketCru())->filtered = true;
  err = 7;
  EXPECT_EQ(static_cast<int>(extent.GetNum(&err)), -1);
  EXPECT_EQ(err, 0);
}

// A query that converts to `converted` with the answer `answer`.
class ConvertingQuery : public NxBasicQuery {
 public:
  ConvertingQuery(NxQuery* converted, int answer) : converted_(converted), answer_(answer) {}
  int GetQuery(NxQuery*& query, NxBase*, const NxClassId&) override {
    query = converted_;
    return answer_;
  }

 private:
  NxQuery* converted_;
  int answer_;
};

TEST_F(AllSetTest, FiltersPassTheConvertedQueryAndUnsetFilterClearsTheCursor) {
  ItemExtent extent(&base_);
  ASSERT_EQ(extent.Seek(0, NxSTART), 0);
  auto* cursor = static_cast<FakeCursor*>(extent.GetBucketCru());
  // A query that cannot be converted reaches no bucket.
  ConvertingQuery broken(nullptr, ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(extent.SetFilter(&broken, 1, nullptr), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(bucket_->filterCalls, 0);
  // The kernel query goes to the bucket; a non-zero flag keeps the walk
  // to the cursor's own index (8).
  NxQuery kernel;
  ConvertingQuery good(&kernel, 0);
  EXPECT_EQ(extent.SetFilter(&good, 1, nullptr), 0);
  EXPECT_EQ(bucket_->filterCalls, 1);
  EXPECT_EQ(bucket_->filterQuery, &kernel);
  EXPECT_EQ(bucket_->filterFlags, 8);
  EXPECT_TRUE(cursor->filtered);
  EXPECT_EQ(extent.SetFilter(&good, 0, nullptr), 0);
  EXPECT_EQ(bucket_->filterFlags, 0);
  EXPECT_EQ(extent.UnsetFilter(), 0);
  EXPECT_EQ(bucket_->filterCalls, 3);
  EXPECT_EQ(bucket_->filterQuery, nullptr);
  EXPECT_FALSE(cursor->filtered);
}

TEST_F(AllSetTest, IndexChoice) {
  ItemExtent extent(&base_);
  ASSERT_EQ(extent.Seek(1, NxSTART), 0);
  NxBucketCru* first = extent.GetBucketCru();
  // No cursor for index 9: the old one stays.
  EXPECT_EQ(extent.UseIndex(9, NxSORT_FORWARD, 1), ERR_NX_NO_INDEX);
  EXPECT_EQ(extent.GetBucketCru(), first);
  EXPECT_EQ(extent.GetIndex(), -2);
  // The same index in another order keeps the cursor.
  EXPECT_EQ(extent.SortBy(NxSORT_REVERSE), 0);
  EXPECT_EQ(extent.GetBucketCru(), first);
  EXPECT_EQ(extent.GetSortOp(), NxSORT_REVERSE);
  // Under a filter another index is refused.
  static_cast<FakeCursor*>(first)->filtered = true;
  EXPECT_EQ(extent.UseIndex(3, NxSORT_FORWARD, 1), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(extent.GetIndex(), -2);
  static_cast<FakeCursor*>(first)->filtered = false;
  EXPECT_EQ(extent.UseIndex(3, NxSORT_FORWARD, 1), 0);
  EXPECT_EQ(extent.GetIndex(), 3);
  EXPECT_NE(extent.GetBucketCru(), first);
  EXPECT_EQ(bucket_->cursorsDeleted, 1);
}

TEST_F(AllSetTest, SearchesAndFindsPositionOrReportKeyNotFound) {
  ItemExtent extent(&base_);
  u32 key = 1002;
  EXPECT_EQ(extent.FindKey(kKeyType, &key, 1), 0);
  EXPECT_EQ(IdAt(extent, 0, NxCURRENT), 1002);
  key = 77;
  EXPECT_EQ(extent.FindKey(kKeyType, &key, 1), ERR_NX_KEY_NOT_FOUND);

  NxRef third = RefOf(1003);
  EXPECT_EQ(extent.baseFind(third), 0);
  EXPECT_EQ(IdAt(extent, 0, NxCURRENT), 1003);
  NxRef absent = RefOf(5);
  EXPECT_EQ(extent.baseFind(absent), ERR_NX_KEY_NOT_FOUND);

  // A search that also loads the object found.
  NxSrchSpec spec;
  spec.typeId = 4;
  key = 1001;
  spec.value = &key;
  NxObject* found = nullptr;
  EXPECT_EQ(extent.baseSearch(&found, &spec, 1, 1, nullptr, nullptr), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetObjId().L, 1001u);
  EXPECT_EQ(extent.Unget(found), 0);
}

TEST_F(AllSetTest, ExtentLocksAreTakenOnceAndReleasedOnlyWhenHeld) {
  ItemExtent extent(&base_);
  const NxLockSpec rvw(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(extent.Lock(&rvw, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(extent.Lock(&rvw, NxNIL_WATCHSPEC), ERR_NX_OBJECT_ALREADY_LOCKED);
  EXPECT_EQ(bucket_->lockCalls.size(), 1u);

  const NxLockSpec wvw(NxLK_WRITEvWRITE, NxFLAT);
  EXPECT_EQ(extent.Unlock(&wvw, NxNIL_WATCHSPEC), ERR_NX_NOT_LOCKED);
  const NxWatchSpec store(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(extent.Unlock(NxNIL_LOCKSPEC, &store), ERR_NX_NOT_WATCHED);
  EXPECT_EQ(bucket_->lockCalls.size(), 1u);

  // A refusing bucket leaves the masks as they were.
  bucket_->lockResult = ERR_NX_NO_ACCESS;
  EXPECT_EQ(extent.Lock(&wvw, NxNIL_WATCHSPEC), ERR_NX_NO_ACCESS);
  bucket_->lockResult = 0;
  EXPECT_EQ(extent.Unlock(&wvw, NxNIL_WATCHSPEC), ERR_NX_NOT_LOCKED);
  EXPECT_EQ(extent.Unlock(&rvw, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(extent.Unlock(&rvw, NxNIL_WATCHSPEC), ERR_NX_NOT_LOCKED);
}

TEST_F(AllSetTest, ANullLockTakesTheExtentsOwnDefaultBeforeTheResources) {
  ItemExtent extent(&base_);
  const NxLockSpec own(NxLK_WRITEvWRITE, NxFLAT);
  ASSERT_EQ(extent.SetDefaultLock(&own), 0);
  NxObject* object = nullptr;
  ASSERT_EQ(extent.Get(object, 0, NxSTART), 0);
  ASSERT_FALSE(manager_.loads.empty());
  ASSERT_NE(manager_.loads.back().lock, nullptr);
  EXPECT_EQ(manager_.loads.back().lock->mode, NxLK_WRITEvWRITE);
  (void)extent.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the fake keeps no locks
  // The whole extent is locked with it too.
  ASSERT_EQ(extent.Lock(nullptr, NxNIL_WATCHSPEC), 0);
  ASSERT_EQ(bucket_->lockCalls.size(), 1u);
  EXPECT_EQ(bucket_->lockCalls[0].lock, NxLK_WRITEvWRITE);
  EXPECT_EQ(extent.Unlock(nullptr, NxNIL_WATCHSPEC), 0);
}

TEST_F(AllSetTest, AWatchingExtentIsItsWatchsOriginAndLeavesNothingBehind) {
  NxRef origin;
  {
    ItemExtent extent(&base_);
    (void)extent.GetID(origin);
    const NxLockSpec rvw(NxLK_READvWRITE, NxFLAT);
    const NxWatchSpec store(NxWATCH_STORE, NxFLAT);
    ASSERT_EQ(extent.Lock(&rvw, &store), 0);
    EXPECT_EQ(manager_.GetRegisteredWatches(origin, nullptr), 0);
    EXPECT_EQ(extent.Lock(NxNIL_LOCKSPEC, &store), ERR_NX_OBJECT_ALREADY_WATCHED);
    bucket_->lockCalls.clear();
  }
  // The extent's lock and watch went back to the bucket, and no
  // registration is aimed at the extent.
  ASSERT_EQ(bucket_->lockCalls.size(), 2u);
  EXPECT_EQ(bucket_->lockCalls[0].lock, NxLK_READvWRITE);
  EXPECT_EQ(bucket_->lockCalls[1].watch, NxWATCH_STORE);
  EXPECT_EQ(manager_.GetRegisteredWatches(origin, nullptr), ERR_NX_RANGE);
}

TEST_F(AllSetTest, ReferencesAreReadBoundToTheExtentsResourceAndLocked) {
  ItemExtent extent(&base_);
  NxOnDemand ref;
  const NxLockSpec rvw(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(extent.odGet(ref, 1, NxSTART, &rvw, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(ref.GetRef().oid.L, 1002u);
  EXPECT_EQ(ref.GetTargetResource(), Resource());
  ASSERT_FALSE(manager_.calls.empty());
  EXPECT_EQ(manager_.calls.back().op, "LockWatch");
  EXPECT_EQ(manager_.calls.back().ref.oid.L, 1002u);
  // Nothing in effect: no lock asked.
  const size_t before = manager_.calls.size();
  ASSERT_EQ(extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_EQ(ref.GetRef().oid.L, 1003u);
  EXPECT_EQ(manager_.calls.size(), before);
  EXPECT_EQ(extent.odGet(ref, 1, NxCURRENT, nullptr, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(ref.GetRef().oid.L, 1003u);
}

TEST_F(AllSetTest, LookupRefillsTheResultWithReferencesOfTheBase) {
  ItemExtent extent(&base_);
  NxOnDemandSet result(NxCSET, &base_, 0);
  NxOnDemand old(RefOf(77), &base_);
  ASSERT_EQ(result.Append(old), 0);
  ASSERT_EQ(extent.Lookup(2, nullptr, &result), 0);
  ASSERT_EQ(result.GetNum(), 2u);
  EXPECT_EQ(result.ElementAt(0)->GetRef().oid.L, 1001u);
  EXPECT_EQ(result.ElementAt(1)->GetRef().oid.L, 1002u);
  // A failing look-up leaves the result as it was.
  EXPECT_EQ(extent.Lookup(9, nullptr, &result), ERR_NX_RANGE);
  EXPECT_EQ(result.GetNum(), 2u);
}

TEST_F(AllSetTest, SortByIndexNameNeedsTheClassDescription) {
  ItemExtent extent(&base_);
  EXPECT_EQ(extent.SortByIndex(NxString(), NxSORT_REVERSE), 0);
  EXPECT_EQ(extent.GetSortOp(), NxSORT_REVERSE);
  // The dictionary's handle of the class has no description to walk.
  EXPECT_EQ(extent.SortByIndex(NxString("byName"), NxSORT_FORWARD), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(extent.GetIndex(), -2);
}

TEST_F(AllSetTest, ALostClientCursorIsMadeAgainAtTheSamePlace) {
  bucket_->remoteCursors = true;
  ItemExtent extent(&base_);
  const NxLockSpec rvw(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(extent.Lock(&rvw, NxNIL_WATCHSPEC), 0);
  ASSERT_EQ(extent.Seek(1, NxSTART), 0);
  EXPECT_EQ(bucket_->cursorsMade, 1);
  // The server lost the cursor: the next use makes a new one, placed on
  // the current element.
  extent.InvalidateObjregidOfBucketCru();
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1003);
  EXPECT_EQ(bucket_->cursorsMade, 2);
  EXPECT_EQ(bucket_->cursorsDeleted, 1);
  // The server forgot the extent's lock with it.
  EXPECT_EQ(extent.Lock(&rvw, NxNIL_WATCHSPEC), 0);
}

// A filter set on a client cursor is kept for a reconnect when the
// transaction saves what it needs for one: the cursor made again for a lost
// one gets a copy of the filter with the same flags; after UnsetFilter a
// new cursor gets none.
TEST_F(AllSetTest, ALostClientCursorIsMadeAgainWithItsFilter) {
  bucket_->remoteCursors = true;
  constexpr u32 kSaveForReconnect = 0x100;
  ASSERT_EQ(Resource()->ModifyModelDesc(kSaveForReconnect, 0), 0);
  ASSERT_NE(Resource()->GetSave4Recconnect() & kSaveForReconnect, 0u);
  ItemExtent extent(&base_);
  ASSERT_EQ(extent.Seek(1, NxSTART), 0);
  NxQuery kernel;
  ConvertingQuery good(&kernel, 0);
  ASSERT_EQ(extent.SetFilter(&good, 1, nullptr), 0);
  ASSERT_EQ(bucket_->filterCalls, 1);
  extent.InvalidateObjregidOfBucketCru();
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1003);
  EXPECT_EQ(bucket_->cursorsMade, 2);
  EXPECT_EQ(bucket_->filterCalls, 2);
  EXPECT_NE(bucket_->filterQuery, nullptr);
  EXPECT_NE(bucket_->filterQuery, &kernel) << "the caller's query may be gone by then";
  EXPECT_EQ(bucket_->filterFlags, 8);
  EXPECT_TRUE(static_cast<FakeCursor*>(extent.GetBucketCru())->filtered);
  ASSERT_EQ(extent.UnsetFilter(), 0);
  extent.InvalidateObjregidOfBucketCru();
  EXPECT_EQ(IdAt(extent, 0, NxCURRENT), 1003);
  EXPECT_EQ(bucket_->cursorsMade, 3);
  EXPECT_EQ(bucket_->filterCalls, 3) << "only the unset";
  EXPECT_FALSE(static_cast<FakeCursor*>(extent.GetBucketCru())->filtered);
}

// ---- The client's read-ahead cache --------------------------------------------

class ClientAllSetTest : public AllSetTest {
 protected:
  void SetUp() override {
    AllSetTest::SetUp();
    // The resource is made while the base is local: a client's needs a
    // connection.
    ASSERT_NE(Resource(), nullptr);
    base_.SetCommMode(NxCM_CLIENT);
    bucket_->refs.clear();
    for (u32 i = 0; i < 20; ++i) bucket_->refs.push_back(RefOf(1001 + i));
  }
  void TearDown() override {
    base_.SetCommMode(NxCM_LOCAL);
    AllSetTest::TearDown();
  }
};

TEST_F(ClientAllSetTest, ReadAheadServesTheWindowFromTheCache) {
  ItemExtent extent(&base_);
  ASSERT_EQ(extent.SetReadAhead(5), 0);
  EXPECT_EQ(IdAt(extent, 1, NxSTART), 1002);
  ASSERT_EQ(bucket_->SeekGets(), 1);
  EXPECT_EQ(bucket_->calls.back().window, 6);
  EXPECT_EQ(extent.GetCacheCount(), 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1003 + k);
  EXPECT_EQ(bucket_->SeekGets(), 1);
  // The sixth leaves the window.
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1008);
  ASSERT_EQ(bucket_->SeekGets(), 2);
  EXPECT_EQ(bucket_->calls.back().count, 1);
  EXPECT_EQ(bucket_->calls.back().mode, NxCURRENT);
  // Into the new window from the start, and before it.
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1009);
  EXPECT_EQ(IdAt(extent, 11, NxSTART), 1012);
  EXPECT_EQ(bucket_->SeekGets(), 2);
  EXPECT_EQ(IdAt(extent, 2, NxSTART), 1003);
  EXPECT_EQ(bucket_->SeekGets(), 3);
}

TEST_F(ClientAllSetTest, ReadAheadSizesAndDroppedCaches) {
  ItemExtent extent(&base_);
  EXPECT_EQ(extent.SetReadAhead(static_cast<u16>(-1)), ERR_NX_ILLEGAL_PARAMETER);
  ASSERT_EQ(extent.SetReadAhead(5), 0);
  ASSERT_EQ(extent.SetReadAhead(3), 0);
  EXPECT_EQ(extent.GetCacheSize(), 5);  // waits for the next fetch
  EXPECT_EQ(IdAt(extent, 0, NxSTART), 1001);
  EXPECT_EQ(bucket_->calls.back().window, 4);
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1002);
  // Dropping the cache inside its window: the next step still goes from
  // the current element, though the cursor stands at the window's end.
  ASSERT_EQ(extent.SetReadAhead(0), 0);
  EXPECT_EQ(extent.GetCacheCount(), 0);
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1003);
  EXPECT_EQ(IdAt(extent, 1, NxCURRENT), 1004);
  // Every cached object was given back.
  EXPECT_TRUE(manager_.live.empty());
}

TEST_F(ClientAllSetTest, TheDefaultLockOfTheWindowIsTheServersAndReleasedWithTheCache) {
  const NxLockSpec rvw(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(Resource()->SetLockSpec(&rvw), 0);
  {
    ItemExtent extent(&base_);
    ASSERT_EQ(extent.SetReadAhead(2), 0);
    EXPECT_EQ(IdAt(extent, 0, NxSTART), 1001);
    const SeekCall& fetch = bucket_->calls.back();
    EXPECT_EQ(fetch.preloadLock, Resource()->GetLockSpec());
    // The loads of the window leave the lock to the server.
    for (const ExtentMgr::Load& load : manager_.loads) EXPECT_EQ(load.lock, NxNIL_LOCKSPEC);
    EXPECT_EQ(extent.GetCacheCount(), 2);
    // The cached element read with the default lock takes it over, and
    // gives it back to the cache when it is given back.
    NxObject* second = nullptr;
    ASSERT_EQ(extent.Get(second, 1, NxCURRENT), 0);
    const size_t calls = manager_.calls.size();
    ASSERT_GE(extent.Unget(second), 0);
    EXPECT_EQ(manager_.calls.size(), calls) << "no unlock asked";
  }
  // Both cached objects went with their default locks.
  ASSERT_EQ(admin_.unlocks.size(), 2u);
  EXPECT_EQ(admin_.unlocks[0].id, 1003u);
  EXPECT_EQ(admin_.unlocks[1].id, 1002u);
  EXPECT_TRUE(admin_.unlocks[0].lock && admin_.unlocks[1].lock);
  EXPECT_TRUE(manager_.live.empty());
  ASSERT_EQ(Resource()->SetLockSpec(nullptr), 0);
}

}  // namespace

namespace {

TEST_F(AllSetTest, ACollectionTakesEveryReferenceOfTheExtentWithoutLoadingIt) {
  bucket_->refs.clear();
  for (u32 i = 0; i < 1000; ++i) bucket_->refs.push_back(RefOf(5000 + i));
  ItemExtent extent(&base_);
  NxExecutableCollection collection(&base_, nullptr);
  ASSERT_EQ(collection.GetCtrErr(), 0);
  ASSERT_EQ(collection.AddElementsOf(extent), 0);
  ASSERT_EQ(collection.GetNum(), 1000u);
  NxExecutableCollectionIterator it(collection);
  for (u32 i = 0; i < 1000; ++i) {
    const NxReference* ref = it.CurrentReference();
    ASSERT_NE(ref, nullptr);
    ASSERT_TRUE(ref->IsNxRef());
    NxRef got;
    ASSERT_EQ(ref->GetNxRef(got), 0);
    ASSERT_EQ(got.oid.L, 5000 + i);
    (void)it.Advance();
  }
  EXPECT_TRUE(manager_.live.empty()) << "nothing was loaded";
  // An extent has no elements to take away.
  EXPECT_EQ(collection.DeleteElementsOf(extent), ERR_NX_ILLEGAL_PARAMETER);
}

using nxtest::ProgressReceiver;
using nxtest::RefArray;

TEST_F(AllSetTest, AQueryIntoAContainerAppendsAReferenceForEveryMatch) {
  ProgressReceiver receiver(&base_);
  base_.SetExcept(&receiver);
  ItemExtent extent(&base_);
  NxQuery query(NxPREFIX);
  bucket_->queryHits = {0, 2};
  RefArray out;
  const NxLockSpec lock;
  EXPECT_EQ(extent.Query(&query, &out, &lock, nullptr, nullptr), 0);
  EXPECT_EQ(out.Lows(), (std::vector<u32>{1001, 1003}));
  EXPECT_EQ(receiver.seen, (std::vector<short>{50, 75, 100}));
  EXPECT_EQ(receiver.terminated, 1);
  ASSERT_EQ(bucket_->queried.size(), 1u);
  EXPECT_EQ(bucket_->queried[0].classNumber, kAppItemClass);
  EXPECT_FALSE(bucket_->queriedWithLock) << "a container takes no lock or watch";
  base_.SetExcept(nullptr);
}

TEST_F(AllSetTest, AQueryIntoAContainerStopsAtACancelAndPassesTheBucketsAnswer) {
  ProgressReceiver receiver(&base_);
  base_.SetExcept(&receiver);
  ItemExtent extent(&base_);
  NxQuery query(NxPREFIX);
  bucket_->queryHits = {0, 1, 2};
  struct Case {
    const char* what;
    int start;
    short cancelAt;
    int answer;
    int want;
    std::vector<u32> lows;
    size_t bucketCalls;
  } cases[] = {
      {"a cancel before the start", 1, -1, 0, ERR_NX_BREAK, {}, 0},
      // The second reference reports 66 before it goes in.
      {"a cancel in the fill", 0, 66, 0, ERR_NX_BREAK, {1001}, 1},
      {"the bucket's warning", 0, -1, WRN_NX_LOCKED_OBJECTS, WRN_NX_LOCKED_OBJECTS, {1001, 1002, 1003}, 1},
      {"the bucket's error", 0, -1, ERR_NX_SYNTAX, ERR_NX_SYNTAX, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    receiver.startAnswer = c.start;
    receiver.cancelAt = c.cancelAt;
    bucket_->queryAnswer = c.answer;
    bucket_->queried.clear();
    if (c.answer < 0) bucket_->queryHits.clear();
    RefArray out;
    EXPECT_EQ(extent.Query(&query, &out, nullptr, nullptr, nullptr), c.want);
    EXPECT_EQ(out.Lows(), c.lows);
    EXPECT_EQ(bucket_->queried.size(), c.bucketCalls);
  }
  EXPECT_EQ(extent.Query(&query, static_cast<NxBasicContainer*>(nullptr), nullptr, nullptr, nullptr),
            ERR_NX_NO_RESULT_COLLECTION);
  base_.SetExcept(nullptr);
}

}  // namespace
