// The local administration's lock and watch path and its administration
// on a real data file: depth locks over a graph with a cycle, refusals
// that leave nothing of a tree or a list behind, locks owned by another
// transaction, and the object states the descriptors answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxobjstate.h"
#include "inc/nxtransaction.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/test/storage/object_read_fixture.h"

namespace {

using nxtest::ObjectReadTest;

// Runs lock, watch, store and state requests against records that the fixture writes to a real
// data file, then checks the lock entries left on the object descriptors. Tests write records
// whose pointers form a small graph, send a request through admin_, and count a transaction's
// entries with LocksOf or Mine. Requests through LockWatch act for the transaction that db_ holds
// as current, so a test that needs a competing owner switches db_ to b_ and back to a_. Refusal
// tests check the error and also that the caller is left without a lock on the objects involved.
NxLockSpec Lock(NxLockMode mode, NxDepthMode depth = NxFLAT) {
  NxLockSpec spec;
  spec.mode = mode;
  spec.depth = depth;
  return spec;
}

// Names an object by identity alone, so a record can point to one that is not stored yet: Cycle
// writes a with a pointer to 101 before b exists. The high part 1 matches the hval that the
// hand-built records below carry.
NxRef Pointer(u32 low, u16 cls) {
  NxRef ref;
  ref.oid.L = low;
  ref.oid.H = 1;
  ref.clid = NxClassId(cls, 0);
  return ref;  // no block id: the path looks the object up
}

class ObjectLockTest : public ObjectReadTest {
 protected:
  // a -> b -> c -> a, and a -> d.
  void Cycle() {
    // The references go in slot order, b in slot 0 and d in slot 1. Tests that set a slot limit on
    // item_ rely on the same order.
    a = Store(100, kItem, 1, {Pointer(101, kItem), Pointer(103, kItem)});
    b = Store(101, kItem, 2, {Pointer(102, kItem)});
    c = Store(102, kItem, 3, {Pointer(100, kItem)});
    d = Store(103, kItem, 4);
  }
  // The lock entries the transaction holds on the object.
  int LocksOf(const NxRef& ref, const NxTransaction* t) {
    // A count of 0 has two meanings: the object has no descriptor, or its descriptor carries no
    // entry of t. Entries are counted one by one until GetLock answers null, so an object locked
    // twice by the same transaction shows as 2 if it got two entries.
    NxObjDesc* desc = Descriptor(ref);
    if (desc == nullptr) return 0;
    int n = 0;
    for (int i = 0; NxLockListEntry* e = desc->GetRoot()->GetLock(i); ++i) {
      if (e->owner.IsOwnedBy(t)) ++n;
    }
    return n;
  }
  int Mine(const NxRef& ref) { return LocksOf(ref, &a_->txn); }

  NxRef a, b, c, d;
};

TEST_F(ObjectLockTest, ADeepReadLockOnACycleLocksEachObjectOnce) {
  Cycle();
  NxLockSpec deep = Lock(NxLK_READvWRITE, NxDEEP);
  // LockWatch takes its reference as a non-const NxRef&, so a copy is passed and the stored
  // reference stays as it was for the checks that follow.
  NxRef root = a;
  ASSERT_EQ(admin_->LockWatch(root, &deep, nullptr), 0);
  for (const NxRef* r : {&a, &b, &c, &d}) {
    SCOPED_TRACE(r->oid.L);
    // Exactly 1 rules out two errors at once: an object the walk missed (0) and one entered twice.
    // Object a is the one at risk, being reached as the root and again through c.
    EXPECT_EQ(Mine(*r), 1);
  }
  // Released from the root, the whole tree is free again.
  NxRef again = a;
  // The release is given the same deep specification, so it has to get round the cycle as the
  // locking did.
  EXPECT_EQ(admin_->UnlockWatch(again, &deep, nullptr, nullptr), 0);
  for (const NxRef* r : {&a, &b, &c, &d}) EXPECT_EQ(Mine(*r), 0) << r->oid.L;
}

// A class described by its members, with no extraction of its own: two
// pointers to objects of the class in fixed slots of its class part.
class NodeClass : public NxMetaPersClass {
 public:
  NodeClass() {
    varParams = 0;
    // Two stored references of 14 bytes each, 28 in total. The records written in the test below
    // put them at offsets 4 and 18 of the class part.
    fixedParamSize = 2 * 14;
  }
  // The ASSERT macros return from this method only, not from the test that calls it. SetState
  // comes last, so a failed step leaves the class without NxREADYFORWORK.
  void Lay() {
    auto* next = new NxPersClassMember();
    next->SetMemberName("next");
    next->SetAccMeth(NxINDIRECT);
    next->SetNumArrItems(2);
    ASSERT_EQ(next->SetDesc(this), 0);
    ASSERT_EQ(AppendMember(next), 0);
    // The trailing () fills the array with nulls, so made[1] stays null behind the single
    // parameter that is set. One parameter is enough because the member itself covers both items.
    auto** made = new NxMemberParam*[2]();
    made[0] = new NxMemberParam(next, 0, 0);
    // Skips the 4-byte end offset at the start of the class part, so item 0 is read at 4 and item
    // 1 at 4 + 14 = 18.
    made[0]->SetDiskOffset(4);
    SetMemberParams(made, 1, 0);
    SetState(NxREADYFORWORK);
  }
};

TEST_F(ObjectLockTest, ADeepReadLockFollowsTheStoredReferencesOfADescribedClass) {
  constexpr u16 kNode = 230;
  auto* node = new NodeClass();
  dict_.Add(node, "Node", kNode);
  node->SetClassAttr(NxCREATEABLE);
  node->Lay();
  // Records of the class: the class part's end offset, then both pointers
  // in their stored form. p -> q -> r -> p, and p -> s; s points nowhere.
  auto store = [&](u32 low, NxRef first, NxRef second) {
    NxRecordHeader header;
    header.lval = low;
    header.hval = 1;
    header.classNumber = kNode;
    // Sized for the file's prefix, the record header, the 4-byte end offset and 28 bytes of
    // references. A change to the class layout has to be repeated here and in the offsets below.
    std::vector<u8> bytes(prefix_ + NxRECORD_HEADER_SIZE + 4 + 28);
    (void)NxRecordHeader::Store(bytes.data() + prefix_, &header, NX_FORMAT_RECORD, 1);
    u8* at = bytes.data() + prefix_ + NxRECORD_HEADER_SIZE;
    // Counted from the start of the class part and including the offset field itself: 4 + 28 = 32.
    const u32 end = 4 + 28;
    std::memcpy(at, &end, 4);
    (void)nxtest::EnsureDefaultTypeMgr()->Store(NxREF_T, at + 4, &first, NX_FORMAT_RECORD, 1);
    (void)nxtest::EnsureDefaultTypeMgr()->Store(NxREF_T, at + 18, &second, NX_FORMAT_RECORD, 1);
    NxRef ref = Pointer(low, kNode);
    // The block id is known only once the record is written. It must be in the reference before
    // that is registered in the root bucket, since the pointers between these records carry no
    // block id and are resolved by look-up.
    ref.oid.B = WriteRecord(bytes);
    EXPECT_EQ(Bucket(kRoot)->StoreObjRef(&a_->resource, ref, 0), 0);
    return ref;
  };
  const NxRef none;
  NxRef p = store(300, Pointer(301, kNode), Pointer(303, kNode));
  NxRef q = store(301, Pointer(302, kNode), none);
  // The null reference sits in the first slot here and the real one in the second, so a walk that
  // stopped at the first null would never follow the edge from r back to p.
  NxRef r = store(302, none, Pointer(300, kNode));
  NxRef s = store(303, none, none);
  NxLockSpec deep = Lock(NxLK_READvWRITE, NxDEEP);
  NxRef root = p;
  ASSERT_EQ(admin_->LockWatch(root, &deep, nullptr), 0);
  for (const NxRef* each : {&p, &q, &r, &s}) EXPECT_EQ(Mine(*each), 1) << each->oid.L;
  NxRef again = p;
  EXPECT_EQ(admin_->UnlockWatch(again, &deep, nullptr, nullptr), 0);
  for (const NxRef* each : {&p, &q, &r, &s}) EXPECT_EQ(Mine(*each), 0) << each->oid.L;
}

TEST_F(ObjectLockTest, DepthsReachTheirOwnPartOfTheGraph) {
  // root -> dependent (0x0008 entry), plain, on-demand
  item_->dependent = 1;
  // Together with dependent = 1 this splits the root's three slots: slot 0 is dependent, slot 1
  // plain, slot 2 on-demand. The expected counts below are listed in that order.
  item_->onDemandFrom = 2;
  NxRef dep = Store(160, kItem, 1);
  NxRef plain = Store(161, kItem, 2);
  NxRef lazy = Store(162, kItem, 3);
  NxRef root = Store(163, kItem, 4, {Pointer(160, kItem), Pointer(161, kItem), Pointer(162, kItem)});
  struct Case {
    NxDepthMode depth;
    std::vector<int> locked;  // dep, plain, lazy
  };
  // Each depth reaches what the one before it reached and one slot more, from nothing beyond the
  // root with NxFLAT to all three with NxDEEP.
  const Case cases[] = {
      {NxFLAT, {0, 0, 0}},
      {NxSHALLOW, {1, 0, 0}},
      {NxNO_ONDEMAND, {1, 1, 0}},
      {NxDEEP, {1, 1, 1}},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.depth);
    NxLockSpec spec = Lock(NxLK_READvWRITE, step.depth);
    NxRef r = root;
    ASSERT_EQ(admin_->LockWatch(r, &spec, nullptr), 0);
    EXPECT_EQ(Mine(root), 1);
    EXPECT_EQ((std::vector<int>{Mine(dep), Mine(plain), Mine(lazy)}), step.locked);
    NxRef back = root;
    ASSERT_EQ(admin_->UnlockWatch(back, &spec, nullptr, nullptr), 0);
    // Counts cannot be negative, so a sum of 0 means none is left on any of the four. The next
    // round needs that, as it expects exact counts on the same objects.
    EXPECT_EQ(Mine(root) + Mine(dep) + Mine(plain) + Mine(lazy), 0);
  }
  // A deep watch is set once on each object.
  NxWatchSpec watch;
  watch.mode = NxWATCH_UPDATE;
  watch.depth = NxDEEP;
  NxRef w = root;
  ASSERT_EQ(admin_->LockWatch(w, nullptr, &watch), 0);
  for (const NxRef* x : {&root, &dep, &plain, &lazy}) EXPECT_EQ(Watches(*x), 1) << x->oid.L;
}

TEST_F(ObjectLockTest, ADepthReachingAnotherDatabaseIsRefusedAndLeavesNothing) {
  // Slot 0 (171) stays local and slot 1 (172) counts as foreign. No record 172 is stored, so the
  // expected error is the one for a foreign reference and not one for a missing object.
  item_->foreignFrom = 1;
  NxRef local = Store(171, kItem, 1);
  NxRef root = Store(170, kItem, 2, {Pointer(171, kItem), Pointer(172, kItem)});
  NxLockSpec deep = Lock(NxLK_READvWRITE, NxDEEP);
  NxRef r = root;
  EXPECT_EQ(admin_->LockWatch(r, &deep, nullptr), ERR_NX_FOREIGN_REFERENCE);
  EXPECT_EQ(Mine(root), 0);
  // The local object comes before the foreign one in the root's slots, so a lock it may already
  // have been given must be taken back as well.
  EXPECT_EQ(Mine(local), 0);
}

TEST_F(ObjectLockTest, ADepthLockMeetingAnotherTransactionsLockLeavesNoneOfTheTree) {
  Cycle();
  // b holds c for writing.
  NxLockSpec theirs = Lock(NxLK_WRITEvWRITE);
  // Resource and current transaction are switched as a pair, and put back as a pair before a_
  // makes its own request; otherwise the deep lock would run for the owner of the lock it is meant
  // to meet.
  db_.resource = &b_->resource;
  db_.current = &b_->txn;
  NxRef held = c;
  ASSERT_EQ(admin_->LockWatch(held, &theirs, nullptr), 0);
  db_.resource = &a_->resource;
  db_.current = &a_->txn;

  NxLockSpec deep = Lock(NxLK_WRITEvWRITE, NxDEEP);
  NxRef root = a;
  // Errors are negative and warnings positive, so this accepts any refusal but not a warning. The
  // conflict lies at c, two steps below the root, where a and b may already have been locked.
  EXPECT_LT(admin_->LockWatch(root, &deep, nullptr), 0);
  for (const NxRef* r : {&a, &b, &c, &d}) EXPECT_EQ(Mine(*r), 0) << r->oid.L;
  EXPECT_EQ(LocksOf(c, &b_->txn), 1) << "the other transaction's lock stays";
}

TEST_F(ObjectLockTest, ADepthLockWhoseSubObjectCannotBeReadLeavesNothingOfTheTree) {
  NxRef leaf = Store(180, kOther, 1);
  NxRef root = Store(181, kItem, 2, {Pointer(180, kOther)});
  // Set after both records are stored, so that just the later extraction of the leaf fails. It is
  // set back to 0 below to show that the same tree can be locked once the leaf is readable.
  other_->extractResult = ERR_NX_BUFFER_CORRUPTED;  // the leaf's record cannot be taken apart
  NxLockSpec deep = Lock(NxLK_READvWRITE, NxDEEP);
  NxRef r = root;
  EXPECT_EQ(admin_->LockWatch(r, &deep, nullptr), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(Mine(root), 0);
  EXPECT_EQ(Descriptor(leaf), nullptr) << "no descriptor made for the leaf stays";
  other_->extractResult = 0;
  NxRef again = root;
  EXPECT_EQ(admin_->LockWatch(again, &deep, nullptr), 0);
  EXPECT_EQ(Mine(root) + Mine(leaf), 2);
}

TEST_F(ObjectLockTest, AStaleDescriptorPassesItsDepthLockOnToTheObjectsItReferencesNow) {
  NxRef x = Store(190, kItem, 1);
  NxRef y = Store(191, kItem, 2);
  NxRef root = Store(192, kItem, 3, {Pointer(190, kItem)});
  NxLockSpec deep = Lock(NxLK_READvWRITE, NxDEEP);
  NxRef r = root;
  ASSERT_EQ(admin_->LockWatch(r, &deep, nullptr), 0);
  ASSERT_EQ(Mine(x), 1);
  // Another writer changed the root to reference y; its descriptor is
  // stale and re-read.
  NxObjDesc* desc = Descriptor(root);
  ASSERT_NE(desc, nullptr);
  // The flags are set by hand because no second writer runs here. The cast is needed because the |
  // operators promote the u16 to int.
  desc->flags = static_cast<u16>(desc->flags | NxOD_ABORTED | NxOD_STATE_1000);
  // The changed record is built in memory and handed straight to the extraction. The record on
  // file still references x.
  const std::vector<u8> bytes = RecordBytes(192, kItem, 3, {Pointer(191, kItem)});
  NxBufInfo info(nullptr, 16, prefix_, static_cast<unsigned>(bytes.size()));
  ASSERT_EQ(info.ResizeData(static_cast<unsigned>(bytes.size())), 0);
  std::memcpy(info.GetData()->GetPtr(0), bytes.data(), bytes.size());
  info.SetDataLen(static_cast<unsigned>(bytes.size()));
  NxPersClassBuffer record(nullptr, NxDEEP);
  record.Adopt(&info);
  NxLocalBucket* bucket = Bucket(kItem);
  u16 filled = 0;
  NxRef at = root;
  // Passing the existing descriptor makes this a re-read of a known object. The lock that came
  // down from the root must then move from x to y, and NxOD_ABORTED must be cleared.
  EXPECT_EQ(admin_->ExtractObjDesc(&a_->resource, &record, at, filled, desc, item_, 0x0001, bucket),
            0);
  // Detaches info, a local of this test, before record is destroyed, so that record no longer
  // holds it at that point.
  record.Adopt(nullptr);
  EXPECT_EQ(Mine(y), 1);
  EXPECT_EQ(Mine(x), 0);
  EXPECT_EQ(desc->flags & NxOD_ABORTED, 0);
}

TEST_F(ObjectLockTest, AListLockFailingAtTheThirdLeavesNoneOnTheFirstTwo) {
  NxRef refs[3] = {Store(110, kItem, 1), Store(111, kItem, 2), Store(112, kItem, 3)};
  NxLockSpec write = Lock(NxLK_WRITEvWRITE);
  db_.resource = &b_->resource;
  db_.current = &b_->txn;
  NxRef held = refs[2];
  ASSERT_EQ(admin_->LockWatch(held, &write, nullptr), 0);
  db_.resource = &a_->resource;
  db_.current = &a_->txn;

  NxCList list(sizeof(NxRef), 4, nullptr);
  // Inserting at the current count appends, so the object b_ has locked stays at index 2 and the
  // first two come before the conflict.
  for (const NxRef& r : refs) ASSERT_EQ(list.Insert(list.GetCount(), &r), 0);
  EXPECT_LT(admin_->LockWatch(&list, 3, &write, nullptr), 0);
  EXPECT_EQ(Mine(refs[0]), 0);
  EXPECT_EQ(Mine(refs[1]), 0);
  // Unlocked, the list locks whole.
  db_.resource = &b_->resource;
  // The lock belongs to b_, so its release has to run with b_ current.
  db_.current = &b_->txn;
  ASSERT_EQ(admin_->UnlockWatch(held, &write, nullptr, nullptr), 0);
  db_.resource = &a_->resource;
  db_.current = &a_->txn;
  EXPECT_EQ(admin_->LockWatch(&list, 3, &write, nullptr), 0);
  for (const NxRef& r : refs) EXPECT_EQ(Mine(r), 1);
  EXPECT_EQ(admin_->UnlockWatch(&list, 3, &write, nullptr, nullptr), 0);
  for (const NxRef& r : refs) EXPECT_EQ(Mine(r), 0);
}

TEST_F(ObjectLockTest, RequestsThatAskNothingOrTooMuchAreAnsweredWithoutTouchingTheObject) {
  NxRef ref = Store(120, kItem, 1);
  NxLockSpec none = Lock(NxLK_NONE);
  NxLockSpec implicit = Lock(NxLK_TRANSACT_WRITE);
  NxWatchSpec insert;
  insert.mode = NxWATCH_INSERT;
  NxRef nullRef;
  struct Case {
    const char* what;
    int expected;
    std::function<int()> call;
  };
  // The calls work on copies of ref. Asking for nothing is a success with 0, while the other three
  // are errors; in each case the missing descriptor shows that the answer came before the object
  // was taken up.
  const Case cases[] = {
      {"no lock and no watch", 0, [&] { NxRef r = ref; return admin_->LockWatch(r, &none, nullptr); }},
      {"releasing a transaction's implicit lock", ERR_NX_ILLEGAL_LOCKMODE,
       [&] { NxRef r = ref; return admin_->UnlockWatch(r, &implicit, nullptr, nullptr); }},
      {"an insert watch on one object", ERR_NX_ILLEGAL_WATCHMODE,
       [&] { NxRef r = ref; return admin_->LockWatch(r, nullptr, &insert); }},
      {"the null reference", ERR_NX_NO_REFERENCE,
       [&] {
         NxLockSpec read = Lock(NxLK_READvWRITE);
         return admin_->LockWatch(nullRef, &read, nullptr);
       }},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(), step.expected);
    EXPECT_EQ(Descriptor(ref), nullptr) << "no descriptor made";
  }
}

TEST_F(ObjectLockTest, ALockOfAnotherTransactionIsRegisteredForItAndTheCallersTransactionStays) {
  NxRef ref = Store(130, kItem, 1);
  // Ties b_'s transaction to its own resource before a lock is requested on its behalf through
  // a_'s resource. The deregistration at the end of the test undoes it.
  ASSERT_EQ(b_->txn.RegisterResource(&b_->resource), 0);
  NxLockSpec write = Lock(NxLK_WRITEvWRITE);
  NxLockDesc theirs(write, &b_->txn, NxLK_NO_CLIENT, nullptr);
  NxBucket* bucket = nullptr;
  // Taken as a baseline because the set-up may already have switched transactions. The difference
  // of 2 is one switch to b_ and one back to a_.
  const int switchesBefore = db_.switches;
  EXPECT_EQ(admin_->Lock_Watch(&a_->resource, ref, &theirs, nullptr, nullptr, 0, nullptr, nullptr,
                               bucket),
            0);
  EXPECT_EQ(LocksOf(ref, &b_->txn), 1);
  EXPECT_EQ(Mine(ref), 0);
  EXPECT_EQ(db_.current, &a_->txn);
  EXPECT_EQ(db_.switches - switchesBefore, 2) << "made current and put back";
  // A refused one puts the caller's transaction back too.
  NxLockDesc again(Lock(NxLK_EXCLUSIVE), &a_->txn, NxLK_NO_CLIENT, nullptr);
  EXPECT_LT(admin_->Lock_Watch(&a_->resource, ref, &again, nullptr, nullptr, 0, nullptr, nullptr,
                               bucket),
            0);
  EXPECT_EQ(db_.current, &a_->txn);
  EXPECT_EQ(b_->txn.DeregisterResource(&b_->resource, 0, 1), 0);
}

// A store through the administration releases the lock and watch it is
// handed once the record is written; the nil specifications, like null
// ones, release nothing.
TEST_F(ObjectLockTest, AStoreReleasesTheLockItIsHandedAndTheNilSpecificationsNone) {
  NxLockSpec write = Lock(NxLK_WRITEvWRITE);
  struct Case {
    const char* name;
    const NxLockSpec* lock;
    const NxWatchSpec* watch;
    int locksAfter;
  };
  const Case cases[] = {
      {"the read's lock", &write, nullptr, 0},
      {"nil specifications", NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1},
      {"null specifications", nullptr, nullptr, 1},
  };
  u32 low = 150;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row uses a new object, so neither a lock nor a stored version from an earlier row can
    // affect its count.
    NxRef ref = Store(low++, kItem, 1);
    NxPersClassBuffer buffer(&a_->resource, NxFLAT);
    NxRef read = ref;
    ASSERT_EQ(Read(buffer, read, &write), 0);
    ASSERT_EQ(Mine(ref), 1);
    // The lock was taken by the read, before this Begin, and is checked after the Commit. A count
    // of 1 therefore means that it outlived the whole store.
    ASSERT_GE(manager_.Begin(&a_->resource, 0, 1), 0);
    NxRef stored = ref;
    NxBucket* bucket = nullptr;
    EXPECT_EQ(admin_->StoreBuffer(&a_->resource, &buffer, stored, row.lock, row.watch, nullptr, 0, bucket),
              0);
    ASSERT_GE(manager_.Commit(&a_->resource, 0, 1), 0);
    EXPECT_EQ(Mine(ref), row.locksAfter);
    if (row.locksAfter != 0) {
      NxRef held = ref;
      EXPECT_EQ(admin_->UnlockWatch(held, &write, nullptr, nullptr), 0);
    }
  }
}

TEST_F(ObjectLockTest, ObjectStatesComeFromTheDescriptors) {
  NxRef first = Store(140, kItem, 1);
  NxRef second = Store(141, kItem, 2);
  NxLockSpec read = Lock(NxLK_READvWRITE);
  NxRef r1 = first;
  NxRef r2 = second;
  ASSERT_EQ(admin_->LockWatch(r1, &read, nullptr), 0);
  ASSERT_EQ(admin_->LockWatch(r2, &read, nullptr), 0);

  NxObjStateObjectInfo one;
  EXPECT_EQ(admin_->GetObjectInfo(first, one), 0);
  EXPECT_EQ(one.locks.entries.GetCount(), 1);

  // The list form walks the registry and ends past its last descriptor.
  int found = 0;
  for (int position = 0;; ++position) {
    NxObjStateObjectInfo info;
    const int rc = admin_->GetObjectInfo(&info, position, nullptr);
    if (rc == ERR_NX_RANGE) break;
    ASSERT_EQ(rc, 0);
    ++found;
    // Bounds the loop: if ERR_NX_RANGE never came, the walk would otherwise run for ever.
    ASSERT_LT(found, 10);
  }
  EXPECT_EQ(found, 2);
  NxObjStateMaxLock notAnInfo;
  // Position 0 was answered in the loop above, so the refusal here is due to the type of the info
  // object and not to the position.
  EXPECT_EQ(admin_->GetObjectInfo(&notAnInfo, 0, nullptr), ERR_NX_ILLEGAL_PARAMETER);
}

// The "next" form walks from the object a record names to the one after
// it in the registry: starting without an object, each asked after the
// last answered, it gives every locked object once and then ends.
TEST_F(ObjectLockTest, EachNextObjectStateIsTheOneAfterTheObjectNamed) {
  const NxRef locked[] = {Store(170, kItem, 1), Store(171, kItem, 2), Store(172, kItem, 3)};
  NxLockSpec read = Lock(NxLK_READvWRITE);
  for (const NxRef& ref : locked) {
    NxRef r = ref;
    ASSERT_EQ(admin_->LockWatch(r, &read, nullptr), 0);
  }
  std::vector<u32> seen;
  NxRef after;  // none: the first
  for (;;) {
    NxObjStateObjectInfo info;
    // The object field is both input and output: it names the object to start after and comes back
    // holding the one found. Position -1 selects this form of the walk.
    info.object = after;
    const int rc = admin_->GetObjectInfo(&info, -1, nullptr);
    if (rc == ERR_NX_RANGE) break;
    ASSERT_EQ(rc, 0);
    ASSERT_FALSE(info.object == after) << "answered the object named again";
    seen.push_back(info.object.oid.L);
    ASSERT_LE(seen.size(), 3u) << "the walk does not end";
    after = info.object;
  }
  // The registry's order is not part of what is tested, so the ids are sorted before they are
  // compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<u32>{170, 171, 172}));
}

TEST_F(ObjectLockTest, TheStateOfADeletedObjectIsFilledWithAWarning) {
  NxRef ref = Store(150, kItem, 1);
  NxLockSpec read = Lock(NxLK_READvWRITE);
  NxRef r = ref;
  ASSERT_EQ(admin_->LockWatch(r, &read, nullptr), 0);
  NxObjDesc* desc = Descriptor(ref);
  ASSERT_NE(desc, nullptr);
  // The record goes behind the descriptor's back; the descriptor is stale.
  ASSERT_GE(manager_.Begin(&a_->resource, 0, 1), 0);
  // The record and its root bucket entry are removed directly, not through admin_, so the
  // descriptor and the lock on it remain.
  ASSERT_EQ(File()->Delete(&a_->resource, ref.oid.B, nullptr), 0);
  ASSERT_GE(manager_.Commit(&a_->resource, 0, 1), 0);
  ASSERT_EQ(Bucket(kRoot)->DeleteObjRef(&a_->resource, r), 0);
  desc->flags = static_cast<u16>(desc->flags | NxOD_ABORTED);
  NxObjStateObjectInfo info;
  EXPECT_EQ(admin_->FillObjectInfo(&info, desc, nullptr), WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(info.locks.entries.GetCount(), 1) << "filled all the same";
  EXPECT_TRUE(info.object == ref);
}

// Forgetting an object's registration releases the lock the forget names,
// and only that: a forget naming nothing (the common one of a loaded
// object) leaves the transaction's lock on the object.
TEST_F(ObjectLockTest, AForgetReleasesTheLockItNamesAndNoOther) {
  struct Case {
    const char* what;
    bool namesTheLock;
    int locksLeft;
  };
  const Case cases[] = {
      {"the lock named", true, 0},
      {"the nil specifications", false, 1},
  };
  u32 id = 160;
  for (const Case& step : cases) {
    SCOPED_TRACE(step.what);
    NxRef ref = Store(id++, kItem, 1);
    NxLockSpec read = Lock(NxLK_READvWRITE);
    NxRef r = ref;
    ASSERT_EQ(admin_->LockWatch(r, &read, nullptr), 0);
    ASSERT_EQ(Mine(ref), 1);
    // The watch specification is nil in both rounds, so the named lock alone makes the difference
    // between 0 and 1 locks left.
    const NxLockSpec* named = step.namesTheLock ? &read : NxNIL_LOCKSPEC;
    EXPECT_EQ(admin_->ReallyForget(&a_->resource, r, named, NxNIL_WATCHSPEC, nullptr), 0);
    EXPECT_EQ(Mine(ref), step.locksLeft);
  }
}

}  // namespace
