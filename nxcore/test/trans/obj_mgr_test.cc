// The object-level registry: registration results, refusals that leave no
// descriptor, the descriptor sections in their modes, the settings, the
// tree unlock and the removal of a transaction from its descriptors.
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxobject.h"
#include "inc/nxthread.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/trans/fake_obj_desc.h"
#include "nxcore/test/trans/registry_fixture.h"

namespace {

using nxtest::Lock;
using nxtest::MakeRef;
using nxtest::RegistryTest;
using nxtest::TestTxn;
using nxtest::Watch;

std::atomic<int> sleeps{0};
void CountingSleep(int) { sleeps.fetch_add(1); }
void NoSleep(int) {}

// Installs counting sleeps for the registry and no sleeps for the busy
// wait while a test runs.
class QuickSleeps {
 public:
  QuickSleeps()
      : registry_(NxObjMgr::SetSleepFunction(&CountingSleep)),
        busyWait_(NxBusyWaitCS::SetSleepFunction(&NoSleep)) {
    sleeps = 0;
  }
  ~QuickSleeps() {
    NxObjMgr::SetSleepFunction(registry_);
    NxBusyWaitCS::SetSleepFunction(busyWait_);
  }

 private:
  NxObjMgr::SleepFunction registry_;
  NxBusyWaitCS::SleepFunction busyWait_;
};

class ObjMgrTest : public RegistryTest {
 protected:
  TestTxn a_{&base_}, b_{&base_};
  const NxRef x_ = MakeRef(1);
};

TEST_F(ObjMgrTest, RegistrationResults) {
  EXPECT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  EXPECT_EQ(Register(a_, x_), NxOD_ALREADY_REGISTERED);
  EXPECT_EQ(Register(b_, x_), 0);
  EXPECT_EQ(objMgr_->Count(), 1u);

  NxRef r = x_;
  NxObjDesc* desc = nullptr;
  int held = 1;
  EXPECT_EQ(objMgr_->RegisterClient(&a_.resource, nullptr, &held, r, desc, nullptr, nullptr,
                                    NxACC_READ, 0, 1, 0, 0, &bucket_, nullptr),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(objMgr_->RegisterClient(&a_.resource, nullptr, nullptr, r, desc, nullptr, nullptr,
                                    NxACC_READ, 0, 1, 0, 0, nullptr, nullptr),
            ERR_NX_BUCKET_NOT_FOUND);
}

TEST_F(ObjMgrTest, ARefusedRegistrationOnANewDescriptorLeavesNone) {
  a_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_LOST_UPDATES, 0);
  NxWatchDesc update = Watch(a_, NxWATCH_UPDATE, x_);
  EXPECT_EQ(Register(a_, x_, nullptr, &update), ERR_NX_ILLEGAL_WATCHMODE);
  EXPECT_EQ(objMgr_->Count(), 0u);
  EXPECT_EQ(Desc(x_), nullptr);
}

TEST_F(ObjMgrTest, TheStateOfAnEnteredSectionIsHandedToTheCaller) {
  NxRef r = x_;
  NxObjDesc* desc = nullptr;
  int state = -1;
  ASSERT_EQ(objMgr_->RegisterClient(&a_.resource, nullptr, &state, r, desc, nullptr, nullptr,
                                    NxACC_READ, 0, 1, 0, 0, &bucket_, nullptr),
            WRN_NX_NEW_OBJDESC);
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(desc->GetRoot()->IsCriticalOwner(nullptr));
  EXPECT_EQ(objMgr_->ExitCS(nullptr, desc, &state, 0), 0);
  EXPECT_FALSE(desc->GetRoot()->IsCriticalOwner(nullptr));
  EXPECT_EQ(state, -1);
  EXPECT_EQ(objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1), 0);
  EXPECT_EQ(objMgr_->Count(), 0u);  // released with its last user
  EXPECT_EQ(objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1), ERR_NX_NO_OBJDESC);
}

TEST_F(ObjMgrTest, SettingsAreNormalised) {
  struct Case {
    int mode, init, inc, max;
    u16 wantMode, wantInit, wantInc, wantMax;
  };
  const Case cases[] = {
      {7, 10, 3, 1000, 2, 10, 3, 1000},
      {0, 0, 0, 1000, 2, 1, 1, 1000},
      {1, 50, 3, 20, 1, 50, 3, 50},
      {4, 5, 2, 5, 4, 5, 2, 5},
  };
  for (const Case& c : cases) {
    objMgr_->SetCSSettings(c.mode, c.init, c.inc, c.max);
    EXPECT_EQ(objMgr_->GetObjectDescCSMode(), c.wantMode) << c.mode;
    EXPECT_EQ(objMgr_->GetInitCSUsedCount(), c.wantInit) << c.init;
    EXPECT_EQ(objMgr_->GetIncCSUsedCount(), c.wantInc) << c.inc;
    EXPECT_EQ(objMgr_->GetMaxCSUsedCount(), c.wantMax) << c.max;
  }
  NxObjMgr fresh(&base_);  // no configuration: the defaults
  EXPECT_EQ(fresh.GetObjectDescCSMode(), 2);
  EXPECT_EQ(fresh.GetInitCSUsedCount(), 10);
  EXPECT_EQ(fresh.GetDisablePersistentFootprints(), 1);
}

TEST_F(ObjMgrTest, SettingsComeFromTheDatabasesSectionThenTheGlobalKeys) {
  auto* config = new NxConfig();
  config->DeActivateConfigFlags(NxConfigScopeResolution);  // as a file's configuration
  std::vector<std::string> section = {"databases", base_.GetLogicalName().StrGet(), ""};
  ASSERT_EQ(config->Set("objectDescCSMode", 7, section.data()), 0);
  ASSERT_EQ(config->Set("initCSUsedCount", 50, section.data()), 0);
  ASSERT_EQ(config->Set("initCSUsedCount", 0, nullptr), 0);  // hidden by the database's
  ASSERT_EQ(config->Set("maxCSUsedCount", 20, nullptr), 0);
  ASSERT_EQ(config->Set("incCSUsedCount", 0, nullptr), 0);
  NxConfig* previous = NxInstallDefaultConfig(config);
  {
    NxObjMgr configured(&base_);
    EXPECT_EQ(configured.GetObjectDescCSMode(), 2);
    EXPECT_EQ(configured.GetInitCSUsedCount(), 50);
    EXPECT_EQ(configured.GetIncCSUsedCount(), 1);
    EXPECT_EQ(configured.GetMaxCSUsedCount(), 50);
  }
  NxInstallDefaultConfig(previous);
  delete config;
}

// A walk asks for the descriptor of the row after the one it hands out; the
// load of a row then asks for its own only when the walk did not. The
// thread remembers its last two walk asks: the row handed out and the one
// after it. A load's own ask must not push them out (every later row of
// the walk would then be asked for twice), and another thread's asks are
// not this thread's.
TEST_F(ObjMgrTest, AWalksAsksAheadAreRememberedForItsThreadAndItsLastTwoRows) {
  EXPECT_FALSE(NxObjMgr::AskedAhead(MakeRef(0)));
  objMgr_->PrefetchDescriptorLines(MakeRef(11));  // handing out row 10
  objMgr_->PrefetchDescriptorLinesOfRead(MakeRef(10));  // row 10's load asks itself
  objMgr_->PrefetchDescriptorLines(MakeRef(12));  // handing out row 11
  EXPECT_TRUE(NxObjMgr::AskedAhead(MakeRef(11)));
  EXPECT_TRUE(NxObjMgr::AskedAhead(MakeRef(12)));
  EXPECT_FALSE(NxObjMgr::AskedAhead(MakeRef(10)));
  objMgr_->PrefetchDescriptorLines(MakeRef(13));
  EXPECT_FALSE(NxObjMgr::AskedAhead(MakeRef(11)));  // the oldest went
  EXPECT_TRUE(NxObjMgr::AskedAhead(MakeRef(13)));
  // The id alone counts, not the block the reference names.
  NxRef moved = MakeRef(13);
  moved.oid.B += 5;
  EXPECT_TRUE(NxObjMgr::AskedAhead(moved));
  std::thread other([&] {
    EXPECT_FALSE(NxObjMgr::AskedAhead(MakeRef(13)));
    objMgr_->PrefetchDescriptorLines(MakeRef(20));
  });
  other.join();
  EXPECT_FALSE(NxObjMgr::AskedAhead(MakeRef(20)));
}

TEST_F(ObjMgrTest, TheStampSkipsZero) {
  for (int i = 0; i < 65534; ++i) objMgr_->StartedTransaction();
  EXPECT_EQ(objMgr_->GetStamp(), 65535);
  objMgr_->StartedTransaction();
  EXPECT_EQ(objMgr_->GetStamp(), 1);
}

// The descriptor sections on threads need a real thread manager.
class ObjMgrThreadsTest : public RegistryTest {
 protected:
  ObjMgrThreadsTest() : RegistryTest(NxTHREADMGR_ALL_CS) {}
  TestTxn a_{&base_}, b_{&base_};
  const NxRef x_ = MakeRef(1);
};

TEST_F(ObjMgrThreadsTest, InMode1AContendedRegistrationGivesUpAfterOneAttemptAnd500Repeats) {
  QuickSleeps quick;
  objMgr_->SetCSSettings(1, 10, 3, 1000);
  ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  NxObjectDesc* d = Desc(x_);
  // Another thread's record owns the section.
  NxTLS* other = reinterpret_cast<NxTLS*>(static_cast<uintptr_t>(0x10));
  d->critSect.owningThread.store(other);
  EXPECT_EQ(Register(b_, x_), ERR_NX_CS_TIMEOUT);
  EXPECT_EQ(sleeps.load(), 500);
  d->critSect.owningThread.store(nullptr);
  EXPECT_EQ(d->FindClientInfo(&b_.txn), nullptr);
  EXPECT_EQ(Register(b_, x_), 0);
}

TEST_F(ObjMgrThreadsTest, InModes2To4AContendedRegistrationWaitsForTheOwner) {
  for (int mode : {2, 3, 4}) {
    objMgr_->SetCSSettings(mode, 10, 3, 1000);
    const NxRef ref = MakeRef(100 + mode);
    ASSERT_EQ(Register(a_, ref), WRN_NX_NEW_OBJDESC) << mode;
    NxObjectDesc* d = Desc(ref);
    ASSERT_GE(d->BeginCritical(nullptr, -1, 0), 0);
    const u16 waitersBefore = d->WaitForCSCount.load();
    std::atomic<int> result{1};
    std::thread waiter([&] { result = Register(b_, ref); });
    while (d->WaitForCSCount.load() == waitersBefore) NxThreadSwitch();
    EXPECT_EQ(result.load(), 1) << mode;  // still waiting
    ASSERT_EQ(d->ExitCritical(nullptr, 0), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0) << mode;
    EXPECT_NE(d->FindClientInfo(&b_.txn), nullptr);
  }
}

// The last unregistration of a plain read (no implicit lock or watch) that
// finds the descriptor's section taken by another thread queues for it and
// releases the descriptor once the owner left; one by the
// thread that holds the section leaves the descriptor to that hold.
TEST_F(ObjMgrThreadsTest, AnUnregistrationWaitsForABusyDescriptorAndThenReleasesIt) {
  for (int mode : {2, 3, 4}) {
    objMgr_->SetCSSettings(mode, 10, 3, 1000);
    const NxRef ref = MakeRef(200 + mode);
    ASSERT_EQ(Register(a_, ref), WRN_NX_NEW_OBJDESC) << mode;
    NxObjectDesc* d = Desc(ref);
    ASSERT_EQ(d->BeginCritical(nullptr, -1, 0), 0) << mode;
    const u16 waitersBefore = d->WaitForCSCount.load();
    std::atomic<int> result{1};
    std::thread forgetting([&] {
      NxRef r = ref;
      result = objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1);
    });
    while (d->WaitForCSCount.load() == waitersBefore) NxThreadSwitch();
    EXPECT_EQ(result.load(), 1) << mode;  // still waiting
    EXPECT_NE(Desc(ref), nullptr) << mode;
    ASSERT_EQ(d->ExitCritical(nullptr, 0), 0) << mode;
    forgetting.join();
    EXPECT_EQ(result.load(), 0) << mode;
    EXPECT_EQ(Desc(ref), nullptr) << mode;
  }
  // Inside its own hold of the section the thread's registration goes, the
  // descriptor stays until the hold ends.
  objMgr_->SetCSSettings(2, 10, 3, 1000);
  ASSERT_EQ(Register(a_, x_), WRN_NX_NEW_OBJDESC);
  NxObjectDesc* d = Desc(x_);
  ASSERT_EQ(d->BeginCritical(nullptr, -1, 0), 0);
  NxRef r = x_;
  EXPECT_EQ(objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1), 0);
  EXPECT_EQ(d->FindClientInfo(&a_.txn), nullptr);
  EXPECT_EQ(Desc(x_), d);
  EXPECT_EQ(objMgr_->ExitCSAndUnregisterClient(nullptr, d, nullptr, 0), 0);
  EXPECT_EQ(Desc(x_), nullptr);
}

// A waiter handed the pooled section is no longer counted with the thread
// that left it, as seen under section 9, where the release decisions read
// the count. Section 9 is held by another thread while the owner leaves:
// a waiter that enters meanwhile must already find the leaver's wait gone.
TEST_F(ObjMgrThreadsTest, UnderSection9AWaiterHandedThePooledSectionIsCountedAlone) {
  for (int mode : {3, 4}) {
    objMgr_->SetCSSettings(mode, 10, 3, 1000);
    const NxRef ref = MakeRef(300 + mode);
    ASSERT_EQ(Register(a_, ref), WRN_NX_NEW_OBJDESC) << mode;
    NxObjectDesc* d = Desc(ref);
    ASSERT_EQ(d->BeginCritical(nullptr, -1, 0), 0) << mode;
    const u16 alone = d->WaitForCSCount.load();
    ASSERT_NE(alone, 0) << mode;  // on the pooled path
    std::atomic<bool> entered{false};
    std::atomic<int> seenByWaiter{-1};
    std::thread waiter([&] {
      if (d->BeginCritical(nullptr, -1, 0) != 0) return;
      entered = true;
      objMgr_->BeginCriticalSection("waiter");
      seenByWaiter = d->WaitForCSCount.load();
      objMgr_->EndCriticalSection("waiter");
      (void)d->ExitCritical(nullptr, 0);
    });
    while (d->WaitForCSCount.load() == alone) NxThreadSwitch();
    std::atomic<bool> holds9{false};
    int seenWhileHeld = -1;
    std::thread blocker([&] {
      objMgr_->BeginCriticalSection("blocker");
      holds9 = true;
      // Long enough for a waiter handed the section early to enter.
      for (int i = 0; i < 1000 && !entered.load(); ++i) NxThreadSwitch();
      if (entered.load()) seenWhileHeld = d->WaitForCSCount.load();
      objMgr_->EndCriticalSection("blocker");
    });
    while (!holds9.load()) NxThreadSwitch();
    ASSERT_EQ(d->ExitCritical(nullptr, 0), 0) << mode;
    blocker.join();
    waiter.join();
    if (seenWhileHeld != -1) {
      EXPECT_EQ(seenWhileHeld, alone) << mode;
    }
    EXPECT_EQ(seenByWaiter.load(), alone) << mode;
    EXPECT_EQ(d->WaitForCSCount.load(), 0) << mode;
  }
}

// Plain reads of a few objects by several threads, registered and
// unregistered as loads and forgets do, leave no descriptor and no client.
TEST_F(ObjMgrThreadsTest, RacingPlainReadsAndForgetsLeaveNothing) {
  for (int mode : {2, 4}) {
    objMgr_->SetCSSettings(mode, 10, 3, 1000);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
      threads.emplace_back([this, n, mode] {
        TestTxn t(&base_);
        for (int round = 0; round < kRounds; ++round) {
          const NxRef ref = MakeRef(1 + static_cast<u32>((round + n) % 3));
          EXPECT_GE(Register(t, ref), 0) << mode;
          NxRef r = ref;
          EXPECT_EQ(objMgr_->UnregisterClient(&t.resource, nullptr, nullptr, r, 0, 1), 0) << mode;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(objMgr_->Count(), 0u) << mode;
  }
}

TEST_F(ObjMgrThreadsTest, RacingRegistrationsLocksAndCleanUpsLeaveNothing) {
  objMgr_->SetCSSettings(2, 10, 3, 1000);
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([this, n] {
      for (int round = 0; round < kRounds; ++round) {
        TestTxn t(&base_);
        ASSERT_EQ(t.resource.MakeObjDescList(), 0);
        for (u32 id = 1; id <= 3; ++id) {
          NxLockDesc lock = Lock(t, NxLK_READvDELETE);
          NxWatchDesc watch = Watch(t, NxWATCH_LOCK | NxWATCH_UNLOCK, MakeRef(id));
          const int rc = Register(t, MakeRef(id), &lock, &watch);
          EXPECT_GE(rc, 0) << n;
        }
        if ((round & 1) != 0) {
          NxLockDesc lock = Lock(t, NxLK_READvDELETE);
          NxObjDesc* d = nullptr;
          if (objMgr_->SearchInfo(MakeRef(2), d, nullptr) == 0) {
            (void)objMgr_->Unlock(d, &t.resource, nullptr, &lock, nullptr, 0);
          }
        }
        EXPECT_EQ(t.resource.ClearObjMgr(&base_), 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(objMgr_->Count(), 0u);
}

// A load asks for the descriptor table's bucket before it holds any
// section, and a walk for the descriptor the bucket lists, while other
// threads grow the table and empty it again (an emptied large table gives
// its bucket array back): the first prefetch must neither read the
// table's own fields nor touch an array that was freed, the second reads
// the bucket only under the registry's section and never the descriptor.
// The sanitizers are the check (a race under ThreadSanitizer, a freed read
// under AddressSanitizer); the registrations must come out whole as well.
TEST_F(ObjMgrThreadsTest, PrefetchesBesideATableThatGrowsAndEmptiesTouchNothingFreed) {
  constexpr u32 kDescriptors = 5000;  // past the 4,096 buckets an emptied table keeps
  std::atomic<bool> done{false};
  std::thread prefetching([&] {
    for (u32 i = 0; !done.load(std::memory_order_relaxed); i = (i + 1) % kDescriptors) {
      objMgr_->PrefetchDescriptor(MakeRef(1 + i));
      objMgr_->PrefetchDescriptorLines(MakeRef(1 + (i * 7) % kDescriptors));
    }
  });
  for (int round = 0; round < 2; ++round) {
    for (u32 id = 1; id <= kDescriptors; ++id) ASSERT_EQ(Register(a_, MakeRef(id)), WRN_NX_NEW_OBJDESC);
    ASSERT_EQ(objMgr_->Count(), kDescriptors);
    for (u32 id = 1; id <= kDescriptors; ++id) {
      NxRef r = MakeRef(id);
      ASSERT_EQ(objMgr_->UnregisterClient(&a_.resource, nullptr, nullptr, r, 0, 1), 0);
    }
    ASSERT_EQ(objMgr_->Count(), 0u);
  }
  done = true;
  prefetching.join();
}

// Trees of objects: each descriptor's sub-object queue names its
// sub-objects, through a dependent or an ordinary member.
class TreeTest : public RegistryTest {
 protected:
  TestTxn a_{&base_}, watcher_{&base_};

  NxObjectDesc* Object(u32 id) {
    EXPECT_GE(Register(a_, MakeRef(id)), 0);
    NxObjectDesc* d = Desc(MakeRef(id));
    d->flags |= NxOD_HAS_SUBOBJECTS | NxOD_HAS_KEYS;
    NxWatchDesc w = Watch(watcher_, NxWATCH_UNLOCK, MakeRef(id));
    EXPECT_GE(Register(watcher_, MakeRef(id), nullptr, &w), 0);
    return d;
  }
  void Link(NxObjectDesc* from, std::vector<std::pair<u32, NxMember*>> subs) {
    NxSubObjQueue* q = from->subObjects.GetObjReg(1);
    NxSubObjQueuePosition pos;
    q->InitW(nullptr, &pos);
    for (auto& s : subs) ASSERT_EQ(q->SetNextEntry(pos, s.second, MakeRef(s.first)), 0);
  }
  // The lock set on `root` and carried to a sub-object from its parent,
  // as the storage manager places depth locks.
  void Carry(NxObjectDesc* root, NxObjectDesc* parent, NxObjectDesc* to, NxLockDesc lock) {
    lock.origin = root;
    NxLockDesc* l = &lock;
    NxWatchDesc* w = nullptr;
    ASSERT_GE(objMgr_->Lock_Watch(to, &a_.resource, nullptr, l, w, parent), 0);
  }
  // Unlocks the tree of object `id` (descriptor `root`) with `lock`.
  int UnlockTree(u32 id, NxObjectDesc* root, NxLockDesc lock) {
    lock.origin = root;
    NxRef r = MakeRef(id);
    return objMgr_->UnLockWatchTree(&a_.resource, nullptr, r, &lock, nullptr, nullptr, 0, nullptr);
  }
  size_t Unlocks(u32 id) {
    size_t n = 0;
    for (auto& note : receiver_.notes) {
      if (note.kind == NxWATCH_UNLOCK && note.object.oid.L == id) ++n;
    }
    return n;
  }
};

TEST_F(TreeTest, ADeepUnlockOfACycleVisitsEachObjectOnce) {
  NxObjectDesc* x = Object(1);
  NxObjectDesc* y = Object(2);
  NxTypeMember plain;
  Link(x, {{2, &plain}});
  Link(y, {{1, &plain}});
  const NxLockDesc deep = Lock(a_, NxLK_READvWRITE, NxDEEP);
  Carry(x, nullptr, x, deep);
  Carry(x, x, y, deep);
  EXPECT_EQ(UnlockTree(1, x, deep), 0);
  EXPECT_FALSE(Desc(MakeRef(1))->HasLocks());
  EXPECT_FALSE(Desc(MakeRef(2))->HasLocks());
  EXPECT_EQ(Unlocks(1), 1u);
  EXPECT_EQ(Unlocks(2), 1u);
  EXPECT_EQ(Desc(MakeRef(1))->flags & NxOD_VISITED, 0);
}

TEST_F(TreeTest, AShallowUnlockFollowsDependentMembersOnly) {
  NxObjectDesc* x = Object(1);
  NxObjectDesc* dependentSub = Object(2);
  NxObjectDesc* referenced = Object(3);
  NxObjectDesc* deeper = Object(4);
  NxTypeMember dependent;
  dependent.SetModifier(NxDEPENDQUALIFIER);
  NxTypeMember plain;
  Link(x, {{2, &dependent}, {3, &plain}});
  Link(dependentSub, {{4, &dependent}});
  const NxLockDesc shallow = Lock(a_, NxLK_READvWRITE, NxSHALLOW);
  Carry(x, nullptr, x, shallow);
  Carry(x, x, dependentSub, shallow);
  Carry(x, x, referenced, shallow);
  Carry(x, dependentSub, deeper, shallow);
  EXPECT_EQ(UnlockTree(1, x, shallow), 0);
  EXPECT_FALSE(Desc(MakeRef(1))->HasLocks());
  EXPECT_FALSE(Desc(MakeRef(2))->HasLocks());
  EXPECT_FALSE(Desc(MakeRef(4))->HasLocks());
  EXPECT_TRUE(Desc(MakeRef(3))->HasLocks());
}

TEST_F(ObjMgrTest, CleaningATransactionRemovesItsLocksAndWatchesAndTellsTheOthers) {
  TestTxn c(&base_);
  NxLockDesc la = Lock(a_, NxLK_READvWRITE);
  NxWatchDesc wa = Watch(a_, NxWATCH_STORE, x_);
  ASSERT_EQ(Register(a_, x_, &la, &wa), WRN_NX_NEW_OBJDESC);
  NxWatchDesc wb = Watch(b_, NxWATCH_UNLOCK, x_);
  ASSERT_EQ(Register(b_, x_, nullptr, &wb), 0);
  receiver_.notes.clear();
  EXPECT_EQ(objMgr_->Clean(&a_.txn), 0);
  NxObjectDesc* d = Desc(x_);
  ASSERT_NE(d, nullptr);  // B still uses it
  EXPECT_FALSE(d->HasLocks());
  EXPECT_EQ(d->FindClientInfo(&a_.txn), nullptr);
  ASSERT_EQ(receiver_.notes.size(), 1u);
  EXPECT_EQ(receiver_.notes[0].kind, NxWATCH_UNLOCK);
  EXPECT_EQ(receiver_.notes[0].to, &b_.txn);
  EXPECT_EQ(objMgr_->Clean(&b_.txn), 0);
  EXPECT_EQ(objMgr_->Count(), 0u);
}

TEST_F(ObjMgrTest, NilSpecificationsReleaseNothingAndAreNeverRead) {
  // A forgotten object's release passes the nil specifications: they ask
  // for nothing and point nowhere.
  NxLockDesc la = Lock(a_, NxLK_READvWRITE);
  NxWatchDesc wa = Watch(a_, NxWATCH_STORE, x_);
  ASSERT_EQ(Register(a_, x_, &la, &wa), WRN_NX_NEW_OBJDESC);
  NxRef r = x_;
  EXPECT_EQ(objMgr_->Unmode4Client(&a_.resource, r, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC), 0);
  NxObjectDesc* d = Desc(x_);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->HasLocks());
  // A real specification still releases.
  const NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  EXPECT_EQ(objMgr_->Unmode4Client(&a_.resource, r, &lock, NxNIL_WATCHSPEC), 0);
  EXPECT_FALSE(d->HasLocks());
  EXPECT_EQ(objMgr_->Clean(&a_.txn), 0);
}

TEST_F(ObjMgrThreadsTest, ADeletedTransactionWaitsForABusyDescriptorInsteadOfLeavingItsLocks) {
  QuickSleeps quick;
  objMgr_->SetRetries(500, 3);
  ASSERT_EQ(a_.resource.MakeObjDescList(), 0);
  NxLockDesc la = Lock(a_, NxLK_DELETEvREAD);
  ASSERT_EQ(Register(a_, x_, &la), WRN_NX_NEW_OBJDESC);
  NxObjectDesc* d = Desc(x_);
  ASSERT_GE(d->BeginCritical(nullptr, -1, 0), 0);  // busy past every retry
  std::atomic<int> result{1};
  std::thread ending([&] { result = a_.resource.ClearObjMgr(&base_); });
  // Past its retries the ending transaction queues up for the descriptor.
  while (d->WaitForCSCount.load() == 0) NxThreadSwitch();
  EXPECT_EQ(sleeps.load(), 3);
  EXPECT_EQ(result.load(), 1);
  ASSERT_EQ(d->ExitCritical(nullptr, 0), 0);
  ending.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(objMgr_->Count(), 0u);  // its lock went with it
}

}  // namespace

namespace {

// The receiver that real bases have: its delivery takes the base's reader
// lock and section 11, as the callbacks of an application run under them.
class LockOrderTest : public RegistryTest {
 protected:
  LockOrderTest() : RegistryTest(NxTHREADMGR_ALL_CS), manager_(nullptr, 0, &base_) {
    base_.SetNxMgr(&manager_);
    base_.SetExcept(&local_);
  }
  ~LockOrderTest() override {
    base_.SetExcept(nullptr);
    base_.SetNxMgr(nullptr);
  }
  NxMgr manager_;
  NxLocalExcept local_{&base_};
};

TEST_F(LockOrderTest, NotifyingPathsAndTheTreeUnlockTakeTheirSectionsInOneOrder) {
  TestTxn watcher(&base_);
  for (u32 id : {1u, 2u}) {
    NxWatchDesc w = nxtest::Watch(watcher, NxWATCH_LOCK | NxWATCH_UNLOCK, MakeRef(id));
    ASSERT_EQ(Register(watcher, MakeRef(id), nullptr, &w), WRN_NX_NEW_OBJDESC);
  }
  // No sub-objects to follow: the walk ends at the object.
  Desc(MakeRef(2))->flags |= NxOD_HAS_SUBOBJECTS | NxOD_HAS_KEYS;
  constexpr int kRounds = 200;
  std::thread locking([this] {
    TestTxn t(&base_);
    for (int i = 0; i < kRounds; ++i) {
      NxLockDesc lock = Lock(t, NxLK_READvWRITE);
      ASSERT_GE(Register(t, MakeRef(1), &lock), 0);
      NxLockDesc unlock = Lock(t, NxLK_READvWRITE);
      NxObjDesc* d = nullptr;
      ASSERT_EQ(objMgr_->SearchInfo(MakeRef(1), d, nullptr), 0);
      ASSERT_EQ(objMgr_->Unlock(d, &t.resource, nullptr, &unlock, nullptr, 0), 0);
    }
    EXPECT_EQ(t.resource.ClearObjMgr(&base_), 0);
  });
  std::thread unlocking([this] {
    TestTxn t(&base_);
    for (int i = 0; i < kRounds; ++i) {
      NxLockDesc lock = Lock(t, NxLK_READvWRITE, NxDEEP);
      ASSERT_GE(Register(t, MakeRef(2), &lock), 0);
      NxLockDesc unlock = Lock(t, NxLK_READvWRITE, NxDEEP);
      NxRef r = MakeRef(2);
      ASSERT_EQ(objMgr_->UnLockWatchTree(&t.resource, nullptr, r, &unlock, nullptr, nullptr, 0,
                                         nullptr),
                0);
    }
    EXPECT_EQ(t.resource.ClearObjMgr(&base_), 0);
  });
  locking.join();
  unlocking.join();
  EXPECT_EQ(objMgr_->Clean(&watcher.txn), 0);
  EXPECT_EQ(objMgr_->Count(), 0u);
}

template <typename Desc>
std::unique_ptr<Desc> MakeDesc() {
  if constexpr (std::is_same_v<Desc, NxObjectDesc>) {
    return std::make_unique<NxObjectDesc>(NxRef(), nullptr, nullptr);
  } else {
    return std::make_unique<Desc>();
  }
}

// The descriptor table against a model: random inserts and removals of
// descriptors whose ids share low words and buckets, some with a database
// part, while the table grows from a few buckets to thousands and
// listed descriptors have their block and class rewritten.
// Every id of the model is found with its own descriptor; removed and
// never-inserted ids are not; the count and a walk of the table agree
// with the model. The table has entries from its cache (as a resource's
// table has them) over descriptors of any level, or each level-0
// descriptor's own entry (as the object manager's).
template <typename Desc>
void CheckTableAgainstModel(bool entriesInDescriptors) {
  NxObjDescList table(4, entriesInDescriptors);
  std::mt19937 random(8911);
  // (L, H) -> descriptor
  std::map<std::pair<u32, u16>, std::unique_ptr<Desc>> model;
  auto refOf = [](u32 low, u16 high) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = high;
    ref.oid.B = low % 7;
    ref.D = static_cast<u16>(low % 5 == 0 ? 3 : 0);
    return ref;
  };
  for (int step = 0; step < 6000; ++step) {
    // Ids with one low word and high parts 0x4000 apart share a bucket
    // until the table has more than 16,384 of them.
    const u32 low = random() % 3000;
    const u16 high = static_cast<u16>((random() % 3) * 0x4000);
    const auto key = std::make_pair(low, high);
    auto found = model.find(key);
    if (found == model.end() || random() % 4 != 0) {
      if (found != model.end()) {
        // Reads rewrite a listed descriptor's block and class: it stays
        // found by its id.
        found->second->ref.oid.B = static_cast<u32>(step);
        found->second->ref.clid.classNumber = static_cast<u16>(step);
        continue;
      }
      auto desc = MakeDesc<Desc>();
      desc->ref = refOf(low, high);
      NxObjDesc* given = desc.get();
      ASSERT_EQ(table.FindOrCreateInfo(desc->ref, given, nullptr, nullptr), WRN_NX_NEW_OBJDESC);
      ASSERT_EQ(table.FindOrCreateInfo(desc->ref, given, nullptr, nullptr), 0) << "inserted twice";
      model.emplace(key, std::move(desc));
    } else {
      ASSERT_EQ(table.RemoveInfo(found->second.get()), 0);
      ASSERT_EQ(table.RemoveInfo(found->second.get()), ERR_NX_NO_OBJDESC);
      model.erase(found);
    }
    if (step % 500 != 0) continue;
    ASSERT_EQ(table.Count(), model.size());
    for (const auto& [id, desc] : model) {
      ASSERT_EQ(table.Find(refOf(id.first, id.second)), desc.get()) << id.first << "-" << id.second;
    }
    for (u32 absentLow = 0; absentLow < 3000; absentLow += 7) {
      for (u32 quarter = 0; quarter < 4; ++quarter) {
        const u16 absentHigh = static_cast<u16>(quarter * 0x4000);
        if (model.count({absentLow, absentHigh}) != 0) continue;
        ASSERT_EQ(table.Find(refOf(absentLow, absentHigh)), nullptr) << absentLow << "-" << absentHigh;
      }
    }
    size_t walked = 0;
    NxObjDescListIterData iter;
    NxObjDesc* desc = nullptr;
    for (int rc = table.GetFirstInfo(iter, desc); rc == 0; rc = table.GetNextInfo(iter, desc)) {
      auto it = model.find({desc->ref.oid.L, desc->ref.oid.H});
      ASSERT_NE(it, model.end());
      ASSERT_EQ(it->second.get(), desc);
      ++walked;
    }
    ASSERT_EQ(walked, model.size());
  }
  EXPECT_GT(model.size(), 1000u) << "the table should have grown well past its start";

  // A refresh rewrites a listed descriptor's database part. The table then
  // grows past 65,536 descriptors, to bucket numbers of more than 16 bits:
  // each descriptor is still found by its id under the part it was listed
  // with, its new one or another, is not made a second time, and goes at
  // its removal.
  for (auto& [id, desc] : model) desc->ref.D = static_cast<u16>(desc->ref.D == 0 ? 1 : 0);
  std::vector<std::unique_ptr<Desc>> fillers(70000);
  for (u32 i = 0; i < fillers.size(); ++i) {
    fillers[i] = MakeDesc<Desc>();
    fillers[i]->ref = refOf(3000 + i, 0);
    NxObjDesc* given = fillers[i].get();
    ASSERT_EQ(table.FindOrCreateInfo(fillers[i]->ref, given, nullptr, nullptr), WRN_NX_NEW_OBJDESC);
  }
  for (const auto& [id, desc] : model) {
    NxRef ref = refOf(id.first, id.second);  // the part it was listed with
    for (const u16 part : {ref.D, desc->ref.D, static_cast<u16>(7)}) {
      ref.D = part;
      ASSERT_EQ(table.Find(ref), desc.get()) << id.first << "-" << id.second << " part " << part;
    }
    NxObjDesc* found = nullptr;
    ASSERT_EQ(table.FindOrCreateInfo(refOf(id.first, id.second), found, nullptr, nullptr), 0)
        << id.first << "-" << id.second << " not found: a second descriptor would be made";
    ASSERT_EQ(found, desc.get());
  }
  for (const auto& [id, desc] : model) {
    ASSERT_EQ(table.RemoveInfo(desc.get()), 0) << id.first << "-" << id.second;
    ASSERT_EQ(table.Find(refOf(id.first, id.second)), nullptr) << id.first << "-" << id.second;
  }
  EXPECT_EQ(table.Count(), fillers.size());
}

}  // namespace

TEST(ObjDescListTest, FindsWhatAModelHoldsThroughGrowthAndRemovals) {
  CheckTableAgainstModel<nxtest::FakeObjDesc>(false);
}

TEST(ObjDescListTest, WithEntriesInTheDescriptorsFindsWhatAModelHolds) {
  CheckTableAgainstModel<NxObjectDesc>(true);
}

// A copy above level 0 has no entry of its own: such a table refuses it
// and stays as it was.
TEST(ObjDescListTest, WithEntriesInTheDescriptorsACopyIsRefused) {
  NxObjDescList table(4, true);
  nxtest::FakeObjDesc copy;
  copy.ref = nxtest::MakeRef(1);
  NxObjDesc* given = &copy;
  EXPECT_EQ(table.FindOrCreateInfo(copy.ref, given, nullptr, nullptr), ERR_NX_MEMORY);
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Find(copy.ref), nullptr);
}

// A descriptor handed to the table is listed once: the first listed for an
// id stays the one found, whatever else is handed for that id later (the
// same descriptor, another one, a copy), and the table is left as it was.
// A copy of a new id is listed where the entries come from the cache and
// refused where each entry is a level-0 descriptor's own.
TEST(ObjDescListTest, AHandedDescriptorIsListedOnceAndTheFirstOfItsIdStays) {
  for (const bool entriesInDescriptors : {false, true}) {
    SCOPED_TRACE(entriesInDescriptors ? "entries in the descriptors" : "entries from the cache");
    NxObjectDesc first(MakeRef(5), nullptr, nullptr);
    NxObjectDesc second(MakeRef(5, 9), nullptr, nullptr);
    nxtest::FakeObjDesc copyOfListed;
    copyOfListed.ref = MakeRef(5);
    nxtest::FakeObjDesc copyOfNew;
    copyOfNew.ref = MakeRef(6);
    NxObjDescList table(4, entriesInDescriptors);
    struct Case {
      const char* what;
      NxObjDesc* given;
      int expected;
    };
    const Case cases[] = {
        {"a new id", &first, WRN_NX_NEW_OBJDESC},
        {"the listed descriptor again", &first, 0},
        {"another descriptor of the listed id", &second, 0},
        {"a copy of the listed id", &copyOfListed, 0},
    };
    for (const Case& c : cases) {
      NxObjDesc* given = c.given;
      EXPECT_EQ(table.FindOrCreateInfo(given->ref, given, nullptr, nullptr), c.expected) << c.what;
      EXPECT_EQ(table.Count(), 1u) << c.what;
      EXPECT_EQ(table.Find(MakeRef(5)), &first) << c.what;
    }
    NxObjDesc* given = &copyOfNew;
    EXPECT_EQ(table.FindOrCreateInfo(copyOfNew.ref, given, nullptr, nullptr),
              entriesInDescriptors ? ERR_NX_MEMORY : WRN_NX_NEW_OBJDESC);
    EXPECT_EQ(table.Find(copyOfNew.ref), entriesInDescriptors ? nullptr : &copyOfNew);
    EXPECT_EQ(table.RemoveInfo(&second), ERR_NX_NO_OBJDESC) << "never listed";
    EXPECT_EQ(table.RemoveInfo(&first), 0);
    if (!entriesInDescriptors) {
      EXPECT_EQ(table.RemoveInfo(&copyOfNew), 0);
    }
    EXPECT_EQ(table.Count(), 0u);
  }
}
