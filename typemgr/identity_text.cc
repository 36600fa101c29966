// Printing, scanning and string conversion of NxObjId, NxClassId and NxRef
// (with the class operations of NxLocalRef), and of seals.
#include <cctype>
#include <cstring>
#include <string>

#include "inc/nxint64.h"
#include "inc/nxobjid.h"
#include "inc/nxseal.h"
#include "inc/nxstring.h"
#include "typemgr/identity_types.h"
#include "typemgr/seal_type.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

namespace {

// Identity values are printed and scanned through one common record, Parts, under a small
// printf-like format. Printing copies a value into Parts and walks the format; scanning walks
// format and text together, fills Parts and builds the value from it. Kind decides which
// directives exist and which part each one means. The type-table functions add the null text and
// the default formats, and the conversion records and class operations of the identity types call
// them. Seals take a separate path through a 64-bit integer.
enum class Kind { kObjId, kClassId, kRef };

// Every part an identity value can print or read, 0 where not read.
struct Parts {
  // The field widths must agree with IsWide(), which decides how many bits of a scanned number are
  // kept.
  u32 B = 0;
  u32 L = 0;
  u16 H = 0;
  u16 D = 0;
  u16 classNumber = 0;
  u16 version = 0;
};

// kNone stands for a directive that selects nothing: Get() gives 0 for it and Set() drops the
// number.
enum class Part { kNone, kB, kL, kH, kD, kClassNumber, kVersion };

bool IsWide(Part p) { return p == Part::kB || p == Part::kL; }

u32 Get(const Parts& v, Part p) {
  switch (p) {
    case Part::kB: return v.B;
    case Part::kL: return v.L;
    case Part::kH: return v.H;
    case Part::kD: return v.D;
    case Part::kClassNumber: return v.classNumber;
    case Part::kVersion: return v.version;
    default: return 0;
  }
}

void Set(Parts& v, Part p, u32 x) {
  switch (p) {
    case Part::kB: v.B = x; break;
    case Part::kL: v.L = x; break;
    // The 16-bit parts keep the low 16 bits of x.
    case Part::kH: v.H = static_cast<u16>(x); break;
    case Part::kD: v.D = static_cast<u16>(x); break;
    case Part::kClassNumber: v.classNumber = static_cast<u16>(x); break;
    case Part::kVersion: v.version = static_cast<u16>(x); break;
    default: break;
  }
}

// The part a directive letter names for a kind, kNone for another letter.
Part LetterPart(Kind kind, char c) {
  // Letters are case-sensitive: lower-case h and l are count directives and are tested before this
  // function is called.
  switch (c) {
    case 'B': return kind != Kind::kClassId ? Part::kB : Part::kNone;
    case 'L': return kind != Kind::kClassId ? Part::kL : Part::kNone;
    case 'H': return kind != Kind::kClassId ? Part::kH : Part::kNone;
    case 'C': return kind != Kind::kObjId ? Part::kClassNumber : Part::kNone;
    case 'V': return kind != Kind::kObjId ? Part::kVersion : Part::kNone;
    case 'D': return kind == Kind::kRef ? Part::kD : Part::kNone;
    default: return Part::kNone;
  }
}

// %h and %l (with one more character, as in "%hu") are numeric directives
// whose part the running count of such directives selects; class ids know
// no %l.
bool IsCountDirective(Kind kind, char c) {
  return c == 'h' || (c == 'l' && kind != Kind::kClassId);
}

// The count runs over h and l together, so a directive has to stand at its expected place. Object
// ids expect H, L, B, as in "%hu %lu %lu"; references expect D, H, L, B and then the class number.
// The version of a reference has no place in this order and is reached by %V alone.
Part CountPart(Kind kind, char c, int count) {
  switch (kind) {
    case Kind::kObjId:
      // An l directive at count 0 selects nothing for an object id, so it prints 0 and a number
      // scanned for it is dropped.
      if (c == 'h') return count == 0 ? Part::kH : Part::kNone;
      return count == 1 ? Part::kL : (count == 2 ? Part::kB : Part::kNone);
    case Kind::kClassId:
      return count == 0 ? Part::kClassNumber : (count == 1 ? Part::kVersion : Part::kNone);
    default:
      if (c == 'h') {
        if (count == 0) return Part::kD;
        if (count == 1) return Part::kH;
        return count == 4 ? Part::kClassNumber : Part::kNone;
      }
      return count == 2 ? Part::kL : (count == 3 ? Part::kB : Part::kNone);
  }
}

// With H 2, L 5 and B 7, the format "(%H-%L#%B)" gives "(2-5#7)".
std::string PrintParts(Kind kind, const Parts& v, const char* format) {
  std::string text;
  int count = 0;
  for (const char* f = format; *f != 0;) {
    if (*f != '%') {
      text.push_back(*f++);
      continue;
    }
    const char c = f[1];
    if (c == 0) break;  // a '%' at the very end ends the output
    f += 2;
    if (IsCountDirective(kind, c)) {
      // The count advances even when the directive selects no part, so later directives keep their
      // places.
      text += std::to_string(Get(v, CountPart(kind, c, count++)));
      // The test keeps f on the terminator when the format ends right after "%h" or "%l".
      if (*f != 0) ++f;  // the conversion letter after h or l
      continue;
    }
    const Part p = LetterPart(kind, c);
    if (p != Part::kNone) {
      text += std::to_string(Get(v, p));
    } else {
      // For a class id "%lu" comes here: the l is copied, and the u follows as ordinary text.
      text.push_back(c);  // "%%" and letters that name no part
    }
  }
  return text;
}

// An unsigned decimal number at pos as "%u" (wide) or "%hu" reads it:
// white space skipped, an optional sign, the digits (held at the largest
// value on overflow), the result cut to 32 or 16 bits. False, with pos
// unchanged, when no digit follows.
bool ReadNumber(const std::string& t, size_t& pos, bool wide, u32& value) {
  // Work is done on a copy of pos, so a failed read leaves the caller's position alone.
  size_t i = pos;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  u64 v = 0;
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
    const u64 digit = static_cast<u64>(t[i] - '0');
    // The limit is tested before multiplying, so v cannot wrap. Once at the largest value, v stays
    // there for all further digits.
    v = v > (~u64{0} - digit) / 10 ? ~u64{0} : v * 10 + digit;
  }
  // Negation is modulo 2 to the 64th, so "-1" reads as 4294967295 when wide and as 65535
  // otherwise.
  if (negative) v = 0 - v;
  // Cutting keeps the low bits: 65537 read for a 16-bit part gives 1.
  value = wide ? static_cast<u32>(v) : static_cast<u16>(v);
  pos = i;
  return true;
}

bool IsDigitAt(const std::string& t, size_t pos) {
  return pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]));
}

// Scanning reports no errors. It stops when the format or the text runs out, and parts not reached
// stay 0, so a short text gives a partly filled value.
Parts ScanParts(Kind kind, const std::string& t, const char* format) {
  Parts v;
  int count = 0;
  size_t pos = 0;
  const char* f = format;
  while (*f != 0 && pos < t.size()) {
    if (kind == Kind::kRef) {
      // References pass over white space and opening parentheses on both sides.
      while (*f != 0 && (std::isspace(static_cast<unsigned char>(*f)) || *f == '(')) ++f;
      while (pos < t.size() && (std::isspace(static_cast<unsigned char>(t[pos])) || t[pos] == '(')) {
        ++pos;
      }
      // Skipping may have used up either side, and the code below reads *f and t[pos] without
      // testing again.
      if (*f == 0 || pos >= t.size()) break;
    }
    if (*f == '%') {
      const char c = f[1];
      if (c == 0) break;
      f += 2;
      if (IsCountDirective(kind, c)) {
        const Part p = CountPart(kind, c, count++);
        if (*f != 0) ++f;
        u32 x = 0;
        // A directive without a part still consumes its number, read wide, so the next directive
        // starts behind it.
        const bool read = ReadNumber(t, pos, p == Part::kNone || IsWide(p), x);
        // A count directive that finds no number sets its part to 0, while a letter directive
        // leaves what an earlier directive stored.
        Set(v, p, read ? x : 0);
      } else if (const Part p = LetterPart(kind, c); p != Part::kNone) {
        u32 x = 0;
        if (ReadNumber(t, pos, IsWide(p), x)) Set(v, p, x);
      } else {
        // The format moves two characters and the text one, without comparing them.
        ++pos;  // "%%" and letters that name no part pass over one character
        continue;
      }
      while (IsDigitAt(t, pos)) ++pos;
      continue;
    }
    // For object ids a literal that meets a different digit is dropped and the digit is kept for
    // the next directive. With "(%H-%L#%B)", "2-5" drops the parenthesis and reads H 2 and L 5.
    // "17" has no '-', so the format jumps behind its own '-' and 17 goes to L, with H left at 0.
    const char literal = *f++;
    if (kind != Kind::kObjId) {
      ++pos;  // a literal passes over one character, whatever it is
    } else if (t[pos] == literal || !IsDigitAt(t, pos)) {
      ++pos;
    } else if (const char* minus = std::strchr(f, '-');
               minus != nullptr && t.find('-', pos) == std::string::npos) {
      // A number where the format expects a literal: the text holds no
      // high part, so "17" and "2-5" both read with "(%H-%L#%B)".
      f = minus + 1;
    }
  }
  return v;
}

// Parts that an object id does not have stay 0; the NxRef overload builds on this one and adds the
// rest.
Parts PartsOf(const NxObjId& id) {
  Parts p;
  p.B = id.B;
  p.L = id.L;
  p.H = id.H;
  return p;
}

Parts PartsOf(const NxClassId& id) {
  Parts p;
  p.classNumber = id.classNumber;
  p.version = id.version;
  return p;
}

Parts PartsOf(const NxRef& r) {
  Parts p = PartsOf(r.oid);
  p.D = r.D;
  p.classNumber = r.clid.classNumber;
  p.version = r.clid.version;
  return p;
}

NxObjId ObjIdOf(const Parts& p) {
  NxObjId id;
  id.B = p.B;
  id.L = p.L;
  id.H = p.H;
  return id;
}

NxString& PrintText(NxString& out, Kind kind, bool isNull, const Parts& parts,
                    const char* format) {
  // A null value prints the fixed null text whatever the format is. The scan functions look for
  // that text before they use a format.
  if (isNull) return out = NullPrintString();
  return AssignText(out, PrintParts(kind, parts, format));
}

}  // namespace

// ---- type-table print and scan

NxString& ObjIdPrintToString(NxString& out, const void* values, const char* format, u32) {
  // Without a value, out is returned as it came in. The unnamed last parameter is the count, which
  // is ignored: one value is printed.
  if (values == nullptr) return out;
  const NxObjId& id = *static_cast<const NxObjId*>(values);
  return PrintText(out, Kind::kObjId, id.IsNull(), PartsOf(id),
                   format != nullptr ? format : pNxObjIdFmt);
}

NxString& ClassIdPrintToString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  const NxClassId& id = *static_cast<const NxClassId*>(values);
  return PrintText(out, Kind::kClassId, id.IsNull(), PartsOf(id),
                   format != nullptr ? format : pNxClassIdFmt);
}

// The default here is kRefTablePrintFormat, whereas RefScanFromString and the class operations of
// NxRef default to pNxRefFmt. Pass a format where the printed text has to be scanned again.
NxString& RefPrintToString(NxString& out, const void* values, const char* format, u32) {
  if (values == nullptr) return out;
  const NxRef& r = *static_cast<const NxRef*>(values);
  return PrintText(out, Kind::kRef, r.IsNull(), PartsOf(r),
                   format != nullptr ? format : kRefTablePrintFormat);
}

void* ObjIdScanFromString(void* values, NxString& in, const char* format, u32) {
  if (values == nullptr) return values;
  NxObjId& id = *static_cast<NxObjId*>(values);
  // This test must come before scanning, which would take the null text for ordinary characters
  // and give an id of whatever digits it found.
  if (BeginsWithNullPrintString(in)) {
    id.SetNull();
    return values;
  }
  // The id is replaced as a whole, so parts missing in the text become 0 and do not keep their old
  // value.
  id = ObjIdOf(ScanParts(Kind::kObjId, ScanText(in), format != nullptr ? format : pNxObjIdFmt));
  return values;
}

void* ClassIdScanFromString(void* values, NxString& in, const char* format, u32) {
  if (values == nullptr) return values;
  NxClassId& id = *static_cast<NxClassId*>(values);
  if (BeginsWithNullPrintString(in)) {
    id.SetNull();
    return values;
  }
  const Parts p =
      ScanParts(Kind::kClassId, ScanText(in), format != nullptr ? format : pNxClassIdFmt);
  // As with object ids, a class number or version that the text lacks becomes 0.
  id = NxClassId(p.classNumber, p.version);
  return values;
}

void* RefScanFromString(void* values, NxString& in, const char* format, u32) {
  if (values == nullptr) return values;
  NxRef& r = *static_cast<NxRef*>(values);
  if (BeginsWithNullPrintString(in)) {
    r.oid.SetNull();  // the database part and class stay
    return values;
  }
  const Parts p = ScanParts(Kind::kRef, ScanText(in), format != nullptr ? format : pNxRefFmt);
  // For a text that is not null, the object id, D and the class are all overwritten, also where
  // the text gave no number for them.
  r.oid = ObjIdOf(p);
  r.D = p.D;
  r.clid = NxClassId(p.classNumber, p.version);
  return values;
}

// ---- conversion records

namespace {

// Conversion records of the identity type T: null values give null strings
// and back, the others print and scan in the type's conversion format.
template <class T>
NxTypeConvertData* ConvertIdsTo(const void* values, u32 n, NxTypeIsNullFunc isNull,
                                NxTypePrintFunc print, const char* format) {
  const T* ids = static_cast<const T*>(values);
  return ConvertEachTo(n, [=](NxString& s, u32 i) {
    // Nulls are caught here because print would turn them into the visible null text instead of a
    // null string.
    if (isNull(&ids[i])) {
      s.SetNullValue();
    } else {
      print(s, &ids[i], format, 1);
    }
  });
}

// create supplies the values, and each element is then set to null before its string is looked at.
// An element whose string is missing therefore ends up null.
template <class T>
void* ConvertIdsFrom(NxTypeConvertData* record, u32 n, NxTypeCreateFunc create,
                     NxTypeSetNullFunc setNull, NxTypeScanFunc scan, const char* format) {
  return ConvertEachFrom(record, n, create, [=](void* v, u32 i, const NxString* s) {
    T* id = static_cast<T*>(v) + i;
    setNull(id);
    if (s != nullptr) {
      // scan takes a string it may modify, while the record's string is const, so a copy is
      // scanned.
      NxString text(*s);
      scan(id, text, format, 1);
    }
  });
}

}  // namespace

NxTypeConvertData* ObjIdConvertToNxString(const void* values, u32 n) {
  // The format must be the one ObjIdConvertFromNxString scans with, or stored strings no longer
  // read back as the same id. The class id and reference pairs follow the same rule.
  return ConvertIdsTo<NxObjId>(values, n, &ObjIdIsNull, &ObjIdPrintToString, pNxObjIdFmtConvert);
}

void* ObjIdConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertIdsFrom<NxObjId>(record, n, ObjIdCreate, &ObjIdSetNull, &ObjIdScanFromString,
                                 pNxObjIdFmtConvert);
}

NxTypeConvertData* ClassIdConvertToNxString(const void* values, u32 n) {
  return ConvertIdsTo<NxClassId>(values, n, &ClassIdIsNull, &ClassIdPrintToString,
                                 pNxClassIdFmtConvert);
}

void* ClassIdConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertIdsFrom<NxClassId>(record, n, ClassIdCreate, &ClassIdSetNull,
                                   &ClassIdScanFromString, pNxClassIdFmtConvert);
}

// A null reference's string gives a null object id; the database part and
// class stay as created.
NxTypeConvertData* RefConvertToNxString(const void* values, u32 n) {
  return ConvertIdsTo<NxRef>(values, n, &RefIsNull, &RefPrintToString, pNxRefFmtConvert);
}

void* RefConvertFromNxString(NxTypeConvertData* record, u32 n) {
  // RefSetNull and the null branch of the scan work on the values RefCreate made, so what create
  // puts into the other fields shows through for null strings.
  return ConvertIdsFrom<NxRef>(record, n, RefCreate, &RefSetNull, &RefScanFromString,
                               pNxRefFmtConvert);
}

// ---- seals

NxString& SealPrintToString(NxString& out, const void* values, const char*, u32) {
  if (values == nullptr) return out;
  return static_cast<const NxSeal*>(values)->PrintToNxString(out);
}

void* SealScanFromString(void* values, NxString& in, const char*, u32) {
  if (values == nullptr) return values;
  static_cast<NxSeal*>(values)->ScanFromNxString(NxString(ScanText(in).c_str()));
  return values;
}

NxTypeConvertData* SealConvertToNxString(const void* values, u32 n) {
  const NxSeal* seals = static_cast<const NxSeal*>(values);
  // There is no null case here, unlike for the ids: each seal gives the text of its number.
  return ConvertEachTo(n, [seals](NxString& s, u32 i) { seals[i].PrintToNxString(s); });
}

void* SealConvertFromNxString(NxTypeConvertData* record, u32 n) {
  return ConvertEachFrom(record, n, SealCreate, [](void* v, u32 i, const NxString* s) {
    NxSeal& seal = static_cast<NxSeal*>(v)[i];
    // The reset gives elements without a string the default seal, whatever SealCreate left in
    // them.
    seal = NxSeal();
    if (s != nullptr) seal.ScanFromNxString(*s);
  });
}

}  // namespace nx_typemgr

using namespace nx_typemgr;

// ---- class operations

NxString& NxObjId::PrintToNxString(NxString& out, const char* format) const {
  return ObjIdPrintToString(out, this, format != nullptr ? format : pNxObjIdFmt, 1);
}

NxObjId& NxObjId::ScanFromNxString(const NxString& in, const char* format) {
  // The type-table function takes a non-const string, so the caller's input is copied first. The
  // other scan operations below do the same.
  NxString text(in);
  ObjIdScanFromString(this, text, format != nullptr ? format : pNxObjIdFmt, 1);
  return *this;
}

NxString& NxClassId::PrintToNxString(NxString& out, const char* format) const {
  return ClassIdPrintToString(out, this, format != nullptr ? format : pNxClassIdFmt, 1);
}

NxClassId& NxClassId::ScanFromNxString(const NxString& in, const char* format) {
  NxString text(in);
  ClassIdScanFromString(this, text, format != nullptr ? format : pNxClassIdFmt, 1);
  return *this;
}

NxString& NxRef::PrintToNxString(NxString& out, const char* format) const {
  // pNxRefFmt is passed explicitly, because a null format would make RefPrintToString use its
  // table format instead.
  return RefPrintToString(out, this, format != nullptr ? format : pNxRefFmt, 1);
}

NxRef& NxRef::ScanFromNxString(const NxString& in, const char* format) {
  NxString text(in);
  RefScanFromString(this, text, format != nullptr ? format : pNxRefFmt, 1);
  return *this;
}

NxString& NxLocalRef::PrintToNxString(NxString& out, const char* format) const {
  // The print function reads a full NxRef, so the local reference is first assigned to one. A
  // caller's format may name any part of a reference, including those taken from r's initial
  // values.
  NxRef r;
  r = *this;
  return RefPrintToString(out, &r, format != nullptr ? format : pNxLocalRefFmt, 1);
}

NxLocalRef& NxLocalRef::ScanFromNxString(const NxString& in, const char* format) {
  // The text is scanned into a full reference and then assigned. For the null text the scan sets
  // just the object id to null, so the other fields reach the assignment as 0.
  NxRef r;  // every field starts at 0
  NxString text(in);
  RefScanFromString(&r, text, format != nullptr ? format : pNxLocalRefFmt, 1);
  *this = r;
  return *this;
}

NxString& NxSeal::PrintToNxString(NxString& out) const {
  NxInt64 v;
  ConvertTo(v);
  // The seal is printed as one 64-bit integer in sealFmt, the format ScanFromNxString reads, so
  // the two must stay in step.
  return v.PrintToNxString(out, sealFmt);
}

NxSeal& NxSeal::ScanFromNxString(const NxString& in) {
  *this = NxSeal();
  // An empty string leaves the default seal set above; the old value is lost in either case.
  if (!in.IsEmpty()) {
    NxInt64 v(0);
    v.ScanFromNxString(in, sealFmt);
    ConvertFrom(v);
  }
  return *this;
}
