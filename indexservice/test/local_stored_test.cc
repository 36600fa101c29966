// Whether a local database holds an object, asked of the object and of the
// administration through the extent of all objects over the real index
// plug-in: never assigned, assigned, stored and committed, deleted, and
// after a reopen. A copy into a second database takes only what the source
// holds; the availability of index services by name.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"

namespace local_crash {
namespace {

using example::Item;

constexpr char kSecondDatabase[] = "second_db";

// The number of items the extent of Item walks.
int CountItems(NxBase* base) {
  Extent extent(base, Item::Identifier());
  NxOnDemand cursor;
  int walked = 0;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  for (; rc == 0; ++walked) rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return rc == ERR_NX_RANGE ? walked : rc;
}

// A new item of the base in its own committed transaction; null on a
// failure, which `out` reports.
Item* StoreCommitted(Lines& out, NxBase* base, u32 seed) {
  if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return nullptr;
  auto* item = new Item();
  item->Fill(seed);
  if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) {
    (void)base->AbortTransaction();  // the store's error is reported
    (void)item->Forget();
    return nullptr;
  }
  if (!out.Ok("CommitTransaction", base->CommitTransaction())) {
    (void)item->Forget();
    return nullptr;
  }
  return item;
}

// Deletes the object in its own committed transaction.
bool DeleteCommitted(Lines& out, NxBase* base, NxObject* object) {
  if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return false;
  if (!out.Ok("NxObject::Delete", object->Delete())) {
    (void)base->AbortTransaction();  // the delete's error is reported
    return false;
  }
  return out.Ok("CommitTransaction", base->CommitTransaction());
}

class LocalStored : public LocalSessionTest {
 protected:
  LocalStored() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalStored, AnObjectCountsAsStoredOnlyWhileTheDatabaseHoldsIt) {
  ChildEnd first = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxAdmin* admin = base->GetAdmin();
    Item loose;
    out.Result("never assigned", loose.IsStored());
    auto* assigned = new Item();
    if (out.Ok("Item::Assign", assigned->Assign(base))) {
      NxRef ref;
      (void)assigned->GetRef(ref);
      out.Result("assigned", assigned->IsStored());
      out.Result("assigned, asked by reference", admin->IsStored(nullptr, ref));
    }
    (void)assigned->Forget();  // never stored

    Item* kept = StoreCommitted(out, base, 1);
    if (kept != nullptr) {
      out.Result("stored", kept->IsStored());
      (void)kept->Forget();  // found again after the reopen
    }
    Item* deleted = StoreCommitted(out, base, 2);
    if (deleted == nullptr) return;
    NxRef ref;
    (void)deleted->GetRef(ref);
    ref.D = 0;
    out.Result("stored, asked by reference", admin->IsStored(nullptr, ref));
    if (DeleteCommitted(out, base, deleted)) {
      out.Result("deleted", deleted->IsStored());
      out.Result("deleted, asked by reference", admin->IsStored(nullptr, ref));
    }
    (void)deleted->Forget();
  });
  EXPECT_EQ(first.exitCode, 0);
  const struct {
    const char* state;
    long expected;
  } cases[] = {
      {"never assigned", 0},
      {"assigned", 0},
      {"assigned, asked by reference", 0},
      {"stored", 1},
      {"stored, asked by reference", 1},
      {"deleted", 0},
      {"deleted, asked by reference", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(first.Result(c.state), c.expected) << c.state;

  ChildEnd reopened = InSession(config_, [&](Lines& out, Session& session) {
    Extent extent(session.base(), Item::Identifier());
    NxOnDemand cursor;
    NxObject* object = nullptr;
    if (!out.Ok("odGet", extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) ||
        !out.Ok("NxOnDemand::Get", cursor.Get(object))) {
      return;
    }
    out.Check(static_cast<Item*>(object)->Matches(1), "the item left is not the one kept");
    out.Result("after a reopen", object->IsStored());
    out.Ok("NxOnDemand::Unget", cursor.Unget(object));
  });
  EXPECT_EQ(reopened.exitCode, 0);
  EXPECT_EQ(reopened.Result("after a reopen"), 1);
}

TEST_F(LocalStored, ACopyTakesNothingTheSourceDoesNotHold) {
  ChildEnd copied = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* source = session.base();
    if (!out.Ok("CreateDatabase",
                session.dict()->CreateDatabase(NxString(kSecondDatabase), NxLOCAL, nullptr))) {
      return;
    }
    NxBase* target = nullptr;
    if (!out.Ok("NxRoot::GetBase", (*NxBase::NIXO())->GetBase(NxString("LOCAL"),
                                                              NxString(kSecondDatabase), target,
                                                              NxOPEN_RW, session.dict()))) {
      return;
    }
    // The target holds one item of its own.
    Item* own = StoreCommitted(out, target, 3);
    if (own != nullptr) (void)own->Forget();
    out.Result("target before", CountItems(target));

    auto* never = new Item();
    never->Fill(4);
    Item* deleted = StoreCommitted(out, source, 5);
    if (out.Ok("Item::Assign", never->Assign(source)) && deleted != nullptr &&
        DeleteCommitted(out, source, deleted) &&
        out.Ok("BeginTransaction (target)", target->BeginTransaction(nullptr))) {
      NxFootPrintList prints;
      out.Result("never stored",
                 target->GetNxMgr()->Copy(never, NxFLAT, prints, 0, nullptr, nullptr));
      out.Result("deleted", target->GetNxMgr()->Copy(deleted, NxFLAT, prints, 0, nullptr, nullptr));
      out.Result("footprints", static_cast<long>(prints.GetCount()));
      out.Ok("CommitTransaction (target)", target->CommitTransaction());
    }
    if (deleted != nullptr) (void)deleted->Forget();
    (void)never->Forget();
    out.Result("target after", CountItems(target));
    out.Ok("NxRoot::UngetBase", (*NxBase::NIXO())->UngetBase(target));
  });
  EXPECT_EQ(copied.exitCode, 0);
  EXPECT_EQ(copied.Result("never stored"), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(copied.Result("deleted"), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(copied.Result("footprints"), 0);
  EXPECT_EQ(copied.Result("target before"), 1);
  EXPECT_EQ(copied.Result("target after"), 1) << "nothing was written into the target";
}

// The stub stands in for a service whose module is missing, as the
// full-text service's does with suppressLoadError: both hold no index.
class IndexServiceAvailability : public LocalStored {
 protected:
  std::string Services() {
    return Config("",
                  "[services\\3rdParty\\indexes\\stub]\nloadModule=Fnone\n"
                  "[services\\3rdParty\\indexes\\verity]\nsuppressLoadError=1\n");
  }
};

TEST_F(IndexServiceAvailability, OnlyAServiceThatHoldsIndexesIsAvailable) {
  const struct {
    const char* label;
    const char* service;
    int expected;
  } cases[] = {
      {"b+tree", "DOZ-Index-Service", 0},
      {"stub", "stub", ERR_NX_INDEX_SERVICE_INVALID},
      {"faked", "verity", ERR_NX_INDEX_SERVICE_INVALID},
      {"unknown", "nosuch", ERR_NX_INDEX_SERVICE_INVALID},
      {"empty", "", ERR_NX_INDEX_SERVICE_INVALID},
  };
  ChildEnd asked = InSession(Services(), [&](Lines& out, Session& session) {
    for (const auto& c : cases) {
      out.Result(c.label, session.base()->CheckIndexServiceAvailability(NxString(c.service)));
    }
    NxBase closed;
    if (out.Ok("NxBase::Connect", closed.Connect("LOCAL"))) {
      out.Result("closed", closed.CheckIndexServiceAvailability(NxString("DOZ-Index-Service")));
      (void)closed.Disconnect();  // the answer is what counts
    }
  });
  EXPECT_EQ(asked.exitCode, 0);
  for (const auto& c : cases) EXPECT_EQ(asked.Result(c.label), c.expected) << c.label;
  EXPECT_EQ(asked.Result("closed"), ERR_NX_NOT_OPENED);
}

}  // namespace
}  // namespace local_crash
