// Persistent properties of objects in a local database of the example's
// classes over the real index plug-in: the property objects and their
// members after a reopen, the removal of a check-out property, check-out
// through the lock path with the record's property bits, the restore of a
// persistent lock when a checked-out object is loaded, deleted-object
// markers, and what a checked-out object answers. Each step runs in a
// forked child with a reopen between steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "inc/nxexcept.h"
#include "inc/nxlockdesc.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_properties_child.h"

namespace local_crash {
namespace {

// StrGet may give a null pointer, and a std::string must not be built from one, so null reads as
// the empty text. A comparison with a stored name then comes out false and the child goes on.
std::string TextOf(const NxString& text) {
  return text.StrGet() != nullptr ? text.StrGet() : "";
}

// The first child stores two locks, a check-out property, a marker and a workspace, and the second
// reads them back through the extents. The children share no memory, so items stays empty in this
// process. The second child therefore compares members with one another or with the literals used
// below, not with the references.
TEST_F(LocalProperties, PropertyObjectsKeepTheirMembersOverAReopen) {
  std::vector<NxRef> items;
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    if (!StoreItems(out, session, 3, items)) return;
    out.Ok("store", InTransaction(session, [&](NxBase* base) {
      NxRef origin = items[1];
      // The two locks differ in every member that is read back. This constructor takes no origin,
      // and the lock is expected to come back with origin equal to obj and depth NxFLAT. The other
      // one is given NxDEEP and an origin, items[1], that is not the object it locks.
      auto* flat = new NxPersistentLock(items[0], NxLK_WRITEvWRITE, Text("bob"), 7, Text("c1"));
      auto* deep = new NxPersistentLock(items[2], NxLK_READvWRITE, NxDEEP, origin, Text("eve"),
                                        -4, Text("c2"));
      NxDateTime when(2025, 3, 4, 5, 6, 7);
      auto* checkOut = new NxCheckOutProperty(items[0], when, Text("bob"), flat);
      auto* marker = new NxDeletedProperty(items[2]);
      auto* workspace = new NxPersistentWorkspace(when, Text("ws"), Text("LOCAL"), Text("ann"));
      int rc = 0;
      // All five get their identity before the first store, so the check-out property is written
      // when the lock it points to is already assigned. After a failure rc stays negative, and the
      // rest of the loop and the stores below are skipped.
      for (NxObject* o : std::vector<NxObject*>{flat, deep, checkOut, marker, workspace}) {
        if (rc >= 0) rc = o->Assign(base);
      }
      // flat has no store of its own below. If the deep store did not reach it, the read step
      // would count one lock instead of two.
      if (rc >= 0) rc = checkOut->Store(NxDEEP);  // the lock goes with it
      if (rc >= 0) rc = deep->Store();
      if (rc >= 0) rc = marker->Store();
      if (rc >= 0) rc = workspace->Store();
      // The objects are given up whether or not the stores succeeded, so a failed step still drops
      // what it created. None of the pointers may be used after this loop.
      for (NxObject* o : std::vector<NxObject*>{checkOut, flat, deep, marker, workspace}) {
        (void)o->Forget();
      }
      return rc;
    }));
  });
  ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // The extents are counted before anything is loaded by hand. CountOf gives a negative error
    // code when a walk breaks off, so a broken extent cannot pass for an empty one.
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
    out.Result("check-outs", CountOf<NxCheckOutPropertyAllSet>(base));
    out.Result("markers", CountOf<NxDeletedPropertyAllSet>(base));
    out.Result("workspaces", CountOf<NxPersistentWorkspaceAllSet>(base));
    NxCheckOutPropertyAllSet checkOuts(base);
    NxCheckOutProperty* property = nullptr;
    if (!out.Ok("check-out", checkOuts.Get(property, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
      return;
    }
    // Result lines carry numbers, so texts are compared here in the child and reported as 1 or 0.
    out.Result("user bob", TextOf(property->userName) == "bob");
    out.Result("workspace day", property->workspaceId.Day());
    out.Result("workspace second", property->workspaceId.Seconds());
    NxPersistentLock* lock = nullptr;
    // The lock is reached through the property, which shows that the stored link between the two
    // survived the reopen. It is paired with UngetPersLock below, which has to come before the
    // property itself is given back.
    out.Ok("GetPersLock", property->GetPersLock(lock));
    out.Check(lock != nullptr, "the check-out's lock is loaded with it");
    if (lock != nullptr) {
      out.Result("flat mode", lock->mode);
      out.Result("flat user id", lock->userId);
      out.Result("flat client c1", TextOf(lock->clientName) == "c1");
      out.Result("flat origin is obj", lock->origin == lock->obj);
      out.Result("flat depth", lock->depth);
      out.Result("obj of check-out is obj of lock", lock->obj == property->obj);
      // A lock named by its origin, whatever object it is on.
      std::vector<NxPersistentProperty*> byOrigin =
          PropertiesOf<NxPersistentLockAllSet>(base, lock->obj, true);
      // One is expected. The flat lock has items[0] as its origin, while the deep lock names
      // items[1] and must not turn up here.
      out.Result("origin finds", static_cast<long>(byOrigin.size()));
      NxReleaseProperties(byOrigin);
    }
    out.Ok("UngetPersLock", property->UngetPersLock());
    (void)checkOuts.Unget(property);
    NxPersistentLockAllSet locks(base);
    // The first Get takes offset 0 from the start, the later ones offset 1 from the current
    // position. The walk ends on the first negative result, whether that is the end of the extent
    // or an error. In the error case the deep lines may be missing and the expectations on them
    // fail.
    for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
      NxPersistentLock* l = nullptr;
      if (locks.Get(l, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) break;
      // The order of the two locks in the extent is not assumed. The deep one is picked by its
      // depth, and the flat one was already examined through its property.
      if (l->depth == NxDEEP) {
        out.Result("deep mode", l->mode);
        out.Result("deep user id", l->userId);
        out.Result("deep user eve", TextOf(l->userName) == "eve");
        out.Result("deep origin differs", l->origin == l->obj ? 0 : 1);
        // The deep lock is on items[2] with origin items[1]. Searching for items[1] by origin must
        // find it, and searching for the same reference by object must find nothing, because no
        // lock is on items[1]. Together the two look-ups show that byOrigin really selects the
        // member compared.
        std::vector<NxPersistentProperty*> byOrigin =
            PropertiesOf<NxPersistentLockAllSet>(base, l->origin, true);
        out.Result("deep origin finds", static_cast<long>(byOrigin.size()));
        std::vector<NxPersistentProperty*> byObj =
            PropertiesOf<NxPersistentLockAllSet>(base, l->origin, false);
        out.Result("deep origin is no obj", static_cast<long>(byObj.size()));
        NxReleaseProperties(byOrigin);
        NxReleaseProperties(byObj);
      }
      (void)locks.Unget(l);
    }
    NxPersistentWorkspaceAllSet workspaces(base);
    NxPersistentWorkspace* ws = nullptr;
    if (out.Ok("workspace", workspaces.Get(ws, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
      out.Result("ws names", TextOf(ws->workspaceName) == "ws" &&
                                 TextOf(ws->workspaceServer) == "LOCAL" &&
                                 TextOf(ws->creatorName) == "ann");
      // The workspace is identified by a time, here the same 2025-03-04 05:06:07 that the
      // check-out property carries.
      out.Result("ws year", ws->workspaceId.Year());
      (void)workspaces.Unget(ws);
    }
  });
  // The storing child writes no result lines, so its success is judged by the absence of failure
  // lines in its text.
  EXPECT_EQ(made.text.find("F "), std::string::npos) << made.text;
  EXPECT_EQ(read.Result("locks"), 2) << read.text;
  EXPECT_EQ(read.Result("check-outs"), 1);
  EXPECT_EQ(read.Result("markers"), 1);
  EXPECT_EQ(read.Result("workspaces"), 1);
  EXPECT_EQ(read.Result("user bob"), 1);
  EXPECT_EQ(read.Result("workspace day"), 4);
  EXPECT_EQ(read.Result("workspace second"), 7);
  EXPECT_EQ(read.Result("flat mode"), NxLK_WRITEvWRITE);
  EXPECT_EQ(read.Result("flat user id"), 7);
  EXPECT_EQ(read.Result("flat client c1"), 1);
  EXPECT_EQ(read.Result("flat origin is obj"), 1);
  EXPECT_EQ(read.Result("flat depth"), NxFLAT);
  EXPECT_EQ(read.Result("obj of check-out is obj of lock"), 1);
  EXPECT_EQ(read.Result("origin finds"), 1);
  EXPECT_EQ(read.Result("deep mode"), NxLK_READvWRITE);
  // A negative id shows that the sign survives storing and loading.
  EXPECT_EQ(read.Result("deep user id"), -4);
  EXPECT_EQ(read.Result("deep user eve"), 1);
  EXPECT_EQ(read.Result("deep origin differs"), 1);
  EXPECT_EQ(read.Result("deep origin finds"), 1);
  EXPECT_EQ(read.Result("deep origin is no obj"), 0);
  EXPECT_EQ(read.Result("ws names"), 1);
  EXPECT_EQ(read.Result("ws year"), 2025);
}

// Two items, the first checked out and committed.
class LocalCheckOut : public LocalProperties {
 protected:
  // Each test of this fixture starts with this child already ended, so the check-out it sees comes
  // from the data file and not from a descriptor left in memory.
  void SetUp() override {
    LocalProperties::SetUp();
    ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
      std::vector<NxRef> items;
      if (!StoreItems(out, session, 2, items)) return;
      out.Result("checkout", CheckOutInTransaction(session, items[0]));
      // References leave the child as text lines, because the parent does not see the child's
      // items vector.
      PutRef(out, "item0", items[0]);
      PutRef(out, "item1", items[1]);
      // The repeat runs in the same session, after the first check-out has committed. Its result
      // is recorded here and judged in the test below, so a wrong code does not stop the set-up.
      out.Result("again", CheckOutInTransaction(session, items[0]));
      NxBase* base = session.base();
      out.Result("base says", base->IsCheckedOut(items[0]));
      out.Result("base says other", base->IsCheckedOut(items[1]));
    });
    // Without a committed check-out the tests would have nothing to examine, so this ends the
    // set-up at once, before the references are rebuilt.
    ASSERT_EQ(made.Result("checkout"), 0) << made.text;
    checkedOut_ = made;
    item0_ = ItemRefFrom(made, "item0");
    item1_ = ItemRefFrom(made, "item1");
  }
  // The result lines of the set-up child, kept so that a test can judge what the session that made
  // the check-out answered.
  ChildEnd checkedOut_;
  // Rebuilt from result lines with block id 0 and the item's class. Forked children inherit them
  // by value.
  NxRef item0_, item1_;
};

// The check-out is looked at from four sides after a reopen: the raw property word of the record,
// the stored lock and property objects, the answer for a reference, and the answer for a loaded
// object. The second item serves as the control and must be clean on each of them.
TEST_F(LocalCheckOut, StoresTheLockAndThePropertyAndMarksTheRecord) {
  EXPECT_EQ(checkedOut_.Result("again"), ERR_NX_OBJECT_ALREADY_CHECKED_OUT) << checkedOut_.text;
  EXPECT_EQ(checkedOut_.Result("base says"), 1);
  EXPECT_EQ(checkedOut_.Result("base says other"), 0);
  ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // ItemRefs puts the item with number i + 1 at index i, so items[0] is the checked-out one
    // whatever the order of the extent.
    std::vector<NxRef> items = ItemRefs(base);
    if (!out.Check(items.size() == 2, "two items")) return;
    out.Result("props", StoredProps(session, items[0]));
    out.Result("props other", StoredProps(session, items[1]));
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
    out.Result("check-outs", CountOf<NxCheckOutPropertyAllSet>(base));
    std::vector<NxPersistentProperty*> found =
        PropertiesOf<NxCheckOutPropertyAllSet>(base, items[0]);
    // The static_cast below relies on the extent searched, which holds check-out properties. With
    // none or several found, the lines about the property and its lock are not written and the
    // expectations on them fail.
    if (found.size() == 1) {
      auto* property = static_cast<NxCheckOutProperty*>(found[0]);
      out.Result("user alice", TextOf(property->userName) == "alice");
      out.Result("workspace minute", property->workspaceId.Minutes());
      NxPersistentLock* lock = nullptr;
      (void)property->GetPersLock(lock);
      if (out.Check(lock != nullptr, "the property's lock")) {
        out.Result("lock mode", lock->mode);
        out.Result("lock client", TextOf(lock->clientName) == "ws-client");
        out.Result("lock on the item", lock->obj == items[0]);
        (void)property->UngetPersLock();
      }
    }
    NxReleaseProperties(found);
    out.Result("base says", base->IsCheckedOut(items[0]));
    out.Result("base says other", base->IsCheckedOut(items[1]));
    // IsCheckedOut of the base takes a reference, while the object manager's takes a loaded
    // object. Both items are therefore loaded without a lock, which a check-out does not prevent.
    for (int i = 0; i < 2; ++i) {
      NxOnDemand od(items[i], base);
      NxObject* object = nullptr;
      if (!out.Ok("Get", od.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) continue;
      out.Result("manager says " + std::to_string(i), base->GetNxMgr()->IsCheckedOut(object));
      (void)od.Unget(object);
    }
  });
  EXPECT_EQ(read.Result("manager says 0"), 1) << read.text;
  EXPECT_EQ(read.Result("manager says 1"), 0);
  // Both bits are needed: one says that a stored lock exists, the other that it belongs to a
  // check-out. Together they are the value 3.
  EXPECT_EQ(read.Result("props"), NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT) << read.text;
  EXPECT_EQ(read.Result("props other"), 0);
  EXPECT_EQ(read.Result("locks"), 1);
  EXPECT_EQ(read.Result("check-outs"), 1);
  EXPECT_EQ(read.Result("user alice"), 1);
  // WorkspaceSpec gives 10:30:00 as the workspace's creation time, so the minute is 30.
  EXPECT_EQ(read.Result("workspace minute"), 30);
  EXPECT_EQ(read.Result("lock mode"), NxLK_WRITEvWRITE);
  EXPECT_EQ(read.Result("lock client"), 1);
  EXPECT_EQ(read.Result("lock on the item"), 1);
  EXPECT_EQ(read.Result("base says"), 1);
  EXPECT_EQ(read.Result("base says other"), 0);
}

// The first load of a checked-out object in a process brings its stored
// lock back: a conflicting request of the loading transaction is refused,
// and the event receiver's flags stay the application's.
TEST_F(LocalCheckOut, ALoadRestoresTheLockAndUnCheckReleasesIt) {
  // Two values are tried, so that a restore which merely cleared the flags, or merely set them,
  // would fail in one of the rounds. The rounds leave the stored check-out as it was, so the
  // second meets the same state as the first.
  for (u32 flags : {0u, 1u}) {
    ChildEnd locked = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      NxExcept* receiver = base->GetExcept();
      if (!out.Check(receiver != nullptr, "a receiver")) return;
      receiver->SetFlags(flags);
      // The same lock mode as the stored one. It conflicts although it is requested in the session
      // that loads the object.
      const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
      out.Ok("Begin", session.Begin());
      // This has to be the first load of item 0 in the process. Were the unlocked read below done
      // first, the lock would already be restored and the request would no longer test the restore
      // during a load.
      out.Result("write", LoadWith(base, item0_, &write));
      out.Result("flags after", static_cast<long>(receiver->GetFlags()));
      // The control: the same request on an item that is not checked out succeeds, so the refusal
      // above comes from the restored lock and not from the session or the mode.
      out.Result("write other", LoadWith(base, item1_, &write));
      out.Result("read", LoadWith(base, item0_, nullptr));
      (void)session.Abort();  // only the loads count
    });
    EXPECT_EQ(locked.Result("write"), ERR_NX_OBJECT_LOCKED) << flags << locked.text;
    EXPECT_EQ(locked.Result("flags after"), flags);
    EXPECT_EQ(locked.Result("write other"), 0);
    EXPECT_EQ(locked.Result("read"), 0);
  }
  // The release runs in a child of its own that has not loaded the item beforehand, and it works
  // from the reference alone.
  ChildEnd unchecked = InSession(config_, [&](Lines& out, Session& session) {
    out.Result("uncheck", UnCheckInTransaction(session, {item0_}));
  });
  EXPECT_EQ(unchecked.Result("uncheck"), 0) << unchecked.text;
  ChildEnd released = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items = ItemRefs(base);
    if (!out.Check(items.size() == 2, "two items")) return;
    out.Result("props", StoredProps(session, items[0]));
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
    out.Result("check-outs", CountOf<NxCheckOutPropertyAllSet>(base));
    out.Result("base says", base->IsCheckedOut(items[0]));
    const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
    // The counter-check to the refusals above: in a fresh process, the lock request that returned
    // ERR_NX_OBJECT_LOCKED now succeeds. With the bits and the lock object gone, a load has
    // nothing to restore.
    out.Result("write", InTransaction(session, [&](NxBase* b) { return LoadWith(b, items[0], &write); }));
  });
  EXPECT_EQ(released.Result("props"), 0) << released.text;
  EXPECT_EQ(released.Result("locks"), 0);
  EXPECT_EQ(released.Result("check-outs"), 0);
  EXPECT_EQ(released.Result("base says"), 0);
  EXPECT_EQ(released.Result("write"), 0);
}

// A plain function, because the schema takes the address of whatever supplies its class
// descriptions.
std::vector<NxMetaType*> NumberIndexed() { return DescriptionsIndexedBy({"number"}); }

// The example's classes with the item's number indexed: a store of an item
// whose keys its descriptor does not hold reads the old record first.
class LocalIndexedProperties : public LocalSessionTest {
 protected:
  LocalIndexedProperties()
      : LocalSessionTest(Schema{&example::SchemaName(), &NumberIndexed}, &RegisterFactoryTab) {}
};

// A check-out given up in the session that made it is gone at once, not
// only after a reopen. The items are not read before their check-out, so
// the store that marks an indexed item's record reads the old one for its
// keys. Two items checked out together, the second given up: 1 and 0 in
// the same session and after a reopen, and only the first keeps its bits,
// its property and its lock.
TEST_F(LocalIndexedProperties, ACheckOutGivenUpInItsOwnSessionIsGoneAtOnce) {
  // Writes the same four lines for each reference, named by its index, in whichever child calls
  // it. Both children thus give the parent the same names, and one set of expectations covers the
  // session that gave the check-out up and the reopened one.
  const auto states = [](Lines& out, Session& session, const std::vector<NxRef>& refs) {
    NxBase* base = session.base();
    for (size_t i = 0; i < refs.size(); ++i) {
      const std::string name = std::to_string(i);
      out.Result("base says " + name, base->IsCheckedOut(refs[i]));
      out.Result("props " + name, StoredProps(session, refs[i]));
      out.Result("check-outs " + name, CountFor<NxCheckOutPropertyAllSet>(base, refs[i]));
      out.Result("locks " + name, CountFor<NxPersistentLockAllSet>(base, refs[i]));
    }
  };
  // The items are stored in a session of their own. Had the next child stored them itself, their
  // descriptors would already be in its memory, and the store that marks a record would not have
  // to read the old one.
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 3, items)) return;
    for (size_t i = 0; i < items.size(); ++i) PutRef(out, "item" + std::to_string(i), items[i]);
  });
  std::vector<NxRef> items;
  for (int i = 0; i < 3; ++i) items.push_back(ItemRefFrom(made, "item" + std::to_string(i)));
  ChildEnd same = InSession(config_, [&](Lines& out, Session& session) {
    // Both check-outs are committed together, and the second is attempted only when the first
    // succeeded. A failure of either one is the result the parent asserts on.
    out.Result("checkout", InTransaction(session, [&](NxBase* base) {
      NxCheckOutSpec spec = WorkspaceSpec();
      int rc = base->GetNxMgr()->CheckOut(items[0], NxFLAT, NxLK_WRITEvWRITE, spec);
      if (rc >= 0) rc = base->GetNxMgr()->CheckOut(items[1], NxFLAT, NxLK_WRITEvWRITE, spec);
      return rc;
    }));
    // Only the second item is named, so the release must separate two check-outs that were made by
    // one transaction with the same workspace, user and client.
    out.Result("uncheck", UnCheckInTransaction(session, {items[1]}));
    states(out, session, items);
    const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
    // Records and extents could be right while a lock remained in memory. A write request on the
    // released item in this same session shows that its lock is gone there too.
    out.Result("write",
               InTransaction(session, [&](NxBase* b) { return LoadWith(b, items[1], &write); }));
  });
  ASSERT_EQ(same.Result("checkout"), 0) << same.text;
  ASSERT_EQ(same.Result("uncheck"), 0) << same.text;
  EXPECT_EQ(same.Result("write"), 0) << same.text;
  ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
    states(out, session, items);
  });
  for (const ChildEnd* end : {&same, &reopened}) {
    const char* when = end == &same ? "same session" : "after a reopen";
    EXPECT_EQ(end->Result("base says 0"), 1) << when << end->text;
    EXPECT_EQ(end->Result("props 0"), NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT) << when;
    EXPECT_EQ(end->Result("check-outs 0"), 1) << when;
    EXPECT_EQ(end->Result("locks 0"), 1) << when;
    // Item 1 was checked out and given up, item 2 was not checked out at all. The same
    // expectations hold for both, so a released item cannot be told from an untouched one.
    for (const char* given : {"1", "2"}) {
      const std::string n = given;
      EXPECT_EQ(end->Result("base says " + n), 0) << when << " item " << n;
      EXPECT_EQ(end->Result("props " + n), 0) << when << " item " << n;
      EXPECT_EQ(end->Result("check-outs " + n), 0) << when << " item " << n;
      EXPECT_EQ(end->Result("locks " + n), 0) << when << " item " << n;
    }
  }
}

// Removing an object's check-out property, by the bits the caller holds
// and the properties stored for the object: item i is planted with the
// case's number of properties.
TEST_F(LocalProperties, DeleteCheckOutPropertyNeedsExactlyOneProperty) {
  // One row per situation. Row i works on item i, so what one removal deletes or leaves does not
  // disturb the counts of another.
  struct Case {
    const char* name;
    // The bits the caller's NxProperties starts with. They are not written to the record, so a row
    // can set them against the number of stored properties at will.
    u16 bits;
    int planted;
    int result;
    // What the caller's flags must hold afterwards: cleared after a removal, unchanged after a
    // refusal.
    u16 bitsAfter;
    long left;  // check-out properties (and their locks) left
  };
  // Take "two properties": the flags start at 3 and two properties are stored, so it is unclear
  // which one to remove. The call fails, the flags stay 3 and both properties remain. In "bits
  // clear" the flags alone decide: the stored property is left in place and a warning is returned.
  const Case cases[] = {
      {"bits clear", 0, 1, WRN_NX_PROPS_ALREADY_DELETED, 0, 1},
      {"no property", NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT, 0, ERR_NX_DELETE_PERSPROPS, 3, 0},
      {"two properties", NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT, 2, ERR_NX_DELETE_PERSPROPS, 3, 2},
      {"one property", NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT, 1, 0, 0, 0},
      {"check-out bit only", NxPROP_CHECK_OUT, 1, 0, 0, 0},
  };
  const int n = static_cast<int>(std::size(cases));
  ChildEnd planted = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    if (!StoreItems(out, session, n, items)) return;
    for (int i = 0; i < n; ++i) {
      // With true as the last argument each planted lock gets a check-out property of its own, so
      // the number of locks equals the number of properties before the removal.
      out.Ok(cases[i].name, PlantLocks(session, items[i], cases[i].planted, true));
    }
  });
  ChildEnd removed = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items = ItemRefs(base);
    if (!out.Check(items.size() == static_cast<size_t>(n), "the items")) return;
    for (int i = 0; i < n; ++i) {
      const std::string name = cases[i].name;
      // The call works on this local value and changes its flags, so it has to outlive the
      // transaction to be reported below.
      NxProperties props(cases[i].bits);
      NxOnDemand object(items[i], base);
      out.Result(name, InTransaction(session, [&](NxBase*) {
        return props.DeleteCheckOutProperty(object);
      }));
      out.Result(name + " bits", props.flags);
      out.Result(name + " left", CountFor<NxCheckOutPropertyAllSet>(base, items[i]));
      // The number of locks is compared with the same expected value as the number of properties.
      // A removal that dropped the property and forgot its lock would show here as one lock too
      // many.
      out.Result(name + " locks left", CountFor<NxPersistentLockAllSet>(base, items[i]));
    }
  });
  for (const Case& c : cases) {
    const std::string name = c.name;
    EXPECT_EQ(removed.Result(name), c.result) << name << removed.text;
    EXPECT_EQ(removed.Result(name + " bits"), c.bitsAfter) << name;
    EXPECT_EQ(removed.Result(name + " left"), c.left) << name;
    EXPECT_EQ(removed.Result(name + " locks left"), c.left) << name << ": a lock goes with its property";
  }
}

// A record whose persistent-lock bit has no lock object behind it loads
// with the bits cleared; two lock objects cannot be restored.
TEST_F(LocalProperties, RestoreClearsAnOrphanBitAndRefusesTwoLocks) {
  // Builds two records that a normal check-out does not produce. Item 0 has both bits and no lock
  // object. Item 1 has the lock bit and two locks without a property.
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 2, items)) return;
    const u16 both = NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT;
    out.Ok("bits 0", RewriteWithBits(session, items[0], both));
    out.Ok("locks", PlantLocks(session, items[1], 2, false));
    out.Ok("bits 1", RewriteWithBits(session, items[1], NxPROP_PERSISTENT_LOCK));
    // Reads the word back from the record before the session ends. Without this, bits that were
    // not written would make the second step pass, since it also expects cleared bits.
    out.Result("raw 0", StoredProps(session, items[0]));
  });
  EXPECT_EQ(made.Result("raw 0"), NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT) << made.text;
  ChildEnd loaded = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // ItemRefs cannot be used here. It loads each item and stops at the first failure, and item 1
    // is meant to fail.
    std::vector<NxRef> refs;
    {
      // References only: the objects stay unread.
      example::ClassExtent extent(base, example::Item::Identifier());
      for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
        NxOnDemand ref;
        if (extent.odGet(ref, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) {
          break;
        }
        refs.push_back(ref.GetRef());
      }
    }
    for (size_t i = 0; i < refs.size(); ++i) {
      NxOnDemand od(refs[i], base);
      NxObject* object = nullptr;
      const int rc = od.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      auto* item = dynamic_cast<example::Item*>(object);
      // Item i was filled with number i + 1, so the number tells which item was loaded, whatever
      // the extent's order. The 9 stands in when no item came back and matches none of the
      // expected names.
      const std::string name = "item" + std::to_string(item != nullptr ? item->number - 1 : 9);
      // A refused load gives no object to take a number from, so it is reported under a fixed
      // name. One such line is expected, for the item with two locks.
      out.Result(rc >= 0 ? name : "refused", rc);
      if (object == nullptr) continue;
      out.Result(name + " checked out", base->GetNxMgr()->IsCheckedOut(object));
      NxObjDesc* desc = nullptr;
      (void)LocalAdminOf(session)->GetObjMgr()->SearchInfo(refs[i], desc, nullptr);
      // The mask keeps the lock and check-out bits. A missing descriptor gives -1, which cannot be
      // mistaken for cleared bits.
      out.Result(name + " desc bits", desc != nullptr ? desc->storageValue & 3 : -1);
      (void)od.Unget(object);
    }
  });
  EXPECT_EQ(loaded.Result("item0"), 0) << loaded.text;
  EXPECT_EQ(loaded.Result("item0 checked out"), 0);
  EXPECT_EQ(loaded.Result("item0 desc bits"), 0);
  EXPECT_EQ(loaded.Result("refused"), ERR_NX_RESTORE_PERSLOCK);
}

// A delete with the marker flag leaves one NxDeletedProperty naming the
// deleted reference without its block id; a delete without it, or one
// that fails, leaves none. A checked-out object takes its records along.
TEST_F(LocalProperties, DeletesLeaveMarkersOnRequestAndTakeCheckOutsAlong) {
  // Four deletes, each in a transaction of its own, are set against one expected marker. Only the
  // first has the flag and an object still there to delete.
  ChildEnd deleted = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 3, items)) return;
    out.Ok("checkout", CheckOutInTransaction(session, items[2]));
    NxLocalAdmin* admin = LocalAdminOf(session);
    // flag is the argument that asks for a marker. Everything else stays the same between the
    // calls, so a difference in what is left comes from the flag or from the state of the item.
    auto remove = [&](NxRef ref, u16 flag) {
      return InTransaction(session, [&](NxBase*) {
        return admin->Delete(ref, NxFLAT, nullptr, nullptr, flag, nullptr);
      });
    };
    out.Result("with flag", remove(items[0], 1));
    out.Result("without flag", remove(items[1], 0));
    // The object is already gone, so this must end with the warning and add no second marker even
    // though the flag is set.
    out.Result("again with flag", remove(items[0], 1));
    out.Result("checked out", remove(items[2], 0));
    PutRef(out, "item0", items[0]);
  });
  EXPECT_GE(deleted.Result("with flag"), 0) << deleted.text;
  EXPECT_GE(deleted.Result("without flag"), 0);
  EXPECT_EQ(deleted.Result("again with flag"), WRN_NX_ALREADY_DELETED);
  EXPECT_GE(deleted.Result("checked out"), 0);
  // Rebuilt with block id 0, the form in which the marker is expected to name the item.
  const NxRef first = ItemRefFrom(deleted, "item0");
  ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    out.Result("markers", CountOf<NxDeletedPropertyAllSet>(base));
    out.Result("check-outs", CountOf<NxCheckOutPropertyAllSet>(base));
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
    out.Result("items", static_cast<long>(ItemRefs(base).size()));
    NxDeletedPropertyAllSet markers(base);
    NxDeletedProperty* marker = nullptr;
    if (out.Ok("marker", markers.Get(marker, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
      out.Result("names the item", marker->obj == first);
      // Reported apart from the equality above, so the test states the missing block id outright
      // and does not depend on what the comparison of references covers.
      out.Result("block id", static_cast<long>(marker->obj.oid.B));
      out.Result("class", marker->obj.clid.classNumber == first.clid.classNumber);
      (void)markers.Unget(marker);
    }
  });
  EXPECT_EQ(read.Result("markers"), 1) << read.text;
  EXPECT_EQ(read.Result("check-outs"), 0);
  EXPECT_EQ(read.Result("locks"), 0);
  EXPECT_EQ(read.Result("items"), 0);
  EXPECT_EQ(read.Result("names the item"), 1);
  EXPECT_EQ(read.Result("block id"), 0);
  EXPECT_EQ(read.Result("class"), 1);
}

// A process killed inside a check-out's commit: after the reopen the
// property, its lock and the record's bits are all there (the commit was
// logged) or all absent; no record carries bits without its property.
TEST_F(LocalProperties, AKilledCheckOutCommitLeavesAllOfItOrNothing) {
  // One row per place where the process is stopped, with what must be found after the reopen.
  struct Case {
    const char* point;
    bool there;
  };
  // Killed while the log is being written, the commit does not count and nothing may remain.
  // Killed once it is logged, the recovery at the next open must bring the whole check-out.
  const Case cases[] = {{"StopWhileLogging", false}, {"StopAfterLogging", true}};
  // One item per row, so the second round checks out an item that the first did not touch.
  const int n = static_cast<int>(std::size(cases));
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    (void)StoreItems(out, session, n, items);
  });
  ASSERT_EQ(made.text.find("F "), std::string::npos) << made.text;
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(cases[k].point);
    // The stop point is switched on through extra configuration lines, for the first row
    // StopWhileLogging=1. A shell replaces $PPID with the id of the process that started it, so
    // the kill command hits its parent. Signal 9 cannot be caught, so no orderly close can tidy
    // up.
    const std::string kill = std::string("CheckStopFlags=1\n") + cases[k].point +
                             "=1\nStopCountDown=1\nKillProgram=kill -9 $PPID\n";
    ChildEnd killed = InSession(Config(kill), [&](Lines& out, Session& session) {
      std::vector<NxRef> items = ItemRefs(session.base());
      if (!out.Check(items.size() == static_cast<size_t>(n), "the items")) return;
      // Written before the check-out starts. If this line is there and the child was killed, it
      // died after the database was open and the items were read, not during start-up.
      out.Result("began", 1);
      out.Result("checkout", CheckOutInTransaction(session, items[k]));
    });
    ASSERT_EQ(killed.Result("began"), 1) << killed.text;
    EXPECT_TRUE(killed.killed) << killed.text;
    // Opened with the ordinary configuration, without the stop lines, so this open and its
    // recovery run to the end.
    ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::vector<NxRef> items = ItemRefs(base);
      if (!out.Check(items.size() == static_cast<size_t>(n), "the items")) return;
      out.Result("props", StoredProps(session, items[k]));
      out.Result("check-outs", CountFor<NxCheckOutPropertyAllSet>(base, items[k]));
      out.Result("locks", CountFor<NxPersistentLockAllSet>(base, items[k]));
      out.Result("base says", base->IsCheckedOut(items[k]));
      // Looks at both items and not only at the one of this round, so damage to the other record
      // is noticed as well.
      for (const NxRef& item : items) {
        // StoredProps gives -1 for a record it cannot read, and -1 & 3 is 3. An unreadable record
        // thus counts as having bits and passes only if a property names it.
        const long bits = StoredProps(session, item) & 3;
        out.Check(bits == 0 || CountFor<NxCheckOutPropertyAllSet>(base, item) == 1,
                  "a record with property bits and no property");
      }
    });
    const long all = NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT;
    EXPECT_EQ(read.Result("props"), cases[k].there ? all : 0) << read.text;
    EXPECT_EQ(read.Result("check-outs"), cases[k].there ? 1 : 0);
    EXPECT_EQ(read.Result("locks"), cases[k].there ? 1 : 0);
    EXPECT_EQ(read.Result("base says"), cases[k].there ? 1 : 0);
  }
}

// The strongest lock on ref's descriptor; NxLK_NONE without one.
long LockModeOn(Session& session, const NxRef& ref) {
  NxObjDesc* desc = nullptr;
  // Any result but 0 counts as no descriptor, and so does a null one. An object that was not
  // loaded therefore reads as unlocked.
  if (LocalAdminOf(session)->GetObjMgr()->SearchInfo(ref, desc, nullptr) != 0 || desc == nullptr) {
    return NxLK_NONE;
  }
  return desc->GetRoot()->maxLock.mode;
}

// A link to item 0, whose record then becomes a footprint (through the
// object manager) naming where the object went: a depth lock on the link
// follows the footprint to the object it names; one into another database
// is refused.
TEST_F(LocalProperties, ADepthLockFollowsAPersistentFootPrint) {
  struct Case {
    const char* name;
    // Goes into the D part of the copy reference: 0 keeps the object in this database, 1 names
    // another one.
    u16 databasePart;  // of the footprint's copy reference
    int result;
  };
  const Case cases[] = {{"moved here", 0, 0}, {"moved elsewhere", 1, ERR_NX_FOREIGN_REFERENCE}};
  // Both rounds use the same database, and the second stores two more items with the numbers 1 and
  // 2. ItemRefs would mix them up, so the references come straight from StoreItems.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::vector<NxRef> items;
      if (!StoreItems(out, session, 2, items)) return;
      NxRef linkRef;
      auto* link = new example::Link();
      // The link is committed while item 0 is still an ordinary item. Its stored reference goes on
      // naming item 0 after that record has turned into a footprint, which is the situation the
      // depth lock has to resolve.
      out.Ok("link", InTransaction(session, [&](NxBase* b) {
        link->label = Text(c.name);
        link->item = NxOnDemand(items[0], b);
        int rc = link->Assign(b);
        if (rc >= 0) rc = link->Store();
        return rc;
      }));
      (void)link->GetRef(linkRef);
      (void)link->Forget();
      NxFootPrintList list;
      NxRef copy = items[1];
      // Both cases name items[1] and differ in the database part alone, so the refusal can only
      // come from that part.
      copy.D = c.databasePart;
      NxFootPrint footprint(items[0], copy);
      out.Ok("Append", list.Append(footprint));
      out.Ok("FootPrint", InTransaction(session, [&](NxBase* b) {
        return b->GetNxMgr()->FootPrint(list);
      }));
      const NxLockSpec deep(NxLK_WRITEvWRITE, NxDEEP);
      out.Ok("Begin", session.Begin());
      NxOnDemand od(linkRef, base);
      // The link itself is given as a reference. The lock call has to load it, go down to item 0,
      // meet the footprint there and go on to the object it names.
      out.Result("lock", od.Lock(&deep, NxNIL_WATCHSPEC));
      // The descriptors are read while the transaction is still open, because the abort below
      // gives the locks back.
      out.Result("moved object", LockModeOn(session, items[1]));
      out.Result("link", LockModeOn(session, linkRef));
      (void)session.Abort();  // only the locks count
    });
    EXPECT_EQ(run.Result("lock"), c.result) << run.text;
    // In the refused case the foreign reference is met below the link, after the walk has begun.
    // The link must nevertheless end without a lock.
    EXPECT_EQ(run.Result("moved object"), c.result == 0 ? NxLK_WRITEvWRITE : NxLK_NONE);
    EXPECT_EQ(run.Result("link"), c.result == 0 ? NxLK_WRITEvWRITE : NxLK_NONE)
        << "a refused depth lock leaves nothing of the tree locked";
  }
}

// What recording a check-out refuses: a lock that is not persistent, and
// an object whose bits say it is checked out already. Neither stores a
// record.
TEST_F(LocalProperties, RecordingACheckOutNeedsAPersistentLockAndFreeBits) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 1, items)) return;
    NxCheckOutSpec spec = WorkspaceSpec();
    // The two specifications have the same mode and depth and differ in the lock type alone, so
    // the first refusal is due to the missing NxLK_PERS.
    const NxLockSpec plain(NxLK_WRITEvWRITE, NxFLAT);
    const NxLockSpec stored(NxLK_WRITEvWRITE, NxFLAT, static_cast<NxLockType>(NxLK_PERS));
    NxLockDesc transient(plain, nullptr, NxLK_NO_CLIENT, nullptr);
    NxLockDesc persistent(stored, nullptr, NxLK_NO_CLIENT, nullptr);
    out.Result("not persistent", InTransaction(session, [&](NxBase* b) {
      return spec.Store(items[0], b, &transient, nullptr);
    }));
    NxObjDesc* desc = nullptr;
    (void)LoadWith(base, items[0], nullptr);
    (void)LocalAdminOf(session)->GetObjMgr()->SearchInfo(items[0], desc, nullptr);
    if (!out.Check(desc != nullptr, "a descriptor")) return;
    // The bits are set on the descriptor in memory, not in the record. That is enough to make the
    // item look checked out to the call below, while no property or lock is stored for it.
    desc->storageValue = NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT;
    out.Result("both bits", InTransaction(session, [&](NxBase* b) {
      return spec.Store(items[0], b, &persistent, desc);
    }));
    // Takes the pretended bits back before the session goes on, so that nothing later in it acts
    // on a check-out that does not exist.
    desc->storageValue = 0;
    out.Result("check-outs", CountOf<NxCheckOutPropertyAllSet>(base));
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
  });
  EXPECT_EQ(run.Result("not persistent"), ERR_NX_NO_PERS_LOCKDESC) << run.text;
  // A warning and not an error: bits that are already set mean there is nothing left to record,
  // whereas a lock that is not persistent is a wrong argument.
  EXPECT_EQ(run.Result("both bits"), WRN_NX_PROPS_ALREADY_STORED);
  EXPECT_EQ(run.Result("check-outs"), 0);
  EXPECT_EQ(run.Result("locks"), 0);
}

// Every condition and sort member of the property queries names a member
// of the stored class with the value's type: the generic query checks
// each against the dictionary, so a wrong name or type is refused.
TEST_F(LocalProperties, ThePropertyQueriesNameTheirClassesMembers) {
  // The queries are built but not run. The results of the setters are what is tested, since the
  // check against the dictionary happens when a condition or sort member is added.
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 1, items)) return;
    // Reference members can be set from a reference or from an on-demand pointer. Both forms are
    // called, since each is a setter of its own.
    NxOnDemand od(items[0], base);
    NxDateTime when(2026, 1, 1, 0, 0, 0);
    NxPersistentLockQuery locks(base);
    NxCheckOutPropertyQuery checkOuts(base);
    NxDeletedPropertyQuery markers(base);
    NxPersistentWorkspaceQuery workspaces(base);
    NxPersistentLock lock(items[0], NxLK_WRITEvWRITE, Text("u"), 1, Text("c"));
    NxPersistentLockQuery sub(base);
    // The entries of a braced list are evaluated from left to right, so sub has its origin
    // condition before it is handed to checkOuts as the nested lock query. Keep that order when
    // adding calls.
    const std::vector<std::pair<const char*, int>> calls = {
        {"lock obj", locks.Setobj(items[0])},
        {"lock obj od", locks.Setobj(&od)},
        {"lock mode", locks.Setmode(NxLK_WRITEvWRITE)},
        {"lock sort mode", locks.SortBymode()},
        {"lock userId", locks.SetuserId(3)},
        {"lock userName", locks.SetuserName(Text("u"))},
        {"lock clientName", locks.SetclientName(Text("c"))},
        {"lock origin", locks.Setorigin(items[0])},
        {"lock origin od", locks.Setorigin(&od)},
        {"lock depth", locks.Setdepth(NxFLAT)},
        {"lock sort depth", locks.SortBydepth()},
        {"check-out workspace", checkOuts.SetworkspaceId(when)},
        {"check-out userName", checkOuts.SetuserName(Text("u"))},
        {"check-out obj", checkOuts.Setobj(items[0])},
        {"sub origin", sub.Setorigin(items[0])},
        {"check-out lock query", checkOuts.SetpPersLock(&sub)},
        {"marker obj", markers.Setobj(items[0])},
        {"workspace id", workspaces.SetworkspaceId(when)},
        {"workspace name", workspaces.SetworkspaceName(Text("w"))},
        {"workspace server", workspaces.SetworkspaceServer(Text("LOCAL"))},
        {"workspace creator", workspaces.SetcreatorName(Text("a"))},
        {"workspace sort name", workspaces.SortByworkspaceName()},
    };
    for (const auto& [name, rc] : calls) out.Result(name, rc);
  });
  // The names are repeated because the table above exists in the child alone. A call added there
  // has to be named here as well, or its result is written and not checked.
  for (const char* name :
       {"lock obj", "lock obj od", "lock mode", "lock sort mode", "lock userId", "lock userName",
        "lock clientName", "lock origin", "lock origin od", "lock depth", "lock sort depth",
        "check-out workspace", "check-out userName", "check-out obj", "sub origin",
        "check-out lock query", "marker obj", "workspace id", "workspace name",
        "workspace server", "workspace creator", "workspace sort name"}) {
    EXPECT_GE(run.Result(name), 0) << name << run.text;
  }
}

// The oids of found properties, sorted, and the properties given back.
std::vector<u32> OidsOf(std::vector<NxPersistentProperty*>& found) {
  // The walk and the query may deliver the same properties in different orders, so the oids are
  // sorted before they are compared. A null entry becomes 0 and stays visible as a difference.
  std::vector<u32> oids;
  for (NxPersistentProperty* property : found) {
    NxRef ref;
    oids.push_back(property != nullptr ? property->GetRef(ref).oid.L : 0);
  }
  // The references have to be read before this release, and the pointers in found must not be used
  // after it.
  NxReleaseProperties(found);
  std::sort(oids.begin(), oids.end());
  return oids;
}

// An object's properties in the extent Set, by query or by walk.
template <class Set, bool kByOrigin>
int LookUpIn(NxBase* base, const NxRef& ref, bool query,
             std::vector<NxPersistentProperty*>& found) {
  // The extent's type and the choice of origin are template arguments, so each instance is an
  // ordinary function of one common signature and can stand in the table of look-ups below.
  Set extent(base);
  return query ? NxQueryProperties(extent, ref, kByOrigin, found)
               : NxFindProperties(extent, ref, kByOrigin, found);
}

// The look-ups of an object's properties by query find exactly what the
// walks of the extents find: for objects with two check-outs, a lone lock
// with a marker, a deep lock whose origin is another object, that origin,
// and nothing.
TEST_F(LocalProperties, ThePropertyQueriesFindWhatTheWalksFind) {
  // After this step item 0 has two locks with a property each, item 1 a lone lock and a marker,
  // item 2 a deep lock whose origin is item 3, and item 4 nothing. The expected counts in the
  // table below follow from this layout.
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> items;
    if (!StoreItems(out, session, 5, items)) return;
    out.Ok("check-outs", PlantLocks(session, items[0], 2, true));
    out.Ok("lone lock", PlantLocks(session, items[1], 1, false));
    out.Ok("marker and deep lock", InTransaction(session, [&](NxBase* base) {
             auto* marker = new NxDeletedProperty(items[1]);
             auto* deep = new NxPersistentLock(items[2], NxLK_WRITEvWRITE, NxDEEP, items[3],
                                               Text("x"), 1, Text("c"));
             int rc = marker->Assign(base);
             if (rc >= 0) rc = marker->Store();
             if (rc >= 0) rc = deep->Assign(base);
             if (rc >= 0) rc = deep->Store();
             (void)marker->Forget();
             (void)deep->Forget();
             return rc;
           }));
  });
  ASSERT_EQ(made.exitCode, 0) << made.text;
  struct LookUp {
    const char* name;
    int (*run)(NxBase*, const NxRef&, bool, std::vector<NxPersistentProperty*>&);
    // Indexed by item number minus one, the order in which ItemRefs returns the references.
    long expected[5];  // per item
  };
  // The two lock rows differ by the deep lock alone. By object it counts for item 2, giving 2, 1,
  // 1, 0, 0, and by origin for item 3, giving 2, 1, 0, 1, 0. The other locks have their own object
  // as origin and count alike in both.
  const LookUp lookUps[] = {
      {"locks", &LookUpIn<NxPersistentLockAllSet, false>, {2, 1, 1, 0, 0}},
      {"locks by origin", &LookUpIn<NxPersistentLockAllSet, true>, {2, 1, 0, 1, 0}},
      {"check-outs", &LookUpIn<NxCheckOutPropertyAllSet, false>, {2, 0, 0, 0, 0}},
      {"markers", &LookUpIn<NxDeletedPropertyAllSet, false>, {0, 1, 0, 0, 0}},
  };
  ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    const std::vector<NxRef> items = ItemRefs(base);
    if (!out.Check(items.size() == 5, "the items are not all stored")) return;
    for (const LookUp& l : lookUps) {
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string name = std::string(l.name) + " " + std::to_string(i);
        std::vector<NxPersistentProperty*> walked, queried;
        const int walk = l.run(base, items[i], false, walked);
        const int query = l.run(base, items[i], true, queried);
        // OidsOf also releases the properties, so from here on only the sorted oids are used.
        const std::vector<u32> byWalk = OidsOf(walked), byQuery = OidsOf(queried);
        out.Result(name + " walk", walk);
        out.Result(name + " query", query);
        out.Result(name + " found", static_cast<long>(byQuery.size()));
        // Equal numbers are not enough: the query must find the same objects as the walk. The
        // count reported above is the query's, and this comparison ties the walk to it.
        out.Check(byWalk == byQuery, name + ": the query found other properties than the walk");
      }
    }
  });
  for (const LookUp& l : lookUps) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = std::string(l.name) + " " + std::to_string(i);
      // An object without properties is no error: both look-ups must return 0 with an empty list,
      // as for item 4 in all four rows.
      EXPECT_EQ(read.Result(name + " walk"), 0) << name << read.text;
      EXPECT_EQ(read.Result(name + " query"), 0) << name;
      EXPECT_EQ(read.Result(name + " found"), l.expected[i]) << name;
    }
  }
}

}  // namespace
}  // namespace local_crash
