// The harness of a local database's crash tests: forked writing children
// that run the workload through a session and report each transaction over
// a pipe, a file table that can stop a child at a sync boundary, the
// fixture that creates the database, runs writers and checks the reopened
// database in a fresh child, and the fates the checks expect.
#ifndef NX_INDEXSERVICE_TEST_LOCAL_DATABASE_HARNESS_H_
#define NX_INDEXSERVICE_TEST_LOCAL_DATABASE_HARNESS_H_

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "indexservice/test/local_database_model.h"
#include "indexservice/test/local_database_session.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace local_crash {

// Settings of recovery at the database's creation.
inline constexpr char kDefaultRecovery[] = "";
// Commits of user transactions grouped four at a time: one recovery-file
// sync per group, so that a power loss can take the last unsynced group.
inline constexpr char kGroupedRecovery[] = "recoveryTransactionThreshold=4\nrecoveryIncludeUserTransactions=1\n";

// A file table that counts the syncs that succeed, those of the recovery
// file apart, and can be armed to kill the process at a sync boundary: the
// k-th successful sync from the arming is the last that reaches the disk.
class SyncBoundaryTable : public NxFaultFileTable {
 public:
  // 0: never.
  void ArmAfterSyncs(int k) {
    std::lock_guard<std::mutex> hold(mutex_);
    syncs_ = 0;
    killAfter_ = k;
  }
  int Syncs() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return syncs_;
  }
  int RecoverySyncs() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return recoverySyncs_;
  }

  int Open(const char* path, int flags, mode_t permissions) override {
    return Opened(NxFaultFileTable::Open(path, flags, permissions), path);
  }
  int Dup(int fd) override { return Opened(NxFaultFileTable::Dup(fd), PathOf(fd)); }
  int Reopen(int fd, int flags) override {
    const std::string path = PathOf(fd);
    return Opened(NxFaultFileTable::Reopen(fd, flags), path);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      paths_.erase(fd);
    }
    return NxFaultFileTable::Close(fd);
  }
  int Fsync(int fd) override { return Synced(fd, NxFaultFileTable::Fsync(fd)); }
  int Fdatasync(int fd) override { return Synced(fd, NxFaultFileTable::Fdatasync(fd)); }

 private:
  int Opened(int fd, const std::string& path) {
    if (fd >= 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      paths_[fd] = path;
    }
    return fd;
  }
  std::string PathOf(int fd) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = paths_.find(fd);
    return found != paths_.end() ? found->second : std::string();
  }
  int Synced(int fd, int rc) {
    if (rc != 0) return rc;
    bool kill = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++syncs_;
      auto found = paths_.find(fd);
      const std::string& path = found != paths_.end() ? found->second : std::string();
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".rcy") == 0) ++recoverySyncs_;
      kill = killAfter_ != 0 && syncs_ == killAfter_;
    }
    if (kill) Kill();
    return rc;
  }

  mutable std::mutex mutex_;
  std::map<int, std::string> paths_;
  int syncs_ = 0;
  int recoverySyncs_ = 0;
  int killAfter_ = 0;
};


// How the unsynced writes of a power loss reach the disk.
enum class Keeping { kNone, kAllInOrder, kSomeTorn };

// The transactions a writing child runs.
struct Plan {
  int first = 1;   // number of the first transaction
  int count = 8;
  // After this transaction's objects are stored the child kills itself
  // before its Commit (0: never).
  int killBeforeCommitOf = 0;
  // This transaction is an outer level whose objects are stored, the next
  // one an inner level inside it that commits; then the outer aborts.
  int outerAbortAt = 0;
};

// A forked child that writes reports; the parent reads them as they come.
struct Ended {
  std::vector<Report> reports;
  bool killed = false;
  int exitCode = -1;
};

// Runs body in a child with the pipe's writing end. `onReport` sees each
// report as it arrives; when it answers true the parent kills the child.
Ended RunWriter(const std::function<void(int fd)>& body,
                const std::function<bool(const Report&)>& onReport = nullptr);

// Sends one report to the parent.
void Send(int fd, Event event, int txn = 0, int value = 0, const NxRef* refs = nullptr);

// Ends a child whose session failed: the call and its code on standard
// error, exit 2.
[[noreturn]] void Quit(const Session& session);

// The plan's transactions in an open session; reports each. The answer is
// false when a commit or a store failed (the workload stops there).
bool RunPlan(Session& session, const Plan& plan, const NxRef& counter, int fd,
             const SyncBoundaryTable* table);

// The workload of a concurrent run in an open session whose kernel
// chooses transactions by thread: `threads` threads at once, thread t
// committing `perThread` transactions numbered ThreadTxn(t, 1) on, each
// on a transaction of its own and reported as RunPlan reports them. The
// answer is false when a store or a commit of any thread failed (that
// thread stops there; the others go on).
bool RunThreads(Session& session, const Model& model, int threads, int perThread, int fd,
                const SyncBoundaryTable* table);

// A concurrent run's shape.
struct Threads {
  int threads = 8;
  int perThread = 5;
};

class LocalDatabaseCrash : public ::testing::Test {
 protected:
  // A configuration file: the database folder, the settings, and the
  // section "debug" with `debug` when given.
  std::string Config(const std::string& settings, const std::string& debug = "") {
    std::string text = "databaseDirectory=" + data_ + "\n" + settings;
    if (!debug.empty()) text += "[debug]\n" + debug;
    const std::string path = dir_.File("config" + std::to_string(++configs_) + ".cfg");
    WriteWholeFile(path, text);
    return path;
  }
  // The debug keys that kill the process at the n-th hit of the point.
  static std::string KillAt(const char* point, int n, const std::string& more = "") {
    return std::string("CheckStopFlags=1\n") + point + "=1\nStopCountDown=" + std::to_string(n) +
           "\nKillProgram=kill -9 $PPID\n" + more;
  }

  // A new dictionary and database with the settings, kept as the pristine
  // copy that Restore brings back; the model knows its counter, and
  // those of `threads` threads of a concurrent run.
  Model Create(const std::string& settings, int threads = 0) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    const std::string config = Config(settings);
    Model model;
    Ended ended = RunWriter([&](int fd) {
      Session session;
      Report report;
      report.event = Event::kCreated;
      if (session.Start(config) < 0 || session.Create(report.stamps) < 0) Quit(session);
      ReportToParent(fd, report);
      if (session.Stop() < 0) Quit(session);
      _exit(0);
    });
    EXPECT_EQ(ended.exitCode, 0) << "the database was not created";
    (void)model.Take(ended.reports);
    ended = RunWriter([&](int fd) {
      RegisterFactoryTab(model.stamps);
      Session session;
      NxRef counter;
      if (session.Start(config) < 0 || session.Open() < 0 || session.StoreCounter(counter) < 0) {
        Quit(session);
      }
      NxRef refs[kObjectsPerTxn];
      refs[0] = counter;
      Send(fd, Event::kCounter, 0, 0, refs);
      for (int lane = 1; lane <= threads; ++lane) {
        if (session.StoreCounter(refs[0]) < 0) Quit(session);
        Send(fd, Event::kCounter, 0, lane, refs);
      }
      if (session.Stop() < 0) Quit(session);
      _exit(0);
    });
    EXPECT_EQ(ended.exitCode, 0) << "the counter was not stored";
    (void)model.Take(ended.reports);
    std::filesystem::remove_all(pristine_);
    std::filesystem::copy(data_, pristine_, std::filesystem::copy_options::recursive);
    return model;
  }
  void Restore() {
    std::filesystem::remove_all(data_);
    std::filesystem::copy(pristine_, data_, std::filesystem::copy_options::recursive);
  }
  // Keeps the database as it is now as the pristine copy.
  void KeepAsPristine() {
    std::filesystem::remove_all(pristine_);
    std::filesystem::copy(data_, pristine_, std::filesystem::copy_options::recursive);
  }

  // Opens the database with the configuration and runs the plan; the
  // child stops the kernel at the end unless something killed it.
  Ended Write(const std::string& config, const Model& model, const Plan& plan,
              const std::function<bool(const Report&)>& onReport = nullptr) {
    return RunWriter(
        [&](int fd) {
          RegisterFactoryTab(model.stamps);
          Session session;
          if (session.Start(config) < 0 || session.Open() < 0) Quit(session);
          if (!RunPlan(session, plan, model.counter, fd, nullptr)) Quit(session);
          if (session.Stop() < 0) Quit(session);
          _exit(0);
        },
        onReport);
  }

  // The concurrent run's workload in a child whose kernel chooses
  // transactions by thread; the child stops the kernel at the end unless
  // something killed it.
  Ended WriteThreads(const std::string& config, const Model& model, const Threads& run,
                     const std::function<bool(const Report&)>& onReport = nullptr) {
    return RunWriter(
        [&](int fd) {
          RegisterFactoryTab(model.stamps);
          Session session;
          session.SetBehaviour(NxTransactionByThread);
          if (session.Start(config) < 0 || session.Open() < 0) Quit(session);
          if (!RunThreads(session, model, run.threads, run.perThread, fd, nullptr)) {
            std::fprintf(stderr, "child: a thread's commit failed\n");
            _exit(2);
          }
          if (session.Stop() < 0) Quit(session);
          _exit(0);
        },
        onReport);
  }

  // Runs the plan and closes the database under the fault table; a power
  // loss follows the k-th sync of the workload and the close (k 0: none,
  // the syncs are counted instead) and leaves the image `keeping` says.
  Ended WriteToPowerLoss(const std::string& config, const Model& model, const Plan& plan, int k,
                         Keeping keeping, unsigned seed) {
    return PowerLossRun(config, model, k, keeping, seed, NxTransactionByBase,
                        [&](Session& session, int fd, const SyncBoundaryTable& table) {
                          return RunPlan(session, plan, model.counter, fd, &table);
                        });
  }
  // The same of a concurrent run. A sync boundary the run never reached
  // (its syncs vary with how its commits grouped) ends the child with
  // exit 5 and no image.
  Ended ThreadsToPowerLoss(const std::string& config, const Model& model, const Threads& run, int k,
                           Keeping keeping, unsigned seed) {
    return PowerLossRun(config, model, k, keeping, seed, NxTransactionByThread,
                        [&](Session& session, int fd, const SyncBoundaryTable& table) {
                          return RunThreads(session, model, run.threads, run.perThread, fd, &table);
                        });
  }

  // A child that runs the workload and closes the database under the
  // fault table, as WriteToPowerLoss describes.
  Ended PowerLossRun(const std::string& config, const Model& model, int k, Keeping keeping, unsigned seed,
                     NxTransactionBehavior behaviour,
                     const std::function<bool(Session&, int fd, const SyncBoundaryTable&)>& workload) {
    return RunWriter([&](int fd) {
      SyncBoundaryTable table;
      (void)bksSetFileTable(&table);
      RegisterFactoryTab(model.stamps);
      Session session;
      session.SetBehaviour(behaviour);
      if (session.Start(config) < 0 || session.Open() < 0) Quit(session);
      table.ArmAfterSyncs(k);
      const bool ran = workload(session, fd, table);
      if (k == 0) {
        const bool stopped = ran && session.Stop() >= 0;
        Send(fd, Event::kSyncs, 0, table.Syncs());
        if (!stopped) Quit(session);
        _exit(0);
      }
      // The close's syncs are boundaries as well: what it leaves must
      // survive a power loss right after it.
      if (ran && !table.Killed()) (void)session.Stop();  // the image is the answer
      if (!ran && !table.Killed()) {
        std::fprintf(stderr, "child: the workload failed before sync %d\n", k);
        _exit(6);
      }
      if (!table.Killed()) {
        std::fprintf(stderr, "child: sync %d never came\n", k);
        _exit(5);
      }
      const int recoverySyncs = table.RecoverySyncs();
      std::mt19937 random(seed);
      table.PowerLossKeeping([&](size_t) -> size_t {
        switch (keeping) {
          case Keeping::kNone: return 0;
          case Keeping::kAllInOrder: return SIZE_MAX;
          case Keeping::kSomeTorn: break;
        }
        const unsigned pick = random() % 3;
        if (pick == 0) return 0;
        if (pick == 1) return SIZE_MAX;
        return static_cast<size_t>(random() % 8) * NxFaultFileTable::kSector;
      });
      Send(fd, Event::kImage, 0, recoverySyncs);
      _exit(0);  // the process is gone with the power
    });
  }

  // Checks the database in a fresh child; answers the transactions found
  // whole and adds a failure for each line the child reported.
  std::set<int> Check(const std::string& config, const Model& model, const Fates& fates,
                      bool prefix) {
    std::fflush(nullptr);
    int ends[2];
    std::set<int> present;
    const pid_t child = ForkReporting(ends);
    if (child == 0) {
      const std::string lines = CheckDatabase(config, model, fates, prefix);
      size_t at = 0;
      while (at < lines.size()) {
        const ssize_t n = write(ends[1], lines.data() + at, lines.size() - at);
        if (n <= 0) _exit(4);
        at += static_cast<size_t>(n);
      }
      _exit(0);
    }
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return present;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checking child crashed: " << status;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("P ", 0) == 0) {
        present.insert(std::stoi(line.substr(2)));
      } else {
        ADD_FAILURE() << line.substr(line.rfind("F ", 0) == 0 ? 2 : 0);
      }
    }
    ++checks_;
    return present;
  }

  // Prints what a row checked.
  void Summary(const char* row, int images, int kills) {
    std::printf("crash table: %s: %d images, %d kills checked, %d opens checked\n", row, images, kills, checks_);
    std::fflush(stdout);
  }

  NxTempDir dir_;
  std::string data_ = dir_.File("data");
  std::string pristine_ = dir_.File("pristine");
  int configs_ = 0;
  int checks_ = 0;
};


// Every acknowledged transaction must be there; the one in flight is
// `inFlight`.
Fates AckedThere(const Model& model, Fate inFlight);

// The transaction stored but not acknowledged, 0 when none.
int InFlight(const Model& model);

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_LOCAL_DATABASE_HARNESS_H_
