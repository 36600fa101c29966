// Deleting a closed local database through its handle: every file and the
// database directory go, a database in use or open in this process stays
// whole, what cannot be removed is reported, and the name can be created
// again afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "inc/internal/nxfilelog.h"
#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"

namespace {

namespace fs = std::filesystem;

class BaseDeleteTest : public nxtest::LocalDbTest {
 protected:
  int Delete(const std::string& name) {
    NxBase base;
    int rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Delete(NxString(name.c_str()));
    (void)base.Disconnect();  // the delete's result is the answer
    return rc;
  }
  void Touch(const std::string& relative, const std::string& text = "x") {
    std::ofstream(Path(relative)) << text;
  }
  // The lock file a process that uses the database keeps beside its
  // data file.
  void LeaveLockFile(const std::string& dataFile) {
    NxString base;
    NxString extension;
    (void)NxRootBlock::GenLockFileName(NxString(Path(dataFile).c_str()), base, extension);
    std::ofstream(std::string(base.StrGet()) + "." + extension.StrGet()) << "# database lock file\n";
  }
};

TEST_F(BaseDeleteTest, EveryFileAndTheDirectoryOfAClosedDatabaseGo) {
  ASSERT_EQ(Create("db"), 0);
  ASSERT_EQ(OpenAndClose("db"), 0);
  ASSERT_TRUE(Exists("db/objects.dat"));

  EXPECT_EQ(Delete("db"), 0);
  EXPECT_FALSE(Exists("db"));
  EXPECT_EQ(OpenAndClose("db"), ERR_NX_NO_DATABASE);
  EXPECT_EQ(Delete("db"), ERR_NX_NO_DATABASE);

  // The name is free for a new database.
  ASSERT_EQ(Create("db"), 0);
  EXPECT_EQ(OpenAndClose("db"), 0);
}

TEST_F(BaseDeleteTest, ADatabaseOpenInThisProcessStaysWhole) {
  ASSERT_EQ(Create("db"), 0);
  {
    NxBase open;
    ASSERT_GE(open.Connect("LOCAL"), 0);
    ASSERT_EQ(open.Open(NxString("db"), NxOPEN_RW, &dict_, 0), 0);
    EXPECT_EQ(Delete("db"), ERR_NX_NO_ACCESS);
    EXPECT_TRUE(Exists("db/objects.dat"));
    EXPECT_EQ(open.Close(), 0);
  }
  EXPECT_EQ(OpenAndClose("db"), 0);
  EXPECT_EQ(Delete("db"), 0);
}

TEST_F(BaseDeleteTest, FilesInUseStayAndTheirPassDecidesTheResult) {
  struct Case {
    const char* what;
    bool dictionaryFiles;  // a dictionary's files beside the database's
    const char* locked;    // the data file with a lock file, if any
    int rc;
    bool databaseGone;
  } cases[] = {
      {"database in use", false, "objects.dat", ERR_NX_NO_ACCESS, false},
      {"dictionary beside, nothing in use", true, nullptr, 0, true},
      {"dictionary files in use", true, "_objects.dat", ERR_NX_NO_DICTIONARY_ACCESS, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "db" + std::to_string(n++);
    ASSERT_EQ(Create(name), 0);
    if (c.dictionaryFiles) {
      fs::copy_file(Path(name + "/objects.dat"), Path(name + "/_objects.dat"));
      if (Exists(name + "/objects.idx")) {
        fs::copy_file(Path(name + "/objects.idx"), Path(name + "/_objects.idx"));
      }
    }
    if (c.locked != nullptr) LeaveLockFile(name + "/" + c.locked);

    EXPECT_EQ(Delete(name), c.rc);
    EXPECT_EQ(Exists(name + "/objects.dat"), !c.databaseGone);
    if (c.dictionaryFiles) {
      EXPECT_EQ(Exists(name + "/_objects.dat"), c.locked != nullptr);
    }
    EXPECT_EQ(Exists(name), c.locked != nullptr);
  }
}

TEST_F(BaseDeleteTest, WhatCannotBeRemovedIsReportedOnceTheDatabaseIsGone) {
  ASSERT_EQ(Create("db"), 0);
  Touch("db/notes.txt");
  EXPECT_EQ(Delete("db"), WRN_NX_DATABASE_DELETE_INCOMPLETE);
  EXPECT_FALSE(Exists("db/objects.dat"));
  EXPECT_FALSE(Exists("db/objects.idx"));
  EXPECT_TRUE(Exists("db/notes.txt"));
}

TEST_F(BaseDeleteTest, ADataFileThatIsNoBlockFileIsDeletedAsAPlainFile) {
  fs::create_directory(Path("junk"));
  Touch("junk/objects.dat", "not a block file");
  EXPECT_EQ(Delete("junk"), 0);
  EXPECT_FALSE(Exists("junk"));
}

TEST_F(BaseDeleteTest, TheLogsAndTheRecoveryFileOfTheDatabaseGo) {
  ASSERT_EQ(Create("db"), 0);
  ASSERT_EQ(OpenAndClose("db"), 0);
  // A replication log of the database, found by its name in the
  // directory.
  {
    NxFileLog log(0);
    ASSERT_GE(log.Open(NxString(Path("db/replication_1_2/").c_str()), 0,
                       NxBinaryLogFileReadWriteCreate),
              0);
    ASSERT_EQ(log.Close(), 0);
  }
  ASSERT_TRUE(Exists("db/replication_1_2"));
  ASSERT_TRUE(Exists("db/recovery"));
  EXPECT_EQ(Delete("db"), 0);
  EXPECT_FALSE(Exists("db"));
}

TEST_F(BaseDeleteTest, ARecoveryFileMovedElsewhereGoesWithItsLinkFile) {
  ASSERT_EQ(Create("db"), 0);
  ASSERT_EQ(OpenAndClose("db"), 0);
  // The recovery file moved to another folder: a link file in the
  // database's recovery directory points to it.
  fs::create_directory(Path("elsewhere"));
  {
    FileTransactionManager names;
    names.RecoveryFileNameEx(Path("db").c_str(), 1, 0, nullptr);
    const NxDateTime& none = NxDateTime::ClearValue();
    NxRecoveryFile recovery(names.RecoveryDirectory(), false, 1, nullptr, nullptr, none, none);
    ASSERT_GE(recovery.Open(none, none, 0), 0);
    ASSERT_GE(recovery.Configure(64, 0, Path("elsewhere").c_str(), recovery.TransactionThreshold(),
                                 recovery.MemoryThresholdKib(), recovery.IncludeUserTransactions()),
              0);
    ASSERT_TRUE(recovery.IsRedirected());
    ASSERT_EQ(recovery.Close(), 0);
  }
  ASSERT_FALSE(fs::is_empty(Path("elsewhere")));
  ASSERT_EQ(OpenAndClose("db"), 0) << "the database opens over the moved file";

  EXPECT_EQ(Delete("db"), 0);
  EXPECT_FALSE(Exists("db"));
  EXPECT_TRUE(fs::is_empty(Path("elsewhere"))) << "the moved recovery file and its folder go too";
}

TEST_F(BaseDeleteTest, AFailedCreateThroughTheHandleLeavesNothing) {
  // Without a dictionary the new database cannot be opened.
  NxBase base;
  ASSERT_GE(base.Connect("LOCAL"), 0);
  EXPECT_LT(base.Create(NxString("solo"), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  EXPECT_EQ(base.GetState(), NxCONNECTED);
  EXPECT_FALSE(Exists("solo"));
  EXPECT_EQ(Create("solo"), 0);

  // A database that was there stays whole.
  EXPECT_LT(base.Create(NxString("solo"), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  EXPECT_EQ(OpenAndClose("solo"), 0);
}

}  // namespace
