// Transaction models: the options with which a transaction is made. An
// application hands an NxTransactionModelSpec (or, with a default lock and
// watch, an NxODMG_ModellSpec) to its transaction; every transaction
// resource carries the options as an NxTransactionModelDesc, whose bits the
// kernel consults.
//
// Not thread-safe: plain values owned by a transaction or a resource.
#ifndef NX_INC_NXTXNMODEL_H_
#define NX_INC_NXTXNMODEL_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxLockDesc;
class NxLockSpec;
class NxODMG_ModellSpec;
class NxTransaction;
class NxWatchDesc;
class NxWatchSpec;

// Model flags: the same bits in the specification and in the description.
// Applications pass them to the transaction: their values are fixed.
#define NX_TXN_PROPS_NO_REALLY_FORGET 0x00000001u    // a drop keeps registrations unless forced
#define NX_TXN_PROPS_NO_LKW_COUNT 0x00000002u        // lock and watch counting off
#define NX_TXN_PROPS_ODMG_LOCK 0x00000004u           // a default lock specification is present
#define NX_TXN_PROPS_ODMG_WATCH 0x00000008u          // a default watch specification is present
#define NX_TXN_PROPS_NO_IMPLICIT_NESTING 0x00000010u // no implicit nesting around single writes
#define NX_TXN_PROPS_NO_SHADOW 0x00000020u           // no shadow indexes
#define NX_TXN_PROPS_NO_IMPLICIT_POINTERS 0x00000040u // no implicit loading
#define NX_TXN_PROPS_ALLOW_BATCH_NESTING 0x00000080u // batch nesting allowed
#define NX_TXN_PROPS_RC_SAVEFILTER 0x00000100u       // save the filter for reconnect
#define NX_TXN_PROPS_RC_SAVE_MASK 0x0000FF00u        // the reconnect save bits as a whole
#define NX_TXN_PROPS_NO_LOST_UPDATES 0x00010000u     // optimistic
#define NX_TXN_PROPS_START_STAMP 0x00020000u         // fetch the start stamp at registration
#define NX_TXN_PROPS_TIME_STAMP_MS 0x00040000u       // fetch the time stamp (ms) at registration
#define NX_TXN_PROPS_STORAGE_CLUSTERING 0x00080000u  // storage clustering (server bases)
#define NX_TXN_PROPS_LOGIN 0x40000000u               // a login is under way: no authorization
#define NX_TXN_PROPS_SERVER_INTERNAL 0x80000000u     // internal transaction of the server

class NX_EXPORT NxTransactionModelSpec {
 public:
  explicit NxTransactionModelSpec(unsigned flags = 0) : flags_(flags) {}
  NxTransactionModelSpec(const NxTransactionModelSpec&) = default;
  NxTransactionModelSpec& operator=(const NxTransactionModelSpec&) = default;
  virtual ~NxTransactionModelSpec();
  // Null here; the ODMG specification answers itself.
  virtual NxODMG_ModellSpec* cast2NxODMG_ModellSpec();

  // A nonzero argument sets the option's bit, 0 clears it; 0.
  int SetOptimistic(unsigned short on) { return SetBit(NX_TXN_PROPS_NO_LOST_UPDATES, on); }
  int SetSaveFilterForReconnect(unsigned short on) { return SetBit(NX_TXN_PROPS_RC_SAVEFILTER, on); }
  int DisableShadowIndexes(unsigned short on) { return SetBit(NX_TXN_PROPS_NO_SHADOW, on); }
  int DisableImplicitNesting(unsigned short on) {
    return SetBit(NX_TXN_PROPS_NO_IMPLICIT_NESTING, on);
  }
  int DisableLockAndWatchCounting(unsigned short on) {
    return SetBit(NX_TXN_PROPS_NO_LKW_COUNT, on);
  }
  int EnableStartStampRetrieval(unsigned short on) { return SetBit(NX_TXN_PROPS_START_STAMP, on); }
  int EnableTimeStampRetrievalInMS(unsigned short on) {
    return SetBit(NX_TXN_PROPS_TIME_STAMP_MS, on);
  }
  void SetNoImplicitLoading() { flags_ |= NX_TXN_PROPS_NO_IMPLICIT_POINTERS; }
  unsigned short IsStartStampRetrievalEnabled() const {
    return (flags_ & NX_TXN_PROPS_START_STAMP) != 0 ? 1 : 0;
  }
  unsigned short IsTimeStampRetrievalInMSEnabled() const {
    return (flags_ & NX_TXN_PROPS_TIME_STAMP_MS) != 0 ? 1 : 0;
  }

  unsigned GetFlags() const { return flags_; }

 protected:
  int SetBit(unsigned bit, unsigned short on) {
    flags_ = on != 0 ? (flags_ | bit) : (flags_ & ~bit);
    return 0;
  }

  u32 flags_;
};

// A model with a default lock and watch specification. Owns both.
class NX_EXPORT NxODMG_ModellSpec : public NxTransactionModelSpec {
 public:
  // Takes ownership of lock and watch (either may be null); adds
  // NX_TXN_PROPS_ODMG_LOCK and NX_TXN_PROPS_ODMG_WATCH for those given.
  NxODMG_ModellSpec(unsigned flags, const NxLockSpec* lock, const NxWatchSpec* watch);
  ~NxODMG_ModellSpec() override;
  NxODMG_ModellSpec(const NxODMG_ModellSpec&) = delete;
  NxODMG_ModellSpec& operator=(const NxODMG_ModellSpec&) = delete;
  NxODMG_ModellSpec* cast2NxODMG_ModellSpec() override;

  const NxLockSpec* GetLockSpec() const { return lock_; }
  const NxWatchSpec* GetWatchSpec() const { return watch_; }

 private:
  const NxLockSpec* lock_;    // owned
  const NxWatchSpec* watch_;  // owned
};

// The options a resource carries, with descriptions of the default lock
// and watch. Owns both descriptions.
class NX_EXPORT NxTransactionModelDesc {
 public:
  explicit NxTransactionModelDesc(unsigned modelFlags) : flags(modelFlags) {}
  // The specification's flags; a lock description (owner t, client -3)
  // and a watch description (owner t) for the specifications it holds.
  NxTransactionModelDesc(const NxODMG_ModellSpec& spec, const NxTransaction* t);
  ~NxTransactionModelDesc();
  NxTransactionModelDesc(const NxTransactionModelDesc&) = delete;
  NxTransactionModelDesc& operator=(const NxTransactionModelDesc&) = delete;

  // The owner of both descriptions that are present.
  void SetOwner(const NxTransaction* t);
  bool Has(unsigned bits) const { return (flags & bits) != 0; }
  bool HasAll(unsigned bits) const { return (flags & bits) == bits; }

  u32 flags;
  NxLockDesc* lockDesc = nullptr;    // owned
  NxWatchDesc* watchDesc = nullptr;  // owned
};

#endif  // NX_INC_NXTXNMODEL_H_
