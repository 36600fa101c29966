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
class NxClassDict;
class NxClassAliasRefs;
class NxLockSpec;
class NxMetaClass;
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

// The alias records of one class in its dictionary: those whose class
// name is the class's type name, or that name followed by "=strong" or by
// "=weak". Built once from the dictionary's alias extent; positions run
// over the records found, in the order the extent delivered them.
class NX_EXPORT NxClassDictAliasIterator {
 public:
  static constexpr const char* kKeyWeak = "NxJWeak";
  static constexpr const char* kSuffixStrong = "=strong";
  static constexpr const char* kSuffixWeak = "=weak";
  static constexpr int kSuffixStrongLength = 7;
  static constexpr int kSuffixWeakLength = 5;

  // initErr: ERR_NX_RANGE when the extent is empty or cannot be counted,
  // otherwise the query's result.
  explicit NxClassDictAliasIterator(NxMetaClass* cls);
  // The same for the class of the type name in dict.
  NxClassDictAliasIterator(NxClassDict* dict, const NxString& typeName);
  ~NxClassDictAliasIterator();
  NxClassDictAliasIterator(const NxClassDictAliasIterator&) = delete;
  NxClassDictAliasIterator& operator=(const NxClassDictAliasIterator&) = delete;

  int GetInitErr() const { return initErr; }
  // The record at position from the start, the current record or the
  // end (0: the last), loaded with one link for the caller (Forget it);
  // initErr when negative, ERR_NX_RANGE (and null) past either end.
  int Get(NxClassNameAlias*& alias, int position, NxSeekMode mode, const NxLockSpec* lock,
          const NxWatchSpec* watch);
  // The record's three names, valid until the next call of this Get or
  // the iterator's end (the iterator keeps the record until then); the
  // names are null when the answer is negative.
  int Get(const NxString*& nixoName, const NxString*& nixoKey, const NxString*& aliasName,
          int position, NxSeekMode mode);
  static const char* GetKeyWeak() { return kKeyWeak; }
  static const char* GetAliasSuffixWeak() { return kSuffixWeak; }

 private:
  void ReleaseHeld();

  NxClassNameAlias* held_ = nullptr;  // the three-name Get's record, one link
  NxBase* base_ = nullptr;
  NxClassAliasRefs* pClassNames = nullptr;  // owned
  int initErr = 0;
  int current_ = -1;
};

NX_EXPORT void* MakeNxClassNameAlias(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxParameterSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXCLASSNAMEALIAS_H_
