// The pending operations of a shadow transaction resource (its update
// cache): every store, delete, index-member change and internal-record
// write of a transaction is queued here and carried out at the outermost
// commit inside one storage transaction.
//
// So far the list keeps its operations in queue order and answers for an
// empty list (nothing to verify, commit or abort: 0); verifying,
// committing and aborting queued operations come with the update
// operations themselves and answer ERR_NX_NOT_IMPL until then. Tests
// derive fakes.
//
// Not thread-safe: the list belongs to one resource and is used by its
// thread. Does not own the operations it lists.
#ifndef NX_NXCORE_INC_NXUPDATEOPLIST_H_
#define NX_NXCORE_INC_NXUPDATEOPLIST_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxErrorDetails;
class NxTLS;
class NxTransactionResource;

// What a descriptor and an operation do when a level goes down.
enum NxDownLevelAction : int {
  NxDLA_VERIFY = 0,
  NxDLA_COMMIT = 1,         // first pass of the outermost commit: records written
  NxDLA_COMMIT_NESTED = 2,  // commit of a nested level
  NxDLA_FINISH = 3,         // after the storage commit: notify, release
  NxDLA_ABORT = 4,
};

// Kinds of operations (GetType).
enum NxUpdateOpType : int {
  NxUOP_STORE = 0,
  NxUOP_NEW = 1,
  NxUOP_DELETE = 2,
  NxUOP_INDEX_MEMBER = 3,
  NxUOP_UNINDEX_MEMBER = 4,
  NxUOP_STORE_INT_REC = 5,
  NxUOP_PLACEHOLDER = 128000,  // a slot that holds no operation
};

// One queued operation: the object's reference and the level at which it
// is pending.
class NX_EXPORT NxUpdateOp {
 public:
  NxUpdateOp() = default;
  NxUpdateOp(const NxUpdateOp&) = delete;
  NxUpdateOp& operator=(const NxUpdateOp&) = delete;
  virtual ~NxUpdateOp();
  virtual int GetType() const = 0;

  NxRef ref;
  i32 level = 0;
};

class NX_EXPORT NxUpdateOpList : private NxLList {
 public:
  explicit NxUpdateOpList(u32 growth);
  ~NxUpdateOpList() override;
  NxUpdateOpList(const NxUpdateOpList&) = delete;
  NxUpdateOpList& operator=(const NxUpdateOpList&) = delete;

  // Verification of the outermost commit (0 at once above level 0).
  virtual int Verify(NxTransactionResource* resource, int level, NxErrorDetails* details);
  virtual int Commit(NxTransactionResource* resource, int level, NxErrorDetails* details,
                     NxDownLevelAction action);
  virtual int Abort(NxTransactionResource* resource, int level);

  // Queues the operation at the end; the list's result.
  int Append(NxUpdateOp* op);
  // Empties the list without destroying operations.
  int Clear();
  u32 GetNum() const { return GetCount(); }
  // The operation at the queue position; null past the end.
  NxUpdateOp* GetOp(u32 index) const;
};

#endif  // NX_NXCORE_INC_NXUPDATEOPLIST_H_
