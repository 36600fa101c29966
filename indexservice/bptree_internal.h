// Helpers shared by the search, change, check and dump walks of the
// generic B+-tree.
#ifndef NX_INDEXSERVICE_BPTREE_INTERNAL_H_
#define NX_INDEXSERVICE_BPTREE_INTERNAL_H_

#include "indexservice/bptree.h"

namespace nxbpt {

// A node iterator over a node that someone else holds: it neither
// remembers nor forgets the node.
class BorrowedIterator {
 public:
  BorrowedIterator(void* ctx, NxBPTreeNode* node, i32 position) : it_(ctx) {
    it_.Set(node);
    if (node != nullptr && position >= 0) it_.Place(position, 0);
  }
  BorrowedIterator(const BorrowedIterator&) = delete;
  BorrowedIterator& operator=(const BorrowedIterator&) = delete;
  ~BorrowedIterator() { it_.Set(static_cast<NxBPTreeNode*>(nullptr)); }

  NxBPTreeNodeIterator& operator*() { return it_; }
  NxBPTreeNodeIterator* operator->() { return &it_; }
  NxBPTreeNodeIterator* get() { return &it_; }

 private:
  NxBPTreeNodeIterator it_;
};

// What a node search compares of the searched element: its key and, for
// a leaf of type 2 without option 0x200, its data; for secondary nodes its
// data as key.
int ReadSearched(NxBPTreeNode* node, NxVIterator* element, NxVParameter* param, u16 options,
                 const void*& key, const void*& data);

// Calls the node's compare callback with the searched parts against entry
// position; r1 the order of the keys, r2 of the whole elements (negative:
// the searched element sorts before the entry).
int CompareWithEntry(NxBPTreeNode* node, u32 position, NxVIterator* searched, const void* key,
                     const void* data, NxVParameter* nodeParam, int& r1, int& r2);

// Compares the element under source (as the searched side) with entry
// position of node.
int CompareIteratorWithEntry(NxBPTreeNode* node, u32 position, NxVIterator* source,
                             NxVParameter* param, u16 options, NxVParameter* nodeParam, int& r1,
                             int& r2);

// The tree keeps runs of equal elements across nodes: at top level with
// the keys-only bit and bit 0 or 1, inside a secondary structure with bit 1.
inline bool KeepsEqualAcrossNodes(u16 options, bool secondary) {
  if (secondary) return (options & NX_BPT_OPT_DUPLICATES) != 0;
  return (options & NX_BPT_OPT_KEYS_ONLY) != 0 &&
         (options & (NX_BPT_OPT_EQUAL_KEYS | NX_BPT_OPT_DUPLICATES)) != 0;
}

// Copies an entry from one node to another with the given copy mode; the
// target entry must exist.
int CopyEntry(void* ctx, NxBPTreeNode* from, u32 fromPos, NxBPTreeNode* to, u32 toPos, u8 copyMode,
              NxBPTreeParameter* treeParam);

// Moves entry fromPos of from into a new entry toPos of to (copy mode 1),
// then deletes it from from.
int MoveEntry(void* ctx, NxBPTreeNode* from, u32 fromPos, NxBPTreeNode* to, u32 toPos,
              NxBPTreeParameter* treeParam);

// Inserts the element under item as a new entry at position of node.
int InsertItem(void* ctx, NxBPTreeNode* node, u32 position, NxVIterator* item,
               NxVParameter* itemParam, u8 copyMode, NxBPTreeParameter* treeParam);

// Sets the key of entry position to the key under source; a missing key
// counts only at entry 0.
int SetKeyFrom(void* ctx, NxBPTreeNode* node, u32 position, NxBPTreeNodeIterator& source,
               NxBPTreeParameter* treeParam);

// Whether the key under source is present (entry 0 of an inner node may
// have none).
bool HasKey(NxBPTreeNodeIterator& source);

inline NxBPTreeHandleNode HandleOf(NxBPTreeNode* node) {
  NxBPTreeHandleNode h = 0;
  if (node == nullptr || node->GetMyHandleNode(h) < 0) return 0;
  return h;
}

// Cycle detection for walks along handle chains: Seen is true at once when
// the chain leads back to its start, and within a second round for a loop
// further on (Brent's method: no memory per node).
class ChainGuard {
 public:
  explicit ChainGuard(NxBPTreeHandleNode start) : first_(start), mark_(start) {}
  bool Seen(NxBPTreeHandleNode next) {
    if (next == first_ || next == mark_) return true;
    if (++steps_ == limit_) {
      mark_ = next;
      limit_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  NxBPTreeHandleNode first_;
  NxBPTreeHandleNode mark_;
  u32 steps_ = 0;
  u32 limit_ = 2;
};

}  // namespace nxbpt

#endif  // NX_INDEXSERVICE_BPTREE_INTERNAL_H_
