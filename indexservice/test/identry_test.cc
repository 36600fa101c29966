// The index dictionary over a real block file: adding, numbering, naming,
// member capacities, stored bytes, a model walk with a reopen after every
// step, and damaged records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxdbevent.h"
#include "indexservice/event_callback.h"
#include "indexservice/filemgm.h"
#include "indexservice/identry.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/recording_events.h"
#include "storage/blk_format.h"
#include "storage/test/log_capture.h"

namespace {

// Holds what an index file's owner must remember between two openings of its dictionary: the
// record's number, the content length and the change count. Open passes them in, Close writes the
// new values back, so a test that reopens has to close through the helper first or Open gets stale
// values.
class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  // The file manager goes before its folder, so the block file is no longer in use when it is
  // removed.
  void TearDown() override {
    file.reset();
    std::error_code ignored;  // a leftover folder is no failure of the test
    std::filesystem::remove_all(dir, ignored);
  }

  // Leaves a new file with an empty, closed dictionary. SetUp has already called it once, so a
  // second call reuses the folder, needs another file name, and replaces the file manager of the
  // first call.
  void Make(NxEventCallback* events, const char* fileName = "objects.idx") {
    if (dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/idxdict.XXXXXX";
      // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards.
      ASSERT_NE(mkdtemp(pattern.data()), nullptr);
      dir = pattern;
    }
    file = std::make_unique<filemgm_t>(events, nullptr);
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    std::string name = dir + "/" + fileName;
    ASSERT_EQ(file->Create(name.c_str(), param, nullptr), 0);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    // The dictionary's content starts behind the record header; Stored and Store skip the same
    // number of bytes.
    file->nodeOffset = BLK_RH_SIZE;
    file->format = 1;
    ID created(file.get());
    ASSERT_EQ(created.Create(nullptr, &record, 0, &length), 0);
    // An empty dictionary is just its entry count and next number, two bytes each.
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(created.Close(nullptr, &length, &entries, &changes), 0);
  }

  // Opens the dictionary into id.
  int Open(ID& id) {
    u16 count = 0;
    int rc = id.Open(nullptr, record, 0, length, changes, &count);
    if (rc >= 0) {
      EXPECT_EQ(count, id.EntryCount());
    }
    return rc;
  }
  int Close(ID& id) { return id.Close(nullptr, &length, &entries, &changes); }

  // The stored record's content behind the node offset.
  std::vector<u8> Stored() {
    MemFile mf;
    u32 read = 0;
    EXPECT_GE(file->Read(nullptr, record, read, &mf, nullptr), 0);
    // The length read counts the record header too, so the content ends at read, not at
    // BLK_RH_SIZE + read.
    return std::vector<u8>(mf.GetPtr(BLK_RH_SIZE), mf.GetPtr(static_cast<int>(read)));
  }
  // Replaces the content behind the dictionary's back. The length must follow, because the next
  // Open passes it on; the entry and change counts stay as the last Close left them.
  void Store(const std::vector<u8>& content) {
    MemFile mf;
    mf.SizeSet(static_cast<int>(BLK_RH_SIZE + content.size()));
    std::memcpy(mf.GetPtr(BLK_RH_SIZE), content.data(), content.size());
    ASSERT_GE(file->Update(nullptr, record, static_cast<u32>(BLK_RH_SIZE + content.size()), &mf, nullptr), 0);
    length = static_cast<u32>(content.size());
  }

  // A longer name is cut so that the last byte of the field stays untouched. The other values are
  // picked to be recognizable in the stored bytes: 498 is 0x01F2 and is stored as F2 01.
  static idxdat_t Index(const char* name, u16 nodeSize = 498) {
    idxdat_t d;
    std::memcpy(d.name, name, strnlen(name, sizeof d.name - 1));
    d.nodeSize = nodeSize;
    d.dupNodeSize = 256;
    d.rootNode = 77;
    d.indexFlags = 4;
    d.dataLength = 12;
    return d;
  }

  std::string dir;
  std::unique_ptr<filemgm_t> file;
  u32 record = 0;
  // Counts the content only, without the record header.
  u32 length = 0;
  u16 entries = 0;
  u16 changes = 0;
};

// The parameters come in the order in which a member's four bytes are stored.
membdsc_t Member(i8 type, u8 len, u8 flags, u8 count) {
  membdsc_t m;
  m.typeId = type;
  m.length = len;
  m.flags = flags;
  m.count = count;
  return m;
}

TEST_F(DictionaryTest, FirstIndexGetsNumberOneAndItsEntryIsStoredByteForByte) {
  EXPECT_EQ(Stored(), (std::vector<u8>{0, 0, 1, 0}));
  ID id(file.get());
  ASSERT_EQ(Open(id), 0);
  idxdat_t d = Index("byName");
  membdsc_t members[2] = {Member(kIdxGroupHeader, 8, 3, 1), Member(NxLONG_T, 4, 1, 1)};
  // A wrong start value, so the 0 expected below must come from Add.
  u16 position = 9;
  ASSERT_EQ(id.Add(&d, 2, members, &position), 0);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(d.indexNumber, 1);
  ASSERT_EQ(Close(id), 0);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(length, 4u + 58u);
  const u8 head[] = {1, 0, 2, 0,          // entry count 1, next number 2
                     58, 0, 1, 0,         // length 50 + 4 x 2, number 1
                     0xF2, 1, 0, 1,       // node size 498, duplicate node size 256
                     2, 0, 77, 0, 0, 0,   // two members, root 77
                     0, 0, 0, 0};         // reserved
  const u8 tail[] = {4, 12, 0x80, 8, 3, 1, 2, 4, 1, 1};  // flags, data length, members
  std::vector<u8> expected(head, head + sizeof head);
  // The name field is 30 bytes, zero filled. With the 18 entry bytes before it and the flags and
  // data length after it that makes the fixed 50; two members add 8, and the dictionary's own 4
  // bytes bring the content to 62.
  expected.resize(expected.size() + 30, 0);
  std::memcpy(expected.data() + sizeof head, "byName", 6);
  for (u8 byte : tail) expected.push_back(byte);
  EXPECT_EQ(Stored(), expected);

  ID again(file.get());
  ASSERT_EQ(Open(again), 0);
  idxdat_t back;
  membdsc_t read[2];
  // Capacity goes in as the room in the array and comes back as the entry's member count.
  u16 capacity = 2;
  ASSERT_EQ(again.Search(u16{1}, &back, &capacity, read, &position), 0);
  EXPECT_STREQ(back.name, "byName");
  EXPECT_EQ(back.rootNode, 77u);
  EXPECT_EQ(read[0].typeId, kIdxGroupHeader);
  EXPECT_EQ(read[1].flags, 1);
}

TEST_F(DictionaryTest, NamesEqualInTwentyNineCharactersAreOneName) {
  ID id(file.get());
  ASSERT_EQ(Open(id), 0);
  idxdat_t a = Index("abcdefghijklmnopqrstuvwxyz123-first");
  idxdat_t b = Index("abcdefghijklmnopqrstuvwxyz123-second");
  idxdat_t other = Index("other");
  u16 position = 0;
  // Takes position 0, so that the 1 expected for the duplicate can only be the place of the entry
  // already there.
  ASSERT_EQ(id.Add(&other, 0, nullptr, &position), 0);
  ASSERT_EQ(id.Add(&a, 0, nullptr, &position), 0);
  EXPECT_EQ(id.Add(&b, 0, nullptr, &position), ERR_IDX_NAME_EXISTS);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(id.Search("abcdefghijklmnopqrstuvwxyz123", nullptr, nullptr, nullptr, &position), 0);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(id.Search("nothing", nullptr, nullptr, nullptr, &position), ERR_IDX_NO_DICT_ENTRY);
  // A name not found leaves the position at the entry count, one behind the last entry.
  EXPECT_EQ(position, 2);
}

TEST_F(DictionaryTest, DeletingTheOnlyEntryKeepsTheNextNumber) {
  ID id(file.get());
  ASSERT_EQ(Open(id), 0);
  idxdat_t d = Index("one");
  u16 position = 0;
  ASSERT_EQ(id.Add(&d, 0, nullptr, &position), 0);
  ASSERT_EQ(id.Delete(0), 0);
  ASSERT_EQ(Close(id), 0);
  // Only the two counters remain, and the next number among them is still 2, so the number of a
  // deleted index is not given out again.
  EXPECT_EQ(length, 4u);
  ID again(file.get());
  ASSERT_EQ(Open(again), 0);
  idxdat_t e = Index("two");
  ASSERT_EQ(again.Add(&e, 0, nullptr, &position), 0);
  EXPECT_EQ(e.indexNumber, 2);
  EXPECT_EQ(again.Delete(5), ERR_IDX_NO_DICT_ENTRY);
  // One entry is left, at position 0, which makes 1 the first position out of range.
  EXPECT_EQ(again.Get(1, nullptr, nullptr, nullptr), ERR_IDX_NO_DICT_ENTRY);
  EXPECT_EQ(again.Modify(1, &e, 0, nullptr), ERR_IDX_NO_DICT_ENTRY);
}

TEST_F(DictionaryTest, ASmallMemberCapacityGetsTheCountAndNothingElse) {
  ID id(file.get());
  ASSERT_EQ(Open(id), 0);
  idxdat_t d = Index("three");
  membdsc_t members[3] = {Member(kIdxGroupHeader, 8, 3, 1), Member(NxLONG_T, 4, 0, 1), Member(NxLONG_T, 4, 0, 1)};
  u16 position = 0;
  ASSERT_EQ(id.Add(&d, 3, members, &position), 0);
  membdsc_t out[3];
  // A marker that shows whether Get wrote into the array despite the capacity of 0.
  out[0].length = 99;
  u16 capacity = 0;
  EXPECT_EQ(id.Get(0, nullptr, &capacity, out), ERR_IDX_BUFFER_TOO_SMALL);
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(out[0].length, 99);
}

TEST_F(DictionaryTest, TheNextNumberNeverWrapsToZero) {
  // Low byte first. 65535 is still given out; the number after it would be 0, which is skipped, so
  // the next two are 1 and 2.
  Store({0, 0, 0xFF, 0xFF});  // no entries, next number 65535
  ID id(file.get());
  ASSERT_EQ(Open(id), 0);
  idxdat_t a = Index("a"), b = Index("b"), c = Index("c");
  u16 position = 0;
  ASSERT_EQ(id.Add(&a, 0, nullptr, &position), 0);
  EXPECT_EQ(a.indexNumber, 65535);
  ASSERT_EQ(id.Add(&b, 0, nullptr, &position), 0);
  EXPECT_EQ(b.indexNumber, 1);
  ASSERT_EQ(id.Add(&c, 0, nullptr, &position), 0);
  EXPECT_EQ(c.indexNumber, 2);
}

TEST_F(DictionaryTest, RandomChangesAgreeWithAMapAcrossReopens) {
  std::map<std::string, std::pair<u16, u16>> model;  // name -> (number, members)
  // A fixed seed repeats the same steps on each run. Twelve names over 150 steps make duplicate
  // adds and adds after a delete likely.
  std::mt19937 random(20261215);
  for (int step = 0; step < 150; ++step) {
    ID id(file.get());
    ASSERT_EQ(Open(id), 0) << step;
    ASSERT_EQ(id.EntryCount(), model.size());
    // 0 adds, 1 modifies, 2 deletes; the last two do nothing when the name is absent.
    u32 action = random() % 3;
    std::string name = "index" + std::to_string(random() % 12);
    u16 m = static_cast<u16>(random() % 4);
    membdsc_t members[4];
    // Lengths 4, 5, 6 by place, so the check below also notices members out of order.
    for (u16 i = 0; i < m; ++i) members[i] = Member(NxLONG_T, static_cast<u8>(4 + i), 0, 1);
    idxdat_t d = Index(name.c_str(), static_cast<u16>(100 + step));
    u16 position = 0;
    auto it = model.find(name);
    if (action == 0) {
      int rc = id.Add(&d, m, members, &position);
      if (it != model.end()) {
        EXPECT_EQ(rc, ERR_IDX_NAME_EXISTS);
      } else {
        ASSERT_EQ(rc, 0);
        model[name] = {d.indexNumber, m};
      }
    } else if (it != model.end()) {
      ASSERT_EQ(id.Search(name.c_str(), nullptr, nullptr, nullptr, &position), 0);
      if (action == 1) {
        // Carries the number over from the Add, since the check finds each entry by it.
        d.indexNumber = it->second.first;
        ASSERT_EQ(id.Modify(position, &d, m, members), 0);
        it->second.second = m;
      } else {
        ASSERT_EQ(id.Delete(position), 0);
        model.erase(it);
      }
    }
    ASSERT_EQ(Close(id), 0);
    // A second opening reads what Close stored, not what the first object still holds in memory.
    ID check(file.get());
    ASSERT_EQ(Open(check), 0);
    ASSERT_EQ(check.EntryCount(), model.size());
    for (auto& [key, value] : model) {
      idxdat_t back;
      membdsc_t read[4];
      u16 capacity = 4;
      ASSERT_EQ(check.Search(value.first, &back, &capacity, read, &position), 0) << key;
      EXPECT_EQ(std::string(back.name), key);
      EXPECT_EQ(capacity, value.second);
      for (u16 i = 0; i < capacity; ++i) EXPECT_EQ(read[i].length, 4 + i);
    }
    ASSERT_EQ(Close(check), 0);
  }
}

// Content of one entry with the given length field and member count in a
// content of size bytes.
std::vector<u8> OneEntry(u8 entryLength, u8 members, size_t size) {
  // Bytes 0 and 2 are the low bytes of the entry count and the next number. The entry starts at 4
  // with its length, and its member count lies 8 bytes further, at 12; a content too short for a
  // field goes without it.
  std::vector<u8> content(size, 0);
  content[0] = 1;
  content[2] = 2;
  if (size > 4) content[4] = entryLength;
  if (size > 12) content[12] = members;
  return content;
}

TEST_F(DictionaryTest, DamagedEntryLengthsAreReportedNotWalked) {
  // Each case breaks one rule. A length of 0 would never move a walk forward; 58 bytes do not fit
  // in the 50 behind the counters; 60 fits its content of 64 but two members call for 58; and two
  // bytes cannot hold both counters.
  struct Case {
    const char* name;
    std::vector<u8> content;
  } cases[] = {
      {"zero entry length", OneEntry(0, 0, 54)},
      {"entry past the image", OneEntry(58, 2, 54)},
      {"length not 50 + 4m", OneEntry(60, 2, 64)},
      {"short content", {1, 0}},
  };
  for (const Case& c : cases) {
    Store(c.content);
    // A new capture for each case, so the count of 1 is that case's own message.
    NxLogCapture log;
    ID id(file.get());
    EXPECT_EQ(Open(id), ERR_IDX_DAMAGED) << c.name;
    EXPECT_EQ(log.Count("index dictionary corrupted"), 1) << c.name;
  }
}

TEST_F(DictionaryTest, ABadChecksumSendsOneEventToAnInterestedCallback) {
  for (bool interested : {true, false}) {
    // Lives outside the callback that fills it, so it can still be read once the callback is gone.
    Seen seen;
    Make(new RecordingEvents(interested, &seen), interested ? "a.idx" : "b.idx");
    ASSERT_EQ(BlkInvalidateCrc(file->GetHandle(), record, nullptr), 0);
    ID id(file.get());
    u16 count = 0;
    EXPECT_EQ(id.Open(nullptr, record, 0, length, 0, &count), ERR_IDX_CHECKSUM);
    EXPECT_EQ(seen.codes.size(), interested ? 1u : 0u);
    if (interested) {
      EXPECT_EQ(seen.recordTypes[0], kIdxRecordDictionary);
      EXPECT_EQ(seen.blocks[0], record);
    }
    // Dropping the file manager destroys the callback it was given. This has to happen inside the
    // turn, while the Seen that the callback points to still exists.
    file.reset();
    EXPECT_EQ(seen.destroyed, 1);
  }
}

}  // namespace
