// The database lock file: its name, its exact text, the clash rules of
// open modes, removal of the own entry, and damaged or stale files.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;

// Plays several applications that open one data file, all within this process. An Opener stands
// for one application: CreateLockFile checks its open mode against the entries already in the lock
// file and adds its own, and UnlinkLockFile takes that entry out again. The entries live in the
// file, not in the Opener, so one that is destroyed without UnlinkLockFile leaves its entry
// behind. Tests therefore unlink explicitly wherever a later step depends on a clean state. Listed
// reads the file back through the library's reader, and some tests write the file's text directly.
std::string S(const NxString& s) { return s.StrGet(); }

// One application with the data file open: its handle and root block.
struct Opener {
  // Without a logical name the data path serves as both names.
  Opener(const std::string& data, u16 mode, const std::string& logical = "")
      : db(data, logical.empty() ? data : logical), block(&db) {
    db.SetOpenMode(mode);
  }
  FakeDb db;
  // Built from the address of db, so it must stay declared after it.
  NxRootBlock block;
};

class LockFileTest : public ::testing::Test {
 protected:
  // The data file has to exist, since a missing one is answered with ERR_NX_NO_DATABASE before any
  // lock is judged. The setting turns lock files on; without it CreateLockFile answers 0 and
  // writes nothing.
  LockFileTest() : data_(dir_.File("objects.dat")), lock_(dir_.File("objects._at")) {
    WriteWholeFile(data_, "data file");
    config_.Set("", "createLockFile", "1");
  }
  // The opener is returned even when it was refused. A caller that ignores the result drops it at
  // once, which suits openers that are expected to fail.
  std::unique_ptr<Opener> Enter(u16 mode, int expected = 0, const std::string& logical = "") {
    auto opener = std::make_unique<Opener>(data_, mode, logical);
    EXPECT_EQ(opener->block.CreateLockFile(), expected) << std::hex << mode;
    return opener;
  }
  // The modes listed in the lock file, in order.
  std::string Listed() {
    NxLockFileInfo* info = nullptr;
    int rc = NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), info);
    // Takes ownership before the return code is looked at, so whatever the reader handed out is
    // freed on the error path too.
    std::unique_ptr<NxLockFileInfo> owned(info);
    if (rc < 0) return "error " + std::to_string(rc);
    std::string out;
    // Modes are joined as decimal numbers in file order, for example "17 20 17".
    for (NxLF_Apps* app = info->First(); app != nullptr; app = app->Next()) {
      if (!out.empty()) out += " ";
      out += std::to_string(app->openMode);
    }
    return out;
  }

  NxTempDir dir_;
  ConfigScope config_;
  std::string data_;
  std::string lock_;
};

// The first letter of the extension becomes an underscore, so objects.dat is locked by
// objects._at. A name without an extension gets _lf. A trailing dot counts as no extension and is
// dropped, and neither a dot in a directory name nor one that starts the file name begins an
// extension.
TEST_F(LockFileTest, LockFileNames) {
  struct Case {
    const char* data;
    const char* base;
    const char* extension;
  } cases[] = {
      {"/db/x/objects.dat", "/db/x/objects", "_at"},
      {"/db/mydb", "/db/mydb", "_lf"},
      {"/db/mydb.", "/db/mydb", "_lf"},
      {"/db.d/mydb", "/db.d/mydb", "_lf"},
      {".hidden", ".hidden", "_lf"},
  };
  for (const Case& c : cases) {
    NxString base, extension;
    EXPECT_EQ(NxRootBlock::GenLockFileName(NxString(c.data), base, extension), 0);
    EXPECT_EQ(S(base), c.base) << c.data;
    EXPECT_EQ(S(extension), c.extension) << c.data;
  }
}

TEST_F(LockFileTest, OneOpenWritesTheExactText) {
  auto reader = Enter(NxOPEN_SHARED_READ, 0, "logical");
  // Compared byte for byte, because other processes read this text. The entry line holds the
  // logical name, the physical name and the mode, 17 being NxOPEN_SHARED_READ in decimal. The
  // protocol line has five fields, the last three of them empty.
  EXPECT_EQ(ReadWholeFile(lock_),
            "# database lock file\n0xfade\n# number of apps\n1\n# names and openmode\n"
            "logical," + data_ + ",17\n# number of protocols\n1\n# protocol\n"
            "none,testhost,,,\n# end of database lock file\n");
  EXPECT_EQ(NxRootBlock::HasLockFile(NxString(data_.c_str())), 1);
}

TEST_F(LockFileTest, WithoutTheSettingNoFileIsMade) {
  // Covers the fixture's createLockFile setting while this test runs.
  ConfigScope unset;
  auto exclusive = Enter(NxOPEN_EXCLUSIVE);
  // Two exclusive opens would clash if an entry had been written; here both are expected to answer
  // 0.
  auto another = Enter(NxOPEN_EXCLUSIVE);
  EXPECT_FALSE(FileExists(lock_));
}

// Each row lets one application in and then tries a second. Plain readers get along with each
// other but not with a shared reader, in either order. One shared writer and a shared reader may
// meet in either order, while a second shared writer is refused.
TEST_F(LockFileTest, ModesThatClashAreRefused) {
  struct Case {
    u16 listed;
    u16 opener;
    int expected;
  } cases[] = {
      {NxOPEN_READ, NxOPEN_READ, 0},
      {NxOPEN_SHARED_READ, NxOPEN_READ, ERR_NXLF_DATABASE_LOCKED},
      {NxOPEN_SHARED_RW, NxOPEN_SHARED_RW, ERR_NXLF_DATABASE_LOCKED},
      {NxOPEN_SHARED_RW, NxOPEN_SHARED_READ, 0},
      {NxOPEN_SHARED_READ, NxOPEN_SHARED_RW, 0},
      {NxOPEN_READ, NxOPEN_SHARED_READ, ERR_NXLF_DATABASE_LOCKED},
      {NxOPEN_READ, NxOPEN_EXCLUSIVE, ERR_NXLF_DATABASE_LOCKED},
      {NxOPEN_SHARED_READ, NxOPEN_EXCLUSIVE_SEQUENTIAL, ERR_NXLF_DATABASE_LOCKED},
      {NxOPEN_SHARED_READ, NxOPEN_RW, ERR_NXLF_DATABASE_LOCKED},
  };
  for (const Case& c : cases) {
    auto first = Enter(c.listed);
    auto second = Enter(c.opener, c.expected);
    // An accepted opener is added behind the first, so shared write followed by shared read lists
    // "20 17". A refused one leaves just the first mode.
    EXPECT_EQ(Listed(), c.expected == 0 ? std::to_string(c.listed) + " " + std::to_string(c.opener)
                                        : std::to_string(c.listed))
        << "a refused opener changes nothing";
    // A refused opener has no entry of its own to take out.
    if (c.expected == 0) {
      EXPECT_EQ(second->block.UnlinkLockFile(), 0);
    }
    EXPECT_EQ(first->block.UnlinkLockFile(), 0);
    // Also what the next row relies on: an entry left over here would be judged against its first
    // opener.
    EXPECT_FALSE(FileExists(lock_)) << "the last one out deletes the file";
  }
}

TEST_F(LockFileTest, AnExclusiveOpenIsRefusedWhenTheFileListsNobody) {
  // A valid file with a count of 0. Its mere presence keeps an exclusive opener out, although
  // there is no entry to clash with, while a plain reader is let in and listed.
  WriteWholeFile(lock_, "# database lock file\n0xfade\n# number of apps\n0\n");
  Enter(NxOPEN_EXCLUSIVE, ERR_NXLF_DATABASE_LOCKED);
  auto reader = Enter(NxOPEN_READ);
  EXPECT_EQ(Listed(), "1");
}

TEST_F(LockFileTest, ClosingRemovesOnlyTheOwnEntryAndOldTailTextIsIgnored) {
  auto a = Enter(NxOPEN_SHARED_READ, 0, "first");
  auto b = Enter(NxOPEN_SHARED_RW, 0, "second");
  auto c = Enter(NxOPEN_SHARED_READ, 0, "third");
  // The entry in the middle is removed first, so the rewrite has to keep the ones on both sides
  // and their order.
  EXPECT_EQ(Listed(), "17 20 17");
  ASSERT_EQ(b->block.UnlinkLockFile(), 0);
  EXPECT_EQ(Listed(), "17 17");
  ASSERT_EQ(a->block.UnlinkLockFile(), 0);
  EXPECT_EQ(Listed(), "17") << "the shorter rewrite leaves old text behind its end line";
  NxLockFileInfo* info = nullptr;
  ASSERT_EQ(NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), info), 0);
  std::unique_ptr<NxLockFileInfo> owned(info);
  // The first and third openers have the same mode, so the list "17" cannot tell which of them is
  // left; the name can.
  EXPECT_EQ(S(info->First()->logicalName), "third");
  ASSERT_EQ(c->block.UnlinkLockFile(), 0);
  EXPECT_FALSE(FileExists(lock_));
}

// The reader ends a field at a blank or a comma, so this name comes back from the file as "my".
// Closing must still recognise the entry as its own, although the full name no longer matches the
// text.
TEST_F(LockFileTest, ANameWithABlankAndACommaIsStillRemovedAtClose) {
  auto odd = Enter(NxOPEN_SHARED_READ, 0, "my db,name");
  auto other = Enter(NxOPEN_SHARED_READ, 0, "other");
  ASSERT_EQ(odd->block.UnlinkLockFile(), 0);
  NxLockFileInfo* info = nullptr;
  ASSERT_EQ(NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), info), 0);
  std::unique_ptr<NxLockFileInfo> owned(info);
  ASSERT_EQ(info->Num(), 1u);
  EXPECT_EQ(S(info->First()->logicalName), "other");
}

// Every field goes through the writer and back through the reader: the
// reader gives back what the writer wrote, and a text it could not give
// back whole is written in the form it reads.
TEST_F(LockFileTest, EveryFieldReadsBackAsWritten) {
  // A line that starts with "#" is a comment to the reader, so a first field that begins with one
  // is expected back empty, while the same text further along the line is kept. Blanks and commas
  // cut a field anywhere: "my db" gives "my", and " #x" gives nothing, because the cut comes
  // before the hash.
  struct Case {
    const char* name;
    const char* written;
    const char* atLineStart;  // a logical or protocol name
    const char* inLine;       // any other field
  } cases[] = {
      {"plain", "sales", "sales", "sales"},
      {"leading hash", "#sales", "", "#sales"},
      {"only a hash", "#", "", "#"},
      {"hash inside", "sa#les", "sa#les", "sa#les"},
      {"blank", "my db", "my", "my"},
      {"comma", "a,b", "a", "a"},
      {"blank before a hash", " #x", "", ""},
      {"empty", "", "", ""},
  };
  // All cases go into one file as successive entries. A field that upset the reader would
  // therefore also shift the entries after it.
  NxLockFileInfo info;
  for (const Case& c : cases) {
    auto* app = new NxLF_Apps();
    info.Append(app);
    app->logicalName = NxString(c.written);
    app->physicalName = NxString(c.written);
    app->openMode = NxOPEN_SHARED_READ;
    auto* p = new NxLF_Protocol();
    app->AppendProtocol(p);
    p->protocolName = NxString(c.written);
    p->hostName = NxString(c.written);
    // The third field is left unset while the fifth is filled, so the empty places between them
    // must survive for the fifth to be read from the right position.
    p->fifth = NxString(c.written);
  }
  int error = 0;
  NxFileHandle out = bksopen(lock_.c_str(), MODE_RW | mode_denywr | MODE_CREATE, error);
  ASSERT_NE(out, NX_NO_FILE_HANDLE);
  ASSERT_EQ(NxRootBlock::WriteLockFileEntries(out, &info), 0);
  (void)bksclose(out);

  NxLockFileInfo* read = nullptr;
  ASSERT_EQ(NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), read), 0);
  std::unique_ptr<NxLockFileInfo> owned(read);
  // A line lost to the comment rule would already show here as a wrong number of entries.
  ASSERT_EQ(read->Num(), std::size(cases));
  NxLF_Apps* app = read->First();
  for (const Case& c : cases) {
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_EQ(S(app->logicalName), c.atLineStart) << c.name;
    EXPECT_EQ(S(app->physicalName), c.inLine) << c.name;
    EXPECT_EQ(app->openMode, NxOPEN_SHARED_READ) << c.name;
    ASSERT_EQ(app->NumProtocols(), 1u) << c.name;
    NxLF_Protocol* p = app->FirstProtocol();
    EXPECT_EQ(S(p->protocolName), c.atLineStart) << c.name;
    EXPECT_EQ(S(p->hostName), c.inLine) << c.name;
    EXPECT_EQ(S(p->third), "") << c.name;
    EXPECT_EQ(S(p->fifth), c.inLine) << c.name;
    app = app->Next();
  }
}

// A logical name that begins with "#" neither hides the entry from the
// next opener nor keeps it behind after the close.
TEST_F(LockFileTest, ANameBeginningWithAHashIsJudgedAndRemovedAsAnyOther) {
  // Written unchanged, this name would turn the whole entry line into a comment, and the mode of
  // the exclusive opener would be lost with it.
  auto exclusive = Enter(NxOPEN_EXCLUSIVE, 0, "#sales");
  EXPECT_EQ(Listed(), std::to_string(NxOPEN_EXCLUSIVE));
  ASSERT_EQ(exclusive->block.UnlinkLockFile(), 0);
  EXPECT_FALSE(FileExists(lock_));

  auto hashed = Enter(NxOPEN_SHARED_READ, 0, "#sales");
  auto other = Enter(NxOPEN_SHARED_READ, 0, "other");
  EXPECT_EQ(Listed(), "17 17");
  // Refused while the hashed entry is listed first, and nothing is added; the check after the next
  // close still finds just one entry.
  Enter(NxOPEN_EXCLUSIVE, ERR_NXLF_DATABASE_LOCKED);
  ASSERT_EQ(hashed->block.UnlinkLockFile(), 0);
  NxLockFileInfo* info = nullptr;
  ASSERT_EQ(NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), info), 0);
  std::unique_ptr<NxLockFileInfo> owned(info);
  ASSERT_EQ(info->Num(), 1u);
  EXPECT_EQ(S(info->First()->logicalName), "other");
  ASSERT_EQ(other->block.UnlinkLockFile(), 0);
  EXPECT_FALSE(FileExists(lock_));
}

// An existing but empty file is an access error, not a missing lock file. Counts that are far too
// large are refused with the same code as a wrong magic number; 4000000000 still fits an unsigned
// 32-bit number, so it is the size that must be refused.
TEST_F(LockFileTest, DamagedFilesGiveClearCodesAndAreLeftAsTheyAre) {
  struct Case {
    const char* name;
    std::string text;
    int expected;
  } cases[] = {
      {"empty", "", ERR_NXLF_NO_ACCESS},
      {"magic one off", "# database lock file\n0xfadf\n# number of apps\n0\n", ERR_NXLF_MAGIC},
      {"huge count", "# database lock file\n0xfade\n# number of apps\n4000000000\n",
       ERR_NXLF_MAGIC},
      {"huge protocol count",
       "# x\n0xfade\n# n\n1\n# names and openmode\na,b,17\n# number of protocols\n99999\n",
       ERR_NXLF_MAGIC},
  };
  for (const Case& c : cases) {
    WriteWholeFile(lock_, c.text);
    EXPECT_EQ(Listed(), "error " + std::to_string(c.expected)) << c.name;
    // The same damage is met on the way in through CreateLockFile, which must give the reader's
    // code and not replace the file with a fresh one.
    Enter(NxOPEN_SHARED_READ, c.expected);
    EXPECT_EQ(ReadWholeFile(lock_), c.text) << c.name << ": nothing is written";
  }
}

TEST_F(LockFileTest, ATruncatedEntryReadsAsEmptyFields) {
  // The text stops inside the entry line, after the comma. The entry still counts as one
  // application, its missing mode reads as 0 and it has no protocols.
  WriteWholeFile(lock_, "# database lock file\n0xfade\n# number of apps\n1\n# names and openmode\nabc,");
  EXPECT_EQ(Listed(), "0");
  NxLockFileInfo* info = nullptr;
  ASSERT_EQ(NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), info), 0);
  std::unique_ptr<NxLockFileInfo> owned(info);
  EXPECT_EQ(S(info->First()->logicalName), "abc");
  EXPECT_EQ(S(info->First()->physicalName), "");
  EXPECT_EQ(info->First()->NumProtocols(), 0u);
}

TEST_F(LockFileTest, AStaleEntryOfACrashedProcessKeepsExclusiveOpenersOutUntilDeleted) {
  {
    // The process dies without closing: its entry stays.
    auto crashed = Enter(NxOPEN_SHARED_RW, 0, "crashed");
  }
  Enter(NxOPEN_EXCLUSIVE, ERR_NXLF_DATABASE_LOCKED);
  // A shared reader is compatible with the stale shared writer, so it gets in and is listed behind
  // it.
  auto reader = Enter(NxOPEN_SHARED_READ);
  EXPECT_EQ(Listed(), "20 17");
  // Removes the whole file, including the entry of the reader above, which is still open. The
  // exclusive opener then finds nothing to clash with.
  ASSERT_EQ(NxRootBlock::DeleteLockFile(NxString(data_.c_str())), 0);
  EXPECT_EQ(NxRootBlock::HasLockFile(NxString(data_.c_str())), 0);
  auto exclusive = Enter(NxOPEN_EXCLUSIVE);
  ASSERT_EQ(exclusive->block.UnlinkLockFile(), 0);
  EXPECT_FALSE(FileExists(lock_));
}

TEST_F(LockFileTest, MissingFilesAreReported) {
  NxLockFileInfo* info = nullptr;
  // The data file exists but has no lock file, which has its own code; a missing data file is
  // reported as ERR_NX_NO_DATABASE instead.
  EXPECT_EQ(NxRootBlock::GetLockFileInfo(NxString(data_.c_str()), info), ERR_NXLF_NO_FILE);
  EXPECT_EQ(info, nullptr);
  const NxString missing(dir_.File("none.dat").c_str());
  EXPECT_EQ(NxRootBlock::GetLockFileInfo(missing, info), ERR_NX_NO_DATABASE);
  EXPECT_EQ(NxRootBlock::DeleteLockFile(missing), ERR_NX_NO_DATABASE);
  // Deleting a lock file that is not there succeeds as long as the data file exists.
  EXPECT_EQ(NxRootBlock::DeleteLockFile(NxString(data_.c_str())), 0);
  // Answers a plain 0 for a missing data file, where the other calls give an error.
  EXPECT_EQ(NxRootBlock::HasLockFile(missing), 0);
  Opener nobody(dir_.File("none.dat"), NxOPEN_READ);
  EXPECT_EQ(nobody.block.CreateLockFile(), ERR_NX_NO_DATABASE);
}

}  // namespace
