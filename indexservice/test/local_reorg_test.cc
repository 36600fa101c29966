// Reorganisation and reindexing of a local database through the handle,
// over the real index plug-in: a database of the workload's transactions,
// with the free store of deleted items behind them, is rebuilt and then
// holds every committed object, equal to the model, with its extents and
// key searches whole; a reorganisation leaves no freed cluster in the new
// file; a record whose class is gone is kept as defect or deleted; a run
// killed at any commit of its own, or stopped by a full disk, leaves a
// database that opens (or names the run to call) and that the call, run
// again, finishes. The new file takes the old one's place by one rename,
// whatever a power loss keeps of the directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxeventlog.h"
#include "inc/internal/nxosfiles.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxondemand.h"
#include "inc/nxparamobj.h"
#include "inc/nxparamset.h"
#include "inc/nxrecordheader.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_database_harness.h"
#include "indexservice/test/local_database_model.h"
#include "indexservice/test/local_objects_child.h"
#include "indexservice/test/raw_records.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace local_crash {
namespace {

using example::Item;

constexpr int kTxns = 40;
constexpr int kFillers = 60;  // items stored and deleted again
constexpr u32 kFillerSeed = 5000;

std::vector<NxMetaType*> NumberIndexed() { return DescriptionsIndexedBy({"number"}); }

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


// The index descriptors as "descriptors" and those not ACTIVE as "not
// active".
void ReportDescriptorStates(Lines& out, Session& session) {
  NxDBIdxDescList* list = AdminOf(session)->GetDBIdxDescList();
  int notActive = 0;
  for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
    if (list->Element(i)->state != NxDBIDXDESC_STATE_ACTIVE) ++notActive;
  }
  out.Result("descriptors", list != nullptr ? static_cast<long>(list->GetCount()) : -1);
  out.Result("not active", notActive);
}

// The events of a maintenance run, in the order they come, as trace lines:
// "E action <n>" for a run's start, end or abort, "E record <code> <L>"
// for an object record reported damaged.
// `onAction`, when set, sees each action as it comes.
class RunEvents : public NxEventListener {
 public:
  RunEvents(Lines* out, std::function<void(u16)> onAction) : out_(out), onAction_(std::move(onAction)) {}
  void Notify(const NxEvent* event) override {
    if (auto* action = dynamic_cast<const NxReorgActionEvent*>(event)) {
      const u16 code = static_cast<NxReorgLoggable*>(action->GetLoggable())->action;
      out_->Text("E action " + std::to_string(code));
      if (onAction_) onAction_(code);
    } else if (auto* record = dynamic_cast<const NxCorruptedRecordEventO*>(event)) {
      out_->Text("E record " + std::to_string(record->GetRecord()->code) + " " +
                 std::to_string(record->GetRecord()->ref.oid.L));
    }
  }

 private:
  Lines* out_;
  std::function<void(u16)> onAction_;
};

// Where a trace line stands in a child's text; npos when it is not there.
size_t TracedAt(const ChildEnd& end, const std::string& text) { return end.text.find("T " + text + "\n"); }

// kReorgFromSecond: a reorganisation that copies the old file, opened as a
// second root block, into the current root block (NxRM_REORGDICT).
enum class Maintenance { kReorg, kReindex, kConvert, kVersAll, kUpdate, kReorgFromSecond };

class LocalReorg : public LocalSessionTest {
 protected:
  // `oneFile`: the database is one file that holds its indexes too.
  // `descriptions`: the classes with their indexes.
  explicit LocalReorg(bool oneFile = false, std::vector<NxMetaType*> (*descriptions)() = &NumberIndexed)
      : LocalSessionTest(Schema{&example::SchemaName(), descriptions, false, true, oneFile}, &RegisterFactoryTab) {}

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
               const std::vector<std::pair<std::string, std::string>>& params = {},
               const std::function<void()>& before = nullptr) {
    return Call(reindex ? Maintenance::kReindex : Maintenance::kReorg, config, params, before);
  }

  // The handle's maintenance call in a child, with the parameters; its
  // result as "rc".
  // `after` runs in the child right after the call, with its result.
  ChildEnd Call(Maintenance call, const std::string& config,
                const std::vector<std::pair<std::string, std::string>>& params = {},
                const std::function<void()>& before = nullptr,
                const std::function<void(Lines&)>& after = nullptr) {
    return RunChild([&](int fd) {
      Lines out(fd);
      if (before) before();
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config) >= 0 && session.OpenDictionary() >= 0) {
        MaintenanceBase handle(session.dict());
        TraceLines trace(&out);
        if (out.Ok("NxBase::Connect", handle.Connect("LOCAL")) &&
            (key_.Empty() || out.Ok("NxBase::AddEncryptionDesc",
                                    handle.AddEncryptionDesc(NxString(), NxString(key_.cipher.c_str()), key_.key.data(),
                                                             static_cast<u32>(key_.key.size()), nullptr)))) {
          handle.SetExcept(&trace);
          auto* events = new RunEvents(&out, onAction_);  // the dispatcher's from now on
          for (u32 type : {NX_EVENT_TYPE_REORG_ACTION, NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD}) {
            (void)NxEventMessageDispatcher::GetDispatcher()->RegisterListener(NxEVENT_ALL, type, events);
          }
          NxParameterSet set;
          for (const auto& [key, value] : params) (void)set.Append(key.c_str(), value.c_str(), 0);
          const NxString name(kDatabaseName);
          if (call == Maintenance::kReorgFromSecond) handle.SetRunningMode(NxRM_REORGDICT);
          runHandle_ = &handle;
          runOut_ = &out;
          out.Result("rc", call == Maintenance::kReindex   ? handle.ReIndex(name, 0, &set)
                           : call == Maintenance::kConvert ? handle.Convert(name, nullptr, 0, &set)
                           : call == Maintenance::kVersAll ? handle.VersAll(name, 0, &set)
                           : call == Maintenance::kUpdate  ? handle.Update(name, 0, &set)
                                                           : handle.Reorg(name, 0, &set));
          out.Result("running mode", handle.GetRunningMode());
          if (after) after(out);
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
      const std::string found = CheckDatabase(config_, model_, fates_, true, key_);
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
      ReportDescriptorStates(out, session);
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
      session.SetKey(key_);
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
  void KillAtEachCommit(bool reindex) { KillAtEachCommit(reindex ? Maintenance::kReindex : Maintenance::kReorg); }
  void KillAtEachCommit(Maintenance call, const std::vector<std::pair<std::string, std::string>>& params = {}) {
    constexpr int kMostCommits = 40;
    bool finished = false;
    int kills = 0;
    for (int count = 1; count <= kMostCommits && !finished; ++count) {
      SCOPED_TRACE("killed at commit " + std::to_string(count));
      BeforeEachKill();
      const std::string kill = Config("CheckStopFlags=true\nStopAfterLogging=true\nStopCountDown=" +
                                      std::to_string(count) + "\nKillProgram=kill -9 $PPID\n");
      const ChildEnd killed = Call(call, kill, params);
      if (killed.killed) {
        ++kills;
      } else {
        ASSERT_EQ(killed.Result("rc"), 0) << killed.text;
        finished = true;
      }
      ExpectOldOrNewDatabase(call, params);
    }
    EXPECT_TRUE(finished) << "no run ended before its kill";
    EXPECT_GT(kills, 0) << "no commit of the run was logged";
  }

  // Each run of KillAtEachCommit starts from what the one before it left,
  // unless a fixture brings its own database back here.
  virtual void BeforeEachKill() {}

  // After a crash or a power loss in a run: a plain open opens the
  // database or names the run to call, the call run again finishes, and
  // every committed object is there.
  void ExpectOldOrNewDatabase(Maintenance call = Maintenance::kReorg,
                              const std::vector<std::pair<std::string, std::string>>& params = {}) {
    long opened = PlainOpen();
    // A database of one file keeps its own indexes until the copy takes
    // its place: the open clears the mark of the copy that never did and
    // asks to be run again.
    if (opened == ERR_NX_REORG_CANCELED_OPEN_AGAIN && schema_.oneFile) opened = PlainOpen();
    EXPECT_TRUE(opened == 0 || opened == ERR_NX_REORG_CANCELED_CALL_REINDEX ||
                opened == ERR_NX_REINDEX_CANCELED_CALL_REINDEX)
        << opened;
    if (opened != 0) {
      const ChildEnd again = Call(call, config_, params);
      ASSERT_EQ(again.Result("rc"), 0) << again.text;
      EXPECT_EQ(PlainOpen(), 0);
    }
    ExpectModel();
  }

  // After a reorganisation that a full disk stopped: it answered -2034
  // and never finished, its copy is erased, the old file keeps the mark
  // of the run that did not finish (its indexes may be gone already) and
  // the run again rebuilds it whole.
  void ExpectTheOldDatabaseAfterAFullDisk(const ChildEnd& run) {
    EXPECT_EQ(run.Result("rc"), ERR_NX_DISK_FULL) << run.text;
    EXPECT_FALSE(Traced(run, "E action 2")) << run.text;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("data") + "/" + kDatabaseName + "/objects.reo")) << "the copy is erased";
    EXPECT_EQ(PlainOpen(), ERR_NX_REORG_CANCELED_CALL_REINDEX);
    const ChildEnd again = Run(false, config_);
    ASSERT_EQ(again.Result("rc"), 0) << again.text;
    ExpectModel();
  }

  // The process is killed just before the reorganised copy is renamed
  // into the database's place, or just after, before its reindexing.
  void KillAroundTheRename() {
    for (const bool renamed : {false, true}) {
      SCOPED_TRACE(renamed ? "killed after the rename" : "killed before the rename");
      const ChildEnd killed = Run(false, config_, {}, [renamed]() {
        struct KillingTable : NxFaultFileTable {
          bool afterRename = false;
          int Rename(const char* from, const char* to) override {
            if (!afterRename) ::kill(::getpid(), SIGKILL);
            const int rc = NxFaultFileTable::Rename(from, to);
            ::kill(::getpid(), SIGKILL);
            return rc;
          }
        };
        auto* table = new KillingTable();  // the child's until it dies
        table->afterRename = renamed;
        (void)bksSetFileTable(table);
      });
      ASSERT_TRUE(killed.killed) << killed.text;
      ExpectOldOrNewDatabase();
    }
  }

  // A power loss at each sync of a reorganisation, its closes and its
  // rename, with each fate of the writes not synced: the old or the new
  // database opens whole, or the run again makes the new one.
  void PowerLossAtEachSync() {
    const ChildEnd syncs = Call(
        Maintenance::kReorg, config_, {},
        [this]() {
          table_ = new SyncBoundaryTable();  // the child's until it ends
          (void)bksSetFileTable(table_);
        },
        [this](Lines& out) { out.Result("syncs", table_->Syncs()); });
    const long total = syncs.Result("syncs", 0);
    ASSERT_GT(total, 2) << syncs.text;
    const std::string data = dir_.File("data");
    const std::string kept = dir_.File("before the run");
    std::filesystem::copy(data, kept, std::filesystem::copy_options::recursive);
    const auto& fates = NxFaultFileTable::PowerLossFates();
    for (long k = 1; k <= total; ++k) {
      std::filesystem::remove_all(data);
      std::filesystem::copy(kept, data, std::filesystem::copy_options::recursive);
      const auto& fate = fates[static_cast<size_t>(k) % fates.size()];
      SCOPED_TRACE("power lost after sync " + std::to_string(k) + " of " + std::to_string(total) + ", " + fate.first);
      const ChildEnd lost = Call(
          Maintenance::kReorg, config_, {},
          [this, k]() {
            table_ = new SyncBoundaryTable();
            table_->ArmAfterSyncs(static_cast<int>(k));
            (void)bksSetFileTable(table_);
          },
          [this, &fate](Lines& out) {
            out.Result("killed", table_->Killed() ? 1 : 0);
            table_->PowerLossKeeping(fate.second);
            _exit(0);  // the process is gone with the power
          });
      EXPECT_EQ(lost.Result("killed", 0), 1) << lost.text;
      ExpectOldOrNewDatabase();
    }
  }

  // Whether a reorganisation's copy (".reo") lies anywhere in the data.
  bool CopyLeft() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.File("data"))) {
      if (entry.path().extension() == ".reo") return true;
    }
    return false;
  }

  // A copy from a second root block (NxRM_REORGDICT) through the handle:
  // while it runs, the new file under the copy's name is the current root
  // block and the old file the second one; afterwards the new file is the
  // database, whole and without freed clusters, and no mark is left.
  void CopyFromASecondRootBlock() {
    const ChildEnd before = Inspect();
    onAction_ = [this](u16 action) {
      if (action != 1) return;  // the copy starts
      auto* admin = dynamic_cast<NxLocalAdmin*>(runHandle_->GetAdmin());
      // 1: the root block's file is the copy, 0: the database's own.
      const auto copyOf = [](const NxRootBlock* block) -> long {
        const char* name = block != nullptr ? block->GetDataFileName().StrGet() : nullptr;
        return name == nullptr ? -1 : std::filesystem::path(name).extension() == ".reo" ? 1 : 0;
      };
      runOut_->Result("current is the copy", copyOf(admin->GetRootBlock()));
      runOut_->Result("second is the copy", copyOf(admin->GetReorgRootBlock()));
      runOut_->Result("mode of the run", runHandle_->GetRunningMode());
    };
    const ChildEnd run = Call(Maintenance::kReorgFromSecond, config_);
    onAction_ = nullptr;
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    EXPECT_EQ(run.Result("current is the copy"), 1) << run.text;
    EXPECT_EQ(run.Result("second is the copy"), 0) << run.text;
    EXPECT_NE(run.Result("mode of the run") & NxRM_REORGDICT, 0) << run.text;
    EXPECT_EQ(run.Result("running mode") & NxRM_REORGDICT, 0) << "the mode is the run's alone";
    const std::string objects = std::to_string(1 + kTxns * kObjectsPerTxn);
    EXPECT_TRUE(Traced(run, "Total number of Objects : " + objects)) << run.text;
    EXPECT_TRUE(Traced(run, "Number of refreshed Objects : " + objects)) << run.text;
    EXPECT_FALSE(CopyLeft());
    EXPECT_EQ(PlainOpen(), 0);
    ExpectModel();
    const ChildEnd after = Inspect();
    EXPECT_EQ(after.Result("filler hits"), 0);
    EXPECT_EQ(after.Result("not active"), 0) << after.text;
    EXPECT_EQ(after.Result("properties") & (NxADM_REORG_STARTED | NxADM_REINDEX_STARTED), 0);
    // A database of one file makes its indexes afresh in the adopted copy,
    // which frees the parts the copy brought along.
    if (!schema_.oneFile) {
      EXPECT_EQ(after.Result("free clusters"), 0) << "the copy holds no freed cluster";
    }
    EXPECT_LT(after.Result("used clusters"), before.Result("used clusters"));
  }

  // Plants a copy of the record of `ref` under another object id, naming
  // a class the dictionary does not have.
  void PlantRecordOfNoClass(const NxRef& ref) {
    ChildEnd planted = InSession(config_, [&](Lines& out, Session& session) {
      std::string bytes = RawRecord(session, ref);
      const size_t at = RecordPrefix(session);
      if (!out.Check(bytes.size() > at + NxRECORD_HEADER_SIZE, "no record")) return;
      bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x40);  // another running number
      bytes[at + 6] = static_cast<char>(0xE7);                  // class number 999
      bytes[at + 7] = static_cast<char>(0x03);
      u32 id = 0;
      out.Ok("NewRawRecord", NewRawRecord(session, bytes, id));
    });
    ASSERT_EQ(planted.exitCode, 0) << planted.text;
  }

  // Encrypts the database with the system's cipher under `key`, which the
  // maintenance calls then give their handle.
  void Encrypt(const std::string& key) {
    ChildEnd encrypted = RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config_) >= 0 && session.OpenDictionary() >= 0) {
        MaintenanceBase handle(session.dict());
        if (out.Ok("NxBase::Connect", handle.Connect("LOCAL")) &&
            out.Ok("NxBase::AddRecodingDesc", handle.AddRecodingDesc(NxString(), NxString(kCipher), key.data(),
                                                                     static_cast<u32>(key.size()), nullptr))) {
          out.Result("rc", handle.DatabaseRecoding(NxString(kDatabaseName), 0, nullptr));
          (void)handle.Disconnect();  // the run's result is the answer
        }
      }
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
    ASSERT_EQ(encrypted.Result("rc"), 0) << encrypted.text;
    key_ = DatabaseKey{kCipher, key};
  }

  static constexpr const char* kCipher = "BF";

  Model model_;
  Fates fates_;
  SyncBoundaryTable* table_ = nullptr;  // a child's
  // What the children of Call do at each action event of their run.
  std::function<void(u16)> onAction_;
  // A child's handle of the run and its output, for onAction_.
  NxBase* runHandle_ = nullptr;
  Lines* runOut_ = nullptr;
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

TEST_F(LocalReorg, AConversionInPlaceOrByReorganisationKeepsEveryObjectAndNoMaintenanceBit) {
  // A database of the current format needs no rebuild: in place its files
  // are converted and tidied; by reorganisation no empty copy takes its
  // place.
  const struct {
    const char* byReorg;
    const char* restored;  // a summary line of the run
  } runs[] = {{"0", nullptr}, {"1", nullptr}};
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string("convertUseReorg=") + r.byReorg);
    const ChildEnd run = Call(Maintenance::kConvert, config_, {{"convertUseReorg", r.byReorg}});
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    constexpr long kMaintenanceBits = NxRM_ADM | NxRM_REORG | NxRM_CONVERT | NxRM_CONVERT_TYPEMGR | NxRM_REINDEX |
                                      NxRM_CONVERT_TO_60 | NxRM_CONVERT_ROOTBLOCK | NxRM_FAILED;
    EXPECT_EQ(run.Result("running mode") & kMaintenanceBits, 0) << run.text;
    if (r.restored != nullptr) {
      EXPECT_TRUE(Traced(run, r.restored + std::to_string(1 + kTxns * kObjectsPerTxn))) << run.text;
    }
    EXPECT_EQ(PlainOpen(), 0);
    ExpectModel();
    const ChildEnd after = Inspect();
    EXPECT_EQ(after.Result("not active"), 0) << after.text;
    EXPECT_EQ(after.Result("properties") & (NxADM_REORG_STARTED | NxADM_REINDEX_STARTED), 0);
  }
}

TEST_F(LocalReorg, AVersioningOfEveryObjectKeepsThemAndLeavesADatabaseThatOpens) {
  // Every record is in its class's newest version already: nothing
  // changes, and the database opens as before.
  const ChildEnd run = Call(Maintenance::kVersAll, config_);
  ASSERT_EQ(run.Result("rc"), 0) << run.text;
  EXPECT_EQ(run.Result("running mode") & NxRM_VERSIONING, 0) << run.text;
  EXPECT_EQ(PlainOpen(), 0);
  ExpectModel();
}

TEST_F(LocalReorg, AConversionKilledAtAnyCommitLeavesADatabaseTheCallFinishes) {
  KillAtEachCommit(Maintenance::kConvert);
}

TEST_F(LocalReorg, ARecordWhoseClassIsGoneIsKeptAsDefectOrDeletedAsAsked) {
  // Reindexing keeps a record whose class is gone as a defect object
  // unless told to delete it; a reorganisation deletes it whatever the
  // reindexing's setting says, and after that finds nothing left to delete.
  const struct {
    bool plant;  // a copy of the first item's record under another id, of a class the dictionary lacks
    bool reindex;
    const char* deleteOnError;
    const char* counted;
  } runs[] = {
      {true, true, "0", "Number of defect Objects : 1"},
      {false, true, "0", "Number of defect Objects : 1"},
      {false, false, "0", "Number of deleted Objects : 1"},
      {false, false, "0", nullptr},
      {true, true, "1", "Number of deleted Objects : 1"},
      {false, true, "0", nullptr},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.plant ? "planted, " : "") + (r.reindex ? "reindex" : "reorg") +
                 " adminDeleteOnError=" + r.deleteOnError);
    if (r.plant) {
      ASSERT_NO_FATAL_FAILURE(PlantRecordOfNoClass(model_.txns[1].refs[0]));
    }
    const ChildEnd run = Run(r.reindex, config_, {{"adminDeleteOnError", r.deleteOnError}});
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    if (r.counted != nullptr) {
      EXPECT_TRUE(Traced(run, r.counted)) << run.text;
      EXPECT_NE(run.text.find(", no class  (v"), std::string::npos) << run.text;
    } else {
      EXPECT_EQ(run.text.find("no class"), std::string::npos) << "the record went with an earlier run: " << run.text;
      EXPECT_EQ(run.text.find("Number of deleted Objects"), std::string::npos) << run.text;
      EXPECT_EQ(run.text.find("Number of defect Objects"), std::string::npos) << run.text;
    }
    ExpectModel();
  }
}

TEST_F(LocalReorg, AReferenceToADeletedObjectIsClearedOnlyWhenAsked) {
  // The first transaction's item goes; its link still names it.
  const NxRef gone = model_.txns[1].refs[0];
  const NxRef link = model_.txns[1].refs[kItemsPerTxn];
  ChildEnd deleted = InSession(config_, [&](Lines& out, Session& session) {
    if (!out.Ok("Begin", session.Begin())) return;
    NxOnDemand handle(gone, session.base());
    NxObject* object = nullptr;
    if (out.Ok("Get", handle.Get(object)) && object != nullptr) out.Ok("Delete", object->Delete());
    out.Ok("Commit", session.Commit());
  });
  ASSERT_EQ(deleted.exitCode, 0) << deleted.text;

  // The link's reference afterwards: 1 when it is null.
  const auto linkIsNull = [&]() {
    ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
      NxOnDemand handle(link, session.base());
      NxObject* object = nullptr;
      if (!out.Ok("Get", handle.Get(object)) || object == nullptr) return;
      out.Result("null", static_cast<example::Link*>(object)->item.GetRef().IsNull() ? 1 : 0);
      (void)handle.Unget(object);
    });
    return read.Result("null", -1);
  };
  // Without the setting the reference stays (the copy keeps what it was
  // given); with it the reference that leads nowhere is null, and every
  // other object stays as the model has it.
  const struct {
    const char* clear;
    long null;
  } runs[] = {{"0", 0}, {"1", 1}};
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string("adminClearInvalidRefs=") + r.clear);
    const ChildEnd run = Run(false, config_, {{"adminClearInvalidRefs", r.clear}});
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    EXPECT_EQ(Traced(run, "invalid references will be cleared") ||
                  Traced(run, "invalid references and foreign references will be cleared"),
              r.null == 1)
        << run.text;
    EXPECT_EQ(linkIsNull(), r.null);
  }
}

TEST_F(LocalReorg, ARecordOverTheSizeLimitIsNotCopiedAndCountedDeleted) {
  // One item more, with a text of 2,000 characters: a record far over the
  // limit, where every record of the workload is under it.
  constexpr i32 kLarge = 999999;
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    auto* item = new Item();
    item->number = kLarge;
    item->text = NxString(std::string(2000, 'x').c_str());
    const bool ok = out.Ok("Begin", session.Begin()) && out.Ok("Item::Assign", item->Assign(session.base())) &&
                    out.Ok("Item::Store", item->Store()) && out.Ok("Commit", session.Commit());
    NxRef ref;
    (void)item->GetRef(ref);
    (void)item->Forget();  // stored or not, the program is done with it
    if (ok) ReportRef(out, "large", ref);
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;
  const NxRef large = RefFrom(stored, "large");

  const ChildEnd run = Run(false, config_, {{"reorgMaxRecordSize", "1000"}});
  ASSERT_EQ(run.Result("rc"), 0) << run.text;
  EXPECT_TRUE(Traced(run, "used reorgMaxRecordSize: 1000 Byte")) << run.text;
  EXPECT_TRUE(Traced(run, "unable to read record : #" + std::to_string(large.oid.B))) << run.text;
  EXPECT_TRUE(Traced(run, "Number of deleted Objects : 1")) << run.text;
  // The workload is whole, and the large item is gone from its extent,
  // its index and its id.
  ExpectModel();
  const ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
    NxOnDemand handle(large, session.base());
    NxObject* object = nullptr;
    out.Result("load", handle.Get(object));
    if (object != nullptr) (void)handle.Unget(object);
    out.Result("hits", KeyHits(session.base(), kLarge));
  });
  EXPECT_LT(after.Result("load", 0), 0) << after.text;
  EXPECT_EQ(after.Result("hits"), 0) << after.text;
}

TEST_F(LocalReorg, ADamagedRecordIsKeptInItsExtentAndReportedAfterTheRunHasFinished) {
  // A byte of the second item's text flipped in the data file: its
  // checksum no longer matches. The scan before the run finds the record
  // and its object through the indexes.
  const NxRef damaged = model_.txns[1].refs[1];
  const std::string text = Item::TextFor(SeedOf(1, 1));
  const std::string data = dir_.File("data");
  const std::string dataFile = data + "/" + kDatabaseName + "/objects.dat";
  const std::string kept = dir_.File("before the damage");
  std::filesystem::copy(data, kept, std::filesystem::copy_options::recursive);
  const struct {
    bool reindex;
    u16 finished;  // the run's finished action
  } runs[] = {{true, 5}, {false, 2}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.reindex ? "reindex" : "reorg");
    std::filesystem::remove_all(data);
    std::filesystem::copy(kept, data, std::filesystem::copy_options::recursive);
    std::string bytes = ReadWholeFile(dataFile);
    const size_t at = bytes.find(text);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x20);
    WriteWholeFile(dataFile, bytes);

    const ChildEnd run = Run(r.reindex, config_);
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    EXPECT_TRUE(Traced(run, "looking up references")) << run.text;
    EXPECT_TRUE(Traced(run, "Number of objects with checksum error: 1")) << run.text;
    const size_t finished = TracedAt(run, "E action " + std::to_string(r.finished));
    const size_t reported = TracedAt(run, "E record " + std::to_string(ERR_NX_CHECKSUM_ERROR) + " " +
                                              std::to_string(damaged.oid.L));
    ASSERT_NE(finished, std::string::npos) << run.text;
    ASSERT_NE(reported, std::string::npos) << run.text;
    EXPECT_LT(finished, reported) << "the damaged record is reported after the run: " << run.text;

    // Found by its id alone through the extent of all objects, the object
    // still reads as damaged; its neighbours are whole.
    const ChildEnd after = InSession(config_, [&](Lines& out, Session& session) {
      NxRef byId = damaged;
      byId.oid.B = 0;
      NxOnDemand handle(byId, session.base());
      NxObject* object = nullptr;
      out.Result("load", handle.Get(object));
      if (object != nullptr) (void)handle.Unget(object);
      for (const int i : {0, 2}) {
        NxOnDemand neighbour(model_.txns[1].refs[i], session.base());
        object = nullptr;
        out.Check(neighbour.Get(object) >= 0 && object != nullptr &&
                      static_cast<Item*>(object)->Matches(SeedOf(1, i)),
                  "item " + std::to_string(i) + " of the first transaction");
        if (object != nullptr) (void)neighbour.Unget(object);
      }
    });
    EXPECT_EQ(after.Result("load", 0), ERR_NX_CHECKSUM_ERROR) << after.text;
    EXPECT_EQ(PlainOpen(), 0);
  }
}

// Whether the log shows any eight bytes of `text` in a row, as they stand
// or as a hex dump's line writes them.
bool LogShowsBytesOf(const std::string& log, const std::string& text) {
  for (size_t at = 0; at + 8 <= text.size(); ++at) {
    const std::string bytes = text.substr(at, 8);
    std::string hex;
    char two[4];
    for (const char c : bytes) {
      std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(c));
      hex += two;
    }
    if (log.find(bytes) != std::string::npos || log.find(hex) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LocalReorg, TheLogOfAnEncryptedDatabaseNamesARecordItCouldNotKeepButHoldsNoneOfItsBytes) {
  // The planted record copies the first item's bytes, text and all. In the
  // clear the log of a reindexing (which keeps it as defect) dumps them;
  // encrypted, it gives the record's block and length only.
  ASSERT_NO_FATAL_FAILURE(PlantRecordOfNoClass(model_.txns[1].refs[0]));
  const std::string text = Item::TextFor(SeedOf(1, 0));
  const struct {
    bool encrypted;
    bool reindex;
    const char* counted;
  } runs[] = {
      {false, true, "Number of defect Objects : 1"},
      {true, true, "Number of defect Objects : 1"},
      // The copy keeps the record; the reindexing of the copy deletes it.
      {true, false, "Number of deleted Objects : 1"},
  };
  int n = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.encrypted ? "encrypted " : "in the clear ") + (r.reindex ? "reindex" : "reorg"));
    if (r.encrypted && key_.Empty()) {
      ASSERT_NO_FATAL_FAILURE(Encrypt("the database's own key"));
    }
    const std::string data = ReadWholeFile(dir_.File("data") + "/" + kDatabaseName + "/objects.dat");
    EXPECT_EQ(data.find(text.substr(0, 40)) == std::string::npos, r.encrypted) << "the data file holds the text in the clear";
    const std::string logFile = dir_.File("run" + std::to_string(++n) + ".log");
    const ChildEnd run = Run(r.reindex, config_, {{"adminLogFile", logFile}, {"adminDeleteOnError", "0"}});
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    EXPECT_TRUE(Traced(run, r.counted)) << run.text;
    const std::string log = ReadWholeFile(logFile);
    EXPECT_NE(log.find("no class"), std::string::npos) << log;
    EXPECT_EQ(LogShowsBytesOf(log, text), !r.encrypted) << log;
    EXPECT_EQ(log.find(" bytes\n") != std::string::npos && log.find("\nrecord ") != std::string::npos, r.encrypted)
        << log;
    struct stat st {};
    ASSERT_EQ(::lstat(logFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is its owner's alone";
  }
}

TEST_F(LocalReorg, AnEncryptedDatabaseIsReorganisedUnderItsOwnKeyWithEveryObject) {
  ASSERT_NO_FATAL_FAILURE(Encrypt("the database's own key"));
  const std::string dataFile = dir_.File("data") + "/" + kDatabaseName + "/objects.dat";
  const std::string text = Item::TextFor(SeedOf(1, 0));
  const ChildEnd before = Inspect();

  const ChildEnd run = Run(false, config_);
  ASSERT_EQ(run.Result("rc"), 0) << run.text;
  // The copy's walk found every record and lost none, and the reindexing
  // of the copy stored each once more.
  const std::string objects = std::to_string(1 + kTxns * kObjectsPerTxn);
  EXPECT_FALSE(Traced(run, "Total number of Objects : 0")) << run.text;
  EXPECT_TRUE(Traced(run, "Total number of Objects : " + objects)) << run.text;
  EXPECT_TRUE(Traced(run, "Number of refreshed Objects : " + objects)) << run.text;
  EXPECT_EQ(run.text.find("Number of deleted Objects"), std::string::npos) << run.text;
  EXPECT_EQ(ReadWholeFile(dataFile).find(text.substr(0, 40)), std::string::npos) << "the new file is in the clear";
  ExpectModel();
  const ChildEnd after = Inspect();
  EXPECT_EQ(after.Result("filler hits"), 0);
  EXPECT_EQ(after.Result("not active"), 0) << after.text;
  EXPECT_EQ(after.Result("free clusters"), 0) << "the copy holds no freed cluster: " << after.text;
  EXPECT_LT(after.Result("used clusters"), before.Result("used clusters")) << after.text;

  // Without its key the database does not open.
  const DatabaseKey key = key_;
  key_ = DatabaseKey{};
  EXPECT_LT(PlainOpen(), 0);
  key_ = key;
}

// The same database as one file: its index trees live among its records.
class LocalOneFileReorg : public LocalReorg {
 protected:
  LocalOneFileReorg() : LocalReorg(true) {}
};

TEST_F(LocalOneFileReorg, AReorganisationOrAReindexingKeepsEveryObjectLoadableByIdExtentAndKey) {
  // Reindexing a database of one file ends as a reorganisation. Each run
  // after the first rebuilds what the one before it made.
  const ChildEnd before = Inspect();
  for (const bool reindex : {false, true, false}) {
    SCOPED_TRACE(reindex ? "reindex" : "reorg");
    const ChildEnd run = Run(reindex, config_);
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    EXPECT_TRUE(Traced(run, "Number of refreshed Objects : " + std::to_string(1 + kTxns * kObjectsPerTxn)))
        << run.text;
    EXPECT_EQ(PlainOpen(), 0);
    ExpectModel();
    const ChildEnd after = Inspect();
    EXPECT_EQ(after.Result("filler hits"), 0) << after.text;
    EXPECT_EQ(after.Result("not active"), 0) << after.text;
    EXPECT_EQ(after.Result("properties") & (NxADM_REORG_STARTED | NxADM_REINDEX_STARTED), 0);
    EXPECT_LT(after.Result("used clusters"), before.Result("used clusters")) << after.text;
  }
}

TEST_F(LocalOneFileReorg, AReorganisationKilledAtAnyCommitLeavesADatabaseTheCallFinishes) { KillAtEachCommit(false); }

// The same database after its dictionary gave Item a second version: the
// program now has the second version's classes, and every item record of
// the file is still of the first.
class LocalOlderVersionReorg : public LocalReorg {
 protected:
  static constexpr long kItems = 1 + kTxns * kItemsPerTxn;  // the counter too

  void SetUp() override {
    LocalReorg::SetUp();
    if (HasFatalFailure()) return;
    AddNewerItemVersionInChild({"number"});
    if (HasFatalFailure()) return;
    model_.stamps = stamps_;
    model_.registerFactories = &RegisterNewerFactoryTab;
    const std::string data = dir_.File("data");
    // A database behind its dictionary's revision opens for its
    // maintenance alone.
    ASSERT_EQ(PlainOpen(), ERR_NX_DATABASE_MISMATCH);
    std::filesystem::copy(data, dir_.File("not updated"), std::filesystem::copy_options::recursive);
    // The database is brought up to the dictionary's revision; its records
    // stay as they are.
    const ChildEnd updated = Call(Maintenance::kUpdate, config_);
    ASSERT_EQ(updated.Result("rc"), 0) << updated.text;
    ASSERT_EQ(PlainOpen(), 0);
    std::filesystem::copy(data, dir_.File("older"), std::filesystem::copy_options::recursive);
  }

  void BeforeEachKill() override { Restore(); }

  // The database as SetUp left it, or as it was before its update.
  void Restore(bool updated = true) {
    const std::string data = dir_.File("data");
    std::filesystem::remove_all(data);
    std::filesystem::copy(dir_.File(updated ? "older" : "not updated"), data,
                          std::filesystem::copy_options::recursive);
  }

  // The item records of each version ("version 0", "version 1", read from
  // the record headers of the extent's objects), the database's revision
  // against its dictionary's ("behind") and whether the items load as the
  // second version's objects ("newer objects").
  ChildEnd Versions() {
    return InSession(config_, [&](Lines& out, Session& session) {
      const size_t at = RecordPrefix(session);
      long versions[2] = {0, 0};
      long newer = 0;
      Extent extent(session.base(), Item::Identifier());
      NxOnDemand cursor;
      int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      for (; rc == 0; rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) {
        const std::string record = RawRecord(session, cursor.GetRef());
        if (!out.Check(record.size() >= at + NxRECORD_HEADER_SIZE, "an item without its record")) continue;
        const u16 version =
            static_cast<u16>(static_cast<u8>(record[at + 8]) | (static_cast<u8>(record[at + 9]) << 8));
        if (version < 2) ++versions[version];
        NxObject* object = nullptr;
        if (cursor.Get(object) >= 0 && dynamic_cast<NewerItem*>(object) != nullptr) ++newer;
        if (object != nullptr) (void)cursor.Unget(object);
      }
      out.Check(rc == ERR_NX_RANGE, "the item walk ends with " + std::to_string(rc));
      out.Result("version 0", versions[0]);
      out.Result("version 1", versions[1]);
      out.Result("newer objects", newer);
      // The database's versions against its dictionary's: index and layout
      // version, revision (0 when absent: a difference shows it).
      u16 own[3] = {0, 0, 0}, dict[3] = {0, 0, 0};
      (void)AdminOf(session)->GetVersions(own[0], own[1], own[2]);
      (void)session.dict()->GetAdmin()->GetVersions(dict[0], dict[1], dict[2]);
      out.Result("behind", dict[2] - own[2]);
      out.Result("other versions", own[0] != dict[0] || own[1] != dict[1] ? 1 : 0);
    });
  }
};

TEST_F(LocalOlderVersionReorg, ObjectsOfTheOlderVersionAreConvertedOnlyWhenAskedAndAlwaysLoad) {
  const ChildEnd before = Versions();
  ASSERT_EQ(before.Result("version 0"), kItems) << before.text;
  EXPECT_EQ(before.Result("newer objects"), kItems) << "an older record loads converted: " << before.text;

  const std::string converted = "Number of converted Objects : " + std::to_string(kItems);
  const struct {
    Maintenance call;
    const char* implicitVersioning;  // "" : not given
    long ofNewerVersion;
    bool updated;  // the database was brought up to its dictionary's revision first
  } runs[] = {
      {Maintenance::kReorg, "", 0, true},
      {Maintenance::kReorg, "0", 0, true},
      {Maintenance::kReorg, "1", kItems, true},
      {Maintenance::kReindex, "0", 0, true},
      {Maintenance::kReindex, "1", kItems, true},
      // Every object of the extent of all objects, whatever its class.
      {Maintenance::kVersAll, "", kItems, true},
      // The run gives the database its dictionary's revision.
      {Maintenance::kReorg, "1", kItems, false},
      {Maintenance::kReorg, "", 0, false},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.call == Maintenance::kReorg     ? "reorg"
                             : r.call == Maintenance::kReindex ? "reindex"
                                                               : "versall") +
                 " implicitObjectVersioning=" + r.implicitVersioning + (r.updated ? "" : ", not updated"));
    Restore(r.updated);
    std::vector<std::pair<std::string, std::string>> params;
    if (*r.implicitVersioning != '\0') params.emplace_back("implicitObjectVersioning", r.implicitVersioning);
    const ChildEnd run = Call(r.call, config_, params);
    ASSERT_EQ(run.Result("rc"), 0) << run.text;
    EXPECT_EQ(run.text.find("illegal record"), std::string::npos) << "an older record is a sound one: " << run.text;
    if (r.call != Maintenance::kVersAll) {
      EXPECT_EQ(Traced(run, converted), r.ofNewerVersion != 0) << run.text;
      EXPECT_EQ(Traced(run, "objects have to be converted"), r.ofNewerVersion != 0) << run.text;
    }
    EXPECT_EQ(PlainOpen(), 0);
    ExpectModel();
    const ChildEnd after = Versions();
    EXPECT_EQ(after.Result("version 1"), r.ofNewerVersion) << run.text << after.text;
    EXPECT_EQ(after.Result("version 0"), kItems - r.ofNewerVersion) << after.text;
    EXPECT_EQ(after.Result("newer objects"), kItems) << after.text;
    EXPECT_EQ(after.Result("behind"), 0) << "the database takes the dictionary's revision: " << after.text;
    EXPECT_EQ(after.Result("other versions"), 0) << "the database takes the dictionary's versions: " << after.text;
  }
}

TEST_F(LocalOlderVersionReorg, AConvertingReorganisationKilledAtAnyCommitLeavesADatabaseThatReadsEveryObject) {
  KillAtEachCommit(Maintenance::kReorg, {{"implicitObjectVersioning", "1"}});
  const ChildEnd after = Versions();
  EXPECT_EQ(after.Result("version 1"), kItems) << after.text;
}

TEST_F(LocalOlderVersionReorg, AConvertingReindexingKilledAtAnyCommitLeavesADatabaseThatReadsEveryObject) {
  KillAtEachCommit(Maintenance::kReindex, {{"implicitObjectVersioning", "1"}});
  const ChildEnd after = Versions();
  EXPECT_EQ(after.Result("version 1"), kItems) << after.text;
}

// A file table that kills the process just before its n-th write of any
// file (0: never), and counts the writes.
class WriteKillingTable : public NxFaultFileTable {
 public:
  explicit WriteKillingTable(int killAt) : killAt_(killAt) {}
  ssize_t Write(int fd, const void* buffer, size_t length) override {
    Count();
    return NxFaultFileTable::Write(fd, buffer, length);
  }
  ssize_t Pwrite(int fd, const void* buffer, size_t length, off_t position) override {
    Count();
    return NxFaultFileTable::Pwrite(fd, buffer, length, position);
  }
  int writes() const { return writes_.load(); }

 private:
  void Count() {
    if (++writes_ == killAt_) ::kill(::getpid(), SIGKILL);
  }
  std::atomic<int> writes_{0};
  int killAt_;
};

TEST_F(LocalReorg, ARunKilledAtPseudoRandomWritesLeavesADatabaseTheCallFinishes) {
  // A run's writes are counted once; then runs are killed at writes drawn
  // from a fixed seed, in the copy, the re-store and the close alike.
  constexpr int kKills = 6;
  std::mt19937 random(20261219);
  for (const Maintenance call : {Maintenance::kReorg, Maintenance::kReindex}) {
    SCOPED_TRACE(call == Maintenance::kReorg ? "reorg" : "reindex");
    WriteKillingTable* table = nullptr;  // a child's
    const ChildEnd counted = Call(
        call, config_, {},
        [&table]() {
          table = new WriteKillingTable(0);  // the child's until it ends
          (void)bksSetFileTable(table);
        },
        [&table](Lines& out) { out.Result("writes", table->writes()); });
    ASSERT_EQ(counted.Result("rc"), 0) << counted.text;
    const long total = counted.Result("writes", 0);
    ASSERT_GT(total, kKills) << counted.text;
    for (int i = 0; i < kKills; ++i) {
      const int at = 1 + static_cast<int>(random() % static_cast<u32>(total));
      SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(total));
      const ChildEnd killed = Call(call, config_, {}, [&table, at]() {
        table = new WriteKillingTable(at);
        (void)bksSetFileTable(table);
      });
      // A run of the rebuilt database may write less than the first did.
      if (!killed.killed) {
        ASSERT_EQ(killed.Result("rc"), 0) << killed.text;
      }
      ExpectOldOrNewDatabase(call);
    }
  }
}

TEST_F(LocalReorg, AKillJustBeforeOrAfterTheCopyTakesTheDatabasesPlaceLosesNothing) { KillAroundTheRename(); }

TEST_F(LocalOneFileReorg, AKillJustBeforeOrAfterTheCopyTakesTheDatabasesPlaceLosesNothing) { KillAroundTheRename(); }

TEST_F(LocalReorg, APowerLossAtAnySyncOfTheRunLeavesTheOldOrTheNewDatabaseWhole) { PowerLossAtEachSync(); }

TEST_F(LocalOneFileReorg, APowerLossAtAnySyncOfTheRunLeavesTheOldOrTheNewDatabaseWhole) { PowerLossAtEachSync(); }

// A larger database: kLargeItems items with both members indexed, stored
// in commits of kLargeCommit with a link to each commit's first item, and
// every tenth item deleted again in commits of the same size. The
// references of what was stored go through a file, one per item.
constexpr u32 kLargeItems = 20000;
constexpr u32 kLargeCommit = 1000;
constexpr u32 kLargeSeed = 100000;
constexpr u32 kLargeLinks = kLargeItems / kLargeCommit;

std::vector<NxMetaType*> NumberAndTextIndexed() { return DescriptionsIndexedBy({"number", "text"}); }

bool LargeDeleted(u32 k) { return k % 10 == 5; }  // never a commit's first item

class LocalLargeReorg : public LocalReorg {
 protected:
  LocalLargeReorg() : LocalReorg(false, &NumberAndTextIndexed) {}

  void SetUp() override {
    LocalSessionTest::SetUp();
    const std::string refsFile = dir_.File("large refs");
    ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::vector<NxRef> refs(kLargeItems + kLargeLinks);
      for (u32 first = 0; first < kLargeItems; first += kLargeCommit) {
        if (!out.Ok("Begin", base->BeginTransaction(nullptr))) return;
        std::vector<Item*> items;
        for (u32 k = first; k < first + kLargeCommit; ++k) {
          auto* item = new Item();
          item->Fill(kLargeSeed + k);
          items.push_back(item);
          if (!out.Ok("Item::Assign", item->Assign(base)) || !out.Ok("Item::Store", item->Store())) return;
        }
        auto* link = new example::Link();
        link->label = NxString(("large link " + std::to_string(first / kLargeCommit)).c_str());
        link->item = items.front();
        if (!out.Ok("Link::Assign", link->Assign(base)) || !out.Ok("Link::Store", link->Store()) ||
            !out.Ok("Commit", base->CommitTransaction())) {
          return;
        }
        for (u32 k = first; k < first + kLargeCommit; ++k) (void)items[k - first]->GetRef(refs[k]);
        (void)link->GetRef(refs[kLargeItems + first / kLargeCommit]);
        for (Item* item : items) (void)item->Forget();
        (void)link->Forget();
      }
      for (u32 first = 0; first < kLargeItems; first += kLargeCommit * 10) {
        if (!out.Ok("Begin (delete)", base->BeginTransaction(nullptr))) return;
        for (u32 k = first; k < first + kLargeCommit * 10; ++k) {
          if (!LargeDeleted(k)) continue;
          NxOnDemand handle(refs[k], base);
          NxObject* object = nullptr;
          if (!out.Ok("Get (delete)", handle.Get(object)) || !out.Ok("Delete", object->Delete())) return;
        }
        if (!out.Ok("Commit (delete)", base->CommitTransaction())) return;
      }
      FILE* f = std::fopen(refsFile.c_str(), "wb");
      const bool written = f != nullptr && std::fwrite(refs.data(), sizeof(NxRef), refs.size(), f) == refs.size();
      if (f != nullptr) std::fclose(f);
      out.Result("stored", written ? 1 : 0);
    });
    ASSERT_EQ(stored.Result("stored", 0), 1) << stored.text;
    refs_.resize(kLargeItems + kLargeLinks);
    FILE* f = std::fopen(refsFile.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(refs_.data(), sizeof(NxRef), refs_.size(), f), refs_.size());
    std::fclose(f);
  }

  // An object's id without its place in the file, which the run moves.
  static std::string Key(const NxRef& ref) { return std::to_string(ref.oid.H) + ":" + std::to_string(ref.oid.L); }

  // The database against the model, in a child: every item and link loads
  // by id with its values (a deleted item does not), the item extent holds
  // exactly the kept items, its walks in the order of each index give the
  // model's order, and key searches find each number once (a deleted one
  // not at all). Failures come back as "F" lines.
  ChildEnd ExpectLargeModel() {
    return InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      std::map<std::string, u32> seedOf;
      int wrongLoads = 0;
      for (u32 k = 0; k < kLargeItems + kLargeLinks; ++k) {
        NxOnDemand handle(refs_[k], base);
        NxObject* object = nullptr;
        const int rc = handle.Get(object);
        const bool link = k >= kLargeItems;
        const bool gone = !link && LargeDeleted(k);
        bool right = gone ? rc < 0 : rc >= 0 && object != nullptr;
        if (right && !gone && !link) {
          auto* item = dynamic_cast<Item*>(object);
          right = item != nullptr && item->Matches(kLargeSeed + k);
          seedOf[Key(refs_[k])] = kLargeSeed + k;
        } else if (right && link) {
          // Each link still leads to its commit's first item.
          auto* l = dynamic_cast<example::Link*>(object);
          const NxRef to = l != nullptr ? l->item.GetRef() : NxRef();
          right = l != nullptr && Key(to) == Key(refs_[(k - kLargeItems) * kLargeCommit]);
        }
        if (object != nullptr) (void)handle.Unget(object);
        if (!right && ++wrongLoads <= 5) out.Fail("object " + std::to_string(k) + " by id: " + std::to_string(rc));
      }
      out.Result("wrong loads", wrongLoads);

      // The seeds of an item walk in the order asked, from the references
      // alone.
      const auto walk = [&](const char* member, std::vector<u32>& seeds) {
        Extent extent(base, Item::Identifier());
        if (member != nullptr && !out.Ok("SortBy", extent.SortBy(NxString(member), NxSORT_FORWARD))) return;
        NxOnDemand cursor;
        int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
        for (; rc == 0; rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) {
          const auto found = seedOf.find(Key(cursor.GetRef()));
          seeds.push_back(found != seedOf.end() ? found->second : 0);
        }
        out.Check(rc == ERR_NX_RANGE, std::string("the walk ends with ") + std::to_string(rc));
      };
      std::vector<u32> kept;
      for (u32 k = 0; k < kLargeItems; ++k) {
        if (!LargeDeleted(k)) kept.push_back(kLargeSeed + k);
      }
      std::vector<u32> plain, byNumber, byText;
      walk(nullptr, plain);
      std::sort(plain.begin(), plain.end());
      out.Check(plain == kept, "the extent holds " + std::to_string(plain.size()) + " items, not the model's");
      walk("number", byNumber);
      out.Check(byNumber == kept, "the number index walks " + std::to_string(byNumber.size()) + " items out of order");
      std::vector<u32> textOrder = kept;
      std::sort(textOrder.begin(), textOrder.end(),
                [](u32 a, u32 b) { return Item::TextFor(a) < Item::TextFor(b); });
      walk("text", byText);
      out.Check(byText == textOrder, "the text index walks " + std::to_string(byText.size()) + " items out of order");
      int wrongHits = 0;
      for (u32 k = 0; k < kLargeItems; k += 37) {
        const int hits = KeyHits(base, static_cast<i32>(kLargeSeed + k));
        if (hits != (LargeDeleted(k) ? 0 : 1) && ++wrongHits <= 5) {
          out.Fail("the number " + std::to_string(kLargeSeed + k) + " finds " + std::to_string(hits));
        }
      }
      out.Result("wrong hits", wrongHits);
    });
  }

  // The data file's block analysis and the descriptor states.
  ChildEnd Analyse() {
    return InSession(config_, [&](Lines& out, Session& session) {
      ReportDescriptorStates(out, session);
      NxFileInfoExtended data(NxFileInfoExtended::kCountsRevision);
      if (out.Ok("DatabaseFileInfo", AdminOf(session)->DatabaseFileInfo(&data, nullptr))) {
        out.Result("free clusters", data.freeClusters);
        out.Result("free clusters counted", data.freeClustersCounted);
        out.Result("free areas", data.freeAreas);
        out.Result("records", data.records);
        out.Result("used clusters", data.usedClusters);
      }
    });
  }

  std::vector<NxRef> refs_;  // the items', then the links'
};

TEST_F(LocalLargeReorg, TwentyThousandItemsWithATenthDeletedComeBackWholeInAFileWithoutFreeClusters) {
  const ChildEnd before = Analyse();
  ASSERT_GT(before.Result("free clusters counted"), 0) << "the deleted items' clusters are free: " << before.text;

  const ChildEnd run = Run(false, config_);
  ASSERT_EQ(run.Result("rc"), 0) << run.text;
  const std::string objects = std::to_string(kLargeItems - kLargeItems / 10 + kLargeLinks);
  EXPECT_TRUE(Traced(run, "Total number of Objects : " + objects)) << run.text;
  EXPECT_TRUE(Traced(run, "Number of refreshed Objects : " + objects)) << run.text;
  for (const char* lost : {"Number of deleted Objects", "Number of defect Objects", "Number of converted Objects",
                           "Number of objects with checksum error"}) {
    EXPECT_EQ(run.text.find(lost), std::string::npos) << lost << "\n" << run.text;
  }

  const ChildEnd checked = ExpectLargeModel();
  EXPECT_EQ(checked.exitCode, 0) << checked.text;
  EXPECT_EQ(checked.text.find("F "), std::string::npos) << checked.text;
  EXPECT_EQ(checked.Result("wrong loads"), 0) << checked.text;
  EXPECT_EQ(checked.Result("wrong hits"), 0) << checked.text;

  const ChildEnd after = Analyse();
  EXPECT_GT(after.Result("descriptors"), 0) << after.text;
  EXPECT_EQ(after.Result("not active"), 0) << after.text;
  EXPECT_EQ(after.Result("free clusters"), 0) << after.text;
  EXPECT_EQ(after.Result("free clusters counted"), 0) << "the block analysis finds no freed cluster: " << after.text;
  EXPECT_EQ(after.Result("free areas"), 0) << after.text;
  EXPECT_GE(after.Result("records"), std::stol(objects)) << after.text;
  EXPECT_LT(after.Result("used clusters"), before.Result("used clusters")) << after.text;
}

// A file written and synced through the table.
void WriteSynced(NxFaultFileTable& table, const std::string& path, const std::string& bytes) {
  const int fd = table.Open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(table.Write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(table.Fsync(fd), 0);
  ASSERT_EQ(table.Close(fd), 0);
}

TEST_F(LocalReorg, AFullDiskWhileTheNewFileIsWrittenFailsTheRunAndLeavesTheOldDatabase) {
  // The disk fills at the n-th write into the new file while the run's
  // open makes it: the run never starts.
  const std::string copy = dir_.File("data") + "/" + kDatabaseName + "/objects.reo";
  for (const int n : {3, 12, 40}) {
    SCOPED_TRACE("write " + std::to_string(n));
    const ChildEnd run = Run(false, config_, {}, [&]() {
      auto* table = new NxFaultFileTable();  // the child's until it ends
      (void)bksSetFileTable(table);
      table->FailNthWrite(n, ENOSPC, copy);
    });
    ASSERT_NO_FATAL_FAILURE(ExpectTheOldDatabaseAfterAFullDisk(run));
  }
}

TEST_F(LocalReorg, AFullDiskInTheCopyAbortsTheRunAndLeavesTheOldDatabase) {
  // The n-th write into the new file after the run has started finds the
  // disk full: while the internal records are copied, or the objects' (the
  // copy commits every few records).
  const std::string copy = dir_.File("data") + "/" + kDatabaseName + "/objects.reo";
  for (const int n : {1, 10, 25}) {
    SCOPED_TRACE("write " + std::to_string(n) + " of the run");
    NxFaultFileTable* table = nullptr;  // a child's
    onAction_ = [&table, &copy, n](u16 action) {
      if (action == 1) table->FailNthWrite(n, ENOSPC, copy);  // started
    };
    const ChildEnd run = Run(false, config_, {{"adminCacheSize", "1"}}, [&table]() {
      table = new NxFaultFileTable();  // the child's until it ends
      (void)bksSetFileTable(table);
    });
    onAction_ = nullptr;
    const size_t started = TracedAt(run, "E action 1");
    const size_t aborted = TracedAt(run, "E action 3");
    ASSERT_NE(started, std::string::npos) << run.text;
    ASSERT_NE(aborted, std::string::npos) << "the run's aborted event: " << run.text;
    EXPECT_LT(started, aborted) << run.text;
    ASSERT_NO_FATAL_FAILURE(ExpectTheOldDatabaseAfterAFullDisk(run));
  }
}

// A copy from a second root block (NxRM_REORGDICT): the run's open makes the
// new file, under the copy's name, the current root block and opens the old
// file beside it as the copy's source; the handle then puts the new file in
// the old one's place, as after any reorganisation.
TEST_F(LocalReorg, ACopyFromASecondRootBlockRebuildsTheDatabaseThroughTheNewFileAsTheCurrentOne) {
  CopyFromASecondRootBlock();
}

TEST_F(LocalOneFileReorg, ACopyFromASecondRootBlockRebuildsTheDatabaseThroughTheNewFileAsTheCurrentOne) {
  CopyFromASecondRootBlock();
}

// The steps of a copy from a second root block, in order: the old file's
// mark in the run's open, the new file's creation, the copy into it, the
// close that commits it, its rename into the old one's place, and the
// reindexing of the adopted file.
enum class RunStep { kMark, kCreate, kCopy, kClose, kRename, kRestore };

// A file table that makes one step of a run meet a fault, or kills the
// process there: the step's first write of its file (the old one, the new
// one, or the adopted one under the old name), the new file's creation or
// its rename. The copy's and the close's steps wait for Arm, called at the
// run's events; the copy's fault is its tenth write.
class StepFaultTable : public NxFaultFileTable {
 public:
  StepFaultTable(RunStep step, bool kill, std::string old, std::string copy)
      : step_(step),
        kill_(kill),
        old_(std::move(old)),
        copy_(std::move(copy)),
        armed_(step != RunStep::kCopy && step != RunStep::kClose && step != RunStep::kRestore) {}
  void Arm() { armed_ = true; }
  bool Met() const { return met_; }

  int Open(const char* path, int flags, mode_t permissions) override {
    const std::string name(path);
    if (step_ == RunStep::kCreate && name == copy_ && (flags & O_CREAT) != 0 && Meet()) {
      errno = ENOSPC;
      return -1;
    }
    // The old file's first open is the administrative one before the run.
    if (step_ == RunStep::kMark && name == old_) ++oldOpens_;
    const int fd = NxFaultFileTable::Open(path, flags, permissions);
    if (fd >= 0) paths_[fd] = name;
    return fd;
  }
  int Close(int fd) override {
    paths_.erase(fd);
    return NxFaultFileTable::Close(fd);
  }
  ssize_t Write(int fd, const void* buffer, size_t length) override {
    if (WriteMeets(fd)) {
      errno = ENOSPC;
      return -1;
    }
    return NxFaultFileTable::Write(fd, buffer, length);
  }
  ssize_t Pwrite(int fd, const void* buffer, size_t length, off_t position) override {
    if (WriteMeets(fd)) {
      errno = ENOSPC;
      return -1;
    }
    return NxFaultFileTable::Pwrite(fd, buffer, length, position);
  }
  int Rename(const char* from, const char* to) override {
    if (step_ == RunStep::kRename && copy_ == from && Meet()) {
      errno = EACCES;
      return -1;
    }
    return NxFaultFileTable::Rename(from, to);
  }

 private:
  bool WriteMeets(int fd) {
    if (!armed_ || met_ || step_ == RunStep::kCreate || step_ == RunStep::kRename) return false;
    if (step_ == RunStep::kMark && oldOpens_ < 2) return false;
    const auto at = paths_.find(fd);
    const bool oldName = step_ == RunStep::kMark || step_ == RunStep::kRestore;
    if (at == paths_.end() || at->second != (oldName ? old_ : copy_)) return false;
    if (++writes_ < (step_ == RunStep::kCopy ? 10 : 1)) return false;
    return Meet();
  }
  bool Meet() {
    if (met_) return false;
    met_ = true;
    if (kill_) ::kill(::getpid(), SIGKILL);
    return true;
  }

  RunStep step_;
  bool kill_;
  std::string old_;
  std::string copy_;
  bool armed_;
  bool met_ = false;
  int oldOpens_ = 0;
  int writes_ = 0;
  std::map<int, std::string> paths_;
};

TEST_F(LocalReorg, ACopyFromASecondRootBlockFailedOrKilledAtAnyStepLeavesAWholeDatabase) {
  // Whatever step fails, the run answers its error and the new file is
  // gone; whatever step is killed, the database's name holds the old or
  // the new database. A plain open then opens it or names the run to call,
  // the run again finishes, and every committed object is there.
  const std::string directory = dir_.File("data") + "/" + kDatabaseName;
  const std::string old = directory + "/objects.dat";
  const std::string copy = directory + "/objects.reo";
  // `answer`: the failed run's; `opened`: a plain open's afterwards, the
  // same after a kill there: the old file unmarked before its mark, marked
  // for the run until the copy takes its place, then the adopted file
  // marked for its reindexing.
  const struct {
    RunStep step;
    const char* name;
    long answer;
    long opened;
  } steps[] = {
      {RunStep::kMark, "the old file's mark", ERR_NX_DISK_FULL, 0},
      {RunStep::kCreate, "the new file's creation", ERR_NX_DISK_FULL, ERR_NX_REORG_CANCELED_CALL_REINDEX},
      {RunStep::kCopy, "the copy", ERR_NX_DISK_FULL, ERR_NX_REORG_CANCELED_CALL_REINDEX},
      {RunStep::kClose, "the new file's close", ERR_NX_DISK_FULL, ERR_NX_REORG_CANCELED_CALL_REINDEX},
      {RunStep::kRename, "the rename", ERR_NX_NO_ACCESS, ERR_NX_REORG_CANCELED_CALL_REINDEX},
      {RunStep::kRestore, "the adopted file's reindexing", ERR_NX_DISK_FULL, ERR_NX_REINDEX_CANCELED_CALL_REINDEX}};
  for (const bool kill : {false, true}) {
    for (const auto& row : steps) {
      SCOPED_TRACE(std::string(kill ? "killed at " : "failed at ") + row.name);
      StepFaultTable* table = nullptr;  // a child's
      const RunStep step = row.step;
      onAction_ = [&table, step](u16 action) {
        if ((step == RunStep::kCopy && action == 1) || (step == RunStep::kClose && action == 2) ||
            (step == RunStep::kRestore && action == 4)) {
          table->Arm();
        }
      };
      const ChildEnd run = Call(
          Maintenance::kReorgFromSecond, config_, {{"adminCacheSize", "1"}},
          [&table, step, kill, &old, &copy]() {
            table = new StepFaultTable(step, kill, old, copy);  // the child's until it ends
            (void)bksSetFileTable(table);
          },
          [&table](Lines& out) { out.Result("met", table->Met() ? 1 : 0); });
      onAction_ = nullptr;
      if (kill) {
        ASSERT_TRUE(run.killed) << run.text;
      } else {
        ASSERT_EQ(run.Result("met"), 1) << run.text;
        EXPECT_EQ(run.Result("rc"), row.answer) << run.text;
        EXPECT_FALSE(std::filesystem::exists(copy)) << "a failed run leaves no new file";
      }
      EXPECT_EQ(PlainOpen(), row.opened);
      ExpectOldOrNewDatabase(Maintenance::kReorgFromSecond);
      EXPECT_FALSE(std::filesystem::exists(copy));
    }
  }
}

TEST(ReplaceDataFile, APowerLossLeavesTheOldOrTheNewDatabaseUnderItsName) {
  // The power fails right after the call, with the directory's entries on
  // the disk or not: the name holds one whole database either way, and the
  // new one once the call answered.
  for (const bool lostEntries : {true, false}) {
    SCOPED_TRACE(lostEntries ? "directory entries lost" : "directory entries kept");
    NxTempDir dir;
    const std::string data = dir.File("objects.dat");
    const std::string copy = dir.File("objects.reo");
    NxFaultFileTable table;
    NxOsFileTable* previous = bksSetFileTable(&table);
    WriteSynced(table, data, "old database");
    WriteSynced(table, copy, "new database");
    ASSERT_EQ(bksSyncDirectoryOf(data.c_str()), 0);
    table.IgnoreDirectorySyncs(lostEntries);
    const int rc = NxBaseReplaceDataFile(NxString(copy.c_str()), NxString(data.c_str()), NxString(data.c_str()));
    table.PowerLoss();
    (void)bksSetFileTable(previous);
    ASSERT_EQ(rc, 0);
    if (lostEntries) {
      EXPECT_EQ(ReadWholeFile(data), "old database");
      EXPECT_EQ(ReadWholeFile(copy), "new database") << "the copy is there for the next run";
    } else {
      EXPECT_EQ(ReadWholeFile(data), "new database");
      EXPECT_FALSE(std::filesystem::exists(copy));
    }
  }
}

TEST(ReplaceDataFile, ADatabaseMovedToAnotherPathLosesItsOldFileOnlyOnceTheNewOneIsInPlace) {
  NxTempDir dir;
  ASSERT_EQ(bksmkdir(dir.File("elsewhere").c_str()), 0);
  const std::string data = dir.File("objects.dat");
  const std::string copy = dir.File("elsewhere/objects.reo");
  const std::string moved = dir.File("elsewhere/objects.dat");
  WriteWholeFile(data, "old database");
  WriteWholeFile(copy, "new database");
  EXPECT_EQ(NxBaseReplaceDataFile(NxString(copy.c_str()), NxString(data.c_str()), NxString(moved.c_str())), 0);
  EXPECT_EQ(ReadWholeFile(moved), "new database");
  EXPECT_FALSE(std::filesystem::exists(data));
  // A copy that is not there changes nothing.
  WriteWholeFile(data, "old database");
  EXPECT_LT(NxBaseReplaceDataFile(NxString(copy.c_str()), NxString(data.c_str()), NxString(data.c_str())), 0);
  EXPECT_EQ(ReadWholeFile(data), "old database");
}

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
