// The index-service contract suite on the real plug-in, made by the
// kernel's index-service module through its "GetService" and given back
// through "UngetService": the service this program reaches is the one the
// loaded module holds, never a copy linked in here.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "indexservice/service.h"
#include "indexservice/test/test_base.h"
#include "nxcore/inc/nxindexservicemodule.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/objlayout/index_query_support.h"
#include "nxcore/test/objlayout/index_service_contract.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

using nxtest::IndexServiceContract;

const char kModule[] = "KV120Fix44x64";

// The kernel, started with an empty configuration file for the target's
// life.
class StartedKernel {
 public:
  explicit StartedKernel(const NxTempDir& dir) {
    const std::string config = dir.File("test.cfg");
    FILE* f = std::fopen(config.c_str(), "w");
    if (f != nullptr) std::fclose(f);
    NxParameterSet parameters;
    (void)parameters.Append("ConfigFile", config, 1);
    started = InitNIXO(NxTransactionByThread, parameters, 0) == 1;
  }
  ~StartedKernel() {
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
  bool started = false;
};

class PlugInTarget : public nxtest::IndexServiceTarget {
 public:
  PlugInTarget() : kernel_(dir_), types_(NxRECENT_TMGR_VERSION) {}

  NxIndexService* MakeService() override {
    if (!kernel_.started) return nullptr;
    if (module_ == nullptr &&
        NxIndexServiceModule::Find(NxString("DOZ-Index-Service"), NxString(kModule), module_) != 0) {
      return nullptr;
    }
    return module_->GetService();
  }
  void Release(NxIndexService* service) override {
    EXPECT_EQ(module_->UngetService(service), 0);
    if (service == opened_ && base_ != nullptr) {
      // The database outlives its session only as a record: what the
      // target lent it goes back now.
      base_->SetAdmin(nullptr);
      base_->SetThreadMgr(nullptr);
      admin_.reset();
      threads_.reset();
      base_ = nullptr;
    }
  }

  // The contract's database has no directory of its own: the index file
  // goes where "indexFilePath" says.
  int OpenSession(NxIndexService* service, nxtest::ContractBase* base) override {
    config_.Set("", "indexFilePath", dir_.path() + "/");
    threads_ = std::make_unique<NxThreadMgr>(base, 9);
    admin_ = std::make_unique<TestAdmin>(base);
    admin_->SetDBVersion(2328, 0);
    base->SetThreadMgr(threads_.get());
    base->SetAdmin(admin_.get());
    base->SetOpenMode(NxOPEN_RW);
    base_ = base;
    opened_ = service;
    NxIndexSessionContext context;
    context.base = base;
    context.forCreation = 1;
    return service->OpenSession(&context);
  }

  int CreateIndex(NxIndexService* service, const std::string& name, bool surrogate,
                  NxIndexSpec*& spec) override {
    auto path = std::make_unique<NxIndexTypeMP>(nullptr, surrogate ? NxOBJID_T : NxU4B_T);
    if (surrogate) path->flags &= static_cast<u8>(~NxIMP_NOT_UNIQUE);
    NxIndexOpenContext context;
    context.keyDescription = path.get();
    context.dataLength = surrogate ? 4 : 14;
    context.expectedSize = surrogate ? 50 : 500;
    paths_.push_back(std::move(path));
    return service->CreateIndex(NxString(name.c_str()), &context, spec);
  }

  NxIndexSpec* UnopenedSpec(NxIndexService* service) override {
    return new NxDOZIndexSpec(service);
  }

  // The stored key form of an unsigned 4-byte value, which the index
  // orders by value.
  std::string MemberKey(u32 n) override {
    std::string key(4, '\0');
    (void)types_.Store(NxU4B_T, key.data(), &n, static_cast<u8>(1 | NX_FORMAT_INDEX_KEY), 1);
    return key;
  }

 private:
  NxTempDir dir_;
  StartedKernel kernel_;
  ConfigScope config_;  // after the kernel: its configuration is the one replaced
  NxTypeMgr types_;
  NxIndexServiceModule* module_ = nullptr;
  std::unique_ptr<NxThreadMgr> threads_;
  std::unique_ptr<TestAdmin> admin_;
  std::vector<std::unique_ptr<NxIndexMP>> paths_;
  nxtest::ContractBase* base_ = nullptr;  // borrowed while its session is open
  NxIndexService* opened_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    PlugIn, IndexServiceContract,
    ::testing::Values(nxtest::ContractParam{
        "module", [] { return std::unique_ptr<nxtest::IndexServiceTarget>(new PlugInTarget); }}),
    nxtest::ContractParamName);

// The traces of an indexed query at its trace levels, as the console
// shows them.
class QueryTraces : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = target_.MakeService();
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ(target_.OpenSession(service_, &base_), 0);
    ASSERT_EQ(target_.CreateIndex(service_, "00100_member", false, member_), 0);
  }
  void TearDown() override {
    base_.SetCurrent(nullptr);
    if (member_ != nullptr) {
      EXPECT_EQ(service_->CloseIndex(member_), 0);
    }
    if (service_ != nullptr) {
      EXPECT_EQ(service_->CloseSession(nullptr), 0);
      target_.Release(service_);
    }
  }
  void Insert(u32 n) {
    NxMultipleIndexDataStream keys(1), data(1);
    const std::string key = target_.MemberKey(n);
    NxRef ref;
    ref.oid.L = n;
    ref.clid = NxClassId(100, 0);
    std::string datum(types_.DiskLenGet(NxREF_T, &ref, NX_FORMAT_RECORD, 1), '\0');
    (void)types_.Store(NxREF_T, datum.data(), &ref, NX_FORMAT_RECORD, 1);
    ASSERT_EQ(keys.Append(key.data(), key.size()), 0);
    ASSERT_EQ(data.Append(datum.data(), datum.size()), 0);
    ASSERT_EQ(service_->InsertData(member_, &keys, &data), 0);
  }
  // The console output of one query over 2..3 at the trace level.
  std::string Traced(i16 level) {
    nxtest::KeyTree tree;
    nxtest::IndexQuery q(&target_, {{true, 2, NxCMP_GTE, true, 3, NxCMP_LTE}}, &tree);
    q.spec.traceLevel = level;
    nxtest::ConsoleCapture console;
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    return console.text;
  }

  PlugInTarget target_;
  nxtest::ContractBase base_;
  NxTypeMgr types_{NxRECENT_TMGR_VERSION};
  NxIndexService* service_ = nullptr;
  NxIndexSpec* member_ = nullptr;
};

TEST_F(QueryTraces, AnEmptyIndexSaysSo) {
  EXPECT_EQ(Traced(2), "");
  EXPECT_EQ(Traced(3),
            "Query uses Index :00100_member\nempty index\nDOZService::Query found 0 results\n");
}

TEST_F(QueryTraces, EachLevelAddsItsLines) {
  for (u32 n = 1; n <= 4; ++n) Insert(n);
  EXPECT_EQ(Traced(2), "");
  EXPECT_EQ(Traced(3), "Query uses Index :00100_member\nDOZService::Query found 2 results\n");
  const std::string statistics =
      "\nPrecondition of boundary 0 :\n\n"
      "DOZService::Query statistic : err = 0\n"
      "    checked     : 2 of 4\n"
      "    num of hits : 2 of 2 compares\n"
      "    .. of warns : 0\n"
      "    lower bound : >= 2\n"
      "    upper bound : <= 3\n"
      "    source list : NO with 0 entries\n"
      "    Estimation quality was not given.\n";
  EXPECT_EQ(Traced(4), "QTree :\n\nQuery uses Index :00100_member\n" + statistics +
                           "DOZService::Query found 2 results\n");
  EXPECT_EQ(Traced(5), "QTree :\n\nBoundsNum : 1  Query uses Index :00100_member\n" + statistics +
                           "DOZService::Query found 2 results\n");
  const std::string compares = Traced(50);
  EXPECT_NE(compares.find("1. compare :'2' (0-2#0) -> *** MATCHED ***\n"), std::string::npos)
      << compares;
  EXPECT_NE(compares.find("2. compare :'3' (0-3#0) -> *** MATCHED ***\n"), std::string::npos)
      << compares;
}

}  // namespace
}  // namespace service_test

