// Conditions on a referenced object through a reference index, on a local
// database on real files: the links whose item satisfies a condition are
// found by looking each matching item up in the links' index on their
// item member (duplicates of a key included), and equal the model, with
// and without plan filters; filtering, the node's filter counts each
// further entry of a key as a duplicate. The negated condition holds for
// the links the lookup does not reach, those without an item included.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "nxcore/test/console_capture.h"

namespace local_crash {
namespace {

using example::Item;
using example::Link;

NxIdxMemberEntry* MemberEntry(const char* member) {
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString(member);
  return entry;
}

// Item indexed by its number, Link by `root` under `name`.
std::vector<NxMetaType*> LinkIndexedBy(const char* name, NxIdxEntry* root) {
  std::vector<NxMetaType*> descriptions = example::MakeDescriptionsIndexedBy({"number"});
  auto* link = static_cast<NxMetaPersClass*>(descriptions[2]);
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString("Link");
  definition->indexname = NxString(name);
  definition->AppendIdxEntry(root);
  auto* index = new NxIndexDesc();
  index->indexname = NxString(name);
  index->desc = definition;
  (void)link->AppendIdxDesc(index);  // a new description takes it
  return descriptions;
}

// Link by its item reference ("byItem").
std::vector<NxMetaType*> ByNumberAndItem() { return LinkIndexedBy("byItem", MemberEntry("item")); }

// Link by a compound of its item reference and its label: the reference
// leads a longer key, so a look-up takes every entry that starts with it.
std::vector<NxMetaType*> ByNumberAndItemLabel() {
  auto* compound = new NxIdxCompoundEntry();
  (void)compound->Append(MemberEntry("item"));
  (void)compound->Append(MemberEntry("label"));
  return LinkIndexedBy("byItemLabel", compound);
}

struct Variant {
  const char* name;
  const char* settings;
  std::vector<NxMetaType*> (*descriptions)();
  const char* index;
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

class LocalReferencePaths : public LocalSessionTest, public ::testing::WithParamInterface<Variant> {
 protected:
  LocalReferencePaths()
      : LocalSessionTest(Schema{&example::SchemaName(), GetParam().descriptions}, &RegisterFactoryTab,
                         GetParam().settings) {}
  bool Filtering() const { return std::string(GetParam().settings).find("queryTry2Filter=1") != std::string::npos; }
};

// Stores the links, each referring to the item of its entry (-1: none),
// with labels that differ, and forgets them: their object numbers in order.
bool StoreLinks(Lines& out, Session& session, const std::vector<Item*>& items, const std::vector<int>& targets,
                std::vector<u32>& numbers) {
  NxBase* base = session.base();
  std::vector<Link*> links;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto* link = new Link();
    link->label = NxString(("L" + std::to_string(targets.size() - i)).c_str());
    if (targets[i] >= 0) link->item = items[static_cast<size_t>(targets[i])];
    links.push_back(link);
    if (!out.Ok("Link::Store", link->Assign(base) >= 0 ? link->Store() : -1)) return false;
  }
  if (!out.Ok("Commit", session.Commit())) return false;
  numbers.clear();
  for (Link* link : links) {
    numbers.push_back(link->GetObjId().L);
    (void)link->Forget();
  }
  return true;
}

// The counts the filtering node prints for a reference look-up.
std::string LookupCounts(size_t found, int duplicates) {
  return "    found\t: " + std::to_string(found) + "\n    ..warns\t: 0\n    ..in duplst\t: " +
         std::to_string(duplicates) + "\n";
}

// The links (by object number) whose item has a number below `below`, or
// negated, those that have no such item.
int LinksBelow(NxBase* base, i32 below, std::vector<u32>& got, bool negated = false) {
  NxGenericQuery item(base, NxString("Item"));
  NxGenericQuery link(base, NxString("Link"));
  int rc = item.SetMember(NxString("number"));
  if (rc >= 0) rc = item.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
  if (rc >= 0 && negated) rc = link.SetBoolOp(NxNOT);
  if (rc >= 0) rc = link.Set(NxString("item"), &item, 1, 0);
  if (rc < 0) return rc;
  Extent extent(base, Link::Identifier());
  std::vector<NxRef> found;
  rc = NxQueryExtentRefs(extent, link, found);
  got.clear();
  for (const NxRef& ref : found) got.push_back(ref.oid.L);
  std::sort(got.begin(), got.end());
  return rc;
}

// Items 0 to 7 twice, and links referring to them at random: some items
// are referred to by several links, some by none, some links by no item.
TEST_P(LocalReferencePaths, LinksFoundThroughTheirItemsReferenceIndexEqualTheModel) {
  const bool filtering = Filtering();
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mt19937 r(29);
    std::map<u32, i32> linkToNumber;  // -1: no item
    std::vector<NxObject*> made;
    std::vector<Item*> items;
    if (!out.Ok("Begin", session.Begin())) return;
    for (int i = 0; i < 16; ++i) {
      auto* item = new Item();
      item->number = static_cast<i32>(i % 8);
      item->text = NxString("t");
      made.push_back(item);
      items.push_back(item);
      if (!out.Ok("Item::Store", item->Assign(base) >= 0 ? item->Store() : -1)) return;
    }
    std::vector<Link*> links;
    std::map<u32, int> referrers;  // item index -> links referring to it
    for (int i = 0; i < 30; ++i) {
      auto* link = new Link();
      link->label = NxString("L");
      const u32 pick = r() % 20;  // 16 and above: no item
      if (pick < 16) link->item = items[pick];
      made.push_back(link);
      links.push_back(link);
      if (!out.Ok("Link::Store", link->Assign(base) >= 0 ? link->Store() : -1)) return;
      linkToNumber[static_cast<u32>(i)] = pick < 16 ? items[pick]->number : -1;
      if (pick < 16) ++referrers[pick];
    }
    if (!out.Ok("Commit", session.Commit())) return;
    std::map<u32, i32> model;  // link object number -> its item's number
    for (size_t i = 0; i < links.size(); ++i) model[links[i]->GetObjId().L] = linkToNumber[static_cast<u32>(i)];
    for (NxObject* object : made) (void)object->Forget();

    std::string traced;
    for (i32 below : {0, 1, 3, 8}) {
      std::vector<u32> want;
      for (const auto& [number, itemNumber] : model) {
        if (itemNumber >= 0 && itemNumber < below) want.push_back(number);
      }
      int duplicates = 0;
      for (const auto& [item, count] : referrers) {
        if (static_cast<i32>(item % 8) < below && count > 1) duplicates += count - 1;  // item i has number i % 8
      }
      std::vector<u32> got;
      int rc = 0;
      {
        nxtest::ConsoleCapture console;
        rc = LinksBelow(base, below, got);
        traced += console.text;
      }
      out.Check(rc == 0 && got == want, "below " + std::to_string(below) + ": rc " + std::to_string(rc) + ", " +
                                            std::to_string(got.size()) + " found, " + std::to_string(want.size()) +
                                            " expected");
      // Filtering, the node's filter counts the further entries of a key.
      const std::string counts = LookupCounts(want.size(), duplicates);
      if (filtering && !want.empty()) {
        out.Check(traced.find(counts) != std::string::npos, "below " + std::to_string(below) + ": no\n" + counts);
      }
      std::vector<u32> others;
      for (const auto& [number, itemNumber] : model) {
        if (itemNumber < 0 || itemNumber >= below) others.push_back(number);
      }
      rc = LinksBelow(base, below, got, true);
      out.Check(rc == 0 && got == others, "not below " + std::to_string(below) + ": rc " + std::to_string(rc) +
                                              ", " + std::to_string(got.size()) + " found, " +
                                              std::to_string(others.size()) + " expected");
    }
    // The links were found through their index, not by a scan.
    const std::string used = filtering ? "..in duplst" : std::string(": Query uses Index :") + GetParam().index;
    out.Check(traced.find(used) != std::string::npos, "no search of the reference index:\n" + traced);
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

// Three items referred to by two, two and no links: the look-ups find the
// four links, two of them as further entries of a key already looked up.
TEST_P(LocalReferencePaths, ThreeSourcesReferredToByTwoTwoAndNoLinksGiveFourHitsTwoOfThemDuplicates) {
  ChildEnd run = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::vector<Item*> items;
    if (!out.Ok("Begin", session.Begin())) return;
    for (i32 n = 0; n < 3; ++n) {
      auto* item = new Item();
      item->number = n;
      item->text = NxString("t");
      items.push_back(item);
      if (!out.Ok("Item::Store", item->Assign(base) >= 0 ? item->Store() : -1)) return;
    }
    std::vector<u32> links;
    if (!StoreLinks(out, session, items, {1, 0, -1, 1, 0}, links)) return;
    for (Item* item : items) (void)item->Forget();
    std::vector<u32> got;
    std::string traced;
    int rc = 0;
    {
      nxtest::ConsoleCapture console;
      rc = LinksBelow(base, 3, got);
      traced = console.text;
    }
    std::vector<u32> want = {links[0], links[1], links[3], links[4]};
    std::sort(want.begin(), want.end());
    out.Check(rc == 0 && got == want, "rc " + std::to_string(rc) + ", " + std::to_string(got.size()) + " found");
    if (Filtering()) out.Check(traced.find(LookupCounts(4, 2)) != std::string::npos, "counts:\n" + traced);
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, LocalReferencePaths,
    ::testing::Values(Variant{"Searched", "[debug]\nquery=3\n", &ByNumberAndItem, "byItem"},
                      Variant{"Filtering", "queryTry2Filter=1\n[debug]\nquery=3\n", &ByNumberAndItem, "byItem"},
                      Variant{"CompoundSearched", "[debug]\nquery=3\n", &ByNumberAndItemLabel, "byItemLabel"},
                      Variant{"CompoundFiltering", "queryTry2Filter=1\n[debug]\nquery=3\n", &ByNumberAndItemLabel,
                              "byItemLabel"}),
    [](const ::testing::TestParamInfo<Variant>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace local_crash
