// The client rights kept by the buckets of a database, as the rights
// administration of the local administration reaches them: the bucket of
// a class is opened (created) through the base's object manager and holds
// one right per client. NxLocalAdmin uses this class itself; a test may
// lend it a derived one (NxLocalAdmin::SetBucketRights).
//
// Not thread-safe: callers hold the base's locks.
#ifndef NX_NXCORE_INC_NXBUCKETRIGHTS_H_
#define NX_NXCORE_INC_NXBUCKETRIGHTS_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClient;
class NxClientClassRight;

class NX_EXPORT NxBucketRights {
 public:
  NxBucketRights() = default;
  virtual ~NxBucketRights();
  NxBucketRights(const NxBucketRights&) = delete;
  NxBucketRights& operator=(const NxBucketRights&) = delete;

  // Hands the right to the class's bucket (opened first), which owns it
  // from then on; on an error the right stays the caller's.
  virtual int AddRight(NxBase* base, const NxClassId& cls, NxClientClassRight* right);
  // The client's right in the class's bucket (opened first); null when
  // it has none. 0 or the open's error.
  virtual int GetRight(NxBase* base, const NxClassId& cls, NxClient* client,
                       NxClientClassRight*& right);
  // Removes the client's right from the bucket at a position of the
  // object manager's registry: 0, ERR_NX_RANGE past the last bucket, or
  // the bucket's error.
  virtual int RemoveRight(NxBase* base, short position, NxClient* client);
};

#endif  // NX_NXCORE_INC_NXBUCKETRIGHTS_H_
