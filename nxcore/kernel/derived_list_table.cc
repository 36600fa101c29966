// The derived-class lists of a base.
#include "nxcore/kernel/derived_list_table.h"

#include <new>

#include "inc/nxsynch.h"

namespace {

// An entry and its list in one allocation.
struct DerivedListEntry {
  NxHashEntry entry;
  NxDerivedList list;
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

NxDerivedList* NxDerivedListTable::Find(NxMetaClass* cls, bool& made) {
  made = false;
  const char* key = reinterpret_cast<const char*>(cls);
  NxCritSectGuard guard(section);
  NxHashEntry* entry = LookUp(key);
  if (entry == nullptr) {
    entry = InsertValue(key, cls);
    made = entry != nullptr;
  }
  return entry != nullptr ? &Outer(entry)->list : nullptr;
}
