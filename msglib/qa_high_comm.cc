#include "msglib/qa_high_comm.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

void SystemSleep(unsigned seconds) {
  // sleep may end early on a signal; the rest is slept.
  while (seconds > 0) seconds = sleep(seconds);
}

std::atomic<QaSleepFunction> sleepFunction{SystemSleep};

// Headerless messages are gathered in a work buffer of this size, in reads
// of at most kChunk bytes.
constexpr int kWorkSize = 16384;
constexpr int kChunk = 4096;
// More fruitless attempts in a row than this give up.
constexpr int kMaxFruitless = 10;
constexpr int kMaxBody = 65535;  // what the header's length field holds

// The pause rule of every read and write that must be continued: a pause
// after each attempt that left something to do, 1 second after an attempt
// that moved bytes, doubling after each that moved nothing (1, 2, 4, ...,
// 1024 seconds); more than kMaxFruitless of those in a row give up.
class Patience {
 public:
  explicit Patience(QAHighComm& comm) : comm_(comm) {}

  // False when the caller must give up.
  bool PauseAfter(int moved) {
    if (moved > 0) {
      pause_ = 1;
      fruitless_ = 0;
    }
    comm_.QASleep(pause_);
    if (moved <= 0) {
      ++fruitless_;
      pause_ *= 2;
    }
    return fruitless_ <= kMaxFruitless;
  }

 private:
  QAHighComm& comm_;
  int pause_ = 1;
  int fruitless_ = 0;
};

// Whether bytes hold a complete outermost element: "<" then "/" opens a
// closing tag, "<" then anything else an opening tag; each ">" ends the tag
// and changes the depth.
bool ElementComplete(const char* bytes, int length) {
  int counter = 0;
  int depth = 0;
  for (int i = 0; i < length; ++i) {
    char c = bytes[i];
    if (c == '<') {
      ++counter;
      continue;
    }
    if (counter == 1) counter = c == '/' ? 3 : 2;  // the character after a single "<"
    if (c == '>') {
      if (counter == 2) ++depth;
      if (counter == 3) --depth;
      counter = 0;
      if (depth <= 0) return true;
    }
  }
  return false;
}

}  // namespace

QaSleepFunction QaSetSleepFunction(QaSleepFunction sleep) {
  return sleepFunction.exchange(sleep ? sleep : SystemSleep);
}

QAMsgHeader::~QAMsgHeader() {
  serviceCode = 0;
  bodyLength = 0;
  data = nullptr;
  count = 0;
}

QAHighComm::QAHighComm() {
  constexpr int kSendFormatSize = 64;
  sendFormat_ = new char[kSendFormatSize];
  std::snprintf(sendFormat_, kSendFormatSize, "%s%%s", headerFormat_);
  headerTextLength_ = static_cast<int>(std::strlen(sendFormat_)) - 4;
}

QAHighComm::~QAHighComm() {
  Disconnect();
  delete[] msgBuffer_;
  delete[] userBuffer_;
  delete[] sendFormat_;
}

int QAHighComm::Connect(const char* host, const char* service, const char* protocol) {
  Disconnect();
  int rc = QASocket::Connect(host, service, protocol, connection_);
  if (rc != 0) {
    std::fprintf(stderr, "Could not connect to '%s@%s/%s %d\n", service ? service : "(null)",
                 host ? host : "(null)", protocol ? protocol : "(null)", rc);
  }
  return rc;
}

int QAHighComm::Disconnect() {
  if (connection_ == nullptr) return 0;
  int rc = QASocket::FreeConnection(connection_);
  connection_ = nullptr;
  return rc;
}

int QAHighComm::Serve() { return 0; }

void QAHighComm::QASleep(int seconds) {
  if (seconds > 0) sleepFunction.load()(static_cast<unsigned>(seconds));
}

static char* FitBuffer(char*& buffer, int& size, int n) {
  if (n > 0 && buffer != nullptr && size >= n) return buffer;
  delete[] buffer;
  buffer = nullptr;
  size = 0;
  if (n <= 0) return nullptr;
  int fresh = n < 2048 ? 2048 : (n + 511) / 512 * 512;
  buffer = new (std::nothrow) char[static_cast<size_t>(fresh)]();
  if (buffer) size = fresh;
  return buffer;
}

char* QAHighComm::GetMsgBuffer(int n) { return FitBuffer(msgBuffer_, msgSize_, n); }
char* QAHighComm::GetUserBuffer(int n) { return FitBuffer(userBuffer_, userSize_, n); }

void QAHighComm::Trace(const char* what, int count, const char* bytes, int length) const {
  std::printf("%s %d bytes:\n", what, count);
  if (length > 0) std::fwrite(bytes, 1, static_cast<size_t>(length), stdout);
  std::printf("\n");
  std::fflush(stdout);
}

int QAHighComm::SendMsg(std::uint16_t flags, const char* text, int length) {
  if (length <= 0) return 0;
  if (text == nullptr) return ERR_NXC_INVALID_PARAM;
  if (connection_ == nullptr) return ERR_NXC_NOCONNECTION;
  const char* data = text;
  int remaining = length;
  if ((flags & kQaNoHeader) == 0) {
    // The header holds 16 bits of length: a longer body would be taken in
    // part for a next message by the receiver.
    if (length > kMaxBody) return ERR_NXC_MESSAGE_TOO_LARGE;
    char* buffer = GetMsgBuffer(length + headerLength_ + 1);
    if (buffer == nullptr) return ERR_NX_MEMORY;
    std::snprintf(buffer, static_cast<size_t>(headerLength_ + 1), headerFormat_, flags,
                  static_cast<std::uint16_t>(length));
    std::memcpy(buffer + headerLength_, text, static_cast<size_t>(length));
    data = buffer;
    remaining = length + headerLength_;
  }
  const int total = remaining;
  if (traceLevel_ > 1) Trace("send", total, data, total);
  Patience patience(*this);
  for (;;) {
    int written = 0;
    int rc = connection_->Write(const_cast<char*>(data), remaining, 0, &written);
    if (rc < 0) return rc;
    data += written;
    remaining -= written;
    if (remaining <= 0) {
      if (traceLevel_ > 2) std::printf("sent %d bytes\n", total);
      return rc;
    }
    if (!patience.PauseAfter(written)) {
      std::printf("Timed Out: send %d bytes of %d\n", written, remaining);
      return ERR_NXC_TIMEOUT;
    }
  }
}

int QAHighComm::ReadFully(char* buffer, int want, int& have, const char* timedOut, bool traceReads) {
  Patience patience(*this);
  int rc = 0;
  while (have < want) {
    int got = 0;
    rc = connection_->Read(buffer + have, want - have, &got);
    if (rc < 0) return rc;
    if (traceReads && traceLevel_ > 1) Trace("read", got, buffer + have, got);
    have += got;
    if (have >= want) break;
    if (!patience.PauseAfter(got)) {
      std::printf("Timed Out: %s %d bytes of %d\n", timedOut, have, want - have);
      return ERR_NXC_TIMEOUT;
    }
  }
  return rc;
}

int QAHighComm::ReadHeader(QAMsgHeader& header, KeyValues&) {
  header.kind = QAMsgHeader::kNoHeader;
  if (connection_ == nullptr) return ERR_NXC_NOCONNECTION;
  char* buffer = GetMsgBuffer(headerLength_);
  if (buffer == nullptr) return ERR_NX_MEMORY;
  header.data = buffer;
  header.count = 0;
  int expected = kQaHeaderStartLength;
  int have = 0;
  Patience patience(*this);
  for (;;) {
    int got = 0;
    int rc = connection_->Read(buffer + have, headerLength_ - have, &got);
    if (rc < 0) return rc;
    if (traceLevel_ > 1) Trace("ReadHeader", got, buffer + have, got);
    have += got;
    header.count = static_cast<std::uint16_t>(have);
    bool startsAsHeader = have >= kQaHeaderStartLength &&
                          std::memcmp(buffer, kQaHeaderStart, kQaHeaderStartLength) == 0;
    if (have >= headerLength_ && startsAsHeader) {
      header.kind = QAMsgHeader::kHeader;
      char text[kQaHeaderLength + 1];
      std::memcpy(text, buffer, kQaHeaderLength);
      text[kQaHeaderLength] = 0;
      unsigned short code = 0;
      unsigned short length = 0;
      if (std::sscanf(text, headerFormat_, &code, &length) != 2) code = length = 0;
      header.serviceCode = code;
      header.bodyLength = length;
      return rc;
    }
    if (have >= expected && expected == kQaHeaderStartLength) {
      if (!startsAsHeader) break;
      header.kind = QAMsgHeader::kHeader;
      expected = headerLength_;
    }
    if (!patience.PauseAfter(got)) {
      std::printf("Timed Out: ReadHeader %d bytes of %d\n", have, expected - have);
      return ERR_NXC_TIMEOUT;
    }
  }
  header.kind = buffer[0] == '<' ? QAMsgHeader::kXmlWithoutHeader : QAMsgHeader::kNoHeader;
  return ERR_QA_NO_HEADER;
}

int QAHighComm::ReadMore(char* work, int size, int& have) {
  Patience patience(*this);
  for (;;) {
    int room = size - have < kChunk ? size - have : kChunk;
    if (room <= 0) return 0;
    int got = 0;
    int rc = connection_->Read(work + have, room, &got);
    if (traceLevel_ > 1) {
      if (rc < 0) {
        std::printf("read -> %d\n", rc);
      } else {
        Trace("read", got, work + have, got);
      }
    }
    if (rc != ERR_NXC_WOULD_BLOCK) {
      if (rc >= 0) have += got;
      return rc;
    }
    // Nothing there yet: the pause rule of the other reads, not a busy loop.
    if (!patience.PauseAfter(0)) {
      std::printf("Timed Out: read %d bytes of %d\n", 0, room);
      return ERR_NXC_TIMEOUT;
    }
  }
}

int QAHighComm::ReceiveMsg(std::uint16_t& serviceCode, KeyValues& list) {
  if (connection_ == nullptr) return ERR_NXC_NOCONNECTION;
  QAMsgHeader header;
  int rc = ReadHeader(header, list);
  if (rc == ERR_NX_MEMORY) return rc;
  if (rc >= 0) {
    serviceCode = header.serviceCode;
    const int length = header.bodyLength;
    char* body = GetMsgBuffer(length + 1);
    if (body == nullptr) return ERR_NX_MEMORY;
    int have = 0;
    rc = ReadFully(body, length, have, "read", true);
    if (rc < 0) return rc;
    list.scanXML(body, length);
    if (traceLevel_ > 0) Trace("read", length, body, length);
    return rc;
  }
  if (rc == ERR_NXC_DISCONNECT) return rc;
  const bool xml = rc == ERR_QA_NO_HEADER && header.kind == QAMsgHeader::kXmlWithoutHeader;
  if (!xml && header.kind != QAMsgHeader::kNoHeader) return rc;
  // No header: what was read, and for data that is not a whole element one
  // further read, parsed as a document.
  serviceCode = xml ? kQaXmlService : 0;
  char* work = new (std::nothrow) char[kWorkSize];
  if (work == nullptr) return ERR_NX_MEMORY;
  int have = header.count;
  if (have > 0) std::memcpy(work, header.data, static_cast<size_t>(have));
  if (!xml || !ElementComplete(work, have)) rc = ReadMore(work, kWorkSize, have);
  list.scanXML(work, have);
  if (traceLevel_ > 0) Trace("read", have, work, have);
  delete[] work;
  return rc;
}
