// Offsets functions and make functions of the dictionary's own classes.
// NxOffsets(id, 0, index, instance) answers the byte offset, in an
// instance, of stored member `index` of the class named by `id`, counting
// the members that class declares in declaration order; an identifier of
// another class goes to the base class, and the roots answer 0 for it. An
// index past the members the class stores answers 0xFFFFFFFF.
#include <cstddef>
#include <new>

#include "inc/nxclassnamealias.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"

// The classes have virtual functions; GCC lays out their fields at fixed
// offsets without virtual bases, which is what offsetof reads here.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// Kept apart from 0, which the roots return for an identifier that no class in the chain
// recognises.
constexpr u32 kNoOffset = 0xFFFFFFFFu;

// N is taken from the table itself. A smaller count lets an older layout share the front of a
// newer table: with five entries and a count of 4, index 3 is answered and index 4 gives
// kNoOffset.
template <size_t N>
u32 Entry(const u32 (&table)[N], int index, u32 count = N) {
  // The test against N stays even with an explicit count, so a count larger than the table cannot
  // cause a read past its end.
  if (index < 0 || static_cast<u32>(index) >= count || static_cast<u32>(index) >= N) {
    return kNoOffset;
  }
  return table[index];
}

bool Names(const NxClassIdentifier* id, const NxClassIdentifier& own) {
  // Identifiers are compared by value, not by address. A null id matches no class, so it passes
  // through the whole chain and ends as 0 at the root.
  return id != nullptr && *id == own;
}

}  // namespace

// The offset is relative to T. When a derived class passes a request to its base, the answer fits
// the derived instance because the base part starts at the same address; a base placed further in
// would need its own offset added.
#define NX_OFF(T, field) static_cast<u32>(offsetof(T, field))

u32 NxMetaType::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The position in the table is the member index, so the order of the entries is part of the
  // contract: index 0 is ctime, 3 is attr and 4 gives kNoOffset. An entry inserted in the middle
  // would shift the meaning of those after it.
  static const u32 table[] = {NX_OFF(NxMetaType, ctime), NX_OFF(NxMetaType, typeName),
                              NX_OFF(NxMetaType, descid), NX_OFF(NxMetaType, attr)};
  return Names(id, ClassIdentifier) ? Entry(table, index) : 0;
}

u32 NxMetaClass::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxMetaClass, classtype), NX_OFF(NxMetaClass, classattr),
                              NX_OFF(NxMetaClass, member), NX_OFF(NxMetaClass, inherits),
                              NX_OFF(NxMetaClass, derivedIds)};
  // Both layouts read one table. Indexes 0 to 3 mean the same under either identifier; index 4
  // gives the offset of derivedIds under the current one and kNoOffset under the older one.
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  // The older layout stores no derived ids.
  if (Names(id, ClassIdentifierV0)) return Entry(table, index, 4);
  // The index is passed on unchanged because it counts from the class that id names, not from the
  // top of the hierarchy. Index 1 with the identifier of NxMetaType gives typeName, whichever
  // derived class the call started at.
  return NxMetaType::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaPersClass::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxMetaPersClass, idxdescs)};
  // Both identifiers share the full table, so no count is needed. Index 0 is the one valid index;
  // members of the base classes are reached through their own identifiers.
  if (Names(id, ClassIdentifier) || Names(id, ClassIdentifierV0)) return Entry(table, index);
  return NxMetaClass::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaPersContainer::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxMetaPersContainer, linkname),
                              NX_OFF(NxMetaPersContainer, LinkOdReg),
                              NX_OFF(NxMetaPersContainer, _SetType)};
  // As in NxMetaPersClass, the two layouts do not differ in the members declared here. A member
  // added for the current layout alone would need a separate call with a count, as in NxMetaClass.
  if (Names(id, ClassIdentifier) || Names(id, ClassIdentifierV0)) return Entry(table, index);
  return NxMetaPersClass::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaNonPersClass::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // This class has no table, so its own identifier is not tested; the chain recognises identifiers
  // from NxMetaClass upwards.
  return NxMetaClass::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaOnDemand::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxMetaOnDemand, linkname), NX_OFF(NxMetaOnDemand, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  // The base is NxMetaType, so identifiers of NxMetaClass are not recognised on this path and end
  // as 0.
  return NxMetaType::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaContainer::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The link name and item access method are declared here once for the set descriptions below,
  // which reach them by passing this class's identifier up the chain.
  static const u32 table[] = {NX_OFF(NxMetaContainer, linkname),
                              NX_OFF(NxMetaContainer, itemaccmeth)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMetaType::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxMetaSet, settype)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  // A request can take several steps: from NxMetaPersClassSet, the identifier of NxMetaContainer
  // passes NxMetaClassSet and NxMetaSet before it matches.
  return NxMetaContainer::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaClassSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The link of class sets sits at this level, so NxMetaPersClassSet and NxMetaNonPersClassSet
  // share it and need no tables of their own.
  static const u32 table[] = {NX_OFF(NxMetaClassSet, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMetaSet::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaPersClassSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  return NxMetaClassSet::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaNonPersClassSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  return NxMetaClassSet::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaOnDemandSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // This class declares its own LinkOdReg and continues at NxMetaSet, not at NxMetaClassSet. The
  // identifier of NxMetaClassSet is therefore not recognised here.
  static const u32 table[] = {NX_OFF(NxMetaOnDemandSet, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMetaSet::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaTypeSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // A set of basic values stores a type id where the class sets store a link.
  static const u32 table[] = {NX_OFF(NxMetaTypeSet, typeId)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMetaSet::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaContainerSet::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // Like the on-demand set, this has a link of its own beside NxMetaClassSet, not below it.
  static const u32 table[] = {NX_OFF(NxMetaContainerSet, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMetaSet::NxOffsets(id, 0, index, nullptr);
}

u32 NxMetaBasicType::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxMetaBasicType, typeId)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMetaType::NxOffsets(id, 0, index, nullptr);
}

u32 NxMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The root of the member classes. Index 6 is NumArrItems, the last one stored, and 7 gives
  // kNoOffset; an identifier from the NxMetaType hierarchy ends here as 0.
  static const u32 table[] = {NX_OFF(NxMember, membername),   NX_OFF(NxMember, linkname),
                              NX_OFF(NxMember, accmeth),      NX_OFF(NxMember, accspec),
                              NX_OFF(NxMember, storageclass), NX_OFF(NxMember, modifier),
                              NX_OFF(NxMember, NumArrItems)};
  return Names(id, ClassIdentifier) ? Entry(table, index) : 0;
}

u32 NxClassMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The link shared by persistent and non-persistent class members; both functions below simply
  // pass their requests to this one.
  static const u32 table[] = {NX_OFF(NxClassMember, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxPersClassMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  return NxClassMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxNonPersClassMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  return NxClassMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxOnDemandMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxOnDemandMember, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  // The chain goes straight to NxMember, so a caller must use this class's identifier, not that of
  // NxClassMember, to find the link of an on-demand member.
  return NxMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxTypeMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The type id is the one member declared at this level; name, access and array size are answered
  // by NxMember under its own identifier.
  static const u32 table[] = {NX_OFF(NxTypeMember, typeId)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxContainerMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // Index 0 under this identifier is the container's own link, also for NxPersContainerMember,
  // which adds nothing.
  static const u32 table[] = {NX_OFF(NxContainerMember, LinkOdReg)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxPersContainerMember::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  return NxContainerMember::NxOffsets(id, 0, index, nullptr);
}

u32 NxInherit::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // NxInherit has no base to ask, so an unknown identifier is answered with 0 at once.
  static const u32 table[] = {NX_OFF(NxInherit, attr), NX_OFF(NxInherit, classname),
                              NX_OFF(NxInherit, LinkOdReg)};
  return Names(id, ClassIdentifier) ? Entry(table, index) : 0;
}

u32 NxIdxEntry::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The root of the index entry classes, and the place where their common significance is found.
  static const u32 table[] = {NX_OFF(NxIdxEntry, significance)};
  return Names(id, ClassIdentifier) ? Entry(table, index) : 0;
}

u32 NxIdxMemberEntry::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The same field name can have a different index in a sibling class: membername is index 1 here
  // but index 0 in NxIdxFulltextEntry and NxIdxClassEntry. An index is meaningful just together
  // with its identifier.
  static const u32 table[] = {NX_OFF(NxIdxMemberEntry, null_len),
                              NX_OFF(NxIdxMemberEntry, membername)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxIdxEntry::NxOffsets(id, 0, index, nullptr);
}

u32 NxIdxFulltextEntry::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxIdxFulltextEntry, membername),
                              NX_OFF(NxIdxFulltextEntry, parameters)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxIdxEntry::NxOffsets(id, 0, index, nullptr);
}

u32 NxIdxClassEntry::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // Index 1 is the field pSubEntry itself, in this instance; the members of the entry it refers to
  // need a request of their own.
  static const u32 table[] = {NX_OFF(NxIdxClassEntry, membername),
                              NX_OFF(NxIdxClassEntry, pSubEntry)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxIdxEntry::NxOffsets(id, 0, index, nullptr);
}

u32 NxIdxCompoundEntry::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // The offset is that of the components field, not of a single component.
  static const u32 table[] = {NX_OFF(NxIdxCompoundEntry, components)};
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  return NxIdxEntry::NxOffsets(id, 0, index, nullptr);
}

u32 NxIdxDesc::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxIdxDesc, linkname), NX_OFF(NxIdxDesc, LinkOdReg),
                              NX_OFF(NxIdxDesc, indexname), NX_OFF(NxIdxDesc, entries),
                              NX_OFF(NxIdxDesc, serviceName)};
  // Two layouts share the table as in NxMetaClass: index 4 finds serviceName under the current
  // identifier and gives kNoOffset under the older one. There is no base to fall back on, so other
  // identifiers answer 0.
  if (Names(id, ClassIdentifier)) return Entry(table, index);
  // The older layout stores no service name.
  if (Names(id, ClassIdentifierV0)) return Entry(table, index, 4);
  return 0;
}

u32 NxIndexDesc::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // Although NxIdxDesc also has an indexname, it is index 2 there and index 1 here.
  static const u32 table[] = {NX_OFF(NxIndexDesc, desc), NX_OFF(NxIndexDesc, indexname)};
  return Names(id, ClassIdentifier) ? Entry(table, index) : 0;
}

u32 NxClassNameAlias::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  static const u32 table[] = {NX_OFF(NxClassNameAlias, nixoClassName),
                              NX_OFF(NxClassNameAlias, nixoKey),
                              NX_OFF(NxClassNameAlias, aliasClassName)};
  // This class stands alone too: index 2 is aliasClassName, 3 gives kNoOffset and an unknown
  // identifier gives 0.
  return Names(id, ClassIdentifier) ? Entry(table, index) : 0;
}

#undef NX_OFF

// Make functions: a new instance built by the class's loading constructor;
// the datum is not used.
#define NX_MAKE_FUNCTION(T)                                                  \
  void* Make##T(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) { \
    return new (std::nothrow) T(base, id, tuple);                            \
  }

// Each line defines one function, here MakeNxClassNameAlias. When memory runs out the result is
// null and the constructor does not run, so a caller has to test it. The result is a plain pointer
// that the caller owns, and as a void* it carries no type: the caller must know which class was
// made.
NX_MAKE_FUNCTION(NxClassNameAlias)
NX_MAKE_FUNCTION(NxIndexDesc)
NX_MAKE_FUNCTION(NxIdxDesc)
NX_MAKE_FUNCTION(NxIdxFulltextEntry)
NX_MAKE_FUNCTION(NxIdxCompoundEntry)
NX_MAKE_FUNCTION(NxIdxClassEntry)
NX_MAKE_FUNCTION(NxIdxMemberEntry)
NX_MAKE_FUNCTION(NxOnDemandMember)
NX_MAKE_FUNCTION(NxNonPersClassMember)
NX_MAKE_FUNCTION(NxPersClassMember)
NX_MAKE_FUNCTION(NxPersContainerMember)
NX_MAKE_FUNCTION(NxContainerMember)
NX_MAKE_FUNCTION(NxTypeMember)
NX_MAKE_FUNCTION(NxMetaBasicType)
NX_MAKE_FUNCTION(NxMetaContainerSet)
NX_MAKE_FUNCTION(NxMetaOnDemandSet)
NX_MAKE_FUNCTION(NxMetaTypeSet)
NX_MAKE_FUNCTION(NxMetaNonPersClassSet)
NX_MAKE_FUNCTION(NxMetaPersClassSet)
NX_MAKE_FUNCTION(NxInherit)
NX_MAKE_FUNCTION(NxMetaOnDemand)
NX_MAKE_FUNCTION(NxMetaNonPersClass)
NX_MAKE_FUNCTION(NxMetaPersContainer)
NX_MAKE_FUNCTION(NxMetaPersClass)
#undef NX_MAKE_FUNCTION

void* MakeNxParameterSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*) {
  // Written out because it uses the default constructor, which does not fit the macro: base, id
  // and tuple are ignored and nothing is loaded through them. Failure to allocate gives null here
  // as well.
  return new (std::nothrow) NxParameterSet();
}
