// Power losses and interrupted replays of a local database. A writing
// child runs the workload under the fault-injecting file table, stops at a
// sync boundary and leaves the disk image a power loss makes of it: the
// unsynced writes dropped, all kept in order, or some kept and some torn at
// sector boundaries. Every image must open, its replay must succeed, and
// the transactions there must be a prefix of those stored that holds each
// one whose recovery-file sync completed. A replay cut at any of its
// writes must be finished by the next open as if nothing had cut it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "indexservice/test/local_database_harness.h"

namespace local_crash {
namespace {

const char* KeepingName(Keeping keeping) {
  switch (keeping) {
    case Keeping::kNone: return "nothing unsynced kept";
    case Keeping::kAllInOrder: return "all unsynced kept in order";
    case Keeping::kSomeTorn: return "unsynced writes kept, lost or torn";
  }
  return "?";
}

// Up to `want` distinct numbers of first..last drawn with the fixed seed,
// the two ends always among them, in ascending order.
std::vector<int> Sample(int first, int last, int want, unsigned seed) {
  std::set<int> picked;
  if (last < first) return {};
  picked.insert(first);
  picked.insert(last);
  const int span = last - first + 1;
  std::mt19937 random(seed);
  while (static_cast<int>(picked.size()) < std::min(want, span)) {
    picked.insert(first + static_cast<int>(random() % static_cast<unsigned>(span)));
  }
  return {picked.begin(), picked.end()};
}

// The syncs a counting run (no fault armed) made; 0 when it reported none.
int SyncsOf(const Ended& counting) {
  int syncs = 0;
  for (const Report& r : counting.reports) {
    if (r.event == Event::kSyncs) syncs = r.value;
  }
  return syncs;
}

// A transaction's log reached the disk when a sync of the recovery file
// completed after its commit began.
bool Synced(const Model& model, const Txn& txn) { return model.recoverySyncs > txn.syncsBefore; }

// What a power loss leaves: a transaction whose log was synced is there;
// one whose log was not is gone when nothing unsynced reached the disk and
// may be there otherwise (its records may have been written whole). With
// `ackedDurable` an acknowledged commit must be there as well.
Fates AfterPowerLoss(const Model& model, Keeping keeping, bool ackedDurable) {
  Fates fates;
  for (const auto& [number, txn] : model.txns) {
    if (!txn.stored || txn.aborted) continue;
    if (Synced(model, txn) || (ackedDurable && txn.acked)) {
      fates[number] = Fate::kThere;
    } else {
      fates[number] = keeping == Keeping::kNone ? Fate::kGone : Fate::kMaybe;
    }
  }
  return fates;
}

class LocalDatabasePowerLoss : public LocalDatabaseCrash {
 protected:
  // The power-loss images of one recovery setting: the workload's syncs
  // counted once, then an image at each sampled boundary for every way
  // of keeping unsynced writes, each opened and checked in a fresh child.
  void ImagesAtSampledSyncs(const char* settings, bool ackedDurable, const char* row) {
    const Model created = Create(settings);
    const std::string config = Config(settings);
    const Plan plan;
    Restore();
    Model counted = created;
    const Ended counting = WriteToPowerLoss(config, counted, plan, 0, Keeping::kNone, 0);
    ASSERT_EQ(counting.exitCode, 0) << "the workload failed without a fault";
    const int syncs = SyncsOf(counting);
    ASSERT_GT(syncs, 0);
    int images = 0;
    unsigned seed = 62;
    for (int k : Sample(1, syncs, 4, 6205)) {
      for (Keeping keeping : {Keeping::kNone, Keeping::kAllInOrder, Keeping::kSomeTorn}) {
        SCOPED_TRACE(std::string(row) + ": power loss after sync " + std::to_string(k) + " of " +
                     std::to_string(syncs) + ", " + KeepingName(keeping));
        Restore();
        Model model = created;
        const Ended ended = WriteToPowerLoss(config, model, plan, k, keeping, ++seed);
        ASSERT_EQ(ended.exitCode, 0) << "no image was made";
        (void)model.Take(ended.reports);
        ++images;
        const Fates fates = AfterPowerLoss(model, keeping, ackedDurable);
        const std::set<int> present = Check(config, model, fates, true);
        if (keeping == Keeping::kNone) {
          // Exactly the transactions whose log was synced.
          std::set<int> synced;
          for (const auto& [number, txn] : model.txns) {
            if (txn.stored && !txn.aborted && Synced(model, txn)) synced.insert(number);
          }
          EXPECT_EQ(present, synced);
        }
      }
    }
    Summary(row, images, 0);
  }

  // Opens the database under the fault-injecting file table, which is
  // cut (every later write and sync refused) once `cut` writes of the
  // database's open succeeded; the child reports the open's code (kCut)
  // and dies there. With `cut` -1 nothing is cut: the child reports the
  // open's writes (kWrites) and closes the database.
  Ended ReplayCutAfter(const std::string& config, const Model& model, int cut) {
    return RunWriter([&](int fd) {
      NxFaultFileTable table;
      (void)bksSetFileTable(&table);
      RegisterFactoryTab(model.stamps);
      Session session;
      if (session.Start(config) < 0 || session.OpenDictionary() < 0) Quit(session);
      table.ClearEvents();
      if (cut >= 0) table.KillAfterWrites(cut);
      const int rc = session.OpenDatabase();
      if (cut >= 0) {
        if (table.Killed()) Send(fd, Event::kCut, 0, rc);
        _exit(0);  // the process dies with its cut replay
      }
      if (rc < 0) Quit(session);
      int writes = 0;
      for (const NxFaultFileTable::Event& e : table.Events()) {
        if (e.op == NxFaultFileTable::Op::kWrite) ++writes;
      }
      Send(fd, Event::kWrites, 0, writes);
      if (session.Stop() < 0) Quit(session);
      _exit(0);
    });
  }
};

TEST_F(LocalDatabasePowerLoss, WithDefaultSettingsEveryAcknowledgedCommitSurvivesAPowerLoss) {
  ImagesAtSampledSyncs(kDefaultRecovery, true, "power loss, default settings");
}

TEST_F(LocalDatabasePowerLoss, WithGroupedCommitsExactlyTheGroupsWhoseLogSyncCompletedSurvive) {
  ImagesAtSampledSyncs(kGroupedRecovery, false, "power loss, grouped commits");
}

// Eight threads committing at once, the power lost after a sampled sync
// of their run: each commit acknowledged before the cut is there whole
// (its log sync, shared or its own, completed), every other one whole or
// absent, each thread's transactions there its first ones, each counter
// counting them. Which sync covers which commit depends on how the
// commits grouped, so nothing else is expected.
TEST_F(LocalDatabasePowerLoss, WhileEightThreadsCommitEveryCommitAcknowledgedBeforeTheCutSurvives) {
  const Threads run;
  const Model created = Create(kDefaultRecovery, run.threads);
  const std::string config = Config(kDefaultRecovery);
  Restore();
  const Ended counting = ThreadsToPowerLoss(config, created, run, 0, Keeping::kNone, 0);
  ASSERT_EQ(counting.exitCode, 0) << "the workload failed without a fault";
  const int syncs = SyncsOf(counting);
  ASSERT_GT(syncs, 0);
  int images = 0;
  int acked = 0;  // acknowledged before a cut: the ones that had to survive
  unsigned seed = 90;
  // The syncs of another run group otherwise: boundaries from the first
  // two thirds of this one's are reached by every run but a rare one.
  for (int k : Sample(1, std::max(1, 2 * syncs / 3), 5, 9019)) {
    for (Keeping keeping : {Keeping::kNone, Keeping::kSomeTorn}) {
      SCOPED_TRACE("power loss after sync " + std::to_string(k) + " of about " + std::to_string(syncs) + ", " +
                   KeepingName(keeping));
      Restore();
      Model model = created;
      const Ended ended = ThreadsToPowerLoss(config, model, run, k, keeping, ++seed);
      if (ended.exitCode == 5) continue;  // this run never made sync k
      ASSERT_EQ(ended.exitCode, 0) << "no image was made";
      (void)model.Take(ended.reports);
      ++images;
      for (const auto& [number, txn] : model.txns) acked += txn.acked ? 1 : 0;
      (void)Check(config, model, AckedThere(model, Fate::kMaybe), true);
    }
  }
  EXPECT_GE(images, 5);
  EXPECT_GT(acked, 0) << "no cut came after an acknowledged commit";
  Summary("power loss, eight threads", images, 0);
}

TEST_F(LocalDatabasePowerLoss, AReplayCutAtAnyOfItsWritesIsFinishedByTheNextOpen) {
  const Model created = Create(kDefaultRecovery);
  const std::string config = Config(kDefaultRecovery);
  // Killed once the third commit's log is synced, before its database
  // writes: the open after it has that commit (at least) to replay.
  Restore();
  Model model = created;
  const Ended killed = Write(Config(kDefaultRecovery, KillAt("StopAfterLogging", 3)), model, Plan());
  ASSERT_TRUE(killed.killed) << "exit " << killed.exitCode;
  (void)model.Take(killed.reports);
  ASSERT_EQ(InFlight(model), 3);
  KeepAsPristine();  // the image every replay below starts from
  const Fates fates = AckedThere(model, Fate::kThere);

  // The uninterrupted replay, its writes counted.
  const Ended counting = ReplayCutAfter(config, model, -1);
  ASSERT_EQ(counting.exitCode, 0) << "the replay failed without a fault";
  int writes = 0;
  for (const Report& r : counting.reports) {
    if (r.event == Event::kWrites) writes = r.value;
  }
  ASSERT_GT(writes, 0) << "the open replayed nothing";
  const std::set<int> replayed = Check(config, model, fates, true);

  int kills = 0;
  for (int cut : Sample(0, writes - 1, 8, 6206)) {
    SCOPED_TRACE("replay cut after " + std::to_string(cut) + " of its " + std::to_string(writes) +
                 " writes");
    Restore();
    const Ended ended = ReplayCutAfter(config, model, cut);
    ASSERT_EQ(ended.exitCode, 0);
    bool cutReported = false;
    for (const Report& r : ended.reports) {
      if (r.event != Event::kCut) continue;
      cutReported = true;
      EXPECT_LT(r.value, 0) << "the open answered success with its writes refused";
    }
    ASSERT_TRUE(cutReported) << "the replay ended before the cut";
    ++kills;
    EXPECT_EQ(Check(config, model, fates, true), replayed);
  }
  Summary("killed during the replay", 0, kills);
}

}  // namespace
}  // namespace local_crash
