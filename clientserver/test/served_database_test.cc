// A client's transactions and databases on real databases, with raw jobs
// over loopback. Served by the server program: a transaction begun and
// committed byte for byte, a database that asks for a login opened and
// guarded against deletion, and a stop by SIGTERM that leaves nothing to
// replay. Served in this process: object-id blocks fetched for two
// clients, a killed client's transactions ended, and registrations at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/db_mgr.h"
#include "clientserver/serv_admin.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/job_test_support.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/served_databases.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxprofileinfo.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"

namespace {

using nxtest::AskPayload;
using nxtest::RawClient;

constexpr u16 kV = 0x1103;

Bytes U32(u32 v) {
  return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
          static_cast<u8>(v >> 24)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The body of a job as it came.
int BodyOf(NxNixoComJob* job, Bytes& body) {
  body.resize(job->Job()->BodyLength());
  return body.empty() ? 0 : job->GetData(body.data(), static_cast<u32>(body.size()));
}

// Sends `code` with the body `request` (in the transaction `txn`): the
// reply's return code; its body in `reply`.
int Exchange(RawClient& client, u16 code, const Bytes& request, Bytes& reply, u32 txn = 0) {
  u32 id = 0;
  const int sent = client.Send(
      code, id,
      [&](NxNixoComJob* job) {
        return request.empty() ? 0 : job->PutData(request.data(), static_cast<u32>(request.size()));
      },
      NxSERVICE_CLIENT_PROCESS, 1, txn);
  if (sent < 0) return sent;
  return client.Receive(id, [&](NxNixoComJob* job) { return BodyOf(job, reply); });
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class ServedDatabase : public nxtest::ServedDatabases {
 protected:
  int Close(RawClient& client, const NxOpenDatabaseReply& opened) {
    const u16 id = static_cast<u16>(opened.databaseId);
    Bytes none;
    return Exchange(client, NxSC_CLOSE_DATABASE, {static_cast<u8>(id), static_cast<u8>(id >> 8)},
                    none);
  }
};

TEST_F(ServedDatabase, BeginNestsAndTheOuterCommitHoldsTheReadsItWasSent) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u32 txn = Register(*client);
  ASSERT_NE(0u, txn);

  // Begin answers the level it opened, with no fields: a Begin inside
  // the running transaction answers 2.
  Bytes reply{0xEE};
  EXPECT_EQ(1, Exchange(*client, NxSC_BEGIN_TRANSACTION, {}, reply, txn)) << server_->Output();
  EXPECT_TRUE(reply.empty());
  reply = {0xEE};
  EXPECT_EQ(2, Exchange(*client, NxSC_BEGIN_TRANSACTION, {}, reply, txn));
  EXPECT_TRUE(reply.empty());

  // Three read-consistent ids: their count, then each id (base, low word,
  // high half-word). The inner level commits back to the outer one, and
  // the reply carries no error details.
  Bytes commit = U32(3);
  for (const u32 low : {0x11u, 0x22u, 0x33u}) {
    for (const Bytes& part : {U32(1), U32(low), Bytes{0x02, 0x00}}) {
      commit.insert(commit.end(), part.begin(), part.end());
    }
  }
  ASSERT_EQ(4u + 3 * 10, commit.size());
  reply.clear();
  EXPECT_EQ(1, Exchange(*client, NxSC_COMMIT_TRANSACTION, commit, reply, txn))
      << server_->Output();
  EXPECT_EQ(U32(0), reply);
  // The outer commit holds the reads: none of them is there as it was
  // read, and the reply names the one it stopped at.
  reply.clear();
  EXPECT_EQ(ERR_NX_OBJECT_MODIFIED,
            Exchange(*client, NxSC_COMMIT_TRANSACTION, U32(0), reply, txn));
  ASSERT_EQ(34u, reply.size());
  u32 named = 0;
  std::memcpy(&named, &reply[12], 4);
  EXPECT_TRUE(named == 0x11 || named == 0x22 || named == 0x33) << named;
  const Bytes emptyText = {0x04, 0x00, 0x00, 0x00, 0x00, 0xFF};
  Bytes details = Join({U32(1), U32(static_cast<u32>(ERR_NX_OBJECT_MODIFIED)), U32(0), U32(named),
                        {0x02, 0x00}, U32(0), emptyText, emptyText});
  EXPECT_EQ(details, reply);

  // The next commit's reply carries its own details only.
  EXPECT_EQ(1, Exchange(*client, NxSC_BEGIN_TRANSACTION, {}, reply, txn));
  reply.clear();
  EXPECT_EQ(0, Exchange(*client, NxSC_COMMIT_TRANSACTION, U32(0), reply, txn));
  EXPECT_EQ(U32(0), reply);
  // Nothing runs any more: a commit is refused, and the next Begin is the
  // first level again.
  EXPECT_EQ(ERR_NX_NO_TRANSACTION_RUNNING,
            Exchange(*client, NxSC_COMMIT_TRANSACTION, U32(0), reply, txn));
  EXPECT_EQ(1, Exchange(*client, NxSC_BEGIN_TRANSACTION, {}, reply, txn));
  reply = {0xEE};
  EXPECT_EQ(0, Exchange(*client, NxSC_ABORT_TRANSACTION, {}, reply, txn));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(0, Exchange(*client, NxSC_DEREGISTER_TRANSACTION, {}, reply, txn));
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServedDatabase, ADatabaseThatAsksForALoginOpensWithTheWarningAndOnlyTheSuperuserDeletesIt) {
  const std::string guarded = Path("guarded_db");
  ASSERT_TRUE(Exists(guarded));
  {
    auto client = Connected();
    NxOpenDatabaseReply opened;
    EXPECT_EQ(WRN_NX_LOGIN_REQUIRED, Open(*client, "guarded_db", opened)) << server_->Output();
    EXPECT_GE(opened.databaseId, 0);
    // Open: a second open is refused and the first is still there to close.
    NxOpenDatabaseReply second;
    EXPECT_EQ(ERR_NX_IS_OPENED, Open(*client, "shop_db", second));
    EXPECT_EQ(0, Close(*client, opened));
  }

  auto remove = [&](RawClient& client, NxDatabaseNames& names,
                    const std::string& name = "guarded_db") {
    NxMaintenanceRequest request;
    request.code = NxSC_DELETE_DATABASE;
    request.databaseName = NxString(Path(name).c_str());
    return AskPayload(client, NxSC_DELETE_DATABASE, request, names);
  };
  NxDatabaseNames names;
  auto client = Connected();
  EXPECT_EQ(ERR_NX_NO_PERMISSION, remove(*client, names)) << server_->Output();
  EXPECT_TRUE(names.physicalName.IsEmpty());
  EXPECT_TRUE(Exists(guarded));
  // Its files are whole: it opens as before.
  NxOpenDatabaseReply opened;
  EXPECT_EQ(WRN_NX_LOGIN_REQUIRED, Open(*client, "guarded_db", opened));
  EXPECT_EQ(0, Close(*client, opened));

  auto superuser = Connected(true);
  EXPECT_GE(remove(*superuser, names), 0) << server_->Output();
  EXPECT_FALSE(Exists(guarded));
  EXPECT_LT(Open(*client, "guarded_db", opened), 0);
  // Without authorization any client deletes a database.
  ASSERT_TRUE(Exists(Path("shop_db")));
  EXPECT_GE(remove(*client, names, "shop_db"), 0) << server_->Output();
  EXPECT_FALSE(Exists(Path("shop_db")));
}

TEST_F(ServedDatabase, SigtermAfterACommitClosesTheDatabaseAndNothingIsReplayed) {
  {
    auto client = Connected();
    NxOpenDatabaseReply opened;
    ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
    const u32 txn = Register(*client);
    ASSERT_NE(0u, txn);
    Bytes reply;
    ASSERT_EQ(1, Exchange(*client, NxSC_BEGIN_TRANSACTION, {}, reply, txn));
    ASSERT_EQ(0, Exchange(*client, NxSC_COMMIT_TRANSACTION, U32(0), reply, txn));
    // Still held by the server: a local exclusive open is refused.
    EXPECT_LT(OpenLocally("shop_db"), 0);
    EXPECT_EQ(1, LockFileOf("shop_db"));
    EXPECT_EQ(server_->StopWith(SIGTERM), 0) << server_->Output();
  }
  EXPECT_TRUE(server_->Has("All processes killed.")) << server_->Output();
  // Closed before the exit: the server's lock-file entry is gone, and
  // the database opens alone at once and replays nothing.
  EXPECT_EQ(0, LockFileOf("shop_db"));
  EXPECT_EQ(0, OpenLocally("shop_db"));
}

// The same files served by a server in this process, on the kernel that
// made them: the client processes are reached directly.
class ServedDatabaseInProcess : public nxtest::ServedDatabases {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<NxKernel>(this);
    ASSERT_EQ(1, kernel_->rc);
    ASSERT_EQ(0, CreateDatabases());
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    running_ = std::make_unique<nxtest::RunningServer>();
    ASSERT_NE(running_->server, nullptr);
  }
  void TearDown() override {
    running_.reset();
    plain_.reset();
    transport_.reset();
    kernel_.reset();
  }
  std::unique_ptr<RawClient> Client() {
    auto client = std::make_unique<RawClient>(&running_->Types(), running_->port);
    EXPECT_EQ(client->rc, 0);
    if (client->rc == 0) {
      EXPECT_EQ(client->ConnectPlainly(), 0);
    }
    return client;
  }
  // The server's client processes, in the server's order.
  std::vector<NxClient*> Processes() {
    std::vector<NxClient*> all;
    NxServerLock lock(running_->server.get(), "test");
    for (NxProcess* p = running_->server->GetFirstProcess(); p != nullptr;
         p = running_->server->GetNextProcess()) {
      if (auto* client = dynamic_cast<NxClient*>(p)) all.push_back(client);
    }
    return all;
  }

  std::unique_ptr<NxKernel> kernel_;
  std::unique_ptr<nxtest::RunningServer> running_;
};

TEST_F(ServedDatabaseInProcess, FetchSurrogatesHandsOutDisjointBlocksToTwoClients) {
  auto a = Client();
  auto b = Client();
  std::vector<NxClient*> processes;
  ASSERT_TRUE(nxtest::WaitUntil([&] {
    processes = Processes();
    return processes.size() == 2;
  }));
  const NxString name(Path("shop_db").c_str());
  std::vector<std::pair<u64, u64>> blocks;  // first and last id of each
  for (NxClient* process : {processes[0], processes[1], processes[0]}) {
    // Under the server's lock, as its processes are ended.
    NxServerLock lock(running_->server.get(), "test");
    NxObjId first;
    ASSERT_EQ(0, process->FetchSurrogates(name, first, 40));
    const u64 from = (static_cast<u64>(first.H) << 32) | first.L;
    EXPECT_NE(0u, from);
    blocks.emplace_back(from, from + 39);
    // Opened for the call only.
    EXPECT_EQ(nullptr, process->GetClientDBEntry());
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " and " + std::to_string(j));
      EXPECT_TRUE(blocks[i].second < blocks[j].first || blocks[j].second < blocks[i].first);
    }
  }
}

TEST_F(ServedDatabaseInProcess, AKilledClientsRunningTransactionsAreAbortedAndItsDatabaseClosed) {
  auto other = Client();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*other, "shop_db", opened));
  // The transactions clients hold on the database, as the other client
  // hears it.
  auto census = [&] {
    NxShortPayload count;
    count.value = -1;
    u32 job = 0;
    if (other->Send(NxSC_GET_NUMBER_OF_CLIENTS, job, [](NxNixoComJob*) { return 0; }) < 0) {
      return -1;
    }
    const int rc =
        other->Receive(job, [&](NxNixoComJob* j) { return NxGetPayload(j, count, kV); });
    return rc == 0 ? static_cast<int>(count.value) : -1;
  };
  const u32 kept = Register(*other);
  ASSERT_NE(0u, kept);
  ASSERT_EQ(1, census());
  {
    auto killed = Client();
    NxOpenDatabaseReply mine;
    ASSERT_EQ(0, Open(*killed, "shop_db", mine));
    const u32 running = Register(*killed);
    ASSERT_NE(0u, Register(*killed));
    Bytes reply;
    ASSERT_EQ(1, Exchange(*killed, NxSC_BEGIN_TRANSACTION, {}, reply, running));
    ASSERT_EQ(2, Exchange(*killed, NxSC_BEGIN_TRANSACTION, {}, reply, running));
    ASSERT_EQ(3, census());
    killed->pipe->ForceClose();
  }
  EXPECT_TRUE(nxtest::WaitUntil([&] { return census() == 1; }));
  EXPECT_TRUE(nxtest::WaitUntil([&] { return Processes().size() == 1; }));
  // The killed process leaves the server's table before its end closes its
  // entry: only the other's open is left once it has.
  EXPECT_TRUE(nxtest::WaitUntil([&] {
    return NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(opened.databaseId)) == 1;
  }));
  // Its entry is closed: the other's close and the other's transaction
  // leave the database without a user, and it opens alone at once.
  Bytes none;
  EXPECT_EQ(0, Exchange(*other, NxSC_DEREGISTER_TRANSACTION, {}, none, kept));
  const u16 id = static_cast<u16>(opened.databaseId);
  EXPECT_EQ(0, Exchange(*other, NxSC_CLOSE_DATABASE,
                        {static_cast<u8>(id), static_cast<u8>(id >> 8)}, none));
  EXPECT_EQ(0u, NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(opened.databaseId)));
}

// Server threads meet the test's own: these also run under the thread
// sanitizer.
class ServedDatabaseInProcessConcurrent : public ServedDatabaseInProcess {};

// The broadcasts a client has been sent, once every job sent before an
// echo's answer has arrived.
int BroadcastsAt(RawClient& client) {
  if (client.Echo("x") != "x") return -1;
  int count = 0;
  for (;;) {
    NxNixoComJob* event = nullptr;
    unsigned id = client.comm->AsyncID();
    const int rc = client.comm->PeekMessage(event, &id, 0);
    if (rc != 0 || event == nullptr) return rc == ERR_NXC_EMPTY ? count : rc;
    if (event->Job()->ServiceCode() == NxSC_EVENT_BROADCAST) ++count;
    (void)client.comm->EndReading(event);
  }
}

// A broadcast on a served database goes to each client with transactions
// on it once, however many it holds, and to no other client.
TEST_F(ServedDatabaseInProcessConcurrent, ABroadcastReachesEachClientOfTheDatabaseOnce) {
  auto three = Client();
  auto one = Client();
  auto none = Client();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*three, "shop_db", opened));
  ASSERT_EQ(0, Open(*one, "shop_db", opened));
  for (int i = 0; i < 3; ++i) ASSERT_NE(0u, Register(*three));
  ASSERT_NE(0u, Register(*one));
  NxBase* served = nullptr;
  for (NxClient* process : Processes()) {
    if (process->CurrentBase() != nullptr) served = process->CurrentBase();
  }
  ASSERT_NE(nullptr, served);
  ASSERT_NE(nullptr, served->GetExcept());
  NxDBBroadcast note(NxBROADCAST_TO_BASE, 0);
  note.code = 12;
  note.message = NxString("maintenance");
  note.origin = NxString("operator");
  EXPECT_EQ(0, served->GetExcept()->Broadcast(note));
  EXPECT_EQ(1, BroadcastsAt(*three));
  EXPECT_EQ(1, BroadcastsAt(*one));
  EXPECT_EQ(0, BroadcastsAt(*none));
}

// An application's profiling callback on the server: what it heard.
class Profiler : public NxProfilingCallback {
 public:
  struct Heard {
    char when;  // 'S'tarted or 'E'nded
    u16 service;
    unsigned mode;
    bool operator==(const Heard& o) const {
      return when == o.when && service == o.service && mode == o.mode;
    }
  };
  int StartProfiling(NxProfileInfo& info) override { return Keep('S', info); }
  int EndProfiling(NxProfileInfo& info) override { return Keep('E', info); }
  std::vector<Heard> Taken() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Heard> all;
    all.swap(heard_);
    return all;
  }

 private:
  int Keep(char when, NxProfileInfo& info) {
    std::lock_guard<std::mutex> hold(lock_);
    heard_.push_back({when, info.GetServiceCode(), info.GetRevision()});
    return 0;
  }
  std::mutex lock_;
  std::vector<Heard> heard_;
};

// With the server's profile mode on, every profiled request on a database
// is told to the profiling callback of the database's exception manager
// as it starts and as it ends, with its service and the mode, from the
// worker's next job on; with it off the callback hears nothing.
TEST_F(ServedDatabaseInProcessConcurrent, AProfiledRequestIsToldToTheDatabasesProfilingCallback) {
  auto client = Client();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened));
  const u64 admin = nxtest::AdminIdOf(*client);
  ASSERT_NE(0u, admin);
  std::vector<NxClient*> processes = Processes();
  ASSERT_EQ(1u, processes.size());
  NxBase* served = processes[0]->CurrentBase();
  ASSERT_NE(nullptr, served);
  ASSERT_EQ(1, running_->WorkersOfOnlyClient());
  Profiler profiler;
  served->GetThisExcMgr()->SetProfilingCallback(&profiler);
  auto fetch = [&] {
    NxShortPayload count;
    count.value = 10;
    NxAdminObjId first;
    return nxtest::AskObject(*client, NxSC_ADMIN_FETCH, count, first, NxSERVICE_ADMIN, admin);
  };
  using Heard = Profiler::Heard;
  struct Case {
    const char* line;
    std::vector<Heard> heard;
  };
  const Case cases[] = {
      {"profile=0", {}},
      {"profile=3", {{'S', NxSC_ADMIN_FETCH, 3}, {'E', NxSC_ADMIN_FETCH, 3}}},
      {"profile=0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    (void)running_->server->Command(c.line, 0);
    // A worker takes the mode before it waits for its next job: the one
    // waiting now serves an echo first.
    ASSERT_EQ("x", client->Echo("x"));
    EXPECT_EQ(0, fetch());
    EXPECT_EQ(c.heard, profiler.Taken());
  }
  served->GetThisExcMgr()->SetProfilingCallback(nullptr);
}

TEST_F(ServedDatabaseInProcessConcurrent, ClientsRegisteringAtOnceGetDifferentIds) {
  constexpr int kEach = 25;
  auto a = Client();
  auto b = Client();
  std::vector<u32> idsOf[2];
  auto registerMany = [&](RawClient& client, std::vector<u32>& ids) {
    NxOpenDatabaseReply opened;
    if (Open(client, "shop_db", opened) != 0) return;
    for (int i = 0; i < kEach; ++i) ids.push_back(Register(client));
  };
  std::thread first([&] { registerMany(*a, idsOf[0]); });
  std::thread second([&] { registerMany(*b, idsOf[1]); });
  first.join();
  second.join();
  ASSERT_EQ(static_cast<size_t>(kEach), idsOf[0].size());
  ASSERT_EQ(static_cast<size_t>(kEach), idsOf[1].size());
  std::set<u32> all(idsOf[0].begin(), idsOf[0].end());
  all.insert(idsOf[1].begin(), idsOf[1].end());
  EXPECT_EQ(0u, all.count(0));
  EXPECT_EQ(static_cast<size_t>(2 * kEach), all.size());
}

}  // namespace
