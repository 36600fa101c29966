// Index member paths: the run-time form of one index entry of a class, which
// computes keys from objects and records. So far the path carries its
// fields and the accessors the dictionary's default-path list reads; the key
// operations come with the index framework.
//
// Not thread-safe: paths are built when a class is prepared and read under
// the dictionary's locks.
#ifndef NX_INC_NXINDEXMP_H_
#define NX_INC_NXINDEXMP_H_

#include "inc/nxexport.h"
#include "inc/nxobject.h"

class NxIdxEntry;
class NxIndexKeyExtractor;
class NxMember;
class NxMemberPath;
class NxMetaTypeHandle;
class NxParameterSet;
class NxString;

// Bits of a path's flag byte.
inline constexpr u8 NxIMP_VARIABLE = 0x01;
inline constexpr u8 NxIMP_NOT_UNIQUE = 0x04;
inline constexpr u8 NxIMP_COLLECTION = 0x08;

class NX_EXPORT NxIndexMP : public NxObject {
 public:
  NxIndexMP() = default;
  ~NxIndexMP() override;
  NxIndexMP(const NxIndexMP&) = delete;
  NxIndexMP& operator=(const NxIndexMP&) = delete;

  // The path's member; null for paths without one (compound paths).
  virtual NxMember* GetMember();

  // True unless the not-unique flag is set.
  bool IsUnique() const { return (flags & NxIMP_NOT_UNIQUE) == 0; }
  // The service name of the outermost path's schema entry; empty without.
  const NxString& GetServiceName() const;
  const NxIndexMP* GetTopPath() const;

  NxMetaTypeHandle* classHandle = nullptr;
  NxMetaTypeHandle* owningClassHandle = nullptr;
  NxIndexMP* parent = nullptr;
  NxIdxEntry* schemaEntry = nullptr;
  u32 memberNumber = 0;
  i16 logicalIndexId = -1;
  u8 flags = NxIMP_NOT_UNIQUE;
  u8 order = 0;
  // Key bytes of one key: the path's key-length byte.
  u8 significance = 0;
  u32 pathFlags = 0;
  // Full-text paths: the key extractor, the entry's parameters and the
  // resolved member path (all borrowed).
  NxIndexKeyExtractor* keyExtractor = nullptr;
  NxParameterSet* parameters = nullptr;
  NxMemberPath* memberPath = nullptr;
};

class NX_EXPORT NxIndexMemberMP : public NxIndexMP {
 public:
  explicit NxIndexMemberMP(NxMember* m = nullptr) : member(m) {}
  ~NxIndexMemberMP() override;
  NxMember* GetMember() override { return member; }

  NxMember* member;
  u16 fixedKeyLength = 0;
  u16 properties = 0;
};

#endif  // NX_INC_NXINDEXMP_H_
