/*
 * Runs the batch pinger over an in-process fake network and, in a second fixture, over the real
 * loopback. A test hands pingbatch a null-terminated host array and two result arrays, then
 * compares the results with the packets the fake recorded and the text captured from stderr.
 * Sockets and batch state belong to the process, so both fixtures call mping_reset_sockets before
 * a test body runs. The live tests skip themselves where a raw ICMP socket cannot be opened.
 */
#include "icmp/wrenlo/mping.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "icmp/wrenlo/test/fake_net.h"

namespace {

using wrenlo_test::Answer;
using wrenlo_test::FakeNet;

// A host list as pingbatch takes it.
class HostList {
 public:
  // The pointers are taken only after the strings have reached their final place in texts_,
  // because a short string keeps its characters inside the string object. Changing texts_ later,
  // or copying a HostList, would leave pointers into the wrong storage.
  explicit HostList(std::vector<std::string> hosts) : texts_(std::move(hosts)) {
    for (std::string& t : texts_) pointers_.push_back(t.data());
    // pingbatch is given no host count, so this null is what ends the list.
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Every batch test runs over the fake network with the batch's sockets
// forgotten before and after.
class BatchOverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    mping_reset_sockets();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    log_ = testing::internal::GetCapturedStderr();
    mping_reset_sockets();
  }
  // Returns what was written to stderr since SetUp or the previous call. Google Test allows one
  // stderr capture at a time, so the running one is ended and a new one started, which also leaves
  // TearDown a capture to end. Take the text once and search it several times, since a second call
  // no longer contains it.
  std::string Log() {
    log_ = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return log_;
  }
  // As a member it outlives TearDown, so the last socket reset still runs with the fake in place.
  FakeNet net_;
  std::string log_;
};

TEST_F(BatchOverFake, PacketCountsAndPayloadLengthsAreBounded) {
  struct Case {
    int npackets;
    int datalen;
    int requests;
    size_t messageLength;
  };
  // Counts of 0 and -4 both become 5, and 20 is cut to 15. Lengths 0 and -1 become 16, and 10000
  // is cut to 4096. Each message is 24 bytes longer than its payload, so the 40 of the last case
  // is 24 + 16.
  const Case cases[] = {{0, 0, 5, 24 + 16}, {20, 10000, 15, 24 + 4096}, {3, 100, 3, 24 + 100}, {-4, -1, 5, 40}};
  for (const Case& c : cases) {
    // A fresh fake for each case, so SentTo counts this case's requests alone.
    FakeNet net;
    HostList hosts({"127.0.0.1", "::1"});
    // The 9s differ from the expected 0 and 3, so an element that pingbatch never wrote fails the
    // test.
    int loss[2] = {9, 9};
    int avg[2] = {9, 9};
    ASSERT_EQ(pingbatch(hosts.get(), c.npackets, c.datalen, loss, avg), 0);
    EXPECT_EQ(net.SentTo("127.0.0.1"), c.requests) << c.npackets;
    EXPECT_EQ(net.SentTo("::1"), c.requests) << c.npackets;
    for (const auto& p : net.Sent()) EXPECT_EQ(p.bytes.size(), c.messageLength);
    EXPECT_EQ(loss[0], 0);
    EXPECT_EQ(loss[1], 0);
    EXPECT_EQ(avg[0], 3);  // the fake network's latency
    mping_reset_sockets();
  }
}

TEST_F(BatchOverFake, SequenceNumbersNameSlotAndTransmission) {
  HostList hosts({"127.0.0.1", "127.0.0.1", "::1"});
  int loss[3];
  int avg[3];
  ASSERT_EQ(pingbatch(hosts.get(), 2, 16, loss, avg), 0);
  std::vector<int> sequences;
  // Bytes 6 and 7 of an ICMP echo header carry the sequence number, high byte first.
  for (const auto& p : net_.Sent()) sequences.push_back((p.bytes[6] << 8) | p.bytes[7]);
  // The number is slot * 16 + transmission: slot 2 sends 2 * 16 + 0 = 32 and then 33. The order
  // shows that every host gets its first request before any gets its second. With at most 15
  // transmissions, 16 numbers per slot never run into the next slot.
  EXPECT_EQ(sequences, (std::vector<int>{0, 16, 32, 1, 17, 33}));
  // 8 is the echo request type of ICMP and 128 that of ICMPv6, so slot 2 went out as IPv6.
  EXPECT_EQ(net_.Sent()[0].bytes[0], 8);
  EXPECT_EQ(net_.Sent()[2].bytes[0], 128);
  EXPECT_EQ(net_.Sent()[2].fd, FakeNet::kFd6);
  // The cast lets the sum wrap, so an ident of 65535 pairs with an ident6 of 0.
  EXPECT_EQ(ident6, static_cast<uint16_t>(ident + 1));
  // "MORDANE mping" is the payload.
  EXPECT_EQ(std::string(net_.Sent()[0].bytes.begin() + 24, net_.Sent()[0].bytes.begin() + 37), "MORDANE mping");
}

TEST_F(BatchOverFake, LossAveragesAndTheMarksOfBadHosts) {
  net_.Answers("10.0.0.2", Answer::kNone);
  net_.Answers("10.0.0.3", Answer::kOtherSender);
  net_.Answers("10.0.0.4", Answer::kTwice);
  net_.SetLatency(7);
  HostList hosts({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "nowhere.invalid", ""});
  int loss[6];
  int avg[6];
  // Two hosts cannot be resolved, yet the batch succeeds because others can; their slots carry the
  // mark -3 instead.
  ASSERT_EQ(pingbatch(hosts.get(), 4, 16, loss, avg), 0);
  EXPECT_EQ(loss[0], 0);
  EXPECT_EQ(avg[0], 7);
  EXPECT_EQ(loss[1], 100);
  EXPECT_EQ(avg[1], -1);
  EXPECT_EQ(loss[2], 100);  // a broadcast answer is not the host's
  EXPECT_EQ(resultarray[2].ndiffhost, 4);
  EXPECT_EQ(loss[3], 0);    // the second replies count as duplicates only
  EXPECT_EQ(resultarray[3].nreceived, 4);
  // Four requests answered twice give eight replies: four count as received and four as
  // duplicates. Counting all eight as received would push the loss below zero.
  EXPECT_EQ(resultarray[3].ndups, 4);
  EXPECT_EQ(loss[4], -3);   // not resolvable
  EXPECT_EQ(avg[4], -3);
  EXPECT_EQ(loss[5], -3);   // empty
  EXPECT_EQ(net_.SentTo("10.0.0.1"), 4);
  std::string log = Log();
  EXPECT_NE(log.find("possible ping to broadcast address\n"), std::string::npos);
  EXPECT_NE(log.find("received DUP icmpping from host 10.0.0.4\n"), std::string::npos);
  EXPECT_NE(log.find("DEBUG: ping i - 4, INCORRECT VALUE"), std::string::npos);
}

TEST_F(BatchOverFake, BatchSizeLimitsOfBothKindsOfEntry) {
  EXPECT_EQ(get_BatchSize(), 1024);
  std::vector<std::string> many(1024, "127.0.0.1");
  HostList full(many);
  std::vector<int> loss(1024, 9);
  std::vector<int> avg(1024, 9);
  ASSERT_EQ(pingbatch(full.get(), 1, 16, loss.data(), avg.data()), 0);
  EXPECT_EQ(net_.SentTo("127.0.0.1"), 1024);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(loss[static_cast<size_t>(i)], 0) << i;

  many.push_back("127.0.0.1");
  HostList over(many);
  const size_t sentBefore = net_.Sent().size();
  // The result vectors still hold 1024 elements, so the 1025th host has to be refused before any
  // result is written.
  EXPECT_EQ(pingbatch(over.get(), 1, 16, loss.data(), avg.data()), -2);
  EXPECT_EQ(net_.Sent().size(), sentBefore);  // nothing is sent
  EXPECT_NE(Log().find("mping: Error- number of hosts exceeds MAX 1024\n"), std::string::npos);

  // Slots and prepared batches stay inside the 1024 slots.
  EXPECT_EQ(prepbatch(0x7f000001, 1025), -1);
  EXPECT_EQ(prepbatch(0x7f000001, 0), -1);
  // Here the number is a slot index and not a count, so 1024 is already outside and 1023 is the
  // last one accepted.
  EXPECT_EQ(setup_sockaddr(1024, "127.0.0.1"), -1);
  EXPECT_EQ(setup_sockaddr(-1, "127.0.0.1"), -1);
  EXPECT_EQ(setup_sockaddr(1023, "127.0.0.1"), 0);
}

TEST_F(BatchOverFake, OnlyUnresolvableHostsLeaveTheResultsUntouched) {
  HostList hosts({"nowhere.invalid", "also.invalid"});
  int loss[2] = {11, 12};
  int avg[2] = {13, 14};
  // Unlike a batch with some bad hosts, one with no resolvable host returns -1 and does not even
  // write the -3 marks.
  EXPECT_EQ(pingbatch(hosts.get(), 2, 16, loss, avg), -1);
  EXPECT_EQ(loss[0], 11);
  EXPECT_EQ(loss[1], 12);
  EXPECT_EQ(avg[0], 13);
  EXPECT_EQ(avg[1], 14);
  EXPECT_TRUE(net_.Sent().empty());
}

TEST_F(BatchOverFake, SocketsThatCannotBeOpenedFailTheBatch) {
  // SetUp has dropped earlier sockets, so the batch must open new ones and meets the failure.
  net_.FailSockets();
  HostList hosts({"127.0.0.1"});
  int loss[1];
  int avg[1];
  EXPECT_EQ(pingbatch(hosts.get(), 1, 16, loss, avg), -2);
}

TEST_F(BatchOverFake, SweepOfOneAddressAndBadArguments) {
  // The sweep prints its result line on stdout and its complaints on stderr, so the two are
  // captured separately.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ping_sweep("127.0.0.1", "32", 1, 16), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "127.0.0.1 OK 3 msec\n");
  EXPECT_EQ(net_.SentTo("127.0.0.1"), 1);
  // Bad arguments end the call, not the process.
  EXPECT_EQ(ping_sweep("255.255.255.255", "32", 1, 16), -1);
  EXPECT_EQ(ping_sweep("bad", "32", 1, 16), -1);
  EXPECT_EQ(ping_sweep("127.0.0.1", "0", 1, 16), -1);
  EXPECT_EQ(ping_sweep("127.0.0.1", "33", 1, 16), -1);
  EXPECT_EQ(ping6_sweep("::1", "128", 1, 16), -1);
  std::string log = Log();
  EXPECT_NE(log.find("Invalid startip 255.255.255.255\n"), std::string::npos);
  EXPECT_NE(log.find("Invalid subnet (should be 1-32)\n"), std::string::npos);
  EXPECT_NE(log.find("ping6_sweep() not implemented yet\n"), std::string::npos);
}

TEST_F(BatchOverFake, Concurrent_BatchesFromTwoThreadsDoNotMix) {
  // The batch state is process-wide; two callers are served one after the other.
  net_.Answers("10.0.0.9", Answer::kNone);
  // The two lists hold the same hosts in opposite order, so results that leaked from one batch
  // into the other would show a 0 where 100 is expected, or the reverse.
  int lossA[2] = {};
  int lossB[2] = {};
  int avgA[2] = {};
  int avgB[2] = {};
  // Starts at a value the checks reject, so a thread that never stored its return code is noticed.
  // Everything is read after both joins.
  int rcA = 1;
  int rcB = 1;
  std::thread a([&] {
    HostList hosts({"10.0.0.1", "10.0.0.9"});
    rcA = pingbatch(hosts.get(), 3, 16, lossA, avgA);
  });
  std::thread b([&] {
    HostList hosts({"10.0.0.9", "10.0.0.1"});
    rcB = pingbatch(hosts.get(), 3, 16, lossB, avgB);
  });
  a.join();
  b.join();
  EXPECT_EQ(rcA, 0);
  EXPECT_EQ(rcB, 0);
  EXPECT_EQ(lossA[0], 0);
  EXPECT_EQ(lossA[1], 100);
  EXPECT_EQ(lossB[0], 100);
  EXPECT_EQ(lossB[1], 0);
}

// Live batches over loopback: root only.
class BatchLive : public ::testing::Test {
 protected:
  void SetUp() override {
    mping_reset_sockets();
    testing::internal::CaptureStderr();
    int fd = open_icmp_socket(AF_INET);
    close_icmp_socket(fd);
    if (fd < 0) {
      testing::internal::GetCapturedStderr();
      GTEST_SKIP() << "raw ICMP sockets cannot be opened here (not root)";
    }
  }
  void TearDown() override {
    // A skip in SetUp has already ended the capture, and TearDown still runs after it, so there
    // would be nothing left to end.
    if (!IsSkipped()) testing::internal::GetCapturedStderr();
  }
};

TEST_F(BatchLive, LoopbackOfBothFamiliesAnswersEveryRequest) {
  HostList hosts({"127.0.0.1", "::1"});
  int loss[2] = {-9, -9};
  int avg[2] = {-9, -9};
  ASSERT_EQ(pingbatch(hosts.get(), 2, 56, loss, avg), 0);
  EXPECT_EQ(loss[0], 0);
  EXPECT_EQ(loss[1], 0);
  // Averages are whole milliseconds, so a fast loopback may give 0. The starting -9 and the -1 of
  // a silent host both fail this check.
  EXPECT_GE(avg[0], 0);
  EXPECT_GE(avg[1], 0);
}

TEST_F(BatchLive, TwoHundredFiftySixSlotsAllAnswer) {
  std::vector<std::string> many;
  // Even slots are IPv4 and odd ones IPv6. The highest sequence number is 255 * 16 + 1 = 4081, so
  // replies must be matched on both of its bytes.
  for (int i = 0; i < 256; ++i) many.push_back(i % 2 ? "::1" : "127.0.0.1");
  HostList hosts(many);
  std::vector<int> loss(256, -9);
  std::vector<int> avg(256, -9);
  ASSERT_EQ(pingbatch(hosts.get(), 2, 16, loss.data(), avg.data()), 0);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(loss[i], 0) << "slot " << i;
    EXPECT_GE(avg[i], 0) << "slot " << i;
  }
}

}  // namespace
