// Queries through the collections an application holds, on a local
// database with the real index plug-in: the extent into a set of loaded
// objects and into a set of references, a set of loaded objects and a set
// of references with and without a target, each against the model of the
// stored numbers, with and without an index on the number. Links queried
// in memory through a sub-query on the item they refer to; the reference
// lists of such a query answered by the item's bucket. Queries from
// several threads at once. Each process's part runs in a forked child.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbucket.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxqreflist.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "nxcore/dbapi/object_set_util.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/query/query_events.h"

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

// The members of a set in its order, each as `show` gives it followed by
// ","; a member that cannot be read reads "?".
std::string MembersOf(NxObjectSet& set, const std::function<std::string(NxObject*)>& show) {
  std::string text;
  const bool references = set.GetAccessMethod() == NxDIRECT;
  for (u32 i = 0; i < set.GetNum(); ++i) {
    NxObject* object = nullptr;
    NxOnDemand ref;
    int rc = references ? set.Get(ref, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)
                        : set.Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc >= 0 && references) rc = ref.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1);
    const std::string shown = rc >= 0 && object != nullptr ? show(object) : "";
    text += (shown.empty() ? "?" : shown) + ",";
    if (object == nullptr) continue;
    if (references) {
      (void)ref.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    } else {
      (void)set.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    }
  }
  return text;
}

// The numbers of the items a set holds, in its order, as "3,1,".
std::string NumbersOf(NxObjectSet& set) {
  return MembersOf(set, [](NxObject* object) {
    auto* item = dynamic_cast<Item*>(object);
    return item != nullptr ? std::to_string(item->number) : std::string();
  });
}

// The numbers of the items a container of references holds, in its order.
std::string NumbersOf(nxtest::RefArray& refs) {
  std::string text;
  for (std::unique_ptr<NxBasicIterator> it(refs.Begin()); it->NotDone() != 0; (void)it->Next()) {
    auto* ref = static_cast<NxOnDemand*>(refs.Get(it.get()));
    NxObject* object = nullptr;
    auto* item = ref->Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1) >= 0 ? dynamic_cast<Item*>(object) : nullptr;
    text += (item != nullptr ? std::to_string(item->number) : std::string("?")) + ",";
    if (object != nullptr) (void)ref->Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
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
      nxtest::RefArray container(base, 0);
      const int r0 = extent.Query(query.get(), &container, nullptr, nullptr, nullptr);
      out.Text(Line(row, "extent-container", r0, NumbersOf(container)) + "\n");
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
    for (const char* entry : {"extent-container", "extent-loaded", "extent-references", "loaded-target", "references-target",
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

// Items numbered 1 to kLinks and one link to each, labelled "L<number>";
// refs get the links' references in that order.
constexpr int kLinks = 6;

// Each link points at an item stored just before it, so the link keeps
// the item's reference.
bool StoreLinks(Lines& out, Session& session, std::vector<NxRef>& links) {
  if (!out.Ok("Begin", session.Begin())) return false;
  std::vector<NxObject*> made;
  bool ok = true;
  for (int n = 1; n <= kLinks && ok; ++n) {
    auto* item = new Item();
    made.push_back(item);
    item->Fill(static_cast<u32>(n));
    ok = out.Ok("Item::Assign", item->Assign(session.base())) && out.Ok("Item::Store", item->Store());
    auto* link = new Link();
    made.push_back(link);
    link->label = NxString(("L" + std::to_string(n)).c_str());
    link->item = item;
    ok = ok && out.Ok("Link::Assign", link->Assign(session.base())) && out.Ok("Link::Store", link->Store());
  }
  ok = ok && out.Ok("Commit", session.Commit());
  for (NxObject* object : made) {
    if (dynamic_cast<Link*>(object) != nullptr) {
      NxRef ref;
      (void)object->GetRef(ref);
      links.push_back(ref);
    }
    (void)object->Forget();
  }
  return ok;
}

// The labels of the links a set holds, in its order, as "L1,L3,".
std::string LabelsOf(NxObjectSet& set) {
  return MembersOf(set, [](NxObject* object) {
    auto* link = dynamic_cast<Link*>(object);
    return link != nullptr && link->label.StrGet() != nullptr ? std::string(link->label.StrGet()) : std::string();
  });
}

// Links whose item's number is below `below`, sorted by label when asked.
struct LinkQuery {
  LinkQuery(NxBase* base, i32 below, int order) : item(base, NxString("Item")), link(base, NxString("Link")) {
    rc = item.SetMember(NxString("number"));
    if (rc >= 0) rc = item.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
    if (rc >= 0) rc = link.Set(NxString("item"), &item, 1, 0);
    if (rc >= 0 && order != 0) {
      rc = link.SortBy(NxString("label"), order > 0 ? NxSORT_FORWARD : NxSORT_REVERSE, 0, 0, 0);
    }
  }
  NxGenericQuery item;
  NxGenericQuery link;
  int rc = 0;
};

// Answers every progress report below 100 with a cancel once `armed`.
class CancellingReceiver : public NxExcept {
 public:
  CancellingReceiver() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short percent) override {
    if (armed && percent < 100) ++cancels;
    return armed && percent < 100 ? 1 : 0;
  }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation&) override { return 0; }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  bool armed = false;
  int cancels = 0;
};

class LocalSubQueries : public LocalSessionTest {
 protected:
  LocalSubQueries() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalSubQueries, LinksAreFoundByTheirItemInMemoryThroughReferencesAndThroughTheExtent) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> links;
    if (!StoreLinks(out, session, links)) return;
    const struct {
      const char* name;
      i32 below;
      int order;
    } cases[] = {{"below4", 4, 0}, {"below4-backward", 4, -1}, {"none", 1, 1}, {"all", 100, 1}};
    Extent extent(base, Link::Identifier());
    for (const auto& c : cases) {
      LinkQuery query(base, c.below, c.order);
      if (!out.Ok("query", query.rc)) return;
      auto run = [&](const char* entry, bool loaded, bool reduce, bool fromExtent) {
        std::unique_ptr<NxObjectSet> source(
            loaded ? NxObjectSet::Make(base, NxString("Link"), NxLSET)
                   : static_cast<NxObjectSet*>(NxOnDemandSet::Make(base, NxString("Link"), NxLSET)));
        std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Link"), NxLSET));
        if (!fromExtent && !FillWith(out, *source, base, links)) return;
        int rc = 0;
        if (fromExtent) {
          rc = extent.Query(&query.link, source.get(), nullptr, nullptr, nullptr);
        } else {
          rc = source->Query(&query.link, reduce ? nullptr : target.get(), nullptr, nullptr, nullptr);
        }
        out.Text(std::string(c.name) + " " + entry + ": " + std::to_string(rc) + " " +
                 LabelsOf(reduce || fromExtent ? *source : *target) + "\n");
      };
      run("loaded-target", true, false, false);
      run("loaded-reduced", true, true, false);
      run("references-target", false, false, false);
      run("references-reduced", false, true, false);
      run("extent", true, false, true);
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  const struct {
    const char* name;
    const char* labels;
    bool ordered;
  } want[] = {{"below4", "L1,L2,L3,", false},
              {"below4-backward", "L3,L2,L1,", true},
              {"none", "", true},
              {"all", "L1,L2,L3,L4,L5,L6,", true}};
  for (const auto& w : want) {
    for (const char* entry : {"loaded-target", "loaded-reduced", "references-target", "references-reduced", "extent"}) {
      const std::string prefix = std::string("T ") + w.name + " " + entry + ": 0 ";
      const size_t at = end.text.find(prefix);
      ASSERT_NE(at, std::string::npos) << w.name << " " << entry << "\n" << end.text;
      const std::string got = end.text.substr(at + prefix.size(), end.text.find('\n', at) - at - prefix.size());
      // Unsorted answers keep the set's order, which is the store order.
      EXPECT_EQ(got, w.labels) << w.name << " " << entry;
    }
  }
}

TEST_F(LocalSubQueries, ACancelWhileTheReferencesAreAnsweredLeavesAReducedSetAsItWas) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> links;
    if (!StoreLinks(out, session, links)) return;
    // label < "L5" AND the item's number < 4: the label alone drops two
    // links before the references are answered.
    NxGenericQuery item(base, NxString("Item"));
    NxGenericQuery query(base, NxString("Link"));
    const i32 four = 4;
    int rc = item.SetMember(NxString("number"));
    if (rc >= 0) rc = item.SetValue(Nx4B_T, 1, &four, NxCMP_LT, 1, 0);
    if (rc >= 0) rc = query.Set(NxString("label"), NxString("L5"), NxCMP_LT);
    if (rc >= 0) rc = query.SetBoolOp(NxAND);
    if (rc >= 0) rc = query.Set(NxString("item"), &item, 1, 0);
    std::unique_ptr<NxObjectSet> set(NxObjectSet::Make(base, NxString("Link"), NxLSET));
    if (!out.Ok("query", rc) || !FillWith(out, *set, base, links)) return;
    // The base's own receiver goes; this one stays until the base is
    // closed.
    static CancellingReceiver receiver;
    base->SetExcept(&receiver);
    receiver.armed = true;
    out.Result("cancelled", set->Query(&query, nullptr, nullptr, nullptr, nullptr));
    receiver.armed = false;
    out.Result("cancels", receiver.cancels);
    out.Text("kept: " + LabelsOf(*set) + "\n");
    out.Result("again", set->Query(&query, nullptr, nullptr, nullptr, nullptr));
    out.Text("reduced: " + LabelsOf(*set) + "\n");
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("cancelled"), ERR_NX_BREAK);
  EXPECT_EQ(end.Result("cancels"), 1) << "the first report ends the run";
  EXPECT_TRUE(Traced(end, "kept: L1,L2,L3,L4,L5,L6,")) << end.text;
  EXPECT_EQ(end.Result("again"), 0);
  EXPECT_TRUE(Traced(end, "reduced: L1,L2,L3,")) << end.text;
}

TEST_F(LocalSubQueries, TheItemBucketAnswersAReferenceListByFilteringOrByMarking) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items;
    if (!StoreItems(out, session, {1, 2, 3, 4, 5}, items)) return;
    NxBucket* bucket = nullptr;
    if (!out.Ok("GetBucket", base->GetNxMgr()->GetBucket(items[0].clid, bucket, 1))) return;
    // number == 2 OR number == 4: the second and the fourth.
    NxGenericQuery query(base, NxString("Item"));
    const i32 two = 2, four = 4;
    int rc = query.SetMember(NxString("number"));
    if (rc >= 0) rc = query.SetValue(Nx4B_T, 1, &two, NxCMP_EQ, 1, 0);
    if (rc >= 0) rc = query.SetBoolOp(NxOR);
    if (rc >= 0) rc = query.SetMember(NxString("number"));
    if (rc >= 0) rc = query.SetValue(Nx4B_T, 1, &four, NxCMP_EQ, 1, 0);
    if (!out.Ok("query", rc)) return;
    auto listOf = [&](bool withInvalid) {
      auto list = std::make_unique<NxQRefList>();
      for (const NxRef& ref : items) {
        NxQRef element;
        element.ref = ref;
        (void)list->Append(element);
      }
      if (withInvalid) {
        NxQRef invalid;
        (void)list->Append(invalid);
      }
      return list;
    };
    auto text = [&](NxQRefList& list) {
      std::string t;
      for (u32 i = 0; i < list.GetCount(); ++i) {
        NxQRef element;
        (void)list.NxLList::Get(i, &element);
        const auto at = std::find(items.begin(), items.end(), element.ref);
        t += (at != items.end() ? std::to_string(at - items.begin() + 1) : std::string("x")) + ":" +
             std::to_string(element.state) + ",";
      }
      return t;
    };
    // A list that names no sub-query (one from a client, say) is refused.
    std::unique_ptr<NxObjectSet> set(NxObjectSet::Make(base, NxString("Item"), NxLSET));
    out.Result("no sub-query", set->_RefQuery(listOf(false).get(), 0, 0));
    for (const bool invalid : {false, true}) {
      for (const u16 mark : {0, 1}) {
        std::unique_ptr<NxQRefList> list = listOf(invalid);
        const NxClassId cls = items[0].clid;
        const int r = bucket->QRefQuery(list.get(), cls, &query, nullptr, nullptr, nullptr, mark, 0, 50);
        out.Text(std::string(invalid ? "invalid " : "") + (mark != 0 ? "mark" : "filter") + ": " +
                 std::to_string(r) + " " + text(*list) + "\n");
      }
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  const u32 yes = NxQRef::kMatched, no = NxQRef::kNotMatched;
  const std::string n = std::to_string(no), y = std::to_string(yes);
  EXPECT_EQ(end.Result("no sub-query"), ERR_NX_INTERNAL_ERROR);
  EXPECT_TRUE(Traced(end, "filter: 0 2:0,4:0,")) << end.text;
  EXPECT_TRUE(Traced(end, "mark: 0 1:" + n + ",2:" + y + ",3:" + n + ",4:" + y + ",5:" + n + ",")) << end.text;
  EXPECT_TRUE(Traced(end, "invalid filter: 2017 2:0,4:0,")) << end.text;
  EXPECT_TRUE(Traced(end, "invalid mark: 2017 1:" + n + ",2:" + y + ",3:" + n + ",4:" + y + ",5:" + n +
                              ",x:" + n + ",")) << end.text;
}

TEST_F(LocalSubQueries, AContainerWithRoomForFewerMatchesGrowsToTakeEveryMatch) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, StoreOrder(), refs)) return;
    int rc = 0;
    std::unique_ptr<NxGenericQuery> query = QueryOf(base, Row{"gt-all", NxCMP_GT, 0, 0}, rc);
    if (!out.Ok("query", rc)) return;
    Extent extent(base, Item::Identifier());
    nxtest::RefArray all(base, 0);
    (void)all.SetExpectedSize(kItems);
    for (const NxRef& ref : refs) all.Add(ref);
    // An array made with room for 16 references is asked for the count of
    // the matches first and grows to it: once it stayed at 16, and the
    // query ended with -2014 and lost the others.
    for (const std::string entry : {"extent", "container"}) {
      nxtest::RefArray full(base, 16);
      rc = entry == "extent" ? extent.Query(query.get(), &full, nullptr, nullptr, nullptr)
                             : all.Query(base, query.get(), &full, extent.GetDescId());
      out.Text(entry + ": " + std::to_string(rc) + " " + std::to_string(full.GetNum()) + "\n");
    }
    out.Text("all: " + std::to_string(all.GetNum()) + "\n");
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_TRUE(Traced(end, "all: " + std::to_string(kItems))) << end.text;
  // The extent answers 0, the container the number of matches.
  EXPECT_TRUE(Traced(end, "extent: 0 " + std::to_string(kItems))) << end.text;
  EXPECT_TRUE(Traced(end, "container: " + std::to_string(kItems) + " " + std::to_string(kItems)))
      << end.text;
}

// A condition number == value on the query's current place.
int NumberIs(NxGenericQuery& query, i32 value) {
  const int rc = query.SetMember(NxString("number"));
  return rc < 0 ? rc : query.SetValue(Nx4B_T, 1, &value, NxCMP_EQ, 1, 0);
}

// number == 0 OR number == 1 OR ...: a chain `levels` operators deep.
int Chain(NxGenericQuery& query, int levels) {
  int rc = 0;
  for (int i = 0; i < levels && rc >= 0; ++i) rc = query.SetBoolOp(NxOR);
  for (int i = 0; i <= levels && rc >= 0; ++i) rc = NumberIs(query, i);
  return rc;
}

TEST_F(LocalSubQueries, BadQueriesAreRefusedWhenBuiltOrWhenRunAndAppendNothing) {
  const std::string config = Config("", "queryDepthLimit=100\n");
  ChildEnd end = InSession(config, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> links;
    if (!StoreLinks(out, session, links)) return;
    const struct {
      const char* name;
      const char* cls;
      NxQueryType type;
      std::function<int(NxGenericQuery&, NxGenericQuery&)> build;
    } cases[] = {
        {"unknown member", "Item", NxINFIX, [](NxGenericQuery& q, NxGenericQuery&) { return q.Set(NxString("nosuch"), 1); }},
        {"type mismatch", "Item", NxINFIX,
         [](NxGenericQuery& q, NxGenericQuery&) { return q.Set(NxString("number"), NxString("one")); }},
        {"wrong usage", "Link", NxINFIX,
         [](NxGenericQuery& q, NxGenericQuery& sub) {
           const int rc = NumberIs(sub, 1);
           return rc < 0 ? rc : q.Set(NxString("item"), static_cast<NxQuery*>(&sub), 1, NxCMP_GTE);
         }},
        {"unknown class", "Nobody", NxINFIX, [](NxGenericQuery& q, NxGenericQuery&) { return NumberIs(q, 1); }},
        {"operand missing", "Item", NxINFIX,
         [](NxGenericQuery& q, NxGenericQuery&) {
           const int rc = NumberIs(q, 1);
           return rc < 0 ? rc : q.SetBoolOp(NxAND);
         }},
        {"member past the last", "Item", NxINFIX,
         [](NxGenericQuery& q, NxGenericQuery&) {
           const i32 one = 1;
           return q.PutMember(Item::Identifier(), 99, Nx4B_T, 1, &one, NxCMP_EQ, 1, 0);
         }},
        {"too deep", "Item", NxPREFIX, [](NxGenericQuery& q, NxGenericQuery&) { return Chain(q, 101); }},
        {"deep enough", "Item", NxPREFIX, [](NxGenericQuery& q, NxGenericQuery&) { return Chain(q, 98); }},
    };
    for (const auto& c : cases) {
      NxGenericQuery query(base, NxString(c.cls), c.type);
      NxGenericQuery sub(base, NxString("Item"));
      out.Result(std::string(c.name) + " built", c.build(query, sub));
      const bool items = std::string(c.cls) != "Link";
      Extent extent(base, items ? Item::Identifier() : Link::Identifier());
      std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString(items ? "Item" : "Link"), NxLSET));
      out.Result(std::string(c.name) + " run", extent.Query(&query, target.get(), nullptr, nullptr, nullptr));
      out.Result(std::string(c.name) + " found", static_cast<long>(target->GetNum()));
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  const struct {
    const char* name;
    int built;
    // A condition refused while built is not in the query: its run is
    // that of the query without it.
    bool runChecked;
    int run;
    long found;
  } want[] = {
      {"unknown member", ERR_NX_GENQRY_NO_MEMBER, false, 0, 0},
      {"type mismatch", ERR_NX_GENQRY_TYPE_MISMATCH, false, 0, 0},
      {"wrong usage", ERR_NX_GENQRY_WRONG_USAGE, false, 0, 0},
      {"unknown class", ERR_NX_NO_CLASSDESC, true, ERR_NX_NO_CLASSDESC, 0},
      {"operand missing", 0, true, ERR_NX_SYNTAX, 0},
      {"member past the last", 0, true, ERR_NX_NO_MEMBER, 0},
      {"too deep", 0, true, ERR_NX_QUEUE_FULL, 0},
      {"deep enough", 0, true, 0, kLinks},
  };
  for (const auto& w : want) {
    EXPECT_EQ(end.Result(std::string(w.name) + " built"), w.built) << w.name;
    if (!w.runChecked) continue;
    EXPECT_EQ(end.Result(std::string(w.name) + " run"), w.run) << w.name;
    EXPECT_EQ(end.Result(std::string(w.name) + " found"), w.found) << w.name;
  }
}

// The watches registered for the set.
long WatchesOf(NxBase* base, NxObjectSet& set) {
  NxRef origin;
  (void)set.GetID(origin);
  NxWatchSpecList list;
  if (base->GetNxMgr()->GetRegisteredWatches(origin, &list) != 0) return 0;
  long n = 0;
  NxWatchSpec spec;
  for (int rc = list.GetFirst(spec); rc == 0; rc = list.GetNext(spec)) ++n;
  return n;
}

TEST_F(LocalSubQueries, ALockOrWatchOfTheQueryReachesExactlyTheDeliveredObjects) {
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const NxLockSpec none(NxLK_NONE, NxFLAT);
  const NxWatchSpec stores(NxWATCH_STORE, NxFLAT);
  const NxWatchSpec noWatch(NxWATCH_NONE, NxFLAT);
  const struct {
    const char* name;
    const NxLockSpec* lock;
    const NxWatchSpec* watch;
    const char* locked;  // per stored item: L when another transaction cannot lock it
    long watches;
  } specs[] = {{"write", &write, &noWatch, "LL---", 0},
               {"none", &none, &noWatch, "-----", 0},
               {"watch", &none, &stores, "-----", 1}};
  i32 first = 0;
  for (const auto& spec : specs) {
    for (const std::string entry : {"extent", "loaded", "references"}) {
      // The database keeps the items of the earlier processes.
      first += 10;
      // Each in a process of its own: the transaction's locks stay with
      // the objects in memory.
      ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
        NxBase* base = session.base();
        std::vector<NxRef> items;
        if (!StoreItems(out, session, {first + 1, first + 2, first + 3, first + 4, first + 5}, items)) return;
        NxGenericQuery query(base, NxString("Item"));
        const i32 low = first, high = first + 3;
        int rc = query.SetMember(NxString("number"));
        if (rc >= 0) rc = query.SetValue(Nx4B_T, 1, &low, NxCMP_GT, 1, 0);
        if (rc >= 0) rc = query.SetBoolOp(NxAND);
        if (rc >= 0) rc = query.SetMember(NxString("number"));
        if (rc >= 0) rc = query.SetValue(Nx4B_T, 1, &high, NxCMP_LT, 1, 0);
        Extent extent(base, Item::Identifier());
        std::unique_ptr<NxObjectSet> from(
            entry == "loaded" ? NxObjectSet::Make(base, NxString("Item"), NxLSET)
                              : static_cast<NxObjectSet*>(NxOnDemandSet::Make(base, NxString("Item"), NxLSET)));
        if (!out.Ok("query", rc) || !FillWith(out, *from, base, items) || !out.Ok("Begin", session.Begin())) return;
        std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Item"), NxLSET));
        rc = entry == "extent" ? extent.Query(&query, target.get(), spec.lock, spec.watch, nullptr)
                               : from->Query(&query, target.get(), spec.lock, spec.watch, nullptr);
        std::string locked;
        {
          OtherTransaction other(out, base);
          for (const NxRef& ref : items) {
            const int taken = other.Lock(ref);
            locked += taken < 0 ? "L" : "-";
            if (taken >= 0) (void)other.Lock(ref, true);
          }
        }
        out.Text("answer: " + std::to_string(rc) + " " + NumbersOf(*target) + " " + locked + " " +
                 std::to_string(WatchesOf(base, *target)) + "\n");
        target.reset();
        (void)session.Abort();
      });
      const std::string found = std::to_string(first + 1) + "," + std::to_string(first + 2) + ",";
      EXPECT_TRUE(Traced(end, "answer: 0 " + found + " " + spec.locked + " " + std::to_string(spec.watches)))
          << spec.name << " " << entry << "\n" << end.text;
    }
  }
}

// An object another transaction holds, or a set's member deleted before
// the set is queried, is skipped with its warning when it is loaded, and
// the other matches are delivered.
TEST_F(LocalSubQueries, AnObjectHeldOrDeletedIsSkippedWithTheOtherMatchesDelivered) {
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items;
    if (!StoreItems(out, session, {1, 2, 3, 4, 5}, items)) return;
    int rc = 0;
    std::unique_ptr<NxGenericQuery> query = QueryOf(base, Row{"lt4", NxCMP_LT, 4, 0}, rc);
    std::unique_ptr<NxOnDemandSet> references(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
    if (!out.Ok("query", rc) || !FillWith(out, *references, base, items)) return;
    Extent extent(base, Item::Identifier());
    for (const std::string entry : {"held extent", "held references", "deleted references"}) {
      if (!out.Ok("Begin", session.Begin())) return;
      OtherTransaction other(out, base);
      if (entry == "deleted references") {
        NxOnDemand second(items[1], base);
        if (!out.Ok("delete 2", second.Delete())) return;
      } else if (!other.ok() || !out.Ok("other locks 2", other.Lock(items[1]))) {
        return;
      }
      std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Item"), NxLSET));
      rc = entry == "held extent" ? extent.Query(query.get(), target.get(), &write, nullptr, nullptr)
                                  : references->Query(query.get(), target.get(), &write, nullptr, nullptr);
      out.Text(entry + ": " + std::to_string(rc) + " " + Sorted(NumbersOf(*target)) + "\n");
      target.reset();
      (void)session.Abort();
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  const std::string matches = " " + Sorted("1,3,");
  EXPECT_TRUE(Traced(end, "held extent: " + std::to_string(WRN_NX_LOCKED_OBJECTS) + matches)) << end.text;
  EXPECT_TRUE(Traced(end, "held references: " + std::to_string(WRN_NX_LOCKED_OBJECTS) + matches)) << end.text;
  EXPECT_TRUE(Traced(end, "deleted references: " + std::to_string(WRN_NX_ALREADY_DELETED) + matches)) << end.text;
}

constexpr char kSecond[] = "second_db";

// Links whose items partly moved into a second database.
class LocalMovedSubQueries : public LocalSessionTest {
 protected:
  LocalMovedSubQueries() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
      out.Ok("CreateDatabase", session.dict()->CreateDatabase(NxString(kSecond), NxLOCAL, nullptr));
    });
    ASSERT_EQ(made.exitCode, 0) << made.text;
  }

  // Runs body in a child with the second database open beside the first.
  ChildEnd WithSecond(const std::function<void(Lines&, Session&, NxBase*)>& body) {
    return InSession(config_, [&](Lines& out, Session& session) {
      NxBase* second = nullptr;
      if (!out.Ok("NxRoot::GetBase", (*NxBase::NIXO())->GetBase(NxString("LOCAL"), NxString(kSecond), second,
                                                                NxOPEN_RW, session.dict()))) {
        return;
      }
      body(out, session, second);
      out.Ok("NxRoot::UngetBase", (*NxBase::NIXO())->UngetBase(second));
    });
  }
};

TEST_F(LocalMovedSubQueries, ItemsThatMovedToAnotherDatabaseAreAskedThereInMemory) {
  std::vector<NxRef> links;
  ChildEnd moved = WithSecond([&](Lines& out, Session& session, NxBase* second) {
    if (!StoreLinks(out, session, links)) return;
    // The items numbered 2 and 5 move; their links keep the old reference.
    for (const NxRef& ref : links) {
      NxOnDemand handle(ref, session.base());
      NxObject* object = nullptr;
      if (!out.Ok("Get link", handle.Get(object))) return;
      auto* link = dynamic_cast<Link*>(object);
      NxObject* target = nullptr;
      if (link != nullptr && out.Ok("Get item", link->item.Get(target, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1))) {
        auto* item = dynamic_cast<Item*>(target);
        if (item != nullptr && (item->number == 2 || item->number == 5)) {
          out.Result("move " + std::to_string(item->number), item->Move(second, NxDEEP));
        }
        (void)link->item.Unget(target, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      }
      (void)handle.Unget(object);
    }
    for (size_t k = 0; k < links.size(); ++k) ReportRef(out, "link" + std::to_string(k), links[k]);
  });
  ASSERT_EQ(moved.exitCode, 0) << moved.text;
  ASSERT_EQ(moved.Result("move 2"), 0) << moved.text;
  ASSERT_EQ(moved.Result("move 5"), 0) << moved.text;
  links.clear();
  for (int k = 0; k < kLinks; ++k) links.push_back(RefFrom(moved, "link" + std::to_string(k)));

  ChildEnd end = WithSecond([&](Lines& out, Session& session, NxBase*) {
    NxBase* base = session.base();
    const struct {
      const char* name;
      i32 below;
    } cases[] = {{"below6", 6}, {"below3", 3}};
    for (const auto& c : cases) {
      LinkQuery query(base, c.below, 1);
      std::unique_ptr<NxObjectSet> set(NxObjectSet::Make(base, NxString("Link"), NxLSET));
      std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Link"), NxLSET));
      if (!out.Ok("query", query.rc) || !FillWith(out, *set, base, links)) return;
      const int into = set->Query(&query.link, target.get(), nullptr, nullptr, nullptr);
      out.Text(std::string(c.name) + " target: " + std::to_string(into) + " " + LabelsOf(*target) + "\n");
      const int reduced = set->Query(&query.link, nullptr, nullptr, nullptr, nullptr);
      out.Text(std::string(c.name) + " reduced: " + std::to_string(reduced) + " " + LabelsOf(*set) + "\n");
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  for (const char* entry : {"target", "reduced"}) {
    EXPECT_TRUE(Traced(end, std::string("below6 ") + entry + ": 0 L1,L2,L3,L4,L5,")) << end.text;
    EXPECT_TRUE(Traced(end, std::string("below3 ") + entry + ": 0 L1,L2,")) << end.text;
  }
}

// Records every progress report; runs `during` at the first report below
// 50 (the bucket's part of the run).
class RecordingReceiver : public NxExcept {
 public:
  RecordingReceiver() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short percent) override {
    reports.push_back(percent);
    if (during && percent < 50) {
      std::function<void()> once = std::move(during);
      during = nullptr;
      once();
    }
    return 0;
  }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation&) override { return 0; }
  int Broadcast(NxDBBroadcast&) override { return 0; }

  // The reports as "0,1,...,100"; "!" marks a report that did not grow.
  std::string Text() const {
    std::string text;
    for (size_t k = 0; k < reports.size(); ++k) {
      if (k > 0 && reports[k] <= reports[k - 1]) text += "!";
      text += std::to_string(reports[k]) + ",";
    }
    return text;
  }
  std::vector<short> reports;
  std::function<void()> during;
};

// "from,from+1,...,to," for the reports of a range reported in steps of 1.
std::string Steps(int from, int to) {
  std::string text;
  for (int p = from; p <= to; ++p) text += std::to_string(p) + ",";
  return text;
}

TEST_F(LocalSubQueries, EachEntryPointReportsItsProgressRangeOnceEachAndEndsWithAHundred) {
  const std::vector<i32> order = StoreOrder();
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, order, refs)) return;
    static RecordingReceiver receiver;
    base->SetExcept(&receiver);
    int rc = 0;
    // The first twenty of the fifty.
    std::unique_ptr<NxGenericQuery> query = QueryOf(base, Row{"le20", NxCMP_LTE, 20, 0}, rc);
    std::unique_ptr<NxOnDemandSet> references(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
    if (!out.Ok("query", rc) || !FillWith(out, *references, base, refs)) return;
    Extent extent(base, Item::Identifier());
    for (const char* entry : {"extent", "references"}) {
      std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Item"), NxLSET));
      receiver.reports.clear();
      rc = std::string(entry) == "extent" ? extent.Query(query.get(), target.get(), nullptr, nullptr, nullptr)
                                          : references->Query(query.get(), target.get(), nullptr, nullptr, nullptr);
      out.Text(std::string(entry) + ": " + std::to_string(rc) + " " + std::to_string(target->GetNum()) + " " +
               receiver.Text() + "\n");
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  // The scan of fifty objects reports 0 to 49; the twenty found fill 90 to
  // 99 of a loaded set from the extent, 50 to 99 from a set of references.
  std::string extent = Steps(0, 49), references = Steps(0, 49);
  for (int i = 0; i < 20; i += 2) extent += std::to_string(90 + i * 10 / 20) + ",";
  for (int i = 0; i < 20; ++i) {
    const int p = 50 + i * 100 / 20 / 2;
    if (references.find("," + std::to_string(p) + ",") == std::string::npos) references += std::to_string(p) + ",";
  }
  EXPECT_TRUE(Traced(end, "extent: 0 20 " + extent + "100,")) << end.text;
  EXPECT_TRUE(Traced(end, "references: 0 20 " + references + "100,")) << end.text;
}

TEST_F(LocalSubQueries, AReducedSetOfReferencesLosesExactlyTheEntriesItQueried) {
  const std::vector<i32> order = StoreOrder();
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, order, refs)) return;
    std::unique_ptr<NxOnDemandSet> set(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
    // The set holds the items 1 to 10 in the store order.
    std::vector<NxRef> held;
    NxRef outsider;
    for (size_t k = 0; k < refs.size(); ++k) {
      if (order[k] <= 10) held.push_back(refs[k]);
      if (order[k] == 40) outsider = refs[k];
    }
    if (!FillWith(out, *set, base, held)) return;
    int rc = 0;
    std::unique_ptr<NxGenericQuery> query = QueryOf(base, Row{"le3", NxCMP_LTE, 3, 1}, rc);
    if (!out.Ok("query", rc)) return;
    // While the bucket runs, another entry comes in at the front of the
    // set: it was not queried and stays.
    static RecordingReceiver receiver;
    base->SetExcept(&receiver);
    receiver.during = [&] {
      NxOnDemand in(outsider, base);
      if (set->Seek(0, NxSTART) >= 0) out.Result("inserted", set->Insert(in));
    };
    out.Result("reduced", set->Query(query.get(), nullptr, nullptr, nullptr, nullptr));
    out.Text("left: " + NumbersOf(*set) + "\n");
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("inserted"), 0) << end.text;
  EXPECT_EQ(end.Result("reduced"), 0);
  EXPECT_TRUE(Traced(end, "left: 40,1,2,3,")) << end.text;
}

// A full-text condition needs its index: without one the extent's run
// answers that the index is missing, a run over loaded objects in memory
// that it cannot be compared, and nothing is appended or removed (an empty
// target, which the run in memory fills first, is left empty).
TEST_F(LocalSubQueries, AFullTextConditionWithoutItsIndexIsRefusedAndChangesNothing) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> items;
    if (!StoreItems(out, session, {1, 2, 3}, items)) return;
    NxGenericQuery query(base, NxString("Item"));
    out.Result("built", query.PutArgument(Item::Identifier(), 1, NxString("word"), nullptr));
    Extent extent(base, Item::Identifier());
    const struct {
      const char* name;
      bool reduce;  // no target: the set itself is reduced
    } cases[] = {{"extent", false}, {"loaded-target", false}, {"loaded-reduced", true}};
    for (const auto& c : cases) {
      std::unique_ptr<NxObjectSet> source(NxObjectSet::Make(base, NxString("Item"), NxLSET));
      if (!FillWith(out, *source, base, items)) return;
      std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Item"), NxLSET));
      int rc = 0;
      if (std::string(c.name) == "extent") {
        rc = extent.Query(&query, target.get(), nullptr, nullptr, nullptr);
      } else {
        rc = source->Query(&query, c.reduce ? nullptr : target.get(), nullptr, nullptr, nullptr);
      }
      out.Text(std::string(c.name) + ": " + std::to_string(rc) + " [" + NumbersOf(*target) + "] [" +
               Sorted(NumbersOf(*source)) + "]\n");
    }
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("built"), 0) << end.text;
  const std::string whole = "[" + Sorted("1,2,3,") + "]";
  EXPECT_TRUE(Traced(end, "extent: " + std::to_string(ERR_NX_NO_INDEX) + " [] " + whole)) << end.text;
  for (const char* entry : {"loaded-target", "loaded-reduced"}) {
    EXPECT_TRUE(Traced(end, std::string(entry) + ": " + std::to_string(ERR_NX_ILLEGAL_USE) + " [] " + whole))
        << entry << "\n" << end.text;
  }
}

// Queries from several threads at once on one database with the number
// indexed. Each thread reads items of its own (a band of numbers the index
// finds without visiting the others): the threads share the database, its
// buckets, indexes and receiver, not the records.
class LocalSetQueriesThreads : public LocalSessionTest {
 protected:
  LocalSetQueriesThreads() : LocalSessionTest(Schema{&example::SchemaName(), &NumberIndexed}, &RegisterFactoryTab) {}
};

// lo <= number AND number <= hi, sorted by the number in `order`.
std::unique_ptr<NxGenericQuery> BandQuery(NxBase* base, i32 lo, i32 hi, NxSortOp order, int& rc) {
  auto query = std::make_unique<NxGenericQuery>(base, NxString("Item"));
  rc = query->SetMember(NxString("number"));
  if (rc >= 0) rc = query->SetValue(Nx4B_T, 1, &lo, NxCMP_GTE, 1, 0);
  if (rc >= 0) rc = query->SetBoolOp(NxAND);
  if (rc >= 0) rc = query->SetMember(NxString("number"));
  if (rc >= 0) rc = query->SetValue(Nx4B_T, 1, &hi, NxCMP_LTE, 1, 0);
  if (rc >= 0) rc = query->SortBy(NxString("number"), order, 0, 0, 0);
  return query;
}

// The numbers 1 to n.
std::vector<i32> OneTo(i32 n) {
  std::vector<i32> numbers;
  for (i32 k = 1; k <= n; ++k) numbers.push_back(k);
  return numbers;
}

// "lo,lo+1,...,hi," or reversed.
std::string Band(i32 lo, i32 hi, bool reversed = false) {
  std::string text;
  for (i32 n = lo; n <= hi; ++n) text = reversed ? std::to_string(n) + "," + text : text + std::to_string(n) + ",";
  return text;
}

TEST_F(LocalSetQueriesThreads, ThreadsQueryingAtOnceGetTheModelsAnswerThroughExtentsSetsAndContainers) {
  constexpr int kThreads = 3;
  constexpr i32 kBand = 12;
  constexpr int kRounds = 4;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<i32> numbers = OneTo(kThreads * kBand);
    std::mt19937 random(11);
    std::shuffle(numbers.begin(), numbers.end(), random);
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, numbers, refs)) return;
    std::atomic<int> wrong{0}, errors{0};
    std::string firstWrong;  // written by the thread that counts the first wrong answer
    // The transactions end together once every query has run.
    std::latch start(kThreads), done(kThreads);
    auto run = [&](int t) {
      ThreadTransaction mine(base);
      const i32 lo = t * kBand + 1, hi = lo + kBand - 1, mid = lo + kBand / 2;
      std::vector<NxRef> own;
      for (size_t k = 0; k < refs.size(); ++k) {
        if (numbers[k] >= lo && numbers[k] <= hi) own.push_back(refs[k]);
      }
      auto check = [&](const char* entry, int rc, const std::string& got, const std::string& want) {
        if (rc != 0) {
          errors.store(rc);
        } else if (got != want && wrong.fetch_add(1) == 0) {
          firstWrong = std::string(entry) + ": " + got + " for " + want;
        }
      };
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        int rc = 0;
        std::unique_ptr<NxGenericQuery> whole = BandQuery(base, lo, hi, NxSORT_FORWARD, rc);
        std::unique_ptr<NxGenericQuery> upper = BandQuery(base, mid, hi + 100, NxSORT_REVERSE, rc);
        if (rc < 0) {
          errors.store(rc);
          break;
        }
        Extent extent(base, Item::Identifier());
        nxtest::RefArray container(base, 0);
        rc = extent.Query(whole.get(), &container, nullptr, nullptr, nullptr);
        check("extent-container", rc, NumbersOf(container), Band(lo, hi));
        std::unique_ptr<NxObjectSet> loaded(NxObjectSet::Make(base, NxString("Item"), NxLSET));
        rc = extent.Query(whole.get(), loaded.get(), nullptr, nullptr, nullptr);
        check("extent-loaded", rc, NumbersOf(*loaded), Band(lo, hi));
        std::unique_ptr<NxOnDemandSet> references(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
        if (!FillWith(out, *references, base, own)) {
          errors.store(-1);
          break;
        }
        // In memory, over the thread's own items: the upper half.
        std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(base, NxString("Item"), NxLSET));
        rc = loaded->Query(upper.get(), target.get(), nullptr, nullptr, nullptr);
        check("loaded-target", rc, NumbersOf(*target), Band(mid, hi, true));
        rc = references->Query(upper.get(), nullptr, nullptr, nullptr, nullptr);
        check("references-reduced", rc, NumbersOf(*references), Band(mid, hi, true));
      }
      done.arrive_and_wait();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
    for (std::thread& thread : threads) thread.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
    out.Text("first wrong: " + firstWrong + "\n");
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
}

// A set of references reduced by a query while another thread appends
// entries and deletes some of them: the query removes exactly the entries
// it queried, its results keep their order, and the entries the other
// thread changed after the query took the set's entries stay as it left
// them.
TEST_F(LocalSetQueriesThreads, AReducedSetOfReferencesKeepsTheEntriesAnotherThreadChangedMeanwhile) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, OneTo(50), refs)) return;
    // The other thread starts at the bucket's first report: the query has
    // taken the set's entries by then.
    static RecordingReceiver receiver;
    base->SetExcept(&receiver);
    constexpr int kRounds = 6;
    std::atomic<int> failures{0};
    std::string left;
    for (int round = 0; round < kRounds; ++round) {
      std::unique_ptr<NxOnDemandSet> set(NxOnDemandSet::Make(base, NxString("Item"), NxLSET));
      // The set holds the items 10 down to 1; the query keeps 1 to 4.
      for (int k = 9; k >= 0; --k) {
        NxOnDemand in(refs[k], base);
        if (set->Append(in) < 0) ++failures;
      }
      int rc = 0;
      std::unique_ptr<NxGenericQuery> query = QueryOf(base, Row{"le4", NxCMP_LTE, 4, 1}, rc);
      if (!out.Ok("query", rc)) return;
      std::latch started(1);
      bool released = false;
      receiver.during = [&] {
        released = true;
        started.count_down();
      };
      // The other thread appends the items 41 to 46 and deletes 42 and 45.
      std::thread other([&] {
        started.wait();
        for (int k = 40; k < 46; ++k) {
          NxOnDemand in(refs[k], base);
          if (set->Append(in) < 0) ++failures;
        }
        // The set's position is shared: the find and the delete at it
        // hold the set's locks together, taken in the set's own order.
        for (int k : {41, 44}) {
          NxOnDemand gone(refs[k], base);
          nxobjset::SetLocks hold(base, set.get(), "find and delete");
          if (set->Find(gone) < 0 || set->Delete(0) < 0) ++failures;
        }
      });
      rc = set->Query(query.get(), nullptr, nullptr, nullptr, nullptr);
      receiver.during = nullptr;
      if (!released) {
        ++failures;  // the bucket did not report
        started.count_down();
      }
      other.join();
      if (rc != 0) out.Result("reduced", rc);
      const std::string members = NumbersOf(*set);
      // The results in their order, the other thread's entries wherever
      // they came in.
      std::string ordered;
      size_t at = 0;
      while (at < members.size()) {
        const size_t comma = members.find(',', at);
        const int n = std::stoi(members.substr(at, comma - at));
        if (n <= 4) ordered += std::to_string(n) + ",";
        at = comma + 1;
      }
      if (ordered != "1,2,3,4," || Sorted(members) != "1,2,3,4,41,43,44,46,") {
        ++failures;
        left = members;
      }
    }
    out.Result("failures", failures.load());
    out.Text("left: " + left + "\n");
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("reduced", 0), 0) << end.text;
  EXPECT_EQ(end.Result("failures", -1), 0) << end.text;
}

// Scans of the extent by two readers while a writer on its own
// transaction stores new items and deletes them again, committing each
// round: nothing crashes, and each scan finds exactly the items present
// throughout (the writer's numbers are out of the query's range). No
// index: the scans read every record, the two readers the same records,
// so one lets go of an object's descriptor while the other loads it.
class LocalScanThreads : public LocalSessionTest {
 protected:
  LocalScanThreads() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalScanThreads, ScansBesideAWriterFindEveryObjectPresentThroughout) {
  constexpr int kReaders = 2;
  constexpr int kRounds = 6;
  constexpr i32 kWriterNumbers = 1000;
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<NxRef> refs;
    if (!StoreItems(out, session, OneTo(30), refs)) return;
    std::vector<u32> present;
    for (const NxRef& ref : refs) present.push_back(ref.oid.L);
    std::sort(present.begin(), present.end());
    std::atomic<int> wrong{0}, errors{0};
    std::latch start(kReaders + 1), done(kReaders + 1);
    std::thread writer([&] { StoreAndDeleteRounds(base, kRounds, static_cast<u32>(kWriterNumbers), start, done, errors); });
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        ThreadTransaction mine(base);
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          int rc = 0;
          std::unique_ptr<NxGenericQuery> query = QueryOf(base, Row{"lt", NxCMP_LT, kWriterNumbers, 0}, rc);
          Extent extent(base, Item::Identifier());
          std::vector<NxRef> found;
          if (rc >= 0) rc = NxQueryExtentRefs(extent, *query, found);
          std::vector<u32> got;
          for (const NxRef& ref : found) got.push_back(ref.oid.L);
          std::sort(got.begin(), got.end());
          // The writer's items may be met deleted or still held: they are
          // skipped with a warning.
          if (rc != 0 && rc != WRN_NX_ALREADY_DELETED && rc != WRN_NX_LOCKED_OBJECTS) {
            errors.store(rc);
          } else if (got != present) {
            ++wrong;
          }
        }
        done.arrive_and_wait();
      });
    }
    writer.join();
    for (std::thread& reader : readers) reader.join();
    out.Result("errors", errors.load());
    out.Result("wrong", wrong.load());
  });
  ASSERT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("errors", -99), 0) << end.text;
  EXPECT_EQ(end.Result("wrong", -1), 0) << end.text;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndex, LocalSetQueries, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Indexed" : "Unindexed";
                         });

}  // namespace
}  // namespace local_crash
