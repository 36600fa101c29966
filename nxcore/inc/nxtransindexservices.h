// The index services a transaction has touched that run transactions of
// their own, kept in address order. The transaction resource commits,
// aborts and cleans them together with itself. The list does not own the
// services.
//
// Not thread-safe: the list belongs to one transaction resource and is
// used by its thread.
#ifndef NX_NXCORE_INC_NXTRANSINDEXSERVICES_H_
#define NX_NXCORE_INC_NXTRANSINDEXSERVICES_H_

#include "inc/nxexport.h"
#include "inc/tools/nxvarray.h"

class NxIndexService;
class NxTransactionResource;

// The order of two service pointers by address: -1, 0 or 1.
NX_EXPORT int NxIndexServicePointerCompare(NxVArray* array, const void* key, const void* element);

class NX_EXPORT NxTransIndexServiceList : public SortList {
 public:
  explicit NxTransIndexServiceList(u32 capacity);

  // Lists a service that has transactions, once; 0 for one without
  // transactions or one already listed, else the insertion's result.
  int Register(NxIndexService* service);
  // 0 for a service without transactions; ERR_NXC_BAD_INDEX when it is not
  // listed; else the removal's result.
  int Deregister(NxIndexService* service);
  // CommitTransaction, AbortTransaction or DeleteTransaction of every
  // listed service in list order, all of them even after a failure; the
  // first non-zero result, else 0.
  int Commit(NxTransactionResource* resource);
  int Abort(NxTransactionResource* resource);
  int Clean(NxTransactionResource* resource);
  // BeginCommitWrites or EndCommitWrites of every listed service, as
  // above: around the write pass of the outermost commit.
  int BeginCommitWrites(NxTransactionResource* resource);
  int EndCommitWrites(NxTransactionResource* resource);

  NxIndexService* GetService(u32 index);

 private:
  int ForEach(int (NxIndexService::*step)(NxTransactionResource*), NxTransactionResource* resource);
};

#endif  // NX_NXCORE_INC_NXTRANSINDEXSERVICES_H_
