// Abort handling: signal dispositions, the signal recorder and the thread
// that reports received signals and runs the registered abort handlers.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "inc/nxabort.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxlinkedlist.h"
#include "inc/tools/nxservcons.h"
#include "threads/report.h"

namespace {

// One registered abort handler.
struct AbortItem : NxLinkedListItem {
  AbortItem(NxAbortionHandler h, Server* s) : handler(h), server(s) {}
  NxAbortionHandler handler;
  Server* server;
};

// The handler list, its section and the use count. g_setup orders making
// and releasing them against the reporting thread; it is recursive so that
// an abort handler may add or remove handlers.
std::recursive_mutex g_setup;
NxLinkedList* g_handlers = nullptr;   // guarded by g_section (and g_setup)
NxCritSect* g_section = nullptr;      // "AbortionHandler"; guarded by g_setup
int g_useCount = 0;                   // guarded by g_setup

// What the signal handler records of one signal. Smaller than PIPE_BUF,
// so one write of it is atomic.
struct SignalRecord {
  int signal;
  int hasInfo;
  int code;
  int senderPid;
  int senderUid;
  int errorNumber;
  void* address;
  int notHandled;  // the interrupted context resumes another one
};

// The write end of the signal pipe (non-blocking: a signal storm never
// blocks the handler), -1 while no reporting thread reads it.
std::atomic<int> g_pipeWrite{-1};
std::mutex g_readerSetup;
int g_pipeRead = -1;     // guarded by g_readerSetup
pid_t g_readerPid = 0;   // the process whose thread reads the pipe

const NxServerAbortAccess* g_serverAccess = nullptr;
std::mutex g_serverAccessLock;

const NxServerAbortAccess* ServerAccess() {
  std::lock_guard<std::mutex> lock(g_serverAccessLock);
  return g_serverAccess;
}

constexpr const char* kServerPath[] = {"servers", "nxserver", nullptr};
constexpr int kConfigTextSize = 1025;

void SignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  SignalRecord record{};
  record.signal = signal;
  if (info != nullptr) {
    record.hasInfo = 1;
    record.code = info->si_code;
    record.senderPid = static_cast<int>(info->si_pid);
    record.senderUid = static_cast<int>(info->si_uid);
    record.errorNumber = info->si_errno;
    record.address = info->si_addr;
  }
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  record.notHandled = uc != nullptr && uc->uc_link != nullptr;
  const int fd = g_pipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // A full pipe drops the record: the thread is still busy with earlier
    // ones and the server is stopping already.
    ssize_t written = write(fd, &record, sizeof record);
    (void)written;
  }
  errno = savedErrno;
}

void RunHandlers(int signal) {
  std::lock_guard<std::recursive_mutex> setup(g_setup);
  if (g_handlers == nullptr) return;
  NxCritSectGuard guard(g_section);
  for (NxLinkedListItem* item = g_handlers->GetHead(); item != nullptr;) {
    NxLinkedListItem* next = item->GetNext();
    AbortItem* abortItem = static_cast<AbortItem*>(item);
    if (abortItem->handler(abortItem->server, signal, 0) != 0) break;
    item = next;
  }
}

void Report(const SignalRecord& record) {
  char name[16];
  (void)sig2str(record.signal, name);  // unknown numbers show "<unknown>"
  char text[512];
  int n = std::snprintf(text, sizeof text, "Received signal SIG%s=%d\n", name, record.signal);
  auto append = [&](const char* format, auto... args) {
    if (n >= 0 && static_cast<size_t>(n) < sizeof text) {
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), format, args...);
    }
  };
  if (record.hasInfo) {
    if (record.code <= 0) {
      append(" from pid=%d uid=%d, faulty address is addr=%p", record.senderPid, record.senderUid,
             record.address);
    }
    if (record.errorNumber != 0) {
      append(" errno=%d (%s)", record.errorNumber, std::strerror(record.errorNumber));
    }
  }
  if (record.notHandled) {
    append("%s", " not handled\n");
    nxthreads::Log(nxthreads::kLogError, "%s", text);
    return;
  }
  nxthreads::Log(nxthreads::kLogError, "%s", text);
  RunHandlers(record.signal);
}

void* ReadSignals(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  // The handled signals go to the other threads: this one must not be
  // interrupted while it runs the handlers.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    SignalRecord record;
    size_t got = 0;
    while (got < sizeof record) {
      const ssize_t r = read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        return nullptr;  // the pipe is gone
      }
    }
    Report(record);
  }
}

// A child of fork has no reporting thread and must not write into its
// parent's pipe: it makes its own on its next installation.
void ForgetReaderInChild() {
  g_pipeWrite.store(-1, std::memory_order_relaxed);
  g_readerPid = 0;
  g_pipeRead = -1;
}

void StartReader() {
  std::lock_guard<std::mutex> lock(g_readerSetup);
  static bool atforkInstalled = false;
  if (!atforkInstalled) {
    pthread_atfork(nullptr, nullptr, ForgetReaderInChild);
    atforkInstalled = true;
  }
  if (g_readerPid == getpid()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
    NX_THREADS_ASSERT(false, "0 && \"could not establish signal handler\"");
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, ReadSignals,
                                reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])));
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_create: %s\n", std::strerror(rc));
    NX_THREADS_ASSERT(false, "0 && \"could not establish signal handler\"");
  }
  pthread_setname_np(thread, "AbortionHandler");
  g_pipeRead = fds[0];
  g_readerPid = getpid();
  g_pipeWrite.store(fds[1], std::memory_order_relaxed);
}

void Install(int signal, const struct sigaction& action) {
  if (sigaction(signal, &action, nullptr) != 0) {
    std::fprintf(stderr, "sigaction: %s\n", std::strerror(errno));
    NX_THREADS_ASSERT(false, "0 && \"could not establish signal handler\"");
  }
}

// Gives every signal that has the signal handler its default disposition.
void RestoreDefaultDispositions() {
  for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == SignalHandler) {
      struct sigaction restore {};
      restore.sa_handler = SIG_DFL;
      sigemptyset(&restore.sa_mask);
      Install(s, restore);
    }
  }
}

NxSignalSet Bit(int signal) { return NxSignalSet{1} << signal; }

// Parses the value of "ignoreSignal" into `ignored`: 0, or
// ERR_NX_CFG_SYNTAX after the first bad token (reported on the console;
// the tokens after it are not read).
int ParseIgnoredSignals(NxServCons& console, char* value, NxSignalSet never, NxSignalSet& ignored) {
  char* rest = nullptr;
  for (char* token = strtok_r(value, ",;: \t", &rest); token != nullptr;
       token = strtok_r(nullptr, ",;: \t", &rest)) {
    int signal = 0;
    bool ok = false;
    if (token[0] >= '0' && token[0] <= '9') {
      char* end = nullptr;
      const long number = std::strtol(token, &end, 10);
      ok = *end == '\0' && number >= 1 && number < NxABORT_SIGNAL_LIMIT;
      signal = ok ? static_cast<int>(number) : 0;
    } else {
      ok = str2sig(token, &signal) == 0;
    }
    if (ok && NxSignalSetHas(never, signal)) ok = false;
    if (!ok) {
      console << "Bad configuration at [" << "servers" << "\\" << "nxserver" << "]" << endl
              << "ignoreSignal" << "=" << static_cast<const char*>(token) << endl;
      return ERR_NX_CFG_SYNTAX;
    }
    ignored |= Bit(signal);
  }
  return 0;
}

}  // namespace

const NxServerAbortAccess* NxSetServerAbortAccess(const NxServerAbortAccess* access) {
  std::lock_guard<std::mutex> lock(g_serverAccessLock);
  const NxServerAbortAccess* previous = g_serverAccess;
  g_serverAccess = access;
  return previous;
}

void ConfigureSignalsToBeHandled(NxSignalSet& never, NxSignalSet& candidates,
                                 NxSignalSet& handled) {
  never = Bit(SIGKILL) | Bit(SIGSTOP) | Bit(SIGABRT) | Bit(SIGCHLD);
  candidates = Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGKILL) | Bit(SIGPIPE) | Bit(SIGALRM) |
               Bit(SIGTERM) | Bit(SIGUSR1) | Bit(SIGUSR2) | Bit(SIGIO) | Bit(SIGVTALRM) |
               Bit(SIGPROF);
  handled = 0;
  for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
    if (NxSignalSetHas(candidates, s) && !NxSignalSetHas(never, s)) handled |= Bit(s);
  }
}

void SetAbortionHandlerWithSigMask(NxSignalSet never, NxSignalSet ignored, NxSignalSet handled) {
  StartReader();
  struct sigaction catching {};
  catching.sa_sigaction = SignalHandler;
  catching.sa_flags = SA_SIGINFO;
  sigemptyset(&catching.sa_mask);
  for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
    if (NxSignalSetHas(handled, s)) sigaddset(&catching.sa_mask, s);
  }
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
    if (NxSignalSetHas(never, s)) continue;
    if (NxSignalSetHas(ignored, s)) {
      Install(s, ignoring);
    } else if (NxSignalSetHas(handled, s)) {
      Install(s, catching);
    }
  }
}

void SetAbortionHandler() {
  NxSignalSet never = 0, candidates = 0, handled = 0;
  ConfigureSignalsToBeHandled(never, candidates, handled);
  SetAbortionHandlerWithSigMask(never, 0, handled);
}

void NxAddAbortionHandler(NxAbortionHandler handler, Server* server) {
  std::lock_guard<std::recursive_mutex> setup(g_setup);
  if (g_handlers == nullptr) {
    g_handlers = new NxLinkedList;
    g_section = NxCritSect::MakeImplementation("AbortionHandler");
    SetAbortionHandler();
  }
  NxCritSectGuard guard(g_section);
  ++g_useCount;
  if (handler != nullptr) g_handlers->Append(new AbortItem(handler, server));
}

void NxRemoveAbortionHandler(NxAbortionHandler handler, Server* server) {
  std::lock_guard<std::recursive_mutex> setup(g_setup);
  if (g_handlers == nullptr) return;
  {
    NxCritSectGuard guard(g_section);
    for (NxLinkedListItem* item = g_handlers->GetHead(); item != nullptr; item = item->GetNext()) {
      AbortItem* abortItem = static_cast<AbortItem*>(item);
      if (abortItem->handler == handler && abortItem->server == server) {
        g_handlers->DeleteItem(item);
        break;
      }
    }
    if (--g_useCount > 0) return;
  }
  // The last user is gone: no signal may reach a handler list that no
  // longer exists.
  RestoreDefaultDispositions();
  delete g_handlers;
  g_handlers = nullptr;
  delete g_section;
  g_section = nullptr;
  g_useCount = 0;
}

int NxServerAbortHandler(Server* server, int signal, unsigned int flags) {
  (void)signal;
  const NxServerAbortAccess* access = ServerAccess();
  if (server != nullptr && access != nullptr && access->stateWord != nullptr &&
      access->stateWord(server) != 0 && (flags & 1u) != 0) {
    return 0;
  }
  StopNIXO_Service();
  if (server == nullptr || access == nullptr || access->onAbortRequest == nullptr) return 0;
  return access->onAbortRequest(server);
}

int NxServiceAbortHandler(Server* server, int signal, unsigned int flags) {
  (void)server;
  (void)signal;
  (void)flags;
  StopNIXO_Service();
  return 0;
}

int ConfigureAbortionHandler(NxServCons& console, NxConfig* config, const char** argv,
                             NxMainServer* server) {
  (void)argv;
  NxSignalSet never = 0, candidates = 0, handled = 0;
  ConfigureSignalsToBeHandled(never, candidates, handled);
  NxSignalSet ignored = 0;
  int rc = 0;
  if (config != nullptr) {
    char value[kConfigTextSize] = "";
    if (NxConfigGetTextFrom(config, "ignoreSignal", value, sizeof value,
                            const_cast<const char**>(kServerPath)) == 0) {
      rc = ParseIgnoredSignals(console, value, never, ignored);
    }
  }
  if (ignored != 0) {
    console << "Signals that are ignored: ";
    for (int s = 1; s < NxABORT_SIGNAL_LIMIT; ++s) {
      if (!NxSignalSetHas(ignored, s)) continue;
      char name[16];
      if (sig2str(s, name) == 0) {
        console << static_cast<const char*>(name) << " ";
      } else {
        console << s << " ";
      }
    }
    console << endl;
  }
  const NxServerAbortAccess* access = ServerAccess();
  Server* asServer = access != nullptr && access->asServer != nullptr && server != nullptr
                         ? access->asServer(server)
                         : nullptr;
  NxAddAbortionHandler(NxServerAbortHandler, asServer);
  SetAbortionHandlerWithSigMask(never, ignored, handled);
  return rc;
}
