// NxIString and NxCaseIString: construction, assignment, editing and casts.
// The two classes have one interface and differ only in their comparison,
// so their members are defined once, below, for both.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inc/nxcistr.h"
#include "inc/nxistr.h"
#include "typemgr/istring_internal.h"

namespace {

namespace text = nx_istring::text;

// The text of a number in the given printf format.
template <class T>
char* Formatted(const char* format, T value) {
  // With a sign, the point and six decimals that makes 317 characters plus the closing zero, so
  // the formats used below always fit. A wider format needs a larger buffer: snprintf returns the
  // length it wanted to write, and Duplicate would then be told to read past the end.
  char buffer[400];  // "%f" of the largest double has 309 digits before the point
  // The value passes through a variable argument list, where its type is not converted to suit the
  // format. Each caller must therefore pair them correctly, as the constructors do with "%lld" for
  // long long and "%u" for unsigned int.
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  // A negative n reports a formatting error; it is tested before the cast, which would turn it
  // into a huge length. The string then simply holds no text, and the constructor gives no other
  // sign of the failure.
  return n <= 0 ? nullptr : text::Duplicate(buffer, static_cast<size_t>(n));
}

// A zero char would only be a terminator, so it gives no text at all. Any other char is a single
// byte with no zero behind it, which is why the length 1 is passed along.
char* FromChar(char c) { return c == 0 ? nullptr : text::Duplicate(&c, 1); }

// The first n bytes (fewer when the text ends before); n = 0 gives no text.
char* FromPrefix(const char* s, u16 n) {
  // Here a length of 0 means nothing is taken, unlike in nxistrcmp and nxcaseistrcmp, where 0
  // stands for no length given. A caller who wants the whole text uses the constructor without a
  // length.
  if (n == 0 || s == nullptr) return nullptr;
  // strnlen looks at no more than n bytes, so the source needs no closing zero within them: n = 3
  // on "abcdef" takes "abc", while n = 10 on "abc" stops at 3.
  return text::Duplicate(s, strnlen(s, n));
}

// Used by the constructor from plain text and by the copy constructor. The latter passes the other
// string's _pText, which is null for a default-constructed one, so text::Length has to accept
// null.
char* FromText(const char* s) {
  const size_t n = text::Length(s);
  // An empty text becomes null, the same as a default-constructed string. The comparison depends
  // on this: CompareUnits returns 0 for two nulls but -1 for null against a non-null empty text,
  // so otherwise S() and S("") would differ.
  return n == 0 ? nullptr : text::Duplicate(s, n);
}

}  // namespace

// The object owns _pText and releases it with free, so whatever the text:: functions store there
// must come from malloc. Len stops at 65535: a text of 70000 bytes reports 65535. Assigning plain
// text resets _nState, because the old state describes the form of the bytes being replaced.
// Appending a string to itself goes through a copy, so that Append does not read the buffer it is
// changing. Cmp passes length 0, which CompareUnits takes as up to 65535 units, and both states,
// so texts held in different forms can be compared.
#define NX_DEFINE_ISTRING_MEMBERS(S, kCompare)                                                   \
  S::S() : _pText(nullptr), _nState(0) {}                                                        \
  S::S(const char* s) : _pText(FromText(s)), _nState(0) {}                                       \
  S::S(const char* s, u16 n) : _pText(FromPrefix(s, n)), _nState(0) {}                           \
  S::S(char c) : _pText(FromChar(c)), _nState(0) {}                                              \
  S::S(short v) : _pText(Formatted("%d", static_cast<int>(v))), _nState(0) {}                    \
  S::S(int v) : _pText(Formatted("%d", v)), _nState(0) {}                                        \
  S::S(unsigned int v) : _pText(Formatted("%u", v)), _nState(0) {}                               \
  S::S(long long v) : _pText(Formatted("%lld", v)), _nState(0) {}                                \
  S::S(unsigned long long v) : _pText(Formatted("%llu", v)), _nState(0) {}                       \
  S::S(double v) : _pText(Formatted("%f", v)), _nState(0) {}                                     \
  S::S(const S& other) : _pText(FromText(other._pText)), _nState(0) {}                           \
  S::~S() { std::free(_pText); }                                                                 \
  S& S::operator=(const char* s) {                                                               \
    text::Assign(_pText, s);                                                                     \
    _nState = 0;                                                                                 \
    return *this;                                                                                \
  }                                                                                              \
  S& S::operator=(const S& other) {                                                              \
    if (this == &other) return *this;                                                            \
    text::Assign(_pText, other._pText);                                                          \
    _nState = other._nState;                                                                     \
    return *this;                                                                                \
  }                                                                                              \
  u16 S::Len() const {                                                                           \
    const size_t n = text::Length(_pText);                                                       \
    return n > 0xFFFF ? 0xFFFF : static_cast<u16>(n);                                            \
  }                                                                                              \
  S& S::Replace(const S& other, u16 pos) {                                                       \
    text::Replace(_pText, other._pText, pos);                                                    \
    return *this;                                                                                \
  }                                                                                              \
  S S::Copy(u16 pos, u16 n) const {                                                              \
    S part;                                                                                      \
    part._pText = text::Copy(_pText, pos, n);                                                    \
    return part;                                                                                 \
  }                                                                                              \
  S& S::Cut(u16 pos, u16 n) {                                                                    \
    text::Cut(_pText, pos, n);                                                                   \
    return *this;                                                                                \
  }                                                                                              \
  S& S::Insert(const S& other, u16 pos) {                                                        \
    text::Insert(_pText, other._pText, pos);                                                     \
    return *this;                                                                                \
  }                                                                                              \
  int S::SubStringPos(const S& other) const { return text::SubStringPos(_pText, other._pText); } \
  S& S::Expand(u16 n, char c) {                                                                  \
    text::Expand(_pText, n, c);                                                                  \
    return *this;                                                                                \
  }                                                                                              \
  S& S::Fill(u16 n, char c) {                                                                    \
    text::Fill(_pText, n, c);                                                                    \
    return *this;                                                                                \
  }                                                                                              \
  S& S::ToLower() {                                                                              \
    text::ToLower(_pText);                                                                       \
    return *this;                                                                                \
  }                                                                                              \
  S& S::ToUpper() {                                                                              \
    text::ToUpper(_pText);                                                                       \
    return *this;                                                                                \
  }                                                                                              \
  S& S::SpaceToZero() {                                                                          \
    text::ReplaceByte(_pText, ' ', '0');                                                         \
    return *this;                                                                                \
  }                                                                                              \
  S& S::ZeroToSpace() {                                                                          \
    text::ReplaceByte(_pText, '0', ' ');                                                         \
    return *this;                                                                                \
  }                                                                                              \
  S& S::operator+=(const S& other) {                                                             \
    if (this == &other) {                                                                        \
      const S copy(other);                                                                       \
      text::Append(_pText, copy._pText);                                                         \
    } else {                                                                                     \
      text::Append(_pText, other._pText);                                                        \
    }                                                                                            \
    return *this;                                                                                \
  }                                                                                              \
  S::operator double() const { return text::ToDouble(_pText); }                                  \
  S::operator long long() const { return text::ToLongLong(_pText); }                             \
  S::operator short() const { return static_cast<short>(text::ToLong(_pText)); }                 \
  S::operator int() const { return static_cast<int>(text::ToLong(_pText)); }                     \
  int S::Cmp(const S& other) const {                                                             \
    return kCompare(_pText, other._pText, 0, _nState, other._nState);                            \
  }                                                                                              \
  S operator+(const S& a, const S& b) {                                                          \
    S sum;                                                                                       \
    sum += a;                                                                                    \
    sum += b;                                                                                    \
    return sum;                                                                                  \
  }

// Both comparison functions end in CompareUnits. nxistrcmp maps bytes with _NxIMapByte and does
// not count accents as such; nxcaseistrcmp maps with _NxCaseIMapByte and counts them only if the
// left string's state has NxISTR_ACCENTS, so the left operand decides. A newly constructed string
// has state 0, so its bytes are translated to disk format and mapped each time it is compared. A
// member added to the macro is defined for both classes, so both must declare it.
NX_DEFINE_ISTRING_MEMBERS(NxIString, nxistrcmp)
NX_DEFINE_ISTRING_MEMBERS(NxCaseIString, nxcaseistrcmp)

#undef NX_DEFINE_ISTRING_MEMBERS
