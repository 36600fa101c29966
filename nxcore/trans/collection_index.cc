// The hash index of an indexed collection: object id to one entry holding
// an element and a caller's int, with entries carved from blocks of 128
// and recycled through a free list.
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxrefcoll.h"

// Maps object ids to collection elements and a caller's int, with table entries taken from pooled
// blocks instead of single allocations. The hash table uses NxReferenceFind to hash and match
// keys, and the create and destroy methods to obtain and return entries. An entry holds no copy of
// its id: matching asks the element, so an indexed element must stay alive while lookups can reach
// it. The collection creates the table on first need. The int pointers it hands out point into the
// entries, so they must not be used once the index is cleared or destroyed.
struct NxCollectionHashPool {
  NxCollectionHashPool* next;
  NxCollectionHashTable::Entry entries[NxCollectionHashTable::kBlockEntries];
};

static_assert(sizeof(NxCollectionHashTable::Entry) == 24, "chain link, element, int and the kept hash");

namespace {

// XOR ignores which half is which: H 6 with L 3 and H 3 with L 6 both give 5, and Names then tells
// them apart.
u32 HashOf(const NxRef& ref) { return ref.oid.H ^ ref.oid.L; }

const _NxExecutableReference* ElementOf(const NxHashEntry* entry) {
  return static_cast<const _NxExecutableReference*>(entry->value);
}

// The element's own answer to "do you name ref?".
bool Names(const NxHashEntry* entry, const NxRef& ref) {
  const _NxExecutableReference* element = ElementOf(entry);
  const _NxPureReference* pure = element != nullptr ? element->GetPureReference() : nullptr;
  return pure != nullptr && pure->Compare(ref) == 0;
}

}  // namespace

NxHashEntry* NxReferenceFind(const NxHashTable* table, const char* key, u32& hash,
                             NxHashEntry* entry, NxHashEntry*& previous) {
  // With an entry given, the table wants just its hash; otherwise key holds the raw bytes of an
  // NxRef to search for. The cast needs link to be the first member of Entry.
  if (entry != nullptr) {
    // Kept in the entry: a rebuild of the table never reads the element.
    hash = reinterpret_cast<const NxCollectionHashTable::Entry*>(entry)->hash;
    return entry;
  }
  NxRef ref;
  // Copied because a char pointer promises no alignment for NxRef.
  std::memcpy(static_cast<void*>(&ref), key, sizeof ref);
  hash = HashOf(ref);
  return table->SearchBucket(hash, previous, [&](const NxHashEntry* e) { return Names(e, ref); });
}

NxCollectionHashTable::NxCollectionHashTable() : NxHashTable(NxHASH_CUSTOM, NxReferenceFind) {}

NxCollectionHashTable::~NxCollectionHashTable() {
  EraseBuckets();  // the entries live in the blocks
  // first_ is part of the table itself, so just the chained blocks are deleted.
  while (more_ != nullptr) {
    NxCollectionHashPool* next = more_->next;
    delete more_;
    more_ = next;
  }
}

NxCollectionHashTable::Entry* NxCollectionHashTable::Lookup(const NxRef& ref) const {
  return reinterpret_cast<Entry*>(LookUp(reinterpret_cast<const char*>(&ref)));
}

NxCollectionHashTable::Entry* NxCollectionHashTable::Enter(const NxRef& ref,
                                                           const _NxExecutableReference* element,
                                                           int& isNew) {
  isNew = 0;
  // The first element entered for an id stays; a later one gets the existing entry and isNew 0.
  if (Entry* found = Lookup(ref)) return found;
  NxHashEntry* made = InsertValue(reinterpret_cast<const char*>(&ref),
                                  const_cast<_NxExecutableReference*>(element));
  if (made == nullptr) return nullptr;
  isNew = 1;
  return reinterpret_cast<Entry*>(made);
}

void NxCollectionHashTable::Empty() { (void)EmptyTable(nullptr); }

NxHashEntry* NxCollectionHashTable::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

NxHashEntry* NxCollectionHashTable::CreateHashEntryX(const char*, void* value, unsigned int hash) {
  Entry* e;
  // Released entries are reused before fresh ones are carved.
  if (free_ != nullptr) {
    e = reinterpret_cast<Entry*>(free_);
    free_ = free_->next;
  } else {
    // used_ counts within the current block, which is first_ until more_ exists and the head of
    // more_ after that. With 128 entries a block, the entry after a full one comes from entries[0]
    // of a new block and leaves used_ at 1.
    if (used_ == kBlockEntries) {
      auto* block = new (std::nothrow) NxCollectionHashPool;
      if (block == nullptr) {
        NxCallMemoryHandler(sizeof(NxCollectionHashPool));
        return nullptr;
      }
      block->next = more_;
      more_ = block;
      used_ = 0;
      ++extraBlocks_;
    }
    e = more_ != nullptr ? &more_->entries[used_] : &first_.entries[used_];
    ++used_;
    ++carved_;
  }
  e->link.next = nullptr;
  e->link.value = value;
  // A recycled entry still carries the previous caller's int.
  e->slot = 0;
  e->hash = hash;
  return &e->link;
}

void NxCollectionHashTable::DestroyHashEntry(NxHashEntry* entry) {
  // This overwrites the chain link, so the caller must have unlinked the entry first.
  entry->next = free_;
  free_ = entry;
}

// ---------------------------------------------------------------------------
// The indexed collection.

_NxIndexedExecutableCollection::~_NxIndexedExecutableCollection() { delete index_; }

int _NxIndexedExecutableCollection::MakeIndex() {
  if (index_ == nullptr) index_ = new (std::nothrow) NxCollectionHashTable;
  return index_ != nullptr ? 0 : ERR_NX_MEMORY;
}

const _NxExecutableReference* _NxIndexedExecutableCollection::Find(const NxRef& ref,
                                                                  int*& slot) const {
  slot = nullptr;
  if (index_ == nullptr) return nullptr;
  NxCollectionHashTable::Entry* e = index_->Lookup(ref);
  if (e == nullptr) return nullptr;
  slot = &e->slot;
  return ElementOf(&e->link);
}

const _NxExecutableReference* _NxIndexedExecutableCollection::Find(const _NxReference& element,
                                                                  int*& slot) const {
  slot = nullptr;
  const _NxPureReference* pure = element.GetPureReference();
  NxRef ref;
  if (pure == nullptr || pure->GetNxRef(ref) != 0) return nullptr;
  return Find(ref, slot);
}

// Returns 1 for a new entry, 0 when the id was already there and a negative code on failure; slot
// reaches the entry's int in both successful cases.
int _NxIndexedExecutableCollection::AddToIndex(const NxRef& ref,
                                               const _NxExecutableReference* element, int*& slot) {
  slot = nullptr;
  int rc = MakeIndex();
  if (rc < 0) return rc;
  int isNew = 0;
  NxCollectionHashTable::Entry* e = index_->Enter(ref, element, isNew);
  if (e == nullptr) return ERR_NX_MEMORY;
  slot = &e->slot;
  return isNew;
}

int _NxIndexedExecutableCollection::ReIndex(unsigned short all) {
  int rc = ClearIndex();
  if (rc < 0) return rc;
  int entered = 0;
  const u32 n = GetCount();
  for (u32 i = 0; i < n; ++i) {
    const _NxExecutableReference* e = GetExecElement(i);
    if (e == nullptr || e->GetPureReference() == nullptr) continue;
    // With all at 0, elements that carry a negative pre-call or error code are left out.
    if (all == 0 && (e->GetPreErrCode() < 0 || e->GetErrCode() < 0)) continue;
    NxRef ref;
    if (e->GetPureReference()->GetNxRef(ref) != 0) continue;
    int* slot = nullptr;
    rc = AddToIndex(ref, e, slot);
    // A failure here leaves the index partly filled.
    if (rc < 0) return rc;
    entered = 1;
  }
  return entered;
}

int _NxIndexedExecutableCollection::ClearIndex() {
  const int rc = MakeIndex();
  if (rc < 0) return rc;
  index_->Empty();
  return 0;
}

int _NxIndexedExecutableCollection::SetExpectedSize(unsigned int n) {
  const int rc = MakeIndex();
  return rc < 0 ? rc : index_->NxHashTable::SetExpectedSize(n);
}

const _NxExecutableReference* _NxIndexedExecutableCollection::FirstEntry(int*& slot) {
  slot = nullptr;
  if (index_ == nullptr) return nullptr;
  // The collection keeps a single walk position, so starting a second walk restarts the first.
  walk_ = NxHashIterator();
  NxHashEntry* e = index_->FirstEntry(walk_);
  if (e == nullptr) return nullptr;
  slot = &reinterpret_cast<NxCollectionHashTable::Entry*>(e)->slot;
  return ElementOf(e);
}

const _NxExecutableReference* _NxIndexedExecutableCollection::NextEntry(int*& slot) {
  slot = nullptr;
  if (index_ == nullptr) return nullptr;
  NxHashEntry* e = index_->NextEntry(walk_);
  if (e == nullptr) return nullptr;
  slot = &reinterpret_cast<NxCollectionHashTable::Entry*>(e)->slot;
  return ElementOf(e);
}

u32 _NxIndexedExecutableCollection::GetNumEntries() const {
  return index_ != nullptr ? index_->GetNum() : 0;
}
