// The marks of sections a thread holds for a load: a registration inside
// the load skips only what the innermost mark names, and a mark is the
// marking thread's alone.
#include <gtest/gtest.h>

#include <thread>

#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/storage/nx_mgr_section.h"

namespace {

struct Sections {
  NxThreadMgr threads{nullptr, NxTHREADMGR_ALL_CS};
  NxThreadMgr otherThreads{nullptr, NxTHREADMGR_ALL_CS};
  NxMTObj space;
  NxMTObj otherSpace;
};

TEST(MgrHeldSections, TheInnermostMarkDecidesAndItsEndRestoresTheOuter) {
  Sections s;
  EXPECT_FALSE(NxMgrHeldSections::HoldsManagerSection(&s.threads));
  EXPECT_FALSE(NxMgrHeldSections::HoldsSpace(&s.space));
  {
    // A reference's load holds the manager's section alone.
    NxMgrHeldSections pass(&s.threads, nullptr);
    EXPECT_TRUE(NxMgrHeldSections::HoldsManagerSection(&s.threads));
    EXPECT_FALSE(NxMgrHeldSections::HoldsManagerSection(&s.otherThreads));
    EXPECT_FALSE(NxMgrHeldSections::HoldsSpace(&s.space));
    {
      NxMgrHeldSections load(&s.threads, &s.space);
      EXPECT_TRUE(NxMgrHeldSections::HoldsManagerSection(&s.threads));
      EXPECT_TRUE(NxMgrHeldSections::HoldsSpace(&s.space));
      EXPECT_FALSE(NxMgrHeldSections::HoldsSpace(&s.otherSpace));
      {
        // A load of another database inside it: its own sections only.
        NxMgrHeldSections inner(&s.otherThreads, &s.otherSpace);
        EXPECT_FALSE(NxMgrHeldSections::HoldsManagerSection(&s.threads));
        EXPECT_FALSE(NxMgrHeldSections::HoldsSpace(&s.space));
        EXPECT_TRUE(NxMgrHeldSections::HoldsSpace(&s.otherSpace));
      }
      EXPECT_TRUE(NxMgrHeldSections::HoldsSpace(&s.space));
    }
    EXPECT_FALSE(NxMgrHeldSections::HoldsSpace(&s.space));
    EXPECT_TRUE(NxMgrHeldSections::HoldsManagerSection(&s.threads));
  }
  // After the load nothing is marked: a registration outside one enters.
  EXPECT_FALSE(NxMgrHeldSections::HoldsManagerSection(&s.threads));
  // Without a thread manager or space there is no section to hold.
  NxMgrHeldSections none(nullptr, nullptr);
  EXPECT_FALSE(NxMgrHeldSections::HoldsManagerSection(nullptr));
  EXPECT_FALSE(NxMgrHeldSections::HoldsSpace(nullptr));
}

TEST(MgrHeldSectionsThreads, AnotherThreadSeesNoneOfTheMarks) {
  Sections s;
  NxMgrHeldSections load(&s.threads, &s.space);
  bool managerSeen = true;
  bool spaceSeen = true;
  std::thread other([&] {
    managerSeen = NxMgrHeldSections::HoldsManagerSection(&s.threads);
    spaceSeen = NxMgrHeldSections::HoldsSpace(&s.space);
  });
  other.join();
  EXPECT_FALSE(managerSeen);
  EXPECT_FALSE(spaceSeen);
  EXPECT_TRUE(NxMgrHeldSections::HoldsSpace(&s.space));
}

}  // namespace
