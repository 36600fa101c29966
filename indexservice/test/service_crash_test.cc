// The index file under the database's file transaction manager: an index
// file made again for a database whose modification stamp moved on joins
// the manager's files, and one storage transaction of a data record and an
// index entry through the service survives a crash after its log was
// synced, or vanishes with a crash before.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "inc/tools/memfile.h"
#include "indexservice/test/kill_config.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

constexpr u32 kRecordBytes = 40;

class ServiceCrash : public ::testing::Test {
 protected:
  // A database whose index file is lost and made again after the data
  // file's modification stamp moved on, then given recovery over both.
  void MakeDatabase() {
    {
      ServiceWorld world(dir.path());
      ASSERT_EQ(world.CreateDataFile(), 0);
      ASSERT_EQ(world.OpenSession(1), 0);
    }
    ASSERT_EQ(std::remove(dir.File("objects.idx").c_str()), 0);
    ServiceWorld world(dir.path());
    ASSERT_GE(world.OpenDataFile(), 0);
    ASSERT_EQ(world.TouchDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0) << "the new index file joins the data file's manager";
    ASSERT_EQ(world.EnableRecovery(), 0);
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(world.CreateMemberIndex("member", spec), 0);
  }

  ConfigScope config;
  NxTempDir dir;
};

// A shadow-form transaction's insert reaches the index file through the
// replay of its outermost commit, in the storage transaction of its data.
TEST_F(ServiceCrash, OneTransactionOfARecordAndAnEntryIsWholeOrAbsentAfterACrash) {
  MakeDatabase();
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "killed after the log sync" : "killed before the commit");
    int pipeEnds[2];
    const pid_t child = ForkReporting(pipeEnds);
    ASSERT_GE(child, 0);
    if (child == 0) {
      ServiceWorld world(dir.path());
      // The storage transaction and the service's calls share the current
      // resource's context, as in the kernel.
      TestResource resource(&world.base);
      world.base.current = &resource;
      NxIndexSpec* spec = nullptr;
      if (world.OpenDataFile() < 0 || world.OpenSession(0) < 0) _exit(2);
      if (world.OpenMemberIndex("member", spec) < 0) _exit(3);
      // The application's insert at level 1 of a shadow-form transaction
      // stays in its overlay; the file has nothing of it.
      resource.SetShadow(1);
      resource.SetLevel(1);
      Strings keys({Key(logged ? 2 : 1)}), data({Datum(7)});
      if (world.service->InsertData(spec, keys.get(), data.get()) != 0) _exit(6);
      int rc = 0;
      if (world.Count(spec) != 1 || !world.Entries(spec, rc).empty()) _exit(9);
      // The outermost commit as the application's commit runs it: storage
      // begin, the index services' commit, the replay at level 0, storage
      // commit.
      resource.SetLevel(0);
      if (world.Begin() < 0) _exit(4);
      if (world.service->CommitTransaction(&resource) != 0) _exit(10);
      MemFile image;
      image.SizeSet(static_cast<int>(kRecordBytes));
      std::memset(image.GetPtr(0), 0x5C, kRecordBytes);
      u32 record = 0;
      if (world.data->New(world.Ctx(), record, kRecordBytes, &image) < 0) _exit(5);
      if (world.service->InsertData(spec, keys.get(), data.get()) != 0) _exit(6);
      if (write(pipeEnds[1], &record, sizeof record) != static_cast<ssize_t>(sizeof record)) _exit(7);
      if (!logged) raise(SIGKILL);
      config.KillAfterLogging();
      (void)world.Commit();  // killed once the log is synced
      _exit(8);
    }
    u32 record = 0;
    const ssize_t got = read(pipeEnds[0], &record, sizeof record);
    ::close(pipeEnds[0]);
    ASSERT_TRUE(EndedByKill(child));
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof record));

    ServiceWorld world(dir.path());
    ASSERT_GE(world.OpenDataFile(), 0);  // the replay runs here
    ASSERT_EQ(world.OpenSession(0), 0);
    NxIndexSpec* spec = nullptr;
    ASSERT_EQ(world.OpenMemberIndex("member", spec), 0);
    MemFile image;
    u32 length = 0;
    const int read = world.data->Read(world.Ctx(), record, length, &image, nullptr);
    int rc = 0;
    auto entries = world.Entries(spec, rc);
    ASSERT_EQ(rc, 0);
    if (logged) {
      EXPECT_GE(read, 0) << "the data record is there";
      EXPECT_EQ(length, kRecordBytes);
      EXPECT_EQ(entries.count(Key(2)), 1u) << "and so is the entry";
    } else {
      EXPECT_LT(read, 0) << "the data record is not there";
      EXPECT_EQ(entries.count(Key(1)), 0u) << "and neither is the entry";
    }
    EXPECT_EQ(world.Count(spec), logged ? 1 : 0);
  }
}

}  // namespace
}  // namespace service_test
