// The event log of a local database: opened for the corrupted-record
// listener when the data file opens, scanned for tools (collected into a
// list or printed), truncated; the size limits of the database files and
// the size information of each.
#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxcorruptedlistener.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxparamobj.h"
#include "inc/nxroot.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/storage/base_names.h"

namespace {

// Event type of the log manager's reports, and the type a listener must
// want for them to be sent.
constexpr unsigned int kLogMgrEventType = 0x10009;
constexpr unsigned int kLogMgrInterest = 0x10001;
// A database opened for writing asks its listener for the log with these
// open-mode bits.
constexpr unsigned short kLogOpenModeBits = 6;
// The running-mode bits of a reorganisation (NxRM_REORG | NxRM_REORGDICT).
constexpr unsigned short kReorgModes = 0x12;
constexpr unsigned int kAllFrom = 0xFFFFFFFFu;
constexpr unsigned int kFirstStamp = 1;

// A report of the log manager: category 1 for a negative code, 2 for a
// positive one, 4 for 0; the caller streams the text in.
class NxLogMgrEvent : public NxSimpleEvent {
 public:
  explicit NxLogMgrEvent(int result)
      : NxSimpleEvent(result, NxEventCategoryOf(result), kLogMgrEventType) {}
};

NxFileLogMgr* LogManager() { return pNIXO != nullptr ? pNIXO->fileLogMgr : nullptr; }

}  // namespace

int NxLocalAdmin::ReportLogFailure(int code, const char* text) {
  NxEventMessageDispatcher* process = NxEventMessageDispatcher::GetDispatcher();
  if (code == 0 || process == nullptr || process->TypeRequested(NxEventCategoryOf(code), kLogMgrInterest) == 0) {
    return code;
  }
  NxLogMgrEvent event(code);
  event << text;
  (void)Dispatch(&event);  // a report: the code is the answer
  return code;
}

int NxLocalAdmin::ConfigureFileLog() {
  NxFileLogMgr* manager = LogManager();
  NxEventMessageDispatcher* dispatcher = GetOwnDispatcher();
  if (base_ == nullptr || manager == nullptr || dispatcher == nullptr) return 0;
  auto* listener = new NxCorruptedRecordListener(nx_storage::NxNameOf(base_->GetLogicalName()));
  const int registered = listener->EvalConfigAndRegister(
      DefaultConfig(), dispatcher, static_cast<unsigned short>(base_->GetOpenMode() & kLogOpenModeBits));
  if (registered == WRN_NX_NOT_RESPONSIBLE || registered < 0) {
    // Registrations keep the listener alive; without any it is ours.
    if (listener->GetReferenceCount() == 0) delete listener;
    return 0;
  }
  NxLogDestination* log = nullptr;
  int got = manager->GetFileLog(NxAdminLogName(), nx_storage::NxNameOf(base_->GetLogicalName()),
                                nx_storage::NxNameOf(base_->GetPhysicalName()), base_->IsDictionary(),
                                static_cast<unsigned int>(-1), NxBinaryLogFileReadWriteCreate, log, 0);
  if (got == 380) got = 0;
  if (got < 0 || log == nullptr) return got < 0 ? got : ERR_NX_INTERNAL_ERROR;
  eventLog_ = log;
  logListener_ = listener;
  (void)eventLog_->SetUseTimestamps();
  listener->SetLogDestination(eventLog_);
  const int initialised = listener->InitializeFromLog(
      eventLog_, static_cast<unsigned short>(base_->GetRunningMode() & kReorgModes));
  if (initialised < 0) return initialised;
  if (registered > 0) return registered;
  return got == 0 ? initialised : got;
}

int NxLocalAdmin::ScanEventLog(u32 fromStamp, const NxDateTime& start, const NxDateTime& end,
                               u32 groupMask, u32 fifth, NxEventLogFormat format, u32& highestStamp,
                               NxDatabaseEventList* list) {
  if (format != NxEVENTLOG_PRINT && format != NxEVENTLOG_COLLECT) return ERR_NX_ILLEGAL_PARAMETER;
  if (fromStamp == kAllFrom && (eventLog_ == nullptr || eventLog_->IsClean() != 0)) return 0;
  if (base_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxEventMessageDispatcher* dispatcher = GetOwnDispatcher();
  const NxString physical = nx_storage::NxNameOf(base_->GetPhysicalName());
  const int kind = base_->IsDictionary();
  const unsigned int anyFile = static_cast<unsigned int>(-1);

  dispatcher->BeginCritSect();
  NxLogDestination* log = eventLog_;
  NxFileLogMgr* manager = LogManager();
  int rc = 0;
  if (log != nullptr) {
    (void)log->Close();
    rc = log->Open(NxAdminLogName(), physical, kind, anyFile, NxBinaryLogFileReadOnly);
  } else if (manager != nullptr) {
    rc = manager->GetFileLog(NxAdminLogName(), nx_storage::NxNameOf(base_->GetLogicalName()), physical,
                             kind, anyFile, NxBinaryLogFileReadOnly, log, 0);
  } else {
    rc = ERR_NX_ILLEGAL_USE;
  }
  if (rc >= 0 && log != nullptr) {
    rc = 0;
    if (format == NxEVENTLOG_COLLECT) {
      const unsigned before = list != nullptr ? list->GetCount() : 0;
      NxEventLogReader reader(log, this, fromStamp, start, end, groupMask, fifth, highestStamp, list);
      rc = reader.PrepareScan();
      if (rc < 0) {
        (void)ReportLogFailure(rc, "in NxLocalAdmin::ScanEventLog when initializing event log reader.\n");
      } else {
        const bool forward = fromStamp == kFirstStamp;
        rc = log->Scan(forward ? NxLogScanForwardFromStart : NxLogScanBackwardFromEnd);
        if (rc == ERR_NX_LOGMGR_POS) rc = 0;  // the reader stopped at the from-stamp
        if (rc < 0) (void)ReportLogFailure(rc, "in NxLocalAdmin::ScanEventLog while reading event log.\n");
        (void)log->StartPos();
        if (!forward && list != nullptr) list->Reverse(before);  // time order
      }
    } else {
      NxEventLogBrowser browser(log, this, start, end, groupMask, fifth);
      rc = browser.PrepareScan();
      if (rc < 0) {
        (void)ReportLogFailure(rc, "in NxLocalAdmin::ScanEventLog when initializing event log scan.\n");
      } else {
        rc = log->Scan(NxLogScanForwardFromStart);
        if (rc < 0) (void)ReportLogFailure(rc, "in NxLocalAdmin::ScanEventLog while scanning event log.\n");
        (void)log->StartPos();
      }
    }
  }
  if (eventLog_ != nullptr) {
    // The listener goes on writing into the held log.
    (void)eventLog_->Close();
    const int reopened = eventLog_->Open(NxAdminLogName(), physical, kind, anyFile,
                                         NxBinaryLogFileReadWriteCreate);
    if (rc == 0 || (reopened < 0 && rc > 0)) rc = reopened == 380 ? 0 : reopened;
  } else if (log != nullptr && manager != nullptr) {
    (void)manager->UngetFileLog(log);  // closing a log read only loses nothing
  }
  dispatcher->ExitCritSect();
  return rc;
}

int NxLocalAdmin::TruncateFileLog() {
  if (eventLog_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxEventMessageDispatcher* dispatcher = GetOwnDispatcher();
  dispatcher->BeginCritSect();
  const int rc = eventLog_->Truncate();
  dispatcher->ExitCritSect();
  if (rc == 0) return 0;
  return ReportLogFailure(rc, "in NxLocalAdmin::TruncateFileLog");
}

int NxLocalAdmin::GetCorruptedRecordFromLog(u32, MemFile&) {
  if (eventLog_ == nullptr) return ERR_NX_ILLEGAL_USE;
  // Needs the repair session of a transaction.
  return ERR_NX_NOT_IMPL;
}

int NxLocalAdmin::SetFileSizeLimit(int dataLimit, int indexLimit) {
  int rc = 0;
  if (dataLimit != 0) {
    if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
    rc = switch_->SetFileSizeLimit(dataLimit);
    if (rc < 0) return base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
  }
  if (indexLimit != 0) {
    ZIRO* indexFile = nullptr;
    rc = SeparateIndexFile(indexFile);
    if (rc >= 0 && indexFile != nullptr) rc = BlkSetFileSizeLimit(indexFile->GetHandle(), indexLimit);
  }
  return base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
}

int NxLocalAdmin::SeparateIndexFile(ZIRO*& file) {
  file = nullptr;
  NxIndexFileInformation* information = nullptr;
  const int rc = indexServices_.GetIndexFileInformation(information);
  ZIRO* dataFile = switch_ != nullptr ? switch_->GetDataFile() : nullptr;
  // An index service that keeps its trees in the data file opens that file
  // through an object of its own: the same file is the same handle.
  ZIRO* indexFile = rc >= 0 && information != nullptr ? information->file : nullptr;
  if (indexFile != nullptr && (dataFile == nullptr || indexFile->GetHandle() != dataFile->GetHandle())) {
    file = indexFile;
  }
  delete information;
  return rc;
}

// ---- File information -------------------------------------------------------

int NxLocalAdmin::GetFileInfoFromZIRO(NxFileInfo* info, ZIRO* file) {
  if (info == nullptr || file == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  BlkStateParam state;
  BlkStateParam* filled = &state;
  BlkStateExtParam counts;
  BlkStateExtParam* countsFilled = &counts;
  const bool extended = info->GetType() == NxPARAM_FILE_INFO_EXTENDED &&
                        info->GetRevision() >= NxFileInfoExtended::kCountsRevision;
  file->BeginSync();
  int rc = file->Status(nullptr, filled);
  if (rc >= 0 && extended) rc = file->StatusExtended(nullptr, countsFilled);
  file->EndSync();
  if (rc < 0) return rc;
  // The filler refuses a record kind its revision cannot hold, and an
  // extended record whose counts were not read.
  return NxFillFileInfo(info, state, extended ? &counts : nullptr);
}

int NxLocalAdmin::DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index) {
  ZIRO* indexFile = nullptr;
  int rc = index != nullptr ? SeparateIndexFile(indexFile) : 0;
  NxExcept* receiver = base_ != nullptr ? base_->GetExcept() : nullptr;
  if (receiver != nullptr) receiver->ResetPending(0);
  if (rc < 0) return rc;
  if (data != nullptr) {
    ZIRO* dataFile = switch_ != nullptr ? switch_->GetDataFile() : nullptr;
    if (dataFile == nullptr) return ERR_NX_NOT_OPENED;
    rc = GetFileInfoFromZIRO(data, dataFile);
    if (rc >= 0 && data->GetType() == NxPARAM_FILE_INFO_ROOT_BLOCK) {
      rc = switch_->GetRootBlockInfo(static_cast<NxFileInfoRootBlock*>(data));
    }
  }
  if (rc == 0 && indexFile != nullptr) rc = GetFileInfoFromZIRO(index, indexFile);
  return rc;
}
