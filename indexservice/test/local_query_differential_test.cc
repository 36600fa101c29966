// Queries over the items of a local database on real files, through the
// extent's query: random predicates over the number and the text, with and
// without a sort, answered by the indexes of the B+-tree index service (on
// neither member, on the number, on both) or by the scan, must deliver
// exactly the model's items in the sort's order; inside a transaction its
// own uncommitted items count, and after its abort they are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/item_predicates.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;

// The sorts: none, by the number descending, by the text ascending.
enum Sort : u32 { kUnsorted, kNumberDown, kTextUp, kSorts };

bool InOrder(const std::vector<Values>& got, u32 sort) {
  for (size_t i = 1; i < got.size(); ++i) {
    if (sort == kNumberDown && got[i - 1].first < got[i].first) return false;
    if (sort == kTextUp && got[i - 1].second > got[i].second) return false;
  }
  return true;
}

// The references a query delivers, destroyed with the container.
class Found : public NxBasicArray {
 public:
  explicit Found(NxBase* base) : NxBasicArray(sizeof(NxOnDemand), 0) { Assign(base); }
  ~Found() override {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it != nullptr && it->NotDone() != 0; (void)it->Next()) {
      static_cast<NxOnDemand*>(Get(it.get()))->~NxOnDemand();
    }
  }
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;
};

// Runs the predicate with the sort over the item extent: the values of the
// delivered items in delivery order, or the error. A reference delivered
// twice is an error too.
int RunQuery(NxBase* base, const Predicate& p, u32 sort, std::vector<Values>& got) {
  got.clear();
  NxGenericQuery q(base, NxString("Item"), NxPREFIX);
  int rc = sort != kUnsorted ? q.SetBoolOp(NxAND) : 0;
  if (rc >= 0) rc = p.write(q);
  if (rc >= 0 && sort == kNumberDown) rc = q.SortBy(NxString("number"), NxSORT_REVERSE, 0, 0, 0);
  if (rc >= 0 && sort == kTextUp) rc = q.SortBy(NxString("text"), NxSORT_FORWARD, 0, 0, 0);
  if (rc < 0) return rc;
  Extent extent(base, Item::Identifier());
  Found found(base);
  rc = extent.Query(&q, &found, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  if (rc < 0) return rc;
  std::set<std::pair<u32, u16>> seen;
  for (std::unique_ptr<NxBasicIterator> it(found.Begin()); it != nullptr && it->NotDone() != 0; (void)it->Next()) {
    auto* reference = static_cast<NxOnDemand*>(found.Get(it.get()));
    const NxRef ref = reference->GetRef();
    if (!seen.insert({ref.oid.L, ref.oid.H}).second) return ERR_NX_DUPLICATE_KEY;
    NxObject* object = nullptr;
    rc = reference->Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1);
    auto* item = rc >= 0 ? dynamic_cast<Item*>(object) : nullptr;
    if (item == nullptr) return rc < 0 ? rc : ERR_NX_ILLEGAL_PARAMETER;
    got.emplace_back(item->number, item->text.StrGet() != nullptr ? item->text.StrGet() : "");
    (void)reference->Unget(object);
  }
  return 0;
}

std::vector<NxMetaType*> NoIndexes() { return example::MakeDescriptions(); }
std::vector<NxMetaType*> ByNumber() { return DescriptionsIndexedBy({"number"}); }
std::vector<NxMetaType*> ByNumberAndText() { return DescriptionsIndexedBy({"number", "text"}); }

struct Variant {
  const char* name;
  std::vector<NxMetaType*> (*descriptions)();
  const char* settings;  // lines of the configuration
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

class LocalQueryDifferential : public LocalSessionTest, public ::testing::WithParamInterface<Variant> {
 protected:
  LocalQueryDifferential()
      : LocalSessionTest(Schema{&example::SchemaName(), GetParam().descriptions}, &RegisterFactoryTab,
                         GetParam().settings) {}
};

// Stores items with random values in a transaction; committed or not, the
// model holds them. The items stay in memory until forgotten.
bool StoreItems(Lines& out, NxBase* base, std::mt19937& r, int count, std::vector<Item*>& made,
                std::multiset<Values>& model) {
  for (int i = 0; i < count; ++i) {
    auto* item = new Item();
    made.push_back(item);
    item->number = static_cast<i32>(r() % 8);
    item->text = NxString(("t" + std::to_string(r() % 6)).c_str());
    if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) return false;
    model.insert({item->number, item->text.StrGet()});
  }
  return true;
}

// The predicates of one round against the model: the disagreements.
int Disagreements(Lines& out, NxBase* base, std::mt19937& r, int predicates, const std::multiset<Values>& model,
                  const char* when) {
  int wrong = 0;
  for (int n = 0; n < predicates; ++n) {
    const Predicate p = Random(r, 2);
    const u32 sort = r() % kSorts;
    std::multiset<Values> want;
    for (const Values& v : model) {
      if (p.holds(v)) want.insert(v);
    }
    std::vector<Values> got;
    const int rc = RunQuery(base, p, sort, got);
    const std::multiset<Values> delivered(got.begin(), got.end());
    if (rc != 0 || delivered != want || !InOrder(got, sort)) {
      ++wrong;
      out.Fail(std::string(when) + ": " + p.text + " sort " + std::to_string(sort) + ": rc " + std::to_string(rc) +
               ", " + std::to_string(got.size()) + " delivered, " + std::to_string(want.size()) + " expected" +
               (InOrder(got, sort) ? "" : ", out of order"));
    }
  }
  return wrong;
}

TEST_P(LocalQueryDifferential, EveryPredicateDeliversTheModelsItemsInSortOrder) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(20261218);
    std::multiset<Values> model;
    std::vector<Item*> made;
    auto forget = [&] {
      for (Item* item : made) (void)item->Forget();
      made.clear();
    };
    if (!out.Ok("Begin", session.Begin()) || !StoreItems(out, base, r, 48, made, model) ||
        !out.Ok("Commit", session.Commit())) {
      return;
    }
    forget();
    out.Result("committed", Disagreements(out, base, r, 40, model, "committed"));
    // The querying transaction's own items, not yet committed, count.
    std::multiset<Values> withOwn = model;
    if (!out.Ok("Begin", session.Begin()) || !StoreItems(out, base, r, 12, made, withOwn)) return;
    out.Result("own", Disagreements(out, base, r, 30, withOwn, "own uncommitted"));
    if (!out.Ok("Abort", session.Abort())) return;
    forget();
    out.Result("aborted", Disagreements(out, base, r, 20, model, "after the abort"));
  });
  EXPECT_EQ(run.Result("committed", -1), 0) << run.text;
  EXPECT_EQ(run.Result("own", -1), 0);
  EXPECT_EQ(run.Result("aborted", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, LocalQueryDifferential,
    ::testing::Values(Variant{"Scanned", &NoIndexes, ""}, Variant{"ByNumber", &ByNumber, ""},
                      Variant{"ByNumberAndText", &ByNumberAndText, ""},
                      Variant{"InPlaceSortListForm", &ByNumberAndText, "querySortByInsert=0\nqueryResultListImpl=1\n"},
                      Variant{"InPlaceSortTreeForm", &ByNumberAndText, "querySortByInsert=0\nqueryResultListImpl=2\n"},
                      Variant{"SortByInsertTreeForm", &ByNumberAndText, "querySortByInsert=1\nqueryResultListImpl=2\n"},
                      Variant{"FilteringByNumber", &ByNumber, "queryTry2Filter=1\n"},
                      Variant{"FilteringByNumberAndText", &ByNumberAndText, "queryTry2Filter=1\n"}),
    [](const ::testing::TestParamInfo<Variant>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace local_crash
