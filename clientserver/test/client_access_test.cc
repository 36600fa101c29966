// The client-level requests of the database server over loopback, with
// raw jobs: nothing is served before Connect, the configuration only to a
// superuser and never its secrets, names mapped only for databases, the
// in-band secure channel only from the server's own settings and, while it
// is mandatory, nothing else; the census, the client's name, the capped
// worker count, Authenticate and the properties.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/db_mgr.h"
#include "clientserver/events.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/job_test_support.h"
#include "clientserver/test/main_server_test_support.h"
#include "inc/nxconfigtree.h"
#include "inc/nxdllmgr.h"
#include "inc/nxencfactory.h"
#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxexcept.h"
#include "inc/nxexcmgr.h"
#include "inc/nxroot.h"
#include "inc/nxsecurity.h"
#include "inc/smartmemqueue.h"
#include "inc/tools/nxstatistics.h"
#include "clientserver/test/served_kernel.h"
#include "nxcore/test/config/config_test_util.h"
#include "clientserver/test/tls_transport.h"
#include "transport/test/tls_test_files.h"
#include "inc/nxcomreg.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"

namespace {

using nxtest::Config;
using nxtest::kServerKeys;
using nxtest::AskPayload;
using nxtest::RawClient;
using nxtest::RunningServer;
using nxtest::WaitUntil;

constexpr u16 kV = 0x1103;

// A request whose payload is `payload`: the reply's return code.
template <class P>
int Ask(RawClient& client, u16 code, P& payload, u16 kind = NxSERVICE_CLIENT_PROCESS) {
  return client.Request(
      code, [&](NxNixoComJob* job) { return NxPutPayload(job, payload, kV); }, kind);
}

// A request without fields.
int AskEmpty(RawClient& client, u16 code, u16 kind = NxSERVICE_CLIENT_PROCESS) {
  return client.Request(code, [](NxNixoComJob*) { return 0; }, kind);
}

// The payload of a request or reply without fields.
struct NoFields {
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    return io.rc;
  }
};

std::string Text(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The configuration's byte form with one more key of servers \ nxserver,
// or of a section of its own.
std::vector<u8> FormWith(const std::string& key, const std::string& value,
                         const std::string* path = kServerKeys) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  SmartMemQueue current(&types);
  EXPECT_EQ(0, Config()->ToMemQueue(&current));
  NxConfig scratch;
  EXPECT_EQ(0, scratch.FromMemQueue(&current));
  EXPECT_EQ(0, scratch.Set(key, value, path));
  SmartMemQueue changed(&types);
  EXPECT_EQ(0, scratch.ToMemQueue(&changed));
  std::vector<u8> bytes(static_cast<size_t>(changed.SizeGet()));
  (void)changed.MemFile::Get(bytes.data(), 0, changed.SizeGet());
  return bytes;
}

bool HasServerKey(const std::string& key) {
  std::string value;
  return Config()->Get(key, value, kServerKeys) == 0 && !value.empty();
}

// 127 lower-case letters: a channel key of the COMM-XOR securities.
const std::string kChannelKey(127, 'q');

// A started kernel (so that the module manager and the file layer are
// there), a database "db" in its directory, the plain transport and a
// server on a free port pair.
class ClientAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(kernel_.Create("db"), 0);
    running_ = std::make_unique<RunningServer>();
    ASSERT_NE(running_->server, nullptr);
  }
  void TearDown() override {
    running_.reset();
    for (const auto& [key, path] : set_) (void)Config()->Set(key, std::string(""), path.data());
  }
  // Sets a key for the test (path: the section names, ended by "").
  void SetKey(const std::string& key, const std::string& value,
              std::vector<std::string> path = {"servers", "nxserver", ""}) {
    ASSERT_EQ(Config()->Set(key, value, path.data()), 0);
    set_.emplace_back(key, std::move(path));
  }
  // The COMM-XOR securities for the server and for clients of "nxserver".
  void UseXorSecurity(bool mandatory) {
    SetKey("useSecurity", "xorsec");
    const std::vector<std::string> section = {"servers", "nxserver", "securities", "xorsec", ""};
    SetKey("type", "COMM-XOR", section);
    SetKey("channelKey", kChannelKey, section);
    if (mandatory) SetKey("mandatory", "1", section);
  }
  std::unique_ptr<RawClient> Client(bool superuser = false) {
    const std::string port =
        superuser ? std::to_string(std::stoi(running_->port) + 1) : running_->port;
    auto client = std::make_unique<RawClient>(&running_->Types(), port);
    EXPECT_EQ(client->rc, 0);
    return client;
  }
  std::unique_ptr<RawClient> Connected(bool superuser = false) {
    auto client = Client(superuser);
    EXPECT_EQ(client->ConnectPlainly(), 0);
    return client;
  }

  std::string Path(const std::string& relative) const { return kernel_.Path(relative); }
  bool Exists(const std::string& relative) const { return kernel_.Exists(relative); }

  nxtest::ServedKernel kernel_;
  nxtest::TransportRunning transport_;
  nxtest::PlainTransport plain_;
  std::unique_ptr<RunningServer> running_;
  std::vector<std::pair<std::string, std::vector<std::string>>> set_;
};

// The requests of the access table, each with a payload a served request
// would carry.
struct Probe {
  const char* name;
  u16 code;
  std::function<int(NxNixoComJob*)> put;
};

std::vector<Probe> AccessTable() {
  auto open = [](NxNixoComJob* job) {
    NxOpenDatabaseRequest r;
    r.databaseName = NxString("db");
    return NxPutPayload(job, r, kV);
  };
  auto remove = [](NxNixoComJob* job) {
    NxMaintenanceRequest r;
    r.code = NxSC_DELETE_DATABASE;
    r.databaseName = NxString("db");
    return NxPutPayload(job, r, kV);
  };
  auto copy = [](NxNixoComJob* job) {
    NxCopyDatabaseRequest r;
    r.source = NxString("db");
    r.destination = NxString("copy");
    return NxPutPayload(job, r, kV);
  };
  auto properties = [](NxNixoComJob* job) {
    NxPropertiesHead h;
    h.propertyCode = 0x1071;
    h.elementType = NxU4B_T;
    return NxPutPayload(job, h, kV);
  };
  auto echo = [](NxNixoComJob* job) {
    NxBlockPayload b;
    b.data = {1};
    return NxPutPayload(job, b, kV);
  };
  auto adjust = [](NxNixoComJob* job) {
    NxAdjustThreadsRequest r;
    r.delta = 0;
    return NxPutPayload(job, r, kV);
  };
  auto none = [](NxNixoComJob*) { return 0; };
  return {
      {"Open", NxSC_OPEN_DATABASE, open},
      {"Delete", NxSC_DELETE_DATABASE, remove},
      {"Copy", NxSC_COPY_DATABASE, copy},
      {"GetConfiguration", NxSC_GET_CONFIGURATION, none},
      {"Properties", NxSC_PROPERTIES, properties},
      {"Echo", NxSC_ECHO, echo},
      {"Adjust threads", NxSC_ADJUST_SERVER_THREADS, adjust},
      {"ExecuteOperations", NxSC_EXECUTE_OPERATIONS, none},
  };
}

TEST_F(ClientAccess, BeforeConnectNothingIsServedAfterItTheRequestsAre) {
  auto client = Client(true);
  for (const Probe& probe : AccessTable()) {
    SCOPED_TRACE(probe.name);
    EXPECT_EQ(ERR_NX_NOT_LOGGED_IN, client->Request(probe.code, probe.put));
  }
  // A request to a server object, and a configuration change, are refused
  // too: the configuration stays as it was.
  EXPECT_EQ(ERR_NX_NOT_LOGGED_IN, AskEmpty(*client, NxSC_ADMIN_INIT, NxSERVICE_ADMIN));
  NxBlockPayload form;
  form.data = FormWith("addedBeforeConnect", "yes");
  EXPECT_EQ(ERR_NX_NOT_LOGGED_IN, Ask(*client, NxSC_SET_CONFIGURATION, form));
  EXPECT_FALSE(HasServerKey("addedBeforeConnect"));
  EXPECT_TRUE(Exists("db"));
  EXPECT_FALSE(Exists("copy"));

  ASSERT_EQ(client->ConnectPlainly(), 0);
  for (const Probe& probe : AccessTable()) {
    SCOPED_TRACE(probe.name);
    EXPECT_NE(ERR_NX_NOT_LOGGED_IN, client->Request(probe.code, probe.put));
  }
  EXPECT_EQ(client->Echo("after"), "after");
}

TEST_F(ClientAccess, AFailedConnectLeavesTheConnectionLoggedOut) {
  auto client = Client();
  nxtest::ConnectFields old;
  old.version = 0x10FF;  // refused: the server does not take generated service ids
  old.timeout = 0xFFFFFFFFu;
  EXPECT_EQ(client->Connect(old).rc, ERR_NXC_PROTOCOL_VERSION);
  // The server now writes in the form of the version the client gave.
  client->comm->SetPartnersProtocol(old.version);
  NxBlockPayload echo;
  echo.data = {1};
  EXPECT_EQ(ERR_NX_NOT_LOGGED_IN, Ask(*client, NxSC_ECHO, echo));
}

TEST_F(ClientAccess, TheConfigurationIsOnlyAnAdministratorsAndNeverItsSecrets) {
  SetKey("ordinaryKey", "visible-value");
  SetKey("privateKeyFile", "/keys/server-private.pem");
  SetKey("passWord", "hunter2secret", {"databases", "db1", ""});
  SetKey("password", "lowercasesecret", {"databases", "db2", ""});
  SetKey("channelKey", kChannelKey, {"servers", "nxserver", "securities", "xorsec", ""});

  // A client connection: refused both ways, nothing changed.
  auto plain = Connected();
  NoFields none;
  NxBlockPayload got;
  EXPECT_EQ(ERR_NX_NO_PERMISSION, AskEmpty(*plain, NxSC_GET_CONFIGURATION));
  NxBlockPayload form;
  form.data = FormWith("addedByClient", "yes");
  EXPECT_EQ(ERR_NX_NO_PERMISSION, Ask(*plain, NxSC_SET_CONFIGURATION, form));
  EXPECT_FALSE(HasServerKey("addedByClient"));

  // The superuser gets the configuration without its secrets.
  auto admin = Connected(true);
  ASSERT_EQ(0, AskPayload(*admin, NxSC_GET_CONFIGURATION, none, got));
  const std::string bytes = Text(got.data);
  EXPECT_NE(bytes.find("visible-value"), std::string::npos);
  for (const char* secret : {"server-private.pem", "hunter2secret", "lowercasesecret",
                             "qqqqqqqqqqqqqqqq", "privateKeyFile", "channelKey"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // The form still reads as a configuration.
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  SmartMemQueue queue(&types);
  ASSERT_EQ(0, queue.MemQueue::Put(got.data.data(), static_cast<u32>(got.data.size())));
  NxConfig received;
  ASSERT_EQ(0, received.FromMemQueue(&queue));
  std::string value;
  EXPECT_EQ(0, received.Get(std::string("ordinaryKey"), value, kServerKeys));
  EXPECT_EQ(value, "visible-value");

  // The superuser may change it, but not the modules the server loads.
  form.data = FormWith("addedByAdmin", "yes");
  EXPECT_EQ(0, Ask(*admin, NxSC_SET_CONFIGURATION, form));
  EXPECT_TRUE(HasServerKey("addedByAdmin"));
  set_.emplace_back("addedByAdmin", std::vector<std::string>{"servers", "nxserver", ""});
  const std::string factoryModule[] = {"servers", "nxserver", "factoryModule", "x", ""};
  const struct {
    const char* name;
    std::vector<u8> form;
  } refused[] = {
      {"factoryModules", FormWith("factoryModules", "evil")},
      {"loadModules", FormWith("loadModules", "evil", nullptr)},
      {"a factoryModule section", FormWith("name", "evil", factoryModule)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    form.data = c.form;
    EXPECT_EQ(ERR_NX_NO_PERMISSION, Ask(*admin, NxSC_SET_CONFIGURATION, form));
    EXPECT_FALSE(HasServerKey("factoryModules"));
  }
  // A cut form changes nothing either.
  form.data = FormWith("addedByCutForm", "yes");
  form.data.resize(form.data.size() / 2);
  EXPECT_LT(Ask(*admin, NxSC_SET_CONFIGURATION, form), 0);
  EXPECT_FALSE(HasServerKey("addedByCutForm"));
}

TEST_F(ClientAccess, MapNameAnswersDatabaseMappingsOnly) {
  SetKey("name", Path("physical-db1"), {"databases", "db1", ""});
  SetKey("certificateFile", "/keys/server-cert.pem");
  SetKey("name", "global-name", {""});
  auto client = Connected();
  const struct {
    std::string given;
    std::string answer;
  } cases[] = {
      {"db1", Path("physical-db1")},
      {"servers\\nxserver\\certificateFile", "servers\\nxserver\\certificateFile"},
      {"certificateFile", "certificateFile"},
      {"channelKey", "channelKey"},
      {"unknownKey", "unknownKey"},
      {"name", "name"},
      {"databases", "databases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    NxNamePayload ask;
    ask.name = NxString(c.given.c_str());
    NxNamePayload answer;
    ASSERT_EQ(0, AskPayload(*client, NxSC_MAP_NAME, ask, answer));
    EXPECT_STREQ(c.answer.c_str(), answer.name.StrGet());
  }
}

TEST_F(ClientAccess, IsNIXOFileTellsDataFilesFromOthers) {
  {
    std::ofstream text(Path("notes.txt"));
    text << "not a data file\n";
  }
  SetKey("name", Path("db"), {"databases", "mapped", ""});
  auto client = Connected();
  const struct {
    std::string name;
    int answer;
  } cases[] = {
      {Path("db"), 1}, {"mapped", 1}, {Path("notes.txt"), 0}, {Path("missing"), 0}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NxNamePayload ask;
    ask.name = NxString(c.name.c_str());
    EXPECT_EQ(c.answer, Ask(*client, NxSC_IS_NIXOFILE, ask));
  }
}

TEST_F(ClientAccess, WithoutServerSettingsNoSecureChannelAndNoModuleIsLoaded) {
  auto client = Connected();
  NxSecureChannelPayload ask;
  ask.descriptor.module = NxString("RequestNamedModule");
  ask.descriptor.type = NxString("COMM-XOR");
  NxSecureChannelPayload settled;
  EXPECT_EQ(ERR_NXC_NO_SERVICE,
            AskPayload(*client, NxSC_START_SECURE_COMMUNICATION, ask, settled));
  const std::string module = NxEncryptionFactory::ModuleNameFor(NxString("RequestNamedModule"));
  EXPECT_EQ(nullptr, (*NxBase::NIXO())->dllManager->GetLoadable(module));
  // The connection goes on in plain.
  EXPECT_EQ(client->Echo("plain"), "plain");
}

// The client's half of the in-band channel: asks the server, announces
// the session and keys its own side. 0 or the first failure.
int SecureInBand(RawClient& client, NxSecureChannelPayload& settled) {
  NxSecureChannelPayload ask;
  ask.descriptor.type = NxString("COMM-XOR");
  int rc = AskPayload(client, NxSC_START_SECURE_COMMUNICATION, ask, settled);
  if (rc != 0) return rc;
  NxClientSecurity* security = NxEncryptionFactory::CreateClientSecurity(
      settled.descriptor.module, settled.descriptor.type, nullptr, rc);
  if (security == nullptr) return rc < 0 ? rc : -1;
  NxSessionInfoRequest session;
  rc = security->GetSessionInfo(NxString("nxserver"), &session.key);
  if (rc == 0) rc = Ask(client, NxSC_SET_SECURE_SESSION_INFO, session);
  if (rc != 0) {
    security->CallDestructor(nullptr);
    return rc;
  }
  security->flags |= NxSECURITY_ACTIVE;
  client.comm->SetSecurity(security);
  return 0;
}

TEST_F(ClientAccess, TheInBandChannelRunsFromTheServersSettingsAndEnds) {
  UseXorSecurity(false);
  auto client = Connected();
  NxSecureChannelPayload settled;
  ASSERT_EQ(0, SecureInBand(*client, settled));
  EXPECT_STREQ("COMM-XOR", settled.descriptor.type.StrGet());
  // The server's channel key does not travel back.
  const std::string* value = nullptr;
  EXPECT_TRUE(settled.descriptor.params == nullptr ||
              settled.descriptor.params->Find("channelKey", value, nullptr) != 0);
  EXPECT_EQ(client->Echo("under the channel"), "under the channel");

  // The end is read under the channel; its reply comes in plain.
  u32 id = 0;
  ASSERT_EQ(0, client->Send(NxSC_END_SECURE_COMMUNICATION, id, [](NxNixoComJob*) { return 0; }));
  client->comm->ClearSecurity();
  EXPECT_EQ(0, client->Receive(id, [](NxNixoComJob*) { return 0; }));
  EXPECT_EQ(client->Echo("plain again"), "plain again");
}

TEST_F(ClientAccess, AWrongSessionAnnouncementClearsTheChannel) {
  UseXorSecurity(false);
  auto client = Connected();
  NxSecureChannelPayload ask;
  ask.descriptor.type = NxString("COMM-XOR");
  NxSecureChannelPayload settled;
  ASSERT_EQ(0, AskPayload(*client, NxSC_START_SECURE_COMMUNICATION, ask, settled));
  NxSessionInfoRequest session;
  session.key = NxEncryptionKey("not the handshake", 17);
  EXPECT_LT(Ask(*client, NxSC_SET_SECURE_SESSION_INFO, session), 0);
  // Nothing is encrypted: plain requests are served.
  EXPECT_EQ(client->Echo("plain"), "plain");
}

TEST_F(ClientAccess, AMandatoryChannelRefusesEverythingUntilItIsSecured) {
  UseXorSecurity(true);
  auto client = Client(true);
  nxtest::ConnectFields ask;
  ask.timeout = 0xFFFFFFFFu;
  const nxtest::ConnectReply connected = client->Connect(ask);
  ASSERT_EQ(connected.rc, 0);
  EXPECT_EQ(connected.mandatory, 1);
  for (const Probe& probe : AccessTable()) {
    SCOPED_TRACE(probe.name);
    EXPECT_EQ(ERR_NX_NO_PERMISSION, client->Request(probe.code, probe.put));
  }
  NxSecureChannelPayload settled;
  ASSERT_EQ(0, SecureInBand(*client, settled));
  for (const Probe& probe : AccessTable()) {
    SCOPED_TRACE(probe.name);
    EXPECT_NE(ERR_NX_NO_PERMISSION, client->Request(probe.code, probe.put));
  }
  EXPECT_EQ(client->Echo("secured"), "secured");
}

TEST_F(ClientAccess, TheCensusCountsTransactionsAndEndsPastTheLastPosition) {
  auto first = Connected();
  auto second = Connected();
  NxShortPayload count;
  count.value = 99;
  // No client holds a transaction: none is counted, however many connect.
  u32 id = 0;
  ASSERT_EQ(0, first->Send(NxSC_GET_NUMBER_OF_CLIENTS, id, [](NxNixoComJob*) { return 0; }));
  EXPECT_EQ(0, first->Receive(id, [&](NxNixoComJob* job) { return NxGetPayload(job, count, kV); }));
  EXPECT_EQ(0, count.value);
  for (i16 position : {i16(0), i16(5), i16(-1)}) {
    SCOPED_TRACE(position);
    NxShortPayload ask;
    ask.value = position;
    NxClientNameReply reply;
    reply.name = NxString("stale");
    reply.clientId = NxClientId(7, 7);
    EXPECT_EQ(ERR_NX_RANGE, AskPayload(*second, NxSC_GET_CLIENTNAMES, ask, reply));
    EXPECT_STREQ("", reply.name.StrGet() != nullptr ? reply.name.StrGet() : "");
    EXPECT_EQ(NxClientId(0, 0), reply.clientId);
  }
}

TEST_F(ClientAccess, TheClientsNameIsReplaced) {
  auto client = Connected();
  NxNamePayload name;
  name.name = NxString("renamed client");
  ASSERT_EQ(0, Ask(*client, NxSC_SET_CLIENT_NAME, name));
  NxServerLock lock(running_->server.get(), "test");
  NxProcess* process = running_->server->GetFirstProcess();
  ASSERT_NE(process, nullptr);
  EXPECT_STREQ("renamed client", process->GetProcessInfo(nullptr));
}

TEST_F(ClientAccess, AuthenticateIsRefusedOnThisPlatform) {
  auto client = Connected();
  NxAuthenticateRequest ask;
  ask.token = NxBlob("token");
  ask.flags = 2;
  NxAuthenticateReply reply;
  EXPECT_EQ(ERR_NX_AUTHENTICATION_FAILED, AskPayload(*client, NxSC_AUTHENTICATE, ask, reply));
  EXPECT_EQ(0xFFFFFFFFu, reply.rawResult);
  EXPECT_EQ(2u, reply.flags);
  EXPECT_TRUE(reply.token == ask.token);
}

TEST_F(ClientAccess, PropertiesNeedAnOpenDatabaseAndHoldTheirCountsToTheBody) {
  auto client = Connected();
  auto properties = [&](u32 code, u32 count, i8 type, const std::vector<u8>& elements,
                        NxPropertiesHead& reply) {
    u32 id = 0;
    const int sent = client->Send(NxSC_PROPERTIES, id, [&](NxNixoComJob* job) {
      NxPropertiesHead head;
      head.propertyCode = code;
      head.count = count;
      head.elementType = type;
      int rc = NxPutPayload(job, head, kV);
      if (rc == 0 && !elements.empty()) {
        rc = job->PutData(elements.data(), static_cast<u32>(elements.size()));
      }
      return rc;
    });
    if (sent < 0) return sent;
    return client->Receive(id, [&](NxNixoComJob* job) {
      return job->Job()->BodyLength() == 0 ? 0 : NxGetPayload(job, reply, kV, false);
    });
  };
  const std::vector<u8> three = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  const struct {
    const char* name;
    u32 code;
    u32 count;
    i8 type;
    std::vector<u8> elements;
    int answer;
  } cases[] = {
      {"echo without a database", 0x1071, 3, NxU4B_T, three, ERR_NX_NOT_OPENED},
      {"unknown code without a database", 0x1099, 3, NxU4B_T, three, ERR_NX_NOT_OPENED},
      {"unknown element type", 0x1071, 1, 99, {1, 0, 0, 0}, ERR_NX_ILLEGAL_USE},
      {"n times the size past the body", 0x1071, 4, NxU4B_T, three, ERR_NXC_DATA_LOST},
      {"a huge count", 0x1071, 0x40000000u, NxU4B_T, three, ERR_NXC_DATA_LOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NxPropertiesHead reply;
    reply.count = 7;
    reply.elementType = 7;
    EXPECT_EQ(c.answer, properties(c.code, c.count, c.type, c.elements, reply));
    if (c.answer == ERR_NX_NOT_OPENED) {
      EXPECT_EQ(0u, reply.count);
      EXPECT_EQ(0, reply.elementType);
    }
  }
  EXPECT_EQ(client->Echo("still served"), "still served");
}

TEST_F(ClientAccess, AnAsynchronousErrorReachesTheClientWithoutARequest) {
  auto client = Connected();
  NxClient* served = nullptr;
  {
    NxServerLock lock(running_->server.get(), "test");
    served = dynamic_cast<NxClient*>(running_->server->GetFirstProcess());
  }
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(0, served->SendAsyncError(ERR_NX_RANGE, 77, 0x1234));
  unsigned id = client->comm->AsyncID();
  NxNixoComJob* event = nullptr;
  ASSERT_EQ(0, client->comm->ReadMessage(event, &id, 0));
  u16 kind = 0;
  u64 object = 0;
  event->Job()->GetComRegId(kind, object);
  EXPECT_EQ(NxSERVICE_EVENT_RECEIVER, kind);
  EXPECT_EQ(1u, object);
  EXPECT_EQ(NxSC_EVENT_ASYNCHRONOUS_ERROR, event->Job()->ServiceCode());
  NxFieldReader io(event);
  u32 jobId = 0, opCode = 0;
  i32 error = 0;
  io.U32(jobId);
  io.U32(opCode);
  io.I32(error);
  EXPECT_EQ(0, io.rc);
  EXPECT_EQ(77u, jobId);
  EXPECT_EQ(0x1234u, opCode);
  EXPECT_EQ(ERR_NX_RANGE, error);
  EXPECT_EQ(ERR_NX_RANGE, client->comm->EndReading(event));
  EXPECT_EQ(client->Echo("after the event"), "after the event");
}

// Requests cut short or with lengths that claim more than they carry: each
// is answered with its error, and the connection goes on.
TEST_F(ClientAccess, HostileRequestBodiesAreAnsweredAndChangeNothing) {
  auto admin = Connected(true);
  auto bytes = [](std::vector<u8> body) {
    return [body](NxNixoComJob* job) {
      return body.empty() ? 0 : job->PutData(body.data(), static_cast<u32>(body.size()));
    };
  };
  const struct {
    const char* name;
    u16 code;
    std::vector<u8> body;
  } cases[] = {
      {"client name, no body", NxSC_SET_CLIENT_NAME, {}},
      {"client name, length past the body", NxSC_SET_CLIENT_NAME, {0xFF, 0x7F, 1, 0, 'x'}},
      {"map name, cut string", NxSC_MAP_NAME, {0x07, 0x00, 1, 0}},
      {"file test, no body", NxSC_IS_NIXOFILE, {}},
      {"client names, one byte", NxSC_GET_CLIENTNAMES, {1}},
      {"authenticate, total not the length", NxSC_AUTHENTICATE, {9, 0, 0, 0, 1, 0, 0, 0, 'a'}},
      {"authenticate, blob past the body", NxSC_AUTHENTICATE, {4, 0, 0, 0x40, 0, 0, 0, 0x40}},
      {"secure channel, cut descriptor", NxSC_START_SECURE_COMMUNICATION, {1, 7, 0}},
      {"session, key longer than its buffer", NxSC_SET_SECURE_SESSION_INFO,
       {9, 0, 0, 0, 1, 0, 0, 0, 'k'}},
      {"configuration, block past the body", NxSC_SET_CONFIGURATION, {0, 0, 1, 0, 1, 2}},
      {"properties, cut head", NxSC_PROPERTIES, {0x71, 0x10, 0, 0, 3}},
      {"adjust threads, one byte", NxSC_ADJUST_SERVER_THREADS, {1}},
      {"echo, length past the body", NxSC_ECHO, {0, 0, 0, 1, 'a'}},
      {"open, name past the body", NxSC_OPEN_DATABASE, {0xFF, 0x7F, 1, 0, 'x'}},
      {"open, no mode after the name", NxSC_OPEN_DATABASE, {3, 0, 1, 0, 'd', 'b', 0}},
      {"close, one byte", NxSC_CLOSE_DATABASE, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(admin->Request(c.code, bytes(c.body)), 0);
    EXPECT_EQ(admin->Echo("alive"), "alive");
  }
  NxServerLock lock(running_->server.get(), "test");
  NxProcess* process = running_->server->GetFirstProcess();
  ASSERT_NE(process, nullptr);
  EXPECT_STREQ("raw client", process->GetProcessInfo(nullptr));
  EXPECT_EQ(1, process->RequestedThreadCount());
  EXPECT_STREQ("<none>", process->GetProcessInfo("baseName"));
}

// Opens the dictionary "real_dict" as the client's database (a database
// of it would need the in-memory index service's extents, which end with
// each open): the reply's return code and fields.
int OpenDb(RawClient& client, NxOpenDatabaseReply& reply, const std::string& name = "real_dict") {
  NxOpenDatabaseRequest open;
  open.databaseName = NxString(name.c_str());
  open.openMode = 2;  // read-write
  open.openFlags = NxDBMGR_DICTIONARY;
  return AskPayload(client, NxSC_OPEN_DATABASE, open, reply);
}

TEST_F(ClientAccess, AClientHasOneDatabaseOpenUntilItClosesIt) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, OpenDb(*client, opened));
  EXPECT_GE(opened.databaseId, 0);
  EXPECT_NE(std::string(opened.physicalName.StrGet()).find("real_dict"), std::string::npos);
  auto baseName = [&] {
    NxServerLock lock(running_->server.get(), "test");
    NxProcess* process = running_->server->GetFirstProcess();
    return std::string(process != nullptr ? process->GetProcessInfo("baseName") : "");
  };
  EXPECT_EQ("real_dict", baseName());
  // A close of another id leaves it open.
  NxDatabaseIdRequest close;
  close.databaseId = static_cast<i16>(opened.databaseId + 1);
  EXPECT_EQ(ERR_NX_NO_DATABASE, Ask(*client, NxSC_CLOSE_DATABASE, close));
  EXPECT_EQ("real_dict", baseName());
  close.databaseId = opened.databaseId;
  EXPECT_EQ(0, Ask(*client, NxSC_CLOSE_DATABASE, close));

  // A dictionary that is not there: no current database.
  NxOpenDatabaseRequest lost;
  lost.databaseName = NxString("real_db");
  lost.openMode = 2;
  lost.dictionaryName = NxString("no_such_dict");
  NxOpenDatabaseReply none;
  EXPECT_EQ(ERR_NX_NO_DICTIONARY_FOUND, AskPayload(*client, NxSC_OPEN_DATABASE, lost, none));
  EXPECT_EQ(-1, none.databaseId);
  EXPECT_EQ("<none>", baseName());
  ASSERT_EQ(0, OpenDb(*client, opened));

  // A second open is refused and the first stays.
  NxOpenDatabaseReply second;
  EXPECT_EQ(ERR_NX_IS_OPENED, OpenDb(*client, second));
  EXPECT_EQ(-1, second.databaseId);
  close.databaseId = opened.databaseId;
  EXPECT_EQ(0, Ask(*client, NxSC_CLOSE_DATABASE, close));
  EXPECT_EQ(ERR_NX_NO_DATABASE, Ask(*client, NxSC_CLOSE_DATABASE, close));
  EXPECT_EQ("<none>", baseName());
  // The last close closed the files: a local exclusive open succeeds.
  EXPECT_EQ(0, kernel_.OpenDictionaryExclusively("real_dict"));
  // Closed: it opens again.
  ASSERT_EQ(0, OpenDb(*client, opened));
}

TEST_F(ClientAccess, AClientThatGoesClosesItsDatabase) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "connection cut" : "client gone");
    NxOpenDatabaseReply opened;
    {
      auto client = Connected();
      ASSERT_EQ(0, OpenDb(*client, opened));
      EXPECT_EQ(1u, NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(opened.databaseId)));
      if (cut) client->pipe->ForceClose();
    }
    ASSERT_TRUE(WaitUntil([&] { return running_->server->ProcessCount() == 0; }));
    EXPECT_EQ(0u, NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(opened.databaseId)));
  }
}

// A Delete Database request of `name` and its names block: the reply's
// return code.
int DeleteDb(RawClient& client, const std::string& name, NxDatabaseNames& names) {
  NxMaintenanceRequest request;
  request.code = NxSC_DELETE_DATABASE;
  request.databaseName = NxString(name.c_str());
  return AskPayload(client, NxSC_DELETE_DATABASE, request, names);
}

TEST_F(ClientAccess, DeleteDatabaseRemovesAClosedDatabaseAndAnswersTheKernelsError) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("open_db", "open_dict"));
  ASSERT_EQ(0, kernel_.CreateWithDictionary("admin_db", "admin_dict"));
  ASSERT_TRUE(Exists("open_dict"));
  auto client = Connected();
  auto superuser = Connected(true);

  // A name that is not there: the kernel's error and empty names.
  NxDatabaseNames names;
  names.physicalName = NxString("stale");
  EXPECT_LT(DeleteDb(*client, "no_such_db", names), 0);
  EXPECT_TRUE(names.physicalName.IsEmpty());
  EXPECT_TRUE(names.dictionaryName.IsEmpty());
  EXPECT_LT(DeleteDb(*superuser, "no_such_db", names), 0);

  // Open by a client: the kernel keeps it.
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, OpenDb(*client, opened, "open_dict"));
  EXPECT_LT(DeleteDb(*superuser, "open_dict", names), 0);
  EXPECT_TRUE(Exists("open_dict"));
  NxDatabaseIdRequest close;
  close.databaseId = opened.databaseId;
  ASSERT_EQ(0, Ask(*client, NxSC_CLOSE_DATABASE, close));

  // Closed and without a login: a client deletes it, and so does the
  // superuser.
  EXPECT_GE(DeleteDb(*client, "open_dict", names), 0);
  EXPECT_FALSE(Exists("open_dict"));
  EXPECT_GE(DeleteDb(*superuser, "admin_dict", names), 0);
  EXPECT_FALSE(Exists("admin_dict"));
}

// Registers a transaction with `flags` and `modelFlags` on a client of
// version `v`: the reply's return code and fields.
int RegisterWith(RawClient& client, u16 v, u32 flags, u32 modelFlags,
                 NxRegisterTransactionReply& reply) {
  NxRegisterTransactionRequest request;
  request.transactionFlags = flags;
  request.modelFlags = modelFlags;
  request.defaultLockMode = 1;
  request.defaultWatchMode = 1;
  u32 job = 0;
  const int sent = client.Send(NxSC_REGISTER_TRANSACTION, job, [&](NxNixoComJob* j) {
    return NxPutPayload(j, request, v);
  });
  if (sent < 0) return sent;
  Bytes body;
  const int rc = client.Receive(job, [&](NxNixoComJob* j) {
    body.resize(j->Job()->BodyLength());
    return body.empty() ? 0 : j->GetData(body.data(), static_cast<u32>(body.size()));
  });
  JobPair read(v);
  EXPECT_EQ(0, NxGetPayload(&read.ReaderOf(body), reply, v, modelFlags));
  // Every byte of the reply is one of its fields, in their order.
  JobPair written(v);
  EXPECT_EQ(0, NxPutPayload(&written.W(), reply, v, modelFlags));
  EXPECT_EQ(written.Body(), body);
  return rc;
}

// Registers a transaction on the client's open database: the reply's
// return code; `id` the transaction's.
int RegisterTxn(RawClient& client, u32& id) {
  NxRegisterTransactionReply reply;
  const int rc =
      RegisterWith(client, kV, 0, NxMODEL_DEFAULT_LOCK | NxMODEL_DEFAULT_WATCH, reply);
  id = reply.transactionId;
  return rc;
}

// A transaction request without fields in the transaction `id`.
int InTxn(RawClient& client, u16 code, u32 id) {
  return client.Request(code, [](NxNixoComJob*) { return 0; }, NxSERVICE_CLIENT_PROCESS, 1, id);
}

// The transactions that clients hold on the asking client's database.
int Census(RawClient& client) {
  NxShortPayload count;
  count.value = -1;
  u32 id = 0;
  if (client.Send(NxSC_GET_NUMBER_OF_CLIENTS, id, [](NxNixoComJob*) { return 0; }) < 0) return -1;
  if (client.Receive(id, [&](NxNixoComJob* job) { return NxGetPayload(job, count, kV); }) < 0) {
    return -1;
  }
  return count.value;
}

TEST_F(ClientAccess, AClientsTransactionsAreItsOwnAndEndWithItsDeregistrationOrItsGoing) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  auto other = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, OpenDb(*other, opened));
  u32 kept = 0;
  ASSERT_EQ(0, RegisterTxn(*other, kept));
  EXPECT_NE(0u, kept);
  EXPECT_EQ(1, Census(*other));

  // The server's count of live client transactions.
  auto live = [] { return Statistics()->Value(NX_STAT_TRANSACTIONS); };
  const i32 before = live();
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "connection cut" : "client gone");
    NxOpenDatabaseReply mine;
    {
      auto client = Connected();
      ASSERT_EQ(0, OpenDb(*client, mine));
      u32 first = 0;
      u32 second = 0;
      ASSERT_EQ(0, RegisterTxn(*client, first));
      ASSERT_EQ(0, RegisterTxn(*client, second));
      EXPECT_NE(first, second);
      EXPECT_NE(kept, first);
      EXPECT_EQ(3, Census(*other));
      // Neither client reaches the other's transaction, whatever id it
      // sends; the transaction stays.
      for (const u16 code : {NxSC_BEGIN_TRANSACTION, NxSC_COMMIT_TRANSACTION,
                             NxSC_ABORT_TRANSACTION, NxSC_PREPARE_TRANSACTION}) {
        EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, InTxn(*client, code, kept)) << code;
      }
      EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE,
                InTxn(*other, NxSC_DEREGISTER_TRANSACTION, first));
      EXPECT_EQ(3, Census(*other));
      EXPECT_EQ(before + 2, live());
      EXPECT_EQ(2u, NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(mine.databaseId)));
      if (cut) client->pipe->ForceClose();
    }
    // Both of the going client's transactions end, and its database entry
    // is closed.
    EXPECT_TRUE(WaitUntil([&] { return Census(*other) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return live() == before; }));
    EXPECT_TRUE(WaitUntil([&] {
      return NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(mine.databaseId)) == 1;
    }));
  }

  // The open mode changes for the open database only.
  NxChangeOpenModeRequest mode;
  mode.databaseId = static_cast<i16>(opened.databaseId + 1);
  mode.openMode = 1;
  EXPECT_EQ(ERR_NX_NO_DATABASE, Ask(*other, NxSC_CHANGE_OPEN_MODE, mode));
  mode.databaseId = opened.databaseId;
  EXPECT_EQ(0, Ask(*other, NxSC_CHANGE_OPEN_MODE, mode));
  mode.openMode = 2;
  EXPECT_EQ(0, Ask(*other, NxSC_CHANGE_OPEN_MODE, mode));

  // A dictionary's transaction does not begin; a commit reads its
  // consistent reads and answers with the commit's error details.
  EXPECT_EQ(ERR_NX_ILLEGAL_USE, InTxn(*other, NxSC_BEGIN_TRANSACTION, kept));
  NxCommitRequest commit;
  commit.consistentReads.resize(2);
  u32 job = 0;
  ASSERT_EQ(0, other->Send(NxSC_COMMIT_TRANSACTION, job,
                           [&](NxNixoComJob* j) { return NxPutPayload(j, commit, kV); },
                           NxSERVICE_CLIENT_PROCESS, 1, kept));
  NxCommitReply committed;
  int detailsRead = 1;
  const int commitRc = other->Receive(job, [&](NxNixoComJob* j) {
    detailsRead = NxGetPayload(j, committed, kV);
    return detailsRead;
  });
  EXPECT_NE(ERR_NX_TRANSACTION_NO_RESOURCE, commitRc);
  EXPECT_EQ(0, detailsRead);
  EXPECT_EQ(1, Census(*other));

  // Deregistered, the transaction is gone: its id no longer reaches it.
  EXPECT_EQ(0, InTxn(*other, NxSC_DEREGISTER_TRANSACTION, kept));
  EXPECT_EQ(0, Census(*other));
  EXPECT_EQ(before - 1, live());
  EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, InTxn(*other, NxSC_ABORT_TRANSACTION, kept));
  // Without an open database nothing is registered.
  NxDatabaseIdRequest close;
  close.databaseId = opened.databaseId;
  ASSERT_EQ(0, Ask(*other, NxSC_CLOSE_DATABASE, close));
  u32 none = 7;
  EXPECT_EQ(ERR_NX_NO_DATABASE, RegisterTxn(*other, none));
  EXPECT_EQ(ERR_NX_NO_DATABASE, Ask(*other, NxSC_CHANGE_OPEN_MODE, mode));
  EXPECT_EQ(0u, none);
}

TEST_F(ClientAccess, PropertiesOfAnOpenDatabase) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, OpenDb(*client, opened));
  auto ask = [&](u32 code, i8 type, u32 count, const std::vector<u8>& elements, Bytes& back,
                 NxPropertiesHead& head) {
    u32 id = 0;
    const int sent = client->Send(NxSC_PROPERTIES, id, [&](NxNixoComJob* job) {
      NxPropertiesHead h;
      h.propertyCode = code;
      h.count = count;
      h.elementType = type;
      int rc = NxPutPayload(job, h, kV);
      if (rc == 0 && !elements.empty()) {
        rc = job->PutData(elements.data(), static_cast<u32>(elements.size()));
      }
      return rc;
    });
    if (sent < 0) return sent;
    return client->Receive(id, [&](NxNixoComJob* job) {
      int rc = NxGetPayload(job, head, kV, false);
      back.resize(job->Job()->BodyLength());
      if (rc == 0 && !back.empty()) rc = job->GetData(back.data(), static_cast<u32>(back.size()));
      return rc;
    });
  };
  const std::vector<u8> three = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  Bytes back;
  NxPropertiesHead head;
  EXPECT_EQ(0, ask(0x1071, NxU4B_T, 3, three, back, head));
  EXPECT_EQ(3u, head.count);
  EXPECT_EQ(NxU4B_T, head.elementType);
  EXPECT_EQ(three, back);
  // The other codes answer no set.
  const Bytes oneString = [] {
    JobPair p(kV);
    NxString name("idx");
    EXPECT_EQ(0, p.W().PutData(&name, NxSTRING_T, 1));
    return p.Body();
  }();
  EXPECT_EQ(ERR_NX_ILLEGAL_USE, ask(0x1072, NxSTRING_T, 1, oneString, back, head));
  EXPECT_EQ(0u, head.count);
  EXPECT_EQ(0, head.elementType);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, ask(0x1099, NxU4B_T, 3, three, back, head));
  EXPECT_EQ(0u, head.count);
}

// The server and its clients over TLS.
class ClientAccessOverTls : public ClientAccess {
 protected:
  nxtest::TempDir tlsDir_;
  sectest::TlsFiles files_{tlsDir_.path()};
  nxtest::TlsTransport tls_{files_};
};

TEST_F(ClientAccessOverTls, TheInBandChannelIsRefusedAndNothingIsLoaded) {
  SetKey("useSecurity", "xorsec");
  const std::vector<std::string> section = {"servers", "nxserver", "securities", "xorsec", ""};
  SetKey("module", "NotLoadedOverTls", section);
  SetKey("type", "COMM-XOR", section);
  SetKey("mandatory", "1", section);
  auto client = Connected(true);
  NxSecureChannelPayload ask;
  ask.descriptor.type = NxString("COMM-XOR");
  NxSecureChannelPayload settled;
  EXPECT_EQ(ERR_NX_SECURE_COMMUNICATION_IS_ALREADY_STARTED,
            AskPayload(*client, NxSC_START_SECURE_COMMUNICATION, ask, settled));
  const std::string module = NxEncryptionFactory::ModuleNameFor(NxString("NotLoadedOverTls"));
  EXPECT_EQ(nullptr, (*NxBase::NIXO())->dllManager->GetLoadable(module));
  // Mandatory security is met by TLS: the access table is served.
  for (const Probe& probe : AccessTable()) {
    SCOPED_TRACE(probe.name);
    EXPECT_NE(ERR_NX_NO_PERMISSION, client->Request(probe.code, probe.put));
  }
  EXPECT_EQ(client->Echo("inside TLS"), "inside TLS");
}

class ClientAccessConcurrent : public ClientAccess {};

TEST_F(ClientAccessConcurrent, AClientsWorkerCountIsCapped) {
  auto client = Connected();
  ASSERT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == 1; }));
  EXPECT_EQ(client->AdjustThreads(300), 32);
  EXPECT_EQ(client->Echo("grow"), "grow");
  EXPECT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == 32; }));
  EXPECT_EQ(client->AdjustThreads(-300), 1);
  // One worker ends after each job until one is left, which keeps serving.
  for (int i = 0; i < 64 && running_->WorkersOfOnlyClient() > 1; ++i) {
    EXPECT_EQ(client->Echo("shrink"), "shrink");
  }
  EXPECT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == 1; }));
  EXPECT_EQ(client->Echo("last"), "last");

  SetKey("maxClientWorkerThreads", "4");
  EXPECT_EQ(client->AdjustThreads(300), 4);
  EXPECT_EQ(client->AdjustThreads(-300), 1);
}

// Workers of one client open and close at once: one open and one close
// win, and the table holds the database once until the close.
// With every worker number of a connection in use a new worker has none:
// it ends at its first job and the requested count drops back; once the
// numbers are given back a worker starts again.
TEST_F(ClientAccessConcurrent, AWorkerWithoutANumberEndsAtItsFirstJob) {
  auto client = Connected();
  ASSERT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == 1; }));
  NxClient* served = nullptr;
  {
    NxServerLock lock(running_->server.get(), "test");
    served = dynamic_cast<NxClient*>(running_->server->GetFirstProcess());
  }
  ASSERT_NE(served, nullptr);
  std::vector<u32> taken;
  for (u32 id = served->GetThreadId(); id != NxNO_THREAD_ID; id = served->GetThreadId()) {
    taken.push_back(id);
    ASSERT_LT(taken.size(), 0x10000u);
  }
  EXPECT_EQ(0xFFFEu, taken.back());  // the first worker has 1
  EXPECT_EQ(2, client->AdjustThreads(1));
  ASSERT_TRUE(WaitUntil([&] { return served->RequestedThreadCount() == 1; }));
  EXPECT_EQ(client->Echo("still"), "still");
  EXPECT_EQ(1, running_->WorkersOfOnlyClient());

  for (auto it = taken.rbegin(); it != taken.rend(); ++it) served->UngetThreadId(*it);
  EXPECT_EQ(2, client->AdjustThreads(1));
  EXPECT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == 2; }));
  EXPECT_EQ(client->Echo("two"), "two");
}

TEST_F(ClientAccessConcurrent, OneOfAClientsConcurrentOpensAndClosesWins) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  auto client = Connected();
  constexpr int kWorkers = 4;
  EXPECT_EQ(client->AdjustThreads(kWorkers - 1), kWorkers);
  ASSERT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == kWorkers; }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    NxOpenDatabaseRequest open;
    open.databaseName = NxString("real_dict");
    open.openMode = 2;
    open.openFlags = NxDBMGR_DICTIONARY;
    std::vector<u32> ids(kWorkers);
    for (u32& id : ids) {
      ASSERT_EQ(0, client->Send(NxSC_OPEN_DATABASE, id,
                                [&](NxNixoComJob* job) { return NxPutPayload(job, open, kV); }));
    }
    int opened = 0;
    i16 databaseId = -1;
    for (const u32 id : ids) {
      NxOpenDatabaseReply reply;
      const int rc =
          client->Receive(id, [&](NxNixoComJob* job) { return NxGetPayload(job, reply, kV); });
      if (rc == 0) {
        ++opened;
        databaseId = reply.databaseId;
      } else {
        EXPECT_EQ(ERR_NX_IS_OPENED, rc);
      }
    }
    ASSERT_EQ(1, opened);
    EXPECT_EQ(1u, NxMainServer::pdbmgr->GetOpenCount(databaseId));
    NxDatabaseIdRequest close;
    close.databaseId = databaseId;
    for (u32& id : ids) {
      ASSERT_EQ(0, client->Send(NxSC_CLOSE_DATABASE, id,
                                [&](NxNixoComJob* job) { return NxPutPayload(job, close, kV); }));
    }
    int closed = 0;
    for (const u32 id : ids) {
      const int rc = client->Receive(id, [](NxNixoComJob*) { return 0; });
      if (rc == 0) {
        ++closed;
      } else {
        EXPECT_EQ(ERR_NX_NO_DATABASE, rc);
      }
    }
    EXPECT_EQ(1, closed);
    EXPECT_EQ(0u, NxMainServer::pdbmgr->GetOpenCount(databaseId));
  }
}

}  // namespace

TEST_F(ClientAccessConcurrent, ADeregisteredTransactionEndsOnceWhenItsLastJobEnds) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  auto client = Connected();
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, OpenDb(*client, opened));
  EXPECT_EQ(client->AdjustThreads(3), 4);
  ASSERT_TRUE(WaitUntil([&] { return running_->WorkersOfOnlyClient() == 4; }));
  const i32 before = Statistics()->Value(NX_STAT_TRANSACTIONS);
  NxBlockPayload data;
  data.data = {1, 2, 3};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    u32 txn = 0;
    ASSERT_EQ(0, RegisterTxn(*client, txn));
    // Jobs in the transaction race its deregistration on four workers.
    std::vector<u32> jobs(3);
    for (u32& job : jobs) {
      ASSERT_EQ(0, client->Send(NxSC_ECHO, job,
                                [&](NxNixoComJob* j) { return NxPutPayload(j, data, kV); },
                                NxSERVICE_CLIENT_PROCESS, 1, txn));
    }
    u32 deregistration = 0;
    ASSERT_EQ(0, client->Send(NxSC_DEREGISTER_TRANSACTION, deregistration,
                              [](NxNixoComJob*) { return 0; }, NxSERVICE_CLIENT_PROCESS, 1, txn));
    for (u32 job : jobs) {
      const int rc = client->Receive(job, [](NxNixoComJob*) { return 0; });
      // A job that came after the end does not reach the transaction.
      EXPECT_TRUE(rc == 0 || rc == ERR_NX_TRANSACTION_NO_RESOURCE) << rc;
    }
    EXPECT_EQ(0, client->Receive(deregistration, [](NxNixoComJob*) { return 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Statistics()->Value(NX_STAT_TRANSACTIONS) == before; }));
    EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE, InTxn(*client, NxSC_ABORT_TRANSACTION, txn));
  }
}

namespace {

// The server's process of the only client connected, else none.
NxClient* OnlyClient(RunningServer& running) {
  NxServerLock lock(running.server.get(), "test");
  return dynamic_cast<NxClient*>(running.server->GetFirstProcess());
}

// The open access modes of the client transactions' resources on `base`.
std::vector<u16> ClientModes(NxBase* base) {
  std::vector<u16> modes;
  for (int i = 0;; ++i) {
    NxTransactionResource* resource = nullptr;
    if (base->GetTransactionResource(resource, i) < 0 || resource == nullptr) break;
    NxTransaction* owner = resource->GetOwner();
    if (owner != nullptr && owner->GetClient() != nullptr) modes.push_back(resource->GetOpenAccessMode());
  }
  return modes;
}

// The texts of the information events a dispatcher hands on.
class TextRecorder : public NxEventListener {
 public:
  explicit TextRecorder(std::shared_ptr<std::vector<std::string>> texts) : texts_(std::move(texts)) {}
  void Notify(const NxEvent* event) override { texts_->push_back(event->GetMessageText()); }

 private:
  std::shared_ptr<std::vector<std::string>> texts_;
};

}  // namespace

// One client with the dictionary "real_dict" open: its connection, the
// server's process of it and the server's handle of the database.
class ClientWithDatabase : public ClientAccess {
 protected:
  void SetUp() override {
    ClientAccess::SetUp();
    ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
    client_ = Connected();
    ASSERT_EQ(0, OpenDb(*client_, opened_));
    process_ = OnlyClient(*running_);
    ASSERT_NE(process_, nullptr);
    base_ = process_->CurrentBase();
    ASSERT_NE(base_, nullptr);
  }
  std::unique_ptr<RawClient> client_;
  NxOpenDatabaseReply opened_;
  NxClient* process_ = nullptr;
  NxBase* base_ = nullptr;
};

TEST_F(ClientWithDatabase, ARegistrationCarriesTheStampsAndOneRepairAtATime) {
  RawClient* client = client_.get();
  NxBase* base = base_;
  NxAdminStampData* stamps = base->GetAdmin()->GetAdminStampDataPtr();
  ASSERT_NE(stamps, nullptr);
  stamps->currentModifyStamp = NxDateTime(2026, 12, 18, 3, 4, 5);
  stamps->currentTid = 41;

  // The reply: the id, the database's current stamp, the start stamp the
  // model asks for (the next object id, so it grows), nothing more.
  const u32 model = NxMODEL_DEFAULT_LOCK | NxMODEL_DEFAULT_WATCH | NxMODEL_START_STAMP;
  NxRegisterTransactionReply first;
  ASSERT_EQ(0, RegisterWith(*client, kV, 0, model, first));
  EXPECT_NE(0u, first.transactionId);
  EXPECT_EQ(first.stampTime, stamps->currentModifyStamp);
  EXPECT_EQ(41u, first.stampCounter);
  EXPECT_NE(NxInt64(-1), first.startStamp);
  NxRegisterTransactionReply second;
  ASSERT_EQ(0, RegisterWith(*client, kV, 0, model | NxMODEL_TIME_STAMP_MS, second));
  EXPECT_GT(second.startStamp, first.startStamp);
  EXPECT_GT(second.timeStamp, NxInt64(0));

  // One repair transaction on a base while it is registered.
  NxRegisterTransactionReply repair;
  ASSERT_EQ(0, RegisterWith(*client, kV, 1, 0, repair));
  NxRegisterTransactionReply refused;
  refused.transactionId = 9;
  EXPECT_EQ(ERR_NX_MULTIPLE_REPAIR, RegisterWith(*client, kV, 1, 0, refused));
  EXPECT_EQ(0u, refused.transactionId);
  EXPECT_EQ(3, Census(*client));
  ASSERT_EQ(0, InTxn(*client, NxSC_DEREGISTER_TRANSACTION, repair.transactionId));
  EXPECT_EQ(0, RegisterWith(*client, kV, 1, 0, repair));
  EXPECT_EQ(3, Census(*client));
}

TEST_F(ClientAccess, AnOlderClientsRegistrationCarriesNoStartStamp) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  SetKey("useGeneratedServiceId", "1", {""});
  auto client = Client();
  nxtest::ConnectFields ask;
  ask.version = 0x952;
  ask.timeout = 0xFFFFFFFFu;
  ASSERT_EQ(0, client->Connect(ask).rc);
  // The client speaks its own version from now on.
  client->comm->SetPartnersProtocol(0x952);
  // Without a database nothing registers; the reply holds the id and the
  // stamp only, whatever the model asks.
  NxRegisterTransactionReply reply;
  reply.startStamp = NxInt64(-7);
  EXPECT_EQ(ERR_NX_NO_DATABASE, RegisterWith(*client, 0x952, 0,
                                             NxMODEL_START_STAMP | NxMODEL_TIME_STAMP_MS, reply));
  EXPECT_EQ(0u, reply.transactionId);
  EXPECT_EQ(NxInt64(-7), reply.startStamp);
}

TEST_F(ClientWithDatabase, AnOpenModeChangeReachesTheTransactionsAndTellsOfTheClusteringMode) {
  RawClient* client = client_.get();
  NxBase* base = base_;
  const NxOpenDatabaseReply& opened = opened_;
  auto texts = std::make_shared<std::vector<std::string>>();
  ASSERT_EQ(0, base->GetAdmin()->GetOwnDispatcher()->RegisterListener(
                   NxEVENT_INFORMATION, 0, new TextRecorder(texts)));
  u32 first = 0;
  u32 second = 0;
  ASSERT_EQ(0, RegisterTxn(*client, first));
  ASSERT_EQ(0, RegisterTxn(*client, second));

  NxChangeOpenModeRequest mode;
  mode.databaseId = opened.databaseId;
  mode.openMode = 1;
  ASSERT_EQ(0, Ask(*client, NxSC_CHANGE_OPEN_MODE, mode));
  EXPECT_EQ((std::vector<u16>{1, 1}), ClientModes(base));
  // The clustering mode stayed: nothing is told.
  EXPECT_TRUE(texts->empty());
  // Configured off for the database: the change says so once.
  SetKey("storageClusteringPattern", "none", {"databases", "real_dict", ""});
  mode.openMode = 2;
  ASSERT_EQ(0, Ask(*client, NxSC_CHANGE_OPEN_MODE, mode));
  EXPECT_EQ((std::vector<u16>{2, 2}), ClientModes(base));
  EXPECT_EQ((std::vector<std::string>{"Change storage clustering mode to disable by ChangeOpenMode."}),
            *texts);
}

TEST_F(ClientAccess, FetchSurrogatesOpensOnlyForItselfAndLeavesNothingOpen) {
  ASSERT_EQ(0, kernel_.CreateWithDictionary("real_db", "real_dict"));
  auto client = Connected();
  NxClient* process = OnlyClient(*running_);
  ASSERT_NE(process, nullptr);

  // Nothing asked for: nothing opened.
  NxObjId block;
  EXPECT_EQ(0, process->FetchSurrogates(NxString("real_dict"), block, 0));
  EXPECT_EQ(nullptr, process->GetClientDBEntry());
  // A database that cannot be opened: its error, nothing left open.
  EXPECT_LT(process->FetchSurrogates(NxString("no_such_db"), block, 10), 0);
  EXPECT_EQ(nullptr, process->GetClientDBEntry());

  // The client's own database stays open and the fetch is refused.
  NxOpenDatabaseReply opened;
  ASSERT_EQ(0, OpenDb(*client, opened));
  EXPECT_EQ(ERR_NX_IS_OPENED, process->FetchSurrogates(NxString("real_dict"), block, 10));
  NxClientDBEntry* entry = process->GetClientDBEntry();
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(opened.databaseId, entry->id);
  EXPECT_EQ(1u, NxMainServer::pdbmgr->GetOpenCount(static_cast<short>(opened.databaseId)));
  EXPECT_EQ(0, process->FetchSurrogates(NxString("real_dict"), block, 0));
  EXPECT_EQ(entry, process->GetClientDBEntry());
}

TEST_F(ClientWithDatabase, TheTransactionRequestsWithoutFieldsAreAnsweredWithoutFields) {
  RawClient* client = client_.get();
  u32 txn = 0;
  ASSERT_EQ(0, RegisterTxn(*client, txn));
  struct Case {
    const char* name;
    u16 code;
    int answer;  // on a dictionary's transaction
  };
  const Case cases[] = {
      {"Begin", NxSC_BEGIN_TRANSACTION, ERR_NX_ILLEGAL_USE},
      {"Prepare", NxSC_PREPARE_TRANSACTION, 1},
      {"Abort", NxSC_ABORT_TRANSACTION, 1},
      {"Deregister", NxSC_DEREGISTER_TRANSACTION, 0},
      {"Abort after Deregister", NxSC_ABORT_TRANSACTION, ERR_NX_TRANSACTION_NO_RESOURCE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 job = 0;
    ASSERT_EQ(0, client->Send(c.code, job, [](NxNixoComJob*) { return 0; },
                              NxSERVICE_CLIENT_PROCESS, 1, txn));
    u32 body = 99;
    const int rc = client->Receive(job, [&](NxNixoComJob* j) {
      body = j->Job()->BodyLength();
      return 0;
    });
    if (c.answer == 1) {
      EXPECT_NE(ERR_NX_TRANSACTION_NO_RESOURCE, rc);
    } else {
      EXPECT_EQ(c.answer, rc);
    }
    EXPECT_EQ(0u, body);
  }
}

namespace {

// Stands in for a kernel run on the server: reports the steps 0 to 100
// that fall on the run's pending rate, and stops with ERR_NX_BREAK on a
// non-zero answer, as the kernel's walks do.
int ReportEveryRateSteps(NxBase& base, const NxMaintenanceRequest&) {
  NxExcept* receiver = base.GetExcept();
  const NxExcMgr* manager = base.GetExcMgr(1);
  if (receiver == nullptr || manager == nullptr) return ERR_NX_NOT_IMPL;
  const int rate = manager->GetActionPendingRate();
  (void)receiver->ActionStarting();
  int rc = 0;
  for (int step = 0; step <= 100 && rc == 0 && rate > 0; ++step) {
    if (step % rate == 0 && receiver->ActionPending(static_cast<short>(step)) != 0) {
      rc = ERR_NX_BREAK;
    }
  }
  (void)receiver->ActionTerminated();
  return rc;
}

// The client's application: every progress value, answered with cancel
// from `cancelFrom` on.
struct ProgressApplication : NxActionCallback {
  int ActionPending(int value) override {
    seen.push_back(value);
    return value >= cancelFrom ? NxACTION_CANCELLED : 0;
  }
  int cancelFrom = 1000;
  std::vector<int> seen;
};

// Hands each event the client meets while it waits for a reply to the
// client's receiver, as the database's dispatcher does.
struct ToReceiver : NxEventDispatcher {
  explicit ToReceiver(NxClientExcept* r) : receiver(r) {}
  int Execute(NxNixoComJob*& job) override {
    int result = 0;
    (void)receiver->Serve(nullptr, job, result);
    return 0;
  }
  NxClientExcept* receiver;
};

struct StandInRun {
  StandInRun() { NxClient::SetMaintenanceRun(&ReportEveryRateSteps); }
  ~StandInRun() { NxClient::SetMaintenanceRun(nullptr); }
};

}  // namespace

TEST_F(ClientAccess, AMaintenanceRunReportsProgressAtTheClientsRateAndACancelEndsIt) {
  auto client = Connected();
  NxBase clientBase;
  ProgressApplication app;
  clientBase.GetThisExcMgr()->SetActionCallback(&app);
  NxClientExcept receiver(&clientBase);
  ToReceiver dispatcher(&receiver);
  client->comm->SetEventDispatcher(&dispatcher);
  const StandInRun standIn;

  auto update = [&](u32 rate) {
    NxMaintenanceRequest request;
    request.code = NxSC_UPDATE_DATABASE;
    request.databaseName = NxString("db");
    request.pendingRate = rate;
    NxDatabaseNames names;
    clientBase.GetThisExcMgr()->SetLastPendingAnswer(0);
    app.seen.clear();
    return AskPayload(*client, NxSC_UPDATE_DATABASE, request, names);
  };
  struct Case {
    u32 rate;
    std::vector<int> progress;
  };
  const Case cases[] = {
      {25, {0, 25, 50, 75, 100}},
      {40, {0, 40, 80}},
      {0, {}},  // a client without a progress callback hears nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(0, update(c.rate));
    EXPECT_EQ(c.progress, app.seen);
  }

  // A cancel from the application ends the run with a break, answered;
  // the server stops reporting and serves the next request.
  app.cancelFrom = 25;
  EXPECT_EQ(ERR_NX_BREAK, update(25));
  ASSERT_FALSE(app.seen.empty());
  EXPECT_GE(app.seen.back(), 25);
  EXPECT_LT(app.seen.back(), 100) << "the run went on after the cancel";
  EXPECT_EQ("after", client->Echo("after"));
  app.cancelFrom = 1000;
  EXPECT_EQ(0, update(50));
  EXPECT_EQ((std::vector<int>{0, 50, 100}), app.seen);
  client->comm->SetEventDispatcher(nullptr);
}
