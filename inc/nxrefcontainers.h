// Small containers of object ids and references that the object layer, the
// transactions and the client/server code share: a singly linked list of
// object ids, a list of references with flags, a set of distinct
// references, and two hash maps keyed by object id.
//
// Three of them key a reference by its object id's L and H parts and its
// database part only: the B part and the class id take no part.
//
// None of them locks by itself: their owners serialise access (the
// transaction resource's section, the object manager's section).
#ifndef NX_INC_NXREFCONTAINERS_H_
#define NX_INC_NXREFCONTAINERS_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxentrycache.h"
#include "inc/tools/nxlinkedlist.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

// One node of an NxObjIdSLList.
struct NxObjIdSLListNode : NxSimpleLinkedListItem {
  u32 B = 0;
  u32 L = 0;
  u16 H = 0;
};

// Object ids, newest first. Owns its nodes.
class NX_EXPORT NxObjIdSLList : public NxSimpleLinkedList {
 public:
  NxObjIdSLList() = default;
  ~NxObjIdSLList();
  NxObjIdSLList(const NxObjIdSLList&) = delete;
  NxObjIdSLList& operator=(const NxObjIdSLList&) = delete;

  // Inserts the id at the front: 0, or ERR_NX_MEMORY.
  int Add(const NxObjId& id);
};

// References, each followed by a u32 of flags.
class NX_EXPORT NxRefList : public NxLList {
 public:
  explicit NxRefList(u32 capacity = 0);
  NxRefList(const NxRefList& other) : NxLList(other) {}

  // Appends one element; a local reference gets database part 0.
  int CopyIn(const NxRef& ref, u32 flags);
  int CopyIn(const NxLocalRef& ref, u32 flags);
  // Reads element i; on failure the list's code and untouched outputs.
  int CopyOut(int i, NxRef& ref, u32& flags);
  int CopyOut(int i, NxLocalRef& ref, u32& flags);
  NxRefList& operator=(NxRefList& other);
};

// The hash of a reference key: L xor ((database part << 16) | H).
NX_EXPORT NxHashEntry* NxPlainSurrFind(const NxHashTable* table, const char* key, u32& hash,
                                       NxHashEntry* entry, NxHashEntry*& previous);

struct _NxURStorage;

// A set of reference keys without duplicates. Entries come from blocks of
// 64 and go back to a free list; blocks are freed only by Clear and the
// destructor.
class NX_EXPORT NxUniqueRefs : private NxHashTable {
 public:
  NxUniqueRefs();
  NxUniqueRefs(const NxUniqueRefs& other);
  ~NxUniqueRefs() override;
  NxUniqueRefs& operator=(const NxUniqueRefs& other);

  // 0 when added, ERR_NX_RANGE when present, ERR_NX_MEMORY without memory.
  int Add(const NxRef& ref);
  // The reference of the id with database part and class id 0.
  int Add(const NxObjId& id);
  // 0, or ERR_NX_RANGE when absent.
  int Remove(const NxRef& ref);
  u16 Contains(const NxRef& ref) const;
  u32 GetNum() const { return NxHashTable::GetNum(); }

  // Each element of the other set; the first error.
  int Add(const NxUniqueRefs& other);
  int Remove(const NxUniqueRefs& other);
  // Keeps the elements the other set contains too.
  int RemoveAllNotContainedIn(const NxUniqueRefs& other);
  // This set becomes the elements of a that b contains as well.
  int ContainedInBoth(const NxUniqueRefs& a, const NxUniqueRefs& b);
  // Empties the set; one storage block is kept for the next elements (a
  // set cleared after every stored graph allocates nothing again).
  void Clear();

  // Iteration: null ends it.
  NxHashEntry* FirstUREntry(NxHashIterator& it) const { return FirstEntry(it); }
  NxHashEntry* NextUREntry(NxHashIterator& it) const { return NextEntry(it); }
  // Fills L, H and the database part of ref (B and class id untouched);
  // ERR_NX_ILLEGAL_PARAMETER for a null entry.
  static int GetRef(const NxHashEntry* entry, NxRef& ref);

 private:
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;
  void FreeStorage();

  _NxURStorage* storage_ = nullptr;  // the newest block; each links to the older
  NxHashEntry* free_ = nullptr;      // destroyed entries, linked through next
};

// A map from reference keys to pointers; entries from an entry cache.
class NX_EXPORT NxNxRefMap : private NxHashTable {
 public:
  // `chunk` entries per cache block (0: about 2 KB).
  explicit NxNxRefMap(int chunk);
  ~NxNxRefMap() override;
  NxNxRefMap(const NxNxRefMap&) = delete;
  NxNxRefMap& operator=(const NxNxRefMap&) = delete;

  // Present: value receives the stored pointer and the result is
  // ERR_NX_RANGE. Otherwise the entry is made with value, value becomes
  // null and the result is 0 or ERR_NX_MEMORY.
  int Add(const NxRef& ref, void*& value);
  // 0 and the stored pointer, or ERR_NX_RANGE and null.
  int Get(const NxRef& ref, void*& value) const;
  // The stored pointer and 0, or null and ERR_NX_RANGE.
  int Remove(const NxRef& ref, void*& value);
  // Forgets every entry and gives all back to the cache.
  virtual void Clear();
  u32 GetNum() const { return NxHashTable::GetNum(); }

 private:
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  NxEntryCache cache_;
};

// A map from object ids to values whose key is derived from the value by
// the subclass (GetOID). Entries from an entry cache.
class NX_EXPORT NxOIDMap : public NxHashTable {
 public:
  NxOIDMap();
  ~NxOIDMap() override;
  NxOIDMap(const NxOIDMap&) = delete;
  NxOIDMap& operator=(const NxOIDMap&) = delete;

  // The object id of a value.
  virtual NxObjId GetOID(void* value) const = 0;
  // Releases a value; nothing in the base.
  virtual void Cleanup(void* value);

  // 0, ERR_NX_RANGE when present, ERR_NX_MEMORY.
  int _Create(const NxObjId& id, void* value);
  void _Forget(const NxObjId& id);
  NxHashEntry* _LookUp(const NxObjId& id) const;
  void* _Search(const NxObjId& id) const;
  // The removed value, or null when absent.
  void* _Remove(const NxObjId& id);
  // Replaces and returns the old value, or creates and returns null.
  void* _ReplaceOrCreate(const NxObjId& id, void* value);
  // Null when absent; otherwise the old value, replaced by value or, for
  // a null value, removed.
  void* _ReplaceOrRemove(const NxObjId& id, void* value);
  // Removes every entry and cleans its value: 0, or -1 when an entry
  // could not be removed.
  int _Clean();

 private:
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  NxEntryCache cache_;
};

NX_EXPORT NxHashEntry* NxOIDFind(const NxHashTable* table, const char* key, u32& hash,
                                 NxHashEntry* entry, NxHashEntry*& previous);

// The address of the calling thread's current-process slot (the database
// server keeps the process serving the thread's request there).
NX_EXPORT void** GetThreadLocalCurrentProcess();

// Sets the process-wide section switch and returns its previous value.
NX_EXPORT u32 UseCS(u32 value);

#endif  // NX_INC_NXREFCONTAINERS_H_
