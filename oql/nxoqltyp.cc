// The OQL type objects, the built-in types, the registry and the formats.
#include "oql/nxoqltyp.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxinit.h"
#include "inc/nxoqlerr.h"
#include "inc/nxroot.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltre.h"
#include "oql/oqlconsole.h"
#include "oql/oqlerror.h"
#include "oql/oqlsection.h"

namespace {

// A built-in type: its OQL name and the type manager id it converts to
// (-1: none).
struct BasicRow {
  const char* name;
  // A negative id makes ConvertOql2NxType fail for the type; void, unknown and typeerror carry
  // one.
  int typeManagerId;
};

// In typeId order: row i is typeId i + 1.
constexpr BasicRow kBasicRows[kOqlBasicTypeCount] = {
    {"int", 7},           {"float", 4},          {"string", 11},        {"char", 0},
    {"void", -1},         {"unknown", -1},       {"typeerror", -1},     {"double", 3},
    {"byte", 10},         {"short", 1},          {"word", 5},           {"unsigned", 8},
    {"word", 6},          {"long", 2},           {"o_8b", 42},          {"o_u8b", 43},
    {"NxDate", 12},       {"NxTime", 13},        {"NxBlob", 18},        {"NxDateTime", 19},
    {"BlockId", 14},      {"NxObjId", 15},       {"NxClassId", 16},     {"NxRef", 17},
    {"NxIString", 20},    {"NxCaseIString", 21}, {"d_Date", 22},        {"d_Time", 23},
    {"d_Timestamp", 24},  {"d_Interval", 25},    {"NxInt64", 26},       {"NxBoolean", 27},
    {"NxNull_char", 28},  {"NxNull_uchar", 29},  {"NxNull_short", 30},  {"NxNull_ushort", 31},
    {"NxNull_int", 32},   {"NxNull_unsigned", 33}, {"NxNull_long", 34}, {"NxNull_ulong", 35},
    {"NxNull_float", 36}, {"NxNull_double", 37}, {"NxNull_NxInt64", 38}, {"NxNull_8b", 44},
    {"NxNull_u8b", 45},   {"NxDateTimeN", 40},   {"NxTimeSpan", 41},
};

// Type manager ids that no built-in type converts to but that still find
// one: enum is an int.
constexpr int kEnumTypeManagerId = 9;
// No row of the table has this id: ConvertNxType2Oql answers 0 for it and leaves the caller's type
// pointer as it was.
constexpr int kSealTypeManagerId = 39;
// Answered with typeerror and -1 by ConvertNxType2Oql, unlike other ids without a row.
constexpr int kReservedTypeManagerId = 46;
// Also the value ConvertOql2NxType writes when it fails, so feeding that result back through
// ConvertNxType2Oql ends in typeerror again.
constexpr int kNoTypeManagerId = 100;
// Highest id found in kBasicRows (NxNull_u8b). Raise it together with the table, or
// ConvertNxType2Oql returns before it searches the new rows.
constexpr int kLastMappedTypeManagerId = 45;

bool IsOneOf(int id, std::initializer_list<int> ids) {
  for (int i : ids) {
    if (i == id) return true;
  }
  return false;
}

// char and NxNull_char are not in the list; NxOqlBasic::isScalar adds them itself. NxBoolean is in
// neither.
bool IsIntegerId(int id) {
  return IsOneOf(id, {OQL_T_INT, OQL_T_BYTE, OQL_T_SHORT, OQL_T_WORD, OQL_T_DWORD, OQL_T_UNSIGNED,
                      OQL_T_LONG, OQL_T_NXINT64, OQL_T_8B, OQL_T_U8B, OQL_T_NULL_UCHAR,
                      OQL_T_NULL_SHORT, OQL_T_NULL_USHORT, OQL_T_NULL_INT, OQL_T_NULL_UNSIGNED,
                      OQL_T_NULL_LONG, OQL_T_NULL_ULONG, OQL_T_NULL_NXINT64, OQL_T_NULL_8B,
                      OQL_T_NULL_U8B});
}

bool IsFloatingPointId(int id) {
  return IsOneOf(id, {OQL_T_FLOAT, OQL_T_DOUBLE, OQL_T_NULL_FLOAT, OQL_T_NULL_DOUBLE});
}

// BasicMatch treats these three as interchangeable, so a string compares with an NxIString.
bool IsStringId(int id) {
  return IsOneOf(id, {OQL_T_STRING, OQL_T_NXISTRING, OQL_T_NXCASEISTRING});
}

bool IsDateOrTimeId(int id) {
  return IsOneOf(id, {OQL_T_NXDATE, OQL_T_NXTIME, OQL_T_NXDATETIME, OQL_T_NXDATETIMEN,
                      OQL_T_NXTIMESPAN, OQL_T_D_DATE, OQL_T_D_TIME, OQL_T_D_TIMESTAMP,
                      OQL_T_D_INTERVAL});
}

// Equivalent lets these two stand against classes and collections, which other basic types cannot
// do as a whole.
bool IsIdentityId(int id) { return id == OQL_T_NXOBJID || id == OQL_T_NXREF; }

// The alias names of the type language and the type manager names they
// stand for.
struct NameMapping {
  const char* alias;
  const char* typeManagerName;
};

// GetMappedName walks this table until it meets the null alias, so new rows belong above the last
// one.
const NameMapping MapTable[] = {
    {"d_Short", "o_2b"},         {"d_Long", "o_4b"},        {"d_UShort", "unsigned"},
    {"d_ULong", "o_u4b"},        {"d_Float", "o_float"},    {"d_Double", "o_double"},
    {"d_Char", "o_char"},        {"d_Octet", "o_u1b"},      {"d_Boolean", "NxBoolean"},
    {"d_String", "NxString"},    {"byte", "o_u1b"},         {"boolean", "NxBoolean"},
    {"String", "NxString"},      {"Date", "NxDateTime"},    {"Blob", "NxBlob"},
    {nullptr, nullptr},
};

// The characters a format text may hold.
constexpr char kFormatCharacters[] = " %-./:HMNSTXYdefmty";

// Results of CheckFormat.
constexpr int kFormatWrongCount = 1;
// The text holds a character outside kFormatCharacters.
constexpr int kFormatBadCharacter = 2;
// The default text is empty, so there is nothing to measure a new text against. Set also answers
// this code when it cannot allocate its copy.
constexpr int kFormatNoFields = 3;
// Types whose format may have another number of fields, and the number of
// fields every format may have.
constexpr int kDateTimeNTypeManagerId = 40;
constexpr int kTimeSpanTypeManagerId = 41;
// A text with seven fields passes the count check whatever the default has, so a date format may
// hold 3 fields or 7.
constexpr int kFullFieldCount = 7;

// Guards the built-in types beside section 19, which is not real at the
// concurrency level 0.
std::mutex& StaticTypesMutex() {
  // Being on the heap and never deleted, the mutex still exists when destructors of static objects
  // call Forget at process exit.
  static std::mutex* mutex = new std::mutex;  // lives for the process
  return *mutex;
}

// The text cut or padded with blanks to width - 1 characters.
void WriteColumn(NxOqlConsole& console, const char* text, int width) {
  char cell[64];
  // The same number serves as minimum width and as precision, so short text is padded and long
  // text is cut: width 5 turns "12" into "12" and two blanks.
  std::snprintf(cell, sizeof(cell), "%-*.*s", width - 1, width - 1, text);
  console << cell;
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats.

NxOqlFormat::NxOqlFormat(const char* defaultFormat)
    : paramCount(0), defaultText(defaultFormat) {
  // Counted from the default text and not changed by Set, so a new text is measured against the
  // default, not against the text it replaces. "%m/%d/%Y" gives 3.
  paramCount = CountParams(defaultText);
}

NxOqlFormat::~NxOqlFormat() { delete userText; }

// The pointer refers to the text held by this object; Set and Reset delete userText, so do not
// keep the pointer across them.
const char* NxOqlFormat::Get() const {
  return userText != nullptr ? userText->StrGet() : defaultText.StrGet();
}

// Counts percent signs, not valid field letters: "%d %H:%M:%S" gives 4. A text that is not empty
// but has no percent sign counts as 1, which keeps 0 for the empty text alone.
int NxOqlFormat::CountParams(const NxString& text) {
  if (text.IsEmpty()) return 0;
  int n = 0;
  for (const char* p = text.StrGet(); *p != 0; ++p) n += *p == '%' ? 1 : 0;
  return n == 0 ? 1 : n;
}

// Answers 0 or one of the kFormat codes; the field count is tested before the characters. For a
// date, whose default has 3 fields, "%d.%m.%Y" passes, while "%d/%m" has 2 and yields
// kFormatWrongCount.
int NxOqlFormat::CheckFormat(const NxString& text, int typeId) {
  if (paramCount < 1) paramCount = CountParams(defaultText);
  if (paramCount < 1) return kFormatNoFields;
  const int fields = CountParams(text);
  // typeId here is a type manager id, not the typeId of an NxOqlType. Ids 40 and 41 accept a text
  // with a different number of fields.
  if (fields != paramCount && typeId != kDateTimeNTypeManagerId &&
      typeId != kTimeSpanTypeManagerId && fields != kFullFieldCount) {
    return kFormatWrongCount;
  }
  // The loop ends before the terminating zero; strchr would find that character in the list and
  // accept it.
  for (const char* p = text.StrGet(); *p != 0; ++p) {
    if (std::strchr(kFormatCharacters, *p) == nullptr) return kFormatBadCharacter;
  }
  return 0;
}

// A rejected text leaves the format in force unchanged, as nothing is touched before the check has
// passed.
int NxOqlFormat::Set(const NxString& text, int typeId) {
  const int rc = CheckFormat(text, typeId);
  if (rc != 0) return rc;
  // Copied before the old text is deleted, so a failed allocation keeps the old format, and the
  // argument may even be the current userText.
  auto* copy = new (std::nothrow) NxString(text);
  if (copy == nullptr) return kFormatNoFields;
  delete userText;
  userText = copy;
  return 0;
}

// Brings the default text back into force; paramCount needs no update, since it was counted from
// that text.
void NxOqlFormat::Reset() {
  delete userText;
  userText = nullptr;
}

// These objects are static, so a text set through one of the Set methods holds for the whole
// process, not for one query or one type system.
NxOqlFormat NxOqlType::dateFormat("%m/%d/%Y");
NxOqlFormat NxOqlType::timeFormat("%H:%M:%S");
NxOqlFormat NxOqlType::dateTimeFormat("%m/%d/%Y %H:%M:%S");
NxOqlFormat NxOqlType::intervalFormat("%d %H:%M:%S");
NxOqlFormat NxOqlType::dateTimeNFormat("%Y-%m-%dT%H:%M:%f");
NxOqlFormat NxOqlType::timeSpanFormat("%J.%H:%M:%f");
NxOqlFormat NxOqlType::oidFormat("(%H-%L#%B)");
NxOqlFormat NxOqlType::refFormat("(%D:%H-%L#%B, %C)");
// The three Ctr formats write a value in the form of a constructor call. They are set and reset
// apart from the plain formats of the same types.
NxOqlFormat NxOqlType::dateTimeFormatCtr("NxDateTime(%m,%d,%Y,%H,%M,%S)");
NxOqlFormat NxOqlType::dateTimeNFormatCtr("NxDateTimeN(%Y,%m,%d,%H,%M,%S,%N)");
NxOqlFormat NxOqlType::timeSpanFormatCtr("NxTimeSpan(%Y,%m,%d,%H,%M,%S,%N)");

const char* NxOqlType::GetDateFormatString() { return dateFormat.Get(); }
const char* NxOqlType::GetTimeFormatString() { return timeFormat.Get(); }
const char* NxOqlType::GetIntervalFormatString() { return intervalFormat.Get(); }
const char* NxOqlType::GetOidFormatString() { return oidFormat.Get(); }
const char* NxOqlType::GetRefFormatString() { return refFormat.Get(); }
// A nonzero ctr selects the constructor form. The Set and Reset methods with this parameter choose
// in the same way, so a change to one form leaves the other alone.
const char* NxOqlType::GetDateTimeFormatString(int ctr) {
  return (ctr ? dateTimeFormatCtr : dateTimeFormat).Get();
}
const char* NxOqlType::GetDateTimeNFormatString(int ctr) {
  return (ctr ? dateTimeNFormatCtr : dateTimeNFormat).Get();
}
const char* NxOqlType::GetTimeSpanFormatString(int ctr) {
  return (ctr ? timeSpanFormatCtr : timeSpanFormat).Get();
}

// The number handed to Set is the type manager id of the type. CheckFormat compares it with 40 and
// 41 and ignores any other value.
int NxOqlType::SetDateFormatString(const NxString& text) { return dateFormat.Set(text, 12); }
int NxOqlType::SetTimeFormatString(const NxString& text) { return timeFormat.Set(text, 13); }
int NxOqlType::SetIntervalFormatString(const NxString& text) {
  return intervalFormat.Set(text, 25);
}
int NxOqlType::SetOidFormatString(const NxString& text) { return oidFormat.Set(text, 15); }
int NxOqlType::SetRefFormatString(const NxString& text) { return refFormat.Set(text, 17); }
int NxOqlType::SetDateTimeFormatString(const NxString& text, int ctr) {
  return (ctr ? dateTimeFormatCtr : dateTimeFormat).Set(text, 19);
}
int NxOqlType::SetDateTimeNFormatString(const NxString& text, int ctr) {
  return (ctr ? dateTimeNFormatCtr : dateTimeNFormat).Set(text, 40);
}
int NxOqlType::SetTimeSpanFormatString(const NxString& text, int ctr) {
  return (ctr ? timeSpanFormatCtr : timeSpanFormat).Set(text, 41);
}

void NxOqlType::ResetDateFormatString() { dateFormat.Reset(); }
void NxOqlType::ResetTimeFormatString() { timeFormat.Reset(); }
void NxOqlType::ResetIntervalFormatString() { intervalFormat.Reset(); }
void NxOqlType::ResetOidFormatString() { oidFormat.Reset(); }
void NxOqlType::ResetRefFormatString() { refFormat.Reset(); }
void NxOqlType::ResetDateTimeFormatString(int ctr) {
  (ctr ? dateTimeFormatCtr : dateTimeFormat).Reset();
}
void NxOqlType::ResetDateTimeNFormatString(int ctr) {
  (ctr ? dateTimeNFormatCtr : dateTimeNFormat).Reset();
}
void NxOqlType::ResetTimeSpanFormatString(int ctr) {
  (ctr ? timeSpanFormatCtr : timeSpanFormat).Reset();
}

// Expects a type manager id, not a typeId. The d_ types share the formats of their Nx
// counterparts, so 12 and 22 both give the date format; ctr matters for 19, 24, 40 and 41. The
// answer is null for a type without a format.
const char* NxOqlType::GetFormat(int typeManagerId, int ctr) {
  switch (typeManagerId) {
    case 12:
    case 22:
      return GetDateFormatString();
    case 13:
    case 23:
      return GetTimeFormatString();
    case 19:
    case 24:
      return GetDateTimeFormatString(ctr);
    case 25:
      return GetIntervalFormatString();
    case 40:
      return GetDateTimeNFormatString(ctr);
    case 41:
      return GetTimeSpanFormatString(ctr);
    case 15:
      return GetOidFormatString();
    case 17:
      return GetRefFormatString();
    default:
      return nullptr;
  }
}

// Replaces an alias in place and answers 0, or answers 1 and leaves the name alone. The match is
// exact, including case: "String" becomes "NxString", but "string" is not found.
int NxOqlType::GetMappedName(NxString& name) {
  for (const NameMapping* m = MapTable; m->alias != nullptr; ++m) {
    if (std::strcmp(name.StrGet(), m->alias) == 0) {
      name = m->typeManagerName;
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The root type.

std::atomic<i32> NxOqlType::actTypeId{1};

// The counter hands each new type the next number. Relaxed order is enough, because the atomic
// addition alone keeps two threads from getting the same id.
NxOqlType::NxOqlType(const NxString& typeName, const NxString& kind)
    : typeId(actTypeId.fetch_add(1, std::memory_order_relaxed)), name(typeName), kindName(kind) {}

NxOqlType::~NxOqlType() = default;

// Stores the bare pointer without taking ownership: the destructor of NxOqlType does not delete
// base types. A null type is ignored, so the count may stay as it was.
void NxOqlType::AddBaseType(NxOqlType* type, VListDirective directive) {
  if (type == nullptr) return;
  NxOqlSection section("NxOqlType::AddBaseType");
  if (directive == VLIST_FRONT) {
    baseTypes.insert(baseTypes.begin(), type);
  } else {
    baseTypes.push_back(type);
  }
}

// Does nothing for a general type; NxOqlStruct has its own version, which takes over the members
// of another struct.
void NxOqlType::AddType(NxOqlType* /*type*/) {}

// An unknown member is reported as the typeerror type, not as null. Null comes back just when the
// built-in types do not exist.
NxOqlType* NxOqlType::FindMemberType(const NxString& /*memberName*/) {
  NxOqlStaticTypes* statics = NxOqlTypeSys::staticTypes;
  return statics != nullptr ? statics->Get(OQL_T_TYPEERROR) : nullptr;
}

// Answers -1 and leaves the output arguments untouched, so a caller must test the result before it
// reads them.
int NxOqlType::GetMemberData(const NxString& /*memberName*/, NxClassId& /*queriedClass*/,
                             NxClassId& /*declaringClass*/, int& /*memberIndex*/) {
  return -1;
}

int NxOqlType::GetAbsoluteMemberId(const NxString& /*memberName*/, int& /*id*/) { return -1; }

NxOqlClass* NxOqlType::GetSuperClass(int /*i*/) const { return nullptr; }

NxOqlClass* NxOqlType::GetDerivedClass(int /*i*/) const { return nullptr; }

// Identities, dates and times, and the six types listed here; NxBoolean and the NxNull_ types do
// not count.
int NxOqlType::isNixoTyp() const {
  return isIdentity() || isDateOrTime() ||
         IsOneOf(typeId, {OQL_T_NXINT64, OQL_T_BLOCKID, OQL_T_NXCLASSID, OQL_T_NXISTRING,
                          OQL_T_NXCASEISTRING, OQL_T_NXBLOB});
}

int NxOqlType::isDateOrTime() const { return IsDateOrTimeId(typeId); }

int NxOqlType::isIdentity() const { return IsIdentityId(typeId); }

namespace {

// The pairs of structs under comparison, innermost last.
using ComparisonStack = std::vector<std::pair<const NxOqlType*, const NxOqlType*>>;

// Groups the basic types loosely: int matches NxNull_double and even char, since all are scalars,
// but int does not match string.
bool BasicMatch(const NxOqlType* a, const NxOqlType* b) {
  return a->typeId == b->typeId || (a->isString() && b->isString()) ||
         (a->isScalar() && b->isScalar()) || (a->isBoolean() && b->isBoolean());
}

// Applies the rules in order, and the first one that fits decides. The answer can depend on the
// order of the arguments, because a plain collection on the left accepts a set on the right but
// not the other way round. `active` must hold the struct pairs still being compared further up.
int Equivalent(const NxOqlType* a, const NxOqlType* b, ComparisonStack& active) {
  // A null base type counts as no match; the recursive calls below rely on this when GetBaseType
  // finds nothing.
  if (a == nullptr || b == nullptr) return 0;
  if (a == b) return 1;
  // Two basic types are settled here, so the rules below meet at least one type that is not basic.
  if (a->isBasic() && b->isBasic()) return BasicMatch(a, b) ? 1 : 0;
  const int aClass = a->GetTypeClassId();
  const int bClass = b->GetTypeClassId();
  if ((a->isCollection() && b->isCollection() &&
       (aClass == bClass || aClass == NxOqlCollection::OqlTypeClassId)) ||
      (a->isTuple() && b->isTuple())) {
    // Collections and tuples are compared through their first base type alone. The member name of
    // a tuple plays no part: "a : int" matches "b : short".
    const NxOqlType* ea = a->GetBaseType(0);
    const NxOqlType* eb = b->GetBaseType(0);
    return ea != nullptr && eb != nullptr ? Equivalent(ea, eb, active) : 0;
  }
  if (a->isStruct() && b->isStruct()) {
    // Structs match by position and number of members, not by name. Use isCompatibleTo where the
    // member names matter.
    if (a->GetBaseTypeCount() != b->GetBaseTypeCount()) return 0;
    // Classes may refer to each other through their members: a pair met
    // again on the way down is taken as matching.
    for (const auto& pair : active) {
      if (pair.first == a && pair.second == b) return 1;
    }
    // Pushed before the members are visited, so that a cycle through them finds this pair and ends
    // instead of recursing forever.
    active.emplace_back(a, b);
    int result = 1;
    // A mismatch ends the loop through `result` rather than by a return, so the pair is still
    // popped below.
    for (int i = 0; i < a->GetBaseTypeCount() && result; ++i) {
      result = Equivalent(a->GetBaseType(i), b->GetBaseType(i), active);
    }
    active.pop_back();
    return result;
  }
  // An NxRef or NxObjId matches any class or collection, whatever its elements are. This comes
  // before the element rules, so set<int> matches an NxRef here.
  if (a->isIdentity() || b->isIdentity()) {
    const NxOqlType* rest = a->isIdentity() ? b : a;
    return rest->isIdentity() || rest->isClass() || rest->isCollection() ? 1 : 0;
  }
  // A collection against a basic type is judged by its elements: set<int> matches float, because
  // int and float are both scalars.
  if (a->isCollection() && b->isBasic()) return Equivalent(a->GetBaseType(0), b, active);
  if (b->isCollection() && a->isBasic()) return Equivalent(b->GetBaseType(0), a, active);
  return 0;
}

}  // namespace

int NxOqlType::isEquivalent(const NxOqlType* other) const {
  ComparisonStack active;
  return Equivalent(this, other, active);
}

// Without void this is the usual equivalence; with void on one side it decides whether the other
// type can be compared with nil by this operator. Refusals in the nil part are added to the tree's
// error list; a null tree gives the same kind of answer without a message.
int NxOqlType::isEquivalentOrVoid(const NxOqlType* a, const NxOqlType* b, NxOqlTree* tree,
                                  int operatorKind) {
  if (a == nullptr || b == nullptr) return 0;
  if (a == b) return 1;
  if (!a->isVoid() && !b->isVoid()) {
    if (a->isBasic() && b->isBasic() && BasicMatch(a, b)) return 1;
    return a->isEquivalent(b);
  }
  const NxOqlType* t = a->isVoid() ? b : a;
  NxOqlErrorMgr* errors = tree != nullptr ? tree->errors : nullptr;
  auto noNil = [&] {
    if (errors != nullptr) {
      errors->AddError(ERR_OQL_NOT_SUPPORTED, NxString("type error: type does not support NIL"));
    }
    return 0;
  };
  // The base's setting wins when there is one; the static flag of the type class is used
  // otherwise.
  const bool oldNullValues =
      (pNIXO != nullptr ? pNIXO->UsesOldNullValues() : usesOldNullValues) != 0;
  // With old null values the operator is not examined: classes and the three types named here
  // accept nil, and everything else is refused.
  if (oldNullValues) {
    if (t->isClass() || IsOneOf(t->typeId, {OQL_T_NXDATETIME, OQL_T_NXDATE, OQL_T_NXTIME})) {
      return 1;
    }
    return noNil();
  }
  // Nil against a collection is judged by the element type, so set<int> is treated like int from
  // here on.
  if (t->isCollection() && t->GetBaseType(0) != nullptr) t = t->GetBaseType(0);
  // The operator is tested before the type, so nil with less_then reports the wrong operator even
  // for a type that has no null value.
  if (!IsOneOf(operatorKind, {OQL_diff, OQL_equal, OQL_greater_equal, OQL_greater_then})) {
    if (errors != nullptr) {
      errors->AddError(ERR_OQL_WRONG_CMP_OP, NxString("type error: illegal compare operator with NIL"));
    }
    return 0;
  }
  // A basic type needs both a type manager id and a type manager that supports a null value for
  // it. Types that are not basic, such as classes, skip this test and are accepted.
  if (t->isBasic()) {
    char id = 0;
    if (NxOqlStaticTypes::ConvertOql2NxType(t, id) != 0) return noNil();
    const NxTypeMgr* tm = tree != nullptr && tree->typeManager != nullptr ? tree->typeManager
                                                                          : DefaultTypeMgr(nullptr);
    if (tm == nullptr || tm->SupportsNullValue(id) == 0) return noNil();
  }
  return 1;
}

int NxOqlType::isSuperClassOf(const NxOqlType* /*other*/) const { return 0; }

int NxOqlType::isSubClassOf(const NxOqlType* /*other*/) const { return 0; }

void NxOqlType::PrintOn(NxOqlConsole& console) const {
  console << name << " with id " << typeId << "\n";
}

// An index out of range gives null, so callers may ask for base type 0 without testing the count
// first.
NxOqlType* NxOqlType::GetBaseType(int i) const {
  if (i < 0 || i >= GetBaseTypeCount()) return nullptr;
  return baseTypes[static_cast<size_t>(i)];
}

// Looks through a collection only when its elements are classes: a set of a class gives that
// class, while set<int> gives the set itself, not int.
NxOqlType* NxOqlType::GetPossBaseClassType() {
  if (isCollection()) {
    NxOqlType* element = GetBaseType(0);
    if (element != nullptr && element->isClass()) return element;
  }
  return this;
}

// ---------------------------------------------------------------------------
// Basic types.

int NxOqlBasic::isString() const { return IsStringId(typeId); }

int NxOqlBasic::isBoolean() const { return typeId == OQL_T_NXBOOLEAN; }

int NxOqlBasic::isInteger() const { return IsIntegerId(typeId); }

int NxOqlBasic::isFloatingPoint() const { return IsFloatingPointId(typeId); }

// Numbers and characters form one group for BasicMatch; NxBoolean stays outside and matches just
// itself.
int NxOqlBasic::isScalar() const {
  return isInteger() || isFloatingPoint() || typeId == OQL_T_CHAR || typeId == OQL_T_NULL_CHAR;
}

void NxOqlBasic::PrintOn(NxOqlConsole& console) const {
  console << "basic type ";
  NxOqlType::PrintOn(console);
}

// ---------------------------------------------------------------------------
// Constructed types.

namespace {

// May be null when no built-in types exist, so callers that go on to use the result must test it.
NxOqlType* TypeErrorType() {
  NxOqlStaticTypes* statics = NxOqlTypeSys::staticTypes;
  return statics != nullptr ? statics->Get(OQL_T_TYPEERROR) : nullptr;
}

// How a type is written inside another one's name: a class by its class
// name.
const NxString& ShownName(const NxOqlType* t) { return t->isClass() ? t->kindName : t->name; }

// Gives names such as "set<int>"; a null element leaves the brackets empty.
NxString CollectionName(const NxString& word, const NxOqlType* element) {
  NxString name(word);
  name += "<";
  if (element != nullptr) name += ShownName(element);
  name += ">";
  return name;
}

// Gives names such as "age : int", which NxOqlStruct puts into its own name.
NxString TupleName(const NxString& member, const NxOqlType* type) {
  NxString name(member);
  name += " : ";
  if (type != nullptr) name += ShownName(type);
  return name;
}

}  // namespace

// The name is put together once from the type's name at this moment; a struct that gains members
// later does not change it.
NxOqlTuple::NxOqlTuple(const NxString& member, NxOqlType* type)
    : NxOqlType(TupleName(member, type), NxString("tuple")), memberName(member) {
  NxOqlType::AddBaseType(type, VLIST_BACK);
}

void NxOqlTuple::PrintOn(NxOqlConsole& console) const {
  console << "tuple type ";
  NxOqlType::PrintOn(console);
}

// AddBaseType edits this text in place and counts on the parentheses being there.
NxOqlStruct::NxOqlStruct() : NxOqlType(NxString("struct()"), NxString("struct")) {}

// Adds a member and keeps the struct's name in step with the list. Starting from "struct()",
// adding "a : int" and then "b : string" at the back gives "struct(a : int)" and then "struct(a :
// int, b : string)".
void NxOqlStruct::AddBaseType(NxOqlType* tuple, VListDirective directive) {
  // A missing member becomes typeerror, so the struct keeps its number of members and their
  // positions.
  if (tuple == nullptr) tuple = TypeErrorType();
  if (tuple == nullptr) return;
  NxOqlType::AddBaseType(tuple, directive);
  std::string text = name.StrGet();
  // Taken after the insertion, so more than one means that a separator is needed.
  const bool several = GetBaseTypeCount() > 1;
  if (directive == VLIST_FRONT) {
    const size_t open = text.find('(');
    // Right after the opening parenthesis. The fallback and the min below keep the position inside
    // the text if the name has no parenthesis.
    const size_t at = open == std::string::npos ? 1 : open + 1;
    std::string part = tuple->name.StrGet();
    if (several) part += ", ";
    text.insert(std::min(at, text.size()), part);
  } else {
    std::string part = several ? ", " : "";
    part += tuple->name.StrGet();
    // Inserts before the last character, which is the closing parenthesis.
    text.insert(text.empty() ? 0 : text.size() - 1, part);
  }
  name = NxString(text.c_str());
}

// Moves the members of another struct to the end of this one; the tuples are not copied, and the
// other struct is left without members. Passing this struct itself or a type that is no struct has
// no effect.
void NxOqlStruct::AddType(NxOqlType* type) {
  if (type == nullptr || type == this || !type->isStruct()) return;
  std::vector<NxOqlType*> moved;
  moved.swap(type->baseTypes);
  // Goes through AddBaseType rather than joining the vectors, so that the name grows with the
  // members.
  for (NxOqlType* member : moved) AddBaseType(member, VLIST_BACK);
}

// The first tuple with this name wins; null entries and base types that are not tuples are passed
// over.
NxOqlTuple* NxOqlStruct::FindMember(const NxString& memberName) const {
  for (NxOqlType* t : baseTypes) {
    NxOqlTuple* tuple = t != nullptr ? t->cast2NxOqlTuple() : nullptr;
    if (tuple != nullptr && tuple->memberName == memberName) return tuple;
  }
  return nullptr;
}

NxOqlType* NxOqlStruct::FindMemberType(const NxString& memberName) {
  NxOqlTuple* tuple = FindMember(memberName);
  NxOqlType* type = tuple != nullptr ? tuple->GetBaseType(0) : nullptr;
  return type != nullptr ? type : TypeErrorType();
}

// Each member of `other` must be found here by name with an equivalent type; order and extra
// members do not matter. So struct(a : int, b : string) is compatible to struct(b : string), but
// not the reverse.
int NxOqlStruct::isCompatibleTo(const NxOqlType* other) const {
  if (other == nullptr) return 0;
  for (NxOqlType* wanted : other->baseTypes) {
    const NxOqlTuple* w = wanted != nullptr ? wanted->cast2NxOqlTuple() : nullptr;
    if (w == nullptr) return 0;
    const NxOqlTuple* mine = FindMember(w->memberName);
    if (mine == nullptr || !mine->isEquivalent(w)) return 0;
  }
  return 1;
}

void NxOqlStruct::PrintOn(NxOqlConsole& console) const {
  console << "struct type ";
  NxOqlType::PrintOn(console);
}

NxOqlCollection::NxOqlCollection(const NxString& word, NxOqlType* element)
    : NxOqlType(CollectionName(word, element), NxString("collection")) {
  NxOqlType::AddBaseType(element, VLIST_BACK);
}

void NxOqlCollection::PrintOn(NxOqlConsole& console) const {
  console << "collection type ";
  NxOqlType::PrintOn(console);
}

// The unnamed pointer parameter of the Make methods serves to select the overload and is not read,
// so a null pointer of the wanted type is enough.
NxOqlSet* NxOqlTypeSys::Make(NxOqlSet*, NxOqlType* element) {
  return Register(new (std::nothrow) NxOqlSet(OrTypeError(element)));
}

NxOqlBag* NxOqlTypeSys::Make(NxOqlBag*, NxOqlType* element) {
  return Register(new (std::nothrow) NxOqlBag(OrTypeError(element)));
}

NxOqlList* NxOqlTypeSys::Make(NxOqlList*, NxOqlType* element) {
  return Register(new (std::nothrow) NxOqlList(OrTypeError(element)));
}

NxOqlArray* NxOqlTypeSys::Make(NxOqlArray*, NxOqlType* element) {
  return Register(new (std::nothrow) NxOqlArray(OrTypeError(element)));
}

NxOqlCollection* NxOqlTypeSys::Make(NxOqlCollection*, NxOqlType* element, const NxString& word) {
  return Register(new (std::nothrow) NxOqlCollection(word, OrTypeError(element)));
}

NxOqlTuple* NxOqlTypeSys::Make(NxOqlTuple*, NxOqlType* type, const NxString& memberName) {
  return Register(new (std::nothrow) NxOqlTuple(memberName, OrTypeError(type)));
}

NxOqlStruct* NxOqlTypeSys::Make(NxOqlStruct*) { return Register(new (std::nothrow) NxOqlStruct()); }

NxOqlClass* NxOqlTypeSys::Make(NxOqlClass*, NxSymTab* table) {
  return Register(new (std::nothrow) NxOqlClass(table));
}

NxOqlMember* NxOqlTypeSys::Make(NxOqlMember*, NxOqlType* type, NxMember* memberDesc, int index) {
  return Register(new (std::nothrow) NxOqlMember(OrTypeError(type), memberDesc, index));
}

// ---------------------------------------------------------------------------
// The built-in types.

i32 NxOqlStaticTypes::linkCount = 0;
// Set by the constructor of NxOqlStaticTypes and cleared by Forget when the last link goes;
// readers must expect null.
NxOqlStaticTypes* NxOqlTypeSys::staticTypes = nullptr;

NxOqlStaticTypes::NxOqlStaticTypes()
    : setWord("set"),
      listWord("list"),
      arrayWord("array"),
      bagWord("bag"),
      collectionWord("collection"),
      tupleWord("tuple"),
      structWord("struct") {
  // Must come before the loop: numbering restarts at 1, so row i gets typeId i + 1.
  // ConvertOql2NxType relies on this when it uses typeId - 1 as the row index.
  NxOqlType::actTypeId.store(1, std::memory_order_relaxed);
  for (int i = 0; i < kOqlBasicTypeCount; ++i) types[i] = new NxOqlBasic(kBasicRows[i].name);
  // Publishes the object and counts the first link, so MakeNxOqlStaticTypes does neither after
  // creating it.
  NxOqlTypeSys::staticTypes = this;
  linkCount = 1;
}

NxOqlStaticTypes::~NxOqlStaticTypes() {
  for (NxOqlBasic*& t : types) {
    delete t;
    t = nullptr;
  }
}

// Hands out one shared object and counts its users. Each call must be paired with one call of
// Forget, as the constructor and destructor of NxOqlTypeSys do.
NxOqlStaticTypes* NxOqlStaticTypes::MakeNxOqlStaticTypes() {
  NxOqlSection section("NxOqlTypeSys::MakeNxOqlStaticTypes");
  std::lock_guard<std::mutex> lock(StaticTypesMutex());
  if (linkCount > 0) {
    ++linkCount;
    return NxOqlTypeSys::staticTypes;
  }
  return new NxOqlStaticTypes();
}

void NxOqlStaticTypes::Forget() {
  NxOqlSection section("NxOqlStaticTypes::Forget");
  std::lock_guard<std::mutex> lock(StaticTypesMutex());
  // A call without a link left is ignored, so the count cannot fall below zero.
  if (linkCount <= 0) return;
  if (--linkCount == 0) {
    delete NxOqlTypeSys::staticTypes;
    NxOqlTypeSys::staticTypes = nullptr;
  }
}

// Answers 0 with the id, or -1 with 100 for a null type, a constructed type or a built-in one
// without an id. The type with typeId 3 reads row 2, "string", and gives 11.
int NxOqlStaticTypes::ConvertOql2NxType(const NxOqlType* type, char& typeManagerId) {
  const NxOqlStaticTypes* statics = NxOqlTypeSys::staticTypes;
  if (type != nullptr && statics != nullptr) {
    const NxOqlBasic* builtin = statics->Get(type->typeId);
    // Confirms that the typeId belongs to a built-in type before it is used as an index; ids of
    // constructed types lie beyond the table.
    if (builtin != nullptr && builtin->typeId == type->typeId) {
      const int id = kBasicRows[type->typeId - 1].typeManagerId;
      if (id >= 0) {
        typeManagerId = static_cast<char>(id);
        return 0;
      }
    }
  }
  typeManagerId = static_cast<char>(kNoTypeManagerId);
  return -1;
}

// An answer of 0 does not prove that a type was found: negative ids, 39, and ids above 45 other
// than 46 and 100 leave `type` unchanged. The caller should give it a known value first.
int NxOqlStaticTypes::ConvertNxType2Oql(int typeManagerId, NxOqlType*& type) {
  const NxOqlStaticTypes* statics = NxOqlTypeSys::staticTypes;
  if (statics == nullptr) return -1;
  if (typeManagerId == kReservedTypeManagerId || typeManagerId == kNoTypeManagerId) {
    type = statics->Get(OQL_T_TYPEERROR);
    return -1;
  }
  if (typeManagerId < 0 || typeManagerId > kLastMappedTypeManagerId ||
      typeManagerId == kSealTypeManagerId) {
    return 0;
  }
  // An enum, id 9, is looked up as 7 and so becomes int. The wanted id is never negative here, so
  // the rows with -1 cannot match.
  const int wanted = typeManagerId == kEnumTypeManagerId ? 7 : typeManagerId;
  for (int i = 0; i < kOqlBasicTypeCount; ++i) {
    if (kBasicRows[i].typeManagerId == wanted) {
      type = statics->types[i];
      return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The registry.

NxOqlTypeList::~NxOqlTypeList() { DestructTypes(); }

// Takes ownership and puts the type at the front, so the list, and the table PrintOn writes, runs
// from the newest type to the oldest.
void NxOqlTypeList::Insert(NxOqlType* type) {
  if (type == nullptr) return;
  NxOqlSection section("NxOqlTypeList");
  auto* e = new (std::nothrow) NxOqlTypeListElem{type, nullptr, head};
  if (e == nullptr) {
    delete type;  // the registry owns what it is given
    return;
  }
  // The former head gets its link back to the new element; in an empty list the new element is the
  // tail as well.
  if (head != nullptr) {
    head->previous = e;
  } else {
    tail = e;
  }
  head = e;
  ++count;
}

// Unlinks the type and, with a nonzero flag, destroys it; with 0 the caller owns it afterwards. A
// type not in the list is ignored.
void NxOqlTypeList::Delete(NxOqlType* type, int flag) {
  NxOqlSection section("NxOqlTypeList");
  NxOqlTypeListElem* e = head;
  while (e != nullptr && e->type != type) e = e->next;
  if (e == nullptr) return;
  // A missing neighbour means that the element is at that end, so head or tail must move instead.
  if (e->previous != nullptr) {
    e->previous->next = e->next;
  } else {
    head = e->next;
  }
  if (e->next != nullptr) {
    e->next->previous = e->previous;
  } else {
    tail = e->previous;
  }
  --count;
  if (flag) delete e->type;
  delete e;
}

void NxOqlTypeList::DestructTypes() {
  NxOqlSection section("NxOqlTypeList");
  NxOqlTypeListElem* e = head;
  while (e != nullptr) {
    // Read before the element is deleted, since its link is gone afterwards.
    NxOqlTypeListElem* following = e->next;
    delete e->type;
    delete e;
    e = following;
  }
  // Leaves a valid empty list, so a second call does nothing; ~NxOqlTypeList makes one after
  // ~NxOqlTypeSys has already emptied the registry.
  head = tail = nullptr;
  count = 0;
}

void NxOqlTypeList::PrintOn(NxOqlConsole& console) const {
  NxOqlSection section("NxOqlTypeList");
  if (head == nullptr) return;
  console << "\n";
  WriteColumn(console, " ", 5);
  // WriteColumn writes one character less than the width, so this heading takes 36; in the rows "|
  // " and a name cell of width 35 make 2 + 34, the same. The type column works out likewise to 26.
  WriteColumn(console, "| Name", 37);
  WriteColumn(console, "| Type", 27);
  console << "| adr";
  endl(console);
  int row = 1;
  for (const NxOqlTypeListElem* e = head; e != nullptr; e = e->next, ++row) {
    char number[16];
    std::snprintf(number, sizeof(number), "%d", row);
    char address[32];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(e->type));
    WriteColumn(console, number, 5);
    console << "| ";
    WriteColumn(console, e->type->name.StrGet(), 35);
    console << "| ";
    WriteColumn(console, e->type->kindName.StrGet(), 25);
    console << "| " << address;
    endl(console);
  }
  console << "\n";
}

// Takes one link on the shared built-in types, which the destructor gives back through Forget.
NxOqlTypeSys::NxOqlTypeSys() : statics(NxOqlStaticTypes::MakeNxOqlStaticTypes()) {}

NxOqlTypeSys::~NxOqlTypeSys() {
  // Called here rather than left to the registry's own destructor, which runs after this body:
  // registered types may point to built-in ones, and Forget may destroy those.
  registry.DestructTypes();
  NxOqlStaticTypes::Forget();
}

// Lists the types registered with this object; the built-in types are not in the registry and do
// not appear.
void NxOqlTypeSys::PrintOn(NxOqlConsole& console) const {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
  console << "Printing NxOqlTypeSys at " << address << "\n";
  registry.PrintOn(console);
}
