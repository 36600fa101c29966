// Database file naming: data, reorganisation and index file names, the
// physical name of a given name, dictionary names, the block-file open
// mode and the directory chain of a new database.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "inc/nxerror.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;

// The string must hold text, since building a std::string from a null pointer is undefined.
std::string S(const NxString& s) { return s.StrGet(); }

// Each test gets its own temporary tree: db/a is an empty directory database, d/my.dat a one-file
// database, and there is a link to each.
class BaseLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ASSERT_EQ(mkdir((root_ + "/db").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/db/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0755), 0);
    WriteWholeFile(root_ + "/d/my.dat", "x");
    // A database reached through links: to its directory, to its one file.
    ASSERT_EQ(symlink((root_ + "/db/a").c_str(), (root_ + "/linked").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/d/my.dat").c_str(), (root_ + "/d/linked.dat").c_str()), 0);
  }
  // The data file name of an existing database, and the flags it leaves.
  std::string DataFile(const std::string& physical, u16 flags, int* rc = nullptr,
                       u16* after = nullptr) {
    // The flags go in and come out changed by probing, so every call starts with a fresh location.
    NxBaseLocation location;
    location.flags = flags;
    NxString out;
    const int result = location.ConstructDataFileName(out, NxString(), NxString(physical.c_str()));
    if (rc != nullptr) *rc = result;
    if (after != nullptr) *after = location.flags;
    return S(out);
  }

  NxTempDir dir_;
  std::string root_;
};

// A directory gets a fixed file name appended, while a one-file database keeps its own name and
// for reorganisation swaps the extension: my.dat becomes my.reo. Linked paths keep the link's name
// and are not resolved.
TEST_F(BaseLocationTest, DataFileNamesOfDirectoryAndOneFileDatabases) {
  struct Case {
    std::string physical;
    u16 flags;
    std::string expected;
  } cases[] = {
      {"/db/a", 0, "/db/a/objects.dat"},
      {"/db/a/", 0, "/db/a/objects.dat"},
      {"/db/a", NxBaseLocation::NxDICTIONARY, "/db/a/_objects.dat"},
      {"/db/a", NxBaseLocation::NxREORG, "/db/a/objects.reo"},
      {"/d/my.dat", 0, "/d/my.dat"},
      {"/d/my.dat", NxBaseLocation::NxREORG, "/d/my.reo"},
      {"/linked", 0, "/linked/objects.dat"},
      {"/d/linked.dat", 0, "/d/linked.dat"},
  };
  for (const Case& c : cases) {
    int rc = 0;
    u16 after = 0;
    EXPECT_EQ(DataFile(root_ + c.physical, c.flags, &rc, &after), root_ + c.expected)
        << c.physical << " flags " << c.flags;
    EXPECT_EQ(rc, 0);
    // The rfind at position 0 is a prefix test: /d/my.dat starts with /d/, but /db/a does not, as
    // its third character is b.
    EXPECT_EQ((after & NxBaseLocation::NxFILE) != 0, c.physical.rfind("/d/", 0) == 0)
        << "probing decides whether the database is one file";
  }
  int rc = 0;
  EXPECT_EQ(DataFile(root_ + "/missing", 0, &rc), "");
  EXPECT_EQ(rc, ERR_NX_NO_DATABASE);
  // A link whose target is gone, and a path below a file, name no database.
  ASSERT_EQ(symlink((root_ + "/gone").c_str(), (root_ + "/dangling").c_str()), 0);
  // The result is reset for each path so that the previous error cannot pass for this one.
  for (const char* missing : {"/dangling", "/d/my.dat/a"}) {
    rc = 0;
    EXPECT_EQ(DataFile(root_ + missing, 0, &rc), "") << missing;
    EXPECT_EQ(rc, ERR_NX_NO_DATABASE) << missing;
  }
  // A database being created is not probed.
  EXPECT_EQ(DataFile(root_ + "/new", NxBaseLocation::NxCREATEBASE), root_ + "/new/objects.dat");
  // Without probing nothing can discover the one-file form, so the caller has to set NxFILE
  // itself.
  EXPECT_EQ(DataFile(root_ + "/new.dat", NxBaseLocation::NxCREATEBASE | NxBaseLocation::NxFILE),
            root_ + "/new.dat");
}

TEST_F(BaseLocationTest, IndexFileNamesFollowIndexFilePath) {
  ConfigScope config;
  // The second argument, alpha, is the section the configuration values below are set under.
  FakeDb db(root_ + "/db/a", "alpha");
  NxBaseLocation location;
  NxString out;
  ASSERT_EQ(location.ConstructIndexFileName(&db, out), 0);
  EXPECT_EQ(S(out), root_ + "/db/a/objects.idx");
  db.dictionary = 1;
  ASSERT_EQ(location.ConstructIndexFileName(&db, out), 0);
  EXPECT_EQ(S(out), root_ + "/db/a/_objects.idx");
  // Back to a plain database, or the cases below would expect the underscore name.
  db.dictionary = 0;

  // A trailing slash marks a directory, which gets objects.idx; without one the value is a file
  // name that gets .idx, so /data/idx gives /data/idx.idx. The last value has no slash but names
  // the existing database directory, and so counts as one. A relative value starts at the database
  // directory.
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"/data/idx/", "/data/idx/objects.idx"},
      {"/data/idx", "/data/idx.idx"},
      {"sub/", root_ + "/db/a/sub/objects.idx"},
      {root_ + "/db/a", root_ + "/db/a/objects.idx"},
  };
  for (const Case& c : cases) {
    config.Set("alpha", "indexFilePath", c.value);
    ASSERT_EQ(location.ConstructIndexFileName(&db, out), 0) << c.value;
    EXPECT_EQ(S(out), c.expected) << c.value;
  }
  // The indexFilePath set by the last case is still in force, yet the one-file flag makes the call
  // fail.
  location.flags = NxBaseLocation::NxFILE;
  EXPECT_EQ(location.ConstructIndexFileName(&db, out), -1) << "a one-file database has none";
}

TEST_F(BaseLocationTest, IndexFilePathFallsBackToTheGlobalKey) {
  ConfigScope config;
  // Nothing is set for beta itself, so the value without a section applies.
  config.Set("", "indexFilePath", "/global/idx/");
  FakeDb db(root_ + "/db/a", "beta");
  NxString out;
  ASSERT_EQ(NxBaseLocation().ConstructIndexFileName(&db, out), 0);
  EXPECT_EQ(S(out), "/global/idx/objects.idx");
}

TEST_F(BaseLocationTest, PhysicalNamesOfGivenNames) {
  // Only the database's own data file name is cut off, in either letter case; other last
  // components such as b.x or mydb stay. With NxFILE those reserved names are refused, and
  // _objects.dat without NxDICTIONARY reports a dictionary. These errors still return the given
  // name, whereas x, which has no directory, returns an empty one.
  struct Case {
    const char* name;
    u16 flags;
    const char* expected;
    int rc;
  } cases[] = {
      {"/db/a/objects.dat", 0, "/db/a", 0},
      {"/db/a/OBJECTS.DAT", 0, "/db/a", 0},
      {"/db/a/", 0, "/db/a", 0},
      {"/db/a/b.x", 0, "/db/a/b.x", 0},
      {"/db/a/mydb", 0, "/db/a/mydb", 0},
      {"/db/a/_objects.dat", 0, "/db/a/_objects.dat", ERR_NX_IS_DICTIONARY},
      {"/db/a/_objects.dat", NxBaseLocation::NxDICTIONARY, "/db/a", 0},
      {"/db/a/_objects.dat", NxBaseLocation::NxDICTIONARY | NxBaseLocation::NxFILE,
       "/db/a/_objects.dat", ERR_NX_INVALID_PATH},
      {"/db/a/objects.dat", NxBaseLocation::NxFILE, "/db/a/objects.dat", ERR_NX_INVALID_PATH},
      {"x", 0, "", ERR_NX_INVALID_PATH},
  };
  for (const Case& c : cases) {
    NxBaseLocation location;
    location.flags = c.flags;
    NxString out;
    EXPECT_EQ(location.ConstructPhysicalName(NxString(), NxString(c.name), out), c.rc) << c.name;
    EXPECT_EQ(S(out), c.expected) << c.name;
  }
}

TEST_F(BaseLocationTest, DictionaryNamesRelativeToTheDatabase) {
  FakeDb db("/db/a", "/db/a/objects.dat");
  // Both spellings of the current directory stand for the database's own physical name. The name
  // is an in/out argument, so it is built anew each round.
  for (const char* self : {".", "./"}) {
    NxString name(self);
    ASSERT_EQ(NxBaseLocation::ConstructDictionaryName(&db, name), 0);
    EXPECT_EQ(S(name), "/db/a") << self;
  }
  // An absolute name is left as it is.
  NxString other("/dict/x");
  ASSERT_EQ(NxBaseLocation::ConstructDictionaryName(&db, other), 0);
  EXPECT_EQ(S(other), "/dict/x");

  // The directory beside a directory database; the process stays where it is.
  FakeDb directory(root_ + "/db/a/");
  NxString resolved;
  ASSERT_EQ(NxBaseLocation::ChangeDirForDictionary(&directory, resolved), 0);
  // The trailing slash of db/a/ does not count as a component: the result is the parent db/, not
  // db/a/.
  EXPECT_EQ(S(resolved), root_ + "/db/");
  FakeDb oneFile(root_ + "/d/my.dat");
  ASSERT_EQ(NxBaseLocation::ChangeDirForDictionary(&oneFile, resolved), 0);
  EXPECT_EQ(S(resolved), root_ + "/d/");
}

TEST_F(BaseLocationTest, PhysicalOpenModes) {
  // The 0x0010 bit of the open mode changes the result from 0x181 to 0x4001 and from 0x183 to
  // 0x4003, while 0x0800 makes no difference. Forcing read turns 0x183 into 0x181 but leaves
  // 0x4003 alone.
  struct Case {
    u16 openMode;
    u16 forceRead;
    u32 expected;
  } cases[] = {
      {0x0001, 0, 0x181}, {0x0011, 0, 0x4001}, {0x0002, 0, 0x183}, {0x0004, 0, 0x183},
      {0x0804, 0, 0x183}, {0x0014, 0, 0x4003}, {0x0002, 1, 0x181}, {0x0014, 1, 0x4003},
  };
  for (const Case& c : cases) {
    u32 mode = 0;
    EXPECT_EQ(NxBaseLocation().ComputePhysicalOpenMode(c.openMode, mode, c.forceRead), 0);
    EXPECT_EQ(mode, c.expected) << std::hex << c.openMode;
  }
}

TEST_F(BaseLocationTest, CutLastPathComponent) {
  // Both start with a marker text, which shows whether a call wrote to them.
  NxString head("h"), tail("t");
  EXPECT_EQ(NxBaseLocation::CutLastPathComponent(NxString("/"), head, tail, 0), ERR_NX_INVALID_PATH);
  // With 0 the cut is at the very last slash, so /x/y/ loses only that slash and there is no tail
  // to store.
  ASSERT_EQ(NxBaseLocation::CutLastPathComponent(NxString("/x/y/"), head, tail, 0), 0);
  EXPECT_EQ(S(head), "/x/y");
  EXPECT_EQ(S(tail), "t") << "left untouched";
  // With 1 the closing slash belongs to the last component, so the cut falls before y/.
  ASSERT_EQ(NxBaseLocation::CutLastPathComponent(NxString("/x/y/"), head, tail, 1), 0);
  EXPECT_EQ(S(head), "/x");
  EXPECT_EQ(S(tail), "y/");
  // Without any slash there is nothing to cut at.
  EXPECT_EQ(NxBaseLocation::CutLastPathComponent(NxString("abc"), head, tail, 0),
            ERR_NX_INVALID_PATH);
}

TEST_F(BaseLocationTest, MakePathCreatesTheChainAndDeletePathRemovesItToTheStop) {
  const std::string x = root_ + "/x";
  ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
  NxBaseLocation location;
  NxString existing;
  ASSERT_EQ(location.MakePath(NxString((x + "/y/z").c_str()), &existing), 0);
  // Reports the deepest directory that was there before the call, here x, since y and z were both
  // made.
  EXPECT_EQ(S(existing), x);
  EXPECT_TRUE(FileExists(x + "/y/z"));

  // The first argument is the stop, the second the path to remove.
  EXPECT_EQ(location.DeletePath(NxString((root_ + "/q").c_str()), NxString((x + "/y").c_str())),
            ERR_NX_INVALID_PATH);
  EXPECT_TRUE(FileExists(x + "/y")) << "a stop that is no ancestor removes nothing";
  // Removes z, then y, and ends at x, which itself stays.
  ASSERT_EQ(location.DeletePath(NxString(x.c_str()), NxString((x + "/y/z").c_str())), 0);
  EXPECT_FALSE(FileExists(x + "/y"));
  EXPECT_TRUE(FileExists(x));

  // A chain that cannot be made is removed again: a file blocks the last step.
  ASSERT_EQ(mkdir((x + "/y").c_str(), 0755), 0);
  WriteWholeFile(x + "/y/file", "x");
  EXPECT_EQ(location.MakePath(NxString((x + "/y/file/deeper/z").c_str()), nullptr),
            ERR_NX_INVALID_PATH);
  // The clean-up may only take back what the call made; the blocking file and its directory were
  // there before.
  EXPECT_TRUE(FileExists(x + "/y/file"));
  EXPECT_FALSE(FileExists(x + "/y/file/deeper"));

  // A one-file database makes its directory only, and cleans up as well.
  NxBaseLocation oneFile;
  oneFile.flags = NxBaseLocation::NxFILE;
  // The last component, db.dat, is the file's name, so the chain ends at g and the file itself is
  // not created.
  ASSERT_EQ(oneFile.MakePath(NxString((x + "/f/g/db.dat").c_str()), &existing), 0);
  EXPECT_TRUE(FileExists(x + "/f/g"));
  EXPECT_FALSE(FileExists(x + "/f/g/db.dat"));
}

}  // namespace
