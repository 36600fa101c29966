// Query benchmark: fixed queries over the public programming interface on
// a local database with recovery on, --count objects of one class
// (bench/query_items.h), fixed seed, warm cache. Each row runs its query
// once untimed and checks the answer (hit count, and the order where it
// sorts) against the one the seed gives; a wrong answer prints a failure
// in place of the row's figures. Then the row times its queries (each
// checked again) and prints the median and p95 ms per query and the
// queries or rows per second.
//
//   nxquerybench [--count N] [--dir D] [--only NAME]
//
// --count: objects of the class (default 200000); --dir: the folder of the
// database, made when missing and kept (default a fresh one below TMPDIR,
// removed at the end); --only: run the named row and those before it.
//
// Rows, in order (v, w random values of the seed; `b` holds `a`'s value
// without an index, so that each -scan row reads the whole extent):
//   point-index        a == v, one hit, through the index on a
//   point-scan         b == v, the same hit by a scan
//   range-index-P      v <= a < v + P of the count (P 0.1%, 1%, 10%), the
//                      rows loaded into an object set; rows per second
//   range-scan-P       the same range on b
//   extent-walk        a plain walk of the extent in its order, loading as
//                      many objects as the 10% range holds; rows per second
//   and-compare-compound a == v AND c == w through the compound index on
//                      a and c, both conditions in its key
//   and-compare-scan   b == v AND c == w, a scan
//   and-restriction    a < big AND s == w (the range on a too wide: the
//                      text's index finds the hit, the range restricts it)
//   or-two-indexes     a == v OR s == w, two hits through two indexes
//   sorted             a > median ORDER BY s, half the extent, in text
//                      order; rows per second
//   path-index         r.a == v: the object whose reference leads to the
//                      one with a == v, through the reference index
//   path-scan          r.b == v, the same hit
//   first-hit-filter   the 1% range as a filter on the extent: the time to
//                      its first hit, beside the time to its last
//   first-hit-query    the same range as a query into an object set
//   in-memory          a set of loaded objects (at most 50,000) queried in
//                      memory for a tenth of them
//   in-memory-subquery the same set for r.a in the same tenth (the
//                      references unloaded, answered by the database)
//   planning-N         the point-index query's tree built and optimised,
//                      on 1, 4 and 16 threads at once; trees per second
//   parse              a 10,000-operation infix queue converted into prefix
//                      order; the converted query's tree printed at trace
//                      level 0
// Then, each in a child process on the same database with the settings the
// kernel reads once per process:
//   and-compare-a      and-compare with the compound's component rule off:
//                      the key holds `a` alone, c is compared on the object
//   sorted-in-place, sorted-list-form, sorted-in-place-list-form
//                      sorted with "querySortByInsert" 0, with
//                      "queryResultListImpl" 1, and with both
//   scan-under-writer-N the 10% range walked as a filter while a thread
//                      stores objects, with "filteredSeekConcurrency" and
//                      "subRefQueryConcurrency" at N (1, 128, 1024); the
//                      writer's p99 ms per store beside, and alone before
// The objects and entries columns come from one more run of each row's
// check, untimed, in a child at trace level 4: the objects the sequential
// and final loops read, and the index entries the searches checked ("-":
// the trace had none; the walks count the objects they load).
// Two ratio lines close the run: point-index over point-scan, and the 10%
// range-index rows per second over extent-walk's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_runner.h"
#include "bench/query_items.h"
#include "bench/spawn_self.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxinit.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxqtree.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxtransaction.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/console_capture.h"

namespace {

using sample::Sample;
using sample::SampleExtent;
using Clock = std::chrono::steady_clock;

constexpr u32 kCommitEvery = 1000;  // objects per commit while storing
constexpr u32 kInMemoryMost = 50000;

struct Options {
  unsigned count = 200000;
  std::string dir;
  std::string only;
  std::string child;  // set in a child run: the row it runs ("all": every row of the parent)
  unsigned stats = 0;  // non-zero: the child runs each row's check alone at trace level 4
};

// What the statistics traces of one untimed run of a row's query counted.
// -1 where the trace held no figure of its kind.
struct Statistic {
  i64 objectsRead = -1;
  i64 indexEntries = -1;
};

struct Bench : bench::Failure {
  Options options;
  std::string folder;
  NxRoot* root = nullptr;
  NxClassDict* dict = nullptr;
  NxBase* base = nullptr;
  std::unique_ptr<NxAssoc> assoc;
  std::string stamps[2];
  std::vector<NxRef> refs;           // the objects in store order
  std::vector<u32> storedWithA;      // a value -> the store position of its object
  std::vector<u32> storedWithSRank;  // text rank -> the store position of its object
  std::mt19937 random{20261219};
  bool statsOnly = false;                   // each row runs its first check alone
  std::map<std::string, Statistic> stats;   // by row, from the statistics file
  u32 written = 0;                          // objects the scan-under-writer rows' writer stored
  // The rates the ratio lines need.
  double pointIndexMs = 0;
  double pointScanMs = 0;
  double rangeTenthRows = 0;
  double extentWalkRows = 0;
};

struct Result {
  std::vector<double> ms;  // per query
  u64 rows = 0;            // delivered over the timed queries
  bool rowsPerSecond = false;
  double firstMs = -1;     // the filter's time to its first hit (median)
  std::string wrong;       // a wrong answer, in words
  std::string note;        // printed after the figures
  i64 objectsRead = -1;    // known without a trace (a walk without a query)
  double wallSeconds = 0;  // threads at once: the rate is over this time
};

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

// The timed queries' seconds, and the rows they delivered per second.
double Seconds(const Result& result) {
  double total = 0;
  for (double ms : result.ms) total += ms;
  return total / 1000;
}
double RowsPerSecond(const Result& result) { return bench::PerSecond(static_cast<double>(result.rows), Seconds(result)); }

// ---------------------------------------------------------------------------
// Conditions

// A condition on an int member.
int IntIs(NxGenericQuery& q, const char* member, u16 relation, i32 value) {
  const int rc = q.SetMember(NxString(member));
  return rc < 0 ? rc : q.SetValue(Nx4B_T, 1, &value, relation, 1, 0);
}

// v <= member < v + width.
int IntIn(NxGenericQuery& q, const char* member, i32 from, i32 width) {
  int rc = q.SetBoolOp(NxAND);
  if (rc >= 0) rc = IntIs(q, member, NxCMP_GTE, from);
  return rc < 0 ? rc : IntIs(q, member, NxCMP_LT, from + width);
}

int TextIs(NxGenericQuery& q, const std::string& text) { return q.Set(NxString("s"), NxString(text.c_str()), NxCMP_EQ); }

// A query on Sample built by `write`; its result code in rc.
template <class Write>
std::unique_ptr<NxGenericQuery> QueryOf(NxBase* base, int& rc, Write write) {
  auto q = std::make_unique<NxGenericQuery>(base, NxString("Sample"), NxPREFIX);
  rc = write(*q);
  return q;
}

// ---------------------------------------------------------------------------
// Answers

// What one run of a query delivered, loaded.
struct Delivered {
  std::vector<i32> a;
  std::vector<std::string> s;
};

// Loads every member of the set in its order.
int Read(Bench& b, NxObjectSet& set, Delivered& out) {
  out = Delivered();
  const u32 n = set.GetNum();
  for (u32 i = 0; i < n; ++i) {
    NxObject* object = nullptr;
    int rc = set.Get(object, static_cast<int>(i), NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return b.Fail("NxObjectSet::Get", rc);
    auto* loaded = dynamic_cast<Sample*>(object);
    if (loaded == nullptr) return b.Fail("a delivered object's class", -1);
    out.a.push_back(loaded->a);
    out.s.emplace_back(loaded->s.StrGet() != nullptr ? loaded->s.StrGet() : "");
    rc = set.Unget(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return b.Fail("NxObjectSet::Unget", rc);
  }
  return 0;
}

// Runs the query over the extent into a fresh set of loaded objects and
// reads it: the query's time in ms (the load of the delivered objects
// included), or an error.
int RunQuery(Bench& b, NxGenericQuery& q, Delivered& got, double& ms) {
  SampleExtent extent(b.base);
  std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(b.base, NxString("Sample"), NxLSET));
  if (target == nullptr) return b.Fail("NxObjectSet::Make", -1);
  const auto start = Clock::now();
  int rc = extent.Query(&q, target.get(), NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  if (rc < 0) return b.Fail("NxAllSet::Query", rc);
  rc = Read(b, *target, got);
  ms = Ms(start);
  return rc;
}

// The answer a query must give: the `a` values of its hits, sorted (or in
// the query's order when `ordered`).
struct Expected {
  std::vector<i32> a;
  bool ordered = false;
};

// Empty when the delivery is the expected one, else what differs.
std::string Compare(const Delivered& got, const Expected& want) {
  std::vector<i32> a = got.a;
  if (!want.ordered) std::sort(a.begin(), a.end());
  if (a == want.a) return "";
  return std::to_string(got.a.size()) + " delivered, " + std::to_string(want.a.size()) + " expected" +
         (want.ordered && got.a.size() == want.a.size() ? ", in another order" : "");
}

// One query of a row: how to write it and its answer.
struct Probe {
  std::unique_ptr<NxGenericQuery> query;
  Expected want;
};

// Runs each probe once untimed, checking its answer, then `rounds` times
// timed, checking the count.
int TimeProbes(Bench& b, std::vector<Probe>& probes, u32 rounds, Result& result) {
  for (Probe& p : probes) {
    Delivered got;
    double ms = 0;
    int rc = RunQuery(b, *p.query, got, ms);
    if (rc < 0) return rc;
    result.wrong = Compare(got, p.want);
    if (!result.wrong.empty() || b.statsOnly) return 0;
  }
  for (u32 round = 0; round < rounds; ++round) {
    for (Probe& p : probes) {
      Delivered got;
      double ms = 0;
      int rc = RunQuery(b, *p.query, got, ms);
      if (rc < 0) return rc;
      if (got.a.size() != p.want.a.size()) {
        result.wrong = Compare(got, p.want);
        return 0;
      }
      result.ms.push_back(ms);
      result.rows += got.a.size();
    }
  }
  return 0;
}

// `n` probes made by make(value) for random values of `a`.
template <class Make>
int RandomProbes(Bench& b, u32 n, std::vector<Probe>& probes, Make make) {
  std::mt19937 r(b.random());
  for (u32 i = 0; i < n; ++i) {
    int rc = 0;
    Probe p = make(static_cast<i32>(r() % b.options.count), rc);
    if (rc < 0) return b.Fail("building the query", rc);
    probes.push_back(std::move(p));
  }
  return 0;
}

// The object stored at a position, as `a`.
i32 AAt(const Bench& b, u32 position) { return Sample::AOf(position, b.options.count); }

// ---------------------------------------------------------------------------
// Rows

template <bool kIndexed>
int Point(Bench& b, Result& result) {
  std::vector<Probe> probes;
  const u32 n = kIndexed ? 200 : 5;
  int rc = RandomProbes(b, n, probes, [&](i32 v, int& built) {
    return Probe{QueryOf(b.base, built, [&](NxGenericQuery& q) { return IntIs(q, kIndexed ? "a" : "b", NxCMP_EQ, v); }),
                 Expected{{v}}};
  });
  if (rc >= 0) rc = TimeProbes(b, probes, kIndexed ? 5 : 1, result);
  (kIndexed ? b.pointIndexMs : b.pointScanMs) = Median(result.ms);
  return rc;
}

// A range of per-mille `width` of the count on `a` or `b`.
template <bool kIndexed, u32 kPerMille>
int Range(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 width = std::max<i32>(1, static_cast<i32>(static_cast<u64>(count) * kPerMille / 1000));
  const u32 n = kIndexed ? (kPerMille <= 1 ? 50 : kPerMille <= 10 ? 10 : 3) : 3;
  std::vector<Probe> probes;
  int rc = RandomProbes(b, n, probes, [&](i32 v, int& built) {
    const i32 from = std::min(v, static_cast<i32>(count) - width);
    Expected want;
    for (i32 a = from; a < from + width; ++a) want.a.push_back(a);
    return Probe{QueryOf(b.base, built, [&](NxGenericQuery& q) { return IntIn(q, kIndexed ? "a" : "b", from, width); }),
                 std::move(want)};
  });
  if (rc >= 0) rc = TimeProbes(b, probes, 1, result);
  result.rowsPerSecond = true;
  if (kIndexed && kPerMille == 100) b.rangeTenthRows = RowsPerSecond(result);
  return rc;
}

// Walks the extent from its start, loading `rows` objects: the time in ms.
// With `refs`, the references of the walked objects join it in walk order.
int WalkLoading(Bench& b, u32 rows, double& ms, u64& loaded, std::vector<NxRef>* refs = nullptr) {
  SampleExtent extent(b.base);
  const auto start = Clock::now();
  NxOnDemand ref;
  loaded = 0;
  int rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0 && loaded < rows) {
    NxObject* object = nullptr;
    rc = ref.Get(object);
    if (rc < 0) return b.Fail("NxOnDemand::Get", rc);
    auto* s = static_cast<Sample*>(object);
    if (s->b != s->a || s->c != Sample::COf(s->a)) return b.Fail("a walked object's values", -1);
    if (refs != nullptr) {
      if (s->a != Sample::AOf(static_cast<u32>(loaded), b.options.count)) return b.Fail("the extent's order", -1);
      NxRef at;
      refs->push_back(s->GetRef(at));
    }
    ++loaded;
    rc = ref.Unget(object);
    if (rc < 0) return b.Fail("NxOnDemand::Unget", rc);
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  ms = Ms(start);
  if (rc != 0 && rc != ERR_NX_RANGE) return b.Fail("NxAllSet::odGet", rc);
  return 0;
}

int ExtentWalk(Bench& b, Result& result) {
  const u32 rows = std::max(1u, b.options.count / 10);
  result.rowsPerSecond = true;
  for (int round = 0; round < 4; ++round) {
    double ms = 0;
    u64 loaded = 0;
    const int rc = WalkLoading(b, rows, ms, loaded);
    if (rc < 0) return rc;
    if (loaded != rows) {
      result.wrong = std::to_string(loaded) + " walked, " + std::to_string(rows) + " expected";
      return 0;
    }
    result.objectsRead = static_cast<i64>(loaded);
    if (b.statsOnly) return 0;
    if (round == 0) continue;  // warms the cache
    result.ms.push_back(ms);
    result.rows += loaded;
  }
  b.extentWalkRows = RowsPerSecond(result);
  return 0;
}

// a == v AND c == w (the hit's own c: one hit) on `a` or `b`.
template <bool kIndexed>
int AndCompare(Bench& b, Result& result) {
  std::vector<Probe> probes;
  int rc = RandomProbes(b, kIndexed ? 200 : 5, probes, [&](i32 v, int& built) {
    return Probe{QueryOf(b.base, built,
                         [&](NxGenericQuery& q) {
                           int r = q.SetBoolOp(NxAND);
                           if (r >= 0) r = IntIs(q, kIndexed ? "a" : "b", NxCMP_EQ, v);
                           return r < 0 ? r : IntIs(q, "c", NxCMP_EQ, Sample::COf(v));
                         }),
                 Expected{{v}}};
  });
  return rc < 0 ? rc : TimeProbes(b, probes, kIndexed ? 5 : 1, result);
}

// a < big AND s == w: nine tenths of the extent on a, one text.
int AndRestriction(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 big = static_cast<i32>(count - count / 10);
  std::vector<Probe> probes;
  int rc = RandomProbes(b, 200, probes, [&](i32 v, int& built) {
    const u32 position = b.storedWithSRank[static_cast<u32>(v)];
    const i32 a = AAt(b, position);
    Expected want;
    if (a < big) want.a.push_back(a);
    return Probe{QueryOf(b.base, built,
                         [&](NxGenericQuery& q) {
                           int r = q.SetBoolOp(NxAND);
                           if (r >= 0) r = IntIs(q, "a", NxCMP_LT, big);
                           return r < 0 ? r : TextIs(q, Sample::TextOf(static_cast<u32>(v)));
                         }),
                 std::move(want)};
  });
  return rc < 0 ? rc : TimeProbes(b, probes, 5, result);
}

int OrTwoIndexes(Bench& b, Result& result) {
  std::vector<Probe> probes;
  int rc = RandomProbes(b, 200, probes, [&](i32 v, int& built) {
    // The text of another object: the one stored after v's.
    const u32 other = (b.storedWithA[static_cast<u32>(v)] + 1) % b.options.count;
    const u32 rank = Sample::SRankOf(other, b.options.count);
    Expected want{{v, AAt(b, other)}};
    std::sort(want.a.begin(), want.a.end());
    want.a.erase(std::unique(want.a.begin(), want.a.end()), want.a.end());
    return Probe{QueryOf(b.base, built,
                         [&](NxGenericQuery& q) {
                           int r = q.SetBoolOp(NxOR);
                           if (r >= 0) r = IntIs(q, "a", NxCMP_EQ, v);
                           return r < 0 ? r : TextIs(q, Sample::TextOf(rank));
                         }),
                 std::move(want)};
  });
  return rc < 0 ? rc : TimeProbes(b, probes, 5, result);
}

// a > median ORDER BY s: the hits in the order of their texts.
int Sorted(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 median = static_cast<i32>(count / 2);
  Expected want{{}, true};
  for (u32 rank = 0; rank < count; ++rank) {
    const i32 a = AAt(b, b.storedWithSRank[rank]);
    if (a > median) want.a.push_back(a);
  }
  int rc = 0;
  std::vector<Probe> probes;
  probes.push_back(Probe{QueryOf(b.base, rc,
                                 [&](NxGenericQuery& q) {
                                   int r = q.SetBoolOp(NxAND);
                                   if (r >= 0) r = IntIs(q, "a", NxCMP_GT, median);
                                   return r < 0 ? r : q.SortBy(NxString("s"), NxSORT_FORWARD, 0, 0, 0);
                                 }),
                         std::move(want)});
  if (rc < 0) return b.Fail("building the query", rc);
  result.rowsPerSecond = true;
  return TimeProbes(b, probes, 2, result);
}

// r.a == v (or r.b): the object stored after the one with a == v.
template <bool kIndexed>
int Path(Bench& b, Result& result) {
  std::vector<Probe> probes;
  std::vector<std::unique_ptr<NxGenericQuery>> subs;
  int rc = RandomProbes(b, kIndexed ? 100 : 3, probes, [&](i32 v, int& built) {
    const u32 next = b.storedWithA[static_cast<u32>(v)] + 1;
    Expected want;
    if (next < b.options.count) want.a.push_back(AAt(b, next));
    subs.push_back(QueryOf(b.base, built, [&](NxGenericQuery& q) { return IntIs(q, kIndexed ? "a" : "b", NxCMP_EQ, v); }));
    NxGenericQuery* sub = subs.back().get();
    return Probe{QueryOf(b.base, built, [&](NxGenericQuery& q) { return built < 0 ? built : q.Set(NxString("r"), sub, 1, 0); }),
                 std::move(want)};
  });
  return rc < 0 ? rc : TimeProbes(b, probes, kIndexed ? 3 : 1, result);
}

// Walks the range v <= a < v + width as a filter on the extent: the ms to
// the first hit and to the last; `wrong` says how the hits differ from the
// range's objects.
int WalkFilter(Bench& b, i32 from, i32 width, double& firstMs, double& lastMs, std::string& wrong) {
  NxGenericQuery q(b.base, NxString("Sample"), NxPREFIX);
  int rc = IntIn(q, "a", from, width);
  if (rc < 0) return b.Fail("building the query", rc);
  SampleExtent extent(b.base);
  const auto start = Clock::now();
  rc = extent.SetFilter(&q, 0, nullptr);
  if (rc < 0) return b.Fail("NxAllSet::SetFilter", rc);
  std::vector<i32> got;
  NxOnDemand ref;
  rc = extent.odGet(ref, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    rc = ref.Get(object);
    if (rc < 0) return b.Fail("NxOnDemand::Get", rc);
    got.push_back(static_cast<Sample*>(object)->a);
    if (got.size() == 1) firstMs = Ms(start);
    rc = ref.Unget(object);
    if (rc < 0) return b.Fail("NxOnDemand::Unget", rc);
    rc = extent.odGet(ref, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  lastMs = Ms(start);
  if (rc != ERR_NX_RANGE) return b.Fail("NxAllSet::odGet (filtered)", rc);
  std::sort(got.begin(), got.end());
  bool right = got.size() == static_cast<size_t>(width);
  for (size_t i = 0; right && i < got.size(); ++i) right = got[i] == from + static_cast<i32>(i);
  wrong = right ? "" : std::to_string(got.size()) + " delivered, " + std::to_string(width) + " expected";
  return 0;
}


// The 1% range as a filter: each round the time to the first hit and to
// the last.
int FirstHitFilter(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 width = std::max<i32>(1, static_cast<i32>(count / 100));
  std::vector<double> first;
  std::mt19937 r(b.random());
  for (int round = 0; round < 11; ++round) {
    const i32 from = static_cast<i32>(r() % (count - static_cast<u32>(width) + 1));
    double firstMs = 0, lastMs = 0;
    const int rc = WalkFilter(b, from, width, firstMs, lastMs, result.wrong);
    result.objectsRead = width;  // each hit loaded once per walk
    if (rc < 0 || !result.wrong.empty() || b.statsOnly) return rc;
    if (round == 0) continue;  // checks the answer and warms the cache
    first.push_back(firstMs);
    result.ms.push_back(lastMs);
    result.rows += static_cast<u64>(width);
  }
  result.firstMs = Median(first);
  return 0;
}

int FirstHitQuery(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 width = std::max<i32>(1, static_cast<i32>(count / 100));
  std::vector<Probe> probes;
  int rc = RandomProbes(b, 10, probes, [&](i32 v, int& built) {
    const i32 from = std::min(v, static_cast<i32>(count) - width);
    Expected want;
    for (i32 a = from; a < from + width; ++a) want.a.push_back(a);
    return Probe{QueryOf(b.base, built, [&](NxGenericQuery& q) { return IntIn(q, "a", from, width); }), std::move(want)};
  });
  if (rc >= 0) rc = TimeProbes(b, probes, 1, result);
  result.firstMs = Median(result.ms);  // a query delivers all at once
  return rc;
}

// The first objects of the store order in a set of loaded objects, queried
// in memory for a tenth of them: on `a` itself, or on the `a` of the
// objects their unloaded references lead to.
template <bool kSubQuery>
int InMemory(Bench& b, Result& result) {
  const u32 n = std::min<u32>(b.options.count, kInMemoryMost);
  std::unique_ptr<NxObjectSet> set(NxObjectSet::Make(b.base, NxString("Sample"), NxLSET));
  if (set == nullptr) return b.Fail("NxObjectSet::Make", -1);
  for (u32 i = 0; i < n; ++i) {
    NxOnDemand reference(b.refs[i], b.base);
    const int rc = set->Append(reference);
    if (rc < 0) return b.Fail("NxObjectSet::Append", rc);
  }
  Delivered loaded;
  int rc = Read(b, *set, loaded);  // loads them all
  if (rc < 0) return rc;
  const i32 below = static_cast<i32>(b.options.count / 10);
  Expected want;
  for (u32 i = 0; i < n; ++i) {
    const i32 of = kSubQuery ? (i > 0 ? AAt(b, i - 1) : -1) : AAt(b, i);
    if (of >= 0 && of < below) want.a.push_back(AAt(b, i));
  }
  std::sort(want.a.begin(), want.a.end());
  NxGenericQuery sub(b.base, NxString("Sample"), NxPREFIX);
  NxGenericQuery q(b.base, NxString("Sample"), NxPREFIX);
  rc = IntIs(sub, "a", NxCMP_LT, below);
  if (rc >= 0) rc = kSubQuery ? q.Set(NxString("r"), &sub, 1, 0) : IntIs(q, "a", NxCMP_LT, below);
  if (rc < 0) return b.Fail("building the query", rc);
  for (int round = 0; round < (kSubQuery ? 3 : 6); ++round) {
    std::unique_ptr<NxObjectSet> target(NxObjectSet::Make(b.base, NxString("Sample"), NxLSET));
    if (target == nullptr) return b.Fail("NxObjectSet::Make", -1);
    const auto start = Clock::now();
    rc = set->Query(&q, target.get(), NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
    const double ms = Ms(start);
    if (rc < 0) return b.Fail("NxObjectSet::Query", rc);
    Delivered got;
    rc = Read(b, *target, got);
    if (rc < 0) return rc;
    result.wrong = Compare(got, want);
    if (!result.wrong.empty() || b.statsOnly) return 0;
    if (round == 0) continue;  // warms the cache
    result.ms.push_back(ms);
    result.rows += got.a.size();
  }
  return 0;
}

// Tree building and optimisation of the point-index query (a == v), n
// threads at once, each on queries of its own: ms per tree, and trees per
// second over the wall time of all threads.
template <unsigned kThreads>
int Planning(Bench& b, Result& result) {
  const u32 perThread = b.statsOnly ? 1 : 2000 / kThreads + 1;
  std::vector<std::unique_ptr<NxGenericQuery>> queries;
  std::mt19937 r(b.random());
  for (unsigned t = 0; t < kThreads; ++t) {
    int rc = 0;
    const i32 v = static_cast<i32>(r() % b.options.count);
    queries.push_back(QueryOf(b.base, rc, [&](NxGenericQuery& q) { return IntIs(q, "a", NxCMP_EQ, v); }));
    if (rc < 0) return b.Fail("building the query", rc);
  }
  NxMetaType* desc = queries.front()->GetMetaType();
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return b.Fail("the query's class description", -1);
  std::vector<std::vector<double>> ms(kThreads);
  std::vector<int> failed(kThreads, 0);
  auto build = [&](unsigned t) {
    (void)InitNIXOThread();  // counts the thread's attachment; answers 0
    for (u32 i = 0; i < perThread && failed[t] == 0; ++i) {
      u16 sorts = 0;
      NxQTree* tree = nullptr;
      const auto start = Clock::now();
      const int rc = queries[t]->BuildOptimizedQTree(b.base, cls, sorts, tree);
      const double took = Ms(start);
      // The answer: a tree that is one condition element, without sorts.
      if (rc != 0 || tree == nullptr || tree->cast2NxQTElem() == nullptr || sorts != 0) failed[t] = rc < 0 ? rc : -1;
      delete tree;
      ms[t].push_back(took);
    }
    (void)DeinitNIXOThread();  // answers 0
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < kThreads; ++t) threads.emplace_back(build, t);
  build(0);
  for (std::thread& t : threads) t.join();
  result.wallSeconds = Ms(start) / 1000;
  for (unsigned t = 0; t < kThreads; ++t) {
    if (failed[t] != 0) {
      result.wrong = "a tree build answered " + std::to_string(failed[t]);
      return 0;
    }
    result.ms.insert(result.ms.end(), ms[t].begin(), ms[t].end());
  }
  return 0;
}

// A 10,000-operation infix queue (conditions on `a` and `c` joined by OR)
// converted into prefix order: ms per conversion; then the converted
// query's tree printed at trace level 0.
int Parse(Bench& b, Result& result) {
  constexpr u32 kConditions = 5000;  // and kConditions - 1 operators
  NxGenericQuery infix(b.base, NxString("Sample"), NxINFIX);
  for (u32 i = 0; i < kConditions; ++i) {
    int rc = i > 0 ? infix.SetBoolOp(NxOR) : 0;
    if (rc >= 0) rc = IntIs(infix, i % 2 == 0 ? "a" : "c", NxCMP_EQ, static_cast<i32>(i));
    if (rc < 0) return b.Fail("writing the infix query", rc);
  }
  // Without brackets the prefix queue holds the same operations, reordered.
  const auto written = infix.GetQueue().SizeGet();
  const u32 rounds = b.statsOnly ? 1 : 20;
  double printMs = 0;
  for (u32 round = 0; round < rounds; ++round) {
    NxGenericQuery prefix(b.base, NxString("Sample"), NxPREFIX);
    const auto start = Clock::now();
    int rc = infix.Convert2Prefix(&prefix);
    const double took = Ms(start);
    if (rc < 0) return b.Fail("NxQuery::Convert2Prefix", rc);
    if (prefix.GetQueue().SizeGet() != written) {
      result.wrong = std::to_string(prefix.GetQueue().SizeGet()) + " bytes converted of " + std::to_string(written);
      return 0;
    }
    result.ms.push_back(took);
    if (round != 0) continue;
    NxMetaType* desc = prefix.GetMetaType();
    NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
    if (cls == nullptr) return b.Fail("the query's class description", -1);
    u16 sorts = 0;
    NxQTree* tree = nullptr;
    rc = prefix.BuildOptimizedQTree(b.base, cls, sorts, tree);
    if (rc != 0 || tree == nullptr) {
      delete tree;
      return b.Fail("NxQuery::BuildOptimizedQTree", rc < 0 ? rc : -1);
    }
    NxString text;
    const auto printed = Clock::now();
    tree->Print(text, 0);
    printMs = Ms(printed);
    delete tree;
    if (text.StrGet() == nullptr || text.StrGet()[0] == 0) {
      result.wrong = "an empty tree print";
      return 0;
    }
  }
  char note[96];
  std::snprintf(note, sizeof note, "(%u operations; the tree printed in %.3f ms)", 2 * kConditions - 1, printMs);
  result.note = note;
  return 0;
}

// Stores objects one per commit through a transaction of the calling
// thread until `stop` (or `n` of them): ms per store and commit. Their `a`
// lies above every stored object's, outside every range the rows query.
int WriteObjects(Bench& b, u32 n, const std::atomic<bool>* stop, std::vector<double>& ms) {
  NxTransaction transaction;
  int rc = transaction.RegisterResource(b.base, nullptr, nullptr);
  if (rc < 0) return rc;
  NxTransaction* before = b.root->SetCurrentTransaction(&transaction);
  for (u32 i = 0; i < n && rc >= 0 && (stop == nullptr || !stop->load()); ++i) {
    const u32 k = b.written++;
    const auto start = Clock::now();
    rc = transaction.Begin();
    auto* object = new Sample();
    object->a = static_cast<i32>(b.options.count + k);
    object->b = object->a;
    object->c = Sample::COf(object->a);
    object->s = NxString(("w" + std::to_string(k)).c_str());
    if (rc >= 0) rc = object->Assign(b.base);
    if (rc >= 0) rc = object->Store();
    rc = rc < 0 ? rc : transaction.Commit();
    ms.push_back(Ms(start));
    (void)object->Forget();  // the program is done with it
  }
  if (rc < 0) (void)transaction.Abort();  // the store's error is the answer
  (void)b.root->SetCurrentTransaction(before);
  (void)transaction.DeregisterResource(b.base);  // nothing of it is pending
  return rc;
}

// The 10% range walked as a filter while a thread stores objects: the
// walk's figures, and the writer's p99 ms per store beside the walks and
// alone before them. The child runs it under the concurrency settings.
int ScanUnderWriter(Bench& b, Result& result) {
  const u32 count = b.options.count;
  const i32 width = std::max<i32>(1, static_cast<i32>(count / 10));
  std::mt19937 r(b.random());
  std::vector<double> alone;
  std::vector<double> beside;
  if (!b.statsOnly) {
    const int rc = WriteObjects(b, 200, nullptr, alone);
    if (rc < 0) return b.Fail("storing alone", rc);
  }
  std::atomic<bool> stop{false};
  int writerRc = 0;
  std::thread writer;
  if (!b.statsOnly) {
    writer = std::thread([&] {
      (void)InitNIXOThread();  // counts the thread's attachment; answers 0
      writerRc = WriteObjects(b, UINT_MAX, &stop, beside);
      (void)DeinitNIXOThread();  // answers 0
    });
  }
  int rc = 0;
  for (int round = 0; round < (b.statsOnly ? 1 : 4) && rc >= 0 && result.wrong.empty(); ++round) {
    const i32 from = static_cast<i32>(r() % (count - static_cast<u32>(width) + 1));
    double firstMs = 0, lastMs = 0;
    rc = WalkFilter(b, from, width, firstMs, lastMs, result.wrong);
    result.objectsRead = width;  // each hit loaded once per walk
    result.ms.push_back(lastMs);
    result.rows += static_cast<u64>(width);
  }
  stop = true;
  if (writer.joinable()) writer.join();
  result.rowsPerSecond = true;
  if (rc < 0) return rc;
  if (writerRc < 0) return b.Fail("storing beside the walks", writerRc);
  char note[128];
  std::snprintf(note, sizeof note, "(writer p99 %.3f ms beside, %.3f ms alone; %zu stores beside)",
                Quantile(beside, 0.99), Quantile(alone, 0.99), beside.size());
  result.note = note;
  return 0;
}

using Workload = bench::Workload<Bench, Result>;
const Workload kWorkloads[] = {
    {"point-index", &Point<true>},
    {"point-scan", &Point<false>},
    {"range-index-0.1%", &Range<true, 1>},
    {"range-scan-0.1%", &Range<false, 1>},
    {"range-index-1%", &Range<true, 10>},
    {"range-scan-1%", &Range<false, 10>},
    {"range-index-10%", &Range<true, 100>},
    {"range-scan-10%", &Range<false, 100>},
    {"extent-walk", &ExtentWalk},
    {"and-compare-compound", &AndCompare<true>},
    {"and-compare-scan", &AndCompare<false>},
    {"and-restriction", &AndRestriction},
    {"or-two-indexes", &OrTwoIndexes},
    {"sorted", &Sorted},
    {"path-index", &Path<true>},
    {"path-scan", &Path<false>},
    {"first-hit-filter", &FirstHitFilter},
    {"first-hit-query", &FirstHitQuery},
    {"in-memory", &InMemory<false>},
    {"in-memory-subquery", &InMemory<true>},
    {"planning-1-thread", &Planning<1>},
    {"planning-4-threads", &Planning<4>},
    {"planning-16-threads", &Planning<16>},
    {"parse", &Parse},
};

// The rows that run in a child process of their own, after the rows above:
// the settings they need are read once per process.
struct ChildRow {
  const char* name;
  int (*run)(Bench&, Result&);
  const char* settings;  // lines of the child's configuration
  bool byThread;         // the kernel's transactions by thread (a writer thread of its own)
};
const ChildRow kChildRows[] = {
    {"and-compare-a", &AndCompare<true>, "controlQueryRules=-1\n", false},
    {"sorted-in-place", &Sorted, "querySortByInsert=0\n", false},
    {"sorted-list-form", &Sorted, "queryResultListImpl=1\n", false},
    {"sorted-in-place-list-form", &Sorted, "querySortByInsert=0\nqueryResultListImpl=1\n", false},
    {"scan-under-writer-1", &ScanUnderWriter, "filteredSeekConcurrency=1\nsubRefQueryConcurrency=1\n", true},
    {"scan-under-writer-128", &ScanUnderWriter, "filteredSeekConcurrency=128\nsubRefQueryConcurrency=128\n", true},
    {"scan-under-writer-1024", &ScanUnderWriter, "filteredSeekConcurrency=1024\nsubRefQueryConcurrency=1024\n",
     true},
};

// A wrong answer counts as the run's failure, after its line; a child
// reports it by its exit code.
bool g_wrong = false;
constexpr int kWrongAnswer = 3;

// A column of the statistics: "-" where the row's run traced none.
std::string Column(i64 value) { return value >= 0 ? std::to_string(value) : "-"; }

void PrintRow(const Bench& b, const char* name, const Result& result) {
  if (!result.wrong.empty()) {
    std::printf("%-26s FAILED: wrong answer (%s)\n", name, result.wrong.c_str());
    g_wrong = true;
    return;
  }
  const double done = result.rowsPerSecond ? static_cast<double>(result.rows) : static_cast<double>(result.ms.size());
  const double rate = bench::PerSecond(done, result.wallSeconds > 0 ? result.wallSeconds : Seconds(result));
  const auto found = b.stats.find(name);
  const Statistic traced = found != b.stats.end() ? found->second : Statistic();
  const i64 objects = result.objectsRead >= 0 ? result.objectsRead : traced.objectsRead;
  std::printf("%-26s %8zu %10.3f %10.3f %14.0f %-7s %10llu %10s %10s", name, result.ms.size(), Median(result.ms),
              Quantile(result.ms, 0.95), rate, result.rowsPerSecond ? "rows/s" : "q/s",
              static_cast<unsigned long long>(result.rows), Column(objects).c_str(), Column(traced.indexEntries).c_str());
  if (result.firstMs >= 0) std::printf("   (first hit %.3f ms)", result.firstMs);
  if (!result.note.empty()) std::printf("   %s", result.note.c_str());
  std::printf("\n");
}

int Index(Bench& b);

// Stores the objects, `r` of each referring to the one stored before it.
int Store(Bench& b) {
  const u32 count = b.options.count;
  NxRef previous;
  bool hasPrevious = false;
  for (u32 i = 0; i < count; i += kCommitEvery) {
    int rc = b.base->BeginTransaction(nullptr);
    if (rc < 0) return b.Fail("BeginTransaction", rc);
    std::vector<Sample*> made;
    for (u32 j = i; j < count && j < i + kCommitEvery && rc >= 0; ++j) {
      auto* object = new Sample();
      object->Fill(j, count);
      if (!made.empty()) {
        object->r = NxOnDemand(made.back(), 0);
      } else if (hasPrevious) {
        object->r = NxOnDemand(previous, b.base);
      }
      rc = object->Assign(b.base);
      if (rc >= 0) rc = object->Store();
      made.push_back(object);
    }
    const int stored = rc;
    rc = stored < 0 ? b.base->AbortTransaction() : b.base->CommitTransaction();
    for (Sample* object : made) {
      NxRef ref;
      if (stored >= 0 && rc >= 0) b.refs.push_back(object->GetRef(ref));
      (void)object->Forget();  // the program is done with it
    }
    if (stored < 0) return b.Fail("Sample::Store", stored);
    if (rc < 0) return b.Fail("CommitTransaction", rc);
    previous = b.refs.back();
    hasPrevious = true;
  }
  return Index(b);
}

// The positions of the stored objects by `a` and by text rank; then every
// object loaded once (the warm cache), and for a database opened again
// its references in store order (the extent's order: `a` must follow it).
int Index(Bench& b) {
  const u32 count = b.options.count;
  b.storedWithA.assign(count, 0);
  b.storedWithSRank.assign(count, 0);
  for (u32 n = 0; n < count; ++n) {
    b.storedWithA[static_cast<u32>(Sample::AOf(n, count))] = n;
    b.storedWithSRank[Sample::SRankOf(n, count)] = n;
  }
  const bool opened = b.refs.empty();
  double ms = 0;
  u64 loaded = 0;
  const int rc = WalkLoading(b, count, ms, loaded, opened ? &b.refs : nullptr);
  if (rc < 0) return rc;
  if (loaded != count || b.refs.size() != count) return b.Fail("the extent's count", -1);
  return 0;
}

// Writes the configuration (the database folder and `settings`) and starts
// the kernel on it.
int StartKernel(Bench& b, const std::string& settings, NxTransactionBehavior behaviour) {
  const std::string configFile = b.folder + "/nixo" + (b.options.child.empty() ? "" : "-" + b.options.child) + ".cfg";
  {
    std::ofstream config(configFile);
    config << "databaseDirectory=" << b.folder << "\n" << settings;
    if (!config) return b.Fail("writing the configuration file", -1);
  }
  NxParameterSet parameters;
  int rc = parameters.Append("ConfigFile", configFile.c_str(), 1);
  if (rc < 0) return b.Fail("NxParameterSet::Append", rc);
  rc = InitNIXO(behaviour, parameters, 1);
  if (rc < 0) return b.Fail("InitNIXO", rc);
  b.root = *NxBase::NIXO();
  return 0;
}

int SetUp(Bench& b) {
  int rc = StartKernel(b, "", NxTransactionByBase);
  if (rc < 0) return rc;
  const char* failed = "";
  rc = sample::CreateDatabase(b.root, b.assoc, b.stamps, b.dict, b.base, failed);
  if (rc < 0) return b.Fail(failed, rc);
  // The dictionary's stamps, with which a child binds the compiled class.
  std::ofstream stamps(b.folder + "/stamps");
  stamps << b.stamps[0] << "\n" << b.stamps[1] << "\n";
  if (!stamps) return b.Fail("writing the stamps", -1);
  return Store(b);
}

// A child's open of the parent's database: the dictionary from its files
// bound to the compiled class, then the database.
int OpenDatabase(Bench& b) {
  std::ifstream stamps(b.folder + "/stamps");
  if (!std::getline(stamps, b.stamps[0]) || !std::getline(stamps, b.stamps[1])) return b.Fail("reading the stamps", -1);
  b.assoc = std::make_unique<NxAssoc>(&sample::SchemaName(), const_cast<NxFactoryTab*>(sample::FactoryTab()),
                                      b.stamps[0].empty() ? nullptr : b.stamps[0].c_str(),
                                      b.stamps[1].empty() ? nullptr : b.stamps[1].c_str());
  int rc = b.root->GetDictionary(NxString("LOCAL"), sample::SchemaName(), 1, b.dict, NxOPEN_RW, nullptr);
  if (rc < 0) {
    b.dict = nullptr;
    return b.Fail("NxRoot::GetDictionary", rc);
  }
  rc = b.root->GetBase(NxString("LOCAL"), NxString(sample::kDatabase), b.base, NxOPEN_RW, b.dict);
  if (rc < 0) {
    b.base = nullptr;
    return b.Fail("NxRoot::GetBase", rc);
  }
  return Index(b);
}

void TearDown(Bench& b) {
  // The run's result is already decided.
  if (b.base != nullptr) (void)b.root->UngetBase(b.base);
  if (b.dict != nullptr) (void)b.root->UngetDictionary(b.dict);
  if (b.root != nullptr) (void)DeinitNIXO();
  b.base = nullptr;
  b.dict = nullptr;
  b.root = nullptr;
  b.assoc.reset();
}

// ---------------------------------------------------------------------------
// Statistics: each row's check run once more in a child at trace level 4

std::string StatsFile(const Bench& b) { return b.folder + "/statistics"; }

// What a row's level-4 trace counted. Objects read: the whole extent for
// each sequential loop, and the objects a task's final loop visited (the
// second figure of its statistic's "compares : x of n"). Index entries: those
// an index search checked ("checked : x of n"), a filtering node compared
// and a sub-reference search compared.
Statistic Count(const std::string& trace, u64 extent) {
  Statistic s;
  auto add = [](i64& to, u64 n) { to = (to < 0 ? 0 : to) + static_cast<i64>(n); };
  auto first = [](const std::string& line) {
    const size_t colon = line.find(':');
    return colon == std::string::npos ? 0 : std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  };
  enum { kNone, kTask, kIndex, kFilter, kSubRef } block = kNone;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Query does full sequential loop", 0) == 0) add(s.objectsRead, extent);
    if (line.rfind("Query statistic of QPTask", 0) == 0) block = kTask;
    if (line.find("DOZService::Query statistic") != std::string::npos) block = kIndex;
    if (line.find(": Filter on ") != std::string::npos) block = kFilter;
    if (line.rfind("QPNode-", 0) == 0 && line.find(": Query statistic") != std::string::npos) block = kSubRef;
    if (block == kTask && line.find("compares") != std::string::npos) {
      const size_t of = line.rfind(" of ");
      if (of != std::string::npos) add(s.objectsRead, std::strtoull(line.c_str() + of + 4, nullptr, 10));
      block = kNone;
    } else if (block == kIndex && line.find("checked") != std::string::npos) {
      add(s.indexEntries, first(line));
      block = kNone;
    } else if ((block == kFilter && line.find("compares") != std::string::npos) ||
               (block == kSubRef && line.find("num of compares") != std::string::npos)) {
      add(s.indexEntries, first(line));
      block = kNone;
    }
  }
  return s;
}

void RecordRow(Bench& b, const char* name, const std::string& trace) {
  std::ofstream out(StatsFile(b), std::ios::app);
  const Statistic s = Count(trace, b.options.count + b.written);
  out << name << ' ' << s.objectsRead << ' ' << s.indexEntries << '\n';
}

void ReadStats(Bench& b) {
  std::ifstream in(StatsFile(b));
  std::string name;
  Statistic s;
  while (in >> name >> s.objectsRead >> s.indexEntries) b.stats[name] = s;
}

// Runs one row (every row of the parent's table for "all") in this child
// process, on the parent's database: its line, or its statistics.
int RunChild(Bench& b) {
  const ChildRow* row = nullptr;
  for (const ChildRow& r : kChildRows) {
    if (b.options.child == r.name) row = &r;
  }
  if (row == nullptr && b.options.child != "all") return b.Fail(("the child row " + b.options.child).c_str(), -1);
  b.statsOnly = b.options.stats != 0;
  std::string settings = row != nullptr ? row->settings : "";
  if (b.statsOnly) settings += "[debug]\nquery=4\n";
  int rc = StartKernel(b, settings, row != nullptr && row->byThread ? NxTransactionByThread : NxTransactionByBase);
  if (rc >= 0) rc = OpenDatabase(b);
  if (rc < 0) return rc;
  ReadStats(b);
  if (!b.statsOnly) {
    Result result;
    rc = row->run(b, result);
    if (rc >= 0) PrintRow(b, row->name, result);
    return rc;
  }
  auto traced = [&](const char* name, int (*run)(Bench&, Result&)) {
    Result result;
    std::string trace;
    int done = 0;
    {
      nxtest::ConsoleCapture console;
      done = run(b, result);
      trace = console.text;
    }
    if (done >= 0 && !result.wrong.empty()) PrintRow(b, name, result);  // the failure
    if (done >= 0) RecordRow(b, name, trace);
    return done;
  };
  if (row != nullptr) return traced(row->name, row->run);
  for (const Workload& w : kWorkloads) {
    rc = traced(w.name, w.run);
    if (rc < 0) return rc;
  }
  return 0;
}

// Runs this program again for a child row, or for the statistics.
int Spawn(Bench& b, const char* child, bool stats) {
  const int status = bench::SpawnSelf({"nxquerybench", "--count", std::to_string(b.options.count), "--dir", b.folder,
                                       "--child", child, "--stats", stats ? "1" : "0"});
  if (bench::ExitedCleanly(status)) return 0;
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == kWrongAnswer) {
    g_wrong = true;
    return 0;
  }
  return b.Fail(("the child " + std::string(child) + (stats ? " (statistics)" : "") + ", wait status " +
                 std::to_string(status)).c_str(), -1);
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  Options& o = b.options;
  if (!bench::ParseArgs(argc, argv,
                        {bench::Count("--count", &o.count), bench::Text("--dir", &o.dir),
                         bench::Text("--only", &o.only), bench::Text("--child", &o.child),
                         bench::Count("--stats", &o.stats)}) ||
      o.count < 100 || (!o.child.empty() && o.dir.empty())) {
    std::fprintf(stderr, "usage: %s [--count N (100 or more)] [--dir D] [--only NAME]\n", argv[0]);
    return 2;
  }
  if (!o.child.empty()) {
    b.folder = o.dir;
    const int rc = RunChild(b);
    if (rc < 0) std::fprintf(stderr, "nxquerybench (%s): %s\n", o.child.c_str(), b.error.c_str());
    TearDown(b);
    return rc < 0 ? 1 : g_wrong ? kWrongAnswer : 0;
  }
  bench::Folder folder;
  if (!folder.Make(o.dir, "nxquerybench")) return 1;
  b.folder = folder.Path();
  std::remove(StatsFile(b).c_str());
  // The rows run first and print once the database is closed and the
  // statistics children have traced them.
  std::vector<std::pair<std::string, Result>> rows;
  int rc = SetUp(b);
  if (rc >= 0) {
    rc = bench::RunWorkloads(b, kWorkloads, o.only, [&](const char* name, const Result& result, double, unsigned long long) {
      rows.emplace_back(name, result);
    });
  }
  TearDown(b);
  const bool children = rc >= 0 && (o.only.empty() || rows.size() == std::size(kWorkloads));
  if (rc >= 0) rc = Spawn(b, "all", true);
  for (const ChildRow& row : kChildRows) {
    if (rc < 0 || !children) break;
    rc = Spawn(b, row.name, true);
    if (o.only == row.name) break;
  }
  ReadStats(b);
  std::printf("%-26s %8s %10s %10s %14s %-7s %10s %10s %10s\n", "query", "queries", "median ms", "p95 ms", "rate", "",
              "rows", "objects", "entries");
  for (const auto& [name, result] : rows) PrintRow(b, name.c_str(), result);
  std::fflush(stdout);
  for (const ChildRow& row : kChildRows) {
    if (rc < 0 || !children) break;
    rc = Spawn(b, row.name, false);
    if (o.only == row.name) break;
  }
  if (rc >= 0 && o.only.empty()) {
    std::printf("ratio point-index over point-scan: %.1fx (goal 100x)\n",
                b.pointIndexMs > 0 ? b.pointScanMs / b.pointIndexMs : 0.0);
    std::printf("ratio range-index-10%% over extent-walk rows per second: %.2fx (goal 0.5x)\n",
                b.extentWalkRows > 0 ? b.rangeTenthRows / b.extentWalkRows : 0.0);
  }
  if (rc < 0) std::fprintf(stderr, "nxquerybench: %s\n", b.error.c_str());
  return rc < 0 || g_wrong ? 1 : 0;
}
