// The reconnect context of a client base: what a base had (its buckets, its
// open transaction resources, its stamps) saved while it is reconnected to
// its or another server. Owned by whoever made it: the caller of the
// reconnect, or the base's implementation while a context waits for
// another try (then its state is not 0, and its destructor clears the
// implementation's pointer to it). Not thread-safe: the reconnect holds the
// base's writer side throughout.
#ifndef NX_INC_NXRECONNECT_H_
#define NX_INC_NXRECONNECT_H_

#include <memory>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxBucketMap;
class NxClassDict;
class NxExecutableCollection;
class NxOperation;
class NxTransaction;
class NxTransactionResource;
class NxTransResListItem;
struct NxAdminStampData;
class NxBaseReConnectContext;

// States of a context.
constexpr u16 NxRECONNECT_IN_USE = 0;        // in use or consumed
constexpr u16 NxRECONNECT_KEPT = 1;          // kept for another try
constexpr u16 NxRECONNECT_KEPT_BY_BASE = 3;  // kept, and the base deletes it

// An operation recorded for one transaction resource of the base (a lock
// to take again, a refresh), applied to its collection once the resource
// is registered with the new server. Owns the operation; the collection
// is made empty on the resource's base, to be filled by the recorder (in a
// kernel whose transactions go by thread, with the resource's transaction
// current).
class NX_EXPORT NxTxnReConnectOps {
 public:
  NxTxnReConnectOps(NxTransactionResource* resource, NxOperation* operation);
  ~NxTxnReConnectOps();
  NxTxnReConnectOps(const NxTxnReConnectOps&) = delete;
  NxTxnReConnectOps& operator=(const NxTxnReConnectOps&) = delete;

  NxExecutableCollection* GetCollection() const { return collection_.get(); }
  // The operation applied to the collection: its result (an empty
  // collection gives 0).
  int Apply();

 private:
  std::unique_ptr<NxExecutableCollection> collection_;
  std::unique_ptr<NxOperation> operation_;
};

// One saved transaction resource of the base: out of its transaction and
// the base while the base moves, registered again on the new server, where
// its recorded operations are applied again.
class NX_EXPORT NxTxnReConnectContext {
 public:
  NxTxnReConnectContext(NxTransactionResource* resource, NxBaseReConnectContext* owner);
  ~NxTxnReConnectContext();
  NxTxnReConnectContext(const NxTxnReConnectContext&) = delete;
  NxTxnReConnectContext& operator=(const NxTxnReConnectContext&) = delete;

  // Takes the resource out of its transaction and the base without
  // aborting it; with forget set it also loses its transaction.
  int DeregisterReconnectResource(u16 forget);
  // Takes the recorded operation (owned), applied after the ones before.
  void AppendOp(NxTxnReConnectOps* operation);
  // Makes the resource's transaction current and registers its objects in
  // memory with the new server (refreshing them when asked), then applies
  // the recorded operations: ERR_NXC_DISCONNECT as it comes, any other
  // failure ERR_NX_FAILOVER_REGISTER_OBJECTS.
  int RegOneTxOnNewServer();
  int RegCurrentTxOnNewServer(u16 refresh);
  // Drops the recorded operations and destroys a resource taken out of
  // its transaction and never registered again.
  void CleanUp();

  NxBaseReConnectContext* owner;
  NxTransactionResource* resource;
  NxTransaction* transaction = nullptr;  // as it was; null once forgotten
  NxTransResListItem* item = nullptr;    // the root's, which handles name
  bool registered;                       // in a transaction (again)
  std::vector<std::unique_ptr<NxTxnReConnectOps>> operations;
};

class NX_EXPORT NxBaseReConnectContext {
 public:
  explicit NxBaseReConnectContext(NxBase* base);
  ~NxBaseReConnectContext();
  NxBaseReConnectContext(const NxBaseReConnectContext&) = delete;
  NxBaseReConnectContext& operator=(const NxBaseReConnectContext&) = delete;

  // Once: the base's dictionary (linked in the root), the last object id
  // fetched, a bucket map and the stamps of the database.
  int Init();
  // Init, the transaction resources (aborting their levels), the buckets.
  int Collect();
  int CollectUserTransactionResources(u16 abort);
  int CollectOneUserTransactionResource(NxTransaction* transaction,
                                        NxTransactionResource* resource, u16 abort);
  int AbortAllTransactions(NxTransaction* transaction);
  NxTxnReConnectContext* GetTxnContext(NxTransactionResource* resource, u16 create);
  // The saved stamps against the database other reached: negative when it
  // is another database or an older state, WRN_NX_FAILOVER_TRANSACTION_LOST
  // when transactions committed after the save are missing there.
  int checkStamps(NxBase* other) const;
  // After the reopen: the stamps again, the buckets, the objects in memory.
  int ReInstall();
  int RegAllTxOnNewServer();
  // During the reopen: the saved resources join their transactions again.
  int RegisterUserTransactionResources();
  // Takes a kept context back into use.
  int ReUse();
  // Keeps the context for another try on server.
  int SafeForNextTry(u16 ownedByBase, const NxString& server);
  // Closes the saved buckets, destroys the saved resources, disconnects.
  int CleanUp();

  NxBase* base;
  NxClassDict* dictionary = nullptr;
  std::vector<std::unique_ptr<NxTxnReConnectContext>> transactions;
  std::unique_ptr<NxBucketMap> bucketMap;
  NxObjId lastFetched;
  u16 state = NxRECONNECT_IN_USE;
  std::unique_ptr<NxAdminStampData> stampData;
  NxString reconnectServer;

 private:
  bool initialised_ = false;
};

#endif  // NX_INC_NXRECONNECT_H_
