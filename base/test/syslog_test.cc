/*
 * Tests the system log by putting a RecordingSink in place of the real output and reading back
 * what was opened, written and closed. The fixture creates the sink before each test body, so the
 * log objects made there write into it. The switch that allows logging is shared by the log
 * objects, so the fixture turns it on again after each test.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/test/syslog_test.h"
#include "inc/tools/nxsyslog.h"

namespace {

constexpr const char kPrefix[] = "(Karvelo 12.0.2.229.0): ";

// Restores the process-wide switch after a test.
class SysLogTest : public ::testing::Test {
 protected:
  // Without this, a test that fails while logging is off would silence the tests after it.
  void TearDown() override { NxSystemLog()->AllowLogging(1); }
  RecordingSink sink;
};

TEST_F(SysLogTest, EntryCarriesTheVersionPrefixAndALineEnd) {
  NxSysLogPosix log;
  log.LogPermanent(NX_SYSLOG_WARNING, "value %d of %s", 7, "x");
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].second, std::string(kPrefix) + "value 7 of x\n");
  // The first entry opens the log under the default identity.
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], NX_SYSLOG_DEFAULT_IDENTITY);
}

TEST_F(SysLogTest, LongTextIsCutTo1023Characters) {
  NxSysLogPosix log;
  std::string text(2000, 'a');
  log.LogPermanent(NX_SYSLOG_ERROR, "%s", text.c_str());
  ASSERT_EQ(sink.entries.size(), 1u);
  // The limit applies to the formatted text alone; prefix and line end come on top of it.
  EXPECT_EQ(sink.entries[0].second, kPrefix + std::string(NX_SYSLOG_MAX_TEXT, 'a') + "\n");
}

TEST_F(SysLogTest, LevelsMapToPrioritiesOfTheUserFacility) {
  // A syslog priority is the facility times 8 plus the severity: level 1 gives 1 * 8 + 6 = 14.
  // Levels outside 1 to 4 fall back to 13.
  const struct {
    int level;
    int priority;
  } cases[] = {{1, 14}, {2, 13}, {3, 12}, {4, 11}, {0, 13}, {7, 13}, {10, 13}, {-1, 13}};
  NxSysLogPosix log;
  for (const auto& c : cases) {
    sink.entries.clear();
    log.LogPermanent(c.level, "x");
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].first, c.priority) << "level " << c.level;
  }
}

TEST_F(SysLogTest, NothingIsWrittenOrOpenedWhileLoggingIsNotAllowed) {
  NxSysLogPosix log;
  // Returns the previous setting, so 1 here and 0 when it is switched back on below.
  EXPECT_EQ(log.AllowLogging(0), 1);
  log.SetApplicationName("app");
  log.LogPermanent(NX_SYSLOG_ERROR, "dropped");
  NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "dropped");
  EXPECT_TRUE(sink.opened.empty());
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_EQ(log.AllowLogging(1), 0);
  log.LogPermanent(NX_SYSLOG_ERROR, "kept");
  EXPECT_EQ(sink.entries.size(), 1u);
}

TEST_F(SysLogTest, ApplicationNameOpensOnceAndDestructionCloses) {
  {
    NxSysLogPosix log;
    EXPECT_EQ(log.InitForApplication("ignored"), 0);
    EXPECT_TRUE(sink.opened.empty());
    log.SetApplicationName("app");
    // The log is already open, so this second name has no effect.
    log.SetApplicationName("other");
    log.LogPermanent(NX_SYSLOG_INFO, "x");
    ASSERT_EQ(sink.opened.size(), 1u);
    EXPECT_EQ(sink.opened[0], "app");
  }
  EXPECT_EQ(sink.closed, 1);
  {
    NxSysLogPosix log;
    log.SetApplicationName(nullptr);
  }
  ASSERT_EQ(sink.opened.size(), 2u);
  EXPECT_EQ(sink.opened[1], NX_SYSLOG_DEFAULT_IDENTITY);
  EXPECT_EQ(sink.closed, 2);
}

TEST_F(SysLogTest, LogThatCannotOpenDropsTheEntrySilently) {
  // Its base constructor installs it in place of the fixture's sink until the test ends.
  struct RefusingSink : RecordingSink {
    int Open(const char* identity) override {
      RecordingSink::Open(identity);
      return 0;
    }
  } refusing;
  {
    NxSysLogPosix log;
    log.LogPermanent(NX_SYSLOG_ERROR, "lost");
    EXPECT_TRUE(refusing.entries.empty());
    EXPECT_EQ(refusing.opened.size(), 1u);
  }
  EXPECT_EQ(refusing.closed, 0) << "a log that never opened is not closed";
}

}  // namespace
