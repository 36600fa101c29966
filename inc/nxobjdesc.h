// The in-memory descriptor of a persistent object that transactions use:
// the abstract base NxObjDesc of the level-0 descriptor NxObjectDesc and of
// its transaction-level copies NxTransObjDesc. A lock or watch that travels
// along references remembers the level-0 descriptors it came from; state
// records are filled from a descriptor.
//
// The virtual operations are declared in their slot order. Not
// thread-safe: callers hold the descriptor's critical section.
#ifndef NX_INC_NXOBJDESC_H_
#define NX_INC_NXOBJDESC_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxClientInfo;
class NxErrorDetails;
class NxObjectDesc;
class NxTransObjDesc;
class NxTransactionResource;

// Bits of NxObjDesc::flags.
constexpr u16 NxOD_DELETED = 0x0008;         // the object is deleted
constexpr u16 NxOD_TRANS_COPY = 0x0010;      // a transaction-level copy
constexpr u16 NxOD_VISITED = 0x0020;         // visited by a tree unlock
constexpr u16 NxOD_ABORTED = 0x0080;         // the last user aborted: re-read
constexpr u16 NxOD_HAS_SUBOBJECTS = 0x0100;  // a sub-object queue is present
constexpr u16 NxOD_HAS_KEYS = 0x0200;        // key buffers are present

class NX_EXPORT NxObjDesc {
 public:
  NxObjDesc() = default;
  NxObjDesc(const NxObjDesc&) = delete;
  NxObjDesc& operator=(const NxObjDesc&) = delete;
  virtual ~NxObjDesc();

  // 0 for the level-0 descriptor, else the copy's nesting level.
  virtual u16 Level() const = 0;
  virtual NxObjectDesc* cast2NxObjectDesc() = 0;
  virtual NxTransObjDesc* cast2NxTransObjDesc() = 0;
  virtual unsigned short HaveToAbort(u16 level) const = 0;
  // The level-0 descriptor.
  virtual NxObjectDesc* GetRoot() = 0;
  // The descriptor of the next lower level; null at level 0.
  virtual NxObjDesc* Prev() const = 0;
  virtual int TestAccess(NxTransactionResource* resource, u16 access) = 0;
  virtual NxObjDesc* UpLevel(NxTransactionResource* resource, u16 level, u16 access,
                             int& result, NxClientInfo* client) = 0;
  virtual NxObjDesc* DownLevel(NxTransactionResource* resource, u16 level, int action,
                               int& result, NxErrorDetails* details) = 0;

  // The level-0 descriptor below this one, found through Level and Prev.
  NxObjDesc* Level0();

  NxRef ref;
  u16 flags = 0;
  // The object manager's transaction stamp at the last registration.
  u16 stamp = 0;
  // The first transaction-level copy above this descriptor.
  NxObjDesc* nextLevel = nullptr;
  // Kept for the storage manager; reported in object information.
  u16 storageValue = 0;
  u8 seal = 1;
  u8 reserved = 0;
};

#endif  // NX_INC_NXOBJDESC_H_
