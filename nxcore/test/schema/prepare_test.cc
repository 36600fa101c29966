// Preparing classes: the record layout of the class part (offset table,
// fixed and variable members), inherited parameters, automatic values,
// compiled layouts from a factory table and the canonic layout of generic
// classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/schema/link_dict.h"
#include "nxcore/test/schema/person_class.h"

namespace {

using nxtest::LinkDict;
using nxtest::Person;

// Builds small class descriptions in a test dictionary, prepares them and checks the resulting
// parameters, sizes and states. A test adds classes and members first and calls Prepare
// afterwards, since the layout comes from the members present at that time. Two helpers flatten a
// class's parameters into vectors, so that content and order can be compared together. Classes
// without a bound factory entry get canonic memory offsets, while Person is bound through a
// factory table and takes its offsets from the compiled fields. Refusals are checked by error code
// and also by the state the description is left in.
struct Layout {
  u32 memOffset;
  u32 diskOffset;
};

// Walks the parameters by index, so the entries stand in parameter order with inherited ones
// first. The offsets are copied, so the result stays usable if the class is prepared again.
std::vector<Layout> LayoutOf(NxMetaClass* cls) {
  std::vector<Layout> out;
  for (u32 k = 0; k < cls->GetNumMemberParams(); ++k) {
    NxMemberParam* p = cls->GetMemberParamAt(k);
    out.push_back({p->GetMemOffset(), p->GetDiskOffset()});
  }
  return out;
}

// Goes from the parameter to its member, so a member that received no parameter is missing from
// the result. That is how the tests detect skipped members.
std::vector<std::string> NamesOf(NxMetaClass* cls) {
  std::vector<std::string> out;
  for (u32 k = 0; k < cls->GetNumMemberParams(); ++k) {
    out.push_back(cls->GetMemberParamAt(k)->GetMember()->GetMemberName().StrGet());
  }
  return out;
}

// GoogleTest constructs the fixture anew for each test, so class numbers such as 100 can be reused
// from one test to the next.
class Prepare : public ::testing::Test {
 protected:
  LinkDict dict;
};

// The 4-byte table comes first, so `a` takes bytes 4 to 7 and `b` bytes 8 and 9, which makes 10 in
// all. The fixed parameter size leaves out the table: 4 + 2 = 6.
TEST_F(Prepare, FixedMembersFollowTheOffsetTable) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "a", Nx4B_T);
  dict.Basic(cls, "b", Nx2B_T);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(cls->GetState(), NxREADYFORWORK);
  EXPECT_EQ(cls->GetDiskSizeAttr(), NxFIXED_DISK_SIZE);
  EXPECT_EQ(cls->GetDiskSize(), 10u) << "a table of one entry, then 4 and 2 bytes";
  ASSERT_EQ(cls->GetNumMemberParams(), 2u);
  EXPECT_EQ(LayoutOf(cls)[0].diskOffset, 4u);
  EXPECT_EQ(LayoutOf(cls)[1].diskOffset, 8u);
  EXPECT_EQ(cls->GetFixedParamSize(), 6u);
}

// The string adds a second table entry, so the table grows from 4 to 8 bytes and the fixed members
// move from 4 and 8 to 8 and 12. For a variable member the disk offset is the place of its table
// entry, not of its data. The class size is 0 because it depends on the stored value.
TEST_F(Prepare, AVariableMemberMakesTheClassVariableAndMovesTheFixedOnes) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "a", Nx4B_T);
  dict.Basic(cls, "b", Nx2B_T);
  dict.Basic(cls, "s", NxSTRING_T);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(cls->GetDiskSizeAttr(), NxVARIABLE_DISK_SIZE);
  EXPECT_EQ(cls->GetDiskSize(), 0u);
  EXPECT_EQ(cls->GetNumVarParams(), 1u);
  const std::vector<Layout> layout = LayoutOf(cls);
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].diskOffset, 8u) << "behind a table of two entries";
  EXPECT_EQ(layout[1].diskOffset, 12u);
  EXPECT_EQ(layout[2].diskOffset, 0u) << "the first entry of the table";
}

// Only `a` is stored: a 4-byte table plus 4 bytes of value give 8.
TEST_F(Prepare, StaticAndTransientMembersTakeNoParameter) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "a", Nx4B_T);
  dict.Basic(cls, "t", Nx4B_T, NxTRANSIENTQUALIFIER);
  // The storage class is set through the returned member and has to be in place before Prepare
  // selects the parameters.
  dict.Basic(cls, "s", Nx4B_T)->SetStorageClass(NxSTATIC);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(NamesOf(cls), (std::vector<std::string>{"a"}));
  EXPECT_EQ(cls->GetDiskSize(), 8u);
}

// Only the derived class is prepared by the test; the base becomes ready along the way. The
// inherited `x` lies at 4 and the own `y` at 8, behind one common table.
TEST_F(Prepare, BaseParametersComeFirst) {
  NxMetaPersClass* base = dict.PersClass("B", 100);
  dict.Basic(base, "x", Nx4B_T);
  NxMetaPersClass* cls = dict.PersClass("D", 101);
  dict.Base(cls, "B");
  dict.Basic(cls, "y", Nx2B_T);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(base->GetState(), NxREADYFORWORK);
  EXPECT_EQ(NamesOf(cls), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cls->GetNumInheritedParams(), 1u);
  EXPECT_EQ(LayoutOf(cls)[0].diskOffset, 4u);
  EXPECT_EQ(LayoutOf(cls)[1].diskOffset, 8u);
  EXPECT_EQ(cls->GetDiskSize(), 10u);
  // The inherited parameter is the class's own copy.
  EXPECT_NE(cls->GetMemberParamAt(0), base->GetMemberParamAt(0));
  // The copies still refer to one member description, so a member can be recognised across base
  // and derived class by its pointer.
  EXPECT_EQ(cls->GetMemberParamAt(0)->GetMember(), base->GetMemberParamAt(0)->GetMember());
}

// Same classes as in the test before, but the transient base keeps `x` out of the layout.
TEST_F(Prepare, ATransientBaseContributesNoParameters) {
  NxMetaPersClass* base = dict.PersClass("B", 100);
  dict.Basic(base, "x", Nx4B_T);
  NxMetaPersClass* cls = dict.PersClass("D", 101);
  dict.Base(cls, "B", NxTRANSIENTINHERITED);
  dict.Basic(cls, "y", Nx2B_T);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(NamesOf(cls), (std::vector<std::string>{"y"}));
}

// Both paths to A are virtual, so `a` appears once and first. The size is a 4-byte table plus four
// members of 4 bytes, 20 in all; a second copy of `a` would make it 24.
TEST_F(Prepare, ADiamondBaseGivesItsParametersOnce) {
  NxMetaPersClass* top = dict.PersClass("A", 100);
  dict.Basic(top, "a", Nx4B_T);
  NxMetaPersClass* left = dict.PersClass("B", 101);
  dict.Base(left, "A", NxVIRTUAL_INHERITED);
  dict.Basic(left, "b", Nx4B_T);
  NxMetaPersClass* right = dict.PersClass("C", 102);
  dict.Base(right, "A", NxVIRTUAL_INHERITED);
  dict.Basic(right, "c", Nx4B_T);
  NxMetaPersClass* bottom = dict.PersClass("D", 103);
  dict.Base(bottom, "B");
  dict.Base(bottom, "C");
  dict.Basic(bottom, "d", Nx4B_T);
  dict.generic = 1;
  ASSERT_EQ(bottom->Prepare(), 0);
  EXPECT_NE(bottom->GetClassAttr() & NxDIAMOND_INHERITED, 0);
  EXPECT_EQ(NamesOf(bottom), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(bottom->GetDiskSize(), 4u + 4 * 4);
}

// Automatic values.

TEST_F(Prepare, InvalidAutomaticValuesLeaveTheClassUnprepared) {
  // In the first and last rows each member would be valid alone and the pair is refused. In the
  // middle rows the first member is at fault by its type, and the second has no automatic value.
  const struct {
    const char* what;
    char first;
    u32 firstBits;
    char second;
    u32 secondBits;
  } cases[] = {
      {"two increment members", Nx4B_T, NxINCREMENTONCREATE, Nx4B_T, NxINCREMENTONCREATE},
      {"an increment on a string", NxSTRING_T, NxINCREMENTONCREATE, Nx4B_T, 0},
      {"a time stamp on a number", Nx4B_T, NxTIMESTAMPONCREATE, Nx4B_T, 0},
      {"two time stamps", NxDATIME_T, NxTIMESTAMPONCREATE, NxDATIME_T, NxTIMESTAMPONCREATE},
  };
  // The rows share one dictionary, so each class gets a number of its own.
  u16 number = 100;
  for (const auto& c : cases) {
    NxMetaPersClass* cls = dict.PersClass("A", number++);
    dict.Basic(cls, "first", c.first, c.firstBits);
    dict.Basic(cls, "second", c.second, c.secondBits);
    EXPECT_EQ(cls->Prepare(), ERR_NX_AUTO_VALUE_INVALID) << c.what;
    EXPECT_NE(cls->GetState(), NxREADYFORWORK) << c.what;
    EXPECT_EQ(cls->GetNumMemberParams(), 0u) << c.what << ": nothing half-built stays";
  }
}

// The limit of one applies to each kind separately: an increment and a time stamp may stand side
// by side.
TEST_F(Prepare, OneIncrementAndOneTimeStampAreValid) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "n", Nx4B_T, NxINCREMENTONCREATE);
  dict.Basic(cls, "when", NxDATIME_T, NxTIMESTAMPONCREATE);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_NE(cls->GetClassAttr() & NxAUTOVALUE_MEMBER, 0);
}

// Version 2327 is the lowest accepted here for a writer, and 2326 is refused in both writing
// modes. A reader is accepted with 2326 because the check depends on the open mode as well.
TEST_F(Prepare, AWriterNeedsADictionaryThatKnowsAutomaticValues) {
  const struct {
    unsigned short mode;
    u32 version;
    int expected;
  } cases[] = {
      {NxOPEN_RW, 2326, ERR_NX_DICTIONARY_VERSION},
      {NxOPEN_EXCLUSIVE, 2326, ERR_NX_DICTIONARY_VERSION},
      {NxOPEN_RW, 2327, 0},
      {NxOPEN_READ, 2326, 0},
  };
  u16 number = 100;
  for (const auto& c : cases) {
    // Mode and version belong to the shared dictionary, so every row sets both before its class is
    // prepared.
    dict.SetOpenMode(c.mode);
    dict.dbVersion = c.version;
    NxMetaPersClass* cls = dict.PersClass("A", number++);
    dict.Basic(cls, "n", Nx4B_T, NxINCREMENTONCREATE);
    EXPECT_EQ(cls->Prepare(), c.expected) << c.mode << " " << c.version;
    // A refused class stays unprepared, so that every use is refused.
    EXPECT_EQ(cls->GetState() == NxREADYFORWORK, c.expected == 0);
  }
}

// Compiled layouts.

class CompiledPrepare : public Prepare {
 protected:
  // Person bound as the dictionary's own factory table binds it.
  NxMetaPersClass* MakePerson() {
    NxMetaPersClass* cls = dict.PersClass("Person", 100);
    // The order of these members must match Person::FieldOffset, which takes index 0 for age and 1
    // for name. Swapped, each would get the other's offset.
    dict.Basic(cls, "age", Nx4B_T);
    dict.Basic(cls, "name", NxSTRING_T);
    // The table has to be in the dictionary before the binding, and the binding has to precede the
    // caller's Prepare.
    dict.factories = table_;
    NxBindFactoryEntry(cls, &dict);
    return cls;
  }
  // One entry for Person, then the all-null entry that ends the table. The entry carries the
  // compiled size, which the prepared class is expected to keep.
  const NxFactoryTab table_[2] = {{&Person::Identifier(), &Person::Make, &Person::NxOffsets,
                                   nullptr, &Person::Destroy, {0, 0, 0, 0, 0}, sizeof(Person), 0,
                                   nullptr},
                                  nxtest::kFactoryEnd};
};

TEST_F(CompiledPrepare, OffsetsAreTheFieldsOfTheCompiledClass) {
  // Person::NxOffsets compares the whole identifier, including the schema name. The dictionary
  // must therefore carry Person's schema name, or the function answers 0xFFFFFFFF.
  dict.SetAssocName(&nxtest::PersonSchema());
  NxMetaPersClass* cls = MakePerson();
  ASSERT_NE(cls->offsetsFunc, nullptr);
  ASSERT_EQ(cls->Prepare(), 0);
  const std::vector<Layout> layout = LayoutOf(cls);
  ASSERT_EQ(layout.size(), 2u);
  // Expected offsets are measured on a real Person, so the test does not depend on how the
  // compiler arranges the class.
  EXPECT_EQ(layout[0].memOffset, Person::FieldOffset(0));
  EXPECT_EQ(layout[1].memOffset, Person::FieldOffset(1));
  EXPECT_EQ(cls->GetMemSize(), sizeof(Person)) << "a compiled class keeps its own size";

  // The counters are static and keep their values across tests in the same process, so the test
  // compares against the values read here.
  const int made = Person::made;
  const int destroyed = Person::destroyed;
  NxPtr2SurrTuple* tuple = nullptr;
  void* instance = cls->Make(nullptr, nullptr, tuple, nullptr);
  ASSERT_NE(instance, nullptr);
  cls->DestroyObject(instance);
  EXPECT_EQ(Person::made, made + 1);
  EXPECT_EQ(Person::destroyed, destroyed + 1);
}

// The offsets function is bound in spite of the foreign schema name. The failure therefore comes
// from the identifier it compares, not from a missing function.
TEST_F(CompiledPrepare, AnotherSchemasClassGetsNoOffsets) {
  static const NxString other("other.dict");
  dict.SetAssocName(&other);
  NxMetaPersClass* cls = MakePerson();
  ASSERT_NE(cls->offsetsFunc, nullptr);
  // Runs the steps of preparation one by one, with the base version called explicitly, to see the
  // offset step's own error. The complete Prepare below reports the same mismatch as
  // ERR_NX_CLASSDESC_NOT_LINKED.
  ASSERT_EQ(cls->NxMetaType::Prepare(), 0);
  ASSERT_EQ(cls->CreateMemberParams(), 0);
  EXPECT_EQ(cls->PrepareOffsets(), ERR_NX_INTERNAL_ERROR);

  // A fresh description for the complete run, since the first has already been taken through
  // single steps. MakePerson left the factory table in the dictionary, so binding works without
  // setting it again.
  NxMetaPersClass* again = dict.PersClass("Person", 100);
  dict.Basic(again, "age", Nx4B_T);
  NxBindFactoryEntry(again, &dict);
  EXPECT_EQ(again->Prepare(), ERR_NX_CLASSDESC_NOT_LINKED);
  EXPECT_NE(again->GetState(), NxREADYFORWORK);
}

// Generic classes.

TEST_F(Prepare, AGenericClassGetsTheCanonicLayout) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "n", Nx4B_T);
  dict.Basic(cls, "s", NxSTRING_T);
  // No factory entry was bound, and this is what makes the class generic.
  ASSERT_EQ(cls->offsetsFunc, nullptr);
  ASSERT_EQ(cls->Prepare(), 0);
  const std::vector<Layout> layout = LayoutOf(cls);
  // `n` fills bytes 0 to 3 and is padded by 4, so the string starts at 8. The total of 24 also
  // fixes the size of NxString at 16.
  EXPECT_EQ(layout[0].memOffset, 0u);
  EXPECT_EQ(layout[1].memOffset, 8u) << "rounded up to 8";
  EXPECT_EQ(cls->GetMemSize(), 8u + sizeof(NxString));
  EXPECT_EQ(cls->GetMemSize(), 24u);
}

// The padding is what is missing up to the next multiple of 8: 1 needs 7, 8 needs nothing and 9
// needs 7 again.
TEST_F(Prepare, CanonicPaddingRoundsUpToEight) {
  const struct {
    int n;
    u32 pad;
  } cases[] = {{0, 0}, {1, 7}, {4, 4}, {7, 1}, {8, 0}, {9, 7}, {24, 0}};
  for (const auto& c : cases) EXPECT_EQ(CanonicPadding(c.n), c.pad) << c.n;
}

TEST_F(Prepare, CanonicOffsetsOnlyForAClassBeingPrepared) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  NxTypeMember* m = dict.Basic(cls, "n", Nx4B_T);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(NxCanonicObject::NxOffsets(cls, m), 0xFFFFFFFFu) << "already prepared";
  EXPECT_EQ(NxCanonicObject::NxOffsets(nullptr, m), 0xFFFFFFFFu);
  // Setting the state by hand makes the class accept placements again. It still has the 8 bytes of
  // its first layout, 4 for `n` plus 4 of padding, so the member is placed behind them.
  cls->SetState(NxPREPARING);
  EXPECT_EQ(NxCanonicObject::NxOffsets(cls, m), 8u) << "behind the class's 8 bytes";
  // A member it cannot place makes the layout fail.
  cls->SetState(NxREADYFORWORK);
  EXPECT_EQ(cls->PrepareOffsets(), ERR_NX_INTERNAL_ERROR);
}

// Canonic offsets are handed out behind the current memory size, so that size must start over.
// Continuing from 24 would put `n` at 24 and the string at 32 instead of 8.
TEST_F(Prepare, AGenericClassIsLaidOutAfreshWhenPreparedAgain) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "n", Nx4B_T);
  dict.Basic(cls, "s", NxSTRING_T);
  ASSERT_EQ(cls->Prepare(), 0);
  cls->SetStateUndefined();
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(LayoutOf(cls)[1].memOffset, 8u);
  EXPECT_EQ(cls->GetMemSize(), 24u);
}

TEST_F(Prepare, CanonicFactorySizes) {
  const NxCanonicFactoryTab& t = CanonicFactory();
  EXPECT_EQ(t.offsets, &NxCanonicObject::NxOffsets);
  // Sizes that are multiples of 8 keep whatever follows such a part on an 8-byte boundary.
  for (int k = 0; k < NxCANONIC_SIZE_COUNT; ++k) {
    EXPECT_GT(t.sizes[k], 0u) << k;
    EXPECT_EQ(t.sizes[k] % 8, 0u) << k;
  }
  EXPECT_EQ(t.sizes[NxCANONIC_LIST_REP], sizeof(NxBasicList));
  EXPECT_EQ(CanonicSetSize(NxLSET), t.sizes[NxCANONIC_LSET]);
  // A set kind without a canonic size answers 0, so callers must not take 0 for a usable size.
  EXPECT_EQ(CanonicSetSize(NxALLSET), 0u);
  EXPECT_EQ(t.makePersContainer, &MakeNxCanonicPersContainer);
  // A generic container's part is the list, tree or array of its kind.
  const struct {
    u32 kind;
    u32 size;
  } parts[] = {{NxBASIC_LIST, t.sizes[NxCANONIC_LIST_REP]},
               {NxBASIC_TREE, t.sizes[NxCANONIC_TREE_REP]},
               {NxBASIC_ARRAY, t.sizes[NxCANONIC_ARRAY_REP]},
               {0, 0},
               {4, 0}};
  // The kinds 0 and 4 name no list, tree or array and give 0.
  for (const auto& p : parts) EXPECT_EQ(CanonicContainerSize(p.kind), p.size) << p.kind;
}

// Equal pointers show that the second call did not rebuild the parameters, so a parameter pointer
// taken earlier remains valid.
TEST_F(Prepare, APreparedClassIsNotPreparedTwice) {
  NxMetaPersClass* cls = dict.PersClass("A", 100);
  dict.Basic(cls, "n", Nx4B_T);
  ASSERT_EQ(cls->Prepare(), 0);
  NxMemberParam* first = cls->GetMemberParamAt(0);
  ASSERT_EQ(cls->Prepare(), 0);
  EXPECT_EQ(cls->GetMemberParamAt(0), first);
}

TEST_F(Prepare, WithoutDictionaryNothingPrepares) {
  NxMetaPersClass loose;
  EXPECT_EQ(loose.Prepare(), ERR_NX_NOT_ASSIGNED);
  NxMetaNonPersClass looseEmbedded;
  EXPECT_EQ(looseEmbedded.Prepare(), ERR_NX_NOT_ASSIGNED);
}

}  // namespace

namespace {

// The stored and memory sizes of each member kind.
TEST_F(Prepare, MemberSizesByKind) {
  NxMetaNonPersClass* embedded = dict.Add(new NxMetaNonPersClass(), "Point", 100);
  dict.Basic(embedded, "x", Nx4B_T);
  NxMetaPersClass* target = dict.PersClass("Target", 101);
  auto* ref = dict.Add(new NxMetaOnDemand(), "TargetOnDemand", 102);
  NxString targetName("Target");
  ref->SetLinkName(targetName);
  auto* numbers = dict.Add(new NxMetaTypeSet(), "Numbers", 103);
  numbers->SetTypeId(static_cast<u8>(Nx4B_T));
  (void)target;

  NxMetaPersClass* cls = dict.PersClass("Owner", 104);
  NxTypeMember* array = dict.Basic(cls, "array", Nx4B_T);
  // The array stores its items in place: 3 items of 4 bytes give 12 on disk and in memory.
  array->SetModifier(NxARRAYMODIFIER);
  array->SetNumArrItems(3);
  auto* pointer = dict.Member<NxPersClassMember>(cls, "pointer", "Target");
  // Indirect access turns the member into a pointer: 8 bytes in memory and a reference on disk,
  // whatever the size of Target.
  pointer->SetAccMeth(NxINDIRECT);
  auto* point = dict.Member<NxNonPersClassMember>(cls, "point", "Point");
  auto* onDemand = dict.Member<NxOnDemandMember>(cls, "ref", "TargetOnDemand");
  auto* set = dict.Member<NxContainerMember>(cls, "numbers", "Numbers");
  ASSERT_EQ(cls->Prepare(), 0);

  // The embedded Point brings its own table to disk, 4 + 4 = 8, while in memory its 4 bytes are
  // padded to 8. The set has disk size 0 because its length varies with its content.
  const struct {
    NxMember* m;
    u32 diskKind;
    u32 diskSize;
    u32 memSize;
  } cases[] = {
      {array, NxFIXED_DISK_SIZE, 12, 12},
      {pointer, NxFIXED_DISK_SIZE, NxRefLen(&dict, 1), 8},
      {point, NxFIXED_DISK_SIZE, 8, 8},  // the embedded class's table and value
      {onDemand, NxFIXED_DISK_SIZE, NxRefLen(&dict, 1), CanonicFactory().sizes[NxCANONIC_ONDEMAND]},
      {set, NxVARIABLE_DISK_SIZE, 0, CanonicSetSize(NxCSET)},
  };
  for (const auto& c : cases) {
    const char* name = c.m->GetMemberName().StrGet();
    EXPECT_EQ(c.m->GetState(), NxREADYFORWORK) << name;
    EXPECT_EQ(c.m->GetDiskSizeAttr(), c.diskKind) << name;
    EXPECT_EQ(c.m->GetDiskSize(), c.diskSize) << name;
    EXPECT_EQ(c.m->GetMemSize(), c.memSize) << name;
  }
  // The rows above take their expected value from this same function, so a length of 0 would pass
  // there unnoticed.
  EXPECT_GT(NxRefLen(&dict, 1), 0u);
  EXPECT_EQ(embedded->GetState(), NxREADYFORWORK);
  // One variable member, the set, is enough to make the whole owner variable.
  EXPECT_EQ(cls->GetDiskSizeAttr(), NxVARIABLE_DISK_SIZE);
}

// Two increment members make Broken fail to prepare. The member that embeds it answers 0 all the
// same and stays linked, so success has to be read from the state and not from the result alone.
TEST_F(Prepare, AMemberOfAnUnpreparableEmbeddedClassStaysLinked) {
  NxMetaNonPersClass* broken = dict.Add(new NxMetaNonPersClass(), "Broken", 100);
  dict.Basic(broken, "a", Nx4B_T, NxINCREMENTONCREATE);
  dict.Basic(broken, "b", Nx4B_T, NxINCREMENTONCREATE);
  NxMetaPersClass* cls = dict.PersClass("Owner", 101);
  auto* m = dict.Member<NxNonPersClassMember>(cls, "m", "Broken");
  // The member is prepared directly and not through its class, so the linking has to be done
  // first.
  ASSERT_EQ(cls->Link(0), 0);
  EXPECT_EQ(m->Prepare(), 0);
  EXPECT_EQ(m->GetState(), NxLINKED);
  EXPECT_EQ(broken->GetState(), NxLINKED);
}

}  // namespace
