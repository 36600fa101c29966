// The two working forms of a transaction resource. The shadow form
// queues every store and delete of the transaction as an update operation
// and writes them all at the outermost commit, inside one storage
// transaction, after verifying them and committing the transaction's index
// services; nested levels are allowed, and a shadow resource can open a
// batch level of its own. The batch form only records which objects were
// stored and deleted and writes them at the outermost commit, deletions
// first, then the stores in sorted order.
//
// The shadow form owns its update operations and index-service list. Not
// thread-safe beyond what the resource's public nesting operations hold.
#ifndef NX_INC_NXSHADOWTXN_H_
#define NX_INC_NXSHADOWTXN_H_

#include "inc/nxexport.h"
#include "inc/nxtransres.h"

class NxTransIndexServiceList;
class NxUpdateOpList;

class NX_EXPORT NxShadowTransaction : public NxTransactionResource {
 public:
  // Makes the update operations (100 entries) and the index-service list
  // (2) unless the base works through a client connection.
  explicit NxShadowTransaction(NxBase* base, NxObjectSpace* space = nullptr);
  ~NxShadowTransaction() override;

  // Outside a batch level: WRN_NX_SHADOW_TRANSACTION_USED, the object
  // manager then stores through the update operations.
  int StoreObject(NxObject* object) override;
  int DeleteObject(NxObject* object, NxDepthMode depth) override;
  int DeleteObject(const NxRef& ref, NxDepthMode depth) override;
  int Clean() override;
  void* GetUpdateCache() override;
  void* GetTransIndexServices() override;
  int RegisterIndexService(NxIndexService* service) override;
  int DeregisterIndexService(NxIndexService* service) override;
  int _Begin() override;
  int _Prepare2Commit() override;
  // The outermost commit: storage Begin, session collect, verification,
  // read consistency, index services, update operations (first pass),
  // storage Commit, end of the collect, update operations' last pass. A
  // failure before the storage commit aborts the update operations and
  // the index services and writes nothing.
  int _Commit() override;
  int _Abort() override;
  int _CheckPoint() override;

  // A level of the index services alone around the entries of one store
  // whose queued operation and descriptor its caller takes back itself
  // (the object manager's store of a new object): while it is open the
  // services see a nested level, so that its close ends the store's
  // entries as a nested level's commit or abort does. Close gives the
  // services' first error. REQUIRES: a level runs, not a batch level; the
  // caller holds the resource's section across open and close.
  void OpenIndexLevel() {
    ClearValidated();
    ++level_;
  }
  int CloseIndexLevel(bool commit);

  NxUpdateOpList* GetUpdateOps() const { return updateOps_; }
  NxTransIndexServiceList* GetIndexServices() const { return indexServices_; }

 protected:
  NxUpdateOpList* updateOps_ = nullptr;             // owned
  NxTransIndexServiceList* indexServices_ = nullptr;  // owned

 private:
  int CommitShadowLevel();
  // The client/server forms of a level's begin, commit and abort: the
  // server runs the level and answers the level left.
  int BeginAtServer();
  int CommitAtServer();
  int AbortAtServer();
  void ForgetConsistentAtServer();
  void EndLevelOnClient(bool committed);
  void FinishLevel(NxTransactionResource* level, int result, bool aborted);
};

class NX_EXPORT NxBatchTransaction : public NxTransactionResource {
 public:
  // Stores in descending order when the database's configuration asks.
  explicit NxBatchTransaction(NxBase* base, NxObjectSpace* space = nullptr);
  ~NxBatchTransaction() override;

  int Clean() override;
  int _Begin() override;
  int _Prepare2Commit() override;
  int _Commit() override;
  int _Abort() override;
  int _CheckPoint() override;
};

// Writes what the batch level `level` recorded in txn's transaction: the
// deletions, then the stores in sorted order, inside a storage transaction
// of their own when txn is at level 0 (or the base is a client base);
// otherwise the writes join the enclosing level. A failure stops the
// writes unless the model is optimistic, which writes what it can and
// keeps the first error. The error, else the first warning, else 0.
NX_EXPORT int NxBatchLevelCommitDeletedAndStoredObjects(NxTransactionResource* level,
                                                        NxTransactionResource* txn);

#endif  // NX_INC_NXSHADOWTXN_H_
