// Copies and moves of the example's objects between two local databases
// over the public API: the checks and results of Copy and Move, a graph of
// links sharing an item moved once per object, a load by the old reference
// after a move, copies under the same ids into a clone, and a move that
// fails or is killed halfway leaving nothing lost and nothing written
// twice.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "indexservice/test/local_properties_child.h"
#include "nxcore/inc/nxmgr.h"
#include "storage/test/fault_file_table.h"

namespace local_crash {
namespace {

using example::Item;
using example::Link;

constexpr char kTarget[] = "target_db";

NxBase* OpenBase(Lines& out, Session& session, const char* name) {
  NxBase* base = nullptr;
  if (!out.Ok("NxRoot::GetBase", (*NxBase::NIXO())->GetBase(NxString("LOCAL"), NxString(name),
                                                            base, NxOPEN_RW, session.dict()))) {
    return nullptr;
  }
  return base;
}

void CloseBase(Lines& out, NxBase* base) {
  if (base != nullptr) out.Ok("NxRoot::UngetBase", (*NxBase::NIXO())->UngetBase(base));
}

// The items of a base as one result: their numbers as decimal digits in
// extent order (numbers below 10), -1 for a failure.
long Digits(NxBase* base) {
  long digits = 0;
  for (long n : ItemNumbers(base)) {
    if (n < 0 || n > 9) return -1;
    digits = digits * 10 + n;
  }
  return digits;
}

int CountLinks(NxBase* base) {
  example::ClassExtent extent(base, Link::Identifier());
  int links = 0;
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT, ++links) {
    NxObject* object = nullptr;
    const int rc =
        extent.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) return links;
    if (rc < 0) return rc;
    (void)extent.Unget(object);
  }
}

// The item of ref loaded in base; null (with a failure line) when it
// cannot be.
Item* LoadItem(Lines& out, NxBase* base, const NxRef& ref) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return nullptr;
  auto* item = dynamic_cast<Item*>(object);
  if (!out.Check(item != nullptr, "the reference does not load an item")) return nullptr;
  (void)item->Remember();  // the caller forgets it
  (void)handle.Unget(object);
  return item;
}

class LocalCopy : public LocalSessionTest {
 protected:
  LocalCopy() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
      out.Ok("CreateDatabase", session.dict()->CreateDatabase(NxString(kTarget), NxLOCAL, nullptr));
    });
    ASSERT_EQ(made.exitCode, 0) << made.text;
  }

  // Runs body in a child with both databases open; `before` as InSession.
  ChildEnd WithBoth(const std::string& config,
                    const std::function<void(Lines&, Session&, NxBase*)>& body,
                    const std::function<void()>& before = nullptr) {
    return InSession(
        config,
        [&](Lines& out, Session& session) {
          NxBase* target = OpenBase(out, session, kTarget);
          if (target == nullptr) return;
          body(out, session, target);
          CloseBase(out, target);
        },
        kDatabaseName, before);
  }
};

TEST_F(LocalCopy, CopyAndMoveCheckTheirArgumentsAndWriteWhereTheyShould) {
  ChildEnd end = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
    NxBase* source = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, 3, refs)) return;
    Item* item = LoadItem(out, source, refs[0]);
    if (item == nullptr) return;
    out.Result("own base", item->Copy(source, NxDEEP, -1));
    out.Result("flat depth", item->Copy(target, NxFLAT, -1));
    out.Result("no target", item->Copy(nullptr, NxDEEP, -1));
    out.Result("move, flat depth", item->Move(target, NxFLAT));
    out.Result("move, own base", item->Move(source, NxDEEP));
    out.Result("after the refusals", Digits(target) * 1000 + Digits(source));
    Item loose;
    out.Result("copy unassigned", loose.Copy(target, NxDEEP, -3));
    // A copy under the object's own id into a database that does not hold
    // it writes nothing.
    out.Result("keep identity, not held", item->Copy(target, NxDEEP, -1));
    // A plain copy writes a record of its own and the object stays.
    out.Result("plain copy", item->Copy(target, NxDEEP, -3));
    out.Result("plain copy stays", item->GetBase() == source ? 1 : 0);
    out.Result("after the copies", Digits(target) * 1000 + Digits(source));
    // A move takes the object along.
    out.Result("move", item->Move(target, NxDEEP));
    out.Result("moved belongs", item->GetBase() == target ? 1 : 0);
    (void)item->Forget();
  });
  EXPECT_EQ(end.exitCode, 0);
  const struct {
    const char* what;
    long expected;
  } cases[] = {
      {"own base", 0},
      {"flat depth", ERR_NX_ILLEGAL_PARAMETER},
      {"no target", ERR_NX_NOT_ASSIGNED},
      {"move, flat depth", ERR_NX_ILLEGAL_PARAMETER},
      {"move, own base", 0},
      {"after the refusals", 123},
      {"copy unassigned", ERR_NX_NOT_ASSIGNED},
      {"plain copy", 0},
      {"plain copy stays", 1},
      {"keep identity, not held", WRN_NX_OBJECT_NOT_COPIED},
      {"after the copies", 1123},
      {"move", 0},
      {"moved belongs", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(end.Result(c.what), c.expected) << c.what;
}

// Stores item 1 and two links to it; refs become the item's and the
// links' references.
bool StoreSharedGraph(Lines& out, Session& session, NxRef refs[3]) {
  std::vector<NxObject*> made;
  const int rc = InTransaction(session, [&](NxBase* base) {
    auto* item = new Item();
    item->Fill(1);
    made.push_back(item);
    int r = item->Assign(base);
    if (r >= 0) r = item->Store();
    for (const char* label : {"first", "second"}) {
      auto* link = new Link();
      made.push_back(link);
      link->label = NxString(label);
      link->item = item;
      if (r >= 0) r = link->Assign(base);
      if (r >= 0) r = link->Store();
    }
    return r;
  });
  for (size_t i = 0; i < made.size(); ++i) {
    (void)made[i]->GetRef(refs[i]);
    (void)made[i]->Forget();
  }
  return out.Ok("store the graph", rc);
}

// The number of the item the link of ref reaches in base, and the bases
// the link and the item were found in (1 the target, 0 the source);
// negative codes on a failure.
void ReportLink(Lines& out, const std::string& name, NxBase* base, NxBase* target,
                const NxRef& ref) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  const int rc = handle.Get(object);
  out.Result(name + " load", rc);
  auto* link = dynamic_cast<Link*>(object);
  if (rc < 0 || link == nullptr) return;
  out.Result(name + " in target", link->GetBase() == target ? 1 : 0);
  NxObject* reached = nullptr;
  const int got = link->item.Get(reached);
  auto* item = dynamic_cast<Item*>(reached);
  out.Result(name + " item", got < 0 ? got : (item != nullptr ? item->number : -1));
  if (item != nullptr) out.Result(name + " item in target", item->GetBase() == target ? 1 : 0);
  if (reached != nullptr) (void)link->item.Unget(reached);
  (void)handle.Unget(object);
}

TEST_F(LocalCopy, MovingLinksThatShareAnItemCopiesItOnceAndOldReferencesFollow) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    NxRef made[3];
    if (!StoreSharedGraph(out, session, made)) return;
    for (int i = 0; i < 3; ++i) PutRef(out, "ref" + std::to_string(i), made[i]);
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;
  NxRef refs[3];
  for (int i = 0; i < 3; ++i) {
    refs[i] = ItemRefFrom(stored, "ref" + std::to_string(i));
    if (i > 0) refs[i].clid = Link::Identifier().GetLocalClassId();
  }
  ChildEnd moved = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
    for (int i = 1; i <= 2; ++i) {
      NxOnDemand handle(refs[i], session.base());
      NxObject* object = nullptr;
      if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return;
      out.Result("move " + std::to_string(i), object->Move(target, NxDEEP));
      (void)handle.Unget(object);
    }
  });
  EXPECT_EQ(moved.exitCode, 0);
  EXPECT_EQ(moved.Result("move 1"), 0);
  EXPECT_EQ(moved.Result("move 2"), 0);
  ChildEnd read = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
    out.Result("target items", Digits(target));
    out.Result("target links", CountLinks(target));
    out.Result("source items", static_cast<long>(ItemNumbers(session.base()).size()));
    out.Result("source links", CountLinks(session.base()));
    // The old references, loaded in the source, reach the copies.
    ReportLink(out, "first", session.base(), target, refs[1]);
    ReportLink(out, "second", session.base(), target, refs[2]);
    Item* item = nullptr;
    {
      NxOnDemand handle(refs[0], session.base());
      NxObject* object = nullptr;
      out.Result("item load", handle.Get(object));
      item = dynamic_cast<Item*>(object);
      if (item != nullptr) {
        out.Result("item in target", item->GetBase() == target ? 1 : 0);
        (void)handle.Unget(object);
      }
    }
  });
  EXPECT_EQ(read.exitCode, 0);
  const struct {
    const char* what;
    long expected;
  } cases[] = {
      {"target items", 1},      {"target links", 2},   {"source items", 0},
      {"source links", 0},      {"first load", 0},     {"first in target", 1},
      {"first item", 1},        {"second load", 0},    {"second in target", 1},
      {"second item", 1},       {"item load", 0},      {"item in target", 1},
      {"first item in target", 1}, {"second item in target", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(read.Result(c.what), c.expected) << c.what << read.text;
}

// The root finds an open database by its creation time (how a workspace
// knows its parent); a time no open database was created at finds none.
TEST_F(LocalCopy, TheRootFindsAnOpenDatabaseByItsCreationTime) {
  ChildEnd end = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
    NxRoot* root = *NxBase::NIXO();
    NxBase* bases[] = {session.base(), target};
    for (int i = 0; i < 2; ++i) {
      NxDateTime created;
      if (!out.Ok("GetCreationTime", bases[i]->GetCreationTime(created))) return;
      NxBase* found = nullptr;
      out.Result("found " + std::to_string(i), root->IsOpen(created, &found));
      NxDateTime time;
      out.Check(found != nullptr && found->GetCreationTime(time) >= 0 && time == created,
                "the base found was created at another time");
    }
    NxBase* found = target;
    out.Result("other time", root->IsOpen(NxDateTime(2001, 1, 2, 3, 4, 5), &found));
    out.Result("other time base", found == nullptr ? 0 : 1);
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("found 0"), 1) << end.text;
  EXPECT_EQ(end.Result("found 1"), 1);
  EXPECT_EQ(end.Result("other time"), 0);
  EXPECT_EQ(end.Result("other time base"), 0);
}

// Stores items 1 and 2 (refs get their references) and makes a clone of
// the database, which the caller releases with endClone; null after a
// failure line.
NxBase* StoreAndClone(Lines& out, Session& session, std::vector<NxRef>& refs) {
  NxBase* clone = nullptr;
  if (!StoreItems(out, session, 2, refs) ||
      !out.Ok("beginClone",
              session.base()->beginClone(NxString("clone_db"), NxLOCAL, clone, nullptr))) {
    return nullptr;
  }
  return clone;
}

// Into a clone the objects keep their ids: the object manager's copy under
// the same id writes a record the clone then finds by the source's
// reference, and a default copy of the changed object afterwards rewrites
// that record while the object stays with its source.
TEST_F(LocalCopy, CopiesIntoACloneKeepTheIds) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* source = session.base();
    std::vector<NxRef> refs;
    NxBase* clone = StoreAndClone(out, session, refs);
    if (clone == nullptr) return;
    Item* item = LoadItem(out, source, refs[1]);
    if (item != nullptr) {
      out.Result("clone before", Digits(clone));
      int rc = clone->BeginTransaction(nullptr);
      NxFootPrintList prints;
      if (rc >= 0) rc = clone->GetNxMgr()->Copy(item, NxFLAT, prints, 0x181, nullptr, nullptr);
      out.Result("same id", rc);
      if (rc >= 0) rc = clone->CommitTransaction();
      if (rc < 0) (void)clone->AbortTransaction();  // the copy's error is reported
      out.Result("returned", item->GetBase() == source ? 1 : 0);
      // The clone finds the copy by the source's reference.
      NxRef ref = refs[1];
      ref.D = 0;
      Item* copy = LoadItem(out, clone, ref);
      out.Result("copy number", copy != nullptr ? copy->number : -1);
      if (copy != nullptr) (void)copy->Forget();
      // A default copy rewrites the clone's record.
      item->Fill(7);
      out.Result("default copy", item->Copy(clone, NxDEEP, -1));
      out.Result("stays", item->GetBase() == source ? 1 : 0);
      out.Result("clone after", Digits(clone));
      (void)item->Forget();
    }
    out.Ok("endClone", source->endClone(clone));
  });
  EXPECT_EQ(end.exitCode, 0);
  const struct {
    const char* what;
    long expected;
  } cases[] = {
      {"clone before", 0}, {"same id", 0}, {"returned", 1},   {"copy number", 2},
      {"default copy", 0}, {"stays", 1},   {"clone after", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(end.Result(c.what), c.expected) << c.what << end.text;
}

// A copy that checks its object out records the check-out in the source
// and writes the copy under the same id; without a lock mode it is
// refused, and a copy that fails (the clone holds another object of the
// id in memory) gives the check-out up again and leaves the object with
// its source.
TEST_F(LocalCopy, ACheckOutCopyRecordsTheCheckOutOnlyWhenTheCopyIsWritten) {
  constexpr u16 kCheckOutCopy = 0x111;  // own id always, check-out
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* source = session.base();
    std::vector<NxRef> refs;
    NxBase* clone = StoreAndClone(out, session, refs);
    if (clone == nullptr) return;
    NxCheckOutSpec spec = WorkspaceSpec();
    // Copies item `index` into `into` inside transactions of both; the
    // source's transaction is committed whatever the copy answered, so
    // that what the copy left recorded there stays.
    auto copy = [&](const char* name, NxBase* into, int index, u16* mode, u16 flags,
                    bool inTransactions = true) {
      Item* item = LoadItem(out, source, refs[index]);
      if (item == nullptr) return;
      NxFootPrintList prints;
      int rc = inTransactions ? source->BeginTransaction(nullptr) : 0;
      if (rc >= 0 && inTransactions) rc = into->BeginTransaction(nullptr);
      if (rc >= 0) rc = into->GetNxMgr()->Copy(item, NxFLAT, prints, flags, mode, &spec);
      out.Result(name, rc);
      if (into->TransactionLevel() > 0) {
        out.Ok("commit or abort (target)",
               rc >= 0 ? into->CommitTransaction() : into->AbortTransaction());
      }
      if (source->TransactionLevel() > 0) out.Ok("commit (source)", source->CommitTransaction());
      out.Result(std::string(name) + " in source", item->GetBase() == source ? 1 : 0);
      (void)item->Forget();
      out.Result(std::string(name) + " checked out", source->IsCheckedOut(refs[index]));
    };
    u16 mode = NxLK_WRITEvWRITE;
    copy("no lock mode", clone, 0, nullptr, kCheckOutCopy);
    copy("checked out", clone, 0, &mode, kCheckOutCopy);
    // The clone holds another object of the second id in memory.
    copy("plain", clone, 1, nullptr, kCheckOutCopy & ~0x010);
    NxRef second = refs[1];
    second.D = 0;
    Item* present = LoadItem(out, clone, second);
    // Without an application transaction, so that only the undo can take
    // the check-out back.
    copy("id in memory", clone, 1, &mode, kCheckOutCopy, false);
    if (present != nullptr) (void)present->Forget();
    NxRef ref = refs[0];
    ref.D = 0;
    Item* copied = LoadItem(out, clone, ref);
    out.Result("copy number", copied != nullptr ? copied->number : -1);
    if (copied != nullptr) (void)copied->Forget();
    out.Ok("endClone", source->endClone(clone));
  });
  EXPECT_EQ(end.exitCode, 0);
  const struct {
    const char* what;
    long expected;
  } cases[] = {
      {"no lock mode", ERR_NX_ILLEGAL_USE},
      {"no lock mode in source", 1},
      {"no lock mode checked out", 0},
      {"checked out", 0},
      {"checked out in source", 0},
      {"checked out checked out", 1},
      {"copy number", 1},
      {"plain", 0},
      {"id in memory in source", 1},
      {"id in memory checked out", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(end.Result(c.what), c.expected) << c.what << end.text;
  EXPECT_LT(end.Result("id in memory", 0), 0);
}

// A copy of a link takes its item along into the target, and the link,
// which stays with its source, still reaches the source's item.
TEST_F(LocalCopy, ACopiedLinkTakesItsItemAlongAndStillReachesTheSourceItem) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    NxRef made[3];
    if (StoreSharedGraph(out, session, made)) PutRef(out, "link", made[1]);
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;
  NxRef link = ItemRefFrom(stored, "link");
  link.clid = Link::Identifier().GetLocalClassId();
  ChildEnd copied = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
    NxOnDemand handle(link, session.base());
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return;
    out.Result("copy", object->Copy(target, NxDEEP, 0));
    // The link in memory, as the copy left it.
    out.Result("source in target", object->GetBase() == target ? 1 : 0);
    auto* loaded = dynamic_cast<Link*>(object);
    NxObject* reached = nullptr;
    if (loaded != nullptr && out.Ok("NxOnDemand::Get (item)", loaded->item.Get(reached))) {
      auto* item = dynamic_cast<Item*>(reached);
      out.Result("source item", item != nullptr ? item->number : -1);
      out.Result("source item in target", reached->GetBase() == target ? 1 : 0);
      (void)loaded->item.Unget(reached);
    }
    (void)handle.Unget(object);
    out.Result("target items", Digits(target));
    out.Result("target links", CountLinks(target));
    out.Result("source items", Digits(session.base()));
  });
  EXPECT_EQ(copied.exitCode, 0);
  const struct {
    const char* what;
    long expected;
  } cases[] = {
      {"copy", 0},         {"source in target", 0}, {"source item", 1},
      {"source item in target", 0}, {"target items", 1}, {"target links", 1}, {"source items", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(copied.Result(c.what), c.expected) << c.what << copied.text;
}

// Where the item of ref is found after a failed or killed move: 0 the
// source, 1 the target, a negative code when it cannot be loaded; and the
// items each base holds.
void ReportAfterMove(Lines& out, Session& session, NxBase* target, const NxRef& ref) {
  out.Result("target items", Digits(target));
  out.Result("source items", Digits(session.base()));
  out.Result("marked", session.base()->IsCheckedOut(ref));
  NxOnDemand handle(ref, session.base());
  NxObject* object = nullptr;
  const int rc = handle.Get(object);
  auto* item = dynamic_cast<Item*>(object);
  out.Result("found in", rc < 0 ? rc : (object->GetBase() == target ? 1 : 0));
  out.Result("found number", item != nullptr ? item->number : -1);
  if (rc >= 0) (void)handle.Unget(object);
}

TEST_F(LocalCopy, ACopyOrMoveThatCannotWriteLeavesBothDatabasesAsTheyWere) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> refs;
    if (StoreItems(out, session, 3, refs)) PutRef(out, "first", refs[0]);
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;
  const NxRef first = ItemRefFrom(stored, "first");
  NxFaultFileTable table;
  const struct {
    const char* what;
    int error;
  } faults[] = {{"disk full", ENOSPC}, {"input/output error", EIO}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    ChildEnd failed = WithBoth(
        config_,
        [&](Lines& out, Session& session, NxBase* target) {
          Item* item = LoadItem(out, session.base(), first);
          if (item == nullptr) return;
          // The first write of the copy (the target's commit) fails, and
          // the first of the move (its mark's commit).
          table.FailNthWrite(1, fault.error);
          out.Result("copy", item->Copy(target, NxDEEP, -3));
          table.FailNthWrite(1, fault.error);
          out.Result("move", item->Move(target, NxDEEP));
          table.FailNthWrite(0, 0);
          out.Result("stays in the source", item->GetBase() == session.base() ? 1 : 0);
          out.Result("target level", target->TransactionLevel());
          (void)item->Forget();
        },
        [&] { (void)bksSetFileTable(&table); });
    EXPECT_LT(failed.Result("copy", 0), 0) << failed.text;
    EXPECT_LT(failed.Result("move", 0), 0);
    EXPECT_EQ(failed.Result("stays in the source"), 1);
    EXPECT_EQ(failed.Result("target level"), 0);
    ChildEnd read = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
      ReportAfterMove(out, session, target, first);
    });
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.Result("target items"), 0) << read.text;
    EXPECT_EQ(read.Result("source items"), 123);
    EXPECT_EQ(read.Result("found in"), 0);
    EXPECT_EQ(read.Result("found number"), 1);
    EXPECT_EQ(read.Result("marked"), 0);
  }
}

// A process killed in the commits of a move. The move marks the object in
// its own database first (a check-out under the target's creation time),
// then the target commits the copy, then the source commits the footprint
// and gives the mark up. Killed before the mark is logged, nothing changed;
// after it, the object is still whole in the source and marked; killed
// after the target's commit and before the source's, the object is in both
// databases and the mark tells the move was not finished; after the
// source's commit the move is complete. Never lost, never half written.
struct KillCase {
  const char* point;
  int countDown;  // commits of the source database
  long targetItems;
  long sourceItems;
  long foundIn;
  long marked;
};
class LocalCopyKilled : public LocalCopy, public ::testing::WithParamInterface<KillCase> {};

TEST_P(LocalCopyKilled, AMoveKilledInItsCommitsNeverLosesTheObject) {
  const KillCase& c = GetParam();
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    std::vector<NxRef> refs;
    if (StoreItems(out, session, 3, refs)) PutRef(out, "first", refs[0]);
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;
  const NxRef first = ItemRefFrom(stored, "first");
  const std::string kill = std::string("CheckStopFlags=1\n") + c.point +
                           "=1\nStopCountDown=" + std::to_string(c.countDown) +
                           "\nKillProgram=kill -9 $PPID\n";
  ChildEnd killed = WithBoth(Config(kill), [&](Lines& out, Session& session, NxBase* target) {
    Item* item = LoadItem(out, session.base(), first);
    if (item == nullptr) return;
    out.Result("began", 1);
    out.Result("move", item->Move(target, NxDEEP));
  });
  ASSERT_EQ(killed.Result("began"), 1) << killed.text;
  EXPECT_TRUE(killed.killed) << killed.text;
  ChildEnd read = WithBoth(config_, [&](Lines& out, Session& session, NxBase* target) {
    ReportAfterMove(out, session, target, first);
  });
  EXPECT_EQ(read.Result("target items"), c.targetItems) << read.text;
  EXPECT_EQ(read.Result("source items"), c.sourceItems);
  EXPECT_EQ(read.Result("found in"), c.foundIn);
  EXPECT_EQ(read.Result("found number"), 1);
  EXPECT_EQ(read.Result("marked"), c.marked);
}

INSTANTIATE_TEST_SUITE_P(Commits, LocalCopyKilled,
                         ::testing::Values(KillCase{"StopWhileLogging", 1, 0, 123, 0, 0},
                                           KillCase{"StopAfterLogging", 1, 0, 123, 0, 1},
                                           KillCase{"StopWhileLogging", 2, 1, 123, 0, 1},
                                           KillCase{"StopAfterLogging", 2, 1, 23, 1, 0}));

}  // namespace
}  // namespace local_crash
