// The index file inspector on a real index file written through the index
// file manager with storage transactions: the dictionary listing, walks
// over a range of entries, key searches, the block ids an index refers
// to, damaged files, and a file left byte for byte as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "indexservice/doz_user.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/test/index_file.h"
#include "storage/test/storage_test_util.h"

namespace {

using index_test::IndexFile;

// Keys 1 to 10; key 5 holds three references. 12 entries.
constexpr i32 kDuplicateKey = 5;
constexpr int kEntries = 12;

// Key times three leaves room for duplicates 0 to 2, so no two entries share a block: key 5 gives
// 115, 116 and 117, and key 6 starts at 118. The ids run from 103 for key 1 to 130 for key 10, and
// the block tests depend on that upper end.
u32 BlockOf(i32 key, int duplicate) { return 100 + static_cast<u32>(key) * 3 + static_cast<u32>(duplicate); }

// One record serves several callbacks, so the fields change meaning with what: a dict report keeps
// the member count in key and the data length in block, and a start report keeps the entry count
// in key.
struct Report {
  std::string what;
  u32 number = 0;
  i32 key = 0;
  u32 block = 0;
  int mode = -1;
  double position = 0;
};

// Records every callback in order.
class RecordingUser : public NxDozUser {
 public:
  // The base is constructed before types and threads, so it receives addresses of objects that do
  // not exist yet and may only keep them at this point.
  RecordingUser() : NxDozUser(&types, &threads) {}
  // Closes here because types and threads are destroyed before the base destructor runs, and the
  // base holds pointers to both. Tests that close by hand therefore close a second time here.
  ~RecordingUser() override { (void)CloseIndexFile(); }

  int DictionaryEntryCallback(u16 position, int, const char* name, im_stat_t* status, u16 count,
                              membdsc_t*) override {
    reports.push_back({std::string("dict ") + name, position, count, status->dataLength});
    return 0;
  }
  int IndexStartedCallback(u16 position, const char* name, u32 entries) override {
    reports.push_back({std::string("start ") + name, position, static_cast<i32>(entries)});
    return 0;
  }
  int IndexFinishedCallback(u16 position) override {
    reports.push_back({"finish", position});
    return 0;
  }
  // The mode decides which argument carries the result. In position mode value points to a double
  // and block stays 0; in the other modes data is a stored reference whose block id is kept and
  // position stays 0. The key is decoded in both cases.
  int IndexEntryCallback(u32 number, u8* key, u8* data, u16, membdsc_t*, void* value, u16,
                         IndexEntryCallbackMode mode) override {
    Report r{"entry", number, index_test::IntegerKeyValue(types, key)};
    r.mode = mode;
    if (mode == kIndexEntryPosition) {
      r.position = *static_cast<double*>(value);
    } else {
      NxRef ref;
      (void)types.Load(NxREF_T, &ref, data, 1, 1);
      r.block = ref.oid.B;
    }
    reports.push_back(r);
    return 0;
  }
  int ErrorCallback(int code, const char* text) override {
    errors.push_back(std::to_string(code) + " " + text);
    return 0;
  }

  std::vector<Report> Entries() const {
    std::vector<Report> out;
    for (const Report& r : reports) {
      if (r.what == "entry") out.push_back(r);
    }
    return out;
  }

  NxTypeMgr types{NxRECENT_TMGR_VERSION};
  NxThreadMgr threads;
  std::vector<Report> reports;
  std::vector<std::string> errors;
};

class DozUserTest : public ::testing::Test {
 protected:
  // The inspector addresses indexes by position, and the tests rely on byNumber being at 0 and
  // nothingYet at 1. The image is read only after the commit and the close, when the writer is
  // done with the file.
  void SetUp() override {
    path = dir.File("objects.idx");
    IndexFile file(path);
    ASSERT_EQ(file.Create(), 0);
    ASSERT_GE(file.Begin(), 0);
    i16 numbers = -1, empty = -1;
    ASSERT_EQ(file.MakeIndex("byNumber", numbers), 0);
    ASSERT_EQ(file.MakeIndex("nothingYet", empty), 0);
    // ListsTheDictionary expects this same 14 as the data length.
    ASSERT_EQ(file.tm.DiskLenGet(NxREF_T, nullptr, 1, 1), 14u) << "the fixture stores references as data";
    for (i32 key = 1; key <= 10; ++key) {
      const int copies = key == kDuplicateKey ? 3 : 1;
      for (int d = 0; d < copies; ++d) {
        ASSERT_EQ(file.Insert(numbers, key, Reference(file.tm, BlockOf(key, d), key * 10 + d)), 0);
        blocks.insert(BlockOf(key, d));
      }
    }
    ASSERT_GE(file.Commit(), 0);
    file.Close();
    image = ReadWholeFile(path);
  }

  // Stores the reference with the same last two arguments that RecordingUser uses to load it, so
  // the block id survives the round trip. The datum starts zeroed.
  static index_test::Datum Reference(NxTypeMgr& tm, u32 block, i32 number) {
    NxRef ref;
    ref.oid.B = block;
    ref.oid.L = static_cast<u32>(number);
    ref.oid.H = 0;
    ref.clid.classNumber = 40;
    index_test::Datum datum{};
    (void)tm.Store(NxREF_T, datum.data(), &ref, 1, 1);
    return datum;
  }

  // Flags the first index for a recount, as a process that ended inside a
  // change leaves it: an open that may write counts it again and writes
  // the header.
  void FlagForRecount() {
    // The flag is set in the header slot in memory and reaches the file through _HdSave inside the
    // transaction. The image is then read again, because TearDown has to compare with the flagged
    // file and not with the one SetUp wrote.
    IndexFile file(path);
    ASSERT_EQ(file.Open(), 0);
    i16 numbers = -1;
    ASSERT_GE(file.OpenIndex("byNumber", numbers), 0);
    ASSERT_GE(file.Begin(), 0);
    file.doz->slots[numbers].needsCheck = 1;
    ASSERT_EQ(file.doz->_HdSave(file.ctx), 0);
    ASSERT_GE(file.Commit(), 0);
    file.Close();
    image = ReadWholeFile(path);
  }

  // The file must be as the writer left it after every inspection.
  void TearDown() override {
    // An empty image means SetUp stopped at a failed assertion before reading the file, so there
    // is nothing to compare.
    if (!image.empty()) {
      EXPECT_TRUE(ReadWholeFile(path) == image) << "the inspection changed the file";
    }
  }

  NxTempDir dir;
  std::string path;
  std::string image;
  std::set<u32> blocks;
};

// Exactly two reports are expected, so neither the open nor NumberOfEntries may call back.
TEST_F(DozUserTest, ListsTheDictionary) {
  RecordingUser user;
  ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
  EXPECT_EQ(user.NumberOfEntries(0), kEntries);
  EXPECT_EQ(user.ListTreeDictionary(), 0);
  ASSERT_EQ(user.reports.size(), 2u);
  EXPECT_EQ(user.reports[0].what, "dict byNumber");
  EXPECT_EQ(user.reports[0].key, 1) << "one member";
  EXPECT_EQ(user.reports[0].block, 14u) << "the data length";
  EXPECT_EQ(user.reports[1].what, "dict nothingYet");
  EXPECT_TRUE(user.errors.empty());
}

// The result tells whether the walk ran off the end, not whether entries were found. From 10 a
// count of 5 asks for 10 to 14, gets 10 and 11 and returns IDX_CURSOR_BEHIND_LAST, while 12
// entries from 0 end exactly on the last one and return 0.
TEST_F(DozUserTest, WalksTheAskedRangeOfEntries) {
  struct Case {
    u32 first, count;
    int result;
    std::vector<u32> numbers;
  };
  const Case cases[] = {
      {10, 5, IDX_CURSOR_BEHIND_LAST, {10, 11}},  // past the end
      {0, 3, 0, {0, 1, 2}},  // stops after the range
      {11, 0xFFFFFFFFu, IDX_CURSOR_BEHIND_LAST, {11}},  // to the end
      {12, 1, IDX_CURSOR_BEHIND_LAST, {}},  // nothing left
      {0, 12, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},  // ends with the last entry
      {0, 0, 0, {}},  // an empty range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
    RecordingUser user;
    ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
    EXPECT_EQ(user.PrintTree(0, c.first, c.count), c.result);
    // Even an empty range reports its start and finish; the assertion also guards front and back
    // below.
    ASSERT_GE(user.reports.size(), 2u);
    EXPECT_EQ(user.reports.front().what, "start byNumber");
    EXPECT_EQ(user.reports.front().key, kEntries) << "the entry count";
    EXPECT_EQ(user.reports.back().what, "finish");
    std::vector<u32> numbers;
    for (const Report& r : user.Entries()) {
      EXPECT_EQ(r.mode, kIndexEntryWalk);
      numbers.push_back(r.number);
    }
    EXPECT_EQ(numbers, c.numbers);
    // The message is evaluated only when the expectation fails, so front is never called on an
    // empty list.
    EXPECT_TRUE(user.errors.empty()) << user.errors.front();
  }
}

TEST_F(DozUserTest, WalkReportsEntriesInKeyOrderWithTheirData) {
  RecordingUser user;
  ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
  EXPECT_EQ(user.PrintTree(0, 0, 0xFFFFFFFFu), IDX_CURSOR_BEHIND_LAST);
  const std::vector<Report> entries = user.Entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kEntries));
  std::set<u32> seen;
  // Neighbouring keys may be equal, since key 5 appears three times in a row.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].key, entries[i].key);
  for (const Report& r : entries) seen.insert(r.block);
  // Twelve entries that yield the twelve distinct blocks show that each entry was reported exactly
  // once, without fixing the order among the duplicates of key 5.
  EXPECT_EQ(seen, blocks);
}

// The last argument of SearchKey selects what is reported: with 0, every entry of the key and then
// the first one behind it; with 1, a single entry of the key and then its position.
TEST_F(DozUserTest, SearchKeyReportsTheKeysEntriesAndWhatFollows) {
  i32 value = kDuplicateKey;
  NxTypeMgr tm(NxRECENT_TMGR_VERSION);
  std::vector<u8> key = index_test::IntegerKey(tm, value);
  {
    RecordingUser user;
    ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
    user.SearchKey(0, NxLONG_T, key.data(), 0);
    const std::vector<Report> entries = user.Entries();
    // Three references of key 5 plus the first entry of key 6. This has to be an assertion because
    // the code below indexes up to entries[3].
    ASSERT_EQ(entries.size(), 4u);
    std::set<u32> found;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(entries[i].mode, kIndexEntryKey);
      EXPECT_EQ(entries[i].key, kDuplicateKey);
      found.insert(entries[i].block);
    }
    EXPECT_EQ(found, (std::set<u32>{BlockOf(5, 0), BlockOf(5, 1), BlockOf(5, 2)}));
    EXPECT_EQ(entries[3].mode, kIndexEntryAfterKey);
    EXPECT_EQ(entries[3].key, kDuplicateKey + 1);
    EXPECT_EQ(user.reports.back().what, "finish");
  }
  {
    RecordingUser user;
    ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
    user.SearchKey(0, NxLONG_T, key.data(), 1);
    const std::vector<Report> entries = user.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mode, kIndexEntryKey);
    EXPECT_EQ(entries[1].mode, kIndexEntryPosition);
    EXPECT_GE(entries[1].position, 1.0);
  }
}

// A refused key type shows only in the return value; neither an entry nor an error reaches the
// callbacks, so a caller has to look at the result.
TEST_F(DozUserTest, SearchKeyRefusesAnotherKeyTypeAndReportsNothing) {
  RecordingUser user;
  ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
  u8 key[256] = {};
  EXPECT_EQ(user.SearchKey(0, NxSTRING_T, key, 0), -1);
  EXPECT_TRUE(user.reports.empty());
  EXPECT_TRUE(user.errors.empty());
}

TEST_F(DozUserTest, UnknownPositionsAndFilesAreReportedAsErrors) {
  RecordingUser user;
  EXPECT_LT(user.OpenIndexFile(dir.File("missing.idx").c_str(), nullptr), 0);
  ASSERT_EQ(user.errors.size(), 1u);
  EXPECT_NE(user.errors[0].find("Cannot open IndexFile \"" + dir.File("missing.idx") + "\""), std::string::npos);
  // Closing after a failed open must succeed too.
  EXPECT_EQ(user.CloseIndexFile(), 0);
  user.errors.clear();
  ASSERT_EQ(user.OpenIndexFile(path.c_str(), nullptr), 0);
  // The file holds indexes at positions 0 and 1 only, so 7 names none.
  EXPECT_LT(user.PrintTree(7, 0, 1), 0);
  ASSERT_EQ(user.errors.size(), 1u);
  EXPECT_NE(user.errors[0].find("Error in Status"), std::string::npos);
  EXPECT_TRUE(user.Entries().empty());
}

// The open's result is left unchecked, and the error may come from the open or from the walk; what
// counts is that the walk fails and that the header keeps its flag.
TEST_F(DozUserTest, AnIndexFlaggedForARecountIsReportedAndNotWritten) {
  FlagForRecount();
  RecordingUser user;
  (void)user.OpenIndexFile(path.c_str(), nullptr);
  EXPECT_LT(user.PrintTree(0, 0, 0xFFFFFFFFu), 0) << "an unsettled index is not walked";
  EXPECT_FALSE(user.errors.empty());
  EXPECT_EQ(user.CloseIndexFile(), 0);
  // TearDown: the file is byte for byte as it was.
}

TEST_F(DozUserTest, ReferencedBlocksAreExactlyThoseOfTheIndexedObjects) {
  _NxBitString bits(1024);
  ASSERT_EQ(bits.Set(7), 0);  // not referenced: the walk clears it
  // The run goes to the end of the index, so IDX_CURSOR_BEHIND_LAST is the successful result here
  // and not 0.
  EXPECT_EQ(NxGetReferencedBlksForIndex(bits, path.c_str(), 0), IDX_CURSOR_BEHIND_LAST);
  std::set<u32> set;
  // Find leaves the position it found in at, and the increment resumes one bit further: after 103
  // the search goes on from 104.
  for (u32 at = 0; bits.Find(at, 1, at) == 0; ++at) set.insert(at);
  EXPECT_EQ(set, blocks);
  EXPECT_EQ(bits.GetNum(), blocks.size());
}

TEST_F(DozUserTest, BlockBeyondTheBitStringFailsTheRun) {
  // The highest block is 130, so a string of 130 bits ends at position 129 and the entry of key 10
  // falls just outside.
  _NxBitString bits(*blocks.rbegin());  // the last block id is one too many
  EXPECT_EQ(NxGetReferencedBlksForIndex(bits, path.c_str(), 0), ERR_NX_RANGE);
  EXPECT_LT(NxGetReferencedBlksForIndex(bits, dir.File("missing.idx").c_str(), 0), 0);
}

// Every byte of the file damaged in turn, a cluster apart: the inspector
// reports or walks, but never reads past a buffer (AddressSanitizer).
TEST_F(DozUserTest, DamagedFilesGiveCodesNotCrashes) {
  const std::string sound = image;
  // The damage moves on by 61 bytes a round, an odd step, so it lands at changing offsets within
  // blocks whose size is a power of two.
  for (size_t at = 0; at < sound.size(); at += 61) {
    SCOPED_TRACE(testing::Message() << "byte " << at);
    std::string damaged = sound;
    // XOR with a nonzero value changes the byte whatever it held; 0x00 becomes 0x5A.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    WriteWholeFile(path, damaged);
    RecordingUser user;
    // Damage may strike anywhere, so the results of the open, the listing, the walk and the search
    // are not judged. A positive open result is a warning and still leads on to the inspection.
    if (user.OpenIndexFile(path.c_str(), nullptr) >= 0) {
      (void)user.ListTreeDictionary();
      (void)user.PrintTree(0, 0, 0xFFFFFFFFu);
      i32 value = kDuplicateKey;
      std::vector<u8> key = index_test::IntegerKey(user.types, value);
      (void)user.SearchKey(0, NxLONG_T, key.data(), 0);
    }
    // Closing by hand comes before the comparison, so anything a close might write would show up
    // too.
    EXPECT_EQ(user.CloseIndexFile(), 0);
    EXPECT_TRUE(ReadWholeFile(path) == damaged) << "the inspection wrote to the file";
  }
  // Puts the sound bytes back, since TearDown compares the file with the undamaged image.
  WriteWholeFile(path, sound);
}

}  // namespace
