// The storage transaction interface.
#include "inc/internal/nxtxnmgr.h"

// Provides the default behaviour of transaction callbacks and a scope guard for transactions.
// Callbacks form a chain: each default event handler passes the call on, and the end of the chain
// answers 0. NxAutoTxn begins a transaction only at level 0, then either Check commits it or the
// destructor aborts it.
TransactionManager::TransactionManager() = default;
TransactionManager::~TransactionManager() = default;

FileTransactionManager* TransactionManager::cast2FileTransactionManager() { return nullptr; }

TransactionCallback::TransactionCallback(TransactionCallback* next) : next_(next) {}

// The chain is owned: deleting its head deletes every callback behind it.
TransactionCallback::~TransactionCallback() { delete next_; }

// The replaced callback is not deleted; it passes to the caller.
TransactionCallback* TransactionCallback::SetNext(TransactionCallback* next) {
  TransactionCallback* previous = next_;
  next_ = next;
  return previous;
}

int TransactionCallback::Started(NxTransactionContext* context) {
  return next_ != nullptr ? next_->Started(context) : 0;
}

int TransactionCallback::Committed(NxTransactionContext* context) {
  return next_ != nullptr ? next_->Committed(context) : 0;
}

int TransactionCallback::Aborted(NxTransactionContext* context) {
  return next_ != nullptr ? next_->Aborted(context) : 0;
}

int TransactionCallback::StartCommitting(NxTransactionContext* context, int resultSoFar) {
  return next_ != nullptr ? next_->StartCommitting(context, resultSoFar) : 0;
}

void TransactionCallback::RemoveReferenceTo(void* object) {
  if (next_ != nullptr) next_->RemoveReferenceTo(object);
}

int TransactionCallback::Terminated(NxTransactionContext* context) {
  return next_ != nullptr ? next_->Terminated(context) : 0;
}

NxAutoTxn::NxAutoTxn(NxTransactionContext* context, TransactionManager* manager)
    : context_(context), manager_(manager) {
  if (manager_ != nullptr && manager_->level == 0) {
    const int rc = manager_->Begin(context_, 0, 1);
    started_ = rc >= 0;
    if (rc < 0) beginResult_ = rc;
  }
}

NxAutoTxn::~NxAutoTxn() {
  if (started_) (void)manager_->Abort(context_, 0, 1);  // the scope failed: nothing to report to
}

// Clearing started_ before Commit keeps the destructor from aborting afterwards, even when Commit
// fails. A negative result leaves it set, so the scope's end aborts.
int NxAutoTxn::Check(int result) {
  if (!started_ || result < 0) return result;
  started_ = false;
  int rc = manager_->Commit(context_, 0, 1);
  return rc < 0 ? rc : result;
}
