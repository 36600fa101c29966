// Sets of references loaded on demand in records: the stored form with its
// room for the expected number, which targets are stored along at each
// depth, references read back bound to the record's resource, refreshing,
// damaged records that leave the set as it was, copies into another base,
// and sets of another transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxtransaction.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Body;
using nxtest::Item;
using nxtest::Laid;
using nxtest::Ref;
using nxtest::U32At;

struct RefSetData {
  // The 10 is the expected number of elements. It decides how much room the stored form keeps: 10
  // * 14 = 140 bytes after the count.
  NxOnDemandSet set{NxCSET, nullptr, 10};
};

struct ObjectSetData {
  // The counterpart holding pointers to objects, needed where both kinds of set must refuse a
  // record in the same way.
  NxObjectSet set{NxINDIRECT, NxCSET, nullptr, 10, nullptr};
};

// Lists the object numbers in set order from the references alone, so calling it does not load the
// targets.
std::vector<u32> Ids(NxOnDemandSet& set) {
  std::vector<u32> ids;
  for (u32 k = 0; k < set.GetNum(); ++k) ids.push_back(set.ElementAt(k)->GetRef().oid.L);
  return ids;
}

class RecordOnDemandSets : public ::testing::Test {
 protected:
  // The types form a chain of handles: the holder's member refers to the set type, that to the
  // on-demand type, and that to target_. Each is bound before the next one asks for its handle.
  void SetUp() override {
    world_.handles.Bind(&target_, 300);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&onDemand_, 320);
    onDemand_.SetRefHandle(target_.GetHandle());
    world_.handles.Bind(&setType_, 330);
    setType_.SetElementHandle(onDemand_.GetHandle());
    Lay(holder_, 200, 0);
    for (u32 l = 50; l < 53; ++l) items_.push_back(std::make_unique<Item>(&world_.resource, l, 300));
    // The manager gets plain pointers while items_ keeps ownership. The objects are registered so
    // that storing a target along can reach them.
    for (auto& item : items_) world_.mgr->objects[item->GetObjId().L] = item.get();
  }

  // Describes a class whose one member is the set at offset 0. The modifier belongs to the member,
  // so a test that varies it lays a class of its own.
  void Lay(Laid<NxMetaPersClass>& cls, u16 number, u32 modifier) {
    world_.handles.Bind(&cls, number);
    auto* m = new NxContainerMember();
    m->SetMemberName("refs");
    m->SetHandle(setType_.GetHandle());
    m->SetMemSize(sizeof(RefSetData));
    m->SetModifier(modifier);
    // One variable part and a fixed length of 0, so the body starts with the 8-byte table and the
    // set follows directly.
    cls.Lay({{m, 0, 0}}, 1, 0);
  }

  // Appends references bound to the given resource, which decides the database they belong to.
  // Calling it twice with different resources mixes databases in one set.
  void Fill(RefSetData& d, NxTransactionResource* resource, std::vector<u32> ids = {50, 51, 52}) {
    // Entered once before the loop, so that one section covers the whole run of nts_Append calls.
    NxObjectSet::Section section(&d.set);
    for (u32 l : ids) {
      NxOnDemand ref(resource, Ref(l, 300));
      ASSERT_EQ(d.set.nts_Append(ref), 0);
    }
  }

  // Flat by default, so that no targets are stored along unless a test asks for it.
  std::unique_ptr<NxPersClassBuffer> Stored(RefSetData& d, NxDepthMode depth = NxFLAT) {
    auto rec = world_.NewRecord(1, depth);
    EXPECT_EQ(holder_.StoreBuffer(&d, rec.get(), 0), 0);
    return rec;
  }

  // Rewinds first, so the record can be read straight after it was written. Mode 0 is a first
  // load, mode 1 a refresh.
  int Load(NxPersClassBuffer& rec, RefSetData& d, int mode = 0) {
    rec.ResetPosition();
    return holder_.GetBuffer(&d, &rec, 0, mode);
  }

  // Declared first and so destroyed last, because the items and types below refer to it.
  nxtest::TransferWorld world_;
  Laid<NxMetaPersClass> target_, holder_;
  NxMetaOnDemand onDemand_;
  NxMetaOnDemandSet setType_;
  std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(RecordOnDemandSets, ASetKeepsRoomForItsExpectedNumber) {
  RefSetData d;
  Fill(d, &world_.resource);
  auto rec = Stored(d);
  const std::vector<u8> body = Body(*rec);
  // After the 8-byte table: the count, three references, and blank bytes
  // for the seven references the set expects beyond them.
  ASSERT_EQ(body.size(), 8u + 4 + 42 + 98);
  EXPECT_EQ(U32At(body, 8), 3u);
  // References begin at byte 12, after table and count, and the object number sits 4 bytes into
  // each. For k = 2 that is 12 + 28 + 4 = 44, which holds 52.
  for (u32 k = 0; k < 3; ++k) EXPECT_EQ(U32At(body, 12 + 14 * k + 4), 50 + k);
  // Byte 54 is 12 + 3 * 14, the end of the last reference. The other 7 * 14 = 98 bytes must be
  // zero, not left over memory.
  EXPECT_EQ(std::vector<u8>(body.begin() + 54, body.end()), std::vector<u8>(98, 0));
  EXPECT_EQ(d.set.GetTransactionResource(), &world_.resource) << "an unbound set is bound";
}

TEST_F(RecordOnDemandSets, TargetsAreStoredAlongOnlyAtDeepDepthUnlessDepend) {
  struct Case {
    NxDepthMode depth;
    u32 modifier;
    int stores;
  };
  // Flat depth wins even over a depend member. From shallow on, depend is enough, and without it
  // only deep depth stores the targets.
  const Case cases[] = {{NxFLAT, NxDEPENDQUALIFIER, 0},       {NxSHALLOW, 0, 0},
                        {NxSHALLOW, NxDEPENDQUALIFIER, 1},     {NxNO_ONDEMAND, 0, 0},
                        {NxNO_ONDEMAND, NxDEPENDQUALIFIER, 1}, {NxDEEP, 0, 1}};
  for (const Case& c : cases) {
    Laid<NxMetaPersClass> cls;
    Lay(cls, 220, c.modifier);
    RefSetData d;
    Fill(d, &world_.resource);
    // The items are shared by the cases, so their counters start again at 0 each time.
    for (auto& item : items_) item->stores = 0;
    auto rec = world_.NewRecord(1, c.depth);
    ASSERT_EQ(cls.StoreBuffer(&d, rec.get(), 0), 0);
    for (auto& item : items_) EXPECT_EQ(item->stores, c.stores) << c.depth << " " << c.modifier;
  }
}

TEST_F(RecordOnDemandSets, ReferencesReadBackBoundToTheRecordsResource) {
  nxtest::OpenBase elsewhere;
  // Shares world_.tm with the record's resource but has another base, so its references count as
  // foreign.
  nxtest::TransferWorld::Resource foreign(&world_.tm, &elsewhere);
  NxTransResListItem item(&foreign);
  foreign.SetTransResListItem(&item);
  RefSetData d;
  Fill(d, &world_.resource, {50, 51});
  // Goes in with database part 0. The number 3 seen below is put in when the record is written.
  Fill(d, &foreign, {60});
  auto rec = Stored(d);
  RefSetData back;
  ASSERT_EQ(Load(*rec, back), 0);
  EXPECT_EQ(Ids(back.set), (std::vector<u32>{50, 51, 60}));
  EXPECT_EQ(back.set.GetTransactionResource(), &world_.resource);
  // A reference into the record's own base gets its resource at once, in contrast to the foreign
  // one below.
  EXPECT_EQ(back.set.ElementAt(0)->GetTargetResource(), &world_.resource);
  // The reference into the other database carries the number the
  // record's base knows it under; its own base is opened on first use.
  EXPECT_EQ(back.set.ElementAt(2)->GetRef().D, 3);
  EXPECT_EQ(back.set.ElementAt(2)->GetTargetResource(), nullptr);
  EXPECT_EQ(back.set.ElementAt(2)->GetParentBase(), &world_.base);
  // Reading references loads nothing.
  EXPECT_EQ(world_.mgr->gets, 0);
}

TEST_F(RecordOnDemandSets, ARefreshReplacesTheContentsAndAFirstLoadAddsToThem) {
  RefSetData d;
  Fill(d, &world_.resource);
  auto rec = Stored(d);
  struct Case {
    int mode;
    std::vector<u32> ids;
  };
  // Each set holds 99 before the load. Mode 1 drops it, while mode 0 keeps it in front of the
  // three references read.
  const Case cases[] = {{1, {50, 51, 52}}, {0, {99, 50, 51, 52}}};
  for (const Case& c : cases) {
    RefSetData back;
    Fill(back, &world_.resource, {99});
    ASSERT_EQ(Load(*rec, back, c.mode), 0) << c.mode;
    EXPECT_EQ(Ids(back.set), c.ids) << c.mode;
  }
}

// The old contents may go only after every new reference has been read. Loading with mode 1 puts
// this to the test, as that mode would otherwise drop 99.
TEST_F(RecordOnDemandSets, ADamagedSetKeepsItsOldContents) {
  RefSetData d;
  Fill(d, &world_.resource);
  auto rec = Stored(d);
  struct Case {
    const char* what;
    u32 len;  // the record's length
  };
  // The record header (12), the table (8), the count (4), two references.
  const Case cases[] = {{"cut inside the third reference", 12 + 8 + 4 + 28 + 5},
                        {"cut inside the count", 12 + 8 + 2},
                        {"cut after the count", 12 + 8 + 4}};
  for (const Case& c : cases) {
    // The first case ends at 57 bytes, with two whole references and 5 of the third one's 14
    // bytes. The third case has a count of 3 and no reference at all.
    auto damaged = world_.CutCopy(*rec, c.len, 7);
    RefSetData back;
    Fill(back, &world_.resource, {99});
    EXPECT_EQ(Load(*damaged, back, 1), ERR_NX_BUFFER_CORRUPTED) << c.what;
    EXPECT_EQ(Ids(back.set), (std::vector<u32>{99})) << c.what;
  }
}

TEST_F(RecordOnDemandSets, ACountTheRecordCannotHoldIsRefusedBeforeAnythingIsMade) {
  // At 14 bytes each, 0x10000000 references would take 3758096384 bytes, so the count must be
  // checked against the record's length before it is used for an allocation.
  auto rec = world_.CountOnly(0x10000000);
  RefSetData back;
  const u32 room = back.set.GetRep()->GetMemorySize();
  EXPECT_EQ(Load(*rec, back), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(back.set.GetNum(), 0u);
  // Unchanged memory shows that the refusal came before the set made room.
  EXPECT_EQ(back.set.GetRep()->GetMemorySize(), room);
}

TEST_F(RecordOnDemandSets, WithoutAnElementDescriptionAnEmptySetIsWritten) {
  NxMetaOnDemandSet bare;
  world_.handles.Bind(&bare, 331);
  RefSetData d;
  Fill(d, &world_.resource);
  auto rec = world_.NewRecord(1);
  // The set type is called directly, without a class around it, so the body has no table. It
  // reports the error but still writes a count of 0, although the set holds three references.
  EXPECT_EQ(bare.StoreBuffer(&d.set, rec.get(), 0), ERR_NX_NO_CLASSDESC);
  const std::vector<u8> body = Body(*rec);
  ASSERT_EQ(body.size(), 4u);
  EXPECT_EQ(U32At(body, 0), 0u);
  rec->ResetPosition();
  EXPECT_EQ(bare.GetBuffer(&d.set, rec.get(), 0, 0), ERR_NX_NO_CLASSDESC);
  // The failed load leaves the three references from Fill in place.
  EXPECT_EQ(d.set.GetNum(), 3u);
}

// Only object 50 has a footprint. The deep case uses it, while the flat case ignores it and treats
// 50 like 51.
TEST_F(RecordOnDemandSets, ACopyTakesCopiesIdsAndPointsTheRestIntoTheSourceDatabase) {
  nxtest::OpenBase source;
  nxtest::TransferWorld::Resource sourceRes(&world_.tm, &source);
  NxTransResListItem sourceItem(&sourceRes);
  sourceRes.SetTransResListItem(&sourceItem);
  NxFootPrintList list;
  NxRef copied = Ref(50, 300);
  NxRef copy = Ref(950, 300);
  NxFootPrint fp(copied, copy);
  ASSERT_EQ(list.Append(fp), 0);
  // Deep, the reference to the object copied already takes the copy's id;
  // flat, both stay with the number the target knows the source under.
  struct Case {
    NxDepthMode depth;
    std::vector<u32> ids;
    u32 first;   // the first element's object number in the copy
    u16 part;    // the last element's database part
  };
  const Case cases[] = {{NxDEEP, {50}, 950, 0}, {NxFLAT, {50, 51}, 50, 3}};
  for (const Case& c : cases) {
    RefSetData d;
    Fill(d, &sourceRes, c.ids);
    auto rec = world_.NewRecord(1, c.depth);
    EXPECT_EQ(holder_.CopyBuffer(&d, rec.get(), 0, list, 0, nullptr, nullptr), 0) << c.depth;
    const u32 n = static_cast<u32>(c.ids.size());
    const std::vector<u8> body = Body(*rec);
    // The size is the same for one and for two references, because room is kept for ten either
    // way.
    ASSERT_EQ(body.size(), 8u + 4 + 140) << "room for the expected number, " << c.depth;
    EXPECT_EQ(U32At(body, 8), n);
    EXPECT_EQ(U32At(body, 12 + 4), c.first) << c.depth;
    u16 part = 0;
    // The database part lies 10 bytes into a reference. With two elements the last one starts at
    // 26, so it is read from byte 36.
    std::memcpy(&part, body.data() + 12 + 14 * (n - 1) + 10, 2);
    EXPECT_EQ(part, c.part) << c.depth;
    // Whatever the references do not fill is blank: 126 bytes for one element, 112 for two.
    EXPECT_EQ(std::vector<u8>(body.begin() + 12 + 14 * n, body.end()),
              std::vector<u8>(14 * (10 - n), 0));
  }
}

TEST_F(RecordOnDemandSets, ASetOfAnotherTransactionIsNotWrittenWithOneTransactionPerThread) {
  // Each failed check sets a bit of its own in the returned number, so several failures can be
  // told apart. 10 means that the kernel did not start.
  const int status = nxtest::InChild([this] {
    nxtest::StartedKernel kernel;
    if (kernel.result() < 0) return 10;
    pNIXO->transactionBehavior = NxTransactionByThread;
    // Declared before the resource it owns, so that the resource is destroyed first.
    NxTransaction other;
    // Uses the same base as the record. Only the owning transaction differs, so a refusal cannot
    // come from a foreign database.
    nxtest::TransferWorld::Resource second(&world_.tm, &world_.base);
    second.SetOwner(&other);
    NxTransResListItem item(&second);
    second.SetTransResListItem(&item);
    int failures = 0;
    {
      RefSetData refs;
      Fill(refs, &second);
      // Binds the set to the second resource explicitly. An unbound set would simply be bound to
      // the record's resource on storing, and there would be no difference to find.
      if (refs.set._Assign(&second) != 0) failures |= 1;
      auto rec = world_.NewRecord(1);
      // Taken from the fresh record, so the later comparison shows whether even a count was
      // written.
      const u32 before = rec->GetBufInfo()->GetDataLen();
      if (setType_.StoreBuffer(&refs.set, rec.get(), 0) != ERR_NX_TRANSACTION_DIFFERENT) {
        failures |= 2;
      }
      if (rec->GetBufInfo()->GetDataLen() != before) failures |= 4;  // nothing written
    }
    {
      NxMetaPersClassSet objectSetType;
      world_.handles.Bind(&objectSetType, 332);
      if (objectSetType.SetDesc(&target_) != 0) failures |= 8;
      ObjectSetData objects;
      if (objects.set._Assign(&second) != 0) failures |= 16;
      auto rec = world_.NewRecord(2);
      // This set is empty, so the refusal depends on the set's own resource and not on its
      // elements.
      if (objectSetType.StoreBuffer(&objects.set, rec.get(), 0) != ERR_NX_TRANSACTION_DIFFERENT) {
        failures |= 32;
      }
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
