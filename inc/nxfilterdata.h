// The filter data query execution attaches to a cursor: a range selection
// (NxBaseFilterData) or a query filter (NxFilterData) with the context word
// the exception manager uses while the filtered cursor moves. Query
// processing fills them in; the cursors own what is attached to them.
//
// Not thread-safe: a filter belongs to one cursor.
#ifndef NX_INC_NXFILTERDATA_H_
#define NX_INC_NXFILTERDATA_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxFilterData;

class NX_EXPORT NxBaseFilterData {
 public:
  NxBaseFilterData() = default;
  NxBaseFilterData(const NxBaseFilterData&) = delete;
  NxBaseFilterData& operator=(const NxBaseFilterData&) = delete;
  virtual ~NxBaseFilterData();
  // The query filter; null for a range selection.
  virtual NxFilterData* cast2NxFilterData() { return nullptr; }
};

class NX_EXPORT NxFilterData : public NxBaseFilterData {
 public:
  NxFilterData* cast2NxFilterData() override { return this; }

  u32 contextWord = 0;
};

#endif  // NX_INC_NXFILTERDATA_H_
