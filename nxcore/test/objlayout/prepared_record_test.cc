// Records of classes laid out by a real prepare: what the record transfer
// writes and reads, and what conversion to a newer version makes of it,
// must agree with the member slots, the offset table and the memory
// offsets that prepare computes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "nxcore/test/objlayout/class_instance.h"
#include "nxcore/test/objlayout/transfer_fixture.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::Body;
using nxtest::Instance;
using nxtest::Item;

// The index k counts members in the order they were added to the class: in Owner 0 is n, 1 text, 2
// arr, 3 pointer, 4 point and 5 ref. Reordering SetUp shifts the indexes used in the tests.
u32 MemOffset(NxMetaClass* cls, u32 k) { return cls->GetMemberParamAt(k)->GetMemOffset(); }
u32 DiskOffset(NxMetaClass* cls, u32 k) { return cls->GetMemberParamAt(k)->GetDiskOffset(); }

// Copies with memcpy because a record offset need not be aligned for T. A read past the end fails
// the test but yields a zero value, so the remaining checks still run without touching foreign
// memory.
template <class T>
T At(const std::vector<u8>& bytes, size_t at) {
  T v{};
  EXPECT_LE(at + sizeof(T), bytes.size());
  if (at + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// gtest builds a fresh fixture for each test, so a class that one test adds to the dictionary is
// not in the dictionary of the next.
class PreparedRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    point_ = dict_.Add(new NxMetaNonPersClass(), "Point", 100);
    dict_.Basic(point_, "x", Nx4B_T);
    dict_.Basic(point_, "y", Nx2B_T);
    target_ = dict_.PersClass("Target", 101);
    auto* onDemand = dict_.Add(new NxMetaOnDemand(), "TargetRef", 102);
    NxString targetName("Target");
    onDemand->SetLinkName(targetName);

    owner_ = dict_.PersClass("Owner", 104);
    n_ = dict_.Basic(owner_, "n", Nx4B_T);
    text_ = dict_.Basic(owner_, "text", NxSTRING_T);
    arr_ = dict_.Basic(owner_, "arr", Nx4B_T);
    // Three items of 4 bytes lie inside the object itself, so Fill can index them from the address
    // of the first.
    arr_->SetModifier(NxARRAYMODIFIER);
    arr_->SetNumArrItems(3);
    pointer_ = dict_.Member<NxPersClassMember>(owner_, "pointer", "Target");
    // The object holds an address here, not an embedded Target; Fill stores an Item pointer or
    // null in it.
    pointer_->SetAccMeth(NxINDIRECT);
    point_m_ = dict_.Member<NxNonPersClassMember>(owner_, "point", "Point");
    ref_ = dict_.Member<NxOnDemandMember>(owner_, "ref", "TargetRef");
    // Must come after the last member is added, since the tests take their offsets from its
    // result. A fatal failure here keeps the test body from running.
    ASSERT_EQ(owner_->Prepare(), 0);
    ASSERT_EQ(owner_->GetState(), NxREADYFORWORK);
    // Fill assigns a whole NxOnDemand into this slot; a smaller slot would let it overwrite what
    // lies behind.
    ASSERT_GE(ref_->GetMemSize(), sizeof(NxOnDemand));
  }

  // 101 is the number Target was added with; the offset test looks for it again in the stored
  // reference.
  NxRef RefTo(u32 l) {
    NxRef r;
    r.oid.L = l;
    r.clid = NxClassId(101, 0);
    return r;
  }

  // Writes through the prepared memory offsets, so each Field type must match its member.
  // Assigning the string and the reference needs objects already constructed in those slots. A
  // null target is allowed and leaves the pointer empty.
  void Fill(Instance& o, Item* target) {
    o.Field<i32>(n_) = 7;
    o.Field<NxString>(text_) = "abc";
    for (int i = 0; i < 3; ++i) (&o.Field<i32>(arr_))[i] = 10 * (i + 1);
    o.Field<void*>(pointer_) = target;
    // The embedded part is laid out by prepare too.
    char* point = &o.Field<char>(point_m_);
    *reinterpret_cast<i32*>(point + MemOffset(point_, 0)) = -4;
    *reinterpret_cast<i16*>(point + MemOffset(point_, 1)) = 5;
    o.Field<NxOnDemand>(ref_) = NxOnDemand(&world_.resource, RefTo(60));
  }

  nxtest::LinkDict dict_;
  nxtest::TransferWorld world_;
  NxMetaNonPersClass* point_ = nullptr;
  NxMetaPersClass* target_ = nullptr;
  NxMetaPersClass* owner_ = nullptr;
  NxTypeMember* n_ = nullptr;
  NxTypeMember* text_ = nullptr;
  NxTypeMember* arr_ = nullptr;
  NxPersClassMember* pointer_ = nullptr;
  NxNonPersClassMember* point_m_ = nullptr;
  NxOnDemandMember* ref_ = nullptr;
};

TEST_F(PreparedRecord, EveryMemberKindReadsBackThroughThePreparedLayout) {
  Item target(&world_.resource, 50, 101);
  // Entered under the number the item was built with, 50, because the read below is expected to
  // return this very address.
  world_.mgr->objects[50] = &target;
  Instance o(owner_, {text_}, ref_);
  Fill(o, &target);
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(owner_->StoreBuffer(o.Data(), rec.get(), NxDEPENDQUALIFIER), 0);

  // A second instance, so the values checked below come from the record and not from the object
  // that was stored.
  Instance back(owner_, {text_}, ref_);
  rec->ResetPosition();
  ASSERT_EQ(owner_->GetBuffer(back.Data(), rec.get(), 0, 0), 0);
  EXPECT_EQ(back.Field<i32>(n_), 7);
  EXPECT_STREQ(back.Field<NxString>(text_).StrGet(), "abc");
  for (int i = 0; i < 3; ++i) EXPECT_EQ((&back.Field<i32>(arr_))[i], 10 * (i + 1)) << i;
  EXPECT_EQ(back.Field<void*>(pointer_), static_cast<void*>(&target));
  const char* point = &back.Field<char>(point_m_);
  EXPECT_EQ(*reinterpret_cast<const i32*>(point + MemOffset(point_, 0)), -4);
  EXPECT_EQ(*reinterpret_cast<const i16*>(point + MemOffset(point_, 1)), 5);
  // Only the reference is compared; no object 60 is entered in the manager.
  EXPECT_EQ(back.Field<NxOnDemand>(ref_).GetRef().oid.L, 60u);
}

// Stores with a null target so that the pointer's slot has predictable bytes. Offsets into body
// count from the first table word, and those of the embedded part from that part's own start.
TEST_F(PreparedRecord, TheRecordFollowsTheOffsetTableThatPrepareComputed) {
  Instance o(owner_, {text_}, ref_);
  Fill(o, nullptr);
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(owner_->StoreBuffer(o.Data(), rec.get(), 0), 0);
  const std::vector<u8> body = Body(*rec);
  // One variable member (the text): its table entry, then the end offset.
  ASSERT_EQ(owner_->GetNumVarParams(), 1u);
  ASSERT_EQ(DiskOffset(owner_, 1), 0u) << "the text's slot is the table's first entry";
  const u32 textAt = At<u32>(body, 0);
  EXPECT_EQ(At<u32>(body, 4), body.size()) << "the end offset";
  // The 8 is two 4-byte words: one entry for the text and one for the end offset.
  EXPECT_EQ(textAt, 8 + owner_->GetFixedParamSize()) << "behind the table and the fixed members";
  // The fixed members at the slots prepare gave them.
  EXPECT_EQ(At<i32>(body, DiskOffset(owner_, 0)), 7);
  // The items are packed 4 bytes apart: 10 at the slot, 20 at +4, 30 at +8.
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(At<i32>(body, DiskOffset(owner_, 2) + 4 * i), 10 * (i + 1));
  const u32 pointerAt = DiskOffset(owner_, 3);
  for (u32 i = 0; i < 14; ++i) EXPECT_EQ(At<u8>(body, pointerAt + i), 0) << "null pointer byte " << i;
  // The embedded part: its own table (the end offset), then x and y.
  const u32 pointAt = DiskOffset(owner_, 4);
  // 10 is the 4-byte end offset plus 4 bytes for x and 2 for y; with no variable member the table
  // has just that one word.
  EXPECT_EQ(At<u32>(body, pointAt), 10u);
  EXPECT_EQ(At<i32>(body, pointAt + DiskOffset(point_, 0)), -4);
  EXPECT_EQ(At<i16>(body, pointAt + DiskOffset(point_, 1)), 5);
  const u32 refAt = DiskOffset(owner_, 5);
  EXPECT_EQ(At<u32>(body, refAt + 4), 60u) << "the reference's object number";
  EXPECT_EQ(At<u16>(body, refAt + 12), 101) << "its class number";
  // The class number at +12 takes 2 bytes, which makes the slot 14 long. Equality also proves
  // there is no gap before the text.
  EXPECT_EQ(refAt + 14, textAt) << "the last fixed member ends where the text begins";
}

// Version 1 also leaves out pointer, point and ref, so conversion has to pass over old members
// that have no counterpart.
TEST_F(PreparedRecord, AnOlderVersionsRecordConvertsToThePreparedNewLayout) {
  // Version 1 reorders the members, widens n, grows the array, adds one.
  NxMetaPersClass* now = dict_.Add(new NxMetaPersClass(), "Owner", 104, 1);
  now->SetClassAttr(NxCREATEABLE);
  NxTypeMember* text = dict_.Basic(now, "text", NxSTRING_T);
  NxTypeMember* n = dict_.Basic(now, "n", NxDOUBLE_T);
  NxTypeMember* arr = dict_.Basic(now, "arr", Nx4B_T);
  arr->SetModifier(NxARRAYMODIFIER);
  arr->SetNumArrItems(5);
  NxTypeMember* added = dict_.Basic(now, "added", Nx4B_T);
  ASSERT_EQ(now->Prepare(), 0);
  world_.base.SetRunningMode(NxRM_VERSIONING);

  Instance o(owner_, {text_}, ref_);
  Fill(o, nullptr);
  auto oldRec = world_.NewRecord(1);
  ASSERT_EQ(owner_->StoreBuffer(o.Data(), oldRec.get(), 0), 0);
  auto newRec = world_.NewRecord(2);  // a record of its own: ids share records
  oldRec->ResetPosition();
  newRec->ResetPosition();
  // Called on the new class: source record first, then the destination, then the old class, whose
  // layout describes the source.
  ASSERT_EQ(now->ConvertBuffer(oldRec.get(), newRec.get(), owner_), 0);

  Instance back(now, {text}, nullptr);
  newRec->ResetPosition();
  ASSERT_EQ(now->GetBuffer(back.Data(), newRec.get(), 0, 0), 0);
  EXPECT_STREQ(back.Field<NxString>(text).StrGet(), "abc");
  EXPECT_EQ(back.Field<double>(n), 7.0);
  const i32* items = &back.Field<i32>(arr);
  // The three old items keep their places and the two added ones are zero.
  EXPECT_EQ(std::vector<i32>(items, items + 5), (std::vector<i32>{10, 20, 30, 0, 0}));
  EXPECT_EQ(back.Field<i32>(added), 0) << "a new member gets its default";
}

// The members of Named are used directly on a Tagged instance, so the inherited part must keep
// valid offsets inside the derived object.
TEST_F(PreparedRecord, AnInheritedPartComesFirstAndReadsBack) {
  // A base with a text and a number, a derived class with its own text:
  // two variable members, the base's first in the table.
  NxMetaPersClass* named = dict_.PersClass("Named", 110);
  NxTypeMember* name = dict_.Basic(named, "name", NxSTRING_T);
  NxTypeMember* id = dict_.Basic(named, "id", Nx4B_T);
  NxMetaPersClass* tagged = dict_.PersClass("Tagged", 111);
  dict_.Base(tagged, "Named");
  NxTypeMember* tag = dict_.Basic(tagged, "tag", NxSTRING_T);
  ASSERT_EQ(tagged->Prepare(), 0);
  ASSERT_EQ(tagged->GetNumVarParams(), 2u);

  Instance o(tagged, {name, tag}, nullptr);
  o.Field<NxString>(name) = "first";
  o.Field<i32>(id) = 42;
  o.Field<NxString>(tag) = "second";
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(tagged->StoreBuffer(o.Data(), rec.get(), 0), 0);
  const std::vector<u8> body = Body(*rec);
  // The table has three words: name's start at 0, tag's start at 4 and the end offset at 8.
  EXPECT_LT(At<u32>(body, 0), At<u32>(body, 4)) << "the base's text is written first";
  EXPECT_EQ(At<u32>(body, 8), body.size()) << "the end offset";

  Instance back(tagged, {name, tag}, nullptr);
  rec->ResetPosition();
  ASSERT_EQ(tagged->GetBuffer(back.Data(), rec.get(), 0, 0), 0);
  EXPECT_STREQ(back.Field<NxString>(name).StrGet(), "first");
  EXPECT_EQ(back.Field<i32>(id), 42);
  EXPECT_STREQ(back.Field<NxString>(tag).StrGet(), "second");
}

}  // namespace
