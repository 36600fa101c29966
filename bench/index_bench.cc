// Index benchmark: fixed workloads on the generic B+-tree over an in-memory
// node class of its own, each printing operations per second, the node
// count and the average fill of the nodes; then the node cache of an index
// over a real index file with recovery on: warm gets of cached nodes, cold
// gets with a cache count of 11, and changing and committing 1000 nodes per
// storage transaction, each printing gets per second, node loads from the
// file and the bytes written per committed node (every byte the process
// hands to write calls: recovery log and index file); then the tree
// manager over an index file with recovery on (100,000 keys, or the count
// when smaller, in random and in sorted order): inserts in storage
// transactions of 1000, each key searched once in random order, a full
// step walk and deleting 10% of the keys, printing operations per second,
// node loads and bytes written per key; then inserts through the index
// file's multi-index manager, the kernel's path, with a cache count of 50
// (as for a class's extent) in storage transactions of 10,000 keys, in
// random and in sorted order, printing keys per second, node loads, node
// record writes and bytes written per key; then the index service's
// indexed query over a member index of 100,000 keys (or the count when
// smaller; every tenth key twice): a point, a 1% and a 10% key interval,
// in entries delivered per second, beside a step walk of the merged cursor
// over the same 10% of the keys (service_query_bench.cc).
//
//   nxindexbench [--count N] [--capacity C] [--only NAME]
//
// --count: elements of the workloads (default 1000000); --capacity: entries
// per node (default 64); --only: run the named workload and the ones it
// needs before it.
//
// Figures are meant from the release build (build-release/bin/nxindexbench).
// Workloads are rows of a table over a context that holds the trees; the
// index file's workloads add rows of their own over the same runner.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_runner.h"
#include "bench/process_io.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxblkrec.h"
#include "inc/nxtypmgr.h"
#include "indexservice/bptree.h"
#include "indexservice/doz.h"
#include "indexservice/filemgm.h"
#include "indexservice/idm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/tm.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "storage/file_transaction.h"

namespace {

struct Elem {
  u32 key;
  u32 data;
};

int CompareElems(NxVCompareArgs& args) {
  u32 a = *static_cast<const u32*>(args.key1);
  u32 b = static_cast<const Elem*>(args.key2)->key;
  args.result1 = a < b ? -1 : (a > b ? 1 : 0);
  args.result2 = args.result1;
  return 0;
}

class MemTree;

// A node in memory: entries in a vector, holders counted.
class MemNode : public NxBPTreeNode {
 public:
  struct Entry {
    Elem elem;
    NxBPTreeHandleNode child;
  };

  MemNode(MemTree* tree, NxBPTreeHandleNode handle, u8 type, u32 capacity);

  int InsertEntry(void*, u32 position) override {
    if (entries.size() >= capacity) return ERR_BPT_NODE_FULL;
    entries.insert(entries.begin() + position, Entry{{0, 0}, 0});
    SetEntryCount(static_cast<u32>(entries.size()));
    return 0;
  }
  int DeleteEntry(void*, u32 position) override {
    entries.erase(entries.begin() + position);
    SetEntryCount(static_cast<u32>(entries.size()));
    return 0;
  }
  void* GetEntry(u32 position, int& result) override {
    result = 0;
    return position < entries.size() ? &entries[position] : nullptr;
  }
  const void* GetKey(u32 position, int& result) override {
    result = position < entries.size() ? 0 : NxVIT_STALE;
    return result == 0 ? &entries[position].elem : nullptr;
  }
  int SetKey(void*, u32 position, const void* key) override {
    if (key != nullptr) entries[position].elem.key = *static_cast<const u32*>(key);
    return 0;
  }
  int GetHandleNode(u32 position, NxBPTreeHandleNode& h) override {
    h = entries[position].child;
    return h == 0 ? ERR_BPT_NO_CHILD : 0;
  }
  int SetHandleNode(void*, u32 position, NxBPTreeHandleNode h) override {
    entries[position].child = h;
    return 0;
  }
  const void* GetDat(u32 position, int& result) override {
    if (GetNodeType() != NX_BPT_LEAF) {
      result = ERR_NXC_NO_DATA;
      return nullptr;
    }
    result = 0;
    return &entries[position].elem.data;
  }
  int SetDat(void*, u32 position, const void* data) override {
    entries[position].elem.data = *static_cast<const u32*>(data);
    return 0;
  }
  int SetElement(void*, u32 position, const void* element) override {
    std::memcpy(&entries[position].elem, element, sizeof(Elem));
    return 0;
  }
  int Delete(void*) override;
  int Remember() override {
    ++holders;
    return 0;
  }
  int Forget(void*) override {
    --holders;
    return 0;
  }
  int GetMyHandleNode(NxBPTreeHandleNode& h) override {
    h = handle;
    return 0;
  }
  int ExchangeData(void*, NxBPTreeNode* other) override;
  int GetLeftHandleNode(NxBPTreeHandleNode& h) override {
    h = left;
    return 0;
  }
  int SetLeftHandleNode(void*, NxBPTreeHandleNode h) override {
    left = h;
    return 0;
  }
  int GetRightHandleNode(NxBPTreeHandleNode& h) override {
    h = right;
    return 0;
  }
  int SetRightHandleNode(void*, NxBPTreeHandleNode h) override {
    right = h;
    return 0;
  }

  MemTree* tree;
  NxBPTreeHandleNode handle;
  u32 capacity;
  std::vector<Entry> entries;
  NxBPTreeHandleNode left = 0, right = 0;
  int holders = 0;
};

class MemTree : public NxBPTree {
 public:
  explicit MemTree(u32 capacity) : NxBPTree(sizeof(Elem), NX_BPT_OPT_KEYS_ONLY), capacity_(capacity) {
    SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, nullptr, nullptr, GetFlagsFn());
    Init(capacity / 2, capacity / 2, capacity / 2, capacity / 2);
  }

  NxBPTreeNode* CreateNode(void*, NxBPTreeTypeNode type, u8, u16, int& result) override {
    auto node = std::make_unique<MemNode>(this, next_++, NxBPTreeTypeBit(type), capacity_);
    node->holders = 1;
    MemNode* raw = node.get();
    nodes[raw->handle] = std::move(node);
    result = 0;
    return raw;
  }
  NxBPTreeNode* GetNode(void*, NxBPTreeHandleNode& handle, u16, int& result) override {
    auto it = nodes.find(handle);
    if (it == nodes.end()) {
      result = ERR_NXC_NOT_FOUND;
      return nullptr;
    }
    ++it->second->holders;
    result = 0;
    return it->second.get();
  }
  int HandleDeletedNodes() override {
    // Nodes deleted during the merge are freed once nobody holds them.
    for (MemNode* node : deleted) {
      if (node->holders == 0) graveyard.erase(node);
    }
    deleted.clear();
    return 0;
  }

  std::map<NxBPTreeHandleNode, std::unique_ptr<MemNode>> nodes;
  std::map<MemNode*, std::unique_ptr<MemNode>> graveyard;
  std::vector<MemNode*> deleted;

 private:
  u32 capacity_;
  NxBPTreeHandleNode next_ = 1;
};

MemNode::MemNode(MemTree* t, NxBPTreeHandleNode h, u8 type, u32 cap)
    : NxBPTreeNode(sizeof(Elem), NX_BPT_OPT_KEYS_ONLY, type, 0), tree(t), handle(h), capacity(cap) {
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, nullptr, nullptr, GetFlagsFn());
  entries.reserve(cap);
}

int MemNode::Delete(void*) {
  auto it = tree->nodes.find(handle);
  if (it == tree->nodes.end()) return ERR_NX_INTERNAL_ERROR;
  tree->graveyard[this] = std::move(it->second);
  tree->nodes.erase(it);
  tree->deleted.push_back(this);
  return 0;
}

int MemNode::ExchangeData(void*, NxBPTreeNode* other) {
  auto* o = static_cast<MemNode*>(other);
  std::swap(tree->nodes[handle], tree->nodes[o->handle]);
  std::swap(handle, o->handle);
  return 0;
}

// A batch of merge elements.
struct Op {
  Elem elem;
  u32 flags;
};

const void* KeyOfOp(NxVContainer*, const void* element, int& status, NxVParameter*) {
  status = 0;
  return &static_cast<const Op*>(element)->elem.key;
}

const void* DataOfOp(NxVContainer*, const void* element, int& status, NxVParameter*) {
  status = 0;
  return &static_cast<const Op*>(element)->elem.data;
}

u32 FlagsOfOp(NxVContainer*, const void* element, int& status, NxVParameter*) {
  status = 0;
  return static_cast<const Op*>(element)->flags;
}

class Batch : public NxVContainer {
 public:
  Batch() : NxVContainer(sizeof(Op), 0) {
    SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, KeyOfOp, DataOfOp, FlagsOfOp);
  }
  std::vector<Op> ops;
};

class BatchIterator : public NxVIterator {
 public:
  explicit BatchIterator(Batch* batch) : NxVIterator(nullptr, batch), batch_(batch) {}
  int First() override {
    at_ = 0;
    status_ = batch_->ops.empty() ? NxVIT_BEFORE_FIRST : 0;
    return status_;
  }
  int Next() override {
    if (status_ != 0) return status_;
    if (++at_ >= batch_->ops.size()) status_ = NxVIT_AFTER_LAST;
    return status_;
  }
  void* GetEntry(int& status, NxVParameter*) override {
    status = status_;
    return status_ == 0 ? &batch_->ops[at_] : nullptr;
  }

 private:
  Batch* batch_;
  size_t at_ = 0;
};

struct Options {
  u32 count = 1000000;
  u32 capacity = 64;
  std::string only;
};

struct Bench : bench::Failure {
  Options options;
  std::unique_ptr<MemTree> sequential;
  std::unique_ptr<MemTree> random;
  std::vector<u32> keys;  // the keys in the random tree, in insertion order
  std::mt19937 rng{20261215};
};

struct Result {
  u64 operations = 0;
  MemTree* tree = nullptr;
};

// Merges keys in sorted batches of eight with the given flags.
int MergeInBatches(MemTree& tree, const std::vector<u32>& keys, u32 flags) {
  Batch batch;
  NxBPTreeParameter param;
  for (size_t i = 0; i < keys.size(); i += 8) {
    batch.ops.clear();
    for (size_t j = i; j < std::min(keys.size(), i + 8); ++j) batch.ops.push_back(Op{{keys[j], keys[j] ^ 0x5a5a}, flags});
    std::sort(batch.ops.begin(), batch.ops.end(), [](const Op& a, const Op& b) { return a.elem.key < b.elem.key; });
    BatchIterator it(&batch);
    int rc = tree.Merge(nullptr, &it, nullptr, 0, &param);
    if (rc < 0) return rc;
  }
  return 0;
}

int InsertSequential(Bench& b, Result& r) {
  b.sequential = std::make_unique<MemTree>(b.options.capacity);
  std::vector<u32> keys(b.options.count);
  std::iota(keys.begin(), keys.end(), 0u);
  int rc = MergeInBatches(*b.sequential, keys, NX_BPT_ELEMENT_INSERT);
  if (rc < 0) return b.Fail("sequential insert", rc);
  r.operations = keys.size();
  r.tree = b.sequential.get();
  return 0;
}

int InsertRandom(Bench& b, Result& r) {
  b.random = std::make_unique<MemTree>(b.options.capacity);
  b.keys.resize(b.options.count);
  std::iota(b.keys.begin(), b.keys.end(), 0u);
  for (u32& k : b.keys) k = k * 2 + 1;
  std::shuffle(b.keys.begin(), b.keys.end(), b.rng);
  int rc = MergeInBatches(*b.random, b.keys, NX_BPT_ELEMENT_INSERT);
  if (rc < 0) return b.Fail("random insert", rc);
  r.operations = b.keys.size();
  r.tree = b.random.get();
  return 0;
}

int SearchRandom(Bench& b, Result& r) {
  Batch probe;
  probe.ops.push_back(Op{{0, 0}, NX_BPT_ELEMENT_INSERT});
  NxBPTreeParameter param;
  NxBPTreeIterator at(nullptr, b.random.get());
  for (u32 i = 0; i < b.options.count; ++i) {
    probe.ops[0].elem.key = b.keys[b.rng() % b.keys.size()];
    BatchIterator what(&probe);
    what.First();
    int rc = b.random->SearchElement(&what, nullptr, 0, &param, &at);
    if (rc != 0) return b.Fail("random search", rc);
  }
  r.operations = b.options.count;
  r.tree = b.random.get();
  return 0;
}

int WalkBothWays(Bench& b, Result& r, bool forward) {
  NxBPTreeIterator it(nullptr, b.random.get());
  u64 seen = 0;
  int rc = forward ? it.First() : it.Last();
  while (rc == 0) {
    ++seen;
    rc = forward ? it.Next() : it.Prior();
  }
  if (seen != b.random->GetCount()) return b.Fail(forward ? "forward walk" : "backward walk", rc);
  r.operations = seen;
  r.tree = b.random.get();
  return 0;
}

int WalkForward(Bench& b, Result& r) { return WalkBothWays(b, r, true); }
int WalkBackward(Bench& b, Result& r) { return WalkBothWays(b, r, false); }

int DeleteHalf(Bench& b, Result& r) {
  std::vector<u32> half(b.keys.begin(), b.keys.begin() + static_cast<long>(b.keys.size() / 2));
  int rc = MergeInBatches(*b.random, half, NX_BPT_ELEMENT_DELETE);
  if (rc < 0) return b.Fail("delete half", rc);
  r.operations = half.size();
  r.tree = b.random.get();
  return 0;
}

using Workload = bench::Workload<Bench, Result>;

// Run in this order; each works on what the ones before it left.
const Workload kWorkloads[] = {
    {"insert-sequential", InsertSequential},
    {"insert-random", InsertRandom},
    {"search-random", SearchRandom},
    {"walk-forward", WalkForward},
    {"walk-backward", WalkBackward},
    {"delete-half-random", DeleteHalf},
};

// --- node cache over an index file ---------------------------------------------

constexpr u32 kCacheNodes = 10000;
constexpr u32 kNodesPerCommit = 1000;

// A fresh folder below TMPDIR (dir) for an index file (name) and a file
// transaction manager whose recovery file goes beside it; -1 when the
// folder cannot be made.
int MakeIndexFolder(std::string& dir, std::string& name, std::unique_ptr<FileTransactionManager>& manager) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nxindexbench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return -1;
  dir = pattern;
  name = dir + "/objects.idx";
  manager = std::make_unique<FileTransactionManager>();
  manager->RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
  return 0;
}

// One index file with recovery on and an index of leaves over it.
struct CacheBench : bench::Failure {
  std::string dir;
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<filemgm_t> file;
  std::unique_ptr<idxmgm_t> index;
  NxTypeMgr types{NxRECENT_TMGR_VERSION};
  std::vector<u32> records;
  std::mt19937 random{20261215};
  char token = 0;  // the storage transactions' context: only compared
  NxTransactionContext* ctx = reinterpret_cast<NxTransactionContext*>(&token);

  ~CacheBench() {
    index.reset();
    file.reset();
    manager.reset();
    std::error_code ignored;  // a leftover folder is no failure of the run
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  int Open(u32 nodes) {
    std::string name;
    if (MakeIndexFolder(dir, name, manager) < 0) return Fail("making the folder", -1);
    file = std::make_unique<filemgm_t>(nullptr, manager.get());
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    int rc = file->Create(name.c_str(), param, manager.get());
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    if (rc < 0) return Fail("creating the index file", rc);
    rc = manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    if (rc < 0) return Fail("enabling recovery", rc);
    file->format = 1;
    file->nodeOffset = 14;
    file->typeMgr = &types;
    index = std::make_unique<idxmgm_t>(nullptr, file.get());
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 12;
    index->SetMembers(&member, 1);
    index->indexNumber = 1;
    index->fieldLength = 15;
    rc = index->nodeCache.Init(index.get(), 0);
    if (rc < 0) return Fail("making the cache", rc);
    // The nodes, a thousand per storage transaction.
    Item* item = Item::Generate(index.get(), 0);
    for (u32 i = 0; i < nodes && rc >= 0; i += kNodesPerCommit) {
      rc = Begin();
      for (u32 j = i; j < nodes && j < i + kNodesPerCommit && rc >= 0; ++j) {
        XObj* node = index->nodeCache.GetXObj(ctx, 0, 1, 0, rc);
        if (node == nullptr) break;
        std::memcpy(item->Key(), &j, sizeof j);
        rc = node->cast2IndObj()->Insert(0, item, 0);
        if (rc >= 0) rc = node->StoreObj(ctx);
        records.push_back(node->recordNumber);
        (void)index->nodeCache.UngetXObj(ctx, node);
      }
      if (rc >= 0) rc = Commit();
    }
    Item::Destruct(item);
    return rc < 0 ? Fail("storing the nodes", rc) : 0;
  }
  int Begin() {
    file->currentTransaction = ctx;
    int rc = manager->Begin(ctx, 0, 0);
    return rc < 0 ? rc : 0;
  }
  int Commit() {
    int rc = index->nodeCache.Flush(ctx, nullptr);
    if (rc >= 0) rc = manager->Commit(ctx, 0, 0);
    file->currentTransaction = nullptr;
    if (rc >= 0) rc = index->nodeCache.Publish(ctx);
    return rc < 0 ? rc : 0;
  }
  // Gets and releases count random nodes.
  int Gets(u32 count) {
    for (u32 i = 0; i < count; ++i) {
      int rc = 0;
      XObj* node = index->nodeCache.GetXObj(nullptr, records[random() % records.size()], 1, 1, rc);
      if (node == nullptr) return Fail("a get", rc);
      (void)index->nodeCache.UngetXObj(nullptr, node);
    }
    return 0;
  }
};

struct CacheResult {
  u64 operations = 0;
  u64 loads = 0;
  double bytesPerNode = 0;
};

int WarmGets(CacheBench& b, CacheResult& r) {
  b.index->nodeCache.SetCacheCount(0);
  b.file->nodeCacheBudget = ~0ull;
  int rc = b.Gets(static_cast<u32>(b.records.size()) * 2);  // every node cached
  if (rc < 0) return rc;
  const u64 before = b.index->nodeCache.NodeReads();
  r.operations = b.records.size() * 10ull;
  rc = b.Gets(static_cast<u32>(r.operations));
  r.loads = b.index->nodeCache.NodeReads() - before;
  return rc;
}

int ColdGets(CacheBench& b, CacheResult& r) {
  b.index->nodeCache.SetCacheCount(11);
  const u64 before = b.index->nodeCache.NodeReads();
  r.operations = b.records.size() * 2ull;
  int rc = b.Gets(static_cast<u32>(r.operations));
  r.loads = b.index->nodeCache.NodeReads() - before;
  return rc;
}

int ChangeAndCommit(CacheBench& b, CacheResult& r) {
  b.index->nodeCache.SetCacheCount(0);
  const u64 before = b.index->nodeCache.NodeReads();
  const unsigned long long written = BytesWritten();
  const u32 rounds = 5;
  for (u32 round = 0; round < rounds; ++round) {
    int rc = b.Begin();
    for (u32 i = 0; i < kNodesPerCommit && rc >= 0; ++i) {
      XObj* node = b.index->nodeCache.GetXObj(b.ctx, b.records[(round * kNodesPerCommit + i) % b.records.size()], 1, 1, rc);
      if (node == nullptr) break;
      IndObj* leaf = node->cast2IndObj();
      // One entry in, or out again: the node's size stays small.
      if (leaf->GetCount() < 2) {
        Item* item = Item::Generate(b.index.get(), 0);
        rc = item != nullptr ? leaf->Insert(static_cast<int>(leaf->GetCount()), item, 0) : ERR_IDX_NO_MEMORY;
        Item::Destruct(item);
      } else {
        rc = leaf->Delete(1);
      }
      if (rc >= 0) rc = b.index->nodeCache.StoreXObj(b.ctx, node);
      (void)b.index->nodeCache.UngetXObj(b.ctx, node);
    }
    if (rc >= 0) rc = b.Commit();
    if (rc < 0) return b.Fail("a change", rc);
  }
  r.operations = static_cast<u64>(rounds) * kNodesPerCommit;
  r.loads = b.index->nodeCache.NodeReads() - before;
  r.bytesPerNode = static_cast<double>(BytesWritten() - written) / static_cast<double>(r.operations);
  return 0;
}

using CacheWorkload = bench::Workload<CacheBench, CacheResult>;

const CacheWorkload kCacheWorkloads[] = {
    {"cache-warm-gets", WarmGets},
    {"cache-cold-gets", ColdGets},
    {"cache-change-commit", ChangeAndCommit},
};

// The printer of the file-backed tables' rows: operations, loads and
// bytes per node, key or datum, under a name with the table's prefix.
auto PrintCacheRow(std::string prefix) {
  return [prefix](const char* name, const CacheResult& result, double seconds, unsigned long long) {
    const std::string row = prefix + name;
    std::printf("%-26s %10llu %14.0f %10llu %14.0f\n", row.c_str(), static_cast<unsigned long long>(result.operations),
                bench::PerSecond(static_cast<double>(result.operations), seconds),
                static_cast<unsigned long long>(result.loads), result.bytesPerNode);
  };
}

int RunCacheWorkloads(const Options& options) {
  CacheBench b;
  const u32 nodes = options.count < kCacheNodes ? options.count : kCacheNodes;
  int rc = b.Open(nodes < kNodesPerCommit ? kNodesPerCommit : nodes);
  if (rc < 0) {
    std::fprintf(stderr, "nxindexbench: %s\n", b.error.c_str());
    return rc;
  }
  std::printf("\n%-26s %10s %14s %10s %14s\n", "workload", "operations", "operations/s", "loads", "bytes/node");
  rc = bench::RunWorkloads(b, kCacheWorkloads, std::string(), PrintCacheRow(""));
  if (rc < 0) std::fprintf(stderr, "nxindexbench: %s\n", b.error.c_str());
  return rc;
}

// --- tree manager over an index file --------------------------------------------

constexpr u32 kTreeKeys = 100000;
constexpr u32 kKeysPerCommit = 1000;

// An index of 4-byte integer keys with 8-byte data fields over its own
// index file, changed through the tree manager.
struct TreeBench {
  CacheBench file;
  std::unique_ptr<TM> tree;
  std::vector<i32> keys;  // in the order inserted

  // field: the data field's length.
  int Open(u32 count, bool sorted, u8 field = 8) {
    int rc = file.Open(0);
    if (rc < 0) return rc;
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    rc = file.index->SetMembers(&member, 1);
    file.index->fieldLength = field;
    if (rc < 0) return file.Fail("describing the key", rc);
    tree = std::make_unique<TM>(nullptr);
    rc = file.Begin();
    if (rc >= 0) rc = tree->Open(file.ctx, file.index.get());
    if (rc >= 0) rc = file.Commit();
    if (rc < 0) return file.Fail("opening the tree", rc);
    for (u32 i = 0; i < count; ++i) keys.push_back(static_cast<i32>(i * 7 + 3));
    if (!sorted) std::shuffle(keys.begin(), keys.end(), file.random);
    return 0;
  }
  void Key(i32 v, u8* out) { file.types.Store(NxLONG_T, out, &v, static_cast<u8>(file.file->format | 0x80), 1); }
  // Runs change over keys [from, to) in storage transactions of 1000.
  template <class F>
  int Changes(u32 from, u32 to, F change) {
    int rc = 0;
    for (u32 i = from; i < to && rc >= 0; i += kKeysPerCommit) {
      rc = file.Begin();
      for (u32 j = i; j < to && j < i + kKeysPerCommit && rc >= 0; ++j) {
        rc = change(keys[j]);
        file.index->nodeCache.IncTreeVersion(file.ctx);
      }
      if (rc >= 0) rc = file.Commit();
    }
    return rc;
  }
};

int TreeInserts(TreeBench& b, CacheResult& r) {
  const unsigned long long written = BytesWritten();
  const u64 before = b.file.index->nodeCache.NodeReads();
  mimcru_t cursor;
  int rc = b.Changes(0, static_cast<u32>(b.keys.size()), [&](i32 k) {
    u8 key[4];
    b.Key(k, key);
    const u8 datum[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    return b.tree->Insert(b.file.ctx, &cursor, 4, key, 8, datum);
  });
  if (rc < 0) return b.file.Fail("an insert", rc);
  r.operations = b.keys.size();
  r.loads = b.file.index->nodeCache.NodeReads() - before;
  r.bytesPerNode = static_cast<double>(BytesWritten() - written) / static_cast<double>(r.operations);
  return 0;
}

int TreeSearches(TreeBench& b, CacheResult& r) {
  std::vector<i32> order = b.keys;
  std::shuffle(order.begin(), order.end(), b.file.random);
  const u64 before = b.file.index->nodeCache.NodeReads();
  mimcru_t cursor;
  for (i32 k : order) {
    u8 key[4];
    b.Key(k, key);
    int warning = 0;
    int rc = b.tree->Search(b.file.ctx, &cursor, 4, key, nullptr, nullptr, nullptr, nullptr, 0, 0, warning);
    if (rc != 0) return b.file.Fail("a search", rc == 0 ? -1 : rc);
  }
  r.operations = order.size();
  r.loads = b.file.index->nodeCache.NodeReads() - before;
  return 0;
}

int TreeWalk(TreeBench& b, CacheResult& r) {
  const u64 before = b.file.index->nodeCache.NodeReads();
  mimcru_t cursor;
  int rc = b.tree->First(b.file.ctx, &cursor, nullptr, nullptr, nullptr, nullptr);
  u64 steps = 0;
  while (rc == 0) {
    i16 one = 1;
    rc = b.tree->Step(b.file.ctx, &cursor, one, nullptr, nullptr, nullptr, nullptr);
    ++steps;
  }
  if (rc != IDX_CURSOR_BEHIND_LAST || steps != b.keys.size()) return b.file.Fail("the walk", rc < 0 ? rc : -1);
  r.operations = steps;
  r.loads = b.file.index->nodeCache.NodeReads() - before;
  return 0;
}

int TreeDeletes(TreeBench& b, CacheResult& r) {
  const unsigned long long written = BytesWritten();
  const u64 before = b.file.index->nodeCache.NodeReads();
  const u32 count = static_cast<u32>(b.keys.size() / 10);
  mimcru_t cursor;
  int rc = b.Changes(0, count, [&](i32 k) {
    u8 key[4];
    b.Key(k, key);
    int warning = 0;
    int found = b.tree->Search(b.file.ctx, &cursor, 4, key, nullptr, nullptr, nullptr, nullptr, 0, 0, warning);
    return found != 0 ? (found < 0 ? found : -1) : b.tree->Delete(b.file.ctx, &cursor);
  });
  if (rc < 0) return b.file.Fail("a delete", rc);
  r.operations = count;
  r.loads = b.file.index->nodeCache.NodeReads() - before;
  r.bytesPerNode = static_cast<double>(BytesWritten() - written) / static_cast<double>(r.operations);
  return 0;
}

using TreeWorkload = bench::Workload<TreeBench, CacheResult>;

const TreeWorkload kTreeWorkloads[] = {
    {"insert", TreeInserts},
    {"search", TreeSearches},
    {"step-walk", TreeWalk},
    {"delete-10pct", TreeDeletes},
};

// Runs every workload on b and prints its row, named prefix + the
// workload's name; errors are reported from file.
template <class B, class W, size_t N>
int RunRows(B& b, CacheBench& file, const W (&workloads)[N], const std::string& prefix) {
  const int rc = bench::RunWorkloads(b, workloads, std::string(), PrintCacheRow(prefix));
  if (rc < 0) std::fprintf(stderr, "nxindexbench: %s\n", file.error.c_str());
  return rc;
}

int RunTreeWorkloads(const Options& options) {
  const u32 count = options.count < kTreeKeys ? options.count : kTreeKeys;
  std::printf("\n%-26s %10s %14s %10s %14s\n", "workload", "operations", "operations/s", "loads", "bytes/key");
  for (bool sorted : {false, true}) {
    TreeBench b;
    int rc = b.Open(count, sorted);
    if (rc < 0) {
      std::fprintf(stderr, "nxindexbench: %s\n", b.file.error.c_str());
      return rc;
    }
    rc = RunRows(b, b.file, kTreeWorkloads, std::string("tree-") + (sorted ? "sorted-" : "random-"));
    if (rc < 0) return rc;
  }
  return 0;
}

// --- duplicate manager over an index file ------------------------------------------

constexpr u32 kDupData = 100000;
constexpr i32 kDupKeys = 100;

// An index with duplicates over its own index file: 100 keys, each with
// its share of the data, whose running numbers arrive in random order.
struct DupBench {
  TreeBench keys;
  IDM idm;
  std::vector<u64> data;  // running numbers in the order added; datum i goes to key i % 100

  int Open(u32 count, u16 setting) {
    // A datum of 14 bytes behind the kind byte.
    int rc = keys.Open(0, true, 15);
    if (rc < 0) return rc;
    idxmgm_t* index = keys.file.index.get();
    index->dataLength = 14;
    index->indexFlags = IDX_FLAG_DUPLICATES;
    keys.file.file->convertSetting = setting;
    idm.Init(keys.file.file.get(), index);
    data.resize(count);
    std::iota(data.begin(), data.end(), 1);
    std::shuffle(data.begin(), data.end(), keys.file.random);
    return 0;
  }
  void Datum(u64 n, u8* out) {
    std::memset(out, 0, 14);
    for (int i = 0; i < 6; ++i) out[4 + i] = static_cast<u8>(n >> (8 * i));
  }
  // The key's data field into field (length 0: no such key).
  bool Field(mimcru_t& cursor, const u8* key, u8& length, u8* field) {
    int warning = 0;
    length = 32;
    int rc = keys.tree->Search(keys.file.ctx, &cursor, 4, key, nullptr, nullptr, &length, field, 0, 0, warning);
    if (rc != 0) length = 0;
    return rc == 0;
  }
  // Runs change over data [from, to) in storage transactions of 1000.
  template <class F>
  int Changes(u32 from, u32 to, F change) {
    int rc = 0;
    for (u32 i = from; i < to && rc >= 0; i += kKeysPerCommit) {
      rc = keys.file.Begin();
      for (u32 j = i; j < to && j < i + kKeysPerCommit && rc >= 0; ++j) {
        u8 key[4];
        keys.Key(static_cast<i32>(j % kDupKeys), key);
        rc = change(key, data[j]);
        keys.file.index->nodeCache.IncTreeVersion(keys.file.ctx);
      }
      if (rc >= 0) rc = keys.file.Commit();
    }
    return rc;
  }
};

int DupInserts(DupBench& b, CacheResult& r) {
  const unsigned long long written = BytesWritten();
  NxTransactionContext* ctx = b.keys.file.ctx;
  const u64 before = b.keys.file.index->nodeCache.NodeReads();
  mimcru_t cursor;
  int rc = b.Changes(0, static_cast<u32>(b.data.size()), [&](const u8* key, u64 n) {
    u8 field[32];
    u8 length = 0;
    const bool present = b.Field(cursor, key, length, field);
    u8 datum[14];
    b.Datum(n, datum);
    int added = b.idm.Add(ctx, &length, field, datum, &cursor);
    if (added != IDX_DUP_FIELD_CHANGED) return added;
    return present ? b.keys.tree->Modify(ctx, &cursor, 4, key, length, field)
                   : b.keys.tree->Insert(ctx, &cursor, 4, key, length, field);
  });
  if (rc < 0) return b.keys.file.Fail("an add", rc);
  r.operations = b.data.size();
  r.loads = b.keys.file.index->nodeCache.NodeReads() - before;
  r.bytesPerNode = static_cast<double>(BytesWritten() - written) / static_cast<double>(r.operations);
  return 0;
}

int DupWalk(DupBench& b, CacheResult& r) {
  NxTransactionContext* ctx = b.keys.file.ctx;
  const u64 before = b.keys.file.index->nodeCache.NodeReads();
  u64 seen = 0;
  for (i32 k = 0; k < kDupKeys; ++k) {
    u8 key[4];
    b.keys.Key(k, key);
    mimcru_t cursor;
    u8 field[32];
    u8 length = 0;
    if (!b.Field(cursor, key, length, field)) continue;
    i16 count = 0;
    u8 datum[14];
    int rc = b.idm._Seek(ctx, length, field, IDM_SEEK_FIRST, &count, datum, &cursor);
    while (rc == 0) {
      ++seen;
      count = 1;
      rc = b.idm._Seek(ctx, length, field, IDM_SEEK_STEP, &count, datum, &cursor);
    }
    if (rc != IDX_CURSOR_OFF_DATA_BEHIND) return b.keys.file.Fail("a seek", rc < 0 ? rc : -1);
  }
  if (seen != b.data.size()) return b.keys.file.Fail("the walk", -1);
  r.operations = seen;
  r.loads = b.keys.file.index->nodeCache.NodeReads() - before;
  return 0;
}

int DupDeletes(DupBench& b, CacheResult& r) {
  const unsigned long long written = BytesWritten();
  NxTransactionContext* ctx = b.keys.file.ctx;
  const u64 before = b.keys.file.index->nodeCache.NodeReads();
  const u32 count = static_cast<u32>(b.data.size() / 10);
  mimcru_t cursor;
  int rc = b.Changes(0, count, [&](const u8* key, u64 n) {
    u8 field[32];
    u8 length = 0;
    if (!b.Field(cursor, key, length, field)) return -1;
    u8 datum[14];
    b.Datum(n, datum);
    int deleted = b.idm.Delete(ctx, &length, field, datum, nullptr);
    if (deleted != IDX_DUP_FIELD_CHANGED) return deleted;
    if (length != 0) return b.keys.tree->Modify(ctx, &cursor, 4, key, length, field);
    return b.keys.tree->Delete(ctx, &cursor);
  });
  if (rc < 0) return b.keys.file.Fail("a delete", rc);
  r.operations = count;
  r.loads = b.keys.file.index->nodeCache.NodeReads() - before;
  r.bytesPerNode = static_cast<double>(BytesWritten() - written) / static_cast<double>(r.operations);
  return 0;
}

using DupWorkload = bench::Workload<DupBench, CacheResult>;

const DupWorkload kDupWorkloads[] = {
    {"insert", DupInserts},
    {"seek-walk", DupWalk},
    {"delete-10pct", DupDeletes},
};

int RunDupWorkloads(const Options& options) {
  const u32 count = options.count < kDupData ? options.count : kDupData;
  std::printf("\n%-26s %10s %14s %10s %14s\n", "workload", "operations", "operations/s", "loads", "bytes/datum");
  for (u16 setting : {u16{1}, u16{3}}) {
    DupBench b;
    int rc = b.Open(count, setting);
    if (rc < 0) {
      std::fprintf(stderr, "nxindexbench: %s\n", b.keys.file.error.c_str());
      return rc;
    }
    rc = RunRows(b, b.keys.file, kDupWorkloads, "dup-setting" + std::to_string(setting) + "-");
    if (rc < 0) return rc;
  }
  return 0;
}

// --- the index file manager ---------------------------------------------------

constexpr u32 kFileKeysPerCommit = 10000;
// The node cache count the kernel gives the extent of an ordinary class.
constexpr u32 kFileCacheCount = 50;

// An index of 4-byte integer keys with 14-byte data over an index file
// opened through its multi-index manager, with recovery on: the path of
// the kernel's index changes, with their storage transactions.
struct FileIndexBench : bench::Failure {
  std::string dir;
  NxTypeMgr types{NxRECENT_TMGR_VERSION};
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<DOZ> doz;
  i16 position = -1;
  std::vector<i32> keys;
  char token = 0;  // the storage transactions' context: only compared
  NxTransactionContext* ctx = reinterpret_cast<NxTransactionContext*>(&token);

  ~FileIndexBench() {
    if (doz != nullptr) doz->Close();
    doz.reset();
    manager.reset();
    std::error_code ignored;  // a leftover folder is no failure of the run
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  int Open(u32 count, bool sorted) {
    std::string name;
    if (MakeIndexFolder(dir, name, manager) < 0) return Fail("making the folder", -1);
    doz = std::make_unique<DOZ>(nullptr);
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->format = 1;
    param->clusterSize = 512;
    param->indexFormatVersion = kIdxFormatVersion;
    int rc = doz->Create(name.c_str(), param, &types, manager.get(), nullptr, nullptr);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    if (rc >= 0) rc = doz->SetCallback(nullptr);
    if (rc >= 0) rc = manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    if (rc < 0) return Fail("creating the index file", rc);
    membdsc_t member;
    member.typeId = NxLONG_T;
    member.length = 4;
    rc = doz->ImCreate(ctx, "objects", 400, 13 + 3 * 14, IDX_FLAG_DUPLICATES, 14, 1, &member, &position,
                       kFileCacheCount);
    if (rc < 0) return Fail("creating the index", rc);
    for (u32 i = 0; i < count; ++i) keys.push_back(static_cast<i32>(i * 7 + 3));
    if (!sorted) std::shuffle(keys.begin(), keys.end(), std::mt19937(20261217));
    return 0;
  }
  XObjMgr& Cache() { return doz->slots[position].tree->indexMgr->nodeCache; }
};

struct FileIndexResult {
  u64 operations = 0;
  u64 loads = 0;
  u64 writes = 0;
  double bytesPerKey = 0;
};

int FileInserts(FileIndexBench& b, FileIndexResult& r) {
  const unsigned long long written = BytesWritten();
  const u64 loads = b.Cache().NodeReads();
  const u64 writes = b.Cache().NodeWrites();
  u8 datum[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  int rc = 0;
  for (size_t i = 0; i < b.keys.size() && rc >= 0; i += kFileKeysPerCommit) {
    rc = b.manager->Begin(b.ctx, 0, 1);
    for (size_t j = i; j < b.keys.size() && j < i + kFileKeysPerCommit && rc >= 0; ++j) {
      u8 key[4];
      b.types.Store(NxLONG_T, key, &b.keys[j], static_cast<u8>(1 | 0x80), 1);
      rc = b.doz->Insert(b.ctx, b.position, nullptr, 4, key, 14, datum);
    }
    rc = rc >= 0 ? b.manager->Commit(b.ctx, 0, 1) : rc;
  }
  if (rc < 0) return b.Fail("an insert", rc);
  r.operations = b.keys.size();
  r.loads = b.Cache().NodeReads() - loads;
  r.writes = b.Cache().NodeWrites() - writes;
  r.bytesPerKey = static_cast<double>(BytesWritten() - written) / static_cast<double>(r.operations);
  return 0;
}

using FileIndexWorkload = bench::Workload<FileIndexBench, FileIndexResult>;

const FileIndexWorkload kFileIndexWorkloads[] = {
    {"insert-txn10000", FileInserts},
};

int RunFileIndexWorkloads(const Options& options) {
  const u32 count = options.count < kTreeKeys ? options.count : kTreeKeys;
  std::printf("\n%-28s %10s %14s %10s %10s %14s\n", "workload", "operations", "operations/s", "loads", "writes",
              "bytes/key");
  for (bool sorted : {false, true}) {
    FileIndexBench b;
    int rc = b.Open(count, sorted);
    const std::string prefix = std::string("file-") + (sorted ? "sorted-" : "random-");
    if (rc >= 0) {
      rc = bench::RunWorkloads(b, kFileIndexWorkloads, std::string(),
                               [&](const char* name, const FileIndexResult& result, double seconds,
                                   unsigned long long) {
                                 const std::string row = prefix + name;
                                 std::printf("%-28s %10llu %14.0f %10llu %10llu %14.0f\n", row.c_str(),
                                             static_cast<unsigned long long>(result.operations),
                                             bench::PerSecond(static_cast<double>(result.operations), seconds),
                                             static_cast<unsigned long long>(result.loads),
                                             static_cast<unsigned long long>(result.writes), result.bytesPerKey);
                               });
    }
    if (rc < 0) {
      std::fprintf(stderr, "nxindexbench: %s\n", b.error.c_str());
      return rc;
    }
  }
  return 0;
}

}  // namespace

namespace bench_service {
// service_query_bench.cc: the service's indexed queries; 0 or the first failure.
int RunServiceQueryWorkloads(unsigned count, const std::string& folder);
}  // namespace bench_service

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--count", &o.count), bench::Count("--capacity", &o.capacity),
                         bench::Text("--only", &o.only)}) ||
      o.count == 0 || o.capacity < 4) {
    std::fprintf(stderr, "usage: %s [--count N] [--capacity C (>= 4)] [--only NAME]\n", argv[0]);
    return 2;
  }
  std::printf("%-20s %10s %14s %10s %10s\n", "workload", "operations", "operations/s", "nodes", "avg fill");
  int rc = bench::RunWorkloads(b, kWorkloads, o.only,
                               [&](const char* name, const Result& result, double seconds, unsigned long long) {
                                 size_t nodes = result.tree->nodes.size();
                                 u64 entries = 0;
                                 for (const auto& [h, node] : result.tree->nodes) entries += node->GetCount();
                                 double fill = nodes > 0 ? static_cast<double>(entries) /
                                                               (static_cast<double>(nodes) * o.capacity)
                                                         : 0;
                                 std::printf("%-20s %10llu %14.0f %10zu %9.1f%%\n", name,
                                             static_cast<unsigned long long>(result.operations),
                                             bench::PerSecond(static_cast<double>(result.operations), seconds),
                                             nodes, fill * 100);
                               });
  if (rc < 0) std::fprintf(stderr, "nxindexbench: %s\n", b.error.c_str());
  if (rc >= 0 && (b.options.only.empty() || b.options.only.rfind("cache-", 0) == 0)) rc = RunCacheWorkloads(b.options);
  if (rc >= 0 && (b.options.only.empty() || b.options.only.rfind("tree-", 0) == 0)) rc = RunTreeWorkloads(b.options);
  if (rc >= 0 && (b.options.only.empty() || b.options.only.rfind("dup-", 0) == 0)) rc = RunDupWorkloads(b.options);
  if (rc >= 0 && (b.options.only.empty() || b.options.only.rfind("file-", 0) == 0)) rc = RunFileIndexWorkloads(b.options);
  if (rc >= 0 && (b.options.only.empty() || b.options.only.rfind("service-", 0) == 0)) {
    // The service rows use at most 100,000 keys.
    rc = bench_service::RunServiceQueryWorkloads(std::min<u32>(b.options.count, 100000), std::string());
  }
  return rc < 0 ? 1 : 0;
}
