// The brokers find the right module and entry, pass the arguments through
// and leave out-parameters null on failure.
#include <gtest/gtest.h>

#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxplugins.h"
#include "inc/nxreplicamgr.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::IsModuleOpen;
using nxtest::ModuleCall;
using nxtest::ModuleCalls;
using nxtest::StartedKernel;
using nxtest::TempDir;

namespace {

// Checks the kernel functions that load a module, call one of its entries and hand back the
// result. The test modules journal each entry with its first two arguments, and
// ModuleCalls::Answer sets the result an entry returns next, so a test can compare both
// directions. Fake() turns a small number into a pointer that serves only as a recognisable value
// and must not be dereferenced. Out-parameters often start as such a pointer, so that a null
// afterwards proves that the function wrote it.
template <class T>
T* Fake(long n) {
  return reinterpret_cast<T*>(n);
}

class BrokerTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test goes on without a started
  // kernel.
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }
  StartedKernel kernel_;
};

TEST_F(BrokerTest, EntriesOfTheAgentModules) {
  // Starts as 1 and comes back as 0x40, the encryption argument: the test entry returns an
  // argument through the out-parameter, which shows both directions at once.
  NxPersistentOperationQueue* queue = Fake<NxPersistentOperationQueue>(1);
  EXPECT_EQ(CreatePersistentOperationQueueInKernelDll(queue, Fake<NxEncryption>(0x40)), 0);
  EXPECT_EQ(queue, Fake<NxPersistentOperationQueue>(0x40));

  NxOperationQueueIterator* iterator = nullptr;
  // A positive result other than 0 must come through unchanged, and the iterator is still handed
  // out with it.
  ModuleCalls::Answer("KV120Fib44x64", "CreateLogDumpRestorerInIncrBackupDll", 7);
  EXPECT_EQ(CreateLogDumpRestorerInKernelDll(Fake<NxLogDestination>(0x50), iterator,
                                             Fake<NxEncryption>(0x60)),
            7);
  EXPECT_EQ(iterator, Fake<NxOperationQueueIterator>(0x50));

  EXPECT_EQ(RestoreLogDumpInKernelDll(Fake<NxLogDestination>(0x70), Fake<NxRestoreInlet>(0x80),
                                      *Fake<NxRestoreDesc>(0x90)),
            0);
  NxReplicatorInterface* dump = Fake<NxReplicatorInterface>(1);
  EXPECT_EQ(CreateLogDumpInKernelDll(dump, Fake<NxLogDestination>(0xA0), Fake<NxEncryption>(0xB0)),
            0);
  EXPECT_EQ(dump, Fake<NxReplicatorInterface>(0xB0));

  EXPECT_EQ(ModuleCalls::Of("CreatePersistentOperationQueue"),
            (std::vector<ModuleCall>{{"KV120Frp44x64", "CreatePersistentOperationQueue", 0x40, 0}}));
  EXPECT_EQ(ModuleCalls::Of("RestoreLogDumpInIncrBackupDll"),
            (std::vector<ModuleCall>{{"KV120Fib44x64", "RestoreLogDumpInIncrBackupDll", 0x70, 0x80}}));
  // Each call keeps one more load until shut-down.
  NxLoadableModule* backup = pNIXO->dllManager->GetLoadable("KV120Fib44x64");
  ASSERT_NE(backup, nullptr);
  // Three loads for the three calls into this module: the restorer, the restore and the dump. The
  // look-up above adds none.
  EXPECT_EQ(backup->GetLoadCount(), 3u);
  EXPECT_EQ(ModuleCalls::Of("NxInitDll").size(), 2u);  // one per module
}

// The special name leads to a fixed module, while any other is set between KV and 44x64: Fzg gives
// KVFzg44x64. The shell pointer and the number reach the entry unchanged.
TEST_F(BrokerTest, RegisterOperationsModuleByName) {
  NxServerAdminShell* shell = Fake<NxServerAdminShell>(0x10);
  ModuleCalls::Answer("KV120Frm44x64", "RegisterOperations", 3);
  EXPECT_EQ(RegisterOperations("replicaManager", 5, shell), 3);
  // Any other name is the generic module name.
  EXPECT_EQ(RegisterOperations("Fzg", 6, shell), 0);
  EXPECT_EQ(ModuleCalls::Of("RegisterOperations"),
            (std::vector<ModuleCall>{{"KV120Frm44x64", "RegisterOperations", 5, 0x10},
                                     {"KVFzg44x64", "RegisterOperations", 6, 0x10}}));
  EXPECT_EQ(RegisterOperations("Fzz", 6, shell), ERR_NX_COULD_NOT_LOAD_MODULE);
}

TEST_F(BrokerTest, ReplicaManagerIsMadeOnce) {
  NxReplicaManager* first = nullptr;
  EXPECT_EQ(GetReplicaManager(first), 0);
  ASSERT_NE(first, nullptr);
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable("KV120Frm44x64");
  ASSERT_NE(module, nullptr);
  NxReplicaManager* second = nullptr;
  // Asked through the root this time, which must return the manager already made through the free
  // function.
  EXPECT_EQ(pNIXO->GetReplicaManager(second), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(module->GetLoadCount(), 1u);  // the module manager was not asked again
  EXPECT_EQ(ModuleCalls::Of("MakeReplicaManager").size(), 1u);
  // The root gives it back to its module at shut-down.
  EXPECT_EQ(DeinitNIXO(), 0);
  // Shut-down must destroy the manager through its module before that module is closed, so first,
  // second and module are of no use from here on.
  EXPECT_EQ(ModuleCalls::Of("CallDestructor").size(), 1u);
  EXPECT_FALSE(IsModuleOpen("KV120Frm44x64"));
}

TEST_F(BrokerTest, OnlineVersioningInterface) {
  NxLoadableModule* module = nullptr;
  // Starts at 1 so that the 0 below shows that success writes it too.
  int error = 1;
  EXPECT_NE(GetOnlineVersioningInterface("KV120Frm44x64", error, module, 1), nullptr);
  EXPECT_EQ(error, 0);
  ASSERT_NE(module, nullptr);
  // On success the caller holds a load of the module and has to give it back.
  EXPECT_EQ(UngetModule(module), 0);

  // A module without the factory.
  module = nullptr;
  // This module can be loaded but lacks the entry, hence a different error from a failed load. The
  // module pointer stays null, so the caller has nothing to give back.
  EXPECT_EQ(GetOnlineVersioningInterface("KV120Fzk44x64", error, module, 1), nullptr);
  EXPECT_EQ(error, ERR_NX_COULD_NOT_GET_ENTRY);
  EXPECT_EQ(module, nullptr);
}

TEST(BrokerWithoutModules, OutParametersStayNull) {
  // An empty module directory makes every load fail. It is declared before the kernel and so is
  // removed only after the kernel has gone.
  TempDir empty;
  StartedKernel kernel(nxtest::ModuleConfig("", empty.path()));
  ASSERT_EQ(kernel.result(), 1);
  NxReplicatorInterface* dump = Fake<NxReplicatorInterface>(1);
  EXPECT_EQ(CreateLogDumpInKernelDll(dump, nullptr, nullptr), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(dump, nullptr);
  NxOperationQueueIterator* iterator = Fake<NxOperationQueueIterator>(1);
  EXPECT_EQ(CreateLogDumpRestorerInKernelDll(nullptr, iterator, nullptr),
            ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(iterator, nullptr);
  NxPersistentOperationQueue* queue = Fake<NxPersistentOperationQueue>(1);
  EXPECT_EQ(CreatePersistentOperationQueueInKernelDll(queue, nullptr),
            ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(queue, nullptr);
  NxReplicaManager* manager = Fake<NxReplicaManager>(1);
  EXPECT_EQ(GetReplicaManager(manager), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(manager, nullptr);
}

TEST_F(BrokerTest, RefusedModuleLeavesTheQueueNull) {
  NxPersistentOperationQueue* queue = Fake<NxPersistentOperationQueue>(1);
  // Set before the call because the module's initialisation runs while it is being loaded. The
  // broker must return this very code, not the general load error, and the refused module must not
  // stay open.
  ModuleCalls::Answer("KV120Frp44x64", "NxInitDll", ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(CreatePersistentOperationQueueInKernelDll(queue, nullptr), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(queue, nullptr);
  EXPECT_FALSE(IsModuleOpen("KV120Frp44x64"));
}

}  // namespace
