// The contract suite on the in-memory test service, linked in and loaded
// by module name through an index-service module.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxindexmp.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxindexservicemodule.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/objlayout/index_service_contract.h"
#include "nxcore/test/objlayout/memory_index_service.h"

namespace nxtest {
namespace {

// The test module that holds the in-memory service.
const char* const kMemoryModule = "KV120Fzx44x64";

class MemoryTarget : public IndexServiceTarget {
 public:
  NxIndexService* MakeService() override { return new MemoryIndexService; }
  void Release(NxIndexService* service) override { delete service; }

  int OpenSession(NxIndexService* service, ContractBase* base) override {
    NxIndexSessionContext context;
    context.base = base;
    return service->OpenSession(&context);
  }

  int CreateIndex(NxIndexService* service, const std::string& name, bool surrogate,
                  NxIndexSpec*& spec) override {
    // The extent's key is an object id; the member index's an unsigned
    // 4-byte value.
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
    return new MemoryIndexSpec(static_cast<MemoryIndexService*>(service), "unopened", false);
  }

  // Big-endian, so that byte order is number order.
  std::string MemberKey(u32 n) override {
    const char bytes[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
    return std::string(bytes, 4);
  }

 private:
  std::vector<std::unique_ptr<NxIndexMP>> paths_;
};

// The same service, made by the test module's "GetService" and given back
// through its "UngetService".
class ModuleTarget : public MemoryTarget {
 public:
  ModuleTarget() : kernel_(ModuleConfig()) {}

  NxIndexService* MakeService() override {
    if (module_ == nullptr &&
        NxIndexServiceModule::Find(NxString("memory"), NxString(kMemoryModule), module_) != 0) {
      return nullptr;
    }
    return module_->GetService();
  }
  void Release(NxIndexService* service) override { EXPECT_EQ(module_->UngetService(service), 0); }

 private:
  StartedKernel kernel_;
  NxIndexServiceModule* module_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    Memory, IndexServiceContract,
    ::testing::Values(ContractParam{"linked", [] { return std::unique_ptr<IndexServiceTarget>(new MemoryTarget); }},
                      ContractParam{"module", [] { return std::unique_ptr<IndexServiceTarget>(new ModuleTarget); }}),
    ContractParamName);

}  // namespace
}  // namespace nxtest
