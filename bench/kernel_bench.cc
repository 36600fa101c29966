// Kernel benchmark: fixed workloads over the public programming interface
// on a local database with recovery on, objects of 100 to 200 bytes (the
// example's Item), fixed seed. Each workload prints one line: its name,
// its count, its rate per second (for the reopen its time in ms) and the
// bytes written per object (every byte handed to write calls: recovery
// log, data and index files).
//
//   nxkernelbench [--count N] [--single N] [--dir D] [--only NAME] [--block-cache-kb N]
//
// --count: objects of the bulk workloads (default 100000); --single:
// objects stored one durable commit each (default 1000); --dir: the folder
// of the databases, made when missing and kept (default a fresh one below
// TMPDIR, removed at the end); --only: run the named workload and the ones
// it needs before it; --block-cache-kb: the bound of the storage files'
// block cache ("blockCacheSizeKB" in the configuration; default the
// system's own).
//
// Workloads, in order:
//   commit-1           one object per outermost commit (each syncs the log)
//   commit-8-threads   8 threads, each with its own transaction, each
//                      storing --single objects one per commit; the
//                      commits of all threads per second
//   load-by-id-warm    the bulk objects stored untimed, loaded once untimed,
//                      forgotten, then each loaded by its reference in random
//                      order
//   load-by-id-warm-auth
//                      the same over a fourth database of --count objects
//                      with authorization on, opened by a user whose only
//                      right is the default group's read right on every
//                      class (class 0); stored, loaded once and forgotten
//                      untimed, as for load-by-id-warm, whose rate it is
//                      shown beside
//   load-by-id-generic a third database, of the example's descriptions in a
//                      dictionary without compiled classes and with generic
//                      access: --count canonic items made by class name and
//                      stored untimed, loaded once untimed, then each
//                      loaded by its reference in random order and checked
//                      member by member through its description
//   extent-scan        a walk of the class extent over the bulk objects
//   record-walk        the bulk objects' stored records, read untimed by
//                      reference, each walked by the plain record walker
//                      (reads past every value, checks the structure);
//                      records per second
//   flat-image         the same records each turned into a flat image for
//                      bindings, its class found from its header; records
//                      per second, beside record-walk's rate
//   range-10pct        a second database of --count objects with a member
//                      index on their rank (stored untimed in the set-up):
//                      the extent sorted by that index, a range of a tenth
//                      of the ranks selected, and each object in it loaded
//                      and checked; objects loaded per second
//   resident-memory    after a walk of the extent that loads every object,
//                      the process's resident set in KiB (the row's
//                      figure), beside the block cache's fill and bound and
//                      the size of the bulk database's data and index files
//   reopen-after-kill  a process stores 10 commits of count/100 objects and
//                      is killed after the recovery log of the last one was
//                      synced, before its data were written; the time in ms
//                      to start the kernel and open the dictionary and the
//                      database, whose open replays that commit (the row's
//                      objects); afterwards the extent must hold all of them
//   clean-reopen       a process stores the same 10 commits and closes the
//                      database; the time in ms to start the kernel, open
//                      the dictionary and the database and load the first
//                      object of the extent; afterwards the extent must hold
//                      all of them
//   sub-lookup         class descriptions looked up by class id (handle of
//                      that id and version) in two dictionaries of 8
//                      classes each, 20 passes of --count look-ups spread
//                      over them
//   master-lookup      the same look-ups by unique class id through a
//                      master dictionary of those two dictionaries, each
//                      pass followed by a direct one; shown beside the
//                      direct passes' rate
//   stream-16mb        16 MB written into a stored byte stream in 64 KB
//                      writes with a flush and a commit per MB, then read
//                      back in 64 KB reads; MB moved per second (the row's
//                      objects are the MB written), beside the ratio to
//                      the same bytes stored and loaded as 4 KB clusters in
//                      commits of 256
//   store-1k           1000 items with a link each stored anew in a second
//                      database in one transaction (the yardstick of
//                      copy-1k); items and links per second
//   copy-1k            1000 links with their items, stored in the bulk
//                      database and loaded untimed, copied into the second
//                      database in one transaction over both
// Each bulk database is closed and opened again at the end of its store,
// as a tidy load ends, so that the rows start from an empty recovery log
// and each row's bytes are its own writes.
// Rows that run in this process also print their CPU time (user and
// system) per object in microseconds; commit-1's is the CPU cost of one
// durable commit.
// The kernel's transaction behaviour is chosen once per process, at its
// start, and a killed process is the point of the reopen: these two rows
// run in child processes, this program started again on a step of the
// row ("--child STEP", not for users), each in a folder of its own, and
// report their own time and bytes.
// Figures are meant from the release build (build-release/bin/nxkernelbench).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_runner.h"
#include "bench/generic_items.h"
#include "bench/ranked_items.h"
#include "bench/spawn_self.h"
#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufwalker.h"
#include "inc/nxclassmapping.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxrecordheader.h"
#include "inc/nxroot.h"
#include "inc/nxstorage.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxuser.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxonlineindex.h"
#include "nxcore/inc/nxscheduler.h"
#include "storage/block_cache.h"
#include "storage/recovery_file.h"

namespace {

using example::Item;

constexpr u32 kBulkCommitEvery = 1000;
constexpr unsigned kThreads = 8;
constexpr u32 kReopenCommits = 10;
const char* const kDatabase = "bench_db";
const char* const kAuthDatabase = "bench_auth_db";
// The logins of the database with authorization: its administrator and
// the reader the row loads as.
const char* const kAdminPassword = "bench admin";
const char* const kReader = "reader";
const char* const kReaderPassword = "bench reader";
// The block cache bound the configuration sets; 0 sets none.
unsigned blockCacheKB = 0;
// The debug settings that kill the storing child of the reopen row after
// the recovery log of its last commit was synced, before the data write.
const char* const kKillAfterLastLogging =
    "CheckStopFlags=1\nStopAfterLogging=1\nKillProgram=kill -9 $PPID\nStopCountDown=";

struct Options {
  unsigned count = 100000;
  unsigned single = 1000;
  std::string dir;
  std::string only;
  std::string child;  // the step of a row this process runs as a child
  unsigned blockCacheKB = 0;  // 0: the configuration does not set it (the parent's rows only)
};

// An open database: the started kernel, the dictionary and the base.
struct Database {
  NxRoot* root = nullptr;
  NxClassDict* dict = nullptr;
  NxBase* base = nullptr;
};

// The open database and what the workloads stored in it.
struct Bench : bench::Failure {
  Options options;
  std::string folder;
  Database db;
  std::vector<NxRef> bulk;  // the references of the bulk objects, in store order
  // The stored records of the bulk objects, read by the record rows, and
  // the resource they were read through (they go back to it).
  std::vector<NxPersClassBuffer*> records;
  NxTransactionResource* recordResource = nullptr;
  // The database with authorization, opened by the reader, and its objects.
  NxBase* authBase = nullptr;
  std::vector<NxRef> authItems;
  // The database of ranked objects and its dictionary, with the
  // association of the dictionary's factory table.
  NxClassDict* rankedDict = nullptr;
  NxBase* rankedBase = nullptr;
  std::unique_ptr<NxAssoc> rankedAssoc;
  std::string rankedStamps[2];
  // The database of canonic items, their references in store order and
  // the members they are read through.
  NxClassDict* genericDict = nullptr;
  NxBase* genericBase = nullptr;
  std::vector<NxRef> genericItems;
  generic::ItemMembers genericMembers;
  // The database the copy rows write into.
  NxBase* copies = nullptr;
  std::mt19937 random{20261216};
  // The master dictionary of two dictionaries of its own, and the user
  // classes of both: their unique ids and their
  // ids in their own dictionary.
  std::unique_ptr<NxMasterDict> master;
  struct MappedClass {
    NxClassId unique;
    NxClassId local;
    NxClassDict* sub;
  };
  std::vector<MappedClass> mapped;
};

struct Result {
  u64 objects = 0;
  // A row that ran in child processes gives their own time and bytes.
  double seconds = -1;
  long long bytes = -1;
  bool milliseconds = false;  // the row's figure is its time, not a rate
  bool memory = false;        // the row's figure is the resident set
  u64 residentKiB = 0;
  u64 cacheKiB = 0;
  u64 boundKiB = 0;
  u64 filesKiB = 0;
  bool in_children = false;   // the process's own CPU time says nothing of the row
  double ratio = -1;          // the row's rate beside another way of doing it
  double perLogSync = -1;     // commits per sync of the recovery file
  bool besideWarm = false;    // the row's rate is shown beside load-by-id-warm's
  bool besideRecordWalk = false;  // the row's rate is shown beside record-walk's
  double besideReindex = -1;  // the row's rate beside the reindexing's of the same database
  double besideStore = -1;    // the row's rate beside storing the same objects anew
  double besideDirect = -1;   // the row's rate beside the same look-ups without the master
  double cpu_seconds = 0;     // user and system time of this process over the row
};

// User and system time of this process so far, in seconds.
double CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a child reports to the parent (in the file "figures" of its folder).
struct Figures {
  u64 objects = 0;
  double seconds = 0;
  unsigned long long bytes = 0;
  u64 logSyncs = 0;  // of the recovery files; 0: not counted
};

// The transaction calls of a workload: the base's own (behaviour by base)
// or those of the thread's transaction object.
struct Txn {
  NxBase* base;
  NxTransaction* transaction;  // null: the base's
  int Begin() const { return transaction != nullptr ? transaction->Begin() : base->BeginTransaction(nullptr); }
  int Commit() const { return transaction != nullptr ? transaction->Commit() : base->CommitTransaction(); }
  int Abort() const { return transaction != nullptr ? transaction->Abort() : base->AbortTransaction(); }
};

// Stores n new items with seeds from `first`, `every` per outermost
// commit; their references go to `refs` when given.
int StoreItems(bench::Failure& f, const Txn& txn, u32 first, u32 n, u32 every, std::vector<NxRef>* refs) {
  for (u32 i = 0; i < n; i += every) {
    int rc = txn.Begin();
    if (rc < 0) return f.Fail("BeginTransaction", rc);
    std::vector<Item*> made;
    for (u32 j = i; j < n && j < i + every && rc >= 0; ++j) {
      auto* item = new Item();
      item->Fill(first + j);
      rc = item->Assign(txn.base);
      if (rc >= 0) rc = item->Store();
      made.push_back(item);
    }
    const int stored = rc;
    rc = stored < 0 ? txn.Abort() : txn.Commit();
    for (Item* item : made) {
      NxRef ref;
      if (refs != nullptr && stored >= 0) refs->push_back(item->GetRef(ref));
      (void)item->Forget();  // the program is done with it
    }
    if (stored < 0) return f.Fail("Item::Store", stored);
    if (rc < 0) return f.Fail("CommitTransaction", rc);
  }
  return 0;
}

// Loads each reference and checks the item's bytes; the numbers of the
// items go to `numbers` when given.
int LoadAll(bench::Failure& f, NxBase* base, const std::vector<NxRef>& refs, std::vector<u32>* numbers = nullptr) {
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, base);
    NxObject* object = nullptr;
    int rc = handle.Get(object);
    if (rc < 0) return f.Fail("NxOnDemand::Get", rc);
    auto* item = static_cast<Item*>(object);
    const auto number = static_cast<u32>(item->number);
    if (!item->Matches(number)) return f.Fail("a loaded item's bytes", -1);
    if (numbers != nullptr) numbers->push_back(number);
    rc = handle.Unget(object);
    if (rc < 0) return f.Fail("NxOnDemand::Unget", rc);
  }
  return 0;
}

// Walks the extent of Item from one end to the other, keeping the
// references when asked; the walk's count, or an error.
int WalkExtent(bench::Failure& f, NxBase* base, std::vector<NxRef>* refs) {
  example::ClassExtent extent(base, Item::Identifier());
  NxOnDemand ref;
  int walked = 0;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    ++walked;
    if (refs != nullptr) refs->push_back(ref.GetRef());
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) return f.Fail("NxAllSet::odGet", rc);
  return walked;
}

// Fails unless the extent of Item holds exactly the items with the
// numbers 0 to n-1, each once and whole.
int ExpectItems(bench::Failure& f, NxBase* base, u32 n) {
  std::vector<NxRef> refs;
  const int walked = WalkExtent(f, base, &refs);
  if (walked < 0) return walked;
  std::vector<u32> numbers;
  const int rc = LoadAll(f, base, refs, &numbers);
  if (rc < 0) return rc;
  std::sort(numbers.begin(), numbers.end());
  for (u32 i = 0; i < numbers.size() || i < n; ++i) {
    if (i >= numbers.size() || i >= n || numbers[i] != i) {
      return f.Fail(("the stored items (" + std::to_string(walked) + " in the extent, " + std::to_string(n) +
                     " committed, first difference at " + std::to_string(i) + ")")
                        .c_str(),
                    -1);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start, create, open and close: the same in the parent and the children.

// Writes the configuration of a folder: the folder of the databases and,
// when given, the section "debug".
int WriteConfig(bench::Failure& f, const std::string& folder, const std::string& debug, std::string& file) {
  file = folder + "/nixo.cfg";
  std::ofstream config(file);
  config << "databaseDirectory=" << folder << "\n";
  if (blockCacheKB != 0) config << "blockCacheSizeKB=" << blockCacheKB << "\n";
  if (!debug.empty()) config << "[debug]\n" << debug << "\n";
  config.close();
  return config ? 0 : f.Fail("writing the configuration file", -1);
}

int StartKernel(bench::Failure& f, const std::string& configFile, NxTransactionBehavior behaviour,
                Database& db) {
  NxParameterSet parameters;
  int rc = parameters.Append("ConfigFile", configFile.c_str(), 1);
  if (rc < 0) return f.Fail("NxParameterSet::Append", rc);
  rc = InitNIXO(behaviour, parameters, 1);
  if (rc < 0) return f.Fail("InitNIXO", rc);
  db.root = *NxBase::NIXO();
  return 0;
}

// A new dictionary of Item and Link, a new database of it, opened.
int CreateDatabase(bench::Failure& f, Database& db) {
  const char* failed = "";
  int rc = example::CreateDictionary(db.dict, failed);
  if (rc < 0) return f.Fail(failed, rc);
  rc = db.dict->CreateDatabase(NxString(kDatabase), NxLOCAL, nullptr);
  if (rc < 0) return f.Fail("NxClassDict::CreateDatabase", rc);
  rc = db.root->GetBase(NxString("LOCAL"), NxString(kDatabase), db.base, NxOPEN_RW, db.dict);
  return rc < 0 ? f.Fail("NxRoot::GetBase", rc) : 0;
}

// The dictionary from its files with the factory table, then the database.
int OpenDatabase(bench::Failure& f, Database& db) {
  int rc = db.root->GetDictionary(NxString("LOCAL"), example::SchemaName(), 1, db.dict, NxOPEN_RW, nullptr);
  if (rc < 0) {
    db.dict = nullptr;
    return f.Fail("NxRoot::GetDictionary", rc);
  }
  rc = db.root->GetBase(NxString("LOCAL"), NxString(kDatabase), db.base, NxOPEN_RW, db.dict);
  if (rc < 0) {
    db.base = nullptr;
    return f.Fail("NxRoot::GetBase", rc);
  }
  return 0;
}

// Closes what is open and stops the kernel; the first failure is kept in
// words unless one came before.
int Close(bench::Failure& f, Database& db) {
  int first = 0;
  auto keep = [&](const char* call, int rc) {
    if (rc >= 0 || first < 0) return;
    first = rc;
    if (f.error.empty()) (void)f.Fail(call, rc);
  };
  if (db.base != nullptr) keep("NxRoot::UngetBase", db.root->UngetBase(db.base));
  if (db.dict != nullptr) keep("NxRoot::UngetDictionary", db.root->UngetDictionary(db.dict));
  if (db.root != nullptr) keep("DeinitNIXO", DeinitNIXO());
  db = Database();
  return first;
}

// Closes an open database and opens it again with the same dictionary, as
// an application ends a bulk load: the close takes a consistency point,
// which writes the held commits into the database files and empties the
// recovery log, so the rows after the set-up count only their own writes.
int Reopen(bench::Failure& f, NxRoot* root, const char* name, NxClassDict* dict, NxBase*& base) {
  const int closed = root->UngetBase(base);
  base = nullptr;
  if (closed < 0) return f.Fail("NxRoot::UngetBase", closed);
  const int rc = root->GetBase(NxString("LOCAL"), NxString(name), base, NxOPEN_RW, dict);
  if (rc < 0) {
    base = nullptr;
    return f.Fail("NxRoot::GetBase", rc);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Children: this program started again on one step of a row.

// The creation stamps of the dictionary, which the factory table of a
// process that opens it must carry (a file of the folder between the
// children).
int WriteStamps(bench::Failure& f, const std::string& folder, NxClassDict* dict) {
  NxDictVersInfo info;
  int rc = dict->GetDictVersInfo(info);
  if (rc < 0) return f.Fail("NxBase::GetDictVersInfo", rc);
  std::ofstream out(folder + "/stamps");
  for (const NxDateTime* t : {&info.creationTime, &info.modificationTime}) {
    out << t->Year() << ' ' << int{t->Month()} << ' ' << int{t->Day()} << ' ' << int{t->Hour()} << ' '
        << int{t->Minutes()} << ' ' << int{t->Seconds()} << '\n';
  }
  out.close();
  return out ? 0 : f.Fail("writing the stamps", -1);
}

int RegisterStamps(bench::Failure& f, const std::string& folder) {
  std::ifstream in(folder + "/stamps");
  NxDateTime stamps[2];
  for (NxDateTime& t : stamps) {
    int v[6] = {};
    for (int& x : v) in >> x;
    t = NxDateTime(static_cast<i16>(v[0]), static_cast<i8>(v[1]), static_cast<i8>(v[2]), static_cast<i8>(v[3]),
                   static_cast<i8>(v[4]), static_cast<i8>(v[5]));
  }
  if (!in) return f.Fail("reading the stamps", -1);
  (void)example::RegisterFactoryTab(stamps[0], stamps[1]);
  return 0;
}

int WriteFigures(bench::Failure& f, const std::string& folder, const Figures& figures) {
  std::ofstream out(folder + "/figures");
  out << figures.objects << ' ' << figures.seconds << ' ' << figures.bytes << ' ' << figures.logSyncs << '\n';
  out.close();
  return out ? 0 : f.Fail("writing the figures", -1);
}

// One committing thread of commit-8-threads: its own transaction, current
// for the thread, storing n items one per commit.
void CommitInThread(NxBase* base, u32 first, u32 n, bench::Failure& f) {
  (void)InitNIXOThread();  // counts the thread's attachment; answers 0
  {
    NxTransaction transaction;
    const int rc = transaction.RegisterResource(base, nullptr, nullptr);
    if (rc < 0) {
      (void)f.Fail("NxTransaction::RegisterResource", rc);
    } else {
      NxRoot* root = *NxBase::NIXO();
      NxTransaction* before = root->SetCurrentTransaction(&transaction);
      (void)StoreItems(f, Txn{base, &transaction}, first, n, 1, nullptr);  // a failure stays in f
      (void)root->SetCurrentTransaction(before);
    }
  }
  (void)DeinitNIXOThread();  // answers 0
}

// commit-8-threads: the kernel started by thread, kThreads threads
// committing at once; then the extent must hold every object of theirs,
// whole.
int ChildCommitThreads(bench::Failure& f, const Options& o, Figures& figures) {
  Database db;
  std::string config;
  int rc = WriteConfig(f, o.dir, "", config);
  if (rc >= 0) rc = StartKernel(f, config, NxTransactionByThread, db);
  if (rc >= 0) rc = CreateDatabase(f, db);
  if (rc >= 0) {
    std::vector<bench::Failure> failures(kThreads);
    std::vector<std::thread> threads;
    const unsigned long long bytes = BytesWritten();
    const u64 syncs = NxRecoveryFile::SyncsMade();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kThreads; ++i) {
      threads.emplace_back(CommitInThread, db.base, i * o.single, o.single, std::ref(failures[i]));
    }
    for (std::thread& t : threads) t.join();
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.bytes = BytesWritten() - bytes;
    figures.logSyncs = NxRecoveryFile::SyncsMade() - syncs;
    figures.objects = u64{kThreads} * o.single;
    for (const bench::Failure& failed : failures) {
      if (rc >= 0 && !failed.error.empty()) rc = f.Fail(("a committing thread: " + failed.error).c_str(), -1);
    }
  }
  if (rc >= 0) {
    // The check runs in a transaction of its own, as the threads did.
    NxTransaction transaction;
    rc = transaction.RegisterResource(db.base, nullptr, nullptr);
    if (rc < 0) {
      (void)f.Fail("NxTransaction::RegisterResource", rc);
    } else {
      NxTransaction* before = db.root->SetCurrentTransaction(&transaction);
      rc = ExpectItems(f, db.base, kThreads * o.single);
      (void)db.root->SetCurrentTransaction(before);
    }
  }
  const int closed = Close(f, db);
  return rc < 0 ? rc : closed;
}

// The objects per commit of the reopen row's storing child.
u32 ReopenBatch(const Options& o) { return std::max(1u, o.count / 100); }

// reopen-after-kill, first step: the dictionary and the empty database.
int ChildReopenCreate(bench::Failure& f, const Options& o) {
  Database db;
  std::string config;
  int rc = WriteConfig(f, o.dir, "", config);
  if (rc >= 0) rc = StartKernel(f, config, NxTransactionByBase, db);
  if (rc >= 0) rc = CreateDatabase(f, db);
  if (rc >= 0) rc = WriteStamps(f, o.dir, db.dict);
  const int closed = Close(f, db);
  return rc < 0 ? rc : closed;
}

// Second step: kReopenCommits commits; the file transaction manager kills
// the process after the log sync of the last. Returning is a failure.
int ChildReopenStore(bench::Failure& f, const Options& o) {
  Database db;
  std::string config;
  int rc = WriteConfig(f, o.dir, kKillAfterLastLogging + std::to_string(kReopenCommits), config);
  if (rc >= 0) rc = RegisterStamps(f, o.dir);
  if (rc >= 0) rc = StartKernel(f, config, NxTransactionByBase, db);
  if (rc >= 0) rc = OpenDatabase(f, db);
  const u32 batch = ReopenBatch(o);
  if (rc >= 0) rc = StoreItems(f, Txn{db.base, nullptr}, 0, kReopenCommits * batch, batch, nullptr);
  if (rc >= 0) rc = f.Fail("the kill after the last commit's logging (the process lived on)", -1);
  (void)Close(f, db);  // the failure is decided already
  return rc;
}

// clean-reopen, second step: the same commits as the reopen row's, then
// the database is closed as an application closes it.
int ChildCleanStore(bench::Failure& f, const Options& o) {
  Database db;
  std::string config;
  int rc = WriteConfig(f, o.dir, "", config);
  if (rc >= 0) rc = RegisterStamps(f, o.dir);
  if (rc >= 0) rc = StartKernel(f, config, NxTransactionByBase, db);
  if (rc >= 0) rc = OpenDatabase(f, db);
  const u32 batch = ReopenBatch(o);
  if (rc >= 0) rc = StoreItems(f, Txn{db.base, nullptr}, 0, kReopenCommits * batch, batch, nullptr);
  const int closed = Close(f, db);
  return rc < 0 ? rc : closed;
}

// Loads the first object of the extent of Item.
int LoadFirst(bench::Failure& f, NxBase* base) {
  example::ClassExtent extent(base, Item::Identifier());
  NxOnDemand ref;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (rc < 0) return f.Fail("NxAllSet::odGet", rc);
  NxObject* object = nullptr;
  rc = ref.Get(object);
  if (rc < 0) return f.Fail("NxOnDemand::Get", rc);
  if (!static_cast<Item*>(object)->Matches(static_cast<u32>(static_cast<Item*>(object)->number))) {
    rc = f.Fail("the first item's bytes", -1);
  }
  const int ungot = ref.Unget(object);
  if (rc >= 0 && ungot < 0) rc = f.Fail("NxOnDemand::Unget", ungot);
  return rc;
}

// The timed step of both reopen rows: the kernel's start and the opens
// (for reopen-after-kill with the replay of the commit whose data were
// never written), for clean-reopen also one load; then the extent must
// hold every item of all the commits, whole.
int ChildOpen(bench::Failure& f, const Options& o, bool load_one, Figures& figures) {
  Database db;
  std::string config;
  int rc = WriteConfig(f, o.dir, "", config);
  if (rc >= 0) rc = RegisterStamps(f, o.dir);
  if (rc < 0) return rc;
  const unsigned long long bytes = BytesWritten();
  const auto start = std::chrono::steady_clock::now();
  rc = StartKernel(f, config, NxTransactionByBase, db);
  if (rc >= 0) rc = OpenDatabase(f, db);
  if (rc >= 0 && load_one) rc = LoadFirst(f, db.base);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.bytes = BytesWritten() - bytes;
  const u32 batch = ReopenBatch(o);
  figures.objects = load_one ? 1 : batch;
  if (rc >= 0) rc = ExpectItems(f, db.base, kReopenCommits * batch);
  const int closed = Close(f, db);
  return rc < 0 ? rc : closed;
}

// index-build-online: the items of one database, whose index over the
// number starts switched off, built into it online and then reindexed.
constexpr u32 kOnlineItems = 20000;

u32 OnlineItems(const Options& o) { return std::min(o.count, kOnlineItems); }

std::vector<NxMetaType*> NumberIndexed() { return example::MakeDescriptionsIndexedBy({"number"}); }

// Keeps the tasks it is given; this process steps them itself.
class KeptTasks : public NxScheduler {
 public:
  int AddTask(NxTask* task, const NxDateTime&, const NxDateTime&, u16) override {
    tasks.emplace_back(task);
    return 0;
  }
  std::vector<std::unique_ptr<NxTask>> tasks;
};

// A handle whose maintenance opens take the given dictionary.
class MaintenanceBase : public NxBase {
 public:
  explicit MaintenanceBase(NxClassDict* dict) : dict_(dict) {}
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict, unsigned short useFactory) override {
    return NxBase::Open(name, mode, dict != nullptr ? dict : dict_, useFactory);
  }

 private:
  NxClassDict* dict_;
};

// The online build of the switched-off index: its descriptor asked to be
// built, the task the scheduler is handed stepped until it ends.
int BuildOnline(bench::Failure& f, NxBase* base, Figures& figures, u32 items) {
  auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
  if (admin == nullptr) return f.Fail("the local administration", -1);
  auto* kept = new KeptTasks();
  admin->SetScheduler(kept);
  NxDBIdxDescList* list = admin->GetDBIdxDescList();
  NxDBIdxDescEntry* index = nullptr;
  for (u32 i = 0; list != nullptr && i < list->GetCount(); ++i) {
    if (list->Element(i)->indexName.Len() > 0) index = list->Element(i);
  }
  if (index == nullptr) return f.Fail("the index's descriptor", -1);
  NxDBIdxDescList wanted(1);
  NxDBIdxDescEntry copy(*index);
  copy.state = NxDBIDXDESC_STATE_DEFERRED;
  copy.kind &= ~NxDBIDXDESC_KIND_DISABLED;
  int rc = wanted.Insert(0, copy);
  const unsigned long long bytes = BytesWritten();
  const auto start = std::chrono::steady_clock::now();
  if (rc >= 0) rc = admin->UpdateDBIdxDescList(wanted, 0);
  if (rc < 0) return f.Fail("NxLocalAdmin::UpdateDBIdxDescList", rc);
  auto* task = kept->tasks.empty() ? nullptr : dynamic_cast<NxOnlineIndexTask*>(kept->tasks[0].get());
  if (task == nullptr) return f.Fail("the online index task", -1);
  task->State()->SetState(NxTaskState::kRunning);
  for (u32 steps = 0; task->State()->GetState() != NxTaskState::kFinished; ++steps) {
    if (steps > 10 * items) return f.Fail("the online build's end", -1);
    (void)task->NextStep();
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.bytes = BytesWritten() - bytes;
  figures.objects = task->GetOnlineState()->counter->visited;
  if (index->state != NxDBIDXDESC_STATE_ACTIVE) return f.Fail("the built index's state", -1);
  if (figures.objects != items) return f.Fail("the objects the build visited", static_cast<int>(figures.objects));
  admin->SetScheduler(nullptr);
  return 0;
}

// The child of index-build-online: creates the database, stores the items,
// builds the index online, closes the database and reindexes it; the
// online figures go to the folder's "figures", the reindex's to
// "figures-reindex".
// The kernel started on a configuration of the folder's database
// directory and `settings`, the number-indexed dictionary and its database
// made and opened.
int ItemsDatabase(bench::Failure& f, const Options& o, const std::string& settings, Database& db) {
  const std::string config = o.dir + "/nixo.cfg";
  {
    std::ofstream out(config);
    out << "databaseDirectory=" << o.dir << "\n" << settings;
    if (!out) return f.Fail("writing the configuration file", -1);
  }
  int rc = StartKernel(f, config, NxTransactionByThread, db);
  const char* failed = "";
  if (rc >= 0) {
    rc = example::CreateDictionary(db.dict, failed, &NumberIndexed);
    if (rc < 0) (void)f.Fail(failed, rc);
  }
  if (rc >= 0) {
    rc = db.dict->CreateDatabase(NxString(kDatabase), NxLOCAL, nullptr);
    if (rc < 0) (void)f.Fail("NxClassDict::CreateDatabase", rc);
  }
  if (rc >= 0) {
    rc = db.root->GetBase(NxString("LOCAL"), NxString(kDatabase), db.base, NxOPEN_RW, db.dict);
    if (rc < 0) (void)f.Fail("NxRoot::GetBase", rc);
  }
  return rc;
}

// Closes the database and times its reindexing (or reorganisation) of
// `items` objects through a handle of its own.
int TimedMaintenance(bench::Failure& f, Database& db, bool reorg, u32 items, Figures& figures) {
  int rc = db.root->UngetBase(db.base);
  db.base = nullptr;
  if (rc < 0) return f.Fail("NxRoot::UngetBase", rc);
  MaintenanceBase handle(db.dict);
  rc = handle.Connect("LOCAL");
  const unsigned long long bytes = BytesWritten();
  const auto start = std::chrono::steady_clock::now();
  if (rc >= 0) rc = reorg ? handle.Reorg(NxString(kDatabase), 0, nullptr) : handle.ReIndex(NxString(kDatabase), 0, nullptr);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.bytes = BytesWritten() - bytes;
  figures.objects = items;
  if (rc < 0) return f.Fail(reorg ? "NxBase::Reorg" : "NxBase::ReIndex", rc);
  return handle.Disconnect() < 0 ? f.Fail("NxBase::Disconnect", -1) : 0;
}

int ChildIndexOnline(bench::Failure& f, const Options& o, Figures& figures) {
  Database db;
  int rc = ItemsDatabase(f, o,
                         std::string("onlineIndexTaskChunkDelay=-1\nonlineIndexTaskDelay=-1\n[databases\\") + kDatabase +
                             "\\indexes\\byNumber]\ndisabled=1\n",
                         db);
  const u32 items = OnlineItems(o);
  if (rc >= 0) {
    NxTransaction transaction;
    rc = transaction.RegisterResource(db.base, nullptr, nullptr);
    if (rc < 0) return f.Fail("NxTransaction::RegisterResource", rc);
    NxTransaction* before = db.root->SetCurrentTransaction(&transaction);
    rc = StoreItems(f, Txn{db.base, &transaction}, 0, items, kBulkCommitEvery, nullptr);
    if (rc >= 0) rc = BuildOnline(f, db.base, figures, items);
    (void)db.root->SetCurrentTransaction(before);
    (void)transaction.DeregisterResource(db.base);  // nothing of it is pending
  }
  Figures reindexed;
  if (rc >= 0) rc = TimedMaintenance(f, db, false, items, reindexed);
  if (rc >= 0) rc = WriteFigures(f, o.dir + "/reindex", reindexed);
  const int closed = Close(f, db);
  return rc < 0 ? rc : closed;
}

// The child of reorg: creates the database and stores up to 20,000 items,
// kBulkCommitEvery per commit (timed, into "figures-store"), closes it and
// reorganises it (timed, into the folder's "figures").
int ChildReorg(bench::Failure& f, const Options& o, Figures& figures) {
  Database db;
  int rc = ItemsDatabase(f, o, "", db);
  const u32 items = OnlineItems(o);
  Figures stored;
  if (rc >= 0) {
    NxTransaction transaction;
    rc = transaction.RegisterResource(db.base, nullptr, nullptr);
    if (rc < 0) return f.Fail("NxTransaction::RegisterResource", rc);
    NxTransaction* before = db.root->SetCurrentTransaction(&transaction);
    const unsigned long long bytes = BytesWritten();
    const auto start = std::chrono::steady_clock::now();
    rc = StoreItems(f, Txn{db.base, &transaction}, 0, items, kBulkCommitEvery, nullptr);
    stored.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stored.bytes = BytesWritten() - bytes;
    stored.objects = items;
    (void)db.root->SetCurrentTransaction(before);
    (void)transaction.DeregisterResource(db.base);  // nothing of it is pending
  }
  if (rc >= 0) rc = TimedMaintenance(f, db, true, items, figures);
  if (rc >= 0) rc = WriteFigures(f, o.dir + "/store", stored);
  const int closed = Close(f, db);
  return rc < 0 ? rc : closed;
}

// Runs the step named by --child in the folder named by --dir; the exit
// code of the child process (its figures are in the folder's file).
int RunChild(const Options& o) {
  bench::Failure f;
  Figures figures;
  int rc = -1;
  bool report = true;
  if (o.child == "commit-8-threads") {
    rc = ChildCommitThreads(f, o, figures);
  } else if (o.child == "reopen-create") {
    rc = ChildReopenCreate(f, o);
    report = false;
  } else if (o.child == "reopen-store") {
    rc = ChildReopenStore(f, o);
    report = false;
  } else if (o.child == "reopen-open") {
    rc = ChildOpen(f, o, false, figures);
  } else if (o.child == "clean-store") {
    rc = ChildCleanStore(f, o);
    report = false;
  } else if (o.child == "clean-open") {
    rc = ChildOpen(f, o, true, figures);
  } else if (o.child == "index-online") {
    rc = ChildIndexOnline(f, o, figures);
  } else if (o.child == "reorg") {
    rc = ChildReorg(f, o, figures);
  } else {
    (void)f.Fail(("the step " + o.child).c_str(), -1);
  }
  if (rc >= 0 && report) rc = WriteFigures(f, o.dir, figures);
  if (rc < 0) std::fprintf(stderr, "nxkernelbench (%s): %s\n", o.child.c_str(), f.error.c_str());
  return rc < 0 ? 1 : 0;
}

// The wait status of this program started again on a step of a row, in
// the folder; -1 when it cannot be started.
int Spawn(const Options& o, const char* step, const std::string& folder) {
  return bench::SpawnSelf({"nxkernelbench", "--child", step, "--dir", folder, "--count", std::to_string(o.count),
                           "--single", std::to_string(o.single)});
}

// A fresh folder below the run's folder for a row's children.
int FreshFolder(Bench& b, const char* name, std::string& folder) {
  folder = b.folder + "/" + name;
  std::error_code failure;
  std::filesystem::remove_all(folder, failure);
  if (!failure) std::filesystem::create_directories(folder, failure);
  return failure ? b.Fail(("making the folder " + folder).c_str(), -1) : 0;
}

// Runs a step that must end with exit 0.
int RunStep(Bench& b, const char* step, const std::string& folder) {
  const int status = Spawn(b.options, step, folder);
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return b.Fail(("the child step " + std::string(step) + " (wait status " + std::to_string(status) + ")").c_str(),
                -1);
}

int TakeFigures(Bench& b, const std::string& folder, Result& result) {
  std::ifstream in(folder + "/figures");
  Figures figures;
  in >> figures.objects >> figures.seconds >> figures.bytes >> figures.logSyncs;
  if (!in) return b.Fail("reading a child's figures", -1);
  result.objects = figures.objects;
  if (figures.logSyncs > 0) {
    result.perLogSync = static_cast<double>(figures.objects) / static_cast<double>(figures.logSyncs);
  }
  result.seconds = figures.seconds;
  result.bytes = static_cast<long long>(figures.bytes);
  return 0;
}

// ---------------------------------------------------------------------------
// The rows.

// Stores n canonic items made by class name, kBulkCommitEvery per commit.
int StoreGenericItems(Bench& b, u32 n) {
  NxBase* base = b.genericBase;
  for (u32 i = 0; i < n; i += kBulkCommitEvery) {
    int rc = base->BeginTransaction(nullptr);
    if (rc < 0) return b.Fail("BeginTransaction", rc);
    std::vector<NxObject*> made;
    for (u32 j = i; j < n && j < i + kBulkCommitEvery && rc >= 0; ++j) {
      NxObject* item = NxObject::Make(base, NxString("Item"));
      if (item == nullptr) {
        rc = b.Fail("NxObject::Make", -1);
        break;
      }
      made.push_back(item);
      rc = b.genericMembers.Fill(item, j);  // made bound to the base
      if (rc >= 0) rc = item->Store();
    }
    const int stored = rc;
    rc = stored < 0 ? base->AbortTransaction() : base->CommitTransaction();
    for (NxObject* item : made) (void)item->Forget();  // the program is done with it
    if (stored < 0) return b.error.empty() ? b.Fail("storing a canonic Item", stored) : stored;
    if (rc < 0) return b.Fail("CommitTransaction", rc);
  }
  return 0;
}

// Loads each canonic item by its reference and checks its members.
int LoadGenericItems(Bench& b, const std::vector<NxRef>& refs) {
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, b.genericBase);
    NxObject* object = nullptr;
    int rc = handle.Get(object);
    if (rc < 0) return b.Fail("NxOnDemand::Get", rc);
    u32 number = 0;
    if (!b.genericMembers.Matches(object, number)) return b.Fail("a loaded canonic item's members", -1);
    rc = handle.Unget(object);
    if (rc < 0) return b.Fail("NxOnDemand::Unget", rc);
  }
  return 0;
}

// The database of canonic items made and filled with --count of them and
// opened again, their references taken from the extent made by class name,
// each loaded once.
int SetUpGeneric(Bench& b) {
  const char* failed = "";
  int rc = generic::CreateDatabase(b.db.root, b.genericDict, b.genericBase, failed);
  if (rc < 0) return b.Fail(failed, rc);
  if (!b.genericMembers.Find(b.genericBase)) return b.Fail("the description of Item", -1);
  rc = StoreGenericItems(b, b.options.count);
  if (rc >= 0) rc = Reopen(b, b.db.root, generic::kDatabase, b.genericDict, b.genericBase);
  if (rc < 0) return rc;
  // The members again through the reopened base.
  if (!b.genericMembers.Find(b.genericBase)) return b.Fail("the description of Item", -1);
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(b.genericBase, NxString("Item")));
  if (extent == nullptr) return b.Fail("NxAllSet::Make", -1);
  NxOnDemand ref;
  rc = extent->odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    b.genericItems.push_back(ref.GetRef());
    rc = extent->odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) return b.Fail("NxAllSet::odGet", rc);
  if (b.genericItems.size() != b.options.count) return b.Fail("the canonic items' count", -1);
  return LoadGenericItems(b, b.genericItems);
}

int LoadByIdGeneric(Bench& b, Result& result) {
  result.objects = b.genericItems.size();
  std::vector<NxRef> order = b.genericItems;
  std::shuffle(order.begin(), order.end(), b.random);
  return LoadGenericItems(b, order);
}

int CommitOne(Bench& b, Result& result) {
  result.objects = b.options.single;
  return StoreItems(b, Txn{b.db.base, nullptr}, 1u << 30, b.options.single, 1, nullptr);
}

int CommitThreads(Bench& b, Result& result) {
  result.in_children = true;
  std::string folder;
  int rc = FreshFolder(b, "threads", folder);
  if (rc >= 0) rc = RunStep(b, "commit-8-threads", folder);
  return rc < 0 ? rc : TakeFigures(b, folder, result);
}

int LoadByIdWarm(Bench& b, Result& result) {
  // The store and the warming pass ran in the set-up: the row times the
  // random pass alone.
  result.objects = b.bulk.size();
  std::vector<NxRef> order = b.bulk;
  std::shuffle(order.begin(), order.end(), b.random);
  return LoadAll(b, b.db.base, order);
}

// The login the opens of the database with authorization give.
int GiveReader(std::string& user, std::string& password, int error) {
  if (error != 0) return 2;  // cancel: the open reports the failed login
  user = kReader;
  password = kReaderPassword;
  return 1;
}

// The fourth database: --count objects stored before authorization is
// switched on (the administrator may not write application classes), the
// reader stored by the administrator into the default group, whose right
// is read on class 0; then opened again by the reader and each object
// loaded once.
int SetUpAuthorized(Bench& b) {
  NxRoot* root = b.db.root;
  int rc = b.db.dict->CreateDatabase(NxString(kAuthDatabase), NxLOCAL, nullptr);
  if (rc < 0) return b.Fail("NxClassDict::CreateDatabase", rc);
  NxBase* base = nullptr;
  rc = root->GetBase(NxString("LOCAL"), NxString(kAuthDatabase), base, NxOPEN_RW, b.db.dict);
  if (rc < 0) return b.Fail("NxRoot::GetBase", rc);
  rc = StoreItems(b, Txn{base, nullptr}, 0, b.options.count, kBulkCommitEvery, nullptr);
  if (rc >= 0) rc = WalkExtent(b, base, &b.authItems);
  if (rc >= 0) {
    rc = base->EnableAuthorization(NxString(kAdminPassword), 1, 0, 0);
    if (rc < 0) (void)b.Fail("NxBase::EnableAuthorization", rc);
  }
  if (rc >= 0) {
    // The administrator is logged in by the switch.
    auto* reader = new NxIndividual(NxString(kReader), 0, NxString(kReaderPassword), NxString(kReader));
    rc = base->BeginTransaction(nullptr);
    if (rc >= 0) rc = reader->Assign(base);
    if (rc >= 0) rc = reader->Store();
    const int stored = rc;
    rc = stored < 0 ? base->AbortTransaction() : base->CommitTransaction();
    (void)reader->Forget();
    if (stored < 0) {
      rc = b.Fail("storing the reader", stored);
    } else if (rc < 0) {
      (void)b.Fail("CommitTransaction", rc);
    }
  }
  const int closed = root->UngetBase(base);
  if (rc < 0) return rc;
  if (closed < 0) return b.Fail("NxRoot::UngetBase", closed);
  (void)root->SetUserNameFunction(&GiveReader);  // answers the one before
  rc = root->GetBase(NxString("LOCAL"), NxString(kAuthDatabase), b.authBase, NxOPEN_RW, b.db.dict);
  if (rc < 0) {
    b.authBase = nullptr;
    return b.Fail("NxRoot::GetBase as the reader", rc);
  }
  if (b.authBase->AuthorizationEnabled() != 1) return b.Fail("authorization switched on", -1);
  return LoadAll(b, b.authBase, b.authItems);
}

int LoadByIdWarmAuth(Bench& b, Result& result) {
  result.objects = b.authItems.size();
  result.besideWarm = true;
  std::vector<NxRef> order = b.authItems;
  std::shuffle(order.begin(), order.end(), b.random);
  return LoadAll(b, b.authBase, order);
}

// The stored records of the bulk objects, each read once by its reference
// through the base's transaction resource into a buffer kept until
// ReleaseRecords.
int ReadRecords(Bench& b) {
  if (!b.records.empty()) return 0;
  b.recordResource = b.db.base->CurrentTransactionResource();
  if (b.recordResource == nullptr) return b.Fail("NxBase::CurrentTransactionResource", -1);
  b.records.reserve(b.bulk.size());
  for (NxRef ref : b.bulk) {
    NxPersClassBuffer* record = nullptr;
    const int rc = b.recordResource->GetObjectBuffer(ref, record, 1);
    if (rc < 0) return b.Fail("NxTransactionResource::GetObjectBuffer", rc);
    b.records.push_back(record);
  }
  return 0;
}

void ReleaseRecords(Bench& b) {
  for (NxPersClassBuffer*& record : b.records) b.recordResource->UngetObjectBuffer(record);
  b.records.clear();
}

// The records read (untimed), then `walk` run on each from its start; the
// row's time and CPU time are those of the walks alone.
template <class Walk>
int WalkRecords(Bench& b, Result& result, Walk walk) {
  int rc = ReadRecords(b);
  if (rc < 0) return rc;
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (NxPersClassBuffer* record : b.records) {
    record->ResetPosition();
    rc = walk(record);
    if (rc < 0) return rc;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.cpu_seconds = CpuSeconds() - cpuBefore;
  result.objects = b.records.size();
  return 0;
}

// Every bulk record walked by the plain record walker, which reads past
// each value and checks the record's structure; the yardstick of
// flat-image.
int RecordWalk(Bench& b, Result& result) {
  int rc = ReadRecords(b);
  if (rc < 0) return rc;
  if (b.records.empty()) return b.Fail("records to walk", -1);
  NxRecordHeader header;
  b.records.front()->ResetPosition();
  (void)b.records.front()->ReadHeader(header);
  NxMetaType* type = nullptr;
  rc = b.db.dict->GetWithVersion(&type, NxClassId(header.classNumber, header.classVersion));
  NxMetaPersClass* cls = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (rc < 0 || cls == nullptr) return b.Fail("the records' class description", rc < 0 ? rc : -1);
  NxBufferWalker walker(b.db.base->GetTypeMgr());
  return WalkRecords(b, result, [&](NxPersClassBuffer* record) {
    const int walked = walker(cls, record);
    return walked < 0 ? b.Fail("NxBufferWalker", walked) : 0;
  });
}

// True when the flat image of an item's record is its number (4 bytes,
// little-endian) and its text (code set 1, the u16 length with the
// terminating zero, the characters and the zero), as Fill made them.
bool IsItemImage(const u8* image, u32 size) {
  if (size < 4 + 3) return false;
  const u32 number = image[0] | image[1] << 8 | image[2] << 16 | static_cast<u32>(image[3]) << 24;
  const std::string text = Item::TextFor(number);
  const u32 length = image[5] | image[6] << 8;
  return image[4] == 1 && length == text.size() + 1 && size == 4 + 3 + length &&
         std::memcmp(image + 7, text.c_str(), length) == 0;
}

// The same records turned into flat images, each found its class from its
// own header as a binding does; the records go back afterwards.
int FlatImage(Bench& b, Result& result) {
  result.besideRecordWalk = true;
  std::vector<u8> area(64 * 1024);
  int rc = ReadRecords(b);
  if (rc < 0) return rc;
  // One image checked, untimed, before the timed walks.
  if (!b.records.empty()) {
    NxJavaBufferWalker walker(b.db.base, area.data(), static_cast<u32>(area.size()));
    b.records.front()->ResetPosition();
    rc = walker(b.records.front());
    if (rc < 0) return b.Fail("NxJavaBufferWalker", rc);
    if (!IsItemImage(area.data(), walker.GetWritePos())) return b.Fail("an item's flat image", -1);
  }
  rc = WalkRecords(b, result, [&](NxPersClassBuffer* record) {
    NxJavaBufferWalker walker(b.db.base, area.data(), static_cast<u32>(area.size()));
    const int walked = walker(record);
    if (walked < 0) return b.Fail("NxJavaBufferWalker", walked);
    return walker.GetWritePos() > 0 ? 0 : b.Fail("an empty flat image", -1);
  });
  ReleaseRecords(b);
  return rc;
}

int ExtentScan(Bench& b, Result& result) {
  const int walked = WalkExtent(b, b.db.base, nullptr);
  if (walked < 0) return walked;
  result.objects = static_cast<u64>(walked);
  const u64 expected = b.bulk.size() + b.options.single;
  return result.objects == expected ? 0 : b.Fail("the extent's count", -1);
}

// The ranked database made and filled with --count objects, then opened
// again.
int SetUpRanked(Bench& b) {
  const char* failed = "";
  int rc = ranked::CreateDatabase(b.db.root, b.rankedAssoc, b.rankedStamps, b.rankedDict, b.rankedBase, failed);
  if (rc < 0) return b.Fail(failed, rc);
  const u32 count = b.options.count;
  for (u32 i = 0; i < count && rc >= 0; i += kBulkCommitEvery) {
    rc = b.rankedBase->BeginTransaction(nullptr);
    if (rc < 0) return b.Fail("BeginTransaction", rc);
    std::vector<ranked::Ranked*> made;
    for (u32 j = i; j < count && j < i + kBulkCommitEvery && rc >= 0; ++j) {
      auto* object = new ranked::Ranked();
      object->number = static_cast<i32>(j);
      object->rank = ranked::Ranked::RankOf(j, count);
      object->text = NxString(ranked::Ranked::TextFor(j).c_str());
      rc = object->Assign(b.rankedBase);
      if (rc >= 0) rc = object->Store();
      made.push_back(object);
    }
    const int stored = rc;
    rc = stored < 0 ? b.rankedBase->AbortTransaction() : b.rankedBase->CommitTransaction();
    for (ranked::Ranked* object : made) (void)object->Forget();  // the program is done with it
    if (stored < 0) return b.Fail("Ranked::Store", stored);
    if (rc < 0) return b.Fail("CommitTransaction", rc);
  }
  return Reopen(b, b.db.root, ranked::kDatabase, b.rankedDict, b.rankedBase);
}

int RangeTenth(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 low = static_cast<i32>(count / 10 * 4);
  const i32 high = low + static_cast<i32>(count / 10) - 1;
  ranked::RankedExtent extent(b.rankedBase);
  int rc = extent.SortBy(NxString("rank"), NxSORT_FORWARD);
  if (rc < 0) return b.Fail("NxAllSet::SortBy", rc);
  i32 from = low, to = high;
  NxSrchSpec lowKey{NxLONG_T, &from, 1}, highKey{NxLONG_T, &to, 1};
  rc = extent.SelectRange(&lowKey, &highKey, 1, 1, 1);
  if (rc < 0) return b.Fail("NxAllSet::SelectRange", rc);
  NxOnDemand ref;
  rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  i32 previous = low - 1;
  while (rc == 0) {
    NxObject* object = nullptr;
    rc = ref.Get(object);
    if (rc < 0) return b.Fail("NxOnDemand::Get", rc);
    auto* loaded = static_cast<ranked::Ranked*>(object);
    if (loaded->rank <= previous || loaded->rank > high ||
        ranked::Ranked::TextFor(static_cast<u32>(loaded->number)) != loaded->text.StrGet()) {
      return b.Fail("an object of the range (out of order, outside it or with other bytes)", -1);
    }
    previous = loaded->rank;
    ++result.objects;
    rc = ref.Unget(object);
    if (rc < 0) return b.Fail("NxOnDemand::Unget", rc);
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) return b.Fail("NxAllSet::odGet", rc);
  return result.objects == static_cast<u64>(high - low + 1) ? 0 : b.Fail("the range's count", -1);
}

int ReopenAfterKill(Bench& b, Result& result) {
  result.milliseconds = true;
  result.in_children = true;
  std::string folder;
  int rc = FreshFolder(b, "reopen", folder);
  if (rc >= 0) rc = RunStep(b, "reopen-create", folder);
  if (rc >= 0) {
    const int status = Spawn(b.options, "reopen-store", folder);
    if (status < 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      rc = b.Fail(("the storing child's kill (wait status " + std::to_string(status) + ")").c_str(), -1);
    }
  }
  if (rc >= 0) rc = RunStep(b, "reopen-open", folder);
  return rc < 0 ? rc : TakeFigures(b, folder, result);
}

// A "Vm…:" line of the process's status in KiB, 0 when absent.
u64 StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

int ResidentMemory(Bench& b, Result& result) {
  std::vector<NxRef> refs;
  const int walked = WalkExtent(b, b.db.base, &refs);
  if (walked < 0) return walked;
  const int rc = LoadAll(b, b.db.base, refs);
  if (rc < 0) return rc;
  result.objects = static_cast<u64>(walked);
  result.memory = true;
  result.residentKiB = StatusKiB("VmRSS:");
  const sec::BlockCacheFigures cache = sec::BlockCacheCurrentFigures();
  result.cacheKiB = cache.bytes / 1024;
  result.boundKiB = cache.bound / 1024;
  std::error_code error;
  for (const char* file : {"objects.dat", "objects.idx"}) {
    const auto size = std::filesystem::file_size(b.folder + "/" + kDatabase + "/" + file, error);
    if (!error) result.filesKiB += size / 1024;
  }
  return 0;
}

int CleanReopen(Bench& b, Result& result) {
  result.milliseconds = true;
  result.in_children = true;
  std::string folder;
  int rc = FreshFolder(b, "clean", folder);
  if (rc >= 0) rc = RunStep(b, "reopen-create", folder);
  if (rc >= 0) rc = RunStep(b, "clean-store", folder);
  if (rc >= 0) rc = RunStep(b, "clean-open", folder);
  return rc < 0 ? rc : TakeFigures(b, folder, result);
}

// A dictionary of that name with kLookupClasses classes of one member,
// made and closed again.
constexpr int kLookupClasses = 8;
int MakeLookupDictionary(Bench& b, const char* name) {
  NxClassDict dict;
  int rc = dict.Connect(NxString("LOCAL"));
  if (rc >= 0) rc = dict.Create(NxString(name), NxOPEN_EXCLUSIVE, 0, nullptr);
  if (rc >= 0) rc = dict.BeginModify();
  for (int i = 0; i < kLookupClasses && rc >= 0; ++i) {
    auto* cls = new NxMetaPersClass();
    cls->SetTypeName(NxString(("TLookup" + std::to_string(i)).c_str()));
    cls->SetClassAttr(NxCREATEABLE);
    auto* member = new NxTypeMember();
    member->SetMemberName(NxString("value"));
    member->SetTypeId(static_cast<u8>(Nx4B_T));
    member->SetStorageClass(NxDEFAULT);
    cls->AppendMember(member);
    u16 changes = 0;
    rc = dict.AddDesc(cls, changes, 0, nullptr);
  }
  if (rc >= 0) rc = dict.EndModify();
  const int closed = dict.Close();
  if (rc >= 0) rc = closed;
  return rc < 0 ? b.Fail(name, rc) : 0;
}

// A master of two dictionaries whose classes share their class numbers.
int SetUpMaster(Bench& b) {
  const char* const subs[] = {"bench_lookup_a", "bench_lookup_b"};
  int rc = 0;
  for (const char* name : subs) {
    rc = MakeLookupDictionary(b, name);
    if (rc < 0) return rc;
  }
  b.master = std::make_unique<NxMasterDict>();
  rc = b.master->Connect(NxString("LOCAL"));
  if (rc < 0) return b.Fail("NxMasterDict::Connect", rc);
  rc = b.master->Create(NxString("bench_master"), NxOPEN_EXCLUSIVE, 0, nullptr);
  if (rc < 0) return b.Fail("NxMasterDict::Create", rc);
  for (const char* name : subs) {
    rc = b.master->AddDictionary(NxString(name));
    // The sub-dictionary's own reason, when its open failed.
    if (rc == ERR_NX_SUBSCHEMA_OPEN && b.master->GetLastBaseError(static_cast<u16>(1)) < 0) {
      rc = b.master->GetLastBaseError(static_cast<u16>(1));
    }
    if (rc < 0) return b.Fail("NxMasterDict::AddDictionary", rc);
  }
  NxClassMappingEntry* entry = nullptr;
  for (unsigned int i = 0; b.master->GetClassMapping()->GetEntryByOffset(i, entry) == 0; ++i) {
    if (NxClassDict::IsUserClassId(entry->schemaClassId.classNumber) == 0) continue;
    NxClassDict* sub = nullptr;
    rc = b.master->GetDictionaryById(entry->dictId, sub);
    if (rc < 0) return b.Fail("NxMasterDict::GetDictionaryById", rc);
    b.mapped.push_back({entry->uniqueClassId, entry->schemaClassId, sub});
  }
  return b.mapped.empty() ? b.Fail("the master's user classes", -1) : 0;
}

// One pass of `count` look-ups, directly or through the master: seconds.
template <bool kThroughMaster>
int LookUpPass(Bench& b, u32 count, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (u32 i = 0; i < count; ++i) {
    const Bench::MappedClass& c = b.mapped[i % b.mapped.size()];
    NxMetaTypeHandle* handle = nullptr;
    const int rc = kThroughMaster ? b.master->GetWithVersion(handle, c.unique)
                                  : c.sub->GetWithVersion(handle, c.local);
    if (rc < 0 || handle == nullptr) return b.Fail("GetWithVersion", rc < 0 ? rc : -1);
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 0;
}

// A look-up costs tens of nanoseconds: a row makes kLookupRounds passes of
// --count look-ups each. The master's row alternates its passes with
// direct ones, so that both ways meet the same load of the machine, and
// shows its rate beside theirs.
constexpr u32 kLookupRounds = 20;

template <bool kThroughMaster>
int LookUpClasses(Bench& b, Result& result) {
  double mine = 0;
  double direct = 0;
  for (u32 round = 0; round < kLookupRounds; ++round) {
    double seconds = 0;
    int rc = LookUpPass<kThroughMaster>(b, b.options.count, seconds);
    if (rc < 0) return rc;
    mine += seconds;
    if constexpr (kThroughMaster) {
      rc = LookUpPass<false>(b, b.options.count, seconds);
      if (rc < 0) return rc;
      direct += seconds;
    }
  }
  result.objects = u64{b.options.count} * kLookupRounds;
  result.seconds = mine;
  if (kThroughMaster && mine > 0) result.besideDirect = direct / mine;
  return 0;
}

// stream-16mb: the bytes of MB i, 64 KB at a time.
constexpr u32 kStreamMB = 16;
constexpr u32 kStreamChunk = 64 * 1024;
constexpr u32 kClustersPerCommit = 256;

void FillChunk(std::vector<char>& chunk, u32 index) {
  for (u32 k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>((index * 31 + k * 7 + k / 4096) & 0xFF);
}

int LoadStream(bench::Failure& f, NxBase* base, const NxRef& ref, NxStorage*& stream) {
  NxOnDemand handle(ref, base);
  NxObject* object = nullptr;
  const int rc = handle.Get(object);
  if (rc < 0) return f.Fail("NxOnDemand::Get (stream)", rc);
  stream = dynamic_cast<NxStorage*>(object);
  return stream != nullptr ? 0 : f.Fail("the stream's type", -1);
}

// Writes and reads back the bytes through one stream: its time in seconds.
int StreamRun(Bench& b, double& seconds) {
  NxBase* base = b.db.base;
  const auto start = std::chrono::steady_clock::now();
  int rc = base->BeginTransaction(nullptr);
  if (rc < 0) return b.Fail("BeginTransaction", rc);
  auto* made = new NxStorage();
  rc = made->Assign(base);
  if (rc >= 0) rc = made->Flush();
  rc = rc < 0 ? base->AbortTransaction() : base->CommitTransaction();
  NxRef ref;
  (void)made->GetRef(ref);  // its id once committed
  (void)made->Forget();
  if (rc < 0) return b.Fail("a new stream", rc);
  std::vector<char> chunk(kStreamChunk);
  const u32 perMB = (1u << 20) / kStreamChunk;
  for (u32 mb = 0; mb < kStreamMB; ++mb) {
    rc = base->BeginTransaction(nullptr);
    if (rc < 0) return b.Fail("BeginTransaction", rc);
    NxStorage* stream = nullptr;
    rc = LoadStream(b, base, ref, stream);
    for (u32 i = 0; i < perMB && rc >= 0; ++i) {
      const u32 index = mb * perMB + i;
      FillChunk(chunk, index);
      rc = stream->WriteAt(index * kStreamChunk, chunk.data(), kStreamChunk);
      if (rc < 0) (void)b.Fail("NxStorage::WriteAt", rc);
    }
    if (rc >= 0) rc = stream->Flush();
    if (stream != nullptr) (void)stream->Forget();
    const int ended = rc < 0 ? base->AbortTransaction() : base->CommitTransaction();
    if (rc < 0) return b.Fail("NxStorage::Flush", rc);
    if (ended < 0) return b.Fail("CommitTransaction", ended);
  }
  NxStorage* stream = nullptr;
  rc = LoadStream(b, base, ref, stream);
  if (rc < 0) return rc;
  std::vector<char> read(kStreamChunk);
  for (u32 index = 0; index < kStreamMB * perMB && rc >= 0; ++index) {
    u32 got = 0;
    rc = stream->ReadAt(index * kStreamChunk, read.data(), kStreamChunk, &got);
    FillChunk(chunk, index);
    if (rc >= 0 && (got != kStreamChunk || read != chunk)) rc = b.Fail("the stream's bytes", -1);
  }
  (void)stream->Forget();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc < 0 ? b.Fail("NxStorage::ReadAt", rc) : 0;
}

// The same bytes as clusters stored one object each, 256 a commit, then
// loaded back by reference: the time in seconds.
int ClusterObjectsRun(Bench& b, double& seconds) {
  NxBase* base = b.db.base;
  const u32 total = kStreamMB * (1u << 20) / NxCluster::kSize;
  std::vector<char> chunk(kStreamChunk);
  std::vector<NxRef> refs;
  const auto start = std::chrono::steady_clock::now();
  for (u32 first = 0; first < total; first += kClustersPerCommit) {
    int rc = base->BeginTransaction(nullptr);
    if (rc < 0) return b.Fail("BeginTransaction", rc);
    std::vector<NxCluster*> made;
    for (u32 c = first; c < first + kClustersPerCommit && rc >= 0; ++c) {
      auto* cluster = new NxCluster(c);
      const u32 perChunk = kStreamChunk / NxCluster::kSize;
      FillChunk(chunk, c / perChunk);
      std::memcpy(cluster->data, chunk.data() + (c % perChunk) * NxCluster::kSize, NxCluster::kSize);
      made.push_back(cluster);
      rc = cluster->Assign(base);
      if (rc >= 0) rc = cluster->Store();
    }
    const int stored = rc;
    rc = stored < 0 ? base->AbortTransaction() : base->CommitTransaction();
    for (NxCluster* cluster : made) {
      NxRef ref;
      refs.push_back(cluster->GetRef(ref));
      (void)cluster->Forget();
    }
    if (stored < 0) return b.Fail("NxCluster::Store", stored);
    if (rc < 0) return b.Fail("CommitTransaction", rc);
  }
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, base);
    NxObject* object = nullptr;
    const int rc = handle.Get(object);
    if (rc < 0) return b.Fail("NxOnDemand::Get (cluster)", rc);
    (void)handle.Unget(object);
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 0;
}

int StreamSixteen(Bench& b, Result& result) {
  double streamSeconds = 0;
  double objectSeconds = 0;
  int rc = StreamRun(b, streamSeconds);
  if (rc >= 0) rc = ClusterObjectsRun(b, objectSeconds);
  if (rc < 0) return rc;
  // The row's rate is MB moved (written and read) per second.
  result.objects = 2 * kStreamMB;
  result.seconds = streamSeconds;
  result.ratio = streamSeconds > 0 ? objectSeconds / streamSeconds : 0;
  return 0;
}

constexpr u32 kCopied = 1000;
constexpr char kCopies[] = "copies";

// Items with a link each, stored anew in `base` in one transaction; the
// links stay in memory for the caller (who forgets them) when `links` is
// given.
int StoreLinkedItems(Bench& b, NxBase* base, u32 first, std::vector<example::Link*>* links) {
  int rc = base->BeginTransaction(nullptr);
  if (rc < 0) return b.Fail("BeginTransaction", rc);
  std::vector<NxObject*> made;
  for (u32 i = 0; i < kCopied && rc >= 0; ++i) {
    auto* item = new Item();
    item->Fill(first + i);
    auto* link = new example::Link();
    link->label = NxString("copied");
    made.push_back(item);
    rc = item->Assign(base);
    if (rc >= 0) rc = item->Store();
    link->item = item;  // a reference to the stored item, bound to its database
    if (rc >= 0) rc = link->Assign(base);
    if (rc >= 0) rc = link->Store();
    if (links != nullptr) {
      links->push_back(link);
    } else {
      made.push_back(link);
    }
  }
  const int stored = rc;
  rc = stored < 0 ? base->AbortTransaction() : base->CommitTransaction();
  for (NxObject* object : made) (void)object->Forget();
  if (stored < 0) return b.Fail("Store", stored);
  return rc < 0 ? b.Fail("CommitTransaction", rc) : 0;
}

// The database of the copy rows, made on first use.
int CopiesBase(Bench& b) {
  if (b.copies != nullptr) return 0;
  int rc = b.db.dict->CreateDatabase(NxString(kCopies), NxLOCAL, nullptr);
  if (rc < 0) return b.Fail("NxClassDict::CreateDatabase", rc);
  rc = b.db.root->GetBase(NxString("LOCAL"), NxString(kCopies), b.copies, NxOPEN_RW, b.db.dict);
  return rc < 0 ? b.Fail("NxRoot::GetBase", rc) : 0;
}

// The yardstick of copy-1k: the same items and links stored anew in the
// second database in one transaction.
int StoreThousand(Bench& b, Result& result) {
  int rc = CopiesBase(b);
  if (rc < 0) return rc;
  const unsigned long long bytes = BytesWritten();
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  rc = StoreLinkedItems(b, b.copies, 0, nullptr);
  result.cpu_seconds = CpuSeconds() - cpu;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.bytes = static_cast<long long>(BytesWritten() - bytes);
  result.objects = 2 * kCopied;
  return rc;
}

// Links with their items, stored in the bulk database and loaded (untimed),
// copied into the second database in one transaction over both.
int CopyThousand(Bench& b, Result& result) {
  int rc = CopiesBase(b);
  if (rc < 0) return rc;
  std::vector<example::Link*> links;
  rc = StoreLinkedItems(b, b.db.base, kCopied, &links);
  const unsigned long long bytes = BytesWritten();
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (rc >= 0) rc = b.db.base->BeginTransaction(nullptr);
  if (rc >= 0) rc = b.copies->BeginTransaction(nullptr);
  for (size_t i = 0; i < links.size() && rc >= 0; ++i) rc = links[i]->Copy(b.copies, NxDEEP, 0);
  const int copied = rc;
  if (b.copies->TransactionLevel() > 0) {
    rc = copied < 0 ? b.copies->AbortTransaction() : b.copies->CommitTransaction();
  }
  if (b.db.base->TransactionLevel() > 0) {
    const int ended = copied < 0 ? b.db.base->AbortTransaction() : b.db.base->CommitTransaction();
    if (rc >= 0) rc = ended;
  }
  result.cpu_seconds = CpuSeconds() - cpu;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.bytes = static_cast<long long>(BytesWritten() - bytes);
  result.objects = 2 * kCopied;
  for (example::Link* link : links) (void)link->Forget();
  if (copied < 0) return b.Fail("NxObject::Copy", copied);
  if (rc < 0) return b.Fail("CommitTransaction", rc);
  // Every link took its item along: those of store-1k and the copies.
  const int items = WalkExtent(b, b.copies, nullptr);
  if (items < 0) return items;
  return static_cast<u32>(items) == 2 * kCopied ? 0 : b.Fail("the copied items", items);
}

// A row whose child `step` writes its figures into a fresh folder `name`
// and a second run's into the sub-folder `other`; `ratio` becomes the
// row's rate over the second run's.
int BesideOtherRun(Bench& b, const char* name, const char* step, const char* other, Result& result, double& ratio) {
  result.in_children = true;
  std::string folder;
  int rc = FreshFolder(b, name, folder);
  std::error_code failure;
  if (rc >= 0) std::filesystem::create_directories(folder + "/" + other, failure);
  if (rc >= 0) rc = RunStep(b, step, folder);
  if (rc >= 0) rc = TakeFigures(b, folder, result);
  Result second;
  if (rc >= 0) rc = TakeFigures(b, folder + "/" + other, second);
  if (rc >= 0 && second.seconds > 0 && result.seconds > 0) {
    ratio = (static_cast<double>(result.objects) / result.seconds) /
            (static_cast<double>(second.objects) / second.seconds);
  }
  return rc;
}

// index-build-online: objects per second of the online build, shown beside
// the reindexing of the same database in the same child.
int IndexBuildOnline(Bench& b, Result& result) {
  return BesideOtherRun(b, "online", "index-online", "reindex", result, result.besideReindex);
}

// reorg: objects per second of a reorganisation of up to 20,000 items,
// shown beside storing them anew in commits of 1,000 in the same child.
int ReorgItems(Bench& b, Result& result) {
  return BesideOtherRun(b, "reorg", "reorg", "store", result, result.besideStore);
}

// A row with the process's CPU time over it.
template <int (*Row)(Bench&, Result&)>
int WithCpuTime(Bench& b, Result& result) {
  const double before = CpuSeconds();
  const int rc = Row(b, result);
  result.cpu_seconds = CpuSeconds() - before;
  return rc;
}

using Workload = bench::Workload<Bench, Result>;
const Workload kWorkloads[] = {
    {"commit-1", &WithCpuTime<&CommitOne>},
    {"commit-8-threads", &WithCpuTime<&CommitThreads>},
    {"load-by-id-warm", &WithCpuTime<&LoadByIdWarm>},
    {"load-by-id-warm-auth", &WithCpuTime<&LoadByIdWarmAuth>},
    {"load-by-id-generic", &WithCpuTime<&LoadByIdGeneric>},
    {"extent-scan", &WithCpuTime<&ExtentScan>},
    {"record-walk", &RecordWalk},
    {"flat-image", &FlatImage},
    {"range-10pct", &WithCpuTime<&RangeTenth>},
    {"resident-memory", &ResidentMemory},
    {"reopen-after-kill", &WithCpuTime<&ReopenAfterKill>},
    {"clean-reopen", &WithCpuTime<&CleanReopen>},
    {"sub-lookup", &WithCpuTime<&LookUpClasses<false>>},
    {"master-lookup", &WithCpuTime<&LookUpClasses<true>>},
    {"stream-16mb", &WithCpuTime<&StreamSixteen>},
    {"store-1k", &StoreThousand},
    {"copy-1k", &CopyThousand},
    {"index-build-online", &IndexBuildOnline},
    {"reorg", &ReorgItems},
};

void PrintRow(const char* name, const Result& result, double seconds, unsigned long long bytes) {
  if (result.seconds >= 0) seconds = result.seconds;
  if (result.bytes >= 0) bytes = static_cast<unsigned long long>(result.bytes);
  const double perObject = result.objects > 0 ? static_cast<double>(bytes) / static_cast<double>(result.objects) : 0;
  const auto objects = static_cast<unsigned long long>(result.objects);
  char cpu[32] = "-";
  if (!result.in_children && result.objects > 0) {
    std::snprintf(cpu, sizeof cpu, "%.1f", result.cpu_seconds * 1e6 / static_cast<double>(result.objects));
  }
  if (result.memory) {
    std::printf("%-22s %10llu %10llu KiB   (block cache %llu of %llu KiB; data and index files %llu KiB)\n", name, objects,
                static_cast<unsigned long long>(result.residentKiB), static_cast<unsigned long long>(result.cacheKiB),
                static_cast<unsigned long long>(result.boundKiB), static_cast<unsigned long long>(result.filesKiB));
  } else if (result.milliseconds) {
    std::printf("%-22s %10llu %11.1f ms %16.1f %16s\n", name, objects, seconds * 1000, perObject, cpu);
  } else if (result.ratio >= 0) {
    const double perSecond = bench::PerSecond(static_cast<double>(result.objects), seconds);
    std::printf("%-22s %10llu %11.1f MB/s %16.1f %16s   (%.2fx of 4 KB objects)\n", name, objects, perSecond,
                perObject, cpu, result.ratio);
  } else {
    // load-by-id-warm's and record-walk's rates, for the rows shown beside
    // them.
    static double warmPerSecond = 0;
    static double recordWalkPerSecond = 0;
    const double perSecond = bench::PerSecond(static_cast<double>(result.objects), seconds);
    if (std::strcmp(name, "load-by-id-warm") == 0) warmPerSecond = perSecond;
    if (std::strcmp(name, "record-walk") == 0) recordWalkPerSecond = perSecond;
    std::printf("%-22s %10llu %14.0f %16.1f %16s", name, objects, perSecond, perObject, cpu);
    if (result.besideWarm && warmPerSecond > 0) {
      std::printf("   (%.2fx of load-by-id-warm)", perSecond / warmPerSecond);
    }
    if (result.besideRecordWalk && recordWalkPerSecond > 0) {
      std::printf("   (%.2fx of record-walk)", perSecond / recordWalkPerSecond);
    }
    if (result.besideReindex >= 0) std::printf("   (%.2fx of ReIndex)", result.besideReindex);
    if (result.besideStore >= 0) std::printf("   (%.2fx of storing them)", result.besideStore);
    if (result.besideDirect >= 0) std::printf("   (%.2fx of the sub-dictionaries' own)", result.besideDirect);
    if (result.perLogSync >= 0) std::printf("   (%.2f commits per log sync)", result.perLogSync);
    std::printf("\n");
  }
}

// The kernel started on a configuration in the folder, the dictionary and
// the database made and opened, the bulk objects stored, the database
// opened again and the objects loaded once (untimed: the warm state of
// load-by-id-warm), then the database with authorization, the ranked and
// the canonic databases and the master dictionary of the look-up rows.
// Each bulk database is closed after its store, so none of the set-up's
// commits is left in a recovery log for a row to write.
int SetUp(Bench& b) {
  std::string config;
  int rc = WriteConfig(b, b.folder, "", config);
  if (rc >= 0) rc = StartKernel(b, config, NxTransactionByBase, b.db);
  if (rc >= 0) rc = CreateDatabase(b, b.db);
  if (rc >= 0) rc = StoreItems(b, Txn{b.db.base, nullptr}, 0, b.options.count, kBulkCommitEvery, nullptr);
  if (rc >= 0) rc = Reopen(b, b.db.root, kDatabase, b.db.dict, b.db.base);
  // The references come from the extent walk, as an application that
  // opens the database afresh would find them.
  if (rc >= 0) rc = WalkExtent(b, b.db.base, &b.bulk);
  if (rc >= 0) rc = LoadAll(b, b.db.base, b.bulk);
  if (rc >= 0) rc = SetUpAuthorized(b);
  if (rc >= 0) rc = SetUpRanked(b);
  if (rc >= 0) rc = SetUpGeneric(b);
  return rc < 0 ? rc : SetUpMaster(b);
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--count", &o.count), bench::Count("--single", &o.single),
                         bench::Text("--dir", &o.dir), bench::Text("--only", &o.only),
                         bench::Text("--child", &o.child), bench::Count("--block-cache-kb", &o.blockCacheKB)})) {
    std::fprintf(stderr, "usage: %s [--count N] [--single N] [--dir D] [--only NAME] [--block-cache-kb N]\n",
                 argv[0]);
    return 2;
  }
  if (!o.child.empty()) return RunChild(o);
  blockCacheKB = o.blockCacheKB;
  bench::Folder folder;
  if (!folder.Make(o.dir, "nxkernelbench")) return 1;
  b.folder = folder.Path();
  int rc = SetUp(b);
  std::printf("%-22s %10s %14s %16s %16s\n", "workload", "objects", "objects/s", "bytes/object", "cpu us/object");
  if (rc >= 0) rc = bench::RunWorkloads(b, kWorkloads, o.only, PrintRow);
  if (rc < 0) std::fprintf(stderr, "nxkernelbench: %s\n", b.error.c_str());
  // The run's result is already decided.
  if (b.master != nullptr) (void)b.master->Close();  // before its sub-dictionaries go
  b.master.reset();
  ReleaseRecords(b);  // before their base closes
  if (b.authBase != nullptr) (void)b.db.root->UngetBase(b.authBase);
  if (b.rankedBase != nullptr) (void)b.db.root->UngetBase(b.rankedBase);
  if (b.rankedDict != nullptr) (void)b.db.root->UngetDictionary(b.rankedDict);
  if (b.genericBase != nullptr) (void)b.db.root->UngetBase(b.genericBase);
  if (b.genericDict != nullptr) (void)b.db.root->UngetDictionary(b.genericDict);
  (void)Close(b, b.db);
  b.rankedAssoc.reset();
  return rc < 0 ? 1 : 0;
}
