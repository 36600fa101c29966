// Conversion of every index of a database to duplicate trees: each
// positional index service is asked to convert its indexes one by one, and
// the root block is marked once all of them are converted, so that later
// index sessions keep duplicates in trees.
#include <cstdio>
#include <memory>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/storage/admin_log_file.h"

namespace {

constexpr const char* kLockName = "NxLocalAdmin::Convert2DupTree";

// The status of one service call; owns the record it answers.
struct StatusCall {
  std::unique_ptr<NxIndexStatus> record;
  int Ask(NxIndexService* service, NxIndexStatus::Type type, NxIndexStatusRequest* request) {
    NxIndexStatus* answer = nullptr;
    const int rc = service->GetStatus(nullptr, type, answer, request);
    record.reset(answer);
    return rc;
  }
  // The record as the kind it says it is; null for none or another kind.
  template <class Record>
  Record* As(u32 kind) const {
    return record != nullptr && record->kind == kind ? static_cast<Record*>(record.get()) : nullptr;
  }
};

}  // namespace

void NxLocalAdmin::TraceAndDispatch(const char* text, int code) {
  (void)Trace(NxString(text), code);  // a report; the run's result stands
  const NxTextMessageEvent event{NxString(text), code};
  (void)Dispatch(&event);
}

void NxLocalAdmin::TraceStamped(const char* head, int code) {
  NxDateTime now;
  now.Now();
  NxString text(head);
  NxString printed;
  text << now.PrintToNxString(printed) << " ";
  TraceAndDispatch(text.StrGet() != nullptr ? text.StrGet() : head, code);
}

int NxLocalAdmin::Convert2DupTree() {
  if (base_ == nullptr) return ERR_NX_NOT_OPENED;
  if (base_->IsDictionary() != 0) return 0;
  if (base_->GetOpenMode() != NxOPEN_EXCLUSIVE) return ERR_NX_NO_EXCLUSIVE_ACCESS;
  NxThreadMgr* locks = base_->GetThreadMgr();
  if (locks != nullptr) (void)locks->BeginWriter(kLockName, 0, nullptr, nullptr);
  const auto release = [&](int rc) {
    if (locks != nullptr) (void)locks->EndWriter(kLockName, 0, nullptr);
    return rc;
  };
  char text[320];
  NxClassDict* dict = base_->GetDictionary();
  int rc = dict != nullptr ? dict->OpenApplicationBuckets(base_, 2) : ERR_NX_NOT_OPENED;
  if (rc < 0) {
    std::snprintf(text, sizeof text, "error %d from OpenApplicationBuckets", rc);
    (void)Trace(NxString(text), 0);
    return release(rc);
  }
  NxRootBlock* root = GetRootBlock();
  if (root == nullptr) return release(ERR_NX_NOT_OPENED);

  const std::string logName = nx_storage::ConfiguredAdminLogFile();
  std::FILE* log = nx_storage::CreateAdminLogFile(logName);
  if (log != nullptr) {
    std::snprintf(text, sizeof text, "Logfile : %s used", logName.c_str());
    (void)Trace(NxString(text), 0);
  }
  TraceStamped("Convert2DupTree started at ", 0);
  NxExcept* receiver = base_->GetExcept();
  if (receiver != nullptr) receiver->ResetPending(0);

  // A failing index does not end the run: the rest are still converted,
  // and the first such failure is the answer unless the listing failed.
  int firstIndexError = 0;
  for (u32 at = 0; rc >= 0 && at < indexServices_.GetCount(); ++at) {
    NxString serviceName;
    NxIndexService* service = nullptr;
    rc = indexServices_.GetIndexServiceName(at, serviceName);
    if (rc >= 0) rc = indexServices_.GetIndexService(at, service);
    if (rc < 0) break;
    if (service == nullptr || service->cast2NxPositionalIndexService() == nullptr) continue;
    StatusCall information;
    rc = information.Ask(service, NxIndexStatus::NxIS_SERVICE, nullptr);
    if (rc < 0) break;
    auto* serviceInformation = information.As<NxIndexServiceInformation>(NxIndexStatus::kServiceInformation);
    if (serviceInformation == nullptr) continue;
    const u32 count = serviceInformation->indexCount;
    for (u32 position = 0; rc >= 0 && position < count; ++position) {
      const short percent = static_cast<short>(static_cast<u64>(position) * 100u / count);
      if ((receiver != nullptr && receiver->ActionPending(percent) != 0) || NIXO_Service_hasStopped() != 0) {
        rc = ERR_NX_BREAK;
        break;
      }
      NxIndexStatusRequest request;
      request.indexNumber = static_cast<i32>(position);
      request.ioCallback = GetIOCallback();
      StatusCall index;
      rc = index.Ask(service, NxIndexStatus::NxIS_SERVICE, &request);
      if (rc < 0) break;
      auto* indexInformation = index.As<NxIndexServiceInformation>(NxIndexStatus::kServiceInformation);
      if (indexInformation == nullptr) continue;
      const char* indexName = indexInformation->name.StrGet() != nullptr ? indexInformation->name.StrGet() : "";
      std::snprintf(text, sizeof text, "index %s (%u of %u)", indexName, position + 1, count);
      (void)Trace(NxString(text), 0);
      request.indexNumber = indexInformation->indexId;
      StatusCall converted;
      int code = converted.Ask(service, NxIndexStatus::NxIS_CONVERT_DUP_TREE, &request);
      if (code >= 0) {
        auto* result = converted.As<NxIndexCheckResult>(NxIndexStatus::kCheckResult);
        code = result != nullptr ? result->result : ERR_NX_INTERNAL_ERROR;
      }
      if (code != 0 && code != ERR_NX_INDEX_NOT_OPEN) {
        std::snprintf(text, sizeof text, "error in index %s", indexName);
        TraceAndDispatch(text, code);
        if (code < 0 && firstIndexError == 0) firstIndexError = code;
      }
    }
  }
  if (rc >= 0 && firstIndexError < 0) rc = firstIndexError;
  // Marked only once every index holds its duplicates in trees: a run that
  // stopped or failed leaves later sessions on the lists they can read.
  if (rc >= 0) rc = root->SetConvert2DupTree(1);
  TraceStamped("Convert2DupTree finished at ", rc);
  if (receiver != nullptr) (void)receiver->ActionPending(100);  // the run is over whatever it answers
  if (log != nullptr) std::fclose(log);  // a log that cannot be written loses lines only
  return release(rc);
}
