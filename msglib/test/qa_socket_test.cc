/*
 * Runs the TCP entry of the protocol table and the sockets built on it against loopback
 * connections and checks result codes together with what each call leaves behind in its output
 * arguments. The first tests need no connection: they pass socket addresses through the lookup,
 * naming and comparison calls. The fixture then builds a listener, a client and the accepted end
 * for the tests of reading, timeouts, closing and polling. The last tests make their own sockets,
 * to provoke refused connections and occupied ports and to fill a listener's queue.
 */
#include "msglib/qa_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "msglib/qa_protocol.h"
#include "msglib/test/loopback.h"

namespace {

using qa_test::RawListener;

// The result of inet_pton is not looked at, so dotted has to be a valid numeric address, as the
// literals in this file are. The port is stored in network order, which is why the tests read it
// back through ntohs.
sockaddr_in Address(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// Gives a view of the same storage, not a copy, so a port or address that a protocol call writes
// through it shows up in the caller's sockaddr_in.
sockaddr* Raw(sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); }

std::string Dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

TEST(QaProtocolTable, FindsTcpInAnyCaseOnly) {
  EXPECT_EQ(QAProtocol::Find("tcp"), &QaProtoTCP);
  EXPECT_EQ(QAProtocol::Find("TcP"), &QaProtoTCP);
  EXPECT_EQ(QAProtocol::Find("udp"), nullptr);
  EXPECT_EQ(QAProtocol::Find(nullptr), nullptr);
  int count = 0;
  EXPECT_EQ(QAProtocol::Get(0, &count), &QaProtoTCP);
  EXPECT_EQ(count, 1);
  // The table has one entry, so index 1 is already past its end and gives null, as does every
  // later index tried. These calls also show that the count argument may be null.
  EXPECT_EQ(QAProtocol::Get(1, nullptr), nullptr);
  EXPECT_EQ(QAProtocol::Get(2, nullptr), nullptr);
  EXPECT_EQ(QaAllProtocols[0], &QaProtoTCP);
  // 16 is the size of a sockaddr_in, the address form that the tests hand to this protocol.
  EXPECT_EQ(QaProtoTCP.AddressSize(), 16);
  EXPECT_EQ(QaProtoTCP.Mtu(), 1400);
  EXPECT_TRUE(QaProtoTCP.UnderstandsOption(6, 1));
  EXPECT_TRUE(QaProtoTCP.UnderstandsOption(6, 9));
  EXPECT_FALSE(QaProtoTCP.UnderstandsOption(1, 9));
  EXPECT_FALSE(QaProtoTCP.HasAdvertising());
  char host[256];
  EXPECT_EQ(QAProtocol::GetHostname(host, sizeof host), 0);
  EXPECT_GT(std::strlen(host), 0u);
}

TEST(QaProtocolNames, CaseInsensitiveCompare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Null sorts before a string and equals another null. When one text is the start of the other
  // the result is -1 or 1, not a character difference: "ab" against "abc" would otherwise give 0 -
  // 'c', which is -99. Two differing letters give the difference of their lower-case forms.
  const Case cases[] = {{nullptr, nullptr, 0}, {"a", nullptr, 1},  {nullptr, "a", -1}, {"TCP", "tcp", 0},
                        {"ab", "abc", -1},     {"abc", "AB", 1},   {"a", "B", 'a' - 'b'}, {"", "", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(__COMM_stricmp(c.a, c.b), c.expected) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
  EXPECT_EQ(NetWorkInit(1), 0);
}

TEST(QaProtocolServices, PortsOfNamesNumbersAndBuiltIns) {
  struct Case {
    const char* service;
    int rc;
    int port;
  };
  // A leading underscore asks for the port after the named one, so "_6001" gives 6002. Numbers
  // follow the C prefixes: 0x1771 is 6001 and 013 is octal for 11. Larger numbers keep their low
  // 16 bits, 70000 - 65536 = 4464. Port 65535 is refused however it is reached, also as "_65534",
  // which is 65534 + 1.
  const Case cases[] = {
      {"6001", 0, 6001},     {"nixo", 0, 6001},      {"NIXO", 0, 6001},     {"_nixo", 0, 6002},
      {"_6001", 0, 6002},    {"VORQ", 0, 6066},      {"0x1771", 0, 6001},   {"013", 0, 11},
      {"", 0, 0},            {"70000", 0, 4464},     {"echo-test", 0, 4242},  // the services database
      {"65535", ERR_NXC_SERVICE, 0},      {"_65534", ERR_NXC_SERVICE, 0},
      {"karvelo", ERR_NXC_SERVICE, 0},    {"_karvelo", ERR_NXC_SERVICE, 0},
      {"reserved-test", ERR_NXC_SERVICE, 0},  // a database port of 65535 is passed over
      {"unknown", ERR_NXC_SERVICE, 0},
  };
  for (const Case& c : cases) {
    // The address starts with port 1, so the row with the empty service, which expects 0, proves
    // that the port was written and not just left over.
    sockaddr_in a = Address("0.0.0.0", 1);
    EXPECT_EQ(QaProtoTCP.ResolveService(c.service, Raw(a)), c.rc) << c.service;
    if (c.rc == 0) {
      EXPECT_EQ(ntohs(a.sin_port), c.port) << c.service;
    }
    EXPECT_EQ(a.sin_family, AF_INET);
  }
  sockaddr_in a{};
  EXPECT_EQ(QaProtoTCP.ResolveService(nullptr, Raw(a)), ERR_NXC_INVALID_PARAM);
}

TEST(QaProtocolHosts, DottedNamesAndLocalhost) {
  struct Case {
    const char* host;
    int rc;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, "127.0.0.1"},
      {" 10 . 1 . 2 . 3 ", 0, "10.1.2.3"},
      {"255.255.255.254", 0, "255.255.255.254"},
      {"LOCALHOST", 0, "127.0.0.1"},  // no host database entry needed
      {qa_test::kKnownHost, 0, "10.9.8.7"},
      {"255.255.255.255", ERR_NXC_HOSTNAME, nullptr},
      {"-1.2.3.4", ERR_NXC_HOSTNAME, nullptr},   // read as 255.2.3.4 once
      {"1.-2.3.4", ERR_NXC_HOSTNAME, nullptr},
      {"1.2.3.256", ERR_NXC_HOSTNAME, nullptr},
      {"0.0.0.0", ERR_NXC_HOSTNAME, nullptr},    // goes to the host database
      {"1.2.3.4.example", ERR_NXC_HOSTNAME, nullptr},
      {"nowhere", ERR_NXC_HOSTNAME, nullptr},
  };
  for (const Case& c : cases) {
    sockaddr_in a{};
    EXPECT_EQ(QaProtoTCP.ResolveHost(c.host, Raw(a)), c.rc) << c.host;
    if (c.rc == 0) {
      EXPECT_EQ(Dotted(a), c.address) << c.host;
    }
  }
  sockaddr_in a{};
  EXPECT_EQ(QaProtoTCP.ResolveHost(nullptr, Raw(a)), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.ResolveToAddress("127.0.0.1", "nixo", Raw(a)), 0);
  EXPECT_EQ(ntohs(a.sin_port), 6001);
  EXPECT_EQ(QaProtoTCP.ResolveToAddress("nowhere", "nixo", Raw(a)), ERR_NXC_HOSTNAME);
}

TEST(QaProtocolNaming, HostsServicesAndPartners) {
  sockaddr_in loop = Address("127.0.0.1", 6001);
  sockaddr_in other = Address("10.1.2.3", 6001);
  char host[64];
  char service[16];
  EXPECT_EQ(QaProtoTCP.NameHost(Raw(loop), host, sizeof host), 0);
  EXPECT_STREQ(host, "localhost");
  EXPECT_EQ(QaProtoTCP.NameHost(Raw(other), host, sizeof host), 0);
  EXPECT_STREQ(host, "10.1.2.3");
  EXPECT_EQ(QaProtoTCP.NameHost(Raw(other), host, 8), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.NameService(Raw(other), service, sizeof service), 0);
  EXPECT_STREQ(service, "6001");
  // The same rule for services: "6001" needs five bytes.
  EXPECT_EQ(QaProtoTCP.NameService(Raw(other), service, 4), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.NameService(nullptr, service, sizeof service), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.NumericService(Raw(other), service, 5), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.NameAddress(Raw(other), host, sizeof host, service, sizeof service), 0);

  // Both buffers still hold text from the calls above. Clearing them shows that NumericAddress
  // fills in the names even though its result is ERR_NX_NOT_IMPL.
  std::memset(host, 0, sizeof host);
  std::memset(service, 0, sizeof service);
  EXPECT_EQ(QaProtoTCP.NumericAddress(Raw(loop), host, sizeof host, service, sizeof service), ERR_NX_NOT_IMPL);
  EXPECT_STREQ(host, "localhost");
  EXPECT_STREQ(service, "6001");

  char partner[32];
  EXPECT_EQ(QaProtoTCP.NamePartner(Raw(other), partner, sizeof partner), 0);
  EXPECT_STREQ(partner, "6001@10.1.2.3/tcp");
  // The text has 17 characters, so 18 bytes are just enough. With 17 the call returns 1 and must
  // leave the buffer alone, which the ten bytes copied in beforehand (nine letters and the
  // terminator) make visible.
  const int fits = static_cast<int>(std::strlen("6001@10.1.2.3/tcp")) + 1;
  std::memcpy(partner, "untouched", 10);
  EXPECT_EQ(QaProtoTCP.NamePartner(Raw(other), partner, fits - 1), 1);
  EXPECT_STREQ(partner, "untouched");
  EXPECT_EQ(QaProtoTCP.NamePartner(Raw(other), partner, fits), 0);
}

TEST(QaProtocolAddresses, MakeCompareAndFree) {
  sockaddr_in a = Address("127.0.0.1", 6001);
  sockaddr_in b = Address("10.1.2.3", 6001);
  sockaddr_in c = Address("127.0.0.1", 6002);
  EXPECT_TRUE(QaProtoTCP.IsEqual(Raw(a), Raw(b)));  // only the ports count
  EXPECT_FALSE(QaProtoTCP.IsEqual(Raw(a), Raw(c)));
  sockaddr* made = nullptr;
  ASSERT_EQ(QaProtoTCP.MakeAddress(&made), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->sa_family, AF_INET);
  // FreeAddress takes the address of the pointer and sets it to null, so a second call with the
  // same variable is refused instead of freeing the memory twice.
  EXPECT_EQ(QaProtoTCP.FreeAddress(&made), 0);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(QaProtoTCP.FreeAddress(&made), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.FreeAddress(nullptr), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QaProtoTCP.MakeAddress(nullptr), ERR_NXC_INVALID_PARAM);
  // Starts at a value other than 0, so the check below shows that the refused call clears the
  // handle.
  int handle = 7;
  EXPECT_EQ(QaProtoTCP.AdvertiseService("x", 0, Raw(a), &handle), ERR_NXC_NO_ADVERTISING);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(QaProtoTCP.ShutdownService(0), ERR_NXC_NO_ADVERTISING);
  EXPECT_EQ(QaProtoTCP.QueryService("x", Raw(a)), ERR_NXC_NO_ADVERTISING);
  // The port was 6001 when this test began; the refused advertising calls leave it at 0.
  EXPECT_EQ(a.sin_port, 0);
}

// A listening socket, a connected one and the accepted end.
class QaSocketPair : public ::testing::Test {
 protected:
  // The client can connect before Accept is called because the system completes the connection in
  // the listener's queue. Listen therefore has to come first and Accept last, or the blocking
  // Accept would wait for a client that does not exist yet.
  void SetUp() override {
    service_ = qa_test::PortText(qa_test::FreePort());
    ASSERT_EQ(QASocket::Listen(service_.c_str(), "tcp", listener_), 0);
    ASSERT_EQ(QASocket::Connect("127.0.0.1", service_.c_str(), "tcp", client_), 0);
    ASSERT_EQ(listener_->Accept(&server_), 0);
    ASSERT_NE(server_, nullptr);
  }
  // Runs even when an assertion ended SetUp early. The sockets not made by then are still null,
  // and Destroy answers null with an error code, so no check is needed here.
  void TearDown() override {
    QASocket::Destroy(server_);
    QASocket::Destroy(client_);
    QASocket::Destroy(listener_);
  }

  std::string service_;
  QASocket* listener_ = nullptr;
  QASocket* client_ = nullptr;
  QASocket* server_ = nullptr;
};

TEST_F(QaSocketPair, ReadsWritesAndTheConnectionWord) {
  char data[] = "ping";
  int written = 0;
  EXPECT_EQ(client_->Write(data, 4, 0, &written), 0);
  EXPECT_EQ(written, 4);
  // Stored with the low byte first, 0x44434241 lies in memory as 41 42 43 44, the letters ABCD.
  // While wordPending is set, a read hands out these four bytes by themselves, although "ping" is
  // waiting and the buffer has room for both. The next read then gets the stream data.
  server_->connectionWord = 0x44434241;  // "ABCD"
  server_->wordPending = 1;
  char buffer[16] = {};
  int got = 0;
  EXPECT_EQ(server_->Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "ABCD");
  EXPECT_EQ(server_->Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "ping");
  EXPECT_EQ(server_->PhysicalBlockSize(), 1400);
}

TEST_F(QaSocketPair, TimeoutMinusTwoIsZeroAndAnEmptyReadAnswersAtOnce) {
  // The result is the timeout that was set before: -1, meaning blocking, on a new socket. -2 is
  // stored as 0, so the next two calls in this test return 0 and 1.
  EXPECT_EQ(server_->SetDefaultTimeout(-2), -1);
  EXPECT_EQ(server_->defaultTimeout, 0);
  char buffer[8];
  // A count other than 0 beforehand shows that a read which would block resets it.
  int got = 5;
  EXPECT_EQ(server_->Read(buffer, sizeof buffer, &got), ERR_NXC_WOULD_BLOCK);
  EXPECT_EQ(got, 0);
  // A timeout of one second waits in poll and then gives up the same way.
  EXPECT_EQ(server_->SetDefaultTimeout(1), 0);
  EXPECT_EQ(server_->Read(buffer, sizeof buffer, &got), ERR_NXC_WOULD_BLOCK);
  int elapsed = -1;
  EXPECT_EQ(server_->WaitForInput(0, &elapsed), 0);
  EXPECT_EQ(elapsed, 0);
  EXPECT_EQ(server_->WaitForOutputPossible(1, nullptr), 1);
  char data[] = "x";
  int written = 0;
  ASSERT_EQ(client_->Write(data, 1, 0, &written), 0);
  EXPECT_EQ(server_->WaitForInput(5, nullptr), 1);
  EXPECT_EQ(server_->SetDefaultTimeout(-1), 1);  // blocking again
  EXPECT_EQ(server_->Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 1);
}

TEST_F(QaSocketPair, APartnerThatClosesGivesDisconnect) {
  ASSERT_EQ(client_->Close(), 0);
  EXPECT_EQ(client_->Close(), 0);  // a second close does nothing
  char buffer[8];
  int got = 0;
  // The end of the stream is reported as an error code of its own, not as a successful read of no
  // bytes, so a caller can tell it from a quiet partner.
  EXPECT_EQ(server_->Read(buffer, sizeof buffer, &got), ERR_NXC_DISCONNECT);
  EXPECT_EQ(got, 0);
  char data[] = "x";
  int written = 0;
  EXPECT_EQ(client_->Write(data, 1, 0, &written), ERR_NXC_SOCK_NOT_VALID);
}

TEST_F(QaSocketPair, PartnerNames) {
  EXPECT_STREQ(client_->NamePartnersHost(), "tcp:localhost");
  // Compares the pointers, not the texts: both calls must return the same stored name.
  EXPECT_EQ(client_->NamePartnersHost(), client_->NamePartnersHost());  // kept
  char text[64];
  EXPECT_EQ(client_->NamePartner(text, sizeof text), 0);
  EXPECT_EQ(std::string(text), service_ + "@localhost/tcp");
  EXPECT_EQ(client_->NamePartner(nullptr, 10), ERR_NXC_INVALID_PARAM);
  sockaddr* partner = nullptr;
  QAProtocol* protocol = nullptr;
  EXPECT_EQ(client_->GetPartner(&partner), 0);
  EXPECT_EQ(client_->GetProtocol(&protocol), 0);
  EXPECT_EQ(protocol, &QaProtoTCP);
  EXPECT_TRUE(client_->IsEqual(&QaProtoTCP, partner));
  EXPECT_FALSE(client_->IsEqual(nullptr, partner));

  // Has never been connected. Naming the partner then still puts "?" into the buffer, so a caller
  // that ignores the error code does not print old text.
  QABSDSocket fresh;
  EXPECT_STREQ(fresh.NamePartnersHost(), "not connected");
  EXPECT_EQ(fresh.NamePartner(text, sizeof text), ERR_NXC_NOCONNECTION);
  EXPECT_STREQ(text, "?");
  EXPECT_EQ(fresh.Close(), 0);
}

TEST_F(QaSocketPair, ActionPendingMarksTheSocketsWithInput) {
  QASocket* none[1] = {nullptr};
  int ready = -1;
  EXPECT_EQ(QASocket::ActionPending(none, 0, &ready, 0), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QASocket::ActionPending(nullptr, 1, &ready, 0), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QASocket::ActionPending(none, 1, nullptr, 0), ERR_NXC_INVALID_PARAM);
  // The null in the middle is passed over without an error. The call returns 0 as soon as a socket
  // has input and puts the number of such sockets into ready; inputReady tells which ones they
  // are.
  QASocket* sockets[3] = {client_, nullptr, server_};
  EXPECT_EQ(QASocket::ActionPending(sockets, 3, &ready, 0), ERR_NXC_TIMEOUT);
  EXPECT_EQ(ready, 0);
  char data[] = "x";
  int written = 0;
  ASSERT_EQ(client_->Write(data, 1, 0, &written), 0);
  EXPECT_EQ(QASocket::ActionPending(sockets, 3, &ready, 5), 0);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(server_->inputReady, 1u);
  EXPECT_EQ(client_->inputReady, 0u);
}

TEST(QaSocketConnect, AClosedPortGivesNoPartnerAndKeepsNoDescriptor) {
  const std::string service = qa_test::PortText(qa_test::FreePort());
  const int before = qa_test::OpenDescriptors();
  // An invalid pointer that is not followed: it shows that a failed Connect sets the caller's
  // variable to null, so there is nothing to destroy afterwards.
  QASocket* socket = reinterpret_cast<QASocket*>(1);
  EXPECT_EQ(QASocket::Connect("127.0.0.1", service.c_str(), "tcp", socket), ERR_NXC_NO_PARTNER);
  EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(qa_test::OpenDescriptors(), before);

  // The virtual form leaves the socket without descriptor.
  QABSDSocket kept;
  EXPECT_EQ(kept.Connect("127.0.0.1", service.c_str(), "tcp"), ERR_NXC_NO_PARTNER);
  EXPECT_EQ(kept.Descriptor(), -1);
  EXPECT_EQ(qa_test::OpenDescriptors(), before);
}

TEST(QaSocketConnect, ArgumentsProtocolsHostsAndServices) {
  QASocket* socket = nullptr;
  EXPECT_EQ(QASocket::Connect(nullptr, "1", "tcp", socket), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QASocket::Connect("127.0.0.1", nullptr, "tcp", socket), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QASocket::Connect("127.0.0.1", "1", nullptr, socket), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QASocket::Listen(nullptr, "tcp", socket), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(QASocket::Connect("127.0.0.1", "1", "udp", socket), ERR_NXC_PROTOCOL_UNAVAILABLE);
  // A host that does not resolve is refused, never taken for this machine.
  EXPECT_EQ(QASocket::Connect("nowhere", "1", "tcp", socket), ERR_NXC_HOSTNAME);
  EXPECT_EQ(QASocket::Connect("127.0.0.1", "karvelo", "tcp", socket), ERR_NXC_SERVICE);
  EXPECT_EQ(QASocket::Listen("karvelo", "tcp", socket), ERR_NXC_SERVICE);
  EXPECT_EQ(QASocket::Listen("1", "udp", socket), ERR_NXC_PROTOCOL_UNAVAILABLE);
  // Covers all the failed calls above, since the same variable was passed to each of them.
  EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(QASocket::Destroy(nullptr), ERR_NXC_SOCK_NOT_VALID);
  EXPECT_EQ(QASocket::FreeConnection(nullptr), ERR_NXC_SOCK_NOT_VALID);
}

TEST(QaSocketListen, PortsHeldOrNotAskedForGiveAddressInUse) {
  // Must stay in scope until the Listen below has been tried, because the port is occupied as long
  // as this object holds it.
  RawListener held;
  QASocket* socket = nullptr;
  EXPECT_EQ(QASocket::Listen(held.Service().c_str(), "tcp", socket), ERR_NXC_ADDRESS_IN_USE);
  EXPECT_EQ(socket, nullptr);
  // An empty service binds some port, not the one asked for.
  EXPECT_EQ(QASocket::Listen("", "tcp", socket), ERR_NXC_ADDRESS_IN_USE);
  EXPECT_EQ(socket, nullptr);
}

// If the file cannot be read or parsed the result is 0, so the test that asks for the limit is
// skipped, not failed.
int SystemConnectionLimit() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int limit = 0;
  in >> limit;
  return limit;
}

TEST(QaSocketListen, HoldsTwoHundredPendingConnections) {
  // Linux silently cuts the backlog given to listen down to this limit. With a smaller one the
  // connections below could stall for reasons outside the library.
  if (SystemConnectionLimit() < 200) GTEST_SKIP() << "the system caps listen backlogs below 200";
  const std::string service = qa_test::PortText(qa_test::FreePort());
  QASocket* listener = nullptr;
  ASSERT_EQ(QASocket::Listen(service.c_str(), "tcp", listener), 0);
  std::unique_ptr<QASocket, int (*)(QASocket*)> owned(listener, QASocket::Destroy);
  // Every connection completes before any is accepted.
  std::vector<std::unique_ptr<QASocket, int (*)(QASocket*)>> clients;
  for (int i = 0; i < 200; ++i) {
    QASocket* client = nullptr;
    ASSERT_EQ(QASocket::Connect("127.0.0.1", service.c_str(), "tcp", client), 0) << "connection " << i;
    clients.emplace_back(client, QASocket::Destroy);
  }
  // Makes Accept return at once when the queue is empty. With the blocking default the loop below
  // would hang after the last connection, because the would-block code is its way out.
  listener->SetDefaultTimeout(-2);
  int accepted = 0;
  for (;;) {
    QASocket* server = nullptr;
    int rc = listener->Accept(&server);
    if (rc != 0) {
      EXPECT_EQ(rc, ERR_NXC_WOULD_BLOCK);
      break;
    }
    QASocket::Destroy(server);
    ++accepted;
  }
  EXPECT_EQ(accepted, 200);
}

}  // namespace
