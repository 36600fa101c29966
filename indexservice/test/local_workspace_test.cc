// Workspaces of a local database of the example's items over the public
// API: the workspace record, a check-out of ten items, changes, deletes and
// new items written back into the parent, the check-in that releases the
// parent's items and removes the workspace, and the calls made out of
// turn. Each step runs in a child process of its own, so every result is
// read back from the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxondemand.h"
#include "inc/nxperprop.h"
#include "inc/nxroot.h"
#include "indexservice/test/local_properties_child.h"

namespace local_crash {
namespace {

using example::Item;

constexpr char kWorkspace[] = "ws_db";
// refs_[i] holds the item numbered i + 1, so refs_[0] is item 1 and refs_[kItems - 1] is item 10;
// the expected number lists below rest on this.
constexpr int kItems = 10;

// The numbers of the stored items of a base, sorted; {-1} when the extent
// cannot be read, -2 for a record that does not hold its text.
std::vector<long> SortedNumbers(NxBase* base) {
  std::vector<long> numbers = ItemNumbers(base);
  // Sorting makes the result independent of the order in which the extent yields its items, so
  // tests can compare whole lists.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string Joined(const std::vector<long>& numbers) {
  std::string text;
  // The comma goes in front of every number but the first: {4, 5} gives "4,5" and an empty vector
  // gives "". An error value such as -1 shows up in the text and so fails a comparison with an
  // expected list.
  for (long n : numbers) text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// The item of ref in base, with a link the caller gives back; null with a
// failure line.
Item* Load(Lines& out, NxBase* base, const NxRef& ref) {
  // The handle is local and gone on return; the item lives on through the link taken by Get, which
  // is why callers pair each successful Load with Forget.
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  if (!out.Ok("NxOnDemand::Get", handle.Get(object, nullptr, nullptr, 0))) return nullptr;
  auto* item = dynamic_cast<Item*>(object);
  if (!out.Check(item != nullptr, "the reference loads an item")) return nullptr;
  return item;
}

// How many of the refs the base has checked out.
int CheckedOut(NxBase* base, const std::vector<NxRef>& refs) {
  int count = 0;
  // The answers are summed as numbers. Refs that are not checked out add nothing, so a test can
  // pass all ten refs and still expect 3.
  for (const NxRef& ref : refs) count += base->IsCheckedOut(ref);
  return count;
}

// How many of the refs another transaction of the base can lock for
// writing (each lock given back at once).
int Lockable(Lines& out, NxBase* base, const std::vector<NxRef>& refs) {
  OtherTransaction other(out, base);
  // -1 can never equal an expected count, so a second transaction that fails to start is not
  // mistaken for "nothing can be locked".
  if (!other.ok()) return -1;
  int count = 0;
  for (const NxRef& ref : refs) {
    // Only a result of 0 counts as a granted lock. It is released before the next ref is tried, so
    // the probe holds at most one lock at a time and leaves the items as it found them.
    if (other.Lock(ref) == 0) {
      ++count;
      (void)other.Lock(ref, true);
    }
  }
  return count;
}

// How many records of the refs carry both check-out bits.
long MarkedRecords(Session& session, const std::vector<NxRef>& refs) {
  long marked = 0;
  for (const NxRef& ref : refs) {
    // The stored bits are compared for equality, not masked: a record with only one of the two
    // bits, or with a further bit besides them, does not count.
    marked += StoredProps(session, ref) == (NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT) ? 1 : 0;
  }
  return marked;
}

// Counts the workspace records of every name in the base, so 0 after a check-in or discard means
// that none is left at all.
int CountWorkspaceRecords(NxBase* base) { return CountOf<NxPersistentWorkspaceAllSet>(base); }

// A parent with ten items (numbers 1 to 10) and a workspace made of it.
class LocalWorkspace : public LocalSessionTest {
 protected:
  LocalWorkspace() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    made_ = InSession(config_, [&](Lines& out, Session& session) {
      std::vector<NxRef> refs;
      if (!StoreItems(out, session, kItems, refs)) return;
      NxBase* parent = session.base();
      out.Result("create", parent->CreateWorkspace(NxString(kWorkspace), NxLOCAL, nullptr));
      // The same name a second time must fail and add no record; the count that follows would show
      // 2 if it did.
      out.Result("create again", parent->CreateWorkspace(NxString(kWorkspace), NxLOCAL, nullptr));
      out.Result("records", CountWorkspaceRecords(parent));
      out.Result("discard unknown", parent->DiscardWorkspace(NxString("no_such_ws")));
      // The refs exist only in the child process, so they travel to the test as named lines,
      // "item0" to "item9", and are parsed back into refs_ below.
      for (int i = 0; i < kItems; ++i) PutRef(out, "item" + std::to_string(i), refs[i]);
    });
    // A fatal assertion, because the refs read next are of no use to a test without its workspace.
    // The child's whole output goes into the failure message.
    ASSERT_EQ(made_.Result("create"), 0) << made_.text;
    for (int i = 0; i < kItems; ++i) refs_.push_back(ItemRefFrom(made_, "item" + std::to_string(i)));
  }

  // Runs body in a child with the parent and its workspace open.
  ChildEnd WithWorkspace(const std::function<void(Lines&, Session&, NxWorkspace&)>& body) {
    return InSession(config_, [&](Lines& out, Session& session) {
      // The workspace is built on the session's base as its parent and is local to this callback,
      // so it is gone before the session it depends on.
      NxWorkspace workspace(session.base());
      if (!out.Ok("Connect", workspace.Connect(NxString("LOCAL")))) return;
      if (out.Ok("NxWorkspace::Open",
                 workspace.Open(NxString(kWorkspace), NxOPEN_RW, session.dict(), 0))) {
        body(out, session, workspace);
        (void)workspace.Close();  // a check-in closed it already
      }
      (void)workspace.Disconnect();
    });
  }

  // Checks the ten items out into the workspace; the results of the calls
  // as lines "<name>".
  void CheckOutAll(Lines& out, Session& session, NxWorkspace& workspace, size_t count) {
    out.Result("begin", workspace.BeginCheckOut());
    int failed = 0;
    for (size_t i = 0; i < count; ++i) {
      // Items are loaded from the parent, not from the workspace; CheckOut then names the
      // workspace as the target.
      Item* item = Load(out, session.base(), refs_[i]);
      // When a load fails, no "checkouts" line is written, and the failure line from Load tells
      // why.
      if (item == nullptr) return;
      const int rc = item->CheckOut(&workspace, NxDEEP, NxLK_WRITEvWRITE);
      // Only the first failure is kept while the loop goes on, so "checkouts" is 0 only if every
      // call returned 0. Results of 0, -5, -7 would be reported as -5.
      if (rc != 0 && failed == 0) failed = rc;
      (void)item->Forget();
    }
    out.Result("checkouts", failed);
  }

  // Output of the child that made the parent and the workspace, kept so that a test can check the
  // results recorded during SetUp.
  ChildEnd made_;
  std::vector<NxRef> refs_;
};

TEST_F(LocalWorkspace, CreatingStoresOneRecordPerName) {
  EXPECT_EQ(made_.Result("create again"), ERR_NX_WORKSPACE_NOT_UNIQUE) << made_.text;
  EXPECT_EQ(made_.Result("records"), 1);
  EXPECT_EQ(made_.Result("discard unknown"), ERR_NX_WORKSPACE_NOT_FOUND);
  ChildEnd opened = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    out.Result("parent valid", workspace.ParentIsValid(session.base()));
    // An unreadable extent would give {-1} and thus a size of 1, so the expected 0 also shows that
    // the workspace could be read.
    out.Result("workspace empty", static_cast<long>(SortedNumbers(&workspace).size()));
  });
  EXPECT_EQ(opened.Result("parent valid"), 1) << opened.text;
  EXPECT_EQ(opened.Result("workspace empty"), 0);
}

TEST_F(LocalWorkspace, CallsOutOfTurnAreRefused) {
  ChildEnd run = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    NxBase* parent = session.base();
    // The item is loaded once from the parent and its link kept over all the calls, so the
    // refusals below come from the state of the check-out and the arguments, not from a fresh
    // load.
    Item* item = Load(out, parent, refs_[0]);
    if (item == nullptr) return;
    out.Result("check-out before begin", item->CheckOut(&workspace, NxDEEP, NxLK_WRITEvWRITE));
    out.Result("commit without begin", workspace.CommitCheckOut());
    out.Result("abort without begin", workspace.AbortCheckOut());
    // From here to the abort a check-out is running; the calls in between are refused for that
    // reason or for their arguments.
    out.Result("first begin", workspace.BeginCheckOut());
    out.Result("second begin", workspace.BeginCheckOut());
    out.Result("close during check-out", workspace.Close());
    // Shows that the refused Close had no effect; the calls after it still need an open workspace.
    out.Result("still open", workspace.GetState() == NxOPENED);
    out.Result("update during check-out", workspace.UpdateSource(NxLK_WRITEvWRITE));
    // A null target names no workspace to check out into, which is reported as ERR_NX_NOT_ASSIGNED
    // even though a check-out is running.
    out.Result("check-out into itself", item->CheckOut(nullptr, NxDEEP, NxLK_WRITEvWRITE));
    // Target and running check-out are both right here, so the refusal can only be due to NxFLAT.
    out.Result("flat check-out", item->CheckOut(&workspace, NxFLAT, NxLK_WRITEvWRITE));
    (void)item->Forget();
    // The check-out has to end before the transaction tests, or the calls below would meet
    // ERR_NX_CHECKOUT_RUNNING instead of the transaction error they are meant to show.
    out.Result("abort after begin", workspace.AbortCheckOut());
    // The transaction is the parent session's, not the workspace's; it alone is enough to refuse
    // the three workspace calls that follow.
    out.Ok("parent Begin", session.Begin());
    out.Result("update in a transaction", workspace.UpdateSource(NxLK_WRITEvWRITE));
    out.Result("begin check-out in a transaction", workspace.BeginCheckOut());
    out.Result("check-in in a transaction", workspace.CheckIn());
    (void)session.Abort();
  });
  // The names must match the lines written in the child letter for letter, since they are the key
  // by which each result is looked up.
  const std::vector<std::pair<const char*, long>> expected = {
      {"check-out before begin", ERR_NX_CHECKOUT_NOT_RUNNING},
      {"commit without begin", ERR_NX_CHECKOUT_NOT_RUNNING},
      {"abort without begin", ERR_NX_CHECKOUT_NOT_RUNNING},
      {"first begin", 0},
      {"second begin", ERR_NX_CHECKOUT_RUNNING},
      {"close during check-out", ERR_NX_CHECKOUT_RUNNING},
      {"still open", 1},
      {"update during check-out", ERR_NX_CHECKOUT_RUNNING},
      {"check-out into itself", ERR_NX_NOT_ASSIGNED},
      {"flat check-out", ERR_NX_ILLEGAL_PARAMETER},
      {"abort after begin", 0},
      {"update in a transaction", ERR_NX_NOT_ALLOWED_IN_TRANSACT},
      {"begin check-out in a transaction", ERR_NX_NOT_ALLOWED_IN_TRANSACT},
      {"check-in in a transaction", ERR_NX_NOT_ALLOWED_IN_TRANSACT},
  };
  for (const auto& [name, code] : expected) EXPECT_EQ(run.Result(name), code) << name << run.text;
}

TEST_F(LocalWorkspace, AnAbortedCheckOutReleasesTheParentsItems) {
  ChildEnd run = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    CheckOutAll(out, session, workspace, 3);
    // Counted over all ten refs before the abort: the three items show as checked out at once,
    // without waiting for a commit.
    out.Result("checked out during", CheckedOut(session.base(), refs_));
    out.Result("abort", workspace.AbortCheckOut());
  });
  EXPECT_EQ(run.Result("checkouts"), 0) << run.text;
  EXPECT_EQ(run.Result("checked out during"), 3);
  EXPECT_EQ(run.Result("abort"), 0);
  // A new child reads the state back from the files, so the release is seen to be stored and not
  // just dropped from the first child's memory.
  ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
    out.Result("checked out", CheckedOut(session.base(), refs_));
    out.Result("lockable", Lockable(out, session.base(), refs_));
    // All ten items are still in the parent; a check-out, aborted or not, does not take them out
    // of it.
    out.Result("items", SortedNumbers(session.base()).size());
  });
  EXPECT_EQ(after.Result("checked out"), 0) << after.text;
  EXPECT_EQ(after.Result("lockable"), kItems);
  EXPECT_EQ(after.Result("items"), kItems);
}

// Check out ten, change three, delete one and make two in the workspace;
// write back; check in.
TEST_F(LocalWorkspace, ChangesGoBackToTheParentAndCheckInReleasesEverything) {
  // Check-out, inspection, change, reading back and check-in each get a child of their own, so
  // each step starts from what the one before it left on disk.
  ChildEnd checkedOut = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    CheckOutAll(out, session, workspace, kItems);
    out.Result("commit", workspace.CommitCheckOut());
  });
  ASSERT_EQ(checkedOut.Result("checkouts"), 0) << checkedOut.text;
  ASSERT_EQ(checkedOut.Result("commit"), 0);

  ChildEnd held = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    // The workspace was closed and opened again since the commit, so this shows that the
    // check-outs outlast both the process and the open workspace.
    out.Result("checked out", CheckedOut(session.base(), refs_));
    out.Result("in the workspace", static_cast<long>(SortedNumbers(&workspace).size()));
  });
  EXPECT_EQ(held.Result("checked out"), kItems) << held.text;
  EXPECT_EQ(held.Result("in the workspace"), kItems);

  ChildEnd changed = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    // The changes are made in a transaction of the workspace itself; the parent sees none of them
    // until UpdateSource.
    out.Ok("ws Begin", workspace.BeginTransaction(nullptr));
    for (int i = 0; i < 3; ++i) {
      Item* item = Load(out, &workspace, refs_[i]);
      if (item == nullptr) return;
      // Seeds 21, 22 and 23 replace the numbers 1, 2 and 3, while the items keep their refs.
      item->Fill(static_cast<u32>(21 + i));
      out.Ok("Store", item->Store());
      (void)item->Forget();
    }
    // The last ref is item 10, so the number 10 must be missing from both databases later on.
    Item* gone = Load(out, &workspace, refs_[kItems - 1]);
    if (gone == nullptr) return;
    out.Ok("Delete", gone->Delete());
    (void)gone->Forget();
    for (u32 seed : {30u, 31u}) {
      auto* item = new Item();
      item->Fill(seed);
      // Assigning the new items to the workspace makes Store write them there; the parent first
      // gets them through UpdateSource.
      out.Ok("Assign", item->Assign(&workspace));
      out.Ok("Store new", item->Store());
      (void)item->Forget();
    }
    // The commit comes before UpdateSource, so that the changes are stored and no transaction is
    // open when they are written back.
    out.Ok("ws Commit", workspace.CommitTransaction());
    // Ten items less one deleted plus two new makes eleven: 1 to 3 became 21 to 23, 10 is gone, 30
    // and 31 are new. The comparison is made in the child and reported as 1 or 0, since results
    // are numbers.
    out.Result("workspace", Joined(SortedNumbers(&workspace)) == "4,5,6,7,8,9,21,22,23,30,31");
    out.Result("update", workspace.UpdateSource(NxLK_WRITEvWRITE));
    (void)session;
  });
  EXPECT_EQ(changed.Result("workspace"), 1) << changed.text;
  EXPECT_EQ(changed.Result("update"), 0);

  ChildEnd updated = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* parent = session.base();
    out.Result("parent", Joined(SortedNumbers(parent)) == "4,5,6,7,8,9,21,22,23,30,31");
    // The refs are read afresh from the parent, because refs_ still has the deleted item and lacks
    // the two new ones.
    std::vector<NxRef> items = ItemRefs(parent);
    out.Result("checked out", CheckedOut(parent, items));
    out.Result("marked records", MarkedRecords(session, items));
    // The old ref of item 10 is tried against the parent: the expected error says the deletion
    // itself was carried over, not just that the number is missing from the extent.
    NxOnDemand deleted(refs_[kItems - 1], parent);
    NxObject* object = nullptr;
    out.Result("deleted one", deleted.Get(object, nullptr, nullptr, 0));
  });
  EXPECT_EQ(updated.Result("parent"), 1) << updated.text;
  EXPECT_EQ(updated.Result("deleted one"), ERR_NX_ALREADY_DELETED);
  // Nine checked out from the start, two new ones checked out since.
  EXPECT_EQ(updated.Result("checked out"), 11);
  // The bits in the stored records must agree with the count that IsCheckedOut gives, for the new
  // items as well as the old.
  EXPECT_EQ(updated.Result("marked records"), 11);

  ChildEnd checkedIn = WithWorkspace([&](Lines& out, Session&, NxWorkspace& workspace) {
    // The changes are in the parent already, so this check-in should alter no numbers; it has only
    // to release the items and remove the workspace.
    out.Result("check-in", workspace.CheckIn());
  });
  EXPECT_EQ(checkedIn.Result("check-in"), 0) << checkedIn.text;

  ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* parent = session.base();
    std::vector<NxRef> items = ItemRefs(parent);
    out.Result("parent", Joined(SortedNumbers(parent)) == "4,5,6,7,8,9,21,22,23,30,31");
    out.Result("checked out", CheckedOut(parent, items));
    // Counts the records of the whole parent, so one left behind for the deleted item would show
    // here although its ref is not in items.
    out.Result("check-out records", CountOf<NxCheckOutPropertyAllSet>(parent));
    out.Result("lockable", Lockable(out, parent, items));
    out.Result("records", CountWorkspaceRecords(parent));
    NxBase* gone = nullptr;
    // The name must no longer open. The result is turned into 1 for any error, so the test does
    // not depend on a particular code.
    out.Result("open the workspace",
               (*NxBase::NIXO())->GetBase(NxString("LOCAL"), NxString(kWorkspace), gone, NxOPEN_RW,
                                          session.dict()) < 0);
    // Gives the base back in case the open succeeded after all, so a failing test still ends its
    // child in order.
    if (gone != nullptr) (void)(*NxBase::NIXO())->UngetBase(gone);
  });
  EXPECT_EQ(after.Result("parent"), 1) << after.text;
  EXPECT_EQ(after.Result("checked out"), 0);
  EXPECT_EQ(after.Result("check-out records"), 0);
  EXPECT_EQ(after.Result("lockable"), 11);
  EXPECT_EQ(after.Result("records"), 0);
  EXPECT_EQ(after.Result("open the workspace"), 1);
}

// While the workspace is open, a reference of either database reaches the
// version that counts: the workspace's for what it checked out, the
// parent's for what it never did, none for what the workspace deleted.
TEST_F(LocalWorkspace, ReferencesReachTheVersionThatCounts) {
  ChildEnd checkedOut = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    // Only refs_[0] to refs_[2] are checked out; refs_[5] is left alone to serve as the item known
    // to the parent only.
    CheckOutAll(out, session, workspace, 3);
    out.Result("commit", workspace.CommitCheckOut());
  });
  ASSERT_EQ(checkedOut.Result("commit"), 0) << checkedOut.text;
  ChildEnd run = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    NxBase* parent = session.base();
    out.Ok("ws Begin", workspace.BeginTransaction(nullptr));
    Item* changed = Load(out, &workspace, refs_[0]);
    if (changed == nullptr) return;
    // The change and the delete stay in the workspace, as no UpdateSource follows. The parent
    // still stores 1 where the workspace has 50, so the number found tells which version was
    // reached.
    changed->Fill(50);
    out.Ok("Store", changed->Store());
    (void)changed->Forget();
    Item* gone = Load(out, &workspace, refs_[1]);
    if (gone == nullptr) return;
    out.Ok("Delete", gone->Delete());
    (void)gone->Forget();
    out.Ok("ws Commit", workspace.CommitTransaction());
    // Each case starts from one database and names an item by its index in refs_: 0 was changed, 1
    // deleted and 5 never checked out.
    const struct {
      const char* what;
      NxBase* from;
      size_t item;
    } cases[] = {
        {"parent to checked out", parent, 0},
        {"workspace to never checked out", &workspace, 5},
        {"workspace to deleted", &workspace, 1},
    };
    for (const auto& c : cases) {
      NxOnDemand reference(refs_[c.item], c.from);
      NxObject* object = nullptr;
      const int rc = reference.Get(object, nullptr, nullptr, 1);
      auto* item = dynamic_cast<Item*>(object);
      out.Result(std::string(c.what), rc);
      // The number -1 stands for "no item", which no stored item has, so a failed Get cannot pass
      // for a version.
      out.Result(std::string(c.what) + " number", item != nullptr ? item->number : -1);
      out.Result(std::string(c.what) + " in workspace",
                 object != nullptr && object->GetBase() == &workspace);
      // Only a successful Get is matched by Unget; the deleted case returns an error and has
      // nothing to give back.
      if (rc >= 0) (void)reference.Unget(object);
    }
  });
  // Item index 5 carries the number 6 and belongs to the parent, hence the 0 for "in workspace".
  // For the deleted item only the error code is compared.
  const std::vector<std::pair<std::string, long>> expected = {
      {"parent to checked out", 0},
      {"parent to checked out number", 50},
      {"parent to checked out in workspace", 1},
      {"workspace to never checked out", 0},
      {"workspace to never checked out number", 6},
      {"workspace to never checked out in workspace", 0},
      {"workspace to deleted", ERR_NX_ALREADY_DELETED},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(run.Result(name), value) << name << run.text;
}

// One object written back and one checked in on their own: the parent
// takes the change, and the checked-in object leaves the workspace with
// its check-out released.
TEST_F(LocalWorkspace, OneObjectIsWrittenBackOrCheckedInAlone) {
  ChildEnd checkedOut = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    CheckOutAll(out, session, workspace, 3);
    out.Result("commit", workspace.CommitCheckOut());
  });
  ASSERT_EQ(checkedOut.Result("commit"), 0) << checkedOut.text;
  ChildEnd run = WithWorkspace([&](Lines& out, Session&, NxWorkspace& workspace) {
    out.Ok("ws Begin", workspace.BeginTransaction(nullptr));
    for (size_t i = 0; i < 2; ++i) {
      Item* item = Load(out, &workspace, refs_[i]);
      if (item == nullptr) return;
      // Items 1 and 2 become 40 and 41 in the workspace; the first is then written back and the
      // second checked in.
      item->Fill(static_cast<u32>(40 + i));
      out.Ok("Store", item->Store());
      (void)item->Forget();
    }
    // The marker is a persistent object of the system, not of the user. It is properly assigned,
    // stored and committed, so its refused UpdateSource is due to its kind alone.
    auto* marker = new NxDeletedProperty(refs_[5]);
    out.Ok("Assign marker", marker->Assign(&workspace));
    out.Ok("Store marker", marker->Store());
    out.Ok("ws Commit", workspace.CommitTransaction());
    out.Result("system object", marker->UpdateSource(NxDEEP, NxLK_WRITEvWRITE));
    (void)marker->Forget();
    Item* updated = Load(out, &workspace, refs_[0]);
    if (updated == nullptr) return;
    // Tried before the deep call, while there is still a change to write back, so the refusal
    // comes from NxFLAT and not from a lack of work.
    out.Result("update flat", updated->UpdateSource(NxFLAT, NxLK_WRITEvWRITE));
    out.Result("deep update", updated->UpdateSource(NxDEEP, NxLK_WRITEvWRITE));
    // Writing back leaves the object bound to the workspace, unlike the check-in of the second
    // object below.
    out.Result("stays in the workspace", updated->GetBase() == &workspace);
    (void)updated->Forget();
    // The check-in goes through a reference, without the test loading the object first.
    NxOnDemand checkIn(refs_[1], &workspace);
    out.Result("check-in", checkIn.CheckIn(NxDEEP));
    // Neither list may keep an entry once the single-object calls are done.
    out.Result("lists empty",
               workspace.Footprints().GetCount() == 0 && workspace.NewFootprints().GetCount() == 0);
  });
  EXPECT_EQ(run.Result("system object"), ERR_NX_NO_USEROBJECT) << run.text;
  EXPECT_EQ(run.Result("update flat"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(run.Result("deep update"), 0);
  EXPECT_EQ(run.Result("stays in the workspace"), 1);
  EXPECT_EQ(run.Result("check-in"), 0);
  EXPECT_EQ(run.Result("lists empty"), 1);
  ChildEnd after = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    NxBase* parent = session.base();
    // Both changes reached the parent: 1 and 2 are replaced by 40 and 41, and 3 to 10 are
    // untouched.
    out.Result("parent", Joined(SortedNumbers(parent)) == "3,4,5,6,7,8,9,10,40,41");
    // Three items were checked out and 41 has left, so 3 and the written-back 40 remain. These are
    // also the two check-outs still counted in the parent.
    out.Result("workspace", Joined(SortedNumbers(&workspace)) == "3,40");
    out.Result("checked out", CheckedOut(parent, refs_));
    out.Result("marked records", MarkedRecords(session, refs_));
  });
  EXPECT_EQ(after.Result("parent"), 1) << after.text;
  EXPECT_EQ(after.Result("workspace"), 1);
  EXPECT_EQ(after.Result("checked out"), 2);
  EXPECT_EQ(after.Result("marked records"), 2);
}

// ChangeBase only rebinds the object in memory: nothing is written to
// either database.
TEST_F(LocalWorkspace, ChangeBaseRebindsTheObjectWithoutWriting) {
  ChildEnd run = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    Item* item = Load(out, session.base(), refs_[0]);
    if (item == nullptr) return;
    out.Result("change", item->ChangeBase(&workspace));
    out.Result("bound to the workspace", item->GetBase() == &workspace);
    // The object is bound to the workspace but was never stored there, so the workspace's extent
    // stays empty and the parent's keeps all ten.
    out.Result("workspace items", static_cast<long>(SortedNumbers(&workspace).size()));
    out.Result("parent items", static_cast<long>(SortedNumbers(session.base()).size()));
    (void)item->Forget();
  });
  EXPECT_EQ(run.Result("change"), 0) << run.text;
  EXPECT_EQ(run.Result("bound to the workspace"), 1);
  EXPECT_EQ(run.Result("workspace items"), 0);
  EXPECT_EQ(run.Result("parent items"), kItems);
}

// A workspace opened against a database of its parent's name that is not
// its parent (deleted and made again) is refused and stays closed.
TEST_F(LocalWorkspace, OpeningAgainstARecreatedParentIsRefused) {
  constexpr char kOther[] = "other_db";
  // A second database is made first, so that the next child has something to open a session on
  // while it deletes the parent.
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    out.Ok("CreateDatabase", session.dict()->CreateDatabase(NxString(kOther), NxLOCAL, nullptr));
  });
  ASSERT_EQ(made.exitCode, 0) << made.text;
  ChildEnd remade = InSession(
      config_,
      [&](Lines& out, Session& session) {
        // A base of its own is connected for the delete; the session's base is bound to kOther and
        // stays open throughout.
        NxBase eraser;
        out.Ok("Connect", eraser.Connect(NxString("LOCAL")));
        out.Ok("Delete", eraser.Delete(NxString(kDatabaseName)));
        (void)eraser.Disconnect();
        // Same name, new database: the workspace made in SetUp still belongs to the deleted one,
        // and the name alone must not be enough to match them.
        out.Ok("CreateDatabase",
               session.dict()->CreateDatabase(NxString(kDatabaseName), NxLOCAL, nullptr));
      },
      kOther);
  ASSERT_EQ(remade.exitCode, 0) << remade.text;
  ChildEnd opened = InSession(config_, [&](Lines& out, Session& session) {
    NxWorkspace workspace(session.base());
    out.Ok("Connect", workspace.Connect(NxString("LOCAL")));
    // Open is called directly and not through WithWorkspace, which would report the expected
    // refusal as a failure and skip the checks.
    out.Result("open", workspace.Open(NxString(kWorkspace), NxOPEN_RW, session.dict(), 0));
    out.Result("closed", workspace.GetState() != NxOPENED);
    (void)workspace.Disconnect();
  });
  EXPECT_EQ(opened.Result("open"), ERR_NX_WRONG_PARENT) << opened.text;
  EXPECT_EQ(opened.Result("closed"), 1);
}

// A check-in that finds the name twice in the parent's records changes
// nothing.
TEST_F(LocalWorkspace, ACheckInOfANameRecordedTwiceChangesNothing) {
  ChildEnd run = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    CheckOutAll(out, session, workspace, 2);
    out.Result("commit", workspace.CommitCheckOut());
    NxBase* parent = session.base();
    // The second record is stored by hand in the parent, since CreateWorkspace refuses a name that
    // is already there.
    out.Ok("twin", InTransaction(session, [&](NxBase* b) {
      NxDateTime when(2026, 1, 1, 0, 0, 0);
      auto* twin = new NxPersistentWorkspace(when, NxString(kWorkspace), NxString("LOCAL"), NxString());
      // Store is tried only if Assign succeeded, and the first error is what InTransaction gets
      // back.
      int rc = twin->Assign(b);
      if (rc >= 0) rc = twin->Store();
      (void)twin->Forget();
      return rc;
    }));
    out.Result("check-in", workspace.CheckIn());
    // Read in the same child right after the refusal: the workspace must still be open and both
    // check-outs still held.
    out.Result("still open", workspace.GetState() == NxOPENED);
    out.Result("checked out", CheckedOut(parent, refs_));
  });
  EXPECT_EQ(run.Result("commit"), 0) << run.text;
  EXPECT_EQ(run.Result("check-in"), ERR_NX_WORKSPACE_NOT_UNIQUE);
  EXPECT_EQ(run.Result("still open"), 1);
  EXPECT_EQ(run.Result("checked out"), 2);
}

// A process killed in the commits of a check-out (the parent commits
// first): the parent's records, locks and record bits of the ten items are
// there together or not at all, and discarding the workspace gives every
// item free again.
struct KillCase {
  // Name of the stop flag, written as it is into the configuration of the child to be killed.
  const char* point;
  // Expected count for check-outs, check-out records, locks and marked records alike: 0 or all ten
  // items.
  long checkedOut;
};

class LocalWorkspaceKilled : public LocalWorkspace, public ::testing::WithParamInterface<KillCase> {};

TEST_P(LocalWorkspaceKilled, ACheckOutKilledInItsCommitsIsWholeOrAbsent) {
  const KillCase& c = GetParam();
  // For StopAfterLogging this gives the lines CheckStopFlags=1, StopAfterLogging=1,
  // StopCountDown=1 and the kill command. $PPID is the parent of the shell that runs the command,
  // and signal 9 cannot be caught, so the killed process gets no chance to tidy up.
  const std::string kill = std::string("CheckStopFlags=1\n") + c.point +
                           "=1\nStopCountDown=1\nKillProgram=kill -9 $PPID\n";
  const std::string config = config_;
  // WithWorkspace takes its configuration from config_, so the member is swapped for this one
  // child. SetUp has already run with the plain one.
  config_ = Config(kill);
  ChildEnd killed = WithWorkspace([&](Lines& out, Session& session, NxWorkspace& workspace) {
    CheckOutAll(out, session, workspace, kItems);
    out.Result("commit", workspace.CommitCheckOut());
  });
  // Put back before any further child starts, or the sessions that read the result would run with
  // the stop flags too.
  config_ = config;
  // The check-outs had all succeeded before the kill, so it struck in the commit and not earlier.
  ASSERT_EQ(killed.Result("checkouts"), 0) << killed.text;
  EXPECT_TRUE(killed.killed) << killed.text;

  ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* parent = session.base();
    out.Result("checked out", CheckedOut(parent, refs_));
    out.Result("check-out records", CountOf<NxCheckOutPropertyAllSet>(parent));
    out.Result("locks", CountOf<NxPersistentLockAllSet>(parent));
    out.Result("marked records", MarkedRecords(session, refs_));
    out.Result("items", SortedNumbers(parent).size());
    // Discarding comes last, after the counts, because it removes the very records they are about.
    out.Result("discard", parent->DiscardWorkspace(NxString(kWorkspace)));
  });
  // The four counts are held against the same number, so a state with, say, ten locks but no
  // check-out records fails in both cases.
  EXPECT_EQ(read.Result("checked out"), c.checkedOut) << read.text;
  EXPECT_EQ(read.Result("check-out records"), c.checkedOut);
  EXPECT_EQ(read.Result("locks"), c.checkedOut);
  EXPECT_EQ(read.Result("marked records"), c.checkedOut);
  EXPECT_EQ(read.Result("items"), kItems);
  EXPECT_EQ(read.Result("discard"), 0);

  ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* parent = session.base();
    out.Result("checked out", CheckedOut(parent, refs_));
    out.Result("check-out records", CountOf<NxCheckOutPropertyAllSet>(parent));
    out.Result("lockable", Lockable(out, parent, refs_));
    out.Result("records", CountWorkspaceRecords(parent));
  });
  EXPECT_EQ(after.Result("checked out"), 0) << after.text;
  EXPECT_EQ(after.Result("check-out records"), 0);
  // The items must be free again whether the check-out survived the kill or not.
  EXPECT_EQ(after.Result("lockable"), kItems);
  EXPECT_EQ(after.Result("records"), 0);
}

// A kill at StopWhileLogging must leave no trace of the check-out, one at StopAfterLogging must
// leave all of it.
INSTANTIATE_TEST_SUITE_P(Commits, LocalWorkspaceKilled,
                         ::testing::Values(KillCase{"StopWhileLogging", 0},
                                           KillCase{"StopAfterLogging", kItems}));

}  // namespace
}  // namespace local_crash
