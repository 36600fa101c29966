// Queries through the collections an application holds, on a local
// database with the real index plug-in: the extent into a set of loaded
// objects and into a set of references, a set of loaded objects and a set
// of references with and without a target, each against the model of the
// stored numbers, with and without an index on the number. Links queried
// in memory through a sub-query on the item they refer to; the reference
// lists of such a query answered by the item's bucket. Each process's part
// runs in a forked child.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxqreflist.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxmgr.h"

namespace local_crash {
namespace {

using example::Item;
using example::Link;

constexpr int kItems = 50;
constexpr u16 kNotEqual = NxCMP_LT | NxCMP_GT;

std::vector<NxMetaType*> NumberIndexed() { return DescriptionsIndexedBy({"number"}); }

// The numbers 1 to kItems in a fixed shuffled order: the order they are
// stored in.
std::vector<i32> StoreOrder() {
  std::vector<i32> numbers;
  for (i32 i = 1; i <= kItems; ++i) numbers.push_back(i);
  std::mt19937 random(7);
  std::shuffle(numbers.begin(), numbers.end(), random);
  return numbers;
}

// Stores one item per number in one committed transaction; refs get their
// references in the same order.
bool StoreItems(Lines& out, Session& session, const std::vector<i32>& numbers, std::vector<NxRef>& refs) {
  if (!out.Ok("Begin", session.Begin())) return false;
  std::vector<Item*> items;
  bool ok = true;
  for (i32 n : numbers) {
    auto* item = new Item();
    items.push_back(item);
    item->Fill(static_cast<u32>(n));
    ok = ok && out.Ok("Item::Assign", item->Assign(session.base())) && out.Ok("Item::Store", item->Store());
  }
  ok = ok && out.Ok("Commit", session.Commit());
  for (Item* item : items) {
    NxRef ref;
    (void)item->GetRef(ref);
    refs.push_back(ref);
    (void)item->Forget();
  }
  return ok;
}

// The numbers of the items a set holds, in its order, as "3,1,"; an
// element that is no item reads "?".
std::string NumbersOf(NxObjectSet& set) {
  std::string text;
  const bool references = set.GetAccessMethod() == NxDIRECT;
  for (u32 i = 0; i < set.GetNum(); ++i) {
    NxObject* object = nullptr;
    NxOnDemand ref;
    if (references) {
      if (set.Get(ref, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0 ||
          ref.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1) < 0) {
        text += "?,";
        continue;
      }
    } else if (set.Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) {
      text += "?,";
      continue;
    }
    auto* item = dynamic_cast<Item*>(object);
    text += item != nullptr ? std::to_string(item->number) + "," : "?,";
    if (references) {
      (void)ref.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    } else {
      (void)set.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    }
  }
  return text;
}

// A set holding every stored item (loaded, or as references).
bool FillWith(Lines& out, NxObjectSet& set, NxBase* base, const std::vector<NxRef>& refs) {
  for (const NxRef& ref : refs) {
    NxOnDemand reference(ref, base);
    if (!out.Ok("Append", set.Append(reference))) return false;
  }
  return true;
}

// One condition on the number with an optional order.
struct Row {
  const char* name;
  u16 op;
  i32 value;
  int order;  // 0 none, 1 ascending, -1 descending
};

const Row kRows[] = {
    {"eq", NxCMP_EQ, 17, 0},     {"lt", NxCMP_LT, 12, 1},  {"ne", kNotEqual, 30, -1},
    {"ge", NxCMP_GTE, 45, 0},    {"le", NxCMP_LTE, 1, 1},  {"none", NxCMP_EQ, 99, -1},
    {"gt-all", NxCMP_GT, 0, 1},
};

bool Holds(const Row& row, i32 n) {
  switch (row.op) {
    case NxCMP_EQ: return n == row.value;
    case NxCMP_LT: return n < row.value;
    case kNotEqual: return n != row.value;
    case NxCMP_GTE: return n >= row.value;
    case NxCMP_LTE: return n <= row.value;
    case NxCMP_GT: return n > row.value;
    default: return false;
  }
}

std::unique_ptr<NxGenericQuery> QueryOf(NxBase* base, const Row& row, int& rc) {
  auto query = std::make_unique<NxGenericQuery>(base, NxString("Item"));
  // The number is stored as a 4-byte integer.
  rc = query->SetMember(NxString("number"));
  if (rc >= 0) rc = query->SetValue(Nx4B_T, 1, &row.value, row.op, 1, 0);
  if (rc >= 0 && row.order != 0) {
    rc = query->SortBy(NxString("number"), row.order > 0 ? NxSORT_FORWARD : NxSORT_REVERSE, 0, 0, 0);
  }
  return query;
}

// The model's answer for a row: the stored numbers that hold, in the sort
// order, or (unsorted) in the order of `base` filtered.
std::string Expected(const Row& row, std::vector<i32> order) {
  if (row.order > 0) std::sort(order.begin(), order.end());
  if (row.order < 0) std::sort(order.rbegin(), order.rend());
  std::string text;
  for (i32 n : order) {
    if (Holds(row, n)) text += std::to_string(n) + ",";
  }
  return text;
}

// An unsorted answer compared without its order.
std::string Sorted(const std::string& text) {
  std::vector<i32> numbers;
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = text.find(',', at);
    numbers.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  std::sort(numbers.begin(), numbers.end());
  std::string out;
  for (i32 n : numbers) out += std::to_string(n) + ",";
  return out;
}

// The answer of one entry point as the text line "row entry: rc numbers".
std::string Line(const Row& row, const char* entry, int rc, const std::string& numbers) {
  return std::string(row.name) + " " + entry + ": " + std::to_string(rc) + " " + numbers;
}

class LocalSetQueries : public LocalSessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  LocalSetQueries()
      : LocalSessionTest(GetParam() ? Schema{&example::SchemaName(), &NumberIndexed}
                                    : ExampleSchema(),
                         &RegisterFactoryTab) {}
};

TEST_P(LocalSetQueries, EveryEntryPointGivesTheModelsAnswerInSortOrder) {
  const std::vector<i32> order = StoreOrder();
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, order, refs)) return;
    Extent extent(base, Item::Identifier());
    std::unique_ptr<NxObjectSet> loaded(NxObjectSet::Make(base, NxString("Item"), NxLSET));
    std::unique_ptr<NxOnDemandSet> references(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
    if (!out.Check(loaded != nullptr && references != nullptr, "sets made") ||
        !FillWith(out, *loaded, base, refs) || !FillWith(out, *references, base, refs)) {
      return;
    }
    for (const Row& row : kRows) {
      int rc = 0;
      std::unique_ptr<NxGenericQuery> query = QueryOf(base, row, rc);
      if (!out.Ok("query", rc)) return;
      auto into = [&](const char* entry, NxObjectSet* source, bool loadedTarget) {
        std::unique_ptr<NxObjectSet> target(
            loadedTarget ? NxObjectSet::Make(base, NxString("Item"), NxLSET)
                         : static_cast<NxObjectSet*>(NxOnDemandSet::Make(base, NxString("Item"), NxLSET)));
        const int r = source != nullptr ? source->Query(query.get(), target.get(), nullptr, nullptr, nullptr)
                                        : extent.Query(query.get(), target.get(), nullptr, nullptr, nullptr);
        out.Text(Line(row, entry, r, NumbersOf(*target)) + "\n");
      };
      into("extent-loaded", nullptr, true);
      into("extent-references", nullptr, false);
      into("loaded-target", loaded.get(), true);
      into("references-target", references.get(), false);
      // Without a target the set itself is reduced: a copy of the full set.
      std::unique_ptr<NxObjectSet> reduced(NxObjectSet::Make(base, NxString("Item"), NxLSET));
      std::unique_ptr<NxOnDemandSet> reducedRefs(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
      if (!FillWith(out, *reduced, base, refs) || !FillWith(out, *reducedRefs, base, refs)) return;
      int r = reduced->Query(query.get(), nullptr, nullptr, nullptr, nullptr);
      out.Text(Line(row, "loaded-reduced", r, NumbersOf(*reduced)) + "\n");
      r = reducedRefs->Query(query.get(), nullptr, nullptr, nullptr, nullptr);
      out.Text(Line(row, "references-reduced", r, NumbersOf(*reducedRefs)) + "\n");
    }
    out.Text("full: " + NumbersOf(*loaded) + "\n");
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  // The queried sets with a target stay whole.
  EXPECT_TRUE(Traced(end, "full: " + Expected(Row{"all", NxCMP_GT, 0, 0}, order))) << end.text;
  for (const Row& row : kRows) {
    const std::string want = Expected(row, order);
    for (const char* entry : {"extent-loaded", "extent-references", "loaded-target", "references-target",
                              "loaded-reduced", "references-reduced"}) {
      const std::string prefix = "T " + Line(row, entry, 0, "");
      const size_t at = end.text.find(prefix);
      ASSERT_NE(at, std::string::npos) << row.name << " " << entry << "\n" << end.text;
      const size_t eol = end.text.find('\n', at);
      const std::string got = end.text.substr(at + prefix.size(), eol - at - prefix.size());
      if (row.order != 0) {
        EXPECT_EQ(got, want) << row.name << " " << entry;
      } else {
        EXPECT_EQ(Sorted(got), Sorted(want)) << row.name << " " << entry;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, LocalSetQueries, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Indexed" : "Unindexed";
                         });

}  // namespace
}  // namespace local_crash
