// The nxserver program as a process of its own: it starts on a free port
// pair, serves a raw client's Connect and Echo, and stops cleanly on
// SIGTERM; a port that is taken ends it with a failure; a client of a
// server killed outright sees its connection fail at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"

namespace {

using nxtest::RawClient;
using nxtest::ServerProcess;

class ServerProgram : public ::testing::Test {
 protected:
  ServerProgram() : types_(NxRECENT_TMGR_VERSION) {}
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  NxTypeMgr types_;
};

TEST_F(ServerProgram, ServesARawClientAndStopsCleanlyOnSigterm) {
  ServerProcess server(NX_SERVER_PROGRAM);
  ASSERT_TRUE(server.WaitFor("Running on service " + server.port + ".")) << server.Output();
  EXPECT_TRUE(server.Has("Using config file '")) << server.Output();
  {
    RawClient client(&types_, server.port);
    ASSERT_EQ(client.rc, 0);
    EXPECT_EQ(client.ConnectPlainly(), 0);
    EXPECT_EQ(client.Echo("over the wire"), "over the wire");
    // The client is still connected when the server is asked to stop.
    EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
  }
  const std::string output = server.Output();
  EXPECT_NE(output.find("All client threads terminated."), std::string::npos) << output;
  EXPECT_NE(output.find("All processes killed."), std::string::npos) << output;
}

TEST_F(ServerProgram, APortThatIsTakenEndsItWithAFailure) {
  // A listener of the test holds the client port on the loopback address.
  const std::string port = nxtest::FreePortPair();
  ASSERT_FALSE(port.empty());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u16>(std::stoi(port)));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ServerProcess server(NX_SERVER_PROGRAM, port);
  const int status = server.WaitForExit();
  ::close(fd);
  EXPECT_GT(status, 0) << server.Output();
  EXPECT_TRUE(server.Has("Could not listen on")) << server.Output();
}

TEST_F(ServerProgram, AClientOfAKilledServerSeesItsConnectionFail) {
  ServerProcess server(NX_SERVER_PROGRAM);
  ASSERT_TRUE(server.WaitFor("Running on service " + server.port + ".")) << server.Output();
  RawClient client(&types_, server.port);
  ASSERT_EQ(client.rc, 0);
  ASSERT_EQ(client.ConnectPlainly(), 0);
  EXPECT_EQ(server.StopWith(SIGKILL), -1);
  EXPECT_TRUE(server.Signalled());
  // The answer is a failure of the connection, not a wait for the time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(client.Echo("anyone?"), "anyone?");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
