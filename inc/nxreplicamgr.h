// The replica manager, made by the replica-manager module and destroyed
// inside that module through CallDestructor.
#ifndef NX_INC_NXREPLICAMGR_H_
#define NX_INC_NXREPLICAMGR_H_

#include "inc/nxexport.h"

class NX_EXPORT NxReplicaManager {
 public:
  virtual ~NxReplicaManager() = default;
  // Destroys the object inside the module that made it.
  virtual void CallDestructor(void* argument) = 0;
};

#endif  // NX_INC_NXREPLICAMGR_H_
