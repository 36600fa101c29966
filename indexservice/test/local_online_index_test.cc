// Indexes built, resumed and destroyed online over a local database with
// the real index plug-in: the task is captured by a recording scheduler
// and stepped by the test itself, while objects are stored and deleted,
// and across a process killed during the build.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxcallback.h"
#include "inc/nxexcmgr.h"
#include "inc/nxgenqry.h"
#include "inc/nxlockwaits.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "inc/nxadmprops.h"
#include "inc/nxexcept.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxsearch.h"
#include "inc/tools/nxhooks.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "indexservice/test/indexed_items.h"
#include "indexservice/test/local_objects_child.h"
#include "indexservice/test/reused_address.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxonlineindex.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxscheduler.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/objlayout/extent_walk.h"

namespace local_crash {
namespace {

inline const NxString& ShelfSchemaName() {
  static const NxString name("shelf_dict");
  return name;
}

constexpr u16 kBookClass = 100;

// A book with a number, the key of the index built online, and the shelf
// it stands on.
class Book : public NxObject {
 public:
  Book() = default;
  Book(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kBookClass, &ShelfSchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    return index == 0   ? example::OffsetOf(&Book::number)
           : index == 1 ? example::OffsetOf(&Book::shelf)
                        : 0xFFFFFFFFu;
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Book(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Book*>(object); }
  i32 number = 0;
  i32 shelf = 0;
};

std::vector<NxMetaType*> ShelfDescriptions() {
  NxMetaPersClass* book = example::detail::NewClass("Book");
  example::detail::AddBasic(book, "number", Nx4B_T);
  example::detail::AddBasic(book, "shelf", Nx4B_T);
  return {book};
}

Schema ShelfSchema() {
  Schema schema{&ShelfSchemaName(), &ShelfDescriptions};
  schema.readAttributes = true;
  return schema;
}

NxFactoryTab* ShelfTable() {
  static NxFactoryTab table[] = {
      {&Book::Identifier(), &Book::Make, &Book::NxOffsets, nullptr, &Book::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Book), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

void RegisterShelfFactories(const Stamps& stamps) {
  NxFactoryTab* table = ShelfTable();
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&ShelfSchemaName(), table,
                             created.c_str(), modified.c_str());
}

// No task starts at the open, and none pauses between chunks; the index
// over the number starts switched off, so that the books stored first
// are missing from it until it is built.
// With `unique` the index takes each number once.
std::string ShelfSettings(bool unique = false) {
  return std::string("onlineIndexTaskDelay = -1\n"
                     "onlineIndexTaskChunkDelay = -1\n"
                     "[schemata\\shelf_dict\\classes\\Book]\n"
                     "useIndexes = byNumber\n"
                     "[schemata\\shelf_dict\\indexes\\byNumber]\n"
                     "members = number\n") +
         (unique ? "unique = true\n" : "") +
         "[databases\\crash_db\\indexes\\byNumber]\n"
         "disabled = 1\n";
}

// Two indexes over the number, both active from the start.
std::string TwoIndexSettings() {
  return "onlineIndexTaskDelay = -1\n"
         "[schemata\\shelf_dict\\classes\\Book]\n"
         "useIndexes = byNumber, byTwice\n"
         "[schemata\\shelf_dict\\indexes\\byNumber]\n"
         "members = number\n"
         "[schemata\\shelf_dict\\indexes\\byTwice]\n"
         "members = number\n";
}

// An index over the number and one over the shelf, both active from the
// start.
std::string TwoMemberSettings() {
  return "onlineIndexTaskDelay = -1\n"
         "onlineIndexTaskChunkDelay = -1\n"
         "[schemata\\shelf_dict\\classes\\Book]\n"
         "useIndexes = byNumber, byShelf\n"
         "[schemata\\shelf_dict\\indexes\\byNumber]\n"
         "members = number\n"
         "[schemata\\shelf_dict\\indexes\\byShelf]\n"
         "members = shelf\n";
}

// Records the tasks it is given and keeps them; nothing runs by itself.
class RecordingScheduler : public NxScheduler {
 public:
  struct Added {
    std::unique_ptr<NxTask> task;
    i64 startInSeconds;
    i64 intervalSeconds;
    u16 replace;
  };
  int AddTask(NxTask* task, const NxDateTime& start, const NxDateTime& interval,
              u16 replace) override {
    NxDateTime now;
    (void)now.Now();
    const i64 ahead = (start.Hour() - now.Hour()) * 3600 + (start.Minutes() - now.Minutes()) * 60 +
                      (start.Seconds() - now.Seconds());
    added.push_back(Added{std::unique_ptr<NxTask>(task), ahead, IntervalSeconds(interval), replace});
    return 0;
  }
  NxOnlineIndexTask* Task(size_t i = 0) {
    return i < added.size() ? dynamic_cast<NxOnlineIndexTask*>(added[i].task.get()) : nullptr;
  }
  std::vector<Added> added;
};

// The texts of the index action events of one administration.
class ActionTexts : public NxEventListener {
 public:
  void Notify(const NxEvent* event) override {
    if (event->GetType() == NX_EVENT_TYPE_INDEX_ACTION) {
      texts.emplace_back(event->GetMessageText() != nullptr ? event->GetMessageText() : "");
      codes.push_back(event->GetCode());
    }
  }
  std::vector<std::string> texts;
  std::vector<int> codes;
};

NxLocalAdmin* AdminOf(NxBase* base) { return dynamic_cast<NxLocalAdmin*>(base->GetAdmin()); }
NxLocalAdmin* AdminOf(Session& session) { return AdminOf(session.base()); }

NxDBIdxDescEntry* EntryOf(NxLocalAdmin* admin, const char* index) {
  NxDBIdxDescList* list = admin != nullptr ? admin->GetDBIdxDescList() : nullptr;
  for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
    NxDBIdxDescEntry* e = list->Element(i);
    if (e->classNumber == kBookClass && e->indexName.StrGet() != nullptr &&
        std::string(e->indexName.StrGet()) == index) {
      return e;
    }
  }
  return nullptr;
}

std::string StateName(u32 state) {
  NxString name;
  (void)NxDBIdxDescEntry::GetStateString(state, name);
  return name.StrGet() != nullptr ? name.StrGet() : "";
}

// Asks the administration to move the index to state, as a user would.
int Request(NxLocalAdmin* admin, u32 state, const char* index = "byNumber") {
  NxDBIdxDescEntry* present = EntryOf(admin, index);
  if (present == nullptr) return ERR_NX_NO_INDEX;
  NxDBIdxDescList wanted(1);
  NxDBIdxDescEntry copy(*present);
  copy.state = state;
  copy.kind &= ~NxDBIDXDESC_KIND_DISABLED;
  int rc = wanted.Insert(0, copy);
  if (rc >= 0) rc = admin->UpdateDBIdxDescList(wanted, 0);
  return rc;
}

// Stores books numbered first .. first + count - 1 in transactions of
// `batch` on the calling thread's transaction; their references go to
// refs when given.
int StoreBooks(NxBase* base, NxTransaction& txn, int first, int count, std::vector<NxRef>* refs = nullptr,
               int batch = 500) {
  for (int done = 0; done < count;) {
    int rc = txn.Begin();
    if (rc < 0) return rc;
    std::vector<Book*> books;
    for (int i = 0; i < batch && done < count; ++i, ++done) {
      auto* book = new Book();
      book->number = first + done;
      book->shelf = book->number;
      books.push_back(book);
      rc = book->Assign(base);
      if (rc >= 0) rc = book->Store();
      if (rc < 0) break;
    }
    if (rc >= 0) {
      rc = txn.Commit();
    } else {
      (void)txn.Abort();  // the store's error is the answer
    }
    for (Book* book : books) {
      NxRef ref;
      if (refs != nullptr && rc >= 0) refs->push_back(book->GetRef(ref));
      (void)book->Forget();  // stored
    }
    if (rc < 0) return rc;
  }
  return 0;
}

// The numbers the index holds, walked in its order; the walk's error in
// error.
std::multiset<i32> IndexedNumbers(NxBase* base, int& error, const char* index = "byNumber") {
  std::multiset<i32> numbers;
  example::ClassExtent byNumber(base, Book::Identifier());
  error = byNumber.SortByIndex(NxString(index), NxSORT_FORWARD);
  if (error < 0) return numbers;
  NxOnDemand cursor;
  int rc = byNumber.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    rc = cursor.Get(object);
    if (rc < 0) break;
    numbers.insert(static_cast<Book*>(object)->number);
    (void)cursor.Unget(object);  // read
    rc = byNumber.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  error = rc == ERR_NX_RANGE ? 0 : rc;
  return numbers;
}

// Steps the task as the scheduler's thread would until it finishes or
// limit steps were made: the number of steps.
int Drive(NxOnlineIndexTask* task, int limit) {
  if (task->State()->GetState() == NxTaskState::kNew) task->State()->SetState(NxTaskState::kRunning);
  int steps = 0;
  while (steps < limit && task->State()->GetState() != NxTaskState::kFinished) {
    (void)task->NextStep();
    ++steps;
  }
  return steps;
}

std::multiset<i32> Numbers(int first, int count) {
  std::multiset<i32> numbers;
  for (int i = 0; i < count; ++i) numbers.insert(first + i);
  return numbers;
}

std::string Describe(const std::multiset<i32>& got, const std::multiset<i32>& want) {
  std::string text = "index holds " + std::to_string(got.size()) + " keys, the model " +
                     std::to_string(want.size());
  int shown = 0;
  for (i32 n : want) {
    if (got.count(n) != 1 && shown++ < 5) text += "; key " + std::to_string(n) + " x" + std::to_string(got.count(n));
  }
  for (i32 n : got) {
    if (want.count(n) == 0 && shown++ < 10) text += "; extra key " + std::to_string(n);
  }
  return text;
}

class LocalOnlineIndex : public LocalSessionTest {
 protected:
  LocalOnlineIndex() : LocalSessionTest(ShelfSchema(), &RegisterShelfFactories, ShelfSettings()) {
    behaviour_ = NxTransactionByThread;
  }

  LocalOnlineIndex(Schema schema, void (*registerFactories)(const Stamps&), std::string settings)
      : LocalSessionTest(schema, registerFactories, std::move(settings)) {
    behaviour_ = NxTransactionByThread;
  }

  // Runs body with a recording scheduler in place of the database's and
  // the index action events collected; the tasks go before the session
  // closes.
  ChildEnd WithRecorder(const std::string& config,
                        const std::function<void(Lines&, Session&, RecordingScheduler&, ActionTexts&)>& body) {
    return InSession(config, [&](Lines& out, Session& session) {
      NxLocalAdmin* admin = AdminOf(session);
      if (!out.Check(admin != nullptr, "no local administration")) return;
      auto* recorder = new RecordingScheduler();
      admin->SetScheduler(recorder);
      auto* texts = new ActionTexts();
      out.Ok("RegisterListener", admin->GetOwnDispatcher()->RegisterListener(
                                     NxEVENT_ALL, NX_EVENT_TYPE_INDEX_ACTION, texts));
      body(out, session, *recorder, *texts);
      admin->SetScheduler(nullptr);
    });
  }
};

TEST_F(LocalOnlineIndex, ABuildCoversTheObjectsStoredBeforeItAndEndsActive) {
  constexpr int kBooks = 1500;
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                          ActionTexts& texts) {
    NxBase* base = session.base();
    NxLocalAdmin* admin = AdminOf(session);
    ThreadTransaction mine(base);
    if (!out.Ok("RegisterResource", mine.registered())) return;
    if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, kBooks))) return;
    NxDBIdxDescEntry* entry = EntryOf(admin, "byNumber");
    if (!out.Check(entry != nullptr, "no descriptor of byNumber")) return;
    out.Check(entry->state == NxDBIDXDESC_STATE_DISABLED, "the index starts " + StateName(entry->state));
    if (!out.Ok("Request deferred", Request(admin, NxDBIDXDESC_STATE_DEFERRED))) return;
    out.Result("tasks", static_cast<long>(recorder.added.size()));
    NxOnlineIndexTask* task = recorder.Task();
    if (!out.Check(task != nullptr, "no online index task")) return;
    out.Check(std::string(task->GetID().StrGet()) == "OLIX", "the task's id");
    out.Result("start", recorder.added[0].startInSeconds);
    out.Result("interval", recorder.added[0].intervalSeconds);
    out.Result("replace", recorder.added[0].replace);
    const int steps = Drive(task, 10 * kBooks);
    out.Result("steps", steps);
    out.Check(entry->state == NxDBIDXDESC_STATE_ACTIVE, "the index ends " + StateName(entry->state));
    int error = 0;
    const std::multiset<i32> got = IndexedNumbers(base, error);
    out.Ok("IndexedNumbers", error);
    out.Check(got == Numbers(1, kBooks), Describe(got, Numbers(1, kBooks)));
    const std::string wanted = "[OLIX] Index:byNumber of class Book completed with " + std::to_string(kBooks) +
                               " number of objects updated";
    bool reported = false;
    for (const std::string& t : texts.texts) reported = reported || t == wanted;
    std::string all;
    for (const std::string& t : texts.texts) all += "\n" + t;
    out.Check(reported, "no completion event; events:" + all);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("tasks"), 1) << end.text;
  EXPECT_EQ(end.Result("start"), 1);
  EXPECT_EQ(end.Result("interval"), 60);
  EXPECT_EQ(end.Result("replace"), 1);
  // One chunk of 100 per step and the step that meets the end.
  EXPECT_EQ(end.Result("steps"), kBooks / 100 + 1);
}

// Deletes the book of ref in a transaction of the calling thread's.
int DeleteBook(NxBase* base, NxTransaction& txn, const NxRef& ref) {
  int rc = txn.Begin();
  if (rc < 0) return rc;
  NxOnDemand on(txn.GetResource(base), ref);
  NxObject* object = nullptr;
  rc = on.Get(object);
  if (rc >= 0) rc = object->Delete();
  if (object != nullptr) (void)on.Unget(object);  // deleted or not, the link goes
  if (rc >= 0) return txn.Commit();
  (void)txn.Abort();  // the delete's error is the answer
  return rc;
}

TEST_F(LocalOnlineIndex, ABuildWhileAnotherThreadStoresAndDeletesLosesAndDoublesNoKey) {
  constexpr int kBooks = 20000;
  constexpr int kRounds = 400;
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                          ActionTexts&) {
    NxBase* base = session.base();
    NxLocalAdmin* admin = AdminOf(session);
    std::vector<NxRef> refs;
    {
      ThreadTransaction mine(base);
      if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, kBooks, &refs))) return;
    }
    if (!out.Ok("Request deferred", Request(admin, NxDBIDXDESC_STATE_DEFERRED))) return;
    NxOnlineIndexTask* task = recorder.Task();
    if (!out.Check(task != nullptr, "no online index task")) return;
    NxDBIdxDescEntry* entry = EntryOf(admin, "byNumber");

    // The model: the numbers of the live books.
    std::multiset<i32> live = Numbers(1, kBooks);
    std::atomic<bool> building{true};
    std::atomic<int> writerError{0};
    std::atomic<int> rounds{0};
    std::mutex turn;
    std::condition_variable roundDone;
    std::thread writer([&] {
      ThreadTransaction mine(base);
      std::mt19937 random(20261218);
      std::vector<std::pair<NxRef, i32>> mineStored;
      // Each round stores two books and deletes one old and, now and then,
      // one of its own; it goes on a little past the build's end.
      for (int round = 0; round < kRounds && writerError.load() == 0; ++round) {
        if (!building.load() && round % 50 == 0) break;
        std::vector<NxRef> made;
        const int first = 100000 + 2 * round;
        int rc = StoreBooks(base, mine.txn(), first, 2, &made, 2);
        if (rc >= 0) {
          for (size_t i = 0; i < made.size(); ++i) mineStored.emplace_back(made[i], first + static_cast<i32>(i));
          const size_t victim = random() % refs.size();
          if (refs[victim].IsValid()) {
            rc = DeleteBook(base, mine.txn(), refs[victim]);
            if (rc >= 0) {
              live.erase(live.find(static_cast<i32>(victim) + 1));
              refs[victim] = NxRef();
            }
          }
        }
        if (rc >= 0 && round % 3 == 0 && !mineStored.empty()) {
          const size_t own = random() % mineStored.size();
          rc = DeleteBook(base, mine.txn(), mineStored[own].first);
          if (rc >= 0) mineStored.erase(mineStored.begin() + static_cast<long>(own));
        }
        if (rc < 0) writerError.store(rc);
        {
          std::lock_guard<std::mutex> hold(turn);
          rounds.store(round + 1);
        }
        roundDone.notify_all();
      }
      for (const auto& kept : mineStored) live.insert(kept.second);
    });
    // Chunks follow each other without a pause, so the writer may not get
    // in by itself: every tenth step waits (bounded) for its next round.
    if (task->State()->GetState() == NxTaskState::kNew) task->State()->SetState(NxTaskState::kRunning);
    int steps = 0;
    while (steps < 100 * kBooks && task->State()->GetState() != NxTaskState::kFinished) {
      (void)task->NextStep();
      if (++steps % 10 == 0 && writerError.load() == 0 && rounds.load() < kRounds) {
        std::unique_lock<std::mutex> hold(turn);
        const int seen = rounds.load();
        (void)roundDone.wait_for(hold, std::chrono::seconds(30), [&] { return rounds.load() != seen; });
      }
    }
    const int roundsWhileBuilding = rounds.load();
    building.store(false);
    writer.join();
    out.Result("steps", steps);
    out.Result("rounds while building", roundsWhileBuilding);
    out.Result("rounds", rounds.load());
    out.Ok("the writer", writerError.load());
    out.Check(entry->state == NxDBIDXDESC_STATE_ACTIVE, "the index ends " + StateName(entry->state));
    ThreadTransaction reader(base);
    int error = 0;
    const std::multiset<i32> got = IndexedNumbers(base, error);
    out.Ok("IndexedNumbers", error);
    out.Check(got == live, Describe(got, live));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  // The writer's changes met the build under way, not only its end.
  EXPECT_GT(end.Result("rounds while building", 0), 0) << end.text;
}

// Where a build is killed: after the recovery log of the countDown-th
// commit from the open, or after a pause of some milliseconds.
struct KillCase {
  const char* name;
  int countDown;
  int afterMs;
};

class LocalOnlineIndexKilled : public LocalOnlineIndex, public ::testing::WithParamInterface<KillCase> {};

// The books of the extent whose ids the descriptor's first range still
// covers: the ones a resumed build has to visit.
long StillToVisit(NxBase* base, const NxDBIdxDescEntry& entry, ThreadTransaction& mine) {
  NxBucket* bucket = nullptr;
  if (base->GetNxMgr()->GetBucket(NxClassId(kBookClass, 0), bucket, 1) < 0 || bucket == nullptr) return -1;
  nx_extent::ExtentWalk walk(bucket, mine.txn().GetResource(base));
  if (walk.Error() < 0) return -1;
  long n = 0;
  NxRef ref;
  for (int rc = walk.Seek(0, NxSTART, ref); rc >= 0; rc = walk.Seek(1, NxCURRENT, ref)) {
    if ((ref.oid != entry.LowBound) >= 0 && (ref.oid != entry.HighBound) < 0) ++n;
  }
  return n;
}

TEST_P(LocalOnlineIndexKilled, AKilledBuildResumesFromItsRecordedIdsAndEndsComplete) {
  constexpr int kBooks = 3000;
  const KillCase& c = GetParam();
  ChildEnd stored = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler&, ActionTexts&) {
    ThreadTransaction mine(session.base());
    if (!out.Ok("StoreBooks", StoreBooks(session.base(), mine.txn(), 1, kBooks))) return;
    // Deferred and saved; the task the request makes is dropped unrun.
    out.Ok("Request deferred", Request(AdminOf(session), NxDBIDXDESC_STATE_DEFERRED));
  });
  ASSERT_EQ(stored.exitCode, 0) << stored.text;

  const std::string stop = c.countDown > 0 ? "CheckStopFlags=1\nStopAfterLogging=1\nStopCountDown=" +
                                                 std::to_string(c.countDown) + "\nKillProgram=kill -9 $PPID\n"
                                           : "";
  ChildEnd killed = WithRecorder(Config(stop), [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                                   ActionTexts&) {
    (void)AdminOf(session)->StartOnlineIndexTasks(1);
    NxOnlineIndexTask* task = recorder.Task();
    if (!out.Check(task != nullptr, "no online index task")) return;
    out.Result("began", 1);
    if (c.afterMs > 0) {
      std::thread([ms = c.afterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (void)::kill(getpid(), SIGKILL);
      }).detach();
    }
    out.Result("steps", Drive(task, 10 * kBooks));
  });
  ASSERT_EQ(killed.Result("began"), 1) << killed.text;

  ChildEnd resumed = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                               ActionTexts&) {
    NxBase* base = session.base();
    NxLocalAdmin* admin = AdminOf(session);
    NxDBIdxDescEntry* entry = EntryOf(admin, "byNumber");
    if (!out.Check(entry != nullptr, "no descriptor of byNumber")) return;
    out.Result("state at reopen", static_cast<long>(entry->state));
    ThreadTransaction mine(base);
    const long left = entry->state == NxDBIDXDESC_STATE_ACTIVE ? 0 : StillToVisit(base, *entry, mine);
    out.Result("left", left);
    (void)admin->StartOnlineIndexTasks(1);
    NxOnlineIndexTask* task = recorder.Task();
    long visited = 0;
    if (task != nullptr) {
      (void)Drive(task, 10 * kBooks);
      visited = task->GetOnlineState()->counter->visited;
    }
    out.Result("visited", visited);
    out.Check(entry->state == NxDBIDXDESC_STATE_ACTIVE, "the index ends " + StateName(entry->state));
    int error = 0;
    const std::multiset<i32> got = IndexedNumbers(base, error);
    out.Ok("IndexedNumbers", error);
    out.Check(got == Numbers(1, kBooks), Describe(got, Numbers(1, kBooks)));
  });
  EXPECT_EQ(resumed.exitCode, 0) << resumed.text;
  EXPECT_NE(resumed.Result("state at reopen"), static_cast<long>(NxDBIDXDESC_STATE_DEFECT));
  EXPECT_EQ(resumed.Result("visited"), resumed.Result("left")) << resumed.text;
  if (c.countDown > 0) {
    // Killed inside the build: the replayed chunks count, the rest is left.
    EXPECT_TRUE(killed.killed) << killed.text;
    EXPECT_LT(resumed.Result("left"), kBooks);
    EXPECT_GT(resumed.Result("left"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, LocalOnlineIndexKilled,
                         ::testing::Values(KillCase{"AfterLoggingFirst", 1, 0},
                                           KillCase{"AfterLoggingLater", 6, 0},
                                           KillCase{"Soon", 0, 60},
                                           KillCase{"Later", 0, 230}),
                         [](const ::testing::TestParamInfo<KillCase>& param) { return param.param.name; });

// ---- Starting and planning -------------------------------------------------

// Opens a database whose index waits deferred, in the given way, and asks
// for the tasks: the number of tasks the scheduler was given.
struct GateCase {
  const char* name;
  u16 openMode;
  NxTransactionBehavior behaviour;
  // What the child does to the open database before asking.
  enum Change { kNothing, kRunningMode, kEmptyList, kNegativeDelay } change;
  long tasks;
};

class LocalOnlineIndexGate : public LocalOnlineIndex, public ::testing::WithParamInterface<GateCase> {};

TEST_P(LocalOnlineIndexGate, OnlyAWritingBaseInNoRunningModeWithEntriesStartsATask) {
  const GateCase& c = GetParam();
  ChildEnd deferred = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler&, ActionTexts&) {
    ThreadTransaction mine(session.base());
    if (!out.Ok("StoreBooks", StoreBooks(session.base(), mine.txn(), 1, 10))) return;
    out.Ok("Request deferred", Request(AdminOf(session), NxDBIDXDESC_STATE_DEFERRED));
  });
  ASSERT_EQ(deferred.exitCode, 0) << deferred.text;
  openMode_ = c.openMode;
  behaviour_ = c.behaviour;
  ChildEnd asked = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                             ActionTexts&) {
    NxLocalAdmin* admin = AdminOf(session);
    int delay = 1;
    switch (c.change) {
      case GateCase::kRunningMode: session.base()->SetRunningMode(NxRM_REORG); break;
      case GateCase::kEmptyList: admin->GetDBIdxDescList()->Clear(); break;
      case GateCase::kNegativeDelay: delay = -1; break;
      case GateCase::kNothing: break;
    }
    out.Result("start", admin->StartOnlineIndexTasks(delay));
    out.Result("tasks", static_cast<long>(recorder.added.size()));
    if (c.change == GateCase::kRunningMode) session.base()->ResetRunningMode(NxRM_REORG);
  });
  EXPECT_EQ(asked.Result("start"), 0) << asked.text;
  EXPECT_EQ(asked.Result("tasks"), c.tasks) << asked.text;
}

INSTANTIATE_TEST_SUITE_P(
    Bases, LocalOnlineIndexGate,
    ::testing::Values(GateCase{"ReadWrite", NxOPEN_RW, NxTransactionByThread, GateCase::kNothing, 1},
                      GateCase{"ReadOnly", NxOPEN_READ, NxTransactionByThread, GateCase::kNothing, 0},
                      GateCase{"Exclusive", NxOPEN_EXCLUSIVE, NxTransactionByThread, GateCase::kNothing, 0},
                      GateCase{"ExclusiveSequential", NxOPEN_EXCLUSIVE_SEQUENTIAL, NxTransactionByThread,
                               GateCase::kNothing, 0},
                      GateCase{"TransactionsByBase", NxOPEN_RW, NxTransactionByBase, GateCase::kNothing, 0},
                      GateCase{"RunningMode", NxOPEN_RW, NxTransactionByThread, GateCase::kRunningMode, 0},
                      GateCase{"EmptyList", NxOPEN_RW, NxTransactionByThread, GateCase::kEmptyList, 0},
                      GateCase{"NegativeDelay", NxOPEN_RW, NxTransactionByThread, GateCase::kNegativeDelay, 0}),
    [](const ::testing::TestParamInfo<GateCase>& param) { return param.param.name; });

// A descriptor of Book outside the database's list, for planning alone.
NxDBIdxDescEntry MadeEntry(const char* index, u32 state) {
  NxDBIdxDescEntry entry;
  entry.classNumber = kBookClass;
  entry.indexName = NxString(index);
  entry.state = state;
  NxObjId end;
  end.L = 1000;
  entry.HighBound = end;
  return entry;
}

std::string JobNames(const NxOnlineIndexPlanTask* task) {
  std::string names = std::to_string(task->workMode) + ":";
  for (auto* job = task->FirstJob(); job != nullptr; job = static_cast<NxOnlineIndexJob*>(job->GetNext())) {
    names += std::string(" ") + job->entry->indexName.StrGet();
  }
  return names;
}

std::string Plan(const NxOnlineIndexState& state) {
  std::string plan;
  for (NxLinkedListItem* i = state.tasks.GetHead(); i != nullptr; i = i->GetNext()) {
    plan += (plan.empty() ? "" : " | ") + JobNames(static_cast<NxOnlineIndexPlanTask*>(i));
  }
  return plan;
}

TEST_F(LocalOnlineIndex, RebuildsArePlannedFirstDestructionsAloneAndRebuiltJobsFirstAfterThem) {
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler&, ActionTexts&) {
    NxLocalAdmin* admin = AdminOf(session);
    NxDBIdxDescEntry rebuild = MadeEntry("rebuilt", NxDBIDXDESC_STATE_REBUILD);
    NxDBIdxDescEntry deferred = MadeEntry("deferred", NxDBIDXDESC_STATE_DEFERRED);
    NxDBIdxDescEntry resumed = MadeEntry("resumed", NxDBIDXDESC_STATE_CONSTRUCTING);
    NxDBIdxDescEntry destruct = MadeEntry("dropped", NxDBIDXDESC_STATE_DESTRUCT);
    NxDBIdxDescEntry defect = MadeEntry("defect", NxDBIDXDESC_STATE_DEFECT);
    NxOnlineIndexState state(admin);
    for (NxDBIdxDescEntry* e : {&rebuild, &deferred, &resumed, &destruct, &defect}) (void)state.AddJob(e);
    out.Ok("BuildPlan", state.BuildPlan(NxTASK_WORK_CONSTRUCTION, nullptr));
    out.Check(Plan(state) == "2: rebuilt | 1: deferred resumed | 2: dropped", "planned " + Plan(state));
    out.Check(resumed.state == NxDBIDXDESC_STATE_DEFERRED, "a resumed build waits " + StateName(resumed.state));
    out.Check(!state.HasJobs(), "jobs left waiting");

    // The rebuild's tree is gone: it is built next, before anything else.
    NxOnlineIndexPlanTask* first = state.FirstTask();
    out.Ok("CompleteTask", first->CompleteTask());
    out.Check(rebuild.state == NxDBIDXDESC_STATE_DEFERRED, "after its destruction " + StateName(rebuild.state));
    (void)state.tasks.RemoveItem(first);
    out.Ok("BuildPlan again", state.BuildPlan(NxTASK_WORK_CONSTRUCTION, first));
    delete first;
    out.Check(Plan(state) == "1: deferred resumed rebuilt | 2: dropped", "re-planned " + Plan(state));

    // A walk that has begun takes no job that needs ids behind it.
    NxOnlineIndexState walking(admin);
    NxDBIdxDescEntry again = MadeEntry("again", NxDBIDXDESC_STATE_REBUILD);
    NxDBIdxDescEntry other = MadeEntry("other", NxDBIDXDESC_STATE_DEFERRED);
    (void)walking.AddJob(&again);
    (void)walking.AddJob(&other);
    ThreadTransaction mine(session.base());
    walking.resource = mine.txn().GetResource(session.base());
    out.Ok("BuildPlan walking", walking.BuildPlan(NxTASK_WORK_CONSTRUCTION, nullptr));
    NxOnlineIndexPlanTask* destruction = walking.FirstTask();
    auto* walk = static_cast<NxOnlineIndexPlanTask*>(static_cast<NxLinkedListItem*>(destruction)->GetNext());
    walk->resource = walking.resource;
    out.Ok("Init", walk->Init());
    (void)destruction->CompleteTask();
    (void)walking.tasks.RemoveItem(destruction);
    (void)walking.BuildPlan(NxTASK_WORK_CONSTRUCTION, destruction);
    delete destruction;
    out.Check(Plan(walking) == "1: again | 1: other", "beside a begun walk " + Plan(walking));
    walking.tasks.Clear();  // their cursors go before the transaction
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
}

class LocalOnlineIndexChunks : public LocalOnlineIndex {
 protected:
  void SetUp() override {
    LocalOnlineIndex::SetUp();
    chunks_ = Config("", "onlineIndexTaskAmount = 1\n");
  }
  std::string chunks_;
};

TEST_F(LocalOnlineIndexChunks, AChunkOfOneIsTakenAsTwoAndMinusOneMeansNoPause) {
  ChildEnd end = WithRecorder(chunks_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                          ActionTexts&) {
    out.Result("size", NxOnlineIndexTask::ChunkSize());
    out.Result("delay", NxOnlineIndexTask::ChunkDelay());
    ThreadTransaction mine(session.base());
    if (!out.Ok("StoreBooks", StoreBooks(session.base(), mine.txn(), 1, 10))) return;
    if (!out.Ok("Request deferred", Request(AdminOf(session), NxDBIDXDESC_STATE_DEFERRED))) return;
    NxOnlineIndexTask* task = recorder.Task();
    if (!out.Check(task != nullptr, "no online index task")) return;
    out.Result("steps", Drive(task, 100));
  });
  EXPECT_EQ(end.Result("size"), 2) << end.text;
  EXPECT_LT(end.Result("delay", 0), 0);
  // Five chunks of two and the step that meets the end.
  EXPECT_EQ(end.Result("steps"), 6);
}

TEST_F(LocalOnlineIndex, AfterTheApplicationClassesAreUpdatedTheBucketsAndIndexesServe) {
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                          ActionTexts&) {
    NxBase* base = session.base();
    ThreadTransaction mine(base);
    if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, 20))) return;
    if (!out.Ok("Request deferred", Request(AdminOf(session), NxDBIDXDESC_STATE_DEFERRED))) return;
    (void)Drive(recorder.Task(), 100);
    out.Result("update", session.dict()->UpdateApplicationClasses(base, ShelfTable()));
    if (!out.Ok("StoreBooks after", StoreBooks(base, mine.txn(), 21, 5))) return;
    int error = 0;
    const std::multiset<i32> got = IndexedNumbers(base, error);
    out.Ok("IndexedNumbers", error);
    out.Check(got == Numbers(1, 25), Describe(got, Numbers(1, 25)));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("update"), 0) << end.text;
}

// ---- Failures --------------------------------------------------------------

TEST_F(LocalOnlineIndex, AnObjectFailingWithACorruptOrDeletedRecordIsSkippedAndTheBuildGoesOn) {
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler&, ActionTexts& texts) {
    NxLocalAdmin* admin = AdminOf(session);
    for (int error : {ERR_NX_ALREADY_DELETED, ERR_NX_CHECKSUM_ERROR}) {
      NxDBIdxDescEntry entry = MadeEntry("skipping", NxDBIDXDESC_STATE_CONSTRUCTING);
      NxOnlineIndexState state(admin);
      (void)state.AddJob(&entry);
      (void)state.BuildPlan(NxTASK_WORK_CONSTRUCTION, nullptr);
      NxOnlineIndexPlanTask* task = state.FirstTask();
      (void)task->StartTask();
      NxObjId failing;
      failing.L = 40;
      NxRef at;
      at.oid = failing;
      (void)task->CompleteStep(at);
      texts.texts.clear();
      out.Ok("FailTask", task->FailTask(failing, 0, error));
      const std::string name = std::to_string(error);
      out.Check(entry.state == NxDBIDXDESC_STATE_CONSTRUCTING, name + ": the index is " + StateName(entry.state));
      out.Check(entry.LowBound.L == 41, name + ": the next id is " + std::to_string(entry.LowBound.L));
      out.Check(task->HasJobs(), name + ": the job left the walk");
      const std::string wanted = "[OLIX] Index:skipping of class Book failed with " + name + " on oid 0-40";
      out.Check(texts.texts.size() == 1 && texts.texts[0] == wanted,
                name + ": reported " + (texts.texts.empty() ? std::string("nothing") : texts.texts[0]));
    }
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
}

TEST_F(LocalOnlineIndex, DestroyingAnIndexDropsItsTreeAndSwitchesItOff) {
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                          ActionTexts& texts) {
    NxBase* base = session.base();
    NxLocalAdmin* admin = AdminOf(session);
    ThreadTransaction mine(base);
    if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, 50))) return;
    if (!out.Ok("Request deferred", Request(admin, NxDBIDXDESC_STATE_DEFERRED))) return;
    (void)Drive(recorder.Task(0), 100);
    int error = 0;
    out.Check(IndexedNumbers(base, error).size() == 50, "the built index misses books");
    if (!out.Ok("Request destruct", Request(admin, NxDBIDXDESC_STATE_DESTRUCT))) return;
    NxOnlineIndexTask* task = recorder.Task(1);
    if (!out.Check(task != nullptr, "no task for the destruction")) return;
    out.Result("steps", Drive(task, 100));
    NxDBIdxDescEntry* entry = EntryOf(admin, "byNumber");
    out.Result("state", static_cast<long>(entry->state));
    out.Result("deleted trees", task->GetOnlineState()->counter->deletedTrees);
    bool reported = false;
    for (const std::string& t : texts.texts) {
      reported = reported || t == "[OLIX] Index:byNumber of class Book destructed with 0 number of objects updated";
    }
    out.Check(reported, "no destruction event");
    (void)IndexedNumbers(base, error);
    out.Result("read", error);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("state"), static_cast<long>(NxDBIDXDESC_STATE_DISABLED)) << end.text;
  EXPECT_EQ(end.Result("deleted trees"), 1);
  EXPECT_LT(end.Result("read", 0), 0) << "a destroyed index still reads";
}

// Books numbered 1 .. books, with byNumber built over them and active;
// a database that has them already (a run before this one in the same
// test) is left as it is.
bool BuiltShelf(Lines& out, NxBase* base, RecordingScheduler& recorder, int books) {
  NxDBIdxDescEntry* entry = EntryOf(AdminOf(base), "byNumber");
  if (!out.Check(entry != nullptr, "no descriptor of byNumber")) return false;
  if (entry->state == NxDBIDXDESC_STATE_ACTIVE) return true;
  {
    ThreadTransaction mine(base);
    if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, books))) return false;
  }
  if (!out.Ok("Request deferred", Request(AdminOf(base), NxDBIDXDESC_STATE_DEFERRED))) return false;
  (void)Drive(recorder.Task(0), 10 * books);
  return out.Check(entry->state == NxDBIDXDESC_STATE_ACTIVE, "byNumber ends " + StateName(entry->state));
}

// A rebuild of byNumber that has run its first two chunks: the old tree
// destroyed, and a new one made in its place with the first chunk's books.
// REQUIRES: byNumber is active.
int RebuildTwoChunks(NxLocalAdmin* admin, RecordingScheduler& recorder) {
  const int rc = Request(admin, NxDBIDXDESC_STATE_REBUILD);
  if (rc < 0) return rc;
  NxOnlineIndexTask* task = recorder.Task(recorder.added.size() - 1);
  return task != nullptr && Drive(task, 2) == 2 ? 0 : ERR_NX_INTERNAL_ERROR;
}

// After the rebuild has run to its end, byNumber holds every book once.
void CheckRebuiltWhole(Lines& out, NxBase* base, RecordingScheduler& recorder, int books) {
  (void)Drive(recorder.Task(recorder.added.size() - 1), 10 * books);
  int error = 0;
  const std::multiset<i32> got = IndexedNumbers(base, error);
  out.Ok("IndexedNumbers after the rebuild", error);
  out.Check(got == Numbers(1, books), Describe(got, Numbers(1, books)));
}

// Walks byNumber in its order, ten steps, then lets a rebuild run its
// first two chunks and steps on. A walk holds no lock between its steps:
// the online task's chunks run there. The walk's answer; the books read.
int WalkAcrossARebuild(Lines& out, NxBase* base, RecordingScheduler& recorder, long& read) {
  ThreadTransaction mine(base);
  example::ClassExtent byNumber(base, Book::Identifier());
  int rc = byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD);
  if (rc < 0) return rc;
  NxOnDemand cursor;
  rc = byNumber.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  for (; rc == 0; rc = byNumber.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) {
    if (++read == 10 && !out.Ok("RebuildTwoChunks", RebuildTwoChunks(AdminOf(base), recorder))) break;
  }
  return rc;
}

// The application's progress callback: its first report of `from` percent
// or more lets the thread that waits in WaitForReport go on, and returns
// only once that thread waits for the database's lock, so that it gets the
// lock at the query's next yield (from 100: the first yield after the
// reporting walk ended).
class FirstReportWaitsForAWriter : public NxActionCallback {
 public:
  explicit FirstReportWaitsForAWriter(int from = 0) : from_(from) {}
  int ActionStarting() override { return 0; }
  int ActionPending(int value) override {
    if (value < from_ || reported_.exchange(true)) return 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      started_ = true;
    }
    changed_.notify_all();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (NxLockWaitingThreads() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return 0;
  }
  int ActionTerminated() override { return 0; }
  bool WaitForReport() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return started_; });
  }

 private:
  const int from_;
  std::atomic<bool> reported_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
};

// The reports of a query whose hits are found while its result is read
// (plan filters report no progress while they walk): the n-th hit the
// plan's run delivers is report n to the callback set here.
std::atomic<FirstReportWaitsForAWriter*> gHitReports{nullptr};
std::atomic<int> gHitsDelivered{0};

void ReportDeliveredHit(NxQPRunEvent event, const NxRef&) {
  if (event != NxQPRunEvent::kHitDelivered) return;
  if (FirstReportWaitsForAWriter* to = gHitReports.load()) (void)to->ActionPending(++gHitsDelivered);
}

// Runs the query that `write` makes on another thread, while this one
// runs `change` under the base's writer lock at the query walk's first
// yield (a walk lets writers in every so many entries, the first time at
// its first entry): all of a change in one yield, as the task's chunks run
// when they follow each other at once. The query's answer; the books found.
// `className` and `extentOf` name the queried class; `reportedFrom`, the
// report from which the change waits for the next yield; with `byHits`
// the reports count the hits delivered instead of the progress, and the
// change may come once the query's lock is free: after the query.
int QueryAcross(Lines& out, NxBase* base, const std::function<int(NxGenericQuery&)>& write,
                const std::function<void()>& change, long& read, const char* className = "Book",
                const NxClassIdentifier& extentOf = Book::Identifier(), int reportedFrom = 0,
                bool byHits = false) {
  FirstReportWaitsForAWriter progress(reportedFrom);
  NxQPRunHook before = nullptr;
  if (byHits) {
    gHitsDelivered = 0;
    gHitReports = &progress;
    before = NxSetQPRunHook(&ReportDeliveredHit);
  } else {
    base->GetThisExcMgr()->SetActionCallback(&progress);
  }
  int queried = 1;
  std::atomic<bool> ended{false};
  std::vector<NxRef> found;
  std::thread querying([&] {
    ThreadTransaction mine(base);
    NxGenericQuery query(base, NxString(className), NxPREFIX);
    int rc = write(query);
    example::ClassExtent extent(base, extentOf);
    if (rc >= 0) rc = NxQueryExtentRefs(extent, query, found);
    queried = rc;
    ended.store(true);
  });
  if (out.Check(progress.WaitForReport(), "the query reported no progress")) {
    NxThreadMgr* threads = base->GetThreadMgr();
    (void)threads->BeginWriter("QueryAcross", 0, nullptr, nullptr);
    out.Check(byHits || !ended.load(), "the query ended before the change");
    change();
    (void)threads->EndWriter("QueryAcross", 0, nullptr);
  }
  querying.join();
  if (byHits) {
    (void)NxSetQPRunHook(before);
    gHitReports = nullptr;
  } else {
    base->GetThisExcMgr()->SetActionCallback(nullptr);
  }
  read = static_cast<long>(found.size());
  return queried;
}

// The query `member` >= lowest.
int AtLeast(NxGenericQuery& query, const char* member, i32 lowest) {
  const int rc = query.SetMember(NxString(member));
  return rc < 0 ? rc : query.SetValue(Nx4B_T, 1, &lowest, NxCMP_GTE, 1, 0);
}

// Queries the books numbered 0 and up over byNumber while a rebuild runs
// its first two chunks in the query's first yield.
int QueryAcrossARebuild(Lines& out, NxBase* base, RecordingScheduler& recorder, long& read) {
  return QueryAcross(
      out, base, [](NxGenericQuery& query) { return AtLeast(query, "number", 0); },
      [&] { out.Ok("RebuildTwoChunks", RebuildTwoChunks(AdminOf(base), recorder)); }, read);
}

// An index destroyed under a reader and made anew in its place (a rebuild's
// first two chunks) is not read on in the new tree as if it were the old
// one: the reader is told the index is gone, with nothing of the new
// tree's entries read.
TEST_F(LocalOnlineIndex, AReaderWhoseIndexIsRebuiltUnderItIsToldTheIndexIsGone) {
  constexpr int kBooks = 1500;
  struct Case {
    const char* name;
    int (*read)(Lines&, NxBase*, RecordingScheduler&, long&);
    long readBefore;  // what the reader took from the old tree
  };
  const Case cases[] = {
      {"a walk in the index's order", &WalkAcrossARebuild, 10},
      {"a query over the index", &QueryAcrossARebuild, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                            ActionTexts&) {
      if (!BuiltShelf(out, session.base(), recorder, kBooks)) return;
      long read = 0;
      out.Result("answer", c.read(out, session.base(), recorder, read));
      out.Result("read", read);
      CheckRebuiltWhole(out, session.base(), recorder, kBooks);
    });
    EXPECT_EQ(end.exitCode, 0) << end.text;
    EXPECT_EQ(end.Result("answer"), ERR_NX_NO_INDEX) << end.text;
    EXPECT_EQ(end.Result("read"), c.readBefore);
  }
}

// A query over the books' two indexes: an OR of the shelf's and the
// number's condition, a plan of two nodes.
using TwoNodeQuery = int (*)(NxGenericQuery&);

// The books on shelf 1 and up or numbered 1 and up.
int OnAShelfOrNumbered(NxGenericQuery& query) {
  int rc = query.SetBoolOp(NxOR);
  if (rc >= 0) rc = AtLeast(query, "shelf", 1);
  return rc < 0 ? rc : AtLeast(query, "number", 1);
}

// Books on shelves, an index over the number and one over the shelf; each
// test its own database.
class LocalOnlineIndexTwoMembers : public LocalOnlineIndex {
 protected:
  LocalOnlineIndexTwoMembers() { settings_ = TwoMemberSettings(); }

  // Stores the books, then queries them over both indexes while `index`
  // changes (QueryAcrossAChange), and expects the query to be told the
  // index is gone, with none of the books; stateAfter: the index's state
  // after the query.
  void ExpectToldTheIndexIsGone(const char* index, u32 state, int chunks, u32 stateAfter,
                                TwoNodeQuery write = &OnAShelfOrNumbered, bool reuseSpecAddress = false);
};

// The spec the bucket of the books (or volumes) holds for `index` now
// (none is opened for the question), or null.
const NxIndexSpec* HeldSpec(NxBase* base, const char* index) {
  NxBucket* bucket = nullptr;
  if (base->GetNxMgr()->GetBucket(NxClassId(kBookClass, 0), bucket, 1) < 0) return nullptr;
  auto* local = dynamic_cast<NxLocalBucket*>(bucket);
  NxBkIdxSpecEntry* entry = nullptr;
  return local != nullptr ? local->GetIndexSpecByName(NxString(index), entry, 0, 0) : nullptr;
}

// For a change of `index` made under the base's writer lock: every spec
// of the index freed at the address of the one held now is given back to
// the next spec made (ReuseAddress), until Same tells whether the
// index's spec after the change is at that address.
class SpecAtTheOldAddress {
 public:
  SpecAtTheOldAddress(Lines& out, NxBase* base, const char* index) : base_(base), index_(index) {
    old_ = HeldSpec(base, index);
    out.Check(old_ != nullptr, std::string("the bucket holds no spec of ") + index);
    nxtest::ReuseAddress(old_);
  }
  SpecAtTheOldAddress(const SpecAtTheOldAddress&) = delete;
  SpecAtTheOldAddress& operator=(const SpecAtTheOldAddress&) = delete;
  ~SpecAtTheOldAddress() { (void)nxtest::AddressWasReused(); }

  long Same() {
    const bool reused = nxtest::AddressWasReused();
    return reused && old_ != nullptr && HeldSpec(base_, index_) == old_ ? 1 : 0;
  }

 private:
  NxBase* base_;
  const char* index_;
  const NxIndexSpec* old_ = nullptr;
};

// Queries the books by `write` on another thread, while this one asks for
// `state` of `index` at the query walk's first yield and runs `chunks` of
// its task there; with `reuseSpecAddress` the new tree's spec takes the
// old one's address (SpecAtTheOldAddress: result "same address"). The
// query's answer; the books found.
int QueryAcrossAChange(Lines& out, NxBase* base, RecordingScheduler& recorder, const char* index, u32 state,
                       int chunks, long& read, TwoNodeQuery write = &OnAShelfOrNumbered,
                       bool reuseSpecAddress = false) {
  auto change = [&] {
    std::unique_ptr<SpecAtTheOldAddress> reuse;
    if (reuseSpecAddress) reuse = std::make_unique<SpecAtTheOldAddress>(out, base, index);
    const int rc = Request(AdminOf(base), state, index);
    NxOnlineIndexTask* task = rc >= 0 ? recorder.Task(recorder.added.size() - 1) : nullptr;
    if (task != nullptr) (void)Drive(task, chunks);
    out.Ok(("Request " + StateName(state)).c_str(), rc);
    out.Check(task != nullptr, "no task for " + StateName(state));
    if (reuse != nullptr) out.Result("same address", reuse->Same());
  };
  return QueryAcross(out, base, write, change, read);
}

void LocalOnlineIndexTwoMembers::ExpectToldTheIndexIsGone(const char* index, u32 state, int chunks,
                                                          u32 stateAfter, TwoNodeQuery write,
                                                          bool reuseSpecAddress) {
  constexpr int kBooks = 1500;
  const ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                                ActionTexts&) {
    NxBase* base = session.base();
    {
      ThreadTransaction mine(base);
      if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, kBooks))) return;
    }
    long read = 0;
    out.Result("answer",
               QueryAcrossAChange(out, base, recorder, index, state, chunks, read, write, reuseSpecAddress));
    out.Result("read", read);
    out.Result("state", static_cast<long>(EntryOf(AdminOf(base), index)->state));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("state"), static_cast<long>(stateAfter)) << end.text;
  EXPECT_EQ(end.Result("answer"), ERR_NX_NO_INDEX) << end.text;
  EXPECT_EQ(end.Result("read"), 0);
  if (reuseSpecAddress) {
    EXPECT_EQ(end.Result("same address"), 1) << "the new spec came elsewhere\n" << end.text;
  }
}

// A query whose plan walks one index and then the other is told the index
// is gone when either of them is destroyed, or made anew, while it runs:
// the node that comes to such an index neither reads what it took at
// planning nor goes on in the new tree. The plan walks the shelf's index
// first.
TEST_F(LocalOnlineIndexTwoMembers, AQueryIsToldWhenTheIndexItWalksIsDestroyed) {
  ExpectToldTheIndexIsGone("byShelf", NxDBIDXDESC_STATE_DESTRUCT, 100, NxDBIDXDESC_STATE_DISABLED);
}

TEST_F(LocalOnlineIndexTwoMembers, AQueryIsToldWhenTheIndexOfItsNextNodeIsDestroyed) {
  ExpectToldTheIndexIsGone("byNumber", NxDBIDXDESC_STATE_DESTRUCT, 100, NxDBIDXDESC_STATE_DISABLED);
}

// The first two chunks of a rebuild: the old tree destroyed, a new one
// made in its place with the first chunk's books.
TEST_F(LocalOnlineIndexTwoMembers, AQueryIsToldWhenTheIndexOfItsNextNodeIsMadeAnew) {
  ExpectToldTheIndexIsGone("byNumber", NxDBIDXDESC_STATE_REBUILD, 2, NxDBIDXDESC_STATE_CONSTRUCTING);
}

// The same where the new tree's spec takes the address the old one was
// freed from, as the system's allocator may give a freed block back at
// once: the node does not take the new tree for the one it planned with.
// The shelf's node finds the books from shelf 1000 up, the number's node
// those numbered up to 999: the books the first two chunks put into the
// new tree are fewer.
TEST_F(LocalOnlineIndexTwoMembers, AQueryIsToldWhenTheIndexOfItsNextNodeIsMadeAnewAtTheSameAddress) {
  auto write = [](NxGenericQuery& query) {
    int rc = query.SetBoolOp(NxOR);
    if (rc >= 0) rc = AtLeast(query, "shelf", 1000);
    if (rc >= 0) rc = query.SetMember(NxString("number"));
    const i32 highest = 999;
    return rc < 0 ? rc : query.SetValue(Nx4B_T, 1, &highest, NxCMP_LTE, 1, 0);
  };
  ExpectToldTheIndexIsGone("byNumber", NxDBIDXDESC_STATE_REBUILD, 2, NxDBIDXDESC_STATE_CONSTRUCTING, write, true);
}

// Volumes in a series: each refers to the next one, the volume of the
// number counted from the other end (volume 1 to volume 1500, and so on),
// so that the volumes of the first numbers are referred to by the last
// ones stored.
inline const NxString& SeriesSchemaName() {
  static const NxString name("series_dict");
  return name;
}

class Volume : public NxObject {
 public:
  Volume() = default;
  Volume(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kBookClass, &SeriesSchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    return index == 0   ? example::OffsetOf(&Volume::number)
           : index == 1 ? example::OffsetOf(&Volume::next)
                        : 0xFFFFFFFFu;
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Volume(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Volume*>(object); }
  i32 number = 0;
  NxOnDemand next;
};

std::vector<NxMetaType*> SeriesDescriptions() {
  NxMetaPersClass* volume = example::detail::NewClass("Volume");
  example::detail::AddBasic(volume, "number", Nx4B_T);
  example::detail::AddMember<NxOnDemandMember>(volume, "next", "VolumeOnDemand");
  auto* ref = new NxMetaOnDemand();
  ref->SetTypeName(NxString("VolumeOnDemand"));
  NxString linked("Volume");
  ref->SetLinkName(linked);
  return {volume, ref};
}

Schema SeriesSchema() {
  Schema schema{&SeriesSchemaName(), &SeriesDescriptions};
  schema.readAttributes = true;
  return schema;
}

void RegisterSeriesFactories(const Stamps& stamps) {
  static NxFactoryTab table[] = {
      {&Volume::Identifier(), &Volume::Make, &Volume::NxOffsets, nullptr, &Volume::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Volume), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&SeriesSchemaName(), table, created.c_str(), modified.c_str());
}

// An index over the number and one over the reference, both active from
// the start.
std::string SeriesSettings() {
  return "onlineIndexTaskDelay = -1\n"
         "onlineIndexTaskChunkDelay = -1\n"
         "[schemata\\series_dict\\classes\\Volume]\n"
         "useIndexes = byNumber, byNext\n"
         "[schemata\\series_dict\\indexes\\byNumber]\n"
         "members = number\n"
         "[schemata\\series_dict\\indexes\\byNext]\n"
         "members = next\n";
}

// Stores `count` volumes numbered from 1 and makes each refer to its
// next one, in one transaction.
int StoreSeries(NxBase* base, NxTransaction& txn, int count) {
  std::vector<Volume*> volumes;
  int rc = txn.Begin();
  for (int i = 0; i < count && rc >= 0; ++i) {
    auto* volume = new Volume();
    volume->number = i + 1;
    volumes.push_back(volume);
    rc = volume->Assign(base);
    if (rc >= 0) rc = volume->Store();
  }
  for (int i = 0; i < count && rc >= 0; ++i) {
    volumes[static_cast<size_t>(i)]->next = volumes[static_cast<size_t>(count - 1 - i)];
    rc = volumes[static_cast<size_t>(i)]->Store();
  }
  if (rc >= 0) {
    rc = txn.Commit();
  } else {
    (void)txn.Abort();  // the first failure is the answer
  }
  for (Volume* volume : volumes) (void)volume->Forget();
  return rc;
}

// A query through a reference: the volumes whose next volume is numbered
// 1 and up, each looked up in the index over the reference for every
// volume the inner query delivers, after that query ran. Each case its
// own database.
class LocalOnlineIndexSeries : public LocalOnlineIndex {
 protected:
  explicit LocalOnlineIndexSeries(const std::string& settings = "")
      : LocalOnlineIndex(SeriesSchema(), &RegisterSeriesFactories, settings + SeriesSettings()) {}

  // Stores the series, then queries it while the index over the reference
  // is moved to `state`, `chunks` of its task run in a yield of the query:
  // the first after a report of `reportedFrom` percent (0: the inner
  // query's first yield; with `byHits` the `reportedFrom`-th hit
  // delivered), or `passOver` yields later. The query's answer, the
  // volumes it found and the index's state after it as results.
  // With reuseSpecAddress_ the spec of the new tree comes at the address
  // the old one was freed from, when the change makes it: result "same
  // address" tells whether it did.
  ChildEnd QueryWhileTheIndexChanges(u32 state, int chunks, int reportedFrom, int passOver, bool byHits = false);
  // The same, expecting the query to be told the index is gone.
  void ExpectToldTheIndexIsGone(u32 state, int chunks, int reportedFrom = 0, int passOver = 0);

  bool reuseSpecAddress_ = false;
};

ChildEnd LocalOnlineIndexSeries::QueryWhileTheIndexChanges(u32 state, int chunks, int reportedFrom, int passOver,
                                                           bool byHits) {
  return WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder, ActionTexts&) {
    NxBase* base = session.base();
    {
      ThreadTransaction mine(base);
      if (!out.Ok("StoreSeries", StoreSeries(base, mine.txn(), 1500))) return;
    }
    std::unique_ptr<NxGenericQuery> inner;
    auto write = [&](NxGenericQuery& query) {
      inner = std::make_unique<NxGenericQuery>(base, NxString("Volume"));
      const int rc = AtLeast(*inner, "number", 1);
      return rc < 0 ? rc : query.Set(NxString("next"), inner.get(), 1, 0);
    };
    auto change = [&] {
      NxThreadMgr* threads = base->GetThreadMgr();
      for (int i = 0; i < passOver; ++i) {
        // Once the query waits for its lock, it takes it (it waits no more)
        // and runs on to its next yield, where the writer gets the lock
        // again.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (NxLockWaitingThreads() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        (void)threads->EndWriter("PassOver", 0, nullptr);
        while (NxLockWaitingThreads() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        (void)threads->BeginWriter("PassOver", 0, nullptr, nullptr);
      }
      std::unique_ptr<SpecAtTheOldAddress> reuse;
      if (reuseSpecAddress_) reuse = std::make_unique<SpecAtTheOldAddress>(out, base, "byNext");
      const int rc = Request(AdminOf(base), state, "byNext");
      NxOnlineIndexTask* task = rc >= 0 ? recorder.Task(recorder.added.size() - 1) : nullptr;
      if (task != nullptr) (void)Drive(task, chunks);
      out.Ok(("Request " + StateName(state)).c_str(), rc);
      if (reuse != nullptr) out.Result("same address", reuse->Same());
    };
    long read = 0;
    out.Result("answer",
               QueryAcross(out, base, write, change, read, "Volume", Volume::Identifier(), reportedFrom, byHits));
    out.Result("read", read);
    const NxDBIdxDescEntry* entry = EntryOf(AdminOf(base), "byNext");
    out.Result("state", entry != nullptr ? static_cast<long>(entry->state) : -1);
  });
}

void LocalOnlineIndexSeries::ExpectToldTheIndexIsGone(u32 state, int chunks, int reportedFrom, int passOver) {
  const ChildEnd end = QueryWhileTheIndexChanges(state, chunks, reportedFrom, passOver);
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("answer"), ERR_NX_NO_INDEX) << end.text;
  EXPECT_EQ(end.Result("read"), 0) << end.text;
}

// The look-ups after the inner query's walk are not made in what the
// plan took before the index went, nor in a new tree as if it were the
// old one.
TEST_F(LocalOnlineIndexSeries, AQueryThroughAReferenceIsToldWhenTheReferencesIndexIsDestroyed) {
  ExpectToldTheIndexIsGone(NxDBIDXDESC_STATE_DESTRUCT, 100);
}

TEST_F(LocalOnlineIndexSeries, AQueryThroughAReferenceIsToldWhenTheReferencesIndexIsMadeAnew) {
  ExpectToldTheIndexIsGone(NxDBIDXDESC_STATE_REBUILD, 2);
}

// The inner query's walk lets writers in at its first entry only, and the
// look-ups let them in after each volume: the change comes between two
// look-ups, after the first found its entries in the index the plan took.
class LocalOnlineIndexSeriesLookUps : public LocalOnlineIndexSeries {
 protected:
  LocalOnlineIndexSeriesLookUps()
      : LocalOnlineIndexSeries("filteredSeekConcurrency = 1000000\nsubRefQueryConcurrency = 1\n") {}
};

// The look-ups that follow are made neither in the freed index nor in a
// new tree as if it were the old one (whole: the rebuild's every chunk).
TEST_F(LocalOnlineIndexSeriesLookUps, LookUpsAfterTheReferencesIndexIsDestroyedAreToldItIsGone) {
  ExpectToldTheIndexIsGone(NxDBIDXDESC_STATE_DESTRUCT, 100, 20, 1);
}

TEST_F(LocalOnlineIndexSeriesLookUps, LookUpsAfterTheReferencesIndexIsMadeAnewAreToldItIsGone) {
  ExpectToldTheIndexIsGone(NxDBIDXDESC_STATE_REBUILD, 100, 20, 1);
}

// The first two chunks only: the new tree in place is not complete yet.
TEST_F(LocalOnlineIndexSeriesLookUps, LookUpsAfterTheReferencesIndexIsBeingMadeAnewAreToldItIsGone) {
  ExpectToldTheIndexIsGone(NxDBIDXDESC_STATE_REBUILD, 2, 20, 1);
}

// The same where the new tree's spec takes the address the old one was
// freed from, as the system's allocator may give a freed block back at
// once: the node does not take the new tree for the one it planned with
// because the address matches. The rebuild's first two chunks (a tree
// still being made) and all of them.
class LocalOnlineIndexSeriesReusedSpec : public LocalOnlineIndexSeriesLookUps,
                                         public ::testing::WithParamInterface<int> {
 protected:
  LocalOnlineIndexSeriesReusedSpec() { reuseSpecAddress_ = true; }
};

TEST_P(LocalOnlineIndexSeriesReusedSpec, LookUpsInATreeMadeAnewAtTheOldSpecsAddressAreToldItIsGone) {
  const ChildEnd end = QueryWhileTheIndexChanges(NxDBIDXDESC_STATE_REBUILD, GetParam(), 20, 1);
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("same address"), 1) << "the new spec came elsewhere\n" << end.text;
  EXPECT_EQ(end.Result("answer"), ERR_NX_NO_INDEX) << end.text;
  EXPECT_EQ(end.Result("read"), 0) << end.text;
}

INSTANTIATE_TEST_SUITE_P(RebuildChunks, LocalOnlineIndexSeriesReusedSpec, ::testing::Values(2, 100));

// With plan filters the look-ups are made while the result is read: each
// volume the inner query's filtered walk finds is looked up in the index
// over the reference as the query's run delivers the hits. A destroy or
// rebuild of that index asked for while they run, at the first hit or a
// later one, gets the database's lock once the look-ups let it in: the
// query is then told the index is gone, with nothing delivered, or the
// change waited for the whole run and the answer is whole. Never a
// look-up in a freed index or in a new tree as if it were the old one
// (part of the answer, another fault, a read of freed memory).
struct FilteredLookUpCase {
  const char* name;
  u32 state;
  int chunks;    // of the index's task, in the one yield
  int afterHit;  // the hit delivered at which the change is asked for
  u32 stateAfter;
};

class LocalOnlineIndexSeriesFilteredLookUps : public LocalOnlineIndexSeries,
                                              public ::testing::WithParamInterface<FilteredLookUpCase> {
 protected:
  LocalOnlineIndexSeriesFilteredLookUps()
      : LocalOnlineIndexSeries("queryTry2Filter = 1\nfilteredSeekConcurrency = 1\n") {}
};

TEST_P(LocalOnlineIndexSeriesFilteredLookUps, LookUpsAreNotMadeInAnIndexThatWent) {
  const FilteredLookUpCase& c = GetParam();
  const ChildEnd end = QueryWhileTheIndexChanges(c.state, c.chunks, c.afterHit, 0, true);
  EXPECT_EQ(end.exitCode, 0) << end.text;
  const long answer = end.Result("answer");
  const long read = end.Result("read");
  EXPECT_TRUE((answer == ERR_NX_NO_INDEX && read == 0) || (answer == 0 && read == 1500))
      << "answer " << answer << ", " << read << " volumes\n" << end.text;
  EXPECT_EQ(end.Result("state"), static_cast<long>(c.stateAfter)) << end.text;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LocalOnlineIndexSeriesFilteredLookUps,
    ::testing::Values(
        FilteredLookUpCase{"DestroyedAtTheFirstHit", NxDBIDXDESC_STATE_DESTRUCT, 100, 1, NxDBIDXDESC_STATE_DISABLED},
        FilteredLookUpCase{"MadeAnewAtTheFirstHit", NxDBIDXDESC_STATE_REBUILD, 100, 1, NxDBIDXDESC_STATE_ACTIVE},
        FilteredLookUpCase{"BeingMadeAnewLater", NxDBIDXDESC_STATE_REBUILD, 2, 20, NxDBIDXDESC_STATE_CONSTRUCTING}),
    [](const ::testing::TestParamInfo<FilteredLookUpCase>& row) { return std::string(row.param.name); });

// The kernel at concurrency level 4: one section for the whole process,
// and none of the base's locks taken.
class LocalOnlineIndexOneSection : public LocalOnlineIndex {
 protected:
  LocalOnlineIndexOneSection() { concurrencyLevel_ = 4; }
};

// Nothing of the base keeps a task's chunks on the scheduler's thread apart
// from the application's calls there: the request is kept, no task runs.
TEST_F(LocalOnlineIndexOneSection, ARequestedBuildQueuesNoTaskWhereTheBaseTakesNoLock) {
  ChildEnd end = WithRecorder(config_, [&](Lines& out, Session& session, RecordingScheduler& recorder,
                                          ActionTexts&) {
    NxBase* base = session.base();
    if (!out.Check(NxRoot::ThreadMgr()->HasOneCS(), "the kernel runs at another level")) return;
    {
      ThreadTransaction mine(base);
      if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, 50))) return;
    }
    out.Ok("Request deferred", Request(AdminOf(session), NxDBIDXDESC_STATE_DEFERRED));
    out.Result("tasks", static_cast<long>(recorder.added.size()));
    out.Result("state", static_cast<long>(EntryOf(AdminOf(session), "byNumber")->state));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("tasks"), 0) << end.text;
  EXPECT_EQ(end.Result("state"), static_cast<long>(NxDBIDXDESC_STATE_DEFERRED));
}

// The index over the number is unique: two books of one number cannot
// both be in it.
class LocalOnlineIndexUnique : public LocalSessionTest {
 protected:
  LocalOnlineIndexUnique() : LocalSessionTest(ShelfSchema(), &RegisterShelfFactories, ShelfSettings(true)) {
    behaviour_ = NxTransactionByThread;
  }
};

TEST_F(LocalOnlineIndexUnique, ABuildThatMeetsADuplicateKeyEndsDefectAndSaysWhere) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    NxLocalAdmin* admin = AdminOf(session);
    auto* recorder = new RecordingScheduler();
    admin->SetScheduler(recorder);
    auto* texts = new ActionTexts();
    (void)admin->GetOwnDispatcher()->RegisterListener(NxEVENT_ALL, NX_EVENT_TYPE_INDEX_ACTION, texts);
    {
      ThreadTransaction mine(base);
      std::vector<NxRef> refs;
      if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), 1, 30, &refs)) ||
          !out.Ok("StoreBooks again", StoreBooks(base, mine.txn(), 20, 1, &refs))) {
        return;
      }
      if (out.Ok("Request deferred", Request(admin, NxDBIDXDESC_STATE_DEFERRED))) {
        (void)Drive(recorder->Task(), 100);
      }
      NxDBIdxDescEntry* entry = EntryOf(admin, "byNumber");
      out.Result("state", static_cast<long>(entry->state));
      NxString oid;
      (void)refs.back().oid.PrintToNxString(oid, "%H-%L");
      const std::string wanted = std::string("[OLIX] Index:byNumber of class Book failed with ") +
                                 std::to_string(ERR_NX_DUPLICATE_KEY) + " on oid " + oid.StrGet();
      bool reported = false;
      std::string all;
      for (const std::string& t : texts->texts) {
        reported = reported || t == wanted;
        all += "\n" + t;
      }
      out.Check(reported, "wanted " + wanted + "; reported:" + all);
    }
    admin->SetScheduler(nullptr);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("state"), static_cast<long>(NxDBIDXDESC_STATE_DEFECT)) << end.text;
}

// Whether the book of ref can still be loaded: 0, or the load's error.
int Loads(NxBase* base, NxTransaction& txn, const NxRef& ref) {
  NxOnDemand on(txn.GetResource(base), ref);
  NxObject* object = nullptr;
  const int rc = on.Get(object);
  if (object != nullptr) (void)on.Unget(object);  // read
  return rc < 0 ? rc : 0;
}

TEST_F(LocalOnlineIndexUnique, AnUpdateDeletesAnObjectANewUniqueIndexRefusesOnlyWhenAskedTo) {
  for (bool force : {false, true}) {
    ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      NxLocalAdmin* admin = AdminOf(session);
      ThreadTransaction mine(base);
      // Each run its own number: the runs share the database.
      const int number = force ? 8 : 7;
      std::vector<NxRef> refs;
      if (!out.Ok("StoreBooks", StoreBooks(base, mine.txn(), number, 1, &refs)) ||
          !out.Ok("StoreBooks again", StoreBooks(base, mine.txn(), number, 1, &refs))) {
        return;
      }
      // The synchronous update of a new index: the descriptor updating,
      // the resource marked for index maintenance.
      NxDBIdxDescEntry* entry = EntryOf(admin, "byNumber");
      entry->kind &= ~NxDBIDXDESC_KIND_DISABLED;
      entry->state = NxDBIDXDESC_STATE_UPDATING;
      NxTransactionResource* resource = mine.txn().GetResource(base);
      resource->SetMarks(NxAM_UPD_INDEX);
      if (force) admin->SetLocalFlags(static_cast<u16>(admin->GetLocalFlags() | NxLADMIN_FORCE_DELETE_ON_ERROR));
      NxUpdateIndexCounter counter;
      TransactionManager* manager = base->InternalTransaction();
      out.Result("first", admin->UpdateIndexOnBuffer(resource, refs[0], base->GetTypeMgr(), &counter, manager, 0));
      out.Result("second", admin->UpdateIndexOnBuffer(resource, refs[1], base->GetTypeMgr(), &counter, manager, 0));
      resource->ClearMarks(NxAM_UPD_INDEX);
      entry->state = NxDBIDXDESC_STATE_DISABLED;
      out.Result("updated", counter.updated);
      out.Result("deleted", counter.deleted);
      out.Result("defect", counter.defect);
      out.Result("first loads", Loads(base, mine.txn(), refs[0]));
      out.Result("second loads", Loads(base, mine.txn(), refs[1]));
    });
    SCOPED_TRACE(force ? "forceDeleteOnError" : "without forceDeleteOnError");
    EXPECT_EQ(end.exitCode, 0) << end.text;
    EXPECT_EQ(end.Result("first"), 0) << end.text;
    EXPECT_EQ(end.Result("updated"), 1);
    EXPECT_EQ(end.Result("first loads"), 0);
    if (force) {
      EXPECT_EQ(end.Result("second"), 0);
      EXPECT_EQ(end.Result("deleted"), 1);
      EXPECT_EQ(end.Result("second loads"), ERR_NX_ALREADY_DELETED);
    } else {
      EXPECT_EQ(end.Result("second"), ERR_NX_DUPLICATE_KEY);
      EXPECT_EQ(end.Result("deleted"), 0);
      EXPECT_EQ(end.Result("defect"), 1);
      EXPECT_EQ(end.Result("second loads"), 0) << "the user's object was lost";
    }
  }
}


// ---- The update after a schema change ---------------------------------------

// An entry of the dictionary's update log for Book: its kind bits and the
// index (null: the extent).
struct Logged {
  u16 attr;
  const char* index;
};

// Gives the dictionary one revision past its own with these change flags
// and update-log entries, as an ended modification records it.
int AddRevision(NxClassDict* dict, u16 changes, const std::vector<Logged>& logged) {
  NxAdmin* admin = dict->GetAdmin();
  u16 index = 0, layout = 0, revision = 0;
  int rc = admin->GetVersions(index, layout, revision);
  if (rc < 0) return rc;
  NxRevisionLogs revisions;
  NxRevisionLog log;
  log.revision = static_cast<u16>(revision + 1);
  log.changes = changes;
  log.revision_predec = revision;
  (void)log.revtime.Now();
  rc = revisions.Append(log);
  NxUpdateLogs updates;
  for (const Logged& l : logged) {
    NxUpdateLogEntry entry;
    entry.revision = log.revision;
    entry.revision_predec = revision;
    entry.attr = l.attr;
    entry.classid = kBookClass;
    if (l.index != nullptr) entry.idxname = NxString(l.index);
    if (rc >= 0) rc = updates.Append(entry);
  }
  if (rc >= 0) rc = admin->SetVersions(index, layout, static_cast<u16>(revision + 1), &revisions, &updates);
  return rc;
}

// The texts of the update's events, from every administration of the
// process.
class UpdateEvents : public NxEventListener {
 public:
  void Notify(const NxEvent* event) override {
    texts.emplace_back(event->GetMessageText() != nullptr ? event->GetMessageText() : "");
  }
  bool Saw(const std::string& text) const {
    for (const std::string& t : texts) {
      if (t == text) return true;
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& t : texts) all += "\n  " + t;
    return all;
  }
  std::vector<std::string> texts;
};

class LocalIndexUpdate : public LocalSessionTest {
 protected:
  static constexpr int kBooks = 600;

  LocalIndexUpdate() : LocalSessionTest(ShelfSchema(), &RegisterShelfFactories, TwoIndexSettings()) {
    behaviour_ = NxTransactionByThread;
  }

  void SetUp() override {
    LocalSessionTest::SetUp();
    ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
      ThreadTransaction mine(session.base());
      out.Ok("StoreBooks", StoreBooks(session.base(), mine.txn(), 1, kBooks));
    });
    ASSERT_EQ(stored.exitCode, 0) << stored.text;
  }

  // In a child: the dictionary gets the revision (none without changes
  // and entries), and the database is opened for the update and updated
  // by its administration, or by the handle's Update with `handle`. The
  // result is "rc", the traces "T" lines, the events "E" lines, and the
  // states of the descriptors "state <index>" as the update left them.
  ChildEnd Update(const std::string& config, u16 changes, const std::vector<Logged>& logged, bool handle = false) {
    return RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      session.SetBehaviour(NxTransactionByBase);
      if (session.Start(config) >= 0 && session.OpenDictionary() >= 0) {
        if (changes != 0 || !logged.empty()) out.Ok("AddRevision", AddRevision(session.dict(), changes, logged));
        // The dispatcher keeps its listeners.
        auto* events = new UpdateEvents();
        NxEventMessageDispatcher* global = NxEventMessageDispatcher::GetDispatcher();
        for (unsigned type : {NX_EVENT_TYPE_REORG_ACTION, NX_EVENT_TYPE_TEXT_MESSAGE}) {
          out.Ok("RegisterListener", global->RegisterListener(NxEVENT_ALL, type, events));
        }
        MaintenanceBase base(session.dict());
        TraceLines traces(&out);
        if (out.Ok("NxBase::Connect", base.Connect("LOCAL"))) {
          base.SetExcept(&traces);
          const NxString name(kDatabaseName);
          if (handle) {
            out.Result("rc", base.Update(name, 0, nullptr));
          } else {
            base.SetRunningMode(NxRM_ADM | NxRM_UPD_INDEX);
            if (out.Ok("NxBase::Open", base.Open(name, NxOPEN_EXCLUSIVE, nullptr, 1))) {
              auto* admin = dynamic_cast<NxLocalAdmin*>(base.GetAdmin());
              out.Result("rc", admin->UpdateIndex(nullptr));
              for (const char* index : {"byNumber", "byTwice"}) {
                NxDBIdxDescEntry* e = EntryOf(admin, index);
                out.Result(std::string("state ") + index, e != nullptr ? static_cast<long>(e->state) : -1);
              }
              out.Result("update started", (admin->GetRootBlock()->dbProperties & NxADM_UPDATE_STARTED) != 0);
              out.Result("auto values", admin->GetInternalRecordId(NxIR_AUTO_VALUE) != 0);
              out.Ok("NxBase::Close", base.Close());
            }
            base.ResetRunningMode(NxRM_ADM | NxRM_UPD_INDEX);
          }
          base.SetExcept(nullptr);
          (void)base.Disconnect();  // the update's result is the answer
        }
        for (const std::string& t : events->texts) out.Text("E " + t);
      }
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
  }

  // In a child: the dictionary's modification that gives Book a newer
  // version with the number, the shelf and these members (counters when marked),
  // its indexes read from the configuration; then a revision with
  // alsoChanged unless 0. "added" is the description's answer.
  ChildEnd Modify(const std::string& config, const std::vector<std::pair<const char*, bool>>& members,
                  u16 alsoChanged) {
    return RunChild([&](int fd) {
      Lines out(fd);
      registerFactories_(stamps_);
      Session session(schema_);
      if (session.Start(config) >= 0 && session.OpenDictionary() >= 0) {
        NxClassDict* dict = session.dict();
        NxMetaPersClass* book = example::detail::NewClass("Book");
        example::detail::AddBasic(book, "number", Nx4B_T);
        example::detail::AddBasic(book, "shelf", Nx4B_T);
        for (const auto& [name, counter] : members) {
          NxTypeMember* member = example::detail::AddBasic(book, name, Nx4B_T);
          if (counter) member->SetModifier(NxINCREMENTONCREATE);
        }
        if (out.Ok("BeginModify", dict->BeginModify())) {
          u16 changes = 0;
          out.Result("added", dict->AddDesc(book, changes, 0, DefaultConfig()));
          out.Ok("EndModify", dict->EndModify());
        }
        if (alsoChanged != 0) out.Ok("AddRevision", AddRevision(dict, alsoChanged, {}));
      }
      NoteSession(out, session);
      out.Ok("Session::Stop", session.Stop());
    });
  }

  // In a child with a plain open: the database's revision against its
  // dictionary's, the descriptor states and whether each index holds
  // every book's number once.
  ChildEnd Reopened(const std::string& config) {
    return InSession(config, [&](Lines& out, Session& session) {
      NxLocalAdmin* admin = AdminOf(session);
      u16 index = 0, layout = 0, revision = 0, dictRevision = 0;
      (void)admin->GetVersions(index, layout, revision);
      (void)session.dict()->GetAdmin()->GetVersions(index, layout, dictRevision);
      out.Result("behind", dictRevision - revision);
      ThreadTransaction mine(session.base());
      for (const char* name : {"byNumber", "byTwice"}) {
        NxDBIdxDescEntry* e = EntryOf(admin, name);
        out.Result(std::string("state ") + name, e != nullptr ? static_cast<long>(e->state) : -1);
        int error = 0;
        const std::multiset<i32> got = IndexedNumbers(session.base(), error, name);
        out.Ok((std::string("IndexedNumbers ") + name).c_str(), error);
        out.Check(got == Numbers(1, kBooks), std::string(name) + ": " + Describe(got, Numbers(1, kBooks)));
      }
    });
  }
};

struct UpdateCase {
  const char* name;
  u16 changes;
  std::vector<Logged> logged;
  const char* settings;  // of the update's configuration
  long rc;
  std::vector<std::string> traced;      // "T" lines that must be there
  std::vector<std::string> notTraced;   // and that must not
  std::vector<std::string> events;      // texts of events that must be there
  long byNumber;                        // its state after the update
  bool startedEvent;                    // "update started" was dispatched
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class LocalIndexUpdateTable : public LocalIndexUpdate, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(LocalIndexUpdateTable, TheRevisionsSinceTheDatabasesSayWhatIsBuiltAndWhatIsRefused) {
  const UpdateCase& c = GetParam();
  ChildEnd end = Update(Config("", c.settings), c.changes, c.logged);
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("rc", 1), c.rc) << end.text;
  for (const std::string& t : c.traced) EXPECT_TRUE(Traced(end, t)) << "no trace \"" << t << "\"\n" << end.text;
  for (const std::string& t : c.notTraced) EXPECT_FALSE(Traced(end, t)) << "trace \"" << t << "\"\n" << end.text;
  for (const std::string& e : c.events) {
    EXPECT_NE(end.text.find("E " + e + "\n"), std::string::npos) << "no event \"" << e << "\"\n" << end.text;
  }
  EXPECT_EQ(end.text.find("E update started\n") != std::string::npos, c.startedEvent) << end.text;
  EXPECT_EQ(end.Result("state byNumber"), c.byNumber) << end.text;
  EXPECT_EQ(end.Result("state byTwice"), static_cast<long>(NxDBIDXDESC_STATE_ACTIVE)) << end.text;
  // Only a refused update leaves its mark for the next open to see.
  EXPECT_EQ(end.Result("update started"), c.rc < 0 ? 1 : 0) << end.text;
}

const char* const kDeferredByNumber = "[databases\\crash_db\\indexes\\byNumber]\ndeferred = 1\n";

INSTANTIATE_TEST_SUITE_P(
    Revisions, LocalIndexUpdateTable,
    ::testing::Values(
        UpdateCase{"EqualRevisions", 0, {}, "", 0, {}, {"analyzing changes ..."}, {},
                   static_cast<long>(NxDBIDXDESC_STATE_ACTIVE), false},
        UpdateCase{"StructureChanged", 0x20 | 0x4, {{NxUPDLOG_INSERTED, "byNumber"}}, "", ERR_NX_MAJOR_VERSION,
                   {"Structure has changed, need to reindex all"}, {"new index : byNumber"},
                   {"update aborted"}, static_cast<long>(NxDBIDXDESC_STATE_ACTIVE), true},
        UpdateCase{"NewIndexDeferred", 0x4, {{NxUPDLOG_INSERTED, "byNumber"}}, kDeferredByNumber, 0,
                   {"new index : byNumber -> deferred", "Number of postponed indexes : 1",
                    "Number of deleted index trees : 1"},
                   {"starting task : 1 of 1", "Number of created index trees : 1"},
                   {"update finished"}, static_cast<long>(NxDBIDXDESC_STATE_DEFERRED), true},
        UpdateCase{"DeferredByDefault", 0x4, {{NxUPDLOG_INSERTED, "byNumber"}},
                   "[defaults\\update]\ncreateIndexDeferred = 1\n", 0,
                   {"new index : byNumber -> deferred", "Number of postponed indexes : 1"},
                   {"starting task : 1 of 1"}, {"update finished"},
                   static_cast<long>(NxDBIDXDESC_STATE_DEFERRED), true},
        UpdateCase{"DisabledByTheSchemasDefault", 0x4, {{NxUPDLOG_INSERTED, "byNumber"}},
                   "[schemata\\shelf_dict\\defaults\\update]\ncreateIndexDisabled = 1\n", 0,
                   {"new index : byNumber [disabled] -> disabled", "Number of disabled indexes : 1"},
                   {"starting task : 1 of 1"}, {"update finished"},
                   static_cast<long>(NxDBIDXDESC_STATE_DISABLED), true},
        UpdateCase{"DisabledByTheDatabase", 0x4, {{NxUPDLOG_INSERTED, "byNumber"}},
                   "[databases\\crash_db\\indexes\\byNumber]\ndisabled = 1\n", 0,
                   {"new index : byNumber [disabled] -> disabled", "Number of disabled indexes : 1"},
                   {"starting task : 1 of 1", "Number of postponed indexes : 1"}, {"update finished"},
                   static_cast<long>(NxDBIDXDESC_STATE_DISABLED), true},
        UpdateCase{"OptionalWaitsWithoutDefaults", 0x4, {{NxUPDLOG_INSERTED, "byNumber"}},
                   "[databases\\crash_db\\indexes\\byNumber]\noptional = 1\n", 0,
                   {"new index : byNumber [optional] -> deferred", "Number of postponed indexes : 1"},
                   {"starting task : 1 of 1"}, {"update finished"},
                   static_cast<long>(NxDBIDXDESC_STATE_DEFERRED), true},
        UpdateCase{"AutoValuesOnly", 0x2, {}, "", 0, {},
                   {"starting task : 1 of 1", "Number of created index trees : 1"},
                   {"creating auto value record for update", "update finished"},
                   static_cast<long>(NxDBIDXDESC_STATE_ACTIVE), true},
        UpdateCase{"UpdateLogMissing", 0x4, {}, "", ERR_NX_NO_REVLOG, {}, {"starting task : 1 of 1"},
                   {"Database Update canceled (UpdateLog missing)",
                    "update aborted"},
                   static_cast<long>(NxDBIDXDESC_STATE_ACTIVE), true}),
    [](const ::testing::TestParamInfo<UpdateCase>& param) { return param.param.name; });

TEST_F(LocalIndexUpdate, ARevisionAddingChangingAndRemovingIndexesRebuildsExactlyThoseTrees) {
  ChildEnd end = Update(config_, 0x4 | 0x100,
                        {{NxUPDLOG_INSERTED, "byNumber"}, {NxUPDLOG_UPDATED, "byTwice"}, {NxUPDLOG_DELETED, "gone"}});
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("rc", 1), 0) << end.text;
  for (const char* t : {"new index : byNumber", "update of : byTwice", "remove of : gone",
                        "Number of deleted index trees : 2", "Number of created index trees : 2",
                        "Total number of objects : 600", "Number of updated objects : 600"}) {
    EXPECT_TRUE(Traced(end, t)) << "no trace \"" << t << "\"\n" << end.text;
  }
  EXPECT_EQ(end.Result("state byNumber"), static_cast<long>(NxDBIDXDESC_STATE_ACTIVE)) << end.text;
  EXPECT_EQ(end.Result("state byTwice"), static_cast<long>(NxDBIDXDESC_STATE_ACTIVE)) << end.text;
  // The database follows its dictionary now and opens as usual.
  ChildEnd reopened = Reopened(config_);
  EXPECT_EQ(reopened.exitCode, 0) << reopened.text;
  EXPECT_EQ(reopened.Result("behind", -1), 0) << reopened.text;
  // A second update has nothing left to do.
  ChildEnd again = Update(config_, 0, {});
  EXPECT_EQ(again.Result("rc", 1), 0) << again.text;
  EXPECT_EQ(again.text.find("E update started\n"), std::string::npos) << again.text;
}

// Through the handle: an update it can follow is made in place; one it
// cannot becomes a reindex that converts the objects, and either way the
// database then opens with its dictionary and its indexes are whole.
struct HandleCase {
  const char* name;
  u16 changes;
  const char* traced;     // a trace of the way taken
  const char* notTraced;  // and one of the other way
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class LocalIndexUpdateHandle : public LocalIndexUpdate, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(LocalIndexUpdateHandle, TheHandlesUpdateLeavesADatabaseAtItsDictionarysRevision) {
  const HandleCase& c = GetParam();
  ChildEnd end = Update(config_, c.changes, {{NxUPDLOG_UPDATED, "byTwice"}}, true);
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("rc", 1), 0) << end.text;
  EXPECT_TRUE(Traced(end, c.traced)) << end.text;
  EXPECT_FALSE(Traced(end, c.notTraced)) << end.text;
  ChildEnd reopened = Reopened(config_);
  EXPECT_EQ(reopened.exitCode, 0) << reopened.text;
  EXPECT_EQ(reopened.Result("behind", -1), 0) << reopened.text;
  EXPECT_EQ(reopened.Result("state byTwice", -1), static_cast<long>(NxDBIDXDESC_STATE_ACTIVE)) << reopened.text;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LocalIndexUpdateHandle,
    ::testing::Values(HandleCase{"InPlace", 0x4, "update of : byTwice", "objects have to be converted"},
                      HandleCase{"StructureChangedReindexes", 0x20 | 0x4, "objects have to be converted",
                                 "update of : byTwice"}),
    [](const ::testing::TestParamInfo<HandleCase>& param) { return param.param.name; });

// The books' records: how many are of the class version, read from the
// record headers behind the storage's prefix.
long RecordsOfVersion(Session& session, u16 version) {
  NxLocalAdmin* admin = AdminOf(session);
  u32 clusterSize = 0;
  u16 prefix = 0;
  admin->GetDiskParms(clusterSize, prefix);
  NxBucket* bucket = nullptr;
  if (session.base()->GetNxMgr()->GetBucket(NxClassId(kBookClass, 0), bucket, 1) < 0 || bucket == nullptr) return -1;
  nx_extent::ExtentWalk walk(bucket, session.base()->CurrentTransactionResource());
  if (walk.Error() < 0) return -1;
  long n = 0;
  NxRef ref;
  for (int rc = walk.Seek(0, NxSTART, ref); rc >= 0; rc = walk.Seek(1, NxCURRENT, ref)) {
    const std::string record = StoredRecord(session, ref);
    if (record.size() < prefix + 10u) return -1;
    const u16 stored = static_cast<u16>(static_cast<u8>(record[prefix + 8u]) |
                                        (static_cast<u8>(record[prefix + 9u]) << 8));
    if (stored == version) ++n;
  }
  return n;
}

// The positions an index has for one key of a 4-byte member, without
// reading the objects.
int IndexHits(NxBase* base, const char* index, i32 key) {
  example::ClassExtent extent(base, Book::Identifier());
  const int rc = extent.SortByIndex(NxString(index), NxSORT_FORWARD);
  return rc < 0 ? rc : RangeHits(extent, key);
}

// The settings with an index over a member only the newer version of Book
// has.
std::string YearSettings() {
  return "onlineIndexTaskDelay = -1\n"
         "[schemata\\shelf_dict\\classes\\Book]\n"
         "useIndexes = byNumber, byTwice, byYear\n"
         "[schemata\\shelf_dict\\indexes\\byNumber]\n"
         "members = number\n"
         "[schemata\\shelf_dict\\indexes\\byTwice]\n"
         "members = number\n"
         "[schemata\\shelf_dict\\indexes\\byYear]\n"
         "members = year\n";
}

// How the update meets a newer version of Book with a year and an index
// over it: in place, where the older records stay as they are, or, after
// a revision that changed the structure, by a reindex that converts them.
struct NewerVersionCase {
  const char* name;
  u16 alsoChanged;      // flags of a further revision; 0: none
  long ofNewestVersion;  // books whose records have the newest version
};

void PrintTo(const NewerVersionCase& c, std::ostream* os) { *os << c.name; }

class LocalIndexUpdateNewerVersion : public LocalIndexUpdate,
                                     public ::testing::WithParamInterface<NewerVersionCase> {};

TEST_P(LocalIndexUpdateNewerVersion, AnIndexOverAMemberOfTheNewerVersionFindsTheOlderRecordsByTheirConvertedKeys) {
  const NewerVersionCase& c = GetParam();
  // The dictionary's modification: Book gets a year, and an index over it.
  const std::string config = dir_.File("year.cfg");
  WriteWholeFile(config, "databaseDirectory=" + dir_.File("data") + "\n" + YearSettings());
  ChildEnd modified = Modify(config, {{"year", false}}, c.alsoChanged);
  ASSERT_EQ(modified.exitCode, 0) << modified.text;
  ASSERT_EQ(modified.Result("added", 0), WRN_NX_SAME_DESCS_NEW_VERSION) << modified.text;

  ChildEnd end = Update(config, 0, {}, true);
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("rc", 1), 0) << end.text;

  ChildEnd found = InSession(config, [&](Lines& out, Session& session) {
    NxMetaType* newest = nullptr;
    if (!out.Ok("GetNewestVersion", session.dict()->GetNewestVersion(&newest, kBookClass))) return;
    out.Result("newest", newest->GetDescId().version);
    ThreadTransaction mine(session.base());
    out.Result("of the newest version", RecordsOfVersion(session, newest->GetDescId().version));
    // No older record has a year: converted, each has the default.
    out.Result("year 0", IndexHits(session.base(), "byYear", 0));
    out.Result("year 1", IndexHits(session.base(), "byYear", 1));
    out.Result("number 7", IndexHits(session.base(), "byNumber", 7));
  });
  EXPECT_EQ(found.exitCode, 0) << found.text;
  EXPECT_EQ(found.Result("newest", 0), 1) << found.text;
  EXPECT_EQ(found.Result("of the newest version"), c.ofNewestVersion) << found.text;
  EXPECT_EQ(found.Result("year 0"), kBooks) << found.text;
  EXPECT_EQ(found.Result("year 1"), 0) << found.text;
  EXPECT_EQ(found.Result("number 7"), 1) << found.text;
}

INSTANTIATE_TEST_SUITE_P(Ways, LocalIndexUpdateNewerVersion,
                         ::testing::Values(NewerVersionCase{"InPlace", 0, 0},
                                           NewerVersionCase{"ByReindex", 0x20, 600}),
                         [](const ::testing::TestParamInfo<NewerVersionCase>& param) { return param.param.name; });

// After an in-place update the older records stay of the older version,
// while the newest version has an index over a member they lack: deleting
// one of them takes its converted key out of that index, and storing one
// again with a changed number moves it in the older version's indexes and
// keeps it once in the newer one's, in the transaction and after a reopen.
TEST_F(LocalIndexUpdate, AnOlderRecordDeletedOrStoredAgainChangesTheNewerVersionsIndexByItsConvertedKeys) {
  const std::string config = dir_.File("year.cfg");
  WriteWholeFile(config, "databaseDirectory=" + dir_.File("data") + "\n" + YearSettings());
  ChildEnd modified = Modify(config, {{"year", false}}, 0);
  ASSERT_EQ(modified.exitCode, 0) << modified.text;
  ChildEnd end = Update(config, 0, {}, true);
  ASSERT_EQ(end.Result("rc", 1), 0) << end.text;

  auto counts = [](Lines& out, NxBase* base, const char* when) {
    const std::string w(when);
    out.Result(w + " year 0", IndexHits(base, "byYear", 0));
    for (i32 number : {7, 8, 1008}) {
      out.Result(w + " number " + std::to_string(number), IndexHits(base, "byNumber", number));
      out.Result(w + " twice " + std::to_string(number), IndexHits(base, "byTwice", number));
    }
  };
  ChildEnd changed = InSession(config, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    ThreadTransaction mine(base);
    NxMetaType* newest = nullptr;
    if (!out.Ok("GetNewestVersion", session.dict()->GetNewestVersion(&newest, kBookClass))) return;
    out.Result("of the newest version", RecordsOfVersion(session, newest->GetDescId().version));
    // The books numbered 7 and 8, by the index.
    std::map<i32, NxRef> refs;
    {
      example::ClassExtent byNumber(base, Book::Identifier());
      if (!out.Ok("SortByIndex", byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD))) return;
      NxOnDemand cursor;
      for (int rc = byNumber.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC); rc == 0;
           rc = byNumber.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) {
        NxObject* object = nullptr;
        if (cursor.Get(object) < 0) break;
        const i32 number = static_cast<Book*>(object)->number;
        NxRef ref;
        if (number == 7 || number == 8) refs[number] = object->GetRef(ref);
        (void)cursor.Unget(object);  // read
      }
    }
    if (!out.Check(refs.size() == 2, "books 7 and 8 found")) return;
    out.Ok("DeleteBook", DeleteBook(base, mine.txn(), refs[7]));

    if (!out.Ok("Begin", mine.txn().Begin())) return;
    NxOnDemand on(mine.txn().GetResource(base), refs[8]);
    NxObject* object = nullptr;
    int rc = on.Get(object);
    if (rc >= 0) {
      static_cast<Book*>(object)->number = 1008;
      rc = object->Store();
    }
    if (object != nullptr) (void)on.Unget(object);  // stored or not
    out.Result("store", rc);
    counts(out, base, "in");
    out.Ok("Commit", mine.txn().Commit());
    counts(out, base, "after");
  });
  EXPECT_EQ(changed.exitCode, 0) << changed.text;
  EXPECT_EQ(changed.Result("of the newest version"), 0) << changed.text;
  EXPECT_EQ(changed.Result("store", 1), 0) << changed.text;
  ChildEnd reopened = InSession(config, [&](Lines& out, Session& session) {
    ThreadTransaction mine(session.base());
    counts(out, session.base(), "reopened");
  });
  EXPECT_EQ(reopened.exitCode, 0) << reopened.text;
  const std::vector<std::pair<const ChildEnd*, const char*>> views = {
      {&changed, "in"}, {&changed, "after"}, {&reopened, "reopened"}};
  for (const auto& [child, when] : views) {
    SCOPED_TRACE(when);
    const std::string w(when);
    EXPECT_EQ(child->Result(w + " year 0"), kBooks - 1) << child->text;
    for (const char* index : {" number ", " twice "}) {
      EXPECT_EQ(child->Result(w + index + "7"), 0) << child->text;
      EXPECT_EQ(child->Result(w + index + "8"), 0) << child->text;
      EXPECT_EQ(child->Result(w + index + "1008"), 1) << child->text;
    }
  }
}

// An update killed after the logging of one of its commits: the database
// opens only for the update again (or, killed after the last commit, as
// usual and updated), and the update run again finishes it.
class LocalIndexUpdateKilled : public LocalIndexUpdate, public ::testing::WithParamInterface<int> {};

TEST_P(LocalIndexUpdateKilled, AKilledUpdateLeavesADatabaseThatOnlyTheUpdateOpensAndFinishes) {
  ChildEnd revised = RunChild([&](int fd) {
    Lines out(fd);
    registerFactories_(stamps_);
    Session session(schema_);
    if (session.Start(config_) >= 0 && session.OpenDictionary() >= 0) {
      out.Ok("AddRevision", AddRevision(session.dict(), 0x4, {{NxUPDLOG_INSERTED, "byNumber"},
                                                             {NxUPDLOG_UPDATED, "byTwice"}}));
    }
    NoteSession(out, session);
    out.Ok("Session::Stop", session.Stop());
  });
  ASSERT_EQ(revised.exitCode, 0) << revised.text;

  const std::string stop = "CheckStopFlags=1\nStopAfterLogging=1\nStopCountDown=" + std::to_string(GetParam()) +
                           "\nKillProgram=kill -9 $PPID\n";
  ChildEnd killed = Update(Config(stop), 0, {}, true);
  // Every count lies within the update: the last one after its last commit.
  ASSERT_TRUE(killed.killed) << killed.text;

  // A plain open: refused while the update is unfinished.
  ChildEnd plain = RunChild([&](int fd) {
    Lines out(fd);
    registerFactories_(stamps_);
    Session session(schema_);
    if (session.Start(config_) >= 0 && session.OpenDictionary() >= 0) {
      out.Result("open", session.OpenDatabase());
      NxLocalAdmin* admin = session.base() != nullptr ? AdminOf(session) : nullptr;
      if (admin != nullptr) {
        u16 index = 0, layout = 0, revision = 0, dictRevision = 0;
        (void)admin->GetVersions(index, layout, revision);
        (void)session.dict()->GetAdmin()->GetVersions(index, layout, dictRevision);
        out.Result("behind", dictRevision - revision);
      }
    }
    (void)session.Stop();  // the open's answer is what counts
  });
  if (plain.Result("open", 1) >= 0) {
    // Killed after its last commit: the update is all there.
    EXPECT_EQ(plain.Result("behind", -1), 0) << plain.text;
  } else {
    EXPECT_EQ(plain.Result("open", 1), ERR_NX_UPDATE_CANCELED_CALL_UPDATE) << plain.text;
  }

  ChildEnd again = Update(config_, 0, {}, true);
  EXPECT_EQ(again.exitCode, 0) << again.text;
  EXPECT_EQ(again.Result("rc", 1), 0) << again.text;
  ChildEnd reopened = Reopened(config_);
  EXPECT_EQ(reopened.exitCode, 0) << reopened.text;
  EXPECT_EQ(reopened.Result("behind", -1), 0) << reopened.text;
  EXPECT_EQ(reopened.Result("state byNumber", -1), static_cast<long>(NxDBIDXDESC_STATE_ACTIVE)) << reopened.text;
  EXPECT_EQ(reopened.Result("state byTwice", -1), static_cast<long>(NxDBIDXDESC_STATE_ACTIVE)) << reopened.text;
}

INSTANTIATE_TEST_SUITE_P(AtCommits, LocalIndexUpdateKilled, ::testing::Values(1, 3, 5, 7, 8, 9),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "AfterLogging" + std::to_string(param.param);
                         });

TEST_F(LocalIndexUpdate, ARevisionThatOnlyAddsACounterWritesTheAutoValueRecordAndBuildsNoIndex) {
  ChildEnd modified = Modify(config_, {{"serial", true}}, 0);
  ASSERT_EQ(modified.exitCode, 0) << modified.text;
  ASSERT_EQ(modified.Result("added", 0), WRN_NX_SAME_DESCS_NEW_VERSION) << modified.text;
  ChildEnd end = Update(config_, 0, {});
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("rc", 1), 0) << end.text;
  EXPECT_EQ(end.Result("auto values"), 1) << end.text;
  EXPECT_NE(end.text.find("E creating auto value record for update\n"), std::string::npos) << end.text;
  EXPECT_FALSE(Traced(end, "starting task : 1 of 1")) << end.text;
  EXPECT_EQ(end.text.find("Number of deleted index trees"), std::string::npos) << end.text;
  ChildEnd reopened = Reopened(config_);
  EXPECT_EQ(reopened.exitCode, 0) << reopened.text;
  EXPECT_EQ(reopened.Result("behind", -1), 0) << reopened.text;
}

}  // namespace
}  // namespace local_crash
