// Transaction ids and worker-thread numbers of the server's clients.
#include "clientserver/client_transactions.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "clientserver/com_reg_mgr.h"
#include "inc/nxbase.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "nxcore/inc/nxadmin.h"
#include "inc/tools/nxstatistics.h"

// Hands out transaction ids and worker numbers, and keeps a client's transactions in a table that
// counts their users. An id is drawn from the shared generator before its entry is stored and goes
// back only after the entry has left the table, so a reissued id cannot meet its old entry.
// GetRemember and Forget bracket each use of a transaction, while Clean removes entries in bulk
// and ends them through NxEndClientTransaction. The table's section covers table work only; ending
// transactions, releasing ids and statistics happen after it is left.
NxUniqueIDGenerator::NxUniqueIDGenerator()
    : section_(NxCritSect::MakeLight("unique txn id generator")) {}

NxUniqueIDGenerator::~NxUniqueIDGenerator() = default;

int NxUniqueIDGenerator::Allocate(u32& id) {
  id = 0;
  NxCritSectGuard guard(section_.get());
  // Every id but 0 may be taken: the set cannot hold more.
  if (inUse_.size() >= 0xFFFFFFFFull) return ERR_NX_INTERNAL_ERROR;
  u32 next = last_;
  // Ends because the size check above leaves at least one nonzero id free. With last_ at
  // 0xFFFFFFFF, next + 1 is 0, so 1 is tried first, then 2 if 1 is still in use.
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

// Numbers stay small and dense: with 1 to 3 handed out, giving back 2 lists it, and the next call
// returns 2 rather than 4.
u32 NxThreadId::GetId() {
  if (!returned_.empty()) {
    const u32 n = returned_.back();
    returned_.pop_back();
    return n;
  }
  return ++highest_;
}

// A number must come back once per GetId; a second return would list it twice and give two workers
// the same number.
void NxThreadId::UngetId(u32 n) {
  if (n == highest_) {
    --highest_;
    return;
  }
  returned_.push_back(n);
}

NxClientTransactionList::NxClientTransactionList(NxUniqueIDGenerator& ids)
    : ids_(ids), section_(NxCritSect::MakeLight("client txn list")) {}

NxClientTransactionList::~NxClientTransactionList() {
  // The transactions were ended before (the client's close); their ids go.
  for (const auto& [id, entry] : entries_) ids_.Release(id);
}

int NxClientTransactionList::Append(NxTransaction* transaction, u32& id) {
  id = 0;
  u32 fresh = 0;
  if (ids_.Allocate(fresh) != 0) return ERR_NX_INTERNAL_ERROR;
  {
    NxCritSectGuard guard(section_.get());
    if (!entries_.emplace(fresh, Entry{transaction, 1}).second) {
      fresh = 0;
    }
  }
  if (fresh == 0) return ERR_NX_INTERNAL_ERROR;
  Statistics()->IncTransactions();
  id = fresh;
  return 0;
}

// The count goes up under the same lock as the lookup, so Clean without force cannot take the
// entry in between. Pair each successful call with a Forget.
NxTransaction* NxClientTransactionList::GetRemember(u32 id) {
  NxCritSectGuard guard(section_.get());
  auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  ++found->second.use;
  return found->second.transaction;
}

u32 NxClientTransactionList::Forget(u32 id, u16 remove) {
  {
    NxCritSectGuard guard(section_.get());
    auto found = entries_.find(id);
    if (found == entries_.end()) return kUnknown;
    // The subtraction leaves the mark in the top bit alone. From 3 users, Forget(id, 1) stores
    // 0x80000002 and returns 2; Forget(id, 0) then stores 0x80000001 and returns 1.
    const u32 left = found->second.use - 1;
    if ((left & ~kDeregistered) != 0) {
      found->second.use = remove != 0 ? left | kDeregistered : left;
      return left & ~kDeregistered;
    }
    // The count is left at one here, not zero, so the entry stays valid until a further call with
    // remove set erases it.
    if (remove == 0) return 0;
    entries_.erase(found);
  }
  Statistics()->DecTransactions();
  ids_.Release(id);
  return 0;
}

// Positions follow ascending ids and shift when an entry is erased. No user is added, so the
// pointer is not protected from a later removal.
NxTransaction* NxClientTransactionList::GetTransactionByPos(u32 position) {
  NxCritSectGuard guard(section_.get());
  if (position >= entries_.size()) return nullptr;
  auto at = entries_.begin();
  std::advance(at, position);
  return at->second.transaction;
}

u32 NxClientTransactionList::Count() {
  NxCritSectGuard guard(section_.get());
  return static_cast<u32>(entries_.size());
}

int NxClientTransactionList::Clean(NxBase* base, bool force, u32& freed) {
  constexpr size_t kBatch = 50;
  for (;;) {
    std::vector<std::pair<u32, NxTransaction*>> batch;
    bool busy = false;
    bool early = false;
    {
      NxCritSectGuard guard(section_.get());
      for (auto at = entries_.begin(); at != entries_.end();) {
        // An idle entry has a use of exactly 1. The comparison covers both reasons to leave one: a
        // second user gives 2, and a pending deregistration gives 0x80000001, also above 1.
        if (at->second.use > 1 && !force) {
          busy = true;
          ++at;
          continue;
        }
        // Taken out at once: its id may not go back twice.
        batch.emplace_back(at->first, at->second.transaction);
        at = entries_.erase(at);
        if (batch.size() == kBatch) {
          // Set only if entries remain behind a full batch. With 120 idle entries the rounds take
          // 50, 50 and 20; with exactly 50, one round is enough.
          early = at != entries_.end();
          break;
        }
      }
    }
    // Runs without the section, since ending a transaction calls into the base, its registry and
    // the transaction itself.
    for (const auto& [id, transaction] : batch) {
      if (transaction != nullptr) (void)NxEndClientTransaction(transaction, base, freed);
      Statistics()->IncAborts();
      ids_.Release(id);
      Statistics()->DecTransactions();
    }
    // Each round walks from the beginning again, so entries left by earlier rounds are seen anew
    // and the last round's busy flag speaks for the whole table.
    if (!early) return busy ? 1 : 0;
  }
}

void NxClientTransactionList::ChangeOpenMode(NxBase* base, u16 mode) {
  // The first resource's storage clustering before and after tells the
  // change, which the database's event log hears of.
  int clusteringBefore = -1;
  // Both start at -1, so if no transaction has a resource for the base they compare equal and no
  // event is sent.
  int clusteringAfter = -1;
  {
    NxCritSectGuard guard(section_.get());
    for (const auto& [id, entry] : entries_) {
      NxTransactionResource* resource =
          entry.transaction != nullptr ? entry.transaction->GetResource(base) : nullptr;
      if (resource == nullptr) continue;
      // Must be read before clusteringBefore is set, as the second test below needs the same
      // answer.
      const bool first = clusteringBefore < 0;
      if (first) clusteringBefore = (resource->GetModelFlags() & NX_TXN_PROPS_STORAGE_CLUSTERING) != 0;
      resource->SetOpenAccessMode(mode);
      resource->SetStorageClusteringMode();
      if (first) clusteringAfter = (resource->GetModelFlags() & NX_TXN_PROPS_STORAGE_CLUSTERING) != 0;
    }
  }
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  if (clusteringBefore == clusteringAfter || admin == nullptr) return;
  char text[80];
  (void)std::snprintf(text, sizeof text, "Change storage clustering mode to %s by ChangeOpenMode.",
                      clusteringAfter != 0 ? "enable" : "disable");
  NxTextMessageEvent event(NxString(text), 0);
  (void)admin->Dispatch(&event);  // advisory: the mode has changed
}

// The transaction must not be null and is gone on return. freed is added to, never reset, so one
// counter can run through a whole Clean.
int NxEndClientTransaction(NxTransaction* transaction, NxBase* base, u32& freed) {
  NxRoot* root = NxBase::NIXO() != nullptr ? *NxBase::NIXO() : nullptr;
  NxTransaction* previous = root != nullptr ? root->SetCurrentTransaction(transaction) : nullptr;
  while (transaction->GetLevel() > 0) {
    if (transaction->Abort() < 0) break;  // the resources are dropped below all the same
  }
  NxTransactionResource* resource = base != nullptr ? transaction->GetResource(base) : nullptr;
  auto* registry = base != nullptr ? dynamic_cast<NxComRegMgr*>(base->GetNxCRMgr()) : nullptr;
  if (resource != nullptr && registry != nullptr) {
    // Comes before the deregistration because the cursors are looked up by this resource. A
    // negative result is not added to freed.
    const int removed = registry->Clean(NxSERVICE_BUCKET_CURSOR, resource);
    if (removed > 0) freed += static_cast<u32>(removed);
  }
  // The thread gets its former transaction back before the delete below, so the root is not left
  // pointing at the deleted one.
  if (root != nullptr) (void)root->SetCurrentTransaction(previous);
  if (base != nullptr && base->GetState() == NxOPENED) (void)base->CleanLockWatch(transaction);
  const int rc = resource != nullptr ? transaction->DeregisterResource(resource, 1, 0) : 0;
  delete transaction;
  return rc;
}
