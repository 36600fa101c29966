// The job a thread of the client/server messaging layer is working with,
// kept in the thread's local storage (NxTLS::threadJob). The layer that
// makes it derives from this class; the kernel releases it when the thread
// leaves the kernel (DestructThreadJob), inside the module that made it.
#ifndef NX_INC_NXTHREADJOB_H_
#define NX_INC_NXTHREADJOB_H_

#include "inc/nxexport.h"

class NX_EXPORT NxThreadJob {
 public:
  virtual ~NxThreadJob();
  // With a null place the job deletes itself; otherwise it destroys the
  // job at place without freeing it.
  virtual void CallDestructor(void* place) = 0;
};

#endif  // NX_INC_NXTHREADJOB_H_
