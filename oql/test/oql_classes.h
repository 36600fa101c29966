// The compiled classes of the OQL test database, written the way the
// schema tool would generate them (the pattern of the local database
// example's classes.h):
//   Pair   (a and bb, two o_4b),
//   PairOnDemand, the reference type to Pair,
//   Holder (a, an o_4b array of 3, and pair, a reference to Pair),
//   Point  (x and y, two o_4b; not persistent, made from its description).
// Holder has no reference type of its own, so that one is registered when
// a query needs it.
#ifndef NX_OQL_TEST_OQL_CLASSES_H_
#define NX_OQL_TEST_OQL_CLASSES_H_

#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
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

inline const NxFactoryTab* OqlFactoryTab() {
  static const NxFactoryTab table[] = {
      {&Pair::Identifier(), &Pair::Make, &Pair::NxOffsets, nullptr, &Pair::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Pair), 0, nullptr},
      {&Holder::Identifier(), &Holder::Make, &Holder::NxOffsets, nullptr, &Holder::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Holder), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

// The descriptions in the order the dictionary numbers them.
inline std::vector<NxMetaType*> OqlDescriptions() {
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
  return {pair, pairRef, holder, point};
}

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_CLASSES_H_
