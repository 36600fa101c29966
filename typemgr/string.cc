// NxString: representation, construction, the rebuild routine, editing and
// text to numbers.
#include "inc/nxstring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "inc/nxassert.h"
#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"
#include "typemgr/string_internal.h"

using nxstring_internal::AllocZeroed;
using nxstring_internal::TextLength;
using nxstring_internal::Width;

// Keeps text of one-byte or two-byte characters in a heap buffer that ends in a zero character,
// together with a code set and a language. Constructors and assignments bring C text in through
// MakeString, which copies matching byte text directly and passes the rest to BuildString. The
// editing methods are thin callers of BuildString: they work out positions and counts, and it
// assembles a new buffer before it frees the old one. A null buffer with size 0 is an empty text.
// The recorded size counts bytes with the zero character, while lengths are measured up to the
// first zero character.
const char zeroString[4] = {0, 0, 0, 0};
// The two shared empty strings differ in code set: this one takes the default code set,
// emptyString the default 8-bit one.
NxString __theEmptyString;
NxString emptyString("");

namespace nxstring_internal {

namespace {
// Reported through the assertion path when the configuration asks for it.
constexpr const char* kOverflowExpression = "String overflow";
constexpr const char* kOverflowSource = "nxstring";
constexpr int kOverflowLine = 1110;
}  // namespace

// Maps the "none" code set to the native one, so that MapChar compares and looks up real code
// sets.
u8 Resolve(u8 codeSet) {
  return codeSet == NxCODESET_NONE ? NxLanguageContext::GetNativeCodeSet() : codeSet;
}

// A request for 0 bytes still yields a one-byte block. On failure the memory handler is told the
// size asked for and, if it returns, the caller gets null and has to test for it.
char* AllocZeroed(size_t bytes) {
  // malloc and a clear, not calloc: a string's buffer is small, and the
  // C library serves calloc past its per-thread cache of small blocks (a
  // load of an object with a string member paid ~250 instructions for it).
  // The empty asm keeps the compiler from folding the pair into calloc.
  const size_t size = bytes ? bytes : 1;
  char* p = static_cast<char*>(std::malloc(size));
  if (p == nullptr) {
    NxCallMemoryHandler(static_cast<unsigned long>(bytes));
    return nullptr;
  }
  asm volatile("" : : "r"(p) : "memory");
  std::memset(p, 0, size);
  return p;
}

// One-byte characters go through u8, so 0xE4 reads as 228 and is not sign-extended. Two-byte units
// are copied out with memcpy because p need not be aligned. Format 2 swaps the bytes: a unit that
// lies in memory as 0x4100 comes back as 0x0041.
u16 ReadChar(const char* p, int width, u8 format) {
  if (width == 1) return static_cast<u8>(*p);
  u16 unit;
  std::memcpy(&unit, p, sizeof unit);
  return format == 2 ? __builtin_bswap16(unit) : unit;
}

// Counterpart of ReadChar. With width 1 only the low byte is kept: 0x0141 is written as 0x41.
void WriteChar(char* p, int width, u8 format, u16 c) {
  if (width == 1) {
    *p = static_cast<char>(c);
    return;
  }
  if (format == 2) c = __builtin_bswap16(c);
  std::memcpy(p, &c, sizeof c);
}

// Counts characters, not bytes, and stops at 0xFFFF because the result is 16 bits wide. Reading in
// format 1 is enough for either byte order, since a zero unit is zero both ways.
u16 TextLength(const char* text, int width) {
  if (text == nullptr) return 0;
  size_t n = 0;
  if (width == 1) {
    n = std::strlen(text);
  } else {
    while (ReadChar(text + 2 * n, 2, 1) != 0) ++n;
  }
  return n > 0xFFFF ? 0xFFFF : static_cast<u16>(n);
}

// Both code sets are resolved before the comparison, so "none" and the native code set count as
// equal and the character passes through unchanged.
u16 MapChar(u16 c, u8 from, u8 to) {
  from = Resolve(from);
  to = Resolve(to);
  if (from == to) return c;
  return NxLanguageContext::QueryCodeSet(to)->MapFrom(c, from);
}

// Caps a buffer size in bytes. When cut comes back set, the caller has to put the zero character
// into the last unit itself, because the text may have filled the buffer to its end.
size_t LimitSize(size_t size, bool& cut) {
  cut = false;
  if (size <= NxSTRING_MAX_BUFFER) return size;
  u16 report = 0;
  const char* sections[] = {"debug", nullptr};
  // Absent counts as 0; without configuration nothing is asked.
  if (DefaultConfig() != nullptr) (void)NxConfigGetU16("stringOverflow", report, sections);
  // The report does not replace the cap: if the assertion returns, the size is still cut below.
  if (report != 0) NIXO_assert(kOverflowExpression, kOverflowSource, kOverflowLine);
  cut = true;
  return NxSTRING_MAX_BUFFER;
}

}  // namespace nxstring_internal

namespace {

// Text of a double as the "%.17g" print rule writes it.
void FormatDouble(double value, char* out, size_t size) {
  // NaN and the infinities get fixed spellings ahead of the printf rule. -0.0 compares equal to
  // 0.0, so the sign of a zero has to come from signbit. Other values get up to 17 significant
  // digits, enough to read the same double back: 0.1 becomes 0.10000000000000001.
  if (std::isnan(value)) {
    std::snprintf(out, size, "NaN");
  } else if (std::isinf(value)) {
    std::snprintf(out, size, "%s", value < 0 ? "-Infinity" : "Infinity");
  } else if (value == 0.0) {
    std::snprintf(out, size, "%s", std::signbit(value) ? "-0" : "+0");
  } else {
    std::snprintf(out, size, "%.17g", value);
  }
}

// Writes into a new buffer without passing its end.
class BoundedWriter {
 public:
  BoundedWriter(char* buffer, size_t size) : _p(buffer), _left(size) {}
  void Put(const char* source, size_t bytes, bool swap16) {
    // A put that does not fit is shortened, not refused. When swapping, the remainder is rounded
    // down to whole units: with 5 bytes left, 4 are written, so no unit is split.
    if (bytes > _left) bytes = _left & ~static_cast<size_t>(swap16 ? 1 : 0);
    if (swap16) {
      for (size_t i = 0; i + 1 < bytes; i += 2) {
        _p[i] = source[i + 1];
        _p[i + 1] = source[i];
      }
    } else if (bytes) {
      std::memcpy(_p, source, bytes);
    }
    // Advancing by the shortened count keeps _p and _left in step; once _left is 0, later puts
    // write nothing.
    _p += bytes;
    _left -= bytes;
  }

 private:
  char* _p;
  size_t _left;
};

// Bit 0 of the type manager's options word makes the integer casts read
// decimal text only (the casts of version 4).
constexpr u32 kCastsDecimalOnly = 0x1;

// The options word is read at each call, so a changed bit takes effect with the next cast.
bool CastsReadDecimalOnly() { return (*___NxTypeMgrOptions() & kCastsDecimalOnly) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and assignment.

NxString::NxString()
    : _pBuffer(nullptr), _nAllocSize(0), _nCodeSet(NxLanguageContext::GetDefaultCodeSet()),
      _nLanguage(NxLanguageContext::GetDefaultLanguage()) {}

NxString::NxString(u8 codeSet, u8 language)
    : _pBuffer(nullptr), _nAllocSize(0), _nCodeSet(codeSet), _nLanguage(language) {}

NxString::NxString(const char* text)
    : _pBuffer(nullptr), _nAllocSize(0), _nCodeSet(NxLanguageContext::GetDefault8CodeSet()),
      _nLanguage(NxLanguageContext::GetDefaultLanguage()) {
  // NxSTRING_MEASURE makes MakeString find the length itself. The last argument, format 1, means
  // units in the machine's byte order.
  MakeString(text, _nCodeSet, static_cast<short>(NxSTRING_MEASURE), 1);
}

NxString::NxString(const char* text, u16 n) : NxString(NxLanguageContext::GetDefault8CodeSet(),
                                                       NxLanguageContext::GetDefaultLanguage()) {
  // The count is taken as given, without looking for a zero character, so text must hold n
  // characters. If a zero lies among them it is copied too, but Len stops there.
  MakeString(text, _nCodeSet, static_cast<short>(n), 1);
}

NxString::NxString(const unsigned short* text)
    : NxString(NxLanguageContext::GetDefault16CodeSet(), NxLanguageContext::GetDefaultLanguage()) {
  // The delegated constructor has already set the 16-bit code set, so source and string agree and
  // BuildString converts nothing.
  MakeString(reinterpret_cast<const char*>(text), _nCodeSet, static_cast<short>(NxSTRING_MEASURE),
             1);
}

NxString::NxString(const unsigned short* text, u16 n)
    : NxString(NxLanguageContext::GetDefault16CodeSet(), NxLanguageContext::GetDefaultLanguage()) {
  MakeString(reinterpret_cast<const char*>(text), _nCodeSet, static_cast<short>(n), 1);
}

NxString::NxString(char c) : NxString(static_cast<unsigned char>(c)) {}

NxString::NxString(unsigned char c)
    : NxString(NxLanguageContext::GetDefault8CodeSet(), NxLanguageContext::GetDefaultLanguage()) {
  const char text[2] = {static_cast<char>(c), 0};
  // A zero character gives a string without buffer, the same state as an empty text.
  if (c != 0) MakeString(text, _nCodeSet, 1, 1);
}

NxString::NxString(unsigned short c)
    : NxString(NxLanguageContext::GetDefault16CodeSet(), NxLanguageContext::GetDefaultLanguage()) {
  const unsigned short text[2] = {c, 0};
  if (c != 0) MakeString(reinterpret_cast<const char*>(text), _nCodeSet, 1, 1);
}

NxString::NxString(short value) : NxString(static_cast<int>(value)) {}

// Numbers are stored as decimal text. The assignment at the end replaces the code set chosen by
// NxString() with the default 8-bit one, so the digits are byte text. The longest value,
// -2147483648, takes 12 bytes with its zero.
NxString::NxString(int value) : NxString() {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  *this = text;
}

NxString::NxString(unsigned int value) : NxString() {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  *this = text;
}

NxString::NxString(long long value) : NxString() {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", value);
  *this = text;
}

NxString::NxString(unsigned long long value) : NxString() {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", value);
  *this = text;
}

NxString::NxString(double value) : NxString() {
  // The longest "%.17g" text has 24 characters (sign, 17 digits, point, and an exponent such as
  // e-308), so 40 bytes hold it with its zero.
  char text[40];
  FormatDouble(value, text, sizeof text);
  *this = text;
}

// Code set and language are copied even when there is no buffer, which is what carries a null
// value over. The text is measured again, so spare room behind it is not copied.
NxString::NxString(const NxString& other)
    : _pBuffer(nullptr), _nAllocSize(0), _nCodeSet(other._nCodeSet),
      _nLanguage(other._nLanguage) {
  if (other._pBuffer != nullptr) {
    MakeString(other._pBuffer, other._nCodeSet, static_cast<short>(NxSTRING_MEASURE), 1);
  }
}

// A byte string whose buffer is exactly its (non-empty) text and zero
// character: what a copy of it allocates and fills. A copy of an empty
// text has no buffer, and one of a buffer with room after its text has
// none of that room.
static bool HoldsExactText(const char* buffer, u16 allocSize, u8 codeSet) {
  // The cheap tests come first, so strlen runs only on a byte buffer that exists. "abc" in 4 bytes
  // qualifies; the same text in 8 bytes does not.
  return buffer != nullptr && Width(codeSet) == 1 && allocSize > 1 &&
         allocSize <= NxSTRING_MAX_BUFFER && std::strlen(buffer) + 1 == allocSize;
}

NxString::NxString(NxString&& other) noexcept
    : _pBuffer(nullptr), _nAllocSize(0), _nCodeSet(other._nCodeSet),
      _nLanguage(other._nLanguage) {
  *this = std::move(other);
}

NxString::~NxString() { Destroy(); }

// The self test is needed because the own buffer is freed before the other text is read. If the
// new allocation fails, the string is left without buffer but with the other's code set and
// language.
NxString& NxString::operator=(const NxString& other) {
  if (&other == this) return *this;
  std::free(_pBuffer);
  _pBuffer = nullptr;
  _nAllocSize = 0;
  _nCodeSet = other._nCodeSet;
  _nLanguage = other._nLanguage;
  if (other._pBuffer != nullptr) {
    MakeString(other._pBuffer, other._nCodeSet, static_cast<short>(NxSTRING_MEASURE), 1);
  }
  return *this;
}

// Takes the buffer over when a copy would come out identical, and otherwise copies and then frees
// the source's buffer. The target ends up as after a copy either way; the source keeps its code
// set and language but has no buffer.
NxString& NxString::operator=(NxString&& other) noexcept {
  if (&other == this) return *this;
  if (HoldsExactText(other._pBuffer, other._nAllocSize, other._nCodeSet)) {
    Destruct(other);  // takes the buffer, code set and language over
    return *this;
  }
  *this = static_cast<const NxString&>(other);
  std::free(other._pBuffer);
  other._pBuffer = nullptr;
  other._nAllocSize = 0;
  return *this;
}

// Code set and language go back to the defaults, whatever the string held before. The old buffer
// is freed first, so text must not point into it.
NxString& NxString::operator=(const char* text) {
  std::free(_pBuffer);
  _pBuffer = nullptr;
  _nAllocSize = 0;
  _nCodeSet = NxLanguageContext::GetDefault8CodeSet();
  _nLanguage = NxLanguageContext::GetDefaultLanguage();
  return MakeString(text, _nCodeSet, static_cast<short>(NxSTRING_MEASURE), 1);
}

NxString& NxString::operator=(const unsigned short* text) {
  std::free(_pBuffer);
  _pBuffer = nullptr;
  _nAllocSize = 0;
  _nCodeSet = NxLanguageContext::GetDefault16CodeSet();
  _nLanguage = NxLanguageContext::GetDefaultLanguage();
  return MakeString(reinterpret_cast<const char*>(text), _nCodeSet,
                    static_cast<short>(NxSTRING_MEASURE), 1);
}

// ---------------------------------------------------------------------------
// Access and state.

u16 NxString::Len() const { return _pBuffer ? TextLength(_pBuffer, Width(_nCodeSet)) : 0; }

// Looks at the first character alone, so it costs the same for long texts. A buffer holding just a
// zero character counts as empty, like no buffer.
int NxString::IsEmpty() const {
  return _pBuffer == nullptr ||
         nxstring_internal::ReadChar(_pBuffer, Width(_nCodeSet), 1) == 0;
}

// Callers get a readable text even without a buffer: zeroString has four zero bytes and so ends
// both one-byte and two-byte text. The pointer into a real buffer is good until the next edit
// replaces that buffer.
const char* NxString::StrGet() const { return _pBuffer ? _pBuffer : zeroString; }

NxChar NxString::operator[](int i) {
  // A string without buffer has nothing to refer to: writing through its
  // zero character would write into the shared zero characters.
  if (_pBuffer == nullptr || i < 0 || i > Len()) {
    return NxChar(static_cast<unsigned short>(0), NxLanguageContext::GetDefault16CodeSet(),
                  NxLanguageContext::GetDefaultLanguage());
  }
  // NxChar is given a byte offset: index 3 is offset 6 in a 16-bit string. An index equal to Len()
  // is accepted and refers to the zero character.
  return NxChar(*this, i * Width(_nCodeSet));
}

// Null is marked in the language and code set, not in the buffer, so an empty text is not null by
// itself. Two markings count: the null language, or the ordering code set with no language.
int NxString::IsNullValue() const {
  return _nLanguage == NxLANG_NULL_STRING ||
         (_nCodeSet == NxCODESET_ORDERING && _nLanguage == NxLANG_NONE);
}

int NxString::SetNullValue() {
  std::free(_pBuffer);
  _pBuffer = nullptr;
  _nAllocSize = 0;
  _nCodeSet = NxCODESET_NONE;
  _nLanguage = NxLANG_NULL_STRING;
  return 0;
}

// Leaves the fields zeroed, so a second call frees a null pointer and changes nothing.
void NxString::Destroy() {
  std::free(_pBuffer);
  _pBuffer = nullptr;
  _nAllocSize = 0;
  _nCodeSet = 0;
  _nLanguage = 0;
}

// Moves the other string's buffer here as it is, without measuring or copying. The other keeps its
// code set and language but loses the buffer, so it is freed once.
void NxString::Destruct(NxString& other) {
  if (&other == this) return;
  std::free(_pBuffer);
  _pBuffer = other._pBuffer;
  _nAllocSize = other._nAllocSize;
  _nCodeSet = other._nCodeSet;
  _nLanguage = other._nLanguage;
  other._pBuffer = nullptr;
  other._nAllocSize = 0;
}

// Records the size and returns a zeroed buffer without storing it; the caller hands it to Attach
// afterwards. The short is read as unsigned: 40000 arrives as -25536 and is taken as 40000 again.
char* NxString::Alloc(short size) {
  _nAllocSize = static_cast<u16>(size);
  return AllocZeroed(static_cast<u16>(size));
}

// Takes ownership of the buffer and frees the old one. The size is not touched for a real buffer,
// so it must already be set, as Alloc does. Attaching the present buffer again must not free it,
// hence the first test.
void NxString::Attach(char* buffer) {
  if (buffer == _pBuffer) return;
  std::free(_pBuffer);
  _pBuffer = buffer;
  if (buffer == nullptr) _nAllocSize = 0;
}

// ---------------------------------------------------------------------------
// The rebuild routine.

void NxString::BuildString(const char* source, u8 sourceCodeSet, u16 position, u16 sourceStart,
                           u16 sourceCount, u16 repeat, u16 mode, u8 format) {
  // The new buffer is the old text up to position, then the source part, then a tail chosen by
  // mode: NxSTRING_REBUILD drops the old rest, NxSTRING_INSERT keeps it from position on,
  // NxSTRING_OVERWRITE keeps it from behind the replaced characters. With repeat 1 the part is
  // sourceCount characters from sourceStart; otherwise it is one character written repeat times.
  // Positions and counts are in characters.
  const int w = Width(_nCodeSet);
  // Code set 0 means this string's code set, unless 8-bit text meets a
  // 16-bit string: then it is native text to convert.
  const bool convert = sourceCodeSet != _nCodeSet && (sourceCodeSet != NxCODESET_NONE || w == 2);
  const int sourceWidth = convert ? Width(sourceCodeSet) : w;
  // An empty source leaves the text alone in these two modes. The rebuild mode goes on, because
  // there an empty part still shortens the text to its prefix.
  if ((mode == NxSTRING_OVERWRITE || mode == NxSTRING_INSERT) &&
      (source == nullptr || nxstring_internal::ReadChar(source, sourceWidth, 1) == 0)) {
    return;
  }
  if (format == 255) format = 1;

  char* converted = nullptr;
  if (convert && source != nullptr) {
    AllocMapped(sourceCodeSet, _nCodeSet, const_cast<char*>(source), converted);
    // A failed conversion leaves the string as it was.
    if (converted == nullptr) return;
    source = converted;
  }
  // Converted text is not swapped again; the byte order matters just for two-byte text taken over
  // directly.
  const bool swap = !convert && format == 2 && w == 2;

  const size_t n = static_cast<size_t>(sourceCount) * w;
  const size_t part = repeat == 1 ? n : static_cast<size_t>(w) * repeat;
  size_t size = 0;
  // For the byte text "abcd" (5 bytes with its zero) and a part of 2 characters, overwriting gives
  // 5 - 2 + 2 = 5, inserting 5 + 2 = 7, and rebuilding at position 4 gives 4 + 1 + 2 = 7.
  // Inserting into a string without buffer counts one unit for the zero character.
  switch (mode) {
    case NxSTRING_OVERWRITE: size = _nAllocSize - n + part; break;
    case NxSTRING_INSERT: size = (_nAllocSize ? _nAllocSize : w) + part; break;
    default: size = static_cast<size_t>(position) * w + w + part; break;
  }
  bool cut = false;
  size = nxstring_internal::LimitSize(size, cut);

  char* buffer = AllocZeroed(size);
  if (buffer == nullptr) {
    std::free(converted);
    return;
  }
  // The old buffer stays alive until the new one is complete. It supplies the prefix and tail, and
  // source may point into it too, as in Cut or when a string is appended to itself.
  const char* old = _pBuffer;
  const size_t oldSize = old ? _nAllocSize : 0;
  const size_t prefix = std::min(static_cast<size_t>(position) * w, oldSize);
  // In the rebuild mode the last unit holds the zero character; the other
  // modes copy the old zero character with the tail.
  BoundedWriter out(buffer, mode == NxSTRING_REBUILD ? size - w : size);
  if (prefix) out.Put(old, prefix, false);
  if (repeat == 1) {
    if (n && source) out.Put(source + static_cast<size_t>(sourceStart) * w, n, swap);
  } else if (source) {
    for (u16 i = 0; i < repeat; ++i) out.Put(source + static_cast<size_t>(sourceStart) * w, w, swap);
  }
  if (mode == NxSTRING_INSERT && oldSize > prefix) {
    out.Put(old + prefix, oldSize - prefix, false);
  } else if (mode == NxSTRING_OVERWRITE) {
    // The tail starts behind the replaced characters and runs to the end of the old buffer, so it
    // brings the zero character along.
    const size_t from = static_cast<size_t>(position + sourceCount) * w;
    if (oldSize > from) out.Put(old + from, oldSize - from, false);
  }
  // In a capped buffer the tail's zero character may have been cut off, so the last unit is
  // cleared over whatever text reached it.
  if (cut) std::memset(buffer + size - w, 0, w);

  std::free(_pBuffer);
  _pBuffer = buffer;
  _nAllocSize = static_cast<u16>(size);
  std::free(converted);
}

// ---------------------------------------------------------------------------
// Editing.

NxString& NxString::MakeString(const char* text, u8 codeSet, short length, u8 format) {
  // The length travels as a short but is read as unsigned, so lengths above 32767 survive the
  // trip.
  u16 count = static_cast<u16>(length);
  // Measured in the width of the source's code set, which may differ from this string's.
  if (count == NxSTRING_MEASURE) count = TextLength(text, Width(codeSet));
  // Empty text is stored as no buffer at all; code set and language stay as they are.
  if (text == nullptr || count == 0) {
    std::free(_pBuffer);
    _pBuffer = nullptr;
    _nAllocSize = 0;
    return *this;
  }
  // Byte text in this string's own code set is copied as it stands: the
  // rebuild would zero the buffer it then overwrites whole. Names and
  // descriptions are made this way by the thousand when a dictionary opens.
  const size_t size = static_cast<size_t>(count) + 1;
  // A size over the limit goes to BuildString instead, which cuts the text. The comparison takes
  // the code sets as given, so text passed with code set 0 to a string of another code set also
  // goes that way.
  if (codeSet == _nCodeSet && Width(codeSet) == 1 && size <= NxSTRING_MAX_BUFFER) {
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
      NxCallMemoryHandler(static_cast<unsigned long>(size));
      return *this;
    }
    // Copied before the old buffer is freed, since text may lie inside it. If the allocation above
    // failed, the old text is still in place.
    std::memcpy(buffer, text, count);
    buffer[count] = 0;
    std::free(_pBuffer);
    _pBuffer = buffer;
    _nAllocSize = static_cast<u16>(size);
    return *this;
  }
  BuildString(text, codeSet, 0, 0, count, 1, NxSTRING_REBUILD, format);
  return *this;
}

NxString& NxString::operator+=(const NxString& other) {
  const u16 n = other.Len();
  if (n == 0) return *this;
  // The other text may be this string's own buffer: BuildString keeps it
  // readable until the new buffer is complete.
  BuildString(other._pBuffer, other._nCodeSet, Len(), 0, n, 1, NxSTRING_REBUILD, 1);
  return *this;
}

// The result has the code set and language of a; b is converted to match.
NxString operator+(const NxString& a, const NxString& b) {
  NxString result(a);
  result += b;
  return result;
}

// The streaming operators build a temporary string and append it, so their text passes through the
// same conversion as +=. A zero character appends nothing.
NxString& NxString::operator<<(const char* text) { return *this += NxString(text); }
NxString& NxString::operator<<(const unsigned short* text) { return *this += NxString(text); }
NxString& NxString::operator<<(char c) { return *this += NxString(c); }
NxString& NxString::operator<<(int value) { return *this += NxString(value); }
NxString& NxString::operator<<(short value) { return *this += NxString(value); }
NxString& NxString::operator<<(unsigned int value) { return *this += NxString(value); }
NxString& NxString::operator<<(long long value) { return *this += NxString(value); }
NxString& NxString::operator<<(unsigned long long value) { return *this += NxString(value); }
NxString& NxString::operator<<(double value) { return *this += NxString(value); }

NxString& NxString::operator<<(unsigned short value) {
  // An unsigned short is a character to a 16-bit string and a number to an 8-bit one: 65 appends
  // "A" to the first and "65" to the second.
  if (Width(_nCodeSet) == 2) return *this += NxString(value);
  return *this += NxString(static_cast<unsigned int>(value));
}

NxString& NxString::Insert(const NxString& s, u16 pos) {
  // A position equal to Len() is allowed and appends; one beyond it leaves the string unchanged.
  if (pos > Len() || s.IsEmpty()) return *this;
  BuildString(s._pBuffer, s._nCodeSet, pos, 0, s.Len(), 1, NxSTRING_INSERT, 1);
  return *this;
}

NxString& NxString::Replace(const NxString& s, u16 pos) {
  const int len = Len();
  // The text never grows: what would pass the end is left out. Replacing at 4 in "abcdef" with
  // "XYZ" takes 2 characters and gives "abcdXY". The subtraction is done in int, so a position
  // past the end gives a negative count and changes nothing.
  const int n = std::min<int>(s.Len(), len - pos);
  if (n < 1) return *this;
  BuildString(s._pBuffer, s._nCodeSet, pos, 0, static_cast<u16>(n), 1, NxSTRING_OVERWRITE, 1);
  return *this;
}

namespace {
// The count of Cut and Copy: -1 or one reaching past the end means to the
// end; below 1 means nothing.
int EffectiveCount(int len, int pos, int count) {
  // With length 5 and position 3, counts of -1 and 4 both become 2. Other negative counts are
  // passed back as they are, and the callers treat them as nothing.
  if (pos >= len) return 0;
  if (count == -1 || pos + count > len) return len - pos;
  return count;
}
}  // namespace

NxString& NxString::Cut(u16 pos, short count) {
  const int len = Len();
  const int n = EffectiveCount(len, pos, count);
  if (n < 1) return *this;
  // The string's own rest serves as the source behind the kept prefix. Cut(1, 2) on "abcdef" keeps
  // "a" and adds 3 characters from position 3: "adef". Cutting the whole text leaves a buffer with
  // just the zero character.
  BuildString(_pBuffer, _nCodeSet, pos, static_cast<u16>(pos + n), static_cast<u16>(len - pos - n),
              1, NxSTRING_REBUILD, 1);
  return *this;
}

NxString NxString::Copy(u16 pos, short count) const {
  const int len = Len();
  // Starting at or past the end gives a copy of emptyString, with that object's code set and
  // language. A count below 1 inside the text gives an empty string with this string's own.
  if (pos >= len) return emptyString;
  NxString result(_nCodeSet, _nLanguage);
  const int n = EffectiveCount(len, pos, count);
  if (n >= 1) {
    result.BuildString(_pBuffer, _nCodeSet, 0, pos, static_cast<u16>(n), 1, NxSTRING_REBUILD, 1);
  }
  return result;
}

NxString NxString::Left(u16 n) const {
  const u16 len = Len();
  return Copy(0, static_cast<short>(std::min(n, len)));
}

NxString NxString::Right(u16 n) const {
  const u16 len = Len();
  const u16 m = std::min(n, len);
  // Right(2) of "abcde" becomes Copy(3, 2). Asking for more than there is gives the whole text.
  return Copy(static_cast<u16>(len - m), static_cast<short>(m));
}

NxString& NxString::LeftTrim() {
  if (_pBuffer == nullptr) return *this;
  NxStringIterator it(*this);
  u16 count = 0;
  // The spaces are counted first and removed in one Cut, so the buffer the iterator walks is not
  // replaced under it.
  while (!it.IsEOS() && (*it).IsSpace()) {
    ++count;
    ++it;
  }
  if (count) Cut(0, static_cast<short>(count));
  return *this;
}

NxString& NxString::RightTrim() {
  const u16 len = Len();
  if (len == 0) return *this;
  const int w = Width(_nCodeSet);
  u16 first = len;
  // Walks back from the end, building a character from its address at each step. For "ab" followed
  // by two spaces, first goes from 4 to 2 and the Cut removes the rest from there.
  while (first > 0 && NxChar(_pBuffer + (first - 1) * w, _nCodeSet, _nLanguage, 1).IsSpace()) {
    --first;
  }
  if (first < len) Cut(first, -1);
  return *this;
}

NxString& NxString::Trim() {
  // For a text of spaces alone this call already empties it, and LeftTrim then finds nothing.
  RightTrim();
  return LeftTrim();
}

NxString& NxString::Expand(u16 n, char c) {
  // Expanding pads and never shortens; a text of n or more characters is returned as it is.
  const u16 len = Len();
  if (len >= n) return *this;
  const char text[2] = {c, 0};
  // One character is repeated n - len times behind the old text: "ab" expanded to 5 with 'x' gives
  // "abxxx". It is taken as default 8-bit text and converted where this string's code set differs.
  BuildString(text, NxLanguageContext::GetDefault8CodeSet(), len, 0, 1, static_cast<u16>(n - len),
              NxSTRING_REBUILD, 1);
  return *this;
}

NxString& NxString::Expand(u16 n, unsigned short c) {
  const u16 len = Len();
  if (len >= n) return *this;
  const unsigned short text[2] = {c, 0};
  BuildString(reinterpret_cast<const char*>(text), NxLanguageContext::GetDefault16CodeSet(), len,
              0, 1, static_cast<u16>(n - len), NxSTRING_REBUILD, 1);
  return *this;
}

NxString& NxString::Fill(u16 n, char c) {
  const char text[2] = {c, 0};
  // Position 0 in the rebuild mode keeps nothing of the old text, so the result is n copies of c.
  // With n = 0 a buffer with just the zero character remains.
  BuildString(text, NxLanguageContext::GetDefault8CodeSet(), 0, 0, 1, n, NxSTRING_REBUILD, 1);
  return *this;
}

NxString& NxString::Fill(u16 n, unsigned short c) {
  const unsigned short text[2] = {c, 0};
  BuildString(reinterpret_cast<const char*>(text), NxLanguageContext::GetDefault16CodeSet(), 0, 0,
              1, n, NxSTRING_REBUILD, 1);
  return *this;
}

// ---------------------------------------------------------------------------
// Text to numbers.

namespace {

// Whether the text starts a number: a digit by collation, or '-'.
bool StartsNumber(const NxString& s) {
  // operator[] is not const, so the cast is needed; the character is just read. Leading blanks and
  // '+' are refused here, although strtoll would accept them.
  NxChar first = const_cast<NxString&>(s)[0];
  return first.IsDigit() || first == '-';
}

// The parse of Strtol and Atol and their 64-bit forms: 8-bit text in
// `base`, 16-bit text always in base 0.
template <typename T>
int ParseNumber(const NxString& s, int base, T& result) {
  // The result is cleared first, so a refused text returns -1 with 0 in result. Base 0 reads
  // "0x1F" as 31 and "010" as 8; base 10 reads "010" as 10. Parsing stops at the first character
  // that does not fit: "12abc" gives 12 and returns 0. The value is read in 64 bits and then
  // narrowed to T.
  result = 0;
  if (!StartsNumber(s)) return -1;
  const char* text = s.StrGet();
  if (Width(s.GetCodeSet()) == 1) {
    result = static_cast<T>(std::strtoll(text, nullptr, base));
  } else {
    result = static_cast<T>(NxWStrToLL(reinterpret_cast<const unsigned short*>(text)));
  }
  return 0;
}

}  // namespace

int NxString::Strtol(int& result) const { return ParseNumber(*this, 0, result); }
int NxString::Strtoll(long long& result) const { return ParseNumber(*this, 0, result); }
int NxString::Atol(int& result) const { return ParseNumber(*this, 10, result); }
int NxString::Atoll(long long& result) const { return ParseNumber(*this, 10, result); }

// Unlike Strtol, the cast has no check of the first character and no way to report failure: text
// that is no number gives 0. In 8-bit text "010" is 8, or 10 when the options ask for decimal
// only.
NxString::operator int() const {
  if (_pBuffer == nullptr) return 0;
  if (Width(_nCodeSet) == 2) return NxWStrToI(reinterpret_cast<const unsigned short*>(_pBuffer));
  return static_cast<int>(std::strtol(_pBuffer, nullptr, CastsReadDecimalOnly() ? 10 : 0));
}

// Goes through the int cast and keeps the low 16 bits: "70000" gives 4464.
NxString::operator short() const { return static_cast<short>(static_cast<int>(*this)); }

NxString::operator long long() const {
  if (_pBuffer == nullptr) return 0;
  if (Width(_nCodeSet) == 2) return NxWStrToLL(reinterpret_cast<const unsigned short*>(_pBuffer));
  return std::strtoll(_pBuffer, nullptr, CastsReadDecimalOnly() ? 10 : 0);
}

NxString::operator double() const {
  if (_pBuffer == nullptr) return 0.0;
  double value = 0.0;
  if (Width(_nCodeSet) == 1) {
    MySscanf(_pBuffer, Len(), "%.17g", sizeof value, &value);
    return value;
  }
  // 16-bit text is read through its native 8-bit form.
  NxString native(*this);
  // The code set is changed on a copy, so this string keeps its 16-bit text.
  native.SetCodeSet(NxLanguageContext::GetNativeCodeSet());
  MySscanf(native.StrGet(), native.Len(), "%.17g", sizeof value, &value);
  return value;
}

// ---------------------------------------------------------------------------
// Defaults.

u8 NxString::GetDefaultCodeSet() { return NxLanguageContext::GetDefaultCodeSet(); }
u8 NxString::GetDefault8CodeSet() { return NxLanguageContext::GetDefault8CodeSet(); }
u8 NxString::GetDefault16CodeSet() { return NxLanguageContext::GetDefault16CodeSet(); }
u8 NxString::GetDefaultLanguage() { return NxLanguageContext::GetDefaultLanguage(); }
u16 NxString::GetDefaultCmpOp() { return NxLanguageContext::GetDefaultCmpOp(); }
// A new default reaches strings built or assigned later; existing ones carry their own code set
// and language.
void NxString::SetDefaultCodeSet(u8 codeSet) { NxLanguageContext::SetDefaultCodeSet(codeSet); }
void NxString::SetDefaultLanguage(u8 language) { NxLanguageContext::SetDefaultLanguage(language); }
void NxString::SetDefaultCmpOp(u16 op) { NxLanguageContext::SetDefaultCmpOp(op); }

// Returns a reference to one shared object, so no string is built per call.
const NxString& NxString::EmptyString() { return __theEmptyString; }
