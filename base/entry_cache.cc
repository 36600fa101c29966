/*
 * Hands out fixed-size entries carved from larger heap blocks, so that most requests need no heap
 * call. GetEntry first reuses a put-back entry, then carves the current block from its top end
 * down, then starts a spare or new block. Blocks in use and spare blocks form two chains; lowest_
 * is the offset of the entry carved last from the newest block, and the blocks behind it are full.
 * Blocks are freed only in Clear, which ends the life of all entries.
 */
#include "tools/nxentrycache.h"

#include "tools/nxmemory.h"

#include <cstdlib>
#include <cstring>

namespace {

// A block with its link stays within about 2 KB.
constexpr u32 kBlockBudget = 2041;
// A put-back entry holds the free-list link in its first 8 bytes.
constexpr u32 kMinEntrySize = 8;

}  // namespace

struct NxEntryCache::Block {
  Block* next;  // 8-byte link; the entries follow
};
static_assert(sizeof(void*) == 8, "block links are 8 bytes");

NxEntryCache::NxEntryCache(u32 entrySize, u32 perBlock, u16 alignment) {
  Init(entrySize, perBlock, alignment);
}

NxEntryCache::NxEntryCache(const NxEntryCache& other)
    : entrySize_(other.entrySize_), perBlock_(other.perBlock_), alignment_(other.alignment_) {}

NxEntryCache::~NxEntryCache() { Clear(); }

void NxEntryCache::Init(u32 entrySize, u32 perBlock, u16 alignment) {
  Clear();
  if (entrySize < kMinEntrySize) entrySize = kMinEntrySize;
  if (alignment > 1) entrySize = (entrySize + alignment - 1) / alignment * alignment;
  if (perBlock == 0) {
    // An entry size of 12 with alignment 8 has become 16, so 2041 / 16 gives 127 entries: 2032
    // bytes plus the link.
    perBlock = kBlockBudget / entrySize;
    if (perBlock == 0) perBlock = 1;
  }
  entrySize_ = entrySize;
  perBlock_ = perBlock;
  alignment_ = alignment;
}

char* NxEntryCache::EntriesOf(Block* block) const {
  return reinterpret_cast<char*>(block) + sizeof(Block);
}

void* NxEntryCache::GetEntry() {
  if (freeEntries_ != nullptr) {
    void* entry = freeEntries_;
    // Entries need not be pointer-aligned: the link is copied bytewise.
    std::memcpy(&freeEntries_, entry, sizeof(void*));
    return entry;
  }
  if (current_ != nullptr && lowest_ > 0) {
    lowest_ -= entrySize_;
    return EntriesOf(current_) + lowest_;
  }
  Block* block = freeBlocks_;
  if (block != nullptr) {
    freeBlocks_ = block->next;
  } else {
    const u64 bytes = u64{entrySize_} * perBlock_ + sizeof(Block);
    block = static_cast<Block*>(std::malloc(bytes));
    if (block == nullptr) {
      NxCallMemoryHandler(static_cast<unsigned long>(bytes));
      return nullptr;
    }
  }
  block->next = current_;
  if (current_ == nullptr) lastInUse_ = block;
  current_ = block;
  lowest_ = (perBlock_ - 1) * entrySize_;
  return EntriesOf(block) + lowest_;
}

// Takes back the entry carved last, not one reused from the free list. A block emptied this way
// becomes a spare.
void* NxEntryCache::UngetEntry() {
  if (current_ == nullptr) return nullptr;
  void* entry = EntriesOf(current_) + lowest_;
  lowest_ += entrySize_;
  if (lowest_ == perBlock_ * entrySize_) {
    Block* empty = current_;
    current_ = empty->next;
    if (current_ == nullptr) lastInUse_ = nullptr;
    empty->next = freeBlocks_;
    freeBlocks_ = empty;
    lowest_ = 0;  // the next block in use is full
  }
  return entry;
}

void NxEntryCache::PutEntry(void* entry) {
  if (entry == nullptr) return;
  std::memcpy(entry, &freeEntries_, sizeof(void*));
  freeEntries_ = entry;
}

void NxEntryCache::UngetAllEntries() {
  freeEntries_ = nullptr;
  if (current_ != nullptr) {
    // lastInUse_ is the end of the chain in use, so all its blocks join the spares without a walk.
    lastInUse_->next = freeBlocks_;
    freeBlocks_ = current_;
  }
  current_ = nullptr;
  lastInUse_ = nullptr;
  lowest_ = 0;
}

void NxEntryCache::Clear() {
  UngetAllEntries();
  while (freeBlocks_ != nullptr) {
    Block* next = freeBlocks_->next;
    std::free(freeBlocks_);
    freeBlocks_ = next;
  }
}
