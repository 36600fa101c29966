// The reconnect context of a client base: what a base had (its buckets, its
// open transaction resources, the operations to replay) saved while it is
// reconnected to its or another server. Owned by whoever made it: the caller
// of the reconnect, or the base's implementation while a context waits for
// another try (then its state is not 0, and its destructor clears the
// implementation's pointer to it).
//
// The saving and replaying come with the database handle's reconnect; so
// far a context holds its base and its state. Not thread-safe.
#ifndef NX_INC_NXRECONNECT_H_
#define NX_INC_NXRECONNECT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;

// States of a context.
constexpr u16 NxRECONNECT_IN_USE = 0;        // in use or consumed
constexpr u16 NxRECONNECT_KEPT = 1;          // kept for another try
constexpr u16 NxRECONNECT_KEPT_BY_BASE = 3;  // kept, and the base deletes it

class NX_EXPORT NxBaseReConnectContext {
 public:
  explicit NxBaseReConnectContext(NxBase* base);
  ~NxBaseReConnectContext();
  NxBaseReConnectContext(const NxBaseReConnectContext&) = delete;
  NxBaseReConnectContext& operator=(const NxBaseReConnectContext&) = delete;

  // Registers the transaction resources of the user's transactions with
  // the reopened base. ERR_NX_NOT_IMPL until reconnecting is built.
  int RegisterUserTransactionResources();

  NxBase* base;
  u16 state = NxRECONNECT_IN_USE;
};

#endif  // NX_INC_NXRECONNECT_H_
