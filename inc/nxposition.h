// Position specs: registered positions in a class's extent or in one of
// its indexes. NxBucketCru is a cursor over a bucket (service kind 0xAA50);
// NxLocalBucketCru is the cursor of an in-process bucket. The index service
// that makes a local cursor keeps its position in the cursor's state
// (NxLocalBucketCruState); the bucket reads only the logical index id.
//
// Not thread-safe: a cursor belongs to the extent, set or query that walks
// it.
#ifndef NX_INC_NXPOSITION_H_
#define NX_INC_NXPOSITION_H_

#include "inc/nxbucketcru_state.h"
#include "inc/nxcomreg.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBaseFilterData;
class NxBucketCru;
class NxIndexSpec;
class NxLocalBucket;
class NxLocalBucketCru;
class NxRemoteBucketCru;
class NxTransactionResource;

class NX_EXPORT NxPositionSpec : public NxComReg {
 public:
  NxPositionSpec(NxBase* base, u16 serviceKind) : NxComReg(base, serviceKind) {}

  virtual NxBucketCru* cast2NxBucketCru() const { return nullptr; }
  virtual NxLocalBucketCru* cast2NxLocalBucketCru() const { return nullptr; }
  virtual NxRemoteBucketCru* cast2NxRemoteBucketCru() const { return nullptr; }
};

class NX_EXPORT NxBucketCru : public NxPositionSpec {
 public:
  explicit NxBucketCru(NxBase* base) : NxPositionSpec(base, NxSERVICE_BUCKET_CURSOR) {}

  // The name stays as the caller gave it: 0.
  int GetName1(NxString& name) override;
  NxBucketCru* cast2NxBucketCru() const override { return const_cast<NxBucketCru*>(this); }
  // Whether a query filter is attached.
  virtual int IsFilter() const = 0;
};

// The cursor of an in-process bucket. Owns its filter; the bucket is
// borrowed and outlives the cursor.
class NX_EXPORT NxLocalBucketCru : public NxBucketCru, public NxLocalBucketCruState {
 public:
  // A cursor on the extent, registered for the resource's transaction.
  NxLocalBucketCru(NxBase* base, NxTransactionResource* resource);
  // The same database, position, index and bucket; no filter, not
  // registered.
  NxLocalBucketCru(const NxLocalBucketCru& other);
  NxLocalBucketCru& operator=(const NxLocalBucketCru&) = delete;
  // Deletes the filter, then unregisters.
  ~NxLocalBucketCru() override;

  NxLocalBucketCru* cast2NxLocalBucketCru() const override {
    return const_cast<NxLocalBucketCru*>(this);
  }
  int IsFilter() const override { return filter != nullptr ? 1 : 0; }

  NxBaseFilterData* filter = nullptr;  // owned
  NxLocalBucket* bucket = nullptr;     // borrowed

  // The spec of the index this cursor walks, as the bucket `heldSpecBucket`
  // last handed it out at its spec generation `heldSpecGeneration` for the
  // index `heldSpecIndexId`: valid while that bucket's generation stands
  // (NxLocalBucket::CursorIndexSpec). Not copied with the cursor.
  NxIndexSpec* heldSpec = nullptr;
  const NxLocalBucket* heldSpecBucket = nullptr;
  u64 heldSpecGeneration = 0;
  i16 heldSpecIndexId = 0;
};

#endif  // NX_INC_NXPOSITION_H_
