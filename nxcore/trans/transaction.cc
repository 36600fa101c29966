// The application transaction as far as the guards need it.
#include "inc/nxtransaction.h"

NxTransaction::~NxTransaction() = default;

NxTransaction* NxTransaction::Cast2d_Transaction() { return this; }

NxTransactionResource* NxTransaction::GetResource(const NxBase*) const { return nullptr; }
