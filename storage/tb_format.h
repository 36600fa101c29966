// Stored form of a storage file's piece header, the geometry of pieces and
// the names of further pieces.
//
// A storage file is a logical file of numbered clusters made of a chain of
// physical pieces; cluster 0 of every piece is its header area of
// max(cluster size, 512) bytes. The header's byte layout, its flag values
// and its marker are stored in every database: changing them breaks every
// existing file. Plain functions without state; thread-safe.
#ifndef NX_STORAGE_TB_FORMAT_H_
#define NX_STORAGE_TB_FORMAT_H_

#include <functional>
#include <string>

#include "sys/nxplatform.h"
#include "inc/nxdatime.h"

// File kind flags of a piece header (stored).
#define TRBBLKFILE 0x1u
#define DAMFILE 0x2u
#define RSAMFILE 0x4u
#define ADAMFILE 0x8u
#define DATAFILE 0x10u
#define IDXFILE 0x20u
#define NIXOFILE 0x40u
#define TRBBLK_USE_RECOVERY 0x1000u
#define TRBBLKFILEv2 0x2000u
#define TRBBLK_SEQUENCE_FILE 0x4000u
#define TRBBLK_FIRST_FILE 0x8000u
#define TRBBLK_MASK 0xF001u
#define NIXO_DATABASE 0x10000u
#define NIXO_DICTIONARY 0x20000u
#define NIXO_MASTERDICT 0x40000u
#define NIXO_WORKSPACE 0x100000u
#define NIXO_ONEFILE 0x200000u
#define NIXO_INCOMPLETE 0x1000000u
#define NIXO_MASK 0x00ff0040u

// Kind bits that change while a file is in normal use (recovery switched on
// or off, a file marked incomplete): files are matched by their kind with
// these bits masked.
#define TB_VOLATILE_KIND_BITS (TRBBLK_USE_RECOVERY | NIXO_INCOMPLETE)

// Marker of a file of this system (stored).
#define TB_NIXO_MARKER 0xD8CFCDDCu
// Bytes of a header that are read; the rest of the header area is zeros.
#define TB_HEADER_READ_BYTES 512u
// The two names with their terminating zeros take at most this many bytes.
#define TB_MAX_NAME_BYTES 256u
// The largest cluster size: the size of a piece is counted in clusters per
// MiB, so a larger cluster is damage, not a size.
#define TB_MAX_CLUSTER_SIZE 1048576u
// "No limit" for the last cluster of a piece and the clusters per piece.
#define TB_NO_LIMIT 0xFFFFFFFFu

// Storage-layer result codes of the header and piece functions.
#define TB_ERR_NAMES_TOO_LONG (-311)
#define TB_ERR_NOT_STORAGE_FILE (-317)
#define TB_ERR_NO_MEMORY (-322)
#define TB_ERR_HEADER_CHECKSUM (-336)
#define TB_ERR_SIZE_LIMIT (-350)
#define TB_ERR_SUCCESSOR_KIND (-353)
#define TB_ERR_SUCCESSOR_CLUSTER_SIZE (-354)
#define TB_ERR_SUCCESSOR_FIRST_CLUSTER (-355)

// Stamps are NxDateTime values in a 7-byte stored form: u16 year, then
// month, day, hour, minute and second as one byte each. All zeros is "no
// stamp". Stored on disk: changing it breaks every existing file.
inline constexpr u32 kTbStampBytes = 7;
inline constexpr NxDateTime kTbNoStamp{0, 0, 0, 0, 0, 0};
void TbStoreStamp(u8* out, const NxDateTime& stamp);
NxDateTime TbLoadStamp(const u8* in);
// A stamp with a plausible date; an unset or damaged one takes no part in
// stamp checks.
bool TbStampIsSet(const NxDateTime& stamp);
// Field-by-field equality: a stored -1 is a byte of a stamp here, never a
// wildcard.
bool TbSameStamp(const NxDateTime& a, const NxDateTime& b);

// Header of one physical piece, in memory.
struct tb_head_t {
  u32 version = 3;
  u32 kind = 0;
  u32 reserved = 0;
  u32 cluster_size = 0;
  u32 extra_header_bytes = 0;
  u32 marker = 0;
  u32 first_cluster = 1;
  u32 last_cluster = TB_NO_LIMIT;
  std::string own_name;        // base name and extension of this piece
  std::string successor_name;  // of the next piece; empty for the last
  NxDateTime creation = kTbNoStamp;
  NxDateTime modification = kTbNoStamp;
};

// Bytes of a piece's header area: max(cluster size, 512).
inline u32 TbHeaderAreaSize(u32 cluster_size) {
  return cluster_size > TB_HEADER_READ_BYTES ? cluster_size : TB_HEADER_READ_BYTES;
}
// Clusters of the header area beyond cluster 0.
inline u32 TbExtraHeaderClusters(u32 cluster_size) {
  return cluster_size == 0 ? 0 : (TbHeaderAreaSize(cluster_size) - cluster_size) / cluster_size;
}

// Writes `head` into `area` (REQUIRES: area_size == TbHeaderAreaSize of its
// cluster size, at least 512): zeros, then the old layout for versions 0
// and 1, the new one otherwise, with the CRC from version 3 on. 0, or
// TB_ERR_NAMES_TOO_LONG when the names take more than 256 bytes.
int TbEncodeHeader(const tb_head_t& head, u8* area, u32 area_size);

// Reads a header from the first `length` bytes of a piece (at most 512
// are looked at). Every length is checked before it is trusted: a header
// that does not fit gives TB_ERR_NOT_STORAGE_FILE, or for version 3 and
// later (where the CRC proves it damaged) TB_ERR_HEADER_CHECKSUM, as does
// a CRC mismatch.
int TbDecodeHeader(const u8* bytes, u32 length, tb_head_t& head);

// Whether the numbers of a header can describe a piece, checked before any
// of them is used: a power-of-two cluster size from 2 to
// TB_MAX_CLUSTER_SIZE, cluster size plus extra header bytes equal to the
// header area, and (new layout from version 2) 1 <= first <= last cluster.
// 0 or TB_ERR_NOT_STORAGE_FILE.
int TbCheckHeaderGeometry(const tb_head_t& head);

// Whether a header is one of a storage file of this system: kind flags with
// TRBBLKFILE and ADAMFILE, the marker when the flags have TRBBLKFILEv2 and
// NIXOFILE, and TbCheckHeaderGeometry. 0 or TB_ERR_NOT_STORAGE_FILE.
int TbCheckNIXOHeader(const tb_head_t& head);

// Whether a piece may open a logical file by itself: not a successor piece
// (TRBBLK_SEQUENCE_FILE, or the new layout without TRBBLK_FIRST_FILE) and a
// cluster size. 0 or TB_ERR_NOT_STORAGE_FILE.
int TbCheckFirstPiece(const tb_head_t& head);

// Whether `next` continues the chain after `previous` of the logical file
// whose first piece is `first`, checked in this order: its first cluster
// follows the previous piece's last, its kind equals the first piece's
// apart from the storage-layer bits, it is marked as a successor, and its
// cluster size is the file's.
int TbCheckSuccessor(const tb_head_t& first, const tb_head_t& previous, const tb_head_t& next);

// The user clusters that fit into a piece of `limit_mib` MiB.
u32 __TbCalculateMaximumNumberOfUserClusters(u32 limit_mib, u32 cluster_size);
// The size in whole MiB of a piece holding clusters first to last, or
// TB_NO_LIMIT without a last cluster.
u32 __TbCalculateMaximumFileSize(u32 first, u32 last, u32 cluster_size);

// The name of the piece after `previous` (a path): the number in its
// extension plus 1, as ".ab1"-".ab9", ".a10"-".a99", ".100"-".999"; names
// for which `exists` answers true are skipped. `error` becomes
// TB_ERR_SIZE_LIMIT (and the result empty) past 999.
std::string _TbGenerate__TBFileName(const std::string& previous, int& error,
                                    const std::function<bool(const std::string&)>& exists);

// Whether `name`, read from the header of the piece at `previous` (a
// path), can be the next piece's name by the rule above: a plain file name
// (no directory part) of the previous piece's stem, a dot and three
// characters ending in a digit. A stored name is never followed elsewhere.
bool TbIsPieceName(const std::string& previous, const std::string& name);

#endif  // NX_STORAGE_TB_FORMAT_H_
