// A dictionary's class-name aliases: lookups in both directions through
// the two sorted alias extents and their caches, registration and removal.
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxclassnamealias.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxsearch.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The base type id of NxString values in a search key.
constexpr i8 kStringType = 11;
// An extent search for keys equal to the key, loading the object found.
constexpr u16 kEqualAndLoad = NxCMP_EQ;

// How much of a name each index sorts by: names that differ within it
// are in different places of the extent.
constexpr short kClassNameSignificance = 20;
constexpr short kAliasNameSignificance = 50;

constexpr const char* kClassNameIndex = "NxCNAnixoNameIdx";
constexpr const char* kAliasNameIndex = "NxCNAaliasNameIdx";

// Names compare whole and as they stand: a stored "T*" is no alias of
// "TPerson".
constexpr u16 kNameCompare = NxCMP_IGNOREWILDCARDS;

bool SameName(const NxString& a, const NxString& b) {
  return a.Compare(b, -1, kNameCompare) == 0;
}

// One direction of the lookup: the extent sorted by the name asked for,
// the member holding that name, the member holding the answer and the
// significance of the name in the extent's index.
struct Direction {
  NxClassNameAliasAllSet* set;
  NxString NxClassNameAlias::*name;
  NxString NxClassNameAlias::*answer;
  short significance;
};

Direction ByClassName(NxClassNameAliasAllSet* set) {
  return {set, &NxClassNameAlias::nixoClassName, &NxClassNameAlias::aliasClassName,
          kClassNameSignificance};
}

Direction ByAliasName(NxClassNameAliasAllSet* set) {
  return {set, &NxClassNameAlias::aliasClassName, &NxClassNameAlias::nixoClassName,
          kAliasNameSignificance};
}

// Searches the extent of the direction for (name, key) and walks on while
// the names can still match. With cacheVisited every object seen goes
// into the cache. 0 and the object (remembered: Unget it), or
// ERR_NX_KEY_NOT_FOUND, or the extent's error. REQUIRES: the extent's
// critical section.
int FindAlias(const Direction& d, const NxString& name, const NxString& key, bool cacheVisited,
              NxClassNameAlias*& found) {
  found = nullptr;
  NxString keyName(name);
  NxString keyKey(key);
  NxSrchSpec parts[2];
  parts[0].typeId = kStringType;
  parts[0].value = &keyName;
  parts[1].typeId = kStringType;
  parts[1].value = &keyKey;
  NxObject* object = nullptr;
  int rc = d.set->baseSearch(&object, parts, kEqualAndLoad, 2, nullptr, nullptr);
  if (rc < 0) return rc;
  auto* alias = static_cast<NxClassNameAlias*>(object);
  bool first = true;
  while (alias != nullptr) {
    const NxString& its = alias->*d.name;
    bool match = false;
    bool past = false;
    if (first && SameName(its, name) && SameName(alias->nixoKey, key)) {
      match = true;
    } else if (its.Compare(name, d.significance, kNameCompare) != 0) {
      // Sorted by the significant part of the name: no later object can
      // carry the name.
      past = true;
    } else if (SameName(alias->nixoKey, key) && SameName(its, name)) {
      match = true;
    }
    if (cacheVisited && !past) {
      (void)d.set->AddToCache(its, alias->nixoKey, &(alias->*d.answer));  // kept when cached
    }
    if (match) {
      found = alias;
      return 0;
    }
    (void)d.set->Unget(alias);  // the extent's link only
    if (past) return ERR_NX_KEY_NOT_FOUND;
    first = false;
    rc = d.set->Get(alias, 1, NxCURRENT, nullptr, nullptr);
    if (rc == ERR_NX_RANGE) return ERR_NX_KEY_NOT_FOUND;
    if (rc < 0) return rc;
  }
  return ERR_NX_KEY_NOT_FOUND;
}

// A lookup of one direction: the cache, else the extent, and the answer
// (or that there is none) cached.
int LookUp(const Direction& d, const NxString& name, const NxString& key, NxString& answer) {
  NxClassNameAliasAllSet::Section section(d.set);
  NxString* cached = nullptr;
  if (d.set->GetFromCache(name, key, cached) == 0) {
    if (cached == nullptr) return ERR_NX_KEY_NOT_FOUND;
    answer = *cached;
    return 0;
  }
  NxClassNameAlias* alias = nullptr;
  const int rc = FindAlias(d, name, key, true, alias);
  if (rc < 0 && rc != ERR_NX_KEY_NOT_FOUND) return rc;
  if (alias != nullptr) {
    answer = alias->*d.answer;
    (void)d.set->Unget(alias);  // the extent's link only
  }
  (void)d.set->AddToCache(name, key, alias != nullptr ? &answer : nullptr);
  return rc;
}

}  // namespace

int NxClassDict::CreateAliasAllSets() {
  MTXChecker guard("NxClassDict::CreateAliasAllSets", NxMTX_EXCLUSIVE, this);
  if (aliasState_ == kAliasSetsReady) return 0;
  // In the server the extents belong to the dictionary's own transaction,
  // not to the client's that is current for the call.
  const bool server = GetCommMode() == NxCM_SERVER && pNIXO != nullptr;
  NxTransaction* saved = server ? pNIXO->SetCurrentTransaction(nullptr) : nullptr;
  int rc = 0;
  NxClassNameAliasAllSet** sets[] = {&aliasNames_, &nameAliases_};
  const char* indexes[] = {kAliasNameIndex, kClassNameIndex};
  for (int i = 0; i < 2 && rc >= 0; ++i) {
    if (*sets[i] != nullptr) continue;
    *sets[i] = new (std::nothrow) NxClassNameAliasAllSet(this, nullptr);
    if (*sets[i] == nullptr) {
      NxCallMemoryHandler(sizeof(NxClassNameAliasAllSet));
      rc = ERR_NX_MEMORY;
      break;
    }
    rc = (*sets[i])->SortByIndex(NxString(indexes[i]), NxSORT_FORWARD);
  }
  if (server) (void)pNIXO->SetCurrentTransaction(saved);
  if (rc < 0) {
    delete aliasNames_;
    delete nameAliases_;
    aliasNames_ = nullptr;
    nameAliases_ = nullptr;
    // An alias class without the index answers -2020; one without any
    // index at all answers -2019 from its sort: neither has alias indexes.
    const bool noIndex = rc == ERR_NX_NO_INDEX || rc == ERR_NX_INVALID_PATH;
    aliasState_ = noIndex ? kAliasSetsNoIndex : kAliasSetsMissing;
    return noIndex ? ERR_NX_NO_INDEX : rc;
  }
  aliasState_ = kAliasSetsReady;
  return rc;
}

int NxClassDict::DeleteAliasAllSets() {
  delete aliasNames_;
  delete nameAliases_;
  aliasNames_ = nullptr;
  nameAliases_ = nullptr;
  aliasState_ = kAliasSetsMissing;
  return 0;
}

int NxClassDict::ReadyAliasAllSets() {
  if (aliasState_ == kAliasSetsMissing) {
    const int rc = CreateAliasAllSets();
    if (rc < 0 && rc != ERR_NX_NO_INDEX) return rc;
  }
  return aliasState_ == kAliasSetsNoIndex ? ERR_NX_KEY_NOT_FOUND : 0;
}

int NxClassDict::GetAliasClassName(const NxString& className, const NxString& key,
                                   NxString& alias) {
  const int rc = ReadyAliasAllSets();
  if (rc < 0) return rc;
  // The dictionary's lock before the extent's section, as the extent's own
  // operations and a registration take them.
  MTXChecker guard("NxClassDict::GetAliasClassName", NxMTX_SHARED, this);
  return LookUp(ByClassName(nameAliases_), className, key, alias);
}

int NxClassDict::GetNIXOClassName(const NxString& alias, const NxString& key,
                                  NxString& className) {
  const int rc = ReadyAliasAllSets();
  if (rc < 0) return rc;
  MTXChecker guard("NxClassDict::GetNIXOClassName", NxMTX_SHARED, this);
  return LookUp(ByAliasName(aliasNames_), alias, key, className);
}

int NxClassDict::RegisterAliasClassName(const NxString& className, const NxString& key,
                                        const NxString& alias) {
  int rc = ReadyAliasAllSets();
  if (rc < 0 && rc != ERR_NX_KEY_NOT_FOUND) return rc;
  MTXChecker guard("NxClassDict::RegisterClassNameAlias", NxMTX_EXCLUSIVE, this);
  NxString other;
  rc = GetAliasClassName(className, key, other);
  if (rc == 0) return ERR_NX_DUPLICATE_KEY;
  if (rc != ERR_NX_KEY_NOT_FOUND) return rc;
  rc = GetNIXOClassName(alias, key, other);
  if (rc == 0) return ERR_NX_DUPLICATE_KEY;
  if (rc != ERR_NX_KEY_NOT_FOUND) return rc;

  auto* record = new (std::nothrow) NxClassNameAlias(className, key, alias);
  if (record == nullptr) {
    NxCallMemoryHandler(sizeof(NxClassNameAlias));
    return ERR_NX_MEMORY;
  }
  rc = record->Assign(this, nullptr);
  if (rc >= 0) rc = record->Store(NxDEEP, nullptr, nullptr);
  (void)record->Forget();  // the dictionary's objects keep what they need
  // Both directions just cached that the pair has no alias.
  if (nameAliases_ != nullptr) (void)nameAliases_->RemoveFromCache(className, key);
  if (aliasNames_ != nullptr) (void)aliasNames_->RemoveFromCache(alias, key);
  return rc;
}

int NxClassDict::RemoveAliasClassName(const NxString& alias, const NxString& key) {
  int rc = ReadyAliasAllSets();
  if (rc < 0) return rc;
  MTXChecker guard("NxClassDict::RemoveClassNameAlias", NxMTX_EXCLUSIVE, this);
  const Direction d = ByAliasName(aliasNames_);
  NxClassNameAlias* record = nullptr;
  {
    NxClassNameAliasAllSet::Section section(aliasNames_);
    rc = FindAlias(d, alias, key, false, record);
  }
  if (rc < 0) return rc;
  const NxString className = record->nixoClassName;
  rc = record->Delete(NxSHALLOW, nullptr, nullptr);
  (void)aliasNames_->RemoveFromCache(alias, key);
  (void)nameAliases_->RemoveFromCache(className, key);
  (void)aliasNames_->Unget(record);  // the extent's link only
  return rc == ERR_NX_RANGE ? ERR_NX_KEY_NOT_FOUND : rc;
}

// Every alias record of the class: its name, and its name with "=strong"
// or "=weak", whatever the key, found by the class's alias iterator.
int NxClassDict::DeleteClassAliases(const NxString& className) {
  NxClassDictAliasIterator aliases(this, className);
  NxClassNameAlias* alias = nullptr;
  int rc = aliases.Get(alias, 0, NxSTART, nullptr, nullptr);
  for (; rc == 0; rc = aliases.Get(alias, 1, NxCURRENT, nullptr, nullptr)) {
    const NxString stored = alias->nixoClassName;
    const NxString aliasName = alias->aliasClassName;
    const NxString key = alias->nixoKey;
    int deleted = alias->Delete(NxSHALLOW, nullptr, nullptr);
    (void)alias->Forget();
    if (nameAliases_ != nullptr) (void)nameAliases_->RemoveFromCache(stored, key);
    if (aliasNames_ != nullptr) (void)aliasNames_->RemoveFromCache(aliasName, key);
    // A record already gone from the store is deleted all the same.
    if (deleted < 0 && deleted != ERR_NX_RANGE) return deleted;
  }
  // The end of the class's records, or a dictionary without any.
  if (rc == ERR_NX_RANGE || rc == ERR_NX_INDEX_SERVICE_INVALID) return 0;
  return rc;
}
