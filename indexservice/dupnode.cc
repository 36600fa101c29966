// Duplicate nodes and the inner nodes of duplicate trees.
#include "indexservice/dupnode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/tm.h"
#include "indexservice/xobjmgr.h"
#include "storage/blk_format.h"

// Goes from byte 9 down to byte 4, and the first difference decides. If byte 5 is 1 in b and 0 in
// a, b is greater even when byte 4 of a is 255. Data that differ only outside these six bytes
// count as equal.
int idmUDatCmp(u8, const void* a, const void* b) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (int i = 9; i >= 4; --i) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

// The order is returned in the two result fields; the return value 0 only says that the comparison
// was made.
int CompareDupNodeEntry(NxVCompareArgs& args) {
  const int c = idmUDatCmp(0, args.key1, args.key2);
  args.result1 = c;
  args.result2 = c;
  return 0;
}

// --- DupNode ------------------------------------------------------------------

DupNode::DupNode(XObjMgr* managerIn, u32 record, u8* bytes, u32 size)
    : XObj(managerIn, record, managerIn->Index()->dataLength, NX_BPT_LEAF, kIdxDuplicateLevel) {
  // Only the compare function is replaced; the others are read back and set again unchanged.
  SetCallbacks(GetConstructFn(), GetDestructFn(), CompareDupNodeEntry, GetKeyFn(), GetDataFn(), GetFlagsFn());
  if (bytes != nullptr) {
    SetObjData(bytes, size);
  } else {
    (void)SetObjData(managerIn->NodeBufferSize(NodeSize(), 0), 0);  // the cache checks the buffer
  }
}

DupNode::DupNode(const DupNode& other) : XObj(other), kind(other.kind), checksum(other.checksum) {
  // A constructor cannot return an error, so Clone checks the buffer of the copy afterwards.
  if (other.buffer != nullptr && SetObjData(other.bufferSize, 0) == 0) {
    std::memcpy(buffer, other.buffer, other.bufferSize);
  }
}

DupNode::~DupNode() = default;

NxVContainer* DupNode::Clone() {
  auto* copy = new (std::nothrow) DupNode(*this);
  if (copy == nullptr) return nullptr;
  if (copy->buffer == nullptr) {
    delete copy;
    return nullptr;
  }
  // The copy reads its header from its own image.
  HdConvOut();
  // The constructor copied the image before HdConvOut wrote the current count and neighbours into
  // it, so the image is copied again before the copy decodes it.
  std::memcpy(copy->buffer, buffer, bufferSize);
  if (copy->HdConvIn() < 0) {
    delete copy;
    return nullptr;
  }
  return copy;
}

u16 DupNode::NodeSize() const { return manager->Index()->dupNodeSize; }
u8 DupNode::DataLength() const { return manager->Index()->dataLength; }

u32 DupNode::Capacity() const {
  const u8 d = DataLength();
  // A node size of 1013 and data of 10 bytes give (1013 - 13) / 10 = 100. The tests prevent a
  // division by zero and an unsigned wrap for a size below the header.
  return d == 0 || NodeSize() < kIdxDupHeader ? 0 : (NodeSize() - kIdxDupHeader) / d;
}

// Makes no range check, because the moves in Insert need the address just behind the last datum.
// With 10-byte data, datum 3 starts 43 bytes after the node offset.
u8* DupNode::Datum(u32 i) { return buffer + manager->File()->nodeOffset + kIdxDupHeader + i * DataLength(); }

void DupNode::HdConvOut() {
  const u8 format = manager->File()->format;
  u8* header = buffer + manager->File()->nodeOffset;
  const u16 number = Index()->indexNumber;
  const u16 count = static_cast<u16>(count_);
  // The same store function converts in both directions; HdConvIn calls it with the arguments
  // swapped.
  ShortStoreOne(header, &number, format);
  header[2] = kind;
  LongStoreOne(header + 3, &rightNeighbour, format);
  LongStoreOne(header + 7, &leftNeighbour, format);
  ShortStoreOne(header + 11, &count, format);
}

int DupNode::HdConvIn() {
  const u8 format = manager->File()->format;
  const u8* header = buffer + manager->File()->nodeOffset;
  u16 number = 0, count = 0;
  ShortStoreOne(&number, header, format);
  ShortStoreOne(&count, header + 11, format);
  // A count beyond the node's room is damage: nothing behind it is read.
  if (number != Index()->indexNumber || header[2] != kIdxDuplicateLevel || count > Capacity()) {
    return ERR_IDX_DUP_DAMAGED;
  }
  kind = header[2];
  LongStoreOne(&rightNeighbour, header + 3, format);
  LongStoreOne(&leftNeighbour, header + 7, format);
  count_ = count;
  return 0;
}

DupNode* DupNode::cast2DupNode() { return this; }

u32 DupNode::_GetNodeSize() { return static_cast<u32>(sizeof(DupNode)) + bufferSize; }

int DupNode::Compare(u8, const void* key1, u8, const void* key2, u16) {
  return idmUDatCmp(manager->File()->format, key1, key2);
}

// --- DupNode: data ------------------------------------------------------------

int DupNode::Search(const void* datum, i16& position) {
  const int n = static_cast<int>(count_);
  // Without this the first probe would read the datum at index -1.
  if (n == 0) {
    position = 0;
    return ERR_IDX_NOT_FOUND;
  }
  const u8 format = manager->File()->format;
  // Appending is the common case: the last datum first.
  int c = idmUDatCmp(format, Datum(static_cast<u32>(n - 1)), datum);
  // An equal last datum is found with one comparison, and a smaller one makes the insertion index
  // n.
  if (c == 0) {
    position = static_cast<i16>(n - 1);
    return 0;
  }
  if (c < 0) {
    position = static_cast<i16>(n);
    return ERR_IDX_NOT_FOUND;
  }
  int low = 0;
  // The last datum is already known to be greater, so the search ends at n - 2. With 10, 20, 30,
  // 40 and 25 wanted, the probes are 20 and 30, and low ends at 2, the place before 30.
  int high = n - 2;
  while (low <= high) {
    const int middle = (low + high) / 2;
    c = idmUDatCmp(format, Datum(static_cast<u32>(middle)), datum);
    if (c == 0) {
      position = static_cast<i16>(middle);
      return 0;
    }
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  position = static_cast<i16>(low);
  return ERR_IDX_NOT_FOUND;
}

int DupNode::Insert(i16 position, const void* datum) {
  // Must come first, since the move below writes one datum beyond the current count. The order of
  // the data is not checked, so position should come from Search, and marking the node modified is
  // left to the caller.
  if (count_ >= Capacity()) return ERR_IDX_NODE_FULL;
  u32 at = position < 0 || static_cast<u32>(position) > count_ ? count_ : static_cast<u32>(position);
  const u8 d = DataLength();
  if (at < count_) std::memmove(Datum(at + 1), Datum(at), (count_ - at) * d);
  std::memcpy(Datum(at), datum, d);
  ++count_;
  return 0;
}

int DupNode::Delete(i16 position) {
  if (position < 0 || static_cast<u32>(position) >= count_) return ERR_IDX_DUP_DAMAGED;
  const u32 at = static_cast<u32>(position);
  const u8 d = DataLength();
  // With five data and position 1, three data move down, the count becomes 4 and slot 4 is
  // cleared.
  if (at + 1 < count_) std::memmove(Datum(at), Datum(at + 1), (count_ - at - 1) * d);
  --count_;
  // Keeps the rule of the record layout that bytes behind the last datum are zero.
  std::memset(Datum(count_), 0, d);
  return 0;
}

int DupNode::Get(i16 position, void* out) {
  if (position < 0 || static_cast<u32>(position) >= count_) return ERR_IDX_DUP_DAMAGED;
  // The output buffer needs room for DataLength bytes.
  std::memcpy(out, Datum(static_cast<u32>(position)), DataLength());
  return 0;
}

void DupNode::SetCRU(NxTransactionContext* ctx, i16 position, mimcru_t* cursor) {
  if (cursor == nullptr) return;
  idmcru_t& c = cursor->dup;
  c.node = recordNumber;
  c.treeVersion = manager->GetTreeVersion(ctx);
  c.position = position;
  // Cleared first, so that a datum shorter than the field, or an end position, leaves no bytes of
  // an earlier one.
  std::memset(c.datum, 0, sizeof c.datum);
  if (position >= 0 && static_cast<u32>(position) < count_) std::memcpy(c.datum, Datum(static_cast<u32>(position)), DataLength());
  // This is the checksum of the last load or store; changes made in the buffer since then do not
  // show in it.
  c.nodeChecksum = checksum;
}

// --- DupNode: generic node interface --------------------------------------------

int DupNode::InsertEntry(void*, u32 i) {
  // Only opens a gap: the slot keeps its old bytes until SetKey or SetElement fills it, and that
  // call also marks the node modified. An index equal to the count appends.
  if (i > count_) return NxVIT_STALE;
  if (count_ >= Capacity()) return ERR_BPT_NODE_FULL;
  const u8 d = DataLength();
  if (i < count_) std::memmove(Datum(i + 1), Datum(i), (count_ - i) * d);
  ++count_;
  return 0;
}

int DupNode::DeleteEntry(void* ctx, u32 i) {
  if (i >= count_) return NxVIT_STALE;
  (void)Delete(static_cast<i16>(i));
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return 0;
}

void* DupNode::GetEntry(u32 i, int& result) {
  result = i < count_ ? 0 : NxVIT_STALE;
  // Points into the node's own buffer, so a later insert or delete can put another datum at that
  // address.
  return i < count_ ? Datum(i) : nullptr;
}

// Here the datum is its own key, so key and entry are the same bytes.
const void* DupNode::GetKey(u32 i, int& result) { return GetEntry(i, result); }

int DupNode::SetKey(void* ctx, u32 i, const void* key) {
  if (i >= count_) return NxVIT_STALE;
  // A null key leaves the datum alone and only marks the node modified. A new datum must fit the
  // order at this index, as nothing is moved.
  if (key != nullptr) std::memcpy(Datum(i), key, DataLength());
  manager->SetModify(static_cast<NxTransactionContext*>(ctx), this);
  return 0;
}

int DupNode::SetElement(void* ctx, u32 i, const void* element) { return SetKey(ctx, i, element); }

int DupNode::GetHandleNode(u32 i, NxBPTreeHandleNode& handle) {
  handle = 0;
  // These nodes are leaves: a valid index answers that there is no child, an index beyond the data
  // that the position is stale.
  return i < count_ ? ERR_BPT_NO_CHILD : NxVIT_STALE;
}

int DupNode::SetHandleNode(void*, u32 i, NxBPTreeHandleNode) { return i < count_ ? ERR_BPT_NO_CHILD : NxVIT_STALE; }

// --- DupNode: persistence -------------------------------------------------------

int DupNode::LoadObj(NxTransactionContext* ctx, u16 read) {
  const u32 savedCount = count_;
  const u32 savedNext = rightNeighbour;
  const u32 savedPrevious = leftNeighbour;
  // With read 0 the record is not fetched, and the header is decoded from what the buffer already
  // holds.
  if (read != 0) {
    u8 level = 0;
    int rc = manager->Load(ctx, 0, recordNumber, static_cast<u16>(manager->File()->nodeOffset + NodeSize()), buffer,
                           level, &heldHead);
    // A duplicate node is reached from its own index, so a record of another index counts as
    // damage here.
    if (rc == ERR_IDX_DUP_OTHER_INDEX) rc = ERR_IDX_DUP_DAMAGED;
    if (rc < 0) return IdxMapNodeResult(rc);
  }
  int rc = HdConvIn();
  if (rc < 0) {
    count_ = savedCount;
    rightNeighbour = savedNext;
    leftNeighbour = savedPrevious;
    return rc;
  }
  // Taken from the image just decoded, and the modified flag is cleared because memory and record
  // now agree.
  checksum = BlkGetRecordCheckSum(buffer);
  flags &= static_cast<u8>(~XOBJ_MODIFIED);
  return 0;
}

int DupNode::StoreObj(NxTransactionContext* ctx) {
  // Count and neighbours change only in the fields, so they must go into the buffer before it is
  // written.
  HdConvOut();
  int rc = WriteRecord(ctx, static_cast<u32>(manager->File()->nodeOffset) + NodeSize());
  // After a failed write the flag stays set, so the node still counts as changed.
  if (rc >= 0) {
    checksum = BlkGetRecordCheckSum(buffer);
    flags &= static_cast<u8>(~XOBJ_MODIFIED);
  }
  return rc;
}

int DupNode::EraseObj(NxTransactionContext* ctx, int drop) {
  return EraseRecord(ctx, drop, static_cast<u32>(manager->File()->nodeOffset) + NodeSize());
}

int DupNode::ExchangeData(XObj* other) {
  DupNode* node = other->cast2DupNode();
  // The cast gives null for a node of another kind, which is refused before anything is exchanged.
  if (node == nullptr) return -1;
  int rc = XObj::ExchangeData(other);
  // The old checksums no longer belong to the exchanged contents, so both are zero until the next
  // load or store.
  checksum = 0;
  node->checksum = 0;
  return rc;
}

// --- IndDupObj ------------------------------------------------------------------

IndDupObj::IndDupObj(XObjMgr* managerIn, u32 record, u8 level, u16 nodeSizeIn, u8* bytes)
    : IndObj(managerIn, record, level, nodeSizeIn != 0 ? nodeSizeIn : managerIn->Index()->dupNodeSize, bytes,
             kIdxDupKeyLength) {
  SetNodeType(NX_BPT_INODE);
}

IndDupObj::IndDupObj(const IndDupObj& other) : IndObj(other) {}

IndDupObj::~IndDupObj() = default;

NxVContainer* IndDupObj::Clone() {
  auto* copy = new (std::nothrow) IndDupObj(*this);
  if (copy == nullptr) return nullptr;
  // A copy that cannot be completed is deleted here, so callers get a whole node or null.
  if (FinishClone(copy) < 0) {
    delete copy;
    return nullptr;
  }
  return copy;
}

IndDupObj* IndDupObj::cast2IndDupObj() { return this; }

int IndDupObj::Compare(u8, const void* key1, u8, const void* key2, u16) {
  // Uses the same order as the leaves, which a descent from inner node to leaf depends on. Of the
  // 14 key bytes only 4 to 9 count; lengths and prefix are ignored.
  return idmUDatCmp(manager->File()->format, key1, key2);
}
