// Hashed difference lists and the differ that works through them.
#include "nxcore/inc/nxhashdifflist.h"

#include <new>

#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"

namespace {

// Keys are compared and hashed in their index-key form.
constexpr u8 kKeyFormat = 0xA1;

// The base table passes NxHashEntry pointers while the entries made here are NxHashDiffEntry, so
// these casts need both layouts to agree on the fields the two sides share.
NxHashDiffEntry* AsDiff(NxHashEntry* entry) { return reinterpret_cast<NxHashDiffEntry*>(entry); }
NxHashEntry* AsHash(NxHashDiffEntry* entry) { return reinterpret_cast<NxHashEntry*>(entry); }

}  // namespace

// --- The table ----------------------------------------------------------------

NxHashDiffListImpl::NxHashDiffListImpl(NxTypeMgr* typeMgr, char typeId, u32 keyLength,
                                       u32 arrayItems)
    : NxHashTable(NxHASH_CUSTOM, NxDiffHash), typeMgr_(typeMgr), typeId_(typeId),
      keyLength_(keyLength), arrayItems_(arrayItems), cache_(sizeof(NxHashDiffEntry), 0, 8) {}

// Emptying has to happen in this body: cache_ is destroyed right after it, before the base
// destructor runs.
NxHashDiffListImpl::~NxHashDiffListImpl() {
  // The entries belong to the cache, not to the heap the base frees to.
  (void)EmptyTable(nullptr);
}

// Only the key's address is stored, so the key's memory must stay valid and unchanged as long as
// the entry is in the table. The count starts at 0 and Add fills in the real one.
NxHashEntry* NxHashDiffListImpl::CreateHashEntryX(const char* key, void*, unsigned int hash) {
  auto* entry = static_cast<NxHashDiffEntry*>(cache_.GetEntry());
  if (entry == nullptr) return nullptr;
  entry->next = nullptr;
  entry->key = key;
  entry->count = 0;
  entry->hash = hash;
  return AsHash(entry);
}

void NxHashDiffListImpl::DestroyHashEntry(NxHashEntry* entry) { cache_.PutEntry(entry); }

// Must use the same type, length and key format as SameKey, or equal keys could land in different
// buckets and Find would miss them. The warning is dropped.
u32 NxHashDiffListImpl::HashKey(const void* key) const {
  int warning = 0;
  return typeMgr_->Hash(typeId_, keyLength_, key, arrayItems_, kKeyFormat, warning);
}

bool NxHashDiffListImpl::SameKey(const void* a, const void* b) const {
  int warning = 0;
  const u16 option = typeMgr_->Factory() < 5 ? 256 : 16;
  return typeMgr_->Cmp(typeId_, keyLength_, a, keyLength_, b, option, arrayItems_, kKeyFormat,
                       warning) == 0;
}

// Walks one bucket chain: with a mask of 7, hash 29 selects bucket 5. The stored hash is compared
// first so that the costlier typed comparison runs only for likely matches. On a hit, previous is
// the entry before it in the chain, or null if it heads the chain.
NxHashDiffEntry* NxHashDiffListImpl::Find(const void* key, NxHashDiffEntry*& previous) const {
  const u32 hash = HashKey(key);
  previous = nullptr;
  for (NxHashDiffEntry* e = AsDiff(Buckets()[hash & Mask()]); e != nullptr; e = e->next) {
    if (e->hash == hash && SameKey(e->key, key)) return e;
    previous = e;
  }
  // After a miss, previous still holds the chain's last entry; clearing it keeps callers from
  // taking that for a predecessor.
  previous = nullptr;
  return nullptr;
}

// Returns null when no entry could be inserted; otherwise the count replaces the 0 set by
// CreateHashEntryX.
NxHashDiffEntry* NxHashDiffListImpl::Add(const void* key, i32 count) {
  NxHashDiffEntry* entry = AsDiff(InsertValue(static_cast<const char*>(key), nullptr));
  if (entry != nullptr) entry->count = count;
  return entry;
}

// The hash callback given to the base table. For an existing entry it returns the stored hash
// without touching the key. For a key it looks the entry up and sets hash even on a miss, so the
// result also tells where a new entry belongs. The table must be a NxHashDiffListImpl, since the
// cast is unchecked.
NxHashEntry* NxDiffHash(const NxHashTable* table, const char* key, u32& hash, NxHashEntry* entry,
                        NxHashEntry*& previous) {
  previous = nullptr;
  if (entry != nullptr) {
    hash = AsDiff(entry)->hash;
    return entry;
  }
  const auto* list = static_cast<const NxHashDiffListImpl*>(table);
  NxHashDiffEntry* before = nullptr;
  NxHashDiffEntry* found = list->Find(key, before);
  hash = list->HashKey(key);
  previous = AsHash(before);
  return AsHash(found);
}

// --- The container ------------------------------------------------------------

NxHashDiffList::NxHashDiffList(NxTypeMgr* typeMgr, char typeId, u32 keyLength, u32 arrayItems)
    : NxVContainer(keyLength, 0), table_(typeMgr, typeId, keyLength, arrayItems) {}

// The old count has to be read before the table is emptied.
int NxHashDiffList::Clear(void*, u32* oldCount, NxVContainer*) {
  if (oldCount != nullptr) *oldCount = table_.GetNum();
  (void)table_.EmptyTable(nullptr);  // always 0
  return 0;
}

// The caller gets a heap object, or null when memory runs out.
NxVIterator* NxHashDiffList::CreateIterator(void* ctx) {
  return new (std::nothrow) NxHashDiffListIterator(ctx, this);
}

// --- The working list ---------------------------------------------------------

NxHashDiffListIterator::NxHashDiffListIterator(void* ctx, NxHashDiffList* list)
    : NxDiffListIteratorInterface(ctx, list) {}

// previous must be the entry's direct predecessor in its chain, or null at the head. The bucket is
// computed with the current mask, so call this only after any growth of the table.
void NxHashDiffListIterator::Place(NxHashDiffEntry* entry, NxHashDiffEntry* previous) {
  position_.current = AsHash(entry);
  position_.previous = AsHash(previous);
  position_.hashOrBucket = entry->hash & Table().Mask();
  status_ = 0;
}

int NxHashDiffListIterator::First() {
  NxHashEntry* e = Table().GetFirst(position_);
  status_ = e != nullptr ? 0 : NxVIT_BEFORE_FIRST;
  return status_;
}

int NxHashDiffListIterator::Next() {
  NxHashEntry* e = Table().GetNext(position_);
  status_ = e != nullptr ? 0 : NxVIT_AFTER_LAST;
  return status_;
}

// The status goes stale first, so a failed search does not leave the old element reported as
// found. A negative status from the source is passed on; a key that is missing without one counts
// as not found.
int NxHashDiffListIterator::SearchElement(NxVIterator* what, u16, NxVParameter*) {
  status_ = NxVIT_STALE;
  int status = 0;
  const void* key = what != nullptr ? what->GetKey(status, nullptr) : nullptr;
  if (key == nullptr) return status < 0 ? status : ERR_NXC_NOT_FOUND;
  NxHashDiffEntry* previous = nullptr;
  NxHashDiffEntry* entry = Table().Find(key, previous);
  if (entry == nullptr) return ERR_NXC_NOT_FOUND;
  Place(entry, previous);
  return 0;
}

// The low bit of the parameter word picks the starting count: word 3 gives 1, while word 2 or no
// parameter gives -1. The new entry keeps the source's key pointer, so that key must outlive it.
// On failure the iterator stays where it was.
int NxHashDiffListIterator::InsertElement(NxVIterator* source, u16, NxVParameter* parameter) {
  int status = 0;
  const void* key = source != nullptr ? source->GetKey(status, nullptr) : nullptr;
  if (key == nullptr) return status < 0 ? status : ERR_NX_ILLEGAL_PARAMETER;
  const i32 count = parameter != nullptr && (parameter->GetWord() & 1) != 0 ? 1 : -1;
  NxHashDiffEntry* entry = Table().Add(key, count);
  if (entry == nullptr) return ERR_NX_MEMORY;
  // The table may have grown: find the entry's place anew.
  NxHashDiffEntry* previous = nullptr;
  (void)Table().Find(key, previous);
  Place(entry, previous);
  return 0;
}

// The status becomes stale whether or not the deletion succeeds, so a new First, search or insert
// is needed before going on.
int NxHashDiffListIterator::DeleteElement(u16, NxVParameter*) {
  if (position_.current == nullptr) return ERR_NX_ILLEGAL_USE;
  const int rc = Table().Delete(position_, 0);
  status_ = NxVIT_STALE;
  return rc;
}

// The element, key and counter getters all come through here, so the status check guards each of
// them.
void* NxHashDiffListIterator::GetEntry(int& status, NxVParameter*) {
  status = status_;
  return status_ < 0 ? nullptr : position_.current;
}

// Hands out the stored key pointer itself, not a copy. Changing the key through it would leave the
// entry's saved hash wrong.
void* NxHashDiffListIterator::GetElement(int& status, NxVParameter*) {
  NxHashDiffEntry* e = AsDiff(static_cast<NxHashEntry*>(GetEntry(status, nullptr)));
  return e != nullptr ? const_cast<void*>(e->key) : nullptr;
}

const void* NxHashDiffListIterator::GetKey(int& status, NxVParameter* parameter) {
  return GetElement(status, parameter);
}

// Points into the entry, so callers can adjust the count in place; the pointer must not be used
// after the entry is deleted or the list cleared.
i32* NxHashDiffListIterator::GetCounter(int& status) {
  NxHashDiffEntry* e = AsDiff(static_cast<NxHashEntry*>(GetEntry(status, nullptr)));
  return e != nullptr ? &e->count : nullptr;
}

// A result of 0 may be a real count or mean there is no current element; status tells the two
// apart.
i32 NxHashDiffListIterator::GetCount(int& status) {
  i32* counter = GetCounter(status);
  return counter != nullptr ? *counter : 0;
}

// --- The differ ---------------------------------------------------------------

NxVContainerHashDiffer::NxVContainerHashDiffer(NxTypeMgr* typeMgr, char typeId, u32 keyLength,
                                               u32 arrayItems)
    : NxVContainerDiffer(&iterator_), list_(typeMgr, typeId, keyLength, arrayItems),
      iterator_(nullptr, &list_) {}
