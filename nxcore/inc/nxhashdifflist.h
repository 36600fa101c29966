// Hashed difference lists: the working list through which the base
// runtime's container differ finds the keys of a collection member that
// were added and removed. Keys are counted in a hash table (+1 for a key
// of the new set, -1 for one of the old set), so that keys present in both
// cancel out whatever their order. Keys are hashed and compared by the
// type manager over the key type, key length and array items.
//
// The list borrows the keys: they stay where the differ's iterators found
// them, which must outlive the list's entries (the differ empties the list
// at the end of its run).
//
// Not thread-safe: a differ and its list belong to one store operation.
#ifndef NX_NXCORE_INC_NXHASHDIFFLIST_H_
#define NX_NXCORE_INC_NXHASHDIFFLIST_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/tools/nxcontainer.h"
#include "inc/tools/nxcontainerdiffer.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class NxTypeMgr;

// One key of the table: the chain link, the key, its count and hash. Its
// first two words sit where an NxHashEntry keeps its link and value.
struct NxHashDiffEntry {
  NxHashDiffEntry* next;
  const void* key;
  i32 count;
  u32 hash;
};
static_assert(sizeof(NxHashDiffEntry) == 24, "a hash difference entry is 24 bytes");

// The table; its entries come from an entry cache of its own.
class NX_EXPORT NxHashDiffListImpl : public NxHashTable {
 public:
  NxHashDiffListImpl(NxTypeMgr* typeMgr, char typeId, u32 keyLength, u32 arrayItems);
  ~NxHashDiffListImpl() override;

  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  u32 HashKey(const void* key) const;
  // True when the type manager compares the two keys equal.
  bool SameKey(const void* a, const void* b) const;
  // The entry of the key and its predecessor in the chain, or null.
  NxHashDiffEntry* Find(const void* key, NxHashDiffEntry*& previous) const;
  // A new entry for the key with the count; null when no memory is left.
  NxHashDiffEntry* Add(const void* key, i32 count);

 private:
  NxTypeMgr* typeMgr_;
  char typeId_;
  u32 keyLength_;
  u32 arrayItems_;
  NxEntryCache cache_;
};

// The table's find function: with an entry only its hash; otherwise the
// key's bucket searched by hash, then by the type manager's comparison.
NX_EXPORT NxHashEntry* NxDiffHash(const NxHashTable* table, const char* key, u32& hash,
                                  NxHashEntry* entry, NxHashEntry*& previous);

// The container face of the table: its elements are the keys.
class NX_EXPORT NxHashDiffList : public NxVContainer {
 public:
  NxHashDiffList(NxTypeMgr* typeMgr, char typeId, u32 keyLength, u32 arrayItems);

  // Empties the table.
  int Clear(void* ctx, u32* oldCount, NxVContainer* other) override;
  NxVIterator* CreateIterator(void* ctx) override;

  NxHashDiffListImpl& Table() { return table_; }

 private:
  NxHashDiffListImpl table_;
};

// The differ's working list: walks the table and finds, adds and removes
// the keys the differ hands it.
class NX_EXPORT NxHashDiffListIterator : public NxDiffListIteratorInterface {
 public:
  NxHashDiffListIterator(void* ctx, NxHashDiffList* list);

  // NxVIT_BEFORE_FIRST (First) or NxVIT_AFTER_LAST (Next) at the end.
  int First() override;
  int Next() override;
  // Makes the entry of what's current key current; ERR_NXC_NOT_FOUND when
  // the table lacks it.
  int SearchElement(NxVIterator* what, u16 mode, NxVParameter* parameter) override;
  // Adds source's current key with count +1 when bit 0 of the parameter's
  // word is set, else -1, and makes it current.
  int InsertElement(NxVIterator* source, u16 mode, NxVParameter* parameter) override;
  // Removes the current entry.
  int DeleteElement(u16 mode, NxVParameter* parameter) override;
  void* GetEntry(int& status, NxVParameter* parameter) override;
  // The current key.
  void* GetElement(int& status, NxVParameter* parameter) override;
  const void* GetKey(int& status, NxVParameter* parameter) override;
  i32* GetCounter(int& status) override;
  // The current entry's count; 0 with a negative status.
  i32 GetCount(int& status);

 private:
  NxHashDiffListImpl& Table() const { return static_cast<NxHashDiffList*>(container_)->Table(); }
  // Makes entry current with its chain position.
  void Place(NxHashDiffEntry* entry, NxHashDiffEntry* previous);

  NxHashPosition position_;
};

// A differ of two key sets through a hashed difference list of its own.
class NX_EXPORT NxVContainerHashDiffer : public NxVContainerDiffer {
 public:
  NxVContainerHashDiffer(NxTypeMgr* typeMgr, char typeId, u32 keyLength, u32 arrayItems);

 private:
  NxHashDiffList list_;
  NxHashDiffListIterator iterator_;
};

#endif  // NX_NXCORE_INC_NXHASHDIFFLIST_H_
