// The filter data query execution attaches to a cursor: a range selection
// (NxSelectRangeData), which the index service keeps between a lower and
// an upper cursor of the index, or a query filter (NxFilterData) with the
// context word the exception manager uses while the filtered cursor moves
// and the index status of the filtered walk. Query processing fills them
// in; the cursors own what is attached to them.
//
// Not thread-safe: a filter belongs to one cursor.
#ifndef NX_INC_NXFILTERDATA_H_
#define NX_INC_NXFILTERDATA_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxFilterData;
class NxIndexFilterData;
class NxLocalBucketCru;
class NxSelectRangeData;
struct transaction_cru_t;

class NX_EXPORT NxBaseFilterData {
 public:
  explicit NxBaseFilterData(NxLocalBucketCru* ownerCursor = nullptr) : owner(ownerCursor) {}
  NxBaseFilterData(const NxBaseFilterData&) = delete;
  NxBaseFilterData& operator=(const NxBaseFilterData&) = delete;
  virtual ~NxBaseFilterData();
  // The range selection; null for a query filter.
  virtual NxSelectRangeData* cast2NxSelectRangeData() const { return nullptr; }
  // The query filter; null for a range selection.
  virtual NxFilterData* cast2NxFilterData() const { return nullptr; }

  NxLocalBucketCru* owner;  // borrowed: the cursor the filter is attached to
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

  transaction_cru_t* lower = nullptr;  // owned through the index service
  transaction_cru_t* upper = nullptr;  // owned through the index service
};

class NX_EXPORT NxFilterData : public NxBaseFilterData {
 public:
  explicit NxFilterData(NxLocalBucketCru* ownerCursor = nullptr) : NxBaseFilterData(ownerCursor) {}
  // Deletes the index status.
  ~NxFilterData() override;
  NxFilterData* cast2NxFilterData() const override { return const_cast<NxFilterData*>(this); }

  u32 contextWord = 0;
  // The index service's status of the filtered index (type 0), owned;
  // null until query execution asks for it. A search through the filter
  // sets its key length when it is still 0.
  NxIndexFilterData* indexStatus = nullptr;
};

#endif  // NX_INC_NXFILTERDATA_H_
