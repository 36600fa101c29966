// The tree manager's changes: insert, delete and changing data at a
// cursor, with the descent that rebalances, merges and splits nodes. The
// root keeps its record number for the life of the index: the tree grows
// and shrinks at the top by exchanging node contents.
#include <cstring>

#include "indexservice/filemgm.h"
#include "indexservice/idm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/tm.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "inc/internal/nxtxnmgr.h"

namespace {

// Internal results of the descent.
constexpr int kIdxChildErased = 1504;
// The child split. The separator buffer holds the new node's first key and record number, and the
// parent places it right behind the child's entry.
constexpr int kIdxChildSplit = 1505;
// Entries moved between two siblings. The parent's separator key is already changed in memory, so
// the parent has only to be checked for size and stored.
constexpr int kIdxChildBalanced = 1506;
// Negative, unlike the three above. Inside Rebalance it is the reason for the call; out of the
// root's _Modify it tells Delete that the top has a single child left.
constexpr int kIdxUnderfull = -1510;

// The tree's item area of the entry an insert places.
constexpr int kInsertArea = 3;

// An entry buffer of the index's sizes for one level of the descent.
class LevelItem {
 public:
  // The item may come back null, so test it before use.
  explicit LevelItem(const idxmgm_t* index) : item(Item::Generate(index, 0)) {}
  ~LevelItem() {
    if (item != nullptr) Item::Destruct(item);
  }
  // The destructor destructs the item, so a copy would destruct it twice.
  LevelItem(const LevelItem&) = delete;
  LevelItem& operator=(const LevelItem&) = delete;
  Item* item;
};

// Sets the key of an item made for the index's key length, padding a
// shorter key with zeros.
void SetItemKey(Item* item, u8 length, const void* key) {
  // A longer key is cut to the item's length. With keyLength 8, a 3-byte key copies 3 bytes and
  // zeros 5; a 12-byte key copies 8 and zeros none.
  const u8 full = item->keyLength;
  if (length > full) length = full;
  // An empty key may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (length != 0) std::memcpy(item->Key(), key, length);
  std::memset(item->Key() + length, 0, full - length);
}

// Makes item a leaf entry of the key and the datum, padded with zeros.
void SetEntry(Item* item, u8 keyLength, const void* key, u8 dataLength, const void* data) {
  item->child = 0;
  SetItemKey(item, keyLength, key);
  // The whole field is zeroed first, so a 4-byte datum in a 10-byte field leaves bytes 4 to 9 zero
  // and a null datum leaves the field all zero. A longer datum is cut.
  std::memset(item->Data(), 0, item->dataLength);
  if (data != nullptr) std::memcpy(item->Data(), data, dataLength < item->dataLength ? dataLength : item->dataLength);
}

}  // namespace

// Points the cursor at a new key and looks it up: 0 means found, ERR_IDX_NOT_FOUND means the leaf
// and position where it would go. The leaf passed in may be one already held. The early returns
// leave it untouched, so the caller has to release whatever the pointer holds after a failure too.
int TM::ResetToKey(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, IndObj** leaf) {
  tmcru_t& c = cursor->tm;
  if (keyLength > index_->KeyLength()) return ERR_IDX_KEY_TOO_LONG;
  if (c.bufferSize < keyLength && c.Init(keyLength, c.initFlag) != 0) return ERR_IDX_NO_MEMORY;
  c.KeySet(keyLength, key);
  // Delete and DatPut refuse a cursor whose state is not 0, so a state left from earlier use must
  // not survive a new key.
  c.state = 0;
  return _Reset_cru(ctx, cursor, leaf);
}

// The caller becomes the owner. Clearing the member keeps EndRun or KeepRunLeaf from releasing the
// same reference a second time.
IndObj* TM::TakeRunLeaf() {
  IndObj* leaf = runLeaf_;
  runLeaf_ = nullptr;
  return leaf;
}

// Takes over the caller's reference: outside a run it is released at once, within one it is held
// for the next key. The caller must not release the leaf afterwards.
void TM::KeepRunLeaf(NxTransactionContext* ctx, IndObj* leaf) {
  if (!inRun_.load(std::memory_order_relaxed)) {
    Release(ctx, leaf);
    return;
  }
  // When the leaf is the one already held, releasing it would drop the reference that is being
  // kept.
  if (runLeaf_ != leaf) Release(ctx, runLeaf_);
  runLeaf_ = leaf;
}

// Reads a leaf ahead for the run. The result code is dropped on purpose: without a held leaf the
// next find or insert takes the ordinary search, which meets the error itself.
void TM::HoldRunLeaf(NxTransactionContext* ctx, u32 record) {
  if (record == 0 || runLeaf_ != nullptr || !inRun_.load(std::memory_order_relaxed)) return;
  int rc = 0;
  runLeaf_ = GetLeaf(ctx, record, rc);
}

void TM::EndRun(NxTransactionContext* ctx) {
  // With the flag down, a later KeepRunLeaf releases its leaf instead of holding it with no run to
  // end it.
  inRun_.store(false, std::memory_order_relaxed);
  Release(ctx, TakeRunLeaf());
}

// A shortcut that reports no errors: 0 means found, 1 means that the caller has to do the full
// search, whatever the cause.
int TM::FindInRunLeaf(NxTransactionContext* ctx, tmcru_t& c, u8 keyLength, const void* key, u8* dataLengthOut,
                      void* dataOut) {
  IndObj* leaf = runLeaf_;
  // The cursor's position means something only in the leaf it was taken from, hence the comparison
  // with c.node. The output buffer must take the whole field, because the copy below uses the
  // leaf's dataLength and not the buffer's size.
  if (leaf == nullptr || leaf->recordNumber != c.node || leaf->IsInnerNode() || keyLength > index_->KeyLength() ||
      dataLengthOut == nullptr || *dataLengthOut < leaf->dataLength) {
    return 1;
  }
  if (c.bufferSize < keyLength && c.Init(keyLength, c.initFlag) != 0) return 1;
  int position = 0;
  int warning = 0;
  if (leaf->SearchAfter(c.position, &position, keyLength, key, 0, warning) != 0) return 1;
  // As the revalidation leaves the cursor on the key, and the field as
  // the entry's copy hands it out.
  c.KeySet(keyLength, key);
  c.prefix = 0;
  c.state = 0;
  c.position = static_cast<i16>(position);
  // The position was just found, so it is marked with the tree's current version. FindForInsert
  // writes 0 here when it wants the place searched anew.
  c.treeVersion = index_->nodeCache.GetTreeVersion(ctx);
  // A slot starts with the key and the data field follows it: with a key length of 8 the field
  // begins at byte 8.
  std::memcpy(dataOut, leaf->Slot(static_cast<u32>(position)) + leaf->keyLength, leaf->dataLength);
  *dataLengthOut = leaf->dataLength;
  return 0;
}

// Looks a key up just before it may be inserted. Found, it returns 0 and the datum; otherwise
// ERR_IDX_NOT_FOUND, with the leaf held during a run so that Insert need not read it again.
int TM::FindForInsert(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key,
                      u8* dataLengthOut, void* dataOut) {
  tmcru_t& c = cursor->tm;
  // A run's next key mostly lies at or a few entries behind the cursor's
  // place in the leaf held for it: found there, it is taken at once.
  if (FindInRunLeaf(ctx, c, keyLength, key, dataLengthOut, dataOut) == 0) return 0;
  // The place is searched afresh for the whole new key, in the held leaf
  // first.
  c.treeVersion = 0;
  c.prefix = 0;
  // Ownership moves to the local pointer, since the search may replace the leaf. It goes back
  // through KeepRunLeaf or is released on an error.
  IndObj* leaf = TakeRunLeaf();
  int rc = ResetToKey(ctx, cursor, keyLength, key, &leaf);
  if (rc != 0) {
    // Just the other negative codes are failures here; a positive result counts as not found, like
    // ERR_IDX_NOT_FOUND.
    if (rc < 0 && rc != ERR_IDX_NOT_FOUND) {
      Release(ctx, leaf);
      return rc;
    }
    // The insert that follows searches the same leaf.
    KeepRunLeaf(ctx, leaf);
    return ERR_IDX_NOT_FOUND;
  }
  ItemArea area(this, 0);
  if (area.item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  rc = leaf->Get(c.position, area.item);
  if (rc >= 0) rc = _GetData(area.item, nullptr, nullptr, dataLengthOut, dataOut);
  KeepRunLeaf(ctx, leaf);
  return rc < 0 ? rc : 0;
}

// Inline: every insert of a run asks it first.
inline int TM::PlaceBehindRunLeaf(tmcru_t& c, u8 keyLength, const void* key) {
  // Gives the position behind the held leaf's last entry, 0 when the shortcut does not apply, or a
  // negative error. A leaf of 12 entries, at positions 0 to 11, gives 12. An empty leaf gives 0
  // too and so goes the ordinary way.
  IndObj* leaf = runLeaf_;
  // A key behind this leaf's last entry is behind the whole tree only if no leaf follows; with a
  // right neighbour it might belong there.
  if (leaf == nullptr || leaf->recordNumber != c.node || leaf->rightNeighbour != 0 || leaf->IsInnerNode() ||
      keyLength > index_->KeyLength()) {
    return 0;
  }
  if (c.bufferSize < keyLength && c.Init(keyLength, c.initFlag) != 0) return ERR_IDX_NO_MEMORY;
  return leaf->SortsBehindLast(keyLength, key) ? static_cast<int>(leaf->GetCount()) : 0;
}

// Returns 1 when the entry is placed, 0 when Insert has to try another way, and a negative error
// otherwise. At 0 the leaf is unchanged and still held.
int TM::AppendToRunLeaf(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                        const void* data) {
  tmcru_t& c = cursor->tm;
  IndObj* leaf = runLeaf_;
  // Room is tested before the key is compared. With a node size of 1000, 980 bytes used and
  // entries of 30, 1010 does not fit and the call gives 0.
  if (leaf == nullptr || leaf->used + leaf->EntryLength() > leaf->nodeSize) return 0;
  const int position = PlaceBehindRunLeaf(c, keyLength, key);
  if (position <= 0) return position;
  ItemArea entry(this, kInsertArea);
  if (entry.item == nullptr) return ERR_IDX_NO_MEMORY;
  Item* item = entry.item;
  SetEntry(item, keyLength, key, dataLength, data);
  int rc = leaf->Insert(position, item, 0);
  if (rc < 0) return rc;
  rc = index_->nodeCache.StoreXObj(ctx, leaf);
  if (rc < 0) return rc;
  // The cursor as Insert leaves it: on the new entry, searched anew at its
  // next use.
  c.position = static_cast<i16>(position);
  c.KeySet(keyLength, key);
  c.state = 0;
  return 1;
}

// Tries the cheapest way first: append to the held leaf, split that leaf at its end, insert into
// the leaf the search finds, and only when that leaf is full descend from the root with room made
// on the way back up. A key already present gives ERR_IDX_KEY_EXISTS.
int TM::Insert(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
               const void* data) {
  tmcru_t& c = cursor->tm;
  // A run's next key behind the tree's last one goes straight behind it.
  if (const int appended = AppendToRunLeaf(ctx, cursor, keyLength, key, dataLength, data); appended != 0) {
    return appended < 0 ? appended : 0;
  }
  if (const int split = SplitRunLeaf(ctx, cursor, keyLength, key, dataLength, data); split != 0) {
    return split < 0 ? split : 0;
  }
  IndObj* leaf = TakeRunLeaf();
  int rc = ResetToKey(ctx, cursor, keyLength, key, &leaf);
  // The search succeeding means the key is there already. The code must be negative for the next
  // test to stop the insert.
  if (rc == 0) rc = ERR_IDX_KEY_EXISTS;
  if (rc < 0 && rc != ERR_IDX_NOT_FOUND) {
    Release(ctx, leaf);
    return rc;
  }
  // The entry is built in the tree's own area; a separator is made only
  // for a split.
  ItemArea entry(this, kInsertArea);
  if (entry.item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  Item* item = entry.item;
  SetEntry(item, keyLength, key, dataLength, data);
  rc = leaf->Insert(c.position, item, 0);
  if (rc >= 0) {
    rc = index_->nodeCache.StoreXObj(ctx, leaf);
    KeepRunLeaf(ctx, leaf);
  } else {
    // The descent reads the leaf again through its parents, so this reference is given up first.
    // The entry itself lives on in the insert area.
    Release(ctx, leaf);
    if (rc != ERR_IDX_NODE_FULL) return rc;
    LevelItem separator(index_);
    if (separator.item == nullptr) return ERR_IDX_NO_MEMORY;
    rc = _Modify(ctx, nullptr, 0, index_->rootNode, item, separator.item, 1);
    // A split reported by the root has no parent to take the separator, so the tree gets a new top
    // level.
    if (rc == kIdxChildSplit) rc = GrowRoot(ctx, separator.item);
  }
  if (rc >= 0) rc = 0;
  // The next use searches the key anew.
  c.KeySet(keyLength, key);
  c.state = 0;
  return rc;
}

// Places as many leading entries as fit behind the held leaf's last one and stores the leaf once
// for all of them. The return value tells of errors alone; the caller must read appended, which
// may be 0 or less than count, and insert the rest by another way.
int TM::AppendRunToLeaf(NxTransactionContext* ctx, mimcru_t* cursor, const IdxInsertEntry* entries, size_t count,
                        size_t& appended) {
  appended = 0;
  tmcru_t& c = cursor->tm;
  IndObj* leaf = runLeaf_;
  if (count == 0 || leaf == nullptr) return 0;
  const u32 length = leaf->EntryLength();
  const u8 fullData = index_->dataLength;
  const auto goesBehind = [&](const IdxInsertEntry& e) {
    if (e.dataLength > fullData || leaf->used + length > leaf->nodeSize) return 0;
    return PlaceBehindRunLeaf(c, e.keyLength, e.key);
  };
  int position = goesBehind(entries[0]);
  if (position <= 0) return position;
  // The next keys of the first one's length, where they compare inline,
  // need only the comparison with the last entry: the rest of what the
  // first was checked for stands while the run fills the leaf.
  const u8 keyLength = entries[0].keyLength;
  u8 format = 0;
  const membdsc_t* member = leaf->InlineKeyMember(keyLength, format);
  const auto nextGoesBehind = [&](const IdxInsertEntry& e) {
    if (member == nullptr || e.keyLength != keyLength) return goesBehind(e);
    if (e.dataLength > fullData || leaf->used + length > leaf->nodeSize) return 0;
    const u32 held = leaf->GetCount();
    // The last entry must sort strictly before the new key. An equal key is a duplicate and ends
    // the batch, as does one out of order.
    return member->CompareInline(leaf->Slot(held - 1), static_cast<const u8*>(e.key), format) < 0
               ? static_cast<int>(held)
               : 0;
  };
  // Each entry as Insert places it: the datum, as the duplicate manager
  // pads it to the index's data length, is the entry's field.
  int last = 0;
  // The position was checked for the entry about to be placed, never for one past the end. With 5
  // entries held and room for two of three new ones, they land at 5 and 6, the third check gives
  // 0, and the loop ends with appended 2 and last 6. An error from a later check ends the batch in
  // the same way.
  while (appended < count && position > 0) {
    const IdxInsertEntry& e = entries[appended];
    leaf->AppendLeafEntry(e.keyLength, e.key, e.dataLength, e.datum);
    last = position;
    if (++appended < count) position = nextGoesBehind(entries[appended]);
  }
  // The keys ascend in the tree's order: the last bounds them all.
  const IdxInsertEntry& e = entries[appended - 1];
  index_->RaiseKeyBound(e.keyLength, e.key);
  const int stored = index_->nodeCache.StoreXObj(ctx, leaf);
  c.position = static_cast<i16>(last);
  c.KeySet(e.keyLength, e.key);
  c.state = 0;
  return stored < 0 ? stored : 0;
}

// Adds a level above a root that split. Say root record 10 split off record 57 and the new record
// is 60: after the exchange 60 holds the old root's entries, and 10 holds a zero key leading to 60
// and the separator leading to 57.
int TM::GrowRoot(NxTransactionContext* ctx, Item* separator) {
  XObjMgr& cache = index_->nodeCache;
  int rc = 0;
  IndObj* root = GetNode(ctx, index_->rootNode, rc);
  if (root == nullptr) return rc;
  XObj* made = cache.GetXObj(ctx, 0, 1, static_cast<u8>(root->Level() + 1), rc);
  IndObj* fresh = made != nullptr ? made->cast2IndObj() : nullptr;
  if (fresh == nullptr) {
    Release(ctx, root);
    return made == nullptr ? rc : ERR_IDX_NO_MEMORY;
  }
  // The root's record keeps the new, empty top; the old root's content
  // moves to a record of its own.
  rc = root->ExchangeData(static_cast<XObj*>(fresh));
  // The moved content is stored before the root that will point to it.
  if (rc >= 0) rc = cache.StoreXObj(ctx, fresh);
  if (rc >= 0) {
    LevelItem first(index_);
    if (first.item == nullptr) {
      rc = ERR_IDX_NO_MEMORY;
    } else {
      // The first entry's key can be zeros because the descent takes entry 0 for a key that sorts
      // before it as well.
      std::memset(first.item->Key(), 0, static_cast<size_t>(first.item->keyLength) + first.item->dataLength);
      first.item->child = fresh->recordNumber;
      rc = root->Insert(0, first.item, 0);
      // SplitOffLast has already put the new node's record number into the separator.
      if (rc >= 0) rc = root->Insert(1, separator, 0);
      if (rc >= 0) rc = cache.StoreXObj(ctx, root);
    }
  }
  Release(ctx, fresh);
  Release(ctx, root);
  return rc;
}

// Removes the entry under the cursor, directly in its leaf when enough stays behind, otherwise by
// a descent that can merge nodes.
int TM::Delete(NxTransactionContext* ctx, mimcru_t* cursor) {
  if (cursor->tm.state != 0) return ERR_IDX_NOT_FOUND;
  IndObj* leaf = nullptr;
  int rc = _Reset_cru(ctx, cursor, &leaf);
  if (rc != 0) {
    Release(ctx, leaf);
    return rc;
  }
  const int position = cursor->tm.position;
  // Signed arithmetic, so that a small used cannot wrap around. With a node size of 1000 the limit
  // is 250: 300 bytes less an entry of 30 leaves 270 and is deleted here, while 280 leaves 250 and
  // takes the descent.
  if (static_cast<int>(leaf->used) - static_cast<int>(leaf->EntryLength()) > index_->nodeSize / 4) {
    rc = leaf->Delete(position);
    if (rc >= 0) rc = index_->nodeCache.StoreXObj(ctx, leaf);
    Release(ctx, leaf);
    return rc < 0 ? rc : 0;
  }
  LevelItem entry(index_);
  LevelItem separator(index_);
  if (entry.item == nullptr || separator.item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  // The descent finds the entry by its key, so a copy is taken before the leaf is released.
  rc = leaf->Get(position, entry.item);
  Release(ctx, leaf);
  if (rc < 0) return rc;
  rc = _Modify(ctx, nullptr, 0, index_->rootNode, entry.item, separator.item, 2);
  if (rc == kIdxUnderfull) rc = ShrinkRoot(ctx);
  return rc < 0 ? rc : 0;
}

// Takes one level off a tree whose root has a single child. The root's record gets the child's
// content and the child's record the old top, which is then erased; nodes further down keep their
// record numbers, so no other entry changes.
int TM::ShrinkRoot(NxTransactionContext* ctx) {
  XObjMgr& cache = index_->nodeCache;
  int rc = 0;
  IndObj* root = GetNode(ctx, index_->rootNode, rc);
  if (root == nullptr) return rc;
  NxBPTreeHandleNode only = 0;
  rc = root->GetHandleNode(0, only);
  IndObj* child = rc >= 0 ? GetNode(ctx, only, rc) : nullptr;
  if (child == nullptr) {
    Release(ctx, root);
    return rc;
  }
  // The root's record takes the only child's content.
  rc = root->ExchangeData(static_cast<XObj*>(child));
  if (rc < 0) {
    Release(ctx, child);
    Release(ctx, root);
    return rc;
  }
  // Erased with 1, the child is not released afterwards. _Erase passes 0 and releases its node
  // itself.
  rc = cache.EraseXObj(ctx, child, 1);
  if (rc >= 0) rc = cache.StoreXObj(ctx, root);
  Release(ctx, root);
  return rc;
}

int TM::Modify(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
               const void* data) {
  tmcru_t& c = cursor->tm;
  IndObj* leaf = nullptr;
  int rc = ResetToKey(ctx, cursor, keyLength, key, &leaf);
  if (rc != 0 || c.state != 0) {
    Release(ctx, leaf);
    return rc != 0 ? rc : ERR_IDX_NOT_FOUND;
  }
  // DatPut revalidates the cursor and gets the leaf on its own.
  Release(ctx, leaf);
  return DatPut(ctx, cursor, dataLength, data);
}

// Overwrites the datum of the entry under the cursor, leaving key and child as they are. A longer
// datum is cut to the field, and a null one writes the old bytes back.
int TM::DatPut(NxTransactionContext* ctx, mimcru_t* cursor, u8 dataLength, const void* data) {
  if (cursor->tm.state != 0) return ERR_IDX_NOT_FOUND;
  IndObj* leaf = nullptr;
  int rc = _Reset_cru(ctx, cursor, &leaf);
  if (rc < 0 || cursor->tm.state != 0) {
    Release(ctx, leaf);
    return rc < 0 ? rc : ERR_IDX_NOT_FOUND;
  }
  ItemArea area(this, 1);
  if (area.item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  Item* item = area.item;
  // The slot keeps the bytes behind a shorter field.
  rc = leaf->Get(cursor->tm.position, item);
  if (rc >= 0) {
    if (data != nullptr) std::memcpy(item->Data(), data, dataLength < item->dataLength ? dataLength : item->dataLength);
    rc = leaf->Modify(cursor->tm.position, item, 0);
    ++index_->fieldWrites;
    IdxNoteChange();
  }
  if (rc >= 0) rc = index_->nodeCache.StoreXObj(ctx, leaf);
  Release(ctx, leaf);
  return rc < 0 ? rc : 0;
}

// One level of the descent: it recurses to the leaf, then applies on the way back what the child's
// result asks for. Mode 1 inserts, 2 deletes, and 3 only checks and stores a node whose keys a
// child's rebalancing changed. The parent stays held by the caller, and position is this node's
// entry in it. The result is 0, an error, or one of the internal codes for the parent to act on.
int TM::_Modify(NxTransactionContext* ctx, IndObj* parent, int position, u32 record, Item* item, Item* separator,
                int mode) {
  int rc = 0;
  IndObj* node = GetNode(ctx, record, rc);
  if (node == nullptr) return rc;
  int index = 0;
  int warning = 0;
  const int found = node->Search(&index, item->keyLength, item->Key(), 0, 0, warning);
  if (found != 0 && found != ERR_IDX_NOT_FOUND) {
    Release(ctx, node);
    return found;
  }
  Item* change = item;
  if (!node->IsInnerNode()) {
    // The leaf is searched again here, so a key that is present or missing against expectation is
    // refused before anything changes.
    if (mode == 1 && found == 0) rc = ERR_IDX_KEY_EXISTS;
    if (mode == 2 && found != 0) rc = ERR_IDX_NOT_FOUND;
    if (rc < 0) {
      Release(ctx, node);
      return rc;
    }
  } else {
    // A missed search gives the place for an insert, one behind the child that covers the key.
    // With keys 0, 20 and 40, searching 25 gives 2, and the child is at 1. A key before the first
    // would give -1 and is sent to child 0.
    if (found == ERR_IDX_NOT_FOUND) --index;
    if (index < 0) index = 0;
    NxBPTreeHandleNode child = 0;
    rc = node->GetHandleNode(static_cast<u32>(index), child);
    if (rc >= 0) rc = _Modify(ctx, node, index, child, item, separator, mode);
    if (rc == kIdxChildSplit) {
      change = separator;  // inserted here before this level may reuse the buffer
      // A child at entry 1 puts its new right sibling at entry 2. The change is now an insert at
      // this level, even if it began otherwise.
      ++index;
      mode = 1;
    } else if (rc == kIdxChildErased) {
      // The erased child's entry at index goes. Where its entries went to the right sibling,
      // Rebalance has already moved its key there.
      mode = 2;
    } else if (rc == kIdxChildBalanced) {
      mode = 3;
    } else {
      Release(ctx, node);
      // The child settled the change by itself, so this node is neither changed nor stored.
      return rc < 0 ? rc : 0;
    }
  }
  if (mode == 1) {
    // Unchecked, the node may grow past the node size in memory; the test of used below then sends
    // it to Rebalance before it is stored.
    rc = node->Insert(index, change, IDX_INSERT_UNCHECKED);
  } else if (mode == 2) {
    rc = node->Delete(index);
  }
  if (rc < 0) {
    Release(ctx, node);
    return rc;
  }
  const u16 quarter = static_cast<u16>(index_->nodeSize / 4);
  if (node->used > index_->nodeSize) {
    rc = ERR_IDX_NODE_FULL;
  } else if ((mode == 2 && parent != nullptr && node->used < quarter) ||
             (parent == nullptr && node->Level() >= 2 && node->GetCount() == 1)) {
    // Two cases: a node below a quarter full after a delete, or an inner root left with one child.
    // A root of level 1 may keep a single child, since the leaves need a parent.
    rc = kIdxUnderfull;
  } else {
    rc = index_->nodeCache.StoreXObj(ctx, node);
    Release(ctx, node);
    return rc < 0 ? rc : 0;
  }
  // The root has no sibling to balance with. It is stored as it is, and the code tells the caller
  // to take a level off.
  if (parent == nullptr && rc == kIdxUnderfull) {
    int stored = index_->nodeCache.StoreXObj(ctx, node);
    Release(ctx, node);
    return stored < 0 ? stored : kIdxUnderfull;
  }
  // Rebalance takes over the node's reference, so it is not released here.
  return Rebalance(ctx, parent, position, node, separator, rc);
}

// Leaves are reached through their neighbour links, and inner nodes, which _Chain does not link,
// through the parent's entry at position. That is the sibling's place, not the node's own. The
// caller checks beforehand that the parent has an entry there.
IndObj* TM::Sibling(NxTransactionContext* ctx, IndObj* parent, int position, IndObj* node, bool left, int& rc) {
  if (!node->IsInnerNode()) return GetLeaf(ctx, left ? node->leftNeighbour : node->rightNeighbour, rc);
  NxBPTreeHandleNode child = 0;
  rc = parent->GetHandleNode(static_cast<u32>(position), child);
  if (rc < 0) return nullptr;
  return GetNode(ctx, child, rc);
}

// Settles a node that is too large or too empty: it tries the left sibling, then the right, and
// splits only if the node is still too large. A root without siblings goes straight to the split.
// The node is released or erased on every path, while the parent stays the caller's to store and
// release.
int TM::Rebalance(NxTransactionContext* ctx, IndObj* parent, int p, IndObj* node, Item* separator, int rc) {
  XObjMgr& cache = index_->nodeCache;
  LevelItem sep(index_);
  if (sep.item == nullptr) {
    Release(ctx, node);
    return ERR_IDX_NO_MEMORY;
  }
  IndObj* left = nullptr;
  IndObj* right = nullptr;
  int balanced = rc;
  const int parentCount = parent != nullptr ? static_cast<int>(parent->GetCount()) : 0;
  if (parent != nullptr && p >= 1) {
    int read = 0;
    left = Sibling(ctx, parent, p - 1, node, true, read);
    if (left == nullptr) {
      Release(ctx, node);
      return read;
    }
    // Entry p holds the key between the left sibling and this node, along with this node's record.
    // _Balance changes only the key, so writing the item back keeps the right child.
    read = parent->Get(p, sep.item);
    balanced = read < 0 ? read : _Balance(ctx, left, node, sep.item, 2);
    if (balanced == 0) {
      int stored = cache.StoreXObj(ctx, node);
      if (stored >= 0) stored = cache.StoreXObj(ctx, left);
      if (stored >= 0) stored = parent->Modify(p, sep.item, 0);
      Release(ctx, left);
      Release(ctx, node);
      return stored < 0 ? stored : kIdxChildBalanced;
    }
    if (balanced == ERR_IDX_NODE_FULL) {
      // The left sibling could not help and has its entries back. The original reason is restored
      // so that the right sibling is tried next.
      balanced = rc == kIdxUnderfull ? kIdxUnderfull : ERR_IDX_NODE_FULL;
    } else if (balanced != kIdxChildErased) {
      Release(ctx, left);
      Release(ctx, node);
      return balanced;
    }
  }
  if ((balanced == ERR_IDX_NODE_FULL || balanced == kIdxUnderfull) && parent != nullptr && p < parentCount - 1) {
    int read = 0;
    right = Sibling(ctx, parent, p + 1, node, false, read);
    if (right == nullptr) {
      Release(ctx, left);
      Release(ctx, node);
      return read;
    }
    // Here the key between the two nodes is the right sibling's, at p + 1.
    read = parent->Get(p + 1, sep.item);
    const int moved = read < 0 ? read : _Balance(ctx, node, right, sep.item, 1);
    if (moved == 0) {
      int stored = cache.StoreXObj(ctx, node);
      if (stored >= 0) stored = cache.StoreXObj(ctx, right);
      if (stored >= 0) stored = parent->Modify(p + 1, sep.item, 0);
      Release(ctx, left);
      Release(ctx, right);
      Release(ctx, node);
      return stored < 0 ? stored : kIdxChildBalanced;
    }
    if (moved == kIdxChildErased) {
      // The sibling now starts where the node started.
      LevelItem here(index_);
      int changed = here.item == nullptr ? ERR_IDX_NO_MEMORY : parent->Get(p, here.item);
      if (changed >= 0) {
        // With entries 20 for the node and 40 for its right sibling, the sibling's entry becomes
        // 20, still with its own record. The parent then deletes entry p, and keys from 20 on lead
        // to the sibling.
        std::memcpy(sep.item->Key(), here.item->Key(), sep.item->keyLength);
        changed = parent->Modify(p + 1, sep.item, 0);
      }
      if (changed < 0) {
        Release(ctx, left);
        Release(ctx, right);
        Release(ctx, node);
        return changed;
      }
      balanced = kIdxChildErased;
    } else if (moved != ERR_IDX_NODE_FULL) {
      Release(ctx, left);
      Release(ctx, right);
      Release(ctx, node);
      return moved;
    }
  }
  if (balanced == kIdxChildErased) {
    int done = 0;
    if (!node->IsInnerNode()) {
      // Neighbours not read yet are read for the unlinking.
      if (left == nullptr && node->leftNeighbour != 0) left = GetLeaf(ctx, node->leftNeighbour, done);
      if (done >= 0 && right == nullptr && node->rightNeighbour != 0) right = GetLeaf(ctx, node->rightNeighbour, done);
      // The unlinking stores both neighbours, and with them the entries a sibling took over.
      if (done >= 0) done = _Chain(ctx, left, node, right, 1);
    } else {
      // Inner nodes have no chain to mend, so the siblings are simply stored with what they
      // received.
      if (left != nullptr) done = cache.StoreXObj(ctx, left);
      if (done >= 0 && right != nullptr) done = cache.StoreXObj(ctx, right);
    }
    Release(ctx, left);
    Release(ctx, right);
    if (done < 0) {
      Release(ctx, node);
      return done;
    }
    done = cache.EraseXObj(ctx, node, 1);
    return done < 0 ? done : kIdxChildErased;
  }
  Release(ctx, left);
  // No sibling could take or give entries, so the node stays below a quarter full. The parent sees
  // 0 and has nothing to change.
  if (balanced == kIdxUnderfull) {
    Release(ctx, right);
    int stored = cache.StoreXObj(ctx, node);
    Release(ctx, node);
    return stored < 0 ? stored : 0;
  }
  const int made = SplitOffLast(ctx, node, right, separator, nullptr);
  Release(ctx, right);
  Release(ctx, node);
  return made < 0 ? made : kIdxChildSplit;
}

// Moves the node's last entry alone into a new node on its right: of entries 0 to 9, entry 9 goes.
// The caller owns right, even if it is read here, and gets the new node's reference through kept
// when that is given and the split succeeds.
int TM::SplitOffLast(NxTransactionContext* ctx, IndObj* node, IndObj*& right, Item* separator, IndObj** kept) {
  XObjMgr& cache = index_->nodeCache;
  int made = 0;
  XObj* object = cache.GetXObj(ctx, 0, 1, node->Level(), made);
  IndObj* fresh = object != nullptr ? object->cast2IndObj() : nullptr;
  if (fresh == nullptr) return object == nullptr ? made : ERR_IDX_NO_MEMORY;
  const int last = static_cast<int>(node->GetCount()) - 1;
  // The separator doubles as the carrier of the moved entry, whose key is also the first key of
  // the new node.
  made = node->Get(last, separator);
  if (made >= 0) made = fresh->Insert(0, separator, 0);
  if (made >= 0) made = node->Delete(last);
  if (made >= 0) {
    if (!node->IsInnerNode()) {
      if (right == nullptr && node->rightNeighbour != 0) right = GetLeaf(ctx, node->rightNeighbour, made);
      // Linking stores the node, the new node and the right neighbour, so leaves need no stores of
      // their own.
      if (made >= 0) made = _Chain(ctx, node, fresh, right, 0);
    } else {
      made = cache.StoreXObj(ctx, node);
      if (made >= 0) made = cache.StoreXObj(ctx, fresh);
    }
  }
  // Set only now, because the entry had to go into the new node with its own child.
  if (made >= 0) separator->child = fresh->recordNumber;
  if (made >= 0 && kept != nullptr) {
    *kept = fresh;
  } else {
    Release(ctx, fresh);
  }
  return made;
}

// Splits the held last leaf without a descent, but only where the descent would give the same
// result. Returns 1 when done, 0 with nothing changed so that Insert goes on, or a negative error.
int TM::SplitRunLeaf(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 dataLength,
                     const void* data) {
  tmcru_t& c = cursor->tm;
  IndObj* leaf = runLeaf_;
  const u16 nodeSize = index_->nodeSize;
  if (leaf == nullptr || leaf->leftNeighbour == 0 || leaf->nodeSize != nodeSize ||
      leaf->used + leaf->EntryLength() <= nodeSize) {
    return 0;
  }
  const int position = PlaceBehindRunLeaf(c, keyLength, key);
  if (position <= 0) return position;
  // The leaves' last parent, down the inner nodes' last entries; a read
  // that fails is left to the descent, which reports it.
  int rc = 0;
  IndObj* parent = GetNode(ctx, index_->rootNode, rc);
  // Holds one node at a time and stops at the parent of the leaves, level 1. The depth limit ends
  // the walk even if child records formed a loop.
  for (int depth = 0; parent != nullptr && parent->Level() > 1 && depth < kIdxMaxInnerLevel; ++depth) {
    NxBPTreeHandleNode child = 0;
    const u32 count = parent->GetCount();
    const bool down = count != 0 && parent->GetHandleNode(count - 1, child) == 0 && child != 0;
    Release(ctx, parent);
    parent = down ? GetNode(ctx, child, rc) : nullptr;
  }
  if (parent == nullptr) return 0;
  // The descent's own way when the leaf is its parent's last child behind
  // another: the left sibling, with no room for one entry, takes none; the
  // entry alone starts a new last leaf; its key goes behind the parent's
  // last, which has room for it.
  const u32 count = parent->GetCount();
  NxBPTreeHandleNode child = 0;
  bool same = parent->Level() == 1 && count >= 2 && parent->GetHandleNode(count - 1, child) == 0 &&
              child == leaf->recordNumber && parent->used + parent->EntryLength() <= nodeSize;
  IndObj* left = same ? GetLeaf(ctx, leaf->leftNeighbour, rc) : nullptr;
  // A left sibling with room would take entries from this leaf in the descent, and no split would
  // follow.
  same = left != nullptr && left->used + left->EntryLength() > left->nodeSize;
  Release(ctx, left);
  if (!same) {
    Release(ctx, parent);
    return 0;
  }
  LevelItem separator(index_);
  ItemArea entry(this, kInsertArea);
  if (separator.item == nullptr || entry.item == nullptr) {
    Release(ctx, parent);
    return ERR_IDX_NO_MEMORY;
  }
  Item* item = entry.item;
  SetEntry(item, keyLength, key, dataLength, data);
  // The same steps as the descent's, so that the leaf keeps the same bytes
  // behind its last entry.
  rc = leaf->Insert(position, item, IDX_INSERT_UNCHECKED);
  // Stays null, as PlaceBehindRunLeaf accepts only a leaf with no right neighbour.
  IndObj* right = nullptr;
  IndObj* fresh = nullptr;
  if (rc >= 0) rc = SplitOffLast(ctx, leaf, right, separator.item, &fresh);
  Release(ctx, right);
  // The position equal to the old count is behind the parent's last entry.
  if (rc >= 0) rc = parent->Insert(static_cast<int>(count), separator.item, IDX_INSERT_UNCHECKED);
  if (rc >= 0) rc = index_->nodeCache.StoreXObj(ctx, parent);
  Release(ctx, parent);
  if (rc < 0) {
    Release(ctx, fresh);
    return rc;
  }
  // The new leaf is the run's, with the cursor on its entry as Insert
  // leaves it.
  KeepRunLeaf(ctx, fresh);
  // The shortcuts compare the held leaf with c.node, so the cursor must move to the new leaf along
  // with the run.
  c.node = fresh->recordNumber;
  c.position = 0;
  c.KeySet(keyLength, key);
  c.state = 0;
  return 1;
}

// Moves entries between left node a and right node b, whose key in the parent is the separator. If
// both fit into one node, direction decides which is emptied (1 fills b, 2 fills a) and the result
// is kIdxChildErased. Otherwise they are evened out and the result is 0. Nothing is stored here,
// and the caller stores the nodes and the parent's key.
int TM::_Balance(NxTransactionContext*, IndObj* a, IndObj* b, Item* separator, u8 direction) {
  LevelItem moving(index_);
  if (moving.item == nullptr) return ERR_IDX_NO_MEMORY;
  Item* item = moving.item;
  const bool innerB = b->IsInnerNode() && b->GetCount() != 0;
  u32 extra = 0;
  // An inner b's first entry is about to get a real key, which may take more room than it does
  // now.
  if (innerB) extra = index_->KeyLength() + ((index_->indexFlags & IDX_FLAG_VARIABLE_KEY) != 0 ? 1u : 0u);
  IndObj* receiver = direction == 1 ? b : a;
  // Both sizes include a header and a merged node needs one. With a node size of 1000 and headers
  // of 40, 300 and 500 give 760 and merge, while 700 and 600 give 1260 and are evened out.
  const u32 total = static_cast<u32>(a->used) + b->used + extra - receiver->HeaderLength();
  const bool full = total <= index_->nodeSize;
  u8 dir = direction;
  // When evening out, the fuller node gives, whatever direction was asked for; equal sizes keep
  // the direction.
  if (!full && a->used != b->used) dir = a->used > b->used ? 1 : 2;
  IndObj* source = dir == 1 ? a : b;
  receiver = dir == 1 ? b : a;
  if (innerB) {
    // B's entry 0 gains its separator's key while entries move.
    int rc = b->Get(0, item);
    if (rc < 0) return rc;
    // As entry 0 its key need not bound anything, as with the zeros GrowRoot writes. Once another
    // entry stands before it, searches depend on it, so it takes the key the parent had for b.
    std::memcpy(item->Key(), separator->Key(), item->keyLength);
    rc = b->Modify(0, item, 0);
    if (rc < 0) return rc;
  }
  int moved = 0;
  int failure = 0;
  while (source->GetCount() != 0) {
    // With 900 and 300 bytes and entries of 30, ten moves bring both to 600 and the loop stops.
    if (!full && receiver->used >= source->used) break;
    // Entries pass between the facing ends, from the last of a to the front of b or from the first
    // of b to the end of a, which keeps the keys in order.
    const int from = dir == 1 ? static_cast<int>(source->GetCount()) - 1 : 0;
    const int to = dir == 1 ? 0 : static_cast<int>(receiver->GetCount());
    int rc = source->Get(from, item);
    if (rc >= 0) rc = receiver->Insert(to, item, 0);
    if (rc < 0) {
      // A refused insert matters only while one node is still too large. Otherwise the moves made
      // so far stand.
      if (a->used > index_->nodeSize || b->used > index_->nodeSize) failure = rc;
      break;
    }
    rc = source->Delete(from);
    if (rc < 0) return rc;
    ++moved;
  }
  if (failure < 0) {
    // Every moved entry goes back.
    for (; moved > 0; --moved) {
      const int from = dir == 1 ? 0 : static_cast<int>(receiver->GetCount()) - 1;
      const int to = dir == 1 ? static_cast<int>(source->GetCount()) : 0;
      int rc = receiver->Get(from, item);
      // Unchecked, because the source may have been over the node size to begin with and must get
      // its entries back all the same.
      if (rc >= 0) rc = source->Insert(to, item, IDX_INSERT_UNCHECKED);
      if (rc >= 0) rc = receiver->Delete(from);
      if (rc < 0) return rc;
    }
    return failure;
  }
  const int result = source->GetCount() == 0 || receiver->GetCount() == 0 ? kIdxChildErased : 0;
  // The parent's key for b must be b's new first key: if b now starts at 35, the separator becomes
  // 35. When direction 2 emptied b, its parent entry is dropped and needs no key.
  if ((direction == 1 || result == 0) && b->GetCount() != 0) {
    int rc = b->Get(0, item);
    if (rc < 0) return rc;
    std::memcpy(separator->Key(), item->Key(), separator->keyLength);
  }
  return result;
}

// Mends the leaf chain and stores what it changes: with unlink set it joins left and right past
// middle, otherwise it puts middle between them. A null neighbour stands for an end of the chain
// and is written as record 0. If a store fails, links already changed are set back and the first
// error is returned.
int TM::_Chain(NxTransactionContext* ctx, IndObj* left, IndObj* middle, IndObj* right, u8 unlink) {
  XObjMgr& cache = index_->nodeCache;
  int rc = 0;
  if (unlink != 0) {
    if (left != nullptr) {
      left->rightNeighbour = right != nullptr ? right->recordNumber : 0;
      rc = cache.StoreXObj(ctx, left);
      if (rc < 0) {
        // Unlinking leaves middle's own links alone, so they still hold the values to restore.
        left->rightNeighbour = middle->rightNeighbour;
        return rc;
      }
    }
    if (right != nullptr) {
      right->leftNeighbour = left != nullptr ? left->recordNumber : 0;
      rc = cache.StoreXObj(ctx, right);
      if (rc < 0) {
        if (left != nullptr) {
          // Left was already stored with the new link, so the old one has to be stored again too.
          left->rightNeighbour = middle->rightNeighbour;
          (void)cache.StoreXObj(ctx, left);
        }
        right->leftNeighbour = middle->recordNumber;
        return rc;
      }
    }
    return 0;
  }
  middle->leftNeighbour = left != nullptr ? left->recordNumber : 0;
  middle->rightNeighbour = right != nullptr ? right->recordNumber : 0;
  // Middle is stored first, before a neighbour points to it.
  rc = cache.StoreXObj(ctx, middle);
  if (rc < 0) return rc;
  if (left != nullptr) {
    left->rightNeighbour = middle->recordNumber;
    rc = cache.StoreXObj(ctx, left);
    if (rc < 0) {
      // Middle took over left's former right neighbour above, so the old link is read back from
      // it.
      left->rightNeighbour = middle->rightNeighbour;
      (void)cache.EraseXObj(ctx, middle, 0);
      return rc;
    }
  }
  if (right != nullptr) {
    right->leftNeighbour = middle->recordNumber;
    rc = cache.StoreXObj(ctx, right);
    if (rc < 0) {
      // Middle's left link is what right pointed to before, or 0 where there was no left node.
      right->leftNeighbour = middle->leftNeighbour;
      if (left != nullptr) {
        left->rightNeighbour = right->recordNumber;
        (void)cache.StoreXObj(ctx, left);
      }
      (void)cache.EraseXObj(ctx, middle, 0);
      return rc;
    }
  }
  return 0;
}

// ---- erasing a tree ----

int TM::Erase(NxTransactionContext* ctx, IDM& idm) {
  TransactionManager* manager = index_->fileMgr->GetTransactionManager();
  // Each round erases as much as one transaction takes. If it grows too large and was opened here,
  // the partial work is ended as a success and the next round starts again from the root, where
  // emptied handles show what is already gone.
  for (;;) {
    // Read before the transaction object is made, so that it tells whether the caller already had
    // one open.
    const bool own = manager != nullptr && manager->level == 0;
    NxAutoTxn txn(ctx, manager);
    int rc = _Erase(ctx, index_->rootNode, idm);
    // A caller's transaction is never committed here.
    if (rc != ERR_IDX_TXN_TOO_LARGE || !own) return txn.Check(rc);
    rc = txn.Check(0);
    if (rc < 0) return rc;
  }
}

// Erases from the bottom up: first what the entries lead to, then the node itself. A handle is set
// to 0 once its subtree is gone, so a repeated walk skips it.
int TM::_Erase(NxTransactionContext* ctx, u32 record, IDM& idm) {
  int rc = 0;
  IndObj* node = GetNode(ctx, record, rc);
  // A node that fails its checksum counts as done, so the rest of the tree can still be erased;
  // its entries are not followed.
  if (node == nullptr) return rc == ERR_IDX_CHECKSUM ? 0 : rc;
  const u32 count = node->GetCount();
  if (!node->IsInnerNode()) {
    // Only in an index with duplicates can a leaf entry lead to more data to erase.
    for (u32 i = 0; i < count && rc >= 0 && (idm.flags & IDX_FLAG_DUPLICATES) != 0; ++i) {
      NxBPTreeHandleNode handle = 0;
      rc = node->GetHandleNode(i, handle);
      if (rc == ERR_BPT_NO_CHILD) {
        rc = 0;  // an inline datum
        continue;
      }
      if (rc < 0 || handle == 0) continue;
      // The length is a u8, so 256 bytes hold any field.
      u8 field[256];
      u8 length = node->dataLength;
      std::memcpy(field, node->Slot(i) + node->keyLength, length);
      u32 removed = 0;
      rc = idm.DeleteAll(ctx, &length, field, removed);
      if (rc >= 0) rc = node->SetHandleNode(ctx, i, 0);
    }
  } else {
    for (u32 i = 0; i < count && rc >= 0; ++i) {
      NxBPTreeHandleNode child = 0;
      rc = node->GetHandleNode(i, child);
      if (rc < 0 || child == 0) continue;
      rc = _Erase(ctx, child, idm);
      if (rc >= 0) rc = node->SetHandleNode(ctx, i, 0);
    }
  }
  // Checked after the entries and before the node goes. On a failure the node stays, with its
  // handles cleared, and can be reached again by the next round.
  if (rc >= 0) rc = index_->CheckPoint(ctx);
  if (rc < 0) {
    Release(ctx, node);
    return rc;
  }
  // Erased with 0, the node's reference remains and is released below.
  rc = index_->nodeCache.EraseXObj(ctx, node, 0);
  Release(ctx, node);
  return rc < 0 ? rc : 0;
}
