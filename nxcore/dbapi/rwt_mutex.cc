// The transaction-aware reader/writer mutex.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxlockwaits.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxrwtmutex.h"

// Lets many readers share the mutex while a single transaction resource can have a writer of its
// own. StartRW handles a reader that has a resource itself: it tests and marks the resource inside
// the exclusive section and registers one reader on the global count. Other modes, and calls
// without a resource, go to NxGenRW_Mutex. EndRW undoes this, so its mode, flag and resource must
// match the StartRW that began the hold. Nesting is kept in a per-thread record, and changes to a
// resource go through ChangeResource so that WaitFor notices them.
NxGenRWT_Mutex* NxRW_Mutex::MakeT(int* result) {
  NxGenRWT_Mutex* mutex = new (std::nothrow) NxGenRWT_Mutex;
  if (result != nullptr) *result = mutex != nullptr ? 0 : -1;
  return mutex;
}

NxGenRWT_Mutex::~NxGenRWT_Mutex() = default;

int NxGenRWT_Mutex::SetUseWithoutTransaction() {
  flags_.fetch_or(1u, std::memory_order_acq_rel);
  return 0;
}

// The predicate runs under stateLock_, before sleeping and after each wake-up, so it must not take
// that lock itself. StartRW leaves the exclusive section before calling this, so other threads can
// still enter meanwhile.
template <class Ready>
void NxGenRWT_Mutex::WaitFor(Ready ready) {
  std::unique_lock<std::mutex> lock(stateLock_);
  if (ready()) return;
  resourceWaiters_.fetch_add(1, std::memory_order_acq_rel);
  stateChanged_.wait(lock, ready);
  resourceWaiters_.fetch_sub(1, std::memory_order_acq_rel);
}

// Changing under the lock that WaitFor tests under means no wake-up can fall between a failed test
// and the sleep. All waiters are woken because they may wait for different resources or
// conditions.
template <class Change>
void NxGenRWT_Mutex::ChangeResource(Change change) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    change();
  }
  stateChanged_.notify_all();
}

namespace {
bool IsWriterHeld(const NxTransactionResource* r) {
  return (r->rwFlags.load(std::memory_order_acquire) & NxTR_TRANSACTION_WRITER) != 0;
}
}  // namespace

int NxGenRWT_Mutex::StartRW(int mode, unsigned short flag, const NxBase* base,
                            const NxTransaction* transaction, NxTransactionResource** resource,
                            unsigned int timeout) {
  const bool given = resource != nullptr && *resource != nullptr;
  if (!UsesTransactions() || (!given && (base == nullptr || transaction == nullptr))) {
    return NxGenRW_Mutex::StartRW(mode, flag, nullptr, nullptr, nullptr, 0xFFFFFFFFu);
  }
  (void)timeout;  // the waits have no time-out
  u32* record = NxTLSReaderWriterRecord(this);
  if (mode != NxRW_READER) {
    NxTransactionResource* r = given ? *resource : nullptr;
    // A transaction writer that becomes a plain writer for good gives its
    // resource up first.
    if (mode == NxRW_UPGRADE_PERMANENT && r != nullptr && RecordWriters(*record) == 0 &&
        RecordReaders(*record) > 0 && IsWriterHeld(r)) {
      ChangeResource([r] { r->rwFlags.fetch_and(static_cast<u16>(~NxTR_TRANSACTION_WRITER)); });
      r->EndCriticalSection();
    }
    return NxGenRW_Mutex::StartRW(mode, flag, nullptr, nullptr, nullptr, 0xFFFFFFFFu);
  }
  // The thread already holds the mutex, so the start is only counted: after two starts the record
  // is 2, the first EndRW takes it to 1 and the second releases.
  if (*record != 0) {
    ++*record;
    return 0;
  }
  NxTransactionResource* r = given ? *resource : nullptr;
  // Another writer may claim the resource between the end of the wait and the return to the
  // exclusive section, so the test is repeated there.
  for (;;) {
    waitingReaders.fetch_add(1, std::memory_order_relaxed);
    NxCountLockWaiting(1);
    exclusive->Begin();
    NxCountLockWaiting(-1);
    waitingReaders.fetch_sub(1, std::memory_order_relaxed);
    if (r == nullptr) {
      r = transaction->GetResource(base);
      if (resource != nullptr) *resource = r;
    }
    if (r == nullptr) {
      // A transaction without resource of this base reads as a plain reader.
      RegisterReader();
      exclusive->Exit();
      *record = 1;
      return 0;
    }
    if (!IsWriterHeld(r)) break;
    exclusive->Exit();
    WaitFor([r] { return !IsWriterHeld(r); });  // until that writer is done
  }
  if (flag != 0) {
    // The flag is set before the exclusive section is left, so new readers of this resource fail
    // the test above and the count waited for below can drain.
    ChangeResource([r] { r->rwFlags.fetch_or(NxTR_TRANSACTION_WRITER); });
    RegisterReader();  // one reader on the global count only
    exclusive->Exit();
    // The resource's readers may need its section to finish: it is taken
    // only once they have left.
    WaitFor([r] { return r->readerCount.load(std::memory_order_acquire) == 0; });
    r->BeginCriticalSection();
  } else {
    RegisterReader();
    ChangeResource([r] { r->readerCount.fetch_add(1); });
    exclusive->Exit();
  }
  *record = 1;
  return 0;
}

int NxGenRWT_Mutex::EndRW(int mode, unsigned short flag, NxTransactionResource* resource) {
  if (!UsesTransactions() || resource == nullptr || mode != NxRW_READER) {
    return NxGenRW_Mutex::EndRW(mode, 0, nullptr);
  }
  u32* record = NxTLSReaderWriterRecord(this);
  if (*record > 1) {
    --*record;
    return 0;
  }
  NxTransactionResource* r = resource;
  if (flag != 0) {
    ChangeResource([r] { r->rwFlags.fetch_and(static_cast<u16>(~NxTR_TRANSACTION_WRITER)); });
    r->EndCriticalSection();
  } else {
    // When this brings the count to zero, a writer waiting in StartRW goes on.
    ChangeResource([r] { r->readerCount.fetch_sub(1); });
  }
  UnregisterReader();
  *record = 0;
  NxTLSRemoveReaderWriterRecord(this);
  return 0;
}
