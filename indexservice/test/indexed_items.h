// The example's classes with indexes on the item's members, and the number
// of items a key search finds, for the tests of local databases that look
// at what the indexes hold.
#ifndef NX_INDEXSERVICE_TEST_INDEXED_ITEMS_H_
#define NX_INDEXSERVICE_TEST_INDEXED_ITEMS_H_

#include <initializer_list>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxsearch.h"
#include "indexservice/test/local_database_session.h"

namespace local_crash {

// The example's classes; Item gets one index per member named, each named
// "by" + the member with its first letter in capitals ("byNumber").
inline std::vector<NxMetaType*> DescriptionsIndexedBy(std::initializer_list<const char*> members) {
  return example::MakeDescriptionsIndexedBy(members);
}

// The objects the extent's chosen order holds under one key of a 4-byte
// member, counted without reading them; or the error.
inline int RangeHits(Extent& extent, i32 key) {
  i32 from = key, to = key;
  NxSrchSpec low{NxLONG_T, &from, 1}, high{NxLONG_T, &to, 1};
  int rc = extent.SelectRange(&low, &high, 1, 1, 1);
  if (rc < 0) return rc;
  NxOnDemand cursor;
  int hits = 0;
  rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  for (; rc == 0; ++hits) rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return rc == ERR_NX_RANGE ? hits : rc;
}

// The items the index on the number finds for one number, or the error.
inline int KeyHits(NxBase* base, i32 number) {
  Extent extent(base, example::Item::Identifier());
  const int rc = extent.SortBy(NxString("number"), NxSORT_FORWARD);
  return rc < 0 ? rc : RangeHits(extent, number);
}

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_INDEXED_ITEMS_H_
