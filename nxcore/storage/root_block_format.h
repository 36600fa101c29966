// The stored root block of the current format (1296 and later): the byte
// layout shared by its writer and its reader. Little-endian integers, the
// type manager's stored date-times (7 bytes), object ids (10 bytes) and
// strings; the record is always 498 bytes, zero-filled after its last
// field, with the checksum of bytes 8 to 497 at offset 4. Stored on disk:
// changing any offset or size breaks every existing database.
#ifndef NX_NXCORE_STORAGE_ROOT_BLOCK_FORMAT_H_
#define NX_NXCORE_STORAGE_ROOT_BLOCK_FORMAT_H_

#include "nxcore/inc/nxrootblock.h"
#include "sys/nxplatform.h"

namespace nx_storage {

constexpr u32 kRootBlockSize = 498;
// The reader's buffer behind the record header: longer than any record
// the writers make, so that a longer record is read far enough to check.
constexpr u32 kRootBlockReadSize = 519;
constexpr u32 kChecksumFrom = 8;
constexpr u32 kChecksumLength = kRootBlockSize - kChecksumFrom;  // 490
static_assert(kChecksumLength == 490, "the checksum covers bytes 8 to 497");

// Fixed offsets.
constexpr u32 kOffVersion = 0;
constexpr u32 kOffChecksum = 4;
constexpr u32 kOffFirstUserSurr = 8;
constexpr u32 kOffVersionAgain = 18;
constexpr u32 kOffCompatibility = 22;
constexpr u32 kOffBaseDir = 26;
constexpr u32 kOffCreationTime = 38;
constexpr u32 kOffProperties = 59;
constexpr u32 kOffStrings = 67;

// Thresholds inside the current format.
constexpr u32 kFirstCurrentFormat = 1296;
constexpr u32 kFormatWithRuntime = 1297;       // slots 6, 7 and the modification time
constexpr u32 kFormatWithDupTree = 1298;       // the duplicate-tree flag
constexpr u32 kFormatWithDictId = 2323;        // dictionary identification strings
constexpr u32 kFormatWithIndexDesc = 2324;     // slots 8, 9, last fetchable id
constexpr u32 kFormatWithAutoValue = 2327;     // slot 10

// Older formats (up to 1295): no checksum, their own layout. 1295 and
// formats up to 12 are written in the current layout up to the needed
// build; formats 13 to 1294 in their own.
constexpr u32 kLastOlderFormat = 1295;
constexpr u32 kOldestRewrittenFormat = 12;
constexpr u32 kOlderFormatWithCompatibility = 11;
constexpr u32 kOlderFormatWithTypeMgr = 14;
// Older formats below this are read only by conversions.
constexpr u32 kLastOldReadOnlyFormat = 1279;
// The build the older writer records when it moves a file of format 1295.
constexpr u32 kOlderWriterBuild = 0x50030050;  // 5.0.3.80

// What the writer reserves behind the two dictionary names: a longer pair
// is refused even when the record would hold it, as files written so far
// were.
constexpr u32 kReservedAfterNames = 128;

// Writes the record into `out` (kRootBlockSize bytes, zero-filled here)
// by the writer of the fields' format, and the checksum into
// `fields.checksum`. ERR_NX_DICTIONARY_NAME_TOO_LONG
// when the fields do not fit; `out` is then left zero.
int EncodeRootBlock(NxRootBlockFields& fields, u8* out);

// How a stored record was read.
struct DecodeResult {
  u32 versionAt0 = 0;
  u32 versionAt18 = 0;
  u32 storedChecksum = 0;
  u32 computedChecksum = 0;
};

// Reads the fields of a current-format record of `length` bytes (the
// buffer holds at least kRootBlockSize bytes, zero after the record).
// ERR_NX_ROOTBLOCK_CHECKSUM when a field runs past the record.
int DecodeRootBlock(const u8* in, u32 length, NxRootBlockFields& fields, DecodeResult& info);

// Reads a record of an older format (up to 1295), which has no checksum.
// ERR_NX_ROOTBLOCK_CHECKSUM when a field runs past the record.
int DecodeOlderRootBlock(const u8* in, u32 length, NxRootBlockFields& fields, DecodeResult& info);

// The checksum over bytes 8 to 497.
u32 RootBlockChecksum(const u8* record);

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_ROOT_BLOCK_FORMAT_H_
