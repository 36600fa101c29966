// The one printer and the one scanner of every date and time type, working
// on the nanosecond date-time layout, and the print and scan slots and
// class members built on them.
//
// Formats are the system's own directive language (see date_format.h).
// Both walks are bounded: the printed text holds at most 2,559 characters
// and one directive's text at most 511, every directive is formatted with a
// length limit, a format that ends inside a directive ends the walk, and the
// scanner never reads past the end of its text.
#include "typemgr/date_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inc/nxdatime.h"
#include "inc/nxodmgdate.h"
#include "inc/nxstring.h"
#include "typemgr/date_types.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

namespace {

// The printer tests this limit before a step and not after it, so the last directive may
// overshoot; Run cuts the result back once the walk is over.
constexpr size_t kMaxPrinted = 2559;
constexpr size_t kMaxDirective = 511;

// Built-in formats; the scan formats start out as copies of the print
// formats of the composite entries and cannot be changed from outside.
struct BuiltIns {
  const char* date = "%Y-%m-%d";
  const char* time = "%H:%M:%S";
  const char* dateTime = "%Y-%m-%dT%H:%M:%S";
  const char* dateTimeN = "%Y-%m-%dT%H:%M:%f";
  // One day, 2 hours, 3 minutes and 4 seconds come out as "1.02:03:04". On scanning, %J stops at
  // the dot, which the ordinary character then consumes.
  const char* timeSpan = "%J.%H:%M:%f";
};
constexpr BuiltIns kPrintFormats;
constexpr BuiltIns kScanFormats;

// Index plus one is the month number. The first three letters serve both as the short name that %b
// prints and as the key that Scanner::Name compares, so they must stay distinct within a table.
const char* const kMonthNames[12] = {"Januar", "Februar", "March",     "April",
                                     "May",    "June",    "July",      "August",
                                     "September", "October", "November", "December"};
// Indexed directly by the value of GetDayOfTheDate, so the order has to agree with the values of
// NxDaysOfTheWeek.
const char* const kWeekdayNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

// Both walks expand a built-in only one level deep: they keep a single resume position and drop a
// built-in letter met while one is already being expanded. The formats in BuiltIns must therefore
// not use %D, %O, %T, %V or %X themselves.
const char* BuiltIn(const BuiltIns& b, char letter) {
  switch (letter) {
    case 'D': return b.date;
    case 'O': return b.dateTime;
    case 'T': return b.time;
    case 'V': return b.timeSpan;
    case 'X': return b.dateTimeN;
    default: return nullptr;
  }
}

// Null is the combination of the smallest value in the year and the byte fields with zero
// nanoseconds; one differing field makes it an ordinary value. ScanDateFields stores exactly this
// combination for the null text, so null survives a round trip.
bool IsNull(const DateFields& f) {
  return f.year == -32768 && f.month == -128 && f.day == -128 && f.hour == -128 &&
         f.minutes == -128 && f.seconds == -128 && f.nsec == 0;
}

NxDaysOfTheWeek Weekday(const DateFields& f) {
  return NxDate(f.year, f.month, f.day).GetDayOfTheDate();
}

// The format must take exactly one int. Longer output is cut to 511 characters by snprintf, which
// still terminates the buffer.
std::string Printf(const char* format, int value) {
  char buffer[kMaxDirective + 1];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// --- printing ---

class Printer {
 public:
  Printer(const DateFields& f, const char* format) : f_(f) {
    if (std::strstr(format, "%p") != nullptr || std::strstr(format, "%P") != nullptr) {
      hasMarker_ = true;
      if (f.hour == 0) {
        hour12_ = 12;
      } else if (f.hour == 12) {
        hour12_ = 12;
        pm_ = true;
      } else if (f.hour > 12) {
        hour12_ = f.hour - 12;
        pm_ = true;
      } else {
        hour12_ = f.hour;
      }
    } else {
      hour12_ = f.hour > 12 ? f.hour - 12 : f.hour;
    }
  }

  std::string Run(const char* format) {
    const char* p = format;
    const char* resume = nullptr;  // where the outer format goes on after a built-in
    while (out_.size() < kMaxPrinted) {
      // The end of the text is either the end of a built-in, after which the outer format
      // continues where it left off, or the end of the whole format.
      if (*p == '\0') {
        if (resume == nullptr) break;
        p = resume;
        resume = nullptr;
        continue;
      }
      // Closes an optional group. If no field has been printed so far, the literals collected
      // since the group opened are dropped too. With "%?(H:)%?(M:)%S", 0:05:07 prints "05:07",
      // while 1:00:07 prints "01:00:07", since the zero minutes follow a printed hour. A ')' with
      // no open group is printed as an ordinary character.
      if (*p == ')' && groupStart_ != kNoGroup) {
        if (!produced_) out_.resize(groupStart_);
        groupStart_ = kNoGroup;
        ++p;
        continue;
      }
      if (*p != '%') {
        out_ += *p++;
        continue;
      }
      ++p;
      bool optional = false;
      if (*p == '?') {
        optional = true;
        ++p;
        // The directive letter follows the parenthesis directly, without a second '%', as in
        // "%?(H:)". The current length is remembered so that the group can be cut off again.
        if (*p == '(') {
          groupStart_ = out_.size();
          ++p;
        }
      }
      if (*p == '\0') break;  // a format ending inside a directive
      const char letter = *p++;
      const char* expansion = BuiltIn(kPrintFormats, letter);
      if (expansion != nullptr) {
        if (resume == nullptr) {
          resume = p;
          p = expansion;
        }
        continue;
      }
      Directive(letter, optional);
    }
    // Needed because a single field can push the text past the limit after the loop condition was
    // last tested.
    if (out_.size() > kMaxPrinted) out_.resize(kMaxPrinted);
    return out_;
  }

 private:
  static constexpr size_t kNoGroup = static_cast<size_t>(-1);

  // Adds one field's text. An optional zero field vanishes only while nothing has been printed
  // before it, so leading zero parts disappear but inner ones stay. A mandatory field counts as
  // printed even when it is zero. The wildcard test comes first, so an optional wildcard field
  // still prints its star.
  void Field(const std::string& text, bool wildcard, bool zero, bool optional) {
    if (wildcard) {
      out_ += '*';
      lastWildcard_ = true;
      return;
    }
    lastWildcard_ = false;
    if (optional && zero && !produced_) return;
    out_ += text.substr(0, kMaxDirective);
    produced_ = true;
  }

  // A fixed character: after a wildcard it is followed by "*".
  void Fixed(char c) {
    out_ += c;
    if (lastWildcard_) out_ += '*';
    lastWildcard_ = false;
  }

  void Directive(char letter, bool optional) {
    const int wild = NX_DATE_WILDCARD;
    switch (letter) {
      case '%':
        Fixed('%');
        break;
      case 'a':
      case 'A': {
        std::string name = kWeekdayNames[Weekday(f_)];
        if (letter == 'a') name.resize(3);
        Field(name, f_.day == wild, f_.day == 0, optional);
        break;
      }
      case 'b':
      case 'B': {
        std::string name;
        if (f_.month >= 1 && f_.month <= 12) {
          name = kMonthNames[f_.month - 1];
          if (letter == 'b') name.resize(3);
        } else {
          // A month outside 1 to 12 has no name and prints as a number of at least three digits,
          // 13 as "013". The scanner's %b reads such a three-character number back.
          name = Printf("%03.3d", f_.month);
        }
        Field(name, f_.month == wild, f_.month == 0, optional);
        break;
      }
      case 'd':
        Field(Printf("%02.2d", f_.day), f_.day == wild, f_.day == 0, optional);
        break;
      case 'e':
        Field(Printf("%2.2d", f_.day), f_.day == wild, f_.day == 0, optional);
        break;
      // Uses the shortest of four precisions that loses no nanoseconds. With 7 seconds, nsec 0
      // gives "07", 500000000 gives "07.500", 250000 gives "07.000250" and 1 gives "07.000000001".
      // The width includes the point, so the seconds keep two digits.
      case 'f': {
        int width = 12, precision = 9;
        if (f_.nsec == 0) {
          width = 2;
          precision = 0;
        } else if (f_.nsec % 1000000 == 0) {
          width = 6;
          precision = 3;
        } else if (f_.nsec % 1000 == 0) {
          width = 9;
          precision = 6;
        }
        char buffer[kMaxDirective + 1];
        std::snprintf(buffer, sizeof buffer, "%0*.*lf", width, precision,
                      f_.seconds + f_.nsec / 1e9);
        Field(buffer, f_.seconds == wild, f_.seconds == 0 && f_.nsec == 0, optional);
        break;
      }
      case 'H':
        Field(Printf("%02.2d", f_.hour), f_.hour == wild, f_.hour == 0, optional);
        break;
      case 'I':
        // The wildcard and zero tests look at the stored hour, not at the converted one. Midnight
        // thus counts as zero for an optional field even when it would print as 12.
        Field(Printf("%02.2d", hour12_), f_.hour == wild, f_.hour == 0, optional);
        break;
      // Folds the date part into one day count with 360-day years and 30-day months: 1 year, 2
      // months and 3 days give 360 + 60 + 3 = 423. It prints as a wildcard only when all three
      // parts are wildcards.
      case 'J': {
        const int total = f_.year * 360 + f_.month * 30 + f_.day;
        Field(Printf("%d", total), f_.year == wild && f_.month == wild && f_.day == wild,
              total == 0, optional);
        break;
      }
      case 'm':
        Field(Printf("%02.2d", f_.month), f_.month == wild, f_.month == 0, optional);
        break;
      case 'M':
        Field(Printf("%02.2d", f_.minutes), f_.minutes == wild, f_.minutes == 0, optional);
        break;
      case 'N':
        Field(Printf("%d", f_.nsec), f_.nsec == wild, f_.nsec == 0, optional);
        break;
      case 'p':
      case 'P': {
        // A marker right after a wildcard field has no known half of the day, so it prints a star
        // in place of am or pm.
        if (lastWildcard_) {
          out_ += '*';
          lastWildcard_ = false;
          break;
        }
        const char* marker = letter == 'p' ? (pm_ ? "pm" : "am") : (pm_ ? "PM" : "AM");
        Field(marker, false, f_.hour == 0, optional);
        break;
      }
      case 'S':
        Field(Printf("%02.2d", f_.seconds), f_.seconds == wild, f_.seconds == 0, optional);
        break;
      case 'y':
        Field(Printf("%02.2d", f_.year % 100), f_.year == wild, f_.year == 0, optional);
        break;
      case 'Y':
        Field(Printf("%04.4d", f_.year), f_.year == wild, f_.year == 0, optional);
        break;
      default:
        // An unknown letter is not an error; it prints as itself.
        Fixed(letter);
        break;
    }
  }

  const DateFields& f_;
  std::string out_;
  size_t groupStart_ = kNoGroup;
  // Covers the whole output and is never reset, which is what makes optional fields and groups
  // depend on everything printed before them. Literals do not set it.
  bool produced_ = false;
  bool lastWildcard_ = false;
  bool hasMarker_ = false;
  bool pm_ = false;
  int hour12_ = 0;
};

// --- scanning ---

class Scanner {
 public:
  // Keeps references only: the text and the fields must outlive the scanner.
  Scanner(const std::string& text, DateFields& f) : text_(text), f_(f) {}

  // True on success. The fields hold what was read in either case.
  bool Run(const char* format) {
    const char* p = format;
    const char* resume = nullptr;
    bool ok = true;
    for (;;) {
      while (IsSpace(*p)) ++p;
      // Spaces are skipped in the format and the text before each step, so "2024 - 01" scans with
      // "%Y-%m" and a space in a format demands none in the text.
      SkipTextSpace();
      if (*p == '\0') {
        if (resume == nullptr) break;
        if (lastStar_) StepBack();
        p = resume;
        resume = nullptr;
        continue;
      }
      // Group parentheses only matter for printing. Here a ')' consumes no text, whether or not a
      // group was opened.
      if (*p == ')') {
        ++p;
        continue;
      }
      if (*p != '%') {
        Ordinary(*p++);
        continue;
      }
      ++p;
      if (*p == '?') {
        ++p;
        if (*p == '(') ++p;
      }
      if (*p == '\0') break;  // a format ending inside a directive
      // Running out of text before a directive is the one way to fail. A directive that finds no
      // number leaves its field as it was and the scan goes on, and text left over after the
      // format is ignored.
      if (AtEnd()) {
        ok = false;
        break;
      }
      const char letter = *p++;
      const bool star = Peek() == '*';
      if (star) ++pos_;
      const char* expansion = BuiltIn(kScanFormats, letter);
      if (expansion != nullptr) {
        // The star belongs to the first directive of the expansion, so it is given back to be read
        // again there.
        if (star) StepBack();
        if (resume == nullptr) {
          resume = p;
          p = expansion;
        }
        continue;
      }
      Directive(letter, star);
      lastStar_ = star;
    }
    // Applied after the walk because the marker may come before or after the hour. 3 pm becomes
    // 15, 12 pm stays 12 and 12 am becomes 0. A wildcard hour of -1 and hours above 12 are left
    // alone.
    if (pm_ && f_.hour >= 0 && f_.hour <= 11) f_.hour = static_cast<i8>(f_.hour + 12);
    if (!pm_ && am_ && f_.hour == 12) f_.hour = 0;
    return ok;
  }

 private:
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void Skip(size_t n) { pos_ = std::min(text_.size(), pos_ + n); }
  void StepBack() {
    if (pos_ > 0) --pos_;
  }
  void SkipTextSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }

  // Any character that is not a digit is accepted in place of the expected one, so "2024/01/05"
  // scans with "%Y-%m-%d". A different digit is left for the next directive. Consuming the
  // separator here also keeps Integer from taking the '-' before "01" as a sign.
  void Ordinary(char c) {
    if (AtEnd()) return;
    const char t = text_[pos_];
    if (!IsDigit(t) || t == c) ++pos_;
  }

  // A decimal integer with an optional sign; nothing is consumed when no
  // digit follows.
  bool Integer(long long& value) {
    size_t i = pos_;
    bool negative = false;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
      negative = text_[i] == '-';
      ++i;
    }
    if (i >= text_.size() || !IsDigit(text_[i])) return false;
    long long v = 0;
    while (i < text_.size() && IsDigit(text_[i])) {
      // Stops growing once the value reaches 10^12, which rules out overflow. Further digits are
      // consumed but no longer change the value. The callers then narrow the result to the field's
      // type.
      if (v < 1000000000000LL) v = v * 10 + (text_[i] - '0');
      ++i;
    }
    pos_ = i;
    value = negative ? -v : v;
    return true;
  }

  // A star stores -1, whose bytes are all 0xFF, the pattern that the bounds code takes for a
  // wildcard. Without a star or a number, the field keeps its value.
  template <class T>
  void ReadField(T& field, bool star) {
    if (star) {
      field = static_cast<T>(-1);
      return;
    }
    long long v = 0;
    if (Integer(v)) field = static_cast<T>(v);
  }

  // The first name whose first three letters are the next three of the
  // text; consumes the longest common beginning. 0 when none matches.
  int Name(const char* const* names, int n) {
    // The position never passes the end of the text, so this subtraction cannot wrap around.
    if (text_.size() - pos_ < 3) return 0;
    for (int i = 0; i < n; ++i) {
      if (std::strncmp(names[i], text_.c_str() + pos_, 3) == 0) {
        size_t k = 0;
        // Short and full spellings both work: "Jun" consumes three characters, "June" four and
        // "Sept" four. The comparison is case-sensitive.
        while (names[i][k] != '\0' && pos_ + k < text_.size() && names[i][k] == text_[pos_ + k]) {
          ++k;
        }
        pos_ += k;
        return i + 1;
      }
    }
    return 0;
  }

  void Directive(char letter, bool star) {
    switch (letter) {
      case 'Y': case 'm': case 'd': case 'e': case 'H': case 'I': case 'M': case 'S':
        ReadNumberField(letter, star);
        break;
      case 'y': {
        if (star) {
          f_.year = -1;
          break;
        }
        long long v = 0;
        // Two-digit years split at 30: 30 becomes 2030 and 31 becomes 1931.
        if (Integer(v)) f_.year = static_cast<i16>(v <= 30 ? v + 2000 : v + 1900);
        break;
      }
      case 'b':
      case 'B': {
        if (star) {
          f_.month = -1;
          break;
        }
        const int month = Name(kMonthNames, 12);
        if (month != 0) {
          f_.month = static_cast<i8>(month);
        } else {
          // A month number of up to three digits in three characters.
          int v = 0, digits = 0;
          while (digits < 3 && pos_ + digits < text_.size() && IsDigit(text_[pos_ + digits])) {
            v = v * 10 + (text_[pos_ + digits] - '0');
            ++digits;
          }
          // Three characters are passed over whatever they held, matching the printer's
          // three-digit month. Without a leading digit, the month stays unchanged.
          if (digits > 0) f_.month = static_cast<i8>(v);
          Skip(3);
        }
        break;
      }
      case 'a':
      case 'A':
        // A weekday name only moves the position; it is not checked against the date.
        if (!star && Name(kWeekdayNames, 7) == 0) Skip(3);
        break;
      case 'J': {
        if (star) {
          f_.year = -1;
          f_.month = f_.day = -1;
          break;
        }
        long long n = 0;
        // Undoes the printer's day count: 423 gives year 1, month 2 and day 3. Division truncates
        // toward zero, so -35 gives month -1 and day -5, which add up to -35 again.
        if (Integer(n)) {
          f_.year = static_cast<i16>(n / 360);
          f_.month = static_cast<i8>((n % 360) / 30);
          f_.day = static_cast<i8>((n % 360) % 30);
        }
        break;
      }
      case 'N':
        ReadField(f_.nsec, star);
        break;
      case 'f': {
        if (star) {
          f_.seconds = -1;
          f_.nsec = -1;
          break;
        }
        // Only digits, points and signs are collected, so strtod never sees an exponent, a
        // hexadecimal number or the name of an infinity. It may take less than was collected: of
        // "7.5.3" it takes "7.5", yet the whole run is consumed.
        size_t end = pos_;
        while (end < text_.size() && (IsDigit(text_[end]) || text_[end] == '.' ||
                                      text_[end] == '-' || text_[end] == '+')) {
          ++end;
        }
        const std::string number = text_.substr(pos_, end - pos_);
        pos_ = end;
        char* parsed = nullptr;
        const double d = std::strtod(number.c_str(), &parsed);
        // The limit keeps the whole part small enough to add up digit by digit. A number beyond it
        // is consumed but leaves the fields alone. An empty run parses as 0 and sets both fields
        // to 0.
        if (std::isfinite(d) && std::fabs(d) < 1e9) {
          SetSecondsAndFraction(number.c_str(), parsed);
        }
        break;
      }
      case 'p':
      case 'P': {
        if (star) break;
        const char c = Peek();
        if (c == 'P' || c == 'p') pm_ = true;
        if (c == 'A' || c == 'a') am_ = true;
        // Two characters are passed over even when the first is neither A nor P; no flag is set
        // then, and the hour stays as read.
        Skip(2);
        break;
      }
      case '%':
        if (!star) Skip(1);
        break;
      default:
        Skip(1);
        break;
    }
  }

  // The seconds and nanoseconds of the number text [begin, end) that the
  // floating-point reader took: sign, digits, and a fraction of which the
  // first nine digits are the nanoseconds, read exactly (a fraction scaled
  // in floating point lands one below for texts such as ".123"). The
  // nanoseconds carry the number's sign.
  void SetSecondsAndFraction(const char* begin, const char* end) {
    const char* p = begin;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    long long whole = 0;
    for (; p < end && IsDigit(*p); ++p) whole = whole * 10 + (*p - '0');
    long long nanos = 0;
    int digits = 0;
    if (p < end && *p == '.') {
      for (++p; p < end && IsDigit(*p); ++p) {
        if (digits < 9) {
          nanos = nanos * 10 + (*p - '0');
          ++digits;
        }
      }
    }
    // Scales a short fraction up to nanoseconds: ".123" gives 123 after three digits and 123000000
    // after six more steps.
    for (; digits < 9; ++digits) nanos *= 10;
    f_.seconds = static_cast<i8>(negative ? -whole : whole);
    // Carrying the sign here keeps it when the whole part is zero: "-0.5" gives 0 seconds and
    // -500000000 nanoseconds.
    f_.nsec = static_cast<i32>(negative ? -nanos : nanos);
  }

  void ReadNumberField(char letter, bool star) {
    switch (letter) {
      case 'Y': ReadField(f_.year, star); break;
      case 'm': ReadField(f_.month, star); break;
      case 'd': case 'e': ReadField(f_.day, star); break;
      case 'H': case 'I': ReadField(f_.hour, star); break;
      case 'M': ReadField(f_.minutes, star); break;
      // Directive passes only eight letters to this method, so what remains here is 'S'.
      default: ReadField(f_.seconds, star); break;
    }
  }

  const std::string& text_;
  DateFields& f_;
  size_t pos_ = 0;
  bool lastStar_ = false;
  bool pm_ = false;
  bool am_ = false;
};

// The layout behind the NxDateTime_ members, and through them those of NxDateTimeN and NxTimeSpan.
const DateCodec& WorkingCodec() { return kNxDateTimeNCodec; }

DateFields FromMemory(const void* value) {
  return WorkingCodec().ReadMemory(static_cast<const u8*>(value));
}

void ToMemory(void* value, const DateFields& f) {
  WorkingCodec().WriteMemory(static_cast<u8*>(value), f);
}

}  // namespace

// A null value prints the null text whatever the format says. A null format counts as empty, so it
// yields empty text; callers that want a default have to supply it.
NxString& PrintDateFields(NxString& out, const DateFields& f, const char* format) {
  if (IsNull(f)) return out = NullPrintString();
  if (format == nullptr) format = "";
  return AssignText(out, Printer(f, format).Run(format));
}

bool ScanDateFields(DateFields& f, NxString& in, const char* format) {
  const std::string text = ScanText(in);
  // Text that begins with the null text gives a null value and succeeds without looking at the
  // format or at what follows.
  if (BeginsWithNullPrintString(in)) {
    f = DateFields{-32768, -128, -128, -128, -128, -128, 0};
    return true;
  }
  // Resets the fields first, so those the format does not mention hold the defaults of DateFields
  // and not the caller's old values.
  f = DateFields{};
  return Scanner(text, f).Run(format != nullptr ? format : "");
}

NxString& NxDateTime_PrintToNxString(NxString& out, const void* value, const char* format,
                                      u32 /*count*/) {
  return PrintDateFields(out, FromMemory(value), format);
}

void* NxDateTime_ScanFromNxString(void* value, NxString& text, const char* format,
                                  u32 /*count*/) {
  if (value == nullptr) return nullptr;
  DateFields f;
  const bool ok = ScanDateFields(f, text, format);
  // Written even when the scan failed: a null result does not mean that the value is unchanged.
  ToMemory(value, f);
  return ok ? value : nullptr;
}

// The wrappers convert between their type's parts and the working layout.
namespace {

template <class T>
NxString& PrintPart(NxString& out, const void* value, const char* format, const DateCodec& c) {
  // The type itself decides whether it is null, so the answer does not depend on what the codec
  // puts into fields the type does not store.
  if (static_cast<const T*>(value)->IsNullValue()) return out = NullPrintString();
  return PrintDateFields(out, c.ReadMemory(static_cast<const u8*>(value)), format);
}

void* ScanPart(void* value, NxString& text, const char* format, const DateCodec& c) {
  if (value == nullptr) return nullptr;
  DateFields f;
  const bool ok = ScanDateFields(f, text, format);
  // As in NxDateTime_ScanFromNxString, the value is overwritten before success is reported.
  c.WriteMemory(static_cast<u8*>(value), f);
  return ok ? value : nullptr;
}

}  // namespace

NxString& NxDatePrintToNxString(NxString& out, const void* v, const char* format, u32) {
  return PrintPart<NxDate>(out, v, format, kNxDateCodec);
}
void* NxDateScanFromNxString(void* v, NxString& text, const char* format, u32) {
  return ScanPart(v, text, format, kNxDateCodec);
}
NxString& NxTimePrintToNxString(NxString& out, const void* v, const char* format, u32) {
  return PrintPart<NxTime>(out, v, format, kNxTimeCodec);
}
void* NxTimeScanFromNxString(void* v, NxString& text, const char* format, u32) {
  return ScanPart(v, text, format, kNxTimeCodec);
}
NxString& NxDateTimePrintToNxString(NxString& out, const void* v, const char* format, u32) {
  return PrintPart<NxDateTime>(out, v, format, kNxDateTimeCodec);
}
void* NxDateTimeScanFromNxString(void* v, NxString& text, const char* format, u32) {
  return ScanPart(v, text, format, kNxDateTimeCodec);
}

// --- ODMG layouts ---

namespace {

// Fills in a fixed date of year 0, month 1, day 1, since a time has none. The timestamp printer
// replaces it with its own date.
DateFields OdmgTimeFields(const d_Time& t) {
  DateFields f;
  f.year = 0;
  f.month = 1;
  f.day = 1;
  f.hour = static_cast<i8>(t.hour());
  f.minutes = static_cast<i8>(t.minute());
  // A stored time may hold any float; its integer part is taken in range.
  f.seconds = static_cast<i8>(ToInteger(t.second()));
  return f;
}

d_Time TimeOf(const DateFields& f) {
  return d_Time(NxTime(f.hour, f.minutes, f.seconds));
}

// Copies bytes instead of casting the pointer, so the value need not be aligned. The init argument
// only provides an object to copy over; its contents are fully replaced.
template <class T>
T FromBytes(const void* p, T init) {
  std::memcpy(static_cast<void*>(&init), p, sizeof(T));
  return init;
}

template <class T>
void ToBytes(void* p, const T& v) {
  std::memcpy(p, static_cast<const void*>(&v), sizeof(T));
}

}  // namespace

NxString& d_DatePrintToNxString(NxString& out, const void* v, const char* format, u32) {
  const d_Date d = FromBytes(v, d_Date(0, 0, 0));
  DateFields f;
  f.year = d.year();
  f.month = static_cast<i8>(d.month());
  f.day = static_cast<i8>(d.day());
  return PrintDateFields(out, f, format);
}

void* d_DateScanFromNxString(void* v, NxString& text, const char* format, u32) {
  if (v == nullptr) return nullptr;
  DateFields f;
  const bool ok = ScanDateFields(f, text, format);
  // The casts turn a wildcard of -1 into 0xFF, the byte that d_DateEvalAndBound tests for in month
  // and day.
  ToBytes(v, d_Date(f.year, static_cast<u8>(f.month), static_cast<u8>(f.day)));
  return ok ? v : nullptr;
}

NxString& d_TimePrintToNxString(NxString& out, const void* v, const char* format, u32) {
  return PrintDateFields(out, OdmgTimeFields(FromBytes(v, d_Time(0, 0, 0.0f))), format);
}

void* d_TimeScanFromNxString(void* v, NxString& text, const char* format, u32) {
  if (v == nullptr) return nullptr;
  DateFields f;
  const bool ok = ScanDateFields(f, text, format);
  ToBytes(v, TimeOf(f));
  return ok ? v : nullptr;
}

NxString& d_TimestampPrintToNxString(NxString& out, const void* v, const char* format, u32) {
  const d_Timestamp ts = FromBytes(v, d_Timestamp(d_Date(0, 0, 0), d_Time(0, 0, 0.0f)));
  // The time comes first because OdmgTimeFields sets a date of its own, which the next three lines
  // overwrite.
  DateFields f = OdmgTimeFields(ts.time());
  f.year = ts.date().year();
  f.month = static_cast<i8>(ts.date().month());
  f.day = static_cast<i8>(ts.date().day());
  return PrintDateFields(out, f, format);
}

void* d_TimestampScanFromNxString(void* v, NxString& text, const char* format, u32) {
  if (v == nullptr) return nullptr;
  DateFields f;
  const bool ok = ScanDateFields(f, text, format);
  ToBytes(v, d_Timestamp(d_Date(f.year, static_cast<u8>(f.month), static_cast<u8>(f.day)),
                         TimeOf(f)));
  return ok ? v : nullptr;
}

NxString& d_IntervalPrintToNxString(NxString& out, const void* v, const char* format, u32) {
  // A stored interval may hold any float (a NaN, an infinity, more seconds
  // than 64 bits count): the integer parts are taken in range.
  const float seconds = FromBytes(v, d_Interval()).seconds();
  const i64 whole = ToInteger(seconds);
  // A NaN or an infinity gets a fraction of 0, which keeps the seconds computed below finite.
  const double fraction =
      std::isfinite(seconds) ? static_cast<double>(seconds) - static_cast<double>(whole) : 0.0;
  DateFields f;
  f.year = 0;
  f.month = 1;
  // Splits the seconds into parts: 93784 gives 1 day, 2 hours, 3 minutes and 4 seconds. The
  // remainders keep the sign, so -90 gives -1 minute and -30 seconds.
  f.day = static_cast<i8>(ToInteger(seconds / 86400.0f));
  f.hour = static_cast<i8>(whole % 86400 / 3600);
  f.minutes = static_cast<i8>(whole % 3600 / 60);
  f.seconds = static_cast<i8>(ToInteger(static_cast<double>(whole % 60) + fraction));
  return PrintDateFields(out, f, format);
}

void* d_IntervalScanFromNxString(void* v, NxString& text, const char* format, u32) {
  if (v == nullptr) return nullptr;
  DateFields f;
  const bool ok = ScanDateFields(f, text, format);
  // The interval is built from days, hours, minutes and whole seconds; year, month and nanoseconds
  // are not passed on.
  ToBytes(v, d_Interval(f.day, f.hour, f.minutes, static_cast<float>(f.seconds)));
  return ok ? v : nullptr;
}

}  // namespace nx_typemgr

// --- class members ---

using namespace nx_typemgr;

// The default has to be chosen here, because further down a null format means an empty one. The
// same holds for the other members that replace a null format.
NxString& NxDate::PrintToNxString(NxString& out, const char* format) const {
  return NxDatePrintToNxString(out, this, format != nullptr ? format : "%Y-%m-%d", 1);
}
NxDate* NxDate::ScanFromNxString(NxString& in, const char* format) {
  return static_cast<NxDate*>(
      NxDateScanFromNxString(this, in, format != nullptr ? format : "%Y-%m-%d", 1));
}
NxString& NxTime::PrintToNxString(NxString& out, const char* format) const {
  return NxTimePrintToNxString(out, this, format != nullptr ? format : "%H:%M:%S", 1);
}
NxTime* NxTime::ScanFromNxString(NxString& in, const char* format) {
  return static_cast<NxTime*>(
      NxTimeScanFromNxString(this, in, format != nullptr ? format : "%H:%M:%S", 1));
}
NxString& NxDateTime::PrintToNxString(NxString& out, const char* format) const {
  return NxDateTimePrintToNxString(out, this, format != nullptr ? format : "%Y-%m-%dT%H:%M:%S",
                                   1);
}
NxDateTime* NxDateTime::ScanFromNxString(NxString& in, const char* format) {
  return static_cast<NxDateTime*>(NxDateTimeScanFromNxString(
      this, in, format != nullptr ? format : "%Y-%m-%dT%H:%M:%S", 1));
}
// Passes the format on unchanged, so a null one prints empty text for any value that is not null.
// The derived types supply their own default first.
NxString& NxDateTime_::PrintToNxString(NxString& out, const char* format) const {
  return NxDateTime_PrintToNxString(out, this, format, 1);
}
NxDateTime_* NxDateTime_::ScanFromNxString(NxString& in, const char* format) {
  return static_cast<NxDateTime_*>(NxDateTime_ScanFromNxString(this, in, format, 1));
}
NxString& NxDateTimeN::PrintToNxString(NxString& out, const char* format) const {
  // The qualified call reaches the base member; an unqualified one would call this member again.
  // %X expands to the built-in format with fractional seconds.
  return NxDateTime_::PrintToNxString(out, format != nullptr ? format : "%X");
}
NxDateTimeN* NxDateTimeN::ScanFromNxString(NxString& in, const char* format) {
  return static_cast<NxDateTimeN*>(
      NxDateTime_::ScanFromNxString(in, format != nullptr ? format : "%X"));
}
NxString& NxTimeSpan::PrintToNxString(NxString& out, const char* format) const {
  return NxDateTime_::PrintToNxString(out, format != nullptr ? format : "%V");
}
NxTimeSpan* NxTimeSpan::ScanFromNxString(NxString& in, const char* format) {
  // A failed scan returns null from the base member, and the cast keeps it null.
  return static_cast<NxTimeSpan*>(
      NxDateTime_::ScanFromNxString(in, format != nullptr ? format : "%V"));
}
