// Keeps the storage tests' system-log entries off the machine's log: a sink
// that drops them is installed for the whole run and never destroyed, so it
// outlives the system log's own shutdown.
#include <gtest/gtest.h>

#include "inc/tools/nxsyslog.h"

namespace {

class DroppingSink : public NxSysLogSink {
 public:
  int Open(const char*) override { return 1; }
  void Write(int, const char*) override {}
  void Close() override {}
};

class QuietLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { NxSetSysLogSink(new DroppingSink); }
};

[[maybe_unused]] ::testing::Environment* const quiet_log =
    ::testing::AddGlobalTestEnvironment(new QuietLogEnvironment);

}  // namespace
