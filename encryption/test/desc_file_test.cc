// The encryption description file: its stored bytes, the reader's answers
// to every way a file can be cut or damaged, and a writer that leaves a
// whole file or none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "encryption/desc_file.h"
#include "encryption/test/cipher_test_util.h"
#include "inc/internal/nxosfiles.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

using enctest::Seq;

namespace {

// Reads the file raw, in binary mode, so that the length words and key bytes compare unchanged. A
// file that can't be opened gives an empty string, not an error.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the bytes are flushed and the file closed before the function
// returns, and a reader may open it at once. An existing file is cut to nothing first, which lets
// one name serve case after case.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds one stored entry: a four-byte length word and then the bytes themselves, with no
// terminator. "BF" becomes 02 00 00 00 42 46.
std::string Entry(const std::string& data) {
  std::string word(4, '\0');
  // The low byte goes first. Taking it out by shifts keeps the expected bytes the same whatever
  // byte order the host uses.
  for (int i = 0; i < 4; ++i) word[i] = static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return word + data;
}

// StrGet may answer null, and a std::string must not be built from a null pointer. Null and empty
// text therefore look the same to the tests.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Takes the reader's results and owns them. The destructor also runs after a failed read, so the
// reader must leave key and params null or fit to be freed. rc has no value until ReadFile sets
// it.
struct Read {
  int rc;
  NxString module, type;
  void* key = nullptr;
  u32 keyLength = 0;
  NxParameterSet* params = nullptr;
  ~Read() {
    // The key goes back through the reader's own release function, which needs the length as well
    // as the pointer.
    NxFreeDescEntry(key, keyLength);
    delete params;
  }
};

// Use a fresh Read for each call: a second call on the same one would pass in pointers that the
// first call filled and the destructor still has to free.
void ReadFile(const std::string& path, Read& r) {
  r.rc = GetEncryptionDescFromFile(path.c_str(), r.module, r.type, r.key, r.keyLength, r.params);
}

class DescFileTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir.File(name); }
  NxTempDir dir;
};

TEST_F(DescFileTest, GoldenBytesOfADescriptionWithoutParameters) {
  const std::vector<u8> key = Seq(16, 0xA0);
  const std::string path = File("bf.desc");
  ASSERT_EQ(CreateEncryptionDescFile(path.c_str(), NxString(""), NxString("BF"), key.data(), 16,
                                     nullptr),
            0);
  // The order is fixed: module, type, key. Each entry carries its own length, so no separators are
  // needed.
  const std::string expected = Entry("") + Entry("BF") +
                               Entry(std::string(key.begin(), key.end()));
  // Three length words and their data: (4 + 0) + (4 + 2) + (4 + 16) = 30 bytes.
  EXPECT_EQ(Bytes(path).size(), 30u);
  EXPECT_EQ(Bytes(path), expected);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the key is for its owner only";

  Read r;
  ReadFile(path, r);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(Text(r.module), "");
  EXPECT_EQ(Text(r.type), "BF");
  ASSERT_EQ(r.keyLength, 16u);
  EXPECT_EQ(std::vector<u8>(static_cast<u8*>(r.key), static_cast<u8*>(r.key) + 16), key);
  // When nothing follows the key, the reader makes no parameter set at all, so callers must expect
  // null here and not an empty set.
  EXPECT_EQ(r.params, nullptr);
}

TEST_F(DescFileTest, ParametersComeBackInTheirOrder) {
  NxParameterSet params;
  // The names are added against alphabetical order, so a writer or reader that sorted them would
  // fail.
  ASSERT_EQ(params.Append("zeta", "1", 1), 0);
  ASSERT_EQ(params.Append("alpha", "two", 1), 0);
  const std::string path = File("xor.desc");
  ASSERT_EQ(CreateEncryptionDescFile(path.c_str(), NxString("KarveloEncryption"),
                                     NxString("XOR"), "k", 1, &params),
            0);
  // Each parameter adds two entries behind the key, its name and then its value.
  EXPECT_EQ(Bytes(path), Entry("KarveloEncryption") + Entry("XOR") + Entry("k") + Entry("zeta") +
                             Entry("1") + Entry("alpha") + Entry("two"));
  Read r;
  ReadFile(path, r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Text(r.module), "KarveloEncryption");
  ASSERT_NE(r.params, nullptr);
  ASSERT_EQ(r.params->GetNum(), 2u);
  const std::string *name = nullptr, *value = nullptr;
  ASSERT_EQ(r.params->Element(0, name, value), 0);
  EXPECT_EQ(*name + "=" + *value, "zeta=1");
  ASSERT_EQ(r.params->Element(1, name, value), 0);
  EXPECT_EQ(*name + "=" + *value, "alpha=two");
}

TEST_F(DescFileTest, TheReaderRefusesEveryCutOrDamagedFile) {
  // The shortest complete description. The cases below cut it or append to it, so that the damage
  // in each lies at one known place.
  const std::string head = Entry("") + Entry("BF") + Entry("key");
  // The length words are checked against the bytes that remain. "One past the end" claims 3 with 2
  // left, and the cut value claims 5 with 3 left. For 0xFFFFFFFF the sum must not wrap: at offset
  // 8 a 32-bit end position would come out as 7 and look valid.
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"empty file", "", ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"ends after the key", head, 0},
      {"ends after a name", head + Entry("n"), ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"ends inside the type", Entry("") + Entry("BF").substr(0, 5),
       ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"a cut length word", Entry("") + std::string("\x02\x00", 2),
       ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"length word 0xFFFFFFFF", Entry("") + std::string("\xFF\xFF\xFF\xFF", 4) + "BF",
       ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"length one past the end", Entry("") + std::string("\x03\x00\x00\x00", 4) + "BF",
       ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"a value cut short", head + Entry("n") + Entry("value").substr(0, 7),
       ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT},
      {"an empty key", Entry("") + Entry("XOR") + Entry(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = File("case.desc");
    WriteBytes(path, c.bytes);
    Read r;
    ReadFile(path, r);
    EXPECT_EQ(r.rc, c.rc);
    // The name is compared as text, since comparing two char pointers would say nothing. A key of
    // length zero is a valid entry, and it comes back as null with no allocation to release.
    if (std::string(c.what) == "an empty key") {
      EXPECT_EQ(r.key, nullptr);
      EXPECT_EQ(r.keyLength, 0u);
    }
  }
}

TEST_F(DescFileTest, MissingFilesAndPathsThroughAFile) {
  WriteBytes(File("plain"), "x");
  // The second path uses a regular file as a directory. The system reports that with another errno
  // than a missing file, yet callers get the same answer for both.
  for (const std::string& path : {File("absent.desc"), File("plain") + "/inside.desc"}) {
    Read r;
    ReadFile(path, r);
    EXPECT_EQ(r.rc, ERR_NX_ENCRYPTION_DESC_FILE_NOT_FOUND) << path;
  }
}

TEST_F(DescFileTest, AnExistingFileIsNeverOverwritten) {
  const std::string path = File("taken.desc");
  // These bytes are no valid description, so the refusal must come from the file's existence and
  // not from what it holds.
  WriteBytes(path, "old contents");
  EXPECT_EQ(CreateEncryptionDescFile(path.c_str(), NxString(""), NxString("XOR"), "k", 1, nullptr),
            ERR_NX_ENCRYPTION_DESC_FILE_EXISTS);
  EXPECT_EQ(Bytes(path), "old contents");
}

// Whatever write or sync fails, the name holds a whole description or
// nothing, and no temporary file stays behind.
TEST_F(DescFileTest, AFailedWriteLeavesNoFileBehind) {
  NxFaultFileTable fault;
  // The table is process-wide, so from here on the writer's file calls go through the fault table,
  // until the previous one is put back at the end.
  NxOsFileTable* previous = bksSetFileTable(&fault);
  NxParameterSet params;
  ASSERT_EQ(params.Append("p", "v", 1), 0);
  const std::vector<u8> key = Seq(16);
  bool sawSuccess = false;
  // Round n fails the n-th write. Once n is past the number of writes a description takes, nothing
  // fails and the loop ends: with k writes, round k + 1 succeeds. The limit of 20 stops a writer
  // that can't succeed.
  for (int n = 1; n <= 20 && !sawSuccess; ++n) {
    SCOPED_TRACE(n);
    // Each round needs its own name, because the writer refuses a file that exists.
    const std::string path = File("d" + std::to_string(n) + ".desc");
    fault.FailNthWrite(n, ENOSPC);
    int rc = CreateEncryptionDescFile(path.c_str(), NxString(""), NxString("BF"), key.data(), 16,
                                      &params);
    // Disarmed before the checks, so that a fault the writer didn't reach can't strike later.
    // Rounds count from 1, so 0 names no write.
    fault.FailNthWrite(0, 0);
    std::vector<std::string> names;
    ASSERT_EQ(fault.ListDirectory(dir.path().c_str(), names), 0);
    if (rc == 0) {
      sawSuccess = true;
      Read r;
      ReadFile(path, r);
      EXPECT_EQ(r.rc, 0);
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "a failed write left a file";
    }
    for (const std::string& name : names) {
      EXPECT_EQ(name.find(".new"), std::string::npos) << "temporary left: " << name;
    }
  }
  // Without a success the loop would have stopped at its limit, with some writes possibly untried.
  EXPECT_TRUE(sawSuccess);
  // Here every write succeeds and the sync fails. That must count as a failure too, since the data
  // may not have reached the disk.
  fault.FailNthSync(1, EIO);
  const std::string path = File("sync.desc");
  EXPECT_LT(CreateEncryptionDescFile(path.c_str(), NxString(""), NxString("BF"), key.data(), 16,
                                     nullptr),
            0);
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  // The fault table is a local object, so it must be out of use before this scope ends.
  bksSetFileTable(previous);
}

TEST_F(DescFileTest, TheManagerReadsTheFileItsParameterNames) {
  const std::string path = File("m.desc");
  ASSERT_EQ(CreateEncryptionDescFile(path.c_str(), NxString("mod"), NxString("XOR"), "abc", 3,
                                     nullptr),
            0);
  NxParameterSet params;
  ASSERT_EQ(params.Append("encryptionDescFile", path, 1), 0);
  NxFileEncryptionDescManager manager(&params);
  NxString module, type;
  void* key = nullptr;
  u32 keyLength = 0;
  NxParameterSet* read = nullptr;
  ASSERT_EQ(manager.GetEncryptionDesc(module, type, key, keyLength, read), 0);
  EXPECT_EQ(Text(module), "mod");
  EXPECT_EQ(std::string(static_cast<char*>(key), keyLength), "abc");
  // The key goes back to the manager that handed it out, with its length. The parameter set is the
  // caller's to delete.
  EXPECT_EQ(manager.UngetEncryptionKey(key, keyLength), 0);
  delete read;

  NxFileEncryptionDescManager withoutPath(nullptr);
  EXPECT_LT(withoutPath.GetEncryptionDesc(module, type, key, keyLength, read), 0);
  // After a failure the key must be null, so that a caller's clean-up has nothing to release.
  EXPECT_EQ(key, nullptr);
}

}  // namespace
