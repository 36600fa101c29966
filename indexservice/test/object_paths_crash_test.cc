// One store and one delete at level 0, and a store of an indexed object at
// a nested level, in a process killed while its commit logs, or after the
// log was synced and before the files were written: the next open replays
// all of the change (record, extent entries, found by id and through the
// extent, and member-index keys) or none of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

class ObjectPathsCrash : public PathsTest {
 protected:
  // The next commit kills the process at the point.
  void KillAt(const char* point) {
    config_.SetSection("debug", "CheckStopFlags", "true");
    config_.SetSection("debug", point, "true");
    config_.SetSection("debug", "StopCountDown", "1");
    config_.SetSection("debug", "KillProgram", "kill -9 $PPID");
  }

  // What the reopened files hold of the object: its record at the block,
  // its entry in class 0's extent (with that block), its entry in its own
  // class's extent. All three or none.
  static int Parts(World& w, const NxRef& ref) {
    int parts = StoredValue(w, ref, ref.oid.B) >= 0 ? 1 : 0;
    if (ExtentBlockId(w, ref) == ref.oid.B) ++parts;
    if (ExtentCount(w, kNode) == 1) ++parts;
    return parts;
  }

  // Runs change in a child killed at the point inside its commit; the
  // parent's open replays afterwards.
  void Crash(const char* point, const std::function<int(World&)>& change) {
    const std::vector<char> reports = RunKilledChild<char>([&](int fd) {
      World w(physical_, &dict_);
      if (w.Open() < 0) _exit(2);
      ReportToParent(fd, char{1});
      KillAt(point);
      const int rc = change(w);  // killed inside the commit
      std::fprintf(stderr, "the change was not killed: %d\n", rc);
    });
    EXPECT_EQ(reports.size(), 1u) << "the child opened the database";
  }
};

TEST_F(ObjectPathsCrash, AChangeKilledAfterLoggingIsReplayedAndOneKilledWhileLoggingIsNot) {
  struct Case {
    const char* change;
    const char* point;
    int parts;  // of the object after the parent's open
  };
  const Case cases[] = {
      {"store", "StopAfterLogging", 3},
      {"store", "StopWhileLogging", 0},
      {"delete", "StopAfterLogging", 0},
      {"delete", "StopWhileLogging", 3},
  };
  // A store's block id is the new database's first record's: learnt from
  // a probe database made the same way.
  u32 firstBlock = 0;
  {
    World probe(dir_.File("probe"), &dict_);
    ASSERT_EQ(probe.Create(), 0);
    NxRef ref = NodeRef(77);
    ASSERT_EQ(Store(probe, ref, 77), 0);
    firstBlock = ref.oid.B;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " " + c.point);
    NextDatabase();
    const bool isStore = std::string(c.change) == "store";
    NxRef ref = NodeRef(77);
    {
      std::unique_ptr<World> w = Made();
      if (!isStore) {
        ASSERT_EQ(Store(*w, ref, 77), 0);
      }
    }
    if (isStore) {
      Crash(c.point, [](World& w) {
        NxRef stored = NodeRef(77);
        return Store(w, stored, 77);
      });
      ref.oid.B = firstBlock;
    } else {
      Crash(c.point, [ref](World& w) { return Delete(w, ref, NxFLAT); });
    }
    std::unique_ptr<World> w = Reopened();
    EXPECT_EQ(Parts(*w, ref), c.parts);
  }
}

// The outermost commit of a shadow transaction writes the record, the
// extent entries and the keys stored at its nested level in one storage
// transaction: a kill after its log replays all of them, one while it logs
// none.
TEST_F(ObjectPathsCrash, AStoreAtANestedLevelIsReplayedWithItsKeysOrNotAtAll) {
  for (const bool afterLogging : {true, false}) {
    SCOPED_TRACE(afterLogging ? "killed after logging" : "killed while logging");
    NextDatabase();
    {
      std::unique_ptr<World> w = Made();
      NxRef kept = ItemRef(1);
      ASSERT_EQ(StoreItem(*w, kept, 10, 7), 0);
    }
    Crash(afterLogging ? "StopAfterLogging" : "StopWhileLogging", [](World& w) {
      ShadowTxn level(w);
      if (level.registered < 0 || level.txn.Begin() != 1) return -1;
      NxRef ref = ItemRef(2);
      std::unique_ptr<NxPersClassBuffer> record = RecordOf(level.shadow, ref, ItemBytes(20, 7));
      NxBucket* bucket = nullptr;
      const int rc = w.admin->StoreBuffer(level.shadow, record.get(), ref, nullptr, nullptr,
                                          nullptr, 0, bucket);
      return rc < 0 ? rc : level.txn.Commit();  // killed inside the commit
    });
    std::unique_ptr<World> w = Reopened();
    if (afterLogging) {
      EXPECT_EQ(Keys(*w, kByNumber), (Entries{{KeyOf({10}), 1}, {KeyOf({20}), 2}}));
      EXPECT_EQ(Keys(*w, kByGroup), (Entries{{KeyOf({7, 10}), 1}, {KeyOf({7, 20}), 2}}));
      const u32 block = ExtentBlockId(*w, ItemRef(2));
      EXPECT_GT(block, 1u);
      EXPECT_EQ(StoredValue(*w, ItemRef(2), block), 20) << "its number";
      EXPECT_EQ(ExtentCount(*w, kItem), 2);
    } else {
      EXPECT_EQ(Keys(*w, kByNumber), (Entries{{KeyOf({10}), 1}}));
      EXPECT_EQ(Keys(*w, kByGroup), (Entries{{KeyOf({7, 10}), 1}}));
      EXPECT_EQ(ExtentBlockId(*w, ItemRef(2)), 0u);
      EXPECT_EQ(ExtentCount(*w, kItem), 1);
    }
  }
}

}  // namespace
}  // namespace paths_test
