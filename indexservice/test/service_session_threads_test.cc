// Opens and closes of one service's session racing on several threads:
// each call finds the whole session or none, no index file manager is
// left behind (the leak checker sees one), and the last close releases
// the index file.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

TEST(ServiceSessionThreads, RacingOpensAndClosesLeaveOneSessionOrNone) {
  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world(dir.path());
  ASSERT_EQ(world.CreateDataFile(), 0);
  ASSERT_EQ(world.OpenSession(1), 0);  // makes the index file
  ASSERT_EQ(world.service->CloseSession(nullptr), 0);
  const NxIndexSessionContext context = world.Context(0);

  constexpr int kOpeners = 2, kClosers = 2, kRounds = 40;
  std::barrier start(kOpeners + kClosers);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kOpeners + kClosers; ++t) {
    threads.emplace_back([&, opener = t < kOpeners] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        if (opener) {
          if (world.service->OpenSession(&context) != 0) ++unexpected;
        } else {
          const int rc = world.service->CloseSession(nullptr);
          if (rc != 0 && rc != ERR_NX_INDEX_SESSION_CLOSED) ++unexpected;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  // Whatever the last call was, the session is whole or gone.
  if (world.service->IsSessionOpen() != 0) {
    EXPECT_NE(world.service->GetTransactionDOZ(), nullptr);
    EXPECT_EQ(world.service->GetBase(), &world.base);
    EXPECT_EQ(world.service->CloseSession(nullptr), 0);
  }
  EXPECT_EQ(world.service->GetTransactionDOZ(), nullptr);
  EXPECT_EQ(world.service->GetBase(), nullptr);
  EXPECT_EQ(world.service->CloseSession(nullptr), ERR_NX_INDEX_SESSION_CLOSED);

  // The file is free again: another service opens it.
  NxBPlusTreeIndexService other;
  ASSERT_EQ(other.OpenSession(&context), 0);
  EXPECT_EQ(other.CloseSession(nullptr), 0);
  ASSERT_EQ(world.service->OpenSession(&context), 0);
}

}  // namespace
}  // namespace service_test
