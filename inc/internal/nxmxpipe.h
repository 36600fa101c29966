// The multiplexed pipe: the communication that carries any number of
// transport jobs in both directions over one connection, cut into packets
// by its sender thread and put together by its receiver thread; the
// process-wide table of pipes; the keep-alive thread that pings idle pipes
// and closes silent ones.
//
// Locks, in the order they may be taken: "allMXPipes" (the table and every
// pipe's reference count) before a pipe's "readCS" (receive list, free
// jobs, id counter, the close by the receiver or keep-alive) or "sendCS"
// (send queue, the sender's jobs in flight, send statistics, the close by
// the sender); "socketGuard" (one packet being built and written) before
// "sendCS". "JobsCond" wakes the sender. Callers never hold "readCS" while
// they wait for a job.
#ifndef NX_INC_INTERNAL_NXMXPIPE_H_
#define NX_INC_INTERNAL_NXMXPIPE_H_

#include <atomic>

#include "inc/internal/nxcomm.h"
#include "inc/nxexport.h"
#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class CommJobList;
class Condition;
class NxCritSect;
class NxHashTable;
class NxLinkedList;
class NxTimer;
class Receiver;
class Sender;

// Pipe properties (SetProperty, GetProperty).
#define NX_PIPE_FORMAT2 1u
#define NX_PIPE_MAX_PACKET 2u
#define NX_PIPE_MIN_PACKET 3u
#define NX_PIPE_KEEP_ALIVE 4u
#define NX_PIPE_PING_INTERVAL 5u
#define NX_PIPE_CLOSE_TIMEOUT 6u
#define NX_PIPE_PRIORITY 7u
#define NX_PIPE_TRACE_KEEP_ALIVE 8u
#define NX_PIPE_DICTIONARY 9u
#define NX_PIPE_ASYNC_ID 16u

// Bits of the pipe's flag word.
#define NX_PIPE_FLAG_FORMAT2 0x1u
#define NX_PIPE_FLAG_TRACE_KEEP_ALIVE 0x8u

// Who closes a pipe.
enum NxPipeCloseCaller { NxCloseBySender = 0, NxCloseByReceiver = 1, NxCloseByUser = 2,
                         NxCloseByKeepAlive = 3 };

// The largest announced job length a receiver accepts when the key
// "nxMaxJobSize" (bytes) is absent, and the jobs one pipe may have under
// reception at once.
#define NX_PIPE_MAX_JOB_SIZE_DEFAULT 0x40000000
#define NX_PIPE_MAX_JOBS_IN_RECEPTION 1024u

// A wait without limit (keep-alive).
#define NX_KEEP_ALIVE_UNLIMITED 0xFFFFFFFFu

class NX_EXPORT MXPipe : public Communication {
 public:
  // direction 1 for a pipe made by Connect; simple: no lists, locks or
  // threads. result receives 0 or the construction's error (the state is
  // then 3). Takes the connection.
  MXPipe(Connection* connection, u32 direction, int simple, const char* host,
         const char* serverName, u16 replication, int& result);
  ~MXPipe() override;

  int Release() override;
  bool IsConnected() override;
  int Send(CommJob* job, int blocking) override;
  int Receive(CommJob* job, int blocking) override;
  int HasBeenReceived(u32 first, u32 second, u16& received) override;
  int ForceClose() override;
  int HandleNetworkInput() override;
  int SetProperty(u32 id, char* text, u32 value) override;
  int GetProperty(u32 id, char* text, u32& value) override;
  u32 NextID() override;

  // One packet of the job (none: a ping when nothing was written since
  // the keep-alive's last look); finished = 1 after its last packet or a
  // failed write.
  int PerformSending(CommJob* job, int& finished);
  // Writes all bytes; ERR_NXC_DISCONNECT once the pipe is closed.
  int WriteLoop(const u8* buffer, int count);
  void MarkAsClosed(NxPipeCloseCaller caller);
  // One keep-alive check: value comes in as the elapsed milliseconds and
  // goes out as the wait this pipe wants.
  int HandleKeepAlive(u32& value);
  // Send side: every queued job is aborted with ERR_NXC_TIMEOUT.
  void TimeoutAllJobs();
  void WakeUpSender();
  void WakeUpReceiver();
  void WakeUpAllUserWaitingForSender();
  void WakeUpAllUserWaitingForReceiver();
  void GetConfiguration(u32& minimum, u32& maximum, u32& format2);

  // For diagnostics and tests.
  CommJobList* ReceiveList() const { return receiveList; }
  NxLinkedList* SendQueue() const { return sendQueue; }
  NxCritSect* SendSection() const { return sendCS; }
  u32 SendActivity() const { return sendActivity.load(std::memory_order_relaxed); }
  u32 ReceiveActivity() const { return receiveActivity.load(std::memory_order_relaxed); }
  bool SendsFormat2() const { return (flags.load() & NX_PIPE_FLAG_FORMAT2) != 0; }
  bool HasThreads() const;
  // A simple pipe is open once it is made.
  void SetOpen() { state.store(NX_COMM_OPEN); }

 private:
  friend class Receiver;
  friend class Sender;
  friend class NxAllMXPipes;

  int MakeParts();
  int StartThreads(int priorityValue, int& result);
  int _Send(CommJob* job, int& blocking);
  int WritePing();
  int CloseReceivingSocket();
  // Empties the send queue: self-deleting jobs are deleted, the others
  // aborted with code.
  void ReleaseSendQueue(int code);
  void SetState1();

  int simple;
  CommJobList* receiveList = nullptr;  // owned; guarded by readCS
  NxLinkedList* freeJobs = nullptr;    // owned; guarded by readCS
  NxLinkedList* sendQueue = nullptr;   // owned; guarded by sendCS
  Condition* jobsCond = nullptr;       // "JobsCond", owned
  NxCritSect* readCS = nullptr;        // owned
  NxCritSect* sendCS = nullptr;        // owned
  NxCritSect* socketGuard = nullptr;   // owned
  u8* sendBuffer = nullptr;            // owned; guarded by socketGuard
  u32 sendBufferSize = 0;
  u32 sequence = 0;                    // guarded by socketGuard
  // Packet sizes read at construction.
  u32 minPacket = 0;
  u32 maxPacket = 0;
  u32 blockSize = 0;
  u32 priority = static_cast<u32>(-3);
  Receiver* receiver = nullptr;        // self-deleting; guarded by readCS
  Sender* sender = nullptr;            // self-deleting; guarded by sendCS
  // Properties 2 and 3.
  std::atomic<u32> maxPacketProperty;
  std::atomic<u32> minPacketProperty;
  // Keep-alive: properties 4 to 6, then what the keep-alive thread alone
  // keeps, then the two activity counters the pipe's threads advance.
  std::atomic<u16> keepAliveActive{0};
  std::atomic<u32> pingInterval{0};
  std::atomic<u32> closeTimeout{0};
  u32 sendIdle = 0;
  u32 receiveIdle = 0;
  std::atomic<u32> sendSeen{0};
  u32 receiveSeen = 0;
  std::atomic<u32> sendActivity{1};
  std::atomic<u32> receiveActivity{1};
  std::atomic<u16> flags2{0};  // bit 0: dictionary connection
};

// The process-wide table of pipes, keyed by the pipe's address. Walking and
// changing it happen under "allMXPipes" only.
class NX_EXPORT NxAllMXPipes {
 public:
  NxAllMXPipes();
  ~NxAllMXPipes();
  // 0, or the table's negative code.
  int Add(MXPipe* pipe);
  // 0, or negative when the pipe was not there.
  int Remove(MXPipe* pipe);
  MXPipe* First();
  MXPipe* Next();
  u32 Count() const { return count; }

  NxAllMXPipes(const NxAllMXPipes&) = delete;
  NxAllMXPipes& operator=(const NxAllMXPipes&) = delete;

 private:
  NxHashTable* table;
  void* iterator;  // the table's one iterator
  u32 count = 0;
};

// The one keep-alive thread of the process.
class NX_EXPORT NxKeepAliveThread : public NxThread {
 public:
  explicit NxKeepAliveThread(NxResourceWatcher* watcher);
  ~NxKeepAliveThread() override;
  void* Init(void* argument) override;
  void* Work(void* argument) override;
  void* Cleanup(void* argument) override;
  // Stores the stop flag and wakes the thread.
  void WakeUp(u16 stop);
  // How often the thread woke up so far (for tests and diagnostics).
  u32 Wakeups() const { return wakeups.load(std::memory_order_relaxed); }

 private:
  Condition* keepAliveCond;  // "KeepAliveCond", owned
  NxTimer* timer;            // owned
  std::atomic<u16> stopFlag{0};
  std::atomic<u32> wakeups{0};
};

// Wakes the keep-alive thread (stop 1 also ends it).
NX_EXPORT void WakeUpKeepAliveThread(u16 stop);
// 2 close silent pipes, 1 unless a debugger is attached, else never.
NX_EXPORT void ControlSocketCloseWhenDebugging(int value);
NX_EXPORT int AllowClose();

// The transport's process-wide state, made by Communication::Init.
NX_EXPORT NxCritSect* NxAllMXPipesSection();   // "allMXPipes"
NX_EXPORT NxAllMXPipes* NxAllMXPipesTable();
NX_EXPORT NxKeepAliveThread* NxKeepAlive();

#endif  // NX_INC_INTERNAL_NXMXPIPE_H_
