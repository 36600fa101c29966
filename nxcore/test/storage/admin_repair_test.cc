// The administration's id repair against the stored ids, its reports
// through the block-file router and traces, and its naming operations.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/storage/storage_manager_fakes.h"

namespace {

// Puts H above the 32 bits of L, so comparing two results orders ids by H first and then by L; the
// ordered set of stored ids relies on this.
u64 Value(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }

// Inverse of Value for anything below 2^48; the cast to u16 drops higher bits.
NxObjId IdOf(u64 value) {
  NxObjId id;
  id.L = static_cast<u32>(value);
  id.H = static_cast<u16>(value >> 32);
  return id;
}

// An administration whose surrogate index is a set of stored ids.
class StoredIdsAdmin : public NxLocalAdmin {
 public:
  // Stands in for the index lookup. NxCMP_GTE answers with the smallest stored id at or above
  // `from`, and every other mode with the largest at or below it. With 1000 and 1016 stored,
  // asking from 1008 gives 1016 or 1000. On ERR_NX_KEY_NOT_FOUND `found` is left untouched.
  int _FindSurrogate(const NxObjId& from, int mode, NxObjId& found, NxLocalBucket*,
                     NxBucketCru*) override {
    ++searches;
    const u64 key = Value(from);
    if (mode == NxCMP_GTE) {
      auto it = stored.lower_bound(key);
      if (it == stored.end()) return ERR_NX_KEY_NOT_FOUND;
      found = IdOf(*it);
      return 0;
    }
    // upper_bound points one past the last id not above the key, so one step back lands on it. At
    // begin() there is no such id, and stepping back would be undefined.
    auto it = stored.upper_bound(key);
    if (it == stored.begin()) return ERR_NX_KEY_NOT_FOUND;
    found = IdOf(*--it);
    return 0;
  }
  // The code goes after the text, so tests can match how a trace starts without knowing the code.
  int Trace(const NxString& text, int code) override {
    traces.push_back(std::string(text.StrGet()) + " " + std::to_string(code));
    return 0;
  }
  std::set<u64> stored;
  std::vector<std::string> traces;
  int searches = 0;
};

struct RepairCase {
  const char* name;
  std::vector<u64> stored;  // besides `found`, which is always stored
  int rc;
  u64 first;  // the new limits when rc is 0
  u64 last;
};

// The limits are inclusive and lie above `found`: with only 1016 stored besides 1000, they become
// 1001 and 1015. Single free ids are refused, as in "gaps of one", where 1001, 1003 and so on are
// free.
TEST(AdminRepairUserSurrs, AFreeGapOfTwoBecomesTheLimitsElseOutOfIds) {
  const u64 found = 1000, last = 1016;
  // The case with 1008 stored expects out of ids although 1004 to 1007 are free, so the repair is
  // not an exhaustive search for a gap. Moving a gap in this table can therefore change the
  // expected answer.
  const RepairCase cases[] = {
      {"nothing above found", {}, 0, 1001, 1016},
      {"dense", {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
                 1014, 1015, 1016},
       ERR_NX_OUT_OF_OBJECT_IDENTIFIERS, 0, 0},
      {"gaps of one", {1002, 1004, 1006, 1008, 1010, 1012, 1014, 1016},
       ERR_NX_OUT_OF_OBJECT_IDENTIFIERS, 0, 0},
      {"one gap of two at the probe", {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1010, 1011, 1012,
                                       1013, 1014, 1015, 1016},
       0, 1008, 1009},
      {"the probe stored, free ids below it only", {1001, 1002, 1003, 1008, 1009, 1010, 1011, 1012,
                                                    1013, 1014, 1015, 1016},
       ERR_NX_OUT_OF_OBJECT_IDENTIFIERS, 0, 0},
      {"only last stored", {1016}, 0, 1001, 1015},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new administration and switch for each case keep the search count, the traces and the
    // limits of one case out of the next.
    StoredIdsAdmin admin;
    NxReplicatorSwitch sw;
    sw.nrp_SetRootBlock(new NxRootBlock(nullptr));
    admin.SetReplicatorSwitch(&sw);
    admin.stored.insert(found);
    admin.stored.insert(c.stored.begin(), c.stored.end());
    const int rc = admin._RepairUserSurrs(nullptr, nullptr, IdOf(990), IdOf(found), IdOf(last));
    EXPECT_EQ(rc, c.rc);
    EXPECT_LT(admin.searches, 200) << "the probe moves on every round";
    ASSERT_EQ(admin.traces.size(), 1u);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(admin.traces[0].rfind("user surrogate limit mismatch: next(", 0), 0u);
    if (c.rc == 0) {
      EXPECT_EQ(Value(*sw.GetFirstUserSurr()), c.first);
      NxObjId newLast;
      ASSERT_EQ(sw.GetLastFetchableSurr(newLast), 0);
      EXPECT_EQ(Value(newLast), c.last);
      // The new limits are free ids of the index.
      for (u64 id = c.first; id <= c.last; ++id) EXPECT_EQ(admin.stored.count(id), 0u) << id;
      NxObjId next;
      // Goes through the administration rather than the switch, which shows that the repaired
      // limits are the ones it hands ids out from.
      ASSERT_EQ(admin.GetNextSurr(next), 0);
      EXPECT_EQ(Value(next), c.first) << "the next block starts at the new first id";
    }
  }
}

// With `found` equal to `last` no id is left above `found`, so the repair must answer without a
// single search. The count checked at the end covers both calls, the one without a switch
// included.
TEST(AdminRepairUserSurrs, EndsWhenFoundIsLastAndWithoutASwitch) {
  StoredIdsAdmin admin;
  admin.stored = {50};
  EXPECT_EQ(admin._RepairUserSurrs(nullptr, nullptr, IdOf(10), IdOf(50), IdOf(50)),
            ERR_NX_NOT_OPENED);
  NxReplicatorSwitch sw;
  sw.nrp_SetRootBlock(new NxRootBlock(nullptr));
  admin.SetReplicatorSwitch(&sw);
  EXPECT_EQ(admin._RepairUserSurrs(nullptr, nullptr, IdOf(10), IdOf(50), IdOf(50)),
            ERR_NX_OUT_OF_OBJECT_IDENTIFIERS);
  EXPECT_EQ(admin.searches, 0);
  // Drops what the repairs traced, so the count of one below belongs to the direct call alone.
  admin.traces.clear();
  EXPECT_EQ(admin._TraceFirstUserSurrMismatch(IdOf(5), IdOf(9)), 0);
  ASSERT_EQ(admin.traces.size(), 1u);
  EXPECT_EQ(admin.traces[0].rfind("next surrogate ", 0), 0u);
}

// The number is the digits after an optional underscore, with or without a dot behind them, and no
// digits give 0. It is read as decimal despite leading zeros: 00017 is 17, where octal would give
// 15.
TEST(AdminNaming, ClassNumbersAndIndexSpecificationNames) {
  const struct {
    const char* name;
    u32 number;
  } classes[] = {{"_00042.Foo", 42}, {"00042.Foo", 42}, {".Foo", 0}, {"_.Foo", 0}, {"00017", 17}};
  for (const auto& c : classes) {
    // Starts at a value no case expects, so a call that leaves it unwritten fails even where 0 is
    // expected.
    u32 number = 99;
    EXPECT_EQ(NxLocalAdmin::GenClassId(NxString(c.name), number), 0);
    EXPECT_EQ(number, c.number) << c.name;
  }
  // Reused for each call, so every call has to replace the earlier name and not append to it.
  NxString out;
  EXPECT_EQ(NxLocalAdmin::GenIndexSpecName(7, "abc", 0, out), 0);
  EXPECT_STREQ(out.StrGet(), "00007_abc");
  EXPECT_EQ(NxLocalAdmin::GenIndexSpecName(7, "abc", 1, out), 0);
  EXPECT_STREQ(out.StrGet(), "_00007_abc");
  const std::string longName(2000, 'x');
  EXPECT_EQ(NxLocalAdmin::GenIndexSpecName(65535, longName.c_str(), 1, out), 0);
  EXPECT_EQ(std::string(out.StrGet()), "_65535_" + longName) << "the whole name, past any buffer";
}

// The refusal is the same with a database and without one.
TEST(AdminCreateDatabase, OnlyADictionaryCreatesDatabases) {
  nxtest::FakeDb db("/nowhere");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  EXPECT_EQ(admin.CreateDatabase(NxString("a"), NxString("b"), NxString("LOCAL"), nullptr),
            ERR_NX_ILLEGAL_USAGE);
  NxLocalAdmin unbound;
  EXPECT_EQ(unbound.CreateDatabase(NxString("a"), NxString("b"), NxString("LOCAL"), nullptr),
            ERR_NX_ILLEGAL_USAGE);
}

// A receiver that keeps every information record it is handed.
class InfoExcept : public NxExcept {
 public:
  InfoExcept() : NxExcept(nullptr) {}
  int ActionStarting() override { return 0; }
  // Answers differently on either side of 90, so a test can tell a forwarded answer from a
  // constant one.
  int ActionPending(short progress) override { return progress > 90 ? 1 : 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction*, NxObjectNote*, NxWatchSpec*, NxPersClassBuffer*) override {
    return 0;
  }
  // Locked because two threads report at once in the last test. Both strings must be non-null to
  // be joined here. Code 3 alone gets a nonzero answer, which shows whether the router hands the
  // receiver's answer back.
  int Information(NxInformation& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen.push_back(std::string(info.message.StrGet()) + "|" + info.argument.StrGet() + "|" +
                   std::to_string(info.code));
    return info.code == 3 ? BLK_INFO_END_FIRST : 0;
  }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  std::vector<std::string> seen;

 private:
  std::mutex mutex_;
};

class CountingAdmin : public NxLocalAdmin {
 public:
  // The lock keeps increments from two threads from being lost, which the exact count of 400
  // depends on.
  int Dispatch(const NxEvent*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dispatched;
    return 0;
  }
  int dispatched = 0;

 private:
  std::mutex mutex_;
};

// A trace reaches the receiver as an information record with an empty argument and code 0, hence
// "traced||0". The exact list also shows that progress and error calls leave no record. With
// neither receiver nor administration, the router still answers 0 and takes a null trace text.
TEST(AdminIORouter, AnswersAndForwards) {
  InfoExcept receiver;
  CountingAdmin admin;
  NxIORouter router(&receiver, &admin);
  EXPECT_EQ(router.Information(3, "text", "title"), BLK_INFO_END_FIRST);
  router.Trace("traced");
  EXPECT_EQ(router.ActionPending(95), 1);
  EXPECT_EQ(router.ActionPending(20), 0);
  EXPECT_EQ(static_cast<u32>(router.GetTraceMode(1)), 0xFFFFFFFFu);
  EXPECT_EQ(router.Error(-2002), 0) << "no exception manager without a base";
  EXPECT_EQ(receiver.seen, (std::vector<std::string>{"text|title|3", "traced||0"}));
  NxIORouter silent(nullptr, nullptr);
  EXPECT_EQ(silent.Information(3, "text", "title"), 0);
  silent.Trace(nullptr);
}

// Text, title and code all carry the thread's number, so a record shared between threads would
// show up as a mix such as "thread0|thread1|10". The order in which the two threads' records
// arrive is not checked.
TEST(AdminIORouter, ThreadsReportingAtOnceEachGetTheirOwnRecord) {
  InfoExcept receiver;
  CountingAdmin admin;
  NxIORouter router(&receiver, &admin);
  NxEvent event(0, NxEVENT_INFORMATION, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs; the router and
    // the event outlive the threads through the join.
    threads.emplace_back([&router, &event, t] {
      const std::string text = "thread" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        (void)router.Information(10 + t, text.c_str(), text.c_str());
        router.Dispatch(&event);
      }
    });
  }
  // The records and the count are read below without their locks, which is sound only once both
  // threads have ended.
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(receiver.seen.size(), 400u);
  for (const std::string& seen : receiver.seen) {
    EXPECT_TRUE(seen == "thread0|thread0|10" || seen == "thread1|thread1|11") << seen;
  }
  EXPECT_EQ(admin.dispatched, 400);
}

}  // namespace
