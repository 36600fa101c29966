// The internal side of executable collections: the references (a pure
// reference to an object by id, by pointer or through an on-demand
// reference, wrapped in an element that carries the operation's result
// codes and data), the reference collections on an NxLList of element
// pointers, the executable and indexed forms, their iterator and walkers,
// and the hash index from object ids to elements.
//
// Ownership: a collection owns its elements, an element its pure
// reference and its operation data, an indexed collection its index. A
// public handle, made on first request, and its internal object destroy
// each other (see inc/nxexecoll.h).
//
// Not thread-safe: a collection is used by one thread at a time.
#ifndef NX_NXCORE_INC_NXREFCOLL_H_
#define NX_NXCORE_INC_NXREFCOLL_H_

#include "inc/nxexecoll.h"
#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxobjid.h"
#include "inc/nxtransreshandle.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxDatabaseShell;
class NxJobAdapter;
class NxObject;
class NxOnDemand;
class NxTransactionResource;
class _NxExecutableCollection;
class _NxReferenceCollection;

// ---------------------------------------------------------------------------
// Pure references: what an element points at.

class NX_EXPORT _NxPureReference {
 public:
  _NxPureReference() = default;
  virtual ~_NxPureReference();
  _NxPureReference(const _NxPureReference&) = delete;
  _NxPureReference& operator=(const _NxPureReference&) = delete;

  virtual unsigned short IsNxRef() const;
  virtual unsigned short IsNxObjectPtr() const;
  virtual unsigned short IsNxOnDemandPtr() const;
  virtual int GetNxRef(NxRef& ref) const = 0;
  virtual NxObject* GetNxObjectPtr() const;
  virtual NxOnDemand* GetNxOnDemandPtr() const;
  // The pointer a Delete(pointer) compares with; null for references by id.
  virtual const void* GetPtr() const;
  // 0 when the reference names ref's object; ERR_NX_NO_REFERENCE by default.
  virtual int Compare(const NxRef& ref) const;
  // 0 when the target may take part in an operation of the resource's
  // collection; 0 by default.
  virtual int Compare(NxTransactionResource* resource) const;
};

class NX_EXPORT _NxRefReference : public _NxPureReference {
 public:
  explicit _NxRefReference(const NxRef& ref) : ref_(ref) {}
  using _NxPureReference::Compare;
  unsigned short IsNxRef() const override { return 1; }
  int GetNxRef(NxRef& ref) const override;
  // 0 for the same object id and database part.
  int Compare(const NxRef& ref) const override;

 private:
  NxRef ref_;
};

class NX_EXPORT _NxObjectPtrReference : public _NxPureReference {
 public:
  // Not owned: the application keeps the object alive.
  _NxObjectPtrReference(NxObject* object, unsigned short byBase)
      : object_(object), byBase_(byBase) {}
  unsigned short IsNxObjectPtr() const override { return 1; }
  int GetNxRef(NxRef& ref) const override;
  NxObject* GetNxObjectPtr() const override { return object_; }
  const void* GetPtr() const override { return object_; }
  int Compare(const NxRef& ref) const override;
  // ERR_NX_TRANSACTION_DIFFERENT for an object of another resource unless
  // the transaction behaviour is by base.
  int Compare(NxTransactionResource* resource) const override;

 private:
  NxObject* object_;
  unsigned short byBase_;
};

class NX_EXPORT _NxOnDemandPtrReference : public _NxPureReference {
 public:
  // Not owned: the application keeps the reference alive.
  _NxOnDemandPtrReference(NxOnDemand* ref, unsigned short byBase) : ref_(ref), byBase_(byBase) {}
  unsigned short IsNxOnDemandPtr() const override { return 1; }
  int GetNxRef(NxRef& ref) const override;
  NxOnDemand* GetNxOnDemandPtr() const override { return ref_; }
  const void* GetPtr() const override { return ref_; }
  int Compare(const NxRef& ref) const override;
  int Compare(NxTransactionResource* resource) const override;

 private:
  NxOnDemand* ref_;
  unsigned short byBase_;
};

// ---------------------------------------------------------------------------
// Elements.

// Data an operation attaches to one element of its collection (made by
// the shell operation's MakeData).
class NX_EXPORT _NxExecutableReferenceData {
 public:
  _NxExecutableReferenceData() = default;
  virtual ~_NxExecutableReferenceData();
  _NxExecutableReferenceData(const _NxExecutableReferenceData&) = delete;
  _NxExecutableReferenceData& operator=(const _NxExecutableReferenceData&) = delete;

  // Runs the destructor of the object at `where` in place when given;
  // otherwise deletes this object.
  virtual void CallDestructor(void* where);
  virtual int StreamR(NxJobAdapter& adapter, int serverSide) = 0;
  virtual int StreamW(NxJobAdapter& adapter, int serverSide) = 0;
  // Null and ERR_NX_ILLEGAL_USE.
  virtual int GetData(u16 typeCode, void*& out);
  virtual u32 GetSpaceRequired() = 0;
};

class NX_EXPORT _NxReference {
 public:
  // Takes over the pure reference (may be null).
  explicit _NxReference(_NxPureReference* pure) : pure_(pure) {}
  // Destroys the pure reference and the public handle.
  virtual ~_NxReference();
  _NxReference(const _NxReference&) = delete;
  _NxReference& operator=(const _NxReference&) = delete;

  _NxPureReference* GetPureReference() const { return pure_; }
  // The public handle, made on first request (null without memory).
  NxReference* GetAPIObj();
  NxReference* PeekAPIObj() const { return api_; }
  void ClearAPIObj() { api_ = nullptr; }

 private:
  _NxPureReference* pure_;  // owned
  NxReference* api_ = nullptr;  // owned; destroys this object when deleted
};

class NX_EXPORT _NxExecutableReference : public _NxReference {
 public:
  explicit _NxExecutableReference(_NxPureReference* pure) : _NxReference(pure) {}
  // Releases the operation data.
  ~_NxExecutableReference() override;

  // A negative code stays; a negative code replaces a non-negative one; a
  // non-negative code replaces only 0.
  void SetErrCode(int code);
  void SetPreErrCode(int code) { preErrCode_ = code; }
  int GetErrCode() const { return errCode_; }
  int GetPreErrCode() const { return preErrCode_; }
  // Both codes 0 and the operation data released.
  void ReInit();
  // Takes over the data (the previous data is released).
  void SetData(_NxExecutableReferenceData* data);
  _NxExecutableReferenceData* GetData() const { return data_; }
  // The slot the pre-call hook fills for its post-call hook.
  void** GetContextSlot() { return &context_; }
  int Apply(NxOperation* operation);

 private:
  int errCode_ = 0;
  int preErrCode_ = 0;
  _NxExecutableReferenceData* data_ = nullptr;  // owned
  void* context_ = nullptr;
};

// ---------------------------------------------------------------------------
// Walkers.

// Called for the current element of a walk: 1 goes on to the next, -1
// back to the previous, 0 cancels the walk.
class NX_EXPORT _NxReferenceCollectionWalker {
 public:
  virtual ~_NxReferenceCollectionWalker();
  virtual int Walk(_NxReferenceCollection& collection, u32 position, _NxReference& element) = 0;
};

class NX_EXPORT _NxExecutableCollectionWalker {
 public:
  virtual ~_NxExecutableCollectionWalker();
  virtual int Walk(_NxExecutableCollection& collection, u32 position,
                   _NxExecutableReference& element) = 0;
};

// ---------------------------------------------------------------------------
// Collections.

class NX_EXPORT _NxReferenceCollection : public NxLList {
 public:
  // Binds to the transaction (the base's current one for null) as the
  // root's transaction behaviour allows; the refusal is the construction
  // error.
  _NxReferenceCollection(NxBase* base, NxTransaction* transaction);
  // Destroys every element.
  ~_NxReferenceCollection() override;
  _NxReferenceCollection(const _NxReferenceCollection&) = delete;
  _NxReferenceCollection& operator=(const _NxReferenceCollection&) = delete;

  // The element forms of the collection; null without memory.
  virtual _NxReference* NewElement(NxObject* object);
  virtual _NxReference* NewElement(NxOnDemand* ref);
  virtual _NxReference* NewElement(const NxRef& ref);

  int GetCtrErr() const { return ctrErr_; }
  u32 GetNum() const { return GetCount(); }
  NxTransactionResource* GetTransactionResource() const {
    return resource_.GetTransactionResource();
  }
  NxBase* GetBase() const { return base_; }
  // The transaction behaviour is by base: objects of other resources of
  // the base may join.
  unsigned short IsByBase() const { return byBase_; }
  // The element at position; null past the end.
  _NxReference* GetElement(u32 position) const;

  // `added` (when given) receives the new element. Duplicates are kept.
  int Add(const NxRef& ref, _NxReference** added = nullptr);
  // ERR_NX_ILLEGAL_PARAMETER for null; ERR_NX_TRANSACTION_DIFFERENT for a
  // target of another resource unless by base. A failed add leaves the
  // list unchanged.
  int Add(NxObject* object, _NxReference** added = nullptr);
  int Add(NxOnDemand* ref, _NxReference** added = nullptr);
  int AddElementsOf(const _NxReferenceCollection& other);
  int AddElementsOf(NxObjectSet& set);

  // The position of the first element naming the target; ERR_NX_RANGE
  // when none does (ERR_NX_ILLEGAL_PARAMETER for a null pointer).
  int Seek(const NxRef& ref, u32& position) const;
  int Seek(const void* pointer, u32& position) const;
  // Destroys the element at position; with compact 0 its slot is only
  // emptied (a later Compact removes it).
  int Delete(u32 position, unsigned short compact);
  // The list's own removal destroys the element too.
  int Delete(u32 position, int shrink) override;
  int Delete(const NxRef& ref);
  int Delete(NxObject* object);
  int Delete(NxOnDemand* ref);
  int DeleteAllElements();
  int DeleteElementsOf(const _NxReferenceCollection& other);
  int DeleteElementsOf(NxObjectSet& set);
  // Removes the emptied slots.
  void Compact();

  int Apply(_NxReferenceCollectionWalker* walker);
  // Each element's Compare(resource): the first non-zero answer;
  // ERR_NX_NO_REFERENCE for an element without pure reference.
  int CheckTransResources() const;
  int GetDatabaseShell(NxDatabaseShell*& shell) const;

 protected:
  // Appends the element; on failure destroys it and returns the failure.
  int InsertElement(_NxReference* element, _NxReference** added);
  int AddLike(const _NxReference& source);
  void DestroyElements();

  int ctrErr_ = 0;
  NxBase* base_ = nullptr;
  NxTransaction* transaction_ = nullptr;
  NxTransactionResourceHandle resource_;
  unsigned short byBase_ = 0;
};

class NX_EXPORT _NxExecutableCollection : public _NxReferenceCollection {
 public:
  _NxExecutableCollection(NxBase* base, NxTransaction* transaction)
      : _NxReferenceCollection(base, transaction) {}
  // Destroys the public handle, which no longer destroys this object.
  ~_NxExecutableCollection() override;

  _NxReference* NewElement(NxObject* object) override;
  _NxReference* NewElement(NxOnDemand* ref) override;
  _NxReference* NewElement(const NxRef& ref) override;

  _NxExecutableReference* GetExecElement(u32 position) const {
    return static_cast<_NxExecutableReference*>(GetElement(position));
  }
  NxExecutableCollection* GetAPIObj();
  NxExecutableCollection* PeekAPIObj() const { return api_; }
  void ClearAPIObj() { api_ = nullptr; }
  void SetAPIObj(NxExecutableCollection* api) { api_ = api; }

  using _NxReferenceCollection::Apply;
  int Apply(_NxExecutableCollectionWalker* walker);
  int Apply(NxOperation* operation);
  void ReInitReferences();
  // The elements whose code is neither WRN_NX_SKIP_THIS nor negative.
  u32 GetEffectiveNum() const;

 private:
  NxExecutableCollection* api_ = nullptr;
};

class NxCollectionHashTable;

class NX_EXPORT _NxIndexedExecutableCollection : public _NxExecutableCollection {
 public:
  _NxIndexedExecutableCollection(NxBase* base, NxTransaction* transaction)
      : _NxExecutableCollection(base, transaction) {}
  ~_NxIndexedExecutableCollection() override;

  // The element indexed under the reference and its int slot; null (and
  // a null slot) when none.
  const _NxExecutableReference* Find(const NxRef& ref, int*& slot) const;
  const _NxExecutableReference* Find(const _NxReference& element, int*& slot) const;
  // Finds or makes the entry of the reference: 1 when new, 0 when found,
  // ERR_NX_MEMORY; slot points at the entry's int.
  int AddToIndex(const NxRef& ref, const _NxExecutableReference* element, int*& slot);
  // Clears the index and enters every element (all 0: only those whose
  // codes are not negative): 1 when one entered, 0 when none, or the
  // failure.
  int ReIndex(unsigned short all);
  // Makes an empty index when none exists and empties it.
  int ClearIndex();
  int SetExpectedSize(unsigned int n);
  // The entries in table order: the element, its slot; null at the end.
  const _NxExecutableReference* FirstEntry(int*& slot);
  const _NxExecutableReference* NextEntry(int*& slot);
  u32 GetNumEntries() const;
  NxCollectionHashTable* GetIndex() const { return index_; }

 private:
  int MakeIndex();

  NxCollectionHashTable* index_ = nullptr;  // owned
  NxHashIterator walk_;
};

// ---------------------------------------------------------------------------
// The iterator.

class NX_EXPORT _NxExecutableCollectionIterator {
 public:
  explicit _NxExecutableCollectionIterator(const _NxExecutableCollection* collection)
      : collection_(collection) {}
  ~_NxExecutableCollectionIterator();
  _NxExecutableCollectionIterator(const _NxExecutableCollectionIterator&) = delete;
  _NxExecutableCollectionIterator& operator=(const _NxExecutableCollectionIterator&) = delete;

  void Reset() { position_ = 0; }
  void Finish() { position_ = Count(); }
  unsigned short IsReset() const { return position_ == 0 ? 1 : 0; }
  unsigned short IsFinished() const { return position_ >= Count() ? 1 : 0; }
  int Advance();
  int Previous();
  int Next(const NxReference*& ref, int& code, NxCallResult*& result);
  _NxExecutableReference* Current() const;
  const NxReference* CurrentReference() const;
  int CurrentErrCode() const;
  int AdvanceWarning();
  int SetToFirstWarning();
  int AdvanceError(unsigned short skipNotExecuted);
  int SetToFirstError(unsigned short skipNotExecuted);
  int AdvanceNonZero(unsigned short skipNotExecuted);
  int SetToFirstNonZero(unsigned short skipNotExecuted);
  int CmpPosition(const _NxExecutableCollectionIterator& other) const {
    return static_cast<int>(position_) - static_cast<int>(other.position_);
  }
  void SetPosition(const _NxExecutableCollectionIterator& other) { position_ = other.position_; }
  u32 GetPosition() const { return position_; }

  NxExecutableCollectionIterator* GetAPIObj();
  void ClearAPIObj() { api_ = nullptr; }
  void SetAPIObj(NxExecutableCollectionIterator* api) { api_ = api; }

 private:
  u32 Count() const;
  // From position `from`, the first position whose code passes; the
  // iterator is finished when none does.
  template <class Pass>
  int SeekCode(u32 from, Pass pass);

  u32 position_ = 0;
  const _NxExecutableCollection* collection_;
  NxExecutableCollectionIterator* api_ = nullptr;
};

// ---------------------------------------------------------------------------
// The index.

struct NxCollectionHashPool;

// A hash index from object ids to one entry per id holding an element and
// a caller's int. The hash of a reference is its id's H XOR L. Entries
// come from blocks of 128 (the first one part of the table), a destroyed
// entry goes onto a free list and is reused first.
class NX_EXPORT NxCollectionHashTable : public NxHashTable {
 public:
  struct Entry {
    NxHashEntry link;  // next, value: the element
    int slot;
    u32 hash;  // the key's hash, for rebuilding the table
  };
  static constexpr u32 kBlockEntries = 128;

  NxCollectionHashTable();
  ~NxCollectionHashTable() override;

  // The entry of the reference; null when none.
  Entry* Lookup(const NxRef& ref) const;
  // The entry of the reference, made when missing (isNew 1); null without
  // memory.
  Entry* Enter(const NxRef& ref, const _NxExecutableReference* element, int& isNew);
  // Forgets every entry onto the free list.
  void Empty();

  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  // Entries taken from blocks (not from the free list), and blocks beyond
  // the first.
  u32 GetCarvedEntries() const { return carved_; }
  u32 GetExtraBlocks() const { return extraBlocks_; }

 private:
  struct Block {
    Entry entries[kBlockEntries];
  };
  Block first_;
  NxCollectionHashPool* more_ = nullptr;  // chained blocks, owned
  u32 used_ = 0;                          // entries used of the newest block
  NxHashEntry* free_ = nullptr;
  u32 carved_ = 0;
  u32 extraBlocks_ = 0;
};

// The look-up function of the index: the key is an NxRef.
NX_EXPORT NxHashEntry* NxReferenceFind(const NxHashTable* table, const char* key, u32& hash,
                                       NxHashEntry* entry, NxHashEntry*& previous);

#endif  // NX_NXCORE_INC_NXREFCOLL_H_
