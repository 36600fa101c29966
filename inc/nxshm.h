// System V shared memory segments keyed from the program's directory and
// the service name, and the program-path helper they use.
#ifndef NX_INC_NXSHM_H_
#define NX_INC_NXSHM_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The database server's default service name: its segment is keyed from
// the program's directory alone.
#define NX_SHM_DEFAULT_SERVICE "Karvelo Server (x64) 12.0"

// Segment states.
#define NxSHM_NONE 0u
#define NxSHM_ATTACHED 1u
#define NxSHM_CREATED 2u

// A shared memory segment. The guard serialises threads of one process
// only; processes sharing the segment agree on their own.
class NX_EXPORT NxSharedMemory {
 public:
  NxSharedMemory() = default;
  virtual int Create(const char* name, const char* programPath, unsigned long long size) = 0;
  virtual int Attach(int flags, const char* name, const char* programPath) = 0;
  virtual ~NxSharedMemory();
  // Detaches; the creator also removes the segment.
  virtual int Close() = 0;
  virtual unsigned long long Size();
  virtual void* Start();
  virtual void EnterGuard() = 0;
  virtual void LeaveGuard() = 0;
  virtual bool HasCreated();

  // Creates the segment (size not 0) or attaches to an existing one (size
  // 0). The object, or null with the error in result (also reported on the
  // standard error stream). The caller owns the object.
  static NxSharedMemory* Open(int& result, const char* name, const char* programPath,
                              unsigned long long size, int flags);

  NxSharedMemory(const NxSharedMemory&) = delete;
  NxSharedMemory& operator=(const NxSharedMemory&) = delete;

 protected:
  u64 size = 0;
  void* start = nullptr;
  u32 state = NxSHM_NONE;
};

// Makes a program path absolute in place (a buffer of NX_MAX_PATH bytes):
// 0; -1 when a bare name is not found on PATH; the negated error number of
// a failed working-directory query.
NX_EXTERN_C int make_argv0_absolut(char* path);

#endif  // NX_INC_NXSHM_H_
