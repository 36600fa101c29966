// The transaction resource as far as the guards, the error recording and
// the collect lists need it; the rest answers ERR_NX_NOT_IMPL until the
// transactions are built.
#include <new>

#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxtransres.h"

NxTransactionResource::NxTransactionResource(NxBase* base) : base_(base) {}

NxTransactionResource::~NxTransactionResource() {
  delete buffers_;
  delete collectLists_;
  delete excMgr_;
}

NxTransactionResource* NxTransactionResource::cast2NxTransactionResource() { return this; }
int NxTransactionResource::StoreObject(NxObject*) { return ERR_NX_NOT_IMPL; }
int NxTransactionResource::DeleteObject(NxObject*, int) { return ERR_NX_NOT_IMPL; }
int NxTransactionResource::DeleteObject(const NxRef&, int) { return ERR_NX_NOT_IMPL; }
int NxTransactionResource::DeleteODMGObject(NxObject*, unsigned short) { return ERR_NX_NOT_IMPL; }
int NxTransactionResource::IncrementObjectCount() { return 0; }
void* NxTransactionResource::GetUpdateCache() { return nullptr; }
void* NxTransactionResource::GetTransIndexServices() { return nullptr; }
int NxTransactionResource::RegisterIndexService(NxIndexService*) { return 0; }
int NxTransactionResource::DeregisterIndexService(NxIndexService*) { return 0; }

void NxTransactionResource::SetExcMgr(NxExcMgr* manager) {
  if (manager == excMgr_) return;
  delete excMgr_;
  excMgr_ = manager;
}

NxCollectList* NxTransactionResource::GetCollectList(NxTLS* tls, unsigned short create) {
  return collectLists_ != nullptr ? collectLists_->GetCollectList(tls, create) : nullptr;
}

void NxTransactionResource::UngetCollectList(NxCollectList* list) {
  if (collectLists_ != nullptr) collectLists_->UngetCollectList(list);
}

int NxTransactionResource::MakeCollectListTable() {
  if (collectLists_ != nullptr) return 0;
  collectLists_ = new (std::nothrow) NxCollectListTable(this);
  return collectLists_ != nullptr ? 0 : ERR_NX_MEMORY;
}

int NxTransactionResource::BufferLevel(int level) const {
  if (level == -1) return level_;
  if (level == -2 && level_ > 0) return level_ - 1;
  return level;
}

NxBufInfo* NxTransactionResource::RegisterBuffer(NxObjId& id, unsigned short& found, unsigned size,
                                                 unsigned short mode, int level) {
  found = 0;
  if (buffers_ == nullptr) return nullptr;
  return buffers_->Register(id, BufferLevel(level), found, size, mode);
}

void NxTransactionResource::ReleaseBuffer(NxBufInfo* info) {
  if (info != nullptr && buffers_ != nullptr) buffers_->Release(info);
}

void NxTransactionResource::SetAccessPatternBufferCache(int size, int percentage) {
  if (size == -2 || size >= 0) apCacheSize_ = size;
  if (apCacheSize_ > 0) {
    const long long count = static_cast<long long>(apCacheSize_) * percentage / 100;
    apSwapOutCount_ = count < 1 ? 1 : (count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(count));
  }
}
