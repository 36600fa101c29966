// One index of an index file: its tree with the index manager that holds
// the key description and the node cache. The multi-index manager creates,
// opens and owns these objects.
//
// Not thread-safe; the index file's owner serialises access.
#ifndef NX_INDEXSERVICE_IM_H_
#define NX_INDEXSERVICE_IM_H_

#include "sys/nxplatform.h"

class NxThreadMgr;
class NxTransactionContext;
class idxmgm_t;

class IM {
 public:
  explicit IM(NxThreadMgr* threads);
  virtual ~IM();
  IM(const IM&) = delete;
  IM& operator=(const IM&) = delete;

  // Deletes the index manager and its node cache; 0 when none is open.
  int Close(NxTransactionContext* ctx);
  // The three counts of the index, kept in its node cache.
  int SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys);

  NxThreadMgr* threadMgr;
  idxmgm_t* indexMgr = nullptr;  // owned; null while the index is not open
};

#endif  // NX_INDEXSERVICE_IM_H_
