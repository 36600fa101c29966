// The scope guards over a thread manager's sections and reader/writer
// mutex.
#include "inc/nxbase.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The mutex guards here enter a thread manager's reader/writer mutex through Begin in their
// constructors and leave it through End in their destructors. Both switch on the same mode_, so
// the way out matches the way in. A guard built from a base takes that base's thread manager, and
// without one Begin and End do nothing. ShareExclusiveChecker chooses its mode before entering and
// adds the resource's critical section when it shares.
constexpr int kClientSharedAbove = 4;

NxThreadMgr* ManagerOf(const NxBase* base) { return base != nullptr ? base->GetThreadMgr() : nullptr; }

}  // namespace

CSChecker::CSChecker(const char* name, u32 number, const NxBase* base)
    : CSChecker(name, number, ManagerOf(base)) {}

// The shared and transaction modes pass the address of resource_, so the manager can replace it;
// End then hands back whatever it holds.
void MTXCheckerBase::Begin() {
  if (tm_ == nullptr) return;
  switch (mode_) {
    case NxMTX_SHARED: (void)tm_->BeginReader(name_, txn_, &resource_); break;
    case NxMTX_EXCLUSIVE_FOR_TRANSACTION: (void)tm_->BeginWriter(name_, 1, txn_, &resource_); break;
    default: (void)tm_->BeginWriter(name_, 0, nullptr, nullptr); break;
  }
}

void MTXCheckerBase::End() {
  if (tm_ == nullptr) return;
  switch (mode_) {
    case NxMTX_SHARED: (void)tm_->EndReader(name_, resource_); break;
    case NxMTX_EXCLUSIVE_FOR_TRANSACTION: (void)tm_->EndWriter(name_, 1, resource_); break;
    default: (void)tm_->EndWriter(name_, 0, nullptr); break;
  }
}

MTXChecker::MTXChecker(const char* name, int mode, NxThreadMgr* tm)
    : MTXCheckerBase(name, mode, tm, nullptr, nullptr) {
  Begin();
}

MTXChecker::MTXChecker(const char* name, int mode, const NxBase* base)
    : MTXCheckerBase(name, mode, ManagerOf(base), nullptr, nullptr) {
  Begin();
}

MTXChecker::~MTXChecker() { End(); }

MTXCheckerT::MTXCheckerT(const char* name, int mode, const NxBase* base, const NxTransaction* txn,
                         const NxTransactionResource* resource)
    : MTXCheckerBase(name, mode, ManagerOf(base), txn,
                     const_cast<NxTransactionResource*>(resource)) {
  Begin();
}

MTXCheckerT::~MTXCheckerT() { End(); }

// The order decides: a shared request wins even when lessExclusive is set. A client connection
// shares from level 5 upwards, while level 4 goes on to the exclusive modes.
int ShareExclusiveChecker::ChooseMode(const NxBase* base, u16 shared, u16 lessExclusive) {
  if (shared != 0) return NxMTX_SHARED;
  if (base != nullptr && base->GetCommMode() == NxCM_CLIENT && pNIXO != nullptr &&
      pNIXO->clientConcurrencyLevel > kClientSharedAbove) {
    return NxMTX_SHARED;
  }
  NxThreadMgr* tm = ManagerOf(base);
  if (lessExclusive != 0 && tm != nullptr && tm->HasLessExclusiveCommit()) {
    return NxMTX_EXCLUSIVE_FOR_TRANSACTION;
  }
  return NxMTX_EXCLUSIVE;
}

ShareExclusiveChecker::ShareExclusiveChecker(const char* name, const NxBase* base,
                                             NxTransactionResource* resource, u16 shared,
                                             u16 lessExclusive)
    : MTXCheckerBase(name, ChooseMode(base, shared, lessExclusive), ManagerOf(base), nullptr,
                     resource),
      section_(nullptr) {
  Begin();
  // Sharers can run side by side in the mutex, so the resource's own section keeps those on the
  // same resource apart.
  if (mode_ == NxMTX_SHARED && resource_ != nullptr) {
    section_ = resource_;
    section_->BeginCriticalSection();
  }
}

ShareExclusiveChecker::~ShareExclusiveChecker() {
  // Left in reverse order of entry: the section goes before the mutex that was taken first.
  if (section_ != nullptr) section_->EndCriticalSection();
  End();
}
