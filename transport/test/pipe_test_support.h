// Helpers of the pipe tests: the transport started for a test, jobs with
// their own completion condition, a raw partner that speaks bytes to a real
// pipe, and packets built by hand.
#ifndef NX_TRANSPORT_TEST_PIPE_TEST_SUPPORT_H_
#define NX_TRANSPORT_TEST_PIPE_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxcomm.h"
#include "inc/internal/nxcommjob.h"
#include "inc/internal/nxconnection.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxpacket.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "transport/test/transport_test_support.h"

namespace nxtest {

// Polls `done` every millisecond until it holds or `seconds` passed.
template <typename Done>
bool WaitUntil(Done done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A job that owns its completion condition.
class TestJob : public CommJob {
 public:
  TestJob(u32 first, u32 second, const std::string& bytes = "")
      : CommJob(nullptr, new MemFile(0, NX_JOB_FILE_GRANULARITY)),
        condition_(Condition::MakeCondition("test job")) {
    SetCompletion(condition_.get());
    SetIDs(first, second);
    if (!bytes.empty()) {
      Data()->Put(reinterpret_cast<const u8*>(bytes.data()), 0, static_cast<int>(bytes.size()));
    }
  }
  std::string Bytes() {
    if (Data() == nullptr) return "";
    std::string text(static_cast<size_t>(Data()->SizeGet()), '\0');
    Data()->Get(reinterpret_cast<u8*>(text.data()), 0, static_cast<int>(text.size()));
    return text;
  }

 private:
  std::unique_ptr<Condition> condition_;
};

// The transport runs for the test.
class TransportRunning {
 public:
  TransportRunning() { ___NxCommContext(1); }
  ~TransportRunning() { ___NxCommContext(0); }
};

// A listening connection on a free port.
inline Connection* ListeningConnection(std::string& port) {
  Connection* listening = nullptr;
  int rc = ERR_NXC_ADDRESS_IN_USE;
  for (int attempt = 0; attempt < 5 && rc == ERR_NXC_ADDRESS_IN_USE; ++attempt) {
    port = FreePort();
    rc = Connection::Listen(port.c_str(), "tcp", listening);
  }
  return listening;
}

// A plain socket that speaks bytes to a pipe made with Use over the
// accepted side.
class RawPartner {
 public:
  RawPartner() {
    std::string port;
    Connection* listening = ListeningConnection(port);
    if (listening == nullptr) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u16>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      Connection* accepted = nullptr;
      if (listening->Accept(accepted) == 0) rc = Communication::Use(accepted, pipe);
    }
    Connection::FreeConnection(&listening);
  }
  ~RawPartner() {
    if (fd_ >= 0) ::close(fd_);
    if (pipe != nullptr) pipe->Release();
  }
  RawPartner(const RawPartner&) = delete;
  RawPartner& operator=(const RawPartner&) = delete;

  MXPipe* Pipe() { return static_cast<MXPipe*>(pipe); }
  void Write(const std::vector<u8>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // false when the pipe closed the connection.
  bool TryWrite(const std::vector<u8>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Exactly count bytes within the time, or fewer when the pipe closed.
  std::vector<u8> Read(size_t count, int seconds = 20) {
    std::vector<u8> bytes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (bytes.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      u8 buffer[65536];
      const size_t wanted = std::min(count - bytes.size(), sizeof buffer);
      const ssize_t n = ::recv(fd_, buffer, wanted, 0);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }
  // Whether the pipe closed the connection within the time.
  bool SeesEnd(int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      u8 buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  Communication* pipe = nullptr;
  int rc = -1;

 private:
  int fd_ = -1;
};

// A packet built by hand: the header of the form given by the magic, then
// the data, padded to `length` (format 2) or one MTU (format 1).
struct RawPacket {
  u32 magic = NIXOMAGIC_v2;
  u32 first = 0, second = 0, total = 0, sequence = 1, offset = 0;
  u8 type = NX_PACKET_DATA, gap = 0;
  std::string data;
  int length = -1;  // -1: header + data, raised to 128; format 1: 1400

  std::vector<u8> Bytes() const {
    Packet header{};
    header.magic = magic;
    header.firstId = first;
    header.secondId = second;
    header.total = total;
    header.sequence = sequence;
    header.offset = offset;
    header.type = type;
    header.gap = gap;
    const bool format2 = magic == NIXOMAGIC_v2;
    const int headerLength = format2 ? NX_PACKET_HEADER_V2 : NX_PACKET_HEADER_V1;
    int packetLength = length;
    if (packetLength < 0) {
      packetLength = format2 ? std::max<int>(128, headerLength + gap + static_cast<int>(data.size()))
                             : 1400;
    }
    header.length = static_cast<u16>(packetLength);
    std::vector<u8> bytes(static_cast<size_t>(std::max(packetLength, headerLength)), 0);
    StorePacketHeader(header, bytes.data());
    if (!data.empty()) {
      bytes.resize(std::max(bytes.size(), headerLength + gap + data.size()));
      std::memcpy(bytes.data() + headerLength + gap, data.data(), data.size());
    }
    return bytes;
  }
};

inline RawPacket Ping(u32 sequence, int length = 128) {
  RawPacket ping;
  ping.type = NX_PACKET_PING;
  ping.sequence = sequence;
  ping.length = length;
  return ping;
}

}  // namespace nxtest

#endif  // NX_TRANSPORT_TEST_PIPE_TEST_SUPPORT_H_
