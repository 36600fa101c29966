// The index file manager over real block files: the stored header and
// dictionary of a new file, header writes and reads in both layouts, the
// version rules, damaged headers, result mappings, failed opens, storage
// transactions and shared opens.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblkrec.h"
#include "inc/internal/nxsecerr.h"
#include "indexservice/doz.h"
#include "indexservice/filemgm.h"
#include "indexservice/identry.h"
#include "indexservice/idxmgm.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/recording_events.h"
#include "indexservice/test/stored_bytes.h"
#include "storage/file_transaction.h"
#include "storage/test/log_capture.h"
#include "storage/test/storage_test_util.h"

namespace {

constexpr u32 kOffset = 14;  // the record header of the current block format

class DozTest : public ::testing::Test {
 protected:
  // Destroys the manager at the end of the test, before the fixture's members go. The members
  // alone would give the same order, since doz is declared after dir and so ends first.
  void TearDown() override { doz.reset(); }

  std::string File(const char* name = "objects.idx") { return dir.File(name); }

  // Creates a file with a parameter block that the helper allocates and frees itself. The events
  // object passes to the manager: the tests below count its destruction after failed calls, so
  // callers must not delete it.
  int Create(u8 format = 1, u32 version = kIdxFormatVersion, NxEventCallback* events = nullptr,
             TransactionManager* manager = nullptr, const char* name = "objects.idx") {
    BlkCreateParam* param = new BlkCreateParam();
    param->mode = MODE_RW;
    param->format = format;
    param->indexFormatVersion = version;
    int rc = doz->Create(File(name).c_str(), param, nullptr, manager, nullptr, events);
    EXPECT_EQ(param->kindFlags, 0u) << "the option word is restored";
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    return rc;
  }
  int Open(NxEventCallback* events = nullptr, u32 mode = MODE_RW, TransactionManager* manager = nullptr,
           const char* name = "objects.idx", DOZ* into = nullptr) {
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = mode;
    // Starts from a value no test expects, so the check below shows that a failed open really
    // wrote 0 to the count.
    u16 count = 0xFFFF;
    int rc = (into != nullptr ? into : doz.get())
                 ->Open(File(name).c_str(), param, &count, nullptr, manager, nullptr, events);
    if (rc < 0) {
      EXPECT_EQ(count, 0);
    }
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    return rc;
  }

  // The content of a record behind the node offset, read through the open file.
  std::vector<u8> Content(u32 record) {
    // Reads the whole record and returns what lies behind its first 14 bytes. GetPtr(read) is one
    // past the last byte, so a record of 510 bytes gives 496 bytes of content.
    MemFile mf;
    u32 read = 0;
    EXPECT_GE(doz->fileMgr->Read(nullptr, record, read, &mf, nullptr), 0);
    return std::vector<u8>(mf.GetPtr(kOffset), mf.GetPtr(static_cast<int>(read)));
  }
  // Replaces the stored header with hand-made bytes, past _HdSave, so that a test can give _HdLoad
  // contents the manager would not write. The length passed to Update counts the 14 bytes in
  // front, which is why the buffer is sized with them too.
  void StoreHeader(const std::vector<u8>& content) {
    MemFile mf;
    mf.SizeSet(static_cast<int>(kOffset + content.size()));
    std::memcpy(mf.GetPtr(kOffset), content.data(), content.size());
    ASSERT_GE(doz->fileMgr->Update(nullptr, doz->headerRecord, static_cast<u32>(kOffset + content.size()), &mf,
                                   nullptr),
              0);
  }
  // Fills the first n slots with recognisable values.
  void FillSlots(u16 n) {
    // The slots must exist before they are filled. Each field gets a value of its own kind, so a
    // field read from the wrong place shows: slot 1 holds number 2, version 0x10005 (stored as 5),
    // counts 1001, 201 and 31, and a set check mark.
    ASSERT_EQ(doz->GrowSlots(n), 0);
    for (u16 i = 0; i < n; ++i) {
      imdat_t& s = doz->slots[i];
      s.indexNumber = static_cast<u16>(i + 1);
      s.treeVersion = 0x10000u + 3u * i + 2u;  // only the low 16 bits are stored
      s.entryCount = 1000u + i;
      s.dupEntryCount = 200u + i;
      s.dupKeyCount = 30u + i;
      s.needsCheck = static_cast<u8>(i % 2);
    }
    doz->indexCount = n;
  }
  void ForgetSlots() {
    // Empties the slots in memory so that what a following _HdLoad puts there can have come from
    // nowhere but the record. A tree pointer in a slot would be overwritten without a close, so
    // use this while no index is open. indexCount stays as it was.
    for (u16 i = 0; i < doz->slotCount; ++i) doz->slots[i] = imdat_t();
  }

  NxTempDir dir;
  std::unique_ptr<DOZ> doz = std::make_unique<DOZ>(nullptr);
};

TEST_F(DozTest, ANewFileStoresTheHeaderAndAnEmptyDictionaryInItsByteOrder) {
  for (u8 format : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Each round needs a manager without an open file, because creating on one that has a file
    // open fails with ERR_IDX_FILE_STATE. The new manager also replaces and destroys that of the
    // round before.
    doz = std::make_unique<DOZ>(nullptr);
    ASSERT_EQ(Create(format, kIdxFormatVersion, nullptr, nullptr, format == 1 ? "le.idx" : "be.idx"), 0);
    const bool big = (format & 0x0F) == 2;
    std::vector<u8> header = Content(doz->headerRecord);
    StoredBytes expected(big);
    // The fixed part of the current layout takes 20 bytes: the version twice, the dictionary
    // record, a word of 4, the dictionary change count, the update count and the number of
    // entries. Zeros then fill the record to its initial size, counted with the 14 bytes in front.
    expected.U32(1536).U32(1536).U32(doz->dictRecord).U16(4).U16(0).U16(0).U16(0);
    expected.Zeros(kIdxHeaderInitialSize - kOffset - expected.out.size());
    EXPECT_EQ(header, expected.out);
    StoredBytes dictionary(big);
    dictionary.U16(0).U16(1);
    EXPECT_EQ(Content(doz->dictRecord), dictionary.out);
    EXPECT_EQ(doz->GetIdxDbVersion(), 1536u);
    doz_stat_t status;
    ASSERT_EQ(doz->Status(&status), 0);
    EXPECT_EQ(status.format, format);
    EXPECT_EQ(status.indexCount, 0);
    EXPECT_EQ(status.openIndexCount, 0);
    EXPECT_EQ(status.creationOptions, 0);
  }
}

// With version 0 the two version words are left out, so the fixed part takes 12 bytes instead of
// 20. The zero fill is 8 bytes longer in return and the record has the same initial size in both
// layouts.
TEST_F(DozTest, AnOldFormatFileIsWrittenInTheOldLayout) {
  ASSERT_EQ(Create(1, 0), 0);
  EXPECT_EQ(doz->GetIdxDbVersion(), 0u);
  StoredBytes expected(false);
  expected.U32(doz->dictRecord).U16(4).U16(0).U16(0).U16(0);
  expected.Zeros(kIdxHeaderInitialSize - kOffset - expected.out.size());
  EXPECT_EQ(Content(doz->headerRecord), expected.out);
}

TEST_F(DozTest, HeaderEntriesRoundTripAndTheImageNeverShrinks) {
  ASSERT_EQ(Create(2), 0);
  // The sizes must go up, since the record keeps its largest length. An entry takes 17 bytes:
  // number 2, entry count 4, version 2, check mark 1 and two duplicate counts of 4 each. One entry
  // ends at 14 + 20 + 17 = 51 bytes, within the initial size; 28 entries end at 14 + 20 + 476 =
  // 510.
  for (u16 n : {0, 1, 28}) {
    SCOPED_TRACE(n);
    FillSlots(n);
    ASSERT_EQ(doz->_HdSave(nullptr), 0);
    const size_t length = Content(doz->headerRecord).size() + kOffset;
    EXPECT_EQ(length, n == 28 ? 510u : kIdxHeaderInitialSize);
    ForgetSlots();
    // A file others may change takes the stored versions.
    doz->fileMgr->openMode = MODE_READ;
    ASSERT_EQ(doz->_HdLoad(nullptr), 0);
    for (u16 i = 0; i < n; ++i) {
      const imdat_t& s = doz->slots[i];
      EXPECT_EQ(s.indexNumber, i + 1);
      // The version was set to 0x10000 + 3i + 2, and the upper half is lost in the 16-bit field.
      // For i = 1, 0x10005 comes back as 5.
      EXPECT_EQ(s.treeVersion, 3u * i + 2u);
      EXPECT_EQ(s.entryCount, 1000u + i);
      EXPECT_EQ(s.dupEntryCount, 200u + i);
      EXPECT_EQ(s.dupKeyCount, 30u + i);
      EXPECT_EQ(s.needsCheck, i % 2);
      EXPECT_EQ(s.tree, nullptr);
    }
    for (u16 i = n; i < doz->slotCount; ++i) EXPECT_EQ(doz->slots[i].indexNumber, 0);
  }
  // Deleting indexes leaves the record at its size.
  for (u16 i = 1; i < doz->slotCount; ++i) doz->slots[i].indexNumber = 0;
  // The count must agree with the slots that still have a number, here slot 0 alone. One entry
  // would fit into 51 bytes, yet the record stays at the 510 it grew to.
  doz->indexCount = 1;
  ASSERT_EQ(doz->_HdSave(nullptr), 0);
  EXPECT_EQ(Content(doz->headerRecord).size() + kOffset, 510u);
  // A file this process owns starts every index at version 1.
  ForgetSlots();
  // Changes the mode field that _HdLoad looks at, not the way the block file was opened. The same
  // record now loads with version 1 instead of the stored 2.
  doz->fileMgr->openMode = MODE_RW;
  ASSERT_EQ(doz->_HdLoad(nullptr), 0);
  EXPECT_EQ(doz->slots[0].indexNumber, 1);
  EXPECT_EQ(doz->slots[0].treeVersion, 1u);
}

TEST_F(DozTest, OpenModesThatOwnTheFileSetVersionOne) {
  ASSERT_EQ(Create(), 0);
  FillSlots(2);
  ASSERT_EQ(doz->_HdSave(nullptr), 0);
  struct Case {
    u16 mode;
    // Slot 0 was filled with version 0x10002 and is stored as 2. In this column a 2 therefore
    // means the version came from the file, and a 1 that the mode made the load start anew.
    u32 version;
  } cases[] = {{MODE_READ, 2}, {0x0002, 1}, {0x0080 | MODE_READ, 1}, {0x0100 | MODE_READ, 1}, {0x0200 | MODE_READ, 2}};
  for (const Case& c : cases) {
    ForgetSlots();
    doz->fileMgr->openMode = c.mode;
    ASSERT_EQ(doz->_HdLoad(nullptr), 0);
    EXPECT_EQ(doz->slots[0].treeVersion, c.version) << c.mode;
  }
}

TEST_F(DozTest, AHandMadeOldLayoutHeaderLoadsAsVersionZeroAndIsWrittenBackOld) {
  ASSERT_EQ(Create(1), 0);
  StoredBytes old(false);
  // The old layout has no version words. The 12 bytes are the dictionary record, a word of 4, the
  // dictionary change count 9, the update count 11 and the number of entries 2.
  old.U32(doz->dictRecord).U16(4).U16(9).U16(11).U16(2);
  // An old entry takes 9 bytes: number, entry count, version and check mark. It has no duplicate
  // counts, so these load as 0. The second entry's version 0x8001 has its top bit set and must not
  // be widened as a negative number.
  old.U16(4).U32(77).U16(5).U8(1);
  old.U16(6).U32(88).U16(0x8001).U8(0);
  old.Zeros(60);
  StoreHeader(old.out);
  doz->fileMgr->openMode = MODE_READ;
  ASSERT_EQ(doz->_HdLoad(nullptr), 0);
  EXPECT_EQ(doz->GetIdxDbVersion(), 0u);
  EXPECT_EQ(doz->dictChangeCount, 9);
  EXPECT_EQ(doz->updateCount, 11);
  ASSERT_GE(doz->slotCount, 2);
  EXPECT_EQ(doz->slots[0].indexNumber, 4);
  EXPECT_EQ(doz->slots[0].entryCount, 77u);
  EXPECT_EQ(doz->slots[0].treeVersion, 5u);
  EXPECT_EQ(doz->slots[0].needsCheck, 1);
  EXPECT_EQ(doz->slots[1].indexNumber, 6);
  EXPECT_EQ(doz->slots[1].treeVersion, 0x8001u);
  EXPECT_EQ(doz->slots[1].dupEntryCount, 0u);
  doz->indexCount = 2;
  // Saving must keep the layout the file was loaded with. The comparison covers the whole content
  // of 12 + 18 + 60 = 90 bytes, including the zeros behind the entries.
  ASSERT_EQ(doz->_HdSave(nullptr), 0);
  EXPECT_EQ(Content(doz->headerRecord), old.out);
}

TEST_F(DozTest, OnlyTwoEqualWordsOfAtLeast1536MakeTheCurrentLayout) {
  ASSERT_EQ(Create(1), 0);
  struct Case {
    u32 first, second, version;
  } cases[] = {{1536, 1536, 1536}, {1600, 1600, 1600}, {1536, 1537, 0}, {1000, 1000, 0}};
  for (const Case& c : cases) {
    StoredBytes h(false);
    // The zeros put a 0 where either layout keeps its number of entries, so a header read in the
    // other layout still loads without error and the version alone tells them apart.
    h.U32(c.first).U32(c.second).Zeros(40);
    StoreHeader(h.out);
    ASSERT_EQ(doz->_HdLoad(nullptr), 0) << c.first << " " << c.second;
    EXPECT_EQ(doz->GetIdxDbVersion(), c.version) << c.first << " " << c.second;
  }
}

// A version with the top bit set counts as older than a small one, which is taken to have wrapped:
// 5 beats 0x80000001. Against 0x40000000 the larger number wins as usual. A signed difference
// would not do, since 0x80000001 - 5 is still positive in 32 bits.
TEST_F(DozTest, NewerOfTwoVersionsAllowsForWrapping) {
  struct Case {
    u32 a, b, newer;
  } wide[] = {
      {5, 0x80000001u, 5},           {0x80000001u, 5, 5},
      {7, 9, 9},                     {0x80000001u, 0x40000000u, 0x80000001u},
      {0x80000001u, 0x80000002u, 0x80000002u}, {0, 0, 0},
  };
  for (const Case& c : wide) EXPECT_EQ(IdxNewerVersion32(c.a, c.b), c.newer) << c.a << " " << c.b;
  // The 16-bit form judges by the low half. 0x10005 against 3 compares 5 with 3 and gives 5,
  // without the upper half. 0x18005 has bit 15 set, so 3 counts as wrapped and wins; against
  // 0x4001 it wins itself and comes back whole.
  Case narrow[] = {
      {5, 0x8001u, 5},          {0x8001u, 5, 5},     {7, 9, 9},
      {0x8001u, 0x4000u, 0x8001u}, {0x10005u, 3, 5},  {0x18005u, 3, 3},
      {0x18005u, 0x4001u, 0x18005u}, {0x10003u, 4, 4},
  };
  for (const Case& c : narrow) EXPECT_EQ(IdxNewerVersion16(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST_F(DozTest, AHeaderListingAnOpenIndexMergesIntoItsSlot) {
  ASSERT_EQ(Create(), 0);
  FillSlots(1);
  doz->slots[0].treeVersion = 3;
  doz->slots[0].needsCheck = 1;
  ASSERT_EQ(doz->_HdSave(nullptr), 0);  // stored version 3, counts 1000/200/30
  // The index is open meanwhile and its cache is further on.
  doz->slots[0].needsCheck = 0;
  doz->slots[0].entryCount = 5;
  // Builds an open index by hand: a tree with its index manager and a node cache at version 12.
  // The slot takes the tree, so the test must not delete it.
  IM* tree = new IM(nullptr);
  tree->indexMgr = new idxmgm_t(nullptr, doz->fileMgr);
  tree->indexMgr->nodeCache.SetVersions(nullptr, 12);
  doz->slots[0].tree = tree;
  doz->fileMgr->openMode = MODE_READ;
  ASSERT_EQ(doz->_HdLoad(nullptr), 0);
  // For an index that is open the newer version wins, and it goes to slot and cache alike: 12 in
  // the cache against 3 in the file gives 12. The counts are taken from the file instead, so the
  // slot's 5 becomes 1000.
  EXPECT_EQ(doz->slots[0].treeVersion, 12u);
  EXPECT_EQ(tree->indexMgr->nodeCache.GetTreeVersion(nullptr), 12u);
  u32 entries = 0, dupEntries = 0, dupKeys = 0;
  ASSERT_EQ(tree->GetNumEntries(nullptr, entries, dupEntries, dupKeys), 0);
  EXPECT_EQ(entries, 1000u);
  EXPECT_EQ(dupEntries, 200u);
  EXPECT_EQ(dupKeys, 30u);
  EXPECT_EQ(doz->slots[0].entryCount, 1000u);
  EXPECT_EQ(doz->slots[0].needsCheck, 1) << "the stored needs-check byte is ORed in";
  for (u16 i = 1; i < doz->slotCount; ++i) EXPECT_EQ(doz->slots[i].indexNumber, 0) << "no second slot";
  // A cache version that wrapped past the stored one wins.
  tree->indexMgr->nodeCache.SetVersions(nullptr, 0x80000001u);
  doz->slots[0].treeVersion = 0x80000001u;
  ASSERT_EQ(doz->_HdLoad(nullptr), 0);
  // Here 0x80000001 in the cache meets 3 in the file. By the wrap rule 3 is the newer one, so the
  // slot moves to the stored version although its number is smaller.
  EXPECT_EQ(doz->slots[0].treeVersion, 3u);
  doz->Close();  // closes and deletes the tree
}

TEST_F(DozTest, EntriesWithoutAFreeSlotGiveNoSuchIndexAndTheRestIsRead) {
  ASSERT_EQ(Create(), 0);
  FillSlots(3);
  ASSERT_EQ(doz->_HdSave(nullptr), 0);  // numbers 1, 2, 3
  for (u16 i = 0; i < 3; ++i) doz->slots[i] = imdat_t();
  // Numbers 40 and 41 occupy the places of 1 and 3, so those stored entries find neither their own
  // slot nor a free one. Entry 2 matches slot 1 and gets its count of 1001, though entry 1 failed
  // before it: an entry without a place does not end the load.
  doz->slots[0].indexNumber = 40;
  doz->slots[1].indexNumber = 2;
  doz->slots[2].indexNumber = 41;
  doz->fileMgr->openMode = MODE_READ;
  EXPECT_EQ(doz->_HdLoad(nullptr), ERR_IDX_NO_SUCH_INDEX);
  EXPECT_EQ(doz->slots[1].entryCount, 1001u) << "the known index was still read";
}

TEST_F(DozTest, DamagedHeadersFailTheOpenWithAClearCode) {
  ASSERT_EQ(Create(), 0);
  const u32 dictionary = doz->dictRecord;
  struct Case {
    const char* name;
    std::vector<u8> content;
  } cases[] = {
      {"shorter than the old fixed part", StoredBytes(false).U32(1536).U32(1536).out},
      {"current fixed part cut", StoredBytes(false).U32(1536).U32(1536).U32(dictionary).U16(4).out},
      {"more entries than bytes", StoredBytes(false).U32(1536).U32(1536).U32(dictionary).U16(4).U16(0).U16(0).U16(3)
                                      .U16(1).Zeros(16 + 17).out},
      {"old layout, more entries than bytes", StoredBytes(false).U32(dictionary).U16(4).U16(0).U16(0).U16(9).Zeros(20).out},
      {"an entry of index number 0", StoredBytes(false).U32(1536).U32(1536).U32(dictionary).U16(4).U16(0).U16(0).U16(1)
                                         .U16(0).Zeros(15).out},
  };
  doz->Close();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "damaged" + std::to_string(n++) + ".idx";
    ASSERT_EQ(Create(1, kIdxFormatVersion, nullptr, nullptr, name.c_str()), 0);
    // The contents above were built with the dictionary record of the first file. Each new file
    // must have its dictionary at the same record, or the open could fail for another reason than
    // the damage under test.
    ASSERT_EQ(doz->dictRecord, dictionary);
    StoreHeader(c.content);
    doz->Close();
    NxLogCapture log;
    Seen seen;
    // A failed open must report the damage once in the log, leave the manager closed and still
    // destroy the callback it was given.
    EXPECT_EQ(Open(new RecordingEvents(true, &seen), MODE_RW, nullptr, name.c_str()), ERR_IDX_DAMAGED);
    EXPECT_EQ(log.Count("index file header corrupted"), 1);
    EXPECT_EQ(doz->IsOpened(), 0);
    EXPECT_EQ(seen.destroyed, 1);
  }
}

// The block file's format byte (the first byte of its header, behind the
// storage file's 512 bytes) names the byte order; one that names more
// (values in memory with bit 3, code sets with bits 5 and 6) would make the
// keys be read as something else, and the file is refused.
TEST_F(DozTest, AFormatByteThatNamesMoreThanAByteOrderIsRefused) {
  ASSERT_EQ(Create(), 0);
  doz->Close();
  const std::string sound = ReadWholeFile(File());
  ASSERT_GT(sound.size(), 512u);
  ASSERT_EQ(sound[512], 1) << "the header's format byte";
  for (u8 format : {0x09, 0x21, 0xFF}) {
    std::string damaged = sound;
    damaged[512] = static_cast<char>(format);
    WriteWholeFile(File(), damaged);
    EXPECT_EQ(Open(), ERR_IDX_FILE_UNUSABLE) << int(format);
    EXPECT_EQ(doz->IsOpened(), 0) << int(format);
  }
  WriteWholeFile(File(), sound);
  // The manager that refused the damaged files opens the restored one, so a refusal leaves nothing
  // behind that blocks the next open.
  EXPECT_EQ(Open(), 0);
}

TEST_F(DozTest, ABadHeaderChecksumGivesOneEventToAnInterestedCallback) {
  ASSERT_EQ(Create(), 0);
  const u32 header = doz->headerRecord;
  // Spoils the checksum of the header record through the open file's handle; the close and reopen
  // then make the header be read from the file again.
  ASSERT_EQ(BlkInvalidateCrc(doz->fileMgr->GetHandle(), header, nullptr), 0);
  doz->Close();
  for (bool interested : {true, false}) {
    Seen seen;
    EXPECT_EQ(Open(new RecordingEvents(interested, &seen)), ERR_IDX_CHECKSUM);
    EXPECT_EQ(seen.destroyed, 1);
    EXPECT_EQ(doz->IsOpened(), 0);
    // A callback that is not interested gets no event but is destroyed all the same. The size is
    // asserted because the checks below read the first element.
    ASSERT_EQ(seen.codes.size(), interested ? 1u : 0u);
    if (interested) {
      EXPECT_EQ(seen.codes[0], -2611);
      EXPECT_EQ(seen.blocks[0], header);
      EXPECT_EQ(seen.recordTypes[0], kIdxRecordHeader);
      EXPECT_EQ(seen.types[0], NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD);
    }
  }
}

TEST_F(DozTest, BlockFileResultsMapToIndexCodes) {
  struct Case {
    int block, open, create;
  } cases[] = {
      {SEC_ERR_NO_FILE, ERR_IDX_FILE_NOT_FOUND, SEC_ERR_NO_FILE},
      {SEC_ERR_FILE_LOCKED, ERR_IDX_NO_ACCESS, ERR_IDX_NO_ACCESS},
      {SEC_ERR_NO_SHARE, ERR_IDX_FILE_IN_USE, ERR_IDX_FILE_IN_USE},
      {SEC_ERR_SIZE_CHANGED, ERR_IDX_FILE_UNUSABLE, ERR_IDX_FILE_UNUSABLE},
      {SEC_ERR_INVALID_MODE, ERR_IDX_FILE_UNUSABLE, ERR_IDX_FILE_UNUSABLE},
      {SEC_ERR_NO_MEMORY, ERR_IDX_NO_MEMORY, ERR_IDX_NO_MEMORY},
      {SEC_ERR_DISK_FULL, SEC_ERR_DISK_FULL, ERR_IDX_DISK_FULL},
      {SEC_ERR_FILE_EXISTS, SEC_ERR_FILE_EXISTS, ERR_IDX_FILE_EXISTS},
      {SEC_WRN_DISK_NEARLY_FULL, SEC_WRN_DISK_NEARLY_FULL, WRN_IDX_DISK_NEARLY_FULL},
      {SEC_ERR_ACCESS, SEC_ERR_ACCESS, SEC_ERR_ACCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdxMapOpenResult(c.block), c.open) << c.block;
    EXPECT_EQ(IdxMapCreateResult(c.block), c.create) << c.block;
  }
}

TEST_F(DozTest, OpeningCreatingAndErasingReportTheFileState) {
  Seen seen;
  // Counts over the whole test: one failed open, a create and an open on a manager that is already
  // open, and a create over an existing file make four callbacks, each destroyed by the call that
  // failed.
  int& destroyed = seen.destroyed;
  EXPECT_EQ(Open(new RecordingEvents(true, &seen)), ERR_IDX_FILE_NOT_FOUND);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(doz->IsOpened(), 0);
  EXPECT_EQ(doz->Erase(File().c_str()), ERR_IDX_FILE_NOT_FOUND);

  ASSERT_EQ(Create(), 0);
  EXPECT_EQ(Create(1, kIdxFormatVersion, new RecordingEvents(true, &seen)), ERR_IDX_FILE_STATE);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(Open(new RecordingEvents(true, &seen)), ERR_IDX_FILE_STATE);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(doz->IsOpened(), 1) << "the open file stays";
  doz->Close();
  EXPECT_EQ(doz->Sync(nullptr), ERR_IDX_FILE_STATE);
  doz_stat_t status;
  EXPECT_EQ(doz->Status(&status), ERR_IDX_FILE_STATE);
  EXPECT_EQ(doz->GetIdxDbVersion(), 0u);
  EXPECT_EQ(doz->GetDataFile(), nullptr);

  // The manager is closed now, so the answer is about the file on disk. With a file open the same
  // call gave ERR_IDX_FILE_STATE before it looked at the name.
  EXPECT_EQ(Create(1, kIdxFormatVersion, new RecordingEvents(true, &seen)), ERR_IDX_FILE_EXISTS);
  EXPECT_EQ(destroyed, 4);
  EXPECT_EQ(doz->IsOpened(), 0);

  // Without parameters the calls only hand out the defaults.
  BlkOpenParam* open = nullptr;
  u16 count = 7;
  // A null parameter pointer makes the call allocate a block, hand it back and return a warning
  // without touching a file. The caller owns the block and must free it. The count is set to 0
  // here too, from the 7 above.
  EXPECT_EQ(doz->Open(File().c_str(), open, &count, nullptr, nullptr, nullptr, nullptr), BLK_WRN_PARAM_ALLOCATED);
  EXPECT_EQ(count, 0);
  ASSERT_NE(open, nullptr);
  BlkParam* base = open;
  BlkFreeParam(nullptr, base);
  BlkCreateParam* create = nullptr;
  EXPECT_EQ(doz->Create(File("new.idx").c_str(), create, nullptr, nullptr, nullptr, nullptr),
            BLK_WRN_PARAM_ALLOCATED);
  ASSERT_NE(create, nullptr);
  base = create;
  BlkFreeParam(nullptr, base);
  EXPECT_FALSE(FileExists(File("new.idx")));

  EXPECT_EQ(doz->Erase(File().c_str()), 0);
  EXPECT_FALSE(FileExists(File()));
}

TEST_F(DozTest, AFileHeldExclusivelyByAnotherProcessIsInUse) {
  ASSERT_EQ(Create(), 0);
  doz->Close();
  const std::string name = File();
  NxHolderChild holder([&] {
    // Held open until the parent releases the child; the process end closes it.
    DOZ* other = new DOZ(nullptr);
    BlkOpenParam* param = new BlkOpenParam();
    param->mode = MODE_RW | MODE_EXCLUSIVE;
    u16 count = 0;
    int rc = other->Open(name.c_str(), param, &count, nullptr, nullptr, nullptr, nullptr);
    BlkParam* base = param;
    BlkFreeParam(nullptr, base);
    return rc == 0 ? 0 : 1;
  });
  // A status of 0 means that the child has the file open, so the open below meets a held lock and
  // not a child that is still starting or has failed.
  ASSERT_EQ(holder.status(), 0);
  // The storage library's code for a lock of another process is passed on
  // for the service to report.
  EXPECT_EQ(Open(), SEC_ERR_ACCESS_316);
  EXPECT_EQ(doz->IsOpened(), 0);
  holder.Release();
  EXPECT_EQ(Open(), 0);
}

TEST_F(DozTest, HeaderChangesReachTheFileThroughStorageTransactions) {
  FileTransactionManager manager;
  manager.RecoveryFileNameEx(File().c_str(), 1, 1, nullptr);
  ASSERT_EQ(Create(1, kIdxFormatVersion, nullptr, &manager), 0);
  // The creation runs in a transaction of the manager, and it must have ended it itself: a level
  // left at 1 would make the Begin below return 2.
  EXPECT_EQ(manager.level, 0) << "the creation committed";
  FillSlots(3);
  ASSERT_EQ(manager.Begin(nullptr, 0, 1), 1);
  EXPECT_EQ(doz->TransactionLevel(), 1);
  // Sync writes the header inside the transaction. Slot 1 went in with its check mark set, so the
  // loop below sees the mark go from 1 to 0.
  ASSERT_EQ(doz->Sync(nullptr), 0);
  for (u16 i = 0; i < 3; ++i) EXPECT_EQ(doz->slots[i].needsCheck, 0) << "Sync clears the check marks";
  ASSERT_GE(manager.Commit(nullptr, 0, 1), 0);
  EXPECT_EQ(doz->TransactionLevel(), 0);
  ASSERT_EQ(doz->Flush(), 0);
  doz->Close();

  // Opened for reading, so that the stored versions 2, 5 and 8 are taken over; an open that owns
  // the file would set them to 1.
  ASSERT_EQ(Open(nullptr, MODE_READ, &manager), 0);
  EXPECT_EQ(doz->GetIdxDbVersion(), 1536u);
  for (u16 i = 0; i < 3; ++i) {
    EXPECT_EQ(doz->slots[i].indexNumber, i + 1);
    EXPECT_EQ(doz->slots[i].entryCount, 1000u + i);
    EXPECT_EQ(doz->slots[i].treeVersion, 3u * i + 2u);
  }
  doz->Close();

  // An aborted change leaves the header as committed.
  ASSERT_EQ(Open(nullptr, MODE_RW, &manager), 0);
  ASSERT_EQ(manager.Begin(nullptr, 0, 1), 1);
  doz->slots[0].entryCount = 99;
  // The changed count has to reach the storage layer before the abort, or there would be nothing
  // to take back. Closing and opening again then drops the 99 in memory, so the 1000 below is read
  // from the file.
  ASSERT_EQ(doz->Sync(nullptr), 0);
  ASSERT_GE(manager.Abort(nullptr, 0, 1), 0);
  doz->Close();
  ASSERT_EQ(Open(nullptr, MODE_READ, &manager), 0);
  EXPECT_EQ(doz->slots[0].entryCount, 1000u);
}

TEST_F(DozTest, ASharedOpenSeesTheSameHeader) {
  ASSERT_EQ(Create(), 0);
  FillSlots(2);
  ASSERT_EQ(doz->Sync(nullptr), 0);
  // Sharing needs the file's transaction callback.
  ASSERT_EQ(doz->fileMgr->SetCallback(nullptr), 0);
  DOZ second(nullptr);
  BlkOpenParam* none = nullptr;
  u16 count = 0;
  // The second manager takes the first one's file manager instead of a name, and here null
  // parameters do not end in the defaults warning. Closing it must leave the shared file open for
  // the first.
  ASSERT_EQ(second.Open(nullptr, none, &count, nullptr, nullptr, doz->fileMgr, nullptr), 0);
  EXPECT_EQ(second.headerRecord, doz->headerRecord);
  EXPECT_EQ(second.dictRecord, doz->dictRecord);
  EXPECT_EQ(second.GetIdxDbVersion(), 1536u);
  ASSERT_GE(second.slotCount, 2);
  EXPECT_EQ(second.slots[1].indexNumber, 2);
  EXPECT_EQ(second.slots[1].entryCount, 1001u);
  EXPECT_NE(doz->fileMgr->KindFlags() & kIdxKindBit, 0u);
  second.Close();
  EXPECT_EQ(doz->IsOpened(), 1);
  EXPECT_EQ(Content(doz->headerRecord).size() + kOffset, kIdxHeaderInitialSize) << "the first still reads";
}

}  // namespace
