// The two threads of a multiplexed pipe. Both are self-deleting NxThreads
// counted in the pipe's resource watcher, so that the pipe's destructor can
// wait until both have ended. Each marks the pipe closed when it ends.
#ifndef NX_TRANSPORT_PIPE_THREADS_H_
#define NX_TRANSPORT_PIPE_THREADS_H_

#include "inc/internal/nxcommjob.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxpacket.h"
#include "inc/nxthread.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class MXPipe;
class MemFile;

// A job under reception: the total length its first header announced (its
// memory file grows as the data arrive).
class IncomingJob : public CommJob {
 public:
  IncomingJob() : CommJob(nullptr, nullptr) {}
  u32 total = 0;
};

// Reads the pipe's socket, puts packets together into jobs and hands the
// finished ones to the pipe's receive list. Its lists belong to its thread.
class Receiver : public NxThread {
 public:
  explicit Receiver(MXPipe* pipe);
  ~Receiver() override;
  void* Init(void* argument) override;
  void* Work(void* argument) override;
  void* Cleanup(void* argument) override;

  // Reads count bytes: first those read ahead, then a piece of less than
  // kReadAhead bytes by one read of as much as the socket holds (the rest
  // kept for the next call), a larger one straight into `buffer`. The
  // receive activity counter counts each read.
  int ReadLoop(u8* buffer, int count);
  // Marks the jobs under reception timed out and aborts every waiting caller
  // job with ERR_NXC_TIMEOUT.
  void TimeoutAllJobs();
  // REQUIRES: the caller holds the pipe's "readCS".
  int Receive(CommJob* job, int blocking);
  IncomingJob* GetJob();
  IncomingJob* FindStartedJob(u32 first, u32 second);
  int HasBeenReceived(u32 first, u32 second, u16& received);
  MemFile* FindUsableMemfile(u32 first, u32 second, u32 size);

 private:
  // 0 go on, 1 the receiver stops (protocol error, inconsistent data), or a
  // read error.
  int HandlePacket(const Packet& header, int headerLength);
  int CheckConnectionWord();
  int Skip(u32 count);
  // One read of at most count bytes into buffer (got may be 0: nothing
  // came within the socket's time-out, whose handler was asked).
  int ReadStep(u8* buffer, int count, int& got);
  // Reads count bytes, none of them ahead.
  int ReadExactly(u8* buffer, int count);

  static constexpr u32 kReadAhead = 16384;

  MXPipe* pipe;
  u8* readBuffer = nullptr;  // max(MTU, minimum packet size) bytes
  u32 readBufferSize = 0;
  u8* readAhead = nullptr;  // kReadAhead bytes; [aheadStart, aheadEnd) not used yet
  u32 aheadStart = 0;
  u32 aheadEnd = 0;
  u32 mtu = 0;
  u32 minPacket = 0;
  u32 maxPacket = 0;
  u32 format2 = 0;
  u32 lastSequence = 0;
  u32 maxJobSize = NX_PIPE_MAX_JOB_SIZE_DEFAULT;
  NxLinkedList* started = nullptr;   // jobs under reception
  NxLinkedList* freeList = nullptr;  // empty jobs
  u32 startedCount = 0;
};

// Takes queued jobs, writes them packet by packet in turn, and finishes each
// after its last packet. The jobs in flight are shells that stand, in order,
// for the jobs at the head of the pipe's send queue.
class Sender : public NxThread {
 public:
  explicit Sender(MXPipe* pipe);
  ~Sender() override;
  void* Init(void* argument) override;
  void* Work(void* argument) override;
  void* Cleanup(void* argument) override;

  // REQUIRES: the caller holds the pipe's "sendCS".
  int LoadNewJob(CommJob*& current);
  int NextJob(CommJob*& current);
  int FinishJob(CommJob*& current);

 private:
  MXPipe* pipe;
  NxLinkedList inFlight;  // shells; guarded by "sendCS"
  NxLinkedList freeShells;
};

#endif  // NX_TRANSPORT_PIPE_THREADS_H_
