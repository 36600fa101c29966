// The application transaction: one object that spans every database it
// touches, with one transaction resource per database. So far only the
// look-up the guards use is here, and it finds nothing: the resource list
// comes with the transactions.
//
// Locks, watches and descriptors name their owner by the transaction's
// serial number, never by its address: a new transaction may be made at the
// address of one that ended.
//
// Thread-safe as its resource list will be: guarded by its own section.
#ifndef NX_INC_NXTRANSACTION_H_
#define NX_INC_NXTRANSACTION_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxObjectSpace;
class NxTransactionResource;

// The properties a resource is made with: its form (shadow 1, batch 0),
// refresh on abort and its check point.
struct NxTransProps {
  u16 shadow = 1;
  u16 refreshOnAbort = 0;
  u16 checkPoint = 0;
};

// A transaction's serial number: unique in the process and never reused;
// 0 names no transaction.
using NxTransactionSerial = u64;

class NX_EXPORT NxTransaction : private NxMTObj {
 public:
  // Takes the next serial number of the process.
  NxTransaction();
  ~NxTransaction() override;
  NxTransaction(const NxTransaction&) = delete;
  NxTransaction& operator=(const NxTransaction&) = delete;

  virtual NxTransaction* Cast2d_Transaction();

  // The transaction's resource for the base, or null.
  NxTransactionResource* GetResource(const NxBase* base) const;

  // A resource of the form the properties ask for, on the base and the
  // object space; null until the shadow and batch forms exist.
  static NxTransactionResource* MakeResource(NxBase* base, NxTransProps* props,
                                             NxObjectSpace* space);
  // Takes the resource out of the transaction (and destroys it with
  // deleteIt); ERR_NX_NOT_IMPL until the transaction keeps its resources.
  int DeregisterResource(NxTransactionResource* resource, unsigned short deleteIt,
                         unsigned short keepHandle);

  NxTransactionSerial GetSerial() const { return serial_; }

 private:
  const NxTransactionSerial serial_;
};

// The owner of a lock, a watch or a client record: the transaction's
// serial number, with the transaction's address kept for reports only.
// Two owners are the same when their serials are; the null owner (no
// transaction) is serial 0.
class NxTransactionOwner {
 public:
  NxTransactionOwner() = default;
  NxTransactionOwner(const NxTransaction* t)  // NOLINT: an owner is set from a transaction
      : transaction_(const_cast<NxTransaction*>(t)), serial_(t ? t->GetSerial() : 0) {}
  NxTransactionOwner& operator=(const NxTransaction* t) { return *this = NxTransactionOwner(t); }
  NxTransactionOwner(const NxTransactionOwner&) = default;
  NxTransactionOwner& operator=(const NxTransactionOwner&) = default;

  // Whether the live transaction `t` (or null) is this owner. Never reads
  // the recorded address.
  bool IsOwnedBy(const NxTransaction* t) const { return serial_ == (t ? t->GetSerial() : 0); }
  bool operator==(const NxTransactionOwner& o) const { return serial_ == o.serial_; }
  bool operator!=(const NxTransactionOwner& o) const { return serial_ != o.serial_; }
  bool IsNull() const { return serial_ == 0; }
  NxTransactionSerial GetSerial() const { return serial_; }
  // The address recorded with the owner. REQUIRES: the owner transaction
  // is known to be alive (IsOwnedBy of a live transaction was true).
  NxTransaction* GetTransaction() const { return transaction_; }

 private:
  NxTransaction* transaction_ = nullptr;
  NxTransactionSerial serial_ = 0;
};

#endif  // NX_INC_NXTRANSACTION_H_
