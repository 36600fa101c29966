// Stored form of block file headers and record headers, and the geometry
// of cluster sizes.
#include "storage/blk_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pins the stored bytes of block file headers and record headers to literal hex, and the numbers
// that follow from a cluster size or an area size to tables of expected values. The header tests
// encode one sample header into a zeroed 512-byte unit, then compare it as hex, decode it again,
// or encode over it in update form. Hex puts the high digit of each byte first, so the expected
// strings read in storage order. Each test builds its own buffers, so the tests can run in any
// order.
std::string Hex(const u8* bytes, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Multi-byte values such as growth 0x0A0B show their byte order: 0b0a in the Intel form, 0a0b in
// the XOPEN form. Versions 2 to 6 also get BLK_FSP_FORMAT_104, a field the read-back test does not
// compare.
BlkHead2 SampleHead(u8 format, u32 version) {
  BlkHead2 head;
  head.format = format;
  head.growth = 0x0A0B;
  head.version = version;
  head.capacity = 0x01020304;
  head.used = 0x00A0B0C0;
  head.freeClusters = 0x11;
  head.nodePayload = 498;
  head.freeEntries = 0x22;
  head.reserved[0] = head.reserved[1] = head.reserved[2] = 0xFFFFFFFF;
  head.fspFormat = version == 1 ? BLK_FSP_FORMAT_V1 : BLK_FSP_FORMAT_104;
  head.lastReencoded = 0x33;
  head.flags = 1;
  return head;
}

struct GoldenHead {
  u8 format;
  u32 version;
  // 112 hex digits. For example, nodePayload 498 is 0x1F2 and stands at offset 24 as f2010000 or
  // 000001f2.
  const char* first56;  // bytes 0 to 55
};

// Every other byte of the 512-byte unit stays zero.
const GoldenHead kGoldenHeads[] = {
    {STOR_FMT_INTEL, 7,
     "01000b0a07000000f401000004030201c0b0a00011000000f2010000220000"
     "00ffffffffffffffffffffffff680000003300000001000000"},
    {STOR_FMT_XOPEN, 7,
     "02000a0b00000007000001f401020304"
     "00a0b0c000000011000001f200000022ffffffffffffffffffffffff00000068"
     "0000003300000001"},
    // Version 1: nothing from offset 28 on (the version-1 table lives there).
    {STOR_FMT_INTEL, 1,
     "01000b0a01000000f401000004030201c0b0a00011000000f2010000"
     "00000000000000000000000000000000000000000000000000000000"},
    {STOR_FMT_XOPEN, 1,
     "02000a0b00000001000001f401020304"
     "00a0b0c000000011000001f2"
     "00000000000000000000000000000000000000000000000000000000"},
};

TEST(BlkFormatTest, HeaderGoldenBytesInBothByteOrders) {
  for (const GoldenHead& g : kGoldenHeads) {
    std::vector<u8> unit(512, 0);
    BlkEncodeHead(SampleHead(g.format, g.version), unit.data(), false);
    EXPECT_EQ(Hex(unit.data(), 56), g.first56) << "format " << int(g.format) << " v" << g.version;
    EXPECT_EQ(std::vector<u8>(unit.begin() + 56, unit.end()), std::vector<u8>(456, 0));
  }
}

TEST(BlkFormatTest, HeaderReadsBackByVersion) {
  for (u32 version = 1; version <= 7; ++version) {
    for (u8 format : {u8(STOR_FMT_INTEL), u8(STOR_FMT_XOPEN)}) {
      std::vector<u8> unit(512, 0);
      BlkHead2 written = SampleHead(format, version);
      BlkEncodeHead(written, unit.data(), false);
      BlkHead2 read;
      BlkDecodeHead(unit.data(), read, false);
      EXPECT_EQ(read.format, format);
      EXPECT_EQ(read.growth, written.growth);
      EXPECT_EQ(read.capacity, written.capacity);
      EXPECT_EQ(read.used, written.used);
      EXPECT_EQ(read.freeClusters, written.freeClusters);
      EXPECT_EQ(read.nodePayload, written.nodePayload);
      // The later fields are written with nonzero values, so a 0 read back shows that the version
      // does not carry them: freeEntries counts from version 2, lastReencoded from version 6 and
      // flags from version 7.
      EXPECT_EQ(read.freeEntries, version > 1 ? written.freeEntries : 0u) << version;
      EXPECT_EQ(read.lastReencoded, version > 5 ? written.lastReencoded : 0u) << version;
      EXPECT_EQ(read.flags, version > 6 ? written.flags : 0u) << version;
    }
  }
}

TEST(BlkFormatTest, UpdateFormKeepsTheRootTableAndFixedFields) {
  std::vector<u8> unit(512, 0);
  BlkHead2 head = SampleHead(STOR_FMT_INTEL, 7);
  BlkEncodeHead(head, unit.data(), false);
  // Plants a value in slot 5 of the root table, 20 bytes past its start, after the full encode. An
  // update that rewrote the table would lose the 777.
  BlkStore32(unit.data() + BLK_OFF_ROOT + 4 * 5, 777, STOR_FMT_INTEL);
  head.growth = 99;
  head.used = 5;
  head.rebuild = 0;
  BlkEncodeHead(head, unit.data(), true);
  BlkHead2 read;
  BlkDecodeHead(unit.data(), read, false);
  EXPECT_EQ(read.growth, 0x0A0B);  // not part of the update form
  EXPECT_EQ(read.used, 5u);
  EXPECT_EQ(BlkLoad32(unit.data() + BLK_OFF_ROOT + 4 * 5, STOR_FMT_INTEL), 777u);
}

TEST(BlkFormatTest, RecordHeaderGoldenBytes) {
  rechead head;
  head.id = 0x01020304;
  head.link = 5;
  head.length = 0x100;
  head.check = 0xAB;
  head.kind = 0x44;
  struct Case {
    u8 format;
    const char* bytes;
  } cases[] = {
      {STOR_FMT_INTEL, "0403020105000000" "00010000ab44"},
      {STOR_FMT_XOPEN, "0102030400000005" "00000100ab44"},
      {STOR_FMT_NONE, "0403020105000000" "00010000ab44"},
      {STOR_FMT_LEGACY, "0403020105000000" "00010000ab44"},
  };
  for (const Case& c : cases) {
    // Zeroed and 16 bytes long, the size of a legacy record header; the comparison covers the 14
    // bytes that hold the fields.
    u8 bytes[16] = {};
    BlkStoreRecHead(head, bytes, c.format);
    EXPECT_EQ(Hex(bytes, 14), c.bytes) << int(c.format);
    rechead back;
    BlkLoadRecHead(bytes, back, c.format);
    EXPECT_EQ(back.id, head.id);
    EXPECT_EQ(back.link, head.link);
    EXPECT_EQ(back.length, head.length);
    EXPECT_EQ(back.check, head.check);
    EXPECT_EQ(back.kind, head.kind);
  }
  EXPECT_EQ(BlkRecordHeaderSize(STOR_FMT_LEGACY), 16u);
  EXPECT_EQ(BlkRecordHeaderSize(STOR_FMT_INTEL), 14u);
}

TEST(BlkFormatTest, GeometryOfClusterSizes) {
  // In the valid rows the unit is the cluster size but at least 512, headerClusters is unit / cs
  // (512 / 16 = 32), and payload is the unit less the record header (512 - 14 = 498). An interval
  // list holds half as many entries as a size list, 61 against 122.
  struct Case {
    u32 cs;
    u8 format;
    bool valid;
    u32 unit, headerClusters, recordHeader, payload, sizeList, intervalList;
  } cases[] = {
      {16, STOR_FMT_INTEL, true, 512, 32, 14, 498, 122, 61},
      {64, STOR_FMT_INTEL, true, 512, 8, 14, 498, 122, 61},
      {128, STOR_FMT_XOPEN, true, 512, 4, 14, 498, 122, 61},
      {512, STOR_FMT_INTEL, true, 512, 1, 14, 498, 122, 61},
      {4096, STOR_FMT_INTEL, true, 4096, 1, 14, 4082, 1018, 509},
      {64, STOR_FMT_LEGACY, true, 512, 8, 16, 496, 122, 61},
      {4, STOR_FMT_INTEL, false, 0, 0, 0, 0, 0, 0},   // smaller than a record header
      {8, STOR_FMT_LEGACY, false, 0, 0, 0, 0, 0, 0},
      {48, STOR_FMT_INTEL, false, 0, 0, 0, 0, 0, 0},  // not a power of two
      {0, STOR_FMT_INTEL, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    BlkGeometry g = BlkComputeGeometry(c.cs, c.format);
    ASSERT_EQ(g.valid, c.valid) << c.cs;
    // The zeros in the invalid rows are only fillers and are not compared.
    if (!c.valid) continue;
    EXPECT_EQ(g.unit, c.unit) << c.cs;
    EXPECT_EQ(g.headerClusters, c.headerClusters) << c.cs;
    EXPECT_EQ(g.recordHeader, c.recordHeader) << c.cs;
    EXPECT_EQ(g.payload, c.payload) << c.cs;
    EXPECT_EQ(g.sizeListEntries, c.sizeList) << c.cs;
    EXPECT_EQ(g.intervalListEntries, c.intervalList) << c.cs;
  }
  EXPECT_EQ(BlkComputeGeometry(64, STOR_FMT_INTEL).v1SizeClasses, 58u);
}

TEST(BlkFormatTest, IntervalsAndPositions) {
  // Intervals 0 to 4 start at 64, 256, 1024, 4096 and 16384, and each is cut into 48 positions one
  // sixteenth of its start wide: 101 gives (101 - 64) / 4 = 9, and 1023 gives (1023 - 256) / 16 =
  // 47. Interval 5 takes everything from 65536 up, so its positions run on to 63.
  struct Case {
    u32 size, interval, position;
  } cases[] = {
      {64, 0, 0},      {101, 0, 9},     {255, 0, 47},  {256, 1, 0},         {1023, 1, 47},
      {1024, 2, 0},    {4096, 3, 0},    {16384, 4, 0}, {65535, 4, 47},      {65536, 5, 0},
      {0xFFFFFFFFu, 5, 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlkIntervalOf(c.size), c.interval) << c.size;
    // Takes the interval from the table, not from BlkIntervalOf, so a wrong interval does not also
    // spoil the position check.
    EXPECT_EQ(BlkPositionOf(c.interval, c.size), c.position) << c.size;
  }
}

}  // namespace
