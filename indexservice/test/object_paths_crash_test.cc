// One store and one delete at level 0 in a process killed while its commit
// logs, or after the log was synced and before the files were written: the
// next open replays all of the change (record, extent entries, found by id
// and through the extent) or none of it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

class ObjectPathsCrash : public ::testing::Test {
 protected:
  ObjectPathsCrash() : physical_(dir_.File("db")) {
    bksSetFileTable(&fault_);
    config_.Set("", "checkIndexServicesAvailability", "0");
  }
  ~ObjectPathsCrash() override { bksSetFileTable(nullptr); }

  void NextDatabase() { physical_ = dir_.File("db" + std::to_string(++generation_)); }

  // The next commit kills the process at the point.
  void KillAt(const char* point) {
    config_.SetSection("debug", "CheckStopFlags", "true");
    config_.SetSection("debug", point, "true");
    config_.SetSection("debug", "StopCountDown", "1");
    config_.SetSection("debug", "KillProgram", "kill -9 $PPID");
  }

  static int InTransaction(World& w, int rc) {
    if (rc < 0) {
      (void)w.Abort();  // the change's error is the answer
      return rc;
    }
    return w.Commit();
  }
  static int Store(World& w, NxRef& ref) {
    int rc = w.Begin();
    if (rc < 0) return rc;
    std::unique_ptr<NxPersClassBuffer> record = NodeRecord(w, ref, ref.oid.L);
    NxBucket* bucket = nullptr;
    rc = w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0, bucket);
    record.reset();
    return InTransaction(w, rc);
  }
  static int Delete(World& w, NxRef ref) {
    int rc = w.Begin();
    if (rc < 0) return rc;
    NxBucket* bucket = nullptr;
    rc = w.admin->DeleteBuffer(&w.resource, ref, NxFLAT, nullptr, nullptr, nullptr, 0, bucket);
    return InTransaction(w, rc);
  }

  // What the reopened files hold of the object: its record at the block,
  // its entry in class 0's extent (with that block), its entry in its own
  // class's extent. All three or none.
  int Parts(World& w, const NxRef& ref) {
    MemFile record;
    u32 length = 0;
    int parts = w.admin->RecordRead(&w.resource, ref.oid.B, length, &record, nullptr) >= 0 ? 1 : 0;
    NxRef look = ref;
    look.oid.B = 0;
    NxLocalBucket* root = w.Bucket(0);
    if (root != nullptr && root->RefreshObjRef(&w.resource, look) == 0 && look.oid.B == ref.oid.B) {
      ++parts;
    }
    NxLocalBucket* own = w.Bucket(kNode);
    int error = 0;
    if (own != nullptr && own->GetNum(&w.resource, &error, -2) == 1 && error == 0) ++parts;
    return parts;
  }

  // Runs change in a child killed at the point; the parent's open replays.
  void Crash(const char* point, const std::function<int(World&)>& change) {
    int pipeEnds[2];
    const pid_t child = ForkReporting(pipeEnds);
    ASSERT_GE(child, 0);
    if (child == 0) {
      World w(physical_, &dict_);
      if (w.Open() < 0) _exit(2);
      const char ready = 1;
      if (write(pipeEnds[1], &ready, 1) != 1) _exit(3);
      KillAt(point);
      const int rc = change(w);  // killed inside the commit
      std::fprintf(stderr, "the change was not killed: %d\n", rc);
      _exit(4);
    }
    char ready = 0;
    const ssize_t got = read(pipeEnds[0], &ready, 1);
    ::close(pipeEnds[0]);
    ASSERT_TRUE(EndedByKill(child));
    ASSERT_EQ(got, 1);
  }

  nxtest::ConfigScope config_;
  NxTempDir dir_;
  int generation_ = 0;
  NxFaultFileTable fault_;
  std::string physical_;
  GraphDict dict_;
};

TEST_F(ObjectPathsCrash, AStoreKilledAfterLoggingIsReplayedAndOneKilledWhileLoggingIsNot) {
  struct Case {
    const char* point;
    int parts;
  };
  for (const Case& c : {Case{"StopAfterLogging", 3}, Case{"StopWhileLogging", 0}}) {
    SCOPED_TRACE(c.point);
    NextDatabase();
    {
      World w(physical_, &dict_);
      ASSERT_EQ(w.Create(), 0);
    }
    // The child's block id is the first record's: the same in the parent.
    NxRef ref = NodeRef(77);
    u32 expectedBlock = 0;
    {
      World probe(physical_ + "-probe", &dict_);
      ASSERT_EQ(probe.Create(), 0);
      ASSERT_EQ(Store(probe, ref), 0);
      expectedBlock = ref.oid.B;
    }
    Crash(c.point, [](World& w) {
      NxRef stored = NodeRef(77);
      return Store(w, stored);
    });
    World w(physical_, &dict_);
    ASSERT_EQ(w.Open(), 0);
    ref.oid.B = expectedBlock;
    EXPECT_EQ(Parts(w, ref), c.parts);
  }
}

TEST_F(ObjectPathsCrash, ADeleteKilledAfterLoggingIsReplayedAndOneKilledWhileLoggingIsNot) {
  struct Case {
    const char* point;
    int parts;
  };
  for (const Case& c : {Case{"StopAfterLogging", 0}, Case{"StopWhileLogging", 3}}) {
    SCOPED_TRACE(c.point);
    NextDatabase();
    NxRef ref = NodeRef(78);
    {
      World w(physical_, &dict_);
      ASSERT_EQ(w.Create(), 0);
      ASSERT_EQ(Store(w, ref), 0);
    }
    Crash(c.point, [ref](World& w) { return Delete(w, ref); });
    World w(physical_, &dict_);
    ASSERT_EQ(w.Open(), 0);
    EXPECT_EQ(Parts(w, ref), c.parts);
  }
}

}  // namespace
}  // namespace paths_test
