#include "indexservice/xobjmgr.h"

#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"

XObjMgr::XObjMgr(idxmgm_t* index) : index_(index) {}

bool XObjMgr::IsWriter(NxTransactionContext* ctx) const {
  return ctx != nullptr && index_->fileMgr != nullptr && index_->fileMgr->currentTransaction == ctx;
}

u32 XObjMgr::GetTreeVersion(NxTransactionContext* ctx) const {
  return IsWriter(ctx) ? workingVersion_ : committedVersion_;
}

u32 XObjMgr::IncTreeVersion(NxTransactionContext* ctx) {
  u32& version = IsWriter(ctx) ? workingVersion_ : committedVersion_;
  ++version;
  if (version == 0) version = 1;
  return version;
}

void XObjMgr::SetVersions(NxTransactionContext*, u32 version) {
  committedVersion_ = version;
  workingVersion_ = version;
}

int XObjMgr::GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys) const {
  const idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  entries = set.entries;
  dupEntries = set.dupEntries;
  dupKeys = set.dupKeys;
  return 0;
}

int XObjMgr::SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  set = {entries, dupEntries, dupKeys};
  return 0;
}

int XObjMgr::AddNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  set.entries += entries;
  set.dupEntries += dupEntries;
  set.dupKeys += dupKeys;
  return 0;
}

int XObjMgr::SubNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  idx_counts_t& set = IsWriter(ctx) ? working_ : committed_;
  set.entries -= entries;
  set.dupEntries -= dupEntries;
  set.dupKeys -= dupKeys;
  return 0;
}

int XObjMgr::InitNumEntries(NxTransactionContext*, u32 entries, u32 dupEntries, u32 dupKeys) {
  committed_ = {entries, dupEntries, dupKeys};
  working_ = committed_;
  return 0;
}
