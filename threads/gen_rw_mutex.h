// The recursive reader/writer mutex lives in the public header beside its
// interface; this header is kept for the threads library's own sources.
#ifndef NX_THREADS_GEN_RW_MUTEX_H_
#define NX_THREADS_GEN_RW_MUTEX_H_

#include "inc/nxrwmutex.h"

#endif  // NX_THREADS_GEN_RW_MUTEX_H_
