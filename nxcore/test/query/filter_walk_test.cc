// The turns a filtered walk gives other threads: after every n-th step of
// the walk, n read from "filteredSeekConcurrency" or
// "subRefQueryConcurrency" (default 128) and re-read when the
// configuration changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxfilterdata.h"
#include "inc/nxmetatype.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqfilterwalk.h"
#include "nxcore/test/fresh_process.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/qtree_world.h"

namespace {

using nxtest::InFreshProcess;

// The steps after which the counter answered true, over `steps` steps.
std::vector<u32> Releases(int every, u32 steps) {
  NxReleaseEvery counter(every);
  std::vector<u32> at;
  // Steps count from 1, so a recorded value is the number of steps taken when the release came,
  // not an index.
  for (u32 i = 1; i <= steps; ++i) {
    if (counter.Step()) at.push_back(i);
  }
  return at;
}

TEST(FilterWalkRelease, ReleasesAfterEveryNthStep) {
  struct Row {
    int every;
    // The expected distance between two releases. A negative setting behaves like 0 and 1, as the
    // row with -5 shows.
    u32 period;  // 0 and 1 both release after every step
  };
  for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{100, 100}, Row{128, 128}, Row{-5, 1}}) {
    const std::vector<u32> at = Releases(row.every, 1000);
    // The division drops the unfinished last period: with 128, 1000 steps give 7 releases, the
    // last after step 896, and the remaining 104 steps give none. The count is asserted first
    // because the loop below looks only at releases that did happen and would not notice a missing
    // one.
    ASSERT_EQ(at.size(), 1000 / row.period) << row.every;
    for (size_t k = 0; k < at.size(); ++k) EXPECT_EQ(at[k], (k + 1) * row.period) << row.every;
  }
}

// Runs body with the key set to value in a fresh process's configuration.
int WithSetting(const char* key, const char* value, int (*read)()) {
  return InFreshProcess([&] {
    NxConfig config;
    // -100 differs from every value the callers expect, so a failed Set cannot pass for a setting
    // that was read.
    if (config.Set(std::string(key), std::string(value), nullptr) != 0) return -100;
    (void)NxInstallDefaultConfig(&config);
    // The setting is read while the configuration is still installed. The configuration is a local
    // of this lambda, so the default is reset to null before it goes out of scope.
    const int got = read();
    (void)NxInstallDefaultConfig(nullptr);
    return got;
  });
}

TEST(FilterWalkRelease, TheSettingsAreReadWithTheirDefault) {
  EXPECT_EQ(WithSetting("filteredSeekConcurrency", "100", &NxFilteredSeekConcurrency), 100);
  EXPECT_EQ(WithSetting("subRefQueryConcurrency", "1", &NxSubRefQueryConcurrency), 1);
  // The configuration holds only a key that neither reader asks for, so both fall back to 128
  // instead of picking up the 7.
  EXPECT_EQ(WithSetting("somethingElse", "7", &NxFilteredSeekConcurrency), 128);
  EXPECT_EQ(WithSetting("somethingElse", "7", &NxSubRefQueryConcurrency), 128);
}

TEST(FilterWalkRelease, AnotherConfigurationIsReadAgain) {
  EXPECT_EQ(InFreshProcess([] {
              // Both configurations live until the end of the lambda, so the second is a different
              // object at a different address from the first.
              NxConfig first, second;
              if (first.Set(std::string("filteredSeekConcurrency"), std::string("7"), nullptr) != 0 ||
                  second.Set(std::string("filteredSeekConcurrency"), std::string("3"), nullptr) != 0) {
                return 1;
              }
              (void)NxInstallDefaultConfig(&first);
              // This read has to come before the second installation. Without it the read below
              // would be the first one, and would give 3 even if a value once read were kept
              // forever.
              const int before = NxFilteredSeekConcurrency();
              (void)NxInstallDefaultConfig(&second);
              const int after = NxFilteredSeekConcurrency();
              (void)NxInstallDefaultConfig(nullptr);
              // The outcome is folded into one number: 0 when both reads were right, 1 when the
              // setup failed, 2 when a value was wrong.
              return before == 7 && after == 3 ? 0 : 2;
            }),
            0);
}

TEST(FilterStatistic, PrintsItsCountersAndAboveLevelThreeTheBounds) {
  struct Row {
    short level;
    const char* text;
  };
  for (const Row& row :
       {Row{2, "    compares    : 12 of 40\n    num of hits : 3\n    .. of warns : 1"},
        Row{4, "    compares    : 12 of 40\n    num of hits : 3\n    .. of warns : 1\n    lower bound : ???\n"
               "    upper bound : ???"}}) {
    NxQFilterStatistic statistic(row.level, nullptr, nullptr);
    statistic.compares = 5;  // Init starts the counting anew
    statistic.Init(40, nullptr, nullptr, 0, 0);
    statistic.compares = 12;
    statistic.hits = 3;
    statistic.unverifiedHits = 1;
    NxString out("");
    statistic.Print(out, 0);
    EXPECT_STREQ(out.StrGet(), row.text) << row.level;
  }
}

// The classes a filter passes: B with C below it and E below C, A beside
// them, all in one dictionary.
class FilterClassScope : public nxtest::QTreeTest {
 protected:
  FilterClassScope() : base(&w.dict) {
    b = w.dict.PersClass("ScopeB", 520);
    c = w.dict.PersClass("ScopeC", 521);
    e = w.dict.PersClass("ScopeE", 522);
    a = w.dict.PersClass("ScopeA", 523);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(w.dict.Derive(c, b), 0);
    EXPECT_EQ(w.dict.Derive(e, c), 0);
  }
  // A reference to an object that is never stored: the tests below vary only its class, and the
  // object number is the same for all.
  static NxRef Of(NxMetaPersClass* cls) {
    NxRef ref;
    ref.oid.L = 1;
    ref.clid = cls->GetDescId();
    return ref;
  }

  nxtest::BucketBase base;
  NxMetaPersClass* a = nullptr;
  NxMetaPersClass* b = nullptr;
  NxMetaPersClass* c = nullptr;
  NxMetaPersClass* e = nullptr;
};

TEST_F(FilterClassScope, AFilterForASubclassQueryPassesThatClassAndItsSubclassesOnly) {
  NxBucket* found = nullptr;
  ASSERT_EQ(base.manager.GetBucket(b->GetDescId(), found, 1), 0);
  auto* bucket = dynamic_cast<NxLocalBucket*>(found);
  ASSERT_NE(bucket, nullptr);
  struct Row {
    const char* what;
    NxMetaPersClass* query;
    NxMetaPersClass* filterClass;
    bool passes[4];  // objects of A, B, C, E
  };
  // The filter is always built for B, and only the query class changes. For C the objects of C and
  // E pass while A and B are held back. For the unrelated A the filter stays on B and lets
  // everything pass, even objects of A.
  const Row rows[] = {
      {"the filter's own class: no list", b, b, {true, true, true, true}},
      {"a subclass: it and its subclasses", c, c, {false, false, true, true}},
      {"the lowest subclass", e, e, {false, false, false, true}},
      {"an unrelated class: no restriction", a, b, {true, true, true, true}},
  };
  for (const Row& row : rows) {
    // Each row gets its own filter, so no class list from an earlier row can affect the answers.
    NxFilterData filter(nullptr);
    filter.bucket = bucket;
    NxMetaType* desc = nullptr;
    ASSERT_EQ(filter.BuildDerivedClasses(b->GetDescId(), row.query->GetDescId(), desc), 0) << row.what;
    EXPECT_EQ(desc, row.filterClass) << row.what;
    EXPECT_EQ(filter.filterClass.classNumber, row.filterClass->GetDescId().classNumber) << row.what;
    // The order must match the columns of passes.
    NxMetaPersClass* objects[] = {a, b, c, e};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(filter.IsDerivedFrom(Of(objects[k])) != 0, row.passes[k]) << row.what << ", object of "
                                                                          << objects[k]->GetTypeName().StrGet();
    }
  }
  NxFilterData missing(nullptr);
  missing.bucket = bucket;
  NxMetaType* desc = nullptr;
  // C is a known class, so the failure comes from the number 599. A failed build must leave no
  // list behind, which the next line checks.
  EXPECT_LT(missing.BuildDerivedClasses(NxClassId(599, 0), c->GetDescId(), desc), 0) << "no such class";
  EXPECT_EQ(missing.derived, nullptr);
}

}  // namespace
