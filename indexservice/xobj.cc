// Key node objects: record image, entries, the generic node interface and
// loading, storing and erasing through the node cache.
#include "indexservice/xobj.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxassert.h"
#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/xobjmgr.h"
#include "storage/blk_format.h"

// Only the two record-layer codes get an index meaning. Any other value passes through unchanged,
// including zero and positive results, so callers can still test the sign.
int IdxMapNodeResult(int rc) {
  if (rc == SEC_ERR_NO_RECORD) return ERR_IDX_NODE_MISSING;
  if (rc == SEC_ERR_ACCESS) return ERR_IDX_NODE_ACCESS;
  return rc;
}

// --- XObj ---------------------------------------------------------------------

XObj::XObj(XObjMgr* managerIn, u32 record, u32 elementSize, u8 type, u8 level)
    : NxBPTreeNode(elementSize, 0, type, level), manager(managerIn), recordNumber(record) {}

// Neither buffer nor heldHead is copied. Each node frees its own buffer, so a shared pointer would
// be freed twice; a derived class has to give the copy an image of its own.
XObj::XObj(const XObj& other)
    : NxBPTreeNode(other),
      manager(other.manager),
      _pCtxt(other._pCtxt),
      recordNumber(other.recordNumber),
      rightNeighbour(other.rightNeighbour),
      leftNeighbour(other.leftNeighbour),
      flags(other.flags) {}

// The image is released with std::free, so whatever is handed to SetObjData must come from malloc.
XObj::~XObj() { std::free(buffer); }

idxmgm_t* XObj::Index() const { return manager->Index(); }

u16 XObj::IsModified() { return (flags & XOBJ_MODIFIED) != 0 ? 1 : 0; }

int XObj::Delete(void* ctx) { return manager->EraseXObj(static_cast<NxTransactionContext*>(ctx), this, 0); }

int XObj::Remember() { return manager->Remember(this); }

int XObj::Forget(void* ctx) { return manager->UngetXObj(static_cast<NxTransactionContext*>(ctx), this); }

int XObj::GetMyHandleNode(NxBPTreeHandleNode& handle) {
  handle = recordNumber;
  return 0;
}

// The manager does the exchange. This method then marks only the other node modified, and only if
// it already has a record number. The cast is unchecked, so other must be an XObj.
int XObj::ExchangeData(void* ctx, NxBPTreeNode* other) {
  auto* node = static_cast<XObj*>(other);
  auto* context = static_cast<NxTransactionContext*>(ctx);
  int rc = manager->ExchangeSecId(context, this, node);
  if (rc >= 0 && node->recordNumber != 0) manager->SetModify(context, node);
  return rc;
}

int XObj::GetLeftHandleNode(NxBPTreeHandleNode& handle) {
  handle = leftNeighbour;
  return 0;
}

// A leaf's neighbour numbers are part of its stored header, so changing one has to mark the node
// modified or the record would keep the old link.
int XObj::SetLeftHandleNode(void* ctx, NxBPTreeHandleNode handle) {
  leftNeighbour = handle;
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return 0;
}

int XObj::GetRightHandleNode(NxBPTreeHandleNode& handle) {
  handle = rightNeighbour;
  return 0;
}

int XObj::SetRightHandleNode(void* ctx, NxBPTreeHandleNode handle) {
  rightNeighbour = handle;
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return 0;
}

// These casts double as type tests: the base answers null and a derived class returns itself.
// KeyCompare and IndObj::ExchangeData branch on the result.
IndObj* XObj::cast2IndObj() { return nullptr; }
DupNode* XObj::cast2DupNode() { return nullptr; }
IndDupObj* XObj::cast2IndDupObj() { return nullptr; }

// Swaps the contents of two nodes while each keeps its own record number, so the images change
// places between the two records. Both nodes are expected to share one non-null context and to
// have a link count of one.
int XObj::ExchangeData(XObj* other) {
  if (!(_pCtxt != nullptr && _pCtxt == other->_pCtxt)) {
    NIXO_assert("this->_pCtxt && this->_pCtxt == pObj->_pCtxt", "src/xobj", __LINE__);
  }
  if (!(_link_count == 1 && other->_link_count == 1)) {
    NIXO_assert("this->_link_count == 1 && pObj->_link_count == 1", "src/xobj", __LINE__);
  }
  std::swap(buffer, other->buffer);
  std::swap(bufferSize, other->bufferSize);
  // A held head goes with the image that was read or written under the node's own record number.
  // After the swap it fits neither node, so both are reset instead of exchanged.
  heldHead = other->heldHead = BlkHeldHead();
  std::swap(leftNeighbour, other->leftNeighbour);
  std::swap(rightNeighbour, other->rightNeighbour);
  const u32 count = count_;
  count_ = other->count_;
  other->count_ = count;
  const u8 level = Level();
  SetNodeClass(other->Level());
  other->SetNodeClass(level);
  const bool mine = (flags & XOBJ_MODIFIED) != 0;
  const bool theirs = (other->flags & XOBJ_MODIFIED) != 0;
  std::swap(flags, other->flags);
  // The modified one hands its place on the dirty list to the other.
  if (mine != theirs) {
    XObj* was = mine ? this : other;
    XObj* now = mine ? other : this;
    manager->RemoveFromDirtyList(was);
    manager->AddToDirtyList(now);
    now->_pCtxt = was->_pCtxt;
  }
  return 0;
}

int XObj::Compare(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) {
  return Index()->Compare(length1, key1, length2, key2, prefix);
}

// Creates the record on the first write and updates it afterwards; a record number of 0 marks a
// node that has no record yet. Block calls are bracketed by BeginSync and EndSync, and EndSync
// runs before the result is examined so that failures leave the bracket too.
int XObj::WriteRecord(NxTransactionContext* ctx, u32 length) {
  filemgm_t* file = manager->File();
  const u8 kind = static_cast<u8>(file->TypeBits() | BLK_KIND_RECORD);
  if (recordNumber != 0) {
    file->BeginSync();
    int rc = BlkCUpd(file->GetHandle(), recordNumber, buffer, length, kind, ctx, &heldHead);
    file->EndSync();
    if (rc >= 0) manager->NoteWrite(recordNumber, false);
    return IdxMapNodeResult(rc);
  }
  u32 id = 0;
  file->BeginSync();
  int rc = BlkCNew(file->GetHandle(), id, buffer, length, kind, ctx, &heldHead);
  file->EndSync();
  if (rc == SEC_ERR_DISK_FULL) return ERR_IDX_DISK_FULL;
  if (rc < 0) return rc;
  // The number has to be in the node before Add, which is given just the context and the node to
  // register.
  recordNumber = id;
  int added = manager->Add(ctx, this);
  if (added < 0) {
    // A number the cache already holds belongs to a live node: freeing it
    // again would hand that node's clusters out once more.
    if (added != ERR_IDX_DAMAGED) {
      file->BeginSync();
      // The registration's failure is the one reported.
      (void)BlkCDelet(file->GetHandle(), id, length, buffer, ctx);
      file->EndSync();
    }
    // Back to the state before the call: with number 0 a later write creates a new record instead
    // of updating one that was given up.
    recordNumber = 0;
    heldHead = BlkHeldHead();
    return added;
  }
  manager->NoteWrite(id, true);
  return rc;
}

// Deletes the record and takes the node out of the cache, through Drop or Remove depending on
// drop. The node is unregistered even if the delete failed, and the delete's error wins over the
// one from unregistering. No member is used after the unregistering call.
int XObj::EraseRecord(NxTransactionContext* ctx, int drop, u32 length) {
  heldHead = BlkHeldHead();
  filemgm_t* file = manager->File();
  file->BeginSync();
  int rc = IdxMapNodeResult(BlkCDelet(file->GetHandle(), recordNumber, length, buffer, ctx));
  file->EndSync();
  int unregistered = drop != 0 ? manager->Drop(ctx, this) : manager->Remove(ctx, this);
  if (rc >= 0 && unregistered < 0) rc = IdxMapNodeResult(unregistered);
  return rc;
}

// Takes ownership of bytes and frees the previous image, so bytes must not be the current buffer.
// Pointers into the old image, such as entries in IndObj, are stale until Shape runs again.
void XObj::SetObjData(u8* bytes, u32 size) {
  heldHead = BlkHeldHead();
  std::free(buffer);
  buffer = bytes;
  bufferSize = size;
}

// The new block is allocated and filled before the old one is released, so a failed allocation
// leaves the node with its previous image.
int XObj::SetObjData(u32 size, char fill) {
  u8* bytes = static_cast<u8*>(std::malloc(size));
  if (bytes == nullptr) return ERR_IDX_NO_MEMORY;
  std::memset(bytes, fill, size);
  SetObjData(bytes, size);
  return 0;
}

// Comparison callback for the generic tree. Both keys are taken to have the node's full key
// length; the outcome goes into args, and the return value 0 says only that the comparison ran.
int CompareIndObjEntry(NxVCompareArgs& args) {
  auto* node = static_cast<IndObj*>(args.container);
  u16 prefix = 0;
  auto* parameter = dynamic_cast<NxBPTreeNodeParameter*>(args.parameter);
  if (parameter != nullptr && (parameter->GetOptions() & 0x08u) != 0) prefix = 8;
  const int c = node->Compare(node->keyLength, args.key1, node->keyLength, args.key2, prefix);
  args.result1 = c;
  args.result2 = c;
  return 0;
}

// --- IndObj: shape --------------------------------------------------------------

IndObj::IndObj(XObjMgr* managerIn, u32 record, u8 level, u16 nodeSizeIn, u8* bytes, u8 keyLengthIn)
    : XObj(managerIn, record, 0, level == 0 ? NX_BPT_LEAF : NX_BPT_INODE, level),
      keyLength(keyLengthIn != 0 ? keyLengthIn : managerIn->Index()->KeyLength()),
      dataLength(0),
      used(0),
      nodeSize(nodeSizeIn != 0 ? nodeSizeIn : managerIn->Index()->nodeSize) {
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareIndObjEntry, GetKeyFn(), GetDataFn(), GetFlagsFn());
  // The size depends on the key length as well as the node size. A caller's bytes must be at least
  // this large, and the node owns them from here on.
  const u32 size = managerIn->NodeBufferSize(nodeSize, keyLength);
  if (bytes != nullptr) {
    SetObjData(bytes, size);
  } else if (SetObjData(size, static_cast<char>(kIdxBufferFill)) < 0) {
    return;  // the cache checks the buffer and gives up the node
  }
  if (Shape() < 0) return;
  // A new node holds no entries, so only the header counts as used.
  used = HeaderLength();
}

// Copies the image but leaves entries and firstItem to FinishClone. If the allocation fails the
// buffer stays null, which FinishClone reports as lack of memory.
IndObj::IndObj(const IndObj& other)
    : XObj(other), keyLength(other.keyLength), dataLength(other.dataLength), used(other.used), nodeSize(other.nodeSize) {
  if (other.buffer != nullptr && SetObjData(other.bufferSize, 0) == 0) {
    std::memcpy(buffer, other.buffer, other.bufferSize);
  }
}

// Only the first item is released here; the image belongs to the base class and goes with its
// destructor.
IndObj::~IndObj() { Item::Destruct(firstItem); }

NxVContainer* IndObj::Clone() {
  auto* copy = new (std::nothrow) IndObj(*this);
  if (copy == nullptr) return nullptr;
  if (FinishClone(copy) < 0) {
    delete copy;
    return nullptr;
  }
  return copy;
}

int IndObj::FinishClone(IndObj* copy) {
  // Entries and first item point into the copy's own image.
  if (copy->buffer == nullptr || copy->Shape() < 0) return ERR_IDX_NO_MEMORY;
  copy->count_ = count_;
  // Shape has just set the plain inner or leaf type from the level, so the source's own type is
  // put back after it.
  copy->SetNodeType(GetNodeType());
  if (firstItem != nullptr) {
    copy->firstItem->child = firstItem->child;
    std::memcpy(copy->firstItem->Key(), firstItem->Key(), keyLength);
  }
  return 0;
}

u8 IndObj::Format() const { return manager->File()->format; }
u8 IndObj::NodeOffset() const { return manager->File()->nodeOffset; }

// Derives the layout from the buffer and the level, and has to run again whenever either changes.
// An inner node stores entry 0 as a bare 4-byte child number and keeps its key in firstItem, so
// entries points at entry 1 there. In a leaf it points at entry 0 and no first item exists.
int IndObj::Shape() {
  idxmgm_t* index = Index();
  entries = buffer + NodeOffset() + HeaderLength();
  if (IsInnerNode()) {
    dataLength = 4;
    entries += 4;
    SetNodeType(NX_BPT_INODE);
    if (firstItem == nullptr) {
      firstItem = Item::Generate(index, keyLength);
      if (firstItem == nullptr) return ERR_IDX_NO_MEMORY;
    }
  } else {
    dataLength = index->fieldLength;
    SetNodeType(NX_BPT_LEAF);
    Item::Destruct(firstItem);
    firstItem = nullptr;
  }
  elementSize_ = EntryLength();
  return 0;
}

// Entry 0 of an inner node sits in front of entries, which shifts the others by one. With 12-byte
// entries, slot 3 lies 24 bytes past entries in an inner node and 36 bytes past it in a leaf.
u8* IndObj::Slot(u32 i) {
  if (IsInnerNode()) return i == 0 ? buffer + NodeOffset() + kIdxInnerHeader : entries + (i - 1) * EntryLength();
  return entries + i * EntryLength();
}

// For an inner node the 11 bytes are the seven of number, level, used size and count plus the
// child of entry 0, which the final + 1 counts. With a node size of 512 and 8-byte keys that is
// 501 / 12 = 41, plus 1, so 42 entries. The leaf branch returns 0 for a zero entry length to avoid
// dividing by it.
u32 IndObj::Capacity() const {
  if (IsInnerNode()) return nodeSize < 11 ? 0 : (nodeSize - 11u) / (keyLength + 4u) + 1;
  return EntryLength() == 0 || nodeSize < kIdxLeafHeader ? 0 : (nodeSize - kIdxLeafHeader) / EntryLength();
}

// The exact used size for n entries, which LoadObj compares with the stored one. Three inner
// entries with 8-byte keys and 4-byte children take the header plus 4 + 2 * 12 = 28 bytes.
u32 IndObj::UsedFor(u32 n) const {
  if (IsInnerNode()) return kIdxInnerHeader + (n == 0 ? 0 : 4 + (n - 1) * EntryLength());
  return kIdxLeafHeader + n * EntryLength();
}

// For inner nodes only. Entry 0 begins with its child number, while the other entries have the key
// in front of it; the number is converted from the file's byte order.
u32 IndObj::ChildAt(u32 i) {
  u8* at = i == 0 ? Slot(0) : Slot(i) + keyLength;
  u32 child = 0;
  LongStoreOne(&child, at, Format());
  return child;
}

// Writes the image only. For entry 0 the caller must also set firstItem->child, because Get and
// GetHandleNode read it from there.
void IndObj::PutChild(u32 i, u32 child) {
  u8* at = i == 0 ? Slot(0) : Slot(i) + keyLength;
  LongStoreOne(at, &child, Format());
}

IndObj* IndObj::cast2IndObj() { return this; }

u32 IndObj::_GetNodeSize() {
  u32 size = static_cast<u32>(sizeof(IndObj)) + bufferSize;
  if (firstItem != nullptr) size += 8u + keyLength + Index()->fieldLength;
  return size;
}

// --- IndObj: entries ------------------------------------------------------------

int IndObj::KeyCompare(const void* slot, u8 length, const void* key, u16 prefix, int& warning) {
  warning = 0;
  // A duplicate tree's keys are data, ordered by their own comparison.
  if (cast2IndDupObj() != nullptr) return Compare(keyLength, slot, length, key, prefix);
  // The stored key goes first, so a negative result means the entry sorts before the searched key.
  // Search and SortsBehindLast rely on that sign.
  NxCompareArguments args;
  args.key1 = static_cast<const u8*>(slot);
  args.key2 = static_cast<const u8*>(key);
  args.length1 = keyLength;
  args.length2 = length;
  args.prefix = prefix;
  const int c = Index()->Compare(args);
  warning = args.warning;
  return c;
}

// Returns the member for the quick comparison, or null if KeyCompare has to be used. CompareInline
// is given no lengths, so both keys must be at least as wide as the member. The format is set only
// along with a non-null result.
const membdsc_t* IndObj::InlineKeyMember(u8 length, u8& format) {
  // A duplicate tree's keys are data, ordered by their own comparison.
  if (cast2IndDupObj() != nullptr) return nullptr;
  idxmgm_t* index = Index();
  const membdsc_t* member = index->InlineMember();
  if (member == nullptr || keyLength < member->plain.width || length < member->plain.width) return nullptr;
  format = index->KeyFormat();
  return member;
}

// Binary search that returns 0 with the entry's position, or ERR_IDX_NOT_FOUND with the position
// where the key would be inserted.
int IndObj::Search(int* position, u8 length, const void* key, u16 prefix, u16 acceptPrefix, int& warning) {
  warning = 0;
  const int n = static_cast<int>(count_);
  const bool inner = IsInnerNode();
  if (n == 0 || (inner && n == 1)) {
    *position = n;
    return ERR_IDX_NOT_FOUND;
  }
  // Entry 0 of an inner node has no key in the image and is left out of the comparison, so a miss
  // among several inner entries gives at least position 1.
  int low = inner ? 1 : 0;
  int high = n - 1;
  int middle = low;
  int c = 0;
  // The comparison is chosen once for the search, not at every entry.
  u8 format = 0;
  const membdsc_t* member = InlineKeyMember(length, format);
  const u8* wanted = static_cast<const u8*>(key);
  while (low <= high) {
    middle = (low + high) / 2;
    c = member != nullptr ? member->CompareInline(Slot(static_cast<u32>(middle)), wanted, format)
                          : KeyCompare(Slot(static_cast<u32>(middle)), length, key, prefix, warning);
    // Equality satisfies both conditions, which pushes low past high and ends the loop with c at 0
    // and middle on the match. On a miss, c and middle keep the last comparison: for 25 in 10, 20,
    // 30 the loop tests 20, then 30, and the insertion position becomes 2.
    if (c <= 0) low = middle + 1;
    if (c >= 0) high = middle - 1;
  }
  if (c == 0) {
    *position = middle;
    return 0;
  }
  *position = c > 0 ? middle : middle + 1;
  // A searched key that is a proper prefix of the entry at its insertion
  // position sorts behind it only by the prefix rule: it counts as found.
  if (acceptPrefix != 0 && prefix == 0 && *position < n && !(inner && *position == 0)) {
    // The entry here already sorted behind the key without the prefix rule, so a negative result
    // with the rule on shows that the key is its prefix. The warning of this extra comparison is
    // kept from the caller.
    int ignored = 0;
    if (KeyCompare(Slot(static_cast<u32>(*position)), length, key, 1, ignored) < 0) return 0;
  }
  return ERR_IDX_NOT_FOUND;
}

// True only if the key is strictly greater than the last entry of a non-empty leaf; an equal key
// gives false. Such a key can go to the end without a search.
bool IndObj::SortsBehindLast(u8 length, const void* key) {
  if (count_ == 0 || IsInnerNode()) return false;
  u8 format = 0;
  const membdsc_t* member = InlineKeyMember(length, format);
  const u8* last = Slot(count_ - 1);
  int warning = 0;
  const int c = member != nullptr ? member->CompareInline(last, static_cast<const u8*>(key), format)
                                  : KeyCompare(last, length, key, 0, warning);
  return c < 0;
}

int IndObj::Get(int position, Item* item) {
  if (position < 0 || static_cast<u32>(position) >= count_) return ERR_IDX_NO_DICT_ENTRY;
  const u32 i = static_cast<u32>(position);
  item->keyLength = keyLength;
  if (IsInnerNode()) {
    item->dataLength = 0;
    if (i == 0) {
      // The image holds no key for entry 0, so both parts come from the first item in memory.
      item->child = firstItem->child;
      std::memcpy(item->Key(), firstItem->Key(), keyLength);
    } else {
      item->child = ChildAt(i);
      std::memcpy(item->Key(), Slot(i), keyLength);
    }
    return 0;
  }
  item->child = 0;
  item->dataLength = dataLength;
  // Key and data are copied in one go, which relies on the item keeping its data directly behind a
  // key of this length and having room for both.
  std::memcpy(item->Key(), Slot(i), EntryLength());
  return 0;
}

// Inserts an entry, or with IDX_INSERT_ROOM_ONLY just opens the gap; IDX_INSERT_UNCHECKED skips
// the test for room. A full node is reported before anything moves. The node is not marked
// modified here, so that is left to the caller.
int IndObj::Insert(int position, Item* item, u8 insertFlags) {
  if (position < 0 || static_cast<u32>(position) > count_) return ERR_IDX_NO_DICT_ENTRY;
  const bool check = (insertFlags & IDX_INSERT_UNCHECKED) == 0;
  const bool write = (insertFlags & IDX_INSERT_ROOM_ONLY) == 0;
  const u32 length = EntryLength();
  if (IsInnerNode() && position == 0) {
    if (count_ != 0) {
      if (check && used + length > nodeSize) return ERR_IDX_NODE_FULL;
      // The old entry 0 moves up with its key now written.
      int rc = Insert(1, firstItem, static_cast<u8>(insertFlags & ~IDX_INSERT_ROOM_ONLY));
      if (rc < 0) return rc;
    } else {
      count_ = 1;
      // The first entry of an inner node costs only its 4-byte child number, as its key stays in
      // memory.
      used = kIdxInnerHeader + 4;
    }
    if (write) {
      PutChild(0, item->child);
      firstItem->child = item->child;
      std::memcpy(firstItem->Key(), item->Key(), item->keyLength < keyLength ? item->keyLength : keyLength);
    }
    return 0;
  }
  if (check && used + length > nodeSize) return ERR_IDX_NODE_FULL;
  const u32 i = static_cast<u32>(position);
  u8* at = Slot(i);
  // The ranges overlap, hence memmove. It has to run before count_ changes, because the number of
  // entries to shift is taken from the old count.
  if (i < count_) std::memmove(at + length, at, (count_ - i) * length);
  if (write) {
    // A shorter item key fills only its own length; the bytes of the slot behind it are not
    // cleared.
    const u8 k = item->keyLength < keyLength ? item->keyLength : keyLength;
    std::memcpy(at, item->Key(), k);
    if (IsInnerNode()) {
      PutChild(i, item->child);
    } else {
      const u8 d = item->dataLength < dataLength ? item->dataLength : dataLength;
      std::memcpy(at + keyLength, item->Data(), d);
    }
  }
  used = static_cast<u16>(used + length);
  ++count_;
  return 0;
}

// Puts an entry at the end of a leaf without checking room or order, so the caller must have
// established both.
void IndObj::AppendLeafEntry(u8 length, const void* key, u8 datumLength, const void* datum) {
  idxmgm_t* index = Index();
  u8* at = Slot(count_);
  const u8 k = index->KeyLength() < keyLength ? index->KeyLength() : keyLength;
  const u8 kc = length < k ? length : k;
  if (kc != 0) std::memcpy(at, key, kc);
  // Short keys are padded with zeros: a 3-byte key in an 8-byte slot gets 5 zero bytes. The data
  // below is treated alike, and a null datum gives a field of zeros.
  std::memset(at + kc, 0, k - kc);
  const u8 d = index->fieldLength < dataLength ? index->fieldLength : dataLength;
  const u8 dc = datum == nullptr ? 0 : (datumLength < d ? datumLength : d);
  if (dc != 0) std::memcpy(at + keyLength, datum, dc);
  std::memset(at + keyLength + dc, 0, d - dc);
  used = static_cast<u16>(used + EntryLength());
  ++count_;
}

// Removes an entry and closes the gap. As with Insert, marking the node modified is up to the
// caller; DeleteEntry does it for the generic interface.
int IndObj::Delete(int position) {
  if (position < 0 || static_cast<u32>(position) >= count_) return ERR_IDX_NO_DICT_ENTRY;
  const u32 length = EntryLength();
  u32 i = static_cast<u32>(position);
  if (IsInnerNode() && i == 0) {
    if (count_ == 1) {
      used = static_cast<u16>(used - 4);
      count_ = 0;
      return 0;
    }
    // Entry 1 becomes entry 0, its key kept in memory.
    firstItem->child = ChildAt(1);
    std::memcpy(firstItem->Key(), Slot(1), keyLength);
    PutChild(0, firstItem->child);
    // From here slot 1 is the one to close. Deleting entry 0 of three moves entry 1 into the first
    // item and the child field, then shifts slot 2 down to slot 1, so exactly one full entry
    // length is given back.
    i = 1;
  }
  if (i + 1 < count_) std::memmove(Slot(i), Slot(i + 1), (count_ - i - 1) * length);
  --count_;
  used = static_cast<u16>(used - length);
  return 0;
}

int IndObj::Modify(int position, Item* item, u8) {
  if (position < 0 || static_cast<u32>(position) >= count_) return ERR_IDX_NO_DICT_ENTRY;
  const u32 i = static_cast<u32>(position);
  const u8 k = item->keyLength < keyLength ? item->keyLength : keyLength;
  if (IsInnerNode()) {
    // The child number of entry 0 exists twice, in the image and in the first item, and both must
    // be changed together.
    PutChild(i, item->child);
    if (i == 0) {
      firstItem->child = item->child;
      std::memcpy(firstItem->Key(), item->Key(), k);
    } else {
      std::memcpy(Slot(i), item->Key(), k);
    }
    return 0;
  }
  std::memcpy(Slot(i), item->Key(), k);
  const u8 d = item->dataLength < dataLength ? item->dataLength : dataLength;
  std::memcpy(Slot(i) + keyLength, item->Data(), d);
  return 0;
}

// --- IndObj: generic node interface -------------------------------------------

int IndObj::InsertEntry(void*, u32 i) {
  // The generic interface only opens the gap; key and child number follow through SetKey and
  // SetHandleNode.
  if (i > count_) return NxVIT_STALE;
  // Moving entry 0 up writes its key into the image, which is impossible while that key is
  // unknown.
  if (IsInnerNode() && i == 0 && count_ != 0 && (flags & XOBJ_FIRST_KEY_SET) == 0) return ERR_BPT_NO_KEY;
  const u32 length = EntryLength();
  const u32 grow = IsInnerNode() && count_ == 0 ? 4 : length;
  if (used + grow > nodeSize) return ERR_BPT_NODE_FULL;
  if (IsInnerNode() && i == 0) {
    // The old entry 0 moves up with its key; the new entry 0 has none yet.
    if (count_ != 0) {
      int rc = Insert(1, firstItem, 0);
      if (rc < 0) return rc;
      // firstItem still holds the key that moved to slot 1. Clearing the flag keeps it from being
      // taken for the key of the new entry 0.
      flags &= static_cast<u8>(~XOBJ_FIRST_KEY_SET);
    } else {
      count_ = 1;
      used = kIdxInnerHeader + 4;
    }
    return 0;
  }
  u8* at = Slot(i);
  if (i < count_) std::memmove(at + length, at, (count_ - i) * length);
  used = static_cast<u16>(used + length);
  ++count_;
  return 0;
}

int IndObj::DeleteEntry(void* ctx, u32 i) {
  if (i >= count_) return NxVIT_STALE;
  int rc = Delete(static_cast<int>(i));
  if (rc < 0) return rc;
  if (IsInnerNode() && i == 0) {
    if (count_ != 0) {
      // Delete has moved the stored key of the old entry 1 into the first item, so entry 0 has a
      // known key now even if it had none before.
      flags |= XOBJ_FIRST_KEY_SET;
    } else {
      flags &= static_cast<u8>(~XOBJ_FIRST_KEY_SET);
    }
  }
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return 0;
}

void* IndObj::GetEntry(u32 i, int& result) {
  result = 0;
  if (i >= count_) {
    result = NxVIT_STALE;
    return nullptr;
  }
  // The slot is still returned: a missing first key is only a warning here, whereas GetKey treats
  // it as an error.
  if (IsInnerNode() && i == 0 && (flags & XOBJ_FIRST_KEY_SET) == 0) result = WRN_BPT_ENTRY_WITHOUT_KEY;
  return Slot(i);
}

const void* IndObj::GetKey(u32 i, int& result) {
  result = 0;
  if (i >= count_) {
    result = NxVIT_STALE;
    return nullptr;
  }
  if (IsInnerNode() && i == 0) {
    if ((flags & XOBJ_FIRST_KEY_SET) == 0) {
      result = ERR_BPT_NO_KEY;
      return nullptr;
    }
    return firstItem->Key();
  }
  return Slot(i);
}

// A null key makes entry 0 of an inner node keyless and is ignored for other entries. Otherwise
// key must supply keyLength bytes. The key of entry 0 lives only in memory, so setting it changes
// no record image and does not mark the node modified.
int IndObj::SetKey(void* ctx, u32 i, const void* key) {
  if (i >= count_) return NxVIT_STALE;
  if (IsInnerNode() && i == 0) {
    if (key == nullptr) {
      flags &= static_cast<u8>(~XOBJ_FIRST_KEY_SET);
    } else {
      std::memcpy(firstItem->Key(), key, keyLength);
      flags |= XOBJ_FIRST_KEY_SET;
    }
    return 0;
  }
  if (key == nullptr) return 0;
  std::memcpy(Slot(i), key, keyLength);
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return 0;
}

int IndObj::GetHandleNode(u32 i, NxBPTreeHandleNode& handle) {
  handle = 0;
  if (i >= count_) return NxVIT_STALE;
  if (IsInnerNode()) {
    handle = i == 0 ? firstItem->child : ChildAt(i);
    return 0;
  }
  const u8* field = Slot(i) + keyLength;
  // In a duplicates index the first byte of a leaf's data field tells what follows: 0 means data,
  // which GetDat returns, and a nonzero value means a 4-byte node number. That byte and the number
  // need 5 bytes, hence the length test.
  if ((Index()->indexFlags & IDX_FLAG_DUPLICATES) == 0 || dataLength < 5 || field[0] == 0) return ERR_BPT_NO_CHILD;
  LongStoreOne(&handle, field + 1, Format());
  return 0;
}

int IndObj::SetHandleNode(void* ctx, u32 i, NxBPTreeHandleNode handle) {
  if (i >= count_) return NxVIT_STALE;
  int rc = 0;
  if (IsInnerNode()) {
    PutChild(i, handle);
    if (i == 0) firstItem->child = handle;
  } else if ((Index()->indexFlags & IDX_FLAG_DUPLICATES) == 0 || dataLength < 5) {
    rc = ERR_BPT_NO_CHILD;
  } else {
    u8* field = Slot(i) + keyLength;
    // A nonzero first byte switches the field from data to a node number, so GetHandleNode accepts
    // the entry and GetDat refuses it from now on.
    field[0] = 2;
    LongStoreOne(field + 1, &handle, Format());
  }
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return rc;
}

const void* IndObj::GetDat(u32 i, int& result) {
  result = 0;
  if (i >= count_) {
    result = NxVIT_STALE;
    return nullptr;
  }
  const u8* field = Slot(i) + keyLength;
  if (IsInnerNode() || (Index()->indexFlags & IDX_FLAG_DUPLICATES) == 0 || field[0] != 0) {
    result = ERR_NXC_NO_DATA;
    return nullptr;
  }
  return field + 1;
}

// Entry data gets into a leaf through Insert, Modify or AppendLeafEntry; the generic setters
// refuse.
int IndObj::SetDat(void*, u32, const void*) { return ERR_NX_NOT_IMPL; }
int IndObj::SetElement(void*, u32, const void*) { return ERR_NX_NOT_IMPL; }

// --- IndObj: persistence --------------------------------------------------------

int IndObj::LoadObj(NxTransactionContext* ctx, u16 read) {
  // The header-derived fields are saved so that a failed load can put them back. The bytes a read
  // has brought into buffer are not undone.
  const u8 savedLevel = Level();
  const u16 savedUsed = used;
  const u32 savedCount = count_;
  const u32 savedLeft = leftNeighbour;
  const u32 savedRight = rightNeighbour;
  auto restore = [&](int rc) {
    SetNodeClass(savedLevel);
    used = savedUsed;
    count_ = savedCount;
    leftNeighbour = savedLeft;
    rightNeighbour = savedRight;
    (void)Shape();  // the shape it had cannot fail: its first item exists
    return rc;
  };
  // Inner nodes store no neighbours, so zero stays in place for them; a leaf gets its numbers from
  // the header further down.
  leftNeighbour = 0;
  rightNeighbour = 0;
  const u8 offset = NodeOffset();
  // With read at 0 the image already in buffer is interpreted as it stands. The level Load hands
  // back is not used later, as the header's own level byte decides.
  if (read != 0) {
    u8 level = 0;
    int rc = manager->Load(ctx, 1, recordNumber, static_cast<u16>(offset + nodeSize), buffer, level, &heldHead);
    if (rc < 0) return restore(rc);
  }
  const u8 format = Format();
  const u8* header = buffer + offset;
  // The header holds the index number at 0, the level at 2, the used size at 3 and the count at 5;
  // a leaf adds its left and right neighbours at 7 and 11. StoreObj writes the same layout, so the
  // two must change together.
  u16 number = 0, usedBytes = 0, count = 0;
  ShortStoreOne(&number, header, format);
  ShortStoreOne(&usedBytes, header + 3, format);
  ShortStoreOne(&count, header + 5, format);
  const u8 level = header[2];
  // A record carrying another index's number is no node of this index and is reported as missing.
  if (number != Index()->indexNumber) return restore(ERR_IDX_NODE_MISSING);
  // A stored level, count or used size that cannot be is damage: nothing
  // behind the header is trusted then.
  SetNodeClass(level);
  if (level > kIdxMaxInnerLevel) return restore(ERR_IDX_NODE_MISSING);
  int rc = Shape();
  if (rc < 0) return restore(rc);
  // This has to follow Shape, because both Capacity and UsedFor depend on the level and entry
  // length just set. The used size must match the count exactly, not merely fit into the node.
  if (count > Capacity() || usedBytes != UsedFor(count) || usedBytes > nodeSize) return restore(ERR_IDX_NODE_MISSING);
  used = usedBytes;
  count_ = count;
  if (!IsInnerNode()) {
    LongStoreOne(&leftNeighbour, header + 7, format);
    LongStoreOne(&rightNeighbour, header + 11, format);
  } else {
    // Only the child can be restored, since the key of entry 0 is not part of the record.
    firstItem->child = count != 0 ? ChildAt(0) : 0;
  }
  flags &= static_cast<u8>(~XOBJ_MODIFIED);
  return 0;
}

int IndObj::StoreObj(NxTransactionContext* ctx) {
  // Unchecked inserts can push used past the node size; such a node is refused before its header
  // or record is written.
  if (used > nodeSize) return ERR_IDX_NODE_FULL;
  const u8 format = Format();
  u8* header = buffer + NodeOffset();
  NxStoreOne<u16>(header, Index()->indexNumber, format);
  header[2] = Level();
  NxStoreOne<u16>(header + 3, used, format);
  NxStoreOne<u16>(header + 5, static_cast<u16>(count_), format);
  if (!IsInnerNode()) {
    NxStoreOne<u32>(header + 7, leftNeighbour, format);
    NxStoreOne<u32>(header + 11, rightNeighbour, format);
  }
  // The full node size is written, not just the used part, so EraseObj can pass the same length
  // for the delete.
  int rc = WriteRecord(ctx, static_cast<u32>(NodeOffset()) + nodeSize);
  // The mark is cleared only after a successful write, so a node whose write failed still counts
  // as modified.
  if (rc >= 0) flags &= static_cast<u8>(~XOBJ_MODIFIED);
  return rc;
}

int IndObj::EraseObj(NxTransactionContext* ctx, int drop) {
  return EraseRecord(ctx, drop, static_cast<u32>(NodeOffset()) + nodeSize);
}

int IndObj::ExchangeData(XObj* other) {
  IndObj* node = other->cast2IndObj();
  // The type test comes first, so a node of another kind is refused before anything has been
  // swapped.
  if (node == nullptr) return -1;
  int rc = XObj::ExchangeData(other);
  if (rc < 0) return rc;
  std::swap(keyLength, node->keyLength);
  std::swap(dataLength, node->dataLength);
  std::swap(used, node->used);
  std::swap(nodeSize, node->nodeSize);
  // entries points into the image the base class has just swapped, so it must change sides too, as
  // must the sizes and the first item that describe that image.
  std::swap(entries, node->entries);
  std::swap(firstItem, node->firstItem);
  const u8 type = GetNodeType();
  SetNodeType(node->GetNodeType());
  node->SetNodeType(type);
  const u32 size = elementSize_;
  elementSize_ = node->elementSize_;
  node->elementSize_ = size;
  return 0;
}
