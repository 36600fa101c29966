// The comparison of stored objects on a local database: what a match, a
// miss, a deleted, locked or unreadable object answer, and which locks and
// registrations a comparison leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxobjspace.h"
#include "inc/nxtransres.h"
#include "inc/nxlock.h"
#include "inc/nxqlist.h"
#include "inc/nxqtcmparg.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"
#include "inc/nxrights.h"
#include "storage/block_cache.h"
#include "nxcore/test/query/footprint_class.h"
#include "nxcore/test/storage/object_read_fixture.h"
#include "storage/test/commits_at_once.h"

namespace {

// A condition on the value the test records hold (a u32 at offset 4 of
// the class part); counts its evaluations, or answers an injected code.
class ValueIs : public NxQTSpecialElem {
 public:
  explicit ValueIs(u32 v) : wanted(v) {}
  int Compare(NxQTCmpArg* arg, int& result) override {
    ++calls;
    auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
    seen.push_back(buffer->classDesc);
    if (injected != 0) {
      result = injected;
      if (injectOnce) injected = 0;
      return 0;
    }
    u32 value = 0;
    if (buffer->classBuffer == nullptr || buffer->classBuffer->ReadMemberStart(4) != 0 ||
        buffer->classBuffer->Get(&value, NxU4B_T, 1) != 4) {
      result = ERR_NX_OVERFLOW;
      return 0;
    }
    return value == wanted ? 1 : 0;
  }
  void Print(NxString&, u32) override {}
  int GenQueue(NxQuery*) override { return 0; }
  void Shadow(u16) override {}

  u32 wanted;
  int calls = 0;
  int injected = 0;
  bool injectOnce = false;
  std::vector<NxMetaType*> seen;  // the description of each evaluation
};


// A plan element that holds a result: its condition's objects were
// searched already.
class SearchedPlan : public NxQPlanElem {
 public:
  struct Found : NxQPResult {
    explicit Found(NxQPlanElem* owner) : NxQPResult(owner) {}
    NxQPResultIter* MakeResultIter() override { return nullptr; }
  };
  explicit SearchedPlan(NxQTElem* answered) : NxQPlanElem(answered, nullptr) {
    result = new Found(this);
  }
  void Print(smp_io&, u32) override {}
};

struct TestAnd : NxAndElem {
  void Set(NxQTElem* l, NxQTElem* r) {
    left = l;
    right = r;
    l->SetParent(this);
    r->SetParent(this);
  }
};

class CompareObject : public nxtest::ObjectReadTest {
 protected:
  nxtest::FootPrints* AddFootPrints() { return nxtest::FootPrints::AddTo(dict_); }
  // An object of Item at l, as a reference the test reads.
  static NxRef ItemRef(u32 l) {
    NxRef ref;
    ref.oid.L = l;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, 0);
    return ref;
  }
  // The comparison in transaction t (a by default); the truth value.
  int Compare(NxQTree* tree, const NxRef& ref, int& code, NxLockSpec* lock = nullptr,
              nxtest::ReadTxn* t = nullptr, NxQListEntry* entry = nullptr) {
    NxQTBufCmpArgs arg(&db_, ref);
    code = 0;
    return objects_->CompareObject(&(t != nullptr ? t : a_.get())->resource, tree, &arg, lock,
                                   nullptr, code, entry);
  }
  static NxLockSpec Write() {
    NxLockSpec lock;
    lock.mode = NxLK_WRITEvWRITE;
    return lock;
  }
};

TEST_F(CompareObject, AStoredObjectMatchesOrNotAndStaysUnregistered) {
  const NxRef ref = Store(1, kItem, 7);
  ValueIs seven(7);
  ValueIs eight(8);
  NxQListEntry entry;
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code, nullptr, nullptr, &entry), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(entry.flags & (NxQListEntry::kVerified | NxQListEntry::kEvaluated),
            NxQListEntry::kVerified | NxQListEntry::kEvaluated);
  NxQListEntry missed;
  EXPECT_EQ(Compare(&eight, ref, code, nullptr, nullptr, &missed), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(missed.flags, 0);
  EXPECT_EQ(Clients(ref), 0);
  EXPECT_EQ(Locks(ref), 0);
}

TEST_F(CompareObject, ADeletedObjectDropsOutWithAWarning) {
  NxRef gone;
  gone.oid.L = 99;
  gone.oid.H = 1;
  gone.clid = NxClassId(kItem, 0);
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, gone, code), 0);
  EXPECT_EQ(code, WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(seven.calls, 0);
}

TEST_F(CompareObject, AnUnreadableObjectIsAnErrorNotADeletedOne) {
  // The reference names a class the database does not know: the read
  // fails for a reason other than a missing object, and the comparison
  // must not pass that off as a deleted object.
  NxRef ref = Store(1, kItem, 7);
  ref.clid = NxClassId(999, 0);
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code), 0);
  EXPECT_LT(code, 0);
  EXPECT_NE(code, WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(seven.calls, 0);
}

TEST_F(CompareObject, AFailingReadIsTheComparisonsErrorNotADeletedObject) {
  const NxCommitsAtOnce onDisk;  // the failing read must go to the disk
  const NxRef ref = Store(1, kItem, 7);
  const std::string data = physical_ + "/objects.dat";
  sec::BlockCacheForgetPath(data.c_str());
  fault_.FailNthRead(1, EIO, data);
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code), 0);
  EXPECT_LT(code, 0);
  EXPECT_EQ(seven.calls, 0);
  EXPECT_EQ(Clients(ref), 0);
  // The disk works again: the same object matches.
  EXPECT_EQ(Compare(&seven, ref, code), 1);
  EXPECT_EQ(code, 0);
}

TEST_F(CompareObject, AnObjectTheUserMayNotReadDropsOutWithAWarning) {
  const NxRef ref = Store(1, kItem, 7);
  admin_->EnableAuthorization();
  NxLocalBucket* items = Bucket(kItem);
  auto* right = new NxClientClassRight(0, 0, 0, items->GetClient(), NxClassId(kItem, 0));
  ASSERT_EQ(items->AddRight(right), 0);
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code), 0);
  EXPECT_EQ(code, WRN_NX_NO_PERMISSION);
  EXPECT_EQ(seven.calls, 0);
}

TEST_F(CompareObject, ARecordOfAnOlderVersionIsComparedAgainReadConverted) {
  const NxRef ref = Store(1, kItem, 7);
  auto* newer = new nxtest::NewerItem();
  dict_.Add(newer, "Item", kItem, 1);
  newer->SetClassAttr(NxCREATEABLE);
  // The tree was built for the newest version: on the old record its
  // member is not found.
  ValueIs seventy(70);
  seventy.injected = ERR_NX_NO_MEMBER;
  seventy.injectOnce = true;
  int code = 0;
  EXPECT_EQ(Compare(&seventy, ref, code), 1);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seventy.seen.size(), 2u);
  EXPECT_EQ(seventy.seen[0], item_);
  EXPECT_EQ(seventy.seen[1], newer);
  EXPECT_EQ(Clients(ref), 0) << "neither read stays registered";
}

TEST_F(CompareObject, AnEntryVerifiedByItsSearchIsAnsweredWithoutARead) {
  // An object that is not stored: any read would drop it as deleted.
  const NxRef none = ItemRef(77);
  TestAnd tree;
  tree.Set(new NxTrueElem, new NxFalseElem);  // on a record: no match
  tree.SetPlanElem(new SearchedPlan(&tree), 1);
  NxQListEntry entry;
  entry.ref = none;
  entry.flags = NxQListEntry::kVerified | NxQListEntry::kEvaluated;
  int code = 0;
  EXPECT_EQ(Compare(&tree, none, code, nullptr, nullptr, &entry), 1);
  EXPECT_EQ(code, 0);
  // One mark alone is not enough: the object is read.
  entry.flags = NxQListEntry::kVerified;
  EXPECT_EQ(Compare(&tree, none, code, nullptr, nullptr, &entry), 0);
  EXPECT_EQ(code, WRN_NX_ALREADY_DELETED);
}

TEST_F(CompareObject, AnErrorOfTheEvaluationEndsTheComparison) {
  const NxRef ref = Store(1, kItem, 7);
  ValueIs seven(7);
  seven.injected = ERR_NX_OVERFLOW;
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code), 0);
  EXPECT_EQ(code, ERR_NX_OVERFLOW);
  EXPECT_EQ(Clients(ref), 0);
}

TEST_F(CompareObject, UnderALockOnlyAMatchKeepsTheLock) {
  const NxRef match = Store(1, kItem, 7);
  const NxRef miss = Store(2, kItem, 8);
  ValueIs seven(7);
  NxLockSpec write = Write();
  int code = 0;
  EXPECT_EQ(Compare(&seven, match, code, &write), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Locks(match), 1);
  EXPECT_EQ(Compare(&seven, miss, code, &write), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Locks(miss), 0);
  EXPECT_EQ(Clients(miss), 0);
}

TEST_F(CompareObject, AMissKeepsALockTheTransactionHeldBefore) {
  const NxRef ref = Store(1, kItem, 8);
  NxLockSpec write = Write();
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  NxRef held = ref;
  ASSERT_EQ(Read(buffer, held, &write), 0);
  ASSERT_EQ(Locks(ref), 1);
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code, &write), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Locks(ref), 1);
}

TEST_F(CompareObject, AnObjectLockedByAnotherTransactionDropsOutWithAWarning) {
  const NxRef ref = Store(1, kItem, 7);
  NxLockSpec write = Write();
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  NxRef held = ref;
  ASSERT_EQ(Read(buffer, held, &write), 0);
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ref, code, &write, b_.get()), 0);
  EXPECT_EQ(code, WRN_NX_LOCKED_OBJECTS);
  EXPECT_EQ(seven.calls, 0);
  EXPECT_EQ(Locks(ref), 1);  // a's lock stays
}

TEST_F(CompareObject, MemoryArgumentsWithoutClassAreUncomparable) {
  ValueIs seven(7);
  NxQTMemoryCmpArgs arg;
  int code = 0;
  EXPECT_EQ(objects_->CompareObject(&a_->resource, &seven, &arg, nullptr, nullptr, code, nullptr), 0);
  EXPECT_EQ(code, WRN_NX_UNCOMPARABLE_OBJECTS);
  EXPECT_EQ(seven.calls, 0);
}

TEST_F(CompareObject, AMovedObjectIsComparedAtItsNewPlace) {
  AddFootPrints();
  (void)Store(1, 99, 2);  // the footprint at the old place names object 2
  (void)Store(2, kItem, 7);
  ValueIs seven(7);
  NxQListEntry entry;
  entry.ref = ItemRef(1);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ItemRef(1), code, nullptr, nullptr, &entry), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(entry.ref.oid.L, 2u);  // the entry carries the new place
  EXPECT_EQ(seven.calls, 1);
}

TEST_F(CompareObject, AMoveIntoAnotherDatabaseAndAFootprintCycleEndTheComparison) {
  nxtest::FootPrints* prints = AddFootPrints();
  (void)Store(1, 99, 2);
  (void)Store(2, 99, 1);  // damage: the two footprints name each other
  ValueIs seven(7);
  int code = 0;
  EXPECT_EQ(Compare(&seven, ItemRef(1), code), 0);
  EXPECT_EQ(code, ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(seven.calls, 0);
  prints->part = 4;  // now the footprint points into another database
  EXPECT_EQ(Compare(&seven, ItemRef(1), code), 0);
  EXPECT_EQ(code, WRN_NX_FOREIGN_REFERENCE);
}

}  // namespace
