// The frame of a handle's maintenance call: the call runs without a current
// transaction, and the handle's receiver hears of its start and its end, so
// that progress callbacks reach the application in between.
#ifndef NX_NXCORE_DBAPI_MAINTENANCE_SCOPE_H_
#define NX_NXCORE_DBAPI_MAINTENANCE_SCOPE_H_

#include "inc/nxexcept.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"

class MaintenanceScope {
 public:
  // receiver may be null; it must outlive the scope.
  explicit MaintenanceScope(NxExcept* receiver) : receiver_(receiver) {
    saved_ = pNIXO != nullptr ? pNIXO->SetCurrentTransaction(nullptr) : nullptr;
    if (receiver_ != nullptr) {
      (void)receiver_->EnableFurtherEvents();
      (void)receiver_->ActionStarting();  // a report
    }
  }
  ~MaintenanceScope() {
    if (receiver_ != nullptr) (void)receiver_->ActionTerminated();  // a report
    if (pNIXO != nullptr) (void)pNIXO->SetCurrentTransaction(saved_);
  }
  MaintenanceScope(const MaintenanceScope&) = delete;
  MaintenanceScope& operator=(const MaintenanceScope&) = delete;

 private:
  NxExcept* receiver_;
  NxTransaction* saved_ = nullptr;
};

#endif  // NX_NXCORE_DBAPI_MAINTENANCE_SCOPE_H_
