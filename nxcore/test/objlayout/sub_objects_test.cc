// Sub-object extraction from records: which member kinds give references
// and with which member they are queued, members outside the record,
// count-only walks, persistent containers of references, descriptions that
// cannot be asked directly, missing descriptions and damaged records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxsubobjqueue.h"
#include "nxcore/objlayout/record_transfer.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Laid;
using nxtest::Ref;

using Entries = std::vector<std::pair<std::string, u32>>;

// The queue's entries as (member name or "-", object number).
Entries Queued(const NxSubObjQueue& queue) {
  Entries out;
  NxSubObjQueuePosition pos;
  NxMember* member = nullptr;
  NxRef ref;
  while (queue.GetNext(pos, member, ref) == 0) {
    out.emplace_back(member != nullptr ? member->GetMemberName().StrGet() : "-", ref.oid.L);
  }
  return out;
}

class SubObjects : public ::testing::Test {
 protected:
  static constexpr u16 kTarget = 300;

  void SetUp() override {
    world_.handles.Bind(&target_, kTarget);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&onDemand_, 320);
    onDemand_.SetRefHandle(target_.GetHandle());
    world_.handles.Bind(&refSet_, 330);
    refSet_.SetElementHandle(onDemand_.GetHandle());
    world_.handles.Bind(&inner_, 340);
    inner_.Lay({{nxtest::PointerMember("innerPtr", &target_), 0, 4}}, 0, 14);

    world_.handles.Bind(&holder_, 200);
    auto* od = new NxOnDemandMember();
    od->SetMemberName("od");
    od->SetHandle(onDemand_.GetHandle());
    od->SetNumArrItems(2);
    auto* refs = new NxContainerMember();
    refs->SetMemberName("refs");
    refs->SetHandle(refSet_.GetHandle());
    auto* unstored = new NxOnDemandMember();
    unstored->SetMemberName("static");
    unstored->SetHandle(onDemand_.GetHandle());
    unstored->SetStorageClass(NxSTATIC);
    auto* transient = new NxOnDemandMember();
    transient->SetMemberName("transient");
    transient->SetHandle(onDemand_.GetHandle());
    transient->SetModifier(NxTRANSIENTQUALIFIER);
    holder_.Lay({{nxtest::TypeMember("value", NxLONG_T), 0, 0},
                 {od, 0, 4},
                 {nxtest::PointerMember("ptr", &target_), 0, 8},
                 {refs, 0, 12},
                 {nxtest::EmbeddedMember("inner", &inner_, 8), 0, 16},
                 {unstored, 0, 20},
                 {transient, 0, 24}},
                7, 0);
  }

  // A record of the holder: a value, on-demand references 11 and null,
  // pointer 12, the set {13, 14}, the embedded part's pointer 15; the
  // static and transient members' slots hold a single byte, which no
  // reference can be read from.
  std::unique_ptr<NxPersClassBuffer> HolderRecord() {
    auto rec = world_.NewRecord(1);
    NxClassBuffer part(rec.get(), 7, 0, 0);
    u32 value = 0xFFFFFFFF;
    EXPECT_EQ(part.WriteMemberStart(0), 0);
    EXPECT_EQ(part.Put(&value, NxU4B_T, 1), 4);
    EXPECT_EQ(part.WriteMemberStart(4), 0);
    PutRefs(&part, {Ref(11, kTarget), NxRef()});
    EXPECT_EQ(part.WriteMemberStart(8), 0);
    PutRefs(&part, {Ref(12, kTarget)});
    EXPECT_EQ(part.WriteMemberStart(12), 0);
    EXPECT_EQ(nxrecord::PutCount(&part, 2), 0);
    PutRefs(&part, {Ref(13, kTarget), Ref(14, kTarget)});
    EXPECT_EQ(part.WriteMemberStart(16), 0);
    u32 innerEnd = 4 + nxrecord::kRefSize;  // the embedded part's end offset
    EXPECT_EQ(part.Put(&innerEnd, NxU4B_T, 1), 4);
    PutRefs(&part, {Ref(15, kTarget)});
    for (unsigned slot : {20u, 24u}) {
      u8 junk = 0x5A;
      EXPECT_EQ(part.WriteMemberStart(slot), 0);
      EXPECT_EQ(part.Put(&junk, NxBYTE_T, 1), 1);
    }
    EXPECT_EQ(part.SaveEnd(), 0);
    return rec;
  }

  static void PutRefs(NxBuffer* buffer, std::vector<NxRef> refs) {
    for (NxRef& r : refs) EXPECT_EQ(nxrecord::PutRef(buffer, r), 0);
  }

  int Extract(NxMetaType* cls, NxPersClassBuffer& rec, unsigned short mode = 0) {
    NxSubObjQueuePosition at;
    EXPECT_EQ(queue_.InitW(nullptr, &at), 0);
    rec.ResetPosition();
    return cls->ExtractSubObjs(&rec, queue_, at, 0, mode);
  }

  nxtest::TransferWorld world_;
  Laid<NxMetaPersClass> target_;
  NxMetaOnDemand onDemand_;
  NxMetaOnDemandSet refSet_;
  Laid<NxMetaNonPersClass> inner_;
  Laid<NxMetaPersClass> holder_;
  NxSubObjQueue queue_;
};

TEST_F(SubObjects, EachMemberKindQueuesItsNonNullReferencesWithItsMember) {
  auto rec = HolderRecord();
  ASSERT_EQ(Extract(&holder_, *rec), 0);
  // The value gives nothing, the null reference is skipped, the embedded
  // part's reference comes with the embedded class's member, and the
  // static and transient members are never read.
  EXPECT_EQ(Queued(queue_),
            (Entries{{"od", 11}, {"ptr", 12}, {"refs", 13}, {"refs", 14}, {"innerPtr", 15}}));
}

TEST_F(SubObjects, CountOnlyQueuesNothing) {
  auto rec = HolderRecord();
  EXPECT_EQ(Extract(&holder_, *rec, NxEXTRACT_COUNT_ONLY), 0);
  EXPECT_TRUE(queue_.IsEmpty());
}

TEST_F(SubObjects, AReferenceTheRecordCannotBackIsDamageAndQueuesNothing) {
  auto whole = HolderRecord();
  // Cut inside the first on-demand reference (after the header, the
  // offset table of 8 entries and the 4-byte value).
  auto cut = world_.CutCopy(*whole, 12 + 32 + 4 + 7, 2);
  EXPECT_EQ(Extract(&holder_, *cut), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_TRUE(queue_.IsEmpty());
  // Cut inside the set: its count is refused, what came before stays
  // queued.
  const u32 setAt = 12 + 32 + 4 + 2 * nxrecord::kRefSize + nxrecord::kRefSize;
  auto inSet = world_.CutCopy(*whole, setAt + 4 + nxrecord::kRefSize + 3, 3);
  EXPECT_EQ(Extract(&holder_, *inSet), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(Queued(queue_), (Entries{{"od", 11}, {"ptr", 12}}));
}

TEST_F(SubObjects, ALargeSetIsQueuedWholeBeyondTheReservationCap) {
  Laid<NxMetaPersClass> big;
  world_.handles.Bind(&big, 210);
  auto* refs = new NxContainerMember();
  refs->SetMemberName("refs");
  refs->SetHandle(refSet_.GetHandle());
  big.Lay({{refs, 0, 0}}, 1, 0);
  constexpr u32 kCount = 70000;
  {
    // A count the record's bytes cannot back reserves nothing.
    auto lying = world_.CountOnly(kCount);
    EXPECT_EQ(Extract(&big, *lying, NxEXTRACT_COUNT_ONLY), ERR_NX_BUFFER_CORRUPTED);
  }
  auto rec = world_.NewRecord(1);
  {
    NxClassBuffer part(rec.get(), 1, 0, 0);
    ASSERT_EQ(part.WriteMemberStart(0), 0);
    ASSERT_EQ(nxrecord::PutCount(&part, kCount), 0);
    for (u32 l = 1; l <= kCount; ++l) {
      NxRef r = Ref(l, kTarget);
      ASSERT_EQ(nxrecord::PutRef(&part, r), 0);
    }
    ASSERT_EQ(part.SaveEnd(), 0);
  }
  EXPECT_EQ(Extract(&big, *rec, NxEXTRACT_COUNT_ONLY), 0);
  EXPECT_TRUE(queue_.IsEmpty());
  ASSERT_EQ(Extract(&big, *rec), 0);
  EXPECT_EQ(queue_.GetNumEntries(), kCount);
}

TEST_F(SubObjects, APersistentContainerOfReferencesQueuesThemWithoutMember) {
  Laid<NxMetaPersContainer> container;
  world_.handles.Bind(&container, 400);
  ASSERT_EQ(container.SetDesc(&onDemand_), 0);
  container.Lay({}, 0, 0);
  auto rec = world_.NewRecord(1);
  u32 end = 4;  // the empty class part's end offset
  ASSERT_EQ(rec->Put(&end, NxU4B_T, 1), 4);
  ASSERT_EQ(nxrecord::PutCount(rec.get(), 3), 0);
  PutRefs(rec.get(), {Ref(21, kTarget), NxRef(), Ref(22, kTarget)});
  ASSERT_EQ(Extract(&container, *rec), 0);
  EXPECT_EQ(Queued(queue_), (Entries{{"-", 21}, {"-", 22}}));
}

TEST_F(SubObjects, DescriptionsReachedOnlyThroughMembersRefuseDirectExtraction) {
  NxMetaPersClassSet objectSet;
  auto rec = HolderRecord();
  for (NxMetaType* desc : std::vector<NxMetaType*>{&onDemand_, &refSet_, &objectSet}) {
    EXPECT_EQ(Extract(desc, *rec), ERR_NX_ILLEGAL_USE);
  }
}

TEST_F(SubObjects, AMemberWhoseDescriptionIsMissingIsRefused) {
  struct Case {
    const char* what;
    NxMember* member;
  };
  auto* container = new NxContainerMember();
  auto* persContainer = new NxPersContainerMember();
  auto* embedded = new NxNonPersClassMember();
  auto* object = new NxPersClassMember();  // held directly
  for (const Case& c : {Case{"container", container}, Case{"persistent container", persContainer},
                        Case{"embedded", embedded}, Case{"embedded object", object}}) {
    SCOPED_TRACE(c.what);
    Laid<NxMetaPersClass> cls;
    world_.handles.Bind(&cls, 220);
    cls.Lay({{c.member, 0, 0}}, 1, 0);
    auto rec = world_.CountOnly(0);
    EXPECT_EQ(Extract(&cls, *rec), ERR_NX_NO_CLASSDESC);
  }
}

}  // namespace
