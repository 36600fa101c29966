// The crash table of a local database: a forked child stores the example's
// `Item` and `Link` objects in transactions through the public API, on real
// files under the file transaction manager with recovery, and reports each
// transaction over a pipe (its objects once stored, then whether Commit
// returned). The child dies at an injection point of the file transaction
// manager, by the parent's SIGKILL, or at a power loss made by the
// fault-injecting file table; then a fresh child opens the database (the
// replay) and checks it against the model of what was acknowledged: whole
// transactions or none, the counter object equal to their number, loads by
// id, links that reach their items, both extent walks with their counts,
// and ids handed out after the crash that repeat no committed one.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "indexservice/test/local_database_harness.h"

namespace local_crash {
namespace {

TEST_F(LocalDatabaseCrash, AKillAtACommitsInjectionPointLeavesAllOfItOrNoneAndEveryAcknowledgedOne) {
  struct Case {
    const char* point;  // null: killed before its Commit
    Fate inFlight;
  };
  const Case cases[] = {
      {nullptr, Fate::kGone},
      {"StopWhileLogging", Fate::kGone},
      {"StopAfterLogging", Fate::kThere},
  };
  int kills = 0;
  const Model created = Create(kDefaultRecovery);
  for (const Case& c : cases) {
    for (int n : {1, 3, 6}) {
      SCOPED_TRACE(std::string(c.point != nullptr ? c.point : "before the commit") + " of commit " +
                   std::to_string(n));
      Restore();
      Plan plan;
      std::string debug;
      if (c.point == nullptr) {
        plan.killBeforeCommitOf = n;
      } else {
        debug = KillAt(c.point, n);
      }
      Model model = created;
      const Ended ended = Write(Config(kDefaultRecovery, debug), model, plan);
      ASSERT_TRUE(ended.killed) << "exit " << ended.exitCode;
      ++kills;
      (void)model.Take(ended.reports);
      EXPECT_EQ(InFlight(model), n) << "the kill came at another commit";
      (void)Check(Config(kDefaultRecovery), model, AckedThere(model, c.inFlight), true);
    }
  }
  Summary("injection points", 0, kills);
}

// After a crash the ids handed out go on above the committed ones: the
// objects of the transactions committed after the replay load under their
// own ids next to those committed before, and no id is given twice.
TEST_F(LocalDatabaseCrash, IdsHandedOutAfterACrashRepeatNoCommittedOne) {
  Model model = Create(kDefaultRecovery);
  Plan first;
  first.count = 4;
  Ended ended = Write(Config(kDefaultRecovery, KillAt("StopAfterLogging", 3)), model, first);
  ASSERT_TRUE(ended.killed) << "exit " << ended.exitCode;
  (void)model.Take(ended.reports);
  const int logged = InFlight(model);
  ASSERT_GT(logged, 0);
  // The logged commit is there after the replay.
  Fates fates = AckedThere(model, Fate::kThere);
  std::set<int> present = Check(Config(kDefaultRecovery), model, fates, true);
  ASSERT_EQ(present.count(logged), 1u);

  Plan after;
  after.first = model.NextNumber();
  after.count = 4;
  ended = Write(Config(kDefaultRecovery), model, after);
  ASSERT_EQ(ended.exitCode, 0);
  (void)model.Take(ended.reports);
  fates = AckedThere(model, Fate::kGone);
  fates[logged] = Fate::kThere;
  present = Check(Config(kDefaultRecovery), model, fates, true);
  EXPECT_EQ(present.size(), static_cast<size_t>(after.first + after.count - 1));
  Summary("ids after a crash", 0, 1);
}

// An inner level that committed inside an outer level that then aborts
// leaves nothing of either; the transactions around them are whole.
TEST_F(LocalDatabaseCrash, AnOuterAbortOverAnInnerCommitLeavesNothingOfEitherLevel) {
  Model model = Create(kDefaultRecovery);
  Plan plan;
  plan.count = 5;
  plan.outerAbortAt = 2;  // transactions 2 (outer) and 3 (inner)
  const Ended ended = Write(Config(kDefaultRecovery), model, plan);
  ASSERT_EQ(ended.exitCode, 0);
  (void)model.Take(ended.reports);
  ASSERT_TRUE(model.txns[2].aborted && model.txns[3].aborted);
  const std::set<int> present =
      Check(Config(kDefaultRecovery), model, AckedThere(model, Fate::kGone), false);
  EXPECT_EQ(present, (std::set<int>{1, 4, 5}));
  Summary("outer abort over an inner commit", 0, 0);
}

// The parent kills the writer with SIGKILL at a pseudo-random report,
// round after round on one database: every acknowledged commit is there
// whole, the one in flight wholly there or wholly absent, and the counter
// counts the whole transactions.
TEST_F(LocalDatabaseCrash, ASigkillAtAnyMomentKeepsEveryAcknowledgedCommitWhole) {
  Model model = Create(kDefaultRecovery);
  std::mt19937 random(20261216);
  std::set<int> found;  // in flight at a kill, found whole afterwards
  int kills = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Plan plan;
    plan.first = model.NextNumber();
    plan.count = 5;
    // Two reports per transaction: stored, acknowledged.
    const int killAt = 1 + static_cast<int>(random() % (2 * plan.count));
    int seen = 0;
    const Ended ended = Write(Config(kDefaultRecovery), model, plan,
                              [&](const Report&) { return ++seen == killAt; });
    if (ended.killed) ++kills;
    ASSERT_TRUE(ended.killed || ended.exitCode == 0) << "exit " << ended.exitCode;
    (void)model.Take(ended.reports);
    // The one in flight in this round: an earlier round's, found whole,
    // stays unacknowledged in the model but is no longer in flight.
    int inFlight = 0;
    for (const auto& [number, txn] : model.txns) {
      if (txn.stored && !txn.acked && !txn.aborted && found.count(number) == 0) inFlight = number;
    }
    Fates fates = AckedThere(model, Fate::kGone);
    for (int number : found) fates[number] = Fate::kThere;
    if (inFlight != 0) fates[inFlight] = Fate::kMaybe;
    const std::set<int> present = Check(Config(kDefaultRecovery), model, fates, true);
    if (inFlight == 0) continue;
    if (present.count(inFlight) != 0) {
      found.insert(inFlight);
    } else {
      model.txns[inFlight].aborted = true;  // gone for good: never expected again
    }
  }
  EXPECT_GT(kills, 0);
  Summary("SIGKILL at random moments", 0, kills);
}

// User transactions grouped in the recovery file, the process killed at
// the group commit's injection points. The operating system keeps what the
// process wrote to the recovery file, so the replay brings every commit
// whose log records were written: each acknowledged one, and the one in
// flight wholly or not at all.
TEST_F(LocalDatabaseCrash, AKillInAGroupCommitKeepsEveryAcknowledgedCommit) {
  struct Case {
    const char* point;
    const char* more;
  };
  const Case cases[] = {
      {"StopGroupCommitAfterNCommits", "StopGroupCommitAfterNCommitsNumber=2\n"},
      {"StopPhysicalGroupCommitAfterLogging", ""},
  };
  int kills = 0;
  const Model created = Create(kGroupedRecovery);
  for (const Case& c : cases) {
    for (int n : {1, 2}) {
      SCOPED_TRACE(std::string(c.point) + " at its hit " + std::to_string(n));
      Restore();
      Model model = created;
      Plan plan;
      plan.count = 10;
      const Ended ended = Write(Config(kGroupedRecovery, KillAt(c.point, n, c.more)), model, plan);
      (void)model.Take(ended.reports);
      if (ended.killed) ++kills;
      EXPECT_TRUE(ended.killed) << "the point was not reached: exit " << ended.exitCode;
      (void)Check(Config(kGroupedRecovery), model, AckedThere(model, Fate::kMaybe), true);
    }
  }
  Summary("group commit points", 0, kills);
}

// Eight threads commit at once on transactions of their own, each
// updating a counter of its own, and close the database: every commit is
// there after the reopen. The row runs again under the thread sanitizer,
// where the writing child halts at a race or a lock-order cycle.
TEST_F(LocalDatabaseCrash, EightThreadsCommittingAtOnceLoseNothingAcrossAReopen) {
  const Threads run;
  Model model = Create(kDefaultRecovery, run.threads);
  const Ended ended = WriteThreads(Config(kDefaultRecovery), model, run);
  ASSERT_EQ(ended.exitCode, 0);
  (void)model.Take(ended.reports);
  const std::set<int> present = Check(Config(kDefaultRecovery), model, AckedThere(model, Fate::kGone), true);
  EXPECT_EQ(present.size(), static_cast<size_t>(run.threads * run.perThread));
  Summary("eight threads, closed", 0, 0);
}

// Eight threads commit at once on transactions of their own, each
// updating a counter of its own; the commits that meet a running log
// sync share the next one. The parent kills the writer at a
// pseudo-random report: every acknowledged commit of every thread is
// there whole, those in flight wholly or not at all, each thread's
// transactions there are its first ones, and each counter counts them.
TEST_F(LocalDatabaseCrash, EightThreadsKilledAtRandomMomentsKeepEveryAcknowledgedCommitWhole) {
  const Threads run;
  const Model created = Create(kDefaultRecovery, run.threads);
  std::mt19937 random(20261219);
  int kills = 0;
  for (int round = 0; round < 6; ++round) {
    // Two reports per transaction: stored, acknowledged.
    const int killAt = 1 + static_cast<int>(random() % (2 * run.threads * run.perThread));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed at report " + std::to_string(killAt));
    Restore();
    Model model = created;
    int seen = 0;
    const Ended ended = WriteThreads(Config(kDefaultRecovery), model, run,
                                     [&](const Report&) { return ++seen == killAt; });
    ASSERT_TRUE(ended.killed || ended.exitCode == 0) << "exit " << ended.exitCode;
    if (ended.killed) ++kills;
    (void)model.Take(ended.reports);
    (void)Check(Config(kDefaultRecovery), model, AckedThere(model, Fate::kMaybe), true);
  }
  EXPECT_GT(kills, 0);
  Summary("eight threads, SIGKILL at random moments", 0, kills);
}

// The same threads, the process killed at the commit's injection points:
// while a commit's records are written to the recovery file, and after a
// log sync (a lone committer's, or the one a group shares) before the
// commits it covers are acknowledged.
TEST_F(LocalDatabaseCrash, EightThreadsKilledAtTheGroupCommitsPointsKeepEveryAcknowledgedCommit) {
  const Threads run;
  const Model created = Create(kDefaultRecovery, run.threads);
  int kills = 0;
  struct Case {
    const char* point;
    int hit;
  };
  // Each commit's records are written once; a sync covers up to one
  // commit of each thread, so the run makes at least five.
  const Case cases[] = {
      {"StopWhileLogging", 2}, {"StopWhileLogging", 9}, {"StopWhileLogging", 20},
      {"StopAfterLogging", 1}, {"StopAfterLogging", 2}, {"StopAfterLogging", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " at its hit " + std::to_string(c.hit));
    Restore();
    Model model = created;
    const Ended ended = WriteThreads(Config(kDefaultRecovery, KillAt(c.point, c.hit)), model, run);
    ASSERT_TRUE(ended.killed) << "the point was not reached: exit " << ended.exitCode;
    ++kills;
    (void)model.Take(ended.reports);
    (void)Check(Config(kDefaultRecovery), model, AckedThere(model, Fate::kMaybe), true);
  }
  Summary("eight threads, group commit points", 0, kills);
}

}  // namespace
}  // namespace local_crash
