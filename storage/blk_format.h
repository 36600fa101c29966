// Stored form of a block file: its header, the record header in front of
// every record, free area and free-store node, the tags of free and
// invalidated clusters, and the free-store node layout.
//
// A block file lives in a storage file and addresses it in clusters of a
// power-of-two size cs. Its header unit of S = max(cs, 512) bytes fills
// storage clusters 1 to H = S / cs; block-file cluster k is storage cluster
// k + H. Every integer is stored in the byte order named by the header's
// first byte. Every value and offset here is stored in every database:
// changing one breaks every existing file. Plain functions; thread-safe.
#ifndef NX_STORAGE_BLK_FORMAT_H_
#define NX_STORAGE_BLK_FORMAT_H_

#include "inc/tools/nxbyteorder.h"
#include "sys/nxplatform.h"

// Format bytes (header byte 0).
#define STOR_FMT_LEGACY 0u  // little-endian, 16-byte record header slot
#define STOR_FMT_INTEL 1u   // little-endian (the default)
#define STOR_FMT_XOPEN 2u   // big-endian
#define STOR_FMT_NONE 4u    // record headers copied as their memory image

// Header constants (stored).
#define BLK_MAGIC 500u
#define BLK_VERSION_MAX 7u
#define BLK_FSP_FORMAT_V1 101u   // version 1: per-size pairs in the header
#define BLK_FSP_FORMAT_103 103u  // versions 2, 3: free areas tagged at the start
#define BLK_FSP_FORMAT_104 104u  // version 4 on: also tagged at the end
#define BLK_HEAD_UNIT_MIN 512u
#define BLK_FLAG_ENCRYPTED 0x1u

// Header field offsets.
#define BLK_OFF_FORMAT 0u
#define BLK_OFF_REBUILD 1u
#define BLK_OFF_GROWTH 2u
#define BLK_OFF_VERSION 4u
#define BLK_OFF_MAGIC 8u
#define BLK_OFF_CAPACITY 12u
#define BLK_OFF_USED 16u
#define BLK_OFF_FREE 20u
#define BLK_OFF_PAYLOAD 24u
#define BLK_OFF_ENTRIES 28u
#define BLK_OFF_RESERVED 32u  // three reserved words, never read
#define BLK_OFF_FSP_FORMAT 44u
#define BLK_OFF_REENCODED 48u
#define BLK_OFF_FLAGS 52u
#define BLK_OFF_ROOT 224u
#define BLK_ROOT_ENTRIES 70u
#define BLK_OFF_ROOT_V1 28u

// Root table entries of versions 2 and later.
#define BLK_ROOT_SPARE 0u
#define BLK_SIZE_CLASS_LIMIT 63u
#define BLK_ROOT_INTERVAL 64u
#define BLK_INTERVALS 6u

// Record header kinds (byte 13, stored).
#define BLK_KIND_INVALID 0x00u
#define BLK_KIND_FREE 0x01u
#define BLK_KIND_FREE_END 0x81u
#define BLK_KIND_NODE 0x02u
#define BLK_KIND_RECORD 0x04u
#define BLK_KIND_HEAD_ONLY 0x08u
#define BLK_KIND_TYPE_BITS 0x30u
#define BLK_KIND_CHECKSUM 0x40u
#define BLK_KIND_MASK 0xBFu  // kinds are compared without the checksum bit

// Reason codes of invalidated clusters (byte 12 with kind 0, stored).
#define BLK_REASON_FREE_START 0x01u  // former first cluster of a free area
#define BLK_REASON_FREE_END 0x81u    // former last cluster of a free area
#define BLK_REASON_NODE 0x02u        // a node given back at the end
#define BLK_REASON_INSIDE 0x05u      // a released area inside a larger one

// Offsets inside a record header.
#define BLK_RH_ID 0u
#define BLK_RH_LINK 4u
#define BLK_RH_LENGTH 8u
#define BLK_RH_CHECK 12u
#define BLK_RH_KIND 13u
#define BLK_RH_SIZE 14u
#define BLK_RH_SIZE_LEGACY 16u

// Free-store node: after the record header, u32 count, u32 next, entries.
#define BLK_NODE_OFF_COUNT 0u
#define BLK_NODE_OFF_NEXT 4u
#define BLK_NODE_OFF_ENTRIES 8u
#define BLK_NODES_PER_RUN 10u

// Byte that fills a tag cluster beyond its header.
#define BLK_TAG_FILL 0x5Fu

// 16- and 32-bit integers in a file's byte order (every record head and
// node entry passes here: turned in registers, not by a call).
inline u32 BlkLoad32(const u8* at, u8 format) { return NxLoadOne<u32>(at, format); }
inline void BlkStore32(u8* at, u32 value, u8 format) { NxStoreOne(at, value, format); }
inline u16 BlkLoad16(const u8* at, u8 format) { return NxLoadOne<u16>(at, format); }
inline void BlkStore16(u8* at, u16 value, u8 format) { NxStoreOne(at, value, format); }

// The block file header in memory (the root table stays in the header
// buffer, where the free store changes it directly).
struct BlkHead2 {
  u8 format = STOR_FMT_INTEL;
  u8 rebuild = 0;
  u16 growth = 10;
  u32 version = BLK_VERSION_MAX;
  u32 magic = BLK_MAGIC;
  u32 capacity = 0;
  u32 used = 0;
  u32 freeClusters = 0;
  u32 nodePayload = 0;
  u32 freeEntries = 0;
  u32 reserved[3] = {0, 0, 0};
  u32 fspFormat = BLK_FSP_FORMAT_104;
  u32 lastReencoded = 0;
  u32 flags = 0;
};

// Writes `head` into `unit` (REQUIRES: at least 512 bytes). Whole form
// (update false): bytes 0 to 27, 28 to 47 for version 2 on, 48 for version
// 6 on, 52 for version 7 on. Update form: byte 1 and the fields 12, 16,
// 20, 28 (version 2 on), 48 and 52 (by version); the rest of the unit,
// the root table included, is kept. Byte 0 of `head` is the byte order.
void BlkEncodeHead(const BlkHead2& head, u8* unit, bool update);
// Reads `head` from `unit` with byte 0 as the byte order. Whole form:
// bytes 0 and 1, the u16 and eleven u32 at 4 to 44. Update form: bytes 0
// and 1, the version and the fields 12, 16, 20 and 28. Fields 48 and 52
// are read for versions above 5 and 6, else set 0. Version 1 reads none
// of the fields from 28 on.
void BlkDecodeHead(const u8* unit, BlkHead2& head, bool update);

// A record header in memory; its stored form is 14 bytes (16 in legacy
// files, the last two unused).
struct rechead {
  u32 id = 0;
  u32 link = 0;
  u32 length = 0;
  u8 check = 0;
  u8 kind = 0;
};

// Record header size R of a format byte.
inline u32 BlkRecordHeaderSize(u8 format) {
  return format == STOR_FMT_LEGACY ? BLK_RH_SIZE_LEGACY : BLK_RH_SIZE;
}
void BlkStoreRecHead(const rechead& head, u8* at, u8 format);
void BlkLoadRecHead(const u8* at, rechead& head, u8 format);

// Geometry of a cluster size (REQUIRES for the other fields: valid).
struct BlkGeometry {
  bool valid = false;  // a power of two of at least 4 and R, at most 1 MiB
  u32 clusterSize = 0;
  u8 shift = 0;
  u32 unit = 0;          // S = max(cs, 512)
  u32 headerClusters = 0;  // H = S / cs, also the node size in clusters
  u32 recordHeader = 0;  // R
  u32 payload = 0;       // S - R
  u32 sizeListEntries = 0;      // P / 4 - 2
  u32 intervalListEntries = 0;  // P / 8 - 1
  u32 v1SizeClasses = 0;        // ((S - 28) >> 3) - 2
};
BlkGeometry BlkComputeGeometry(u32 clusterSize, u8 format);

// Size intervals of the free store beyond the size lists.
struct BlkInterval {
  u32 lower;
  u32 shift;
  u32 positions;
};
extern const BlkInterval kBlkIntervals[BLK_INTERVALS];
// The interval of a size of at least 64 clusters, and its position there.
u32 BlkIntervalOf(u32 size);
u32 BlkPositionOf(u32 interval, u32 size);

#endif  // NX_STORAGE_BLK_FORMAT_H_
