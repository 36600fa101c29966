// The static description records of the dictionary's own classes, from
// which a new dictionary builds their class descriptions. Their names,
// numbers, attributes and members are the dictionary's stored schema:
// changing them breaks every existing dictionary.
#include "inc/nxclassnamealias.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"

namespace {

// A basic member, a container member and a persistent-class member.
constexpr NxStaticMember Basic(const char* name, char type, u32 spec, u32 modifier) {
  // The type is given by its id alone. NxMember::Prepare sizes such a member through the type
  // manager and needs no class description for it.
  return {MakeNxTypeMember,      name, NxDIRECT, spec, NxDEFAULT, modifier, nullptr,
          static_cast<u8>(type), 1};
}
// The set is given by the name of its description and the basic type id stays empty. Being direct,
// the member cannot be prepared until that description is loaded and prepared.
constexpr NxStaticMember Container(const char* name, const char* type, u32 spec, u32 modifier) {
  return {MakeNxContainerMember, name, NxDIRECT, spec, NxDEFAULT, modifier, type, NxNO_TYPEID, 1};
}
// The caller chooses the access method because it decides the stored form: NxDIRECT embeds the
// class with the stored size of its description, NxINDIRECT stores a reference of fixed size.
constexpr NxStaticMember PersClass(const char* name, const char* type, NxAccessMethod method,
                                   u32 modifier) {
  return {MakeNxPersClassMember, name, method, 1, NxDEFAULT, modifier, type, NxNO_TYPEID, 1};
}

// A system class record: a persistent-class description describes it,
// its instance make and offsets functions are bound later, and it has the
// members of the array.
template <size_t N>
constexpr NxStaticSystemClass SystemClass(u32 memSize, const NxClassIdentifier* id,
                                          const char* name, u16 attr,
                                          const NxStaticMember* const (&members)[N],
                                          NxStaticInherit inherit) {
  // N is deduced from the array, so the count follows when a member is added. Identifier, name and
  // members go in as pointers, so they need static storage, as the objects below have. Just the
  // address of an identifier is taken, so it need not be constructed before the record.
  return {MakeNxMetaPersClass, nullptr, nullptr, memSize, id, name, 1, attr, N, members, inherit};
}
// The record of a system class that adds no members.
constexpr NxStaticSystemClass SystemClass(u32 memSize, const NxClassIdentifier* id,
                                          const char* name, u16 attr, NxStaticInherit inherit) {
  // A separate form is needed because C++ has no array of length zero from which N could be
  // deduced; the member pointer is null and the count 0.
  return {MakeNxMetaPersClass, nullptr, nullptr, memSize, id, name, 1, attr, 0, nullptr, inherit};
}

// The three members are marked transient, and CreateMemberParams makes no parameter for a
// transient member, so they describe the object in memory and take no room in a record.
const NxStaticMember kObjectM0 = Basic("Surrogate", NxOBJID_T, 1, NxTRANSIENTQUALIFIER);
const NxStaticMember kObjectM1 = Basic("base", NxU8B_T, 1, NxTRANSIENTQUALIFIER);
const NxStaticMember kObjectM2 = Basic("LinkCount", NxU2B_T, 1, NxTRANSIENTQUALIFIER);
// The order in such an array is part of the schema: disk offsets are handed out in parameter
// order, so swapping two members of the same kind swaps their places in stored records.
const NxStaticMember* const kObjectMembers[] = {&kObjectM0, &kObjectM1, &kObjectM2};
// The root of the hierarchy is the one record without a base name.
const NxStaticSystemClass kObject =
    SystemClass(sizeof(NxObject), &NxObject::ClassIdentifier, "NxObject", 0x3, kObjectMembers,
                {0x0, nullptr, nullptr});

const NxStaticMember kInheritM0 = Basic("attr", NxU4B_T, 2, 0);
const NxStaticMember kInheritM1 = Basic("classname", NxSTRING_T, 2, 0);
const NxStaticMember kInheritM2 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kInheritMembers[] = {&kInheritM0, &kInheritM1, &kInheritM2};
// The inheritance attribute is 0x1 where NxObject is the direct base and 0x0 for the other bases.
// A new record has to follow the same pattern.
const NxStaticSystemClass kInherit =
    SystemClass(sizeof(NxInherit), &NxInherit::ClassIdentifier, "NxInherit", 0x7, kInheritMembers,
                {0x1, "NxObject", nullptr});

// The members from here to attr come first in the records of class, container, on-demand and basic
// type descriptions, since inherited parameters precede own ones. A change here moves the values
// of all these kinds.
const NxStaticMember kMetaTypeM0 = Basic("ctime", NxDATIME_T, 1, 0);
const NxStaticMember kMetaTypeM1 = Basic("typename", NxSTRING_T, 2, 0);
const NxStaticMember kMetaTypeM2 = Basic("descid", NxCLID_T, 2, 0);
const NxStaticMember kMetaTypeM3 = Basic("attr", NxU2B_T, 2, 0);
const NxStaticMember* const kMetaTypeMembers[] = {&kMetaTypeM0, &kMetaTypeM1, &kMetaTypeM2,
                                                  &kMetaTypeM3};
// sizeof ties the record to the compiled class: a field added in C++ changes the memory size here
// without touching the stored member list.
const NxStaticSystemClass kMetaType =
    SystemClass(sizeof(NxMetaType), &NxMetaType::ClassIdentifier, "NxMetaType", 0x2,
                kMetaTypeMembers, {0x1, "NxObject", nullptr});

const NxStaticMember kMetaClassV0M0 = Basic("classtype", NxENUM_T, 2, 0);
const NxStaticMember kMetaClassV0M1 = Basic("classattr", NxU2B_T, 2, 0);
// A direct container takes its stored kind from its set description, which NxMetaSet::Prepare
// makes variable. Each such member therefore costs one entry in the table at the start of the
// record.
const NxStaticMember kMetaClassV0M2 =
    Container("member", "NxMemberCSetIndirect", 2, NxDEPENDQUALIFIER);
const NxStaticMember kMetaClassV0M3 =
    Container("inherits", "NxInheritCSetIndirect", 2, NxDEPENDQUALIFIER);
const NxStaticMember* const kMetaClassV0Members[] = {&kMetaClassV0M0, &kMetaClassV0M1,
                                                     &kMetaClassV0M2, &kMetaClassV0M3};
// Two records carry the name NxMetaClass and are told apart by their identifiers. Both take the
// size of the same C++ class; this one lacks derivedIds.
const NxStaticSystemClass kMetaClassV0 =
    SystemClass(sizeof(NxMetaClass), &NxMetaClass::ClassIdentifierV0, "NxMetaClass", 0x2,
                kMetaClassV0Members, {0x0, "NxMetaType", nullptr});

const NxStaticMember kMetaPersClassV0M0 = Container("idxdescs", "NxIndexDescCSetIndirect", 2, 0);
const NxStaticMember* const kMetaPersClassV0Members[] = {&kMetaPersClassV0M0};
// The name of the base would fit two records, so its identifier is given as well and ties this
// record to the form without derivedIds.
const NxStaticSystemClass kMetaPersClassV0 = SystemClass(
    sizeof(NxMetaPersClass), &NxMetaPersClass::ClassIdentifierV0, "NxMetaPersClass", 0x3,
    kMetaPersClassV0Members, {0x0, "NxMetaClass", &NxMetaClass::ClassIdentifierV0});

// It adds no members of its own but still needs a record beside kMetaNonPersClass, because the
// stored layout it inherits differs.
const NxStaticSystemClass kMetaNonPersClassV0 =
    SystemClass(sizeof(NxMetaNonPersClass), &NxMetaNonPersClass::ClassIdentifierV0,
                "NxMetaNonPersClass", 0x3, {0x0, "NxMetaClass", &NxMetaClass::ClassIdentifierV0});

const NxStaticMember kMetaClassM0 = Basic("classtype", NxENUM_T, 2, 0);
const NxStaticMember kMetaClassM1 = Basic("classattr", NxU2B_T, 2, 0);
const NxStaticMember kMetaClassM2 =
    Container("member", "NxMemberCSetIndirect", 2, NxDEPENDQUALIFIER);
const NxStaticMember kMetaClassM3 =
    Container("inherits", "NxInheritCSetIndirect", 2, NxDEPENDQUALIFIER);
// This is the member that kMetaClassV0 lacks. One more variable part makes the table one entry
// longer, from v + 1 to v + 2, which moves the fixed values of NxMetaClass and of the classes
// deriving from it. Records of the two forms therefore cannot be read with the same description.
const NxStaticMember kMetaClassM4 = Container("derivedIds", "NxClassIdCSet", 2, 0);
const NxStaticMember* const kMetaClassMembers[] = {&kMetaClassM0, &kMetaClassM1, &kMetaClassM2,
                                                   &kMetaClassM3, &kMetaClassM4};
const NxStaticSystemClass kMetaClass =
    SystemClass(sizeof(NxMetaClass), &NxMetaClass::ClassIdentifier, "NxMetaClass", 0x2,
                kMetaClassMembers, {0x0, "NxMetaType", nullptr});

const NxStaticMember kMetaPersClassM0 = Container("idxdescs", "NxIndexDescCSetIndirect", 2, 0);
const NxStaticMember* const kMetaPersClassMembers[] = {&kMetaPersClassM0};
// The member list equals that of kMetaPersClassV0; the difference lies in the class's own
// identifier and in the base identifier, which brings in derivedIds.
const NxStaticSystemClass kMetaPersClass =
    SystemClass(sizeof(NxMetaPersClass), &NxMetaPersClass::ClassIdentifier, "NxMetaPersClass", 0x3,
                kMetaPersClassMembers, {0x0, "NxMetaClass", &NxMetaClass::ClassIdentifier});

const NxStaticMember kMetaPersContainerM0 = Basic("linkname", NxSTRING_T, 1, 0);
const NxStaticMember kMetaPersContainerM1 = Basic("LinkOdReg", NxCLID_T, 1, 0);
// The container kind must be stored because NxMetaPersContainer::Prepare picks the size of the
// container part from it.
const NxStaticMember kMetaPersContainerM2 = Basic("_SetType", NxENUM_T, 1, 0);
const NxStaticMember* const kMetaPersContainerMembers[] = {
    &kMetaPersContainerM0, &kMetaPersContainerM1, &kMetaPersContainerM2};
// A persistent container is itself a persistent class, so its records hold the members of
// NxMetaType, NxMetaClass and NxMetaPersClass before these three.
const NxStaticSystemClass kMetaPersContainer = SystemClass(
    sizeof(NxMetaPersContainer), &NxMetaPersContainer::ClassIdentifier, "NxMetaPersContainer", 0x3,
    kMetaPersContainerMembers, {0x0, "NxMetaPersClass", nullptr});

// This pairs with kMetaNonPersClassV0 in the same way as the two persistent-class records do: same
// name, no own members, another base identifier.
const NxStaticSystemClass kMetaNonPersClass =
    SystemClass(sizeof(NxMetaNonPersClass), &NxMetaNonPersClass::ClassIdentifier,
                "NxMetaNonPersClass", 0x3, {0x0, "NxMetaClass", &NxMetaClass::ClassIdentifier});

const NxStaticMember kMetaOnDemandM0 = Basic("linkname", NxSTRING_T, 1, 0);
// NxMetaType has no such member, so each kind of description that needs one declares it itself,
// under the same name and type.
const NxStaticMember kMetaOnDemandM1 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kMetaOnDemandMembers[] = {&kMetaOnDemandM0, &kMetaOnDemandM1};
const NxStaticSystemClass kMetaOnDemand =
    SystemClass(sizeof(NxMetaOnDemand), &NxMetaOnDemand::ClassIdentifier, "NxMetaOnDemand", 0x7,
                kMetaOnDemandMembers, {0x0, "NxMetaType", nullptr});

const NxStaticMember kMetaContainerM0 = Basic("linkname", NxSTRING_T, 1, 0);
// The item access method has to survive in the dictionary: NxMember::IndexMPKind uses it to tell a
// set of embedded objects from a set of references.
const NxStaticMember kMetaContainerM1 = Basic("itemaccmeth", NxENUM_T, 2, 0);
const NxStaticMember* const kMetaContainerMembers[] = {&kMetaContainerM0, &kMetaContainerM1};
const NxStaticSystemClass kMetaContainer =
    SystemClass(sizeof(NxMetaContainer), &NxMetaContainer::ClassIdentifier, "NxMetaContainer", 0x6,
                kMetaContainerMembers, {0x0, "NxMetaType", nullptr});

// NxMetaSet::SizeOf takes the canonic size of a set from this value, unless the set is one of
// persistent classes or on-demand references.
const NxStaticMember kMetaSetM0 = Basic("settype", NxENUM_T, 1, 0);
const NxStaticMember* const kMetaSetMembers[] = {&kMetaSetM0};
const NxStaticSystemClass kMetaSet =
    SystemClass(sizeof(NxMetaSet), &NxMetaSet::ClassIdentifier, "NxMetaSet", 0x6, kMetaSetMembers,
                {0x0, "NxMetaContainer", nullptr});

// Declared at this level, the member is shared by the sets of persistent and of non-persistent
// classes, whose own records add nothing.
const NxStaticMember kMetaClassSetM0 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kMetaClassSetMembers[] = {&kMetaClassSetM0};
const NxStaticSystemClass kMetaClassSet =
    SystemClass(sizeof(NxMetaClassSet), &NxMetaClassSet::ClassIdentifier, "NxMetaClassSet", 0x6,
                kMetaClassSetMembers, {0x0, "NxMetaSet", nullptr});

// The class differs from its base in code alone. It still needs a record so that descriptions of
// this kind get their own class identifier and name.
const NxStaticSystemClass kMetaPersClassSet =
    SystemClass(sizeof(NxMetaPersClassSet), &NxMetaPersClassSet::ClassIdentifier,
                "NxMetaPersClassSet", 0x7, {0x0, "NxMetaClassSet", nullptr});

const NxStaticSystemClass kMetaNonPersClassSet =
    SystemClass(sizeof(NxMetaNonPersClassSet), &NxMetaNonPersClassSet::ClassIdentifier,
                "NxMetaNonPersClassSet", 0x7, {0x0, "NxMetaClassSet", nullptr});

// This set derives from NxMetaSet and not from NxMetaClassSet, so it does not inherit LinkOdReg
// and declares its own.
const NxStaticMember kMetaOnDemandSetM0 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kMetaOnDemandSetMembers[] = {&kMetaOnDemandSetM0};
const NxStaticSystemClass kMetaOnDemandSet =
    SystemClass(sizeof(NxMetaOnDemandSet), &NxMetaOnDemandSet::ClassIdentifier, "NxMetaOnDemandSet",
                0x7, kMetaOnDemandSetMembers, {0x0, "NxMetaSet", nullptr});

// A set of basic values has no element class to link to, so the type id takes the place of
// LinkOdReg. NxMember::CreateIdxMP hands it to the index path as the type of the elements.
const NxStaticMember kMetaTypeSetM0 = Basic("typeid", NxU1B_T, 1, 0);
const NxStaticMember* const kMetaTypeSetMembers[] = {&kMetaTypeSetM0};
const NxStaticSystemClass kMetaTypeSet =
    SystemClass(sizeof(NxMetaTypeSet), &NxMetaTypeSet::ClassIdentifier, "NxMetaTypeSet", 0x7,
                kMetaTypeSetMembers, {0x0, "NxMetaSet", nullptr});

const NxStaticMember kMetaContainerSetM0 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kMetaContainerSetMembers[] = {&kMetaContainerSetM0};
const NxStaticSystemClass kMetaContainerSet =
    SystemClass(sizeof(NxMetaContainerSet), &NxMetaContainerSet::ClassIdentifier,
                "NxMetaContainerSet", 0x7, kMetaContainerSetMembers, {0x0, "NxMetaSet", nullptr});

// NxMetaBasicType::Prepare looks up the memory size with this id, so it is all that such a
// description stores beyond the type part.
const NxStaticMember kMetaBasicTypeM0 = Basic("typeid", NxU1B_T, 1, 0);
const NxStaticMember* const kMetaBasicTypeMembers[] = {&kMetaBasicTypeM0};
const NxStaticSystemClass kMetaBasicType =
    SystemClass(sizeof(NxMetaBasicType), &NxMetaBasicType::ClassIdentifier, "NxMetaBasicType", 0x7,
                kMetaBasicTypeMembers, {0x0, "NxMetaType", nullptr});

const NxStaticMember kMemberM0 = Basic("membername", NxSTRING_T, 2, 0);
const NxStaticMember kMemberM1 = Basic("linkname", NxSTRING_T, 1, 0);
// The access method decides whether NxMember::Prepare embeds the target or stores a reference, so
// a changed value gives the described class another record layout.
const NxStaticMember kMemberM2 = Basic("accmeth", NxENUM_T, 2, 0);
const NxStaticMember kMemberM3 = Basic("accspec", NxENUM_T, 2, 0);
const NxStaticMember kMemberM4 = Basic("storageclass", NxENUM_T, 2, 0);
// The modifier bits include those for values set on creation, which CreateMemberParams checks
// against the type of the member.
const NxStaticMember kMemberM5 = Basic("modifier", NxU4B_T, 2, 0);
// Sizes are multiplied by this count, so it is part of the layout of the described class; the
// static members in this list have the count 1.
const NxStaticMember kMemberM6 = Basic("NumArrItems", NxU4B_T, 2, 0);
const NxStaticMember* const kMemberMembers[] = {&kMemberM0, &kMemberM1, &kMemberM2, &kMemberM3,
                                                &kMemberM4, &kMemberM5, &kMemberM6};
const NxStaticSystemClass kMember =
    SystemClass(sizeof(NxMember), &NxMember::ClassIdentifier, "NxMember", 0x6, kMemberMembers,
                {0x1, "NxObject", nullptr});

// Persistent and non-persistent class members inherit this link. On-demand and container members
// derive from NxMember directly and so carry a LinkOdReg of their own.
const NxStaticMember kClassMemberM0 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kClassMemberMembers[] = {&kClassMemberM0};
const NxStaticSystemClass kClassMember =
    SystemClass(sizeof(NxClassMember), &NxClassMember::ClassIdentifier, "NxClassMember", 0x6,
                kClassMemberMembers, {0x0, "NxMember", nullptr});

const NxStaticSystemClass kPersClassMember =
    SystemClass(sizeof(NxPersClassMember), &NxPersClassMember::ClassIdentifier, "NxPersClassMember",
                0x7, {0x0, "NxClassMember", nullptr});

const NxStaticSystemClass kNonPersClassMember =
    SystemClass(sizeof(NxNonPersClassMember), &NxNonPersClassMember::ClassIdentifier,
                "NxNonPersClassMember", 0x7, {0x0, "NxClassMember", nullptr});

const NxStaticMember kOnDemandMemberM0 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kOnDemandMemberMembers[] = {&kOnDemandMemberM0};
const NxStaticSystemClass kOnDemandMember =
    SystemClass(sizeof(NxOnDemandMember), &NxOnDemandMember::ClassIdentifier, "NxOnDemandMember",
                0x7, kOnDemandMemberMembers, {0x0, "NxMember", nullptr});

// A basic member stores the id of its type and no link, as it refers to no class.
const NxStaticMember kTypeMemberM0 = Basic("typeid", NxU1B_T, 1, 0);
const NxStaticMember* const kTypeMemberMembers[] = {&kTypeMemberM0};
const NxStaticSystemClass kTypeMember =
    SystemClass(sizeof(NxTypeMember), &NxTypeMember::ClassIdentifier, "NxTypeMember", 0x7,
                kTypeMemberMembers, {0x0, "NxMember", nullptr});

const NxStaticMember kContainerMemberM0 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember* const kContainerMemberMembers[] = {&kContainerMemberM0};
const NxStaticSystemClass kContainerMember =
    SystemClass(sizeof(NxContainerMember), &NxContainerMember::ClassIdentifier, "NxContainerMember",
                0x7, kContainerMemberMembers, {0x0, "NxMember", nullptr});

// It adds no members: what sets it apart is its class, which NxMember::Prepare tests to treat the
// member as embedded.
const NxStaticSystemClass kPersContainerMember =
    SystemClass(sizeof(NxPersContainerMember), &NxPersContainerMember::ClassIdentifier,
                "NxPersContainerMember", 0x7, {0x0, "NxContainerMember", nullptr});

// The common base of the member, full-text, class and compound entries, so this value comes first
// in the records of all four.
const NxStaticMember kIdxEntryM0 = Basic("significance", Nx2B_T, 1, 0);
const NxStaticMember* const kIdxEntryMembers[] = {&kIdxEntryM0};
const NxStaticSystemClass kIdxEntry =
    SystemClass(sizeof(NxIdxEntry), &NxIdxEntry::ClassIdentifier, "NxIdxEntry", 0x6,
                kIdxEntryMembers, {0x1, "NxObject", nullptr});

const NxStaticMember kIdxMemberEntryM0 = Basic("null_len", Nx2B_T, 1, 0);
const NxStaticMember kIdxMemberEntryM1 = Basic("membername", NxSTRING_T, 2, 0);
const NxStaticMember* const kIdxMemberEntryMembers[] = {&kIdxMemberEntryM0, &kIdxMemberEntryM1};
const NxStaticSystemClass kIdxMemberEntry =
    SystemClass(sizeof(NxIdxMemberEntry), &NxIdxMemberEntry::ClassIdentifier, "NxIdxMemberEntry",
                0x7, kIdxMemberEntryMembers, {0x0, "NxIdxEntry", nullptr});

const NxStaticMember kIdxFulltextEntryM0 = Basic("membername", NxSTRING_T, 2, 0);
// The parameter set is embedded, so its stored part lies inside the entry's record.
// NxMember::Prepare therefore has to find and prepare the description of NxParameterSet, which is
// exported apart from the table below.
const NxStaticMember kIdxFulltextEntryM1 =
    PersClass("parameters", "NxParameterSet", NxDIRECT, NxDEPENDQUALIFIER);
const NxStaticMember* const kIdxFulltextEntryMembers[] = {&kIdxFulltextEntryM0,
                                                          &kIdxFulltextEntryM1};
const NxStaticSystemClass kIdxFulltextEntry =
    SystemClass(sizeof(NxIdxFulltextEntry), &NxIdxFulltextEntry::ClassIdentifier,
                "NxIdxFulltextEntry", 0x7, kIdxFulltextEntryMembers, {0x0, "NxIdxEntry", nullptr});

const NxStaticMember kIdxDescV0M0 = Basic("linkname", NxSTRING_T, 1, 0);
const NxStaticMember kIdxDescV0M1 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember kIdxDescV0M2 = Basic("indexname", NxSTRING_T, 1, 0);
const NxStaticMember kIdxDescV0M3 =
    Container("entries", "NxIdxEntryCSetIndirect", 1, NxDEPENDQUALIFIER);
const NxStaticMember* const kIdxDescV0Members[] = {&kIdxDescV0M0, &kIdxDescV0M1, &kIdxDescV0M2,
                                                   &kIdxDescV0M3};
// This form has no service name. It shares its name and C++ class with kIdxDesc and is told apart
// by the identifier, as with the two forms of NxMetaClass.
const NxStaticSystemClass kIdxDescV0 =
    SystemClass(sizeof(NxIdxDesc), &NxIdxDesc::ClassIdentifierV0, "NxIdxDesc", 0x7,
                kIdxDescV0Members, {0x1, "NxObject", nullptr});

const NxStaticMember kIdxDescM0 = Basic("linkname", NxSTRING_T, 1, 0);
const NxStaticMember kIdxDescM1 = Basic("LinkOdReg", NxCLID_T, 1, 0);
const NxStaticMember kIdxDescM2 = Basic("indexname", NxSTRING_T, 1, 0);
const NxStaticMember kIdxDescM3 =
    Container("entries", "NxIdxEntryCSetIndirect", 1, NxDEPENDQUALIFIER);
// The added member stands last, so the four before it keep their order. It still gives the class
// another stored layout, hence the separate identifier.
const NxStaticMember kIdxDescM4 = Basic("serviceName", NxSTRING_T, 1, 0);
const NxStaticMember* const kIdxDescMembers[] = {&kIdxDescM0, &kIdxDescM1, &kIdxDescM2, &kIdxDescM3,
                                                 &kIdxDescM4};
const NxStaticSystemClass kIdxDesc =
    SystemClass(sizeof(NxIdxDesc), &NxIdxDesc::ClassIdentifier, "NxIdxDesc", 0x7, kIdxDescMembers,
                {0x1, "NxObject", nullptr});

// The index description is held by reference, so it takes the same fixed room whichever of the two
// forms of NxIdxDesc it has, and NxIndexDesc needs just one record.
const NxStaticMember kIndexDescM0 = PersClass("desc", "NxIdxDesc", NxINDIRECT, NxDEPENDQUALIFIER);
const NxStaticMember kIndexDescM1 = Basic("indexname", NxSTRING_T, 1, 0);
const NxStaticMember* const kIndexDescMembers[] = {&kIndexDescM0, &kIndexDescM1};
const NxStaticSystemClass kIndexDesc =
    SystemClass(sizeof(NxIndexDesc), &NxIndexDesc::ClassIdentifier, "NxIndexDesc", 0x7,
                kIndexDescMembers, {0x1, "NxObject", nullptr});

const NxStaticMember kIdxClassEntryM0 = Basic("membername", NxSTRING_T, 2, 0);
// The sub-entry is a reference to the base class NxIdxEntry, so it can be an entry of another
// kind, including a further class entry for a member nested deeper.
const NxStaticMember kIdxClassEntryM1 =
    PersClass("pSubEntry", "NxIdxEntry", NxINDIRECT, NxDEPENDQUALIFIER);
const NxStaticMember* const kIdxClassEntryMembers[] = {&kIdxClassEntryM0, &kIdxClassEntryM1};
const NxStaticSystemClass kIdxClassEntry =
    SystemClass(sizeof(NxIdxClassEntry), &NxIdxClassEntry::ClassIdentifier, "NxIdxClassEntry", 0x7,
                kIdxClassEntryMembers, {0x0, "NxIdxEntry", nullptr});

// The components use the same kind of set as the entries of NxIdxDesc, so a compound entry can
// hold the various entry kinds.
const NxStaticMember kIdxCompoundEntryM0 =
    Container("components", "NxIdxEntryCSetIndirect", 1, NxDEPENDQUALIFIER);
const NxStaticMember* const kIdxCompoundEntryMembers[] = {&kIdxCompoundEntryM0};
const NxStaticSystemClass kIdxCompoundEntry =
    SystemClass(sizeof(NxIdxCompoundEntry), &NxIdxCompoundEntry::ClassIdentifier,
                "NxIdxCompoundEntry", 0x7, kIdxCompoundEntryMembers, {0x0, "NxIdxEntry", nullptr});

// The three members are plain strings without a qualifier, and no other record here refers to this
// class.
const NxStaticMember kClassNameAliasM0 = Basic("nixoClassName", NxSTRING_T, 1, 0);
const NxStaticMember kClassNameAliasM1 = Basic("nixoKey", NxSTRING_T, 1, 0);
const NxStaticMember kClassNameAliasM2 = Basic("aliasClassName", NxSTRING_T, 1, 0);
const NxStaticMember* const kClassNameAliasMembers[] = {&kClassNameAliasM0, &kClassNameAliasM1,
                                                        &kClassNameAliasM2};
const NxStaticSystemClass kClassNameAlias =
    SystemClass(sizeof(NxClassNameAlias), &NxClassNameAlias::ClassIdentifier, "NxClassNameAlias",
                0x3, kClassNameAliasMembers, {0x1, "NxObject", nullptr});

// The parameters: a container of tuples of strings (base type id 11).
const NxStaticMember kParameterSetM0 = {
    MakeNxContainerMember,       "params", NxDIRECT, 1, NxDEFAULT, 0, "NxTupleSet",
    static_cast<u8>(NxSTRING_T), 1};
// The member above is written out in full because Container() sets the type id to NxNO_TYPEID,
// while this one needs both a set name and the id of the strings.
const NxStaticMember* const kParameterSetMembers[] = {&kParameterSetM0};

}  // namespace

// The null entry ends the table, so code that walks it needs no count and a new record must go
// before it. Each base stands ahead of the classes deriving from it, for example kMetaType before
// kMetaClass and kMetaClass before kMetaPersClass; keep that order when adding one. Both forms of
// NxMetaClass, NxMetaPersClass, NxMetaNonPersClass and NxIdxDesc are listed.
const NxStaticSystemClass* const NxStaticClassDescs[] = {
    &kObject,
    &kInherit,
    &kMetaType,
    &kMetaClassV0,
    &kMetaPersClassV0,
    &kMetaNonPersClassV0,
    &kMetaClass,
    &kMetaPersClass,
    &kMetaPersContainer,
    &kMetaNonPersClass,
    &kMetaOnDemand,
    &kMetaContainer,
    &kMetaSet,
    &kMetaClassSet,
    &kMetaPersClassSet,
    &kMetaNonPersClassSet,
    &kMetaOnDemandSet,
    &kMetaTypeSet,
    &kMetaContainerSet,
    &kMetaBasicType,
    &kMember,
    &kClassMember,
    &kPersClassMember,
    &kNonPersClassMember,
    &kOnDemandMember,
    &kTypeMember,
    &kContainerMember,
    &kPersContainerMember,
    &kIdxEntry,
    &kIdxMemberEntry,
    &kIdxFulltextEntry,
    &kIdxDescV0,
    &kIdxDesc,
    &kIndexDesc,
    &kIdxClassEntry,
    &kIdxCompoundEntry,
    &kClassNameAlias,
    nullptr,
};

// The identifier of NxParameterSet, which is no description class.
static const NxClassIdentifier kParameterSetId(0, 54, nullptr);

// This record is not in the table, so code walking the table does not meet it and has to use this
// name. The class is embedded by the parameters member of NxIdxFulltextEntry, so a change of its
// layout also changes the stored records of full-text entries.
const NxStaticSystemClass NxStaticParameterSetDesc =
    SystemClass(sizeof(NxParameterSet), &kParameterSetId, "NxParameterSet", 0x7,
                kParameterSetMembers, {0x1, "NxObject", nullptr});
