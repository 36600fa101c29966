// References loaded on demand in records: the targets stored along at each
// depth, the database part of a reference into another database and the
// setting that forbids new ones, references of another transaction, and
// the binding of a reference read back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxtransaction.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Body;
using nxtest::Item;
using nxtest::Laid;
using nxtest::Ref;

// Two references one after the other (the class lays them at 0 and
// sizeof(NxOnDemand)).
struct RefData {
  NxOnDemand plain;
  NxOnDemand depend;
};
static_assert(sizeof(RefData) == 2 * sizeof(NxOnDemand));

class RecordReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.handles.Bind(&target_, 300);
    target_.Lay({}, 0, 0);
    world_.handles.Bind(&onDemand_, 320);
    onDemand_.SetRefHandle(target_.GetHandle());
    world_.handles.Bind(&holder_, 200);
    holder_.Lay({{Member("plain", 0), 0, 4},
                 {Member("depend", NxDEPENDQUALIFIER), static_cast<u32>(sizeof(NxOnDemand)), 18}},
                0, 28);
    world_.mgr->objects[50] = &plainTarget_;
    world_.mgr->objects[51] = &dependTarget_;
  }

  NxOnDemandMember* Member(const char* name, u32 modifier) {
    auto* m = new NxOnDemandMember();
    m->SetMemberName(name);
    m->SetHandle(onDemand_.GetHandle());
    m->SetMemSize(sizeof(NxOnDemand));
    m->SetModifier(modifier);
    return m;
  }

  // The reference stored at a fixed slot of the record.
  static NxRef StoredAt(NxPersClassBuffer& rec, u32 slot) {
    rec.ResetPosition();
    NxClassBuffer part(&rec, 0, 28, 1);
    NxRef r;
    EXPECT_EQ(part.ReadMemberStart(slot), 0);
    EXPECT_EQ(part.Get(&r, NxREF_T, 1), 14);
    return r;
  }

  nxtest::TransferWorld world_;
  Laid<NxMetaPersClass> target_, holder_;
  NxMetaOnDemand onDemand_;
  Item plainTarget_{&world_.resource, 50, 300};
  Item dependTarget_{&world_.resource, 51, 300};
};

TEST_F(RecordReferences, TargetsAreStoredAlongOnlyAtDeepDepthUnlessDepend) {
  struct Case {
    NxDepthMode depth;
    int plainStores;
    int dependStores;
  };
  const Case cases[] = {
      {NxFLAT, 0, 0}, {NxSHALLOW, 0, 1}, {NxNO_ONDEMAND, 0, 1}, {NxDEEP, 1, 1}};
  for (const Case& c : cases) {
    plainTarget_.stores = dependTarget_.stores = 0;
    RefData d{NxOnDemand(&world_.resource, Ref(50, 300)),
              NxOnDemand(&world_.resource, Ref(51, 300))};
    auto rec = world_.NewRecord(1, c.depth);
    ASSERT_EQ(holder_.StoreBuffer(&d, rec.get(), 0), 0) << c.depth;
    EXPECT_EQ(plainTarget_.stores, c.plainStores) << c.depth;
    EXPECT_EQ(dependTarget_.stores, c.dependStores) << c.depth;
    EXPECT_EQ(StoredAt(*rec, 4).oid.L, 50u);
    EXPECT_EQ(StoredAt(*rec, 18).oid.L, 51u);
  }
}

TEST_F(RecordReferences, AReferenceReadBackIsBoundToTheRecordsResource) {
  nxtest::OpenBase elsewhere;
  nxtest::TransferWorld::Resource foreign(&world_.tm, &elsewhere);
  NxTransResListItem item(&foreign);
  foreign.SetTransResListItem(&item);
  RefData d{NxOnDemand(&world_.resource, Ref(50, 300)), NxOnDemand(&foreign, Ref(60, 300))};
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(holder_.StoreBuffer(&d, rec.get(), 0), 0);
  // The reference into the other database carries the number the
  // record's base knows it under.
  EXPECT_EQ(StoredAt(*rec, 18).D, 3);
  RefData back;
  rec->ResetPosition();
  ASSERT_EQ(holder_.GetBuffer(&back, rec.get(), 0, 0), 0);
  EXPECT_EQ(back.plain.GetRef().oid.L, 50u);
  EXPECT_EQ(back.plain.GetTargetResource(), &world_.resource);
  EXPECT_EQ(back.depend.GetRef().oid.L, 60u);
  EXPECT_EQ(back.depend.GetRef().D, 3);
  // Its own base is opened on first use.
  EXPECT_EQ(back.depend.GetTargetResource(), nullptr);
  EXPECT_EQ(back.depend.GetParentBase(), &world_.base);
}

TEST_F(RecordReferences, AReferenceOfAnotherTransactionIsRefused) {
  // A real transaction: the resource deregisters from its owner when it
  // goes, whatever the test found.
  NxTransaction other;
  nxtest::TransferWorld::Resource second(&world_.tm, &world_.base);
  second.SetOwner(&other);
  NxTransResListItem item(&second);
  second.SetTransResListItem(&item);
  RefData d{NxOnDemand(&second, Ref(50, 300)), NxOnDemand(&world_.resource, Ref(51, 300))};
  auto rec = world_.NewRecord(1);
  EXPECT_EQ(holder_.StoreBuffer(&d, rec.get(), 0), ERR_NX_TRANSACTION_DIFFERENT);
}

TEST_F(RecordReferences, NewReferencesIntoAnotherDatabaseCanBeForbidden) {
  const int status = nxtest::InChild([this] {
    nxtest::StartedKernel kernel(nxtest::ModuleConfig("disableNewCrossDatabaseReferences=1\n"));
    if (kernel.result() < 0) return 10;
    nxtest::OpenBase elsewhere;
    nxtest::TransferWorld::Resource foreign(&world_.tm, &elsewhere);
    NxTransResListItem item(&foreign);
    foreign.SetTransResListItem(&item);
    RefData d{NxOnDemand(&world_.resource, Ref(50, 300)), NxOnDemand(&foreign, Ref(60, 300))};
    auto rec = world_.NewRecord(1);
    return holder_.StoreBuffer(&d, rec.get(), 0) == ERR_NX_FOREIGN_REFERENCE ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RecordReferences, AReferenceMadeBeforeItsObjectWasStoredGetsTheStoredId) {
  // The object space of the resource lists the new object under its id;
  // storing it gives the id its locator.
  struct Case {
    const char* what;
    bool listed;
    u32 locator;  // after the object's store
    u32 written;
  };
  const Case cases[] = {{"stored meanwhile", true, 900, 900},
                        {"not stored yet", true, 0, 0},
                        {"not in the object space", false, 900, 0}};
  NxObjectSpace* space = world_.resource.GetObjectSpace();
  ASSERT_NE(space, nullptr);
  for (const Case& c : cases) {
    Item fresh(&world_.resource, 70, 300);
    (void)fresh.Remember();  // the space counts only objects with links
    NxPtr2SurrTuple* tuple = nullptr;
    if (c.listed) space->Register(fresh.GetObjId(), &fresh, tuple);
    fresh.SetLocator(c.locator);
    // The reference was taken while the object had no record.
    RefData d{NxOnDemand(&world_.resource, Ref(70, 300)),
              NxOnDemand(&world_.resource, Ref(51, 300))};
    auto rec = world_.NewRecord(1, NxFLAT);
    ASSERT_EQ(holder_.StoreBuffer(&d, rec.get(), 0), 0) << c.what;
    const NxRef stored = StoredAt(*rec, 4);
    EXPECT_EQ(stored.oid.L, 70u) << c.what;
    EXPECT_EQ(stored.oid.B, c.written) << c.what;
    EXPECT_EQ(stored.clid.classNumber, 300) << c.what;
    if (c.listed) {
      EXPECT_EQ(space->UnRegister(fresh.GetObjId(), &fresh), 0);
    }
  }
}

}  // namespace
