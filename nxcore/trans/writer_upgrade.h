// The full writer of a server base for a scope: the shared-commit writer
// of a nesting operation is upgraded, and downgraded again when the scope
// ends. Nothing on other bases.
#ifndef NX_NXCORE_TRANS_WRITER_UPGRADE_H_
#define NX_NXCORE_TRANS_WRITER_UPGRADE_H_

#include "inc/nxbase.h"
#include "inc/nxthreadmgr.h"

namespace nx_trans {

class WriterUpgrade {
 public:
  WriterUpgrade(const char* name, NxBase* base, NxTransactionResource* resource)
      : name_(name), resource_(resource) {
    if (base == nullptr || base->GetCommMode() != NxCM_SERVER || base->GetThreadMgr() == nullptr) {
      return;
    }
    manager_ = base->GetThreadMgr();
    (void)manager_->UpgradeWriter(name_, resource_);  // waits; its level is no error
  }
  ~WriterUpgrade() {
    if (manager_ != nullptr) (void)manager_->DowngradeWriter(name_, resource_);
  }
  WriterUpgrade(const WriterUpgrade&) = delete;
  WriterUpgrade& operator=(const WriterUpgrade&) = delete;

 private:
  const char* name_;
  NxTransactionResource* resource_;
  NxThreadMgr* manager_ = nullptr;
};

}  // namespace nx_trans

#endif  // NX_NXCORE_TRANS_WRITER_UPGRADE_H_
