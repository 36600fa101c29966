// The base implementation record's lazily made member conversion map and
// derived-class lists, and its reconnect context.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "inc/nxbaseimpl.h"
#include "inc/nxderivedlist.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxreconnect.h"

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

TEST(MemberConversionMap, MadeOnceAndSharedByRacingFirstCalls) {
  for (int round = 0; round < 20; ++round) {
    NxBaseImpl impl(nullptr);
    constexpr int kThreads = 8;
    std::vector<NxMemberConversionMap*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&impl, &got, t] { got[t] = impl.GetMemberConversionMap(3); });
    }
    for (std::thread& t : threads) t.join();
    std::set<NxMemberConversionMap*> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(impl.GetMemberConversionMap(3), got[0]);
    EXPECT_EQ(impl.memberConversionMap, got[0]);
  }  // the record deletes its map (the sanitizer sees a leak otherwise)
}

TEST(ReConnectContext, DeletedWithItsFieldCleared) {
  NxBaseImpl impl(nullptr);
  impl.DeleteReConnectContext();  // none: nothing happens
  impl.reConnectContext = new NxBaseReConnectContext(nullptr);
  impl.reConnectContext->state = NxRECONNECT_KEPT_BY_BASE;
  impl.DeleteReConnectContext();
  EXPECT_EQ(impl.reConnectContext, nullptr);
  impl.reConnectContext = new NxBaseReConnectContext(nullptr);  // the destructor deletes it
}

}  // namespace
