// Records of an older class version brought to the current layout:
// members matched by name, values converted between types, arrays that
// grow and shrink, references moving between pointers, references loaded
// on demand and sets, and references to objects of a wrong class.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Item;
using nxtest::Laid;

struct OldData {
  i32 keep = 11;
  i32 oldName = 12;
  i32 num = 42;
  i32 grow[3] = {1, 2, 3};
  i32 shrink[5] = {1, 2, 3, 4, 5};
  i32 moved = 9;
  void* ptr = nullptr;
  void* odref = nullptr;
};

struct NewData {
  i32 keep = -1;
  i32 newName = -1;
  double num = -1;
  i32 grow[5] = {-1, -1, -1, -1, -1};
  i32 shrink[3] = {-1, -1, -1};
  i32 moved = -1;
};

NxTypeMember* Declared(NxTypeMember* m, u16 classNumber) {
  m->SetDeclaringClass(NxClassIdentifier(0, classNumber, nullptr));
  return m;
}

NxRef Ref(u32 l, u16 classNumber) {
  NxRef r;
  r.oid.L = l;
  r.clid = NxClassId(classNumber, 0);
  return r;
}

class RecordConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.base.SetRunningMode(NxRM_VERSIONING);  // the base's own map
    world_.handles.Bind(&target_, 300);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&derived_, 301);
    derived_.Lay({}, 0, 0);
    (void)target_.AppendDerived(derived_.GetHandle());
    world_.handles.Bind(&refSet_, 310);
    ASSERT_EQ(refSet_.SetDesc(&target_), 0);
    world_.handles.Bind(&onDemand_, 320);
    onDemand_.SetRefHandle(target_.GetHandle());

    // Version 1: one variable member (the set of references, slot 0).
    world_.handles.Bind(&old_, 200, 1);
    old_.Lay({{Declared(nxtest::TypeMember("keep", NxLONG_T), 200), offsetof(OldData, keep), 8},
              {Declared(nxtest::TypeMember("oldName", NxLONG_T), 200),
               offsetof(OldData, oldName), 12},
              {Declared(nxtest::TypeMember("num", NxLONG_T), 200), offsetof(OldData, num), 16},
              {Declared(nxtest::ArrayMember("grow", NxLONG_T, 4, 3), 200),
               offsetof(OldData, grow), 20},
              {Declared(nxtest::ArrayMember("shrink", NxLONG_T, 4, 5), 200),
               offsetof(OldData, shrink), 32},
              {Declared(nxtest::TypeMember("moved", NxLONG_T), 150), offsetof(OldData, moved),
               52},
              {nxtest::PointerMember("ptr", &target_), offsetof(OldData, ptr), 56},
              {SetMember("refs"), 0, 0},
              {nxtest::PointerMember("odref", &target_), offsetof(OldData, odref), 70}},
             1, 76);
    // Version 2: the pointer became a set, the set a pointer, the third
    // reference one loaded on demand.
    world_.handles.Bind(&now_, 200, 2);
    now_.Lay({{Declared(nxtest::TypeMember("keep", NxLONG_T), 200), offsetof(NewData, keep), 8},
              {Declared(nxtest::TypeMember("newName", NxLONG_T), 200),
               offsetof(NewData, newName), 12},
              {Declared(nxtest::TypeMember("num", NxDOUBLE_T, 8), 200), offsetof(NewData, num),
               16},
              {Declared(nxtest::ArrayMember("grow", NxLONG_T, 4, 5), 200),
               offsetof(NewData, grow), 24},
              {Declared(nxtest::ArrayMember("shrink", NxLONG_T, 4, 3), 200),
               offsetof(NewData, shrink), 44},
              {Declared(nxtest::TypeMember("moved", NxLONG_T), 200), offsetof(NewData, moved),
               56},
              {SetMember("ptr"), 0, 0},
              {nxtest::PointerMember("refs", &target_), 0, 60},
              {OnDemandMember("odref"), 0, 74}},
             1, 80);
    // The basic members of version 2 alone, to read them back.
    world_.handles.Bind(&reader_, 200, 2);
    reader_.Lay({{nxtest::TypeMember("keep", NxLONG_T), offsetof(NewData, keep), 8},
                 {nxtest::TypeMember("newName", NxLONG_T), offsetof(NewData, newName), 12},
                 {nxtest::TypeMember("num", NxDOUBLE_T, 8), offsetof(NewData, num), 16},
                 {nxtest::ArrayMember("grow", NxLONG_T, 4, 5), offsetof(NewData, grow), 24},
                 {nxtest::ArrayMember("shrink", NxLONG_T, 4, 3), offsetof(NewData, shrink), 44},
                 {nxtest::TypeMember("moved", NxLONG_T), offsetof(NewData, moved), 56}},
                1, 80);
  }

  NxContainerMember* SetMember(const char* name) {
    auto* m = new NxContainerMember();
    m->SetMemberName(name);
    m->SetHandle(refSet_.GetHandle());
    return m;
  }
  NxOnDemandMember* OnDemandMember(const char* name) {
    auto* m = new NxOnDemandMember();
    m->SetMemberName(name);
    m->SetHandle(onDemand_.GetHandle());
    return m;
  }

  // Writes the old record: the members through the old class, then the
  // set of references by hand (its slot is 0).
  std::unique_ptr<NxPersClassBuffer> OldRecord(OldData& d, const std::vector<NxRef>& set) {
    auto rec = world_.NewRecord(1);
    {
      NxClassBuffer part(rec.get(), 1, 76, 0);
      for (u32 k = 0; k < old_.GetNumMemberParams(); ++k) {
        NxMemberParam* p = old_.GetMemberParamAt(k);
        if (p->GetMember()->GetMemberName() == NxString("refs")) {
          EXPECT_EQ(part.WriteMemberStart(0), 0);
          u32 n = static_cast<u32>(set.size());
          EXPECT_EQ(part.Put(&n, NxU4B_T, 1), 4);
          for (NxRef r : set) {
            EXPECT_EQ(part.Put(&r, NxREF_T, 1), 14);
          }
        } else {
          EXPECT_EQ(p->StoreBuffer(&d, &part), 0);
        }
      }
      EXPECT_EQ(part.SaveEnd(), 0);
    }
    return rec;
  }

  int Convert(NxPersClassBuffer& oldRec, NxPersClassBuffer& newRec) {
    oldRec.ResetPosition();
    newRec.ResetPosition();
    return now_.ConvertBuffer(&oldRec, &newRec, &old_);
  }

  // The references stored at a slot of the new record: a set's count and
  // elements, or one reference.
  std::vector<NxRef> RefsAt(NxPersClassBuffer& rec, u32 slot, bool isSet) {
    rec.ResetPosition();
    NxClassBuffer part(&rec, 1, 80, 1);
    EXPECT_EQ(part.ReadMemberStart(slot), 0);
    u32 n = 1;
    if (isSet) {
      EXPECT_EQ(part.Get(&n, NxU4B_T, 1), 4);
    }
    std::vector<NxRef> refs(n);
    for (NxRef& r : refs) {
      EXPECT_EQ(part.Get(&r, NxREF_T, 1), 14);
    }
    return refs;
  }

  nxtest::TransferWorld world_;
  Laid<NxMetaPersClass> target_, derived_, old_, now_, reader_;
  NxMetaPersClassSet refSet_;
  NxMetaOnDemand onDemand_;
};

TEST_F(RecordConversion, MembersKeepTheirValuesWhereTheyStillMatch) {
  Item first(&world_.resource, 50, 300);
  OldData d;
  d.ptr = &first;
  auto oldRec = OldRecord(d, {Ref(60, 300), Ref(61, 300)});
  auto newRec = world_.NewRecord(2);
  ASSERT_EQ(Convert(*oldRec, *newRec), 0);
  NewData back;
  newRec->ResetPosition();
  ASSERT_EQ(reader_.GetBuffer(&back, newRec.get(), 0, 0), 0);
  EXPECT_EQ(back.keep, 11);
  EXPECT_EQ(back.newName, 0);  // renamed: the default, the old value dropped
  EXPECT_EQ(back.num, 42.0);   // int to double through the type manager
  EXPECT_EQ(std::vector<i32>(back.grow, back.grow + 5), (std::vector<i32>{1, 2, 3, 0, 0}));
  EXPECT_EQ(std::vector<i32>(back.shrink, back.shrink + 3), (std::vector<i32>{1, 2, 3}));
  EXPECT_EQ(back.moved, 9);  // moved from the base into the class: matched by name
}

TEST_F(RecordConversion, ReferencesMoveBetweenPointersSetsAndReferencesOnDemand) {
  Item first(&world_.resource, 50, 300);
  Item loaded(&world_.resource, 70, 300);
  OldData d;
  d.ptr = &first;
  d.odref = &loaded;
  auto oldRec = OldRecord(d, {Ref(60, 300), Ref(61, 300)});
  auto newRec = world_.NewRecord(2);
  ASSERT_EQ(Convert(*oldRec, *newRec), 0);
  // The pointer became a set of one element.
  std::vector<NxRef> set = RefsAt(*newRec, 0, true);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].oid.L, 50u);
  // The set became a pointer to its first element.
  std::vector<NxRef> first60 = RefsAt(*newRec, 60, false);
  EXPECT_EQ(first60[0].oid.L, 60u);
  // The pointer became a reference loaded on demand.
  EXPECT_EQ(RefsAt(*newRec, 74, false)[0].oid.L, 70u);
}

TEST_F(RecordConversion, NullAndEmptyReferencesStayNull) {
  OldData d;
  auto oldRec = OldRecord(d, {});
  auto newRec = world_.NewRecord(2);
  ASSERT_EQ(Convert(*oldRec, *newRec), 0);
  std::vector<NxRef> set = RefsAt(*newRec, 0, true);
  ASSERT_EQ(set.size(), 1u);  // one null reference
  EXPECT_TRUE(set[0].oid.IsNull());
  EXPECT_TRUE(RefsAt(*newRec, 60, false)[0].oid.IsNull());
}

TEST_F(RecordConversion, WithTheSettingAReferenceToAnotherClassLosesItsObjectId) {
  world_.base.SetClearWrongTypeRefsDuringVersioning(1);
  Item wrong(&world_.resource, 50, 400);
  OldData d;
  d.ptr = &wrong;
  // The set's first element is of a class derived from the target.
  auto oldRec = OldRecord(d, {Ref(60, 301)});
  auto newRec = world_.NewRecord(2);
  ASSERT_EQ(Convert(*oldRec, *newRec), 0);
  NxRef cleared = RefsAt(*newRec, 0, true)[0];
  EXPECT_TRUE(cleared.oid.IsNull());
  EXPECT_EQ(cleared.clid.classNumber, 400);  // the class id stays
  EXPECT_EQ(RefsAt(*newRec, 60, false)[0].oid.L, 60u);

  // Without the setting the reference is copied as it is.
  world_.base.SetClearWrongTypeRefsDuringVersioning(0);
  auto again = world_.NewRecord(3);
  ASSERT_EQ(Convert(*oldRec, *again), 0);
  EXPECT_EQ(RefsAt(*again, 0, true)[0].oid.L, 50u);
}

TEST_F(RecordConversion, AValueThatCannotBeConvertedEndsTheConversion) {
  Laid<NxMetaPersClass> oldOne, newOne;
  world_.handles.Bind(&oldOne, 230, 1);
  world_.handles.Bind(&newOne, 230, 2);
  // A type the type manager does not know cannot be converted.
  oldOne.Lay({{nxtest::TypeMember("v", static_cast<char>(60)), 0, 4}}, 0, 4);
  newOne.Lay({{nxtest::TypeMember("v", NxDOUBLE_T, 8), 0, 4}}, 0, 8);
  auto oldRec = world_.NewRecord(1);
  {
    NxClassBuffer part(oldRec.get(), 0, 4, 0);
    i32 raw = 5;
    ASSERT_EQ(part.WriteMemberStart(4), 0);
    ASSERT_EQ(part.Put(&raw, NxLONG_T, 1), 4);
    ASSERT_EQ(part.SaveEnd(), 0);
  }
  auto newRec = world_.NewRecord(2);
  oldRec->ResetPosition();
  EXPECT_EQ(newOne.ConvertBuffer(oldRec.get(), newRec.get(), &oldOne), ERR_NX_CONVERSION_FAILED);
}

TEST_F(RecordConversion, AnOldRecordCutShortIsRefused) {
  Item first(&world_.resource, 50, 300);
  OldData d;
  d.ptr = &first;
  auto full = OldRecord(d, {Ref(60, 300), Ref(61, 300)});
  const u32 len = full->GetBufInfo()->GetDataLen();
  std::vector<u8> bytes(len);
  std::memcpy(bytes.data(), full->GetBIData()->GetPtr(0), len);
  for (u32 cut = 12; cut < len; ++cut) {
    auto oldRec = world_.NewRecord(500 + cut);
    ASSERT_EQ(oldRec->SetPos(0), 0);
    ASSERT_EQ(oldRec->Put(bytes.data(), NxBYTE_T, static_cast<int>(cut)), static_cast<int>(cut));
    oldRec->SetDataLen(cut);
    auto newRec = world_.NewRecord(2000 + cut);
    EXPECT_EQ(Convert(*oldRec, *newRec), ERR_NX_BUFFER_CORRUPTED) << cut;
  }
}

TEST_F(RecordConversion, WithoutAConversionMapNothingIsConverted) {
  world_.base.ResetRunningMode(NxRM_VERSIONING);  // the dictionary's map: none here
  OldData d;
  auto oldRec = OldRecord(d, {});
  auto newRec = world_.NewRecord(2);
  EXPECT_EQ(Convert(*oldRec, *newRec), ERR_NX_MEMORY);
}

}  // namespace
