// Shared records: value access bounded by the data, the header with its
// blkid sources, link counts with the hold mark, and the owner wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

NxTypeMgr& Types() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return types;
}

TEST(BufInfo, ValuesAreReadOnlyInsideTheData) {
  NxBufInfo info(nullptr, 64, 0, 0);
  NxString text("hello");
  i32 number = -7;
  const u32 textLen = info.Put(0, &text, NxSTRING_T, &Types(), 1);
  ASSERT_GT(textLen, 5u);
  ASSERT_EQ(info.Put(textLen, &number, Nx4B_T, &Types(), 1), 4u);
  ASSERT_EQ(info.GetDataLen(), textLen + 4);

  NxString back;
  EXPECT_EQ(info.Get(0, &back, NxSTRING_T, &Types(), 1), textLen);
  EXPECT_TRUE(back == text);
  i32 n = 0;
  EXPECT_EQ(info.Get(textLen, &n, Nx4B_T, &Types(), 1), 4u);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(info.Get(0, nullptr, NxSTRING_T, &Types(), 1), textLen);  // a skip measures

  // A value that would run past the data is not read, whatever the bytes
  // behind the data hold.
  info.SetDataLen(textLen + 3);
  n = 0;
  EXPECT_EQ(info.Get(textLen, &n, Nx4B_T, &Types(), 1), 0u);
  EXPECT_EQ(n, 0);
  void* ptr = &n;
  EXPECT_EQ(info.GetPtr(textLen, Nx4B_T, &Types(), 1, ptr), 0u);
  EXPECT_EQ(ptr, nullptr);
  info.SetDataLen(textLen - 1);
  EXPECT_EQ(info.Get(0, &back, NxSTRING_T, &Types(), 1), 0u);
  EXPECT_EQ(info.Get(textLen + 100, &n, Nx4B_T, &Types(), 1), 0u);

  // A stored length that claims more than the record holds is refused
  // too (the first two bytes of a string are its length).
  info.SetDataLen(textLen + 4);
  const u16 huge = 0xFFF0;
  std::memcpy(info.GetData()->GetPtr(0), &huge, 2);
  EXPECT_EQ(info.Get(0, &back, NxSTRING_T, &Types(), 1), 0u);
}

TEST(BufInfo, APutWritesTheStoredFormTheTypeManagerGivesAndRefusesWhatItCannotSize) {
  // Each value goes in as the manager sizes and stores it from memory into
  // record form, at the position asked, after whatever is there; what the
  // manager refuses to size writes nothing and grows nothing.
  NxString text("a stored text");
  NxString empty;
  i32 numbers[3] = {-7, 0x01020304, 9};
  u16 word = 0xBEEF;
  double real = -2.5;
  NxRef ref;
  ref.oid.L = 0x12345678;
  ref.clid.classNumber = 100;
  struct Case {
    const char* what;
    char type;
    void* value;
    int count;
  };
  const Case cases[] = {
      {"a number", Nx4B_T, &numbers[0], 1},
      {"three numbers", Nx4B_T, numbers, 3},
      {"an unsigned word", NxU2B_T, &word, 1},
      {"a double", NxDOUBLE_T, &real, 1},
      {"a text", NxSTRING_T, &text, 1},
      {"an empty text", NxSTRING_T, &empty, 1},
      {"a reference", NxREF_T, &ref, 1},
  };
  for (const Case& c : cases) {
    const u32 n = static_cast<u32>(c.count);
    const u32 length = Types().DiskLenGet(c.type, c.value, NX_FORMAT_RECORD, n, NX_FORMAT_MEMORY);
    ASSERT_GT(length, 0u) << c.what;
    std::vector<u8> expected(length);
    ASSERT_EQ(Types().Store(c.type, expected.data(), c.value, NX_FORMAT_RECORD, n), length) << c.what;
    NxBufInfo info(nullptr, 64, 0, 0);
    ASSERT_EQ(info.Put(0, &word, NxU2B_T, &Types(), 1), 2u);  // something before the value
    EXPECT_EQ(info.Put(2, c.value, c.type, &Types(), c.count), length) << c.what;
    ASSERT_EQ(info.GetDataLen(), 2 + length) << c.what;
    const u8* at = info.GetData()->GetPtr(2);
    EXPECT_EQ(std::vector<u8>(at, at + length), expected) << c.what;
  }
  // Refused: no text to size, a negative count, no type manager.
  NxBufInfo info(nullptr, 64, 0, 0);
  EXPECT_EQ(info.Put(0, nullptr, NxSTRING_T, &Types(), 1), 0u);
  EXPECT_EQ(info.Put(0, &numbers[0], Nx4B_T, &Types(), -1), 0u);
  EXPECT_EQ(info.Put(0, &numbers[0], Nx4B_T, nullptr, 1), 0u);
  EXPECT_EQ(info.GetDataLen(), 0u);
}

TEST(BufInfo, DataLengthOnlyGrowsAndNewBytesAreZero) {
  NxBufInfo info(nullptr, 64, 0, 8);
  std::memset(info.GetData()->GetPtr(0), 0xAB, 8);  // stale bytes of a recycled record
  EXPECT_EQ(info.Resize(6), 0);
  EXPECT_EQ(info.GetDataLen(), 6u);
  EXPECT_EQ(info.Resize(2), 0);
  EXPECT_EQ(info.GetDataLen(), 6u);
  EXPECT_EQ(info.AddBlanks(10, 4), 10u);
  EXPECT_EQ(info.GetDataLen(), 14u);
  EXPECT_EQ(info.AddBlanks(2, 0), 2u);  // inside the data: nothing changes
  EXPECT_EQ(info.GetDataLen(), 14u);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(info.GetData()->GetPtr(0)[i], 0) << i;
  // SetDataLen never claims more than the record bytes hold.
  info.SetDataLen(1u << 20);
  EXPECT_LE(info.GetDataLen(), static_cast<u32>(info.GetData()->SizeGet()));
}

TEST(BufInfo, HeaderTakesItsBlkidFromTheOwnIdElseFromThePrefix) {
  NxRecordHeader written;
  written.lval = 5;
  written.classNumber = 100;
  written.blkid = 0;
  struct Case {
    u16 prefix;
    u32 ownBlkid;
    u32 expected;
  } cases[] = {
      {8, 0, 0x11223344},  // from the first four prefix bytes
      {8, 99, 99},         // the own id wins
      {0, 0, 0},           // neither
      {2, 0, 0},           // a prefix too short to hold one
  };
  for (const Case& c : cases) {
    NxBufInfo info(nullptr, 64, c.prefix, 0);
    ASSERT_EQ(info.WriteHeader(written), 12u);
    if (c.prefix >= 4) {
      const u8 prefix[4] = {0x44, 0x33, 0x22, 0x11};
      std::memcpy(info.GetData()->GetPtr(0), prefix, 4);
    }
    NxObjId own = info.GetOID();
    own.B = c.ownBlkid;
    info.SetOID(own);
    NxRecordHeader read;
    EXPECT_EQ(info.ReadHeader(read), 12u);
    EXPECT_EQ(read.blkid, c.expected) << c.prefix << " " << c.ownBlkid;
    EXPECT_EQ(read.lval, 5u);
    EXPECT_EQ(read.classNumber, 100);
  }
  // No header to read: 0 and an all-zero header.
  NxBufInfo empty(nullptr, 64, 4, 0);
  NxRecordHeader read;
  read.lval = 9;
  EXPECT_EQ(empty.ReadHeader(read), 0u);
  EXPECT_EQ(read.lval, 0u);
  ASSERT_EQ(empty.Resize(5), 0);
  EXPECT_EQ(empty.ReadHeader(read), 0u);  // shorter than a header
  // Writing a header takes its blkid into the own id.
  written.blkid = 1234;
  ASSERT_EQ(empty.WriteHeader(written), 12u);
  EXPECT_EQ(empty.GetOID().B, 1234u);
  EXPECT_EQ(empty.GetDataLen(), 12u);
}

TEST(BufInfo, HeldRecordReportsOneUseOnItsReleaseWhileItsCountGoesToZero) {
  NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
  NxBufInfo info(&tm, 64, 0, 0);
  EXPECT_EQ(info.IncrementLinkCount(), 1);  // the reader's own link
  EXPECT_EQ(info.Hold(), 2 | NxBI_HOLD_MARK);
  EXPECT_TRUE(info.IsHeld());
  // The reader lets go: one use reported, nothing stored.
  EXPECT_EQ(info.nts_DecrementLinkCount(), 1);
  EXPECT_EQ(info.GetLinkWord(), 0);
  // The next registration counts up from 0.
  EXPECT_EQ(info.IncrementLinkCount(), 1);
  EXPECT_EQ(info.nts_DecrementLinkCount(), 0);
  EXPECT_EQ(info.nts_DecrementLinkCount(), 0);  // nothing to drop
  EXPECT_EQ(info.GetLinkWord(), 0);
  // A plain count drops one at a time.
  (void)info.IncrementLinkCount();
  (void)info.IncrementLinkCount();
  EXPECT_EQ(info.nts_DecrementLinkCount(), 1);
  EXPECT_EQ(info.nts_DecrementLinkCount(), 0);
}

// The owner wait, with a recorded sleep and the root's thread manager of
// the test's choice.
struct SleepLog {
  static std::vector<int>& Steps() {
    static std::vector<int> steps;
    return steps;
  }
  // After this many sleeps the other owner lets go (negative: never).
  static int& FreeAfter() {
    static int n = -1;
    return n;
  }
  static NxBusyWaitCS*& Lock() {
    static NxBusyWaitCS* lock = nullptr;
    return lock;
  }
  static void Sleep(int ms) {
    Steps().push_back(ms);
    if (static_cast<int>(Steps().size()) == FreeAfter() && Lock() != nullptr) Lock()->Exit();
  }
};

class OwnerWait : public ::testing::Test {
 protected:
  void SetUp() override { Use(&allSections_); }
  void TearDown() override {
    globalThreadMgr = savedManager_;
    NxBusyWaitCSTimeOut.store(savedTimeOut_);
    NxBusyWaitCS::SetSleepFunction(savedSleep_);
  }
  void Use(NxThreadMgr* tm) { globalThreadMgr = tm; }

  NxThreadMgr* const savedManager_ = globalThreadMgr;
  const i32 savedTimeOut_ = NxBusyWaitCSTimeOut.exchange(-1);
  const NxBusyWaitCS::SleepFunction savedSleep_ = [] {
    SleepLog::Steps().clear();
    SleepLog::FreeAfter() = -1;
    SleepLog::Lock() = nullptr;
    return NxBusyWaitCS::SetSleepFunction(&SleepLog::Sleep);
  }();
  NxThreadMgr allSections_{nullptr, NxTHREADMGR_ALL_CS};
  NxThreadMgr oneSection_{nullptr, NxTHREADMGR_ONE_CS};
  NxTLS other_;  // stands for another thread
  NxBusyWaitCS lock_;
};

TEST_F(OwnerWait, GivesUpAfterTheTimeLimitCountingTheStepsBeforeDoubling) {
  ASSERT_EQ(lock_.TryBegin(&other_), nullptr);
  // Waited totals after each failed try: 1, 3, 7, 15, ... 1023, 2047, 3071.
  struct Case {
    int timeout;
    size_t sleeps;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {1023, 10}, {3000, 11}};
  for (const Case& c : cases) {
    SleepLog::Steps().clear();
    EXPECT_EQ(lock_.Begin(nullptr, c.timeout), ERR_NX_CS_TIMEOUT) << c.timeout;
    EXPECT_EQ(SleepLog::Steps().size(), c.sleeps) << c.timeout;
    EXPECT_EQ(lock_.Owner(), &other_);
  }
}

TEST_F(OwnerWait, SleepsInDoublingStepsUpTo1024UntilTheOwnerLetsGo) {
  ASSERT_EQ(lock_.TryBegin(&other_), nullptr);
  SleepLog::Lock() = &lock_;
  SleepLog::FreeAfter() = 12;
  EXPECT_EQ(lock_.Begin(), 0);  // configured limit -1: no limit
  const std::vector<int> expected = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024};
  EXPECT_EQ(SleepLog::Steps(), expected);
  EXPECT_TRUE(lock_.IamResponsible());
  EXPECT_FALSE(lock_.IamResponsible(&other_));
  // The owner comes in again at once; re-entry is not counted.
  SleepLog::Steps().clear();
  EXPECT_EQ(lock_.Begin(nullptr, 0), 0);
  EXPECT_TRUE(SleepLog::Steps().empty());
  lock_.Exit();
  EXPECT_TRUE(lock_.IsAvail());
}

TEST_F(OwnerWait, TheConfiguredLimitIsReadOnceFromTheConfiguration) {
  ASSERT_EQ(lock_.TryBegin(&other_), nullptr);
  // The kernel runs in a child that ends without shutting it down, so the
  // test's thread manager is never destroyed as the kernel's.
  const int status = nxtest::InChild([&] {
    auto* kernel = new nxtest::StartedKernel(nxtest::ModuleConfig("criticalSectionTimeout=5\n"));
    if (kernel->result() != 1) return 1;
    globalThreadMgr = &allSections_;  // the kernel's own may be a lower level
    NxBusyWaitCSTimeOut.store(-2);
    if (lock_.Begin() != ERR_NX_CS_TIMEOUT) return 2;  // totals 1, 3, 7 > 5
    if (SleepLog::Steps().size() != 2) return 3;
    if (NxBusyWaitCSTimeOut.load() != 5) return 4;
    // An explicit timeout still wins.
    SleepLog::Steps().clear();
    if (lock_.Begin(nullptr, 0) != ERR_NX_CS_TIMEOUT || !SleepLog::Steps().empty()) return 5;
    return 0;  // the child ends without shutting the kernel down
  });
  EXPECT_EQ(status, 0);
}

TEST_F(OwnerWait, AStoppedServiceEndsTheWaitWithBreak) {
  ASSERT_EQ(lock_.TryBegin(&other_), nullptr);
  NxBufInfo info(nullptr, 64, 0, 0);
  ASSERT_EQ(info.SetWaitForOtherThreadsIfAvailable(&other_), nullptr);
  // The stop flag is never cleared: the stopped service lives in a child.
  const int status = nxtest::InChild([&] {
    StopNIXO_Service();
    if (lock_.Begin() != ERR_NX_BREAK) return 1;
    if (!SleepLog::Steps().empty()) return 2;
    if (lock_.Owner() != &other_) return 3;
    // The record waits stop on it too instead of retrying for ever.
    if (info.WaitForOtherThreads(nullptr) != ERR_NX_BREAK) return 4;
    if (info.SetWaitForOtherThreads(nullptr) != ERR_NX_BREAK) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(OwnerWait, UpToOneSectionForAllTheOwnerIsTakenAtOnce) {
  Use(&oneSection_);
  ASSERT_EQ(lock_.TryBegin(&other_), nullptr);
  EXPECT_EQ(lock_.Begin(nullptr, 0), 0);
  EXPECT_TRUE(lock_.IamResponsible());
  EXPECT_TRUE(SleepLog::Steps().empty());
}

TEST_F(OwnerWait, RecordOwnerIsFreedOnlyByItself) {
  NxBufInfo info(nullptr, 64, 0, 0);
  EXPECT_EQ(info.SetWaitForOtherThreadsIfAvailable(&other_), nullptr);
  EXPECT_EQ(info.SetWaitForOtherThreadsIfAvailable(nullptr), &other_);
  EXPECT_EQ(info.IamResponsible(&other_), 1);
  info.ClrWaitForOtherThreads(nullptr);  // not the owner: nothing happens
  EXPECT_EQ(info.IamResponsible(&other_), 1);
  // A waiter takes the record when the owner lets go, and frees it again.
  SleepLog::Lock() = nullptr;
  info.ClrWaitForOtherThreads(&other_);
  EXPECT_FALSE(info.HasOwner());
  EXPECT_EQ(info.WaitForOtherThreads(nullptr), 0);
  EXPECT_FALSE(info.HasOwner());
  // The owner waiting on its own record keeps it.
  EXPECT_EQ(info.SetWaitForOtherThreads(nullptr), 0);
  EXPECT_EQ(info.WaitForOtherThreads(nullptr), 0);
  EXPECT_EQ(info.IamResponsible(nullptr), 1);
  info.ClrWaitForOtherThreads(nullptr);
  EXPECT_FALSE(info.HasOwner());
}

TEST_F(OwnerWait, WaitersTakeTheLockOneAtATime) {
  NxBusyWaitCS::SetSleepFunction([](int) { NxThreadSwitch(); });
  NxBusyWaitCS lock;
  int inside = 0;       // guarded by the lock
  int overlaps = 0;     // guarded by the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (lock.Begin() != 0) continue;
        if (++inside != 1) ++overlaps;
        --inside;
        lock.Exit();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(lock.IsAvail());
}

}  // namespace
