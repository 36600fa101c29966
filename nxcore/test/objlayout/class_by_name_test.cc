// Descriptions looked up by name: the derived names of on-demand and set
// types, the kind checks, member positions and class ids, over a
// dictionary that records the names it is asked for.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inc/nxclassbyname.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxquery.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

// Looks descriptions up by name and by class id through a base and checks both the answer and the
// exact names that were asked for. The fixture registers its descriptions in a map-backed
// dictionary under spelled-out names; a look-up composes a name, goes from the base to that
// dictionary, and the dictionary notes the name before it searches. Since the notes pile up, the
// table test clears them ahead of each look-up. The base can also withhold its dictionary, which
// covers the path where there is nothing to ask.
class NamedDict : public NxClassDict {
 public:
  using NxClassDict::Get;
  int Get(NxMetaType** desc, const NxString& name) override {
    // Noted before the search, so a name that is not found still shows up in the comparison.
    asked.push_back(name.StrGet());
    auto it = byName.find(name.StrGet());
    *desc = it != byName.end() ? it->second : nullptr;
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  using NxClassDict::GetWithVersion;
  int GetWithVersion(NxMetaType** desc, const NxClassId& id) override {
    // The map is keyed by name, so an id needs a scan. Number and version must both match, and
    // nothing is added to the asked names here.
    for (const auto& [name, d] : byName) {
      if (d->GetDescId().classNumber == id.classNumber && d->GetDescId().version == id.version) {
        *desc = d;
        return 0;
      }
    }
    *desc = nullptr;
    return ERR_NX_NO_CLASSDESC;
  }
  std::map<std::string, NxMetaType*> byName;
  std::vector<std::string> asked;
};

class NamedBase : public nxtest::OpenBase {
 public:
  NxClassDict* GetDictionary() const override {
    // The method is const but has to hand out a dictionary that can be changed, hence the cast.
    return withDict ? const_cast<NamedDict*>(&dict) : nullptr;
  }
  NamedDict dict;
  bool withDict = true;
};

class ClassByName : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are literals rather than composed, so they check the derivation independently:
    // "Item" with NxLSET has to arrive at "ItemOnDemandLSet".
    Add(&item_, "Item", 300);
    Add(&pair_, "Pair", 301);
    Add(&onDemand_, "ItemOnDemand", 302);
    Add(&onDemandSet_, "ItemOnDemandLSet", 303);
    Add(&objectSet_, "ItemIndirectCSet", 304);
    Add(&pairSet_, "PairHSet", 305);
    Add(&values_, "o_4bLSet", 306);
  }

  template <class T>
  void Add(T* desc, const char* name, u16 number) {
    // The handle carries the class id that the dictionary's scan by id and GetClassId read, so a
    // description is bound before it is put in the map.
    world_.handles.Bind(desc, number);
    desc->SetTypeName(NxString(name));
    base_.dict.byName[name] = desc;
  }

  // Declared first and so destroyed last: the handles bound here outlive the descriptions below.
  nxtest::TransferWorld world_;
  NamedBase base_;
  NxMetaPersClass item_;
  NxMetaNonPersClass pair_;
  NxMetaOnDemand onDemand_;
  NxMetaOnDemandSet onDemandSet_;
  NxMetaPersClassSet objectSet_;
  NxMetaNonPersClassSet pairSet_;
  NxMetaTypeSet values_;
};

TEST_F(ClassByName, DerivedNamesAndKindsFindTheirDescriptions) {
  using LookUp = std::function<NxMetaType*(NxBase*)>;
  struct Case {
    const char* what;
    LookUp find;
    NxMetaType* expected;
    // The names the dictionary must see, in order. An empty list means the look-up has to give up
    // before it reaches the dictionary.
    std::vector<std::string> asked;
  };
  const NxString item("Item");
  const NxString pair("Pair");
  const std::vector<Case> cases = {
      {"type", [&](NxBase* b) { return GetMetaType(b, item); }, &item_, {"Item"}},
      {"class", [&](NxBase* b) { return GetMetaClass(b, pair); }, &pair_, {"Pair"}},
      {"persistent class", [&](NxBase* b) { return GetMetaPersClass(b, item); }, &item_, {"Item"}},
      {"not persistent", [&](NxBase* b) { return GetMetaPersClass(b, pair); }, nullptr, {"Pair"}},
      {"embedded class", [&](NxBase* b) { return GetMetaNonPersClass(b, pair); }, &pair_, {"Pair"}},
      {"not embedded", [&](NxBase* b) { return GetMetaNonPersClass(b, item); }, nullptr, {"Item"}},
      {"on-demand", [&](NxBase* b) { return GetMetaOnDemand(b, item); }, &onDemand_,
       {"ItemOnDemand"}},
      {"on-demand set", [&](NxBase* b) { return GetMetaOnDemandSet(b, item, NxLSET); },
       &onDemandSet_, {"ItemOnDemandLSet"}},
      {"on-demand set of another kind",
       [&](NxBase* b) { return GetMetaOnDemandSet(b, item, NxHSET); }, nullptr,
       {"ItemOnDemandHSet"}},
      {"object set", [&](NxBase* b) { return GetMetaPersClassSet(b, item, NxCSET); }, &objectSet_,
       {"ItemIndirectCSet"}},
      {"embedded set", [&](NxBase* b) { return GetMetaNonPersClassSet(b, pair, NxHSET); },
       &pairSet_, {"PairHSet"}},
      {"a value set is no embedded set",
       [&](NxBase* b) { return GetMetaNonPersClassSet(b, NxString("o_4b"), NxLSET); }, nullptr,
       {"o_4bLSet"}},
      // Kinds without a word ask the dictionary nothing.
      {"NxSET", [&](NxBase* b) { return GetMetaOnDemandSet(b, item, NxSET); }, nullptr, {}},
      {"NxALLSET", [&](NxBase* b) { return GetMetaPersClassSet(b, item, NxALLSET); }, nullptr, {}},
      {"NxALLSET of embedded objects",
       [&](NxBase* b) { return GetMetaNonPersClassSet(b, pair, NxALLSET); }, nullptr, {}},
      {"unknown", [&](NxBase* b) { return GetMetaType(b, NxString("Nobody")); }, nullptr,
       {"Nobody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base_.dict.asked.clear();
    EXPECT_EQ(c.find(&base_), c.expected);
    // Checked before the call with a null base, so the notes belong to one look-up alone.
    EXPECT_EQ(base_.dict.asked, c.asked);
    EXPECT_EQ(c.find(nullptr), nullptr);
  }
  // A base without a dictionary gives null even for a name that is registered.
  base_.withDict = false;
  EXPECT_EQ(GetMetaType(&base_, item), nullptr);
}

TEST_F(ClassByName, AClassIdFindsItsVersion) {
  NxClassId id(300, 0);
  EXPECT_EQ(GetMetaType(&base_, id), &item_);
  // Same class number, different version: the look-up must not fall back to version 0.
  NxClassId other(300, 1);
  EXPECT_EQ(GetMetaType(&base_, other), nullptr);
  EXPECT_EQ(GetMetaType(nullptr, id), nullptr);
}

TEST_F(ClassByName, MemberPositionsAreTheFirstOfTheirName) {
  NxMetaPersClass cls;
  // "a" stands at positions 0 and 2, so a search that kept the last match would answer 2 instead
  // of 0.
  for (const char* name : {"a", "b", "a"}) {
    (void)cls.AppendMember(nxtest::TypeMember(name, NxLONG_T));
  }
  EXPECT_EQ(GetMemberPos(&cls, NxString("a")), 0u);
  EXPECT_EQ(GetMemberPos(&cls, NxString("b")), 1u);
  EXPECT_EQ(GetMemberPos(&cls, NxString("c")), ~0u);
  EXPECT_EQ(GetMemberPos(nullptr, NxString("a")), ~0u);
}

TEST_F(ClassByName, ClassIdsAreNeverNull) {
  // Addresses are compared, not values: the reference must be the id inside the handle, not a copy
  // of it.
  EXPECT_EQ(&GetClassId(&base_, NxString("Item")), &item_.GetHandle()->GetDescId());
  EXPECT_EQ(GetClassId(&base_, NxString("Item")).classNumber, 300);
  EXPECT_EQ(&GetClassId(&base_, NxString("Nobody")), &_NxNoClassId);
  EXPECT_EQ(&GetClassId(nullptr, NxString("Item")), &_NxNoClassId);
  // Never bound to a handle. A description that is found but has no handle gives
  // NxInvalidClassId(), while a name that is not found gives _NxNoClassId.
  NxMetaPersClass unhandled;
  unhandled.SetTypeName(NxString("Loose"));
  base_.dict.byName["Loose"] = &unhandled;
  EXPECT_EQ(&GetClassId(&base_, NxString("Loose")), &NxInvalidClassId());
  // The map holds a plain pointer to a local variable, so the entry has to go before that variable
  // does.
  base_.dict.byName.erase("Loose");
}

}  // namespace
