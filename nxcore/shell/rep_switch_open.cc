// The replicator switch's data file: opening and closing it, the records
// of objects read and written without replication, and the root-block
// values behind the guarded setters.
#include <memory>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxparamobj.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/shell/switch_resource.h"

namespace {

// The answer of a probing open that asks for the file to be made anew.
constexpr int kProbeCreateAnew = 333;
// The oldest database format that holds the directory and the runtime
// record.
constexpr u32 kFormatWithReplication = 1297;
// The running mode in which the stamps and numbers may be set directly.
constexpr u16 kSetStampsMode = NxRM_RESTORE | NxRM_REPAIR | NxRM_ADM;

// The record length of a class buffer: its prefix and data.
u32 BufferLength(NxPersClassBuffer* buffer) {
  // A null buffer, or one without buffer info, counts as length 0 instead of being an error; the
  // record writers below refuse such buffers before they ask. A prefix of 8 and 100 data bytes
  // give 108.
  NxBufInfo* info = buffer != nullptr ? buffer->GetBufInfo() : nullptr;
  return info != nullptr ? info->GetPrefixSize() + info->GetDataLen() : 0;
}

}  // namespace

// Negative codes are failures and positive ones warnings, so most steps here go on while rc >= 0
// and a failure skips the remaining ones. On a negative answer from the real open the file is
// closed again; on 0 or a warning from it rootBlock_ stays set, which is how the other methods
// tell that a file is open.
int NxReplicatorSwitch::nrp_Open(NxClassDict* dict, u16 create, NxBaseLocation& location) {
  // A second open is refused instead of replacing the root block in use; the caller has to close
  // first.
  if (base_ == nullptr || rootBlock_ != nullptr) return ERR_NX_ILLEGAL_USE;
  NxEncryption* encryption = GetEncryption();
  if ((base_->GetRunningMode() & NxRM_CONVERT) != 0) {
    // A conversion first looks at the file: it may have to be made anew,
    // as a reorganisation.
    NxRootBlock probe(base_);
    // The probe is a local root block, so rootBlock_ is still empty while the file is looked at,
    // and the early return below has nothing to undo.
    const int rc = probe.Open(location, encryption);
    // The probe's hold on the file ends before the same location is opened or created for real.
    // The answer kProbeCreateAnew is positive, so that case is closed here too.
    if (rc >= 0) (void)probe.Close();  // only looked at
    if (rc == kProbeCreateAnew) {
      create = 1;
      // Setting this mode together with create makes the test further down add NxREORG to the
      // location. Without it the new file would be created under the location as it was passed.
      base_->SetRunningMode(NxRM_REORGDICT);
    } else if (rc != 0) {
      // Warnings end the conversion here as well as errors: an answer other than 0 or
      // kProbeCreateAnew goes to the caller with no file open.
      return rc;
    }
  }
  // From here to the cleanup at the end rootBlock_ is not null, even when a step fails. The code
  // that reads dbProperties after a failure relies on that.
  rootBlock_.reset(new NxRootBlock(base_));
  // A file made anew takes the reorganisation copy's name; a run that
  // copies the database's file into a new one opens that file as it is.
  if (create != 0 && (base_->GetRunningMode() & NxRM_REORGDICT) != 0) location.flags |= NxBaseLocation::NxREORG;
  int rc;
  bool recovered = false;
  if (create) {
    u32 first = 0;
    u32 typeMgrVersion = 5;
    // Without a dictionary or its admin the file is created with database version 0 and type
    // manager version 5. With one, the new file takes over the dictionary's values; second is
    // filled by the call but not passed on.
    NxAdmin* dictAdmin = dict != nullptr ? dict->GetAdmin() : nullptr;
    if (dictAdmin != nullptr) {
      u32 second = 0;
      dictAdmin->GetDBVersion(first, second);
      typeMgrVersion = dictAdmin->GetTypeMgrVersion();
    }
    rc = rootBlock_->Create(first, typeMgrVersion, location, nullptr, encryption);
    if (rc >= 0) {
      const int configured = owner_ != nullptr ? owner_->ConfigureFileLog() : 0;
      // A failure to configure the log wins, and otherwise a warning from Create is kept. Create 0
      // with configured 3 gives 3; Create 5 with configured 3 stays 5; either of them with
      // configured -1 gives -1.
      if (rc == 0 || configured < 0) rc = configured;
    }
  } else {
    rc = rootBlock_->Open(location, encryption);
    // The replay is remembered in recovered and rc becomes a plain 0, because the file kind check
    // below runs only on exactly 0. The warning is put back at the end.
    if (rc == WRN_NX_RECOVERY_EXECUTED) {
      recovered = true;
      rc = 0;
    }
    if (rc >= 0) {
      const int configured = owner_ != nullptr ? owner_->ConfigureFileLog() : 0;
      // Unlike after a Create, a positive answer from the log configuration is dropped here and
      // only a failure counts.
      if (configured < 0) rc = configured;
    }
    if (rc >= 0) {
      NxObjId first;
      const int read = rootBlock_->ReadRootBlock(first);
      if (read < 0) rc = read;
    }
    // The event is sent only after the root block could be read, and it carries the modification
    // stamp that the data file holds after the replay.
    if (rc >= 0 && recovered) {
      ZIRO* file = rootBlock_->GetDataFile();
      NxRecoveryActionEvent event(BlkGetModificationStamp(file->GetHandle()));
      NxAdmin* admin = base_->GetAdmin();
      if (admin != nullptr) (void)admin->Dispatch(&event);  // advisory: the open goes on
    }
  }
  if (rc >= 0) {
    // A failure is reported as ERR_NX_INTERNAL_ERROR whatever code the callback setup gave; on
    // success rc keeps its value, warnings included.
    rc = SetTransactionCallback() < 0 ? ERR_NX_INTERNAL_ERROR : rc;
  }
  if (rc >= 0) {
    (void)rootBlock_->GetDataFile()->SetIOCallback(owner_ != nullptr ? owner_->GetIOCallback() : nullptr);
    ResetSurrs();
  }
  if (rc == 0) {
    rc = CheckFileKind(rootBlock_->dbProperties, base_->IsMasterDict(), base_->IsDictionary());
  }
  if (rc >= 0) rc = CheckInterruptedMaintenance(base_->GetRunningMode());
  // The property bit is reduced to 0 or 1. This runs for a failed open too, so it must stand
  // before nrp_Close, and the failure branch sets the flag back to 0.
  replicationEnabled_ = (rootBlock_->dbProperties & NxADM_REPLICATION_ENABLED) != 0 ? 1 : 0;
  // The replay is reported to the caller as a warning once every check
  // above passed; the checks themselves ran as for an open without one.
  if (rc == 0 && recovered) rc = WRN_NX_RECOVERY_EXECUTED;
  if (rc < 0) {
    // Nothing stays half open: the file and this process's lock-file entry go.
    (void)nrp_Close();  // the open's error is the answer
    replicationEnabled_ = 0;
  }
  return rc;
}

// Builds on nrp_Open: adds the replication directory and the runtime record, then copies the root
// block's stamps to the admin. The answer at the end is that of nrp_Open, so a recovery warning
// still reaches the caller.
int NxReplicatorSwitch::Open(NxClassDict* dict, u16 create, NxBaseLocation& location) {
  const int rc = nrp_Open(dict, create, location);
  if (rc < 0) return rc;
  // Dictionaries and older formats get no directory. A file of version 1296 opens normally, but
  // RestoreBackup then answers ERR_NX_DATABASE_VERSION because directory_ is null; version 1297
  // has one.
  if (!base_->IsDictionary() && rootBlock_->version >= kFormatWithReplication) {
    directory_.reset(new NxReplicatorDirectory(this));
    const int opened = directory_->Open();
    // Only a negative answer undoes the open; a warning from the directory is not passed on.
    if (opened < 0) {
      (void)Close();  // the directory's error is the answer
      return opened;
    }
    // A new record is written by the next commit.
    if (runtime_ == nullptr) runtime_.reset(new NxRBRuntime(this));
  }
  NxAdmin* admin = base_->GetAdmin();
  if (admin != nullptr) {
    NxAdminStampData* stamps = admin->GetAdminStampDataPtr();
    (void)GetDictVersInfo(stamps->dictVersInfo);  // a root block is open: 0
    // These are the values at the time of opening. The modification time is stored twice, once as
    // the open stamp and once as the current stamp, so that the current one can move on
    // separately.
    stamps->diskSurrogate = rootBlock_->firstUserSurr;
    stamps->creationStamp = rootBlock_->creationTime;
    stamps->openModifyStamp = rootBlock_->modificationTime;
    admin->SetCurrentModifyStamp(rootBlock_->modificationTime);
    // Without a runtime record the admin's transaction numbers stay as they were.
    if (runtime_ != nullptr) {
      stamps->openTid = runtime_->tid;
      admin->SetCurrentTid(runtime_->tid);
    }
  }
  return rc;
}

// The multiplexer is shut down while the file is still open; the directory, multiplexer and
// runtime objects are released after nrp_Close. They are dropped even if nrp_Close fails, and its
// code is returned, so a later Open starts with fresh ones.
int NxReplicatorSwitch::Close() {
  if (multiplexer_ != nullptr) (void)multiplexer_->Deinit();  // always 0
  const int rc = nrp_Close();
  directory_.reset();
  multiplexer_.reset();
  runtime_.reset();
  replicationEnabled_ = 0;
  openTransactions_ = 0;
  return rc;
}

// Ownership moves both ways: the switch takes over the block passed in, and the caller must
// dispose of the one returned, which may be null. Passing null leaves the switch without an open
// file.
NxRootBlock* NxReplicatorSwitch::nrp_ExchangeRootBlock(NxRootBlock* rootBlock) {
  // Released before the reset, which would otherwise delete the block that is to be returned.
  NxRootBlock* previous = rootBlock_.release();
  rootBlock_.reset(rootBlock);
  return previous;
}

int NxReplicatorSwitch::Flush4Close() { return nrp_Flush4Close(); }

int NxReplicatorSwitch::nrp_Flush4Close() {
  // With no file open there is nothing to flush, and that counts as success.
  return rootBlock_ != nullptr ? rootBlock_->Flush4Close(this) : 0;
}

// Both record reads below fold it in: a read is one call into the file.
inline int NxReplicatorSwitch::ReadRecordOf(ZIRO* file, NxTransactionResource* resource,
                                            u32 recordId, u32& length, MemFile* record,
                                            BlkAppChecker* checker) {
  // A read in the caller's context is one call, and the file takes its
  // section for it; the switch's own context is chosen inside that section.
  if (resource != nullptr) return file->Read(resource, recordId, length, record, checker);
  file->BeginSync();
  const int rc = file->Read(Context(), recordId, length, record, checker);
  file->EndSync();
  return rc;
}

int NxReplicatorSwitch::RecordRead(NxTransactionResource* resource, u32 recordId,
                                   NxPersClassBuffer* buffer, BlkAppChecker* checker, NxTLS*) {
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  if (buffer == nullptr || buffer->GetBufInfo() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 length = 0;
  const int rc = ReadRecordOf(file, resource, recordId, length, buffer->GetBufInfo()->GetData(),
                              checker);
  // A positive code is handed back like an error, and the buffer's data length is then left
  // unchanged. It is set only after an answer of 0.
  if (rc != 0) return rc;
  buffer->SetDataLen(length);
  return 0;
}

// Works on a bare memory file: the length goes back through the parameter, and the caller has to
// apply it.
int NxReplicatorSwitch::RecordRead(NxTransactionResource* resource, u32 recordId, u32& length,
                                   MemFile* record, BlkAppChecker* checker) {
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  return ReadRecordOf(file, resource, recordId, length, record, checker);
}

int NxReplicatorSwitch::nrp_RecordNew(NxTransactionResource* resource, u32& recordId,
                                      NxPersClassBuffer* buffer, NxTLS*) {
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  if (buffer == nullptr || buffer->GetBufInfo() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  file->BeginSync();
  // OwnContext is evaluated between BeginSync and EndSync, so the context is chosen inside the
  // file's section. Update and delete do the same. The reads take the section themselves only when
  // no resource is given.
  const int rc = file->New(OwnContext(resource), recordId, BufferLength(buffer),
                           buffer->GetBufInfo()->GetData());
  file->EndSync();
  return rc;
}

int NxReplicatorSwitch::nrp_RecordUpdate(NxTransactionResource* resource, u32 recordId,
                                         NxPersClassBuffer* buffer, BlkAppChecker* checker,
                                         NxTLS*) {
  // The buffer is tested before the file, so a bad buffer with no file open gives
  // ERR_NX_ILLEGAL_PARAMETER here, while nrp_RecordNew answers ERR_NX_NOT_OPENED.
  if (buffer == nullptr || buffer->GetBufInfo() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return nrp_RecordUpdate(resource, recordId, BufferLength(buffer), buffer->GetBufInfo()->GetData(),
                          checker);
}

int NxReplicatorSwitch::nrp_RecordUpdate(NxTransactionResource* resource, u32 recordId,
                                         u32 length, MemFile* record, BlkAppChecker* checker) {
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  file->BeginSync();
  const int rc = file->Update(OwnContext(resource), recordId, length, record, checker);
  file->EndSync();
  return rc;
}

int NxReplicatorSwitch::nrp_RecordDelete(NxTransactionResource* resource, u32 recordId,
                                         BlkAppChecker* checker, NxTLS*) {
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  file->BeginSync();
  const int rc = file->Delete(OwnContext(resource), recordId, checker);
  file->EndSync();
  return rc;
}

// An answer of 0 also stands for no file being open, so it does not prove that one is.
i16 NxReplicatorSwitch::ZIRO_ErrStat() {
  ZIRO* file = GetDataFile();
  if (file == nullptr) return 0;
  file->BeginSync();
  const i16 status = static_cast<i16>(BlkErr(file->GetHandle()));
  file->EndSync();
  return status;
}

NxEncryption* NxReplicatorSwitch::GetEncryption() const {
  return owner_ != nullptr ? owner_->GetEncryption() : nullptr;
}

int NxReplicatorSwitch::SetVersions(u16 layoutVersion, u16 indexVersion, u16 revision,
                                    NxRevisionLogs* revisionLogs, NxUpdateLogs* updateLogs) {
  // The guard shared by several setters here: while replication agents exist the change is refused
  // before anything is touched. The nrp_ counterpart does the work without this test, and internal
  // callers use it directly, as nrp_SetVersions does with nrp_SetDictVersInfo.
  if (HasReplicationAgents()) return ERR_NX_REPLICATION_ENABLED;
  return nrp_SetVersions(layoutVersion, indexVersion, revision, revisionLogs, updateLogs);
}

int NxReplicatorSwitch::SetFileSizeLimit(int limit) {
  if (HasReplicationAgents()) return ERR_NX_REPLICATION_ENABLED;
  return nrp_SetFileSizeLimit(limit);
}

int NxReplicatorSwitch::nrp_SetFileSizeLimit(int limit) {
  // A limit of 0 means no change and succeeds even with no file open, because it is answered
  // before the file is looked for.
  if (limit == 0) return 0;
  ZIRO* file = GetDataFile();
  if (file == nullptr) return ERR_NX_NOT_OPENED;
  file->BeginSync();
  const int rc = BlkSetFileSizeLimit(file->GetHandle(), limit);
  file->EndSync();
  return rc;
}

int NxReplicatorSwitch::SetParentBase(const NxString& name, const NxDateTime& stamp) {
  if (HasReplicationAgents()) return ERR_NX_REPLICATION_ENABLED;
  return nrp_SetParentBase(name, stamp);
}

int NxReplicatorSwitch::nrp_SetParentBase(const NxString& name, const NxDateTime& stamp) {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  rootBlock_->parentBaseName = name;
  rootBlock_->parentBaseTime = stamp;
  // The block is marked after both values are set and before the flush. If the flush fails, the
  // error is returned but the block in memory already holds the new values.
  rootBlock_->MarkDirty();
  return rootBlock_->Flush();
}

int NxReplicatorSwitch::GetParentBase(NxString& name, NxDateTime& stamp) const {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  name = rootBlock_->parentBaseName;
  stamp = rootBlock_->parentBaseTime;
  return 0;
}

int NxReplicatorSwitch::SetDictVersInfo(const NxDictVersInfo& info) {
  if (HasReplicationAgents()) return ERR_NX_REPLICATION_ENABLED;
  return nrp_SetDictVersInfo(info);
}

int NxReplicatorSwitch::nrp_SetDictVersInfo(const NxDictVersInfo& info) {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  // Replaces the whole record, including the creation time that nrp_SetDBDictionary puts there. To
  // change only some fields, read the record first and pass it back altered, as nrp_SetVersions
  // does.
  rootBlock_->dictVersInfo = info;
  rootBlock_->MarkDirty();
  return rootBlock_->Flush();
}

int NxReplicatorSwitch::SetDBDictionary(const NxString& logical, const NxString& physical,
                                        const NxDateTime& stamp) {
  if (HasReplicationAgents()) return ERR_NX_REPLICATION_ENABLED;
  return nrp_SetDBDictionary(logical, physical, stamp);
}

int NxReplicatorSwitch::nrp_SetDBDictionary(const NxString& logical, const NxString& physical,
                                            const NxDateTime& stamp) {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  // The dictionary's stamp has no field of its own: it is the creation time within the dictionary
  // version record, and GetDBDictionary reads it back from there.
  rootBlock_->dictVersInfo.creationTime = stamp;
  rootBlock_->SetDBDictionary(logical, physical);
  return 0;
}

int NxReplicatorSwitch::GetDBDictionary(NxString& logical, NxString& physical,
                                        NxDateTime& stamp) const {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  rootBlock_->GetDBDictionary(logical, physical);
  stamp = rootBlock_->dictVersInfo.creationTime;
  return 0;
}

int NxReplicatorSwitch::SetDictId(const NxString& first, const NxString& second) {
  return rootBlock_ != nullptr ? rootBlock_->SetDictId(first, second) : ERR_NX_NOT_OPENED;
}

int NxReplicatorSwitch::GetDictId(NxString& first, NxString& second) const {
  return rootBlock_ != nullptr ? rootBlock_->GetDictId(first, second) : ERR_NX_NOT_OPENED;
}

int NxReplicatorSwitch::SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) {
  if (HasReplicationAgents()) return ERR_NX_REPLICATION_ENABLED;
  // The mode must equal the three flags combined. One flag missing or one more set is refused, so
  // this is not a mask test.
  if (base_ == nullptr || base_->GetRunningMode() != kSetStampsMode) return ERR_NX_ILLEGAL_USAGE;
  return nrp_SetModificationStamps(stamp, tid, sid);
}

const NxDateTime* NxReplicatorSwitch::GetCreationTime() const {
  // Points into the root block itself, so it must not be used after the block is closed or
  // destroyed; copy the value to keep it. GetModificationTime works the same way.
  return rootBlock_ != nullptr ? &rootBlock_->creationTime : nullptr;
}

const NxDateTime* NxReplicatorSwitch::GetModificationTime() const {
  return rootBlock_ != nullptr ? &rootBlock_->modificationTime : nullptr;
}

u16 NxReplicatorSwitch::GetTypeMgrVersion() const {
  return rootBlock_ != nullptr ? rootBlock_->typeMgrVersion : 0;
}

int NxReplicatorSwitch::GetRootBlockInfo(NxFileInfoRootBlock* info) const {
  if (info == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  const NxRootBlock& block = *rootBlock_;
  info->databaseVersion = block.version;
  info->compatibilityVersion = block.compatibilityVersion;
  info->requiredBuild = block.neededBuild;
  // Without a runtime record, as for a dictionary, both numbers keep what the caller had in info,
  // so preset them if that matters.
  if (runtime_ != nullptr) {
    info->transactionId = runtime_->tid;
    info->serviceId = runtime_->sid;
  }
  info->highestSurrogate = block.firstUserSurr;
  info->databaseCreationTime = block.creationTime;
  info->modificationTime = block.modificationTime;
  info->parentCreationTime = block.parentBaseTime;
  info->parentDatabaseName = block.parentBaseName;
  info->dictionaryName = block.dictLogicalName;
  info->dictionaryServer = block.dictPhysicalName;
  info->databaseProperties = block.dbProperties;
  info->typeManagerVersion = block.typeMgrVersion;
  info->dictionaryVersion = block.dictVersInfo;
  // A caller whose info has a lower revision gets the other fields, and convertToDupTree is not
  // written.
  if (info->GetRevision() >= NxFileInfoRootBlock::kDupTreeRevision) {
    info->convertToDupTree = block.convert2DupTree;
  }
  return 0;
}

// With no file open the answer is 0, which lies below any format limit it is compared with.
u32 NxReplicatorSwitch::GetDBVersion() const { return rootBlock_ != nullptr ? rootBlock_->version : 0; }

int NxReplicatorSwitch::GetLastFetchableSurr(NxObjId& id) const {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  return rootBlock_->GetLastFetchableSurr(id);
}

int NxReplicatorSwitch::SetLastFetchableSurr(const NxObjId& id) {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  // The right to assign is judged by the base's current transaction resource, and the block is not
  // touched when it is denied. Without a base this test is skipped.
  if (base_ != nullptr && !nx_shell::MayAssign(base_->CurrentTransactionResource())) {
    return ERR_NX_ACCESS_DENIED;
  }
  return rootBlock_->SetLastFetchableSurr(id);
}
