// Block allocator of fixed-size entries. Entries are handed out from blocks
// of about 2 KB, from the top of a block downwards, and given back either in
// strict stack order (UngetEntry) or one by one in any order (PutEntry,
// which keeps them on a free list for the next GetEntry).
//
// Each block begins with an 8-byte link to the next block, followed by the
// entries. Blocks that become empty are kept for reuse until Clear.
//
// Not thread-safe; a cache belongs to its owner.
#ifndef NX_INC_TOOLS_NXENTRYCACHE_H_
#define NX_INC_TOOLS_NXENTRYCACHE_H_

#include "nxexport.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxEntryCache {
 public:
  // perBlock 0 chooses as many entries as fit in about 2 KB (at least 1).
  NxEntryCache(u32 entrySize, u32 perBlock, u16 alignment);
  // An empty cache with the same parameters.
  NxEntryCache(const NxEntryCache& other);
  NxEntryCache& operator=(const NxEntryCache&) = delete;
  ~NxEntryCache();

  // Releases everything, then sets the parameters: the entry size is at
  // least 8 and, for an alignment above 1, a multiple of it.
  void Init(u32 entrySize, u32 perBlock, u16 alignment);

  // A free entry, or null when no block could be allocated.
  void* GetEntry();
  // Gives back the entry most recently handed out from the current block
  // and returns its address; null when no block is in use.
  void* UngetEntry();
  // Gives back one entry handed out earlier, in any order.
  void PutEntry(void* entry);
  // Gives back every entry; the blocks are kept for reuse.
  void UngetAllEntries();
  // Gives back every entry and frees every block.
  void Clear();

  u32 GetEntrySize() const { return entrySize_; }
  u32 GetEntriesPerBlock() const { return perBlock_; }

 private:
  struct Block;
  char* EntriesOf(Block* block) const;

  void* freeEntries_ = nullptr;  // single entries given back; each holds the next link
  Block* current_ = nullptr;     // head of the blocks in use
  Block* lastInUse_ = nullptr;   // tail of the blocks in use
  u32 lowest_ = 0;  // offset of the lowest handed-out entry in current_; 0: block full
  u32 entrySize_ = 0;
  Block* freeBlocks_ = nullptr;
  u32 perBlock_ = 0;
  u16 alignment_ = 0;
};

#endif  // NX_INC_TOOLS_NXENTRYCACHE_H_
