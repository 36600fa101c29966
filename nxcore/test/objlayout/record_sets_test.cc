// Sets in records: the stored form of a set of persistent objects with its
// room for the expected number, which elements are stored along at each
// depth, refilling on load, and damaged records that leave the set as it
// was.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxobjset.h"
#include "inc/nxset.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Body;
using nxtest::Item;
using nxtest::Laid;
using nxtest::U32At;

struct SetData {
  // Holds pointers to objects, with 10 as the expected number, which fixes the room kept in the
  // record.
  NxObjectSet set{NxINDIRECT, NxCSET, nullptr, 10, nullptr};
};

struct ValueData {
  // Elements of 4 bytes kept directly in the set, the size of the i32 values used with it. It
  // starts without any element memory.
  NxCSet values{4, NxDIRECT, nullptr, 0};
};

// ptrGet gives the address of the slot that holds the pointer, hence the second dereference to
// reach the object.
std::vector<u32> Ids(NxObjectSet& set) {
  std::vector<u32> ids;
  for (u32 k = 0; k < set.GetNum(); ++k) ids.push_back((*static_cast<NxObject**>(set.ptrGet(k)))->GetObjId().L);
  return ids;
}

class RecordSets : public ::testing::Test {
 protected:
  // target_ is laid and bound before it becomes the element class of setType_, and both set types
  // are bound before Lay takes their handles.
  void SetUp() override {
    world_.handles.Bind(&target_, 300);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&setType_, 310);
    ASSERT_EQ(setType_.SetDesc(&target_), 0);
    world_.handles.Bind(&valueType_, 311);
    valueType_.SetTypeId(static_cast<u8>(NxLONG_T));
    // The manager is given plain pointers to these four objects, numbered 50 to 53. A load finds
    // its elements through them.
    for (u32 l = 50; l < 54; ++l) items_.push_back(std::make_unique<Item>(&world_.resource, l, 300));
    for (auto& item : items_) world_.mgr->objects[item->GetObjId().L] = item.get();
    Lay(holder_, 200, &setType_, sizeof(SetData), 0);
    Lay(values_, 201, &valueType_, sizeof(ValueData), 0);
  }

  // Describes a class with a single container at offset 0. The type and size are parameters, so
  // the same helper serves sets of objects, of basic values and of embedded pairs.
  void Lay(Laid<NxMetaPersClass>& cls, u16 number, NxMetaType* type, u32 size, u32 modifier) {
    world_.handles.Bind(&cls, number);
    auto* m = new NxContainerMember();
    m->SetMemberName("s");
    m->SetHandle(type->GetHandle());
    m->SetMemSize(size);
    m->SetModifier(modifier);
    cls.Lay({{m, 0, 0}}, 1, 0);
  }

  // Puts the fixture's own items into the set as pointers. items_ keeps owning them.
  void Fill(SetData& d) {
    for (auto& item : items_) ASSERT_EQ(d.set.Append(item.get(), 0), 0);
  }

  std::unique_ptr<NxPersClassBuffer> Stored(SetData& d, NxDepthMode depth = NxFLAT) {
    auto rec = world_.NewRecord(1, depth);
    EXPECT_EQ(holder_.StoreBuffer(&d, rec.get(), 0), 0);
    return rec;
  }

  // The rewind lets a record be loaded right after it was stored, and more than once.
  int Load(NxPersClassBuffer& rec, SetData& d, int mode = 0) {
    rec.ResetPosition();
    return holder_.GetBuffer(&d, &rec, 0, mode);
  }

  // Declared first and so destroyed last, since the items are made with its resource.
  nxtest::TransferWorld world_;
  Laid<NxMetaPersClass> target_, holder_, values_;
  NxMetaPersClassSet setType_;
  NxMetaTypeSet valueType_;
  std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(RecordSets, ASetKeepsRoomForItsExpectedNumber) {
  SetData d;
  Fill(d);
  auto rec = Stored(d);
  const std::vector<u8> body = Body(*rec);
  // After the 8-byte table: the count, four references, and blank bytes
  // for the six references the set expects beyond them.
  ASSERT_EQ(body.size(), 8u + 4 + 56 + 84);
  EXPECT_EQ(U32At(body, 8), 4u);
  // The object number is 4 bytes into each 14-byte reference. For k = 3 that is 12 + 42 + 4 = 58,
  // which holds 53.
  for (u32 k = 0; k < 4; ++k) EXPECT_EQ(U32At(body, 12 + 14 * k + 4), 50 + k);
  EXPECT_EQ(std::vector<u8>(body.begin() + 68, body.end()), std::vector<u8>(84, 0));
}

TEST_F(RecordSets, ElementsAreStoredAlongByDepthAndTheMembersModifiers) {
  struct Case {
    NxDepthMode depth;
    u32 modifier;
    int stores;
  };
  // NxNO_ONDEMAND stores the elements along even without depend, because these are plain pointers
  // and not references on demand. Shallow needs the modifier, and flat ignores it.
  const Case cases[] = {{NxFLAT, NxDEPENDQUALIFIER, 0},  {NxSHALLOW, 0, 0},
                        {NxSHALLOW, NxDEPENDQUALIFIER, 1}, {NxNO_ONDEMAND, 0, 1},
                        {NxDEEP, 0, 1}};
  for (const Case& c : cases) {
    Laid<NxMetaPersClass> cls;
    Lay(cls, 220, &setType_, sizeof(SetData), c.modifier);
    SetData d;
    Fill(d);
    // The items are shared by the cases, so what an earlier store counted must be cleared.
    for (auto& item : items_) item->stores = 0;
    auto rec = world_.NewRecord(1, c.depth);
    ASSERT_EQ(cls.StoreBuffer(&d, rec.get(), 0), 0);
    for (auto& item : items_) EXPECT_EQ(item->stores, c.stores) << c.depth << " " << c.modifier;
  }
}

TEST_F(RecordSets, ALoadedSetHoldsExactlyTheStoredElements) {
  SetData d;
  Fill(d);
  auto rec = Stored(d);
  SetData back;
  Item old(&world_.resource, 99, 300);
  // An element the record does not contain, so the result shows whether the load replaces or adds.
  ASSERT_EQ(back.set.Append(&old, 0), 0);
  ASSERT_EQ(Load(*rec, back, 1), 0);
  EXPECT_EQ(Ids(back.set), (std::vector<u32>{50, 51, 52, 53}));
  EXPECT_EQ(old.forgets, 1);  // the element it held before was let go
}

TEST_F(RecordSets, GoneElementsAreLeftOut) {
  SetData d;
  Fill(d);
  auto rec = Stored(d);
  world_.mgr->objects.erase(51);  // answers ERR_NX_ALREADY_DELETED
  SetData back;
  ASSERT_EQ(Load(*rec, back), 0);
  // A deleted element is not an error: the load succeeds and closes the gap, so the set has three
  // elements, not an empty slot for 51.
  EXPECT_EQ(Ids(back.set), (std::vector<u32>{50, 52, 53}));
}

// Both cases fail at the third element, when two have been read. The set must neither show those
// two nor lose the 99 it held.
TEST_F(RecordSets, ASetDamagedInTheMiddleKeepsItsOldContents) {
  SetData d;
  Fill(d);
  auto rec = Stored(d);
  Item old(&world_.resource, 99, 300);
  struct Case {
    const char* what;
    u32 cut;         // a record length, 0 for the whole record
    int loadResult;  // what the object manager answers for the third element
    int expected;
  };
  const Case cases[] = {
      {"the third element's record is damaged", 0, ERR_NX_CHECKSUM_ERROR,
       ERR_NX_SUBOBJECT_CORRUPTED},
      {"the record ends inside the third reference", 12 + 8 + 4 + 28 + 5, 0,
       ERR_NX_BUFFER_CORRUPTED},
  };
  const u32 full = rec->GetBufInfo()->GetDataLen();
  std::vector<u8> bytes(full);
  // Takes the whole record once, header included, so that each case can build its damaged record
  // from the same bytes.
  std::memcpy(bytes.data(), rec->GetBIData()->GetPtr(0), full);
  for (const Case& c : cases) {
    // For the cut case this is 12 + 8 + 4 + 28 + 5 = 57: two whole references and 5 bytes of the
    // third.
    const u32 len = c.cut != 0 ? c.cut : full;
    auto damaged = world_.NewRecord(7);
    ASSERT_EQ(damaged->SetPos(0), 0);
    ASSERT_EQ(damaged->Put(bytes.data(), NxBYTE_T, static_cast<int>(len)), static_cast<int>(len));
    // Sets the length a reader goes by to the cut, whatever length the fresh record had.
    damaged->SetDataLen(len);
    // Without this, the error set for 52 in the first case would also hit the second.
    world_.mgr->failFor.clear();
    if (c.loadResult != 0) world_.mgr->failFor[52] = c.loadResult;
    SetData back;
    ASSERT_EQ(back.set.Append(&old, 0), 0);
    EXPECT_EQ(Load(*damaged, back), c.expected) << c.what;
    EXPECT_EQ(Ids(back.set), (std::vector<u32>{99})) << c.what;
    // The link to the old element is kept, not dropped and taken again.
    EXPECT_EQ(old.forgets, 0) << c.what;
    ASSERT_EQ(back.set.Seek(0, NxSTART), 0);
    ASSERT_EQ(back.set.Delete(0), 0);  // the test's own element, let go
    EXPECT_EQ(old.forgets, 1);
    // The same object serves the next case, which expects to start from 0.
    old.forgets = 0;
  }
}

TEST_F(RecordSets, ACountTheRecordCannotHoldIsRefusedBeforeAnythingIsMade) {
  // As references this count would need 14 bytes each, as the 4-byte values below 0x40000000 bytes
  // in total. Neither fits the record, so both kinds of set must refuse it.
  auto rec = world_.CountOnly(0x10000000);
  SetData back;
  const u32 room = back.set.GetRep()->GetMemorySize();
  EXPECT_EQ(Load(*rec, back), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(back.set.GetNum(), 0u);
  EXPECT_EQ(back.set.GetRep()->GetMemorySize(), room);
  // No element was asked for, so the check comes before the first object is loaded.
  EXPECT_EQ(world_.mgr->gets, 0);

  ValueData values;
  // The record was read from by the load above, so it is rewound before the second class reads it.
  rec->ResetPosition();
  EXPECT_EQ(values_.GetBuffer(&values, rec.get(), 0, 0), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(values.values.GetMemorySize(), 0u);
}

TEST_F(RecordSets, ASetOfBasicValuesReadsBack) {
  ValueData d;
  // The set must know its value type before the first value goes in.
  ASSERT_EQ(d.values.SetupForType(NxLONG_T), 0);
  for (i32 v : {7, -8, 9}) ASSERT_EQ(d.values.baseAppend(&v), 0);
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(values_.StoreBuffer(&d, rec.get(), 0), 0);
  ValueData back;
  ASSERT_EQ(back.values.SetupForType(NxLONG_T), 0);
  i32 stale = 100;
  // The load uses mode 0 and 100 is still gone afterwards. A set of basic values is replaced,
  // unlike a set of references on demand, where mode 0 adds.
  ASSERT_EQ(back.values.baseAppend(&stale), 0);
  rec->ResetPosition();
  ASSERT_EQ(values_.GetBuffer(&back, rec.get(), 0, 0), 0);
  std::vector<i32> got;
  for (u32 k = 0; k < back.values.GetNum(); ++k) {
    got.push_back(*static_cast<i32*>(back.values.Element(k)));
  }
  EXPECT_EQ(got, (std::vector<i32>{7, -8, 9}));
}

// Takes 4 + 2 = 6 bytes in the record. In memory it may be larger because of padding, so offsets
// come from offsetof and the element size from sizeof.
struct Pair {
  i32 a;
  i16 b;
};

struct PairSetData {
  NxCSet pairs{sizeof(Pair), NxDIRECT, nullptr, 0};
};

// Embedded pairs are plain data: made in place as zero.
void* MakePair(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void* datum) {
  // Builds the pair in the memory handed in and allocates nothing, so there is nothing to free
  // separately. Without memory it answers null.
  return datum != nullptr ? new (datum) Pair{0, 0} : nullptr;
}

std::vector<i32> FirstValues(NxCSet& set) {
  std::vector<i32> v;
  for (u32 k = 0; k < set.GetNum(); ++k) v.push_back(static_cast<Pair*>(set.Element(k))->a);
  return v;
}

TEST_F(RecordSets, ASetOfEmbeddedObjectsReadsBackAndADamagedOneChangesNothing) {
  Laid<NxMetaNonPersClass> pair;
  world_.handles.Bind(&pair, 230);
  // Member a goes from its offset to slot 4 and b to slot 8, right after the 4 bytes of a. The
  // fixed length is 6.
  pair.Lay({{nxtest::TypeMember("a", NxLONG_T), offsetof(Pair, a), 4},
            {nxtest::TypeMember("b", NxSHORT_T, 2), offsetof(Pair, b), 8}},
           0, 6);
  pair.makeFunc = &MakePair;
  NxMetaNonPersClassSet pairSet;
  world_.handles.Bind(&pairSet, 231);
  ASSERT_EQ(pairSet.SetDesc(&pair), 0);
  Laid<NxMetaPersClass> holder;
  Lay(holder, 232, &pairSet, sizeof(PairSetData), 0);

  PairSetData d;
  for (i32 a : {1, 2, 3}) {
    // b is the negative of a, so a pair whose halves come from different elements would show.
    Pair p{a, static_cast<i16>(-a)};
    // The new element is the last one, so the value is then written at position GetNum() - 1.
    ASSERT_NE(d.pairs.AppendElement(), nullptr);
    *static_cast<Pair*>(d.pairs.Element(d.pairs.GetNum() - 1)) = p;
  }
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(holder.StoreBuffer(&d, rec.get(), 0), 0);
  // A copy into another base writes the same bytes.
  NxFootPrintList footprints;
  auto copy = world_.NewRecord(3);
  ASSERT_EQ(holder.CopyBuffer(&d, copy.get(), 0, footprints, 0, nullptr, nullptr), 0);
  // Pairs hold no references, so there is nothing for the copy to redirect.
  EXPECT_EQ(Body(*copy), Body(*rec));

  PairSetData back;
  // An old element of 99 shows that loading replaces the contents.
  ASSERT_NE(back.pairs.AppendElement(), nullptr);
  *static_cast<Pair*>(back.pairs.Element(0)) = Pair{99, 9};
  rec->ResetPosition();
  ASSERT_EQ(holder.GetBuffer(&back, rec.get(), 0, 0), 0);
  EXPECT_EQ(FirstValues(back.pairs), (std::vector<i32>{1, 2, 3}));
  EXPECT_EQ(static_cast<Pair*>(back.pairs.Element(2))->b, -3);

  // Cut inside the second part: an error, and the set as it was.
  const u32 full = rec->GetBufInfo()->GetDataLen();
  std::vector<u8> bytes(full);
  std::memcpy(bytes.data(), rec->GetBIData()->GetPtr(0), full);
  // Adds up to 39: header 12, table 8, count 4, then 10 for the first pair and 5 bytes of the
  // second. A pair takes 10 because its 6 bytes of data start at slot 4.
  const u32 cut = 12 + 8 + 4 + 10 + 5;
  auto damaged = world_.NewRecord(2);
  ASSERT_EQ(damaged->SetPos(0), 0);
  ASSERT_EQ(damaged->Put(bytes.data(), NxBYTE_T, static_cast<int>(cut)), static_cast<int>(cut));
  // The cut takes effect through the record's length, which is what the load checks against.
  damaged->SetDataLen(cut);
  PairSetData kept;
  ASSERT_NE(kept.pairs.AppendElement(), nullptr);
  *static_cast<Pair*>(kept.pairs.Element(0)) = Pair{99, 9};
  damaged->ResetPosition();
  EXPECT_EQ(holder.GetBuffer(&kept, damaged.get(), 0, 0), ERR_NX_BUFFER_CORRUPTED);
  // The first pair could be read whole, yet it does not appear: the set changes only when every
  // pair was read.
  EXPECT_EQ(FirstValues(kept.pairs), (std::vector<i32>{99}));
}

}  // namespace
