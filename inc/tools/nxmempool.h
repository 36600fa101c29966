// A pool of fixed-size nodes carved from buffers of about 4 KB. Nodes
// given back wait on a free list (one small record each) and are handed
// out again first, most recent first. Buffers are freed only by
// DeallocateBuffers or the destructor.
//
// Not thread-safe; the pool belongs to its owner.
#ifndef NX_INC_TOOLS_NXMEMPOOL_H_
#define NX_INC_TOOLS_NXMEMPOOL_H_

#include "nxexport.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxMemPool {
 public:
  explicit NxMemPool(u32 nodeSize);
  NxMemPool(const NxMemPool&) = delete;
  NxMemPool& operator=(const NxMemPool&) = delete;
  ~NxMemPool();

  // A node, or null when no memory is left.
  void* GetNode();
  void PutNode(void* node);
  // Adds a buffer of max(4096 / node size, 1) nodes and makes it current;
  // false when no memory is left.
  bool AddNewBuffer();
  // Frees every buffer and free-list record; the pool is then empty.
  void DeallocateBuffers();

  u32 FreeListLength() const;
  // Slots left in the current buffer.
  u32 NodesAvailable() const;

  u32 GetNodeSize() const { return nodeSize_; }
  u32 GetBuffersAdded() const { return buffersAdded_; }
  u32 GetBuffersReleased() const { return buffersReleased_; }
  u32 GetNodesHandedOut() const { return nodesHandedOut_; }
  u32 GetNodesGivenBack() const { return nodesGivenBack_; }

 private:
  struct Record {
    Record* next;
    void* item;  // a buffer or a given-back node
  };

  Record* buffers_ = nullptr;
  Record* freeList_ = nullptr;
  char* cursor_ = nullptr;  // last slot handed out in the current buffer
  char* lastSlot_ = nullptr;
  u32 nodeSize_;
  u32 buffersAdded_ = 0;
  u32 buffersReleased_ = 0;
  u32 nodesHandedOut_ = 0;
  u32 nodesGivenBack_ = 0;
};

#endif  // NX_INC_TOOLS_NXMEMPOOL_H_
