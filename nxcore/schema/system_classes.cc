// The system classes: their identifiers, their static description records
// and the default system type descriptions of a new dictionary. Their
// names, numbers, attributes and members are the stored schema of every
// database: changing them breaks every existing database.
#include <new>
#include <string_view>

#include "inc/nxbase.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypefactory.h"
#include "inc/nxsystemclasses.h"
#include "inc/nxtypmgr.h"

// Describes the built-in classes in two forms: constant records, published as a null-terminated
// list, and factories that fill an empty dictionary. This table pairs each class name with its
// number and is the link between the parts: the records find their identifiers by looking up their
// own names here, and identifier lookup accepts only numbers listed here. Identifiers and records
// live in function-local statics, so they are built on first use and stay at fixed addresses. The
// factories spell out their numbers themselves, so a changed number has to be changed in both
// places. Loops over the table stop at the null name, which must stay last.
const NxSystemClassId NxSystemClassIds[] = {
    {"NxPersistentFootPrint", 99},
    {"NxCluster", 98},
    {"NxClusterOnDemand", 97},
    {"NxClusterOnDemandLSet", 96},
    {"NxStorage", 95},
    {"NxOLEStorageAllSet", 94},
    {"NxOLEStorage", 93},
    {"NxRight", 89},
    {"NxRightOnDemand", 88},
    {"NxRightOnDemandCSet", 87},
    {"NxClassRight", 86},
    {"NxAttributeRight", 85},
    {"NxUser", 79},
    {"NxUserOnDemand", 78},
    {"NxUserOnDemandCSet", 77},
    {"NxUserAllSet", 76},
    {"NxIndividual", 75},
    {"NxIndividualIndirectCSet", 74},
    {"NxGroup", 73},
    {"NxGroupOnDemand", 72},
    {"NxGroupOnDemandCSet", 71},
    {"NxPersistentProperty", 69},
    {"NxPersistentPropertyOnDemand", 68},
    {"NxPersistentPropertyOnDemandLSet", 67},
    {"NxPersistentLock", 66},
    {"NxPersistentLockAllSet", 65},
    {"NxCheckOutProperty", 64},
    {"NxCheckOutPropertyAllSet", 63},
    {"NxDeletedProperty", 62},
    {"NxDeletedPropertyAllSet", 61},
    {"NxPersistentWorkspace", 60},
    {"NxPersistentWorkspaceAllSet", 59},
    {"NxPersistentWorkspaceIndirectCSet", 58},
    {nullptr, 0},
};

namespace {

// These bounds size the identifier array and give its index base. A table entry numbered outside
// 58 to 99 would index past the array, so widen the bounds together with the table.
constexpr u16 kFirstSystemClass = 58;
constexpr u16 kLastSystemClass = 99;

// One identifier for each number in the range, 42 slots in all, including numbers such as 90 that
// the table leaves out. The gaps cost a few unused slots but let a number be turned into an index
// by one subtraction.
struct Identifiers {
  Identifiers() {
    for (u16 n = kFirstSystemClass; n <= kLastSystemClass; ++n) {
      ids[n - kFirstSystemClass] = NxClassIdentifier(0, n, nullptr);
    }
  }
  NxClassIdentifier ids[kLastSystemClass - kFirstSystemClass + 1];
};

// A function-local static is built at the first call, so code that runs during static
// initialization can ask for identifiers without depending on the order of definitions.
const Identifiers& SystemIdentifiers() {
  static const Identifiers identifiers;
  return identifiers;
}

}  // namespace

// The table is searched first, so a number in a gap or out of range never reaches the array.
// Number 79 is listed and yields slot 79 - 58 = 21; number 90 is not listed and yields the invalid
// identifier. The reference to a listed class stays valid until static destruction, which lets the
// records keep its address.
const NxClassIdentifier& NxSystemClassIdentifier(u16 classNumber) {
  for (const NxSystemClassId* c = NxSystemClassIds; c->name != nullptr; ++c) {
    if (c->classNumber == classNumber) return SystemIdentifiers().ids[classNumber - kFirstSystemClass];
  }
  return NxInvalidClassIdentifier();
}

// The static records.

namespace {

// Members of the records: access method 1, access specifier 1 unless
// given, storage class 0, one item unless given.
constexpr NxStaticMember Basic(const char* name, char type, u32 spec = 1, u32 modifier = 0,
                               u32 items = 1) {
  // A basic member is described by its type id alone, so the type name stays null. The cast stores
  // the char constant as an unsigned byte.
  return {MakeNxTypeMember, name, NxDIRECT, spec, NxDEFAULT, modifier, nullptr,
          static_cast<u8>(type), items};
}
constexpr NxStaticMember Container(const char* name, const char* type, u32 spec = 1,
                                   u32 modifier = 0) {
  // The reverse of a basic member: the type is given by name and the type id is NxNO_TYPEID. The
  // name has to match the spelling of the container type exactly, for example NxGroupOnDemandCSet.
  return {MakeNxContainerMember, name, NxDIRECT, spec, NxDEFAULT, modifier, type, NxNO_TYPEID, 1};
}
constexpr NxStaticMember Pointer(const char* name, const char* type, u32 spec = 1,
                                 u32 modifier = 0) {
  // Differs from a container in its make function and in NxINDIRECT: the member refers to an
  // object of the named class instead of holding it directly.
  return {MakeNxPersClassMember, name, NxINDIRECT, spec, NxDEFAULT, modifier, type,
          NxNO_TYPEID, 1};
}

// The values in which the class records differ; Class supplies the rest. inheritAttr belongs to
// the link to the base, not to the class itself: it is 0x1 where the base is NxObject and 0 for
// the other bases.
struct Record {
  const char* name;
  u16 number;
  u16 attr;
  const char* base;
  u32 inheritAttr;
};

// The count is passed by hand and not checked against the array, so adding a member means changing
// both. A class without members of its own passes 0 and a null array. The class identifier is
// still null in the result; the Records constructor fills it in.
constexpr NxStaticSystemClass Class(const Record& r, u32 count,
                                    const NxStaticMember* const* members) {
  return {MakeNxMetaPersClass, nullptr, nullptr, 0, nullptr, r.name, 1, r.attr, count, members,
          {r.inheritAttr, r.base, nullptr}};
}

// The member records and the pointer arrays have static storage because the class records keep
// only their addresses. Each array fixes the order of its members.
const NxStaticMember kFootPrintRef = Basic("newRef", NxREF_T);
const NxStaticMember* const kFootPrint[] = {&kFootPrintRef};

// One member of 4096 characters: the array modifier goes together with the item count, which is 1
// for the other members.
const NxStaticMember kClusterData = Basic("data", NxCHAR_T, 2, NxARRAYMODIFIER, 4096);
const NxStaticMember kClusterNum = Basic("clusterNum", NxU4B_T, 2);
// Transient, and therefore absent from the cluster members that MakeDefaultTypeDescs lists. The
// same holds for transientMembers of NxStorage.
const NxStaticMember kClusterFlags = Basic("flags", NxU2B_T, 2, NxTRANSIENTQUALIFIER);
const NxStaticMember* const kCluster[] = {&kClusterData, &kClusterNum, &kClusterFlags};

const NxStaticMember kStorageCluster =
    Container("cluster", "NxClusterOnDemandLSet", 2, NxDEPENDQUALIFIER);
const NxStaticMember kStorageSize = Basic("size", NxU4B_T, 2);
const NxStaticMember kStorageTransient = {MakeNxPersClassMember, "transientMembers", NxINDIRECT, 2,
                                          NxDEFAULT, NxTRANSIENTQUALIFIER, "NxObject",
                                          NxNO_TYPEID, 1};
const NxStaticMember* const kStorage[] = {&kStorageCluster, &kStorageSize, &kStorageTransient};

const NxStaticMember kRightRights = Basic("rights", NxU2B_T, 2);
const NxStaticMember kRightDescId = Basic("descId", NxCLID_T);
const NxStaticMember kRightUser = Pointer("pUser", "NxUser");
const NxStaticMember* const kRight[] = {&kRightRights, &kRightDescId, &kRightUser};

const NxStaticMember kAttrScope = Basic("scope", NxCLID_T);
const NxStaticMember kAttrPos = Basic("memberpos", NxU2B_T);
const NxStaticMember kAttrType = Basic("typeId", NxCHAR_T);
const NxStaticMember kAttrFrom = Basic("from", NxSTRING_T);
const NxStaticMember kAttrTo = Basic("to", NxSTRING_T);
// Lists only what NxAttributeRight adds. The rights, descId and pUser members come from its base
// NxRight and must not be repeated here.
const NxStaticMember* const kAttributeRight[] = {&kAttrScope, &kAttrPos, &kAttrType, &kAttrFrom,
                                                 &kAttrTo};

const NxStaticMember kUserId = Basic("userId", Nx2B_T);
const NxStaticMember kUserLogin = Basic("loginName", NxSTRING_T);
const NxStaticMember kUserReal = Basic("realName", NxSTRING_T);
const NxStaticMember kUserMemberOf = Container("memberOf", "NxGroupOnDemandCSet");
const NxStaticMember kUserRights = Container("rights", "NxRightOnDemandCSet", 1, NxDEPENDQUALIFIER);
const NxStaticMember* const kUser[] = {&kUserId, &kUserLogin, &kUserReal, &kUserMemberOf,
                                       &kUserRights};

const NxStaticMember kIndividualPassword = Basic("password", NxSTRING_T);
const NxStaticMember* const kIndividual[] = {&kIndividualPassword};

const NxStaticMember kGroupMembers = Container("members", "NxUserOnDemandCSet");
const NxStaticMember* const kGroup[] = {&kGroupMembers};

const NxStaticMember kPropertyObj = Basic("obj", NxREF_T);
const NxStaticMember* const kProperty[] = {&kPropertyObj};

const NxStaticMember kLockMode = Basic("mode", NxU2B_T);
const NxStaticMember kLockUserId = Basic("userId", Nx2B_T);
const NxStaticMember kLockUserName = Basic("userName", NxSTRING_T);
const NxStaticMember kLockClient = Basic("clientName", NxSTRING_T);
const NxStaticMember kLockOrigin = Basic("origin", NxREF_T);
const NxStaticMember kLockDepth = Basic("depth", NxU2B_T);
const NxStaticMember* const kLock[] = {&kLockMode,   &kLockUserId, &kLockUserName,
                                       &kLockClient, &kLockOrigin, &kLockDepth};

const NxStaticMember kCheckOutWorkspace = Basic("workspaceId", NxDATIME_T);
const NxStaticMember kCheckOutUser = Basic("userName", NxSTRING_T);
// Marked dependent, unlike the pointer from a right to its user, which carries no modifier.
const NxStaticMember kCheckOutLock = Pointer("pPersLock", "NxPersistentLock", 1, NxDEPENDQUALIFIER);
const NxStaticMember* const kCheckOut[] = {&kCheckOutWorkspace, &kCheckOutUser, &kCheckOutLock};

const NxStaticMember kWorkspaceId = Basic("workspaceId", NxDATIME_T);
const NxStaticMember kWorkspaceName = Basic("workspaceName", NxSTRING_T);
const NxStaticMember kWorkspaceServer = Basic("workspaceServer", NxSTRING_T);
const NxStaticMember kWorkspaceCreator = Basic("creatorName", NxSTRING_T);
const NxStaticMember* const kWorkspace[] = {&kWorkspaceId, &kWorkspaceName, &kWorkspaceServer,
                                            &kWorkspaceCreator};

struct Records {
  // Each initializer gives name, number, attributes, base and inheritance attribute, then the
  // member count and array. For NxUser that is 79, 0x3, base NxObject, 0x1 and five members.
  Records()
      : footPrint(Class({"NxPersistentFootPrint", 99, 0x7, "NxObject", 0x1}, 1, kFootPrint)),
        cluster(Class({"NxCluster", 98, 0x7, "NxObject", 0x1}, 3, kCluster)),
        storage(Class({"NxStorage", 95, 0x7, "NxObject", 0x1}, 3, kStorage)),
        oleStorage(Class({"NxOLEStorage", 93, 0x3, "NxStorage", 0}, 0, nullptr)),
        right(Class({"NxRight", 89, 0x7, "NxObject", 0x1}, 3, kRight)),
        classRight(Class({"NxClassRight", 86, 0x7, "NxRight", 0}, 0, nullptr)),
        attributeRight(Class({"NxAttributeRight", 85, 0x7, "NxRight", 0}, 5, kAttributeRight)),
        user(Class({"NxUser", 79, 0x3, "NxObject", 0x1}, 5, kUser)),
        individual(Class({"NxIndividual", 75, 0x7, "NxUser", 0}, 1, kIndividual)),
        group(Class({"NxGroup", 73, 0x7, "NxUser", 0}, 1, kGroup)),
        property(Class({"NxPersistentProperty", 69, 0x6, "NxObject", 0x1}, 1, kProperty)),
        lock(Class({"NxPersistentLock", 66, 0x3, "NxPersistentProperty", 0}, 6, kLock)),
        checkOut(Class({"NxCheckOutProperty", 64, 0x3, "NxPersistentProperty", 0}, 3, kCheckOut)),
        deleted(Class({"NxDeletedProperty", 62, 0x3, "NxPersistentProperty", 0}, 0, nullptr)),
        workspace(Class({"NxPersistentWorkspace", 60, 0x3, "NxObject", 0x1}, 4, kWorkspace)) {
    // A record left out of this list would keep a null class identifier, so a new field of Records
    // has to be added here as well as to the published list.
    NxStaticSystemClass* all[] = {&footPrint, &cluster,  &storage,  &oleStorage, &right,
                                  &classRight, &attributeRight, &user, &individual, &group,
                                  &property,  &lock,     &checkOut, &deleted,    &workspace};
    for (NxStaticSystemClass* r : all) {
      for (const NxSystemClassId* c = NxSystemClassIds; c->name != nullptr; ++c) {
        // Compares the characters, not the pointers, since equal literals need not share an
        // address. The record named NxUser meets the entry with number 79 and gets the address of
        // that identifier. A name missing from the table would leave the identifier null without
        // an error.
        if (std::string_view(c->name) == r->className) {
          r->classId = &NxSystemClassIdentifier(c->classNumber);
        }
      }
    }
  }
  NxStaticSystemClass footPrint, cluster, storage, oleStorage, right, classRight, attributeRight,
      user, individual, group, property, lock, checkOut, deleted, workspace;
};

// Built once at the first call and shared from then on. Callers get a const reference, so the
// identifiers set in the constructor stay as they are.
const Records& SystemRecords() {
  static const Records records;
  return records;
}

}  // namespace

// Filled at static initialization; the first element triggers the building of all the records and
// the others only take addresses. The closing null marks the end, so new records go before it.
const NxStaticSystemClass* const NxStaticToolClassDescs[] = {
    &SystemRecords().footPrint,  &SystemRecords().cluster,        &SystemRecords().storage,
    &SystemRecords().oleStorage, &SystemRecords().right,          &SystemRecords().classRight,
    &SystemRecords().attributeRight, &SystemRecords().user,       &SystemRecords().individual,
    &SystemRecords().group,      &SystemRecords().property,       &SystemRecords().lock,
    &SystemRecords().checkOut,   &SystemRecords().deleted,        &SystemRecords().workspace,
    nullptr,
};

// The default system type descriptions of a new dictionary.

int NxMetaTypeFactory::MakeDefaultTypeDescs(NxClassDict* dict) {
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  // A dictionary that already holds any description is left alone and counts as success. A second
  // call therefore adds nothing, but a partly filled dictionary is not completed either.
  if (dict->NumTypeDescs() != 0) return 0;
  constexpr u32 kClass = 0x4;
  constexpr u32 kType = 1;
  constexpr NxStorageClass s = NxDEFAULT;
  // The factory counterpart of Basic, with a different default: items is 0 here for a single
  // value, whereas the static records say 1.
  auto basic = [](const char* name, char type, u32 spec = 1, u32 items = 0) {
    return NxMemberFactory(spec, NxDEFAULT, 0, type, name, items);
  };

  // The root of the hierarchy: it has no base and no members, and it carries the invalid class id
  // because NxObject has no number in the table.
  NxClassFactory object(NxInvalidClassId(), kClass, kType, "NxObject", 0x3, 0, nullptr, 0,
                        nullptr, 0, nullptr);

  // One inheritance factory serves all classes derived directly from NxObject, through the shared
  // objectBase array. NxUser and NxRight get their own below, with attribute 0.
  NxInheritFactory fromObject(0x1, "NxObject");
  NxInheritFactory* objectBase[] = {&fromObject};
  NxMemberFactory userId = basic("userId", Nx2B_T);
  NxMemberFactory loginName = basic("loginName", NxSTRING_T);
  NxMemberFactory realName = basic("realName", NxSTRING_T);
  // Refers by name to a set that is defined further down and comes later in the list. Such forward
  // references are why the descriptions go to the dictionary in a single call.
  NxMemberFactory memberOf(1, s, 0, NxFACTORY_CONTAINER, "NxGroupOnDemandCSet", NxDIRECT,
                           "memberOf", 0);
  NxMemberFactory userRights(1, s, NxDEPENDQUALIFIER, NxFACTORY_CONTAINER, "NxRightOnDemandCSet",
                             NxDIRECT, "rights", 0);
  NxMemberFactory* userMembers[] = {&userId, &loginName, &realName, &memberOf, &userRights};
  // The class number comes first in NxClassId, whereas NxClassIdentifier above takes it second.
  // The 1 and the 5 are the lengths of the base and member arrays and must follow them.
  NxClassFactory user(NxClassId(79, 0), kClass, kType, "NxUser", 0x3, 1, objectBase, 5,
                      userMembers, 0, nullptr);
  // The reference type and the set of references have numbers of their own, 78 and 77 next to 79
  // for the class. The set also states its name, which is the string that members such as those of
  // NxGroup use to refer to it.
  NxMetaOnDemandFactory userRef(NxClassId(78, 0), "NxUser");
  NxMetaSetFactory userRefs(NxClassId(77, 0), NxCSET, NxDIRECT, NxFACTORY_ONDEMAND, "NxUser",
                            "NxUserOnDemandCSet");

  NxInheritFactory fromUser(0, "NxUser");
  NxInheritFactory* userBase[] = {&fromUser};
  NxMemberFactory password = basic("password", NxSTRING_T);
  NxMemberFactory* individualMembers[] = {&password};
  NxClassFactory individual(NxClassId(75, 0), kClass, kType, "NxIndividual", 0x3, 1, userBase, 1,
                            individualMembers, 0, nullptr);
  // Unlike the other sets here, this one holds pointers to the persistent class itself, hence
  // NxINDIRECT and NxFACTORY_PERSCLASS instead of on-demand references.
  NxMetaSetFactory individuals(NxClassId(74, 0), NxCSET, NxINDIRECT, NxFACTORY_PERSCLASS,
                               "NxIndividual", "NxIndividualIndirectCSet");
  NxMemberFactory groupMembers(1, s, 0, NxFACTORY_CONTAINER, "NxUserOnDemandCSet", NxDIRECT,
                               "members", 0);
  NxMemberFactory* groupList[] = {&groupMembers};
  NxClassFactory group(NxClassId(73, 0), kClass, kType, "NxGroup", 0x3, 1, userBase, 1, groupList,
                       0, nullptr);
  NxMetaOnDemandFactory groupRef(NxClassId(72, 0), "NxGroup");
  NxMetaSetFactory groupRefs(NxClassId(71, 0), NxCSET, NxDIRECT, NxFACTORY_ONDEMAND, "NxGroup",
                             "NxGroupOnDemandCSet");

  NxMemberFactory rights = basic("rights", NxU2B_T, 2);
  NxMemberFactory descId = basic("descId", NxCLID_T);
  NxMemberFactory pUser(2, s, 0, NxFACTORY_PERSCLASS, "NxUser", NxINDIRECT, "pUser", 0);
  NxMemberFactory* rightMembers[] = {&rights, &descId, &pUser};
  NxClassFactory right(NxClassId(89, 0), kClass, kType, "NxRight", 0x7, 1, objectBase, 3,
                       rightMembers, 0, nullptr);
  NxMetaOnDemandFactory rightRef(NxClassId(88, 0), "NxRight");
  NxMetaSetFactory rightRefs(NxClassId(87, 0), NxCSET, NxDIRECT, NxFACTORY_ONDEMAND, "NxRight",
                             "NxRightOnDemandCSet");
  NxInheritFactory fromRight(0, "NxRight");
  NxInheritFactory* rightBase[] = {&fromRight};
  // Adds no members, so count and array are 0 and null; what distinguishes it from NxRight is its
  // own name and number.
  NxClassFactory classRight(NxClassId(86, 0), kClass, kType, "NxClassRight", 0x7, 1, rightBase, 0,
                            nullptr, 0, nullptr);
  NxMemberFactory scope = basic("scope", NxCLID_T);
  NxMemberFactory memberpos = basic("memberpos", NxU2B_T);
  NxMemberFactory typeId = basic("typeId", NxCHAR_T);
  NxMemberFactory from = basic("from", NxSTRING_T);
  NxMemberFactory to = basic("to", NxSTRING_T);
  NxMemberFactory* attributeMembers[] = {&scope, &memberpos, &typeId, &from, &to};
  NxClassFactory attributeRight(NxClassId(85, 0), kClass, kType, "NxAttributeRight", 0x7, 1,
                                rightBase, 5, attributeMembers, 0, nullptr);

  // The 4096 is passed as the item count, the same size as in the static record; the two have to
  // stay equal.
  NxMemberFactory data = basic("data", NxCHAR_T, 2, 4096);
  NxMemberFactory clusterNum = basic("clusterNum", NxU4B_T, 2);
  NxMemberFactory* clusterMembers[] = {&data, &clusterNum};
  NxClassFactory cluster(NxClassId(98, 0), kClass, kType, "NxCluster", 0x7, 1, objectBase, 2,
                         clusterMembers, 0, nullptr);
  NxMetaOnDemandFactory clusterRef(NxClassId(97, 0), "NxCluster");
  // The cluster references form an NxLSET, whereas the user, group and right references use
  // NxCSET. The kind passed here has to agree with the name, which NxStorage cites for its cluster
  // member.
  NxMetaSetFactory clusterRefs(NxClassId(96, 0), NxLSET, NxDIRECT, NxFACTORY_ONDEMAND, "NxCluster",
                               "NxClusterOnDemandLSet");
  NxMemberFactory clusters(2, s, 0, NxFACTORY_CONTAINER, "NxClusterOnDemandLSet", NxDIRECT,
                           "cluster", 0);
  NxMemberFactory size = basic("size", NxU4B_T, 2);
  NxMemberFactory* storageMembers[] = {&clusters, &size};
  NxClassFactory storage(NxClassId(95, 0), kClass, kType, "NxStorage", 0x7, 1, objectBase, 2,
                         storageMembers, 0, nullptr);

  // Holds 18 descriptions and a closing null in place of a count. A factory that is built above
  // but not entered here never reaches the dictionary.
  NxMetaTypeFactory* list[] = {&object,     &user,       &userRef,        &userRefs,  &individual,
                               &individuals, &group,     &groupRef,       &groupRefs, &right,
                               &rightRef,   &rightRefs,  &classRight,     &attributeRight,
                               &cluster,    &clusterRef, &clusterRefs,    &storage,   nullptr};
  // The factories and their arrays are locals, so the pointers in the list are valid only until
  // this call returns. Its result is passed on unchanged as the answer of the method.
  return dict->MakeTypeDescs(list);
}
