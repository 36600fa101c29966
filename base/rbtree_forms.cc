// NxRBTree1 (nodes chained in order, from an entry cache) and NxRBTree2
// (nodes owned by the derived class).
#include "tools/nxrbtree.h"

namespace {

// Searching and inserting for two tree forms that share the balancing code. SearchNode records the
// path from the root and the last comparison; AddNode uses that pair to link a red node, then lets
// RestoreBalance repair the colours, so the tree must not change between the two calls. NxRBTree1
// also chains its nodes in key order, while NxRBTree2 works on a root passed in by the caller.
NxRBTreeNode* Links(NxRBTree1::Node* node) { return &node->links; }

NxRBTree1::Node* Chained(NxRBTreeNode* links) {
  // The tree links are the first member of a chained node.
  return reinterpret_cast<NxRBTree1::Node*>(links);
}

}  // namespace

// --- NxRBTree1 ------------------------------------------------------------

NxRBTree1::NxRBTree1(u32 elementSize, u32 entriesPerBlock)
    : elementSize_(elementSize), cache_(elementSize + sizeof(Node), entriesPerBlock, 8) {}

NxRBTree1::~NxRBTree1() = default;

NxRBTree1::Node* NxRBTree1::SearchNode(const void* key, NxRBTreeNodeStack& path,
                                       int& comparison) {
  path.Reset();
  comparison = 1;
  // A key above the last element belongs at the far right, so one comparison is enough. The right
  // spine is still pushed because RestoreBalance needs the ancestors, and comparison stays 1 so
  // that AddNode links to the right.
  if (last_ != nullptr && CompareKey(key, ElementOf(last_)) > 0) {
    for (NxRBTreeNode* n = root_; n != nullptr; n = n->right) path.Push(n);
    return nullptr;
  }
  for (NxRBTreeNode* n = root_; n != nullptr;) {
    path.Push(n);
    comparison = CompareKey(key, ElementOf(Chained(n)));
    if (comparison == 0) return Chained(n);
    n = comparison < 0 ? n->Left() : n->right;
  }
  return nullptr;
}

NxRBTree1::Node* NxRBTree1::AddNode(const void* key, NxRBTreeNodeStack& path, int comparison) {
  auto* node = static_cast<Node*>(cache_.GetEntry());
  if (node == nullptr) return nullptr;
  node->links.InitRed();
  FillElement(ElementOf(node), key);
  NxRBTreeNode* parentLinks = path.Top();
  if (parentLinks == nullptr) {
    root_ = Links(node);
    node->prev = nullptr;
    node->next = nullptr;
    first_ = node;
    last_ = node;
  } else {
    Node* parent = Chained(parentLinks);
    // A left child directly precedes its parent in the chain, a right child directly follows it.
    // Adding 15 as left child of 20, with 10 before it, gives 10, 15, 20.
    if (comparison < 1) {
      parentLinks->SetLeft(Links(node));
      node->next = parent;
      node->prev = parent->prev;
      if (parent->prev != nullptr) parent->prev->next = node;
      else first_ = node;
      parent->prev = node;
    } else {
      parentLinks->right = Links(node);
      node->prev = parent;
      node->next = parent->next;
      if (parent->next != nullptr) parent->next->prev = node;
      else last_ = node;
      parent->next = node;
    }
  }
  path.Push(Links(node));
  RestoreBalance(root_, path, Links(node));
  ++count_;
  return node;
}

void NxRBTree1::Clear() {
  root_ = nullptr;
  first_ = nullptr;
  last_ = nullptr;
  count_ = 0;
  cache_.UngetAllEntries();
}

// --- NxRBTree2 ------------------------------------------------------------

NxRBTree2::~NxRBTree2() = default;

// A miss returns the last node visited, not null; only a comparison of 0 tells a match.
NxRBTreeNode* NxRBTree2::SearchNode(NxRBTreeNode* root, const void* key, NxRBTreeNodeStack& path,
                                    int& comparison, u32) {
  path.Reset();
  comparison = 1;
  for (NxRBTreeNode* n = root; n != nullptr;) {
    path.Push(n);
    comparison = CompareKey(key, n);
    if (comparison == 0) break;
    n = comparison < 0 ? n->Left() : n->right;
  }
  return path.Top();
}

NxRBTreeNode* NxRBTree2::AddNode(NxRBTreeNode*& root, const void* key, NxRBTreeNodeStack& path,
                                 int comparison) {
  NxRBTreeNode* node = CreateNode(key);
  if (node == nullptr) return nullptr;
  node->InitRed();
  NxRBTreeNode* parent = path.Top();
  if (parent == nullptr) {
    root = node;
  } else if (comparison < 1) {
    parent->SetLeft(node);
  } else {
    parent->right = node;
  }
  path.Push(node);
  RestoreBalance(root, path, node);
  return node;
}

// The path must end at the node to delete, as SearchNode leaves it after a match.
void NxRBTree2::DelNode(NxRBTreeNode*& root, NxRBTreeNodeStack& path) {
  if (path.Top() == nullptr) return;
  NxRBTreeNode* removed = nullptr;
  RemoveNodeFromTree(root, path, removed);
  DestroyNode(removed);
}

// Children go first, since the links cannot be relied on after DestroyNode. The caller's root
// pointer is not reset.
void NxRBTree2::DestructAllElements(NxRBTreeNode* node) {
  if (node == nullptr) return;
  DestructAllElements(node->Left());
  DestructAllElements(node->right);
  DestroyNode(node);
}

int NxRBTree2::CheckTree(NxRBTreeNode* root) { return CheckColours(root); }
