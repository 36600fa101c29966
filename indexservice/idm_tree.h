// The duplicate tree of one key's data: a generic B+-tree whose leaves are
// duplicate nodes and whose inner nodes are IndDupObj nodes, all records of
// the index file reached through the index's node cache. Built on the
// stack for one operation from the index and the root's record number; the
// root keeps its record number for the tree's life (the generic tree
// exchanges node contents when it grows or shrinks at the top).
//
// Inner levels count down from 254 as the tree grows; leaves are level
// 255.
//
// Not thread-safe: one operation's object; the index's owner serialises
// access to the stored tree.
#ifndef NX_INDEXSERVICE_IDM_TREE_H_
#define NX_INDEXSERVICE_IDM_TREE_H_

#include "indexservice/bptree.h"
#include "sys/nxplatform.h"

class idxmgm_t;

// The option word of a duplicate tree: leaves compare keys alone, and
// equal data may stand side by side when the index allows them.
constexpr u16 kIdmTreeOptions = NX_BPT_OPT_KEYS_ONLY;

class IDMBPTree : public NxBPTree {
 public:
  // index is borrowed for the tree's life; root 0 is an empty tree.
  IDMBPTree(idxmgm_t* index, u32 root);

  // Type index 0: an inner node one level above nodeClass (oneLevelUp) or
  // beside it; 1: a duplicate node. Both are stored at once so that they
  // own a record number. -514 for another type.
  NxBPTreeNode* CreateNode(void* ctx, NxBPTreeTypeNode type, u8 nodeClass, u16 oneLevelUp,
                           int& result) override;
  // The node of a record; handle 0 gives -1802.
  NxBPTreeNode* GetNode(void* ctx, NxBPTreeHandleNode& handle, u16 secondary, int& result) override;
  // The index's check point: -1715 once the storage transaction is too
  // large.
  int ClearPending(void* ctx) override;

  idxmgm_t* Index() const { return index_; }
  u32 LeafCapacity() const;
  u32 InnerCapacity() const;

 private:
  idxmgm_t* index_;
};

class IDMBPTreeIterator : public NxBPTreeIterator {
 public:
  IDMBPTreeIterator(void* ctx, IDMBPTree* tree);

  // An estimate of the iterator's place in the tree from its node stack: 0
  // when the iterator is not placed.
  int CalcEstimatedPosition(u32& position);

 private:
  IDMBPTree* tree_;
};

#endif  // NX_INDEXSERVICE_IDM_TREE_H_
