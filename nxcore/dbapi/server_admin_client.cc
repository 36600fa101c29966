// The server administration client: its connect, the requests it
// forwards to its implementation, the shared operations that run through
// a database shell, and the in-process implementation.
#include <new>
#include <string>

#include "inc/nxcomfac.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxservadmin.h"
#include "inc/tools/nxtimer.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxserverops.h"

namespace {

const char kDefaultService[] = "nixo";
// What a server's shell may answer to a round-trip test instead of the
// text it was sent.
const char kTestAnswer[] = "test";

constexpr u32 kTestOpCode = 0xe0000001u;
constexpr u16 kStringPointer = 0x200b;

constexpr int kTraceStart = 1;
constexpr int kTraceStop = 2;
constexpr int kTraceAsk = 3;

// SetVerbose carries four requests in one int, told apart by its two top bits. With neither set
// the value is a new verbosity, 0x80000000 asks for the current one, 0x40000000 sets the log mode
// and both together ask for the log mode.
constexpr unsigned kVerboseMask = 0xffffu;
constexpr unsigned kAskVerbose = 0x80000000u;
constexpr unsigned kSetLogMode = 0x40000000u;
constexpr unsigned kAskLogMode = 0xc0000000u;
constexpr unsigned kLogModeMask = 7u;

// A string without text becomes an empty one, since building a std::string from a null pointer is
// undefined.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? std::string(text) : std::string();
}

// The round-trip test: the shell rewrites the text it carries.
class RoundTripOperation : public NxShellOperation {
 public:
  // Only the pointer is kept, so the string must outlive the operation, and the answer lands
  // directly in the caller's string.
  explicit RoundTripOperation(NxString* text) : str(text) {}
  // The clone points at the same string as the original, and is null when memory runs out.
  NxShellOperation* Clone(u16) override { return new (std::nothrow) RoundTripOperation(str); }
  u32 OpCode() override { return kTestOpCode; }
  const char* OpName() override { return "Test"; }
  // One table serves both directions, as the same field goes out and comes back; a null entry ends
  // it. The table is static and filled on the first call, which is enough because the offset is
  // the same in every object of this class.
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override {
    static NxStreamDesc field{kStringPointer, FieldOffset(), "str"};
    static NxStreamDesc* table[] = {&field, nullptr};
    reply = table;
    request = table;
    return 0;
  }
  int Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) override {
    if (dbShell == nullptr || str == nullptr) return ERR_NX_ILLEGAL_USE;
    return dbShell->Test(*str);
  }

  NxString* str;

 private:
  // Measured from the NxShellOperation part of the object, because that part need not lie where
  // the derived object's own fields are counted from.
  i32 FieldOffset() {
    const char* start = reinterpret_cast<const char*>(static_cast<NxShellOperation*>(this));
    return static_cast<i32>(reinterpret_cast<const char*>(&str) - start);
  }
};

// The service to reach `server` by: the given one, else the configured
// key "service" of the server's section under "servers" (or the global
// key), else the default.
std::string ServiceOf(const NxString& server, const NxString& service) {
  if (!service.IsEmpty()) return Text(service);
  NxConfig* config = pNIXO != nullptr ? pNIXO->config : nullptr;
  std::string configured;
  if (config != nullptr) {
    const std::string name = Text(server);
    const std::string path[] = {"servers", name, ""};
    // A server without a name has no section, and an empty value counts as not configured; both go
    // on to the global key.
    if (!name.empty() && config->Get(std::string("service"), configured, path) == 0 &&
        !configured.empty()) {
      return configured;
    }
    // The first lookup may have left text behind, which must not be mixed up with the global
    // value.
    configured.clear();
    if (config->Get(std::string("service"), configured,
                    static_cast<const std::string*>(nullptr)) == 0 &&
        !configured.empty()) {
      return configured;
    }
  }
  return kDefaultService;
}

}  // namespace

// ---------------------------------------------------------------------------
// The shared operations.

_NxServerAdminClient::~_NxServerAdminClient() = default;

// The answer comes back in the operation's parameters. If the value is not among them, view keeps
// its old content while the call still succeeds, so a caller that must tell the difference should
// clear it first.
int _NxServerAdminClient::GetServerView(NxString& view) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxShellServerInfoOperation op{NxString("serverView")};
  const int rc = shell_->Execute(&op);
  if (rc < 0) return rc;
  const std::string* value = nullptr;
  if (op.params.Find("serverView", value, nullptr) >= 0 && value != nullptr) {
    view = value->c_str();
  }
  return rc;
}

// The name is an input for starting a trace and an output for asking; it is overwritten only when
// an ask succeeds.
int _NxServerAdminClient::ControlTraceFile(NxString& name, unsigned short append, int action) {
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  NxControlTraceFileOperation op(name, append, action);
  const int rc = shell_->Execute(&op);
  if (rc >= 0 && action == kTraceAsk) name = op.fileName;
  return rc;
}

int _NxServerAdminClient::TestServer(unsigned size, unsigned count, double& seconds,
                                     unsigned& rate) {
  // Cleared before the checks, so the caller has defined results on the early returns too.
  seconds = 0;
  rate = 0;
  if (shell_ == nullptr) return ERR_NX_ILLEGAL_USE;
  if (count == 0) return ERR_NX_ILLEGAL_PARAMETER;
  // Larger sizes are cut to the limit without an error, and the rate below is worked out from the
  // cut length.
  const unsigned length = size < NxSERVER_TEST_MAX_TEXT ? size : NxSERVER_TEST_MAX_TEXT;
  const std::string sent(length, 'T');
  NxString text(sent.c_str());
  NxTimer* timer = NxTimer::MakeTimer();
  if (timer != nullptr) (void)timer->Start();
  int rc = 0;
  for (unsigned i = 0; i < count && rc >= 0; ++i) {
    // The shell writes its answer into text, so without this the next run would send the previous
    // answer.
    text = sent.c_str();  // every run sends the same text
    RoundTripOperation op(&text);
    rc = shell_->Execute(&op);
  }
  double elapsed = 0;
  if (timer != nullptr) {
    (void)timer->Stop();
    elapsed = timer->Seconds();
    delete timer;
  }
  const double milliseconds = elapsed * 1000.0;
  // Below one millisecond both results stay 0. The factor 2.0 counts the text once in each
  // direction: 100 runs of 1000 characters in 50 milliseconds give 0.0005 seconds per run and a
  // rate of 200000 / 50 = 4000 characters per millisecond.
  if (milliseconds >= 1.0) {
    seconds = elapsed / count;
    rate = static_cast<unsigned>((static_cast<double>(count) * length * 2.0) / milliseconds);
  }
  if (rc < 0) return rc;
  const std::string back = Text(text);
  // At this point text holds the answer of the last run. Either the text that was sent or the
  // fixed answer passes.
  if (back != sent && back != kTestAnswer) return ERR_NXC_DATA_LOST;
  return 0;
}

// ---------------------------------------------------------------------------
// In process.

_NxLocalAdminClient::_NxLocalAdminClient(NxBase* base) {
  // A constructor cannot return an error: if memory runs out shell_ is null, and the shared
  // operations then answer ERR_NX_ILLEGAL_USE.
  shell_ = new (std::nothrow) NxLocalDatabaseShell(base, base != nullptr ? base->GetAdmin() : nullptr);
}

_NxLocalAdminClient::~_NxLocalAdminClient() { delete shell_; }

// In process there is no separate server to manage, so these requests are refused. GetServerView
// and ControlTraceFile are not replaced here and still run through the local shell.
int _NxLocalAdminClient::ShutDown(int) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::ListAllProcesses(NxProcessInfoList&) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::ListProcess(unsigned, NxProcessInfoItem&) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::KillProcess(unsigned) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::SetVerbose(int) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::ChangeThreadCount(unsigned, int) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::Debug(const NxString&) { return ERR_NX_ILLEGAL_USE; }
// The object must have been made with new, as Connect does, and must not be touched after this
// call.
void _NxLocalAdminClient::CallDestructor(void*) { delete this; }
int _NxLocalAdminClient::GetSystemTime(NxDateTime&) { return ERR_NX_ILLEGAL_USE; }
int _NxLocalAdminClient::GetSystemTime(NxDateTimeN&) { return ERR_NX_ILLEGAL_USE; }
// The results are cleared even though the test is refused, as in the shared version.
int _NxLocalAdminClient::TestServer(unsigned, unsigned, double& seconds, unsigned& rate) {
  seconds = 0;
  rate = 0;
  return ERR_NX_ILLEGAL_USE;
}

// ---------------------------------------------------------------------------
// The client.

NxServerAdminClient::NxServerAdminClient() = default;

// The body runs before the members are destroyed, so the implementation goes while the base_ it
// was given still exists.
NxServerAdminClient::~NxServerAdminClient() { (void)Disconnect(); }

// Builds the target from the server, ":_" and the service: server "db1" with no service given or
// configured becomes "db1:_nixo". An earlier connection is ended first, so a handle can be used
// again for another server. After an error impl_ is null and the other requests answer
// ERR_NX_NOT_CONNECTED.
int NxServerAdminClient::Connect(const NxString& server, const NxString& service,
                                 const NxString&) {
  if (impl_ != nullptr) (void)Disconnect();
  const std::string target = Text(server) + ":_" + ServiceOf(server, service);
  int rc = base_.Connect(NxString(target.c_str()));
  if (rc < 0) return rc;
  // The way base_ is connected picks the implementation: a client connection gets one from its
  // connection factory, anything else the in-process one. A factory that yields none is reported
  // as ERR_NX_NOT_IMPL.
  if (base_.GetCommMode() == NxCM_CLIENT) {
    NxConnectionFactory* factory = base_.GetConnectionFactory();
    impl_ = factory != nullptr ? factory->MakeServerAdminClient(&base_) : nullptr;
    if (impl_ == nullptr) rc = ERR_NX_NOT_IMPL;
  } else {
    impl_ = new (std::nothrow) _NxLocalAdminClient(&base_);
    if (impl_ == nullptr) rc = ERR_NX_MEMORY;
  }
  // A handle without an implementation is no use to anyone.
  if (impl_ == nullptr) (void)base_.Disconnect();
  return rc;
}

int NxServerAdminClient::Connect(const NxString& server) {
  return Connect(server, NxString(), NxString());
}

int NxServerAdminClient::Disconnect() {
  if (impl_ != nullptr) {
    _NxServerAdminClient* impl = impl_;
    // Cleared first, so the handle never refers to an object that is being destroyed. Release goes
    // through CallDestructor because the object may come from a factory and then has to decide
    // itself how it is freed.
    impl_ = nullptr;
    impl->CallDestructor(nullptr);
  }
  // A base that is merely initialized has no connection to end, so this is a success and not an
  // error.
  if (base_.GetState() == NxINITIALIZED) return 0;
  return base_.Disconnect();
}

int NxServerAdminClient::ShutDown(int mode) {
  return impl_ != nullptr ? impl_->ShutDown(mode) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::ListAllProcesses(NxProcessInfoList& list) {
  return impl_ != nullptr ? impl_->ListAllProcesses(list) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::ListProcess(unsigned pid, NxProcessInfoItem& item) {
  return impl_ != nullptr ? impl_->ListProcess(pid, item) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::KillProcess(unsigned pid) {
  return impl_ != nullptr ? impl_->KillProcess(pid) : ERR_NX_NOT_CONNECTED;
}

// The level is cut to 16 bits so that it cannot reach the request bits: 0x12345 goes out as 0x2345
// and -1 as 0xffff.
int NxServerAdminClient::SetVerbose(int level) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  return impl_->SetVerbose(static_cast<int>(static_cast<unsigned>(level) & kVerboseMask));
}

// The implementation returns the verbosity as its non-negative result, so it is moved to level and
// 0 is returned. On an error level is left unchanged.
int NxServerAdminClient::GetVerbose(int& level) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  const int rc = impl_->SetVerbose(static_cast<int>(kAskVerbose));
  if (rc < 0) return rc;
  level = rc;
  return 0;
}

// Only the low three bits of the mode are sent: 2 goes out as 0x40000002, and 9 as 0x40000001.
int NxServerAdminClient::SetLogMode(unsigned mode) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  return impl_->SetVerbose(static_cast<int>((mode & kLogModeMask) | kSetLogMode));
}

// Works like GetVerbose: a non-negative result is the mode itself, and mode is unchanged on an
// error.
int NxServerAdminClient::GetLogMode(unsigned& mode) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  const int rc = impl_->SetVerbose(static_cast<int>(kAskLogMode));
  if (rc < 0) return rc;
  mode = static_cast<unsigned>(rc);
  return 0;
}

int NxServerAdminClient::ChangeThreadCount(unsigned count, int kind) {
  return impl_ != nullptr ? impl_->ChangeThreadCount(count, kind) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::Debug(const NxString& text) {
  return impl_ != nullptr ? impl_->Debug(text) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::GetSystemTime(NxDateTime& time) {
  return impl_ != nullptr ? impl_->GetSystemTime(time) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::GetSystemTime(NxDateTimeN& time) {
  return impl_ != nullptr ? impl_->GetSystemTime(time) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::TestServer(unsigned size, unsigned count, double& seconds,
                                    unsigned& rate) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  return impl_->TestServer(size, count, seconds, rate);
}

int NxServerAdminClient::GetServerView(NxString& view) {
  return impl_ != nullptr ? impl_->GetServerView(view) : ERR_NX_NOT_CONNECTED;
}

int NxServerAdminClient::StartTraceFile(const NxString& name, int append) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  // ControlTraceFile takes a name it may write to, so it gets a copy and the caller's constant
  // string stays untouched.
  NxString file = name;
  return impl_->ControlTraceFile(file, append != 0 ? 1 : 0, kTraceStart);
}

int NxServerAdminClient::StopTraceFile() {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  NxString none;
  return impl_->ControlTraceFile(none, 0, kTraceStop);
}

int NxServerAdminClient::CurrentTraceFile(NxString& name) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  return impl_->ControlTraceFile(name, 0, kTraceAsk);
}

// The configuration goes through base_ and not through the implementation; impl_ is tested only as
// the sign of a completed Connect.
int NxServerAdminClient::GetServerConfiguration(NxConfig& config) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  return base_.GetServerConfiguration(&config);
}

int NxServerAdminClient::SetServerConfiguration(const NxConfig& config) {
  if (impl_ == nullptr) return ERR_NX_NOT_CONNECTED;
  return base_.SetServerConfiguration(&config);
}

// ---------------------------------------------------------------------------
// A schema's factory module on a server.

int ControlFactoryModule(const NxString& module, const NxString& server, const NxString& schema,
                         unsigned short action) {
  // The request has a connection of its own, so the caller needs no open handle.
  NxBase base;
  const int connected = base.Connect(server);
  if (connected < 0) return connected;
  // Any action other than 0 is sent as 1.
  NxShellControlFactoryModuleOperation op(module, schema, action != 0 ? 1 : 0);
  const int rc = base.Execute(&op);
  (void)base.Disconnect();
  // The operation's result is what counts; the outcome of the disconnect is dropped so that it
  // cannot hide it.
  return rc;
}
