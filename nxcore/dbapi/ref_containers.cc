// Object-id lists, reference lists, reference sets and object-id maps.
#include <atomic>
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxthread.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/pooled_entry.h"

namespace {

// The two key words of a reference: L, and (database part << 16) | H.
void KeyOf(const NxRef& ref, u32& low, u32& high) {
  low = ref.oid.L;
  // With D = 3 and H = 0x0012 this gives 0x00030012. The class id is not part of the key, so two
  // references that differ only in class count as the same.
  high = (static_cast<u32>(ref.D) << 16) | ref.oid.H;
}

// The key travels as a plain pointer, and the receiver copies a whole NxRef or NxObjId out of it.
// A table must therefore always be given the kind of key its find function and CreateHashEntryX
// expect.
const char* AsKey(const NxRef& ref) { return reinterpret_cast<const char*>(&ref); }
const char* AsKey(const NxObjId& id) { return reinterpret_cast<const char*>(&id); }

// An NxUniqueRefs entry: the chain link, then the two key words where the
// plain entry keeps its value.
struct UREntry {
  // The link must stay first, as in NxHashEntry, because the table follows the chains through the
  // plain type.
  NxHashEntry* next;
  u32 L;
  u32 DH;
};
static_assert(sizeof(UREntry) == sizeof(NxHashEntry), "a set entry is a plain hash entry");

UREntry* AsUR(NxHashEntry* e) { return reinterpret_cast<UREntry*>(e); }
const UREntry* AsUR(const NxHashEntry* e) { return reinterpret_cast<const UREntry*>(e); }

// An NxNxRefMap entry: the plain entry with its two key words behind it.
struct RefMapEntry {
  // This has to be the first member: the table holds pointers to it, and DestroyHashEntry gives
  // the same address back to the cache as the whole entry.
  NxHashEntry entry;
  u32 key[2];
};

std::atomic<u32> g_useCS{0};

}  // namespace

// --- NxObjIdSLList ---

NxObjIdSLList::~NxObjIdSLList() {
  while (NxSimpleLinkedListItem* item = RemoveFirst()) delete static_cast<NxObjIdSLListNode*>(item);
}

int NxObjIdSLList::Add(const NxObjId& id) {
  NxObjIdSLListNode* node = new (std::nothrow) NxObjIdSLListNode;
  if (node == nullptr) {
    NxCallMemoryHandler(sizeof(NxObjIdSLListNode));
    return ERR_NX_MEMORY;
  }
  node->B = id.B;
  node->L = id.L;
  node->H = id.H;
  // New ids go to the front, so the list runs from newest to oldest. Duplicates are not looked
  // for.
  InsertFirst(node);
  return 0;
}

// --- NxRefList ---

namespace {
// One element: the reference, then its flags.
struct RefListElement {
  NxRef ref;
  u32 flags;
};
}  // namespace

NxRefList::NxRefList(u32 capacity) : NxLList(sizeof(RefListElement), capacity, nullptr) {}

int NxRefList::CopyIn(const NxRef& ref, u32 flags) {
  RefListElement e{ref, flags};
  // Appends at the end, with no check for a reference that is already there.
  return Insert(GetCount(), &e);
}

int NxRefList::CopyIn(const NxLocalRef& ref, u32 flags) {
  NxRef r;
  r = ref;
  return CopyIn(r, flags);
}

int NxRefList::CopyOut(int i, NxRef& ref, u32& flags) {
  RefListElement e;
  const int rc = Get(static_cast<u32>(i), &e);
  // On failure ref and flags keep what the caller had in them.
  if (rc != 0) return rc;
  ref = e.ref;
  flags = e.flags;
  return 0;
}

int NxRefList::CopyOut(int i, NxLocalRef& ref, u32& flags) {
  NxRef r;
  const int rc = CopyOut(i, r, flags);
  if (rc == 0) ref = r;
  return rc;
}

NxRefList& NxRefList::operator=(NxRefList& other) {
  if (this != &other) (void)Copy(&other);  // a failed copy leaves the list empty
  return *this;
}

// --- NxUniqueRefs ---

struct _NxURStorage {
  // Entries are carved from blocks of 64, which are chained from newest to oldest through
  // previous. In each block used counts the entries handed out so far.
  static constexpr u32 kEntries = 64;
  _NxURStorage* previous;
  u32 used;
  UREntry entries[kEntries];
};

NxHashEntry* NxPlainSurrFind(const NxHashTable* t, const char* key, u32& hash,
                             NxHashEntry* entry, NxHashEntry*& previous) {
  // With an entry given, nothing is searched: only the hash is worked out again from the stored
  // words. It must be the same formula as for a key below, or entries would land in chains where
  // no search finds them.
  if (entry != nullptr) {
    hash = AsUR(entry)->L ^ AsUR(entry)->DH;
    return entry;
  }
  NxRef ref;
  std::memcpy(static_cast<void*>(&ref), key, sizeof ref);
  u32 low, high;
  KeyOf(ref, low, high);
  // For L = 0x10 and a high word of 0x00030012 the hash is 0x00030002, and a mask of 0x3F picks
  // bucket 2.
  hash = low ^ high;
  // After the search this is the entry in front of the match, or null if the match heads its
  // chain. Without a match it is the chain's last entry.
  previous = nullptr;
  for (NxHashEntry* e = t->Buckets()[hash & t->Mask()]; e != nullptr; e = e->next) {
    if (AsUR(e)->L == low && AsUR(e)->DH == high) return e;
    previous = e;
  }
  return nullptr;
}

NxUniqueRefs::NxUniqueRefs() : NxHashTable(NxHASH_SURROGATE, NxPlainSurrFind) {}

NxUniqueRefs::NxUniqueRefs(const NxUniqueRefs& other)
    : NxHashTable(other.KeyKind(), other.FindFunction()) {
  (void)Add(other);  // a failed add leaves the copy short, as a full set would
}

NxUniqueRefs::~NxUniqueRefs() { FreeStorage(); }

NxUniqueRefs& NxUniqueRefs::operator=(const NxUniqueRefs& other) {
  if (this == &other) return *this;
  // The self-assignment test has to come first, since this would empty the source as well.
  Clear();
  (void)Add(other);
  return *this;
}

NxHashEntry* NxUniqueRefs::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

NxHashEntry* NxUniqueRefs::CreateHashEntryX(const char* key, void*, unsigned int) {
  UREntry* e;
  // Removed entries are used again before a block is touched, and a new block is made only when
  // the newest one is full. The value is ignored, since its place holds the key words.
  if (free_ != nullptr) {
    e = AsUR(free_);
    free_ = free_->next;
  } else {
    if (storage_ == nullptr || storage_->used == _NxURStorage::kEntries) {
      _NxURStorage* block = new (std::nothrow) _NxURStorage;
      if (block == nullptr) {
        NxCallMemoryHandler(sizeof(_NxURStorage));
        return nullptr;
      }
      block->previous = storage_;
      block->used = 0;
      storage_ = block;
    }
    e = &storage_->entries[storage_->used++];
  }
  NxRef ref;
  std::memcpy(static_cast<void*>(&ref), key, sizeof ref);
  e->next = nullptr;
  KeyOf(ref, e->L, e->DH);
  return reinterpret_cast<NxHashEntry*>(e);
}

void NxUniqueRefs::DestroyHashEntry(NxHashEntry* entry) {
  // The memory stays in its block; the entry only joins the free list, linked through the same
  // field as the chains.
  entry->next = free_;
  free_ = entry;
}

void NxUniqueRefs::FreeStorage() {
  // The entries live in the blocks: the table forgets them first.
  EraseBuckets();
  while (storage_ != nullptr) {
    _NxURStorage* older = storage_->previous;
    delete storage_;
    storage_ = older;
  }
  // The free list ran through the blocks just deleted.
  free_ = nullptr;
}

void NxUniqueRefs::Clear() {
  EraseBuckets();
  // Free entries may lie in blocks about to be deleted, and the block that stays starts again from
  // its first entry, so the old list must not survive.
  free_ = nullptr;
  if (storage_ == nullptr) return;
  // The oldest block is kept, so a set that is filled and cleared repeatedly need not allocate for
  // its first 64 entries.
  while (storage_->previous != nullptr) {
    _NxURStorage* older = storage_->previous;
    delete storage_;
    storage_ = older;
  }
  storage_->used = 0;
}

int NxUniqueRefs::Add(const NxRef& ref) {
  // A duplicate gives ERR_NX_RANGE and leaves the set as it is. The bulk methods rely on this code
  // to tell a duplicate from a lack of memory.
  if (LookUp(AsKey(ref)) != nullptr) return ERR_NX_RANGE;
  return InsertValue(AsKey(ref), nullptr) != nullptr ? 0 : ERR_NX_MEMORY;
}

int NxUniqueRefs::Add(const NxObjId& id) {
  NxRef ref;
  ref.oid = id;
  ref.clid = NxClassId(0, 0);
  return Add(ref);
}

int NxUniqueRefs::Remove(const NxRef& ref) { return DeleteValue(AsKey(ref), nullptr); }

u16 NxUniqueRefs::Contains(const NxRef& ref) const { return LookUp(AsKey(ref)) != nullptr; }

int NxUniqueRefs::GetRef(const NxHashEntry* entry, NxRef& ref) {
  // The loops over a set end here: past the last entry the iterator gives null, and the error
  // stops them.
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  ref.oid.L = AsUR(entry)->L;
  ref.oid.H = static_cast<u16>(AsUR(entry)->DH & 0xFFFFu);
  // Reverses KeyOf: 0x00030012 gives H = 0x0012 and D = 3. The class id was never stored, so
  // ref.clid is left untouched.
  ref.D = static_cast<u16>(AsUR(entry)->DH >> 16);
  return 0;
}

int NxUniqueRefs::Add(const NxUniqueRefs& other) {
  NxHashIterator it;
  NxRef ref;
  for (NxHashEntry* e = other.FirstUREntry(it); GetRef(e, ref) == 0; e = other.NextUREntry(it)) {
    const int rc = Add(ref);
    // An element already present is skipped. On other errors the elements added so far stay in the
    // set.
    if (rc < 0 && rc != ERR_NX_RANGE) return rc;
  }
  return 0;
}

int NxUniqueRefs::Remove(const NxUniqueRefs& other) {
  NxHashIterator it;
  NxRef ref;
  for (NxHashEntry* e = other.FirstUREntry(it); GetRef(e, ref) == 0; e = other.NextUREntry(it)) {
    (void)Remove(ref);  // an element this set lacks is no error
  }
  return 0;
}

int NxUniqueRefs::RemoveAllNotContainedIn(const NxUniqueRefs& other) {
  NxHashIterator it;
  NxRef ref;
  // The iterator already holds the entry after the current one, and
  // removing an entry leaves the other chains as they are.
  for (NxHashEntry* e = FirstUREntry(it); GetRef(e, ref) == 0; e = NextUREntry(it)) {
    if (!other.Contains(ref)) (void)Remove(ref);
  }
  return 0;
}

int NxUniqueRefs::ContainedInBoth(const NxUniqueRefs& a, const NxUniqueRefs& b) {
  // Walking the smaller set keeps the number of lookups down; with equal sizes a is walked.
  const NxUniqueRefs& smaller = a.GetNum() <= b.GetNum() ? a : b;
  const NxUniqueRefs& larger = &smaller == &a ? b : a;
  // If this set is also an input, Clear would destroy what is still to be read. The result is then
  // built in a separate set, which is neither input, so the call goes only one level deep.
  if (this == &a || this == &b) {
    NxUniqueRefs both;
    const int rc = both.ContainedInBoth(a, b);
    if (rc == 0) *this = both;
    return rc;
  }
  Clear();
  NxHashIterator it;
  NxRef ref;
  for (NxHashEntry* e = smaller.FirstUREntry(it); GetRef(e, ref) == 0;
       e = smaller.NextUREntry(it)) {
    if (!larger.Contains(ref)) continue;
    const int rc = Add(ref);
    if (rc == ERR_NX_MEMORY) return rc;
  }
  return 0;
}

// --- NxNxRefMap ---

NxNxRefMap::NxNxRefMap(int chunk)
    : NxHashTable(NxHASH_SURROGATE, nullptr),
      cache_(sizeof(RefMapEntry), chunk > 0 ? static_cast<u32>(chunk) : 0, 8) {}

NxNxRefMap::~NxNxRefMap() { EraseBuckets(); }  // the cache frees the entries

NxHashEntry* NxNxRefMap::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

NxHashEntry* NxNxRefMap::CreateHashEntryX(const char* key, void* value, unsigned int) {
  // The entry comes from the map's cache, and a null here reaches the caller of Add as
  // ERR_NX_MEMORY.
  RefMapEntry* e = NxTakePooledEntry<RefMapEntry>(cache_);
  if (e == nullptr) return nullptr;
  NxRef ref;
  std::memcpy(static_cast<void*>(&ref), key, sizeof ref);
  e->entry.next = nullptr;
  e->entry.value = value;
  KeyOf(ref, e->key[0], e->key[1]);
  return &e->entry;
}

void NxNxRefMap::DestroyHashEntry(NxHashEntry* entry) { cache_.PutEntry(entry); }

int NxNxRefMap::Add(const NxRef& ref, void*& value) {
  if (NxHashEntry* e = LookUp(AsKey(ref))) {
    // The parameter works both ways. For a known reference the caller gets the value already
    // stored; after a successful insert it becomes null; without memory it keeps what was passed
    // in.
    value = e->value;
    return ERR_NX_RANGE;
  }
  NxHashEntry* made = InsertValue(AsKey(ref), value);
  if (made == nullptr) return ERR_NX_MEMORY;
  value = nullptr;
  return 0;
}

int NxNxRefMap::Get(const NxRef& ref, void*& value) const {
  NxHashEntry* e = LookUp(AsKey(ref));
  value = e != nullptr ? e->value : nullptr;
  // The return code tells a missing reference from one stored with a null value, as value is null
  // in both cases.
  return e != nullptr ? 0 : ERR_NX_RANGE;
}

int NxNxRefMap::Remove(const NxRef& ref, void*& value) {
  NxHashEntry* e = LookUp(AsKey(ref));
  if (e == nullptr) {
    value = nullptr;
    return ERR_NX_RANGE;
  }
  // Read before the deletion, which hands the entry back to the cache.
  value = e->value;
  return DeleteValue(AsKey(ref), nullptr);
}

void NxNxRefMap::Clear() {
  // An empty map has every bucket empty already; its table may have grown
  // for a large transaction, and is cleared at every level's end.
  if (GetNum() == 0) return;
  // The buckets let go of the entries before the cache takes them all back.
  EraseBuckets();
  cache_.UngetAllEntries();
}

// --- NxOIDMap ---

NxHashEntry* NxOIDFind(const NxHashTable* t, const char* key, u32& hash, NxHashEntry* entry,
                       NxHashEntry*& previous) {
  // The table must really be an NxOIDMap, because the entries hold no key: the id is asked of the
  // value through GetOID. A value's id must therefore not change while it is in the map.
  const NxOIDMap* map = static_cast<const NxOIDMap*>(t);
  if (entry != nullptr) {
    const NxObjId id = map->GetOID(entry->value);
    hash = static_cast<u32>(id.H) ^ id.L;
    return entry;
  }
  NxObjId id;
  std::memcpy(static_cast<void*>(&id), key, sizeof id);
  hash = static_cast<u32>(id.H) ^ id.L;
  previous = nullptr;
  for (NxHashEntry* e = t->Buckets()[hash & t->Mask()]; e != nullptr; e = e->next) {
    if (map->GetOID(e->value) == id) return e;
    previous = e;
  }
  return nullptr;
}

NxOIDMap::NxOIDMap() : NxHashTable(NxHASH_SUBCLASS_KEY, NxOIDFind), cache_(sizeof(NxHashEntry), 0, 8) {
  (void)SetExpectedSize(128);  // a table that cannot grow yet still works
}

NxOIDMap::~NxOIDMap() { EraseBuckets(); }  // the cache frees the entries

// Does nothing here; _Clean calls it with each value it has removed.
void NxOIDMap::Cleanup(void*) {}

NxHashEntry* NxOIDMap::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

// The key is not used, since the id can be had from the value itself.
NxHashEntry* NxOIDMap::CreateHashEntryX(const char*, void* value, unsigned int) {
  NxHashEntry* e = NxTakePooledEntry<NxHashEntry>(cache_);
  if (e == nullptr) return nullptr;
  e->next = nullptr;
  e->value = value;
  return e;
}

void NxOIDMap::DestroyHashEntry(NxHashEntry* entry) { cache_.PutEntry(entry); }

int NxOIDMap::_Create(const NxObjId& id, void* value) {
  // An id already present is refused and keeps its value; _ReplaceOrCreate is the way to overwrite
  // it.
  if (LookUp(AsKey(id)) != nullptr) return ERR_NX_RANGE;
  return InsertValue(AsKey(id), value) != nullptr ? 0 : ERR_NX_MEMORY;
}

void NxOIDMap::_Forget(const NxObjId& id) { (void)DeleteValue(AsKey(id), nullptr); }

NxHashEntry* NxOIDMap::_LookUp(const NxObjId& id) const { return LookUp(AsKey(id)); }

void* NxOIDMap::_Search(const NxObjId& id) const {
  NxHashEntry* e = LookUp(AsKey(id));
  return e != nullptr ? e->value : nullptr;
}

void* NxOIDMap::_Remove(const NxObjId& id) {
  NxHashEntry* e = LookUp(AsKey(id));
  if (e == nullptr) return nullptr;
  void* value = e->value;
  (void)DeleteValue(AsKey(id), nullptr);
  return value;
}

void* NxOIDMap::_ReplaceOrCreate(const NxObjId& id, void* value) {
  if (NxHashEntry* e = LookUp(AsKey(id))) {
    void* old = e->value;
    // The entry stays in its chain and only the value changes, so the new value must report the
    // same id as the old one.
    e->value = value;
    return old;
  }
  (void)InsertValue(AsKey(id), value);  // no memory: nothing was there either
  return nullptr;
}

void* NxOIDMap::_ReplaceOrRemove(const NxObjId& id, void* value) {
  NxHashEntry* e = LookUp(AsKey(id));
  // An unknown id is not added: the new value is dropped and null returned.
  if (e == nullptr) return nullptr;
  void* old = e->value;
  if (value == nullptr) {
    (void)DeleteValue(AsKey(id), nullptr);
  } else {
    e->value = value;
  }
  return old;
}

int NxOIDMap::_Clean() {
  while (GetNum() > 0) {
    NxHashIterator it;
    for (NxHashEntry* e = FirstEntry(it); e != nullptr; e = NextEntry(it)) {
      void* value = e->value;
      // The id has to be read before Cleanup gets the value, and the entry is removed first so
      // that no later search asks GetOID of a value already cleaned up.
      const NxObjId id = GetOID(value);
      // The value that could not be removed and those not yet reached stay in the map.
      if (DeleteValue(AsKey(id), nullptr) != 0) return -1;
      Cleanup(value);
    }
  }
  return 0;
}

// --- Process and thread slots ---

void** GetThreadLocalCurrentProcess() {
  // Returns the address of the slot, so the caller can set the calling thread's current process as
  // well as read it.
  return &NxTLS::GetThreadLocalStorage()->currentProcess;
}

// Sets the flag and returns the former value in one atomic step. The relaxed order means that it
// does not order any other memory access between threads.
u32 UseCS(u32 value) { return g_useCS.exchange(value, std::memory_order_relaxed); }
