// The container of object references and their key streams that the
// service's DeleteKeys and FindKeys walk an index against: a hash table of
// references, found by the L, H and database parts of the object id (member
// and extent indexes) or by its B part alone (the surrogate index).
//
// Not thread-safe: the hash table is called without a lock. The streams
// stay the caller's.
#ifndef NX_INDEXSERVICE_SERVICE_CONTAINER_H_
#define NX_INDEXSERVICE_SERVICE_CONTAINER_H_

#include "inc/nxhash.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"

class NxIndexSpec;

// The find functions of the two kinds of container.
NX_EXPORT NxHashEntry* NxHValLValFind(const NxHashTable* table, const char* key, u32& hash,
                                      NxHashEntry* start, NxHashEntry*& previous);
NX_EXPORT NxHashEntry* NxBlkIdFind(const NxHashTable* table, const char* key, u32& hash,
                                   NxHashEntry* start, NxHashEntry*& previous);

// Entries of four words: the chain link, the stream, and a copy of the
// reference that is the key.
class IDSCHashTable : public NxHashTable {
 public:
  explicit IDSCHashTable(NxHashFindFunction finder) : NxHashTable(NxHASH_CUSTOM, finder) {}
  ~IDSCHashTable() override;
  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;
  const char* GetKey(const NxHashEntry& entry) const override;
};

class NxIndexDataStreamContainerImpl : public NxIndexDataStreamContainer {
 public:
  // `spec` is borrowed; the table finds references with `finder`.
  NxIndexDataStreamContainerImpl(const NxIndexSpec* spec, NxHashFindFunction finder);
  ~NxIndexDataStreamContainerImpl() override;
  int AddData(const NxRef& ref, NxIndexDataStream* stream) override;
  // -1 when the reference is not held.
  int RemoveData(const NxRef& ref, NxIndexDataStream*& stream) override;
  int FindData(const NxRef& ref, NxIndexDataStream*& stream) override;
  // The container's copy of the reference (the caller may overwrite it),
  // or null.
  NxRef* GetData(const NxRef& ref) const override;
  u32 GetNumData() const override;
  // The reference of the i-th entry in the table's order, or null.
  NxRef* GetData(u32 position) const override;
  const NxIndexSpec* GetIndexSpec() const override;

 private:
  IDSCHashTable table_;
  const NxIndexSpec* spec_;
};

#endif  // NX_INDEXSERVICE_SERVICE_CONTAINER_H_
