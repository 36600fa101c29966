// The synchronisation helpers of maintenance runs: what they take on the
// base's reader/writer lock, and that a long loop's release lets a waiting
// writer through.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "inc/nxrwmutex.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/test/storage/storage_manager_fakes.h"

namespace {

using nxtest::FakeDb;

class AdminSections : public ::testing::Test {
 protected:
  // The base gets the manager once both are built, and the destructor detaches it before manager_
  // is destroyed.
  AdminSections() : db_("/nowhere/sections"), manager_(&db_, 9) { db_.SetThreadMgr(&manager_); }
  ~AdminSections() override { db_.SetThreadMgr(nullptr); }

  // Null if the manager's lock is of another type, so each test asserts it first.
  NxGenRW_Mutex* Mutex() { return dynamic_cast<NxGenRW_Mutex*>(manager_.GetRWMutex()); }

  FakeDb db_;
  NxThreadMgr manager_;
};

TEST_F(AdminSections, AnExclusiveBaseKeepsReadersOutUntilTheExit) {
  ASSERT_NE(Mutex(), nullptr);
  db_.SetOpenMode(NxOPEN_EXCLUSIVE);
  // No section manager is passed; with the exclusive open mode the section keeps readers out.
  _BeginCS(nullptr, &db_, "check");
  // Atomic because the reader thread sets it while this thread reads it.
  std::atomic<bool> read{false};
  std::thread reader([&] {
    (void)manager_.BeginReader("reader", nullptr, nullptr);
    read = true;
    (void)manager_.EndReader("reader", nullptr);
  });
  while (Mutex()->WaitingReaders() == 0) NxThreadSwitch();
  // The loop above ended only once the reader was queued on the lock, so this does not depend on
  // timing.
  EXPECT_FALSE(read.load());
  _ExitCS(nullptr, &db_, "check");
  reader.join();
  EXPECT_TRUE(read.load());
}

TEST_F(AdminSections, AReleasingLoopLetsAWaitingWriterThrough) {
  ASSERT_NE(Mutex(), nullptr);
  db_.SetOpenMode(NxOPEN_RW);
  _BeginCS(nullptr, &db_, "search");  // the reader side
  std::atomic<bool> wrote{false};
  // The writer blocks while this thread holds the reader side and gets in during one of the
  // releases below.
  std::thread writer([&] {
    (void)manager_.BeginWriter("writer", 0, nullptr, nullptr);
    wrote = true;
    (void)manager_.EndWriter("writer", 0, nullptr);
  });
  while (Mutex()->WaitingWriters() == 0) NxThreadSwitch();
  // Without the release the writer would wait for the reader forever.
  while (!wrote.load()) EXPECT_EQ(_ReleaseControlTemporary(&manager_, nullptr, nullptr, "search"), 0);
  // Each release takes the section back before it returns, so one exit is still due.
  _ExitCS(nullptr, &db_, "search");
  writer.join();
}

TEST_F(AdminSections, ASectionManagerMarksTheBaseAsWrittenWhileHeld) {
  ASSERT_NE(Mutex(), nullptr);
  // A second manager on the same base, passed as the section manager where the other tests pass
  // null.
  NxThreadMgr sections(&db_, 9);
  EXPECT_FALSE(Mutex()->IsWriter());
  _BeginCS(&sections, &db_, "check");
  EXPECT_TRUE(Mutex()->IsWriter());
  // Given the section manager, the temporary release leaves the writer mark in place; only the
  // exit clears it.
  EXPECT_EQ(_ReleaseControlTemporary(&manager_, &sections, nullptr, "check"), 0);
  EXPECT_TRUE(Mutex()->IsWriter());
  _ExitCS(&sections, &db_, "check");
  EXPECT_FALSE(Mutex()->IsWriter());
}

}  // namespace
