// The buffer collection's registration door; the chains, the free list and
// the cache ring come with the transactions.
#include "inc/nxbuffercollection.h"

NxBufferCollection::NxBufferCollection(NxThreadMgr* threadMgr, NxTransactionResource* resource,
                                       unsigned short freeListLimit, unsigned maxCachedBufSize)
    : threadMgr_(threadMgr),
      resource_(resource),
      freeListLimit_(freeListLimit),
      maxCachedBufSize_(maxCachedBufSize) {}

NxBufferCollection::~NxBufferCollection() = default;

NxBufInfo* NxBufferCollection::Register(NxObjId& /*id*/, int /*level*/, unsigned short& found,
                                        unsigned /*dataSize*/, unsigned short /*mode*/) {
  found = 0;
  return nullptr;
}

void NxBufferCollection::Release(NxBufInfo* /*info*/) {}
