// Instances created by class name from a dictionary's descriptions:
// persistent objects only under generic access, extents, references and
// sets whatever it says, set types registered on the fly once; every
// failure is a null result and leaves nothing behind (LeakSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxcanonic.h"
#include "inc/nxclassbyname.h"
#include "inc/nxdictset.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "nxcore/objlayout/set_type_registry.h"
#include "nxcore/test/objlayout/registry_dict.h"

namespace {

using nxtest::RegistryDict;

// Reduces an identifier to its local class number, so the tests compare that one number and ignore
// the other parts.
u16 Number(const NxClassIdentifier& id) { return id.GetLocalClassId().classNumber; }

// The dictionary starts with persistent class Item (300), embedded class Point (301) and one value
// set type for each of o_4b and Point (302, 303). Item has neither an on-demand type nor set types
// here, so the tests can watch those being asked for and registered.
class MakeByName : public ::testing::Test {
 protected:
  void SetUp() override {
    item_ = dict_.PersClass("Item", 300);
    dict_.Basic(item_, "name", NxSTRING_T);
    dict_.Basic(item_, "n", Nx4B_T);
    ASSERT_EQ(item_->Prepare(), 0);
    point_ = dict_.Add(new NxMetaNonPersClass(), "Point", 301);
    dict_.Basic(point_, "x", Nx4B_T);
    dict_.Basic(point_, "label", NxSTRING_T);
    ASSERT_EQ(point_->Prepare(), 0);
    // A set of a base type carries its element type as a type id. The Point set below names its
    // element class instead and so has to be linked before it is prepared.
    auto* numbers = dict_.Add(new NxMetaTypeSet(), "o_4bLSet", 302);
    numbers->SetTypeId(static_cast<u8>(Nx4B_T));
    numbers->SetSetType(NxLSET);
    auto* points = dict_.Add(new NxMetaNonPersClassSet(), "PointCSet", 303);
    NxString pointName("Point");
    points->SetLinkName(pointName);
    points->SetSetType(NxCSET);
    ASSERT_EQ(points->Link(0), 0);
    ASSERT_EQ(points->Prepare(), 0);
  }
  // Destroys what a set description made.
  void Destroy(const char* typeName, void* instance) {
    // Takes the name of the set type, not of the element: a set made from "o_4b" and NxLSET goes
    // back through "o_4bLSet". The name must be registered, because the lookup result is used at
    // once.
    GetMetaType(&dict_, NxString(typeName))->DestroyObject(instance);
  }
  RegistryDict dict_;
  NxMetaPersClass* item_ = nullptr;
  NxMetaNonPersClass* point_ = nullptr;
};

TEST_F(MakeByName, PersistentObjectsOfClassesWithoutCodeNeedGenericAccess) {
  dict_.generic = 0;
  EXPECT_EQ(NxObject::Make(&dict_, NxString("Item")), nullptr);
  dict_.generic = 1;
  NxObject* object = NxObject::Make(&dict_, NxString("Item"));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(Number(object->GetClassIdentifier()), 300);
  EXPECT_EQ(object->GetMetaType(), item_);
  // Read and written member by member from the description alone.
  NxMemberAccessor name(item_, NxString("name"));
  name.Of(object->GetBaseAddress());
  ASSERT_EQ(name.Set(NxString("first")), 0);
  NxString back;
  ASSERT_EQ(name.Get(back), 0);
  EXPECT_STREQ(back.StrGet(), "first");
  // The description that made the object also destroys it, and it is handed the instance as
  // MadeInstanceOf gives it rather than the NxObject pointer.
  item_->DestroyObject(MadeInstanceOf(item_, object));

  // Generic access is still on at this point, so each null comes from the name, the kind of class
  // or the base and not from the access flag.
  const struct {
    const char* what;
    NxBase* base;
    const char* name;
  } refused[] = {
      {"unknown class", &dict_, "Nobody"},
      {"not persistent", &dict_, "Point"},
      {"no base", nullptr, "Item"},
  };
  for (const auto& c : refused) EXPECT_EQ(NxObject::Make(c.base, NxString(c.name)), nullptr) << c.what;
}

TEST_F(MakeByName, ExtentsAreMadeWhateverTheGenericAccess) {
  dict_.generic = 0;
  NxAllSet* extent = NxAllSet::Make(&dict_, NxString("Item"));
  ASSERT_NE(extent, nullptr);
  EXPECT_EQ(Number(extent->GetDescIdentifier()), 300);
  delete extent;
  EXPECT_EQ(NxAllSet::Make(&dict_, NxString("Nobody")), nullptr);
  EXPECT_EQ(NxAllSet::Make(nullptr, NxString("Item")), nullptr);
  // This comes last because it changes Item's description for the rest of the test. The flag is
  // or-ed in so that the other attributes stay as they were, and the call that succeeded above now
  // gives null.
  item_->SetClassAttr(item_->GetClassAttr() | NxNOALLSET);
  EXPECT_EQ(NxAllSet::Make(&dict_, NxString("Item")), nullptr);
}

TEST_F(MakeByName, AReferenceNeedsItsOnDemandType) {
  // Making a single reference does not register the missing type; it only fails. Making an
  // on-demand set, by contrast, adds that type itself.
  EXPECT_EQ(NxOnDemand::Make(&dict_, NxString("Item")), nullptr);
  auto* type = dict_.Add(new NxMetaOnDemand(), "ItemOnDemand", 304);
  NxString itemName("Item");
  type->SetLinkName(itemName);
  ASSERT_EQ(type->Link(0), 0);
  ASSERT_EQ(type->Prepare(), 0);
  NxOnDemand* ref = NxOnDemand::Make(&dict_, NxString("Item"));
  ASSERT_NE(ref, nullptr);
  // The reference has two identities: its own on-demand type, 304, and the class it refers to,
  // 300.
  EXPECT_EQ(Number(ref->GetClassIdentifier()), 304);
  EXPECT_EQ(Number(ref->GetDescIdentifier()), 300);
  EXPECT_FALSE(ref->GetRef().IsValid());
  type->DestroyObject(ref);
}

TEST_F(MakeByName, ValueSetsOfRegisteredTypesHoldTheirElements) {
  NxSet* numbers = NxSet::Make(&dict_, NxString("o_4b"), NxLSET);
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(numbers->GetSetType(), NxLSET);
  // The address passed is that of a loop variable which is gone by the time the elements are read,
  // so the set has to hold the values themselves.
  for (i32 v : {4, 8, 15}) ASSERT_EQ(numbers->baseAppend(&v), 0);
  ASSERT_EQ(numbers->GetNum(), 3u);
  EXPECT_EQ(*static_cast<i32*>(numbers->Element(2)), 15);
  Destroy("o_4bLSet", numbers);

  // Embedded elements are built, copied and destroyed as canonic data.
  NxSet* points = NxSet::Make(&dict_, NxString("Point"), NxCSET);
  ASSERT_NE(points, nullptr);
  NxPtr2SurrTuple* entry = nullptr;
  void* point = point_->_Make(&dict_, nullptr, entry, nullptr, 1);
  ASSERT_NE(point, nullptr);
  NxMemberAccessor label(point_, NxString("label"));
  label.Of(point);
  ASSERT_EQ(label.Set(NxString("a label long enough to be allocated")), 0);
  ASSERT_EQ(points->baseAppend(point), 0);
  ASSERT_EQ(points->baseAppend(point), 0);
  // The original goes before the copy is read. If the set had copied only the bytes, element 1
  // would now share a freed string with it.
  point_->DestroyObject(point);
  NxString copied;
  label.Of(points->Element(1));
  ASSERT_EQ(label.Get(copied), 0);
  EXPECT_STREQ(copied.StrGet(), "a label long enough to be allocated");
  // One element is removed singly and the other goes with the whole set, so both ways of releasing
  // a label are exercised.
  ASSERT_EQ(points->Delete(1), 0);
  Destroy("PointCSet", points);
}

TEST_F(MakeByName, ObjectAndOnDemandSetsOfRegisteredTypes) {
  NxObjectSet* objects = NxObjectSet::Make(&dict_, NxString("Item"), NxLSET);
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(dict_.added, (std::vector<std::string>{"ItemIndirectLSet"}));
  EXPECT_EQ(GetMetaPersClassSet(&dict_, NxString("Item"), NxLSET), objects->GetMetaType())
      << "found by name afterwards";
  EXPECT_EQ(Number(objects->GetClassIdentifier()), 500) << "numbered by the dictionary";
  EXPECT_EQ(Number(objects->GetDescIdentifier()), 300);
  delete objects;
  objects = NxObjectSet::Make(&dict_, NxString("Item"), NxLSET);
  ASSERT_NE(objects, nullptr);
  // The count is still 1 from the first set: the type stays registered after that set is deleted,
  // and the second call finds it by name.
  EXPECT_EQ(dict_.addCalls, 1) << "a second set registers nothing";
  delete objects;

  // A class without on-demand type gets it with the set type.
  NxOnDemandSet* refs = NxOnDemandSet::Make(&dict_, NxString("Item"), NxCSET);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(dict_.added,
            (std::vector<std::string>{"ItemIndirectLSet", "ItemOnDemand", "ItemOnDemandCSet"}));
  EXPECT_EQ(refs->GetSetType(), NxCSET);
  // It takes, holds and gives back its references.
  for (u32 l : {7u, 9u, 11u}) {
    NxRef r;
    r.oid.L = l;
    r.clid = NxClassId(300, 0);
    NxOnDemand ref(r, nullptr);
    ASSERT_EQ(refs->Append(ref), 0);
  }
  ASSERT_EQ(refs->GetNum(), 3u);
  NxOnDemand back;
  // Positions count from zero, so 2 is the third reference appended, the one with oid 11.
  ASSERT_EQ(refs->odGet(back, 2, NxSTART, nullptr, nullptr), 0);
  EXPECT_EQ(back.GetRef().oid.L, 11u);
  ASSERT_EQ(refs->Clear(), 0);
  EXPECT_EQ(refs->GetNum(), 0u);
  delete refs;
  // One with an on-demand type gets only the set type.
  refs = NxOnDemandSet::Make(&dict_, NxString("Item"), NxHSET);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(dict_.added.back(), "ItemOnDemandHSet");
  EXPECT_EQ(dict_.added.size(), 4u);
  delete refs;

  dict_.addCalls = 0;
  EXPECT_EQ(NxOnDemandSet::Make(&dict_, NxString("Nobody"), NxLSET), nullptr);
  EXPECT_EQ(NxOnDemandSet::Make(nullptr, NxString("Item"), NxLSET), nullptr);
  EXPECT_EQ(NxObjectSet::Make(&dict_, NxString("Nobody"), NxCSET), nullptr);
  EXPECT_EQ(NxObjectSet::Make(nullptr, NxString("Item"), NxCSET), nullptr);
  // Both kinds asked for below are still unregistered for Item: so far it has ItemIndirectLSet,
  // ItemOnDemandCSet and ItemOnDemandHSet. Each call therefore has to add a type and meets the
  // refusal; a kind already present would be found without an addition.
  dict_.refuse = ERR_NX_DUPLICATE_KEY;
  EXPECT_EQ(NxOnDemandSet::Make(&dict_, NxString("Item"), NxLSET), nullptr)
      << "the addition refused";
  EXPECT_EQ(NxObjectSet::Make(&dict_, NxString("Item"), NxHSET), nullptr)
      << "the addition refused";
  EXPECT_EQ(dict_.added.size(), 4u) << "nothing added by the failures";
  EXPECT_EQ(GetMetaPersClassSet(&dict_, NxString("Item"), NxHSET), nullptr);
}

TEST_F(MakeByName, ValueSetsByElementTypeAndKind) {
  // The fixture already registers o_4bLSet, so only the other two kinds are added.
  const struct {
    const char* name;
    u16 number;
    NxSetType kind;
  } more[] = {{"o_4bCSet", 310, NxCSET}, {"o_4bHSet", 311, NxHSET}};
  for (const auto& m : more) {
    auto* type = dict_.Add(new NxMetaTypeSet(), m.name, m.number);
    type->SetTypeId(static_cast<u8>(Nx4B_T));
    type->SetSetType(m.kind);
  }
  const struct {
    NxSetType kind;
    const char* typeName;
  } made[] = {{NxCSET, "o_4bCSet"}, {NxLSET, "o_4bLSet"}, {NxHSET, "o_4bHSet"}};
  for (const auto& c : made) {
    SCOPED_TRACE(c.typeName);
    NxSet* set = NxSet::Make(&dict_, NxString("o_4b"), c.kind);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetSetType(), c.kind);
    EXPECT_EQ(set->GetElemSize(), 4u);
    EXPECT_EQ(set->GetMetaType(), GetMetaType(&dict_, NxString(c.typeName)));
    // A negative value, zero and one too large for 16 bits show that all four bytes survive. The
    // elements are expected back in the order they were appended, for the hash kind as well.
    for (i32 v : {-7, 0, 70000}) ASSERT_EQ(set->baseAppend(&v), 0);
    std::vector<i32> back;
    for (u32 k = 0; k < set->GetNum(); ++k) back.push_back(*static_cast<i32*>(set->Element(k)));
    EXPECT_EQ(back, (std::vector<i32>{-7, 0, 70000}));
    Destroy(c.typeName, set);
  }
  // With this type registered, "ItemIndirect" and NxLSET in the table below lead to an existing
  // description. The null there is then due to what the set holds and not to an unknown name.
  delete NxObjectSet::Make(&dict_, NxString("Item"), NxLSET);  // registers ItemIndirectLSet
  ASSERT_NE(GetMetaPersClassSet(&dict_, NxString("Item"), NxLSET), nullptr);
  const struct {
    const char* what;
    NxBase* base;
    const char* typeName;
    NxSetType kind;
  } refused[] = {
      {"extent kind", &dict_, "o_4b", NxALLSET},
      {"plain kind", &dict_, "o_4b", NxSET},
      {"unknown element type", &dict_, "o_3b", NxLSET},
      {"a set of persistent objects", &dict_, "ItemIndirect", NxLSET},
      {"no base", nullptr, "o_4b", NxLSET},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(NxSet::Make(c.base, NxString(c.typeName), c.kind), nullptr) << c.what;
  }
}

TEST_F(MakeByName, ASetFindsItsDescriptionByItsOwnClassIdentifier) {
  // The set is built before its type is described and is asked again afterwards. The answer
  // changes from null to the new description, so a failed lookup must not be remembered in the
  // set.
  NxClassIdCSet compiled(&dict_);
  EXPECT_EQ(compiled.GetMetaType(), nullptr) << "a type the dictionary does not know";
  // Registered under the number of the compiled class's own static identifier, which is what ties
  // the existing instance to this description.
  auto* type = dict_.Add(new NxMetaTypeSet(), "NxClassIdCSet",
                         Number(NxClassIdCSet::ClassIdentifier));
  type->SetTypeId(static_cast<u8>(NxCLID_T));
  type->SetSetType(NxCSET);
  EXPECT_EQ(compiled.GetMetaType(), type);
  // The type is known to the dictionary by now, so only the missing base can account for the null.
  NxClassIdCSet unbound;
  EXPECT_EQ(unbound.GetMetaType(), nullptr) << "no base";
  NxStringCSet plain(&dict_);
  EXPECT_EQ(plain.GetMetaType(), nullptr) << "a plain set names no type";
}

TEST(MakeByNameThreads, EightThreadsMakingOnDemandSetsOfAClassWithoutDescriptions) {
  // A dictionary of its own with nothing but Item, so that all threads start with both the
  // on-demand type and its set type missing.
  RegistryDict dict;
  NxMetaPersClass* item = dict.PersClass("Item", 300);
  dict.Basic(item, "n", Nx4B_T);
  ASSERT_EQ(item->Prepare(), 0);
  constexpr int kThreads = 8;
  // Each thread writes only its own slot, so no lock is needed. The slots must be separate
  // objects, as ints are; the packed bits of a vector<bool> would not be. 0 means no set was made,
  // 1 the right kind, 2 a wrong kind.
  std::vector<int> made(kThreads, 0);
  nxtest::RunTogether(kThreads, [&](int t) {
    NxOnDemandSet* set = NxOnDemandSet::Make(&dict, NxString("Item"), NxLSET);
    if (set == nullptr) return;
    made[t] = set->GetSetType() == NxLSET ? 1 : 2;
    delete set;
  });
  EXPECT_EQ(made, std::vector<int>(kThreads, 1));
  EXPECT_EQ(dict.added, (std::vector<std::string>{"ItemOnDemand", "ItemOnDemandLSet"}));
  // Two additions were attempted in all, one per type. A thread that comes second has to find the
  // type already there instead of trying to add it and being turned down.
  EXPECT_EQ(dict.addCalls, 2);
}

}  // namespace
