// The base implementation record's lazily made derived-class lists.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "inc/nxbaseimpl.h"
#include "inc/nxderivedlist.h"

namespace {

NxMetaClass* Class(int n) {
  static char classes[8];
  return reinterpret_cast<NxMetaClass*>(&classes[n]);
}

TEST(DerivedLists, OneListPerClass) {
  NxBaseImpl impl(nullptr);
  NxDerivedList* a = impl.GetDerivedList(Class(0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(impl.GetDerivedList(Class(0)), a);
  NxDerivedList* b = impl.GetDerivedList(Class(1));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  for (int i = 0; i < 8; ++i) EXPECT_NE(impl.GetDerivedList(Class(i)), nullptr);
  EXPECT_EQ(impl.GetDerivedList(Class(1)), b);  // growing the table keeps the lists
}

TEST(DerivedLists, RacingFirstCallsShareOneTableAndOneList) {
  for (int round = 0; round < 20; ++round) {
    NxBaseImpl impl(nullptr);
    constexpr int kThreads = 8;
    std::vector<NxDerivedList*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&impl, &got, t] { got[t] = impl.GetDerivedList(Class(t % 2)); });
    }
    for (std::thread& t : threads) t.join();
    std::set<NxDerivedList*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 2u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(impl.GetDerivedList(Class(0)), got[0]);
    EXPECT_EQ(impl.GetDerivedList(Class(1)), got[1]);
  }
}

}  // namespace
