// The canonic member layout and the canonic factory table.
#include "inc/nxbasiccontainer.h"
#include "inc/nxcanonic.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjset.h"

namespace {

// Gathers the canonic factory functions and instance sizes in one table, and answers questions of
// size and alignment from it or from a class description. CanonicFactory holds the table; the set
// and container size lookups read from it and answer 0 for a kind they don't know, which their
// callers take as a refusal. CanonicPadding supplies the step to the next 8-byte boundary, on
// which both class layout and container layout rest.
constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }

NxCanonicFactoryTab MakeTable() {
  NxCanonicFactoryTab t{};
  t.makeObject = &MakeNxCanonicObject;
  t.makeOnDemand = &MakeNxCanonicOnDemand;
  t.makeObjectSet = &MakeNxCanonicObjectSet;
  t.makeOnDemandSet = &MakeNxCanonicOnDemandSet;
  t.makeTypeSet = &MakeNxCanonicTypeSet;
  t.makeNonPersClassSet = &MakeNxCanonicNonPersClassSet;
  t.makePersContainer = &MakeNxCanonicPersContainer;
  t.offsets = &NxCanonicObject::NxOffsets;
  t.sizes[NxCANONIC_ONDEMAND] = sizeof(NxCanonicOnDemand);
  t.sizes[NxCANONIC_OBJECTSET] = sizeof(NxCanonicObjectSet);
  t.sizes[NxCANONIC_ONDEMANDSET] = sizeof(NxCanonicOnDemandSet);
  t.sizes[NxCANONIC_CSET] = sizeof(NxCanonicCSet);
  t.sizes[NxCANONIC_LSET] = sizeof(NxCanonicLSet);
  t.sizes[NxCANONIC_HSET] = sizeof(NxCanonicHSet);
  // Rounded here because the assertion below doesn't cover this class: a size of 100 would be
  // entered as 104.
  t.sizes[NxCANONIC_PERSCONTAINER] = Round8(sizeof(NxCanonicPersContainer));
  t.sizes[NxCANONIC_LIST_REP] = sizeof(NxBasicList);
  t.sizes[NxCANONIC_TREE_REP] = sizeof(NxBasicTree);
  t.sizes[NxCANONIC_ARRAY_REP] = sizeof(NxBasicArray);
  t.makeAllSet = &MakeNxCanonicAllSet;
  t.makeNonPersClass = &MakeNxCanonicNonPersClass;
  return t;
}

// Members and set elements of these kinds are laid out at multiples of 8.
static_assert(sizeof(NxCanonicOnDemand) % 8 == 0 && sizeof(NxCanonicObjectSet) % 8 == 0 &&
                  sizeof(NxCanonicOnDemandSet) % 8 == 0 && sizeof(NxCanonicCSet) % 8 == 0 &&
                  sizeof(NxCanonicLSet) % 8 == 0 && sizeof(NxCanonicHSet) % 8 == 0,
              "canonic references and sets are whole 8-byte words");

}  // namespace

// Bytes to add to n to reach a multiple of 8: 12 gives 4 and 16 gives 0. C++ remainders keep the
// sign, so a negative rest is lifted first: -3 becomes 5 and gives 3, which leads to 0.
u32 CanonicPadding(int n) {
  const int rest = n % 8;
  return rest == 0 ? 0 : static_cast<u32>(8 - (rest < 0 ? rest + 8 : rest));
}

// Static members take no room in an instance, so they count as 0, as does a null member.
u32 ComputeCanonicSize(NxMember* member) {
  if (member == nullptr || member->IsStatic()) return 0;
  return member->GetMemSize();
}

// The member is only checked for null; the answer comes from the class's current size, rounded up
// to 8, so 20 gives 24. 0xFFFFFFFF marks a refusal, since 0 is a valid offset for a class that is
// still empty.
u32 NxCanonicObject::NxOffsets(NxMetaClass* cls, NxMember* member) {
  if (cls == nullptr || member == nullptr) return 0xFFFFFFFFu;
  const u32 state = cls->GetState();
  if (state != NxLINKED && state != NxPREPARING) return 0xFFFFFFFFu;
  const u32 size = cls->GetMemSize();
  return size + CanonicPadding(static_cast<int>(size));
}

const NxCanonicFactoryTab& CanonicFactory() {
  // Built on the first call and shared by all later ones; the language makes this initialisation
  // happen once even with several threads.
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

u32 CanonicContainerSize(u32 kind) {
  const NxCanonicFactoryTab& t = CanonicFactory();
  switch (kind) {
    case NxBASIC_LIST: return t.sizes[NxCANONIC_LIST_REP];
    case NxBASIC_TREE: return t.sizes[NxCANONIC_TREE_REP];
    case NxBASIC_ARRAY: return t.sizes[NxCANONIC_ARRAY_REP];
    default: return 0;
  }
}
