// How the storage layer runs transactions without knowing who implements
// them: the abstract manager of storage transactions over one database's
// files, the chain of callbacks through which a file's owner hears of a
// transaction's phases, and a scoped storage transaction for internal work.
#ifndef NX_INC_INTERNAL_NXTXNMGR_H_
#define NX_INC_INTERNAL_NXTXNMGR_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The application transaction on whose behalf storage work runs (threads
// library); the managers write their nesting level into it.
class NxTransactionContext;
class FileTransactionManager;

// A manager of storage transactions. Serves one context at a time.
class NX_EXPORT TransactionManager {
 public:
  TransactionManager();
  virtual ~TransactionManager();

  // A new outermost transaction or nested level: the new level, or a
  // negative code. `push` creates a nesting level in every file's change
  // set; `user` 1 asks that the changes reach the disk before the commit
  // returns.
  virtual int Begin(NxTransactionContext* context, int push, int user) = 0;
  // Commits the innermost level: the remaining level, or a negative code.
  virtual int Commit(NxTransactionContext* context, int pop, int user) = 0;
  // Discards the innermost level.
  virtual int Abort(NxTransactionContext* context, int pop, int user) = 0;
  // Bytes held by uncommitted changes of the given kinds.
  virtual int MemoryInUse(u16 kinds, int detail) = 0;
  // The object as a file transaction manager, or null.
  virtual FileTransactionManager* cast2FileTransactionManager();

  // 0: no storage transaction runs.
  int level = 0;
  // Reserved for the manager's owner; not used by the manager.
  void* owner = nullptr;

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;
};

// An observer of a file's transactions. Each operation of the base passes
// the call on to the next callback of the chain and answers its result (0
// without one); a derived callback calls the base operation to pass a call
// on. Owns the rest of its chain.
class NX_EXPORT TransactionCallback {
 public:
  // Takes ownership of `next` (may be null).
  explicit TransactionCallback(TransactionCallback* next = nullptr);
  virtual ~TransactionCallback();

  // A level was pushed.
  virtual int Started(NxTransactionContext* context);
  // The level's changes were committed.
  virtual int Committed(NxTransactionContext* context);
  // The level's changes were discarded.
  virtual int Aborted(NxTransactionContext* context);
  // Before commit work starts, with the first error of earlier callbacks
  // (or the last result); a negative answer turns the commit into an abort.
  virtual int StartCommitting(NxTransactionContext* context, int resultSoFar);
  // Drops every reference to `object`.
  virtual void RemoveReferenceTo(void* object);
  // The transaction has ended.
  virtual int Terminated(NxTransactionContext* context);

  TransactionCallback* Next() const { return next_; }
  // Replaces the rest of the chain (the old rest is the caller's again).
  TransactionCallback* SetNext(TransactionCallback* next);

  TransactionCallback(const TransactionCallback&) = delete;
  TransactionCallback& operator=(const TransactionCallback&) = delete;

 private:
  TransactionCallback* next_;
};

// A storage transaction for one scope of internal work: begun when the
// manager runs none, committed by a Check with a non-negative result, and
// aborted when the scope ends without one. Does nothing when the manager
// already runs a transaction.
class NX_EXPORT NxAutoTxn {
 public:
  NxAutoTxn(NxTransactionContext* context, TransactionManager* manager);
  ~NxAutoTxn();
  // Commits when this scope began the transaction and `result` is not
  // negative; the commit's error, else `result`.
  int Check(int result);
  // The error of the begin when the scope had to begin a transaction and
  // could not; 0 otherwise.
  int BeginResult() const { return beginResult_; }

  NxAutoTxn(const NxAutoTxn&) = delete;
  NxAutoTxn& operator=(const NxAutoTxn&) = delete;

 private:
  NxTransactionContext* context_;
  TransactionManager* manager_;
  bool started_ = false;
  int beginResult_ = 0;
};

#endif  // NX_INC_INTERNAL_NXTXNMGR_H_
