// The service's session: the index file opened or created for a database
// with its names, sizes and format, the stamps that let the file
// transaction manager take a new index file among the data file's, the
// mapping of the index layers' codes and the index file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/nxerror.h"
#include "indexservice/doz.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// Checks the index service's session from the caller's side: most tests build a ServiceWorld over
// a temporary directory, create the data file, open a session and compare return codes, the files
// on disk and the state read back through Status. Each successful open here comes after the data
// file was created, since a new index file takes its stamps from it. Loops over cases that make
// files give each case its own directory, so that a file left by one case cannot decide the next.
// Creation sizes and index file names are also asked for without any session.
class ServiceSession : public ::testing::Test {
 protected:
  ConfigScope config;
  NxTempDir dir;
};

// The index file's block-file status.
BlkStateParam Status(NxBPlusTreeIndexService& service) {
  // Only the four fields copied below are filled, the rest keep their defaults. EXPECT is used
  // since a gtest ASSERT cannot stand in a function that returns a value, so a failed call still
  // reaches the return with this default object.
  BlkStateParam out;
  BlkStateParam* status = nullptr;
  // The first call makes the record, the second fills it.
  EXPECT_GE(service.GetDOZ()->GetDataFile()->Status(nullptr, status), 0);
  EXPECT_GE(service.GetDOZ()->GetDataFile()->Status(nullptr, status), 0);
  if (status != nullptr) {
    out.growthStep = status->growthStep;
    out.creationStamp = status->creationStamp;
    out.modificationStamp = status->modificationStamp;
    out.clusterSize = status->clusterSize;
    // The record is freed here, so the values had to be copied out before. The call gets a pointer
    // of the base type, and status is not used after it.
    BlkParam* plain = status;
    BlkFreeParam(nullptr, plain);
  }
  return out;
}

TEST_F(ServiceSession, AContextWithoutABaseIsRefusedAndOpensNothing) {
  ServiceWorld world(dir.path());
  EXPECT_EQ(world.service->OpenSession(nullptr), ERR_NX_INDEX_SESSION_CONTEXT_INVALID);
  // This context asks for creation but names no base. The base is therefore checked before a file
  // is made, and the missing objects.idx below proves it.
  NxIndexSessionContext empty;
  empty.forCreation = 1;
  EXPECT_EQ(world.service->OpenSession(&empty), ERR_NX_INDEX_SESSION_CONTEXT_INVALID);
  EXPECT_FALSE(world.service->IsSessionOpen());
  EXPECT_FALSE(FileExists(dir.File("objects.idx")));
  // A refused open leaves no half-open session, so there is nothing for the close to end.
  EXPECT_EQ(world.service->CloseSession(nullptr), ERR_NX_INDEX_SESSION_CLOSED);
}

TEST_F(ServiceSession, AMissingFileIsMadeOnlyOnRequestOrInReorganisation) {
  struct Case {
    const char* name;
    u16 create;
    u16 runningMode;
    int expected;
    bool made;
  };
  // Either the create flag or the reorganisation mode is enough to make the file. The conversion
  // mode alone is not, and fails with the same code as a plain open.
  const Case cases[] = {
      {"plain open", 0, 0, ERR_NX_INDEX_FILE_NOT_FOUND, false},
      {"conversion without create", 0, NxRM_CONVERT, ERR_NX_INDEX_FILE_NOT_FOUND, false},
      {"create", 1, 0, 0, true},
      {"reorganisation", 0, NxRM_REORG, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxTempDir here;
    ServiceWorld world(here.path());
    ASSERT_EQ(world.CreateDataFile(), 0);
    // The mode is set after the data file was created and before the session is opened, so it
    // bears on the index file's open and not on the making of the data file.
    world.base.SetRunningMode(c.runningMode);
    EXPECT_EQ(world.OpenSession(c.create), c.expected);
    EXPECT_EQ(world.service->IsSessionOpen() != 0, c.made);
    EXPECT_EQ(world.service->GetDOZ() != nullptr, c.made);
    world.Close();
    // Looked up after the close: a made file must outlast its session, and a refused open must
    // leave none behind.
    EXPECT_EQ(FileExists(here.File("objects.idx")), c.made);
  }
}

TEST_F(ServiceSession, ADictionaryAndADatabaseGetTheirOwnFileAndSizes) {
  struct Case {
    bool dictionary;
    const char* file;
    u32 size;
  };
  // With no sizes configured a dictionary starts and grows by 512 and a database by 8192, while
  // the cluster size is 512 for both.
  for (const Case& c : {Case{true, "_objects.idx", 512}, Case{false, "objects.idx", 8192}}) {
    SCOPED_TRACE(c.file);
    NxTempDir here;
    ServiceWorld world(here.path(), c.dictionary);
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    EXPECT_TRUE(FileExists(here.File(c.file)));
    BlkStateParam status = Status(*world.service);
    EXPECT_EQ(status.growthStep, c.size);
    EXPECT_EQ(status.clusterSize, 512);
    BlkCreateParam param;
    NxIndexSessionContext context = world.Context(1);
    // The same figures are asked for as parameters, so that what the service computes and what the
    // file reports must agree. No upper limit is set, which shows as -1.
    ASSERT_EQ(world.service->FillCreateParam(&context, nullptr, MODE_RW, param), 0);
    EXPECT_EQ(param.initialSize, c.size);
    EXPECT_EQ(param.growthStep, c.size);
    EXPECT_EQ(param.maximumFileSize, -1);
  }
}

// "indexInitSize" and "indexGrowSize": a dictionary reads its own section
// only, a database its section and then the global keys.
TEST_F(ServiceSession, SizesComeFromTheNearestSectionAllowedForTheBase) {
  struct Case {
    const char* name;
    bool dictionary;
    const char* section;
    u32 expected;
  };
  // The empty section stands for the global keys. A global 100 reaches the database, but the
  // dictionary passes over it and keeps its default of 512; a 200 in the base's own section
  // reaches both.
  const Case cases[] = {
      {"global, database", false, "", 100},
      {"global, dictionary", true, "", 512},
      {"own section, database", false, "databases\\db", 200},
      {"own section, dictionary", true, "databases\\db", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScope scoped;
    scoped.Set(c.section, "indexInitSize", c.section[0] == 0 ? "100" : "200");
    scoped.Set(c.section, "indexGrowSize", c.section[0] == 0 ? "100" : "200");
    NxTempDir here;
    ServiceWorld world(here.path(), c.dictionary);
    BlkCreateParam param;
    NxIndexSessionContext context = world.Context(1);
    // No session is open and no data file was created by this test: the sizes come from the
    // configuration and the kind of base alone.
    ASSERT_EQ(world.service->FillCreateParam(&context, nullptr, MODE_RW, param), 0);
    EXPECT_EQ(param.initialSize, c.expected);
    EXPECT_EQ(param.growthStep, c.expected);
  }
}

TEST_F(ServiceSession, TheCurrentIndexHeaderComesOnlyAboveDatabaseFormat1296) {
  for (u32 format : {1296u, 1297u, 2328u}) {
    SCOPED_TRACE(format);
    NxTempDir here;
    ServiceWorld world(here.path());
    // The format must be set before the data file and the session are made, as the index header is
    // chosen when the index file is created.
    world.base.admin->SetDBVersion(format, 0);
    ASSERT_EQ(world.CreateDataFile(), 0);
    ASSERT_EQ(world.OpenSession(1), 0);
    // The limit itself still belongs to the old side: 1296 gives 0, while 1297 and 2328 both give
    // 1536.
    EXPECT_EQ(world.service->GetDOZ()->GetIdxDbVersion(), format > 1296 ? 1536u : 0u);
  }
}

TEST_F(ServiceSession, ASecondOpenKeepsTheSessionAndCloseEndsIt) {
  ServiceWorld world(dir.path());
  ASSERT_EQ(world.CreateDataFile(), 0);
  ASSERT_EQ(world.OpenSession(1), 0);
  DOZ* first = world.service->GetDOZ();
  // Opening again is a success and not an error, and it must not build a second DOZ: the pointer
  // taken before stays valid and is the one still returned.
  EXPECT_EQ(world.OpenSession(0), 0);
  EXPECT_EQ(world.service->GetDOZ(), first);
  EXPECT_EQ(world.service->CloseSession(nullptr), 0);
  EXPECT_FALSE(world.service->IsSessionOpen());
  // The close also lets go of the base, so the service holds no pointer to a base that may be
  // destroyed later.
  EXPECT_EQ(world.service->GetBase(), nullptr);
  EXPECT_EQ(world.service->CloseSession(nullptr), ERR_NX_INDEX_SESSION_CLOSED);
  // The file is there now: a plain open finds it.
  EXPECT_EQ(world.OpenSession(0), 0);
}

// The index file made for an existing database carries the data file's
// stamps, also after the data file's modification stamp moved on, so that
// the file transaction manager takes it among its files.
TEST_F(ServiceSession, ANewIndexFileTakesBothStampsOfTheDataFile) {
  for (bool touched : {false, true}) {
    SCOPED_TRACE(touched ? "modification stamp moved on" : "as created");
    NxTempDir here;
    ServiceWorld world(here.path());
    ASSERT_EQ(world.CreateDataFile(), 0);
    if (touched) {
      // The data file is closed and opened again before the touch, so the status compared below
      // belongs to the reopened file.
      world.Close();
      ASSERT_GE(world.OpenDataFile(), 0);
      ASSERT_EQ(world.TouchDataFile(), 0);
    }
    NxIndexSessionContext context = world.Context(1);
    ASSERT_NE(world.dataStatus, nullptr);
    // Guards the case itself: the modification stamp equals kCreated only when the file was not
    // touched. If the touch had no effect, the second round would merely repeat the first.
    EXPECT_EQ((world.dataStatus->modificationStamp == kCreated), !touched);
    ASSERT_EQ(world.service->OpenSession(&context), 0);
    BlkStateParam status = Status(*world.service);
    EXPECT_TRUE((status.creationStamp == world.dataStatus->creationStamp));
    // In the touched round this stamp is no longer kCreated, so an index file given that fixed
    // stamp would fail here.
    EXPECT_TRUE((status.modificationStamp == world.dataStatus->modificationStamp));
  }
}

TEST_F(ServiceSession, EveryIndexCodeMapsToItsSystemCode) {
  // Several index codes share one system code: -1502 and -1512 both become a duplicate key, and
  // -1701, -1707, -1708 and -1712 all become no access. The mapping cannot be turned back, which
  // is why the original code is recorded in the base as well.
  const std::vector<std::pair<int, int>> table = {
      {-1001, ERR_NX_MEMORY},
      {-1501, ERR_NX_KEY_NOT_FOUND},
      {-1502, ERR_NX_DUPLICATE_KEY},
      {-1506, ERR_NX_INDEX_LOGICAL_CORRUPTED},
      {-1507, ERR_NX_INDEX_LOGICAL_CORRUPTED},
      {-1511, ERR_NX_INTERNAL_ERROR},
      {-1512, ERR_NX_DUPLICATE_KEY},
      {-1513, ERR_NX_CHECKSUM_ERROR},
      {-1514, ERR_NX_INDEX_FILE_CORRUPTED},
      {-1601, ERR_NX_OVERFLOW},
      {-1602, ERR_NX_OVERFLOW},
      {-1701, ERR_NX_NO_ACCESS},
      {-1702, ERR_NX_NO_INDEX},
      {-1703, ERR_NX_INDEX_EXISTS},
      {-1704, ERR_NX_NO_DATABASE},
      {-1705, ERR_NX_DATABASE_EXISTS},
      {-1706, ERR_NX_DISK_FULL},
      {-1707, ERR_NX_NO_ACCESS},
      {-1708, ERR_NX_NO_ACCESS},
      {-1711, ERR_NX_NO_SHARE},
      {-1712, ERR_NX_NO_ACCESS},
      {1401, ERR_NX_RANGE},
      {1402, ERR_NX_RANGE},
      {1501, ERR_NX_RANGE},
      {1502, ERR_NX_RANGE},
      {1701, WRN_NX_DISK_NEARLY_FULL},
      // Codes of the service itself and unknown ones pass unchanged.
      {ERR_NX_INDEX_SESSION_CLOSED, ERR_NX_INDEX_SESSION_CLOSED},
      {-1715, -1715},
      {1003, 1003},
  };
  ServiceWorld world(dir.path());
  ASSERT_EQ(world.CreateDataFile(), 0);
  ASSERT_EQ(world.OpenSession(1), 0);
  for (const auto& [code, mapped] : table) {
    SCOPED_TRACE(code);
    // Cleared for each row, so that the code found afterwards was recorded by this call and not by
    // the row before.
    world.base.RecordLastError(0);
    EXPECT_EQ(world.service->MapErrorCodes(code), mapped);
    EXPECT_EQ(world.base.GetLastBaseError(), code);  // the code as the index layer gave it
  }
  world.base.RecordLastError(0);
  EXPECT_EQ(world.service->MapErrorCodes(0), 0);
  EXPECT_EQ(world.base.GetLastBaseError(), 0);
  // Without a session's base nothing is recorded.
  NxBPlusTreeIndexService alone;
  EXPECT_EQ(alone.MapErrorCodes(-1502), ERR_NX_DUPLICATE_KEY);
}

TEST_F(ServiceSession, IndexFileNamesFollowTheConfiguredPath) {
  struct Case {
    const char* name;
    const char* configured;  // null: not set
    bool dictionary;
    u16 flags;
    std::string directory;
    std::string file;
  };
  // Must outlive the table, because one row keeps a pointer into this string.
  const std::string phys = dir.path();
  // With flag 0 a configured path lends only its directory, so sub/mine still gives objects.idx;
  // with flag 1 its last part becomes the file's name, mine.idx. A path equal to the physical name
  // is taken whole as the directory, and its last part is not split off as a name. Directories
  // come back without a trailing slash.
  const Case cases[] = {
      {"default", nullptr, false, 0, phys, "objects.idx"},
      {"dictionary", nullptr, true, 1, phys, "_objects.idx"},
      {"the physical name itself", phys.c_str(), false, 1, phys, "objects.idx"},
      {"relative directory", "sub/", false, 1, phys + "/sub", "objects.idx"},
      {"relative with a name, flag 0", "sub/mine", false, 0, phys + "/sub", "objects.idx"},
      {"relative with a name, flag 1", "sub/mine", false, 1, phys + "/sub", "mine.idx"},
      {"absolute with a trailing slash", "/elsewhere/idx/", false, 1, "/elsewhere/idx", "objects.idx"},
      {"absolute with a name", "/elsewhere/idx/mine", false, 1, "/elsewhere/idx", "mine.idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScope scoped;
    if (c.configured != nullptr) scoped.Set("databases\\db", "indexFilePath", c.configured);
    ServiceWorld world(phys, c.dictionary);
    // The base is set by hand in place of an open session. Names are only computed and no file is
    // touched, so the absolute directory need not exist.
    world.service->SetBase(&world.base);
    NxString directory, file;
    ASSERT_EQ(world.service->GenIndexFileNames(c.flags, directory, file), 0);
    EXPECT_EQ(std::string(directory.StrGet()), c.directory);
    EXPECT_EQ(std::string(file.StrGet()), c.file);
  }
}

}  // namespace
}  // namespace service_test
