// Re-encryption of an open database: every record of the data file (and
// of a separate index file on the same encryption) is read through the
// re-encryption Open installed and written back, which stores it under the
// new encryption. Each file remembers the last record it rewrote, in the
// same storage transaction as the record, so that an interrupted run
// resumes after it.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxparamset.h"
#include "inc/nxsynch.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxindexservicelist.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrecoding.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/storage/base_names.h"
#include "nxcore/storage/db_config.h"
#include "nxcore/storage/walk_progress.h"
#include "storage/blk_format.h"

namespace {

// Actions of the re-encryption events.
constexpr unsigned short kRecodingStarted = 25;
constexpr unsigned short kRecodingResumed = 26;
constexpr unsigned short kRecodingFailed = 27;
constexpr unsigned short kRecodingFinished = 28;

constexpr int kDefaultCacheKb = 16384;
constexpr int kBufferSize = 1024;
constexpr int kBufferGrowth = 512;
// Events about records that cannot be read.
constexpr int kErrorCategory = 1;
constexpr unsigned short kIndexRecordType = 0xFF04;
// The kinds of storage-transaction memory that bound a transaction.
constexpr u16 kChangedClusters = 1;

// An int option: the parameter set's, else the global key's, else the
// default.
int IntOption(const NxParameterSet* params, const char* name, int fallback) {
  int value = 0;
  unsigned int at = 0;
  if (params != nullptr && params->Find(name, value, &at) >= 0) return value;
  if (nx_storage::ReadDatabaseKey("", name, nx_storage::KeyScope::kGlobalOnly, value) == 0) {
    return value;
  }
  return fallback;
}

std::string TextOption(const NxParameterSet* params, const char* name) {
  const std::string* value = nullptr;
  unsigned int at = 0;
  if (params != nullptr && params->Find(name, value, &at) >= 0 && value != nullptr) return *value;
  std::string configured;
  if (nx_storage::ReadDatabaseKey("", name, nx_storage::KeyScope::kGlobalOnly, configured) == 0) {
    return configured;
  }
  return std::string();
}

// The walk's position in one file: the record found last and its kind.
struct Cursor {
  u32 id = 0;
  u8 kind = 0;
  u32 length = 0;
};

// Steps from `from` (0: the file's first record) to the next record head,
// under the file's synchronisation. Free-store nodes carry no encrypted
// bytes and are passed over.
int StepToRecord(ZIRO* file, NxTransactionContext* context, u32 from, Cursor& cursor) {
  blkh_t* handle = file->GetHandle();
  int rc = 0;
  u32 at = from;
  do {
    file->BeginSync();
    u8 kind = 0;  // any head: the records of every type in the file
    u32 length = 0;
    u32 position = 0;
    if (at == 0) {
      rc = BlkFirst(handle, 0, nullptr, length, kind, position, context);
    } else {
      BlkSetSeqPos(handle, at);
      int steps = 1;
      u32 last = 0;
      rc = BlkStep(handle, steps, 0, nullptr, length, kind, position, last, context);
    }
    file->EndSync();
    if (rc < 0 && rc != SEC_ERR_HEADER_CHECKSUM) return rc;
    cursor.id = position;
    cursor.kind = kind;
    cursor.length = length;
    at = position;
  } while ((cursor.kind & BLK_KIND_RECORD) == 0);
  return 0;
}

}  // namespace

void NxLocalAdmin::ReportUnreadableRecord(u32 id, bool indexRecord, MemFile* bytes) {
  if (indexRecord) {
    if (InterestedListener(kErrorCategory, NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD) == 0) return;
    NxCorruptedRecordEventI event(base_, ERR_NX_CHECKSUM_ERROR, id, kIndexRecordType, bytes);
    (void)Dispatch(&event);  // a report; the walk decides what happens to the record
    return;
  }
  if (InterestedListener(kErrorCategory, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD) == 0) return;
  if (IsInternalRecord(id) != 0) {
    NxCorruptedRecordEventInt event(base_, ERR_NX_CHECKSUM_ERROR, id, 0, bytes);
    (void)Dispatch(&event);  // a report only
  } else {
    NxCorruptedRecordEventO event(base_, ERR_NX_CHECKSUM_ERROR, id, NxRef(), bytes);
    (void)Dispatch(&event);  // a report only
  }
}

int NxLocalAdmin::DatabaseRecoding(const NxParameterSet* params) {
  ZIRO* data = switch_ != nullptr ? switch_->GetDataFile() : nullptr;
  if (data == nullptr) return ERR_NX_NOT_OPENED;
  if (switch_->IsReplicationActive()) return ERR_NX_REPLICATION_ENABLED;
  if (recodingDone_) {
    // The open found the files on the target already: nothing is read,
    // rewritten or deleted again.
    (void)Trace(NxString("database already re-encrypted"), 0);
    const NxReorgActionEvent event(kRecodingFinished);
    (void)Dispatch(&event);  // the report does not change the answer
    return 0;
  }
  if (encryption_ == nullptr || (encryption_->properties & NX_ENC_PROPS_RECODING) == 0) {
    return ERR_NX_ILLEGAL_USE;  // opened without a re-encryption
  }
  char text[256];
  const int cacheKb = IntOption(params, "adminCacheSize", kDefaultCacheKb);
  std::snprintf(text, sizeof text, "TransactionCache of : %uKB used", static_cast<unsigned>(cacheKb));
  (void)Trace(NxString(text), 0);  // a trace does not change the run
  const int deleteOnError = IntOption(params, "adminDeleteOnError", 0);
  if (deleteOnError != 0) (void)Trace(NxString("recoding will delete corrupted objects"), 0);

  std::FILE* log = nullptr;
  const std::string logName = TextOption(params, "adminLogFile");
  if (!logName.empty()) log = std::fopen(logName.c_str(), "a");
  if (log != nullptr) {
    std::snprintf(text, sizeof text, "Logfile : %s used", logName.c_str());
    (void)Trace(NxString(text), 0);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    (void)localtime_r(&now, &local);
    std::fprintf(log, "%s of base %s (%s) at %04d-%02d-%02dT%02d:%02d:%02d\n", "Encryption",
                 nx_storage::NameOf(base_->GetLogicalName()).c_str(),
                 nx_storage::NameOf(base_->GetPhysicalName()).c_str(), local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }

  NxIndexFileInformation* information = nullptr;
  int rc = indexServices_.GetIndexFileInformation(information);
  if (rc < 0) {
    delete information;
    if (log != nullptr) std::fclose(log);
    return rc;
  }
  ZIRO* index = information != nullptr ? information->file : nullptr;
  delete information;
  NxExcept* receiver = base_->GetExcept();
  if (receiver != nullptr) receiver->ResetPending(0);

  u32 records = 0;
  u32 deleted = 0;
  u32 corrupt = 0;
  const int cacheBytes = cacheKb > 0 ? cacheKb * 1024 : 0;
  rc = ZIRORecoding(data, index, 1, cacheBytes, 0, deleteOnError, records, deleted, corrupt);

  const struct {
    const char* format;
    u32 count;
  } totals[] = {
      {"total number of records : %u", records},
      {"total number of deleted records : %u", deleted},
      {"total number of corrupt records : %u", corrupt},
  };
  bool first = true;
  for (const auto& total : totals) {
    if (total.count == 0) continue;
    std::snprintf(text, sizeof text, total.format, total.count);
    (void)Trace(NxString(text), rc);
    if (log != nullptr) std::fprintf(log, first ? "\n%s --> %d\n" : "%s --> %d\n", text, rc);
    first = false;
  }
  if (log != nullptr) std::fclose(log);  // a log that cannot be written loses lines only
  return rc;
}

int NxLocalAdmin::ZIRORecoding(ZIRO* file, ZIRO* indexFile, u16 top, int cacheBytes,
                               int stopOnCorrupt, int deleteCorrupted, u32& records, u32& deleted,
                               u32& corrupt) {
  records = 0;
  deleted = 0;
  corrupt = 0;
  if (file == nullptr || file->GetHandle() == nullptr || base_ == nullptr) {
    return ERR_NX_INTERNAL_ERROR;
  }
  if (encryption_ == nullptr || (encryption_->properties & NX_ENC_PROPS_RECODING) == 0) {
    return ERR_NX_ILLEGAL_USE;
  }
  auto* recoding = static_cast<NxRecoding*>(encryption_);  // the only encryption with that bit
  blkh_t* handle = file->GetHandle();
  BlkStateParam state;
  BlkStateParam* status = &state;
  int rc = file->Status(nullptr, status);
  if (rc < 0) return rc;
  const u32 resume = file->GetLastRecodedSecId();

  TransactionManager* manager = base_->InternalTransaction();
  NxTransactionContext own;
  NxTransactionResource* resource = base_->CurrentTransactionResource();
  NxTransactionContext* context =
      resource != nullptr ? static_cast<NxTransactionContext*>(resource) : &own;
  if (top != 0) {
    const NxReorgActionEvent event(resume != 0 ? kRecodingResumed : kRecodingStarted);
    (void)Dispatch(&event);  // the report does not change the answer
    (void)Trace(NxString("starting encryption of database"), 0);
    if (manager == nullptr) return ERR_NX_INTERNAL_ERROR;
    rc = manager->Begin(context, 0, 1);
    if (rc < 0) return rc;
  } else {
    (void)Trace(NxString("starting encryption of index"), 0);
  }

  MemFile record(kBufferSize, kBufferGrowth);
  Cursor cursor;
  rc = StepToRecord(file, context, resume, cursor);
  nx_storage::WalkProgress progress(base_->GetExcept(), state.used);
  while (rc >= 0) {
    const u32 id = cursor.id;
    const u8 flags = static_cast<u8>((cursor.kind & BLK_KIND_TYPE_BITS) | BLK_KIND_RECORD);
    u32 length = 0;
    file->BeginSync();
    int r = BlkMfRead(handle, id, length, &record, flags, nullptr, context);
    file->EndSync();
    const bool damaged = r == SEC_ERR_HEADER_CHECKSUM;
    if (damaged) {
      const bool indexRecord = top == 0 || (cursor.kind & BLK_KIND_TYPE_BITS) !=
                                               (file->TypeBits() & BLK_KIND_TYPE_BITS);
      ReportUnreadableRecord(id, indexRecord, &record);
    }
    if (damaged && stopOnCorrupt != 0) {
      rc = r;
      break;
    }
    if (r < 0 && !damaged) {
      rc = r;
      break;
    }
    // A transaction that grew past the cache is committed and a new one
    // begun, so that a large file is rewritten in bounded memory.
    if (top != 0 && cacheBytes > 0 && manager->MemoryInUse(kChangedClusters, 0) > cacheBytes) {
      r = manager->Commit(context, 0, 1);
      if (r >= 0) r = manager->Begin(context, 0, 1);
      if (r < 0) {
        rc = r;
        break;
      }
    }
    file->BeginSync();
    if (damaged) {
      // The damaged bytes cannot be read back to be rewritten: the record
      // is deleted when asked, else left as it is and reported; either way
      // the walk goes on past it.
      r = 0;
      if (deleteCorrupted != 0) {
        r = BlkDelet(handle, id, nullptr, context);
        if (r >= 0) ++deleted;
      }
      ++corrupt;
    } else {
      r = BlkMfUpd(handle, id, length, &record, flags, nullptr, context);
    }
    file->EndSync();
    if (r < 0) {
      rc = r;
      break;
    }
    ++records;
    file->SetLastRecodedSecId(id);

    if (progress.Stop(id)) {
      rc = ERR_NX_BREAK;
      break;
    }
    if (NIXO_Service_hasStopped() != 0) {
      rc = ERR_NX_BREAK;
      break;
    }
    rc = StepToRecord(file, context, id, cursor);
  }
  if (rc == SEC_ERR_END_OF_FILE) {
    progress.End();
    rc = 0;
  }

  // A separate index file on the same encryption follows the data file.
  ZIRO* index = nullptr;
  if (rc >= 0 && top != 0 && indexFile != nullptr && indexFile->GetHandle() != nullptr &&
      indexFile->GetHandle() != handle && indexFile->GetEncryption() == encryption_) {
    index = indexFile;
    u32 more = 0;
    u32 moreDeleted = 0;
    u32 moreCorrupt = 0;
    rc = ZIRORecoding(index, nullptr, 0, cacheBytes, stopOnCorrupt, deleteCorrupted, more,
                      moreDeleted, moreCorrupt);
    records += more;
    deleted += moreDeleted;
    corrupt += moreCorrupt;
  }

  // Record 1 holds both encryptions since the walk rewrote it: it is
  // written once more with the new one alone. From then on the file reads
  // with the new encryption only, so that a root block written by the
  // commit below is stored the way the file will be read.
  NxEncryption* target = recoding->GetSecond();
  if (rc >= 0) {
    u32 length = 0;
    file->BeginSync();
    rc = BlkMfRead(handle, 1, length, &record, BLK_KIND_RECORD | file->TypeBits(), nullptr,
                   context);
    if (rc >= 0) {
      file->SetEncryption(target);
      rc = BlkMfUpd(handle, 1, length, &record, BLK_KIND_RECORD | file->TypeBits(), nullptr,
                    context);
      if (rc < 0) file->SetEncryption(recoding);
    }
    file->EndSync();
    if (rc >= 0) {
      file->SetLastRecodedSecId(0);
      file->SetEncrypted(target != nullptr ? 1 : 0);
    }
  }
  if (top == 0) return rc;

  if (rc < 0 && rc != ERR_NX_BREAK) {
    (void)manager->Abort(context, 0, 1);  // the walk's error is the answer
    // The abort brought back the files' last rewritten ids: they read
    // through the re-encryption again.
    file->SetEncryption(recoding);
    if (index != nullptr) index->SetEncryption(recoding);
    const NxReorgActionEvent event(kRecodingFailed);
    (void)Dispatch(&event);  // the report does not change the answer
    return rc;
  }
  const int committed = manager->Commit(context, 0, 1);
  if (committed < 0) {
    file->SetEncryption(recoding);
    if (index != nullptr) index->SetEncryption(recoding);
    const NxReorgActionEvent event(kRecodingFailed);
    (void)Dispatch(&event);  // the report does not change the answer
    return committed;
  }
  if (rc == ERR_NX_BREAK) {
    const NxReorgActionEvent event(kRecodingFailed);
    (void)Dispatch(&event);  // the report does not change the answer
    return rc;
  }
  // The new encryption alone is the database's from now on.
  encryption_ = recoding->ReleaseSecond();
  recoding->CallDestructor(nullptr);
  file->SetEncryption(encryption_);
  if (index != nullptr) index->SetEncryption(encryption_);
  const NxReorgActionEvent event(kRecodingFinished);
  (void)Dispatch(&event);  // the report does not change the answer
  return 0;
}
