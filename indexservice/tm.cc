// The tree manager's cursors, search, first and last, stepping and
// revalidation.
#include "indexservice/tm.h"

#include <cstring>

#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/xobj.h"
#include "indexservice/xobjmgr.h"
#include "inc/tools/nxmemory.h"

// ---- tmcru_t ----

tmcru_t::tmcru_t(u8 flag) : initFlag(flag) {}

// A constructor has no return code, so a failed allocation goes to NxCallMemoryHandler with the
// size that was wanted.
tmcru_t::tmcru_t(u8 size, u8 flag) : initFlag(flag) {
  if (Init(size, flag) != 0) (void)NxCallMemoryHandler(size);
}

tmcru_t::~tmcru_t() {
  if (key == nullptr) return;
  void* block = key;
  (void)mmResize(&block, 0);
}

// Resizes the key buffer, and size 0 gives it up. On ERR_IDX_NO_MEMORY no member has changed yet.
int tmcru_t::Init(u8 size, u8 flag) {
  void* block = key;
  if (size != 0 && mmResize(&block, size) != 0) return ERR_IDX_NO_MEMORY;
  if (size == 0) (void)mmResize(&block, 0);
  key = static_cast<u8*>(block);
  bufferSize = size;
  // The key length may not exceed the buffer: shrinking to 8 bytes cuts a 12-byte key to keyLength
  // 8.
  if (keyLength > size) keyLength = size;
  initFlag = flag;
  // Version 0 marks the place as unproven, so the next _Reset_cru looks the key up again.
  treeVersion = 0;
  return 0;
}

// Does not check the room: the caller must have a buffer of at least length bytes, which
// SetCursorKey sees to. memmove allows a source that overlaps the cursor's own buffer.
void tmcru_t::KeySet(u8 length, const void* from) {
  if (length != 0) std::memmove(key, from, length);
  keyLength = length;
  prefix = 0;
  treeVersion = 0;
}

// length is output alone, so out must have room for the whole key; a caller that cannot know the
// length needs room for 255 bytes.
void tmcru_t::KeyGet(u8& length, void* out) const {
  if (keyLength != 0) std::memcpy(out, key, keyLength);
  length = keyLength;
}

// Lends the cursor's own buffer instead of copying it; the pointer holds until the buffer is
// resized or freed.
void tmcru_t::Key_pGet(u8& length, void** out) {
  length = keyLength;
  *out = key;
}

// Takes over key, place and state, but not initFlag. The target's buffer is kept when the key fits
// and is not shrunk to the source's size.
void tmcru_t::Copy_from(const mimcru_t* other) {
  const tmcru_t& from = other->tm;
  if (bufferSize < from.keyLength && Init(from.keyLength, initFlag) != 0) {
    keyLength = 0;
  } else {
    if (from.keyLength != 0) std::memcpy(key, from.key, from.keyLength);
    keyLength = from.keyLength;
  }
  node = from.node;
  position = from.position;
  state = from.state;
  prefix = from.prefix;
  treeVersion = from.treeVersion;
}

namespace {

// The cursor's key := key; the buffer grows when it is too small.
int SetCursorKey(tmcru_t& cursor, u8 length, const void* key) {
  if (cursor.bufferSize < length && cursor.Init(length, cursor.initFlag) != 0) return ERR_IDX_NO_MEMORY;
  // KeySet zeroes treeVersion, but a key read from the cursor's own leaf does not make its place
  // stale, so the version is carried across. If the buffer had to grow, Init has already set it to
  // 0, and the place is searched again later.
  const u32 version = cursor.treeVersion;
  cursor.KeySet(length, key);
  cursor.treeVersion = version;
  return 0;
}

}  // namespace

// ---- TM ----

TM::TM(NxThreadMgr* threads) : threads_(threads) {}

// The result can be dropped because a failed Init leaves the items null, and Open takes that as
// the sign to run Init again.
TM::TM(idxmgm_t* index, NxThreadMgr* threads) : threads_(threads) { (void)Init(index); }

TM::~TM() {
  for (Item*& item : items_) {
    if (item != nullptr) Item::Destruct(item);
    item = nullptr;
  }
}

// Items are generated from an index, so a change of index destroys the old set before the new one
// is made.
int TM::Init(idxmgm_t* index) {
  if (index == nullptr) return ERR_IDX_NO_MEMORY;
  for (Item*& item : items_) {
    if (item != nullptr) Item::Destruct(item);
    item = nullptr;
  }
  index_ = index;
  for (Item*& item : items_) {
    item = Item::Generate(index, 0);
    if (item == nullptr) {
      // All or none: Open looks at items_[0] alone, so a partly built set must not stay behind.
      for (Item*& made : items_) {
        if (made != nullptr) Item::Destruct(made);
        made = nullptr;
      }
      return ERR_IDX_NO_MEMORY;
    }
  }
  return 0;
}

bool TM::Shared() const { return (index_->fileMgr->stateFlags & IDX_STATE_SHARED) != 0; }

// Gives an index without a root its first tree: one empty leaf and an inner root with a single
// entry pointing to it. An index that has a rootNode is left as it is, so repeated calls do no
// harm.
int TM::Open(NxTransactionContext* ctx, idxmgm_t* index) {
  if (items_[0] == nullptr || index_ != index) {
    int rc = Init(index);
    if (rc != 0) return rc;
  }
  if (index_->rootNode != 0) return 0;
  ItemArea area(this, 0);
  if (area.item == nullptr) return ERR_IDX_NO_MEMORY;
  XObjMgr& cache = index_->nodeCache;
  int rc = 0;
  XObj* leaf = cache.GetXObj(ctx, 0, 1, 0, rc);
  if (leaf == nullptr) return rc;
  // The leaf is stored before the root that names it, so a stored root does not point to a record
  // that was not written. Later failures erase the leaf again.
  rc = cache.StoreXObj(ctx, leaf);
  if (rc < 0) {
    (void)cache.UngetXObj(ctx, leaf);
    return rc;
  }
  XObj* root = cache.GetXObj(ctx, 0, 1, 1, rc);
  if (root == nullptr) {
    (void)cache.EraseXObj(ctx, leaf, 0);
    (void)cache.UngetXObj(ctx, leaf);
    return rc;
  }
  Item* item = area.item;
  // The root's one entry gets a key of zero bytes. Its value does not steer a search, since with
  // one entry Descend ends up at position 0 for a smaller and a larger key alike.
  std::memset(item->Key(), 0, static_cast<size_t>(item->keyLength) + item->dataLength);
  item->child = leaf->recordNumber;
  rc = root->cast2IndObj()->Insert(0, item, 0);
  if (rc >= 0) rc = cache.StoreXObj(ctx, root);
  if (rc < 0) {
    (void)cache.UngetXObj(ctx, root);
    (void)cache.EraseXObj(ctx, leaf, 0);
    (void)cache.UngetXObj(ctx, leaf);
    return rc;
  }
  // Set last, after both nodes are stored: a failed call leaves rootNode 0, and the next Open
  // starts from the beginning.
  index_->rootNode = root->recordNumber;
  (void)cache.UngetXObj(ctx, root);
  (void)cache.UngetXObj(ctx, leaf);
  return 0;
}

IndObj* TM::GetNode(NxTransactionContext* ctx, u32 record, int& rc) {
  if (record == 0) {
    // Record 0 would make a new empty node: a child pointer of 0 is damage.
    rc = ERR_IDX_NODE_MISSING;
    return nullptr;
  }
  XObj* node = index_->nodeCache.GetXObj(ctx, record, 1, 1, rc);
  return node != nullptr ? node->cast2IndObj() : nullptr;
}

// Accepts a leaf alone. An inner node under this record is given back and reported as
// ERR_IDX_NODE_MISSING, because a cursor's remembered record may no longer be what it was. The
// caller must Release the leaf it gets.
IndObj* TM::GetLeaf(NxTransactionContext* ctx, u32 record, int& rc) {
  if (record == 0) {
    rc = ERR_IDX_NODE_MISSING;
    return nullptr;
  }
  XObj* node = index_->nodeCache.GetXObj(ctx, record, 1, 0, rc);
  if (node == nullptr) {
    // Folded into the missing code because _Reset_cru answers that one with a new descent, while
    // other read errors end the call.
    if (rc == ERR_IDX_NOT_A_NODE_KIND) rc = ERR_IDX_NODE_MISSING;
    return nullptr;
  }
  IndObj* leaf = node->cast2IndObj();
  if (leaf == nullptr || leaf->IsInnerNode()) {
    (void)index_->nodeCache.UngetXObj(ctx, node);
    rc = ERR_IDX_NODE_MISSING;
    return nullptr;
  }
  return leaf;
}

// Accepts null, so error paths can call it without knowing whether a leaf is held.
void TM::Release(NxTransactionContext* ctx, IndObj* node) {
  if (node != nullptr) (void)index_->nodeCache.UngetXObj(ctx, node);
}

// Follows the separators from the root to the leaf for the key, holding one node at a time. item
// is scratch space and is overwritten on each inner level. The caller must Release the leaf
// returned; null comes with the reason in rc.
IndObj* TM::Descend(NxTransactionContext* ctx, u8 keyLength, const void* key, u16 prefix, Item* item,
                    IndexTraversalInfo* stats, int& rc) {
  IndObj* node = GetNode(ctx, index_->rootNode, rc);
  while (node != nullptr && node->IsInnerNode()) {
    int position = 0;
    int warning = 0;
    int found = node->Search(&position, keyLength, key, prefix, 0, warning);
    // On a miss Search gives the place of the next larger separator, and the key belongs under the
    // one before it. With separators 10, 20, 30 and key 25 position goes from 2 to 1. A key below
    // 10 gives -1, which the next line turns into the first child.
    if (found == ERR_IDX_NOT_FOUND) --position;
    if (position < 0) position = 0;
    if (stats != nullptr) {
      // The path arrays are filled while there is room, but pathLength goes on counting, so it
      // still tells the depth when the arrays are too short.
      if (stats->pathLength >= 0 && stats->pathLength < stats->pathCapacity && stats->pathLength < kIdxPathLevels) {
        stats->pathNodes[stats->pathLength] = node->recordNumber;
        stats->pathPositions[stats->pathLength] = static_cast<i16>(position);
        stats->pathCounts[stats->pathLength] = static_cast<i16>(node->GetCount());
      }
      ++stats->pathLength;
    }
    rc = node->Get(position, item);
    // The child number is copied out and the node given back before rc is tested, so both the
    // error path and the next level start with nothing held.
    const u32 child = item->child;
    Release(ctx, node);
    if (rc < 0) return nullptr;
    node = GetNode(ctx, child, rc);
  }
  return node;
}

// Takes over the caller's hold on leaf and releases it in all cases. On success the right leaf is
// returned held, with position and found set; null leaves both untouched and sends the caller to
// Descend.
IndObj* TM::RightNeighbourOfKey(NxTransactionContext* ctx, IndObj* leaf, const tmcru_t& c, int& position,
                                int& found) {
  int rc = 0;
  IndObj* right = GetLeaf(ctx, leaf->rightNeighbour, rc);
  Release(ctx, leaf);
  // A neighbour that cannot be read is left to the descent, which reports
  // what it meets.
  if (right == nullptr) return nullptr;
  int at = 0;
  int warning = 0;
  // For a right leaf with 30, 40, 50: key 35 gives at 1 and is accepted; key 28 gives at 0 and is
  // refused, as it may belong to the left leaf; key 60 gives at 3 and is accepted only if no leaf
  // follows.
  const int in = right->Search(&at, c.keyLength, c.key, c.prefix, 0, warning);
  // Every key of a leaf is at least the separator its parent holds for
  // it: a key from its first entry on belongs to it. One between the two
  // leaves may belong to either, as the separator says.
  const bool here = (in == 0 || (in == ERR_IDX_NOT_FOUND && at > 0)) &&
                    (static_cast<u32>(at) < right->GetCount() || right->rightNeighbour == 0);
  if (!here) {
    Release(ctx, right);
    return nullptr;
  }
  position = at;
  found = in;
  return right;
}

// Runs down the left or right edge without comparing keys. The leaf reached may be empty, which
// the callers have to handle.
IndObj* TM::DescendEdge(NxTransactionContext* ctx, bool last, Item* item, int& rc) {
  IndObj* node = GetNode(ctx, index_->rootNode, rc);
  while (node != nullptr && node->IsInnerNode()) {
    const u32 count = node->GetCount();
    // An inner node without entries has no child to follow. Get is skipped then and item->child is
    // a leftover, which the rc test below keeps from being used.
    rc = count == 0 ? ERR_IDX_NO_DICT_ENTRY : node->Get(last ? static_cast<int>(count) - 1 : 0, item);
    const u32 child = item->child;
    Release(ctx, node);
    if (rc < 0) return nullptr;
    node = GetNode(ctx, child, rc);
  }
  return node;
}

namespace {

// Hands key and data field to the caller's rooms; a room of 0 takes
// nothing, a room too small takes the length alone.
int HandOut(u8 keyLength, const void* key, u8 dataLength, const void* data, u8* keyLengthOut, void* keyOut,
            u8* dataLengthOut, void* dataOut) {
  // The length arguments go in as room and come out as real length, so a caller has to set them
  // again before each call. A 12-byte key with room 8 copies nothing, sets the length to 12 and
  // gives ERR_IDX_BUFFER_TOO_SMALL; the data field is still handed out if it fits.
  int rc = 0;
  if (keyLengthOut != nullptr && *keyLengthOut != 0) {
    if (*keyLengthOut >= keyLength) {
      std::memcpy(keyOut, key, keyLength);
    } else {
      rc = ERR_IDX_BUFFER_TOO_SMALL;
    }
    *keyLengthOut = keyLength;
  }
  if (dataLengthOut != nullptr && *dataLengthOut != 0) {
    if (*dataLengthOut >= dataLength) {
      std::memcpy(dataOut, data, dataLength);
    } else {
      rc = ERR_IDX_BUFFER_TOO_SMALL;
    }
    *dataLengthOut = dataLength;
  }
  return rc;
}

}  // namespace

int TM::_GetData(Item* item, u8* keyLengthOut, void* keyOut, u8* dataLengthOut, void* dataOut) {
  return HandOut(item->keyLength, item->Key(), item->dataLength, item->Data(), keyLengthOut, keyOut, dataLengthOut,
                 dataOut);
}

// Puts the cursor on an entry, or on an end when state is not 0, and hands out the entry. It takes
// over the hold on leaf and releases it on all paths. An end has no key, so the key is emptied and
// the state itself is returned.
int TM::Place(NxTransactionContext* ctx, mimcru_t* cursor, IndObj* leaf, int position, i16 state, Item* item,
              u8* keyLengthOut, void* keyOut, u8* dataLengthOut, void* dataOut, i16 keep) {
  tmcru_t& c = cursor->tm;
  int rc = 0;
  if (state == 0) {
    rc = leaf->Get(position, item);
    if (rc >= 0) rc = SetCursorKey(c, item->keyLength, item->Key());
  } else {
    c.keyLength = 0;
  }
  c.prefix = 0;
  c.node = leaf->recordNumber;
  c.position = static_cast<i16>(position);
  c.state = state;
  c.treeVersion = index_->nodeCache.GetTreeVersion(ctx);
  if (keep != 0 && state == 0 && rc >= 0) {
    // A separate item is used because item still holds the entry that _GetData hands out below.
    // The copying has to happen here, while the leaf is still held.
    ItemArea copy(this, 2);
    if (copy.item != nullptr) KeepKeys(cursor, leaf, position, keep, copy.item);
  }
  Release(ctx, leaf);
  if (rc < 0) return rc;
  if (state != 0) return state;
  return _GetData(item, keyLengthOut, keyOut, dataLengthOut, dataOut);
}

// Descends to the leaf for the key and sets the cursor there. A miss also places the cursor: it
// keeps the sought key and the position where that key would stand, so that a later Step can go on
// from there. Returns ERR_IDX_NOT_FOUND in that case.
int TM::Search(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8* keyLengthOut,
               void* keyOut, u8* dataLengthOut, void* dataOut, u16 prefix, u16 acceptPrefix, int& warning) {
  warning = 0;
  IndexTraversalInfo* stats = cursor->stats;
  XObjMgr& cache = index_->nodeCache;
  if (stats != nullptr) {
    stats->innerCapacity = static_cast<i16>(index_->GetIndexNodeCapacity(IDX_NODE_INNER));
    stats->leafCapacity = static_cast<i16>(index_->GetIndexNodeCapacity(IDX_NODE_LEAF));
  }
  ItemArea area(this, 0);
  if (area.item == nullptr) return ERR_IDX_NO_MEMORY;
  Item* item = area.item;
  int rc = 0;
  IndObj* leaf = Descend(ctx, keyLength, key, prefix, item, stats, rc);
  if (leaf == nullptr) return rc;
  int position = 0;
  int result = leaf->Search(&position, keyLength, key, prefix, acceptPrefix, warning);
  if (result == ERR_IDX_NOT_FOUND && acceptPrefix != 0 && prefix == 0 &&
      static_cast<u32>(position) >= leaf->GetCount() && leaf->rightNeighbour != 0) {
    // The entry the key is a prefix of may start the next leaf.
    IndObj* right = GetLeaf(ctx, leaf->rightNeighbour, rc);
    if (right == nullptr) {
      Release(ctx, leaf);
      return rc;
    }
    int rightPosition = 0;
    int rightWarning = 0;
    // Only the first entry of the next leaf can qualify. With key "ab", a leaf ending in "aa" and
    // a next leaf starting with "abc", the descent stops in the left leaf, and the match is found
    // here at position 0.
    if (right->Search(&rightPosition, keyLength, key, 0, 1, rightWarning) == 0 && rightPosition == 0) {
      Release(ctx, leaf);
      leaf = right;
      position = 0;
      result = 0;
      warning = rightWarning;
    } else {
      Release(ctx, right);
    }
  }
  // Other codes are errors. The cursor's key and place have not been touched yet, so it stays
  // where it was.
  if (result != 0 && result != ERR_IDX_NOT_FOUND) {
    Release(ctx, leaf);
    return result;
  }
  tmcru_t& c = cursor->tm;
  i16 state = 0;
  int copied = 0;
  if (result == 0) {
    rc = leaf->Get(position, item);
    if (rc >= 0) rc = SetCursorKey(c, item->keyLength, item->Key());
    if (rc < 0) {
      Release(ctx, leaf);
      return rc;
    }
    // A room that is too small does not stop the search: the code waits in copied and is returned
    // after the cursor has been placed.
    copied = _GetData(item, keyLengthOut, keyOut, dataLengthOut, dataOut);
  } else {
    rc = SetCursorKey(c, keyLength, key);
    if (rc < 0) {
      Release(ctx, leaf);
      return rc;
    }
    // The order of the tests matters for an empty tree: its single leaf gives position 0 and count
    // 0, which fits both ends, and behind the last one wins.
    if (leaf->rightNeighbour == 0 && static_cast<u32>(position) >= leaf->GetCount()) {
      state = IDX_CURSOR_BEHIND_LAST;
    } else if (position == 0 && leaf->leftNeighbour == 0) {
      state = IDX_CURSOR_BEFORE_FIRST;
    } else {
      state = IDX_CURSOR_BEHIND_MISSING;
    }
  }
  if (stats != nullptr) {
    u32 entries = 0;
    u32 dupEntries = 0;
    u32 dupKeys = 0;
    (void)cache.GetNumEntries(ctx, entries, dupEntries, dupKeys);
    stats->entryCount = entries;
    // For an index below kIdxFormatVersion both duplicate counts are reported as 0xFFFFFFFF
    // instead of the numbers just read.
    const bool old = index_->fileMgr->indexFormatVersion < kIdxFormatVersion;
    stats->dupEntryCount = old ? 0xFFFFFFFFu : dupEntries;
    stats->dupKeyCount = old ? 0xFFFFFFFFu : dupKeys;
    stats->dataUnderKey = 0;
    if (result == 0) {
      u32 under = 0;
      rc = index_->CalcNumOfDuplicateValues(ctx, item, under);
      if (rc < 0) {
        Release(ctx, leaf);
        return rc;
      }
      stats->dataUnderKey = under;
    }
    if (stats->pathLength >= 0 && stats->pathLength < stats->pathCapacity && stats->pathLength < kIdxPathLevels) {
      stats->leftNeighbour = leaf->leftNeighbour;
      // Bit 1 means no leaf to the left, bit 2 none to the right; a tree with a single leaf gives
      // 3.
      stats->endFlags = static_cast<u8>((leaf->leftNeighbour == 0 ? 1 : 0) | (leaf->rightNeighbour == 0 ? 2 : 0));
      stats->pathNodes[stats->pathLength] = leaf->recordNumber;
      stats->pathPositions[stats->pathLength] = static_cast<i16>(position);
      stats->pathCounts[stats->pathLength] = static_cast<i16>(leaf->GetCount());
      if (dupKeys != 0) {
        const int n = static_cast<int>(leaf->GetCount());
        i16 before = 0;
        i16 after = 0;
        for (int i = 0; i < n; ++i) {
          // The byte right behind the key in a slot marks the entry. The entry at position counts
          // on neither side: with marks at 0, 2 and 4 and position 2, before and after are both 1.
          if (leaf->Slot(static_cast<u32>(i))[leaf->keyLength] == 0) continue;
          if (i < position) {
            ++before;
          } else if (i > position) {
            ++after;
          }
        }
        stats->markedBefore = static_cast<i16>(stats->markedBefore + before);
        stats->markedAfter = stats->markedAfter == 0 ? after : 0;
      }
    }
    ++stats->pathLength;
    stats->state = static_cast<u16>(state == IDX_CURSOR_BEHIND_MISSING ? 0 : state);
    stats->nodeSize = index_->nodeSize;
    stats->dupNodeSize = index_->dupNodeSize;
    stats->keyLength = index_->KeyLength();
  }
  // On a miss the prefix is kept with the sought key, because _Reset_cru repeats the search with
  // both. A hit stored the entry's full key, which needs none.
  c.prefix = result == 0 ? 0 : prefix;
  c.node = leaf->recordNumber;
  c.position = static_cast<i16>(position);
  c.state = state;
  c.treeVersion = cache.GetTreeVersion(ctx);
  Release(ctx, leaf);
  return result == 0 ? copied : result;
}

int TM::First(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
              void* dataOut) {
  ItemArea area(this, 0);
  if (area.item == nullptr) return ERR_IDX_NO_MEMORY;
  int rc = 0;
  IndObj* leaf = DescendEdge(ctx, false, area.item, rc);
  if (leaf == nullptr) return rc;
  const i16 state = leaf->GetCount() == 0 ? IDX_CURSOR_BEHIND_LAST : 0;
  return Place(ctx, cursor, leaf, 0, state, area.item, keyLengthOut, keyOut, dataLengthOut, dataOut);
}

int TM::Last(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
             void* dataOut) {
  ItemArea area(this, 0);
  if (area.item == nullptr) return ERR_IDX_NO_MEMORY;
  int rc = 0;
  IndObj* leaf = DescendEdge(ctx, true, area.item, rc);
  if (leaf == nullptr) return rc;
  // Empty leaves at the right edge are passed over to the left. The neighbour's number is read
  // before the leaf is given back.
  while (leaf->GetCount() == 0 && leaf->leftNeighbour != 0) {
    const u32 left = leaf->leftNeighbour;
    Release(ctx, leaf);
    leaf = GetLeaf(ctx, left, rc);
    if (leaf == nullptr) return rc;
  }
  const u32 count = leaf->GetCount();
  const i16 state = count == 0 ? IDX_CURSOR_BEFORE_FIRST : 0;
  return Place(ctx, cursor, leaf, count == 0 ? 0 : static_cast<int>(count) - 1, state, area.item, keyLengthOut,
               keyOut, dataLengthOut, dataOut);
}

// Carries a position that lies outside its leaf across the neighbours until it falls on an entry
// or the chain ends. In a leaf of 5 entries, position 7 becomes 2 in the next leaf; position -1
// becomes 3 in a left leaf of 4. left returns the steps that could not be made, with the sign of
// the direction.
int TM::Walk(NxTransactionContext* ctx, IndObj*& leaf, int& position, i16& left, i16& state) {
  // position already holds the start plus the count.
  int rc = 0;
  for (;;) {
    const int count = static_cast<int>(leaf->GetCount());
    if (position < 0) {
      if (leaf->leftNeighbour == 0) {
        // The step onto the end itself counts as made: from entry 0 a step of -3 gives position
        // -3, one step reaches the end, and left is -2.
        left = static_cast<i16>(position + 1);
        position = 0;
        state = IDX_CURSOR_BEFORE_FIRST;
        return 0;
      }
      // The neighbour is fetched before the current leaf is given back, so on failure the caller
      // still holds a valid leaf and must release it.
      IndObj* next = GetLeaf(ctx, leaf->leftNeighbour, rc);
      if (next == nullptr) return rc;
      Release(ctx, leaf);
      leaf = next;
      position += static_cast<int>(leaf->GetCount());
    } else if (position >= count) {
      if (leaf->rightNeighbour == 0) {
        left = static_cast<i16>(position - count);
        position = count;
        state = IDX_CURSOR_BEHIND_LAST;
        return 0;
      }
      IndObj* next = GetLeaf(ctx, leaf->rightNeighbour, rc);
      if (next == nullptr) return rc;
      Release(ctx, leaf);
      leaf = next;
      // count belongs to the leaf just left; it was read before leaf changed.
      position -= count;
    } else {
      left = 0;
      state = 0;
      return 0;
    }
  }
}

// Decides whether copies kept in the cursor may replace a read of the leaf. The stamp is tested
// against the cursor's node and version and the index's fieldWrites, and the cursor's version must
// also be the tree's present one. A cursor at an end or behind a missing key does not qualify.
bool TM::StandsForLeaf(NxTransactionContext* ctx, const tmcru_t& c, const keptstamp_t& kept) const {
  return c.state == 0 && kept.ReadUnder(index_, c.node, c.treeVersion, index_->fieldWrites) &&
         c.treeVersion == index_->nodeCache.GetTreeVersion(ctx);
}

// Returns a pointer into the cursor's own keptKeys, which the next KeepKeys overwrites. A step
// against the direction in which the keys were kept finds nothing.
const u8* TM::KeptNeighbour(NxTransactionContext* ctx, const mimcru_t* cursor, i16 count) const {
  const keptkeys_t& k = cursor->keptKeys;
  const tmcru_t& c = cursor->tm;
  if (count != k.step || !StandsForLeaf(ctx, c, k)) return nullptr;
  // Multiplying by step makes backward runs count upwards too. With entries 5, 4, 3 kept (first 5,
  // step -1), a cursor at 6 gets (6-1-5)*-1 = 0, and after that step, at 5, it gets 1.
  const int at = (c.position + count - k.first) * k.step;
  if (at < 0 || at >= k.count) return nullptr;
  return k.bytes + k.offset[at];
}

// Counts the kept entries ahead that can be used and writes as many as fit in room to slots of
// stride bytes: key length, datum length, key, datum. The cursor does not move. The count may
// exceed room, and a null run counts alone.
u32 TM::KeptKeysRun(NxTransactionContext* ctx, const mimcru_t* cursor, i16 direction, u8 datumLength, u8 fieldRoom,
                    u8* run, u32 stride, u32 room) const {
  const keptkeys_t& k = cursor->keptKeys;
  const tmcru_t& c = cursor->tm;
  if (direction != k.step || !StandsForLeaf(ctx, c, k)) return 0;
  u32 ahead = 0;
  for (int at = (c.position + direction - k.first) * k.step; at >= 0 && at < k.count; ++at) {
    const u8* entry = k.bytes + k.offset[at];
    const u8 keyLength = entry[0];
    const u8 fieldLength = entry[1];
    // Where a kept step would need a larger key buffer or read the datum
    // from a field of another length, or the entry does not fit a slot, the
    // run ends.
    if (keyLength > c.bufferSize || fieldLength < datumLength || fieldLength > fieldRoom ||
        2u + keyLength + datumLength > stride) {
      break;
    }
    if (run != nullptr && ahead < room) {
      u8* slot = run + ahead * stride;
      slot[0] = keyLength;
      slot[1] = datumLength;
      std::memcpy(slot + 2, entry + 2, keyLength);
      std::memcpy(slot + 2 + keyLength, entry + 2 + keyLength, datumLength);
    }
    ++ahead;
  }
  return ahead;
}

// Moves the cursor over several kept entries at once. It checks that the target is kept, but not
// that the copies still match the leaf, so the caller must have established that, as KeptKeysRun
// does, with the tree unchanged since.
const u8* TM::PlaceInKeptKeys(mimcru_t* cursor, i16 steps) const {
  const keptkeys_t& k = cursor->keptKeys;
  tmcru_t& c = cursor->tm;
  if (k.index == nullptr || k.step == 0) return nullptr;
  const int at = (c.position + steps - k.first) * k.step;
  if (at < 0 || at >= k.count) return nullptr;
  const u8* entry = k.bytes + k.offset[at];
  // A key longer than the buffer is refused instead of growing it, since growing would set
  // treeVersion to 0 and end the use of the kept keys.
  if (entry[0] > c.bufferSize || SetCursorKey(c, entry[0], entry + 2) != 0) return nullptr;
  c.prefix = 0;
  c.position = static_cast<i16>(c.position + steps);
  return entry;
}

int TM::CompareToCursorKey(u8 keyLength, const void* key, const mimcru_t* other) const {
  const int c = index_->Compare(keyLength, key, other->tm.keyLength, other->tm.key, 0);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Makes a single step without fetching the leaf; a result of 1 tells Step to take the ordinary
// way. The cursor's node stays the same, so further steps can go on through the kept entries.
int TM::StepInKeptKeys(NxTransactionContext* ctx, mimcru_t* cursor, i16 count, u8* keyLengthOut, void* keyOut,
                       u8* dataLengthOut, void* dataOut) {
  const u8* entry = KeptNeighbour(ctx, cursor, count);
  if (entry == nullptr) return 1;
  tmcru_t& c = cursor->tm;
  const u8 keyLength = entry[0];
  const u8 fieldLength = entry[1];
  const u8* key = entry + 2;
  if (SetCursorKey(c, keyLength, key) != 0) return 1;  // the step from the leaf reports the shortage
  c.prefix = 0;
  c.position = static_cast<i16>(c.position + count);
  return HandOut(keyLength, key, fieldLength, key + keyLength, keyLengthOut, keyOut, dataLengthOut, dataOut);
}

// Copies the entries that follow position in the direction of step, within this leaf and as far as
// kEntries and kBytes allow. It takes the version from the cursor, so Place has to set that first.
void TM::KeepKeys(mimcru_t* cursor, IndObj* leaf, int position, i16 step, Item* item) const {
  keptkeys_t& k = cursor->keptKeys;
  // index is null while the arrays are rewritten and is set again at the very end, so an early
  // return leaves nothing marked as kept.
  k.index = nullptr;
  const int entries = static_cast<int>(leaf->GetCount());
  u16 used = 0;
  u8 kept = 0;
  for (int at = position + step; at >= 0 && at < entries && kept < keptkeys_t::kEntries; at += step) {
    if (leaf->Get(at, item) < 0) break;
    const u16 size = static_cast<u16>(2 + item->keyLength + item->dataLength);
    // Entries are kept whole: two length bytes, key and data field. The first one that does not
    // fit ends the run, since a gap would break the index calculation in KeptNeighbour.
    if (used + size > keptkeys_t::kBytes) break;
    u8* entry = k.bytes + used;
    entry[0] = item->keyLength;
    entry[1] = item->dataLength;
    std::memcpy(entry + 2, item->Key(), item->keyLength);
    std::memcpy(entry + 2 + item->keyLength, item->Data(), item->dataLength);
    k.offset[kept++] = used;
    used = static_cast<u16>(used + size);
  }
  if (kept == 0) return;
  k.node = leaf->recordNumber;
  k.treeVersion = cursor->tm.treeVersion;
  k.fieldWrites = index_->fieldWrites;
  k.first = static_cast<i16>(position + step);
  k.step = step;
  k.count = kept;
  k.index = index_;
}

// Moves by count entries and returns in count the steps made. In a last leaf of 10 entries, at
// position 7, a count of 5 aims at 12; left is 2 and count becomes 3, two entries and the step
// behind the last.
int TM::Step(NxTransactionContext* ctx, mimcru_t* cursor, i16& count, u8* keyLengthOut, void* keyOut,
             u8* dataLengthOut, void* dataOut) {
  if (count == 1 || count == -1) {
    const int kept = StepInKeptKeys(ctx, cursor, count, keyLengthOut, keyOut, dataLengthOut, dataOut);
    if (kept != 1) return kept;
  }
  const i16 requested = count;
  IndObj* leaf = nullptr;
  int rc = _Reset_cru(ctx, cursor, &leaf);
  tmcru_t& c = cursor->tm;
  int move = count;
  // The position of a vanished key is that of the next larger entry. If 20 has gone from 10, 20,
  // 30, the cursor is at 1, where 30 now stands: +1 becomes a move of 0 and gives 30, while -1
  // gives 10 unchanged.
  if (rc == ERR_IDX_NOT_FOUND) {
    if (count == 0) {
      Release(ctx, leaf);
      return rc;
    }
    // Landing on the entry behind the vanished key is a step forward.
    if (count > 0) --move;
  } else if (rc < 0) {
    Release(ctx, leaf);
    count = 0;
    return rc;
  }
  if (count == 0) {
    // Staying put hands out the entry the cursor stands on, as a step
    // onto it would.
    if (c.state != 0) {
      Release(ctx, leaf);
      return c.state;
    }
    ItemArea area(this, 1);
    if (area.item == nullptr) {
      Release(ctx, leaf);
      return ERR_IDX_NO_MEMORY;
    }
    rc = leaf->Get(c.position, area.item);
    Release(ctx, leaf);
    if (rc < 0) return rc;
    return _GetData(area.item, keyLengthOut, keyOut, dataLengthOut, dataOut);
  }
  int position = c.position;
  if (c.state == IDX_CURSOR_BEFORE_FIRST) {
    if (count < 0) {
      Release(ctx, leaf);
      count = 0;
      return IDX_CURSOR_BEFORE_FIRST;
    }
    // Entry 0 is itself one step away from this end, so one step is used up: +1 gives position 0,
    // +3 gives position 2.
    --move;
    position = 0;
  } else if (c.state == IDX_CURSOR_BEHIND_LAST) {
    if (count > 0) {
      Release(ctx, leaf);
      count = 0;
      return IDX_CURSOR_BEHIND_LAST;
    }
    // One past the last entry, so that a step of -1 lands on the last one.
    position = static_cast<int>(leaf->GetCount());
  }
  position += move;
  i16 left = 0;
  i16 state = 0;
  rc = Walk(ctx, leaf, position, left, state);
  if (rc < 0) {
    Release(ctx, leaf);
    count = 0;
    return rc;
  }
  count = static_cast<i16>(requested - left);
  ItemArea area(this, 1);
  if (area.item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  // A walk by single steps takes the entries behind the one reached along.
  const i16 keep = requested == 1 || requested == -1 ? requested : 0;
  return Place(ctx, cursor, leaf, position, state, area.item, keyLengthOut, keyOut, dataLengthOut, dataOut, keep);
}

// Reads the entry under the cursor without stepping. If the tree has changed, _Reset_cru first
// finds the key again, and a key that has gone gives ERR_IDX_NOT_FOUND or the end's state.
int TM::DatGet(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
               void* dataOut) {
  if (cursor->tm.state != 0) return ERR_IDX_NOT_FOUND;
  IndObj* leaf = nullptr;
  int rc = _Reset_cru(ctx, cursor, &leaf);
  if (rc != 0) {
    Release(ctx, leaf);
    return rc;
  }
  ItemArea area(this, 1);
  if (area.item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  rc = leaf->Get(cursor->tm.position, area.item);
  Release(ctx, leaf);
  if (rc < 0) return rc;
  return _GetData(area.item, keyLengthOut, keyOut, dataLengthOut, dataOut);
}

int TM::KeptDatGet(NxTransactionContext* ctx, mimcru_t* cursor, u8* keyLengthOut, void* keyOut, u8* dataLengthOut,
                   void* dataOut) {
  if (const keptfield_t* k = StandingField(ctx, cursor)) {
    return HandOut(k->keyLength, k->key, k->fieldLength, k->field, keyLengthOut, keyOut, dataLengthOut, dataOut);
  }
  // Only a read that took both key and field is kept.
  const bool both = keyLengthOut != nullptr && *keyLengthOut != 0 && dataLengthOut != nullptr && *dataLengthOut != 0;
  // both had to be worked out before this call, which replaces the rooms with real lengths. With
  // rc 0 both parts fitted, so these lengths describe what was copied.
  const int rc = DatGet(ctx, cursor, keyLengthOut, keyOut, dataLengthOut, dataOut);
  if (rc == 0 && both) {
    KeepField(ctx, cursor, *keyLengthOut, keyOut, *dataLengthOut, dataOut);
  } else {
    // A read that was not kept also drops the older copy.
    cursor->kept.index = nullptr;
  }
  return rc;
}

const keptfield_t* TM::StandingField(NxTransactionContext* ctx, const mimcru_t* cursor) const {
  const keptfield_t& k = cursor->kept;
  // The place, its tree version and every field are as at the read: the
  // entry there is the one read.
  return k.position == cursor->tm.position && StandsForLeaf(ctx, cursor->tm, k) ? &k : nullptr;
}

// Keeps a read entry with the stamp that StandingField compares. An entry larger than the fixed
// rooms, or a tree version that has moved on, clears the copy, and the next read goes to the leaf.
void TM::KeepField(NxTransactionContext* ctx, mimcru_t* cursor, u8 keyLength, const void* key, u8 fieldLength,
                   const void* field) const {
  keptfield_t& k = cursor->kept;
  const tmcru_t& c = cursor->tm;
  if (c.state != 0 || keyLength > keptfield_t::kKeyBytes || fieldLength > keptfield_t::kFieldBytes ||
      c.treeVersion != index_->nodeCache.GetTreeVersion(ctx)) {
    k.index = nullptr;
    return;
  }
  k.index = index_;
  k.node = c.node;
  k.position = c.position;
  k.treeVersion = c.treeVersion;
  k.fieldWrites = index_->fieldWrites;
  k.keyLength = keyLength;
  k.fieldLength = fieldLength;
  if (keyLength != 0) std::memcpy(k.key, key, keyLength);
  if (fieldLength != 0) std::memcpy(k.field, field, fieldLength);
}

// Node 0 makes the next _Reset_cru start from the root. The key buffer stays allocated for reuse.
void TM::CruDeinit(mimcru_t* cursor) {
  cursor->tm.node = 0;
  cursor->tm.KeySet(0, nullptr);
  cursor->kept.index = nullptr;
  cursor->keptKeys.index = nullptr;
}

// to and from must be different cursors, since to is emptied first. Kept copies are not taken
// over, so the new cursor reads from the leaf at first.
void TM::CruCopy(mimcru_t* to, const mimcru_t* from) {
  CruDeinit(to);
  to->tm.Copy_from(from);
}

int TM::CruCompare(mimcru_t* a, mimcru_t* b) { return CompareToCursorKey(a->tm.keyLength, a->tm.key, b); }

// Confirms the cursor's place or finds it again by key. A leaf passed in through handed is reused
// if it is the cursor's node and released otherwise; on return handed holds the leaf, which the
// caller must release, or null. Without handed, nothing stays held.
int TM::_Reset_cru(NxTransactionContext* ctx, mimcru_t* cursor, IndObj** handed) {
  tmcru_t& c = cursor->tm;
  XObjMgr& cache = index_->nodeCache;
  // Read before the leaf and stamped on the cursor at the end: if the tree changes in between, the
  // older number makes the next call search again.
  const u32 version = cache.GetTreeVersion(ctx);
  IndObj* leaf = nullptr;
  int readRc = 0;
  if (c.node != 0) {
    if (handed != nullptr && *handed != nullptr && (*handed)->recordNumber == c.node) {
      leaf = *handed;
    } else {
      if (handed != nullptr) Release(ctx, *handed);
      leaf = GetLeaf(ctx, c.node, readRc);
    }
    if (handed != nullptr) *handed = nullptr;
    // With an unchanged tree version, node and position still hold and no search is needed.
    // Version 0 is excluded because it means that the place is not proven.
    if (c.treeVersion == version && c.treeVersion != 0) {
      if (leaf == nullptr) return readRc;
      if (handed != nullptr) {
        *handed = leaf;
      } else {
        Release(ctx, leaf);
      }
      return c.state;
    }
    // A leaf that has gone is no error here, as the key can still be found from the root. Other
    // read errors are returned.
    if (leaf == nullptr && readRc != ERR_IDX_NODE_MISSING) return readRc;
  } else if (handed != nullptr) {
    Release(ctx, *handed);
    *handed = nullptr;
  }
  ItemArea area(this, 2);
  Item* item = area.item;
  if (item == nullptr) {
    Release(ctx, leaf);
    return ERR_IDX_NO_MEMORY;
  }
  int rc = 0;
  int position = 0;
  int found = ERR_IDX_NOT_FOUND;
  // The ends are found by position, since Place leaves them without a key. Node 0 is excluded, so
  // a cursor cleared by CruDeinit goes by its key even if an old state is left.
  if (c.node != 0 && (c.state == IDX_CURSOR_BEFORE_FIRST || c.state == IDX_CURSOR_BEHIND_LAST)) {
    // An end stays that end: the start of the first leaf, the end of the
    // last one.
    Release(ctx, leaf);
    const bool behind = c.state == IDX_CURSOR_BEHIND_LAST;
    leaf = DescendEdge(ctx, behind, item, rc);
    if (leaf == nullptr) return rc;
    if (behind) {
      position = static_cast<int>(leaf->GetCount());
    } else {
      while (leaf->GetCount() == 0 && leaf->rightNeighbour != 0) {
        const u32 right = leaf->rightNeighbour;
        Release(ctx, leaf);
        leaf = GetLeaf(ctx, right, rc);
        if (leaf == nullptr) return rc;
      }
      position = 0;
    }
    c.node = leaf->recordNumber;
    c.position = static_cast<i16>(position);
    c.treeVersion = version;
  } else {
    int warning = 0;
    if (leaf != nullptr) {
      // Keys met in ascending order (the inserts and look-ups of a run, an
      // insert behind a leaf's last entry) mostly fall at or just behind
      // the cursor's place.
      const bool onLast = c.position >= 0 && static_cast<u32>(c.position) + 1 == leaf->GetCount();
      if (onLast || inRun_.load(std::memory_order_relaxed)) {
        found = leaf->SearchAfter(c.position, &position, c.keyLength, c.key, c.prefix, warning);
      } else {
        found = leaf->Search(&position, c.keyLength, c.key, c.prefix, 0, warning);
      }
      const u32 count = leaf->GetCount();
      // A key beyond the last entry may belong to this leaf or a later one, which this leaf cannot
      // tell. With 10, 20, 30 here, key 35 needs the next leaf or the separators to decide.
      const bool behind = found != 0 && static_cast<u32>(position) >= count && leaf->rightNeighbour != 0;
      if (behind && inRun_.load(std::memory_order_relaxed)) {
        // A run's next key passed the leaf (its last insert filled and split
        // it, or the keys are sparse): it mostly lies in the next leaf,
        // which is asked before the tree is descended.
        leaf = RightNeighbourOfKey(ctx, leaf, c, position, found);
      } else if (behind || (found != 0 && position == 0 && leaf->leftNeighbour != 0)) {
        // At the front of a leaf with a left neighbour the same doubt exists towards the left.
        // Setting leaf to null starts the descent below.
        Release(ctx, leaf);
        leaf = nullptr;
      }
    }
    if (leaf == nullptr) {
      leaf = Descend(ctx, c.keyLength, c.key, c.prefix, item, nullptr, rc);
      if (leaf == nullptr) return rc;
      found = leaf->Search(&position, c.keyLength, c.key, c.prefix, 0, warning);
    }
    if (found != 0 && found != ERR_IDX_NOT_FOUND) {
      Release(ctx, leaf);
      return found;
    }
    if (c.state == 0) {
      // A key that was found has a position below the count, so this holds for a miss at the end
      // of the last leaf.
      if (static_cast<u32>(position) >= leaf->GetCount() && leaf->rightNeighbour == 0) {
        c.state = IDX_CURSOR_BEHIND_LAST;
      } else {
        c.state = found == 0 ? 0 : IDX_CURSOR_BEHIND_MISSING;
      }
    }
    c.node = leaf->recordNumber;
    c.position = static_cast<i16>(position);
    c.treeVersion = version;
  }
  if (handed != nullptr) {
    *handed = leaf;
  } else {
    Release(ctx, leaf);
  }
  // The ends are reported by their state and not as ERR_IDX_NOT_FOUND, also when the search above
  // has just set it, because Step counts differently from an end than from a vanished key.
  if (c.state == IDX_CURSOR_BEFORE_FIRST || c.state == IDX_CURSOR_BEHIND_LAST) return c.state;
  return found == 0 ? 0 : ERR_IDX_NOT_FOUND;
}
