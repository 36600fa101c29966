// A watch specification: whom to call (a method reference), how deep the
// watch reaches, the watched object (or the callback id of a watching
// set), and the kinds of change.
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXWATCH_H_
#define NX_INC_NXWATCH_H_

#include "inc/nxcallback.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

// How far an operation reaches through references.
enum NxDepthMode : i32 {
  NxFLAT = 0,
  NxSHALLOW = 1,
  NxNO_ONDEMAND = 2,
  NxDEEP = 3,
};

// Watch mode bits.
using NxWatchMode = u16;
#define NxWATCH_NONE 0x0000u
#define NxWATCH_STORE 0x0001u
#define NxWATCH_UPDATE 0x0003u
#define NxWATCH_DELETE 0x0004u
#define NxWATCH_INSERT 0x0008u
#define NxWATCH_LOCK 0x0010u
#define NxWATCH_UNLOCK 0x0020u

class NxWatchSpec {
 public:
  NxWatchSpec() = default;
  NxWatchSpec(const NxWatchSpec&) = default;
  NxWatchSpec& operator=(const NxWatchSpec&) = default;

  NxMethodRef target;
  NxDepthMode depth = NxFLAT;
  NxRef originid;
  NxWatchMode mode = NxWATCH_NONE;
};

#endif  // NX_INC_NXWATCH_H_
