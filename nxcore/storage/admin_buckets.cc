// The local administration's buckets: making, opening and registering the
// bucket of a class, and the operations of the administration that the
// buckets call and that are not built yet.
#include <atomic>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxset.h"
#include "inc/nxmetatype.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/reorg_ref_ids.h"

namespace {

std::atomic<bool> reorganisationRunning{false};
std::atomic<const nx_reorg::ObjectIds*> refIds{nullptr};

// Registers a bucket that was opened; a bucket that failed is closed and
// destroyed. Another thread's bucket registered first counts as success.
int Keep(NxMgr* manager, NxMetaPersClass* cls, NxLocalBucket* bucket, int rc) {
  if (rc >= 0) rc = manager->RegisterBucket(cls->GetDescId(), bucket);
  if (rc >= 0) return 0;
  (void)bucket->Close();  // the failure that ends the open is the one reported
  delete bucket;
  return rc == ERR_NX_DUPLICATE_ENTRY ? 0 : rc;
}

}  // namespace

void NxLocalAdmin::SetReorganisationRunning(bool running) {
  reorganisationRunning.store(running, std::memory_order_release);
}

bool NxLocalAdmin::IsReorganisationRunning() {
  return reorganisationRunning.load(std::memory_order_acquire);
}

void nx_reorg::SetRefIds(const ObjectIds* ids) { refIds.store(ids, std::memory_order_release); }

const nx_reorg::ObjectIds* nx_reorg::RefIds() { return refIds.load(std::memory_order_acquire); }

int NxLocalAdmin::OpenBucket(NxMetaPersClass* cls, u16 create) {
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  auto* bucket = new NxLocalBucket(base_, cls);
  int rc = bucket->GetInitResult();
  if (rc >= 0 && create != 0) {
    rc = bucket->OpenNew();
  } else if (rc >= 0 && (base_->GetRunningMode() & (NxRM_REORG | NxRM_UPD_INDEX)) != 0) {
    rc = bucket->OpenOld();
    if (rc == ERR_NX_NO_INDEX) rc = bucket->OpenNew();
  }
  return Keep(manager, cls, bucket, rc);
}

int NxLocalAdmin::UpdateBucket(NxMetaPersClass* cls) {
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  if (base_ != nullptr && base_->IsDictionary() != 0) return ERR_NX_ILLEGAL_USE;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  auto* bucket = new NxLocalBucket(base_, cls);
  int rc = bucket->GetInitResult();
  const bool nothingToOpen =
      (cls->GetClassAttr() & NxNOALLSET) != 0 && cls->GetNumIdxDescs() == 0;
  if (rc >= 0 && !nothingToOpen) {
    rc = bucket->OpenIndexFile(0);
    if (rc == ERR_NX_NO_DATABASE || rc == ERR_NX_DATABASE_DIRTY || rc == ERR_NX_NO_INDEX) {
      rc = bucket->OpenIndexFile(1);
    }
  }
  return Keep(manager, cls, bucket, rc);
}

int NxLocalAdmin::CheckIndexAvailability(const NxString& className, const NxString& indexName) {
  NxClassDict* dictionary = GetDictionaryPtr();
  if (dictionary == nullptr) return 0;
  // The class by name, prepared, as the dictionary's look-up answers it.
  NxMetaType* desc = nullptr;
  int rc = dictionary->Get(&desc, className);
  if (rc < 0) return rc;
  if (desc == nullptr) return 0;
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMgr* manager = base_ != nullptr ? base_->GetNxMgr() : nullptr;
  NxBucket* bucket = nullptr;
  if (manager == nullptr || manager->GetBucket(cls->GetDescId(), bucket, 1) < 0 ||
      bucket == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  const u32 count = NxBucket::GetNumIdxParms(cls);
  NxIndexMP* path = nullptr;
  for (u32 position = 0; position < count; ++position) {
    NxIndexMP* candidate = nullptr;
    rc = NxBucket::GetIdxParm(cls, candidate, static_cast<int>(position), NxSTART);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return rc;
    if (candidate != nullptr && candidate->GetIndexName() == indexName) {
      path = candidate;
      break;
    }
  }
  if (path == nullptr) return ERR_NX_NO_INDEX;
  // The index may be declared by a base class, whose bucket holds it.
  NxLocalBucket* holder = path->GetBucket(base_, rc, 1);
  if (rc < 0) return rc;
  if (holder == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return holder->CheckIndexAvailability(path);
}

