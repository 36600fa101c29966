// A chained hash table with power-of-two bucket counts. Its key kind is
// fixed at construction. Not thread-safe by itself: callers pass an
// NxMTObj whose section guards the call, or serialise otherwise.
#ifndef NX_INC_NXHASH_H_
#define NX_INC_NXHASH_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxMTObj;
class NxHashTable;

// Key kinds.
#define NxHASH_STRING 65535          // zero-terminated string, copied
#define NxHASH_POINTER 65534         // pointer or integer, compared by value
#define NxHASH_SURROGATE 65533       // object reference: L, H and database part
#define NxHASH_VALUE_POINTER 65532   // the value itself is the key (a pointer)
#define NxHASH_POINTER_LOW 65531     // pointer by value, its low 32 bits as hash
#define NxHASH_VALUE_STRING 65530    // the value itself is the key (a string)
#define NxHASH_SUBCLASS_KEY 43981    // bytes a subclass locates and sizes
#define NxHASH_CUSTOM 0              // as NxHASH_SUBCLASS_KEY, without a size

// An entry: the chain link, the value, then the stored key (its size
// depends on the kind).
struct NxHashEntry {
  NxHashEntry* next;
  void* value;
  char* KeyArea() { return reinterpret_cast<char*>(this + 1); }
  const char* KeyArea() const { return reinterpret_cast<const char*>(this + 1); }
};

struct NxHashIterator {
  u32 bucket = 0;
  NxHashEntry* next = nullptr;
};

struct NxHashPosition {
  NxHashEntry* current = nullptr;
  NxHashEntry* previous = nullptr;
  const char* key = nullptr;
  u32 hashOrBucket = 0;
};

// Computes a key's hash and finds its entry. Without an entry: searches
// the key's bucket, returns the entry (null when absent) and its
// predecessor in the chain (null at the head). With an entry: only
// recomputes that entry's hash and returns the entry.
using NxHashFindFunction = NxHashEntry* (*)(const NxHashTable* table, const char* key, u32& hash,
                                            NxHashEntry* entry, NxHashEntry*& previous);

class NX_EXPORT NxHashTable {
 public:
  virtual NxHashEntry* CreateHashEntry(const char* key, void* value);
  virtual NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash);
  virtual void DestroyHashEntry(NxHashEntry* entry);
  virtual void ChangeHashEntry(NxHashEntry* entry, void* value);
  virtual int CloneHashEntry(const NxHashEntry& source, NxHashEntry*& copy) const;
  virtual int CreateHashTable(NxHashTable*& table) const;

  NxHashTable(unsigned short kind, NxHashFindFunction find);
  virtual ~NxHashTable();

  virtual int Clone(NxHashTable*& copy, const NxMTObj* lock) const;
  virtual void* GetValue(const char* key, const NxMTObj* lock) const;
  // Existing key: with replace the value changes (0), else ERR_NX_RANGE.
  // New key: with create an entry is added (0 or ERR_NX_MEMORY), else
  // ERR_NX_RANGE.
  virtual int ChangeValue(const char* key, void* value, int create, int replace,
                          const NxMTObj* lock);
  // 0, or ERR_NX_RANGE when absent.
  virtual int DeleteValue(const char* key, const NxMTObj* lock);
  virtual int EmptyTable(const NxMTObj* lock);
  virtual NxHashEntry* FirstEntry(NxHashIterator& it) const;
  virtual NxHashEntry* NextEntry(NxHashIterator& it) const;
  virtual const char* GetKey(const NxHashEntry& entry) const;
  virtual void* GetValue(const NxHashEntry& entry) const;
  virtual unsigned int GetKeySize() const;
  // The average comparisons of a successful search; the longest chain in
  // `longest`.
  virtual double AverageSearch(unsigned int& longest) const;

  NxHashEntry* LookUp(const char* key) const;
  void* GetValueFast(const char* key) const;
  // The new entry; null when the key exists or no entry could be made.
  NxHashEntry* InsertValue(const char* key, void* value);
  // The removed entry's value, or null when absent.
  void* Remove(const char* key);
  // Removes the entry of key when `accept(entry)` holds, in one search of
  // its bucket: true when removed, false when absent or not accepted.
  template <typename Accept>
  bool RemoveIf(const char* key, Accept accept) {
    u32 hash;
    NxHashEntry* previous;
    NxHashEntry* e = find(this, key, hash, nullptr, previous);
    if (e == nullptr || !accept(static_cast<const NxHashEntry*>(e))) return false;
    Unlink(e, previous, hash);
    DestroyHashEntry(e);
    ShrinkWhenEmpty();
    return true;
  }
  // Forgets every entry without destroying it.
  void EraseBuckets();
  // Grows at once so that the threshold reaches n: 0 or ERR_NX_MEMORY.
  int SetExpectedSize(unsigned int n);
  // Grows by one step (four times the buckets): 0 or ERR_NX_MEMORY.
  int RebuildTable();
  // An emptied table of at most `most` buckets keeps its array instead
  // of going back to its construction state: a table that fills and empties
  // again and again (a transaction's descriptors or objects) grows once, not
  // in every round. 0, the default: every emptied table shrinks.
  void KeepBucketsWhenEmpty(u32 most) { keptBuckets = most; }
  // The entry, with the iterator placed after it.
  NxHashEntry* FindEntry(const char* key, NxHashIterator& it) const;
  // The entry, with the position placed on it for Delete (the position is
  // cleared when the key is absent).
  NxHashEntry* LookUp(const char* key, NxHashPosition& pos) const;
  NxHashEntry* GetFirst(NxHashPosition& pos) const;
  NxHashEntry* GetNext(NxHashPosition& pos) const;
  // Removes the position's entry (and moves on when advance is non-zero);
  // ERR_NX_ILLEGAL_USE when the previous entry no longer links to it.
  int Delete(NxHashPosition& pos, int advance);
  // Adds an entry for the position's key (its hash is computed into the
  // position): 0 or ERR_NX_MEMORY.
  int Create(NxHashPosition& pos, void* value);

  u32 GetNum() const { return entryCount; }
  u32 BucketCount() const { return bucketCount; }
  u32 GrowThreshold() const { return growThreshold; }
  u32 HashShift() const { return hashShift; }
  u32 Mask() const { return mask; }
  unsigned short KeyKind() const { return keyKind; }
  NxHashFindFunction FindFunction() const { return find; }
  NxHashEntry* const* Buckets() const { return buckets; }
  // The first entry of the bucket of `hash` that `matches`, with the entry
  // before it in the bucket (null for the head); null when none matches.
  // Find functions search their bucket with it.
  template <typename Match>
  NxHashEntry* SearchBucket(u32 hash, NxHashEntry*& previous, Match matches) const {
    previous = nullptr;
    for (NxHashEntry* e = buckets[hash & mask]; e != nullptr; e = e->next) {
      if (matches(e)) return e;
      previous = e;
    }
    return nullptr;
  }

  NxHashTable(const NxHashTable&) = delete;
  NxHashTable& operator=(const NxHashTable&) = delete;

 private:
  // Links a new entry in at the head of its bucket, then grows when due.
  void Link(NxHashEntry* entry, u32 hash);
  void Unlink(NxHashEntry* entry, NxHashEntry* previous, u32 hash);
  int Grow(unsigned int steps);
  // An emptied table gives a grown array back, down to the kept one. The
  // test is inline: most tables that empty (a resource's object space
  // between loads) never grew.
  void ShrinkWhenEmpty() {
    if (entryCount == 0 && buckets != initial && bucketCount > keptBuckets) ReleaseBuckets();
  }
  void ReleaseBuckets();
  size_t StoredKeySize(const char* key) const;

  NxHashEntry** buckets;
  NxHashEntry* initial[4];
  u32 bucketCount = 4;
  u32 entryCount = 0;
  u32 growThreshold = 16;
  u32 hashShift = 28;
  u32 mask = 3;
  u32 keptBuckets = 0;
  NxHashFindFunction find;
  u16 keyKind;
};

// The find functions of the key kinds.
NX_EXPORT NxHashEntry* StringFind(const NxHashTable*, const char*, u32&, NxHashEntry*,
                                  NxHashEntry*&);
NX_EXPORT NxHashEntry* OneNxPtrFind(const NxHashTable*, const char*, u32&, NxHashEntry*,
                                    NxHashEntry*&);
NX_EXPORT NxHashEntry* NxSurrFind(const NxHashTable*, const char*, u32&, NxHashEntry*,
                                  NxHashEntry*&);
NX_EXPORT NxHashEntry* ValuePointerFind(const NxHashTable*, const char*, u32&, NxHashEntry*,
                                        NxHashEntry*&);
NX_EXPORT NxHashEntry* StringPointerFind(const NxHashTable*, const char*, u32&, NxHashEntry*,
                                         NxHashEntry*&);
NX_EXPORT NxHashEntry* ByteArrayFind(const NxHashTable*, const char*, u32&, NxHashEntry*,
                                     NxHashEntry*&);

#endif  // NX_INC_NXHASH_H_
