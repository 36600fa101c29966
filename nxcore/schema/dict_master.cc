// The master dictionary's own state: its class mapping, its
// sub-dictionaries by directory id, position and name with the caches of
// positions and names, and its close.
//
// A cached sub-dictionary is handed out only while it is still the open
// child that the directory lists under that position or name: a removal,
// an addition (which moves the positions of the others) or a close of the
// child makes the next lookup find it anew. The caches keep the directory
// id and logical name each entry was found under to check this without
// touching the sub-dictionary before it is known to be a child.
#include <cstdint>
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxhash.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxmemory.h"
#include "inc/tools/nxoutstream.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/schema/dict_run_helpers.h"

struct NxMasterDict::CachedDict {
  NxClassDict* dict;
  const NxBase* base;  // the same object, as the child list knows it
  short id;
  NxString name;
};

namespace {

bool SameText(const NxString& a, const NxString& b) {
  const char* x = a.StrGet() != nullptr ? a.StrGet() : "";
  const char* y = b.StrGet() != nullptr ? b.StrGet() : "";
  return std::strcmp(x, y) == 0;
}

NxClassDict* AsDictionary(NxBase* base) {
  return base != nullptr ? base->cast2NxClassDict() : nullptr;
}

const char* PositionKey(short pos) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(static_cast<u16>(pos)));
}

const char* NameKey(const NxString& name) { return name.StrGet() != nullptr ? name.StrGet() : ""; }

// The cache lock's section for a scope, when there is a lock.
class CacheScope {
 public:
  explicit CacheScope(const NxMTObj* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->BeginCriticalSection();
  }
  ~CacheScope() {
    if (lock_ != nullptr) lock_->EndCriticalSection();
  }
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;

 private:
  const NxMTObj* lock_;
};

// Whether the base is (still) one of the master's children.
bool IsChild(const NxMasterDict* master, const NxBase* base) {
  const NxBaseList* children = master->GetChildren();
  return base != nullptr && children != nullptr && children->Find(base) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

NxMasterDict::NxMasterDict() { (void)SetUp(); }

NxMasterDict::NxMasterDict(int& rc) { rc = SetUp(); }

int NxMasterDict::SetUp() {
  mapping_ = new (std::nothrow) NxClassMapping();
  nameCache_ = new (std::nothrow) NxHashTable(NxHASH_STRING, nullptr);
  positionCache_ = new (std::nothrow) NxHashTable(NxHASH_POINTER, nullptr);
  // The children's list from the start: look-ups read its departures
  // without its section, which only a list made before any thread looks
  // allows. The base owns it.
  if (children_ == nullptr) children_ = new (std::nothrow) NxBaseList();
  bool ok = mapping_ != nullptr && nameCache_ != nullptr && positionCache_ != nullptr &&
            children_ != nullptr;
  // With one section for everything no two threads use the caches at once.
  const NxThreadMgr* tm = GetThreadMgr();
  if (ok && tm != nullptr && tm->GetConcurrencyLevel() > NxThreadMgr::GetOneCS()) {
    cacheLock_ = new (std::nothrow) NxMTObj();
    ok = cacheLock_ != nullptr;
  }
  if (ok) return 0;
  (void)NxCallMemoryHandler(sizeof(NxClassMapping));
  DestroySetUp();
  return ERR_NX_MEMORY;
}

void NxMasterDict::DestroySetUp() {
  ClearCache(nameCache_, nullptr);
  ClearCache(positionCache_, nullptr);
  delete nameCache_;
  delete positionCache_;
  delete mapping_;
  delete cacheLock_;
  nameCache_ = nullptr;
  positionCache_ = nullptr;
  mapping_ = nullptr;
  cacheLock_ = nullptr;
}

NxMasterDict::~NxMasterDict() {
  // The base's own destructor no longer reaches this class's close, which
  // gives the sub-dictionaries back.
  if (GetState() == NxOPENED) (void)Close();  // nothing to report to
  DestroySetUp();
}

// ---------------------------------------------------------------------------
// Caches

void NxMasterDict::ClearCache(NxHashTable* cache, const NxMTObj* lock) {
  if (cache == nullptr) return;
  CacheScope scope(lock);
  NxHashIterator it;
  for (NxHashEntry* e = cache->FirstEntry(it); e != nullptr; e = cache->NextEntry(it)) {
    delete static_cast<CachedDict*>(e->value);
  }
  (void)cache->EmptyTable(nullptr);  // always 0
}

void NxMasterDict::ClearDictionaryCaches() {
  ClearCache(nameCache_, cacheLock_);
  ClearCache(positionCache_, cacheLock_);
  if (mapping_ == nullptr) return;
  NxClassMappingEntry* entry = nullptr;
  for (unsigned int i = 0; mapping_->GetEntryByOffset(i, entry) == 0; ++i) {
    entry->cachedDict.store(nullptr, std::memory_order_release);
  }
}

NxClassDict* NxMasterDict::ValidChild(const CachedDict& cached,
                                      const NxDirectoryEntry& listed) const {
  if (listed.id != cached.id || !SameText(listed.name, cached.name) || !listed.server.IsEmpty()) {
    return nullptr;
  }
  if (!IsChild(this, cached.base)) return nullptr;
  // A child made since at the address of a closed one is another base.
  if (!SameText(cached.dict->GetLogicalName(), cached.name)) return nullptr;
  return cached.dict;
}

int NxMasterDict::CacheLookup(NxHashTable* cache, const char* key, const NxDirectoryEntry& listed,
                              NxClassDict*& dict) {
  dict = nullptr;
  if (cache == nullptr) return ERR_NX_KEY_NOT_FOUND;
  CachedDict copy{nullptr, nullptr, 0, NxString()};
  {
    CacheScope scope(cacheLock_);
    const auto* cached = static_cast<const CachedDict*>(cache->GetValueFast(key));
    if (cached == nullptr) return ERR_NX_KEY_NOT_FOUND;
    copy = *cached;
  }
  dict = ValidChild(copy, listed);
  if (dict != nullptr) return 0;
  // Stale: dropped, unless another lookup has put a fresh one there.
  CacheScope scope(cacheLock_);
  auto* cached = static_cast<CachedDict*>(cache->GetValueFast(key));
  if (cached != nullptr && cached->dict == copy.dict && cached->id == copy.id) {
    (void)cache->Remove(key);
    delete cached;
  }
  return ERR_NX_KEY_NOT_FOUND;
}

void NxMasterDict::CacheEnter(NxHashTable* cache, const char* key, NxClassDict* dict,
                              const NxDirectoryEntry& listed) {
  if (cache == nullptr) return;
  auto* cached = new (std::nothrow) CachedDict{dict, dict, listed.id, listed.name};
  if (cached == nullptr) {
    (void)NxCallMemoryHandler(sizeof(CachedDict));
    return;  // found again next time
  }
  CacheScope scope(cacheLock_);
  delete static_cast<CachedDict*>(cache->Remove(key));
  if (cache->InsertValue(key, cached) == nullptr) delete cached;
}

// ---------------------------------------------------------------------------
// Sub-dictionaries

int NxMasterDict::GetDictionaryById(short id, NxClassDict*& dict) {
  dict = nullptr;
  if (id == 0) return GetDictionaryByOffset(0, dict);
  MTXChecker guard("NxMasterDict::GetDictionaryById", NxMTX_SHARED, this);
  int rc = 0;
  dict = AsDictionary(GetBase(id, rc));
  return dict != nullptr ? 0 : ERR_NX_SUBSCHEMA_OPEN;
}

int NxMasterDict::GetDictionaryByOffset(short pos, NxClassDict*& dict) {
  dict = nullptr;
  MTXChecker guard("NxMasterDict::GetDictionaryByOffset", NxMTX_SHARED, this);
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  NxDirectoryEntry listed;
  const int rc = directory->GetByOffset(pos, listed);
  if (rc == ERR_NX_RANGE) return rc;
  if (rc < 0) return ERR_NX_SUBSCHEMA_OPEN;
  if (CacheLookup(positionCache_, PositionKey(pos), listed, dict) == 0) return 0;
  int opened = 0;
  NxClassDict* found = AsDictionary(GetBase(listed.id, opened));
  if (found == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  CacheEnter(positionCache_, PositionKey(pos), found, listed);
  dict = found;
  return 0;
}

int NxMasterDict::GetDictionaryByName(const NxString& name, NxClassDict*& dict) {
  dict = nullptr;
  MTXChecker guard("NxMasterDict::GetDictionaryByName", NxMTX_SHARED, this);
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  // Sub-dictionaries are listed under the empty server name.
  short id = 0;
  if (directory->Search(NxString(), name, id) != 0) return ERR_NX_UNKNOWN_SUBSCHEMA;
  int rc = 0;
  dict = AsDictionary(GetBase(id, rc));
  return dict != nullptr ? 0 : ERR_NX_SUBSCHEMA_OPEN;
}

int NxMasterDict::GetCachedDictionaryByName(const NxString& name, NxClassDict*& dict) {
  dict = nullptr;
  {
    MTXChecker guard("NxMasterDict::GetDictionaryByName", NxMTX_SHARED, this);
    NxBaseDirectory* directory = GetBaseDirectory();
    if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
    NxDirectoryEntry listed(0, NxString(), name);
    if (directory->Search(NxString(), name, listed.id) != 0) return ERR_NX_UNKNOWN_SUBSCHEMA;
    if (CacheLookup(nameCache_, NameKey(name), listed, dict) == 0) return 0;
  }
  NxClassDict* found = nullptr;
  const int rc = GetDictionaryByName(name, found);
  if (rc < 0) return rc;
  MTXChecker guard("NxMasterDict::GetDictionaryByName", NxMTX_SHARED, this);
  // Entered under the id the directory lists now: when it changed
  // meanwhile, the entry is stale at once and never handed out.
  NxDirectoryEntry listed(0, NxString(), name);
  if (GetBaseDirectory()->Search(NxString(), name, listed.id) == 0) {
    CacheEnter(nameCache_, NameKey(name), found, listed);
  }
  dict = found;
  return 0;
}

namespace {

// The master's stamp: the departures from its children and the changes of
// its directory. Departures happen only under the master's writer side,
// so within one stretch of readers the children only grow; a sub-dictionary
// found while the stamp was this one is still a child, listed under the
// same id, while the stamp stays. Zero: none to keep (no directory yet).
u64 KeptStamp(const NxMasterDict* master) {
  const NxBaseList* children = master->GetChildren();
  const NxBaseDirectory* directory = master->GetBaseDirectory();
  if (children == nullptr || directory == nullptr) return 0;
  return (u64{children->Departures()} << 32 | directory->Changes()) + 1;
}

}  // namespace

// The stamp is read before the sub-dictionary is looked up and written
// after it, so a kept one is never older than its stamp; a reader takes
// the stamp first, then the sub-dictionary that came with it or a later
// one of the same stamp.
int NxDictionaryOfEntryHeld(NxMasterDict* master, NxClassMappingEntry* entry,
                            NxClassDict*& dict) {
  dict = nullptr;
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u64 stamp = KeptStamp(master);
  if (stamp != 0 && entry->cachedStamp.load(std::memory_order_acquire) == stamp) {
    NxClassDict* kept = entry->cachedDict.load(std::memory_order_relaxed);
    if (kept != nullptr) {
      dict = kept;
      return 0;
    }
  }
  const int rc = master->GetDictionaryById(entry->dictId, dict);
  entry->cachedDict.store(rc == 0 ? dict : nullptr, std::memory_order_relaxed);
  entry->cachedStamp.store(stamp, std::memory_order_release);
  return rc;
}

int NxMasterDict::GetDictionaryOfEntry(NxClassMappingEntry* entry, NxClassDict*& dict) {
  MTXChecker guard("NxMasterDict::GetDictionaryById", NxMTX_SHARED, this);
  return NxDictionaryOfEntryHeld(this, entry, dict);
}

// ---------------------------------------------------------------------------
// Mapping, close

int NxMasterDict::PrintPersMapping(NxOutStreamStub& out) {
  if (mapping_ == nullptr) return ERR_NX_MEMORY;
  NxClassMappingEntry* entry = nullptr;
  for (unsigned int i = 0; mapping_->GetEntryByOffset(i, entry) == 0; ++i) out << *entry;
  out << endl;
  return 0;
}
