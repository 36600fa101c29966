// Keep-alive with short intervals, and the transport's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test/syslog_test.h"
#include "transport/test/pipe_test_support.h"

namespace {

using nxtest::Ping;
using nxtest::RawPartner;
using nxtest::TestJob;
using nxtest::WaitUntil;

// Each test gets its own running transport from the member, which is built before the constructor
// body runs and destroyed after the destructor body. The close control is set to 2 on both sides,
// so a test that sets it to 0 cannot change how the next one behaves.
class KeepAliveTest : public ::testing::Test {
 protected:
  KeepAliveTest() { ControlSocketCloseWhenDebugging(2); }
  ~KeepAliveTest() override { ControlSocketCloseWhenDebugging(2); }
  nxtest::TransportRunning transport_;
};

// The interval and timeout, both in milliseconds, go in before keep-alive is switched on.
// Switching it on wakes the keep-alive thread, which would otherwise start its watch with other
// values than the test's. A timeout of 0 leaves a silent partner connected, as the first test
// below relies on.
void KeepAliveOn(MXPipe* pipe, u32 pingInterval, u32 closeTimeout) {
  pipe->SetProperty(NX_PIPE_PING_INTERVAL, nullptr, pingInterval);
  pipe->SetProperty(NX_PIPE_CLOSE_TIMEOUT, nullptr, closeTimeout);
  pipe->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 1);
}

// Counts the pings the partner receives within the time.
int CountPings(RawPartner& partner, std::chrono::milliseconds window) {
  int pings = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<u8> bytes = partner.Read(128, 1);
    // A short or empty read is no ping; the loop goes round and looks at the deadline again.
    if (bytes.size() != 128) continue;
    Packet header;
    // Only a format-2 header loads as 28 bytes. A format-1 header gives 24 and an unknown magic 0,
    // so neither can be counted as a ping.
    if (LoadPacketHeader(bytes.data(), header) == 28 && header.type == NX_PACKET_PING) ++pings;
  }
  return pings;
}

TEST_F(KeepAliveTest, AnIdlePipePingsAboutOncePerInterval) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  NxKeepAliveThread* thread = NxKeepAlive();
  KeepAliveOn(partner.Pipe(), 100, 0);
  // The counter belongs to the thread and not to this pipe, so only its growth during the window
  // is compared.
  const u32 wakeupsBefore = thread->Wakeups();
  const int pings = CountPings(partner, std::chrono::milliseconds(1500));
  const u32 wakeups = thread->Wakeups() - wakeupsBefore;
  // 15 intervals: about 15 pings and about 45 looks, with room for a busy machine.
  EXPECT_GE(pings, 3);
  // 1500 ms at one ping per 100 ms makes 15; two more are allowed for the edges of the window.
  EXPECT_LE(pings, 17);
  EXPECT_GE(wakeups, 8u);
  EXPECT_LE(wakeups, 80u);
  // The partner has answered nothing for 15 intervals, yet with a close timeout of 0 the pipe
  // stays open.
  EXPECT_TRUE(partner.Pipe()->IsConnected());
}

TEST_F(KeepAliveTest, ASilentPartnerIsClosedAndEveryWaiterReleased) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  RecordingSink sink;
  MXPipe* pipe = partner.Pipe();
  // The closing message is expected to carry the word "dictionary", which the search in the sink's
  // entries below looks for.
  pipe->SetProperty(NX_PIPE_DICTIONARY, nullptr, 1);
  TestJob waiting(3, 3);
  // Nobody ever sends job 3/3, so this blocking Receive can return only because the pipe closes,
  // and then it must report the disconnect.
  std::thread waiter([&] { EXPECT_EQ(pipe->Receive(&waiting, 1), ERR_NXC_DISCONNECT); });
  // Taken before keep-alive starts, so the measured time covers the whole silence.
  const auto start = std::chrono::steady_clock::now();
  KeepAliveOn(pipe, 100, 400);
  EXPECT_TRUE(WaitUntil([&] { return !pipe->IsConnected(); }, 10));
  waiter.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound lies 100 ms under the close timeout of 400; it shows that the pipe waited and
  // did not close at the first unanswered ping.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // This state tells a close by the pipe itself from one by the user, where ForceClose leaves
  // NX_COMM_CLOSED.
  EXPECT_EQ(pipe->State(), NX_COMM_CLOSED_BY_PIPE);
  bool noticed = false;
  for (const auto& entry : sink.entries) {
    noticed |= entry.second.find("KeepAlive: close connection for tcp:127.0.0.1 dictionary") !=
               std::string::npos;
  }
  EXPECT_TRUE(noticed);
}

TEST_F(KeepAliveTest, WithoutCloseAllowedThePipeStaysAndIsNoLongerWatched) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  // With 0 the timeout may not close the connection. The fixture's destructor puts 2 back.
  ControlSocketCloseWhenDebugging(0);
  MXPipe* pipe = partner.Pipe();
  KeepAliveOn(pipe, 100, 300);
  // Starts at 1 so that the wait cannot succeed before GetProperty has really delivered a 0.
  u32 active = 1;
  EXPECT_TRUE(WaitUntil([&] {
    pipe->GetProperty(NX_PIPE_KEEP_ALIVE, nullptr, active);
    return active == 0;
  }, 10));
  // Keep-alive has switched itself off after the timeout, but the connection must have survived
  // it.
  EXPECT_TRUE(pipe->IsConnected());
}

TEST_F(KeepAliveTest, APartnerThatOnlyPingsIsNeverClosed) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  MXPipe* pipe = partner.Pipe();
  KeepAliveOn(pipe, 100, 400);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // A ping goes out about every 50 ms, well inside the 400 ms timeout, for more than three
  // timeouts in a row. No data packet is sent, so the pings alone must count as a sign of life.
  for (u32 sequence = 1; std::chrono::steady_clock::now() < end; ++sequence) {
    partner.Write(Ping(sequence).Bytes());
    partner.Read(128, 0);  // drain the pipe's own pings now and then
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(pipe->IsConnected());
}

// Uses no fixture, because the transport must be down at the beginning. An argument of 1 adds a
// start and 0 takes one back: the count goes 1, 2, 1, and the table and thread still exist; at 0
// both are gone.
TEST(TransportStart, StartsAreCounted) {
  EXPECT_EQ(NxAllMXPipesTable(), nullptr);
  ___NxCommContext(1);
  ___NxCommContext(1);
  ___NxCommContext(0);
  EXPECT_NE(NxAllMXPipesTable(), nullptr);
  EXPECT_NE(NxKeepAlive(), nullptr);
  ___NxCommContext(0);
  EXPECT_EQ(NxAllMXPipesTable(), nullptr);
  EXPECT_EQ(NxKeepAlive(), nullptr);
}

TEST(TransportStart, ThreadsConnectingFirstAtOnceStartItOnce) {
  std::string port;
  Connection* listening = nxtest::ListeningConnection(port);
  ASSERT_NE(listening, nullptr);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes only its own slot and no lock is needed.
  std::vector<Communication*> pipes(kThreads, nullptr);
  std::vector<NxKeepAliveThread*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The counter works as a starting gate: no thread connects until all four have arrived,
      // which makes the first starts collide.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Nobody accepts these connections; the listening socket's backlog is enough for a TCP
      // connect to complete.
      EXPECT_EQ(Communication::Connect("127.0.0.1", port.c_str(), "tcp", pipes[i], nullptr, 0), 0);
      seen[i] = NxKeepAlive();
    });
  }
  for (std::thread& t : threads) t.join();
  // The same pointer in every slot means that the racing callers ended up with one keep-alive
  // thread.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_EQ(NxAllMXPipesTable()->Count(), static_cast<u32>(kThreads));
  for (Communication* pipe : pipes) {
    if (pipe != nullptr) pipe->Release();
  }
  Connection::FreeConnection(&listening);
  // Connect started the transport by itself, so the test has to stop it. One call is enough for
  // four connects, and it comes after the pipes are released.
  Communication::DeInit();
  EXPECT_EQ(NxKeepAlive(), nullptr);
}

TEST(TransportStart, ConnectErrorsAndEmptyUse) {
  nxtest::TransportRunning transport;
  // A non-null marker that is never dereferenced; it shows that a failed Connect sets the result
  // to null.
  Communication* out = reinterpret_cast<Communication*>(1);
  EXPECT_EQ(Communication::Connect("127.0.0.1", nxtest::FreePort().c_str(), "tcp", out, nullptr,
                                   0),
            ERR_NXC_NO_PARTNER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Communication::Connect(nullptr, "1", "tcp", out, nullptr, 0), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(Communication::Use(nullptr, out), 0);
  EXPECT_EQ(out, nullptr);
  sockaddr* address = nullptr;
  Protocol* protocol = nullptr;
  EXPECT_EQ(Communication::Resolve("127.0.0.1", "6001", "udp", address, protocol),
            ERR_NXC_PROTOCOL_UNAVAILABLE);
  // 70001 is above 65535, the largest TCP port.
  EXPECT_EQ(Communication::Resolve("127.0.0.1", "70001", "tcp", address, protocol),
            ERR_NXC_SERVICE);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(Communication::SetDefaultTimeout(nullptr, 5), ERR_NXC_INACTIVE);
  // A plain Communication without a connection must answer every call with an error or a fixed
  // value.
  Communication bare;
  EXPECT_FALSE(bare.IsConnected());
  EXPECT_EQ(bare.Send(nullptr, 0), ERR_NXC_INACTIVE);
  EXPECT_EQ(bare.GetStat(), 1);
  EXPECT_STREQ(bare.NamePartnersHost(), "not connected");
  EXPECT_EQ(Communication::SetDefaultTimeout(&bare, 0), ERR_NXC_INACTIVE);
}

TEST(TransportStart, APipeKnowsItsPartner) {
  nxtest::TransportRunning transport;
  std::string port;
  Connection* listening = nxtest::ListeningConnection(port);
  ASSERT_NE(listening, nullptr);
  Communication* client = nullptr;
  ASSERT_EQ(Communication::Connect("localhost", port.c_str(), "tcp", client, nullptr, 0), 0);
  // The pipe was connected by the name "localhost" but is recognised by the numeric address, so
  // the match does not depend on the text given to Connect.
  EXPECT_EQ(client->IsMyPartner("127.0.0.1", port.c_str(), "tcp"), 1);
  EXPECT_EQ(client->IsMyPartner("127.0.0.2", port.c_str(), "tcp"), 0);  // same port, other host
  EXPECT_EQ(client->IsMyPartner("127.0.0.1", "1", "tcp"), 0);
  char name[64];
  ASSERT_EQ(client->NamePartner(name, sizeof name), 0);
  EXPECT_EQ(std::string(name), port + "@127.0.0.1/tcp");
  EXPECT_EQ(Communication::SetDefaultTimeout(client, 0), 0);
  // A default timeout of 0 is accepted but kept as 1.
  EXPECT_EQ(client->GetConnection()->ReceivingSocket()->DefaultTimeout(), 1);
  client->Release();
  Connection::FreeConnection(&listening);
}

}  // namespace
