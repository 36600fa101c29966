// A watch specification: whom to call (a method reference), how deep the
// watch reaches, the watched object (or the callback id of a watching
// set), and the kinds of change.
//
// A set or extent keeps its watches as a summary word with one byte per
// depth mode holding the mode bits (UPDATE stored as 0x02).
//
// Not thread-safe: a plain value.
#ifndef NX_INC_NXWATCH_H_
#define NX_INC_NXWATCH_H_

#include "inc/nxcallback.h"
#include "inc/nxexport.h"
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

class NxWatchDesc;

class NX_EXPORT NxWatchSpec {
 public:
  NxWatchSpec() = default;
  NxWatchSpec(const NxWatchSpec&) = default;
  NxWatchSpec(NxWatchMode m, NxDepthMode d) : depth(d), mode(m) {}
  NxWatchSpec(NxWatchMode m, NxDepthMode d, const NxMethodRef& t) : target(t), depth(d), mode(m) {}
  // Depth, mode and origin id of the descriptor with an empty target; the
  // defaults for null.
  explicit NxWatchSpec(const NxWatchDesc* desc);
  NxWatchSpec& operator=(const NxWatchSpec&) = default;
  NxWatchSpec& operator=(NxWatchMode m) {
    mode = m;
    return *this;
  }
  NxWatchSpec& operator=(NxDepthMode d) {
    depth = d;
    return *this;
  }
  NxWatchSpec& operator=(const NxMethodRef& t) {
    target = t;
    return *this;
  }
  NxDepthMode GetDepthMode() const { return depth; }
  void SetDepthMode(NxDepthMode d) { depth = d; }

  // ORs the mode bits into the depth's byte of a summary word: 0 (nothing
  // for NxWATCH_NONE); ERR_NX_OBJECT_ALREADY_WATCHED with the word
  // unchanged when a bit is set already.
  int Encode(u32& word) const;
  // The whole lowest non-zero byte as the mode (0x02 reads as UPDATE) at
  // its depth; NxWATCH_NONE at NxFLAT for 0. Target and origin untouched.
  void Decode(u32 word);
  // -1, 0 or 1 by origin id, then mode (unsigned), then depth (signed).
  int Compare(const NxWatchSpec& other) const;
  // Compare; for equal fields and two callback objects, the order of the
  // objects' ids, so that watches reaching different objects differ.
  int operator!=(const NxWatchSpec& other) const;

  NxMethodRef target;
  NxDepthMode depth = NxFLAT;
  NxRef originid;
  NxWatchMode mode = NxWATCH_NONE;
};

#endif  // NX_INC_NXWATCH_H_
