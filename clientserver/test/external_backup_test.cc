// External backups run by the server program as internal clients, started,
// queried and ended by the operator's console lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "clientserver/test/served_databases.h"

namespace {

class ExternalBackup : public nxtest::ServedDatabases {
 protected:
  // Says the line and waits (bounded) for `piece` in what the server
  // writes after it.
  bool Answers(const std::string& line, const std::string& piece, int seconds = 10) {
    const size_t before = server_->Output().size();
    if (!server_->Say(line)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const std::string output = server_->Output();
      if (output.size() > before && output.find(piece, before) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(ExternalBackup, TheConsoleStartsQueriesAndEndsABackupOfAServedDatabase) {
  const std::string db = Path("shop_db");
  const std::string missing = Path("no_such_db");
  struct Step {
    std::string line;
    std::string answer;
  };
  const Step steps[] = {
      {"IsExternalBackupRunning=" + db, "External backup is disabled on database " + db},
      {"EndExternalBackup=" + db, "could not be disabled on database " + db + " : (-2066:"},
      {"BeginExternalBackup=" + db, "External backup is enabled on database " + db},
      {"IsExternalBackupRunning=" + db, "External backup is enabled on database " + db},
      {"BeginExternalBackup=" + db, "could not be enabled on database " + db + " : (-2065:"},
      {"EndExternalBackup=" + db, "External backup is disabled on database " + db},
      {"IsExternalBackupRunning=" + db, "External backup is disabled on database " + db},
      {"BeginExternalBackup=" + missing, "could not be enabled on database " + missing + " : (-"},
      {"IsExternalBackupRunning=" + missing, "External backup is disabled on database " + missing},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_TRUE(Answers(s.line, s.answer)) << server_->Output();
  }
  EXPECT_EQ(server_->StopWith(SIGTERM), 0) << server_->Output();
}

TEST_F(ExternalBackup, AStopWhileABackupRunsEndsTheBackupAndTheServer) {
  const std::string db = Path("shop_db");
  ASSERT_TRUE(Answers("BeginExternalBackup=" + db, "External backup is enabled"))
      << server_->Output();
  EXPECT_EQ(server_->StopWith(SIGTERM, 30), 0) << server_->Output();
  EXPECT_TRUE(server_->Has("All processes killed.")) << server_->Output();
}

// A database without recovery has no log to take the commits while its
// files are copied: its backup is refused, nothing of it stays behind, and
// a stop ends the server at once.
TEST_F(ExternalBackup, ABackupOfADatabaseWithoutRecoveryIsRefusedAndAStopEndsTheServer) {
  ASSERT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
  ASSERT_EQ(0, OpenLocally("shop_db", [](NxBase& base) { return base.DisableRecovery(); }));
  StartServer();
  const std::string db = Path("shop_db");
  EXPECT_TRUE(Answers("BeginExternalBackup=" + db,
                      "could not be enabled on database " + db + " : (-2257:"))
      << server_->Output();
  EXPECT_TRUE(Answers("IsExternalBackupRunning=" + db, "External backup is disabled"))
      << server_->Output();
  EXPECT_EQ(0, server_->StopWith(SIGTERM, 30)) << server_->Output();
  EXPECT_FALSE(server_->Has("Cannot terminate server")) << server_->Output();
}

}  // namespace
