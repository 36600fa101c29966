// Kernel benchmark: fixed workloads over the public programming interface
// on a local database with recovery on, objects of 100 to 200 bytes (the
// example's Item), fixed seed. Each workload prints one line: its name,
// its count, its rate per second and the bytes the process wrote per
// object (every byte handed to write calls: recovery log, data and index
// files).
//
//   nxkernelbench [--count N] [--single N] [--dir D] [--only NAME]
//
// --count: objects of the bulk workloads (default 100000); --single:
// objects stored one durable commit each (default 1000); --dir: the folder
// of the databases, made when missing and kept (default a fresh one below
// TMPDIR, removed at the end); --only: run the named workload and the ones
// it needs before it.
//
// Workloads, in order:
//   commit-1         one object per outermost commit (each syncs the log)
//   load-by-id-warm  the bulk objects stored untimed, loaded once untimed,
//                    forgotten, then each loaded by its reference in random
//                    order
//   extent-scan      a walk of the class extent over the bulk objects
// Figures are meant from the release build (build-release/bin/nxkernelbench).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_runner.h"
#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"

namespace {

using example::Item;

constexpr u32 kBulkCommitEvery = 1000;
const char* const kDatabase = "bench_db";

struct Options {
  unsigned count = 100000;
  unsigned single = 1000;
  std::string dir;
  std::string only;
};

// The open database and what the workloads stored in it.
struct Bench : bench::Failure {
  Options options;
  NxRoot* root = nullptr;
  NxClassDict* dict = nullptr;
  NxBase* base = nullptr;
  std::vector<NxRef> bulk;  // the references of the bulk objects, in store order
  std::mt19937 random{20261216};
};

struct Result {
  u64 objects = 0;
};

// The extent of Item.
class ItemExtent : public NxAllSet {
 public:
  explicit ItemExtent(NxBase* base) : NxAllSet(base, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return Item::Identifier(); }
};

// Stores n new items with seeds from `first`, `every` per outermost
// commit; their references go to `refs` when given.
int StoreItems(Bench& b, u32 first, u32 n, u32 every, std::vector<NxRef>* refs) {
  for (u32 i = 0; i < n; i += every) {
    int rc = b.base->BeginTransaction(nullptr);
    if (rc < 0) return b.Fail("BeginTransaction", rc);
    std::vector<Item*> made;
    for (u32 j = i; j < n && j < i + every && rc >= 0; ++j) {
      auto* item = new Item();
      item->Fill(first + j);
      rc = item->Assign(b.base);
      if (rc >= 0) rc = item->Store();
      made.push_back(item);
    }
    const int stored = rc;
    rc = stored < 0 ? b.base->AbortTransaction() : b.base->CommitTransaction();
    for (Item* item : made) {
      NxRef ref;
      if (refs != nullptr && stored >= 0) refs->push_back(item->GetRef(ref));
      (void)item->Forget();  // the program is done with it
    }
    if (stored < 0) return b.Fail("Item::Store", stored);
    if (rc < 0) return b.Fail("CommitTransaction", rc);
  }
  return 0;
}

int CommitOne(Bench& b, Result& result) {
  result.objects = b.options.single;
  return StoreItems(b, 1u << 30, b.options.single, 1, nullptr);
}

// Loads each reference and checks the item's bytes.
int LoadAll(Bench& b, const std::vector<NxRef>& refs) {
  for (const NxRef& ref : refs) {
    NxOnDemand handle(ref, b.base);
    NxObject* object = nullptr;
    int rc = handle.Get(object);
    if (rc < 0) return b.Fail("NxOnDemand::Get", rc);
    auto* item = static_cast<Item*>(object);
    if (!item->Matches(static_cast<u32>(item->number))) return b.Fail("a loaded item's bytes", -1);
    rc = handle.Unget(object);
    if (rc < 0) return b.Fail("NxOnDemand::Unget", rc);
  }
  return 0;
}

int LoadByIdWarm(Bench& b, Result& result) {
  // The store and the warming pass ran in the set-up: the row times the
  // random pass alone.
  result.objects = b.bulk.size();
  std::vector<NxRef> order = b.bulk;
  std::shuffle(order.begin(), order.end(), b.random);
  return LoadAll(b, order);
}

// Walks the extent of Item from one end to the other, keeping the
// references when asked; the walk's count, or an error.
int WalkExtent(Bench& b, std::vector<NxRef>* refs) {
  ItemExtent extent(b.base);
  NxOnDemand ref;
  int walked = 0;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    ++walked;
    if (refs != nullptr) refs->push_back(ref.GetRef());
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  if (rc != ERR_NX_RANGE) return b.Fail("NxAllSet::odGet", rc);
  return walked;
}

int ExtentScan(Bench& b, Result& result) {
  const int walked = WalkExtent(b, nullptr);
  if (walked < 0) return walked;
  result.objects = static_cast<u64>(walked);
  const u64 expected = b.bulk.size() + b.options.single;
  return result.objects == expected ? 0 : b.Fail("the extent's count", -1);
}

using Workload = bench::Workload<Bench, Result>;
const Workload kWorkloads[] = {
    {"commit-1", &CommitOne},
    {"load-by-id-warm", &LoadByIdWarm},
    {"extent-scan", &ExtentScan},
};

void PrintRow(const char* name, const Result& result, double seconds, unsigned long long bytes) {
  const double perSecond = bench::PerSecond(static_cast<double>(result.objects), seconds);
  const double perObject = result.objects > 0 ? static_cast<double>(bytes) / static_cast<double>(result.objects) : 0;
  std::printf("%-22s %10llu %14.0f %16.1f\n", name, static_cast<unsigned long long>(result.objects), perSecond,
              perObject);
}

// The kernel started on a configuration in the folder, the dictionary and
// the database made and opened, the bulk objects stored and loaded once
// (untimed: the warm state of load-by-id-warm).
int SetUp(Bench& b, const std::string& folder) {
  const std::string configFile = folder + "/nixo.cfg";
  {
    std::ofstream config(configFile);
    config << "databaseDirectory=" << folder << "\n";
    if (!config) return b.Fail("writing the configuration file", -1);
  }
  NxParameterSet parameters;
  int rc = parameters.Append("ConfigFile", configFile.c_str(), 1);
  if (rc < 0) return b.Fail("NxParameterSet::Append", rc);
  rc = InitNIXO(NxTransactionByBase, parameters, 1);
  if (rc < 0) return b.Fail("InitNIXO", rc);
  b.root = *NxBase::NIXO();
  const char* failed = "";
  rc = example::CreateDictionary(b.dict, failed);
  if (rc < 0) return b.Fail(failed, rc);
  rc = b.dict->CreateDatabase(NxString(kDatabase), NxLOCAL, nullptr);
  if (rc < 0) return b.Fail("NxClassDict::CreateDatabase", rc);
  rc = b.root->GetBase(NxString("LOCAL"), NxString(kDatabase), b.base, NxOPEN_RW, b.dict);
  if (rc < 0) return b.Fail("NxRoot::GetBase", rc);
  rc = StoreItems(b, 0, b.options.count, kBulkCommitEvery, nullptr);
  if (rc < 0) return rc;
  // The references come from the extent: a reference taken from the
  // stored object itself does not carry the record's block yet.
  rc = WalkExtent(b, &b.bulk);
  if (rc < 0) return rc;
  return LoadAll(b, b.bulk);
}

void TearDown(Bench& b) {
  if (b.base != nullptr) (void)b.root->UngetBase(b.base);  // the run's result is already decided
  if (b.dict != nullptr) (void)b.root->UngetDictionary(b.dict);
  if (b.root != nullptr) (void)DeinitNIXO();
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--count", &o.count), bench::Count("--single", &o.single),
                         bench::Text("--dir", &o.dir), bench::Text("--only", &o.only)})) {
    std::fprintf(stderr, "usage: %s [--count N] [--single N] [--dir D] [--only NAME]\n", argv[0]);
    return 2;
  }
  bench::Folder folder;
  if (!folder.Make(o.dir, "nxkernelbench")) return 1;
  int rc = SetUp(b, folder.Path());
  std::printf("%-22s %10s %14s %16s\n", "workload", "objects", "objects/s", "bytes/object");
  if (rc >= 0) rc = bench::RunWorkloads(b, kWorkloads, o.only, PrintRow);
  if (rc < 0) std::fprintf(stderr, "nxkernelbench: %s\n", b.error.c_str());
  TearDown(b);
  return rc < 0 ? 1 : 0;
}
