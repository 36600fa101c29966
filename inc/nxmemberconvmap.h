// Member index arrays and the per-base cache of them that bring records
// stored under an older class version to the layout of the current class
// description.
//
// An NxArrayOfOffSet holds one entry per member parameter of the new class:
// the index of the matching member of the old class, the skip marker (the
// new member is not stored) or the default marker (no old member matches).
// Entries are one, two or four bytes wide after an 8-byte header, the
// narrowest width that holds the largest index and both markers.
//
// Each base has one NxMemberConversionMap, made on first use
// (NxBaseImpl::GetMemberConversionMap). It is keyed by the new class
// description's address and the old class version, so it must be cleared
// whenever descriptions are replaced: a new description at a freed address
// would otherwise find a stale array.
//
// Thread-safety: a map made with its lock serialises look-up and creation;
// one made without is used by one thread at a time. An array is read-only
// once published in the map.
#ifndef NX_INC_NXMEMBERCONVMAP_H_
#define NX_INC_NXMEMBERCONVMAP_H_

#include <limits>
#include <mutex>

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "sys/nxplatform.h"

class NxMetaClass;

class NX_EXPORT NxArrayOfOffSet {
 public:
  NxArrayOfOffSet(const NxArrayOfOffSet&) = delete;
  NxArrayOfOffSet& operator=(const NxArrayOfOffSet&) = delete;

  virtual u32 Get(u32 index) const = 0;
  virtual void Set(u32 index, u32 value) = 0;
  // The skip marker.
  virtual u32 GetInvalid1() const = 0;
  // The default marker.
  virtual u32 GetInvalid2() const = 0;

  // An array of n entries able to hold values up to m besides the markers,
  // every entry the default marker; null for n = 0 or without memory. It
  // is built in `buffer` when its 16 + w * (n - 1) bytes fit in bufferSize,
  // else allocated.
  static NxArrayOfOffSet* Create(void* buffer, u32 bufferSize, u32 n, u32 m);
  // Frees an array unless it lives in the caller's buffer.
  static void Free(NxArrayOfOffSet* array, void* buffer);
  // The bytes an array of n entries of width w takes.
  static u32 SizeFor(u32 width, u32 n) { return 16 + width * (n - 1); }

 protected:
  NxArrayOfOffSet() = default;
  virtual ~NxArrayOfOffSet() = default;
  // The first entry, right after the 8-byte header.
  unsigned char* Entries() { return reinterpret_cast<unsigned char*>(this) + 8; }
  const unsigned char* Entries() const {
    return reinterpret_cast<const unsigned char*>(this) + 8;
  }
};

// An array of entries of type T (u8, u16 or u32): the skip and default
// markers are the two largest values of T.
template <class T>
class NxArrayOfOffSetOf : public NxArrayOfOffSet {
 public:
  u32 Get(u32 index) const override;
  void Set(u32 index, u32 value) override;
  u32 GetInvalid1() const override { return std::numeric_limits<T>::max() - 1u; }
  u32 GetInvalid2() const override { return std::numeric_limits<T>::max(); }

 private:
  friend class NxArrayOfOffSet;
  NxArrayOfOffSetOf() = default;
};

// The three widths are built once, in the library.
extern template class NX_EXPORT NxArrayOfOffSetOf<u8>;
extern template class NX_EXPORT NxArrayOfOffSetOf<u16>;
extern template class NX_EXPORT NxArrayOfOffSetOf<u32>;

using NxArrayOfOffSet1 = NxArrayOfOffSetOf<u8>;
using NxArrayOfOffSet2 = NxArrayOfOffSetOf<u16>;
using NxArrayOfOffSet4 = NxArrayOfOffSetOf<u32>;

// The key of a map entry.
struct NxMemberConversionKey {
  NxMetaClass* newClass;
  u16 oldVersion;
};

class NX_EXPORT NxMemberConversionMap : public NxHashTable {
 public:
  // With withLock the map serves several bases (a dictionary's map).
  NxMemberConversionMap(unsigned short x, int withLock);
  // Frees every entry with its array.
  ~NxMemberConversionMap() override;
  NxMemberConversionMap(const NxMemberConversionMap&) = delete;
  NxMemberConversionMap& operator=(const NxMemberConversionMap&) = delete;

  NxHashEntry* CreateHashEntry(const char* key, void* value) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

  // The member index array for the pair, made on first request; null with
  // ERR_NX_MEMORY in `error` when it cannot be made.
  NxArrayOfOffSet* GetOrCreateMap(NxMetaClass* newClass, NxMetaClass* oldClass, int& error);
  // Builds the array of the pair (the caller's to free).
  NxArrayOfOffSet* CreateConversionMapMapEntry(NxMetaClass* newClass, NxMetaClass* oldClass,
                                               int& error);
  // Empties the map.
  void Clear();

 private:
  // The scratch array of old member indices, kept and grown between calls.
  u32* scratch_ = nullptr;
  u32 scratchCapacity_ = 0;
  bool withLock_;
  std::mutex lock_;
};

// The find function of the map's keys (the new class description and the
// old class version).
NX_EXPORT NxHashEntry* NxMemberConversionMapEntry_Find(const NxHashTable* table, const char* key,
                                                       u32& hash, NxHashEntry* entry,
                                                       NxHashEntry*& previous);

#endif  // NX_INC_NXMEMBERCONVMAP_H_
