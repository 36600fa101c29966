// A test-only B+-tree: heap nodes of a configurable capacity kept in a map
// by handle, holder counts per node, the dump hooks and the report object
// recorded as texts, and a sorted batch container for merges. Elements are a
// u32 key with a u32 datum.
#ifndef NX_INDEXSERVICE_TEST_BPTREE_TEST_TREE_H_
#define NX_INDEXSERVICE_TEST_BPTREE_TEST_TREE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "indexservice/bptree.h"
#include "internal/nxblk.h"

namespace bpt_test {

struct Elem {
  u32 key;
  u32 data;
};

// The datum that goes with a key in the model tests.
inline u32 DataOf(u32 key) { return key * 3 + 1; }

// Compares key1/data1 with the element at key2 (data2 when given); counts
// its calls.
int CompareElems(NxVCompareArgs& args);
extern int g_compareCalls;

class TestTree;

class TestNode : public NxBPTreeNode {
 public:
  struct Entry {
    Elem elem;  // first: the entry's element and key start here
    NxBPTreeHandleNode child;
    bool hasKey;
  };

  TestNode(TestTree* tree, NxBPTreeHandleNode handle, u8 type, u8 nodeClass, u32 capacity);

  void* GetElementOfEntry(void* entry) override;
  int InsertEntry(void* ctx, u32 position) override;
  int DeleteEntry(void* ctx, u32 position) override;
  void* GetEntry(u32 position, int& result) override;
  const void* GetKey(u32 position, int& result) override;
  int SetKey(void* ctx, u32 position, const void* key) override;
  int GetHandleNode(u32 position, NxBPTreeHandleNode& handle) override;
  int SetHandleNode(void* ctx, u32 position, NxBPTreeHandleNode handle) override;
  const void* GetDat(u32 position, int& result) override;
  int SetDat(void* ctx, u32 position, const void* data) override;
  int SetElement(void* ctx, u32 position, const void* element) override;
  u16 IsModified() override { return modified ? 1 : 0; }
  int Delete(void* ctx) override;
  int Remember() override;
  int Forget(void* ctx) override;
  int GetMyHandleNode(NxBPTreeHandleNode& handle) override;
  int ExchangeData(void* ctx, NxBPTreeNode* other) override;
  int GetLeftHandleNode(NxBPTreeHandleNode& handle) override;
  int SetLeftHandleNode(void* ctx, NxBPTreeHandleNode handle) override;
  int GetRightHandleNode(NxBPTreeHandleNode& handle) override;
  int SetRightHandleNode(void* ctx, NxBPTreeHandleNode handle) override;

  void SyncCount() { SetEntryCount(static_cast<u32>(entries.size())); }
  // Keys of the entries in order (inner entry 0 without key: ~0u).
  std::vector<u32> Keys() const;

  TestTree* tree;
  NxBPTreeHandleNode handle;
  u32 capacity;
  std::vector<Entry> entries;
  NxBPTreeHandleNode left = 0;
  NxBPTreeHandleNode right = 0;
  int holders = 0;
  bool modified = true;
  bool deleted = false;
};

// Records what the check reports.
class RecordingCallback : public NxIOCallback {
 public:
  int Information(int code, const char* text, const char* detail) override;
  std::vector<std::pair<int, std::string>> texts;
};

class TestTree : public NxBPTree {
 public:
  TestTree(u16 options, u32 capacity, u32 minFill);
  ~TestTree() override;

  NxBPTreeNode* CreateNode(void* ctx, NxBPTreeTypeNode type, u8 nodeClass, u16 oneLevelUp,
                           int& result) override;
  NxBPTreeNode* GetNode(void* ctx, NxBPTreeHandleNode& handle, u16 secondary, int& result) override;
  int OutHandleNode(u16 secondary, NxBPTreeHandleNode& handle, int level, NxVParameter* p) override;
  int OutLeftHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p) override;
  int OutRightHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter* p) override;
  int OutEntry(NxBPTreeTypeNode type, u16 secondary, u16 first, const void* key, NxBPTreeHandleNode& child,
               const void* data, int level, NxVParameter* p) override;
  NxIOCallback* GetIOCallback() override { return report; }
  int HandleDeletedNodes() override;

  // Node bookkeeping.
  TestNode* Node(NxBPTreeHandleNode handle) const;
  size_t LiveNodes() const { return live.size(); }
  int TotalHolders() const;
  void ClearModified();
  void Forgotten(TestNode* node);

  // Builds nodes by hand (with one hold released at once): a leaf of the
  // given keys, an inner node over children with separators.
  TestNode* MakeNode(u8 type, const std::vector<u32>& keys);
  TestNode* MakeInner(const std::vector<NxBPTreeHandleNode>& children, const std::vector<u32>& separators,
                      u8 type = NX_BPT_INODE);
  void Chain(const std::vector<TestNode*>& leaves);

  u32 capacity;
  std::map<NxBPTreeHandleNode, TestNode*> live;
  std::vector<std::unique_ptr<TestNode>> all;
  NxBPTreeHandleNode next = 100;
  int failCreateAfter = -1;  // CreateNode fails once this many more were made
  int deletedHandled = 0;
  RecordingCallback* report = nullptr;
  std::vector<std::string> dump;
};

struct Op {
  Elem elem;  // first: the op's element starts here
  u32 flags;
};

// A sorted source of merge elements.
class Batch : public NxVContainer {
 public:
  explicit Batch(std::vector<Op> ops);
  NxVIterator* CreateIterator(void* ctx) override;
  std::vector<Op> ops;
};

class BatchIterator : public NxVIterator {
 public:
  BatchIterator(void* ctx, Batch* batch);
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  void* GetEntry(int& status, NxVParameter* parameter) override;

 private:
  Batch* batch_;
  size_t at_ = 0;
};

// One element as a search argument (key and datum).
class Probe : public NxVContainer {
 public:
  Probe(u32 key, u32 data);
  NxVIterator* CreateIterator(void* ctx) override;
  Op op;
};

class ProbeIterator : public NxVIterator {
 public:
  explicit ProbeIterator(Probe* probe) : NxVIterator(nullptr, probe) { status_ = 0; }
  void* GetEntry(int& status, NxVParameter*) override {
    status = 0;
    return &static_cast<Probe*>(container_)->op;
  }
};

// Merges a batch of inserts (flag 1) or deletes (flag 2) of keys in the given
// order; data follow DataOf.
int MergeKeys(TestTree& tree, const std::vector<std::pair<u32, u32>>& keyFlags);
int InsertKeys(TestTree& tree, const std::vector<u32>& keys);
int DeleteKeys(TestTree& tree, const std::vector<u32>& keys);

// Walks the tree with a tree iterator: forward (or backward) keys.
std::vector<u32> Walk(TestTree& tree, bool forward);

// CheckTree with its outputs.
struct CheckResult {
  int rc;
  u32 height, secMin, secMax, nodes, elements, secElements, secStructures;
};
CheckResult Check(TestTree& tree);

}  // namespace bpt_test

#endif  // NX_INDEXSERVICE_TEST_BPTREE_TEST_TREE_H_
