// Query filters over a class hierarchy and over chained references, on a
// local database on real files. Items, their subclasses and a sibling
// class share the number index of the base class: a filter delivers the
// objects of its query class and of that class's subclasses and skips the
// others that lie in the same index. Chains refer to links that refer to
// items: a condition on the item reached through two references runs two
// sub-reference filters at once, each on an index with keys of another
// length.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/test/console_capture.h"

namespace local_crash {
namespace {

const NxString& FamilySchemaName() {
  static const NxString name("family_dict");
  return name;
}

// The class numbers a new dictionary hands out in the order of
// FamilyDescriptions.
enum : u16 {
  kItem = 100,
  kSpecial = 101,
  kRare = 102,
  kPlain = 103,
  kItemRef = 104,
  kLink = 105,
  kLinkRef = 106,
  kChain = 107,
};

template <u16 kNumber>
const NxClassIdentifier& IdOf() {
  static const NxClassIdentifier id(0, kNumber, &FamilySchemaName());
  return id;
}

bool Names(const NxClassIdentifier* id, const NxClassIdentifier& own) { return id != nullptr && *id == own; }

// The base class: a number (indexed) and a text.
class Item : public NxObject {
 public:
  Item() = default;
  Item(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return IdOf<kItem>(); }
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void*) {
    if (!Names(id, IdOf<kItem>())) return 0;
    switch (index) {
      case 0: return example::OffsetOf(&Item::number);
      case 1: return example::OffsetOf(&Item::text);
      default: return 0xFFFFFFFFu;
    }
  }
  i32 number = 0;
  NxString text;
};

// A subclass of Item with one member of its own; its offsets function
// answers its own member and leaves the base's to the base.
template <u16 kNumber, class Base>
class Derived : public Base {
 public:
  Derived() = default;
  Derived(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : Base(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return IdOf<kNumber>(); }
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void*) {
    if (!Names(id, IdOf<kNumber>())) return Base::NxOffsets(id, 0, index, nullptr);
    return index == 0 ? example::OffsetOf(&Derived::extra) : 0xFFFFFFFFu;
  }
  i32 extra = 0;
};

using Special = Derived<kSpecial, Item>;
using Rare = Derived<kRare, Special>;  // a subclass of Special
using Plain = Derived<kPlain, Item>;   // Special's sibling

class Link : public NxObject {
 public:
  Link() = default;
  Link(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return IdOf<kLink>(); }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Link::label);
      case 1: return example::OffsetOf(&Link::item);
      default: return 0xFFFFFFFFu;
    }
  }
  NxString label;
  NxOnDemand item;
};

// Two reference members: to a link and to an item.
class Chain : public NxObject {
 public:
  Chain() = default;
  Chain(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return IdOf<kChain>(); }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Chain::label);
      case 1: return example::OffsetOf(&Chain::link);
      case 2: return example::OffsetOf(&Chain::item);
      default: return 0xFFFFFFFFu;
    }
  }
  NxString label;
  NxOnDemand link;
  NxOnDemand item;
};

template <class C>
void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new C(base, id, tuple);
}
template <class C>
void Destroy(void* object) {
  delete static_cast<C*>(object);
}
template <class C, u16 kNumber>
NxFactoryTab Entry() {
  return {&IdOf<kNumber>(), &Make<C>, &C::NxOffsets, nullptr, &Destroy<C>, {0, 0, 0, 0, 0}, sizeof(C), 0, nullptr};
}

void RegisterFamilyFactories(const Stamps& stamps) {
  static const NxFactoryTab table[] = {
      Entry<Item, kItem>(),
      Entry<Special, kSpecial>(),
      Entry<Rare, kRare>(),
      Entry<Plain, kPlain>(),
      Entry<Link, kLink>(),
      Entry<Chain, kChain>(),
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&FamilySchemaName(), const_cast<NxFactoryTab*>(table), created.c_str(),
                             modified.c_str());
}

NxMetaPersClass* SubclassOf(const char* name, const char* base) {
  auto* cls = new NxMetaPersClass();
  cls->SetTypeName(NxString(name));
  cls->SetClassAttr(NxCREATEABLE);
  auto* inherit = new NxInherit();
  inherit->SetClassName(NxString(base));
  (void)cls->AppendInherit(inherit);
  example::detail::AddBasic(cls, "extra", Nx4B_T);
  return cls;
}

NxMetaOnDemand* ReferenceTo(const char* type, const char* target) {
  auto* ref = new NxMetaOnDemand();
  ref->SetTypeName(NxString(type));
  NxString linked(target);
  ref->SetLinkName(linked);
  return ref;
}

NxIdxMemberEntry* MemberEntry(const char* member) {
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString(member);
  return entry;
}

// Items with their number index, shared by the subclasses; links indexed
// by their item; chains by their link and label together (the reference
// leads a longer key) and by their item.
std::vector<NxMetaType*> FamilyDescriptions() {
  NxMetaPersClass* item = example::detail::NewClass("Item");
  example::detail::AddBasic(item, "number", Nx4B_T);
  example::detail::AddBasic(item, "text", NxSTRING_T);
  example::detail::AddIndex(item, "Item", "byNumber", {"number"});

  NxMetaPersClass* link = example::detail::NewClass("Link");
  example::detail::AddBasic(link, "label", NxSTRING_T);
  example::detail::AddMember<NxOnDemandMember>(link, "item", "ItemOnDemand");
  example::detail::AddIndex(link, "Link", "byItem", {"item"});

  NxMetaPersClass* chain = example::detail::NewClass("Chain");
  example::detail::AddBasic(chain, "label", NxSTRING_T);
  example::detail::AddMember<NxOnDemandMember>(chain, "link", "LinkOnDemand");
  example::detail::AddMember<NxOnDemandMember>(chain, "item", "ItemOnDemand");
  auto* compound = new NxIdxCompoundEntry();
  (void)compound->Append(MemberEntry("link"));
  (void)compound->Append(MemberEntry("label"));
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString("Chain");
  definition->indexname = NxString("byLinkLabel");
  definition->AppendIdxEntry(compound);
  auto* index = new NxIndexDesc();
  index->indexname = NxString("byLinkLabel");
  index->desc = definition;
  (void)chain->AppendIdxDesc(index);  // a new description takes it
  example::detail::AddIndex(chain, "Chain", "byItem", {"item"});

  return {item,
          SubclassOf("Special", "Item"),
          SubclassOf("Rare", "Special"),
          SubclassOf("Plain", "Item"),
          ReferenceTo("ItemOnDemand", "Item"),
          link,
          ReferenceTo("LinkOnDemand", "Link"),
          chain};
}

using Extent = example::ClassExtent;

// One stored object of the hierarchy as the model sees it.
struct Member {
  u16 cls;
  i32 number;
  std::string text;
  NxRef ref;
};
using Model = std::map<u32, Member>;  // by object number

class LocalFilteredClasses : public LocalSessionTest {
 protected:
  explicit LocalFilteredClasses(const char* settings = "")
      : LocalSessionTest(Schema{&FamilySchemaName(), &FamilyDescriptions}, &RegisterFamilyFactories, settings) {}
};

// Stores `count` objects of the four classes at random with numbers 0 to 7.
bool StoreFamily(Lines& out, Session& session, u32 seed, int count, Model& model) {
  NxBase* base = session.base();
  std::mt19937 r(seed);
  std::vector<Item*> made;
  if (!out.Ok("Begin", session.Begin())) return false;
  for (int i = 0; i < count; ++i) {
    Item* item = nullptr;
    switch (r() % 4) {
      case 0: item = new Item(); break;
      case 1: item = new Special(); break;
      case 2: item = new Rare(); break;
      default: item = new Plain(); break;
    }
    item->number = static_cast<i32>(r() % 8);
    item->text = NxString(("t" + std::to_string(r() % 3)).c_str());
    made.push_back(item);
    if (!out.Ok("Store", item->Assign(base) >= 0 ? item->Store() : -1)) return false;
  }
  if (!out.Ok("Commit", session.Commit())) return false;
  for (Item* item : made) {
    NxRef ref;
    model[item->GetObjId().L] = {item->GetClassIdentifier().GetLocalClassId().classNumber, item->number,
                                  item->text.StrGet(), item->GetRef(ref)};
    (void)item->Forget();
  }
  return true;
}

// The object numbers and classes a forward walk delivers.
int Walk(Extent& extent, int step, std::vector<u32>& got, std::vector<u16>* classes = nullptr) {
  got.clear();
  NxOnDemand at;
  int rc = extent.odGet(at, 0, step > 0 ? NxSTART : NxEND, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    got.push_back(at.GetRef().oid.L);
    if (classes != nullptr) classes->push_back(at.GetRef().clid.classNumber);
    if (got.size() > 10000) return ERR_NX_INTERNAL_ERROR;  // a walk that never ends
    rc = extent.odGet(at, step, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  return rc == ERR_NX_RANGE ? 0 : rc;
}

std::string Join(const std::vector<u32>& v) {
  std::string s;
  for (u32 x : v) s += std::to_string(x) + " ";
  return s;
}

// A filter `number < below` whose query names the class `cls`.
int SetNumberFilter(Extent& extent, NxBase* base, const char* cls, i32 below, u16 flag) {
  NxGenericQuery q(base, NxString(cls), NxPREFIX);
  int rc = q.SetMember(NxString("number"));
  if (rc >= 0) rc = q.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
  return rc < 0 ? rc : extent.SetFilter(&q, flag, nullptr);
}

// The classes a query of `cls` covers: the class and its subclasses.
std::set<u16> Scope(u16 cls) {
  switch (cls) {
    case kItem: return {kItem, kSpecial, kRare, kPlain};
    case kSpecial: return {kSpecial, kRare};
    default: return {cls};
  }
}

// Each class's extent filtered by `number < n`: the filter walks the base
// class's number index, which holds the objects of every class, and
// delivers, forward and backward, exactly the model's matches of the class
// and its subclasses in the index's order; the sibling's and the base's
// objects in the same index are skipped.
TEST_F(LocalFilteredClasses, AFilterDeliversItsClassAndSubclassesAndSkipsTheOthersInTheIndex) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Model model;
    if (!StoreFamily(out, session, 20261219, 48, model)) return;
    Extent byNumber(base, IdOf<kItem>());
    std::vector<u32> order;
    if (!out.Ok("SortBy", byNumber.SortBy(NxString("number"), NxSORT_FORWARD)) ||
        !out.Ok("Walk", Walk(byNumber, 1, order))) {
      return;
    }
    // The base's index holds every object.
    if (!out.Check(order.size() == model.size(), "the index holds " + std::to_string(order.size()) + " of " +
                                                     std::to_string(model.size()))) {
      return;
    }
    const struct {
      const char* name;
      u16 cls;
    } classes[] = {{"Item", kItem}, {"Special", kSpecial}, {"Rare", kRare}, {"Plain", kPlain}};
    int walks = 0;
    for (const auto& c : classes) {
      for (i32 below : {3, 8}) {
        const std::set<u16> scope = Scope(c.cls);
        std::vector<u32> want;
        for (u32 n : order) {
          if (scope.count(model[n].cls) != 0 && model[n].number < below) want.push_back(n);
        }
        const std::string what = std::string(c.name) + " below " + std::to_string(below);
        Extent extent(base, c.cls == kItem ? IdOf<kItem>()
                            : c.cls == kSpecial ? IdOf<kSpecial>()
                            : c.cls == kRare    ? IdOf<kRare>()
                                                : IdOf<kPlain>());
        if (!out.Ok(("SetFilter " + what).c_str(), SetNumberFilter(extent, base, c.name, below, 0))) continue;
        std::vector<u32> forward, backward;
        std::vector<u16> delivered;
        int rc = Walk(extent, 1, forward, &delivered);
        out.Check(rc == 0 && forward == want,
                  what + ": rc " + std::to_string(rc) + " got " + Join(forward) + " want " + Join(want));
        for (u16 d : delivered) out.Check(scope.count(d) != 0, what + ": delivered class " + std::to_string(d));
        rc = Walk(extent, -1, backward);
        std::reverse(backward.begin(), backward.end());
        out.Check(rc == 0 && backward == want, what + ": backward " + Join(backward));
        ++walks;
      }
    }
    out.Result("walks", walks);
  });
  EXPECT_EQ(run.Result("walks", -1), 8) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

// The extent of Special, filtered by a condition on the number: its
// matches (Special and Rare objects) come through whatever index the
// filter walks, each once; a search for a match lands on it and the walk
// goes on from there; a search for an object outside the class's scope or
// the condition is refused with the cursor left where it stood.
TEST_F(LocalFilteredClasses, ASubclassExtentsFilterWalksAndSearchesItsScopeOnly) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Model model;
    if (!StoreFamily(out, session, 5, 48, model)) return;
    constexpr i32 kBelow = 4;
    const std::set<u16> scope = Scope(kSpecial);
    std::vector<u32> want, outside;
    for (const auto& [number, m] : model) {
      (scope.count(m.cls) != 0 && m.number < kBelow ? want : outside).push_back(number);
    }
    Extent special(base, IdOf<kSpecial>());
    if (!out.Ok("SetFilter", SetNumberFilter(special, base, "Special", kBelow, 0))) return;
    std::vector<u32> walked;
    const int rc = Walk(special, 1, walked);
    std::vector<u32> sorted = walked;
    std::sort(sorted.begin(), sorted.end());
    if (!out.Check(rc == 0 && sorted == want, "walk rc " + std::to_string(rc) + " got " + Join(walked) +
                                                   " want " + Join(want))) {
      return;
    }
    if (!out.Check(walked.size() >= 3, "too few matches")) return;
    // A search for the middle match, then a step on and one back.
    const size_t middle = walked.size() / 2;
    NxRef ref = model[walked[middle]].ref;
    int found = special.baseFind(ref);
    NxOnDemand at;
    int next = special.odGet(at, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    const u32 after = at.GetRef().oid.L;
    int back = special.odGet(at, -1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    out.Check(found == 0 && next == 0 && after == walked[middle + 1] && back == 0 &&
                  at.GetRef().oid.L == walked[middle],
              "find " + std::to_string(found) + ", next " + std::to_string(next) + " at " + std::to_string(after) +
                  ", back " + std::to_string(back));
    for (u32 object : outside) {
      NxRef other = model[object].ref;
      found = special.baseFind(other);
      next = special.odGet(at, 0, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      out.Check(found == ERR_NX_KEY_NOT_FOUND && next == 0 && at.GetRef().oid.L == walked[middle],
                "find of " + std::to_string(object) + " (class " + std::to_string(model[object].cls) + "): " +
                    std::to_string(found) + ", then at " + std::to_string(at.GetRef().oid.L));
    }
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

// What the run hook saw: the objects compared, how many had been compared
// when the first hit reached the caller's result, and the hits delivered.
struct RunCounts {
  int compared = 0;
  int atFirstHit = -1;
  int delivered = 0;
};
RunCounts gRun;

void CountRun(NxQPRunEvent event, const NxRef&) {
  if (event == NxQPRunEvent::kObjectCompared) {
    ++gRun.compared;
    return;
  }
  if (gRun.delivered++ == 0) gRun.atFirstHit = gRun.compared;
}

std::vector<u32> Sorted(const std::vector<NxRef>& refs) {
  std::vector<u32> numbers;
  for (const NxRef& ref : refs) numbers.push_back(ref.oid.L);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

struct Filtering {
  const char* name;
  const char* settings;
  bool filters;
};
void PrintTo(const Filtering& f, std::ostream* out) { *out << f.name; }

class LocalFilteredRuns : public LocalFilteredClasses, public ::testing::WithParamInterface<Filtering> {
 protected:
  LocalFilteredRuns() : LocalFilteredClasses(GetParam().settings) {}
};

// `number < 5 AND text == "t1"` walks the number index and compares each
// object of its range with the text. Filtering, the task hands its first
// hit to the result before it has compared the rest of the range; with
// sets every compare comes before the first hit. Both find the model's
// matches.
TEST_P(LocalFilteredRuns, FilteringDeliversTheFirstHitBeforeTheResultIsComplete) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Model model;
    if (!StoreFamily(out, session, 77, 60, model)) return;
    const i32 below = 5;
    std::vector<u32> want;
    int inRange = 0;
    for (const auto& [number, m] : model) {
      if (m.number < below) ++inRange;
      if (m.number < below && m.text == "t1") want.push_back(number);
    }
    NxGenericQuery q(base, NxString("Item"), NxPREFIX);
    int rc = q.SetBoolOp(NxAND);
    if (rc >= 0) rc = q.SetMember(NxString("number"));
    if (rc >= 0) rc = q.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
    if (rc >= 0) rc = q.Set(NxString("text"), NxString("t1"), NxCMP_EQ);
    if (!out.Ok("query", rc)) return;
    Extent extent(base, IdOf<kItem>());
    std::vector<NxRef> found;
    std::string traced;
    gRun = RunCounts();
    const NxQPRunHook before = NxSetQPRunHook(&CountRun);
    {
      nxtest::ConsoleCapture console;
      rc = NxQueryExtentRefs(extent, q, found);
      traced = console.text;
    }
    (void)NxSetQPRunHook(before);
    out.Check(rc == 0 && Sorted(found) == want, "rc " + std::to_string(rc) + ", " + std::to_string(found.size()) +
                                                    " found, " + std::to_string(want.size()) + " expected");
    out.Check(want.size() >= 2 && gRun.delivered == static_cast<int>(want.size()),
              "hits delivered " + std::to_string(gRun.delivered));
    // Each object of the range is read once, to compare its text.
    out.Check(gRun.compared == inRange, "compared " + std::to_string(gRun.compared) + " of " +
                                            std::to_string(inRange) + " in the range");
    out.Result("at first hit", gRun.atFirstHit);
    out.Result("compared", gRun.compared);
    if (GetParam().filters) {
      out.Check(gRun.atFirstHit >= 1 && gRun.atFirstHit < gRun.compared,
                "first hit after " + std::to_string(gRun.atFirstHit) + " of " + std::to_string(gRun.compared));
      out.Check(traced.find("start filtering for QPNode-") != std::string::npos, "no filter ran:\n" + traced);
    } else {
      out.Check(gRun.atFirstHit == gRun.compared,
                "first hit after " + std::to_string(gRun.atFirstHit) + " of " + std::to_string(gRun.compared));
    }
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

// Chains refer to links (the compound index on link and label) and to
// items (a simple index); links refer to items (a simple index). Through
// two references, the outer look-up walks keys longer than a reference,
// the inner one keys of a reference alone; filtering, both sub-reference
// filters are set up and read in turn, each inside its own key buffer.
TEST_P(LocalFilteredRuns, ConditionsThroughTwoReferencesEqualTheModel) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(53);
    if (!out.Ok("Begin", session.Begin())) return;
    std::vector<NxObject*> made;
    std::vector<Item*> items;
    for (i32 n = 0; n < 12; ++n) {
      auto* item = new Item();
      item->number = n % 6;
      item->text = NxString("t");
      items.push_back(item);
      made.push_back(item);
      if (!out.Ok("Item::Store", item->Assign(base) >= 0 ? item->Store() : -1)) return;
    }
    std::vector<Link*> links;
    std::vector<i32> linkNumber;  // its item's number, -1: none
    for (int i = 0; i < 16; ++i) {
      auto* link = new Link();
      link->label = NxString("L");
      const u32 pick = r() % 14;  // 12 and 13: no item
      if (pick < 12) link->item = items[pick];
      linkNumber.push_back(pick < 12 ? items[pick]->number : -1);
      links.push_back(link);
      made.push_back(link);
      if (!out.Ok("Link::Store", link->Assign(base) >= 0 ? link->Store() : -1)) return;
    }
    std::vector<Chain*> chains;
    std::vector<std::pair<i32, i32>> chainNumbers;  // through the link, through the item
    for (int i = 0; i < 30; ++i) {
      auto* chain = new Chain();
      chain->label = NxString(("C" + std::to_string(i % 4)).c_str());
      const u32 viaLink = r() % 18, viaItem = r() % 14;
      if (viaLink < 16) chain->link = links[viaLink];
      if (viaItem < 12) chain->item = items[viaItem];
      chainNumbers.push_back({viaLink < 16 ? linkNumber[viaLink] : -1, viaItem < 12 ? items[viaItem]->number : -1});
      chains.push_back(chain);
      made.push_back(chain);
      if (!out.Ok("Chain::Store", chain->Assign(base) >= 0 ? chain->Store() : -1)) return;
    }
    if (!out.Ok("Commit", session.Commit())) return;
    std::vector<u32> chainIds;
    for (Chain* chain : chains) chainIds.push_back(chain->GetObjId().L);
    for (NxObject* object : made) (void)object->Forget();

    std::string traced;
    for (i32 below : {1, 3, 6}) {
      for (bool throughLink : {true, false}) {
        std::vector<u32> want;
        for (size_t i = 0; i < chainIds.size(); ++i) {
          const i32 n = throughLink ? chainNumbers[i].first : chainNumbers[i].second;
          if (n >= 0 && n < below) want.push_back(chainIds[i]);
        }
        std::sort(want.begin(), want.end());
        NxGenericQuery item(base, NxString("Item"));
        NxGenericQuery link(base, NxString("Link"));
        NxGenericQuery chain(base, NxString("Chain"));
        int rc = item.SetMember(NxString("number"));
        if (rc >= 0) rc = item.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
        if (throughLink) {
          if (rc >= 0) rc = link.Set(NxString("item"), &item, 1, 0);
          if (rc >= 0) rc = chain.Set(NxString("link"), &link, 1, 0);
        } else if (rc >= 0) {
          rc = chain.Set(NxString("item"), &item, 1, 0);
        }
        if (!out.Ok("query", rc)) return;
        Extent extent(base, IdOf<kChain>());
        std::vector<NxRef> found;
        {
          nxtest::ConsoleCapture console;
          rc = NxQueryExtentRefs(extent, chain, found);
          traced += console.text;
        }
        const std::string what = std::string(throughLink ? "link.item" : "item") + ".number < " + std::to_string(below);
        out.Check(rc == 0 && Sorted(found) == want, what + ": rc " + std::to_string(rc) + ", " +
                                                        std::to_string(found.size()) + " found, " +
                                                        std::to_string(want.size()) + " expected");
      }
    }
    // Both reference indexes of the chains and the links' one were
    // searched; filtering, by a sub-reference filter on each class (the
    // filter that reports its duplicates).
    const std::vector<std::string> used =
        GetParam().filters
            ? std::vector<std::string>{"Filter on Chain is finished\n    compares\t: [0-9]+ of [0-9]+\n    found\t: "
                                       "[0-9]+\n    ..warns",
                                       "Filter on Link is finished\n    compares\t: [0-9]+ of [0-9]+\n    found\t: "
                                       "[0-9]+\n    ..warns"}
            : std::vector<std::string>{": Query uses Index :byLinkLabel", ": Query uses Index :byItem"};
    for (const std::string& pattern : used) {
      out.Check(std::regex_search(traced, std::regex(pattern)), "not traced: " + pattern + "\n" + traced);
    }
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

INSTANTIATE_TEST_SUITE_P(Plans, LocalFilteredRuns,
                         ::testing::Values(Filtering{"Sets", "[debug]\nquery=3\n", false},
                                           Filtering{"Filters", "queryTry2Filter=1\n[debug]\nquery=3\n", true}),
                         [](const ::testing::TestParamInfo<Filtering>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace local_crash
