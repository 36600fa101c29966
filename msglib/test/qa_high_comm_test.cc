#include "msglib/qa_high_comm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "msglib/test/loopback.h"

namespace {

using qa_test::RawListener;

// Records the endpoint's pauses instead of sleeping.
std::vector<unsigned> pauses;
void RecordPause(unsigned seconds) { pauses.push_back(seconds); }

// Starts from an empty list and puts the former function back at the end, so no test inherits the
// pauses of another.
class PauseRecorder {
 public:
  PauseRecorder() {
    pauses.clear();
    previous_ = QaSetSleepFunction(RecordPause);
  }
  ~PauseRecorder() { QaSetSleepFunction(previous_); }

 private:
  QaSleepFunction previous_;
};

// 1, 2, 4, ..., 1024: the pauses before a give-up.
std::vector<unsigned> GiveUpPauses() {
  std::vector<unsigned> out;
  // Eleven pauses that add up to 2047 seconds, over half an hour if they were really slept.
  for (unsigned p = 1; p <= 1024; p *= 2) out.push_back(p);
  return out;
}

std::string Header(unsigned code, unsigned length) {
  char text[64];
  std::snprintf(text, sizeof text, kQaHeaderFormat, code, length);
  return text;
}

// An endpoint connected to a plain socket that plays the peer.
class QAHighCommPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connecting before accepting works in one thread because the kernel completes the connection
    // in the listen queue. If a check fails here the test body is skipped, but TearDown still
    // runs, hence its test of peer_.
    ASSERT_EQ(comm_.Connect("127.0.0.1", listener_.Service().c_str(), "tcp"), 0);
    peer_ = listener_.Accept();
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }

  void PeerSends(const std::string& bytes) { ASSERT_TRUE(qa_test::WriteAll(peer_, bytes.data(), bytes.size())); }

  // What the endpoint sent before a marker it sends now.
  std::string SentSoFar() {
    static const char kMarker[] = "#END#";
    // Data arrives in order, so whatever was sent earlier comes before the marker; this can show
    // that nothing was sent without waiting for a timeout.
    EXPECT_EQ(comm_.SendMsg(kQaNoHeader, kMarker, 5), 0);
    std::string got;
    char c;
    // The size test comes first, since size() - 5 is unsigned and would wrap for a shorter string.
    while (got.size() < 5 || got.compare(got.size() - 5, 5, kMarker) != 0) {
      if (!qa_test::ReadExactly(peer_, &c, 1)) {
        ADD_FAILURE() << "no marker after " << got;
        return got;
      }
      got.push_back(c);
    }
    return got.substr(0, got.size() - 5);
  }

  // Members are destroyed in reverse order, so the recorder is in place for the whole life of
  // comm_.
  PauseRecorder recorder_;
  RawListener listener_;
  QAHighComm comm_;
  int peer_ = -1;
};

TEST_F(QAHighCommPeer, SendsTheHeaderAndTheTextByteForByte) {
  EXPECT_EQ(comm_.SendMsg(0x12, "hello", 5), 0);
  const std::string expected = "<header><srvcod>0x0012</srvcod><dlen>0x0005</dlen></header>hello";
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(SentSoFar(), expected);
  EXPECT_EQ(comm_.SendMsg(0xabcd, "x", 1), 0);
  EXPECT_EQ(SentSoFar(), "<header><srvcod>0xabcd</srvcod><dlen>0x0001</dlen></header>x");
}

TEST_F(QAHighCommPeer, HeaderlessEmptyAndOversizedSends) {
  // 0x4012 is 0x12 with bit 0x4000 set, and the body goes out without a header. With length 0
  // below, not even a header is sent.
  EXPECT_EQ(comm_.SendMsg(0x4012, "hello", 5), 0);
  EXPECT_EQ(SentSoFar(), "hello");
  EXPECT_EQ(comm_.SendMsg(0x12, "hello", 0), 0);
  EXPECT_EQ(SentSoFar(), "");
  // The header's length field holds 16 bits: a longer body is refused whole.
  std::string big(65536, 'b');
  // 65536 is one more than 16 bits hold; a length cut to fit would make the peer take the body for
  // new messages.
  EXPECT_EQ(comm_.SendMsg(0x12, big.data(), static_cast<int>(big.size())), ERR_NXC_MESSAGE_TOO_LARGE);
  EXPECT_EQ(SentSoFar(), "");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(QAHighCommPeer, AHeaderedBodyIsReadToItsLengthAndParsed) {
  const std::string body = "<k>012345678</k>";
  ASSERT_EQ(body.size(), 0x10u);
  // Sent in one write with the first message, so a read past dlen 0x10 would swallow the start of
  // this one.
  const std::string next = Header(0x34, 8) + "<n>1</n>";
  PeerSends(Header(0x21, 0x10) + body + next);
  std::uint16_t code = 0;
  KeyValues list;
  EXPECT_EQ(comm_.ReceiveMsg(code, list), 0);
  EXPECT_EQ(code, 0x21);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_STREQ(list.Find("k"), "012345678");
  // The next message is still in the socket, whole.
  KeyValues second;
  EXPECT_EQ(comm_.ReceiveMsg(code, second), 0);
  EXPECT_EQ(code, 0x34);
  EXPECT_STREQ(second.Find("n"), "1");
}

TEST_F(QAHighCommPeer, XmlWithoutHeaderGetsItsOwnServiceCode) {
  PeerSends("<r><a>1</a><b>2</b></r>");  // complete within the first read
  std::uint16_t code = 0;
  KeyValues list;
  // These 23 bytes are fewer than the 59 of a header. The result is an error code, yet code and
  // list are filled, so a caller must not discard them because of it.
  EXPECT_EQ(comm_.ReceiveMsg(code, list), ERR_QA_NO_HEADER);
  EXPECT_EQ(code, kQaXmlService);
  EXPECT_STREQ(list.Find("a"), "1");
  EXPECT_STREQ(list.Find("b"), "2");

  // Longer than a header: the rest comes with one further read.
  std::string doc = "<r>";
  for (int i = 0; i < 10; ++i) doc += "<e" + std::to_string(i) + ">v</e" + std::to_string(i) + ">";
  doc += "</r>";
  ASSERT_GT(doc.size(), 59u);
  PeerSends(doc);
  KeyValues longer;
  EXPECT_EQ(comm_.ReceiveMsg(code, longer), 0);
  EXPECT_EQ(code, kQaXmlService);
  EXPECT_EQ(longer.Count(), 10);
  EXPECT_STREQ(longer.Find("e9"), "v");
}

TEST_F(QAHighCommPeer, OtherDataGivesServiceZeroAndNoEntries) {
  PeerSends(std::string(70, 'z'));
  std::uint16_t code = 99;
  KeyValues list;
  EXPECT_EQ(comm_.ReceiveMsg(code, list), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(list.Count(), 0);
  QAMsgHeader header;
  PeerSends("no header, no xml");
  EXPECT_EQ(comm_.ReadHeader(header, list), ERR_QA_NO_HEADER);
  EXPECT_EQ(header.kind, QAMsgHeader::kNoHeader);
  // Exactly the 17 new bytes: the 70 before them were consumed by the first call.
  EXPECT_EQ(std::string(header.data, header.count), "no header, no xml");
}

TEST_F(QAHighCommPeer, APeerClosingDuringTheHeaderGivesDisconnect) {
  PeerSends("<header><srv");
  close(peer_);
  // Keeps TearDown from closing the descriptor a second time.
  peer_ = -1;
  std::uint16_t code = 0;
  KeyValues list;
  EXPECT_EQ(comm_.ReceiveMsg(code, list), ERR_NXC_DISCONNECT);
}

TEST_F(QAHighCommPeer, ASilentPeerMakesTheReaderPauseAndGiveUp) {
  comm_.Connection()->SetDefaultTimeout(-2);
  std::uint16_t code = 0;
  KeyValues list;
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm_.ReceiveMsg(code, list), ERR_NXC_TIMEOUT);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pauses, GiveUpPauses());
  EXPECT_NE(out.find("Timed Out: read "), std::string::npos) << out;

  // A part of an XML document, then silence: the same.
  pauses.clear();
  PeerSends("<r><a>1</a>");
  // Makes sure the part has arrived; otherwise an empty first read would add a pause before it.
  ASSERT_EQ(comm_.Connection()->WaitForInput(5, nullptr), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm_.ReceiveMsg(code, list), ERR_NXC_TIMEOUT);
  testing::internal::GetCapturedStdout();
  // One pause after the part, then the give-up schedule.
  std::vector<unsigned> expected = {1};
  // Progress starts the doubling again at 1, giving 1, 1, 2, 4 and so on up to 1024.
  for (unsigned p : GiveUpPauses()) expected.push_back(p);
  EXPECT_EQ(pauses, expected);
}

TEST_F(QAHighCommPeer, TracesGoToStandardOutput) {
  comm_.SetTraceLevel(3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm_.SendMsg(0x4001, "abc", 3), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "send 3 bytes:\nabc\nsent 3 bytes\n");
  PeerSends(Header(1, 8) + "<n>1</n>");
  comm_.SetTraceLevel(1);
  std::uint16_t code = 0;
  KeyValues list;
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm_.ReceiveMsg(code, list), 0);
  out = testing::internal::GetCapturedStdout();
  // At level 1 the body is traced, but not the 59-byte header before it.
  EXPECT_EQ(out, "read 8 bytes:\n<n>1</n>\n");
}

TEST(QAHighCommSetUp, ConnectFailuresBuffersAndDisconnect) {
  QAHighComm comm;
  EXPECT_EQ(comm.Disconnect(), 0);
  const std::string service = qa_test::PortText(qa_test::FreePort());
  testing::internal::CaptureStderr();
  EXPECT_EQ(comm.Connect("127.0.0.1", service.c_str(), "tcp"), ERR_NXC_NO_PARTNER);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Could not connect to '" + service + "@127.0.0.1/tcp -2523\n");
  EXPECT_EQ(comm.Connection(), nullptr);
  std::uint16_t code = 0;
  KeyValues list;
  EXPECT_EQ(comm.ReceiveMsg(code, list), ERR_NXC_NOCONNECTION);
  EXPECT_EQ(comm.SendMsg(1, "x", 1), ERR_NXC_NOCONNECTION);
  EXPECT_EQ(comm.Serve(), 0);

  // Sizes start at 2048 and grow in steps of 512: 2049 gives 2560, 2561 gives 3072. A smaller
  // request keeps the block and its address, while 0 gives it up and answers null.
  EXPECT_NE(comm.GetMsgBuffer(100), nullptr);
  EXPECT_EQ(comm.MsgBufferSize(), 2048);
  char* big = comm.GetMsgBuffer(2049);
  EXPECT_EQ(comm.MsgBufferSize(), 2560);
  EXPECT_EQ(comm.GetMsgBuffer(100), big);  // kept
  EXPECT_EQ(comm.MsgBufferSize(), 2560);
  EXPECT_EQ(comm.GetMsgBuffer(2560), big);
  comm.GetMsgBuffer(2561);
  EXPECT_EQ(comm.MsgBufferSize(), 3072);
  EXPECT_EQ(comm.GetMsgBuffer(0), nullptr);
  EXPECT_EQ(comm.MsgBufferSize(), 0);
  comm.GetUserBuffer(4096);
  EXPECT_EQ(comm.UserBufferSize(), 4096);
  EXPECT_EQ(comm.GetUserBuffer(-1), nullptr);
}

// A socket that takes or gives at most `step` bytes per call, or nothing
// when step is 0: the short transfers a real socket makes only under load.
class StingySocket : public QASocket {
 public:
  explicit StingySocket(int step, std::string input = "") : step_(step), input_(std::move(input)) {}
  int Write(void* buffer, int length, int, int* written) override {
    int n = length < step_ ? length : step_;
    sent.append(static_cast<char*>(buffer), static_cast<size_t>(n));
    *written = n;
    return 0;
  }
  int Read(void* buffer, int length, int* got) override {
    int n = length < step_ ? length : step_;
    // At the end of the input this gives 0 bytes with result 0, which plays a silent peer rather
    // than a closed one.
    if (n > static_cast<int>(input_.size()) - at_) n = static_cast<int>(input_.size()) - at_;
    std::memcpy(buffer, input_.data() + at_, static_cast<size_t>(n));
    at_ += n;
    *got = n;
    return 0;
  }
  int Close() override { return 0; }
  std::string sent;

 private:
  int step_;
  std::string input_;
  int at_ = 0;
};

// The endpoint over a socket of the test's choosing.
class StingyComm : public QAHighComm {
 public:
  explicit StingyComm(StingySocket* socket) { Adopt(socket); }
};

TEST(QAHighCommShortTransfers, PartialWritesContinueAfterShortPauses) {
  PauseRecorder recorder;
  auto* socket = new StingySocket(20);
  StingyComm comm(socket);
  EXPECT_EQ(comm.SendMsg(0x12, "hello", 5), 0);
  EXPECT_EQ(socket->sent, "<header><srvcod>0x0012</srvcod><dlen>0x0005</dlen></header>hello");
  // 64 bytes in steps of 20 go out as 20, 20, 20 and 4: three short writes, each followed by a
  // pause of 1, since progress keeps the pause from doubling.
  EXPECT_EQ(pauses, (std::vector<unsigned>{1, 1, 1}));
}

TEST(QAHighCommShortTransfers, WritesThatMoveNothingGiveUpWithTimeout) {
  PauseRecorder recorder;
  StingyComm comm(new StingySocket(0));
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm.SendMsg(0x12, "hello", 5), ERR_NXC_TIMEOUT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timed Out: send 0 bytes of 64\n");
  EXPECT_EQ(pauses, GiveUpPauses());
}

TEST(QAHighCommShortTransfers, AHeaderReadInPiecesAndOneThatStops) {
  PauseRecorder recorder;
  const std::string message = Header(0x55, 8) + "<n>7</n>";
  StingyComm comm(new StingySocket(10, message));
  std::uint16_t code = 0;
  KeyValues list;
  EXPECT_EQ(comm.ReceiveMsg(code, list), 0);
  EXPECT_EQ(code, 0x55);
  EXPECT_STREQ(list.Find("n"), "7");

  pauses.clear();
  StingyComm stopped(new StingySocket(10, Header(0x55, 8).substr(0, 30)));
  QAMsgHeader header;
  testing::internal::CaptureStdout();
  EXPECT_EQ(stopped.ReadHeader(header, list), ERR_NXC_TIMEOUT);
  // Three reads of 10 bring 30 of the 59 header bytes, then nothing more comes. The second number
  // is what is still lacking, 59 - 30 = 29.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timed Out: ReadHeader 30 bytes of 29\n");
  EXPECT_EQ(header.kind, QAMsgHeader::kHeader);
  // A pause of 1 after each piece, then the give-up schedule.
  std::vector<unsigned> expected = {1, 1, 1};
  for (unsigned p : GiveUpPauses()) expected.push_back(p);
  EXPECT_EQ(pauses, expected);
}

// The echo peer: reads whole messages and sends each back unchanged.
void Echo(int fd, int messages, bool* ok) {
  *ok = false;
  std::vector<char> body;
  for (int i = 0; i < messages; ++i) {
    char header[kQaHeaderLength + 1] = {};
    if (!qa_test::ReadExactly(fd, header, kQaHeaderLength)) return;
    unsigned short code = 0;
    unsigned short length = 0;
    if (std::sscanf(header, kQaHeaderFormat, &code, &length) != 2) return;
    body.resize(length);
    if (!qa_test::ReadExactly(fd, body.data(), length)) return;
    // The header goes back in front so that one WriteAll returns the message byte for byte as it
    // came.
    body.insert(body.begin(), header, header + kQaHeaderLength);
    if (!qa_test::WriteAll(fd, body.data(), body.size())) return;
  }
  *ok = true;
}

TEST_F(QAHighCommPeer, Concurrent_ThousandMessagesOfRandomSizesComeBackWhole) {
  constexpr int kMessages = 1000;
  // Set by the echo thread and read after the inner block, whose end joins the thread, so the two
  // accesses cannot overlap.
  bool echoed = false;
  int done = 0;
  {
    // On a failed check the peer's socket is shut, which ends the echo thread.
    struct Joined {
      int fd;
      std::thread thread;
      // A failed ASSERT returns from the test, and destroying a thread not yet joined would end
      // the whole program.
      ~Joined() {
        shutdown(fd, SHUT_RDWR);
        thread.join();
      }
    } echo{peer_, std::thread(Echo, peer_, kMessages, &echoed)};
    std::mt19937 random(20240611);
    // The 7 bytes of "<m>" and "</m>" come on top, so a body reaches at most 65535, the largest
    // length the header can state.
    std::uniform_int_distribution<int> size(0, 65535 - 7);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (; done < kMessages; ++done) {
      std::string text(static_cast<size_t>(size(random)), ' ');
      // Letters alone keep '<' and zero bytes out of the value, so it can be compared as parsed.
      for (char& c : text) c = static_cast<char>(letter(random));
      const std::string body = "<m>" + text + "</m>";
      // Keeps bit 0x4000 clear; with it set the header would be left out and Echo would find no
      // length.
      const std::uint16_t code = static_cast<std::uint16_t>(done & 0x3fff);
      ASSERT_EQ(comm_.SendMsg(code, body.data(), static_cast<int>(body.size())), 0) << "message " << done;
      // 0xffff lies outside the masked codes, so a code left unset is noticed.
      std::uint16_t back = 0xffff;
      KeyValues list;
      ASSERT_EQ(comm_.ReceiveMsg(back, list), 0) << "message " << done;
      ASSERT_EQ(back, code);
      ASSERT_EQ(list.Count(), 1) << "message " << done;
      ASSERT_STREQ(list.Find("m"), text.c_str()) << "message " << done;
    }
  }
  EXPECT_TRUE(echoed);
  EXPECT_EQ(done, kMessages);
}

}  // namespace
