/*
 * Implements a reader/writer lock that a thread may enter repeatedly and upgrade from reading to
 * writing. The atomic gate counts registered readers and announced writers, exclusive admits one
 * writer at a time, and a per-thread record counts the caller's own read and write entries. A
 * first read entry passes by the gate alone unless a writer is announced; then it queues on
 * exclusive. A writer announces itself, takes exclusive, then sleeps until the gate shows no
 * readers. Each StartRW needs its EndRW on the same thread.
 */
#include <atomic>
#include <cstdio>

#include "inc/nxlockwaits.h"
#include "threads/debug_out.h"
#include "threads/gen_rw_mutex.h"
#include "threads/report.h"
#include "threads/rw_records.h"

namespace {
constexpr int kInfoSize = 256;
// The threads waiting for a database's lock, whichever.
std::atomic<int> threads_waiting{0};
}  // namespace

int NxLockWaitingThreads() { return threads_waiting.load(std::memory_order_relaxed); }

void NxCountLockWaiting(int threads) { threads_waiting.fetch_add(threads, std::memory_order_relaxed); }

// The interface: does nothing.

NxRW_Mutex::NxRW_Mutex() : NxSynchroObj("RW_Mutex") {}
NxRW_Mutex::~NxRW_Mutex() = default;
void NxRW_Mutex::ForceRelease() {}

int NxRW_Mutex::StartRW(int mode, unsigned short flag, const NxBase* base,
                        const NxTransaction* transaction, NxTransactionResource** resource,
                        unsigned int timeout) {
  (void)mode, (void)flag, (void)base, (void)transaction, (void)resource, (void)timeout;
  return 0;
}

int NxRW_Mutex::EndRW(int mode, unsigned short flag, NxTransactionResource* resource) {
  (void)mode, (void)flag, (void)resource;
  return 0;
}

int NxRW_Mutex::SetUseWithoutTransaction() { return 0; }

void NxRW_Mutex::GetInfo(char* buffer, int size) {
  if (buffer != nullptr && size > 0)
    std::snprintf(buffer, static_cast<size_t>(size), "Owner:??; Wx:??; Rx:??");
}

bool NxRW_Mutex::IsWriter() const { return false; }

void NxRW_Mutex::SetWriter(unsigned short up) { (void)up; }

NxRW_Mutex* NxRW_Mutex::Make(int* result) {
  NxRW_Mutex* mutex = new NxGenRW_Mutex;
  if (result != nullptr) *result = 0;
  return mutex;
}

// NxGenRW_Mutex.

void NxGenRW_Mutex::CheckWriterLevel(u32 level, u32 expected) const {
  // WriterLevel counts the write entries of the one writing thread, so it has to equal the count
  // in that thread's record; a mismatch ends the process.
  NX_THREADS_ASSERT(level == expected, "this->WriterLevel == (o_4b)ThreadWriterRecLevel");
}

void NxGenRW_Mutex::ReportImplicitPropagation() {
  static const char kText[] = "Implicit propagation reader -> writer.";
  nxthreads::Log(nxthreads::kLogError, "%s", kText);
  // OK lets the thread go on with the upgrade; cancel, or a box that was not shown, ends the
  // process.
  if (nxthreads::BoxAsksToEnd(nxthreads::Box(nxthreads::kBoxStop, "%s\n(CANCEL to debug)", kText))) {
    nxthreads::AssertFailed(
        "\"Karvelo RW_Mutex: IMPLICIT PROPAGATION READER->WRITER! Please call technical "
        "support. Save the stack trace.\"",
        __FILE__, __LINE__);
  }
}

void NxGenRW_Mutex::ReportImplicitLowering() {
  const u32 answer = nxthreads::Box(nxthreads::kBoxPlain, "Implicit lowering writer -> reader.");
  if (answer == nxthreads::kBoxCancel && nxthreads::DebugWanted(NxDEBUG_RW_LOWERING)) {
    nxthreads::DebugText(NxDEBUG_RW_LOWERING, "Karvelo RW_Mutex: IMPLICIT LOWERING WRITER->READER\n");
  }
}

NxGenRW_Mutex::NxGenRW_Mutex() : exclusive(NxCritSect::Make("RW_Exclusive")) {
  // Only the mutex itself is chained and force-released.
  exclusive->RemoveFromChain();
}

NxGenRW_Mutex::~NxGenRW_Mutex() { delete exclusive; }

// The gate.

bool NxGenRW_Mutex::TryRegisterReader() {
  u64 gate = gate_.load(std::memory_order_relaxed);
  while (GateWriters(gate) == 0) {
    // A failed exchange reloads gate, so a writer announced in the meantime is seen by the loop
    // test and the reader does not slip in.
    if (gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void NxGenRW_Mutex::AfterReadersLeft(u64 before, u32 left) {
  // Only the last readers to go wake anyone, and only if a writer is announced: with 1 writer, 3
  // readers before and left 1, two remain and nothing happens.
  if (GateWriters(before) == 0 || GateReaders(before) != left) return;
  // Under the lock: the writer tests the gate and sleeps under it, so the
  // wake cannot fall between its test and its sleep.
  std::lock_guard<std::mutex> lock(drainLock_);
  drained_.notify_all();
}

void NxGenRW_Mutex::WriterAnnounces(bool wasReader) {
  // The reader count must drop here, or WaitForNoReaders would later wait for the calling thread
  // itself. Two readers can thus upgrade at once, but what the second one read may have changed
  // before it gets in.
  const u64 before = gate_.fetch_add(kGateWriter - (wasReader ? 1 : 0), std::memory_order_acq_rel);
  if (wasReader) AfterReadersLeft(before, 1);
}

void NxGenRW_Mutex::WriterLeaves(bool staysReader) {
  gate_.fetch_sub(kGateWriter - (staysReader ? 1 : 0), std::memory_order_acq_rel);
}

void NxGenRW_Mutex::WaitForNoReaders() {
  if (GateReaders(gate_.load(std::memory_order_acquire)) == 0) return;
  std::unique_lock<std::mutex> lock(drainLock_);
  drained_.wait(lock, [this] { return GateReaders(gate_.load(std::memory_order_acquire)) == 0; });
}

// Entries.

int NxGenRW_Mutex::StartRW(int mode, unsigned short flag, const NxBase* base,
                           const NxTransaction* transaction, NxTransactionResource** resource,
                           unsigned int timeout) {
  (void)flag, (void)base, (void)transaction, (void)resource, (void)timeout;
  u32* r = &nxthreads::FindOrAddRWRecord(this)->value;
  if (mode == NxRW_READER) {
    // Only the thread's first entry touches the gate; a thread that already reads or writes would
    // otherwise queue behind a writer that waits for it.
    if (*r == 0 && !TryRegisterReader()) {
      // A writer waits or writes: queued behind it.
      waitingReaders.fetch_add(1, std::memory_order_relaxed);
      NxCountLockWaiting(1);
      exclusive->Begin();
      NxCountLockWaiting(-1);
      waitingReaders.fetch_sub(1, std::memory_order_relaxed);
      // Registered while exclusive is held, when no writer is inside; a writer that gets exclusive
      // next finds this reader and waits for it.
      RegisterReader();
      exclusive->Exit();
    }
    ++*r;
    return 0;
  }
  const u32 w = RecordWriters(*r);
  if (w == 0) {
    const bool wasReader = RecordReaders(*r) > 0;
    if (wasReader) {
      // Told to go on, the thread upgrades for a while, as with mode 2.
      if (mode == NxRW_WRITER) ReportImplicitPropagation();
      if (mode == NxRW_UPGRADE_PERMANENT) --*r;
    }
    // Announced before it shows as waiting: a reader that comes once it
    // shows queues behind it.
    WriterAnnounces(wasReader);  // no longer a reader; wakes a writer
    // Counted as waiting while another writer is announced or readers are
    // registered (no new one registers past the announcement on its own).
    const u64 gate = gate_.load(std::memory_order_acquire);
    // The gate already holds this thread's own announcement, hence more than 1. The result is kept
    // so that the count is lowered just when it was raised.
    const bool waits = GateWriters(gate) > 1 || GateReaders(gate) > 0;
    waitingWriters.fetch_add(1, std::memory_order_relaxed);
    if (waits) NxCountLockWaiting(1);
    exclusive->Begin();
    // Tested after Begin: with exclusive held no queued reader can register, so the count can only
    // fall.
    WaitForNoReaders();
    if (waits) NxCountLockWaiting(-1);
    waitingWriters.fetch_sub(1, std::memory_order_relaxed);
    owner.store(NxTLS::GetThreadLocalStorage()->self, std::memory_order_relaxed);
  }
  CheckWriterLevel(WriterLevel.load(std::memory_order_relaxed), w);
  WriterLevel.fetch_add(1, std::memory_order_relaxed);
  *r = MakeRecord(w + 1, RecordReaders(*r));
  return 0;
}

int NxGenRW_Mutex::EndRW(int mode, unsigned short flag, NxTransactionResource* resource) {
  (void)flag, (void)resource;
  NxTLSRWRecord* record = nxthreads::FindOrAddRWRecord(this);
  u32* r = &record->value;
  if (mode == NxRW_READER) {
    // 1 means a single read entry and no write entry; a read nested in a write still has the write
    // count in the value and ends in the other branch.
    if (*r == 1) {
      UnregisterReader();  // wakes a writer when the last
      *r = 0;
      nxthreads::DropRWRecord(record);
    } else {
      --*r;
    }
    return 0;
  }
  const u32 w = RecordWriters(*r);
  const u32 level = WriterLevel.fetch_sub(1, std::memory_order_relaxed) - 1;
  CheckWriterLevel(level, w - 1);
  if (w == 1) {
    // The end of an upgrade makes the thread a reader again.
    const bool staysReader = mode != NxRW_WRITER || RecordReaders(*r) > 0;
    if (mode == NxRW_WRITER && staysReader) ReportImplicitLowering();
    owner.store(nullptr, std::memory_order_relaxed);
    // Has to come before Exit: the next writer to get exclusive must already find this thread
    // registered if it stays a reader.
    WriterLeaves(staysReader);
    exclusive->Exit();
  }
  *r = MakeRecord(w - 1, RecordReaders(*r));
  if (*r == 0) nxthreads::DropRWRecord(record);
  return 0;
}

void NxGenRW_Mutex::ForceRelease() {
  u32* r = NxTLSReaderWriterRecord(this);
  const u32 readerEntries = RecordReaders(*r);
  const u32 writerEntries = RecordWriters(*r);
  if (*r == 0) {
    NxTLSRemoveReaderWriterRecord(this);
    return;
  }
  // Reads end first: with 2 reads and 1 write the record reaches 0 reads before the write ends, so
  // the thread is not made a reader again and no lowering is reported. The counts were copied
  // because EndRW changes the record.
  for (u32 i = 0; i < readerEntries; ++i) EndRW(NxRW_READER, 0, nullptr);
  for (u32 i = 0; i < writerEntries; ++i) EndRW(NxRW_WRITER, 0, nullptr);
}

void NxGenRW_Mutex::GetInfo(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  char exclusiveInfo[kInfoSize];
  exclusive->GetInfo(exclusiveInfo, kInfoSize);
  std::snprintf(buffer, static_cast<size_t>(size),
                "Owner:%p; Wx:#%d; Rx:cond-val: %u; Cond:%s, wait_rd #%d, wait_wr #%d",
                static_cast<const void*>(Owner()),
                static_cast<int>(WriterLevel.load(std::memory_order_relaxed)), RegisteredReaders(),
                exclusiveInfo, WaitingReaders(), WaitingWriters());
}

bool NxGenRW_Mutex::IsWriter() const { return WriterLevel.load(std::memory_order_relaxed) != 0; }

void NxGenRW_Mutex::SetWriter(unsigned short up) {
  if (up != 0) {
    WriterLevel.fetch_add(1, std::memory_order_relaxed);
  } else {
    WriterLevel.fetch_sub(1, std::memory_order_relaxed);
  }
}
