// A scripted database server for the client connection's tests: it
// accepts one connection on a free loopback port, reads each request with
// the server's messaging and hands it to the script, which answers with
// the reply it chooses (or none). It speaks any partner version the
// script writes, so the client can be shown versions the real server
// never answers with. Every request it read is recorded.
#ifndef NX_CLIENTSERVER_TEST_FAKE_SERVER_H_
#define NX_CLIENTSERVER_TEST_FAKE_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxconnection.h"
#include "inc/nxerror.h"
#include "inc/nxthread.h"
#include "inc/nxtypmgr.h"
#include "transport/test/pipe_test_support.h"

namespace nxtest {

// One request as the fake server read it.
struct SeenRequest {
  u16 code = 0;
  u16 classRegistrationId = 0;
  u32 transactionId = 0;
  std::vector<u8> body;
};

class FakeServer {
 public:
  // The script of one request: it reads what it wants of `request`,
  // answers through Answer (or not) and returns. The request job is ended
  // after it.
  using Script = std::function<void(FakeServer& server, NxNixoComJob* request)>;

  explicit FakeServer(Script script) : types_(NxRECENT_TMGR_VERSION), script_(std::move(script)) {
    listening_ = ListeningConnection(port);
    if (listening_ != nullptr) loop_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() { Stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Closes the connection as a dying server would and waits for the loop.
  void Stop() {
    stopping_.store(true);
    CloseConnection();
    // An accept still waiting is woken by a connection of our own.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u16>(std::stoi(port.empty() ? "0" : port)));
    if (fd >= 0) {
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    if (loop_.joinable()) loop_.join();
    if (listening_ != nullptr) Connection::FreeConnection(&listening_);
  }

  // Drops the connection at once (the server process was killed).
  void CloseConnection() {
    std::lock_guard<std::mutex> hold(pipeLock_);
    if (pipe_ != nullptr) (void)pipe_->ForceClose();
  }

  // Answers the request of job id `id` (0: the one read last on the
  // calling thread): the fields that `put` writes and the return code.
  template <class Put>
  int Answer(int returnCode, Put put, u32 id = 0) {
    // The request is read: it goes before the reply becomes the thread's
    // job.
    if (id == 0 && current_ != nullptr) (void)comm_->EndReading(current_);
    NxNixoComJob* job = nullptr;
    int rc = comm_->StartWriting(job, id != 0 ? &id : nullptr, 0, 0, 0);
    if (rc < 0) return rc;
    job->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, 0);
    rc = put(job);
    if (rc < 0) {
      comm_->EndWriting(job);
      return rc;
    }
    return comm_->Reply(job, returnCode, nullptr);
  }
  int Answer(int returnCode) {
    return Answer(returnCode, [](NxNixoComJob*) { return 0; });
  }

  // Answers a login with `reply` written as a partner of `version` speaks.
  int AnswerLogin(NxNixoComJob* request, NxConnectReply reply, int returnCode = 0) {
    NxConnectRequest asked;
    (void)NxGetPayload(request, asked, 0);
    {
      std::lock_guard<std::mutex> hold(lock_);
      login = asked;
    }
    // A handle of 0 echoes the client's, as the real server does.
    if (reply.connectionHandle == 0) reply.connectionHandle = asked.connectionHandle;
    comm_->SetPartnersProtocol(reply.serverVersion);
    return Answer(returnCode,
                  [&](NxNixoComJob* job) { return NxPutPayload(job, reply, reply.serverVersion); });
  }

  // A login reply of a partner of `version` that grants no keep-alive.
  static NxConnectReply Partner(u16 version) {
    NxConnectReply reply;
    reply.serverVersion = version;
    reply.serverType = 1;
    reply.connectionHandle = 0x1234;
    reply.keepAliveTimeout = 0xFFFFFFFFu;
    return reply;
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  std::vector<u16> SeenCodes() {
    std::vector<u16> codes;
    for (const SeenRequest& r : Seen()) codes.push_back(r.code);
    return codes;
  }
  NxConnectRequest Login() {
    std::lock_guard<std::mutex> hold(lock_);
    return login;
  }
  NxTypeMgr& Types() { return types_; }
  NxCommServer* Comm() { return comm_.get(); }

  std::string port;

 private:
  void Serve() {
    (void)NxThreadAttach();
    ServeConnection();
    NxThreadDetach(nullptr);
  }

  void ServeConnection() {
    Connection* accepted = nullptr;
    if (listening_->Accept(accepted) != 0 || accepted == nullptr) return;
    Communication* pipe = nullptr;
    if (Communication::Use(accepted, pipe) != 0) return;
    {
      std::lock_guard<std::mutex> hold(pipeLock_);
      pipe_ = pipe;
      if (stopping_.load()) (void)pipe_->ForceClose();
    }
    comm_ = std::make_unique<NxCommServer>(&types_, pipe);
    for (;;) {
      NxNixoComJob* job = nullptr;
      unsigned anyId = 0;
      if (comm_->ReadMessage(job, &anyId, 0) != 0) break;
      SeenRequest seen;
      seen.code = job->Job()->ServiceCode();
      seen.classRegistrationId = job->Job()->ClassRegistrationId();
      seen.transactionId = job->Job()->TransactionId();
      const u32 length = job->Job()->BodyLength();
      seen.body.resize(length);
      const u32 at = job->GetPos();
      if (length != 0) (void)job->GetData(seen.body.data(), length);
      job->Job()->SetPos(at);
      job->Job()->SetBodyLength(length);
      {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back(seen);
      }
      current_ = job;
      script_(*this, job);
      if (current_ != nullptr) (void)comm_->EndReading(current_);
    }
    comm_.reset();
    std::lock_guard<std::mutex> hold(pipeLock_);
    pipe_->Release();
    pipe_ = nullptr;
  }

  NxTypeMgr types_;
  Script script_;
  Connection* listening_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stopping_{false};
  std::mutex pipeLock_;
  Communication* pipe_ = nullptr;  // guarded by pipeLock_
  std::unique_ptr<NxCommServer> comm_;
  NxNixoComJob* current_ = nullptr;  // the request being scripted
  std::mutex lock_;
  std::vector<SeenRequest> seen_;  // guarded by lock_
  NxConnectRequest login;          // guarded by lock_
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_FAKE_SERVER_H_
