// Stored form of block file headers, record headers and free-store geometry.
#include "storage/blk_format.h"

#include <cstring>

#include "inc/tools/nxbyteorder.h"
#include "storage/tb_format.h"

// Converts file and record headers between their structs and their stored bytes, and derives sizes
// and list positions for the free store. Encode and decode must mirror each other field by field,
// with the format byte choosing the byte order and the version deciding which fields exist. A size
// is looked up in two steps: BlkIntervalOf picks a row of this table, then BlkPositionOf picks a
// slot in that row. The rows leave no gap: 64 + 48 * 4 = 256 is where the second begins.
const BlkInterval kBlkIntervals[BLK_INTERVALS] = {
    {64, 2, 48}, {256, 4, 48}, {1024, 6, 48}, {4096, 8, 48}, {16384, 10, 48}, {65536, 26, 64},
};

void BlkEncodeHead(const BlkHead2& head, u8* unit, bool update) {
  // An update does not rewrite byte 0, so head.format must match the byte already in the unit, or
  // decoding would misread the counters.
  const u8 f = head.format;
  if (!update) {
    unit[BLK_OFF_FORMAT] = head.format;
    BlkStore16(unit + BLK_OFF_GROWTH, head.growth, f);
    BlkStore32(unit + BLK_OFF_VERSION, head.version, f);
    BlkStore32(unit + BLK_OFF_MAGIC, head.magic, f);
    BlkStore32(unit + BLK_OFF_PAYLOAD, head.nodePayload, f);
    if (head.version > 1) {
      for (u32 i = 0; i < 3; ++i) BlkStore32(unit + BLK_OFF_RESERVED + 4 * i, head.reserved[i], f);
      BlkStore32(unit + BLK_OFF_FSP_FORMAT, head.fspFormat, f);
    }
  }
  unit[BLK_OFF_REBUILD] = head.rebuild;
  BlkStore32(unit + BLK_OFF_CAPACITY, head.capacity, f);
  BlkStore32(unit + BLK_OFF_USED, head.used, f);
  BlkStore32(unit + BLK_OFF_FREE, head.freeClusters, f);
  // In version 1 the root table starts at offset 28, so storing this count there would overwrite
  // its first entry.
  if (head.version > 1) BlkStore32(unit + BLK_OFF_ENTRIES, head.freeEntries, f);
  if (head.version > 5) BlkStore32(unit + BLK_OFF_REENCODED, head.lastReencoded, f);
  if (head.version > 6) BlkStore32(unit + BLK_OFF_FLAGS, head.flags, f);
}

void BlkDecodeHead(const u8* unit, BlkHead2& head, bool update) {
  const u8 f = unit[BLK_OFF_FORMAT];
  head.format = f;
  head.rebuild = unit[BLK_OFF_REBUILD];
  // Read in both forms, because the version decides below which later fields exist.
  head.version = BlkLoad32(unit + BLK_OFF_VERSION, f);
  if (!update) {
    head.growth = BlkLoad16(unit + BLK_OFF_GROWTH, f);
    head.magic = BlkLoad32(unit + BLK_OFF_MAGIC, f);
    head.nodePayload = BlkLoad32(unit + BLK_OFF_PAYLOAD, f);
    if (head.version > 1) {
      for (u32 i = 0; i < 3; ++i) head.reserved[i] = BlkLoad32(unit + BLK_OFF_RESERVED + 4 * i, f);
      head.fspFormat = BlkLoad32(unit + BLK_OFF_FSP_FORMAT, f);
    }
  }
  head.capacity = BlkLoad32(unit + BLK_OFF_CAPACITY, f);
  head.used = BlkLoad32(unit + BLK_OFF_USED, f);
  head.freeClusters = BlkLoad32(unit + BLK_OFF_FREE, f);
  head.freeEntries = head.version > 1 ? BlkLoad32(unit + BLK_OFF_ENTRIES, f) : 0;
  head.lastReencoded = head.version > 5 ? BlkLoad32(unit + BLK_OFF_REENCODED, f) : 0;
  head.flags = head.version > 6 ? BlkLoad32(unit + BLK_OFF_FLAGS, f) : 0;
}

void BlkStoreRecHead(const rechead& head, u8* at, u8 format) {
  if (format == STOR_FMT_NONE) {
    // The memory image of the 14 bytes: the machine's own (little-endian)
    // order, whatever the compiler would pad.
    std::memcpy(at + BLK_RH_ID, &head.id, 4);
    std::memcpy(at + BLK_RH_LINK, &head.link, 4);
    std::memcpy(at + BLK_RH_LENGTH, &head.length, 4);
  } else {
    BlkStore32(at + BLK_RH_ID, head.id, format);
    BlkStore32(at + BLK_RH_LINK, head.link, format);
    BlkStore32(at + BLK_RH_LENGTH, head.length, format);
  }
  // Single bytes need no byte order. Bytes 14 and 15 of a legacy slot keep what the buffer held.
  at[BLK_RH_CHECK] = head.check;
  at[BLK_RH_KIND] = head.kind;
}

void BlkLoadRecHead(const u8* at, rechead& head, u8 format) {
  if (format == STOR_FMT_NONE) {
    std::memcpy(&head.id, at + BLK_RH_ID, 4);
    std::memcpy(&head.link, at + BLK_RH_LINK, 4);
    std::memcpy(&head.length, at + BLK_RH_LENGTH, 4);
  } else {
    head.id = BlkLoad32(at + BLK_RH_ID, format);
    head.link = BlkLoad32(at + BLK_RH_LINK, format);
    head.length = BlkLoad32(at + BLK_RH_LENGTH, format);
  }
  head.check = at[BLK_RH_CHECK];
  head.kind = at[BLK_RH_KIND];
}

// On a bad size the result has valid false and only clusterSize and recordHeader filled in. Sizes
// 4 and 8 fail against the header size, so 16 is the smallest accepted.
BlkGeometry BlkComputeGeometry(u32 clusterSize, u8 format) {
  BlkGeometry g;
  g.clusterSize = clusterSize;
  g.recordHeader = BlkRecordHeaderSize(format);
  // The storage file's largest cluster is the block file's too: a larger
  // size read from a header is damage, not a buffer size.
  if (clusterSize < 4 || clusterSize > TB_MAX_CLUSTER_SIZE || (clusterSize & (clusterSize - 1)) != 0 ||
      clusterSize < g.recordHeader) {
    return g;
  }
  while ((1u << g.shift) < clusterSize) ++g.shift;
  g.unit = clusterSize > BLK_HEAD_UNIT_MIN ? clusterSize : BLK_HEAD_UNIT_MIN;
  g.headerClusters = g.unit / clusterSize;
  g.payload = g.unit - g.recordHeader;
  // The two words taken off are the node's count and next link. With 4096-byte clusters and a
  // 14-byte header, the payload of 4082 holds 1018 entries here and 509 size and cluster pairs
  // below.
  g.sizeListEntries = g.payload / 4 - 2;
  g.intervalListEntries = g.payload / 8 - 1;
  g.v1SizeClasses = ((g.unit - BLK_OFF_ROOT_V1) >> 3) - 2;
  g.valid = true;
  return g;
}

u32 BlkIntervalOf(u32 size) {
  u32 interval = 0;
  for (u32 i = 0; i < BLK_INTERVALS; ++i) {
    // Rows ascend, so the last match wins: 300 gives interval 1. Sizes below 64 also give 0.
    if (size >= kBlkIntervals[i].lower) interval = i;
  }
  return interval;
}

u32 BlkPositionOf(u32 interval, u32 size) {
  const BlkInterval& row = kBlkIntervals[interval];
  // Without this the unsigned subtraction would wrap to a huge position.
  if (size < row.lower) return 0;
  // Size 300 in interval 1 gives (300 - 256) >> 4 = 2, the slot shared by 288 to 303.
  u32 position = (size - row.lower) >> row.shift;
  return position < row.positions ? position : row.positions - 1;
}
