// The outermost commit of a shadow-form transaction (storage begin, the
// service's commit, the replay of the overlay at level 0 beside a data
// record, storage commit) under a power loss at each of its sync
// boundaries: whatever part of the unsynced writes reaches the disk, the
// replay leaves the data record and the index entry both or neither.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/tools/memfile.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

constexpr u32 kRecordBytes = 40;

class ServicePowerLoss : public ::testing::Test {
 protected:
  ServicePowerLoss() { bksSetFileTable(&fault); }
  ~ServicePowerLoss() override { bksSetFileTable(nullptr); }

  // A database with recovery over its data and index files and one member
  // index. What its close left unsynced its recovery log holds.
  void MakeDatabase(const std::string& directory) {
    {
      ServiceWorld world(directory);
      ASSERT_EQ(world.CreateDataFile(), 0);
      ASSERT_EQ(world.OpenSession(1), 0);
      ASSERT_EQ(world.EnableRecovery(), 0);
      NxIndexSpec* spec = nullptr;
      ASSERT_EQ(world.CreateMemberIndex("member", spec), 0);
    }
  }

  // Runs the transaction up to its storage commit, which `commit` makes;
  // the new data record's id.
  void RunTransaction(const std::string& directory,
                      const std::function<void(ServiceWorld&)>& commit, u32& record) {
    ServiceWorld world(directory);
    TestResource resource(&world.base);
    world.base.current = &resource;
    // The base lets go of the resource before it goes, on every path.
    struct Release {
      TestBase& base;
      ~Release() { base.current = nullptr; }
    } release{world.base};
    ASSERT_GE(world.OpenDataFile(), 0);
    ASSERT_EQ(world.OpenSession(0), 0);
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(world.OpenMemberIndex("member", spec), 0);
    resource.SetShadow(1);
    resource.SetLevel(1);
    Strings keys({Key(5)}), data({Datum(7)});
    ASSERT_EQ(world.service->InsertData(spec, keys.get(), data.get()), 0);
    resource.SetLevel(0);
    ASSERT_GE(world.Begin(), 0);
    ASSERT_EQ(world.service->CommitTransaction(&resource), 0);
    MemFile image;
    image.SizeSet(static_cast<int>(kRecordBytes));
    std::memset(image.GetPtr(0), 0x5C, kRecordBytes);
    ASSERT_GE(world.data->New(world.Ctx(), record, kRecordBytes, &image), 0);
    ASSERT_EQ(world.service->InsertData(spec, keys.get(), data.get()), 0);
    commit(world);
  }

  // After the replay of an open: whether the record and the entry are
  // there.
  void Inspect(const std::string& directory, u32 record, bool& hasRecord, bool& hasEntry) {
    ServiceWorld world(directory);
    ASSERT_GE(world.OpenDataFile(), 0) << "the replay runs here";
    ASSERT_EQ(world.OpenSession(0), 0);
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(world.OpenMemberIndex("member", spec), 0);
    MemFile image;
    u32 length = 0;
    hasRecord = world.data->Read(world.Ctx(), record, length, &image, nullptr) >= 0;
    if (hasRecord) {
      EXPECT_EQ(length, kRecordBytes);
    }
    int rc = 0;
    const auto entries = world.Entries(spec, rc);
    ASSERT_EQ(rc, 0);
    hasEntry = entries.count(Key(5)) == 1;
    EXPECT_EQ(world.Count(spec), hasEntry ? 1 : 0);
  }

  ConfigScope config;
  NxFaultFileTable fault;
};

TEST_F(ServicePowerLoss, EachSyncBoundaryOfTheCommitLeavesRecordAndEntryBothOrNeither) {
  // The boundaries of an undisturbed commit: before its first write, before
  // each of its syncs, and after its last write.
  std::vector<int> boundaries = {0};
  {
    NxTempDir dir;
    MakeDatabase(dir.path());
    u32 record = 0;
    int writes = 0;
    RunTransaction(dir.path(), [&](ServiceWorld& world) {
      fault.ClearEvents();
      ASSERT_GE(world.Commit(), 0);
      int syncs = 0;
      for (const NxFaultFileTable::Event& e : fault.Events()) {
        if (e.op == NxFaultFileTable::Op::kWrite) ++writes;
        if (e.op == NxFaultFileTable::Op::kSync || e.op == NxFaultFileTable::Op::kDirectorySync) {
          ++syncs;
          if (writes != boundaries.back()) boundaries.push_back(writes);
        }
      }
      EXPECT_GT(syncs, 0) << "the commit syncs its log";
    }, record);
    // After its last write and sync: a commit may end with the log's sync
    // (its changes wait above the files then), so one write more is never
    // reached.
    boundaries.push_back(writes + 1);
    bool hasRecord = false, hasEntry = false;
    Inspect(dir.path(), record, hasRecord, hasEntry);
    EXPECT_TRUE(hasRecord && hasEntry) << "an undisturbed commit keeps both";
  }

  // What was written since each file's last sync is lost, kept or torn.
  struct Keeping {
    const char* name;
    std::function<size_t(size_t)> keep;
  };
  std::mt19937 cut(4711);
  const Keeping keepings[] = {
      {"unsynced writes lost", [](size_t) -> size_t { return 0; }},
      {"unsynced writes kept", [](size_t) -> size_t { return SIZE_MAX; }},
      {"unsynced writes torn",
       [&](size_t) -> size_t {
         const u32 choice = cut() % 3;
         return choice == 0 ? 0 : choice == 1 ? SIZE_MAX : static_cast<size_t>(cut() % 4096);
       }},
  };
  for (size_t at = 0; at < boundaries.size(); ++at) {
    const int boundary = boundaries[at];
    for (const Keeping& keeping : keepings) {
      SCOPED_TRACE("power lost after " + std::to_string(boundary) + " writes, " + keeping.name);
      NxTempDir dir;
      MakeDatabase(dir.path());
      u32 record = 0;
      RunTransaction(dir.path(), [&](ServiceWorld& world) {
        fault.KillAfterWrites(boundary);
        (void)world.Commit();  // the sync after the boundary never happens
        fault.Kill();
      }, record);
      fault.PowerLossKeeping(keeping.keep);
      bool hasRecord = false, hasEntry = false;
      Inspect(dir.path(), record, hasRecord, hasEntry);
      EXPECT_EQ(hasRecord, hasEntry) << "the record and its entry are one change";
      if (at == 0 && keeping.keep(0) == 0) {
        EXPECT_FALSE(hasRecord) << "nothing of the commit reached the disk";
      }
      if (at + 1 == boundaries.size()) {
        EXPECT_TRUE(hasRecord) << "the commit's log was synced";
      }
    }
  }
}

}  // namespace
}  // namespace service_test
