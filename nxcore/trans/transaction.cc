// The application transaction as far as the guards need it.
#include "inc/nxtransaction.h"

#include <atomic>

#include "inc/nxerror.h"

namespace {
std::atomic<NxTransactionSerial> lastSerial{0};
}  // namespace

NxTransaction::NxTransaction() : serial_(lastSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

NxTransaction::~NxTransaction() = default;

NxTransaction* NxTransaction::Cast2d_Transaction() { return this; }

NxTransactionResource* NxTransaction::GetResource(const NxBase*) const { return nullptr; }

NxTransactionResource* NxTransaction::MakeResource(NxBase*, NxTransProps*, NxObjectSpace*) {
  return nullptr;
}

int NxTransaction::DeregisterResource(NxTransactionResource*, unsigned short, unsigned short) {
  return ERR_NX_NOT_IMPL;
}
