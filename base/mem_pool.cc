/*
 * Hands out nodes of one size from buffers of about 4 KB, or of one node if nodes are larger.
 * GetNode takes given-back nodes first, then the next slot of the newest buffer, then adds a
 * buffer. Separately allocated records link both the buffers and the given-back nodes, so the pool
 * writes nothing into a node. Node memory is freed only when all buffers go.
 */
#include "tools/nxmempool.h"

#include <cstdlib>

#include "tools/nxmemory.h"

namespace {

constexpr u32 kBufferBytes = 4096;

void* Allocate(size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) NxCallMemoryHandler(static_cast<unsigned long>(bytes));
  return block;
}

}  // namespace

NxMemPool::NxMemPool(u32 nodeSize) : nodeSize_(nodeSize != 0 ? nodeSize : 1) {}

NxMemPool::~NxMemPool() { DeallocateBuffers(); }

void* NxMemPool::GetNode() {
  ++nodesHandedOut_;
  if (freeList_ != nullptr) {
    Record* record = freeList_;
    void* node = record->item;
    freeList_ = record->next;
    std::free(record);
    return node;
  }
  // cursor_ is the slot handed out last, not the next free one, so reaching lastSlot_ means the
  // buffer is used up.
  if (cursor_ == nullptr || cursor_ == lastSlot_) {
    if (!AddNewBuffer()) {
      --nodesHandedOut_;
      return nullptr;
    }
    return cursor_;
  }
  cursor_ += nodeSize_;
  return cursor_;
}

// Give a node back only once: a second record for it would hand it out twice.
void NxMemPool::PutNode(void* node) {
  if (node == nullptr) return;
  auto* record = static_cast<Record*>(Allocate(sizeof(Record)));
  if (record == nullptr) return;  // the node stays unused until the buffers go
  ++nodesGivenBack_;
  record->item = node;
  record->next = freeList_;
  freeList_ = record;
}

bool NxMemPool::AddNewBuffer() {
  u32 nodes = kBufferBytes / nodeSize_;
  if (nodes == 0) nodes = 1;
  auto* record = static_cast<Record*>(Allocate(sizeof(Record)));
  if (record == nullptr) return false;
  char* buffer = static_cast<char*>(Allocate(size_t{nodes} * nodeSize_));
  if (buffer == nullptr) {
    std::free(record);
    return false;
  }
  record->item = buffer;
  record->next = buffers_;
  buffers_ = record;
  cursor_ = buffer;  // its first slot is handed out at once
  // Nodes of 24 bytes give 170 per buffer, and the last slot starts at 169 * 24 = 4056.
  lastSlot_ = buffer + size_t{nodes - 1} * nodeSize_;
  ++buffersAdded_;
  return true;
}

void NxMemPool::DeallocateBuffers() {
  while (buffers_ != nullptr) {
    Record* next = buffers_->next;
    std::free(buffers_->item);
    std::free(buffers_);
    buffers_ = next;
    ++buffersReleased_;
  }
  // Given-back nodes lie inside the buffers just freed, so only their records remain to be freed.
  while (freeList_ != nullptr) {
    Record* next = freeList_->next;
    std::free(freeList_);
    freeList_ = next;
  }
  cursor_ = nullptr;
  lastSlot_ = nullptr;
}

u32 NxMemPool::FreeListLength() const {
  u32 n = 0;
  for (const Record* r = freeList_; r != nullptr; r = r->next) ++n;
  return n;
}

// Counts the untouched slots of the newest buffer, without the given-back nodes.
u32 NxMemPool::NodesAvailable() const {
  if (cursor_ == nullptr) return 0;
  return static_cast<u32>((lastSlot_ - cursor_) / nodeSize_);
}
