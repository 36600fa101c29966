// Block-file benchmark: fixed workloads on one block file with recovery on,
// each printing records per second and the bytes written per record (every
// byte the process hands to write calls: recovery log and data file).
//
//   nxblkbench [--count N] [--single N] [--dir D] [--only NAME] [--initialize-file 0|1]
//
// --count: records of the bulk workloads (default 100000); --single: records
// created one transaction each (default: the count; every such commit syncs
// the recovery file); --dir: the folder for the files, made when missing
// and kept (default a fresh one below TMPDIR, removed at the end); --only:
// run the named workload and the ones it needs before it; --initialize-file:
// the storage setting of that name (default 1: files write the space they
// grow by; 0: they only extend, leaving holes).
//
// Beside create-1-per-txn the benchmark measures the floor of a durable
// commit on the disk it runs on, in the same folder and run, in slices
// that alternate with the commits: a preallocated, fully written file,
// through the same file layer, in which each step overwrites one log page
// (what a small commit writes into the recovery file) and syncs it. The
// line flush-floor gives its steps per second, floor-ratio the commit rate
// divided by it (1.0: a commit costs one flush and nothing else). Both
// lines follow create-1-per-txn, also under --only.
//
// Figures are meant from the release build (build-release/bin/nxblkbench).
// Workloads are rows of a table over a context that holds the open file;
// a later kernel benchmark adds rows of its own over the same runner.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "bench/bench_runner.h"
#include "bench/process_io.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxvio.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "storage/blk_format.h"
#include "storage/file_transaction.h"
#include "storage/recovery_format.h"
#include "storage/sec_settings.h"
#include "storage/tb_format.h"

namespace {

constexpr u32 kHeader = BLK_RH_SIZE;
constexpr u32 kCommitEvery = 1000;

struct Options {
  u32 count = 100000;
  u32 single = 0;  // 0: the count
  std::string dir;
  std::string only;
  int initializeFile = 1;
};

// The open block file and what the workloads made in it.
struct Bench : bench::Failure {
  Options options;
  std::string dir;
  std::string name;
  std::unique_ptr<FileTransactionManager> manager;
  blkh_t* h = nullptr;
  NxTransactionContext context;
  std::vector<u32> ids;  // live records
  std::mt19937 random{20261215};
};

// What one workload did. A workload that measures the flush floor beside
// itself times its own part and leaves the floor's time and bytes out.
struct Result {
  u64 records = 0;
  double seconds = -1;  // -1: the runner's time of the whole workload
  unsigned long long floorBytes = 0;
  u64 floorSteps = 0;
  double floorSeconds = 0;
};

// The floor of a durable commit: each step overwrites one log page (what
// a small commit writes into the recovery file) at one place of a file
// made and fully written first, as the recovery file is, so that no step
// allocates or changes the file's size; then syncs it. Same file layer and
// sync as the recovery file.
class FlushFloor {
 public:
  ~FlushFloor() { Close(); }

  // Its bytes count as the floor's.
  int Open(Bench& b, Result& result) {
    unsigned long long bytes = BytesWritten();
    path_ = b.dir + "/floor.dat";
    handle_ = vioOpen(path_.c_str(), MODE_RW | MODE_CREATE);
    if (handle_ < 0) return b.Fail("floor file open", static_cast<int>(handle_));
    // Written here, whatever the storage settings say about growing files.
    std::vector<u8> zeros(64 * 1024);
    int rc = 0;
    for (u32 at = 0; at < kBytes && rc == 0; at += static_cast<u32>(zeros.size())) {
      u32 low = at, high = 0;
      rc = vioXWrite(handle_, low, high, zeros.data(), static_cast<u32>(zeros.size()));
    }
    if (rc == 0) rc = vioSyncBuf(handle_);
    result.floorBytes += BytesWritten() - bytes;
    return rc < 0 ? b.Fail("floor file preallocation", rc) : 0;
  }

  // `n` timed steps, added to the result's floor figures.
  int Steps(Bench& b, u32 n, Result& result) {
    unsigned long long bytes = BytesWritten();
    auto start = std::chrono::steady_clock::now();
    int rc = 0;
    for (u32 i = 0; i < n && rc == 0; ++i) {
      std::fill(page_.begin(), page_.end(), static_cast<u8>('a' + (steps_++ % 26)));
      u32 low = kPagePosition, high = 0;
      rc = vioXWrite(handle_, low, high, page_.data(), RCY_PAGE_BYTES);
      if (rc == 0) rc = vioSyncBuf(handle_);
    }
    result.floorSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.floorBytes += BytesWritten() - bytes;
    result.floorSteps += n;
    return rc < 0 ? b.Fail("floor step", rc) : 0;
  }

  void Close() {
    if (handle_ < 0) return;
    (void)vioClose(handle_);  // the floor's file is scratch: nothing to keep
    handle_ = VIO_NILREF;
    (void)bksdelet(path_.c_str());  // a leftover file in the bench folder is no failure
  }

 private:
  static constexpr u32 kBytes = 1u << 20;
  static constexpr u32 kPagePosition = 3 * RCY_PAGE_BYTES;  // inside the file, off its start
  std::string path_;
  NxVioHandle handle_ = VIO_NILREF;
  std::vector<u8> page_ = std::vector<u8>(RCY_PAGE_BYTES);
  u64 steps_ = 0;
};

std::string RecordData(std::mt19937& random) {
  std::string data(100 + random() % 101, '\0');
  for (char& c : data) c = static_cast<char>('a' + random() % 26);
  return data;
}

void Fill(MemFile& mf, const std::string& data) {
  mf.SizeSet(static_cast<int>(kHeader + data.size()));
  std::memcpy(mf.GetPtr(kHeader), data.data(), data.size());
}

std::unique_ptr<FileTransactionManager> MakeManager(const std::string& name) {
  auto manager = std::make_unique<FileTransactionManager>();
  manager->RecoveryFileNameEx(name.c_str(), 1, 1, nullptr);
  return manager;
}

int Open(Bench& b) {
  b.manager = MakeManager(b.name);
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = MODE_RW;
  int rc = BlkOpen(b.h, b.name.c_str(), param, b.manager.get());
  BlkParam* base = param;
  (void)BlkFreeParam(nullptr, base);  // frees; cannot fail
  if (rc < 0) return b.Fail("open", rc);
  BlkSetCallback(b.h, nullptr, nullptr);
  return rc;
}

// A clean close: a consistency point, so that the next open replays nothing.
int Close(Bench& b) {
  if (b.h == nullptr) return 0;
  int rc = b.manager->ConsistencyPoint(1);
  int closed = BlkClose(b.h);
  b.manager.reset();
  if (rc < 0) return b.Fail("consistency point", rc);
  if (closed < 0) return b.Fail("close", closed);
  return 0;
}

int Create(Bench& b) {
  b.manager = MakeManager(b.name);
  BlkCreateParam* param = new BlkCreateParam();
  param->mode = MODE_RW;
  param->clusterSize = 64;
  param->growthStep = 2048;  // 1 MiB
  param->kindFlags = NIXO_ONEFILE;
  int rc = BlkGen(b.h, b.name.c_str(), param, b.manager.get());
  BlkParam* base = param;
  (void)BlkFreeParam(nullptr, base);  // frees; cannot fail
  if (rc < 0) return b.Fail("create", rc);
  rc = b.manager->EnableRecovery(4096, 0, "", 0, 0, 0, 2326);
  if (rc < 0) return b.Fail("enable recovery", rc);
  BlkSetCallback(b.h, nullptr, nullptr);
  return 0;
}

// Runs `step(i)` for i below `n` in transactions of `every` steps.
template <typename Step>
int InTransactions(Bench& b, u32 n, u32 every, int user, Step step) {
  for (u32 i = 0; i < n; i += every) {
    int rc = b.manager->Begin(&b.context, 0, user);
    if (rc < 0) return b.Fail("begin", rc);
    for (u32 j = i; j < n && j < i + every; ++j) {
      rc = step(j);
      if (rc < 0) {
        (void)b.manager->Abort(&b.context, 0, user);  // the step's error is the one to report
        return rc;
      }
    }
    rc = b.manager->Commit(&b.context, 0, user);
    if (rc < 0) return b.Fail("commit", rc);
  }
  return 0;
}

int CreateRecords(Bench& b, u32 n, u32 every, Result& result) {
  MemFile mf;
  int rc = InTransactions(b, n, every, 1, [&](u32) {
    Fill(mf, RecordData(b.random));
    u32 id = 0;
    int made = BlkMfNew(b.h, id, static_cast<u32>(mf.SizeGet()), &mf, 0, &b.context);
    if (made < 0) return b.Fail("record create", made);
    b.ids.push_back(id);
    return 0;
  });
  result.records = n;
  return rc;
}

// Commits and floor steps alternate in slices, so that both meet the same
// load of a shared machine and their ratio holds within one run.
int CreateOnePerTransaction(Bench& b, Result& result) {
  constexpr u32 kSlice = 50;
  const u32 n = b.options.single != 0 ? b.options.single : b.options.count;
  FlushFloor floor;
  int rc = floor.Open(b, result);
  result.seconds = 0;
  for (u32 done = 0; rc >= 0 && done < n; done += kSlice) {
    const u32 k = std::min(kSlice, n - done);
    Result part;
    auto start = std::chrono::steady_clock::now();
    rc = CreateRecords(b, k, 1, part);
    result.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.records += part.records;
    if (rc >= 0) rc = floor.Steps(b, k, result);
  }
  return rc;
}

int CreateThousandPerTransaction(Bench& b, Result& result) {
  return CreateRecords(b, b.options.count, kCommitEvery, result);
}

int ReadRandomOrder(Bench& b, Result& result) {
  std::vector<u32> order = b.ids;
  std::shuffle(order.begin(), order.end(), b.random);
  MemFile mf;
  for (u32 id : order) {
    u32 length = 0;
    int rc = BlkMfRead(b.h, id, length, &mf, 0, nullptr, nullptr);
    if (rc < 0) return b.Fail("record read", rc);
  }
  result.records = order.size();
  return 0;
}

// A tenth of the live records, chosen at random; removed from `ids` when
// `take` is set.
std::vector<u32> Tenth(Bench& b, bool take) {
  std::shuffle(b.ids.begin(), b.ids.end(), b.random);
  size_t n = b.ids.size() / 10;
  std::vector<u32> chosen(b.ids.begin(), b.ids.begin() + static_cast<long>(n));
  if (take) b.ids.erase(b.ids.begin(), b.ids.begin() + static_cast<long>(n));
  return chosen;
}

int UpdateTenth(Bench& b, Result& result) {
  std::vector<u32> chosen = Tenth(b, false);
  MemFile mf;
  int rc = InTransactions(b, static_cast<u32>(chosen.size()), kCommitEvery, 1, [&](u32 i) {
    Fill(mf, RecordData(b.random));
    int done = BlkMfUpd(b.h, chosen[i], static_cast<u32>(mf.SizeGet()), &mf, 0, nullptr, &b.context);
    return done < 0 ? b.Fail("record update", done) : 0;
  });
  result.records = chosen.size();
  return rc;
}

int DeleteTenth(Bench& b, Result& result) {
  std::vector<u32> chosen = Tenth(b, true);
  int rc = InTransactions(b, static_cast<u32>(chosen.size()), kCommitEvery, 1, [&](u32 i) {
    int done = BlkDelet(b.h, chosen[i], nullptr, &b.context);
    return done < 0 ? b.Fail("record delete", done) : 0;
  });
  result.records = chosen.size();
  return rc;
}

// A child creates a tenth of the count in group commits that stay in the
// recovery file and in memory, and is killed; the figure is the replay at
// the parent's reopen, per replayed record.
int ReopenAfterKill(Bench& b, Result& result) {
  int rc = Close(b);
  if (rc < 0) return rc;
  const u32 n = std::max<u32>(b.options.count / 10, 1);
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) return b.Fail("fork", -1);
  if (child == 0) {
    if (Open(b) < 0) _exit(2);
    // Commits are grouped and never written to the file before the kill.
    if (b.manager->ConfigureRecovery(16384, 0, "", 0xFFFFFFFFu, 0, 0) < 0) _exit(3);
    MemFile mf;
    int made = InTransactions(b, n, kCommitEvery, 0, [&](u32) {
      Fill(mf, RecordData(b.random));
      u32 id = 0;
      return BlkMfNew(b.h, id, static_cast<u32>(mf.SizeGet()), &mf, 0, &b.context);
    });
    if (made < 0) _exit(4);
    ::kill(::getpid(), SIGKILL);
    _exit(5);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return b.Fail("killed child", WIFEXITED(status) ? -WEXITSTATUS(status) : -1);
  }
  rc = Open(b);
  if (rc < 0) return rc;
  if (rc != WRN_NX_RECOVERY_EXECUTED) return b.Fail("replay at reopen", rc);
  u32 entries = 0, freeClusters = 0, corrections = 0;
  rc = BlkCheck(b.h, entries, freeClusters, corrections, nullptr, nullptr);
  if (rc < 0 || corrections != 0) return b.Fail("check after replay", rc < 0 ? rc : -1);
  result.records = n;
  return 0;
}

using Workload = bench::Workload<Bench, Result>;

// Run in this order; each works on what the ones before it left.
const Workload kWorkloads[] = {
    {"create-1-per-txn", CreateOnePerTransaction},
    {"create-1000-per-txn", CreateThousandPerTransaction},
    {"read-random", ReadRandomOrder},
    {"update-10pct", UpdateTenth},
    {"delete-10pct", DeleteTenth},
    {"reopen-after-kill", ReopenAfterKill},
};

// Prints one workload's line, and the flush floor's two beside the
// workload that measured it.
void PrintRow(const char* name, const Result& result, double seconds, unsigned long long bytes) {
  bytes -= result.floorBytes;
  if (result.seconds >= 0) seconds = result.seconds;
  const double perSecond = bench::PerSecond(static_cast<double>(result.records), seconds);
  const double perRecord =
      result.records > 0 ? static_cast<double>(bytes) / static_cast<double>(result.records) : 0;
  std::printf("%-22s %10llu %14.0f %16.1f\n", name, static_cast<unsigned long long>(result.records), perSecond,
              perRecord);
  if (result.floorSteps == 0) return;
  const double floorPerSecond = bench::PerSecond(static_cast<double>(result.floorSteps), result.floorSeconds);
  std::printf("%-22s %10llu %14.0f %16.1f\n", "flush-floor", static_cast<unsigned long long>(result.floorSteps),
              floorPerSecond, static_cast<double>(RCY_PAGE_BYTES));
  std::printf("%-22s %10s %14.2f %16s\n", "floor-ratio", "-", floorPerSecond > 0 ? perSecond / floorPerSecond : 0.0,
              "-");
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--count", &o.count), bench::Count("--single", &o.single),
                         bench::Text("--dir", &o.dir), bench::Text("--only", &o.only),
                         bench::Number("--initialize-file", &o.initializeFile)}) ||
      o.count == 0) {
    std::fprintf(stderr, "usage: %s [--count N] [--single N] [--dir D] [--only NAME] [--initialize-file 0|1]\n", argv[0]);
    return 2;
  }
  bench::Folder folder;
  if (!folder.Make(o.dir, "nxblkbench")) return 1;
  b.dir = folder.Path();
  b.name = b.dir + "/bench.dat";
  sec::SetInitializeFile(o.initializeFile);
  int rc = Create(b);
  std::printf("%-22s %10s %14s %16s\n", "workload", "records", "records/s", "bytes/record");
  if (rc >= 0) rc = bench::RunWorkloads(b, kWorkloads, o.only, PrintRow);
  if (rc < 0) std::fprintf(stderr, "nxblkbench: %s\n", b.error.c_str());
  int closed = Close(b);
  if (rc >= 0 && closed < 0) {
    std::fprintf(stderr, "nxblkbench: %s\n", b.error.c_str());
    rc = closed;
  }
  return rc < 0 ? 1 : 0;
}
