// What a transaction is about to commit in one database, and the validator
// that may veto it. The resource makes a change set on its stack at the
// outermost commit or at prepare, asks its validator, and destroys the set
// after the answer. The sets of new, updated and deleted objects are built
// once, on the first request, from the shadow resource's update
// operations, and stay owned by the change set.
//
// Not thread-safe: used by the committing thread only.
#ifndef NX_INC_NXTXNCHANGESET_H_
#define NX_INC_NXTXNCHANGESET_H_

#include "inc/nxexport.h"

class NxBase;
class NxObjectSet;
class NxOnDemandSet;
class NxTransaction;
class NxTransactionResource;

class NX_EXPORT NxTransactionChangeSet {
 public:
  explicit NxTransactionChangeSet(NxTransactionResource* resource);
  ~NxTransactionChangeSet();
  NxTransactionChangeSet(const NxTransactionChangeSet&) = delete;
  NxTransactionChangeSet& operator=(const NxTransactionChangeSet&) = delete;

  NxTransaction* GetTransaction() const;
  NxTransactionResource* GetResource() const { return resource_; }
  NxBase* GetBase() const { return base_; }
  // The sets stay owned by the change set. A build that failed answers
  // its error on every call and hands out no set.
  int GetNewObjects(NxOnDemandSet*& set);
  int GetUpdatedObjects(NxOnDemandSet*& set);
  int GetDeletedObjects(NxOnDemandSet*& set);
  // which: 1 new, 2 updated, 3 deleted; another value ERR_NX_NOT_IMPL.
  int FillOnDemandSet(NxOnDemandSet*& set, int which);
  // ERR_NX_NOT_IMPL for a resource in batch mode, which keeps no update
  // operations.
  int FillSetsFromTxn(NxObjectSet* newSet, NxObjectSet* updatedSet, NxObjectSet* deletedSet);
  // Walks the update operations from the newest to the oldest.
  int FillSetsFromShadowTxn(NxObjectSet* newSet, NxObjectSet* updatedSet,
                            NxObjectSet* deletedSet);

 private:
  NxTransactionResource* resource_;
  NxBase* base_;
  NxOnDemandSet* updated_ = nullptr;  // owned
  NxOnDemandSet* new_ = nullptr;      // owned
  NxOnDemandSet* deleted_ = nullptr;  // owned
  int built_ = 0;                     // 1 once the sets were built
  int buildResult_ = 0;               // the build's error, kept
};

// Code outside the kernel that inspects a commit and may refuse it.
class NX_EXPORT NxTransactionValidatorInterface {
 public:
  virtual ~NxTransactionValidatorInterface();
  // 1 rejects the transaction; any other answer accepts it.
  virtual int ValidateTransaction(NxTransactionChangeSet* changes) = 0;
};

#endif  // NX_INC_NXTXNCHANGESET_H_
