/*
 * Lets server tasks without a connection keep one database open while they run, for external
 * backup and for online versioning. Both go through OpenDB, which records the open in entry_, and
 * CloseDB, which deletes that record; a null entry_ means nothing is held. GetProcessInfo is more
 * than a query: the keys "endBackup" and "endOV" carry out the end on the calling thread. The
 * derived destructors end their task while their own members still exist, and the base destructor
 * closes what is still held then. A free helper registers a new transaction on a base and settles
 * who owns it.
 */
#include "clientserver/internal_clients.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxreplicaif.h"
#include "inc/nxtransaction.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// A null text reads as "", so callers can build a std::string from it. The pointer goes into s and
// is good only as long as s lives.
const char* TextOf(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

constexpr u16 kExclusiveWriter = 516;
// Atomic because SetEndWait may run while another thread is in EndOV. EndOV reads it once to fix
// its deadline, so a change counts from the next EndOV on.
std::atomic<u32> gEndWait{30000};  // milliseconds
constexpr auto kEndPoll = std::chrono::milliseconds(5);

}  // namespace

// ---------------------------------------------------------------------------
// NxInternalClient

NxInternalClient::NxInternalClient(NxDBMgr* dbManager, Server* owner, unsigned slot,
                                   NxProcessType kind)
    : NxProcess(nullptr, owner, slot, kind), dbManager_(dbManager) {
  (void)IncThreadCount();
}

NxInternalClient::~NxInternalClient() {
  // Reached with an entry when a derived destructor could not let the database go, for instance
  // after an external backup that failed to end.
  if (entry_ != nullptr) (void)CloseDB(entry_->id);
}

const char* NxInternalClient::GetProcessInfo(const char* key) {
  return key == nullptr ? "InternalClient" : "<N/A>";
}

NxBase* NxInternalClient::HeldBase() const { return entry_ != nullptr ? entry_->base : nullptr; }

int NxInternalClient::Match(const NxString& name) {
  NxBase* base = HeldBase();
  if (base == nullptr || name.StrGet() == nullptr) return 0;
  // The logical name must match exactly; the physical one is tried next, ignoring case, and an
  // empty physical name matches nothing.
  if (std::string(TextOf(base->GetLogicalName())) == name.StrGet()) return 1;
  const char* physical = TextOf(base->GetPhysicalName());
  return *physical != '\0' && strcasecmp(physical, name.StrGet()) == 0 ? 1 : 0;
}

int NxInternalClient::OpenDB(short dbid, const NxString& name, u16 mode,
                             NxEncryptionDesc* encryption, u16 openOption) {
  if (dbManager_ == nullptr) return ERR_NX_NO_DATABASE;
  // One client holds one database: a second open is refused before the table is touched, so entry_
  // is not overwritten.
  if (entry_ != nullptr) return ERR_NX_IS_OPENED;
  NxBaseOpenResult result;
  short id = dbid;
  dbManager_->BeginCriticalSection();  // the open leaves it
  const int rc = dbManager_->Open(name, id, &result, 0, mode, 0, nullptr, nullptr, encryption,
                                  nullptr, 0, openOption, 1);
  if (rc < 0) return rc;
  // The entry takes id, the variable handed to the open, not dbid, which may be -1. Closing
  // therefore goes by entry_->id.
  entry_ = new (std::nothrow) NxClientDBEntry(id, result.Base(), nullptr, mode);
  // Without an entry nobody could close the database later, so the open is given back to the table
  // here.
  if (entry_ == nullptr) {
    (void)dbManager_->Close(id, mode);
    return ERR_NX_MEMORY;
  }
  // The table's close is called with the mode of the open, so it is kept until then.
  openMode_ = mode;
  return rc;
}

int NxInternalClient::CloseDB(short dbid) {
  if (entry_ == nullptr || entry_->id != dbid || dbManager_ == nullptr) return ERR_NX_NO_DATABASE;
  const int rc = dbManager_->Close(dbid, openMode_);
  // The entry goes even when the table's close fails, so a close is not tried twice. dbid is a
  // copy, which lets callers pass entry_->id.
  delete entry_;
  entry_ = nullptr;
  return rc;
}

// ---------------------------------------------------------------------------
// NxExternalBackupClient

NxExternalBackupClient::NxExternalBackupClient(NxDBMgr* dbManager, Server* owner,
                                               unsigned slot)
    : NxInternalClient(dbManager, owner, slot, NxPROCESS_EXTERNAL_BACKUP) {}

NxExternalBackupClient::~NxExternalBackupClient() {
  if (entry_ != nullptr) (void)EndExternalBackup();
}

int NxExternalBackupClient::BeginExternalBackup(NxBase* base, const NxString& name,
                                                NxString& dataFile, NxString& indexFile) {
  const int opened =
      OpenDB(base != nullptr ? base->GetDBid() : static_cast<short>(-1), name, 2, nullptr, 0);
  if (opened < 0) return opened;
  // The caller's base wins over the held one. If the mode cannot be set, the database stays held
  // until EndExternalBackup or the destructor lets it go.
  NxBase* target = base != nullptr ? base : HeldBase();
  if (target == nullptr) return ERR_NX_NO_DATABASE;
  return target->BeginExternalBackup(dataFile, indexFile);
}

int NxExternalBackupClient::EndExternalBackup() {
  NxBase* base = HeldBase();
  if (base == nullptr) return ERR_NX_NO_BACKUP_RUNNING;
  const int rc = base->EndExternalBackup();
  // A failed end is followed by a second look at the base: with no backup running the database is
  // let go all the same, while a running backup keeps entry_ so that the end can be asked for
  // again.
  if (rc >= 0 || base->IsExternalBackupRunning() != 1) (void)CloseDB(entry_->id);
  return rc;
}

int NxExternalBackupClient::IsExternalBackupRunning() {
  NxBase* base = HeldBase();
  return base != nullptr ? base->IsExternalBackupRunning() : 0;
}

const char* NxExternalBackupClient::GetProcessInfo(const char* key) {
  // Each calling thread gets its own text.
  thread_local std::string answer;
  if (key == nullptr) return "ExternalBackup";
  const std::string asked(key);
  NxBase* base = HeldBase();
  if (asked == "baseName") {
    if (base == nullptr) return "<none>";
    answer = TextOf(base->GetLogicalName());
    // The text lasts until the same thread asks again for something that fills answer; callers who
    // need it longer must copy it.
    return answer.c_str();
  }
  if (asked == "terminatable") {
    if (base != nullptr && base->IsExternalBackupRunning() == 1) {
      NxParameterSet state;
      if (base->RecoveryState(state) == ERR_NX_RECOVERY_NOT_ENABLED) return nullptr;
    }
    return "<N/A>";
  }
  if (asked == "endBackup") {
    if (base == nullptr || base->IsExternalBackupRunning() != 1) return nullptr;
    // Copied before the end, because EndExternalBackup may close the database and delete the
    // entry, after which base must not be used.
    const std::string name = TextOf(base->GetLogicalName());
    const int rc = EndExternalBackup();
    // No answer means done. A base that is not opened or has no backup running counts as done too,
    // since nothing is left to end.
    if (rc >= 0 || rc == ERR_NX_NOT_OPENED || rc == ERR_NX_NO_BACKUP_RUNNING) return nullptr;
    char text[512];
    std::snprintf(text, sizeof text, "Failed to end external backup for base %s (%d)!",
                  name.c_str(), rc);
    answer = text;
    return answer.c_str();
  }
  return "<N/A>";
}

NxReplicaInterface::~NxReplicaInterface() = default;

// ---------------------------------------------------------------------------
// NxOVClient

NxOVClient::NxOVClient(NxDBMgr* dbManager, Server* owner, unsigned slot)
    : NxInternalClient(dbManager, owner, slot, NxPROCESS_ONLINE_VERSIONING) {}

NxOVClient::~NxOVClient() {
  (void)EndOV();
  replica_ = nullptr;
}

void NxOVClient::SetEndWait(u32 milliseconds) { gEndWait.store(milliseconds); }

int NxOVClient::BeginOV(NxReplicaInterface* replica) {
  replica_ = replica;
  // A repeated call takes over the new replica but keeps the database already held.
  if (entry_ != nullptr) return 0;
  if (replica == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return OpenDB(-1, replica->GetDatabaseName(), kExclusiveWriter, replica->GetEncryptionDesc(),
                0);
}

int NxOVClient::ReallyKill() {
  if (replica_ != nullptr && replica_->GetOVTransmitState() == NxOV_TRANSMITTING) {
    replica_->SetOVTransmitState(NxOV_STOPPING);
  }
  // Set with or without a replica. Nothing is waited for or closed here; that is left to EndOV.
  stopAsked_.store(true);
  return 0;
}

int NxOVClient::EndOV() {
  if (entry_ == nullptr) return 0;
  (void)ReallyKill();
  // A replica manager that never finishes must not keep the server from
  // ending: the wait is bounded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gEndWait.load());
  // The counter is tested first, so an idle client closes without sleeping. With the default of
  // 30000 ms and 5 ms naps the loop makes at most about 6000 rounds. The steady clock keeps
  // changes of the system time out of the wait.
  while (activities_.Counter() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kEndPoll);
  }
  if (activities_.Counter() != 0) {
    NxMainServer::Line("Online versioning of %s ended while the replica manager was still active.",
                       TextOf(entry_->base != nullptr ? entry_->base->GetLogicalName() : NxString()));
  }
  // CloseDB clears entry_, so the destructor's EndOV after an "endOV" request returns 0 at its
  // first line.
  return CloseDB(entry_->id);
}

int NxRegisterOwnTransaction(NxTransaction* made, NxBase* base, const char* caller,
                             NxTransaction*& txn) {
  txn = nullptr;
  if (made == nullptr) return ERR_NX_MEMORY;
  int rc = 0;
  {
    // The reader lock covers the registration alone; the block ends before a failed transaction is
    // deleted.
    MTXChecker reader(caller, NxMTX_SHARED, base);
    rc = made->RegisterResource(base, nullptr, nullptr);
  }
  if (rc < 0) {
    delete made;
    return rc;
  }
  txn = made;
  return rc;
}

int NxOVClient::RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry,
                                   NxODMG_ModellSpec& model) {
  txn = nullptr;
  NxBase* base = entry != nullptr ? entry->base : HeldBase();
  // The client must hold a database itself, even when the caller passes an entry of its own. A
  // held entry also implies a dbManager_, as OpenDB refuses to work without one.
  if (entry_ == nullptr || base == nullptr) return ERR_NX_NOT_OPENED;
  // Lock order: the table's critical section first, the base's reader lock inside it. Code taking
  // them the other way round could deadlock with this.
  dbManager_->BeginCriticalSection();
  const int rc =
      NxRegisterOwnTransaction(new (std::nothrow) NxTransaction("NxOVClient", &model), base,
                               "NxOVClient::RegisterReplicaTxn", txn);
  dbManager_->EndCriticalSection();
  return rc;
}

// Four separate stores: a reader in between may see new and old values mixed. In order they feed
// GetMessagesR, GetMessagesS, GetBytesR and GetBytesS.
void NxOVClient::SetProgress(u32 a, u32 b, u32 c, u32 d) {
  progress_[0].store(a);
  progress_[1].store(b);
  progress_[2].store(c);
  progress_[3].store(d);
}

const char* NxOVClient::GetProcessInfo(const char* key) {
  thread_local std::string answer;
  if (key == nullptr) return "OnlineVersioning";
  const std::string asked(key);
  if (asked == "baseName") {
    NxBase* base = HeldBase();
    if (base == nullptr) return "<none>";
    answer = TextOf(base->GetLogicalName());
    return answer.c_str();
  }
  if (asked == "endOV") {
    if (entry_ == nullptr) return nullptr;
    // This may block the asking thread for the whole end wait. A warning from the close counts as
    // success.
    return EndOV() < 0 ? "End Online Versioning failed." : nullptr;
  }
  return "<N/A>";
}
