// The buffer collection of a transaction resource: the shared records
// (NxBufInfo) that the transaction holds for the objects of one database,
// one chain per object id ordered by nesting level. Registering an object
// answers the record to use at a level and counts a link on it; releasing
// takes the link off and frees or recycles the record when none is left.
//
// So far only the registration door exists: Register answers no record and
// Release does nothing until the transactions fill them in; tests derive
// their own collections.
//
// Thread-safe: every change runs under critical section 8 (NxCS_BUFFER_COLL)
// of the thread manager; waiting for another thread's record happens after
// leaving it.
#ifndef NX_INC_NXBUFFERCOLLECTION_H_
#define NX_INC_NXBUFFERCOLLECTION_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBufInfo;
class NxObjId;
class NxThreadMgr;
class NxTransactionResource;

// Registration modes (the mode argument of NxPersClassBuffer::Register).
#define NxBC_MODE_DELETE 0u      // also a record marked deleted
#define NxBC_MODE_COPY 1u        // a new level copies the lower level's record
#define NxBC_MODE_WRITE 2u       // a new record to write; also a deleted one
#define NxBC_MODE_READ 4u        // a record to read
#define NxBC_MODE_PRELOADED 16u  // as 4, for preloaded records

class NX_EXPORT NxBufferCollection {
 public:
  NxBufferCollection(NxThreadMgr* threadMgr, NxTransactionResource* resource,
                     unsigned short freeListLimit, unsigned maxCachedBufSize);
  virtual ~NxBufferCollection();
  NxBufferCollection(const NxBufferCollection&) = delete;
  NxBufferCollection& operator=(const NxBufferCollection&) = delete;

  // The record of id at level (made when there is none), with one more
  // link; found is 1 when it already holds data. Null when refused.
  virtual NxBufInfo* Register(NxObjId& id, int level, unsigned short& found, unsigned dataSize,
                              unsigned short mode);
  // Takes one link off the record.
  virtual void Release(NxBufInfo* info);

  NxThreadMgr* GetThreadMgr() const { return threadMgr_; }
  NxTransactionResource* GetResource() const { return resource_; }

 protected:
  NxThreadMgr* threadMgr_;            // not owned; its section 8 guards the collection
  NxTransactionResource* resource_;   // the owning resource
  u16 freeListLimit_;
  u32 maxCachedBufSize_;
};

#endif  // NX_INC_NXBUFFERCOLLECTION_H_
