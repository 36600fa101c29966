// Connections over loopback: outgoing, listening and accepted connections,
// the connection word, and freeing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "inc/internal/nxconnection.h"
#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "transport/test/failing_calls.h"
#include "transport/test/transport_test_support.h"

namespace {

// A listening connection on a free port, with "Connections" installed as
// the transport's start-up installs it.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_.reset(NxCritSect::Make("Connections"));
    // Installed before the first connection is made. The previous section is kept so that TearDown
    // can put it back.
    previous_ = NxSetConnectionsSection(section_.get());
    int rc = ERR_NXC_ADDRESS_IN_USE;
    // Another process may take the port between FreePort and Listen, so that one error is retried
    // with a new port, at most 5 times. The preset rc lets the loop start.
    for (int attempt = 0; attempt < 5 && rc == ERR_NXC_ADDRESS_IN_USE; ++attempt) {
      port_ = nxtest::FreePort();
      rc = Connection::Listen(port_.c_str(), "tcp", listening_);
    }
    ASSERT_EQ(rc, 0);
  }
  void TearDown() override {
    // A test that freed the listener itself leaves null here. The free comes before the section is
    // put back, so it still runs under the section the connection was made with.
    if (listening_ != nullptr) {
      EXPECT_EQ(Connection::FreeConnection(&listening_), 0);
    }
    NxSetConnectionsSection(previous_);
  }

  std::unique_ptr<NxCritSect> section_;
  NxCritSect* previous_ = nullptr;
  std::string port_;
  Connection* listening_ = nullptr;
};

// Follows one connection from both ends: connect, accept, transfer, naming and freeing. Outgoing
// and accepted connections use a single socket for both directions, while the listener has only a
// receiving one.
TEST_F(ConnectionTest, OutgoingAndAcceptedConnections) {
  EXPECT_EQ(listening_->Kind(), NX_CONNECTION_LISTENING);
  EXPECT_EQ(listening_->WordHandled(), 0u);
  EXPECT_EQ(listening_->SendingSocket(), nullptr);
  EXPECT_EQ(listening_->ReceivingSocket()->owner, listening_);

  Connection* client = nullptr;
  ASSERT_EQ(Connection::Connect("127.0.0.1", port_.c_str(), "tcp", client), 0);
  EXPECT_EQ(client->Kind(), NX_CONNECTION_OUTGOING);
  EXPECT_EQ(client->WordHandled(), 1u);
  EXPECT_EQ(client->ReceivingSocket(), client->SendingSocket());
  EXPECT_EQ(client->ConnectionWord(), 0u);

  Connection* server = nullptr;
  ASSERT_EQ(listening_->Accept(server), 0);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Kind(), NX_CONNECTION_ACCEPTED);
  EXPECT_EQ(server->WordHandled(), 1u);
  EXPECT_EQ(server->ReceivingSocket(), server->SendingSocket());
  const u32 word = server->ConnectionWord();
  // Compared as bytes in memory, so the check does not depend on the machine's byte order.
  const u8 expected[4] = {0x74, 0x68, 0x6B, 0x00};  // on the wire
  EXPECT_EQ(std::memcmp(&word, expected, 4), 0);
  EXPECT_EQ(Connection::NewCommID(), word);

  int written = 0;
  ASSERT_EQ(client->Write(const_cast<char*>("ping"), 4, 0, &written), 0);
  ASSERT_EQ(written, 4);
  std::string received;
  // TCP keeps no message boundaries: the 4 bytes may arrive in several pieces, so the test reads
  // until it has them.
  while (received.size() < 4) {
    char buffer[8];
    int got = 0;
    ASSERT_EQ(server->Read(buffer, sizeof buffer, &got), 0);
    received.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(received, "ping");

  EXPECT_EQ(client->PhysicalBlockSize(), 1400);
  EXPECT_EQ(client->SetDefaultTimeout(5), 0);
  EXPECT_EQ(client->ReceivingSocket()->DefaultTimeout(), 5);
  EXPECT_EQ(client->SetKeepAlive(1, 1), ERR_NX_NOT_IMPL);
  EXPECT_STREQ(client->NamePartnersHost(), "tcp:127.0.0.1");
  char name[64];
  ASSERT_EQ(client->NamePartner(name, sizeof name), 0);
  EXPECT_EQ(std::string(name), port_ + "@127.0.0.1/tcp");
  sockaddr* partner = nullptr;
  client->SendingSocket()->GetPartner(&partner);
  EXPECT_TRUE(client->IsEqual(partner, &ProtoTCP));
  EXPECT_EQ(client->Select(), 0);

  EXPECT_EQ(Connection::FreeConnection(&client), 0);
  EXPECT_EQ(client, nullptr);
  char byte;
  int got = 0;
  // Freeing the client closed its socket, so the server's next read must report the disconnect and
  // not a success with 0 bytes.
  EXPECT_EQ(server->Read(&byte, 1, &got), ERR_NXC_DISCONNECT);
  EXPECT_EQ(Connection::FreeConnection(&server), 0);
}

TEST_F(ConnectionTest, AListeningConnectionHasNoSendingSide) {
  // Starts at 1 to show that the refused Write resets the count to 0.
  int written = 1;
  EXPECT_EQ(listening_->Write(const_cast<char*>("x"), 1, 0, &written), ERR_NXC_DISCONNECT);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(listening_->PhysicalBlockSize(), ERR_NXC_DISCONNECT);
  EXPECT_FALSE(listening_->IsEqual(nullptr, &ProtoTCP));
}

TEST_F(ConnectionTest, AcceptWithoutSocketAndWithoutErrorGivesNothing) {
  // With this errno Accept returns 0 but no connection, so a caller must test the pointer as well
  // as the result.
  nxtest::FailingCalls failing("accept", EOPNOTSUPP);
  // A non-null marker that is never dereferenced; it shows that Accept clears the result itself.
  Connection* out = reinterpret_cast<Connection*>(1);
  EXPECT_EQ(listening_->Accept(out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ConnectionTest, FreeingAListeningConnectionFreesItsSocketOnce) {
  // Freeing the fixture's listener closes exactly one descriptor.
  const int before = nxtest::OpenDescriptors();
  ASSERT_EQ(Connection::FreeConnection(&listening_), 0);
  EXPECT_EQ(listening_, nullptr);
  EXPECT_EQ(nxtest::OpenDescriptors(), before - 1);
  // The first call set the pointer to null, so freeing again is refused as an invalid parameter
  // and no socket is closed twice.
  EXPECT_EQ(Connection::FreeConnection(&listening_), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(Connection::FreeConnection(nullptr), ERR_NXC_INVALID_PARAM);
}

// Errors from the socket layer come back unchanged and `out` is cleared. The first port has no
// listener, the second is held by the fixture's own, and "udp" is not an available protocol.
TEST_F(ConnectionTest, ConnectionErrorsPassThrough) {
  Connection* out = reinterpret_cast<Connection*>(1);
  EXPECT_EQ(Connection::Connect("127.0.0.1", nxtest::FreePort().c_str(), "tcp", out),
            ERR_NXC_NO_PARTNER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Connection::Listen(port_.c_str(), "tcp", out), ERR_NXC_ADDRESS_IN_USE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Connection::Connect("127.0.0.1", "1", "udp", out), ERR_NXC_PROTOCOL_UNAVAILABLE);
}

}  // namespace
