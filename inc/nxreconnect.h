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
class NxTransaction;
class NxTransactionResource;
class NxTransResListItem;
struct NxAdminStampData;
class NxBaseReConnectContext;

// States of a context.
constexpr u16 NxRECONNECT_IN_USE = 0;        // in use or consumed
constexpr u16 NxRECONNECT_KEPT = 1;          // kept for another try
constexpr u16 NxRECONNECT_KEPT_BY_BASE = 3;  // kept, and the base deletes it

// One saved transaction resource of the base: out of its transaction and
// the base while the base moves, registered again on the new server.
class NX_EXPORT NxTxnReConnectContext {
 public:
  NxTxnReConnectContext(NxTransactionResource* resource, NxBaseReConnectContext* owner);
  ~NxTxnReConnectContext();
  NxTxnReConnectContext(const NxTxnReConnectContext&) = delete;
  NxTxnReConnectContext& operator=(const NxTxnReConnectContext&) = delete;

  // Takes the resource out of its transaction and the base without
  // aborting it; with forget set it also loses its transaction.
  int DeregisterReconnectResource(u16 forget);
  // Makes the resource's transaction current and registers its objects in
  // memory with the new server, refreshing them.
  int RegOneTxOnNewServer();
  int RegCurrentTxOnNewServer(u16 refresh);
  // Destroys a resource that was never registered again.
  void CleanUp();

  NxBaseReConnectContext* owner;
  NxTransactionResource* resource;
  NxTransaction* transaction = nullptr;  // as it was; null once forgotten
  NxTransResListItem* item = nullptr;    // the root's, which handles name
  bool registered = false;               // in a transaction again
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
