// The two read-only walks over a whole tree: the consistency check, which
// reports every fault as a text to the tree's report object, and the dump,
// which hands every node and entry in tree order to the Out hooks. Chains of
// right handles that lead back to a node already met end both walks.
#include <cstdarg>
#include <cstdio>

#include "indexservice/bptree.h"
#include "indexservice/bptree_internal.h"
#include "internal/nxblk.h"

namespace {

// The check codes form one block of numbers, with ERR_BPT_CHECK_DEPTH as its upper end and
// ERR_BPT_CHECK_EMPTY_INODE as its lower end. A code inside it lets the walk go on; other negative
// codes stop it. A new check code must lie within this block.
bool IsCheckFault(int rc) { return rc <= ERR_BPT_CHECK_DEPTH && rc >= ERR_BPT_CHECK_EMPTY_INODE; }

// Without a callback the text is dropped, and the fault then reaches the caller only through the
// return code. Texts longer than 159 characters are cut by vsnprintf.
void Report(NxBPTree& tree, int code, const char* format, ...) {
  NxIOCallback* callback = tree.GetIOCallback();
  if (callback == nullptr) return;
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The answer only steers block-file walks; the check goes on.
  (void)callback->Information(code, text, nullptr);
}

// Compares the entry under later (as the searched side) with entry
// position of node: the order of later relative to that entry, keys only
// for separators.
int Order(NxBPTreeNode* node, u32 position, NxBPTreeNodeIterator& later, bool keysOnly, int& order) {
  int rc = 0;
  const void* key = later.GetKey(rc, nullptr);
  if (rc < 0) return rc;
  const void* data = nullptr;
  // Data takes part only in a full comparison made from an NX_BPT_LEAF node. If it can't be read,
  // the comparison goes on with null data instead of failing.
  if (!keysOnly && later.GetNode()->GetNodeType() == NX_BPT_LEAF) {
    data = later.GetDat(rc, nullptr);
    if (rc < 0) data = nullptr;
  }
  int r1 = 0, r2 = 0;
  rc = nxbpt::CompareWithEntry(node, position, &later, key, data, nullptr, r1, r2);
  if (rc < 0) return rc;
  order = keysOnly ? r1 : r2;
  return 0;
}

// Gives 0 both for a missing node and for a failed read, so the callers' loops take either as the
// end of the chain.
NxBPTreeHandleNode RightOf(NxBPTreeNodeIterator& leaf) {
  NxBPTreeHandleNode h = 0;
  if (leaf.GetNode() == nullptr || leaf.GetNode()->GetRightHandleNode(h) < 0) return 0;
  return h;
}

NxBPTreeHandleNode LeftOf(NxBPTreeNode* node) {
  NxBPTreeHandleNode h = 0;
  if (node == nullptr || node->GetLeftHandleNode(h) < 0) return 0;
  return h;
}

}  // namespace

// Check faults don't stop the walk: the last one found is returned, while an earlier one survives
// only as its report. Any other error is returned at once, with the counters as far as they had
// got.
int NxBPTree::CheckTree(void* ctx, u32& height, u32& secondaryMinDepth, u32& secondaryMaxDepth, u32& nodes,
                        u32& elements, u32& secondaryElements, u32& secondaryStructures, NxVParameter* p) {
  height = secondaryMinDepth = secondaryMaxDepth = nodes = elements = secondaryElements = secondaryStructures = 0;
  if (root_ == 0) return 0;
  // Stays 1 while only leaves are met; the recursion clears it on its first descent from an inner
  // node. It thus tells a plain chain of leaves from a real tree, and the two have different rules
  // for end handles.
  u16 isList = 1;
  NxBPTreeNodeIterator previousElement(ctx), previousLeaf(ctx), firstElement(ctx);
  u32 depth = 0, minLeaf = 0, maxLeaf = 0;
  int fault = 0;
  NxBPTreeHandleNode handle = root_;
  NxBPTreeHandleNode firstLeft = 0, last = root_;
  u32 chained = 0;
  nxbpt::ChainGuard guard(root_);
  for (;;) {
    int rc = CheckTree(ctx, handle, 0, isList, previousElement, previousLeaf, firstElement, depth, minLeaf, maxLeaf,
                       secondaryMinDepth, secondaryMaxDepth, nodes, elements, secondaryElements,
                       secondaryStructures, p);
    if (rc < 0 && !IsCheckFault(rc)) return rc;
    if (rc < 0) fault = rc;
    // Done once, after the first pass: the left handle of the starting node is kept until the last
    // node of the chain is known and the two can be compared.
    if (chained++ == 0) {
      NxBPTreeHandleNode h = root_;
      NxBPTreeNode* root = GetNode(ctx, h, 0, rc);
      if (root == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      firstLeft = LeftOf(root);
      (void)root->Forget(ctx);  // read only
    }
    last = handle;
    // The recursion leaves the last leaf it visited in previousLeaf. Its right handle leads to the
    // next node of a list, but must be 0 once inner nodes have been seen.
    NxBPTreeHandleNode right = RightOf(previousLeaf);
    if (right == 0) break;
    if (isList == 0) {
      fault = ERR_BPT_CHECK_LAST_NEXT;
      Report(*this, fault, "Error: the next leaf pointer in the last leaf of tree %u is not null", root_);
      break;
    }
    // Without this test a chain that runs back into itself would loop forever. The return comes
    // before height is set, so height stays 0 here.
    if (guard.Seen(right)) {
      fault = ERR_BPT_CHECK_CHAIN;
      Report(*this, fault, "Error: prev or next pointer in leaf %u is not correct",
             nxbpt::HandleOf(previousLeaf.GetNode()));
      return fault;
    }
    handle = right;
  }
  // A list closes its left side as a ring: for the chain 5, 8, 9 the left handle of 5 must be 9. A
  // single node has 0 there.
  if (isList != 0 && ((chained == 1 && firstLeft != 0) || (chained > 1 && firstLeft != last))) {
    fault = ERR_BPT_CHECK_LIST_PREV;
    Report(*this, fault, "Error: the prev pointer in the first node of dupliste %u is not correct", root_);
  }
  // All leaves must lie equally deep. Leaves at depths 3 and 4 give the fault, and height then
  // reports 3.
  if (minLeaf != maxLeaf) fault = ERR_BPT_CHECK_DEPTH;
  height = minLeaf;
  return fault;
}

// Checks the secondary structure that starts at first as a chain of
// subtrees along right handles.
static int CheckChain(NxBPTree& tree, void* ctx, NxBPTreeHandleNode first, u32& secondaryMinDepth,
                      u32& secondaryMaxDepth, u32& nodes, u32& elements, u32& secondaryElements,
                      u32& secondaryStructures, NxVParameter* p, int& fault) {
  // Fresh iterators start here, so the elements of this structure are compared with each other and
  // not with those of the primary tree.
  u16 isList = 1;
  NxBPTreeNodeIterator previousElement(ctx), previousLeaf(ctx), firstElement(ctx);
  u32 depth = 0, minLeaf = 0, maxLeaf = 0, n = 0, e = 0, se = 0, ss = 0, innerMin = 0, innerMax = 0;
  NxBPTreeHandleNode handle = first, firstLeft = 0, last = first;
  u32 chained = 0;
  bool looped = false;
  nxbpt::ChainGuard guard(first);
  for (;;) {
    // With secondary set to 1 the recursion doesn't call CheckChain again, so ss, innerMin and
    // innerMax stay 0 and only fill the parameter list.
    int rc = tree.CheckTree(ctx, handle, 1, isList, previousElement, previousLeaf, firstElement, depth, minLeaf,
                            maxLeaf, innerMin, innerMax, n, e, se, ss, p);
    if (rc < 0 && !IsCheckFault(rc)) return rc;
    // Faults go out through the reference, which is written only when one is found, so a fault the
    // caller already holds isn't cleared. The return value is left for errors that must end the
    // walk.
    if (rc < 0) fault = rc;
    if (chained++ == 0) {
      NxBPTreeHandleNode h = first;
      NxBPTreeNode* node = tree.GetNode(ctx, h, 1, rc);
      if (node == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
      firstLeft = LeftOf(node);
      (void)node->Forget(ctx);  // read only
    }
    last = handle;
    NxBPTreeHandleNode right = RightOf(previousLeaf);
    if (right == 0) break;
    if (isList == 0) {
      fault = ERR_BPT_CHECK_LAST_NEXT;
      Report(tree, fault, "Error: the next leaf pointer in the last leaf of duptree %u is not null", first);
      break;
    }
    if (guard.Seen(right)) {
      fault = ERR_BPT_CHECK_CHAIN;
      Report(tree, fault, "Error: prev or next pointer in leaf %u is not correct",
             nxbpt::HandleOf(previousLeaf.GetNode()));
      // The counts gathered so far are still added below, but the depth and left handle tests are
      // skipped, since the chain's true end was not reached.
      looped = true;
      break;
    }
    handle = right;
  }
  nodes += n;
  elements += e;
  secondaryElements += se;
  secondaryStructures += ss;
  // A minimum of 0 means that no structure has been measured yet. Structures of depth 2, 1 and 3
  // in turn give a minimum of 1 and a maximum of 3.
  if (minLeaf != 0 && (secondaryMinDepth == 0 || minLeaf < secondaryMinDepth)) secondaryMinDepth = minLeaf;
  if (maxLeaf > secondaryMaxDepth) secondaryMaxDepth = maxLeaf;
  if (looped) return 0;
  if (minLeaf != maxLeaf) fault = ERR_BPT_CHECK_DEPTH;
  if (isList != 0 && ((chained == 1 && firstLeft != 0) || (chained > 1 && firstLeft != last))) {
    fault = ERR_BPT_CHECK_LIST_PREV;
    Report(tree, fault, "Error: the prev pointer in the first node of dupliste %u is not correct", first);
  }
  return 0;
}

int NxBPTree::CheckTree(void* ctx, NxBPTreeHandleNode handle, u16 secondary, u16& isList,
                        NxBPTreeNodeIterator& previousElement, NxBPTreeNodeIterator& previousLeaf,
                        NxBPTreeNodeIterator& firstElement, u32& depth, u32& minLeafDepth, u32& maxLeafDepth,
                        u32& secondaryMinDepth, u32& secondaryMaxDepth, u32& nodes, u32& elements,
                        u32& secondaryElements, u32& secondaryStructures, NxVParameter* p) {
  // Every return below must undo this step, because depth is shared by the whole recursion and by
  // the successive passes over a chain.
  ++depth;
  ++nodes;
  int rc = 0;
  NxBPTreeHandleNode h = handle;
  NxBPTreeNode* got = GetNode(ctx, h, secondary, rc);
  if (got == nullptr) {
    --depth;
    return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  }
  // The iterator takes over the hold that GetNode gave, so no return needs a Forget. Copies of it
  // in previousLeaf and previousElement outlast this call.
  NxBPTreeNodeIterator hold(ctx, got);
  NxBPTreeNode* node = got;
  if (!node->HasKnownType()) {
    --depth;
    return ERR_BPT_BAD_NODE_TYPE;
  }
  if (node->IsLeaf()) {
    if (minLeafDepth == 0 || depth < minLeafDepth) minLeafDepth = depth;
    if (depth > maxLeafDepth) maxLeafDepth = depth;
  }
  const bool equalAllowed = nxbpt::KeepsEqualAcrossNodes(flags_, secondary != 0);
  const bool keysOnly = (flags_ & NX_BPT_OPT_KEYS_ONLY) != 0;
  int fault = 0;
  if (node->GetCount() == 0) {
    if (node->IsLeaf()) {
      // An empty leaf still becomes the latest leaf, so the chain can be followed past it.
      // firstElement stays unset, which makes the parent skip its separator test for this child.
      previousLeaf = hold;
      if (count_ != 0) Report(*this, 0, "Warning: leaf %u is empty", handle);
    } else {
      fault = ERR_BPT_CHECK_EMPTY_INODE;
      if (count_ != 0) Report(*this, fault, "Error: inode %u is empty", handle);
    }
    --depth;
    return fault;
  }
  for (u32 i = 0; i < node->GetCount(); ++i) {
    NxBPTreeHandleNode child = 0;
    rc = node->GetHandleNode(i, child);
    // ERR_BPT_NO_CHILD is the normal answer for an entry that is a plain element.
    if (rc < 0 && rc != ERR_BPT_NO_CHILD) {
      --depth;
      return rc;
    }
    const bool hasChild = rc == 0 && child != 0;
    const bool primaryLeafEntry = node->GetNodeType() == NX_BPT_LEAF && secondary == 0;
    if (i == 0 && node->IsLeaf() && (!hasChild || primaryLeafEntry)) {
      // The leaf's place in the chain, whatever its first entry holds.
      firstElement = hold;
      firstElement.Place(0, 0);
      bool chainOk = true;
      // The first leaf of a tree must have no left neighbour. In a list its left handle may point
      // to the last node, so the caller tests it after the whole chain is known.
      if (previousLeaf.GetNode() == nullptr) {
        chainOk = isList != 0 || LeftOf(node) == 0;
      } else {
        // Both directions must agree: if leaf 7 is followed by leaf 9, the right handle of 7 is 9
        // and the left handle of 9 is 7.
        chainOk = RightOf(previousLeaf) == handle && LeftOf(node) == nxbpt::HandleOf(previousLeaf.GetNode());
      }
      if (!chainOk) {
        fault = ERR_BPT_CHECK_CHAIN;
        Report(*this, fault, "Error: prev or next pointer in leaf %u is not correct", handle);
      }
    }
    if (!hasChild) {
      ++elements;
      if (secondary != 0) ++secondaryElements;
      // previousElement is carried across nodes, so this also compares the first element of a leaf
      // with the last one of the leaf before it.
      if (previousElement.GetNode() != nullptr) {
        nxbpt::BorrowedIterator here(ctx, node, static_cast<i32>(i));
        int order = 0;
        rc = Order(previousElement.GetNode(), static_cast<u32>(previousElement.GetPos()), *here, keysOnly, order);
        if (rc < 0) {
          --depth;
          return rc;
        }
        if (order < 0 || (order == 0 && !equalAllowed)) {
          fault = ERR_BPT_CHECK_ORDER;
          Report(*this, fault, "Error: prev key (Node=%u,Pos=%d) > key (Node=%u,Pos=%d)",
                 nxbpt::HandleOf(previousElement.GetNode()), previousElement.GetPos(), handle, static_cast<int>(i));
        }
      }
      previousElement = hold;
      previousElement.Place(static_cast<i32>(i), 0);
      if (node->IsLeaf()) previousLeaf = hold;
      continue;
    }
    // An entry with a secondary structure isn't counted as an element itself and leaves
    // previousElement alone; the elements inside the structure are counted by CheckChain.
    if (primaryLeafEntry) {
      ++secondaryStructures;
      rc = CheckChain(*this, ctx, child, secondaryMinDepth, secondaryMaxDepth, nodes, elements, secondaryElements,
                      secondaryStructures, p, fault);
      if (rc < 0) {
        --depth;
        return rc;
      }
      // A leaf whose entries all hold secondary structures is still the
      // chain's latest leaf.
      previousLeaf = hold;
      continue;
    }
    isList = 0;
    nxbpt::BorrowedIterator separator(ctx, node, static_cast<i32>(i));
    // This must run before the descent, while previousElement is still the last element under
    // child i - 1. Entry 0 has no such child in this node.
    if (i > 0 && previousElement.GetNode() != nullptr) {
      int order = 0;
      rc = Order(previousElement.GetNode(), static_cast<u32>(previousElement.GetPos()), *separator, true, order);
      if (rc < 0) {
        --depth;
        return rc;
      }
      if (order < 0 || (order == 0 && !equalAllowed)) {
        fault = ERR_BPT_CHECK_PREV_REF;
        Report(*this, fault, "Error: last prev key (Leaf=%u,Pos=%d) > ref key (INode=%u,Pos=%d)",
               nxbpt::HandleOf(previousElement.GetNode()), previousElement.GetPos(), handle, static_cast<int>(i));
      }
    }
    NxBPTreeNodeIterator childFirst(ctx);
    rc = CheckTree(ctx, child, secondary, isList, previousElement, previousLeaf, childFirst, depth, minLeafDepth,
                   maxLeafDepth, secondaryMinDepth, secondaryMaxDepth, nodes, elements, secondaryElements,
                   secondaryStructures, p);
    if (rc < 0 && !IsCheckFault(rc)) {
      --depth;
      return rc;
    }
    if (rc < 0) fault = rc;
    if (i == 0) {
      // The first element under child 0 is also the first of this whole subtree, so it is handed
      // up for the separator test one level higher.
      firstElement = childFirst;
    } else if (childFirst.GetNode() != nullptr) {
      int order = 0;
      rc = Order(childFirst.GetNode(), static_cast<u32>(childFirst.GetPos()), *separator, true, order);
      if (rc < 0) {
        --depth;
        return rc;
      }
      // Here order places the separator relative to the child's first key. A separator of 40 over
      // a first key of 35 is a fault in both modes; 30 over 35 passes unless equal keys may span
      // nodes, where the two must match.
      if ((!equalAllowed && order > 0) || (equalAllowed && order != 0)) {
        fault = ERR_BPT_CHECK_REF_FIRST;
        Report(*this, fault, "Error: ref key (INode=%u,Pos=%d) > first key (Leaf=%u)", handle, static_cast<int>(i),
               nxbpt::HandleOf(childFirst.GetNode()));
      }
    }
  }
  --depth;
  return fault;
}

// --- dump -------------------------------------------------------------------

int NxBPTree::OutTree(void* ctx, NxVParameter* p) {
  if (root_ == 0) return 0;
  NxBPTreeHandleNode handle = root_;
  nxbpt::ChainGuard guard(root_);
  for (;;) {
    // The call replaces handle with the right neighbour of a leaf, or with 0 after an inner node.
    // A root with inner nodes is thus done in one pass, and a list goes on node by node.
    int rc = OutTree(ctx, handle, 0, 0, p);
    if (rc < 0) return rc;
    if (handle == 0) return 0;
    if (guard.Seen(handle)) return ERR_BPT_CHECK_CHAIN;
  }
}

int NxBPTree::OutTree(void* ctx, NxBPTreeHandleNode& handle, u16 secondary, int level, NxVParameter* p) {
  int rc = 0;
  NxBPTreeNode* got = GetNode(ctx, handle, secondary, rc);
  if (got == nullptr) return rc < 0 ? rc : ERR_NX_INTERNAL_ERROR;
  NxBPTreeNodeIterator hold(ctx, got);
  NxBPTreeNode* node = got;
  if (!node->HasKnownType()) return ERR_BPT_BAD_NODE_TYPE;
  NxBPTreeHandleNode mine = nxbpt::HandleOf(node);
  // A negative answer from any Out hook ends the dump and is returned unchanged.
  rc = OutHandleNode(secondary, mine, level, p);
  if (rc < 0) return rc;
  if (node->IsLeaf()) {
    NxBPTreeHandleNode left = LeftOf(node);
    rc = OutLeftHandleNode(left, level, p);
    if (rc < 0) return rc;
  }
  const NxBPTreeTypeNode kind = node->IsLeaf() ? NxBPTreeTypeLeaf : NxBPTreeTypeInner;
  for (u32 i = 0; i < node->GetCount(); ++i) {
    NxBPTreeHandleNode child = 0;
    rc = node->GetHandleNode(i, child);
    if (rc < 0 && rc != ERR_BPT_NO_CHILD) return rc;
    const bool hasChild = rc == 0 && child != 0;
    const void* key = nullptr;
    // Entry 0 of an inner node is handed out with a null key. A key that can't be read is also
    // shown as null, and the dump goes on.
    if (!(node->IsInner() && i == 0)) {
      key = node->GetKey(i, rc);
      if (rc < 0) key = nullptr;
    }
    const void* data = nullptr;
    if (secondary == 0 && node->GetNodeType() == NX_BPT_LEAF) {
      data = node->GetDat(i, rc);
      if (rc < 0) data = nullptr;
    }
    NxBPTreeHandleNode none = 0;
    rc = OutEntry(kind, secondary, i == 0 ? 1 : 0, key, hasChild ? child : none, data, level, p);
    if (rc < 0) return rc;
    if (!hasChild) continue;
    const bool belowLeaf = node->GetNodeType() == NX_BPT_LEAF;
    // Whatever hangs below a leaf entry or a secondary inner node is secondary; below other nodes
    // the flag is passed on as it came.
    u16 childSecondary = (node->GetNodeType() & (NX_BPT_LEAF | NX_BPT_SEC_INODE)) != 0 ? 1 : secondary;
    NxBPTreeHandleNode next = child;
    nxbpt::ChainGuard guard(child);
    for (;;) {
      rc = OutTree(ctx, next, childSecondary, level + 1, p);
      if (rc < 0) return rc;
      // A secondary structure below a leaf entry goes on along its chain.
      if (!belowLeaf || next == 0) break;
      if (guard.Seen(next)) return ERR_BPT_CHECK_CHAIN;
    }
  }
  if (node->IsLeaf()) {
    NxBPTreeHandleNode right = 0;
    rc = node->GetRightHandleNode(right);
    if (rc < 0) return rc;
    rc = OutRightHandleNode(right, level, p);
    if (rc < 0) return rc;
    // Written only after all entries are out, since the caller's loop uses this value as the next
    // node to dump.
    handle = right;
  } else {
    handle = 0;
  }
  return 0;
}
