// Malformed requests against the running server program, sent as raw
// jobs: headers that are no job header, counts past the body, codes and
// ids the server does not know, another client's transaction and cursor,
// requests before Connect, a connection cut in the middle of a job. Each
// is answered with its code or ends only its own connection; a watching
// client with a database open and a transaction begun is served between
// every two cases, and the program is still running at the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_job.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/item_records.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/request_fields.h"
#include "clientserver/test/server_process.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::Fields;
using nxtest::Put;
using nxtest::RawClient;
using nxtest::Then;

constexpr u16 kV = 0x1103;
constexpr i16 kExtent = -2;  // a cursor over the class extent
constexpr u32 kItems = 4;
// A cursor's seek modes on the wire (the kernel's NxSTART and NxCURRENT).
constexpr u16 kSeekStart = 0;
constexpr u16 kSeekCurrent = 1;

// What a raw job's header becomes before it is sent: the whole message
// (header and body) and its size, changed in place.
using Spoil = std::function<void(std::vector<u8>& message)>;

u32 U32At(const std::vector<u8>& m, size_t at) {
  return static_cast<u32>(m[at]) | static_cast<u32>(m[at + 1]) << 8 |
         static_cast<u32>(m[at + 2]) << 16 | static_cast<u32>(m[at + 3]) << 24;
}
void SetU32(std::vector<u8>& m, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<u8>(v >> (8 * i));
}

class ServedHostile : public ::testing::Test {
 protected:
  ServedHostile() : types_(NxRECENT_TMGR_VERSION) {}
  void SetUp() override {
    const std::string config =
        dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                     NX_CLIENTSERVER_MODULE_DIR));
    const std::string database = Path("items_db");
    const std::string classFile = Path("class.txt");
    ASSERT_EQ(0, nxtest::InChild([&] {
      std::vector<nxtest::ItemRecord> made;
      if (nxtest::MakeItemsDatabase(config, database, kItems, made) != 0) return 1;
      FILE* out = std::fopen(classFile.c_str(), "w");
      if (out == nullptr) return 2;
      std::fprintf(out, "%d", static_cast<int>(made.front().ref.clid.classNumber));
      return std::fclose(out) == 0 ? 0 : 3;
    }));
    itemClass_ = std::stoi(dir_.Read("class.txt"));
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = nxtest::ServerProgramOn(NX_SERVER_PROGRAM, dir_.path(), NX_CLIENTSERVER_MODULE_DIR);
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // A client on the server's port, connected unless `connect` is false.
  std::unique_ptr<RawClient> Client(bool connect = true) {
    auto client = std::make_unique<RawClient>(&types_, server_->port);
    EXPECT_EQ(0, client->rc);
    if (connect && client->rc == 0) {
      EXPECT_EQ(0, client->ConnectPlainly());
    }
    return client;
  }

  // A client with the items' database open, its administration and Item's
  // bucket found, a transaction registered and begun, and a cursor over
  // Item's extent made in it; any id is 0 when its step failed.
  struct Session {
    std::unique_ptr<RawClient> client;
    u64 admin = 0;
    u64 bucket = 0;
    u64 cursor = 0;
    u32 txn = 0;
  };
  Session Open() {
    Session s;
    s.client = Client();
    NxOpenDatabaseRequest open;
    open.databaseName = NxString(Path("items_db").c_str());
    open.openMode = 2;
    NxOpenDatabaseReply opened;
    EXPECT_EQ(0, nxtest::AskPayload(*s.client, NxSC_OPEN_DATABASE, open, opened, kV))
        << server_->Output();
    s.admin = nxtest::AdminIdOf(*s.client);
    char name[32];
    std::snprintf(name, sizeof name, "%05d.idx", itemClass_);
    s.bucket = Registered(*s.client, NxSERVICE_BUCKET, name);
    NxRegisterTransactionRequest request;
    NxRegisterTransactionReply registered;
    u32 id = 0;
    EXPECT_EQ(0, s.client->Send(NxSC_REGISTER_TRANSACTION, id,
                                [&](NxNixoComJob* j) { return NxPutPayload(j, request, kV); }));
    EXPECT_EQ(0, s.client->Receive(id, [&](NxNixoComJob* j) {
      return NxGetPayload(j, registered, kV, request.modelFlags);
    }));
    s.txn = registered.transactionId;
    // The answer is the level begun.
    EXPECT_EQ(1, s.client->Request(NxSC_BEGIN_TRANSACTION, [](NxNixoComJob*) { return 0; },
                                   NxSERVICE_CLIENT_PROCESS, 1, s.txn));
    EXPECT_EQ(0, Ask(*s.client, NxSERVICE_BUCKET, s.bucket, NxSC_CRUCREATE, Put(kExtent, Nx2B_T),
                     s.txn, [&](NxNixoComJob* job) { return job->GetData(&s.cursor, NxU8B_T, 1); }));
    EXPECT_NE(0u, s.admin);
    EXPECT_NE(0u, s.bucket);
    EXPECT_NE(0u, s.cursor);
    EXPECT_NE(0u, s.txn);
    return s;
  }

  // "Registering" of a served object of `kind` named `name`: its id.
  static u64 Registered(RawClient& client, u16 kind, const char* name) {
    u32 id = 0;
    EXPECT_EQ(0, client.Send(
                     NxSC_REGISTERING, id,
                     [&](NxNixoComJob* job) {
                       NxString text(name);
                       int r = job->PutData(&kind, NxU2B_T, 1);
                       if (r == 0) r = job->PutData(&text, NxSTRING_T, 1);
                       return r;
                     },
                     NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID));
    u64 object = 0;
    EXPECT_EQ(0, client.Receive(id, [&](NxNixoComJob* job) {
      return job->GetData(&object, NxU8B_T, 1);
    }));
    return object;
  }

  // A request to `object` of `kind` and its answer's code.
  static int Ask(RawClient& client, u16 kind, u64 object, u16 code, const Fields& fields,
                 u32 txn = 0, const Fields& get = [](NxNixoComJob*) { return 0; }) {
    u32 id = 0;
    const int sent = client.Send(code, id, fields, kind, object, txn);
    if (sent < 0) return sent;
    return client.Receive(id, get);
  }

  // An Echo of the client level as the system writes it, then `spoil`
  // changes its bytes, which go out as they are: the answer's code.
  int SendSpoiled(RawClient& client, const Spoil& spoil) {
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    int rc = client.comm->StartWriting(job, &id, 0, 0, 0);
    if (rc < 0) return rc;
    NxCommJob* raw = job->Job();
    raw->SetService(NxSERVICE_CLIENT_PROCESS, 1, NxSC_ECHO);
    const u32 length = 3;
    rc = job->PutData(&length, NxU4B_T, 1);
    if (rc == 0) rc = job->PutData("abc", length);
    if (rc == 0) rc = raw->WriteHeader(&types_, kV, 0, NxJOB_HEADER_LENGTH);
    if (rc == 0) {
      MemFile* data = raw->Data();
      std::vector<u8> message(data->GetPtr(0), data->GetPtr(0) + data->SizeGet());
      spoil(message);
      (void)data->SizeSet(static_cast<int>(message.size()));
      std::copy(message.begin(), message.end(), data->GetPtr(0));
      raw->SetStage(NxJOB_STAGE_IDLE);
      rc = client.pipe->Send(raw, 1);
    }
    client.comm->EndWriting(job);
    if (rc < 0) return rc;
    return client.Receive(id, [](NxNixoComJob*) { return 0; });
  }

  // The watching client is served: an Echo, and a step of its cursor in
  // its transaction.
  static void ExpectServed(Session& watcher, const std::string& after) {
    EXPECT_EQ("watching", watcher.client->Echo("watching")) << "after " << after;
    NxRef ref;
    EXPECT_EQ(0, Ask(*watcher.client, NxSERVICE_BUCKET, watcher.bucket, NxSC_SEEK_RD,
                     Then({Put(watcher.cursor, NxU8B_T), Put(static_cast<i32>(0), NxINT_T),
                           Put(kSeekStart, NxU2B_T), Put(static_cast<u32>(0), NxU4B_T),
                           Put(static_cast<i8>(0), NxCHAR_T), Put(static_cast<u16>(0), NxU2B_T)}),
                     watcher.txn, [&](NxNixoComJob* job) { return job->GetData(&ref, NxREF_T, 1); }))
        << "after " << after;
  }

  nxtest::TempDir dir_;
  NxTypeMgr types_;
  int itemClass_ = 0;
  std::unique_ptr<nxtest::TransportRunning> transport_;
  std::unique_ptr<nxtest::PlainTransport> plain_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

// Headers that are no job header: each is answered -2503 on the same
// connection, which goes on to serve the next request.
TEST_F(ServedHostile, HeadersThatAreNoJobHeaderAreAnsweredAndTheConnectionServesOn) {
  Session watcher = Open();
  auto client = Client();
  const struct {
    const char* what;
    Spoil spoil;
  } cases[] = {
      {"an unknown magic", [](std::vector<u8>& m) { m[0] = 0x34, m[1] = 0x12; }},
      {"the older form's magic from a partner of 0x1100 on",
       [](std::vector<u8>& m) { m[0] = 0xCE, m[1] = 0xFA; }},
      {"a total length below the header's",
       [](std::vector<u8>& m) { SetU32(m, 4, NxJOB_HEADER_LENGTH - 1); }},
      {"a total length of zero", [](std::vector<u8>& m) { SetU32(m, 4, 0); }},
      {"a total length beyond the bytes sent",
       [](std::vector<u8>& m) { SetU32(m, 4, U32At(m, 4) + 1); }},
      {"a total length near 4 GB", [](std::vector<u8>& m) { SetU32(m, 4, 0xFFFFFFF0u); }},
      {"fewer bytes than a header", [](std::vector<u8>& m) { m.resize(12); }},
      {"no bytes at all", [](std::vector<u8>& m) { m.clear(); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ERR_NXC_PROTOCOL, SendSpoiled(*client, c.spoil)) << c.what;
    EXPECT_EQ("same connection", client->Echo("same connection")) << "after " << c.what;
    ExpectServed(watcher, c.what);
  }
}

// Requests a server reads to their end: unknown codes at every level,
// ids it never handed out, counts past the body, and what belongs to
// another client. Each is answered with its code; nothing of the other
// client changes.
TEST_F(ServedHostile, UnknownCodesIdsAndCountsAreAnsweredWithTheirCodes) {
  Session watcher = Open();
  Session other = Open();
  const u64 cursor = watcher.cursor;
  const u64 bucket = other.bucket;
  const Fields none = [](NxNixoComJob*) { return 0; };
  const Fields hugeCount = Put(static_cast<u32>(0xFFFFFFF0u), NxU4B_T);
  const Fields seek = Then({Put(static_cast<i32>(1), NxINT_T), Put(kSeekCurrent, NxU2B_T),
                            Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<i8>(0), NxCHAR_T),
                            Put(static_cast<u16>(0), NxU2B_T)});
  const struct {
    const char* what;
    u16 kind;
    u64 object;
    u16 code;
    Fields fields;
    bool inTransaction;  // the other client's own transaction
    int answer;
  } cases[] = {
      {"an unknown client-level code", NxSERVICE_CLIENT_PROCESS, 1, 0x10FE, none, false,
       ERR_NXC_NO_SERVICE},
      {"an unknown administration code", NxSERVICE_ADMIN, other.admin, 0x30FE, none, false,
       ERR_NXC_NO_SERVICE},
      {"an unknown bucket code", NxSERVICE_BUCKET, bucket, 0x40FE, none, true, ERR_NXC_NO_SERVICE},
      // Object 1 of any kind but the client's own is the registry.
      {"an unknown object kind", 0xAAF0, 1, NxSC_ECHO, none, false, ERR_NXC_NO_SERVICE},
      {"a registry request of another code", NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID,
       NxSC_GET_VERSIONS, none, false, ERR_NXC_NO_SERVICE},
      {"a registry look-up without its name", NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID,
       NxSC_REGISTERING, Put(NxSERVICE_BUCKET, NxU2B_T), false, ERR_NXC_PROTOCOL},
      {"an administration id never handed out", NxSERVICE_ADMIN, 0x7FFF0001u, NxSC_GET_VERSIONS, none,
       false, ERR_NXC_NO_SERVICE},
      {"a bucket id never handed out", NxSERVICE_BUCKET, 0x7FFF0002u, NxSC_CRUCREATE,
       Put(kExtent, Nx2B_T), true, ERR_NXC_NO_SERVICE},
      // Another client's cursor is answered as one that does not exist.
      {"a cursor id never handed out", NxSERVICE_BUCKET, bucket, NxSC_SEEK_RD,
       Then({Put(static_cast<u64>(0x7FFF0003u), NxU8B_T), seek}), true, ERR_NXC_NO_SERVICE},
      {"another client's cursor", NxSERVICE_BUCKET, bucket, NxSC_SEEK_RD,
       Then({Put(cursor, NxU8B_T), seek}), true, ERR_NXC_NO_SERVICE},
      {"an echo's length past the body", NxSERVICE_CLIENT_PROCESS, 1, NxSC_ECHO, hugeCount, false,
       ERR_NXC_DATA_LOST},
      {"client names cut to one byte", NxSERVICE_CLIENT_PROCESS, 1, NxSC_GET_CLIENTNAMES,
       Put(static_cast<u8>(1), NxU1B_T), false, ERR_NXC_DATA_LOST},
      {"a property count past the body", NxSERVICE_CLIENT_PROCESS, 1, NxSC_PROPERTIES,
       Then({Put(static_cast<u32>(0x1071), NxU4B_T), hugeCount, Put(static_cast<i8>(NxU4B_T), NxCHAR_T)}),
       false, ERR_NXC_DATA_LOST},
      {"a synchronisation's count past the body", NxSERVICE_ADMIN, other.admin, NxSC_ADMIN_SYNC,
       Put(static_cast<i32>(0x7FFFFFF0), NxINT_T), true, ERR_NXC_DATA_LOST},
      {"a transmission's count past the body", NxSERVICE_ADMIN, other.admin, NxSC_TRANSMIT_COLLECTION,
       Then({hugeCount, hugeCount, hugeCount}), true, ERR_NXC_DATA_LOST},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer, Ask(*other.client, c.kind, c.object, c.code, c.fields,
                            c.inTransaction ? other.txn : 0))
        << c.what;
    ExpectServed(watcher, c.what);
    ExpectServed(other, c.what);
  }
  // The watcher's transaction is its own: named by the other client it is
  // unknown there, and the watcher's transaction goes on.
  EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE,
            Ask(*other.client, NxSERVICE_ADMIN, other.admin, NxSC_GET_VERSIONS, none, watcher.txn));
  EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE,
            other.client->Request(NxSC_COMMIT_TRANSACTION, none, NxSERVICE_CLIENT_PROCESS, 1,
                                  watcher.txn));
  ExpectServed(watcher, "another client's transaction id");
}

// Before its Connect a connection is answered -2308 for every request
// but Connect; the Connect then succeeds on the same connection.
TEST_F(ServedHostile, RequestsBeforeConnectAreRefusedAndConnectStillSucceeds) {
  Session watcher = Open();
  auto early = Client(false);
  const Fields none = [](NxNixoComJob*) { return 0; };
  NxOpenDatabaseRequest open;
  open.databaseName = NxString(Path("items_db").c_str());
  open.openMode = 2;
  const struct {
    const char* what;
    u16 kind;
    u16 code;
    Fields fields;
  } cases[] = {
      {"an echo", NxSERVICE_CLIENT_PROCESS, NxSC_ECHO, Put(static_cast<u32>(0), NxU4B_T)},
      {"an open", NxSERVICE_CLIENT_PROCESS, NxSC_OPEN_DATABASE,
       [&](NxNixoComJob* job) { return NxPutPayload(job, open, kV); }},
      {"a registration", NxSERVICE_CLIENT_PROCESS, NxSC_REGISTER_TRANSACTION, none},
      {"an unknown code", NxSERVICE_CLIENT_PROCESS, 0x10FE, none},
      {"a registry look-up", NxSERVICE_REGISTRATION, NxSC_REGISTERING,
       Then({Put(NxSERVICE_ADMIN, NxU2B_T), Put(NxString(""), NxSTRING_T)})},
  };
  for (const auto& c : cases) {
    const u64 object = c.kind == NxSERVICE_REGISTRATION ? NxREGISTRATION_SERVICE_ID : 1;
    EXPECT_EQ(ERR_NX_NOT_LOGGED_IN, Ask(*early, c.kind, object, c.code, c.fields)) << c.what;
    ExpectServed(watcher, c.what);
  }
  EXPECT_EQ(0, early->ConnectPlainly());
  EXPECT_EQ("connected", early->Echo("connected"));
}

// A connection that ends in the middle of a job, or that sends bytes of
// no pipe at all, ends alone: the watcher is served, and a new client
// connects, opens the database and reads it.
TEST_F(ServedHostile, AConnectionCutInTheMiddleOfAJobEndsOnlyItself) {
  Session watcher = Open();
  {
    // A job of 64 MB, of which the transport has sent a part when the
    // connection is forced closed (the transport owns a job it sends
    // without waiting, and deletes it).
    auto client = Client();
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    ASSERT_EQ(0, client->comm->StartWriting(job, &id, 0, 0, 0));
    job->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, NxSC_ECHO);
    const std::vector<u8> bytes(64u << 20, 0x5A);
    const u32 length = static_cast<u32>(bytes.size());
    ASSERT_EQ(0, job->PutData(&length, NxU4B_T, 1));
    ASSERT_EQ(0, job->PutData(bytes.data(), length));
    job->Job()->SetFlags(static_cast<u16>(job->Job()->Flags() | NX_JOB_SELF_DELETING));
    EXPECT_EQ(0, client->comm->WriteMessage(job, 0, &id));
    (void)client->pipe->ForceClose();
  }
  ExpectServed(watcher, "a job cut by its connection's end");
  {
    // Bytes of no pipe at all, then the socket's end halfway.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u16>(std::stoi(server_->port)));
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const std::vector<u8> garbage(3000, 0xFF);
    EXPECT_EQ(static_cast<ssize_t>(garbage.size()), ::write(fd, garbage.data(), garbage.size()));
    ::close(fd);
  }
  ExpectServed(watcher, "bytes of no pipe");
  Session fresh = Open();
  ExpectServed(fresh, "a new client after the cut connections");
  EXPECT_TRUE(server_->Has("Running on service")) << server_->Output();
  EXPECT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
}

}  // namespace
