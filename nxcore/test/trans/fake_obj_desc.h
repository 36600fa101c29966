// Object descriptors for the tests of what locks, watches and state
// records do with a descriptor: a level-0 descriptor and level copies over
// it, with nothing behind them.
#ifndef NX_NXCORE_TEST_TRANS_FAKE_OBJ_DESC_H_
#define NX_NXCORE_TEST_TRANS_FAKE_OBJ_DESC_H_

#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"

namespace nxtest {

class FakeObjDesc : public NxObjDesc {
 public:
  // Level 0 without a previous descriptor; a copy of `prev` one level up.
  explicit FakeObjDesc(FakeObjDesc* prev = nullptr)
      : prev_(prev), level_(prev != nullptr ? static_cast<u16>(prev->level_ + 1) : 0) {}
  u16 Level() const override { return level_; }
  NxObjectDesc* cast2NxObjectDesc() override { return nullptr; }
  NxTransObjDesc* cast2NxTransObjDesc() override { return nullptr; }
  unsigned short HaveToAbort(u16) const override { return 0; }
  NxObjectDesc* GetRoot() override { return nullptr; }
  NxObjDesc* Prev() const override { return prev_; }
  int TestAccess(NxTransactionResource*, u16) override { return 0; }
  NxObjDesc* UpLevel(NxTransactionResource*, u16, u16, int& result, NxClientInfo*) override {
    result = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  NxObjDesc* DownLevel(NxTransactionResource*, u16, int, int& result, NxErrorDetails*) override {
    result = ERR_NX_NOT_IMPL;
    return nullptr;
  }

 private:
  FakeObjDesc* prev_;
  u16 level_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_FAKE_OBJ_DESC_H_
