// Application objects of a class with a factory on a local database over
// the real index plug-in, through the public API: the data file and the
// plug-in's index file under the base's storage transaction manager; an
// object stored and committed, forgotten and loaded through two references is one object with
// two links and its stored values; the same after the storing process was
// killed once its commit was logged and the next open replayed it; a watch
// without an origin makes the object its own origin and callback; a copy of
// the closed database holds the same objects. Each process's part runs in
// a forked child (the factory table is registered once per process); the
// child reports what it found wrong as lines over a pipe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexstream.h"
#include "inc/nxinit.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "indexservice/test/local_objects_child.h"
#include "storage/file_transaction.h"
#include "storage/tb_file.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace local_crash {
namespace {

using example::Item;

constexpr u32 kSeed = 7;

// Walks the extent of `Item` in the session's database: the number of
// objects, and the reference of the last one in `ref`.
int WalkItems(Lines& out, NxBase* base, NxRef& ref) {
  Extent extent(base, Item::Identifier());
  NxOnDemand cursor;
  int walked = 0;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    ++walked;
    (void)cursor.GetID(ref);  // a reference of the extent is bound
    rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  out.Check(rc == ERR_NX_RANGE, "the walk of the Item extent ended with " + std::to_string(rc));
  return walked;
}

// Loads the object of `ref` through two references: one object, two
// links, the stored values; both links given back.
void LoadTwice(Lines& out, NxBase* base, const NxRef& ref) {
  NxOnDemand first(ref, base);
  NxOnDemand second(ref, base);
  NxObject* a = nullptr;
  NxObject* b = nullptr;
  if (!out.Ok("NxOnDemand::Get (first)", first.Get(a))) return;
  if (out.Ok("NxOnDemand::Get (second)", second.Get(b))) {
    out.Check(a == b, "two references loaded two objects");
    out.Result("links", static_cast<long>(a->GetLinkCount()));
    out.Check(static_cast<Item*>(a)->Matches(kSeed),
              "the loaded item has number " + std::to_string(static_cast<Item*>(a)->number) +
                  " and not the stored values");
    out.Ok("NxOnDemand::Unget (second)", second.Unget(b));
  }
  out.Ok("NxOnDemand::Unget (first)", first.Unget(a));
}

// The files under the base's storage transaction manager: the data file
// first, then the index file the plug-in keeps the extents in.
void CheckAttachedFiles(Lines& out, NxBase* base) {
  TransactionManager* manager = base->InternalTransaction();
  FileTransactionManager* files =
      manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  if (!out.Check(files != nullptr, "the base has no file transaction manager")) return;
  out.Check(files->IsRecoveryOn(), "recovery is off");
  out.Result("files", static_cast<long>(files->Files()));
  auto endsWith = [](const std::string& path, const std::string& tail) {
    return path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (size_t i = 0; i < files->Files() && i < 2; ++i) {
    const tbh_t* file = files->FileAt(i) != nullptr ? files->FileAt(i)->File() : nullptr;
    const std::string path = file != nullptr ? file->path : std::string();
    const char* expected = i == 0 ? "/objects.dat" : "/objects.idx";
    out.Check(endsWith(path, expected), "file " + std::to_string(i) + " is \"" + path + "\"");
  }
}

// In a fresh process: the item found through its extent and loaded
// through two references.
void WalkAndLoadTwice(Lines& out, Session& session) {
  NxRef ref;
  out.Result("extent", WalkItems(out, session.base(), ref));
  LoadTwice(out, session.base(), ref);
}

// Stores the item with kSeed and commits; its reference in `ref`; the
// program then forgets it.
bool StoreItem(Lines& out, Session& session, NxRef& ref) {
  if (!out.Ok("BeginTransaction", session.Begin())) return false;
  auto* item = new Item();
  item->Fill(kSeed);
  bool ok =
      out.Ok("Item::Assign", item->Assign(session.base())) && out.Ok("Item::Store", item->Store());
  if (ok) {
    ok = out.Ok("CommitTransaction", session.Commit());
  } else {
    (void)session.Abort();  // the store's error is reported
  }
  (void)item->GetRef(ref);  // the final id, once committed
  out.Ok("Item::Forget", item->Forget());
  return ok;
}

// Begins a transaction and stores the item with kSeed in it, without
// committing: the item, its reference in `ref`; null (and the
// transaction aborted) when a step failed.
Item* StoreUncommitted(Lines& out, Session& session, NxRef& ref) {
  if (!out.Ok("BeginTransaction", session.Begin())) return nullptr;
  auto* item = new Item();
  item->Fill(kSeed);
  if (!out.Ok("Item::Assign", item->Assign(session.base())) || !out.Ok("Item::Store", item->Store())) {
    (void)session.Abort();  // the step's error is reported
    return nullptr;
  }
  (void)item->GetRef(ref);  // the id the store gave it
  return item;
}

class LocalObjects : public LocalSessionTest {
 protected:
  LocalObjects() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalObjects, AStoredObjectLoadsAsOneObjectThroughTwoReferences) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    CheckAttachedFiles(out, session.base());
    // The local administration answers for the class's indexes: Item has
    // none of that name.
    out.Result("index",
               session.base()->CheckIndexAvailability(NxString("Item"), NxString("byNumber")));
    NxRef ref;
    if (!StoreItem(out, session, ref)) return;
    // The reference of the extent: a reference kept from the store does
    // not load the object by itself yet (-2017).
    NxRef walked;
    out.Result("extent", WalkItems(out, session.base(), walked));
    LoadTwice(out, session.base(), walked);
  });
  EXPECT_EQ(stored.exitCode, 0);
  EXPECT_EQ(stored.Result("files"), 2) << "the data file and the index file";
  EXPECT_EQ(stored.Result("index"), ERR_NX_NO_INDEX);
  EXPECT_EQ(stored.Result("extent"), 1);
  EXPECT_EQ(stored.Result("links"), 2);

  // A fresh process finds it through the extent and loads it the same way.
  ChildEnd reopened = InSession(config_, WalkAndLoadTwice);
  EXPECT_EQ(reopened.exitCode, 0);
  EXPECT_EQ(reopened.Result("extent"), 1);
  EXPECT_EQ(reopened.Result("links"), 2);
}

// An item stored but not yet committed is in no other transaction's view,
// yet its id is known in the process (the program may hand its reference
// on): another transaction that walks the extent does not meet it, and one
// that locks it for writing by that id is refused until the storing
// transaction commits, so that no second transaction can take and write
// an object of the same id meanwhile.
TEST_F(LocalObjects, AnItemStoredButNotCommittedIsRefusedToAnotherTransactionsWriteLock) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    Item* item = StoreUncommitted(out, session, ref);
    if (item == nullptr) return;
    {
      OtherTransaction other(out, base);
      if (!other.ok()) return;
      NxRef walked;
      out.Result("extent before", other.AsCurrent([&] { return WalkItems(out, base, walked); }));
      out.Result("lock before", other.Lock(ref));
      out.Ok("CommitTransaction", session.Commit());
      const int after = other.Lock(ref);
      out.Result("lock after", after);
      if (after == 0) out.Ok("Unlock", other.Lock(ref, true));
      out.Result("extent after", other.AsCurrent([&] { return WalkItems(out, base, walked); }));
    }
    out.Ok("Item::Forget", item->Forget());
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("extent before"), 0);
  EXPECT_EQ(end.Result("lock before"), ERR_NX_OBJECT_LOCKED);
  EXPECT_EQ(end.Result("lock after"), 0);
  EXPECT_EQ(end.Result("extent after"), 1);
}

// A plain load by id (no lock, no watch) of an item stored but not yet
// committed: the storing transaction meets its own object; another
// transaction gets none, as the item is in no other transaction's view,
// and once the storing transaction commits it loads the stored values.
TEST_F(LocalObjects, AnItemStoredButNotCommittedDoesNotLoadInAnotherTransaction) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    Item* item = StoreUncommitted(out, session, ref);
    if (item == nullptr) return;
    {
      NxOnDemand own(ref, base);
      NxObject* object = nullptr;
      if (out.Ok("NxOnDemand::Get (own)", own.Get(object))) {
        out.Check(object == item, "the storing transaction's load made another object");
        out.Ok("NxOnDemand::Unget (own)", own.Unget(object));
      }
    }
    {
      OtherTransaction other(out, base);
      if (!other.ok()) return;
      long seen = 0;
      auto look = [&](NxObject* object) {
        seen = static_cast<Item*>(object)->Matches(kSeed) ? 1 : -1;
      };
      out.Result("load before", other.Load(ref, look));
      out.Result("seen before", seen);
      out.Ok("CommitTransaction", session.Commit());
      out.Result("load after", other.Load(ref, look));
      out.Result("seen after", seen);
    }
    out.Ok("Item::Forget", item->Forget());
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("load before"), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(end.Result("seen before"), 0) << "another transaction loaded the uncommitted item";
  EXPECT_EQ(end.Result("load after"), 0);
  EXPECT_EQ(end.Result("seen after"), 1) << "the committed item loaded without its stored values";
}

// A plain load by id asks ahead for the page of the block its reference
// names and for the object's descriptor before it reads. A reference whose
// block holds another object's record, or lies far past the file's end,
// and one whose object was deleted meanwhile must answer as the read finds
// them: the object looked up again at its own block, or no object.
TEST_F(LocalObjects, LoadsByIdThroughAWrongBlockOrOfADeletedObjectAnswerAsTheReadFinds) {
  constexpr u32 kOther = 91;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef kept;
    if (!StoreItem(out, session, kept)) return;
    if (!out.Ok("BeginTransaction", session.Begin())) return;
    auto* other = new Item();
    other->Fill(kOther);
    if (!out.Ok("Item::Assign", other->Assign(base)) || !out.Ok("Item::Store", other->Store()) ||
        !out.Ok("CommitTransaction", session.Commit())) {
      return;
    }
    NxRef second;
    (void)other->GetRef(second);
    out.Ok("Item::Forget", other->Forget());
    // 1: the item of the seed, -1: another, else the load's error.
    auto load = [&](const NxRef& ref, u32 seed) {
      NxOnDemand handle(ref, base);
      NxObject* object = nullptr;
      const int rc = handle.Get(object);
      if (rc < 0 || object == nullptr) return rc;
      const int seen = static_cast<Item*>(object)->Matches(seed) ? 1 : -1;
      out.Ok("NxOnDemand::Unget", handle.Unget(object));
      return seen;
    };
    out.Result("own block", load(kept, kSeed));
    NxRef atOther = kept;
    atOther.oid.B = second.oid.B;
    out.Result("other's block", load(atOther, kSeed));
    NxRef pastEnd = kept;
    pastEnd.oid.B = 0x7FFFFF00u;
    out.Result("past the end", load(pastEnd, kSeed));
    out.Result("other", load(second, kOther));
    {
      NxOnDemand doomed(second, base);
      if (!out.Ok("BeginTransaction", session.Begin())) return;
      out.Ok("NxOnDemand::Delete", doomed.Delete());
      out.Ok("CommitTransaction", session.Commit());
    }
    out.Result("deleted", load(second, kOther));
    out.Result("own block after", load(kept, kSeed));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("own block"), 1);
  EXPECT_EQ(end.Result("other's block"), 1);
  EXPECT_EQ(end.Result("past the end"), 1);
  EXPECT_EQ(end.Result("other"), 1);
  EXPECT_EQ(end.Result("deleted"), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(end.Result("own block after"), 1);
}

TEST_F(LocalObjects, AnObjectCommittedBeforeAKillIsThereAfterTheReplay) {
  const std::string killing =
      Config("CheckStopFlags=1\nStopAfterLogging=1\nStopCountDown=1\nKillProgram=kill -9 $PPID\n");
  ChildEnd killed = InSession(killing, [&](Lines& out, Session& session) {
    NxRef ref;
    (void)StoreItem(out, session, ref);
    out.Fail("the commit came back: the kill after its logging never came");
  });
  ASSERT_TRUE(killed.killed) << killed.text;

  // The next open replays the logged commit.
  ChildEnd after = InSession(config_, WalkAndLoadTwice);
  EXPECT_EQ(after.exitCode, 0);
  EXPECT_EQ(after.Result("extent"), 1) << "the replayed object is in its extent";
  EXPECT_EQ(after.Result("links"), 2);
}

// Stores, in one transaction without nested levels (each store queued at
// the transaction's own level), items with the seeds `firsts` and then
// again those at the positions `again` with ten times their seed, and
// commits. Every item is forgotten after the commit.
void StoreSomeTwice(Lines& out, Session& session, const std::vector<u32>& firsts,
                    const std::vector<size_t>& again) {
  if (!out.Ok("BeginTransaction", session.Begin())) return;
  std::vector<Item*> items;
  bool ok = true;
  for (u32 seed : firsts) {
    auto* item = new Item();
    items.push_back(item);
    item->Fill(seed);
    ok = ok && out.Ok("Item::Assign", item->Assign(session.base())) && out.Ok("Item::Store", item->Store());
  }
  for (size_t at : again) {
    items[at]->Fill(firsts[at] * 10);
    ok = ok && out.Ok("Item::Store (again)", items[at]->Store());
  }
  if (ok) {
    (void)out.Ok("CommitTransaction", session.Commit());
  } else {
    (void)session.Abort();  // the store's error is reported
  }
  for (Item* item : items) (void)item->Forget();  // the commit is what counts
}

// The seeds of the extent's items in extent order, each loaded and checked
// against its text; an item whose text does not follow from its number is
// reported.
void ItemSeeds(Lines& out, Session& session) {
  Extent extent(session.base(), Item::Identifier());
  NxOnDemand cursor;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  int walked = 0;
  while (rc == 0) {
    NxObject* object = nullptr;
    if (out.Ok("NxOnDemand::Get", cursor.Get(object))) {
      auto* item = static_cast<Item*>(object);
      out.Check(item->Matches(static_cast<u32>(item->number)),
                "item " + std::to_string(item->number) + " has another item's text");
      out.Result("seed" + std::to_string(walked), item->number);
      (void)cursor.Unget(object);  // loaded above
    }
    ++walked;
    rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  out.Check(rc == ERR_NX_RANGE, "the walk of the Item extent ended with " + std::to_string(rc));
  out.Result("extent", walked);
}

// A transaction whose stores all queue at its own level hands its commit
// the new objects in the order of their ids, then some of them again out
// of that order: each is written once, with the values of its last store,
// where the commit returns and where a kill right after its logging leaves
// it to the replay.
TEST_F(LocalObjects, ObjectsStoredAgainOutOfTheirOrderAreWrittenOnceWithTheirLastValues) {
  struct Case {
    const char* what;
    std::vector<size_t> again;
    bool killed;
  };
  const Case cases[] = {
      {"the last again", {5}, false},
      {"two in the middle again, out of order", {3, 1}, false},
      {"the first again", {0}, true},
      {"every second again, falling", {5, 3, 1}, true},
  };
  const std::string settings = "disableImplicitTransactionNesting=1\n";
  // Each case adds six items to those of the cases before.
  std::multiset<long> expected;
  u32 next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u32> firsts;
    for (int i = 0; i < 6; ++i) firsts.push_back(next++);
    const std::string config =
        c.killed ? Config("CheckStopFlags=1\nStopAfterLogging=1\nStopCountDown=1\nKillProgram=kill -9 $PPID\n",
                          settings)
                 : Config("", settings);
    ChildEnd stored = InSession(config, [&](Lines& out, Session& session) {
      StoreSomeTwice(out, session, firsts, c.again);
      if (c.killed) out.Fail("the commit came back: the kill after its logging never came");
    });
    if (c.killed) {
      ASSERT_TRUE(stored.killed) << stored.text;
    } else {
      ASSERT_EQ(stored.exitCode, 0) << stored.text;
    }
    for (size_t i = 0; i < firsts.size(); ++i) {
      const bool storedAgain = std::find(c.again.begin(), c.again.end(), i) != c.again.end();
      expected.insert(static_cast<long>(storedAgain ? firsts[i] * 10 : firsts[i]));
    }

    ChildEnd after = InSession(config_, ItemSeeds);
    EXPECT_EQ(after.exitCode, 0) << after.text;
    ASSERT_EQ(after.Result("extent"), static_cast<long>(expected.size())) << after.text;
    std::multiset<long> found;
    for (size_t i = 0; i < expected.size(); ++i) found.insert(after.Result("seed" + std::to_string(i)));
    EXPECT_EQ(found, expected);
  }
}

TEST_F(LocalObjects, AWatchWithoutOriginMakesTheObjectItsOwnOriginAndCallback) {
  ChildEnd watched = InSession(config_, [&](Lines& out, Session& session) {
    NxRef stored;
    if (!StoreItem(out, session, stored)) return;
    NxRef ref;
    if (!out.Check(WalkItems(out, session.base(), ref) == 1, "the item is not in its extent"))
      return;
    NxOnDemand handle(ref, session.base());
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return;
    NxWatchSpec watch(NxWATCH_UPDATE, NxFLAT);
    if (out.Ok("NxObject::Watch", object->Watch(&watch))) {
      out.Check(watch.originid.IsInvalidOriginId() != 0, "the caller's specification was changed");
      NxRef own;
      (void)object->GetRef(own);
      NxWatchSpecList list;
      NxWatchSpec registered(NxWATCH_UPDATE, NxFLAT);
      if (out.Ok("GetRegisteredWatches", GetWatches()->GetRegisteredWatches(own, &list)) &&
          out.Ok("NxWatchSpecList::GetFirst", list.GetFirst(registered))) {
        out.Check(registered.originid.oid == object->GetObjId(), "the origin is not the object");
        out.Check(registered.target.pCallback == object, "the callback is not the object");
      }
      out.Ok("NxObject::UnsetWatch", object->UnsetWatch(&watch));
    }
    out.Ok("NxOnDemand::Unget", handle.Unget(object));
  });
  EXPECT_EQ(watched.exitCode, 0);
}

TEST_F(LocalObjects, ACopyOfTheClosedDatabaseHoldsTheSameObjects) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    NxRef ref;
    (void)StoreItem(out, session, ref);
  });
  ASSERT_EQ(stored.exitCode, 0);

  ChildEnd copied = RunChild([&](int fd) {
    Lines out(fd);
    Session session;
    if (session.Start(config_) >= 0) {
      NxBase handle;
      if (out.Ok("NxBase::Connect", handle.Connect("LOCAL"))) {
        out.Result("copy", handle.Copy(NxString(kDatabaseName), NxString("copy_db")));
        (void)handle.Disconnect();  // the copy is what counts
      }
    }
    NoteSession(out, session);
    out.Ok("Session::Stop", session.Stop());
  });
  EXPECT_EQ(copied.Result("copy"), 0);

  for (const char* database : {"copy_db", kDatabaseName}) {
    SCOPED_TRACE(database);
    ChildEnd opened = InSession(config_, WalkAndLoadTwice, database);
    EXPECT_EQ(opened.exitCode, 0);
    EXPECT_EQ(opened.Result("extent"), 1);
    EXPECT_EQ(opened.Result("links"), 2);
  }
}

// Under the behaviour by object, two transactions load the stored item
// through references bound to them, while neither is the thread's current
// one: each gets an object of its own, bound to it and held in its
// resource's object space alone; a second load through the same
// transaction's reference meets that object again, and each forget leaves
// the other transaction's object loaded.
TEST_F(LocalObjects, LoadsThroughReferencesOfTwoTransactionsGiveEachTransactionItsOwnObject) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    NxRef ref;
    (void)StoreItem(out, session, ref);
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;

  behaviour_ = NxTransactionByObject;
  ChildEnd loaded = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxRef ref;
    if (!out.Check(WalkItems(out, base, ref) == 1, "the item is not in its extent")) return;
    NxTransaction first;
    NxTransaction second;
    if (!out.Ok("RegisterResource (first)", first.RegisterResource(base, nullptr, nullptr)) ||
        !out.Ok("RegisterResource (second)", second.RegisterResource(base, nullptr, nullptr))) {
      return;
    }
    NxOnDemand byFirst(ref, base, &first);
    NxOnDemand bySecond(ref, base, &second);
    NxOnDemand bySecondAgain(ref, base, &second);
    NxObject* a = nullptr;
    NxObject* b = nullptr;
    NxObject* again = nullptr;
    if (out.Ok("NxOnDemand::Get (first)", byFirst.Get(a)) &&
        out.Ok("NxOnDemand::Get (second)", bySecond.Get(b)) &&
        out.Ok("NxOnDemand::Get (second again)", bySecondAgain.Get(again))) {
      out.Check(a != b, "two transactions share one object");
      out.Check(again == b, "a second load in the same transaction made another object");
      out.Check(a->GetTransaction() == &first, "the first object is not bound to its transaction");
      out.Check(b->GetTransaction() == &second, "the second object is not bound to its transaction");
      NxObjectSpace* firstSpace = first.GetResource(base)->GetObjectSpace();
      NxObjectSpace* secondSpace = second.GetResource(base)->GetObjectSpace();
      out.Check(firstSpace->FindObject(a->GetObjId(), 0) == a, "the first object is not in its space");
      out.Check(secondSpace->FindObject(b->GetObjId(), 0) == b, "the second object is not in its space");
      out.Check(static_cast<Item*>(a)->Matches(kSeed) && static_cast<Item*>(b)->Matches(kSeed),
                "a loaded item has not the stored values");
      out.Ok("NxOnDemand::Unget (second again)", bySecondAgain.Unget(again));
      out.Ok("NxOnDemand::Unget (first)", byFirst.Unget(a));
      out.Check(secondSpace->FindObject(ref.oid, 0) == b,
                "the first transaction's forget took the second one's object");
      out.Check(static_cast<Item*>(b)->Matches(kSeed), "the second object lost its values");
      out.Ok("NxOnDemand::Unget (second)", bySecond.Unget(b));
      out.Check(firstSpace->FindObject(ref.oid, 0) == nullptr &&
                    secondSpace->FindObject(ref.oid, 0) == nullptr,
                "a forgotten object stayed in its space");
    }
    out.Ok("DeregisterResource (first)", first.DeregisterResource(base));
    out.Ok("DeregisterResource (second)", second.DeregisterResource(base));
  });
  EXPECT_EQ(loaded.exitCode, 0) << loaded.text;
}

// The member of the class named `name`; null when it has none.
NxMember* MemberNamed(NxMetaClass* cls, const char* name) {
  for (u32 k = 0; cls != nullptr && k < cls->GetNumMemberParams(); ++k) {
    NxMember* m = cls->GetMemberParamAt(k)->GetMember();
    if (m != nullptr && m->GetMemberName() == name) return m;
  }
  return nullptr;
}

// The stream's items as "text|text|...".
std::string ItemsOf(const NxIndexDataStream& stream) {
  std::string text;
  for (u32 i = 0; i < stream.GetCount(); ++i) {
    void* bytes = nullptr;
    u32 length = 0;
    if (stream.Get(bytes, length, i) != 0) return text + "<error>";
    if (i != 0) text += "|";
    text.append(static_cast<const char*>(bytes), bytes != nullptr ? length : 0);
  }
  return text;
}

TEST_F(LocalObjects, TheGenericExtractorReadsTheTextOfAnItemALinkRefersTo) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    NxRef counter;
    NxRef refs[kObjectsPerTxn];
    if (!out.Ok("Session::StoreCounter", session.StoreCounter(counter))) return;
    if (!out.Ok("BeginTransaction", session.Begin())) return;
    if (out.Ok("Session::StoreTransaction", session.StoreTransaction(0, counter, refs))) {
      out.Ok("CommitTransaction", session.Commit());
    } else {
      (void)session.Abort();  // the store's error is reported
    }
    session.ForgetStored();
  });
  ASSERT_EQ(stored.exitCode, 0);

  const std::string text = Item::TextFor(SeedOf(0, 0));
  ChildEnd walked = InSession(config_, [&](Lines& out, Session& session) {
    Extent links(session.base(), example::Link::Identifier());
    NxOnDemand cursor;
    NxObject* link = nullptr;
    if (!out.Ok("odGet", links.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) ||
        !out.Ok("NxOnDemand::Get (link)", cursor.Get(link))) {
      return;
    }
    NxMetaTypeHandle* handle = link->GetMetaTypeHandle();
    NxMetaType* type = handle != nullptr ? handle->GetClassDesc() : nullptr;
    NxMetaClass* cls = type != nullptr ? type->cast2NxMetaClass() : nullptr;
    NxMember* item = MemberNamed(cls, "item");
    NxMetaType* itemRef = item != nullptr ? item->GetLinkedDesc() : nullptr;
    NxMetaType* itemClass = itemRef != nullptr ? itemRef->GetLinkedDesc() : nullptr;
    NxMember* itemText =
        MemberNamed(itemClass != nullptr ? itemClass->cast2NxMetaClass() : nullptr, "text");
    if (out.Check(itemText != nullptr, "the link's class has no item.text")) {
      std::unique_ptr<NxIndexKeyExtractor> generic(GenericIndexExtractor());
      NxMemberPath path;
      path.SetRootClass(cls);
      (void)path.AppendElement(item);      // not null
      (void)path.AppendElement(itemText);  // not null
      struct Case {
        const char* name;
        NxMemberPath* path;
        std::string items;
      };
      const Case cases[] = {
          {"item.text", &path, text + "| "},
          {"the whole link", nullptr, LabelOf(0) + "| |" + text + "| "},
      };
      for (const Case& c : cases) {
        NxMultipleIndexDataStream stream(1);
        out.Ok(c.name, generic->FillKeyStream(link, handle, c.path, &stream, nullptr, nullptr));
        out.Check(ItemsOf(stream) == c.items,
                  std::string(c.name) + " wrote \"" + ItemsOf(stream) + "\"");
      }
    }
    out.Ok("NxOnDemand::Unget (link)", cursor.Unget(link));
  });
  EXPECT_EQ(walked.exitCode, 0);
}

}  // namespace
}  // namespace local_crash
