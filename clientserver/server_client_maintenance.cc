// The maintenance requests of a client on a whole database: recover,
// reorganise, convert, update, re-index, version all objects, defragment,
// copy, restore from a backup, force a start without recovery or
// replication, the lock file, and the external backup of the client's
// current database. Each runs the kernel's own call on a handle of the
// server; the rights are checked first, and every server path a client
// names stays inside the database roots.
#include <atomic>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "clientserver/server_client_support.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

// The user id of a database's administrator (the user table's own).
constexpr short kAdministratorId = -1;

// A restore's transaction is of the restore's model and kind: an internal
// transaction of the server, without shadow indexes or implicit nesting.
constexpr u32 kRestoreTransactionModel =
    NX_TXN_PROPS_SERVER_INTERNAL | NX_TXN_PROPS_NO_SHADOW | NX_TXN_PROPS_NO_IMPLICIT_NESTING;
constexpr u32 kRestoreTransactionFlags = 0x70u;

std::atomic<NxClient::MaintenanceRun> gMaintenanceRun{nullptr};

// Marks the run's exception manager as one whose client hears progress:
// the server's receiver sends a pending event only to such a client. The
// events go by the receiver, so the callback itself is never asked.
class ClientHearsProgress : public NxActionCallback {};
ClientHearsProgress gClientHearsProgress;

// Whether a request's reply carries the names block.
bool RepliesWithNames(u16 code) {
  return code != NxSC_FORCE_NO_RECOVERY && code != NxSC_FORCE_DISABLE_REPLICATION;
}

// Whether the run needs the database for itself: nobody may hold it open
// through the table meanwhile.
bool RunsExclusively(u16 code) {
  return code != NxSC_GET_LOCK_FILE_INFO && code != NxSC_REMOVE_DATABASE_LOCK_FILE;
}

// A login that did not open the account: the user, the password or the
// account is wrong.
bool IsLoginFailure(int rc) {
  return rc == ERR_NX_WRONG_PASSWORD || rc == ERR_NX_USERNAME_NOT_FOUND ||
         rc == ERR_NX_USERNAME_NOT_UNIQUE || rc == ERR_NX_LOGIN_FAILED;
}

// The lock file's applications and protocol lines in the reply's form.
void LockFileLines(const NxLockFileInfo* info, NxLockFileInfoReply& reply) {
  if (info == nullptr) return;
  for (NxLF_Apps* app = info->First(); app != nullptr; app = app->Next()) {
    NxLockFileApplication line;
    line.texts[0] = app->logicalName;
    line.texts[1] = app->physicalName;
    line.number = static_cast<u16>(app->openMode);
    for (NxLF_Protocol* protocol = app->FirstProtocol(); protocol != nullptr;
         protocol = protocol->Next()) {
      line.protocols.push_back({protocol->protocolName, protocol->hostName, protocol->third,
                                protocol->serviceName, protocol->fifth});
    }
    reply.applications.push_back(std::move(line));
  }
}

}  // namespace

void NxClient::NamesOf(NxBase& base, NxDatabaseNames& names) {
  names.physicalName = base.GetPhysicalName();
  names.dictionaryName = base.GetDictName();
  names.logicalDictionaryName = base.GetLogicalDictName();
  names.physicalDictionaryName = base.GetPhysicalDictName();
  names.dictionaryTimestamp = base.GetDictTimestamp();
}

int NxClient::AdministratorLogin(const NxString& name, const std::string& user,
                                 const std::string& password) {
  NxBase probe;
  NxString noServer;
  int rc = probe.PrepareServe(noServer);
  if (rc < 0) return rc;
  rc = probe.Open(name, NxOPEN_READ, nullptr, 0);
  if (rc >= 0) {
    NxAdmin* admin = probe.GetAdmin();
    NxString userName(user.c_str());
    NxString given(password.c_str());
    // The login is this request's only: the client's own stays as it was.
    NxString before;
    short beforeCode = -3;
    GetLogin(before, beforeCode);
    SetLogin(NxString(""), -3);
    rc = admin != nullptr ? admin->LogIn(userName, given, this) : ERR_NX_NOT_OPENED;
    NxString who;
    short code = -3;
    GetLogin(who, code);
    if (rc >= 0 && code != kAdministratorId) rc = ERR_NX_NO_PERMISSION;
    SetLogin(before, beforeCode);
    (void)probe.Close();
  }
  (void)probe.TerminateServe();
  return IsLoginFailure(rc) ? ERR_NX_LOGIN_FAILED : rc;
}

int NxClient::MaintenanceRight(u16 code, const NxString& name, const NxParameterSet& params) {
  if (Type() == NxPROCESS_SUPERUSER) return 0;
  // Another process may have the database open: its lock file goes only
  // by the superuser's hand.
  if (code == NxSC_REMOVE_DATABASE_LOCK_FILE) return ERR_NX_NO_PERMISSION;
  if (code == NxSC_GET_LOCK_FILE_INFO) return 0;
  // A database that cannot be read is left to the run, which answers why.
  if (NxLoginNeeded(name) <= 0) return 0;
  const std::string* user = nullptr;
  const std::string* password = nullptr;
  const bool given = params.Find(std::string("userName"), user, nullptr) == 0 &&
                     params.Find(std::string("passWord"), password, nullptr) == 0 &&
                     user != nullptr && password != nullptr;
  // A client versioning all objects asks its user for a login after this
  // answer; the other requests need the rights first.
  if (!given) return code == NxSC_VERS_ALL_DATABASE ? ERR_NX_LOGIN_FAILED : ERR_NX_NO_PERMISSION;
  return AdministratorLogin(name, *user, *password);
}

void NxClient::SetMaintenanceRun(MaintenanceRun run) {
  gMaintenanceRun.store(run, std::memory_order_release);
}

int NxClient::RunMaintenance(NxMaintenanceRequest& request, NxDatabaseNames& names,
                             NxLockFileInfoReply& lockFile) {
  const u16 code = request.code;
  const NxString& name = request.databaseName;
  if (dbManager == nullptr) return ERR_NX_NOT_IMPL;
  if (!RunsExclusively(code)) return LockFileRequest(request, names, lockFile);
  {
    TableSection section(dbManager);
    if (dbManager->IsOpen(name)) return ERR_NX_NO_ACCESS;
  }
  NxBase temporary;
  NxString noServer;
  int rc = temporary.PrepareServe(noServer);
  if (rc < 0) return rc;
  // The run's pending events reach the client at the rate it asked for;
  // a rate of 0 is a client without a progress callback.
  if (NxExcMgr* manager = temporary.GetExcMgr(1)) {
    if (request.pendingRate != 0) manager->SetActionCallback(&gClientHearsProgress);
    manager->SetActionPendingRate(static_cast<i32>(request.pendingRate));
  }
  const MaintenanceRun standIn = gMaintenanceRun.load(std::memory_order_acquire);
  rc = standIn != nullptr ? standIn(temporary, request) : KernelRun(temporary, request);
  NamesOf(temporary, names);
  (void)temporary.TerminateServe();
  return rc;
}

int NxClient::KernelRun(NxBase& temporary, NxMaintenanceRequest& request) {
  const NxString& name = request.databaseName;
  const NxParameterSet* params = &request.params;
  const u16 flags = request.flags;
  switch (request.code) {
    case NxSC_RECOVER_DATABASE:
      return temporary.Recover(name, flags);
    case NxSC_REORG_DATABASE:
      return temporary.Reorg(name, flags, params);
    case NxSC_RE_INDEX_DATABASE:
      return temporary.ReIndex(name, flags, params);
    case NxSC_CONVERT_DATABASE:
      return ConvertWith(temporary, request);
    case NxSC_UPDATE_DATABASE:
      return temporary.Update(name, 0, params);
    case NxSC_VERS_ALL_DATABASE:
      return temporary.VersAll(name, 0, params);
    case NxSC_DEFRAGMENT_DATABASE:
      return temporary.Defragment(name, request.defragmentFlags);
    case NxSC_FORCE_NO_RECOVERY:
      return temporary.ForceNoRecovery(name);
    case NxSC_FORCE_DISABLE_REPLICATION:
      return temporary.ForceDisableReplication(name);
    default:
      return ERR_NXC_NO_SERVICE;
  }
}

int NxClient::ConvertWith(NxBase& base, NxMaintenanceRequest& request) {
  if (request.targetDictionary.IsEmpty()) {
    return base.Convert(request.databaseName, nullptr, request.flags, &request.params);
  }
  NxClassDict* dictionary = nullptr;
  int rc = dbManager->GetDictionary(request.targetDictionary, dictionary);
  if (rc < 0) return rc;
  rc = base.Convert(request.databaseName, dictionary, request.flags, &request.params);
  const int closed = dbManager->UngetDictionary(dictionary);
  return rc < 0 ? rc : closed < 0 ? closed : rc;
}

int NxClient::LockFileRequest(NxMaintenanceRequest& request, NxDatabaseNames& names,
                              NxLockFileInfoReply& lockFile) {
  NxClientDBEntry* entry = nullptr;
  // A database that does not open has no lock file this server can
  // vouch for: the open's answer tells the client why.
  int rc = OpenForCall(request.databaseName, NxOPEN_READ, entry);
  if (entry == nullptr) return rc;
  if (rc == 0 && NxMainServer::Verbose() > 2 && entry->base != nullptr) {
    NxMainServer::Line(" Physicalname (%s) ", entry->base->GetPhysicalName().StrGet());
  }
  if (entry->base == nullptr) {
    rc = ERR_NX_NOT_OPENED;
  } else if (request.code == NxSC_GET_LOCK_FILE_INFO) {
    NxLockFileInfo* info = nullptr;
    rc = entry->base->GetLockFileInfo(info);
    LockFileLines(info, lockFile);
    delete info;
  } else {
    rc = entry->base->RemoveDatabaseLockFile();
  }
  if (entry->base != nullptr) NamesOf(*entry->base, names);
  (void)CloseDB(entry);
  return rc;
}

int NxClient::MaintainDatabase(u16 code, NxNixoComJob*& job, int& err) {
  NxMaintenanceRequest request;
  request.code = code;
  request.pendingRate = kDefaultPendingRate;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  if (NxMainServer::Verbose() > 2) {
    NxMainServer::Line(code == NxSC_FORCE_NO_RECOVERY || code == NxSC_FORCE_DISABLE_REPLICATION
                           ? "Name=%s"
                           : "(%s) ",
                       request.databaseName.StrGet());
  }
  NxDatabaseNames names;
  NxLockFileInfoReply lockFile;
  int answer = GetClientDBEntry() != nullptr ? ERR_NX_IS_OPENED : 0;
  // Nothing outside the roots is opened, not even to ask for its login.
  if (answer == 0) answer = NxDBMgr::ConfineName(request.databaseName);
  if (answer == 0) answer = MaintenanceRight(code, request.databaseName, request.params);
  if (answer == 0) answer = RunMaintenance(request, names, lockFile);
  NxNixoComJob* reply = nullptr;
  rc = StartReply(code, reply);
  if (rc == 0 && code == NxSC_GET_LOCK_FILE_INFO) {
    lockFile.names = names;
    rc = NxPutPayload(reply, lockFile, ProtocolVersion());
  } else if (rc == 0 && RepliesWithNames(code)) {
    rc = NxPutPayload(reply, names, ProtocolVersion());
  }
  return FinishReply(reply, rc, answer, err);
}

int NxClient::CopyDatabase(NxNixoComJob*& job, int& err) {
  NxCopyDatabaseRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  if (NxMainServer::Verbose() > 2) {
    NxMainServer::Line("(%s) -> (%s) ", request.source.StrGet(), request.destination.StrGet());
  }
  // Both ends lie inside the roots before anything is read or written.
  int answer = NxDBMgr::ConfineName(request.source);
  if (answer == 0) answer = NxDBMgr::ConfineName(request.destination);
  if (answer == 0) answer = MaintenanceRight(NxSC_COPY_DATABASE, request.source, request.params);
  if (answer == 0) {
    NxBase temporary;
    NxString noServer;
    answer = temporary.PrepareServe(noServer);
    if (answer >= 0) {
      answer = temporary.Copy(request.source, request.destination, &request.params);
      (void)temporary.TerminateServe();
    }
  }
  return ReplyWithout(NxSC_COPY_DATABASE, answer, err);
}

int NxClient::RestoreBackup(NxNixoComJob*& job, int& err) {
  NxRestoreBackupRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  NxRestoreDesc desc;
  u32 at = 0;
  // A damaged description is the client's fault: answered, nothing opened.
  int answer = desc.LoadFromData(request.restoreDescription.data(),
                                 static_cast<u32>(request.restoreDescription.size()), at, 0);
  if (answer == 0 && NxMainServer::Verbose() > 2) {
    NxMainServer::Line("dbame=%s, fname=%s", request.databaseName.StrGet(),
                       desc.location.StrGet());
  }
  if (answer == 0) answer = NxDBMgr::ConfineName(request.databaseName);
  // The backup's directory is read by the server: an absolute path inside
  // the roots, as the databases are.
  if (answer == 0 && desc.location.IsEmpty()) answer = ERR_NX_ILLEGAL_PARAMETER;
  if (answer == 0) {
    const std::string location(desc.location.StrGet());
    answer = NxDBMgr::ConfineToRoots(location, location);
  }
  NxParameterSet none;
  if (answer == 0) answer = MaintenanceRight(NxSC_RESTORE_BACKUP, request.databaseName, none);
  if (answer == 0 && dbManager == nullptr) answer = ERR_NX_NOT_IMPL;
  if (answer == 0) {
    NxClientDBEntry* entry = nullptr;
    answer = OpenForCall(request.databaseName, NxOPEN_EXCLUSIVE_WRITER, entry, NxRM_RESTORE,
                         request.encryption.get());
    if (entry != nullptr) {
      if (answer >= 0) {
        answer = entry->base != nullptr ? RestoreOpened(*entry->base, desc) : ERR_NX_NOT_OPENED;
      }
      const int closed = CloseDB(entry);
      if (answer == 0) answer = closed;
    }
  }
  return ReplyWithout(NxSC_RESTORE_BACKUP, answer, err);
}

int NxClient::RestoreOpened(NxBase& base, NxRestoreDesc& desc) {
  base.ResetRunningMode(NxRM_RESTORE);
  NxAdmin* admin = base.GetAdmin();
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  MTXChecker writer("NxClient::RestoreBackup", NxMTX_EXCLUSIVE, &base);
  // The restore's own transaction is the thread's current one while it
  // runs; the one before comes back afterwards.
  NxTransactionModelSpec model(kRestoreTransactionModel);
  NxTransaction transaction("NxClient::RestoreBackup", &model);
  transaction.SetFlags(kRestoreTransactionFlags);
  NxRoot* root = NxBase::NIXO() != nullptr ? *NxBase::NIXO() : nullptr;
  NxTransaction* previous = root != nullptr ? root->SetCurrentTransaction(&transaction) : nullptr;
  int rc = transaction.RegisterResource(&base, nullptr, nullptr);
  if (rc >= 0) {
    if (NxExcMgr* manager = base.GetExcMgr(1)) manager->SetActionPendingRate(1);
    rc = admin->RestoreBackup(desc);
  }
  if (root != nullptr) (void)root->SetCurrentTransaction(previous);
  const int deregistered = transaction.DeregisterResource(&base);
  return rc < 0 || deregistered >= 0 ? rc : deregistered;
}

int NxClient::ExternalBackup(NxNixoComJob*& job, int& err) {
  NxExternalBackupRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  NxTwoTexts texts;
  NxBase* base = CurrentBase();
  NxMainServer* owner = MainServer();
  int answer = 0;
  const NxString none("");
  if (base == nullptr) {
    answer = ERR_NX_NOT_OPENED;
  } else if (owner == nullptr) {
    answer = ERR_NX_NOT_IMPL;
  } else {
    const char* what = "unknown";
    switch (request.action) {
      case 1:
        what = "Begin";
        answer = owner->BeginExternalBackup(base, none, texts.first, texts.second);
        break;
      case 0:
        what = "End";
        answer = owner->EndExternalBackup(base, none);
        break;
      case 2:
        what = "Info";
        answer = owner->IsExternalBackupRunning(base, none);
        break;
      default:
        break;
    }
    if (NxMainServer::Verbose() > 2) {
      NxMainServer::Line("%s %s (mapped to %s)", what, base->GetLogicalName().StrGet(),
                         base->GetPhysicalName().StrGet());
    }
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_EXTERNAL_BACKUP, reply);
  if (rc == 0) rc = NxPutPayload(reply, texts, ProtocolVersion());
  return FinishReply(reply, rc, answer, err);
}

int NxClient::ReceiveTBChunk(NxNixoComJob*& job, int& err) {
  NxTransmitChunkRequest request;
  const int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  // A replica's files are received by the replication plug-ins' target.
  return ReplyWithout(NxSC_TRANSMIT_TBCHUNK, ERR_NX_NOT_IMPL, err);
}
