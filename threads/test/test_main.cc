// The threads context runs for the whole test program, as in the kernel.
#include <gtest/gtest.h>

#include "inc/nxthread.h"

namespace {
class ThreadsContext : public ::testing::Environment {
 public:
  void SetUp() override { ___NxExtendedContext(1); }
  void TearDown() override { ___NxExtendedContext(0); }
};
const auto* const g_context = ::testing::AddGlobalTestEnvironment(new ThreadsContext);
}  // namespace
