// The database server over loopback: construction from its keys, the
// operation registry, Connect and its keep-alive settlement, Echo, the
// answers to requests it cannot serve, worker threads that follow the
// client's requested count, many clients at once and clients that vanish
// in the middle of a job.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/test/main_server_test_support.h"
#include "inc/nxservercontext.h"
#include "nxcore/inc/nxshellop.h"

namespace {

using nxtest::Config;
using nxtest::ConnectFields;
using nxtest::ConnectReply;
using nxtest::kServerKeys;
using nxtest::RawClient;
using nxtest::RunningServer;
using nxtest::WaitUntil;

// Two factories with different addresses, so the registry case can tell which pointer was kept.
// They are compared by address and are not called by the cases here.
int Factory(u32, NxServerAdminShell*, NxDatabaseShell*, NxJobAdapter&, NxJobAdapter&,
            NxShellOperation**) {
  return 1;
}
int OtherFactory(u32, NxServerAdminShell*, NxDatabaseShell*, NxJobAdapter&, NxJobAdapter&,
                 NxShellOperation**) {
  return 2;
}

class MainServer : public ::testing::Test {
 protected:
  // The keys live in the process configuration, so a value left behind would reach the server of
  // the next case. This runs before the fixture's members are destroyed, while the configuration
  // that the plain transport installed is still in place.
  void TearDown() override {
    for (const char* key : {"verboseMode", "fileDescriptors", "keepAliveTimeOut", "factoryModules",
                            "keepAliveInterval", "useOSKeepAlive"}) {
      (void)Config()->Set(std::string(key), std::string(""), kServerKeys);
    }
    (void)Config()->Set(std::string("useGeneratedServiceId"), static_cast<unsigned short>(0),
                        nullptr);
  }
  // An ASSERT inside a helper ends the helper, not the case that called it: after a failed Set the
  // case goes on with the old value and the failure is recorded. The server's constructor receives
  // this configuration, so keys needed at construction are set before a RunningServer is made.
  static void SetKey(const char* key, const std::string& value) {
    ASSERT_EQ(Config()->Set(std::string(key), value, kServerKeys), 0);
  }

  // Declaration order matters: the transport is started before the plain mode is installed and
  // goes after it. Both outlive any RunningServer that is local to a test body.
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
};

TEST_F(MainServer, VerboseModeCountsAsItsAbsoluteValueWhileTheServerLives) {
  SetKey("verboseMode", "-20");
  {
    // The inner scope destroys the server, so that the check after it sees the process-wide
    // verbosity once no server lives.
    RunningServer running;
    // RunningServer tries up to five port pairs and leaves the server null when none could be
    // used, so the pointer is checked before it is followed.
    ASSERT_NE(running.server, nullptr);
    EXPECT_EQ(running.server->GetVerbose(), 20);
    EXPECT_EQ(NxServerVerbosity(), 20);
    EXPECT_TRUE(running.console.Has("Verbose mode set to 20."));
    EXPECT_TRUE(running.console.Has("Running on service " + running.port + "."));
  }
  EXPECT_EQ(NxServerVerbosity(), 0);
}

TEST_F(MainServer, FileDescriptorLimitIsRaisedWithinTheHardLimitAndNeverLowered) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Case {
    const char* value;
    rlim_t expected;
  };
  // The soft limit that asking for 16384 should give. With soft 1024 and hard 1048576 it is 16384;
  // with soft 1024 and hard 4096 it stops at 4096; a soft limit already above 16384 stays.
  const rlim_t raised = before.rlim_max == RLIM_INFINITY || before.rlim_max >= 16384
                            ? std::max<rlim_t>(before.rlim_cur, 16384)
                            : std::max(before.rlim_cur, before.rlim_max);
  // 0x4000 is 16384, so the key may be hexadecimal. The other two ask for less than a usual soft
  // limit, 010 being small whether read as octal 8 or decimal 10, and must leave the limit as it
  // was.
  const Case cases[] = {{"0x4000", raised}, {"16", before.rlim_cur}, {"010", before.rlim_cur}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case starts from the original limits. Without this the raise of the first case would
    // still hold in the second, which expects the original soft limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    SetKey("fileDescriptors", c.value);
    RunningServer running;
    ASSERT_NE(running.server, nullptr);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, c.expected);
    EXPECT_TRUE(running.console.Has("File descriptor usage restricted to " +
                                    std::to_string(c.expected) + " files."));
  }
  // The limit belongs to the process, so it is put back for the cases that run after this one.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST_F(MainServer, AKnownOperationCodeKeepsItsFirstFactory) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  EXPECT_EQ(running.server->GetOperation(0x7000001), nullptr);
  EXPECT_EQ(running.server->RegisterOperation(0x7000001, &Factory), 0);
  // A second registration of the same code is an error and does not replace the entry: the lookup
  // below still finds the first pointer.
  EXPECT_EQ(running.server->RegisterOperation(0x7000001, &OtherFactory), ERR_NX_RANGE);
  EXPECT_EQ(running.server->GetOperation(0x7000001), &Factory);
  // Every operation the kernel lists is registered.
  for (NxShellOperationReg* row = *NxShellOperations(); row != nullptr; row = row->next) {
    EXPECT_NE(running.server->GetOperation(row->opCode), nullptr) << std::hex << row->opCode;
  }
}

TEST_F(MainServer, FactoryModulesLoadUntilOneFails) {
  // This section gives the list element "transport" a file name, so the cases can name the same
  // module either directly or through its section.
  const std::string moduleKeys[] = {"servers", "nxserver", "factoryModule", "transport", ""};
  ASSERT_EQ(Config()->Set(std::string("name"), std::string("KV120Flc44x64"), moduleKeys), 0);
  struct Case {
    const char* modules;
    int expected;
    bool flagged;  // "checkDictNewerFactory" set afterwards
  };
  // The list is worked through in order: in the fourth case "transport" can load, yet the missing
  // second module makes the whole call fail and the flag stays unset. The last case shows that an
  // element with a directory part is refused, although its file name is the one that loads without
  // it.
  const Case cases[] = {
      {"", 0, true},
      {"transport", 0, true},          // the element names a section with the file name
      {"KV120Flc44x64,transport", 0, true},
      {"transport,KV120Nope44x64", ERR_NX_ONLINE_VERSIONING_FACTORY_MODULE, false},
      {"../lib/KV120Flc44x64", ERR_NX_ONLINE_VERSIONING_FACTORY_MODULE, false},
  };
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  EXPECT_EQ(running.server->LoadFactoryModule(NxString("")), 0);  // no key: nothing to load
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    // A successful load leaves the flag at 1, so it is cleared first; otherwise a failing case
    // would see the flag of the case before it.
    ASSERT_EQ(Config()->Set(std::string("checkDictNewerFactory"), 0, nullptr), 0);
    SetKey("factoryModules", c.modules);
    // The same server is asked again with a new list, which works because the key is read on the
    // call and not just at construction.
    EXPECT_EQ(running.server->LoadFactoryModule(NxString("")), c.expected);
    int flag = 0;
    (void)Config()->Get(std::string("checkDictNewerFactory"), flag, nullptr);
    EXPECT_EQ(flag, c.flagged ? 1 : 0);
  }
}

TEST_F(MainServer, ConnectIsRefusedForOldVersionsAndForTheServerItself) {
  struct Case {
    u16 version;
    bool generatedServiceId;
    bool ownServerId;
    int expected;
  };
  // The limit depends on useGeneratedServiceId: 0x10FF is refused while it is off and accepted
  // while it is on, whereas 0x1100 passes with it off. 0x4FF is too old even with it on. The last
  // row has an acceptable version and fails for its server id alone.
  const Case cases[] = {
      {0x4FF, true, false, ERR_NXC_PROTOCOL_VERSION},
      {0x10FF, false, false, ERR_NXC_PROTOCOL_VERSION},
      {0x10FF, true, false, 0},
      {0x1100, false, false, 0},
      {0x1103, false, true, ERR_NXC_SERVER_CONNECTING_TO_ITSELF},
  };
  // The process is a server: it has an id of its own.
  ASSERT_TRUE(nxtest::ActAsServerProcess());
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.ownServerId ? " own id" : ""));
    // The setting changes while the server runs, so it has to take effect at the next Connect.
    ASSERT_EQ(Config()->Set(std::string("useGeneratedServiceId"),
                            static_cast<unsigned short>(c.generatedServiceId ? 1 : 0), nullptr),
              0);
    RawClient client(&running.Types(), running.port);
    ASSERT_EQ(client.rc, 0);
    ConnectFields ask;
    ask.version = c.version;
    ask.timeout = 0xFFFFFFFFu;
    // Otherwise the id stays at the default 0xFFFFFFFF, which ActAsServerProcess has made sure is
    // not this process's own id.
    if (c.ownServerId) ask.serverId = NxGetServerId();
    const ConnectReply reply = client.Connect(ask);
    EXPECT_EQ(reply.rc, c.expected);
    // A refusal carries the reply fields too: RawClient reads them before it takes the return
    // code, so the server's version is known even when Connect fails.
    EXPECT_EQ(reply.version, NxJOB_PROTOCOL_VERSION);
  }
}

TEST_F(MainServer, ConnectSettlesTheKeepAliveTimes) {
  struct Case {
    const char* timeoutKey;  // "" for none
    u32 timeout, interval, useOS;
    u32 settledTimeout, settledInterval;
  };
  // The key is in seconds, the settled times in milliseconds, and a client time-out of 0 takes the
  // key's. Without an interval a quarter is used: 30000 / 4 = 7500. With OS keep-alive 5000 is
  // taken off the time-out and the interval is at most 1000: 30000 gives 25000 and 1000, 5999
  // gives 999 and 999. A client's 0xFFFFFFFF wins over the key, and the key -1 wins over the
  // client's 9000; both mean no time-out.
  const Case cases[] = {
      {"30", 0, 0, 0, 30000, 7500},
      {"30", 0, 0, 1, 25000, 1000},
      {"", 6000, 0, 1, 1000, 1000},
      {"", 5999, 0, 1, 999, 999},
      {"", 8000, 0, 0, 8000, 2000},
      {"30", 0xFFFFFFFFu, 123, 0, 0xFFFFFFFFu, 123},
      {"-1", 9000, 0, 0, 0xFFFFFFFFu, 0},
      {"", 0, 0, 0, 0xFFFFFFFFu, 0},
  };
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timeoutKey) + " " + std::to_string(c.timeout) + " os " +
                 std::to_string(c.useOS));
    // The server is already running: the key counts for the Connect that follows.
    SetKey("keepAliveTimeOut", c.timeoutKey);
    RawClient client(&running.Types(), running.port);
    ASSERT_EQ(client.rc, 0);
    ConnectFields ask;
    ask.timeout = c.timeout;
    ask.interval = c.interval;
    ask.useOS = c.useOS;
    const ConnectReply reply = client.Connect(ask);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.timeout, c.settledTimeout);
    EXPECT_EQ(reply.interval, c.settledInterval);
  }
}

// A connected client's requests that the server cannot serve are answered
// with their reason well before the client's time-out, and the server
// goes on serving.
TEST_F(MainServer, RequestsItCannotServeAreAnsweredWithTheirReason) {
  nxtest::ServerWithClient served;
  ASSERT_TRUE(served.ready);
  RawClient& client = served.client;
  ASSERT_EQ(client.Echo("hello server"), "hello server");

  auto none = [](NxNixoComJob*) { return 0; };
  auto truncatedEcho = [](NxNixoComJob* job) {
    const u32 length = 100;  // announces more than it carries
    int r = job->PutData(&length, NxU4B_T, 1);
    if (r == 0) r = job->PutData("abc", 3);
    return r;
  };
  struct Case {
    const char* what;
    u16 code;
    u16 kind;
    u64 object;
    u32 transaction;
    bool truncated;
    int expected;
  };
  // Code 0x0002 is the one Echo uses, so the first row fails for its transaction 5 and the last
  // for its short body, not for the code. The other rows use an object that is not registered, a
  // store request with transaction 0 and a code nobody serves.
  const Case cases[] = {
      {"unknown transaction", 0x0002, NxSERVICE_CLIENT_PROCESS, 1, 5, false,
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"unknown registered object", 0x3001, NxSERVICE_ADMIN, 99, 0, false, ERR_NXC_NO_SERVICE},
      {"collection store without transaction", 0x4014, NxSERVICE_BUCKET, 3, 0, false,
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"unknown client-level code", 0x7777, NxSERVICE_CLIENT_PROCESS, 1, 0, false,
       ERR_NXC_NO_SERVICE},
      {"truncated request", 0x0002, NxSERVICE_CLIENT_PROCESS, 1, 0, true, ERR_NXC_DATA_LOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = c.truncated ? client.Request(c.code, truncatedEcho, c.kind, c.object)
                               : client.Request(c.code, none, c.kind, c.object, c.transaction);
    EXPECT_EQ(rc, c.expected);
  }

  // Bytes that are no job header at all get a protocol error on their id.
  const u32 id = client.pipe->NextID();
  // The id is taken from the client's own pipe, so that Receive below can wait for the answer to
  // exactly this message.
  nxtest::TestJob garbage(id, 0, std::string(12, '\x5A'));
  ASSERT_EQ(client.pipe->Send(&garbage, 1), 0);
  EXPECT_EQ(client.Receive(id, none), ERR_NXC_PROTOCOL);

  // Disconnect is one-way: the Echo sent after it is answered and nothing
  // came for the Disconnect.
  u32 disconnectId = 0;
  ASSERT_EQ(client.Send(0x1002, disconnectId, none), 0);
  EXPECT_EQ(client.Echo("still there"), "still there");
  NxNixoComJob* late = nullptr;
  // The peek does not wait. It is meaningful because the Echo reply has already arrived, so an
  // answer to the earlier Disconnect would have had its chance to come first.
  EXPECT_EQ(client.comm->PeekMessage(late, &disconnectId, 0), ERR_NXC_EMPTY);
  if (late != nullptr) client.comm->EndReading(late);
}

TEST_F(MainServer, StopsWhileAClientIsConnected) {
  nxtest::ServerWithClient served;  // the client stays connected
  ASSERT_TRUE(served.ready);
  // Stop joins the main loop and destroys the server while the client's pipe is still open. The
  // console belongs to RunningServer, not to the server, so its text can still be read; the later
  // Stop in the destructor finds no server and returns.
  served.running.Stop();
  EXPECT_TRUE(served.running.console.Has("All client threads terminated."));
}

TEST_F(MainServer, TheRunningServerNamesItsListenersForTheLockFiles) {
  std::set<std::string> services;
  {
    RunningServer running;
    ASSERT_NE(running.server, nullptr);
    for (const NxServerProtocol& line : NxServerProtocols()) {
      EXPECT_FALSE(line[0].empty());
      EXPECT_FALSE(line[1].empty());
      EXPECT_EQ(line[2], "");
      EXPECT_EQ(line[4], "");
      services.insert(line[3]);
    }
    // The set folds listeners that share a service into one entry. Equality also fails for an
    // empty list, which the loop alone would let pass.
    EXPECT_EQ(services, (std::set<std::string>{running.port}));
  }
  EXPECT_TRUE(NxServerProtocols().empty());
}

class MainServerConcurrent : public MainServer {};

TEST_F(MainServerConcurrent, EachThreadNamesItsOwnUnnamedCode) {
  EXPECT_STREQ(GetOperationName(0x88000002), "shutdown");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (u32 i = 0; i < 2000; ++i) {
        // The ranges of the threads do not overlap: thread 0 starts at 0x01000000 and thread 7
        // ends at 0x080007CF. A text written by another thread therefore cannot match the expected
        // one.
        const u32 code = 0x01000000u * (t + 1) + i;  // no named code among them
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%08x", code);
        if (std::string(GetOperationName(code)) != expected) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MainServerConcurrent, WorkerThreadsFollowTheRequestedCount) {
  nxtest::ServerWithClient served;
  ASSERT_TRUE(served.ready);
  RunningServer& running = served.running;
  RawClient& client = served.client;
  // The worker may not be counted yet when Connect has returned, so the start state is waited for.
  ASSERT_TRUE(WaitUntil([&] { return running.WorkersOfOnlyClient() == 1; }));

  // From 1 to 3: the worker starts the second before its next job, the
  // second the third before its first.
  EXPECT_EQ(client.AdjustThreads(2), 3);
  EXPECT_EQ(client.Echo("one"), "one");
  // The 3 returned by AdjustThreads is the requested total, 1 + 2, not the number running. Threads
  // follow as jobs are taken, hence the Echo before and the bounded wait here.
  EXPECT_TRUE(WaitUntil([&] { return running.WorkersOfOnlyClient() == 3; }));

  // From 3 to 1: one worker ends after each of the next two jobs.
  EXPECT_EQ(client.AdjustThreads(-2), 1);
  EXPECT_EQ(client.Echo("two"), "two");
  EXPECT_TRUE(WaitUntil([&] { return running.WorkersOfOnlyClient() == 1; }));
  // One more job shows that the remaining worker still serves and that the count does not fall
  // below the requested 1.
  EXPECT_EQ(client.Echo("three"), "three");
  EXPECT_EQ(running.WorkersOfOnlyClient(), 1);
}

TEST_F(MainServerConcurrent, ManyClientsGetEveryReplyUncrossed) {
  constexpr int kClients = 64;
  constexpr int kAtATime = 16;
#if defined(__SANITIZE_THREAD__)
  constexpr int kEchoes = 40;  // the race detector makes every access many times slower
#else
  constexpr int kEchoes = 200;
#endif
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  std::atomic<int> next{0};
  std::atomic<int> good{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtATime; ++t) {
    threads.emplace_back([&] {
      // The shared counter hands each client number to one thread. It runs past 64 as the threads
      // finish, which does no harm since those numbers are not used.
      for (int c = next++; c < kClients; c = next++) {
        RawClient client(&running.Types(), running.port);
        if (client.rc != 0 || client.ConnectPlainly() != 0) {
          ++failures;
          continue;
        }
        for (int e = 0; e < kEchoes; ++e) {
          // The prefix makes the bytes unique to client and echo, and the padding varies the
          // length from 0 to 299: client 1, echo 5 sends "1/5" and 36 times x. A reply that went
          // to the wrong client or came in the wrong order cannot compare equal.
          const std::string bytes = std::to_string(c) + "/" + std::to_string(e) +
                                    std::string(static_cast<size_t>((c * 31 + e) % 300), 'x');
          if (client.Echo(bytes) == bytes) {
            ++good;
          } else {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A client that could not connect adds one failure but loses all its echoes, so the full count,
  // 64 * 200 = 12800 without the race detector, is checked as well.
  EXPECT_EQ(good.load(), kClients * kEchoes);
}

// A client whose connection goes in the middle of a job: its workers end
// and its process goes.
TEST_F(MainServerConcurrent, AClientThatVanishesMidJobLeavesNothingBehind) {
  RunningServer running;
  ASSERT_NE(running.server, nullptr);
  {
    RawClient client(&running.Types(), running.port);
    ASSERT_EQ(client.rc, 0);
    ASSERT_EQ(client.ConnectPlainly(), 0);
    EXPECT_EQ(client.AdjustThreads(2), 3);
    ASSERT_TRUE(WaitUntil([&] { return running.WorkersOfOnlyClient() == 3; }));
    // A large echo is still on its way when the connection is cut.
    u32 id = 0;
    const std::string big(4 << 20, 'b');
    // Four MiB are sent and no reply is read, so the job is open from the client's side when the
    // pipe closes.
    ASSERT_EQ(client.Send(0x0002, id, [&](NxNixoComJob* job) {
      const u32 length = static_cast<u32>(big.size());
      int r = job->PutData(&length, NxU4B_T, 1);
      if (r == 0) r = job->PutData(big.data(), length);
      return r;
    }), 0);
    // No Disconnect request is sent: the server has to learn from the lost connection that the
    // client is gone.
    client.pipe->ForceClose();
  }
  // The server notices the loss on its own threads, so both counts are waited for instead of being
  // read once.
  EXPECT_TRUE(WaitUntil([&] { return running.server->ProcessCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return running.server->WorkerWatcher()->Counter() == 0; }));
  // The server goes on serving others.
  RawClient other(&running.Types(), running.port);
  ASSERT_EQ(other.rc, 0);
  EXPECT_EQ(other.ConnectPlainly(), 0);
  EXPECT_EQ(other.Echo("after"), "after");
}

}  // namespace
