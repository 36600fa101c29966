// Helpers of the messaging tests: a client and a server communication over
// two real loopback pipes, a dispatcher that records the events it is
// handed, a channel security with a cipher that changes the body's length,
// and requests and replies of one u32 value.
#ifndef NX_CLIENTSERVER_TEST_MESSAGING_TEST_SUPPORT_H_
#define NX_CLIENTSERVER_TEST_MESSAGING_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "inc/nxconfig.h"
#include "inc/nxencbuf.h"
#include "inc/nxencryption.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "transport/test/pipe_test_support.h"

namespace nxtest {

// The client's communication over a pipe the test opened (the client's
// connection object opens its own).
class TestClientComm : public NxClientServerComm {
 public:
  TestClientComm(NxTypeMgr* types, Communication* pipe) : NxClientServerComm(nullptr) {
    typeManager_ = types;
    SetTransport(pipe);
  }
};

// For its scope the transport reads plain TCP from the configuration (an
// empty one is installed when there is none), so that the tests see the
// bytes themselves; every other key is absent.
class PlainTransport {
 public:
  PlainTransport() {
    previousConfig_ = DefaultConfig();
    if (previousConfig_ == nullptr) DefaultConfig(&config_);
    previousAccess_ = NxSetConfigAccess(&kAccess);
  }
  ~PlainTransport() {
    NxSetConfigAccess(previousAccess_);
    if (previousConfig_ == nullptr) DefaultConfig(nullptr);
  }
  PlainTransport(const PlainTransport&) = delete;
  PlainTransport& operator=(const PlainTransport&) = delete;

 private:
  static int Absent(NxConfig*, const char*, int&, const char**) { return ERR_NX_CFG_NOT_FOUND; }
  static int AbsentU16(NxConfig*, const char*, u16&, const char**) { return ERR_NX_CFG_NOT_FOUND; }
  static int Text(NxConfig*, const char* key, char* value, int size, const char**) {
    if (std::strcmp(key, "transportSecurity") != 0) return ERR_NX_CFG_NOT_FOUND;
    std::snprintf(value, static_cast<size_t>(size), "%s", "plain");
    return 0;
  }
  static constexpr NxConfigAccess kAccess = {&Absent, &AbsentU16, &Text};

  NxConfig config_;
  NxConfig* previousConfig_ = nullptr;
  const NxConfigAccess* previousAccess_ = nullptr;
};

// Two pipes over loopback, a client communication on one end and the
// server's communication on the other, both speaking 0x1103.
class CommPair {
 public:
  CommPair() : types_(NxRECENT_TMGR_VERSION) {
    std::string port;
    Connection* listening = ListeningConnection(port);
    if (listening == nullptr) return;
    rc = Communication::Connect("127.0.0.1", port.c_str(), "tcp", clientPipe, "testserver", 0);
    Connection* accepted = nullptr;
    if (rc == 0) rc = listening->Accept(accepted);
    if (rc == 0) rc = Communication::Use(accepted, serverPipe);
    Connection::FreeConnection(&listening);
    if (rc != 0) return;
    client = std::make_unique<TestClientComm>(&types_, clientPipe);
    server = std::make_unique<NxCommServer>(&types_, serverPipe);
    client->SetPartnersProtocol(NxJOB_PROTOCOL_VERSION);
    server->SetPartnersProtocol(NxJOB_PROTOCOL_VERSION);
  }
  ~CommPair() {
    client.reset();
    server.reset();
    if (clientPipe != nullptr) clientPipe->Release();
    if (serverPipe != nullptr) serverPipe->Release();
  }
  CommPair(const CommPair&) = delete;
  CommPair& operator=(const CommPair&) = delete;

  NxTypeMgr& Types() { return types_; }

  int rc = -1;
  Communication* clientPipe = nullptr;
  Communication* serverPipe = nullptr;
  std::unique_ptr<TestClientComm> client;
  std::unique_ptr<NxCommServer> server;

 private:
  PlainTransport plain_;
  NxTypeMgr types_;
};

// Records the service code and first u32 of every event it is handed,
// and ends its reading.
class RecordingDispatcher : public NxEventDispatcher {
 public:
  int Execute(NxNixoComJob*& job) override {
    u32 value = 0;
    const int rc = job->GetData(&value, NxU4B_T, 1);
    std::lock_guard<std::mutex> hold(lock_);
    codes.push_back(job->Job()->ServiceCode());
    values.push_back(rc == 0 ? value : 0xDEADu);
    job->Communication()->EndReading(job);
    return 0;
  }
  std::vector<u16> codes;
  std::vector<u32> values;

 private:
  std::mutex lock_;
};

// Starts a job addressed to object `object` with one u32; the id used in
// `id` (0 asks for a fresh one).
inline int StartRequest(NxCommunication& comm, NxNixoComJob*& job, u32& id, u32 value,
                        u16 code = 0x1000, u64 object = 7, u16 kind = NxSERVICE_ADMIN) {
  int rc = comm.StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(kind, object, code);
  return job->PutData(&value, NxU4B_T, 1);
}

inline int SendRequest(NxCommunication& comm, u32& id, u32 value, u16 code = 0x1000,
                       u64 object = 7) {
  NxNixoComJob* job = nullptr;
  int rc = StartRequest(comm, job, id, value, code, object);
  if (rc < 0) {
    comm.EndWriting(job);
    return rc;
  }
  return comm.WriteMessage(job, 0, &id);
}

// Answers on the thread's last read id with one u32 and a return code; an
// event (class 0xAA70) when `information`.
inline int SendReply(NxCommunication& comm, u32 value, int returnCode = 0,
                     bool information = false, u16 code = 0x1000) {
  NxNixoComJob* job = nullptr;
  int rc = comm.StartWriting(job, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(information ? NxSERVICE_INFORMATION : NxSERVICE_ADMIN, 1, code);
  rc = job->PutData(&value, NxU4B_T, 1);
  if (rc < 0) {
    comm.EndWriting(job);
    return rc;
  }
  return comm.Reply(job, returnCode, nullptr);
}

// A u32 of a read job; 0xFFFFFFFF when it cannot be read.
inline u32 ValueOf(NxNixoComJob* job) {
  u32 value = 0xFFFFFFFFu;
  if (job == nullptr || job->GetData(&value, NxU4B_T, 1) != 0) return 0xFFFFFFFFu;
  return value;
}

// A channel cipher that really changes the body's length, so that the
// length rules of the messaging layer show. Encryption strips the trailing
// zero bytes, appends their count and XORs everything with 0x5A, in place;
// decryption undoes it into the output buffer. With `grow` set, encryption
// grows its in-place buffer by one byte instead.
class LengthChangingSecurity : public NxServerSecurity {
 public:
  explicit LengthChangingSecurity(bool active = true, bool grow = false) : grow_(grow) {
    flags = active ? 1u : 0u;
    encryption = nullptr;
  }
  void CallDestructor(void* place) override {
    if (place == nullptr) {
      delete this;
    } else {
      this->~LengthChangingSecurity();
    }
  }
  int SetSessionInfo(const NxEncryptionKeyInterface*) override { return 0; }
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties) override {
    ++encryptions;
    const u32 length = in->GetDataLen();
    if (grow_) {
      int rc = in->EnsureCapacity(length + 1);
      if (rc >= 0) rc = in->SetDataLen(length + 1);
      out = in;
      return rc;
    }
    auto* bytes = static_cast<u8*>(in->GetData());
    u32 kept = length;
    while (kept > 0 && bytes[kept - 1] == 0 && length - kept < 200) --kept;
    if (kept == length) return ERR_NX_INTERNAL_ERROR;  // the tests' bodies end in zeros
    bytes[kept] = static_cast<u8>(length - kept);
    for (u32 i = 0; i <= kept; ++i) bytes[i] ^= 0x5A;
    out = in;
    return in->SetDataLen(kept + 1);
  }
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties) override {
    ++decryptions;
    const u32 length = in->GetDataLen();
    if (length == 0) return ERR_NX_INTERNAL_ERROR;
    std::vector<u8> plain(static_cast<const u8*>(in->GetData()),
                          static_cast<const u8*>(in->GetData()) + length);
    for (u8& b : plain) b ^= 0x5A;
    const u32 zeros = plain.back();
    plain.pop_back();
    plain.resize(plain.size() + zeros, 0);
    int rc = out->EnsureCapacity(static_cast<u32>(plain.size()));
    if (rc >= 0) rc = out->SetDataLen(static_cast<u32>(plain.size()));
    if (rc < 0) return rc;
    if (!plain.empty()) std::memcpy(out->GetData(), plain.data(), plain.size());
    return 0;
  }
  int encryptions = 0;
  int decryptions = 0;

 private:
  bool grow_;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_MESSAGING_TEST_SUPPORT_H_
