// The request profile of the server's handlers, the trace form of a
// reference and the trace level.
#include <gtest/gtest.h>

#include <string>

#include "clientserver/client_worker_thread.h"
#include "clientserver/comm_job.h"
#include "clientserver/main_server.h"
#include "clientserver/serv_profile.h"
#include "inc/nxobjid.h"
#include "inc/nxprofileinfo.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// The class number appears only when it is not 0 and the depth only when it is not NxFLAT, so a
// plain reference shrinks to "[1-2#3] ". The trailing space is part of the text.
TEST(ServProfile, AReferenceIsTracedWithItsClassAndDepth) {
  struct Case {
    u16 h;
    u32 l;
    u32 b;
    u16 classNumber;
    NxDepthMode depth;
    const char* text;
  };
  // 4000000000 does not fit a signed 32-bit number, so that row shows the id is printed unsigned.
  // In the last row, depth 9 has no name and is dropped while class 1 stays.
  const Case cases[] = {
      {1, 2, 3, 0, NxFLAT, "[1-2#3] "},
      {1, 2, 3, 7, NxSHALLOW, "[1-2#3,7;SHALLOW] "},
      {0, 4000000000u, 9, 0, NxNO_ONDEMAND, "[0-4000000000#9;NO_ONDEMAND] "},
      {65535, 0, 0, 65535, NxDEEP, "[65535-0#0,65535;DEEP] "},
      {2, 5, 6, 1, static_cast<NxDepthMode>(9), "[2-5#6,1] "},
  };
  for (const Case& c : cases) {
    NxRef ref;
    ref.oid.H = c.h;
    ref.oid.L = c.l;
    ref.oid.B = c.b;
    ref.clid.classNumber = c.classNumber;
    EXPECT_EQ(NxRefTraceText(ref, c.depth), c.text);
  }
}

TEST(ServProfile, ARequestIsMeasuredInTheThreadsRecordOrMarkedInItsJob) {
  NxCommJob job(nullptr, 64u);
  job.SetProfilingValue(0, 0x1234567800000000ull);
  {
    // Profiling off: the job's first value is marked, its high half kept.
    NxThreadProfileRecord() = nullptr;
    NxServProfile profile;
    profile.EndProfiling();  // no job yet: nothing
    EXPECT_EQ(job.ProfilingValue(0), 0x1234567800000000ull);
    profile.SetJob(&job);
    profile.EndProfiling();
    // Only the low 32 bits become all ones; 0x12345678 above them survives.
    EXPECT_EQ(job.ProfilingValue(0), 0x12345678FFFFFFFFull);
  }
  {
    // A record whose mode is 0 counts as profiling off.
    NxServProfileRecord record;
    record.lastMicroseconds = 77;
    NxThreadProfileRecord() = &record;
    // Clears the mark left by the block above, so the one found below must come from this profile.
    job.SetProfilingValue(0, 0);
    NxServProfile profile;
    profile.SetJob(&job);
    profile.EndProfiling();
    EXPECT_EQ(job.ProfilingValue(0), 0xFFFFFFFFull);
    EXPECT_EQ(record.lastMicroseconds, 77u);
  }
  {
    // Profiling on: the record gets the time measured, the job stays.
    NxServProfileRecord record;
    record.profileMode = 1;
    // A start value no short measurement gives; the elapsed time itself may well be 0, so the
    // check is only that this value was replaced.
    record.lastMicroseconds = 0xFFFFFFFFu;
    NxThreadProfileRecord() = &record;
    job.SetProfilingValue(0, 5);
    NxServProfile profile;
    profile.SetJob(&job);
    profile.EndProfiling();
    EXPECT_NE(record.lastMicroseconds, 0xFFFFFFFFu);
    EXPECT_EQ(job.ProfilingValue(0), 5u);
  }
  // The record was local to the block above, so the thread must not keep pointing at it.
  NxThreadProfileRecord() = nullptr;
}

TEST(ServProfile, TheTraceLevelIsSetUnlessAskedToStay) {
  // -1 only reads: each call returns the level in force before it.
  const int original = NxSetVerboseMode(-1);
  EXPECT_EQ(NxSetVerboseMode(7), original);
  EXPECT_EQ(NxSetVerboseMode(-1), 7);
  EXPECT_EQ(NxMainServer::Verbose(), 7);
  // Puts the level back for later tests in this process; the 7 returned also shows that the -1
  // call changed nothing.
  EXPECT_EQ(NxSetVerboseMode(original), 7);
}

}  // namespace

TEST(ProfileInfo, TakesTheJobsFourMeasurementsAndNamesItsService) {
  NxProfileInfo info(0x1001, 2);
  EXPECT_EQ(info.GetType(), 3u);
  EXPECT_EQ(info.GetRevision(), 2u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info.GetValue(i), 0u);
  NxCommJob job(nullptr, 64u);
  // Each value needs more than 32 bits, 0x100000007 up to 0x400000007, so a truncated copy would
  // fail.
  for (int i = 0; i < 4; ++i) job.SetProfilingValue(i, 0x100000000ull * (i + 1) + 7);
  info = &job;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info.GetValue(i), 0x100000000ull * (i + 1) + 7);
  // A null job leaves the four values taken before as they were.
  info = static_cast<const NxCommJob*>(nullptr);
  EXPECT_EQ(info.GetValue(3), 0x400000007ull);
  // Valid indexes are 0 to 3; one past them reads as 0.
  EXPECT_EQ(info.GetValue(4), 0u);
  EXPECT_STREQ(info.GetService(), NxGetServiceName(0x1001));
  // EXPECT_STREQ also passes when both strings are null, so this check is needed too.
  EXPECT_NE(info.GetService(), nullptr);
}
