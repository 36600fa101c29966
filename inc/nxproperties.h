// The property bits of a persistent object: one u16 word kept in every
// object's record header and in its descriptor. The bits are stored in
// every record: changing them breaks every existing database.
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXPROPERTIES_H_
#define NX_INC_NXPROPERTIES_H_

#include "sys/nxplatform.h"

// A persistent lock is stored for the object.
#define NxPROP_PERSISTENT_LOCK 0x0001u
// A check-out property is stored for the object.
#define NxPROP_CHECK_OUT 0x0002u
// The record belongs to a transactional object; the storage path stores it
// as a new object.
#define NxPROP_TRANSACTIONAL_OBJECT 0x8000u

class NxProperties {
 public:
  NxProperties() : flags(0) {}
  explicit NxProperties(u16 bits) : flags(bits) {}
  NxProperties(const NxProperties&) = default;
  NxProperties& operator=(const NxProperties&) = default;

  u16 GetPersistentLock() const { return (flags & NxPROP_PERSISTENT_LOCK) != 0 ? 1 : 0; }
  u16 GetCheckOutProperty() const { return (flags & NxPROP_CHECK_OUT) != 0 ? 1 : 0; }

  u16 flags;
};

#endif  // NX_INC_NXPROPERTIES_H_
