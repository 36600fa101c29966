/*
 * Builds a one-member integer index directly on a block file, without the index file manager, and
 * runs key operations on it for tests. An operation looks up the key's data field, lets the
 * duplicate manager change it, and writes the field back to the key tree only when it changed.
 * Both sides work through one node cache and one transaction context. With recovery on, changes
 * belong between Begin and Commit, and the commit callback moves the cached nodes to the file. The
 * remaining code reads everything back: it walks data, collects node records and checks list and
 * tree structure.
 */
#include "indexservice/test/dup_fixture.h"

#include <cstring>

#include "inc/internal/nxbks.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobjmgr.h"

namespace dup_test {

namespace {

// The context is only an identity: the address of a single static char, shared by every DupIndex
// in the process. Nothing may dereference it as a real context.
NxTransactionContext* TestContext() {
  static char token;
  return reinterpret_cast<NxTransactionContext*>(&token);
}

}  // namespace

// Bytes 4 to 9 hold n with the low byte first, so n must stay below 2^48 to be read back whole.
// For n = 300 byte 4 is 0x2C and byte 5 is 0x01; byte 13 repeats 0x2C.
Datum D(u64 n, u8 noise) {
  Datum d{};
  d[0] = static_cast<u8>(0xA0 + noise);
  d[1] = static_cast<u8>(n * 7);
  d[2] = static_cast<u8>(noise * 3);
  d[3] = 0x5A;
  for (int i = 0; i < 6; ++i) d[4 + i] = static_cast<u8>(n >> (8 * i));
  d[10] = 0xEE;
  d[13] = static_cast<u8>(n);
  return d;
}

// Reads from the high byte down to undo the layout of D: 0x01 and then 0x2C give 1 * 256 + 44 =
// 300.
u64 RunningNumber(const void* datum) {
  const u8* d = static_cast<const u8*>(datum);
  u64 n = 0;
  for (int i = 5; i >= 0; --i) n = (n << 8) | d[4 + i];
  return n;
}

// The flush is skipped when an earlier step has already failed, and a failed flush is returned at
// once so that the commit does not go on without the nodes.
int CommitWork::StartCommitting(NxTransactionContext* context, int resultSoFar) {
  if (index != nullptr && resultSoFar >= 0) {
    const int rc = index->nodeCache.Flush(context, nullptr);
    if (rc < 0) return rc;
  }
  return TransactionCallback::StartCommitting(context, resultSoFar);
}

int CommitWork::Committed(NxTransactionContext* context) {
  ++commits;
  if (index != nullptr) (void)index->nodeCache.Publish(context);  // 0 but for a lost primary
  return TransactionCallback::Committed(context);
}

int CommitWork::Aborted(NxTransactionContext* context) {
  if (index != nullptr) (void)index->nodeCache.AbortedTransaction(context);
  return TransactionCallback::Aborted(context);
}

// Tests must check openResult before any key operation, because a failure on the way returns early
// and leaves tree, and possibly index, null.
DupIndex::DupIndex(const std::string& name, bool create, const Settings& settingsIn, TransactionManager* own)
    : settings(settingsIn), ctx(TestContext()) {
  if (settings.recovery) {
    manager = std::make_unique<FileTransactionManager>();
    // The recovery file is named before the block file is opened, since a replay takes place
    // during that open and shows in its result.
    manager->RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
  }
  TransactionManager* txns = manager.get();
  // A manager passed as own takes the place of the fixture's manager in this constructor only;
  // Create and Open still get txns, which is null without recovery.
  file = std::make_unique<filemgm_t>(nullptr, own != nullptr ? own : txns);
  if (create) {
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->format = 1;
    param->kindFlags = NIXO_ONEFILE;
    openResult = file->Create(name.c_str(), param, txns);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
  } else {
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW;
    openResult = file->Open(name.c_str(), param, txns);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
  }
  // Saved now because openResult is overwritten by the later steps, which would lose a replay
  // warning.
  fileResult = openResult;
  if (openResult < 0) return;
  if (txns != nullptr) {
    work = new CommitWork();
    file->SetCallback(work);
    if (create) {
      const int rc = manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
      if (rc < 0) {
        openResult = rc;
        return;
      }
    }
  }
  // The format also enters the key encoding in Key and All, so it has to be set before either is
  // used.
  file->format = 1;
  file->nodeOffset = 14;
  file->typeMgr = &tm;
  file->convertSetting = settings.convert;
  file->currentTransaction = ctx;
  index = std::make_unique<idxmgm_t>(nullptr, file.get());
  membdsc_t member;
  member.typeId = NxLONG_T;
  member.length = 4;
  (void)index->SetMembers(&member, 1);
  index->indexNumber = 2;
  index->nodeSize = settings.nodeSize;
  index->dupNodeSize = settings.dupNodeSize;
  index->dataLength = 14;
  index->indexFlags = settings.flags;
  // Runs once the node sizes, data length and flags are in place; the field length it arrives at
  // is then copied to the index before the tree is built.
  idm.Init(file.get(), index.get());
  index->fieldLength = idm.fieldLength;
  index->rootNode = settings.root;
  // Linked before the first commit below; with a null index the callback would skip the flush, and
  // the new root node would stay in the cache.
  if (work != nullptr) work->index = index.get();
  openResult = index->nodeCache.Init(index.get(), settings.cacheCount);
  if (openResult < 0) return;
  tree = std::make_unique<TM>(index.get(), nullptr);
  // Root 0 stands for a tree still to be made, which writes and so needs a transaction of its own.
  // An existing root is opened without one.
  const bool txn = manager != nullptr && settings.root == 0;
  if (txn && (openResult = Begin()) < 0) return;
  openResult = tree->Open(ctx, index.get());
  if (txn && openResult >= 0) openResult = Commit();
  // Keeps the root so that the settings can be used to open the same file again.
  settings.root = index->rootNode;
}

DupIndex::~DupIndex() {
  // The block file owns the callback, which therefore outlives the index; clearing the pointer
  // stops it from reaching a destroyed node cache. The resets then run from user to used: tree,
  // index, file, manager.
  if (work != nullptr) work->index = nullptr;
  tree.reset();
  index.reset();
  file.reset();
  manager.reset();
}

// These three need recovery to be on, as manager is null without it.
int DupIndex::Begin() { return manager->Begin(ctx, 0, 1); }
int DupIndex::Commit() { return manager->Commit(ctx, 0, 1); }
int DupIndex::Abort() { return manager->Abort(ctx, 0, 1); }

// Walks depth first with an explicit stack. Each record is listed before it is read, so a node
// that cannot be read still appears in the result.
std::vector<std::pair<u32, bool>> DupIndex::NodeRecords() {
  std::vector<std::pair<u32, bool>> out;
  std::vector<std::pair<u32, bool>> todo{{index->rootNode, false}};  // second: a duplicate tree's node
  XObjMgr& cache = index->nodeCache;
  while (!todo.empty()) {
    const auto [record, dup] = todo.back();
    todo.pop_back();
    out.emplace_back(record, dup);
    int rc = 0;
    XObj* node = cache.GetXObj(ctx, record, dup ? kIdxDuplicateLevel : 1, dup ? kIdxAnyDuplicateLevel : 1, rc);
    if (node == nullptr) continue;
    IndObj* keys = node->cast2IndObj();
    for (u32 i = 0; keys != nullptr && i < keys->GetCount(); ++i) {
      NxBPTreeHandleNode child = 0;
      if (keys->IsInnerNode()) {
        if (keys->GetHandleNode(i, child) == 0 && child != 0) todo.emplace_back(child, dup);
        continue;
      }
      // In a key tree leaf the data field follows the key: a kind byte, then the four-byte record
      // of the list's or tree's first node.
      const u8* field = keys->Slot(i) + keys->keyLength;
      u32 head = 0;
      std::memcpy(&head, field + 1, 4);
      if (field[0] == IDM_KIND_TREE && head != 0) todo.emplace_back(head, true);
      // A list is followed here through its right links, while a duplicate tree goes on the stack.
      // The link is read before the node is given back to the cache.
      for (u32 at = field[0] == IDM_KIND_LIST ? head : 0; at != 0;) {
        out.emplace_back(at, true);
        XObj* list = cache.GetXObj(ctx, at, kIdxDuplicateLevel, kIdxDuplicateLevel, rc);
        if (list == nullptr) break;
        at = list->rightNeighbour;
        (void)cache.UngetXObj(ctx, list);
      }
    }
    (void)cache.UngetXObj(ctx, node);
  }
  return out;
}

int DupIndex::Readable(const std::vector<std::pair<u32, bool>>& records) {
  int n = 0;
  for (const auto& [record, dup] : records) {
    int rc = 0;
    XObj* node = index->nodeCache.GetXObj(ctx, record, dup ? kIdxDuplicateLevel : 1,
                                          dup ? kIdxAnyDuplicateLevel : 1, rc);
    // Only ERR_IDX_NODE_MISSING counts as gone; a record that fails in another way is still
    // counted, so a result of 0 means that every record was reported missing.
    if (node == nullptr && rc != ERR_IDX_NODE_MISSING) ++n;
    if (node != nullptr) {
      ++n;
      (void)index->nodeCache.UngetXObj(ctx, node);
    }
  }
  return n;
}

std::vector<u8> DupIndex::Key(i32 v) {
  std::vector<u8> key(4);
  tm.Store(NxLONG_T, key.data(), &v, static_cast<u8>(file->format | 0x80), 1);
  return key;
}

// The length goes in as the buffer's capacity and comes out as the field's real length, or as 0
// when the search did not find the key. A search error also gives false.
bool DupIndex::Field(i32 key, u8& length, u8* field) {
  mimcru_t cursor;
  std::vector<u8> k = Key(key);
  u8 kl = 8;
  u8 out[8];
  int warning = 0;
  length = 32;  // the caller's field holds 32 bytes
  const int rc = tree->Search(ctx, &cursor, 4, k.data(), &kl, out, &length, field, 0, 0, warning);
  if (rc != 0) length = 0;
  return rc == 0;
}

int DupIndex::Add(i32 key, const Datum& datum) {
  u8 field[32] = {};
  u8 length = 0;
  // Must be known before the duplicate manager changes length and field: it decides whether a
  // changed field modifies the existing entry or inserts a new one.
  const bool present = Field(key, length, field);
  mimcru_t cursor;
  int rc = idm.Add(ctx, &length, field, datum.data(), &cursor);
  if (rc < 0) return rc;
  std::vector<u8> k = Key(key);
  if (rc == IDX_DUP_FIELD_CHANGED) {
    rc = present ? tree->Modify(ctx, &cursor, 4, k.data(), length, field)
                 : tree->Insert(ctx, &cursor, 4, k.data(), length, field);
    if (rc < 0) return rc;
  }
  (void)index->nodeCache.IncTreeVersion(ctx);
  return 0;
}

int DupIndex::Remove(i32 key, const Datum& datum) {
  u8 field[32] = {};
  u8 length = 0;
  if (!Field(key, length, field)) return ERR_IDX_NOT_FOUND;
  mimcru_t cursor;
  int rc = idm.Delete(ctx, &length, field, datum.data(), &cursor);
  if (rc < 0) return rc;
  std::vector<u8> k = Key(key);
  if (rc == IDX_DUP_FIELD_CHANGED) {
    // A length of 0 means the last datum is gone, so the key's entry goes as well. The tree is
    // searched again to place the cursor on the entry that Delete removes.
    if (length == 0) {
      u8 kl = 0;
      u8 out[8];
      int warning = 0;
      rc = tree->Search(ctx, &cursor, 4, k.data(), &kl, out, nullptr, nullptr, 0, 0, warning);
      if (rc == 0) rc = tree->Delete(ctx, &cursor);
    } else {
      rc = tree->Modify(ctx, &cursor, 4, k.data(), length, field);
    }
    if (rc < 0) return rc;
  }
  (void)index->nodeCache.IncTreeVersion(ctx);
  return 0;
}

// A key with three data takes one first seek and two steps; the third step returns
// IDX_CURSOR_OFF_DATA_BEHIND, which becomes 0. A missing key gives an empty list and 0.
std::vector<u64> DupIndex::Walk(i32 key, int& rc) {
  std::vector<u64> data;
  u8 field[32] = {};
  u8 length = 0;
  rc = 0;
  if (!Field(key, length, field)) return data;
  mimcru_t cursor;
  Datum out{};
  i16 count = 0;
  rc = idm._Seek(ctx, length, field, IDM_SEEK_FIRST, &count, out.data(), &cursor);
  while (rc == 0) {
    data.push_back(RunningNumber(out.data()));
    count = 1;
    rc = idm._Seek(ctx, length, field, IDM_SEEK_STEP, &count, out.data(), &cursor);
    // Ends a walk over links that run in a circle and reports it as an error.
    if (data.size() > 100000) rc = -1;
  }
  if (rc == IDX_CURSOR_OFF_DATA_BEHIND) rc = 0;
  return data;
}

std::map<i32, std::vector<u64>> DupIndex::All(int& rc) {
  std::map<i32, std::vector<u64>> all;
  mimcru_t cursor;
  u8 kl = 8;
  u8 key[8];
  u8 length = 32;
  u8 field[32];
  rc = tree->First(ctx, &cursor, &kl, key, &length, field);
  while (rc == 0) {
    i32 value = 0;
    tm.Load(NxLONG_T, &value, key, static_cast<u8>(file->format | 0x80), 1);
    int walked = 0;
    all[value] = Walk(value, walked);
    if (walked < 0) {
      rc = walked;
      return all;
    }
    i16 step = 1;
    // Both lengths are overwritten with the sizes of the entry just read, so they are set back to
    // the buffer sizes before each step.
    kl = 8;
    length = 32;
    rc = tree->Step(ctx, &cursor, step, &kl, key, &length, field);
  }
  if (rc == IDX_CURSOR_BEHIND_LAST) rc = 0;
  return all;
}

// An inline field has no nodes to check, and a tree is left to CheckTree. A list is walked node by
// node; the first fault found is returned as text.
std::string DupIndex::CheckField(u8 length, const u8* field) {
  if (length == 0 || field[0] == IDM_KIND_INLINE) return "";
  u32 head = 0;
  std::memcpy(&head, field + 1, 4);  // format 1: little-endian
  XObjMgr& cache = index->nodeCache;
  if (field[0] == IDM_KIND_TREE) {
    IDMBPTree dup(index.get(), head);
    u32 height = 0, secMin = 0, secMax = 0, nodes = 0, elements = 0, secElements = 0, structures = 0;
    const int rc = dup.CheckTree(ctx, height, secMin, secMax, nodes, elements, secElements, structures, nullptr);
    return rc == 0 ? "" : "tree check " + std::to_string(rc);
  }
  u32 at = head, previous = 0, last = 0, n = 0;
  u64 before = 0;
  u32 headPrevious = 0;
  while (at != 0) {
    int rc = 0;
    XObj* got = cache.GetXObj(ctx, at, kIdxDuplicateLevel, kIdxDuplicateLevel, rc);
    if (got == nullptr) return "node " + std::to_string(at) + " reads " + std::to_string(rc);
    DupNode* node = got->cast2DupNode();
    std::string fault;
    if (node->GetCount() == 0) fault = "empty node";
    // The head has no predecessor, so its left link holds the last node's record instead. In a
    // chain 7, 9, 12 the head 7 points left to 12, while 9 points to 7; a head that stands alone
    // holds 0.
    if (at == head) {
      headPrevious = node->leftNeighbour;
    } else if (node->leftNeighbour != previous) {
      fault = "previous link of " + std::to_string(at);
    }
    for (u32 i = 0; i < node->GetCount() && fault.empty(); ++i) {
      const u64 v = RunningNumber(node->Datum(i));
      // Equal numbers pass and only a falling one is a fault. The last value carries over to the
      // next node, so order across the link is checked too.
      if (n > 0 && v < before) fault = "order at " + std::to_string(at);
      before = v;
      ++n;
    }
    previous = at;
    last = at;
    at = node->rightNeighbour;
    (void)cache.UngetXObj(ctx, node);
    // Returned only after the node has gone back to the cache, so a fault leaves no node held.
    if (!fault.empty()) return fault;
    // An empty node is already a fault, so each round that gets this far has added at least one
    // datum and the limit is sure to stop a circular chain.
    if (n > 1000000) return "chain loops";
  }
  if (headPrevious != (last == head ? 0 : last)) return "head's shortcut";
  return "";
}

}  // namespace dup_test
