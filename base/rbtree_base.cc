// The red-black algorithm shared by the three tree forms: in-order stepping
// along a recorded path, insertion and deletion fix-ups without parent
// links, and the colour checks.
#include "tools/nxrbtree.h"

namespace {

bool IsRed(const NxRBTreeNode* node) { return node != nullptr && node->IsRed(); }

void SetBlack(NxRBTreeNode* node) {
  if (node != nullptr) node->SetRed(false);
}

// Makes replacement the child of parent (or the root) where old was.
void Relink(NxRBTreeNode*& root, NxRBTreeNode* parent, NxRBTreeNode* old,
            NxRBTreeNode* replacement) {
  if (parent == nullptr) {
    root = replacement;
  } else if (parent->Left() == old) {
    parent->SetLeft(replacement);
  } else {
    parent->right = replacement;
  }
}

// Rotations return the new root of the subtree; the caller relinks it.
NxRBTreeNode* RotateLeft(NxRBTreeNode* node) {
  NxRBTreeNode* pivot = node->right;
  node->right = pivot->Left();
  pivot->SetLeft(node);
  return pivot;
}

NxRBTreeNode* RotateRight(NxRBTreeNode* node) {
  NxRBTreeNode* pivot = node->Left();
  node->SetLeft(pivot->right);
  pivot->right = node;
  return pivot;
}

// Black height of the subtree, or a negative check code.
int BlackHeight(const NxRBTreeNode* node) {
  if (node == nullptr) return 1;
  if (node->IsRed() && (IsRed(node->Left()) || IsRed(node->right))) return -2;
  const int left = BlackHeight(node->Left());
  if (left < 0) return left;
  const int right = BlackHeight(node->right);
  if (right < 0) return right;
  if (left != right) return -3;
  return left + (node->IsRed() ? 0 : 1);
}

}  // namespace

// --- NxRBTreeNodeStack ----------------------------------------------------

NxRBTreeNode* NxRBTreeNodeStack::GoToFirstEntry(NxRBTreeNode* root) {
  Reset();
  for (NxRBTreeNode* node = root; node != nullptr; node = node->Left()) Push(node);
  return Top();
}

NxRBTreeNode* NxRBTreeNodeStack::GoToLastEntry(NxRBTreeNode* root) {
  Reset();
  for (NxRBTreeNode* node = root; node != nullptr; node = node->right) Push(node);
  return Top();
}

NxRBTreeNode* NxRBTreeNodeStack::GoToNextEntry() {
  NxRBTreeNode* node = Top();
  if (node == nullptr) return nullptr;
  if (node->right != nullptr) {
    for (node = node->right; node != nullptr; node = node->Left()) Push(node);
    return Top();
  }
  // Up to the nearest ancestor of which we lie in the left subtree.
  for (;;) {
    NxRBTreeNode* child = Pop();
    NxRBTreeNode* parent = Top();
    if (parent == nullptr) return nullptr;
    if (parent->Left() == child) return parent;
  }
}

NxRBTreeNode* NxRBTreeNodeStack::GoToPriorEntry() {
  NxRBTreeNode* node = Top();
  if (node == nullptr) return nullptr;
  if (node->Left() != nullptr) {
    for (node = node->Left(); node != nullptr; node = node->right) Push(node);
    return Top();
  }
  for (;;) {
    NxRBTreeNode* child = Pop();
    NxRBTreeNode* parent = Top();
    if (parent == nullptr) return nullptr;
    if (parent->right == child) return parent;
  }
}

// --- NxRBTreeBase ---------------------------------------------------------

void NxRBTreeBase::RestoreBalance(NxRBTreeNode*& root, NxRBTreeNodeStack& path,
                                  NxRBTreeNode* node) {
  int depth = path.Depth();  // node is at depth; its parent at depth - 1
  NxRBTreeNode* x = node;
  while (depth >= 2) {
    NxRBTreeNode* parent = path.At(depth - 1);
    if (!parent->IsRed()) break;
    // A red parent is never the root, so depth >= 3 and the grandparent
    // exists.
    NxRBTreeNode* grand = path.At(depth - 2);
    NxRBTreeNode* above = path.At(depth - 3);  // slot 0 is the null sentinel
    if (parent == grand->Left()) {
      NxRBTreeNode* uncle = grand->right;
      if (IsRed(uncle)) {
        parent->SetRed(false);
        uncle->SetRed(false);
        grand->SetRed(true);
        x = grand;
        depth -= 2;
        continue;
      }
      if (x == parent->right) {
        grand->SetLeft(RotateLeft(parent));
        parent = x;
      }
      Relink(root, above, grand, RotateRight(grand));
    } else {
      NxRBTreeNode* uncle = grand->Left();
      if (IsRed(uncle)) {
        parent->SetRed(false);
        uncle->SetRed(false);
        grand->SetRed(true);
        x = grand;
        depth -= 2;
        continue;
      }
      if (x == parent->Left()) {
        grand->right = RotateRight(parent);
        parent = x;
      }
      Relink(root, above, grand, RotateLeft(grand));
    }
    parent->SetRed(false);
    grand->SetRed(true);
    break;
  }
  root->SetRed(false);
}

void NxRBTreeBase::RemoveNodeFromTree(NxRBTreeNode*& root, NxRBTreeNodeStack& path,
                                      NxRBTreeNode*& removed) {
  const int depth = path.Depth();
  NxRBTreeNode* node = path.Top();
  NxRBTreeNode* parent = path.Parent();
  NxRBTreeNode* x;  // takes the place of the node that leaves
  bool blackLeft;
  if (node->Left() != nullptr) {
    // Exchange places with the in-order predecessor, then unlink that.
    for (NxRBTreeNode* n = node->Left(); n != nullptr; n = n->right) path.Push(n);
    const int predDepth = path.Depth();
    NxRBTreeNode* pred = path.Top();
    x = pred->Left();
    blackLeft = !pred->IsRed();
    if (predDepth == depth + 1) {
      // The predecessor is the left child: it keeps its left subtree.
      pred->right = node->right;
      path.SetDepth(depth);
    } else {
      path.At(predDepth - 1)->right = x;
      pred->SetLeft(node->Left());
      pred->right = node->right;
      path.SetDepth(predDepth - 1);
    }
    pred->SetRed(node->IsRed());
    Relink(root, parent, node, pred);
    path.SetAt(depth, pred);
  } else {
    x = node->right;
    blackLeft = !node->IsRed();
    Relink(root, parent, node, x);
    path.SetDepth(depth - 1);
  }
  node->leftAndColour = 0;
  node->right = nullptr;
  removed = node;
  if (blackLeft) Fixup(root, path, x);
}

void NxRBTreeBase::Fixup(NxRBTreeNode*& root, NxRBTreeNodeStack& path, NxRBTreeNode* x) {
  int depth = path.Depth();  // of x's parent; 0 when x is the root
  while (depth >= 1 && !IsRed(x)) {
    NxRBTreeNode* parent = path.At(depth);
    NxRBTreeNode* above = depth >= 2 ? path.At(depth - 1) : nullptr;
    // x's sibling exists: the side that lost a black node had a black
    // height of at least one before. So a null x is the left child exactly
    // when the left link is null.
    if (x == parent->Left()) {
      NxRBTreeNode* sibling = parent->right;
      if (IsRed(sibling)) {
        sibling->SetRed(false);
        parent->SetRed(true);
        Relink(root, above, parent, RotateLeft(parent));
        path.SetAt(depth, sibling);
        path.SetAt(depth + 1, parent);
        ++depth;
        above = sibling;
        sibling = parent->right;
      }
      if (!IsRed(sibling->Left()) && !IsRed(sibling->right)) {
        sibling->SetRed(true);
        x = parent;
        --depth;
        continue;
      }
      if (!IsRed(sibling->right)) {
        SetBlack(sibling->Left());
        sibling->SetRed(true);
        sibling = parent->right = RotateRight(sibling);
      }
      sibling->SetRed(parent->IsRed());
      parent->SetRed(false);
      SetBlack(sibling->right);
      Relink(root, above, parent, RotateLeft(parent));
    } else {
      NxRBTreeNode* sibling = parent->Left();
      if (IsRed(sibling)) {
        sibling->SetRed(false);
        parent->SetRed(true);
        Relink(root, above, parent, RotateRight(parent));
        path.SetAt(depth, sibling);
        path.SetAt(depth + 1, parent);
        ++depth;
        above = sibling;
        sibling = parent->Left();
      }
      if (!IsRed(sibling->Left()) && !IsRed(sibling->right)) {
        sibling->SetRed(true);
        x = parent;
        --depth;
        continue;
      }
      if (!IsRed(sibling->Left())) {
        SetBlack(sibling->right);
        sibling->SetRed(true);
        sibling = RotateLeft(sibling);
        parent->SetLeft(sibling);
      }
      sibling->SetRed(parent->IsRed());
      parent->SetRed(false);
      SetBlack(sibling->Left());
      Relink(root, above, parent, RotateRight(parent));
    }
    x = root;
    break;
  }
  SetBlack(x);
}

int NxRBTreeBase::CheckColours(NxRBTreeNode* root) {
  if (root == nullptr) return 0;
  if (root->IsRed()) return -1;
  const int height = BlackHeight(root);
  return height < 0 ? height : 0;
}
