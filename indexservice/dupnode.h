// Duplicate nodes: the nodes of a key's duplicate list or the leaves of its
// duplicate tree, and the inner nodes of a duplicate tree (IndDupObj, laid
// out like a key node with 14-byte keys). Data are ordered by the running
// number of the stored object id (idmUDatCmp).
//
// Duplicate node record, from the node offset (integers in the file's byte
// order; changing it breaks every existing index file):
//   0 u16 index number, 2 u8 kind 255, 3 u32 next node, 7 u32 previous
//   node (a list's head: its last node), 11 u16 data count n, 13 n data in
//   ascending order; the bytes behind the last datum are zero.
//
// Not thread-safe: a node belongs to the operation that holds it.
#ifndef NX_INDEXSERVICE_DUPNODE_H_
#define NX_INDEXSERVICE_DUPNODE_H_

#include "indexservice/xobj.h"

#define ERR_IDX_DUP_DAMAGED (-1406)  // not a duplicate node of the index, or a position outside it

constexpr u8 kIdxDupHeader = 13;
constexpr u8 kIdxDupKeyLength = 14;  // keys of a duplicate tree's inner nodes

// Compares the running numbers of two stored data: the six bytes at
// offsets 4 to 9 as one unsigned number, byte 9 the most significant. The
// format byte takes no part. 1, -1 or 0.
int idmUDatCmp(u8 format, const void* a, const void* b);
// The same as the element compare function of duplicate nodes.
int CompareDupNodeEntry(NxVCompareArgs& args);

struct mimcru_t;

class DupNode : public XObj {
 public:
  // A given buffer of bufferSize bytes is adopted; a null one is made and
  // zero-filled.
  DupNode(XObjMgr* manager, u32 record, u8* buffer, u32 bufferSize);
  ~DupNode() override;

  NxVContainer* Clone() override;
  int InsertEntry(void* ctx, u32 position) override;
  int DeleteEntry(void* ctx, u32 position) override;
  void* GetEntry(u32 position, int& result) override;
  const void* GetKey(u32 position, int& result) override;
  int SetKey(void* ctx, u32 position, const void* key) override;
  int GetHandleNode(u32 position, NxBPTreeHandleNode& handle) override;
  int SetHandleNode(void* ctx, u32 position, NxBPTreeHandleNode handle) override;
  int SetElement(void* ctx, u32 position, const void* element) override;
  DupNode* cast2DupNode() override;
  u32 _GetNodeSize() override;
  int LoadObj(NxTransactionContext* ctx, u16 read) override;
  int StoreObj(NxTransactionContext* ctx) override;
  int EraseObj(NxTransactionContext* ctx, int drop) override;
  using XObj::Delete;
  using XObj::ExchangeData;
  int ExchangeData(XObj* other) override;
  int Compare(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) override;

  // Halving search whose first probe is the last datum: 0 and the index of
  // an equal datum, or -1501 and the insertion index.
  int Search(const void* datum, i16& position);
  // At position (0xFFFF or beyond the count: at the end); -1509 when full.
  int Insert(i16 position, const void* datum);
  // -1406 outside 0 to count - 1.
  int Delete(i16 position);
  int Get(i16 position, void* out);
  // Places the cursor's duplicate part at position of this node (an end
  // position takes no datum) with the current tree version.
  void SetCRU(NxTransactionContext* ctx, i16 position, mimcru_t* cursor);

  u32 Capacity() const;
  u8 DataLength() const;
  u8* Datum(u32 i);

  u8 kind = kIdxDuplicateLevel;
  u8 checksum = 0;  // the record header's checksum byte after the last load or store

 private:
  DupNode(const DupNode& other);
  // Header fields into the buffer and out of it.
  void HdConvOut();
  int HdConvIn();
  u16 NodeSize() const;
};

// An inner node of a duplicate tree: an inner key node with 14-byte keys of
// the duplicate node size, compared by running number.
class IndDupObj : public IndObj {
 public:
  IndDupObj(XObjMgr* manager, u32 record, u8 level, u16 nodeSize, u8* buffer);
  ~IndDupObj() override;
  NxVContainer* Clone() override;
  IndDupObj* cast2IndDupObj() override;
  int Compare(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix) override;

 private:
  IndDupObj(const IndDupObj& other);
};

#endif  // NX_INDEXSERVICE_DUPNODE_H_
