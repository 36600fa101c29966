// The server's process for one client: the dispatch of its jobs and the
// client-level requests Echo, Connect, Disconnect, CheckForEvent and the
// adjustment of its worker threads.
#include "clientserver/server_client.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/nxcomreg.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxstatistics.h"

namespace {

constexpr u32 kKeepAliveOff = 0xFFFFFFFFu;
constexpr u32 kKeepAliveTooLong = 0xFFFFFFFEu;
constexpr u32 kNoServerId = 0xFFFFFFFFu;
// The pipe property of the asynchronous id.
constexpr u32 kAsyncIdProperty = 16;

const std::string kServerSection[] = {"servers", "nxserver", ""};
const std::string kDebugSection[] = {"debug", ""};

NxConfig* ProcessConfig() {
  return DefaultConfig();
}

// A key of servers \ nxserver read as a number of seconds.
bool SecondsKey(NxConfig* config, const char* key, double& value) {
  std::string text;
  if (config->Get(std::string(key), text, kServerSection) != 0) return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

u32 Milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  return ms >= 4294967296.0 ? kKeepAliveTooLong : static_cast<u32>(ms);
}

// The keep-alive times the server settles for a client that asked for
// `interval` and `timeout` (ms) and, with useOS, the connection's own
// keep-alive.
void SettleKeepAlive(NxConfig* config, u16 version, u32& interval, u32& timeout, u32& useOS) {
  double seconds = 0;
  const bool timeoutKey = SecondsKey(config, "keepAliveTimeOut", seconds);
  bool fromKey = false;
  if (timeoutKey && seconds < 0) {
    timeout = kKeepAliveOff;
  } else if (timeout == 0) {
    if (!timeoutKey || seconds == 0) {
      timeout = kKeepAliveOff;
    } else {
      timeout = Milliseconds(seconds);
      fromKey = true;
    }
  }
  if (fromKey) {
    double every = 0;
    if (SecondsKey(config, "keepAliveInterval", every) && interval == 0) {
      interval = Milliseconds(every < 0 ? 0 : every);
    }
    int os = 0;
    if (version > 0x955 && config->Get(std::string("useOSKeepAlive"), os, kServerSection) == 0) {
      useOS = static_cast<u32>(os);
    }
  }
  if (timeout == kKeepAliveOff) return;
  if (interval == 0) {
    if (useOS == 0) {
      interval = timeout / 4;
    } else if (timeout > 5999) {
      timeout -= 5000;
      interval = 1000;
    } else {
      interval = timeout / 6;
      timeout = interval;
    }
    if (interval == 0) interval = 1;
  }
  if (interval > timeout) interval = timeout;
}

int GetU16(NxNixoComJob* job, u16& value) { return job->GetData(&value, NxU2B_T, 1); }
int GetU32(NxNixoComJob* job, u32& value) { return job->GetData(&value, NxU4B_T, 1); }

}  // namespace

u32 NxGetServerId() {
  static const u32 id = [] {
    NxConfig* config = ProcessConfig();
    unsigned short server = 0;
    if (config == nullptr || config->Get(std::string("iAmNixoObjectServer"), server, kDebugSection) != 0 ||
        server == 0) {
      return kNoServerId;
    }
    // Mixed from addresses and the time, so that two server processes
    // almost surely differ.
    static int flag = 0;
    thread_local int local = 0;
    auto block = std::make_unique<u64>(0);
    u64 mixed = reinterpret_cast<uintptr_t>(&local) ^ static_cast<u64>(std::time(nullptr)) ^
                reinterpret_cast<uintptr_t>(&flag) ^ reinterpret_cast<uintptr_t>(block.get());
    u32 value = static_cast<u32>(mixed ^ (mixed >> 32));
    return value == kNoServerId ? kNoServerId - 1 : value;
  }();
  return id;
}

bool NxIsSameServer(u32 id) { return id != kNoServerId && id == NxGetServerId(); }

int NxAnswerRequest(NxCommServer* messaging, NxNixoComJob*& job, int code) {
  u16 kind = NxSERVICE_CLIENT_PROCESS;
  u64 object = 1;
  u16 service = 0;
  if (job != nullptr && job->Job() != nullptr) {
    job->Job()->GetComRegId(kind, object);
    service = job->Job()->ServiceCode();
  }
  if (job != nullptr) (void)messaging->EndReading(job);
  NxNixoComJob* reply = nullptr;
  const int rc = messaging->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  reply->Job()->SetService(kind, object == 0 ? 1 : object, service);
  return messaging->Reply(reply, code, nullptr);
}

NxClient::NxClient(Communication* accepted, NxDBMgr* manager, NxTypeMgr* typeManager,
                   Server* owner, unsigned slot, NxProcessType kind)
    : NxProcess(accepted, owner, slot, kind),
      dbManager(manager),
      messaging(new (std::nothrow) NxCommServer(typeManager, accepted)) {
  endsWithItsWorkers = true;
  Statistics()->IncClients();
}

NxClient::~NxClient() {
  delete messaging;
  messaging = nullptr;
  Statistics()->DecClients();
}

const char* NxClient::GetProcessInfo(const char* key) {
  // Each thread gets its own copy: the name may change meanwhile.
  thread_local std::string answer;
  if (key == nullptr) {
    std::lock_guard<std::mutex> hold(nameLock);
    answer = clientName;
    return answer.c_str();
  }
  if (std::string(key) == "baseName") return "<none>";
  if (std::string(key) == "terminatable") return NxProcess::GetProcessInfo(key);
  return "<N/A>";
}

u32 NxClient::GetThreadId() {
  std::lock_guard<std::mutex> hold(threadIdLock);
  u32 id = 1;
  for (u32 used : threadIds) {
    if (used != id) break;
    ++id;
  }
  if (id >= NxNO_THREAD_ID) return NxNO_THREAD_ID;
  threadIds.insert(id);
  return id;
}

void NxClient::UngetThreadId(u32 id) {
  std::lock_guard<std::mutex> hold(threadIdLock);
  threadIds.erase(id);
}

NxTransaction* NxClient::FindTransaction(u32 /*transactionId*/) { return nullptr; }

int NxClient::Answer(NxNixoComJob*& job, int code, int& err) {
  err = code;
  return NxAnswerRequest(messaging, job, code);
}

int NxClient::Undecodable(NxNixoComJob*& job, int code, int& err) {
  // The client waits for an answer: it gets the reason instead of its
  // time-out.
  return Answer(job, code < 0 ? code : ERR_NXC_PROTOCOL, err);
}

int NxClient::Serve(NxTransaction* transaction, NxNixoComJob*& job, NxMainServer* passedBy,
                    int& err) {
  err = 0;
  NxMainServer* none = nullptr;
  (void)mainServer.compare_exchange_strong(none, passedBy, std::memory_order_relaxed);
  u16 kind = 0;
  u64 object = 0;
  job->Job()->GetComRegId(kind, object);
  const u16 code = job->Job()->ServiceCode();
  if (kind == NxSERVICE_CLIENT_PROCESS) return ServeClientLevel(job, err);
  if (code == NxSC_BK_CSTORE || code == NxSC_BK_TRANSMIT_COLLECTION) {
    // Collection stores run in a client transaction; transactions are not
    // kept on the server yet, so none is ever there.
    if (transaction == nullptr) return Answer(job, ERR_NX_TRANSACTION_NO_RESOURCE, err);
  }
  NxComReg* service = nullptr;
  const int rc = messaging->GetService(object, service);
  if (rc < 0 || service == nullptr) return Answer(job, ERR_NXC_NO_SERVICE, err);
  return service->Serve(transaction, job, err);
}

int NxClient::ServeClientLevel(NxNixoComJob*& job, int& err) {
  switch (job->Job()->ServiceCode()) {
    case NxSC_ECHO:
      return Echo(job, err);
    case NxSC_CONNECT:
      return Connect(job, err);
    case NxSC_DISCONNECT:
      // One-way: the end of the connection is noticed by the worker.
      (void)messaging->EndReading(job);
      return 0;
    case NxSC_CHECK_FOR_EVENT:
      return Answer(job, 0, err);
    case NxSC_ADJUST_SERVER_THREADS:
      return AdjustServerThreads(job, err);
    default:
      return Answer(job, ERR_NXC_NO_SERVICE, err);
  }
}

int NxClient::Echo(NxNixoComJob*& job, int& err) {
  u32 length = 0;
  int rc = GetU32(job, length);
  // The length is held against the body before anything is sized.
  if (rc == 0 && length > job->Job()->BodyLength()) rc = ERR_NXC_DATA_LOST;
  std::vector<u8> data;
  if (rc == 0) {
    data.resize(length);
    rc = job->GetData(data.data(), length);
  }
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  if (MainServer() != nullptr && NxMainServer::Verbose() > 2) {
    NxMainServer::Line("Size=%lu", static_cast<unsigned long>(length));
  }
  NxNixoComJob* reply = nullptr;
  rc = messaging->StartWriting(reply, nullptr, 0, 0, length + 8);
  if (rc < 0) return rc;
  reply->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, NxSC_ECHO);
  rc = reply->PutData(&length, NxU4B_T, 1);
  if (rc == 0 && length != 0) rc = reply->PutData(data.data(), length);
  if (rc < 0) {
    messaging->EndWriting(reply);
    return rc;
  }
  return messaging->Reply(reply, 0, nullptr);
}

int NxClient::AdjustServerThreads(NxNixoComJob*& job, int& err) {
  u16 delta = 0;
  const int rc = GetU16(job, delta);
  if (rc != 0) return Undecodable(job, rc, err);
  const u8 requested = AdjustThreadCount(static_cast<short>(delta));
  return Answer(job, requested, err);
}

int NxClient::Connect(NxNixoComJob*& job, int& err) {
  u16 version = 0;
  u16 clientType = 0;
  i16 handle = 0;
  u32 serverId = kNoServerId;
  u32 interval = 0;
  u32 timeout = 0;
  u32 useOS = 0;
  NxString name;
  int rc = GetU16(job, version);
  if (rc == 0) rc = job->GetData(&name, NxSTRING_T, 1);
  if (rc == 0 && version > 7) rc = GetU16(job, clientType);
  if (rc == 0 && version >= 0x37) rc = job->GetData(&handle, Nx2B_T, 1);
  if (rc == 0 && version >= 0x504) rc = GetU32(job, serverId);
  if (rc == 0 && version >= 0x803) rc = GetU32(job, interval);
  if (rc == 0 && version >= 0x803) rc = GetU32(job, timeout);
  if (rc == 0 && version >= 0x956) rc = GetU32(job, useOS);
  if (rc != 0) return Undecodable(job, rc, err);

  {
    std::lock_guard<std::mutex> hold(nameLock);
    clientName = name.StrGet();
  }
  protocolVersion.store(version, std::memory_order_relaxed);
  protocolType = version < 7 ? 0 : version > 7 ? clientType : protocolType;
  connectionHandle = handle;
  // The replies of this client are written in the form its version reads.
  messaging->SetPartnersProtocol(version);
  messaging->SetPartnersProtocolType(protocolType);
  Communication* transport = messaging->GetTransport();
  if (version < 0x1001 && transport != nullptr) {
    (void)transport->SetProperty(kAsyncIdProperty, nullptr, 0xFFFF);  // a pipe without the property keeps its own
  }
  (void)messaging->EndReading(job);

  int result = 0;
  NxConfig* config = ProcessConfig();
  if (version < 0x500) {
    result = ERR_NXC_PROTOCOL_VERSION;
  } else if (version < 0x1100) {
    unsigned short generated = 0;
    if (config == nullptr ||
        config->Get(std::string("useGeneratedServiceId"), generated, nullptr) != 0 ||
        generated == 0) {
      result = ERR_NXC_PROTOCOL_VERSION;
    }
  }
  if (result == 0 && NxIsSameServer(serverId)) result = ERR_NXC_SERVER_CONNECTING_TO_ITSELF;
  if (version > 0x802 && timeout != kKeepAliveOff && config != nullptr) {
    SettleKeepAlive(config, version, interval, timeout, useOS);
  }
  if (result == 0 && NxMainServer::fDoNativeAuthentication != 0) {
    result = NxMainServer::fDoNativeAuthentication >= 1 && version >= 0x1103
                 ? WRN_NX_LOGIN_REQUIRED
                 : ERR_NX_AUTHORIZATION_NOT_ENABLED;
  }
  if (result >= 0 && version > 0x802) {
    int set = messaging->SetKeepAliveTimes(interval, timeout, useOS);
    // A connection without its own keep-alive is watched by the pipe's
    // pings instead.
    if (set == ERR_NX_NOT_IMPL && useOS != 0) set = messaging->SetKeepAliveTimes(interval, timeout, 0);
    if (set < 0) result = set;
  }

  NxNixoComJob* reply = nullptr;
  rc = messaging->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  reply->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, NxSC_CONNECT);
  const u16 ownVersion = NxJOB_PROTOCOL_VERSION;
  const u16 ownType = NxJOB_PROTOCOL_TYPE;
  const u8 mandatory = 0;  // channel securities of the server are not configured here
  const NxString spn = NxMainServer::winNativeAuthenticationSPN;
  if (rc == 0 && version >= 5) rc = reply->PutData(&ownVersion, NxU2B_T, 1);
  if (rc == 0 && version >= 8) rc = reply->PutData(&ownType, NxU2B_T, 1);
  if (rc == 0 && version >= 0x37) rc = reply->PutData(&handle, Nx2B_T, 1);
  if (rc == 0 && version >= 0x803) rc = reply->PutData(&interval, NxU4B_T, 1);
  if (rc == 0 && version >= 0x803) rc = reply->PutData(&timeout, NxU4B_T, 1);
  if (rc == 0 && version >= 0x807) rc = reply->PutData(&mandatory, NxU1B_T, 1);
  if (rc == 0 && version >= 0x956) rc = reply->PutData(&useOS, NxU4B_T, 1);
  if (rc == 0 && version >= 0x1103) rc = reply->PutData(&spn, NxSTRING_T, 1);
  if (rc < 0) {
    messaging->EndWriting(reply);
    return rc;
  }
  err = result;
  if (NxMainServer::Verbose() > 1) {
    NxMainServer::Line("KeepAlive: Interval=%u TimeOut=%u ms useOSKeepAlive=%u", interval, timeout,
                       useOS);
  }
  return messaging->Reply(reply, result, nullptr);
}
