#include "clientserver/internal_clients.h"

#include <strings.h>

#include <cstdio>
#include <new>

#include "clientserver/db_mgr.h"
#include "clientserver/server_client.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"

namespace {

const char* TextOf(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// NxInternalClient

NxInternalClient::NxInternalClient(NxDBMgr* dbManager, Server* owner, unsigned slot,
                                   NxProcessType kind)
    : NxProcess(nullptr, owner, slot, kind), dbManager_(dbManager) {
  (void)IncThreadCount();
}

NxInternalClient::~NxInternalClient() {
  if (entry_ != nullptr) (void)CloseDB(entry_->id);
}

const char* NxInternalClient::GetProcessInfo(const char* key) {
  return key == nullptr ? "InternalClient" : "<N/A>";
}

NxBase* NxInternalClient::HeldBase() const { return entry_ != nullptr ? entry_->base : nullptr; }

int NxInternalClient::Match(const NxString& name) {
  NxBase* base = HeldBase();
  if (base == nullptr || name.StrGet() == nullptr) return 0;
  if (std::string(TextOf(base->GetLogicalName())) == name.StrGet()) return 1;
  const char* physical = TextOf(base->GetPhysicalName());
  return *physical != '\0' && strcasecmp(physical, name.StrGet()) == 0 ? 1 : 0;
}

int NxInternalClient::OpenDB(short dbid, const NxString& name, u16 mode,
                             NxEncryptionDesc* encryption, u16 openOption) {
  if (dbManager_ == nullptr) return ERR_NX_NO_DATABASE;
  if (entry_ != nullptr) return ERR_NX_IS_OPENED;
  NxBaseOpenResult result;
  short id = dbid;
  dbManager_->BeginCriticalSection();  // the open leaves it
  const int rc = dbManager_->Open(name, id, &result, 0, mode, 0, nullptr, nullptr, encryption,
                                  nullptr, 0, openOption, 1);
  if (rc < 0) return rc;
  entry_ = new (std::nothrow) NxClientDBEntry(id, result.Base(), nullptr, mode);
  if (entry_ == nullptr) {
    (void)dbManager_->Close(id, mode);
    return ERR_NX_MEMORY;
  }
  openMode_ = mode;
  return rc;
}

int NxInternalClient::CloseDB(short dbid) {
  if (entry_ == nullptr || entry_->id != dbid || dbManager_ == nullptr) return ERR_NX_NO_DATABASE;
  const int rc = dbManager_->Close(dbid, openMode_);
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
  NxBase* target = base != nullptr ? base : HeldBase();
  if (target == nullptr) return ERR_NX_NO_DATABASE;
  return target->BeginExternalBackup(dataFile, indexFile);
}

int NxExternalBackupClient::EndExternalBackup() {
  NxBase* base = HeldBase();
  if (base == nullptr) return ERR_NX_NO_BACKUP_RUNNING;
  const int rc = base->EndExternalBackup();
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
    const std::string name = TextOf(base->GetLogicalName());
    const int rc = EndExternalBackup();
    if (rc >= 0 || rc == ERR_NX_NOT_OPENED || rc == ERR_NX_NO_BACKUP_RUNNING) return nullptr;
    char text[512];
    std::snprintf(text, sizeof text, "Failed to end external backup for base %s (%d)!",
                  name.c_str(), rc);
    answer = text;
    return answer.c_str();
  }
  return "<N/A>";
}
