// A stored object graph is one storage transaction on real storage: the
// administration writes each record into a block file attached to the
// file transaction manager with recovery, and the object manager's
// bracket commits them together. A child killed after the log is synced
// leaves every object of the graph after the replay, one killed before it
// none; a failed write leaves none after the reopen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "nxcore/test/storage/object_paths_fixture.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "nxcore/test/trans/data_file_util.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::CloseFile;
using nxtest::ConfigScope;
using nxtest::DataFile;
using nxtest::GraphWorld;
using nxtest::Node;
using nxtest::OpenFile;

// The values of the records in the file.
std::set<u32> Values(DataFile& db) {
  std::set<u32> values;
  const u32 header = BlkRecHdSize(db.file->GetHandle());
  for (u32 id = 1; id <= 64; ++id) {
    MemFile memfile;
    u32 length = 0;
    if (db.file->Read(nullptr, id, length, &memfile, nullptr) < 0 || length < header + 4) continue;
    u32 value = 0;
    std::memcpy(&value, memfile.GetPtr(header), sizeof value);
    values.insert(value);
  }
  return values;
}

// A graph of three objects over the open file: 1 points to 2 and 3.
struct FileGraph {
  explicit FileGraph(DataFile& db) {
    world.base.storage = db.manager.get();
    ZIRO* file = db.file.get();
    world.admin.write = [file](NxTransactionResource* resource, u32 value) {
      const u32 header = BlkRecHdSize(file->GetHandle());
      MemFile memfile;
      memfile.SizeSet(static_cast<int>(header + sizeof value));
      std::memcpy(memfile.GetPtr(header), &value, sizeof value);
      u32 id = 0;
      return file->New(resource, id, header + static_cast<u32>(sizeof value), &memfile);
    };
    root = world.NewNode(1);
    root->refs.push_back(world.NewNode(2));
    root->refs.push_back(world.NewNode(3));
  }
  int Store() { return world.manager.Store(&world.resource, root, NxFLAT, nullptr, nullptr, 0); }

  GraphWorld world;
  Node* root = nullptr;
};

class ObjectStoreCrash : public ::testing::Test {
 protected:
  ObjectStoreCrash() : path_(dir_.File("objects.dat")) {}

  void CreateClosed() {
    DataFile db = OpenFile(path_, true);
    ASSERT_EQ(db.openResult, 0);
    ASSERT_EQ(CloseFile(db), 0);
  }
  // Whether a child killed by SIGKILL reported its store done.
  static bool StoreReported(const std::function<void(int fd)>& child) { return !RunKilledChild(child).empty(); }
  std::set<u32> Reopened() {
    DataFile db = OpenFile(path_, false);
    EXPECT_GE(db.openResult, 0) << "a reopen after a crash is never an error";
    if (db.openResult < 0) return {};
    std::set<u32> values = Values(db);
    EXPECT_EQ(CloseFile(db), 0);
    return values;
  }

  NxTempDir dir_;
  ConfigScope config_;
  std::string path_;
};

TEST_F(ObjectStoreCrash, AKillAfterTheLogIsWrittenKeepsTheGraphAndOneBeforeItKeepsNothing) {
  const struct {
    const char* point;
    std::set<u32> expected;
  } cases[] = {
      {"StopAfterLogging", {1, 2, 3}},
      {"StopWhileLogging", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    NxTempDir dir;
    path_ = dir.File("objects.dat");
    CreateClosed();
    config_.KillAt(c.point, 1);
    const std::string path = path_;
    const bool done = StoreReported([&path](int fd) {
      DataFile db = OpenFile(path, false);
      if (db.openResult < 0) _exit(2);
      FileGraph graph(db);
      if (graph.Store() != 0) _exit(2);
      ReportToParent(fd, 1);
      kill(getpid(), SIGKILL);
    });
    config_.StopKilling(c.point);
    EXPECT_FALSE(done) << "the kill came inside the store's commit";
    EXPECT_EQ(Reopened(), c.expected);
  }
}

TEST_F(ObjectStoreCrash, AStoreAfterwardsKilledKeepsTheWholeGraph) {
  CreateClosed();
  const std::string path = path_;
  const bool done = StoreReported([&path](int fd) {
    DataFile db = OpenFile(path, false);
    if (db.openResult < 0) _exit(2);
    FileGraph graph(db);
    if (graph.Store() != 0) _exit(2);
    ReportToParent(fd, 1);
    kill(getpid(), SIGKILL);
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(Reopened(), (std::set<u32>{1, 2, 3}));
}

class ObjectStoreFault : public ObjectStoreCrash {
 protected:
  ObjectStoreFault() { bksSetFileTable(&fault_); }
  ~ObjectStoreFault() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault_;
};

TEST_F(ObjectStoreFault, AFailedWriteLeavesTheGraphWholeOrAbsentAndTheFirstLeavesNothing) {
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    NxTempDir dir;
    path_ = dir.File("objects.dat");
    CreateClosed();
    int rc = 0;
    {
      DataFile db = OpenFile(path_, false);
      ASSERT_GE(db.openResult, 0);
      FileGraph graph(db);
      fault_.FailNthWrite(n, EIO);
      rc = graph.Store();
      fault_.FailNthWrite(0, 0);
      (void)CloseFile(db);  // after a failed commit the reopen recovers
    }
    const std::set<u32> found = Reopened();
    if (n == 1) {
      // The first write of the commit is its log: nothing is durable.
      EXPECT_LT(rc, 0);
      EXPECT_TRUE(found.empty());
    }
    if (rc == 0) {
      EXPECT_EQ(found, (std::set<u32>{1, 2, 3}));
    } else {
      EXPECT_TRUE(found.empty() || found == (std::set<u32>{1, 2, 3})) << "a graph in part";
    }
  }
}

}  // namespace
