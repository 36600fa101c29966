/*
 * Carries out a database connection's operations by sending them to the server through one client
 * object, client_. Most methods only forward the call and answer ERR_NXC_DISCONNECT when there is
 * no client. The transaction methods build requests by hand: RegisterTransactionResource must come
 * first, because it stores the server's transaction id in the resource, and deregister, begin,
 * abort and commit send that id. Execute writes a shell operation into a job, sends it and, unless
 * it is asynchronous, streams the reply back into the same operation object.
 */
#include "clientserver/client_server_connection.h"

#include <new>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/comm_trans_mgr.h"
#include "clientserver/remote_admin.h"
#include "clientserver/remote_shells.h"
#include "clientserver/server_shell_ops.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxhash.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxlockdesc.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// Stands in as writer or reader for requests and replies without a body; 0 tells Request that
// nothing failed.
int NoFields(NxNixoComJob*) { return 0; }

// The server's id of the resource's transaction, which its requests name.
u32 ServerIdOf(const NxTransactionResource* res) {
  // The id is the one RegisterTransactionResource stored; a null resource is sent as transaction
  // 0.
  return res != nullptr ? static_cast<u32>(res->GetServerTransaction()) : 0;
}

// Operations a partner of this version or below cannot execute.
constexpr int kLastPartnerWithoutOperations = 0x600;

}  // namespace

// If the allocation fails, client_ stays null and the object is still constructed; the failure
// shows later as ERR_NXC_DISCONNECT from the forwarded operations.
NxClientServerConnection::NxClientServerConnection(NxBase* base)
    : base_(base), client_(new (std::nothrow) NxCommClient(base)) {}

NxClientServerConnection::~NxClientServerConnection() { (void)Disconnect(); }

// Can be called repeatedly, and the destructor calls it too. Transaction managers and admins made
// by this connection were given the plain client pointer, so they must be finished with before
// this runs.
int NxClientServerConnection::Disconnect() {
  client_.reset();
  return 0;
}

// Every forwarded operation answers ERR_NXC_DISCONNECT without client.
#define NX_FORWARD(call)                              \
  do {                                                \
    if (client_ == nullptr) return ERR_NXC_DISCONNECT; \
    return client_->call;                             \
  } while (0)

// The client object dates from the constructor and is not created here. After Disconnect this
// therefore answers ERR_NXC_DISCONNECT and does not connect again.
int NxClientServerConnection::Connect(NxString& clientName, char* host, char* service,
                                      char* protocol, int timeOut, u16 useCheckSums) {
  NX_FORWARD(Connect(clientName, host, service, protocol, timeOut, useCheckSums));
}
int NxClientServerConnection::OpenDatabase(NxString& dbName, short& dbId, u16 mode,
                                           NxString& physicalName, u8 options, u16 runningMode,
                                           NxString* dictName, const NxParameterSet* params) {
  NX_FORWARD(OpenDatabase(dbName, dbId, mode, physicalName, options, runningMode, dictName,
                          params));
}
int NxClientServerConnection::CloseDatabase(short& dbId) { NX_FORWARD(CloseDatabase(dbId)); }
int NxClientServerConnection::DeleteDatabase(NxString& name, u8 options) {
  NX_FORWARD(DeleteDatabase(name, options));
}
int NxClientServerConnection::ConvertDatabase(NxString& name, NxString& dict,
                                              const NxParameterSet* params, u8 options) {
  NX_FORWARD(ConvertDatabase(name, dict, params, options));
}
int NxClientServerConnection::RecoverDatabase(NxString& name, u8 options) {
  NX_FORWARD(RecoverDatabase(name, options));
}
int NxClientServerConnection::DefragmentDatabase(NxString& name, const NxParameterSet* params,
                                                 u32 options) {
  NX_FORWARD(DefragmentDatabase(name, params, options));
}
int NxClientServerConnection::ReorgDatabase(NxString& name, u8 options,
                                            const NxParameterSet* params) {
  NX_FORWARD(ReorgDatabase(name, options, params));
}
int NxClientServerConnection::UpdateDatabase(NxString& name, const NxParameterSet* params) {
  NX_FORWARD(UpdateDatabase(name, params));
}
int NxClientServerConnection::ReIndexDatabase(NxString& name, u8 options,
                                              const NxParameterSet* params) {
  NX_FORWARD(ReIndexDatabase(name, options, params));
}
int NxClientServerConnection::VersAllDatabase(NxString& name, const NxParameterSet* params) {
  NX_FORWARD(VersAllDatabase(name, params));
}
int NxClientServerConnection::CopyDatabase(NxString& from, NxString& to,
                                           const NxParameterSet* params) {
  NX_FORWARD(CopyDatabase(from, to, params));
}
int NxClientServerConnection::MapDatabaseName(NxString& logical, NxString& physical) {
  NX_FORWARD(MapDatabaseName(logical, physical));
}
int NxClientServerConnection::ExternalBackup(const NxString& name, NxString& dataFile,
                                             NxString& indexFile, int action) {
  NX_FORWARD(ExternalBackup(name, dataFile, indexFile, action));
}
int NxClientServerConnection::IsNIXOFile(NxString& name) { NX_FORWARD(IsNIXOFile(name)); }
int NxClientServerConnection::GetLFInfo(const NxString& physicalName, u8 isDictionary,
                                        NxLockFileInfo*& info) {
  // Cleared before the forward, since without a client the macro returns at once and would leave
  // the caller's old pointer in place.
  info = nullptr;
  NX_FORWARD(GetLFInfo(physicalName, isDictionary, info));
}
int NxClientServerConnection::RemoveLF(const NxString& physicalName, u8 isDictionary) {
  NX_FORWARD(RemoveLF(physicalName, isDictionary));
}
int NxClientServerConnection::GetNumClients(short& count) { NX_FORWARD(GetNumClients(count)); }
int NxClientServerConnection::GetClientName(NxString& name, NxClientId& id, short index) {
  NX_FORWARD(GetClientName(name, id, index));
}
int NxClientServerConnection::SetClientName(const NxString& name) {
  NX_FORWARD(SetClientName(name));
}
int NxClientServerConnection::AdjustServerThreads(short count) {
  NX_FORWARD(AdjustServerThreads(count));
}
int NxClientServerConnection::GetServerConfiguration(NxConfig* config) {
  NX_FORWARD(GetServerConfiguration(config));
}
int NxClientServerConnection::SetServerConfiguration(const NxConfig* config) {
  NX_FORWARD(SetServerConfiguration(config));
}
// Has no result to report a missing client with, so it does nothing in that case.
void NxClientServerConnection::CheckForEvent() {
  if (client_ != nullptr) client_->CheckForEvent();
}
int NxClientServerConnection::GetHostname(char* buffer, int size) {
  NX_FORWARD(GetHostname(buffer, size));
}
int NxClientServerConnection::DatabaseProperties(u32 request, char kind, NxSet* in,
                                                 NxSet*& out) {
  // As in GetLFInfo, the output must be defined even when the macro returns early.
  out = nullptr;
  NX_FORWARD(DatabaseProperties(request, kind, in, out));
}
int NxClientServerConnection::ForceNoRecovery(const NxString& dbName) {
  NX_FORWARD(ForceNoRecovery(dbName));
}
int NxClientServerConnection::RestoreBackup(const NxString& dbName, NxRestoreDesc& desc) {
  NX_FORWARD(RestoreBackup(dbName, desc));
}
int NxClientServerConnection::ForceDisableReplication(const NxString& dbName) {
  NX_FORWARD(ForceDisableReplication(dbName));
}
int NxClientServerConnection::CreateReplica(NxBase* base, NxReplicatorDesc* desc,
                                            const NxParameterSet* params,
                                            NxActionCallback* action,
                                            NxExceptionCallback* exception,
                                            NxSlaveClientStateSaverInterface* saver,
                                            NxReplicatorTargetInterface* target) {
  NX_FORWARD(CreateReplica(base, desc, params, action, exception, saver, target));
}
// A missing client counts as not secure. Unlike the forwarded operations this cannot return an
// error code, because a nonzero value would read as yes.
u16 NxClientServerConnection::IsSecureCommunicationStarted() const {
  return client_ != nullptr && client_->IsSecureCommunicationStarted() ? 1 : 0;
}
int NxClientServerConnection::StartSecureCommunication(const NxString& module,
                                                       const NxString& type,
                                                       const NxParameterSet* params) {
  NX_FORWARD(StartSecureCommunication(module, type, params));
}
int NxClientServerConnection::EndSecureCommunication() { NX_FORWARD(EndSecureCommunication()); }
int NxClientServerConnection::GetServiceId(u16 kind, NxString& name, u64& id) {
  // An early return without a client then leaves 0 and not an old id.
  id = 0;
  NX_FORWARD(GetServiceId(kind, name, id));
}
int NxClientServerConnection::ChangeOpenMode(short dbId, u16 mode) {
  NX_FORWARD(ChangeOpenMode(dbId, mode));
}

#undef NX_FORWARD

// ---- Transactions ----------------------------------------------------------

int NxClientServerConnection::RegisterTransactionResource(NxTransaction* txn,
                                                          NxTransactionResource* res) {
  // Sends the transaction's flags and default modes, then takes the server's transaction id and
  // any stamps from the reply into the resource. The id must be stored before another request can
  // name this transaction.
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  // The partner's version decides which fields are written and which are expected back, so one
  // value is used for both directions.
  const u16 version = static_cast<u16>(client_->GetPartnersProtocol());
  NxTransactionModelDesc* model = res != nullptr ? res->GetTransactionModel() : nullptr;
  // Partners below 0x1100 receive only the low 32 bits of the transaction handle: 0x7F1234567890
  // goes out as 0x34567890.
  NxRegisterTransactionRequest request;
  // The client's handle of the transaction is the object's address.
  request.clientTransactionId = reinterpret_cast<uintptr_t>(txn);
  request.transactionFlags = txn != nullptr ? txn->GetFlags() : 0;
  if (model != nullptr) {
    request.modelFlags = model->flags;
    // The mode is copied whenever the model has a lock description, but Transfer sends it only
    // when NxMODEL_DEFAULT_LOCK is set in the flags. With the flag and no description, mode 0 is
    // sent. The watch mode below works the same way.
    if (model->lockDesc != nullptr) request.defaultLockMode = static_cast<u16>(model->lockDesc->mode);
    if (model->watchDesc != nullptr) {
      request.defaultWatchMode = static_cast<u16>(model->watchDesc->mode);
    }
  }
  // The reply does not repeat these flags. They decide which stamps it contains, so it has to be
  // read with the same flags that were sent.
  const u32 modelFlags = request.modelFlags;
  // Both stay false if the request fails before the stamps are reached, which later turns the
  // stamps into -1.
  bool stampRead[2] = {false, false};
  NxRegisterTransactionReply reply;
  const int rc = client_->Request(
      NxSC_REGISTER_TRANSACTION,
      [&](NxNixoComJob* job) { return NxPutPayload(job, request, version); },
      [&](NxNixoComJob* job) {
        // The reply is read field by field instead of through NxGetPayload, because the id is
        // stored at once and unreadable stamps are tolerated. The order and version limits must
        // match NxRegisterTransactionReply::Transfer.
        NxFieldReader io(job);
        io.U32(reply.transactionId);
        if (io.rc != 0) return io.rc;
        // Stored before the other fields are read, so the resource knows its server id even if one
        // of those fails.
        if (res != nullptr) res->SetServerTransaction(reply.transactionId);
        // The same limit as v >= 0x900 in Transfer.
        if (version > 0x8FF) {
          io.DateTime(reply.stampTime);
          io.U32(reply.stampCounter);
          NxBase* base = res != nullptr ? res->GetBase() : nullptr;
          NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
          // The stamps are passed on only if both were read and the admin has stamp data to
          // update; otherwise they are read just to move past them.
          if (io.rc == 0 && admin != nullptr && admin->GetAdminStampDataPtr() != nullptr) {
            admin->SetCurrentStamps(reply.stampTime, reply.stampCounter);
          }
        }
        // Version 0x952 ends here and 0x953 goes on, matching v >= 0x953 in Transfer. Without a
        // model no flags were sent, so no stamps are expected.
        if (io.rc != 0 || version <= 0x952 || model == nullptr) return io.rc;
        // A stamp that cannot be read does not change the result.
        if ((modelFlags & NxMODEL_START_STAMP) != 0) {
          // A reader skips everything after its first failure, so each stamp gets its own and a
          // failed start stamp does not keep the time stamp from being tried.
          NxFieldReader stamp(job);
          stamp.Int64(reply.startStamp);
          stampRead[0] = stamp.rc == 0;
        }
        if ((modelFlags & NxMODEL_TIME_STAMP_MS) != 0) {
          NxFieldReader stamp(job);
          stamp.Int64(reply.timeStamp);
          stampRead[1] = stamp.rc == 0;
        }
        return 0;
      });
  // This runs even when the request failed, so a requested stamp is never left at an old value.
  // With both flags set and only the start stamp read, the start stamp gets its value and the time
  // stamp gets -1.
  if (res != nullptr && model != nullptr && version > 0x952) {
    if ((modelFlags & NxMODEL_START_STAMP) != 0) {
      res->SetStartStamp(stampRead[0] ? reply.startStamp : NxInt64(-1));
    }
    if ((modelFlags & NxMODEL_TIME_STAMP_MS) != 0) {
      res->SetTimeStamp(stampRead[1] ? reply.timeStamp : NxInt64(-1));
    }
  }
  return rc;
}

// Neither direction has a body; the server learns which transaction is meant from the id passed as
// the last argument.
int NxClientServerConnection::DeregisterTransactionResource(NxTransactionResource* res) {
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  const u32 transaction = ServerIdOf(res);
  return client_->Request(NxSC_DEREGISTER_TRANSACTION, NoFields, NoFields,
                          NxSERVICE_CLIENT_PROCESS, &transaction);
}

int NxClientServerConnection::BeginTransaction(NxTransactionResource* res, int& level) {
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  const u32 transaction = ServerIdOf(res);
  const int rc = client_->Request(NxSC_BEGIN_TRANSACTION, NoFields, NoFields,
                                  NxSERVICE_CLIENT_PROCESS, &transaction);
  // Request's result serves as both the level and the return value. After a failure level holds
  // the error code, so check the return value before using it.
  level = rc;
  return rc;
}

int NxClientServerConnection::AbortTransaction(NxTransactionResource* res) {
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  const u32 transaction = ServerIdOf(res);
  return client_->Request(NxSC_ABORT_TRANSACTION, NoFields, NoFields, NxSERVICE_CLIENT_PROCESS,
                          &transaction);
}

// Besides the transaction id, the request carries the object ids of the resource's read-consistent
// objects, collected before the job is written.
int NxClientServerConnection::CommitTransaction(NxTransactionResource* res) {
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  const u16 version = static_cast<u16>(client_->GetPartnersProtocol());
  NxCommitRequest request;
  // Without a resource or a set, the commit goes out with an empty list.
  const NxUniqueRefs* reads = res != nullptr ? res->GetReadConsistentObjects() : nullptr;
  if (reads != nullptr) {
    NxHashIterator it;
    for (NxHashEntry* entry = reads->FirstUREntry(it); entry != nullptr;
         entry = reads->NextUREntry(it)) {
      NxRef ref;
      // Only the object id of each reference is sent. An entry that yields no reference is left
      // out and does not stop the commit.
      if (NxUniqueRefs::GetRef(entry, ref) == 0) request.consistentReads.push_back(ref.oid);
    }
  }
  // From version 0x950 on, reading this reply fills the calling thread's error details, so they
  // are there when the commit returns.
  NxCommitReply reply;
  const u32 transaction = ServerIdOf(res);
  return client_->Request(
      NxSC_COMMIT_TRANSACTION,
      [&](NxNixoComJob* job) { return NxPutPayload(job, request, version); },
      [&](NxNixoComJob* job) { return NxGetPayload(job, reply, version); },
      NxSERVICE_CLIENT_PROCESS, &transaction);
}

// One manager for each transaction resource; the resource gives it back.
TransactionManager* NxClientServerConnection::GetTransactionManager() {
  if (!client_) return nullptr;
  // Null when memory runs out, just as without a client, so callers must test the result.
  return new (std::nothrow) NxCommTransMgr(base_, client_.get());
}
// Must only get managers from GetTransactionManager, since delete pairs with the new there; null
// is accepted.
void NxClientServerConnection::UngetTransactionManager(TransactionManager* manager) {
  delete manager;
}
// The connection keeps no pointer to the admin, so it belongs to the caller. Null means no client
// or no memory.
NxAdmin* NxClientServerConnection::MakeAdmin(NxBase* base, u16 openMode) {
  if (!client_) return nullptr;
  return new (std::nothrow) NxRemoteAdmin(base, openMode, client_.get());
}
// Sends nothing and ignores both arguments, so the 0 does not mean that the server knows the
// properties.
int NxClientServerConnection::SetTxnPropertiesList(NxTransactionResource*, NxParameterSet*) {
  return 0;
}

// ---- Remote execution ------------------------------------------------------

int NxClientServerConnection::Execute(NxDatabaseShell* shell, NxShellOperation* operation) {
  // An operation without a shell goes to PureRemoteExecute, before the version check below. One
  // with a shell is written here as operation code, argument length and arguments.
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  if (operation == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (shell == nullptr) return PureRemoteExecute(operation, this);
  // Checked before a job is started, so nothing has to be undone: 0x600 is refused and 0x601
  // accepted.
  if (client_->GetPartnersProtocol() <= kLastPartnerWithoutOperations) {
    return ERR_NXC_PROTOCOL_VERSION;
  }
  const bool async = operation->IsAsynchronous() != 0;
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  // From here until the job is passed to WriteMessage, a failure must go through EndWriting.
  int rc = client_->StartWriting(job, &id, 0, async ? 1 : 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1,
                         async ? NxSC_EXECUTE_ASYNC_OPERATION : NxSC_EXECUTE_OPERATIONS);
  u32 opCode = operation->OpCode();
  // Written as 0 to reserve the place, because the size is known only after StreamW has run.
  u32 length = 0;
  rc = job->PutData(&opCode, NxU4B_T, 1);
  // The two positions enclose the length field. If it starts at 40 and the arguments at 44, and
  // StreamW ends at 64, then 64 - 44 = 20 is written back at 40.
  const u32 lengthAt = job->GetPos();
  if (rc == 0) rc = job->PutData(&length, NxU4B_T, 1);
  const u32 argumentsAt = job->GetPos();
  if (rc == 0) rc = operation->StreamW(*job, 0);
  // The length covers the arguments written after it.
  if (rc == 0) rc = job->Write(lengthAt, job->GetPos() - argumentsAt);
  if (rc < 0) {
    client_->EndWriting(job);
    return rc;
  }
  // The id filled by StartWriting goes to both WriteMessage and ReadMessage, which ties the reply
  // to this request.
  rc = client_->WriteMessage(job, 0, &id);
  // An asynchronous operation returns as soon as it is sent, so 0 says nothing about how it ends
  // on the server.
  if (rc < 0 || async) return rc < 0 ? rc : 0;

  NxNixoComJob* reply = nullptr;
  int operationResult = 0;
  int local = client_->ReadMessage(reply, &id, 0);
  if (local == 0) {
    u32 replyLength = 0;
    local = reply->GetData(&operationResult, NxINT_T, 1);
    if (local == 0) local = reply->GetData(&replyLength, NxU4B_T, 1);
    // The results go into the same operation object that supplied the arguments. A length of 0
    // means there are none, and StreamR is not called.
    if (local == 0 && replyLength != 0) local = operation->StreamR(*reply, 0);
  }
  // Called even when reading failed, because the client's ReadMessage leaves the job to its
  // caller.
  const int server = client_->EndReading(reply);
  // Errors are ranked: a failure to read the reply comes first, then the result of EndReading, and
  // last the operation's own result, which is only meaningful if the other two are clear. An
  // operation that answers ERR_NX_NOT_IMPL is reported as ERR_NXC_NO_SERVICE.
  if (local < 0) return local;
  if (server != 0) return server;
  return operationResult == ERR_NX_NOT_IMPL ? ERR_NXC_NO_SERVICE : operationResult;
}

// Wraps the request in a load operation and sends it the way Execute does without a shell, so the
// partner's version is not checked here.
int NxClientServerConnection::MakeAvailable(u32 opCode, const NxString& module) {
  if (client_ == nullptr) return ERR_NXC_DISCONNECT;
  NxShellLoadOpOperation load(opCode, module);
  return PureRemoteExecute(&load, this);
}
