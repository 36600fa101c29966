// Copying a closed local database through its handle: the copy opens on
// its own files with what the source held, the source stays as it was, a
// copy that is refused or fails part-way leaves nothing at the destination,
// and the status file of an unfinished copy blocks the destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "inc/internal/nxosfiles.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"

namespace {

namespace fs = std::filesystem;

// The internal record the tests keep their bytes in.
constexpr u16 kSlot = static_cast<u16>(NxIR_SCHEDULER_DESC);

// The real files, with the n-th file copy failing part-way as on a full
// disk: half of the file is written, then the copy reports ENOSPC.
class FailingCopies : public NxOsFileTable {
 public:
  explicit FailingCopies(int failAt) : failAt_(failAt) {}
  int RunCopy(const char* from, const char* to) override {
    const int rc = NxOsFileTable::RunCopy(from, to);
    if (++copies_ != failAt_ || rc != 0) return rc;
    std::error_code ignored;
    fs::resize_file(to, fs::file_size(to, ignored) / 2, ignored);
    errno = ENOSPC;
    return -1;
  }
  int copies() const { return copies_; }

 private:
  int failAt_;
  int copies_ = 0;
};

// Installs a file table for the scope.
class InstalledTable {
 public:
  explicit InstalledTable(NxOsFileTable* table) : previous_(bksSetFileTable(table)) {}
  ~InstalledTable() { (void)bksSetFileTable(previous_); }

 private:
  NxOsFileTable* previous_;
};

class BaseCopyTest : public nxtest::LocalDbTest {
 protected:
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
    NxBase base;
    ASSERT_GE(base.Connect("LOCAL"), 0);
    ASSERT_EQ(base.Open(NxString("db"), NxOPEN_RW, &dict_, 0), 0);
    ASSERT_EQ(nxtest::StoreInternalBytes(base, kSlot, "original"), 0);
    ASSERT_EQ(base.Close(), 0);
    // The in-memory index service keeps no index file; the index service
    // in use keeps one beside the data file, and a copy takes the two as a
    // pair. Any block file stands in for it here.
    if (!Exists("db/objects.idx")) fs::copy_file(Path("db/objects.dat"), Path("db/objects.idx"));
  }
  int Copy(const std::string& from, const std::string& to) {
    NxBase base;
    int rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Copy(NxString(from.c_str()), NxString(to.c_str()));
    (void)base.Disconnect();  // the copy's result is the answer
    return rc;
  }
  // The bytes of the test record of a database, or the open's error.
  std::string Record(const std::string& name) {
    NxBase base;
    int rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Open(NxString(name.c_str()), NxOPEN_RW, &dict_, 0);
    if (rc < 0) return "open: " + std::to_string(rc);
    std::string bytes = nxtest::InternalBytes(base, kSlot);
    (void)base.Close();  // the bytes are the answer
    return bytes;
  }
  int Rewrite(const std::string& name, const std::string& bytes) {
    NxBase base;
    int rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Open(NxString(name.c_str()), NxOPEN_RW, &dict_, 0);
    if (rc >= 0) rc = nxtest::StoreInternalBytes(base, kSlot, bytes);
    if (base.GetState() == NxOPENED) (void)base.Close();  // the store is the answer
    return rc;
  }
  void Touch(const std::string& relative) { std::ofstream(Path(relative)) << "x"; }
};

TEST_F(BaseCopyTest, ACopyOpensOnItsOwnFilesWithWhatTheSourceHeld) {
  ASSERT_EQ(Copy("db", "copy"), 0);
  EXPECT_TRUE(Exists("copy/objects.dat"));
  EXPECT_EQ(Exists("copy/objects.idx"), Exists("db/objects.idx"));
  EXPECT_FALSE(Exists("copy/nixo.sts")) << "the status file lives only while the copy runs";
  EXPECT_EQ(Record("copy"), "original");

  // The two databases are apart from here on.
  ASSERT_EQ(Rewrite("copy", "changed in the copy"), 0);
  EXPECT_EQ(Record("db"), "original");
  EXPECT_EQ(Record("copy"), "changed in the copy");
}

TEST_F(BaseCopyTest, ASourceOpenHereIsCopiedOnlyWhileNobodyWritesIt) {
  struct Case {
    const char* what;
    u16 mode;
    int rc;
  } cases[] = {
      {"open for reading", NxOPEN_READ, 0},
      {"open for writing", NxOPEN_RW, ERR_NX_IS_OPENED},
      {"open exclusively", NxOPEN_EXCLUSIVE, ERR_NX_IS_OPENED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = "copy" + std::to_string(n++);
    {
      NxBase open;
      ASSERT_GE(open.Connect("LOCAL"), 0);
      ASSERT_EQ(open.Open(NxString("db"), c.mode, &dict_, 0), 0);
      EXPECT_EQ(Copy("db", target), c.rc);
      EXPECT_EQ(open.Close(), 0);
    }
    EXPECT_EQ(Exists(target), c.rc == 0) << "a refused copy makes no directory";
    if (c.rc == 0) {
      EXPECT_EQ(Record(target), "original");
    }
  }
  EXPECT_EQ(Record("db"), "original");
}

TEST_F(BaseCopyTest, RefusedCopiesChangeNothing) {
  ASSERT_EQ(Copy("db", "taken"), 0);
  ASSERT_EQ(Rewrite("taken", "the older copy"), 0);
  fs::create_directory(Path("blocked"));
  Touch("blocked/nixo.sts");
  fs::create_directory(Path("halfdb"));
  Touch("halfdb/objects.dat");
  fs::create_directory(Path("emptydb"));

  struct Case {
    const char* what;
    const char* from;
    const char* to;
    int rc;
  } cases[] = {
      {"destination files exist", "db", "taken", ERR_NX_DEST_FILE_EXISTS},
      {"an unfinished copy's status file", "db", "blocked", ERR_NX_STATUS_FILE_EXISTS},
      {"a data file without its index file", "halfdb", "fromhalf", ERR_NX_DATABASE_INCONSISTENT},
      {"a directory without data files", "emptydb", "fromempty", ERR_NX_NO_DATABASE},
      {"no such source", "nothing", "fromnothing", ERR_NX_NO_DATABASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Copy(c.from, c.to), c.rc);
  }
  EXPECT_EQ(Record("taken"), "the older copy");
  EXPECT_TRUE(Exists("blocked/nixo.sts")) << "only its owner removes it";
  EXPECT_FALSE(Exists("blocked/objects.dat"));
  EXPECT_FALSE(Exists("fromhalf"));
  EXPECT_FALSE(Exists("fromempty"));
  EXPECT_FALSE(Exists("fromnothing"));
}

TEST_F(BaseCopyTest, TheDestinationOpenHereIsRefused) {
  ASSERT_EQ(Copy("db", "other"), 0);
  NxBase open;
  ASSERT_GE(open.Connect("LOCAL"), 0);
  ASSERT_EQ(open.Open(NxString("other"), NxOPEN_READ, &dict_, 0), 0);
  EXPECT_EQ(Copy("db", "other"), ERR_NX_DEST_OPEN);
  EXPECT_EQ(open.Close(), 0);
}

TEST_F(BaseCopyTest, ACopyFailingAtAnyFileLeavesNothingBehind) {
  // The source's files, copied one after the other: data file, index file
  // (when the database has one) and recovery file.
  int files = 0;
  {
    FailingCopies counting(0);
    InstalledTable installed(&counting);
    ASSERT_EQ(Copy("db", "counted"), 0);
    files = counting.copies();
  }
  ASSERT_GE(files, 2) << "the data file and the recovery file at least";
  for (int failAt = 1; failAt <= files; ++failAt) {
    SCOPED_TRACE("copy " + std::to_string(failAt) + " fails");
    {
      FailingCopies failing(failAt);
      InstalledTable installed(&failing);
      EXPECT_LT(Copy("db", "failed"), 0);
    }
    EXPECT_FALSE(Exists("failed")) << "no file and no directory of the copy stay";
    EXPECT_EQ(Record("db"), "original");
  }
  ASSERT_EQ(Copy("db", "failed"), 0) << "the name is free for the next copy";
  EXPECT_EQ(Record("failed"), "original");
}

}  // namespace
