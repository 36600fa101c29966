// Helpers of the database server tests: a server console that keeps its
// text, a database server running its main loop on a thread of the test
// on a free loopback port pair, and a raw job client that speaks the
// client-level requests over its own pipe.
#ifndef NX_CLIENTSERVER_TEST_MAIN_SERVER_TEST_SUPPORT_H_
#define NX_CLIENTSERVER_TEST_MAIN_SERVER_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/com_reg_mgr.h"
#include "clientserver/service_codes.h"
#include "clientserver/main_server.h"
#include "clientserver/server_client.h"
#include "clientserver/test/kept_console.h"
#include "clientserver/test/messaging_test_support.h"
#include "inc/tools/nxservcons.h"
#include "transport/test/server_test_support.h"

namespace nxtest {

// The servers \ nxserver section and the debug section, as the
// configuration's string paths.
inline const std::string kServerKeys[] = {"servers", "nxserver", ""};
inline const std::string kDebugKeys[] = {"debug", ""};

// The process configuration the plain transport installed.
inline NxConfig* Config() { return DefaultConfig(); }

// Makes the test process a database server with an id of its own. The id
// is computed once for the process: only a case of its own process may.
inline bool ActAsServerProcess() {
  return Config()->Set(std::string("iAmNixoObjectServer"), static_cast<unsigned short>(1),
                       kDebugKeys) == 0 &&
         NxGetServerId() != 0xFFFFFFFFu;
}

// A database server on a free port pair, its main loop on a thread. The
// transport runs plain for the scope.
class RunningServer {
 public:
  RunningServer() : types_(NxRECENT_TMGR_VERSION) {
    front_ = &console.front;
    (void)front_->SetMode(NxFSC_MODE_CONSOLE);
    for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
      port = FreePortPair();
      NxString service(port.c_str());
      auto made = std::make_unique<NxMainServer>(service, &types_, front_, Config(), NxString(""),
                                                 nullptr);
      if (made->ShutdownCount() == 0) server = std::move(made);
    }
    if (server != nullptr) loop_ = std::thread([this] { server->Run(); });
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Asks for the shutdown and wakes the main loop's poll with a
  // connection, so that the stop does not wait for the poll's time-out;
  // then destroys the server.
  void Stop() {
    if (server == nullptr) return;
    server->ShutDown();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u16>(std::stoi(port)));
    if (fd >= 0) {
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    if (loop_.joinable()) loop_.join();
    server.reset();
  }

  // The number of worker threads of the only client process; -1 without
  // exactly one process.
  int WorkersOfOnlyClient() {
    NxServerLock lock(server.get(), "test");
    NxProcess* first = server->GetFirstProcess();
    if (first == nullptr || server->GetNextProcess() != nullptr) return -1;
    return first->ThreadCount();
  }

  NxTypeMgr& Types() { return types_; }

  KeptServerConsole console;
  std::string port;
  std::unique_ptr<NxMainServer> server;

 private:
  NxTypeMgr types_;
  NxServCons* front_ = nullptr;
  std::thread loop_;
};

// What a Connect asks for and what its reply said.
struct ConnectFields {
  u16 version = NxJOB_PROTOCOL_VERSION;
  u32 serverId = 0xFFFFFFFFu;
  u32 interval = 0;
  u32 timeout = 0;
  u32 useOS = 0;
};

struct ConnectReply {
  int rc = -1;
  u16 version = 0;
  u32 interval = 0;
  u32 timeout = 0;
  u32 useOS = 0;
  u8 mandatory = 0;  // the server makes a secure channel mandatory
};

// A raw job client over its own pipe to the server's client service.
class RawClient {
 public:
  RawClient(NxTypeMgr* types, const std::string& port) {
    rc = Communication::Connect("127.0.0.1", port.c_str(), "tcp", pipe, "testserver", 0);
    if (rc != 0) return;
    (void)Communication::SetDefaultTimeout(pipe, 20);
    comm = std::make_unique<TestClientComm>(types, pipe);
  }
  ~RawClient() {
    comm.reset();
    if (pipe != nullptr) pipe->Release();
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes a request of the client level (or of `kind`/`object`) whose
  // payload `put` writes; its id in `id`.
  template <typename Put>
  int Send(u16 code, u32& id, Put put, u16 kind = NxSERVICE_CLIENT_PROCESS, u64 object = 1,
           u32 transaction = 0) {
    NxNixoComJob* job = nullptr;
    id = 0;
    int result = comm->StartWriting(job, &id, 0, 0, 0);
    if (result < 0) return result;
    job->Job()->SetService(kind, object, code);
    job->Job()->SetTransactionId(transaction);
    result = put(job);
    if (result < 0) {
      comm->EndWriting(job);
      return result;
    }
    return comm->WriteMessage(job, 0, &id);
  }

  // Waits for the reply of id; `get` reads its fields. The reply's
  // return code, or the failure.
  template <typename Get>
  int Receive(u32 id, Get get) {
    NxNixoComJob* reply = nullptr;
    int result = comm->ReadMessage(reply, &id, 0);
    if (result < 0) {
      // A failed read stays the thread's job until it is ended.
      (void)comm->EndReading(reply);
      return result;
    }
    const int got = get(reply);
    result = comm->EndReading(reply);
    return got < 0 ? got : result;
  }

  template <typename Put>
  int Request(u16 code, Put put, u16 kind = NxSERVICE_CLIENT_PROCESS, u64 object = 1,
              u32 transaction = 0) {
    u32 id = 0;
    const int sent = Send(code, id, put, kind, object, transaction);
    if (sent < 0) return sent;
    return Receive(id, [](NxNixoComJob*) { return 0; });
  }

  ConnectReply Connect(const ConnectFields& ask) {
    ConnectReply reply;
    const u16 v = ask.version;
    // Before the reply the server's version is unknown: any header form.
    comm->SetPartnersProtocol(0);
    u32 id = 0;
    int result = Send(0x1001, id, [&](NxNixoComJob* job) {
      NxString name("raw client");
      const u16 type = 1;
      const i16 handle = 7;
      int r = job->PutData(&v, NxU2B_T, 1);
      if (r == 0) r = job->PutData(&name, NxSTRING_T, 1);
      if (r == 0 && v > 7) r = job->PutData(&type, NxU2B_T, 1);
      if (r == 0 && v >= 0x37) r = job->PutData(&handle, Nx2B_T, 1);
      if (r == 0 && v >= 0x504) r = job->PutData(&ask.serverId, NxU4B_T, 1);
      if (r == 0 && v >= 0x803) r = job->PutData(&ask.interval, NxU4B_T, 1);
      if (r == 0 && v >= 0x803) r = job->PutData(&ask.timeout, NxU4B_T, 1);
      if (r == 0 && v >= 0x956) r = job->PutData(&ask.useOS, NxU4B_T, 1);
      return r;
    });
    if (result < 0) {
      reply.rc = result;
      return reply;
    }
    reply.rc = Receive(id, [&](NxNixoComJob* job) {
      u16 type = 0;
      i16 handle = 0;
      u8& mandatory = reply.mandatory;
      int r = 0;
      if (v >= 5) r = job->GetData(&reply.version, NxU2B_T, 1);
      if (r == 0 && v >= 8) r = job->GetData(&type, NxU2B_T, 1);
      if (r == 0 && v >= 0x37) r = job->GetData(&handle, Nx2B_T, 1);
      if (r == 0 && v >= 0x803) r = job->GetData(&reply.interval, NxU4B_T, 1);
      if (r == 0 && v >= 0x803) r = job->GetData(&reply.timeout, NxU4B_T, 1);
      if (r == 0 && v >= 0x807) r = job->GetData(&mandatory, NxU1B_T, 1);
      if (r == 0 && v >= 0x956) r = job->GetData(&reply.useOS, NxU4B_T, 1);
      return r;
    });
    comm->SetPartnersProtocol(reply.version);
    return reply;
  }

  // Connects as a client of this side's version that asks for no
  // keep-alive: the Connect result.
  int ConnectPlainly() {
    ConnectFields ask;
    ask.timeout = 0xFFFFFFFFu;
    return Connect(ask).rc;
  }

  // One Echo there and back: the bytes that came back, or a text that
  // names the failure.
  std::string Echo(const std::string& bytes) {
    u32 id = 0;
    int result = Send(0x0002, id, [&](NxNixoComJob* job) {
      const u32 length = static_cast<u32>(bytes.size());
      int r = job->PutData(&length, NxU4B_T, 1);
      if (r == 0 && length != 0) r = job->PutData(bytes.data(), length);
      return r;
    });
    if (result < 0) return "<send " + std::to_string(result) + ">";
    std::string back;
    result = Receive(id, [&](NxNixoComJob* job) {
      u32 length = 0;
      int r = job->GetData(&length, NxU4B_T, 1);
      if (r == 0 && length > job->Job()->BodyLength()) r = ERR_NXC_DATA_LOST;
      if (r == 0) {
        back.resize(length);
        r = job->GetData(back.data(), length);
      }
      return r;
    });
    if (result != 0) return "<reply " + std::to_string(result) + ">";
    return back;
  }

  int AdjustThreads(short delta) {
    return Request(0x1050, [delta](NxNixoComJob* job) {
      const u16 value = static_cast<u16>(delta);
      return job->PutData(&value, NxU2B_T, 1);
    });
  }

  int rc = -1;
  Communication* pipe = nullptr;
  std::unique_ptr<TestClientComm> comm;
};

// A request to the registered object `object` of `kind` whose fields are
// `payload`, and its reply's fields into `reply`, both at the client
// version `v`: the reply's return code, or the failure.
template <class P, class R>
int AskObject(RawClient& client, u16 code, P& payload, R& reply, u16 kind, u64 object,
              u16 v = 0x1103) {
  u32 id = 0;
  const int sent = client.Send(
      code, id, [&](NxNixoComJob* job) { return NxPutPayload(job, payload, v); }, kind, object);
  if (sent < 0) return sent;
  return client.Receive(id, [&](NxNixoComJob* job) { return NxGetPayload(job, reply, v); });
}

// A client-level request whose fields are `payload`, and its reply's
// fields into `reply`, both at the client version `v`: the reply's
// return code, or the failure.
template <class P, class R>
int AskPayload(RawClient& client, u16 code, P& payload, R& reply, u16 v = 0x1103) {
  return AskObject(client, code, payload, reply, NxSERVICE_CLIENT_PROCESS, 1, v);
}

// The registered id of the client's open database's administration, 0
// when the registry has none.
inline u64 AdminIdOf(RawClient& client) {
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

// A running server with one client connected to it.
class ServerWithClient {
 public:
  ServerWithClient() : client(&running.Types(), running.port) {
    ready = running.server != nullptr && client.rc == 0 && client.ConnectPlainly() == 0;
  }
  RunningServer running;
  RawClient client;
  bool ready = false;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_MAIN_SERVER_TEST_SUPPORT_H_
