// The index service's indexed query over a member index of an index file
// (the kernel's path for the index part of a query): a point, a 1% and a
// 10% key interval, in entries delivered per second, beside a plain step
// walk of the merged cursor over the same 10% of the same keys.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_runner.h"
#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "indexservice/service.h"
#include "indexservice/test/service_fixture.h"
#include "indexservice/transaction_doz.h"

namespace bench_service {

namespace {

// One indexed query over [lower, upper]; its hits.
int Query(service_test::ServiceWorld& world, NxIndexSpec* member, i32 lower, i32 upper, u32& hits) {
  // Both ends are inclusive, so lower == upper asks for a single key. An interval with upper below
  // lower is passed on as it stands.
  NxTypeMgr* types = world.base.GetTypeMgr();
  NxQList result(types, 0);
  NxQSpec spec(types, 0, nullptr, NxClassId(100, 0));
  spec.resultList = &result;
  spec.treeArgs = new NxIdxTreeArgs(nullptr, 1, NxU4B_T, 1);
  const std::string low = service_test::Key(lower);
  const std::string high = service_test::Key(upper);
  NxTreeBounds range;
  // The range points into low and high rather than holding key bytes, so both strings must stay
  // alive and unchanged until the query is done. The lengths are cut to a u8, which limits a key
  // to 255 bytes.
  range.lowerKey = reinterpret_cast<u8*>(const_cast<char*>(low.data()));
  range.lowerKeyLength = static_cast<u8>(low.size());
  range.lowerOperator = NxCMP_GTE;
  range.upperKey = reinterpret_cast<u8*>(const_cast<char*>(high.data()));
  range.upperKeyLength = static_cast<u8>(high.size());
  range.upperOperator = NxCMP_LTE;
  int rc = spec.treeArgs->SetBounds(types, &range, NxIDX_CTX_OR, 0);
  if (rc == 0) rc = world.service->Query(member, &spec);
  // Read on failure too, so the hits mean something only when the returned code is not negative.
  hits = result.GetNum();
  return rc;
}

// Steps the merged cursor from the lower key over n entries; the entries read.
int Walk(service_test::ServiceWorld& world, NxIndexSpec* member, i32 lower, u32 n, u32& read) {
  // Set before anything can fail, so an early return reports no entries.
  read = 0;
  TransactionDOZ* doz = world.service->GetTransactionDOZ();
  const i16 index = static_cast<i16>(static_cast<const NxDOZIndexSpec*>(member)->GetIM_Id());
  transaction_cru_t* cursor = nullptr;
  int rc = doz->CruCreate(nullptr, &cursor, index);
  if (rc < 0) return rc;
  const std::string low = service_test::Key(lower);
  u8 key[kIdxFieldBytes] = {};
  u8 datum[kIdxFieldBytes] = {};
  // The lengths are passed by address with the buffer sizes in them. They are set again before
  // each step because the previous call may have changed them.
  u8 dataLength = static_cast<u8>(kIdxFieldBytes);
  rc = doz->_SearchData(world.Ctx(), index, cursor, static_cast<u8>(low.size()), low.data(), &dataLength, datum,
                        0, 0, 0);
  // The search has already put the cursor on the first entry, so an entry is counted before the
  // step that leaves it. With n = 3 the loop counts three entries and steps three times, the last
  // step moving past the third.
  while (rc == 0 && read < n) {
    ++read;
    u8 keyLength = static_cast<u8>(kIdxFieldBytes);
    dataLength = static_cast<u8>(kIdxFieldBytes);
    i16 one = 1;
    rc = doz->Step(world.Ctx(), cursor, 0, one, &keyLength, key, &dataLength, datum);
  }
  (void)doz->CruDelete(&cursor);
  // A positive code ends the walk without being a failure; the caller sees it as read staying
  // below n.
  return rc < 0 ? rc : 0;
}

}  // namespace

// Fills a fresh index, times the three queries, then times the walk over as many entries as the
// last query delivered. Returns 0, -1 when the folder cannot be made, or the negative code of the
// first step that failed; rows printed before a failure stay printed.
int RunServiceQueryWorkloads(unsigned count, const std::string& given) {
  bench::Folder folder;
  if (!folder.Make(given, "nxindexbench")) return -1;
  service_test::ServiceWorld world(folder.Path());
  NxIndexSpec* member = nullptr;
  int rc = world.CreateDataFile();
  if (rc >= 0) rc = world.OpenSession(1);
  if (rc >= 0) rc = world.CreateMemberIndex("00100_member", member);
  // Keys 1..count, every tenth key twice.
  for (unsigned k = 1; rc >= 0 && k <= count; ++k) {
    // The datum 2k + copy keeps the entries of a doubled key apart and never meets a neighbour's:
    // key 9 has 18, key 10 has 20 and 21, key 11 has 22. In all, count + count / 10 entries go in.
    for (unsigned copy = 0; rc >= 0 && copy < (k % 10 == 0 ? 2u : 1u); ++copy) {
      service_test::Strings keys({service_test::Key(static_cast<i32>(k))});
      service_test::Strings data({service_test::Datum(2 * static_cast<u64>(k) + copy)});
      rc = world.service->InsertData(member, keys.get(), data.get());
    }
  }
  if (rc < 0) {
    std::fprintf(stderr, "nxindexbench: the service's index could not be filled: %d\n", rc);
    return rc;
  }
  std::printf("\n%-28s %10s %14s\n", "workload", "entries", "entries/s");
  // With count = 1000 the middle is 500: the 1% row covers keys 500 to 509, which is 11 entries as
  // 500 is stored twice, and the 10% row covers 450 to 549, which is 110. Below a count of 100 the
  // 1% row's upper key is middle - 1, an empty interval.
  const i32 middle = static_cast<i32>(count / 2);
  struct Row {
    const char* name;
    i32 lower, upper;
  } const rows[] = {
      {"service-query-point", middle, middle},
      {"service-query-1%", middle, middle + static_cast<i32>(count / 100) - 1},
      {"service-query-10%", middle - static_cast<i32>(count / 20), middle + static_cast<i32>(count / 20) - 1},
  };
  u32 tenth = 0;
  for (const Row& r : rows) {
    u32 hits = 0;
    const auto start = std::chrono::steady_clock::now();
    rc = Query(world, member, r.lower, r.upper, hits);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc < 0) {
      std::fprintf(stderr, "nxindexbench: %s failed: %d\n", r.name, rc);
      return rc;
    }
    // Overwritten by each row, so after the loop it holds the hits of the last one. The 10% row
    // must therefore stay last, and at index 2 for the walk below.
    tenth = hits;
    std::printf("%-28s %10u %14.0f\n", r.name, hits, bench::PerSecond(static_cast<double>(hits), seconds));
  }
  u32 read = 0;
  const auto start = std::chrono::steady_clock::now();
  // The walk has no upper key; starting at the same lower key and stopping after the same number
  // of entries is what keeps it to the query's interval.
  rc = Walk(world, member, rows[2].lower, tenth, read);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc < 0) {
    std::fprintf(stderr, "nxindexbench: service-step-walk-10%% failed: %d\n", rc);
    return rc;
  }
  std::printf("%-28s %10u %14.0f\n", "service-step-walk-10%", read, bench::PerSecond(static_cast<double>(read), seconds));
  return 0;
}

}  // namespace bench_service
