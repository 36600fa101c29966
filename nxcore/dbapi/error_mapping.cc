// The last error of a base and the mapping of storage-layer codes to the
// kernel's before they reach the application.
#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"

namespace {

// Storage codes of the open and start phase: a damaged buffer passes on
// as it is, the other two name what the application can act on.
constexpr int kSecPassedOn = SEC_ERR_BUFFER_CORRUPTED;
constexpr int kSecDirty = SEC_ERR_ACCESS_332;
constexpr int kSecNoAccess = SEC_ERR_SHARING_VIOLATION;

void ReportMapping(int from, int to) {
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (dispatcher == nullptr ||
      dispatcher->TypeRequested(NxEVENT_DEBUG, NX_EVENT_TYPE_SEC_ERR_MAPPED) == 0) {
    return;
  }
  NxSecErrMappedEvent event;
  event << "NxBase::MapInitialErrorCodes mapped " << from << " to " << to << endl;
  (void)dispatcher->Dispatch(&event);
}

}  // namespace

NxExcMgr* NxBase::GetThisExcMgr() const { return GetBaseImpl(); }

void NxBase::RecordLastError(int code) {
  NxTransaction* current = pNIXO != nullptr ? pNIXO->CurrentTransaction() : nullptr;
  NxTransactionResource* resource = current != nullptr ? current->GetResource(this) : nullptr;
  if (resource != nullptr) {
    if (resource->GetLastBaseError() == 0 || code == 0) resource->SetLastBaseError(code);
    return;
  }
  if (code == 0) {
    lastBaseError_.store(0, std::memory_order_relaxed);
    return;
  }
  i32 none = 0;  // only the first error stays
  (void)lastBaseError_.compare_exchange_strong(none, code, std::memory_order_relaxed);
}

int NxBase::MapOperationalErrorCodes(int code) {
  RecordLastError(code);
  return NxSecMapErrorCodes(code);
}

int NxBase::MapInitialErrorCodes(int code) {
  switch (code) {
    case 0:
    case kSecPassedOn:
      RecordLastError(code);
      return code;
    case kSecDirty:
      RecordLastError(code);
      ReportMapping(code, ERR_NX_DATABASE_DIRTY);
      return ERR_NX_DATABASE_DIRTY;
    case kSecNoAccess:
      RecordLastError(code);
      ReportMapping(code, ERR_NX_NO_ACCESS);
      return ERR_NX_NO_ACCESS;
    default:
      return MapOperationalErrorCodes(code);  // records the code once
  }
}
