// The server's administration of a database over loopback, with raw jobs:
// a client opens an ordinary database (its dictionary opened through the
// open-database table), finds the administration through the registry,
// and sends it requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/class_description.h"
#include "clientserver/client_requests.h"
#include "clientserver/com_reg_mgr.h"
#include "clientserver/db_mgr.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/job_test_support.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/serv_profile.h"
#include "clientserver/server_client.h"
#include "clientserver/test/served_kernel.h"
#include "clientserver/test/server_process.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxpassword.h"
#include "nxcore/inc/nxuserlookup.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxparamobj.h"
#include "nxcore/inc/nxrepldir.h"
#include "inc/nxbase.h"
#include "inc/nxinit.h"
#include "clientserver/test/item_records.h"
#include "clientserver/test/linked_items.h"
#include "clientserver/test/request_fields.h"
#include "inc/nxlock.h"
#include "inc/nxobjstate.h"
#include "inc/nxwatch.h"
#include "inc/tools/memfile.h"
#include "inc/nxroot.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::RawClient;
using nxtest::RunningServer;

constexpr u16 kV = 0x1103;
constexpr const char kAdminPassword[] = "admin-pass";

template <class P, class R>
int AskFor(RawClient& client, u16 code, P& payload, R& reply, u16 kind = NxSERVICE_CLIENT_PROCESS,
           u64 object = 1) {
  return nxtest::AskObject(client, code, payload, reply, kind, object, kV);
}

using nxtest::AdminIdOf;

// The server program on a directory of databases.
std::unique_ptr<nxtest::ServerProcess> ServerProgramOn(const nxtest::TempDir& dir) {
  return nxtest::ServerProgramOn(NX_SERVER_PROGRAM, dir.path(), NX_CLIENTSERVER_MODULE_DIR);
}

// The dictionary "shop_dict" and its database "shop_db", made by a kernel
// of this process with the real index service, then the server program on
// that directory. The database opens by its own record of the dictionary.
class ServAdminProgram : public ::testing::Test {
 protected:
  ServAdminProgram() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    {
      // Base-level transactions, as the administrator's set-up stores in.
      NxParameterSet parameters;
      (void)parameters.Append(
          "ConfigFile",
          dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                       NX_CLIENTSERVER_MODULE_DIR)),
          1);
      ASSERT_EQ(1, InitNIXO(NxTransactionByBase, parameters, 0));
      const int made = CreateWithDictionary("shop_db", "shop_dict");
      while (pNIXO != nullptr) (void)DeinitNIXO();
      ASSERT_EQ(0, made);
    }
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = ServerProgramOn(dir_);
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }
  int CreateWithDictionary(const std::string& database, const std::string& dictionary) {
    auto* dict = new NxClassDict();
    int rc = dict->Connect(NxString("LOCAL"));
    if (rc >= 0) rc = dict->Create(NxString(Path(dictionary).c_str()), NxOPEN_EXCLUSIVE, 0, nullptr);
    if (rc < 0) {
      delete dict;  // never opened: nothing else refers to it
      return rc;
    }
    rc = dict->CreateDatabase(NxString(Path(database).c_str()), NxLOCAL, nullptr);
    // "guarded_db" has authorization on: its administrator NIXOADM.
    if (rc >= 0) rc = dict->CreateDatabase(NxString(Path("guarded_db").c_str()), NxLOCAL, nullptr);
    if (rc >= 0) {
      NxBase guarded;
      rc = guarded.Connect("LOCAL");
      if (rc >= 0) rc = guarded.Open(NxString(Path("guarded_db").c_str()), NxOPEN_EXCLUSIVE, dict, 0);
      if (rc >= 0) {
        rc = guarded.EnableAuthorization(NxString(kAdminPassword), 1, 1, 1);
        const int closedBase = guarded.Close();
        if (rc >= 0 && closedBase < 0) rc = closedBase;
      }
    }
    const int closed = (*NxBase::NIXO())->UngetDictionary(dict);
    return rc < 0 ? rc : closed < 0 ? closed : 0;
  }
  std::unique_ptr<RawClient> Connected() {
    auto client = std::make_unique<RawClient>(&types_, server_->port);
    EXPECT_EQ(client->rc, 0);
    EXPECT_EQ(client->ConnectPlainly(), 0);
    return client;
  }
  u64 AdminId(RawClient& client) { return AdminIdOf(client); }
  // A client with "shop_db" open and its administration, in a begun
  // client transaction (`txn` 0 when that failed).
  struct Session {
    std::unique_ptr<RawClient> client;
    NxOpenDatabaseReply opened;
    u64 admin = 0;
    u32 txn = 0;
  };
  Session InTransaction();
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Opens the database as the client's: the open's answer.
  int Open(RawClient& client, const std::string& name, NxOpenDatabaseReply& reply) {
    NxOpenDatabaseRequest open;
    open.databaseName = NxString(Path(name).c_str());
    open.openMode = 2;
    return AskFor(client, NxSC_OPEN_DATABASE, open, reply);
  }
  int Close(RawClient& client, const NxOpenDatabaseReply& opened) {
    NxDatabaseIdRequest close;
    close.databaseId = static_cast<i16>(opened.databaseId);
    NxAdminNoFields none;
    return AskFor(client, NxSC_CLOSE_DATABASE, close, none);
  }

  nxtest::TempDir dir_;
  NxTypeMgr types_;
  // Started once the kernel that made the files has ended.
  std::unique_ptr<nxtest::TransportRunning> transport_;
  std::unique_ptr<nxtest::PlainTransport> plain_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

TEST_F(ServAdminProgram, AnOrdinaryDatabaseOpensWithTheDictionaryItNames) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  EXPECT_GE(opened.databaseId, 0);
  EXPECT_NE(std::string(opened.physicalDictionaryName.StrGet()).find("shop_dict"),
            std::string::npos);
  // Closed with its dictionary, it opens again.
  ASSERT_EQ(0, Close(*client, opened));
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  EXPECT_EQ(server_->StopWith(SIGTERM), 0) << server_->Output();
}

TEST_F(ServAdminProgram, AFailedRequestIsAnsweredAndTheNextOneServed) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  ASSERT_NE(admin, 0u);
  NxAdminNoFields none;
  EXPECT_EQ(ERR_NXC_NO_SERVICE, AskFor(*client, 0x3025, none, none, NxSERVICE_ADMIN, admin));
  // Only a dictionary makes databases: refused before the kernel is asked.
  NxAdminCreateDatabase create;
  create.physical = NxString(Path("made_db").c_str());
  create.dictionary = NxString(Path("shop_dict").c_str());
  EXPECT_EQ(ERR_NX_ILLEGAL_USE,
            AskFor(*client, NxSC_CREATE_DATABASE, create, none, NxSERVICE_ADMIN, admin));
  // A login cut short is answered with the reading's failure.
  NxNamePayload userOnly;
  userOnly.name = NxString("someone");
  EXPECT_LT(AskFor(*client, NxSC_LOGIN, userOnly, none, NxSERVICE_ADMIN, admin), 0);
  // A switch of the user before any login.
  NxAdminLoginRequest login;
  login.user = NxString("nobody");
  login.userId = 5;
  NxAdminLoginReply who;
  EXPECT_EQ(ERR_NX_AUTHORIZATION_NOT_ENABLED,
            AskFor(*client, NxSC_LOGIN, login, who, NxSERVICE_ADMIN, admin));
  EXPECT_EQ(static_cast<u16>(NxNO_USER), who.userId);
  EXPECT_EQ(0, Close(*client, opened));
}

// A server in this process on a dictionary, which the server opens with
// the same administration as any database: a user lookup of two users
// ("ann" with the password "secret", "bob"), and a client that has the
// dictionary open.
class ServAdminLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
    std::string verifier;
    ASSERT_EQ(0, NxMakePasswordVerifier(NxString("secret"), verifier));
    previous_ = NxSetUserLookup([verifier](NxBase*, NxUserKind kind, const NxString& login,
                                           std::vector<NxUserEntry>& found) {
      if (kind != NxUSER_KIND_USER) return 0;
      const std::string name = login.StrGet();
      if (name != "ann" && name != "bob") return 0;
      NxUserEntry user;
      user.loginName = login;
      user.name = NxString(name == "ann" ? "Ann Example" : "Bob Example");
      user.number = name == "ann" ? 7 : 8;
      user.verifier = verifier;
      found.push_back(std::move(user));
      return 0;
    });
    running_ = std::make_unique<RunningServer>();
    ASSERT_NE(running_->server, nullptr);
    client_ = std::make_unique<RawClient>(&running_->Types(), running_->port);
    ASSERT_EQ(client_->rc, 0);
    ASSERT_EQ(client_->ConnectPlainly(), 0);
    NxOpenDatabaseRequest open;
    open.databaseName = NxString("real_dict");
    open.openMode = 2;
    open.openFlags = NxDBMGR_DICTIONARY;
    NxOpenDatabaseReply opened;
    ASSERT_EQ(0, AskFor(*client_, NxSC_OPEN_DATABASE, open, opened));
    admin_ = AdminIdOf(*client_);
    ASSERT_NE(admin_, 0u);
  }
  void TearDown() override {
    client_.reset();
    running_.reset();
    (void)NxSetVerboseMode(0);
    (void)NxSetUserLookup(previous_);
  }
  // Logs in (id 0) or switches (id not 0): the answer, and the user the
  // reply names.
  int Login(const std::string& user, const std::string& password, i16 id,
            NxAdminLoginReply& reply) {
    NxAdminLoginRequest login;
    login.user = NxString(user.c_str());
    login.password = NxString(password.c_str());
    login.userId = id;
    reply = NxAdminLoginReply();
    return AskFor(*client_, NxSC_LOGIN, login, reply, NxSERVICE_ADMIN, admin_);
  }
  static std::string Name(const NxAdminLoginReply& reply) {
    return reply.user.StrGet() != nullptr ? reply.user.StrGet() : "";
  }

  nxtest::ServedKernel kernel_;
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  NxUserLookup previous_;
  std::unique_ptr<RunningServer> running_;
  std::unique_ptr<RawClient> client_;
  u64 admin_ = 0;
};

TEST_F(ServAdminLogin, AFailedLoginChangesNothingAndASwitchKeepsToTheClientsOwnUser) {
  (void)NxSetVerboseMode(20);
  NxAdminLoginReply reply;
  // Before any login a switch is refused.
  EXPECT_EQ(ERR_NX_AUTHORIZATION_NOT_ENABLED, Login("Ann Example", "", 7, reply));
  EXPECT_EQ(static_cast<u16>(NxNO_USER), reply.userId);
  // Failed logins leave nobody logged in.
  const struct {
    const char* user;
    const char* password;
    int answer;
  } failures[] = {
      {"ann", "wrong", ERR_NX_WRONG_PASSWORD},
      {"nobody", "secret", ERR_NX_USERNAME_NOT_FOUND},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.user);
    EXPECT_EQ(f.answer, Login(f.user, f.password, 0, reply));
    EXPECT_EQ(static_cast<u16>(NxNO_USER), reply.userId);
  }
  // The client's record as a login of ann leaves it (a dictionary's
  // own users cannot log in: it has no class rights to hand out).
  {
    NxServerLock lock(running_->server.get(), "test");
    auto* process = dynamic_cast<NxClient*>(running_->server->GetFirstProcess());
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(0, NxRecordClientUser(process, NxString("Ann Example"), 7));
  }

  // A switch to another user, or to the administrator, is refused and
  // leaves ann logged in; to her own user or a workspace it is taken,
  // and from the workspace's back to her own (but to no one else).
  const struct {
    const char* user;
    i16 id;
    int answer;
    u16 after;
  } switches[] = {
      {"Bob Example", 8, ERR_NX_NO_PERMISSION, 7},
      {"Ann Example", NxADMIN_USER, ERR_NX_NO_PERMISSION, 7},
      {"Bob Example", NxWORKSPACE_USER, ERR_NX_NO_PERMISSION, 7},
      {"Ann Example", 7, 0, 7},
      {"Ann Example", NxWORKSPACE_USER, 0, static_cast<u16>(NxWORKSPACE_USER)},
      {"Bob Example", 8, ERR_NX_NO_PERMISSION, static_cast<u16>(NxWORKSPACE_USER)},
      {"Ann Example", 8, ERR_NX_NO_PERMISSION, static_cast<u16>(NxWORKSPACE_USER)},
      {"Ann Example", 7, 0, 7},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.id));
    EXPECT_EQ(c.answer, Login(c.user, "", c.id, reply));
    EXPECT_EQ("Ann Example", Name(reply));
    EXPECT_EQ(c.after, reply.userId);
  }
  // A wrong password later leaves the user as it was.
  EXPECT_EQ(ERR_NX_WRONG_PASSWORD, Login("bob", "guess", 0, reply));
  EXPECT_EQ("Ann Example", Name(reply));
  // Nothing of a password reaches the console.
  const std::string console = running_->console.Text();
  for (const char* password : {"secret", "wrong", "guess"}) {
    EXPECT_EQ(console.find(password), std::string::npos) << password;
  }
}

// A request to the administration: the reply's return code.
template <class P, class R>
int AskAdmin(RawClient& client, u64 admin, u16 code, P& payload, R& reply) {
  return AskFor(client, code, payload, reply, NxSERVICE_ADMIN, admin);
}

struct RecordNumber {
  u16 number = 0;
  std::vector<u8> data;
  bool withData = false;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U16(number);
    if (withData) io.Block(data);
    return io.rc;
  }
};

TEST_F(ServAdminProgram, OnAGuardedDatabaseOnlyTheAdministratorChangesItsSettingsAndRecords) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(WRN_NX_LOGIN_REQUIRED, Open(*client, "guarded_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  ASSERT_NE(admin, 0u);
  NxAdminNoFields none;
  auto settings = [&] {
    NxAdminObjIdPair now;
    EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_GET_CURRENT_OBJECT_ID_SETTINGS, none, now));
    return now;
  };
  auto record = [&](u16 number) {
    RecordNumber ask;
    ask.number = number;
    NxAdminRecord got;
    EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_LOAD_INTERNAL_RECORD, ask, got));
    return got.data;
  };
  const NxAdminObjIdPair before = settings();
  const std::vector<u8> stub = record(3);

  NxAdminObjIdPair moved = before;
  moved.first += 100;
  NxAdminObjId firstUser;
  firstUser.id = moved.first;
  RecordNumber store;
  store.number = 3;
  store.withData = true;
  store.data = {'x', 'y'};
  NxAdminRecord stubStore;
  stubStore.data = {'x', 'y'};
  NxAdminModeRecord directory;
  directory.data = {'d'};
  NxAdminAgent agent;
  NxAdminAgentId agentId;
  agentId.id = 1;
  agentId.force = 1;
  NxAdminAgentId addedId;
  addedId.withForce = false;
  const struct {
    const char* name;
    std::function<int()> ask;
  } changes[] = {
      {"SetFirstUserSurrogate",
       [&] { return AskAdmin(*client, admin, NxSC_SET_SURROGATE, firstUser, none); }},
      {"InitializeObjectIdSettings",
       [&] { return AskAdmin(*client, admin, NxSC_INITIALIZE_OBJECT_ID_SETTINGS, moved, none); }},
      {"StoreInternalRecord",
       [&] { return AskAdmin(*client, admin, NxSC_STORE_INTERNAL_RECORD, store, none); }},
      {"StoreDictionaryStub",
       [&] { return AskAdmin(*client, admin, NxSC_STORE_DICTIONARY_STUB, stubStore, none); }},
      {"StoreBaseDir",
       [&] { return AskAdmin(*client, admin, NxSC_STORE_BASE_DIR, directory, none); }},
      {"AddReplicationAgent",
       [&] { return AskAdmin(*client, admin, NxSC_ADD_REPLICATION_AGENT, agent, addedId); }},
      {"DelReplicationAgent",
       [&] { return AskAdmin(*client, admin, NxSC_DEL_REPLICATION_AGENT, agentId, none); }},
      {"EnableReplication",
       [&] { return AskAdmin(*client, admin, NxSC_ENABLE_REPLICATION, none, none); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ERR_NX_NO_PERMISSION, c.ask());
  }
  const NxAdminObjIdPair after = settings();
  EXPECT_TRUE(after.first == before.first);
  EXPECT_TRUE(after.last == before.last);
  EXPECT_EQ(stub, record(3));
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_IS_REPLICATION_ENABLED, none, none));

  // The administrator may.
  NxAdminLoginRequest login;
  login.user = NxString("NIXOADM");
  login.password = NxString(kAdminPassword);
  NxAdminLoginReply who;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_LOGIN, login, who)) << server_->Output();
  EXPECT_EQ(static_cast<u16>(NxADMIN_USER), who.userId);
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_INITIALIZE_OBJECT_ID_SETTINGS, moved, none));
  EXPECT_TRUE(settings().first == moved.first);
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServAdminProgram, ObjectIdBlocksAreNeverHandedOutTwiceEvenAfterAKill) {
  std::vector<std::pair<u64, u64>> blocks;  // first and last id of each block
  auto fetch = [&](RawClient& client, u64 admin) {
    NxShortPayload count;
    count.value = 50;
    NxAdminObjId first;
    ASSERT_EQ(0, AskAdmin(client, admin, NxSC_ADMIN_FETCH, count, first));
    const u64 from = (static_cast<u64>(first.id.H) << 32) | first.id.L;
    blocks.emplace_back(from, from + 49);
  };
  {
    auto a = Connected();
    auto b = Connected();
    NxOpenDatabaseReply opened;
    ASSERT_EQ(0, Open(*a, "shop_db", opened)) << server_->Output();
    ASSERT_EQ(0, Open(*b, "shop_db", opened)) << server_->Output();
    const u64 adminA = AdminId(*a);
    const u64 adminB = AdminId(*b);
    fetch(*a, adminA);
    fetch(*b, adminB);
    fetch(*a, adminA);
    ASSERT_EQ(server_->StopWith(SIGKILL), -1);
    ASSERT_TRUE(server_->Signalled());
  }
  server_ = std::make_unique<nxtest::ServerProcess>(
      NX_SERVER_PROGRAM, "", "databaseDirectory=" + dir_.path() + "\n",
      "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
  ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + ".")) << server_->Output();
  auto c = Connected();
  NxOpenDatabaseReply opened;
  // The open after the kill may report its recovery.
  ASSERT_GE(Open(*c, "shop_db", opened), 0) << server_->Output();
  fetch(*c, AdminId(*c));
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " and " + std::to_string(j));
      EXPECT_TRUE(blocks[i].second < blocks[j].first || blocks[j].second < blocks[i].first);
    }
  }
}

// SetVersions with a revision list whose count claims more entries than
// the body holds.
struct VersionsWithCount {
  NxAdminVersions versions;
  u8 flags = 4;
  u32 count = 0;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    (void)versions.Transfer(io, v);
    io.U8(flags);
    u32 w0 = 1, w1 = 0;
    io.U32(w0);
    io.U32(count);
    io.U32(w1);
    return io.rc;
  }
};

TEST_F(ServAdminProgram, ALogCountPastTheBodyIsAnsweredAndChangesNothing) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxAdminNoFields none;
  NxAdminVersions before;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, before));
  for (const u32 count : {1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    VersionsWithCount set;
    set.versions = before;
    set.versions.a = static_cast<u16>(before.a + 1);
    set.count = count;
    EXPECT_EQ(ERR_NXC_DATA_LOST, AskAdmin(*client, admin, NxSC_SET_VERSIONS, set, none));
    NxAdminVersions after;
    ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, after));
    EXPECT_EQ(before.a, after.a);
    EXPECT_EQ(before.b, after.b);
    EXPECT_EQ(before.c, after.c);
  }
  EXPECT_EQ(0, Close(*client, opened));
}

// SetVersions with one revision entry and no entry header (flags 1).
struct VersionsWithOneRevision {
  NxAdminVersions versions;
  u8 flags = 1;
  u16 revision = 0, changes = 0;
  NxDateTime time;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    (void)versions.Transfer(io, v);
    io.U8(flags);
    io.U16(revision);
    io.U16(changes);
    io.DateTime(time);
    return io.rc;
  }
};

// The revision logs of a GetRevision reply (the update logs after them
// are left unread).
struct RevisionLogsReply {
  u32 w0 = 0, count = 0, total = 0;
  std::vector<std::pair<u16, u16>> entries;  // revision and the one before
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U32(w0);
    io.U32(count);
    io.U32(total);
    for (u32 i = 0; io.rc == 0 && i < count && i < 64; ++i) {
      u16 revision = 0, changes = 0, before = 0;
      NxDateTime time;
      io.U16(revision);
      io.U16(changes);
      if (w0 != 0) io.U16(before);
      io.DateTime(time);
      entries.emplace_back(revision, before);
    }
    return io.rc;
  }
};

TEST_F(ServAdminProgram, ARevisionWithoutItsLastValueKeepsTheOneBeforeIt) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxAdminNoFields none;
  VersionsWithOneRevision set;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, set.versions));
  set.versions.c = 7;
  set.revision = 7;
  set.changes = 0x8;
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_SET_VERSIONS, set, none)) << server_->Output();
  NxAdminU16 from;
  RevisionLogsReply logs;
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_ADMIN_3019, from, logs));
  ASSERT_FALSE(logs.entries.empty());
  EXPECT_EQ(7, logs.entries.front().first);
  // A client of this version reads every entry's last value.
  EXPECT_NE(0u, logs.w0);
  EXPECT_EQ(6, logs.entries.front().second);
  EXPECT_EQ(0, Close(*client, opened));
}

// A registered client transaction: its id (0 when refused).
u32 RegisterTransaction(RawClient& client, u32 modelFlags = 0) {
  NxRegisterTransactionRequest txn;
  txn.modelFlags = modelFlags;
  NxRegisterTransactionReply registered;
  u32 job = 0;
  EXPECT_EQ(0, client.Send(NxSC_REGISTER_TRANSACTION, job,
                           [&](NxNixoComJob* j) { return NxPutPayload(j, txn, kV); }));
  EXPECT_EQ(0, client.Receive(job, [&](NxNixoComJob* j) {
    return NxGetPayload(j, registered, kV, txn.modelFlags);
  }));
  return registered.transactionId;
}

TEST_F(ServAdminProgram, AnAccessPatternIsActivatedOnlyInAClientTransaction) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxNamePayload pattern;  // none: the resource's pattern is reset
  NxAdminU16 none;
  none.present = false;
  EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE,
            AskAdmin(*client, admin, NxSC_ACTIVATE_ACCESS_PATTERN, pattern, none));

  const u32 txn = RegisterTransaction(*client);
  ASSERT_NE(0u, txn);
  u32 job = 0;
  NxAdminU16 active;
  active.value = 0xFFFF;
  ASSERT_EQ(0, client->Send(
                   NxSC_ACTIVATE_ACCESS_PATTERN, job,
                   [&](NxNixoComJob* j) { return NxPutPayload(j, pattern, kV); }, NxSERVICE_ADMIN,
                   admin, txn));
  EXPECT_EQ(0, client->Receive(job, [&](NxNixoComJob* j) { return NxGetPayload(j, active, kV); }));
  EXPECT_EQ(0, active.value);
  EXPECT_EQ(0, Close(*client, opened));
}

// ---- Object requests ------------------------------------------------------------

// A reference to an object of the database (none stored: locks and watches
// are granted by id).
NxRef ObjectRef(u32 low) {
  NxRef ref;
  ref.oid.B = 0;
  ref.oid.L = low;
  ref.oid.H = 0;
  ref.clid.classNumber = 1;
  ref.D = 0;
  return ref;
}

using nxtest::Fields;
using nxtest::Put;
using nxtest::PutDepth;
using nxtest::PutLockWatch;
using nxtest::PutRef;
using nxtest::Then;
Fields PutLock(NxLockSpec lock) {
  return [lock](NxNixoComJob* job) { return job->PutData(&lock); };
}

// Sends fields to the administration (in `transaction`): the reply's code.
int AskObjects(RawClient& client, u64 admin, u16 code, const Fields& fields, u32 transaction = 0) {
  u32 id = 0;
  const int sent = client.Send(code, id, fields, NxSERVICE_ADMIN, admin, transaction);
  if (sent < 0) return sent;
  return client.Receive(id, [](NxNixoComJob*) { return 0; });
}


// Body bytes written by hand, in the stored forms of the job layer:
// little-endian integers, an object id as B, L, H (10 bytes), a reference
// as its object id, database part and class number (14), a date-time as
// year and five bytes (7), a string as its length, code set, language,
// characters, 0x00 and 0xFF.
class Wire {
 public:
  Wire& U8(u8 v) {
    bytes.push_back(v);
    return *this;
  }
  Wire& U16(u16 v) { return U8(static_cast<u8>(v)).U8(static_cast<u8>(v >> 8)); }
  Wire& U32(u32 v) { return U16(static_cast<u16>(v)).U16(static_cast<u16>(v >> 16)); }
  Wire& ObjId(u32 b, u32 l, u16 h) { return U32(b).U32(l).U16(h); }
  Wire& Ref(const NxRef& ref) {
    return ObjId(ref.oid.B, ref.oid.L, ref.oid.H).U16(ref.D).U16(ref.clid.classNumber);
  }
  Wire& Time(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second) {
    return U16(year).U8(month).U8(day).U8(hour).U8(minute).U8(second);
  }
  Wire& Str(const std::string& text) {
    U16(static_cast<u16>(text.size() + 4)).U8(0).U8(0);
    for (char c : text) U8(static_cast<u8>(c));
    return U8(0x00).U8(0xFF);
  }
  Wire& Bytes(const std::vector<u8>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  std::vector<u8> bytes;
};

// A request of raw body bytes to the administration: the reply's return
// code, with the reply's body bytes in `reply` (in `transaction`).
int AskRaw(RawClient& client, u64 admin, u16 code, const std::vector<u8>& request,
           std::vector<u8>& reply, u32 transaction = 0) {
  u32 id = 0;
  const int sent = client.Send(
      code, id,
      [&](NxNixoComJob* job) {
        return request.empty()
                   ? 0
                   : job->PutData(request.data(), static_cast<u32>(request.size()));
      },
      NxSERVICE_ADMIN, admin, transaction);
  if (sent < 0) return sent;
  return client.Receive(id, [&](NxNixoComJob* job) {
    reply.assign(job->Job()->BodyLength(), 0);
    return reply.empty() ? 0 : job->GetData(reply.data(), static_cast<u32>(reply.size()));
  });
}

int EndTransaction(RawClient& client, u16 code, u32 transaction) {
  NxAdminNoFields none;
  NxCommitRequest commit;
  u32 id = 0;
  const int sent = code == NxSC_COMMIT_TRANSACTION
                       ? client.Send(code, id,
                                     [&](NxNixoComJob* j) { return NxPutPayload(j, commit, kV); },
                                     NxSERVICE_CLIENT_PROCESS, 1, transaction)
                       : client.Send(code, id,
                                     [&](NxNixoComJob* j) { return NxPutPayload(j, none, kV); },
                                     NxSERVICE_CLIENT_PROCESS, 1, transaction);
  if (sent < 0) return sent;
  return client.Receive(id, [](NxNixoComJob*) { return 0; });
}

ServAdminProgram::Session ServAdminProgram::InTransaction() {
  Session session;
  session.client = Connected();
  EXPECT_EQ(0, Open(*session.client, "shop_db", session.opened)) << server_->Output();
  session.admin = AdminId(*session.client);
  const u32 txn = RegisterTransaction(*session.client);
  if (txn != 0 && EndTransaction(*session.client, NxSC_BEGIN_TRANSACTION, txn) > 0) {
    session.txn = txn;
  }
  return session;
}

Fields SyncEntry(const NxRef& ref, u8 operation, u16 mode = 0) {
  std::vector<Fields> parts{PutRef(ref), Put(operation, NxU1B_T)};
  if (operation >= 2 && operation <= 5) {
    parts.push_back(Put(static_cast<u8>(0), NxU1B_T));
    parts.push_back(Put(mode, NxU2B_T));
    if (operation <= 3) {
      parts.push_back(Put(static_cast<u8>(NxLK_NONPERS), NxU1B_T));
    } else {
      parts.push_back(PutRef(NxRef()));
    }
  }
  return Then(parts);
}

// A request that cannot be meant, or that has no transaction to run in,
// is answered with the reason, and the same client is served next.
TEST_F(ServAdminProgram, ObjectRequestsThatCannotRunAreAnsweredWithTheReason) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  const NxRef object = ObjectRef(4242);
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const Fields noExtras = Then({PutLockWatch(false, write), PutLockWatch(false, write)});
  struct Row {
    const char* what;
    u16 code;
    Fields fields;
    int expected;
  };
  const std::vector<Row> rows = {
      {"a batch count past the body", NxSC_ADMIN_SYNC, Put(static_cast<i32>(1000), NxINT_T),
       ERR_NXC_DATA_LOST},
      {"a negative batch count", NxSC_ADMIN_SYNC, Put(static_cast<i32>(-1), NxINT_T),
       ERR_NXC_DATA_LOST},
      {"an unknown batch operation", NxSC_ADMIN_SYNC,
       Then({Put(static_cast<i32>(1), NxINT_T), SyncEntry(object, 9)}), ERR_NXC_ILLEGAL_OPCODE},
      {"an empty batch", NxSC_ADMIN_SYNC, Put(static_cast<i32>(0), NxINT_T), 0},
      {"a batch of two forgets", NxSC_ADMIN_SYNC,
       Then({Put(static_cast<i32>(2), NxINT_T), SyncEntry(object, 1), SyncEntry(object, 1)}), 0},
      // Without a transaction the entries are read and none is applied.
      {"a batch outside a transaction", NxSC_ADMIN_SYNC,
       Then({Put(static_cast<i32>(3), NxINT_T), SyncEntry(object, 2, NxLK_EXCLUSIVE),
             SyncEntry(object, 4, NxWATCH_STORE), SyncEntry(object, 1)}),
       0},
      {"a batch cut inside an entry", NxSC_ADMIN_SYNC,
       Then({Put(static_cast<i32>(1), NxINT_T), PutRef(object), Put(static_cast<u8>(2), NxU1B_T)}),
       ERR_NXC_PROTOCOL},
      // A field cut by the body's end is the reading's failure.
      {"a cut Get", NxSC_GET, Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(object)}),
       ERR_NXC_PROTOCOL},
      {"a Get with a negative count", NxSC_GET,
       Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(object), noExtras,
             Put(static_cast<i16>(-1), Nx2B_T)}),
       ERR_NXC_DATA_LOST},
      {"a Get of more references than sent", NxSC_GET,
       Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(object), noExtras,
             Put(static_cast<i16>(3000), Nx2B_T), PutRef(object)}),
       ERR_NXC_DATA_LOST},
      {"a Get outside a transaction", NxSC_GET,
       Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(object), noExtras,
             Put(static_cast<i16>(0), Nx2B_T)}),
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"a Store outside a transaction", NxSC_STORE,
       Then({PutRef(object), PutLockWatch(false, write)}), ERR_NX_TRANSACTION_NO_RESOURCE},
      {"a Delete outside a transaction", NxSC_DELETE,
       Then({PutRef(object), PutDepth(NxFLAT), PutLockWatch(false, write),
             Put(static_cast<u16>(0), NxU2B_T)}),
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"a transmission outside a transaction", NxSC_TRANSMIT_COLLECTION,
       Then({Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u32>(0), NxU4B_T),
             Put(static_cast<u32>(0), NxU4B_T)}),
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"a lock list count past the body", NxSC_LOCK_WATCH,
       Then({PutLockWatch(true, write), Put(static_cast<u32>(0xFFFFFFFFu), NxU4B_T)}),
       ERR_NXC_DATA_LOST},
      {"a lock list naming another database", NxSC_LOCK_WATCH,
       Then({PutLockWatch(true, write), Put(static_cast<u32>(2), NxU4B_T), PutRef(object),
             [](NxNixoComJob* job) {
               NxRef foreign = ObjectRef(7);
               foreign.D = 3;
               return job->PutData(&foreign, NxREF_T, 1);
             }}),
       ERR_NX_FOREIGN_REFERENCE},
      {"an object state of an unknown kind", NxSC_GET_OBJECT_INFO,
       Then({PutRef(object), Put(static_cast<i32>(2), NxINT_T)}), ERR_NX_NOT_IMPL},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.expected, AskObjects(*client, admin, row.code, row.fields)) << row.what;
    NxAdminVersions versions;
    NxAdminNoFields none;
    EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, versions))
        << "served after " << row.what;
  }
  EXPECT_EQ(0, Close(*client, opened));
}

// A write lock taken in client A's transaction holds off client B; a
// client that goes away holding it leaves it to the next within 2 s.
TEST_F(ServAdminProgram, AWriteLockHoldsOffOtherClientsUntilItsHolderGoes) {
  auto a = Connected();
  auto b = Connected();
  NxOpenDatabaseReply openedA, openedB;
  ASSERT_EQ(0, Open(*a, "shop_db", openedA)) << server_->Output();
  ASSERT_EQ(0, Open(*b, "shop_db", openedB)) << server_->Output();
  const u64 adminA = AdminId(*a);
  const u64 adminB = AdminId(*b);
  const u32 txnA = RegisterTransaction(*a);
  const u32 txnB = RegisterTransaction(*b);
  ASSERT_NE(0u, txnA);
  ASSERT_NE(0u, txnB);
  ASSERT_LT(0, EndTransaction(*a, NxSC_BEGIN_TRANSACTION, txnA));
  ASSERT_LT(0, EndTransaction(*b, NxSC_BEGIN_TRANSACTION, txnB));
  const NxRef object = ObjectRef(5151);
  const Fields lock = Then({PutRef(object), PutLock(NxLockSpec(NxLK_WRITEvWRITE, NxFLAT))});
  const Fields other = Then({PutRef(ObjectRef(5152)), PutLock(NxLockSpec(NxLK_WRITEvWRITE, NxFLAT))});

  ASSERT_EQ(0, AskObjects(*a, adminA, NxSC_ADMIN_LOCK, lock, txnA)) << server_->Output();
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, AskObjects(*b, adminB, NxSC_ADMIN_LOCK, lock, txnB));
  // Another object is B's to lock.
  EXPECT_EQ(0, AskObjects(*b, adminB, NxSC_ADMIN_LOCK, other, txnB));
  // So is the same object through the synchronisation batch: refused the
  // same way, the first failure being the batch's answer.
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED,
            AskObjects(*b, adminB, NxSC_ADMIN_SYNC,
                       Then({Put(static_cast<i32>(2), NxINT_T),
                             SyncEntry(object, 2, NxLK_WRITEvWRITE),
                             SyncEntry(ObjectRef(5153), 4, NxWATCH_STORE)}),
                       txnB));

  a.reset();  // the connection goes without a word
  int got = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int tries = 0; tries < 200 && got != 0 && std::chrono::steady_clock::now() < until;
       ++tries) {
    got = AskObjects(*b, adminB, NxSC_ADMIN_LOCK, lock, txnB);
    if (got != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, got) << server_->Output();
  EXPECT_LE(0, EndTransaction(*b, NxSC_COMMIT_TRANSACTION, txnB));
  EXPECT_EQ(0, Close(*b, openedB));
}

// The state of a locked object names its lock; a transmission runs its
// entries in the client's transaction and answers their first warning,
// an empty one commits, and a store count past the body is refused.
TEST_F(ServAdminProgram, ObjectStateShowsALockAndATransmissionAnswersWhatItsEntriesGave) {
  Session session = InTransaction();
  auto& [client, opened, admin, txn] = session;
  ASSERT_NE(0u, txn);
  const NxRef object = ObjectRef(6161);
  ASSERT_EQ(0, AskObjects(*client, admin, NxSC_ADMIN_LOCK,
                          Then({PutRef(object), PutLock(NxLockSpec(NxLK_WRITEvWRITE, NxFLAT))}),
                          txn));
  NxObjStateLockList locks;
  u32 id = 0;
  ASSERT_EQ(0, client->Send(
                   NxSC_GET_OBJECT_INFO, id,
                   Then({PutRef(object), Put(static_cast<i32>(NxOBJSTAT_LOCKLIST), NxINT_T)}),
                   NxSERVICE_ADMIN, admin, txn));
  // Never stored: the state is filled all the same, with the warning.
  EXPECT_EQ(WRN_NX_ALREADY_DELETED,
            client->Receive(id, [&](NxNixoComJob* job) { return job->GetDataOStat(&locks); }));
  ASSERT_EQ(1, locks.entries.GetCount());
  EXPECT_EQ(NxLK_WRITEvWRITE, locks.GetLockEntry(0)->mode);

  const Fields empty = Then({Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u32>(0), NxU4B_T),
                             Put(static_cast<u32>(0), NxU4B_T)});
  EXPECT_EQ(0, AskObjects(*client, admin, NxSC_TRANSMIT_COLLECTION, empty, txn))
      << server_->Output();
  // Deletes of objects never stored: their warning is the answer.
  const Fields deletes = Then({Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u32>(2), NxU4B_T),
                               PutRef(ObjectRef(7001)), PutDepth(NxFLAT), PutRef(ObjectRef(7002)),
                               PutDepth(NxFLAT), Put(static_cast<u32>(0), NxU4B_T)});
  EXPECT_EQ(WRN_NX_ALREADY_DELETED,
            AskObjects(*client, admin, NxSC_TRANSMIT_COLLECTION, deletes, txn));
  // A count of stores past the body is refused before anything runs.
  EXPECT_EQ(ERR_NXC_DATA_LOST,
            AskObjects(*client, admin, NxSC_TRANSMIT_COLLECTION,
                       Then({Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u32>(0), NxU4B_T),
                             Put(static_cast<u32>(100000), NxU4B_T)}),
                       txn));
  NxAdminVersions versions;
  NxAdminNoFields none;
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, versions));
  EXPECT_LE(0, EndTransaction(*client, NxSC_ABORT_TRANSACTION, txn));
  EXPECT_EQ(0, Close(*client, opened));
}

// ---- Items stored through the server ---------------------------------------

using nxtest::ItemRecord;
using StoredRecord = ItemRecord;

// A record on the wire, as a persistent class buffer travels.
Fields PutRecord(const StoredRecord& record) { return nxtest::PutRecord(record.bytes); }

// A client of the server program with the database at `path` open;
// `admin` its administration (0 when the open failed).
std::unique_ptr<RawClient> OpenServed(NxTypeMgr* types, const nxtest::ServerProcess& server,
                                      const std::string& path, u64& admin) {
  auto client = std::make_unique<RawClient>(types, server.port);
  NxOpenDatabaseRequest open;
  open.databaseName = NxString(path.c_str());
  open.openMode = 2;
  NxOpenDatabaseReply opened;
  const int rc = client->rc == 0 ? client->ConnectPlainly() : client->rc;
  const int got = rc == 0 ? AskFor(*client, NxSC_OPEN_DATABASE, open, opened) : rc;
  EXPECT_EQ(0, got) << server.Output();
  admin = got == 0 ? AdminIdOf(*client) : 0;
  return client;
}

// The example's dictionary with `Item`, its database "items_db" holding
// two items stored by a local kernel, and the server on that directory.
// The items' records are read back after the server stopped by a local
// open of the same files.
class ServAdminItems : public ::testing::Test {
 protected:
  ServAdminItems() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    config_ = dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                           NX_CLIENTSERVER_MODULE_DIR));
    std::vector<ItemRecord> items;
    ASSERT_EQ(0, nxtest::MakeItemsDatabase(config_, Path("items_db"), 2, items));
    ASSERT_EQ(2u, items.size());
    first_ = items[0];
    second_ = items[1];
    ASSERT_FALSE(first_.bytes.empty());
    ASSERT_FALSE(second_.bytes.empty());
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = ServerProgramOn(dir_);
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  void CommitALevelThenAbortOne(const std::vector<u8>& firstAsStored);
  // A client with "items_db" open; `admin` its administration (0 when the
  // open failed).
  std::unique_ptr<RawClient> OpenItems(u64& admin) {
    return OpenServed(&types_, *server_, Path("items_db"), admin);
  }

  nxtest::TempDir dir_;
  NxTypeMgr types_;
  std::string config_;
  StoredRecord first_, second_;
  std::unique_ptr<nxtest::TransportRunning> transport_;
  std::unique_ptr<nxtest::PlainTransport> plain_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

// In one client transaction: reads give the records as they are stored
// (the first as `firstAsStored`), and a begun level that deletes the first
// item and stores the second is committed; a second level's delete of the
// second item is aborted. The files, opened locally once the server
// stopped, hold exactly that.
void ServAdminItems::CommitALevelThenAbortOne(const std::vector<u8>& firstAsStored) {
  u64 admin = 0;
  auto client = OpenItems(admin);
  ASSERT_NE(0u, admin);
  const NxLockSpec none(NxLK_NONE, NxFLAT);

  const u32 txn = RegisterTransaction(*client);
  ASSERT_NE(0u, txn);
  // Get: the reference and the record.
  auto get = [&](const NxRef& ref, std::vector<u8>& got) {
    u32 id = 0;
    EXPECT_EQ(0, client->Send(NxSC_GET, id,
                              Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(ref),
                                    PutLockWatch(false, none), PutLockWatch(false, none),
                                    Put(static_cast<i16>(0), Nx2B_T)}),
                              NxSERVICE_ADMIN, admin, txn));
    return client->Receive(id, [&](NxNixoComJob* job) {
      NxRef answered;
      i16 database = 0;
      u32 word = 0, length = 0;
      NxObjId depend;
      int rc = job->GetData(&answered, NxREF_T, 1);
      if (rc == 0) rc = job->GetData(&database, Nx2B_T, 1);
      if (rc == 0) rc = job->GetData(&word, NxU4B_T, 1);
      if (rc == 0) rc = job->GetData(&depend, NxOBJID_T, 1);
      if (rc == 0) rc = job->GetData(&length, NxU4B_T, 1);
      if (rc == 0 && length <= 4096) {
        got.resize(length);
        rc = job->GetData(got.data(), length);
      }
      return rc;
    });
  };
  std::vector<u8> got, gotSecond;
  ASSERT_EQ(0, get(first_.ref, got)) << server_->Output();
  ASSERT_EQ(0, get(second_.ref, gotSecond));
  EXPECT_EQ(second_.bytes, gotSecond);
  EXPECT_EQ(firstAsStored, got);
  ASSERT_LT(0, EndTransaction(*client, NxSC_BEGIN_TRANSACTION, txn));
  const Fields deleteFirst = Then({PutRef(first_.ref), PutDepth(NxFLAT), PutLockWatch(false, none),
                                   Put(static_cast<u16>(0), NxU2B_T)});
  EXPECT_EQ(0, AskObjects(*client, admin, NxSC_DELETE, deleteFirst, txn)) << server_->Output();
  EXPECT_EQ(0, AskObjects(*client, admin, NxSC_STORE,
                          Then({PutRef(second_.ref), PutLockWatch(false, none),
                                PutRecord(second_)}),
                          txn))
      << server_->Output();
  ASSERT_LE(0, EndTransaction(*client, NxSC_COMMIT_TRANSACTION, txn)) << server_->Output();

  ASSERT_LT(0, EndTransaction(*client, NxSC_BEGIN_TRANSACTION, txn));
  const Fields deleteSecond = Then({PutRef(second_.ref), PutDepth(NxFLAT),
                                    PutLockWatch(false, none), Put(static_cast<u16>(0), NxU2B_T)});
  EXPECT_LE(0, AskObjects(*client, admin, NxSC_DELETE, deleteSecond, txn)) << server_->Output();
  ASSERT_LE(0, EndTransaction(*client, NxSC_ABORT_TRANSACTION, txn)) << server_->Output();
  client.reset();
  server_.reset();

  std::vector<ItemRecord> after{first_, second_};
  ASSERT_EQ(0, nxtest::ReadItemRecords(config_, Path("items_db"), after));
  EXPECT_TRUE(after[0].bytes.empty()) << "the committed delete is kept";
  EXPECT_EQ(second_.bytes, after[1].bytes)
      << "the stored item is whole and the aborted delete left nothing";
}

// The record with one letter of its text changed.
ItemRecord Changed(ItemRecord record) {
  for (size_t i = record.bytes.size(); i-- > 0;) {
    u8& byte = record.bytes[i];
    if (byte >= 'a' && byte <= 'z') {
      byte = byte == 'z' ? 'a' : static_cast<u8>(byte + 1);
      break;
    }
  }
  return record;
}

// A transmission of stores: none of them, D = 0, the stores.
Fields TransmitStores(const std::vector<ItemRecord>& stores) {
  std::vector<Fields> parts{Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u32>(0), NxU4B_T),
                            Put(static_cast<u32>(stores.size()), NxU4B_T)};
  for (const ItemRecord& store : stores) {
    parts.push_back(PutRef(store.ref));
    parts.push_back(PutRecord(store));
  }
  return Then(parts);
}

// A transmission whose last store fails is answered with the failure and
// leaves none of its stores; with the model's go-on bit the stores after a
// failure run and the whole is still taken back. A transmission without a
// failure keeps its stores. Then single stores, deletes and an aborted
// level on the same items. (One case: the example's factory table is
// bound to the first dictionary the process makes.)
TEST_F(ServAdminItems, TransmissionsAndSingleChangesKeepExactlyWhatSucceeded) {
  const ItemRecord changedFirst = Changed(first_);
  const ItemRecord changedSecond = Changed(second_);
  ASSERT_NE(first_.bytes, changedFirst.bytes);
  // The fault: a record cut short inside its header.
  ItemRecord cut = second_;
  cut.bytes.resize(6);
  const NxLockSpec none(NxLK_NONE, NxFLAT);
  struct Row {
    const char* what;
    u32 model;
    std::vector<ItemRecord> stores;
  };
  const std::vector<Row> rows = {
      {"the third store fails", 0, {changedFirst, changedSecond, cut}},
      {"the first fails, the rest run on", 0x10000, {cut, changedFirst, changedSecond}},
  };
  for (const Row& row : rows) {
    u64 admin = 0;
    auto client = OpenItems(admin);
    ASSERT_NE(0u, admin);
    const u32 txn = RegisterTransaction(*client, row.model);
    ASSERT_NE(0u, txn);
    for (const ItemRecord* item : {&first_, &second_}) {
      EXPECT_EQ(0, AskObjects(*client, admin, NxSC_GET,
                              Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(item->ref),
                                    PutLockWatch(false, none), PutLockWatch(false, none),
                                    Put(static_cast<i16>(0), Nx2B_T)}),
                              txn));
    }
    EXPECT_GT(0, AskObjects(*client, admin, NxSC_TRANSMIT_COLLECTION, TransmitStores(row.stores),
                            txn))
        << row.what;
    if (&row == &rows.back()) {
      // Without the failure the stores are kept.
      EXPECT_EQ(0, AskObjects(*client, admin, NxSC_TRANSMIT_COLLECTION,
                              TransmitStores({changedFirst}), txn))
          << server_->Output();
    }
  }
  // The reads that follow see the kept store and nothing of the failed
  // transmissions; the reopen at the end checks the files.
  CommitALevelThenAbortOne(changedFirst.bytes);
}

// The lock a transaction's store places goes at the holder's commit; a
// lock the client asked for lives with its transaction: past its commits,
// until it is released or the transaction is deregistered.
TEST_F(ServAdminItems, AStoresLockGoesAtTheCommitAndAnAskedLockWithItsTransaction) {
  u64 adminA = 0, adminB = 0;
  auto a = OpenItems(adminA);
  auto b = OpenItems(adminB);
  ASSERT_NE(0u, adminA);
  ASSERT_NE(0u, adminB);
  const u32 txnA = RegisterTransaction(*a);
  const u32 txnB = RegisterTransaction(*b);
  ASSERT_NE(0u, txnA);
  ASSERT_NE(0u, txnB);
  const NxLockSpec none(NxLK_NONE, NxFLAT);
  const Fields lockFirst =
      Then({PutRef(first_.ref), PutLock(NxLockSpec(NxLK_WRITEvWRITE, NxFLAT))});
  const Fields lockSecond =
      Then({PutRef(second_.ref), PutLock(NxLockSpec(NxLK_WRITEvWRITE, NxFLAT))});

  ASSERT_LT(0, EndTransaction(*a, NxSC_BEGIN_TRANSACTION, txnA));
  ASSERT_EQ(0, AskObjects(*a, adminA, NxSC_GET,
                          Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(first_.ref),
                                PutLockWatch(false, none), PutLockWatch(false, none),
                                Put(static_cast<i16>(0), Nx2B_T)}),
                          txnA))
      << server_->Output();
  ASSERT_EQ(0, AskObjects(*a, adminA, NxSC_STORE,
                          Then({PutRef(first_.ref), PutLockWatch(false, none), PutRecord(first_)}),
                          txnA))
      << server_->Output();
  ASSERT_LT(0, EndTransaction(*b, NxSC_BEGIN_TRANSACTION, txnB));
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, AskObjects(*b, adminB, NxSC_ADMIN_LOCK, lockFirst, txnB))
      << "the stored object is the writer's until it commits";
  ASSERT_LE(0, EndTransaction(*a, NxSC_COMMIT_TRANSACTION, txnA)) << server_->Output();
  EXPECT_EQ(0, AskObjects(*b, adminB, NxSC_ADMIN_LOCK, lockFirst, txnB)) << server_->Output();

  // B's own lock on the second item outlives B's commit.
  ASSERT_EQ(0, AskObjects(*b, adminB, NxSC_ADMIN_LOCK, lockSecond, txnB));
  ASSERT_LE(0, EndTransaction(*b, NxSC_COMMIT_TRANSACTION, txnB));
  ASSERT_LT(0, EndTransaction(*a, NxSC_BEGIN_TRANSACTION, txnA));
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, AskObjects(*a, adminA, NxSC_ADMIN_LOCK, lockSecond, txnA));
  // Released, it is A's; the first item's goes with B's transaction.
  EXPECT_EQ(0, AskObjects(*b, adminB, NxSC_ADMIN_UNLOCK, lockSecond, txnB));
  EXPECT_EQ(0, AskObjects(*a, adminA, NxSC_ADMIN_LOCK, lockSecond, txnA));
  EXPECT_EQ(ERR_NX_OBJECT_LOCKED, AskObjects(*a, adminA, NxSC_ADMIN_LOCK, lockFirst, txnA));
  EXPECT_EQ(0, EndTransaction(*b, NxSC_DEREGISTER_TRANSACTION, txnB));
  EXPECT_EQ(0, AskObjects(*a, adminA, NxSC_ADMIN_LOCK, lockFirst, txnA)) << server_->Output();
  EXPECT_LE(0, EndTransaction(*a, NxSC_ABORT_TRANSACTION, txnA));
}

// A class number 0 translates the name: with a version to the class's
// alias, without one from an alias to the class; a name without a
// translation is answered with the lookup's code and no text.
TEST_F(ServAdminItems, AClassNameIsTranslatedInItsNameSpace) {
  u64 admin = 0;
  auto client = OpenItems(admin);
  ASSERT_NE(0u, admin);
  struct Row {
    const char* what;
    NxClassId id;
    const char* name;
    int expected;
    const char* translated;
  };
  const std::vector<Row> rows = {
      {"class to alias", NxClassId(0, 1), "Item", 0, nxtest::kItemAlias},
      {"alias to class", NxClassId(0, 0), nxtest::kItemAlias, 0, "Item"},
      {"a class without alias", NxClassId(0, 1), "Link", ERR_NX_KEY_NOT_FOUND, nullptr},
      {"an unknown alias", NxClassId(0, 0), "Nothing", ERR_NX_KEY_NOT_FOUND, nullptr},
  };
  for (const Row& row : rows) {
    NxAdminClassRequest request;
    request.classId = row.id;
    request.name = NxString(row.name);
    bool sent = false;
    NxString translated;
    u32 id = 0;
    ASSERT_EQ(0, client->Send(NxSC_DESCRIBE_CLASS, id,
                              [&](NxNixoComJob* job) { return NxPutPayload(job, request, kV); },
                              NxSERVICE_ADMIN, admin));
    EXPECT_EQ(row.expected, client->Receive(id, [&](NxNixoComJob* job) {
      sent = job->Job()->BodyLength() != 0;
      return sent ? job->GetData(&translated, NxSTRING_T, 1) : 0;
    })) << row.what;
    EXPECT_EQ(row.translated != nullptr, sent) << row.what;
    if (row.translated != nullptr) {
      EXPECT_STREQ(row.translated, translated.StrGet()) << row.what;
    }
  }
}

// A class is described with its members in order: offsets in the record
// (the in-memory offset after the record header), kinds and the classes
// they name. A type that is no class and an unknown class are refused.
TEST_F(ServAdminItems, AClassIsDescribedWithItsMembers) {
  u64 admin = 0;
  auto client = OpenItems(admin);
  ASSERT_NE(0u, admin);
  NxAdminInitReply init;
  NxAdminNoFields none;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_ADMIN_INIT, none, init));
  auto describe = [&](NxClassId classId, NxClassDescription& description) {
    NxAdminClassRequest request;
    request.classId = classId;
    u32 id = 0;
    const int sent = client->Send(NxSC_DESCRIBE_CLASS, id,
                                  [&](NxNixoComJob* job) { return NxPutPayload(job, request, kV); },
                                  NxSERVICE_ADMIN, admin);
    if (sent < 0) return sent;
    return client->Receive(id, [&](NxNixoComJob* job) {
      if (job->Job()->BodyLength() == 0) return 0;
      NxFieldReader io(job);
      return description.Transfer(io, kV, job->Job()->BodyLength());
    });
  };
  const i32 header = init.recordHeaderSize;
  struct Expected {
    const char* name;
    i32 flags;
    NxClassId first;
  };
  NxClassDescription item;
  ASSERT_EQ(0, describe(NxClassId(100, 0), item)) << server_->Output();
  EXPECT_EQ(100, item.id.classNumber);
  EXPECT_STREQ("Item", item.name.StrGet());
  const std::vector<Expected> itemMembers = {
      {"number", 0x2, NxClassId(Nx4B_T, 0)},
      {"text", 0x3, NxClassId(NxSTRING_T, 0)},
  };
  ASSERT_EQ(itemMembers.size(), item.members.size());
  for (size_t i = 0; i < itemMembers.size(); ++i) {
    const NxClassDescription::Member& got = item.members[i];
    EXPECT_STREQ(itemMembers[i].name, got.name.StrGet());
    EXPECT_EQ(itemMembers[i].flags, got.flags) << itemMembers[i].name;
    EXPECT_EQ(itemMembers[i].first.classNumber, got.first.classNumber) << itemMembers[i].name;
    EXPECT_EQ(0, got.first.version) << itemMembers[i].name;
    EXPECT_EQ(0, got.second.classNumber) << itemMembers[i].name;
  }
  // The server lays a class out without the application's code: the first
  // member right after the record header, the text after the number.
  ASSERT_LT(0, header);
  EXPECT_EQ(header, item.members[0].offset);
  EXPECT_LT(item.members[0].offset, item.members[1].offset);
  // A reference names the class it refers to.
  NxClassDescription link;
  ASSERT_EQ(0, describe(NxClassId(102, 0), link));
  ASSERT_EQ(2u, link.members.size());
  EXPECT_STREQ("item", link.members[1].name.StrGet());
  EXPECT_EQ(0x4, link.members[1].flags);
  EXPECT_EQ(100, link.members[1].first.classNumber);
  EXPECT_EQ(0x3, link.members[0].flags);

  NxClassDescription refused;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, describe(NxClassId(101, 0), refused)) << "a reference type";
  EXPECT_GT(0, describe(NxClassId(999, 0), refused)) << "no such class";
  EXPECT_TRUE(refused.members.empty());
  // A request cut inside its class id is answered, and the next served.
  u32 id = 0;
  ASSERT_EQ(0, client->Send(NxSC_DESCRIBE_CLASS, id, Put(static_cast<u16>(100), NxU2B_T),
                            NxSERVICE_ADMIN, admin));
  EXPECT_GT(0, client->Receive(id, [](NxNixoComJob*) { return 0; }));
  EXPECT_EQ(0, describe(NxClassId(100, 0), item));
}

// A Get of the first item with the second as a preloaded reference: the
// reference answered with its class, the preloaded reference and its
// result, then the record of the addressed database with its word, its
// dependent object id (none) and its bytes as they are stored.
TEST_F(ServAdminItems, AGetsRequestAndReplyHaveTheirBytes) {
  u64 admin = 0;
  auto client = OpenItems(admin);
  ASSERT_NE(0u, admin);
  const u32 txn = RegisterTransaction(*client);
  ASSERT_NE(0u, txn);
  NxRef first = first_.ref;
  first.clid.classNumber = 0;  // the client need not know it
  const std::vector<u8> request = Wire()
                                      .U32(0)   // flags
                                      .Ref(first)
                                      .U8(0)    // no lock or watch for it
                                      .U8(0)    // none for the preloaded ones
                                      .U16(1)   // one preloaded reference
                                      .Ref(second_.ref)
                                      .bytes;
  NxRef answered = first_.ref;
  answered.clid.classNumber = 100;  // the example's Item
  const std::vector<u8> reply = Wire()
                                    .Ref(answered)
                                    .Ref(second_.ref)
                                    .U32(0)   // its result
                                    .U16(0)   // the addressed database
                                    .U32(0)   // the record's word
                                    .ObjId(0, 0, 0)
                                    .U32(static_cast<u32>(first_.bytes.size()))
                                    .Bytes(first_.bytes)
                                    .bytes;
  std::vector<u8> got;
  EXPECT_EQ(0, AskRaw(*client, admin, NxSC_GET, request, got, txn)) << server_->Output();
  EXPECT_EQ(reply, got);
  EXPECT_EQ(0, EndTransaction(*client, NxSC_DEREGISTER_TRANSACTION, txn));
}

// A store or delete whose reference names another database part, alone
// or in a transmission, is refused and changes nothing of the served
// database's object with the same id; the same change addressed to it
// goes through.
TEST_F(ServAdminItems, AChangeAddressedToAnotherDatabaseIsRefused) {
  u64 admin = 0;
  auto client = OpenItems(admin);
  ASSERT_NE(0u, admin);
  const u32 txn = RegisterTransaction(*client);
  ASSERT_NE(0u, txn);
  const NxLockSpec none(NxLK_NONE, NxFLAT);
  for (const ItemRecord* item : {&first_, &second_}) {
    ASSERT_EQ(0, AskObjects(*client, admin, NxSC_GET,
                            Then({Put(static_cast<u32>(0), NxU4B_T), PutRef(item->ref),
                                  PutLockWatch(false, none), PutLockWatch(false, none),
                                  Put(static_cast<i16>(0), Nx2B_T)}),
                            txn))
        << server_->Output();
  }
  ItemRecord elsewhere = Changed(first_);
  elsewhere.ref.D = 3;
  ItemRecord secondElsewhere = second_;
  secondElsewhere.ref.D = 3;
  const Fields storeElsewhere =
      Then({PutRef(elsewhere.ref), PutLockWatch(false, none), PutRecord(elsewhere)});
  const Fields deleteElsewhere = Then({PutRef(secondElsewhere.ref), PutDepth(NxFLAT),
                                       PutLockWatch(false, none), Put(static_cast<u16>(0), NxU2B_T)});
  const Fields transmitDelete =
      Then({Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u32>(1), NxU4B_T),
            PutRef(secondElsewhere.ref), PutDepth(NxFLAT), Put(static_cast<u32>(0), NxU4B_T)});
  struct Row {
    const char* what;
    u16 code;
    Fields fields;
  };
  const std::vector<Row> rows = {
      {"a store", NxSC_STORE, storeElsewhere},
      {"a delete", NxSC_DELETE, deleteElsewhere},
      {"a transmitted store", NxSC_TRANSMIT_COLLECTION, TransmitStores({elsewhere})},
      {"a transmitted delete", NxSC_TRANSMIT_COLLECTION, transmitDelete},
  };
  ASSERT_LT(0, EndTransaction(*client, NxSC_BEGIN_TRANSACTION, txn));
  for (const Row& row : rows) {
    EXPECT_EQ(ERR_NX_FOREIGN_REFERENCE, AskObjects(*client, admin, row.code, row.fields, txn))
        << row.what;
  }
  // Addressed to the served database, the store is kept.
  const ItemRecord changed = Changed(second_);
  EXPECT_EQ(0, AskObjects(*client, admin, NxSC_STORE,
                          Then({PutRef(changed.ref), PutLockWatch(false, none), PutRecord(changed)}),
                          txn))
      << server_->Output();
  ASSERT_LE(0, EndTransaction(*client, NxSC_COMMIT_TRANSACTION, txn)) << server_->Output();
  client.reset();
  server_.reset();

  std::vector<ItemRecord> after{first_, second_};
  ASSERT_EQ(0, nxtest::ReadItemRecords(config_, Path("items_db"), after));
  EXPECT_EQ(first_.bytes, after[0].bytes) << "the refused store left the first item";
  EXPECT_EQ(changed.bytes, after[1].bytes) << "the refused deletes left the second item";
}

// A client starting after a version change gets the database's stored
// versions, which follow its dictionary's, not an emptied record.
TEST_F(ServAdminItems, AClientStartingAfterAVersionChangeGetsTheStoredVersions) {
  u64 admin = 0;
  auto client = OpenItems(admin);
  ASSERT_NE(0u, admin);
  NxAdminNoFields none;
  NxAdminVersions stored;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, stored));
  ASSERT_NE(0, stored.c) << "the example's dictionary has a revision";
  NxAdminInitReply before;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_ADMIN_INIT, none, before));
  EXPECT_EQ(stored.c, before.revision);
  std::vector<u8> nothing;
  ASSERT_EQ(0, AskRaw(*client, admin, NxSC_SET_VERSIONS,
                      Wire().U16(stored.a).U16(stored.b).U16(stored.c).U8(0).bytes, nothing))
      << server_->Output();
  NxAdminVersions after;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, after));
  NxAdminInitReply started;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_ADMIN_INIT, none, started));
  EXPECT_EQ(after.a, started.indexVersion);
  EXPECT_EQ(after.b, started.layoutVersion);
  EXPECT_EQ(after.c, started.revision);
  EXPECT_EQ(stored.c, started.revision);
}

TEST_F(ServAdminProgram, AClientStartsWithTheDatabasesVersionsDictionaryAndStamps) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxAdminNoFields none;
  NxAdminInitReply init;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_ADMIN_INIT, none, init)) << server_->Output();
  EXPECT_NE(0u, init.formatVersion);
  EXPECT_GT(init.clusterSize, 0u);
  EXPECT_GT(init.recordHeaderSize, 0u);
  // The names land where they belong only when every field before them
  // had its width.
  ASSERT_NE(init.dictLogical.StrGet(), nullptr);
  EXPECT_NE(std::string(init.dictLogical.StrGet()).find("shop_dict"), std::string::npos);
  EXPECT_NE(0, init.typeMgrVersion);
  EXPECT_EQ(0, init.reconnectServer.Len());
  EXPECT_EQ(0, Close(*client, opened));
}

// A file information reply: the selected informations, read at `version`.
struct FileInfoReply {
  std::unique_ptr<NxFileInfo> data;
  std::unique_ptr<NxFileInfo> index;
  u8 version = 4;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    if (io.rc == 0 && data != nullptr) io.rc = io.Job()->GetDataFI(data.get(), version);
    if (io.rc == 0 && index != nullptr) io.rc = io.Job()->GetDataFI(index.get(), version);
    return io.rc;
  }
};

TEST_F(ServAdminProgram, FileInformationIsWhatTheSelectionNamesInTheVersionAsked) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  const struct {
    const char* name;
    u32 selection;
    std::function<NxFileInfo*(u8)> data;
    std::function<NxFileInfo*(u8)> index;
    int answer;
  } cases[] = {
      {"extended data file, version 4", 0x3u | (4u << 24),
       [](u8 v) { return new NxFileInfoExtended(v); }, nullptr, 0},
      // A version this server does not know: refused, yet the data goes.
      {"extended data file, version 5", 0x3u | (5u << 24),
       [](u8 v) { return new NxFileInfoExtended(v); }, nullptr, ERR_NXC_PROTOCOL_VERSION},
      {"root block", 0x5u | (4u << 24), [](u8 v) { return new NxFileInfoRootBlock(v); }, nullptr,
       0},
      {"data and index file", 0x11u | (4u << 24), [](u8 v) { return new NxFileInfo(v); },
       [](u8 v) { return new NxFileInfo(v); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NxAdminU32 selection;
    selection.value = c.selection;
    FileInfoReply reply;
    reply.version = static_cast<u8>(c.selection >> 24);
    if (c.data) reply.data.reset(c.data(reply.version));
    if (c.index) reply.index.reset(c.index(reply.version));
    EXPECT_EQ(c.answer, AskAdmin(*client, admin, NxSC_DATABASE_FILE_INFO, selection, reply))
        << server_->Output();
    ASSERT_NE(reply.data, nullptr);
    EXPECT_GT(reply.data->clusterSize, 0u);
    EXPECT_GT(reply.data->totalClusters, 0u);
  }
  // Nothing selected: answered without informations.
  NxAdminU32 nothing;
  NxAdminNoFields none;
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_DATABASE_FILE_INFO, nothing, none));
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServAdminProgram, IndexDescriptorsGoOutAndComeBackAndADamagedListIsRefused) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxAdminNoFields none;
  NxAdminRecord list;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_FILL_DBIDX_DESC_LIST, none, list))
      << server_->Output();
  ASSERT_FALSE(list.data.empty());
  {
    // The reply is the list's stored form and nothing behind it.
    MemFile sent(0, 512);
    ASSERT_EQ(static_cast<int>(list.data.size()),
              sent.Put(list.data.data(), 0, static_cast<int>(list.data.size())));
    NxDBIdxDescList read(8);
    ASSERT_EQ(0, read.LoadFromMemFile(nullptr, sent, kV, 0));
    ASSERT_GT(read.GetCount(), 0u);
    MemFile stored(0, 512);
    ASSERT_EQ(0, read.StoreToMemFile(nullptr, stored, kV));
    EXPECT_EQ(list.data.size(), stored.Position());
  }
  NxAdminIndexList update;
  update.data = list.data;
  EXPECT_GE(AskAdmin(*client, admin, NxSC_UPDATE_DBIDX_DESC_LIST, update, none), 0)
      << server_->Output();
  NxAdminRecord again;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_FILL_DBIDX_DESC_LIST, none, again));
  EXPECT_EQ(list.data, again.data);

  // A list cut inside its header is answered, and nothing changes.
  update.data.assign(list.data.begin(), list.data.begin() + 3);
  EXPECT_LT(AskAdmin(*client, admin, NxSC_UPDATE_DBIDX_DESC_LIST, update, none), 0);
  NxAdminRecord after;
  ASSERT_EQ(0, AskAdmin(*client, admin, NxSC_FILL_DBIDX_DESC_LIST, none, after));
  EXPECT_EQ(list.data, after.data);
  EXPECT_EQ(0, Close(*client, opened));
}

// No agent module is installed with the server, so no agent can be added:
// the queries show the reply's form and the refusals.
TEST_F(ServAdminProgram, AReplicationAgentQueryIsAnsweredInItsFormAndItsRefusals) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxReplicatorStatus status;
  std::vector<u8> statusBlock;
  ASSERT_EQ(0, status.StoreToData(statusBlock, kV));
  const struct {
    const char* name;
    u32 type;
    std::vector<u8> status;
  } cases[] = {
      {"description", 4, {}},
      {"status", 6, statusBlock},
      // A status the server cannot read.
      {"cut status", 6, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NxAdminAgentQuery query;
    query.id = 77;
    query.type = c.type;
    query.status = c.status;
    NxAdminAgentReply reply;
    reply.physicalServer = NxString("unread");
    // The whole reply is read: the agent, an empty block and the name.
    EXPECT_LT(AskAdmin(*client, admin, NxSC_GET_REPLICATION_AGENT, query, reply), 0)
        << server_->Output();
  }
  // The agent comes back with the reply's fields, the name empty for a
  // description.
  NxAdminAgentQuery query;
  query.id = 77;
  NxAdminAgentReply reply;
  reply.physicalServer = NxString("unread");
  const int answer = AskAdmin(*client, admin, NxSC_GET_REPLICATION_AGENT, query, reply);
  EXPECT_LT(answer, 0);
  EXPECT_NE(ERR_NXC_DATA_LOST, answer);
  EXPECT_EQ(77u, reply.id);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(0, reply.physicalServer.Len());
  NxAdminNoFields none;
  EXPECT_GE(AskAdmin(*client, admin, NxSC_IS_REPLICATION_ENABLED, none, none), 0);
  EXPECT_EQ(0, Close(*client, opened));
}

TEST_F(ServAdminProgram, BackupSwitchAndRevisionCheckAreAnswered) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  NxAdminNoFields none;
  // No backup agent runs: nothing to switch, and both names come back
  // empty behind the answer.
  NxAdminU16 on;
  on.value = 1;
  NxTwoTexts names;
  names.first = NxString("unread");
  names.second = NxString("unread");
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_SWITCH_BACKUP, on, names)) << server_->Output();
  EXPECT_EQ(0, names.first.Len());
  EXPECT_EQ(0, names.second.Len());
  EXPECT_LT(AskAdmin(*client, admin, NxSC_SWITCH_BACKUP, none, none), 0);
  EXPECT_GE(AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, none), 0);

  // An ordinary database has no schema revision log to examine.
  NxAdminDictVersions info;
  EXPECT_EQ(0, AskAdmin(*client, admin, NxSC_EXAMINE_REV_LOG, info, none)) << server_->Output();
  // A request without its record is answered with the reading's failure.
  EXPECT_LT(AskAdmin(*client, admin, NxSC_EXAMINE_REV_LOG, none, none), 0);
  EXPECT_GE(AskAdmin(*client, admin, NxSC_GET_VERSIONS, none, none), 0);
  EXPECT_EQ(0, Close(*client, opened));
}

// The bytes on the wire, both ways, of one request of each lock scope: the
// reader (R), the writer (W), the writer with the object-id section
// (W + C13), the section alone (C13) and none.
TEST_F(ServAdminProgram, EachScopeKindsRequestAndReplyHaveTheirBytes) {
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, Open(*client, "shop_db", opened)) << server_->Output();
  const u64 admin = AdminId(*client);
  // Index, layout and revision versions, then the flags byte: no logs.
  const std::vector<u8> setVersions = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x00};
  const struct {
    const char* name;
    u16 code;
    std::vector<u8> request;
    int answer;
    std::vector<u8> reply;
  } rows[] = {
      // A database without a dictionary version record has all three 0.
      {"R: GetVersions", NxSC_GET_VERSIONS, {}, 0, std::vector<u8>(6, 0)},
      {"W: SetVersions", NxSC_SET_VERSIONS, setVersions, 0, {}},
      {"W: SetFileSizeLimit", NxSC_SET_FILE_SIZE_LIMIT,
       {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40}, 0, {}},
      {"R: IsReplicationEnabled", NxSC_IS_REPLICATION_ENABLED, {}, 0, {}},
      // Cut short: the reading's failure, and no fields.
      {"W: SetFileSizeLimit cut", NxSC_SET_FILE_SIZE_LIMIT, {0x00, 0x00}, ERR_NXC_DATA_LOST, {}},
      // The object-id section: the settings, first user id 0x1000 and
      // last fetchable 0x10000, then the first user id moved to 0x2000;
      // blocks are handed out from it.
      {"W + C13: InitializeObjectIdSettings", NxSC_INITIALIZE_OBJECT_ID_SETTINGS,
       Wire().ObjId(0, 0x1000, 0).ObjId(0, 0x10000, 0).bytes, 0, {}},
      {"R + C13: GetCurrentObjectIdSettings", NxSC_GET_CURRENT_OBJECT_ID_SETTINGS, {}, 0,
       Wire().ObjId(0, 0x1000, 0).ObjId(0, 0x10000, 0).bytes},
      {"C13: SetFirstUserSurrogate", NxSC_SET_SURROGATE, Wire().ObjId(0, 0x2000, 0).bytes, 0, {}},
      {"R + C13: the settings after it", NxSC_GET_CURRENT_OBJECT_ID_SETTINGS, {}, 0,
       Wire().ObjId(0, 0x2000, 0).ObjId(0, 0x10000, 0).bytes},
      {"W + C13: FetchSurrogates", NxSC_ADMIN_FETCH, Wire().U16(4).bytes, 0,
       Wire().ObjId(0, 0x2000, 0).bytes},
      {"W + C13: the next block", NxSC_ADMIN_FETCH, Wire().U16(4).bytes, 0,
       Wire().ObjId(0, 0x2004, 0).bytes},
      // No scope: a client's id below the server's mark is its own; one at
      // the ids this server handed out since it opened may collide.
      {"none: CheckClientSurrogate, a null id", NxSC_CHECK_CLIENT_SURROGATE,
       Wire().ObjId(0, 0, 0).bytes, 0, {}},
      {"none: CheckClientSurrogate, a handed-out id", NxSC_CHECK_CLIENT_SURROGATE,
       Wire().ObjId(0, 0x2004, 0).bytes, ERR_NX_FAILOVER_SURROGATE_MISMATCH, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<u8> reply;
    EXPECT_EQ(row.answer, AskRaw(*client, admin, row.code, row.request, reply))
        << server_->Output();
    EXPECT_EQ(row.reply, reply);
  }
  EXPECT_EQ(0, Close(*client, opened));
}

// The bytes of synchronisation batches: a lock and a watch, then their
// release and a forget; of SetVersions with update and revision logs, one
// list with its entries' last values and one without (taken as the
// revision before); and of the GetRevision reply that gives them back,
// the last entry first.
TEST_F(ServAdminProgram, SyncVersionLogsAndRevisionsHaveTheirBytes) {
  Session session = InTransaction();
  auto& [client, opened, admin, txn] = session;
  ASSERT_NE(0u, txn);
  const NxRef object = ObjectRef(7171);
  const NxRef origin = ObjectRef(7172);
  // Depth, mode, then the lock type or the watch's origin.
  const std::vector<u8> lockAndWatch =
      Wire()
          .U32(2)
          .Ref(object).U8(2).U8(NxFLAT).U16(NxLK_WRITEvWRITE).U8(NxLK_NONPERS)
          .Ref(object).U8(4).U8(NxFLAT).U16(NxWATCH_STORE).Ref(origin)
          .bytes;
  const std::vector<u8> sync =
      Wire()
          .U32(3)
          .Ref(object).U8(3).U8(NxFLAT).U16(NxLK_WRITEvWRITE).U8(NxLK_NONPERS)
          .Ref(object).U8(5).U8(NxFLAT).U16(NxWATCH_STORE).Ref(origin)
          .Ref(object).U8(1)
          .bytes;
  const std::vector<u8> versions =
      Wire()
          .U16(1).U16(2).U16(7)
          .U8(7)  // update and revision logs, with their headers
          // Updates: the entries carry their last value (W0 1).
          .U32(1).U32(1).U32(0)
          .U16(7).U16(1).U16(100).U16(5).Str("sv").Str("idx")
          // Revisions: W0 0, so the last value is the revision before.
          .U32(0).U32(1).U32(0)
          .U16(7).U16(3).Time(2026, 12, 18, 5, 30, 0)
          .bytes;
  const std::vector<u8> revision =
      Wire()
          .U32(1).U32(1).U32(1)
          .U16(7).U16(3).U16(6).Time(2026, 12, 18, 5, 30, 0)
          .U32(1).U32(1).U32(1)
          .U16(7).U16(1).U16(100).U16(5).Str("sv").Str("idx")
          .bytes;
  const struct {
    const char* name;
    u16 code;
    std::vector<u8> request;
    u32 transaction;
    int answer;
    std::vector<u8> reply;
  } rows[] = {
      {"Sync with kinds 2 and 4", NxSC_ADMIN_SYNC, lockAndWatch, txn, 0, {}},
      {"Sync with kinds 3, 5 and 1", NxSC_ADMIN_SYNC, sync, txn, 0, {}},
      // Released by the batch: nothing is left to unlock.
      {"Sync unlocking again", NxSC_ADMIN_SYNC,
       Wire().U32(1).Ref(object).U8(3).U8(NxFLAT).U16(NxLK_WRITEvWRITE).U8(NxLK_NONPERS).bytes,
       txn, ERR_NX_NOT_LOCKED, {}},
      // One byte more than an entry's fields: the count is held first.
      {"Sync with a count past the body", NxSC_ADMIN_SYNC, Wire().U32(2).Ref(object).U8(1).bytes,
       txn, ERR_NXC_DATA_LOST, {}},
      {"SetVersions with logs", NxSC_SET_VERSIONS, versions, 0, 0, {}},
      {"GetRevision from the first", NxSC_ADMIN_3019, Wire().U16(0).bytes, 0, 0, revision},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<u8> reply;
    EXPECT_EQ(row.answer, AskRaw(*client, admin, row.code, row.request, reply, row.transaction))
        << server_->Output();
    EXPECT_EQ(row.reply, reply);
  }
  EXPECT_LE(0, EndTransaction(*client, NxSC_ABORT_TRANSACTION, txn));
  EXPECT_EQ(0, Close(*client, opened));
}

// Broadcasts a receiver of the database got.
class BroadcastRecorder : public NxLocalExcept {
 public:
  explicit BroadcastRecorder(NxBase* base) : NxLocalExcept(base) {}
  int Broadcast(NxDBBroadcast& broadcast) override {
    got.push_back(broadcast);
    return 0;
  }
  std::vector<NxDBBroadcast> got;
};

TEST(ServAdminReconnect, ANewDefaultIsAnnouncedOnlyWhenAsked) {
  nxtest::ServedKernel kernel;
  NxBase base;
  BroadcastRecorder receiver(&base);
  base.SetExcept(&receiver);
  {
    NxServAdmin admin(&base, 0);
    EXPECT_EQ(0, admin.SetReconnectServer(NxString("standby"), 0));
    EXPECT_TRUE(receiver.got.empty());
    EXPECT_STREQ("standby", admin.GetReconnectServer().StrGet());
    const struct {
      const char* server;
      const char* text;
    } cases[] = {
        {"standby", "default reconnect server changed to standby"},
        {"", "default reconnect server changed to <empty>"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.server);
      receiver.got.clear();
      EXPECT_EQ(0, admin.SetReconnectServer(NxString(c.server), 1));
      ASSERT_EQ(1u, receiver.got.size());
      const NxDBBroadcast& sent = receiver.got.front();
      EXPECT_EQ(WRN_NX_DEFAULT_STANDBY_CHANGED, sent.code);
      EXPECT_STREQ(c.text, sent.message.StrGet());
      EXPECT_EQ(std::string(c.server),
                sent.argument.StrGet() != nullptr ? sent.argument.StrGet() : "");
      EXPECT_STREQ("system", sent.origin.StrGet());
      EXPECT_EQ(NxBROADCAST_APPLY | NxBROADCAST_TO_BASE, sent.flags);
      EXPECT_EQ(NxBROADCAST_RECONNECT, sent.action);
    }
  }
  base.SetExcept(nullptr);
}


// Two items, and two links each referring to its item on demand, made by a
// local kernel; the server program on them with the access pattern "links",
// which follows a link to its item.
class ServAdminLinks : public ::testing::Test {
 protected:
  ServAdminLinks() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    config_ = dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                           NX_CLIENTSERVER_MODULE_DIR));
    ASSERT_EQ(0, nxtest::MakeLinkedItemsDatabase(config_, Path("links_db"), 2, items_, links_));
    ASSERT_EQ(2u, items_.size());
    ASSERT_EQ(2u, links_.size());
    ASSERT_EQ(0, nxtest::ReadItemRecords(config_, Path("links_db"), items_));
    ASSERT_EQ(0, nxtest::ReadItemRecords(config_, Path("links_db"), links_));
    for (const ItemRecord* record : {&items_[0], &items_[1], &links_[0], &links_[1]}) {
      ASSERT_FALSE(record->bytes.empty());
    }
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = std::make_unique<nxtest::ServerProcess>(
        NX_SERVER_PROGRAM, "",
        "databaseDirectory=" + dir_.path() +
            "\n[schemata\\example_dict\\accessPatterns]\nusedPatterns=links\n"
            "maxPreloadDepth=2\nmaxPreloadObjects=10\n"
            "[schemata\\example_dict\\accessPatterns\\links]\npattern=*.Link.item\n",
        "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // A client with "links_db" open, a registered transaction of it with
  // the pattern "links" active; `admin` is 0 and `txn` 0 on a failure.
  std::unique_ptr<RawClient> OpenLinks(u64& admin, u32& txn) {
    auto client = OpenServed(&types_, *server_, Path("links_db"), admin);
    txn = admin != 0 ? RegisterTransaction(*client) : 0;
    std::vector<u8> active;
    if (txn != 0) {
      EXPECT_EQ(0, AskRaw(*client, admin, NxSC_ACTIVATE_ACCESS_PATTERN, Wire().Str("links").bytes,
                          active, txn))
          << server_->Output();
      EXPECT_EQ(2u, active.size());
    }
    return client;
  }

  nxtest::TempDir dir_;
  NxTypeMgr types_;
  std::string config_;
  std::vector<ItemRecord> items_, links_;
  std::unique_ptr<nxtest::TransportRunning> transport_;
  std::unique_ptr<nxtest::PlainTransport> plain_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

// A record as the reply carries it: the record's word, its dependent
// object id and its bytes as they are stored.
Wire& RecordBytes(Wire& wire, const NxObjId& depends, const std::vector<u8>& bytes) {
  return wire.U32(0)
      .ObjId(depends.B, depends.L, depends.H)
      .U32(static_cast<u32>(bytes.size()))
      .Bytes(bytes);
}

// A Get of the first link with the second as a preloaded reference, along
// the pattern (`listed` references in the request's count).
std::vector<u8> GetOfLinks(const std::vector<ItemRecord>& links, i16 listed) {
  return Wire()
      .U32(1)  // the client holds no copy: the records travel
      .Ref(links[0].ref)
      .U8(0)  // no lock or watch for it
      .U8(0)  // none for the preloaded ones
      .U16(static_cast<u16>(listed))
      .Ref(links[1].ref)
      .bytes;
}

// The reply to that Get: the first link's record, then the records that
// travel with it (with the pattern "links" active), each after its object id and database: the first item
// (preloaded for the first link, which it names as its dependent), the
// second link (the listed reference) and the second item (preloaded for
// the second link).
TEST_F(ServAdminLinks, AGetWithTwoPreloadedRecordsHasItsBytes) {
  u64 admin = 0;
  u32 txn = 0;
  auto client = OpenLinks(admin, txn);
  ASSERT_NE(0u, txn);
  Wire reply;
  reply.Ref(links_[0].ref).Ref(links_[1].ref).U32(0).U16(0);
  RecordBytes(reply, NxObjId(), links_[0].bytes);
  const struct {
    const ItemRecord* record;
    const ItemRecord* dependsOn;
  } further[] = {{&items_[0], &links_[0]}, {&links_[1], nullptr}, {&items_[1], &links_[1]}};
  for (const auto& next : further) {
    const NxObjId& id = next.record->ref.oid;
    reply.ObjId(id.B, id.L, id.H).U16(0);
    RecordBytes(reply, next.dependsOn != nullptr ? next.dependsOn->ref.oid : NxObjId(),
                next.record->bytes);
  }
  std::vector<u8> got;
  EXPECT_EQ(0, AskRaw(*client, admin, NxSC_GET, GetOfLinks(links_, 1), got, txn))
      << server_->Output();
  EXPECT_EQ(reply.bytes, got);
  EXPECT_EQ(0, EndTransaction(*client, NxSC_DEREGISTER_TRANSACTION, txn));

  // In a transaction without a pattern nothing travels with the first
  // link: the listed one is read for the client but not sent.
  txn = RegisterTransaction(*client);
  ASSERT_NE(0u, txn);
  Wire alone;
  alone.Ref(links_[0].ref).Ref(links_[1].ref).U32(0).U16(0);
  RecordBytes(alone, NxObjId(), links_[0].bytes);
  EXPECT_EQ(0, AskRaw(*client, admin, NxSC_GET, GetOfLinks(links_, 1), got, txn));
  EXPECT_EQ(alone.bytes, got);
  EXPECT_EQ(0, EndTransaction(*client, NxSC_DEREGISTER_TRANSACTION, txn));
}

// The list's count is the only count on the wire that decides how many
// records travel: one past the body, a negative one or a huge one is
// answered as lost data without a record, and the next Get of the same
// connection is served whole.
TEST_F(ServAdminLinks, AGetsBentListCountIsAnsweredAndTheNextServed) {
  u64 admin = 0;
  u32 txn = 0;
  auto client = OpenLinks(admin, txn);
  ASSERT_NE(0u, txn);
  std::vector<u8> whole;
  ASSERT_EQ(0, AskRaw(*client, admin, NxSC_GET, GetOfLinks(links_, 1), whole, txn));
  const struct {
    const char* what;
    i16 listed;
  } rows[] = {{"one past the body", 2}, {"negative", -1}, {"the largest", 0x7FFF}};
  for (const auto& row : rows) {
    std::vector<u8> got;
    EXPECT_EQ(ERR_NXC_DATA_LOST,
              AskRaw(*client, admin, NxSC_GET, GetOfLinks(links_, row.listed), got, txn))
        << row.what;
    EXPECT_LE(got.size(), 14u) << row.what << ": at most the reference travels";
    std::vector<u8> again;
    EXPECT_EQ(0, AskRaw(*client, admin, NxSC_GET, GetOfLinks(links_, 1), again, txn)) << row.what;
    EXPECT_EQ(whole, again) << row.what;
  }
  EXPECT_EQ(0, EndTransaction(*client, NxSC_DEREGISTER_TRANSACTION, txn));
}

}  // namespace

