// The nesting operations of a transaction resource: the locks they hold,
// the validator, the check-point counters and the seal around the inner
// steps of the resource's form.
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnchangeset.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/trans/writer_upgrade.h"

namespace {

using nx_trans::WriterUpgrade;

bool IsServerBase(const NxBase* base) {
  return base != nullptr && base->GetCommMode() == NxCM_SERVER;
}

}  // namespace

// Takes the lock and leaves the work to BeginInWriterLock, which is for callers that already hold
// it. Commit and Abort are split in the same way.
int NxTransactionResource::Begin() {
  ShareExclusiveChecker lock("NxTransactionResource::Begin", base_, this, 1, 0);
  return BeginInWriterLock();
}

int NxTransactionResource::BeginInWriterLock() {
  NxMTObjGuard section(this);
  // Each Begin lets the validator be asked anew.
  validated_ = 0;
  if (checkPoint_ != 0) {
    // One counter is needed for each open level, including the one about to begin: with level_ at
    // 1 two are needed, and slot 1 is cleared for the new level.
    const u32 wanted = level_ >= 0 ? static_cast<u32>(level_) + 1 : 1;
    if (wanted > levelCounterCount_) {
      u32* grown = new (std::nothrow) u32[wanted];
      if (grown == nullptr) return ERR_NX_MEMORY;
      if (levelCounters_ != nullptr) {
        std::memcpy(grown, levelCounters_, sizeof(u32) * levelCounterCount_);
      }
      // The old array is freed only after the copy, so a failed allocation leaves the counters
      // intact.
      delete[] levelCounters_;
      levelCounters_ = grown;
      levelCounterCount_ = wanted;
    }
    levelCounters_[wanted - 1] = 0;
  }
  return _Begin();
}

void NxTransactionResource::FreeLevelCounters() {
  delete[] levelCounters_;
  levelCounters_ = nullptr;
  levelCounterCount_ = 0;
}

int NxTransactionResource::Commit() {
  ShareExclusiveChecker lock("NxTransactionResource::Commit", base_, this, 0,
                             IsServerBase(base_) ? 1 : 0);
  return CommitInWriterLock();
}

int NxTransactionResource::CommitInWriterLock() {
  NxMTObjGuard section(this);
  const int valid = ValidateTransaction();
  // A refused transaction is aborted here, and the caller gets the validation error, not the
  // result of the abort.
  if (valid < 0) {
    {
      WriterUpgrade upgrade("NxTransactionResource::Commit", base_, this);
      const int aborted = _Abort();
      if (checkPoint_ != 0 && aborted == 0) FreeLevelCounters();
    }
    if (level_ == 0) ClearTransactionSeal();
    return valid;
  }
  const int r = _Commit();
  if (checkPoint_ != 0) {
    // A result of 0 ends the need for counters; a positive one with level_ still at 1 or more
    // means an outer level goes on. With counts of 5 outside and 3 inside, the outer level
    // continues at 8.
    if (r == 0) {
      FreeLevelCounters();
    } else if (r > 0 && level_ >= 1 && static_cast<u32>(level_) < levelCounterCount_) {
      // The closed level's objects count for the level it merged into.
      levelCounters_[level_ - 1] += levelCounters_[level_];
    }
  }
  // The seal lasts until the outermost level has ended.
  if (level_ == 0) ClearTransactionSeal();
  return r;
}

int NxTransactionResource::Abort() {
  ShareExclusiveChecker lock("NxTransactionResource::Abort", base_, this, 0,
                             IsServerBase(base_) ? 1 : 0);
  return AbortInWriterLock();
}

int NxTransactionResource::AbortInWriterLock() {
  NxMTObjGuard section(this);
  int r = 0;
  {
    WriterUpgrade upgrade("NxTransactionResource::Abort", base_, this);
    r = _Abort();
  }
  if (checkPoint_ != 0 && r == 0) FreeLevelCounters();
  if (level_ == 0) ClearTransactionSeal();
  return r;
}

int NxTransactionResource::CheckPoint() {
  ShareExclusiveChecker lock("NxTransactionResource::CheckPoint", base_, this, 0, 0);
  NxMTObjGuard section(this);
  const int r = _CheckPoint();
  // The objects counted so far are now committed, so the current level starts again from 0.
  if (r >= 1 && checkPoint_ != 0 && level_ >= 1 &&
      static_cast<u32>(level_) <= levelCounterCount_) {
    levelCounters_[level_ - 1] = 0;
  }
  // Each durable commit carries a seal of its own.
  if (r >= 0) ClearTransactionSeal();
  return r;
}

int NxTransactionResource::IncrementObjectCount() {
  if (checkPoint_ == 0) return 0;
  if (level_ < 1 || static_cast<u32>(level_) > levelCounterCount_) return 0;
  u32& counter = levelCounters_[level_ - 1];
  ++counter;
  // Objects are counted while a nested level is open, but no check point is made then. With
  // checkPoint_ at 100, the hundredth object sets it off, or the first one counted after the
  // nested level is gone.
  if (nextLevel_ != nullptr || counter < checkPoint_) return 0;
  const int r = CheckPoint();
  return r < 0 ? r : WRN_NX_CHECKPOINT_COMMITTED;
}

int NxTransactionResource::Prepare() {
  ShareExclusiveChecker lock("NxTransactionResource::Prepare", base_, this, 0, 0);
  NxMTObjGuard section(this);
  // A failed validation is answered with 1 here, not with the negative code.
  if (ValidateTransaction() < 0) return 1;
  return _Prepare2Commit();
}

int NxTransactionResource::ValidateTransaction() {
  // The validator is asked only at level 1 and once after each Begin, so a nested commit passes
  // without it.
  if (validator_ == nullptr || validated_ != 0 || level_ != 1) return 0;
  NxTransactionChangeSet* changes = new (std::nothrow) NxTransactionChangeSet(this);
  if (changes == nullptr) return ERR_NX_MEMORY;
  const int answer = validator_->ValidateTransaction(changes);
  validated_ = 1;
  delete changes;
  // Only the answer 1 refuses the transaction; other values let it go on.
  return answer == 1 ? ERR_NX_TRANSACTION_VALIDATOR_ABORT : 0;
}
