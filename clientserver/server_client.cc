// The server's process for one client: the dispatch of its jobs, the
// connection's access rules and the client-level requests Echo, Connect,
// Disconnect, CheckForEvent and the adjustment of its worker threads.
#include "clientserver/server_client.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/com_reg_mgr.h"
#include "clientserver/comm_job.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxmxpipe.h"
#include "inc/internal/nxserver.h"
#include "inc/nxbase.h"
#include "inc/nxcomreg.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxsecurity.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxstatistics.h"

namespace {

constexpr u32 kKeepAliveOff = 0xFFFFFFFFu;
// One below the value for off, so that a capped time is not taken for a keep-alive switched off.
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
  // A missing key returns false and leaves value alone. Text that is no number reads as 0, which
  // the callers treat like a configured 0.
  std::string text;
  if (config->Get(std::string(key), text, kServerSection) != 0) return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

u32 Milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  // Casting a double beyond 32 bits is undefined, so the limit is tested first: 5,000,000 seconds
  // would be 5,000,000,000 ms and is capped. Callers pass no negative seconds.
  return ms >= 4294967296.0 ? kKeepAliveTooLong : static_cast<u32>(ms);
}

// The keep-alive times the server settles for a client that asked for
// `interval` and `timeout` (ms) and, with useOS, the connection's own
// keep-alive.
void SettleKeepAlive(NxConfig* config, u16 version, u32& interval, u32& timeout, u32& useOS) {
  // Works on the client's wishes in place: first the timeout is settled, then the interval and
  // useOS if the timeout came from the configuration, and last the interval is fitted to the
  // timeout.
  double seconds = 0;
  const bool timeoutKey = SecondsKey(config, "keepAliveTimeOut", seconds);
  bool fromKey = false;
  // A negative configured timeout turns keep-alive off even for a client that asked for a time of
  // its own.
  if (timeoutKey && seconds < 0) {
    timeout = kKeepAliveOff;
  } else if (timeout == 0) {
    // The client sent 0 and so left the choice to the server; with no key, or a key of 0, that
    // means off.
    if (!timeoutKey || seconds == 0) {
      timeout = kKeepAliveOff;
    } else {
      timeout = Milliseconds(seconds);
      fromKey = true;
    }
  }
  // The other two keys are read only when the timeout came from the configuration. A client that
  // sent its own timeout keeps its interval and useOS as sent.
  if (fromKey) {
    double every = 0;
    // An interval the client asked for wins over the configured one; a negative configured value
    // counts as 0 and is derived below.
    if (SecondsKey(config, "keepAliveInterval", every) && interval == 0) {
      interval = Milliseconds(every < 0 ? 0 : every);
    }
    int os = 0;
    if (version > 0x955 && config->Get(std::string("useOSKeepAlive"), os, kServerSection) == 0) {
      useOS = static_cast<u32>(os);
    }
  }
  // With keep-alive off there is nothing to fit, and the interval stays as it is.
  if (timeout == kKeepAliveOff) return;
  if (interval == 0) {
    if (useOS == 0) {
      // Several pings fit into the timeout: 20000 ms gives one every 5000 ms.
      interval = timeout / 4;
    } else if (timeout > 5999) {
      // With the connection's own keep-alive, 5000 ms are set aside from the timeout and the
      // interval is one second: 20000 becomes 15000 with 1000, and 6000 becomes 1000 with 1000.
      timeout -= 5000;
      interval = 1000;
    } else {
      // Too short for that split, so both get a sixth: 3000 ms gives 500 and 500.
      interval = timeout / 6;
      timeout = interval;
    }
    // Integer division can give 0: without useOS a timeout of 3 ms would, and gets 1.
    if (interval == 0) interval = 1;
  }
  // A ping later than the timeout would come too late: an interval of 30000 with a timeout of
  // 20000 becomes 20000.
  if (interval > timeout) interval = timeout;
}

// The workers one client may ask for when "maxClientWorkerThreads" is not
// set.
constexpr int kDefaultMaxClientThreads = 32;

}  // namespace

// Computed once, at the first call, and then the same for the life of the process; the static's
// initialization is thread-safe. Without a nonzero debug key the process has no id.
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
    // Folds the high half into the low one, so that the upper address bits count in the 32-bit id
    // too.
    u32 value = static_cast<u32>(mixed ^ (mixed >> 32));
    // All ones is reserved for no id, so a mix that happens to give it is moved down by one.
    return value == kNoServerId ? kNoServerId - 1 : value;
  }();
  return id;
}

// The first test is needed because a process without an id returns the same reserved value:
// without it, a client that sent no id would look like this server itself.
bool NxIsSameServer(u32 id) { return id != kNoServerId && id == NxGetServerId(); }

// Ends the request's reading and sends an answer that carries only a code. The returned value
// tells whether the sending worked, not how the request went.
int NxAnswerRequest(NxCommServer* messaging, NxNixoComJob*& job, int code) {
  // The defaults address the client process, object 1, and serve when there is no job to take the
  // address from.
  u16 kind = NxSERVICE_CLIENT_PROCESS;
  u64 object = 1;
  u16 service = 0;
  if (job != nullptr && job->Job() != nullptr) {
    // The address is copied before EndReading, since the job is not to be used after it.
    job->Job()->GetComRegId(kind, object);
    service = job->Job()->ServiceCode();
  }
  if (job != nullptr) (void)messaging->EndReading(job);
  NxNixoComJob* reply = nullptr;
  const int rc = messaging->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  // An object id of 0 is replaced by 1, the id under which the client process itself is answered.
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
  // The client's database is closed as a Close Database request would.
  NxClientDBEntry* entry = GetClientDBEntry();
  // The database is closed first, while messaging still exists.
  if (entry != nullptr) (void)CloseDB(entry);
  delete messaging;
  messaging = nullptr;
  Statistics()->DecClients();
}

// The returned text belongs to the calling thread and is overwritten by its next call that fills
// it, so a caller copies what it wants to keep.
const char* NxClient::GetProcessInfo(const char* key) {
  // Each thread gets its own copy: the name may change meanwhile.
  thread_local std::string answer;
  if (key == nullptr) {
    std::lock_guard<std::mutex> hold(nameLock);
    answer = clientName;
    return answer.c_str();
  }
  if (std::string(key) == "baseName") {
    // Held until the name is copied, so the entry and its database are read under the same lock
    // that FindService takes.
    std::lock_guard<std::mutex> hold(entryLock);
    NxClientDBEntry* entry = currentEntry.load(std::memory_order_acquire);
    if (entry == nullptr || entry->base == nullptr) return "<none>";
    answer = entry->base->GetLogicalName().StrGet();
    return answer.c_str();
  }
  if (std::string(key) == "terminatable") return NxProcess::GetProcessInfo(key);
  return "<N/A>";
}

u32 NxClient::GetThreadId() {
  NxServerLock lock(GetServer(), "GetThreadId");
  const u32 id = threadIds.GetId();
  // Ids from NxNO_THREAD_ID upwards cannot be told from having none. Such an id goes back to the
  // pool, and the caller gets NxNO_THREAD_ID, which UngetThreadId ignores.
  if (id < NxNO_THREAD_ID) return id;
  threadIds.UngetId(id);
  return NxNO_THREAD_ID;
}

void NxClient::UngetThreadId(u32 id) {
  if (id == NxNO_THREAD_ID) return;  // never handed out
  NxServerLock lock(GetServer(), "UngetThreadId");
  threadIds.UngetId(id);
}

NxTransaction* NxClient::FindTransaction(u32 transactionId) {
  return transactions.GetRemember(transactionId);
}

// With a database open, its registry alone decides and an id unknown there is not looked for
// elsewhere. Without one, the connection's own services are asked.
int NxClient::FindService(u64 object, NxComReg*& service) {
  service = nullptr;
  {
    // The lookup returns from inside this block, so the entry stays locked until the registry has
    // answered.
    std::lock_guard<std::mutex> hold(entryLock);
    NxClientDBEntry* entry = currentEntry.load(std::memory_order_acquire);
    if (entry != nullptr && entry->base != nullptr) {
      auto* registry = dynamic_cast<NxComRegMgr*>(entry->base->GetNxCRMgr());
      if (registry == nullptr) return ERR_NXC_DISCONNECT;
      return registry->GetService(object, service, 0, 0, nullptr);
    }
  }
  return messaging->GetService(object, service);
}

void NxClient::SetLogin(const NxString& name, short code) {
  std::lock_guard<std::mutex> hold(loginLock);
  loginName = name.StrGet();
  loginCode = code;
  // The code of the login itself, which SwitchLogin leaves alone. After a login with code 3 and a
  // switch to 7, GetLogin gives 7 and LoggedInCode still 3.
  loggedInCode = code;
}

void NxClient::SwitchLogin(short code) {
  std::lock_guard<std::mutex> hold(loginLock);
  loginCode = code;
}

short NxClient::LoggedInCode() {
  std::lock_guard<std::mutex> hold(loginLock);
  return loggedInCode;
}

void NxClient::GetLogin(NxString& name, short& code) {
  std::lock_guard<std::mutex> hold(loginLock);
  name = NxString(loginName.c_str());
  code = loginCode;
}

// err receives the request's result, while the return value is that of the sending.
int NxClient::Answer(NxNixoComJob*& job, int code, int& err) {
  err = code;
  return NxAnswerRequest(messaging, job, code);
}

int NxClient::Undecodable(NxNixoComJob*& job, int code, int& err) {
  // The client waits for an answer: it gets the reason instead of its
  // time-out.
  return Answer(job, code < 0 ? code : ERR_NXC_PROTOCOL, err);
}

// Opens a reply addressed to the client process. On failure reply is null, which FinishReply
// recognizes, so callers can go on to it without a test of their own.
int NxClient::StartReply(u16 code, NxNixoComJob*& reply) {
  reply = nullptr;
  const int rc = messaging->StartWriting(reply, nullptr, 0, 0, 0);
  if (rc < 0) return rc;
  reply->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, code);
  return 0;
}

int NxClient::FinishReply(NxNixoComJob*& reply, int putResult, int result, int& err) {
  // StartReply failed, so there is nothing to end and putResult holds its code.
  if (reply == nullptr) return putResult;
  // A reply whose fields could not all be written is given up instead of sent; err keeps its
  // value.
  if (putResult < 0) {
    messaging->EndWriting(reply);
    return putResult;
  }
  err = result;
  return messaging->Reply(reply, result, nullptr);
}

bool NxClient::IsOverTls() const {
  Communication* transport = messaging->GetTransport();
  return transport != nullptr && transport->IsOverTls();
}

bool NxClient::IsSecuredInBand() const {
  NxSecurity* security = messaging->GetSecurity();
  return security != nullptr && (security->flags & NxSECURITY_ACTIVE) != 0;
}

// Decides from the connection's state alone whether a request may run; 0 lets it pass. The tests
// go from the least demanding to the strictest, so their order matters.
int NxClient::Refusal(u16 kind, u16 code) const {
  const bool clientLevel = kind == NxSERVICE_CLIENT_PROCESS;
  if (clientLevel && (code == NxSC_CONNECT || code == NxSC_DISCONNECT)) return 0;
  // Pairs with the release store in Connect: a thread that sees the new state also sees the
  // secureMandatory stored just before it.
  const int state = loginState.load(std::memory_order_acquire);
  // State 1 means Connect accepted the client but asks for a login. In state 0 even Authenticate
  // is refused, so Connect has to come first.
  if (clientLevel && code == NxSC_AUTHENTICATE && state >= 1) return 0;
  if (state != 2) return ERR_NX_NOT_LOGGED_IN;
  // From here on the client is logged in. It passes if security is not demanded or the connection
  // has it, through TLS or in-band.
  if (!secureMandatory.load(std::memory_order_relaxed) || IsOverTls() || IsSecuredInBand()) return 0;
  // These two requests set up the in-band security. Refused, a client without TLS could not meet
  // the demand.
  if (clientLevel &&
      (code == NxSC_START_SECURE_COMMUNICATION || code == NxSC_SET_SECURE_SESSION_INFO)) {
    return 0;
  }
  return ERR_NX_NO_PERMISSION;
}

int NxClient::Serve(NxTransaction* transaction, NxNixoComJob*& job, NxMainServer* passedBy,
                    int& err) {
  err = 0;
  // The exchange succeeds only while no main server is noted, so the first one passed stays and
  // later calls change nothing.
  NxMainServer* none = nullptr;
  (void)mainServer.compare_exchange_strong(none, passedBy, std::memory_order_relaxed);
  u16 kind = 0;
  u64 object = 0;
  job->Job()->GetComRegId(kind, object);
  const u16 code = job->Job()->ServiceCode();
  // Nothing is done for a connection that has not logged in, or that must
  // be secured first.
  const int refused = Refusal(kind, code);
  if (refused != 0) return Answer(job, refused, err);
  // Read before the handlers run, because they end the job and the id is needed again after them.
  const u32 transactionId = job->Job()->TransactionId();
  int rc = 0;
  if (kind == NxSERVICE_CLIENT_PROCESS) {
    rc = ServeClientLevel(transaction, transactionId, job, err);
    // Deregister Transaction gives the job's use back itself.
    if (code == NxSC_DEREGISTER_TRANSACTION) return rc;
  } else if (code == NxSC_BK_CSTORE || code == NxSC_BK_TRANSMIT_COLLECTION) {
    // These two collection requests are handled by the client itself and do not go through the
    // service lookup.
    rc = CollectionStore(transaction, job, err);
  } else {
    NxComReg* service = nullptr;
    const int found = FindService(object, service);
    // A failed lookup and a null service get the same answer, so the client is not left waiting
    // for a reply.
    rc = found < 0 || service == nullptr ? Answer(job, ERR_NXC_NO_SERVICE, err)
                                         : service->Serve(transaction, job, err);
  }
  // The job's use of its transaction ends with the job; the last user of
  // a deregistered transaction ends it.
  if (transaction != nullptr) {
    u32 freed = 0;
    (void)DeregisterTransaction(transactionId, transaction, freed);
  }
  return rc;
}

int NxClient::ServeClientLevel(NxTransaction* transaction, u32 transactionId,
                               NxNixoComJob*& job, int& err) {
  // Where several codes share a handler, the code is passed along so that it can tell them apart.
  // A new client-level request needs its case here, or it is answered with ERR_NXC_NO_SERVICE.
  const u16 code = job->Job()->ServiceCode();
  switch (code) {
    case NxSC_ECHO:
      return Echo(job, err);
    case NxSC_CONNECT:
      return Connect(job, err);
    case NxSC_DISCONNECT:
      // One-way: the end of the connection is noticed by the worker.
      (void)messaging->EndReading(job);
      return 0;
    case NxSC_CHECK_FOR_EVENT:
      // The answer is a plain 0; no event is looked up here.
      return Answer(job, 0, err);
    case NxSC_ADJUST_SERVER_THREADS:
      return AdjustServerThreads(job, err);
    case NxSC_AUTHENTICATE:
      return Authenticate(job, err);
    case NxSC_START_SECURE_COMMUNICATION:
      return StartSecureCommunication(job, err);
    case NxSC_SET_SECURE_SESSION_INFO:
      return SetSecureSessionInfo(job, err);
    case NxSC_END_SECURE_COMMUNICATION:
      return EndSecureCommunication(job, err);
    case NxSC_GET_NUMBER_OF_CLIENTS:
      return GetNumberOfClients(job, err);
    case NxSC_GET_CLIENTNAMES:
      return GetClientNames(job, err);
    case NxSC_SET_CLIENT_NAME:
      return SetClientName(job, err);
    case NxSC_MAP_NAME:
      return MapName(job, err);
    case NxSC_IS_NIXOFILE:
      return IsNIXOFile(job, err);
    case NxSC_GET_CONFIGURATION:
      return GetConfiguration(job, err);
    case NxSC_SET_CONFIGURATION:
      return SetConfiguration(job, err);
    case NxSC_PROPERTIES:
      return Properties(job, err);
    case NxSC_EXECUTE_OPERATIONS:
    case NxSC_EXECUTE_ASYNC_OPERATION:
      return ExecuteOperations(code, transaction, job, err);
    case NxSC_OPEN_DATABASE:
      return OpenDatabase(job, err);
    case NxSC_CLOSE_DATABASE:
      return CloseDatabase(job, err);
    case NxSC_DELETE_DATABASE:
      return DeleteDatabase(job, err);
    case NxSC_RECOVER_DATABASE:
    case NxSC_REORG_DATABASE:
    case NxSC_CONVERT_DATABASE:
    case NxSC_UPDATE_DATABASE:
    case NxSC_RE_INDEX_DATABASE:
    case NxSC_VERS_ALL_DATABASE:
    case NxSC_DEFRAGMENT_DATABASE:
    case NxSC_GET_LOCK_FILE_INFO:
    case NxSC_REMOVE_DATABASE_LOCK_FILE:
    case NxSC_FORCE_NO_RECOVERY:
    case NxSC_FORCE_DISABLE_REPLICATION:
      return MaintainDatabase(code, job, err);
    case NxSC_EXTERNAL_BACKUP:
      return ExternalBackup(job, err);
    case NxSC_COPY_DATABASE:
      return CopyDatabase(job, err);
    case NxSC_RESTORE_BACKUP:
      return RestoreBackup(job, err);
    case NxSC_TRANSMIT_TBCHUNK:
      return ReceiveTBChunk(job, err);
    case NxSC_REGISTER_TRANSACTION:
      return RegisterTransactionRequest(job, err);
    case NxSC_COMMIT_TRANSACTION:
      return CommitTransaction(transaction, job, err);
    case NxSC_CHANGE_OPEN_MODE:
      return ChangeOpenMode(job, err);
    case NxSC_BEGIN_TRANSACTION:
    case NxSC_ABORT_TRANSACTION:
    case NxSC_PREPARE_TRANSACTION:
    case NxSC_DEREGISTER_TRANSACTION:
      return TransactionRequest(code, transaction, transactionId, job, err);
    default:
      return Answer(job, ERR_NXC_NO_SERVICE, err);
  }
}

int NxClient::Echo(NxNixoComJob*& job, int& err) {
  NxBlockPayload data;
  // The whole block is decoded before reading ends, since the reply is written from this copy.
  int rc = NxGetPayload(job, data, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  if (MainServer() != nullptr && NxMainServer::Verbose() > 2) {
    NxMainServer::Line("Size=%lu", static_cast<unsigned long>(data.data.size()));
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_ECHO, reply);
  if (rc == 0) rc = NxPutPayload(reply, data, ProtocolVersion());
  return FinishReply(reply, rc, 0, err);
}

int NxClient::AdjustServerThreads(NxNixoComJob*& job, int& err) {
  NxAdjustThreadsRequest request;
  const int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  // A client may not ask for more workers than the server allows one
  // connection.
  int most = kDefaultMaxClientThreads;
  NxConfig* config = ProcessConfig();
  if (config != nullptr) (void)config->Get(std::string("maxClientWorkerThreads"), most, kServerSection);
  // The limit is narrowed to a u8 below, so it has to lie between 1 and 255: a configured 300
  // would otherwise turn into 44.
  if (most < 1) most = 1;
  if (most > 255) most = 255;
  const u8 requested = AdjustThreadCount(request.delta, static_cast<u8>(most));
  // The thread count itself serves as the answer's code.
  return Answer(job, requested, err);
}

// Takes over the client's version and wishes, settles result step by step, and derives the login
// state from it. The reply's fields are written even with a refusal, so the client learns the
// server's version and settings along with the reason.
int NxClient::Connect(NxNixoComJob*& job, int& err) {
  NxConnectRequest request;
  // Decoded with version 0, because the client's version only becomes known from this payload.
  int rc = NxGetPayload(job, request, 0);
  if (rc != 0) return Undecodable(job, rc, err);
  const u16 version = request.version;
  u32 interval = request.keepAliveInterval;
  u32 timeout = request.keepAliveTimeout;
  u32 useOS = request.useOSKeepAlive;

  {
    std::lock_guard<std::mutex> hold(nameLock);
    clientName = request.clientName.StrGet();
  }
  protocolVersion.store(version, std::memory_order_relaxed);
  // Below version 7 the type is 0 and above it the client's own; version 7 exactly keeps the type
  // already set.
  protocolType = version < 7 ? 0 : version > 7 ? request.protocolType : protocolType;
  connectionHandle = request.connectionHandle;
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
  // Versions below 0x500 are refused, and those from 0x500 to 0x10FF need a nonzero
  // "useGeneratedServiceId". From 0x1100 on no setting is asked for.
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
  if (result == 0 && NxIsSameServer(request.serverId)) result = ERR_NXC_SERVER_CONNECTING_TO_ITSELF;
  // A client that sent the value for off keeps it, whatever the configuration says; older clients
  // take no part in this.
  if (version > 0x802 && timeout != kKeepAliveOff && config != nullptr) {
    SettleKeepAlive(config, version, interval, timeout, useOS);
  }
  if (result == 0 && NxMainServer::fDoNativeAuthentication != 0) {
    // A login is asked for only if the setting is at least 1 and the client at least 0x1103. A
    // negative setting or an older client is refused.
    result = NxMainServer::fDoNativeAuthentication >= 1 && version >= 0x1103
                 ? WRN_NX_LOGIN_REQUIRED
                 : ERR_NX_AUTHORIZATION_NOT_ENABLED;
  }
  // A required login is a positive result and gets its keep-alive times too; only a refused client
  // is left out.
  if (result >= 0 && version > 0x802) {
    int set = messaging->SetKeepAliveTimes(interval, timeout, useOS);
    // A connection without its own keep-alive is watched by the pipe's
    // pings instead.
    if (set == ERR_NX_NOT_IMPL && useOS != 0) set = messaging->SetKeepAliveTimes(interval, timeout, 0);
    // Only an error replaces the result, so the request for a login survives a successful setting.
    if (set < 0) result = set;
  }
  const bool mandatory = NxServerSecurityMandatory(config);
  secureMandatory.store(mandatory, std::memory_order_relaxed);
  // 0 makes the client logged in, a positive result leaves it at 1 to authenticate, and an error
  // at 0. The store comes after secureMandatory, since Refusal may run in another thread as soon
  // as the state is visible.
  loginState.store(result == 0 ? 2 : result > 0 ? 1 : 0, std::memory_order_release);

  NxConnectReply fields;
  fields.serverVersion = NxJOB_PROTOCOL_VERSION;
  fields.serverType = NxJOB_PROTOCOL_TYPE;
  fields.connectionHandle = request.connectionHandle;
  // The settled values go back, which may differ from what the client asked for.
  fields.keepAliveInterval = interval;
  fields.keepAliveTimeout = timeout;
  fields.secureMandatory = mandatory ? 1 : 0;
  fields.useOSKeepAlive = useOS;
  fields.servicePrincipalName = NxMainServer::winNativeAuthenticationSPN;
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_CONNECT, reply);
  // Written in the form of the version just received, as for all later replies to this client.
  if (rc == 0) rc = NxPutPayload(reply, fields, version);
  if (rc == 0 && NxMainServer::Verbose() > 1) {
    NxMainServer::Line("KeepAlive: Interval=%u TimeOut=%u ms useOSKeepAlive=%u", interval, timeout,
                       useOS);
  }
  // result travels as the reply's code, while rc only tells whether the reply could be built.
  return FinishReply(reply, rc, result, err);
}
