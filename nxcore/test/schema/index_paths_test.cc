// Index member paths built by preparing a persistent class: the path class
// each member kind makes, the paths of member, class, compound and
// full-text entries with their significance, flags and owner, the
// refusals that leave no path behind, paths handed on to a derived
// class, and the member path a full-text path is found by.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::LinkDict;

// The classes of the tests: an embedded Point {x}, a persistent Target,
// a reference type to it, and sets of each element kind.
class IndexPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    point = dict.Add(new NxMetaNonPersClass(), "Point", 100);
    dict.Basic(point, "x", Nx4B_T);
    target = dict.PersClass("Target", 101);
    dict.Basic(target, "id", Nx4B_T);
    auto* ref = dict.Add(new NxMetaOnDemand(), "TargetRef", 102);
    NxString targetName("Target");
    ref->SetLinkName(targetName);
    auto* numbers = dict.Add(new NxMetaTypeSet(), "Numbers", 103);
    numbers->SetTypeId(static_cast<u8>(Nx4B_T));
    auto* points = dict.Add(new NxMetaNonPersClassSet(), "Points", 104);
    NxString pointName("Point");
    points->SetLinkName(pointName);
    points->SetItemAccMeth(NxDIRECT);
    auto* targets = dict.Add(new NxMetaPersClassSet(), "Targets", 105);
    targets->SetLinkName(targetName);
    targets->SetItemAccMeth(NxINDIRECT);
    auto* refs = dict.Add(new NxMetaOnDemandSet(), "TargetRefs", 106);
    NxString refName("TargetRef");
    refs->SetLinkName(refName);
  }

  // A class with a member of every kind, in this order.
  NxMetaPersClass* Owner(const char* name = "Owner", u16 number = 110) {
    NxMetaPersClass* cls = dict.PersClass(name, number);
    dict.Basic(cls, "age", Nx4B_T);
    dict.Basic(cls, "name", NxSTRING_T);
    dict.Member<NxPersClassMember>(cls, "pointer", "Target")->SetAccMeth(NxINDIRECT);
    dict.Member<NxNonPersClassMember>(cls, "point", "Point");
    dict.Member<NxNonPersClassMember>(cls, "pointPointer", "Point")->SetAccMeth(NxINDIRECT);
    dict.Member<NxOnDemandMember>(cls, "ref", "TargetRef");
    dict.Member<NxContainerMember>(cls, "numbers", "Numbers");
    dict.Member<NxContainerMember>(cls, "points", "Points");
    dict.Member<NxContainerMember>(cls, "targets", "Targets");
    dict.Member<NxContainerMember>(cls, "refs", "TargetRefs");
    return cls;
  }

  static NxMemberParam* ParamOf(NxMetaClass* cls, const char* name) {
    for (u32 k = 0; k < cls->GetNumMemberParams(); ++k) {
      NxMemberParam* p = cls->GetMemberParamAt(k);
      if (p->GetMember()->GetMemberName() == name) return p;
    }
    return nullptr;
  }

  // Links an index definition of the class (declared by `declaring`, the
  // class itself when null) with the root entry.
  static void AddIndex(NxMetaPersClass* cls, const char* name, NxIdxEntry* root,
                       const char* declaring = nullptr) {
    ASSERT_NE(nxtest::LinkIndex(cls, name, root, declaring), nullptr);
  }
  static NxIdxMemberEntry* MemberEntry(const char* member, short significance = 0,
                                       u16 flags = 0) {
    auto* entry = new NxIdxMemberEntry;
    entry->membername = member;
    entry->SetFlagWord(flags);
    entry->SetSignificance(significance);
    return entry;
  }
  static NxIdxCompoundEntry* Compound(std::vector<NxIdxEntry*> parts, u16 flags = 0) {
    auto* entry = new NxIdxCompoundEntry;
    entry->SetFlagWord(flags);
    for (NxIdxEntry* p : parts) EXPECT_EQ(entry->Append(p), 0);
    return entry;
  }
  static NxIdxClassEntry* ClassEntry(const char* member, NxIdxEntry* sub) {
    auto* entry = new NxIdxClassEntry;
    entry->membername = member;
    entry->pSubEntry = sub;
    return entry;
  }

  // The class's paths by index name.
  static NxIndexMP* PathNamed(NxMetaPersClass* cls, const char* index) {
    NxIndexMP* path = nullptr;
    for (int pos = 0; cls->GetDefIdxParm(path, pos, NxSTART) == 0; ++pos) {
      if (path->GetIndexName() == index) return path;
    }
    return nullptr;
  }

  LinkDict dict;
  NxMetaNonPersClass* point = nullptr;
  NxMetaPersClass* target = nullptr;
};

enum class Kind { kNone, kType, kRef, kClass, kFulltext };

Kind KindOf(NxIndexMP* path) {
  if (path == nullptr) return Kind::kNone;
  if (path->cast2NxIndexFulltextMP() != nullptr) return Kind::kFulltext;
  if (path->cast2NxIndexTypeMP() != nullptr) return Kind::kType;
  if (path->cast2NxIndexRefMP() != nullptr) return Kind::kRef;
  if (path->cast2NxIndexClassMP() != nullptr) return Kind::kClass;
  return Kind::kNone;
}

// Each member kind makes its path class, at its parameter's disk offset
// and for the class asked.
TEST_F(IndexPaths, EachMemberKindMakesItsPathClass) {
  NxMetaPersClass* cls = Owner();
  ASSERT_EQ(cls->Prepare(), 0);
  const struct {
    const char* member;
    Kind normal;
    Kind fulltext;
  } cases[] = {
      {"age", Kind::kType, Kind::kFulltext},
      {"name", Kind::kType, Kind::kFulltext},
      {"pointer", Kind::kRef, Kind::kFulltext},
      {"point", Kind::kClass, Kind::kFulltext},
      {"pointPointer", Kind::kNone, Kind::kFulltext},
      {"ref", Kind::kRef, Kind::kFulltext},
      {"numbers", Kind::kType, Kind::kFulltext},
      {"points", Kind::kClass, Kind::kFulltext},
      {"targets", Kind::kRef, Kind::kFulltext},
      {"refs", Kind::kRef, Kind::kFulltext},
  };
  for (const auto& c : cases) {
    NxMemberParam* param = ParamOf(cls, c.member);
    ASSERT_NE(param, nullptr) << c.member;
    for (NxIndexMPType type : {NxIDXMP_NORMAL, NxIDXMP_FULLTEXT}) {
      std::unique_ptr<NxIndexMP> path(param->CreateIdxMP(cls, nullptr, type));
      EXPECT_EQ(KindOf(path.get()), type == NxIDXMP_NORMAL ? c.normal : c.fulltext)
          << c.member << " type " << type;
      if (path == nullptr) continue;
      EXPECT_EQ(path->memberNumber, param->GetDiskOffset()) << c.member;
      EXPECT_EQ(path->classHandle, cls->GetHandle()) << c.member;
      EXPECT_EQ(path->GetMember(), param->GetMember()) << c.member;
    }
  }
  // A set of basic values keys its elements' type.
  std::unique_ptr<NxIndexMP> numbers(ParamOf(cls, "numbers")->CreateIdxMP(cls, nullptr,
                                                                          NxIDXMP_NORMAL));
  EXPECT_EQ(numbers->GetTypeId(), static_cast<u8>(Nx4B_T));
  NxMemberParam none;
  EXPECT_EQ(none.CreateIdxMP(cls, nullptr, NxIDXMP_NORMAL), nullptr);
}

// A prepared class has one path per index definition, each with the key
// bytes, flags, logical id and owner its entry asks for.
TEST_F(IndexPaths, APreparedClassHasAPathPerIndex) {
  NxMetaPersClass* cls = Owner();
  AddIndex(cls, "byAge", MemberEntry("age", 0, NxIDX_UNIQUE | NxIDX_DESCENDING));
  AddIndex(cls, "byName", MemberEntry("name"));
  AddIndex(cls, "byNameAndAge", Compound({MemberEntry("name", 20), MemberEntry("age")}));
  AddIndex(cls, "byX", ClassEntry("point", MemberEntry("x")));
  AddIndex(cls, "byNumber", MemberEntry("numbers"));
  ASSERT_EQ(cls->Prepare(), 0);
  ASSERT_EQ(cls->GetNumDefIdxParms(), 5u);

  NxIndexMP* byAge = PathNamed(cls, "byAge");
  ASSERT_NE(byAge, nullptr);
  EXPECT_NE(byAge->cast2NxIndexTypeMP(), nullptr);
  EXPECT_EQ(byAge->significance, 4);
  EXPECT_TRUE(byAge->IsUnique());
  EXPECT_TRUE(byAge->IsDescending());
  EXPECT_EQ(byAge->logicalIndexId, 1);
  EXPECT_EQ(byAge->owningClassHandle, cls->GetHandle());
  EXPECT_EQ(byAge->memberNumber, ParamOf(cls, "age")->GetDiskOffset());
  EXPECT_STREQ(byAge->GetServiceName().StrGet(), DEFINDEXNAME) << "an empty service is the default one";

  // A string without significance: its empty value's length and 10 bytes.
  NxIndexMP* byName = PathNamed(cls, "byName");
  ASSERT_NE(byName, nullptr);
  auto* nameEntry = static_cast<NxIdxMemberEntry*>(byName->schemaEntry);
  EXPECT_GT(nameEntry->null_len, 0);
  EXPECT_EQ(nameEntry->GetSignificance(), 10);
  EXPECT_EQ(byName->significance, nameEntry->null_len + 10);
  EXPECT_FALSE(byName->IsUnique());
  EXPECT_TRUE(byName->IsVariable());
  EXPECT_EQ(byName->logicalIndexId, 2);

  NxIndexCompoundMP* compound = PathNamed(cls, "byNameAndAge")->cast2NxIndexCompoundMP();
  ASSERT_NE(compound, nullptr);
  ASSERT_EQ(compound->GetNumComponents(), 2u);
  NxIndexMP* first = nullptr;
  NxIndexMP* second = nullptr;
  ASSERT_EQ(compound->GetComponent(first, 0, NxSTART), 0);
  ASSERT_EQ(compound->GetComponent(second, 1, NxSTART), 0);
  EXPECT_STREQ(first->GetMemberPath().StrGet(), "name");
  EXPECT_STREQ(second->GetMemberPath().StrGet(), "age");
  for (NxIndexMP* part : {first, second}) {
    EXPECT_EQ(part->parent, compound);
    EXPECT_EQ(part->logicalIndexId, 3) << "a component keys its compound's index";
  }
  EXPECT_EQ(first->significance, nameEntry->null_len + 20);
  EXPECT_EQ(compound->schemaEntry->GetSignificance(), first->significance + 4);

  // A class path into the embedded part, its sub-path over the part's
  // own record.
  NxIndexClassMP* byX = PathNamed(cls, "byX")->cast2NxIndexClassMP();
  ASSERT_NE(byX, nullptr);
  ASSERT_NE(byX->subPath, nullptr);
  EXPECT_STREQ(byX->GetMemberPath().StrGet(), "point.x");
  EXPECT_EQ(byX->subPath->classHandle, point->GetHandle());
  EXPECT_EQ(byX->subPath->owningClassHandle, cls->GetHandle());
  EXPECT_EQ(byX->subPath->memberNumber, ParamOf(point, "x")->GetDiskOffset());
  EXPECT_EQ(byX->significance, 4);

  // One key per element of a collection.
  NxIndexMP* byNumber = PathNamed(cls, "byNumber");
  ASSERT_NE(byNumber, nullptr);
  EXPECT_NE(byNumber->flags & NxIMP_COLLECTION, 0);
  EXPECT_EQ(byNumber->pathFlags & NxIMP_ONE_COLLECTION, NxIMP_ONE_COLLECTION);
}

// Refused definitions leave no path behind; a missing member or a missing
// declaring class does not keep the class's other indexes from preparing.
TEST_F(IndexPaths, RefusedDefinitionsLeaveNoPath) {
  const struct {
    const char* what;
    std::function<NxIdxEntry*()> root;
    int rc;
  } cases[] = {
      {"a member the class lacks", [] { return MemberEntry("missing"); }, ERR_NX_NO_MEMBER},
      {"a member entry on an embedded part", [] { return MemberEntry("point"); },
       ERR_NX_LINK_INDEX},
      {"a member without a path", [] { return MemberEntry("pointPointer"); }, ERR_NX_ILLEGAL_USE},
      {"a compound over a collection",
       [] { return Compound({MemberEntry("age"), MemberEntry("numbers")}); },
       ERR_NX_INDEX_SPEC_INVALID},
      {"more key bytes than a service takes",
       [] { return MemberEntry("name", 125, NxIDX_CODESET); }, ERR_NX_SIGNIFICANCE},
      {"a class entry on a basic member", [] { return ClassEntry("age", MemberEntry("x")); },
       ERR_NX_ILLEGAL_USE},
  };
  for (const auto& c : cases) {
    LinkDict local;
    NxMetaPersClass* cls = local.PersClass("Owner", 110);
    local.Basic(cls, "age", Nx4B_T);
    local.Basic(cls, "name", NxSTRING_T);
    NxMetaNonPersClass* part = local.Add(new NxMetaNonPersClass(), "Point", 100);
    local.Basic(part, "x", Nx4B_T);
    auto* numbers = local.Add(new NxMetaTypeSet(), "Numbers", 103);
    numbers->SetTypeId(static_cast<u8>(Nx4B_T));
    local.Member<NxNonPersClassMember>(cls, "point", "Point");
    local.Member<NxNonPersClassMember>(cls, "pointPointer", "Point")->SetAccMeth(NxINDIRECT);
    local.Member<NxContainerMember>(cls, "numbers", "Numbers");
    ASSERT_EQ(cls->Prepare(), 0) << c.what;
    auto* link = new NxIndexDesc;
    link->indexname = "refused";
    link->desc = new NxIdxDesc;
    link->desc->indexname = "refused";
    link->desc->linkname = "Owner";
    ASSERT_EQ(link->desc->AppendIdxEntry(c.root()), 0);
    ASSERT_EQ(cls->AppendIdxDesc(link), 0);
    EXPECT_EQ(link->Prepare(cls), c.rc) << c.what;
    EXPECT_EQ(link->state, 0u) << c.what;
    EXPECT_EQ(cls->GetNumDefIdxParms(), 0u) << c.what;
  }
}

// An index switched off in the configuration, for its class, for itself or
// for its service, gets no path; the most specific section that has the
// switch decides.
TEST(IndexSwitches, AnIndexSwitchedOffInTheConfigurationGetsNoPath) {
  struct Shop : nxtest::LinkDict {
    Shop() { logicalName_ = NxString("shop"); }
  };
  using Path = std::vector<std::string>;
  const Path ofClass = {"schemata", "shop", "indexes", "byAge", "classes", "Owner", ""};
  const Path ofIndex = {"schemata", "shop", "indexes", "byAge", ""};
  const Path ofService = {"schemata", "shop", "services", DEFINDEXNAME, ""};
  const Path ofOther = {"schemata", "shop", "indexes", "byName", ""};
  struct Case {
    const char* what;
    std::vector<std::pair<const Path*, int>> switches;
    bool path;
  } cases[] = {
      {"nothing said", {}, true},
      {"off for the class", {{&ofClass, 1}}, false},
      {"off for the index", {{&ofIndex, 1}}, false},
      {"off for the service", {{&ofService, 1}}, false},
      {"off for another index", {{&ofOther, 1}}, true},
      {"on for the class, off for the index", {{&ofClass, 0}, {&ofIndex, 1}}, true},
      {"on for the index, off for the service", {{&ofIndex, 0}, {&ofService, 1}}, true},
  };
  for (const Case& c : cases) {
    NxConfig config;
    for (const auto& [path, value] : c.switches) config.Set("disable", value, path->data());
    NxConfig* previous = NxInstallDefaultConfig(&config);
    {
      Shop dict;
      NxMetaPersClass* cls = dict.PersClass("Owner", 110);
      dict.Basic(cls, "age", Nx4B_T);
      auto* entry = new NxIdxMemberEntry;
      entry->membername = "age";
      ASSERT_NE(nxtest::LinkIndex(cls, "byAge", entry), nullptr);
      EXPECT_EQ(cls->Prepare(), 0) << c.what;
      EXPECT_EQ(cls->GetNumDefIdxParms(), c.path ? 1u : 0u) << c.what;
    }
    NxInstallDefaultConfig(previous);
  }
}

// A modification prepares a class and then each of its changed indexes:
// the index keeps one path, so no key is kept twice.
TEST_F(IndexPaths, AnIndexPreparedAgainKeepsOnePath) {
  NxMetaPersClass* cls = Owner();
  AddIndex(cls, "byAge", MemberEntry("age", 0, NxIDX_UNIQUE));
  ASSERT_EQ(cls->Prepare(), 0);
  ASSERT_EQ(cls->GetNumDefIdxParms(), 1u);
  NxIndexDesc* link = nullptr;
  ASSERT_EQ(cls->GetIdxDesc(link, 0, NxSTART), 0);
  EXPECT_EQ(link->Prepare(cls), 0);
  EXPECT_EQ(link->state, 2u);
  EXPECT_EQ(cls->GetNumDefIdxParms(), 1u);
}

TEST_F(IndexPaths, AMissingMemberOrDeclaringClassSparesTheOtherIndexes) {
  NxMetaPersClass* cls = Owner();
  AddIndex(cls, "byMissing", MemberEntry("missing"));
  AddIndex(cls, "elsewhere", MemberEntry("age"), "NoSuchClass");
  AddIndex(cls, "byAge", MemberEntry("age"));
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(cls->GetState(), NxREADYFORWORK);
  ASSERT_EQ(cls->GetNumDefIdxParms(), 1u);
  NxIndexMP* byAge = PathNamed(cls, "byAge");
  ASSERT_NE(byAge, nullptr);
  EXPECT_EQ(byAge->logicalIndexId, 3);
  EXPECT_NE(cls->GetClassFlags() & NxCLASSFLAG_INDEX_INCOMPLETE, 0)
      << "an index no class declares marks the class";
}

// A derived class keys its base's indexes in the base's bucket, read from
// its own records: the path's member number follows the derived layout.
TEST_F(IndexPaths, ADerivedClassKeysItsBasesIndexesFromItsOwnRecord) {
  NxMetaPersClass* base = dict.PersClass("Base", 120);
  dict.Basic(base, "age", Nx4B_T);
  AddIndex(base, "byAge", MemberEntry("age"));
  AddIndex(base, "byAgeAndAge", Compound({MemberEntry("age"), MemberEntry("age")}));
  NxMetaPersClass* derived = dict.PersClass("Derived", 121);
  dict.Base(derived, "Base");
  dict.Basic(derived, "title", NxSTRING_T);  // one more offset-table entry
  ASSERT_EQ(derived->Prepare(), 0);
  ASSERT_EQ(base->GetState(), NxREADYFORWORK);
  ASSERT_EQ(derived->GetNumDefIdxParms(), 2u);

  NxIndexMP* own = PathNamed(base, "byAge");
  NxIndexMP* inherited = PathNamed(derived, "byAge");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(inherited, nullptr);
  EXPECT_NE(inherited, own);
  EXPECT_EQ(inherited->owningClassHandle, base->GetHandle());
  EXPECT_EQ(inherited->classHandle, derived->GetHandle());
  EXPECT_EQ(inherited->logicalIndexId, own->logicalIndexId);
  EXPECT_EQ(inherited->memberNumber, ParamOf(derived, "age")->GetDiskOffset());
  EXPECT_NE(inherited->memberNumber, own->memberNumber);

  NxIndexCompoundMP* compound = PathNamed(derived, "byAgeAndAge")->cast2NxIndexCompoundMP();
  ASSERT_NE(compound, nullptr);
  NxIndexMP* part = nullptr;
  ASSERT_EQ(compound->GetComponent(part, 1, NxSTART), 0);
  EXPECT_EQ(part->parent, compound);
  EXPECT_EQ(part->memberNumber, ParamOf(derived, "age")->GetDiskOffset());
}

// An explicit full-text path holds its member resolved in the class, so
// that the member path an application names finds it; the path a derived
// class inherits shares it, and a second preparation keeps it valid.
TEST_F(IndexPaths, AFullTextPathHoldsItsResolvedMemberPath) {
  NxMetaPersClass* base = dict.PersClass("Noted", 130);
  dict.Basic(base, "note", NxSTRING_T);
  auto* entry = new NxIdxFulltextEntry;
  entry->membername = "note";
  ASSERT_EQ(entry->parameters.Append("explicit", "true", 0), 0);
  AddIndex(base, "byNote", entry);
  NxMetaPersClass* derived = dict.PersClass("Annotated", 131);
  dict.Base(derived, "Noted");
  ASSERT_EQ(derived->Prepare(), 0);

  NxIndexFulltextMP* own = PathNamed(base, "byNote")->cast2NxIndexFulltextMP();
  NxIndexFulltextMP* inherited = PathNamed(derived, "byNote")->cast2NxIndexFulltextMP();
  ASSERT_NE(own, nullptr);
  ASSERT_NE(inherited, nullptr);
  EXPECT_TRUE(own->IsExplicit());
  ASSERT_NE(own->memberPath, nullptr);
  EXPECT_EQ(inherited->memberPath, own->memberPath);
  EXPECT_TRUE(own->memberPath->IsSameAs("note", base));
  NxMemberPath named;
  ASSERT_EQ(derived->ResolveMember("note", named, 0, nullptr), 0);
  EXPECT_TRUE(named == *own->memberPath) << "resolved from the derived class";

  NxIndexDesc* link = nullptr;
  ASSERT_EQ(base->GetIdxDesc(link, 0, NxSTART), 0);
  ASSERT_EQ(link->Prepare(base), 0);
  EXPECT_TRUE(inherited->memberPath->IsSameAs("note", base)) << "refilled in place";
}

}  // namespace
