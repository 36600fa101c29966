#include <cstdio>

#include "threads/debug_out.h"
#include "threads/gen_rw_mutex.h"
#include "threads/report.h"

namespace {
constexpr int kInfoSize = 256;
}  // namespace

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
  NX_THREADS_ASSERT(level == expected, "this->WriterLevel == (o_4b)ThreadWriterRecLevel");
}

void NxGenRW_Mutex::ReportImplicitPropagation() {
  static const char kText[] = "Implicit propagation reader -> writer.";
  nxthreads::Log(nxthreads::kLogError, "%s", kText);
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

NxGenRW_Mutex::NxGenRW_Mutex()
    : readers(Condition::MakeCondition("RW_Readers")), exclusive(NxCritSect::Make("RW_Exclusive")) {
  readers->SetLogic(ReaderCounter::Instance());
  // Only the mutex itself is chained and force-released.
  readers->RemoveFromChain();
  exclusive->RemoveFromChain();
}

NxGenRW_Mutex::~NxGenRW_Mutex() {
  delete exclusive;
  delete readers;
}

int NxGenRW_Mutex::StartRW(int mode, unsigned short flag, const NxBase* base,
                           const NxTransaction* transaction, NxTransactionResource** resource,
                           unsigned int timeout) {
  (void)flag, (void)base, (void)transaction, (void)resource, (void)timeout;
  u32* r = NxTLSReaderWriterRecord(this);
  if (mode == NxRW_READER) {
    if (*r == 0) {
      waitingReaders.fetch_add(1, std::memory_order_relaxed);
      exclusive->Begin();  // waits while a writer writes
      waitingReaders.fetch_sub(1, std::memory_order_relaxed);
      readers->ClearCondition(nullptr);  // registers: count + 1
      exclusive->Exit();
    }
    ++*r;
    return 0;
  }
  const u32 w = RecordWriters(*r);
  if (w == 0) {
    if (RecordReaders(*r) > 0) {
      // Told to go on, the thread upgrades for a while, as with mode 2.
      if (mode == NxRW_WRITER) ReportImplicitPropagation();
      readers->SetCondition(nullptr);  // no longer a reader; wakes a writer
      if (mode == NxRW_UPGRADE_PERMANENT) --*r;
    }
    waitingWriters.fetch_add(1, std::memory_order_relaxed);
    exclusive->Begin();
    readers->WaitForCondition(0, NxCOND_INFINITE, nullptr);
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
  u32* r = NxTLSReaderWriterRecord(this);
  if (mode == NxRW_READER) {
    if (*r == 1) {
      readers->SetCondition(nullptr);  // leaves the readers; wakes a writer
      *r = 0;
      NxTLSRemoveReaderWriterRecord(this);
    } else {
      --*r;
    }
    return 0;
  }
  const u32 w = RecordWriters(*r);
  const u32 level = WriterLevel.fetch_sub(1, std::memory_order_relaxed) - 1;
  CheckWriterLevel(level, w - 1);
  if (w == 1) {
    if (mode != NxRW_WRITER) {
      readers->ClearCondition(nullptr);  // the end of an upgrade: a reader again
    } else if (RecordReaders(*r) > 0) {
      ReportImplicitLowering();
      readers->ClearCondition(nullptr);
    }
    owner.store(nullptr, std::memory_order_relaxed);
    exclusive->Exit();
  }
  *r = MakeRecord(w - 1, RecordReaders(*r));
  if (*r == 0) NxTLSRemoveReaderWriterRecord(this);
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
  for (u32 i = 0; i < readerEntries; ++i) EndRW(NxRW_READER, 0, nullptr);
  for (u32 i = 0; i < writerEntries; ++i) EndRW(NxRW_WRITER, 0, nullptr);
}

void NxGenRW_Mutex::GetInfo(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  char readersInfo[kInfoSize];
  char exclusiveInfo[kInfoSize];
  readers->GetInfo(readersInfo, kInfoSize);
  exclusive->GetInfo(exclusiveInfo, kInfoSize);
  std::snprintf(buffer, static_cast<size_t>(size),
                "Owner:%p; Wx:#%d; Rx:%s; Cond:%s, wait_rd #%d, wait_wr #%d",
                static_cast<const void*>(Owner()),
                static_cast<int>(WriterLevel.load(std::memory_order_relaxed)), readersInfo,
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
