// The internal records of a local database (read and written through the
// replicator switch), the two that the administration caches (the index
// descriptor list and the auto values) and the class-service look-up by
// class file name.
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

// Growth of the memory files internal records are read into.
constexpr int kRecordGrowth = 512;

bool IsDictionary(const NxBase* base) { return base != nullptr && base->IsDictionary() != 0; }

NxTypeMgr* Types() { return DefaultTypeMgr(nullptr); }

}  // namespace

u32 NxLocalAdmin::GetInternalRecordId(u32 slot) {
  return switch_ != nullptr ? switch_->GetInternalRecordId(slot) : 0;
}

int NxLocalAdmin::NumInternalRecord() const {
  return switch_ != nullptr ? switch_->NumInternalRecord() : static_cast<int>(NxIR_DIM);
}

int NxLocalAdmin::IsInternalRecord(u32 recordId) const {
  return switch_ != nullptr ? switch_->IsInternalRecord(recordId) : 0;
}

int NxLocalAdmin::LoadInternalRecord(MemFile* record, u16 slot) {
  if (record == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  u32 length = 0;
  const int rc = switch_->LoadInternalRecord(record, length, slot);
  return rc > 0 ? 0 : rc;
}

int NxLocalAdmin::StoreInternalRecord(MemFile* record, u16 slot) {
  return LocalStoreInternalRecord(record, slot, 0);
}

int NxLocalAdmin::LocalStoreInternalRecord(MemFile* record, u16 slot, u16 replicate) {
  if (record == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->StoreInternalRecord(record, static_cast<u32>(record->SizeGet()), slot, replicate);
}

int NxLocalAdmin::StoreBaseDirectory(MemFile* record, u16 mode) {
  const int rc = LocalStoreInternalRecord(record, static_cast<u16>(NxIR_BASEDIR), 1);
  return rc < 0 ? rc : LockBaseDirectory(mode);
}

int NxLocalAdmin::LoadBaseDirectory(MemFile* record, u16 mode) {
  if (GetInternalRecordId(NxIR_BASEDIR) == 0) return 0;
  const int locked = LockBaseDirectory(mode);
  if (locked != 0) return locked;
  return LoadInternalRecord(record, static_cast<u16>(NxIR_BASEDIR));
}

int NxLocalAdmin::LockBaseDirectory(u16) { return 0; }

int NxLocalAdmin::SaveDBIdxDescList(u16 deferred) {
  if (IsDictionary(base_)) return 0;
  if (deferred != 0) {
    const int rc = NxDBIdxDescList::CheckSaveable(this);
    if (rc < 0) return rc;
    NxRootBlock* rootBlock = GetRootBlock();
    if (rootBlock == nullptr) return ERR_NX_NOT_OPENED;
    rootBlock->internalRecordMask |= 1u << NxIR_INDEX_DESC;
    return 0;
  }
  if (idxDescList_ == nullptr) return 0;  // nothing cached, nothing to save
  MemFile record(0, kRecordGrowth);
  const int rc = idxDescList_->StoreToMemFile(this, record, 0);
  if (rc < 0) return rc;
  return LocalStoreInternalRecord(&record, static_cast<u16>(NxIR_INDEX_DESC), 0);
}

int NxLocalAdmin::WriteAutoValueRecord(u16 deferred) {
  if (deferred != 0) {
    // Without a cached list the database's format is checked all the
    // same: the answer must not depend on what was loaded.
    const int rc = autoValues_ != nullptr ? autoValues_->CheckSaveable(this)
                                          : NxAutoValues(0).CheckSaveable(this);
    if (rc < 0) return rc;
    NxRootBlock* rootBlock = GetRootBlock();
    if (rootBlock == nullptr) return ERR_NX_NOT_OPENED;
    rootBlock->internalRecordMask |= 1u << NxIR_AUTO_VALUE;
    return 0;
  }
  if (autoValues_ == nullptr) return 0;
  MemFile record(0, kRecordGrowth);
  const int rc = autoValues_->StoreToMemFile(this, record, 0);
  if (rc < 0) return rc;
  return LocalStoreInternalRecord(&record, static_cast<u16>(NxIR_AUTO_VALUE), 1);
}

int NxLocalAdmin::ReadAutoValueRecord(NxAutoValues* list) {
  if (IsDictionary(base_)) return 0;
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  MemFile record(0, kRecordGrowth);
  const int rc = LoadInternalRecord(&record, static_cast<u16>(NxIR_AUTO_VALUE));
  if (rc < 0 || record.SizeGet() == 0) return rc;
  // A record too short to hold even the block file's header is damage,
  // not an empty list.
  if (static_cast<u32>(record.SizeGet()) <= GetInternalRecordPayloadOffset()) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  record.Seek(0, 0, nullptr);
  // The loader adds nothing when it fails, so the list stays as it was.
  return list->LoadFromMemFile(this, record, 0);
}

int NxLocalAdmin::RefreshAutoValueRecord() {
  if (GetInternalRecordId(NxIR_AUTO_VALUE) == 0) return 0;
  // Read into a fresh list and take it only when the record was sound, so
  // that damage leaves the cached values as they were.
  auto fresh = std::make_unique<NxAutoValues>(0);
  const int rc = ReadAutoValueRecord(fresh.get());
  if (rc < 0) return rc;
  if (autoValues_ != nullptr) (void)autoValues_->Clear(Types());
  autoValues_ = std::move(fresh);
  return rc;
}

int NxLocalAdmin::SetAutoValueRecord(NxAutoValues* source, u16& unchanged) {
  unchanged = 0;
  if (source == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (autoValues_ == nullptr) autoValues_ = std::make_unique<NxAutoValues>(0);
  unchanged = source->GetCount() == autoValues_->GetCount() ? 1 : 0;
  if (source->GetCount() == 0) return 0;
  NxTypeMgr* types = Types();
  if (types == nullptr) return ERR_NX_INTERNAL_ERROR;
  int rc = 0;
  for (u32 i = 0; i < source->GetCount(); ++i) {
    NxAutoValueEntry* from = source->Element(i);
    if (from == nullptr || from->value == nullptr) continue;
    unsigned int position = 0;
    NxAutoValueEntry* to = nullptr;
    rc = autoValues_->SearchDesc(from->classNumber, position, to);
    if (rc == ERR_NXC_BAD_INDEX || to == nullptr) {
      // A class this database does not count: skipped.
      unchanged = 0;
      rc = 0;
      continue;
    }
    if (rc < 0) break;
    const char toType = static_cast<char>(to->typeId);
    if (from->typeId == to->typeId) {
      NxTypeAssignmentFunc assign = types->AssignmentPtrGet(toType);
      if (assign == nullptr) return ERR_NX_INTERNAL_ERROR;
      assign(to->value, from->value, 1, 0);
      continue;
    }
    unchanged = 0;
    std::unique_ptr<NxTypeConvertData> neutral(
        types->ConvertTo(static_cast<char>(from->typeId), from->value, 1));
    void* converted = neutral != nullptr ? types->ConvertFrom(toType, neutral.get(), 1) : nullptr;
    if (converted == nullptr) continue;  // the cached value stays as it was
    NxTypeAssignmentFunc assign = types->AssignmentPtrGet(toType);
    if (assign != nullptr) assign(to->value, converted, 1, 0);
    (void)types->Delete(toType, converted, 1);
  }
  return rc;
}

int NxLocalAdmin::DemandBucket(const NxString& name, u64& registrationId) {
  registrationId = 0;
  u32 classNumber = 0;
  (void)GenClassId(name, classNumber);
  NxClassDict* dictionary = dictionary_;
  if (dictionary == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaType* type = nullptr;
  int rc = dictionary->Get(&type, classNumber);
  if (rc < 0) return rc;
  NxMetaPersClass* cls = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  rc = manager->GetBucket(cls->GetDescId(), bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_INTERNAL_ERROR;
  registrationId = bucket->GetClRegId();
  return 0;
}
