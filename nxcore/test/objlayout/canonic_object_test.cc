// Canonic objects: instances of classes laid out from their descriptions
// alone, made through the descriptions, read and written member by member,
// stored into records and loaded back, and destroyed with everything they
// hold (LeakSanitizer watches every case).
#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxquery.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "nxcore/test/objlayout/numbers_container.h"
#include "nxcore/test/objlayout/transfer_fixture.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::Body;
using nxtest::Item;

// Drops the version, so the tests compare class numbers alone.
u16 Number(const NxClassId& id) { return id.classNumber; }

// What a description made, destroyed through it at the end.
struct Made {
  NxMetaType* desc;
  void* instance;
  // A null instance is allowed. A failed make can therefore be held and asserted on, and a test
  // that has disposed of the instance itself sets the field to null, as the extent case does.
  ~Made() {
    if (instance != nullptr) desc->DestroyObject(instance);
  }
};

class CanonicObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members name their types by link name, so the named types have to be in the dictionary by
    // the time the owner is prepared. The numbers given here (100 for Point, 101 for Target and so
    // on) are what the tests later read back from the identifiers of the instances.
    point_ = dict_.Add(new NxMetaNonPersClass(), "Point", 100);
    dict_.Basic(point_, "x", Nx4B_T);
    dict_.Basic(point_, "name", NxSTRING_T);
    target_ = dict_.PersClass("Target", 101);
    auto* onDemand = dict_.Add(new NxMetaOnDemand(), "TargetOnDemand", 102);
    NxString targetName("Target");
    onDemand->SetLinkName(targetName);
    numbers_ = dict_.Add(new NxMetaTypeSet(), "o_4bLSet", 103);
    numbers_->SetTypeId(static_cast<u8>(Nx4B_T));
    numbers_->SetSetType(NxLSET);
    texts_ = dict_.Add(new NxMetaTypeSet(), "NxStringCSet", 105);
    texts_->SetTypeId(static_cast<u8>(NxSTRING_T));
    texts_->SetSetType(NxCSET);

    // The owner has members of many kinds side by side: a number, a string, an array of three
    // strings, a pointer, an embedded instance, a reference and two value sets. One store and load
    // of an owner thus runs through all of these.
    owner_ = dict_.PersClass("Owner", 104);
    n_ = dict_.Basic(owner_, "n", Nx4B_T);
    text_ = dict_.Basic(owner_, "text", NxSTRING_T);
    NxTypeMember* arr = dict_.Basic(owner_, "arr", NxSTRING_T);
    arr->SetModifier(NxARRAYMODIFIER);
    arr->SetNumArrItems(3);
    auto* pointer = dict_.Member<NxPersClassMember>(owner_, "pointer", "Target");
    pointer->SetAccMeth(NxINDIRECT);
    dict_.Member<NxNonPersClassMember>(owner_, "point", "Point");
    dict_.Member<NxOnDemandMember>(owner_, "ref", "TargetOnDemand");
    dict_.Member<NxContainerMember>(owner_, "numbers", "o_4bLSet");
    dict_.Member<NxContainerMember>(owner_, "texts", "NxStringCSet");
    // Preparing comes after the last member, because it fixes the layout that making, storing and
    // member access work with.
    ASSERT_EQ(owner_->Prepare(), 0);
    ASSERT_EQ(owner_->GetState(), NxREADYFORWORK);
  }

  // A new instance of the owner class, as loading an object makes it.
  NxObject* MakeOwner(int generic = 0) {
    NxPtr2SurrTuple* entry = nullptr;
    return owner_->Cast2NxObject(owner_->_Make(nullptr, nullptr, entry, nullptr, generic));
  }
  NxMemberAccessor Member(NxObject* object, const char* name) {
    NxMemberAccessor m(owner_, NxString(name));
    // The accessor is bound to the member area and not to the object pointer. In a canonic object
    // the two differ, since the members lie behind the header, and offsets counted from the object
    // would land inside the header.
    m.Of(object->GetBaseAddress());
    return m;
  }

  nxtest::LinkDict dict_;
  nxtest::TransferWorld world_;
  // Shortcuts to descriptions that were handed to dict_; the tests do not delete them.
  NxMetaNonPersClass* point_ = nullptr;
  NxMetaPersClass* target_ = nullptr;
  NxMetaTypeSet* numbers_ = nullptr;
  NxMetaTypeSet* texts_ = nullptr;
  NxMetaPersClass* owner_ = nullptr;
  NxTypeMember* n_ = nullptr;
  NxTypeMember* text_ = nullptr;
};

TEST_F(CanonicObject, AClassWithoutCompiledCodeHasInstancesOnlyUnderGenericAccess) {
  dict_.generic = 0;
  EXPECT_EQ(MakeOwner(), nullptr) << "no generic access, no generic flag";
  // The flag passed to _Make is enough while the dictionary's own setting is still 0. Make takes
  // no such flag, so the call further down needs the dictionary's setting to be 1.
  Made flagged{owner_, MakeOwner(1)};
  ASSERT_NE(flagged.instance, nullptr) << "the caller's generic flag";
  dict_.generic = 1;
  NxPtr2SurrTuple* entry = nullptr;
  Made made{owner_, owner_->Make(nullptr, nullptr, entry, nullptr)};
  ASSERT_NE(made.instance, nullptr);
  NxObject* object = owner_->Cast2NxObject(made.instance);
  EXPECT_EQ(Number(object->GetClassIdentifier().GetLocalClassId()), 104);
  EXPECT_EQ(object->GetMetaType(), owner_) << "the description's handle is attached";
  // An empty class identifier asks for no particular base, and the answer is the object itself.
  EXPECT_EQ(object->GetAddressPoint(NxClassIdentifier()), object);
  EXPECT_NE(object->GetBaseAddress(), static_cast<void*>(object)) << "members behind the header";
  EXPECT_EQ(object->GetStartAddress(), object->GetBaseAddress());
}

TEST_F(CanonicObject, MembersAreWrittenStoredAndLoadedIntoAnotherInstance) {
  dict_.generic = 1;
  // Both instances below come to point at this item. It is declared before them and so outlives
  // them, since locals are destroyed in reverse order.
  Item target(&world_.resource, 50, 101);
  // Loading turns the stored reference back into a pointer through the object manager. With the
  // item registered under its number 50, the loaded pointer must be this very address.
  world_.mgr->objects[50] = &target;
  Made source{owner_, MakeOwner()};
  NxObject* object = owner_->Cast2NxObject(source.instance);
  ASSERT_NE(object, nullptr);

  ASSERT_EQ(Member(object, "n").Set(i32{7}), 0);
  ASSERT_EQ(Member(object, "text").Set(NxString("abc")), 0);
  NxSet* numbers = nullptr;
  // Get hands out the address of the set inside the instance and not a copy, so the values
  // appended through it are the ones StoreBuffer writes.
  ASSERT_EQ(Member(object, "numbers").Get(numbers), 0);
  ASSERT_NE(numbers, nullptr);
  // The values are in no sorted order, so the comparison after loading also shows that neither
  // storing nor loading reorders them.
  for (i32 v : {3, 1, 2}) ASSERT_EQ(numbers->baseAppend(&v), 0);
  NxSet* texts = nullptr;
  ASSERT_EQ(Member(object, "texts").Get(texts), 0);
  for (const char* t : {"one", "two"}) {
    NxString value(t);
    ASSERT_EQ(texts->baseAppend(&value), 0);
  }
  // The test's target is no object of the described class: the pointer
  // is put in place without the accessor's type check.
  void* pointer = nullptr;
  ASSERT_EQ(Member(object, "pointer")._Get(&pointer, NxACC_ANY_TYPE), 0);
  *static_cast<NxObject**>(pointer) = &target;

  auto rec = world_.NewRecord(1);
  ASSERT_EQ(owner_->StoreBuffer(object->GetBaseAddress(), rec.get(), 0), 0);
  const std::vector<u8> stored = Body(*rec);

  Made loaded{owner_, MakeOwner()};
  NxObject* back = owner_->Cast2NxObject(loaded.instance);
  // The position stands behind the last byte written; without going back the load would find
  // nothing to read.
  rec->ResetPosition();
  // The destination is a freshly made owner whose strings and sets exist but are empty, so loading
  // fills built members and not raw memory.
  ASSERT_EQ(owner_->GetBuffer(back->GetBaseAddress(), rec.get(), 0, 0), 0);
  i32 n = 0;
  EXPECT_EQ(Member(back, "n").Get(n), 0);
  EXPECT_EQ(n, 7);
  NxString text;
  EXPECT_EQ(Member(back, "text").Get(text), 0);
  EXPECT_STREQ(text.StrGet(), "abc");
  NxSet* numbersBack = nullptr;
  ASSERT_EQ(Member(back, "numbers").Get(numbersBack), 0);
  ASSERT_EQ(numbersBack->GetNum(), 3u);
  std::vector<i32> values;
  for (u32 i = 0; i < 3; ++i) values.push_back(*static_cast<i32*>(numbersBack->Element(i)));
  EXPECT_EQ(values, (std::vector<i32>{3, 1, 2}));
  NxSet* textsBack = nullptr;
  ASSERT_EQ(Member(back, "texts").Get(textsBack), 0);
  ASSERT_EQ(textsBack->GetNum(), 2u);
  EXPECT_STREQ(static_cast<NxString*>(textsBack->Element(1))->StrGet(), "two");
  // _Get yields the address of the pointer member, not its value, hence the further dereference
  // below.
  void* pointed = nullptr;
  ASSERT_EQ(Member(back, "pointer")._Get(&pointed, NxACC_ANY_TYPE), 0);
  EXPECT_EQ(*static_cast<NxObject**>(pointed), &target);

  // The loaded instance writes the same record again.
  auto again = world_.NewRecord(2);
  // Comparing the whole body also covers the members not looked at one by one above: the string
  // array, the embedded point and the reference. They were left as made, and must come out of the
  // second store with the same bytes.
  ASSERT_EQ(owner_->StoreBuffer(back->GetBaseAddress(), again.get(), 0), 0);
  EXPECT_EQ(Body(*again), stored);
}

TEST_F(CanonicObject, ReferencesAndSetsAreCanonicWithTheirIdentifiers) {
  dict_.generic = 1;
  Made made{owner_, MakeOwner()};
  NxObject* object = owner_->Cast2NxObject(made.instance);
  NxOnDemand ref;
  void* refAt = nullptr;
  ASSERT_EQ(Member(object, "ref")._Get(&refAt, NxACC_ANY_TYPE), 0);
  auto* canonicRef = static_cast<NxOnDemand*>(refAt);
  // A reference carries two identifiers: 102 is the reference type itself, 101 the class it refers
  // to, which was found through the link name Target.
  EXPECT_EQ(Number(canonicRef->GetClassIdentifier().GetLocalClassId()), 102);
  EXPECT_EQ(Number(canonicRef->GetDescIdentifier().GetLocalClassId()), 101);
  void* setAt = nullptr;
  ASSERT_EQ(Member(object, "numbers")._Get(&setAt, NxACC_ANY_TYPE), 0);
  // The cast to the canonic list set holds because the description was given NxLSET. The element
  // size of 4 below follows from its type id, Nx4B_T.
  auto* set = static_cast<NxCanonicLSet*>(setAt);
  EXPECT_EQ(set->GetSetType(), NxLSET);
  EXPECT_EQ(set->GetElemSize(), 4u);
  EXPECT_EQ(Number(set->GetClassIdentifier().GetLocalClassId()), 103);
}

TEST_F(CanonicObject, ValueSetsEmbeddedInstancesAndExtentsAreMadeWhateverTheGenericAccess) {
  dict_.generic = 0;
  NxPtr2SurrTuple* entry = nullptr;
  // Neither the dictionary nor an argument grants generic access here, and the set is made all the
  // same; a class instance under the same conditions is refused further down.
  Made set{numbers_, numbers_->Make(&dict_, nullptr, entry, nullptr)};
  ASSERT_NE(set.instance, nullptr);
  auto* numbers = static_cast<NxSet*>(set.instance);
  for (i32 v : {5, 6}) ASSERT_EQ(numbers->baseAppend(&v), 0);
  EXPECT_EQ(numbers->GetNum(), 2u);
  Made texts{texts_, texts_->Make(&dict_, nullptr, entry, nullptr)};
  ASSERT_NE(texts.instance, nullptr);
  NxString value("kept until the set goes");
  // The set holds a string of its own, which has to be released when the Made destroys the set
  // through its description.
  ASSERT_EQ(static_cast<NxSet*>(texts.instance)->baseAppend(&value), 0);

  Made extent{owner_, owner_->MakeExtent(nullptr)};
  ASSERT_NE(extent.instance, nullptr);
  auto* all = static_cast<NxAllSet*>(extent.instance);
  // The extent names the class whose objects it ranges over, here the owner with number 104.
  EXPECT_EQ(Number(all->GetDescIdentifier().GetLocalClassId()), 104);
  delete all;  // an extent is an object set of the caller's
  // The Made must not destroy the extent a second time after the delete above.
  extent.instance = nullptr;
  // With this attribute the class has no extent, and MakeExtent answers with null. It is set last
  // because the successful call above needs the attribute to be absent.
  owner_->SetClassAttr(owner_->GetClassAttr() | NxNOALLSET);
  EXPECT_EQ(owner_->MakeExtent(nullptr), nullptr);

  // Unlike the value sets, a class instance depends on the flag: 0 gives null, and 1 on the next
  // line gives an instance.
  EXPECT_EQ(point_->_Make(nullptr, nullptr, entry, nullptr, 0), nullptr);
  Made point{point_, point_->_Make(nullptr, nullptr, entry, nullptr, 1)};
  ASSERT_NE(point.instance, nullptr);
  NxMemberAccessor name(point_, NxString("name"));
  name.Of(point.instance);
  EXPECT_EQ(name.Set(NxString("freed with the instance")), 0);
}

// The strings of a set, in its order.
std::vector<std::string> Strings(const NxSet& set) {
  // The strings are copied out, so a result stays comparable after the set has been sorted or
  // extended.
  std::vector<std::string> out;
  for (u32 k = 0; k < set.GetNum(); ++k) {
    out.push_back(static_cast<const NxString*>(set.Element(k))->StrGet());
  }
  return out;
}

TEST_F(CanonicObject, ACanonicSetOfStringsSortsAndFindsAsTheCompiledOne) {
  NxPtr2SurrTuple* entry = nullptr;
  Made made{texts_, texts_->Make(&dict_, nullptr, entry, nullptr)};
  ASSERT_NE(made.instance, nullptr);
  auto& canonic = *static_cast<NxSet*>(made.instance);
  // The compiled set is the yardstick. Every expectation compares the two sets with each other, so
  // the test does not have to spell out how case, blanks or empty strings are ordered.
  NxStringCSet compiled;
  // The inserts hold a duplicate (apple), two words that differ in case alone (pear and Pear), an
  // empty string and one with a blank inside.
  const char* inserts[] = {"pear", "apple", "Pear", "fig", "apple", "", "banana split"};
  for (const char* text : inserts) {
    NxString value(text);
    ASSERT_EQ(canonic.baseAppend(&value), 0);
    ASSERT_EQ(compiled.baseAppend(&value), 0);
  }
  ASSERT_EQ(compiled.Sort(nullptr), 0);
  ASSERT_EQ(canonic.Sort(nullptr), 0);
  EXPECT_EQ(Strings(canonic), Strings(compiled));
  // Guards the comparison above: if both sorts did nothing, the two sets would agree as well.
  EXPECT_NE(Strings(compiled), (std::vector<std::string>(std::begin(inserts), std::end(inserts))))
      << "the inserts were in no order";
  // Three keys are in the sets, one of them twice. The others are not: kiwi and zzz are no
  // inserts, and Apple differs from an insert in its case only.
  for (const char* key : {"fig", "apple", "", "kiwi", "zzz", "Apple"}) {
    SCOPED_TRACE(key);
    NxString k(key);
    // The start values differ on purpose. A search that left the position untouched in both sets
    // would otherwise pass the comparison below.
    u32 atCanonic = 99;
    u32 atCompiled = 98;
    EXPECT_EQ(canonic.Search(&k, atCanonic, nullptr), compiled.Search(&k, atCompiled, nullptr));
    EXPECT_EQ(atCanonic, atCompiled);
  }
  // Sorted inserts land where the compiled set puts them.
  for (const char* text : {"cherry", "apple", "zebra"}) {
    NxString value(text);
    // The results are compared too, because apple is already present and a set may answer
    // differently for a duplicate than for a new string.
    EXPECT_EQ(canonic.SortedInsert(&value, 0, nullptr), compiled.SortedInsert(&value, 0, nullptr));
  }
  EXPECT_EQ(Strings(canonic), Strings(compiled));
}

TEST_F(CanonicObject, AClassWithoutMembersHasAnEmptyMemberArea) {
  dict_.generic = 1;
  NxMetaPersClass* empty = dict_.PersClass("Empty", 110);
  ASSERT_EQ(empty->Prepare(), 0);
  // Nothing lies behind the header, yet making must still give an object, and storing it must
  // succeed with no member to write.
  EXPECT_EQ(empty->GetMemSize(), 0u);
  NxPtr2SurrTuple* entry = nullptr;
  Made made{empty, empty->Make(nullptr, nullptr, entry, nullptr)};
  ASSERT_NE(made.instance, nullptr);
  // The record is a temporary. It lives until the full expression ends, which is long enough for
  // StoreBuffer to write into it.
  EXPECT_EQ(empty->StoreBuffer(empty->Cast2Base(empty->Cast2NxObject(made.instance)),
                               world_.NewRecord(1).get(), 0),
            0);
}

TEST_F(CanonicObject, AMemberThatCannotBeMadeLeavesNoInstance) {
  dict_.generic = 1;
  NxMetaPersClass* broken = dict_.PersClass("Broken", 111);
  // The string stands in front of the member that fails. If members are built in order, it exists
  // by then and has to be released again, or the leak check reports it.
  dict_.Basic(broken, "text", NxSTRING_T);
  dict_.Member<NxContainerMember>(broken, "all", "AllSet");
  // The kind is added after the member that names it. That is in time, because the link is no more
  // than a name until Prepare.
  auto* allKind = dict_.Add(new NxMetaTypeSet(), "AllSet", 112);
  allKind->SetTypeId(static_cast<u8>(Nx4B_T));
  allKind->SetSetType(NxALLSET);  // no canonic value set of this kind
  // Preparing succeeds; the failure shows only when an instance is made.
  ASSERT_EQ(broken->Prepare(), 0);
  NxPtr2SurrTuple* entry = nullptr;
  EXPECT_EQ(broken->Make(nullptr, nullptr, entry, nullptr), nullptr);
  EXPECT_EQ(entry, nullptr);
}

TEST_F(CanonicObject, ArraysOfInstancesAreCopiedAssignedAndCleared) {
  NxPtr2SurrTuple* entry = nullptr;
  Made source{point_, point_->_Make(nullptr, nullptr, entry, nullptr, 1)};
  ASSERT_NE(source.instance, nullptr);
  // One accessor serves many instances: Of binds it to another address and returns it, so the call
  // can be chained.
  NxMemberAccessor x(point_, NxString("x"));
  NxMemberAccessor name(point_, NxString("name"));
  ASSERT_EQ(x.Of(source.instance).Set(i32{5}), 0);
  ASSERT_EQ(name.Of(source.instance).Set(NxString("a name long enough to be allocated")), 0);

  const u32 size = point_->GetMemSize();
  // Raw zeroed bytes with room for three instances in a row, number k beginning at k * size. The
  // vector knows nothing of the strings built in it, so they have to be destroyed by hand at the
  // end.
  std::vector<char> area(3 * size, 0);
  // One source for every destination.
  ASSERT_EQ(CanonicCopyConstructor(&dict_, point_, area.data(), source.instance, 3, 1), 0);
  for (u32 k = 0; k < 3; ++k) {
    i32 v = 0;
    NxString text;
    EXPECT_EQ(x.Of(area.data() + k * size).Get(v), 0);
    EXPECT_EQ(name.Of(area.data() + k * size).Get(text), 0);
    EXPECT_EQ(v, 5) << k;
    EXPECT_STREQ(text.StrGet(), "a name long enough to be allocated") << k;
  }
  // Assigned over a built instance, then cleared.
  ASSERT_EQ(name.Of(source.instance).Set(NxString("another")), 0);
  ASSERT_EQ(CanonicAssignment(&dict_, point_, area.data() + size, source.instance, 1, 0), 0);
  NxString text;
  EXPECT_EQ(name.Of(area.data() + size).Get(text), 0);
  EXPECT_STREQ(text.StrGet(), "another");
  // Clearing resets the first instance to zero and an empty string but leaves it built. It
  // therefore still counts among the three that are destroyed below.
  EXPECT_EQ(CanonicClearer(&dict_, point_, area.data(), 1), 0);
  // Starts at a value other than the expected 0, so the check shows that Get really wrote.
  i32 v = -1;
  EXPECT_EQ(x.Of(area.data()).Get(v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(name.Of(area.data()).Get(text), 0);
  EXPECT_STREQ(text.StrGet(), "");

  // The refused calls are aimed at memory that holds built instances. They must return before
  // touching it, since constructing over a live string would lose its memory.
  EXPECT_EQ(CanonicCopyConstructor(&dict_, nullptr, area.data(), source.instance, 1, 0),
            ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(CanonicCopyConstructor(nullptr, point_, area.data(), source.instance, 1, 0),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(CanonicAssignment(&dict_, point_, area.data(), nullptr, 1, 0), ERR_NX_ILLEGAL_PARAMETER);
  // A count of zero is no error: the call succeeds with nothing to do.
  EXPECT_EQ(CanonicAssignment(&dict_, point_, area.data(), source.instance, 0, 0), 0);
  EXPECT_EQ(CanonicDestructor(&dict_, point_, area.data(), 3), 0);
}

// Sets of persistent objects and of references as members of a class.
class CanonicObjectSets : public CanonicObject {
 protected:
  void SetUp() override {
    CanonicObject::SetUp();
    auto* targets = dict_.Add(new NxMetaPersClassSet(), "TargetIndirectLSet", 113);
    // The object set links straight to the class Target and, being indirect, holds pointers. The
    // reference set links to TargetOnDemand, the reference type, which in turn links to Target.
    NxString target("Target");
    targets->SetLinkName(target);
    targets->SetItemAccMeth(NxINDIRECT);
    targets->SetSetType(NxLSET);
    auto* refs = dict_.Add(new NxMetaOnDemandSet(), "TargetOnDemandLSet", 114);
    NxString onDemand("TargetOnDemand");
    refs->SetLinkName(onDemand);
    refs->SetSetType(NxLSET);
    bag_ = dict_.Add(new NxMetaNonPersClass(), "Bag", 115);
    dict_.Member<NxContainerMember>(bag_, "targets", "TargetIndirectLSet");
    dict_.Member<NxContainerMember>(bag_, "refs", "TargetOnDemandLSet");
    // The bag is no member of the owner, so preparing the owner does not reach it.
    ASSERT_EQ(bag_->Prepare(), 0);
  }
  NxObjectSet* SetOf(void* bag, const char* member) {
    void* at = nullptr;
    // The check is non-fatal because a fatal one cannot stand in a function that returns a value.
    // Both kinds of set are handled as NxObjectSet, so one test body serves both members.
    EXPECT_EQ(NxMemberAccessor(bag_, NxString(member)).Of(bag)._Get(&at, NxACC_ANY_TYPE), 0);
    return static_cast<NxObjectSet*>(at);
  }
  // Appends a stored target of each number, made once and served by the
  // object manager.
  void Fill(NxObjectSet* set, const std::vector<u32>& numbers) {
    for (u32 n : numbers) {
      // A fatal failure leaves only this helper, not the calling test.
      ASSERT_EQ(set->nts_Append(Target(n), 1), 0) << n;
    }
  }
  NxObject* Target(u32 n) {
    auto known = world_.mgr->objects.find(n);
    if (known != world_.mgr->objects.end()) return known->second;
    // A deque keeps its elements in place when it grows at the end. The object manager and the
    // sets hold the addresses of earlier targets, which a growing vector would move.
    Item& target = targets_.emplace_back(&world_.resource, n, 101);
    world_.mgr->objects[n] = &target;
    return &target;
  }
  static std::vector<u32> NumbersOf(NxObjectSet* set) {
    std::vector<u32> out;
    for (u32 i = 0; i < set->GetNum(); ++i) {
      NxOnDemand element;
      EXPECT_EQ(set->odGet(element, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
      // Elements are read as references, and the number is taken from the reference itself. That
      // works the same way for a set of pointers and for a set of references.
      out.push_back(element.GetRef().oid.L);
    }
    return out;
  }

  NxMetaNonPersClass* bag_ = nullptr;
  std::deque<Item> targets_;  // the sets' elements; they outlive the sets
};

// Assigned over a longer set, a set ends with exactly the source's
// elements, in order; a copy holds the same; the source keeps its own.
TEST_F(CanonicObjectSets, AssignmentAndCopyLeaveTheSourcesElementsInOrder) {
  for (const char* member : {"targets", "refs"}) {
    SCOPED_TRACE(member);
    NxPtr2SurrTuple* entry = nullptr;
    Made source{bag_, bag_->_Make(&dict_, nullptr, entry, nullptr, 1)};
    Made longer{bag_, bag_->_Make(&dict_, nullptr, entry, nullptr, 1)};
    ASSERT_NE(source.instance, nullptr);
    ASSERT_NE(longer.instance, nullptr);
    // Only the member under test is filled. The other set of the bag stays empty, so each round
    // also copies and assigns an empty set.
    Fill(SetOf(source.instance, member), {1, 2, 3});
    // Five elements meet a source of three. An assignment that overwrote in place without
    // shortening would leave 14 and 15 at the end.
    Fill(SetOf(longer.instance, member), {11, 12, 13, 14, 15});

    ASSERT_EQ(CanonicAssignment(&dict_, bag_, longer.instance, source.instance, 1, 0), 0);
    EXPECT_EQ(NumbersOf(SetOf(longer.instance, member)), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(NumbersOf(SetOf(source.instance, member)), (std::vector<u32>{1, 2, 3}));

    std::vector<char> area(bag_->GetMemSize(), 0);
    ASSERT_EQ(CanonicCopyConstructor(&dict_, bag_, area.data(), source.instance, 1, 0), 0);
    EXPECT_EQ(NumbersOf(SetOf(area.data(), member)), (std::vector<u32>{1, 2, 3}));
    // Appending to the copy must not show in the source: the copy goes to four elements while the
    // source keeps three.
    Fill(SetOf(area.data(), member), {4});
    EXPECT_EQ(SetOf(source.instance, member)->GetNum(), 3u) << "the copy's elements are its own";
    EXPECT_EQ(CanonicClearer(&dict_, bag_, area.data(), 1), 0);
    EXPECT_EQ(SetOf(area.data(), member)->GetNum(), 0u);
    // The clearer emptied the sets but left them built, so the destructor still has to run on the
    // area.
    EXPECT_EQ(CanonicDestructor(&dict_, bag_, area.data(), 1), 0);
  }
}

// Canonic persistent containers of the three kinds: a list of embedded
// points, a tree of persistent targets and an array of numbers, each with a
// member of its own in front of the elements.
class CanonicContainer : public CanonicObject {
 protected:
  void SetUp() override {
    CanonicObject::SetUp();
    // The helper Make below calls the maker without a generic flag, so access has to come from the
    // dictionary.
    dict_.generic = 1;
    number_ = dict_.Add(new NxMetaBasicType(), "o_4b", 120);
    number_->SetTypeId(static_cast<u8>(Nx4B_T));
    // Entry serves as the persistent element because its key tells elements apart; Target has no
    // members to compare.
    entry_ = dict_.PersClass("Entry", 124);
    dict_.Basic(entry_, "key", Nx4B_T);
    points_ = Container("Points", 121, point_, NxBASIC_LIST);
    targets_ = Container("Targets", 122, entry_, NxBASIC_TREE);
    array_ = Container("Numbers", 123, number_, NxBASIC_ARRAY);
  }

  NxMetaPersContainer* Container(const char* name, u16 number, NxMetaType* element, u32 kind) {
    auto* c = dict_.Add(new NxMetaPersContainer(), name, number);
    c->SetClassAttr(NxCREATEABLE);
    NxString link(element->GetTypeName());
    // The element type is given twice, by name and as the description itself. A later test shows
    // that a container without the description cannot be made.
    c->SetLinkName(link);
    EXPECT_EQ(c->SetDesc(element), 0);
    // The container kind travels in the field for the set type, hence the cast.
    c->SetSetType(static_cast<NxSetType>(kind));
    dict_.Basic(c, "label", NxSTRING_T);
    EXPECT_EQ(c->Prepare(), 0) << name;
    return c;
  }
  NxObject* Make(NxMetaPersContainer* desc) {
    NxPtr2SurrTuple* entry = nullptr;
    return desc->Cast2NxObject(desc->Make(nullptr, nullptr, entry, nullptr));
  }
  static NxBasicContainer* PartOf(NxMetaPersContainer* desc, NxObject* object) {
    // The description derives the container part from the start of the member area, not from the
    // object pointer.
    return static_cast<NxBasicContainer*>(desc->GetContainerAddress(object->GetBaseAddress()));
  }
  // Appends an element built by `fill` in the new node's memory.
  template <class Fill>
  static void Append(NxBasicContainer* part, Fill fill) {
    // An insert has fixed steps: make room, obtain node and memory, build the element, link the
    // node, count it. The element is built before the node is linked, so the container never links
    // raw memory. The length is raised separately at the end, and the next call's room is computed
    // from it.
    void* memory = nullptr;
    NxBasicNode* node = nullptr;
    ASSERT_EQ(part->SetExpectedSize(part->GetNum() + 1), 0);  // an array's room
    ASSERT_EQ(part->PrepareInsert(memory, node, nullptr), 0);
    fill(memory);
    (void)part->PostInsert(node);
    part->IncrLength(1);
  }
  void AppendPoint(NxBasicContainer* part, i32 x, const char* name) {
    Append(part, [&](void* at) {
      // The node's memory is raw. Setting the name assigns to a string, so the point has to be
      // constructed first.
      ASSERT_EQ(CanonicConstructor(&dict_, point_, at, 1), 0);
      ASSERT_EQ(NxMemberAccessor(point_, NxString("x")).Of(at).Set(x), 0);
      ASSERT_EQ(NxMemberAccessor(point_, NxString("name")).Of(at).Set(NxString(name)), 0);
    });
  }
  void AppendTarget(NxBasicContainer* part, i32 key) {
    Append(part, [&](void* at) {
      NxPtr2SurrTuple* entry = nullptr;
      // Given an address, _Make builds the object there and returns that address. The element thus
      // lives in the node and is not a separate allocation.
      void* made = entry_->_Make(nullptr, nullptr, entry, at, 1);
      ASSERT_EQ(made, at);
      // A persistent element has a header of its own, so its members are reached through the
      // object's base address and not at the node memory directly.
      NxObject* object = entry_->Cast2NxObject(made);
      ASSERT_EQ(NxMemberAccessor(entry_, NxString("key")).Of(object->GetBaseAddress()).Set(key), 0);
    });
  }
  // The points of a list: x and name of each, in order.
  std::vector<std::string> PointsOf(NxBasicContainer* part) {
    std::vector<std::string> out;
    // Begin hands over an iterator that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<NxBasicIterator> it(part->Begin());
    for (; it->NotDone() != 0; (void)it->Next()) {
      // A point is an embedded instance without header, so the accessor binds directly to the
      // element's address. A point with x 3 and the name three becomes "3:three".
      void* at = part->Get(it.get());
      i32 x = 0;
      NxString name;
      EXPECT_EQ(NxMemberAccessor(point_, NxString("x")).Of(at).Get(x), 0);
      EXPECT_EQ(NxMemberAccessor(point_, NxString("name")).Of(at).Get(name), 0);
      out.push_back(std::to_string(x) + ":" + name.StrGet());
    }
    return out;
  }
  std::vector<i32> KeysOf(NxBasicContainer* part) {
    std::vector<i32> out;
    std::unique_ptr<NxBasicIterator> it(part->Begin());
    for (; it->NotDone() != 0; (void)it->Next()) {
      // Here the element is an object with a header and is cast first, unlike the points above.
      NxObject* object = entry_->Cast2NxObject(part->Get(it.get()));
      i32 key = 0;
      EXPECT_EQ(NxMemberAccessor(entry_, NxString("key")).Of(object->GetBaseAddress()).Get(key), 0);
      out.push_back(key);
    }
    return out;
  }
  static std::vector<i32> NumbersOf(NxBasicContainer* part) {
    std::vector<i32> out;
    std::unique_ptr<NxBasicIterator> it(part->Begin());
    for (; it->NotDone() != 0; (void)it->Next()) out.push_back(*static_cast<i32*>(part->Get(it.get())));
    return out;
  }
  // Stores the container and loads the record into `into`, a new one.
  NxObject* StoreAndLoad(NxMetaPersContainer* desc, NxObject* object, void* into,
                         std::vector<u8>* body = nullptr) {
    // The record ends with this call, so whatever the loaded container keeps must be its own. The
    // returned pointer is the object at `into`, which stays with the caller.
    auto rec = world_.NewRecord(1);
    EXPECT_EQ(desc->StoreBuffer(object->GetBaseAddress(), rec.get(), 0), 0);
    // The body is taken before the load, for tests that compare it with a second store.
    if (body != nullptr) *body = Body(*rec);
    NxObject* back = desc->Cast2NxObject(into);
    rec->ResetPosition();
    EXPECT_EQ(desc->GetBuffer(back->GetBaseAddress(), rec.get(), 0, 4), 0);
    return back;
  }

  NxMetaBasicType* number_ = nullptr;
  NxMetaPersClass* entry_ = nullptr;
  NxMetaPersContainer* points_ = nullptr;
  NxMetaPersContainer* targets_ = nullptr;
  NxMetaPersContainer* array_ = nullptr;
};

// The table's last column is the class number of the element type: 100 for Point, 124 for Entry
// and 120 for the number type.
TEST_F(CanonicContainer, EachKindIsMadeWithItsContainerPartAndIdentifiers) {
  const struct {
    NxMetaPersContainer* desc;
    u32 kind;
    u16 element;
  } cases[] = {{points_, NxBASIC_LIST, 100}, {targets_, NxBASIC_TREE, 124},
               {array_, NxBASIC_ARRAY, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc->GetTypeName().StrGet());
    Made made{c.desc, Make(c.desc)};
    ASSERT_NE(made.instance, nullptr);
    auto* object = static_cast<NxCanonicPersContainer*>(c.desc->Cast2NxObject(made.instance));
    EXPECT_EQ(Number(object->GetClassIdentifier().GetLocalClassId()), c.desc->GetDescId().classNumber);
    // As with references, the class identifier names the container class itself and the
    // description identifier names its element.
    EXPECT_EQ(Number(object->GetDescIdentifier().GetLocalClassId()), c.element);
    EXPECT_EQ(object->GetMetaType(), c.desc);
    EXPECT_EQ(object->GetStartAddress(), object->GetBaseAddress());
    // The container part lies behind the members at an 8-byte boundary,
    // inside the data area the prepared description sized.
    NxBasicContainer* part = PartOf(c.desc, object);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(object->GetRepAddress(), static_cast<void*>(part));
    EXPECT_EQ(part->GetKind(), c.kind);
    EXPECT_EQ(part->GetNum(), 0u);
    const auto offset = static_cast<u32>(static_cast<char*>(object->GetRepAddress()) -
                                         static_cast<char*>(object->GetBaseAddress()));
    EXPECT_EQ(offset % 8, 0u);
    // Rounding up to 8 can put the part behind the offset the description gives, so equality would
    // be too strict: an offset of 12, say, leads to a part at 16.
    EXPECT_GE(offset, c.desc->GetContainerOffset());
    EXPECT_EQ(object->DataSize(), c.desc->GetMemSize());
    // The part ends exactly where the data area ends. A description that sized the area without
    // the rounding would let the part run past it.
    EXPECT_EQ(offset + CanonicContainerSize(c.kind), object->DataSize());
  }
  // Elements of a persistent class without compiled code are objects of
  // the canonic header's size; others take their own canonic size.
  const struct {
    NxMetaPersContainer* desc;
    u32 size;
  } elements[] = {{targets_, NxCanonicObject::HeaderSize()}, {points_, point_->GetMemSize()},
                  {array_, 4}};
  for (const auto& e : elements) {
    Made made{e.desc, Make(e.desc)};
    // The targets are larger than their key alone would need, because each element begins with an
    // object header. Points and numbers are bare values.
    EXPECT_EQ(static_cast<NxCanonicPersContainer*>(made.instance)->ElementSize(), e.size)
        << e.desc->GetTypeName().StrGet();
  }
}

TEST_F(CanonicContainer, ElementsOfEveryKindAreStoredAndLoadedInOrder) {
  Made points{points_, Make(points_)};
  NxObject* p = points_->Cast2NxObject(points.instance);
  ASSERT_EQ(NxMemberAccessor(points_, NxString("label")).Of(p->GetBaseAddress()).Set(NxString("pts")), 0);
  // The points cover an ordinary name, a long one and an empty one, and their x values are in no
  // sorted order.
  AppendPoint(PartOf(points_, p), 3, "three");
  AppendPoint(PartOf(points_, p), -1, "a name long enough to be allocated apart");
  AppendPoint(PartOf(points_, p), 8, "");
  Made pointsBack{points_, Make(points_)};
  std::vector<u8> stored;
  NxObject* pb = StoreAndLoad(points_, p, pointsBack.instance, &stored);
  const std::vector<std::string> expected = {"3:three", "-1:a name long enough to be allocated apart",
                                             "8:"};
  EXPECT_EQ(PointsOf(PartOf(points_, pb)), expected);
  NxString label;
  EXPECT_EQ(NxMemberAccessor(points_, NxString("label")).Of(pb->GetBaseAddress()).Get(label), 0);
  EXPECT_STREQ(label.StrGet(), "pts");
  // The loaded container writes the same record.
  auto again = world_.NewRecord(2);
  // Equal bytes from the loaded container show that nothing was lost or added on the way, beyond
  // what the checks above look at.
  ASSERT_EQ(points_->StoreBuffer(pb->GetBaseAddress(), again.get(), 0), 0);
  EXPECT_EQ(Body(*again), stored);

  Made targets{targets_, Make(targets_)};
  NxObject* t = targets_->Cast2NxObject(targets.instance);
  for (i32 key : {5, 2, 9}) AppendTarget(PartOf(targets_, t), key);
  Made targetsBack{targets_, Make(targets_)};
  NxObject* tb = StoreAndLoad(targets_, t, targetsBack.instance);
  // The tree gives the keys back as they were appended, 5, 2, 9, and not by size: these inserts do
  // not sort.
  EXPECT_EQ(KeysOf(PartOf(targets_, tb)), (std::vector<i32>{5, 2, 9}));

  Made numbers{array_, Make(array_)};
  NxObject* n = array_->Cast2NxObject(numbers.instance);
  for (i32 v : {4, -7, 0, 11}) {
    // A number needs no construction, so storing the value is all there is to fill.
    Append(PartOf(array_, n), [v](void* at) { *static_cast<i32*>(at) = v; });
  }
  Made numbersBack{array_, Make(array_)};
  NxObject* nb = StoreAndLoad(array_, n, numbersBack.instance);
  EXPECT_EQ(NumbersOf(PartOf(array_, nb)), (std::vector<i32>{4, -7, 0, 11}));
}

TEST_F(CanonicContainer, ACanonicContainerWritesTheRecordOfAnInstanceLaidOutByHand) {
  // The same container class twice: laid out by hand over a list of
  // numbers, and described for canonic instances.
  NxMetaBasicType laidNumber;
  world_.handles.Bind(&laidNumber, 340);
  laidNumber.SetTypeId(static_cast<u8>(NxLONG_T));
  nxtest::Laid<NxMetaPersContainer> laid;
  world_.handles.Bind(&laid, 341);
  ASSERT_EQ(laid.SetDesc(&laidNumber), 0);
  // This description is laid out by hand and not prepared, so the place of the list has to be
  // stated here.
  laid.SetContainerOffset(nxtest::Numbers::ListOffset());
  laid.Lay({{nxtest::TypeMember("label", NxLONG_T), nxtest::Numbers::LabelOffset(), 4}}, 0, 4);
  nxtest::Numbers byHand;
  byHand.label = 7;
  // The label 7 and the numbers 4, -5 and 6 are repeated for the canonic container below; the
  // comparison of the bodies depends on that.
  byHand.Add({4, -5, 6});
  auto expected = world_.NewRecord(1);
  ASSERT_EQ(laid.StoreBuffer(&byHand, expected.get(), 0), 0);

  auto* longs = dict_.Add(new NxMetaBasicType(), "o_long", 150);
  longs->SetTypeId(static_cast<u8>(NxLONG_T));
  // The two descriptions differ in class number, 341 here against 151 there, and their element
  // types do as well. The bodies must agree all the same.
  auto* desc = dict_.Add(new NxMetaPersContainer(), "Longs", 151);
  NxString link("o_long");
  desc->SetLinkName(link);
  ASSERT_EQ(desc->SetDesc(longs), 0);
  desc->SetSetType(static_cast<NxSetType>(NxBASIC_LIST));
  dict_.Basic(desc, "label", NxLONG_T);
  ASSERT_EQ(desc->Prepare(), 0);
  Made made{desc, Make(desc)};
  NxObject* object = desc->Cast2NxObject(made.instance);
  ASSERT_EQ(NxMemberAccessor(desc, NxString("label")).Of(object->GetBaseAddress()).Set(i32{7}), 0);
  for (i32 v : {4, -5, 6}) {
    Append(PartOf(desc, object), [v](void* at) { *static_cast<i32*>(at) = v; });
  }
  auto canonic = world_.NewRecord(2);
  ASSERT_EQ(desc->StoreBuffer(object->GetBaseAddress(), canonic.get(), 0), 0);
  EXPECT_EQ(Body(*canonic), Body(*expected));

  // The hand-laid record loads into a canonic container.
  Made back{desc, Make(desc)};
  NxObject* b = desc->Cast2NxObject(back.instance);
  // The record was written by the hand-laid side and has not been read yet, so its position is
  // still at the end.
  expected->ResetPosition();
  ASSERT_EQ(desc->GetBuffer(b->GetBaseAddress(), expected.get(), 0, 0), 0);
  EXPECT_EQ(NumbersOf(PartOf(desc, b)), (std::vector<i32>{4, -5, 6}));
  i32 label = 0;
  EXPECT_EQ(NxMemberAccessor(desc, NxString("label")).Of(b->GetBaseAddress()).Get(label), 0);
  EXPECT_EQ(label, 7);
}

// Collects the 4-byte base values a walk visits.
class FourByteValues : public NxObjectWalker {
 public:
  int HandleBaseType(void* data, char type, unsigned int) override {
    // Strings such as label and name arrive here too and are left out by their type. One value is
    // taken per call, which suffices because the 4-byte members in these classes are single ones.
    if (type == Nx4B_T) values.push_back(*static_cast<i32*>(data));
    // Zero lets the walk go on to the next member.
    return 0;
  }
  std::vector<i32> values;
};

TEST_F(CanonicContainer, AWalkReachesTheElementsOfACanonicContainer) {
  // Persistent elements are objects of their own: the walk visits their
  // members, not the objects' headers.
  Made targets{targets_, Make(targets_)};
  NxObject* t = targets_->Cast2NxObject(targets.instance);
  for (i32 key : {5, 2, 9}) AppendTarget(static_cast<NxBasicContainer*>(t->GetRepAddress()), key);
  FourByteValues walk;
  EXPECT_EQ(walk(targets_, t->GetBaseAddress()), 0);
  // Exactly three values means that no 4-byte field of an element's header was mistaken for a
  // member.
  EXPECT_EQ(walk.values, (std::vector<i32>{5, 2, 9}));

  Made points{points_, Make(points_)};
  NxObject* p = points_->Cast2NxObject(points.instance);
  AppendPoint(static_cast<NxBasicContainer*>(p->GetRepAddress()), 4, "four");
  AppendPoint(static_cast<NxBasicContainer*>(p->GetRepAddress()), -6, "minus six");
  FourByteValues walkPoints;
  EXPECT_EQ(walkPoints(points_, p->GetBaseAddress()), 0);
  EXPECT_EQ(walkPoints.values, (std::vector<i32>{4, -6}));
}

TEST_F(CanonicContainer, AClassWithAContainerMemberIsMadeCopiedAssignedAndCleared) {
  NxMetaNonPersClass* holder = dict_.Add(new NxMetaNonPersClass(), "Holder", 130);
  dict_.Basic(holder, "n", Nx4B_T);
  // The container is embedded in the holder by its link name, so copying a holder has to copy the
  // container's elements as well.
  dict_.Member<NxPersContainerMember>(holder, "points", "Points");
  ASSERT_EQ(holder->Prepare(), 0);
  NxMemberAccessor pointsOf(holder, NxString("points"));
  // _Get gives the start of the embedded container's member area. From there the description finds
  // the container part, just as PartOf does for a container standing alone.
  auto partOf = [&](void* instance) {
    void* at = nullptr;
    EXPECT_EQ(pointsOf.Of(instance)._Get(&at, NxACC_ANY_TYPE), 0);
    return static_cast<NxBasicContainer*>(points_->GetContainerAddress(at));
  };
  NxPtr2SurrTuple* entry = nullptr;
  Made source{holder, holder->_Make(&dict_, nullptr, entry, nullptr, 1)};
  ASSERT_NE(source.instance, nullptr);
  ASSERT_EQ(partOf(source.instance)->GetKind(), NxBASIC_LIST);
  AppendPoint(partOf(source.instance), 1, "one");
  AppendPoint(partOf(source.instance), 2, "a second name, long enough to be allocated");

  const u32 size = holder->GetMemSize();
  std::vector<char> area(2 * size, 0);
  // One source serves both destinations, as the last argument says; each must end up with both
  // points.
  ASSERT_EQ(CanonicCopyConstructor(&dict_, holder, area.data(), source.instance, 2, 1), 0);
  const std::vector<std::string> both = {"1:one", "2:a second name, long enough to be allocated"};
  for (u32 k = 0; k < 2; ++k) EXPECT_EQ(PointsOf(partOf(area.data() + k * size)), both) << k;
  // The copies hold elements of their own.
  AppendPoint(partOf(area.data()), 3, "three");
  EXPECT_EQ(PointsOf(partOf(source.instance)).size(), 2u);

  // An assignment replaces the destination's elements by the source's.
  ASSERT_EQ(CanonicAssignment(&dict_, holder, source.instance, area.data(), 1, 0), 0);
  EXPECT_EQ(PointsOf(partOf(source.instance)).size(), 3u);
  EXPECT_EQ(PointsOf(partOf(source.instance)).back(), "3:three");
  // The clearer empties the container.
  EXPECT_EQ(CanonicClearer(&dict_, holder, area.data(), 1), 0);
  EXPECT_EQ(partOf(area.data())->GetNum(), 0u);
  // The first holder is empty by now and the second still has its two points. Both are destroyed
  // here because the vector frees nothing but bytes; the source is left to its Made.
  EXPECT_EQ(CanonicDestructor(&dict_, holder, area.data(), 2), 0);
}

TEST_F(CanonicContainer, AContainerThatCannotBeBuiltGivesNoInstance) {
  // A container kind without container part (from a damaged description).
  auto* odd = dict_.Add(new NxMetaPersContainer(), "Odd", 140);
  NxString link("Point");
  odd->SetLinkName(link);
  ASSERT_EQ(odd->SetDesc(point_), 0);
  odd->SetSetType(NxALLSET);
  // Preparing accepts the odd kind, so it is the maker that has to refuse it.
  ASSERT_EQ(odd->Prepare(), 0);
  // And one without element description.
  auto* bare = dict_.Add(new NxMetaPersContainer(), "Bare", 141);
  // SetDesc is not called for this one, so the maker has no element type to work with.
  bare->SetSetType(NxLSET);
  for (NxMetaPersContainer* desc : {odd, bare}) {
    SCOPED_TRACE(desc->GetTypeName().StrGet());
    NxPtr2SurrTuple* entry = nullptr;
    // The maker is called directly, without Make in front of it, so the null is its own answer.
    // The entry must stay null as well.
    EXPECT_EQ(MakeNxCanonicPersContainer(desc, nullptr, nullptr, entry, nullptr), nullptr);
    EXPECT_EQ(entry, nullptr);
  }
  EXPECT_EQ(CanonicFactory().makePersContainer, &MakeNxCanonicPersContainer);
  EXPECT_EQ(CanonicFactory().sizes[NxCANONIC_PERSCONTAINER] % 8, 0u);
  // The container's size is rounded up to a multiple of 8, so it may exceed sizeof. The other
  // kinds, checked below, have exactly their sizeof.
  EXPECT_GE(CanonicFactory().sizes[NxCANONIC_PERSCONTAINER], sizeof(NxCanonicPersContainer));
}

TEST(CanonicLayout, SizesAndIdentifiers) {
  const NxCanonicFactoryTab& t = CanonicFactory();
  const struct {
    int at;
    size_t size;
  } sizes[] = {
      {NxCANONIC_ONDEMAND, sizeof(NxCanonicOnDemand)},
      {NxCANONIC_OBJECTSET, sizeof(NxCanonicObjectSet)},
      {NxCANONIC_ONDEMANDSET, sizeof(NxCanonicOnDemandSet)},
      {NxCANONIC_CSET, sizeof(NxCanonicCSet)},
      {NxCANONIC_LSET, sizeof(NxCanonicLSet)},
      {NxCANONIC_HSET, sizeof(NxCanonicHSet)},
  };
  for (const auto& s : sizes) EXPECT_EQ(t.sizes[s.at], s.size) << s.at;
  // Members begin right behind the header, and its size is kept at a multiple of 8 so that they
  // start aligned.
  EXPECT_EQ(NxCanonicObject::HeaderSize() % 8, 0u);
  EXPECT_GE(NxCanonicObject::HeaderSize(), sizeof(NxCanonicObject));

  // A description outside any dictionary has no identifier: refused, and
  // the process goes on.
  NxMetaPersClass loose;
  // Built with version 3 and class number 4, two different values, so the checks below can tell
  // that neither was altered or swapped.
  NxClassIdentifier id(3, 4, nullptr);
  EXPECT_EQ(SetIdentifier(&loose, id), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(Number(id.GetLocalClassId()), 4) << "unchanged";
  EXPECT_EQ(id.GetLocalClassId().version, 3);
  // A null description is no error, in contrast to one outside a dictionary: it succeeds and
  // resets the identifier to the empty one. This comes after the checks for the unchanged values
  // because it overwrites them.
  EXPECT_EQ(SetIdentifier(nullptr, id), 0);
  EXPECT_EQ(id, _NxNoClassIdentifier);
  NxPtr2SurrTuple* entry = nullptr;
  // The maker meets the same refused identifier and passes the failure on as null.
  EXPECT_EQ(MakeNxCanonicObject(&loose, nullptr, nullptr, entry, nullptr), nullptr);
}

}  // namespace
