// Code-set conversion of strings and raw text, case conversion and 16-bit
// text helpers.
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"
#include "typemgr/string_internal.h"

using nxstring_internal::AllocZeroed;
using nxstring_internal::MapChar;
using nxstring_internal::ReadChar;
using nxstring_internal::TextLength;
using nxstring_internal::Width;
using nxstring_internal::WriteChar;

namespace {

// Converts count characters of text (stopping at its zero character) into
// out, which holds room for them and a zero character; answers the count.
u16 MapInto(u8 from, u8 to, const char* text, u16 count, char* out) {
  const int wf = Width(from);
  const int wt = Width(to);
  u16 i = 0;
  for (; i < count; ++i) {
    const u16 c = ReadChar(text + static_cast<size_t>(i) * wf, wf, 1);
    if (c == 0) break;
    WriteChar(out + static_cast<size_t>(i) * wt, wt, 1, MapChar(c, from, to));
  }
  WriteChar(out + static_cast<size_t>(i) * wt, wt, 1, 0);
  return i;
}

// Characters that fit a buffer of the size limit, zero character included.
u16 LimitCount(u16 count, int width) {
  bool cut = false;
  const size_t size = nxstring_internal::LimitSize((static_cast<size_t>(count) + 1) * width, cut);
  return cut ? static_cast<u16>(size / width - 1) : count;
}

}  // namespace

int AllocMapped(u8 from, u8 to, char* text, char*& out) {
  from = nxstring_internal::Resolve(from);
  to = nxstring_internal::Resolve(to);
  const int wt = Width(to);
  const u16 count = LimitCount(TextLength(text, Width(from)), wt);
  const size_t size = (static_cast<size_t>(count) + 1) * wt;
  out = AllocZeroed(size);
  if (out == nullptr) return 0;
  if (text != nullptr) MapInto(from, to, text, count, out);
  return static_cast<int>(size);
}

int AllocMappedN(u8 from, u8 to, char* text, u16 count, char*& out, u16& outSize) {
  from = nxstring_internal::Resolve(from);
  to = nxstring_internal::Resolve(to);
  const int wt = Width(to);
  const u16 len = TextLength(text, Width(from));
  count = LimitCount(count < len ? count : len, wt);
  const size_t size = (static_cast<size_t>(count) + 1) * wt;
  if (out == nullptr || outSize < size) {
    char* fresh = AllocZeroed(size);
    if (fresh == nullptr) return 0;
    std::free(out);
    out = fresh;
    outSize = static_cast<u16>(size);
  }
  return text ? MapInto(from, to, text, count, out) : (WriteChar(out, wt, 1, 0), 0);
}

// ---------------------------------------------------------------------------
// Code set of a string.

int NxString::SetCodeSetCode(u8 codeSet) {
  if (Width(codeSet) != Width(_nCodeSet)) return ERR_NX_ILLEGAL_PARAMETER;
  _nCodeSet = codeSet;
  return 0;
}

void NxString::SetCodeSet(u8 codeSet) {
  if (_pBuffer != nullptr && Width(codeSet) != Width(_nCodeSet)) {
    char* converted = nullptr;
    const int size = AllocMapped(_nCodeSet, codeSet, _pBuffer, converted);
    if (converted == nullptr) return;
    std::free(_pBuffer);
    _pBuffer = converted;
    _nAllocSize = static_cast<u16>(size);
  }
  _nCodeSet = codeSet;
}

int NxString::MapToCodeSet(u8 codeSet) {
  if (codeSet == NxCODESET_NONE) return ERR_NX_ILLEGAL_PARAMETER;
  if (codeSet == _nCodeSet) return 0;
  if (_pBuffer != nullptr) {
    char* converted = nullptr;
    const int size = AllocMapped(_nCodeSet, codeSet, _pBuffer, converted);
    if (converted == nullptr) return 0;
    std::free(_pBuffer);
    _pBuffer = converted;
    _nAllocSize = static_cast<u16>(size);
  }
  _nCodeSet = codeSet;
  return 0;
}

int NxString::CopyMapped(const NxString& source, u8 codeSet, short count) {
  if (&source == this) return ERR_NX_ILLEGAL_PARAMETER;
  _nCodeSet = codeSet;
  _nLanguage = source._nLanguage;
  if (source._pBuffer == nullptr) {
    if (_pBuffer) WriteChar(_pBuffer, Width(codeSet), 1, 0);
    return 0;
  }
  const u16 n = count < 0 ? NxSTRING_MEASURE : static_cast<u16>(count);
  // A buffer that is large enough is kept, with its size.
  const int done = AllocMappedN(source._nCodeSet, codeSet, source._pBuffer, n, _pBuffer, _nAllocSize);
  return done;
}

NxString& NxString::ToLower() {
  NxCharToLower op;
  return Transform(op);
}

NxString& NxString::ToUpper() {
  NxCharToUpper op;
  return Transform(op);
}

NxString& NxString::Transform(NxCharOperation& op) {
  if (_pBuffer == nullptr) return *this;
  const int w = Width(_nCodeSet);
  // A character may become two (the sharp s): twice the size holds every
  // result. The result is cut to the size limit like every other edit.
  const size_t workSize = static_cast<size_t>(_nAllocSize) * 2 + w;
  char* work = AllocZeroed(workSize);
  if (work == nullptr) return *this;
  NxStringIterator source(*this);
  NxStringIterator target(work, _nCodeSet, _nLanguage, 8);
  const int bytes = source.Transform(target, op, work + workSize);
  bool cut = false;
  const size_t size = nxstring_internal::LimitSize(static_cast<size_t>(bytes) + w, cut);
  char* result = static_cast<char*>(std::realloc(work, size));
  if (result == nullptr) result = work;
  if (cut) std::memset(result + size - w, 0, w);
  std::free(_pBuffer);
  _pBuffer = result;
  _nAllocSize = static_cast<u16>(size);
  return *this;
}

// ---------------------------------------------------------------------------
// Zero-terminated 16-bit text.

unsigned long NxWStrLen(const unsigned short* s) {
  unsigned long n = 0;
  if (s) while (s[n]) ++n;
  return n;
}

unsigned short* NxWStrCpy(unsigned short* dst, const unsigned short* src) {
  while ((*dst++ = *src++) != 0) {
  }
  return dst;
}

unsigned short* NxWStrNCpy(unsigned short* dst, const unsigned short* src, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) {
    *dst = *src++;
    if (*dst++ == 0) break;
  }
  return dst;
}

int NxWStrNCmp(const unsigned short* a, const unsigned short* b, unsigned long n) {
  if (b == nullptr) return a != nullptr ? 1 : 0;
  if (a == nullptr) return -1;
  for (unsigned long i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    if (a[i] == 0) return 0;
  }
  return 0;
}

int NxWStrCmp(const unsigned short* a, const unsigned short* b) {
  return NxWStrNCmp(a, b, static_cast<unsigned long>(-1));
}

unsigned short* NxWStrInc(const unsigned short* p) { return const_cast<unsigned short*>(p + 1); }

unsigned short* NxWMemSet(unsigned short* p, unsigned short unit, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) p[i] = unit;
  return p;
}

namespace {

// The 8-bit work text of a 16-bit number text (empty when it does not
// start with a unit below 256).
constexpr int kNumberTextMax = 31;

void NumberText(const unsigned short* s, char (&work)[kNumberTextMax + 2]) {
  work[0] = 0;
  if (s == nullptr) return;
  while (*s != 0 && std::iswspace(*s)) ++s;
  if (*s == 0 || *s >= 256) return;
  int n = 0;
  bool droppedZero = false;
  for (; *s != 0 && *s < 256 && n < kNumberTextMax; ++s) {
    const char c = static_cast<char>(*s);
    // Zeros after a leading zero only pad the number; they are dropped so
    // that long padded numbers fit. One is kept before an 'x', so that the
    // text reads as the 8-bit text of the same characters would.
    const bool leadingZero = (n == 1 && work[0] == '0') ||
                             (n == 2 && work[1] == '0' && (work[0] == '-' || work[0] == '+'));
    if (c == '0' && leadingZero) {
      droppedZero = true;
      continue;
    }
    if ((c == 'x' || c == 'X') && droppedZero && leadingZero && n < kNumberTextMax) {
      work[n++] = '0';
    }
    work[n++] = c;
    droppedZero = false;
  }
  work[n] = 0;
}

}  // namespace

long NxWStrToL(const unsigned short* s) {
  char work[kNumberTextMax + 2];
  NumberText(s, work);
  return std::strtol(work, nullptr, 0);
}

int NxWStrToI(const unsigned short* s) { return static_cast<int>(NxWStrToL(s)); }

long long NxWStrToLL(const unsigned short* s) {
  char work[kNumberTextMax + 2];
  NumberText(s, work);
  return std::strtoll(work, nullptr, 0);
}
