// The contract every positional index service keeps with the kernel: the
// order of its spec checks, the surrogate index, the pairing of keys with
// data, positional seeks, and the transaction overlays by resource and
// level. The suite runs on any service through a target that makes the
// service, opens its session and creates its indexes; a test program
// instantiates it with
//
//   INSTANTIATE_TEST_SUITE_P(Name, IndexServiceContract,
//                            ::testing::Values(nxtest::ContractParam{"name", maker}),
//                            nxtest::ContractParamName);
//
// and lists index_service_contract.cc among its sources.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_INDEX_SERVICE_CONTRACT_H_
#define NX_NXCORE_TEST_OBJLAYOUT_INDEX_SERVICE_CONTRACT_H_

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace nxtest {

// The database the contract's services serve; its current transaction
// resource is the one the test sets.
class ContractBase : public NxBase {
 public:
  NxTransactionResource* CurrentTransactionResource() const override { return current_; }
  void SetCurrent(NxTransactionResource* resource) { current_ = resource; }

 private:
  NxTransactionResource* current_ = nullptr;
};

// A transaction resource at the nesting level the test sets, of the
// shadow form: above level 0 its changes are its own.
class ContractResource : public FakeResource {
 public:
  explicit ContractResource(NxBase* base) : FakeResource(base) { shadow_ = 1; }
  void SetLevel(i32 level) { level_ = level; }
};

// What the suite needs of a service under test.
class IndexServiceTarget {
 public:
  virtual ~IndexServiceTarget() = default;
  // A new service without a session; Release gives it back.
  virtual NxIndexService* MakeService() = 0;
  virtual void Release(NxIndexService* service) = 0;
  // Opens the service's session on base (which the target may prepare
  // further); 0 or the service's code.
  virtual int OpenSession(NxIndexService* service, ContractBase* base) = 0;
  // Creates an index: the surrogate index (object-id keys, class-id data)
  // or a member index whose keys are MemberKey's, not unique, with stored
  // references as data. The kernel's part (the surrogate spec id) is the
  // suite's.
  virtual int CreateIndex(NxIndexService* service, const std::string& name, bool surrogate,
                          NxIndexSpec*& spec) = 0;
  // A spec of the service's own kind that designates no open index; the
  // suite deletes it.
  virtual NxIndexSpec* UnopenedSpec(NxIndexService* service) = 0;
  // The member index's key of n; keys order as their numbers do.
  virtual std::string MemberKey(u32 n) = 0;
};

struct ContractParam {
  const char* name;
  std::function<std::unique_ptr<IndexServiceTarget>()> make;
};

inline std::string ContractParamName(const ::testing::TestParamInfo<ContractParam>& info) {
  return info.param.name;
}

// A service with an open session, a surrogate index and a member index.
class IndexServiceContract : public ::testing::TestWithParam<ContractParam> {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<IndexServiceTarget> target_;
  ContractBase base_;
  NxIndexService* service_ = nullptr;
  NxPositionalIndexService* positional_ = nullptr;
  NxIndexSpec* surrogate_ = nullptr;
  NxIndexSpec* member_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_INDEX_SERVICE_CONTRACT_H_
