// Opening and closing a database through its local administration: the
// steps of Open with their failure tail, Init, Flush, the fixed order of
// Close, and the two storage-transaction hooks that keep the cached
// internal records in step with rolled-back transactions.
#include <memory>
#include <new>
#include <string>

#include "inc/internal/nxcorruptedlistener.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrecoding.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxscheduler.h"
#include "nxcore/storage/base_names.h"
#include "nxcore/storage/db_config.h"
#include "storage/file_transaction.h"

namespace {

// Open's result once it is open.
constexpr u16 kStateClosed = 0;
constexpr u16 kStateOpen = 2;
// The user flag of the storage transaction around the reorganisation
// root block's last write.
constexpr int kCloseTransaction = 2;

std::string Logical(NxBase* base) { return nx_storage::NameOf(base->GetLogicalName()); }

// A u16 parameter of the open, 0 when absent.
u16 OpenParameter(const NxParameterSet* params, const char* name) {
  unsigned short value = 0;
  if (params != nullptr && params->Find(name, value) < 0) value = 0;
  return value;
}

// Close's rule: a later error counts only when none was recorded.
void Record(int& rc, int r) {
  if (rc >= 0 && r < 0) rc = r;
}

}  // namespace

NxRootBlock* NxLocalAdmin::MakeReorgRootBlock() { return new (std::nothrow) NxRootBlock(base_); }

int NxLocalAdmin::Init() {
  NxRootBlock* rootBlock = GetRootBlock();
  if (rootBlock == nullptr) return ERR_NX_NOT_OPENED;
  SetDBProperties(rootBlock->dbProperties);
  const int rc = ReadDiskParms();
  if (rc < 0) return rc;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager != nullptr) manager->Init(clusterSize_, recordHeaderSize_);
  surrsLeft_ = 0;
  dbVersion_ = rootBlock->version;
  return 0;
}

int NxLocalAdmin::Open(NxClassDict* dict, u16 create, NxBaseLocation location) {
  if (base_ == nullptr || switch_ == nullptr) return ERR_NX_ILLEGAL_USE;
  const bool dictionary = base_->IsDictionary() != 0;
  NxBaseImpl* impl = base_->GetBaseImpl();
  int rc = 0;
  u16 mode = base_->GetRunningMode();

  // 1. The encryption of the database's files.
  if (!dictionary && impl != nullptr) {
    rc = CreateEncryption(impl->encryptionDesc);
    if (rc < 0) return OpenFailed(rc, mode);
    if (impl->IsRecoding()) {
      // While the records are re-encrypted the files read with the old or
      // the new encryption and write with the new one.
      NxEncryption* kept = encryption_;
      encryption_ = nullptr;
      rc = CreateEncryption(impl->recodingDesc);
      if (rc < 0) {
        encryption_ = kept;
        return OpenFailed(rc, mode);
      }
      NxEncryption* target = encryption_;
      encryption_ = new (std::nothrow) NxRecoding(kept, target);
      if (encryption_ == nullptr) {
        encryption_ = kept;
        if (target != nullptr) target->CallDestructor(nullptr);
        return OpenFailed(ERR_NX_MEMORY, mode);
      }
    }
  }

  // 2.-4. The data file with its root block, Init, the duplicate trees.
  recodingDone_ = false;
  rc = switch_->Open(dict, create, location);
  if (rc >= 0 && GetRootBlock() != nullptr && GetRootBlock()->IsRecodingDone() != 0 &&
      encryption_ != nullptr && (encryption_->properties & NX_ENC_PROPS_RECODING) != 0) {
    // An earlier run finished on the files: the target alone is the
    // encryption from now on, for the index file too.
    auto* recoding = static_cast<NxRecoding*>(encryption_);
    encryption_ = recoding->ReleaseSecond();
    recoding->CallDestructor(nullptr);
    GetRootBlock()->GetDataFile()->SetEncryption(encryption_);
    recodingDone_ = true;
  }
  // A warning of the data file's open (a replay took place) is the open's
  // answer unless a later step fails or warns itself.
  const int opened = rc > 0 ? rc : 0;
  if (rc >= 0) rc = Init();
  if (rc >= 0 && !dictionary && (create != 0 || (base_->GetRunningMode() & NxRM_REORG) != 0)) {
    int convert = 1;
    const bool found = nx_storage::ReadDatabaseKey(Logical(base_), "indexConvert2DupTree",
                                                   nx_storage::KeyScope::kDatabaseThenGlobal,
                                                   convert) == 0;
    if (found || create != 0) rc = GetRootBlock()->SetConvert2DupTree(static_cast<u16>(convert));
  }
  mode = base_->GetRunningMode();
  const bool reorg = (mode & NxRM_REORG) != 0;

  // 5. The first pass over the descriptor list, then the dictionary link.
  u16 reindexNeeded = 0;
  u16 autoValuesNeeded = 0;
  int firstPass = 0;
  if (rc >= 0) {
    if (!dictionary && reorg) firstPass = InitializeDBIdxDescList(0, reindexNeeded, autoValuesNeeded);
    rc = OpenDictionary(dict);
  }

  // 6.-8. What the open's parameters and the configuration allow.
  const NxParameterSet* params = impl != nullptr ? impl->openParams : nullptr;
  const bool replicationAllowed = OpenParameter(params, "PreventReplication") == 0;
  bool schedulerAllowed = OpenParameter(params, "PreventScheduler") == 0;
  unsigned short noScheduler = 0;
  (void)nx_storage::ReadDatabaseKey(Logical(base_), "disableSchedulerThread",
                                    nx_storage::KeyScope::kDatabaseThenGlobal, noScheduler);
  if (noScheduler != 0) schedulerAllowed = false;
  if (replicationAllowed) {
    if (rc < 0) return OpenFailed(rc, mode);
    rc = switch_->InitAgents(0);
  }
  if (rc < 0) return OpenFailed(rc, mode);

  // 9.-10. The scheduler with the descriptor list, and the maintenance runs.
  if ((!dictionary && schedulerAllowed) || firstPass != 0) {
    scheduler_.reset(new NxBaseScheduler(base_));
    rc = InitializeDBIdxDescList(1, reindexNeeded, autoValuesNeeded);
    if (reorg) {
      reindexNeeded = 0;
    } else if (rc < 0) {
      return OpenFailed(rc, mode);
    }
  }
  if (reorg) {
    if ((mode & NxRM_REINDEX) != 0) {
      // A database of one file is rebuilt by a reorganisation; the
      // reorganised copy it adopts, marked for its reindexing, is then
      // reindexed in place like any other (also again after a crash).
      if ((GetDBProperties() & NxADM_DBPROPS_ONE_FILE) != 0 && !IsRootBlockDBPropertySet(NxADM_REINDEX_STARTED)) {
        return OpenFailed(ERR_NX_REINDEX_NOT_ALLOWED, mode);
      }
      switch_->nrp_ClrDBPropertyUpdateStarted();
      switch_->nrp_ClrDBPropertyReorgStarted();
      switch_->nrp_SetDBPropertyReindexStarted();
      rc = switch_->nrp_FlushRootBlock();
    } else {
      rc = OpenReorganisation(dict, location);
    }
    if (rc < 0) return OpenFailed(rc, mode);
  }

  // 11. A descriptor list built anew is saved with the next commit.
  if (reindexNeeded != 0) {
    rc = SaveDBIdxDescList(1);
    if (rc == ERR_NX_DATABASE_VERSION) rc = 0;  // an older format holds no list
    if (rc < 0) return OpenFailed(rc, mode);
  }

  // 12. The auto values.
  rc = OpenAutoValues(dict, create, autoValuesNeeded);
  if (rc < 0) return OpenFailed(rc, mode);
  // A copy from a second root block: the old file, opened as a second root
  // block on the database's location, is copied into the current root
  // block, the new file under the reorganisation copy's name. The run's
  // files, managers and marks are those of any reorganisation (the old
  // file marked first and never moved, the new one on its own storage
  // transactions until the close commits it and the handle renames it
  // into the old one's place); only the roles are taken, until the close.
  if (reorg && (mode & NxRM_REINDEX) == 0 && (mode & (NxRM_REORGDICT | NxRM_CONVERT)) == NxRM_REORGDICT) {
    ExchangeReorgRootBlocks();
  }
  state_ = kStateOpen;
  return rc != 0 ? rc : opened;
}

int NxLocalAdmin::OpenReorganisation(NxClassDict* dict, NxBaseLocation& location) {
  NxRootBlock* target = MakeReorgRootBlock();
  if (target == nullptr) return ERR_NX_MEMORY;
  reorgRootBlock_.reset(target);
  // The new file has storage transactions of its own, without recovery:
  // the database's recovery file names the database's files and no other,
  // and a replay must never write the new file's changes into them. The
  // new file counts only once Close has committed and synced it; until
  // then the old file is the database.
  reorgTransactions_ = std::make_unique<FileTransactionManager>(FTM_IGNORE_RECOVERY);
  target->SetTransactionManager(reorgTransactions_.get());
  NxBaseLocation reorgLocation = location;
  reorgLocation.flags |= NxBaseLocation::NxREORG;
  u32 dictVersion = 0;
  u32 typeMgrVersion = 5;
  NxAdmin* dictAdmin = dict != nullptr ? dict->GetAdmin() : nullptr;
  if (dictAdmin != nullptr) {
    u32 second = 0;
    dictAdmin->GetDBVersion(dictVersion, second);
    typeMgrVersion = dictAdmin->GetTypeMgrVersion();
  }
  // The old file is marked before the new one exists, so that a copy a
  // crash leaves behind is always known as one and the next
  // reorganisation makes its file afresh.
  switch_->nrp_ClrDBPropertyUpdateStarted();
  switch_->nrp_ClrDBPropertyReindexStarted();
  switch_->nrp_SetDBPropertyReorgStarted();
  int rc = switch_->nrp_FlushRootBlock();
  // The mark is on the disk before the run gives up the file's indexes:
  // with recovery suppressed no log makes it durable.
  if (rc >= 0) rc = GetRootBlock()->Sync();
  if (rc == ERR_NX_ACCESS_DENIED) rc = 0;
  if (rc >= 0) {
    rc = target->Create(dictVersion, typeMgrVersion, reorgLocation, GetRootBlock(), encryption_);
  }
  if (rc < 0) {
    reorgRootBlock_.reset();  // made nothing
    reorgTransactions_.reset();
    return rc;
  }
  // The new file's root block is written by Close, not by the transactions
  // of the current file; the block file's own callback puts its header
  // into each of the new file's transactions.
  ZIRO* file = target->GetDataFile();
  file->RemoveCallbackReferenceTo(target);
  rc = file->SetCallback(nullptr);
  if (rc < 0) return rc;
  (void)file->SetIOCallback(router_.get());  // answers the previous callback
  return 0;
}

int NxLocalAdmin::OpenAutoValues(NxClassDict* dict, u16 create, u16 autoValuesNeeded) {
  int rc = 0;
  if (create != 0) {
    if (autoValuesNeeded == 0) return 0;
    autoValues_.reset(new NxAutoValues(0));
    unsigned short found = 0;
    rc = autoValues_->InitFromClassDict(dict, base_->GetTypeMgr(), found);
    if (rc >= 0) rc = WriteAutoValueRecord(1);
  } else {
    if (GetInternalRecordId(NxIR_AUTO_VALUE) == 0) return 0;
    autoValues_.reset(new NxAutoValues(0));
    rc = ReadAutoValueRecord(autoValues_.get());
  }
  if (rc < 0) {
    (void)autoValues_->Clear(base_->GetTypeMgr());  // always 0
    autoValues_.reset();
  }
  return rc;
}

int NxLocalAdmin::OpenFailed(int rc, u16 mode) {
  state_ = kStateClosed;
  base_->SetRunningMode(NxRM_FAILED);
  if ((mode & NxRM_CONVERT) != 0) switch_->nrp_SetRootBlock(nullptr);
  // A locked database was not opened by this process: nothing to close.
  if (rc != ERR_NXLF_DATABASE_LOCKED) (void)Close();  // the open's error is the answer
  (void)ClearEncryption();
  return rc;
}

int NxLocalAdmin::Flush() {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int file = switch_->nrp_FlushFile();
  const int sessions = FlushAllIndexSessions();
  return file < 0 ? file : sessions;
}

int NxLocalAdmin::FlushRuntimeForClose(u16 mode) {
  if ((mode & NxRM_CONVERT_ROOTBLOCK) == 0 || (mode & NxRM_FAILED) != 0 || switch_ == nullptr) {
    return 0;
  }
  NxRBRuntime* runtime = switch_->GetRuntime();
  if (runtime == nullptr) {
    runtime = new NxRBRuntime(switch_);
    switch_->SetRuntime(runtime);
  } else {
    const int converted = runtime->Convert(NxRB_RUNTIME_VERSION);
    if (converted < 0) return converted;
  }
  return runtime->Flush();
}

int NxLocalAdmin::CloseReorgRootBlock(bool commit) {
  TransactionManager* transactions = reorgTransactions_.get();
  NxTransactionContext* context = reorgRootBlock_->Context();
  int rc = 0;
  bool begun = false;
  if (transactions != nullptr) {
    rc = transactions->Begin(context, 0, kCloseTransaction);
    begun = rc >= 0;
  }
  if (rc >= 0) rc = reorgRootBlock_->Flush4Close(nullptr);
  commit = commit && rc >= 0;
  // The last write is committed before the file closes: a closed file's
  // change set goes with it.
  if (begun && commit) {
    const int committed = transactions->Commit(context, 0, kCloseTransaction);
    if (committed < 0) rc = committed;
  } else if (begun) {
    (void)transactions->Abort(context, 0, kCloseTransaction);  // the earlier error is the answer
  }
  // Whoever puts the new file in the old one's place after this close
  // relies on it being on the disk.
  FileTransactionManager* files =
      transactions != nullptr ? transactions->cast2FileTransactionManager() : nullptr;
  // The close stamped the database's files, among them the index file made
  // for the new one; the new file takes that stamp, or the two would not
  // open together once it is in the old one's place.
  TransactionManager* own = base_ != nullptr ? base_->InternalTransaction() : nullptr;
  FileTransactionManager* database = own != nullptr ? own->cast2FileTransactionManager() : nullptr;
  if (commit && rc >= 0 && files != nullptr && database != nullptr && database->FileAt(0) != nullptr) {
    rc = files->TakeModificationStamp(database->FileAt(0)->File()->modification);
  }
  if (commit && rc >= 0 && files != nullptr) rc = files->ConsistencyPoint(1);
  Record(rc, reorgRootBlock_->Close());
  reorgRootBlock_.reset();
  reorgTransactions_.reset();
  return rc;
}

void NxLocalAdmin::ReleaseEventLog(int& rc) {
  if (eventLog_ == nullptr) return;
  // The listener must not write into a log given back.
  if (logListener_ != nullptr) logListener_->SetLogDestination(nullptr);
  int r = 0;
  if (pNIXO != nullptr && pNIXO->fileLogMgr != nullptr) r = pNIXO->fileLogMgr->UngetFileLog(eventLog_);
  if (r < 0 || rc == 0) rc = r;
  eventLog_ = nullptr;
}

int NxLocalAdmin::Close() {
  const u16 mode = base_ != nullptr ? base_->GetRunningMode() : 0;
  // The close commits the new file as the reorganisation root block.
  if (copyFromSecond_) ExchangeReorgRootBlocks();
  // 1.-2. The replication runtime record, also into a reorganisation's new file.
  int rc = FlushRuntimeForClose(mode);
  NxRBRuntime* runtime = switch_ != nullptr ? switch_->GetRuntime() : nullptr;
  if (reorgRootBlock_ != nullptr && runtime != nullptr && runtime->version >= NxRB_RUNTIME_VERSION) {
    NxRootBlock* current = switch_->nrp_ExchangeRootBlock(reorgRootBlock_.release());
    runtime->dirty = 1;
    Record(rc, runtime->Flush());
    reorgRootBlock_.reset(switch_->nrp_ExchangeRootBlock(current));
  }
  // 3.-4. Unused object ids, buckets and index sessions.
  if (rc >= 0) rc = Deinit(nextSurr_, surrsLeft_);
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager != nullptr) Record(rc, manager->CloseBuckets());
  Record(rc, CloseAllIndexSessions());
  // 5. The root block's last write.
  if (switch_ != nullptr) {
    int r = switch_->Flush4Close();
    if (r == ERR_NX_ACCESS_DENIED && (mode & NxRM_REORG) != 0 && (mode & NxRM_REINDEX) == 0) r = 0;
    Record(rc, r);
  }
  // 6.-9. The reorganisation's new file, the data file, the consistency point.
  TransactionManager* transactions = base_ != nullptr ? base_->InternalTransaction() : nullptr;
  const bool writable = base_ != nullptr && (base_->GetOpenMode() & NxOPEN_READ) == 0;
  const bool failed = (mode & NxRM_FAILED) != 0;
  if (reorgRootBlock_ != nullptr) {
    const bool commit = rc >= 0 && writable && !failed;
    const int r = CloseReorgRootBlock(commit);
    if (commit) {
      rc = r;
    } else {
      Record(rc, r);
    }
  }
  if (switch_ != nullptr) Record(rc, switch_->Close());
  FileTransactionManager* files =
      transactions != nullptr ? transactions->cast2FileTransactionManager() : nullptr;
  if (files != nullptr && writable && !failed) {
    const int r = files->ConsistencyPoint(1);
    if (r < 0 || rc >= 0) rc = r;
  }
  // 10.-13. The dictionary, the event log, the encryption, the auto values.
  const int closed = CloseDictionary();
  if (closed < 0 || rc == 0) rc = closed;
  ReleaseEventLog(rc);
  (void)ClearEncryption();  // always 0
  if (autoValues_ != nullptr) {
    (void)autoValues_->Clear(base_ != nullptr ? base_->GetTypeMgr() : nullptr);  // always 0
    autoValues_.reset();
  }
  state_ = kStateClosed;
  return rc;
}

int NxLocalAdmin::StartedTransaction() {
  if (autoValues_ != nullptr) autoValues_->ResetTimestamps();
  return 0;
}

int NxLocalAdmin::AbortedTransaction() {
  if (base_ == nullptr || idxDescList_ == nullptr || base_->IsDictionary()) return 0;
  if ((base_->GetRunningMode() & (NxRM_REORG | NxRM_UPD_INDEX)) != 0) return 0;
  if (GetInternalRecordId(NxIR_INDEX_DESC) == 0) return 0;
  TransactionManager* transactions = base_->InternalTransaction();
  const bool nested = transactions != nullptr && transactions->level != 0;
  bool reloaded = false;
  if (!nested) {
    // The cached states go back to what the file holds.
    MemFile record(0, 1024);
    NxDBIdxDescList stored(0);
    int rc = LoadInternalRecord(&record, static_cast<u16>(NxIR_INDEX_DESC));
    if (rc >= 0) rc = stored.LoadFromMemFile(this, record, 0, 0);
    reloaded = rc >= 0;
    const u32 count = idxDescList_->GetCount();
    if (reloaded && count > 0 && count == stored.GetCount()) {
      for (u32 i = 0; i < count; ++i) {
        NxDBIdxDescEntry* cached = idxDescList_->Element(i);
        const NxDBIdxDescEntry* file = stored.Element(i);
        if (cached->classNumber != file->classNumber ||
            !(cached->indexName == file->indexName)) {
          continue;
        }
        cached->state = file->state;
        cached->kind = file->kind;
        cached->LowBound = file->LowBound;
        cached->HighBound = file->HighBound;
        cached->UpperLowBound = file->UpperLowBound;
        cached->UpperHighBound = file->UpperHighBound;
      }
    }
  }
  if (!nested && !reloaded) return 0;
  return RefreshAutoValueRecord();
}
