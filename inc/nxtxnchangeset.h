// What a transaction is about to commit in one database, and the validator
// that may veto it. The resource makes a change set on its stack at the
// outermost commit or at prepare, asks its validator, and destroys the set
// after the answer. So far the change set knows its resource and database;
// the sets of new, updated and deleted objects come with the shadow
// transactions' update operations and answer ERR_NX_NOT_IMPL until then.
//
// Not thread-safe: used by the committing thread only.
#ifndef NX_INC_NXTXNCHANGESET_H_
#define NX_INC_NXTXNCHANGESET_H_

#include "inc/nxexport.h"

class NxBase;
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
  // The sets stay owned by the change set; null and ERR_NX_NOT_IMPL so far.
  int GetNewObjects(NxOnDemandSet*& set);
  int GetUpdatedObjects(NxOnDemandSet*& set);
  int GetDeletedObjects(NxOnDemandSet*& set);

 private:
  NxTransactionResource* resource_;
  NxBase* base_;
};

// Code outside the kernel that inspects a commit and may refuse it.
class NX_EXPORT NxTransactionValidatorInterface {
 public:
  virtual ~NxTransactionValidatorInterface();
  // 1 rejects the transaction; any other answer accepts it.
  virtual int ValidateTransaction(NxTransactionChangeSet* changes) = 0;
};

#endif  // NX_INC_NXTXNCHANGESET_H_
