// Transaction ids and worker-thread numbers of the server's clients.
#include "clientserver/client_transactions.h"

#include "inc/nxerror.h"

NxUniqueIDGenerator::NxUniqueIDGenerator()
    : section_(NxCritSect::MakeLight("unique txn id generator")) {}

NxUniqueIDGenerator::~NxUniqueIDGenerator() = default;

int NxUniqueIDGenerator::Allocate(u32& id) {
  id = 0;
  NxCritSectGuard guard(section_.get());
  // Every id but 0 may be taken: the set cannot hold more.
  if (inUse_.size() >= 0xFFFFFFFFull) return ERR_NX_INTERNAL_ERROR;
  u32 next = last_;
  do {
    next = next + 1 == 0 ? 1 : next + 1;
  } while (inUse_.count(next) != 0);
  inUse_.insert(next);
  last_ = next;
  id = next;
  return 0;
}

void NxUniqueIDGenerator::Release(u32 id) {
  if (id == 0) return;
  NxCritSectGuard guard(section_.get());
  inUse_.erase(id);
}

bool NxUniqueIDGenerator::InUse(u32 id) {
  NxCritSectGuard guard(section_.get());
  return inUse_.count(id) != 0;
}

void NxUniqueIDGenerator::SetLast(u32 last) {
  NxCritSectGuard guard(section_.get());
  last_ = last;
}

NxUniqueIDGenerator& NxTransactionIdGenerator() {
  static NxUniqueIDGenerator generator;
  return generator;
}

u32 NxThreadId::GetId() {
  if (!returned_.empty()) {
    const u32 n = returned_.back();
    returned_.pop_back();
    return n;
  }
  return ++highest_;
}

void NxThreadId::UngetId(u32 n) {
  if (n == highest_) {
    --highest_;
    return;
  }
  returned_.push_back(n);
}
