// The crash table of a database served by the server program: client
// kernels in child processes store the example's items and report each
// transaction over a pipe, its references once stored and its answer only
// after Commit returned; the server is killed (by the test, or by itself at
// the file transaction manager's injection points) and started again, and
// a fresh client checks the database against what was acknowledged: every
// acknowledged transaction whole, the one in flight whole or absent, the
// counter item equal to the number of whole transactions, and ids handed
// out after the restart new. Each row prints the kills and checks it made.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/test/example_kernel.h"
#include "clientserver/test/item_records.h"
#include "clientserver/test/server_process.h"
#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxtransaction.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using example::Item;
using nxtest::ExampleKernel;

constexpr u32 kItemsPerTxn = 2;

// What a writer tells the test of one transaction: first with answer 1
// once its objects are stored, then with Commit's answer.
struct Note {
  u32 writer = 0;
  u32 txn = 0;
  i32 answer = 1;
  NxRef refs[kItemsPerTxn];
};

// An object's number (its id without the record's block).
unsigned long long IdOf(const NxRef& ref) {
  return static_cast<unsigned long long>(ref.oid.H) << 32 | ref.oid.L;
}

u32 SeedOf(u32 writer, u32 txn, u32 k) { return 100000 * (writer + 1) + 10 * txn + k; }

// The fate of one writer's transactions as the test saw them.
struct Writer {
  std::map<u32, Note> acknowledged;
  Note inFlight;  // txn 0: none
};

class ServedCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = Config("maker.cfg", "");
    const std::string refs = Path("counter.bin");
    ASSERT_EQ(0, nxtest::InChild([&] {
      std::vector<nxtest::ItemRecord> made;
      if (nxtest::MakeItemsDatabase(config, Path("items_db"), 1, made) != 0) return 1;
      FILE* out = std::fopen(refs.c_str(), "wb");
      if (out == nullptr) return 2;
      const bool written = std::fwrite(&made[0].ref, sizeof(NxRef), 1, out) == 1;
      return std::fclose(out) == 0 && written ? 0 : 3;
    }));
    FILE* in = std::fopen(refs.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(1u, std::fread(&counter_, sizeof counter_, 1, in));
    std::fclose(in);
  }
  void StartServer(const std::string& debug = "") {
    server_ = std::make_unique<nxtest::ServerProcess>(
        NX_SERVER_PROGRAM, "", "databaseDirectory=" + dir_.path() + "\n" + debug,
        "defaultModulePath=" NX_CLIENTSERVER_MODULE_DIR "\n");
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + ".")) << server_->Output();
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Config(const std::string& name, const std::string& more) {
    return dir_.Write(name, nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + more,
                                                 NX_CLIENTSERVER_MODULE_DIR));
  }
  std::string ClientConfig() {
    return Config("client" + std::to_string(++configs_) + ".cfg",
                  "[servers\\shop]\nname=127.0.0.1\nservice=" + server_->port +
                      "\ntransportSecurity=plain\n");
  }
  // A client kernel in a child process of its own running body: its id.
  pid_t AsClient(const std::function<int(ExampleKernel&)>& body) {
    return nxtest::StartClientKernel(ClientConfig(), "shop", Path(example::SchemaName().StrGet()),
                                     Path("items_db"), body);
  }
  static int Reap(pid_t child) {
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A writer: transactions of kItemsPerTxn new items, each with the
  // counter item raised by one when `counted`, until a commit fails or
  // `rounds` are done; every note goes to fd.
  // With `go`, each Commit waits for a byte from it.
  pid_t StartWriter(u32 writer, int fd, u32 rounds, bool counted, bool batch = false, int go = -1) {
    const NxRef counter = counter_;
    return AsClient([=](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      NxTransaction* txn = base->DefaultTransaction();
      if (txn == nullptr) return 1;
      if (batch && txn->SetUseShadowIndexes(0) < 0) return 2;
      for (u32 round = 1; round <= rounds; ++round) {
        Note note;
        note.writer = writer;
        note.txn = round;
        int rc = txn->Begin();
        for (u32 k = 0; rc >= 0 && k < kItemsPerTxn; ++k) {
          auto* item = new Item();
          item->Fill(SeedOf(writer, round, k));
          rc = item->Assign(base);
          if (rc >= 0) rc = item->Store();
          (void)item->GetRef(note.refs[k]);
          (void)item->Forget();
        }
        if (rc >= 0 && counted) {
          const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
          NxOnDemand handle(counter, base);
          NxObject* object = nullptr;
          rc = handle.Get(object, &write);
          if (rc >= 0) {
            auto* count = static_cast<Item*>(object);
            count->Fill(static_cast<u32>(count->number) + 1);
            rc = count->Store();
            (void)handle.Unget(object);
          }
        }
        // A store cut by the server's end ends the writer as a commit would.
        if (rc == ERR_NXC_DISCONNECT) break;
        if (rc < 0) return 3;
        if (::write(fd, &note, sizeof note) != sizeof note) return 4;
        char byte = 0;
        if (go >= 0 && ::read(go, &byte, 1) != 1) return 6;
        note.answer = txn->Commit();
        if (::write(fd, &note, sizeof note) != sizeof note) return 5;
        if (note.answer < 0) break;
      }
      return 0;
    });
  }

  // Reads notes from fd until every writer's pipe end is closed; after
  // `killAfter` acknowledged commits (or `killAt`, when set), the server
  // is killed. The writers' fates.
  std::vector<Writer> Watch(int fd, u32 writers, u32 killAfter,
                            std::chrono::milliseconds killAt = std::chrono::milliseconds(0)) {
    std::vector<Writer> fates(writers);
    u32 acknowledged = 0;
    bool killed = false;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(90);
    for (;;) {
      const bool due = killAt.count() > 0 ? std::chrono::steady_clock::now() - start >= killAt && acknowledged > 0
                                          : acknowledged >= killAfter;
      if (!killed && due) {
        EXPECT_EQ(-1, server_->StopWith(SIGKILL));
        killed = true;
        ++kills_;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the writers did not end";
        break;
      }
      pollfd wait = {fd, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      Note note;
      if (::read(fd, &note, sizeof note) != static_cast<ssize_t>(sizeof note)) break;
      Writer& w = fates.at(note.writer);
      if (note.answer == 1) {
        w.inFlight = note;
      } else if (note.answer >= 0) {
        w.acknowledged[note.txn] = note;
        w.inFlight = Note();
        ++acknowledged;
      } else {
        EXPECT_EQ(ERR_NXC_DISCONNECT, note.answer) << "a commit cut by the kill";
      }
    }
    EXPECT_TRUE(killed);
    return fates;
  }

  // With the server started again: every acknowledged transaction whole,
  // the one in flight whole or absent, the counter (when counted) equal to
  // the whole transactions, and new items' ids apart from every committed
  // one. The number of checks made.
  int Check(const std::vector<Writer>& fates, bool counted) {
    StartServer();
    int checks = 0;
    const std::string answers = Path("answers.txt");
    std::vector<Note> asked;
    for (const Writer& w : fates) {
      for (const auto& [txn, note] : w.acknowledged) asked.push_back(note);
      if (w.inFlight.txn != 0) asked.push_back(w.inFlight);
    }
    const NxRef counter = counter_;
    const pid_t reader = AsClient([&](ExampleKernel& kernel) {
      NxBase* base = kernel.base();
      FILE* out = std::fopen(answers.c_str(), "w");
      if (out == nullptr) return 1;
      for (const Note& note : asked) {
        int whole = 0;
        for (u32 k = 0; k < kItemsPerTxn; ++k) {
          NxOnDemand handle(note.refs[k], base);
          NxObject* object = nullptr;
          if (handle.Get(object) >= 0 && object != nullptr) {
            whole += static_cast<Item*>(object)->Matches(SeedOf(note.writer, note.txn, k)) ? 1 : 0;
            (void)handle.Unget(object);
          }
        }
        std::fprintf(out, "%d\n", whole);
      }
      NxOnDemand handle(counter, base);
      NxObject* object = nullptr;
      const int got = handle.Get(object);
      std::fprintf(out, "%d\n", got >= 0 ? static_cast<Item*>(object)->number : -1);
      if (got >= 0) (void)handle.Unget(object);
      // New items after the restart.
      int rc = base->BeginTransaction(nullptr);
      for (u32 k = 0; rc >= 0 && k < 3; ++k) {
        auto* item = new Item();
        item->Fill(900000 + k);
        rc = item->Assign(base);
        if (rc >= 0) rc = item->Store();
        if (rc >= 0) rc = base->CommitTransaction() >= 0 ? base->BeginTransaction(nullptr) : -1;
        NxRef ref;
        (void)item->GetRef(ref);
        (void)item->Forget();
        std::fprintf(out, "%llu\n", IdOf(ref));
      }
      if (rc >= 0) (void)base->CommitTransaction();
      return std::fclose(out) == 0 && rc >= 0 ? 0 : 2;
    });
    EXPECT_EQ(0, Reap(reader)) << server_->Output();
    const std::vector<std::string> lines = nxtest::ReadLines(answers);
    EXPECT_EQ(asked.size() + 4, lines.size());
    if (lines.size() != asked.size() + 4) return checks;
    std::set<unsigned long long> committed;
    int whole = 0;
    size_t at = 0;
    for (const Writer& w : fates) {
      for (const auto& [txn, note] : w.acknowledged) {
        EXPECT_EQ(std::to_string(kItemsPerTxn), lines[at++]) << "acknowledged " << note.writer << "/" << txn;
        ++whole;
        ++checks;
        for (const NxRef& ref : note.refs) committed.insert(IdOf(ref));
      }
      if (w.inFlight.txn != 0) {
        const std::string& kept = lines[at++];
        EXPECT_TRUE(kept == "0" || kept == std::to_string(kItemsPerTxn)) << "in flight kept in part: " << kept;
        ++checks;
        if (kept != "0") {
          ++whole;
          for (const NxRef& ref : w.inFlight.refs) committed.insert(IdOf(ref));
        }
      }
    }
    if (counted) {
      // The maker's counter item starts at 1; the database keeps the
      // rounds before this one.
      counted_ += whole;
      EXPECT_EQ(std::to_string(1 + counted_), lines[at]) << "the counter";
      ++checks;
    }
    ++at;
    for (; at < lines.size(); ++at) {
      EXPECT_EQ(0u, committed.count(std::stoull(lines[at]))) << "an id handed out again: " << lines[at];
      ++checks;
    }
    return checks;
  }
  void Summary(const char* row, int checks) {
    std::printf("%s: %d kills, %d checks\n", row, kills_, checks);
    std::fflush(stdout);
  }

  nxtest::TempDir dir_;
  std::unique_ptr<nxtest::ServerProcess> server_;
  NxRef counter_;
  int configs_ = 0;
  int kills_ = 0;
  int counted_ = 0;  // whole counted transactions of the rounds so far
};

// The server killed after N acknowledged commits of one writer, N sampled
// with a fixed seed.
TEST_F(ServedCrash, AKillAfterNAcknowledgedCommitsKeepsEachWholeAndTheCounterCountsThem) {
  std::mt19937 random(138);
  int checks = 0;
  for (int round = 0; round < 2; ++round) {
    const u32 n = 1 + random() % 6;
    SCOPED_TRACE("killed after " + std::to_string(n) + " commits");
    StartServer();
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t writer = StartWriter(0, fds[1], 200, true);
    ::close(fds[1]);
    const std::vector<Writer> fates = Watch(fds[0], 1, n);
    ::close(fds[0]);
    EXPECT_EQ(0, Reap(writer));
    EXPECT_GE(fates[0].acknowledged.size(), n);
    checks += Check(fates, true);
    ASSERT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
  }
  Summary("killed after N acknowledged commits", checks);
}

// Four writers at once, the server killed at a pseudo-random moment after
// the first acknowledged commit.
TEST_F(ServedCrash, AKillAtARandomMomentUnderFourWritersKeepsEveryAcknowledgedCommitWhole) {
  std::mt19937 random(1138);
  int checks = 0;
  for (int round = 0; round < 2; ++round) {
    const auto at = std::chrono::milliseconds(100 + random() % 900);
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " ms");
    StartServer();
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    std::vector<pid_t> writers;
    for (u32 w = 0; w < 4; ++w) writers.push_back(StartWriter(w, fds[1], 500, false));
    ::close(fds[1]);
    const std::vector<Writer> fates = Watch(fds[0], 4, 0, at);
    ::close(fds[0]);
    for (pid_t writer : writers) EXPECT_EQ(0, Reap(writer));
    checks += Check(fates, false);
    ASSERT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
  }
  Summary("killed at random moments under 4 writers", checks);
}

// A client killed inside a transaction that holds a write lock and has
// stored: its stores are gone, and another client takes the lock within
// two seconds.
TEST_F(ServedCrash, AClientKilledHoldingWriteLocksLeavesThemToAnotherWithinTwoSeconds) {
  StartServer();
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const NxRef counter = counter_;
  const pid_t holder = AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
    NxOnDemand handle(counter, base);
    NxObject* object = nullptr;
    STEP(2, handle.Get(object, &write));
    static_cast<Item*>(object)->Fill(4242);
    STEP(3, static_cast<Item*>(object)->Store());
    Note note;
    auto* item = new Item();
    item->Fill(4243);
    STEP(4, item->Assign(base));
    STEP(5, item->Store());
    (void)item->GetRef(note.refs[0]);
    if (::write(fds[1], &note, sizeof note) != sizeof note) return 6;
    ::pause();  // killed here
    return 7;
  });
  Note held;
  pollfd wait = {fds[0], POLLIN, 0};
  ASSERT_EQ(1, ::poll(&wait, 1, 60000));
  ASSERT_EQ(static_cast<ssize_t>(sizeof held), ::read(fds[0], &held, sizeof held));
  // The other client opens first; its two seconds run from the kill.
  int start[2];
  ASSERT_EQ(0, ::pipe(start));
  const NxRef stored = held.refs[0];
  const pid_t taker = AsClient([&](ExampleKernel& kernel) {
    NxBase* base = kernel.base();
    const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
    if (::write(fds[1], "r", 1) != 1) return 9;
    char byte = 0;
    if (::read(start[0], &byte, 1) != 1) return 10;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      STEP(1, base->BeginTransaction(nullptr));
      NxOnDemand handle(counter, base);
      NxObject* object = nullptr;
      const int rc = handle.Get(object, &write);
      if (rc >= 0) {
        // The holder's change is gone with it, and so is its new item.
        const bool unchanged = static_cast<Item*>(object)->Matches(1);
        (void)handle.Unget(object);
        STEP(2, base->AbortTransaction());
        if (!unchanged) return 3;
        NxOnDemand gone(stored, base);
        NxObject* found = nullptr;
        return gone.Get(found) < 0 ? 0 : 4;
      }
      STEP(5, base->AbortTransaction());
      if (rc != ERR_NX_OBJECT_LOCKED) {
        std::fprintf(stderr, "the lock: %d\n", rc);
        return 6;
      }
      if (std::chrono::steady_clock::now() > end) return 8;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  char ready = 0;
  ASSERT_EQ(1, ::poll(&wait, 1, 60000));
  ASSERT_EQ(1, ::read(fds[0], &ready, 1));
  ASSERT_EQ(0, ::kill(holder, SIGKILL));
  EXPECT_EQ(128 + SIGKILL, Reap(holder));
  ASSERT_EQ(1, ::write(start[1], "g", 1));
  EXPECT_EQ(0, Reap(taker)) << server_->Output();
  for (int fd : {fds[0], fds[1], start[0], start[1]}) ::close(fd);
  kills_ = 1;
  Summary("a client killed holding write locks", 3);
}

// The server kills itself at the file transaction manager's injection
// points while it commits a batch's Transmit Collection (or is killed
// before the batch commits): the client's Commit answers -2506 in each
// case, and the batch is there whole or not at all as the point says.
TEST_F(ServedCrash, AServerKilledAtTheInjectionPointsOfACollectedCommitKeepsAllOrNone) {
  const struct {
    const char* point;  // null: killed by the test before the commit
    bool kept;
  } cases[] = {{nullptr, false}, {"StopWhileLogging", false}, {"StopAfterLogging", true}};
  int checks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point != nullptr ? c.point : "before the commit");
    // The batch's commit is the second the server logs: the block of ids
    // its first store takes is the first.
    StartServer(c.point == nullptr ? "" : std::string("[debug]\nCheckStopFlags=1\n") + c.point +
                                              "=1\nStopCountDown=2\nKillProgram=kill -9 $PPID\n");
    int fds[2], go[2];
    ASSERT_EQ(0, ::pipe(fds));
    ASSERT_EQ(0, ::pipe(go));
    const pid_t writer = StartWriter(0, fds[1], 1, false, true, go[0]);
    ::close(fds[1]);
    ::close(go[0]);
    std::vector<Writer> fates(1);
    Note note;
    pollfd wait = {fds[0], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&wait, 1, 60000));
    ASSERT_EQ(static_cast<ssize_t>(sizeof note), ::read(fds[0], &note, sizeof note));
    if (c.point == nullptr) {
      EXPECT_EQ(-1, server_->StopWith(SIGKILL));
    }
    const char byte = 1;
    ASSERT_EQ(1, ::write(go[1], &byte, 1));
    ::close(go[1]);
    ASSERT_EQ(1, ::poll(&wait, 1, 60000));
    Note answered;
    ASSERT_EQ(static_cast<ssize_t>(sizeof answered), ::read(fds[0], &answered, sizeof answered));
    EXPECT_EQ(ERR_NXC_DISCONNECT, answered.answer);
    ::close(fds[0]);
    EXPECT_EQ(0, Reap(writer));
    ++kills_;
    EXPECT_EQ(-1, server_->WaitForExit(30)) << "the server ended by itself: " << server_->Output();
    EXPECT_TRUE(server_->Signalled()) << server_->Output();
    fates[0].inFlight = note;
    checks += Check(fates, false);
    const std::vector<std::string> lines = nxtest::ReadLines(Path("answers.txt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.kept ? std::to_string(kItemsPerTxn) : "0", lines[0]);
    ASSERT_EQ(0, server_->StopWith(SIGTERM)) << server_->Output();
  }
  Summary("injection points of a collected commit", checks);
}

}  // namespace
