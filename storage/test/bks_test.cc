// The operating-system file layer: opens and their share locks across
// processes, the error table, growth and truncation, copies, directories,
// paths and temporary names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxosfiles.h"
#include "inc/nxerror.h"
#include "storage/sec_settings.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/log_capture.h"
#include "storage/test/storage_test_util.h"
#include "storage/test/test_config.h"

namespace {

// Tests built on this fixture run with a fault-injecting file table installed in place of the
// default one, so they can count writes and syncs, make them fail, and look for descriptors left
// open. TearDown takes the table out again before the members are destroyed, so the layer never
// keeps a pointer to a dead fault_.
class BksTest : public ::testing::Test {
 protected:
  void SetUp() override { bksSetFileTable(&fault_); }
  void TearDown() override { bksSetFileTable(nullptr); }

  NxFileHandle Open(const std::string& path, u32 mode, int& error) {
    return bksopen(path.c_str(), mode, error);
  }

  // Members are built in this order and destroyed in reverse, so the configuration exists before
  // the file table and the directory do and outlives them both.
  NxTestConfig config_;
  NxFaultFileTable fault_;
  NxTempDir dir_;
};

TEST_F(BksTest, CreateRefusesAnExistingFile) {
  std::string path = dir_.File("a");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW | MODE_CREATE, error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bksclose(fd), 0);
  // The file from the first open is still there although its handle was closed, so what refuses
  // the second create is the name on disk and not an open descriptor.
  EXPECT_EQ(Open(path, MODE_RW | MODE_CREATE, error), NX_NO_FILE_HANDLE);
  EXPECT_EQ(error, SEC_ERR_FILE_EXISTS);
}

TEST_F(BksTest, AccessCodeAboveFourOpensNothing) {
  std::string path = dir_.File("never");
  int error = 0;
  // The access code is combined with MODE_CREATE so that a check made too late would show: the
  // file would already exist, or a descriptor would still be counted as open.
  EXPECT_EQ(Open(path, 5 | MODE_CREATE, error), NX_NO_FILE_HANDLE);
  EXPECT_EQ(error, SEC_ERR_INVALID_MODE);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(fault_.OpenDescriptors(), 0);
}

TEST_F(BksTest, MissingFileIsReported) {
  int error = 0;
  EXPECT_EQ(Open(dir_.File("missing"), MODE_READ, error), NX_NO_FILE_HANDLE);
  EXPECT_EQ(error, SEC_ERR_NO_FILE);
}

TEST_F(BksTest, AccessCodesOpenAsTheyShould) {
  std::string path = dir_.File("codes");
  WriteWholeFile(path, "0123456789");
  int error = 0;
  // 4 appends: a plain write lands behind the old end.
  NxFileHandle fd = Open(path, MODE_APPEND, error);
  ASSERT_GE(fd, 0);
  // The write goes straight to the file table and gives no position, so only the append mode can
  // put it at offset 10. Ten old bytes and two new ones make the twelve that are read back.
  ASSERT_EQ(bksFileTable()->Write(static_cast<int>(fd), "ab", 2), 2);
  EXPECT_EQ(bksclose(fd), 0);
  EXPECT_EQ(ReadWholeFile(path), "0123456789ab");
  // 2 writes a fresh file.
  fd = Open(path, MODE_WRITE, error);
  ASSERT_GE(fd, 0);
  // The length is taken before anything is written, so a 0 here means that the open itself emptied
  // the twelve-byte file.
  EXPECT_EQ(bksXlen(fd, nullptr), 0);
  EXPECT_EQ(bksclose(fd), 0);
  // 1 cannot write.
  fd = Open(path, MODE_READ, error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bksXwrite(fd, 0, nullptr, "x", 1), -1);
  EXPECT_EQ(bksclose(fd), 0);
}

TEST_F(BksTest, PositionedIoAndSizesUse64BitPositions) {
  std::string path = dir_.File("big");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW | MODE_CREATE, error);
  ASSERT_GE(fd, 0);
  // A sparse byte behind 4 GiB.
  i32 high = 1;
  // Positions come in two halves, the low one by value and the high one by pointer. High 1 and low
  // 16 give offset 4294967296 + 16, and one byte there makes the size 4 GiB + 17, which the length
  // call below splits into 1 and 17.
  ASSERT_EQ(bksXwrite(fd, 16, &high, "z", 1), 1);
  i32 size_high = 0;
  EXPECT_EQ(bksXlen(fd, &size_high), 17);
  EXPECT_EQ(size_high, 1);
  char byte = 0;
  EXPECT_EQ(bksXread(fd, 16, &high, &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
  i32 pos_high = 1;
  // With a pointer for the high half, the return value is just the low half, 8, and the high half
  // comes back through the pointer.
  EXPECT_EQ(bksXpos(fd, 8, &pos_high, POS_BEG), 8);
  EXPECT_EQ(pos_high, 1);
  // With a null pointer there is nowhere to put the high half, so the return value carries the
  // whole position: 4294967296 + 8. Moving by 0 from the current place only asks for the position.
  EXPECT_EQ(bksXpos(fd, 0, nullptr, POS_CUR), (i64{1} << 32) + 8);
  EXPECT_EQ(bksTruncate(fd, 0, 0), 0);
  EXPECT_EQ(bksclose(fd), 0);
}

// One row of the error table: an errno value and the library code that BsErr must turn it into.
// Several numbers may share one code, so the mapping cannot be reversed.
struct ErrnoCase {
  int number;
  int code;
};

TEST(BsErrTable, MapsEveryListedNumber) {
  const ErrnoCase cases[] = {
      {ENOENT, SEC_ERR_NO_FILE},        {EIO, SEC_ERR_ACCESS},
      {EAGAIN, SEC_ERR_ACCESS},         {EACCES, SEC_ERR_ACCESS},
      {ENOLCK, SEC_ERR_ACCESS},         {ENXIO, SEC_ERR_NO_DEVICE},
      {ENODEV, SEC_ERR_NO_DEVICE},      {EBADF, SEC_ERR_BAD_HANDLE},
      {EEXIST, SEC_ERR_FILE_EXISTS},    {ENOTDIR, SEC_ERR_NOT_DIRECTORY},
      {EINVAL, SEC_ERR_INVALID_ARGUMENT}, {EMFILE, SEC_ERR_TOO_MANY_FILES},
      {EFBIG, SEC_ERR_DISK_FULL},       {ENOSPC, SEC_ERR_DISK_FULL},
      {EDQUOT, SEC_ERR_DISK_FULL},      {ESPIPE, SEC_ERR_END_OF_FILE},
      {ENOTEMPTY, SEC_ERR_DIRECTORY_NOT_EMPTY},
  };
  for (const ErrnoCase& c : cases) {
    // BsErr takes its input from the global errno, so the number is set right before the call.
    // Anything in between that touches errno could change the result.
    errno = c.number;
    // Zero is none of the listed numbers, so a call that left raw unwritten would fail the second
    // check.
    unsigned raw = 0;
    EXPECT_EQ(BsErr(&raw), c.code) << "errno " << c.number;
    EXPECT_EQ(raw, static_cast<unsigned>(c.number));
  }
}

TEST(BsErrTable, UnlistedNumberIsLoggedOnceAndComesBackNegated) {
  NxLogCapture log;
  errno = EOPNOTSUPP;  // 95
  // A number without a row comes back as its own negative, here -95, so it stays distinguishable.
  // A null pointer for the raw number is accepted.
  EXPECT_EQ(BsErr(nullptr), -EOPNOTSUPP);
  EXPECT_EQ(log.Count("SEC: unhandled error 0x5f (95)"), 1);
  errno = ENOENT;
  EXPECT_EQ(BsErr(nullptr), SEC_ERR_NO_FILE);
  // The shorter text matches a log line for any number. The count is still 1, so the listed ENOENT
  // in between added no line.
  EXPECT_EQ(log.Count("SEC: unhandled error"), 1);
}

// A caller asks BsErr after something has failed. If errno is 0 at that point, passing the 0 on
// would read as success, so the general access error is returned instead.
TEST(BsErrTable, NoErrorNumberIsStillAFailure) {
  errno = 0;
  EXPECT_EQ(BsErr(nullptr), SEC_ERR_ACCESS);
}

TEST_F(BksTest, GrowWithoutInitialisationWritesOneByte) {
  std::string path = dir_.File("grow");
  WriteWholeFile(path, "abc");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW, error);
  ASSERT_GE(fd, 0);
  // The count before the calls is the baseline; the checks below look at the difference only.
  int writes = fault_.Writes(path);
  // Equal length (3) and shorter length (2) are both answered with a code of their own and without
  // a write. This call never shrinks a file.
  EXPECT_EQ(bksXchsize(fd, 3, nullptr, 0), SEC_ERR_ALREADY_LONG_ENOUGH);
  EXPECT_EQ(bksXchsize(fd, 2, nullptr, 0), SEC_ERR_ALREADY_LONG_ENOUGH);
  EXPECT_EQ(fault_.Writes(path), writes);
  // One write past the old end is enough to reach length 100, because the file system reads the
  // skipped range as zeros. That gives 100 - 3 = 97 zero bytes behind "abc".
  EXPECT_EQ(bksXchsize(fd, 100, nullptr, 0), 0);
  EXPECT_EQ(fault_.Writes(path), writes + 1);
  EXPECT_EQ(bksclose(fd), 0);
  EXPECT_EQ(ReadWholeFile(path), "abc" + std::string(97, '\0'));
}

TEST_F(BksTest, GrowWithInitialisationFillsWithX) {
  std::string path = dir_.File("fill");
  WriteWholeFile(path, "abc");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW, error);
  ASSERT_GE(fd, 0);
  // The sum is 65,549, of which 65,546 bytes are new: one full chunk of 65,536 and a remainder of
  // 10. A length without a remainder would not show that the last, partial chunk is written.
  const u32 length = 3 + 65536 + 10;
  EXPECT_EQ(bksXchsize(fd, length, nullptr, 1), 0);
  EXPECT_EQ(bksclose(fd), 0);
  EXPECT_EQ(ReadWholeFile(path), "abc" + std::string(length - 3, 'X'));
  // Two chunks: one of 65,536 bytes and the rest.
  int writes = 0;
  for (const auto& e : fault_.Events()) {
    if (e.op == NxFaultFileTable::Op::kWrite && e.path == path) ++writes;
  }
  EXPECT_EQ(writes, 2);
}

TEST_F(BksTest, GrowIntoAFullDiskFails) {
  std::string path = dir_.File("full");
  WriteWholeFile(path, "abc");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW, error);
  ASSERT_GE(fd, 0);
  fault_.SetDiskFull(true);
  // The call itself says only -1. The reason is left in errno, so BsErr has to be asked before any
  // other call can overwrite it.
  EXPECT_EQ(bksXchsize(fd, 1000, nullptr, 1), -1);
  EXPECT_EQ(BsErr(nullptr), SEC_ERR_DISK_FULL);
  bksFreeDiskSpaceInfo info = {};
  EXPECT_EQ(bksGetFreeDiskSpace(dir_.path().c_str(), &info), 0);
  // The sizes are split into two halves. Their OR is 0 only if both are 0, so this means no space
  // at all, while the line below needs just one nonzero half.
  EXPECT_EQ(info.availableLow | info.availableHigh, 0u);
  EXPECT_NE(info.totalLow | info.totalHigh, 0u);
  fault_.SetDiskFull(false);
  EXPECT_EQ(bksclose(fd), 0);
  // The failed growth leaves the file at its old length and content, with no partly filled tail.
  EXPECT_EQ(ReadWholeFile(path), "abc");
}

TEST_F(BksTest, TruncateBeyondTheEndIsRefused) {
  std::string path = dir_.File("cut");
  WriteWholeFile(path, "0123456789");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW, error);
  ASSERT_GE(fd, 0);
  // The file has 10 bytes, so 11 is one too many. The next call passes 0 as the low half and 1 as
  // the high half, which is 4 GiB; a check that looked at the low half alone would take it for 0
  // and empty the file.
  EXPECT_EQ(bksTruncate(fd, 11, 0), SEC_ERR_TRUNCATE_BEYOND_END);
  EXPECT_EQ(bksTruncate(fd, 0, 1), SEC_ERR_TRUNCATE_BEYOND_END);
  EXPECT_EQ(bksTruncate(fd, 4, 0), 0);
  EXPECT_EQ(bksclose(fd), 0);
  EXPECT_EQ(ReadWholeFile(path), "0123");
}

// Counts which of the two sync calls arrive.
class SyncCounter : public NxOsFileTable {
 public:
  // Counts first and then forwards, so the real sync still takes place and a failing one is
  // counted too.
  int Fsync(int fd) override {
    ++full;
    return NxOsFileTable::Fsync(fd);
  }
  int Fdatasync(int fd) override {
    ++data;
    return NxOsFileTable::Fdatasync(fd);
  }
  int full = 0;
  int data = 0;
};

TEST(BksSync, UseFDataSyncChoosesTheCall) {
  NxTempDir dir;
  std::string path = dir.File("s");
  WriteWholeFile(path, "x");
  // Three rounds: the setting left alone, switched on and switched off. The empty entry makes the
  // round skip the Set call below, which tests the default.
  for (const char* setting : {"", "true", "false"}) {
    NxTestConfig config;
    if (*setting != '\0') config.Set("", "useFDataSync", setting);
    SyncCounter counter;
    bksSetFileTable(&counter);
    int error = 0;
    NxFileHandle fd = bksopen(path.c_str(), MODE_RW, error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bksSyncBuf(fd), 0);
    EXPECT_EQ(bksSyncBufOfFile(fd, path.c_str(), MODE_RW), 0);
    EXPECT_EQ(bksclose(fd), 0);
    // The counter lives for one round only, so the layer must let go of it before the closing
    // brace. The counts can still be read afterwards.
    bksSetFileTable(nullptr);
    bool data_only = std::string(setting) != "false";  // default: data only
    // Two sync calls were made above, one by handle and one that also gets path and mode. Both
    // must follow the setting, so one counter shows 2 and the other 0.
    EXPECT_EQ(counter.data, data_only ? 2 : 0) << setting;
    EXPECT_EQ(counter.full, data_only ? 0 : 2) << setting;
  }
}

TEST_F(BksTest, FailedSyncIsReported) {
  std::string path = dir_.File("sync");
  WriteWholeFile(path, "x");
  int error = 0;
  NxFileHandle fd = Open(path, MODE_RW, error);
  ASSERT_GE(fd, 0);
  // Arms a single failure for the next sync, counted from this call and not from the start of the
  // test. The failure is used up when it strikes, which is why the third sync below succeeds
  // without any reset.
  fault_.FailNthSync(1, EIO);
  EXPECT_EQ(bksSyncBuf(fd), SEC_ERR_ACCESS);
  fault_.FailNthSync(1, ENOSPC);
  EXPECT_EQ(bksSyncBufOfFile(fd, path.c_str(), MODE_RW), SEC_ERR_DISK_FULL);
  EXPECT_EQ(bksSyncBuf(fd), 0);
  EXPECT_EQ(bksclose(fd), 0);
}

TEST_F(BksTest, CopySyncsTheCopyAndItsDirectory) {
  std::string from = dir_.File("source");
  // A name that a copy program would take for an option.
  std::string to = dir_.File("-copy");
  WriteWholeFile(from, std::string(5000, 'q'));
  EXPECT_EQ(bkscopy(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(to), std::string(5000, 'q'));
  EXPECT_GE(fault_.Syncs(to), 1);
  // Syncing the file secures its content, but the new name is an entry in the directory. Without a
  // sync of the directory a crash could lose the name even though the data had been written.
  EXPECT_GE(fault_.DirectorySyncs(dir_.path()), 1);
  EXPECT_NE(bkscopy(dir_.File("missing").c_str(), to.c_str()), 0);
}

TEST_F(BksTest, CopyWhoseSyncFailsIsNoSuccess) {
  std::string from = dir_.File("source");
  std::string to = dir_.File("copy");
  WriteWholeFile(from, "data");
  // The bytes themselves are copied without trouble; only making them durable fails. The copy must
  // hand that error on, since its caller would otherwise rely on data that may not survive a
  // crash.
  fault_.FailNthSync(1, EIO);
  EXPECT_EQ(bkscopy(from.c_str(), to.c_str()), SEC_ERR_ACCESS);
}

TEST_F(BksTest, DirectoriesAndEntries) {
  std::string sub = dir_.File("sub");
  EXPECT_EQ(bksmkdir(sub.c_str()), 0);
  EXPECT_EQ(bksmkdir(sub.c_str()), SEC_ERR_FILE_EXISTS);
  EXPECT_TRUE(bksisdir(sub.c_str()));
  WriteWholeFile(sub + "/one", "1");
  WriteWholeFile(sub + "/two", "2");
  EXPECT_FALSE(bksisdir((sub + "/one").c_str()));
  // The directory still holds two files here. Removal is refused and leaves them alone, as the
  // access check on the next line confirms.
  EXPECT_EQ(bksrmdir(sub.c_str()), SEC_ERR_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(bksaccess((sub + "/one").c_str(), 0), 0);
  EXPECT_EQ(bksaccess((sub + "/three").c_str(), 0), SEC_ERR_NO_FILE);
  // After the rename the old name is gone and the new one exists, so the first delete below fails
  // and the second succeeds. Both files have to go before the directory can be removed.
  EXPECT_EQ(bksrename((sub + "/two").c_str(), (sub + "/three").c_str()), 0);
  EXPECT_EQ(bksdelet((sub + "/two").c_str()), SEC_ERR_NO_FILE);
  EXPECT_EQ(bksdelet((sub + "/three").c_str()), 0);
  EXPECT_EQ(bksdelet((sub + "/one").c_str()), 0);
  EXPECT_EQ(bksrmdir(sub.c_str()), 0);
  EXPECT_EQ(bksrmdir(sub.c_str()), SEC_ERR_NO_FILE);
}

// The kind of a path by one query: what the opens decide between a missing
// database, a directory database and a one-file database, and between
// making, using or refusing a log directory. Links are followed: a
// directory reached through one is a directory.
TEST_F(BksTest, PathKindsFollowLinksAndTreatTheUnreachableAsMissing) {
  const std::string sub = dir_.File("sub");
  const std::string file = dir_.File("file");
  ASSERT_EQ(bksmkdir(sub.c_str()), 0);
  WriteWholeFile(file, "x");
  ASSERT_EQ(symlink(sub.c_str(), dir_.File("to-sub").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), dir_.File("to-file").c_str()), 0);
  // A symbolic link can be made without its target existing. Because queries follow links, this
  // one counts as missing although the link itself is there.
  ASSERT_EQ(symlink(dir_.File("gone").c_str(), dir_.File("dangling").c_str()), 0);
  const struct {
    std::string path;
    BksPathKind kind;
  } cases[] = {
      {sub, BksPathKind::kDirectory},
      {sub + "/", BksPathKind::kDirectory},
      {dir_.File("to-sub"), BksPathKind::kDirectory},
      {file, BksPathKind::kOther},
      {dir_.File("to-file"), BksPathKind::kOther},
      {dir_.File("absent"), BksPathKind::kMissing},
      {dir_.File("dangling"), BksPathKind::kMissing},
      {file + "/below", BksPathKind::kMissing},  // a file is no directory to look in
      {"", BksPathKind::kMissing},
  };
  // Three functions are asked about the same path and must agree: bksisdir is true for a directory
  // alone, and bksaccess succeeds for anything that is not missing.
  for (const auto& c : cases) {
    EXPECT_EQ(bkspathkind(c.path.c_str()), c.kind) << c.path;
    EXPECT_EQ(bksisdir(c.path.c_str()), c.kind == BksPathKind::kDirectory) << c.path;
    EXPECT_EQ(bksaccess(c.path.c_str(), 0) == 0, c.kind != BksPathKind::kMissing) << c.path;
  }
  // Null stands outside the table because the rows hold std::string, which cannot be built from a
  // null pointer.
  EXPECT_EQ(bkspathkind(nullptr), BksPathKind::kMissing);
}

// Records the names it is handed and gives the same fixed answer for each. The set makes the
// comparison independent of the order in which the system lists a directory.
class Collector : public NxFileEnumerator {
 public:
  explicit Collector(int answer) : answer_(answer) {}
  int HandleFile(const char* name) override {
    names.insert(name);
    return answer_;
  }
  std::set<std::string> names;

 private:
  int answer_;
};

TEST_F(BksTest, EnumerateVisitsEveryEntry) {
  WriteWholeFile(dir_.File("a"), "");
  WriteWholeFile(dir_.File("b"), "");
  Collector seven(7);
  // The handler's answer 7 becomes the result, yet all four names arrive, so a nonzero answer does
  // not end the walk. The dot entries are passed on too, and a handler that deletes or descends
  // must skip them itself.
  EXPECT_EQ(seven.Enumerate(dir_.path().c_str()), 7);
  EXPECT_EQ(seven.names, (std::set<std::string>{".", "..", "a", "b"}));
  Collector minus_one(-1);
  // An answer of -1 does not come through as the result: the enumeration reports 0.
  EXPECT_EQ(minus_one.Enumerate(dir_.path().c_str()), 0);
  EXPECT_EQ(minus_one.Enumerate(dir_.File("a").c_str()), SEC_ERR_NOT_DIRECTORY);
  EXPECT_EQ(minus_one.Enumerate(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // A missing directory counts as one without entries and gives 0, whereas a plain file in its
  // place is an error.
  EXPECT_EQ(bksenumerate(dir_.File("none").c_str(), &minus_one), 0);
}

TEST_F(BksTest, TemporaryNamesSkipExistingOnesAndAdvance) {
  std::string pattern = dir_.File("tmpXXXXXX");
  std::string first = pattern;
  // The name is written over the X characters in the caller's buffer. Each call therefore gets its
  // own copy of the pattern, which must be writable.
  ASSERT_NE(bkstmpname(first.data()), nullptr);
  // The last six characters are hexadecimal digits. If the first name ends in 00000a, the second
  // must end in 00000b.
  unsigned number = std::stoul(first.substr(first.size() - 6), nullptr, 16);
  // The counter moves on although nothing was created.
  std::string second = pattern;
  ASSERT_NE(bkstmpname(second.data()), nullptr);
  EXPECT_EQ(std::stoul(second.substr(second.size() - 6), nullptr, 16), number + 1);
  // An existing candidate is skipped.
  char next[16];
  // Builds the name the counter would reach next, with the same six padded lower-case digits. A
  // different spelling would name another file and nothing would be skipped. With number + 2
  // taken, the third call has to land on number + 3.
  std::snprintf(next, sizeof next, "%06x", number + 2);
  WriteWholeFile(dir_.File(std::string("tmp") + next), "");
  std::string third = pattern;
  ASSERT_NE(bkstmpname(third.data()), nullptr);
  EXPECT_EQ(std::stoul(third.substr(third.size() - 6), nullptr, 16), number + 3);
  // Without a template: "TF" and six digits, kept by the library.
  const char* own = bkstmpname(nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own).substr(0, 2), "TF");
  EXPECT_EQ(std::strlen(own), 8u);
  // Too few X: no digits are written.
  std::string short_pattern = dir_.File("tXX");
  EXPECT_EQ(bkstmpname(short_pattern.data()), nullptr);
}

// A path and the parts expected from it. In the rows below, directory, base and extension joined
// together give the path again, so splitting loses no character: the slash stays with the
// directory and the dot with the extension.
struct SplitCase {
  const char* path;
  const char* directory;
  const char* base;
  const char* extension;
};

TEST(BksPaths, SplitPath) {
  const SplitCase cases[] = {
      {"/db/data/base.nxd", "/db/data/", "base", ".nxd"},
      {"base.tar.gz", "", "base.tar", ".gz"},
      {"/db/dir.d/base", "/db/dir.d/", "base", ""},
      {"/db/base.", "/db/", "base.", ""},
      {"/", "/", "", ""},
      {"", "", "", ""},
      {".hidden", "", "", ".hidden"},
  };
  // The extension starts at the last dot of the last component. A dot in a directory name does not
  // count, a dot at the very end stays with the base, and a name that only begins with a dot is
  // all extension.
  for (const SplitCase& c : cases) {
    // Filled with a mark beforehand, so the check for an empty drive fails if the function leaves
    // the buffer untouched.
    char drive[NX_MAX_PATH] = "?";
    char directory[NX_MAX_PATH];
    char base[NX_MAX_PATH];
    char extension[NX_MAX_PATH];
    bkssplitpath(c.path, drive, directory, base, extension);
    EXPECT_STREQ(drive, "") << c.path;
    EXPECT_STREQ(directory, c.directory) << c.path;
    EXPECT_STREQ(base, c.base) << c.path;
    EXPECT_STREQ(extension, c.extension) << c.path;
  }
  bkssplitpath("/a/b.c", nullptr, nullptr, nullptr, nullptr);  // every part optional
}

TEST(BksPaths, MakePathAndDerivedNames) {
  char out[NX_MAX_PATH];
  // The slash behind the directory and the dot before the extension are added only where they are
  // absent: "/db" and "/db/" give the same path, as do "nxd" and ".nxd". Empty or null parts add
  // nothing.
  EXPECT_STREQ(bksmkpath(out, nullptr, "/db", "base", "nxd"), "/db/base.nxd");
  EXPECT_STREQ(bksmkpath(out, "", "/db/", "base", ".nxd"), "/db/base.nxd");
  EXPECT_STREQ(bksmkpath(out, "c", "db", "base", ""), "c:db/base");
  EXPECT_STREQ(bksmkpath(out, nullptr, nullptr, "base", nullptr), "base");
  EXPECT_STREQ(bksCalculateBaseFileName("/x/y/base.nxd", out), "base.nxd");
  // Takes the file name from the first path and the directory from the second, so a log recorded
  // under an old place is looked for beside the database. If the database path has no directory,
  // the bare name is the result.
  EXPECT_STREQ(bksCalculatePhysicalFileName("/old/place/log.nxr", "/db/data.nxd", out),
               "/db/log.nxr");
  EXPECT_STREQ(bksCalculatePhysicalFileName("log.nxr", "data.nxd", out), "log.nxr");
  EXPECT_TRUE(bksIsAbsolutePath("/a"));
  EXPECT_FALSE(bksIsAbsolutePath("a"));
  EXPECT_FALSE(bksIsAbsolutePath(nullptr));
}

TEST(BksMisc, FixedAnswers) {
  EXPECT_EQ(bksBeginSystemTransaction(), 0);
  EXPECT_EQ(bksCommitSystemTransaction(), 0);
  EXPECT_EQ(bksAbortSystemTransaction(), 0);
  EXPECT_EQ(bksNeedsFlush(), 1);
  EXPECT_EQ(NxLoadDebugger(0), ERR_NX_NOT_IMPL);
  EXPECT_EQ(bksFileHandle(stderr), 2);
}

// Share locks across processes. The child opens with the first mode and
// holds the file; the parent then opens with the second.
struct ShareMode {
  const char* name;
  u32 mode;
};

// The position in this list is both the row and the column in kShareConflicts, and
// OpensOfOneProcessNeverConflict picks "shared RW" by its index 4. Inserting or reordering modes
// means changing those as well.
const ShareMode kShareModes[] = {
    {"denywr RW", mode_denywr | MODE_RW}, {"denywr R", mode_denywr | MODE_READ},
    {"denyno RW", mode_denyno | MODE_RW}, {"denyno R", mode_denyno | MODE_READ},
    {"shared RW", MODE_SHARED | MODE_RW}, {"shared R", MODE_SHARED | MODE_READ},
    {"denywr W", mode_denywr | MODE_WRITE}, {"denyno W", mode_denyno | MODE_WRITE},
    {"shared W", MODE_SHARED | MODE_WRITE},
};
// Sizes the matrix in both directions. A mode added without its row and column still compiles, and
// the absent entries become 0, which means that no conflict is expected.
constexpr int kShareModeCount = sizeof kShareModes / sizeof kShareModes[0];

// 1: the second open fails with SEC_ERR_ACCESS. Rows: the holder. A
// write-only open locks as a read-write one does.
const int kShareConflicts[kShareModeCount][kShareModeCount] = {
    {1, 1, 0, 0, 1, 1, 1, 0, 1},  // denywr RW
    {1, 0, 0, 0, 1, 0, 1, 0, 1},  // denywr R
    {0, 0, 0, 0, 1, 0, 0, 0, 1},  // denyno RW
    {0, 0, 0, 0, 1, 0, 0, 0, 1},  // denyno R
    {1, 1, 1, 1, 1, 1, 1, 1, 1},  // shared RW
    {1, 0, 0, 0, 1, 0, 1, 0, 1},  // shared R
    {1, 1, 0, 0, 1, 1, 1, 0, 1},  // denywr W
    {0, 0, 0, 0, 1, 0, 0, 0, 1},  // denyno W
    {1, 1, 1, 1, 1, 1, 1, 1, 1},  // shared W
};

// Runs in the child process. The handle is deliberately not closed, since the locks have to last
// until the child ends. The result becomes the child's status: 0 if the open succeeded, 1 if it
// was refused.
int HoldOpen(const std::string& path, u32 mode) {
  int error = 0;
  return bksopen(path.c_str(), mode, error) >= 0 ? 0 : 1;
}

// The matrix fits locks on two bytes. Deny-none reads byte 1; deny-write reads both bytes to read,
// and writes byte 0 and reads byte 1 to write; shared reads both to read and writes both to write.
// Two processes conflict where one writes a byte that the other reads or writes. So deny-write RW
// and deny-none R coexist, both reading byte 1, while deny-write RW and deny-write R clash on byte
// 0.
TEST(BksShareLocks, MatrixAcrossProcesses) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("shared");
  WriteWholeFile(path, "content");
  for (int holder = 0; holder < kShareModeCount; ++holder) {
    NxHolderChild child([&] { return HoldOpen(path, kShareModes[holder].mode); });
    ASSERT_EQ(child.status(), 0) << kShareModes[holder].name;
    for (int prober = 0; prober < kShareModeCount; ++prober) {
      int error = 0;
      NxFileHandle fd = bksopen(path.c_str(), kShareModes[prober].mode, error);
      if (fd >= 0) {
        // Closing before the next round matters: a lock left with the parent would refuse the next
        // child its open, and the failure would show up under the wrong holder.
        EXPECT_EQ(bksclose(fd), 0);
      }
      EXPECT_EQ(error, kShareConflicts[holder][prober] ? SEC_ERR_ACCESS : 0)
          << kShareModes[holder].name << " then " << kShareModes[prober].name;
    }
    EXPECT_EQ(child.Release(), 0);
  }
}

TEST(BksShareLocks, DisabledProtectionTakesNoLocks) {
  NxTestConfig config;
  // Set before the child is started, so that both processes run without locks. Two shared
  // read-write opens are otherwise refused, as the matrix says.
  config.Set("", "disableFileSharingProtection", "true");
  NxTempDir dir;
  std::string path = dir.File("free");
  WriteWholeFile(path, "content");
  NxHolderChild child([&] { return HoldOpen(path, MODE_SHARED | MODE_RW); });
  ASSERT_EQ(child.status(), 0);
  int error = 0;
  NxFileHandle fd = bksopen(path.c_str(), MODE_SHARED | MODE_RW, error);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(error, 0);
  if (fd >= 0) {
    EXPECT_EQ(bksclose(fd), 0);
  }
  EXPECT_EQ(child.Release(), 0);
}

TEST(BksShareLocks, ClosingASecondDescriptorKeepsTheLock) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("held");
  WriteWholeFile(path, "content");
  // POSIX record locks vanish as soon as a process closes any descriptor of the file. The child
  // closes two readers while its writer stays open, and the parent's open below then shows whether
  // the writer's lock is still in force.
  NxHolderChild child([&] {
    int error = 0;
    NxFileHandle writer = bksopen(path.c_str(), mode_denywr | MODE_RW, error);
    NxFileHandle reader = bksopen(path.c_str(), mode_denyno | MODE_READ, error);
    NxFileHandle other = bksopen(path.c_str(), mode_denyno | MODE_READ, error);
    if (writer < 0 || reader < 0 || other < 0) return 1;
    return bksclose(reader) == 0 && bksclose(other) == 0 ? 0 : 1;
  });
  ASSERT_EQ(child.status(), 0);
  int error = 0;
  EXPECT_EQ(bksopen(path.c_str(), mode_denywr | MODE_RW, error), NX_NO_FILE_HANDLE);
  EXPECT_EQ(error, SEC_ERR_ACCESS);
  EXPECT_EQ(child.Release(), 0);
}

TEST(BksShareLocks, LockedOutWriteOnlyOpenTruncatesNothing) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("precious");
  WriteWholeFile(path, "committed data");
  NxHolderChild child([&] { return HoldOpen(path, MODE_SHARED | MODE_RW); });
  ASSERT_EQ(child.status(), 0);
  int error = 0;
  EXPECT_EQ(bksopen(path.c_str(), MODE_WRITE, error), NX_NO_FILE_HANDLE);
  EXPECT_EQ(error, SEC_ERR_ACCESS);
  // The content survives only if the file is emptied after the lock has been won. Truncating as
  // part of the system open would destroy the holder's data before the refusal.
  EXPECT_EQ(ReadWholeFile(path), "committed data");
  EXPECT_EQ(child.Release(), 0);
}

TEST(BksShareLocks, EveryPairOfOpensInOneProcessSucceeds) {
  // Every access code with every share mode, both in either order: the
  // locks of one process never conflict, whatever the two opens may read
  // or write.
  std::vector<u32> modes;
  // Five access codes and five share modes make 25 modes, hence 625 ordered pairs. Both handles
  // are closed after each pair, so no lock carries over into the next one.
  for (u32 access : {0u, 1u, 2u, 3u, 4u}) {
    for (u32 share : {0x00u, 0x10u, 0x20u, 0x30u, 0x40u}) modes.push_back(access | share);
  }
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("pairs");
  WriteWholeFile(path, "content");
  for (u32 first : modes) {
    for (u32 second : modes) {
      int error = 0;
      NxFileHandle a = bksopen(path.c_str(), first, error);
      EXPECT_EQ(error, 0) << std::hex << "0x" << first << " alone";
      NxFileHandle b = bksopen(path.c_str(), second, error);
      EXPECT_EQ(error, 0) << std::hex << "0x" << first << " then 0x" << second;
      if (b >= 0) {
        EXPECT_EQ(bksclose(b), 0);
      }
      if (a >= 0) {
        EXPECT_EQ(bksclose(a), 0);
      }
    }
  }
}

// A stronger need that another process refuses leaves the locks the
// process held before as they were, on both bytes.
TEST(BksShareLocks, ARefusedUpgradeKeepsTheLocksHeldBefore) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("upgrade");
  WriteWholeFile(path, "content");
  int error = 0;
  NxFileHandle reader = bksopen(path.c_str(), mode_denywr | MODE_READ, error);  // reads both bytes
  ASSERT_GE(reader, 0);
  {
    // This child holds a read lock on byte 1, which is compatible with the parent's reader but
    // blocks any write lock on that byte. The inner block ends the child before the later ones
    // start.
    NxHolderChild byteOne([&] { return HoldOpen(path, mode_denyno | MODE_READ); });
    ASSERT_EQ(byteOne.status(), 0);
    // Wants both bytes written: byte 1 is the other process's to read.
    EXPECT_EQ(bksopen(path.c_str(), MODE_SHARED | MODE_RW, error), NX_NO_FILE_HANDLE);
    EXPECT_EQ(error, SEC_ERR_ACCESS);
    EXPECT_EQ(byteOne.Release(), 0);
  }
  // Byte 0 is still read-locked: a deny-write writer stays out, a reader
  // that denies nothing gets in.
  NxHolderChild writer([&] { return HoldOpen(path, mode_denywr | MODE_RW); });
  // A status of 1 is the expected refusal. Had the failed upgrade dropped or weakened the parent's
  // lock on byte 0, the child's open would have succeeded.
  EXPECT_EQ(writer.status(), 1);
  EXPECT_EQ(writer.Release(), 0);
  NxHolderChild sharer([&] { return HoldOpen(path, mode_denyno | MODE_READ); });
  EXPECT_EQ(sharer.status(), 0);
  EXPECT_EQ(sharer.Release(), 0);
  EXPECT_EQ(bksclose(reader), 0);
  // This mode needs both bytes for itself, so its success shows that nothing is left over from the
  // reader or from the refused open.
  NxHolderChild after([&] { return HoldOpen(path, MODE_SHARED | MODE_RW); });
  EXPECT_EQ(after.status(), 0);
  EXPECT_EQ(after.Release(), 0);
}

// A file table that renames another file over a path right after its first
// open, between an open and the open of the description for its locks.
class RenameAfterOpenTable : public NxOsFileTable {
 public:
  RenameAfterOpenTable(std::string path, std::string replacement)
      : path_(std::move(path)), replacement_(std::move(replacement)) {}
  int Open(const char* path, int flags, mode_t permissions) override {
    int fd = NxOsFileTable::Open(path, flags, permissions);
    // Acts on the first successful open of exactly this path. The flag is needed because the
    // replacement is gone after one rename; a second try would fail and turn a later open into an
    // error.
    if (fd >= 0 && !renamed_ && path_ == path) {
      renamed_ = true;
      if (::rename(replacement_.c_str(), path) != 0) return -1;
    }
    return fd;
  }

 private:
  std::string path_;
  std::string replacement_;
  bool renamed_ = false;
};

// The locks belong to the file the open opened, also when another file
// took its name meanwhile: that file stays free.
TEST(BksShareLocks, TheLocksStayWithTheOpenedFileWhenAnotherTakesItsName) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("base");
  std::string link = dir.File("base.link");  // the opened file's other name
  std::string replacement = dir.File("newcomer");
  WriteWholeFile(path, "opened");
  WriteWholeFile(replacement, "newcomer");
  // After the swap the old path leads to the newcomer. This hard link is then the way for another
  // process to reach the file that was really opened.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  RenameAfterOpenTable table(path, replacement);
  bksSetFileTable(&table);
  int error = 0;
  NxFileHandle fd = bksopen(path.c_str(), MODE_SHARED | MODE_RW, error);
  bksSetFileTable(nullptr);
  ASSERT_GE(fd, 0);
  // Makes sure that the swap took place; otherwise the checks below would pass without testing
  // anything.
  ASSERT_EQ(ReadWholeFile(path), "newcomer");
  NxHolderChild opened([&] { return HoldOpen(link, MODE_SHARED | MODE_READ); });
  EXPECT_EQ(opened.status(), 1);  // held exclusively by this process
  EXPECT_EQ(opened.Release(), 0);
  NxHolderChild newcomer([&] { return HoldOpen(path, MODE_SHARED | MODE_RW); });
  EXPECT_EQ(newcomer.status(), 0);  // never opened here
  EXPECT_EQ(newcomer.Release(), 0);
  EXPECT_EQ(bksclose(fd), 0);
}

TEST(BksShareLocks, OpensOfOneProcessNeverConflict) {
  NxTestConfig config;
  NxTempDir dir;
  std::string path = dir.File("mine");
  WriteWholeFile(path, "content");
  std::vector<NxFileHandle> handles;
  for (const ShareMode& m : kShareModes) {
    int error = 0;
    NxFileHandle fd = bksopen(path.c_str(), m.mode, error);
    EXPECT_GE(fd, 0) << m.name;
    EXPECT_EQ(error, 0) << m.name;
    // Stored even if the open failed, so that an index into handles stays an index into
    // kShareModes.
    handles.push_back(fd);
  }
  // The locks of the one left open keep another process out.
  const size_t kept = 4;  // shared RW
  // Eight closes of the same file, before and after the kept handle was opened, must not release
  // the lock that the kept one needs.
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i != kept) {
      EXPECT_EQ(bksclose(handles[i]), 0);
    }
  }
  NxHolderChild child([&] { return HoldOpen(path, MODE_SHARED | MODE_READ); });
  EXPECT_EQ(child.status(), 1);
  EXPECT_EQ(child.Release(), 0);
  EXPECT_EQ(bksclose(handles[kept]), 0);
  // Once the last handle is closed the process holds nothing more, and even the most demanding
  // mode succeeds elsewhere.
  NxHolderChild after([&] { return HoldOpen(path, MODE_SHARED | MODE_RW); });
  EXPECT_EQ(after.status(), 0);
  EXPECT_EQ(after.Release(), 0);
}

}  // namespace
