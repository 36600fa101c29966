// The table of a base's derived-class lists, one per class, keyed by the
// class description's address. Look-up and insertion run under the
// table's own section "NxDerivedListTable"; a new list is filled by its
// caller after the section was left.
#ifndef NX_NXCORE_KERNEL_DERIVED_LIST_TABLE_H_
#define NX_NXCORE_KERNEL_DERIVED_LIST_TABLE_H_

#include "inc/nxderivedlist.h"
#include "inc/nxhash.h"

class NxCritSect;

class NxDerivedListTable : public NxHashTable {
 public:
  NxDerivedListTable();
  ~NxDerivedListTable() override;
  // An entry with an empty list; the value is the key.
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  // Destroys the list and frees the entry; null is ignored.
  void DestroyHashEntry(NxHashEntry* entry) override;

  // The class's list, made when missing; `made` tells whether this call
  // made it (or emptied it for a new revision of the class's dictionary,
  // which empties every list). Null when no entry could be made.
  NxDerivedList* Find(NxMetaClass* cls, bool& made);

  NxDerivedListTable(const NxDerivedListTable&) = delete;
  NxDerivedListTable& operator=(const NxDerivedListTable&) = delete;

 private:
  NxCritSect* section;  // owned
  u64 revision = 0;     // of the dictionary the lists answer for; guarded by section
};

#endif  // NX_NXCORE_KERNEL_DERIVED_LIST_TABLE_H_
