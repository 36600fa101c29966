// Class-name aliases: the alias extent of a dictionary and its cache of
// answers, keyed by a pair of names.
#include "inc/nxclassnamealias.h"

#include <new>

#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxhash.h"
#include "inc/nxstringfuncs.h"
#include "inc/tools/nxmemory.h"

// The cache: entries hold copies of both names, their hash and the value
// (a copy, or null for a pair known to have no alias). The key handed to
// the table is a Key record; the find function computes its hash once and
// records the entry it finds or makes there.
class NxAliasNameCache : public NxHashTable {
 public:
  // The table's interface takes a plain char pointer as key, so callers pass the address of one of
  // these and the cache's functions cast it back. The names are borrowed and must outlive the
  // call; only an entry holds copies.
  struct Key {
    const NxString* first;
    const NxString* second;
    u32 hash = 0;
    NxHashEntry* found = nullptr;
  };

  NxAliasNameCache() : NxHashTable(NxHASH_CUSTOM, AliasFind) {}
  // Emptied here and not left to the base class: once this destructor has finished, a virtual call
  // no longer reaches DestroyHashEntry of this class, which knows the real size and contents of an
  // entry.
  ~NxAliasNameCache() override { (void)EmptyTable(nullptr); }
  NxAliasNameCache(const NxAliasNameCache&) = delete;
  NxAliasNameCache& operator=(const NxAliasNameCache&) = delete;

  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  // The entry of the pair, or null.
  NxHashEntry* Find(const NxString& first, const NxString& second) const {
    Key key{&first, &second};
    return LookUp(reinterpret_cast<const char*>(&key));
  }
  static const NxString* ValueOf(const NxHashEntry* entry);

 private:
  // The link must stay the first field: the table sees only NxHashEntry pointers, and the code
  // casts them to Entry and back without adjusting the address.
  struct Entry {
    NxHashEntry link;
    NxString first;
    NxString second;
    u32 hash;
    NxString* value;  // owned; null: known absent
  };

  static NxHashEntry* AliasFind(const NxHashTable* table, const char* key, u32& hash,
                                NxHashEntry* entry, NxHashEntry*& previous);
};

namespace {

// Names are the same key only when they are equal as they stand: wildcard
// characters are plain characters here.
bool SameName(const NxString& a, const NxString& b) {
  return a.Compare(b, -1, NxCMP_IGNOREWILDCARDS) == 0;
}

}  // namespace

NxHashEntry* NxAliasNameCache::AliasFind(const NxHashTable* table, const char* key, u32& hash,
                                         NxHashEntry* entry, NxHashEntry*& previous) {
  // Given an entry, the function only reports the hash stored in it; the key is not read in this
  // case.
  if (entry != nullptr) {
    hash = reinterpret_cast<Entry*>(entry)->hash;
    return entry;
  }
  auto* k = reinterpret_cast<Key*>(const_cast<char*>(key));
  // Zero stands for "not computed yet". XOR ignores order, so (A, B) and (B, A) share a hash and a
  // bucket, and a pair of equal names hashes to 0 and is simply computed again; the name
  // comparisons below tell such pairs apart.
  if (k->hash == 0) k->hash = HashNxString7(*k->first) ^ HashNxString7(*k->second);
  hash = k->hash;
  previous = nullptr;
  k->found = nullptr;
  // While walking the chain, previous trails one entry behind: null when the match is the bucket's
  // first entry, the last entry of the chain when nothing matches.
  for (NxHashEntry* e = table->Buckets()[hash & table->Mask()]; e != nullptr; e = e->next) {
    const Entry* n = reinterpret_cast<const Entry*>(e);
    // The stored hash is compared first, so that the two string comparisons run only for likely
    // matches.
    if (n->hash == hash && SameName(n->first, *k->first) && SameName(n->second, *k->second)) {
      k->found = e;
      return e;
    }
    previous = e;
  }
  return nullptr;
}

NxHashEntry* NxAliasNameCache::CreateHashEntryX(const char* key, void* value, unsigned int hash) {
  auto* k = reinterpret_cast<Key*>(const_cast<char*>(key));
  auto* e = new (std::nothrow) Entry();
  if (e == nullptr) {
    NxCallMemoryHandler(sizeof(Entry));
    return nullptr;
  }
  e->link.next = nullptr;
  e->link.value = nullptr;
  e->first = *k->first;
  e->second = *k->second;
  e->hash = hash;
  e->value = nullptr;
  if (value != nullptr) {
    // The caller keeps its own string; the entry owns this copy until DestroyHashEntry deletes it.
    e->value = new (std::nothrow) NxString(*static_cast<const NxString*>(value));
    if (e->value == nullptr) {
      NxCallMemoryHandler(sizeof(NxString));
      delete e;
      return nullptr;
    }
  }
  e->link.value = e->value;
  k->found = &e->link;
  return &e->link;
}

void NxAliasNameCache::DestroyHashEntry(NxHashEntry* entry) {
  auto* e = reinterpret_cast<Entry*>(entry);
  delete e->value;
  delete e;
}

const NxString* NxAliasNameCache::ValueOf(const NxHashEntry* entry) {
  return reinterpret_cast<const Entry*>(entry)->value;
}

// The extent.

NxClassNameAliasAllSet::NxClassNameAliasAllSet(NxBase* base, NxTransaction* transaction)
    : NxAllSet(base, transaction), lock_(new NxMTObj()) {}

// ClearCache takes the lock, so the lock can only be deleted after it.
NxClassNameAliasAllSet::~NxClassNameAliasAllSet() {
  ClearCache();
  delete lock_;
}

const NxClassIdentifier& NxClassNameAliasAllSet::GetDescIdentifier() const {
  return NxClassNameAlias::ClassIdentifier;
}

void NxClassNameAliasAllSet::BeginCriticalSection() const { lock_->BeginCriticalSection(); }
void NxClassNameAliasAllSet::EndCriticalSection() const { lock_->EndCriticalSection(); }

int NxClassNameAliasAllSet::Get(NxClassNameAlias*& alias, int offset, NxSeekMode mode,
                                const NxLockSpec* lock, const NxWatchSpec* watch) {
  alias = nullptr;
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  if (rc < 0) return rc;
  alias = static_cast<NxClassNameAlias*>(object);
  return rc;
}

// Three answers are possible: ERR_NX_KEY_NOT_FOUND when nothing is known of the pair, 0 with a
// null value when it is known to have no alias, and 0 with the alias. The string still belongs to
// the cache: the caller must not delete it, and it dies when its entry is removed or the cache is
// cleared.
int NxClassNameAliasAllSet::GetFromCache(const NxString& first, const NxString& second,
                                         NxString*& value) const {
  value = nullptr;
  NxMTObjGuard guard(lock_);
  if (cache_ == nullptr) return ERR_NX_KEY_NOT_FOUND;
  const NxHashEntry* entry = cache_->Find(first, second);
  if (entry == nullptr) return ERR_NX_KEY_NOT_FOUND;
  value = const_cast<NxString*>(NxAliasNameCache::ValueOf(entry));
  return 0;
}

int NxClassNameAliasAllSet::AddToCache(const NxString& first, const NxString& second,
                                       const NxString* value) {
  NxMTObjGuard guard(lock_);
  if (cache_ == nullptr) {
    cache_ = new (std::nothrow) NxAliasNameCache();
    if (cache_ == nullptr) {
      NxCallMemoryHandler(sizeof(NxAliasNameCache));
      return ERR_NX_MEMORY;
    }
  }
  NxAliasNameCache::Key key{&first, &second};
  const char* k = reinterpret_cast<const char*>(&key);
  // A present answer is kept, not overwritten; to change it, call RemoveFromCache first. The
  // lookup leaves the pair's hash in the key, so the insert that follows need not compute it
  // again.
  if (cache_->LookUp(k) != nullptr) return ERR_NX_DUPLICATE_KEY;
  return cache_->InsertValue(k, const_cast<NxString*>(value)) != nullptr ? 0 : ERR_NX_MEMORY;
}

int NxClassNameAliasAllSet::RemoveFromCache(const NxString& first, const NxString& second) {
  NxMTObjGuard guard(lock_);
  if (cache_ == nullptr) return 0;
  NxAliasNameCache::Key key{&first, &second};
  (void)cache_->DeleteValue(reinterpret_cast<const char*>(&key), nullptr);  // absent is fine
  return 0;
}

// The whole table goes, and the next AddToCache makes a new one. Until then lookups report that
// nothing is known.
void NxClassNameAliasAllSet::ClearCache() {
  NxMTObjGuard guard(lock_);
  delete cache_;
  cache_ = nullptr;
}
