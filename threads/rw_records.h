// The calling thread's reader/writer records, as the mutexes of this
// library reach them: the record itself, so that a mutex that found it
// on entry does not search the thread's list again to give it up.
// Not thread-safe: every call works on the caller's own list.
#ifndef NX_THREADS_RW_RECORDS_H_
#define NX_THREADS_RW_RECORDS_H_

#include "inc/nxthread.h"

namespace nxthreads {

// Makes the caller's record for the mutex, with value 0, attaching the
// thread first when it has no record. REQUIRES: the caller has no record
// for the mutex.
NxTLSRWRecord* AddRWRecord(const NxRW_Mutex* mutex);

// The thread's record for the mutex in its list, null when there is none.
inline NxTLSRWRecord* FindRWRecord(const NxTLS* tls, const NxRW_Mutex* mutex) {
  for (NxSimpleLinkedListItem* i = tls->GetHead(); i != nullptr; i = i->GetNext()) {
    NxTLSRWRecord* r = static_cast<NxTLSRWRecord*>(i);
    if (r->mutex == mutex) return r;
  }
  return nullptr;
}

// The caller's record for the mutex, made with value 0 when missing.
// Inline: every entry and leave of a reader/writer mutex looks its record
// up, and a thread rarely holds more than one or two.
inline NxTLSRWRecord* FindOrAddRWRecord(const NxRW_Mutex* mutex) {
  if (NxTLS* tls = callerRecord) {
    if (NxTLSRWRecord* found = FindRWRecord(tls, mutex)) return found;
  }
  return AddRWRecord(mutex);
}

// Unlinks the caller's record and keeps it for reuse.
// REQUIRES: record came from FindOrAddRWRecord on this thread and is
// still linked.
void DropRWRecord(NxTLSRWRecord* record);

}  // namespace nxthreads

#endif  // NX_THREADS_RW_RECORDS_H_
