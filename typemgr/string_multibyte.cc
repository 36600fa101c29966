// UTF-8 text and the typed sscanf wrappers.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <strings.h>

#include "inc/nxstring.h"
#include "inc/tools/nxmemory.h"
#include "typemgr/string_internal.h"

using nxstring_internal::Width;

const char* pSpecialDoubleFmt = "ldexp(";

namespace {

// One row per sequence length.
struct Utf8Row {
  u8 mask;
  u8 value;
  int shift;
  // Also serves as the mask that strips the lead byte's marker bits after decoding.
  unsigned long largest;
  unsigned long smallest;
};

// The row index is the sequence length minus one, which the decoder and the encoder both rely on.
// The rows of four bytes and more only recognise such sequences: their characters start at
// 0x10000, so nx_mbtowc refuses them.
constexpr Utf8Row kTab[] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
};
constexpr int kRows = sizeof kTab / sizeof kTab[0];

// Bytes below this are copied as they are when text is encoded.
constexpr u16 kPlainUnitLimit = 127;
constexpr u8 kPlainByteLimit = 0x80;
// Code sets whose bytes below 0x80 are ASCII.
constexpr u8 kLastAsciiLengthCodeSet = 5;
constexpr u8 kLastAsciiCopyCodeSet = 26;
// The work block of the multibyte decoder.
constexpr int kBlockUnits = 256;
// The most bytes NxMBS2NxString decodes.
constexpr int kMostDecodedBytes = 32767;
constexpr int kDecodeTooLong = -2;
constexpr int kWorkBufferSize = 2048;

// The text of s in Unicode: s itself when it already is, else `holder`
// converted.
const NxString& AsUnicode(const NxString& s, NxString& holder) {
  // Either s or holder is answered by reference, so both must outlive its use.
  if (s.GetCodeSet() == NxCODESET_UNICODE) return s;
  holder = s;
  holder.SetCodeSet(NxCODESET_UNICODE);
  return holder;
}

const unsigned short* Units(const NxString& s) {
  return reinterpret_cast<const unsigned short*>(s.StrGet());
}

}  // namespace

// Answers the bytes used, 0 for null text and -1 for a malformed or cut-off sequence; a zero byte
// is a character of length 1. Each pass after the first adds a byte, then tests the first byte
// against that length's row: C3 A9 fails row 0, gives 0x30E9 in row 1, and the mask 0x7FF leaves
// 0xE9 with length 2.
int nx_mbtowc(unsigned short* out, const char* text, unsigned long n) {
  if (text == nullptr) return 0;
  if (n == 0) return -1;
  const u8 first = static_cast<u8>(text[0]);
  unsigned long value = first;
  for (int row = 0; row < kRows; ++row) {
    if (row > 0) {
      if (static_cast<unsigned long>(row) >= n) return -1;  // incomplete
      // Following bytes 0x80 to 0xBF turn into 0x00 to 0x3F; every other byte lands at 0x40 or
      // above and is refused.
      const u8 next = static_cast<u8>(text[row]) ^ 0x80;
      if (next >= 0x40) return -1;
      value = (value << 6) | next;
    }
    if ((first & kTab[row].mask) == kTab[row].value) {
      value &= kTab[row].largest;
      if (value < kTab[row].smallest) return -1;  // overlong
      // A character beyond the 16-bit range has no unit: cutting it to its
      // low 16 bits would give a different character.
      if (value > 0xFFFF) return -1;
      if (out) *out = static_cast<unsigned short>(value);
      return row + 1;
    }
  }
  return -1;
}

int nx_len4wc(unsigned short wc) {
  if (wc <= kTab[0].largest) return 1;
  if (wc <= kTab[1].largest) return 2;
  return 3;
}

// Writes one to three bytes and no closing zero. For 0x20AC the first byte is 0xE0 | 2, then the
// shifts 6 and 0 give six bits each: E2 82 AC.
int nx_wctomb(char* out, unsigned short wc) {
  if (out == nullptr) return 0;
  const int len = nx_len4wc(wc);
  const Utf8Row& row = kTab[len - 1];
  out[0] = static_cast<char>(row.value | (wc >> row.shift));
  for (int i = 1; i < len; ++i) {
    out[i] = static_cast<char>(0x80 | ((wc >> (6 * (len - 1 - i))) & 0x3F));
  }
  return len;
}

int NxMultiByte2WChar(unsigned short* out, const char* text, unsigned long n) {
  return nx_mbtowc(out, text, n);
}

int NxWChar2MultiByte(char* out, unsigned short wc) { return nx_wctomb(out, wc); }

// Counts units past outMax without storing them, so a null out measures the text and an answer
// above outMax shows that out was too small. A zero byte is a unit like others, and no closing
// zero is added.
int NxMultiByteStr2WCharStr(unsigned short* out, int outMax, const char* text, int n) {
  int count = 0;
  for (int used = 0; used < n;) {
    unsigned short unit = 0;
    const int r = nx_mbtowc(&unit, text + used, static_cast<unsigned long>(n - used));
    if (r < 0) return -1;
    if (r == 0) break;
    if (out != nullptr && count < outMax) out[count] = unit;
    ++count;
    used += r;
  }
  return count;
}

int NxMBSLength(const NxString& s, u16 maxChars) {
  if (maxChars == 0) return 0;
  // Plain text in these code sets takes as many bytes in UTF-8 as it has characters. One byte of
  // 0x80 or more sends the whole text through the Unicode count instead.
  if (s.GetCodeSet() <= kLastAsciiLengthCodeSet) {
    const char* text = s.StrGet();
    size_t i = 0;
    while (text[i] != 0 && static_cast<u8>(text[i]) < kPlainByteLimit) ++i;
    if (text[i] == 0) return static_cast<int>(i);
  }
  NxString holder;
  const NxString& unicode = AsUnicode(s, holder);
  const unsigned short* units = Units(unicode);
  int bytes = 0;
  for (u16 i = 0; i < maxChars && units[i] != 0; ++i) bytes += nx_len4wc(units[i]);
  return bytes;
}

// A negative answer means out was too small, and its size differs by path: the plain path gives
// the full length needed, the Unicode path only the bytes written so far, which is 0 when not even
// the first character fits. The closing zero is written only if there is room for it.
int NxString2NxMBS(const NxString& s, char* out, int outSize) {
  if (s.GetCodeSet() <= kLastAsciiCopyCodeSet) {
    const char* text = s.StrGet();
    int i = 0;
    while (i < outSize && text[i] != 0 && static_cast<u8>(text[i]) < kPlainByteLimit) {
      out[i] = text[i];
      ++i;
    }
    if (text[i] == 0) {
      std::memset(out + i, 0, static_cast<size_t>(outSize - i));
      return i;
    }
    if (i == outSize) {
      // Out is full: when the rest is plain too, answer minus the length.
      int len = i;
      while (text[len] != 0 && static_cast<u8>(text[len]) < kPlainByteLimit) ++len;
      if (text[len] == 0) return -len;
    }
  }
  NxString holder;
  const NxString& unicode = AsUnicode(s, holder);
  const unsigned short* units = Units(unicode);
  if (units[0] == 0) {
    if (outSize > 0) out[0] = 0;
    return 0;
  }
  int written = 0;
  for (; *units != 0; ++units) {
    const int len = *units < kPlainUnitLimit ? 1 : nx_len4wc(*units);
    if (written + len > outSize) return -written;
    if (len == 1) {
      out[written] = static_cast<char>(*units);
    } else {
      nx_wctomb(out + written, *units);
    }
    written += len;
  }
  if (written < outSize) out[written] = 0;
  return written;
}

// Answers the bytes used, including a zero byte that ended the text, or a negative value on
// failure; what was decoded before the failure stays in out. For the four bytes 'a', 'b', 0, 'c'
// the answer is 3 and out holds "ab".
int NxMBS2NxString(const char* text, NxString& out, int n) {
  const u8 language = out.GetLanguage();
  out = NxString(NxCODESET_UNICODE, language);
  if (n == 0 || text == nullptr) return 0;
  unsigned short block[kBlockUnits + 1];
  int units = 0;
  int used = 0;
  int result = 0;
  // Adds the collected units at the end of out, so that the string is rebuilt once for up to 256
  // characters and not for each one.
  auto flush = [&]() {
    if (units == 0) return;
    block[units] = 0;
    out.BuildString(reinterpret_cast<const char*>(block), NxCODESET_UNICODE, out.Len(), 0,
                    static_cast<u16>(units), 1, NxSTRING_REBUILD, 1);
    units = 0;
  };
  while (used < n) {
    unsigned short unit = 0;
    const int r = nx_mbtowc(&unit, text + used, static_cast<unsigned long>(n - used));
    if (r < 0) {
      result = -1;
      break;
    }
    used += r;
    if (unit == 0) break;
    block[units++] = unit;
    if (units == kBlockUnits) flush();
    if (used > kMostDecodedBytes) {
      result = kDecodeTooLong;
      break;
    }
  }
  flush();
  return result < 0 ? result : used;
}

int NxMultiByteString2NxString(const char* text, NxString& out, int n) {
  return NxMBS2NxString(text, out, n);
}

int NxMultiByteString2NxString(const NxString& text, NxString& out) {
  return NxMBS2NxString(text.StrGet(), out, text.Len());
}

// A non-null buffer with a positive size is the caller's and is filled in place; otherwise a new
// one comes from new[], which the caller has to release with delete[], and size is set to its
// bytes with the zero. Answers the text bytes without the zero, or -1.
int NxString2MultiByteString(const NxString& s, char*& buffer, int& size) {
  char work[kWorkBufferSize];
  const bool own = buffer != nullptr && size > 0;
  if (!own) {
    buffer = nullptr;
    size = 0;
  }
  char* target = own ? buffer : work;
  const int count = NxString2NxMBS(s, target, own ? size : kWorkBufferSize);
  if (count > 0) {
    if (own) return count;
    buffer = new (std::nothrow) char[count + 1];
    if (buffer == nullptr) {
      NxCallMemoryHandler(static_cast<unsigned long>(count + 1));
      return -1;
    }
    std::memcpy(buffer, work, static_cast<size_t>(count));
    buffer[count] = 0;
    size = count + 1;
    return count;
  }
  // Reached for an empty text and for one that did not fit, so the exact length is measured first.
  // 3000 plain characters overflow the 2048-byte work buffer, and a block of 3001 bytes is made.
  NxString holder;
  const NxString& unicode = AsUnicode(s, holder);
  const unsigned short* units = Units(unicode);
  int total = 0;
  for (const unsigned short* u = units; *u != 0; ++u) total += nx_len4wc(*u);
  if (!own) {
    buffer = new (std::nothrow) char[total + 1];
    if (buffer == nullptr) {
      NxCallMemoryHandler(static_cast<unsigned long>(total + 1));
      return -1;
    }
    size = total + 1;
  }
  if (total + 1 > size) {
    // Tells the text bytes without the zero, so a caller that tries again needs one byte more.
    size = total;
    return -1;
  }
  int written = 0;
  for (const unsigned short* u = units; *u != 0; ++u) written += nx_wctomb(buffer + written, *u);
  buffer[written] = 0;
  return written;
}

// ---------------------------------------------------------------------------
// Typed scanning.

namespace {

template <typename T>
int ScanChar(const char* text, const char* format, T* out) {
  // The hexadecimal form is tried before the caller's format and cut to its low byte: "0x1ff"
  // stores 0xFF.
  unsigned int hex = 0;
  if (std::sscanf(text, "0x%x", &hex) == 1) {
    *out = static_cast<T>(hex & 0xFF);
    return 0;
  }
  std::sscanf(text, format, out);
  return 0;
}

template <typename T>
int ScanPlain(const char* text, const char* format, T* out) {
  // The count of matches is dropped, so *out keeps its former value when nothing matches, and the
  // answer is still 0.
  std::sscanf(text, format, out);
  return 0;
}

// The format with every assigning string conversion ('s', '[' and 'c')
// bounded to `most` characters, so that the scan stays inside a buffer of
// most + 1 bytes. False when the format does not fit `bounded`.
bool BoundFormat(const char* format, int most, char* bounded, size_t size) {
  // With most 31, "%s" becomes "%31s", "%100[a-z]" becomes "%31[a-z]" and "%c" becomes "%1c". Only
  // the part before the conversion letter is rewritten; the letter and what follows it are copied
  // by later passes.
  size_t o = 0;
  auto put = [&](const char* s, size_t n) {
    if (o + n >= size) return false;
    std::memcpy(bounded + o, s, n);
    o += n;
    return true;
  };
  for (const char* f = format; *f;) {
    if (*f != '%') {
      if (!put(f++, 1)) return false;
      continue;
    }
    if (f[1] == '%') {
      if (!put(f, 2)) return false;
      f += 2;
      continue;
    }
    const char* start = f++;
    const bool suppressed = *f == '*';
    if (suppressed) ++f;
    long width = 0;
    const char* digits = f;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    const bool hasWidth = f != digits;
    const char* modifiers = f;
    while (*f == 'h' || *f == 'l' || *f == 'L' || *f == 'q' || *f == 'j' || *f == 'z' ||
           *f == 't') {
      ++f;
    }
    const char conversion = *f;
    const bool isText = conversion == 's' || conversion == '[' || conversion == 'c';
    // A suppressed conversion stores nothing and a number does not fill the text buffer, so both
    // keep their own width.
    if (suppressed || !isText) {
      if (!put(start, static_cast<size_t>(f - start))) return false;
      continue;
    }
    long limit = hasWidth ? width : (conversion == 'c' ? 1 : most);
    if (limit > most) limit = most;
    char prefix[24];
    const int n = std::snprintf(prefix, sizeof prefix, "%%%ld", limit);
    if (!put(prefix, static_cast<size_t>(n))) return false;
    if (!put(modifiers, static_cast<size_t>(f - modifiers))) return false;
  }
  bounded[o] = 0;
  return true;
}

}  // namespace

int MySscanf(const char* text, int, const char* format, int, char* out) {
  return ScanChar(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, unsigned char* out) {
  return ScanChar(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, short* out) {
  return ScanPlain(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, unsigned short* out) {
  return ScanPlain(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, int* out) {
  return ScanPlain(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, unsigned int* out) {
  return ScanPlain(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, long long* out) {
  return ScanPlain(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, unsigned long long* out) {
  return ScanPlain(text, format, out);
}
int MySscanf(const char* text, int, const char* format, int, float* out) {
  return ScanPlain(text, format, out);
}

int MySscanf(const char* text, int, const char* format, int, double* out) {
  if (format != nullptr && format[0] != '%' && std::strncmp(format, pSpecialDoubleFmt, 8) == 0) {
    double mantissa = 0.0;
    int exponent = 0;
    std::sscanf(text, format, &mantissa, &exponent);
    *out = std::ldexp(mantissa, exponent);
    return 0;
  }
  // A precision is not valid in a scanf format, so this printf-style one goes to strtod.
  if (format != nullptr && std::strcmp(format, "%.17g") == 0) {
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would be mistaken
    // for a new one.
    errno = 0;
    // On overflow the result becomes infinity with its sign; on underflow, which may also set
    // ERANGE, the tiny value is kept because it fails the test against the largest double.
    const double value = std::strtod(text, &end);
    if (end == text) {
      if (strncasecmp(text, "-Infinity", 9) == 0) {
        *out = -std::numeric_limits<double>::infinity();
      } else if (strncasecmp(text, "Infinity", 8) == 0) {
        *out = std::numeric_limits<double>::infinity();
      } else if (strncasecmp(text, "NaN", 3) == 0) {
        *out = std::numeric_limits<double>::quiet_NaN();
      } else {
        *out = 0.0;
      }
    } else if (errno == ERANGE && std::fabs(value) >= std::numeric_limits<double>::max()) {
      *out = value < 0 ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    } else {
      *out = value;
    }
    return 0;
  }
  std::sscanf(text, format, out);
  return 0;
}

// size counts the work buffer with its zero, so at most size - 1 characters arrive. The buffer
// starts zeroed, which closes what %c stores and leaves out empty when nothing matches or the
// format does not fit the bounded copy. If the allocation fails, out is not touched.
int MySscanf(const char* text, int, const char* format, int size, NxString* out) {
  char* work = nxstring_internal::AllocZeroed(size > 0 ? static_cast<size_t>(size) : 1);
  if (work == nullptr) return 0;
  char bounded[256];
  if (size > 1 && format != nullptr && BoundFormat(format, size - 1, bounded, sizeof bounded)) {
    std::sscanf(text, bounded, work);
  }
  *out = work;
  std::free(work);
  return 0;
}
