// Executable collections over the example's items on a local database
// with the real index plug-in: stored items join by object and by
// reference and leave again, and a collection takes every reference of an
// extent of a thousand items. Each process's part runs in a forked child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxexecoll.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxoperation.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxrefcoll.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;

// Stores `n` items in one committed transaction; the items stay in memory
// (the caller forgets them).
bool StoreItems(Lines& out, Session& session, int n, std::vector<Item*>& items) {
  if (!out.Ok("BeginTransaction", session.Begin())) return false;
  for (int i = 0; i < n; ++i) {
    auto* item = new Item();
    items.push_back(item);
    item->Fill(static_cast<u32>(i + 1));
    if (!out.Ok("Item::Assign", item->Assign(session.base()))) return false;
    if (!out.Ok("Item::Store", item->Store())) return false;
  }
  return out.Ok("CommitTransaction", session.Commit());
}

void ForgetAll(std::vector<Item*>& items) {
  for (Item* item : items) (void)item->Forget();
  items.clear();
}

// Runs nothing; counts its calls.
class CountingOperation : public NxOperation {
 public:
  CountingOperation() : NxOperation(NxGO_ON) {}
  int Execute(NxExecutableCollection*) override { return ++calls; }
  int calls = 0;
};

class LocalCollections : public LocalSessionTest {
 protected:
  LocalCollections() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalCollections, StoredItemsJoinByObjectAndByReferenceAndLeaveInOrder) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<Item*> items;
    if (!StoreItems(out, session, 3, items)) return;
    NxExecutableCollection collection(session.base(), nullptr);
    out.Result("ctr", collection.GetCtrErr());
    CountingOperation op;
    out.Result("empty apply", collection.Apply(&op));
    out.Result("null", collection.Add(static_cast<NxObject*>(nullptr)));
    out.Ok("Add (object)", collection.Add(items[0]));
    out.Ok("Add (same object)", collection.Add(items[0]));
    NxRef ref;
    (void)items[1]->GetRef(ref);
    out.Ok("Add (reference)", collection.Add(ref));
    out.Ok("Add (same reference)", collection.Add(ref));
    out.Result("count", static_cast<long>(collection.GetNum()));
    out.Ok("Delete (object)", collection.Delete(items[0]));
    out.Result("still there", collection.IsElement(items[0]));
    out.Result("after delete", static_cast<long>(collection.GetNum()));
    out.Result("apply", collection.Apply(&op));
    out.Result("calls", op.calls);
    ForgetAll(items);
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("ctr"), 0);
  EXPECT_EQ(end.Result("empty apply"), WRN_NX_EMPTY_COLLECTION);
  EXPECT_EQ(end.Result("null"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(end.Result("count"), 4) << "duplicates are kept";
  EXPECT_EQ(end.Result("still there"), 1) << "only the first of the two went";
  EXPECT_EQ(end.Result("after delete"), 3);
  EXPECT_EQ(end.Result("apply"), 1);
  EXPECT_EQ(end.Result("calls"), 1);
}

TEST_F(LocalCollections, ACollectionTakesEveryReferenceOfAnExtentOfAThousandItems) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<Item*> items;
    if (!StoreItems(out, session, 1000, items)) return;
    ForgetAll(items);
    Extent extent(session.base(), Item::Identifier());
    NxExecutableCollection collection(session.base(), nullptr);
    out.Result("add", collection.AddElementsOf(extent));
    out.Result("count", static_cast<long>(collection.GetNum()));
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("add"), 0);
  EXPECT_EQ(end.Result("count"), 1000);
}

// Each element's code in order, as results named `name` and the position.
void ReportCodes(Lines& out, const NxExecutableCollection& collection, const std::string& name) {
  NxExecutableCollectionIterator at(collection);
  for (int i = 0; i < static_cast<int>(collection.GetNum()); ++i) {
    out.Result(name + " " + std::to_string(i), at.CurrentErrCode());
    (void)at.Advance();  // past the last: the loop ends
  }
}

// Loads the items of refs outside any transaction: the application's
// objects in memory. Their links are the caller's.
bool LoadOutside(Lines& out, Session& session, const std::vector<NxRef>& refs,
                 std::vector<NxObject*>& objects) {
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, session.base());
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return false;
    objects.push_back(object);
  }
  return true;
}

// Another transaction gives the first item the seed 99 and deletes the
// third, and commits.
bool ChangeElsewhere(Lines& out, Session& session, const std::vector<NxRef>& refs) {
  if (!out.Ok("BeginTransaction", session.Begin())) return false;
  NxOnDemand first(refs[0], session.base());
  NxOnDemand third(refs[2], session.base());
  NxObject* object = nullptr;
  bool ok = out.Ok("NxOnDemand::Get (changed)", first.Get(object));
  if (ok) {
    static_cast<Item*>(object)->Fill(99);
    ok = out.Ok("Item::Store", object->Store());
    (void)first.Unget(object);
  }
  ok = ok && out.Ok("NxOnDemand::Delete", third.Delete());
  if (!ok) {
    (void)session.Abort();
    return false;
  }
  return out.Ok("CommitTransaction", session.Commit());
}

// Three stored items loaded outside a transaction; another transaction
// changes the first and deletes the third. A refresh brings the change
// into the same object in memory; a fail-over refresh tolerates the
// deleted one only when it binds again.
TEST_F(LocalCollections, ARefreshBindsTheNewValuesToTheSameObjectsInMemory) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<Item*> items;
    if (!StoreItems(out, session, 3, items)) return;
    std::vector<NxRef> refs(3);
    for (size_t i = 0; i < items.size(); ++i) (void)items[i]->GetRef(refs[i]);
    ForgetAll(items);
    std::vector<NxObject*> objects;
    if (!LoadOutside(out, session, refs, objects)) return;
    if (!ChangeElsewhere(out, session, refs)) return;
    // The application's copy in memory is out of date: the change was
    // made through it, then its values were set back without storing.
    auto* first = static_cast<Item*>(objects[0]);
    first->Fill(1);

    NxExecutableCollection refreshed(session.base(), nullptr);
    out.Ok("Add (first)", refreshed.Add(objects[0]));
    out.Ok("Add (second)", refreshed.Add(objects[1]));
    out.Ok("Add (first again)", refreshed.Add(objects[0]));
    NxRefreshOperation refresh(nullptr, nullptr);
    out.Result("refresh", refreshed.Apply(&refresh));
    out.Result("new values", first->Matches(99) ? 1 : 0);
    out.Result("second kept", static_cast<Item*>(objects[1])->Matches(2) ? 1 : 0);
    ReportCodes(out, refreshed, "refresh");

    // An element by id has nothing in memory to bind to.
    NxExecutableCollection byId(session.base(), nullptr);
    out.Ok("Add (by id)", byId.Add(refs[1]));
    out.Result("by id", byId.Apply(&refresh));

    for (unsigned short keep : {1, 0}) {
      NxExecutableCollection failover(session.base(), nullptr);
      out.Ok("Add (kept)", failover.Add(objects[1]));
      out.Ok("Add (deleted)", failover.Add(objects[2]));
      NxFailoverRefreshOperation op(nullptr, nullptr, NxGO_ON, keep);
      const std::string name = "failover " + std::to_string(keep);
      out.Result(name, failover.Apply(&op));
      ReportCodes(out, failover, name);
    }
    NxOnDemand ahead(refs[1], session.base());
    out.Result("preload", ahead.PreLoad(NxString(""), nullptr, nullptr, 0));
    NxOnDemand gone(refs[2], session.base());
    out.Result("preload gone", gone.PreLoad(NxString(""), nullptr, nullptr, 0));
    for (NxObject* object : objects) (void)object->Forget();
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("refresh"), 0);
  EXPECT_EQ(end.Result("new values"), 1);
  EXPECT_EQ(end.Result("second kept"), 1);
  for (const char* entry : {"refresh 0", "refresh 1", "refresh 2"}) {
    EXPECT_EQ(end.Result(entry), 0) << entry;
  }
  EXPECT_EQ(end.Result("by id"), WRN_NX_APPLY);
  EXPECT_EQ(end.Result("failover 1"), 0);
  EXPECT_EQ(end.Result("failover 1 0"), 0);
  EXPECT_EQ(end.Result("failover 1 1"), WRN_NX_SKIP_THIS);
  EXPECT_EQ(end.Result("failover 0"), WRN_NX_APPLY);
  EXPECT_EQ(end.Result("failover 0 1"), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(end.Result("preload"), 0);
  EXPECT_EQ(end.Result("preload gone"), ERR_NX_ALREADY_DELETED);
}

// The object space of the collection's resource lists another object
// under the first element's id than the element's own (as when a reply
// names an object the client holds apart): that element gets a protocol
// error and nothing is bound to either object; the others are refreshed.
TEST_F(LocalCollections, ARefreshBindsNothingWhereTheObjectSpaceHoldsAnotherObject) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<Item*> items;
    if (!StoreItems(out, session, 2, items)) return;
    std::vector<NxRef> refs(2);
    for (size_t i = 0; i < items.size(); ++i) (void)items[i]->GetRef(refs[i]);
    ForgetAll(items);
    std::vector<NxObject*> objects;
    if (!LoadOutside(out, session, refs, objects)) return;
    auto* first = static_cast<Item*>(objects[0]);
    auto* second = static_cast<Item*>(objects[1]);
    first->Fill(7);  // unstored changes a binding would overwrite
    second->Fill(8);

    NxExecutableCollection refreshed(session.base(), nullptr);
    out.Ok("Add (first)", refreshed.Add(objects[0]));
    out.Ok("Add (second)", refreshed.Add(objects[1]));
    NxTransactionResource* resource = refreshed.GetInternalObj()->GetTransactionResource();
    NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
    out.Result("space", space != nullptr ? 1 : 0);
    if (space == nullptr) return;
    const NxObjId id = first->GetObjId();
    Item impostor;
    impostor.Fill(5);
    NxPtr2SurrTuple* tuple = nullptr;
    out.Ok("UnRegister (first)", space->UnRegister(id, first));
    space->Register(id, &impostor, tuple);

    NxRefreshOperation refresh(nullptr, nullptr);
    out.Result("refresh", refreshed.Apply(&refresh));
    ReportCodes(out, refreshed, "refresh");
    out.Result("first kept", first->Matches(7) ? 1 : 0);
    out.Result("impostor kept", impostor.Matches(5) ? 1 : 0);
    out.Result("second bound", second->Matches(2) ? 1 : 0);

    out.Ok("UnRegister (impostor)", space->UnRegister(id, &impostor));
    space->Register(id, first, tuple);
    for (NxObject* object : objects) (void)object->Forget();
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("space"), 1);
  EXPECT_EQ(end.Result("refresh"), WRN_NX_APPLY);
  EXPECT_EQ(end.Result("refresh 0"), ERR_NXC_PROTOCOL);
  EXPECT_EQ(end.Result("refresh 1"), 0);
  EXPECT_EQ(end.Result("first kept"), 1);
  EXPECT_EQ(end.Result("impostor kept"), 1);
  EXPECT_EQ(end.Result("second bound"), 1);
}

// Five stored items, a second transaction holding a write lock on the
// third. Locking all five stops at the third and gives back the two before
// it, or goes on past it; deleting all five keeps all of them, or all but
// the third, as the reopen finds.
TEST_F(LocalCollections, AConflictingLockOnTheThirdItemUndoesOrSkipsItForLocksAndDeletes) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<Item*> items;
    if (!StoreItems(out, session, 5, items)) return;
    std::vector<NxRef> refs(5);
    for (size_t i = 0; i < items.size(); ++i) (void)items[i]->GetRef(refs[i]);
    ForgetAll(items);
    OtherTransaction other(out, session.base());
    if (!other.ok() || !out.Ok("Lock (elsewhere)", other.Lock(refs[2]))) return;
    const NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
    for (const NxErrorBehavior behaviour : {NxALL_OR_NOTHING, NxGO_ON}) {
      const std::string name = "lock " + std::to_string(behaviour);
      if (!out.Ok("BeginTransaction", session.Begin())) return;
      NxExecutableCollection collection(session.base(), nullptr);
      for (const NxRef& ref : refs) out.Ok("Add", collection.Add(ref));
      NxLockOperation op(&lock, NxNIL_WATCHSPEC, behaviour);
      out.Result(name, collection.Apply(&op));
      ReportCodes(out, collection, name);
      // What the first transaction still holds: the second's lock on the
      // first item succeeds only where it was given back.
      const int first = other.Lock(refs[0]);
      out.Result(name + " first free", first == 0 ? 1 : 0);
      if (first == 0) (void)other.Lock(refs[0], true);
      (void)session.Abort();
    }
    for (const NxErrorBehavior behaviour : {NxALL_OR_NOTHING, NxGO_ON}) {
      const std::string name = "delete " + std::to_string(behaviour);
      if (!out.Ok("BeginTransaction", session.Begin())) return;
      NxExecutableCollection collection(session.base(), nullptr);
      for (const NxRef& ref : refs) out.Ok("Add", collection.Add(ref));
      NxDeleteOperation del(NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, behaviour);
      out.Result(name, collection.Apply(&del));
      ReportCodes(out, collection, name);
      out.Result(name + " commit", session.Commit());
    }
  });
  EXPECT_EQ(end.exitCode, 0);
  const int n = ERR_NX_NOT_EXECUTED;
  // The third's own code: locked by another transaction, or for a delete
  // no access to it.
  const int l = ERR_NX_OBJECT_LOCKED;
  const int a = ERR_NX_ACCESS_DENIED;
  const struct {
    const char* name;
    long result;
    std::vector<long> codes;
  } cases[] = {
      {"lock 1", ERR_NX_APPLY, {n, n, l, n, n}},
      {"lock 0", WRN_NX_APPLY, {0, 0, l, 0, 0}},
      {"delete 1", ERR_NX_APPLY, {n, n, a, n, n}},
      {"delete 0", WRN_NX_APPLY, {0, 0, a, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    EXPECT_EQ(end.Result(name), c.result);
    for (size_t i = 0; i < c.codes.size(); ++i) {
      EXPECT_EQ(end.Result(name + " " + std::to_string(i)), c.codes[i]) << i;
    }
  }
  EXPECT_EQ(end.Result("lock 1 first free"), 1) << "given back after the failure";
  EXPECT_EQ(end.Result("lock 0 first free"), 0) << "still held going on";

  ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
    Extent extent(session.base(), Item::Identifier());
    NxExecutableCollection collection(session.base(), nullptr);
    out.Ok("AddElementsOf", collection.AddElementsOf(extent));
    out.Result("stored", static_cast<long>(collection.GetNum()));
  });
  EXPECT_EQ(reopened.exitCode, 0);
  EXPECT_EQ(reopened.Result("stored"), 1) << "only the locked third is left";
}

// A concurrent delete of 250 stored items whose 150th a second
// transaction holds: the others are deleted in committed portions, the
// call answers that it did not complete, and the reopen finds the 150th
// alone.
TEST_F(LocalCollections, AConcurrentDeleteCommitsAllButTheItemHeldElsewhere) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<Item*> items;
    if (!StoreItems(out, session, 250, items)) return;
    std::vector<NxRef> refs(items.size());
    for (size_t i = 0; i < items.size(); ++i) (void)items[i]->GetRef(refs[i]);
    ForgetAll(items);
    OtherTransaction other(out, session.base());
    if (!other.ok() || !out.Ok("Lock (elsewhere)", other.Lock(refs[149]))) return;
    NxExecutableCollection collection(session.base(), nullptr);
    for (const NxRef& ref : refs) out.Ok("Add", collection.Add(ref));
    NxConcurrentDeleteOperation del(NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, NxGO_ON, nullptr);
    out.Result("delete", collection.Apply(&del));
    long failed = 0;
    NxExecutableCollectionIterator at(collection);
    for (u32 i = 0; i < collection.GetNum(); ++i) {
      if (at.CurrentErrCode() != 0) {
        ++failed;
        out.Result("position", static_cast<long>(i));
      }
      (void)at.Advance();
    }
    out.Result("failed", failed);
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("delete"), ERR_NX_NO_COMPLETE);
  EXPECT_EQ(end.Result("failed"), 1);
  EXPECT_EQ(end.Result("position"), 149);

  ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
    Extent extent(session.base(), Item::Identifier());
    NxExecutableCollection collection(session.base(), nullptr);
    out.Ok("AddElementsOf", collection.AddElementsOf(extent));
    out.Result("stored", static_cast<long>(collection.GetNum()));
  });
  EXPECT_EQ(reopened.exitCode, 0);
  EXPECT_EQ(reopened.Result("stored"), 1) << "every committed portion stays deleted";
}

}  // namespace
}  // namespace local_crash
