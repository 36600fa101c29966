// String collation comparison, wildcard matching and search.
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "inc/nxcodeset.h"
#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxordering.h"
#include "inc/nxstring.h"
#include "typemgr/string_internal.h"

namespace {

// Order classes.
constexpr u16 kFirstSymbol = NxORD_SYMBOLBASE;
constexpr u16 kFirstDigit = NxORD_DIGITBASE;
// Characters of scripts above this one are always significant.
constexpr u8 kLastWeightedScript = 19;
constexpr u8 kScriptWithoutEntry = 20;

// Key masks.
constexpr u32 kCaseAndAccentBits = 127;
// The two masks split the low seven bits that Key fills for weighted letters: accent in bits 0 to
// 4, case in bits 5 and 6. Together they must equal kCaseAndAccentBits (31 + 96 = 127), or
// LevelCompare would mix one level into another.
constexpr u32 kAccentBits = 31;
constexpr u32 kCaseBits = 96;

// Wildcard orders, looked up once; 0 until first asked for.
std::atomic<u16> asterisk_order{0};
std::atomic<u16> question_order{0};
std::atomic<u16> escape_order{0};

u16 Latin1Order(char c) {
  // Without a table or an entry the byte value itself serves as the order, so the caller still
  // gets a usable number.
  NxOrderingTable* table =
      NxLanguageContext::QueryCodeSet(NxCODESET_ISO8859_1)->GetOrderingTable();
  NxOrdering* entry = table ? table->GetOrdering(static_cast<u8>(c)) : nullptr;
  return entry ? entry->value : static_cast<u8>(c);
}

u16 CachedOrder(std::atomic<u16>& cache, char c) {
  // Relaxed access is enough because the cache is one independent number; threads that both find 0
  // look up the same order.
  u16 order = cache.load(std::memory_order_relaxed);
  if (order == 0) {
    order = Latin1Order(c);
    cache.store(order, std::memory_order_relaxed);
  }
  return order;
}

// A null text is marked by its language alone, or by the ordering code set with no language; the
// characters are not looked at.
bool IsNullText(u8 codeSet, u8 language) {
  return language == NxLANG_NULL_STRING ||
         (codeSet == NxCODESET_ORDERING && language == NxLANG_NONE);
}

// The character key of an order value and a script.
u32 Key(u16 o, u8 s) {
  // 0 is kept as the key of a text's end, so an ended text sorts before a longer one.
  if (o == 0) return 0;
  const u32 script = static_cast<u32>(s) << NxORD_SCRIPTSHIFT;
  // Only weighted letters are split into value, case and accent. Han orders, non-letters and
  // script 20 keep their whole order in the value part.
  if (s != kScriptWithoutEntry && !(o & NxORD_HANMASK) && (o & NxORD_LETTERMASK)) {
    return script + (static_cast<u32>(o & NxORD_VALUEMASK) << NxORD_VALUESHIFT) +
           ((o & NxORD_CASEMASK) >> NxORD_CASESHIFT) +
           ((o & NxORD_DIACRITICMASK) >> NxORD_DIACRITICSHIFT);
  }
  return script + (static_cast<u32>(o) << NxORD_VALUESHIFT);
}

}  // namespace

u32 nxstring_internal::CharacterKey(u16 order, u8 script) { return Key(order, script); }

namespace {

// Clamps rather than reducing to -1, 0 or 1. Keys are 32 bits unsigned, so a difference such as
// 4294967295 would not fit an int and becomes INT_MAX.
int Sign(long long d) {
  if (d > INT_MAX) return INT_MAX;
  if (d < INT_MIN) return INT_MIN;
  return static_cast<int>(d);
}

// Steps one text by order value within the length limit.
class OrderReader {
 public:
  // A null text reads as empty. maxLength counts order values, and a negative one never reaches 0,
  // so it sets no limit.
  OrderReader(const char* text, u8 codeSet, u8 language, u8 format, short maxLength,
              u16 setScript)
      : _it(text ? text : zeroString, codeSet, language, format), _remaining(maxLength),
        _setScript(setScript) {}

  // The next order value and its script; false once the text has ended.
  bool Next(u16& order, u8& script) {
    // The end is remembered, so later calls return false without stepping the iterator again. In
    // that case order and script stay untouched, and callers must not use them.
    if (_ended || _remaining == 0) {
      _ended = true;
      return false;
    }
    order = _it.GetNextOrder(_setScript);
    if (order == 0) {
      _ended = true;
      return false;
    }
    // Every value read uses up the limit, including those that Classify later drops or passes
    // over.
    if (_remaining > 0) --_remaining;
    script = _it.GetScript();
    return true;
  }

 private:
  NxStringIterator _it;
  int _remaining;  // negative: no limit
  u16 _setScript;
  bool _ended = false;
};

// Passed-over characters still count as a last tie-break in LevelCompare, while dropped ones leave
// no trace.
enum class Kind { kSignificant, kPassedOver, kDropped };

Kind Classify(u16 o, u8 s, u16 op) {
  // The class follows from the order range: below kFirstSymbol whitespace, then symbols up to
  // kFirstDigit, and from there on significant. The script is tested first because scripts above
  // 19 are significant whatever their order.
  if (s > kLastWeightedScript || o >= kFirstDigit) return Kind::kSignificant;
  if (o < kFirstSymbol) return (op & NxCMP_IGNOREWHITESPACE) ? Kind::kDropped : Kind::kPassedOver;
  return (op & NxCMP_IGNORESYMBOLS) ? Kind::kDropped : Kind::kPassedOver;
}

// The key of the next significant character (0 at the end), collecting the
// passed-over order values before it.
u32 NextSignificant(OrderReader& r, u16 op, std::vector<u16>& passed) {
  passed.clear();
  u16 o;
  u8 s;
  while (r.Next(o, s)) {
    switch (Classify(o, s, op)) {
      case Kind::kSignificant: return Key(o, s);
      case Kind::kPassedOver: passed.push_back(o); break;
      case Kind::kDropped: break;
    }
  }
  // At the end, passed still holds the values after the last significant character, so trailing
  // blanks can be compared too.
  return 0;
}

// Compares whole keys, case and accent included, and stops at the first difference.
int SimpleCompare(OrderReader& r1, OrderReader& r2) {
  for (;;) {
    u16 o1 = 0, o2 = 0;
    u8 s1 = 0, s2 = 0;
    const bool more1 = r1.Next(o1, s1);
    const bool more2 = r2.Next(o2, s2);
    // Widening to 64 bits before subtracting keeps the sign right; two u32 keys would wrap around.
    const long long d = static_cast<long long>(Key(more1 ? o1 : 0, s1)) - Key(more2 ? o2 : 0, s2);
    if (d != 0) return Sign(d);
    if (!more1 || !more2) return 0;
  }
}

// Compares by levels in one pass. A difference in base value decides at once; accent, case and
// passed-over characters are only noted on the way and consulted in that order after both texts
// end.
int LevelCompare(OrderReader& r1, OrderReader& r2, u16 op, int* out) {
  std::vector<u16> passed1, passed2;
  long long caseDiff = 0, accentDiff = 0, spaceDiff = 0;
  const bool wantPrimary = out != nullptr && (op & NxCMP_IGNOREWHITESPACE);
  if (wantPrimary) *out = 0;
  for (;;) {
    const u32 k1 = NextSignificant(r1, op, passed1);
    const u32 k2 = NextSignificant(r2, op, passed2);
    const size_t pairs = std::max(passed1.size(), passed2.size());
    for (size_t i = 0; i < pairs; ++i) {
      const int p1 = i < passed1.size() ? passed1[i] : 0;
      const int p2 = i < passed2.size() ? passed2[i] : 0;
      // The last difference stays. A missing value counts as 0, so the text without the extra
      // blank or symbol sorts first.
      if (p1 != p2) spaceDiff = p1 - p2;
    }
    const long long primary = static_cast<long long>(k1 & ~kCaseAndAccentBits) -
                              static_cast<long long>(k2 & ~kCaseAndAccentBits);
    // Rewritten in each round, so the caller receives the base difference alone: 0 when the texts
    // differ only in case, accents or passed-over characters.
    if (wantPrimary) *out = Sign(primary);
    if (primary != 0) return Sign(primary);
    if (k1 == 0) break;
    // The operands are swapped against the other levels, so the greater case bits sort first: case
    // bits 32 in the first text against 0 in the second give -32.
    const long long c = static_cast<long long>(k2 & ~kAccentBits) - (k1 & ~kAccentBits);
    // The first case difference counts, but for accents the last one does: accent differences of 3
    // and then -2 leave -2.
    if (caseDiff == 0) caseDiff = c;
    const long long a = static_cast<long long>(k1 & ~kCaseBits) - (k2 & ~kCaseBits);
    if (a != 0) accentDiff = a;
  }
  if (accentDiff != 0 && !(op & NxCMP_IGNOREDIACRITICS)) return Sign(accentDiff);
  if (caseDiff != 0 && !(op & NxCMP_IGNORECASE)) return Sign(caseDiff);
  return Sign(spaceDiff);
}

// A pattern element of the wildcard matcher.
struct Token {
  // 0 for a wildcard; the matcher tests the wildcard field before it compares keys.
  u32 key;
  u8 wildcard;  // 0, '*' or '?'
};

void Tokenize(OrderReader& r, u16 op, bool pattern, std::vector<Token>& tokens) {
  const u16 star = NxString::GetAsterisk();
  const u16 question = NxString::GetQuestion();
  u16 o;
  u8 s;
  while (r.Next(o, s)) {
    // Wildcards are recognised before Classify, otherwise NxCMP_IGNORESYMBOLS could drop them as
    // symbols. In the text side the same characters stay ordinary ones.
    if (pattern && (o == star || o == question)) {
      tokens.push_back({0, static_cast<u8>(o == star ? '*' : '?')});
      continue;
    }
    // Passed-over characters become tokens here, so blanks and symbols must match unless their
    // option drops them.
    if (Classify(o, s, op) == Kind::kDropped) continue;
    tokens.push_back({Key(o, s), 0});
  }
}

// Returns 0 for a match, 1 for a mismatch and -1 when the text ends too early; the 1 does not say
// which text is greater. Only the latest asterisk is remembered for going back. For text "abcab"
// and pattern "a*ab", the asterisk first takes nothing, then "b", then "bc", after which "ab"
// matches to the end.
int WildcardMatch(OrderReader& r1, OrderReader& r2, u16 op) {
  std::vector<Token> text, pattern;
  Tokenize(r1, op, false, text);
  Tokenize(r2, op, true, pattern);
  u32 mask = ~0u;
  if (op & NxCMP_IGNORECASE) mask &= ~kCaseBits;
  if (op & NxCMP_IGNOREDIACRITICS) mask &= ~kAccentBits;
  size_t i = 0, j = 0, starJ = 0, starI = 0;
  bool haveStar = false;
  while (i < text.size()) {
    if (j < pattern.size() && pattern[j].wildcard == '*') {
      haveStar = true;
      starJ = ++j;
      starI = i;
      continue;
    }
    // The exclusive or leaves the differing bits, and the mask removes those of ignored case or
    // accents.
    if (j < pattern.size() &&
        (pattern[j].wildcard == '?' ||
         (pattern[j].wildcard == 0 && ((text[i].key ^ pattern[j].key) & mask) == 0))) {
      ++i;
      ++j;
      continue;
    }
    // On a mismatch, or with text left over after the pattern, the last asterisk takes one more
    // token and the rest of the pattern starts again.
    if (!haveStar) return 1;
    j = starJ;
    i = ++starI;
  }
  while (j < pattern.size() && pattern[j].wildcard == '*') ++j;
  // The text ended where the pattern still needs a character.
  return j == pattern.size() ? 0 : -1;
}

// Byte match of two texts of code set 0: '*' any run of bytes, '?' one byte.
int ByteMatch(const u8* t, const u8* p, int maxLength) {
  int i = 0, j = 0, starJ = -1, starI = 0;
  for (;;) {
    // The limit counts text bytes, and reaching it is a match whatever remains of the pattern.
    if (maxLength >= 0 && i >= maxLength) return 0;
    if (p[j] == '*') {
      while (p[j] == '*') ++j;
      // An asterisk at the end takes all the rest, so no further text needs reading.
      if (p[j] == 0) return 0;
      starJ = j;
      starI = i;
      continue;
    }
    // Tested after the asterisks are skipped, so a trailing asterisk also matches an empty rest.
    // Text "ab" against pattern "abc" gives -99, the negated byte of "c".
    if (t[i] == 0) {
      if (p[j] == 0) return 0;
      if (p[j] == '?' || starJ >= 0) return -1;
      return -static_cast<int>(p[j]);
    }
    if (p[j] != 0 && (p[j] == '?' || p[j] == t[i])) {
      ++i;
      ++j;
      continue;
    }
    if (starJ >= 0) {
      j = starJ;
      i = ++starI;
      continue;
    }
    return static_cast<int>(t[i]) - static_cast<int>(p[j]);
  }
}

}  // namespace

int nxstrcmp(const char* a, const char* b, int n) {
  // Null equals the empty text and sorts before any other.
  if (b == nullptr) return a != nullptr && a[0] != 0 ? 1 : 0;
  if (a == nullptr) return b[0] == 0 ? 0 : -1;
  for (int i = 0; n == 0 || i < n; ++i) {
    // Bytes compare as unsigned, so 0xE4 (228) sorts after "z" (122) even where char is signed.
    const int ca = static_cast<u8>(a[i]);
    const int cb = static_cast<u8>(b[i]);
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

// Settles null texts first, then picks one of five comparisons by code set and options. Only
// LevelCompare can write to out, so a caller must initialise it.
int NxStrCmp(u8 codeSet1, u8 language1, const char* text1, u8 codeSet2, u8 language2,
             const char* text2, u16 op, short maxLength, u8 format, int* out) {
  const bool noWildcards = (op & (NxCMP_IGNOREWILDCARDS | NxCMP_EXACTMATCH)) != 0;
  if (IsNullText(codeSet2, language2)) return IsNullText(codeSet1, language1) ? 0 : 1;
  if (IsNullText(codeSet1, language1)) {
    // With wildcards allowed, a null text goes on as an empty one and can match a pattern such as
    // "*".
    if (noWildcards) return -1;
    text1 = nullptr;  // matched as an empty text against the pattern
  }
  if (maxLength == 0) return 0;
  // Two texts of code set 0 compare byte by byte; the case and accent options have no effect on
  // them.
  if (codeSet1 == NxCODESET_NONE && codeSet2 == NxCODESET_NONE) {
    if (noWildcards) {
      // A maxLength of -1 becomes 0xFFFF and is passed on as 0, which means no limit to nxstrcmp.
      const u16 limit = static_cast<u16>(maxLength);
      return nxstrcmp(text1 ? text1 : "", text2 ? text2 : "", limit < 0xFFFF ? limit : 0);
    }
    return ByteMatch(reinterpret_cast<const u8*>(text1 ? text1 : ""),
                     reinterpret_cast<const u8*>(text2 ? text2 : ""), maxLength);
  }
  const u8 native = NxLanguageContext::GetNativeCodeSet();
  // If only one text has code set 0, its bytes are read in the native code set so that both yield
  // comparable orders.
  if (codeSet1 == NxCODESET_NONE) codeSet1 = native;
  if (codeSet2 == NxCODESET_NONE) codeSet2 = native;
  const u16 setScript =
      codeSet1 == NxCODESET_ORDERING || codeSet2 == NxCODESET_ORDERING ? 0 : 1;
  OrderReader r1(text1, codeSet1, language1, format, maxLength, setScript);
  OrderReader r2(text2, codeSet2, language2, format, maxLength, setScript);
  // An exact match comes before the wildcard test and the ignore options, so none of them apply to
  // it.
  if (op & NxCMP_EXACTMATCH) return SimpleCompare(r1, r2);
  if (!noWildcards) return WildcardMatch(r1, r2, op);
  return LevelCompare(r1, r2, op, out);
}

// ---------------------------------------------------------------------------
// NxString comparison and search.

int NxString::Compare(const NxString& other, short maxLength, u16 op) const {
  if (op == NxCMP_DEFAULT) op = GetDefaultCmpOp();
  return NxStrCmp(_nCodeSet, _nLanguage, StrGet(), other._nCodeSet, other._nLanguage,
                  other.StrGet(), op, maxLength, 1, nullptr);
}

// The other string is the pattern side, so if the default options allow wildcards, a == b and b ==
// a can differ.
int NxString::operator==(const NxString& other) const {
  return &other == this || Compare(other, -1, NxCMP_DEFAULT) == 0;
}

// Returns the comparison result itself; treat it as zero or non-zero, not as 0 or 1.
int NxString::operator!=(const NxString& other) const {
  return Compare(other, -1, NxCMP_DEFAULT);
}

int NxString::EqualsIgnoreLanguage(const NxString& other) const {
  // Both sides are given one language, the shared one or 0, so that it cannot cause a difference.
  const u8 language = _nLanguage == other._nLanguage ? _nLanguage : 0;
  return NxStrCmp(_nCodeSet, language, StrGet(), other._nCodeSet, language, other.StrGet(),
                  NxCMP_EXACTMATCH, -1, 1, nullptr) == 0;
}

u16 NxString::Find(const NxString& pattern, u16 start, u16 op) const {
  if (op == NxCMP_DEFAULT) op = GetDefaultCmpOp();
  const u16 len = Len();
  const u16 patternLen = pattern.Len();
  if (len == 0 || patternLen == 0 || start > len) return NxSTRING_NOT_FOUND;
  const bool wildcards = (op & (NxCMP_IGNOREWILDCARDS | NxCMP_EXACTMATCH)) == 0;
  NxString matcher(pattern);
  short maxLength = static_cast<short>(patternLen);
  if (wildcards) {
    // The added asterisk lets the pattern match at a position although more text follows. Without
    // wildcards, the limit of patternLen characters does the same.
    matcher += NxString("*");
    maxLength = -1;
  }
  const int w = nxstring_internal::Width(_nCodeSet);
  // Positions are characters and w turns them into byte offsets. With 5 characters and a pattern
  // of 2, the last position tried is 3.
  for (int p = start; p + patternLen <= len; ++p) {
    if (NxStrCmp(_nCodeSet, _nLanguage, _pBuffer + p * w, matcher._nCodeSet, matcher._nLanguage,
                 matcher.StrGet(), op, maxLength, 1, nullptr) == 0) {
      return static_cast<u16>(p);
    }
  }
  return NxSTRING_NOT_FOUND;
}

u16 NxString::Find(char c, u16 start, u16 op) const {
  NxString pattern(NxCODESET_NONE, GetDefaultLanguage());
  const char text[2] = {c, 0};
  pattern.MakeString(text, NxCODESET_NONE, 1, 1);
  return Find(pattern, start, op);
}

u16 NxString::Find(unsigned short c, u16 start, u16 op) const {
  return Find(NxString(c), start, op);
}

NxString& NxString::ReplaceAll(const NxString& from, const NxString& to, u16 start) {
  const u16 fromLen = from.Len();
  const u16 toLen = to.Len();
  u16 pos = Find(from, start, NxCMP_DEFAULT);
  while (pos != NxSTRING_NOT_FOUND) {
    Cut(pos, static_cast<short>(fromLen));
    Insert(to, pos);
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "aaa" with "a" to "aa" ends as six letters.
    const int next = pos + toLen;
    // Checked while still an int, before the cast to u16 could wrap.
    if (next > Len()) break;
    pos = Find(from, static_cast<u16>(next), NxCMP_DEFAULT);
  }
  return *this;
}

NxString& NxString::ReplaceAll(char from, char to, u16 start) {
  NxString a(NxCODESET_NONE, GetDefaultLanguage());
  NxString b(NxCODESET_NONE, GetDefaultLanguage());
  const char textA[2] = {from, 0};
  const char textB[2] = {to, 0};
  a.MakeString(textA, NxCODESET_NONE, 1, 1);
  b.MakeString(textB, NxCODESET_NONE, 1, 1);
  return ReplaceAll(a, b, start);
}

NxString& NxString::ReplaceAll(unsigned short from, unsigned short to, u16 start) {
  return ReplaceAll(NxString(from), NxString(to), start);
}

// The position is the caller's cursor: start it at 0 and pass it back unchanged until
// ERR_NX_RANGE, which leaves item as it was. The list ",a, b" gives "a" with position 3, then "b"
// with position 5, then the error.
int NxSplitList(NxString& list, NxString& item, const NxString& separator, u16& position) {
  const u16 len = list.Len();
  const u16 sepLen = separator.Len();
  // One separator at the very start is skipped, so it does not produce an empty first item.
  if (position == 0 && sepLen > 0 && list.Find(separator, 0, NxCMP_DEFAULT) == 0) {
    position = sepLen;
  }
  if (position >= len) return ERR_NX_RANGE;
  const u16 found = list.Find(separator, position, NxCMP_DEFAULT);
  // An empty separator is never found either, so the whole rest becomes one item.
  if (found == NxSTRING_NOT_FOUND) {
    item = list.Copy(position, -1);
    position = len;
  } else {
    item = list.Copy(position, static_cast<short>(found - position));
    position = static_cast<u16>(found + sepLen);
  }
  item.Trim();
  return 0;
}

// ---------------------------------------------------------------------------
// Wildcard orders.

u16 NxString::GetAsterisk() { return CachedOrder(asterisk_order, '*'); }
u16 NxString::GetQuestion() { return CachedOrder(question_order, '?'); }
u16 NxString::GetEscape() { return CachedOrder(escape_order, '\\'); }

// Only works out the order of the character; nothing is stored here.
int NxString::SetAQE(const NxChar& c, u16& order) {
  NxChar copy(c);
  NxStringIterator it(copy);
  order = it.GetNextOrder(0);
  return 0;
}

namespace {
// The order applies to the whole process, for later wildcard matches in every thread. Storing 0
// brings back the Latin-1 default at the next lookup. ByteMatch does not read these orders and
// keeps "*" and "?".
int SetWildcardOrder(std::atomic<u16>& cache, const NxChar& c) {
  u16 order = 0;
  NxString::SetAQE(c, order);
  cache.store(order, std::memory_order_relaxed);
  return 0;
}
}  // namespace

int NxString::SetAsterisk(const NxChar& c) { return SetWildcardOrder(asterisk_order, c); }
int NxString::SetQuestion(const NxChar& c) { return SetWildcardOrder(question_order, c); }
int NxString::SetEscape(const NxChar& c) { return SetWildcardOrder(escape_order, c); }
