// nxoqlbench: the object query language on a local database with recovery
// on, over the persons of the OQL test database and 1,000 more (fixed
// seed). One typical select, three conditions, a path through a reference
// and one sort key:
//   parse          parsed and type-checked
//   parse-analyse  the same analysed into a kernel query, nothing run
//   run-1000       the same run over the persons into an object set by an
//                  embedded query (oql_execute)
// each as median and p95 microseconds per query, then the ratio of
// parse-analyse to run-1000. Every row checks its answer (count and order,
// against a walk of the stored persons) and prints the failure in place
// of its figures.
//
//   nxoqlbench [--count N] [--single N] [--dir D] [--only NAME]
//
// --count: queries timed per row (default 200); --single: persons stored
// besides the family (default 1,000); --dir: where the database goes.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runner.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxemboql.h"
#include "inc/nxobjset.h"
#include "inc/nxgenqry.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "oql/test/oql_classes.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_processor.h"

namespace {

const char kText[] =
    "select x from x in PersonExtent where x.age >= 20 and x.rank <> 3 and x.spouse.age < 60 "
    "order by x.name";

struct Options {
  unsigned count = 200;
  unsigned single = 1000;
  std::string dir;
  std::string only;
};

struct Bench {
  Options options;
  oqltest::OqlDatabase* db = nullptr;
  std::vector<u32> expected;  // the select's answer, in order
  double parseAnalyseP50 = -1;
  double runP50 = -1;
  std::string error;
  int Fail(const std::string& what) {
    error = what;
    return -1;
  }
};

struct Result {
  unsigned queries = 0;
  std::vector<double> micros;  // one per query
  std::string failure;         // a wrong answer: printed in place of figures
};

// The failure of an answer, or empty when it is the expected one.
std::string Check(const Bench& b, const std::vector<u32>& got) {
  if (got == b.expected) return "";
  if (got.size() != b.expected.size()) {
    return "wrong answer: " + std::to_string(got.size()) + " persons, expected " +
           std::to_string(b.expected.size());
  }
  return "wrong answer: the persons are out of order";
}

// The select's answer from a walk of every stored person.
int Expect(Bench& b) {
  std::map<u32, oqltest::StoredPerson> walked;
  const int rc = oqltest::WalkPersons(b.db->base(), walked);
  if (rc < 0) return b.Fail("walking the persons failed: " + std::to_string(rc));
  using Walked = oqltest::StoredPerson;
  std::vector<const Walked*> hits;
  for (const auto& [id, w] : walked) {
    auto found = walked.find(w.spouse);
    const Walked* spouse = w.spouse != 0 && found != walked.end() ? &found->second : nullptr;
    if (w.age >= 20 && w.rank != 3 && spouse != nullptr && spouse->age < 60) hits.push_back(&w);
  }
  // By name: every name is stored once.
  std::sort(hits.begin(), hits.end(),
            [](const Walked* a, const Walked* c) { return a->name < c->name; });
  b.expected.clear();
  for (const Walked* w : hits) b.expected.push_back(w->id);
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

double Micros(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
      .count();
}

// ---- The rows -------------------------------------------------------------------------------

// The processor's parts are reused from query to query, as an entry point
// reuses its own.
int ParseRow(Bench& b, Result& r) {
  oqltest::OqlProcessor p(b.db->base());
  for (unsigned i = 0; i < b.options.count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = p.Parse(kText);
    r.micros.push_back(Micros(start));
    if (rc != 0) return b.Fail("parse failed: " + p.Message());
    ++r.queries;
  }
  return 0;
}

// The kernel query runs once per query after the timing: its answer is
// the row's check.
int ParseAnalyseRow(Bench& b, Result& r) {
  NxBase* base = b.db->base();
  oqltest::OqlProcessor p(base);
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base, NxString("Person")));
  if (extent == nullptr) return b.Fail("no extent of Person");
  for (unsigned i = 0; i < b.options.count; ++i) {
    NxQuery* query = nullptr;
    const auto start = std::chrono::steady_clock::now();
    int rc = p.Generate(kText, query);
    r.micros.push_back(Micros(start));
    if (rc != 0 || query == nullptr) {
      return b.Fail("analysis failed: " + std::to_string(rc) + " " + p.Message());
    }
    if (i == 0 || i + 1 == b.options.count) {
      std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base, NxString("Person"), NxLSET));
      rc = out != nullptr ? query->SetBase(base) : -1;
      if (rc >= 0) rc = extent->Query(query, out.get(), nullptr, nullptr, nullptr);
      if (rc < 0) {
        oqltest::FreeQueryChain(query);
        return b.Fail("the kernel query failed: " + std::to_string(rc));
      }
      if (r.failure.empty()) r.failure = Check(b, oqltest::SetIds(out.get()));
    }
    oqltest::FreeQueryChain(query);
    ++r.queries;
  }
  if (r.failure.empty()) b.parseAnalyseP50 = Percentile(r.micros, 0.5);
  return 0;
}

int RunRow(Bench& b, Result& r) {
  NxBase* base = b.db->base();
  // One embedded query, run again and again as an application would.
  NxEmbeddedOql query(kText, base);
  for (unsigned i = 0; i < b.options.count; ++i) {
    NxObjectSet* found = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int rc = query.oql_execute(found);
    r.micros.push_back(Micros(start));
    std::unique_ptr<NxObjectSet> owned(found);
    if (rc < 0 || found == nullptr) {
      NxString message;
      query.GetOqlErrMsg(message);
      return b.Fail("the run failed: " + std::to_string(rc) + " " + message.StrGet());
    }
    if (r.failure.empty()) r.failure = Check(b, oqltest::SetIds(found));
    ++r.queries;
  }
  if (r.failure.empty()) b.runP50 = Percentile(r.micros, 0.5);
  return 0;
}

const bench::Workload<Bench, Result> kWorkloads[] = {
    {"parse", ParseRow},
    {"parse-analyse", ParseAnalyseRow},
    {"run-1000", RunRow},
};

void PrintRow(const char* name, const Result& r, double, unsigned long long) {
  if (!r.failure.empty()) {
    std::printf("%-16s %8u   %s\n", name, r.queries, r.failure.c_str());
    return;
  }
  std::printf("%-16s %8u %12.1f %12.1f\n", name, r.queries, Percentile(r.micros, 0.5),
              Percentile(r.micros, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--count", &o.count), bench::Count("--single", &o.single),
                         bench::Text("--dir", &o.dir), bench::Text("--only", &o.only)}) ||
      o.count == 0) {
    std::fprintf(stderr, "usage: %s [--count N] [--single N] [--dir D] [--only NAME]\n", argv[0]);
    return 2;
  }
  bench::Folder folder;
  if (!folder.Make(o.dir, "nxoqlbench")) return 1;
  int rc = 0;
  {
    oqltest::OqlDatabase db("databaseDirectory=" + folder.Path() + "\n");
    b.db = &db;
    if (db.result() != 0) {
      rc = b.Fail(std::string("the database failed in ") + db.failed() + ": " +
                  std::to_string(db.result()));
    }
    if (rc >= 0 && (rc = oqltest::StoreCrowd(db.base(), o.single, 20261219)) < 0) {
      rc = b.Fail("storing the persons failed: " + std::to_string(rc));
    }
    if (rc >= 0) rc = Expect(b);
    if (rc >= 0) {
      std::printf("%s\n%zu of %zu persons answer\n", kText, b.expected.size(),
                  static_cast<size_t>(o.single) + oqltest::kPersons);
      std::printf("%-16s %8s %12s %12s\n", "workload", "queries", "median us", "p95 us");
      rc = bench::RunWorkloads(b, kWorkloads, o.only, PrintRow);
    }
    if (rc >= 0 && b.parseAnalyseP50 > 0 && b.runP50 > 0) {
      std::printf("%-16s %21.3f   (goal: at most 0.1)\n", "parse-analyse / run-1000",
                  b.parseAnalyseP50 / b.runP50);
    }
    b.db = nullptr;
  }
  if (rc < 0) std::fprintf(stderr, "nxoqlbench: %s\n", b.error.c_str());
  return rc < 0 ? 1 : 0;
}
