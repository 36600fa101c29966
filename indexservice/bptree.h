// A generic, storage-neutral B+-tree. The tree knows nothing of blocks, keys
// or object ids: it reaches its nodes only through its subclass (CreateNode,
// GetNode) and reads and writes entries only through the node interface of
// NxBPTreeNode. A handle (a u32, 0 for none) is all the tree keeps of a node
// between calls; the subclass decides what stays in memory.
//
// Changes go through one batch operation, Merge, over a sorted container of
// elements that are each marked as an insertion or a deletion. Search,
// iteration in both directions, Clear, CheckTree and OutTree complete it.
//
// Node objects are counted by their holders: CreateNode and GetNode hand out
// one hold that the caller gives back with Forget; every node iterator on a
// node is one holder.
//
// Not thread-safe: a tree, its nodes as seen through it, its iterators and
// its node stacks belong to one thread for one operation; the owner of the
// stored tree serialises access to it.
#ifndef NX_INDEXSERVICE_BPTREE_H_
#define NX_INDEXSERVICE_BPTREE_H_

#include <new>

#include "sys/nxplatform.h"
#include "tools/nxcontainer.h"
#include "tools/nxcontainer_codes.h"
#include "tools/nxentrystack.h"

class NxIOCallback;
class NxBPTree;
class NxBPTreeNode;
class NxBPTreeIterator;

// Result codes of the tree. -510, -512, -519 and the iterator states -520 to
// -523 are the generic containers' (tools/nxcontainer_codes.h).
#define ERR_BPT_KEY_DATA_DIFFER (-511)     // key found, data differ (search option 0x80)
#define ERR_BPT_BAD_NODE_TYPE (-514)       // node type not 1, 2, 4, 8, or not the one needed
#define ERR_BPT_EMPTY_NODE (-515)          // empty node met descending to a first or last entry
#define ERR_BPT_NODE_FULL (-517)           // InsertEntry on a full node
#define ERR_BPT_NO_MERGE_FLAG (-518)       // merge element neither to insert nor to delete
#define ERR_BPT_NOT_TREE_NODE (-524)       // inner entry copied from an iterator not on a tree node
#define ERR_BPT_BAD_PARAMETER (-525)       // parameter of the wrong type
#define ERR_BPT_NO_CHILD (-1801)           // entry has no child handle
#define ERR_BPT_NULL_HANDLE (-1802)        // handle 0 given to GetNode
#define ERR_BPT_NO_KEY (-1803)             // entry has no key (entry 0 of an inner node)
#define ERR_BPT_NO_STACK_ENTRY (-1804)     // node stack has no such entry
#define ERR_BPT_TOO_DEEP (-1805)           // tree iterator level 100 or more
// Notices.
#define WRN_BPT_SECONDARY_EMPTY 1801       // a merged secondary structure has become empty
#define WRN_BPT_ONE_ELEMENT 1802           // a top-level tree is left with one element in a root leaf
#define WRN_BPT_ENTRY_WITHOUT_KEY 1803     // GetEntry of entry 0 of an inner node without key
// Faults found by CheckTree.
#define ERR_BPT_CHECK_DEPTH (-1806)        // leaves at different depths
#define ERR_BPT_CHECK_LAST_NEXT (-1807)    // the last leaf has a right handle
#define ERR_BPT_CHECK_PREV_REF (-1808)     // a separator below the element before its child
#define ERR_BPT_CHECK_REF_FIRST (-1809)    // a separator above its child's first element
#define ERR_BPT_CHECK_CHAIN (-1810)        // leaf chain handles wrong, or a chain that loops
#define ERR_BPT_CHECK_ORDER (-1811)        // elements out of order
#define ERR_BPT_CHECK_LIST_PREV (-1812)    // a list's first node does not name its last node
#define ERR_BPT_CHECK_EMPTY_INODE (-1813)  // an empty inner node

// Node types (bits of NxBPTreeNode::GetNodeType).
#define NX_BPT_INODE 0x01      // inner node
#define NX_BPT_LEAF 0x02       // leaf
#define NX_BPT_SEC_INODE 0x04  // inner node of a secondary structure
#define NX_BPT_SEC_LEAF 0x08   // leaf of a secondary structure
#define NX_BPT_ANY_INODE (NX_BPT_INODE | NX_BPT_SEC_INODE)
#define NX_BPT_ANY_LEAF (NX_BPT_LEAF | NX_BPT_SEC_LEAF)

// Option word of a tree (the container's flags).
#define NX_BPT_OPT_EQUAL_KEYS 0x0001  // equal keys with different data may coexist
#define NX_BPT_OPT_DUPLICATES 0x0002  // equal elements may coexist
#define NX_BPT_OPT_KEYS_ONLY 0x0200   // leaves compare keys alone; no secondary structures

// Search options.
#define NX_BPT_SEARCH_FIRST_EQUAL 0x0008  // stop on the first of a run of equal entries
#define NX_BPT_SEARCH_LAST_EQUAL 0x0010   // stop on the last of a run of equal entries
#define NX_BPT_SEARCH_PREDECESSOR 0x0020  // a miss stands on the entry before the element
#define NX_BPT_SEARCH_SUCCESSOR 0x0040    // a miss stands on the entry after the element
#define NX_BPT_SEARCH_KEY_EQUAL 0x0080    // an equal key counts as found (-511 when data differ)
#define NX_BPT_SEARCH_KEYS_ONLY 0x0200    // leaves compare keys alone
#define NX_BPT_SEARCH_LAST_FIRST 0x0400   // compare the last entry first (appending)

// Flags of a merge element (the source container's flags-of-element).
#define NX_BPT_ELEMENT_INSERT 0x1u
#define NX_BPT_ELEMENT_DELETE 0x2u

// Copy modes of NxBPTreeNodeIterator::UpdateElement (parameter option bits 0-1).
#define NX_BPT_COPY_ELEMENT 0  // key and data only
#define NX_BPT_COPY_CHILD 1    // also the child handle of the source entry
#define NX_BPT_COPY_NODE 2     // also the handle of the source's own node

// The number under which the subclass stores a node; 0 means none.
using NxBPTreeHandleNode = u32;

// The index of a node type given to CreateNode.
enum NxBPTreeTypeNode : int {
  NxBPTreeTypeInner = 0,          // type 1
  NxBPTreeTypeLeaf = 1,           // type 2
  NxBPTreeTypeSecondaryInner = 2, // type 4
  NxBPTreeTypeSecondaryLeaf = 3,  // type 8
};

// The node type bit of a type index and back (-1 for a value of no type).
u8 NxBPTreeTypeBit(NxBPTreeTypeNode index);
int NxBPTreeTypeIndex(u8 typeBits);

// Fixed room of the iterators and stacks, built on the caller's stack.
constexpr u16 kNxBPTreeMaxLevels = 100;
constexpr u16 kNxBPTreeStackEntries = 100;

// A container parameter with one option byte: bits 0-1 the copy mode of
// UpdateElement, bits 2-3 passed on to the compare callbacks.
class NxBPTreeNodeParameter : public NxVParameter {
 public:
  NxBPTreeNodeParameter() = default;
  NxBPTreeNodeParameter(const NxBPTreeNodeParameter&) = default;
  NxBPTreeNodeParameter& operator=(const NxBPTreeNodeParameter&) = default;
  int GetType() const override;  // 3

  u8 GetOptions() const { return options_; }
  void SetOptions(u8 options) { options_ = options; }
  u8 GetCopyMode() const { return options_ & 0x03; }

 private:
  u8 options_ = 0;
};

// The parameter that tree operations demand (-525 for another kind).
class NxBPTreeParameter : public NxBPTreeNodeParameter {
 public:
  NxBPTreeParameter() = default;
  int GetType() const override;  // 2
};

// A node: entries numbered from 0. Inner nodes (types 1, 4) give every entry
// a child handle, and entries 1 and up a key, the separator, equal to or
// below the first key of that child's subtree; entry 0 carries a copy of the
// node's own separator once the tree has loaded the node below its parent.
// Leaves (types 2, 8) hold key and data, form a doubly linked chain per
// level, and a leaf entry of type 2 may carry a child handle: the first node
// of a secondary structure.
//
// The interface operations answer ERR_NX_NOT_IMPL in this base; the
// subclass implements them. Operations in slot order.
class NxBPTreeNode : public NxVContainer {
 public:
  NxBPTreeNode(u32 elementSize, u16 options, u8 type, u8 nodeClass);
  NxBPTreeNode(const NxBPTreeNode& other);
  ~NxBPTreeNode() override;

  int GetType() const override;  // 3
  // Deletes the subtree below this node depth first, this node last; *count
  // receives the number of elements it held. tree is the NxBPTree.
  int Clear(void* ctx, u32* count, NxVContainer* tree) override;
  // The container form of the search below (no element parameter).
  int SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                    NxVParameter* parameter) override;

  virtual int InsertEntry(void* ctx, u32 position);
  virtual int DeleteEntry(void* ctx, u32 position);
  virtual void* GetEntry(u32 position, int& result);
  virtual const void* GetKey(u32 position, int& result);
  virtual int SetKey(void* ctx, u32 position, const void* key);
  virtual int GetHandleNode(u32 position, NxBPTreeHandleNode& handle);
  virtual int SetHandleNode(void* ctx, u32 position, NxBPTreeHandleNode handle);
  virtual const void* GetDat(u32 position, int& result);
  virtual int SetDat(void* ctx, u32 position, const void* data);
  virtual int SetElement(void* ctx, u32 position, const void* element);
  virtual u16 IsModified();
  virtual int Delete(void* ctx);
  virtual int Remember();
  virtual int Forget(void* ctx);
  virtual int GetMyHandleNode(NxBPTreeHandleNode& handle);
  // The two nodes swap handles, each keeping its entries.
  virtual int ExchangeData(void* ctx, NxBPTreeNode* other);
  virtual int GetLeftHandleNode(NxBPTreeHandleNode& handle);
  virtual int SetLeftHandleNode(void* ctx, NxBPTreeHandleNode handle);
  virtual int GetRightHandleNode(NxBPTreeHandleNode& handle);
  virtual int SetRightHandleNode(void* ctx, NxBPTreeHandleNode handle);

  // Halving search for element in this node. Returns 0 found, -510 not
  // found, -511 key found with other data (option 0x80), or an error of the
  // node or the compare callback. result (a node iterator, may be null)
  // receives place and state; a placed result is searched from its position
  // on, never back.
  int SearchElement(NxVIterator* element, NxVParameter* param, u16 options,
                    NxVParameter* nodeParam, NxVIterator* result);

  u8 GetNodeType() const { return type_; }
  void SetNodeType(u8 type) { type_ = type; }
  u8 GetNodeClass() const { return class_; }
  void SetNodeClass(u8 nodeClass) { class_ = nodeClass; }
  bool IsInner() const { return (type_ & NX_BPT_ANY_INODE) != 0; }
  bool IsLeaf() const { return (type_ & NX_BPT_ANY_LEAF) != 0; }
  bool HasKnownType() const { return NxBPTreeTypeIndex(type_) >= 0; }

 protected:
  void SetEntryCount(u32 count) { count_ = count; }

 private:
  u8 type_;
  u8 class_;
};

// A node and a place in it. States: 0 on an entry; -520 no node; -521
// before the first entry; -522 behind the last; -523 not placed. The
// iterator holds its node (one Remember per iterator); Set moves a node
// between iterators without changing holds.
class NxBPTreeNodeIterator : public NxVIterator {
 public:
  explicit NxBPTreeNodeIterator(void* ctx);
  // Takes over the caller's hold on node.
  NxBPTreeNodeIterator(void* ctx, NxBPTreeNode* node);
  NxBPTreeNodeIterator(const NxBPTreeNodeIterator& other);
  NxBPTreeNodeIterator& operator=(const NxBPTreeNodeIterator& other);
  // Forgets the old node and takes over the caller's hold on the new one.
  NxBPTreeNodeIterator& operator=(NxBPTreeNode* node);
  ~NxBPTreeNodeIterator() override;

  int GetType() const override;  // 3
  // Without target a new copy the caller owns; with a node iterator as
  // target, assignment to it; else null.
  NxVIterator* Clone() override;
  NxVIterator* Clone(NxVIterator* target);
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  int SearchElement(NxVIterator* what, u16 mode, NxVParameter* parameter) override;
  int SearchElement(NxVIterator* element, NxVParameter* param, u16 options,
                    NxVParameter* nodeParam);
  int InsertElement(NxVIterator* source, u16 mode, NxVParameter* parameter) override;
  // Inserts a new entry at the position and copies the element into it; the
  // entries from there on move up by one and the iterator stays on the new
  // entry. Allowed in states 0 and -522, and -521 on an empty node.
  int InsertElement(NxVIterator* element, NxVParameter* param, u16 options,
                    NxVParameter* treeParam);
  int UpdateElement(NxVIterator* source, u16 mode, NxVParameter* parameter) override;
  // Copies the element under element into this iterator's entry, by the
  // copy mode of treeParam's option byte.
  int UpdateElement(NxVIterator* element, NxVParameter* param, u16 options,
                    NxVParameter* treeParam);
  // Deletes the entry at the position; option bit 1 steps back afterwards.
  int DeleteElement(u16 options, NxVParameter* parameter) override;
  // Forgets the node and detaches.
  void Destroy() override;
  void* GetEntry(int& result, NxVParameter* parameter) override;
  const void* GetKey(int& result, NxVParameter* parameter) override;
  const void* GetDat(int& result, NxVParameter* parameter) override;
  int GetHandleNode(NxBPTreeHandleNode& handle);

  // Copies node, state and position / attaches a node (state -521) or none
  // (-520); neither changes holds.
  void Set(const NxBPTreeNodeIterator& other);
  void Set(NxBPTreeNode* node);
  // The position that follows the state.
  void InitPos();

  NxBPTreeNode* GetNode() const { return static_cast<NxBPTreeNode*>(container_); }
  i32 GetPos() const { return pos_; }
  // Places the iterator: state 0 at position, or a state with the position
  // the caller gives.
  void Place(i32 position, int state) {
    pos_ = position;
    status_ = state;
  }

 private:
  void Release();

  i32 pos_ = -2;
};

// The node iterators of a tree iterator, one per level from the root down.
// Levels are constructed when first used and destroyed when the count
// shrinks.
class NxBPTreeNodeIteratorStack {
 public:
  explicit NxBPTreeNodeIteratorStack(void* ctx) : ctx_(ctx) {}
  NxBPTreeNodeIteratorStack(const NxBPTreeNodeIteratorStack&) = delete;
  NxBPTreeNodeIteratorStack& operator=(const NxBPTreeNodeIteratorStack& other);
  ~NxBPTreeNodeIteratorStack() { Truncate(0); }

  u16 GetCount() const { return count_; }
  NxBPTreeNodeIterator* At(u16 level) {
    return std::launder(reinterpret_cast<NxBPTreeNodeIterator*>(room_) + level);
  }
  const NxBPTreeNodeIterator* At(u16 level) const {
    return std::launder(reinterpret_cast<const NxBPTreeNodeIterator*>(room_) + level);
  }
  // Opens one more level without node; -1805 when the room is used up.
  NxBPTreeNodeIterator* Push(int& result);
  void Pop() { Truncate(count_ - 1); }
  void Truncate(u16 count);

 private:
  void* ctx_;
  u16 count_ = 0;
  alignas(NxBPTreeNodeIterator) unsigned char room_[kNxBPTreeMaxLevels * sizeof(NxBPTreeNodeIterator)];
};

// A place in the whole tree: one node iterator per level, the current level
// and the level of the primary leaf when the path goes on into a secondary
// structure. Usable after First, Last, a search that places it, or
// assignment; it is not told of later changes to the tree.
class NxBPTreeIterator : public NxVIterator {
 public:
  NxBPTreeIterator(void* ctx, NxBPTree* tree);
  NxBPTreeIterator(const NxBPTreeIterator& other);
  NxBPTreeIterator& operator=(const NxBPTreeIterator& other);
  // Attaches to a tree, clears with -521.
  NxBPTreeIterator& operator=(NxBPTree* tree);
  ~NxBPTreeIterator() override;

  int GetType() const override;  // 2
  NxVIterator* Clone() override;
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  int CompareElement(NxVIterator* other, NxVParameter* parameter, int& result1, int& result2,
                     NxVParameter* parameter2) override;
  void Destroy() override;
  void* GetEntry(int& result, NxVParameter* parameter) override;
  const void* GetKey(int& result, NxVParameter* parameter) override;
  const void* GetDat(int& result, NxVParameter* parameter) override;

  // The node iterator of the current level.
  NxBPTreeNodeIterator* GetCurrentTreeNodeIterator(int& result);
  // The node iterator of a level (0: the root), null above the current one.
  NxBPTreeNodeIterator* LevelIterator(u16 level) { return level < levels_.GetCount() ? levels_.At(level) : nullptr; }
  // Opens the level below the current one (states 0 and -521).
  NxBPTreeNodeIterator* IncCurrentTreeNodeIterator(int& result);
  // Descends from handle to the first (first != 0) or last entry below it.
  int GoToFirstLast(NxBPTreeHandleNode& handle, NxBPTreeNode* parent, u16 first);
  // Drops every level and sets the state.
  void Clear(int state);

  NxBPTree* GetTree() const;
  i16 GetCurrentLevel() const { return static_cast<i16>(levels_.GetCount()) - 1; }
  i16 GetPrimaryLeafLevel() const { return primaryLevel_; }
  void SetState(int state) { status_ = state; }

 private:
  int Step(bool forward);
  int LoadSibling(NxBPTreeNodeIterator* level, NxBPTreeHandleNode handle, bool forward);

  NxBPTreeNodeIteratorStack levels_;
  i16 primaryLevel_ = -1;
  u32 word_ = 0;
};

// One level of a descent: the node on the path with the place in it, its
// loaded siblings and the key that bounds its range from above (a pointer
// into an ancestor's entry, valid while the walk holds that node; null on the
// rightmost path).
struct NxBPTreeNodeStackEntry {
  explicit NxBPTreeNodeStackEntry(void* ctx) : position(ctx), left(ctx), right(ctx), furtherRight(ctx) {}
  // Detaches all four iterators (releasing their nodes) and clears the bound.
  void Destroy();

  NxBPTreeNodeIterator position;
  NxBPTreeNodeIterator left;
  NxBPTreeNodeIterator right;
  NxBPTreeNodeIterator furtherRight;
  const void* upperBound = nullptr;
};

// The path of a merge: a window over entries kept inside the object. The
// entry before the current one is the parent level, the one after it the
// child level; the first entry is the top of the walk.
class NxBPTreeNodeStack {
 public:
  explicit NxBPTreeNodeStack(void* ctx);
  NxBPTreeNodeStack(const NxBPTreeNodeStack&) = delete;
  NxBPTreeNodeStack& operator=(const NxBPTreeNodeStack&) = delete;
  ~NxBPTreeNodeStack();

  // Each fails with -1804 when the window has no such entry.
  NxBPTreeNodeStackEntry* GetCurrent(int& result);
  NxBPTreeNodeStackEntry* GetPrev(int& result);
  NxBPTreeNodeStackEntry* GetNext(int& result);
  int SetCurrent(NxBPTreeNodeStackEntry* entry);
  int operator--();  // to the parent level
  int operator++();  // to the child level

  // Levels counted from the top entry; only entries of the filled range.
  NxBPTreeNodeStackEntry* Top() { return Entry(0); }
  u16 CurrentLevel();
  NxBPTreeNodeStackEntry* Level(u16 level);

  static void NxBPTreeNodeStackInit(void* ctx, char* entry);
  static void NxBPTreeNodeStackDestroy(void* ctx, char* entry);

 private:
  NxBPTreeNodeStackEntry* Entry(u16 index) {
    return std::launder(reinterpret_cast<NxBPTreeNodeStackEntry*>(room_) + index);
  }

  alignas(NxBPTreeNodeStackEntry) char room_[kNxBPTreeStackEntries * sizeof(NxBPTreeNodeStackEntry)];
  u16 filled_ = 0;  // entries filled from the top
  NxEntryStack window_;
};

// Six scratch node iterators of insert and delete, each made on first use:
// 0 a left sibling, 1 the node's own position, 2 the position after the
// element, 3 the target sibling or a new node, 4 and 5 the nodes handed up.
class NxBPTreeNodeIteratorArray {
 public:
  explicit NxBPTreeNodeIteratorArray(void* ctx) : ctx_(ctx) {}
  NxBPTreeNodeIteratorArray(const NxBPTreeNodeIteratorArray&) = delete;
  NxBPTreeNodeIteratorArray& operator=(const NxBPTreeNodeIteratorArray&) = delete;
  ~NxBPTreeNodeIteratorArray();

  NxBPTreeNodeIterator* Init(u16 slot);

 private:
  void* ctx_;
  bool made_[6] = {};
  alignas(NxBPTreeNodeIterator) unsigned char room_[6 * sizeof(NxBPTreeNodeIterator)];
};

// The tree. Its subclass creates and finds nodes and may implement the dump
// hooks and the report object; the tree keeps the root handle and the
// minimum fills. Operations in slot order after the container's.
class NxBPTree : public NxVContainer {
 public:
  NxBPTree(u32 elementLength, u16 options);
  NxBPTree(const NxBPTree& other);
  ~NxBPTree() override;

  int GetType() const override;  // 2
  // Deletes every node; *count receives the number of elements.
  int Clear(void* ctx, u32* count, NxVContainer* container) override;
  int SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                    NxVParameter* parameter) override;
  // A new tree iterator the caller owns; null when no memory is left.
  NxVIterator* CreateIterator(void* ctx) override;

  // secondary/oneLevelUp is 1 for nodes of a secondary structure / a new
  // root. The node comes with one hold for the caller.
  virtual NxBPTreeNode* CreateNode(void* ctx, NxBPTreeTypeNode type, u8 nodeClass, u16 oneLevelUp,
                                   int& result) = 0;
  virtual NxBPTreeNode* GetNode(void* ctx, NxBPTreeHandleNode& handle, u16 secondary,
                                int& result) = 0;
  // Called at the end of every merge and clear.
  virtual int HandleDeletedNodes();
  virtual int OutHandleNode(u16 secondary, NxBPTreeHandleNode& handle, int level, NxVParameter* p);
  virtual int OutLeftHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p);
  virtual int OutRightHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p);
  virtual int OutEntry(NxBPTreeTypeNode type, u16 secondary, u16 first, const void* key,
                       NxBPTreeHandleNode& child, const void* data, int level, NxVParameter* p);
  // The receiver of CheckTree's texts; none in this base.
  virtual NxIOCallback* GetIOCallback();

  // Sets the minimum fills of types 1, 2, 4, 8; 0 counts as 1. Returns 1.
  int Init(u32 inner, u32 leaf, u32 secondaryInner, u32 secondaryLeaf);

  // Returns 0 found, -510 not found, -525 for a treeParam that is not an
  // NxBPTreeParameter. result (a tree iterator, may be null) is attached to
  // the tree and placed.
  int SearchElement(NxVIterator* element, NxVParameter* param, u16 options,
                    NxVParameter* treeParam, NxVIterator* result);

  // Applies the sorted elements of source (each an insertion or a
  // deletion) in one walk. 0, 1802 when one element is left in a root leaf,
  // or the first error: elements before it stay applied.
  int Merge(void* ctx, NxVIterator* source, NxVParameter* param, u16 options,
            NxVParameter* treeParam);
  // The walk over one tree whose top node is given; top follows a new or
  // collapsed root object. primary/primaryKey are null for a top-level tree.
  int Merge(void* ctx, NxVContainer* sourceContainer, NxVIterator* source, NxVParameter* param,
            u16 options, NxBPTreeNode*& top, NxBPTreeNodeIterator* primary,
            const void* primaryKey, NxBPTreeParameter* treeParam,
            NxBPTreeNodeIteratorArray& array);

  // Mode 0: result 1 when b's key sorts before a's; other modes: result 1
  // when the keys differ. 1803 (result 1) when a is entry 0 of an inner node
  // without key.
  int CompareKey(u16 mode, NxBPTreeNodeIterator* a, NxBPTreeNodeIterator* b,
                 NxBPTreeParameter* treeParam, u16& result);
  // Inserts element after the position of the stack's current (leaf)
  // entry, relieving full nodes by shifts into siblings or splits. A changed
  // tree shape leaves the stack on its top entry, ready for a new descent.
  int HandleInsert(void* ctx, NxVParameter* param, NxBPTreeNodeStack& stack, NxBPTreeNode*& root,
                   NxVIterator* element, NxBPTreeNodeIterator* primary, u16 duplicateMode,
                   u16 options, NxBPTreeParameter* treeParam, NxBPTreeNodeIteratorArray& array);
  // Deletes the entry at the position of the stack's current entry,
  // borrowing from or merging with siblings; the same for the stack.
  int HandleDelete(void* ctx, NxBPTreeNodeStack& stack, NxBPTreeNode*& top,
                   NxBPTreeNodeIterator* primary, u16 duplicateMode, u16 options,
                   NxBPTreeParameter* treeParam, NxBPTreeNodeIteratorArray& array);
  // Load the left (right) sibling of the current entry's node into it.
  int SetLeftIterator(void* ctx, NxBPTreeNodeStack& stack, u16 secondary, u16 options,
                      NxBPTreeParameter* treeParam);
  int SetRightIterator(void* ctx, NxBPTreeNodeStack& stack, u16 secondary, u16 options,
                       NxBPTreeParameter* treeParam);
  int SetUpperBoundForAllPrevLevel(NxBPTreeNodeStack& stack, NxBPTreeParameter* treeParam);
  // Makes the child level of the current entry stand on child.
  int SetIteratorFromPrevLevel(NxBPTreeNodeStack& stack, NxBPTreeHandleNode& child);

  // Checks order, separators, leaf chains, depth and secondary chains; every
  // fault goes as a text to GetIOCallback(). 0 when sound, else the code of
  // the last fault or an error of the nodes.
  int CheckTree(void* ctx, u32& height, u32& secondaryMinDepth, u32& secondaryMaxDepth,
                u32& nodes, u32& elements, u32& secondaryElements, u32& secondaryStructures,
                NxVParameter* p);
  int CheckTree(void* ctx, NxBPTreeHandleNode handle, u16 secondary, u16& isList,
                NxBPTreeNodeIterator& previousElement, NxBPTreeNodeIterator& previousLeaf,
                NxBPTreeNodeIterator& firstElement, u32& depth, u32& minLeafDepth,
                u32& maxLeafDepth, u32& secondaryMinDepth, u32& secondaryMaxDepth, u32& nodes,
                u32& elements, u32& secondaryElements, u32& secondaryStructures, NxVParameter* p);
  // Hands every node and entry, in tree order, to the Out hooks.
  int OutTree(void* ctx, NxVParameter* p);
  int OutTree(void* ctx, NxBPTreeHandleNode& handle, u16 secondary, int level, NxVParameter* p);

  NxBPTreeHandleNode GetRoot() const { return root_; }
  void SetRoot(NxBPTreeHandleNode root) { root_ = root; }
  u32 GetMinFill(u8 typeBit) const;
  void SetElementCount(u32 count) { count_ = count; }

 private:
  NxBPTreeHandleNode root_ = 0;
  u32 minFill_[4] = {0, 0, 0, 0};
};

#endif  // NX_INDEXSERVICE_BPTREE_H_
