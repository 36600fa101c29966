// The master dictionary's sub-dictionaries by position and by name
// through its caches: a repeated lookup opens nothing, and a cached
// sub-dictionary is handed out only while it is still the open child the
// directory lists there, across removals, closes, re-additions and
// lookups racing them. Also the printed class mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/schema/master_dict_fixture.h"

namespace {

using nxtest::SubDict;
using nxtest::TestMaster;

class MasterCaches : public ::testing::Test {
 protected:
  NxClassDict* AtPosition(short pos, int& rc) {
    NxClassDict* dict = nullptr;
    rc = master.GetDictionaryByOffset(pos, dict);
    return dict;
  }
  NxClassDict* Named(const char* name, int& rc) {
    NxClassDict* dict = nullptr;
    rc = master.GetCachedDictionaryByName(NxString(name), dict);
    return dict;
  }
  SubDict first{"first"};
  SubDict second{"second"};
  SubDict third{"third"};
  TestMaster master;
};

TEST_F(MasterCaches, ARepeatedLookupOpensNothing) {
  master.Attach(&first);
  master.Attach(&second);
  int rc = 0;
  EXPECT_EQ(AtPosition(1, rc), &second);
  EXPECT_EQ(Named("first", rc), &first);
  const int requests = master.Requests();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AtPosition(1, rc), &second);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Named("first", rc), &first);
    EXPECT_EQ(rc, 0);
    NxClassDict* dict = nullptr;
    EXPECT_EQ(master.GetDictionaryById(0, dict), 0);  // position 0
  }
  EXPECT_EQ(master.Requests(), requests + 1);  // position 0 once
  // No cache at the single-section level.
  EXPECT_EQ(master.GetCacheLock(), nullptr);
}

TEST_F(MasterCaches, AfterARemovalTheCachesFollowTheDirectory) {
  const short firstId = master.Attach(&first);
  master.Attach(&second);
  int rc = 0;
  ASSERT_EQ(AtPosition(0, rc), &first);
  ASSERT_EQ(AtPosition(1, rc), &second);
  ASSERT_EQ(Named("first", rc), &first);

  master.Detach(firstId);
  // The remaining one takes the freed position; the old position and name
  // are gone.
  EXPECT_EQ(AtPosition(0, rc), &second);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(AtPosition(1, rc), nullptr);
  EXPECT_EQ(rc, ERR_NX_RANGE);
  EXPECT_EQ(Named("first", rc), nullptr);
  EXPECT_EQ(rc, ERR_NX_UNKNOWN_SUBSCHEMA);
  EXPECT_EQ(Named("second", rc), &second);
}

TEST_F(MasterCaches, AClosedChildIsNotHandedOut) {
  const short firstId = master.Attach(&first);
  int rc = 0;
  ASSERT_EQ(AtPosition(0, rc), &first);
  ASSERT_EQ(Named("first", rc), &first);
  master.CloseChild(firstId);
  EXPECT_EQ(AtPosition(0, rc), nullptr);
  EXPECT_EQ(rc, ERR_NX_SUBSCHEMA_OPEN);
  EXPECT_EQ(Named("first", rc), nullptr);
  EXPECT_EQ(rc, ERR_NX_SUBSCHEMA_OPEN);
}

TEST_F(MasterCaches, AReAddedDictionaryOfTheSameNameIsTheOneFound) {
  const short oldId = master.Attach(&first);
  master.Attach(&second);
  int rc = 0;
  ASSERT_EQ(AtPosition(0, rc), &first);
  ASSERT_EQ(Named("first", rc), &first);

  master.Detach(oldId);
  SubDict reborn("first");
  const short newId = master.Attach(&reborn);
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(Named("first", rc), &reborn);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(AtPosition(0, rc), &second);
  EXPECT_EQ(AtPosition(1, rc), &reborn);
  master.Detach(newId);  // before reborn goes
}

TEST_F(MasterCaches, ClearedCachesAskAgain) {
  master.Attach(&first);
  int rc = 0;
  ASSERT_EQ(AtPosition(0, rc), &first);
  const int requests = master.Requests();
  master.ClearDictionaryCaches();
  EXPECT_EQ(AtPosition(0, rc), &first);
  EXPECT_EQ(master.Requests(), requests + 1);
}

TEST(MasterMapping, PrintsEveryEntryByPosition) {
  TestMaster master;
  NxClassMapping* mapping = master.GetClassMapping();
  ASSERT_NE(mapping, nullptr);
  NxClassMappingEntry* e = nullptr;
  ASSERT_EQ(mapping->MakeNewEntry(NxClassId(100, 1), 1, NxString("A"), 0, e), 0);
  mapping->UpdateHighestId(e->uniqueClassId);
  ASSERT_EQ(mapping->MakeNewEntry(NxClassId(100, 1), 2, NxString("B"), 0, e), 0);
  nxtest::StringStream out;
  EXPECT_EQ(master.PrintPersMapping(out), 0);
  EXPECT_EQ(out.text,
            "\ttypeName=      A\n\tschemaClassId= 100v1\n\tdictId=        1\n"
            "\tuniqueClassId= 10000v1\n\tnumDerivedIds= 0\n\tflags(trans.)= 0\n"
            "\ttypeName=      B\n\tschemaClassId= 100v1\n\tdictId=        2\n"
            "\tuniqueClassId= 10001v1\n\tnumDerivedIds= 0\n\tflags(trans.)= 0\n"
            "\n");
}

// Readers look sub-dictionaries up by position, by name and through a
// mapping entry while a writer removes one and adds one of the same name
// again, under the master's writer lock as a removal does. A lookup that
// no change overlapped must find exactly the dictionaries listed then; one
// that a change overlapped may miss, but gives no other error.
TEST(MasterCacheThreads, LookupsRacingARemovalAndReAdditionFindTheListedChildren) {
  NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
  NxThreadMgr* saved = globalThreadMgr;
  globalThreadMgr = &tm;
  {
    SubDict stays("stays");
    std::vector<std::unique_ptr<SubDict>> generations;
    TestMaster master;
    ASSERT_NE(master.GetCacheLock(), nullptr);
    master.addsChildren = false;
    const short staysId = master.Attach(&stays);
    ASSERT_EQ(master.AddChild(&stays), 0);
    generations.push_back(std::make_unique<SubDict>("moves"));
    short movingId = master.Attach(generations.back().get());
    ASSERT_EQ(master.AddChild(generations.back().get()), 0);
    std::atomic<NxClassDict*> current{generations.back().get()};
    // Odd while the writer changes the master.
    std::atomic<unsigned> epoch{0};
    NxClassMappingEntry* entry = nullptr;
    ASSERT_EQ(master.GetClassMapping()->MakeNewEntry(NxClassId(100, 1), staysId,
                                                     NxString("Kept"), 0, entry),
              0);
    // A class of the moving dictionary: its entry follows it to each new
    // id, as the master's update does.
    NxClassMappingEntry* moving = nullptr;
    ASSERT_EQ(master.GetClassMapping()->MakeNewEntry(NxClassId(101, 1), movingId,
                                                     NxString("Moving"),
                                                     NxClassMapping::kKeepLocalId, moving),
              0);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> checked{0};
    auto expect = [&](unsigned before, int rc, NxClassDict* got, NxClassDict* wanted,
                      int missing) {
      if (before % 2 == 0 && epoch.load() == before) {
        if (rc != 0 || got != wanted) ++bad;
        ++checked;
      } else if (rc != 0 && rc != missing && rc != ERR_NX_SUBSCHEMA_OPEN) {
        ++bad;
      }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!done.load()) {
          NxClassDict* dict = nullptr;
          unsigned before = epoch.load();
          NxClassDict* wanted = current.load();
          int rc = master.GetDictionaryByOffset(1, dict);
          expect(before, rc, dict, wanted, ERR_NX_RANGE);
          before = epoch.load();
          wanted = current.load();
          rc = master.GetCachedDictionaryByName(NxString("moves"), dict);
          expect(before, rc, dict, wanted, ERR_NX_UNKNOWN_SUBSCHEMA);
          rc = master.GetDictionaryByOffset(0, dict);
          if (rc != 0 || dict != &stays) ++bad;
          rc = master.GetDictionaryOfEntry(entry, dict);
          if (rc != 0 || dict != &stays) ++bad;
          // The entry keeps what it found: never an old generation once
          // the moving one has been replaced.
          before = epoch.load();
          wanted = current.load();
          rc = master.GetDictionaryOfEntry(moving, dict);
          expect(before, rc, dict, wanted, ERR_NX_SUBSCHEMA_OPEN);
        }
      });
    }
    // The old generations stay alive to the end: a stale hand-out shows as
    // a wrong pointer, not as a crash. Between two changes the writer lets
    // the readers finish a lookup that no change overlaps (bounded, so a
    // reader that never gets a turn fails the count below, not the run),
    // and the changes still race every lookup that starts meanwhile.
    for (int round = 0; round < 200; ++round) {
      {
        MTXChecker writer("test removal", NxMTX_EXCLUSIVE, &master);
        ++epoch;
        master.Detach(movingId);
        generations.push_back(std::make_unique<SubDict>("moves"));
        movingId = master.Attach(generations.back().get());
        EXPECT_EQ(master.AddChild(generations.back().get()), 0);
        moving->dictId = movingId;
        current = generations.back().get();
        ++epoch;
      }
      const int seen = checked.load();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (checked.load() == seen && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(checked.load(), 0);
    master.CloseChild(movingId);
    master.CloseChild(staysId);
  }
  globalThreadMgr = saved;
}

}  // namespace
