// The Windows ICMP library's logic, built for Linux over a fake Winsock and
// called through the fake JNI environment.
#include <jni.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "icmp/UlvICMP/ulv_net.h"
#include "icmp/test/fake_jni.h"

// Calls the exported native functions directly, with the socket table replaced by FakeWinsock's
// static functions. A test sets up winsock_ and the int fields of a fake Java object, calls a
// native function, then checks the return code, the fields, the fake's records and the printed
// text. The fixture must install the table and FakeWinsock::current before native code runs, since
// the functions reach the test's state through that pointer. Datagrams are built byte by byte with
// IpHeader, EchoReply and ErrorMessage, so the expected ids and addresses can be read off the
// bytes.
#define ULV(name) Java_com_calvaro_core_icmp_UlvIcmpSocket_##name

extern "C" {
JNIEXPORT void JNICALL ULV(NUlvIcmpSocket)(JNIEnv*, jobject, jint, jint);
JNIEXPORT void JNICALL ULV(NFinalize)(JNIEnv*, jobject);
JNIEXPORT jint JNICALL ULV(getResponse)(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL ULV(initPing)(JNIEnv*, jobject);
JNIEXPORT jint JNICALL ULV(sendPing)(JNIEnv*, jobject, jint, jint);
}

namespace {

using Bytes = std::vector<unsigned char>;
using icmp_test::FakeJni;
using icmp_test::FakeObject;

// Small enough to survive the trip through the Java object's 32-bit fd field unchanged.
constexpr ulv_socket kSocket = 77;

// Winsock as the tests want it: buffers that grant up to a cap, datagrams
// queued by the test, and a clock that moves only while a wait waits.
struct FakeWinsock {
  int startupResult = 0;
  bool socketFails = false;
  int closeResult = 0;
  std::map<int, int> buffers = {{ULV_SEND_BUFFER, 8192}, {ULV_RECEIVE_BUFFER, 8192}};
  // SetBuffer cuts a requested size to this. The default lies far above the sizes the tests ask
  // for, so it acts as no cap.
  int grantCap = 1 << 30;
  std::vector<std::pair<int, int>> setCalls;
  struct Sent {
    Bytes bytes;
    uint32_t address;
    uint16_t port;
  };
  std::vector<Sent> sent;
  struct Datagram {
    Bytes bytes;
    uint32_t from;
    // Makes RecvFrom report a socket error instead of delivering the bytes.
    bool fails = false;
  };
  std::deque<Datagram> queue;
  int lastError = 0;
  long now = 5000;

  // The table holds plain function pointers with no context argument, so the running test's state
  // is found here. It is null between tests.
  static FakeWinsock* current;
  static int Startup() { return current->startupResult; }
  static ulv_socket OpenRaw() { return current->socketFails ? ULV_INVALID_SOCKET : kSocket; }
  static int GetBuffer(ulv_socket, ulv_buffer which, int* size) {
    *size = current->buffers[which];
    return 0;
  }
  static int SetBuffer(ulv_socket, ulv_buffer which, int size) {
    current->setCalls.emplace_back(which, size);
    // A cut size still returns 0, so the native code can learn of it only by reading the buffer
    // size back.
    current->buffers[which] = size < current->grantCap ? size : current->grantCap;
    return 0;
  }
  static int SendTo(ulv_socket, const unsigned char* data, int length, uint32_t address, uint16_t port) {
    current->sent.push_back(Sent{Bytes(data, data + length), address, port});
    return length;
  }
  static int WaitReadable(ulv_socket, long timeout) {
    // A queued datagram is ready at once and costs no time, so the clock shows only the waits that
    // found nothing.
    if (!current->queue.empty()) return 1;
    if (timeout < 0) {
      // A real wait would hang here. The fake fails the test and returns an error, which makes
      // getResponse leave its loop.
      ADD_FAILURE() << "a wait without limit and nothing to come";
      return -1;
    }
    // The whole limit passes in one step: a wait of 250 moves the clock from 5000 to 5250.
    current->now += timeout;
    return 0;
  }
  static int RecvFrom(ulv_socket, unsigned char* data, int size, uint32_t* from) {
    // Needs a queued datagram; getResponse gets here only after WaitReadable returned 1, which
    // means the queue holds one.
    Datagram d = current->queue.front();
    current->queue.pop_front();
    if (d.fails) {
      // A code other than ULV_WSAEMSGSIZE, so that getResponse takes the branch that ends the
      // call.
      current->lastError = 10054;
      return -1;
    }
    size_t n = d.bytes.size() < static_cast<size_t>(size) ? d.bytes.size() : static_cast<size_t>(size);
    std::memcpy(data, d.bytes.data(), n);
    *from = d.from;
    // As with Winsock, the buffer gets the first part of the datagram, the call still fails, and
    // the rest is lost because the datagram has already left the queue.
    if (d.bytes.size() > static_cast<size_t>(size)) {
      current->lastError = ULV_WSAEMSGSIZE;
      return -1;
    }
    return static_cast<int>(n);
  }
  static int Close(ulv_socket) { return current->closeResult; }
  static int LastError() { return current->lastError; }
  static long Now() { return current->now; }
};
FakeWinsock* FakeWinsock::current = nullptr;

// Filled by position, so the order must be that of ulv_net's fields. Startup and LastError have
// the same type, and swapping them would compile without a word.
const ulv_net kFakeCalls = {FakeWinsock::Startup, FakeWinsock::OpenRaw,      FakeWinsock::GetBuffer,
                            FakeWinsock::SetBuffer, FakeWinsock::SendTo,     FakeWinsock::WaitReadable,
                            FakeWinsock::RecvFrom,  FakeWinsock::Close,      FakeWinsock::LastError,
                            FakeWinsock::Now};

// Copies the four bytes as they lie in memory, which gives network byte order whatever the host's
// own order is.
uint32_t Net(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t out;
  std::memcpy(&out, bytes, 4);
  return out;
}

// An IPv4 header of ihl words with source and destination.
Bytes IpHeader(const uint8_t src[4], const uint8_t dst[4], int words = 5) {
  Bytes h(static_cast<size_t>(words) * 4, 0);
  // Version 4 in the high half, the length in 4-byte words in the low half: 5 words give 0x45 and
  // 20 bytes, 15 words give 0x4f and 60 bytes. The addresses go to offsets 12 and 16; the other
  // bytes stay zero.
  h[0] = static_cast<unsigned char>(0x40 | words);
  std::memcpy(&h[12], src, 4);
  std::memcpy(&h[16], dst, 4);
  return h;
}

const uint8_t kPeer[4] = {10, 0, 0, 1};
const uint8_t kRouter[4] = {192, 168, 1, 1};
const uint8_t kPinged[4] = {10, 0, 0, 9};
const uint8_t kMe[4] = {10, 0, 0, 100};

// The zero bytes make this type 0, code 0. The bytes 01 00 05 00 at offset 4 are read low byte
// first, as id 0x00050001. icmpLength must be at least 8 to hold them.
Bytes EchoReply(size_t icmpLength = 8) {
  Bytes d = IpHeader(kPeer, kMe);
  Bytes icmp(icmpLength, 0);
  const unsigned char word[4] = {0x01, 0x00, 0x05, 0x00};
  std::memcpy(&icmp[4], word, 4);
  d.insert(d.end(), icmp.begin(), icmp.end());
  return d;
}

// An ICMP error from the router quoting our request to kPinged.
Bytes ErrorMessage(int type, int code, int innerWords = 5) {
  Bytes d = IpHeader(kRouter, kMe);
  Bytes icmp = {static_cast<unsigned char>(type), static_cast<unsigned char>(code), 0, 0, 0, 0, 0, 0};
  d.insert(d.end(), icmp.begin(), icmp.end());
  Bytes inner = IpHeader(kMe, kPinged, innerWords);
  d.insert(d.end(), inner.begin(), inner.end());
  Bytes request = {8, 0, 0, 0, 0x02, 0x00, 0x07, 0x00};
  d.insert(d.end(), request.begin(), request.end());
  return d;
}

// Installs the fake calls before a test and puts the former table back after it. Standard output
// is captured throughout, so a test reads the printed messages through Out.
class UlvIcmp : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWinsock::current = &winsock_;
    previous_ = ulv_set_net(&kFakeCalls);
    cls_ = jni_.Class({{"fd", "I"}, {"maxPings", "I"}, {"id", "I"}, {"respondHost", "I"}, {"pingedHost", "I"}});
    self_ = jni_.Object(cls_);
    self_->ints["fd"] = static_cast<jint>(kSocket);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    // Ends the capture that SetUp or the last Out left open.
    testing::internal::GetCapturedStdout();
    ulv_set_net(previous_);
    FakeWinsock::current = nullptr;
  }
  // Returns what was printed since the last call and starts a new capture, so that an exact
  // comparison sees only the newest messages.
  std::string Out() {
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
  }
  // The sender given here is what recv_from reports. It is separate from the source address inside
  // the datagram, which the native code does not read.
  void Queue(Bytes bytes, const uint8_t from[4]) {
    winsock_.queue.push_back({std::move(bytes), Net(from[0], from[1], from[2], from[3])});
  }
  jint Response(jint timeout) { return ULV(getResponse)(jni_.env(), jni_.Ref(self_), timeout); }

  FakeWinsock winsock_;
  const ulv_net* previous_ = nullptr;
  FakeJni jni_;
  FakeObject* cls_ = nullptr;
  FakeObject* self_ = nullptr;
};

TEST_F(UlvIcmp, BuffersAreFittedToTheRequestedPings) {
  struct Case {
    int requested;
    int cap;
    int maxPings;
    int setSize;  // 0: no change
  };
  // At 500 bytes a ping, 8192 bytes hold 16, so requests for 10 and 16 change nothing. 100 pings
  // need 50000 bytes; when only 40000 are granted, 80 fit.
  const Case cases[] = {{10, 1 << 30, 10, 0}, {16, 1 << 30, 16, 0}, {100, 1 << 30, 100, 50000}, {100, 40000, 80, 50000}};
  for (const Case& c : cases) {
    winsock_.buffers = {{ULV_SEND_BUFFER, 8192}, {ULV_RECEIVE_BUFFER, 8192}};
    winsock_.grantCap = c.cap;
    winsock_.setCalls.clear();
    FakeObject* o = jni_.Object(cls_);
    ULV(NUlvIcmpSocket)(jni_.env(), jni_.Ref(o), c.requested, 1);
    EXPECT_EQ(o->ints["maxPings"], c.maxPings) << c.requested;
    EXPECT_EQ(o->ints["fd"], static_cast<jint>(kSocket));
    if (c.setSize == 0) {
      EXPECT_TRUE(winsock_.setCalls.empty()) << c.requested;
    } else {
      EXPECT_EQ(winsock_.setCalls, (std::vector<std::pair<int, int>>{{ULV_SEND_BUFFER, c.setSize},
                                                                       {ULV_RECEIVE_BUFFER, c.setSize}}));
    }
  }
  std::string out = Out();
  EXPECT_NE(out.find("UlvIcmpSocket_NUlvIcmpSocket: with JNI interface-x!  maxPings requested: 100\n"),
            std::string::npos);
  EXPECT_NE(out.find("UlvIcmpSocket_NUlvIcmpSocket: afer change - buffer size: 40000  pings: 80\n"), std::string::npos);
}

TEST_F(UlvIcmp, ConstructorFailuresAreReported) {
  FakeObject* noFd = jni_.Object(jni_.Class({{"maxPings", "I"}}));
  ULV(NUlvIcmpSocket)(jni_.env(), jni_.Ref(noFd), 10, 0);
  // An exact match: with verbose 0 nothing else is printed, and the call returns before it touches
  // the socket calls.
  EXPECT_EQ(Out(), "UlvIcmpSocket_NUlvIcmpSocket: no field id for fd\n");
  // A failed GetFieldID raises a Java exception; this checks that the native code cleared it.
  EXPECT_EQ(jni_.PendingExceptions(), 0);
  winsock_.startupResult = 10091;
  winsock_.socketFails = true;
  winsock_.lastError = 10013;
  FakeObject* o = jni_.Object(cls_);
  ULV(NUlvIcmpSocket)(jni_.env(), jni_.Ref(o), 10, 0);
  std::string out = Out();
  EXPECT_NE(out.find(" Error WSAStartup(), 10013\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Error socket(type=SOCK_RAW, protocol=IPROTO_ICMP), 10013\n"), std::string::npos) << out;
  EXPECT_EQ(o->ints["fd"], -1);  // the invalid handle's low 32 bits
  EXPECT_EQ(ULV(initPing)(jni_.env(), jni_.Ref(o)), 0);
}

TEST_F(UlvIcmp, SendPingHandsTheEightByteRequestToTheEchoPort) {
  EXPECT_EQ(ULV(sendPing)(jni_.env(), jni_.Ref(self_), 0x0A000001, 0x00050001), 0);
  ASSERT_EQ(winsock_.sent.size(), 1u);
  const auto& s = winsock_.sent[0];
  // The 16-bit words, low byte first, are 0x0008, 0x0001 and 0x0005. Their sum 0x000e has the
  // complement 0xfff1, stored as f1 ff.
  EXPECT_EQ(s.bytes, (Bytes{0x08, 0x00, 0xf1, 0xff, 0x01, 0x00, 0x05, 0x00}));
  EXPECT_EQ(s.address, Net(10, 0, 0, 1));
  const unsigned char port[2] = {0, 7};
  uint16_t portNet;
  std::memcpy(&portNet, port, 2);
  EXPECT_EQ(s.port, portNet);
  // The checksum makes the message sum to all ones.
  uint32_t sum = 0;
  // The pairs are read high byte first here, unlike in the native code. The ones' complement sum
  // comes out as all ones in either byte order.
  for (size_t i = 0; i < 8; i += 2) sum += (s.bytes[i] << 8) | s.bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  FakeObject* noFd = jni_.Object(jni_.Class({}));
  EXPECT_EQ(ULV(sendPing)(jni_.env(), jni_.Ref(noFd), 1, 1), -1);
  EXPECT_NE(Out().find("UlvIcmpSocket_sendPing: no field id for fd\n"), std::string::npos);
}

TEST_F(UlvIcmp, ResponsesAreClassified) {
  struct Case {
    Bytes datagram;
    const uint8_t* from;
    int expected;
    uint32_t pinged;
    uint32_t id;
  };
  const uint32_t peer = 0x0A000001;
  const uint32_t pinged = 0x0A000009;
  // An echo reply names its sender as the pinged host. An error comes from the router, so there
  // the pinged host and the id must come from the quoted request.
  const Case cases[] = {
      {EchoReply(), kPeer, 0, peer, 0x00050001},
      {ErrorMessage(3, 0), kRouter, 1, pinged, 0x00070002},
      {ErrorMessage(3, 1), kRouter, 2, pinged, 0x00070002},
      {ErrorMessage(3, 13), kRouter, 3, pinged, 0x00070002},
      {ErrorMessage(11, 0), kRouter, 4, pinged, 0x00070002},
      {ErrorMessage(4, 0), kRouter, 5, pinged, 0x00070002},
  };
  for (const Case& c : cases) {
    // The error cases share one pinged address, so a value left by the case before would hide a
    // missing write.
    self_->ints.erase("pingedHost");
    Queue(c.datagram, c.from);
    EXPECT_EQ(Response(1000), c.expected);
    EXPECT_EQ(static_cast<uint32_t>(self_->ints["pingedHost"]), c.pinged) << c.expected;
    EXPECT_EQ(static_cast<uint32_t>(self_->ints["id"]), c.id) << c.expected;
    EXPECT_EQ(static_cast<uint32_t>(self_->ints["respondHost"]),
              (uint32_t{c.from[0]} << 24) | (uint32_t{c.from[1]} << 16) | (uint32_t{c.from[2]} << 8) | c.from[3]);
  }
}

TEST_F(UlvIcmp, OtherResponsesKeepWaitingUntilTheLimit) {
  Queue(ErrorMessage(3, 3), kRouter);  // port unreachable: not classified
  Queue(EchoReply(16), kPeer);         // an echo reply of another length
  Queue(ErrorMessage(8, 0), kRouter);  // another type
  const long start = winsock_.now;
  // The three datagrams are read without the clock moving; the fourth wait then uses up the whole
  // 250.
  EXPECT_EQ(Response(250), -2);
  EXPECT_EQ(winsock_.now - start, 250);
  EXPECT_TRUE(winsock_.queue.empty());
  // Every datagram read updated the fields.
  EXPECT_EQ(static_cast<uint32_t>(self_->ints["id"]), 0x00070002u);
  // Nothing waiting and no time: -2 at once.
  const long before = winsock_.now;
  // A limit of 0 still allows one poll, which finds nothing.
  EXPECT_EQ(Response(0), -2);
  EXPECT_EQ(winsock_.now, before);
}

TEST_F(UlvIcmp, TruncatedDatagramsAreSkipped) {
  Bytes shortEcho = EchoReply();
  // 24 bytes are less than the 20 + 8 the two headers need.
  shortEcho.resize(24);  // the ICMP header cut
  Bytes cutQuote = ErrorMessage(3, 1);
  // 40 bytes received, while the quoted header's fixed part ends at 20 + 8 + 20 = 48.
  cutQuote.resize(20 + 8 + 12);  // the quoted IP header cut
  Bytes longQuote = ErrorMessage(3, 1, 15);  // the quoted header's options reach past the bytes received
  // The quote needs 20 + 8 + 60 + 8 = 96 bytes, so with 90 the quoted id would lie partly past the
  // end.
  longQuote.resize(90);
  Bytes badLength = EchoReply();
  badLength[0] = 0x41;  // a header length below 20 bytes
  self_->ints["id"] = 42;
  for (Bytes* d : {&shortEcho, &cutQuote, &longQuote, &badLength}) Queue(*d, kRouter);
  EXPECT_EQ(Response(100), -2);
  // The length checks come before the writes, so id keeps its value and pingedHost is never
  // created.
  EXPECT_EQ(self_->ints["id"], 42);
  EXPECT_EQ(self_->ints.count("pingedHost"), 0u);
}

TEST_F(UlvIcmp, OversizedDatagramsGoOnAndOtherErrorsEnd) {
  // 200 bytes exceed the native 128-byte buffer. The call must go on to the echo reply behind it,
  // which also keeps the unlimited wait from meeting an empty queue.
  Queue(Bytes(200, 0x45), kPeer);
  Queue(EchoReply(), kPeer);
  EXPECT_EQ(Response(-1), 0);
  EXPECT_NE(Out().find("getResponse native recvfrom(): message too long error\n"), std::string::npos);
  winsock_.queue.push_back({Bytes(), 0, true});
  EXPECT_EQ(Response(100), -1);
  std::string out = Out();
  EXPECT_NE(out.find("UlvIcmpSocket_getResponse native got SOCKET_ERROR\n"), std::string::npos);
  EXPECT_NE(out.find(" Error getResponse native recvfrom(), 10054\n"), std::string::npos);
}

TEST_F(UlvIcmp, MissingFieldsEndTheCall) {
  FakeObject* noFd = jni_.Object(jni_.Class({{"id", "I"}}));
  EXPECT_EQ(ULV(getResponse)(jni_.env(), jni_.Ref(noFd), 10), -1);
  EXPECT_EQ(Out(), "UlvIcmpSocket_getResponse: no field id for fd\n");
  FakeObject* noHosts = jni_.Object(jni_.Class({{"fd", "I"}, {"id", "I"}}));
  // The host fields are looked up only after a datagram has been received, so one must be waiting.
  // The failing call uses it up, and the next case queues its own.
  Queue(EchoReply(), kPeer);
  EXPECT_EQ(ULV(getResponse)(jni_.env(), jni_.Ref(noHosts), 10), -1);
  EXPECT_EQ(Out(), "UlvIcmpSocket_getResponse: no field id for respondHost or pingedHost\n");
  FakeObject* noId = jni_.Object(jni_.Class({{"fd", "I"}, {"respondHost", "I"}, {"pingedHost", "I"}}));
  Queue(EchoReply(), kPeer);
  EXPECT_EQ(ULV(getResponse)(jni_.env(), jni_.Ref(noId), 10), -1);
  EXPECT_EQ(Out(), "UlvIcmpSocket_getResponse: no field id for id\n");
  EXPECT_EQ(jni_.PendingExceptions(), 0);
}

TEST_F(UlvIcmp, FinalizeClosesAndReports) {
  ULV(NFinalize)(jni_.env(), jni_.Ref(self_));
  EXPECT_EQ(Out(), "UlvIcmpSocket_NFinalize: just closed socket fd 77\n");
  winsock_.closeResult = -1;
  winsock_.lastError = 10038;
  ULV(NFinalize)(jni_.env(), jni_.Ref(self_));
  // The closing line is printed whether or not the close succeeded; the error follows it.
  EXPECT_EQ(Out(), "UlvIcmpSocket_NFinalize: just closed socket fd 77\n Error closesocket(), 10038\n");
  FakeObject* noFd = jni_.Object(jni_.Class({}));
  ULV(NFinalize)(jni_.env(), jni_.Ref(noFd));
  EXPECT_EQ(Out(), "UlvIcmpSocket_NFinalize: no field id for fd\n");
}

}  // namespace
