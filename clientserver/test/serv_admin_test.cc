// The server's administration of a database over loopback, with raw jobs:
// a client opens an ordinary database (its dictionary opened through the
// open-database table), finds the administration through the registry,
// and sends it requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/com_reg_mgr.h"
#include "clientserver/db_mgr.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/job_test_support.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/nxbase.h"
#include "inc/nxroot.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::RawClient;
using nxtest::RunningServer;

constexpr u16 kV = 0x1103;

template <class P, class R>
int AskFor(RawClient& client, u16 code, P& payload, R& reply, u16 kind = NxSERVICE_CLIENT_PROCESS,
           u64 object = 1) {
  u32 id = 0;
  const int sent = client.Send(
      code, id, [&](NxNixoComJob* job) { return NxPutPayload(job, payload, kV); }, kind, object);
  if (sent < 0) return sent;
  return client.Receive(id, [&](NxNixoComJob* job) { return NxGetPayload(job, reply, kV); });
}

struct NoFields {
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    return io.rc;
  }
};

// The dictionary "shop_dict" and its database "shop_db", made by a kernel
// of this process with the real index service, then the server program on
// that directory. The database opens by its own record of the dictionary.
class ServAdminProgram : public ::testing::Test {
 protected:
  ServAdminProgram() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    {
      nxtest::StartedKernel kernel(nxtest::ModuleConfig(
          "databaseDirectory=" + dir_.path() + "\n", NX_CLIENTSERVER_MODULE_DIR));
      ASSERT_EQ(kernel.result(), 1);
      ASSERT_EQ(0, CreateWithDictionary("shop_db", "shop_dict"));
    }
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = std::make_unique<nxtest::ServerProcess>(
        NX_SERVER_PROGRAM, "", "databaseDirectory=" + dir_.path() + "\n",
        "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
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
    const int closed = (*NxBase::NIXO())->UngetDictionary(dict);
    return rc < 0 ? rc : closed < 0 ? closed : 0;
  }
  std::unique_ptr<RawClient> Connected() {
    auto client = std::make_unique<RawClient>(&types_, server_->port);
    EXPECT_EQ(client->rc, 0);
    EXPECT_EQ(client->ConnectPlainly(), 0);
    return client;
  }
  // The registered id of the open database's administration.
  u64 AdminId(RawClient& client) {
    u32 id = 0;
    const int sent = client.Send(
        NxSC_REGISTERING, id,
        [](NxNixoComJob* job) {
          const u16 kind = NxSERVICE_ADMIN;
          NxString name("");
          int r = job->PutData(&kind, NxU2B_T, 1);
          if (r == 0) r = job->PutData(&name, NxSTRING_T, 1);
          return r;
        },
        NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID);
    EXPECT_EQ(sent, 0);
    u64 admin = 0;
    EXPECT_EQ(0, client.Receive(id, [&](NxNixoComJob* job) {
      return job->GetData(&admin, NxU8B_T, 1);
    }));
    return admin;
  }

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
    NoFields none;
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
  NoFields none;
  EXPECT_EQ(ERR_NXC_NO_SERVICE, AskFor(*client, 0x3025, none, none, NxSERVICE_ADMIN, admin));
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

}  // namespace
