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
  std::vector<NxMetaType*> descriptions = example::MakeDescriptions();
  auto* item = static_cast<NxMetaPersClass*>(descriptions[0]);
  for (const char* member : members) {
    std::string name = std::string("by") + member;
    name[2] = static_cast<char>(name[2] - 'a' + 'A');
    auto* entry = new NxIdxMemberEntry();
    entry->membername = NxString(member);
    auto* definition = new NxIdxDesc();
    definition->linkname = NxString("Item");
    definition->indexname = NxString(name.c_str());
    definition->AppendIdxEntry(entry);
    auto* index = new NxIndexDesc();
    index->indexname = NxString(name.c_str());
    index->desc = definition;
    (void)item->AppendIdxDesc(index);  // a new description takes it
  }
  return descriptions;
}

// The items the index on the number finds for one number, or the error.
inline int KeyHits(NxBase* base, i32 number) {
  Extent extent(base, example::Item::Identifier());
  int rc = extent.SortBy(NxString("number"), NxSORT_FORWARD);
  i32 from = number, to = number;
  NxSrchSpec low{NxLONG_T, &from, 1}, high{NxLONG_T, &to, 1};
  if (rc >= 0) rc = extent.SelectRange(&low, &high, 1, 1, 1);
  if (rc < 0) return rc;
  NxOnDemand cursor;
  int hits = 0;
  rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  for (; rc == 0; ++hits) rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  return rc == ERR_NX_RANGE ? hits : rc;
}

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_INDEXED_ITEMS_H_
