// Executable collections over the example's items on a local database
// with the real index plug-in: stored items join by object and by
// reference and leave again, and a collection takes every reference of an
// extent of a thousand items. Each process's part runs in a forked child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxexecoll.h"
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

}  // namespace
}  // namespace local_crash
