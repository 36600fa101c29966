// The node cache of one open index: the tree's version and its three entry
// counters, with a working set for the storage transaction that writes the
// index file and a committed set for everybody else. One per open index,
// owned by its index manager.
//
// Not thread-safe; the index's owner serialises access.
#ifndef NX_INDEXSERVICE_XOBJMGR_H_
#define NX_INDEXSERVICE_XOBJMGR_H_

#include "sys/nxplatform.h"

class NxTransactionContext;
class idxmgm_t;

// The three entry counters of an index.
struct idx_counts_t {
  u32 entries = 0;     // key and datum pairs
  u32 dupEntries = 0;  // data under keys that hold two or more
  u32 dupKeys = 0;     // keys that hold two or more data
};

class XObjMgr {
 public:
  // `index` is borrowed for the cache's life (it owns the cache).
  explicit XObjMgr(idxmgm_t* index);
  XObjMgr(const XObjMgr&) = delete;
  XObjMgr& operator=(const XObjMgr&) = delete;

  // Each accessor works on the working set when ctx is the index file's
  // current transaction, else on the committed set.
  u32 GetTreeVersion(NxTransactionContext* ctx) const;
  // Adds 1, skipping 0 (a cursor version of 0 always searches again).
  u32 IncTreeVersion(NxTransactionContext* ctx);
  // Both tree versions.
  void SetVersions(NxTransactionContext* ctx, u32 version);
  int GetNumEntries(NxTransactionContext* ctx, u32& entries, u32& dupEntries, u32& dupKeys) const;
  int SetNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int AddNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  int SubNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);
  // Every counter set, saved ones included; the versions stay.
  int InitNumEntries(NxTransactionContext* ctx, u32 entries, u32 dupEntries, u32 dupKeys);

 private:
  bool IsWriter(NxTransactionContext* ctx) const;

  idxmgm_t* index_;
  idx_counts_t committed_;
  idx_counts_t working_;
  u32 committedVersion_ = 1;
  u32 workingVersion_ = 1;
};

#endif  // NX_INDEXSERVICE_XOBJMGR_H_
