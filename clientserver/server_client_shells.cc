// A client's shell operations: ExecuteOperations (0x1074) and
// ExecuteAsyncOperation (0x1078), run on the client's current database in
// the job's transaction by the server's two shells.
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/communication.h"
#include "clientserver/events.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/serv_profile.h"
#include "clientserver/server_client.h"
#include "clientserver/server_shells.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxcommjob.h"
#include "inc/nxbase.h"
#include "inc/nxcomreg.h"
#include "inc/nxtypmgr.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxthread.h"

namespace {

// The client's transaction is the thread's current one while its
// operation runs, as for every other request of the transaction.
class CurrentTransactionScope {
 public:
  explicit CurrentTransactionScope(NxTransaction* transaction)
      : record_(NxTLS::GetThreadLocalStorage()) {
    if (record_ == nullptr || transaction == nullptr) return;
    previous_ = record_->currentTransaction;
    record_->currentTransaction = transaction;
    set_ = true;
  }
  ~CurrentTransactionScope() {
    if (set_) record_->currentTransaction = previous_;
  }
  CurrentTransactionScope(const CurrentTransactionScope&) = delete;
  CurrentTransactionScope& operator=(const CurrentTransactionScope&) = delete;

 private:
  NxTLS* record_;
  void* previous_ = nullptr;
  bool set_ = false;
};

}  // namespace

int NxClient::ExecuteOperations(u16 code, NxTransaction* transaction, NxNixoComJob*& job,
                                int& err) {
  const bool async = code == NxSC_EXECUTE_ASYNC_OPERATION;
  const u32 requestId = job->Job()->FirstID();
  NxNixoComJob* reply = nullptr;
  int rc = 0;
  if (!async) {
    rc = messaging->PrepareReplyFor(job, reply);
  } else {
    // The request stays this worker's; the event is a job of its own.
    (void)NxCommunication::SwapCurrentJob(nullptr);
    unsigned id = messaging->AsyncID();
    rc = messaging->StartWriting(reply, &id, 0, 1, 0);
    if (rc == 0) {
      reply->Job()->SetService(NxSERVICE_EVENT_RECEIVER, 1, NxSC_EVENT_ASYNCHRONOUS_ERROR);
      u32 first = requestId;
      rc = reply->PutData(&first, NxU4B_T, 1);
    }
  }
  if (rc < 0) {
    if (reply != nullptr) messaging->EndWriting(reply);
    (void)NxCommunication::SwapCurrentJob(job);
    return Answer(job, rc, err);
  }

  NxClientDBEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(entryLock);
    entry = GetClientDBEntry();
  }
  NxBase* base = entry != nullptr ? entry->base : nullptr;
  // The records an operation reads and writes belong to the client's
  // transaction on this database.
  job->SetDatabase(base);
  reply->SetDatabase(base);
  NxRealServerAdminShell serverShell(this, MainServer());
  NxServerDatabaseShell dbShell(base, base != nullptr ? base->GetAdmin() : nullptr);
  NxNixoComJob* none = nullptr;
  (void)messaging->EndReading(none);  // the thread holds neither job while the operation runs

  NxShellOperation* deferred = nullptr;
  int result = 0;
  {
    NxServProfile profile;
    profile.BeginProfiling();
    CurrentTransactionScope current(transaction);
    // A long operation (a concurrent delete) tells the client how far it
    // is, and the client's answer may stop it.
    const bool progress = NxServerExcept::SetProgressToClient(true);
    const int executed = serverShell.ExecuteOperationStream(&dbShell, *job, *reply, deferred);
    if (executed == WRN_NXC_STOP_WORK_THREAD) {
      err = WRN_NXC_STOP_WORK_THREAD;
    } else {
      result = executed;
    }
    (void)NxServerExcept::SetProgressToClient(progress);
    profile.SetJob(job->Job());
    profile.EndProfiling();
  }
  ShowResources(reply->Job());

  int sent = 0;
  if (!async || result == WRN_NXC_ASYNC_OP_ERROR) {
    sent = messaging->Reply(reply, result, nullptr);
    if (err != WRN_NXC_STOP_WORK_THREAD) err = result;
  } else {
    messaging->EndWriting(reply);
  }
  if (deferred != nullptr) {
    CurrentTransactionScope current(transaction);
    const int after = serverShell.ExecuteAfterReply(&dbShell, deferred);
    if (after < 0) {
      (void)SendAsyncError(after, requestId, deferred->OpCode());
      if (err != WRN_NXC_STOP_WORK_THREAD) err = after;
    }
    // Its factory destroys what it made (and what the operation owns).
    NxShellOperationFactory factory = serverShell.GetOperation(deferred->OpCode());
    if (factory != nullptr) {
      (void)factory(deferred->OpCode(), &serverShell, &dbShell, *job, *job, &deferred);
    } else {
      delete deferred;
    }
  }
  (void)messaging->EndReading(job);
  return sent;
}
