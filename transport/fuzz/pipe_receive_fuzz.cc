// Fuzz target: what a partner sends to a multiplexed pipe, from arbitrary
// bytes. The input is the byte stream of the partner's side of a connected
// socket pair over loopback: the connection word, then packets. A pipe
// made over the accepted side reads it with its receiver thread, putting
// packets together into jobs, until the partner closes its side. Before
// that the first packet header is read and written again in process: a
// header that reads must be written to the same bytes. No step may crash,
// hang, read outside a buffer or allocate what a header announces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "inc/internal/nxcomm.h"
#include "inc/internal/nxcommjob.h"
#include "inc/internal/nxconnection.h"
#include "inc/internal/nxfuzz.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxpacket.h"
#include "inc/internal/nxtlssocket.h"
#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"

namespace {

// The connection word comes first; the first header follows it.
constexpr size_t kWord = 4;
// The longest a pipe may take to see the partner's end.
constexpr auto kCloseWait = std::chrono::seconds(5);

int ConnectRaw(u16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain socket listening on loopback at a port the system chose.
int ListenRaw(u16& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The listening connection that every input's pipe is accepted from.
struct Listener {
  Listener() {
    ___NxCommContext(1);
    for (int attempt = 0; attempt < 5 && connection == nullptr; ++attempt) {
      u16 free = 0;
      const int probe = ListenRaw(free);
      if (probe < 0) continue;
      ::close(probe);
      port = free;
      // The fuzzed bytes are the pipe's own: a plain listener on loopback.
      NxTransportSecurity plain;
      plain.tls = false;
      (void)Connection::Listen(std::to_string(port).c_str(), "tcp", plain, true, connection);
    }
  }
  Connection* connection = nullptr;
  u16 port = 0;
};

Listener& TheListener() {
  static Listener* listener = new Listener();  // lives as long as the process
  return *listener;
}

// A header that reads is written back to the same bytes.
void HeaderRoundTrip(const uint8_t* data, size_t size) {
  if (size < kWord + NX_PACKET_HEADER_V2) return;
  Packet header;
  const int length = LoadPacketHeader(data + kWord, header);
  if (length == 0) return;
  u8 written[NX_PACKET_HEADER_V2] = {};
  if (StorePacketHeader(header, written) != length ||
      std::memcmp(written, data + kWord, static_cast<size_t>(length)) != 0) {
    std::abort();
  }
}

// The stream to the pipe; false when the pipe closed its side.
bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderRoundTrip(data, size);
  // A first header of no known form is answered with the old protocol
  // error reply after a pause of a second; the unit tests cover that, and
  // the fuzzer spends its time on the packets behind a header that reads.
  Packet first;
  if (size >= kWord + NX_PACKET_HEADER_V2 && LoadPacketHeader(data + kWord, first) == 0) return 0;

  Listener& listener = TheListener();
  if (listener.connection == nullptr) return 0;
  const int fd = ConnectRaw(listener.port);
  if (fd < 0) return 0;
  Connection* accepted = nullptr;
  Communication* pipe = nullptr;
  if (listener.connection->Accept(accepted) != 0 || Communication::Use(accepted, pipe) != 0) {
    ::close(fd);
    return 0;
  }
  (void)SendAll(fd, data, size);
  ::shutdown(fd, SHUT_WR);

  // Until the receiver saw the end: jobs of the first header's ids are
  // taken as they arrive, what the pipe sends back is read and dropped.
  CommJob job(nullptr, new MemFile(0, NX_JOB_FILE_GRANULARITY));
  job.SetIDs(first.firstId, first.secondId);
  const auto end = std::chrono::steady_clock::now() + kCloseWait;
  while (pipe->IsConnected() && std::chrono::steady_clock::now() < end) {
    (void)pipe->Receive(&job, 0);
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1) > 0) {
      u8 reply[256];
      (void)::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    }
  }
  // A receiver that neither read the whole stream nor stopped on it hangs.
  if (pipe->IsConnected()) std::abort();
  pipe->Release();
  ::close(fd);
  return 0;
}

namespace {

// Reads what arrives on fd until the partner closes it.
nx_fuzz::Bytes ReadToEnd(int fd) {
  nx_fuzz::Bytes out;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) break;
    u8 buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// The configuration of the seed writer: every client speaks plain TCP, so
// that the seeds are the pipe's own bytes.
int PlainText(NxConfig*, const char* key, char* value, int size, const char**) {
  if (std::strcmp(key, "transportSecurity") != 0 || size < 6) return ERR_NX_CFG_NOT_FOUND;
  std::memcpy(value, "plain", 6);
  return 0;
}
int NoInt(NxConfig*, const char*, int&, const char**) { return ERR_NX_CFG_NOT_FOUND; }
int NoU16(NxConfig*, const char*, u16&, const char**) { return ERR_NX_CFG_NOT_FOUND; }
const NxConfigAccess kPlainClients = {NoInt, NoU16, PlainText};
int g_configMarker;

}  // namespace

// The seeds are what a pipe made by Connect writes: its connection word,
// then the packets of the jobs it sends.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  DefaultConfig(reinterpret_cast<NxConfig*>(&g_configMarker));
  NxSetConfigAccess(&kPlainClients);
  ___NxCommContext(1);
  struct Seed {
    const char* name;
    std::vector<std::string> jobs;
  };
  const Seed seeds[] = {
      {"one-job", {"a request"}},
      {"empty-and-small", {"", "x", std::string(100, 'y')}},
      {"multi-packet", {std::string(40000, 'r'), "after"}},
  };
  std::unique_ptr<Condition> done(Condition::MakeCondition("seed job"));
  for (const Seed& s : seeds) {
    u16 port = 0;
    const int listening = ListenRaw(port);
    if (listening < 0) return -1;
    Communication* client = nullptr;
    const int made = Communication::Connect("127.0.0.1", std::to_string(port).c_str(), "tcp",
                                            client, "seeds", 0);
    const int fd = made == 0 ? ::accept(listening, nullptr, nullptr) : -1;
    ::close(listening);
    if (fd < 0) {
      if (client != nullptr) client->Release();
      return -1;
    }
    nx_fuzz::Bytes stream;
    std::thread reader([&] { stream = ReadToEnd(fd); });
    int rc = 0;
    u32 second = 7;
    for (const std::string& bytes : s.jobs) {
      CommJob job(done.get(), new MemFile(0, NX_JOB_FILE_GRANULARITY));
      job.SetIDs(5, second++);
      if (!bytes.empty()) {
        (void)job.Data()->Put(reinterpret_cast<const u8*>(bytes.data()), 0,
                              static_cast<int>(bytes.size()));
      }
      if (rc == 0) rc = client->Send(&job, 1);
    }
    client->Release();  // closes the connection: the reader sees the end
    reader.join();
    ::close(fd);
    if (rc < 0 || nx_fuzz::WriteSeed(folder, s.name, stream) < 0) return -1;
  }
  return 0;
}
