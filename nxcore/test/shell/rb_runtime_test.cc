// The replication runtime record: its stored image, loads of both versions
// and of damaged records, flushes and conversion.
#include "nxcore/inc/nxrbruntime.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/test/shell/record_switch_fake.h"

namespace {

using Bytes = std::vector<u8>;

using nxtest::RecordSwitch;

// Writes the lowest byte first, so 0x01020304 is stored as 04 03 02 01 whatever the byte order of
// the machine.
void PutU32(Bytes& b, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// The stored record built field by field.
Bytes Record(u16 version, u32 tid, u32 sid, u32 count) {
  // Layout of the 64 bytes: zeros up to 13, the version at 14, tid at 16, sid at 20 and, from
  // version two on, the count at 24. The rest stays 0x4A.
  Bytes b(64, 0x4A);
  std::fill(b.begin(), b.begin() + 14, 0);
  b[14] = static_cast<u8>(version);
  b[15] = static_cast<u8>(version >> 8);
  PutU32(b, 16, tid);
  PutU32(b, 20, sid);
  // For version one the count argument is ignored and bytes 24 to 27 remain filler.
  if (version >= 2) PutU32(b, 24, count);
  return b;
}

// Works on a copy, so the caller's record keeps its length.
Bytes Prefix(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

TEST(NxRBRuntime, ANewRecordIsDirtyAndWrittenAtTheFirstFlush) {
  RecordSwitch sw;
  NxRBRuntime runtime(&sw);
  EXPECT_EQ(runtime.LoadResult(), 0);
  // With nothing stored under 6 the record counts as new, and the dirty mark makes the first flush
  // write it.
  EXPECT_EQ(runtime.dirty, 1);
  EXPECT_EQ(runtime.version, 2);
  runtime.tid = 0x01020304;
  runtime.sid = 6;
  runtime.objectCount = 0xA0B0C0D0;
  ASSERT_EQ(runtime.Flush(), 0);
  EXPECT_EQ(sw.records.at(6), Record(2, 0x01020304, 6, 0xA0B0C0D0));
  EXPECT_EQ(runtime.dirty, 1) << "the switch clears the mark at termination";
  // Flush leaves the mark set, so the test clears it by hand. The second flush then finds nothing
  // to do and the number of stores stays at 1.
  runtime.dirty = 0;
  ASSERT_EQ(runtime.Flush(), 0);
  EXPECT_EQ(sw.stores, 1);
}

TEST(NxRBRuntime, StoredRecordsOfBothVersionsLoad) {
  struct {
    Bytes stored;
    u16 version;
    u32 tid, sid, count;
  } const cases[] = {
      {Record(2, 7, 9, 12345), 2, 7, 9, 12345},
      {Record(1, 0xFFFFFFFF, 1, 0), 1, 0xFFFFFFFF, 1, 0},
      {Prefix(Record(1, 3, 4, 0), 24), 1, 3, 4, 0},
  };
  for (const auto& c : cases) {
    RecordSwitch sw;
    sw.records[6] = c.stored;
    NxRBRuntime runtime(&sw);
    ASSERT_EQ(runtime.LoadResult(), 0);
    EXPECT_EQ(runtime.dirty, 0);
    EXPECT_EQ(runtime.version, c.version);
    EXPECT_EQ(runtime.tid, c.tid);
    EXPECT_EQ(runtime.sid, c.sid);
    EXPECT_EQ(runtime.committedTid, c.tid);
    EXPECT_EQ(runtime.committedSid, c.sid);
    EXPECT_EQ(runtime.objectCount, c.count);
  }
}

TEST(NxRBRuntime, EachFlushStoresTheNumbersOfItsMomentOverTheLoadedImage) {
  // Records loaded, changed and flushed several times: every stored image
  // is the loaded one with the numbers of that flush; a version-one
  // record keeps the bytes where a count would be, and the filler behind
  // a short record stays.
  Bytes oddFiller = Record(1, 3, 4, 0);
  // Bytes 24 to 63 get their own index as value. A flush that rebuilt the record with standard
  // filler instead of keeping the loaded bytes would show up here.
  for (size_t i = 24; i < oddFiller.size(); ++i) oddFiller[i] = static_cast<u8>(i);
  struct {
    const char* what;
    Bytes stored;
    u16 version;
  } const cases[] = {
      {"version two", Record(2, 7, 9, 12345), 2},
      {"version one", Record(1, 7, 9, 0), 1},
      {"version one with other bytes after its numbers", oddFiller, 1},
      {"short version one", Prefix(Record(1, 3, 4, 0), 24), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordSwitch sw;
    sw.records[6] = c.stored;
    NxRBRuntime runtime(&sw);
    ASSERT_EQ(runtime.LoadResult(), 0);
    Bytes expected = c.stored;
    // Matters only for the short record: its 24 bytes grow to 64 at the first flush, with 0x4A
    // behind them. The other images already have that length.
    expected.resize(64, 0x4A);
    const u32 numbers[][3] = {{8, 1, 12346}, {0xFFFFFFFF, 0x80000001, 0}, {9, 2, 0x01020304}};
    for (const auto& n : numbers) {
      // Set by hand, because a loaded record is not dirty and its flush would store nothing.
      runtime.dirty = 1;
      runtime.tid = n[0];
      runtime.sid = n[1];
      runtime.objectCount = n[2];
      ASSERT_EQ(runtime.Flush(), 0);
      expected[14] = static_cast<u8>(c.version);
      expected[15] = static_cast<u8>(c.version >> 8);
      PutU32(expected, 16, n[0]);
      PutU32(expected, 20, n[1]);
      // The runtime holds a count in each round, but for version one it must not reach the image.
      // The expected bytes carry over from flush to flush, so damage from an earlier round would
      // show too.
      if (c.version >= 2) PutU32(expected, 24, n[2]);
      EXPECT_EQ(sw.records.at(6), expected);
    }
  }
}

TEST(NxRBRuntime, ConvertingAVersionOneRecordWritesTheCount) {
  RecordSwitch sw;
  sw.records[6] = Record(1, 5, 6, 0);
  NxRBRuntime runtime(&sw);
  // Converting to the version the record already has changes nothing and leaves it unmarked. Going
  // to 2 marks it, and the next flush puts 42 where the filler was. Going back down is refused.
  ASSERT_EQ(runtime.Convert(1), 0);
  EXPECT_EQ(runtime.dirty, 0);
  ASSERT_EQ(runtime.Convert(2), 0);
  EXPECT_EQ(runtime.dirty, 1);
  runtime.objectCount = 42;
  ASSERT_EQ(runtime.Flush(), 0);
  EXPECT_EQ(sw.records.at(6), Record(2, 5, 6, 42));
  EXPECT_EQ(runtime.Convert(1), ERR_NX_DATABASE_NEWER_VERSION);
}

TEST(NxRBRuntime, ADamagedOrUnreadableRecordLeavesTheNumbersAtZero) {
  Bytes shortV2 = Record(2, 5, 6, 7);
  // The count occupies bytes 24 to 27 and would need 28 bytes.
  shortV2.resize(26);  // the count runs past the record
  const Bytes tooShort(10, 0x4A);
  struct {
    const char* what;
    Bytes stored;
    int loadResult;
    int result;
  } const cases[] = {
      {"count past the end", shortV2, 0, ERR_NX_CHECKSUM_ERROR},
      {"shorter than the header", tooShort, 0, ERR_NX_CHECKSUM_ERROR},
      {"checksum", Record(2, 5, 6, 7), ERR_NX_CHECKSUM_ERROR, ERR_NX_CHECKSUM_ERROR},
  };
  for (const auto& c : cases) {
    RecordSwitch sw;
    sw.records[6] = c.stored;
    sw.loadResult = c.loadResult;
    NxRBRuntime runtime(&sw);
    EXPECT_EQ(runtime.LoadResult(), c.result) << c.what;
    EXPECT_EQ(runtime.tid, 0u) << c.what;
    EXPECT_EQ(runtime.sid, 0u) << c.what;
    EXPECT_EQ(runtime.objectCount, 0u) << c.what;
    // A record that failed to load is not marked dirty, so a later flush does not write zeros over
    // what is stored.
    EXPECT_EQ(runtime.dirty, 0) << c.what;
  }
}

TEST(NxRBRuntime, AFailedWriteIsReturned) {
  RecordSwitch sw;
  // A new record is dirty, so this flush really tries to store and meets the error.
  sw.storeResult = ERR_NX_CHECKSUM_ERROR;
  NxRBRuntime runtime(&sw);
  EXPECT_EQ(runtime.Flush(), ERR_NX_CHECKSUM_ERROR);
}

}  // namespace
