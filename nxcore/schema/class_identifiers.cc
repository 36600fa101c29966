// The class identifiers of the dictionary's own classes: the class ids
// under which descriptions, members, index descriptions and the
// dictionary's sets are stored. Stored in every dictionary: changing a
// number or version breaks every existing dictionary.
#include "inc/nxclassnamealias.h"
#include "inc/nxdictset.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"

namespace {
// NxClassId takes the class number first and the version second, the reverse of the order
// NxClassIdentifier uses below.
const NxClassId kNoClassId(0, 0);
const NxClassIdentifier kNoClassIdentifier;
}  // namespace

// C++ does not fix the order of static initialisation across source files, so a static initialiser
// elsewhere must not count on this object, or on the identifiers below, being constructed yet.
const NxClassId& NxInvalidClassId() { return kNoClassId; }
const NxClassIdentifier& NxInvalidClassIdentifier() { return kNoClassIdentifier; }

// (version, class number, schema)
NxClassIdentifier NxMetaType::ClassIdentifier(0, 1, nullptr);
// Number 8 appears twice: version 1 is the one GetClassIdentifier returns, and the V0 object names
// version 0 of the same class. A shared number is right only within such a pair; two different
// classes with one number could not be told apart by it.
NxClassIdentifier NxMetaClass::ClassIdentifier(1, 8, nullptr);
NxClassIdentifier NxMetaClass::ClassIdentifierV0(0, 8, nullptr);
NxClassIdentifier NxMetaPersClass::ClassIdentifier(1, 2, nullptr);
NxClassIdentifier NxMetaPersClass::ClassIdentifierV0(0, 2, nullptr);
// Related classes need not have neighbouring numbers, as 2 above and 48 here show, so the gaps and
// jumps in this list must not be tidied up.
NxClassIdentifier NxMetaPersContainer::ClassIdentifier(1, 48, nullptr);
NxClassIdentifier NxMetaPersContainer::ClassIdentifierV0(0, 48, nullptr);
NxClassIdentifier NxMetaNonPersClass::ClassIdentifier(1, 3, nullptr);
NxClassIdentifier NxMetaNonPersClass::ClassIdentifierV0(0, 3, nullptr);
NxClassIdentifier NxMetaOnDemand::ClassIdentifier(0, 4, nullptr);
NxClassIdentifier NxMetaContainer::ClassIdentifier(0, 20, nullptr);
NxClassIdentifier NxMetaSet::ClassIdentifier(0, 9, nullptr);
NxClassIdentifier NxMetaClassSet::ClassIdentifier(0, 10, nullptr);
NxClassIdentifier NxMetaPersClassSet::ClassIdentifier(0, 15, nullptr);
NxClassIdentifier NxMetaNonPersClassSet::ClassIdentifier(0, 16, nullptr);
NxClassIdentifier NxMetaTypeSet::ClassIdentifier(0, 17, nullptr);
NxClassIdentifier NxMetaOnDemandSet::ClassIdentifier(0, 18, nullptr);
NxClassIdentifier NxMetaContainerSet::ClassIdentifier(0, 19, nullptr);
NxClassIdentifier NxMetaBasicType::ClassIdentifier(0, 49, nullptr);

// The member classes take their numbers from separate ranges: 6 and 7, 25 to 29, and 50, while 21
// belongs to NxInherit. Before taking a number that looks unused, search the function bodies too:
// 35 appears only in the last one.
NxClassIdentifier NxMember::ClassIdentifier(0, 6, nullptr);
NxClassIdentifier NxClassMember::ClassIdentifier(0, 7, nullptr);
NxClassIdentifier NxInherit::ClassIdentifier(0, 21, nullptr);
NxClassIdentifier NxPersClassMember::ClassIdentifier(0, 25, nullptr);
NxClassIdentifier NxNonPersClassMember::ClassIdentifier(0, 26, nullptr);
NxClassIdentifier NxTypeMember::ClassIdentifier(0, 27, nullptr);
NxClassIdentifier NxOnDemandMember::ClassIdentifier(0, 28, nullptr);
NxClassIdentifier NxContainerMember::ClassIdentifier(0, 29, nullptr);
NxClassIdentifier NxPersContainerMember::ClassIdentifier(0, 50, nullptr);

NxClassIdentifier NxIdxEntry::ClassIdentifier(0, 30, nullptr);
NxClassIdentifier NxIdxMemberEntry::ClassIdentifier(0, 31, nullptr);
NxClassIdentifier NxIdxFulltextEntry::ClassIdentifier(0, 32, nullptr);
// NxIdxDesc (33) and NxIndexDesc (34) are different classes with nearly the same name; of the two,
// just the first has a V0 identifier.
NxClassIdentifier NxIdxDesc::ClassIdentifier(1, 33, nullptr);
NxClassIdentifier NxIdxDesc::ClassIdentifierV0(0, 33, nullptr);
NxClassIdentifier NxIndexDesc::ClassIdentifier(0, 34, nullptr);
NxClassIdentifier NxIdxClassEntry::ClassIdentifier(0, 40, nullptr);
NxClassIdentifier NxIdxCompoundEntry::ClassIdentifier(0, 41, nullptr);

// These number the sets themselves; the class a set refers to comes from its GetDescIdentifier
// below.
NxClassIdentifier NxMetaClassCSetIndirect::ClassIdentifier(0, 5, nullptr);
NxClassIdentifier NxInheritCSetIndirect::ClassIdentifier(0, 22, nullptr);
NxClassIdentifier NxMemberCSetIndirect::ClassIdentifier(0, 23, nullptr);
NxClassIdentifier NxIdxEntryCSetIndirect::ClassIdentifier(0, 37, nullptr);
NxClassIdentifier NxIndexDescCSetIndirect::ClassIdentifier(0, 38, nullptr);
NxClassIdentifier NxIndexMPCSetIndirect::ClassIdentifier(0, 39, nullptr);
NxClassIdentifier NxClassIdCSet::ClassIdentifier(0, 51, nullptr);
// The alias iterator takes its query's class from this object through GetLocalClassId, so 52
// decides which records it finds.
NxClassIdentifier NxClassNameAlias::ClassIdentifier(0, 52, nullptr);

// In each of these bodies the unqualified name means the static member of the method's own class,
// so bodies that look alike return different objects. A class without its own static would pick up
// an inherited one. The result is a reference to that static, not a copy.
const NxClassIdentifier& NxMetaType::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaClass::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaPersClass::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaPersContainer::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaNonPersClass::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaOnDemand::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaContainer::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaSet::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaClassSet::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaPersClassSet::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaNonPersClassSet::GetClassIdentifier() const {
  return ClassIdentifier;
}
const NxClassIdentifier& NxMetaTypeSet::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaOnDemandSet::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaContainerSet::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMetaBasicType::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxMember::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxClassMember::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxInherit::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxPersClassMember::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxNonPersClassMember::GetClassIdentifier() const {
  return ClassIdentifier;
}
const NxClassIdentifier& NxTypeMember::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxOnDemandMember::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxContainerMember::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxPersContainerMember::GetClassIdentifier() const {
  return ClassIdentifier;
}
const NxClassIdentifier& NxIdxEntry::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxIdxMemberEntry::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxIdxFulltextEntry::GetClassIdentifier() const { return ClassIdentifier; }
// Gives number 33 in version 1. None of these methods returns a V0 identifier, so code that deals
// with version 0 has to name ClassIdentifierV0 itself.
const NxClassIdentifier& NxIdxDesc::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxIndexDesc::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxIdxClassEntry::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxIdxCompoundEntry::GetClassIdentifier() const { return ClassIdentifier; }
const NxClassIdentifier& NxClassNameAlias::GetClassIdentifier() const { return ClassIdentifier; }

const NxClassIdentifier& NxMetaClassCSetIndirect::GetClassIdentifier() const {
  return ClassIdentifier;
}
// An indirect set has two identifiers: GetClassIdentifier gives its own (5), and this one gives
// the class of the descriptions it refers to (8, version 1). Swapping them would give the set the
// identity of its elements.
const NxClassIdentifier& NxMetaClassCSetIndirect::GetDescIdentifier() const {
  return NxMetaClass::ClassIdentifier;
}
const NxClassIdentifier& NxInheritCSetIndirect::GetClassIdentifier() const {
  return ClassIdentifier;
}
const NxClassIdentifier& NxInheritCSetIndirect::GetDescIdentifier() const {
  return NxInherit::ClassIdentifier;
}
const NxClassIdentifier& NxMemberCSetIndirect::GetClassIdentifier() const {
  return ClassIdentifier;
}
// Names the general NxMember (6), not one of the specific member classes such as NxPersClassMember
// (25).
const NxClassIdentifier& NxMemberCSetIndirect::GetDescIdentifier() const {
  return NxMember::ClassIdentifier;
}
const NxClassIdentifier& NxIdxEntryCSetIndirect::GetClassIdentifier() const {
  return ClassIdentifier;
}
// Again the general class: 30, rather than a specific entry class such as 31, 32, 40 or 41.
const NxClassIdentifier& NxIdxEntryCSetIndirect::GetDescIdentifier() const {
  return NxIdxEntry::ClassIdentifier;
}
const NxClassIdentifier& NxIndexDescCSetIndirect::GetClassIdentifier() const {
  return ClassIdentifier;
}
// This is NxIndexDesc (34), not the similarly named NxIdxDesc (33).
const NxClassIdentifier& NxIndexDescCSetIndirect::GetDescIdentifier() const {
  return NxIndexDesc::ClassIdentifier;
}
const NxClassIdentifier& NxIndexMPCSetIndirect::GetClassIdentifier() const {
  return ClassIdentifier;
}
const NxClassIdentifier& NxIndexMPCSetIndirect::GetDescIdentifier() const {
  // The index member paths are the index framework's classes (35).
  static const NxClassIdentifier kIndexMP(0, 35, nullptr);
  // Built on the first call and alive until the program ends, so the reference stays valid. Unlike
  // the static members above, it does not depend on the order of static initialisation.
  return kIndexMP;
}
