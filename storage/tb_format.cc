/*
 * Converts the header of one physical piece between tb_head_t and its stored little-endian bytes,
 * judges whether decoded numbers can describe a piece, and works out piece sizes and the names of
 * further pieces. Encoding and decoding agree on the layout through the first 16-bit word: zero
 * announces the new layout, any other value is the kind of the old one. Decoding checks only
 * lengths, names and the CRC, so the geometry check has to pass before a decoded cluster size is
 * used in arithmetic. The chain check then compares a successor with the first and the previous
 * header.
 */
#include "storage/tb_format.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "inc/tools/nxbyteorder.h"

namespace {

// Stores the low byte first whatever the host's byte order and moves the caller's pointer on, so
// consecutive calls lay the fields out without gaps. Bits above the sixteenth are dropped.
void Put16(u8*& p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p += 2;
}
void Put32(u8*& p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
  p += 4;
}
// The readers do not move the pointer and check no bounds; TbDecodeHeader and ReadName compare the
// offset with the limit before each use.
u32 Get16(const u8* p) { return p[0] | (static_cast<u32>(p[1]) << 8); }
u32 Get32(const u8* p) {
  return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

// Bytes of the new layout up to and including the marker.
constexpr u32 kNewLayoutPrefix = 2 + 6 * 4;
// Bytes of the old layout.
constexpr u32 kOldLayoutBytes = 2 + 3 * 4;

// Reads one name field (u16 length with its zero, then the bytes) at
// `offset`; false when it does not fit into `limit` bytes or lacks its
// terminating zero.
bool ReadName(const u8* bytes, u32 limit, u32& offset, std::string& name) {
  if (offset + 2 > limit) return false;
  u32 length = Get16(bytes + offset);
  offset += 2;
  // The stored length includes the terminating zero, so an empty name has length 1 and a length of
  // 0 is damage. "d.ab1" is stored as 6 followed by six bytes.
  if (length == 0 || offset + length > limit || bytes[offset + length - 1] != 0) return false;
  name.assign(reinterpret_cast<const char*>(bytes + offset), length - 1);
  // A zero inside the name would make the string and its C form differ, so such a name is refused.
  if (name.size() != std::strlen(name.c_str())) return false;
  offset += length;
  return true;
}

}  // namespace

void TbStoreStamp(u8* out, const NxDateTime& stamp) {
  // The cast keeps the bit pattern of a negative year, which TbLoadStamp turns back through i16.
  // The year 2019 (0x07E3) is stored as E3 07.
  const u16 year = static_cast<u16>(stamp.Year());
  out[0] = static_cast<u8>(year);
  out[1] = static_cast<u8>(year >> 8);
  out[2] = static_cast<u8>(stamp.Month());
  out[3] = static_cast<u8>(stamp.Day());
  out[4] = static_cast<u8>(stamp.Hour());
  out[5] = static_cast<u8>(stamp.Minutes());
  out[6] = static_cast<u8>(stamp.Seconds());
}

NxDateTime TbLoadStamp(const u8* in) {
  return NxDateTime(static_cast<i16>(in[0] | (in[1] << 8)), static_cast<i8>(in[2]),
                    static_cast<i8>(in[3]), static_cast<i8>(in[4]), static_cast<i8>(in[5]),
                    static_cast<i8>(in[6]));
}

bool TbStampIsSet(const NxDateTime& stamp) {
  // Only a plausibility test: the day is not matched with the month, so 31 February counts as set,
  // and the time of day is not looked at.
  return stamp.Year() != 0 && stamp.Month() >= 1 && stamp.Month() <= 12 && stamp.Day() >= 1 &&
         stamp.Day() <= 31;
}

bool TbSameStamp(const NxDateTime& a, const NxDateTime& b) {
  return a.Compare(b, NxCMP_IGNOREWILDCARDS) == 0;
}

int TbEncodeHeader(const tb_head_t& head, u8* area, u32 area_size) {
  std::memset(area, 0, area_size);
  u8* p = area;
  // The old layout stores no version, so version 1 reads back as 0, and only the low 16 bits of
  // the kind fit. That word must not be zero, or the decoder would take the header for the new
  // layout.
  if (head.version <= 1) {
    Put16(p, head.kind & 0xFFFF);
    Put32(p, head.cluster_size);
    Put32(p, head.extra_header_bytes);
    Put32(p, head.marker);
    return 0;
  }
  u32 own = static_cast<u32>(head.own_name.size()) + 1;
  u32 successor = static_cast<u32>(head.successor_name.size()) + 1;
  // This limit also keeps the writes below inside the area: 34 bytes of numbers, 4 of name
  // lengths, 256 of names, 14 of stamps and 4 of CRC make 312, less than the smallest area of 512.
  if (own + successor > TB_MAX_NAME_BYTES) return TB_ERR_NAMES_TOO_LONG;
  Put16(p, 0);
  Put32(p, head.version);
  Put32(p, head.kind);
  Put32(p, head.reserved);
  Put32(p, head.cluster_size);
  Put32(p, head.extra_header_bytes);
  Put32(p, head.marker);
  Put32(p, head.first_cluster);
  Put32(p, head.last_cluster);
  Put16(p, own);
  std::memcpy(p, head.own_name.c_str(), own);
  p += own;
  Put16(p, successor);
  std::memcpy(p, head.successor_name.c_str(), successor);
  p += successor;
  if (head.version >= 3) {
    TbStoreStamp(p, head.creation);
    p += kTbStampBytes;
    TbStoreStamp(p, head.modification);
    p += kTbStampBytes;
    // The CRC covers the bytes from the zero word to the end of the modification stamp, neither
    // itself nor the zeros behind it. The decoder sums the same range, so a field added in between
    // must be added on both sides.
    u32 crc = CalcCheckSum(area, static_cast<u32>(p - area), nullptr);
    Put32(p, crc);
  }
  return 0;
}

int TbDecodeHeader(const u8* bytes, u32 length, tb_head_t& head) {
  u32 limit = length < TB_HEADER_READ_BYTES ? length : TB_HEADER_READ_BYTES;
  // Fields that the stored layout lacks keep their defaults, for instance clusters 1 to
  // TB_NO_LIMIT for an old header. After an error the struct may be partly filled and must not be
  // used.
  head = tb_head_t{};
  if (limit < 2) return TB_ERR_NOT_STORAGE_FILE;
  u32 first = Get16(bytes);
  if (first != 0) {
    if (limit < kOldLayoutBytes) return TB_ERR_NOT_STORAGE_FILE;
    head.version = 0;
    head.kind = first;
    head.cluster_size = Get32(bytes + 2);
    head.extra_header_bytes = Get32(bytes + 6);
    head.marker = Get32(bytes + 10);
    return 0;
  }
  if (limit < kNewLayoutPrefix) return TB_ERR_NOT_STORAGE_FILE;
  head.version = Get32(bytes + 2);
  head.kind = Get32(bytes + 6);
  head.reserved = Get32(bytes + 10);
  head.cluster_size = Get32(bytes + 14);
  head.extra_header_bytes = Get32(bytes + 18);
  head.marker = Get32(bytes + 22);
  if (head.version <= 1) return 0;
  // From here on a version-3 header that does not fit is damaged: its CRC
  // cannot match, so it is reported as a checksum failure.
  const int damaged = head.version >= 3 ? TB_ERR_HEADER_CHECKSUM : TB_ERR_NOT_STORAGE_FILE;
  u32 offset = kNewLayoutPrefix;
  if (offset + 8 > limit) return damaged;
  head.first_cluster = Get32(bytes + offset);
  head.last_cluster = Get32(bytes + offset + 4);
  offset += 8;
  if (!ReadName(bytes, limit, offset, head.own_name)) return damaged;
  if (!ReadName(bytes, limit, offset, head.successor_name)) return damaged;
  if (head.version < 3) return 0;
  if (offset + 2 * kTbStampBytes + 4 > limit) return damaged;
  head.creation = TbLoadStamp(bytes + offset);
  head.modification = TbLoadStamp(bytes + offset + kTbStampBytes);
  offset += 2 * kTbStampBytes;
  if (CalcCheckSum(bytes, offset, nullptr) != Get32(bytes + offset)) return TB_ERR_HEADER_CHECKSUM;
  return 0;
}

int TbCheckNIXOHeader(const tb_head_t& head) {
  if ((head.kind & (TRBBLKFILE | ADAMFILE)) != (TRBBLKFILE | ADAMFILE)) return TB_ERR_NOT_STORAGE_FILE;
  // The marker is demanded only when both flags are set; a header lacking either one passes
  // without it.
  if ((head.kind & (TRBBLKFILEv2 | NIXOFILE)) == (TRBBLKFILEv2 | NIXOFILE) &&
      head.marker != TB_NIXO_MARKER) {
    return TB_ERR_NOT_STORAGE_FILE;
  }
  return TbCheckHeaderGeometry(head);
}

int TbCheckHeaderGeometry(const tb_head_t& head) {
  const u32 size = head.cluster_size;
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 3072 & 3071 is 2048.
  // The upper bound keeps the clusters per MiB at 1 or more, which the size functions divide by.
  if (size < 2 || size > TB_MAX_CLUSTER_SIZE || (size & (size - 1)) != 0) {
    return TB_ERR_NOT_STORAGE_FILE;
  }
  // The sum is taken in 64 bits so that a damaged extra size cannot wrap round to the expected
  // value. Clusters of 128 bytes need 384 extra bytes, clusters of 512 or more need 0.
  if (static_cast<u64>(size) + head.extra_header_bytes != TbHeaderAreaSize(size)) {
    return TB_ERR_NOT_STORAGE_FILE;
  }
  if (head.version >= 2 &&
      (head.first_cluster == 0 || head.first_cluster > head.last_cluster)) {
    return TB_ERR_NOT_STORAGE_FILE;
  }
  return 0;
}

int TbCheckFirstPiece(const tb_head_t& head) {
  if ((head.kind & TRBBLK_SEQUENCE_FILE) != 0) return TB_ERR_NOT_STORAGE_FILE;
  if ((head.kind & TRBBLKFILEv2) != 0 && (head.kind & TRBBLK_FIRST_FILE) == 0) {
    return TB_ERR_NOT_STORAGE_FILE;
  }
  if (head.cluster_size == 0) return TB_ERR_NOT_STORAGE_FILE;
  return 0;
}

int TbCheckSuccessor(const tb_head_t& first, const tb_head_t& previous, const tb_head_t& next) {
  // The test for no limit comes first because TB_NO_LIMIT + 1 wraps to 0, which a damaged first
  // cluster of 0 would match.
  if (previous.last_cluster == TB_NO_LIMIT || next.first_cluster != previous.last_cluster + 1) {
    return TB_ERR_SUCCESSOR_FIRST_CLUSTER;
  }
  // The mask removes the bits that may differ between pieces, such as the first-piece, successor
  // and recovery flags. NIXO_INCOMPLETE lies outside it and so has to agree in all pieces of a
  // chain.
  if ((next.kind & ~TRBBLK_MASK) != (first.kind & ~TRBBLK_MASK)) return TB_ERR_SUCCESSOR_KIND;
  if ((next.kind & TRBBLK_SEQUENCE_FILE) == 0) return TB_ERR_NOT_STORAGE_FILE;
  if (next.cluster_size != first.cluster_size) return TB_ERR_SUCCESSOR_CLUSTER_SIZE;
  return 0;
}

u32 __TbCalculateMaximumNumberOfUserClusters(u32 limit_mib, u32 cluster_size) {
  if (cluster_size == 0) return 0;
  // With 1 MiB and clusters of 4096 bytes, 256 clusters less cluster 0 leave 255. With 128 bytes,
  // 8192 less 4 header clusters leave 8188.
  u64 clusters = static_cast<u64>(limit_mib) * (1048576u / cluster_size);
  u64 overhead = TbExtraHeaderClusters(cluster_size) + 1;
  return clusters > overhead ? static_cast<u32>(clusters - overhead) : 0;
}

u32 __TbCalculateMaximumFileSize(u32 first, u32 last, u32 cluster_size) {
  if (last == TB_NO_LIMIT || cluster_size == 0) return TB_NO_LIMIT;
  // The 2 stands for the inclusive range and cluster 0: clusters 1 to 255 of 4096 bytes make 256,
  // exactly 1 MiB. Part of a MiB is rounded down. The cluster size must not exceed 1 MiB, or the
  // divisor below becomes 0.
  u64 clusters = static_cast<u64>(last) - first + 2 + TbExtraHeaderClusters(cluster_size);
  return static_cast<u32>(clusters / (1048576u / cluster_size));
}

namespace {

// A path split into its stem and its extension with the dot, ".___" when
// it has none.
void SplitExtension(const std::string& path, std::string& stem, std::string& extension) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot in a directory name does not begin an extension, and neither does a dot at the very end
  // of the path.
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                       dot + 1 < path.size();
  stem = has_extension ? path.substr(0, dot) : path;
  extension = has_extension ? path.substr(dot) : std::string(".___");
}

}  // namespace

bool TbIsPieceName(const std::string& previous, const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  std::string stem, extension;
  SplitExtension(previous, stem, extension);
  size_t slash = stem.rfind('/');
  if (slash != std::string::npos) stem.erase(0, slash + 1);
  // The stem, ".", two characters and a digit; ".." and "." cannot be such.
  if (name.size() != stem.size() + 4 || name.compare(0, stem.size(), stem) != 0) return false;
  if (name[stem.size()] != '.') return false;
  // After "/db/data.ab9" this accepts "data.a10" and refuses "data.abc". The cast is needed
  // because isdigit is undefined for negative char values.
  return std::isdigit(static_cast<unsigned char>(name.back())) != 0;
}

std::string _TbGenerate__TBFileName(const std::string& previous, int& error,
                                    const std::function<bool(const std::string&)>& exists) {
  error = 0;
  std::string stem, extension;
  SplitExtension(previous, stem, extension);
  // The number is the first run of digits after the extension's first
  // character.
  long number = 0;
  size_t i = 1;
  while (i < extension.size() && !std::isdigit(static_cast<unsigned char>(extension[i]))) ++i;
  // The bound stops a long run of digits from overflowing; a number past 999 ends in the
  // size-limit error anyway.
  while (i < extension.size() && std::isdigit(static_cast<unsigned char>(extension[i])) &&
         number < 100000) {
    number = number * 10 + (extension[i] - '0');
    ++i;
  }
  // Short extensions are filled with underscores, so ".d" leads to ".d_1" and a path without an
  // extension to ".__1".
  char c1 = extension.size() > 1 ? extension[1] : '_';
  char c2 = extension.size() > 2 ? extension[2] : '_';
  for (++number; number < 1000; ++number) {
    char ext[32];
    // Larger numbers push out the letters, so the extension stays at three characters as
    // TbIsPieceName requires: ".dat" gives ".da1", ".da9" gives ".d10" and ".d99" gives ".100".
    if (number <= 9) {
      std::snprintf(ext, sizeof ext, ".%c%c%d", c1, c2, static_cast<int>(number));
    } else if (number <= 99) {
      std::snprintf(ext, sizeof ext, ".%c%d", c1, static_cast<int>(number));
    } else {
      std::snprintf(ext, sizeof ext, ".%d", static_cast<int>(number));
    }
    std::string name = stem + ext;
    // The stem still has its directory, so the callback receives a full path. Without a callback
    // the first candidate is taken.
    if (!exists || !exists(name)) return name;
  }
  error = TB_ERR_SIZE_LIMIT;
  return std::string();
}
