// The compiled classes of the OQL test database, written the way the
// schema tool would generate them (the pattern of the local database
// example's classes.h):
//   Pair   (a and bb, two o_4b),
//   PairOnDemand, the reference type to Pair,
//   Holder (a, an o_4b array of 3, and pair, a reference to Pair),
//   Point  (x and y, two o_4b; not persistent, made from its description),
//   Person (name a string, age an o_4b, rank an o_2b, spouse a reference
//           to Person, children a set of references to Person, salary a
//           double, born an NxDate, address an embedded Address),
//   Address (zip and number, two o_4b; compiled, embedded in Person),
//   PersonOnDemand and PersonRefs, its reference and reference set types.
// Holder has no reference type of its own, so that one is registered when
// a query needs it.
#ifndef NX_OQL_TEST_OQL_CLASSES_H_
#define NX_OQL_TEST_OQL_CLASSES_H_

#include <new>
#include <string>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxdate.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

namespace oqltest {

// The name of the test dictionary and of its factory association.
inline const NxString& OqlDictName() {
  static const NxString name("oql_db_dict");
  return name;
}

inline constexpr u16 kPairClass = 100;
inline constexpr u16 kPairRefClass = 101;
inline constexpr u16 kHolderClass = 102;
inline constexpr u16 kPersonRefClass = 104;
inline constexpr u16 kPersonRefsClass = 105;
inline constexpr u16 kPersonClass = 106;
inline constexpr u16 kAddressClass = 107;

// A compiled embedded class: the address a person lives at.
struct Address {
  i32 zip = 0;
  i32 number = 0;
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Address::zip);
      case 1: return example::OffsetOf(&Address::number);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
    tuple = nullptr;
    return datum != nullptr ? new (datum) Address() : new Address();
  }
  static void Destroy(void* p) { delete static_cast<Address*>(p); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kAddressClass, &OqlDictName());
    return id;
  }
};

class Pair : public NxObject {
 public:
  Pair() = default;
  Pair(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPairClass, &OqlDictName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Pair::a);
      case 1: return example::OffsetOf(&Pair::bb);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Pair(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Pair*>(object); }

  i32 a = 0;
  i32 bb = 0;
};

class Holder : public NxObject {
 public:
  Holder() = default;
  Holder(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kHolderClass, &OqlDictName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Holder::a);
      case 1: return example::OffsetOf(&Holder::pair);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Holder(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Holder*>(object); }

  i32 a[3] = {0, 0, 0};
  NxOnDemand pair;
};

// A compiled set of references to persons, in the order appended.
class PersonRefs : public NxOnDemandSet {
 public:
  PersonRefs() : NxOnDemandSet(NxLSET, nullptr, 0) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPersonRefsClass, &OqlDictName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int, void*) { return 0xFFFFFFFFu; }
  static void* Make(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
    tuple = nullptr;
    return datum != nullptr ? new (datum) PersonRefs() : new PersonRefs();
  }
  static void Destroy(void* p) { delete static_cast<PersonRefs*>(p); }
};

class Person : public NxObject {
 public:
  Person() = default;
  Person(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPersonClass, &OqlDictName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Person::name);
      case 1: return example::OffsetOf(&Person::age);
      case 2: return example::OffsetOf(&Person::rank);
      case 3: return example::OffsetOf(&Person::spouse);
      case 4: return example::OffsetOf(&Person::children);
      case 5: return example::OffsetOf(&Person::salary);
      case 6: return example::OffsetOf(&Person::born);
      case 7: return example::OffsetOf(&Person::address);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Person(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Person*>(object); }

  NxString name;
  i32 age = 0;
  i16 rank = 0;
  NxOnDemand spouse;
  PersonRefs children;
  double salary = 0;
  NxDate born;
  Address address;  // embedded
};

inline const NxClassIdentifier& PersonRefs::GetDescIdentifier() const {
  return Person::Identifier();
}

inline const NxFactoryTab* OqlFactoryTab() {
  static const NxFactoryTab table[] = {
      {&Pair::Identifier(), &Pair::Make, &Pair::NxOffsets, nullptr, &Pair::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Pair), 0, nullptr},
      {&Holder::Identifier(), &Holder::Make, &Holder::NxOffsets, nullptr, &Holder::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Holder), 0, nullptr},
      {&PersonRefs::Identifier(), &PersonRefs::Make, &PersonRefs::NxOffsets, nullptr,
       &PersonRefs::Destroy, {0, 0, 0, 0, 0}, sizeof(PersonRefs), 0, nullptr},
      {&Person::Identifier(), &Person::Make, &Person::NxOffsets, nullptr, &Person::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Person), 0, nullptr},
      {&Address::Identifier(), &Address::Make, &Address::NxOffsets, nullptr, &Address::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Address), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

// The descriptions in the order the dictionary numbers them; Person with
// one index per member named, each named "by" and the member ("byage").
inline std::vector<NxMetaType*> OqlDescriptions(const std::vector<std::string>& personIndexes = {}) {
  using example::detail::AddBasic;
  using example::detail::AddMember;
  using example::detail::NewClass;
  NxMetaPersClass* pair = NewClass("Pair");
  AddBasic(pair, "a", Nx4B_T);
  AddBasic(pair, "bb", Nx4B_T);

  auto* pairRef = new NxMetaOnDemand();
  pairRef->SetTypeName(NxString("PairOnDemand"));
  NxString target("Pair");
  pairRef->SetLinkName(target);

  NxMetaPersClass* holder = NewClass("Holder");
  NxTypeMember* array = AddBasic(holder, "a", Nx4B_T);
  array->SetModifier(array->GetModifier() | NxARRAYMODIFIER);
  array->SetNumArrItems(3);
  AddMember<NxOnDemandMember>(holder, "pair", "PairOnDemand");

  auto* point = new NxMetaNonPersClass();
  point->SetTypeName(NxString("Point"));
  AddBasic(point, "x", Nx4B_T);
  AddBasic(point, "y", Nx4B_T);

  auto* personRef = new NxMetaOnDemand();
  personRef->SetTypeName(NxString("PersonOnDemand"));
  NxString personName("Person");
  personRef->SetLinkName(personName);
  auto* personRefs = new NxMetaOnDemandSet();
  personRefs->SetTypeName(NxString("PersonRefs"));
  NxString refName("PersonOnDemand");
  personRefs->SetLinkName(refName);
  personRefs->SetSetType(NxLSET);
  NxMetaPersClass* person = NewClass("Person");
  AddBasic(person, "name", NxSTRING_T);
  AddBasic(person, "age", Nx4B_T);
  AddBasic(person, "rank", Nx2B_T);
  AddMember<NxOnDemandMember>(person, "spouse", "PersonOnDemand");
  AddMember<NxContainerMember>(person, "children", "PersonRefs");
  AddBasic(person, "salary", NxDOUBLE_T);
  AddBasic(person, "born", NxDATE_T);
  AddMember<NxNonPersClassMember>(person, "address", "Address");
  auto* address = new NxMetaNonPersClass();
  address->SetTypeName(NxString("Address"));
  AddBasic(address, "zip", Nx4B_T);
  AddBasic(address, "number", Nx4B_T);
  for (const std::string& member : personIndexes) {
    const NxString name(("by" + member).c_str());
    auto* entry = new NxIdxMemberEntry();
    entry->membername = NxString(member.c_str());
    auto* definition = new NxIdxDesc();
    definition->linkname = personName;
    definition->indexname = name;
    definition->AppendIdxEntry(entry);
    auto* index = new NxIndexDesc();
    index->indexname = name;
    index->desc = definition;
    (void)person->AppendIdxDesc(index);  // the new description takes it
  }
  return {pair, pairRef, holder, point, personRef, personRefs, person, address};
}

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_CLASSES_H_
