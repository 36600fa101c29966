/*
 * Implements an in-memory B+-tree for tests. Searching, merging and walking are left to the
 * NxBPTree base, which reaches nodes through the overrides here: a handle is looked up in the live
 * map, and the node found works on a plain vector of entries. CreateNode and GetNode each add a
 * holder and Forget takes one off, so a test can see whether holds balance. Search arguments and
 * merge input arrive as Probe and Batch, whose callbacks pick key, datum and flags out of an Op.
 * Deleted nodes leave the map but stay in memory as long as the tree.
 */
#include "indexservice/test/bptree_test_tree.h"

#include <algorithm>
#include <cstring>

namespace bpt_test {

// Only ever counts up here; a test takes the difference of two readings.
int g_compareCalls = 0;

namespace {

// Compares instead of subtracting, because a u32 difference wraps: 1 - 2 would come out as a large
// positive number.
int Sign(u32 a, u32 b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// key1 points to a bare u32, key2 to a whole Elem. result1 judges the keys alone; result2 goes on
// to the data when the keys tie and both data are given. Probing 9/1 against the element 9/28
// gives result1 0 and result2 -1.
int CompareElems(NxVCompareArgs& args) {
  ++g_compareCalls;
  u32 k1 = *static_cast<const u32*>(args.key1);
  const auto* other = static_cast<const Elem*>(args.key2);
  args.result1 = Sign(k1, other->key);
  args.result2 = args.result1;
  if (args.result2 == 0 && args.data1 != nullptr && args.data2 != nullptr) {
    args.result2 = Sign(*static_cast<const u32*>(args.data1), *static_cast<const u32*>(args.data2));
  }
  return 0;
}

// --- TestNode ---------------------------------------------------------------

TestNode::TestNode(TestTree* t, NxBPTreeHandleNode h, u8 type, u8 nodeClass, u32 cap)
    : NxBPTreeNode(sizeof(Elem), t->GetFlags(), type, nodeClass), tree(t), handle(h), capacity(cap) {
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, nullptr, nullptr, GetFlagsFn());
  // InsertEntry refuses at capacity, so while the capacity stays as constructed the vector never
  // has to move its entries to new memory.
  entries.reserve(cap + 1);
}

void* TestNode::GetElementOfEntry(void* entry) { return &static_cast<Entry*>(entry)->elem; }

// A full node is reported before a bad position. A position equal to the entry count is valid and
// appends.
int TestNode::InsertEntry(void*, u32 position) {
  if (entries.size() >= capacity) return ERR_BPT_NODE_FULL;
  if (position > entries.size()) return NxVIT_STALE;
  // The new entry has filler for key and datum, no child and no key flag. It means nothing until
  // SetElement, or SetKey and SetHandleNode, have filled it.
  entries.insert(entries.begin() + position, Entry{{0x50505050u, 0x50505050u}, 0, false});
  // The base keeps an entry count of its own, which has to follow every change in the vector's
  // size.
  SetEntryCount(static_cast<u32>(entries.size()));
  modified = true;
  return 0;
}

int TestNode::DeleteEntry(void*, u32 position) {
  if (position >= entries.size()) return NxVIT_STALE;
  entries.erase(entries.begin() + position);
  SetEntryCount(static_cast<u32>(entries.size()));
  modified = true;
  return 0;
}

void* TestNode::GetEntry(u32 position, int& result) {
  if (position >= entries.size()) {
    result = NxVIT_STALE;
    return nullptr;
  }
  // A keyless entry 0 of an inner node is still returned, with a warning as the result, so a
  // nonzero result does not imply a null pointer. GetKey answers the same entry with null and an
  // error.
  result = IsInner() && position == 0 && !entries[0].hasKey ? WRN_BPT_ENTRY_WITHOUT_KEY : 0;
  return &entries[position];
}

const void* TestNode::GetKey(u32 position, int& result) {
  if (position >= entries.size()) {
    result = NxVIT_STALE;
    return nullptr;
  }
  if (IsInner() && !entries[position].hasKey) {
    result = ERR_BPT_NO_KEY;
    return nullptr;
  }
  result = 0;
  // The key is the first member of Elem, so this address can be read as a u32 key or as the whole
  // element, as CompareElems does with key2.
  return &entries[position].elem;
}

int TestNode::SetKey(void*, u32 position, const void* key) {
  if (position >= entries.size()) return NxVIT_STALE;
  Entry& e = entries[position];
  // A null key only clears the flag; the old key value stays in the entry unused.
  if (key == nullptr) {
    e.hasKey = false;
  } else {
    e.elem.key = *static_cast<const u32*>(key);
    e.hasKey = true;
  }
  // Entry 0 of an inner node only caches the separator above it.
  if (!(IsInner() && position == 0)) modified = true;
  return 0;
}

int TestNode::GetHandleNode(u32 position, NxBPTreeHandleNode& h) {
  if (position >= entries.size()) return NxVIT_STALE;
  h = entries[position].child;
  return h == 0 ? ERR_BPT_NO_CHILD : 0;
}

int TestNode::SetHandleNode(void*, u32 position, NxBPTreeHandleNode h) {
  if (position >= entries.size()) return NxVIT_STALE;
  entries[position].child = h;
  modified = true;
  return 0;
}

const void* TestNode::GetDat(u32 position, int& result) {
  if (position >= entries.size()) {
    result = NxVIT_STALE;
    return nullptr;
  }
  // Tests for the leaf type itself, so a node of any other type is refused, not just an inner one.
  if (GetNodeType() != NX_BPT_LEAF) {
    result = ERR_NXC_NO_DATA;
    return nullptr;
  }
  result = 0;
  return &entries[position].elem.data;
}

int TestNode::SetDat(void*, u32 position, const void* data) {
  if (position >= entries.size()) return NxVIT_STALE;
  if (GetNodeType() != NX_BPT_LEAF) return ERR_NXC_NO_DATA;
  entries[position].elem.data = *static_cast<const u32*>(data);
  modified = true;
  return 0;
}

int TestNode::SetElement(void*, u32 position, const void* element) {
  if (position >= entries.size()) return NxVIT_STALE;
  std::memcpy(&entries[position].elem, element, sizeof(Elem));
  entries[position].hasKey = true;
  modified = true;
  return 0;
}

// Only the map entry goes. The object stays in the tree's list, so pointers to it remain valid and
// its holders can still call Forget, while GetNode no longer finds the handle. A second Delete is
// an error.
int TestNode::Delete(void*) {
  if (deleted) return ERR_NX_INTERNAL_ERROR;
  deleted = true;
  tree->live.erase(handle);
  return 0;
}

int TestNode::Remember() {
  ++holders;
  return 0;
}

int TestNode::Forget(void*) {
  if (holders <= 0) return ERR_NX_INTERNAL_ERROR;
  --holders;
  return 0;
}

int TestNode::GetMyHandleNode(NxBPTreeHandleNode& h) {
  h = handle;
  return 0;
}

// Swaps the handles and leaves entries and neighbour links with their objects. If this node was
// 100 and the other 101, looking up 100 afterwards yields the other object, so whoever stored
// handle 100 now reaches the other contents. The map must be rewritten to match.
int TestNode::ExchangeData(void*, NxBPTreeNode* other) {
  auto* o = static_cast<TestNode*>(other);
  std::swap(handle, o->handle);
  if (!deleted) tree->live[handle] = this;
  if (!o->deleted) tree->live[o->handle] = o;
  modified = true;
  o->modified = true;
  return 0;
}

int TestNode::GetLeftHandleNode(NxBPTreeHandleNode& h) {
  h = left;
  return 0;
}

int TestNode::SetLeftHandleNode(void*, NxBPTreeHandleNode h) {
  left = h;
  modified = true;
  return 0;
}

int TestNode::GetRightHandleNode(NxBPTreeHandleNode& h) {
  h = right;
  return 0;
}

int TestNode::SetRightHandleNode(void*, NxBPTreeHandleNode h) {
  right = h;
  modified = true;
  return 0;
}

std::vector<u32> TestNode::Keys() const {
  std::vector<u32> keys;
  for (const Entry& e : entries) keys.push_back(IsInner() && !e.hasKey ? ~0u : e.elem.key);
  return keys;
}

int RecordingCallback::Information(int code, const char* text, const char*) {
  texts.emplace_back(code, text);
  return 0;
}

// --- TestTree ---------------------------------------------------------------

TestTree::TestTree(u16 options, u32 cap, u32 minFill) : NxBPTree(sizeof(Elem), options), capacity(cap) {
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, nullptr, nullptr, GetFlagsFn());
  Init(minFill, minFill, minFill, minFill);
}

TestTree::~TestTree() = default;

NxBPTreeNode* TestTree::CreateNode(void*, NxBPTreeTypeNode type, u8 nodeClass, u16, int& result) {
  // At -1 creation never fails. Set to 2, it lets two more nodes through, then each call fails
  // until the test sets it again.
  if (failCreateAfter == 0) {
    result = ERR_NX_MEMORY;
    return nullptr;
  }
  if (failCreateAfter > 0) --failCreateAfter;
  auto node = std::make_unique<TestNode>(this, next++, NxBPTreeTypeBit(type), nodeClass, capacity);
  // The caller starts out with one hold, just as after GetNode, and has to give it back with
  // Forget.
  node->holders = 1;
  TestNode* raw = node.get();
  live[raw->handle] = raw;
  all.push_back(std::move(node));
  result = 0;
  return raw;
}

NxBPTreeNode* TestTree::GetNode(void*, NxBPTreeHandleNode& handle, u16, int& result) {
  if (handle == 0) {
    result = ERR_BPT_NULL_HANDLE;
    return nullptr;
  }
  // A handle that was deleted or never given out is not found, which is a different code from the
  // null handle above.
  auto it = live.find(handle);
  if (it == live.end()) {
    result = ERR_NXC_NOT_FOUND;
    return nullptr;
  }
  ++it->second->holders;
  result = 0;
  return it->second;
}

int TestTree::HandleDeletedNodes() {
  ++deletedHandled;
  return 0;
}

int TestTree::OutHandleNode(u16 secondary, NxBPTreeHandleNode& handle, int level, NxVParameter*) {
  dump.push_back("node " + std::to_string(handle) + " L" + std::to_string(level) + (secondary ? " s" : ""));
  return 0;
}

int TestTree::OutLeftHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter*) {
  dump.push_back("left " + std::to_string(handle) + " L" + std::to_string(level));
  return 0;
}

int TestTree::OutRightHandleNode(NxBPTreeHandleNode& handle, int level, NxVParameter*) {
  dump.push_back("right " + std::to_string(handle) + " L" + std::to_string(level));
  return 0;
}

// Builds one line per entry. The first leaf entry 5 with datum 16 on level 0 reads "elem0 5/16
// L0"; an inner entry with separator 7 and child 101 on level 1 reads "ref 7 ->101 L1". A missing
// key prints as a dash.
int TestTree::OutEntry(NxBPTreeTypeNode type, u16, u16 first, const void* key, NxBPTreeHandleNode& child,
                       const void* data, int level, NxVParameter*) {
  std::string text = std::string(type == NxBPTreeTypeLeaf ? "elem" : "ref") + (first ? "0" : "") + " ";
  text += key != nullptr ? std::to_string(*static_cast<const u32*>(key)) : "-";
  if (data != nullptr) text += "/" + std::to_string(*static_cast<const u32*>(data));
  if (child != 0) text += " ->" + std::to_string(child);
  dump.push_back(text + " L" + std::to_string(level));
  return 0;
}

TestNode* TestTree::Node(NxBPTreeHandleNode handle) const {
  auto it = live.find(handle);
  return it == live.end() ? nullptr : it->second;
}

int TestTree::TotalHolders() const {
  int sum = 0;
  // Sums over all nodes ever created, not just the live ones, so a hold left on a deleted node
  // shows up too.
  for (const auto& node : all) sum += node->holders;
  return sum;
}

void TestTree::ClearModified() {
  // Nodes are born modified, so a test clears the flags before the step whose changes it wants to
  // see.
  for (auto& [h, node] : live) node->modified = false;
}

TestNode* TestTree::MakeNode(u8 type, const std::vector<u32>& keys) {
  int rc = 0;
  // The parameter is the node type as stored in a node, while CreateNode takes its index and
  // converts it back.
  auto* node = static_cast<TestNode*>(CreateNode(nullptr, static_cast<NxBPTreeTypeNode>(NxBPTreeTypeIndex(type)),
                                                 0, 0, rc));
  // Drops the hold from CreateNode, so a tree built by hand starts with TotalHolders at 0.
  node->holders = 0;
  // A list longer than the tree's capacity raises the limit of this one node. The entries are
  // pushed past InsertEntry and its check, which is also why the count is synced afterwards.
  node->capacity = std::max<u32>(capacity, static_cast<u32>(keys.size()));
  for (u32 k : keys) node->entries.push_back(TestNode::Entry{{k, DataOf(k)}, 0, true});
  node->SyncCount();
  return node;
}

TestNode* TestTree::MakeInner(const std::vector<NxBPTreeHandleNode>& children, const std::vector<u32>& separators,
                              u8 type) {
  // The leading 0 is a placeholder for entry 0, whose key flag is cleared below. Children 100 and
  // 101 with separator 7 give entry 0 to 100 without a key and entry 1 to 101 with key 7. There
  // may be at most one child more than separators.
  std::vector<u32> keys{0};
  keys.insert(keys.end(), separators.begin(), separators.end());
  TestNode* node = MakeNode(type, keys);
  node->entries[0].hasKey = false;
  for (size_t i = 0; i < children.size(); ++i) node->entries[i].child = children[i];
  return node;
}

// Links the leaves in the order given; the outer ends get 0, the null handle.
void TestTree::Chain(const std::vector<TestNode*>& leaves) {
  for (size_t i = 0; i < leaves.size(); ++i) {
    leaves[i]->left = i > 0 ? leaves[i - 1]->handle : 0;
    leaves[i]->right = i + 1 < leaves.size() ? leaves[i + 1]->handle : 0;
  }
}

// --- batches ----------------------------------------------------------------

namespace {

// The three callbacks return what lies inside the Op, so a key or datum pointer holds only while
// the container's ops stay in place.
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

}  // namespace

Batch::Batch(std::vector<Op> o) : NxVContainer(sizeof(Op), 0), ops(std::move(o)) {
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, KeyOfOp, DataOfOp, FlagsOfOp);
  // The ops bypass the container's own insertion, so its count is set by hand.
  count_ = static_cast<u32>(ops.size());
}

NxVIterator* Batch::CreateIterator(void* ctx) { return new BatchIterator(ctx, this); }

BatchIterator::BatchIterator(void* ctx, Batch* batch) : NxVIterator(ctx, batch), batch_(batch) {}

int BatchIterator::First() {
  at_ = 0;
  status_ = batch_->ops.empty() ? NxVIT_BEFORE_FIRST : 0;
  return status_;
}

int BatchIterator::Next() {
  // Next on a fresh or rewound iterator yields the first element. On an empty batch First answers
  // before-first again, so Next never gets to after-last there.
  if (status_ == NxVIT_BEFORE_FIRST) return First();
  if (status_ != 0) return status_;
  if (++at_ >= batch_->ops.size()) status_ = NxVIT_AFTER_LAST;
  return status_;
}

int BatchIterator::Prior() {
  // From after-last this goes to before-first, not back to the final element; Last does that.
  if (status_ != 0 || at_ == 0) {
    status_ = NxVIT_BEFORE_FIRST;
    return status_;
  }
  --at_;
  return 0;
}

int BatchIterator::Last() {
  if (batch_->ops.empty()) {
    status_ = NxVIT_AFTER_LAST;
    return status_;
  }
  at_ = batch_->ops.size() - 1;
  status_ = 0;
  return 0;
}

void* BatchIterator::GetEntry(int& status, NxVParameter*) {
  status = status_;
  if (status_ != 0) return nullptr;
  return &batch_->ops[at_];
}

// A probe holds its element as an Op, so it can share the callbacks of Batch.
Probe::Probe(u32 key, u32 data) : NxVContainer(sizeof(Op), 0), op{{key, data}, NX_BPT_ELEMENT_INSERT} {
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareElems, KeyOfOp, DataOfOp, FlagsOfOp);
  count_ = 1;
}

NxVIterator* Probe::CreateIterator(void*) { return new ProbeIterator(this); }

// The ops reach Merge in the order given. Nothing sorts them here, so the caller lists the keys in
// the order the merge needs.
int MergeKeys(TestTree& tree, const std::vector<std::pair<u32, u32>>& keyFlags) {
  std::vector<Op> ops;
  for (auto [key, flags] : keyFlags) ops.push_back(Op{{key, DataOf(key)}, flags});
  Batch batch(std::move(ops));
  BatchIterator it(nullptr, &batch);
  NxBPTreeParameter param;
  return tree.Merge(nullptr, &it, nullptr, 0, &param);
}

int InsertKeys(TestTree& tree, const std::vector<u32>& keys) {
  std::vector<std::pair<u32, u32>> ops;
  for (u32 k : keys) ops.emplace_back(k, NX_BPT_ELEMENT_INSERT);
  return MergeKeys(tree, ops);
}

int DeleteKeys(TestTree& tree, const std::vector<u32>& keys) {
  std::vector<std::pair<u32, u32>> ops;
  for (u32 k : keys) ops.emplace_back(k, NX_BPT_ELEMENT_DELETE);
  return MergeKeys(tree, ops);
}

std::vector<u32> Walk(TestTree& tree, bool forward) {
  std::vector<u32> keys;
  NxBPTreeIterator it(nullptr, &tree);
  int rc = forward ? it.First() : it.Last();
  // The walk ends at the first nonzero status, be it the end of the tree or an error, so a failure
  // shows as a list that is too short.
  while (rc == 0) {
    int st = 0;
    const void* key = it.GetKey(st, nullptr);
    if (key == nullptr) break;
    keys.push_back(*static_cast<const u32*>(key));
    rc = forward ? it.Next() : it.Prior();
  }
  return keys;
}

CheckResult Check(TestTree& tree) {
  // Zeroed first, so the counts are defined even if CheckTree returns before setting them.
  CheckResult r{};
  r.rc = tree.CheckTree(nullptr, r.height, r.secMin, r.secMax, r.nodes, r.elements, r.secElements, r.secStructures,
                        nullptr);
  return r;
}

}  // namespace bpt_test
