// The object store path of the local administration: one record that the
// object manager built is written into the data file (or queued at a
// nested transaction level), with its object-reference entry, its index
// entries and the descriptor's sub-object queue kept in step.
#include <memory>

#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxrecordheader.h"
#include "inc/nxrights.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxbuffercollection.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxtransindexservices.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/inc/nxzirochecker.h"
#include "nxcore/storage/admin_object_paths.h"
#include "nxcore/storage/store_light_level.h"

namespace {

using nxpaths::DescSection;

// The steps of one _rp_StoreBuffer call and what they share.
class StoreRun {
 public:
  StoreRun(NxLocalAdmin* admin, NxTransactionResource* resource, NxPersClassBuffer* buffer,
           NxRef& ref, NxStoreDeleteOp* op, u32 flags)
      : admin_(admin), base_(admin->GetBase()), resource_(resource), buffer_(buffer), ref_(ref),
        op_(op), flags_(flags), sw_(admin->GetReplicatorSwitch()), registry_(admin->GetObjMgr()) {}

  int Run(NxBucket*& bucket);
  // Step 17 and the clean-up of a failure; the call's result.
  int End(int rc);

 private:
  int Prepare(NxBucket*& bucket);
  int TakeDescriptor();
  int RefreshBeforeUpdate(NxBucket*& bucket);
  int RightsPerObject();
  int Queue();
  int QueuedEntries(NxStoreDeleteOp* queued);
  int WriteUpdate();
  int WriteNew();
  int Rewrite(bool& rewritten);
  int StampAndSubObjects();
  int IndexEntries();
  int Finish();
  bool MadeEntriesWithoutRecord() const;
  // How many index services the database has loaded (2 for more), the
  // first of them in first.
  int LoadedIndexServices(NxIndexService*& first) const;
  // The database's index service when it has loaded one alone, else null.
  NxIndexService* OnlyLoadedIndexService() const;
  NxIndexService* SoleIndexService() const;
  // Before the record is written: whether the commit may hand its id to
  // the service that made the nested store's entries.
  bool CompletableAtCommit() const;
  int CompleteOverlayEntries();
  // The descriptor's keys of the record whose entries the service
  // completed, as NxLocalBucket::Extract gives them.
  int CompletedEntriesKeys(NxMetaPersClass* newest, NxPersClassBuffer* record);

  NxLocalAdmin* admin_;
  NxBase* base_;
  NxTransactionResource* resource_;
  NxPersClassBuffer* buffer_;
  NxRef& ref_;
  NxStoreDeleteOp* op_;
  u32 flags_;
  NxReplicatorSwitch* sw_;
  NxObjMgr* registry_;

  u16 mode_ = 0;
  bool inlet_ = false;
  bool noMaintenance_ = false;
  bool attrRight_ = false;
  NxRights rights_;
  NxLocalBucket* bucket_ = nullptr;
  NxMetaPersClass* cls_ = nullptr;
  NxRecordHeader header_;
  int level_ = 0;
  bool noShadow_ = false;
  NxObjDesc* desc_ = nullptr;
  NxClientInfo* client_ = nullptr;
  DescSection section_;
  int registered_ = 0;   // RegisterClient's answer when this call registered
  bool created_ = false;  // the descriptor was made by this call
  bool isNew_ = false;
  bool replace_ = false;
  bool raised_ = false;  // the descriptor was raised to the level
  bool rewritten_ = false;
  bool hadSubObjects_ = false;
  bool entriesCompleted_ = false;  // the index service completed the overlay's entries
  u32 blockId_ = 0;
};

bool Has(u16 flags, u16 bits) { return (flags & bits) != 0; }

int StoreRun::Run(NxBucket*& bucket) {
  int rc = Prepare(bucket);
  if (rc < 0) return rc;
  rc = TakeDescriptor();
  if (rc < 0) return rc;
  // 6. New, update or replace.
  if (level_ > 0) desc_ = desc_->HighestLevel(resource_);
  blockId_ = ref_.oid.B;
  isNew_ = (blockId_ <= 1 && desc_->ref.oid.B <= 1) || Has(desc_->flags, NxOD_DELETED);
  replace_ = Has(header_.flags, 0x8000) || (inlet_ && created_ && blockId_ > 1);
  if (!isNew_ && blockId_ <= 1) blockId_ = desc_->ref.oid.B;
  rc = RefreshBeforeUpdate(bucket);
  if (rc < 0) return rc;
  rc = RightsPerObject();
  if (rc < 0) return rc;
  // 9. A fresh header: the reference's id and class with the record's
  // property word.
  NxRecordHeader fresh(ref_, header_.GetProps());
  if (buffer_->WriteHeader(fresh) < 0) return ERR_NX_BUFFER_CORRUPTED;
  // The descriptor holds the property word of the record as written now:
  // the old record read above for its keys left the previous one there.
  desc_->storageValue = fresh.flags;
  if (level_ > 0 && op_ == nullptr) return Queue();
  // 10. and 11. The record at level 0 (or as the operation's commit).
  buffer_->GetBufInfo()->SetObjDesc(desc_);
  if (!isNew_ && !replace_) {
    rc = WriteUpdate();
    if (rc < 0) return rc;
  }
  if (isNew_ || replace_) {
    rc = WriteNew();
    if (rc < 0) return rc;
  }
  rc = StampAndSubObjects();
  if (rc < 0) return rc;
  rc = IndexEntries();
  if (rc < 0) return rc;
  // 15. Attribute rights after an update.
  if (!isNew_ && attrRight_ && !Has(mode_, NxRM_ADM)) {
    rc = bucket_->ReEvalAttrRight(resource_, ref_, desc_);
    if (rc != 0) return rc < 0 ? rc : ERR_NX_NO_PERMISSION;
  }
  return Finish();
}

int StoreRun::Prepare(NxBucket*& bucket) {
  // 1.
  mode_ = base_ != nullptr ? base_->GetRunningMode() : 0;
  inlet_ = (flags_ & NxSTORE_INLET) != 0;
  noMaintenance_ = Has(mode_, NxRM_UPD_INDEX);
  NxObjDesc* opDesc = op_ != nullptr ? op_->GetObjDesc() : nullptr;
  // 2. Class and bucket.
  if (ref_.clid.classNumber == 0 || (inlet_ && ref_.oid.B == 0)) {
    const int rc = admin_->RefreshObjRef(resource_, ref_, opDesc, 0);
    if (rc < 0) return rc;
    if (rc == 0 && ref_.clid.classNumber == 0) return ERR_NX_NO_CLASSDESC;
  }
  int rc = nxpaths::TakeBucket(base_, ref_, bucket, bucket_);
  if (rc < 0) return rc;
  // 3. The write right; an attribute-dependent right is decided per object.
  if (!Has(mode_, NxRM_ADM)) {
    NxClientAttrRight* attribute = nullptr;
    rc = bucket_->TestAccess(resource_, NxACC_WRITE, attribute, &rights_);
    if (rc == ERR_NX_NO_PERMISSION && attribute != nullptr) {
      attrRight_ = true;
    } else if (rc != 0) {
      return rc;
    }
  }
  // 4. Header and class description.
  if (buffer_->ReadHeader(header_) < static_cast<int>(NxRECORD_HEADER_SIZE)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  buffer_->ResetPosition();
  ref_.clid.version = header_.classVersion;
  return nxpaths::ClassOf(bucket_, ref_, 1, cls_);
}

int StoreRun::TakeDescriptor() {
  // 5.
  level_ = op_ != nullptr || resource_ == nullptr ? 0 : resource_->GetLevel();
  if (level_ < 0) level_ = 0;
  noShadow_ = level_ > 0 && resource_ != nullptr &&
              (resource_->GetModelFlags() & NX_TXN_PROPS_NO_SHADOW) != 0;
  desc_ = op_ != nullptr ? op_->GetObjDesc() : nullptr;
  if (op_ == nullptr) {
    // The record's descriptor only through the registry: another
    // transaction may have freed it.
    const int rc = section_.EnterRecord(registry_, resource_, ref_, buffer_->GetBufInfo(), desc_,
                                        client_);
    if (rc != ERR_NX_NO_OBJDESC) return rc;
  }
  if (desc_ == nullptr) {
    const int rc = section_.Register(registry_, resource_, ref_, NxACC_WRITE, bucket_, desc_,
                                     client_);
    if (rc < 0) return rc;
    registered_ = rc;
    created_ = rc == WRN_NX_NEW_OBJDESC;
    return 0;
  }
  return section_.Enter(resource_, desc_, client_);
}

int StoreRun::RefreshBeforeUpdate(NxBucket*& bucket) {
  // 7. The sub-object position lives with each walk, so a reset changes
  // nothing here.
  const bool stale = Has(desc_->flags, NxOD_ABORTED);
  // A new object has no stored record to read its keys from.
  if (isNew_ && !stale && !replace_) return 0;
  const u16 state = desc_->flags;
  bool keys = NxBucket::GetNumIdxParms(cls_) != 0 &&
              (!noShadow_ || (stale && Has(state, NxOD_HAS_KEYS)));
  if (keys) {
    const bool staleKeys = (stale || replace_) && Has(state, NxOD_STATE_2000 | NxOD_HAS_KEYS);
    const bool missingKeys =
        !noMaintenance_ && !Has(mode_, NxRM_REORG) && !Has(state, NxOD_HAS_KEYS);
    keys = staleKeys || missingKeys;
  }
  if (!((desc_->RefreshNeeded() || stale || replace_) && (stale || replace_ || keys))) return 0;
  u16 readFlags = keys ? 0x0010 : 0;
  if (stale || replace_) {
    readFlags |= 0x0001;
    if (Has(state, NxOD_STATE_1000)) readFlags |= 0x0020;
  }
  nxpaths::ScratchBuffer old(resource_, desc_, level_);
  if (!old.Registered()) return ERR_NX_ALREADY_DELETED;
  int rc = admin_->RefreshObjDesc(resource_, desc_, readFlags, old.Get(), 0, bucket);
  if (rc == ERR_NX_ALREADY_DELETED && (stale || inlet_)) {
    isNew_ = true;
    ref_.oid.B = desc_->ref.oid.B;
    rc = 0;
  } else if (rc == 0 && inlet_ && created_ && desc_->ref.oid.B > 1) {
    replace_ = true;
  }
  if (rc < 0) return rc;
  rc = nxpaths::ClassOf(bucket_, ref_, 1, cls_);
  if (rc < 0) return rc;
  if (desc_->ref.oid.B > 1) blockId_ = desc_->ref.oid.B;
  return 0;
}

int StoreRun::RightsPerObject() {
  // 8.
  if (!Has(mode_, NxRM_ADM)) {
    if (((created_ && !replace_) || attrRight_) && client_ != nullptr &&
        (client_->rights.value & NxRIGHTS_DETERMINED) == 0) {
      client_->SetRight(rights_);
    }
    if (attrRight_) {
      if (created_) {
        const int rc = bucket_->ReEvalAttrRight(resource_, ref_, desc_);
        if (rc < 0) return rc;
      }
      const NxTransaction* t = resource_ != nullptr ? resource_->GetOwner() : nullptr;
      const int rc = desc_->TestClientAccess(t, NxACC_WRITE, client_);
      if (rc != 0) return rc < 0 ? rc : ERR_NX_NO_PERMISSION;
    }
  }
  // An existing object is stored only while a read or lock of it holds its
  // descriptor: a descriptor made here for it has nothing to compare with.
  if (created_ && ref_.oid.B > 1 && !replace_) return ERR_NX_NO_OBJDESC;
  return 0;
}

int StoreRun::Queue() {
  // 9. The change waits for the update cache's commit.
  NxShadowTransaction* light = nx_store::LightLevelOf(resource_, ref_.oid);
  // A light level takes back only what this store makes: the copy of the
  // descriptor it raises and the entries of an object without a record.
  // Any other store asks for its nested level while nothing is changed.
  if (light != nullptr && (!isNew_ || replace_ || inlet_ || noShadow_ || flags_ != 0 ||
                           desc_->Level() >= level_)) {
    return nx_store::AskForNestedLevel();
  }
  int result = 0;
  NxObjDesc* raised = desc_->UpLevel(resource_, static_cast<u16>(level_), NxACC_WRITE, result,
                                     client_);
  if (raised == nullptr) return result < 0 ? result : ERR_NX_MEMORY;
  desc_ = raised;
  raised_ = true;
  auto* cache = static_cast<NxUpdateOpList*>(resource_->GetUpdateCache());
  if (cache == nullptr) return ERR_NX_ILLEGAL_USE;
  NxPersClassBuffer* offered = buffer_;
  int rc = cache->StoreObject(level_, bucket_, buffer_, ref_, desc_, isNew_ ? 1 : 0);
  if (rc < 0) return rc;
  const u32 mark = cache->GetNum() - 1;
  auto* queued = static_cast<NxStoreDeleteOp*>(cache->GetOp(mark));
  // The operation took the offered buffer's link on the record: the rest
  // of the store reads the record through the operation.
  const bool taken = offered->GetBufInfo() == nullptr && queued->GetBuffer() != nullptr;
  if (taken) buffer_ = queued->GetBuffer();
  // The queued operation holds the raised descriptor now and lowers it
  // when the level aborts; lowering it here as well would leave the
  // operation with a dropped descriptor.
  raised_ = false;
  if (light == nullptr) {
    rc = QueuedEntries(queued);
    return rc < 0 ? rc : Finish();
  }
  // In a light level the entries are made in the running level where the
  // database's one index service notes this store's changes under its
  // mark and takes back exactly them on a refusal; else they go into a
  // level of the index services, which a refusal ends with them. A
  // refusal also takes the operation back from the list, so that End
  // lowers the raised copy as before the queuing.
  NxIndexService* keeper = OnlyLoadedIndexService();
  if (keeper != nullptr && keeper->NotesStoreEntries() == 1) {
    resource_->ClearValidated();  // as a level's begin
    const NxStoreEntriesMark noted(resource_);
    rc = QueuedEntries(queued);
    if (rc < 0) (void)keeper->TakeBackStoreEntries(resource_);  // the refusal is the answer
  } else {
    light->OpenIndexLevel();
    rc = QueuedEntries(queued);
    const int closed = light->CloseIndexLevel(rc >= 0);
    if (rc >= 0 && closed < 0) rc = closed;
  }
  if (rc < 0) {
    // The caller's buffer gets its record back before the operation goes.
    if (taken) {
      offered->TakeRecordOf(*buffer_);
      buffer_ = offered;
    }
    cache->DropSince(mark, static_cast<u16>(level_));
    raised_ = true;
    return rc;
  }
  return Finish();
}

int StoreRun::QueuedEntries(NxStoreDeleteOp* queued) {
  int rc = 0;
  bool inExtents = false;
  if (isNew_ && !noShadow_) {
    rc = admin_->StoreObjRef(resource_, cls_, ref_, 0, nullptr);
    // A new object stored again before its transaction wrote it (a deep
    // store that meets it twice) is in the extents since its first store;
    // its id is its own, so the entry found is that one.
    if (rc < 0 && rc != ERR_NX_NO_INDEX && rc != ERR_NX_DUPLICATE_KEY) return rc;
    inExtents = rc != ERR_NX_NO_INDEX;
  }
  rc = StampAndSubObjects();
  if (rc < 0) return rc;
  rc = IndexEntries();
  if (rc < 0) return rc;
  if (inExtents && MadeEntriesWithoutRecord()) queued->SetEntriesInOverlay();
  return 0;
}

bool StoreRun::MadeEntriesWithoutRecord() const {
  // Exactly what the commit's write of the record would make: a plain
  // store of an object that has no record yet, its entries made with the
  // reference that names none.
  const u32 special = NxSTORE_INLET | NxSTORE_INDEX_ONLY | NxSTORE_CONVERTED | NxSTORE_REF_AGAIN;
  return isNew_ && !replace_ && !noMaintenance_ && !Has(mode_, NxRM_REORG | NxRM_REINDEX) &&
         (flags_ & special) == 0 && ref_.oid.B <= 1 && desc_->ref.oid.B <= 1;
}

int StoreRun::LoadedIndexServices(NxIndexService*& first) const {
  first = nullptr;
  NxIndexService* second = nullptr;
  const NxLocalAdmin* admin = admin_;
  (void)admin->GetIndexService(0, first);  // none there answers null
  (void)admin->GetIndexService(1, second);
  return second != nullptr ? 2 : first != nullptr ? 1 : 0;
}

NxIndexService* StoreRun::OnlyLoadedIndexService() const {
  NxIndexService* first = nullptr;
  return LoadedIndexServices(first) == 1 ? first : nullptr;
}

NxIndexService* StoreRun::SoleIndexService() const {
  // The transaction's index changes went to one service, and the database
  // has loaded no other: no other service holds entries of the object.
  auto* listed = static_cast<NxTransIndexServiceList*>(resource_->GetTransIndexServices());
  if (listed == nullptr || listed->GetCount() != 1) return nullptr;
  NxIndexService* service = listed->GetService(0);
  NxIndexService* first = nullptr;
  const int loaded = LoadedIndexServices(first);
  const bool alone = loaded == 0 || (loaded == 1 && first == service);
  return service != nullptr && alone ? service : nullptr;
}

int StoreRun::Rewrite(bool& rewritten) {
  rewritten = false;
  NxZIROChecker checker(ref_);
  // Each repair moves to another block id; three tries cover the
  // descriptor's id and one found by lookup.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rc = sw_->nrp_RecordUpdate(resource_, blockId_, buffer_, &checker, nullptr);
    if (rc >= 0) {
      ref_.oid.B = blockId_;
      rewritten = true;
      return 0;
    }
    // A block without a record of the object: none at all, another
    // object's, or one too short to be an object record.
    if (rc == SEC_ERR_NO_RECORD || rc == ERR_NX_DIFFERENT_SURR || rc == ERR_NX_BUFFER_CORRUPTED) {
      const u32 found = nxpaths::RepairedBlockId(admin_, resource_, ref_, desc_, blockId_);
      if (found > 1) {
        blockId_ = found;
        buffer_->GetBufInfo()->SetOID(nxpaths::WithBlock(buffer_->GetBufInfo()->GetOID(), found));
        continue;
      }
      isNew_ = true;  // the record is gone: it is written anew
      return 0;
    }
    rc = base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
    if (Has(desc_->flags, NxOD_ABORTED) &&
        (rc == ERR_NX_ALREADY_DELETED || rc == ERR_NX_DIFFERENT_SURR)) {
      isNew_ = true;
      return 0;
    }
    return rc;
  }
  return ERR_NX_DIFFERENT_SURR;
}

int StoreRun::WriteUpdate() {
  // 10.
  const bool clustering = op_ != nullptr && op_->GetType() == NxUOP_NEW && blockId_ > 1 &&
                          resource_ != nullptr &&
                          (resource_->GetModelFlags() & NX_TXN_PROPS_STORAGE_CLUSTERING) != 0;
  if (clustering) {
    // The record moves into the transaction's storage cluster: the old one
    // goes with its entries, and the record is written anew.
    int rc = nxpaths::DeleteRecord(admin_, resource_, ref_, desc_, blockId_);
    if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return rc;
    if (NxBucket::GetNumIdxParms(cls_) != 0 && Has(desc_->flags, NxOD_HAS_KEYS)) {
      rc = bucket_->UnIndex(resource_, cls_, desc_);
      if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return rc;
    }
    rc = admin_->DeleteObjRef(resource_, cls_, ref_, nullptr);
    if (rc < 0) return rc;
    desc_->ref.oid.B = 0;
    ref_.oid.B = 0;
    blockId_ = 0;
    isNew_ = true;
    return 0;
  }
  const bool keepRecord = noMaintenance_ || Has(mode_, NxRM_REORG) || (flags_ & NxSTORE_INDEX_ONLY);
  if (!keepRecord || (flags_ & NxSTORE_CONVERTED) != 0) {
    const int rc = Rewrite(rewritten_);
    if (rc < 0 || isNew_) return rc;
  }
  // The object-reference entry.
  if ((flags_ & NxSTORE_REF_AGAIN) == 0 &&
      (ref_.clid.version != desc_->ref.clid.version || (flags_ & NxSTORE_CONVERTED) != 0)) {
    int rc = admin_->DeleteObjRef(resource_, cls_, ref_, nullptr);
    if (rc >= 0) rc = admin_->StoreObjRef(resource_, cls_, ref_, static_cast<int>(flags_ & 0xFFFF),
                                          nullptr);
    if (rc < 0) return rc;
  } else if ((flags_ & (NxSTORE_REF_AGAIN | NxSTORE_INDEX_ONLY)) != 0) {
    const int rc = admin_->StoreObjRef(resource_, cls_, ref_, 0, nullptr);
    if (rc < 0) return rc;
  }
  desc_->ref.clid = ref_.clid;
  return 0;
}

int StoreRun::WriteNew() {
  // 11. A replace gives up the stored record and its entries first.
  int rc = 0;
  if (replace_ && blockId_ > 1) {
    rc = nxpaths::DeleteRecord(admin_, resource_, ref_, desc_, blockId_);
    if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return rc;
    if (NxBucket::GetNumIdxParms(cls_) != 0 && Has(desc_->flags, NxOD_HAS_KEYS)) {
      rc = bucket_->UnIndex(resource_, cls_, desc_);
      if (rc < 0 && rc != ERR_NX_ALREADY_DELETED) return rc;
    }
    rc = admin_->DeleteObjRef(resource_, cls_, ref_, nullptr);
    if (rc < 0) return rc;
  }
  const bool completable = CompletableAtCommit();
  u32 recordId = 0;
  rc = sw_->nrp_RecordNew(resource_, recordId, buffer_, nullptr);
  if (rc < 0) return base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
  ref_.oid.B = recordId;
  desc_->ref = ref_;
  buffer_->GetBufInfo()->SetOID(ref_.oid);
  if (registry_ != nullptr) desc_->SetStamp(registry_->GetStamp());
  rc = completable ? CompleteOverlayEntries() : 0;
  if (rc == 0) rc = admin_->StoreObjRef(resource_, cls_, ref_, 0, nullptr);
  if (rc < 0) {
    ref_.oid.B = 0;
    desc_->ref.oid.B = 0;
    return rc;
  }
  blockId_ = recordId;
  if (!replace_) desc_->flags = static_cast<u16>(desc_->flags & ~(NxOD_HAS_KEYS | NxOD_HAS_SUBOBJECTS));
  return 0;
}

int StoreRun::StampAndSubObjects() {
  // 12.
  if (registry_ != nullptr) desc_->SetStamp(registry_->GetStamp());
  hadSubObjects_ = Has(desc_->flags, NxOD_HAS_SUBOBJECTS);
  desc_->flags = static_cast<u16>(desc_->flags & ~(NxOD_STATE_2000 | NxOD_STATE_1000));
  buffer_->ResetPosition();
  // 13. A queue that was kept goes on matching the record. A reindexing
  // that stores a reorganised copy's objects again walks them to clear the
  // references that lead nowhere.
  const u16 clearing = static_cast<u16>((flags_ >> 16) & (NxCLEAR_INVALID_REFS | NxCLEAR_FOREIGN_REFS));
  if (noMaintenance_ || (Has(mode_, NxRM_REINDEX) && clearing == 0)) return 0;
  if (!hadSubObjects_ && !Has(mode_, NxRM_REORG)) return 0;
  auto fresh = std::make_unique<NxSubObjQueue>();
  int rc = nxpaths::ExtractSubObjects(cls_, buffer_, *fresh, clearing);
  if (rc < 0) return rc;
  NxBufInfo* info = buffer_->GetBufInfo();
  if (info->IsModified() != 0 && level_ == 0) {
    NxZIROChecker checker(ref_);
    rc = sw_->nrp_RecordUpdate(resource_, blockId_, buffer_, &checker, nullptr);
    if (rc < 0) return base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
    info->SetModified(0);
  }
  std::unique_ptr<NxSubObjQueue> old;
  if (const NxSubObjQueue* held = desc_->subObjects.GetObjReg(); held != nullptr) {
    old = std::make_unique<NxSubObjQueue>(*held);
  }
  NxSubObjQueue* installed = desc_->subObjects.GetObjReg(1);
  if (installed == nullptr) return ERR_NX_MEMORY;
  *installed = *fresh;
  desc_->flags = static_cast<u16>(desc_->flags | NxOD_HAS_SUBOBJECTS);
  if (!isNew_ && level_ == 0 && old != nullptr) {
    rc = bucket_->ReMode(resource_, desc_, *installed, *old, op_);
    if (rc < 0) return rc;
    // The operation keeps the old queue for an abort.
    if (op_ != nullptr) op_->SetDroppedSubObjects(old.release());
  }
  return 0;
}

bool StoreRun::CompletableAtCommit() const {
  // Only the commit's write pass of queued changes hands entries to the
  // services (the shadow transaction's commit decides so).
  const auto* cache = resource_ != nullptr ? static_cast<NxUpdateOpList*>(resource_->GetUpdateCache()) : nullptr;
  return op_ != nullptr && level_ == 0 && op_->EntriesInOverlay() && op_->GetType() == NxUOP_NEW &&
         cache != nullptr && cache->GetNum() > 0 && MadeEntriesWithoutRecord();
}

int StoreRun::CompleteOverlayEntries() {
  // The commit's write of a record whose entries a nested store made: the
  // service completes them with the record's id, so neither the extents'
  // entries nor the indexes' are made again. 1 when it took them.
  NxIndexService* service = SoleIndexService();
  if (service == nullptr) return 0;
  const int rc = service->CompleteNewEntries(resource_, ref_);
  if (rc > 0) entriesCompleted_ = true;
  return rc < 0 ? rc : entriesCompleted_ ? 1 : 0;
}

int StoreRun::IndexEntries() {
  // 14.
  const bool wanted = ((isNew_ || replace_) && !noShadow_) || Has(desc_->flags, NxOD_HAS_KEYS) ||
                      noMaintenance_ || Has(mode_, NxRM_REORG);
  if (!wanted) return 0;
  if (NxBucket::GetNumIdxParms(cls_) != 0) {
    if ((flags_ & NxSTORE_INDEX_ONLY) != 0) desc_->keyRegs.Clear();
    const int rc = nxpaths::WithNewestVersion(
        admin_, cls_, buffer_, [this](NxMetaPersClass* newest, NxPersClassBuffer* record) {
          if (!entriesCompleted_) return bucket_->Index(resource_, newest, record, desc_);
          // The service writes the entries: the descriptor learns the keys
          // alone, marked as an index pass over no earlier keys marks them.
          const bool first = desc_->keyRegs.GetKeyReg() == nullptr;
          const int extracted = CompletedEntriesKeys(newest, record);
          auto* root = desc_->GetRoot();
          if (extracted >= 0 && first && root != nullptr) {
            root->flags = static_cast<u16>(root->flags | NxOD_STATE_2000);
          }
          return extracted;
        });
    if (rc < 0) return rc;
  }
  desc_->flags = static_cast<u16>(desc_->flags | NxOD_HAS_KEYS);
  return 0;
}

int StoreRun::CompletedEntriesKeys(NxMetaPersClass* newest, NxPersClassBuffer* record) {
  // The completed entries were made by the level's last store of this
  // record from the keys it indexed, which the commit's preparation set
  // aside: the descriptor takes those instead of extracting them again.
  NxTransObjDesc* copy = desc_->cast2NxTransObjDesc();
  const NxKeyReg* kept = copy != nullptr ? copy->preparedKeys.GetKeyReg() : nullptr;
  if (kept == nullptr || kept->SizeGet() == 0) {
    return bucket_->Extract(resource_, newest, record, desc_);
  }
  desc_->keyRegs.Take(copy->preparedKeys);
  desc_->flags = static_cast<u16>((desc_->flags | NxOD_HAS_KEYS) & ~NxOD_STATE_2000);
  return 0;
}

int StoreRun::Finish() {
  // 16.
  desc_->flags = static_cast<u16>(desc_->flags & ~NxOD_DELETED);
  const NxTransaction* t = resource_ != nullptr ? resource_->GetOwner() : nullptr;
  if (rewritten_ && level_ == 0 && op_ == nullptr) desc_->GetRoot()->BreakSeal(client_);
  // The queued operation notifies in the commit's last pass.
  if (op_ == nullptr) {
    // A watcher's answer does not undo the store.
    (void)bucket_->NotifyClients(resource_, ref_, NxWATCH_STORE, buffer_, level_ > 0 ? t : nullptr,
                                 desc_, nullptr, isNew_ ? 1 : 0, NxFLAT, 0);
  }
  return 0;
}

int StoreRun::End(int rc) {
  // A failure after the raise lowers the descriptor again.
  if (rc < 0 && raised_) {
    int lowered = 0;
    NxObjDesc* copy = desc_;
    NxObjDesc* below = desc_->DownLevel(resource_, static_cast<u16>(level_ - 1), NxOD_ABORT,
                                        lowered, nullptr);
    if (below != nullptr) desc_ = below;
    // An operation made for the copy named it in the record: the record
    // now names what is left of the descriptor.
    NxBufInfo* info = buffer_->GetBufInfo();
    if (info != nullptr && info->GetObjDesc() == copy) info->SetObjDesc(desc_);
  }
  // 17.
  if (registered_ > 1 && client_ != nullptr && client_->regCount > 1) client_->UnRegister(1);
  section_.Leave();
  // A registration this call made for a store that failed is undone, so
  // that the failure leaves nothing behind; an inlet store keeps none.
  if ((rc < 0 && created_) || inlet_) section_.Unregister(registry_, resource_, ref_);
  if (rc >= 0 && level_ == 0) {
    if (isNew_) {
      Statistics()->AddInsertedObjects(1);
    } else {
      Statistics()->AddUpdatedObjects(1);
    }
  }
  return rc;
}

}  // namespace

int NxLocalAdmin::Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                        const NxWatchSpec* watch, NxBucket* bucket) {
  NxBucket* slot = bucket;
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  return StoreBuffer(resource, buffer, ref, lock, watch, nullptr, 0, slot);
}

int NxLocalAdmin::StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                              NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                              NxStoreDeleteOp* op, u32 flags, NxBucket*& bucket) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->StoreBuffer(resource, buffer, ref, lock, watch, op, flags, bucket);
}

int NxLocalAdmin::_rp_StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                                  NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch,
                                  NxStoreDeleteOp* op, u32 flags, NxBucket*& bucket) {
  if (buffer == nullptr || buffer->GetBufInfo() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (switch_ == nullptr || objMgr_ == nullptr) return ERR_NX_NOT_OPENED;
  if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
  StoreRun run(this, resource, buffer, ref, op, flags);
  int rc = run.End(run.Run(bucket));
  // The locks and watches the caller named go after the store. The nil
  // specifications (the object manager's own store passes them) name
  // none: their release would only look the current transaction up again
  // and answer its absence, which the resource here already tells.
  const bool names = (lock != nullptr && lock != NxNIL_LOCKSPEC) ||
                     (watch != nullptr && watch != NxNIL_WATCHSPEC);
  if (rc >= 0 && (lock != nullptr || watch != nullptr) && (names || resource == nullptr)) {
    const int released = UnlockWatch(ref, lock, watch, nullptr);
    if (released < 0) rc = released;
  }
  return rc;
}

int NxLocalAdmin::UpdateBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                               NxRef& ref, int level, NxObjDesc* desc, NxBucket*& bucket) {
  // The descriptor's property word (the persistent-lock mark) is what the
  // new record header carries; the read must not replace it.
  const u16 props = desc != nullptr ? desc->storageValue : 0;
  std::unique_ptr<NxPersClassBuffer> own;
  if (buffer == nullptr) {
    u16 ok = 0;
    u16 found = 0;
    own = std::make_unique<NxPersClassBuffer>(resource, NxFLAT);
    if (own->Register(ok, ref.oid, found, static_cast<short>(level), NxBC_MODE_READ) < 0 ||
        ok == 0) {
      return ERR_NX_ALREADY_DELETED;
    }
    // A record registered already (a change of this transaction that is
    // not written yet, as a server holds it) is the one to update: read
    // from the database it would be missing.
    int rc = GetBuffer(resource, own.get(), ref, nullptr, nullptr, 0, found, nullptr, nullptr, 0,
                       bucket, 0, nullptr, nullptr, nullptr, nullptr);
    if (rc < 0) return rc;
    buffer = own.get();
  }
  if (desc != nullptr) {
    desc->storageValue = props;
    NxRecordHeader header;
    buffer->ResetPosition();
    if (buffer->ReadHeader(header) == 0) return ERR_NX_BUFFER_CORRUPTED;
    const u16 bits = NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT;
    header.flags = static_cast<u16>((header.flags & ~bits) | (props & bits));
    if (buffer->WriteHeader(header) < 0) return ERR_NX_BUFFER_CORRUPTED;
    buffer->ResetPosition();
  }
  return Store(buffer, ref, nullptr, nullptr, bucket);
}
