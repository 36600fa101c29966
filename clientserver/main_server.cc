// The database server: construction from the server's keys, the operation
// registry, verbose mode and the destruction in its fixed order.
#include "clientserver/main_server.h"

#include "clientserver/db_mgr.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>

#include "clientserver/serv_admin.h"
#include "clientserver/server_shell_ops.h"
#include "inc/nxcond.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxassoc.h"
#include "inc/nxroot.h"
#include "inc/nxservercontext.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxclock.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxservcons.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/module_entry.h"
#include "nxcore/inc/nxshellop.h"

// Builds the one server object, publishes it in g_serverContext and fills the class-wide values
// that Line, Verbose and PreloadDictionary read. The constructor applies the configuration through
// ReadConfiguration and then copies the kernel's operation list into the registry, which
// RegisterOperation writes and GetOperation reads under operationsLock. The hook functions let
// other code ask for the verbosity and the protocols of whichever server is published. The
// destructor takes this apart in dependency order: workers first, then the open-database table,
// the published pointer and hooks, the registry, the loaded modules and last the console pointer.
const char* const kNxServerSection[3] = {"servers", "nxserver", nullptr};

// These values exist without a server object, so Verbose and Line can be called at any time:
// before construction the level is 0 and the null console makes Line return at once.
std::atomic<short> NxMainServer::verbose{0};
NxServCons* NxMainServer::console = nullptr;
NxDBMgr* NxMainServer::pdbmgr = nullptr;
NxTypeMgr* NxMainServer::pTM = nullptr;
int NxMainServer::fDoNativeAuthentication = 0;
NxString NxMainServer::winNativeAuthenticationGroup;
NxString NxMainServer::winNativeAuthenticationSPN;

namespace {

std::atomic<NxMainServer*> g_serverContext{nullptr};

// The servers \ nxserver section in the two path forms of the configuration.
const std::string kSection[] = {"servers", "nxserver", ""};
const std::string kDebugSection[] = {"debug", ""};
constexpr char kDefaultFileDescriptors[] = "8192";

// Reads the class-wide atomic, not the server object, so it needs no null check even while a
// server is being built or destroyed.
int VerbosityOfRunningServer() { return NxMainServer::Verbose(); }

// The running server's listening protocols, the last first, as the lock
// files of its databases list them.
void ProtocolsOfRunningServer(std::vector<NxServerProtocol>& protocols) {
  // Nothing is appended when no server is published, so the caller's vector keeps what it held.
  NxMainServer* server = NxMainServer::GetNxMainServerContext();
  if (server == nullptr) return;
  NxCommInfo* infos = nullptr;
  const u32 count = server->GetCommInfos(infos);
  // The decrement sits in the condition because i is unsigned: with count 3 the body sees 2, 1, 0,
  // and with count 0 it never runs.
  for (u32 i = count; infos != nullptr && i-- > 0;) {
    const NxCommInfo& info = infos[i];
    // A std::string must not be built from a null pointer, so a null field becomes empty text.
    auto text = [](const char* field) { return std::string(field != nullptr ? field : ""); };
    protocols.push_back({text(info.protocol), text(info.host), "", text(info.service), ""});
  }
}

// Section, then the global keys.
template <typename T>
int SectionOrGlobal(NxConfig* config, const std::string& key, T& value) {
  // The section's own key wins; only when that lookup fails is the key sought again with no
  // section. The result is nonzero when neither place has it, which callers use to tell a
  // configured value from their default.
  if (config->Get(key, value, kSection) == 0) return 0;
  return config->Get(key, value, nullptr);
}

std::string WithoutQuotes(std::string text) {
  // Drops every double quote, not just an outer pair: a"b"c becomes abc.
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

struct OperationName {
  u32 code;
  const char* name;
};

// Console names of the server operations.
constexpr OperationName kOperationNames[] = {
    {0x40000004, "lockwatch"},
    {0x40000005, "unlockwatch"},
    {0x40000006, "delete"},
    {0x40000007, "refresh"},
    {0x40000008, "preload"},
    {0x4000000E, "cr supress"},
    {0x4000000F, "indexmember"},
    {0x40000010, "unindexmember"},
    {0x40000011, "databasecheck"},
    {0x40000012, "controlrecovery"},
    {0x40000013, "configurerecovery"},
    {0x40000015, "scan event log"},
    {0x40000016, "databaserecoding"},
    {0x4000001F, "txn start committing"},
    {0x40000020, "txn committed"},
    {0x4000002B, "repl init"},
    {0x4000002C, "failover refresh"},
    {0x4000002D, "set mod stamps"},
    {0x40010009, "cr ident"},
    {0x4001000A, "cr get"},
    {0x4001000B, "cr get log"},
    {0x4001000C, "cr store"},
    {0x4001000D, "cr delete"},
    {0x40010015, "scan event log (v1)"},
    {0x41000049, "concurrentdelete"},
    {0x48000020, "txn committed (asycn)"},
    {0x48000021, "txn aborted"},
    {0x48000022, "repl store buffer"},
    {0x48000023, "repl delete buffer"},
    {0x48000024, "repl index member"},
    {0x48000025, "repl unindex member"},
    {0x48000026, "repl repair update"},
    {0x48000027, "repl repair delete"},
    {0x48000028, "repl set first user surr"},
    {0x48000029, "repl store internal record"},
    {0x4800002A, "repl set modify stamp"},
    {0x8000002F, "verbose"},
    {0x80000030, "kill process"},
    {0x80000031, "thread count"},
    {0x80000033, "get system time"},
    {0x8000004A, "get system time (N)"},
    {0x88000002, "shutdown"},
    {0x88000032, "server debug"},
    {0xC0000003, "and"},
    {0xC000002E, "list processes"},
    {0xE0000001, "test"},
    {0xE8000014, "test asynchronous"},
    {0x4800001E, "txn started"},
    {0x4800001F, "txn start committing (async)"},
};

}  // namespace

NxServerPauseContinue::~NxServerPauseContinue() = default;
void NxServerPauseContinue::PauseContinue() {}
// A local static is built once even if several threads ask first, and nobody has to delete it. The
// constructor substitutes it for a null hook, so pauseContinue is never null.
NxServerPauseContinue* NxServerPauseContinue::Default() {
  static NxServerPauseContinue none;
  return &none;
}

const char* GetOperationName(u32 code) {
  // The table is not sorted by code, so it is searched from the front: 0x40000007 gives "refresh".
  // A code without an entry, such as 0x12345678, is formatted below as ten characters plus the
  // terminator, which fits the 16 bytes.
  for (const OperationName& entry : kOperationNames) {
    if (entry.code == code) return entry.name;
  }
  // Each thread formats into its own buffer: worker threads name codes
  // at the same time.
  thread_local char text[16];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

NxThreadPriorityValue long2NxThreadPriority(long value) {
  // The range is tested on the long, before the cast, so a large number cannot be cut down to a
  // valid priority. With the range -3 to 2, an input of 5 yields -3.
  if (value < NxTHREAD_PRIORITY_UNCHANGED || value > NxTHREAD_PRIORITY_HIGHEST) {
    return NxTHREAD_PRIORITY_UNCHANGED;
  }
  return static_cast<NxThreadPriorityValue>(value);
}

int InitializeNativeAuthenticator(int& unsupported, NxString& /*where*/) {
  // The flag separates "not available here" from other failures; ReadConfiguration looks at both
  // the result and the flag.
  unsupported = 1;
  return -1;
}

int SearchGroup(const NxString& /*group*/, NxString& /*domain*/, int& found, NxString& /*where*/) {
  found = 0;
  return -1;
}

std::mutex& NxMainServer::ConsoleLock() {
  // Console lines come from the host's thread and every worker: one at a
  // time, and never under the server's own lock.
  static std::mutex lock;
  return lock;
}

void NxMainServer::ConsoleText(const char* first, const char* second) {
  Console([&] { *console << first << second << endl; });
}

void NxMainServer::Line(const char* format, ...) {
  // Returning early saves the formatting when there is no console. The text is formatted into a
  // stack buffer before Console takes the lock, so the lock covers only the write. Text longer
  // than NX_SERVCONS_MAX_TEXT characters is cut off by vsnprintf, not overrun.
  if (console == nullptr) return;
  char text[NX_SERVCONS_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Console([&] { *console << text << endl; });
}

NxMainServer::NxMainServer(NxString& service, NxTypeMgr* typeManager, NxServCons* serverConsole,
                           NxConfig* config, const NxString& fileName,
                           NxServerPauseContinue* pauseHook)
    : NxServer(service.StrGet(), GetConsole()),
      configFileName(fileName),
      pauseContinue(pauseHook != nullptr ? pauseHook : NxServerPauseContinue::Default()) {
  // The release store pairs with the acquire load in GetNxMainServerContext: a thread that sees
  // the pointer also sees what was written before this line, including the finished NxServer base.
  g_serverContext.store(this, std::memory_order_release);
  Statistics()->Enable();
  NxString noServerName;
  // A failed allocation leaves null instead of throwing, which is why the users of pdbmgr test it
  // first.
  pdbmgr = new (std::nothrow) NxDBMgr(noServerName);
  // A database login of a client is kept by the client's process.
  NxInstallClientUserRecorder();
  pTM = typeManager;
  // Must come before the first Line call below; until console is set, Line discards its text.
  console = serverConsole;
  fDoNativeAuthentication = 0;
  (void)NxSetServerVerbosityHook(&VerbosityOfRunningServer);
  (void)NxSetServerProtocolsHook(&ProtocolsOfRunningServer);

  if (config == nullptr || config->GetState() != 0) {
    Line("Warning: No server configuration file found.");
  } else {
    Line("Using config file '%s'.", config->GetFileName().c_str());
    Line("Using [%s\\%s] section.", "servers", "nxserver");
  }
  // Runs even when the warning above was written, as long as an object was passed: missing keys
  // then take their defaults. With a null configuration neither the verbose level nor the
  // descriptor limit is touched.
  if (config != nullptr) ReadConfiguration(config);
  NxThreadMgr* threads = NxRoot::ThreadMgr();
  Line("Using concurrency level %lu.",
       static_cast<unsigned long>(threads != nullptr ? threads->GetConcurrencyLevel() : 0));
  // Whoever waits for the server takes this line as its readiness: it is
  // written only when every listener is open, never by a server that is
  // about to end because a port was taken.
  if (ShutdownCount() == 0) Line("Running on service %s.", service.StrGet());
  // The readiness line must not stay in a buffer while someone waits for it.
  Console([] { console->flush(); });
  if (config != nullptr) {
    int priority = NxTHREAD_PRIORITY_UNCHANGED;
    // Configured numbers pass through long2NxThreadPriority, so a value outside the range means
    // "unchanged" and is not an error.
    if (config->Get(std::string("boostMainServer"), priority, kSection) == 0) {
      PrioChange(long2NxThreadPriority(priority));
    }
    priority = NxTHREAD_PRIORITY_UNCHANGED;
    if (config->Get(std::string("boostClientWorkerThreads"), priority, kSection) == 0) {
      workerPriority = long2NxThreadPriority(priority);
    }
  }
  // The destructor waits on this object until it reaches zero before it frees anything a worker
  // may use.
  workerWatcher = new (std::nothrow) NxResourceWatcher();
  // The server's own operations are rows of the kernel's list like every
  // other; the call keeps their file in a program linked statically.
  (void)NxServerShellOperationCount();
  for (NxShellOperationReg* row = *NxShellOperations(); row != nullptr; row = row->next) {
    (void)RegisterOperation(row->opCode, row->factory);  // a code listed twice keeps its first
  }
}

void NxMainServer::ReadConfiguration(NxConfig* config) {
  // Without the key the level becomes 0. SetVerbose ignores negative levels, so the sign is
  // removed first: -12 is applied as 12. A level above 42 also writes the thread status report
  // here.
  int level = 0;
  (void)SectionOrGlobal(config, std::string("verboseMode"), level);
  (void)SetVerbose(static_cast<short>(level < 0 ? -level : level), 1);

  int debug = 0;
  // The debug mask is replaced only if the key exists in one of the two places; otherwise the
  // debugger keeps its current mask and no line is written.
  if (SectionOrGlobal(config, std::string("debug"), debug) == 0) {
    if (smp_debug* debugger = GetDebugger()) debugger->SetMask(static_cast<u32>(debug));
    Line("Debug mode set to 0x%x.", static_cast<unsigned>(debug));
  }
  int hours = 0;
  // This key is read from the debug section alone, with no fallback to the global keys.
  if (config->Get(std::string("timeOffsetHours"), hours, kDebugSection) == 0) {
    (void)NxOffsetHours(hours);
  }
  // Kept as text so that RaiseFileDescriptorLimit can recognise the number base from its prefix.
  std::string descriptors = kDefaultFileDescriptors;
  (void)SectionOrGlobal(config, std::string("fileDescriptors"), descriptors);
  RaiseFileDescriptorLimit(descriptors);

  std::string group;
  std::string spn;
  (void)config->Get(std::string("windowsNativeAuthenticationGroup"), group, kSection);
  (void)config->Get(std::string("windowsNativeAuthenticationSPN"), spn, kSection);
  winNativeAuthenticationGroup = NxString(WithoutQuotes(group).c_str());
  winNativeAuthenticationSPN = NxString(WithoutQuotes(spn).c_str());
  if (!group.empty()) {
    int unsupported = 0;
    NxString where;
    // This platform has no operating-system authentication: the server
    // goes on without it.
    if (InitializeNativeAuthenticator(unsupported, where) != 0 && unsupported != 0) {
      fDoNativeAuthentication = 0;
    }
  }
}

void NxMainServer::RaiseFileDescriptorLimit(const std::string& value) {
  // Decimal, hexadecimal after "0x", octal after a leading 0.
  const long wanted = std::strtol(value.c_str(), nullptr, 0);
  // The soft limit is only ever raised, and never beyond the hard limit. With soft 1024, hard 4096
  // and 8192 wanted, it becomes 4096; with soft 65536 it stays, and setrlimit is not called. Text
  // that is no number gives 0 and changes nothing.
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    Line("Error from getrlimit: %d", errno);
    return;
  }
  rlim_t soft = limits.rlim_cur;
  if (wanted > 0 && static_cast<rlim_t>(wanted) > soft) soft = static_cast<rlim_t>(wanted);
  if (limits.rlim_max != RLIM_INFINITY && soft > limits.rlim_max) soft = limits.rlim_max;
  if (soft != limits.rlim_cur) {
    // Starts from the values just read so that setrlimit gets the hard limit back unchanged.
    rlimit raised = limits;
    raised.rlim_cur = soft;
    const int rc = setrlimit(RLIMIT_NOFILE, &raised);
    if (rc != 0) {
      Line("Error from setrlimit(%d): %d", static_cast<int>(soft), rc);
      return;
    }
  }
  Line("File descriptor usage restricted to %d files.", static_cast<int>(soft));
}

NxMainServer::~NxMainServer() {
  Line("Waiting for client threads to be finished.");
  if (workerWatcher != nullptr) {
    // Workers use the database table, the registry and the console, so all of them have to be gone
    // before the steps below. This wait has no time limit: a worker that does not end holds up the
    // destruction.
    workerWatcher->WaitForZero(NxCOND_INFINITE);
    Line("All client threads terminated.");
    delete workerWatcher;
    workerWatcher = nullptr;
  }
  if (pdbmgr != nullptr) {
    if (Verbose() > 13) pdbmgr->Show();
    delete pdbmgr;  // closes every database still open
    pdbmgr = nullptr;
  }
  // compare_exchange overwrites its expected argument when it fails, so it gets a local copy of
  // the pointer. The published pointer is cleared only if it still names this object.
  NxMainServer* self = this;
  g_serverContext.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  (void)NxSetServerVerbosityHook(nullptr);
  (void)NxSetServerProtocolsHook(nullptr);
  {
    // The registry is emptied before the modules are unloaded, so no factory pointer in it can
    // outlast the code it points into.
    std::unique_lock<std::shared_mutex> hold(operationsLock);
    operations.clear();
  }
  NxDynamicLoader loader;
  for (NxModuleHandle*& handle : factoryModules) (void)loader.UnloadModule(handle);
  factoryModules.clear();
  // Every worker has ended: nothing writes to the host's console any more.
  console = nullptr;
  pTM = nullptr;
  // The NxServer destructor waits for the processes and writes "All
  // processes killed.".
}

NxMainServer* NxMainServer::GetNxMainServerContext() {
  return g_serverContext.load(std::memory_order_acquire);
}

int NxMainServer::RegisterOperation(u32 code, NxShellOperationFactory factory) {
  int rc = 0;
  {
    std::unique_lock<std::shared_mutex> hold(operationsLock);
    // emplace leaves an existing entry alone, and its second member reports whether anything was
    // inserted. The lock ends with this block, so the console lock is never taken while
    // operationsLock is held.
    rc = operations.emplace(code, factory).second ? 0 : ERR_NX_RANGE;
  }
  if (Verbose() > 9) Line("Register Operation %-30s --> %d", GetOperationName(code), rc);
  return rc;
}

NxShellOperationFactory NxMainServer::GetOperation(u32 code) {
  // Lookups share the lock and do not block one another. The factory pointer is returned by value
  // and stays usable after the lock is released.
  std::shared_lock<std::shared_mutex> hold(operationsLock);
  auto found = operations.find(code);
  return found != operations.end() ? found->second : nullptr;
}

int NxMainServer::LoadFactoryModule(const NxString& /*unused*/) {
  NxConfig* config = DefaultConfig();
  std::string list;
  if (config == nullptr || config->Get(std::string("factoryModules"), list, kSection) != 0) {
    return 0;
  }
  NxDynamicLoader loader;
  size_t start = 0;
  // Splits at commas without trimming spaces. For "a,,b" the elements are "a", an empty one that
  // is skipped, and "b"; find's npos is clamped to the size 4, so start becomes 5 and the loop
  // ends.
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string element = list.substr(start, comma - start);
    start = comma + 1;
    if (element.empty()) continue;
    std::string file = element;
    const std::string moduleSection[] = {"servers", "nxserver", "factoryModule", element, ""};
    (void)config->Get(std::string("name"), file, moduleSection);
    // Configured names open nothing outside the module folder and the
    // library search path.
    NxModuleHandle* handle = nullptr;
    // The name check comes first, so a rejected name never reaches the loader. Modules loaded
    // before a failure stay in factoryModules, and the destructor unloads them.
    if (!NxIsPlainModuleName(file) || loader.LoadModule(file.c_str(), 0, handle) != 0) {
      return ERR_NX_ONLINE_VERSIONING_FACTORY_MODULE;
    }
    factoryModules.push_back(handle);
  }
  // Reached only when no module failed, because loading can add the associations walked here.
  // Those with a null or empty name carry no schema to record.
  if (NxRoot* root = *NxBase::NIXO()) {
    for (NxAssoc* assoc = NxAssoc::GetFirstAssoc(); assoc != nullptr; assoc = assoc->GetNext()) {
      if (assoc->GetName() == nullptr || assoc->GetName()->StrGet()[0] == '\0') continue;
      std::string schema = assoc->GetName()->StrGet();
      (void)root->AddSchemaWithLoadedFactory(schema);  // a schema listed twice stays once
    }
  }
  // Written with no section, so it is a global key; the result of this Set is the result of the
  // whole call.
  return config->Set(std::string("checkDictNewerFactory"), 1, nullptr);
}

void NxMainServer::PrioChange(NxThreadPriorityValue /*value*/) {}

int NxMainServer::ControlTraceFile(NxString& name, u16 action, int option) {
  return console != nullptr ? console->ControlTraceFile(name, action, option) : 0;
}

int NxMainServer::WaitForEvent() { return NxServer::WaitForEvent(); }

short NxMainServer::GetVerbose() { return Verbose(); }

int NxMainServer::PreloadDictionary(const NxString& name, NxClassDict*& dict) {
  // Cleared first so that the caller does not keep an old pointer when there is no database table.
  // That case is reported as ERR_NX_MEMORY, since the constructor's allocation must have failed.
  dict = nullptr;
  const int rc = pdbmgr != nullptr ? pdbmgr->GetDictionary(name, dict) : ERR_NX_MEMORY;
  if (rc < 0) {
    Line("PreLoad %s: Error %d from %s\n", name.StrGet(), rc, "GetDictionary");
    return rc;
  }
  Line("Dictionary:'%s' is preloaded\n", name.StrGet());
  return 0;
}

