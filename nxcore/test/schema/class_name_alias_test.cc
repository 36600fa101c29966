// Class-name alias records and the answer cache of an alias extent.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inc/nxclassnamealias.h"
#include "inc/nxerror.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

// Exercises the cache in NxClassNameAliasAllSet, which keeps an answer or a known absence for a
// pair of names, and the copying of NxClassNameAlias records. Add and Cached wrap AddToCache and
// GetFromCache in plain strings, so a test can fill the cache and read it back in one line. Later
// tests compare the cache with a std::map model and fill it from four threads at once. The set is
// a fixture member, so a test starts with nothing cached.
class AliasCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, kernel_.result()); }

  // The cached answer: "-" for known absent, "?" for not cached.
  std::string Cached(const char* first, const char* second) {
    NxString* value = nullptr;
    const int rc = set_.GetFromCache(NxString(first), NxString(second), value);
    // Absence shows in two ways: this return code means the pair has no entry, while code 0 with
    // value still null means the entry itself records an absence.
    if (rc == ERR_NX_KEY_NOT_FOUND) return "?";
    EXPECT_EQ(0, rc);
    if (value == nullptr) return "-";
    return value->StrGet() != nullptr ? value->StrGet() : "";
  }
  int Add(const char* first, const char* second, const char* value) {
    // A null pointer, not an empty string, is what records a known absence.
    if (value == nullptr) return set_.AddToCache(NxString(first), NxString(second), nullptr);
    const NxString v(value);
    return set_.AddToCache(NxString(first), NxString(second), &v);
  }

  // Declared before set_, so the kernel starts first and is destroyed last.
  nxtest::StartedKernel kernel_;
  NxClassNameAliasAllSet set_{nullptr, nullptr};
};

TEST_F(AliasCacheTest, AnswersAndKnownAbsencesAreKeptApart) {
  EXPECT_EQ("?", Cached("TPerson", "java"));
  ASSERT_EQ(0, Add("TPerson", "java", nullptr));
  EXPECT_EQ("-", Cached("TPerson", "java"));
  ASSERT_EQ(0, Add("TCar", "java", "com.x.Car"));
  EXPECT_EQ("com.x.Car", Cached("TCar", "java"));
  // The cache holds its own copy of the value.
  {
    NxString v("Boat");
    ASSERT_EQ(0, set_.AddToCache(NxString("TBoat"), NxString("java"), &v));
    // A cache that kept the pointer would now answer "changed", or read a string that is gone
    // after this block.
    v = NxString("changed");
  }
  EXPECT_EQ("Boat", Cached("TBoat", "java"));
}

TEST_F(AliasCacheTest, ASecondEntryForAPairIsRefusedAndTheFirstStays) {
  ASSERT_EQ(0, Add("TCar", "java", "Car"));
  EXPECT_EQ(ERR_NX_DUPLICATE_KEY, Add("TCar", "java", "Other"));
  EXPECT_EQ(ERR_NX_DUPLICATE_KEY, Add("TCar", "java", nullptr));
  EXPECT_EQ("Car", Cached("TCar", "java"));
}

TEST_F(AliasCacheTest, PairsAreKeyedByBothNamesAsTheyStand) {
  ASSERT_EQ(0, Add("A*", "k", "star"));
  ASSERT_EQ(0, Add("A?", "k", "query"));
  // Read as patterns, "A*" and "A?" would both match "AB", so the lookup of "AB" under "k" below
  // must miss although "AB" is cached under "k2".
  ASSERT_EQ(0, Add("AB", "k2", "other key"));
  // Swapped names hash alike and are still another pair.
  ASSERT_EQ(0, Add("left", "right", "lr"));
  const struct {
    const char* first;
    const char* second;
    const char* cached;
  } cases[] = {
      {"A*", "k", "star"},   {"A?", "k", "query"},  {"AB", "k", "?"},
      {"AX", "k", "?"},      {"A", "k", "?"},       {"AB", "k2", "other key"},
      {"a*", "k", "?"},      {"right", "left", "?"}, {"left", "right", "lr"},
      {"A*", "K", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "|" + c.second);
    EXPECT_EQ(c.cached, Cached(c.first, c.second));
  }
}

TEST_F(AliasCacheTest, RemovedAndClearedPairsAreNoLongerCached) {
  ASSERT_EQ(0, Add("TCar", "java", "Car"));
  ASSERT_EQ(0, Add("TCar", "dotnet", nullptr));
  // Only this pair goes: the absence cached for the same class under "dotnet" must survive.
  EXPECT_EQ(0, set_.RemoveFromCache(NxString("TCar"), NxString("java")));
  EXPECT_EQ("?", Cached("TCar", "java"));
  EXPECT_EQ("-", Cached("TCar", "dotnet"));
  // Removing what is not cached is no error, with or without a cache.
  EXPECT_EQ(0, set_.RemoveFromCache(NxString("TCar"), NxString("java")));
  set_.ClearCache();
  EXPECT_EQ("?", Cached("TCar", "dotnet"));
  EXPECT_EQ(0, set_.RemoveFromCache(NxString("TCar"), NxString("dotnet")));
  // A cleared cache is made again on the next entry.
  ASSERT_EQ(0, Add("TCar", "java", "Car2"));
  EXPECT_EQ("Car2", Cached("TCar", "java"));
}

TEST_F(AliasCacheTest, ManyPairsMatchAModelThroughAddsAndRemovals) {
  std::map<std::pair<std::string, std::string>, std::string> model;
  // The fixed seed repeats the same steps on each run. There are 300 * 4 = 1200 possible pairs for
  // 3000 steps, so adds often meet a pair that is already cached.
  std::mt19937 random(57);
  for (int step = 0; step < 3000; ++step) {
    const std::string first = "C" + std::to_string(random() % 300);
    const std::string second = "k" + std::to_string(random() % 4);
    const auto pair = std::make_pair(first, second);
    if (random() % 4 == 0) {
      ASSERT_EQ(0, set_.RemoveFromCache(NxString(first.c_str()), NxString(second.c_str())));
      model.erase(pair);
      continue;
    }
    // "-" is also what Cached returns for an absence, so model values compare directly with it.
    // The step number makes the other values unique, which exposes an entry overwritten by a
    // refused add.
    const std::string value = random() % 5 == 0 ? "-" : "v" + std::to_string(step);
    const int rc = Add(first.c_str(), second.c_str(), value == "-" ? nullptr : value.c_str());
    if (model.count(pair) != 0) {
      ASSERT_EQ(ERR_NX_DUPLICATE_KEY, rc);
    } else {
      ASSERT_EQ(0, rc);
      model[pair] = value;
    }
  }
  // Asks for all 1200 pairs, including removed ones and ones that were not added, which must give
  // "?".
  for (int n = 0; n < 300; ++n) {
    for (int k = 0; k < 4; ++k) {
      const std::string first = "C" + std::to_string(n);
      const std::string second = "k" + std::to_string(k);
      auto it = model.find({first, second});
      EXPECT_EQ(it == model.end() ? "?" : it->second, Cached(first.c_str(), second.c_str()));
    }
  }
}

TEST_F(AliasCacheTest, ThreadsFillingOneCacheEachSeeEveryPairOnce) {
  constexpr int kThreads = 4;
  constexpr int kPairs = 200;
  std::vector<int> added(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of added, and the sums are read after the joins, so the counters need no lock.
    threads.emplace_back([this, t, &added] {
      for (int i = 0; i < kPairs; ++i) {
        const NxString first(("C" + std::to_string(i)).c_str());
        const NxString value(("by" + std::to_string(t)).c_str());
        if (set_.AddToCache(first, NxString("k"), &value) == 0) ++added[t];
        // The section is opened before the lookup and lasts to the end of the iteration, so it
        // spans the use of the pointer that GetFromCache hands out.
        NxClassNameAliasAllSet::Section section(&set_);
        NxString* cached = nullptr;
        if (set_.GetFromCache(first, NxString("k"), cached) != 0 || cached == nullptr) {
          ADD_FAILURE() << "pair " << i << " is not cached after its add";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int total = 0;
  for (int n : added) total += n;
  // The threads make 4 * 200 = 800 adds, but for each pair just one may return 0, whichever thread
  // gets there first.
  EXPECT_EQ(kPairs, total);
}

TEST(ClassNameAlias, ACopyCarriesTheThreeNames) {
  const NxClassNameAlias source(NxString("TPerson"), NxString("java"), NxString("com.x.Person"));
  const NxClassNameAlias copy(source);
  EXPECT_STREQ("TPerson", copy.nixoClassName.StrGet());
  EXPECT_STREQ("java", copy.nixoKey.StrGet());
  EXPECT_STREQ("com.x.Person", copy.aliasClassName.StrGet());
  // Compares addresses: the copy must report the very same static identifier object.
  EXPECT_EQ(&NxClassNameAlias::ClassIdentifier, &copy.GetClassIdentifier());
}

}  // namespace
