// The container of references and key streams.
#include "indexservice/service_container.h"

#include <cstdlib>
#include <new>

#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"

namespace {

// Stores object references as hash keys inside the table's own entries, each with a stream pointer
// as its value. Keys cross the table interface as const char* and are cast back to NxRef here. The
// finder given to the container's constructor settles which fields are hashed and compared, and so
// which references count as the same one. The container's methods pass the address of the caller's
// reference, and CreateHashEntryX copies the reference behind the entry header, so it need not
// outlive the call.
const NxRef& RefOf(const char* key) { return *reinterpret_cast<const NxRef*>(key); }
const NxRef& StoredRef(const NxHashEntry* entry) {
  return *reinterpret_cast<const NxRef*>(entry->KeyArea());
}

// Mixes exactly the fields that NxHValLValFind compares, so equal references share a bucket. With
// L = 5, H = 2 and D = 1 the sum is 65538 and the hash 65543.
u32 HashLH(const NxRef& ref) {
  return ref.oid.L ^ (static_cast<u32>(ref.oid.H) + 65536u * static_cast<u32>(ref.D));
}

// A non-null `start` is returned as it is, with its hash taken from its stored key; `key` is then
// not read. Otherwise the bucket's chain is walked, and `previous` ends as the entry before the
// hit, null for a hit at the head, or the chain's last entry on a miss.
template <class Hash, class Equal>
NxHashEntry* Find(const NxHashTable* table, const char* key, u32& hash, NxHashEntry* start,
                  NxHashEntry*& previous, Hash hashOf, Equal equal) {
  previous = nullptr;
  if (start != nullptr) {
    hash = hashOf(StoredRef(start));
    return start;
  }
  const NxRef& wanted = RefOf(key);
  hash = hashOf(wanted);
  for (NxHashEntry* e = table->Buckets()[hash & table->Mask()]; e != nullptr; e = e->next) {
    if (equal(StoredRef(e), wanted)) return e;
    previous = e;
  }
  return nullptr;
}

}  // namespace

NxHashEntry* NxHValLValFind(const NxHashTable* table, const char* key, u32& hash,
                            NxHashEntry* start, NxHashEntry*& previous) {
  return Find(table, key, hash, start, previous, HashLH, [](const NxRef& a, const NxRef& b) {
    return a.oid.L == b.oid.L && a.oid.H == b.oid.H && a.D == b.D;
  });
}

// Only oid.B has to be filled in the key: references that differ in L, H or D but share B are one
// entry.
NxHashEntry* NxBlkIdFind(const NxHashTable* table, const char* key, u32& hash, NxHashEntry* start,
                         NxHashEntry*& previous) {
  return Find(table, key, hash, start, previous, [](const NxRef& r) { return r.oid.B; },
              [](const NxRef& a, const NxRef& b) { return a.oid.B == b.oid.B; });
}

// ---- The table -------------------------------------------------------------------

IDSCHashTable::~IDSCHashTable() { (void)EmptyTable(nullptr); }  // always 0

NxHashEntry* IDSCHashTable::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

// Header and key share one block, so a single free releases both; the stream in `value` is not
// touched by that.
NxHashEntry* IDSCHashTable::CreateHashEntryX(const char* key, void* value, unsigned int) {
  const size_t size = sizeof(NxHashEntry) + sizeof(NxRef);
  auto* entry = static_cast<NxHashEntry*>(std::malloc(size));
  if (entry == nullptr) {
    NxCallMemoryHandler(size);
    return nullptr;
  }
  entry->next = nullptr;
  entry->value = value;
  new (entry->KeyArea()) NxRef(RefOf(key));
  return entry;
}

void IDSCHashTable::DestroyHashEntry(NxHashEntry* entry) { std::free(entry); }

const char* IDSCHashTable::GetKey(const NxHashEntry& entry) const { return entry.KeyArea(); }

// ---- The container --------------------------------------------------------------

NxIndexDataStreamContainerImpl::NxIndexDataStreamContainerImpl(const NxIndexSpec* spec,
                                                               NxHashFindFunction finder)
    : table_(finder), spec_(spec) {}

NxIndexDataStreamContainerImpl::~NxIndexDataStreamContainerImpl() = default;

int NxIndexDataStreamContainerImpl::AddData(const NxRef& ref, NxIndexDataStream* stream) {
  return table_.ChangeValue(reinterpret_cast<const char*>(&ref), stream, 1, 1, nullptr);
}

// The lookup comes first because the stream must be read before its entry goes; on a miss `stream`
// is null.
int NxIndexDataStreamContainerImpl::RemoveData(const NxRef& ref, NxIndexDataStream*& stream) {
  if (FindData(ref, stream) != 0) return -1;
  return table_.DeleteValue(reinterpret_cast<const char*>(&ref), nullptr);
}

int NxIndexDataStreamContainerImpl::FindData(const NxRef& ref, NxIndexDataStream*& stream) {
  NxHashEntry* entry = table_.LookUp(reinterpret_cast<const char*>(&ref));
  if (entry == nullptr) {
    stream = nullptr;
    return -1;
  }
  stream = static_cast<NxIndexDataStream*>(entry->value);
  return 0;
}

// Points into the entry itself. A caller that overwrites it must keep the fields the finder
// hashes, or the entry sits in the wrong bucket.
NxRef* NxIndexDataStreamContainerImpl::GetData(const NxRef& ref) const {
  NxHashEntry* entry = table_.LookUp(reinterpret_cast<const char*>(&ref));
  return entry != nullptr ? reinterpret_cast<NxRef*>(entry->KeyArea()) : nullptr;
}

u32 NxIndexDataStreamContainerImpl::GetNumData() const { return table_.GetNum(); }

// Walks from the first entry on each call, so reading all positions in a loop takes quadratic
// time.
NxRef* NxIndexDataStreamContainerImpl::GetData(u32 position) const {
  NxHashIterator it;
  NxHashEntry* entry = table_.FirstEntry(it);
  for (u32 i = 0; entry != nullptr && i < position; ++i) entry = table_.NextEntry(it);
  return entry != nullptr ? reinterpret_cast<NxRef*>(entry->KeyArea()) : nullptr;
}

const NxIndexSpec* NxIndexDataStreamContainerImpl::GetIndexSpec() const { return spec_; }
