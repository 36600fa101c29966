// Client kernels working at once through the server program: their
// commits meet in the server's threads, and each client's own event
// watcher meets its application's thread when the connection ends. These
// run threads on both ends and run again under the thread sanitizer, with
// the server program and the client kernels built for it: a report there
// ends the reporting process, and the test sees the exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/test/example_kernel.h"
#include "clientserver/test/server_process.h"
#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::ExampleKernel;

class ServedClientsConcurrent : public ::testing::Test {
 protected:
  static constexpr u32 kMade = 3;  // items of seeds 1 to kMade, made before the server starts

  void SetUp() override {
    made_ = nxtest::MakeItemsInChild(Config("maker.cfg", ""), Path("items_db"), kMade, Path("made.bin"));
    ASSERT_EQ(kMade, made_.size());
#if defined(__SANITIZE_THREAD__)
    // The server program takes the lock-order suppressions of the
    // benchmarks' smoke runs: the cycles named there are known ones.
    const char* options = std::getenv("TSAN_OPTIONS");
    const std::string withFile = std::string(options != nullptr ? options : "") +
                                 " suppressions=" NX_TSAN_LOCK_ORDER_FILE;
    ASSERT_EQ(0, ::setenv("TSAN_OPTIONS", withFile.c_str(), 1));
#endif
    server_ = nxtest::ServerProgramOn(NX_SERVER_PROGRAM, dir_.path(), NX_CLIENTSERVER_MODULE_DIR);
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + ".")) << server_->Output();
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Config(const std::string& name, const std::string& more) {
    return dir_.Write(name, nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + more,
                                                 NX_CLIENTSERVER_MODULE_DIR));
  }
  // A client kernel of the server in a child process of its own running
  // body: the child's id.
  pid_t AsClient(const std::function<int(ExampleKernel&)>& body) {
    if (clientConfig_.empty()) {
      clientConfig_ = Config("client.cfg", "[servers\\shop]\nname=127.0.0.1\nservice=" +
                                               server_->port + "\ntransportSecurity=plain\n");
    }
    return nxtest::StartClientKernel(clientConfig_, "shop", Path(example::SchemaName().StrGet()),
                                     Path("items_db"), body);
  }
  // The child's exit code; 128 + the signal that ended it; -1 when it
  // cannot be reaped.
  static int Reap(pid_t child) {
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  nxtest::TempDir dir_;
  std::vector<NxRef> made_;
  std::unique_ptr<nxtest::ServerProcess> server_;
  std::string clientConfig_;
};

u32 SeedOf(u32 writer, u32 round) { return 1000 * (writer + 1) + round; }

// One transaction storing the item of `seed`, its reference kept in
// `stored`: 0, or the code of the call that failed (1 to 3).
int CommitOneItem(NxBase* base, u32 seed, std::vector<NxRef>& stored) {
  STEP(1, base->BeginTransaction(nullptr));
  int rc = 0;
  example::Item* item = nxtest::StoreItem(base, seed, rc);
  STEP(2, rc);
  NxRef ref;
  stored.push_back(item->GetRef(ref));
  (void)item->Forget();  // the commit writes it
  STEP(3, base->CommitTransaction());
  return 0;
}

// Three clients commit one new item per transaction at once. Each store's
// and each commit's reply carries the database's current stamps, which
// the other clients' commits rewrite meanwhile in other server threads.
// Every commit is answered, every item is there afterwards, and the server
// ends cleanly.
TEST_F(ServedClientsConcurrent, ClientsCommittingAtOnceHaveEveryCommitKeptAndTheServerEndsCleanly) {
  constexpr u32 kWriters = 3;
  constexpr u32 kRounds = 15;
  std::vector<pid_t> writers;
  for (u32 w = 0; w < kWriters; ++w) {
    const std::string refs = Path("writer" + std::to_string(w) + ".bin");
    writers.push_back(AsClient([=](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      std::vector<NxRef> stored;
      for (u32 round = 0; round < kRounds; ++round) {
        const int failed = CommitOneItem(base, SeedOf(w, round), stored);
        if (failed != 0) return failed;
      }
      return nxtest::WriteRefs(refs, stored) == 0 ? 0 : 4;
    }));
  }
  for (pid_t writer : writers) EXPECT_EQ(0, Reap(writer)) << server_->Output();
  const std::string found = Path("found.txt");
  ASSERT_EQ(0, Reap(AsClient([&](ExampleKernel& kernel) {
    std::vector<std::string> lines;
    for (u32 w = 0; w < kWriters; ++w) {
      const std::vector<NxRef> refs = nxtest::ReadRefs(Path("writer" + std::to_string(w) + ".bin"));
      if (refs.size() != kRounds) return 1;
      for (u32 round = 0; round < kRounds; ++round) {
        lines.push_back(std::to_string(nxtest::HoldsSeed(kernel.base(), refs[round], SeedOf(w, round))));
      }
    }
    return nxtest::WriteLines(found, lines);
  }))) << server_->Output();
  EXPECT_EQ(std::vector<std::string>(kWriters * kRounds, "1"), nxtest::ReadLines(found));
  EXPECT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
}

// One client commits item after item while two others open the same
// database again and again: each open looks for users in the database's
// files, which the server shares among its clients, while the commit
// rewrites them in another server thread. Every open and commit succeeds,
// every item is there, and the server ends cleanly.
TEST_F(ServedClientsConcurrent, OpensOfADatabaseWhileAnotherClientCommitsEndCleanly) {
  constexpr u32 kOpeners = 2;
  constexpr u32 kOpens = 25;
  constexpr u32 kCommits = 60;
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const std::string refs = Path("writer.bin");
  const pid_t writer = AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    std::vector<NxRef> stored;
    for (u32 round = 0; round < kCommits; ++round) {
      if (round == 1 && !nxtest::Signal(ready[1])) return 4;
      const int failed = CommitOneItem(base, SeedOf(0, round), stored);
      if (failed != 0) return failed;
    }
    return nxtest::WriteRefs(refs, stored) == 0 ? 0 : 5;
  });
  ::close(ready[1]);
  // The openers start once the writer commits.
  ASSERT_TRUE(nxtest::AwaitSignal(ready[0])) << server_->Output();
  ::close(ready[0]);
  std::vector<pid_t> openers;
  for (u32 o = 0; o < kOpeners; ++o) {
    openers.push_back(AsClient([&](ExampleKernel& kernel) {
      for (u32 round = 0; round < kOpens; ++round) {
        kernel.Close();
        kernel.Open("shop", Path("items_db"));
        STEP(1, kernel.rc);
      }
      return 0;
    }));
  }
  for (pid_t opener : openers) EXPECT_EQ(0, Reap(opener)) << server_->Output();
  ASSERT_EQ(0, Reap(writer)) << server_->Output();
  const std::string found = Path("found.txt");
  ASSERT_EQ(0, Reap(AsClient([&](ExampleKernel& kernel) {
    const std::vector<NxRef> written = nxtest::ReadRefs(refs);
    if (written.size() != kCommits) return 1;
    std::vector<std::string> lines;
    for (u32 round = 0; round < kCommits; ++round) {
      const int holds = nxtest::HoldsSeed(kernel.base(), written[round], SeedOf(0, round));
      lines.push_back(std::to_string(holds));
    }
    return nxtest::WriteLines(found, lines);
  }))) << server_->Output();
  EXPECT_EQ(std::vector<std::string>(kCommits, "1"), nxtest::ReadLines(found));
  EXPECT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
}

// Clients commit one item after another when the server is killed under
// them: the connection breaks from the far end, and each client's event
// watcher sees its read fail while the application's thread, its commit
// refused, takes the base down. Each commit after the kill is refused as
// a lost connection, and each client ends cleanly.
TEST_F(ServedClientsConcurrent, ClientsWhoseServerIsKilledUnderThemEndCleanly) {
  constexpr u32 kClients = 4;
  constexpr u32 kRounds = 100000;  // bounds a client whose commits are never refused
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  std::vector<pid_t> clients;
  for (u32 c = 0; c < kClients; ++c) {
    clients.push_back(AsClient([&, c](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      for (u32 round = 0; round < kRounds; ++round) {
        if (round == 1 && !nxtest::Signal(ready[1])) return 1;
        int rc = base->BeginTransaction(nullptr);
        example::Item* item = rc >= 0 ? nxtest::StoreItem(base, SeedOf(c, round), rc) : nullptr;
        if (item != nullptr) (void)item->Forget();  // the commit writes it
        if (rc >= 0) rc = base->CommitTransaction();
        if (rc < 0) {
          (void)base->AbortTransaction();  // the refusal is the answer
          return rc == ERR_NXC_DISCONNECT ? 0 : 2;
        }
      }
      return 3;
    }));
  }
  ::close(ready[1]);
  // Every client has committed once before the server goes.
  for (u32 c = 0; c < kClients; ++c) ASSERT_TRUE(nxtest::AwaitSignal(ready[0])) << server_->Output();
  ::close(ready[0]);
  ASSERT_EQ(-1, server_->StopWith(SIGKILL));
  for (pid_t client : clients) EXPECT_EQ(0, Reap(client));
}

}  // namespace
