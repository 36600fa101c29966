// Description factories: members, index paths, sets and references made
// from their parameters, the default system type descriptions of a new
// dictionary, and the static records of the system classes, which link
// and prepare as generic classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypefactory.h"
#include "inc/nxsystemclasses.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::LinkDict;

// A null string pointer becomes the empty string, because constructing a std::string from null is
// undefined; unset names can then be compared like other text.
std::string Name(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

TEST(MemberFactory, KindsArraysAndModifiers) {
  // Kinds 3 and 16 must yield no member. Their isKind is null, so the loop below has to leave such
  // a row before it calls the check.
  const struct {
    u32 kind;
    bool made;
    bool (*isKind)(NxMember*);
  } kinds[] = {
      {NxFACTORY_ONDEMAND, true, [](NxMember* m) { return m->cast2NxOnDemandMember() != nullptr; }},
      {NxFACTORY_NONPERSCLASS, true,
       [](NxMember* m) { return m->cast2NxNonPersClassMember() != nullptr; }},
      {NxFACTORY_PERSCLASS, true, [](NxMember* m) { return m->cast2NxPersClassMember() != nullptr; }},
      {NxFACTORY_CONTAINER, true, [](NxMember* m) { return m->cast2NxContainerMember() != nullptr; }},
      {3, false, nullptr},
      {16, false, nullptr},
  };
  for (const auto& k : kinds) {
    // This constructor takes a link name and an access method beside the kind. Two modifiers are
    // passed in, and just NxDEPENDQUALIFIER may be left on the member made.
    NxMemberFactory f(2, NxDEFAULT, NxDEPENDQUALIFIER | NxINCREMENTONCREATE, k.kind, "Target",
                      NxINDIRECT, "m", 0);
    NxMember* m = f.NewMember(nullptr);
    EXPECT_EQ(m != nullptr, k.made) << k.kind;
    // Leaves both for an expected refusal and for an unexpected one, which the line above has
    // already reported; nothing was made, so nothing is deleted.
    if (m == nullptr) continue;
    EXPECT_TRUE(k.isKind(m)) << k.kind;
    EXPECT_EQ(Name(m->GetLinkName()), "Target");
    EXPECT_EQ(Name(m->GetMemberName()), "m");
    EXPECT_EQ(m->GetAccMeth(), NxINDIRECT);
    EXPECT_EQ(m->GetAccSpec(), 2u);
    EXPECT_EQ(m->GetModifier(), NxDEPENDQUALIFIER) << "higher bits start cleared";
    delete m;
  }

  // An item count of 0 is read together with the modifier. Without NxARRAYMODIFIER it means one
  // plain item, so 0 becomes 1 and IsArray is false; with it the count stays 0 and the member is
  // still an array. A count of 4096 makes an array without any modifier.
  const struct {
    u32 modifier;
    u32 items;
    u32 expectedItems;
    bool array;
  } arrays[] = {
      {0, 4096, 4096, true},
      {0, 0, 1, false},
      {NxARRAYMODIFIER, 0, 0, true},
      {NxONDEMANDQUALIFIER, 0, 1, false},
  };
  for (const auto& a : arrays) {
    // The form for plain types has no link name and no access method; the member comes out as
    // NxDIRECT.
    NxMemberFactory f(1, NxDEFAULT, a.modifier, NxCHAR_T, "data", a.items);
    NxMember* m = f.NewMember(nullptr);
    ASSERT_NE(m, nullptr);
    NxTypeMember* typed = m->cast2NxTypeMember();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetTypeId(), static_cast<u8>(NxCHAR_T));
    EXPECT_EQ(m->GetAccMeth(), NxDIRECT);
    EXPECT_EQ(m->GetNumArrItems(), a.expectedItems) << a.items;
    EXPECT_EQ(m->IsArray(), a.array) << a.items;
    // Both sides are masked, so this checks one bit: set in the last row, clear in the other
    // three, whatever else the factory does to the modifier.
    EXPECT_EQ(m->GetModifier() & NxONDEMANDQUALIFIER, a.modifier & NxONDEMANDQUALIFIER);
    delete m;
  }
}

TEST(IndexFactory, PathsAndSharedDefinitions) {
  const char* const path[] = {"a", "b", "c"};
  // A path of three names becomes a chain of three entries. Each leading name gives a class entry
  // whose pSubEntry is the next step, and the last gives a member entry, which carries the
  // significance 7.
  NxIndexMemberFactory deep(3, path, 7);
  NxIdxEntry* first = deep.NewIndexMember(nullptr);
  auto* a = dynamic_cast<NxIdxClassEntry*>(first);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Name(a->membername), "a");
  auto* b = dynamic_cast<NxIdxClassEntry*>(a->pSubEntry);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Name(b->membername), "b");
  auto* c = dynamic_cast<NxIdxMemberEntry*>(b->pSubEntry);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Name(c->membername), "c");
  EXPECT_EQ(c->GetSignificance(), 7u);
  delete first;

  const char* const one[] = {"n"};
  NxIndexMemberFactory single(1, one, 4);
  // The same part factory may stand in the list twice. Two parts are what make the root a compound
  // entry, checked through GetIdxEntry below.
  NxIndexMemberFactory* parts[] = {&single, &single};
  NxIndexFactory compound("byN", "Owner", 2, parts);
  NxIndexDesc* i1 = compound.NewIndex(nullptr);
  // The second call makes a new NxIndexDesc but reuses the definition of the first, so the
  // factory's descriptions are not independent of each other.
  NxIndexDesc* i2 = compound.NewIndex(nullptr);
  ASSERT_NE(i1, nullptr);
  ASSERT_NE(i2, nullptr);
  EXPECT_NE(i1, i2);
  EXPECT_EQ(i1->desc, i2->desc) << "one definition shared";
  EXPECT_EQ(Name(i1->indexname), "byN");
  EXPECT_EQ(Name(i1->desc->linkname), "Owner");
  NxIdxEntry* root = nullptr;
  ASSERT_EQ(i1->desc->GetIdxEntry(root), 0);
  EXPECT_NE(root->cast2NxIdxCompoundEntry(), nullptr);
  // The definition has one owner.
  i2->desc = nullptr;
  // With its desc cleared, i2 goes without touching the definition, which i1 still points to and
  // takes with it. Leaving both pointers set would have the shared definition deleted twice.
  delete i2;
  delete i1;
}

TEST(TypeFactory, SetsAndReferences) {
  // The link and method columns are derived, not passed in. All rows name "Point", but the
  // on-demand kind links to "PointOnDemand", the reference type in between. The persistent kind
  // gets indirect items, the other two direct ones.
  const struct {
    u32 kind;
    const char* link;
    NxAccessMethod method;
    bool (*isKind)(NxMetaType*);
  } cases[] = {
      {NxFACTORY_NONPERSCLASS, "Point", NxDIRECT,
       [](NxMetaType* d) { return d->cast2NxMetaNonPersClassSet() != nullptr; }},
      {NxFACTORY_PERSCLASS, "Point", NxINDIRECT,
       [](NxMetaType* d) { return d->cast2NxMetaPersClassSet() != nullptr; }},
      {NxFACTORY_ONDEMAND, "PointOnDemand", NxDIRECT,
       [](NxMetaType* d) { return d->cast2NxMetaOnDemandSet() != nullptr; }},
  };
  for (const auto& c : cases) {
    // NxUNDEFINED_ACC_METH leaves the choice of the item access method to the factory, which takes
    // it from the kind.
    NxMetaSetFactory f(NxClassId(300, 1), NxLSET, NxUNDEFINED_ACC_METH, c.kind, "Point", "Points");
    NxMetaType* made = f.NewType(nullptr);
    ASSERT_NE(made, nullptr) << c.kind;
    EXPECT_TRUE(c.isKind(made)) << c.kind;
    NxMetaSet* set = made->cast2NxMetaSet();
    EXPECT_EQ(Name(set->GetLinkName()), c.link);
    EXPECT_EQ(set->GetItemAccMeth(), c.method);
    EXPECT_EQ(set->GetSetType(), NxLSET);
    EXPECT_EQ(Name(set->GetTypeName()), "Points");
    EXPECT_EQ((set->GetDescId() != NxClassId(300, 1)), 0);
    delete made;
  }
  // A kind that fits no set gives null even though the access method is stated, so callers must
  // check the result of NewType.
  NxMetaSetFactory unknown(NxClassId(300, 0), NxCSET, NxDIRECT, 8, "Point", "Points");
  EXPECT_EQ(unknown.NewType(nullptr), nullptr);

  // Given a basic type instead of a kind, the factory makes a type set. Such a set refers to no
  // class, so the link name passed is dropped and stays empty.
  NxMetaSetFactory numbers(NxClassId(301, 0), NxHSET, Nx4B_T, "ignored", "Numbers");
  NxMetaType* made = numbers.NewType(nullptr);
  ASSERT_NE(made, nullptr);
  ASSERT_NE(made->cast2NxMetaTypeSet(), nullptr);
  EXPECT_EQ(made->cast2NxMetaTypeSet()->GetTypeId(), static_cast<u8>(Nx4B_T));
  EXPECT_TRUE(made->cast2NxMetaTypeSet()->GetLinkName().IsEmpty());
  delete made;

  // The reference builds its own name, "Point" plus "OnDemand", and links to the bare class. That
  // is the name an on-demand set links to, so the chain runs from set to reference to class.
  NxMetaOnDemandFactory ref(NxClassId(302, 0), "Point");
  made = ref.NewType(nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Name(made->GetTypeName()), "PointOnDemand");
  EXPECT_EQ(Name(made->GetLinkName()), "Point");
  delete made;
}

TEST(TypeFactory, AClassGetsItsBasesMembersIndexesAndAttributes) {
  LinkDict dict;
  NxInheritFactory base(0x3, "Base");
  NxInheritFactory* bases[] = {&base};
  NxMemberFactory n(1, NxDEFAULT, 0, Nx4B_T, "n", 0);
  // Kind 5 makes no member. It stands in the list to show that one such factory neither fails the
  // whole class nor leaves a gap: two factories go in, one member comes out.
  NxMemberFactory broken(1, NxDEFAULT, 0, 5u, "Nothing", NxDIRECT, "broken", 0);
  NxMemberFactory* members[] = {&n, &broken};
  const char* const path[] = {"n"};
  NxIndexMemberFactory key(1, path, 4);
  NxIndexMemberFactory* keys[] = {&key};
  NxIndexFactory index("byN", "Owner", 1, keys);
  NxIndexFactory* indexes[] = {&index};
  // Bases, members and indexes each come as a count followed by an array, so a count must not
  // exceed its array. The class below without any of them passes 0 and null three times.
  NxClassFactory factory(NxClassId(100, 0), 0x4, 1, "Owner", 0xFF, 1, bases, 2, members, 1,
                         indexes);
  NxMetaType* made = factory.NewType(&dict);
  ASSERT_NE(made, nullptr);
  NxMetaPersClass* cls = made->cast2NxMetaPersClass();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->GetClassAttr() & 0xFF, 0x7) << "bits 0x1, 0x2 and 0x4 only";
  // Asserted rather than expected, since the lines below read element 0 of the inherit set.
  ASSERT_EQ(cls->GetNumInherit(), 1u);
  EXPECT_EQ(cls->GetInheritSet().nts_Element(0)->GetAttr(), NxTRANSIENTINHERITED);
  EXPECT_EQ(cls->GetNumMember(), 1u) << "a member factory that makes nothing is left out";
  EXPECT_EQ(cls->GetNumIdxDescs(), 1u);
  EXPECT_EQ(cls->GetClassDict(), &dict) << "assigned to the dictionary";
  EXPECT_EQ(cls->GetInheritSet().nts_Element(0)->GetBase(), &dict);
  // NewType sets the class's dictionary, yet the test enters the class under its name and number
  // itself. It is not deleted here, unlike the types made with a null dictionary.
  dict.Add(cls, "Owner", 100);

  NxClassFactory embedded(NxClassId(101, 0), 0x2, 1, "Point", 0, 0, nullptr, 0, nullptr, 0,
                          nullptr);
  made = embedded.NewType(&dict);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->cast2NxMetaNonPersClass(), nullptr);
  dict.Add(made, "Point", 101);
}

TEST(TypeFactory, DefaultTypeDescriptionsOfANewDictionary) {
  LinkDict dict;
  ASSERT_EQ(NxMetaTypeFactory::MakeDefaultTypeDescs(&dict), 0);
  // The order matters: rows are compared by position, and the checks further down pick
  // descriptions 1, 8 and 16 by index.
  const struct {
    const char* name;
    u16 number;
  } expected[] = {
      {"NxObject", 0},           {"NxUser", 79},           {"NxUserOnDemand", 78},
      {"NxUserOnDemandCSet", 77}, {"NxIndividual", 75},     {"NxIndividualIndirectCSet", 74},
      {"NxGroup", 73},           {"NxGroupOnDemand", 72},  {"NxGroupOnDemandCSet", 71},
      {"NxRight", 89},           {"NxRightOnDemand", 88},  {"NxRightOnDemandCSet", 87},
      {"NxClassRight", 86},      {"NxAttributeRight", 85}, {"NxCluster", 98},
      {"NxClusterOnDemand", 97}, {"NxClusterOnDemandLSet", 96}, {"NxStorage", 95},
  };
  // The sizes must agree before the loop, which indexes dict.made by the length of the expected
  // list.
  ASSERT_EQ(dict.made.size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(Name(dict.made[k]->GetTypeName()), expected[k].name) << k;
    EXPECT_EQ(dict.made[k]->GetDescId().classNumber, expected[k].number) << k;
  }
  NxMetaClass* user = dict.made[1]->cast2NxMetaClass();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->GetNumMember(), 5u);
  NxMember* rights = nullptr;
  // Positions count from 0, so 4 from NxSTART is the last of the five members.
  ASSERT_EQ(user->GetMember(rights, 4, NxSTART), 0);
  EXPECT_EQ(Name(rights->GetLinkName()), "NxRightOnDemandCSet");
  EXPECT_NE(rights->GetModifier() & NxDEPENDQUALIFIER, 0u);
  EXPECT_EQ(Name(dict.made[8]->GetLinkName()), "NxGroupOnDemand");
  EXPECT_EQ(dict.made[16]->cast2NxMetaSet()->GetSetType(), NxLSET);

  // The whole list links and prepares.
  for (NxMetaType* d : dict.made) EXPECT_EQ(d->Prepare(), 0) << Name(d->GetTypeName());

  const size_t before = dict.made.size();
  ASSERT_EQ(NxMetaTypeFactory::MakeDefaultTypeDescs(&dict), 0);
  EXPECT_EQ(dict.made.size(), before) << "a dictionary with descriptions is left alone";
}

TEST(SystemClasses, IdentifiersByNumber) {
  int count = 0;
  // The table ends at an entry with a null name, and count is the number of entries before it.
  for (const NxSystemClassId* c = NxSystemClassIds; c->name != nullptr; ++c, ++count) {
    const NxClassId& id = NxSystemClassIdentifier(c->classNumber).GetLocalClassId();
    EXPECT_EQ(id.classNumber, c->classNumber) << c->name;
    EXPECT_EQ(id.version, 0) << c->name;
  }
  EXPECT_EQ(count, 33);
  EXPECT_EQ(NxSystemClassIdentifier(79).GetLocalClassId().classNumber, 79);
  // An unassigned number still returns an identifier, one with class number 0. NxObject bears 0
  // too in the default descriptions, so that number alone does not tell a miss from NxObject.
  EXPECT_EQ(NxSystemClassIdentifier(80).GetLocalClassId().classNumber, 0) << "80 is none";
}

// Every system class of the static records, with the references and sets
// its members name, links and prepares as a generic class.
TEST(SystemClasses, StaticRecordsLinkAndPrepareGenerically) {
  LinkDict dict;
  ASSERT_EQ(NxMetaTypeFactory::MakeDefaultTypeDescs(&dict), 0);
  // Keep NxObject and the references and sets; the classes come from the
  // static records.
  for (NxMetaType* d : dict.made) {
    // The default classes are hidden before their namesakes from the static records are adopted,
    // so that links resolve to the latter. References and sets are no classes, so the first test
    // spares them.
    if (d->cast2NxMetaClass() != nullptr && d->GetDescId().classNumber != 0) dict.Hide(d);
  }
  std::vector<NxMetaPersClass*> classes;
  for (const NxStaticSystemClass* const* r = NxStaticToolClassDescs; *r != nullptr; ++r) {
    auto* cls = new NxMetaPersClass();
    ASSERT_EQ(cls->ReadStaticDesc(*r), 0) << (*r)->className;
    // An unknown number would come back as 0, so this also shows that each record's class has an
    // identifier.
    EXPECT_EQ(cls->GetDescId().classNumber,
              NxSystemClassIdentifier(cls->GetDescId().classNumber).GetLocalClassId().classNumber);
    classes.push_back(dict.Adopt(cls));
  }
  ASSERT_EQ(classes.size(), 15u);
  // A second loop, because classes name each other: all of them must be in the dictionary before
  // the first one is prepared.
  for (NxMetaPersClass* cls : classes) {
    const std::string name = Name(cls->GetTypeName());
    EXPECT_EQ(cls->Prepare(), 0) << name;
    EXPECT_EQ(cls->GetState(), NxREADYFORWORK) << name;
    // Being prepared does not bring a make function: these classes are ready for work without
    // compiled code behind them.
    EXPECT_EQ(cls->makeFunc, nullptr) << name;
    EXPECT_EQ(cls->GetMemSize() % 8, 0u) << name;
  }
  // NxIndividual: the user's five members, then its password.
  NxMetaPersClass* individual = classes[8];
  // The index depends on the order of the records; the name check stops the test if that order
  // changes.
  ASSERT_EQ(Name(individual->GetTypeName()), "NxIndividual");
  EXPECT_EQ(individual->GetNumMemberParams(), 6u);
  // Of the 6 parameters 5 are inherited, matching the five members of NxUser, which leaves 1 of
  // its own.
  EXPECT_EQ(individual->GetNumInheritedParams(), 5u);
  // NxCluster: the transient flags take no parameter.
  EXPECT_EQ(classes[1]->GetNumMemberParams(), 2u);
  // The sum is 4104 bytes.
  EXPECT_EQ(classes[1]->GetDiskSize(), 4u + 4096u + 4u);
}

}  // namespace
