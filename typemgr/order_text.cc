// Order values taken apart and shown as text, and the printing of
// order-form strings.
#include "typemgr/order_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "inc/nxchar.h"
#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxstring.h"
#include "typemgr/value_text.h"

// Decodes 16-bit order values and renders them as characters or descriptions. The value's range
// selects its kind: the top bit marks Han, below 80 is space, then come symbols, digits from
// 0x3F00 and letters from 0x4000. The extract functions split a value into its parts, the convert
// functions build on them, and PrintOrderForm applies those to a whole string as its format
// directive asks. This table gives escape spellings for upper Latin-1 bytes, indexed by byte minus
// 0x80; an empty entry makes the printing fall back to the character itself.
const char* const subst_repr[128] = {
    // 0x80 to 0xBF: no substitute.
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "\\`A", "\\'A", "\\^A", "\\~A", "\\\"A", "\\AA", "\\AE", "\\,C",  // 0xC0
    "\\`E", "\\'E", "\\^E", "\\\"E", "\\`I", "\\'I", "\\^I", "\\\"I",  // 0xC8
    "\\-D", "\\~N", "\\`O", "\\'O", "\\^O", "\\~O", "\\\"O", "",  // 0xD0
    "\\-O", "\\`U", "\\'U", "\\^U", "\\\"U", "\\'Y", "\\TH", "\\ss",  // 0xD8
    "\\`a", "\\'a", "\\^a", "\\~a", "\\\"a", "\\aa", "\\ae", "\\,c",  // 0xE0
    "\\`e", "\\'e", "\\^e", "\\\"e", "\\`i", "\\'i", "\\^i", "\\\"i",  // 0xE8
    "\\-d", "\\~n", "\\`o", "\\'o", "\\^o", "\\~o", "\\\"o", "",  // 0xF0
    "\\-o", "\\`u", "\\'u", "\\^u", "\\\"u", "\\'y", "\\th", "\\\"y",  // 0xF8
};

namespace {

constexpr u16 kHanBit = 0x8000;
constexpr u16 kSymbolBase = 80;
constexpr u16 kDigitBase = 0x3F00;
constexpr u16 kLetterBase = 0x4000;
// The symbol just below the digits: 0x3EFF is 16127, less the base of 80. Moving either base means
// changing this as well.
constexpr u16 kLastSymbol = 16047;
// Scripts from this one on are Han.
constexpr u8 kFirstHanScript = 20;
// What NxConvertOrderToChar answers for a symbol without character.
constexpr u8 kNoCharacter = 7;

// Several symbols share the character '.', as numbers 75 and 77 do, and only the name tells them
// apart.
struct Symbol {
  u16 number;
  char character;
  const char* name;
};

// Symbols by number (order value - 80); numbers not listed have neither.
constexpr Symbol kSymbols[] = {
    {32, '_', "_"},
    {34, '.', "macron sign"},
    {35, '.', "soft hyphen"},
    {36, '-', "-"},
    {37, ',', ","},
    {38, ';', ";"},
    {39, ':', ":"},
    {40, '!', "!"},
    {42, '?', "?"},
    {44, '/', "solidus"},
    {46, '.', "full stop"},
    {49, '.', "middle dot"},
    {50, '.', "cedilla"},
    {52, '\'', "apostrophe"},
    {55, '"', "\""},
    {58, '.', "left pointing double angle quotation mark"},
    {59, '.', "right pointing double angle quotation mark"},
    {60, '(', "("},
    {62, ')', ")"},
    {64, '[', "["},
    {65, ']', "]"},
    {66, '{', "{"},
    {67, '}', "}"},
    {68, '.', "section sign"},
    {69, '.', "pilcrow sign"},
    {70, '.', "copyright sign"},
    {71, '.', "registered sign"},
    {73, '@', "@"},
    {74, '.', "currency sign"},
    {75, '.', "cent sign"},
    {76, '$', "$"},
    {77, '.', "pound sign"},
    {78, '.', "yen sign"},
    {79, '*', "*"},
    {80, '.', "reverse solidus"},
    {81, '&', "&"},
    {82, '#', "#"},
    {83, '%', "%"},
    {85, '+', "+"},
    {87, '.', "plus minus sign"},
    {88, '\'', "'"},
    {89, '`', "`"},
    {91, '^', "^"},
    {94, '.', "diaeresis"},
    {96, '~', "~"},
    {98, '.', "division sign"},
    {99, '.', "multiplication sign"},
    {101, '<', "<"},
    {103, '=', "="},
    {105, '>', ">"},
    {106, '.', "not sign"},
    {107, '|', "|"},
    {108, '.', "broken bar"},
    {109, '.', "degree sign"},
    {110, '.', "micron sign"},
    {137, '.', "inverted exclamation mark"},
    {139, '.', "inverted question mark"},
};

// Searches the list from the front and returns null for an unlisted number, which callers must
// test before using the entry.
const Symbol* FindSymbol(u16 number) {
  for (const Symbol& s : kSymbols) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

// Accents 1 to 14 by name.
constexpr const char* kAccents[] = {
    "cedilla",     "accent acute",  "accent grave", "accent circumflex", "tilde",
    "diaeresis",   "ring above",    "stroke",       "accent caron",      "accent macron",
    "accent breve", "dot above",    "ogonek",       "accent double acute",
};

bool IsHan(u16 order, u8 codeSet) {
  // The top bit of codeSet is masked off before the comparison, so 0x81 is judged as script 1.
  return (order & kHanBit) != 0 || (codeSet & 0x7F) >= kFirstHanScript;
}

// The plain letter of a letter order value: 'A' for letter 3 of case 0.
u8 PlainLetter(u16 caseCode, u16 letter) {
  // Any case code other than 0 gives the lower-case letter: letter 3 becomes 3 + 0x5E = 0x61, 'a'.
  return static_cast<u8>(letter + (caseCode == 0 ? 0x3E : 0x5E));
}

}  // namespace

// Bits 12 and 13 hold the case, 7 to 11 the accent, 2 to 6 the letter and 0 to 1 the extension.
// 0x410C splits into case 0, accent 2 and letter 3, a capital A with acute. Only the Han bit is
// rejected, so the caller must already know that the value is a letter; on an error the outputs
// stay unset.
int NxExtractLetterComponentsFromOrdering(u16 order, u16& caseCode, u16& accent, u16& letter,
                                          u16& sub) {
  if ((order & kHanBit) != 0) return ERR_NX_ILLEGAL_PARAMETER;
  caseCode = (order >> 12) & 0x3;
  accent = (order >> 7) & 0x1F;
  letter = (order >> 2) & 0x1F;
  sub = order & 0x3;
  return 0;
}

int NxExtractSymbolFromOrder(u16 order, u16& symbol) {
  // An order below 80 wraps to a large unsigned number, 79 to 65535, so the single upper limit
  // rejects both sides. The output is written even then.
  symbol = static_cast<u16>(order - kSymbolBase);
  return symbol > kLastSymbol ? ERR_NX_ILLEGAL_PARAMETER : 0;
}

int NxExtractDigitFromOrder(u16 order, u16& digit, u16& flag) {
  if (static_cast<u16>(order - kDigitBase) > 255) return ERR_NX_ILLEGAL_PARAMETER;
  // Digits lie ten apart and the lowest bit is the flag: 0x3F46 is digit 7 without it and 0x3F47
  // digit 7 with it. The bit is cleared before dividing.
  flag = order & 1;
  digit = static_cast<u16>(((order & ~1u) - kDigitBase) / 10);
  return 0;
}

int NxConvertOrderToChar(u16 order, u8 codeSet, u8& out, int exact, const char** repr) {
  // The outputs get their fallbacks first, so an unlisted symbol leaves through the normal return
  // with character 7 and an empty spelling.
  if (repr != nullptr) *repr = "";
  out = kNoCharacter;
  if (IsHan(order, codeSet)) {
    out = 0x7F;
  } else if (order < kSymbolBase) {
    out = ' ';
  } else if (order < kDigitBase) {
    u16 number = 0;
    NxExtractSymbolFromOrder(order, number);
    if (const Symbol* s = FindSymbol(number)) out = static_cast<u8>(s->character);
  } else if (order < kLetterBase) {
    u16 digit = 0, flag = 0;
    NxExtractDigitFromOrder(order, digit, flag);
    out = static_cast<u8>('0' + digit);
  } else {
    u16 caseCode = 0, accent = 0, letter = 0, sub = 0;
    NxExtractLetterComponentsFromOrdering(order, caseCode, accent, letter, sub);
    out = PlainLetter(caseCode, letter);
    if (exact != 0 && accent != 0) {
      // No direct way back from an accented order value exists here, so each upper Latin-1 byte is
      // turned into its order value and compared. Without a match the plain letter set above
      // remains.
      for (int b = 0x80; b <= 0xFF; ++b) {
        const NxChar c(static_cast<char>(b), NxCODESET_ISO8859_1, NxLANG_ENGLISH);
        if (c.GetOrder() == order) {
          out = static_cast<u8>(b);
          if (repr != nullptr) *repr = subst_repr[b - 0x80];
          break;
        }
      }
    }
  }
  return 0;
}

int NxConvertOrderToString(u16 order, u8 codeSet, NxString& out) {
  std::string text;
  if (IsHan(order, codeSet)) {
    char han[32];
    std::snprintf(han, sizeof han, "HAN character 0x%04x\n", order);
    text = han;
  } else if (order < kSymbolBase) {
    text = order == NxORD_UNDEFINED ? "undefined ordering indicator" : "space";
  } else if (order < kDigitBase) {
    u16 number = 0;
    NxExtractSymbolFromOrder(order, number);
    text = "symbol ";
    // An unlisted number leaves the text at "symbol " with no name, while the function still
    // returns 0.
    if (const Symbol* s = FindSymbol(number)) text += s->name;
  } else if (order < kLetterBase) {
    u16 digit = 0, flag = 0;
    NxExtractDigitFromOrder(order, digit, flag);
    text = "digit " + std::to_string(digit);
    if (flag != 0) text += " with expand";
  } else {
    u16 caseCode = 0, accent = 0, letter = 0, sub = 0;
    NxExtractLetterComponentsFromOrdering(order, caseCode, accent, letter, sub);
    text = caseCode != 0 ? "lower letter " : "upper letter ";
    text.push_back(static_cast<char>(PlainLetter(caseCode, letter)));
    // The accent field can hold up to 31 but only 14 names exist; the check keeps the index inside
    // the table and leaves higher accents unmentioned.
    if (accent >= 1 && accent <= 14) {
      text += " with ";
      text += kAccents[accent - 1];
    }
    if (sub != 0) text += " with extension";
  }
  out = text.c_str();
  return 0;
}

namespace nx_typemgr {

namespace {

// The order-form directives, "%1M" to "%4M".
int OrderDirective(const char* format, std::string& plain) {
  plain = format;
  // Tries the kinds in ascending order, so the lowest kind present wins, not the leftmost. Only
  // its first occurrence becomes "%s"; "order %2M" turns into "order %s" and returns 2. Without a
  // directive the result is 0.
  for (int kind = 1; kind <= 4; ++kind) {
    const char directive[] = {'%', static_cast<char>('0' + kind), 'M', 0};
    const size_t at = plain.find(directive);
    if (at != std::string::npos) {
      plain.replace(at, 3, "%s");
      return kind;
    }
  }
  return 0;
}

}  // namespace

NxString& PrintOrderForm(NxString& out, const NxString& s, const char* format) {
  std::string plain;
  const int kind = OrderDirective(format, plain);
  const u8 script = s.GetLanguage();
  const unsigned short* orders = reinterpret_cast<const unsigned short*>(s.StrGet());
  const u16 n = s.Len();
  // Kinds 3 and 4 format every character separately and append it to out, so text around the
  // directive repeats for each character. The other kinds collect one text and format it once.
  if (kind == 3 || kind == 4) {
    for (u16 i = 0; i < n; ++i) {
      NxString piece;
      if (kind == 3) {
        NxConvertOrderToString(orders[i], script, piece);
      } else {
        u8 c = 0;
        const char* repr = nullptr;
        NxConvertOrderToChar(orders[i], script, c, 1, &repr);
        const char text[2] = {static_cast<char>(c), 0};
        // Prefers the escape spelling and falls back to the single character when there is none.
        piece = repr != nullptr && repr[0] != 0 ? repr : text;
      }
      out += NxString(FormatTyped(plain.c_str(), {TextArg::Text(piece.StrGet())}).c_str());
    }
    if (kind == 3 && (script & NxSCRIPT_MIXED) != 0) {
      out += NxString(FormatTyped(plain.c_str(), {TextArg::Text("[MIX]")}).c_str());
    }
    return out;
  }
  std::string text;
  for (u16 i = 0; i < n; ++i) {
    u8 c = 0;
    // Kind 1 asks for plain letters; the others reaching this point ask for the exact accented
    // character.
    NxConvertOrderToChar(orders[i], script, c, kind == 1 ? 0 : 1, nullptr);
    text.push_back(static_cast<char>(c));
  }
  // The characters are ISO 8859-1, shown in out's code set (the default
  // one when that is 0, the native one when that is 0 too).
  u8 target = out.GetCodeSet();
  // The target is settled before out is overwritten and relabelled below, since its own code set
  // would be gone by then.
  if (target == NxCODESET_NONE) target = NxLanguageContext::GetDefaultCodeSet();
  if (target == NxCODESET_NONE) target = NxLanguageContext::GetNativeCodeSet();
  AssignText(out, FormatTyped(plain.c_str(), {TextArg::Text(text.c_str())}));
  // Every character of kind 1 lies below 0x80, so it needs no conversion between code sets.
  if (kind == 1) return out;
  // The label must be set before mapping, so that the conversion starts from the code set the
  // bytes are really in.
  out.SetCodeSetCode(NxCODESET_ISO8859_1);
  if (target != NxCODESET_ISO8859_1) out.MapToCodeSet(target);
  return out;
}

}  // namespace nx_typemgr
