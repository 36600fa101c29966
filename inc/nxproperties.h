// The property bits of a persistent object: one u16 word kept in every
// object's record header and in its descriptor. The bits are stored in
// every record: changing them breaks every existing database.
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXPROPERTIES_H_
#define NX_INC_NXPROPERTIES_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxOnDemand;

// A persistent lock is stored for the object.
#define NxPROP_PERSISTENT_LOCK 0x0001u
// A check-out property is stored for the object.
#define NxPROP_CHECK_OUT 0x0002u
// The record belongs to a transactional object; the storage path stores it
// as a new object.
#define NxPROP_TRANSACTIONAL_OBJECT 0x8000u

class NX_EXPORT NxProperties {
 public:
  NxProperties() : flags(0) {}
  explicit NxProperties(u16 bits) : flags(bits) {}
  NxProperties(const NxProperties&) = default;
  NxProperties& operator=(const NxProperties&) = default;

  u16 GetPersistentLock() const { return (flags & NxPROP_PERSISTENT_LOCK) != 0 ? 1 : 0; }
  u16 GetCheckOutProperty() const { return (flags & NxPROP_CHECK_OUT) != 0 ? 1 : 0; }
  void SetPersistentLock() { flags = static_cast<u16>(flags | NxPROP_PERSISTENT_LOCK); }
  void UnsetPersistentLock() { flags = static_cast<u16>(flags & ~NxPROP_PERSISTENT_LOCK); }
  void SetCheckOutProperty() { flags = static_cast<u16>(flags | NxPROP_CHECK_OUT); }
  void UnsetCheckOutProperty() { flags = static_cast<u16>(flags & ~NxPROP_CHECK_OUT); }

  // Deletes the one check-out property stored for the object, with its
  // persistent lock, in the object's database (its foreign base opened
  // when needed), and clears both bits: the delete's result.
  // WRN_NX_PROPS_ALREADY_DELETED when neither bit is set (nothing done);
  // ERR_NX_DELETE_PERSPROPS when not exactly one property is found or it
  // cannot be read, the bits kept.
  int DeleteCheckOutProperty(NxOnDemand& object);
  // DeleteCheckOutProperty when the check-out bit is set; else 0 (a
  // persistent lock without a check-out property stays).
  int DeleteAllPersistentProperties(NxOnDemand& object);

  u16 flags;
};

#endif  // NX_INC_NXPROPERTIES_H_
