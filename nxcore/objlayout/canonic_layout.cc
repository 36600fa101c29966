// The canonic member layout and the canonic factory table.
#include "inc/nxbasiccontainer.h"
#include "inc/nxcanonic.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjset.h"

namespace {

// Sizes of the canonic classes that are not built yet. They live in memory
// only (nothing stored depends on them) and become the classes' own sizes
// when the classes are built: a class's base part and its two identifiers.
constexpr u32 kIdentifiers = 2 * sizeof(NxClassIdentifier);
// A reference: its object reference, the target's handle and the base.
constexpr u32 kOnDemand = 64 + kIdentifiers;
constexpr u32 kOnDemandSet = sizeof(NxObjectSet) + kIdentifiers;
// An object with its data, data size, representation, node pool and two
// identifiers.
constexpr u32 kPersContainer = sizeof(NxObject) + 4 * sizeof(void*) + kIdentifiers;

constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }

NxCanonicFactoryTab MakeTable() {
  NxCanonicFactoryTab t{};
  t.offsets = &NxCanonicObject::NxOffsets;
  t.sizes[NxCANONIC_ONDEMAND] = Round8(kOnDemand);
  t.sizes[NxCANONIC_OBJECTSET] = Round8(sizeof(NxObjectSet) + kIdentifiers);
  t.sizes[NxCANONIC_ONDEMANDSET] = Round8(kOnDemandSet);
  t.sizes[NxCANONIC_CSET] = Round8(sizeof(NxCSet) + kIdentifiers);
  t.sizes[NxCANONIC_LSET] = Round8(sizeof(NxLSet) + kIdentifiers);
  t.sizes[NxCANONIC_HSET] = Round8(sizeof(NxHSet) + kIdentifiers);
  t.sizes[NxCANONIC_PERSCONTAINER] = Round8(kPersContainer);
  t.sizes[NxCANONIC_LIST_REP] = sizeof(NxBasicList);
  t.sizes[NxCANONIC_TREE_REP] = sizeof(NxBasicTree);
  t.sizes[NxCANONIC_ARRAY_REP] = sizeof(NxBasicArray);
  return t;
}

}  // namespace

u32 CanonicPadding(int n) {
  const int rest = n % 8;
  return rest == 0 ? 0 : static_cast<u32>(8 - (rest < 0 ? rest + 8 : rest));
}

u32 ComputeCanonicSize(NxMember* member) {
  if (member == nullptr || member->IsStatic()) return 0;
  return member->GetMemSize();
}

u32 NxCanonicObject::NxOffsets(NxMetaClass* cls, NxMember* member) {
  if (cls == nullptr || member == nullptr) return 0xFFFFFFFFu;
  const u32 state = cls->GetState();
  if (state != NxLINKED && state != NxPREPARING) return 0xFFFFFFFFu;
  const u32 size = cls->GetMemSize();
  return size + CanonicPadding(static_cast<int>(size));
}

const NxCanonicFactoryTab& CanonicFactory() {
  static const NxCanonicFactoryTab table = MakeTable();
  return table;
}

u32 CanonicSetSize(NxSetType type) {
  const NxCanonicFactoryTab& t = CanonicFactory();
  switch (type) {
    case NxCSET: return t.sizes[NxCANONIC_CSET];
    case NxLSET: return t.sizes[NxCANONIC_LSET];
    case NxHSET: return t.sizes[NxCANONIC_HSET];
    default: return 0;
  }
}
