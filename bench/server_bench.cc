// Server benchmark: fixed workloads through the database server program
// (nxserver, beside this program) on loopback, beside the same commits in
// process; objects of the example's Item (100 to 200 bytes), fixed seeds,
// recovery on. Each workload prints one line; then the ratio lines
// against the goals of this run.
//
//   nxserverbench [--single N] [--count N] [--dir D] [--only NAME]
//
// --single: commits of the commit rows, per client (default 1000);
// --count: Echo round trips of the echo rows, per thread (default 20000);
// --dir: the folder of the databases, made when missing and kept (default
// a fresh one below TMPDIR, removed at the end); --only: run the rows up
// to the one named.
//
// Workloads, in order:
//   local-commit-1           one item per durable commit on a local
//                            database, in process (the kernel benchmark's
//                            commit-1): the reference of this run
//   server-commit-1          the same through nxserver: one client kernel,
//                            one item per durable commit
//   server-commit-8-clients  8 client processes at once, each storing
//                            --single items one per commit; the commits of
//                            all of them per second
//   echo-1                   Echo round trips of 16 bytes, one thread
//   echo-16                  16 threads over one connection (the client's
//                            worker threads raised to 16)
//   echo-1-tls               echo-1 inside TLS (a certificate made for the
//                            run), nxserver started again for it
// A process has one kernel: every kernel row runs in child processes of
// this program, each reporting its own time over a pipe; the echo rows
// speak the job layer from this process.
// Figures are meant from the release build (build-release/bin/nxserverbench).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_runner.h"
#include "bench/bench_transport.h"
#include "bench/server_bench_echo.h"
#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"

namespace {

using example::Item;

constexpr int kClients = 8;
constexpr int kEchoThreads = 16;
constexpr const char kServerName[] = "bench_server";

struct Options {
  unsigned single = 1000;
  unsigned count = 20000;
  std::string dir;
  std::string only;
};

// What a row measured: its operations and their seconds, and what it is
// shown beside.
struct Result {
  double operations = 0;
  double seconds = 0;
  const char* unit = "commits";
};

// The server program as a process of its own on a free port pair, its
// configuration and output in `folder`.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::string& folder, const std::string& keys)
      : output_(folder + "/server.txt") {
    const std::string config = folder + "/nxserver.cfg";
    {
      std::ofstream file(config);
      file << "[servers\\nxserver]\ntransportSecurity=plain\n" << keys;
    }
    port = bench::FreePortPair();
    // The output of a server before this one must not count as this one's.
    (void)::unlink(output_.c_str());
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)dup2(fd, STDOUT_FILENO);
        (void)dup2(fd, STDERR_FILENO);
        ::close(fd);
      }
      execl(program.c_str(), program.c_str(), "--service", port.c_str(), "--config", config.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ServerProcess() { (void)Stop(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits (at most 30 s) for its line of the port; false when it ended
  // first or did not come.
  bool Started() {
    const std::string line = "Running on service " + port + ".";
    for (int i = 0; i < 1500; ++i) {
      if (Output().find(line) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Sends the signal and waits for the end: the exit status, or -1.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    (void)::kill(pid_, signal);
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string port;

 private:
  std::string output_;
  pid_t pid_ = -1;
};

struct Bench {
  Options options;
  bench::Folder folder;
  std::string program;  // nxserver, beside this program
  std::unique_ptr<ServerProcess> server;
  double localCommits = 0;
  double serverCommits = 0;
  double eightClients = 0;
  double echoOne = 0;
  std::string error;
};

std::string LocalFolder(const Bench& b) { return b.folder.Path() + "/local"; }
std::string ServedFolder(const Bench& b) { return b.folder.Path() + "/served"; }

// ---------------------------------------------------------------------------
// Kernel rows, in children: each reports over a pipe.

struct Report {
  int rc = 0;
  double operations = 0;
  double seconds = 0;
  char error[240] = {};
};

Report Failed(const char* call, int rc) {
  Report r;
  r.rc = rc < 0 ? rc : -1;
  std::snprintf(r.error, sizeof r.error, "%s failed: %d", call, rc);
  return r;
}

bool WriteAll(int fd, const void* bytes, size_t size) {
  return ::write(fd, bytes, size) == static_cast<ssize_t>(size);
}
bool ReadAll(int fd, void* bytes, size_t size) {
  auto* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// A child that runs body and writes its report to a pipe of its own.
struct Child {
  pid_t pid = -1;
  int report = -1;  // the pipe's read end
};

Child StartChild(const std::function<Report()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return Child();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Report r = body();
    (void)WriteAll(fds[1], &r, sizeof r);
    std::fflush(nullptr);
    _exit(0);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// The child's report (or a failure when it ended without one).
Report Await(const Child& child) {
  Report r;
  if (child.report < 0 || !ReadAll(child.report, &r, sizeof r)) r = Failed("the child's report", -1);
  if (child.report >= 0) ::close(child.report);
  int status = 0;
  if (child.pid > 0) (void)waitpid(child.pid, &status, 0);
  return r;
}

Report RunChild(const std::function<Report()>& body) { return Await(StartChild(body)); }

// A kernel started with a configuration file of `text` in `folder`.
int StartKernel(const std::string& folder, const std::string& text) {
  const std::string file = folder + "/nixo.cfg";
  {
    std::ofstream config(file);
    config << text;
    if (!config) return ERR_NX_CFG_NOT_FOUND;
  }
  NxParameterSet parameters;
  int rc = parameters.Append("ConfigFile", file.c_str(), 1);
  if (rc >= 0) rc = InitNIXO(NxTransactionByBase, parameters, 1);
  return rc;
}

// Stores n new items, one per outermost commit, seeds from `first`.
Report StoreOnePerCommit(NxBase* base, u32 first, u32 n) {
  const auto start = std::chrono::steady_clock::now();
  for (u32 i = 0; i < n; ++i) {
    int rc = base->BeginTransaction(nullptr);
    if (rc < 0) return Failed("BeginTransaction", rc);
    auto* item = new Item();
    item->Fill(first + i);
    rc = item->Assign(base);
    if (rc >= 0) rc = item->Store();
    const int stored = rc;
    rc = stored < 0 ? base->AbortTransaction() : base->CommitTransaction();
    (void)item->Forget();
    if (stored < 0) return Failed("Item::Store", stored);
    if (rc < 0) return Failed("CommitTransaction", rc);
  }
  Report r;
  r.operations = n;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The open dictionary and database of a child, given back at its end.
struct Opened {
  NxClassDict* dict = nullptr;
  NxBase* base = nullptr;
  ~Opened() {
    NxRoot* root = pNIXO != nullptr ? *NxBase::NIXO() : nullptr;
    if (root != nullptr && base != nullptr) (void)root->UngetBase(base);
    if (root != nullptr && dict != nullptr) (void)root->UngetDictionary(dict);
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
};

// In `folder`, a new dictionary of the example's classes and a database
// of it, made and opened locally (the server rows' files are made so,
// before the server starts).
int CreateLocally(const std::string& folder, Opened& opened, const char*& failed) {
  const std::string dictionary = folder + "/" + example::SchemaName().StrGet();
  const std::string database = folder + "/bench_db";
  int rc = example::CreateDictionary(opened.dict, failed, &example::MakeDescriptions,
                                     dictionary.c_str());
  if (rc < 0) return rc;
  failed = "NxClassDict::CreateDatabase";
  rc = opened.dict->CreateDatabase(NxString(database.c_str()), NxLOCAL, nullptr);
  if (rc < 0) return rc;
  failed = "NxRoot::GetBase";
  return (*NxBase::NIXO())->GetBase(NxString("LOCAL"), NxString(database.c_str()), opened.base,
                                    NxOPEN_RW, opened.dict);
}

// The served folder's dictionary and database opened through the server.
int OpenServed(const std::string& folder, Opened& opened, const char*& failed) {
  NxRoot* root = *NxBase::NIXO();
  const std::string dictionary = folder + "/" + example::SchemaName().StrGet();
  const std::string database = folder + "/bench_db";
  failed = "NxRoot::GetDictionary";
  int rc = root->GetDictionary(NxString(kServerName), NxString(dictionary.c_str()), 0, opened.dict);
  if (rc < 0) return rc;
  rc = example::BindFactories(opened.dict, failed);
  if (rc < 0) return rc;
  failed = "NxRoot::GetBase";
  return root->GetBase(NxString(kServerName), NxString(database.c_str()), opened.base, NxOPEN_RW,
                       opened.dict);
}

// A child's own folder for its configuration file.
std::string ChildFolder(const Bench& b, const std::string& name) {
  const std::string folder = b.folder.Path() + "/" + name;
  std::error_code ignored;  // a missing folder fails the kernel's start, which says so
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::string ClientConfig(const Bench& b) {
  return std::string("[servers\\") + kServerName + "]\nname=127.0.0.1\nservice=" + b.server->port +
         "\ntransportSecurity=plain\n";
}

// One client's commits through the server, in this (child) process.
Report ClientCommits(const Bench& b, const std::string& name, u32 first, int ready, int go) {
  int rc = StartKernel(ChildFolder(b, name), ClientConfig(b));
  if (rc < 0) return Failed("InitNIXO", rc);
  Opened opened;
  const char* failed = "";
  rc = OpenServed(ServedFolder(b), opened, failed);
  if (rc < 0) return Failed(failed, rc);
  char byte = 1;
  if (ready >= 0 && (!WriteAll(ready, &byte, 1) || !ReadAll(go, &byte, 1))) {
    return Failed("the start signal", -1);
  }
  return StoreOnePerCommit(opened.base, first, b.options.single);
}

int FromReport(Bench& b, const Report& r, Result& result) {
  if (r.rc < 0) {
    b.error = r.error;
    return r.rc;
  }
  result.operations = r.operations;
  result.seconds = r.seconds;
  return 0;
}

int LocalCommitOne(Bench& b, Result& result) {
  std::error_code ignored;  // a missing folder fails the creation, which says so
  std::filesystem::create_directories(LocalFolder(b), ignored);
  const Report r = RunChild([&] {
    int rc = StartKernel(LocalFolder(b), "databaseDirectory=" + LocalFolder(b) + "\n");
    if (rc < 0) return Failed("InitNIXO", rc);
    Opened opened;
    const char* failed = "";
    rc = CreateLocally(LocalFolder(b), opened, failed);
    if (rc < 0) return Failed(failed, rc);
    return StoreOnePerCommit(opened.base, 0, b.options.single);
  });
  const int rc = FromReport(b, r, result);
  b.localCommits = rc == 0 ? result.operations / result.seconds : 0;
  return rc;
}

// Starts nxserver on the served folder, plain or over TLS with the
// certificate of the run's folder.
int StartServer(Bench& b, bool tls) {
  b.server.reset();
  std::string keys = "databaseDirectory=" + ServedFolder(b) + "\n";
  if (tls) {
    keys += "transportSecurity=tls\ncertificateFile=" + b.folder.Path() + "/bench.crt\nprivateKeyFile=" +
            b.folder.Path() + "/bench.key\n";
  }
  // A port taken in between ends the program before its readiness
  // line: another pair then.
  for (u32 attempt = 0; attempt < 5; ++attempt) {
    b.server.reset();
    b.server = std::make_unique<ServerProcess>(b.program, b.folder.Path(), keys);
    if (b.server->Started()) return 0;
  }
  b.error = "nxserver did not start: " + b.server->Output();
  return -1;
}

int ServerCommitOne(Bench& b, Result& result) {
  // The files are made locally before the server starts on them.
  std::error_code ignored;  // a missing folder fails the creation, which says so
  std::filesystem::create_directories(ServedFolder(b), ignored);
  Report r = RunChild([&] {
    const int rc = StartKernel(ServedFolder(b), "databaseDirectory=" + ServedFolder(b) + "\n");
    if (rc < 0) return Failed("InitNIXO", rc);
    Opened opened;
    const char* failed = "";
    const int made = CreateLocally(ServedFolder(b), opened, failed);
    return made < 0 ? Failed(failed, made) : Report();
  });
  if (r.rc == 0 && StartServer(b, false) != 0) {
    r.rc = -1;
    std::snprintf(r.error, sizeof r.error, "%s", b.error.c_str());
  }
  if (r.rc == 0) r = RunChild([&] { return ClientCommits(b, "client", 1u << 20, -1, -1); });
  const int rc = FromReport(b, r, result);
  b.serverCommits = rc == 0 ? result.operations / result.seconds : 0;
  return rc;
}

// 8 client processes open the database, then store at one signal; the
// row's time runs from the signal to the last report.
int ServerCommitClients(Bench& b, Result& result) {
  int ready[2], go[2];
  if (::pipe(ready) != 0) return -1;
  if (::pipe(go) != 0) return -1;
  std::vector<Child> children;
  for (int k = 0; k < kClients; ++k) {
    const u32 first = (2u + static_cast<u32>(k)) << 20;
    children.push_back(StartChild([&] {
      return ClientCommits(b, "client" + std::to_string(k), first, ready[1], go[0]);
    }));
  }
  // Only the children hold these ends now: a child that ends early is
  // seen as the end of the pipe.
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  int readyCount = 0;
  while (readyCount < kClients && ReadAll(ready[0], &byte, 1)) ++readyCount;
  const auto start = std::chrono::steady_clock::now();
  const std::string signals(children.size(), '\1');
  (void)WriteAll(go[1], signals.data(), signals.size());
  ::close(go[1]);
  ::close(ready[0]);
  Report failed;
  double operations = 0;
  for (const Child& child : children) {
    const Report r = Await(child);
    if (r.rc < 0 && failed.rc == 0) failed = r;
    operations += r.operations;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.rc < 0 || readyCount != kClients) {
    b.error = failed.rc < 0 ? failed.error : "a client did not open the database";
    return -1;
  }
  result.operations = operations;
  result.seconds = seconds;
  b.eightClients = operations / seconds;
  return 0;
}

// ---------------------------------------------------------------------------
// Echo rows (server_bench_echo.cc).

int EchoRow(Bench& b, Result& result, int threads) {
  result.unit = "round trips";
  result.operations = static_cast<double>(threads) * b.options.count;
  return bench::EchoRoundTrips(b.server->port, threads, b.options.count, result.seconds, b.error);
}

int EchoOne(Bench& b, Result& result) {
  bench::StartEchoTransport(false, b.folder.Path());
  const int rc = EchoRow(b, result, 1);
  if (rc == 0) b.echoOne = result.operations / result.seconds;
  return rc;
}

int EchoSixteen(Bench& b, Result& result) {
  bench::StartEchoTransport(false, b.folder.Path());
  return EchoRow(b, result, kEchoThreads);
}

int EchoOneTls(Bench& b, Result& result) {
  if (!bench::MakeCertificate(b.folder.Path())) {
    b.error = "the run's certificate could not be made";
    return -1;
  }
  if (StartServer(b, true) != 0) return -1;
  bench::StartEchoTransport(true, b.folder.Path());
  return EchoRow(b, result, 1);
}

const bench::Workload<Bench, Result> kRows[] = {
    {"local-commit-1", &LocalCommitOne},
    {"server-commit-1", &ServerCommitOne},
    {"server-commit-8-clients", &ServerCommitClients},
    {"echo-1", &EchoOne},
    {"echo-16", &EchoSixteen},
    {"echo-1-tls", &EchoOneTls},
};

// One ratio line: the figure, its goal, and whether this run reached it.
void PrintRatio(const char* what, double figure, double goal, const char* unit) {
  if (figure <= 0) return;
  std::printf("%-44s %12.2f%s (goal >= %.2f%s): %s\n", what, figure, unit, goal, unit,
              figure >= goal ? "reached" : "not reached");
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--single", &o.single), bench::Count("--count", &o.count),
                         bench::Text("--dir", &o.dir), bench::Text("--only", &o.only)}) ||
      o.single == 0 || o.count == 0) {
    std::fprintf(stderr, "usage: %s [--single N] [--count N] [--dir D] [--only NAME]\n", argv[0]);
    return 2;
  }
  if (!b.folder.Make(o.dir, "nxserverbench")) return 1;
  std::error_code failure;
  b.program = (std::filesystem::canonical("/proc/self/exe", failure).parent_path() / "nxserver").string();
  // The server's clients close at once when it is stopped.
  (void)signal(SIGPIPE, SIG_IGN);
  const int rc = bench::RunWorkloads(b, kRows, o.only, [](const char* name, const Result& r, double, unsigned long long) {
    std::printf("%-24s %8.0f %-12s %12.0f per second\n", name, r.operations, r.unit,
                bench::PerSecond(r.operations, r.seconds));
  });
  if (rc < 0) std::fprintf(stderr, "nxserverbench: %s\n", b.error.c_str());
  bench::StopEchoTransport();
  if (b.server != nullptr) (void)b.server->Stop(SIGTERM);
  b.server.reset();
  if (b.localCommits > 0 && b.serverCommits > 0) {
    PrintRatio("server-commit-1 / local-commit-1", b.serverCommits / b.localCommits, 0.7, "x");
  }
  if (b.serverCommits > 0 && b.eightClients > 0) {
    PrintRatio("server-commit-8-clients / server-commit-1", b.eightClients / b.serverCommits, 2.0, "x");
  }
  PrintRatio("echo-1 round trips per second", b.echoOne, 10000, "");
  return rc < 0 ? 1 : 0;
}
