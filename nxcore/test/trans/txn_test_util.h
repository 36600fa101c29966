// The world of the application-transaction tests: open bases with their
// own administration and recording storage manager, and resources whose
// inner steps answer what the test scripts and write what they did into a
// shared journal ("begin sales", "abort stock", ...).
#ifndef NX_NXCORE_TEST_TRANS_TXN_TEST_UTIL_H_
#define NX_NXCORE_TEST_TRANS_TXN_TEST_UTIL_H_

#include <optional>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/test/trans/resource_test_util.h"

namespace nxtest {

using Journal = std::vector<std::string>;

class TxnBase : public TestBase {
 public:
  explicit TxnBase(const std::string& logical = "sales") { name = logical.c_str(); }
  NxBaseState GetState() const override { return state; }
  NxBaseState state = NxOPENED;
};

// A resource whose steps answer their scripted result when one is set,
// else what a shadow resource without work would: the new level.
class ScriptedResource : public TestResource {
 public:
  ScriptedResource(TxnBase* base, Journal* journal)
      : TestResource(base), journal_(journal), name_(base->name.StrGet()) {}
  ~ScriptedResource() override {
    if (destroyed != nullptr) *destroyed = true;
  }

  int _Begin() override {
    Note("begin");
    if (beginResult) return *beginResult;
    return TestResource::_Begin();
  }
  int _Commit() override {
    Note("commit");
    if (commitResult) {
      if (*commitResult >= 0 || lowerOnFailure) --level_;
      return *commitResult;
    }
    return TestResource::_Commit();
  }
  int _Abort() override {
    Note("abort");
    if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
    if (abortResult) {
      --level_;
      return *abortResult;
    }
    return TestResource::_Abort();
  }
  int _Prepare2Commit() override {
    Note("prepare");
    return vote;
  }
  int _CheckPoint() override {
    Note("checkpoint");
    if (checkPointResult) return *checkPointResult;
    return TestResource::_CheckPoint();
  }

  std::optional<int> beginResult;
  std::optional<int> commitResult;
  std::optional<int> abortResult;
  std::optional<int> checkPointResult;
  bool lowerOnFailure = true;
  int vote = 0;
  bool* destroyed = nullptr;

 private:
  void Note(const char* step) {
    if (journal_ != nullptr) journal_->push_back(std::string(step) + " " + name_);
  }
  Journal* journal_;
  std::string name_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_TXN_TEST_UTIL_H_
