// Critical section 7 of a base's thread manager, held for a scope: the
// section that orders the opening and closing of index sessions and the
// closing of indexes. A base without a thread manager takes no lock.
#ifndef NX_INDEXSERVICE_SERVICE_SECTION_H_
#define NX_INDEXSERVICE_SERVICE_SECTION_H_

#include "inc/nxbase.h"
#include "inc/nxthreadmgr.h"

namespace nx_index {

class SessionSection {
 public:
  // `label` names the holder in diagnostics; it must outlive the guard.
  SessionSection(NxBase* base, const char* label)
      : threads_(base != nullptr ? base->GetThreadMgr() : nullptr), label_(label) {
    if (threads_ != nullptr) (void)threads_->BeginCriticalSection(NxCS_LBUCKET_INDEX, label_);
  }
  ~SessionSection() {
    if (threads_ != nullptr) (void)threads_->EndCriticalSection(NxCS_LBUCKET_INDEX, label_);
  }
  SessionSection(const SessionSection&) = delete;
  SessionSection& operator=(const SessionSection&) = delete;

 private:
  NxThreadMgr* threads_;
  const char* label_;
};

}  // namespace nx_index

#endif  // NX_INDEXSERVICE_SERVICE_SECTION_H_
