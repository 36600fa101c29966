// The kernel's factory tables and the binding of loaded descriptions to
// compiled code.
#include "inc/nxfactorytab.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxclassnamealias.h"
#include "inc/nxfootprint.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxodcons.h"
#include "inc/nxperprop.h"
#include "inc/nxright.h"
#include "inc/nxset.h"
#include "inc/nxstorage.h"
#include "inc/nxuser.h"

namespace {

template <class T>
void Destroy(void* instance) {
  delete static_cast<T*>(instance);
}

template <class T>
constexpr NxFactoryTab Entry(NxMakeFunc make) {
  return NxFactoryTab{&T::ClassIdentifier, make, &T::NxOffsets, nullptr, &Destroy<T>, {0, 0, 0, 0, 0},
                      sizeof(T), 0, nullptr};
}

constexpr NxFactoryTab kEnd{nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr};

// The dictionary's own description classes, found by the kernel's table
// behind the system classes.
const NxFactoryTab kMetaClasses[] = {
    Entry<NxClassNameAlias>(&MakeNxClassNameAlias),
    Entry<NxIndexDesc>(&MakeNxIndexDesc),
    Entry<NxIdxDesc>(&MakeNxIdxDesc),
    Entry<NxIdxFulltextEntry>(&MakeNxIdxFulltextEntry),
    Entry<NxIdxCompoundEntry>(&MakeNxIdxCompoundEntry),
    Entry<NxIdxClassEntry>(&MakeNxIdxClassEntry),
    Entry<NxIdxMemberEntry>(&MakeNxIdxMemberEntry),
    Entry<NxOnDemandMember>(&MakeNxOnDemandMember),
    Entry<NxNonPersClassMember>(&MakeNxNonPersClassMember),
    Entry<NxPersClassMember>(&MakeNxPersClassMember),
    Entry<NxPersContainerMember>(&MakeNxPersContainerMember),
    Entry<NxContainerMember>(&MakeNxContainerMember),
    Entry<NxTypeMember>(&MakeNxTypeMember),
    Entry<NxMetaBasicType>(&MakeNxMetaBasicType),
    Entry<NxMetaContainerSet>(&MakeNxMetaContainerSet),
    Entry<NxMetaOnDemandSet>(&MakeNxMetaOnDemandSet),
    Entry<NxMetaTypeSet>(&MakeNxMetaTypeSet),
    Entry<NxMetaNonPersClassSet>(&MakeNxMetaNonPersClassSet),
    Entry<NxMetaPersClassSet>(&MakeNxMetaPersClassSet),
    Entry<NxInherit>(&MakeNxInherit),
    Entry<NxMetaOnDemand>(&MakeNxMetaOnDemand),
    Entry<NxMetaNonPersClass>(&MakeNxMetaNonPersClass),
    Entry<NxMetaPersContainer>(&MakeNxMetaPersContainer),
    Entry<NxMetaPersClass>(&MakeNxMetaPersClass),
    kEnd,
};

// As Entry, with the chain link to the table searched behind it.
template <class T>
constexpr NxFactoryTab ChainedEntry(NxMakeFunc make, const NxFactoryTab* next) {
  NxFactoryTab entry = Entry<T>(make);
  entry.next = next;
  return entry;
}

// The system classes come here as they are built; the chain link of the
// last one leads to the description classes.
const NxFactoryTab kDefault[] = {
    Entry<NxPersistentFootPrint>(&MakeNxPersistentFootPrint),
    Entry<NxCluster>(&MakeNxCluster),
    Entry<NxStorage>(&MakeNxStorage),
    Entry<NxOLEStorage>(&MakeNxOLEStorage),
    Entry<NxRight>(&MakeNxRight),
    Entry<NxClassRight>(&MakeNxClassRight),
    Entry<NxAttributeRight>(&MakeNxAttributeRight),
    Entry<NxUser>(&MakeNxUser),
    Entry<NxIndividual>(&MakeNxIndividual),
    Entry<NxGroup>(&MakeNxGroup),
    Entry<NxPersistentProperty>(&MakeNxPersistentProperty),
    Entry<NxPersistentLock>(&MakeNxPersistentLock),
    Entry<NxCheckOutProperty>(&MakeNxCheckOutProperty),
    Entry<NxDeletedProperty>(&MakeNxDeletedProperty),
    ChainedEntry<NxPersistentWorkspace>(&MakeNxPersistentWorkspace, kMetaClasses),
    kEnd,
};

void* MakeStringCSet(NxBase* base, NxObjId*, NxPtr2SurrTuple*&, void*) {
  return new (std::nothrow) NxStringCSet(base);
}
void* MakeStringLSet(NxBase* base, NxObjId*, NxPtr2SurrTuple*&, void*) {
  return new (std::nothrow) NxStringLSet(base);
}

const NxFactoryTab kStringCSet[] = {
    {nullptr, &MakeStringCSet, nullptr, nullptr, &Destroy<NxStringCSet>, {0, 0, 0, 0, 0},
     sizeof(NxStringCSet), 0, nullptr},
};
const NxFactoryTab kStringLSet[] = {
    {nullptr, &MakeStringLSet, nullptr, nullptr, &Destroy<NxStringLSet>, {0, 0, 0, 0, 0}, 0, 0,
     nullptr},
};

bool Matches(const NxFactoryTab* entry, const NxClassId& id) {
  const NxClassId& own = entry->classIdentifier->GetLocalClassId();
  return own.classNumber == id.classNumber && own.version == id.version;
}

void Bind(NxMetaType* desc, const NxFactoryTab* entry) {
  desc->makeFunc = entry->make;
  desc->offsetsFunc = entry->offsets;
  desc->castFunc = entry->cast;
  desc->destroyFunc = entry->destroy;
  desc->SetMemSize(static_cast<u32>(entry->size));
  desc->factoryEntry = entry;
}

}  // namespace

const NxFactoryTab* DefaultFactoryTab() {
  // While no system class is built, the kernel's table is the description
  // classes alone.
  return kDefault[0].classIdentifier != nullptr ? kDefault : kMetaClasses;
}

const NxFactoryTab* NxStringCSetFactoryTab() { return kStringCSet; }
const NxFactoryTab* NxStringLSetFactoryTab() { return kStringLSet; }

namespace {

// Visits the entries in order, following chain links; a table chained back
// into itself would be scanned without end, so an entry met a second time
// ends the scan. Stops at the first entry the visitor accepts.
// The entries met are kept as stretches walked entry by entry, one per
// chain link followed: tables hold few links, and every class of a
// dictionary's open scans the tables again.
template <typename Visit>
const NxFactoryTab* Scan(const NxFactoryTab* table, Visit visit) {
  struct Stretch {
    std::uintptr_t first, last;
  };
  std::vector<Stretch> walked;
  auto met = [&walked](std::uintptr_t at, size_t stretches) {
    for (size_t i = 0; i < stretches; ++i) {
      if (at >= walked[i].first && at <= walked[i].last) return true;
    }
    return false;
  };
  const NxFactoryTab* entry = table;
  bool linked = true;  // the entry was reached by a link (or is the first)
  while (entry != nullptr && entry->classIdentifier != nullptr) {
    const auto at = reinterpret_cast<std::uintptr_t>(entry);
    if (linked) {
      if (met(at, walked.size())) return nullptr;
      walked.push_back(Stretch{at, at});
    } else {
      // A step only lengthens the current stretch; it may run into another.
      if (met(at, walked.size() - 1)) return nullptr;
      walked.back().last = at;
    }
    if (visit(entry)) return entry;
    linked = entry->next != nullptr;
    entry = linked ? entry->next : entry + 1;
  }
  return nullptr;
}

}  // namespace

const NxFactoryTab* NxFindFactoryEntry(const NxFactoryTab* table, const NxClassId& id) {
  return Scan(table, [&id](const NxFactoryTab* entry) { return Matches(entry, id); });
}

const NxFactoryTab* NxFindFactoryEntryByNumber(const NxFactoryTab* table, u16 classNumber) {
  return Scan(table, [classNumber](const NxFactoryTab* entry) {
    return entry->classIdentifier->GetLocalClassId().classNumber == classNumber;
  });
}

std::vector<const NxFactoryTab*> NxFactoryEntries(const NxFactoryTab* table) {
  std::vector<const NxFactoryTab*> entries;
  (void)Scan(table, [&entries](const NxFactoryTab* entry) {
    entries.push_back(entry);
    return false;
  });
  return entries;
}

void NxBindToFactoryEntry(NxMetaType* desc, const NxFactoryTab* entry) {
  if (desc != nullptr && entry != nullptr) Bind(desc, entry);
}

void NxBindFactoryEntry(NxMetaType* desc, NxClassDict* dict) {
  if (desc == nullptr) return;
  const NxClassId& id = desc->GetDescId();
  if (id.version == 0xFFFF) return;
  const bool application =
      NxClassDict::IsUserClassId(id.classNumber) != 0 || id.classNumber >= NxSMALLEST_ODMG_CLASSID;
  const NxFactoryTab* table =
      application ? (dict != nullptr ? dict->FactoryTab() : nullptr) : DefaultFactoryTab();
  const NxFactoryTab* entry = NxFindFactoryEntry(table, id);
  if (entry == nullptr) {
    const char* name = desc->GetTypeName().StrGet();
    const std::string text = name != nullptr ? name : "";
    if (text == "NxStringCSet") entry = NxStringCSetFactoryTab();
    if (text == "NxStringLSet") entry = NxStringLSetFactoryTab();
  }
  if (entry != nullptr) Bind(desc, entry);
}
