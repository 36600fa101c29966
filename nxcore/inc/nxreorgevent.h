// What a reorganisation or reindexing run counts and keeps while it stores
// its objects again: the counters of the run and the list of damaged
// records it kept, reported at the end of the run.
//
// Not thread-safe: a run's counters and list belong to the run.
#ifndef NX_NXCORE_INC_NXREORGEVENT_H_
#define NX_NXCORE_INC_NXREORGEVENT_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

// The counters of a run, in this order.
struct ReorgCounter {
  u32* deleted = nullptr;
  u32* defect = nullptr;
  u32* converted = nullptr;
  u32* refreshed = nullptr;  // stored again
  u32* total = nullptr;      // read in the second phase
};

// Kinds of a kept record.
#define NxREORG_EVENT_OBJECT 0u
#define NxREORG_EVENT_INTERNAL 1u

// One damaged record the run kept. The list grows at its head; a node
// owns the nodes behind it.
struct NX_EXPORT _ReorgEvent {
  _ReorgEvent(const NxRef& record, u16 recordKind, u16 recordSlot, int result, _ReorgEvent* after)
      : next(after), ref(record), kind(recordKind), slot(recordSlot), code(result) {}
  ~_ReorgEvent();
  _ReorgEvent(const _ReorgEvent&) = delete;
  _ReorgEvent& operator=(const _ReorgEvent&) = delete;

  _ReorgEvent* next;
  NxRef ref;  // B: the record's block id
  u16 kind;
  u16 slot;   // of an internal record
  i32 code;
};

#endif  // NX_NXCORE_INC_NXREORGEVENT_H_
