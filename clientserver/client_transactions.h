// The numbers a client's process hands out: the server-wide ids of client
// transactions (NxUniqueIDGenerator) and the numbers of one client's
// worker threads (NxThreadId).
//
// NxUniqueIDGenerator is thread-safe: its own light section "unique txn
// id generator" guards the set of ids in use and is innermost (nothing
// else is taken while it is held). NxThreadId is not: its caller holds
// the server's lock.
#ifndef NX_CLIENTSERVER_CLIENT_TRANSACTIONS_H_
#define NX_CLIENTSERVER_CLIENT_TRANSACTIONS_H_

#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

// Ids grow by one per allocation across all clients of the server, wrap
// from 0xFFFFFFFF to 1 (0 is never handed out) and skip ids still in use.
class NX_EXPORT NxUniqueIDGenerator {
 public:
  NxUniqueIDGenerator();
  ~NxUniqueIDGenerator();
  NxUniqueIDGenerator(const NxUniqueIDGenerator&) = delete;
  NxUniqueIDGenerator& operator=(const NxUniqueIDGenerator&) = delete;

  // 0 and the new id, or ERR_NX_INTERNAL_ERROR and id 0 when every id is
  // in use.
  int Allocate(u32& id);
  // Takes the id out of the set; 0 is never in it.
  void Release(u32 id);
  bool InUse(u32 id);
  // The id handed out last (for tests: the next allocation tries last + 1).
  void SetLast(u32 last);

 private:
  std::unique_ptr<NxCritSect> section_;
  std::unordered_set<u32> inUse_;  // guarded by section_
  u32 last_ = 0;                   // guarded by section_
};

// The process-wide generator of client transaction ids.
NX_EXPORT NxUniqueIDGenerator& NxTransactionIdGenerator();

// Numbers for the worker threads of one client: the most recently given
// back number first, else one above the highest handed out.
// REQUIRES: callers hold the server's lock.
class NX_EXPORT NxThreadId {
 public:
  u32 GetId();
  // The highest number goes down by one when it comes back; any other is
  // kept for the next GetId.
  void UngetId(u32 n);

 private:
  u32 highest_ = 0;
  std::vector<u32> returned_;  // last in, first out
};

class NxBase;
class NxTransaction;

// Ends a client transaction that no job uses any more, as the thread's
// current transaction for the while: aborted until its level is 0, the
// bucket cursors of its resource for `base` removed from the base's
// registry (added to `freed`), the base's lock and watch entries of it
// cleaned (an open base), its resource deregistered and the transaction
// deleted. The deregistration's result.
NX_EXPORT int NxEndClientTransaction(NxTransaction* transaction, NxBase* base, u32& freed);

// One client's server-side transactions by their server-wide id, each with
// the number of jobs using it and the mark that the client asked for its
// deregistration. A transaction is never ended under a running job: the
// last user ends it. Thread-safe: the light section "client txn list"
// guards the table and is innermost. The transactions are not owned here;
// whoever removes an entry ends its transaction.
class NX_EXPORT NxClientTransactionList {
 public:
  // The use word's mark of a requested deregistration.
  static constexpr u32 kDeregistered = 0x80000000u;
  // Forget's answer for an id the list does not hold.
  static constexpr u32 kUnknown = 0x7FFFFFFFu;

  explicit NxClientTransactionList(NxUniqueIDGenerator& ids = NxTransactionIdGenerator());
  ~NxClientTransactionList();
  NxClientTransactionList(const NxClientTransactionList&) = delete;
  NxClientTransactionList& operator=(const NxClientTransactionList&) = delete;

  // Enters the transaction under a new id with one user and counts a
  // transaction: 0 and the id, or ERR_NX_INTERNAL_ERROR and id 0 (the id
  // goes back to the generator).
  int Append(NxTransaction* transaction, u32& id);
  // The transaction of the id with one user more; null for an unknown id.
  NxTransaction* GetRemember(u32 id);
  // One user less. With users left: `remove` marks the deregistration; the
  // users left. Without: `remove` deletes the entry (its id goes back to
  // the generator, the transaction is counted off) and 0; without
  // `remove` nothing changes and 0 (the caller is the last user).
  // kUnknown for an id the list does not hold.
  u32 Forget(u32 id, u16 remove);
  // The transaction at a position of the list's walk; null past the end.
  NxTransaction* GetTransactionByPos(u32 position);
  u32 Count();
  // Ends the client's transactions on `base` in batches of at most 50:
  // an entry that a job uses or whose deregistration is pending is left
  // (unless `force`); the others are taken out and ended
  // (NxEndClientTransaction), each counting an abort. 1 when something
  // was left, else 0.
  int Clean(NxBase* base, bool force, u32& freed);
  // Every transaction with a resource for `base` takes the open mode and
  // the storage clustering it implies.
  void ChangeOpenMode(NxBase* base, u16 mode);

 private:
  struct Entry {
    NxTransaction* transaction;
    u32 use;  // users in bits 0 to 30, kDeregistered
  };
  NxUniqueIDGenerator& ids_;
  std::unique_ptr<NxCritSect> section_;
  std::map<u32, Entry> entries_;  // guarded by section_
};

#endif  // NX_CLIENTSERVER_CLIENT_TRANSACTIONS_H_
