// The event receivers of a client/server database and the dispatchers
// that hand event jobs to them. On the server an NxServerExcept turns the
// database's events (progress, information, watch notifications,
// broadcasts) into event jobs for the right client; on the client an
// NxClientExcept reads those jobs and hands each event to the
// application's callbacks through the kernel's exception manager.
//
// Event jobs on the wire (service codes of service_codes.h):
//   0x6002 action pending  0xAA70, except's id   on the request's id
//   0x6004 cancel answer   0xAA60, event's id    on the event's id
//   0x6005 watch           0xAA60, 1             on the asynchronous id
//   0x6006 async error     0xAA60, 1             on the asynchronous id
//   0x6007 broadcast       0xAA60, 1             on the asynchronous id
//   0x6008 information     0xAA70, except's id   on the request's id
//
// Thread-safety: server events are written by the worker thread that runs
// the operation causing them; an asynchronous event saves and restores
// the target communication's current job and last id around its write.
// On the client the resource watcher counts the readers in progress.
#ifndef NX_CLIENTSERVER_EVENTS_H_
#define NX_CLIENTSERVER_EVENTS_H_

#include <atomic>
#include <memory>

#include "clientserver/communication.h"
#include "inc/nxcond.h"
#include "inc/nxexcept.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxClient;
class NxCommunication;
class NxDBBroadcast;
class NxInformation;
class NxProcess;
class NxTransaction;

// The fields of a watch notification before the object's record, in wire
// order; one Transfer serves both directions. The partner's protocol
// chooses the forms: the watch's object reference travels whole above
// 0x604 (before, its L part alone, read back as a callback id); the
// watching transaction is named above 0x4FF, as a u32 up to 0x10FF.
struct NX_EXPORT NxWatchEventHead {
  template <class Io>
  int Transfer(Io& io, int partner);

  NxRef object;          // the changed object
  NxRef from;            // the object the event came from
  u16 kind = 0;          // NxWATCH_UPDATE: the object's record follows
  u16 watchMode = 0;
  NxDepthMode watchDepth = NxFLAT;
  NxRef origin;          // the watch's object reference
  u16 lockMode = 1015;   // no lock
  u64 watching = 0;      // the watching transaction's server id
  NxDepthMode depth = NxFLAT;
};

// The tail of a watch notification (partners above 0x505): the process
// and the transaction that caused the event, 0 and 0 without one.
struct NX_EXPORT NxWatchEventTail {
  template <class Io>
  int Transfer(Io& io, int partner);

  u32 processId = 0;
  u64 transactionId = 0;
};

// The application's answer that cancels a running action.
constexpr int NxACTION_CANCELLED = 4;
// The first partner that sends the answer wait with a progress note.
constexpr int NxJOB_PROTOCOL_ANSWER_WAIT = 0x1101;

class NX_EXPORT NxServerExcept : public NxExcept {
 public:
  explicit NxServerExcept(NxBase* base);
  ~NxServerExcept() override;

  // Answers 0 and sends nothing.
  int ActionStarting() override;
  // Sends a progress note to the client being served and waits, at most
  // the thread's answer wait, for its cancel answer: 4 when it came, else
  // 0. A lost connection answers ERR_NXC_DISCONNECT (0 in the running
  // modes that outlive their client). Any other job the client sends on
  // the request's id is released and counted; the request answers
  // ERR_NXC_PROTOCOL.
  int ActionPending(short progress) override;
  // Answers 0 and sends nothing.
  int ActionTerminated() override;
  // A watch notification to the process owning the watching transaction.
  int Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* spec,
            NxPersClassBuffer* buffer) override;
  // An information note to the client being served.
  int Information(NxInformation& info) override;
  // The broadcast to every client process with a transaction on the
  // database, each process once: the last send's result.
  int Broadcast(NxDBBroadcast& broadcast) override;
  // One broadcast event to the process; 0 without communication.
  int Broadcast2Client(NxProcess* process, const NxDBBroadcast* broadcast);

  // The calling thread's wait for a cancel answer, in milliseconds
  // (100 unless set).
  static void SetAnswerWait(u32 milliseconds);
  // Whether the calling thread's request tells its client of its progress
  // even when the database's manager asks for none (a shell operation of
  // the client): the previous setting.
  static bool SetProgressToClient(bool on);
  static u32 AnswerWait();
  // Jobs other than a cancel answer met on a request's id.
  static u64 StrayJobs();

 protected:
  // The communication of the client that the calling thread serves, and
  // that process (null for either when there is none).
  virtual NxCommunication* ServingCommunication(NxProcess*& process);
  // A process's communication; null without one.
  virtual NxCommunication* CommunicationOf(NxProcess* process);
  // The process that owns a watching transaction and the transaction's
  // server id; null when it belongs to no client.
  virtual NxProcess* WatcherOf(const NxTransaction* t, u64& transactionId);

 private:
  bool Active() const;
};

class NX_EXPORT NxClientExcept : public NxLocalExcept {
 public:
  explicit NxClientExcept(NxBase* base);
  ~NxClientExcept() override;

  // Reads the event job the dispatcher hands over and delivers it:
  // `result` 0; the reader's result, ERR_NXC_NO_SERVICE for a code
  // without reader. The job is ended in every case.
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, int& result) override;

  // Each reads its fields from the job, ends the reading before it calls
  // the application, and answers the first error.
  int ReadActionStarting(NxNixoComJob*& job);
  int ReadActionPending(NxNixoComJob*& job);
  int ReadActionTerminated(NxNixoComJob*& job);
  int ReadWatch(NxNixoComJob*& job);
  int ReadAsyncError(NxNixoComJob*& job);
  int ReadBroadcast(NxNixoComJob*& job);
  int ReadInformation(NxNixoComJob*& job);

  int LastAsyncError() const { return lastAsyncError_.load(std::memory_order_relaxed); }
  // Counts the readers in progress: others may wait for none.
  NxLockableResourceWatcher& Readers() { return readers_; }

 private:
  // Cleared by an asynchronous error: no further action callbacks.
  bool ActionEvents() const { return (flags & NxEXCEPT_ACTION_EVENTS) != 0; }
  // Calls the application unless the action is cancelled (4 then), and
  // records its answer.
  template <class Call>
  int Deliver(Call call);
  // Sends the cancel answer on the event's id.
  int SendCancel(NxCommunication* comm, u32 eventId, u64 eventObject);

  NxLockableResourceWatcher readers_;
  std::atomic<int> lastAsyncError_{0};
};

// Hands an event job to the except of the job's database, in that
// database's current transaction; 0 without an except.
class NX_EXPORT NxClientEventDispatcher : public NxEventDispatcher {
 public:
  int Execute(NxNixoComJob*& job) override;
};

// The server reads no events: answers 0 and does nothing.
class NX_EXPORT NxServerEventDispatcher : public NxEventDispatcher {
 public:
  int Execute(NxNixoComJob*& job) override;
};

#endif  // NX_CLIENTSERVER_EVENTS_H_
