// Red-black trees. One rebalancing algorithm (NxRBTreeBase) in three forms:
//   NxRBTree   a container of the generic container interface, with
//              iterators; nodes come from its own entry cache.
//   NxRBTree1  nodes also form an in-order chain; the derived class compares
//              keys with elements and fills new elements.
//   NxRBTree2  the derived class makes, compares and destroys the nodes.
// Nodes have no parent links: every search records its path from the root
// (NxRBTreeNodeStack), and rebalancing and in-order stepping use that path.
//
// Not thread-safe; a tree belongs to its owner's lock.
#ifndef NX_INC_TOOLS_NXRBTREE_H_
#define NX_INC_TOOLS_NXRBTREE_H_

#include <cstdint>

#include "nxexport.h"
#include "sys/nxplatform.h"
#include "tools/nxcontainer.h"
#include "tools/nxentrycache.h"

// Container flags of NxRBTree.
#define NxRBT_EQUAL_KEYS 0x0001  // elements with equal keys and different data
#define NxRBT_DUPLICATES 0x0002  // fully equal elements (and equal keys)

// Modes of NxRBTree's insert, search and delete operations.
#define NxRBT_INSERT_BEFORE_EQUAL 0x0004  // an equal element goes before its twins
#define NxRBT_SEARCH_LAST_EQUAL 0x0010    // among equal elements find the last, not the first
#define NxRBT_MISS_BEFORE_FIRST 0x0020    // on a miss leave the result before the first element
#define NxRBT_MISS_AFTER_LAST 0x0040      // on a miss leave the result after the last element
#define NxRBT_MISS_AFTER_LAST2 0x0100     // the same as NxRBT_MISS_AFTER_LAST

// The two links every node starts with. The lowest bit of the left link is
// the node's colour: 1 red, 0 black.
struct NX_EXPORT NxRBTreeNode {
  std::uintptr_t leftAndColour;
  NxRBTreeNode* right;

  NxRBTreeNode* Left() const {
    return reinterpret_cast<NxRBTreeNode*>(leftAndColour & ~std::uintptr_t{1});
  }
  void SetLeft(NxRBTreeNode* left) {
    leftAndColour = reinterpret_cast<std::uintptr_t>(left) | (leftAndColour & 1);
  }
  bool IsRed() const { return (leftAndColour & 1) != 0; }
  void SetRed(bool red) { leftAndColour = (leftAndColour & ~std::uintptr_t{1}) | (red ? 1 : 0); }
  // Clears both links and colours the node red, as every new node starts.
  void InitRed() {
    leftAndColour = 1;
    right = nullptr;
  }
};
static_assert(sizeof(NxRBTreeNode) == 16, "a node header is two links");

// The path from the root to the current node: 127 slots above a null
// sentinel. A red-black tree is never deeper than 2 log2(n + 1) levels, far
// below 127 for any count that fits in memory.
class NX_EXPORT NxRBTreeNodeStack {
 public:
  static constexpr int kMaxDepth = 127;

  NxRBTreeNodeStack() { slots_[0] = nullptr; }

  void Reset() { top_ = 0; }
  void Push(NxRBTreeNode* node) { slots_[++top_] = node; }
  NxRBTreeNode* Pop() { return top_ > 0 ? slots_[top_--] : nullptr; }
  // The current node; null when the path is empty.
  NxRBTreeNode* Top() const { return slots_[top_]; }
  // Its parent (null for the root).
  NxRBTreeNode* Parent() const { return top_ > 0 ? slots_[top_ - 1] : nullptr; }
  int Depth() const { return top_; }
  NxRBTreeNode* At(int depth) const { return slots_[depth]; }
  void SetAt(int depth, NxRBTreeNode* node) { slots_[depth] = node; }
  void SetDepth(int depth) { top_ = depth; }

  // In-order stepping along the path. Each returns the new current node, or
  // null (and an empty path) when there is none.
  NxRBTreeNode* GoToFirstEntry(NxRBTreeNode* root);
  NxRBTreeNode* GoToLastEntry(NxRBTreeNode* root);
  NxRBTreeNode* GoToNextEntry();
  NxRBTreeNode* GoToPriorEntry();

 private:
  NxRBTreeNode* slots_[kMaxDepth + 1];
  int top_ = 0;
};

class NX_EXPORT NxRBTreeBase {
 public:
  // Insertion fix-up; node is the new red node on top of path.
  static void RestoreBalance(NxRBTreeNode*& root, NxRBTreeNodeStack& path, NxRBTreeNode* node);
  // Takes the node on top of path out of the tree and rebalances. A node
  // with a left subtree first exchanges places with its in-order
  // predecessor. The path is consumed.
  static void RemoveNodeFromTree(NxRBTreeNode*& root, NxRBTreeNodeStack& path,
                                 NxRBTreeNode*& removed);
  // Deletion fix-up after a black node left the tree: x (possibly null)
  // took its place below the node on top of path.
  static void Fixup(NxRBTreeNode*& root, NxRBTreeNodeStack& path, NxRBTreeNode* x);
  // Checks the colours: 0, -1 root red, -2 red node with a red child,
  // -3 unequal black heights.
  static int CheckColours(NxRBTreeNode* root);

 protected:
  NxRBTreeBase() = default;
  ~NxRBTreeBase() = default;
};

// The tree's parameter block.
class NX_EXPORT NxRBTreeParameter : public NxVParameter {
 public:
  explicit NxRBTreeParameter(u64 word = 0) : NxVParameter(word) {}
  int GetType() const override;
};

class NxRBTreeIterator;

// A red-black tree container. Elements live in nodes of element size + 16
// bytes from the tree's entry cache; the element follows the two links.
// Equal keys are refused unless the flags allow them (NxRBT_EQUAL_KEYS,
// NxRBT_DUPLICATES). Every insertion and removal advances a change stamp,
// which makes the iterators positioned before it stale.
class NX_EXPORT NxRBTree : public NxRBTreeBase, public NxVContainer {
 public:
  static constexpr u32 kNodeHeader = sizeof(NxRBTreeNode);

  NxRBTree(u32 elementSize, u16 flags, u32 entriesPerBlock);
  NxRBTree(const NxRBTree&) = delete;
  NxRBTree& operator=(const NxRBTree&) = delete;
  // Destroys all elements and releases the nodes.
  ~NxRBTree() override;

  int GetType() const override;
  int Clear(void* ctx, u32* oldCount, NxVContainer* other) override;
  int SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                    NxVParameter* parameter) override;
  int InsertElement(NxVIterator* source, NxVIterator* result, u16 mode,
                    NxVParameter* parameter) override;
  int DeleteElement(NxVIterator* what, u16 mode, NxVParameter* parameter) override;
  void* GetElementOfEntry(void* entry) override;
  NxVIterator* CreateIterator(void* ctx) override;

  // A new red node with cleared links, to be filled and inserted with
  // InsertEntry; null with status ERR_NX_MEMORY when no memory is left.
  void* CreateEntry(int& status);
  // Inserts a node made by CreateEntry. The tree takes the node in every
  // case: a refused element is handed to the destructor callback and its
  // node given back.
  int InsertEntry(void* entry, u16 mode, NxVParameter* parameter);
  // Removes the given node; ERR_NXC_NOT_FOUND when it is not in the tree.
  int DeleteEntry(const void* entry, u16 mode, NxVParameter* parameter);
  // 0, or -1 root red, -2 red node with red child, -3 unequal black
  // heights, -4 elements out of order, -5 node count differs from the count.
  int CheckTree(NxVParameter* parameter);

  NxRBTreeNode* GetRoot() const { return root_; }
  u32 GetChangeStamp() const { return stamp_; }
  bool HoldsEqualKeys() const { return equalKeys_; }

 private:
  friend class NxRBTreeIterator;
  struct Probe;

  static void* ElementOf(NxRBTreeNode* node) {
    return reinterpret_cast<char*>(node) + kNodeHeader;
  }
  int MakeProbe(const void* element, Probe& probe, NxVParameter* parameter);
  int MakeProbe(NxVIterator* what, Probe& probe, NxVParameter* parameter);
  int Compare(const Probe& probe, NxRBTreeNode* node, int& keys, int& full,
              NxVParameter* parameter);
  int CheckEqual(int keys, int full, bool& equalSeen) const;
  // Finds the first (or, with NxRBT_SEARCH_LAST_EQUAL, the last) element
  // equal to probe; path leads to it. Null when there is none or on error.
  NxRBTreeNode* Find(const Probe& probe, NxRBTreeNodeStack& path, u16 mode,
                     NxVParameter* parameter, int& rc);
  // Finds the given node; path leads to it.
  NxRBTreeNode* Locate(const NxRBTreeNode* node, NxRBTreeNodeStack& path,
                       NxVParameter* parameter, int& rc);
  void RemoveAt(NxRBTreeNodeStack& path, void* ctx);
  void DestroySubtree(NxRBTreeNode* node, void* ctx);
  int Refuse(NxRBTreeNode* node, int rc);

  NxRBTreeNode* root_ = nullptr;
  NxRBTreeNode* greatest_ = nullptr;
  NxEntryCache cache_;
  bool equalKeys_ = false;
  u32 stamp_ = 0;
};

class NX_EXPORT NxRBTreeIterator : public NxVIterator {
 public:
  NxRBTreeIterator(void* ctx, NxRBTree* tree);
  NxRBTreeIterator(const NxRBTreeIterator& other) = default;
  NxRBTreeIterator& operator=(const NxRBTreeIterator& other) = default;

  int GetType() const override;
  NxVIterator* Clone() override;
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  int SearchElement(NxVIterator* what, u16 mode, NxVParameter* parameter) override;
  int InsertElement(NxVIterator* source, u16 mode, NxVParameter* parameter) override;
  // Removes the current element and moves on to the one that followed it
  // (after the last when there is none).
  int DeleteElement(u16 mode, NxVParameter* parameter) override;
  void* GetEntry(int& status, NxVParameter* parameter) override;

 private:
  friend class NxRBTree;
  NxRBTree* Tree() const { return static_cast<NxRBTree*>(container_); }
  // Positions on the node at the top of path (status 0) or, when path is
  // empty, in state missStatus.
  void Position(const NxRBTreeNodeStack& path, int missStatus);
  bool IsStale() const;
  int Step(bool forward);

  NxRBTreeNodeStack path_;
  u32 stamp_ = 0;
};

// A tree whose nodes also form an in-order chain. Nodes are element size +
// 32 bytes from the tree's entry cache: two tree links, the previous and
// next links of the chain, then the element.
class NX_EXPORT NxRBTree1 : public NxRBTreeBase {
 public:
  struct Node {
    NxRBTreeNode links;
    Node* prev;
    Node* next;
  };
  static_assert(sizeof(Node) == 32, "a chained node header is four links");

  NxRBTree1(u32 elementSize, u32 entriesPerBlock);
  NxRBTree1(const NxRBTree1&) = delete;
  NxRBTree1& operator=(const NxRBTree1&) = delete;
  virtual ~NxRBTree1();
  // The order of key relative to element: negative, 0 or positive.
  virtual int CompareKey(const void* key, const void* element) = 0;
  // Fills a new node's element from key.
  virtual void FillElement(void* element, const void* key) = 0;

  // The node holding key, or null: then path ends at the node below which
  // key belongs and comparison tells the side (below 1 left, else right).
  // A key after every element is found with one comparison (with the last
  // node): the path runs down the right edge and comparison is 1.
  Node* SearchNode(const void* key, NxRBTreeNodeStack& path, int& comparison);
  // Adds key below the node on top of path (as SearchNode left it); null
  // when no node could be allocated.
  Node* AddNode(const void* key, NxRBTreeNodeStack& path, int comparison);
  // Forgets all nodes and gives them back to the cache.
  void Clear();

  static void* ElementOf(Node* node) { return reinterpret_cast<char*>(node) + sizeof(Node); }
  NxRBTreeNode* GetRoot() const { return root_; }
  Node* GetFirst() const { return first_; }
  Node* GetLast() const { return last_; }
  u32 GetCount() const { return count_; }
  u32 GetElementSize() const { return elementSize_; }

 private:
  u32 count_ = 0;
  u32 elementSize_;
  NxRBTreeNode* root_ = nullptr;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  NxEntryCache cache_;
};

// A tree whose nodes are made, compared and destroyed by the derived class;
// the caller keeps the root. Nodes begin with an NxRBTreeNode.
class NX_EXPORT NxRBTree2 : public NxRBTreeBase {
 public:
  NxRBTree2() = default;
  virtual ~NxRBTree2();
  // A new node for key, or null.
  virtual NxRBTreeNode* CreateNode(const void* key) = 0;
  virtual void DestroyNode(NxRBTreeNode* node) = 0;
  // The order of key relative to node's element.
  virtual int CompareKey(const void* key, NxRBTreeNode* node) = 0;

  // The node holding key, or else the node at which the descent ended
  // (null for an empty tree), with the comparison against it; the path
  // leads to the node returned. option is reserved.
  NxRBTreeNode* SearchNode(NxRBTreeNode* root, const void* key, NxRBTreeNodeStack& path,
                           int& comparison, u32 option);
  // Links a new node for key below the node on top of path: left for a
  // comparison below 1, else right; null when creation failed.
  NxRBTreeNode* AddNode(NxRBTreeNode*& root, const void* key, NxRBTreeNodeStack& path,
                        int comparison);
  // Removes the node on top of path and destroys it.
  void DelNode(NxRBTreeNode*& root, NxRBTreeNodeStack& path);
  // Destroys every node of the subtree, children first.
  void DestructAllElements(NxRBTreeNode* node);
  // 0, or -1, -2, -3 as NxRBTreeBase::CheckColours.
  int CheckTree(NxRBTreeNode* root);
};

#endif  // NX_INC_TOOLS_NXRBTREE_H_
