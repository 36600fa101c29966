// The index file manager of the index service: the owned DOZ, the
// transaction list, routing of changes to the index file or a transaction's
// overlays, nested commit and abort, and counting.
#include "indexservice/transaction_doz.h"
#include "indexservice/xobjmgr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxsecref.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxtypmgr.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/pseudo_index.h"
#include "indexservice/tm.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// Room for the member descriptions of one index.
constexpr u16 kMemberCapacity = 64;

}  // namespace

// ---- the merged cursor ----

namespace {

// The bytes of an entry part that its length covers: no reader of a
// cursor looks past a part's length.
void CopyPart(u8 (&to)[kIdxFieldBytes], const u8 (&from)[kIdxFieldBytes], u8 length) {
  if (length != 0) std::memcpy(to, from, length);
}

}  // namespace

transaction_cru_t& transaction_cru_t::operator=(const transaction_cru_t& other) {
  if (this == &other) return *this;
  // A walk saves its cursor before every step: only the used bytes move.
  CopyPart(keyCopy, other.keyCopy, other.keyLength);
  CopyPart(datumCopy, other.datumCopy, other.dataLength);
  reserved = other.reserved;
  sequence = other.sequence;
  flags = other.flags;
  keyLength = other.keyLength;
  dataLength = other.dataLength;
  overlayStatus = other.overlayStatus;
  fileStatus = other.fileStatus;
  fileResult = other.fileResult;
  transaction = other.transaction;
  indexPosition = other.indexPosition;
  CopyPart(fileKey, other.fileKey, other.fileKeyLength);
  CopyPart(fileDatum, other.fileDatum, other.fileDataLength);
  fileKeyLength = other.fileKeyLength;
  fileDataLength = other.fileDataLength;
  return *this;
}

void transaction_cru_t::Invalidate() {
  flags = 0;
  overlayStatus = kOverlayUnplaced;
}

void transaction_cru_t::SetDozStatus(int result, int direction) {
  fileResult = result;
  if (result == 0) {
    fileStatus = kFileOnEntry;
  } else {
    fileStatus = direction < 0 ? kFileBeforeFirst : kFileAfterLast;
  }
}

void transaction_cru_t::SetSortListPosn(const u8* key, u8 keyLen, const u8* datum, u8 dataLen, u32 seq) {
  keyLength = keyLen;
  dataLength = dataLen;
  if (keyLen != 0) std::memcpy(keyCopy, key, keyLen);
  if (dataLen != 0) std::memcpy(datumCopy, datum, dataLen);
  sequence = seq;
}

void transaction_cru_t::SetFileEntry(const u8* key, u8 keyLen, const u8* datum, u8 dataLen) {
  fileKeyLength = keyLen;
  fileDataLength = dataLen;
  if (keyLen != 0 && key != fileKey) std::memmove(fileKey, key, keyLen);
  if (dataLen != 0 && datum != fileDatum) std::memmove(fileDatum, datum, dataLen);
}

// ---- events ----

int NxTransIdxEventCallback::Dispatch(const NxEvent* event) {
  return admin_ != nullptr ? admin_->Dispatch(event) : 0;
}

int NxTransIdxEventCallback::InterestedListener(u32 category, u32 type) {
  return admin_ != nullptr ? admin_->InterestedListener(static_cast<int>(category), type) : 0;
}

int NxTransIdxEventCallback::InterestedListener(int listener, u32 type) {
  return admin_ != nullptr ? admin_->InterestedListener(listener, type) : 0;
}

// ---- one transaction's overlays ----

TransactionIndexes::TransactionIndexes(NxTransactionResource* owner, u64 key)
    : resource(owner), serial(key), section(NxCritSect::MakeLight("PseudoIndexCollection")) {
  pseudoIndexes.reserve(4);
  deletedEntries.reserve(10);
}

TransactionIndexes::~TransactionIndexes() {
  for (PseudoIndex* p : pseudoIndexes) delete p;
  for (IndexDeletedDozCru* d : deletedEntries) delete d;
  delete section;
}

bool TransactionIndexes::DropPair(i16 index) {
  if (index < 0 || static_cast<size_t>(index) >= pseudoIndexes.size() || pseudoIndexes[index] == nullptr) {
    return false;
  }
  // New objects' entries of a dropped overlay are gone: the commit may not
  // complete the others' alone. An overlay that an outermost end emptied
  // held none of this transaction's. Those completed already are written.
  if (!pseudoIndexes[index]->IsEmpty()) newIncomplete = true;
  QueueCompletedNewEntries();
  ForgetNewEntries();
  // A marked store takes back nothing of a dropped overlay.
  std::erase_if(storeUndo.steps, [&](const StoreUndo::Step& step) {
    return step.pseudo == pseudoIndexes[index] || step.deleted == deletedEntries[index];
  });
  delete pseudoIndexes[index];
  delete deletedEntries[index];
  std::erase(paired, index);
  pseudoIndexes[index] = nullptr;
  deletedEntries[index] = nullptr;
  return true;
}

void TransactionIndexes::QueueCompletedNewEntries() {
  if (completedNew == 0) return;
  queuedWrites.clear();
  queuedWrites.reserve(completedNew + commitWrites.size());
  for (NewEntry& e : newEntries) {
    if (!e.completed) continue;
    e.completed = false;
    queuedWrites.push_back({e.offset, e.index, e.keyLength, e.dataLength});
  }
  queuedWrites.insert(queuedWrites.end(), commitWrites.begin(), commitWrites.end());
  commitWrites.swap(queuedWrites);
  completedNew = 0;
}

// ---- life ----

TransactionDOZ::TransactionDOZ(NxBase* base, NxIndexService* service)
    : base_(base),
      service_(service),
      doz_(new (std::nothrow) DOZ(base != nullptr ? base->GetThreadMgr() : nullptr)),
      fileSection_(NxCritSect::MakeLight("TransactionDOZ file")) {}

TransactionDOZ::~TransactionDOZ() {
  if (base_ != nullptr && service_ != nullptr) {
    for (u32 i = 0;; ++i) {
      NxTransactionResource* resource = base_->GetTransactionResource(i);
      if (resource == nullptr) break;
      (void)resource->DeregisterIndexService(service_);  // a resource that never registered it answers so
    }
  }
  DropAll();
  {
    NxCritSectGuard file(fileSection_);
    DropRunCursors(-1);
    doz_.reset();
  }
  delete fileSection_;
}

NxTransactionResource* TransactionDOZ::ResourceOf(NxTransactionContext* ctx) {
  return ctx != nullptr ? ctx->cast2NxTransactionResource() : nullptr;
}

bool TransactionDOZ::UsesOverlays(const NxTransactionResource* resource) {
  return resource != nullptr && resource->IsShadow() != 0 && (resource->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) == 0;
}

bool TransactionDOZ::InsertStaysInTransaction(const NxTransactionResource* resource) {
  return resource != nullptr && resource->GetLevel() > 0 &&
         ((resource->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) != 0 || resource->IsShadow() != 0);
}

NxTransactionResource* TransactionDOZ::GetTransaction() const {
  return base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
}

int TransactionDOZ::RegisterDOZ(DOZ*) { return ERR_NX_NOT_IMPL; }
int TransactionDOZ::DeregisterDOZ(DOZ*) { return ERR_NX_NOT_IMPL; }

// ---- the index file ----

int TransactionDOZ::Open(const char* name, BlkOpenParam*& param, u16* indexCount, NxTypeMgr* typeMgr,
                         TransactionManager* manager, ZIRO* shared) {
  if (doz_ == nullptr) return ERR_IDX_NO_MEMORY;
  NxEventCallback* events =
      param != nullptr ? new (std::nothrow) NxTransIdxEventCallback(base_ != nullptr ? base_->GetAdmin() : nullptr)
                       : nullptr;
  NxCritSectGuard file(fileSection_);
  const int rc = doz_->Open(name, param, indexCount, typeMgr, manager, shared, events);
  NoteFileMode();
  return rc;
}

int TransactionDOZ::Create(const char* name, BlkCreateParam*& param, NxTypeMgr* typeMgr,
                           TransactionManager* manager, ZIRO* shared) {
  if (doz_ == nullptr) return ERR_IDX_NO_MEMORY;
  NxEventCallback* events =
      param != nullptr ? new (std::nothrow) NxTransIdxEventCallback(base_ != nullptr ? base_->GetAdmin() : nullptr)
                       : nullptr;
  NxCritSectGuard file(fileSection_);
  const int rc = doz_->Create(name, param, typeMgr, manager, shared, events);
  NoteFileMode();
  return rc;
}

void TransactionDOZ::Close() {
  DropAll();
  NxCritSectGuard file(fileSection_);
  DropRunCursors(-1);
  if (doz_ != nullptr) doz_->Close();
  NoteFileMode();
}

int TransactionDOZ::Erase(const char* name) {
  DropAll();
  NxCritSectGuard file(fileSection_);
  DropRunCursors(-1);
  const int rc = doz_ != nullptr ? doz_->Erase(name) : ERR_IDX_FILE_STATE;
  NoteFileMode();
  return rc;
}

void TransactionDOZ::NoteFileMode() {
  holdsFile_.store(doz_ != nullptr && doz_->HoldsItsFile(), std::memory_order_release);
  IdxNoteChange();  // the file opened, closed or erased: no run over it stands any longer
}

int TransactionDOZ::Flush() {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->Flush() : ERR_IDX_FILE_STATE;
}

int TransactionDOZ::ShrinkMemory(int level) {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->ShrinkMemory(level) : 0;
}

int TransactionDOZ::Sync(NxTransactionContext* ctx) {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->Sync(ctx) : ERR_IDX_FILE_STATE;
}

int TransactionDOZ::TransactionLevel() {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->TransactionLevel() : 0;
}

int TransactionDOZ::SetCallback(TransactionCallback* chained) {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->SetCallback(chained) : ERR_IDX_FILE_STATE;
}

u32 TransactionDOZ::GetIdxDbVersion() {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->GetIdxDbVersion() : 0;
}

int TransactionDOZ::CompareKeys(i16 position, u8 length1, const void* key1, u8 length2, const void* key2,
                                u16 prefix) {
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->CompareKeys(position, length1, key1, length2, key2, prefix) : ERR_IDX_FILE_STATE;
}

int TransactionDOZ::ImStatus(NxTransactionContext* ctx, i16 position, int* nameCapacity, char* name,
                             im_stat_t* status, u16* memberCapacity, membdsc_t* members, i16 dictPosition) {
  NxCritSectGuard file(fileSection_);
  if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
  return doz_->ImStatus(ctx, position, nameCapacity, name, status, memberCapacity, members, dictPosition);
}

int TransactionDOZ::ImStatus(NxTransactionContext* ctx, int* nameCapacity, char* name, im_stat_t* status,
                             u16* memberCapacity, membdsc_t* members, i16 dictPosition, int& position) {
  NxCritSectGuard file(fileSection_);
  if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
  return doz_->ImStatus(ctx, nameCapacity, name, status, memberCapacity, members, dictPosition, position);
}

int TransactionDOZ::CalcPosition(NxTransactionContext* ctx, transaction_cru_t* cursor, double& position, int flags,
                                 NxString* note) {
  position = 0;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->CalcPosition(ctx, cursor->fileCursor, position, flags, note) : ERR_IDX_FILE_STATE;
}

// ---- indexes ----

bool TransactionDOZ::AnyOverlaysOf(i16 index) {
  CSChecker lock("TransactionDOZ::AnyOverlaysOf", NxCS_TRANS_IDX, base_);
  for (const auto& entry : transactions_) {
    const std::vector<i16>& paired = entry.second->paired;
    if (std::binary_search(paired.begin(), paired.end(), index)) return true;
  }
  return false;
}

void TransactionDOZ::OverlaysForOpened(NxTransactionContext* ctx, int rc, bool placed, const i16* position) {
  if (rc < 0 || position == nullptr || *position < 0) return;
  // The slot's earlier index took its overlays along when it was closed or
  // deleted, but not when the abort of the storage transaction or level
  // that made it freed the slot: no overlay may outlive its index.
  if (placed && AnyOverlaysOf(*position)) DropIndexOverlays(*position);
  NxTransactionResource* resource = ResourceOf(ctx);
  if (resource == nullptr || resource->GetLevel() <= 0) return;
  PseudoIndex* pseudo = nullptr;
  IndexDeletedDozCru* deleted = nullptr;
  // The overlays are made again by the first change when this fails.
  (void)GetTransIndexes(resource, *position, &pseudo, &deleted, kTransIndexesCreate);
}

int TransactionDOZ::ImOpen(NxTransactionContext* ctx, u16 dictPosition, const char* name, u16& memberCount,
                           membdsc_t* members, i16* position, u32 cacheCount) {
  int rc = 0;
  bool placed = false;
  {
    NxCritSectGuard file(fileSection_);
    if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
    const u32 serial = doz_->LastTreeSerial();
    rc = doz_->ImOpen(ctx, dictPosition, name, memberCount, members, position, cacheCount);
    placed = doz_->LastTreeSerial() != serial;
  }
  OverlaysForOpened(ctx, rc, placed, position);
  return rc;
}

int TransactionDOZ::ImCreate(NxTransactionContext* ctx, const char* name, u16 nodeSize, u16 dupNodeSize, u8 flags,
                             u8 dataLength, u16 memberCount, const membdsc_t* members, i16* position,
                             u32 cacheCount) {
  int rc = 0;
  bool placed = false;
  {
    NxCritSectGuard file(fileSection_);
    if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
    const u32 serial = doz_->LastTreeSerial();
    rc = doz_->ImCreate(ctx, name, nodeSize, dupNodeSize, flags, dataLength, memberCount, members, position,
                        cacheCount);
    placed = doz_->LastTreeSerial() != serial;
  }
  OverlaysForOpened(ctx, rc, placed, position);
  return rc;
}

int TransactionDOZ::RemoveIndex(NxTransactionContext* ctx, i16* position,
                                int (DOZ::*remove)(NxTransactionContext*, i16*)) {
  const i16 index = position != nullptr ? *position : -1;
  int rc = 0;
  {
    NxCritSectGuard file(fileSection_);
    if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
    // Its slot may go to another index: the cursor goes first, while the
    // index is there to release it.
    DropRunCursors(index);
    rc = (doz_.get()->*remove)(ctx, position);
  }
  // The slot may now go to another index: no overlay may outlive its index.
  if (rc >= 0) DropIndexOverlays(index);
  return rc;
}

int TransactionDOZ::ImClose(NxTransactionContext* ctx, i16* position) {
  return RemoveIndex(ctx, position, &DOZ::ImClose);
}

int TransactionDOZ::ImDelete(NxTransactionContext* ctx, i16* position) {
  return RemoveIndex(ctx, position, &DOZ::ImDelete);
}

// ---- overlays ----

TransactionIndexes* TransactionDOZ::FindTransaction(NxTransactionResource* resource) {
  const u64 serial = resource->GetTransactionSerial();
  // A transaction's calls come one after the other: most find the one
  // found last.
  if (lastFound_ != nullptr && lastFound_->resource == resource && lastFound_->serial == serial) return lastFound_;
  auto it = transactions_.find(serial);
  if (it == transactions_.end()) return nullptr;
  TransactionIndexes* found = it->second;
  if (found->resource != resource) {
    // Left by a resource of the same transaction that is gone: its
    // overlays are no one's.
    transactions_.erase(it);
    if (lastFound_ == found) lastFound_ = nullptr;
    ForgetCommitWrites(found);
    EndListed(found);
    return nullptr;
  }
  lastFound_ = found;
  return found;
}

void TransactionDOZ::DropTransaction(TransactionIndexes* indexes) {
  if (lastFound_ == indexes) lastFound_ = nullptr;
  transactions_.erase(indexes->serial);
  ForgetCommitWrites(indexes);
  EndListed(indexes);
}

void TransactionDOZ::EndListed(TransactionIndexes* indexes) {
  if (indexes->pins > 0) {
    indexes->ended = true;  // the last drop that waits for its section deletes it
    return;
  }
  delete indexes;
}

void TransactionDOZ::DropIndexOverlays(i16 index) {
  if (index < 0) return;
  // Another thread's transaction may be inside its commit's write pass,
  // which completes and writes its kept entries under the overlay section
  // alone: each transaction's pair goes under its overlay section, entered
  // before section 20. The pins keep the transactions listed now alive
  // until then.
  std::vector<TransactionIndexes*> listed;
  {
    CSChecker lock("TransactionDOZ::DeleteTransIndexes", NxCS_TRANS_IDX, base_);
    listed.reserve(transactions_.size());
    for (auto& entry : transactions_) {
      ++entry.second->pins;
      listed.push_back(entry.second);
    }
  }
  for (TransactionIndexes* indexes : listed) {
    {
      NxCritSectGuard contents(indexes->section);
      CSChecker lock("TransactionDOZ::DeleteTransIndexes", NxCS_TRANS_IDX, base_);
      if (!indexes->ended) {
        (void)indexes->DropPair(index);
        // Kept inserts of a closed index have no slot to go to.
        std::erase_if(indexes->commitWrites,
                      [index](const TransactionIndexes::CommitWrite& w) { return w.index == index; });
      }
    }
    // The pin goes once the section is left: the transaction's end may
    // then delete it, section and all.
    bool last = false;
    {
      CSChecker lock("TransactionDOZ::DeleteTransIndexes", NxCS_TRANS_IDX, base_);
      last = --indexes->pins == 0 && indexes->ended;
    }
    if (last) delete indexes;
  }
}

void TransactionDOZ::DropAll() {
  CSChecker lock("TransactionDOZ::Close", NxCS_TRANS_IDX, base_);
  // The slots of resources that are still listed forget their overlays;
  // only the service reads them.
  if (base_ != nullptr) {
    for (u32 i = 0;; ++i) {
      NxTransactionResource* resource = base_->GetTransactionResource(i);
      if (resource == nullptr) break;
      for (auto& entry : transactions_) {
        if (resource->GetIndexServiceSlot() == entry.second) resource->SetIndexServiceSlot(nullptr);
      }
    }
  }
  lastFound_ = nullptr;
  for (auto& entry : transactions_) {
    ForgetCommitWrites(entry.second);
    EndListed(entry.second);
  }
  transactions_.clear();
}

int TransactionDOZ::GetTransIndexes(NxTransactionResource* resource, i16 index, PseudoIndex** pseudo,
                                    IndexDeletedDozCru** deleted, int create) {
  if (pseudo != nullptr) *pseudo = nullptr;
  if (deleted != nullptr) *deleted = nullptr;
  if (!UsesOverlays(resource)) return kTransIndexesUseFile;
  if (index < 0) return ERR_IDX_NO_SUCH_INDEX;
  PseudoIndex* p = nullptr;
  IndexDeletedDozCru* d = nullptr;
  {
    CSChecker lock("TransactionDOZ::GetTransIndexes", NxCS_TRANS_IDX, base_);
    TransactionIndexes* indexes = FindTransaction(resource);
    const bool has = indexes != nullptr && static_cast<size_t>(index) < indexes->pseudoIndexes.size() &&
                     indexes->pseudoIndexes[index] != nullptr;
    if (create == kTransIndexesCreate && !has) return AddTransaction(resource, index, pseudo, deleted);
    if (indexes == nullptr) return kTransIndexesNone;
    if (!has) return kTransIndexesUseFile;
    p = indexes->pseudoIndexes[index];
    d = indexes->deletedEntries[index];
  }
  if (create == kTransIndexesFind) {
    // Without own changes of the index the transaction reads the file. The
    // overlay section is entered only after section 20 was left.
    NxCritSectGuard contents(p->Section());
    if (p->NumberOfEntries() == 0 && d->NumberOfEntries() == 0) return kTransIndexesUseFile;
  }
  if (pseudo != nullptr) *pseudo = p;
  if (deleted != nullptr) *deleted = d;
  return kTransIndexesFound;
}

int TransactionDOZ::AddTransaction(NxTransactionResource* resource, i16 index, PseudoIndex** pseudo,
                                   IndexDeletedDozCru** deleted) {
  im_stat_t status;
  membdsc_t members[kMemberCapacity];
  u16 count = kMemberCapacity;
  int rc = ImStatus(resource, index, nullptr, nullptr, &status, &count, members, -1);
  if (rc == WRN_IDX_STATUS_INCOMPLETE) return ERR_IDX_BUFFER_TOO_SMALL;
  if (rc < 0) return rc;
  return CreateTransIndexes(status.indexFlags, count, members, resource, index, pseudo, deleted);
}

int TransactionDOZ::CreateTransIndexes(u8 flags, u16 memberCount, const membdsc_t* members,
                                       NxTransactionResource* resource, i16 index, PseudoIndex** pseudo,
                                       IndexDeletedDozCru** deleted) {
  if (resource == nullptr || index < 0) return ERR_IDX_NO_SUCH_INDEX;
  NxTypeMgr* typeMgr = base_ != nullptr ? base_->GetTypeMgr() : nullptr;
  u8 format = 0;
  {
    NxCritSectGuard file(fileSection_);
    if (doz_ == nullptr || doz_->fileMgr == nullptr) return ERR_IDX_FILE_STATE;
    if (typeMgr == nullptr) typeMgr = doz_->fileMgr->typeMgr;
    format = doz_->fileMgr->format;
  }
  CSChecker lock("TransactionDOZ::CreateTransIndexes", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  if (indexes == nullptr) {
    const u64 serial = resource->GetTransactionSerial();
    indexes = new (std::nothrow) TransactionIndexes(resource, serial);
    if (indexes == nullptr || indexes->section == nullptr) {
      delete indexes;
      return ERR_IDX_NO_MEMORY;
    }
    transactions_[serial] = indexes;
    resource->SetIndexServiceSlot(indexes);
  }
  if (indexes->pseudoIndexes.size() <= static_cast<size_t>(index)) {
    indexes->pseudoIndexes.resize(static_cast<size_t>(index) + 1, nullptr);
    indexes->deletedEntries.resize(static_cast<size_t>(index) + 1, nullptr);
  }
  if (indexes->pseudoIndexes[index] == nullptr) {
    const SortMembdsc order(typeMgr, format, memberCount, members);
    auto* p = new (std::nothrow) PseudoIndex(indexes->section, flags, order);
    auto* d = new (std::nothrow) IndexDeletedDozCru(indexes->section, order);
    if (p == nullptr || d == nullptr) {
      delete p;
      delete d;
      return ERR_IDX_NO_MEMORY;
    }
    p->SetStoreUndo(&indexes->storeUndo);
    d->SetStoreUndo(&indexes->storeUndo);
    indexes->pseudoIndexes[index] = p;
    indexes->deletedEntries[index] = d;
    indexes->paired.insert(std::upper_bound(indexes->paired.begin(), indexes->paired.end(), index), index);
    IdxNoteChange();  // a run read without an overlay no longer stands
  }
  // On every call: the resource commits, aborts and cleans the service
  // with itself.
  const int registered = resource->RegisterIndexService(service_);
  if (registered < 0) return registered;
  if (pseudo != nullptr) *pseudo = indexes->pseudoIndexes[index];
  if (deleted != nullptr) *deleted = indexes->deletedEntries[index];
  return kTransIndexesFound;
}

int TransactionDOZ::TakeBackStoreEntries(NxTransactionResource* resource) {
  const u64 mark = NxStoreEntriesMark::Of(resource);
  if (mark == 0) return 0;
  TransactionIndexes* indexes = nullptr;
  {
    CSChecker lock("TransactionDOZ::TakeBackStoreEntries", NxCS_TRANS_IDX, base_);
    indexes = FindTransaction(resource);
  }
  if (indexes == nullptr) return 0;
  NxCritSectGuard contents(indexes->section);
  StoreUndo& undo = indexes->storeUndo;
  if (undo.mark != mark) return 0;  // the store changed nothing here
  for (auto step = undo.steps.rbegin(); step != undo.steps.rend(); ++step) {
    if (step->pseudo != nullptr) {
      step->pseudo->TakeBack(*step);
    } else {
      step->deleted->TakeBack(*step);
    }
  }
  undo.steps.clear();
  undo.mark = 0;
  IdxNoteChange();  // a run read meanwhile no longer stands
  return 1;
}

int TransactionDOZ::DeleteTransIndexes(NxTransactionResource* resource, i16 index) {
  if (resource == nullptr) return kTransIndexesNone;
  CSChecker lock("TransactionDOZ::DeleteTransIndexes", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  if (indexes == nullptr || !indexes->DropPair(index)) return kTransIndexesNone;
  return 0;
}

int TransactionDOZ::DelTransaction(NxTransactionResource* resource) {
  if (resource == nullptr) return kTransIndexesNone;
  CSChecker lock("TransactionDOZ::DelTransaction", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  if (indexes == nullptr) return kTransIndexesNone;
  resource->SetIndexServiceSlot(nullptr);
  DropTransaction(indexes);
  return 0;
}

int TransactionDOZ::NumberOfIndexes(NxTransactionResource* resource) {
  if (resource == nullptr) return kTransIndexesNone;
  CSChecker lock("TransactionDOZ::NumberOfIndexes", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  return indexes != nullptr ? static_cast<int>(indexes->pseudoIndexes.size()) : kTransIndexesNone;
}

NxCritSect* TransactionDOZ::GetPseudoIndexCritSect(NxTransactionResource* resource) {
  if (resource == nullptr) return nullptr;
  CSChecker lock("TransactionDOZ::NumberOfIndexes", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  return indexes != nullptr ? indexes->section : nullptr;
}

// ---- changes ----

int TransactionDOZ::Insert(NxTransactionContext* ctx, i16 index, transaction_cru_t* cursor, u8 keyLength,
                           const void* key, u8 dataLength, const void* datum, FileProbe probe, u64 newObject) {
  if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
  NxTransactionResource* resource = ResourceOf(ctx);
  if (InsertStaysInTransaction(resource)) {
    return InsertInTransaction(ctx, resource, index, cursor, keyLength, key, dataLength, datum, probe, newObject);
  }
  if (TransactionIndexes* indexes = CollectingFor(resource); indexes != nullptr) {
    // Written by key order at the end of the commit's write pass; the
    // cursor stands nowhere until then.
    if (cursor != nullptr) {
      cursor->Invalidate();
      cursor->indexPosition = index;
      cursor->SetDozStatus(IDX_CURSOR_BEHIND_LAST, 1);
    }
    NxCritSectGuard contents(indexes->section);
    return KeepCommitWrite(indexes, index, keyLength, key, dataLength, datum);
  }
  NxCritSectGuard file(fileSection_);
  const int rc = doz_->Insert(ctx, index, cursor != nullptr ? cursor->fileCursor : nullptr, keyLength, key,
                              dataLength, datum);
  if (rc == 0 && cursor != nullptr) {
    cursor->Invalidate();
    cursor->indexPosition = index;
    cursor->SetFileEntry(static_cast<const u8*>(key), keyLength, static_cast<const u8*>(datum), dataLength);
    cursor->SetDozStatus(0, 1);
  }
  return rc;
}

int TransactionDOZ::InsertInTransaction(NxTransactionContext* ctx, NxTransactionResource* resource, i16 index,
                                        transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                                        const void* datum, FileProbe probe, u64 newObject) {
  if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
  if ((resource->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) != 0) return 0;
  return InsertIntoOverlay(ctx, resource, index, cursor, keyLength, key, dataLength, datum, probe, newObject);
}

int TransactionDOZ::InsertIntoOverlay(NxTransactionContext* ctx, NxTransactionResource* resource, i16 index,
                                      transaction_cru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                                      const void* datum, FileProbe fileProbe, u64 newObject) {
  const int level = resource->GetLevel();
  if (level > kOverlayMaxLevel) return ERR_NX_ILLEGAL_USE;
  PseudoIndex* pseudo = nullptr;
  IndexDeletedDozCru* deleted = nullptr;
  int rc = GetTransIndexes(resource, index, &pseudo, &deleted, kTransIndexesCreate);
  if (rc < 0) return rc;
  if (rc != kTransIndexesFound) return ERR_IDX_NO_SUCH_INDEX;
  NxCritSectGuard contents(pseudo->Section());
  // What the transaction sees decides: a key of the file that it did not
  // delete counts as much as one it inserted. The overlay's own entries
  // are checked by its Add, in the descent that places the new entry, so
  // only the file is probed here.
  // A key behind the file's last one (a new object's id) is not there.
  // An entry with duplicates is found by key and datum: none of a datum
  // the file holds no entry of. Nor is a new object's id in an extent.
  const u8 flags = pseudo->Flags();
  const bool duplicates = (flags & IDX_FLAG_DUPLICATES) != 0;
  bool probeFile = (flags & (IDX_FLAG_DUPLICATES | IDX_FLAG_EQUAL_DATA)) !=
                       (IDX_FLAG_DUPLICATES | IDX_FLAG_EQUAL_DATA) &&  // else anything may be added again
                   !(duplicates && fileProbe == FileProbe::kDatumNotInFile) &&
                   fileProbe != FileProbe::kNewObjectKey;
  if (probeFile) {
    NxCritSectGuard file(fileSection_);
    probeFile = !doz_->IsBehindLastKey(ctx, index, keyLength, key);
  }
  if (probeFile) {
    // The probe lives on the stack; only its index-file cursor is made.
    transaction_cru_t probe;
    {
      NxCritSectGuard file(fileSection_);
      rc = doz_->CruCreate(&probe.fileCursor, index);
    }
    if (rc < 0) return rc;
    probe.transaction = resource;
    probe.indexPosition = index;
    Overlay overlay{ctx, index, pseudo, deleted, flags};
    const bool unique = !duplicates;
    // A unique key is found by the key alone, another entry by key and datum.
    rc = FileSearch(overlay, &probe, keyLength, key, unique ? 0 : dataLength, unique ? nullptr : datum,
                    unique ? 0 : 1, 0, 0);
    if (rc == 0) rc = unique ? ERR_IDX_KEY_EXISTS : ERR_IDX_DATUM_EXISTS;
    NxCritSectGuard file(fileSection_);
    (void)doz_->CruDelete(&probe.fileCursor);  // the cursor is always freed
    if (rc != ERR_IDX_NOT_FOUND && rc < 0) return rc;
  }
  u32 sequence = 0;
  const bool ofNewObject = fileProbe == FileProbe::kDatumNotInFile || fileProbe == FileProbe::kNewObjectKey;
  if (StoreUndo* undo = pseudo->GetStoreUndo(); undo != nullptr) undo->Arm(NxStoreEntriesMark::Of(resource));
  const auto part = !ofNewObject                                 ? PseudoIndex::kNoNewObjects
                    : fileProbe == FileProbe::kDatumNotInFile ? PseudoIndex::kNewObjectInDatum
                                                              : PseudoIndex::kNewObjectInKey;
  rc = pseudo->Add(keyLength, key, dataLength, datum, level, sequence, ofNewObject ? newObject : kNoNewObjectNumber,
                   part);
  if (rc == 0 && fileProbe != FileProbe::kSearch) {
    pseudo->NoteNewObjects(fileProbe == FileProbe::kDatumNotInFile ? PseudoIndex::kNewObjectInDatum
                                                                      : PseudoIndex::kNewObjectInKey);
  }
  if (rc == 0 && cursor != nullptr) {
    cursor->SetSortListPosn(static_cast<const u8*>(key), keyLength, static_cast<const u8*>(datum), dataLength,
                            sequence);
    cursor->overlayStatus = kOverlayOnEntry;
    cursor->flags = kCruOnOverlay;
    cursor->fileStatus = kFileAfterLast;
    cursor->indexPosition = index;
  }
  return rc;
}

int TransactionDOZ::Delete(NxTransactionContext* ctx, transaction_cru_t* cursor, u8 mode) {
  if (doz_ == nullptr) return ERR_IDX_FILE_STATE;
  if (cursor == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  NxTransactionResource* resource = ResourceOf(ctx);
  if (resource != nullptr && resource->GetLevel() > 0) {
    if ((resource->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) != 0) return 0;
    if (resource->IsShadow() != 0) {
      const int level = resource->GetLevel();
      if (level > kOverlayMaxLevel) return ERR_NX_ILLEGAL_USE;
      PseudoIndex* pseudo = nullptr;
      IndexDeletedDozCru* deleted = nullptr;
      const int rc = GetTransIndexes(resource, cursor->indexPosition, &pseudo, &deleted, kTransIndexesCreate);
      if (rc < 0) return rc;
      if (rc != kTransIndexesFound) return ERR_IDX_NO_SUCH_INDEX;
      NxCritSectGuard contents(pseudo->Section());
      if (StoreUndo* undo = pseudo->GetStoreUndo(); undo != nullptr) undo->Arm(NxStoreEntriesMark::Of(resource));
      if ((cursor->flags & kCruOnOverlay) != 0) return pseudo->Delete(cursor, level);
      if (cursor->fileStatus != kFileOnEntry) return ERR_IDX_NOT_FOUND;
      return deleted->Insert(cursor->fileKeyLength, cursor->fileKey, cursor->fileDataLength, cursor->fileDatum,
                             level);
    }
  }
  if ((cursor->flags & kCruOnOverlay) != 0) return ERR_NX_ALREADY_DELETED;  // its overlay ended
  const int settled = SettleCommitWrites(ctx);
  if (settled < 0) return settled;
  NxCritSectGuard file(fileSection_);
  return doz_->Delete(ctx, cursor->fileCursor, mode);
}

// ---- the commit's writes by key order ----

TransactionIndexes* TransactionDOZ::CollectingFor(NxTransactionResource* resource) {
  if (resource == nullptr || collecting_.load(std::memory_order_acquire) == 0) return nullptr;
  CSChecker lock("TransactionDOZ::CollectingFor", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  return indexes != nullptr && indexes->collecting ? indexes : nullptr;
}

int TransactionDOZ::KeepCommitWrite(TransactionIndexes* indexes, i16 index, u8 keyLength, const void* key,
                                    u8 dataLength, const void* datum) {
  const size_t at = indexes->commitBytes.size();
  if (at + keyLength + dataLength > 0xFFFFFFFFu) return ERR_IDX_NO_MEMORY;
  indexes->commitBytes.resize(at + keyLength + dataLength);
  indexes->commitWrites.push_back({static_cast<u32>(at), index, keyLength, dataLength});
  if (keyLength != 0) std::memcpy(indexes->commitBytes.data() + at, key, keyLength);
  if (dataLength != 0) std::memcpy(indexes->commitBytes.data() + at + keyLength, datum, dataLength);
  return 0;
}

int TransactionDOZ::WriteCommitWrites(NxTransactionContext* ctx, TransactionIndexes* indexes) {
  indexes->QueueCompletedNewEntries();
  std::vector<TransactionIndexes::CommitWrite>& writes = indexes->commitWrites;
  if (writes.empty()) return 0;
  // Written or not, what was kept is gone afterwards; the lists keep their
  // room for the next commit.
  const auto written = [indexes](int rc) {
    indexes->commitWrites.clear();
    indexes->commitBytes.resize(indexes->newBytesEnd);  // new objects' entries wait for their records
    return rc;
  };
  NxCritSectGuard file(fileSection_);
  if (doz_ == nullptr) return written(ERR_IDX_FILE_STATE);
  using Write = TransactionIndexes::CommitWrite;
  // Index by index, each in the pass's order (as kept): a commit touches
  // a few indexes, whose writes are counted out into place.
  std::vector<WriteGroup>& groups = writeGroups_;
  groups.clear();
  const auto groupOf = [&groups](i16 index) {
    return std::find_if(groups.begin(), groups.end(), [index](const WriteGroup& g) { return g.index == index; });
  };
  // Completed new entries come index by index in ascending order: those
  // need no regrouping.
  bool grouped = true;
  for (const Write& w : writes) {
    if (!groups.empty() && groups.back().index == w.index) {
      ++groups.back().count;
      continue;
    }
    const auto g = groupOf(w.index);
    if (g == groups.end()) {
      if (!groups.empty() && groups.back().index > w.index) grouped = false;
      groups.push_back({w.index, 1, 0});
    } else {
      grouped = false;
      ++g->count;
    }
  }
  std::sort(groups.begin(), groups.end(), [](const WriteGroup& a, const WriteGroup& b) { return a.index < b.index; });
  if (groups.size() > 1 && !grouped) {
    size_t place = 0;
    for (WriteGroup& g : groups) {
      g.next = place;
      place += g.count;
    }
    std::vector<Write>& ordered = orderedWrites_;
    ordered.resize(writes.size());
    for (const Write& w : writes) ordered[groupOf(w.index)->next++] = w;
    writes.swap(ordered);  // the other list's room serves the next commit
  }
  // Equal keys go in the order of their kept bytes: a new object's entries,
  // kept aside below the pass's own inserts, before those, as the kernel's
  // inserts among themselves in the pass's order.
  const u8* base = indexes->commitBytes.data();
  std::vector<NumberedWrite>& numbered = numberedWrites_;
  std::vector<Write>& sorted = sortedWrites_;
  size_t from = 0;
  for (const WriteGroup& g : groups) {
    const auto begin = writes.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = begin + static_cast<std::ptrdiff_t>(g.count);
    from += g.count;
    // Each index's keys sort by its own comparison: an index that is not
    // open refuses here, before anything is written.
    idxmgm_t* keys = doz_->KeysOf(g.index);
    if (keys == nullptr) return written(ERR_IDX_FILE_STATE);
    if (g.count == 1) continue;
    // Keys of one integer or id sort by their numbers, for a fraction of a
    // comparison's cost.
    numbered.clear();
    if (const membdsc_t* member = keys->InlineMember(); member != nullptr) {
      const u8 format = keys->KeyFormat();
      for (auto w = begin; w != end && w->keyLength >= member->plain.width; ++w) {
        numbered.push_back({member->OrderNumber(base + w->offset, format), w->offset, static_cast<u32>(numbered.size())});
      }
    }
    if (numbered.size() == g.count) {
      if (std::is_sorted(numbered.begin(), numbered.end())) continue;
      std::sort(numbered.begin(), numbered.end());
      sorted.clear();
      for (const NumberedWrite& n : numbered) sorted.push_back(begin[n.place]);
      std::copy(sorted.begin(), sorted.end(), begin);
      continue;
    }
    NxCompareArguments args;
    const auto less = [keys, base, &args](const Write& a, const Write& b) {
      args.key1 = base + a.offset;
      args.length1 = a.keyLength;
      args.key2 = base + b.offset;
      args.length2 = b.keyLength;
      args.prefix = 0;
      const int c = keys->Compare(args);
      return c < 0 || (c == 0 && a.offset < b.offset);
    };
    // New objects' ids come in order already. A merge sort asks the fewest
    // comparisons, which cost most here.
    if (!std::is_sorted(begin, end, less)) std::stable_sort(begin, end, less);
  }
  // One run per index: the run holds the leaf of the last insert, which the
  // next, larger key mostly falls into, so the tree is neither descended nor
  // asked for the leaf again. The run releases its leaf at its end, so no
  // leaf it held outlives the storage transaction that wrote it.
  std::vector<IdxInsertEntry>& run = runEntries_;
  int warning = 0;
  from = 0;
  for (const WriteGroup& g : groups) {
    run.clear();
    for (size_t i = from; i < from + g.count; ++i) {
      const u8* key = base + writes[i].offset;
      run.push_back({key, key + writes[i].keyLength, writes[i].keyLength, writes[i].dataLength});
    }
    from += g.count;
    int rc = 0;
    mimcru_t* cursor = RunCursor(g.index, rc);
    if (cursor == nullptr) return written(rc);
    size_t done = 0;
    rc = doz_->InsertRun(ctx, g.index, cursor, run.data(), run.size(), done);
    if (rc < 0) return written(rc);
    if (warning == 0) warning = rc;
  }
  return written(warning);
}

mimcru_t* TransactionDOZ::RunCursor(i16 index, int& rc) {
  rc = 0;
  if (index < 0) {
    rc = ERR_IDX_NO_SUCH_INDEX;
    return nullptr;
  }
  const auto at = static_cast<size_t>(index);
  if (at < runCursors_.size() && runCursors_[at] != nullptr) return runCursors_[at];
  mimcru_t* made = nullptr;
  rc = doz_->CruCreate(&made, index);
  if (rc < 0) return nullptr;
  if (at >= runCursors_.size()) runCursors_.resize(at + 1, nullptr);
  runCursors_[at] = made;
  return made;
}

void TransactionDOZ::DropRunCursors(i16 index) {
  for (size_t at = 0; at < runCursors_.size(); ++at) {
    if (index >= 0 && at != static_cast<size_t>(index)) continue;
    if (doz_ != nullptr) {
      (void)doz_->CruDelete(&runCursors_[at]);  // releasing a cursor cannot fail
    } else {
      delete runCursors_[at];  // without its file it holds nothing
      runCursors_[at] = nullptr;
    }
  }
  if (index < 0) runCursors_.clear();
}

int TransactionDOZ::SettleCommitWrites(NxTransactionContext* ctx) {
  NxTransactionResource* resource = ResourceOf(ctx);
  if (resource == nullptr || resource->GetLevel() > 0) return 0;
  TransactionIndexes* indexes = CollectingFor(resource);
  if (indexes == nullptr) return 0;
  NxCritSectGuard contents(indexes->section);
  const int rc = WriteCommitWrites(ctx, indexes);
  return rc < 0 ? rc : 0;
}

void TransactionDOZ::ForgetCommitWrites(TransactionIndexes* indexes) {
  if (indexes == nullptr) return;
  indexes->commitWrites.clear();
  indexes->commitBytes.clear();
  indexes->ForgetNewEntries();
  indexes->newBytesEnd = 0;
  if (!indexes->collecting) return;
  indexes->collecting = false;
  collecting_.fetch_sub(1, std::memory_order_acq_rel);
}

int TransactionDOZ::BeginCommitWrites(NxTransactionResource* resource) {
  if (!UsesOverlays(resource) || resource->GetLevel() > 0) return 0;
  CSChecker lock("TransactionDOZ::BeginCommitWrites", NxCS_TRANS_IDX, base_);
  TransactionIndexes* indexes = FindTransaction(resource);
  if (indexes == nullptr || indexes->collecting) return 0;
  indexes->collecting = true;
  collecting_.fetch_add(1, std::memory_order_acq_rel);
  IdxNoteChange();  // a run stamped before the pass is counted afresh while it keeps writes
  return 0;
}

int TransactionDOZ::EndCommitWrites(NxTransactionResource* resource) {
  TransactionIndexes* indexes = CollectingFor(resource);
  if (indexes == nullptr) return 0;
  int rc = 0;
  {
    NxCritSectGuard contents(indexes->section);
    rc = WriteCommitWrites(resource, indexes);
  }
  CSChecker lock("TransactionDOZ::EndCommitWrites", NxCS_TRANS_IDX, base_);
  if (FindTransaction(resource) == indexes) ForgetCommitWrites(indexes);
  return rc;
}

bool TransactionDOZ::NewObjectOfKey(const NxTypeMgr* types, u8 keyLength, const void* key, NxObjId& id) {
  return types != nullptr && keyLength != 0 && key != nullptr &&
         types->Load(NxOBJID_T, &id, key, NX_FORMAT_RECORD, 1) > 0 && id.B <= 1;
}

void TransactionDOZ::KeepNewEntries(TransactionIndexes* indexes, const NxTypeMgr* types) {
  indexes->ForgetNewEntries();
  // They go first into the kept bytes, before the pass keeps any insert;
  // a pass that kept one already completes none (the kernel makes them).
  if (!indexes->commitWrites.empty()) return;
  indexes->commitBytes.clear();
  indexes->newBytesEnd = 0;
  if (types == nullptr || indexes->newIncomplete) return;
  size_t count = 0;
  for (const i16 i : indexes->paired) {
    const PseudoIndex* pseudo = indexes->pseudoIndexes[i];
    if (pseudo->NewObjects() != PseudoIndex::kNoNewObjects) count += pseudo->NumberOfEntries();
  }
  indexes->newEntries.reserve(count);
  // The bytes grow by doubling and end where the last entry does.
  std::vector<u8>& bytes = indexes->commitBytes;
  size_t end = 0;
  for (const i16 i : indexes->paired) {
    PseudoIndex* pseudo = indexes->pseudoIndexes[i];
    if (pseudo->NewObjects() == PseudoIndex::kNoNewObjects) continue;
    const bool inKey = pseudo->NewObjects() == PseudoIndex::kNewObjectInKey;
    pseudo->VisitPresent([&](const PseudoIndex::PresentEntry& e) {
      // Only a reference without a record: other entries the kernel makes.
      // The insert that named its new object read the same id from the
      // same bytes.
      u64 object = e.newObject;
      if (object == kNoNewObjectNumber) {
        NxObjId id;
        if (inKey) {
          if (!NewObjectOfKey(types, e.keyLength, e.key, id)) return;
        } else {
          NxSecRef owner;
          if (owner.Init(types, e.datum, e.dataLength) != 0) return;
          id = owner.ref.oid;
          if (id.B > 1) return;
        }
        object = NewObjectNumber(id);
      }
      const size_t at = end;
      const size_t next = at + e.keyLength + e.dataLength;
      if (next > 0xFFFFFFFFu) return;  // the kernel makes it
      if (next > bytes.size()) bytes.resize(std::max({next, 2 * bytes.size(), size_t{256}}));
      // Only a completed entry is written, and its completion writes the
      // reference over what named none: the whole of an extent's entry,
      // an index's datum (or keeps the entry anew). What stays of it is an
      // index's key.
      if (!inKey && e.keyLength != 0) std::memcpy(bytes.data() + at, e.key, e.keyLength);
      end = next;
      indexes->newEntries.push_back({object, static_cast<u32>(at), TransactionIndexes::kNoNewEntry,
                                     static_cast<i16>(i), e.keyLength, e.dataLength, inKey});
    });
  }
  bytes.resize(end);
  indexes->newBytesEnd = static_cast<u32>(end);
}

namespace {

// The bucket of an object number among 2^bits (bits 1 to 63).
size_t NewObjectBucket(u64 object, unsigned bits) {
  return static_cast<size_t>((object * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

unsigned NewObjectBucketBits(size_t entries) {
  unsigned bits = 1;
  while ((size_t{1} << bits) < 2 * entries && bits < 31) ++bits;
  return bits;
}

}  // namespace

void TransactionDOZ::ChainNewEntries(TransactionIndexes* indexes) {
  std::vector<TransactionIndexes::NewEntry>& entries = indexes->newEntries;
  const unsigned bits = NewObjectBucketBits(entries.size());
  indexes->newChains.assign(size_t{1} << bits, TransactionIndexes::kNoNewEntry);
  for (size_t i = 0; i < entries.size(); ++i) {
    u32& head = indexes->newChains[NewObjectBucket(entries[i].object, bits)];
    entries[i].next = head;
    head = static_cast<u32>(i);
  }
}

namespace {

// Each completed entry is queued once, by the next ordered write.
void MarkCompleted(TransactionIndexes* indexes, TransactionIndexes::NewEntry& entry) {
  if (entry.completed) return;
  entry.completed = true;
  ++indexes->completedNew;
}

}  // namespace

int TransactionDOZ::CompleteNewEntries(NxTransactionResource* resource, u64 object, u8 keyLength, const void* key,
                                       u8 keyDatumLength, const void* keyDatum, u8 dataLength, const void* datum) {
  TransactionIndexes* indexes = CollectingFor(resource);
  if (indexes == nullptr) return 0;
  NxCritSectGuard contents(indexes->section);
  std::vector<TransactionIndexes::NewEntry>& entries = indexes->newEntries;
  if (entries.empty()) return 0;
  if (indexes->newChains.empty()) ChainNewEntries(indexes);
  const unsigned bits = static_cast<unsigned>(__builtin_ctzll(indexes->newChains.size()));
  bool found = false;
  for (u32 i = indexes->newChains[NewObjectBucket(object, bits)]; i != TransactionIndexes::kNoNewEntry;
       i = entries[i].next) {
    const TransactionIndexes::NewEntry& e = entries[i];
    if (e.object != object) continue;
    found = true;
    // The written reference goes over the one without a record, where the
    // entry was kept aside; a reference of another length is kept anew.
    u8* bytes = indexes->commitBytes.data() + e.offset;
    if (e.inKey && e.keyLength == keyLength && e.dataLength == keyDatumLength) {
      std::memcpy(bytes, key, keyLength);
      std::memcpy(bytes + keyLength, keyDatum, keyDatumLength);
      MarkCompleted(indexes, entries[i]);
      continue;
    }
    if (!e.inKey && e.dataLength == dataLength) {
      std::memcpy(bytes + e.keyLength, datum, dataLength);
      MarkCompleted(indexes, entries[i]);
      continue;
    }
    u8 ownKey[256];  // the kept bytes may move as the write is kept
    std::memcpy(ownKey, bytes, e.keyLength);
    const int rc = e.inKey ? KeepCommitWrite(indexes, e.index, keyLength, key, keyDatumLength, keyDatum)
                           : KeepCommitWrite(indexes, e.index, e.keyLength, ownKey, dataLength, datum);
    if (rc < 0) return rc;
  }
  return found ? 1 : 0;
}

int TransactionDOZ::LevelChange(NxTransactionResource* resource, bool commit, const NxTypeMgr* types) {
  if (!UsesOverlays(resource)) return 0;
  NxCritSect* section = GetPseudoIndexCritSect(resource);
  if (section == nullptr) return 0;
  NxCritSectGuard contents(section);
  const int level = resource->GetLevel();
  TransactionIndexes* indexes = nullptr;
  {
    CSChecker lock("TransactionDOZ::LevelChange", NxCS_TRANS_IDX, base_);
    indexes = FindTransaction(resource);
    if (indexes == nullptr) return 0;
    // Most nested levels end without an overlay entry of their own: only
    // the overlays that hold one are visited.
    indexes->levelEnd.clear();
    for (const i16 i : indexes->paired) {
      PseudoIndex* pseudo = indexes->pseudoIndexes[i];
      IndexDeletedDozCru* deleted = indexes->deletedEntries[i];
      if (pseudo->EndOfLevelChanges(level) || deleted->EndOfLevelChanges(level)) {
        indexes->levelEnd.emplace_back(pseudo, deleted);
      }
    }
    if (!commit) ForgetCommitWrites(indexes);  // nothing kept is written
    if (commit && level == 0 && indexes->collecting) KeepNewEntries(indexes, types);
    // The overlays end with the outermost level: the next transaction
    // starts whole.
    if (level == 0) indexes->newIncomplete = false;
  }
  int first = 0;
  for (auto& [pseudo, deleted] : indexes->levelEnd) {
    int rc = commit ? pseudo->Commit(level) : pseudo->Abort(level);
    if (first == 0 && rc < 0) first = rc;
    rc = commit ? deleted->Commit(level) : deleted->Abort(level);
    if (first == 0 && rc < 0) first = rc;
  }
  indexes->levelEnd.clear();
  return first;
}

int TransactionDOZ::Commit(NxTransactionResource* resource, const NxTypeMgr* types) {
  return LevelChange(resource, true, types);
}

int TransactionDOZ::Abort(NxTransactionResource* resource) { return LevelChange(resource, false, nullptr); }

int TransactionDOZ::NumberOfEntries(NxTransactionContext* ctx, i16 index, u32& total, u32& dupKeys,
                                    u32& dupEntries, u32& inserted, u32& deleted) {
  inserted = deleted = 0;
  dupKeys = dupEntries = 0;
  if (const int settled = SettleCommitWrites(ctx); settled < 0) return settled;
  {
    NxCritSectGuard file(fileSection_);
    const int rc = doz_ != nullptr ? doz_->NumberOfEntries(ctx, index, dupKeys, dupEntries) : 0;
    total = rc > 0 ? static_cast<u32>(rc) : 0;
  }
  NxTransactionResource* resource = ResourceOf(ctx);
  if (resource == nullptr || resource->GetLevel() <= 0) return static_cast<int>(total);
  PseudoIndex* pseudo = nullptr;
  IndexDeletedDozCru* gone = nullptr;
  if (GetTransIndexes(resource, index, &pseudo, &gone, kTransIndexesFindEmpty) == kTransIndexesFound) {
    NxCritSectGuard contents(pseudo->Section());
    inserted = pseudo->NumberOfEntries();
    deleted = gone->NumberOfEntries();
  }
  return static_cast<int>(total + inserted - deleted);
}

int TransactionDOZ::NumberOfEntries(NxTransactionContext* ctx, i16 index) {
  u32 total = 0, dupKeys = 0, dupEntries = 0, inserted = 0, deleted = 0;
  return NumberOfEntries(ctx, index, total, dupKeys, dupEntries, inserted, deleted);
}

// ---- cursor objects ----

int TransactionDOZ::CruCreate(NxTransactionResource* resource, transaction_cru_t** cursor, i16 index) {
  if (cursor == nullptr) return ERR_IDX_NO_MEMORY;
  *cursor = nullptr;
  auto* made = new (std::nothrow) transaction_cru_t();
  if (made == nullptr) return ERR_IDX_NO_MEMORY;
  int rc = 0;
  {
    NxCritSectGuard file(fileSection_);
    rc = doz_ != nullptr ? doz_->CruCreate(&made->fileCursor, index) : ERR_IDX_FILE_STATE;
  }
  if (rc < 0) {
    delete made;
    return rc;
  }
  made->transaction = resource;
  made->indexPosition = index;
  *cursor = made;
  return 0;
}

int TransactionDOZ::CruDelete(transaction_cru_t** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  {
    NxCritSectGuard file(fileSection_);
    if (doz_ != nullptr) (void)doz_->CruDelete(&(*cursor)->fileCursor);  // releasing cannot fail
  }
  delete *cursor;
  *cursor = nullptr;
  return 0;
}

int TransactionDOZ::CruSave(transaction_cru_t* target, transaction_cru_t* source) {
  const bool oneIndex = target != nullptr && source != nullptr && target->fileCursor != nullptr &&
                        source->fileCursor != nullptr && source->fileCursor->indexPosition >= 0 &&
                        target->fileCursor->indexPosition == source->fileCursor->indexPosition;
  if (!oneIndex) return CruCopy(target, source);
  *target = *source;
  IM::CruCopy(target->fileCursor, source->fileCursor);
  return 0;
}

int TransactionDOZ::CruCopy(transaction_cru_t* target, transaction_cru_t* source) {
  if (target == nullptr || source == nullptr) return ERR_IDX_NO_SUCH_INDEX;
  *target = *source;
  NxCritSectGuard file(fileSection_);
  return doz_ != nullptr ? doz_->CruCopy(target->fileCursor, source->fileCursor) : ERR_IDX_FILE_STATE;
}
