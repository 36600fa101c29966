// The untyped containers behind container members of persistent classes: a
// doubly linked list, a red-black tree used as an ordered sequence and a
// contiguous array. They know only element sizes and raw element memory;
// the application-side templates construct, copy and destroy the elements
// in the memory the containers hand out.
//
// Insertion protocol: PrepareInsert reserves zeroed memory for one element
// and returns it; the caller constructs the element there; PostInsert (and
// for the array IncrLength(1)) completes the insertion.
//
// Not thread-safe except where stated: callers hold the container's
// critical section (an iterator can enter it) while others may use it.
#ifndef NX_INC_NXBASICCONTAINER_H_
#define NX_INC_NXBASICCONTAINER_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxQuery;
class NxClassId;
class NxMemPool;
class NxBasicContainer;

// Container kinds.
constexpr u32 NxBASIC_LIST = 1;
constexpr u32 NxBASIC_TREE = 2;
constexpr u32 NxBASIC_ARRAY = 3;

// The node headers in front of each element; a node pool's node size is
// the element size plus these.
constexpr u32 NxBASIC_LIST_NODE_HEADER = 32;
constexpr u32 NxBASIC_TREE_NODE_HEADER = 48;

class NX_EXPORT NxBasicNode {
 public:
  virtual ~NxBasicNode() = default;
};

// The iterator interface of the kernel's containers: the basic containers'
// iterators below and the value sets' NxSetIterator (inc/nxset.h).
class NX_EXPORT NxBasicIterator {
 public:
  virtual ~NxBasicIterator() = default;
  // 0 after a step; the basic containers give 1 when the iterator cannot
  // step, the value sets ERR_NX_RANGE.
  virtual int Next() = 0;
  virtual int Prev() = 0;
  virtual int Reset() = 0;
  // The element's memory, null at none.
  virtual void* Current() const = 0;
  virtual int NotDone() const = 0;
  virtual int Advance(int steps) = 0;
  virtual int Difference(NxBasicIterator* a, NxBasicIterator* b) = 0;
  virtual NxBasicIterator* Clone() const = 0;
  virtual NxBasicNode* CurrentNode() const = 0;
  virtual NxBasicContainer* AssociatedContainer() const = 0;
  // Enter and leave the associated container's critical section (nothing
  // without a container); the label is not used.
  virtual void BeginCriticalSection(const char* label) const;
  virtual void EndCriticalSection() const;
};

class NX_EXPORT NxBasicContainer : public NxMTObj {
 public:
  explicit NxBasicContainer(u32 kind) : kind_(kind) {}
  NxBasicContainer(const NxBasicContainer&) = delete;
  NxBasicContainer& operator=(const NxBasicContainer&) = delete;

  ~NxBasicContainer() override = default;
  virtual int PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* position) = 0;
  // New iterator on the new node, owned by the caller.
  virtual int PrepareInsert(void*& data, NxBasicIterator*& iterator,
                            NxBasicIterator* position) = 0;
  virtual NxBasicNode* PostInsert(NxBasicNode* node);
  virtual int Delete(NxBasicNode* node) = 0;
  virtual int Delete(NxBasicIterator* iterator) = 0;
  virtual void* Get(NxBasicNode* node) const = 0;
  virtual void* Get(NxBasicIterator* iterator) const;
  virtual unsigned int GetNum() const = 0;
  virtual int SetExpectedSize(unsigned int count);
  virtual void IncrLength(unsigned int count);
  virtual int Clear() = 0;
  // New iterators, owned by the caller.
  virtual NxBasicIterator* Begin() const = 0;
  virtual NxBasicIterator* End() const = 0;
  // Puts the objects that the container's references hold and the query
  // matches into `result`.
  virtual int Query(NxBase* base, NxQuery* query, NxBasicContainer* result,
                    const NxClassId& classId);
  virtual void Assign(NxBase* base) { base_ = base; }
  virtual NxBase* GetBase() { return base_; }

  u32 GetKind() const { return kind_; }

  // The container's critical section is its own, made on first use
  // (NxMTObj::BeginCriticalSection and EndCriticalSection).

 private:
  u32 kind_;
  NxBase* base_ = nullptr;
};

// ---- List -----------------------------------------------------------------

class NX_EXPORT NxBLNode : public NxBasicNode {
 public:
  NxBLNode* next = nullptr;
  NxBLNode* previous = nullptr;
  void* element = nullptr;
};
static_assert(sizeof(NxBLNode) == NxBASIC_LIST_NODE_HEADER, "list node header is 32 bytes");

class NxBasicList;

class NX_EXPORT NxBLIterator : public NxBasicIterator {
 public:
  NxBLIterator(NxBLNode* node, const NxBasicList* list) : node_(node), list_(list) {}
  int Next() override;
  int Prev() override;
  int Reset() override;
  void* Current() const override;
  int NotDone() const override;
  int Advance(int steps) override;
  int Difference(NxBasicIterator* a, NxBasicIterator* b) override;
  NxBasicIterator* Clone() const override { return new NxBLIterator(*this); }
  NxBasicNode* CurrentNode() const override { return node_; }
  NxBasicContainer* AssociatedContainer() const override;

 private:
  NxBLNode* node_;
  const NxBasicList* list_;
};

// Owns its head node; takes element nodes from a pool it borrows (the pool
// must outlive the list).
class NX_EXPORT NxBasicList : public NxBasicContainer {
 public:
  explicit NxBasicList(NxMemPool* pool);
  ~NxBasicList() override;

  void Init(NxMemPool* pool);
  void Cleanup();

  using NxBasicContainer::Delete;
  using NxBasicContainer::Get;
  using NxBasicContainer::PrepareInsert;
  // Inserts before `position`, at the end without one.
  int PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* position) override;
  int PrepareInsert(void*& data, NxBasicIterator*& iterator, NxBasicIterator* position) override;
  int Delete(NxBasicNode* node) override;
  int Delete(NxBasicIterator* iterator) override;
  void* Get(NxBasicNode* node) const override;
  unsigned int GetNum() const override { return count_; }
  int Clear() override;
  NxBasicIterator* Begin() const override;
  NxBasicIterator* End() const override;

  // Moves [first, last) before `position`.
  void Transfer(NxBasicNode* position, NxBasicNode* first, NxBasicNode* last);
  void Swap(NxBasicList& other);

  NxBLNode* GetHead() const { return head_; }
  // The pool the list borrows its nodes from.
  NxMemPool* GetPool() const { return pool_; }

 private:
  NxBLNode* head_ = nullptr;
  u32 nodeSize_ = 0;
  u32 count_ = 0;
  NxMemPool* pool_ = nullptr;
};

// ---- Tree -----------------------------------------------------------------

class NX_EXPORT NxBTNode : public NxBasicNode {
 public:
  u32 colour = 0;  // 0 red, 1 black
  NxBTNode* parent = nullptr;
  NxBTNode* left = nullptr;
  NxBTNode* right = nullptr;
  void* element = nullptr;
};
static_assert(sizeof(NxBTNode) == NxBASIC_TREE_NODE_HEADER, "tree node header is 48 bytes");

class NxBasicTree;

class NX_EXPORT NxBTIterator : public NxBasicIterator {
 public:
  NxBTIterator(NxBTNode* node, const NxBasicTree* tree) : node_(node), tree_(tree) {}
  int Next() override;
  int Prev() override;
  int Reset() override;
  void* Current() const override;
  int NotDone() const override;
  int Advance(int steps) override;
  int Difference(NxBasicIterator* a, NxBasicIterator* b) override;
  NxBasicIterator* Clone() const override { return new NxBTIterator(*this); }
  NxBasicNode* CurrentNode() const override { return node_; }
  NxBasicContainer* AssociatedContainer() const override;

 private:
  NxBTNode* node_;
  const NxBasicTree* tree_;
};

// A red-black tree used as a sequence: inserts go to the end. The header's
// parent is the root, its left the first and its right the last node; a
// nil sentinel ends every path. Takes nodes from a pool it borrows.
class NX_EXPORT NxBasicTree : public NxBasicContainer {
 public:
  explicit NxBasicTree(NxMemPool* pool);
  ~NxBasicTree() override;

  void Init(NxMemPool* pool);
  void Cleanup(int all);

  using NxBasicContainer::Delete;
  using NxBasicContainer::Get;
  using NxBasicContainer::PrepareInsert;
  int PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* position) override;
  int PrepareInsert(void*& data, NxBasicIterator*& iterator, NxBasicIterator* position) override;
  NxBasicNode* PostInsert(NxBasicNode* node) override;
  // Gives back the memory of a node that AdjustDelete unlinked.
  int Delete(NxBasicNode* node) override;
  // Unlinks the iterator's node and gives its memory back.
  int Delete(NxBasicIterator* iterator) override;
  void* Get(NxBasicNode* node) const override;
  unsigned int GetNum() const override { return count_; }
  int Clear() override;
  NxBasicIterator* Begin() const override;
  NxBasicIterator* End() const override;

  void AdjustInsert(NxBTNode* x, NxBTNode* y, NxBTNode* z, int left);
  NxBTNode* AdjustDelete(NxBTNode* z);
  void RotateLeft(NxBTNode* node);
  void RotateRight(NxBTNode* node);
  static void SwapColors(NxBTNode* a, NxBTNode* b);
  static void SwapNodes(NxBTNode*& a, NxBTNode*& b);
  static NxBTNode* minimum(NxBTNode* node, const NxBasicTree* tree);
  static NxBTNode* maximum(NxBTNode* node, const NxBasicTree* tree);
  void Swap(NxBasicTree& other);

  NxBTNode* GetNil() const { return nil_; }
  NxBTNode* GetHeader() const { return header_; }
  // The pool the tree borrows its nodes from.
  NxMemPool* GetPool() const { return pool_; }

 private:
  int _PrepareInsert(void*& data, NxBasicNode*& node);
  NxBTNode*& Root() { return header_->parent; }
  void FreeNode(NxBTNode* node);

  NxBTNode* nil_ = nullptr;
  NxBTNode* header_ = nullptr;
  u32 nodeSize_ = 0;
  u32 count_ = 0;
  NxBTNode* pendingX_ = nullptr;
  NxBTNode* pendingY_ = nullptr;
  u32 pending_ = 0;
  NxMemPool* pool_ = nullptr;
};

// ---- Array ----------------------------------------------------------------

class NxBasicArray;

class NX_EXPORT NxBAIterator : public NxBasicIterator {
 public:
  NxBAIterator(char* element, u64 elementSize, const NxBasicArray* array)
      : element_(element), elementSize_(elementSize), array_(array) {}
  int Next() override;
  int Prev() override;
  int Reset() override;
  void* Current() const override { return element_; }
  int NotDone() const override;
  int Advance(int steps) override;
  int Difference(NxBasicIterator* a, NxBasicIterator* b) override;
  NxBasicIterator* Clone() const override { return new NxBAIterator(*this); }
  NxBasicNode* CurrentNode() const override { return reinterpret_cast<NxBasicNode*>(element_); }
  NxBasicContainer* AssociatedContainer() const override;

 private:
  char* element_;
  u64 elementSize_;
  const NxBasicArray* array_;
};

// A contiguous buffer of elements, which it owns; a node is the element's
// address. Elements are added at the end only.
class NX_EXPORT NxBasicArray : public NxBasicContainer {
 public:
  NxBasicArray(unsigned long elementSize, unsigned int count);
  ~NxBasicArray() override;

  // Makes a new (zeroed, empty) buffer when one is needed; it neither copies
  // nor frees the previous one, which the caller then owns. 0 or -1.
  int AllocateBuffer(unsigned int count);
  NxBasicIterator* AllocateNewBuffer(unsigned int count);
  // Frees the memory that starts at the iterator's element.
  void DeallocateBuffer(NxBasicIterator* iterator);
  void Cleanup();

  using NxBasicContainer::Delete;
  using NxBasicContainer::Get;
  using NxBasicContainer::PrepareInsert;
  int PrepareInsert(void*& data, NxBasicNode*& node, NxBasicNode* position) override;
  int PrepareInsert(void*& data, NxBasicIterator*& iterator, NxBasicIterator* position) override;
  int Delete(NxBasicNode* node) override;
  int Delete(NxBasicIterator* iterator) override;
  void* Get(NxBasicNode* node) const override { return node; }
  unsigned int GetNum() const override;
  // Makes room for `count` elements, keeping the elements present.
  int SetExpectedSize(unsigned int count) override;
  void IncrLength(unsigned int count) override;
  int Clear() override;
  NxBasicIterator* Begin() const override;
  NxBasicIterator* End() const override;

  char* GetStart() const { return start_; }
  char* GetUsedEnd() const { return usedEnd_; }
  char* GetBufferEnd() const { return end_; }
  u64 GetElementSize() const { return elementSize_; }

 private:
  // The element count AllocateBuffer(count) asks for.
  u64 BufferElements(unsigned int count) const;

  char* start_ = nullptr;
  char* usedEnd_ = nullptr;
  char* end_ = nullptr;
  u64 elementSize_;
};

#endif  // NX_INC_NXBASICCONTAINER_H_
