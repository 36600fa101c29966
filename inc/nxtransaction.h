// The application transaction: one object that spans every database it
// touches, with one transaction resource per database. So far only the
// look-up the guards use is here, and it finds nothing: the resource list
// comes with the transactions.
//
// Thread-safe as its resource list will be: guarded by its own section.
#ifndef NX_INC_NXTRANSACTION_H_
#define NX_INC_NXTRANSACTION_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"

class NxBase;
class NxTransactionResource;

class NX_EXPORT NxTransaction : private NxMTObj {
 public:
  NxTransaction() = default;
  ~NxTransaction() override;
  NxTransaction(const NxTransaction&) = delete;
  NxTransaction& operator=(const NxTransaction&) = delete;

  virtual NxTransaction* Cast2d_Transaction();

  // The transaction's resource for the base, or null.
  NxTransactionResource* GetResource(const NxBase* base) const;
};

#endif  // NX_INC_NXTRANSACTION_H_
