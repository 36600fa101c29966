// NxOnDemand: loading through the object manager, moved objects, the
// responsibility for the loaded object and its copies, deletes by
// reference, watches, and the foreign base of a reference into another
// database.
#include <gtest/gtest.h>

#include "inc/nxondemand.h"
#include "nxcore/test/dbapi/object_fixture.h"

using nxtest::AppItem;
using nxtest::ManagerCall;

namespace {

// The object manager's loading: the in-memory object of the reference's
// id with a link counted for the caller; a move rewrites the reference
// once and answers ERR_NX_OBJECT_MOVED.
class LoadingMgr : public nxtest::RecordingMgr {
 public:
  using RecordingMgr::RecordingMgr;
  // Moves come first, then a failure the test asked for, then the lookup; the null written to out
  // before them means that no failing path hands back an object.
  int Get(NxObject** out, NxRef& ref, NxBase*, const NxLockSpec* lock, const NxWatchSpec* watch,
          NxPtr2SurrTuple** tuple, NxTransactionResource* resource, int) override {
    Record("Get", resource, ref, NxFLAT, lock, watch, 0);
    *out = nullptr;
    if (movedTo != 0) {
      ref.oid.L = movedTo;
      // Cleared so that the next call with the rewritten id reaches the lookup; left set, each
      // retry would be answered as moved again.
      movedTo = 0;
      return ERR_NX_OBJECT_MOVED;
    }
    // Checked before the lookup, so a test can report an object as deleted while it is still in
    // memory.
    if (result < 0) return result;
    NxPtr2SurrTuple* entry = nullptr;
    int pos = -1;
    NxObjectSpace* space = resource->GetObjectSpace();
    (void)space->nts_GetInfo(ref.oid, entry, pos, 1);
    if (entry == nullptr) return ERR_NX_ALREADY_DELETED;
    *out = entry->object;
    if (tuple != nullptr) *tuple = entry;
    return 0;
  }
  u32 movedTo = 0;
};

// A parent base whose directory lookup answers as the test says.
class DirectoryBase : public nxtest::OpenableBase {
 public:
  // The return code and the base are set independently; found stays null unless a test sets it, so
  // a failing answer comes without a base.
  NxBase* GetBase(short id, int& rc) override {
    askedFor = id;
    rc = answer;
    return found;
  }
  using NxBase::GetBase;
  int answer = 0;
  NxBase* found = nullptr;
  short askedFor = -1;
};

// Installs the recording loader as the manager of the fixture's base, so what references bound to
// that base ask of it can be read from loader_.calls, and loader_.result or movedTo can steer the
// answer.
class OnDemandTest : public nxtest::ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    base_.SetNxMgr(&loader_);
  }
  void TearDown() override {
    // The mode outlives a single test; -1 drops a value set by hand, so that the next use takes it
    // from the configuration again.
    NxSetOnDemandMode(-1);
    ObjectWorld::TearDown();
  }
  // loader_ is a member of this class and is destroyed before the inherited base_, so the base
  // must let go of the pointer here or it would keep one to a dead manager.
  ~OnDemandTest() override { base_.SetNxMgr(nullptr); }

  // A reference to an assigned object, without a link on it.
  NxOnDemand RefTo(AppItem& item) { return NxOnDemand(&item, 0); }

  LoadingMgr loader_{&admin_, &base_};
};

TEST_F(OnDemandTest, GetOfAnEmptyOrUnboundReferenceFailsWithOutNull) {
  // A non-null start value, so that the null seen afterwards must have been written by Get.
  NxObject* out = reinterpret_cast<NxObject*>(0x1);
  NxOnDemand empty;
  EXPECT_EQ(empty.Get(out), ERR_NX_NO_REFERENCE);
  EXPECT_EQ(out, nullptr);
  NxRef ref;
  ref.oid.L = 5;
  ref.clid.classNumber = nxtest::kAppItemClass;
  // This reference names an id and a class but has no resource to load through, hence a different
  // error from the empty one.
  NxOnDemand unbound(static_cast<NxTransactionResource*>(nullptr), ref);
  out = reinterpret_cast<NxObject*>(0x1);
  EXPECT_EQ(unbound.Get(out), ERR_NX_NOT_ASSIGNED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(empty.Unget(nullptr), ERR_NX_NO_REFERENCE);
  EXPECT_TRUE(loader_.calls.empty());
}

TEST_F(OnDemandTest, GetAndUngetCountOneLinkForTheCaller) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  NxOnDemand ref = RefTo(item);
  EXPECT_EQ(ref.IsInMemory(), 1);
  NxObject* out = nullptr;
  ASSERT_EQ(ref.Get(out), 0);
  EXPECT_EQ(out, &item);
  // Assign leaves the item with one link and Get adds the second; Unget takes it back to one.
  EXPECT_EQ(item.GetLinkCount(), 2u);
  EXPECT_EQ(ref.IsResponsible(), 0) << "Get does not make the reference responsible";
  EXPECT_EQ(ref.Unget(out), 1);
  EXPECT_EQ(item.GetLinkCount(), 1u);

  // The item is still alive, but the loader now answers an error; out is preset to the item to
  // show that the failure overwrites it.
  loader_.result = ERR_NX_ALREADY_DELETED;
  out = &item;
  EXPECT_EQ(ref.Get(out), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(out, nullptr);
}

TEST_F(OnDemandTest, AMovedObjectIsFollowedToItsNewPlace) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  NxRef old;
  (void)item.GetRef(old);
  old.oid.L += 50;  // where the object was before it moved
  NxOnDemand ref(Resource(), old);
  // The first pass asks for the id 50 too high and gets the real id written into the reference;
  // Get then repeats the load by itself, so the caller sees only success.
  loader_.movedTo = item.GetObjId().L;
  NxObject* out = nullptr;
  ASSERT_EQ(ref.Get(out), 0);
  EXPECT_EQ(out, &item);
  EXPECT_EQ(ref.GetRef().oid.L, item.GetObjId().L);
  EXPECT_EQ(ref.GetRef().D, 0);
  ASSERT_EQ(loader_.calls.size(), 2u) << "one pass, then one on the new place";
  EXPECT_EQ(loader_.calls[1].ref.oid.L, item.GetObjId().L);
  EXPECT_EQ(ref.Unget(out), 1);
}

TEST_F(OnDemandTest, CopiesOfAResponsibleReferenceAreResponsible) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  {
    // The second argument 1 asks for responsibility, which costs a link: one from Assign plus this
    // one makes 2.
    NxOnDemand pinned(&item, 1);
    EXPECT_EQ(pinned.IsResponsible(), 1);
    EXPECT_EQ(item.GetLinkCount(), 2u);
    {
      NxOnDemand copy(pinned);
      NxOnDemand copyIn(pinned, base_.DefaultTransaction());
      EXPECT_EQ(copy.IsResponsible(), 1);
      EXPECT_EQ(copyIn.IsResponsible(), 1);
      EXPECT_EQ(copyIn.GetTargetResource(), Resource());
      // Two from before, one for copy and one for copyIn; the assignment below takes the fifth.
      EXPECT_EQ(item.GetLinkCount(), 4u);
      NxOnDemand assigned;
      assigned = pinned;
      EXPECT_EQ(assigned.IsResponsible(), 1);
      EXPECT_EQ(item.GetLinkCount(), 5u);
      NxOnDemand plain = RefTo(item);
      // Responsibility is copied, not created: a copy of a reference without a link takes none
      // either.
      EXPECT_EQ(NxOnDemand(plain).IsResponsible(), 0);
    }
    EXPECT_EQ(item.GetLinkCount(), 2u) << "each copy gave its link back";
    NxOnDemand other;
    // Assigning an object pointer also takes a link, from 2 to 3, and assigning an empty reference
    // over it returns to 2.
    other = &item;
    EXPECT_EQ(item.GetLinkCount(), 3u);
    other = NxOnDemand();
    EXPECT_EQ(item.GetLinkCount(), 2u) << "resetting gives the link back";
  }
  EXPECT_EQ(item.GetLinkCount(), 1u);
}

// A walk hands its reference on as a reference made from its resource and
// the reference would be bound: a local one to the resource, one into
// another database through it as parent; the link the reference held on
// its former object goes back.
TEST_F(OnDemandTest, AReachedReferenceIsBoundAsOneMadeFromItsResourceAndGivesBackItsLink) {
  AppItem held, reached;
  ASSERT_EQ(held.Assign(&base_), 0);
  ASSERT_EQ(reached.Assign(&base_), 0);
  // 0 stands for a local reference and 4 for one into another database; both rounds reuse the same
  // two items, so each has to leave the link counts as it found them.
  for (const u16 database : {u16{0}, u16{4}}) {
    SCOPED_TRACE(database);
    NxRef ref;
    (void)reached.GetRef(ref);
    ref.D = database;
    NxOnDemand out(&held, 1);
    ASSERT_EQ(out.IsResponsible(), 1);
    ASSERT_EQ(held.GetLinkCount(), 2u);
    ASSERT_EQ(out.SetReachedReference(Resource(), ref), 0);
    EXPECT_EQ(held.GetLinkCount(), 1u) << "the held link went back";
    EXPECT_EQ(out.IsResponsible(), 0);
    // Built from the same resource and reference to serve as the yardstick for how out should be
    // bound.
    const NxOnDemand made(Resource(), ref);
    EXPECT_EQ(out.GetTargetResource(), made.GetTargetResource());
    EXPECT_EQ(out.GetParentBase(), made.GetParentBase());
    // Exactly one binding is set: the target resource for database 0, the parent base for database
    // 4.
    EXPECT_EQ(out.GetTargetResource() != nullptr, database == 0);
    EXPECT_EQ(out.GetParentBase() != nullptr, database != 0);
    EXPECT_EQ(out.GetRef().oid.L, ref.oid.L);
    EXPECT_EQ(out.GetRef().D, database);
    EXPECT_EQ(reached.GetLinkCount(), 1u) << "no link taken on the reached object";
  }
}

TEST_F(OnDemandTest, TheOldModeNeverHoldsALink) {
  NxSetOnDemandMode(1);
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  // Responsibility is requested here, yet in mode 1 the request is ignored and the count stays at
  // Assign's single link; PinObject below changes nothing either.
  NxOnDemand ref(&item, 1);
  EXPECT_EQ(ref.IsResponsible(), 0);
  EXPECT_EQ(item.GetLinkCount(), 1u);
  EXPECT_EQ(ref.PinObject(), 0);
  EXPECT_EQ(item.GetLinkCount(), 1u);
}

TEST(OnDemandMode, ComesFromTheConfiguration) {
  for (int on : {0, 1}) {
    nxtest::StartedKernel kernel(nxtest::ModuleConfig("oldOndemandMode=" + std::to_string(on) + "\n"));
    ASSERT_EQ(kernel.result(), 1);
    // Reset after the kernel has started, so the value comes from this round's configuration and
    // not from one kept from the round before.
    NxSetOnDemandMode(-1);
    EXPECT_EQ(initptondemandmode(), on);
  }
  NxSetOnDemandMode(-1);
}

TEST_F(OnDemandTest, ADeleteByReferenceInABatchTransactionIsNotedFlat) {
  AppItem item;
  NxTransProps batch(0, 0, 0);
  ASSERT_EQ(base_.BeginTransaction(&batch), 1);
  ASSERT_EQ(item.Assign(&base_), 0);
  NxOnDemand ref = RefTo(item);
  // While the batch deep delete switch is off, a deep delete is accepted but noted only for the
  // object itself, which the warning tells the caller.
  EXPECT_EQ(ref.Delete(NxDEEP), WRN_NX_OBJECT_DELETED_FLAT);
  EXPECT_GE(Resource()->GetOwnDeletedObjects().Find(item.GetObjId()), 0);
  // A delete that carries a lock is refused inside a batch transaction, even at flat depth.
  NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  EXPECT_EQ(ref.Delete(NxFLAT, &lock), ERR_NX_BATCH_TRANS_NOT_ALLOWED);
  // With the switch on, the same deep delete answers 0 instead of the warning.
  NxRoot_batchTxnDeepDelete = 1;
  EXPECT_EQ(ref.Delete(NxDEEP), 0);
  EXPECT_TRUE(loader_.calls.empty()) << "nothing deleted before the commit";
  (void)base_.AbortTransaction();
}

TEST_F(OnDemandTest, ADeleteByReferenceOutsideABatchGoesToTheManager) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  NxOnDemand ref = RefTo(item);
  EXPECT_EQ(ref.Delete(NxSHALLOW), 0);
  ASSERT_EQ(loader_.calls.size(), 1u);
  EXPECT_EQ(loader_.calls[0].op, "Delete");
  // The depth reaches the manager unchanged, with no flattening as in a batch.
  EXPECT_EQ(loader_.calls[0].depth, NxSHALLOW);
  EXPECT_TRUE(loader_.calls[0].ref.oid == item.GetObjId());
}

TEST_F(OnDemandTest, AWatchWithoutOriginMakesTheReferenceItsOriginAndCallback) {
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  NxOnDemand ref = RefTo(item);
  NxWatchSpec watch(NxWATCH_DELETE, NxFLAT);
  ASSERT_EQ(ref.Watch(&watch), 0);
  ASSERT_EQ(loader_.calls.size(), 1u);
  const ManagerCall& call = loader_.calls[0];
  EXPECT_EQ(call.op, "LockWatch");
  // The watch was built without an origin, so the reference fills in its own id before it asks the
  // manager.
  EXPECT_EQ(call.originSet, 1);
  EXPECT_TRUE(call.watch.originid.oid == item.GetObjId());
  EXPECT_EQ(call.watch.target.pCallback, &ref);
  loader_.calls.clear();
  // Neither a lock nor a watch is wanted, so the call succeeds without reaching the manager.
  EXPECT_EQ(ref.Lock(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  EXPECT_TRUE(loader_.calls.empty()) << "nothing in effect, nothing asked";
}

TEST_F(OnDemandTest, TheForeignBaseIsOpenedThroughTheParentsDirectory) {
  NxRef ref;
  ref.oid.L = 77;
  ref.oid.B = 3;
  ref.D = 4;
  ref.clid = NxClassId(nxtest::kAppItemClass, 1);
  NxObject* out = nullptr;

  // Without a resource there is no parent whose directory could be asked, so the database part 4
  // cannot be resolved.
  NxOnDemand orphan(static_cast<NxTransactionResource*>(nullptr), ref);
  EXPECT_EQ(orphan.OpenForeignBase(), ERR_NX_FOREIGN_REFERENCE);

  DirectoryBase parent;
  ASSERT_EQ(parent.Connect("LOCAL"), 0);
  ASSERT_EQ(parent.Open("/d/parent", NxOPEN_RW, nullptr, 1), 0);
  struct Case {
    int answer;
    int result;
    bool cleared;  // id and database part cleared, class kept
  } cases[] = {
      {2, ERR_NX_NO_DATABASE, false},
      {4, ERR_NX_FOREIGN_REFERENCE, true},
      {ERR_NX_NOT_IMPL, ERR_NX_FOREIGN_REFERENCE, false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, because answer 4 clears the id and database part of the reference
    // it is given to.
    NxOnDemand foreign(parent.CurrentTransactionResource(), ref);
    EXPECT_EQ(foreign.GetParentBase(), &parent);
    parent.answer = c.answer;
    EXPECT_EQ(foreign.Get(out), c.result) << c.answer;
    EXPECT_EQ(out, nullptr);
    // The directory is asked for the reference's database part, which is 4 in ref.
    EXPECT_EQ(parent.askedFor, 4);
    EXPECT_EQ(foreign.GetRef().oid.IsNull(), c.cleared) << c.answer;
    EXPECT_EQ(foreign.GetRef().D, c.cleared ? 0 : 4) << c.answer;
    EXPECT_EQ(foreign.GetRef().clid.classNumber, nxtest::kAppItemClass);
  }

  // Found: the reference binds to the other base and loads from there.
  AppItem item;
  ASSERT_EQ(item.Assign(&base_), 0);
  NxRef there;
  (void)item.GetRef(there);
  there.D = 4;
  parent.answer = 0;
  // The parent now resolves number 4 to base_, whose manager is loader_, so the load ends in the
  // lookup that finds item.
  parent.found = &base_;
  NxOnDemand foreign(parent.CurrentTransactionResource(), there);
  ASSERT_EQ(foreign.Get(out), 0);
  EXPECT_EQ(out, &item);
  EXPECT_EQ(foreign.GetTargetBase(), &base_);
  EXPECT_EQ(foreign.GetRef().D, 4) << "the database part stays the parent's name for it";
  EXPECT_EQ(foreign.Unget(out), 1);
}

}  // namespace
