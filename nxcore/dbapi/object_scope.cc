// Scopes of the object interface: the current transaction and the keyed
// sections.
#include "nxcore/dbapi/object_scope.h"

#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"

namespace nxdbapi {

CurrentTransactionScope::CurrentTransactionScope(NxBase* base, NxTransaction* transaction) {
  if (base == nullptr || transaction == nullptr) return;
  if (base->CurrentTransaction() == transaction) return;
  if (pNIXO == nullptr || pNIXO->transactionBehavior != NxTransactionByObject) {
    rc = ERR_NX_TRANSACTION_NOT_CURRENT;
    return;
  }
  change_.emplace(base, transaction);
}

KeyedSection::KeyedSection(u32 number, const void* key, const char* name)
    : tm_(globalThreadMgr),
      number_(number),
      key_(reinterpret_cast<uintptr_t>(key)),
      name_(name) {
  if (tm_ != nullptr) (void)tm_->BeginCriticalSection(number_, key_, name_);
}

void KeyedSection::Leave() {
  if (tm_ == nullptr) return;
  (void)tm_->EndCriticalSection(number_, key_, name_);
  tm_ = nullptr;
}

}  // namespace nxdbapi
