/*
 * Walks the indexes of all listed services and runs single operations on one index, both through
 * the services' GetStatus call. StatusCall wraps that call and frees its record when it goes out
 * of scope, so early exits need no cleanup. WalkIndexes fills one IndexVisit per service step by
 * step and hands it to the callbacks; RunOnIndex takes the index number that such a visit carries
 * in indexId.
 */
#include "nxcore/storage/index_walk.h"

#include <memory>

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxindexservicelist.h"

namespace nx_storage {
namespace {

// The status of one service call; owns the record it answers.
struct StatusCall {
  std::unique_ptr<NxIndexStatus> record;
  int Ask(NxIndexService* service, NxIndexStatus::Type type, NxIndexStatusRequest* request) {
    NxIndexStatus* answer = nullptr;
    const int rc = service->GetStatus(nullptr, type, answer, request);
    // Takes the record before rc is looked at, so one that comes with a failure is freed too.
    record.reset(answer);
    return rc;
  }
  // The record as the kind it says it is; null for none or another kind.
  template <class Record>
  Record* As(u32 kind) const {
    return record != nullptr && record->kind == kind ? static_cast<Record*>(record.get()) : nullptr;
  }
};

// The result points into s and is valid only while s lives and is unchanged. The names in a visit
// are made this way, so a callback that needs them later must copy them.
const char* Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

}  // namespace

int WalkIndexes(const NxIndexServiceList& list, NxIOCallback* ioCallback, bool positionalOnly,
                const std::function<int(const IndexVisit&)>& onService,
                const std::function<int(const IndexVisit&)>& onPosition,
                const std::function<int(const IndexVisit&)>& onIndex) {
  int rc = 0;
  for (u32 at = 0; rc >= 0 && at < list.GetCount(); ++at) {
    NxString serviceName;
    IndexVisit visit;
    rc = list.GetIndexServiceName(at, serviceName);
    // visit.service is filled in only if the name call did not fail.
    if (rc >= 0) rc = list.GetIndexService(at, visit.service);
    if (rc < 0) break;
    if (visit.service == nullptr) continue;
    if (positionalOnly && visit.service->cast2NxPositionalIndexService() == nullptr) continue;
    visit.serviceName = Text(serviceName);
    // onService and onPosition may be left empty; onIndex is called without a test and must be
    // set.
    if (onService) rc = onService(visit);
    if (rc < 0) break;
    StatusCall information;
    // Without a request the record describes the service and supplies indexCount; with an index
    // number, as below, the same kind of record supplies that index's name and id.
    rc = information.Ask(visit.service, NxIndexStatus::NxIS_SERVICE, nullptr);
    if (rc < 0) break;
    auto* serviceInformation = information.As<NxIndexServiceInformation>(NxIndexStatus::kServiceInformation);
    if (serviceInformation == nullptr) continue;
    visit.count = serviceInformation->indexCount;
    for (u32 position = 0; rc >= 0 && position < visit.count; ++position) {
      visit.position = position;
      if (onPosition) rc = onPosition(visit);
      if (rc < 0) break;
      NxIndexStatusRequest request;
      // Indexes are asked for by position here: a count of 3 gives the numbers 0, 1 and 2.
      // RunOnIndex puts the indexId in this same field instead.
      request.indexNumber = static_cast<i32>(position);
      request.ioCallback = ioCallback;
      StatusCall index;
      rc = index.Ask(visit.service, NxIndexStatus::NxIS_SERVICE, &request);
      if (rc < 0) break;
      auto* indexInformation = index.As<NxIndexServiceInformation>(NxIndexStatus::kServiceInformation);
      if (indexInformation == nullptr) continue;
      // Name and id are known only from here on, so onPosition has to work with position and
      // count.
      visit.indexName = Text(indexInformation->name);
      visit.indexId = indexInformation->indexId;
      rc = onIndex(visit);
    }
  }
  // Not negative after a full walk, but not necessarily 0: a positive answer of the last call is
  // passed on.
  return rc;
}

int RunOnIndex(NxIndexService* service, NxIndexStatus::Type type, i32 indexId, NxIOCallback* ioCallback) {
  NxIndexStatusRequest request;
  request.indexNumber = indexId;
  request.ioCallback = ioCallback;
  StatusCall answered;
  const int rc = answered.Ask(service, type, &request);
  if (rc < 0) return rc;
  auto* result = answered.As<NxIndexCheckResult>(NxIndexStatus::kCheckResult);
  // A call that succeeds without a check result counts as an internal error, so a missing answer
  // is not taken for success.
  return result != nullptr ? result->result : ERR_NX_INTERNAL_ERROR;
}

}  // namespace nx_storage
