// The walk of the maintenance runs over every index of a database: each
// index service of the administration's list in list order, each of its
// indexes by position, with the service's information records asked for
// and released on the way.
#ifndef NX_NXCORE_STORAGE_INDEX_WALK_H_
#define NX_NXCORE_STORAGE_INDEX_WALK_H_

#include <functional>

#include "inc/internal/nxindexservice.h"
#include "sys/nxplatform.h"

class NxIndexServiceList;
class NxIOCallback;

namespace nx_storage {

// One index (or, for the service step, one service) of the walk.
struct IndexVisit {
  NxIndexService* service = nullptr;
  const char* serviceName = "";
  const char* indexName = "";
  u32 position = 0;  // from 0
  u32 count = 0;     // of the service's indexes
  i32 indexId = 0;   // the number the service's check and conversion take
};

// Visits every service (onService, before its indexes are listed) and
// every index (onIndex) while the callbacks answer 0 or more; with
// positionalOnly a service that is not positional is passed. A service
// that gives no information is passed. onPosition runs before an index's
// information is asked for. The first negative answer of a callback or of
// a listing call ends the walk and is the result.
int WalkIndexes(const NxIndexServiceList& list, NxIOCallback* ioCallback, bool positionalOnly,
                const std::function<int(const IndexVisit&)>& onService,
                const std::function<int(const IndexVisit&)>& onPosition,
                const std::function<int(const IndexVisit&)>& onIndex);

// Checks (NxIS_CHECK) or converts (NxIS_CONVERT_DUP_TREE) one index: the
// call's failure, else the code its answer carries.
int RunOnIndex(NxIndexService* service, NxIndexStatus::Type type, i32 indexId, NxIOCallback* ioCallback);

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_INDEX_WALK_H_
