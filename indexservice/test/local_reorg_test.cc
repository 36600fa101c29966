// Reorganisation and reindexing of a local database through the handle,
// over the real index plug-in: a database of the workload's transactions,
// with the free store of deleted items behind them, is rebuilt and then
// holds every committed object, equal to the model, with its extents and
// key searches whole; a reorganisation leaves no freed cluster in the new
// file; a run killed at any commit of its own leaves a database that opens
// (or names the run to call) and that the call, run again, finishes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxparamobj.h"
#include "inc/nxparamset.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/local_database_model.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrootblock.h"

namespace local_crash {
namespace {

using example::Item;

constexpr int kTxns = 40;
constexpr int kFillers = 60;  // items stored and deleted again
constexpr u32 kFillerSeed = 5000;

std::vector<NxMetaType*> NumberIndexed() { return DescriptionsIndexedBy({"number"}); }

NxLocalAdmin* AdminOf(Session& session) { return dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin()); }

// A handle for the maintenance runs: its opens take the session's
// dictionary.
class MaintenanceBase : public NxBase {
 public:
  explicit MaintenanceBase(NxClassDict* dict) : dict_(dict) {}
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict, unsigned short useFactory) override {
    return NxBase::Open(name, mode, dict != nullptr ? dict : dict_, useFactory);
  }

 private:
  NxClassDict* dict_;
};

void ReportRef(Lines& out, const std::string& name, const NxRef& ref) {
  out.Result(name + ".b", ref.oid.B);
  out.Result(name + ".l", ref.oid.L);
  out.Result(name + ".h", ref.oid.H);
  out.Result(name + ".c", ref.clid.classNumber);
  out.Result(name + ".v", ref.clid.version);
}

NxRef RefFrom(const ChildEnd& end, const std::string& name) {
  NxRef ref;
  ref.oid.B = static_cast<u32>(end.Result(name + ".b"));
  ref.oid.L = static_cast<u32>(end.Result(name + ".l"));
  ref.oid.H = static_cast<u16>(end.Result(name + ".h"));
  ref.clid = NxClassId(static_cast<u16>(end.Result(name + ".c")), static_cast<u16>(end.Result(name + ".v")));
  return ref;
}

// Stores kFillers items in one transaction and deletes them in another:
// free clusters between the workload's records.
bool StoreAndDeleteFillers(Lines& out, NxBase* base) {
  std::vector<Item*> fillers;
  if (!out.Ok("Begin (fillers)", base->BeginTransaction(nullptr))) return false;
  for (int k = 0; k < kFillers; ++k) {
    auto* item = new Item();
    item->Fill(kFillerSeed + static_cast<u32>(k));
    fillers.push_back(item);
    if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) {
      (void)base->AbortTransaction();  // the store's error is reported
      return false;
    }
  }
  if (!out.Ok("Commit (fillers)", base->CommitTransaction())) return false;
  bool ok = out.Ok("Begin (delete)", base->BeginTransaction(nullptr));
  for (Item* item : fillers) ok = ok && out.Ok("Item::Delete", item->Delete());
  ok = ok && out.Ok("Commit (delete)", base->CommitTransaction());
  for (Item* item : fillers) (void)item->Forget();
  return ok;
}

// The handle's receiver during a run: every information text as a "T"
// line; progress is never stopped.
class TraceLines : public NxExcept {
 public:
  explicit TraceLines(Lines* out) : NxExcept(nullptr), out_(out) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override { return 0; }
  int Information(NxInformation& info) override {
    out_->Text(info.message.StrGet() != nullptr ? info.message.StrGet() : "");
    return 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }

 private:
  Lines* out_;
};

bool Traced(const ChildEnd& end, const std::string& text) { return end.text.find("T " + text + "\n") != std::string::npos; }

class LocalReorg : public LocalSessionTest {
 protected:
  LocalReorg() : LocalSessionTest(Schema{&example::SchemaName(), &NumberIndexed}, &RegisterFactoryTab) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    model_.stamps = stamps_;
    ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
      NxRef counter;
      if (!out.Ok("StoreCounter", session.StoreCounter(counter))) return;
      ReportRef(out, "counter", counter);
      for (int txn = 1; txn <= kTxns; ++txn) {
        NxRef refs[kObjectsPerTxn];
        if (!out.Ok("Begin", session.Begin()) || !out.Ok("StoreTransaction", session.StoreTransaction(txn, counter, refs)) ||
            !out.Ok("Commit", session.Commit())) {
          return;
        }
        session.StoredRefs(refs);
        session.ForgetStored();
        for (int i = 0; i < kObjectsPerTxn; ++i) ReportRef(out, "t" + std::to_string(txn) + "." + std::to_string(i), refs[i]);
        if (txn % 10 == 5 && !StoreAndDeleteFillers(out, session.base())) return;
      }
      out.Result("stored", 1);
    });
    ASSERT_EQ(stored.Result("stored", 0), 1) << stored.text;
    model_.counter = RefFrom(stored, "counter");
    for (int txn = 1; txn <= kTxns; ++txn) {
      Txn& t = model_.txns[txn];
      t.stored = t.acked = true;
      for (int i = 0; i < kObjectsPerTxn; ++i) t.refs[i] = RefFrom(stored, "t" + std::to_string(txn) + "." + std::to_string(i));
      fates_[txn] = Fate::kThere;
    }
  }

  // Reorg (or ReIndex) of the database through a handle in a child, with
  // the parameters; its result as "rc".
  ChildEnd Run(bool reindex, const std::string& config,
               const std::vector<std::pair<std::string, std::string>>& params = {}) {
    return RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config) >= 0 && session.OpenDictionary() >= 0) {
        MaintenanceBase handle(session.dict());
        TraceLines trace(&out);
        if (out.Ok("NxBase::Connect", handle.Connect("LOCAL"))) {
          handle.SetExcept(&trace);
          NxParameterSet set;
          for (const auto& [key, value] : params) (void)set.Append(key.c_str(), value.c_str(), 0);
          const NxString name(kDatabaseName);
          out.Result("rc", reindex ? handle.ReIndex(name, 0, &set) : handle.Reorg(name, 0, &set));
          (void)handle.Disconnect();  // the run's result is the answer
        }
        handle.SetExcept(nullptr);
      }
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
  }

  // The database against the model, in a child: every committed object
  // loads by its id, both extents walk whole, the counter counts them.
  void ExpectModel() {
    ChildEnd checked = RunChild([&](int fd) {
      Lines out(fd);
      const std::string found = CheckDatabase(config_, model_, fates_, true);
      std::istringstream lines(found);
      std::string line;
      int present = 0;
      while (std::getline(lines, line)) {
        if (line.rfind("F ", 0) == 0) out.Fail(line.substr(2));
        if (line.rfind("P ", 0) == 0) ++present;
      }
      out.Result("present", present);
    });
    EXPECT_EQ(checked.exitCode, 0) << checked.text;
    EXPECT_EQ(checked.Result("present"), kTxns) << checked.text;
  }

  // What an open session sees after a run: the key search on the number
  // of every item, the descriptor states, the root block's marks and the
  // data file's free clusters.
  ChildEnd Inspect() {
    return InSession(config_, [&](Lines& out, Session& session) {
      for (int txn = 1; txn <= kTxns; ++txn) {
        for (int i = 0; i < kItemsPerTxn; ++i) {
          const i32 number = static_cast<i32>(SeedOf(txn, i));
          const int hits = KeyHits(session.base(), number);
          out.Check(hits == 1, "the number " + std::to_string(number) + " finds " + std::to_string(hits));
        }
      }
      out.Result("filler hits", KeyHits(session.base(), static_cast<i32>(kFillerSeed)));
      NxDBIdxDescList* list = AdminOf(session)->GetDBIdxDescList();
      int notActive = 0;
      for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
        if (list->Element(i)->state != NxDBIDXDESC_STATE_ACTIVE) ++notActive;
      }
      out.Result("descriptors", list != nullptr ? static_cast<long>(list->GetCount()) : -1);
      out.Result("not active", notActive);
      out.Result("properties", AdminOf(session)->GetRootBlock()->dbProperties);
      NxFileInfo data(NxFileInfo::kFlagsRevision);
      if (out.Ok("DatabaseFileInfo", AdminOf(session)->DatabaseFileInfo(&data, nullptr))) {
        out.Result("free clusters", data.freeClusters);
        out.Result("total clusters", data.totalClusters);
        out.Result("used clusters", data.usedClusters);
      }
    });
  }

  // The result of a plain open of the database.
  long PlainOpen() {
    ChildEnd opened = RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config_) >= 0) out.Result("rc", session.Open());
      (void)session.Stop();  // the open's result is the answer
    });
    return opened.Result("rc");
  }

  // A child runs the call and is killed after the recovery log of its
  // count-th commit, for every count until a run ends before its kill;
  // whatever the moment, a plain open then opens the database or names the
  // run to call, and the call run again finishes with every committed
  // object there.
  void KillAtEachCommit(bool reindex) {
    constexpr int kMostCommits = 40;
    bool finished = false;
    int kills = 0;
    for (int count = 1; count <= kMostCommits && !finished; ++count) {
      SCOPED_TRACE("killed at commit " + std::to_string(count));
      const std::string kill = Config("CheckStopFlags=true\nStopAfterLogging=true\nStopCountDown=" +
                                      std::to_string(count) + "\nKillProgram=kill -9 $PPID\n");
      const ChildEnd killed = Run(reindex, kill);
      if (killed.killed) {
        ++kills;
      } else {
        ASSERT_EQ(killed.Result("rc"), 0) << killed.text;
        finished = true;
      }
      const long opened = PlainOpen();
      EXPECT_TRUE(opened == 0 || opened == ERR_NX_REORG_CANCELED_CALL_REINDEX ||
                  opened == ERR_NX_REINDEX_CANCELED_CALL_REINDEX)
          << opened;
      if (opened != 0) {
        const ChildEnd again = Run(reindex, config_);
        ASSERT_EQ(again.Result("rc"), 0) << again.text;
        EXPECT_EQ(PlainOpen(), 0);
      }
      ExpectModel();
    }
    EXPECT_TRUE(finished) << "no run ended before its kill";
    EXPECT_GT(kills, 0) << "no commit of the run was logged";
  }

  Model model_;
  Fates fates_;
};

TEST_F(LocalReorg, AReorganisationKeepsEveryObjectAndGivesTheFreedClustersBack) {
  const ChildEnd before = Inspect();

  const ChildEnd run = Run(false, config_);
  ASSERT_EQ(run.Result("rc"), 0) << run.text;
  const std::string objects = std::to_string(1 + kTxns * kObjectsPerTxn);
  EXPECT_TRUE(Traced(run, "Number of refreshed Objects : " + objects)) << run.text;
  ExpectModel();
  const ChildEnd after = Inspect();
  EXPECT_EQ(after.Result("filler hits"), 0);
  EXPECT_GT(after.Result("descriptors"), 0);
  EXPECT_EQ(after.Result("not active"), 0) << after.text;
  EXPECT_EQ(after.Result("properties") & (NxADM_REORG_STARTED | NxADM_REINDEX_STARTED), 0);
  EXPECT_EQ(after.Result("free clusters"), 0) << "the copy holds no freed cluster";
  EXPECT_LT(after.Result("used clusters"), before.Result("used clusters")) << "the deleted fillers' clusters are gone";
}

TEST_F(LocalReorg, AReindexingRebuildsTheIndexesInPlace) {
  const ChildEnd run = Run(true, config_);
  ASSERT_EQ(run.Result("rc"), 0) << run.text;
  // The counter and every transaction's objects, each stored once more.
  const std::string objects = std::to_string(1 + kTxns * kObjectsPerTxn);
  EXPECT_TRUE(Traced(run, "Total number of Objects : " + objects)) << run.text;
  EXPECT_TRUE(Traced(run, "Number of refreshed Objects : " + objects)) << run.text;
  EXPECT_FALSE(Traced(run, "Number of deleted Objects : 1")) << run.text;
  ExpectModel();
  const ChildEnd after = Inspect();
  EXPECT_EQ(after.Result("not active"), 0) << after.text;
  EXPECT_EQ(after.Result("properties") & NxADM_REINDEX_STARTED, 0) << "the run's mark is cleared";
  EXPECT_EQ(after.Result("filler hits"), 0);
}

TEST_F(LocalReorg, AReorganisationKilledAtAnyCommitLeavesADatabaseTheCallFinishes) { KillAtEachCommit(false); }

TEST_F(LocalReorg, AReindexingKilledAtAnyCommitLeavesADatabaseTheCallFinishes) { KillAtEachCommit(true); }

TEST(ReorgDiskSpace, ACopyNeedsTheUsedClustersAndAMargin) {
  const struct {
    u32 clusterSize, total, free;
    u64 needed;
  } cases[] = {
      {4096, 1500, 500, 1000ull * 4096 + 8192},  // twice the cluster size
      {512, 1000, 0, 1000ull * 512 + 1024},      // small clusters: 1 KB
      {256, 10, 10, 10ull * 256 + 1024},          // nothing free-standing: the whole file
      {65536, 70000, 5000, 65000ull * 65536 + 131072},  // past 4 GiB without overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NxLocalAdmin::ReorgBytesNeeded(c.clusterSize, c.total, c.free), c.needed) << c.clusterSize;
  }
}

}  // namespace
}  // namespace local_crash
