// Client worker threads and the serving of one job (DoWork), and the
// making of client processes.
#include "clientserver/client_worker_thread.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/events.h"
#include "clientserver/internal_clients.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/serv_profile.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxbase.h"
#include "inc/nxinit.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxservcons.h"
#include "inc/tools/nxservercallctx.h"
#include "inc/tools/nxstatistics.h"

namespace {

// Records a client's cancel answer with its current database, where the
// request waiting for it looks first.
void NoteCancelAnswer(NxClient* client) {
  // Any missing link in the chain from client to exception manager leaves the answer unrecorded,
  // without an error. That covers a null client and one with no database open.
  NxClientDBEntry* entry = client != nullptr ? client->GetClientDBEntry() : nullptr;
  NxBase* base = entry != nullptr ? entry->base : nullptr;
  NxExcMgr* manager = base != nullptr ? base->GetThisExcMgr() : nullptr;
  if (manager != nullptr) manager->SetLastPendingAnswer(static_cast<u32>(NxACTION_CANCELLED));
}


constexpr int kPartnerNameSize = 300;
constexpr char kDeadClient[] = "<dead client>";

// Raised by every worker for every job read.
std::atomic<u32> g_lineNumber{0};

// The steady clock does not jump when the system time is set, so the difference of two readings is
// a true duration. A single reading has no meaning as a date.
u64 NowNanoseconds() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

const char* StateName(u32 state) {
  static const char* const kNames[] = {"NxCS_NONE", "NxCS_STARTREADING", "NxCS_READ",
                                       "NxCS_WRITE", "NxCS_ERROR", "NxCS_TIMEDOUT"};
  // A state past the end of the table reads as NxCS_NONE: with six names, 5 gives NxCS_TIMEDOUT
  // and 6 gives NxCS_NONE.
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : kNames[0];
}

// The one section of concurrency level 4, entered for the rest of a job.
NxCritSect* OneSection() {
  // Null means that jobs are not serialized here, so the caller tests the result before both Begin
  // and Exit.
  NxThreadMgr* threads = NxRoot::ThreadMgr();
  if (threads == nullptr || !threads->HasOneCS()) return nullptr;
  return threads->GetCriticalSection(0, 0);
}

void StampUtc(NxServerCallCtx& ctx) {
  // The clock is read once, so the seconds and the milliseconds belong to the same instant.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  ctx.stamped = true;
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become year 2024, month 1.
  ctx.year = static_cast<u16>(utc.tm_year + 1900);
  ctx.month = static_cast<u8>(utc.tm_mon + 1);
  ctx.day = static_cast<u8>(utc.tm_mday);
  ctx.hour = static_cast<u8>(utc.tm_hour);
  ctx.minute = static_cast<u8>(utc.tm_min);
  ctx.second = static_cast<u8>(utc.tm_sec);
  ctx.millisecond = static_cast<u16>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
}

}  // namespace

NxClientWorkerThread::NxClientWorkerThread(NxMainServer* mainServer, NxClient* served,
                                           NxResourceWatcher* watcher)
    : NxThread("Client", "NxMainServer", 1),
      server(mainServer),
      communication(served->GetCommunication()),
      client(served) {
  SetThreadCounter(watcher);
}

// Cleanup has already freed and cleared the name when it ran. This delete serves a thread
// destroyed without it, such as one whose start failed.
NxClientWorkerThread::~NxClientWorkerThread() { delete[] partnerName; }

void* NxClientWorkerThread::Init(void* /*argument*/) {
  (void)InitNIXOThread();  // a thread the kernel does not know still serves the client level
  // Running out of memory here is not fatal: the name is only used in console texts, which fall
  // back to kDeadClient.
  partnerName = new (std::nothrow) char[kPartnerNameSize];
  if (partnerName != nullptr) {
    // The fallback is written first, so the buffer holds a proper string even when there is no
    // live connection to ask.
    std::snprintf(partnerName, kPartnerNameSize, "%s", kDeadClient);
    if (communication != nullptr && communication->IsConnected()) {
      (void)communication->NamePartner(partnerName, kPartnerNameSize);
      // Ends the text inside the buffer, however much of it NamePartner filled.
      partnerName[kPartnerNameSize - 1] = '\0';
    }
  }
  smp_debug* debugger = GetDebugger();
  if (debugger != nullptr && debugger->GetMask() != 0 && NxMainServer::console != nullptr) {
    NxMainServer::ConsoleText("Client thread Serving for ",
                              partnerName != nullptr ? partnerName : kDeadClient);
  }
  return nullptr;
}

void* NxClientWorkerThread::Work(void* /*argument*/) {
  // DoWork compares this id with NxNO_THREAD_ID before it reads a job, and gives it back to the
  // client when the thread ends.
  threadId = client->GetThreadId();
  // DoWork takes the pointer by reference and sets it to null on the round that ends the thread,
  // hence a local copy rather than the member.
  NxProcess* process = client;
  // After the last DoWork the client may be gone: it is not touched again.
  while (communication != nullptr && server->DoWork(process, this) == 0) {
  }
  client = nullptr;
  return reinterpret_cast<void*>(1);
}

void* NxClientWorkerThread::Cleanup(void* /*argument*/) {
  smp_debug* debugger = GetDebugger();
  if (debugger != nullptr && debugger->GetMask() != 0 && NxMainServer::console != nullptr) {
    NxMainServer::ConsoleText("Client thread Cleanup for ",
                              partnerName != nullptr ? partnerName : kDeadClient);
  }
  delete[] partnerName;
  partnerName = nullptr;
  // The last job's kill took this thread's hold on the process away; the
  // process and its communication may be gone by now.
  (void)DeinitNIXOThread();
  return nullptr;
}

// Only ordinary and superuser clients get a worker thread here; the backup and versioning
// processes are returned without one. Null stands for an unknown type, lack of memory or a first
// worker that did not start.
NxProcess* NxMainServer::MakeNewProcess(Communication* communication, unsigned slotId,
                                        NxProcessType type) {
  if (type == NxPROCESS_EXTERNAL_BACKUP) {
    return new (std::nothrow) NxExternalBackupClient(pdbmgr, this, slotId);
  }
  if (type == NxPROCESS_ONLINE_VERSIONING) return new (std::nothrow) NxOVClient(pdbmgr, this, slotId);
  if (type != NxPROCESS_CLIENT && type != NxPROCESS_SUPERUSER) return nullptr;
  auto* client = new (std::nothrow) NxClient(communication, pdbmgr, pTM, this, slotId, type);
  if (client == nullptr) return nullptr;
  if (CreateClientWorkerThread(client) != 0) {
    // A failed creation has left no thread running on the client and its thread count restored, so
    // it can be deleted directly.
    delete client;
    return nullptr;
  }
  return client;
}

int NxMainServer::CreateClientWorkerThread(NxClient* client) {
  auto* thread = new (std::nothrow) NxClientWorkerThread(this, client, workerWatcher);
  if (thread == nullptr) return ERR_NX_MEMORY;
  // Zero leaves the thread's own stack size as it is.
  if (stackSize != 0) thread->SetStackSize(stackSize);
  thread->SetPriority(workerPriority);
  (void)client->IncThreadCount();
  // The count is raised before this call because the new thread may run, and even finish, before
  // Start returns. Its hold on the client must exist by then.
  const int rc = thread->Start(nullptr);
  if (rc != 0) {
    (void)client->DecThreadCount();
    // Without a successful start the object still belongs to this method. After one, the threads
    // library destroys it, so it must not be touched here.
    delete thread;
  }
  return rc;
}

// Serves one round for a worker: it adjusts the number of threads, reads a job, then serves or
// refuses it. Zero asks for another round; ERR_NXC_DISCONNECT, with process set to null, ends the
// thread. The branches set drop instead of returning, so every path leaves the section, restores
// the current process and updates the statistics. The casts require process to be an NxClient and
// thread its worker.
int NxMainServer::DoWork(NxProcess*& process, void* thread) {
  auto* worker = static_cast<NxClientWorkerThread*>(thread);
  auto* client = static_cast<NxClient*>(process);
  NxCommServer* messaging = client->Messaging();
  const unsigned slotId = client->SlotId();

  NxServerCallCtx ctx;
  ctx.clientId = slotId;
  ctx.verboseLevel = Verbose();
  const char* host = client->GetProcessInfo(nullptr);
  ctx.partnerHost = host != nullptr && host[0] != '\0' ? host : "unknown";
  NxProcess* previousProcess = NxCommServer::SetCurrentProcess(client);

  int result = 0;
  bool endThread = false;
  // A negative answer makes this worker the surplus one, and it leaves without reading. A positive
  // one starts another worker; if that fails, this one still serves its job.
  const int adjust = client->HowToAdjustThreadCount();
  if (adjust < 0) {
    endThread = true;
  } else if (adjust > 0 && CreateClientWorkerThread(client) != 0) {
    client->HandleFailedThreadStart();
    Line("Start of new worker thread has failed");
  }
  NxServProfileRecord& profile = worker->Profile();
  // The record is cleared for each round, because a zero lastMicroseconds later means that no
  // handler measured the job.
  profile = NxServProfileRecord{};
  profile.profileMode = ProfileMode();
  ctx.profile = profile.profileMode != 0 ? &profile : nullptr;
  if (!endThread && worker->ThreadId() == NxNO_THREAD_ID) {
    endThread = true;
    client->HandleFailedThreadStart();
    Line("Max number of worker thread (0xffff) for connection is reached");
  }

  NxNixoComJob* job = nullptr;
  NxCritSect* one = nullptr;
  NxTransaction* transaction = nullptr;
  bool unknownTransaction = false;
  bool toEventReceiver = false;
  if (!endThread) {
    unsigned anyId = 0;
    result = messaging->ReadMessage(job, &anyId, 0);
    ctx.result = result;
    if (TimeStampInServerLog.load(std::memory_order_relaxed) != 0) StampUtc(ctx);
    NxCommJob* header = job != nullptr ? job->Job() : nullptr;
    if (header != nullptr) {
      ctx.serviceCode = header->ServiceCode();
      ctx.databaseId = header->DatabaseId();
      profile.serviceCode = ctx.serviceCode;
    }
    pauseContinue->PauseContinue();
    // Timing starts after the read, so waiting for a request is not counted, but before the one
    // section is entered, so waiting for that is.
    if (profile.profileMode != 0) profile.startNanoseconds = NowNanoseconds();
    // The section is entered only after the read has returned. A worker waiting for its client's
    // next request would otherwise block the workers of other clients.
    one = OneSection();
    if (one != nullptr) one->Begin();
    // fetch_add returns the value before the addition: with the counter at 41 this job is number
    // 42, and a job read at the same moment by another worker gets a different number.
    ctx.lineNumber = g_lineNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    if (header != nullptr) {
      toEventReceiver = header->ClassRegistrationId() == NxSERVICE_EVENT_RECEIVER;
      // Id 0 names no transaction, and the job is then served with a null one. A nonzero id that
      // the client does not know is refused below, never served as if it had named none.
      if (header->TransactionId() != 0 && !toEventReceiver) {
        ctx.transactionId = header->TransactionId();
        transaction = client->FindTransaction(header->TransactionId());
        unknownTransaction = transaction == nullptr;
      }
    }
    if (Verbose() > 15 && header != nullptr && result == 0) {
      char dump[256] = "";
      (void)header->Dump(dump);
      Line("[%u] %s", slotId, dump);
    }
  }

  // Every request that expects an answer gets one: the client would wait
  // out its time-out otherwise.
  bool drop = endThread;
  // This case must come first: nothing was read, so result is still 0 and job is null, and the
  // later branches would take that for a good request.
  if (endThread) {
    Console([&] { console->CommunicationFailure(ctx); });
  } else if (result == 0 && toEventReceiver) {
    // Cancel answers to the event receiver are one-way. One that this
    // worker read in place of the worker whose request asked (a client
    // with several workers) is that request's answer all the same.
    if (ctx.serviceCode == NxSC_EVENT_CANCEL_ANSWER) NoteCancelAnswer(client);
    (void)messaging->EndReading(job);
  } else if (result == 0 && unknownTransaction) {
    ctx.error = ERR_NX_TRANSACTION_NO_RESOURCE;
    Console([&] { console->BeginCall(ctx); });
    ctx.result = NxAnswerRequest(messaging, job, ERR_NX_TRANSACTION_NO_RESOURCE);
    Console([&] { console->EndCall(ctx); });
    drop = ctx.result == ERR_NXC_DISCONNECT;
  } else if (result == 0) {
    Console([&] { console->BeginCall(ctx); });
    int err = 0;
    // The record is published only while the handler runs, and is null when profiling is off.
    NxThreadProfileRecord() = ctx.profile;
    ctx.result = client->Serve(transaction, job, this, err);
    NxThreadProfileRecord() = nullptr;
    if (err == WRN_NXC_STOP_WORK_THREAD) {
      // The stop code is a request to end this thread, not a failure, so it is cleared before the
      // error is reported and counted.
      err = 0;
      endThread = true;
    }
    ctx.error = err;
    // A handler that profiled its request measured it already.
    if (profile.profileMode != 0 && profile.lastMicroseconds == 0) {
      // Nanoseconds become whole microseconds: 2,500,900 gives 2500. The 32-bit result holds about
      // 71 minutes.
      profile.lastMicroseconds = static_cast<u32>((NowNanoseconds() - profile.startNanoseconds) / 1000);
    }
    Console([&] { console->EndCall(ctx); });
    drop = endThread || ctx.result == ERR_NXC_DISCONNECT;
  } else if (result == ERR_NXC_DISCONNECT) {
    Console([&] { console->CommunicationFailure(ctx); });
    drop = true;
  } else if (result == ERR_NXC_PROTOCOL || result == ERR_NXC_CHECKSUM) {
    Console([&] { console->CommunicationFailure(ctx); });
    // The request's id is the thread's last read one: the answer goes there.
    ctx.result = NxAnswerRequest(messaging, job, result);
    drop = ctx.result == ERR_NXC_DISCONNECT;
  } else {
    Console([&] { console->BeginCall(ctx); });
    if (Verbose() != 0 && job != nullptr) {
      Line(" Status=%s, Length=%ld ", StateName(job->Job()->Stage()),
           static_cast<long>(job->Job()->BodyLength()));
    }
    ctx.error = result;
    Console([&] { console->EndCall(ctx); });
    if (job != nullptr) (void)messaging->EndReading(job);
    // A pipe that is gone fails every read at once: the thread ends
    // rather than spin.
    drop = !messaging->IsPipeActive();
  }

  (void)NxCommServer::SetCurrentProcess(previousProcess);
  // The section is left before the kill below, which may destroy the client.
  if (one != nullptr) one->Exit();
  Statistics()->IncCSRequests();
  // Only negative codes count as failures, so warnings do not; nor does a job whose connection was
  // lost.
  if (ctx.error < 0 && ctx.result != ERR_NXC_DISCONNECT) Statistics()->IncFailedCSRequests();
  if (!drop) return 0;
  // The id goes back while this thread's hold still keeps the client alive, so this must precede
  // KillProcess.
  client->UngetThreadId(worker->ThreadId());
  // This thread's hold goes; the last one destroys the client.
  (void)KillProcess(slotId);
  process = nullptr;
  // Returned for every ending, also for a surplus worker whose connection is still good: any
  // nonzero value stops the loop in Work.
  return ERR_NXC_DISCONNECT;
}
