// Many clients at once against the echo server while another thread
// cleans the slot table and kills processes at random.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/socket_calls.h"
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
  int port = 0;        // the client's end of its connection
};

// The system's socket calls, except that the port of each connection is
// noted the moment it is made: the client's end on the connecting thread,
// and every partner the server accepted. Asked later, a connection that
// was reset at once may already have lost its port, or its socket.
class PortNotingCalls {
 public:
  PortNotingCalls() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.clear();
    }
    previous_ = NxSetSocketCalls(&kCalls);
  }
  ~PortNotingCalls() { NxSetSocketCalls(previous_); }
  PortNotingCalls(const PortNotingCalls&) = delete;
  PortNotingCalls& operator=(const PortNotingCalls&) = delete;

  // The local port of the last connection this thread made, 0 without.
  static int TakeConnectedPort() { return std::exchange(connected_, 0); }
  static bool Accepted(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.count(port) != 0;
  }
  static size_t AcceptedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

 private:
  static const NxSocketCalls& Sys() { return NxSystemSocketCalls(); }
  static int Connect(int fd, const sockaddr* address, socklen_t length) {
    const int rc = Sys().connect(fd, address, length);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (rc == 0 && Sys().getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
      connected_ = ntohs(local.sin_port);
    }
    return rc;
  }
  static int Accept(int fd, sockaddr* address, socklen_t* length) {
    const int rc = Sys().accept(fd, address, length);
    if (rc >= 0 && address != nullptr && address->sa_family == AF_INET) {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.insert(ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
    }
    return rc;
  }
  static inline const NxSocketCalls kCalls = [] {
    NxSocketCalls calls = NxSystemSocketCalls();
    calls.connect = &Connect;
    calls.accept = &Accept;
    return calls;
  }();
  static inline thread_local int connected_ = 0;
  static inline std::mutex mutex_;
  static inline std::multiset<int> accepted_;
  const NxSocketCalls* previous_;
};

Outcome RunClient(const std::string& port, int client) {
  Outcome outcome;
  Communication* communication = nullptr;
  int rc = Communication::Connect("127.0.0.1", port.c_str(), "tcp", communication, "load", 0);
  outcome.port = PortNotingCalls::TakeConnectedPort();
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
  PortNotingCalls calls;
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

  // Up to kAtATime connects at once overflow the listen backlog: the
  // system may complete a connection for the client and then reset it
  // before the server accepted it. Such a client loses its connection at
  // its first job; every other failure is a kill.
  int complete = 0;
  int accepted = 0;
  int lostInBacklog = 0;
  for (int client = 0; client < kClients; ++client) {
    const Outcome& outcome = outcomes[static_cast<size_t>(client)];
    SCOPED_TRACE("client " + std::to_string(client) + " failure " +
                 std::to_string(outcome.failure) + " echoed " + std::to_string(outcome.echoed));
    EXPECT_EQ(outcome.wrong, 0);
    EXPECT_TRUE(outcome.connected);
    EXPECT_NE(outcome.port, 0);
    if (!outcome.connected) continue;
    if (PortNotingCalls::Accepted(outcome.port)) {
      ++accepted;
      // A client either got every echo or lost its connection on the way.
      if (outcome.failure == 0) {
        EXPECT_EQ(outcome.echoed, kJobs);
        ++complete;
      } else {
        EXPECT_LT(outcome.failure, 0);
      }
    } else {
      ++lostInBacklog;
      EXPECT_EQ(outcome.failure, ERR_NXC_DISCONNECT);
      EXPECT_EQ(outcome.echoed, 0);
    }
  }
  RecordProperty("kills", kills.load());
  RecordProperty("complete", complete);
  RecordProperty("lostInBacklog", lostInBacklog);
  EXPECT_GE(complete, accepted - kills.load());
  EXPECT_EQ(badKillResults.load(), 0);
  // The server accepted no other connections and made one process for
  // each.
  EXPECT_EQ(PortNotingCalls::AcceptedCount(), static_cast<size_t>(accepted));
  EXPECT_EQ(server->made.load(), accepted);
  EXPECT_EQ(server->ProcessCount(), 0);

  server.reset();  // ends every process; a hang here is the test runner's timeout to catch
  EXPECT_EQ(NxAllMXPipesTable()->Count(), 0u);
}

}  // namespace
