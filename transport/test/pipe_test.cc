// Multiplexed pipes over loopback: real pipe pairs, a raw partner that
// writes and reads packet bytes, properties, ids and the release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test/syslog_test.h"
#include "inc/nxevent.h"
#include "inc/nxsmpio.h"
#include "transport/socket_calls.h"
#include "transport/test/pipe_test_support.h"

namespace {

using nxtest::Ping;
using nxtest::RawPacket;
using nxtest::RawPartner;
using nxtest::TestJob;
using nxtest::WaitUntil;

// Two real pipes: one made by Connect, one by Use over the accepted side.
class PipePair {
 public:
  PipePair() {
    std::string port;
    Connection* listening = nxtest::ListeningConnection(port);
    if (listening == nullptr) return;
    rc = Communication::Connect("127.0.0.1", port.c_str(), "tcp", client, "testserver", 0);
    Connection* accepted = nullptr;
    if (rc == 0) rc = listening->Accept(accepted);
    if (rc == 0) rc = Communication::Use(accepted, server);
    Connection::FreeConnection(&listening);
  }
  ~PipePair() {
    if (client != nullptr) client->Release();
    if (server != nullptr) server->Release();
  }
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;

  Communication* client = nullptr;
  Communication* server = nullptr;
  int rc = -1;
};

class PipeTest : public ::testing::Test {
 protected:
  nxtest::TransportRunning transport_;
};

// A format-2 data job of `bytes` with the ids as packets of at most
// `chunk` data bytes, one vector each.
std::vector<std::vector<u8>> PacketsOf(u32 first, u32 second, const std::string& bytes,
                                       u32& sequence, size_t chunk = 16100) {
  std::vector<std::vector<u8>> packets;
  size_t offset = 0;
  do {
    RawPacket packet;
    packet.first = first;
    packet.second = second;
    packet.total = static_cast<u32>(bytes.size());
    packet.sequence = sequence++;
    packet.offset = static_cast<u32>(offset);
    packet.data = bytes.substr(offset, chunk);
    packets.push_back(packet.Bytes());
    offset += packet.data.size();
  } while (offset < bytes.size());
  return packets;
}

// Sends such a job packet by packet; `between` is written between two
// packets.
void WriteJob(RawPartner& partner, u32 first, u32 second, const std::string& bytes,
              u32& sequence, size_t chunk = 16100, const std::vector<u8>& between = {}) {
  const std::vector<std::vector<u8>> packets = PacketsOf(first, second, bytes, sequence, chunk);
  for (size_t i = 0; i < packets.size(); ++i) {
    partner.Write(packets[i]);
    if (!between.empty() && i + 1 < packets.size()) {
      partner.Write(between);
      ++sequence;
    }
  }
}

std::string Pattern(size_t length, u32 seed) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    text[i] = static_cast<char>(seed >> 16);
  }
  return text;
}

TEST_F(PipeTest, JobsTravelBothWaysAndRepliesFindTheirRequest) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  EXPECT_TRUE(pair.client->IsConnected());
  EXPECT_EQ(pair.client->Direction(), 1u);
  EXPECT_EQ(pair.server->Direction(), 0u);

  TestJob request(5, 7, "a request");
  ASSERT_EQ(pair.client->Send(&request, 1), 0);
  EXPECT_EQ(request.State(), NX_JOB_FINISHED);
  TestJob incoming(0, 7);
  ASSERT_EQ(pair.server->Receive(&incoming, 1), 0);
  EXPECT_EQ(incoming.Bytes(), "a request");
  EXPECT_EQ(incoming.FirstID(), 5u);

  TestJob reply(5, 7, std::string(40000, 'r'));
  TestJob answer(5, 7);
  std::thread waiter([&] { EXPECT_EQ(pair.client->Receive(&answer, 1), 0); });
  ASSERT_EQ(pair.server->Send(&reply, 1), 0);
  waiter.join();
  EXPECT_EQ(answer.Bytes(), std::string(40000, 'r'));
  EXPECT_EQ(pair.client->MessagesSent(), 1u);
  EXPECT_EQ(pair.client->MessagesReceived(), 1u);
  EXPECT_EQ(pair.client->BytesReceived(), 40000u);

  // An empty job is delivered as an empty job.
  TestJob empty(6, 7);
  ASSERT_EQ(pair.client->Send(&empty, 1), 0);
  TestJob gotEmpty(6, 7);
  ASSERT_EQ(pair.server->Receive(&gotEmpty, 1), 0);
  EXPECT_EQ(gotEmpty.Size(), 0u);
}

TEST_F(PipeTest, ReceiveWithoutBlockingRegistersNothing) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  TestJob job(9, 9);
  EXPECT_EQ(pair.server->Receive(&job, 0), ERR_NXC_WOULD_BLOCK);
  auto* pipe = static_cast<MXPipe*>(pair.server);
  NxCritSectGuard guard(pipe->ReceiveList()->Section());
  EXPECT_EQ(pipe->ReceiveList()->FirstWaiting(), nullptr);
  u16 received = 1;
  EXPECT_EQ(pair.server->HasBeenReceived(9, 9, received), 0);
  EXPECT_EQ(received, 0);
}

// A socket table that records which thread sends, and that can hold the
// next send until it is let go.
class SendWatch {
 public:
  SendWatch() {
    current_ = this;
    previous_ = NxSetSocketCalls(&kCalls);
  }
  ~SendWatch() {
    Open();
    NxSetSocketCalls(previous_);
    current_ = nullptr;
  }
  void HoldNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  // Waits until a send is held.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  std::set<std::thread::id> Senders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
  }

 private:
  static ssize_t Send(int fd, const void* b, size_t n, int f) {
    SendWatch* self = current_;
    {
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->senders_.insert(std::this_thread::get_id());
      if (self->hold_) {
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return !self->hold_; });
        self->held_ = false;
      }
    }
    return NxSystemSocketCalls().send(fd, b, n, f);
  }
  static inline SendWatch* current_ = nullptr;
  static inline const NxSocketCalls kCalls = [] {
    NxSocketCalls calls = NxSystemSocketCalls();
    calls.send = &Send;
    return calls;
  }();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
  std::set<std::thread::id> senders_;
  const NxSocketCalls* previous_ = nullptr;
};

TEST_F(PipeTest, ABlockingSendOnAnIdlePipeIsWrittenByTheCaller) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  SendWatch watch;
  TestJob job(1, 2, std::string(50000, 'b'));
  ASSERT_EQ(partner.Pipe()->Send(&job, 1), 0);
  EXPECT_EQ(watch.Senders(), std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(partner.Read(1400 * 37).size(), 1400u * 37);  // format 1: 50000 bytes in 37 MTUs
}

// The packets the partner reads: (first id, offset) of each, format 1.
std::vector<std::pair<u32, u32>> ReadPackets(RawPartner& partner, int count) {
  std::vector<std::pair<u32, u32>> order;
  for (int i = 0; i < count; ++i) {
    const std::vector<u8> bytes = partner.Read(1400);
    if (bytes.size() != 1400) break;
    Packet header;
    EXPECT_EQ(LoadPacketHeader(bytes.data(), header), 24);
    order.emplace_back(header.firstId, header.offset);
  }
  return order;
}

TEST_F(PipeTest, QueuedJobsTakeTurnsOnePacketEach) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  SendWatch watch;
  // While the first job's first packet is held in its write, two more come.
  watch.HoldNext();
  TestJob a(1, 0, std::string(2 * 1376, 'a'));
  TestJob b(2, 0, std::string(2 * 1376, 'b'));
  TestJob c(3, 0, std::string(2 * 1376, 'c'));
  ASSERT_EQ(partner.Pipe()->Send(&a, 0), 0);
  ASSERT_TRUE(watch.WaitHeld());
  ASSERT_EQ(partner.Pipe()->Send(&b, 0), 0);
  ASSERT_EQ(partner.Pipe()->Send(&c, 0), 0);
  watch.Open();
  const std::vector<std::pair<u32, u32>> expected = {{1, 0}, {2, 0}, {3, 0},
                                                     {1, 1376}, {2, 1376}, {3, 1376}};
  EXPECT_EQ(ReadPackets(partner, 6), expected);
  for (TestJob* job : {&a, &b, &c}) {
    EXPECT_EQ(job->WaitForCompletion(), 0);
    EXPECT_EQ(job->State(), NX_JOB_FINISHED);
    EXPECT_EQ(job->Size(), 2u * 1376);  // the file came back
  }
}

TEST_F(PipeTest, AJobSentInOnePieceIsNotInterrupted) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  SendWatch watch;
  watch.HoldNext();
  TestJob first(1, 0, std::string(2 * 1376, 'a'));
  TestJob whole(2, 0, std::string(3 * 1376, 'w'));
  whole.SetFlags(NX_JOB_IN_ONE_PIECE);
  ASSERT_EQ(partner.Pipe()->Send(&first, 0), 0);
  ASSERT_TRUE(watch.WaitHeld());
  ASSERT_EQ(partner.Pipe()->Send(&whole, 0), 0);
  watch.Open();
  const std::vector<std::pair<u32, u32>> expected = {{1, 0}, {2, 0}, {2, 1376}, {2, 2752},
                                                     {1, 1376}};
  EXPECT_EQ(ReadPackets(partner, 5), expected);
  EXPECT_EQ(whole.WaitForCompletion(), 0);  // the sender is done with both jobs
  EXPECT_EQ(first.WaitForCompletion(), 0);
}

TEST_F(PipeTest, AJobQueuedDuringAPingNeedsNoFurtherWakeUp) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  MXPipe* pipe = partner.Pipe();
  SendWatch watch;
  watch.HoldNext();
  pipe->SetProperty(NX_PIPE_PING_INTERVAL, nullptr, 30);
  pipe->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 1);
  ASSERT_TRUE(watch.WaitHeld());  // the ping is being written
  pipe->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 0);  // nothing wakes the sender any more
  TestJob job(4, 4, "after the ping");
  ASSERT_EQ(pipe->Send(&job, 0), 0);
  watch.Open();
  std::vector<u8> ping = partner.Read(128);
  ASSERT_EQ(ping.size(), 128u);
  Packet header;
  ASSERT_EQ(LoadPacketHeader(ping.data(), header), 28);
  EXPECT_EQ(header.type, NX_PACKET_PING);
  std::vector<u8> data = partner.Read(1400);
  ASSERT_EQ(data.size(), 1400u);
  ASSERT_EQ(LoadPacketHeader(data.data(), header), 24);
  EXPECT_EQ(header.firstId, 4u);
  EXPECT_EQ(job.WaitForCompletion(), 0);
}

TEST_F(PipeTest, TheConnectionWordIsEchoedBeforeAnyPacket) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  partner.Write({0x74, 0x68, 0x6B, 0x00});
  EXPECT_EQ(partner.Read(4), (std::vector<u8>{0x74, 0x68, 0x6B, 0x00}));
  u32 sequence = 1;
  WriteJob(partner, 3, 0, "after the word", sequence);
  TestJob job(3, 0);
  ASSERT_EQ(partner.Pipe()->Receive(&job, 1), 0);
  EXPECT_EQ(job.Bytes(), "after the word");
}

TEST_F(PipeTest, PacketsThatArriveTogetherAreEachTakenWhole) {
  // One write: no connection word (its four bytes start the first
  // packet), small jobs, a ping, a job far larger than one read takes,
  // and many small jobs behind it, so that reads end and begin in the
  // middle of headers and of data.
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  u32 sequence = 1;
  std::vector<u8> stream;
  auto append = [&](const std::vector<u8>& bytes) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  };
  std::map<u32, std::string> sent = {{1, "first"}, {2, Pattern(100000, 5)}};
  for (const auto& packet : PacketsOf(1, 0, sent[1], sequence)) append(packet);
  append(Ping(sequence++, 200).Bytes());
  for (const auto& packet : PacketsOf(2, 0, sent[2], sequence, 7000)) append(packet);
  for (u32 id = 3; id < 200; ++id) {
    sent[id] = Pattern(id * 37 % 300, id);
    for (const auto& packet : PacketsOf(id, 0, sent[id], sequence, 150)) append(packet);
  }
  // The pipe's receiver takes them in whether or not anyone waits yet.
  partner.Write(stream);
  for (const auto& [id, bytes] : sent) {
    TestJob job(id, 0);
    ASSERT_EQ(partner.Pipe()->Receive(&job, 1), 0) << id;
    EXPECT_EQ(job.Bytes() == bytes, true) << id;
  }
}

TEST_F(PipeTest, PingsOfAnyLengthBetweenPacketsAreSkipped) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  u32 sequence = 1;
  partner.Write(Ping(sequence++, 512).Bytes());
  RawPacket unknown = Ping(sequence++, 300);
  unknown.type = 7;
  partner.Write(unknown.Bytes());
  const std::string big = Pattern(1 << 20, 11);
  WriteJob(partner, 8, 0, big, sequence, 16100, Ping(0, 200).Bytes());
  TestJob job(8, 0);
  ASSERT_EQ(partner.Pipe()->Receive(&job, 1), 0);
  EXPECT_EQ(job.Bytes() == big, true);
  EXPECT_TRUE(partner.Pipe()->SendsFormat2());  // the data packets switched it
}

TEST_F(PipeTest, APingDoesNotSwitchTheFormatButADataPacketDoes) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  partner.Write(Ping(1).Bytes());
  // A format-1 job after the ping proves the ping was read.
  RawPacket old;
  old.magic = NIXOMAGIC;
  old.first = 2;
  old.total = 3;
  old.sequence = 2;
  old.data = "old";
  partner.Write(old.Bytes());
  TestJob job(2, 0);
  ASSERT_EQ(partner.Pipe()->Receive(&job, 1), 0);
  EXPECT_EQ(job.Bytes(), "old");
  EXPECT_FALSE(partner.Pipe()->SendsFormat2());
  u32 sequence = 3;
  WriteJob(partner, 3, 0, "new", sequence);
  TestJob second(3, 0);
  ASSERT_EQ(partner.Pipe()->Receive(&second, 1), 0);
  EXPECT_TRUE(partner.Pipe()->SendsFormat2());
}

TEST_F(PipeTest, ASequenceGapIsOnlyTraced) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  u32 sequence = 40;
  WriteJob(partner, 1, 0, "out of step", sequence);
  TestJob job(1, 0);
  ASSERT_EQ(partner.Pipe()->Receive(&job, 1), 0);
  EXPECT_EQ(job.Bytes(), "out of step");
}

TEST_F(PipeTest, AnUnknownMagicGetsTheOldReplyAndTheEnd) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  RawPacket strange;
  strange.magic = 0x12345678;
  partner.Write(strange.Bytes());
  const std::vector<u8> reply = partner.Read(NX_OLD_PACKET_LENGTH);
  const u8* expected = GetOldPacketForProtocolError();
  EXPECT_EQ(reply, std::vector<u8>(expected, expected + NX_OLD_PACKET_LENGTH));
  EXPECT_TRUE(partner.SeesEnd());
  EXPECT_TRUE(WaitUntil([&] { return !partner.Pipe()->IsConnected(); }));
}

// Headers that announce what the receiver must not trust: the pipe closes
// without reading or allocating what they claim.
TEST_F(PipeTest, DamagedHeadersCloseThePipe) {
  struct Case {
    const char* name;
    RawPacket packet;
  };
  std::vector<Case> cases;
  {
    RawPacket huge;
    huge.total = 0xFFFFFFFFu;
    huge.data = "x";
    cases.push_back({"total 0xFFFFFFFF", huge});
    RawPacket shortPacket;
    shortPacket.total = 10;
    shortPacket.data = "0123456789";
    shortPacket.length = 60;
    cases.push_back({"length below the minimum", shortPacket});
    RawPacket gap;
    gap.total = 10;
    gap.data = "0123456789";
    gap.gap = 200;
    gap.length = 300;
    cases.push_back({"gap past the first read", gap});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPartner partner;
    ASSERT_EQ(partner.rc, 0);
    TestJob waiting(0, 0);
    std::thread waiter([&] {
      EXPECT_EQ(partner.Pipe()->Receive(&waiting, 1), ERR_NXC_DISCONNECT);
    });
    std::vector<u8> bytes = c.packet.Bytes();
    bytes.resize(bytes.size() + 128);  // the receiver always has its first read whole
    partner.Write(bytes);
    const bool ended = partner.SeesEnd();
    EXPECT_TRUE(ended);
    if (!ended) partner.Pipe()->ForceClose();  // the waiter must not hang the test
    waiter.join();
    EXPECT_EQ(partner.Pipe()->State(), NX_COMM_CLOSED_BY_PIPE);
  }
}

TEST_F(PipeTest, ManyAnnouncedJobsAreBounded) {
  RawPartner partner;
  ASSERT_EQ(partner.rc, 0);
  // Each first packet starts a job that never completes.
  u32 sequence = 1;
  bool open = true;
  for (u32 i = 0; i <= NX_PIPE_MAX_JOBS_IN_RECEPTION && open; ++i) {
    RawPacket start;
    start.first = i + 1;
    start.total = 1000;
    start.sequence = sequence++;
    start.data = "start";
    open = partner.TryWrite(start.Bytes());
  }
  EXPECT_TRUE(partner.SeesEnd());
}

TEST_F(PipeTest, APartnerThatGoesAwayReleasesEveryWaiter) {
  std::string port;
  Connection* listening = nxtest::ListeningConnection(port);
  ASSERT_NE(listening, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The partner holds its end of the connection until it is killed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u16>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  Connection* accepted = nullptr;
  ASSERT_EQ(listening->Accept(accepted), 0);
  Connection::FreeConnection(&listening);
  Communication* pipe = nullptr;
  ASSERT_EQ(Communication::Use(accepted, pipe), 0);
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (u32 i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      TestJob job(i + 1, 0);
      if (pipe->Receive(&job, 1) == ERR_NXC_DISCONNECT) ++released;
    });
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto* mx = static_cast<MXPipe*>(pipe);
    NxCritSectGuard guard(mx->ReceiveList()->Section());
    int n = 0;
    for (CommJob* j = mx->ReceiveList()->FirstWaiting(); j != nullptr;
         j = static_cast<CommJob*>(j->GetNext())) {
      ++n;
    }
    return n == 3;
  }));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(pipe->State(), NX_COMM_CLOSED_BY_PIPE);
  TestJob late(9, 0, "late");
  EXPECT_EQ(pipe->Send(&late, 1), ERR_NXC_DISCONNECT);
  EXPECT_EQ(pipe->Receive(&late, 1), ERR_NXC_DISCONNECT);
  pipe->Release();
}

TEST_F(PipeTest, AUserCloseLeavesStateThree) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  EXPECT_EQ(pair.client->ForceClose(), 0);
  EXPECT_EQ(pair.client->State(), NX_COMM_CLOSED);
  // The server side sees the end.
  EXPECT_TRUE(WaitUntil([&] { return !pair.server->IsConnected(); }));
  EXPECT_EQ(pair.server->State(), NX_COMM_CLOSED_BY_PIPE);
  // The closed pipe's threads have ended; its state stays.
  EXPECT_TRUE(WaitUntil([&] { return !static_cast<MXPipe*>(pair.client)->HasThreads(); }));
  EXPECT_EQ(pair.client->State(), NX_COMM_CLOSED);
  char name[16];
  EXPECT_EQ(pair.client->NamePartner(name, sizeof name), ERR_NXC_INVALID_PARAM);
  EXPECT_STREQ(name, "???");
}

TEST_F(PipeTest, ReleaseCountsThenRemovesAndDeletes) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  NxAllMXPipes* table = NxAllMXPipesTable();
  const u32 before = table->Count();
  {
    NxCritSectGuard guard(NxAllMXPipesSection());
    pair.client->SetReferenceCount(2);
  }
  EXPECT_EQ(pair.client->Release(), 0);
  EXPECT_EQ(table->Count(), before);
  EXPECT_EQ(pair.client->ReferenceCount(), 1u);
  EXPECT_EQ(pair.client->Release(), 0);  // deleted
  pair.client = nullptr;
  EXPECT_EQ(table->Count(), before - 1);
}

TEST_F(PipeTest, PropertiesAndTheirBounds) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  Communication* pipe = pair.client;
  // Keep-alive 65536 is off: the sleeping keep-alive thread is not woken;
  // a value whose low 16 bits are set wakes it at once.
  NxKeepAliveThread* keepAlive = NxKeepAlive();
  ASSERT_EQ(keepAlive->Wakeups(), 0u);
  pipe->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 65536);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to wake, were it woken
  EXPECT_EQ(keepAlive->Wakeups(), 0u);
  pipe->SetProperty(NX_PIPE_KEEP_ALIVE, nullptr, 1);
  EXPECT_TRUE(WaitUntil([&] { return keepAlive->Wakeups() == 1; }, 5));
  struct Case {
    u32 id;
    u32 value;
    u32 stored;
  } cases[] = {
      {NX_PIPE_MAX_PACKET, 70000, 65280}, {NX_PIPE_MAX_PACKET, 16128, 16128},
      {NX_PIPE_MIN_PACKET, 10, 128},      {NX_PIPE_MIN_PACKET, 20000, 16128},
      {NX_PIPE_MIN_PACKET, 256, 256},     {NX_PIPE_MAX_PACKET, 100, 256},
      {NX_PIPE_KEEP_ALIVE, 65536, 0},     {NX_PIPE_KEEP_ALIVE, 0x10002, 2},
      {NX_PIPE_KEEP_ALIVE, 0, 0},         {NX_PIPE_PING_INTERVAL, 3000, 3000},
      {NX_PIPE_CLOSE_TIMEOUT, 10000, 10000}, {NX_PIPE_FORMAT2, 5, 1},
      {NX_PIPE_FORMAT2, 0, 0},            {NX_PIPE_DICTIONARY, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "property " << c.id << " = " << c.value);
    EXPECT_EQ(pipe->SetProperty(c.id, nullptr, c.value), 0);
    u32 value = 12345;
    EXPECT_EQ(pipe->GetProperty(c.id, nullptr, value), 0);
    EXPECT_EQ(value, c.stored);
  }
  u32 value = 0;
  for (u32 id : {NX_PIPE_PRIORITY, NX_PIPE_TRACE_KEEP_ALIVE, NX_PIPE_ASYNC_ID, 10u, 0u}) {
    EXPECT_EQ(pipe->GetProperty(id, nullptr, value), ERR_NX_NOT_IMPL) << id;
  }
  EXPECT_EQ(pipe->SetProperty(11, nullptr, 1), ERR_NX_NOT_IMPL);
}

TEST_F(PipeTest, NextIdSkipsZeroAndTheAsyncId) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  Communication* pipe = pair.client;
  EXPECT_EQ(pipe->NextID(), 1u);
  EXPECT_EQ(pipe->NextID(), 2u);
  EXPECT_EQ(pipe->NextID(), 3u);
  pipe->SetProperty(NX_PIPE_ASYNC_ID, nullptr, 5);
  EXPECT_EQ(pipe->AsyncID(), 5u);
  EXPECT_EQ(pipe->NextID(), 4u);
  EXPECT_EQ(pipe->NextID(), 2u);  // the counter reached the async id
  EXPECT_EQ(pipe->NextID(), 3u);
  // With async id 65535 that id is never handed out.
  pipe->SetProperty(NX_PIPE_ASYNC_ID, nullptr, 65535);
  std::set<u32> seen;
  for (int i = 0; i < 70000; ++i) seen.insert(pipe->NextID());
  EXPECT_EQ(seen.count(65535u), 0u);
  EXPECT_EQ(seen.count(0u), 0u);
}

}  // namespace

namespace {

// Many callers share one pipe to an echo partner: every reply comes back to
// the caller that asked, whole.
TEST_F(PipeTest, EightCallersThroughOnePipeToAnEchoPartner) {
  constexpr int kCallers = 8;
#if defined(__SANITIZE_THREAD__)
  constexpr int kJobsEach = 25;  // the race detector runs every access many times slower
#else
  constexpr int kJobsEach = 50;  // enough to interleave every caller many times
#endif
  constexpr u32 kLargest = 300 * 1024;
  const std::string source = Pattern(2 * kLargest, 99);
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  // As after a login: the client sends format 2, and its first packet
  // switches the server too.
  pair.client->SetProperty(NX_PIPE_FORMAT2, nullptr, 1);
  std::atomic<int> echoed{0};
  std::vector<std::thread> echoes;
  for (int i = 0; i < 4; ++i) {
    echoes.emplace_back([&] {
      for (;;) {
        TestJob request(0, 7);
        if (pair.server->Receive(&request, 1) != 0) return;
        // The request's bytes go back as they came.
        TestJob reply(request.FirstID(), 7);
        reply.SetData(request.TakeData());
        if (pair.server->Send(&reply, 1) != 0) return;
        ++echoed;
      }
    });
  }
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      u32 seed = 1234u + static_cast<u32>(c);
      for (int j = 0; j < kJobsEach; ++j) {
        seed = seed * 1103515245u + 12345u;
        const std::string bytes = source.substr(seed % kLargest, (seed >> 8) % (kLargest + 1));
        const u32 id = pair.client->NextID();
        TestJob request(id, 7, bytes);
        if (pair.client->Send(&request, 1) != 0) return;
        TestJob reply(id, 7);
        if (pair.client->Receive(&reply, 1) != 0) return;
        const u32 sent = request.Data()->CheckSum(0, 0xFFFFFFFFu, nullptr);
        if (reply.Size() == bytes.size() &&
            reply.Data()->CheckSum(0, 0xFFFFFFFFu, nullptr) == sent && reply.FirstID() == id) {
          ++good;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(good.load(), kCallers * kJobsEach);
  pair.client->Release();
  pair.client = nullptr;
  for (std::thread& echo : echoes) echo.join();  // released by the closed pipe
  // An echo counts its reply after sending it, so the count is read only
  // once every echo has ended: a caller can hold its reply first.
  EXPECT_EQ(echoed.load(), kCallers * kJobsEach);
  pair.server->Release();
  pair.server = nullptr;
  EXPECT_EQ(NxAllMXPipesTable()->Count(), 0u);
}

}  // namespace

namespace {

// Collects the pipe traces while a test looks.
class TraceCollector : public NxEventListener {
 public:
  void Notify(const NxEvent* event) override {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(event->GetMessageText());
  }
  static std::mutex mutex;
  static std::vector<std::string> texts;
};
std::mutex TraceCollector::mutex;
std::vector<std::string> TraceCollector::texts;

TEST_F(PipeTest, TheDebugDumpNamesEveryPipeAndItsJobs) {
  PipePair pair;
  ASSERT_EQ(pair.rc, 0);
  TestJob waiting(4, 9);
  std::thread waiter([&] { EXPECT_EQ(pair.server->Receive(&waiting, 1), 0); });
  auto* server = static_cast<MXPipe*>(pair.server);
  ASSERT_TRUE(WaitUntil([&] {
    NxCritSectGuard guard(server->ReceiveList()->Section());
    return server->ReceiveList()->FirstWaiting() != nullptr;
  }));
  smp_debug* debugger = GetDebugger();
  ASSERT_NE(debugger, nullptr);
  const u32 mask = debugger->GetMask();
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  ASSERT_NE(dispatcher, nullptr);
  static TraceCollector* collector = [dispatcher] {
    auto* made = new TraceCollector();  // the dispatcher keeps it
    dispatcher->RegisterListener(NxEVENT_ALL, NxDebugEventType(0x400000u), made);
    return made;
  }();
  (void)collector;
  {
    std::lock_guard<std::mutex> lock(TraceCollector::mutex);
    TraceCollector::texts.clear();
  }
  debugger->SetMask(mask | 0x400000u);
  Communication::_Debug();
  debugger->SetMask(mask);
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(TraceCollector::mutex);
    texts = TraceCollector::texts;
  }
  // The pipes' own threads (their senders starting) may trace under the
  // same mask meanwhile: the dump is there, whatever came before it.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "cur. number of MXP: 2"), texts.end());
  int pipes = 0;
  bool waitingShown = false;
  for (const std::string& text : texts) {
    pipes += text.rfind("MXPipe[", 0) == 0;
    waitingShown |= text.find("waiting:   [4/9, 0:running]") != std::string::npos;
  }
  EXPECT_EQ(pipes, 2);
  EXPECT_TRUE(waitingShown);
  TestJob answer(4, 9, "done");
  ASSERT_EQ(pair.client->Send(&answer, 1), 0);
  waiter.join();
}

}  // namespace
