#include "indexservice/im.h"

#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"

IM::IM(NxThreadMgr* threads) : threadMgr(threads) {}

IM::~IM() { delete indexMgr; }

int IM::Close(NxTransactionContext*) {
  if (indexMgr == nullptr) return 0;
  // Modified nodes reach the file before the cache goes.
  int rc = indexMgr->nodeCache.ClearCache();
  delete indexMgr;
  indexMgr = nullptr;
  return rc;
}

int IM::SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys) {
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  return indexMgr->nodeCache.SetNumEntries(ctx, entries, dupEntries, dupKeys);
}

int IM::GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys) {
  entries = dupEntries = dupKeys = 0;
  if (indexMgr == nullptr) return ERR_IDX_FILE_STATE;
  return indexMgr->nodeCache.GetNumEntries(ctx, entries, dupEntries, dupKeys);
}
