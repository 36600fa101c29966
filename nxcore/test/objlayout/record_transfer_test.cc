// Objects to records and back: the stored form of each member kind, which
// referenced objects are stored along at each depth, how load results of
// referenced objects are taken, warnings that must not stop the work and
// damaged records that must not be read past.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtransaction.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Body;
using nxtest::Item;
using nxtest::Laid;
using nxtest::Slot;

using nxtest::InnerData;
using nxtest::OuterData;

u32 U32At(const std::vector<u8>& bytes, size_t at) {
  u32 v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The outer class of the transfer world (see OuterClasses).
class RecordTransfer : public ::testing::Test {
 protected:
  static OuterData Sample() {
    OuterData d;
    d.n = 7;
    d.arr[0] = 1;
    d.arr[1] = -2;
    d.arr[2] = 3;
    d.text = "abc";
    for (int i = 0; i < 3; ++i) d.emb[i] = {10 * (i + 1), static_cast<i16>(-i)};
    d.tr = 5;
    d.st = 6;
    return d;
  }

  // Stores the object into a new record; the store's result.
  int Store(NxPersClassBuffer& rec, OuterData& d) {
    return outer_.StoreBuffer(&d, &rec, NxDEPENDQUALIFIER);
  }

  int Load(NxPersClassBuffer& rec, OuterData& d, int mode = 0) {
    rec.ResetPosition();
    return outer_.GetBuffer(&d, &rec, 0, mode);
  }

  u32 TextLength(NxString& s) {
    return world_.types->DiskLenGet(NxSTRING_T, &s, NX_FORMAT_RECORD, 1);
  }

  nxtest::TransferWorld world_;
  nxtest::OuterClasses classes_{world_};
  Laid<NxMetaPersClass>& target_ = classes_.target;
  Laid<NxMetaNonPersClass>& inner_ = classes_.inner;
  Laid<NxMetaPersClass>& outer_ = classes_.outer;
};

TEST_F(RecordTransfer, EachMemberKindTakesItsStoredForm) {
  auto rec = world_.NewRecord(1);
  OuterData d = Sample();
  ASSERT_EQ(Store(*rec, d), 0);
  const std::vector<u8> body = Body(*rec);
  const u32 text = TextLength(d.text);
  // Offset table: the text right after table and fixed members, the three
  // nested parts (4-byte table and 6 fixed bytes each) after it, the end.
  EXPECT_EQ(U32At(body, 0), 56u);
  EXPECT_EQ(U32At(body, 4), 56u + text);
  EXPECT_EQ(U32At(body, 8), 56u + text + 30);
  ASSERT_EQ(body.size(), 56u + text + 30);
  EXPECT_EQ(U32At(body, 12), 7u);
  // A null pointer is a zero reference of 14 bytes.
  EXPECT_EQ(std::vector<u8>(body.begin() + 16, body.begin() + 30), std::vector<u8>(14, 0));
  // The basic array: its three values one after another.
  EXPECT_EQ(U32At(body, 30), 1u);
  EXPECT_EQ(static_cast<i32>(U32At(body, 34)), -2);
  EXPECT_EQ(U32At(body, 38), 3u);
  // The embedded array: three nested class parts one after another.
  for (u32 i = 0; i < 3; ++i) {
    const size_t part = 56 + text + 10 * i;
    EXPECT_EQ(U32At(body, part), 10u) << i;  // the nested part's end
    EXPECT_EQ(U32At(body, part + 4), 10u * (i + 1)) << i;
  }
}

TEST_F(RecordTransfer, ARecordReadsBackAndLeavesTransientAndStaticMembersAlone) {
  auto rec = world_.NewRecord(1);
  OuterData d = Sample();
  ASSERT_EQ(Store(*rec, d), 0);
  OuterData back;
  back.tr = 77;
  back.st = 78;
  back.ptr = &back;  // a stale pointer is cleared by a load without refresh
  ASSERT_EQ(Load(*rec, back), 0);
  EXPECT_EQ(back.n, 7);
  EXPECT_EQ(std::vector<i32>(back.arr, back.arr + 3), (std::vector<i32>{1, -2, 3}));
  EXPECT_TRUE(back.text == d.text);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back.emb[i].a, d.emb[i].a);
    EXPECT_EQ(back.emb[i].b, d.emb[i].b);
  }
  EXPECT_EQ(back.tr, 77);
  EXPECT_EQ(back.st, 78);
  EXPECT_EQ(back.ptr, nullptr);
  // Null references load as null without asking the object manager.
  EXPECT_EQ(world_.mgr->gets, 0);
}

TEST_F(RecordTransfer, ObjectsBehindPointersAreStoredAlongByDepth) {
  struct Case {
    NxDepthMode depth;
    int plainStores;
    int dependStores;
  };
  const Case cases[] = {
      {NxFLAT, 0, 0}, {NxSHALLOW, 0, 1}, {NxNO_ONDEMAND, 1, 1}, {NxDEEP, 1, 1}};
  for (const Case& c : cases) {
    Item plain(&world_.resource, 50, 300);
    Item depend(&world_.resource, 51, 300);
    OuterData d = Sample();
    d.ptr = &plain;
    d.dep = &depend;
    auto rec = world_.NewRecord(1, c.depth);
    ASSERT_EQ(Store(*rec, d), 0) << c.depth;
    EXPECT_EQ(plain.stores, c.plainStores) << c.depth;
    EXPECT_EQ(depend.stores, c.dependStores) << c.depth;
    if (depend.stores != 0) {
      EXPECT_EQ(depend.storedAt, c.depth);
    }
    // The reference is written whether or not the object went along.
    const std::vector<u8> body = Body(*rec);
    u32 l = 0;
    std::memcpy(&l, body.data() + 16 + 4, 4);  // after the block id
    EXPECT_EQ(l, 50u) << c.depth;
  }
}

TEST_F(RecordTransfer, APointerLoadsItsObjectThroughTheObjectManager) {
  Item plain(&world_.resource, 50, 300);
  OuterData d = Sample();
  d.ptr = &plain;
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(Store(*rec, d), 0);
  world_.mgr->objects[50] = &plain;
  OuterData back;
  ASSERT_EQ(Load(*rec, back, 3), 0);
  EXPECT_EQ(back.ptr, static_cast<void*>(&plain));
  EXPECT_EQ(world_.mgr->lastFlags, 2);  // the refresh bit is not passed on
}

TEST_F(RecordTransfer, LoadResultsOfReferencedObjects) {
  struct Case {
    int loaded;
    int expected;
    bool pointerSet;
  };
  const Case cases[] = {
      {ERR_NX_ALREADY_DELETED, 0, false},
      {ERR_NX_DIFFERENT_SURR, 0, false},
      {ERR_NX_NO_REFERENCE, 0, false},
      {ERR_NX_NO_CLASSDESC, 0, false},
      {ERR_NX_CHECKSUM_ERROR, ERR_NX_SUBOBJECT_CORRUPTED, false},
      {ERR_NX_BUFFER_CORRUPTED, ERR_NX_SUBOBJECT_CORRUPTED, false},
      {ERR_NX_MEMORY, ERR_NX_MEMORY, false},
      {WRN_NX_OBJECT_STORED_FLAT, WRN_NX_OBJECT_STORED_FLAT, true},
  };
  Item plain(&world_.resource, 50, 300);
  OuterData d = Sample();
  d.ptr = &plain;
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(Store(*rec, d), 0);
  world_.mgr->objects[50] = &plain;
  for (const Case& c : cases) {
    world_.mgr->result = c.loaded;
    OuterData back;
    EXPECT_EQ(Load(*rec, back), c.expected) << c.loaded;
    EXPECT_EQ(back.ptr != nullptr, c.pointerSet) << c.loaded;
    // Gone objects leave the rest of the object readable.
    if (c.expected == 0) {
      EXPECT_TRUE(back.text == d.text) << c.loaded;
    }
  }
}

TEST_F(RecordTransfer, RefreshKeepsTheSameObjectAndForgetsAnother) {
  Item plain(&world_.resource, 50, 300);
  Item other(&world_.resource, 60, 300);
  OuterData d = Sample();
  d.ptr = &plain;
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(Store(*rec, d), 0);
  world_.mgr->objects[50] = &plain;

  OuterData same = Sample();
  same.ptr = &plain;
  ASSERT_EQ(Load(*rec, same, 1), 0);
  EXPECT_EQ(same.ptr, static_cast<void*>(&plain));
  EXPECT_EQ(plain.forgets, 0);
  EXPECT_EQ(world_.mgr->gets, 0);

  OuterData elsewhere = Sample();
  elsewhere.ptr = &other;
  ASSERT_EQ(Load(*rec, elsewhere, 1), 0);
  EXPECT_EQ(other.forgets, 1);
  EXPECT_EQ(elsewhere.ptr, static_cast<void*>(&plain));
}

TEST_F(RecordTransfer, AWarningOfAnObjectStoredAlongDoesNotStopTheLaterMembers) {
  Item plain(&world_.resource, 50, 300);
  plain.storeResult = WRN_NX_OBJECT_STORED_FLAT;
  OuterData d = Sample();
  d.ptr = &plain;
  auto rec = world_.NewRecord(1, NxDEEP);
  EXPECT_EQ(Store(*rec, d), WRN_NX_OBJECT_STORED_FLAT);
  world_.mgr->objects[50] = &plain;
  OuterData back;
  ASSERT_EQ(Load(*rec, back), 0);
  EXPECT_EQ(std::vector<i32>(back.arr, back.arr + 3), (std::vector<i32>{1, -2, 3}));
  EXPECT_TRUE(back.text == d.text);
  EXPECT_EQ(back.emb[2].a, 30);
}

TEST_F(RecordTransfer, AnErrorOfAnArrayItemIsNotHiddenByALaterWarning) {
  Laid<NxMetaPersClass> holder;
  world_.handles.Bind(&holder, 220);
  holder.Lay({{nxtest::PointerMember("refs", &target_, 3), 0, 4}}, 0, 42);
  Item first(&world_.resource, 50, 300);
  Item third(&world_.resource, 52, 300);
  first.storeResult = ERR_NX_MEMORY;
  third.storeResult = WRN_NX_OBJECT_STORED_FLAT;
  void* refs[3] = {&first, nullptr, &third};
  auto rec = world_.NewRecord(1, NxDEEP);
  EXPECT_EQ(holder.StoreBuffer(refs, rec.get(), 0), ERR_NX_MEMORY);
  EXPECT_EQ(third.stores, 0);  // the error ends the member
}

TEST_F(RecordTransfer, AnObjectOfAnotherBaseIsNotStoredAlong) {
  nxtest::OpenBase elsewhere;
  nxtest::TransferWorld::Resource foreign(&world_.tm, &elsewhere);
  NxTransResListItem item(&foreign);
  foreign.SetTransResListItem(&item);
  Item plain(&foreign, 50, 300);
  OuterData d = Sample();
  d.ptr = &plain;
  auto rec = world_.NewRecord(1, NxDEEP);
  EXPECT_EQ(Store(*rec, d), ERR_NX_FOREIGN_REFERENCE);
  EXPECT_EQ(plain.stores, 0);
  // Its reference is written all the same.
  u32 l = 0;
  std::memcpy(&l, Body(*rec).data() + 16 + 4, 4);
  EXPECT_EQ(l, 50u);
}

TEST_F(RecordTransfer, AnObjectOfAnotherTransactionIsStoredAlongOnlyWithOneTransaction) {
  // With a current transaction per thread, an object bound to another
  // transaction must not be stored by this one; its reference is written.
  const int status = nxtest::InChild([this] {
    nxtest::StartedKernel kernel;
    if (kernel.result() < 0) return 10;
    NxTransaction other;
    nxtest::TransferWorld::Resource second(&world_.tm, &world_.base);
    second.SetOwner(&other);
    NxTransResListItem item(&second);
    second.SetTransResListItem(&item);
    int failures = 0;
    const struct {
      NxTransactionBehavior behavior;
      int result;
      int stores;
    } cases[] = {{NxTransactionByThread, ERR_NX_TRANSACTION_DIFFERENT, 0},
                 {NxTransactionByObject, ERR_NX_TRANSACTION_DIFFERENT, 0},
                 {NxTransactionByBase, 0, 1}};
    for (const auto& c : cases) {
      pNIXO->transactionBehavior = c.behavior;
      Item plain(&second, 50, 300);
      OuterData d = Sample();
      d.ptr = &plain;
      auto rec = world_.NewRecord(1, NxDEEP);
      if (Store(*rec, d) != c.result) failures |= 1;
      if (plain.stores != c.stores) failures |= 2;
      u32 l = 0;
      std::memcpy(&l, Body(*rec).data() + 16 + 4, 4);
      if (l != 50u) failures |= 4;
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

// A basic member of a class of its own, which reads its value its own way.
class OwnReadMember : public NxTypeMember {
 public:
  int GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) override {
    ++reads;
    const int rc = NxTypeMember::GetBuffer(data, buffer, x, mode);
    if (rc == 0) *static_cast<i32*>(data) += 1000;
    return rc;
  }
  int reads = 0;
};

// A member parameter of a class of its own.
class OwnReadParam : public NxMemberParam {
 public:
  using NxMemberParam::NxMemberParam;
  int GetBuffer(void* object, NxClassBuffer* buffer, int mode) override {
    ++reads;
    return NxMemberParam::GetBuffer(object, buffer, mode);
  }
  int reads = 0;
};

struct ThreeNumbers {
  i32 plain = 0;
  i32 own = 0;
  i32 param = 0;
};

// Three fixed numbers: a plain member, a member of its own class, and a
// plain member under a parameter of its own class.
class ThreeNumbersClass : public nxtest::Laid<NxMetaNonPersClass> {
 public:
  ThreeNumbersClass() {
    own = new OwnReadMember();
    own->SetMemberName("own");
    own->SetTypeId(static_cast<u8>(NxLONG_T));
    own->SetMemSize(4);
    Lay({{nxtest::TypeMember("plain", NxLONG_T), offsetof(ThreeNumbers, plain), 4},
         {own, offsetof(ThreeNumbers, own), 8},
         {nxtest::TypeMember("param", NxLONG_T), offsetof(ThreeNumbers, param), 12}},
        0, 12);
    param = new OwnReadParam(params[2]->GetMember(), offsetof(ThreeNumbers, param), 0);
    param->SetDiskOffset(12);
    delete params[2];
    params[2] = param;
  }
  OwnReadMember* own;
  OwnReadParam* param;
};

TEST_F(RecordTransfer, MembersAndParametersOfDerivedClassesReadTheirOwnWay) {
  // A class part's members are read without the virtual calls only where
  // the parameter and the member are of exactly the basic classes: a
  // class derived from either still reads through its own GetBuffer.
  ThreeNumbersClass cls;
  world_.handles.Bind(&cls, 230);
  auto rec = world_.NewRecord(1);
  ThreeNumbers d{7, 8, 9};
  ASSERT_EQ(cls.StoreBuffer(&d, rec.get(), 0), 0);
  ThreeNumbers back;
  rec->ResetPosition();
  ASSERT_EQ(cls.GetBuffer(&back, rec.get(), 0, 0), 0);
  EXPECT_EQ(back.plain, 7);
  EXPECT_EQ(back.own, 1008);
  EXPECT_EQ(back.param, 9);
  EXPECT_EQ(cls.own->reads, 1);
  EXPECT_EQ(cls.param->reads, 1);
}

TEST_F(RecordTransfer, ARecordCutInsideAnyMemberIsRefusedWithoutReadingPastIt) {
  Item plain(&world_.resource, 50, 300);
  OuterData d = Sample();
  d.ptr = &plain;
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(Store(*rec, d), 0);
  world_.mgr->objects[50] = &plain;
  const u32 full = rec->GetBufInfo()->GetDataLen();
  std::vector<u8> bytes(full);
  std::memcpy(bytes.data(), rec->GetBIData()->GetPtr(0), full);
  for (u32 cut = 12; cut < full; ++cut) {
    auto damaged = world_.NewRecord(100 + cut);
    ASSERT_EQ(damaged->SetPos(0), 0);
    ASSERT_EQ(damaged->Put(bytes.data(), NxBYTE_T, static_cast<int>(cut)), static_cast<int>(cut));
    damaged->SetDataLen(cut);
    OuterData back;
    EXPECT_EQ(Load(*damaged, back), ERR_NX_BUFFER_CORRUPTED) << cut;
  }
}


// A class part of plain basic members only (fixed numbers, an array, two
// texts, a member without items, one of a type nobody knows, a transient
// and a static one), read once on the record's own buffer and once on a
// record of a derived buffer class, which goes through a class part over
// it.
struct FlatData {
  i32 n = 0;
  i32 arr[3] = {};
  NxString text;
  NxString note;
  i16 s = 0;
  i32 none = 0;
  i32 odd = 0;
  i32 tr = 0;
  i32 st = 0;
};

class FlatClass : public nxtest::Laid<NxMetaPersClass> {
 public:
  FlatClass() {
    auto* none = nxtest::TypeMember("none", NxLONG_T);
    none->SetNumArrItems(0);
    auto* tr = nxtest::TypeMember("tr", NxLONG_T);
    tr->SetModifier(NxTRANSIENTQUALIFIER);
    auto* st = nxtest::TypeMember("st", NxLONG_T);
    st->SetStorageClass(NxSTATIC);
    // Variable: text (slot 0), note (slot 4); fixed: n at 12, arr at 16,
    // s at 28, the member without items and the unknown type at 30.
    Lay({{nxtest::TypeMember("n", NxLONG_T), offsetof(FlatData, n), 12},
         {nxtest::ArrayMember("arr", NxLONG_T, 4, 3), offsetof(FlatData, arr), 16},
         {nxtest::TypeMember("text", NxSTRING_T, sizeof(NxString)), offsetof(FlatData, text), 0},
         {nxtest::TypeMember("s", NxSHORT_T, 2), offsetof(FlatData, s), 28},
         {nxtest::TypeMember("note", NxSTRING_T, sizeof(NxString)), offsetof(FlatData, note), 4},
         {none, offsetof(FlatData, none), 30},
         {nxtest::TypeMember("odd", static_cast<char>(-3)), offsetof(FlatData, odd), 30},
         {tr, offsetof(FlatData, tr), 30},
         {st, offsetof(FlatData, st), 30}},
        2, 18);
  }
};

// A record buffer of a class of its own: a class part over it is read the
// general way.
class OtherRecord : public NxPersClassBuffer {
 public:
  using NxPersClassBuffer::NxPersClassBuffer;
};

// What a load of a flat part answered, and how it left the record.
struct FlatRead {
  int rc = 0;
  u32 pos = 0;
  bool damaged = false;
  FlatData d;
};

class FlatRecords : public ::testing::Test {
 protected:
  // A record of class R holding the bytes (header included).
  // The record's data may end before the bytes it holds (dataLen below
  // their count), as a recycled record's memory outlasts a shorter record.
  template <class R>
  std::unique_ptr<R> RecordOf(const std::vector<u8>& bytes, u32 l, size_t dataLen) {
    NxObjId id;
    id.L = l;
    u16 found = 0;
    auto rec = std::make_unique<R>(&world_.resource, id, 0, 0, found, NxFLAT);
    EXPECT_EQ(rec->SetPos(0), 0);
    EXPECT_EQ(rec->Put(const_cast<u8*>(bytes.data()), NxBYTE_T, static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    rec->SetDataLen(static_cast<u32>(dataLen + rec->GetBufInfo()->GetPrefixSize()));
    EXPECT_EQ(rec->GetBufInfo()->GetDataLen(), dataLen);
    return rec;
  }

  template <class R>
  FlatRead Load(const std::vector<u8>& bytes) {
    return Load<R>(bytes, bytes.size());
  }

  template <class R>
  FlatRead Load(const std::vector<u8>& bytes, size_t dataLen) {
    auto rec = RecordOf<R>(bytes, ++next_, dataLen);
    FlatRead out;
    out.d.tr = 77;
    out.d.st = 78;
    out.d.none = 79;
    out.d.odd = 80;
    rec->ResetPosition();
    out.rc = cls_.GetBuffer(&out.d, rec.get(), 0, 0);
    out.pos = rec->GetPos();
    out.damaged = rec->GetBufInfo()->IsDamaged();
    return out;
  }

  // The stored sample, header included.
  std::vector<u8> Sample() {
    FlatData d;
    d.n = 7;
    d.arr[0] = 1;
    d.arr[1] = -2;
    d.arr[2] = 3;
    d.text = "first text";
    d.note = "n";
    d.s = -5;
    auto rec = world_.NewRecord(1);
    EXPECT_EQ(cls_.StoreBuffer(&d, rec.get(), 0), 0);
    const u32 full = rec->GetBufInfo()->GetDataLen();
    const u8* p = rec->GetBIData()->GetPtr(rec->GetBufInfo()->GetPrefixSize());
    return std::vector<u8>(p, p + full);
  }

  static void ExpectSame(const FlatRead& direct, const FlatRead& general, const char* what) {
    EXPECT_EQ(direct.rc, general.rc) << what;
    EXPECT_EQ(direct.pos, general.pos) << what;
    EXPECT_EQ(direct.damaged, general.damaged) << what;
    EXPECT_EQ(direct.d.n, general.d.n) << what;
    EXPECT_EQ(std::vector<i32>(direct.d.arr, direct.d.arr + 3),
              std::vector<i32>(general.d.arr, general.d.arr + 3))
        << what;
    EXPECT_TRUE(direct.d.text == general.d.text) << what;
    EXPECT_TRUE(direct.d.note == general.d.note) << what;
    EXPECT_EQ(direct.d.s, general.d.s) << what;
    EXPECT_EQ(direct.d.none, 79) << what;
    EXPECT_EQ(direct.d.odd, 80) << what;
    EXPECT_EQ(direct.d.tr, 77) << what;
    EXPECT_EQ(direct.d.st, 78) << what;
  }

  nxtest::TransferWorld world_;
  FlatClass cls_;
  u32 next_ = 100;
};

TEST_F(FlatRecords, APartReadOnTheRecordItselfGivesWhatAPartOverItGives) {
  const std::vector<u8> bytes = Sample();
  const FlatRead direct = Load<NxPersClassBuffer>(bytes);
  ASSERT_EQ(direct.rc, 0);
  EXPECT_EQ(direct.d.n, 7);
  EXPECT_EQ(std::vector<i32>(direct.d.arr, direct.d.arr + 3), (std::vector<i32>{1, -2, 3}));
  EXPECT_TRUE(direct.d.text == NxString("first text"));
  EXPECT_TRUE(direct.d.note == NxString("n"));
  EXPECT_EQ(direct.d.s, -5);
  // The record is left at the part's end: the whole record here.
  EXPECT_EQ(direct.pos, bytes.size());
  ExpectSame(direct, Load<OtherRecord>(bytes), "whole");
}

TEST_F(FlatRecords, DamagedPartsAnswerOnTheRecordItselfAsThroughAPartOverIt) {
  const std::vector<u8> bytes = Sample();
  // Cut after every byte past the header.
  for (size_t cut = 12; cut < bytes.size(); ++cut) {
    const std::vector<u8> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const FlatRead direct = Load<NxPersClassBuffer>(part);
    EXPECT_EQ(direct.rc, ERR_NX_BUFFER_CORRUPTED) << cut;
    ExpectSame(direct, Load<OtherRecord>(part), ("cut " + std::to_string(cut)).c_str());
    // The same data length over all the record's bytes: nothing behind the
    // data is read.
    const FlatRead shorter = Load<NxPersClassBuffer>(bytes, cut);
    EXPECT_EQ(shorter.rc, ERR_NX_BUFFER_CORRUPTED) << "data " << cut;
    ExpectSame(shorter, Load<OtherRecord>(bytes, cut), ("data " + std::to_string(cut)).c_str());
  }
  // Each byte of the offset table and of the fixed members at the largest
  // value and at zero: offsets past the record, offsets into the header
  // part, lengths of texts that run past it.
  for (size_t at = 12; at < bytes.size(); ++at) {
    for (u8 value : {u8{0xFF}, u8{0}, u8{0x7F}}) {
      std::vector<u8> changed = bytes;
      changed[at] = value;
      const std::string what = "byte " + std::to_string(at) + " = " + std::to_string(value);
      ExpectSame(Load<NxPersClassBuffer>(changed), Load<OtherRecord>(changed), what.c_str());
    }
  }
}


struct TwoNumbers {
  i32 a = 0;
  i32 b = 0;
};

TEST_F(FlatRecords, APartLaidOutAgainIsReadByItsNewLayoutNotByTheLastLoads) {
  // The first load of a class keeps how its members are read; new member
  // parameters (a new layout of the class) must not be read by the old way.
  nxtest::Laid<NxMetaPersClass> cls;
  auto lay = [&](u32 slotA, u32 slotB) {
    cls.Lay({{nxtest::TypeMember("a", NxLONG_T), offsetof(TwoNumbers, a), slotA},
             {nxtest::TypeMember("b", NxLONG_T), offsetof(TwoNumbers, b), slotB}},
            0, 8);
  };
  auto storeAndLoad = [&](TwoNumbers d, u32 l) {
    auto rec = world_.NewRecord(l);
    EXPECT_EQ(cls.StoreBuffer(&d, rec.get(), 0), 0);
    TwoNumbers back;
    rec->ResetPosition();
    EXPECT_EQ(cls.GetBuffer(&back, rec.get(), 0, 0), 0);
    return std::make_pair(back.a, back.b);
  };
  lay(4, 8);
  EXPECT_EQ(storeAndLoad({1, 2}, 1), std::make_pair(1, 2));
  lay(8, 4);
  EXPECT_EQ(storeAndLoad({3, 4}, 2), std::make_pair(3, 4));
}

}  // namespace
