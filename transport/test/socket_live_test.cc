// Sockets over loopback: connecting, listening, accepting, reading, writing,
// waiting on many sockets, and closing from another thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test/fake_config.h"
#include "inc/internal/nxpacket.h"
#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "inc/tools/nxvarray.h"
#include "transport/test/transport_test_support.h"

namespace {

using nxtest::SocketPair;

// Write may take only part of the bytes, so the loop moves on by what was written: of 10 bytes
// with 4 taken, the next call offers the remaining 6. It returns the first negative code, or 0
// once all bytes are out; a length of 0 writes nothing.
int WriteAll(Socket* socket, const void* bytes, int length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    int written = 0;
    const int rc = socket->Write(const_cast<char*>(p), length, 0, &written);
    if (rc < 0) return rc;
    p += written;
    length -= written;
  }
  return 0;
}

TEST(LiveSockets, ConnectToAClosedPortLeavesNoDescriptor) {
  const std::string port = nxtest::FreePort();
  // Counted after FreePort has returned, so that only descriptors left behind by Connect can
  // change the number.
  const int before = nxtest::OpenDescriptors();
  // A non-null start value shows that a failed Connect sets the pointer to null itself.
  Socket* socket = reinterpret_cast<Socket*>(1);
  EXPECT_EQ(Socket::Connect("127.0.0.1", port.c_str(), "tcp", socket), ERR_NXC_NO_PARTNER);
  EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(nxtest::OpenDescriptors(), before);

  // The same failure on an object that outlives the call: its descriptor must be back at -1.
  BSDSocket direct;
  EXPECT_EQ(direct.Connect("127.0.0.1", port.c_str(), "tcp"), ERR_NXC_NO_PARTNER);
  EXPECT_EQ(direct.Descriptor(), -1);
}

TEST(LiveSockets, ResolutionFailuresOfConnectAndListen) {
  nxtest::FakeNames names;
  Socket* socket = nullptr;
  EXPECT_EQ(Socket::Connect("no.such.host", "6001", "tcp", socket), ERR_NXC_HOSTNAME);
  EXPECT_EQ(Socket::Connect("127.0.0.1", "nosuchservice", "tcp", socket), ERR_NXC_SERVICE);
  EXPECT_EQ(Socket::Connect("127.0.0.1", "6001", "udp", socket), ERR_NXC_PROTOCOL_UNAVAILABLE);
  EXPECT_EQ(Socket::Connect(nullptr, "6001", "tcp", socket), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(Socket::Listen("nosuchservice", "tcp", socket), ERR_NXC_SERVICE);
  // The number is above 65535, the highest TCP port, and is reported like an unknown service name.
  EXPECT_EQ(Socket::Listen("70001", "tcp", socket), ERR_NXC_SERVICE);
  EXPECT_EQ(Socket::Listen("6001", "udp", socket), ERR_NXC_PROTOCOL_UNAVAILABLE);
  EXPECT_EQ(Socket::Listen(nullptr, "tcp", socket), ERR_NXC_INVALID_PARAM);
  // Checked once for all the calls above: none of them may leave a socket behind.
  EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(Socket::Destroy(nullptr), ERR_NXC_SOCK_NOT_VALID);
  EXPECT_EQ(Socket::FreeConnection(nullptr), ERR_NXC_SOCK_NOT_VALID);
}

TEST(LiveSockets, ListenRefusesATakenPortAndTheEmptyService) {
  Socket* first = nullptr;
  std::string port;
  ASSERT_EQ(nxtest::ListenOnFreePort(first, port), 0);
  Socket* second = reinterpret_cast<Socket*>(1);
  EXPECT_EQ(Socket::Listen(port.c_str(), "tcp", second), ERR_NXC_ADDRESS_IN_USE);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Socket::Listen("", "tcp", second), ERR_NXC_ADDRESS_IN_USE);
  // The first listener has to stay open until here, since it is what makes the port taken.
  Socket::Destroy(first);
}

TEST(LiveSockets, BytesBothWaysAndThePartnersClose) {
  SocketPair pair;
  ASSERT_EQ(pair.rc, 0);
  const char hello[] = "hello, partner";
  // sizeof counts the terminating NUL as well, so 15 bytes travel, and the comparison below
  // includes it.
  ASSERT_EQ(WriteAll(pair.client, hello, sizeof hello), 0);
  std::string received;
  // TCP keeps no message boundaries: the bytes may arrive in several pieces, so they are collected
  // until all 15 are there.
  while (received.size() < sizeof hello) {
    char buffer[64];
    int got = 0;
    ASSERT_EQ(pair.server->Read(buffer, sizeof buffer, &got), 0);
    ASSERT_GT(got, 0);
    received.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(received, std::string(hello, sizeof hello));

  EXPECT_EQ(pair.client->Close(), 0);
  EXPECT_EQ(pair.client->Close(), 0);  // a second close does nothing
  char byte;
  // Starts at 7 so that the 0 expected below has to come from Read.
  int got = 7;
  EXPECT_EQ(pair.server->Read(&byte, 1, &got), ERR_NXC_DISCONNECT);
  EXPECT_EQ(got, 0);
  // Reading from the end that was closed locally gives the same code as reading after the
  // partner's close.
  EXPECT_EQ(pair.client->Read(&byte, 1, &got), ERR_NXC_DISCONNECT);
}

TEST(LiveSockets, TimeoutsAndWaits) {
  SocketPair pair;
  ASSERT_EQ(pair.rc, 0);
  // SetDefaultTimeout answers the previous value, which shows here that a new connection starts
  // without a time limit.
  EXPECT_EQ(pair.server->SetDefaultTimeout(0), NX_SOCKET_NO_TIMEOUT);
  char byte;
  int got = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.server->Read(&byte, 1, &got), ERR_NXC_WOULD_BLOCK);
  // The limit is generous, to tolerate a slow machine while still telling an immediate answer from
  // a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int elapsed = -1;
  // The waits answer 1 when the socket is ready and 0 when the time runs out. `elapsed` starts at
  // -1, so its 0 must have been written.
  EXPECT_EQ(pair.server->WaitForInput(0, &elapsed), 0);
  EXPECT_EQ(elapsed, 0);
  EXPECT_EQ(pair.server->WaitForOutputPossible(0, nullptr), 1);
  ASSERT_EQ(WriteAll(pair.client, "z", 1), 0);
  // The 30 is only an upper limit; the wait ends as soon as the byte arrives.
  EXPECT_EQ(pair.server->WaitForInput(30, nullptr), 1);
  EXPECT_EQ(pair.server->Read(&byte, 1, &got), 0);
  EXPECT_EQ(byte, 'z');

  EXPECT_EQ(pair.server->SetDefaultTimeout(NX_SOCKET_STANDARD_TIMEOUT), 0);
  // The symbolic standard value is stored as its number of seconds, and the next call hands back
  // that number, not the symbol.
  EXPECT_EQ(pair.server->DefaultTimeout(), NX_SOCKET_STANDARD_TIMEOUT_SECONDS);
  EXPECT_EQ(pair.server->SetDefaultTimeout(NX_SOCKET_NO_TIMEOUT),
            NX_SOCKET_STANDARD_TIMEOUT_SECONDS);
}

TEST(LiveSockets, ThePendingConnectionWordComesFirstAsFarAsAsked) {
  SocketPair pair;
  ASSERT_EQ(pair.rc, 0);
  const u8 word[4] = {0x11, 0x22, 0x33, 0x44};
  // The fields are filled by hand, as if four bytes had been read from the connection earlier;
  // `wordPending` counts those not yet handed out.
  std::memcpy(&pair.server->connectionWord, word, 4);
  pair.server->wordPending = 4;
  ASSERT_EQ(WriteAll(pair.client, "ABCD", 4), 0);

  u8 buffer[16] = {};
  int got = 0;
  ASSERT_EQ(pair.server->Read(buffer, sizeof buffer, &got), 0);
  ASSERT_EQ(got, 4);  // exactly the pending bytes, nothing of the socket
  EXPECT_EQ(std::memcmp(buffer, word, 4), 0);
  EXPECT_EQ(pair.server->wordPending, 0u);

  // Asked for fewer bytes, the word is handed out in pieces.
  pair.server->wordPending = 4;
  // Four pending bytes asked for in threes: the first read gives 3 and leaves 1, the second gives
  // only that last byte, 0x44, without filling up from the socket.
  ASSERT_EQ(pair.server->Read(buffer, 3, &got), 0);
  ASSERT_EQ(got, 3);
  EXPECT_EQ(std::memcmp(buffer, word, 3), 0);
  ASSERT_EQ(pair.server->Read(buffer, 3, &got), 0);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(buffer[0], 0x44);

  std::string rest;
  // The reads served from the word must not have consumed anything from the connection, so "ABCD"
  // is still complete.
  while (rest.size() < 4) {
    ASSERT_EQ(pair.server->Read(buffer, sizeof buffer, &got), 0);
    rest.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(got));
  }
  EXPECT_EQ(rest, "ABCD");
}

TEST(LiveSockets, PartnerNames) {
  SocketPair pair;
  ASSERT_EQ(pair.rc, 0);
  sockaddr* partner = nullptr;
  ASSERT_EQ(pair.client->GetPartner(&partner), 0);
  char service[8];
  ASSERT_EQ(ProtoTCP.NameService(partner, service, sizeof service), 0);
  // The client's port is not known in advance, so the expected text is built from the service name
  // the protocol gives for the partner's address.
  const std::string expected = std::string(service) + "@127.0.0.1/tcp";

  // Exactly enough room for the text and its terminating NUL.
  std::string buffer(expected.size() + 1, 'x');
  ASSERT_EQ(pair.client->NamePartner(buffer.data(), static_cast<int>(buffer.size())), 0);
  EXPECT_STREQ(buffer.c_str(), expected.c_str());
  // One byte too small: the name is not cut short but replaced by "?", and the result is 1.
  std::string shorter(expected.size(), 'x');
  EXPECT_EQ(pair.client->NamePartner(shorter.data(), static_cast<int>(shorter.size())), 1);
  EXPECT_STREQ(shorter.c_str(), "?");
  EXPECT_EQ(pair.client->NamePartner(nullptr, 10), ERR_NXC_INVALID_PARAM);

  EXPECT_STREQ(pair.client->NamePartnersHost(), "tcp:127.0.0.1");
  // This compares pointers, not text: both calls must return the same stored string.
  EXPECT_EQ(pair.client->NamePartnersHost(), pair.client->NamePartnersHost());  // kept
  BSDSocket unconnected;
  EXPECT_STREQ(unconnected.NamePartnersHost(), "not connected");
  char text[8];
  EXPECT_EQ(unconnected.NamePartner(text, sizeof text), ERR_NXC_NO_PARTNER);
  EXPECT_STREQ(text, "?");

  Protocol* protocol = nullptr;
  EXPECT_EQ(pair.client->GetProtocol(&protocol), 0);
  EXPECT_EQ(protocol, &ProtoTCP);
  EXPECT_TRUE(pair.client->IsEqual(&ProtoTCP, partner));
  EXPECT_EQ(pair.client->SetKeepAlive(10, 10), ERR_NX_NOT_IMPL);
}

TEST(LiveSockets, TheBlockSizeComesFromTheProtocolOrTheConfiguration) {
  {
    // The block destroys this pair before the configuration is replaced, so 1400 is checked
    // without the override.
    SocketPair pair;
    ASSERT_EQ(pair.rc, 0);
    EXPECT_EQ(pair.client->PhysicalBlockSize(), 1400);
    EXPECT_EQ(pair.server->PhysicalBlockSize(), 1400);  // taken from the listening socket
  }
  ScopedFakeConfig config;
  config.config().Set("", "nxMTU", "9000");
  BSDSocket socket;
  ASSERT_EQ(socket.CreatePhysical(&ProtoTCP), 0);
  EXPECT_EQ(socket.PhysicalBlockSize(), 9000);
}

TEST(LiveSockets, ActionPendingMarksTheSocketsWithInput) {
  int ready = -1;
  NxLList empty(sizeof(Socket*), 0, nullptr);
  EXPECT_EQ(Socket::ActionPending(&empty, &ready, 0), ERR_NXC_INVALID_PARAM);

  Socket* listening = nullptr;
  std::string port;
  ASSERT_EQ(nxtest::ListenOnFreePort(listening, port), 0);
  constexpr int kSockets = 200;  // more than the fixed poll array holds
  std::vector<Socket*> clients;
  NxLList list(sizeof(Socket*), 0, nullptr);
  for (int i = 0; i < kSockets; ++i) {
    Socket* client = nullptr;
    // One thread can do both sides, because the kernel completes the connection in the listen
    // queue before Accept is called.
    ASSERT_EQ(Socket::Connect("127.0.0.1", port.c_str(), "tcp", client), 0);
    clients.push_back(client);
    Socket* accepted = nullptr;
    ASSERT_EQ(listening->Accept(accepted), 0);
    // The list holds pointers, hence the address of `accepted`. Appending at the end keeps list
    // index i matched with clients[i].
    ASSERT_EQ(list.Insert(list.GetCount(), &accepted), 0);
  }
  EXPECT_EQ(Socket::ActionPending(&list, nullptr, 0), ERR_NXC_INVALID_PARAM);
  // Nothing has been written yet, so no socket is ready and a wait of 0 ends with a timeout.
  EXPECT_EQ(Socket::ActionPending(&list, &ready, 0), ERR_NXC_TIMEOUT);
  ASSERT_EQ(WriteAll(clients.back(), "!", 1), 0);
  ASSERT_EQ(Socket::ActionPending(&list, &ready, 30), 0);
  EXPECT_EQ(ready, 1);
  for (int i = 0; i < kSockets; ++i) {
    Socket* accepted = *static_cast<Socket**>(list.Element(static_cast<u32>(i)));
    // Only the last client wrote, so index 199 alone is marked; this also shows that marks are set
    // beyond the fixed array.
    EXPECT_EQ(accepted->inputReady, i == kSockets - 1 ? 1u : 0u) << i;
    Socket::Destroy(accepted);
  }
  for (Socket* client : clients) Socket::Destroy(client);
  Socket::Destroy(listening);
}

// A reader that waits in Read while another thread closes the socket ends
// with a disconnect, and a socket made right after the close never reaches
// it, even when it gets the old descriptor number.
TEST(LiveSockets, CloseFromAnotherThreadWakesTheReaderAndKeepsItsDescriptor) {
  // Thread timing differs from run to run, so the race is tried 20 times, alternating between no
  // time limit and one of 30.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SocketPair pair;
    ASSERT_EQ(pair.rc, 0);
    pair.server->SetDefaultTimeout(round % 2 == 0 ? NX_SOCKET_NO_TIMEOUT : 30);
    std::atomic<bool> reading{false};
    // Starts at 1, which is not the expected code, so a reader that ended without an error would
    // be noticed.
    std::atomic<int> result{1};
    std::string seen;
    std::thread reader([&] {
      reading = true;
      // Bounded, so that the thread ends and can be joined even if its reads keep succeeding.
      for (int i = 0; i < 1000; ++i) {
        char buffer[64];
        int got = 0;
        const int rc = pair.server->Read(buffer, sizeof buffer, &got);
        if (rc < 0) {
          result = rc;
          return;
        }
        seen.append(buffer, static_cast<size_t>(got));
      }
    });
    while (!reading) std::this_thread::yield();
    // The flag is set before the first Read, so Close may come just before that call or during its
    // wait; both must end in a disconnect.
    EXPECT_EQ(pair.server->Close(), 0);
    // New descriptors, with bytes that the old reader must never see.
    int fresh[2];
    // POSIX gives out the lowest free descriptor number, so one of these two may well get the
    // number just released.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
    // Both ends are written to, so whichever descriptor has the old number holds bytes that a
    // stale read would pick up.
    ASSERT_EQ(write(fresh[1], "intruder", 8), 8);
    ASSERT_EQ(write(fresh[0], "intruder", 8), 8);
    // `seen` is a plain string filled by the reader, so it may be examined only after the join.
    reader.join();
    EXPECT_EQ(result.load(), ERR_NXC_DISCONNECT);
    EXPECT_EQ(seen.find("intruder"), std::string::npos);
    EXPECT_EQ(static_cast<BSDSocket*>(pair.server)->Descriptor(), -1);
    close(fresh[0]);
    close(fresh[1]);
  }
}

}  // namespace
