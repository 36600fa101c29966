// Indexes built, resumed and destroyed online over a local database with
// the real index plug-in: the task is captured by a recording scheduler
// and stepped by the test itself, while objects are stored and deleted,
// and across a process killed during the build.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxonlineindex.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxscheduler.h"
#include "nxcore/objlayout/extent_walk.h"

namespace local_crash {
namespace {

inline const NxString& ShelfSchemaName() {
  static const NxString name("shelf_dict");
  return name;
}

constexpr u16 kBookClass = 100;

// A book with a number, the key of the index built online.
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
    return index == 0 ? example::OffsetOf(&Book::number) : 0xFFFFFFFFu;
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Book(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Book*>(object); }
  i32 number = 0;
};

std::vector<NxMetaType*> ShelfDescriptions() {
  NxMetaPersClass* book = example::detail::NewClass("Book");
  example::detail::AddBasic(book, "number", Nx4B_T);
  return {book};
}

Schema ShelfSchema() {
  Schema schema{&ShelfSchemaName(), &ShelfDescriptions};
  schema.readAttributes = true;
  return schema;
}

void RegisterShelfFactories(const Stamps& stamps) {
  static const NxFactoryTab table[] = {
      {&Book::Identifier(), &Book::Make, &Book::NxOffsets, nullptr, &Book::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Book), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&ShelfSchemaName(), const_cast<NxFactoryTab*>(table),
                             created.c_str(), modified.c_str());
}

// No task starts at the open, and none pauses between chunks; the index
// over the number starts switched off, so that the books stored first
// are missing from it until it is built.
constexpr char kShelfSettings[] =
    "onlineIndexTaskDelay = -1\n"
    "onlineIndexTaskChunkDelay = -1\n"
    "[schemata\\shelf_dict\\classes\\Book]\n"
    "useIndexes = byNumber\n"
    "[schemata\\shelf_dict\\indexes\\byNumber]\n"
    "members = number\n"
    "[databases\\crash_db\\indexes\\byNumber]\n"
    "disabled = 1\n";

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

NxLocalAdmin* AdminOf(Session& session) { return dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin()); }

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
int Request(NxLocalAdmin* admin, u32 state) {
  NxDBIdxDescEntry* present = EntryOf(admin, "byNumber");
  if (present == nullptr) return ERR_NX_NO_INDEX;
  NxDBIdxDescList wanted(1);
  NxDBIdxDescEntry copy(*present);
  copy.state = state;
  copy.kind &= ~NxDBIDXDESC_KIND_DISABLED;
  int rc = wanted.Insert(0, copy);
  if (rc >= 0) rc = admin->UpdateDBIdxDescList(wanted, 0);
  return rc;
}

// A transaction of the calling thread, current while it lives: with
// transactions chosen by thread every thread that works on objects needs
// one.
class ThreadTransaction {
 public:
  explicit ThreadTransaction(NxBase* base) : base_(base) {
    registered_ = txn_.RegisterResource(base, nullptr, nullptr);
    previous_ = pNIXO->SetCurrentTransaction(&txn_);
  }
  ~ThreadTransaction() {
    (void)pNIXO->SetCurrentTransaction(previous_);  // the thread's own comes back
    if (registered_ >= 0) (void)txn_.DeregisterResource(base_);  // nothing of it is pending
  }
  ThreadTransaction(const ThreadTransaction&) = delete;
  ThreadTransaction& operator=(const ThreadTransaction&) = delete;
  int registered() const { return registered_; }
  NxTransaction& txn() { return txn_; }

 private:
  NxBase* base_;
  NxTransaction txn_;
  NxTransaction* previous_ = nullptr;
  int registered_ = 0;
};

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
std::multiset<i32> IndexedNumbers(NxBase* base, int& error) {
  std::multiset<i32> numbers;
  example::ClassExtent byNumber(base, Book::Identifier());
  error = byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD);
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
  LocalOnlineIndex() : LocalSessionTest(ShelfSchema(), &RegisterShelfFactories, kShelfSettings) {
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
        rounds.store(round + 1);
      }
      for (const auto& kept : mineStored) live.insert(kept.second);
    });
    const int steps = Drive(task, 100 * kBooks);
    building.store(false);
    writer.join();
    out.Result("steps", steps);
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
  EXPECT_GT(end.Result("rounds", 0), 0) << end.text;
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

}  // namespace
}  // namespace local_crash
