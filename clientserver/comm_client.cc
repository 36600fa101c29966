/*
 * Carries one server connection through its life as request jobs, with an event watcher running
 * beside them. Connect opens the pipe, logs in with the configured keep-alive times, applies what
 * the server granted and starts the watcher last. Ordinary requests give Request one function that
 * writes the fields and one that reads the reply; closing a database and ending the secure channel
 * spell the exchange out, because they change local state between sending and reading. The partner
 * version from the login reply decides how replies are parsed and which requests may go out.
 * Destruction depends on a fixed order of closing, waiting and releasing.
 */
#include "clientserver/comm_client.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/comm_job.h"
#include "clientserver/events.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/property_set.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxencdesc.h"
#include "inc/nxenckey.h"
#include "inc/nxencfactory.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxparamset.h"
#include "inc/nxsecurity.h"
#include "inc/nxthread.h"
#include "inc/smartmemqueue.h"
#include "inc/tools/nxhooks.h"

namespace {

constexpr u32 kKeepAliveOff = 0xFFFFFFFFu;
// One below the off value, so that a time cut down to the longest is never mistaken for keep-alive
// switched off.
constexpr u32 kKeepAliveLongest = 0xFFFFFFFEu;
// Pipe properties: send format 2, dictionary connection.
constexpr u32 kSendFormatProperty = 1;
constexpr u32 kDictionaryProperty = 9;
// Bits of the handle implementation's flags.
constexpr u32 kSecureAtConnect = 0x1;
constexpr u32 kChannelEncrypted = 0x2;
constexpr u32 kReplicationConnection = 0x8;
// Bit of an encryption description's and a security's flags.
constexpr u16 kSslWanted = 0x2;
constexpr u32 kSecurityActive = 0x1;
constexpr int kDefaultTimeoutSeconds = 30;
// How long the transport's timeout question waits for a quick answer of
// the application before it lets the pipe wait on.
constexpr auto kQuickAnswer = std::chrono::milliseconds(100);
// OpenDatabase copies this parameter from the server's reply into the local configuration, and
// CloseDatabase uses the same key to take it out again.
const char kCrossReferencesKey[] = "disableNewCrossDatabaseReferences";

std::atomic<i16> gConnectionHandle{0};
std::mutex gSeedLock;

// The handle of this process, seeded from the clock the first time it is
// needed; of threads that connect at once exactly one seeds it.
i16 SeededConnectionHandle() {
  // Zero doubles as the mark for a handle that is not set yet. The first look takes no lock, so
  // the mutex costs nothing once a handle is there.
  i16 handle = gConnectionHandle.load(std::memory_order_acquire);
  if (handle != 0) return handle;
  std::lock_guard<std::mutex> hold(gSeedLock);
  // Looked at again under the lock, since another thread may have stored a handle while this one
  // waited; without it the second thread would overwrite that handle.
  handle = gConnectionHandle.load(std::memory_order_acquire);
  if (handle == 0) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    handle = static_cast<i16>(std::rand() & 0xFFFF);
    gConnectionHandle.store(handle, std::memory_order_release);
  }
  return handle;
}

// A number of seconds as milliseconds, the longest keep-alive for anything
// that does not fit; 0 when the text is no positive number.
u32 Milliseconds(double seconds) {
  // The product is compared as a double before the cast, because converting a value too large for
  // u32 is undefined. 2.5 gives 2500; 5000000 seconds would be 5000000000 ms, above 4294967296,
  // and becomes kKeepAliveLongest. Negative input must be kept out by the caller, as
  // GetKeepAliveTimes does.
  const double ms = seconds * 1000.0;
  return ms < 4294967296.0 ? static_cast<u32>(ms) : kKeepAliveLongest;
}

// Returns false, with seconds untouched, when the key cannot be read or is empty. Text that is no
// number still returns true with 0, because strtod yields 0 for it; the callers test the sign and
// so treat it like an unset time.
bool ReadSeconds(NxConfig* config, const char* key, const std::string* path, double& seconds) {
  std::string text;
  if (config->Get(std::string(key), text, path) != 0 || text.empty()) return false;
  seconds = std::strtod(text.c_str(), nullptr);
  return true;
}


// Lets the callers make one null test on the implementation, whether the handle or its
// implementation is absent.
NxBaseImpl* ImplOf(NxBase* base) { return base != nullptr ? base->GetBaseImpl() : nullptr; }

}  // namespace

// Values the section does not set keep what the caller passed in, which lets AskKeepAlive try
// several sections in turn on the same variables. A negative keepAliveTimeOut means off and ends
// the reading at once; 0 leaves the timeout as it was.
void GetKeepAliveTimes(NxConfig* config, const std::string* sectionPath, u32& timeout,
                       u32& interval, u32& useOSKeepAlive) {
  if (config == nullptr) return;
  double seconds = 0;
  if (ReadSeconds(config, "keepAliveTimeOut", sectionPath, seconds)) {
    if (seconds < 0) {
      timeout = kKeepAliveOff;
      return;
    }
    if (seconds > 0) timeout = Milliseconds(seconds);
  }
  // Interval and operating-system choice are read only beside a timeout that is in force. With the
  // timeout still 0 or off, both stay as they were, even if the section names them.
  if (timeout != kKeepAliveLongest && (timeout == 0 || timeout == kKeepAliveOff)) return;
  if (ReadSeconds(config, "keepAliveInterval", sectionPath, seconds) && seconds > 0) {
    interval = Milliseconds(seconds);
  }
  int useOS = 0;
  if (config->Get(std::string("useOSKeepAlive"), useOS, sectionPath) == 0) {
    useOSKeepAlive = static_cast<u32>(useOS);
  }
}

// Must run while the calling thread is reading a reply, as the fields come from that thread's
// current job. The handle gets the three names together and only after the reads succeeded, so a
// broken block leaves its old names in place; a physical name read first has been set by then. For
// an older partner 0 is returned and the reading position does not move.
int ReadMultipleNames(u16 partnerProtocol, NxCommunication* communication, u16 withPhysicalName) {
  if (communication == nullptr) NIXO_assert("pComm", __FILE__, __LINE__);
  NxBase* base = communication->GetBase();
  if (base == nullptr) NIXO_assert("pComm->GetBase()", __FILE__, __LINE__);
  if (partnerProtocol < 55) return 0;
  NxNixoComJob* job = NxCommunication::Job();
  if (job == nullptr) return ERR_NXC_STATUS;
  NxFieldReader io(job);
  if (withPhysicalName != 0) {
    NxString physical;
    io.Str(physical);
    if (io.rc != 0) return io.rc;
    base->SetPhysicalName(physical);
  }
  NxString dictionary, logical, physical;
  io.Str(dictionary);
  io.Str(logical);
  io.Str(physical);
  if (io.rc != 0) return io.rc;
  base->SetDictNameAll(dictionary, logical, physical);
  return 0;
}

// Follows ReadMultipleNames in the open reply and reads from the same current job, so the two
// calls cannot be swapped. The handle's time changes only when the read succeeded.
int ReadDictTimeStamp(u16 partnerProtocol, NxCommunication* communication) {
  if (communication == nullptr) NIXO_assert("pComm", __FILE__, __LINE__);
  NxBase* base = communication->GetBase();
  if (base == nullptr) NIXO_assert("pComm->GetBase()", __FILE__, __LINE__);
  if (partnerProtocol < 58) return 0;
  NxNixoComJob* job = NxCommunication::Job();
  if (job == nullptr) return ERR_NXC_STATUS;
  NxDateTime stamp;
  NxFieldReader io(job);
  io.DateTime(stamp);
  if (io.rc == 0) base->SetDictTimeStamp(stamp);
  return io.rc;
}

i16 NxConnectionHandle() { return gConnectionHandle.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// The watcher of the server's events.

struct NxCommClient::WatcherEnd {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
};

// Reads the messages of the connection's asynchronous id until the
// connection breaks or closes. Deletes itself when it ends; the client
// waits for its end through the shared end record.
class NxClientAsyncWatcher : public NxThread {
 public:
  NxClientAsyncWatcher(NxCommClient* client, std::shared_ptr<NxCommClient::WatcherEnd> end)
      : NxThread("NxClientAsynWatcher", "Client", 1), client_(client), end_(std::move(end)) {
    NxCommunication* comm = client;
    Communication* transport = comm->GetTransport();
    if (transport != nullptr) SetThreadCounter(transport->ResourceWatcher());
  }

  void* Work(void*) override {
    for (;;) {
      NxNixoComJob* job = nullptr;
      // Taken afresh in each round, because ReadMessage gets the address of the variable and could
      // change it.
      unsigned id = client_->AsyncID();
      const int rc = client_->ReadMessage(job, &id, 0);
      // A negative result or a missing job ends the watcher; a positive result that brings a job
      // is still handled as an event. A job that came with a failure is ended here, since the loop
      // is left before its usual EndReading.
      if (rc < 0 || job == nullptr) {
        if (job != nullptr) (void)client_->EndReading(job);
        break;
      }
      NxEventDispatcher* dispatcher = client_->GetEventDispatcher();
      if (dispatcher != nullptr) (void)dispatcher->Execute(job);
      // Without a dispatcher the event has no reader: it is dropped.
      if (job != nullptr) (void)client_->EndReading(job);
    }
    // The application learns that its connection is gone, unless it
    // closes the connection itself.
    NxBase* base = client_->GetBase();
    if (base != nullptr && !client_->closing_.load(std::memory_order_acquire)) {
      const NxBaseState state = base->GetState();
      const int last = client_->RecordedReadFailure();
      NxExcMgr* manager = base->GetThisExcMgr();
      // Only an unexpected loss is reported: the handle must still count as opened or connected,
      // and a negative read failure must have been recorded. An end without a recorded failure
      // stays silent.
      if ((state == NxOPENED || state == NxCONNECTED) && last < 0 && manager != nullptr) {
        (void)manager->Error(last);
      }
    }
    return nullptr;
  }

  // Ends a job the thread still holds while the client certainly exists, because the destructor is
  // blocked in StopWatcher until running turns false. After that only the end record is touched,
  // which the watcher's own shared pointer keeps alive.
  void* Cleanup(void*) override {
    NxNixoComJob* job = NxCommunication::Job();
    if (job != nullptr) (void)client_->EndReading(job);
    // The client may be gone as soon as the end is told.
    std::lock_guard<std::mutex> hold(end_->lock);
    end_->running = false;
    end_->ended.notify_all();
    return nullptr;
  }

 private:
  NxCommClient* client_;
  std::shared_ptr<NxCommClient::WatcherEnd> end_;
};

// The application's answer to the transport's timeout question, asked on
// a thread of the connection so that the transport's threads never wait
// for the application.
struct NxCommClient::TimeoutQuestion {
  // The question moves from kIdle to kAsking when a thread is started, to kAnswered when the
  // application has replied, and back to kIdle when AnswerTimeout picks the answer up. State and
  // answer are guarded by lock.
  enum State { kIdle, kAsking, kAnswered };
  std::mutex lock;
  std::condition_variable answered;
  State state = kIdle;
  int answer = 0;
  std::thread asker;

  // The asking thread holds a reference to this object, so it must be finished before the members
  // go. If the application is still thinking about its answer, destruction waits for it.
  ~TimeoutQuestion() {
    if (asker.joinable()) asker.join();
  }
};

// ---------------------------------------------------------------------------
// The client.

NxCommClient::NxCommClient(NxBase* base)
    : NxClientServerComm(base),
      watcherEnd_(std::make_shared<WatcherEnd>()),
      timeoutQuestion_(std::make_unique<TimeoutQuestion>()) {
  partnersProtocolType_ = 1;
  // The server's events go to the database's event receiver.
  static NxClientEventDispatcher events;
  // The dispatcher is a function-local static, built by the first client and shared by later ones,
  // so no client may delete it.
  SetEventDispatcher(&events);
}

// closing_ is set before the pipe is closed, so that the watcher does not report the deliberate
// close to the application. Closing makes the watcher's read fail, StopWatcher waits for its end,
// and only then is the transport released, which the watcher might still be using. The timeout
// question goes last, since the transport's threads can reach it until the release. A client that
// never connected passes straight through, as running is still false.
NxCommClient::~NxCommClient() {
  // The watcher's read fails once the pipe is closed.
  closing_.store(true, std::memory_order_release);
  if (transport_ != nullptr) (void)transport_->ForceClose();
  StopWatcher();
  // The pipe's threads, which may still ask the timeout question, end
  // with it.
  if (transport_ != nullptr) {
    (void)transport_->Release();
    transport_ = nullptr;
  }
  timeoutQuestion_.reset();
}

namespace {
// Fills the writing or the reading side of a request that has no fields there. Returning 0 lets
// the exchange go on and leaves the result to the server's return code.
int NoFields(NxNixoComJob*) { return 0; }
}  // namespace

int NxCommClient::FlushAllPipes() {
  // A thread in the middle of its own job must not start on an event, so it returns at once. A
  // result of PeekMessage other than 0 is taken as nothing to deliver and is not passed on.
  if (Job() != nullptr) return 0;
  NxNixoComJob* job = nullptr;
  unsigned id = AsyncID();
  if (PeekMessage(job, &id, 0) != 0) return 0;
  if (dispatcher_ != nullptr) (void)dispatcher_->Execute(job);
  if (job != nullptr) (void)EndReading(job);
  return 0;
}

int NxCommClient::GetService(u64, NxComReg*& service) {
  service = nullptr;
  return ERR_NXC_PROTOCOL;
}

int NxCommClient::GetServiceId(u16 kind, NxString& name, u64& id) {
  id = 0;
  const int version = GetPartnersProtocol();
  return Request(
      NxSC_REGISTERING,
      [&](NxNixoComJob* job) {
        NxFieldWriter io(job);
        io.U16(kind);
        io.Str(name);
        return io.rc;
      },
      [&](NxNixoComJob* job) {
        NxFieldReader io(job);
        // The width of the id depends on the partner: 64 bits above 0x10FF, otherwise 32 bits that
        // are widened. Reading the wrong width would misread the reply. The id stays 0 when the
        // field cannot be read.
        if (version > 0x10FF) {
          io.U64(id);
        } else {
          u32 narrow = 0;
          io.U32(narrow);
          if (io.rc == 0) id = narrow;
        }
        return io.rc;
      },
      NxSERVICE_REGISTRATION);
}

int NxCommClient::GetPartnersProtocol() const {
  return partnerVersion_.load(std::memory_order_acquire);
}

int NxCommClient::GetPartnersProtocolType() const {
  return partnerType_.load(std::memory_order_acquire);
}

void NxCommClient::CheckForEvent() {}

// ---- Connect --------------------------------------------------------------

void NxCommClient::AskKeepAlive(u32& interval, u32& timeout, u32& useOS) const {
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return;
  auto lookUp = [&](const std::string& name) {
    if (name.empty()) return;
    const std::string path[] = {"servers", name, ""};
    ::GetKeepAliveTimes(config, path, timeout, interval, useOS);
  };
  if (base_ != nullptr) lookUp(base_->GetServer().StrGet());
  if (timeout == 0) lookUp(host_);
  if (timeout == 0) ::GetKeepAliveTimes(config, nullptr, timeout, interval, useOS);
}

int NxCommClient::Connect(NxString& clientName, char* host, char* service, char* protocol,
                          int timeOut) {
  return Connect(clientName, host, service, protocol, timeOut, 0);
}

int NxCommClient::Connect(NxString& clientName, char* host, char* service, char* protocol,
                          int timeOut, u16 useChecksums) {
  // transport_ is the mark of a connected client. It stays set here when a later step such as the
  // login fails, so the pipe is then released by the destructor and a second Connect on the same
  // client is refused.
  if (transport_ != nullptr) return ERR_NX_IS_CONNECTED;
  NxBaseImpl* impl = ImplOf(base_);
  const std::string serverName = base_ != nullptr ? base_->GetServer().StrGet() : "";
  const u16 replication = impl != nullptr && (impl->flags & kReplicationConnection) != 0 ? 1 : 0;
  Communication* transport = nullptr;
  int rc = Communication::Connect(host, service, protocol, transport, serverName.c_str(),
                                  replication);
  if (rc != 0) return rc;
  transport_ = transport;
  host_ = host != nullptr ? host : "";
  if (base_ != nullptr && base_->IsDictionary() != 0) {
    (void)transport_->SetProperty(kDictionaryProperty, nullptr, 1);
  }
  // NIXOtimeoutHandler finds its client through the pipe's owner, so the owner is set before the
  // handler that relies on it.
  transport_->SetOwner(this);
  transport_->SetTimeoutHandler(&NIXOtimeoutHandler);
  (void)Communication::SetDefaultTimeout(transport_,
                                         timeOut <= -3 ? kDefaultTimeoutSeconds : timeOut);
  checkSums_ = useChecksums;

  u32 interval = 0, timeout = 0, useOS = 0;
  AskKeepAlive(interval, timeout, useOS);
  int secured = 0;
  // A partner of version 0x802 or below sends no times in its login reply, and then these values
  // stand: keep-alive is off.
  u32 grantedInterval = 0, grantedTimeout = kKeepAliveOff, grantedOS = 0;
  rc = Login(clientName, interval, timeout, useOS, secured, grantedInterval, grantedTimeout,
             grantedOS);
  if (rc < 0) return rc;
  const int set = SetKeepAliveTimes(grantedInterval, grantedTimeout, grantedOS);
  if (set < 0) return set;
  // The version is known only from the login reply, so a partner that is too old can be turned
  // away no earlier than here.
  if (GetPartnersProtocol() < 0x1100) return ERR_NXC_PROTOCOL_VERSION;
  (void)transport_->SetProperty(kSendFormatProperty, nullptr, 1);
  // This platform has no operating-system login to offer.
  if (rc == WRN_NX_LOGIN_REQUIRED) return ERR_NX_AUTHENTICATION_NOT_SUPPORTED;
  // The watcher starts last, so that none of the failing returns above leaves one running. A
  // warning from the login is handed on when the start succeeds.
  const int started = StartWatcher();
  return started < 0 ? started : rc;
}

// The reply grows with the partner's version, so each group of fields is read only above its own
// limit, in the order sent. A partner of 0x900, for example, gives its type, the connection
// handle, the two keep-alive times and the byte on mandatory security, but not the
// operating-system setting (above 0x955) or the trailing string (above 0x1102). Reading a field
// the partner did not send would break the parse.
int NxCommClient::Login(NxString& clientName, u32 interval, u32 timeout, u32 useOS, int& secured,
                        u32& grantedInterval, u32& grantedTimeout, u32& grantedOS) {
  const u16 version = static_cast<u16>(GetProtocolVersion());
  return Request(
      NxSC_CONNECT,
      [&](NxNixoComJob* job) {
        NxConnectRequest request;
        request.version = version;
        request.clientName = clientName;
        request.protocolType = static_cast<u16>(GetProtocolType());
        request.connectionHandle = SeededConnectionHandle();
        request.serverId = NxGetServerId();
        request.keepAliveInterval = interval;
        request.keepAliveTimeout = timeout;
        request.useOSKeepAlive = useOS;
        return NxPutPayload(job, request, version);
      },
      [&](NxNixoComJob* job) {
        NxFieldReader io(job);
        u16 partner = 0;
        io.U16(partner);
        if (io.rc != 0) return io.rc;
        // Kept twice: the atomic serves GetPartnersProtocol on whichever thread asks, the other is
        // the inherited field.
        partnerVersion_.store(partner, std::memory_order_release);
        partnersProtocol_ = partner;
        u16 type = 0;
        if (partner > 7) io.U16(type);
        if (io.rc == 0) {
          partnerType_.store(type, std::memory_order_release);
          partnersProtocolType_ = type;
        }
        if (partner > 54) {
          i16 handle = 0;
          io.I16(handle);
          if (io.rc == 0) gConnectionHandle.store(handle, std::memory_order_release);
        }
        if (partner > 0x802) {
          u32 settledInterval = 0, settledTimeout = 0;
          io.U32(settledInterval);
          io.U32(settledTimeout);
          // The two times are handed over together, so a reply that breaks off between them leaves
          // the caller's starting values whole.
          if (io.rc == 0) {
            grantedInterval = settledInterval;
            grantedTimeout = settledTimeout;
          }
        }
        if (partner > 0x806) {
          u8 mandatory = 0;
          io.U8(mandatory);
          NxBaseImpl* impl = ImplOf(base_);
          // The bit is only ever set here, never cleared: a zero byte leaves an earlier demand for
          // a secure channel standing.
          if (io.rc == 0 && mandatory != 0 && impl != nullptr) impl->flags |= kSecureAtConnect;
          if (io.rc == 0) secured = mandatory;
        }
        if (partner > 0x955) io.U32(grantedOS);
        if (partner > 0x1102) {
          NxString principal;
          io.Str(principal);
        }
        return io.rc;
      });
}

int NxCommClient::StartWatcher() {
  {
    std::lock_guard<std::mutex> hold(watcherEnd_->lock);
    // Set before the thread starts. A watcher that ended at once would otherwise clear the flag
    // first, and setting it afterwards would leave StopWatcher waiting for an end that has already
    // passed.
    watcherEnd_->running = true;
  }
  auto* watcher = new (std::nothrow) NxClientAsyncWatcher(this, watcherEnd_);
  const int rc = watcher != nullptr ? watcher->Start(nullptr) : ERR_NX_MEMORY;
  if (rc != 0) {
    // The thread did not start, so it cannot delete itself; the object is deleted here, and
    // running is taken back so that the destructor does not wait.
    delete watcher;
    std::lock_guard<std::mutex> hold(watcherEnd_->lock);
    watcherEnd_->running = false;
  }
  return rc;
}

// Returns at once when no watcher runs. It must not be called on the watcher's own thread, which
// clears running only after Work has returned and would wait for itself.
void NxCommClient::StopWatcher() {
  std::unique_lock<std::mutex> hold(watcherEnd_->lock);
  watcherEnd_->ended.wait(hold, [this] { return !watcherEnd_->running; });
}

bool NxCommClient::IsWatcherRunning() const {
  std::lock_guard<std::mutex> hold(watcherEnd_->lock);
  return watcherEnd_->running;
}

// Never blocks longer than the quick wait for the application. If the application needs 250 ms,
// the first question returns 0 after 100 ms and the pipe waits on; the next question finds the
// stored answer and returns it without asking again. Only one question is open at a time, and
// without an exception manager the answer is to wait on.
int NxCommClient::AnswerTimeout(int /*direction*/) {
  TimeoutQuestion& question = *timeoutQuestion_;
  std::unique_lock<std::mutex> hold(question.lock);
  if (question.state == TimeoutQuestion::kIdle) {
    NxBase* base = base_;
    NxExcMgr* manager = base != nullptr ? base->GetThisExcMgr() : nullptr;
    if (manager == nullptr) return 0;
    // The previous asker stored its answer under the lock as its last act, so in the idle state it
    // no longer needs the lock and can be joined while it is held. A std::thread must be joined
    // before a new one is assigned to it.
    if (question.asker.joinable()) question.asker.join();
    question.state = TimeoutQuestion::kAsking;
    question.asker = std::thread([&question, manager] {
      (void)NxThreadAttach();
      // The application is called without the lock, so a slow callback does not hold up transport
      // threads that come to look at the state.
      const int answer = manager->Error(ERR_NXC_TIMEOUT);
      NxThreadDetach(nullptr);
      std::lock_guard<std::mutex> done(question.lock);
      question.answer = answer;
      question.state = TimeoutQuestion::kAnswered;
      question.answered.notify_all();
    });
  }
  if (question.state == TimeoutQuestion::kAsking) {
    // The wait gives the lock up meanwhile, which is what allows the asker to store its answer.
    question.answered.wait_for(hold, kQuickAnswer,
                               [&] { return question.state == TimeoutQuestion::kAnswered; });
  }
  if (question.state != TimeoutQuestion::kAnswered) return 0;
  // Picking the answer up makes the question idle again, so the next timeout asks the application
  // anew.
  question.state = TimeoutQuestion::kIdle;
  const int answer = question.answer;
  // Answers 2 to 5 give the waiting requests up; others, such as 1 or 6, let the pipe wait on.
  return answer >= 2 && answer <= 5 ? 1 : 0;
}

// ---- Databases ------------------------------------------------------------

int NxCommClient::OpenDatabase(NxString& dbName, short& dbId, unsigned short mode,
                               NxString& physicalName, unsigned char options,
                               unsigned short /*runningMode*/, NxString* dictName,
                               const NxParameterSet* params) {
  const u16 version = static_cast<u16>(GetPartnersProtocol());
  NxBaseImpl* impl = ImplOf(base_);
  const int rc = Request(
      NxSC_OPEN_DATABASE,
      [&](NxNixoComJob* job) {
        NxFieldWriter io(job);
        io.Str(dbName);
        io.U8(options);
        io.U16(mode);
        // The running mode sent is the handle's own, or 0 without a handle, not the argument of
        // the call.
        u16 running = base_ != nullptr ? base_->GetRunningMode() : 0;
        io.U16(running);
        NxString dictionary = dictName != nullptr ? *dictName : NxString("");
        io.Str(dictionary);
        if (io.rc == 0) io.rc = job->PutData(params);
        // One call is made for each description even when it is null, first the encryption and
        // then the recoding one, so the order in the request stays fixed.
        for (NxEncryptionDesc* desc : {impl != nullptr ? impl->encryptionDesc : nullptr,
                                       impl != nullptr ? impl->recodingDesc : nullptr}) {
          if (io.rc == 0) io.rc = job->PutEncryptionDesc(desc);
        }
        return io.rc;
      },
      [&](NxNixoComJob* job) {
        NxFieldReader io(job);
        i16 id = -1;
        io.I16(id);
        if (io.rc != 0) return io.rc;
        dbId = id;
        if (base_ != nullptr) io.ClientId(base_->GetNonConstClientId());
        io.Str(physicalName);
        if (io.rc != 0) return io.rc;
        // Both helpers read from the job that is open here and go on where the physical name
        // ended; the parameter set follows them. Their version checks skip blocks that an older
        // partner does not send.
        int got = ReadMultipleNames(version, this, 0);
        if (got == 0) got = ReadDictTimeStamp(version, this);
        if (got != 0) return got;
        auto* received = new (std::nothrow) NxParameterSet();
        if (received == nullptr) return ERR_NX_MEMORY;
        got = job->GetData(received);
        if (got != 0) {
          delete received;
          return got;
        }
        unsigned short disable = 0;
        NxConfig* config = DefaultConfig();
        if (received->Find(kCrossReferencesKey, disable) == 0 && config != nullptr) {
          const std::string path[] = {"databases", dbName.StrGet(), ""};
          (void)config->Set(std::string(kCrossReferencesKey), disable, path);
        }
        if (impl != nullptr) {
          // The implementation takes the received set over; without one it is deleted here.
          // CloseDatabase looks into this stored set to learn whether the configuration key has to
          // be removed.
          impl->SetBaseParams(received);
        } else {
          delete received;
        }
        return 0;
      });
  SetDatabaseid(dbId);
  return rc;
}

// Does the steps of Request by hand, because the local parameters are cleared after the request
// has gone out and before the reply is read. If sending fails, the function returns earlier and
// the configuration stays as it was.
int NxCommClient::CloseDatabase(short& dbId) {
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, NxSC_CLOSE_DATABASE);
  NxFieldWriter io(job);
  i16 databaseId = dbId;
  io.I16(databaseId);
  if (io.rc < 0) {
    // Once StartWriting succeeded the job is open, so a field that cannot be written must end it
    // before the return.
    EndWriting(job);
    return io.rc;
  }
  rc = WriteMessage(job, 0, &id);
  if (rc < 0) return rc;
  // The key the open put into the configuration goes with the database.
  NxBaseImpl* impl = ImplOf(base_);
  unsigned short disable = 0;
  if (impl != nullptr && impl->baseParams != nullptr &&
      impl->baseParams->Find(kCrossReferencesKey, disable) == 0) {
    NxConfig* config = DefaultConfig();
    NxConfigTree* tree = config != nullptr ? config->GetConfigTree(0) : nullptr;
    const std::string path[] = {"databases", base_->GetLogicalName().StrGet(), ""};
    if (tree != nullptr) (void)tree->DeleteTuple(std::string(kCrossReferencesKey), path);
    impl->SetBaseParams(nullptr);
  }
  NxNixoComJob* reply = nullptr;
  const int local = ReadMessage(reply, &id, 0);
  // EndReading runs even when the read failed, to finish the job and fetch the server's code. A
  // local 0 with a server code of -5 gives -5, a local warning with a server 0 gives the warning,
  // and a local error wins over both.
  return NxCombineResults(local, EndReading(reply));
}

int NxCommClient::ChangeOpenMode(short dbId, u16 mode) {
  return Request(
      NxSC_CHANGE_OPEN_MODE,
      [&](NxNixoComJob* job) {
        NxChangeOpenModeRequest request;
        request.databaseId = dbId;
        request.openMode = mode;
        return NxPutPayload(job, request, 0);
      },
      NoFields);
}

// ---- The census and the client's name --------------------------------------

int NxCommClient::GetNumClients(short& count) {
  // An older partner is not asked at all, and count keeps its value.
  if (GetPartnersProtocol() < 54) return ERR_NXC_NO_SERVICE;
  NxShortPayload reply;
  const int rc = Request(NxSC_GET_NUMBER_OF_CLIENTS, NoFields, [&](NxNixoComJob* job) {
    return NxGetPayload(job, reply, 0);
  });
  count = reply.value;
  return rc;
}

int NxCommClient::GetClientName(NxString& name, NxClientId& id, short index) {
  if (GetPartnersProtocol() < 54) return ERR_NXC_NO_SERVICE;
  return Request(
      NxSC_GET_CLIENTNAMES,
      [&](NxNixoComJob* job) {
        NxShortPayload request;
        request.value = index;
        return NxPutPayload(job, request, 0);
      },
      [&](NxNixoComJob* job) {
        NxFieldReader io(job);
        io.Str(name);
        io.ClientId(id);
        return io.rc;
      });
}

int NxCommClient::SetClientName(const NxString& name) {
  return Request(
      NxSC_SET_CLIENT_NAME,
      [&](NxNixoComJob* job) {
        NxNamePayload request;
        request.name = name;
        return NxPutPayload(job, request, 0);
      },
      NoFields);
}

int NxCommClient::AdjustServerThreads(short count) {
  if (GetPartnersProtocol() < 67) return ERR_NXC_NO_SERVICE;
  return Request(
      NxSC_ADJUST_SERVER_THREADS,
      [&](NxNixoComJob* job) {
        NxAdjustThreadsRequest request;
        request.delta = count;
        return NxPutPayload(job, request, 0);
      },
      NoFields);
}

// ---- Configuration and properties -----------------------------------------

int NxCommClient::GetServerConfiguration(NxConfig* config) {
  if (GetPartnersProtocol() < 0x502) return ERR_NXC_PROTOCOL_VERSION;
  NxBlockPayload block;
  const int rc = Request(NxSC_GET_CONFIGURATION, NoFields, [&](NxNixoComJob* job) {
    return NxGetPayload(job, block, 0);
  });
  // With a null config the exchange still takes place and its result is returned, but the block is
  // dropped.
  if (rc < 0 || config == nullptr) return rc;
  SmartMemQueue queue(typeManager_);
  int built = block.data.empty()
                  ? 0
                  : queue.MemQueue::Put(block.data.data(), static_cast<u32>(block.data.size()));
  if (built == 0) built = config->FromMemQueue(&queue);
  // A failure to rebuild the configuration outranks the request's result; otherwise a warning from
  // the request is passed on.
  return built != 0 ? built : rc;
}

// The configuration is turned into bytes completely before anything is sent, so a failure to store
// it never reaches the server. The bytes are copied from offset 0 into a block of exactly the
// queue's size, and only a negative result of that copy counts as failure.
int NxCommClient::SetServerConfiguration(const NxConfig* config) {
  if (GetPartnersProtocol() < 0x502) return ERR_NXC_PROTOCOL_VERSION;
  if (config == nullptr) return ERR_NX_ILLEGAL_USE;
  SmartMemQueue queue(typeManager_);
  // Writing the byte form leaves the configuration as it is.
  int rc = const_cast<NxConfig*>(config)->ToMemQueue(&queue);
  if (rc != 0) return rc;
  NxBlockPayload block;
  block.data.resize(static_cast<size_t>(queue.SizeGet()));
  if (!block.data.empty()) {
    rc = queue.MemFile::Get(block.data.data(), 0, static_cast<u32>(block.data.size()));
    if (rc < 0) return rc;
  }
  return Request(
      NxSC_SET_CONFIGURATION, [&](NxNixoComJob* job) { return NxPutPayload(job, block, 0); },
      NoFields);
}

// The request is a head with code, count and element type, followed by that many elements; a null
// set gives a count of 0 and no elements. The reply has the same shape, and a count of 0 or an
// unknown element type ends its reading without an error.
int NxCommClient::DatabaseProperties(unsigned request, char kind, NxSet* in, NxSet*& out) {
  out = nullptr;
  if (GetPartnersProtocol() < 0x509) return ERR_NXC_PROTOCOL_VERSION;
  NxPropertySet result;
  const int rc = Request(
      NxSC_PROPERTIES,
      [&](NxNixoComJob* job) {
        NxPropertiesHead head;
        head.propertyCode = request;
        head.count = in != nullptr ? NxPropertyCount(in) : 0;
        head.elementType = static_cast<i8>(kind);
        int put = NxPutPayload(job, head, 0);
        for (u32 i = 0; put == 0 && i < head.count; ++i) {
          put = job->PutData(NxPropertyElement(in, i), kind, 1);
        }
        return put;
      },
      [&](NxNixoComJob* job) {
        NxPropertiesHead head;
        const int got = NxGetPayload(job, head, 0, false);
        if (got != 0) return got;
        if (head.count == 0 || !NxTypeMgr::IsValidType(head.elementType)) return 0;
        // The count is held against the body before any set is made.
        return NxGetPropertyElements(job, head.elementType, head.count, result);
      });
  // Ownership of whatever was read passes to the caller, whatever the result code is, so out has
  // to be looked at even after a failure.
  out = result.release();
  return rc;
}

// ---- The secure channel ----------------------------------------------------

bool NxCommClient::IsSecureCommunicationStarted() const {
  return security_ != nullptr || (transport_ != nullptr && transport_->IsOverTls());
}

// Works in two exchanges. The first sends the wanted description and reads the server's into the
// same object, from which the client's security is made; the second sends the session key. Only
// when both have gone through does encryption become active. A failure on the way ends in
// ClearSecurity, so IsSecureCommunicationStarted does not report a half-built channel.
int NxCommClient::StartSecureCommunication(const NxString& module, const NxString& type,
                                           const NxParameterSet* params) {
  // A channel inside TLS is encrypted already.
  if (transport_ != nullptr && transport_->IsOverTls()) return 0;
  if (GetPartnersProtocol() < 0x806) return ERR_NXC_NO_SERVICE;
  if (security_ != nullptr) return ERR_NX_SECURE_COMMUNICATION_IS_ALREADY_STARTED;
  NxBaseImpl* impl = ImplOf(base_);
  NxSecureChannelPayload channel;
  channel.descriptor.module = module;
  channel.descriptor.type = type;
  if (params != nullptr) {
    channel.descriptor.SetParameterSet(new (std::nothrow) NxParameterSet(*params));
  }
  // A handle that already carries the encrypted mark asks for the same again when the channel is
  // set up.
  if (impl != nullptr && (impl->flags & kChannelEncrypted) != 0) {
    channel.descriptor.flags |= kSslWanted;
  }
  int rc = Request(
      NxSC_START_SECURE_COMMUNICATION,
      [&](NxNixoComJob* job) { return NxPutPayload(job, channel, 0); },
      [&](NxNixoComJob* job) { return NxGetPayload(job, channel, 0); });
  NxClientSecurity* security = nullptr;
  if (rc == 0) {
    const NxEncryptionDesc& desc = channel.descriptor;
    security = NxEncryptionFactory::CreateClientSecurity(desc.module, desc.type, desc.params, rc);
    // The factory reports through rc; a null result without an error code would look like success,
    // so it is turned into a memory error.
    if (security == nullptr && rc == 0) rc = ERR_NX_MEMORY;
  }
  if (rc >= 0 && security != nullptr) {
    // Installed before the key is exchanged, so that the ClearSecurity at the end also removes it
    // when one of the next steps fails.
    SetSecurity(security);
    NxSessionInfoRequest session;
    const NxString server = base_ != nullptr ? base_->GetPhysicalServer() : NxString("");
    rc = security->GetSessionInfo(server, &session.key);
    // The key travels before the channel encrypts.
    if (rc >= 0) {
      security->flags &= ~kSecurityActive;
      rc = Request(
          NxSC_SET_SECURE_SESSION_INFO,
          [&](NxNixoComJob* job) { return NxPutPayload(job, session, 0); }, NoFields);
    }
    if (rc >= 0) {
      // Switched on only after the server has taken the key; a warning counts as taken.
      security->flags |= kSecurityActive;
      if (impl != nullptr) {
        // The description as it stands after the reply decides the handle's mark. If the client
        // asked with the bit and it came back without, the mark is cleared.
        if ((channel.descriptor.flags & kSslWanted) != 0) {
          impl->flags |= kChannelEncrypted;
        } else {
          impl->flags &= ~kChannelEncrypted;
        }
      }
    }
  }
  // A warning in place of the channel's description makes no channel.
  if (rc < 0 || (rc > 0 && security == nullptr)) ClearSecurity();
  return rc;
}

// With no security set there is nothing to end and 0 is returned. The exchange is written out by
// hand, since the local side must drop its security after the request is sent and before the
// answer is read, a point at which Request offers no hook.
int NxCommClient::EndSecureCommunication() {
  if (security_ == nullptr) return 0;
  if (GetPartnersProtocol() < 0x806) return ERR_NXC_NO_SERVICE;
  NxNixoComJob* job = nullptr;
  unsigned id = 0;
  int rc = StartWriting(job, &id, 0, 0, 0);
  if (rc < 0) return rc;
  job->Job()->SetService(NxSERVICE_CLIENT_PROCESS, 1, NxSC_END_SECURE_COMMUNICATION);
  rc = WriteMessage(job, 0, &id);
  // Not sent: the channel runs on at both ends.
  if (rc < 0) return rc;
  // The server ends its side as it reads the request and answers in
  // plain.
  ClearSecurity();
  NxNixoComJob* reply = nullptr;
  const int local = ReadMessage(reply, &id, 0);
  return NxCombineResults(local, EndReading(reply));
}

int NIXOtimeoutHandler(Communication* communication, int direction) {
  if (communication == nullptr) return 0;
  // An owner of another type, or none, gives a null pointer here and the answer 0, so the pipe
  // waits on.
  auto* client = dynamic_cast<NxCommClient*>(communication->Owner());
  return client != nullptr ? client->AnswerTimeout(direction) : 0;
}
