// What the filtered walks of query processing share: the configured
// number of steps between two turns given to other threads, and the step
// counter that decides when the turn is due.
#ifndef NX_NXCORE_INC_NXQFILTERWALK_H_
#define NX_NXCORE_INC_NXQFILTERWALK_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// "filteredSeekConcurrency" and "subRefQueryConcurrency" (default 128),
// re-read when the configuration changed.
NX_EXPORT int NxFilteredSeekConcurrency();
NX_EXPORT int NxSubRefQueryConcurrency();

// Counts the steps of one walk: Step answers true after every n-th step
// (n below 1 counts as 1), so a turn is given at a steady rate whatever
// the configured value.
class NX_EXPORT NxReleaseEvery {
 public:
  explicit NxReleaseEvery(int n) : every_(n < 1 ? 1u : static_cast<u32>(n)) {}
  bool Step() {
    ++steps_;
    if (++sinceLast_ < every_) return false;
    sinceLast_ = 0;
    return true;
  }
  u32 Steps() const { return steps_; }

 private:
  u32 every_;
  u32 steps_ = 0;
  u32 sinceLast_ = 0;
};

class NxIndexSpec;
class NxLocalBucket;
class NxLocalBucketCru;
class NxTypeMgr;
class NxRef;

// The key by which an index on a reference member looks a reference up:
// its stored form. The length stored.
u32 NxStoredRefKey(NxTypeMgr* types, const NxRef& ref, u8* key);

// The entries of one reference in an index on a reference member, as a
// sub-reference look-up walks them: `key` holds the reference in stored
// form (refLength bytes). In a compound index the reference leads a longer
// key, and its entries are those whose key starts with it; `seen` (of
// seenSize bytes) receives each entry's key. An entry is the reference's
// when it names the same object: the block part of a stored object id
// takes no part.
// NxFirstOfRefKey puts the cursor on the first entry, with its object in
// `found`: 0, ERR_NX_KEY_NOT_FOUND when there is none, or the failure.
int NxFirstOfRefKey(NxLocalBucket* bucket, NxIndexSpec* spec, NxLocalBucketCru* cursor, bool compound, const u8* key,
                    u32 refLength, NxRef& found, u8* seen, u32 seenSize);
// NxNextOfRefKey moves to the next entry of the reference: 0, ERR_NX_RANGE
// (or ERR_NX_KEY_NOT_FOUND) past the last, or the failure.
int NxNextOfRefKey(NxLocalBucket* bucket, NxIndexSpec* spec, NxLocalBucketCru* cursor, bool compound, const u8* key,
                   u32 refLength, NxRef& found, u8* seen, u32 seenSize);

#endif  // NX_NXCORE_INC_NXQFILTERWALK_H_
