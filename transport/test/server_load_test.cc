// Many clients at once against the echo server while another thread
// cleans the slot table and kills processes at random.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/test/server_test_support.h"

namespace {

using nxtest::EchoServer;
using nxtest::TestConsole;
using nxtest::TestJob;

constexpr int kClients = 64;
constexpr int kAtATime = 16;
constexpr int kJobs = 10;

// What one client saw.
struct Outcome {
  int echoed = 0;      // jobs that came back
  int wrong = 0;       // jobs that came back changed
  int failure = 0;     // the first failure's code, 0 without
  bool connected = false;
};

Outcome RunClient(const std::string& port, int client) {
  Outcome outcome;
  Communication* communication = nullptr;
  int rc = Communication::Connect("127.0.0.1", port.c_str(), "tcp", communication, "load", 0);
  if (rc != 0) {
    outcome.failure = rc;
    return outcome;
  }
  outcome.connected = true;
  for (int job = 0; job < kJobs && outcome.failure == 0; ++job) {
    const std::string bytes =
        "client " + std::to_string(client) + " job " + std::to_string(job) +
        std::string(static_cast<size_t>(client * 97 + job * 1013), static_cast<char>('a' + job));
    const u32 id = communication->NextID();
    TestJob request(id, 1, bytes);
    rc = communication->Send(&request, 1);
    TestJob answer(id, 1);
    if (rc == 0) rc = communication->Receive(&answer, 1);
    if (rc != 0) {
      outcome.failure = rc;
      break;
    }
    ++outcome.echoed;
    if (answer.Bytes() != bytes) ++outcome.wrong;
  }
  communication->Release();
  return outcome;
}

TEST(ServerLoadTest, ClientsComeAndGoWhileProcessesAreKilledAtRandom) {
  nxtest::TransportRunning transport;
  TestConsole console;
  std::string port;
  auto server = nxtest::StartServer<EchoServer>(console.Stream(), port);
  ASSERT_NE(server, nullptr);
  server->SetWaitSeconds(1);
  std::thread mainLoop([&] { server->Run(); });

  // The killer acts once for every client that finished, so that most
  // clients get through and some are cut off in the middle.
  const u32 firstId = NxServer::LastSlotId();
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;
  bool stop = false;
  std::atomic<int> kills{0};
  std::atomic<int> badKillResults{0};
  std::thread killer([&] {
    std::mt19937 random(6465);
    int seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return stop || done > seen; });
        if (stop && done == seen) return;
        ++seen;
      }
      server->CleanProcessTable();
      // Among the ids handed out so far, of which about kAtATime are live.
      const u32 handedOut = NxServer::LastSlotId() - firstId;
      const unsigned id = firstId + 1 + random() % (handedOut > 0 ? handedOut : 1);
      const int rc = server->KillProcess(id);
      if (rc == 0) ++kills;
      if (rc != 0 && rc != ERR_NX_ILLEGAL_PARAMETER) ++badKillResults;
    }
  });

  std::vector<Outcome> outcomes(kClients);
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kAtATime; ++t) {
    clients.emplace_back([&] {
      for (int client = next++; client < kClients; client = next++) {
        outcomes[static_cast<size_t>(client)] = RunClient(port, client);
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++done;
        }
        finished.notify_one();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  finished.notify_one();
  killer.join();
  server->ShutDown();
  mainLoop.join();

  int complete = 0;
  int connected = 0;
  for (int client = 0; client < kClients; ++client) {
    const Outcome& outcome = outcomes[static_cast<size_t>(client)];
    SCOPED_TRACE("client " + std::to_string(client));
    EXPECT_EQ(outcome.wrong, 0);
    EXPECT_TRUE(outcome.connected);
    connected += outcome.connected;
    // A client either got every echo or lost its connection on the way.
    if (outcome.failure == 0) {
      EXPECT_EQ(outcome.echoed, kJobs);
      ++complete;
    } else {
      EXPECT_LT(outcome.failure, 0);
    }
  }
  RecordProperty("kills", kills.load());
  RecordProperty("complete", complete);
  EXPECT_GE(complete, kClients - kills.load());
  EXPECT_EQ(badKillResults.load(), 0);
  // Every client that got its echoes had a process; a client that lost its
  // connection before the server took it from the backlog may have none.
  EXPECT_LE(server->made.load(), connected);
  EXPECT_GE(server->made.load(), complete);
  EXPECT_EQ(server->ProcessCount(), 0);

  server.reset();  // ends every process; a hang here is the test runner's timeout to catch
  EXPECT_EQ(NxAllMXPipesTable()->Count(), 0u);
}

}  // namespace
