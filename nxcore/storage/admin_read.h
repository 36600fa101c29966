// Helpers shared by the local administration's read and lock paths.
#ifndef NX_NXCORE_STORAGE_ADMIN_READ_H_
#define NX_NXCORE_STORAGE_ADMIN_READ_H_

#include <optional>

#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjid.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxClientAttrRight;
class NxClientInfo;
class NxLocalBucket;
class NxMetaClass;
class NxPersClassBuffer;
class NxRights;
class NxTLS;
class NxTransaction;
class NxTransactionResource;

namespace nx_read {

// The lock and watch descriptors of one request, built on the caller's
// stack from its specifications: a lock only when one is given and its
// mode is not NxLK_NONE, a watch only when one is given with a mode.
class Descriptors {
 public:
  Descriptors(const NxLockSpec* lock, const NxWatchSpec* watch, const NxTransaction* owner,
              u16 client, const NxRef& watched);
  // Whether the spec asks for a lock (a lock descriptor is made for it).
  static bool AsksLock(const NxLockSpec* lock);
  NxLockDesc* Lock() { return lock_ ? &*lock_ : nullptr; }
  NxWatchDesc* Watch() { return watch_ ? &*watch_ : nullptr; }
  // Either reaches the referenced objects too.
  bool HasDepth() const {
    return (lock_ && lock_->depth != NxFLAT) || (watch_ && watch_->depth != NxFLAT);
  }

 private:
  // Made only when asked for: a plain read, the common one, asks for none.
  std::optional<NxLockDesc> lock_;
  std::optional<NxWatchDesc> watch_;
};

// What the access test of a read answered (its code is 0, or
// ERR_NX_NO_PERMISSION with an attribute-dependent right to decide per
// object), handed to the read so that it does not test again.
struct TestedAccess {
  NxClientAttrRight* attribute;
  const NxRights* rights;
  NxLocalBucket* bucket;  // the bucket the test ran on
  u16 classNumber;        // the reference's class number the bucket was found for
};

// cls is the class numbered baseNumber or derives from it (every class
// derives from class 0).
bool DerivesFrom(NxMetaClass* cls, u16 baseNumber);

// Registers the object's shared record for a buffer that holds none yet
// (filled becomes 1 when the transaction holds the record already);
// ERR_NX_ALREADY_DELETED when none can be had.
// plain: nothing of the read outlives it, so a buffer that reads alone
// (NxPersClassBuffer::ReadsAlone) may take a record of its own.
int RegisterRecord(NxPersClassBuffer* buffer, const NxRef& ref, u16& filled, bool plain = false);

// Frees the owner wait on the shared record of a buffer that the caller
// did not hand in filled.
void ReleaseOwnerWait(NxPersClassBuffer* buffer, u16 filled, NxTLS* tls);

// The key "extractBehavior", read once per process (0 when missing).
int ExtractBehavior();

// Whether a sub-object entry with the queue's flags carries a lock or
// watch of the depth on to the object it references.
bool GoesOn(NxDepthMode depth, u32 entryFlags);

// Stores the object's rights into its client record unless it holds them:
// the bucket's rights, or with an attribute-dependent right those its
// conditions grant on the object (the record may be read while they are
// evaluated). 0, or the evaluation's error (the record then holds none).
int StoreObjectRights(NxTransactionResource* resource, const NxRef& ref, NxClientInfo* client,
                      const NxRights& bucketRights, NxClientAttrRight* attribute);

}  // namespace nx_read

#endif  // NX_NXCORE_STORAGE_ADMIN_READ_H_
