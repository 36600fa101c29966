// The handle's maintenance runs that rebuild a database: reorganisation and
// reindexing in process through the maintenance frame (open for
// administration, check the disk, suppress recovery, scan for damaged
// records, open in the run's mode, run, close and put the new file in the
// old one's place), or through the server connection; and the flush and
// recovery calls beside them.
#include <cstdlib>
#include <memory>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxdbevent.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxbasescanevent.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxindexstream.h"
#include "inc/nxnote.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "nxcore/dbapi/maintenance_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/storage/db_config.h"

namespace {

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The name mapping's flag for a dictionary's names.
constexpr int kMapDictionaryNames = 2;
// The debug event of an ignored scan result.
constexpr unsigned kScanEventCategory = 8;
constexpr unsigned kScanEventType = 0x10010;

bool ParameterSet(const NxParameterSet* params, const char* key) {
  const std::string* value = nullptr;
  return params != nullptr && params->Find(key, value, nullptr) >= 0 && value != nullptr &&
         std::strtol(value->c_str(), nullptr, 10) != 0;
}

void Inform(NxExcept* receiver, const char* text) {
  if (receiver == nullptr) return;
  NxInformation info;
  info.message = NxString(text);
  (void)receiver->Information(info);  // a report
}

}  // namespace

NxBaseScanEvent::NxBaseScanEvent() : NxSimpleEvent(0, kScanEventCategory, kScanEventType) {}

NxBaseScanEvent::~NxBaseScanEvent() = default;

int NxBaseReplaceDataFile(const NxString& copy, const NxString& current, const NxString& finalName) {
  const std::string from = Text(copy);
  const std::string to = Text(finalName);
  // The copy was synced when the run's close committed it. One rename puts
  // it in the old file's place: a crash leaves either file under the name,
  // each a whole database.
  if (bksrename(from.c_str(), to.c_str()) < 0) return ERR_NX_NO_ACCESS;
  if (bksSyncDirectoryOf(to.c_str()) < 0) return ERR_NX_NO_ACCESS;
  // A database moved to another path leaves its old file behind; it goes
  // only once the new one is in place.
  const std::string old = Text(current);
  if (old != to && bksaccess(old.c_str(), 0) >= 0) {
    if (bksdelet(old.c_str()) < 0) return ERR_NX_NO_ACCESS;
    (void)bksSyncDirectoryOf(old.c_str());  // the new file is in place either way
  }
  return 0;
}

int NxBase::baseScanEx(NxIndexDataStreamContainer*& container, const NxParameterSet* params) {
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  int rc = local->MakeDataContainer(container);
  if (rc < 0) return rc;
  Inform(except_, "scanning for checksum errors");
  rc = local->ScanForErrors(container, params);
  if (rc < 0) return rc;
  if (container != nullptr && container->GetNumData() != 0) {
    Inform(except_, "looking up references");
    return local->FindKeys(container);
  }
  Inform(except_, "no checksum errors found");
  return rc;
}

int NxBase::FirstPass(const char* operation, u16 runMode, const NxParameterSet* params, u16& suppressed,
                      NxIndexDataStreamContainer*& container) {
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  if (local == nullptr) return ERR_NX_NOT_IMPL;
  if ((runMode & NxRM_REINDEX) == 0) {
    const int space = local->CheckReorgDiskSpace();
    if (space < 0 && !(space == ERR_NX_DISK_FULL && ParameterSet(params, "ignoreReorgDiskSpace"))) return space;
  }
  NxParameterSet state;
  const int recovery = RecoveryState(state);
  if (recovery == ERR_NX_RECOVERY_NOT_ENABLED) {
    suppressed = 0;
  } else if (recovery < 0) {
    return recovery;
  }
  unsigned short noScan = ParameterSet(params, "disableScan") ? 1 : 0;
  if (noScan == 0) {
    (void)nx_storage::ReadDatabaseKey(Text(GetLogicalName()), "disableScan", nx_storage::KeyScope::kGlobalOnly,
                                      noScan);
  }
  if (noScan == 0) {
    const int scanned = baseScanEx(container, params);
    if (scanned != 0 && admin_->InterestedListener(kScanEventCategory, kScanEventType) != 0) {
      const std::string text = std::string(operation) + ": " + std::to_string(scanned) + " from baseScan ignored.";
      NxBaseScanEvent event;
      event << text.c_str();
      (void)admin_->Dispatch(&event);  // a report
    }
  }
  if (suppressed == 0) return 0;
  int rc = local->SetDBPropertyRecoverySuppressed();
  if (rc >= 0) rc = DisableRecovery();
  return rc < 0 ? rc : 0;
}

int NxBase::AdminOpen(const NxString& name, unsigned short options, const char* operation, u16 runMode,
                      const NxParameterSet* params, u16& suppressed, NxIndexDataStreamContainer*& container) {
  (void)options;  // the dictionary flag of the client form
  const u16 saved = runningMode_;
  // 1. An open for administration: the checks and settings of the run. A
  // failure of this open is not the answer: the run's own open rebuilds
  // what this one may have found damaged, such as the index file of a run
  // that was killed or lost with the power, and reports what it cannot.
  SetRunningMode(NxRM_ADM | NxRM_REPAIR);
  int failed = 0;
  if (Open(name, NxOPEN_EXCLUSIVE, nullptr, 1) < 0) {
    suppressed = 0;  // nothing was suppressed; the run's open says what an earlier run left
  } else {
    failed = FirstPass(operation, runMode, params, suppressed, container);
    const int closed = Close();
    if (failed == 0) failed = closed;
  }
  runningMode_ = saved;
  if (failed == ERR_NX_REPLICATION_ENABLED || failed == ERR_NX_DISK_FULL || failed == ERR_NX_NO_ACCESS ||
      failed == ERR_NX_BREAK || failed == ERR_NX_NOT_IMPL) {
    return failed;
  }

  // 2. The open in the run's mode.
  SetRunningMode(runMode);
  int rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
  if (rc < 0) {
    if (state_ == NxOPENED) (void)Close();  // the open's error is the answer
    runningMode_ = saved;
    return rc;
  }
  // A run an earlier crash interrupted left recovery suppressed: it is
  // switched on again by this run's close.
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  if (suppressed == 0 && local != nullptr && local->IsRootBlockDBPropertySet(NxADM_RECOVERY_SUPRESSED)) {
    suppressed = 1;
  }
  return 0;
}

int NxBase::CloseReorganised(bool failed) {
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  NxString current, copy, finalName;
  u16 oneFile = 0;
  u16 keep = 0;
  const int named =
      local != nullptr ? local->GetReorgFileNames(current, copy, oneFile, keep, finalName) : ERR_NX_NOT_OPENED;
  const int closed = Close();
  if (named < 0) return named;
  if (!failed && closed >= 0) {
    const int replaced = NxBaseReplaceDataFile(copy, current, finalName);
    // A copy that never took the old file's place goes: the old database
    // is whole, and a copy left behind only holds the disk.
    if (replaced < 0 && bksaccess(Text(copy).c_str(), 0) >= 0) (void)bksdelet(Text(copy).c_str());
    return replaced;
  }
  (void)bksdelet(Text(copy).c_str());  // the old database stays as it was
  return closed;
}

int NxBase::AdminClose(const NxString& name, u16 runMode, const NxParameterSet* params, u16 suppressed,
                       NxIndexDataStreamContainer*& container) {
  const bool failed = ((runMode | runningMode_) & NxRM_FAILED) != 0;
  int rc = (runMode & NxRM_REINDEX) == 0 ? CloseReorganised(failed) : Close();
  if (rc >= 0 && suppressed != 0) {
    const u16 saved = runningMode_;
    // An adopted copy still carries the mark of the reindexing to come,
    // which a plain open refuses.
    runningMode_ = NxRM_ADM | NxRM_REPAIR;
    rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
    if (rc >= 0) {
      int enabled = EnableRecovery();
      if (enabled >= 0 && params != nullptr) enabled = ConfigureRecovery(*params);
      if (enabled == ERR_NX_DATABASE_VERSION) enabled = 0;
      auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
      const int cleared = enabled >= 0 && local != nullptr ? local->ClrDBPropertyRecoverySuppressed() : 0;
      const int closed = Close();
      rc = enabled < 0 ? enabled : (cleared < 0 ? cleared : closed);
    }
    runningMode_ = saved;
  }
  delete container;
  container = nullptr;
  ResetRunningMode(static_cast<u16>(runMode | NxRM_FAILED));
  return rc < 0 ? rc : 0;
}

int NxBase::MaintenanceRun(const NxString& name, unsigned short options, const char* operation, u16 runMode,
                           const NxParameterSet* params) {
  NxParameterSet copied;
  if (params != nullptr) copied = *params;
  u16 suppressed = 1;
  NxIndexDataStreamContainer* container = nullptr;
  int rc = AdminOpen(name, options, operation, runMode, &copied, suppressed, container);
  if (rc < 0) {
    delete container;
    ResetRunningMode(static_cast<u16>(runMode | NxRM_FAILED));
    return rc;
  }
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  rc = local != nullptr ? ((runMode & NxRM_REINDEX) != 0 ? local->ReIndex(&copied, container)
                                                          : local->Reorg(&copied, container))
                        : ERR_NX_NOT_IMPL;
  if (rc < 0) SetRunningMode(NxRM_FAILED);
  const int closed = AdminClose(name, runMode, &copied, suppressed, container);
  return rc != 0 ? rc : closed;
}

int NxBase::Reorg(const NxString& name, unsigned short options, const NxParameterSet* params) {
  MTXChecker guard("NxBase::Reorg", NxMTX_EXCLUSIVE, this);
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  const MaintenanceScope scope(except_);
  int rc;
  if (commMode_ == NxCM_CLIENT) {
    NxString physical;
    rc = ClientPhysicalName(name, physical);
    if (rc >= 0) rc = connection_->ReorgDatabase(physical, static_cast<u8>(IsDictionary() != 0 ? 1 : 0), params);
  } else {
    // A caller that set NxRM_REORGDICT asks for the copy from a second
    // root block on the old file; the run's own open alone takes it.
    const u16 fromSecond = static_cast<u16>(runningMode_ & NxRM_REORGDICT);
    ResetRunningMode(fromSecond);
    rc = MaintenanceRun(name, options, "NxBase::Reorg", static_cast<u16>(NxRM_ADM | NxRM_REORG | fromSecond), params);
    if (rc >= 0) rc = RestoreAdoptedCopy(name, options, "NxBase::Reorg", params);
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::RestoreAdoptedCopy(const NxString& name, unsigned short options, const char* operation,
                               const NxParameterSet* params) {
  // The adopted file holds the records; storing every object once more
  // builds its extents and indexes. What cannot be stored goes, as in any
  // reorganisation, whatever the caller's parameters say of a reindexing:
  // the first pair of a name is the one a run reads.
  NxParameterSet restore;
  if (params != nullptr) restore = *params;
  (void)restore.Set("adminDeleteOnError", "1", nullptr);  // appended when missing
  (void)restore.Set("disableScan", "1", nullptr);
  // Clearing the references that lead nowhere is the reorganisation's
  // setting, from its parameters or its database's configuration.
  u16 clear = 0;
  if (!ParameterSet(params, "adminClearInvalidRefs")) {
    (void)nx_storage::ReadDatabaseKey(Text(name), "adminClearInvalidRefs", nx_storage::KeyScope::kDatabaseThenGlobal,
                                      clear);  // absent: kept
  } else {
    clear = 1;
  }
  (void)restore.Set("adminClearInvalidRefs", clear != 0 ? "1" : "0", nullptr);
  return MaintenanceRun(name, options, operation, NxRM_ADM | NxRM_REORG | NxRM_REINDEX, &restore);
}

int NxBase::ReIndex(const NxString& name, unsigned short options, const NxParameterSet* params) {
  int rc;
  {
    MTXChecker guard("NxBase::ReIndex", NxMTX_EXCLUSIVE, this);
    if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
    const MaintenanceScope scope(except_);
    if (commMode_ == NxCM_CLIENT) {
      NxString physical;
      rc = ClientPhysicalName(name, physical);
      if (rc >= 0) {
        rc = connection_->ReIndexDatabase(physical, static_cast<u8>(IsDictionary() != 0 ? 1 : 0), params);
      }
      return MapInitialErrorCodes(rc);
    }
    const u16 before = runningMode_;
    rc = MaintenanceRun(name, options, "NxBase::ReIndex", NxRM_ADM | NxRM_REORG | NxRM_REINDEX, params);
    if (rc != ERR_NX_REINDEX_NOT_ALLOWED) return MapInitialErrorCodes(rc);
    runningMode_ = before;
  }
  // A database of one file is rebuilt by a reorganisation.
  return Reorg(name, options, params);
}

int NxBase::Recover(const NxString& name, unsigned short options) {
  MTXChecker guard("NxBase::Recover", NxMTX_EXCLUSIVE, this);
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  if (IsDictionary() != 0) return ERR_NX_NOT_IMPL;
  int rc;
  if (commMode_ == NxCM_CLIENT) {
    NxString physical;
    rc = ClientPhysicalName(name, physical);
    if (rc >= 0) rc = connection_->RecoverDatabase(physical, static_cast<u8>(options != 0 ? 1 : 0));
  } else {
    // Opening replays the recovery file; the close leaves a consistent one.
    if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
    rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
    if (rc >= 0) {
      const int closed = Close();
      if (closed < 0) rc = closed;
    }
  }
  return MapInitialErrorCodes(rc);
}

int NxBase::Flush() {
  MTXChecker guard("NxBase::Flush", NxMTX_EXCLUSIVE, this);
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  return local != nullptr ? local->Flush() : 0;
}

int NxBase::ClientPhysicalName(const NxString& name, NxString& physical) {
  if (connection_ == nullptr) return ERR_NX_NOT_CONNECTED;
  int rc = HandleEncryptionDescsInConfig(name);
  if (rc < 0) return rc;
  NxString storageType;
  GetStorageType(storageType);
  (void)_NxBaseMapLogicalToPhysical(name, physical, physical, NxCM_CLIENT,
                                    IsDictionary() != 0 ? kMapDictionaryNames : 0, storageType);  // always 0
  return 0;
}
