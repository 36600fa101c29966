// A database handle whose open step only enters the base in the root's list
// and sets the state, so that the handle's own operations can be tested
// before databases are opened for real.
#ifndef NX_NXCORE_TEST_DBAPI_BASE_TEST_UTIL_H_
#define NX_NXCORE_TEST_DBAPI_BASE_TEST_UTIL_H_

#include <string>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"

namespace nxtest {

class OpenableBase : public NxBase {
 public:
  // The handle's destructor cannot reach this class's Close any more.
  ~OpenableBase() override {
    if (state_ == NxOPENED) (void)Close();
  }
  using NxBase::Open;
  int Open(const NxString& name, unsigned short mode, NxClassDict*, unsigned short) override {
    if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
    if (state_ != NxCONNECTED) return ERR_NX_NOT_CONNECTED;
    logicalName_ = name;
    dbName_ = name;
    physicalName_ = name;
    openMode_ = mode;
    state_ = NxOPENED;
    ++opens;
    return (*NxBase::NIXO())->AddBase(this, GetBaseImpl()->item);
  }
  int Close() override {
    if (state_ != NxOPENED) return ERR_NX_NOT_OPENED;
    (void)(*NxBase::NIXO())->RemoveBase(this);
    GetBaseImpl()->item = nullptr;
    state_ = NxCONNECTED;
    ++closes;
    return 0;
  }

  int opens = 0;
  int closes = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_DBAPI_BASE_TEST_UTIL_H_
