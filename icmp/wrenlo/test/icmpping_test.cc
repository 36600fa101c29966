/*
 * Checks the ICMP layer at three levels. Byte-exact tests cover request building, checksum and
 * time arithmetic; tests on FakeNet cover sending, name lookup and waiting under a simulated
 * clock; and the IcmpLive tests exchange real packets with the loopback addresses, skipping
 * themselves where raw sockets cannot be opened. A last test forks a child without privileges to
 * see the opening of a socket refused. The FakeNet object must be created before the calls it is
 * to intercept.
 */
#include "icmp/wrenlo/icmpping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icmp/wrenlo/test/fake_net.h"

namespace {

using wrenlo_test::Answer;
using wrenlo_test::FakeNet;

using Bytes = std::vector<unsigned char>;

// Reads two digits per byte; a single digit left at the end is ignored.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// 13 characters of text without a terminator, then three zero bytes.
Bytes Payload16() {
  Bytes p(16, 0);
  std::memcpy(p.data(), "MORDANE mping", 13);
  return p;
}

TEST(IcmpRequest, Ipv4GoldenBytesWithTheClockOfTheSend) {
  FakeNet net;  // its clock starts at 1700000000 s
  net.Answers("127.0.0.1", Answer::kNone);
  Bytes payload = Payload16();
  // The host text is given, so the numeric address argument stays 0.
  ASSERT_EQ(send_icmp4_pkt(FakeNet::kFd4, "127.0.0.1", 0, payload.data(), 16, 0x1234, 0x0102), 0);
  ASSERT_EQ(net.Sent().size(), 1u);
  // type 8, code 0, checksum, identifier as stored (little-endian), sequence
  // in network order, the send time, the payload.
  EXPECT_EQ(net.Sent()[0].bytes,
            FromHex("08000ab43412010200f153650000000000000000000000004d4f5244414e45206d70696e67000000"));
  EXPECT_EQ(net.Sent()[0].to, "127.0.0.1");
}

TEST(IcmpRequest, Ipv6CarriesNoChecksumAndANetworkOrderIdentifier) {
  // In the expected bytes the seconds 0x6553f100 appear as 00f15365 and the microseconds 0x1e240
  // as 40e20100, both little-endian, so these literals hold for a little-endian host with 8-byte
  // time fields.
  const timeval now{1700000000, 123456};
  Bytes payload = Payload16();
  Bytes out(ICMPPING_PACKET_SIZE);
  // 40 bytes: 8 of ICMP header, 16 of send time, 16 of payload.
  ASSERT_EQ(icmpping_build_request(AF_INET6, out.data(), payload.data(), 16, 0x1234, 0x0102, &now), 40);
  out.resize(40);
  // The checksum field stays zero because the kernel fills it in for ICMPv6 raw sockets. The two
  // adjacent literals join into one string, so the split in the middle of a byte does no harm.
  EXPECT_EQ(out, FromHex("80000000123401020" "0f153650000000040e20100000000004d4f5244414e45206d70696e67000000"));
  Bytes v4(ICMPPING_PACKET_SIZE);
  ASSERT_EQ(icmpping_build_request(AF_INET, v4.data(), payload.data(), 16, 0x1234, 0x0102, &now), 40);
  v4.resize(40);
  EXPECT_EQ(v4, FromHex("0800c8d13412010200f153650000000040e20100000000004d4f5244414e45206d70696e67000000"));
}

TEST(IcmpRequest, APayloadIsCutToTheLargestMessage) {
  const timeval now{1, 0};
  Bytes big(70000, 0xab);
  Bytes out(ICMPPING_PACKET_SIZE);
  // 24 bytes go to header and send time, which leaves 65511 of the 70000 payload bytes. The check
  // of the last byte shows that the payload reaches right to the end.
  EXPECT_EQ(icmpping_build_request(AF_INET, out.data(), big.data(), 70000, 1, 1, &now), 65535);
  EXPECT_EQ(out[65534], 0xab);
  // A negative length counts as an empty payload, leaving just the 24 leading bytes.
  EXPECT_EQ(icmpping_build_request(AF_INET, out.data(), big.data(), -5, 1, 1, &now), 24);
}

TEST(IcmpChecksum, Table) {
  struct Case {
    Bytes bytes;
    uint16_t expected;
  };
  // In the row with six bytes the sum is 0xffff + 0xffff + 0x0001 = 0x1ffff. Folding gives
  // 0x10000, folding again gives 0x0001, and the complement is 0xfffe. With a single fold the
  // carry would be lost.
  const Case cases[] = {
      {{0x01, 0x02, 0x03, 0x04}, static_cast<uint16_t>(~(0x0201 + 0x0403))},
      {{0x01, 0x02, 0x03}, static_cast<uint16_t>(~(0x0201 + 0x0003))},  // the odd byte, little-endian host
      {{0xff, 0xff, 0xff, 0xff}, 0x0000},
      {{0xff, 0xff, 0xff, 0xff, 0x01, 0x00}, 0xfffe},  // the first fold carries again
      {{}, 0xffff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_cksum(reinterpret_cast<const uint16_t*>(c.bytes.data()), static_cast<int>(c.bytes.size())), c.expected);
  }
}

TEST(IcmpTime, SubtractionBorrowsAndAdditionCarries) {
  struct Case {
    timeval out;
    timeval in;
    bool add;
    timeval expected;
  };
  // First row: 5.000100 - 2.000300 borrows a second and gives 2.999800. Last row: subtracting zero
  // still normalizes, as 1 s and 2500000 us become 3 s and 500000 us.
  const Case cases[] = {
      {{5, 100}, {2, 300}, false, {2, 999800}},
      {{5, 300}, {2, 100}, false, {3, 200}},
      {{5, 0}, {5, 0}, false, {0, 0}},
      {{1, 999999}, {0, 1}, true, {2, 0}},
      {{1, 600000}, {2, 700000}, true, {4, 300000}},
      {{1, 2500000}, {0, 0}, false, {3, 500000}},  // whole seconds carried out
  };
  for (const Case& c : cases) {
    timeval v = c.out;
    // Both functions leave the result in their first argument.
    c.add ? tvadd(&v, &c.in) : tvsub(&v, &c.in);
    EXPECT_EQ(v.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(v.tv_usec, c.expected.tv_usec);
  }
}

TEST(IcmpNames, ResolutionAndNumericTexts) {
  FakeNet net;
  sockaddr_storage ss{};
  // The fake resolver knows no numeric text, so success here shows that the address is parsed
  // without a lookup.
  EXPECT_EQ(mygethostbyname("127.0.0.1", &ss), 0);
  EXPECT_EQ(ss.ss_family, AF_INET);
  EXPECT_EQ(mygethostbyname("::1", &ss), 0);
  EXPECT_EQ(ss.ss_family, AF_INET6);
  ss = {};
  EXPECT_EQ(mygethostbyname("localhost", &ss), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  ss = {};
  // The family is set beforehand so that the address can be read as IPv4 after the failure, where
  // it must be zero.
  ss.ss_family = AF_INET;
  EXPECT_EQ(mygethostbyname("nowhere.invalid", &ss), -1);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr, 0u);
  char text[ICMPPING_ADDRESS_TEXT];
  const uint8_t v4[4] = {10, 1, 2, 3};
  EXPECT_STREQ(myinet_ntop(AF_INET, v4, text, sizeof text), "10.1.2.3");
  in6_addr v6 = IN6ADDR_LOOPBACK_INIT;
  EXPECT_STREQ(myinet_ntop(AF_INET6, &v6, text, sizeof text), "::1");
  EXPECT_EQ(myinet_ntop(AF_INET, nullptr, text, sizeof text), nullptr);
}

TEST(IcmpSend, UnknownHostsQuietAndMissingSockets) {
  FakeNet net;
  testing::internal::CaptureStderr();
  // The results tell two kinds of failure apart: -3 for a name that does not resolve, -1 for a
  // closed socket or a missing host.
  EXPECT_EQ(send_icmp4_pkt(FakeNet::kFd4, "nowhere.invalid", 0, "x", 1, 1, 1), -3);
  EXPECT_EQ(send_icmp6_pkt(FakeNet::kFd6, "nowhere.invalid", nullptr, "x", 1, 1, 1), -3);
  EXPECT_EQ(send_icmp4_pkt(-1, "127.0.0.1", 0, "x", 1, 1, 1), -1);
  EXPECT_EQ(send_icmp4_pkt(FakeNet::kFd4, "", 0, "x", 1, 1, 1), -1);
  EXPECT_EQ(send_icmp_pkt_to_host(FakeNet::kFd4, FakeNet::kFd6, nullptr, "x", 1, 1, 1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("icmpping.o: unknown host nowhere.invalid\n"), std::string::npos) << err;
  EXPECT_NE(err.find("send_icmp4_pkt: socket not open\n"), std::string::npos) << err;
  EXPECT_NE(err.find("icmpping.o: Invalid or null host\n"), std::string::npos) << err;

  // Quiet mode suppresses the message but not the error result. The setting outlives this test, so
  // it is switched back below.
  setoption_quiet(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_icmp4_pkt(FakeNet::kFd4, "nowhere.invalid", 0, "x", 1, 1, 1), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setoption_quiet(0);
  // None of the failed calls above may have reached the network.
  EXPECT_TRUE(net.Sent().empty());
  // Through the family of the name: IPv6 goes to the IPv6 socket.
  EXPECT_EQ(send_icmp_pkt_to_host(FakeNet::kFd4, FakeNet::kFd6, "::1", "x", 1, 7, 9), 0);
  ASSERT_EQ(net.Sent().size(), 1u);
  EXPECT_EQ(net.Sent()[0].fd, FakeNet::kFd6);
  // 128 is the ICMPv6 echo request type.
  EXPECT_EQ(net.Sent()[0].bytes[0], 128);
}

TEST(IcmpReceive, LimitsHoldWhileForeignPacketsKeepArriving) {
  FakeNet net;
  // A foreign echo request every 10 ms: skipped, and the limit set at the
  // start still ends the wait.
  Bytes request(ICMPPING_PACKET_SIZE);
  const timeval now{1700000000, 0};
  // Identifier 0x4444 differs from the 0x1234 waited for, and the message is a request, not a
  // reply.
  int length = icmpping_build_request(AF_INET, request.data(), "x", 1, 0x4444, 1, &now);
  request.resize(static_cast<size_t>(length));
  Bytes foreign(20, 0);
  foreign[0] = 0x45;
  foreign.insert(foreign.end(), request.begin(), request.end());
  net.Flood(FakeNet::kFd4, foreign, 10);
  const long long start = net.NowMs();
  EXPECT_EQ(recv_icmp_pkt(FakeNet::kFd4, -1, 0x1234, 0, 0, 250, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
            1);
  EXPECT_GE(net.NowMs() - start, 250);
  // The clock moves in steps of the 10 ms flood, so the wait may overrun its 250 ms by one period
  // at most. A limit restarted at each datagram would not end at all.
  EXPECT_LE(net.NowMs() - start, 260);
}

TEST(IcmpReceive, PollsOnceWaitsWithoutLimitAndSkipsShortAndForeignDatagrams) {
  FakeNet net;
  // Both limits zero means a single look: with nothing queued the answer is 1 at once.
  EXPECT_EQ(recv_icmp_pkt(FakeNet::kFd4, FakeNet::kFd6, 1, 2, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
            1);
  net.SetLatency(40);
  Bytes payload(56, 0x5a);
  ASSERT_EQ(send_icmp4_pkt(FakeNet::kFd4, "127.0.0.1", 0, payload.data(), 56, 0x1234, 77), 0);
  net.Deliver(FakeNet::kFd4, Bytes(30, 0x45), "127.0.0.1", 0);             // too short
  Bytes other = wrenlo_test::ReplyTo(AF_INET, net.Sent()[0].bytes);
  // Offset 24 is the 20-byte IP header plus 4, the first byte of the identifier; 0x1234 becomes
  // 0x1299.
  other[24] = 0x99;                                                         // another identifier
  net.Deliver(FakeNet::kFd4, other, "127.0.0.1", 0);
  icmpping_reply r;
  // A negative limit waits without end. The two unwanted datagrams are due at once and must be
  // passed over before the real reply arrives at 40 ms.
  EXPECT_EQ(icmpping_receive(FakeNet::kFd4, -1, 0x1234, 0, -1, 0, &r), 0);
  EXPECT_EQ(r.length, 56);
  EXPECT_EQ(Bytes(r.data, r.data + r.length), payload);
  EXPECT_EQ(r.sequence, 77);
  EXPECT_STREQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.from4, htonl(INADDR_LOOPBACK));
  // The simulated clock moves only while waiting, so the round-trip time is exactly the latency.
  EXPECT_EQ(r.rtt, 40);
  // The skipped datagrams were taken off the socket, not left behind.
  EXPECT_EQ(net.Pending(), 0);

  ASSERT_EQ(send_icmp6_pkt(FakeNet::kFd6, "::1", nullptr, payload.data(), 8, 0x2222, 5), 0);
  EXPECT_EQ(icmpping_receive(FakeNet::kFd4, FakeNet::kFd6, 0x1234, 0x2222, 1, 0, &r), 0);
  // A zero IPv4 sender marks a reply that came over IPv6; the batch code decides by it which
  // address to compare.
  EXPECT_EQ(r.from4, 0u);
  EXPECT_STREQ(r.host, "::1");
  EXPECT_EQ(r.sequence, 5);
}

TEST(IcmpReceive, DescriptorsAboveTheSelectLimitAreWaitedOn) {
  // A Java VM has many descriptors open: a socket numbered above 1023 must
  // still be waited on without writing past a descriptor set.
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // F_DUPFD picks the lowest free descriptor from 1500 up. It fails where the process may not open
  // that many, and the test is then skipped.
  int high = fcntl(pipes[0], F_DUPFD, 1500);
  if (high < 0) GTEST_SKIP() << "cannot open a descriptor above 1500";
  // No FakeNet is installed here, so this is a real wait, on a pipe to which nothing is written.
  EXPECT_EQ(recv_icmp_pkt(high, -1, 1, 1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  close(high);
  close(pipes[0]);
  close(pipes[1]);
}

TEST(IcmpSettings, DebugQuietAndInit) {
  testing::internal::CaptureStderr();
  // The call returns 0 even though debugging is not available; the message is the sole sign of it.
  EXPECT_EQ(set_icmp_debug(2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "icmpping.o  not compiled with debug.\n");
  EXPECT_EQ(set_icmp_debug(0), 0);
  init_icmp();
  // A repeated initialization answers 1. The answer of the call before it is left unchecked.
  EXPECT_EQ(init_icmp(), 1);
}

// The live tests need raw sockets: root, or the capability to open them.
class IcmpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures and discards the messages of a failed opening, so that a skipped test leaves no
    // noise.
    testing::internal::CaptureStderr();
    fd4_ = open_icmp_socket(AF_INET);
    fd6_ = open_icmp_socket(AF_INET6);
    testing::internal::GetCapturedStderr();
    // Skipping in SetUp leaves out the test body, but TearDown still runs and closes whichever
    // socket did open.
    if (fd4_ < 0 || fd6_ < 0) GTEST_SKIP() << "raw ICMP sockets cannot be opened here (not root)";
  }
  void TearDown() override {
    close_icmp_socket(fd4_);
    close_icmp_socket(fd6_);
  }
  int fd4_ = -1;
  int fd6_ = -1;
};

TEST_F(IcmpLive, Ipv4LoopbackAnswersAndOwnRequestsAreSkipped) {
  // Derived from the process id, with a different mask in each live test, so that replies to
  // another run or test are unlikely to match.
  const uint16_t mine = static_cast<uint16_t>(getpid() ^ 0x5a5a);
  const uint16_t other = static_cast<uint16_t>(mine + 7);
  const char payload[] = "live payload v4";
  // Sent first, so its reply would normally arrive ahead of the wanted one and has to be skipped
  // by its identifier.
  ASSERT_EQ(send_icmp4_pkt(fd4_, "127.0.0.1", 0, payload, 8, other, 1), 0);
  ASSERT_EQ(send_icmp4_pkt(fd4_, "127.0.0.1", 0, payload, sizeof payload, mine, 42), 0);
  icmpping_reply r;
  // The raw socket also sees both requests and the other reply: all skipped.
  ASSERT_EQ(icmpping_receive(fd4_, -1, mine, 0, 5, 0, &r), 0);
  EXPECT_EQ(r.sequence, 42);
  // sizeof counts the terminating zero, so 16 bytes must come back, the zero included.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), static_cast<size_t>(r.length)),
            std::string(payload, sizeof payload));
  EXPECT_GE(r.rtt, 0);
  EXPECT_STREQ(r.host, "127.0.0.1");
  // A negative limit waits for the reply.
  ASSERT_EQ(send_icmp4_pkt(fd4_, "127.0.0.1", 0, payload, 4, mine, 43), 0);
  ASSERT_EQ(icmpping_receive(fd4_, -1, mine, 0, -1, 0, &r), 0);
  EXPECT_EQ(r.sequence, 43);
}

TEST_F(IcmpLive, Ipv6LoopbackAnswersThroughTheFilter) {
  const uint16_t mine = static_cast<uint16_t>(getpid() ^ 0x3c3c);
  const char payload[] = "live payload v6";
  ASSERT_EQ(send_icmp6_pkt(fd6_, "::1", nullptr, payload, sizeof payload, mine, 9), 0);
  icmpping_reply r;
  // With -1 for the IPv4 socket just the IPv6 one is waited on, and the IPv4 identifier is
  // irrelevant.
  ASSERT_EQ(icmpping_receive(-1, fd6_, 0, mine, 5, 0, &r), 0);
  EXPECT_EQ(r.sequence, 9);
  EXPECT_EQ(r.length, static_cast<int>(sizeof payload));
  EXPECT_EQ(r.from4, 0u);
  EXPECT_STREQ(r.host, "::1");
  EXPECT_GE(r.rtt, 0);
}

TEST_F(IcmpLive, NothingWaitingWithZeroLimitsAnswersOneAtOnce) {
  const uint16_t unused = static_cast<uint16_t>(getpid() ^ 0x7777);
  // Real sockets may hold other traffic; none of it carries this identifier, so the answer must
  // still be 1.
  EXPECT_EQ(recv_icmp_pkt(fd4_, fd6_, unused, unused, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr),
            1);
}

TEST(IcmpPrivilege, AnUnprivilegedProcessCannotOpenARawSocket) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status: 0 if the opening was refused, 1 if it succeeded, 3
  // if root could not be given up. The group is changed before the user, because after setuid the
  // right to change it is gone.
  if (child == 0) {
    // Sends the child's error output into the pipe, where the parent reads the message to check.
    dup2(err[1], 2);
    close(err[0]);
    // Dropping to nobody takes the raw-socket privilege away.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // _exit ends the child without flushing inherited buffers or running the exit handlers of the
    // test program.
    _exit(open_icmp_socket(AF_INET) == -1 ? 0 : 1);
  }
  // The parent must close its own writing end, or the read loop below would never see the end of
  // the data.
  close(err[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  // Reading to the end before waiting means the child cannot block on a full pipe while the parent
  // waits for it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("icmpping: socket() failed"), std::string::npos) << text;
  EXPECT_NE(text.find(" (are you root?)\n"), std::string::npos) << text;
}

}  // namespace
