// A client's current database and its transactions: Open Database and
// Close Database, and the open and close through the server's
// open-database table; Delete Database; the registration of client
// transactions, their use by jobs and their end.
#include <memory>
#include <mutex>
#include <new>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/db_mgr.h"
#include "clientserver/internal_clients.h"
#include "clientserver/main_server.h"
#include "clientserver/serv_bucket_frame.h"
#include "clientserver/server_client.h"
#include "clientserver/server_client_support.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxparamset.h"
#include "inc/nxlock.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxstatistics.h"
#include "inc/nxaccesspattern.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The implicit-dictionary bit of an open mode, which the client's own
// open mode does not keep.
constexpr u16 kImplicitDictionary = 0x0400;

}  // namespace

NxBase* NxClient::CurrentBase() {
  std::lock_guard<std::mutex> hold(entryLock);
  NxClientDBEntry* entry = currentEntry.load(std::memory_order_acquire);
  return entry != nullptr ? entry->base : nullptr;
}

int NxClient::DBMgrOpen(const NxString& name, u8 flags, u16 mode, u16 runningMode,
                        NxClassDict* dict, NxParameterSet* params, NxEncryptionDesc* encryption,
                        NxEncryptionDesc* recoding, u16 withoutReplication, short& id,
                        NxBaseOpenResult* result, NxClientDBEntry*& entry, u16 openOption,
                        u16 managerLockHeld) {
  entry = nullptr;
  if (dbManager == nullptr) return ERR_NX_NOT_IMPL;
  const int rc = dbManager->Open(name, id, result, flags, mode, runningMode, dict, params,
                                 encryption, recoding, withoutReplication, openOption,
                                 managerLockHeld);
  if (rc < 0) return rc;
  clientOpenMode.store(static_cast<u16>(mode & ~kImplicitDictionary), std::memory_order_relaxed);
  NxBase* base = result != nullptr ? result->Base() : nullptr;
  entry = new (std::nothrow)
      NxClientDBEntry(id, base, dict, static_cast<u16>(mode & ~kImplicitDictionary));
  if (entry == nullptr) {
    (void)dbManager->Close(id, mode);
    return ERR_NX_MEMORY;
  }
  return rc;
}

int NxClient::OpenReplicaDB(const NxString& name, NxEncryptionDesc* encryption,
                            NxClientDBEntry*& entry, u16 withoutReplication, u16 mode,
                            NxString& dictionary) {
  entry = nullptr;
  if (dbManager == nullptr) return ERR_NX_NOT_IMPL;
  TableSection section(dbManager);
  if (NxMainServer::Verbose() > 2) NxMainServer::Line("(%s) ", name.StrGet());
  NxParameterSet params;
  (void)params.Set("isReplicaDb", "true", nullptr);
  NxBaseOpenResult result;
  short id = -1;
  const int rc = DBMgrOpen(name, 0, mode, 0, nullptr, &params, encryption, nullptr,
                           withoutReplication, id, &result, entry, 0, 1);
  // The open leaves the section itself.
  section.Forget();
  dictionary = result.GetLogicalDictName();
  return rc;
}

int NxClient::RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry,
                                 NxODMG_ModellSpec& model) {
  txn = nullptr;
  NxBase* base = entry != nullptr ? entry->base : nullptr;
  if (base == nullptr) return ERR_NX_NO_DATABASE;
  return NxRegisterOwnTransaction(new (std::nothrow) NxTransaction(this, &model), base,
                                  "NxClient::RegisterReplicaTxn", txn);
}

int NxClient::CloseReplicaDB(NxClientDBEntry*& entry) {
  if (entry == nullptr) return ERR_NX_NO_DATABASE;
  if (entry == currentEntry.load(std::memory_order_acquire)) return CloseDB(entry);
  const int rc = CloseInTable(entry);
  entry = nullptr;
  return rc;
}

int NxClient::OpenForCall(const NxString& name, u16 mode, NxClientDBEntry*& entry,
                          u16 runningMode, NxEncryptionDesc* encryption) {
  entry = nullptr;
  if (GetClientDBEntry() != nullptr) return ERR_NX_IS_OPENED;  // its own stays open
  int rc = 0;
  {
    // The database's open leaves the section itself.
    TableSection section(dbManager);
    section.Forget();
    NxBaseOpenResult result;
    short id = -1;
    rc = DBMgrOpen(name, 0, mode, runningMode, nullptr, nullptr, encryption, nullptr, 0, id,
                   &result, entry, 0, 1);
  }
  if (entry == nullptr) return rc;
  NxClientDBEntry* none = nullptr;
  if (!currentEntry.compare_exchange_strong(none, entry, std::memory_order_acq_rel)) {
    // Another worker of the client opened one meanwhile.
    TableSection section(dbManager);
    (void)dbManager->Close(entry->id, entry->openMode);
    delete entry;
    entry = nullptr;
    return ERR_NX_IS_OPENED;
  }
  return rc;
}

int NxClient::FetchSurrogates(const NxString& dbName, NxObjId& first, short count) {
  if (count < 1) return 0;
  NxClientDBEntry* entry = nullptr;
  int rc = OpenForCall(dbName, NxOPEN_RW, entry);
  if (entry == nullptr) return rc;
  NxAdmin* admin = entry->base != nullptr ? entry->base->GetAdmin() : nullptr;
  if (admin != nullptr) {
    MTXChecker guard("NxServAdmin::FetchSurrogates", NxMTX_EXCLUSIVE, entry->base);
    CSChecker admins("NxServAdmin::FetchSurrogates", NxCS_ADMIN, entry->base);
    rc = admin->FetchSurrs(first, count);
  }
  (void)CloseDB(entry);
  return rc;
}

int NxClient::CloseDB(short id) {
  NxClientDBEntry* entry = nullptr;
  {
    // An entry is deleted only once taken out, which happens under this
    // lock: while it is held the current entry can be read.
    std::lock_guard<std::mutex> hold(entryLock);
    NxClientDBEntry* current = currentEntry.load(std::memory_order_acquire);
    if (current == nullptr || current->id != id) return ERR_NX_NO_DATABASE;
    currentEntry.store(nullptr, std::memory_order_release);
    entry = current;
  }
  return CloseTaken(entry);
}

int NxClient::CloseDB(NxClientDBEntry*& entry) {
  if (entry == nullptr) return ERR_NX_NO_DATABASE;
  {
    // Only the worker that takes the entry out closes it.
    std::lock_guard<std::mutex> hold(entryLock);
    NxClientDBEntry* expected = entry;
    if (!currentEntry.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
      entry = nullptr;
      return ERR_NX_NO_DATABASE;
    }
  }
  const int rc = CloseTaken(entry);
  entry = nullptr;
  return rc;
}

int NxClient::CloseTaken(NxClientDBEntry* entry) {
  if (NxMainServer::Verbose() > 2 && entry->base != nullptr) {
    NxMainServer::Line("(%s) ", entry->base->GetLogicalName().StrGet());
  }
  // The client's transactions end first; jobs still running in one are
  // waited for (10 ms a round), from the 101st round on no more.
  u32 freed = 0;
  for (int attempt = 0;; ++attempt) {
    int busy = 0;
    {
      TableSection section(dbManager);
      if (entry->base != nullptr) {
        MTXChecker guard("NxClient::CloseDB", NxMTX_EXCLUSIVE, entry->base);
        busy = transactions.Clean(entry->base, attempt > 99, freed);
      } else {
        busy = transactions.Clean(nullptr, attempt > 99, freed);
      }
    }
    if (busy != 1) break;
    NxThreadSwitchWithDelay(10);
  }
  if (freed > 0 && NxMainServer::Verbose() > 2) {
    NxMainServer::Line("(%lu allset position%s freed) ", static_cast<unsigned long>(freed),
                       freed > 1 ? "s" : "");
  }
  return CloseInTable(entry);
}

int NxClient::CloseInTable(NxClientDBEntry* entry) {
  int rc = 0;
  {
    TableSection section(dbManager);
    rc = dbManager != nullptr ? dbManager->Close(entry->id, entry->openMode) : ERR_NX_NOT_IMPL;
  }
  delete entry;
  return rc;
}

void NxClient::Describe(const NxClientDBEntry& entry, const NxBaseOpenResult& result,
                        int& answer, NxOpenDatabaseReply& fields) {
  NxBase* base = entry.base;
  if (base == nullptr) return;
  if (answer == 0) {
    // The base is shared with the other clients of the database: the look
    // for users reads its files as every client's read does, as a reader,
    // so that no commit of another client changes them meanwhile.
    int enabled = 0;
    {
      MTXChecker reader("NxClient::Describe", NxMTX_SHARED, base);
      enabled = base->AuthorizationEnabled();
    }
    if (enabled > 0) {
      answer = base->IsDictionary() == 0 || ProtocolVersion() >= 0x507 ? WRN_NX_LOGIN_REQUIRED
                                                                        : ERR_NX_NOT_LOGGED_IN;
    }
  }
  fields.databaseId = entry.id;
  fields.clientId = NxClientId(SlotId(), 0);
  fields.physicalName = result.GetPhysicalDBName();
  fields.dictionaryName = base->GetDictName();
  fields.logicalDictionaryName = base->GetLogicalDictName();
  fields.physicalDictionaryName = base->GetPhysicalDictName();
  fields.dictionaryTimestamp = base->GetDictTimestamp();
}

int NxClient::OpenDatabase(NxNixoComJob*& job, int& err) {
  NxOpenDatabaseRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);

  NxOpenDatabaseReply fields;
  NxBaseOpenResult result;
  int answer = 0;
  if (GetClientDBEntry() != nullptr) {
    // A second open would leave the first open for good.
    answer = ERR_NX_IS_OPENED;
  } else {
    const bool dictionary = (request.openFlags & NxDBMGR_DICTIONARY) != 0;
    TableSection section(dbManager);
    if (NxMainServer::Verbose() > 2) {
      NxMainServer::Line("(%s%s%s%s) ", request.databaseName.StrGet(),
                         request.dictionaryName.IsEmpty() ? "" : " <",
                         request.dictionaryName.IsEmpty() ? "" : request.dictionaryName.StrGet(),
                         request.dictionaryName.IsEmpty() ? "" : ">");
    }
    NxClassDict* dict = nullptr;
    if (!request.dictionaryName.IsEmpty()) {
      answer = dbManager != nullptr ? dbManager->GetDictionary(request.dictionaryName, dict)
                                    : ERR_NX_NOT_IMPL;
      if (answer < 0 && answer != ERR_NX_FACTORY_BRANCH_MISMATCH &&
          answer != ERR_NX_DICTIONARY_NEWER_THAN_FACTORY) {
        answer = ERR_NX_NO_DICTIONARY_FOUND;
      }
    }
    if (answer >= 0) {
      NxClientDBEntry* entry = nullptr;
      short id = -1;
      answer = DBMgrOpen(request.databaseName, request.openFlags, request.openMode,
                         request.runningMode, dict, &request.params, request.encryption.get(),
                         request.recoding.get(), 0, id, &result, entry, 0, dictionary ? 0 : 1);
      // A database's open leaves the section itself.
      if (!dictionary) section.Forget();
      if (entry != nullptr) {
        // The reply is filled while the entry is this worker's alone.
        Describe(*entry, result, answer, fields);
        // Another worker of the client may have opened one meanwhile: the
        // first open stays, this one is given back.
        NxClientDBEntry* none = nullptr;
        if (!currentEntry.compare_exchange_strong(none, entry, std::memory_order_acq_rel)) {
          section.Enter();
          (void)dbManager->Close(entry->id, entry->openMode);
          delete entry;
          fields = NxOpenDatabaseReply();
          answer = ERR_NX_IS_OPENED;
        }
      }
    }
    if (dict != nullptr) {
      section.Enter();
      (void)dbManager->UngetDictionary(dict);
    }
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_OPEN_DATABASE, reply);
  if (rc == 0) rc = NxPutPayload(reply, fields, ProtocolVersion());
  return FinishReply(reply, rc, answer, err);
}

int NxClient::CloseDatabase(NxNixoComJob*& job, int& err) {
  NxDatabaseIdRequest request;
  const int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  return ReplyWithout(NxSC_CLOSE_DATABASE, CloseDB(request.databaseId), err);
}

namespace {

// Whether the database or dictionary `name` asks for a login: opened for
// reading on a handle of its own in server mode, 1 or 0; else the open's
// error (the database's when neither opens).
int LoginNeeded(NxBase& probe, const NxString& name, bool dictionary) {
  NxString noServer;
  int rc = probe.PrepareServe(noServer);
  if (rc < 0) return rc;
  rc = dictionary ? probe.cast2NxClassDict()->Open(name, NxOPEN_READ,
                                                   static_cast<NxMasterDict*>(nullptr), 0)
                  : probe.Open(name, NxOPEN_READ, nullptr, 0);
  if (rc >= 0) {
    rc = probe.AuthorizationEnabled() > 0 ? 1 : 0;
    (void)probe.Close();
  }
  (void)probe.TerminateServe();
  return rc;
}

}  // namespace

int NxLoginNeeded(const NxString& name) {
  NxBase database;
  const int rc = LoginNeeded(database, name, false);
  if (rc >= 0) return rc;
  NxClassDict dictionary;
  const int asDictionary = LoginNeeded(dictionary, name, true);
  return asDictionary >= 0 ? asDictionary : rc;
}

int NxClient::DeleteDatabase(NxNixoComJob*& job, int& err) {
  NxMaintenanceRequest request;
  request.code = NxSC_DELETE_DATABASE;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  if (NxMainServer::Verbose() > 2) NxMainServer::Line("(%s) ", request.databaseName.StrGet());

  // The users and rights of a database that asks for a login go with its
  // files: only the superuser may delete it. A database whose login rule
  // cannot be read is left alone, unless it is not there at all (then
  // the delete answers that).
  int answer = 0;
  if (Type() != NxPROCESS_SUPERUSER) {
    const int login = NxLoginNeeded(request.databaseName);
    if (login > 0) answer = ERR_NX_NO_PERMISSION;
    else if (login < 0 && login != ERR_NX_NO_DATABASE) answer = login;
  }
  NxDatabaseNames names;
  if (answer == 0) {
    NxBase temporary;
    NxString noServer;
    answer = temporary.PrepareServe(noServer);
    if (answer == 0) {
      answer = temporary.Delete(request.databaseName, 0, nullptr);
      NamesOf(temporary, names);
      (void)temporary.TerminateServe();
    }
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_DELETE_DATABASE, reply);
  if (rc == 0) rc = NxPutPayload(reply, names, ProtocolVersion());
  return FinishReply(reply, rc, answer, err);
}

namespace {

// Bit 0 of a registration's flags: a repair transaction.
constexpr u32 kRepairTransaction = 0x1;
// The resource list's answer past its last entry.
constexpr int kPastTheLast = -502;

// ERR_NX_MULTIPLE_REPAIR when a transaction of `base` was registered as a
// repair transaction; else 0, or the error of the walk over the base's
// resources.
int NoRepairRegistered(NxBase* base) {
  for (int i = 0;; ++i) {
    NxTransactionResource* resource = nullptr;
    const int rc = base->GetTransactionResource(resource, i);
    if (rc == ERR_NX_RANGE || rc == kPastTheLast) return 0;
    if (rc < 0) return rc;
    NxTransaction* owner = resource != nullptr ? resource->GetOwner() : nullptr;
    if (owner != nullptr && (owner->GetFlags() & kRepairTransaction) != 0) {
      return ERR_NX_MULTIPLE_REPAIR;
    }
  }
}

}  // namespace

int NxClient::RegisterTransaction(NxODMG_ModellSpec* model, u64 /*clientId*/, u32 flags,
                                  NxBase* base, NxTransaction*& txn, u32& id) {
  txn = nullptr;
  id = 0;
  if (base == nullptr) return ERR_NX_NO_DATABASE;
  // Registrations run one at a time inside the table's section, so two
  // repair transactions cannot both pass the check.
  TableSection section(dbManager);
  MTXChecker guard("NxClient::RegisterTransaction", NxMTX_SHARED, base);
  if ((flags & kRepairTransaction) != 0) {
    const int rc = NoRepairRegistered(base);
    if (rc < 0) return rc;
  }
  auto* transaction = new (std::nothrow) NxTransaction(this, model);
  if (transaction == nullptr) return ERR_NX_MEMORY;
  transaction->SetFlags(flags);
  int rc = transaction->RegisterResource(base, nullptr, nullptr);
  if (rc >= 0 && base->IsDictionary() == 0) {
    NxTransactionResource* resource = transaction->GetResource(base);
    NxClassDict* dictionary = base->GetDictionary();
    _NxAccessPatternDir* patterns =
        dictionary != nullptr ? dictionary->GetAccessPatternDir() : nullptr;
    if (resource != nullptr) {
      if (patterns != nullptr && patterns->GetDefaultPatternId() != 0) {
        resource->SetActiveAccessPatternId(patterns->GetDefaultPatternId());
      }
      resource->SetOpenAccessMode(clientOpenMode.load(std::memory_order_relaxed));
    }
  }
  if (rc >= 0) rc = transactions.Append(transaction, id);
  // The transaction's events (watch notifications) name it by this id.
  if (rc >= 0 && transaction->GetResource(base) != nullptr) {
    transaction->GetResource(base)->SetServerTransaction(id);
  }
  if (rc < 0) {
    u32 freed = 0;
    (void)NxEndClientTransaction(transaction, base, freed);
    id = 0;
    return rc;
  }
  txn = transaction;
  return 0;
}

int NxClient::DeregisterTransaction(u32 id, NxTransaction* txn, u32& freed) {
  if (txn == nullptr) return 0;
  const u32 left = transactions.Forget(id, 0);
  if (left == NxClientTransactionList::kUnknown) return 0;  // ended by a close meanwhile
  if (left != 0) return 1;
  TableSection section(dbManager);
  // Another job may have taken it up since.
  if (transactions.Forget(id, 1) != 0) return 1;
  return NxEndClientTransaction(txn, CurrentBase(), freed);
}

int NxClient::RegisterTransactionRequest(NxNixoComJob*& job, int& err) {
  NxRegisterTransactionRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  std::unique_ptr<NxODMG_ModellSpec> model;
  if (ProtocolVersion() >= 0x607) {
    // The model owns its default specifications.
    const u32 flags = request.modelFlags;
    auto* lock = (flags & NxMODEL_DEFAULT_LOCK) != 0
                     ? new (std::nothrow) NxLockSpec(
                           static_cast<NxLockMode>(request.defaultLockMode), NxFLAT)
                     : nullptr;
    auto* watch = (flags & NxMODEL_DEFAULT_WATCH) != 0
                      ? new (std::nothrow) NxWatchSpec(
                            static_cast<NxWatchMode>(request.defaultWatchMode), NxFLAT)
                      : nullptr;
    model.reset(new (std::nothrow) NxODMG_ModellSpec(flags, lock, watch));
  }
  NxTransaction* txn = nullptr;
  NxRegisterTransactionReply fields;
  NxBase* base = CurrentBase();
  const int answer = RegisterTransaction(model.get(), request.clientTransactionId,
                                         request.transactionFlags, base, txn,
                                         fields.transactionId);
  if (answer >= 0) TransactionStamps(base, request.modelFlags, fields);
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_REGISTER_TRANSACTION, reply);
  if (rc == 0) rc = NxPutPayload(reply, fields, ProtocolVersion(), request.modelFlags);
  return FinishReply(reply, rc, answer, err);
}

void NxClient::TransactionStamps(NxBase* base, u32 modelFlags,
                                 NxRegisterTransactionReply& fields) {
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (admin == nullptr) return;
  if (admin->GetAdminStampDataPtr() != nullptr) admin->GetCurrentStamps(fields.stampTime, fields.stampCounter);
  const u32 wanted = modelFlags & (NxMODEL_START_STAMP | NxMODEL_TIME_STAMP_MS);
  if (ProtocolVersion() < 0x953 || wanted == 0) return;
  MTXChecker guard("NxClient::SendTransactionStamps", NxMTX_EXCLUSIVE, base);
  if ((wanted & NxMODEL_START_STAMP) != 0) fields.startStamp = admin->GetTransactionStartStamp();
  if ((wanted & NxMODEL_TIME_STAMP_MS) != 0) fields.timeStamp = admin->GetTransactionTimeStamp();
}

int NxClient::TransactionRequest(u16 code, NxTransaction* txn, u32 id, NxNixoComJob*& job,
                                 int& err) {
  (void)messaging->EndReading(job);
  int answer = 0;
  if (code == NxSC_DEREGISTER_TRANSACTION) {
    if (txn != nullptr) {
      // The registration's user goes first, then this job's.
      (void)transactions.Forget(id, 1);
      u32 freed = 0;
      const int rc = DeregisterTransaction(id, txn, freed);
      answer = rc == 1 ? 0 : rc;
    }
  } else if (txn == nullptr) {
    answer = ERR_NX_TRANSACTION_NO_RESOURCE;
  } else if (code == NxSC_BEGIN_TRANSACTION) {
    NxBase* base = CurrentBase();
    answer = base != nullptr && base->IsDictionary() != 0 ? ERR_NX_ILLEGAL_USE : txn->Begin();
  } else if (code == NxSC_ABORT_TRANSACTION) {
    nxservbucket::CurrentTransaction current(txn);
    answer = txn->Abort();
    if (answer >= 0) Statistics()->IncAborts();
  } else {
    answer = txn->Prepare();
  }
  return ReplyWithout(code, answer, err);
}

int NxClient::CommitTransaction(NxTransaction* txn, NxNixoComJob*& job, int& err) {
  // The reply carries this commit's details only.
  if (NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0)) details->Clear();
  NxCommitRequest request;
  const bool readsListed = ProtocolVersion() >= 0x950 && txn != nullptr;
  const int read = readsListed ? NxGetPayload(job, request, ProtocolVersion()) : 0;
  (void)messaging->EndReading(job);
  int answer = ERR_NX_TRANSACTION_NO_RESOURCE;
  if (txn != nullptr) {
    NxBase* base = CurrentBase();
    NxTransactionResource* resource = base != nullptr ? txn->GetResource(base) : nullptr;
    if (NxMainServer::Verbose() > 2 && !request.consistentReads.empty()) {
      NxMainServer::Line("Consistent[%ld] ", static_cast<long>(request.consistentReads.size()));
    }
    for (const NxObjId& id : request.consistentReads) {
      if (resource != nullptr) (void)resource->nts_AddReadConsistentObject(id);
    }
    // A list that did not read whole still commits what the transaction did.
    nxservbucket::CurrentTransaction current(txn);
    answer = txn->Commit();
    if (answer >= 0) Statistics()->IncCommits();
  }
  NxNixoComJob* reply = nullptr;
  int rc = StartReply(NxSC_COMMIT_TRANSACTION, reply);
  if (rc == 0 && read == 0) {
    NxCommitReply fields;
    rc = NxPutPayload(reply, fields, ProtocolVersion());
  }
  return FinishReply(reply, rc, answer, err);
}

int NxClient::ChangeOpenMode(NxNixoComJob*& job, int& err) {
  NxChangeOpenModeRequest request;
  request.databaseId = -1;
  request.openMode = 1;
  const int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  int answer = ERR_NX_NO_DATABASE;
  {
    // The entry stays while its mode changes: a close takes it out under
    // this lock.
    std::lock_guard<std::mutex> hold(entryLock);
    NxClientDBEntry* entry = currentEntry.load(std::memory_order_acquire);
    if (entry != nullptr && entry->id == request.databaseId && entry->base != nullptr) {
      TableSection section(dbManager);
      MTXChecker guard("Transaction::ChgOpenMode", NxMTX_EXCLUSIVE, entry->base);
      answer = dbManager != nullptr
                   ? dbManager->ChangeOpenMode(entry->id, entry->openMode, request.openMode)
                   : ERR_NX_NOT_IMPL;
      if (answer >= 0) {
        transactions.ChangeOpenMode(entry->base, request.openMode);
        entry->openMode = request.openMode;
        clientOpenMode.store(request.openMode, std::memory_order_relaxed);
      }
    }
  }
  return ReplyWithout(NxSC_CHANGE_OPEN_MODE, answer, err);
}
