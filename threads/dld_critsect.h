// The deadlock-detecting critical section: a wrapper around a plain section
// that records, under the detection lock, which thread owns it and which
// section each blocked thread waits for, and checks for a wait cycle
// before every blocking entry. A cycle is reported in "deadlock.txt", on
// the console, in the system log and the message box, and ends the
// process.
#ifndef NX_THREADS_DLD_CRITSECT_H_
#define NX_THREADS_DLD_CRITSECT_H_

#include <atomic>

#include "inc/nxsynch.h"
#include "inc/nxthread.h"

class NxDLDCritSect : public NxCritSect {
 public:
  // Takes ownership of inner.
  NxDLDCritSect(const char* name, NxCritSect* inner);
  ~NxDLDCritSect() override;
  void ForceRelease() override;
  void Begin() override;
  void Exit() override;
  void GetInfo(char* buffer, int size) override;

  // The owner's record, null when free. REQUIRES: the detection lock.
  NxTLS* Owner() const { return owner.load(std::memory_order_relaxed); }

 private:
  // True when waiting for this section closes a cycle back to caller.
  // REQUIRES: the detection lock.
  bool WouldDeadLock(NxTLS* caller) const;
  void WriteReport(NxTLS* caller);
  void ReportCycle(NxTLS* caller);

  NxCritSect* inner;  // owned
  std::atomic<NxTLS*> owner{nullptr};  // guarded by the detection lock
};

#endif  // NX_THREADS_DLD_CRITSECT_H_
