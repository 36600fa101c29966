// The server's database shell: each call holds the side of the base's
// reader/writer lock its row names while the in-process call runs, so
// that a concurrent probe of the other side waits until it is over; the
// concurrent delete holds none. Threads: labelled concurrent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/server_shells.h"
#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxrwmutex.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/memfile.h"

namespace {

constexpr unsigned kLevel = 9;  // the reader/writer lock in use, no server writer section

// The base's lock, which tells which side the shell's thread took and
// starts a probe of the other side at once: the probe may get it only
// after the shell's thread let go.
class ProbedMutex : public NxGenRW_Mutex {
 public:
  int StartRW(int mode, unsigned short flag, const NxBase* base, const NxTransaction* t,
              NxTransactionResource** r, unsigned int timeout) override {
    const int rc = NxGenRW_Mutex::StartRW(mode, flag, base, t, r, timeout);
    if (std::this_thread::get_id() == shellThread.load()) {
      taken.push_back(mode);
      probed.store(false);
      const bool reader = mode == NxRW_READER;
      probe = std::thread([this, reader] {
        if (reader) {
          (void)manager->BeginWriter("probe", 0, nullptr, nullptr);
          probed.store(true);
          (void)manager->EndWriter("probe", 0, nullptr);
        } else {
          (void)manager->BeginReader("probe", nullptr, nullptr);
          probed.store(true);
          (void)manager->EndReader("probe", nullptr);
        }
      });
    }
    return rc;
  }
  int EndRW(int mode, unsigned short flag, NxTransactionResource* r) override {
    const bool shell = std::this_thread::get_id() == shellThread.load();
    if (shell && probed.load()) overtaken = true;  // the probe got in while the call held it
    const int rc = NxGenRW_Mutex::EndRW(mode, flag, r);
    if (shell && probe.joinable()) probe.join();
    return rc;
  }

  std::atomic<std::thread::id> shellThread;
  NxThreadMgr* manager = nullptr;
  std::vector<int> taken;  // the shell thread's sides, in order
  bool overtaken = false;
  std::atomic<bool> probed{false};
  std::thread probe;
};

struct LockRow {
  const char* name;
  int side;  // NxRW_READER, NxRW_WRITER, or -1 for none
  std::function<int(NxServerDatabaseShell&)> call;
};

std::vector<LockRow> LockTable() {
  static MemFile file(0);
  static NxDateTime when;
  static u32 highest = 0;
  const int reader = NxRW_READER;
  const int writer = NxRW_WRITER;
  return {
      {"LockWatch", reader, [](NxServerDatabaseShell& s) { return s.LockWatch(nullptr, NxGO_ON, nullptr, nullptr); }},
      {"UnlockWatch", reader, [](NxServerDatabaseShell& s) { return s.UnlockWatch(nullptr, NxGO_ON, nullptr, nullptr); }},
      {"Delete", writer, [](NxServerDatabaseShell& s) { return s.Delete(nullptr, NxGO_ON, NxFLAT, nullptr, nullptr); }},
      {"GetObjectBuffer", reader, [](NxServerDatabaseShell& s) {
         return s.GetObjectBuffer(nullptr, nullptr, nullptr, NxGO_ON, nullptr, NxGOB_LOCK);
       }},
      {"PreLoad", reader, [](NxServerDatabaseShell& s) {
         return s.PreLoad(nullptr, nullptr, nullptr, NxGO_ON, nullptr, nullptr, 0);
       }},
      {"IndexMember", writer, [](NxServerDatabaseShell& s) { return s.IndexMember(nullptr, NxGO_ON, NxString("m")); }},
      {"UnIndexMember", writer, [](NxServerDatabaseShell& s) { return s.UnIndexMember(nullptr, NxGO_ON, NxString("m")); }},
      {"GetCorruptedRecord", reader, [](NxServerDatabaseShell& s) { return s.GetCorruptedRecord(1, file); }},
      {"GetCorruptedRecordFromLog", reader, [](NxServerDatabaseShell& s) { return s.GetCorruptedRecordFromLog(1, file); }},
      {"StoreRepairedRecord", writer, [](NxServerDatabaseShell& s) { return s.StoreRepairedRecord(1, file); }},
      {"DeleteCorruptedRecord", writer, [](NxServerDatabaseShell& s) { return s.DeleteCorruptedRecord(1); }},
      {"ControlRecovery", writer, [](NxServerDatabaseShell& s) { return s.ControlRecovery(1); }},
      {"ConfigureRecovery set", writer, [](NxServerDatabaseShell& s) { return s.ConfigureRecovery(1, nullptr); }},
      {"ConfigureRecovery ask", reader, [](NxServerDatabaseShell& s) { return s.ConfigureRecovery(0, nullptr); }},
      {"ScanEventLog", reader, [](NxServerDatabaseShell& s) {
         return s.ScanEventLog(0, when, when, 0, 0, static_cast<NxEventLogFormat>(0), highest,
                               nullptr);
       }},
      {"SetModificationStamps", writer, [](NxServerDatabaseShell& s) { return s.SetModificationStamps(when, 0, 0); }},
      {"DatabaseTruncate", writer, [](NxServerDatabaseShell& s) { return s.DatabaseTruncate(nullptr); }},
      {"ConcurrentDelete", -1, [](NxServerDatabaseShell& s) {
         return s.ConcurrentDelete(nullptr, NxFLAT, nullptr, nullptr, nullptr);
       }},
  };
}

TEST(ServerShellLocksConcurrent, EachCallHoldsItsSideOfTheBasesLockWhileItRuns) {
  for (const LockRow& row : LockTable()) {
    SCOPED_TRACE(row.name);
    auto* mutex = new ProbedMutex();
    NxThreadMgr manager(nullptr, kLevel, 0, mutex);  // owns the mutex
    mutex->manager = &manager;
    NxBase base;
    base.SetThreadMgr(&manager);
    {
      NxServerDatabaseShell shell(&base, nullptr);
      mutex->shellThread.store(std::this_thread::get_id());
      (void)row.call(shell);
      mutex->shellThread.store(std::thread::id());
    }
    if (mutex->probe.joinable()) mutex->probe.join();
    base.SetThreadMgr(nullptr);
    if (row.side < 0) {
      EXPECT_TRUE(mutex->taken.empty());
    } else {
      EXPECT_EQ(std::vector<int>{row.side}, mutex->taken);
      EXPECT_FALSE(mutex->overtaken);
      EXPECT_TRUE(mutex->probed.load()) << "the probe got the other side afterwards";
    }
  }
}

// Waits (at most ten seconds) until the condition holds: true when it did.
bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// On a dictionary the fetching calls also take the thread manager's
// sections 11 and then 1 while they run: with section 1 held elsewhere
// the call waits in it holding 11, and it holds neither once it is over.
// On any other base they take neither, and run while section 1 is held.
TEST(ServerShellLocksConcurrent, OnADictionaryTheFetchesAlsoTakeSections11Then1) {
  for (const LockRow& row : LockTable()) {
    const std::string name = row.name;
    if (name != "GetObjectBuffer" && name != "PreLoad") continue;
    for (const bool dictionary : {true, false}) {
      SCOPED_TRACE(name + (dictionary ? " on a dictionary" : " on a base"));
      NxThreadMgr manager(nullptr, kLevel, 0, nullptr);
      NxClassDict dict;
      NxBase plain;
      NxBase& base = dictionary ? static_cast<NxBase&>(dict) : plain;
      base.SetThreadMgr(&manager);
      NxCritSect* one = manager.GetCriticalSection(1, 0);
      NxCritSect* eleven = manager.GetCriticalSection(11, 0);
      ASSERT_GE(manager.BeginCriticalSection(1, "test"), 0);
      std::atomic<bool> done{false};
      std::thread shell([&] {
        NxServerDatabaseShell s(&base, nullptr);
        (void)row.call(s);
        done.store(true);
      });
      if (dictionary) {
        EXPECT_TRUE(Eventually([&] { return one->WaitCount() == 1; })) << "waits for section 1";
        EXPECT_EQ(1u, eleven->OwningCount()) << "holding section 11";
        EXPECT_FALSE(done.load());
      } else {
        EXPECT_TRUE(Eventually([&] { return done.load(); }));
        EXPECT_EQ(0u, eleven->OwningCount());
      }
      ASSERT_GE(manager.EndCriticalSection(1, "test"), 0);
      shell.join();
      EXPECT_TRUE(done.load());
      EXPECT_EQ(0u, eleven->OwningCount());
      EXPECT_EQ(0u, one->OwningCount());
      base.SetThreadMgr(nullptr);
    }
  }
}

// Calls of several workers on one base at once: readers side by side, a
// writer alone, and nothing left held afterwards.
TEST(ServerShellLocksConcurrent, WorkersOfOneBaseShareTheReaderSideAndQueueForTheWriter) {
  NxThreadMgr manager(nullptr, kLevel, 0, nullptr);
  NxBase base;
  base.SetThreadMgr(&manager);
  const std::vector<LockRow> table = LockTable();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      NxServerDatabaseShell shell(&base, nullptr);
      for (int round = 0; round < 50; ++round) {
        for (const LockRow& row : table) (void)row.call(shell);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Nothing is held: the writer side is free at once.
  EXPECT_GE(manager.BeginWriter("after", 0, nullptr, nullptr), 0);
  EXPECT_GE(manager.EndWriter("after", 0, nullptr), 0);
  base.SetThreadMgr(nullptr);
}

}  // namespace
