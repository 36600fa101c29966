// Shell operations through the server program on loopback: the
// collection operations give the same per-entry codes and leave the same
// stored state as in process, the execution requests keep the next
// request of a client readable, the operations that change or hold the
// whole server are the superuser connection's only, and the server
// administration client works against the superuser listener.
//
// Every client kernel runs in a child process of its own (a process has
// one kernel, and the example's factory table binds to the stamps of the
// first dictionary it opens).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/test/cutting_relay.h"
#include "clientserver/test/example_kernel.h"
#include "clientserver/test/server_process.h"
#include "clientserver/test/shell_calls.h"
#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxoperation.h"
#include "inc/nxparamset.h"
#include "inc/nxreconnect.h"
#include "inc/nxprocinfo.h"
#include "inc/nxroot.h"
#include "inc/nxservadmin.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using example::Item;
using nxtest::ExampleKernel;

constexpr u32 kItems = 250;

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int WriteLines(const std::string& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
  return out.good() ? 0 : 1;
}

// The per-entry codes of a collection after an operation, after its
// overall result.
std::string Codes(int result, NxExecutableCollection& collection) {
  std::string line = std::to_string(result) + ":";
  NxExecutableCollectionIterator it(collection);
  it.Reset();
  for (u32 i = 0; i < collection.GetNum(); ++i) {
    line += " " + std::to_string(it.CurrentErrCode());
    (void)it.Advance();
  }
  return line;
}

// A collection of the items of seeds [from, to] (1-based) of refs.
void AddSeeds(NxExecutableCollection& collection, const std::vector<NxRef>& refs, u32 from,
              u32 to) {
  for (u32 seed = from; seed <= to; ++seed) (void)collection.Add(refs[seed - 1]);
}

// The answer an application's progress callback gives, and what it saw.
class Progress : public NxActionCallback {
 public:
  int ActionPending(int value) override {
    ++calls;
    last = value;
    return value >= stopAt ? 4 : 0;
  }
  int stopAt = 1000;
  int calls = 0;
  int last = 0;
};

// The collection operations every run makes, in order; one line of codes
// for each.
std::vector<std::string> RunCollectionOperations(NxBase* base, const std::vector<NxRef>& refs,
                                                 int& rc) {
  std::vector<std::string> lines;
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  auto step = [&](const std::function<int(NxExecutableCollection&)>& fill,
                  NxOperation& operation, bool transaction) {
    if (rc < 0) return;
    NxExecutableCollection collection(base, nullptr);
    (void)fill(collection);
    if (transaction) rc = base->BeginTransaction(nullptr);
    if (rc < 0) return;
    const int applied = collection.Apply(&operation);
    lines.push_back(Codes(applied, collection));
    if (transaction) rc = base->CommitTransaction();
  };
  auto seeds = [&](u32 from, u32 to) {
    return [&refs, from, to](NxExecutableCollection& c) {
      AddSeeds(c, refs, from, to);
      return 0;
    };
  };
  NxDeleteOperation remove(NxFLAT, nullptr, nullptr);
  step(seeds(11, 20), remove, true);
  NxLockOperation lock(&write, nullptr);
  NxUnlockOperation unlock(&write, nullptr);
  // Locked and let go in one transaction; 11 and 12 are gone.
  if (rc >= 0) rc = base->BeginTransaction(nullptr);
  step(seeds(1, 12), lock, false);
  step(seeds(1, 12), unlock, false);
  if (rc >= 0) rc = base->CommitTransaction();
  // Refreshed while in memory, beside one that is gone.
  std::vector<NxObject*> held;
  for (u32 seed = 1; rc >= 0 && seed <= 10; ++seed) {
    NxOnDemand handle(refs[seed - 1], base);
    NxObject* object = nullptr;
    rc = handle.Get(object);
    held.push_back(object);
  }
  NxRefreshOperation refresh(nullptr, nullptr);
  step([&](NxExecutableCollection& c) {
    for (NxObject* object : held) (void)c.Add(object);
    return c.Add(refs[10]);
  }, refresh, true);
  for (NxObject* object : held) {
    if (object != nullptr) (void)object->Forget();
  }
  NxPreLoadOperation preload(nullptr, nullptr);
  step(seeds(19, 30), preload, true);
  NxParameterSet params;
  (void)params.Append("concurrentDeleteNumObjects", "40", 1);
  NxConcurrentDeleteOperation concurrent(NxFLAT, nullptr, nullptr, NxGO_ON, &params);
  step(seeds(15, kItems), concurrent, false);
  return lines;
}

// One line per seed: whether its item is still stored.
std::vector<std::string> StoredSeeds(NxBase* base, const std::vector<NxRef>& refs) {
  std::vector<std::string> lines;
  for (u32 seed = 1; seed <= refs.size(); ++seed) {
    NxOnDemand handle(refs[seed - 1], base);
    NxObject* object = nullptr;
    const int rc = handle.Get(object);
    bool kept = rc >= 0 && object != nullptr;
    if (kept) kept = static_cast<Item*>(object)->Matches(seed);
    if (object != nullptr) (void)handle.Unget(object);
    lines.push_back(std::to_string(seed) + (kept ? " kept" : " gone"));
  }
  return lines;
}

class ServedShells : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = Config("maker.cfg", "");
    const std::string refs = Path("refs.txt");
    ASSERT_EQ(0, nxtest::InChild([&] { return MakeDatabases(config, refs); }));
    refs_ = ReadRefs(refs);
    ASSERT_EQ(kItems, refs_.size());
    StartServer();
  }

  // The dictionary and two databases of the same items, one for the
  // server and one for the in-process run.
  int MakeDatabases(const std::string& config, const std::string& refsFile) {
    NxParameterSet parameters;
    (void)parameters.Append("ConfigFile", config.c_str(), 1);
    if (InitNIXO(NxTransactionByBase, parameters, 1) != 1) return 1;
    NxRoot* root = *NxBase::NIXO();
    NxClassDict* dict = nullptr;
    const char* failed = "";
    int rc = example::CreateDictionary(dict, failed);
    std::vector<std::string> lines;
    for (const char* name : {"served_db", "local_db"}) {
      if (rc >= 0) rc = dict->CreateDatabase(NxString(Path(name).c_str()), NxLOCAL, nullptr);
      NxBase* base = nullptr;
      if (rc >= 0) rc = root->GetBase(NxString("LOCAL"), NxString(Path(name).c_str()), base,
                                      NxOPEN_RW, dict);
      if (rc >= 0) rc = base->BeginTransaction(nullptr);
      std::vector<Item*> made;
      for (u32 seed = 1; rc >= 0 && seed <= kItems; ++seed) {
        auto* item = new Item();
        item->Fill(seed);
        made.push_back(item);
        rc = item->Assign(base);
        if (rc >= 0) rc = item->Store();
      }
      if (rc >= 0) rc = base->CommitTransaction();
      lines.clear();
      for (Item* item : made) {
        NxRef ref;
        (void)item->GetRef(ref);
        lines.push_back(RefText(ref));
        (void)item->Forget();
      }
      if (base != nullptr) (void)root->UngetBase(base);
    }
    if (rc >= 0) rc = WriteLines(refsFile, lines);
    if (dict != nullptr) (void)root->UngetDictionary(dict);
    while (pNIXO != nullptr) (void)DeinitNIXO();
    if (rc < 0) std::fprintf(stderr, "maker: %s -> %d\n", failed, rc);
    return rc < 0 ? 2 : 0;
  }
  static std::string RefText(const NxRef& ref) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ref);
    std::string text;
    char hex[3];
    for (size_t i = 0; i < sizeof ref; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      text += hex;
    }
    return text;
  }
  static std::vector<NxRef> ReadRefs(const std::string& file) {
    std::vector<NxRef> refs;
    for (const std::string& line : ReadLines(file)) {
      NxRef ref;
      auto* bytes = reinterpret_cast<unsigned char*>(&ref);
      for (size_t i = 0; i < sizeof ref && 2 * i + 1 < line.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(std::stoi(line.substr(2 * i, 2), nullptr, 16));
      }
      refs.push_back(ref);
    }
    return refs;
  }

  void StartServer(const std::string& more = "", const std::string& port = "") {
    server_ = std::make_unique<nxtest::ServerProcess>(
        NX_SERVER_PROGRAM, port, "databaseDirectory=" + dir_.path() + "\n" + more,
        "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }
  // Kills the server and starts it again on its port and files.
  void RestartServer() {
    const std::string port = server_->port;
    ASSERT_EQ(-1, server_->StopWith(SIGKILL));
    ASSERT_TRUE(server_->Signalled());
    StartServer("", port);
  }
  void StopServer() { ASSERT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output(); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Config(const std::string& name, const std::string& more) {
    return dir_.Write(name, nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + more,
                                                 NX_CLIENTSERVER_MODULE_DIR));
  }
  // A client kernel that reaches the server as "shop" (as "root" on the
  // superuser listener), and the servers a test adds.
  std::string ClientConfig() {
    const int port = std::stoi(server_->port);
    return Config("client.cfg", "[servers\\shop]\nname=127.0.0.1\nservice=" + server_->port +
                                    "\ntransportSecurity=plain\n[servers\\root]\nname=127.0.0.1\n"
                                    "service=" + std::to_string(port + 1) +
                                    "\ntransportSecurity=plain\n" + moreServers_);
  }
  // Runs body with the served database open on `server` in a child.
  int AsClient(const std::function<int(ExampleKernel&)>& body, const std::string& server = "shop",
               const std::string& database = "served_db") {
    const std::string config = ClientConfig();
    return nxtest::InChild([&] {
      ExampleKernel kernel(config, server, Path(example::SchemaName().StrGet()), Path(database));
      if (kernel.rc < 0) {
        std::fprintf(stderr, "client: %s -> %d\n", kernel.stage, kernel.rc);
        return 200;
      }
      return body(kernel);
    });
  }
  pid_t AsClientInBackground(const std::function<int(ExampleKernel&)>& body,
                             const std::string& server = "shop") {
    const std::string config = ClientConfig();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      int rc = 200;
      {
        ExampleKernel kernel(config, server, Path(example::SchemaName().StrGet()),
                             Path("served_db"));
        if (kernel.rc >= 0) rc = body(kernel);
      }
      std::fflush(nullptr);
      _exit(rc & 0xFF);
    }
    return child;
  }
  // After a reconnect: whether the item of seed 1 the base held still
  // matches, and whether the item of seed 2 loads and matches (or the
  // load's error).
  static std::vector<std::string> WorksOn(NxBase* base, NxObject* held,
                                          const std::vector<NxRef>& refs) {
    std::vector<std::string> lines = {std::to_string(static_cast<Item*>(held)->Matches(1))};
    NxOnDemand other(refs[1], base);
    NxObject* second = nullptr;
    const int rc = other.Get(second);
    lines.push_back(rc < 0 ? std::to_string(rc)
                           : std::to_string(static_cast<Item*>(second)->Matches(2)));
    if (second != nullptr) (void)other.Unget(second);
    return lines;
  }
  // The child's exit code, or -1 when it did not end by itself within a
  // minute (it is killed then).
  static int Reap(pid_t child) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t got = waitpid(child, &status, WNOHANG);
      if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (got < 0) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)::kill(child, SIGKILL);
    (void)waitpid(child, &status, 0);
    return -1;
  }
  // Runs body with the kernel started and no database open (for the
  // administration client).
  int AsAdministrator(const std::function<int()>& body) {
    const std::string config = ClientConfig();
    return nxtest::InChild([&] {
      NxParameterSet parameters;
      (void)parameters.Append("ConfigFile", config.c_str(), 1);
      if (InitNIXO(NxTransactionByBase, parameters, 1) != 1) return 201;
      const int rc = body();
      while (pNIXO != nullptr) (void)DeinitNIXO();
      return rc;
    });
  }
  int Locally(const std::function<int(ExampleKernel&)>& body, const std::string& database) {
    const std::string config = Config("local.cfg", "");
    return nxtest::InChild([&] {
      ExampleKernel kernel(config, "LOCAL", example::SchemaName().StrGet(), Path(database));
      if (kernel.rc < 0) {
        std::fprintf(stderr, "local: %s -> %d\n", kernel.stage, kernel.rc);
        return 200;
      }
      return body(kernel);
    });
  }

  nxtest::TempDir dir_;
  std::string moreServers_;  // further [servers\...] sections of client kernels
  std::unique_ptr<nxtest::ServerProcess> server_;
  std::vector<NxRef> refs_;
};

using nxtest::AwaitSignal;
using nxtest::Signal;

// ---------------------------------------------------------------------------
// The collection operations, through the server and in process.

TEST_F(ServedShells, CollectionOperationsGiveTheInProcessCodesAndStoredState) {
  const std::string served = Path("served.txt");
  const std::string local = Path("local.txt");
  auto run = [&](const std::string& file) {
    return [&, file](ExampleKernel& kernel) {
      int rc = 0;
      std::vector<std::string> lines = RunCollectionOperations(kernel.base(), refs_, rc);
      if (rc < 0) {
        std::fprintf(stderr, "run: %d\n", rc);
        return 1;
      }
      return WriteLines(file, lines);
    };
  };
  ASSERT_EQ(0, AsClient(run(served))) << server_->Output();
  StopServer();
  ASSERT_EQ(0, Locally(run(local), "local_db"));
  const std::vector<std::string> servedCodes = ReadLines(served);
  ASSERT_EQ(6u, servedCodes.size());
  EXPECT_EQ(ReadLines(local), servedCodes);
  // The deletes reached their entries.
  EXPECT_EQ(servedCodes[0].rfind("0:", 0), 0u) << servedCodes[0];

  const std::string servedState = Path("served_state.txt");
  const std::string localState = Path("local_state.txt");
  ASSERT_EQ(0, Locally([&](ExampleKernel& kernel) {
              return WriteLines(servedState, StoredSeeds(kernel.base(), refs_));
            }, "served_db"));
  ASSERT_EQ(0, Locally([&](ExampleKernel& kernel) {
              return WriteLines(localState, StoredSeeds(kernel.base(), refs_));
            }, "local_db"));
  const std::vector<std::string> state = ReadLines(servedState);
  EXPECT_EQ(ReadLines(localState), state);
  ASSERT_EQ(kItems, state.size());
  for (u32 seed = 1; seed <= kItems; ++seed) {
    EXPECT_EQ(std::to_string(seed) + (seed < 11 ? " kept" : " gone"), state[seed - 1]);
  }
}

// A concurrent delete told by its client's progress callback to stop:
// what it deleted is committed and reported so, the rest stays stored.
TEST_F(ServedShells, AConcurrentDeleteStopsWhenTheClientsProgressCallbackAnswersFour) {
  const std::string file = Path("stopped.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxBase* base = kernel.base();
              Progress progress;
              progress.stopAt = 30;
              NxExcMgr* manager = base->GetExcMgr(0);
              if (manager == nullptr) return 1;
              manager->SetActionCallback(&progress);
              NxParameterSet params;
              (void)params.Append("concurrentDeleteNumObjects", "25", 1);
              NxConcurrentDeleteOperation op(NxFLAT, nullptr, nullptr, NxGO_ON, &params);
              NxExecutableCollection collection(base, nullptr);
              AddSeeds(collection, refs_, 1, kItems);
              const int rc = collection.Apply(&op);
              manager->SetActionCallback(nullptr);
              u32 deleted = 0;
              NxExecutableCollectionIterator it(collection);
              it.Reset();
              for (u32 i = 0; i < collection.GetNum(); ++i) {
                deleted += it.CurrentErrCode() == 0 ? 1 : 0;
                (void)it.Advance();
              }
              return WriteLines(file, {std::to_string(rc), std::to_string(progress.calls),
                                       std::to_string(progress.last), std::to_string(deleted)});
            }))
      << server_->Output();
  const std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(std::to_string(ERR_NX_BREAK), lines[0]);
  EXPECT_GE(std::stoi(lines[1]), 1) << "progress reached the client";
  EXPECT_GE(std::stoi(lines[2]), 30);
  StopServer();
  const std::string state = Path("state.txt");
  ASSERT_EQ(0, Locally([&](ExampleKernel& kernel) {
              return WriteLines(state, StoredSeeds(kernel.base(), refs_));
            }, "served_db"));
  u32 gone = 0;
  const std::vector<std::string> seeds = ReadLines(state);
  for (const std::string& line : seeds) gone += line.find("gone") != std::string::npos ? 1 : 0;
  // What the run reported deleted was committed, the rest is stored.
  EXPECT_GE(gone, 25u) << "a committed portion";
  EXPECT_LT(gone, kItems) << "the stop kept the rest";
  EXPECT_EQ(lines[3], std::to_string(gone));
}

// ---------------------------------------------------------------------------
// Execution requests.

TEST_F(ServedShells, ExecutionRequestsAnswerByTheirRulesAndKeepTheClientsNextRequestReadable) {
  const std::string file = Path("execution.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              return WriteLines(file, nxtest::RunExecutionRows(kernel.base()));
            }))
      << server_->Output();
  const std::vector<std::string> expected = {
      std::to_string(ERR_NXC_NO_SERVICE) + " not read",
      "0 1",  // bit 28 cleared for the look-up
      "0 0",
      "0",
      "0",
      std::to_string(ERR_NX_NO_PERMISSION),  // Debug is the superuser's
  };
  EXPECT_EQ(expected, ReadLines(file)) << server_->Output();
}

// ---------------------------------------------------------------------------
// Rights.

TEST_F(ServedShells, ServerWideOperationsAreTheSuperusersAndLoadOnlyAllowedModules) {
  const std::string trace = Path("trace.txt");
  const std::string file = Path("rights.txt");
  bool shutdown = true;
  auto runAll = [&](ExampleKernel& kernel) {
    NxBaseConnection* connection = kernel.base()->GetBaseConnection();
    std::vector<std::string> lines = nxtest::RunRightsTable(connection, trace, shutdown);
    // The database is still open and served.
    NxOnDemand handle(refs_[0], kernel.base());
    NxObject* object = nullptr;
    lines.push_back("read " + std::to_string(handle.Get(object)));
    if (object != nullptr) (void)handle.Unget(object);
    return WriteLines(file, lines);
  };
  ASSERT_EQ(0, AsClient(runAll)) << server_->Output();
  const std::string refused = " " + std::to_string(ERR_NX_NO_PERMISSION);
  EXPECT_EQ((std::vector<std::string>{"Shutdown" + refused, "SetVerbose" + refused, "KillProcess" + refused,
                                      "ChangeThreadCount" + refused, "LoadOperations" + refused,
                                      "ControlTraceFile" + refused,
                                      "ControlFactoryModule" + refused, "test-writer" + refused,
                                      "read 0"}),
            ReadLines(file));
  EXPECT_FALSE(std::ifstream(trace).good()) << "no trace file written";

  // The superuser connection: each is done, or refused for what it names
  // (its shutdown below).
  shutdown = false;
  ASSERT_EQ(0, AsClient(runAll, "root")) << server_->Output();
  const std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("SetVerbose 3", lines[0]);
  EXPECT_EQ("KillProcess " + std::to_string(ERR_NX_CLIENT_NOT_FOUND), lines[1]);
  EXPECT_EQ("ChangeThreadCount " + std::to_string(ERR_NX_CLIENT_NOT_FOUND), lines[2]);
  // Not on the (empty) list of allowed modules: nothing loaded.
  EXPECT_EQ("LoadOperations" + refused, lines[3]);
  EXPECT_EQ("ControlTraceFile 0", lines[4]);
  EXPECT_EQ("ControlFactoryModule" + refused, lines[5]);
  EXPECT_EQ("test-writer 0", lines[6]);
  EXPECT_EQ("read 0", lines[7]);

  // User versioning: the superuser's, by a module on the list only.
  const std::string db = Path("served_db");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              return WriteLines(file, {nxtest::UserVersioningSteps(
                                          kernel.base()->GetBaseConnection(), db, "ov", {1, 2})});
            }))
      << server_->Output();
  EXPECT_EQ((std::vector<std::string>{std::to_string(ERR_NX_NO_PERMISSION) + " " +
                                      std::to_string(ERR_NX_NO_PERMISSION)}),
            ReadLines(file));
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              return WriteLines(file, {nxtest::UserVersioningSteps(
                                          kernel.base()->GetBaseConnection(), db, "ov", {1, 2, 6})});
            }, "root"))
      << server_->Output();
  EXPECT_EQ((std::vector<std::string>{std::to_string(ERR_NX_NO_PERMISSION) + " " +
                                      std::to_string(ERR_NX_NO_PERMISSION) + " " +
                                      std::to_string(ERR_NXC_NO_SERVICE)}),
            ReadLines(file));

  // The asynchronous shutdown is sent and not answered; the server stops.
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              return nxtest::AsynchronousShutdown(kernel.base()->GetBaseConnection()) == 0 ? 0 : 1;
            }, "root"))
      << server_->Output();
  EXPECT_EQ(0, server_->WaitForExit(30)) << server_->Output();
}

TEST_F(ServedShells, ModulesLoadOnlyByANameOnTheAllowedListAndNeverByAPath) {
  StopServer();
  StartServer("allowedModules=ops, other\n");
  const std::string file = Path("modules.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              return WriteLines(file, nxtest::RunModuleRows(kernel.base()->GetBaseConnection()));
            }, "root"))
      << server_->Output();
  const std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(5u, lines.size());
  const std::string refused = std::to_string(ERR_NX_NO_PERMISSION);
  EXPECT_EQ("elsewhere " + refused, lines[0]);
  EXPECT_EQ("../ops " + refused, lines[1]);
  EXPECT_EQ("/tmp/ops " + refused, lines[2]);
  // Allowed, but there is no such module to load.
  EXPECT_NE("ops " + refused, lines[3]);
  EXPECT_EQ("known 0", lines[4]);
}

// ---------------------------------------------------------------------------
// The administration client on the superuser listener.

TEST_F(ServedShells, TheAdministrationClientListsKillsAndTunesTheServersProcesses) {
  int opened[2], done[2];
  ASSERT_EQ(0, ::pipe(opened));
  ASSERT_EQ(0, ::pipe(done));
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const pid_t holder = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    NxOnDemand handle(refs_[0], base);
    NxObject* object = nullptr;
    STEP(2, handle.Get(object, &write));
    if (!Signal(opened[1]) || !AwaitSignal(done[0])) return 3;
    // Killed by the administrator meanwhile: the next request fails.
    return nxtest::PingServer(base->GetBaseConnection()) < 0 ? 0 : 4;
  });
  ASSERT_TRUE(AwaitSignal(opened[0]));
  const std::string file = Path("admin.txt");
  ASSERT_EQ(0, AsAdministrator([&] {
              NxServerAdminClient admin;
              STEP(1, admin.Connect(NxString("shop"), NxString(server_->port.c_str()),
                                    NxString("admin")));
              std::vector<std::string> lines;
              NxProcessInfoList list;
              STEP(2, admin.ListAllProcesses(list));
              u32 holderPid = 0;
              for (unsigned i = 0;; ++i) {
                NxProcessInfoItem* item = nullptr;
                if (list.ElementByPos(i, item) < 0 || item == nullptr) break;
                const std::string base = item->databaseName.StrGet() != nullptr
                                             ? item->databaseName.StrGet() : "";
                if (base.find("served_db") != std::string::npos) {
                  holderPid = item->pid;
                  lines.push_back("holder on " + std::string(item->hostName.StrGet()));
                }
              }
              lines.push_back("unknown " + std::to_string(admin.KillProcess(999999)));
              lines.push_back("threads " + std::to_string(admin.ChangeThreadCount(999999, 1)));
              lines.push_back("verbose " + std::to_string(admin.SetVerbose(-1)));
              // The mode in force after the change: this program's console
              // writes to its standard output only (mode 2), whatever is asked.
              lines.push_back("logmode " + std::to_string(admin.SetLogMode(3)));
              unsigned mode = 0;
              (void)admin.GetLogMode(mode);
              lines.push_back("mode " + std::to_string(mode & 7));
              NxDateTimeN now;
              lines.push_back("time " + std::to_string(admin.GetSystemTime(now)));
              double seconds = 0;
              unsigned rate = 0;
              lines.push_back("test " + std::to_string(admin.TestServer(100, 3, seconds, rate)));
              lines.push_back("debug " + std::to_string(admin.Debug(NxString("help"))));
              lines.push_back("kill " + std::to_string(admin.KillProcess(holderPid)));
              return WriteLines(file, lines);
            }))
      << server_->Output();
  ASSERT_TRUE(Signal(done[1]));
  EXPECT_EQ(0, Reap(holder)) << server_->Output();
  // The killed client's lock went with it.
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              STEP(1, kernel.base()->BeginTransaction(nullptr));
              NxOnDemand handle(refs_[0], kernel.base());
              NxObject* object = nullptr;
              STEP(2, handle.Get(object, &write));
              STEP(3, kernel.base()->CommitTransaction());
              (void)handle.Unget(object, &write);
              return 0;
            }))
      << server_->Output();
  const std::vector<std::string> expected = {
      "holder on tcp:127.0.0.1",
      "unknown " + std::to_string(ERR_NX_CLIENT_NOT_FOUND),
      "threads " + std::to_string(ERR_NX_CLIENT_NOT_FOUND),
      "verbose 0",
      "logmode 2",
      "mode 2",
      "time 0",
      "test 0",
      "debug 0",
      "kill 0",
  };
  EXPECT_EQ(expected, ReadLines(file)) << server_->Output();
  for (int* fds : {opened, done}) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST_F(ServedShells, AShutdownInSecondsIsBroadcastToEveryClientWithADatabaseAndThenStops) {
  StopServer();
  StartServer("verboseMode=5\n");
  int opened[2];
  ASSERT_EQ(0, ::pipe(opened));
  const pid_t holder = AsClientInBackground([&](ExampleKernel&) {
    if (!Signal(opened[1])) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(8));
    return 0;
  });
  ASSERT_TRUE(AwaitSignal(opened[0]));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, AsAdministrator([&] {
              NxServerAdminClient admin;
              STEP(1, admin.Connect(NxString("shop"), NxString(server_->port.c_str()),
                                    NxString("admin")));
              STEP(2, admin.ShutDown(5));
              return 0;
            }))
      << server_->Output();
  // The synchronous shutdown is answered before the countdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(0, server_->WaitForExit(30)) << server_->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(server_->Has("with Server going down in 5 seconds")) << server_->Output();
  EXPECT_TRUE(server_->Has("Server going down in 5 seconds ...")) << server_->Output();
  (void)Reap(holder);
  ::close(opened[0]);
  ::close(opened[1]);
}

// What the server tells of a database it serves, and of one it does not
// have: read from an open of its own beside the client's.
TEST_F(ServedShells, TheServerTellsWhatADatabaseHoldsFromAnOpenOfItsOwn) {
  const std::string file = Path("information.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxBaseConnection* connection = kernel.base()->GetBaseConnection();
              return WriteLines(file, {nxtest::DatabaseInformation(connection, Path("served_db")),
                                       nxtest::DatabaseInformation(connection, Path("no_db"))});
            }))
      << server_->Output();
  const std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[0].rfind("0 ", 0)) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("served_db")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find(example::SchemaName().StrGet())) << lines[0];
  EXPECT_EQ(0u, lines[1].rfind(std::to_string(ERR_NX_NO_DATABASE), 0)) << lines[1];
}

// ---------------------------------------------------------------------------
// User versioning: an application's module run on a database opened as a
// replica (the test modules read their script beside the database and
// report each call there).

class ServedUserVersioning : public ServedShells {
 protected:
  void SetUp() override {
    ServedShells::SetUp();
    StopServer();
    // The modules' folder on the server's search path only.
    ASSERT_EQ(0, ::setenv("LD_LIBRARY_PATH", NX_VERSIONING_MODULE_DIR, 1));
    StartServer("allowedModules=KV120Fov44x64,KV120Fox44x64,KV120Fhc44x64\n");
    ::unsetenv("LD_LIBRARY_PATH");
  }
  // Runs the steps by the superuser from a client that holds `held` open;
  // their results, and the module's report lines.
  std::string Run(const std::string& module, const std::vector<u32>& steps,
                  const std::vector<std::string>& script, std::vector<std::string>& report,
                  const std::string& held = "local_db") {
    const std::string db = Path("served_db");
    std::filesystem::remove(db + ".versioning-report");
    EXPECT_EQ(0, WriteLines(db + ".versioning", script));
    const std::string file = Path("versioning.txt");
    EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
                return WriteLines(file, {nxtest::UserVersioningSteps(
                                            kernel.base()->GetBaseConnection(), db, module, steps)});
              }, "root", held))
        << server_->Output();
    report = ReadLines(db + ".versioning-report");
    const std::vector<std::string> lines = ReadLines(file);
    return lines.empty() ? "no answer" : lines[0];
  }
  std::vector<std::string> StoredFirstSeeds(u32 count) {
    const std::string file = Path("stored.txt");
    EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
                std::vector<std::string> lines = StoredSeeds(kernel.base(), refs_);
                lines.resize(count);
                return WriteLines(file, lines);
              }))
        << server_->Output();
    return ReadLines(file);
  }
};

TEST_F(ServedUserVersioning, TheWorkerRunsInATransactionOfItsOwnUnderTheWriterLockAndCommitsThere) {
  std::vector<std::string> report;
  EXPECT_EQ("0 0 0", Run("KV120Fov44x64", {1, 3, 5},
                         {"param noImplicitLoading 1", "delete " + RefText(refs_[2]),
                          "delete " + RefText(refs_[3])},
                         report));
  EXPECT_EQ((std::vector<std::string>{
                "init 0", "worker 0",
                "run versioning on current mine writer held noImplicitLoading 1", "delete 0",
                "delete 0", "commit 0", "unget mine", "release current restored"}),
            report);
  EXPECT_EQ((std::vector<std::string>{"1 kept", "2 kept", "3 gone", "4 gone", "5 kept"}),
            StoredFirstSeeds(5));

  // Without the parameter the transaction loads implicitly; the database
  // opens exclusively again, so the first run's replica was closed.
  EXPECT_EQ("0", Run("KV120Fov44x64", {3}, {"delete " + RefText(refs_[4])}, report));
  ASSERT_EQ(7u, report.size());
  EXPECT_EQ("run versioning on current mine writer held noImplicitLoading 0", report[2]);
  EXPECT_EQ("5 gone", StoredFirstSeeds(5)[4]);
}

TEST_F(ServedUserVersioning, ARunThatFailsAnswersItsErrorRestoresTheThreadAndChangesNothing) {
  const std::string deleteThird = "delete " + RefText(refs_[2]);
  const std::string run = "run versioning on current mine writer held noImplicitLoading 0";
  const std::string back = "release current restored";
  struct Row {
    const char* what;
    std::string module;
    std::vector<std::string> script;
    const char* held;
    int expected;
    std::vector<std::string> report;
  };
  const std::vector<Row> rows = {
      {"another parameter", "KV120Fov44x64", {"param noImplicitLoading 1", "param other 1", deleteThird},
       "local_db", ERR_NX_ILLEGAL_PARAMETER, {"init 0", back}},
      {"init fails", "KV120Fov44x64", {"init " + std::to_string(ERR_NX_ILLEGAL_USE), deleteThird},
       "local_db", ERR_NX_ILLEGAL_USE, {"init " + std::to_string(ERR_NX_ILLEGAL_USE), back}},
      {"no worker", "KV120Fov44x64",
       {"worker " + std::to_string(ERR_NX_ONLINE_VERSIONING_WRONG_CALLBACK_OBJECT), deleteThird},
       "local_db", ERR_NX_ONLINE_VERSIONING_WRONG_CALLBACK_OBJECT,
       {"init 0", "worker " + std::to_string(ERR_NX_ONLINE_VERSIONING_WRONG_CALLBACK_OBJECT), back}},
      // What the worker left uncommitted is aborted.
      {"worker fails", "KV120Fov44x64",
       {deleteThird, "commit 0", "result " + std::to_string(ERR_NX_INTERNAL_ERROR)}, "local_db",
       ERR_NX_INTERNAL_ERROR, {"init 0", "worker 0", run, "delete 0", "unget mine", back}},
      {"database held by a client", "KV120Fov44x64", {deleteThird}, "served_db", ERR_NX_NO_ACCESS,
       {"init 0", "worker 0", "unget mine", back}},
      {"factory fails", "KV120Fox44x64", {deleteThird}, "local_db",
       ERR_NX_ONLINE_VERSIONING_WRONG_CALLBACK_OBJECT, {}},
      {"no factory", "KV120Fhc44x64", {deleteThird}, "local_db", ERR_NX_COULD_NOT_GET_ENTRY, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> report;
    EXPECT_EQ(std::to_string(row.expected), Run(row.module, {3}, row.script, report, row.held))
        << row.what;
    EXPECT_EQ(row.report, report) << row.what;
  }
  EXPECT_EQ((std::vector<std::string>{"1 kept", "2 kept", "3 kept"}), StoredFirstSeeds(3));
  // Nothing was left open or booked: the run works afterwards.
  std::vector<std::string> report;
  EXPECT_EQ("0", Run("KV120Fov44x64", {3}, {deleteThird}, report));
  EXPECT_EQ("3 gone", StoredFirstSeeds(3)[2]);
}

// ---------------------------------------------------------------------------
// Reconnecting.

TEST_F(ServedShells, OnlyAnOpenClientBaseIsReconnected) {
  StopServer();
  const std::string file = Path("reconnect.txt");
  ASSERT_EQ(0, Locally([&](ExampleKernel& kernel) {
              NxBase closed;
              const int connected = closed.Connect(NxString("LOCAL"));
              return WriteLines(file, {std::to_string(kernel.base()->Reconnect(NxString(""))),
                                       std::to_string(connected),
                                       std::to_string(closed.Reconnect(NxString("")))});
            }, "local_db"));
  EXPECT_EQ((std::vector<std::string>{std::to_string(ERR_NX_ILLEGAL_USAGE), "0",
                                      std::to_string(ERR_NX_NOT_OPENED)}),
            ReadLines(file));
}

// Whether a base's dictionary must move first: a client's dictionary whose
// server is there stays for its own server and moves for another one; an
// in-process dictionary always stays; "LOCAL" and a closed dictionary are
// no reconnect target.
TEST_F(ServedShells, ADictionaryMovesFirstOnlyWhenItIsAClientsAndItsServerChanges) {
  const std::string served = Path("served_required.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxClassDict* dict = kernel.dict();
              NxClassDict closed;
              return WriteLines(served, {std::to_string(dict->ReconnectRequired(NxString("shop"))),
                                         std::to_string(dict->ReconnectRequired(NxString("root"))),
                                         std::to_string(dict->ReconnectRequired(NxString("LOCAL"))),
                                         std::to_string(closed.ReconnectRequired(NxString("shop")))});
            })) << server_->Output();
  EXPECT_EQ((std::vector<std::string>{"0", "1", std::to_string(ERR_NX_ILLEGAL_USAGE),
                                      std::to_string(ERR_NX_ILLEGAL_USAGE)}),
            ReadLines(served));
  StopServer();
  const std::string local = Path("local_required.txt");
  ASSERT_EQ(0, Locally([&](ExampleKernel& kernel) {
              return WriteLines(local, {std::to_string(
                                           kernel.dict()->ReconnectRequired(NxString("shop")))});
            }, "local_db"));
  EXPECT_EQ((std::vector<std::string>{"0"}), ReadLines(local));
}

// A server killed while a client is still connected to it listens on its
// port again at once when started anew, and serves.
TEST_F(ServedShells, AServerKilledUnderAConnectedClientListensOnItsPortAgainAtOnce) {
  int connected[2], restarted[2];
  ASSERT_EQ(0, ::pipe(connected));
  ASSERT_EQ(0, ::pipe(restarted));
  const pid_t a = AsClientInBackground([&](ExampleKernel&) {
    return nxtest::Signal(connected[1]) && nxtest::AwaitSignal(restarted[0]) ? 0 : 1;
  });
  ASSERT_TRUE(nxtest::AwaitSignal(connected[0]));
  RestartServer();
  const std::vector<NxRef> refs = refs_;
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxOnDemand handle(refs[1], kernel.base());
              NxObject* object = nullptr;
              STEP(1, handle.Get(object));
              const bool same = static_cast<Item*>(object)->Matches(2);
              (void)handle.Unget(object);
              return same ? 0 : 2;
            })) << server_->Output();
  ASSERT_TRUE(nxtest::Signal(restarted[1]));
  EXPECT_EQ(0, Reap(a));
}

// A client holds items in memory while its server is killed and started
// again on the same port and files. The reconnected base works on the new
// server: a change another client commits there afterwards reaches the
// items it held by a refresh, and it stores and loads.
TEST_F(ServedShells, AReconnectedBaseWorksAgainAndItsObjectsInMemoryAreRefreshed) {
  int held[2], restarted[2], reconnected[2], changed[2];
  for (int* fds : {held, restarted, reconnected, changed}) ASSERT_EQ(0, ::pipe(fds));
  const std::string file = Path("reconnected.txt");
  const std::vector<NxRef> refs = refs_;
  const pid_t a = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    std::vector<NxObject*> objects;
    for (u32 seed = 1; seed <= 3; ++seed) {
      NxOnDemand handle(refs[seed - 1], base);
      NxObject* object = nullptr;
      STEP(1, handle.Get(object));
      objects.push_back(object);
    }
    auto numbers = [&] {
      std::string line;
      for (NxObject* object : objects) line += std::to_string(static_cast<Item*>(object)->number) + " ";
      return line;
    };
    if (!nxtest::Signal(held[1]) || !nxtest::AwaitSignal(restarted[0])) return 2;
    std::vector<std::string> lines = {std::to_string(base->Reconnect()),
                                      std::to_string(base->GetState() == NxOPENED), numbers()};
    if (!nxtest::Signal(reconnected[1]) || !nxtest::AwaitSignal(changed[0])) return 3;
    NxExecutableCollection collection(base, nullptr);
    for (NxObject* object : objects) (void)collection.Add(object);
    NxRefreshOperation refresh(nullptr, nullptr);
    STEP(4, base->BeginTransaction(nullptr));
    lines.push_back(Codes(collection.Apply(&refresh), collection));
    STEP(5, base->CommitTransaction());
    lines.push_back(numbers());
    STEP(6, base->BeginTransaction(nullptr));
    auto* made = new Item();
    made->Fill(5000);
    STEP(7, made->Assign(base));
    STEP(8, made->Store());
    STEP(9, base->CommitTransaction());
    NxRef ref;
    (void)made->GetRef(ref);
    (void)made->Forget();
    NxOnDemand handle(ref, base);
    NxObject* loaded = nullptr;
    STEP(10, handle.Get(loaded));
    lines.push_back(static_cast<Item*>(loaded)->Matches(5000) ? "stored and loaded" : "wrong");
    (void)handle.Unget(loaded);
    for (NxObject* object : objects) (void)object->Forget();
    return WriteLines(file, lines);
  });
  ASSERT_TRUE(nxtest::AwaitSignal(held[0]));
  RestartServer();
  ASSERT_TRUE(nxtest::Signal(restarted[1]));
  ASSERT_TRUE(nxtest::AwaitSignal(reconnected[0]));
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxBase* base = kernel.base();
              STEP(1, base->BeginTransaction(nullptr));
              NxOnDemand handle(refs[0], base);
              NxObject* object = nullptr;
              STEP(2, handle.Get(object, &write));
              static_cast<Item*>(object)->Fill(9001);
              STEP(3, object->Store());
              STEP(4, base->CommitTransaction());
              (void)handle.Unget(object);
              return 0;
            })) << server_->Output();
  ASSERT_TRUE(nxtest::Signal(changed[1]));
  ASSERT_EQ(0, Reap(a)) << server_->Output();
  EXPECT_EQ((std::vector<std::string>{"0", "1", "1 2 3 ", "0: 0 0 0", "9001 2 3 ",
                                      "stored and loaded"}),
            ReadLines(file));
}

// The server comes back with another database under the base's name: the
// reconnect is refused and the base is left as it was; once the server has
// the base's own files again, the next reconnect with no name takes the
// base's server and succeeds.
TEST_F(ServedShells, AReconnectToAnotherDatabaseUnderTheNameIsRefusedAndLeavesTheBaseAsItWas) {
  // The database was made before this second; the other one is made in a
  // later one, so that their creation stamps differ. The seconds come from
  // the clock the stamps do: std::time reads a coarser one that can still
  // name the last second a few milliseconds after the stamps' clock moved on.
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  const std::time_t made = now();
  int held[2], swapped[2], tried[2], restored[2];
  for (int* fds : {held, swapped, tried, restored}) ASSERT_EQ(0, ::pipe(fds));
  const std::string file = Path("refused.txt");
  const std::vector<NxRef> refs = refs_;
  const pid_t a = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    NxOnDemand handle(refs[0], base);
    NxObject* object = nullptr;
    STEP(1, handle.Get(object));
    const auto* item = static_cast<Item*>(object);
    if (!nxtest::Signal(held[1]) || !nxtest::AwaitSignal(swapped[0])) return 2;
    std::vector<std::string> lines = {std::to_string(base->Reconnect()),
                                      std::to_string(base->GetState() == NxOPENED),
                                      std::to_string(item->Matches(1))};
    if (!nxtest::Signal(tried[1]) || !nxtest::AwaitSignal(restored[0])) return 3;
    lines.push_back(std::to_string(base->Reconnect(NxString(""))));
    for (const std::string& line : WorksOn(base, object, refs)) lines.push_back(line);
    (void)handle.Unget(object);
    return WriteLines(file, lines);
  });
  ASSERT_TRUE(nxtest::AwaitSignal(held[0]));
  const std::string port = server_->port;
  ASSERT_EQ(-1, server_->StopWith(SIGKILL));
  // The database's files move aside; a new database takes the name.
  namespace fs = std::filesystem;
  const fs::path kept = Path("kept");
  fs::create_directory(kept);
  std::vector<std::string> moved;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("served_db", 0) == 0) moved.push_back(name);
  }
  ASSERT_FALSE(moved.empty());
  for (const std::string& name : moved) fs::rename(Path(name), kept / name);
  const std::string config = Config("maker.cfg", "");
  for (int i = 0; i < 150 && now() == made; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(made, now());
  ASSERT_EQ(0, nxtest::InChild([&] {
              NxParameterSet parameters;
              (void)parameters.Append("ConfigFile", config.c_str(), 1);
              if (InitNIXO(NxTransactionByBase, parameters, 1) != 1) return 1;
              NxClassDict* dict = nullptr;
              int rc = (*NxBase::NIXO())->GetDictionary(
                  NxString("LOCAL"), NxString(Path(example::SchemaName().StrGet()).c_str()), 0,
                  dict);
              if (rc >= 0) rc = dict->CreateDatabase(NxString(Path("served_db").c_str()), NxLOCAL,
                                                     nullptr);
              if (dict != nullptr) (void)(*NxBase::NIXO())->UngetDictionary(dict);
              while (pNIXO != nullptr) (void)DeinitNIXO();
              if (rc < 0) std::fprintf(stderr, "the other database: %d\n", rc);
              return rc < 0 ? 2 : 0;
            }));
  StartServer("", port);
  ASSERT_TRUE(nxtest::Signal(swapped[1]));
  ASSERT_TRUE(nxtest::AwaitSignal(tried[0]));
  ASSERT_EQ(-1, server_->StopWith(SIGKILL));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("served_db", 0) == 0) fs::remove_all(entry.path());
  }
  for (const std::string& name : moved) fs::rename(kept / name, Path(name));
  StartServer("", port);
  ASSERT_TRUE(nxtest::Signal(restored[1]));
  ASSERT_EQ(0, Reap(a)) << server_->Output();
  EXPECT_EQ((std::vector<std::string>{std::to_string(ERR_NX_FAILOVER_BASE_CREATE_STAMP_MISMATCH),
                                      "1", "1", "0", "1", "1"}),
            ReadLines(file));
}

// A reconnect whose check passes but whose reopen is refused (another
// client holds the database as its only writer) keeps what the base saved.
// Once the writer is gone, Reconnect() with no name goes to the kept
// server and opens there without a new check: one connection through the
// relay in front of the server, where a check would add its own.
TEST_F(ServedShells, AReopenRefusedAfterAPassingCheckIsTriedAgainOnTheKeptServerWithoutACheck) {
  nxtest::CuttingRelay relay(server_->port, nxtest::CuttingRelay::Cut::kAtTrigger, -1);
  ASSERT_FALSE(relay.port.empty());
  moreServers_ =
      "[servers\\relay]\nname=127.0.0.1\nservice=" + relay.port + "\ntransportSecurity=plain\n";
  int ask[2], answer[2];
  ASSERT_EQ(0, ::pipe(ask));
  ASSERT_EQ(0, ::pipe(answer));
  std::fflush(nullptr);
  const pid_t relaying = fork();
  if (relaying == 0) {
    // Each byte asked is answered with the connections taken so far; 'x'
    // ends the relay.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < end) {
      relay.PassFor(20);
      pollfd wait = {ask[0], POLLIN, 0};
      char byte = 0;
      if (::poll(&wait, 1, 0) != 1 || ::read(ask[0], &byte, 1) != 1) continue;
      if (byte == 'x') break;
      const char count = static_cast<char>(relay.accepted());
      if (::write(answer[1], &count, 1) != 1) break;
    }
    _exit(0);
  }
  auto connections = [&] {
    const char byte = 'q';
    char count = -1;
    pollfd wait = {answer[0], POLLIN, 0};
    if (::write(ask[1], &byte, 1) != 1 || ::poll(&wait, 1, 10000) != 1 ||
        ::read(answer[0], &count, 1) != 1) {
      return -1;
    }
    return static_cast<int>(count);
  };

  int held[2], writing[2], tried[2], released[2], done[2];
  for (int* fds : {held, writing, tried, released, done}) ASSERT_EQ(0, ::pipe(fds));
  const std::string file = Path("kept.txt");
  const std::vector<NxRef> refs = refs_;
  const pid_t a = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    NxOnDemand handle(refs[0], base);
    NxObject* object = nullptr;
    STEP(1, handle.Get(object));
    if (!nxtest::Signal(held[1]) || !nxtest::AwaitSignal(writing[0])) return 2;
    std::vector<std::string> lines = {std::to_string(base->Reconnect(NxString("relay"))),
                                      std::to_string(base->GetState() == NxOPENED)};
    if (!nxtest::Signal(tried[1]) || !nxtest::AwaitSignal(released[0])) return 3;
    lines.push_back(std::to_string(base->Reconnect()));
    lines.push_back(std::to_string(base->GetState() == NxOPENED));
    for (const std::string& line : WorksOn(base, object, refs)) lines.push_back(line);
    (void)handle.Unget(object);
    return WriteLines(file, lines);
  });
  ASSERT_TRUE(nxtest::AwaitSignal(held[0]));
  RestartServer();
  const std::string database = Path("served_db");
  const pid_t writer = AsClientInBackground([&](ExampleKernel& kernel) {
    kernel.Close();
    NxBase* only = nullptr;
    STEP(1, (*NxBase::NIXO())->GetBase(NxString("shop"), NxString(database.c_str()), 1, only,
                                       NxOPEN_EXCLUSIVE_WRITER, kernel.dict()));
    if (!nxtest::Signal(writing[1]) || !nxtest::AwaitSignal(done[0])) return 2;
    (void)(*NxBase::NIXO())->UngetBase(only);
    return 0;
  });
  ASSERT_TRUE(nxtest::AwaitSignal(tried[0]));
  const int afterRefusal = connections();
  ASSERT_TRUE(nxtest::Signal(done[1]));
  EXPECT_EQ(0, Reap(writer)) << server_->Output();
  ASSERT_TRUE(nxtest::Signal(released[1]));
  EXPECT_EQ(0, Reap(a)) << server_->Output();
  const int afterRetry = connections();
  const char stop = 'x';
  ASSERT_EQ(1, ::write(ask[1], &stop, 1));
  EXPECT_EQ(0, Reap(relaying));
  EXPECT_EQ((std::vector<std::string>{std::to_string(ERR_NX_NO_ACCESS), "0", "0", "1", "1", "1"}),
            ReadLines(file));
  // The first try's checks and reopens each took a connection of their own.
  EXPECT_GE(afterRefusal, 2);
  EXPECT_EQ(1, afterRetry - afterRefusal);
}

// The caller records a lock for the base's resource in a context of its
// own before the server goes; the reconnect with that context takes the
// lock again on the restarted server, where another client then finds the
// item locked and an item not recorded free.
TEST_F(ServedShells, AReconnectTakesTheLocksRecordedInTheCallersContextAgain) {
  int held[2], restarted[2], reconnected[2], probed[2];
  for (int* fds : {held, restarted, reconnected, probed}) ASSERT_EQ(0, ::pipe(fds));
  const std::string file = Path("relocked.txt");
  const std::vector<NxRef> refs = refs_;
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  const pid_t a = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    NxOnDemand handle(refs[0], base);
    NxObject* object = nullptr;
    STEP(1, handle.Get(object));
    NxBaseReConnectContext context(base);
    NxTransactionResource* resource = base->CurrentTransactionResource();
    NxTxnReConnectContext* saved = context.GetTxnContext(resource, 1);
    if (saved == nullptr) return 2;
    auto* relock = new NxTxnReConnectOps(resource, new NxLockOperation(&write, nullptr));
    STEP(3, relock->GetCollection()->Add(refs[2]));
    saved->AppendOp(relock);
    if (!nxtest::Signal(held[1]) || !nxtest::AwaitSignal(restarted[0])) return 4;
    const int rc = base->baseReConnect(NxString(""), &context);
    if (!nxtest::Signal(reconnected[1]) || !nxtest::AwaitSignal(probed[0])) return 5;
    (void)handle.Unget(object);
    return WriteLines(file, {std::to_string(rc), std::to_string(base->GetState() == NxOPENED)});
  });
  ASSERT_TRUE(nxtest::AwaitSignal(held[0]));
  RestartServer();
  ASSERT_TRUE(nxtest::Signal(restarted[1]));
  ASSERT_TRUE(nxtest::AwaitSignal(reconnected[0]));
  const std::string probe = Path("probe.txt");
  EXPECT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxBase* base = kernel.base();
              std::vector<std::string> lines;
              for (u32 seed : {3u, 2u}) {
                STEP(1, base->BeginTransaction(nullptr));
                NxOnDemand handle(refs[seed - 1], base);
                NxObject* object = nullptr;
                lines.push_back(std::to_string(handle.Get(object, &write)));
                if (object != nullptr) (void)handle.Unget(object);
                STEP(2, base->AbortTransaction());
              }
              return WriteLines(probe, lines);
            })) << server_->Output();
  ASSERT_TRUE(nxtest::Signal(probed[1]));
  EXPECT_EQ(0, Reap(a)) << server_->Output();
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), ReadLines(file));
  EXPECT_EQ((std::vector<std::string>{std::to_string(ERR_NX_OBJECT_LOCKED), "0"}), ReadLines(probe));
}

// A base that stored an item before its server was killed moved the
// database's mark of handed-out ids; it reconnects all the same, and the
// ids stay apart: the items stored before the kill, by another client
// after the reconnect and by the base after it each keep their own.
TEST_F(ServedShells, ABaseThatStoredBeforeTheKillReconnectsAndNoIdIsHandedOutTwice) {
  int stored[2], restarted[2], reconnected[2], other[2];
  for (int* fds : {stored, restarted, reconnected, other}) ASSERT_EQ(0, ::pipe(fds));
  const std::string file = Path("ids.txt");
  auto store = [](NxBase* base, u32 seed, NxRef& ref) {
    int rc = base->BeginTransaction(nullptr);
    auto* made = new Item();
    made->Fill(seed);
    if (rc >= 0) rc = made->Assign(base);
    if (rc >= 0) rc = made->Store();
    if (rc >= 0) rc = base->CommitTransaction();
    (void)made->GetRef(ref);
    (void)made->Forget();
    return rc;
  };
  const pid_t a = AsClientInBackground([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    NxRef before, after;
    STEP(1, store(base, 7000, before));
    if (!nxtest::Signal(stored[1]) || !nxtest::AwaitSignal(restarted[0])) return 2;
    const int reconnect = base->Reconnect();
    if (!nxtest::Signal(reconnected[1]) || !nxtest::AwaitSignal(other[0])) return 4;
    STEP(5, store(base, 9000, after));
    return WriteLines(file, {std::to_string(reconnect), RefText(before), RefText(after)});
  });
  ASSERT_TRUE(nxtest::AwaitSignal(stored[0]));
  RestartServer();
  ASSERT_TRUE(nxtest::Signal(restarted[1]));
  ASSERT_TRUE(nxtest::AwaitSignal(reconnected[0]));
  const std::string others = Path("other_ids.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              NxRef ref;
              STEP(1, store(kernel.base(), 8000, ref));
              return WriteLines(others, {RefText(ref)});
            })) << server_->Output();
  ASSERT_TRUE(nxtest::Signal(other[1]));
  ASSERT_EQ(0, Reap(a)) << server_->Output();
  std::vector<std::string> ids = ReadLines(file);
  ASSERT_EQ(3u, ids.size());
  EXPECT_EQ("0", ids[0]) << "nothing committed was lost";
  ids.erase(ids.begin());
  for (const std::string& id : ReadLines(others)) ids.push_back(id);
  ASSERT_EQ(3u, ids.size());
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
  // Each id still loads the item stored under it.
  std::vector<NxRef> refs = ReadRefs(file);
  refs.erase(refs.begin());
  const std::vector<NxRef> otherRefs = ReadRefs(others);
  const std::string loaded = Path("loaded.txt");
  ASSERT_EQ(0, AsClient([&](ExampleKernel& kernel) {
              std::vector<std::string> lines;
              const std::pair<NxRef, u32> items[] = {
                  {refs[0], 7000}, {refs[1], 9000}, {otherRefs[0], 8000}};
              for (const auto& [ref, seed] : items) {
                NxOnDemand handle(ref, kernel.base());
                NxObject* object = nullptr;
                const int rc = handle.Get(object);
                lines.push_back(rc < 0 ? std::to_string(rc)
                                       : std::to_string(static_cast<Item*>(object)->Matches(seed)));
                if (object != nullptr) (void)handle.Unget(object);
              }
              return WriteLines(loaded, lines);
            })) << server_->Output();
  EXPECT_EQ((std::vector<std::string>{"1", "1", "1"}), ReadLines(loaded));
}

}  // namespace
