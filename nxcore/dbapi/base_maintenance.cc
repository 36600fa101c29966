// The handle's maintenance and information calls: each checks the state,
// takes its guard and passes the work to the administration, the
// connection or the storage transaction manager of the database.
#include <cstring>
#include <string>

#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcomfac.h"
#include "inc/nxdate.h"
#include "inc/nxdbproperties.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/internal/nxdbevent.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxint64.h"
#include "inc/nxobjstate.h"
#include "inc/nxparamobj.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/maintenance_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmaintops.h"
#include "nxcore/inc/nxrepldir.h"
#include "storage/file_transaction.h"

namespace {

// The agent name of an incremental backup, and its replication mode.
const char kBackupAgent[] = "backupAgent";
constexpr u32 kBackupAgentMode = 6;
// EndIncrementalBackup passes this to DelReplicationAgent, while kBackupAgentMode goes to
// AddReplicationAgent when the backup begins; the two are not interchangeable.
constexpr u32 kBackupAgentDeleteMode = 4;
// Scenario words from this one on belong to no running backup.
constexpr u32 kStoppedScenario = 0x10000000u;
// The first database format that keeps object-id settings.
constexpr u32 kObjectIdSettingsFormat = 0x914;
// Reorganisation action events of an external backup.
constexpr u32 kExternalBackupBegun = 17;
constexpr u32 kExternalBackupEnded = 18;
// The name mapping's flag for a dictionary's names.
constexpr int kMapDictionaryNames = 2;

}  // namespace

// ---------------------------------------------------------------------------
// Information.

int NxBase::GetCurrentUser(NxString& name, short& id) {
  // The test is on admin_, the object the call needs, and not on state_; no guard is taken here
  // either.
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->GetCurrentUser(name, id);
}

int NxBase::GetCurrentUser(short& id) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->GetCurrentUser(id);
}

int NxBase::GetCreationTime(NxDateTime& time) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->GetCreationTime(time);
}

int NxBase::GetDictModificationTime(NxDateTime& time) {
  MTXChecker guard("NxBase::GetDictModificationTime", NxMTX_SHARED, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  (void)admin_->GetModifyTime(time);  // the time stays as it was when unknown
  // A failed GetModifyTime also ends in 0, so a caller that has to recognise an unknown time must
  // preset it and compare afterwards.
  return 0;
}

// Three zeros with the result 0 mean there was no administration to ask, so a result of 0 does not
// prove that a version was read. A failed read clears the outputs again, which keeps half-filled
// numbers from the caller.
int NxBase::GetSchemaVersion(u16& a, u16& b, u16& c) {
  MTXChecker guard("NxBase::GetSchemaVersion", NxMTX_SHARED, this);
  a = b = c = 0;
  if (admin_ == nullptr) return 0;
  // The administration's outputs land in b, c, a in that order. If it fills in 1, 2, 3, the caller
  // sees a = 3, b = 1, c = 2.
  const int rc = admin_->GetVersions(b, c, a);
  if (rc < 0) a = b = c = 0;
  return rc;
}

// With an administration present the answer comes straight from it under a shared guard. Without
// one, the handle is connected if need be, opened for reading in the NxRM_ADM mode, asked, and
// closed again, so this query can change the handle's state while it runs.
int NxBase::GetDictVersInfo(NxDictVersInfo& info) {
  if (admin_ != nullptr) {
    MTXChecker guard("NxBase::GetDictVersInfo", NxMTX_SHARED, this);
    return admin_->GetDictVersInfo(info);
  }
  // Only connected: the database is opened for the call.
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  // The caller's current transaction is set aside so that the temporary open and read do not run
  // inside it. The paths below meet again before the return, where it is put back.
  NxTransaction* saved = pNIXO->SetCurrentTransaction(nullptr);
  // Must be noted before Connect changes state_: a connection the caller already had is used as it
  // is and kept, and only one made here may be taken down again.
  const bool wasConnected = state_ == NxCONNECTED;
  SetRunningMode(NxRM_ADM);
  int rc = wasConnected ? 0 : Connect(server_);
  if (rc == 0) rc = Open(logicalName_, NxOPEN_READ, nullptr, 1);
  if (rc >= 0) {
    {
      // The inner block ends the shared guard before Close runs, so the guard is held for the read
      // alone.
      MTXChecker guard("NxBase::GetDictVersInfo", NxMTX_SHARED, this);
      rc = admin_ != nullptr ? admin_->GetDictVersInfo(info) : ERR_NX_NOT_OPENED;
    }
    (void)Close();  // the answer stands
    if (rc >= 0 && !wasConnected) (void)Disconnect();
  }
  ResetRunningMode(NxRM_ADM);
  (void)pNIXO->SetCurrentTransaction(saved);
  return rc;
}

// The result cannot be negative by way of an error: a base that is not open and a failed question
// to the server both give 0. An open base without a client connection counts itself and gives 1.
int NxBase::GetNumClients() {
  if (state_ != NxOPENED) return 0;
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    short count = 0;
    return connection_->GetNumClients(count) < 0 ? 0 : count;
  }
  return 1;
}

int NxBase::GetClientName(NxString& name, NxClientId& id, short index) {
  if (state_ != NxOPENED) return ERR_NX_NOT_OPENED;
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    return connection_->GetClientName(name, id, index);
  }
  // Matches the count of 1 that GetNumClients gives here: index 0 answers with an empty name and a
  // default id, index 1 is already out of range. A loop over the indexes therefore ends after one
  // step.
  if (index > 0) return ERR_NX_RANGE;
  name = NxString();
  id = NxClientId();
  return 0;
}

int NxBase::GetHostName(NxString& name) {
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    char buffer[256] = {};
    const int rc = connection_->GetHostname(buffer, static_cast<int>(sizeof(buffer)));
    // The assignment to name reads up to the first zero byte. Forcing one into the last place
    // keeps that read inside the array even when the answer fills all 256 bytes; the name is then
    // cut to 255 characters.
    buffer[sizeof(buffer) - 1] = '\0';
    if (rc < 0) return rc;
    name = buffer;
    return 0;
  }
  // Without a client connection the database is served by this process, so the overload without
  // arguments supplies the name.
  name = GetHostName();
  return 0;
}

// The id is fetched once and kept in nextSurr_; while that is not null, further calls return the
// same id without asking the administration. SetNextSurr nulls it to force a new fetch. A failed
// fetch returns before id is written.
int NxBase::GetNextSurr(NxObjId& id) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if (nextSurr_.IsNull()) {
    const int rc = admin_->GetNextSurr(nextSurr_);
    if (rc < 0) return rc;
  }
  id = nextSurr_;
  return 0;
}

// Compares with the next id to be given out and nothing else: no object is looked up, so 1 does
// not mean that one exists under this id. When the next id cannot be had, the answer is 0.
u16 NxBase::IsValidSurr(const NxObjId& id) {
  NxObjId next;
  if (GetNextSurr(next) < 0) return 0;
  return !(id == next);
}

int NxBase::GetDBVersion(u32& first, u32& second, NxDate& date) const {
  // The date is set to zeros whatever the version call returns; the two numbers and the result
  // come from the overload without a date.
  date = NxDate(0, 0, 0);
  return GetDBVersion(first, second);
}

int NxBase::GetNextObjectInfo(NxObjStateObjectInfo& info, const NxClientId& client) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->GetObjectInfo(&info, -1, &client);
}

int NxBase::GetNextObjectInfo(NxObjStateObjectInfo& info, const NxTransaction* txn) {
  // The client is the transaction's resource for this base, as the
  // administration records it.
  NxClientId client;
  // With a null transaction, or one that has no resource for this base, the client id keeps its
  // default values and the question is still asked.
  NxTransactionResource* resource = txn != nullptr ? txn->GetResource(this) : nullptr;
  if (resource != nullptr) client.transactionId = resource->GetServerTransaction();
  return GetNextObjectInfo(info, client);
}

// ---------------------------------------------------------------------------
// The client connection.

int NxBase::ChangeClientName(const NxString& name) {
  MTXChecker guard("NxBase::ChangeClientName", NxMTX_SHARED, this);
  int rc = 0;
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    rc = connection_->SetClientName(name);
    if (rc < 0) return rc;
  }
  // Reached when the server accepted the name or when there is no client connection. A refused
  // name returns earlier, so clientName_ keeps agreeing with what the server knows.
  clientName_ = name;
  return rc;
}

int NxBase::AdjustServerThreads(short n) {
  // Thread counts belong to a server, so a base that is not a connected client gets
  // ERR_NX_NOT_IMPL, not a connection error.
  if (commMode_ != NxCM_CLIENT || connection_ == nullptr || state_ == NxINITIALIZED) {
    return ERR_NX_NOT_IMPL;
  }
  return connection_->AdjustServerThreads(n);
}

void NxBase::CheckForEvent() {
  MTXChecker guard("NxBase::CheckForEvent", NxMTX_EXCLUSIVE, this);
  if (connection_ != nullptr) connection_->CheckForEvent();
}

// ---------------------------------------------------------------------------
// Object ids and files.

int NxBase::GenerateUniqueId(NxInt64& id) {
  MTXChecker guard("NxBase::GenerateUniqueId", NxMTX_SHARED, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->GenerateUniqueId(id);
}

// Runs one call on a database opened just for it. The handle must be connected and not open; a
// failed Open returns at once, and after a successful one Close runs whatever the call answered.
// The call receives the administration by reference and must not keep it, since the handle is
// closed before this returns.
template <class Call>
int NxBase::WithDatabaseOpen(const NxString& name, u16 mode, Call call) {
  if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
  if (state_ != NxCONNECTED) return ERR_NX_NOT_CONNECTED;
  int rc = Open(name, mode, nullptr, 1);
  if (rc < 0) return rc;
  rc = admin_ != nullptr ? call(*admin_) : ERR_NX_NOT_OPENED;
  const int closed = Close();
  // The call's own error comes first, then the close's, then the call's plain answer. With a call
  // of 0 and a close of -5 the result is -5; with a call of -3 and a close of -5 it is -3.
  return rc < 0 ? rc : (closed < 0 ? closed : rc);
}

namespace {

// The object-id settings live in databases of format 0x914 and later.
template <class Call>
int WithObjectIdSettings(NxAdmin& admin, Call call) {
  // Zero is below the first format with settings, so if GetDBVersion leaves the number untouched,
  // the call is refused. Format 0x913 gives ERR_NX_DATABASE_VERSION, 0x914 runs the call.
  u32 format = 0;
  u32 second = 0;
  admin.GetDBVersion(format, second);
  return format >= kObjectIdSettingsFormat ? call() : ERR_NX_DATABASE_VERSION;
}

}  // namespace

int NxBase::GetCurrentObjectIdSettings(const NxString& name, NxObjId& first, NxObjId& last) {
  // The guard is exclusive although the settings are only read, because the helper opens and
  // closes the handle on the way.
  MTXChecker guard("NxBase::GetCurrentObjectIdSettings", NxMTX_EXCLUSIVE, this);
  return WithDatabaseOpen(name, NxOPEN_READ, [&](NxAdmin& admin) {
    return WithObjectIdSettings(admin, [&] { return admin.GetCurrentObjectIdSettings(first, last); });
  });
}

int NxBase::InitializeObjectIdSettings(const NxString& name, const NxObjId& first,
                                       const NxObjId& last) {
  MTXChecker guard("NxBase::InitializeObjectIdSettings", NxMTX_EXCLUSIVE, this);
  // Opened for writing, unlike the reading counterpart. The format is tested inside the open
  // database, so an older one is opened and closed again without InitializeObjectIdSettings being
  // called on it.
  return WithDatabaseOpen(name, NxOPEN_RW, [&](NxAdmin& admin) {
    return WithObjectIdSettings(admin,
                                [&] { return admin.InitializeObjectIdSettings(first, last); });
  });
}

int NxBase::SetNextSurr(NxObjId* id) {
  MTXChecker guard("NxBase::SetNextSurr", NxMTX_EXCLUSIVE, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  // Both client and server-side bases are turned away: the start of the ids can be moved only by a
  // base in local mode.
  if (commMode_ != NxCM_LOCAL) return ERR_NXC_STATUS;
  if (id == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxObjId copy = *id;
  nextSurr_.SetNull();  // fetched again from the new start
  // The cached id was dropped before this call, so a failure here costs no more than a new fetch
  // by GetNextSurr. The administration works on a copy, which leaves the caller's id unchanged.
  return admin_->SetFirstUserSurr(copy);
}

int NxBase::SetFileSizeLimit(int dataLimit, int indexLimit) {
  MTXChecker guard("NxBase::SetFileSizeLimit", NxMTX_EXCLUSIVE, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if ((openMode_ & NxOPEN_READ) != 0) return ERR_NX_NO_ACCESS;
  // A database kept as one file is refused before either limit is passed on, since the call takes
  // separate limits for data and index.
  if ((admin_->GetDBProperties() & NxADM_DBPROPS_ONE_FILE) != 0) return ERR_NX_NOT_IMPL;
  return admin_->SetFileSizeLimit(dataLimit, indexLimit);
}

int NxBase::SwitchBackup(NxString& oldName, NxString& newName) {
  MTXChecker guard("NxBase::SwitchBackup", NxMTX_EXCLUSIVE, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->SwitchBackup(oldName, newName, 0);
}

namespace {

// Whether a lock-file answer means the database is not on this host.
bool NotFoundHere(int rc) {
  return rc == ERR_NXLF_NO_FILE || rc == ERR_NX_NO_DICTIONARY_FOUND || rc == ERR_NX_NO_DATABASE;
}

}  // namespace

// Tries the lock file on this host first and turns to the server only for a client base whose
// local answer says the database is not here. A success or a different error stands as it is. When
// the server's host name cannot be learned, the local answer is returned and the failed name
// lookup is not reported.
template <class Local, class Remote>
int NxBase::LockFileCall(Local local, Remote remote) {
  const int rc = local();
  if (!NotFoundHere(rc) || commMode_ != NxCM_CLIENT || connection_ == nullptr) return rc;
  NxString host;
  if (GetHostName(host) < 0) return rc;
  // The comparison is exact, including upper and lower case: "Alpha" and "alpha" count as two
  // hosts, and the server is then asked.
  if (std::strcmp(host.StrGet(), server_.StrGet()) == 0) return rc;  // the server is this host
  // For a base that is no dictionary this may start the secure channel named in the configuration.
  // It has to come before the remote call so that the request already travels over that channel.
  const int prepared = HandleEncryptionDescsInConfig(logicalName_);
  if (prepared < 0) return prepared;
  return remote(static_cast<u8>(IsDictionary() != 0 ? 1 : 0));
}

int NxBase::GetLockFileInfo(NxLockFileInfo*& info) {
  // Cleared before either lookup, so the caller finds null unless one of them sets it.
  info = nullptr;
  return LockFileCall([&] { return NxAdmin::GetLockFileInfo(this, info); },
                      [&](u8 dictionary) {
                        return connection_->GetLFInfo(physicalName_, dictionary, info);
                      });
}

int NxBase::RemoveDatabaseLockFile() {
  return LockFileCall([&] { return NxAdmin::RemoveDatabaseLockFile(this); },
                      [&](u8 dictionary) { return connection_->RemoveLF(physicalName_, dictionary); });
}

// The answer and the error travel apart: the return value says whether the file is one, and rc
// becomes non-zero only when the name cannot be mapped. A caller has to look at rc before it
// trusts a 0.
int NxBase::IsNIXOFile(const NxString& name, int& rc) {
  const bool client = commMode_ == NxCM_CLIENT && connection_ != nullptr;
  const u16 dictionary = IsDictionary() != 0 ? 1 : 0;
  NxString mapped;
  if (client) {
    // The server's name of the database, as a client open sends it.
    NxString storageType;
    GetStorageType(storageType);
    (void)_NxBaseMapLogicalToPhysical(name, mapped, mapped, NxCM_CLIENT,
                                      dictionary != 0 ? kMapDictionaryNames : 0,
                                      storageType);  // always 0
  } else {
    NxString dataFile;
    NxBaseLocation location;
    // A database without data file still maps; the test answers 0 then.
    if (!name.IsEmpty()) (void)LocateDatabaseFiles(name, dictionary, mapped, dataFile, location);
  }
  // Catches an empty name, which the local branch does not even try to locate, as well as a
  // mapping that produced nothing.
  if (mapped.IsEmpty()) {
    rc = ERR_NX_ILLEGAL_PARAMETER;
    return 0;
  }
  rc = 0;
  return client ? connection_->IsNIXOFile(mapped) : NxAdmin::IsNIXOFile(mapped);
}

// Runs one administration method, given as a member pointer, on a database opened exclusively
// under a special running mode. Client bases are refused. The running mode and the current
// transaction are both put back before the return, also when the open fails.
int NxBase::ForceExclusiveRun(const NxString& name, u16 runningMode, int (NxAdmin::*run)()) {
  if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
  if (state_ != NxCONNECTED) return ERR_NX_NOT_CONNECTED;
  if (commMode_ == NxCM_CLIENT) return ERR_NX_NOT_IMPL;  // the server's run
  NxTransaction* saved = pNIXO != nullptr ? pNIXO->SetCurrentTransaction(nullptr) : nullptr;
  const u16 before = runningMode_;
  // Replaces the whole mode, so a caller that wants to keep the present bits has to pass them in.
  // ForceDisableReplication adds NxRM_RESTORE to them, while ForceNoRecovery passes its own mode
  // alone. It must be set before Open, which runs under it.
  runningMode_ = runningMode;
  int rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
  // A missing index file does not keep the run from the data file.
  if (rc >= 0 || rc == ERR_NX_INDEX_FILE_NOT_FOUND) {
    // When the index file is missing, the run's answer replaces the open's error. Without an
    // administration there is nothing to run on, and the open's answer stays the result.
    if (admin_ != nullptr) rc = (admin_->*run)();
    // The state is tested because this point is also reached after an open that reported the
    // missing index file and may not have left the base open.
    if (state_ == NxOPENED) (void)Close();  // the run's answer stands
  }
  runningMode_ = before;
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(saved);
  return rc;
}

int NxBase::ForceDisableReplication(const NxString& name) {
  MTXChecker guard("NxBase::ForceDisableReplication", NxMTX_EXCLUSIVE, this);
  return ForceExclusiveRun(name, static_cast<u16>(runningMode_ | NxRM_RESTORE),
                           &NxAdmin::DisableReplication);
}

int NxBase::ForceNoRecovery(const NxString& name) {
  MTXChecker guard("NxBase::ForceNoRecovery", NxMTX_EXCLUSIVE, this);
  return ForceExclusiveRun(name, NxRM_FORCE_NO_RECOVERY, &NxAdmin::ForceNoRecovery);
}

int NxBase::EnableRecovery() {
  MTXChecker guard("NxBase::EnableRecovery", NxMTX_EXCLUSIVE, this);
  // The argument is the switch: 1 turns recovery on, and DisableRecovery passes 0 to the same
  // operation.
  NxShellControlRecoveryOperation op(1);
  return RecoveryShellRun(true, op);
}

// The shared end of the recovery calls. The writes flag adds the refusal of bases opened for
// reading; RecoveryState passes false and so also works on those. The guard is taken by the
// callers, not here.
int NxBase::RecoveryShellRun(bool writes, NxShellOperation& op) {
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if (writes && (openMode_ & NxOPEN_READ) != 0) return ERR_NX_RECOVERY_READ_ONLY;
  return Execute(&op);
}

int NxBase::RecoveryState(NxParameterSet& out) {
  MTXChecker guard("NxBase::RecoveryState", NxMTX_SHARED, this);
  // With 0 the operation reads the settings into out; ConfigureRecovery passes 1 to have them
  // written from its parameters.
  NxShellConfigureRecoveryOperation op(0, &out);
  return RecoveryShellRun(false, op);
}

int NxBase::DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index) {
  MTXChecker guard("NxBase::DatabaseFileInfo", NxMTX_SHARED, this);
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  // The root block belongs to the data file alone.
  if (index != nullptr && index->GetType() == NxPARAM_FILE_INFO_ROOT_BLOCK) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  return admin_->DatabaseFileInfo(data, index);
}

int NxBase::ConfigureRecovery(const NxParameterSet& params) {
  MTXChecker guard("NxBase::ConfigureRecovery", NxMTX_EXCLUSIVE, this);
  // Written settings are only read by the administration.
  NxShellConfigureRecoveryOperation op(1, const_cast<NxParameterSet*>(&params));
  return RecoveryShellRun(true, op);
}

int NxBase::DisableRecovery() {
  MTXChecker guard("NxBase::DisableRecovery", NxMTX_EXCLUSIVE, this);
  NxShellControlRecoveryOperation op(0);
  return RecoveryShellRun(true, op);
}

// Works on the database that is already open and takes no guard of its own. The overload with a
// name opens the database, calls this one and closes it again.
int NxBase::DatabaseCheck(const NxParameterSet* params) {
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  NxShellDatabaseCheckOperation op(params);
  return Execute(&op);
}

int NxBase::DatabaseCheck(const NxString& name, unsigned short, const NxParameterSet* params) {
  MTXChecker guard("NxBase::DatabaseCheck", NxMTX_EXCLUSIVE, this);
  // Only an unconnected handle is stopped here; for one that is already open, the answer is left
  // to Open below.
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  NxTransaction* saved = pNIXO != nullptr ? pNIXO->SetCurrentTransaction(nullptr) : nullptr;
  const u16 before = runningMode_;
  runningMode_ = NxRM_ADM;
  int rc = Open(name, NxOPEN_READ, nullptr, 1);
  if (rc >= 0) {
    rc = DatabaseCheck(params);
    const int closed = Close();
    // A failed close shows only when the check itself went well, so an error found by the check is
    // not covered up.
    if (rc >= 0 && closed < 0) rc = closed;
  }
  runningMode_ = before;
  if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(saved);
  return MapInitialErrorCodes(rc);
}

int NxBase::Truncate(const NxParameterSet* params) {
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  NxShellDatabaseTruncateOperation op(params);
  return Execute(&op);
}

// Order matters: the descriptions must be in place and SetRecoding must have succeeded before the
// exclusive Open, because the open and the run depend on them. The handle must be connected but
// not open, and dictionaries are refused. The unnamed argument has no effect.
int NxBase::DatabaseRecoding(const NxString& name, unsigned short, const NxParameterSet* params) {
  MTXChecker guard("NxBase::Encrypt", NxMTX_EXCLUSIVE, this);
  if (state_ != NxCONNECTED) return ERR_NX_NOT_CONNECTED;
  if (IsDictionary() != 0) return ERR_NX_ENCRYPTION_IS_DICTIONARY;
  NxBaseImpl* impl = GetBaseImpl();
  if (impl == nullptr) return ERR_NX_ILLEGAL_USE;
  const MaintenanceScope scope(except_);
  int rc = HandleEncryptionDescsInConfig(name);
  // Kind 2 has the lowest bit clear, which makes the configuration lookup use the recoding key and
  // fill recodingDesc. A configuration without such an entry also answers 0, so the slot can still
  // be null when SetRecoding is called.
  if (rc >= 0 && impl->recodingDesc == nullptr) rc = AddEncryptionDescFromConfig(name, 2);
  if (rc >= 0) rc = impl->SetRecoding();
  bool recoded = false;
  if (rc >= 0) {
    rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
    if (rc >= 0) {
      NxShellDatabaseRecodingOperation op(params);
      rc = Execute(&op);
      // Noted before Close, so a close that fails afterwards changes the result but not the
      // exchange of descriptions below.
      recoded = rc >= 0;
      const int closed = Close();
      if (rc >= 0 && closed < 0) rc = closed;
    }
  }
  // Runs on failure as well, so the recoding state does not outlast this call and reach a later
  // open of the handle.
  impl->ClearRecoding();
  if (recoded) {
    // The files are on the new encryption once the run committed, even when
    // the close failed after it: the new description is the one that reads
    // them.
    impl->ClearEncryptionDesc();
    // The pointer moves from one slot to the other. Emptying recodingDesc leaves the description
    // with one holder and makes the slot free again: AddDescription refuses a slot that is not
    // null.
    impl->encryptionDesc = impl->recodingDesc;
    impl->recodingDesc = nullptr;
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::Defragment(const NxString& name, unsigned int flags) {
  MTXChecker guard("NxBase::Defragment", NxMTX_EXCLUSIVE, this);
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  // Converting the free store changes the files' format: only a conversion
  // of the whole database does that.
  const u32 tidy = flags & ~static_cast<u32>(NxDFRG_DATA_CONVERT | NxDFRG_IDX_CONVERT);
  const MaintenanceScope scope(except_);
  int rc;
  // A client leaves the work to its server and sends the server's name of the database. The
  // descriptions from the configuration are handled first, so that a secure channel, where one is
  // configured, is up before the request.
  if (commMode_ == NxCM_CLIENT) {
    rc = connection_ != nullptr ? HandleEncryptionDescsInConfig(name) : ERR_NX_NOT_CONNECTED;
    if (rc >= 0) {
      NxString storageType;
      GetStorageType(storageType);
      NxString physical;
      (void)_NxBaseMapLogicalToPhysical(name, physical, physical, NxCM_CLIENT,
                                        IsDictionary() != 0 ? kMapDictionaryNames : 0,
                                        storageType);  // always 0
      rc = connection_->DefragmentDatabase(physical, nullptr, tidy);
    }
  } else {
    // This path goes through WithDatabaseOpen and so needs a handle that is connected but not
    // open; an open one gets ERR_NX_IS_OPENED. The client path makes no such test here.
    rc = _Defragment(name, tidy);
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::_Defragment(const NxString& name, u32 flags) {
  return WithDatabaseOpen(name, NxOPEN_EXCLUSIVE, [&](NxAdmin& admin) {
    // Only a local administration can tidy the files; another kind is answered with
    // ERR_NX_NOT_IMPL, and the database is still closed by the helper.
    auto* local = dynamic_cast<NxLocalAdmin*>(&admin);
    return local != nullptr ? local->Defragment(flags) : ERR_NX_NOT_IMPL;
  });
}

int NxBase::ScanEventLog(const NxParameterSet&) {
  MTXChecker guard("NxBase::ScanEventLog", NxMTX_SHARED, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return ERR_NX_NOT_IMPL;  // the scan operation of the database shell
}

// ---------------------------------------------------------------------------
// Backups.

int NxBase::BeginIncrementalBackup(const NxString& location) {
  MTXChecker guard("NxBase::BeginIncrementalBackup", NxMTX_EXCLUSIVE, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  // An incremental backup is a replication agent with a fixed name. The other incremental calls
  // find it again by that name, so it must stay the same in all of them.
  NxReplicatorDesc desc;
  desc.agentName = kBackupAgent;
  desc.location = location;
  return admin_->AddReplicationAgent(desc, kBackupAgentMode);
}

int NxBase::GetIncrementalBackupLocation(NxString& location) {
  MTXChecker guard("NxBase::GetIncrementalBackupLocation", NxMTX_SHARED, this);
  location = NxString();
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  // Without replication there are no agents to look through, and this is reported as no running
  // backup, not as a failure.
  if (admin_->IsReplicationEnabled() == 0) return ERR_NX_NO_BACKUP_RUNNING;
  u32 index = 0;
  for (;;) {
    NxReplicatorDesc desc;
    const int rc = admin_->GetReplicationAgent(index, desc);
    if (rc == ERR_NX_ILLEGAL_PARAMETER) return ERR_NX_NO_BACKUP_RUNNING;  // no further agent
    if (rc < 0) return rc;
    if (std::strcmp(desc.agentName.StrGet(), kBackupAgent) != 0) continue;
    // The agent can still be listed after its backup stopped. A scenario of 0x0FFFFFFF counts as
    // running, 0x10000000 and above do not, and location then stays empty.
    if (desc.GetReplicationScenario() >= kStoppedScenario) return ERR_NX_NO_BACKUP_RUNNING;
    location = desc.location;
    return 0;
  }
}

// Has three outcomes: 1 for running, 0 for not running, and other errors passed through. Callers
// must compare with 1 or test for a negative value, since an error would also count as true.
int NxBase::IsIncrementalBackupRunning() {
  NxString location;
  const int rc = GetIncrementalBackupLocation(location);
  if (rc == 0) return 1;
  return rc == ERR_NX_NO_BACKUP_RUNNING ? 0 : rc;
}

int NxBase::EndIncrementalBackup() {
  MTXChecker guard("NxBase::EndIncrementalBackup", NxMTX_EXCLUSIVE, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  u32 index = 0;
  for (;;) {
    NxReplicatorDesc desc;
    const int rc = admin_->GetReplicationAgent(index, desc);
    // A read error of whatever kind counts as no running backup, whereas
    // GetIncrementalBackupLocation passes on errors other than the end of the list.
    if (rc < 0) return ERR_NX_NO_BACKUP_RUNNING;
    if (std::strcmp(desc.agentName.StrGet(), kBackupAgent) != 0) continue;
    // An id of 0 cannot be handed on for deletion. The scenario is not tested here, so an agent
    // whose backup has stopped is removed too.
    if (desc.agentId == 0) return ERR_NX_NO_BACKUP_RUNNING;
    return admin_->DelReplicationAgent(desc.agentId, kBackupAgentDeleteMode);
  }
}

namespace {

// Gives null both when the base has no transaction manager and when the manager is not the
// file-based one. The backup calls turn either case into ERR_NX_NOT_OPENED.
FileTransactionManager* FilesOf(const NxBase* base) {
  TransactionManager* manager = base->InternalTransaction();
  return manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
}

// Tells the administration's listeners how an external backup step went.
void ReportExternalBackup(NxAdmin* admin, int rc, u32 action, const char* failure) {
  // EndExternalBackup does not test admin_ itself, so a missing administration is accepted here
  // and simply means nobody is told.
  if (admin == nullptr) return;
  if (rc >= 0) {
    NxReorgActionEvent event(static_cast<unsigned short>(action));
    (void)admin->Dispatch(&event);
  } else {
    NxSimpleEvent event(rc, NxEventCategoryOf(rc), 0);
    event << failure;
    (void)admin->Dispatch(&event);
  }
}

}  // namespace

int NxBase::BeginExternalBackup(NxString& dataFile, NxString& indexFile) {
  MTXChecker guard("NxBase::BeginExternalBackup", NxMTX_EXCLUSIVE, this);
  int rc;
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    // The last argument selects the step at the server: 1 begins the backup, 0 ends it, and 2 asks
    // whether one is running, as the two methods below do.
    rc = connection_->ExternalBackup(NxString(), dataFile, indexFile, 1);
  } else {
    if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
    rc = 0;
    // With replication on, the backup files are switched first, and a failure there keeps the
    // external backup from starting. The two names are used by this step only; without replication
    // they keep what the caller put in.
    if (admin_->IsReplicationEnabled() != 0) rc = admin_->SwitchBackup(dataFile, indexFile, 0);
    FileTransactionManager* files = FilesOf(this);
    if (rc >= 0) rc = files != nullptr ? files->ExternalBackup(1) : ERR_NX_NOT_OPENED;
    // Mapped before the report so that the listeners and the caller get the same code. This branch
    // returns on its own, which keeps the code from being mapped a second time at the end.
    rc = MapInitialErrorCodes(rc);
    ReportExternalBackup(admin_, rc, kExternalBackupBegun,
                         "Begin external backup failed because");
    return rc;
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::BeginExternalBackup() {
  NxString dataFile, indexFile;
  return BeginExternalBackup(dataFile, indexFile);
}

int NxBase::EndExternalBackup() {
  MTXChecker guard("NxBase::EndExternalBackup", NxMTX_EXCLUSIVE, this);
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    NxString dataFile, indexFile;
    return MapInitialErrorCodes(connection_->ExternalBackup(NxString(), dataFile, indexFile, 0));
  }
  // This stands in for a test of the state: a base without a file transaction manager has no
  // external backup to end, and it returns before anything is reported.
  FileTransactionManager* files = FilesOf(this);
  if (files == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = MapInitialErrorCodes(files->ExternalBackup(0));
  ReportExternalBackup(admin_, rc, kExternalBackupEnded, "End external backup failed because");
  return rc;
}

int NxBase::IsExternalBackupRunning() {
  MTXChecker guard("NxBase::IsExternalBackupRunning", NxMTX_EXCLUSIVE, this);
  if (commMode_ == NxCM_CLIENT && connection_ != nullptr) {
    NxString dataFile, indexFile;
    return MapInitialErrorCodes(connection_->ExternalBackup(NxString(), dataFile, indexFile, 2));
  }
  FileTransactionManager* files = FilesOf(this);
  if (files == nullptr) return ERR_NX_NOT_OPENED;
  // The answer is 1 or 0, but the exits above can return an error code, so a caller should test
  // for a negative value before using it as a yes or no.
  return files->IsExternalBackupRunning() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Shells, indexes and locks.

int NxBase::Execute(NxShellOperation* op) {
  // The target is chosen in a fixed order: the shell of the open database, then the connection,
  // then a server shell in this process for a base that is merely connected. An operation reaches
  // the connection from here only while there is no administration.
  if (op == nullptr) return ERR_NX_ILLEGAL_USE;
  if (admin_ != nullptr) {
    NxDatabaseShell* shell = admin_->GetDatabaseShell();
    return shell != nullptr ? shell->Execute(op) : ERR_NX_NOT_IMPL;
  }
  if (connection_ != nullptr) return connection_->Execute(nullptr, op);
  if (state_ == NxCONNECTED) {
    // A server-wide operation in this process.
    NxLocalServerAdminShell serverShell;
    return serverShell.Execute(nullptr, op);
  }
  return ERR_NX_ILLEGAL_USE;
}

int NxBase::BeginRepairSession(NxDatabaseRepair*& repair) {
  repair = nullptr;
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if (admin_->IsReplicationEnabled() != 0) return ERR_NX_REPLICATION_ENABLED;
  return ERR_NX_NOT_IMPL;  // the repair session over its repair transaction
}

int NxBase::CheckIndexServiceAvailability(const NxString& service) {
  MTXChecker guard("NxBase::CheckIndexServiceAvailability", NxMTX_SHARED, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if (service.IsEmpty()) return ERR_NX_INDEX_SERVICE_INVALID;
  if (commMode_ == NxCM_LOCAL || commMode_ == NxCM_SERVER) {
    NxIndexService* found = nullptr;
    // A name no service answers to, and a service that can neither
    // position nor stream (the stub a missing module is replaced by), hold
    // no index.
    const int rc = admin_->GetIndexService(service, found);
    // Zero means available. A failed lookup and a service that holds no indexes both become
    // ERR_NX_INDEX_SERVICE_INVALID, so the lookup's own code is not seen by the caller.
    return rc >= 0 && NxHoldsIndexes(found) ? 0 : ERR_NX_INDEX_SERVICE_INVALID;
  }
  return NxAskServerProperty(connection_, GetTypeMgr(), NxDBPROP_CHECK_INDEX_SERVICE, &service, 1);
}

int NxBase::CheckIndexAvailability(const NxString& className, const NxString& indexName) {
  MTXChecker guard("NxBase::CheckIndexAvailability", NxMTX_SHARED, this);
  if (state_ != NxOPENED || admin_ == nullptr) return ERR_NX_NOT_OPENED;
  if (className.IsEmpty()) return ERR_NX_NO_CLASSDESC;
  if (indexName.IsEmpty()) return ERR_NX_NO_INDEX;
  // Local and server-side bases ask their storage manager; a client asks
  // the server through the database properties.
  if (commMode_ == NxCM_CLIENT) {
    // The class name goes first and the index name second; the count of 2 passed below must match
    // this array.
    const NxString names[] = {className, indexName};
    return NxAskServerProperty(connection_, GetTypeMgr(), NxDBPROP_CHECK_INDEX, names, 2);
  }
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  return local != nullptr ? local->CheckIndexAvailability(className, indexName) : ERR_NX_NOT_IMPL;
}

int NxBase::Lock(NxLockSpec* lock) {
  // The lock description is passed on unchanged, null included; what it covers is decided by the
  // administration.
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->LockAll(lock);
}

int NxBase::Unlock(NxLockSpec* lock) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  return admin_->UnlockAll(lock);
}

// ---------------------------------------------------------------------------
// Base-level transactions for the system classes.

int NxBase::_BeginTransaction() {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  // The four calls of this group share one choice: with NxTransactionByBase the base's own
  // transaction is used, otherwise the current one. Begin and its commit or abort must therefore
  // run under the same behaviour, or they act on different transactions.
  if (pNIXO->transactionBehavior == NxTransactionByBase) return BeginTransaction(nullptr);
  NxTransaction* t = CurrentTransaction();
  // No transaction is created here: when the behaviour is not by base, the application must
  // already have a current one.
  return t != nullptr ? t->Begin() : ERR_NX_NO_TRANSACTION_RUNNING;
}

int NxBase::_CommitTransaction() {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  if (pNIXO->transactionBehavior == NxTransactionByBase) return CommitTransaction();
  NxTransaction* t = CurrentTransaction();
  return t != nullptr ? t->Commit() : ERR_NX_NO_TRANSACTION_RUNNING;
}

int NxBase::_AbortTransaction() {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  if (pNIXO->transactionBehavior == NxTransactionByBase) return AbortTransaction();
  NxTransaction* t = CurrentTransaction();
  return t != nullptr ? t->Abort() : ERR_NX_NO_TRANSACTION_RUNNING;
}

// The result mixes a level with error codes, so callers have to sort out the negative values
// before they compare levels.
int NxBase::_TransactionLevel() {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  if (pNIXO->transactionBehavior == NxTransactionByBase) return TransactionLevel();
  NxTransaction* t = CurrentTransaction();
  return t != nullptr ? t->GetLevel() : ERR_NX_NO_TRANSACTION_RUNNING;
}
