/*
 * Carries events between a server action and the application of its client. The server's receiver
 * turns progress, information, broadcasts and watch notifications into jobs on the client's
 * communication; the client's receiver picks a reader by service code, ends the reading of the job
 * and then calls the application. A cancel travels back as a small job that the server looks for
 * while an action is pending. Both sides keep the outcome in the exception manager's last pending
 * answer, so a cancel stays in force for later events. Writers and readers must handle the fields
 * in the same order and under the same protocol tests.
 */
#include "clientserver/events.h"

#include <chrono>
#include <thread>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/serv_profile.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxprocess.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcmgr.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"
#include "inc/nxtransaction.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// Running modes in which an action goes on when its client has gone.
constexpr u16 kOutlivesClient = 0x81;
constexpr u32 kDefaultAnswerWait = 100;  // milliseconds
// With the default wait of 100 ms and this pause, a pending action peeks for an answer roughly 50
// times at most.
constexpr auto kPeekPause = std::chrono::milliseconds(2);
// A received record is registered to be read.
constexpr u16 kRegisterToRead = 4;

// Kept per thread, so a wait set for one request's thread leaves the pending actions of other
// threads as they are.
thread_local u32 tAnswerWait = kDefaultAnswerWait;
// Lets pending actions go to the client even when the exception manager does not ask for them.
thread_local bool tProgressToClient = false;
// Shared by the threads of the process. Relaxed order is enough, since it is a plain count and
// publishes no other data.
std::atomic<u64> gStrayJobs{0};

NxExcMgr* ManagerOf(NxBase* base) { return base != nullptr ? base->GetThisExcMgr() : nullptr; }

// Never gives null, because the result goes straight into %s of the trace lines.
const char* NameOf(NxProcess* process) {
  const char* name = process != nullptr ? process->GetProcessInfo(nullptr) : nullptr;
  return name != nullptr ? name : "";
}

// Writes one event job on the communication's asynchronous id with the
// fields `write` puts, keeping the thread's current job and last id of
// the work the caller is doing.
template <class Fields>
int SendAsyncEvent(NxCommunication* comm, u16 serviceCode, int returnCode, Fields write) {
  NxNixoComJob* saved = NxCommunication::SwapCurrentJob(nullptr);
  const u32 savedId = NxCommunication::LastID(0);
  NxNixoComJob* event = nullptr;
  unsigned id = comm->AsyncID();
  int rc = comm->StartWriting(event, &id, 0, 1, 0);
  if (rc == 0) {
    event->Job()->SetService(NxSERVICE_EVENT_RECEIVER, 1, serviceCode);
    NxFieldWriter io(event);
    write(io);
    rc = io.rc;
  }
  if (rc == 0) {
    rc = comm->WriteMessage(event, returnCode, &id);
  } else if (event != nullptr) {
    // Reached only when a field failed after the job was started: the half-filled job is given up,
    // not sent. If StartWriting left no job, there is nothing to end.
    comm->EndWriting(event);
  }
  (void)NxCommunication::SwapCurrentJob(saved);
  (void)NxCommunication::LastID(savedId);
  return rc;
}

// An empty parameter set reaches the application as none.
NxParameterSet* NonEmpty(NxParameterSet* params) {
  const std::string* key = nullptr;
  const std::string* value = nullptr;
  // An answer of 0 for element 0 means that the set has at least one entry. The pointer returned
  // is the caller's own, so the set must outlive the call that it is handed to.
  return params->Element(0, key, value) == 0 ? params : nullptr;
}

// The reading of an event ends here, before the application is called.
void EndEvent(NxNixoComJob*& job) {
  if (job != nullptr) (void)job->Communication()->EndReading(job);
}

}  // namespace

// ---------------------------------------------------------------------------
// The server's receiver

NxServerExcept::NxServerExcept(NxBase* base) : NxExcept(base) { registrationId_ = 1; }

NxServerExcept::~NxServerExcept() = default;

void NxServerExcept::SetAnswerWait(u32 milliseconds) { tAnswerWait = milliseconds; }

// Returns the previous setting so that a caller can put it back after a nested use on the same
// thread.
bool NxServerExcept::SetProgressToClient(bool on) {
  const bool previous = tProgressToClient;
  tProgressToClient = on;
  return previous;
}
u32 NxServerExcept::AnswerWait() { return tAnswerWait; }
u64 NxServerExcept::StrayJobs() { return gStrayJobs.load(std::memory_order_relaxed); }

bool NxServerExcept::Active() const {
  return database_ != nullptr && ActionEventsDelivered();
}

NxCommunication* NxServerExcept::ServingCommunication(NxProcess*& process) {
  // The process is handed out even when it has no communication, so callers must test the returned
  // pointer and not the process.
  process = NxGetCurrentProcess();
  return CommunicationOf(process);
}

NxCommunication* NxServerExcept::CommunicationOf(NxProcess* process) {
  // The cast gives null for a null process as well as for one that is not a client, so both end as
  // "no communication".
  auto* client = dynamic_cast<NxClient*>(process);
  return client != nullptr ? client->Messaging() : nullptr;
}

// The server sends no message at the start or end of an action; progress reaches the client
// through ActionPending only.
int NxServerExcept::ActionStarting() { return 0; }
int NxServerExcept::ActionTerminated() { return 0; }

// Answers whether the running action may go on. It checks for a lost client first, then for a
// cancel already recorded, and only then sends the progress and waits a limited time for an
// answer. Without an answer in that time the result is 0, so a slow client delays the action but
// does not stop it.
int NxServerExcept::ActionPending(short progress) {
  NxExcMgr* manager = ManagerOf(database_);
  const int recorded = manager != nullptr ? static_cast<int>(manager->GetLastPendingAnswer()) : 0;
  const bool outlives = database_ != nullptr && (database_->GetRunningMode() & kOutlivesClient) != 0;
  NxProcess* process = nullptr;
  NxCommunication* comm = ServingCommunication(process);
  // Tested before the database and the event settings, so a lost client is noticed even when no
  // progress would be sent. A running mode with bit 0x1 or 0x80 set answers 0 and goes on; other
  // modes end with ERR_NXC_DISCONNECT. A recorded cancel skips this test.
  if (comm != nullptr && recorded != NxACTION_CANCELLED && !comm->IsPipeActive()) {
    return outlives ? 0 : ERR_NXC_DISCONNECT;
  }
  if (database_ == nullptr) return recorded;
  int answer = recorded;
  if (ActionEventsDelivered()) {
    // A cancel is sticky: once recorded, it is answered here without asking the client again.
    if (recorded == NxACTION_CANCELLED) return NxACTION_CANCELLED;
    if (manager == nullptr || comm == nullptr) return 0;
    if (!manager->WantsPendingActions() && !tProgressToClient) return 0;
    if (NxMainServer::Verbose() > 4) {
      NxMainServer::Line("\n    Pending %d to %s[%u]", progress, NameOf(process),
                         process != nullptr ? process->SlotId() : 0u);
    }
    // The one value both goes to the client and sets the deadline below, so the two sides agree on
    // how long an answer counts.
    const u32 wait = tAnswerWait;
    NxNixoComJob* note = nullptr;
    // The progress goes out under the thread's last id. The same variable is passed to
    // WriteMessage and then to the peeks, so the answer is looked for under the id the message was
    // written with.
    unsigned id = NxCommunication::LastID(0);
    int rc = comm->StartWriting(note, &id, 0, 0, 0);
    if (rc < 0) return rc;
    note->Job()->SetService(NxSERVICE_INFORMATION, registrationId_, NxSC_EVENT_ACTION_PENDING);
    NxFieldWriter io(note);
    i16 value = progress;
    io.I16(value);
    u32 waitField = wait;
    // Older partners do not expect this field. ReadActionPending makes the same test, and the two
    // must change together.
    if (comm->GetPartnersProtocol() >= NxJOB_PROTOCOL_ANSWER_WAIT) io.U32(waitField);
    if (io.rc < 0) {
      comm->EndWriting(note);
      return io.rc;
    }
    rc = comm->WriteMessage(note, 0, &id);
    if (rc < 0) return outlives ? 0 : rc;
    answer = 0;
    // A steady clock, so that setting the system time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    for (;;) {
      NxNixoComJob* peeked = nullptr;
      unsigned peekId = id;
      rc = comm->PeekMessage(peeked, &peekId, 0);
      if (rc == 0 && peeked != nullptr) {
        // The service code is taken before EndReading, after which the job is no longer this
        // function's to look at.
        const bool cancel = peeked->Job()->ServiceCode() == NxSC_EVENT_CANCEL_ANSWER;
        (void)comm->EndReading(peeked);
        if (cancel) {
          // Recorded for the later calls, which then return at the cancel test above without
          // sending anything.
          manager->SetLastPendingAnswer(NxACTION_CANCELLED);
          answer = NxACTION_CANCELLED;
        } else {
          // A client's stray job must not stop the server: it is released
          // and the disturbed request fails.
          gStrayJobs.fetch_add(1, std::memory_order_relaxed);
          answer = ERR_NXC_PROTOCOL;
        }
        break;
      }
      // Only ERR_NXC_EMPTY before the deadline keeps the loop going. The time is tested after the
      // peek, so a wait of 0 still peeks once; with a wait of 5 ms and exact pauses of 2 ms the
      // peeks fall at 0, 2, 4 and 6 ms, and an answer found at 6 still counts.
      if (rc != ERR_NXC_EMPTY || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kPeekPause);
    }
    (void)NxCommunication::LastID(id);
  }
  if (answer < 0 && outlives) return 0;
  return answer;
}

// Sends the information under the id of the request being served and returns without waiting for
// an answer. It gives 0 when there is no client to tell, so callers need not test for one.
int NxServerExcept::Information(NxInformation& info) {
  if (!Active()) return 0;
  NxProcess* process = nullptr;
  NxCommunication* comm = ServingCommunication(process);
  if (comm == nullptr) return 0;
  if (NxMainServer::Verbose() > 4) {
    NxMainServer::Line("\n\tInform %s[%u] with %d;", NameOf(process),
                       process != nullptr ? process->SlotId() : 0u, info.code);
  }
  NxNixoComJob* note = nullptr;
  unsigned id = NxCommunication::LastID(0);
  int rc = comm->StartWriting(note, &id, 0, 0, 0);
  if (rc < 0) return rc;
  note->Job()->SetService(NxSERVICE_INFORMATION, registrationId_, NxSC_EVENT_INFORMATION);
  NxFieldWriter io(note);
  i32 code = info.code;
  io.I32(code);
  io.Str(info.message);
  io.Str(info.argument);
  // The parameters travel only from protocol 0x900 on; ReadInformation applies the same limit.
  if (io.rc == 0 && comm->GetPartnersProtocol() >= 0x900) {
    io.rc = note->PutData(static_cast<const NxParameterSet*>(info.reserved));
  }
  if (io.rc < 0) {
    comm->EndWriting(note);
    return io.rc;
  }
  rc = comm->WriteMessage(note, 0, &id);
  (void)NxCommunication::LastID(id);
  return rc;
}

// The receiver may be any client, not just the one this thread serves. The job therefore goes out
// on that client's asynchronous id, and SendAsyncEvent restores the thread's own job and last id
// afterwards.
int NxServerExcept::Broadcast2Client(NxProcess* process, const NxDBBroadcast* broadcast) {
  if (!Active() || process == nullptr || broadcast == nullptr) return 0;
  NxCommunication* comm = CommunicationOf(process);
  if (comm == nullptr) return 0;
  if (NxMainServer::Verbose() > 4) {
    NxMainServer::Line("\n\tBroadcast to %s[%u] with %s;", NameOf(process), process->SlotId(),
                       broadcast->message.StrGet() != nullptr ? broadcast->message.StrGet() : "");
  }
  NxDBBroadcast note = *broadcast;
  return SendAsyncEvent(comm, NxSC_EVENT_BROADCAST, 0, [&note](NxFieldWriter& io) {
    // The note's id leads the job; ReadBroadcast refuses any other value with
    // ERR_NX_ILLEGAL_PARAMETER.
    u16 noteId = NxDBBroadcast::ID;
    io.U16(noteId);
    io.I32(note.code);
    io.Str(note.message);
    io.Str(note.argument);
    if (io.rc == 0) io.rc = io.Job()->PutData(static_cast<const NxParameterSet*>(note.reserved));
    io.Str(note.origin);
    io.U32(note.flags);
    io.U32(note.action);
  });
}

// Finds the clients through the database's transaction resources. A client can own several, so
// those already served are remembered: with owners A, B, A the note goes once to A and once to B.
// The answer is that of the last send tried, or 0 when there was none.
int NxServerExcept::Broadcast(NxDBBroadcast& broadcast) {
  if (!Active()) return 0;
  int result = 0;
  std::vector<const NxClient*> sent;
  for (u32 i = 0;; ++i) {
    NxTransactionResource* resource = database_->GetTransactionResource(i);
    if (resource == nullptr) break;
    NxTransaction* owner = resource->GetOwner();
    const NxClient* client = owner != nullptr ? owner->GetClient() : nullptr;
    if (client == nullptr) continue;
    bool already = false;
    for (const NxClient* done : sent) already = already || done == client;
    if (already) continue;
    result = Broadcast2Client(const_cast<NxClient*>(client), &broadcast);
    // Only a successful send is remembered, so a client whose send failed is tried again at its
    // next resource.
    if (result >= 0) sent.push_back(client);
  }
  return result;
}

// Gives the client that owns the watching transaction, and the server id of that transaction, by
// which the client finds it again. A null transaction gives null and the id 0.
NxProcess* NxServerExcept::WatcherOf(const NxTransaction* t, u64& transactionId) {
  transactionId = t != nullptr ? t->GetServerTransaction(database_) : 0;
  const NxClient* client = t != nullptr ? t->GetClient() : nullptr;
  return const_cast<NxClient*>(client);
}

// Tells the client of the watching transaction about a changed object. The head describes the
// object and the watch, an update adds the record, and the tail names the client and transaction
// that caused the change. ReadWatch takes them in this order.
int NxServerExcept::Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* spec,
                          NxPersClassBuffer* buffer) {
  if (!Active() || t == nullptr || note == nullptr || spec == nullptr) return 0;
  NxWatchEventHead head;
  NxProcess* process = WatcherOf(t, head.watching);
  NxCommunication* comm = process != nullptr ? CommunicationOf(process) : nullptr;
  if (comm == nullptr) return 0;
  head.object = note->object;
  head.from = note->target;
  head.kind = note->kind;
  head.watchMode = spec->mode;
  head.watchDepth = spec->depth;
  head.origin = spec->originid;
  head.lockMode = note->lockMode;
  head.depth = note->depth;
  // An update without its record goes as the store it also is: the
  // client reads a record behind every update.
  NxBufInfo* record = buffer != nullptr ? buffer->GetBufInfo() : nullptr;
  if (head.kind == NxWATCH_UPDATE && record == nullptr) head.kind = NxWATCH_STORE;
  NxWatchEventTail tail;
  // The lookup that makes no default transaction is used; without a causing transaction the tail
  // keeps its initial values.
  if (NxTransactionResource* causing = database_->GetCurrentTransactionResourceNoDefault()) {
    const NxTransaction* owner = causing->GetOwner();
    const NxClient* client = owner != nullptr ? owner->GetClient() : nullptr;
    if (client != nullptr) tail.processId = client->SlotId();
    tail.transactionId = causing->GetServerTransaction();
  }
  if (NxMainServer::Verbose() > 9) {
    NxMainServer::Line("\n\tNotify of %swith %u to %s[%u] 0x%llx; ",
                       NxRefTraceText(head.object, head.depth).c_str(), head.kind, NameOf(process),
                       process->SlotId(), static_cast<unsigned long long>(head.watching));
  } else if (NxMainServer::Verbose() > 4) {
    NxMainServer::Line("\n\tNotify of %swith %u to %s[%u];",
                       NxRefTraceText(head.object, head.depth).c_str(), head.kind, NameOf(process),
                       process->SlotId());
  }
  const int partner = comm->GetPartnersProtocol();
  const int rc = SendAsyncEvent(comm, NxSC_EVENT_WATCH_NOTIFICATION, 0, [&](NxFieldWriter& io) {
    head.Transfer(io, partner);
    // The record is not null here, since an update without one was turned into a store above. The
    // link word goes first because the reader needs it to register the record before it can take
    // the data.
    if (head.kind == NxWATCH_UPDATE) {
      i16 link = static_cast<i16>(record->GetLinkWord());
      io.I16(link);
      if (io.rc == 0) io.rc = io.Job()->PutDataBuf(buffer);
    }
    tail.Transfer(io, partner);
  });
  if (rc >= 0) Statistics()->IncServerNotifications();
  return rc;
}

// ---------------------------------------------------------------------------
// The client's receiver

NxClientExcept::NxClientExcept(NxBase* base) : NxLocalExcept(base) { registrationId_ = 1; }

NxClientExcept::~NxClientExcept() = default;

// Reads one event and hands it to the application. The reader count is raised before the reading
// and lowered after it; if raising it fails, the job is still ended, so it does not stay open on
// the communication.
int NxClientExcept::Serve(NxTransaction*, NxNixoComJob*& job, int& result) {
  result = 0;
  if (job == nullptr) return 0;
  const int counted = readers_.IncrementCounter();
  if (counted < 0) {
    EndEvent(job);
    return counted;
  }
  int rc = 0;
  switch (job->Job()->ServiceCode()) {
    case NxSC_EVENT_ACTION_STARTING: rc = ReadActionStarting(job); break;
    case NxSC_EVENT_ACTION_PENDING: rc = ReadActionPending(job); break;
    case NxSC_EVENT_ACTION_TERMINATED: rc = ReadActionTerminated(job); break;
    case NxSC_EVENT_WATCH_NOTIFICATION: rc = ReadWatch(job); break;
    case NxSC_EVENT_ASYNCHRONOUS_ERROR: rc = ReadAsyncError(job); break;
    case NxSC_EVENT_BROADCAST: rc = ReadBroadcast(job); break;
    case NxSC_EVENT_INFORMATION: rc = ReadInformation(job); break;
    default: rc = ERR_NXC_NO_SERVICE; break;
  }
  // Needed for an unknown service code, whose job no reader has ended.
  EndEvent(job);
  (void)readers_.DecrementCounter();
  return rc;
}

// Calls the application unless an earlier event was already answered with a cancel, and records
// the new answer. ReadInformation and ReadBroadcast go through here, so after a cancel neither
// calls its handler.
template <class Call>
int NxClientExcept::Deliver(Call call) {
  NxExcMgr* manager = ManagerOf(database_);
  if (manager != nullptr &&
      manager->GetLastPendingAnswer() == static_cast<u32>(NxACTION_CANCELLED)) {
    return NxACTION_CANCELLED;
  }
  const int answer = call();
  if (manager != nullptr) manager->SetLastPendingAnswer(static_cast<u32>(answer));
  return answer;
}

// Writes the cancel under the event's own id and object, since the waiting server peeks under the
// id it wrote the event with.
int NxClientExcept::SendCancel(NxCommunication* comm, u32 eventId, u64 eventObject) {
  NxNixoComJob* answer = nullptr;
  unsigned id = eventId;
  int rc = comm->StartWriting(answer, &id, 0, 0, 0);
  if (rc < 0) return rc;
  answer->Job()->SetService(serviceKind_, eventObject, NxSC_EVENT_CANCEL_ANSWER);
  return comm->WriteMessage(answer, 0, &id);
}

int NxClientExcept::ReadActionStarting(NxNixoComJob*& job) {
  EndEvent(job);
  NxExcMgr* manager = ManagerOf(database_);
  if (manager == nullptr || !ActionEvents()) return 0;
  // Cleared before the application is called, so that a cancel of the previous action does not
  // silence the events of this one.
  manager->SetLastPendingAnswer(0);
  return manager->ActionStarting();
}

int NxClientExcept::ReadActionTerminated(NxNixoComJob*& job) {
  EndEvent(job);
  NxExcMgr* manager = ManagerOf(database_);
  return manager != nullptr && ActionEvents() ? manager->ActionTerminated() : 0;
}

int NxClientExcept::ReadActionPending(NxNixoComJob*& job) {
  NxCommunication* comm = job->Communication();
  NxFieldReader io(job);
  i16 progress = 0;
  u32 wait = 0;
  io.I16(progress);
  if (comm->GetPartnersProtocol() >= NxJOB_PROTOCOL_ANSWER_WAIT) io.U32(wait);
  // The id and the object are copied while the job is still open; the cancel below needs them
  // after the reading has ended.
  const u32 eventId = job->Job()->FirstID();
  const u64 eventObject = job->Job()->RegisteredObjectId();
  EndEvent(job);
  if (io.rc < 0) return io.rc;
  NxExcMgr* manager = ManagerOf(database_);
  if (manager == nullptr || !ActionEvents()) return 0;
  if (manager->GetLastPendingAnswer() == static_cast<u32>(NxACTION_CANCELLED)) {
    return NxACTION_CANCELLED;
  }
  const int answer = manager->ActionPending(progress);
  manager->SetLastPendingAnswer(static_cast<u32>(answer));
  // Only a cancel is sent back. For any other answer the server hears nothing and takes the
  // silence as leave to go on.
  if (answer != NxACTION_CANCELLED) return answer;
  const int rc = SendCancel(comm, eventId, eventObject);
  return rc < 0 ? rc : answer;
}

int NxClientExcept::ReadInformation(NxNixoComJob*& job) {
  NxCommunication* comm = job->Communication();
  NxFieldReader io(job);
  NxInformation note;
  io.I32(note.code);
  io.Str(note.message);
  io.Str(note.argument);
  // Lives until the function returns, because the note only points to it while the application
  // looks at it.
  auto params = std::make_unique<NxParameterSet>();
  if (comm->GetPartnersProtocol() >= 0x900) io.Params(*params);
  const u32 eventId = job->Job()->FirstID();
  const u64 eventObject = job->Job()->RegisteredObjectId();
  EndEvent(job);
  if (io.rc < 0) return io.rc;
  note.reserved = NonEmpty(params.get());
  const int answer = Deliver([this, &note] { return Information(note); });
  if (answer != NxACTION_CANCELLED) return answer;
  const int rc = SendCancel(comm, eventId, eventObject);
  return rc < 0 ? rc : answer;
}

int NxClientExcept::ReadBroadcast(NxNixoComJob*& job) {
  NxFieldReader io(job);
  u16 noteId = 0;
  NxDBBroadcast note(0, 0);
  auto params = std::make_unique<NxParameterSet>();
  io.U16(noteId);
  io.I32(note.code);
  io.Str(note.message);
  io.Str(note.argument);
  io.Params(*params);
  io.Str(note.origin);
  io.U32(note.flags);
  io.U32(note.action);
  // Ended before the checks, so that a failed read or a wrong note id also releases the job.
  EndEvent(job);
  if (io.rc < 0) return io.rc;
  if (noteId != NxDBBroadcast::ID) return ERR_NX_ILLEGAL_PARAMETER;
  note.reserved = NonEmpty(params.get());
  return Deliver([this, &note] { return Broadcast(note); });
}

int NxClientExcept::ReadAsyncError(NxNixoComJob*& job) {
  NxFieldReader io(job);
  u32 jobId = 0;
  u32 opCode = 0;
  i32 error = 0;
  io.U32(jobId);
  io.U32(opCode);
  io.I32(error);
  EndEvent(job);
  // Only an error that was read whole is recorded and switches the action events off. If the
  // reading itself failed, the manager is called with 0 and the read error is returned instead.
  if (io.rc == 0 && error < 0) {
    flags &= ~NxEXCEPT_ACTION_EVENTS;
    lastAsyncError_.store(error, std::memory_order_relaxed);
  }
  NxExcMgr* manager = ManagerOf(database_);
  if (manager == nullptr) return io.rc;
  const int rc = manager->Error(io.rc == 0 ? error : 0);
  return io.rc < 0 ? io.rc : rc;
}

// Finds the watching transaction by its server id, reads the record of an update into a local
// buffer, and calls the application once the job is ended. If no transaction matches, the event is
// read and dropped.
int NxClientExcept::ReadWatch(NxNixoComJob*& job) {
  const int partner = job->Communication()->GetPartnersProtocol();
  NxFieldReader io(job);
  NxWatchEventHead head;
  head.Transfer(io, partner);
  NxTransactionResource* watching = nullptr;
  std::unique_ptr<NxPersClassBuffer> record;
  NxWatchEventTail tail;
  if (io.rc == 0 && database_ != nullptr) {
    // Its scope covers the search and the reading of the record, and closes before Watch is
    // called, so the application does not run under it.
    MTXChecker writer("NxClientExcept::ReadWatch", NxMTX_EXCLUSIVE, database_);
    for (u32 i = 0; watching == nullptr; ++i) {
      NxTransactionResource* resource = database_->GetTransactionResource(i);
      if (resource == nullptr) break;
      if (resource->GetServerTransaction() == head.watching) watching = resource;
    }
    // Never the default transaction: making it would send a request from
    // the event reader.
    NxTransactionResource* holder =
        watching != nullptr ? watching : database_->GetCurrentTransactionResourceNoDefault();
    if (head.kind == NxWATCH_UPDATE) {
      i16 link = 0;
      io.I16(link);
      // Only an update needs a holder, as its record must be registered with some transaction
      // resource. The current one serves to take the data off the job even when the watcher is not
      // found.
      if (holder == nullptr && io.rc == 0) io.rc = ERR_NX_TRANSACTION_NO_RESOURCE;
      if (io.rc == 0) {
        record = std::make_unique<NxPersClassBuffer>(holder, NxFLAT);
        u16 registered = 0;
        u16 found = 0;
        NxObjId id = head.object.oid;
        io.rc = record->Register(registered, id, found, link, kRegisterToRead);
        if (io.rc == ERR_NX_ALREADY_DELETED) io.rc = 0;  // the record comes now
      }
      if (io.rc == 0) io.rc = job->GetDataBuf(record.get());
    }
    tail.Transfer(io, partner);
  }
  EndEvent(job);
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  // Both exits below call this, so the wait mark does not stay on the record's buffer. It does
  // nothing when no record was read.
  auto release = [&] {
    if (NxBufInfo* held = record != nullptr ? record->GetBufInfo() : nullptr) {
      held->ClrWaitForOtherThreads(tls);
    }
  };
  if (io.rc < 0 || watching == nullptr) {
    release();
    return io.rc;
  }
  NxClientId trigger(tail.processId, tail.transactionId);
  NxObjectNote note(head.object, head.from, head.kind, head.depth, head.lockMode, database_);
  // Points to a local, so the note's trigger is good only during the Watch call.
  note.trigger = &trigger;
  NxWatchSpec spec(head.watchMode, head.watchDepth);
  spec.originid = head.origin;
  const int rc = Watch(watching->GetOwner(), &note, &spec,
                       head.kind == NxWATCH_UPDATE ? record.get() : nullptr);
  release();
  return rc;
}

// ---------------------------------------------------------------------------
// The watch notification's fields

namespace {

// A server transaction id: 64 bits for partners from 0x1100 on, its low
// 32 bits before.
template <class Io>
void TransactionIdField(Io& io, int partner, u64& id) {
  // With partner 0x1000 the id 0x100000005 is sent as 5, and the reader gets 5; with partner
  // 0x1100 it arrives whole.
  if (partner > 0x10FF) {
    io.U64(id);
    return;
  }
  u32 narrow = static_cast<u32>(id);
  io.U32(narrow);
  id = narrow;
}

}  // namespace

// One body serves both directions, which keeps the order of writing and reading the same. A field
// added here needs a protocol test if older partners do not know it.
template <class Io>
int NxWatchEventHead::Transfer(Io& io, int partner) {
  auto depthMode = [&io](NxDepthMode& mode) {
    if (io.rc != 0) return;
    if constexpr (Io::kReading) {
      io.rc = io.Job()->GetData(mode);
    } else {
      io.rc = io.Job()->PutData(mode);
    }
  };
  io.Ref(object);
  io.Ref(from);
  io.U16(kind);
  io.U16(watchMode);
  depthMode(watchDepth);
  if (io.rc == 0) {
    if constexpr (Io::kReading) {
      io.rc = io.Job()->GetDataOriginId(origin);
    } else {
      io.rc = io.Job()->PutDataOriginId(origin);
    }
  }
  io.U16(lockMode);
  // For partners up to 0x4FF the id is not sent, and the reader keeps the value it started with.
  if (partner > 0x4FF) TransactionIdField(io, partner, watching);
  depthMode(depth);
  return io.rc;
}

template <class Io>
int NxWatchEventTail::Transfer(Io& io, int partner) {
  // Partners up to 0x505 have no tail. So 0x500 gets the watching id in the head but no cause,
  // 0x506 gets both with 32-bit transaction ids, and 0x1100 gets both with 64-bit ones.
  if (partner <= 0x505) return io.rc;
  io.U32(processId);
  TransactionIdField(io, partner, transactionId);
  return io.rc;
}

// The template bodies are in this source only, so other sources can link to just the versions
// instantiated here.
template NX_EXPORT int NxWatchEventHead::Transfer(NxFieldWriter&, int);
template NX_EXPORT int NxWatchEventHead::Transfer(NxFieldReader&, int);
template NX_EXPORT int NxWatchEventTail::Transfer(NxFieldWriter&, int);
template NX_EXPORT int NxWatchEventTail::Transfer(NxFieldReader&, int);

// ---------------------------------------------------------------------------
// The dispatchers

int NxClientEventDispatcher::Execute(NxNixoComJob*& job) {
  if (job == nullptr) return 0;
  NxCommunication* comm = job->Communication();
  NxBase* base = comm != nullptr ? comm->GetBase() : nullptr;
  NxExcept* except = base != nullptr ? base->GetExcept() : nullptr;
  // Without a database or receiver nobody can take the event; the job is left as it came, for the
  // caller.
  if (except == nullptr) return 0;
  NxTransactionResource* current = base->GetCurrentTransactionResourceNoDefault();
  int result = 0;
  const int rc = except->Serve(current != nullptr ? current->GetOwner() : nullptr, job, result);
  return rc < 0 ? rc : result;
}

// Takes no job: the cancel answers of clients are picked up by the peeks in
// NxServerExcept::ActionPending.
int NxServerEventDispatcher::Execute(NxNixoComJob*&) { return 0; }
