// Defragmentation and truncation of a database's files on real files under
// the fault-injecting file table: the phases each flag set runs with their
// texts and events, the refusal to truncate inside a transaction, the file
// cut back to its used clusters, and a process killed at every write of
// either.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/internal/nxeventlog.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxevent.h"
#include "inc/nxparamobj.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/test/storage/admin_open_fixture.h"

namespace {

using nxtest::Handle;

struct Seen {
  std::string text;  // a text message's text; "action N" for a reorganisation event
  // The error code of the event's log record, or the event's own code if it carries no record; 0
  // for a reorganisation action.
  int code;
};

// Keeps the text messages and reorganisation actions the administration
// dispatches, in order.
class Messages : public NxEventListener {
 public:
  // The vector is borrowed and must outlive the listener. In the fixture it is a member, while the
  // handles are locals of the tests and go first.
  explicit Messages(std::vector<Seen>* seen) : seen_(seen) {}
  // Sorts an event by its log record. An event that is not loggable leaves the record null, and
  // the second cast then gives null as well, so it falls through to the text branch.
  void Notify(const NxEvent* event) override {
    auto* logged = dynamic_cast<const NxLoggableEvent*>(event);
    NxStampedBinaryLoggable* record = logged != nullptr ? logged->GetLoggable() : nullptr;
    // Reorganisation actions are taken out first; otherwise they would be kept by their message
    // text and the tests could not look for "action 7".
    if (auto* reorg = dynamic_cast<NxReorgLoggable*>(record); reorg != nullptr) {
      seen_->push_back({"action " + std::to_string(reorg->action), 0});
      return;
    }
    seen_->push_back({event->GetMessageText(), record != nullptr ? record->GetErrorCode() : event->GetCode()});
  }

 private:
  std::vector<Seen>* seen_;
};

// Keeps the texts the administration traces.
class Traces : public NxExcept {
 public:
  Traces() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    seen.push_back(info.message.StrGet());
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  std::vector<std::string> seen;
};

// A transaction resource whose nesting level the test sets.
class LevelResource : public nxtest::FakeResource {
 public:
  void SetLevel(i32 level) { level_ = level; }
};

class AdminFileMaintenanceTest : public nxtest::OpenDbTest {
 protected:
  // Built anew at each call because the kill test points physical_ at another directory in every
  // round.
  std::string DataFile() const { return physical_ + "/objects.dat"; }

  // A handle on the made database whose text messages go to messages_.
  std::unique_ptr<Handle> OpenDatabase() {
    std::unique_ptr<Handle> h = NewHandle();
    EXPECT_GE(h->Open(&dict_, 0), 0) << "a replay after a kill answers a warning";
    // Each registration covers one event type, so there are two listeners. Both append to the same
    // vector, which keeps the order between texts and actions.
    for (unsigned type : {NX_EVENT_TYPE_TEXT_MESSAGE, NX_EVENT_TYPE_REORG_ACTION}) {
      auto* listener = new Messages(&messages_);  // the dispatcher's from now on
      EXPECT_EQ(h->admin->GetOwnDispatcher()->RegisterListener(NxEVENT_ALL, type, listener), 0);
    }
    // Listeners and traces are attached after the open, so a test does not see what the opening
    // itself reports.
    h->db.SetExcept(&traces_);
    return h;
  }

  NxFileInfo Info(Handle& h) {
    NxFileInfo info(4);
    EXPECT_EQ(h.admin->DatabaseFileInfo(&info, nullptr), 0);
    return info;
  }

  // The texts traced since the last call, without the data statistics.
  std::vector<std::string> TracedSteps() {
    // The statistics are recognised by how a text begins: rfind with position 0 matches at the
    // start only.
    std::vector<std::string> steps;
    for (const std::string& text : traces_.seen) {
      const bool statistic = text.rfind("clustersize of", 0) == 0 || text.rfind("number of used cluster", 0) == 0 ||
                             text.rfind("number of free cluster", 0) == 0 ||
                             text.rfind("number of total cluster", 0) == 0;
      if (!statistic) steps.push_back(text);
    }
    // Clearing makes the next call start afresh. A test that also wants the statistics has to read
    // traces_.seen before it calls this.
    traces_.seen.clear();
    return steps;
  }

  std::vector<Seen> messages_;
  Traces traces_;
};

// ---- Defragmentation -----------------------------------------------------

TEST_F(AdminFileMaintenanceTest, EachFlagSetRunsItsPhasesInOrderAndSumsThemUp) {
  // One handle serves all cases in turn, so each case also runs on the file the earlier ones left
  // behind.
  MakeDatabase();
  std::unique_ptr<Handle> h = OpenDatabase();
  // The conversion and intelligent merge cases expect no work only because the file already has
  // this version.
  ASSERT_EQ(Info(*h).version, 7u) << "the table assumes a block file of the newest version";
  const std::string cache = "16384 KB cache used";
  // Only the beginnings of these texts are fixed; the counts after them depend on the free areas
  // in the file.
  const std::vector<std::string> mergeCounts = {"former number of entries: ", "number of merged entries: ",
                                                "current number of entries: "};
  struct Case {
    const char* what;
    u32 flags;
    std::vector<std::string> steps;  // a text ending in ": " stands for any count
    const char* summary;
  };
  // The phase numbers count the phases that really run: with conversion, merge and compression
  // asked for, the new file needs no conversion and the merge is "phase 1 of 2". The cache text
  // comes only if there is a phase to run.
  const Case cases[] = {
      {"nothing asked", 0, {}, "Performed nothing."},
      {"conversion of a file that is new already", NxDFRG_DATA_CONVERT, {}, "Performed nothing."},
      {"intelligent merge of a new file", NxDFRG_DATA_MERGE | NxDFRG_DATA_INTELLIGENT, {}, "Performed nothing."},
      {"index phases without an index file of its own",
       NxDFRG_IDX_CONVERT | NxDFRG_IDX_MERGE | NxDFRG_IDX_COMPRESS, {}, "Performed nothing."},
      {"merge",
       NxDFRG_DATA_MERGE,
       {cache, "merging free store management entries (phase 1 of 1)", mergeCounts[0], mergeCounts[1],
        mergeCounts[2]},
       "Performed dataMerge."},
      {"everything for the data file",
       NxDFRG_DATA_CONVERT | NxDFRG_DATA_MERGE | NxDFRG_DATA_COMPRESS,
       {cache, "merging free store management entries (phase 1 of 2)", mergeCounts[0], mergeCounts[1],
        mergeCounts[2], "compressing free store management entries (phase 2 of 2)"},
       "Performed dataMerge dataCompress."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages_.clear();
    traces_.seen.clear();
    EXPECT_EQ(h->admin->Defragment(c.flags), 0);
    std::vector<std::string> statistics;
    for (const std::string& text : traces_.seen) {
      // Once the first statistic is seen, everything after it is collected too. The later check
      // for exactly four therefore also proves that no step follows the statistics.
      if (text.rfind("clustersize of datafile", 0) == 0 || !statistics.empty()) statistics.push_back(text);
    }
    // This empties the trace, so the statistics had to be gathered before it.
    const std::vector<std::string> steps = TracedSteps();
    std::string all;
    for (const std::string& step : steps) all += step + "\n";
    ASSERT_EQ(steps.size(), c.steps.size()) << all;
    for (size_t i = 0; i < steps.size(); ++i) {
      // An expected text ending in a blank is compared as a beginning only, the others in full.
      if (c.steps[i].back() == ' ') {
        EXPECT_EQ(steps[i].rfind(c.steps[i], 0), 0u) << steps[i];
      } else {
        EXPECT_EQ(steps[i], c.steps[i]);
      }
    }
    // Even a run that performed nothing reports these four lines, and they must match what the
    // database says about the file afterwards.
    ASSERT_EQ(statistics.size(), 4u) << "the data file's statistics end every run";
    EXPECT_EQ(statistics[3], "number of total cluster: " + std::to_string(Info(*h).totalClusters));
    const NxFileInfo info = Info(*h);
    EXPECT_EQ(statistics[0], "clustersize of datafile: " + std::to_string(info.clusterSize));
    EXPECT_EQ(statistics[1], "number of used cluster: " + std::to_string(info.usedClusters));
    // A successful run sends action 7, its summary and action 8. The test with the closed database
    // shows action 9 in the last place after a failure.
    ASSERT_EQ(messages_.size(), 3u);
    EXPECT_EQ(messages_[0].text, "action 7");
    EXPECT_EQ(messages_[1].text, c.summary);
    EXPECT_EQ(messages_[1].code, 0);
    EXPECT_EQ(messages_[2].text, "action 8");
  }
  ASSERT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminFileMaintenanceTest, MergingAndCompressingKeepEveryRecord) {
  MakeDatabase();
  std::unique_ptr<Handle> h = OpenDatabase();
  // Records that shrink leave free areas between the ones that stay.
  const u16 kinds[] = {static_cast<u16>(NxIR_SCHEDULER_DESC), static_cast<u16>(NxIR_RUNTIME)};
  for (u16 kind : kinds) ASSERT_EQ(h->StoreRecord(kind, std::string(4000, static_cast<char>(kind))), 0);
  // The record of 4000 bytes is replaced by one of five, which gives the merge and the compression
  // free space to work on.
  ASSERT_EQ(h->StoreRecord(kinds[0], "short"), 0);
  ASSERT_EQ(h->admin->Defragment(NxDFRG_DATA_MERGE | NxDFRG_DATA_COMPRESS), 0);
  // The last message is the closing action, so the summary is the one before it, however many
  // messages came earlier.
  EXPECT_EQ(messages_[messages_.size() - 2].text, "Performed dataMerge dataCompress.");
  ASSERT_EQ(h->admin->Close(), 0);
  // The old handle must go before the new one is made: a plain assignment would open the second
  // while the first still existed.
  h.reset();
  h = OpenDatabase();
  EXPECT_EQ(h->Record(kinds[0]), "short");
  EXPECT_EQ(h->Record(kinds[1]), std::string(4000, static_cast<char>(kinds[1])));
  ASSERT_EQ(h->admin->Close(), 0);
}

// A refused defragmentation still reports a start and an end. The summary says that nothing was
// performed, and its code carries the same error as the return value.
TEST_F(AdminFileMaintenanceTest, AClosedDatabaseFailsWithTheFailedAction) {
  MakeDatabase();
  std::unique_ptr<Handle> h = OpenDatabase();
  ASSERT_EQ(h->admin->Close(), 0);
  messages_.clear();
  EXPECT_EQ(h->admin->Defragment(NxDFRG_DATA_MERGE), ERR_NX_NOT_OPENED);
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[1].text, "Performed nothing.");
  EXPECT_EQ(messages_[1].code, ERR_NX_NOT_OPENED);
  EXPECT_EQ(messages_[2].text, "action 9");
  EXPECT_EQ(h->admin->DatabaseTruncate(nullptr), ERR_NX_NOT_OPENED);
}

// ---- Truncation ------------------------------------------------------------

TEST_F(AdminFileMaintenanceTest, InsideATransactionItIsRefusedWithoutAnEvent) {
  MakeDatabase();
  std::unique_ptr<Handle> h = OpenDatabase();
  const auto before = std::filesystem::file_size(DataFile());
  LevelResource running;
  running.SetLevel(1);
  h->db.resource = &running;
  EXPECT_EQ(h->admin->DatabaseTruncate(nullptr), ERR_NX_TRUNCATE_NOT_ALLOWED);
  // The handle's own resource goes back before the close, and before the local one, declared later
  // than the handle, is destroyed.
  h->db.resource = &h->resource;
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(std::filesystem::file_size(DataFile()), before);
  ASSERT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminFileMaintenanceTest, TheFileFallsToItsUsedClustersAndBothTextsAreSent) {
  MakeDatabase();
  std::unique_ptr<Handle> h = OpenDatabase();
  const NxFileInfo before = Info(*h);
  // Without spare clusters at the start the later check for a smaller file could not hold.
  ASSERT_GT(before.totalClusters, before.usedClusters) << "a new file has room to give back";
  ASSERT_EQ(h->admin->DatabaseTruncate(nullptr), 0);
  const NxFileInfo after = Info(*h);
  // Truncation takes away only unused clusters: the used count stays, the total falls to it, and
  // the size on disk must equal the size the database reports.
  EXPECT_EQ(after.usedClusters, before.usedClusters);
  EXPECT_EQ(after.totalClusters, after.usedClusters);
  EXPECT_EQ(std::filesystem::file_size(DataFile()), after.fileSize.GetU8b());
  EXPECT_LT(after.fileSize.GetU8b(), before.fileSize.GetU8b());
  ASSERT_EQ(messages_.size(), 2u);
  // The start message gives the counts from before the cut, so it is compared with the earlier
  // snapshot.
  EXPECT_EQ(messages_[0].text, "Database truncate started. data usedcluster: " +
                                   std::to_string(before.usedClusters) +
                                   " totalcluster: " + std::to_string(before.totalClusters));
  EXPECT_EQ(messages_[0].code, 0);
  EXPECT_EQ(messages_[1].text, "Database truncate finished.");
  EXPECT_EQ(messages_[1].code, 0);

  // The cut file takes new records again, and they survive a reopen.
  ASSERT_EQ(h->StoreRecord(static_cast<u16>(NxIR_SCHEDULER_DESC), std::string(3000, 't')), 0);
  ASSERT_EQ(h->admin->Close(), 0);
  h.reset();
  h = OpenDatabase();
  EXPECT_EQ(h->Record(static_cast<u16>(NxIR_SCHEDULER_DESC)), std::string(3000, 't'));
  ASSERT_EQ(h->admin->Close(), 0);
}

// A process killed after any number of writes of a truncation or of a
// merge and compression, then a power loss: the database opens with its
// committed records, and the operation then completes.
TEST_F(AdminFileMaintenanceTest, AKillAtAnyWriteLeavesADatabaseThatOpensWithItsRecords) {
  // The operations are kept as callables because each round runs one twice: once under the kill
  // and once on the recovered database.
  const struct {
    const char* what;
    std::function<int(Handle&)> run;
  } operations[] = {
      {"truncation", [](Handle& h) { return h.admin->DatabaseTruncate(nullptr); }},
      {"merge and compression",
       [](Handle& h) { return h.admin->Defragment(NxDFRG_DATA_MERGE | NxDFRG_DATA_COMPRESS); }},
  };
  const u16 kinds[] = {static_cast<u16>(NxIR_SCHEDULER_DESC), static_cast<u16>(NxIR_RUNTIME)};
  const std::string payload(3000, 'r');
  for (const auto& operation : operations) {
    bool completed = false;
    // The allowed writes grow by one per round, starting at none, until the operation finishes
    // without being killed. The limit of 60 keeps a broken operation from looping for ever, and
    // the check after the loop reports that case.
    for (int writes = 0; !completed && writes < 60; ++writes) {
      SCOPED_TRACE(std::string(operation.what) + " killed after " + std::to_string(writes) + " writes");
      // Every round starts from a new database in its own directory, so damage from one kill
      // cannot reach the next.
      NxTempDir dir;
      physical_ = dir.File("db");
      MakeDatabase();
      {
        std::unique_ptr<Handle> h = OpenDatabase();
        for (u16 kind : kinds) ASSERT_EQ(h->StoreRecord(kind, payload), 0);
        ASSERT_EQ(h->StoreRecord(kinds[0], "short"), 0);  // a free area for the merge
        // Armed only after the records are stored, so the count covers the operation's writes and
        // not the preparation.
        fault_.KillAfterWrites(writes);
        const int rc = operation.run(*h);
        // Read before the unconditional kill below, so that it tells about the operation alone.
        // The return code is checked only for a completed run, since an interrupted one may end in
        // different ways.
        completed = !fault_.Killed();
        if (completed) {
          EXPECT_EQ(rc, 0);
        }
        // A completed operation is cut off as well, so its result has to last without the help of
        // an orderly close.
        fault_.Kill();
        (void)h->admin->Close();  // the process is gone: nothing more reaches the disk
      }
      // The power loss follows the end of the old handle and precedes the reopen, which must
      // manage with what had reached the disk.
      fault_.PowerLoss();
      std::unique_ptr<Handle> h = OpenDatabase();
      EXPECT_EQ(h->Record(kinds[0]), "short");
      EXPECT_EQ(h->Record(kinds[1]), payload);
      // Recovery must leave a database that can be worked on, not merely read, so the same
      // operation runs again without a kill.
      EXPECT_EQ(operation.run(*h), 0) << "a second run completes";
      ASSERT_EQ(h->admin->Close(), 0);
      messages_.clear();
    }
    EXPECT_TRUE(completed) << "some write count lets the operation through";
  }
}

}  // namespace
