#ifndef NX_THREADS_UNIX_SHM_H_
#define NX_THREADS_UNIX_SHM_H_

#include "inc/nxshm.h"
#include "inc/nxsynch.h"

class UnixSHM : public NxSharedMemory {
 public:
  UnixSHM();
  ~UnixSHM() override;
  int Create(const char* name, const char* programPath, unsigned long long size) override;
  int Attach(int flags, const char* name, const char* programPath) override;
  int Close() override;
  void EnterGuard() override;
  void LeaveGuard() override;

  // The segment id for the service (size 0: an existing segment), or a
  // negated error number.
  static int GetShmId(const char* name, const char* programPath, unsigned long long size);

 private:
  // Maps the segment `id` and records it with `newState`: 0, or -1 when the
  // segment cannot be mapped or described.
  int MapSegment(int id, u32 newState);

  void* attached = nullptr;
  int segmentId = -1;
  NxCritSect* guard;  // "UnixSHM"; owned
};

#endif  // NX_THREADS_UNIX_SHM_H_
