// The nxserver program as a process of its own: it starts on a free port
// pair, serves a raw client's Connect and Echo, and stops cleanly on
// SIGTERM, closing the databases its clients hold; a port that is taken
// ends it with a failure; a client of a server killed outright sees its
// connection fail at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/db_mgr.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"
#include "clientserver/test/served_kernel.h"
#include "nxcore/inc/nxrootblock.h"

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

// The program finds the in-memory index service of the test dictionaries
// by its plain name on the library search path, for the scope.
class TestModulesOnPath {
 public:
  TestModulesOnPath() {
    const char* before = std::getenv("LD_LIBRARY_PATH");
    had_ = before != nullptr;
    if (had_) saved_ = before;
    const std::string path =
        std::string(NX_KERNEL_TEST_MODULE_DIR) + (had_ ? ":" + saved_ : std::string());
    (void)setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  }
  ~TestModulesOnPath() {
    if (had_) {
      (void)setenv("LD_LIBRARY_PATH", saved_.c_str(), 1);
    } else {
      (void)unsetenv("LD_LIBRARY_PATH");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// A started kernel of this process (its configuration first, the plain
// transport over it) makes the server's databases.
class ServedProgram : public ::testing::Test {
 protected:
  ServedProgram() : types_(NxRECENT_TMGR_VERSION) {}
  nxtest::ServedKernel kernel;
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  NxTypeMgr types_;
};

TEST_F(ServedProgram, SigtermClosesTheDatabasesOfItsClientsBeforeTheExit) {
  ASSERT_EQ(kernel.result(), 1);
  ASSERT_EQ(0, kernel.CreateWithDictionary("served_db", "served_dict"));
  const std::string dictionary = kernel.Path("served_dict");
  const std::string directory = dictionary.substr(0, dictionary.rfind('/'));
  const std::string dataFile = dictionary + "/_objects.dat";
  TestModulesOnPath modules;
  ServerProcess server(NX_SERVER_PROGRAM, "",
                       "databaseDirectory=" + directory +
                           "\n[services\\3rdParty\\indexes\\DOZ-Index-Service]\nloadModule=Fzx\n",
                       "createLockFile=1\n");
  ASSERT_TRUE(server.WaitFor("Running on service " + server.port + ".")) << server.Output();
  {
    RawClient client(&types_, server.port);
    ASSERT_EQ(client.rc, 0);
    ASSERT_EQ(client.ConnectPlainly(), 0);
    constexpr u16 v = NxJOB_PROTOCOL_VERSION;
    NxOpenDatabaseRequest open;
    open.databaseName = NxString(dictionary.c_str());
    open.openMode = 2;
    open.openFlags = NxDBMGR_DICTIONARY;
    NxOpenDatabaseReply opened;
    u32 job = 0;
    ASSERT_EQ(0, client.Send(NxSC_OPEN_DATABASE, job,
                             [&](NxNixoComJob* j) { return NxPutPayload(j, open, v); }));
    ASSERT_EQ(0, client.Receive(job, [&](NxNixoComJob* j) { return NxGetPayload(j, opened, v); }))
        << server.Output();
    NxRegisterTransactionRequest registration;
    NxRegisterTransactionReply registered;
    ASSERT_EQ(0, client.Send(NxSC_REGISTER_TRANSACTION, job, [&](NxNixoComJob* j) {
      return NxPutPayload(j, registration, v);
    }));
    ASSERT_EQ(0, client.Receive(job, [&](NxNixoComJob* j) {
      return NxGetPayload(j, registered, v, registration.modelFlags);
    }));
    ASSERT_NE(0u, registered.transactionId);
    // The client still holds the database and its transaction: the
    // server is listed in its lock file.
    EXPECT_EQ(1, NxRootBlock::HasLockFile(NxString(dataFile.c_str())));
    EXPECT_EQ(server.StopWith(SIGTERM), 0) << server.Output();
  }
  EXPECT_TRUE(server.Has("All processes killed.")) << server.Output();
  EXPECT_EQ(0, NxRootBlock::HasLockFile(NxString(dataFile.c_str())));
  // Closed before the exit: it opens alone at once and replays nothing.
  EXPECT_EQ(0, kernel.OpenDictionaryExclusively("served_dict"));
}

TEST_F(ServerProgram, APortThatIsTakenEndsItWithAFailureAndNoReadinessLine) {
  // A listener of the test holds the client port or the superuser port
  // (the next one) on the loopback address. Whoever waits for the
  // server's readiness line must never see it from a server that cannot
  // take clients: it would connect to a port nobody serves.
  for (const int taken : {0, 1}) {
    SCOPED_TRACE(taken == 0 ? "client port" : "superuser port");
    const std::string port = nxtest::FreePortPair();
    ASSERT_FALSE(port.empty());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u16>(std::stoi(port) + taken));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ServerProcess server(NX_SERVER_PROGRAM, port);
    const int status = server.WaitForExit();
    ::close(fd);
    EXPECT_GT(status, 0) << server.Output();
    EXPECT_TRUE(server.Has("Could not listen on")) << server.Output();
    EXPECT_FALSE(server.Has("Running on service")) << server.Output();
  }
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
