// A class-name alias record of a dictionary: a class name, a key and the
// alias name under which the class is known. Stored in the dictionary, and
// found through the dictionary's two extents of the class, each sorted by
// one of its indexes and keeping a cache of answers.
#ifndef NX_INC_NXCLASSNAMEALIAS_H_
#define NX_INC_NXCLASSNAMEALIAS_H_

#include "inc/nxallset.h"
#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"

class NxAliasNameCache;
class NxLockSpec;
class NxWatchSpec;

class NX_EXPORT NxClassNameAlias : public NxObject {
 public:
  NxClassNameAlias() = default;
  NxClassNameAlias(const NxString& className, const NxString& key, const NxString& alias)
      : nixoClassName(className), nixoKey(key), aliasClassName(alias) {}
  NxClassNameAlias(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxObject(base, id, tuple) {}
  NxClassNameAlias(const NxClassNameAlias& other)
      : NxObject(other),
        nixoClassName(other.nixoClassName),
        nixoKey(other.nixoKey),
        aliasClassName(other.aliasClassName) {}
  const NxClassIdentifier& GetClassIdentifier() const override;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);
  static NxClassIdentifier ClassIdentifier;

  NxString nixoClassName;
  NxString nixoKey;
  NxString aliasClassName;
};

// The extent of NxClassNameAlias in a dictionary with a cache that maps a
// pair of names (class or alias name, key) to the other name, or to none
// (known absent). Owns its cache and its lock object; the cache operations
// run under the lock object, which BeginCriticalSection and
// EndCriticalSection also enter (recursively), so that a caller can read a
// cached answer and act on it in one section.
class NX_EXPORT NxClassNameAliasAllSet : public NxAllSet {
 public:
  NxClassNameAliasAllSet(NxBase* base, NxTransaction* transaction);
  // Clears the cache, deletes the lock object, then the extent.
  ~NxClassNameAliasAllSet() override;
  NxClassNameAliasAllSet(const NxClassNameAliasAllSet&) = delete;
  NxClassNameAliasAllSet& operator=(const NxClassNameAliasAllSet&) = delete;

  const NxClassIdentifier& GetDescIdentifier() const override;
  void BeginCriticalSection() const override;
  void EndCriticalSection() const override;
  // The typed get of the extent.
  int Get(NxClassNameAlias*& alias, int offset, NxSeekMode mode, const NxLockSpec* lock,
          const NxWatchSpec* watch);

  // 0 and the cached value (null: known absent), or ERR_NX_KEY_NOT_FOUND
  // when the pair is not cached. The value belongs to the cache: read it
  // inside the set's critical section.
  int GetFromCache(const NxString& first, const NxString& second, NxString*& value) const;
  // Caches a copy of value (null: known absent) for the pair; an existing
  // entry stays as it is and the result is ERR_NX_DUPLICATE_KEY.
  // ERR_NX_MEMORY when no entry could be made.
  int AddToCache(const NxString& first, const NxString& second, const NxString* value);
  // Forgets the pair; 0 also when it was not cached.
  int RemoveFromCache(const NxString& first, const NxString& second);
  void ClearCache();

 private:
  mutable NxAliasNameCache* cache_ = nullptr;  // owned; made on first use
  NxMTObj* lock_;                             // owned
};

NX_EXPORT void* MakeNxClassNameAlias(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxParameterSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXCLASSNAMEALIAS_H_
