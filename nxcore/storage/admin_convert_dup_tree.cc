// Conversion of every index of a database to duplicate trees: each
// positional index service is asked to convert its indexes one by one, and
// the root block is marked once all of them are converted, so that later
// index sessions keep duplicates in trees.
#include <cstdio>
#include <string>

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
#include "nxcore/storage/index_walk.h"

namespace {

constexpr const char* kLockName = "NxLocalAdmin::Convert2DupTree";

}  // namespace

void NxLocalAdmin::TraceAndDispatch(const char* text, int code) {
  (void)Trace(NxString(text), code);  // a report; the run's result stands
  const NxTextMessageEvent event{NxString(text), code};
  (void)Dispatch(&event);
}

std::string NxLocalAdmin::StampedText(const char* head) {
  NxDateTime now;
  now.Now();
  NxString printed;
  (void)now.PrintToNxString(printed);
  return std::string(head) + (printed.StrGet() != nullptr ? printed.StrGet() : "") + " ";
}

void NxLocalAdmin::TraceStamped(const char* head, int code) { TraceAndDispatch(StampedText(head).c_str(), code); }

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
  rc = nx_storage::WalkIndexes(
      indexServices_, GetIOCallback(), true, nullptr,
      [&](const nx_storage::IndexVisit& at) {
        const short percent = static_cast<short>(static_cast<u64>(at.position) * 100u / at.count);
        if ((receiver != nullptr && receiver->ActionPending(percent) != 0) || NIXO_Service_hasStopped() != 0) {
          return ERR_NX_BREAK;
        }
        return 0;
      },
      [&](const nx_storage::IndexVisit& at) {
        std::snprintf(text, sizeof text, "index %s (%u of %u)", at.indexName, at.position + 1, at.count);
        (void)Trace(NxString(text), 0);
        const int code =
            nx_storage::RunOnIndex(at.service, NxIndexStatus::NxIS_CONVERT_DUP_TREE, at.indexId, GetIOCallback());
        if (code != 0 && code != ERR_NX_INDEX_NOT_OPEN) {
          std::snprintf(text, sizeof text, "error in index %s", at.indexName);
          TraceAndDispatch(text, code);
          if (code < 0 && firstIndexError == 0) firstIndexError = code;
        }
        return 0;
      });
  if (rc >= 0 && firstIndexError < 0) rc = firstIndexError;
  // Marked only once every index holds its duplicates in trees: a run that
  // stopped or failed leaves later sessions on the lists they can read.
  if (rc >= 0) rc = root->SetConvert2DupTree(1);
  TraceStamped("Convert2DupTree finished at ", rc);
  if (receiver != nullptr) (void)receiver->ActionPending(100);  // the run is over whatever it answers
  if (log != nullptr) std::fclose(log);  // a log that cannot be written loses lines only
  return release(rc);
}
