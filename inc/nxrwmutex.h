// The recursive reader/writer mutex, the lock of a database.
#ifndef NX_INC_NXRWMUTEX_H_
#define NX_INC_NXRWMUTEX_H_

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "inc/nxcond.h"
#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class NxBase;
class NxGenRWT_Mutex;
class NxTransaction;
class NxTransactionResource;

// Modes of StartRW and EndRW.
#define NxRW_READER 0
#define NxRW_WRITER 1
#define NxRW_UPGRADE 2            // a reader writes for a while; ended by EndRW(2)
#define NxRW_UPGRADE_PERMANENT 3  // gives one reader entry up; ended by EndRW(1)

// The interface: every operation does nothing.
class NX_EXPORT NxRW_Mutex : public NxSynchroObj {
 public:
  NxRW_Mutex();
  ~NxRW_Mutex() override;
  void ForceRelease() override;
  virtual int StartRW(int mode, unsigned short flag, const NxBase* base,
                      const NxTransaction* transaction, NxTransactionResource** resource,
                      unsigned int timeout);
  virtual int EndRW(int mode, unsigned short flag, NxTransactionResource* resource);
  virtual int SetUseWithoutTransaction();
  virtual void GetInfo(char* buffer, int size);
  virtual bool IsWriter() const;
  virtual void SetWriter(unsigned short up);

  // A new NxGenRW_Mutex; *result (when given) gets 0, or -1 when none could
  // be made. The caller owns it.
  static NxRW_Mutex* Make(int* result);
  // A new transaction-aware mutex (made by the kernel, which defines it):
  // *result (when given) gets 0, or -1 when none could be made.
  static NxGenRWT_Mutex* MakeT(int* result);

};

// The recursive reader/writer mutex. Any number of readers while nobody
// writes; a writer announces itself first (so new first-time readers queue
// behind it on the exclusive section), takes the exclusive section and
// then waits for the registered readers to leave. While no writer waits or
// writes, a first-time reader registers by one atomic step and leaves by
// another, taking no section; only the reader that leaves last while a
// writer waits wakes it. Nested entries of a thread cost no lock. Blocking
// entries go through the exclusive section, so its deadlock detection sees
// every wait of a reader for a writer. Thread-safe.
//
// Exported for the kernel's transaction-aware mutex, which derives from it
// and works on the same section, gate and per-thread records.
class NX_EXPORT NxGenRW_Mutex : public NxRW_Mutex {
 public:
  NxGenRW_Mutex();
  ~NxGenRW_Mutex() override;
  void ForceRelease() override;
  int StartRW(int mode, unsigned short flag, const NxBase* base, const NxTransaction* transaction,
              NxTransactionResource** resource, unsigned int timeout) override;
  int EndRW(int mode, unsigned short flag, NxTransactionResource* resource) override;
  void GetInfo(char* buffer, int size) override;
  bool IsWriter() const override;
  void SetWriter(unsigned short up) override;

  int WaitingReaders() const { return waitingReaders.load(std::memory_order_relaxed); }
  int WaitingWriters() const { return waitingWriters.load(std::memory_order_relaxed); }
  NxTLS* Owner() const { return owner.load(std::memory_order_relaxed); }
  // The registered readers (threads, not entries).
  u32 RegisteredReaders() const { return GateReaders(gate_.load(std::memory_order_acquire)); }

 protected:
  // The per-thread record of this mutex: the reader entries in the low
  // half, the writer level in the high half.
  static u32 RecordWriters(u32 record) { return record >> 16; }
  static u32 RecordReaders(u32 record) { return record & 0xFFFFu; }
  static u32 MakeRecord(u32 writerLevel, u32 readerEntries) {
    return (writerLevel << 16) | readerEntries;
  }
  // Ends the process unless the writer level equals `expected`.
  void CheckWriterLevel(u32 level, u32 expected) const;
  // A plain writer request over the thread's reader entries: logged and
  // shown; ends the process when the message box asks to. Otherwise the
  // caller goes on as with an upgrade for a while.
  static void ReportImplicitPropagation();
  // A plain writer end while the thread still holds reader entries.
  static void ReportImplicitLowering();

  // Registers the calling thread as a reader without any section when no
  // writer waits or writes; false when one does (nothing changed then).
  bool TryRegisterReader();
  // Registers a reader while a writer may wait. REQUIRES: the exclusive
  // section (no writer is past it meanwhile).
  void RegisterReader() { gate_.fetch_add(1, std::memory_order_acq_rel); }
  // Unregisters a reader; the last one wakes a writer that waits for them.
  void UnregisterReader() { AfterReadersLeft(gate_.fetch_sub(1, std::memory_order_acq_rel), 1); }
  // A writer (or upgrading reader) announced: no new first-time reader
  // registers without the exclusive section until WriterLeaves.
  // `wasReader`: the thread gives its registration up at the same step.
  void WriterAnnounces(bool wasReader);
  // The announced writer's end; `staysReader`: the thread is a registered
  // reader again at the same step. REQUIRES: the exclusive section.
  void WriterLeaves(bool staysReader);
  // Waits until no reader is registered. REQUIRES: the exclusive section.
  void WaitForNoReaders();

  NxCritSect* exclusive;   // "RW_Exclusive", held by the writer; owned
  std::atomic<u32> WriterLevel{0};
  std::atomic<NxTLS*> owner{nullptr};  // the writing thread
  std::atomic<i32> waitingReaders{0};
  std::atomic<i32> waitingWriters{0};

 private:
  // The gate: registered readers in the low half, announced writers (that
  // wait or write) in the high half.
  static constexpr u64 kGateWriter = u64{1} << 32;
  static u32 GateReaders(u64 gate) { return static_cast<u32>(gate); }
  static u32 GateWriters(u64 gate) { return static_cast<u32>(gate >> 32); }
  // Wakes the writer when the step from `before` (minus `left` readers)
  // left no reader registered while a writer is announced.
  void AfterReadersLeft(u64 before, u32 left);

  std::atomic<u64> gate_{0};
  // A writer waits here for the last registered reader.
  std::mutex drainLock_;
  std::condition_variable drained_;
};

#endif  // NX_INC_NXRWMUTEX_H_
