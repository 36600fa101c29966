// The object space: the objects a process holds in memory for one database
// and transaction context, by object id, so that one id maps to at most
// one live object per space. NxPtr2Surr is the table; NxObjectSpace adds
// its critical section and a reference count, shared by the transaction
// resources that use the space.
//
// Thread-safety: the public operations of NxObjectSpace hold the space's
// section for their duration; the nts_ ones, and every NxPtr2Surr
// operation, expect the caller to hold it. The space does not own the
// objects it lists.
#ifndef NX_INC_NXOBJSPACE_H_
#define NX_INC_NXOBJSPACE_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjid.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class NxClassDict;
class NxObject;
class _NxReferenceCollection;

// What the space knows of one registered object.
class NxPtr2SurrTuple {
 public:
  NxObjId oid;
  NxObject* object = nullptr;  // not owned
  // The class description the object was built with; cleared when the
  // class dictionary changes.
  NxMetaTypeHandle desc;
  u16 state = 0;           // bits 0x1 and 0x2 belong to the object manager
  u16 version = 0xFFFF;    // the class version of the object's record; none
  u16 props = 0;           // the property bits of the object's record
};

class NX_EXPORT NxPtr2Surr : private NxHashTable {
 public:
  NxPtr2Surr();
  NxPtr2Surr(const NxPtr2Surr&) = delete;
  NxPtr2Surr& operator=(const NxPtr2Surr&) = delete;
  ~NxPtr2Surr() override;

  // The new tuple; null when the id is registered already (the first entry
  // unchanged) or memory ran out. Callers register an id only after
  // IsInList found it absent.
  void Register(const NxObjId& oid, NxObject* object, NxPtr2SurrTuple*& tuple);
  // ERR_NX_NOT_ASSIGNED when no entry exists, or when `object` is given
  // and the entry holds another one (the entry then stays).
  int UnRegister(const NxObjId& oid, const NxObject* object);
  // Always 0: pos -1 and a null tuple when absent, else pos 0 and the
  // tuple. With an iterator, the search positions it after the entry.
  int IsInList(const NxObjId& oid, NxPtr2SurrTuple*& tuple, int& pos, NxHashIterator* it) const;
  // The first tuple in table order (positioning the iterator), the n-th,
  // and the next one; null past the end.
  NxPtr2SurrTuple* Element(NxHashIterator& it) const;
  NxPtr2SurrTuple* Element(u32 n, NxHashIterator& it) const;
  NxPtr2SurrTuple* ElementAndStep(NxHashIterator& it) const;
  // Clears every cached class description (the dictionary changed).
  void ResetDesc(const NxClassDict* dict);
  u32 GetNum() const { return NxHashTable::GetNum(); }

  // The table's own entries, from its entry cache.
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

 private:
  NxEntryCache cache_;
};

class NX_EXPORT NxObjectSpace : public NxMTObj {
 public:
  // Count 0; the first user calls Remember.
  NxObjectSpace() = default;
  ~NxObjectSpace() override;

  u16 Remember();
  // One user less; at 0 the space destroys itself. The new count (0, and
  // nothing done, when it was 0 already).
  u16 Forget();

  void Register(const NxObjId& oid, NxObject* object, NxPtr2SurrTuple*& tuple);
  int UnRegister(const NxObjId& oid, const NxObject* object);
  void nts_Register(const NxObjId& oid, NxObject* object, NxPtr2SurrTuple*& tuple) {
    table_.Register(oid, object, tuple);
  }
  int nts_UnRegister(const NxObjId& oid, const NxObject* object) {
    return table_.UnRegister(oid, object);
  }
  // As IsInList; an entry whose object has no link left counts as absent
  // (the entry stays).
  int nts_IsInList(const NxObjId& oid, NxPtr2SurrTuple*& tuple, int& pos, NxHashIterator* it);
  // As IsInList. With liveOnly a link is taken on the found object for
  // the caller; an entry counts only while its object has a link left. An
  // entry that does not count is removed and reported absent.
  int nts_GetInfo(const NxObjId& oid, NxPtr2SurrTuple*& tuple, int& pos, u16 liveOnly);
  // nts_GetInfo under the section: the object (with a link taken for the
  // caller when liveOnly) or null.
  NxObject* FindObject(const NxObjId& oid, u16 liveOnly);
  // Takes a link on the tuple's object for the caller; an object without
  // links is on its way out: its entry is removed and null comes back.
  NxObject* nts_GetObject(NxPtr2SurrTuple* tuple);
  u16 GetProps(const NxObjId& oid);
  // Puts the record's property bits into the object's entry, when there is
  // one: a change of the stored bits that a later store must keep.
  void SetProps(const NxObjId& oid, u16 props);
  u32 GetNum();
  NxPtr2SurrTuple* nts_Element(NxHashIterator& it) const { return table_.Element(it); }
  NxPtr2SurrTuple* nts_Element(u32 n, NxHashIterator& it) const { return table_.Element(n, it); }
  NxPtr2SurrTuple* nts_ElementAndStep(NxHashIterator& it) const {
    return table_.ElementAndStep(it);
  }
  void nts_ResetDesc(const NxClassDict* dict) { table_.ResetDesc(dict); }
  // Adds every listed object that still has a link to the collection; the
  // first error of an add ends it and is the result. AddAll holds the
  // space's section.
  int AddAll(_NxReferenceCollection* collection);
  int nts_AddAll(_NxReferenceCollection* collection);
  // The object registered under the id whatever its link count, or null;
  // takes no link. For walks that count an object graph's links down and
  // up again themselves.
  NxObject* nts_FindRegistered(const NxObjId& oid) const;
  u16 GetRefCount() const { return refCount_; }

 private:
  NxPtr2Surr table_;
  u16 refCount_ = 0;  // guarded by the space's section
};

#endif  // NX_INC_NXOBJSPACE_H_
