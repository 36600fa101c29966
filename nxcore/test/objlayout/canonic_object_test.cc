// Canonic objects: instances of classes laid out from their descriptions
// alone, made through the descriptions, read and written member by member,
// stored into records and loaded back, and destroyed with everything they
// hold (LeakSanitizer watches every case).
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxquery.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "nxcore/test/objlayout/transfer_fixture.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::Body;
using nxtest::Item;

u16 Number(const NxClassId& id) { return id.classNumber; }

// What a description made, destroyed through it at the end.
struct Made {
  NxMetaType* desc;
  void* instance;
  ~Made() {
    if (instance != nullptr) desc->DestroyObject(instance);
  }
};

class CanonicObject : public ::testing::Test {
 protected:
  void SetUp() override {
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
    m.Of(object->GetBaseAddress());
    return m;
  }

  nxtest::LinkDict dict_;
  nxtest::TransferWorld world_;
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
  Made flagged{owner_, MakeOwner(1)};
  ASSERT_NE(flagged.instance, nullptr) << "the caller's generic flag";
  dict_.generic = 1;
  NxPtr2SurrTuple* entry = nullptr;
  Made made{owner_, owner_->Make(nullptr, nullptr, entry, nullptr)};
  ASSERT_NE(made.instance, nullptr);
  NxObject* object = owner_->Cast2NxObject(made.instance);
  EXPECT_EQ(Number(object->GetClassIdentifier().GetLocalClassId()), 104);
  EXPECT_EQ(object->GetMetaType(), owner_) << "the description's handle is attached";
  EXPECT_EQ(object->GetAddressPoint(NxClassIdentifier()), object);
  EXPECT_NE(object->GetBaseAddress(), static_cast<void*>(object)) << "members behind the header";
  EXPECT_EQ(object->GetStartAddress(), object->GetBaseAddress());
}

TEST_F(CanonicObject, MembersAreWrittenStoredAndLoadedIntoAnotherInstance) {
  dict_.generic = 1;
  Item target(&world_.resource, 50, 101);
  world_.mgr->objects[50] = &target;
  Made source{owner_, MakeOwner()};
  NxObject* object = owner_->Cast2NxObject(source.instance);
  ASSERT_NE(object, nullptr);

  ASSERT_EQ(Member(object, "n").Set(i32{7}), 0);
  ASSERT_EQ(Member(object, "text").Set(NxString("abc")), 0);
  NxSet* numbers = nullptr;
  ASSERT_EQ(Member(object, "numbers").Get(numbers), 0);
  ASSERT_NE(numbers, nullptr);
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
  rec->ResetPosition();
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
  void* pointed = nullptr;
  ASSERT_EQ(Member(back, "pointer")._Get(&pointed, NxACC_ANY_TYPE), 0);
  EXPECT_EQ(*static_cast<NxObject**>(pointed), &target);

  // The loaded instance writes the same record again.
  auto again = world_.NewRecord(2);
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
  EXPECT_EQ(Number(canonicRef->GetClassIdentifier().GetLocalClassId()), 102);
  EXPECT_EQ(Number(canonicRef->GetDescIdentifier().GetLocalClassId()), 101);
  void* setAt = nullptr;
  ASSERT_EQ(Member(object, "numbers")._Get(&setAt, NxACC_ANY_TYPE), 0);
  auto* set = static_cast<NxCanonicLSet*>(setAt);
  EXPECT_EQ(set->GetSetType(), NxLSET);
  EXPECT_EQ(set->GetElemSize(), 4u);
  EXPECT_EQ(Number(set->GetClassIdentifier().GetLocalClassId()), 103);
}

TEST_F(CanonicObject, ValueSetsEmbeddedInstancesAndExtentsAreMadeWhateverTheGenericAccess) {
  dict_.generic = 0;
  NxPtr2SurrTuple* entry = nullptr;
  Made set{numbers_, numbers_->Make(&dict_, nullptr, entry, nullptr)};
  ASSERT_NE(set.instance, nullptr);
  auto* numbers = static_cast<NxSet*>(set.instance);
  for (i32 v : {5, 6}) ASSERT_EQ(numbers->baseAppend(&v), 0);
  EXPECT_EQ(numbers->GetNum(), 2u);
  Made texts{texts_, texts_->Make(&dict_, nullptr, entry, nullptr)};
  ASSERT_NE(texts.instance, nullptr);
  NxString value("kept until the set goes");
  ASSERT_EQ(static_cast<NxSet*>(texts.instance)->baseAppend(&value), 0);

  Made extent{owner_, owner_->MakeExtent(nullptr)};
  ASSERT_NE(extent.instance, nullptr);
  auto* all = static_cast<NxAllSet*>(extent.instance);
  EXPECT_EQ(Number(all->GetDescIdentifier().GetLocalClassId()), 104);
  delete all;  // an extent is an object set of the caller's
  extent.instance = nullptr;
  owner_->SetClassAttr(owner_->GetClassAttr() | NxNOALLSET);
  EXPECT_EQ(owner_->MakeExtent(nullptr), nullptr);

  EXPECT_EQ(point_->_Make(nullptr, nullptr, entry, nullptr, 0), nullptr);
  Made point{point_, point_->_Make(nullptr, nullptr, entry, nullptr, 1)};
  ASSERT_NE(point.instance, nullptr);
  NxMemberAccessor name(point_, NxString("name"));
  name.Of(point.instance);
  EXPECT_EQ(name.Set(NxString("freed with the instance")), 0);
}

// The strings of a set, in its order.
std::vector<std::string> Strings(const NxSet& set) {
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
  NxStringCSet compiled;
  const char* inserts[] = {"pear", "apple", "Pear", "fig", "apple", "", "banana split"};
  for (const char* text : inserts) {
    NxString value(text);
    ASSERT_EQ(canonic.baseAppend(&value), 0);
    ASSERT_EQ(compiled.baseAppend(&value), 0);
  }
  ASSERT_EQ(compiled.Sort(nullptr), 0);
  ASSERT_EQ(canonic.Sort(nullptr), 0);
  EXPECT_EQ(Strings(canonic), Strings(compiled));
  EXPECT_NE(Strings(compiled), (std::vector<std::string>(std::begin(inserts), std::end(inserts))))
      << "the inserts were in no order";
  for (const char* key : {"fig", "apple", "", "kiwi", "zzz", "Apple"}) {
    SCOPED_TRACE(key);
    NxString k(key);
    u32 atCanonic = 99;
    u32 atCompiled = 98;
    EXPECT_EQ(canonic.Search(&k, atCanonic, nullptr), compiled.Search(&k, atCompiled, nullptr));
    EXPECT_EQ(atCanonic, atCompiled);
  }
  // Sorted inserts land where the compiled set puts them.
  for (const char* text : {"cherry", "apple", "zebra"}) {
    NxString value(text);
    EXPECT_EQ(canonic.SortedInsert(&value, 0, nullptr), compiled.SortedInsert(&value, 0, nullptr));
  }
  EXPECT_EQ(Strings(canonic), Strings(compiled));
}

TEST_F(CanonicObject, AClassWithoutMembersHasAnEmptyMemberArea) {
  dict_.generic = 1;
  NxMetaPersClass* empty = dict_.PersClass("Empty", 110);
  ASSERT_EQ(empty->Prepare(), 0);
  EXPECT_EQ(empty->GetMemSize(), 0u);
  NxPtr2SurrTuple* entry = nullptr;
  Made made{empty, empty->Make(nullptr, nullptr, entry, nullptr)};
  ASSERT_NE(made.instance, nullptr);
  EXPECT_EQ(empty->StoreBuffer(empty->Cast2Base(empty->Cast2NxObject(made.instance)),
                               world_.NewRecord(1).get(), 0),
            0);
}

TEST_F(CanonicObject, AMemberThatCannotBeMadeLeavesNoInstance) {
  dict_.generic = 1;
  NxMetaPersClass* broken = dict_.PersClass("Broken", 111);
  dict_.Basic(broken, "text", NxSTRING_T);
  dict_.Member<NxContainerMember>(broken, "all", "AllSet");
  auto* allKind = dict_.Add(new NxMetaTypeSet(), "AllSet", 112);
  allKind->SetTypeId(static_cast<u8>(Nx4B_T));
  allKind->SetSetType(NxALLSET);  // no canonic value set of this kind
  ASSERT_EQ(broken->Prepare(), 0);
  NxPtr2SurrTuple* entry = nullptr;
  EXPECT_EQ(broken->Make(nullptr, nullptr, entry, nullptr), nullptr);
  EXPECT_EQ(entry, nullptr);
}

TEST_F(CanonicObject, ArraysOfInstancesAreCopiedAssignedAndCleared) {
  NxPtr2SurrTuple* entry = nullptr;
  Made source{point_, point_->_Make(nullptr, nullptr, entry, nullptr, 1)};
  ASSERT_NE(source.instance, nullptr);
  NxMemberAccessor x(point_, NxString("x"));
  NxMemberAccessor name(point_, NxString("name"));
  ASSERT_EQ(x.Of(source.instance).Set(i32{5}), 0);
  ASSERT_EQ(name.Of(source.instance).Set(NxString("a name long enough to be allocated")), 0);

  const u32 size = point_->GetMemSize();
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
  EXPECT_EQ(CanonicClearer(&dict_, point_, area.data(), 1), 0);
  i32 v = -1;
  EXPECT_EQ(x.Of(area.data()).Get(v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(name.Of(area.data()).Get(text), 0);
  EXPECT_STREQ(text.StrGet(), "");

  EXPECT_EQ(CanonicCopyConstructor(&dict_, nullptr, area.data(), source.instance, 1, 0),
            ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(CanonicCopyConstructor(nullptr, point_, area.data(), source.instance, 1, 0),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(CanonicAssignment(&dict_, point_, area.data(), nullptr, 1, 0), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(CanonicAssignment(&dict_, point_, area.data(), source.instance, 0, 0), 0);
  EXPECT_EQ(CanonicDestructor(&dict_, point_, area.data(), 3), 0);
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
  EXPECT_EQ(NxCanonicObject::HeaderSize() % 8, 0u);
  EXPECT_GE(NxCanonicObject::HeaderSize(), sizeof(NxCanonicObject));

  // A description outside any dictionary has no identifier: refused, and
  // the process goes on.
  NxMetaPersClass loose;
  NxClassIdentifier id(3, 4, nullptr);
  EXPECT_EQ(SetIdentifier(&loose, id), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(Number(id.GetLocalClassId()), 4) << "unchanged";
  EXPECT_EQ(id.GetLocalClassId().version, 3);
  EXPECT_EQ(SetIdentifier(nullptr, id), 0);
  EXPECT_EQ(id, _NxNoClassIdentifier);
  NxPtr2SurrTuple* entry = nullptr;
  EXPECT_EQ(MakeNxCanonicObject(&loose, nullptr, nullptr, entry, nullptr), nullptr);
}

}  // namespace
