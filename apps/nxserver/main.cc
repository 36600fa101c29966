// nxserver [--service NAME] [--config FILE]
//
// Runs a database server: starts the kernel as a server (its configuration
// from FILE, else "nxserver.cfg"), listens on the service (from --service,
// else the key "service" of servers \ nxserver, else "karvelo") and on
// "_" + service for the superuser, and serves clients until SIGTERM or
// SIGINT, a superuser's shutdown or the loss of every listener ends it.
// Every console line goes to standard output.
//
// Exit status: 0 after a clean stop; 1 for a bad command line or a kernel
// that does not start; 2 when a listener cannot be opened or a configured
// factory module cannot be loaded.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "clientserver/main_server.h"
#include "inc/internal/nxcomm.h"
#include "inc/internal/nxserver.h"
#include "inc/nxconfig.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxservcons.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitUsage = 1;
constexpr int kExitListener = 2;  // also: a factory module did not load
constexpr char kDefaultService[] = "karvelo";

// The server console: every text on standard output, a line at a time.
class StandardOutputConsole : public _NxServCons {
 public:
  using _NxServCons::write;
  void write(const char* text, int /*length*/) override {
    if (text != nullptr) std::fputs(text, stdout);
  }
  void write(const NxString& text) override { write(text.StrGet(), -1); }
  void terminateLine() override {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void flush() override { std::fflush(stdout); }
  int controlTraceFile(NxString& /*name*/, u16 /*action*/, int /*option*/) override { return 0; }
  u16 GetMode() override { return NxFSC_MODE_CONSOLE; }
};

// The process console (the transport's lines) on standard output too.
class StandardOutputSink : public _smp_io {
 public:
  using _smp_io::writeOutput;
  void writeOutput(const char* text, int length) override {
    if (text == nullptr) return;
    std::fwrite(text, 1, length < 0 ? std::strlen(text) : static_cast<size_t>(length), stdout);
  }
  void flush() override { std::fflush(stdout); }
};

std::atomic<NxMainServer*> g_server{nullptr};
std::atomic<bool> g_stopAsked{false};

// Waits for the stop signals in a thread of its own (they are blocked in
// every other thread): SIGTERM and SIGINT reach the running server's
// OnAbortRequest; SIGUSR2 from main ends the wait.
void WaitForSignals(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR2) return;
    g_stopAsked.store(true);
    NxServer* running = the_serv.load();
    if (running == nullptr) running = g_server.load();
    if (running != nullptr) (void)running->OnAbortRequest();
  }
}

// Hands each line of standard input to the running server's console
// commands, on behalf of slot 0, until the input ends or `stop` is set.
void ReadConsoleLines(std::atomic<bool>* stop) {
  std::string line;
  char chunk[512];
  while (!stop->load()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) return;  // the input ended
    line.append(chunk, static_cast<size_t>(got));
    for (size_t end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
      std::string command = line.substr(0, end);
      line.erase(0, end + 1);
      if (!command.empty() && command.back() == '\r') command.pop_back();
      NxMainServer* running = g_server.load();
      if (running != nullptr && !command.empty()) (void)running->Command(command.c_str(), 0);
    }
  }
}

void Usage() { std::fprintf(stderr, "usage: nxserver [--service NAME] [--config FILE]\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string service;
  std::string configFile;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if ((option == "--service" || option == "--config") && i + 1 < argc) {
      (option == "--service" ? service : configFile) = argv[++i];
    } else {
      Usage();
      return kExitUsage;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread made from here on
  std::thread signalThread(WaitForSignals, signals);
  auto stopSignalThread = [&] {
    pthread_kill(signalThread.native_handle(), SIGUSR2);
    signalThread.join();
  };

  static smp_io processConsole(new StandardOutputSink());
  (void)Console(&processConsole);

  NxParameterSet parameters;
  (void)parameters.Append("iAmNixoObjectServer", "1", 1);
  if (!configFile.empty()) (void)parameters.Append("ConfigFile", configFile.c_str(), 1);
  const int started = InitNIXO(NxTransactionByBase, parameters, 1);
  if (started < 0) {
    std::printf("The kernel could not be started: %d\n", started);
    stopSignalThread();
    return kExitUsage;
  }
  ___NxCommContext(1);

  StandardOutputConsole implementation;
  static NxServCons serverConsole;
  (void)serverConsole.setImplementation(&implementation);
  (void)serverConsole.SetMode(NxFSC_MODE_CONSOLE);

  NxConfig* config = DefaultConfig();
  if (service.empty() && config != nullptr) {
    const std::string section[] = {"servers", "nxserver", ""};
    (void)config->Get(std::string("service"), service, section);
  }
  if (service.empty()) service = kDefaultService;

  int status = kExitClean;
  {
    NxString name(service.c_str());
    NxString fileName(config != nullptr ? config->GetFileName().c_str() : "");
    NxMainServer server(name, DefaultTypeMgr(nullptr), &serverConsole, config, fileName, nullptr);
    if (server.ShutdownCount() != 0) status = kExitListener;  // a listener did not open
    const int loaded = server.LoadFactoryModule(name);
    if (loaded < 0) {
      std::printf("Factory modules could not be loaded: %d\n", loaded);
      server.ShutDown();
      status = kExitListener;
    }
    g_server.store(&server);
    if (g_stopAsked.load()) (void)server.OnAbortRequest();
    std::atomic<bool> stopConsole{false};
    std::thread consoleThread(ReadConsoleLines, &stopConsole);
    server.Run();
    g_server.store(nullptr);
    stopConsole.store(true);
    consoleThread.join();
  }
  stopSignalThread();
  (void)serverConsole.setImplementation(nullptr);
  ___NxCommContext(0);
  (void)DeinitNIXO();
  std::fflush(stdout);
  return status;
}
