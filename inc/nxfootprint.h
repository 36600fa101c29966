// Footprints: the (source reference, copy reference) pair recorded for
// every object copied into another database, and the list of them that
// one copy operation builds. The buffer copy code looks objects up in it,
// so that a reference to an object copied already points to its copy.
//
// Not thread-safe: a list belongs to one copy operation.
//
// NxPersistentFootPrint is the stored form of one footprint: a system
// object (class 99) that replaces a moved or checked-out source object
// under the source's object id and holds the reference of its copy, so
// that a reference to the old place can be followed to the new one.
#ifndef NX_INC_NXFOOTPRINT_H_
#define NX_INC_NXFOOTPRINT_H_

#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxvarray.h"

class NX_EXPORT NxFootPrint {
 public:
  // Two null references.
  NxFootPrint() = default;
  NxFootPrint(NxRef& from, NxRef& to) : source(from), copy(to) {}

  NxRef source;
  NxRef copy;
};

class NX_EXPORT NxFootPrintList : public NxLList {
 public:
  // Room for 10 footprints; grows as needed.
  NxFootPrintList();
  ~NxFootPrintList() override;

  using NxLList::Get;
  using NxLList::Search;

  // Appends a copy: 0, or -501 when the list cannot grow.
  int Append(NxFootPrint& fp);
  // The footprint at pos; -502 past the end.
  int Get(unsigned int pos, NxFootPrint& fp);
  // The first footprint whose source equals `source`: 0 and its position
  // (when pos is given), or -502 (pos unchanged).
  int Search(const NxRef& source, unsigned int* pos);
  int Get(const NxRef& source, NxFootPrint& fp);
};

class NX_EXPORT NxPersistentFootPrint : public NxObject {
 public:
  // A transient footprint with a null copy reference.
  NxPersistentFootPrint() = default;
  // The loading constructor of the class factory: placed in the base under
  // the id (see NxObject); the copy reference is null.
  NxPersistentFootPrint(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxObject(base, id, tuple) {}
  ~NxPersistentFootPrint() override;

  const NxClassIdentifier& GetClassIdentifier() const override;
  // The offset of the one stored member, newRef.
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);
  static NxClassIdentifier ClassIdentifier;

  NxRef newRef;  // the copy; stored, its member name is part of the schema
};

NX_EXPORT void* MakeNxPersistentFootPrint(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXFOOTPRINT_H_
