// The basic tree: a red-black tree used as an ordered sequence. Colours are
// 0 red and 1 black; the header's parent is the root, its left the first
// and its right the last node, and a nil sentinel ends every path.
#include <cstring>
#include <new>
#include <utility>

#include "inc/nxassert.h"
#include "inc/nxbasiccontainer.h"
#include "inc/tools/nxmempool.h"

namespace {
constexpr u32 kRed = 0;
constexpr u32 kBlack = 1;
}  // namespace

NxBasicTree::NxBasicTree(NxMemPool* pool) : NxBasicContainer(NxBASIC_TREE) { Init(pool); }

NxBasicTree::~NxBasicTree() { Cleanup(0); }

// nil_ comes first because the header's parent points to it while the tree is empty. If only the
// header's GetNode fails, a later call reuses nil_.
void NxBasicTree::Init(NxMemPool* pool) {
  if (pool_ == nullptr) pool_ = pool;
  if (header_ != nullptr || pool_ == nullptr) return;
  nodeSize_ = pool_->GetNodeSize();
  if (nil_ == nullptr) {
    void* memory = pool_->GetNode();
    if (memory == nullptr) return;
    nil_ = new (memory) NxBTNode;
    nil_->colour = kBlack;
  }
  void* memory = pool_->GetNode();
  if (memory == nullptr) return;
  header_ = new (memory) NxBTNode;
  header_->colour = kRed;
  header_->left = header_->right = header_;
  header_->parent = nil_;
}

void NxBasicTree::FreeNode(NxBTNode* node) {
  node->~NxBTNode();
  pool_->PutNode(node);
}

// With all at 0, nil_ and pool_ stay, so Init can build a new header from them.
void NxBasicTree::Cleanup(int all) {
  if (header_ != nullptr && pool_ != nullptr) FreeNode(header_);
  header_ = nullptr;
  if (all) {
    if (nil_ != nullptr && pool_ != nullptr) FreeNode(nil_);
    nil_ = nullptr;
    pool_ = nullptr;
  }
}

// Makes a node outside the tree but counts it at once; PostInsert links it, or Delete on the node
// frees it and takes the count back.
int NxBasicTree::_PrepareInsert(void*& data, NxBasicNode*& node) {
  void* memory = pool_->GetNode();
  if (memory == nullptr) return -1;
  NxBTNode* fresh = new (memory) NxBTNode;
  fresh->colour = kBlack;
  fresh->element = static_cast<char*>(memory) + NxBASIC_TREE_NODE_HEADER;
  std::memset(fresh->element, 0, nodeSize_ - NxBASIC_TREE_NODE_HEADER);
  ++count_;
  data = fresh->element;
  node = fresh;
  return 0;
}

// The position is ignored: the new place is right of the last node, or the root of an empty tree.
// It is only noted here, so the tree must not change before PostInsert.
int NxBasicTree::PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* /*position*/) {
  if (header_ == nullptr) return -1;
  NxBTNode* y = header_;
  for (NxBTNode* x = Root(); x != nil_; x = x->right) y = x;
  pendingY_ = y;
  pendingX_ = nil_;
  pending_ = 1;
  return _PrepareInsert(data, node);
}

int NxBasicTree::PrepareInsert(void*& data, NxBasicIterator*& iterator,
                               NxBasicIterator* position) {
  NxBasicNode* node = nullptr;
  if (PrepareInsert(data, node, position ? position->CurrentNode() : nullptr) != 0 ||
      node == nullptr) {
    return -1;
  }
  // The node's links are written in PostInsert; the iterator must not step before that.
  iterator = new (std::nothrow) NxBTIterator(static_cast<NxBTNode*>(node), this);
  return 0;
}

NxBasicNode* NxBasicTree::PostInsert(NxBasicNode* node) {
  if (!pending_) return nullptr;
  pending_ = 0;
  AdjustInsert(pendingX_, pendingY_, static_cast<NxBTNode*>(node), 0);
  return node;
}

// Frees without unlinking, so a node still in the tree must go through the iterator overload,
// which runs AdjustDelete first.
int NxBasicTree::Delete(NxBasicNode* node) {
  if (node == nullptr || pool_ == nullptr) return -1;
  FreeNode(static_cast<NxBTNode*>(node));
  --count_;
  return 0;
}

int NxBasicTree::Delete(NxBasicIterator* iterator) {
  if (iterator == nullptr || header_ == nullptr) return -1;
  NxBTNode* node = static_cast<NxBTNode*>(iterator->CurrentNode());
  if (node == nullptr || node == header_ || node == nil_ || count_ == 0) return -1;
  return Delete(AdjustDelete(node));
}

void* NxBasicTree::Get(NxBasicNode* /*node*/) const {
  NIXO_assert("\"This method is not supported\"", "src/nxbstree", __LINE__);
}

int NxBasicTree::Clear() {
  if (header_ == nullptr) return 0;
  // Frees the nodes without a stack: a node with a left child is rotated
  // right until the leftmost remaining node is at the top, which then goes.
  NxBTNode* node = Root();
  // Parent links and colours go stale here, which is harmless as every node goes. With 2 above 1
  // and 3, 1 rises over 2, then 1, 2 and 3 are freed in that order.
  while (node != nil_) {
    if (node->left != nil_) {
      NxBTNode* left = node->left;
      node->left = left->right;
      left->right = node;
      node = left;
    } else {
      NxBTNode* next = node->right;
      FreeNode(node);
      node = next;
    }
  }
  Root() = nil_;
  header_->left = header_->right = header_;
  count_ = 0;
  return 0;
}

NxBasicIterator* NxBasicTree::Begin() const {
  return new (std::nothrow) NxBTIterator(header_ ? header_->left : nullptr, this);
}

NxBasicIterator* NxBasicTree::End() const { return new (std::nothrow) NxBTIterator(header_, this); }

NxBTNode* NxBasicTree::minimum(NxBTNode* node, const NxBasicTree* tree) {
  while (node->left != tree->nil_) node = node->left;
  return node;
}

NxBTNode* NxBasicTree::maximum(NxBTNode* node, const NxBasicTree* tree) {
  while (node->right != tree->nil_) node = node->right;
  return node;
}

void NxBasicTree::SwapColors(NxBTNode* a, NxBTNode* b) { std::swap(a->colour, b->colour); }

void NxBasicTree::SwapNodes(NxBTNode*& a, NxBTNode*& b) { std::swap(a, b); }

// Lifts x's right child, which must not be nil_, into x's place without changing the order of the
// sequence.
void NxBasicTree::RotateLeft(NxBTNode* x) {
  NxBTNode* y = x->right;
  x->right = y->left;
  // nil_'s parent is left alone: AdjustDelete keeps the place of a missing node there while it
  // rotates.
  if (y->left != nil_) y->left->parent = x;
  y->parent = x->parent;
  // The root is tested first because its parent is the header, whose left and right are the first
  // and last nodes, not children.
  if (x == Root()) {
    Root() = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

void NxBasicTree::RotateRight(NxBTNode* x) {
  NxBTNode* y = x->left;
  x->left = y->right;
  if (y->right != nil_) y->right->parent = x;
  y->parent = x->parent;
  if (x == Root()) {
    Root() = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

// Links z under y, then repairs red-red pairs upwards. Appending 1, 2, 3 puts red 3 under red 2;
// the uncle is nil_, which is black, so 2 turns black, 1 red, and 1 rotates left, leaving 2 on
// top.
void NxBasicTree::AdjustInsert(NxBTNode* x, NxBTNode* y, NxBTNode* z, int left) {
  if (y == header_) {
    Root() = z;
    header_->left = header_->right = z;
  } else if (left != 0 || x != nil_) {
    y->left = z;
    if (y == header_->left) header_->left = z;
  } else {
    y->right = z;
    if (y == header_->right) header_->right = z;
  }
  z->left = z->right = nil_;
  z->parent = y;
  z->colour = kRed;

  // The root is black between calls, so a red parent is never the root and the grandparent is a
  // real node.
  while (z != Root() && z->parent->colour == kRed) {
    NxBTNode* p = z->parent;
    NxBTNode* g = p->parent;
    if (p == g->left) {
      NxBTNode* uncle = g->right;
      if (uncle->colour == kRed) {
        // Moves the clash two levels up. Appending 4 after 1, 2, 3 blackens 1 and 3 and reddens 2,
        // which is then blackened again as the root.
        p->colour = uncle->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        // An inner child is first turned into an outer one; z then names the old parent, which is
        // why the parents are read afresh below.
        if (z == p->right) {
          z = p;
          RotateLeft(z);
        }
        z->parent->colour = kBlack;
        z->parent->parent->colour = kRed;
        RotateRight(z->parent->parent);
      }
    } else {
      NxBTNode* uncle = g->left;
      if (uncle->colour == kRed) {
        p->colour = uncle->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        if (z == p->left) {
          z = p;
          RotateRight(z);
        }
        z->parent->colour = kBlack;
        z->parent->parent->colour = kRed;
        RotateLeft(z->parent->parent);
      }
    }
  }
  Root()->colour = kBlack;
}

// Unlinks z and returns it for freeing. With two children its successor is relinked, not copied,
// so every other element keeps its address.
NxBTNode* NxBasicTree::AdjustDelete(NxBTNode* z) {
  NxBTNode* y = z;
  NxBTNode* x = nullptr;
  if (z->left == nil_ || z->right == nil_) {
    x = z->left != nil_ ? z->left : z->right;
  } else {
    y = minimum(z->right, this);
    x = y->right;
  }

  if (y != z) {
    // y, the successor, takes z's place.
    z->left->parent = y;
    y->left = z->left;
    if (y != z->right) {
      x->parent = y->parent;
      y->parent->left = x;
      y->right = z->right;
      z->right->parent = y;
    } else {
      // Needed when x is nil_: the repair climbs from x->parent.
      x->parent = y;
    }
    if (Root() == z) {
      Root() = y;
    } else if (z->parent->left == z) {
      z->parent->left = y;
    } else {
      z->parent->right = y;
    }
    y->parent = z->parent;
    // y takes the colour of its new place; z now carries the colour that left the tree, which the
    // test below reads.
    SwapColors(y, z);
    y = z;
  } else {
    x->parent = z->parent;
    if (Root() == z) {
      Root() = x;
    } else if (z->parent->left == z) {
      z->parent->left = x;
    } else {
      z->parent->right = x;
    }
    // Only a node with fewer than two children can be first or last. Removing the sole node puts
    // the header in both, as after Init.
    if (header_->left == z) header_->left = z->right == nil_ ? z->parent : minimum(x, this);
    if (header_->right == z) header_->right = z->left == nil_ ? z->parent : maximum(x, this);
  }

  // Losing a red node changes no black count. Losing a black one leaves x's side one short, which
  // the loop pays back or passes up. Deleting 1 after appending 1, 2, 3, 4 leaves black 3 above
  // black 2 and 4.
  if (y->colour == kBlack) {
    while (x != Root() && x->colour == kBlack) {
      if (x == x->parent->left) {
        NxBTNode* w = x->parent->right;
        if (w->colour == kRed) {
          w->colour = kBlack;
          x->parent->colour = kRed;
          RotateLeft(x->parent);
          w = x->parent->right;
        }
        // Reddening w evens both sides, so the shortage moves to the parent; a red parent ends the
        // loop and turns black after it.
        if (w->left->colour == kBlack && w->right->colour == kBlack) {
          w->colour = kRed;
          x = x->parent;
        } else {
          // The final rotation needs a red child on the far side, so a near one is moved there.
          if (w->right->colour == kBlack) {
            w->left->colour = kBlack;
            w->colour = kRed;
            RotateRight(w);
            w = x->parent->right;
          }
          w->colour = x->parent->colour;
          x->parent->colour = kBlack;
          w->right->colour = kBlack;
          RotateLeft(x->parent);
          break;
        }
      } else {
        NxBTNode* w = x->parent->left;
        if (w->colour == kRed) {
          w->colour = kBlack;
          x->parent->colour = kRed;
          RotateRight(x->parent);
          w = x->parent->left;
        }
        if (w->right->colour == kBlack && w->left->colour == kBlack) {
          w->colour = kRed;
          x = x->parent;
        } else {
          if (w->left->colour == kBlack) {
            w->right->colour = kBlack;
            w->colour = kRed;
            RotateLeft(w);
            w = x->parent->left;
          }
          w->colour = x->parent->colour;
          x->parent->colour = kBlack;
          w->left->colour = kBlack;
          RotateRight(x->parent);
          break;
        }
      }
    }
    x->colour = kBlack;
  }
  return y;
}

// nil_ must go with the nodes whose paths end in it, and a pending insert with its tree.
void NxBasicTree::Swap(NxBasicTree& other) {
  std::swap(nil_, other.nil_);
  std::swap(header_, other.header_);
  std::swap(nodeSize_, other.nodeSize_);
  std::swap(count_, other.count_);
  std::swap(pendingX_, other.pendingX_);
  std::swap(pendingY_, other.pendingY_);
  std::swap(pending_, other.pending_);
  std::swap(pool_, other.pool_);
}

// ---- Iterator -------------------------------------------------------------

int NxBTIterator::Next() {
  if (node_ == nullptr || tree_ == nullptr || node_ == tree_->GetHeader()) return 1;
  NxBTNode* nil = tree_->GetNil();
  NxBTNode* header = tree_->GetHeader();
  if (node_->right != nil) {
    node_ = NxBasicTree::minimum(node_->right, tree_);
    return 0;
  }
  NxBTNode* p = node_->parent;
  // The header test matters at the root: header->right is the last node, so without it a climb
  // could go past the top. From the last node this lands on the header and returns 0.
  while (p != header && node_ == p->right) {
    node_ = p;
    p = p->parent;
  }
  node_ = p;
  return 0;
}

int NxBTIterator::Prev() {
  if (node_ == nullptr || tree_ == nullptr || tree_->GetHeader() == nullptr) return 1;
  NxBTNode* header = tree_->GetHeader();
  if (node_ == header->left) return 1;  // the first node (or an empty tree)
  if (node_ == header) {
    node_ = header->right;
    return 0;
  }
  if (node_->left != tree_->GetNil()) {
    node_ = NxBasicTree::maximum(node_->left, tree_);
    return 0;
  }
  NxBTNode* p = node_->parent;
  while (p != header && node_ == p->left) {
    node_ = p;
    p = p->parent;
  }
  node_ = p;
  return 0;
}

int NxBTIterator::Reset() {
  if (tree_ == nullptr || tree_->GetHeader() == nullptr) return 1;
  node_ = tree_->GetHeader()->left;
  return 0;
}

void* NxBTIterator::Current() const { return node_ != nullptr ? node_->element : nullptr; }

int NxBTIterator::NotDone() const {
  return (tree_ != nullptr && node_ != tree_->GetHeader()) ? 1 : 0;
}

// Unlike the list's iterator this stops where it can go no further and still returns 0: with three
// elements, Advance(5) from the first stays on the header, so NotDone has to tell.
int NxBTIterator::Advance(int steps) {
  for (int i = 0; i < (steps < 0 ? -steps : steps); ++i) {
    if ((steps > 0 ? Next() : Prev()) != 0) break;
  }
  return 0;
}

int NxBTIterator::Difference(NxBasicIterator*, NxBasicIterator*) {
  NIXO_assert("\"This method is not supported.\"", "src/nxbstree", __LINE__);
}

NxBasicContainer* NxBTIterator::AssociatedContainer() const {
  return const_cast<NxBasicTree*>(tree_);
}
