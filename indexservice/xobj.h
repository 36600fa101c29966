// Node objects of an index tree: every node is one record of the index
// file, held in memory by the index's node cache. XObj is the part every
// node shares (record image, cache links, neighbours, holders); IndObj is a
// key node, a leaf or an inner node of the index tree.
//
// Key node record, from the node offset (integers in the file's byte
// order; changing it breaks every existing index file):
//   0 u16 index number, 2 u8 level (0 leaf, 1 to 254 inner), 3 u16 used
//   bytes (header included), 5 u16 entry count n; leaves only: 7 u32 left
//   neighbour, 11 u32 right neighbour. The header is 15 bytes in a leaf and
//   7 in an inner node.
//   Leaf entry i at 15 + i (k + f): key slot (k bytes) and data field (f).
//   Inner node: at 7 the u32 child of entry 0, which has no key on disk;
//   entry i >= 1 at 11 + (i - 1)(k + 4): key slot and u32 child.
//   used = header + (inner with an entry: 4) + keyed entries x (k + data).
//
// Not thread-safe: a node belongs to the operation that holds it; the node
// cache guards its own lists.
#ifndef NX_INDEXSERVICE_XOBJ_H_
#define NX_INDEXSERVICE_XOBJ_H_

#include <cstdint>

#include "inc/internal/nxblkrec.h"
#include "indexservice/bptree.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "sys/nxplatform.h"

class DupNode;
class IndDupObj;
class IndObj;
class Item;
class NxTransactionContext;
class XObjMgr;
class idxmgm_t;
struct XObjCacheEntry;
struct membdsc_t;

// Node result codes.
#define ERR_IDX_NOT_A_NODE_KIND (-1302)  // not a node of the kind asked for
#define ERR_IDX_REG_NOT_FOUND (-1304)    // record number not registered (or not visible)
#define ERR_IDX_DUP_OTHER_INDEX (-1506)  // a node record of another index
#define ERR_IDX_NODE_MISSING (-1507)     // node record missing, damaged or of another index
#define ERR_IDX_NODE_ACCESS (-1508)      // the block file refused the node record
#define ERR_IDX_NODE_FULL (-1509)        // the entry does not fit, or an overfull store

// Block-file results of node records as the node layer reports them
// (-324 missing, -314 refused).
int IdxMapNodeResult(int rc);

// XObj flags.
#define XOBJ_MODIFIED 0x01u
#define XOBJ_FIRST_KEY_SET 0x02u

// Insert flags of IndObj::Insert.
#define IDX_INSERT_UNCHECKED 0x02u  // the node may become overfull by this entry
#define IDX_INSERT_ROOM_ONLY 0x04u  // make room, write nothing

constexpr u8 kIdxLeafHeader = 15;
constexpr u8 kIdxInnerHeader = 7;
constexpr u8 kIdxMaxInnerLevel = 254;
constexpr u8 kIdxDuplicateLevel = 255;
constexpr u8 kIdxBufferFill = 0x50;

class XObj : public NxBPTreeNode {
 public:
  XObj(XObjMgr* manager, u32 record, u32 elementSize, u8 type, u8 level);
  // Copies manager, transaction, record number, neighbours and flags; the
  // buffer is the subclass's to copy. Link count 1, no list links.
  XObj(const XObj& other);
  ~XObj() override;

  u16 IsModified() override;
  int Delete(void* ctx) override;
  int Remember() override;
  int Forget(void* ctx) override;
  int GetMyHandleNode(NxBPTreeHandleNode& handle) override;
  int ExchangeData(void* ctx, NxBPTreeNode* other) override;
  int GetLeftHandleNode(NxBPTreeHandleNode& handle) override;
  int SetLeftHandleNode(void* ctx, NxBPTreeHandleNode handle) override;
  int GetRightHandleNode(NxBPTreeHandleNode& handle) override;
  int SetRightHandleNode(void* ctx, NxBPTreeHandleNode handle) override;

  virtual IndObj* cast2IndObj();
  virtual DupNode* cast2DupNode();
  virtual IndDupObj* cast2IndDupObj();
  // Bytes the node holds in memory, for the cache's accounting.
  virtual u32 _GetNodeSize() = 0;
  virtual int LoadObj(NxTransactionContext* ctx, u16 read) = 0;
  virtual int StoreObj(NxTransactionContext* ctx) = 0;
  virtual int EraseObj(NxTransactionContext* ctx, int drop) = 0;
  // Exchanges the contents (not record numbers or registrations) with a
  // node of the same transaction that nobody else holds.
  virtual int ExchangeData(XObj* other);
  virtual int Compare(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix);

  // Holders; the first two return the new count (a count of 0 stays 0).
  u16 IncLinkCount() { return ++_link_count; }
  u16 DecLinkCount() { return _link_count == 0 ? 0 : --_link_count; }
  u16 GetLinkCount() const { return _link_count; }
  // Takes over a buffer of bufferSize bytes (the old one is freed).
  void SetObjData(u8* buffer, u32 size);
  // A new buffer of size bytes filled with fill; -1001 when memory is short.
  int SetObjData(u32 size, char fill);

  u8 Level() const { return GetNodeClass(); }
  idxmgm_t* Index() const;
  // Writes the first length bytes of the buffer as the node's record, or
  // as a new record that is then registered with the cache (undone when
  // the registration fails).
  int WriteRecord(NxTransactionContext* ctx, u32 length);
  // Deletes the node's record and unregisters the node (drop: destroyed).
  int EraseRecord(NxTransactionContext* ctx, int drop, u32 length);
  // The registration link: the cache entry (marked by bit 0) or the
  // primary's private copy.
  XObjCacheEntry* RegEntry() const {
    return (regLink & 1u) != 0 ? reinterpret_cast<XObjCacheEntry*>(regLink & ~uintptr_t{1}) : nullptr;
  }
  XObj* RegCopy() const { return (regLink & 1u) == 0 ? reinterpret_cast<XObj*>(regLink) : nullptr; }
  void SetRegEntry(XObjCacheEntry* entry) { regLink = reinterpret_cast<uintptr_t>(entry) | 1u; }
  void SetRegCopy(XObj* copy) { regLink = reinterpret_cast<uintptr_t>(copy); }

  XObjMgr* manager;
  NxTransactionContext* _pCtxt = nullptr;
  u8* buffer = nullptr;  // owned
  XObj* lruOlder = nullptr;
  XObj* lruNewer = nullptr;
  XObj* dirtyPrev = nullptr;
  XObj* dirtyNext = nullptr;
  uintptr_t regLink = 0;
  u32 recordNumber;
  u32 rightNeighbour = 0;
  u32 leftNeighbour = 0;
  u8 flags = 0;
  u16 _link_count = 1;
  u32 bufferSize = 0;
  // The record's head in the buffer's first bytes as the block file holds
  // it with the buffer (BlkCRead, BlkCNew, BlkCUpd): while it stands, a
  // rewrite reads no head back. Not copied with the node, and dropped
  // whenever the buffer or the record number changes hands.
  BlkHeldHead heldHead;
  bool inReleaseList = false;  // unheld, in one of the cache's release lists
  bool onDirtyList = false;
  bool orphan = false;  // dropped by the cache while held: freed at its last release
};

// The element compare function of key nodes for the generic tree: both
// keys at the node's key length, prefix flag 8 when the parameter's option
// bit 3 is set.
int CompareIndObjEntry(NxVCompareArgs& args);

class IndObj : public XObj {
 public:
  // nodeSize 0 takes the index's node size, keyLength 0 its key length;
  // level 0 makes a leaf. A null buffer gets a new one filled with 0x50; a
  // given buffer is adopted.
  IndObj(XObjMgr* manager, u32 record, u8 level, u16 nodeSize, u8* buffer, u8 keyLength);
  ~IndObj() override;

  NxVContainer* Clone() override;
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
  IndObj* cast2IndObj() override;
  u32 _GetNodeSize() override;
  int LoadObj(NxTransactionContext* ctx, u16 read) override;
  int StoreObj(NxTransactionContext* ctx) override;
  int EraseObj(NxTransactionContext* ctx, int drop) override;
  using XObj::Delete;
  using XObj::ExchangeData;
  int ExchangeData(XObj* other) override;

  // Halving search: 0 and the position of an equal key, or -1501 and the
  // insertion position; warning gets the last comparison's warning.
  int Search(int* position, u8 keyLength, const void* key, u16 prefix, u16 acceptPrefix, int& warning);
  // Search (accepting no prefix) for a key that is likely to sort at or
  // a few entries behind the leaf's entry at `from`, as the next of keys
  // met in ascending order does: the entries from there on are compared
  // one by one, up to three steps (a key behind a last entry at `from`
  // takes one comparison); any other key takes the halving search. The
  // same answers as Search, whose keys in a leaf are unique.
  int SearchAfter(int from, int* position, u8 keyLength, const void* key, u16 prefix, int& warning);
  // The member a search for a key of `length` bytes compares inline with
  // every entry (membdsc_t::InlineMember, both keys holding it whole), with
  // the format of its comparison; nullptr where the index's comparison
  // must be asked.
  const membdsc_t* InlineKeyMember(u8 length, u8& format);
  // Whether a leaf with entries has the key sort behind its last one, by
  // the comparison SearchAfter from that entry makes: where it answers the
  // position behind the last.
  bool SortsBehindLast(u8 keyLength, const void* key);
  int Get(int position, Item* item);
  int Insert(int position, Item* item, u8 insertFlags);
  // Appends a leaf entry behind the last with the bytes Insert writes
  // there for an entry built at the index's key and field lengths: key and
  // datum each cut to those and padded with zeros (no datum: zeros).
  // REQUIRES: a leaf with room for one entry.
  void AppendLeafEntry(u8 keyLength, const void* key, u8 dataLength, const void* datum);
  int Delete(int position);
  int Modify(int position, Item* item, u8 insertFlags);

  bool IsInnerNode() const { return Level() != 0; }
  u8 HeaderLength() const { return IsInnerNode() ? kIdxInnerHeader : kIdxLeafHeader; }
  u32 EntryLength() const { return static_cast<u32>(keyLength) + dataLength; }
  // The slot of entry i (inner entry 0: its child slot).
  u8* Slot(u32 i);
  // Entries a node of this kind may hold when stored.
  u32 Capacity() const;
  // The used bytes that n entries give.
  u32 UsedFor(u32 n) const;

  u8 keyLength;
  u8 dataLength;
  u16 used;
  u8* entries = nullptr;
  Item* firstItem = nullptr;  // owned; inner nodes only
  u16 nodeSize;

 protected:
  IndObj(const IndObj& other);
  // Points a copy's entries and first item into its own image.
  int FinishClone(IndObj* copy);

 private:
  // Points entries behind the header and sets type and data length for
  // the node's level.
  int Shape();
  u32 ChildAt(u32 i);
  void PutChild(u32 i, u32 child);
  int KeyCompare(const void* slot, u8 length, const void* key, u16 prefix, int& warning);
  u8 Format() const;
  u8 NodeOffset() const;
};

// Inline: every revalidation of a cursor in a run and every look-up of a
// run's key in its held leaf asks it.
inline int IndObj::SearchAfter(int from, int* position, u8 length, const void* key, u16 prefix, int& warning) {
  warning = 0;
  const int n = static_cast<int>(count_);
  if (prefix != 0 || IsInnerNode() || from < 0 || from >= n) return Search(position, length, key, prefix, 0, warning);
  constexpr int kSteps = 3;
  u8 format = 0;
  const membdsc_t* member = InlineKeyMember(length, format);
  const u8* wanted = static_cast<const u8*>(key);
  for (int i = from; i <= from + kSteps; ++i) {
    if (i == n) {
      *position = n;
      return ERR_IDX_NOT_FOUND;
    }
    const int c = member != nullptr ? member->CompareInline(Slot(static_cast<u32>(i)), wanted, format)
                                    : KeyCompare(Slot(static_cast<u32>(i)), length, key, 0, warning);
    if (c == 0) {
      *position = i;
      return 0;
    }
    if (c > 0) {
      if (i == from) break;  // before the entry at from
      *position = i;
      return ERR_IDX_NOT_FOUND;
    }
  }
  return Search(position, length, key, prefix, 0, warning);
}

#endif  // NX_INDEXSERVICE_XOBJ_H_
