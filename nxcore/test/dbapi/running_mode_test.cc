// The running mode of a handle is changed bit by bit from several threads
// at once (a dictionary's linking scopes set and reset their bit while
// other threads link too): no change may lose another thread's bit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "inc/nxbase.h"

namespace {

TEST(RunningModeThreads, BitsChangedByManyThreadsAtOnceAreNeitherLostNorLeftBehind) {
  NxBase base;
  base.SetRunningMode(NxRM_REPAIR);  // no thread touches it
  const unsigned short bits[] = {NxRM_DICT_LINKING, NxRM_ADM, NxRM_REORG, NxRM_CONVERT};
  constexpr int kThreads = sizeof(bits) / sizeof(bits[0]);
  std::atomic<int> started{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const unsigned short bit : bits) {
    threads.emplace_back([&, bit] {
      // All threads change the mode at the same time, not one after another.
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        base.SetRunningMode(bit);
        if ((base.GetRunningMode() & bit) == 0) wrong.fetch_add(1);
        base.ResetRunningMode(bit);
        if ((base.GetRunningMode() & bit) != 0) wrong.fetch_add(1);
      }
      base.SetRunningMode(bit);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(base.GetRunningMode(),
            NxRM_REPAIR | NxRM_DICT_LINKING | NxRM_ADM | NxRM_REORG | NxRM_CONVERT);
}

}  // namespace
