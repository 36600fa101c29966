// The echo rows of the server benchmark: Echo round trips of the job
// layer over one connection to the server program, from threads of this
// process (apart from the kernel rows: the job layer's headers and the
// kernel's public ones do not go into one file).
#include "bench/server_bench_echo.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_transport.h"
#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxcomm.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"

namespace {

constexpr u16 kVersion = 0x1103;
constexpr const char kEchoBytes[] = "sixteen bytes ok";
bool g_transport = false;  // the transport runs in this process

class EchoConnection : public NxClientServerComm {
 public:
  EchoConnection(NxTypeMgr* types, Communication* pipe) : NxClientServerComm(nullptr) {
    typeManager_ = types;
    SetTransport(pipe);
  }
};

// A client-level request whose fields `put` writes; `get` reads the
// reply's. The reply's code, or the failure.
template <class Put, class Get>
int Ask(NxClientServerComm& comm, u16 code, Put put, Get get) {
  NxNixoComJob* job = nullptr;
  u32 id = 0;
  int rc = comm.StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, code);
  rc = put(job);
  if (rc < 0) {
    comm.EndWriting(job);
    return rc;
  }
  rc = comm.WriteMessage(job, 0, &id);
  if (rc < 0) return rc;
  NxNixoComJob* reply = nullptr;
  rc = comm.ReadMessage(reply, &id, 0);
  if (rc < 0) {
    (void)comm.EndReading(reply);
    return rc;
  }
  const int got = get(reply);
  rc = comm.EndReading(reply);
  return got < 0 ? got : rc;
}

// One connection to the server, connected as a client of this version
// that asks for no keep-alive.
struct EchoClient {
  EchoClient(const std::string& port, NxTypeMgr* types) {
    rc = Communication::Connect("127.0.0.1", port.c_str(), "tcp", pipe, nullptr, 0);
    if (rc != 0) return;
    comm = std::make_unique<EchoConnection>(types, pipe);
    comm->SetPartnersProtocol(0);
    NxConnectRequest ask;
    ask.version = kVersion;
    ask.clientName = NxString("nxserverbench");
    ask.keepAliveTimeout = 0xFFFFFFFFu;
    NxConnectReply reply;
    rc = Ask(
        *comm, NxSC_CONNECT, [&](NxNixoComJob* job) { return NxPutPayload(job, ask, kVersion); },
        [&](NxNixoComJob* job) { return NxGetPayload(job, reply, kVersion); });
    if (rc == 0) comm->SetPartnersProtocol(reply.serverVersion);
  }
  ~EchoClient() {
    comm.reset();
    if (pipe != nullptr) pipe->Release();
  }
  EchoClient(const EchoClient&) = delete;
  EchoClient& operator=(const EchoClient&) = delete;

  // One Echo there and back: 0, or the failure.
  int Echo() {
    NxBlockPayload ask;
    ask.data.assign(kEchoBytes, kEchoBytes + sizeof kEchoBytes - 1);
    NxBlockPayload back;
    const int answer = Ask(
        *comm, NxSC_ECHO, [&](NxNixoComJob* job) { return NxPutPayload(job, ask, kVersion); },
        [&](NxNixoComJob* job) { return NxGetPayload(job, back, kVersion); });
    if (answer < 0) return answer;
    return back.data == ask.data ? 0 : ERR_NXC_PROTOCOL;
  }

  int rc = -1;
  Communication* pipe = nullptr;
  std::unique_ptr<EchoConnection> comm;
};

}  // namespace

namespace bench {

void StartEchoTransport(bool tls, const std::string& folder) {
  if (!g_transport) {
    UseKeys();
    ___NxExtendedContext(1);
    ___NxCommContext(1);
    g_transport = true;
  }
  UseTransport(tls, folder);
}

void StopEchoTransport() {
  if (!g_transport) return;
  ___NxCommContext(0);
  ___NxExtendedContext(0);
  NxSetConfigAccess(nullptr);
  DefaultConfig(nullptr);
  g_transport = false;
}

int EchoRoundTrips(const std::string& port, int threads, unsigned count, double& seconds,
                   std::string& error) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  EchoClient connection(port, &types);
  if (connection.rc != 0) {
    error = "the connection failed: " + std::to_string(connection.rc);
    return -1;
  }
  if (threads > 1) {
    NxAdjustThreadsRequest more;
    more.delta = static_cast<i16>(threads - 1);
    const int raised = Ask(
        *connection.comm, NxSC_ADJUST_SERVER_THREADS,
        [&](NxNixoComJob* job) { return NxPutPayload(job, more, kVersion); },
        [&](NxNixoComJob*) { return 0; });
    if (raised < 0) {
      error = "raising the worker threads failed: " + std::to_string(raised);
      return -1;
    }
  }
  std::atomic<int> failure{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (unsigned i = 0; i < count && failure.load() == 0; ++i) {
        const int rc = connection.Echo();
        if (rc < 0) failure.store(rc);
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failure.load() != 0) {
    error = "an Echo failed: " + std::to_string(failure.load());
    return -1;
  }
  return 0;
}

}  // namespace bench
