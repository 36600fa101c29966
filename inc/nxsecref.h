// A secondary reference: the data part of every member-index entry. It
// carries the object's reference and its stored form (14 bytes, format
// byte 1), which is what an index service keeps as the entry's data.
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXSECREF_H_
#define NX_INC_NXSECREF_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxTypeMgr;

class NX_EXPORT NxSecRef {
 public:
  // The stored size of a reference; stored in every index entry.
  static constexpr u32 kStoredSize = 14;

  NxSecRef() = default;
  // Loads the reference from its stored form and keeps the bytes; -1 when
  // length is not the stored size (nothing changes then).
  int Init(const NxTypeMgr* types, const void* stored, u32 length);
  // Takes the reference and makes its stored form: 0.
  int Init(const NxTypeMgr* types, const NxRef& reference);
  int Init(const NxTypeMgr* types, const NxLocalRef& reference);

  NxRef ref;
  u32 storedLength = 0;
  u8 stored[kStoredSize] = {};
};

#endif  // NX_INC_NXSECREF_H_
