// Conditions on a referenced object through a reference index, on a local
// database on real files: the links whose item satisfies a condition are
// found by looking each matching item up in the links' index on their
// item member (duplicates of a key included), and equal the model, with
// and without plan filters; filtering, the node's filter counts each
// further entry of a key as a duplicate.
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

// Item indexed by its number, Link by its item reference ("byItem").
std::vector<NxMetaType*> ByNumberAndItem() {
  std::vector<NxMetaType*> descriptions = example::MakeDescriptionsIndexedBy({"number"});
  auto* link = static_cast<NxMetaPersClass*>(descriptions[2]);
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString("item");
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString("Link");
  definition->indexname = NxString("byItem");
  definition->AppendIdxEntry(entry);
  auto* index = new NxIndexDesc();
  index->indexname = NxString("byItem");
  index->desc = definition;
  (void)link->AppendIdxDesc(index);  // a new description takes it
  return descriptions;
}

struct Variant {
  const char* name;
  const char* settings;
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

class LocalReferencePaths : public LocalSessionTest, public ::testing::WithParamInterface<Variant> {
 protected:
  LocalReferencePaths()
      : LocalSessionTest(Schema{&example::SchemaName(), &ByNumberAndItem}, &RegisterFactoryTab, GetParam().settings) {}
};

// The links (by object number) whose item has a number below `below`.
int LinksBelow(NxBase* base, i32 below, std::vector<u32>& got) {
  NxGenericQuery item(base, NxString("Item"));
  NxGenericQuery link(base, NxString("Link"));
  int rc = item.SetMember(NxString("number"));
  if (rc >= 0) rc = item.SetValue(Nx4B_T, 1, &below, NxCMP_LT, 1, 0);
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
  const bool filtering = std::string(GetParam().name) == "Filtering";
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
      const std::string counts = "    found\t: " + std::to_string(want.size()) + "\n    ..warns\t: 0\n    ..in duplst\t: " +
                                 std::to_string(duplicates) + "\n";
      if (filtering && !want.empty()) {
        out.Check(traced.find(counts) != std::string::npos, "below " + std::to_string(below) + ": no\n" + counts);
      }
    }
    // The links were found through their index, not by a scan.
    const char* used = filtering ? "..in duplst" : ": Query uses Index :byItem";
    out.Check(traced.find(used) != std::string::npos, "no search of byItem:\n" + traced);
    out.Result("done", 1);
  });
  EXPECT_EQ(run.Result("done", -1), 1) << run.text;
  EXPECT_EQ(("\n" + run.text).find("\nF "), std::string::npos) << run.text;
}

INSTANTIATE_TEST_SUITE_P(Plans, LocalReferencePaths,
                         ::testing::Values(Variant{"Searched", "[debug]\nquery=3\n"},
                                           Variant{"Filtering", "queryTry2Filter=1\n[debug]\nquery=3\n"}),
                         [](const ::testing::TestParamInfo<Variant>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace local_crash
