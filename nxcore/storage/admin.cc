// The in-process administration of an open database: its members, their
// construction and release, and the small accessors. Operations of other
// subsystems that are not built yet answer ERR_NX_NOT_IMPL.
#include <memory>
#include <new>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxcorruptedlistener.h"
#include "inc/internal/nxfilelog.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxencdesc.h"
#include "inc/nxencfactory.h"
#include "inc/nxencryption.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepairresource.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxscheduler.h"
#include "nxcore/storage/base_names.h"
#include "nxcore/storage/db_config.h"

NxLocalAdmin::NxLocalAdmin() = default;

NxLocalAdmin::NxLocalAdmin(NxBase* base, u16 openMode)
    : NxAdmin(base, openMode),
      ownSwitch_(new NxReplicatorSwitch(this)),
      router_(new NxIORouter(base != nullptr ? base->GetExcept() : nullptr, this)),
      objMgr_(new NxObjMgr(base)) {
  switch_ = ownSwitch_.get();
  int forceDelete = 0;
  if (base != nullptr) {
    (void)nx_storage::ReadDatabaseKey(nx_storage::NameOf(base->GetLogicalName()), "forceDeleteOnError",
                                      nx_storage::KeyScope::kDatabaseThenGlobal, forceDelete);
  }
  if (forceDelete != 0) localFlags_ |= NxLADMIN_FORCE_DELETE_ON_ERROR;
}

void NxLocalAdmin::SetScheduler(NxScheduler* scheduler) {
  if (scheduler_ != nullptr) (void)scheduler_->Stop();  // always 0
  scheduler_.reset(scheduler);
}

NxLocalAdmin::~NxLocalAdmin() {
  // Each root block goes with the manager that owns its file.
  if (copyFromSecond_ && switch_ != nullptr) ExchangeReorgRootBlocks();
  shell_.reset();
  if (scheduler_ != nullptr) (void)scheduler_->Stop();  // always 0
  scheduler_.reset();
  objMgr_.reset();
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager != nullptr) (void)manager->CloseBuckets();  // nothing to report to in a destructor
  // The switch closes the data file, whose callback is the router: the
  // router goes after it, so that no report of the close reaches a
  // deleted router.
  switch_ = nullptr;
  ownSwitch_.reset();
  // A reorganisation's new file left open (no close ran) goes before its
  // storage transactions and the router it reports to.
  reorgRootBlock_.reset();
  reorgTransactions_.reset();
  router_.reset();
  idxDescList_.reset();
  autoValues_.reset();
  // The listener outlives this object in its dispatcher's registrations
  // only until ~NxAdmin; it must not write into a log given back.
  if (logListener_ != nullptr) logListener_->SetLogDestination(nullptr);
  logListener_ = nullptr;
  if (eventLog_ != nullptr && pNIXO != nullptr && pNIXO->fileLogMgr != nullptr) {
    (void)pNIXO->fileLogMgr->UngetFileLog(eventLog_);
  }
  eventLog_ = nullptr;
  (void)ClearEncryption();
  // Services still listed (a database destroyed without its close) go
  // back to their modules.
  if (indexServices_.GetCount() > 0) (void)CloseAllIndexSessions();
}

int NxLocalAdmin::SaveInternalRecords(u32 mask) {
  // The descriptor list first; a failure there stops the save.
  int rc = 0;
  if ((mask & (1u << NxIR_INDEX_DESC)) != 0) {
    rc = SaveDBIdxDescList(0);
    if (rc < 0) return rc;
  }
  if ((mask & (1u << NxIR_AUTO_VALUE)) != 0) return WriteAutoValueRecord(0);
  return rc;
}

int NxLocalAdmin::GetIndexBuildIds(NxObjId& next, NxObjId& lastFetchable) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  next = switch_->GetNextReserveSurr();
  return switch_->GetLastFetchableSurr(lastFetchable);
}

u16 NxLocalAdmin::GetDBProperties() const {
  return switch_ != nullptr ? switch_->GetDBProperties() : 0;
}

int NxLocalAdmin::GetDatabasePath(u16& otherPath, NxString& path) {
  otherPath = 0;
  path = base_ != nullptr ? base_->GetPhysicalName() : NxString();
  const std::string physical = nx_storage::NameOf(path);
  if (physical.empty() || !bksisdir(physical.c_str())) return 0;
  std::string configured;
  if (nx_storage::ReadDatabaseKey(nx_storage::NameOf(base_->GetLogicalName()),
                                  "reorgDatabaseFilePath",
                                  nx_storage::KeyScope::kDatabaseThenGlobal, configured) == 0) {
    path = NxString(configured.c_str());
    otherPath = 1;
  }
  return 0;
}

NxString NxLocalAdmin::GetDatabasePath() {
  u16 otherPath = 0;
  NxString path;
  (void)GetDatabasePath(otherPath, path);  // always 0
  return path;
}

int NxLocalAdmin::GetReorgFileNames(NxString& current, NxString& reorganised, u16& oneFile,
                                    u16& otherPath, NxString& finalName) {
  NxRootBlock* source = GetReorgSourceRootBlock();
  NxRootBlock* target = GetReorgTargetRootBlock();
  if (source == nullptr || target == nullptr) return ERR_NX_ILLEGAL_USE;
  current = source->GetDataFileName();
  reorganised = target->GetDataFileName();
  oneFile = (GetDBProperties() & NxADM_DBPROPS_ONE_FILE) != 0 ? 1 : 0;
  NxString path;
  (void)GetDatabasePath(otherPath, path);  // always 0
  finalName = current;
  if (otherPath != 0) {
    NxBaseLocation location(base_);
    location.flags |= NxBaseLocation::NxCREATEBASE;
    NxString name;
    const int rc = location.ConstructDataFileName(name, base_->GetLogicalName(), path);
    if (rc < 0) return rc;
    finalName = name;
  }
  return 0;
}

NxEncryption* NxLocalAdmin::GetEncryption() { return encryption_; }

NxIOCallback* NxLocalAdmin::GetIOCallback() { return router_.get(); }

NxRootBlock* NxLocalAdmin::GetSecondaryRootBlock() { return reorgRootBlock_.get(); }

NxRootBlock* NxLocalAdmin::GetReorgSourceRootBlock() const {
  if (reorgRootBlock_ == nullptr) return nullptr;
  return copyFromSecond_ ? reorgRootBlock_.get() : GetRootBlock();
}

NxRootBlock* NxLocalAdmin::GetReorgTargetRootBlock() const {
  if (reorgRootBlock_ == nullptr) return nullptr;
  return copyFromSecond_ ? GetRootBlock() : reorgRootBlock_.get();
}

void NxLocalAdmin::ExchangeReorgRootBlocks() {
  reorgRootBlock_.reset(switch_->nrp_ExchangeRootBlock(reorgRootBlock_.release()));
  copyFromSecond_ = !copyFromSecond_;
}

NxRootBlock* NxLocalAdmin::GetRootBlock() const {
  return switch_ != nullptr ? switch_->GetRootBlock() : nullptr;
}

void NxLocalAdmin::TouchModificationTime() {
  NxRootBlock* rootBlock = GetRootBlock();
  if (rootBlock == nullptr) return;
  rootBlock->modificationTime.Now();
  rootBlock->MarkDirty();
}

int NxLocalAdmin::SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->SetModificationStamps(stamp, tid, sid);
}

int NxLocalAdmin::GetCommitedIds(u32& tid, u32& sid) {
  if (switch_ == nullptr) {
    tid = 0;
    sid = 0;
    return ERR_NX_NOT_OPENED;
  }
  return switch_->GetCommitedIds(tid, sid);
}

int NxLocalAdmin::DictionaryLink() {
  // Linking a dictionary does nothing more in process; without one the
  // call is a caller's mistake, answered rather than ending the process.
  return dictionary_ != nullptr ? 0 : ERR_NX_ILLEGAL_USE;
}

int NxLocalAdmin::MapStamp(u32 stamp, u32& mapped, u16& level) {
  mapped = 0;
  level = 0;
  // Only a repair session knows its damaged records: any other resource
  // would answer for something it is not.
  NxTransactionResource* current = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  auto* repair = dynamic_cast<NxRepairTransactionResource*>(current);
  if (repair == nullptr) return ERR_NX_ILLEGAL_USE;
  return repair->MapStamp(stamp, mapped, level);
}

int NxLocalAdmin::ReadDiskParms() {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  NxDBStat status;
  const int rc = switch_->GetDBStatus(status);
  if (rc < 0) return rc;
  clusterSize_ = status.clusterSize;
  recordHeaderSize_ = status.recordHeaderSize;
  SetInternalRecordPayloadOffset(recordHeaderSize_);
  return 0;
}

int NxLocalAdmin::ClearEncryption() {
  if (encryption_ != nullptr) encryption_->CallDestructor(nullptr);
  encryption_ = nullptr;
  return 0;
}

NxEncryption* NxLocalAdmin::MakeEncryption(const NxEncryptionDesc& description, int& rc) {
  return NxEncryptionFactory::CreateEncryption(description.module, description.type,
                                               description.params, rc);
}

int NxLocalAdmin::CreateEncryption(NxEncryptionDesc* description) {
  (void)ClearEncryption();
  if (description == nullptr) return 0;
  int rc = 0;
  encryption_ = MakeEncryption(*description, rc);
  if (encryption_ == nullptr) return rc < 0 ? rc : ERR_NX_MEMORY;
  if (rc < 0) {
    (void)ClearEncryption();
    return rc;
  }
  rc = encryption_->SetKey(&description->key);
  if (rc < 0) (void)ClearEncryption();
  return rc;
}

void NxLocalAdmin::SetReorgRootBlock(NxRootBlock* rootBlock) { reorgRootBlock_.reset(rootBlock); }

void NxLocalAdmin::SetDBIdxDescList(NxDBIdxDescList* list) { idxDescList_.reset(list); }

void NxLocalAdmin::SetAutoValues(NxAutoValues* list) { autoValues_.reset(list); }

int NxLocalAdmin::LinkDictionary() { return 0; }

int NxLocalAdmin::MakeReadConsistent(NxTransactionResource*, const NxUniqueRefs*) { return 0; }

int NxLocalAdmin::Begin(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::Commit(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::Abort(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::Prepare(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::CheckPoint(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::BeginModify(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::CommitModify(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::AbortModify(u16) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::PreLoad(NxRef&, const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxLocalAdmin::Store(NxRef&, const NxLockSpec*, const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }

int NxLocalAdmin::DegradeOpenMode(u16 oldMode, u16 newMode) {
  if (oldMode == NxOPEN_EXCLUSIVE_WRITER && newMode != oldMode && (newMode & 0x0006) != 0) {
    (void)PreventTidSidModChange(0);  // without a switch there is nothing to number
  }
  return 0;
}

NxDatabaseShell* NxLocalAdmin::GetDatabaseShell() {
  if (shell_ == nullptr) shell_.reset(new (std::nothrow) NxLocalDatabaseShell(base_, this));
  return shell_.get();
}

