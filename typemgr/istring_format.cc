// The disk format of the dictionary-order strings and their sort bytes:
// translation tables, the byte mappings of NxIString and NxCaseIString, the
// way back from NxCaseIString sort bytes, and the mapped lengths.
//
// Every table here decides the stored bytes and the index order of the two
// types: changing an entry breaks every existing database and index.
#include <array>
#include <cstdlib>
#include <cstring>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "inc/tools/nxmemory.h"
#include "typemgr/istring_internal.h"
#include "typemgr/type_funcs.h"

namespace {

// Text byte 0x80 + i to its disk-format byte. The text's upper half is read
// as HP Roman-8 and written at Windows-1252 positions. The two bytes 0xAC
// and 0xEC take the positions 0x90 and 0x92, which nothing else takes, so
// that every byte comes back as it went in.
constexpr u8 kToDisk[128] = {
    0x80, 0x82, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8B, 0x8C, 0x8D, 0x8E, 0x91, 0x93, 0x94, 0x96, 0x97,
    0x98, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xA6, 0xA9, 0xAC, 0xAE, 0xB2, 0xB3, 0xB8, 0xB9, 0xD7, 0xF7,
    0xA0, 0xC0, 0xC2, 0xC8, 0xCA, 0xCB, 0xCE, 0xCF, 0xB4, 0x81, 0x88, 0xA8, 0x90, 0xD9, 0xDB, 0x99,
    0xAF, 0xDD, 0xFD, 0xB0, 0xC7, 0xE7, 0xD1, 0xF1, 0xA1, 0xBF, 0xA4, 0xA3, 0xA5, 0xA7, 0x83, 0xA2,
    0xE2, 0xEA, 0xF4, 0xFB, 0xE1, 0xE9, 0xF3, 0xFA, 0xE0, 0xE8, 0xF2, 0xF9, 0xE4, 0xEB, 0xF6, 0xFC,
    0xC5, 0xEE, 0xD8, 0xC6, 0xE5, 0xED, 0xF8, 0xE6, 0xC4, 0xEC, 0xD6, 0xDC, 0xC9, 0xEF, 0xDF, 0xD4,
    0xC1, 0xC3, 0xE3, 0xD0, 0xF0, 0xCD, 0xCC, 0xD3, 0xD2, 0xD5, 0xF5, 0x8A, 0x92, 0xDA, 0x9F, 0xFF,
    0xDE, 0xFE, 0xB7, 0xB5, 0xB6, 0xBE, 0xAD, 0xBC, 0xBD, 0xAA, 0xBA, 0xAB, 0x95, 0xBB, 0xB1, 0x8F,
};

constexpr std::array<u8, 128> InvertToDisk() {
  std::array<u8, 128> from{};
  for (int i = 0; i < 128; ++i) from[kToDisk[i] - 0x80] = static_cast<u8>(0x80 + i);
  return from;
}
constexpr std::array<u8, 128> kFromDisk = InvertToDisk();

constexpr bool IsBijection() {
  for (int i = 0; i < 128; ++i) {
    if (kFromDisk[kToDisk[i] - 0x80] != 0x80 + i) return false;
  }
  return true;
}
static_assert(IsBijection(), "the disk format must give every byte back");
static_assert(kFromDisk[0x90 - 0x80] == 0xAC && kFromDisk[0x92 - 0x80] == 0xEC &&
              kFromDisk[0x98 - 0x80] == 0x90 && kFromDisk[0x9A - 0x80] == 0x91);

// NxIString primaries of the disk bytes 0x40 to 0x7F.
constexpr u8 kAsciiPrimary[64] = {
    0x40, 0x54, 0x5B, 0x5E, 0x61, 0x69, 0x6F, 0x71, 0x73, 0x79, 0x7F, 0x81, 0x83, 0x85, 0x87, 0x90,
    0x97, 0x99, 0x9B, 0x9D, 0x9F, 0xA5, 0xAB, 0xAD, 0xAF, 0xB3, 0xB7, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x41, 0x4E, 0x5A, 0x5C, 0x60, 0x64, 0x6E, 0x70, 0x72, 0x74, 0x7E, 0x80, 0x82, 0x84, 0x86, 0x8A,
    0x96, 0x98, 0x9A, 0x9C, 0x9E, 0xA0, 0xAA, 0xAC, 0xAE, 0xB0, 0xB6, 0x47, 0x48, 0x49, 0x4A, 0x4B,
};

// NxIString primaries and seconds of the disk bytes 0xC0 to 0xFF.
constexpr u8 kLatinPrimary[64] = {
    0x54, 0x54, 0x54, 0x54, 0x54, 0xBD, 0xB9, 0x5E, 0x69, 0x69, 0x69, 0x69, 0x79, 0x79, 0x79, 0x79,
    0x63, 0x89, 0x90, 0x90, 0x90, 0x90, 0x90, 0x4C, 0xBB, 0xA5, 0xA5, 0xA5, 0xA5, 0xB3, 0xBF, 0x9C,
    0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0xBC, 0xB8, 0x5C, 0x64, 0x64, 0x64, 0x64, 0x74, 0x74, 0x74, 0x74,
    0x62, 0x88, 0x8A, 0x8A, 0x8A, 0x8A, 0x8A, 0x4D, 0xBA, 0xA0, 0xA0, 0xA0, 0xA0, 0xB0, 0xBE, 0xB0,
};
constexpr u8 kLatinSecond[64] = {
    0x03, 0x02, 0x04, 0x05, 0x01, 0x00, 0x00, 0x01, 0x03, 0x02, 0x04, 0x01, 0x03, 0x02, 0x04, 0x01,
    0x00, 0x00, 0x03, 0x02, 0x04, 0x05, 0x01, 0x00, 0x00, 0x03, 0x02, 0x04, 0x01, 0x02, 0x00, 0x9C,
    0x03, 0x02, 0x04, 0x05, 0x01, 0x00, 0x00, 0x01, 0x03, 0x02, 0x04, 0x01, 0x03, 0x02, 0x04, 0x01,
    0x00, 0x00, 0x03, 0x02, 0x04, 0x05, 0x01, 0x00, 0x00, 0x03, 0x02, 0x04, 0x01, 0x02, 0x00, 0x01,
};

struct SortTable {
  u8 primary[256];
  u8 second[256];
};

constexpr SortTable BuildSortTable(bool caseInsensitive) {
  SortTable t{};
  for (int b = 0; b < 256; ++b) {
    u8 p = 0;
    u8 s = 0;
    if (b < 0x40) {
      p = static_cast<u8>(b);
    } else if (b < 0x80) {
      int from = b;
      if (caseInsensitive && b >= 0x61 && b <= 0x7A) from = b - 0x20;
      p = kAsciiPrimary[from - 0x40];
    } else if (b < 0xA0) {
      if (b == 0x8C) {
        p = 0x90;  // Œ as O E
        s = 0x69;
      } else if (b == 0x9F) {
        p = 0xB3;  // Ÿ as Y with diaeresis
        s = 1;
      } else if (b == 0x9C) {
        p = caseInsensitive ? 0x90 : 0x8A;  // œ as o e (O E without case)
        s = caseInsensitive ? 0x69 : 0x64;
      } else {
        p = static_cast<u8>(b + 0x60);
      }
    } else if (b < 0xC0) {
      p = static_cast<u8>(b + 0x10);
    } else {
      int from = b;
      if (caseInsensitive && b >= 0xE0 && b <= 0xFE && b != 0xF7) from = b - 0x20;
      p = kLatinPrimary[from - 0xC0];
      s = kLatinSecond[b - 0xC0];
      if (caseInsensitive && b == 0xDF) {
        p = 0x9D;  // ß as S S
        s = 0x9D;
      } else if (caseInsensitive && b == 0xFF) {
        p = 0xB3;
      }
    }
    t.primary[b] = p;
    t.second[b] = s;
  }
  return t;
}

constexpr SortTable kISort = BuildSortTable(false);
constexpr SortTable kCaseISort = BuildSortTable(true);

static_assert(kISort.primary['a'] == 0x4E && kISort.primary['A'] == 0x54 &&
              kISort.primary['b'] == 0x5A);
static_assert(kCaseISort.primary['a'] == 0x54 && kCaseISort.primary[0xE4] == 0x54 &&
              kCaseISort.second[0xE4] == 1);
static_assert(kISort.primary[0xDF] == 0x9C && kISort.second[0xDF] == 0x9C);

template <const SortTable& kTable>
u16 MapString(u8* dst, const u8* src, u16 limit) {
  if (dst == nullptr || src == nullptr) return 0;
  u32 written = 0;
  for (const u8* p = src; *p != 0; ++p) {
    if (limit != 0 && written >= limit) return limit;
    dst[written++] = kTable.primary[*p];
    const u8 s = kTable.second[*p];
    if (s > nx_istring::kLastAccentClass) {
      if (limit != 0 && written >= limit) return limit;
      dst[written++] = s;
    }
  }
  if (limit != 0 && written >= limit) return limit;
  dst[written] = 0;
  return static_cast<u16>(written + 1);
}

// Sort bytes (zero byte included) of one text held as the state says.
template <const SortTable& kTable>
u32 MappedLength(const u8* text, bool encode) {
  u32 n = 1;
  for (const u8* p = text; *p != 0; ++p) {
    const u8 b = encode ? _NxConvertToDiskFormat(*p) : *p;
    n += kTable.second[b] > nx_istring::kLastAccentClass ? 2 : 1;
  }
  return n;
}

template <class Value, const SortTable& kTable>
u32 MapLength(const void* data, u8 format, u32 n) {
  if (data == nullptr) return 0;
  if ((format & 0x08) != 0) {
    const Value* values = static_cast<const Value*>(data);
    u32 total = 0;
    for (u32 i = 0; i < n; ++i) {
      const u8* t = reinterpret_cast<const u8*>(values[i].Text());
      const u8 state = values[i].GetState();
      if (t == nullptr) {
        total += 1;
      } else if ((state & NxISTR_SORTBYTES) != 0) {
        total += static_cast<u32>(std::strlen(reinterpret_cast<const char*>(t))) + 1;
      } else {
        total += MappedLength<kTable>(t, (state & NxISTR_DISKFORMAT) == 0);
      }
    }
    return total;
  }
  const u8* record = static_cast<const u8*>(data);
  const u32 stored = nx_istring::ReadRecordLength(record, format);
  if ((record[0] & NxISTR_SORTBYTES) != 0) return stored;
  // Stored texts are in disk format (marker 0x40) or plain bytes (marker
  // 1); a record without the disk bit is encoded first.
  const bool encode = (record[0] & NxISTR_DISKFORMAT) == 0;
  const u8* text = record + nx_istring::kRecordHeader;
  u32 used = 0;
  u32 total = 0;
  for (u32 i = 0; i < n && used < stored; ++i) {
    const u32 len =
        static_cast<u32>(strnlen(reinterpret_cast<const char*>(text + used), stored - used));
    // A text without its zero byte inside the record ends the walk.
    if (used + len >= stored) break;
    total += MappedLength<kTable>(text + used, encode);
    used += len + 1;
  }
  return total;
}

}  // namespace

namespace nx_istring {

// The length follows the marker byte.
u16 ReadRecordLength(const u8* record, u8 format) {
  return nx_typemgr::GetU16(record + 1, NxIsBigEndianIntFormat(format));
}

void WriteRecordLength(u8* record, u8 format, u16 length) {
  nx_typemgr::PutU16(record + 1, length, NxIsBigEndianIntFormat(format));
}

char* EncodedCopy(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(n + 1));
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    copy[i] = static_cast<char>(_NxConvertToDiskFormat(static_cast<u8>(text[i])));
  }
  copy[n] = 0;
  return copy;
}

void DecodeInPlace(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>(_NxConvertFromDiskFormat(static_cast<u8>(text[i])));
  }
}

void EncodeInPlace(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>(_NxConvertToDiskFormat(static_cast<u8>(text[i])));
  }
}

}  // namespace nx_istring

u8 _NxConvertToDiskFormat(u8 b) { return b < 0x80 ? b : kToDisk[b - 0x80]; }

u8 _NxConvertFromDiskFormat(u8 b) { return b < 0x80 ? b : kFromDisk[b - 0x80]; }

u16 _NxEncodeString(u8* dst, const u8* src, u16 n) {
  if (n > 0) {
    for (u16 i = 0; i < n; ++i) dst[i] = _NxConvertToDiskFormat(src[i]);
    return n;
  }
  u32 i = 0;
  for (; src[i] != 0; ++i) dst[i] = _NxConvertToDiskFormat(src[i]);
  dst[i] = 0;
  return static_cast<u16>(i + 1);
}

u16 _NxDecodeString(u8* dst, const u8* src) {
  u32 i = 0;
  for (; src[i] != 0; ++i) dst[i] = _NxConvertFromDiskFormat(src[i]);
  dst[i] = 0;
  return static_cast<u16>(i + 1);
}

void _NxIMapByte(u8 b, u8& primary, u8& second) {
  primary = kISort.primary[b];
  second = kISort.second[b];
}

void _NxCaseIMapByte(u8 b, u8& primary, u8& second) {
  primary = kCaseISort.primary[b];
  second = kCaseISort.second[b];
}

u16 _NxIMapString(u8* dst, const u8* src, u16 limit) { return MapString<kISort>(dst, src, limit); }

u16 _NxCaseIMapString(u8* dst, const u8* src, u16 limit) {
  return MapString<kCaseISort>(dst, src, limit);
}

u32 _NxIMapLength(const void* data, u8 format, u32 n) {
  return MapLength<NxIString, kISort>(data, format, n);
}

u32 _NxCaseIMapLength(const void* data, u8 format, u32 n) {
  return MapLength<NxCaseIString, kCaseISort>(data, format, n);
}

u8 _NxCaseIDeMapByte(u8 p, u8 s, bool& consumed) {
  consumed = false;
  // Latin letters. An entry without second byte is the only letter of its
  // primary and takes nothing from s; the others need their second, and a
  // sort byte followed by itself (S S) is two letters, not ß.
  for (int i = 0; i < 64; ++i) {
    if (kCaseISort.primary[0xC0 + i] != p) continue;
    const u8 second = kCaseISort.second[0xC0 + i];
    if (second == 0) return static_cast<u8>(0xC0 + i);
    if (second == s && p != s) {
      consumed = true;
      return static_cast<u8>(0xC0 + i);
    }
  }
  // ASCII from 0x40 on: the first byte of the primary is the capital.
  for (int b = 0x40; b < 0x80; ++b) {
    if (kCaseISort.primary[b] == p) return static_cast<u8>(b);
  }
  if (p == 0x90 && s == 0x69) {
    consumed = true;
    return 0x8C;
  }
  if (p == 0xB3 && s == 1) {
    consumed = true;
    return 0x9F;
  }
  if (p >= 0xE0) return static_cast<u8>(p - 0x60);
  if (p >= 0xB0 && p <= 0xCF) return static_cast<u8>(p - 0x10);
  return p;
}

u16 _NxCaseIDeMapString(u8* dst, const u8* src, u16 limit) {
  if (limit == 0) {
    dst[0] = 0;
    return 1;
  }
  u32 read = 0;
  u32 written = 0;
  while (read < limit) {
    const u8 p = src[read];
    if (p == 0) {
      dst[written] = 0;
      return static_cast<u16>(written + 1);
    }
    // The byte after the last one allowed is not read.
    const u8 s = read + 1 < limit ? src[read + 1] : 0;
    bool consumed = false;
    dst[written++] = _NxCaseIDeMapByte(p, s, consumed);
    read += consumed ? 2 : 1;
  }
  return static_cast<u16>(written);
}
