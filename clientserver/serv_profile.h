// The request profile and the traces of the server's request handlers: a
// profile record on each handler's stack that measures the request in the
// worker thread's profile record and, with profiling on, tells the
// profiling callback of the served database's exception manager when the
// request starts and ends; the trace form of a reference, and the trace
// level.
//
// Thread-safety: a profile belongs to the handler's thread; the thread's
// record is reached through thread-local storage.
#ifndef NX_CLIENTSERVER_SERV_PROFILE_H_
#define NX_CLIENTSERVER_SERV_PROFILE_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxCommJob;
class NxRef;
struct NxServProfileRecord;

// The calling thread's profile record while it serves a job with
// profiling on, else null. The worker thread sets it around each job.
NX_EXPORT NxServProfileRecord*& NxThreadProfileRecord();
// The job timer: microseconds of a monotonic clock, wrapping at 32 bits.
NX_EXPORT u32 NxJobTimerValue();

class NX_EXPORT NxServProfile {
 public:
  // Takes the thread's profile record and, with profiling on, the start.
  NxServProfile();
  NxServProfile(const NxServProfile&) = delete;
  NxServProfile& operator=(const NxServProfile&) = delete;

  // With profiling on: the start, and at the first call the callback's
  // StartProfiling with the job's service (the profile mode as revision).
  void BeginProfiling();
  // The request's job, given just before the end of profiling.
  void SetJob(NxCommJob* request) { job = request; }
  // Without a job nothing; without a record the job's first profiling
  // value gets all ones in its low 32 bits; with both the record gets the
  // time since the start, and the callback's EndProfiling the job's
  // measurements.
  void EndProfiling();

 private:
  NxServProfileRecord* record;  // borrowed from the worker thread; null when off
  NxCommJob* job = nullptr;     // borrowed
  u32 start = 0;
  bool started = false;         // the callback heard of the start
};

// A reference in its trace form: "[H-L#B] ", with a nonzero class number
// "[H-L#B,class] ", a depth suffix (";SHALLOW", ";NO_ONDEMAND", ";DEEP")
// before the bracket.
NX_EXPORT std::string NxRefTraceText(const NxRef& ref, NxDepthMode depth);
// Writes the trace form to the server console; nothing without one.
NX_EXPORT void ShowRef(const NxRef& ref, NxDepthMode depth = NxFLAT);
// A trace hook of the request handlers; it does nothing.
NX_EXPORT void ShowResources(NxCommJob* job);
// Sets the server's trace level unless `level` is -1; the level before.
NX_EXPORT int NxSetVerboseMode(int level);

#endif  // NX_CLIENTSERVER_SERV_PROFILE_H_
