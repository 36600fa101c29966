// The transaction-aware reader/writer mutex of a base whose process allows
// less exclusive commits. Readers and transaction writers of different
// transactions hold the base side by side; a transaction writer holds its
// resource exclusively (its section and the resource's writer bit) once
// the resource's readers have left, and readers of that resource wait for
// it; a plain writer excludes everybody, as with NxGenRW_Mutex.
//
// Thread-safe. With the use-without-transaction bit set it is the plain
// mutex.
#ifndef NX_NXCORE_INC_NXRWTMUTEX_H_
#define NX_NXCORE_INC_NXRWTMUTEX_H_

#include <condition_variable>
#include <mutex>

#include "inc/nxexport.h"
#include "inc/nxrwmutex.h"

class NX_EXPORT NxGenRWT_Mutex : public NxGenRW_Mutex {
 public:
  NxGenRWT_Mutex() = default;
  ~NxGenRWT_Mutex() override;

  int StartRW(int mode, unsigned short flag, const NxBase* base, const NxTransaction* transaction,
              NxTransactionResource** resource, unsigned int timeout) override;
  int EndRW(int mode, unsigned short flag, NxTransactionResource* resource) override;
  int SetUseWithoutTransaction() override;

  bool UsesTransactions() const { return (flags_.load(std::memory_order_acquire) & 1u) == 0; }
  // Threads waiting for a resource's writer or readers (diagnostics).
  u32 ResourceWaiters() const { return resourceWaiters_.load(std::memory_order_acquire); }

 private:
  // Waits until the predicate on the resources' state holds; the state is
  // changed under the same lock by ChangeResource.
  template <class Ready>
  void WaitFor(Ready ready);
  template <class Change>
  void ChangeResource(Change change);

  // Bit 0: use without transaction.
  std::atomic<u16> flags_{0};
  std::atomic<u32> resourceWaiters_{0};
  // Guards the waits on a resource's writer bit and reader count.
  std::mutex stateLock_;
  std::condition_variable stateChanged_;
};

#endif  // NX_NXCORE_INC_NXRWTMUTEX_H_
