// The filter data query execution attaches to a cursor: a range selection
// (NxSelectRangeData), which the index service keeps between a lower and
// an upper cursor of the index, or a query filter (NxFilterData): a query
// tree with the index trees whose key ranges a filtered walk scans, the
// inner cursor of that walk and its resume point in the index status.
// Query processing fills them in; the cursor owns what is attached to it.
//
// Not thread-safe: a filter belongs to one cursor.
#ifndef NX_INC_NXFILTERDATA_H_
#define NX_INC_NXFILTERDATA_H_

#include <vector>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxDerivedList;
class NxFilterData;
class NxIdxTreeArgs;
class NxIdxTrees;
class NxIndexFilterData;
class NxIndexMP;
class NxIndexSpec;
class NxLocalBucket;
class NxLocalBucketCru;
class NxMetaType;
class NxQListEntry;
class NxQPlan;
class NxQSortValue;
class NxQTElem;
class NxQTree;
class NxSelectRangeData;
class NxTransactionResource;
class NxTreeBounds;
class NxTypeMgr;
struct NxQSortValueDesc;
struct transaction_cru_t;

class NX_EXPORT NxBaseFilterData {
 public:
  // Flag bits; the others are the caller's SetFilter flags.
  static constexpr u16 kSortsAllowed = 0x0001;  // a sorted query may filter
  static constexpr u16 kOwnIndexOnly = 0x0008;  // one index tree on the cursor's index, one bound
  static constexpr u16 kTreeNotOwned = 0x0010;  // the tree belongs to the caller (a plan)

  explicit NxBaseFilterData(NxLocalBucketCru* ownerCursor = nullptr) : owner(ownerCursor) {}
  NxBaseFilterData(const NxBaseFilterData&) = delete;
  NxBaseFilterData& operator=(const NxBaseFilterData&) = delete;
  // Hands the inner cursor back to its bucket (unless it is the owner)
  // and deletes the derived-class list.
  virtual ~NxBaseFilterData();
  // The range selection; null for a query filter.
  virtual NxSelectRangeData* cast2NxSelectRangeData() const { return nullptr; }
  // The query filter; null for a range selection.
  virtual NxFilterData* cast2NxFilterData() const { return nullptr; }

  // The objects of the filter's bucket (the whole extent).
  virtual u32 GetTotalOfAllTrees();
  // 1 when the object's class passes: no derived-class list, the filter
  // class's own number, or a listed class.
  u16 IsDerivedFrom(const NxRef& ref);
  // Sets the filter class and the derived-class list for a filter of
  // `cls` that delivers objects of `target` (the query class): no list
  // when both are the same class; the class's description into desc.
  int BuildDerivedClasses(const NxClassId& cls, const NxClassId& target, NxMetaType*& desc);
  // Drops the inner cursor unless it is the owner.
  void DropInner();

  NxLocalBucketCru* owner;            // borrowed: the cursor the filter is attached to
  NxClassId filterClass;              // the class whose objects pass
  NxDerivedList* derived = nullptr;   // owned; null: every class passes
  NxLocalBucket* bucket = nullptr;    // borrowed: the bucket of the walked index
  NxLocalBucketCru* inner = nullptr;  // owned unless it is the owner
  u32 excMgrMode = 0;                 // the exception manager's mode word at SetFilter
  u16 flags = 0;
};

// A cursor restricted to a key interval of its index. The two cursors are
// the index service's: it makes them in SelectRange and frees them when it
// deletes or replaces the range (DeletePositionSpec, AssignPositionSpec,
// SelectRange), since only the service can free its cursors. Either may be
// null: no bound on that side.
class NX_EXPORT NxSelectRangeData : public NxBaseFilterData {
 public:
  explicit NxSelectRangeData(NxLocalBucketCru* ownerCursor = nullptr)
      : NxBaseFilterData(ownerCursor) {}
  NxSelectRangeData* cast2NxSelectRangeData() const override {
    return const_cast<NxSelectRangeData*>(this);
  }
  // An inner cursor on the index, as the query filter's.
  int InitPositionSpec(NxTransactionResource* resource, short indexId);

  transaction_cru_t* lower = nullptr;  // owned through the index service
  transaction_cru_t* upper = nullptr;  // owned through the index service
};

// A query filter. The walk scans the key ranges (bounds) of each index
// tree in turn, tests the keys against the bounds' preconditions before it
// reads an object, and keeps where it stopped in the index status.
class NX_EXPORT NxFilterData : public NxBaseFilterData {
 public:
  explicit NxFilterData(NxLocalBucketCru* ownerCursor = nullptr) : NxBaseFilterData(ownerCursor) {}
  // Deletes the tree (unless kTreeNotOwned), the index trees, the index
  // status, the key buffer and the plan.
  ~NxFilterData() override;
  NxFilterData* cast2NxFilterData() const override { return const_cast<NxFilterData*>(this); }

  NxIdxTrees* GetIdxTrees() const { return idxTrees; }
  int GetNumberOfIdxTrees() const;
  // The i-th index tree; null without index trees.
  NxIdxTreeArgs* GetIdxTreeArgs(int i) const;
  // Makes the inner cursor when there is none: on the first index tree's
  // bucket and index, else on the filter's bucket and indexId.
  int InitPositionSpec(NxTransactionResource* resource, short indexId);
  // The index tree of an index number: the remembered one, else the first
  // on that index (then remembered); null without trees or status.
  NxIdxTreeArgs* FindIdxTreeArgs(short indexId);
  // The sum of the trees' buckets' extents; without trees as the base.
  u32 GetTotalOfAllTrees() override;
  // Allocates the key buffer of `size` bytes (the index's longest key).
  int ReserveKeyBuffer(u16 size);
  // Puts the bounds of tree t in key order (boundOrder[t]) by the keys'
  // order in the tree's index.
  int OrderBounds(int t, NxIndexSpec* spec);
  // The first bound, in key order, of tree t whose condition holds for
  // the object ref with key in that tree's index; -1 for none. Codes of
  // the object's comparison in err.
  int FirstBoundOf(NxTransactionResource* resource, int t, NxIndexSpec* spec, NxQListEntry& entry, const u8* key,
                   u32 keyLength, int& err);

  // The filter test of one index entry with the bound's pre-query trees
  // (t1 the bound's condition, t2 its enclosing disjunction, t3 the index
  // precondition; any may be null). Mode 0 accepts what the key decides
  // (a candidate loses its verified mark); mode 1 confirms on the object.
  // 1 for a match; codes in err (warnings of objects that drop out).
  u16 match(NxTransactionResource* resource, NxQTree* t1, NxQTree* t2, NxQTree* t3,
            NxQListEntry& entry, const u8* key, u32 keyLength, int& err, u16 mode);
  // The same for a reference alone, in mode 1; sortValue is not written.
  u16 match(NxTransactionResource* resource, NxQTree* t1, NxQTree* t2, NxQTree* t3, NxRef& ref,
            const u8* key, u32 keyLength, NxQSortValue* sortValue, int& err);
  static u16 _match(NxTransactionResource* resource, NxQTree* t1, NxQTree* t2, NxQTree* t3,
                    NxQTElem* tree, NxQListEntry& entry, const u8* key, u32 keyLength,
                    NxDerivedList* derived, int& err, u16 sortCount, NxQSortValueDesc* sortDescs,
                    u16 mode);

  NxQTElem* tree = nullptr;             // owned unless kTreeNotOwned
  NxIdxTrees* idxTrees = nullptr;       // owned; null: the cursor's own index, every entry
  NxQSortValueDesc* sortDescs = nullptr;  // borrowed from the plan
  u16 sortCount = 0;
  // The index service's status of the walked index (type 0), owned, with
  // the walk's resume point; null until the first walk or search.
  NxIndexFilterData* indexStatus = nullptr;
  u8* keyBuffer = nullptr;              // owned
  u16 keyBufferSize = 0;
  NxQPlan* plan = nullptr;              // owned: the plan the tree was optimized in
  // The condition each bound of tree t was made from (null when unknown).
  NxQTree* BoundElement(int t, int k) const;
  // Finds the conditions of the bounds of every index tree: the element
  // whose own bounds share the bound's keys (for a bound merged from two,
  // the nearest element above both).
  void ResolveBoundElements();

  // Per index tree, its bounds in key order (the walk visits them so,
  // which keeps index order when bounds overlap).
  std::vector<std::vector<int>> boundOrder;
  // Per index tree and bound, in the trees' own order of bounds.
  std::vector<std::vector<NxQTree*>> boundElements;
};

// The counters of one filtered scan, for the query trace.
class NX_EXPORT NxQFilterStatistic {
 public:
  NxQFilterStatistic(short traceLevel, NxIndexSpec* spec, NxIndexMP* path);
  // The total, counters 0, and above trace level 3 the bounds' texts.
  void Init(u32 total, NxTreeBounds* bounds, NxTypeMgr* types, char keyType, u32 unused);
  void Print(NxString& out, u32 unused);

  i16 traceLevel;
  NxIndexSpec* indexSpec;
  NxIndexMP* indexPath;
  NxString lowerText;
  NxString upperText;
  u32 total = 0;
  u32 compares = 0;
  u32 hits = 0;
  u32 unverifiedHits = 0;
};

// The text of an index key: "{a,b}" for a compound index, the value for a
// simple one, "<nil>" for an empty component. -1 for a null argument,
// ERR_NX_INDEX_SERVICE_INVALID without service.
NX_EXPORT int PrintXKey(NxTypeMgr* types, NxIndexSpec* spec, NxIndexMP* path, const u8* key, u16 length,
                        NxString& out);
// One bound for the trace: its operator ("<", ">", "=" as set, then a
// blank) and key, or "<nil>" without a key.
NX_EXPORT void PrintXBound(NxTypeMgr* types, NxIndexSpec* spec, NxIndexMP* path, const u8* key, u32 length, u16 op,
                           NxString& out);
// One key component of base type `type` and `elements` value elements.
NX_EXPORT int PrintXKeyComp(NxTypeMgr* types, char type, u32 elements, const u8* key, u16 length, u8 format,
                            u16 componentLength, NxString& out, void* scratch);

#endif  // NX_INC_NXFILTERDATA_H_
