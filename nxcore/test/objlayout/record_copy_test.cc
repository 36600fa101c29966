// Records of copies in another base: objects behind pointers copied along
// by depth, references on demand pointing at copies made already or into
// the source database, and the copy modes that change what is reported.
#include <gtest/gtest.h>

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxondemand.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Item;
using nxtest::Laid;
using nxtest::Ref;

// A pointer at 0 and a reference on demand after it.
struct CopyData {
  // Stands first, so the layout below can give od the offset sizeof(void*).
  void* ptr = nullptr;
  NxOnDemand od;
};

class RecordCopy : public ::testing::Test {
 protected:
  // Builds the described class from the inside out. target_ and onDemand_ are bound to their
  // numbers before their handles are taken, because the on-demand type and both members refer to
  // other types through those handles.
  void SetUp() override {
    // The item is constructed from the resource, so the link back from resource to item can be set
    // only here, once both exist.
    sourceRes_.SetTransResListItem(&sourceItem_);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&target_, 300);
    world_.handles.Bind(&onDemand_, 320);
    onDemand_.SetRefHandle(target_.GetHandle());
    world_.handles.Bind(&cls_, 200);
    auto* od = new NxOnDemandMember();
    od->SetMemberName("od");
    od->SetHandle(onDemand_.GetHandle());
    od->SetMemSize(sizeof(NxOnDemand));
    // Each entry gives a member, its offset in CopyData and its slot in the record. The slots lie
    // 14 bytes apart, the size of a stored reference (4 + 14 = 18), and the closing 28 is the
    // fixed length of two of them.
    cls_.Lay({{nxtest::PointerMember("ptr", &target_), 0, 4},
              {od, static_cast<u32>(sizeof(void*)), 18}},
             0, 28);
  }

  // Copies the object into a record of the target base.
  int Copy(CopyData& d, NxDepthMode depth, u16 mode, std::unique_ptr<NxPersClassBuffer>& rec) {
    // The depth travels with the record, not as an argument of CopyBuffer. The old record in rec
    // is replaced, so a test can pass the same pointer for a second copy.
    rec = world_.NewRecord(1, depth);
    return cls_.CopyBuffer(&d, rec.get(), 0, list_, mode, nullptr, nullptr);
  }

  // Reads back the 14-byte reference at a fixed slot, 4 for ptr or 18 for od. It rewinds first, so
  // the result does not depend on where the copy left the record's position.
  static NxRef StoredAt(NxPersClassBuffer& rec, u32 slot) {
    rec.ResetPosition();
    NxClassBuffer part(&rec, 0, 28, 1);
    NxRef r;
    EXPECT_EQ(part.ReadMemberStart(slot), 0);
    EXPECT_EQ(part.Get(&r, NxREF_T, 1), 14);
    return r;
  }

  nxtest::TransferWorld world_;  // the target base
  nxtest::OpenBase source_;
  // Takes the addresses of world_.tm and source_, so it must stay declared after both. It shares
  // world_.tm but has a base of its own, which is what makes references bound to it foreign to the
  // target record.
  nxtest::TransferWorld::Resource sourceRes_{&world_.tm, &source_};
  NxTransResListItem sourceItem_{&sourceRes_};
  Laid<NxMetaPersClass> target_, cls_;
  NxMetaOnDemand onDemand_;
  NxFootPrintList list_;
};

// A plain pointer is followed from NxNO_ONDEMAND upwards. At flat and shallow depth the object
// behind it is not copied, yet its reference is still written.
TEST_F(RecordCopy, ObjectsBehindPointersAreCopiedAlongByDepth) {
  Item pointed(&sourceRes_, 50, 300);
  struct Case {
    NxDepthMode depth;
    int copies;
  };
  for (const Case c : {Case{NxFLAT, 0}, Case{NxSHALLOW, 0}, Case{NxNO_ONDEMAND, 1},
                       Case{NxDEEP, 1}}) {
    // The counter belongs to the fixture's world and outlives a case, so it starts again at 0 for
    // each depth.
    world_.mgr->copies = 0;
    CopyData d;
    d.ptr = &pointed;
    std::unique_ptr<NxPersClassBuffer> rec;
    ASSERT_EQ(Copy(d, c.depth, 0x193, rec), 0) << c.depth;
    EXPECT_EQ(world_.mgr->copies, c.copies) << c.depth;
    if (c.copies != 0) {
      // The copy mode given for the outer object reaches the nested copy unchanged.
      EXPECT_EQ(world_.mgr->lastCopyFlags, 0x193);
    }
    EXPECT_EQ(StoredAt(*rec, 4).oid.L, 50u);
  }
}

// The footprint list maps 60 to 960 before the copy starts. At deep depth the reference is looked
// up there, so the record gets 960 and not 60.
TEST_F(RecordCopy, AReferenceToAnObjectCopiedAlreadyTakesTheCopysId) {
  NxRef source = Ref(60, 300);
  NxRef copy = Ref(960, 300);
  NxFootPrint fp(source, copy);
  ASSERT_EQ(list_.Append(fp), 0);
  CopyData d;
  d.od = NxOnDemand(&sourceRes_, source);
  std::unique_ptr<NxPersClassBuffer> rec;
  ASSERT_EQ(Copy(d, NxDEEP, 0, rec), 0);
  const NxRef written = StoredAt(*rec, 18);
  EXPECT_EQ(written.oid.L, 960u);
  // The copy lives in the record's own base, so its reference needs no database number.
  EXPECT_EQ(written.D, 0);
  // The reference in the object's memory is changed too, not just the one in the record. An object
  // passed to CopyBuffer may therefore differ afterwards.
  EXPECT_EQ(d.od.GetRef().oid.L, 960u);
}

// With no footprint for 60, the reference still means the object in the source base. Its database
// part changes from 0 to 3, since 0 in the target record would mean the target itself.
TEST_F(RecordCopy, AReferenceLeftBehindPointsIntoTheSourceDatabase) {
  CopyData d;
  d.od = NxOnDemand(&sourceRes_, Ref(60, 300));
  std::unique_ptr<NxPersClassBuffer> rec;
  ASSERT_EQ(Copy(d, NxFLAT, 0, rec), 0);
  EXPECT_EQ(StoredAt(*rec, 18).D, 3);  // the number the target knows the source under
  // Copy mode 2 keeps it as it was.
  CopyData kept;
  // Starts from a fresh object, because a copy can rewrite the reference in memory.
  kept.od = NxOnDemand(&sourceRes_, Ref(60, 300));
  ASSERT_EQ(Copy(kept, NxFLAT, 2, rec), 0);
  EXPECT_EQ(StoredAt(*rec, 18).D, 0);
}

// The reference already carries database number 5. Mode 32 changes the warning that is returned,
// but not what is written.
TEST_F(RecordCopy, AnUpdateOfTheSourceReportsReferencesIntoOtherDatabasesAsNotCopied) {
  struct Case {
    u16 mode;
    int expected;
  };
  for (const Case c : {Case{0, WRN_NX_FOREIGN_REFERENCE}, Case{32, WRN_NX_OBJECT_NOT_COPIED}}) {
    CopyData d;
    d.od = NxOnDemand(&sourceRes_, Ref(60, 300, 5));  // into a third database
    std::unique_ptr<NxPersClassBuffer> rec;
    EXPECT_EQ(Copy(d, NxDEEP, c.mode, rec), c.expected) << c.mode;
    // Both results are warnings, so the record is still written, and 5 stays instead of being
    // replaced by the source's number 3.
    EXPECT_EQ(StoredAt(*rec, 18).D, 5) << c.mode;
  }
}

TEST_F(RecordCopy, TheCrossDatabaseSettingIsIgnoredWithMode0x200) {
  // The lambda answers with a number that tells which step failed: 10 for a kernel that did not
  // start, 1 to 4 for the checks in order, 0 for success.
  const int status = nxtest::InChild([this] {
    nxtest::StartedKernel kernel(nxtest::ModuleConfig("disableNewCrossDatabaseReferences=1\n"));
    if (kernel.result() < 0) return 10;
    CopyData d;
    d.od = NxOnDemand(&sourceRes_, Ref(60, 300));
    std::unique_ptr<NxPersClassBuffer> rec;
    if (Copy(d, NxFLAT, 0, rec) != ERR_NX_FOREIGN_REFERENCE) return 1;
    if (StoredAt(*rec, 18).oid.L != 60) return 2;  // written all the same
    CopyData again;
    again.od = NxOnDemand(&sourceRes_, Ref(60, 300));
    // The same reference under the same setting now succeeds, and the last check sees that it
    // still gets the source's number 3.
    if (Copy(again, NxFLAT, 0x200, rec) != 0) return 3;
    return StoredAt(*rec, 18).D == 3 ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// A source may be appended more than once. Lookup by source then gives the earliest entry, and a
// miss answers -502.
TEST(FootPrintList, SearchFindsTheFirstFootprintOfASource) {
  NxFootPrintList list;
  unsigned int pos = 7;
  EXPECT_EQ(list.Search(Ref(1, 300), &pos), -502);
  // The 7 is a marker: a search that finds nothing leaves the caller's position alone.
  EXPECT_EQ(pos, 7u);
  NxRef a = Ref(1, 300), b = Ref(2, 300), c1 = Ref(11, 300), c2 = Ref(12, 300);
  NxFootPrint first(a, c1), other(b, c2), second(a, c2);
  ASSERT_EQ(list.Append(first), 0);
  ASSERT_EQ(list.Append(other), 0);
  ASSERT_EQ(list.Append(second), 0);
  NxFootPrint found;
  // Source 1 was appended with copy 11 and later with copy 12, so finding 11 shows that the first
  // entry wins.
  ASSERT_EQ(list.Get(a, found), 0);
  EXPECT_EQ(found.copy.oid.L, 11u);
  // Three footprints take the positions 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(list.Get(3u, found), -502);
  NxFootPrint none;
  EXPECT_TRUE(none.source.IsNull());
  EXPECT_TRUE(none.copy.IsNull());
}

}  // namespace
