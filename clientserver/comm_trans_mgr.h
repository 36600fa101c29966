// The storage transaction manager of a transaction resource whose database
// is opened through a server. It counts the nesting of the resource's
// internal transaction and, while one runs, collects the stores and
// deletes the remote administration does not send at once, with the
// objects whose read consistency the server is to check. The outermost
// commit sends them all in one "Transmit Collection"; at level 1 a
// collected store goes at once as a "CStore".
//
// Thread-safety: one manager belongs to one transaction resource and is
// used by the thread that runs its transaction; it takes no lock.
#ifndef NX_CLIENTSERVER_COMM_TRANS_MGR_H_
#define NX_CLIENTSERVER_COMM_TRANS_MGR_H_

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxexport.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxobjid.h"
#include "inc/nxwatch.h"
#include <utility>
#include <vector>

class NxBase;
class NxCommClient;
class NxNixoComJob;
class NxPersClassBuffer;
class NxTransactionResource;
class NxUniqueRefs;

class NX_EXPORT NxCommTransMgr : public TransactionManager {
 public:
  // The manager of base's resources; client is the base's connection
  // (borrowed; outlives the manager).
  NxCommTransMgr(NxBase* base, NxCommClient* client);
  ~NxCommTransMgr() override;

  // The new level; at level 0 collecting starts on the resource's collect
  // list.
  int Begin(NxTransactionContext* context, int push, int user) override;
  // -1 without a level; the remaining level while it is above 0; at 0 the
  // transmission's result.
  int Commit(NxTransactionContext* context, int pop, int user) override;
  // The outermost abort drops everything collected.
  int Abort(NxTransactionContext* context, int pop, int user) override;
  int MemoryInUse(u16 kinds, int detail) override;

  // Collects the store; at level 1 it is sent at once and ref takes the
  // server's reference.
  int CollectStore(NxPersClassBuffer* buffer, u32 unused, NxRef& ref);
  // ERR_NX_ILLEGAL_USE once a store is collected.
  int CollectDelete(const NxRef& ref, NxDepthMode depth, u32 unused);
  // The set (borrowed) whose objects the next transmission asks the server
  // to check.
  int CollectConsistent(const NxUniqueRefs* set);

  // Whether a store or delete goes at once as its own request.
  bool SendsAtOnce() const { return level < 2 && flags_ == 0; }
  unsigned CollectedStores() const { return stores_.GetCount(); }
  unsigned CollectedDeletes() const { return static_cast<unsigned>(deletes_.size()); }

  // Everything collected in one "Transmit Collection" (0 when nothing
  // was).
  int Transmit(NxTransactionContext* context);
  // The collected stores as one "CStore"; ref takes the answered
  // reference.
  int DoSend(NxRef& ref);

 private:
  NxTransactionResource* ResourceOf(NxTransactionContext* context) const;
  void EndCollecting(NxTransactionResource* resource);
  void Drop(NxTransactionResource* resource);
  // A request job to the database's administration.
  int Start(u16 code, NxNixoComJob*& job, unsigned& id);
  // The stamp data and the error details of a reply.
  int ReadTrailer(NxNixoComJob* reply);

  NxBase* base_;          // borrowed
  NxCommClient* client_;  // borrowed
  NxPCBufCollection stores_{4};
  std::vector<std::pair<NxRef, NxDepthMode>> deletes_;
  const NxUniqueRefs* consistent_ = nullptr;  // borrowed
  u32 flags_ = 0;                       // 1 stores, 2 deletes collected
};

#endif  // NX_CLIENTSERVER_COMM_TRANS_MGR_H_
