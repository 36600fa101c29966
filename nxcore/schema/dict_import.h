// References to stored description versions, as the import of one
// dictionary branch into another collects them, and the walk over an
// application table that yields them in table order (class numbers
// ascending, each class's versions newest first).
#ifndef NX_NXCORE_SCHEMA_DICT_IMPORT_H_
#define NX_NXCORE_SCHEMA_DICT_IMPORT_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"

class NxMetaClasses;
struct NxMetaClEntry;
class NxMetaTypeHandle;

// One description version: the reference of its description object, the
// class id it describes and the class's type name.
struct NX_EXPORT NxMetaTypeRef {
  NxRef reference;
  NxClassId classId;
  NxString typeName;
};

// A list of references; owns its records.
class NX_EXPORT NxMetaTypeRefList {
 public:
  NxMetaTypeRefList();
  ~NxMetaTypeRefList();
  NxMetaTypeRefList(const NxMetaTypeRefList&) = delete;
  NxMetaTypeRefList& operator=(const NxMetaTypeRefList&) = delete;

  u32 GetNum() const { return list_.GetCount(); }
  // Appends a copy: 0, or ERR_NX_MEMORY.
  int Append(const NxMetaTypeRef& ref);
  // The record at i: 0, or ERR_NX_RANGE past the end.
  int Get(u32 i, NxMetaTypeRef*& ref) const;

 private:
  mutable NxLList list_;  // of NxMetaTypeRef*
};

// Walks the stored versions of an application table. Temporary entries and
// handles without an object id (never stored) are passed over: there is
// nothing to copy of them.
struct NX_EXPORT NxMetaTypeIterator {
  explicit NxMetaTypeIterator(NxMetaClasses* table);
  // The next version; after the last one an invalid reference, a null
  // class id and an empty name.
  NxMetaTypeRef GetNext();

  NxMetaClasses* table;
  NxMetaClEntry* entry = nullptr;
  NxMetaTypeHandle* handle = nullptr;
  u32 index = 0;

 private:
  // Moves to the entry at index or the first usable one after it.
  void Settle();
};

#endif  // NX_NXCORE_SCHEMA_DICT_IMPORT_H_
