// The local administration's object read path on a real data file: the
// reference checks, the repair of a stale block id, reads of a subclass's
// record, damaged records, list reads, and that a failed read leaves no
// registration behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxobjdesc.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxproperties.h"
#include "inc/nxqtree.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxright.h"
#include "inc/nxrights.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/storage/object_read_fixture.h"
#include "storage/block_cache.h"
#include "storage/test/commits_at_once.h"
#include "storage/test/event_capture.h"
#include "storage/test/log_capture.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

using nxtest::NewerItem;
using nxtest::ObjectReadTest;
using nxtest::ReadClass;

// A version of a test class whose fixed members take 40 bytes.
class WiderItem : public ReadClass {
 public:
  WiderItem() { fixedParamSize = 40; }
};

constexpr u32 kMarker = 0xC3A5E1F7u;  // a value found nowhere else in the file

// Flips one byte of the stored value `value` (found once in the data
// file) on disk.
void DamageMarker(const std::string& path, u32 value = kMarker) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string marker;
  for (int k = 0; k < 4; ++k) marker += static_cast<char>(value >> (8 * k));
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(marker, at + 1), std::string::npos);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at + 1));
  out.put(static_cast<char>(bytes[at + 1] ^ 0x10));
  out.close();
  // A flip on the medium under an open file reaches the process only by a
  // read that goes to the disk: its cached blocks of the file go, as an
  // eviction would drop them.
  sec::BlockCacheForgetPath(path.c_str());
}

TEST_F(ObjectReadTest, AStoredObjectIsReadAndItsTransactionRegisteredAsClient) {
  NxRef stored = Store(10, kItem, 77);
  NxRef ref = stored;
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  ASSERT_EQ(Read(buffer, ref), 0);
  EXPECT_EQ(ValueOf(buffer), 77u);
  EXPECT_EQ(ref.oid.B, stored.oid.B);
  EXPECT_EQ(Clients(ref), 1);
  NxObjDesc* desc = Descriptor(ref);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->ref.oid.B, stored.oid.B);
}

// The read table: what a reference must carry, and what the read makes of
// a stale or foreign one.
TEST_F(ObjectReadTest, ReferencesAreCompletedCheckedOrRefused) {
  NxRef stored = Store(11, kItem, 5);
  struct Case {
    const char* what;
    NxRef ref;
    int expected;
  };
  NxRef noClass = stored;
  noClass.clid = NxClassId(0, 0);
  noClass.oid.B = 0;
  NxRef nullId;
  NxRef foreign = stored;
  foreign.D = 3;
  NxRef unknown = stored;
  unknown.oid.L = 999;
  unknown.oid.B = 0;
  const Case cases[] = {
      {"class number 0 with a valid id is completed", noClass, 0},
      {"the null id", nullId, ERR_NX_NO_REFERENCE},
      {"another database's object", foreign, ERR_NX_FOREIGN_REFERENCE},
      {"an id the database does not hold", unknown, ERR_NX_ALREADY_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref = c.ref;
    const int clientsBefore = Clients(c.ref);
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    EXPECT_EQ(Read(buffer, ref), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(ref.clid.classNumber, kItem);
      EXPECT_EQ(ref.oid.B, stored.oid.B);
      EXPECT_EQ(ValueOf(buffer), 5u);
    } else {
      EXPECT_EQ(Clients(c.ref), clientsBefore) << "no registration left";
    }
  }
  // The inner read refuses the null id as an object gone.
  NxRef none;
  none.clid = NxClassId(kItem, 0);
  NxBucket* bucket = nullptr;
  EXPECT_EQ(admin_->GetBuffer(&a_->resource, nullptr, none, nullptr, nullptr, 1, 0, nullptr,
                              nullptr, 0, bucket, 0, nullptr, nullptr, nullptr, nullptr),
            ERR_NX_ALREADY_DELETED);
}

TEST_F(ObjectReadTest, ABlockIdAtAnotherObjectsRecordIsRepairedEverywhere) {
  NxRef first = Store(20, kItem, 1);
  NxRef second = Store(21, kItem, 2);
  NxRef ref = second;
  ref.oid.B = first.oid.B;  // a stale hint: the first object's record
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  ASSERT_EQ(Read(buffer, ref), 0);
  EXPECT_EQ(ValueOf(buffer), 2u);
  EXPECT_EQ(ref.oid.B, second.oid.B) << "the reference";
  ASSERT_NE(Descriptor(second), nullptr);
  EXPECT_EQ(Descriptor(second)->ref.oid.B, second.oid.B) << "the descriptor";
  EXPECT_EQ(buffer.GetBufInfo()->GetOID().B, second.oid.B) << "the shared record";
  EXPECT_EQ(Descriptor(first), nullptr) << "the other object was not registered";
}

TEST_F(ObjectReadTest, ASubclassRecordSwitchesClassAndAnUnrelatedOneIsRefused) {
  NxRef derived = Store(30, kSubItem, 3);
  NxRef asBase = derived;
  asBase.clid = NxClassId(kItem, 0);
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  ASSERT_EQ(Read(buffer, asBase), 0);
  EXPECT_EQ(asBase.clid.classNumber, kSubItem) << "the reference names the stored class";
  ASSERT_NE(Descriptor(derived), nullptr);
  EXPECT_EQ(Descriptor(derived)->GetRoot()->GetBucket(), Bucket(kSubItem));

  NxRef unrelated = Store(31, kOther, 4);
  NxRef asItem = unrelated;
  asItem.clid = NxClassId(kItem, 0);
  NxPersClassBuffer other(&a_->resource, NxDEEP);
  EXPECT_EQ(Read(other, asItem), ERR_NX_DIFFERENT_CLID);
  EXPECT_EQ(Clients(unrelated), 0);
  EXPECT_EQ(Descriptor(unrelated), nullptr);
}

TEST_F(ObjectReadTest, AFlippedByteGivesAChecksumErrorAndOneCorruptedRecordEvent) {
  const NxCommitsAtOnce onDisk;  // the damage meets the stored record on the disk
  NxEventCapture capture;
  capture.Listen(1, 0x10005);
  NxRef ref = Store(40, kItem, kMarker);
  DamageMarker(physical_ + "/objects.dat");
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  EXPECT_EQ(Read(buffer, ref), ERR_NX_CHECKSUM_ERROR);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].code, ERR_NX_CHECKSUM_ERROR);
  EXPECT_EQ(Clients(ref), 0);
}

// Records of every shape at the block a reference names: the read gives
// the object's own bytes, or the code its block file's answer leads to.
// A read that fails is answered as if the object id had been checked
// before the record's damage: another object's damaged record at the
// block of an object gone means the object is gone.
TEST_F(ObjectReadTest, ARecordOfEveryShapeGivesItsValueOrItsCode) {
  auto refs = [](u32 n) {
    std::vector<NxRef> list(n);
    for (u32 i = 0; i < n; ++i) list[i].oid.L = 5000 + i;
    return list;
  };
  // Rewrites the record at `block` in its own committed transaction.
  auto rewrite = [this](u32 block, const std::vector<u8>& bytes) {
    MemFile record;
    record.SizeSet(static_cast<int>(bytes.size()));
    std::memcpy(record.GetPtr(0), bytes.data(), bytes.size());
    EXPECT_GE(manager_.Begin(&b_->resource, 0, 1), 0);
    EXPECT_EQ(File()->Update(&b_->resource, block, static_cast<u32>(bytes.size()), &record,
                             nullptr),
              0);
    EXPECT_GE(manager_.Commit(&b_->resource, 0, 1), 0);
  };
  // Reads once, so that the record's page is in the block cache.
  auto readOnce = [this](NxRef ref) {
    NxPersClassBuffer buffer(&b_->resource, NxDEEP);
    NxBucket* bucket = nullptr;
    EXPECT_EQ(admin_->GetBuf(&b_->resource, &buffer, ref, nullptr, nullptr, 1, 0, nullptr, 0,
                             nullptr, nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
              0);
  };
  u32 low = 900;
  // A record of `before` references, read once, then rewritten with
  // `after` references and `value`.
  auto rewritten = [&](u32 before, u32 after, u32 value) {
    NxRef ref = Store(low++, kItem, 1, refs(before));
    readOnce(ref);
    rewrite(ref.oid.B, RecordBytes(ref.oid.L, kItem, value, refs(after)));
    return ref;
  };
  // The block of a record of an object the extent does not hold (its
  // stored value damaged on the disk when asked).
  auto foreign = [&](u32 value, bool damaged) {
    const u32 block = WriteRecord(RecordBytes(low++, kItem, value, {}));
    if (damaged) DamageMarker(physical_ + "/objects.dat", value);
    return block;
  };
  // A stored object whose reference names `block`.
  auto storedBehind = [&](u32 block, u32 value) {
    NxRef ref = Store(low++, kItem, value);
    ref.oid.B = block;
    return ref;
  };
  // A reference naming `block` of an object the database does not hold.
  auto gone = [&](u32 block) {
    NxRef ref;
    ref.oid.L = low++;
    ref.oid.H = 1;
    ref.oid.B = block;
    ref.clid = NxClassId(kItem, 0);
    return ref;
  };
  constexpr u32 kOwnMarker = 0xB4D2C6E9u;
  constexpr u32 kForeignMarker = 0xA7F3D1C5u;
  constexpr u32 kMovedMarker = 0x9E5BC3D7u;
  struct Case {
    const char* what;
    std::function<NxRef()> arrange;
    int expected;
    u32 value;  // read when the read succeeds
  };
  const Case cases[] = {
      {"one cluster", [&] { return Store(low++, kItem, 11); }, 0, 11},
      {"several clusters inside the first read",
       [&] { return Store(low++, kItem, 12, refs(8)); }, 0, 12},
      {"longer than the first read", [&] { return Store(low++, kItem, 13, refs(60)); }, 0, 13},
      {"rewritten after a read cached its page", [&] { return rewritten(0, 2, 15); }, 0, 15},
      {"rewritten longer after a read cached its page", [&] { return rewritten(2, 60, 17); }, 0,
       17},
      {"another object's record at the block: the object's own is found",
       [&] { return storedBehind(foreign(18, false), 19); }, 0, 19},
      {"another object's damaged record at the block: the object's own is found",
       [&] { return storedBehind(foreign(kMovedMarker, true), 20); }, 0, 20},
      {"a deleted record of an object gone",
       [&] {
         const u32 block = foreign(21, false);
         EXPECT_GE(manager_.Begin(&b_->resource, 0, 1), 0);
         EXPECT_EQ(File()->Delete(&b_->resource, block, nullptr), 0);
         EXPECT_GE(manager_.Commit(&b_->resource, 0, 1), 0);
         return gone(block);
       },
       ERR_NX_ALREADY_DELETED, 0},
      {"another object's sound record at the block of an object gone",
       [&] { return gone(foreign(22, false)); }, ERR_NX_ALREADY_DELETED, 0},
      {"another object's damaged record at the block of an object gone",
       [&] { return gone(foreign(kForeignMarker, true)); }, ERR_NX_ALREADY_DELETED, 0},
      {"the object's own damaged record",
       [&] {
         NxRef ref = Store(low++, kItem, kOwnMarker);
         DamageMarker(physical_ + "/objects.dat", kOwnMarker);
         return ref;
       },
       ERR_NX_CHECKSUM_ERROR, 0},
  };
  const NxCommitsAtOnce onDisk;  // damage meets the stored records on the disk
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NxRef ref = c.arrange();
    // The first read after the arrangement, and one from the cached page.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      NxRef r = ref;
      NxPersClassBuffer buffer(&a_->resource, NxDEEP);
      ASSERT_EQ(Read(buffer, r), c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(ValueOf(buffer), c.value);
      } else {
        EXPECT_EQ(Clients(ref), 0);
      }
    }
  }
  // A run of records of five clusters each over several pages of 4 KiB:
  // some of them cross a page end, which the first read meets in two
  // pages.
  std::vector<NxRef> run;
  for (u32 i = 0; i < 40; ++i) run.push_back(Store(low++, kItem, 100 + i, refs(20)));
  for (int pass = 0; pass < 2; ++pass) {
    for (u32 i = 0; i < run.size(); ++i) {
      NxRef r = run[i];
      NxPersClassBuffer buffer(&a_->resource, NxDEEP);
      ASSERT_EQ(Read(buffer, r), 0) << i;
      EXPECT_EQ(ValueOf(buffer), 100 + i) << i;
    }
  }
}

TEST_F(ObjectReadTest, ARecordWhoseLengthsRunPastItsBytesIsRefused) {
  struct Case {
    const char* what;
    size_t cutTo;   // bytes kept after the prefix (0: all)
    u32 endOffset;  // the class part's end offset (0: as written)
  };
  const Case cases[] = {
      {"an end offset past the record", 0, 0x7FFFFFF0u},
      {"a record shorter than its fixed members", NxRECORD_HEADER_SIZE + 6, 0},
      {"a record shorter than a header", 9, 0},
  };
  u32 low = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bytes = RecordBytes(low, kItem, 9, {});
    if (c.endOffset != 0) {
      u8* at = bytes.data() + prefix_ + NxRECORD_HEADER_SIZE;
      for (int k = 0; k < 4; ++k) at[k] = static_cast<u8>(c.endOffset >> (8 * k));
    }
    if (c.cutTo != 0) bytes.resize(prefix_ + c.cutTo);
    NxRef ref;
    ref.oid.L = low++;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, 0);
    ref.oid.B = WriteRecord(bytes);
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    EXPECT_EQ(Read(buffer, ref), ERR_NX_BUFFER_CORRUPTED);
    EXPECT_EQ(Clients(ref), 0);
  }
}

TEST_F(ObjectReadTest, AListReadGivesEachElementItsOwnResult) {
  NxRef main = Store(60, kItem, 1);
  NxRef refs[3] = {Store(61, kItem, 2), Store(62, kItem, 3), Store(63, kItem, 4)};
  refs[1].oid.L = 900;  // not stored
  refs[1].oid.B = 0;
  int results[3] = {99, 99, 99};
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  NxBucket* bucket = nullptr;
  EXPECT_EQ(admin_->GetBuf(&a_->resource, &buffer, main, nullptr, nullptr, 1, 0, nullptr, 3, refs,
                           results, nullptr, nullptr, 0, 0x0400, bucket, nullptr),
            0);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(Clients(refs[0]), 1);
  EXPECT_EQ(Clients(refs[1]), 0);
  EXPECT_EQ(Clients(refs[2]), 1);
}

TEST_F(ObjectReadTest, ASharedRecordOfAnotherObjectIsRefusedWithAnErrorLine) {
  NxLogCapture log;
  NxRef ref = Store(70, kItem, 1);
  NxRef intruder = Store(71, kItem, 2);
  // The transaction's shared record of the object holds the other
  // object's bytes.
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  u16 registered = 0;
  u16 found = 0;
  NxObjId id = ref.oid;
  ASSERT_EQ(buffer.Register(registered, id, found, -1, NxBC_MODE_WRITE), 0);
  const std::vector<u8> bytes = RecordBytes(intruder.oid.L, kItem, 2, {});
  ASSERT_EQ(buffer.ResizeBIData(static_cast<unsigned>(bytes.size())), 0);
  std::memcpy(buffer.GetBIData()->GetPtr(0), bytes.data(), bytes.size());
  buffer.SetDataLen(static_cast<unsigned>(bytes.size()));
  NxBucket* bucket = nullptr;
  EXPECT_EQ(admin_->GetBuf(&a_->resource, &buffer, ref, nullptr, nullptr, 1, 1, nullptr, 0,
                           nullptr, nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
            ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(log.Count("buffer has wrong surrogate"), 1);
  EXPECT_EQ(Clients(ref), 0);
}

TEST_F(ObjectReadTest, ALockedReadRegistersTheLockAndAFailedOneLeavesNone) {
  NxRef ref = Store(80, kItem, 1);
  NxLockSpec write;
  write.mode = NxLK_WRITEvWRITE;
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  NxRef r = ref;
  ASSERT_EQ(Read(buffer, r, &write), 0);
  EXPECT_EQ(Locks(ref), 1);
  // Another transaction's conflicting lock is refused and leaves no client.
  NxPersClassBuffer theirs(&b_->resource, NxDEEP);
  NxRef s = ref;
  NxBucket* bucket = nullptr;
  EXPECT_LT(admin_->GetBuf(&b_->resource, &theirs, s, &write, nullptr, 1, 0, nullptr, 0, nullptr,
                           nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
            0);
  EXPECT_EQ(Locks(ref), 1);
  EXPECT_EQ(Clients(ref), 1);
}

// Each step of a read that can fail leaves no descriptor, client, lock or
// watch and no held section behind.
TEST_F(ObjectReadTest, AReadFailingAtAnyStepLeavesNothingRegistered) {
  NxLockSpec strong;
  strong.mode = NxLK_DELETEvWRITE;  // the read extracts the sub-objects
  NxWatchSpec watch;
  watch.mode = NxWATCH_UPDATE;
  NxLockDesc classLock(strong, &b_->txn, NxLK_NO_CLIENT, nullptr);
  classLock.mode = NxLK_EXCLUSIVE;
  struct Case {
    const char* what;
    int expected;
    std::function<NxRef()> arrange;
    std::function<void()> undo;
  };
  u32 low = 300;
  const Case cases[] = {
      {"the class is locked exclusively by another transaction", ERR_NX_ACCESS_DENIED,
       [&] {
         EXPECT_EQ(Bucket(kItem)->AddLock(&classLock), 0);
         return Store(low++, kItem, 1);
       },
       [&] { EXPECT_EQ(Bucket(kItem)->DelLock(&classLock), 0); }},
      {"a class the dictionary does not know", ERR_NX_BUCKET_NOT_FOUND,
       [&] { return Store(low++, 777, 1); }, [] {}},
      // This dictionary has no lock class: its extent cannot be read.
      {"a persistent lock that cannot be restored", ERR_NX_NO_CLASSDESC,
       [&] { return Store(low++, kItem, 1, {}, NxPROP_PERSISTENT_LOCK); }, [] {}},
      {"the sub-objects cannot be extracted", ERR_NX_BUFFER_CORRUPTED,
       [&] {
         item_->extractResult = ERR_NX_BUFFER_CORRUPTED;
         return Store(low++, kItem, 1);
       },
       [&] { item_->extractResult = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref = c.arrange();
    NxRef r = ref;
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    EXPECT_EQ(Read(buffer, r, &strong, &watch), c.expected);
    EXPECT_EQ(Descriptor(ref), nullptr);
    EXPECT_EQ(admin_->GetObjMgr()->Count(), 0u) << "no descriptor of the read left";
    c.undo();
  }
  // The same objects read afterwards are registered, locked and watched.
  NxRef last = Store(low++, kItem, 1);
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  EXPECT_EQ(Read(buffer, last, &strong, &watch), 0);
  EXPECT_EQ(Locks(last), 1);
  EXPECT_EQ(Watches(last), 1);
}

TEST_F(ObjectReadTest, AReadSetIsVerifiedAgainstTheRegistryWithoutAnotherRegistration) {
  NxRef one = Store(400, kItem, 1);
  NxRef two = Store(401, kItem, 2);
  NxUniqueRefs read;
  for (NxRef ref : {one, two}) {
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    ASSERT_EQ(Read(buffer, ref), 0);
    ASSERT_EQ(read.Add(ref), 0);
  }
  const u8 registrations = Descriptor(one)->GetRoot()->GetClientInfo(0)->regCount;
  EXPECT_EQ(admin_->VerifyReadConsistency(&a_->resource, &read), 0);
  EXPECT_EQ(admin_->GetObjMgr()->Count(), 2u);
  EXPECT_EQ(Descriptor(one)->GetRoot()->GetClientInfo(0)->regCount, registrations);
}

// A class right that grants reading only through an attribute condition:
// each object is read only when the condition holds for it, and while no
// condition can be evaluated no object is read.
TEST_F(ObjectReadTest, AnAttributeRightDecidesPerObject) {
  NxRef granted = Store(600, kItem, 1);
  NxRef refused = Store(601, kItem, 2);
  admin_->EnableAuthorization();
  NxLocalBucket* items = Bucket(kItem);
  auto* right = new NxClientClassRight(0, 0, 0, items->GetClient(), NxClassId(kItem, 0));
  auto* byAttribute = new NxClientAttrRight(1, 0, 0);
  ASSERT_EQ(byAttribute->SetCondition(new NxTrueElem), 0);
  right->AppendAttrRight(byAttribute);
  ASSERT_EQ(items->AddRight(right), 0);
  static u32 grantedLow = 0;
  grantedLow = granted.oid.L;
  const NxRightConditionCompare previous = NxSetRightConditionCompare(
      [](NxTransactionResource*, NxQTree*, const NxRef& object) {
        return object.oid.L == grantedLow ? 1 : 0;
      });
  struct Case {
    const char* what;
    NxRef ref;
    int expected;
  };
  for (const Case& c : {Case{"the condition holds", granted, 0},
                        Case{"the condition does not hold", refused, ERR_NX_NO_PERMISSION}}) {
    SCOPED_TRACE(c.what);
    NxRef r = c.ref;
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    EXPECT_EQ(Read(buffer, r), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(Descriptor(c.ref), nullptr) << "a refused read leaves no descriptor";
    }
  }
  (void)NxSetRightConditionCompare(nullptr);
  NxRef other = Store(602, kItem, 3);
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  EXPECT_EQ(Read(buffer, other), ERR_NX_NOT_IMPL) << "a condition that cannot be evaluated";
  EXPECT_EQ(Descriptor(other), nullptr);
  (void)NxSetRightConditionCompare(previous);
}

// A right stored as "number between 10 and 20" (or its negation), turned
// into the client's attribute right as a login does: the kernel's
// comparison reads each object and grants reading exactly inside (or
// outside) the bounds, both bounds inside. Without a comparison the reads
// are refused as not decidable.
TEST_F(ObjectReadTest, AStoredAttributeRightGrantsExactlyInsideOrOutsideItsBounds) {
  // Item's value, after the class part's end offset, as its member "number".
  NxTypeMember* number = dict_.Basic(item_, "number", NxU4B_T);
  auto** params = new NxMemberParam*[2]();
  params[0] = new NxMemberParam(number, 0);
  params[0]->SetDiskOffset(4);
  item_->SetMemberParams(params, 1, 0);
  admin_->EnableAuthorization();
  NxLocalBucket* items = Bucket(kItem);
  const std::vector<u32> numbers = {9, 10, 15, 20, 21};
  struct Case {
    const char* what;
    u16 negate;
    std::vector<u32> granted;
  };
  const Case cases[] = {
      {"between the bounds", 0, {10, 15, 20}},
      {"negated: outside the bounds", 1, {9, 21}},
  };
  u32 low = 700;
  const NxRightConditionCompare previous = NxSetRightConditionCompare(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u32 from = 10;
    u32 to = 20;
    NxAttributeRight stored(nullptr, NxClassId(kItem, 0), NxClassId(kItem, 0), 0, NxU4B_T, &from,
                            &to, c.negate, 1, 0, 0);
    ASSERT_EQ(stored.SetBase(&db_), &db_);
    auto* right = new NxClientClassRight(0, 0, 0, items->GetClient(), NxClassId(kItem, 0));
    ASSERT_EQ(right->AddAttrRight(1, 0, 0, &stored), 0);
    ASSERT_NE(right->FirstAttrRight()->GetCondition(), nullptr);
    ASSERT_EQ(items->AddRight(right), 0);

    (void)NxSetRightConditionCompare(nullptr);
    NxRef undecided = Store(low++, kItem, 15);
    NxPersClassBuffer refused(&a_->resource, NxDEEP);
    EXPECT_EQ(Read(refused, undecided), ERR_NX_NOT_IMPL) << "no comparison installed";

    NxInstallObjectConditionCompare();
    for (u32 n : numbers) {
      SCOPED_TRACE(n);
      NxRef ref = Store(low++, kItem, n);
      const bool inside =
          std::find(c.granted.begin(), c.granted.end(), n) != c.granted.end();
      NxPersClassBuffer buffer(&a_->resource, NxDEEP);
      EXPECT_EQ(Read(buffer, ref), inside ? 0 : ERR_NX_NO_PERMISSION);
      if (inside) {
        EXPECT_EQ(ValueOf(buffer), n);
      } else {
        EXPECT_EQ(Descriptor(ref), nullptr) << "a refused read leaves no descriptor";
      }
    }
    ASSERT_EQ(items->RemoveRight(items->GetClient()), 0);
  }
  (void)NxSetRightConditionCompare(previous);
}

TEST_F(ObjectReadTest, ARecordOfAnOlderVersionIsConvertedToTheWantedOne) {
  NxRef ref = Store(500, kItem, 7);
  auto* newer = new NewerItem();
  dict_.Add(newer, "Item", kItem, 1);
  newer->SetClassAttr(NxCREATEABLE);
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  NxBucket* bucket = nullptr;
  ASSERT_EQ(admin_->GetBuf(&a_->resource, &buffer, ref, nullptr, nullptr, 1, 0, nullptr, 0,
                           nullptr, nullptr, nullptr, nullptr, 0, 0x0100, bucket, newer),
            0);
  EXPECT_EQ(ValueOf(buffer), 70u);
  EXPECT_EQ(ref.clid.version, 1);
  NxRecordHeader header;
  buffer.ResetPosition();
  (void)buffer.SetPos(0);
  ASSERT_EQ(buffer.ReadHeader(header), static_cast<int>(NxRECORD_HEADER_SIZE));
  EXPECT_EQ(header.classVersion, 1);
  EXPECT_EQ(header.lval, 500u) << "the object's id stays";
}

// A record is checked against the class of the version it was stored
// with, whichever version the reference names: version 1 of the item has
// fixed members too wide for the short record, version 0 not.
TEST_F(ObjectReadTest, ARecordIsCheckedAgainstTheClassVersionItWasStoredWith) {
  dict_.Add(new WiderItem(), "Item", kItem, 1);
  const std::vector<NxRef> none;
  const std::vector<NxRef> four(4);  // 48 more bytes: room for version 1's members
  struct Case {
    const char* what;
    u16 named;   // the version the reference names
    u16 stored;  // the version in the record's header
    const std::vector<NxRef>* refs;
    int rc;
  };
  const Case cases[] = {
      {"both version 0", 0, 0, &none, 0},
      {"a short record of version 1 named as version 0", 0, 1, &none, ERR_NX_BUFFER_CORRUPTED},
      {"a long record of version 1 named as version 0", 0, 1, &four, 0},
      {"a short record of version 0 named as version 1", 1, 0, &none, 0},
      {"a short record of version 1 named as version 1", 1, 1, &none, ERR_NX_BUFFER_CORRUPTED},
      {"a long record of version 1 named as version 1", 1, 1, &four, 0},
  };
  u32 low = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(kItem, c.named);
    ref.oid.B = WriteRecord(RecordBytes(low, kItem, low, *c.refs, c.stored));
    ++low;
    // Read twice: the second read finds the class the first one left behind.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      NxRef asked = ref;
      NxPersClassBuffer buffer(&a_->resource, NxDEEP);
      EXPECT_EQ(Read(buffer, asked), c.rc);
      if (c.rc != 0) continue;
      EXPECT_EQ(buffer.GetPos(), NxRECORD_HEADER_SIZE) << "members start behind the header";
      EXPECT_EQ(asked.clid.version, c.stored);
      EXPECT_EQ(ValueOf(buffer), low - 1);
    }
  }
}

// The descriptor keeps the record's property word from the header of the
// record the read ended on: the first one read, the one a stale block id
// was repaired to, the converted one, or the shared record already there.
TEST_F(ObjectReadTest, TheDescriptorKeepsThePropertyWordOfTheRecordItRead) {
  constexpr u16 kProps = NxPROP_CHECK_OUT | NxPROP_TRANSACTIONAL_OBJECT;
  struct Case {
    const char* what;
    u16 inFile;  // the property word of the object's record in the file
    std::function<int(NxPersClassBuffer&, NxRef&)> read;
  };
  auto getBuf = [this](NxPersClassBuffer& buffer, NxRef& ref, u16 filled, u16 flags,
                       NxMetaPersClass* target) {
    NxBucket* bucket = nullptr;
    return admin_->GetBuf(&a_->resource, &buffer, ref, nullptr, nullptr, 1, filled, nullptr, 0,
                          nullptr, nullptr, nullptr, nullptr, 0, flags, bucket, target);
  };
  NxRef other = Store(600, kItem, 1);  // no properties: a stale id's first record
  u32 low = 601;
  const Case cases[] = {
      {"read from the file", kProps,
       [&](NxPersClassBuffer& buffer, NxRef& ref) { return getBuf(buffer, ref, 0, 0, nullptr); }},
      {"a stale block id repaired", kProps,
       [&](NxPersClassBuffer& buffer, NxRef& ref) {
         ref.oid.B = other.oid.B;
         return getBuf(buffer, ref, 0, 0, nullptr);
       }},
      {"the shared record already filled", 0,
       [&](NxPersClassBuffer& buffer, NxRef& ref) {
         u16 registered = 0;
         u16 found = 0;
         NxObjId id = ref.oid;
         if (buffer.Register(registered, id, found, -1, NxBC_MODE_WRITE) != 0) return -1;
         const std::vector<u8> bytes = RecordBytes(ref.oid.L, kItem, 9, {}, 0, kProps);
         if (buffer.ResizeBIData(static_cast<unsigned>(bytes.size())) != 0) return -1;
         std::memcpy(buffer.GetBIData()->GetPtr(0), bytes.data(), bytes.size());
         buffer.SetDataLen(static_cast<unsigned>(bytes.size()));
         return getBuf(buffer, ref, 1, 0, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref = Store(low++, kItem, 9, {}, c.inFile);
    const NxRef stored = ref;
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    ASSERT_EQ(c.read(buffer, ref), 0);
    ExpectKeptHeaderAsRead(buffer, stored.oid.B);
    EXPECT_EQ(ValueOf(buffer), 9u);
    NxObjDesc* desc = Descriptor(stored);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->storageValue, kProps);
  }
  // Converted to a newer version: the converted record's header keeps the
  // stored properties.
  NxRef ref = Store(low++, kItem, 7, {}, kProps);
  const NxRef stored = ref;
  auto* newer = new NewerItem();
  dict_.Add(newer, "Item", kItem, 1);
  newer->SetClassAttr(NxCREATEABLE);
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  ASSERT_EQ(getBuf(buffer, ref, 0, 0x0100, newer), 0);
  EXPECT_EQ(ref.clid.version, 1);
  ASSERT_NE(Descriptor(stored), nullptr);
  EXPECT_EQ(Descriptor(stored)->storageValue, kProps);
  ExpectKeptHeaderAsRead(buffer, stored.oid.B);
}

// The header a read keeps for its caller is taken once, and a change of the
// record through the buffer, or another record, forgets it: the caller
// then reads the record's header itself.
TEST_F(ObjectReadTest, AKeptHeaderGoesWithAChangeOfTheRecord) {
  struct Case {
    const char* what;
    std::function<void(NxPersClassBuffer&)> change;
  };
  const Case cases[] = {
      {"a value put", [](NxPersClassBuffer& b) {
         u32 value = 5;
         (void)b.SetPos(NxRECORD_HEADER_SIZE);
         (void)b.Put(&value, NxU4B_T, 1);
       }},
      {"a header written", [](NxPersClassBuffer& b) {
         NxRecordHeader header;
         (void)b.ReadHeader(header);
         header.flags = NxPROP_CHECK_OUT;
         (void)b.WriteHeader(header);
       }},
      {"a new data length", [](NxPersClassBuffer& b) { b.SetDataLen(NxRECORD_HEADER_SIZE + 8); }},
      {"the record given back", [](NxPersClassBuffer& b) { b.Init(); }},
  };
  u32 low = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref = Store(low++, kItem, 3);
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    NxBucket* bucket = nullptr;
    ASSERT_EQ(admin_->GetBuf(&a_->resource, &buffer, ref, nullptr, nullptr, 1, 0, nullptr, 0,
                             nullptr, nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
              0);
    c.change(buffer);
    NxRecordHeader header;
    EXPECT_FALSE(buffer.TakeKeptHeader(header));
  }
}

// Preloading: a client's read with a collection along the access pattern
// "tree" of the dictionary, whose one path follows the on-demand member
// "next" of the class Node.
class PreloadTest : public nxtest::TreeNodeTest {
 protected:
  ~PreloadTest() override { into_.Clear(&a_->resource); }

  // Installs the dictionary's directory with these limits and activates
  // the pattern in transaction a.
  void Patterns(const std::string& maxDepth, const std::string& maxObjects) {
    InstallPatterns(maxDepth, maxObjects);
    ASSERT_EQ(admin_->ActivateAccessPattern(&a_->resource, "tree"), 0);
    ASSERT_EQ(a_->resource.GetActiveAccessPatternId(), 10);
  }
  // Reads the root for a client into the collection, asking to preload.
  int Preload(NxRef root, const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr) {
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    NxBucket* bucket = nullptr;
    return admin_->GetBuf(&a_->resource, &buffer, root, lock, watch, 1, 0, &into_, 0, nullptr,
                          nullptr, nullptr, nullptr, 0, 0x0008, bucket, nullptr);
  }
  // The objects of the collection (their L), in order.
  std::vector<u32> Collected() {
    std::vector<u32> lows;
    for (unsigned k = 0; k < into_.GetCount(); ++k) {
      NxObjId id;
      lows.push_back(into_.GetSurrogate(static_cast<int>(k), id) == 0 ? id.L : 0);
    }
    return lows;
  }

  NxPCBufCollection into_{16};
};

TEST_F(PreloadTest, MaxPreloadObjectsBoundsTheObjectsLoadedWithTheRoot) {
  for (u32 leaf = 2; leaf <= 6; ++leaf) Node(leaf, {});
  NxRef root = Node(1, {2, 3, 4, 5, 6});
  // Without access patterns: only the root.
  EXPECT_EQ(Preload(root), 0);
  EXPECT_EQ(Collected(), std::vector<u32>({1}));
  into_.Clear(&a_->resource);
  Patterns("5", "3");
  EXPECT_EQ(Preload(root), 0);
  EXPECT_EQ(Collected(), std::vector<u32>({1, 2, 3, 4}));
  EXPECT_EQ(Descriptor(To(5)), nullptr) << "an object past the limit is not touched";
  EXPECT_EQ(Descriptor(To(6)), nullptr);
  EXPECT_EQ(Clients(To(4)), 1);
}

TEST_F(PreloadTest, MaxPreloadDepthZeroReadsOnlyTheRoot) {
  Node(4, {});
  Node(3, {4});
  Node(2, {3});
  NxRef root = Node(1, {2});
  Patterns("0", "100");
  EXPECT_EQ(Preload(root), 0);
  EXPECT_EQ(Collected(), std::vector<u32>({1}));
  EXPECT_EQ(Descriptor(To(2)), nullptr);
}

TEST_F(PreloadTest, MaxPreloadDepthBoundsHowFarReferencesAreFollowed) {
  Node(4, {});
  Node(3, {4});
  Node(2, {3});
  NxRef root = Node(1, {2});
  Patterns("2", "100");
  EXPECT_EQ(Preload(root), 0);
  EXPECT_EQ(Collected(), std::vector<u32>({1, 2, 3}));
  EXPECT_EQ(Descriptor(To(4)), nullptr);
}

TEST_F(PreloadTest, AReferenceToAnObjectGoneNeitherFailsTheRootNorUsesTheCounter) {
  for (u32 leaf = 2; leaf <= 4; ++leaf) Node(leaf, {});
  NxRef root = Node(1, {999, 2, 3, 4});  // 999 is not stored
  Patterns("5", "3");
  EXPECT_EQ(Preload(root), 0);
  EXPECT_EQ(Collected(), std::vector<u32>({1, 2, 3, 4}));
  EXPECT_EQ(Descriptor(To(999)), nullptr) << "the failed sub-read leaves nothing";
}

TEST_F(PreloadTest, ACycleIsReadOnce) {
  Node(3, {3});     // refers to itself
  Node(2, {1, 3});  // back to the root
  NxRef root = Node(1, {2});
  Patterns("5", "100");
  EXPECT_EQ(Preload(root), 0);
  EXPECT_EQ(Collected(), std::vector<u32>({1, 2, 3}));
  EXPECT_EQ(Clients(To(1)), 1);
  EXPECT_EQ(Clients(To(3)), 1);
}

// Plain references are followed implicitly even without access patterns:
// objects the transaction holds already are read again from its records,
// and a cycle among them must end after one walk.
TEST_F(PreloadTest, ACycleOfPlainReferencesEndsWithoutPatterns) {
  NxRef one;
  one.oid.L = 21;
  one.oid.H = 1;
  one.clid = NxClassId(kItem, 0);
  NxRef two = Store(22, kItem, 2, {one});
  one = Store(21, kItem, 1, {two});
  for (NxRef held : {one, two}) {
    NxPersClassBuffer buffer(&a_->resource, NxDEEP);
    ASSERT_EQ(Read(buffer, held), 0);
  }
  NxPersClassBuffer buffer(&a_->resource, NxDEEP);
  NxBucket* bucket = nullptr;
  NxRef root = one;
  EXPECT_EQ(admin_->GetBuf(&a_->resource, &buffer, root, nullptr, nullptr, 1, 0, &into_, 0,
                           nullptr, nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
            0);
  EXPECT_EQ(Collected(), std::vector<u32>({21}));
  EXPECT_EQ(Clients(two), 1);
}

TEST_F(PreloadTest, AFailingPreloadLeavesTheRootWithoutLockWatchOrClient) {
  const NxCommitsAtOnce onDisk;  // the damage meets the stored record on the disk
  Node(2, {});
  Node(3, {}, kMarker);
  NxRef root = Node(1, {2, 3});
  DamageMarker(physical_ + "/objects.dat");
  Patterns("5", "100");
  NxLockSpec write;
  write.mode = NxLK_WRITEvWRITE;
  NxWatchSpec watch;
  watch.mode = NxWATCH_UPDATE;
  EXPECT_EQ(Preload(root, &write, &watch), ERR_NX_CHECKSUM_ERROR);
  EXPECT_EQ(Descriptor(root), nullptr);
  EXPECT_EQ(Descriptor(To(3)), nullptr);
  EXPECT_EQ(Clients(To(2)), 1) << "the record preloaded before the failure stays read";
  EXPECT_EQ(admin_->GetObjMgr()->Count(), 1u);
  // Nothing of the failed read stands in another transaction's way.
  NxPersClassBuffer theirs(&b_->resource, NxDEEP);
  NxRef r = root;
  NxBucket* bucket = nullptr;
  EXPECT_EQ(admin_->GetBuf(&b_->resource, &theirs, r, &write, nullptr, 1, 0, nullptr, 0, nullptr,
                           nullptr, nullptr, nullptr, 0, 0, bucket, nullptr),
            0);
  EXPECT_EQ(Locks(root), 1);
}

TEST_F(PreloadTest, TheDebugSwitchTracesPreloadedRecordsAndTheLimitMet) {
  for (u32 leaf = 2; leaf <= 3; ++leaf) Node(leaf, {});
  NxRef root = Node(1, {2, 3});
  Patterns("5", "1");
  struct Case {
    const char* level;
    const char* line;
  } cases[] = {
      {"1", "[preload:1-2#"},
      {"2", " of 1-1] "},
  };
  for (const Case& c : cases) {
    config_.SetSection("debug", "preload", c.level);
    NxLocalAdminForgetPreloadTrace();
    std::string text;
    {
      nxtest::ConsoleCapture console;
      EXPECT_EQ(Preload(root), 0);
      text = console.text;
    }
    into_.Clear(&a_->resource);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("[preload limited by maxPreloadObjects]"), std::string::npos) << text;
  }
  NxLocalAdminForgetPreloadTrace();
}

TEST_F(PreloadTest, ActivatingAPatternLooksItsNameUp) {
  EXPECT_EQ(admin_->ActivateAccessPattern(&a_->resource, "tree"), 0) << "no directory: no pattern";
  EXPECT_EQ(a_->resource.GetActiveAccessPatternId(), 0);
  Patterns("5", "100");
  struct Case {
    const char* name;
    int rc;
    u16 id;
  } cases[] = {{"tree", 0, 10}, {"forest", ERR_NX_ACCESS_PATTERN_UNKNOWN, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    a_->resource.SetActiveAccessPatternId(7);
    EXPECT_EQ(admin_->ActivateAccessPattern(&a_->resource, c.name), c.rc) << c.name;
    EXPECT_EQ(a_->resource.GetActiveAccessPatternId(), c.id) << c.name;
  }
}

}  // namespace
