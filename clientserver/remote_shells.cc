// The client's shells: an operation's client half around its run on the
// server, the server shell a client sees, and the server-administration
// client that sends the server's own operations.
#include "clientserver/remote_shells.h"

#include <new>
#include <string>

#include "clientserver/server_shell_ops.h"
#include "inc/nxbase.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxinit.h"
#include "inc/nxprocinfo.h"
#include "inc/nxthread.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/internal/nxtxnmgr.h"
#include "nxcore/inc/nxserverops.h"

namespace {

constexpr short kAllDatabases = -1;
// Milliseconds the caller sleeps in ShutDown after the unanswered asynchronous request, before
// control returns to it.
constexpr int kShutdownFallbackMs = 1000;

// The calling thread's error details get one entry for a PostCall that
// broke its contract.
void ReportBrokenPostCall(NxShellOperation& op, int answer) {
  // The entry goes into the details of the calling thread, so it must be added on the thread that
  // ran Execute.
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  auto* detail = new (std::nothrow) NxErrorDetail(ERR_NX_INTERNAL_ERROR, NxRef());
  // Either pointer may be null when memory is short. Deleting a null detail does nothing, so one
  // branch covers both cases. The entry is then dropped, but Execute still answers
  // ERR_NX_INTERNAL_ERROR.
  if (details == nullptr || detail == nullptr) {
    delete detail;
    return;
  }
  const char* name = op.OpName();
  detail->_specific = name != nullptr ? name : "";
  // A PostCall that returned 5 for a result of -3 gives "PostCall answered 5 for result -3".
  detail->_detail = ("PostCall answered " + std::to_string(answer) + " for result " +
                     std::to_string(op.result))
                        .c_str();
  details->AddErrorDetail(detail);
}

// Turns a positive answer of a transaction call into plain success and passes errors on: 2 becomes
// 0, -5 stays -5. The modify methods below use it so that a positive number does not reach their
// callers.
int LevelAsSuccess(int rc) { return rc > 0 ? 0 : rc; }

}  // namespace

// ---------------------------------------------------------------------------
// NxRemoteDatabaseShell.

NxRemoteDatabaseShell::NxRemoteDatabaseShell(NxBase* shellBase, NxAdmin* shellAdmin)
    : NxLocalDatabaseShell(shellBase, shellAdmin),
      connection_(shellBase != nullptr ? shellBase->GetBaseConnection() : nullptr) {}

NxRemoteDatabaseShell::NxRemoteDatabaseShell(NxBaseConnection* connection)
    : NxLocalDatabaseShell(nullptr, nullptr), connection_(connection) {}

NxRemoteDatabaseShell::~NxRemoteDatabaseShell() = default;

int NxRemoteDatabaseShell::Test(NxString& text) {
  text += " Remote";
  return 0;
}

// PreCall's answer picks the path: a batch transaction or a negative answer sends nothing,
// everything else goes to ExecuteRemote. PostCall runs after all three paths, so an operation's
// PostCall must cope with a request that was not sent.
int NxRemoteDatabaseShell::Execute(NxShellOperation* op) {
  if (op == nullptr) return ERR_NX_ILLEGAL_USE;
  const int pre = op->PreCall(this);
  op->preCallResult = pre;
  // Tested ahead of the sign, so that the batch case does not fall into either branch below.
  // op->result is not written on this path; what the operation put there itself is what Execute
  // goes on with.
  if (pre == WRN_NX_BATCH_TRANSACTION_USED) {
    op->preCallResult = 0;  // nothing to send: a batch transaction carries it
  } else if (pre < 0) {
    op->result = pre;
  } else {
    op->result = op->ExecuteRemote(connection_, this);
    // A plain 0 from the server gives way to a warning PreCall raised: PreCall 7 and server 0 end
    // as 7, while a server answer of -4 or 3 stays.
    if (op->result == 0) op->result = op->preCallResult;
  }
  const int erg = op->PostCall(this);
  // op->result is read after PostCall has run, so an operation that changes its result there has
  // to return the changed value. WRN_NX_APPLY passes too, without replacing the result.
  if (erg != op->result && erg != WRN_NX_APPLY) {
    // The reply the operation worked on came from the wire: its fault
    // ends this call, not the client.
    ReportBrokenPostCall(*op, erg);
    op->result = ERR_NX_INTERNAL_ERROR;
  }
  return op->result;
}

// This and the direct calls below it, down to DatabaseTruncate, refuse without looking at their
// arguments or at connection_: a null collection or a lost connection gives the same answer.
int NxRemoteDatabaseShell::LockWatch(_NxExecutableCollection*, NxErrorBehavior,
                                     const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::UnlockWatch(_NxExecutableCollection*, NxErrorBehavior,
                                       const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::Delete(_NxExecutableCollection*, NxErrorBehavior, NxDepthMode,
                                  const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::ConcurrentDelete(_NxExecutableCollection*, NxDepthMode,
                                            const NxLockSpec*, const NxWatchSpec*,
                                            const NxParameterSet*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::GetObjectBuffer(_NxIndexedExecutableCollection*, const NxLockSpec*,
                                           const NxWatchSpec*, NxErrorBehavior,
                                           NxPCBufCollection*, NxGetObjectBufferMode) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::PreLoad(_NxIndexedExecutableCollection*, const NxLockSpec*,
                                   const NxWatchSpec*, NxErrorBehavior, NxPCBufCollection*,
                                   const NxString*, u16) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::IndexMember(_NxIndexedExecutableCollection*, NxErrorBehavior,
                                       const NxString&) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::UnIndexMember(_NxIndexedExecutableCollection*, NxErrorBehavior,
                                         const NxString&) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::GetCorruptedRecordIdentifiers(NxRecordIdentifierList&) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::GetCorruptedRecord(u32, MemFile&) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::GetCorruptedRecordFromLog(u32, MemFile&) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::StoreRepairedRecord(u32, MemFile&) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::DeleteCorruptedRecord(u32) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::SupressTruncateLogFile() { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::DatabaseCheck(const NxParameterSet*) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::ControlRecovery(int) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::ConfigureRecovery(int, NxParameterSet*) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::GetReplicationInlet(NxInlet*& inlet) {
  // Cleared before the refusal, so that a caller that overlooks the error does not go on with an
  // old pointer.
  inlet = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::ScanEventLog(u32, const NxDateTime&, const NxDateTime&, u32, u32,
                                        NxEventLogFormat, u32&, NxDatabaseEventList*) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::SetModificationStamps(const NxDateTime&, u32, u32) {
  return ERR_NX_ILLEGAL_USE;
}
int NxRemoteDatabaseShell::DatabaseRecoding(const NxParameterSet*) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteDatabaseShell::DatabaseTruncate(const NxParameterSet*) { return ERR_NX_ILLEGAL_USE; }

// Opens a level in up to two places: the application transaction, if it already has a level open,
// and then the internal one. An application Begin that fails returns before the internal
// transaction is touched.
int NxRemoteDatabaseShell::BeginModify(NxTransactionResource* resource, u16) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (resource->GetLevel() > 0) {
    const int rc = resource->Begin();
    if (rc < 0) return rc;
  }
  TransactionManager* storage = resource->InternalTransaction();
  // A resource without an internal transaction has nothing more to begin, which counts as success.
  return storage != nullptr ? LevelAsSuccess(storage->Begin(resource, 0, 1)) : 0;
}

// Commits in the order BeginModify opened: application level, then internal transaction. The
// internal one must not be committed once the application commit has failed.
int NxRemoteDatabaseShell::CommitModify(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  TransactionManager* storage = resource->InternalTransaction();
  if (resource->GetLevel() > 0) {
    const int rc = resource->Commit();
    if (rc < 0) {
      // The internal transaction is rolled back, as its changes belong to the commit that just
      // failed. The abort's answer is dropped, so the caller sees the commit's error.
      if (storage != nullptr) (void)storage->Abort(resource, 0, 1);
      return rc;
    }
  }
  return storage != nullptr ? LevelAsSuccess(storage->Commit(resource, 0, 1)) : 0;
}

// Unlike CommitModify, this has no early exit: the internal transaction is aborted even when the
// application abort fails. With an application answer of -5 both are attempted and -5 is returned;
// the internal abort's answer is dropped.
int NxRemoteDatabaseShell::AbortModify(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int application = resource->GetLevel() > 0 ? LevelAsSuccess(resource->Abort()) : 0;
  TransactionManager* storage = resource->InternalTransaction();
  if (storage != nullptr) (void)storage->Abort(resource, 0, 1);
  return application;
}

// The shell lives on the stack for this one call and has neither base nor administration, so the
// operation's PreCall and PostCall must manage without them. A null operation comes back as
// ERR_NX_ILLEGAL_USE from Execute.
int PureRemoteExecute(NxShellOperation* op, NxBaseConnection* connection) {
  NxRemoteDatabaseShell shell(connection);
  return shell.Execute(op);
}

// ---------------------------------------------------------------------------
// NxRemoteServerAdminShell.

NxRemoteServerAdminShell::~NxRemoteServerAdminShell() = default;

int NxRemoteServerAdminShell::GetClientName(NxString& name) {
  name = "client";
  return 0;
}

// ---------------------------------------------------------------------------
// _NxRemoteServerAdminClient.

_NxRemoteServerAdminClient::_NxRemoteServerAdminClient(NxBase* base) {
  // If the allocation fails, shell_ stays null. A constructor cannot return an error, so the
  // methods that use the shell test for null and answer ERR_NX_ILLEGAL_USE.
  shell_ = new (std::nothrow) NxRemoteDatabaseShell(base, nullptr);
}

_NxRemoteServerAdminClient::_NxRemoteServerAdminClient(NxBaseConnection* connection) {
  shell_ = new (std::nothrow) NxRemoteDatabaseShell(connection);
}

_NxRemoteServerAdminClient::~_NxRemoteServerAdminClient() {
  delete shell_;
  // Cleared so that the base class destructor, which runs next, does not find a dangling pointer.
  shell_ = nullptr;
}

int _NxRemoteServerAdminClient::ShutDown(int seconds) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellShutdownOperation sync(seconds, 0);
  int rc = shell_->Execute(&sync);
  // These two answers mean the server does not know the synchronous request. Another failure, such
  // as a refusal, is returned as it is and not tried again.
  if (rc == ERR_NX_NOT_IMPL || rc == ERR_NXC_NO_SERVICE) {
    // A server without the synchronous form: the asynchronous one is not
    // answered, so the caller gives the server a moment.
    NxShellShutdownOperation async(seconds);
    rc = shell_->Execute(&async);
    NxThreadSwitchWithDelay(kShutdownFallbackMs);
  }
  return rc;
}

int _NxRemoteServerAdminClient::ListAllProcesses(NxProcessInfoList& list) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  // A nonzero listProcessesVersion0 selects the older form of the request. The server is not
  // probed: an error of one form does not lead to the other, unlike in GetSystemTime.
  if (listProcessesVersion0 != 0) {
    NxShellListProcessesOperationV0 op(kAllDatabases, &list);
    return shell_->Execute(&op);
  }
  NxShellListProcessesOperation op(kAllDatabases, &list);
  return shell_->Execute(&op);
}

// Fetches the whole process list and searches it on the client, so the cost is that of
// ListAllProcesses. On failure item keeps its old value.
int _NxRemoteServerAdminClient::ListProcess(unsigned pid, NxProcessInfoItem& item) {
  NxProcessInfoList list;
  const int rc = ListAllProcesses(list);
  if (rc < 0) return rc;
  NxProcessInfoItem* found = nullptr;
  const int at = list.ElementByPid(pid, found);
  if (at < 0) return at;
  // Copied out, because the list that was searched ends with this call.
  if (found != nullptr) item = *found;
  return 0;
}

int _NxRemoteServerAdminClient::KillProcess(unsigned pid) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellKillProcessOperation op(pid);
  return shell_->Execute(&op);
}

int _NxRemoteServerAdminClient::SetVerbose(int value) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellVerboseOperation op(value);
  const int rc = shell_->Execute(&op);
  // op.value went out as the wanted level and is read again after Execute. An answer of Execute
  // that is not negative is replaced by it.
  return rc < 0 ? rc : op.value;
}

int _NxRemoteServerAdminClient::ChangeThreadCount(unsigned pid, int count) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellChangeThreadCountOperation op(pid, count);
  return shell_->Execute(&op);
}

int _NxRemoteServerAdminClient::Debug(const NxString& command) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellDebugServerOperation op(command);
  return shell_->Execute(&op);
}

// With an object, its destructor is run in place and the memory stays with the caller. With null,
// this client deletes itself: it must then have been created with new, and must not be used
// afterwards.
void _NxRemoteServerAdminClient::CallDestructor(void* object) {
  if (object != nullptr) {
    static_cast<_NxServerAdminClient*>(object)->~_NxServerAdminClient();
    return;
  }
  delete this;
}

int _NxRemoteServerAdminClient::GetSystemTime(NxDateTime& time) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellGetSystemTimeOperation op;
  const int rc = shell_->Execute(&op);
  // The caller's time is written on success alone; after an error it keeps its value.
  if (rc >= 0) time = op.systime;
  return rc;
}

int _NxRemoteServerAdminClient::GetSystemTime(NxDateTimeN& time) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellGetSystemTimeNOperation op;
  int rc = shell_->Execute(&op);
  if (rc >= 0) {
    time = op.systime;
    return rc;
  }
  // The older request is worth trying just when the server does not know the newer one. Errors
  // such as a broken connection would meet it as well and are returned directly.
  if (rc != ERR_NXC_NO_SERVICE) return rc;
  NxShellGetSystemTimeOperation older;
  rc = shell_->Execute(&older);
  if (rc >= 0) time = NxDateTimeN(older.systime);
  return rc;
}
