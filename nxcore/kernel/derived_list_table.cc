// The derived-class lists of a base.
#include "nxcore/kernel/derived_list_table.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxmetatype.h"
#include "inc/nxsynch.h"

namespace {

// An entry and its list in one allocation.
struct DerivedListEntry {
  NxHashEntry entry;
  NxDerivedList list;
  bool stale = false;  // cleared for a new dictionary revision, not yet rebuilt
};

DerivedListEntry* Outer(NxHashEntry* entry) { return reinterpret_cast<DerivedListEntry*>(entry); }

}  // namespace

NxDerivedListTable::NxDerivedListTable()
    : NxHashTable(NxHASH_VALUE_POINTER, ValuePointerFind),
      section(NxCritSect::Make("NxDerivedListTable")) {}

NxDerivedListTable::~NxDerivedListTable() {
  (void)EmptyTable(nullptr);
  delete section;
}

NxHashEntry* NxDerivedListTable::CreateHashEntryX(const char* key, void* /*value*/,
                                                  unsigned int /*hash*/) {
  DerivedListEntry* e = new (std::nothrow) DerivedListEntry;
  if (e == nullptr) return nullptr;
  e->entry.next = nullptr;
  e->entry.value = const_cast<char*>(key);
  return &e->entry;
}

void NxDerivedListTable::DestroyHashEntry(NxHashEntry* entry) {
  if (entry != nullptr) delete Outer(entry);
}

namespace {

// The revision of the class's dictionary; 0 without one.
u64 RevisionOf(NxMetaClass* cls) {
  NxBase* base = cls != nullptr ? cls->GetBase() : nullptr;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return 0;
  u32 first = 0, second = 0;
  if (dict->GetDBVersion(first, second) < 0) return 0;
  return (static_cast<u64>(first) << 32) | second;
}

}  // namespace

NxDerivedList* NxDerivedListTable::Find(NxMetaClass* cls, bool& made) {
  made = false;
  const char* key = reinterpret_cast<const char*>(cls);
  const u64 current = RevisionOf(cls);
  NxCritSectGuard guard(section);
  if (current != revision) {
    // A modification may have given classes other bases: every list
    // answers anew. The lists stay where they are, as callers hold them.
    revision = current;
    NxHashIterator it;
    for (NxHashEntry* e = FirstEntry(it); e != nullptr; e = NextEntry(it)) {
      Outer(e)->list.Clear();
      Outer(e)->stale = true;
    }
  }
  NxHashEntry* entry = LookUp(key);
  if (entry == nullptr) {
    entry = InsertValue(key, cls);
    made = entry != nullptr;
  } else if (Outer(entry)->stale) {
    Outer(entry)->stale = false;
    made = true;
  }
  return entry != nullptr ? &Outer(entry)->list : nullptr;
}
