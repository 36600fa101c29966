// The built-in types: their ids, names, classes and conversions to and
// from the type manager's ids; the registry; the aliases; the formats.
#include <gtest/gtest.h>

#include <string>

#include "oql/nxoqltyp.h"
#include "oql/test/oql_test_util.h"

namespace {

// typeId, name, type manager id (-1: none): the table every OQL processor
// relies on.
struct BuiltinRow {
  // Ids run from 1 to 47 without a gap, so a type can be fetched by its row's id. The name is no
  // key, because ids 11 and 13 are both called "word".
  int id;
  const char* name;
  int typeManagerId;
};

// Type manager id 0 is a real id (char), which is why the tests look for "none" with a comparison
// below zero. Type manager ids 9 and 39 have no row here; the reverse conversion handles them
// separately.
const BuiltinRow kBuiltins[] = {
    {1, "int", 7},           {2, "float", 4},           {3, "string", 11},
    {4, "char", 0},          {5, "void", -1},           {6, "unknown", -1},
    {7, "typeerror", -1},    {8, "double", 3},          {9, "byte", 10},
    {10, "short", 1},        {11, "word", 5},           {12, "unsigned", 8},
    {13, "word", 6},         {14, "long", 2},           {15, "o_8b", 42},
    {16, "o_u8b", 43},       {17, "NxDate", 12},        {18, "NxTime", 13},
    {19, "NxBlob", 18},      {20, "NxDateTime", 19},    {21, "BlockId", 14},
    {22, "NxObjId", 15},     {23, "NxClassId", 16},     {24, "NxRef", 17},
    {25, "NxIString", 20},   {26, "NxCaseIString", 21}, {27, "d_Date", 22},
    {28, "d_Time", 23},      {29, "d_Timestamp", 24},   {30, "d_Interval", 25},
    {31, "NxInt64", 26},     {32, "NxBoolean", 27},     {33, "NxNull_char", 28},
    {34, "NxNull_uchar", 29}, {35, "NxNull_short", 30}, {36, "NxNull_ushort", 31},
    {37, "NxNull_int", 32},  {38, "NxNull_unsigned", 33}, {39, "NxNull_long", 34},
    {40, "NxNull_ulong", 35}, {41, "NxNull_float", 36}, {42, "NxNull_double", 37},
    {43, "NxNull_NxInt64", 38}, {44, "NxNull_8b", 44},  {45, "NxNull_u8b", 45},
    {46, "NxDateTimeN", 40}, {47, "NxTimeSpan", 41},
};

// Turns a missing type into the text "(null)", so a failed lookup shows up as a readable mismatch
// instead of a null dereference in the middle of a check.
std::string Name(const NxOqlType* t) { return t != nullptr ? t->name.StrGet() : "(null)"; }

// Walks the table from OQL type to type manager id. Row 14, for example, must be named long and
// convert to 2.
TEST(OqlStaticTypes, BuiltinIdsNamesAndConversions) {
  // Has to outlive every use of a built-in below, since the built-ins go away with the last type
  // system.
  NxOqlTypeSys types;
  for (const BuiltinRow& row : kBuiltins) {
    NxOqlBasic* t = types.Builtin(row.id);
    // Stops the test here on null, because the following checks dereference the pointer.
    ASSERT_NE(t, nullptr) << row.id;
    EXPECT_EQ(t->typeId, row.id);
    EXPECT_EQ(Name(t), row.name);
    EXPECT_TRUE(t->kindName.IsEmpty());
    EXPECT_EQ(t->GetTypeClassId(), NxOqlBasic::OqlTypeClassId);
    // 55 is neither an id in the table nor the failure value 100, so a conversion that left the
    // output untouched would be noticed.
    char tm = 55;
    if (row.typeManagerId >= 0) {
      EXPECT_EQ(NxOqlStaticTypes::ConvertOql2NxType(t, tm), 0) << row.name;
      EXPECT_EQ(tm, row.typeManagerId) << row.name;
    } else {
      EXPECT_EQ(NxOqlStaticTypes::ConvertOql2NxType(t, tm), -1) << row.name;
      // A failed conversion also writes its output: the caller finds 100 there and not the old 55.
      EXPECT_EQ(tm, 100) << row.name;
    }
  }
  // Sharing a name does not mean sharing an object: each id has its own.
  EXPECT_NE(types.Builtin(OQL_T_WORD), types.Builtin(OQL_T_DWORD));
  // A type made later continues the count and converts to nothing.
  NxOqlType made(NxString("set<long>"), NxString("collection"));
  // The built-ins have used up 1 to 47. The number holds only if nothing else was made since they
  // were, so a type added above this line would shift it.
  EXPECT_EQ(made.typeId, 48);
  char tm = 0;
  // Starting from 0, a valid type manager id, shows that the 100 checked next was written by this
  // call.
  EXPECT_EQ(NxOqlStaticTypes::ConvertOql2NxType(&made, tm), -1);
  EXPECT_EQ(tm, 100);
  EXPECT_EQ(NxOqlStaticTypes::ConvertOql2NxType(nullptr, tm), -1);
}

// The opposite direction: from a type manager id back to the built-in. Rows with -1 are left out,
// having no id to start from.
TEST(OqlStaticTypes, TypeManagerIdsToBuiltins) {
  NxOqlTypeSys types;
  for (const BuiltinRow& row : kBuiltins) {
    if (row.typeManagerId < 0) continue;
    NxOqlType* t = nullptr;
    EXPECT_EQ(NxOqlStaticTypes::ConvertNxType2Oql(row.typeManagerId, t), 0);
    // Compares addresses, not names: the conversion must hand out the very object that the type
    // system holds.
    EXPECT_EQ(t, types.Builtin(row.id)) << row.typeManagerId;
  }
  NxOqlType* t = nullptr;
  // Both 7 and 9 lead to int, while int converts back to 7. The two conversions are therefore not
  // exact inverses.
  EXPECT_EQ(NxOqlStaticTypes::ConvertNxType2Oql(9, t), 0);
  EXPECT_EQ(Name(t), "int");
  // These ids return 0 but leave the output as it was, so the result alone does not tell a caller
  // that a type was found. Presetting the output with long makes that visible.
  for (int untouched : {39, 47, 60, 99, 101, 127}) {
    NxOqlType* kept = types.Builtin(OQL_T_LONG);
    EXPECT_EQ(NxOqlStaticTypes::ConvertNxType2Oql(untouched, kept), 0) << untouched;
    EXPECT_EQ(kept, types.Builtin(OQL_T_LONG)) << untouched;
  }
  // Here the call fails and still sets the output, to typeerror. As 100 is what the other
  // conversion writes on failure, feeding a failed result back in ends at typeerror too.
  for (int failing : {46, 100}) {
    NxOqlType* out = nullptr;
    EXPECT_EQ(NxOqlStaticTypes::ConvertNxType2Oql(failing, out), -1);
    EXPECT_EQ(Name(out), "typeerror");
  }
}

// Built-ins are shared and counted: the first type system makes them, later ones link to them, and
// the last one to go takes them along.
TEST(OqlStaticTypes, SharedWhileOneTypeSystemLivesAndMadeAgainAfter) {
  NxOqlBasic* first = nullptr;
  {
    NxOqlTypeSys one;
    NxOqlTypeSys two;
    EXPECT_EQ(one.statics, two.statics);
    // An exact count, so no other type system may be alive when this test starts.
    EXPECT_EQ(NxOqlStaticTypes::linkCount, 2);
    first = one.Builtin(OQL_T_INT);
    NxOqlType later(NxString("x"), NxString());
    // A second type system must not make its own set. Had it done so, another 47 ids would be used
    // and this type would get 95 instead of 48.
    EXPECT_EQ(later.typeId, 48);
  }
  // Both type systems ended with the block above. The count and the shared pointer must both be
  // back at their starting values, or the next type system would link to a set that is gone.
  EXPECT_EQ(NxOqlStaticTypes::linkCount, 0);
  EXPECT_EQ(NxOqlTypeSys::staticTypes, nullptr);
  NxOqlTypeSys again;
  // The id counter starts over with the new set. If it ran on, int would get a number above 48 and
  // ids would no longer match the table.
  EXPECT_EQ(again.Builtin(OQL_T_INT)->typeId, 1);
  EXPECT_EQ(again.Builtin(OQL_T_NXTIMESPAN)->typeId, 47);
  (void)first;
}

TEST(OqlStaticTypes, PredicatesByClass) {
  NxOqlTypeSys types;
  // string, boolean, integer, floating point, scalar, date/time, identity,
  // system value type
  struct Classes {
    int id;
    const char* flags;  // "sbifcdnx": a letter where the predicate holds
  };
  // Each string needs eight characters, as the loop reads positions 0 to 7. NxInt64 with
  // "..i.c..x" is an integer, a scalar and a system value type at once, whereas char is a scalar
  // but not an integer, and boolean is not a scalar.
  const Classes cases[] = {
      {OQL_T_INT, "..i.c..."},        {OQL_T_FLOAT, "...fc..."},
      {OQL_T_STRING, "s......."},     {OQL_T_CHAR, "....c..."},
      {OQL_T_VOID, "........"},       {OQL_T_DOUBLE, "...fc..."},
      {OQL_T_WORD, "..i.c..."},       {OQL_T_DWORD, "..i.c..."},
      {OQL_T_8B, "..i.c..."},         {OQL_T_NXDATE, ".....d.x"},
      {OQL_T_NXBLOB, ".......x"},     {OQL_T_BLOCKID, ".......x"},
      {OQL_T_NXOBJID, "......nx"},    {OQL_T_NXCLASSID, ".......x"},
      {OQL_T_NXREF, "......nx"},      {OQL_T_NXISTRING, "s......x"},
      {OQL_T_NXCASEISTRING, "s......x"}, {OQL_T_D_INTERVAL, ".....d.x"},
      {OQL_T_NXINT64, "..i.c..x"},    {OQL_T_NXBOOLEAN, ".b......"},
      {OQL_T_NULL_CHAR, "....c..."},  {OQL_T_NULL_UCHAR, "..i.c..."},
      {OQL_T_NULL_DOUBLE, "...fc..."}, {OQL_T_NULL_U8B, "..i.c..."},
      {OQL_T_NXDATETIMEN, ".....d.x"}, {OQL_T_NXTIMESPAN, ".....d.x"},
  };
  for (const Classes& c : cases) {
    const NxOqlType* t = types.Builtin(c.id);
    const std::string f = c.flags;
    EXPECT_EQ(t->isString(), f[0] != '.') << Name(t);
    EXPECT_EQ(t->isBoolean(), f[1] != '.') << Name(t);
    EXPECT_EQ(t->isInteger(), f[2] != '.') << Name(t);
    EXPECT_EQ(t->isFloatingPoint(), f[3] != '.') << Name(t);
    // Arithmetic has no letter of its own; it must hold exactly where the integer or the
    // floating-point letter stands.
    EXPECT_EQ(t->isArithmetic(), f[2] != '.' || f[3] != '.') << Name(t);
    EXPECT_EQ(t->isScalar(), f[4] != '.') << Name(t);
    EXPECT_EQ(t->isDateOrTime(), f[5] != '.') << Name(t);
    EXPECT_EQ(t->isIdentity(), f[6] != '.') << Name(t);
    EXPECT_EQ(t->isNixoTyp(), f[7] != '.') << Name(t);
    EXPECT_EQ(t->isBasic(), 1);
    EXPECT_EQ(t->isVoid(), c.id == OQL_T_VOID) << Name(t);
    // A built-in is basic and nothing else, so the four other kinds must add up to 0.
    EXPECT_EQ(t->isCollection() + t->isStruct() + t->isClass() + t->isTuple(), 0);
    // The casts double as type tests: the same object for the right class, null for a wrong one.
    EXPECT_EQ(t->cast2NxOqlBasic(), t);
    EXPECT_EQ(t->cast2NxOqlClass(), nullptr);
  }
}

TEST(OqlStaticTypes, EquivalenceOfBasicTypes) {
  NxOqlTypeSys types;
  // Takes ids so that the pairs below read as plain statements; the first id is the type that is
  // asked.
  auto eq = [&](int a, int b) { return types.Builtin(a)->isEquivalent(types.Builtin(b)); };
  // Integers and floating-point types count as one group here.
  EXPECT_TRUE(eq(OQL_T_LONG, OQL_T_DOUBLE));
  // Char matches short although isInteger refuses char, so equivalence cannot be derived from that
  // predicate.
  EXPECT_TRUE(eq(OQL_T_CHAR, OQL_T_SHORT));
  EXPECT_TRUE(eq(OQL_T_STRING, OQL_T_NXISTRING));
  EXPECT_FALSE(eq(OQL_T_STRING, OQL_T_CHAR));
  // Boolean stands apart from the numbers and matches itself.
  EXPECT_FALSE(eq(OQL_T_NXBOOLEAN, OQL_T_LONG));
  EXPECT_TRUE(eq(OQL_T_NXBOOLEAN, OQL_T_NXBOOLEAN));
  // Two basic types are matched by their classes alone.
  EXPECT_FALSE(eq(OQL_T_NXREF, OQL_T_NXOBJID));
  // A reference matches neither the object id, with which it shares the identity predicate, nor a
  // number.
  EXPECT_FALSE(eq(OQL_T_NXREF, OQL_T_LONG));
  EXPECT_FALSE(eq(OQL_T_NXDATE, OQL_T_NXTIME));
  EXPECT_FALSE(types.Builtin(OQL_T_LONG)->isEquivalent(nullptr));
  // Asking a type without members for one gives typeerror.
  EXPECT_EQ(types.Builtin(OQL_T_LONG)->FindMemberType(NxString("a")),
            types.Builtin(OQL_T_TYPEERROR));
}

TEST(OqlTypeSys, RegistryOwnsAndPrintsItsTypes) {
  NxOqlTypeSys types;
  oqltest::Printer p;
  types.registry.PrintOn(p.console);
  // An empty registry prints nothing at all, not even the heading.
  EXPECT_EQ(p.capture.out, "");
  // Made with new and not deleted here, because the registry takes them over on insertion.
  auto* a = new NxOqlType(NxString("set<long>"), NxString("collection"));
  auto* b = new NxOqlType(NxString("struct()"), NxString("struct"));
  types.registry.Insert(a);
  types.registry.Insert(b);
  types.registry.Insert(nullptr);
  // Three insertions but two entries: null is ignored.
  EXPECT_EQ(types.registry.count, 2);
  // New entries go to the front, so b, inserted last, is the head and gets row 1 in the print.
  EXPECT_EQ(types.registry.head->type, b);
  types.registry.PrintOn(p.console);
  const std::string& out = p.capture.out;
  // The name column is 34 wide and the type column 24: "Name" takes 4 plus 30 blanks, "struct()" 8
  // plus 26, "Type" 4 plus 20 and "struct" 6 plus 18.
  const std::string head = "\n    | Name" + std::string(30, ' ') + "| Type" + std::string(20, ' ') +
                           "| adr\r\n";
  // Must stop the test on a mismatch, since the next substr would throw if the output were shorter
  // than the heading.
  ASSERT_EQ(out.substr(0, head.size()), head);
  const std::string row1 = "1   | struct()" + std::string(26, ' ') + "| struct" +
                           std::string(18, ' ') + "| 0x";
  // The comparison ends after "0x", as the address itself differs from run to run.
  EXPECT_EQ(out.substr(head.size(), row1.size()), row1);
  EXPECT_EQ(out.substr(out.size() - 1), "\n");
  types.registry.Delete(a, 1);
  types.registry.Delete(a, 1);  // absent: ignored
  EXPECT_EQ(types.registry.count, 1);
  types.DestructTypes();
  EXPECT_EQ(types.registry.count, 0);
  EXPECT_EQ(types.registry.head, nullptr);
}

TEST(OqlTypes, PrintsTheirNameAndId) {
  NxOqlTypeSys types;
  oqltest::Printer p;
  types.Builtin(OQL_T_LONG)->PrintOn(p.console);
  // The id is the one from the table, 14 for long. The line ends in a bare newline, unlike the
  // registry's heading with its carriage return.
  EXPECT_EQ(p.capture.out, "basic type long with id 14\n");
}

TEST(OqlTypes, BaseTypesAtBothEnds) {
  NxOqlTypeSys types;
  NxOqlType holder(NxString("h"), NxString());
  // Long goes in first at the back, then int at the front, which gives the order int, long. The
  // null that follows adds no element.
  holder.AddBaseType(types.Builtin(OQL_T_LONG), VLIST_BACK);
  holder.AddBaseType(types.Builtin(OQL_T_INT), VLIST_FRONT);
  holder.AddBaseType(nullptr, VLIST_BACK);
  // One type may be the element of several others.
  NxOqlType other(NxString("o"), NxString());
  // Both holders now refer to the same long. Neither may destroy it when it goes, because the type
  // system still owns it.
  other.AddBaseType(types.Builtin(OQL_T_LONG), VLIST_BACK);
  EXPECT_EQ(holder.GetBaseTypeCount(), 2);
  EXPECT_EQ(holder.GetBaseType(0), types.Builtin(OQL_T_INT));
  EXPECT_EQ(holder.GetBaseType(1), types.Builtin(OQL_T_LONG));
  // With two elements, index 2 lies just past the end and yields null, so a caller can loop until
  // null.
  EXPECT_EQ(holder.GetBaseType(2), nullptr);
  EXPECT_EQ(other.GetBaseType(0), types.Builtin(OQL_T_LONG));
  EXPECT_EQ(holder.GetPossBaseClassType(), &holder);
}

TEST(OqlTypes, AliasesMapToTypeManagerNames) {
  const char* pairs[][2] = {
      {"d_Short", "o_2b"},      {"d_Long", "o_4b"},     {"d_UShort", "unsigned"},
      {"d_ULong", "o_u4b"},     {"d_Float", "o_float"}, {"d_Double", "o_double"},
      {"d_Char", "o_char"},     {"d_Octet", "o_u1b"},   {"d_Boolean", "NxBoolean"},
      {"d_String", "NxString"}, {"byte", "o_u1b"},      {"boolean", "NxBoolean"},
      {"String", "NxString"},   {"Date", "NxDateTime"}, {"Blob", "NxBlob"},
  };
  for (const auto& pair : pairs) {
    // The mapping rewrites its argument, hence a fresh string for each pair.
    NxString name(pair[0]);
    EXPECT_EQ(NxOqlType::GetMappedName(name), 0) << pair[0];
    EXPECT_STREQ(name.StrGet(), pair[1]);
  }
  // Lookup respects case: "d_Long" is an alias but "d_long" is not. An unknown name returns 1 and
  // keeps its text.
  NxString other("d_long");
  EXPECT_EQ(NxOqlType::GetMappedName(other), 1);
  EXPECT_STREQ(other.StrGet(), "d_long");
}

TEST(OqlFormats, GettersAfterSetAndReset) {
  // One row per format. The lambdas capture nothing and so convert to plain function pointers, and
  // they hide the extra 0 or 1 that some functions take, so one loop can drive them all.
  struct Case {
    const char* name;
    const char* (*get)();
    int (*set)(const NxString&);
    void (*reset)();
    const char* defaultText;
    const char* userText;
    // The constructor forms have -1, because the loop asks GetFormat with mode 0, which yields the
    // plain form.
    int typeManagerId;
  };
  const Case cases[] = {
      {"date", [] { return NxOqlType::GetDateFormatString(); },
       [](const NxString& t) { return NxOqlType::SetDateFormatString(t); },
       [] { NxOqlType::ResetDateFormatString(); }, "%m/%d/%Y", "%d.%m.%Y", 12},
      {"time", [] { return NxOqlType::GetTimeFormatString(); },
       [](const NxString& t) { return NxOqlType::SetTimeFormatString(t); },
       [] { NxOqlType::ResetTimeFormatString(); }, "%H:%M:%S", "%H.%M.%S", 13},
      {"interval", [] { return NxOqlType::GetIntervalFormatString(); },
       [](const NxString& t) { return NxOqlType::SetIntervalFormatString(t); },
       [] { NxOqlType::ResetIntervalFormatString(); }, "%d %H:%M:%S", "%d-%H.%M.%S", 25},
      {"date-time", [] { return NxOqlType::GetDateTimeFormatString(0); },
       [](const NxString& t) { return NxOqlType::SetDateTimeFormatString(t, 0); },
       [] { NxOqlType::ResetDateTimeFormatString(0); }, "%m/%d/%Y %H:%M:%S",
       "%d.%m.%Y %H:%M:%S", 19},
      {"date-time constructor", [] { return NxOqlType::GetDateTimeFormatString(1); },
       [](const NxString& t) { return NxOqlType::SetDateTimeFormatString(t, 1); },
       [] { NxOqlType::ResetDateTimeFormatString(1); }, "NxDateTime(%m,%d,%Y,%H,%M,%S)",
       "%d.%m.%Y %H:%M:%S", -1},
      {"date-time-N", [] { return NxOqlType::GetDateTimeNFormatString(0); },
       [](const NxString& t) { return NxOqlType::SetDateTimeNFormatString(t, 0); },
       [] { NxOqlType::ResetDateTimeNFormatString(0); }, "%Y-%m-%dT%H:%M:%f",
       "%Y-%m-%d %H:%M", 40},
      {"date-time-N constructor", [] { return NxOqlType::GetDateTimeNFormatString(1); },
       [](const NxString& t) { return NxOqlType::SetDateTimeNFormatString(t, 1); },
       [] { NxOqlType::ResetDateTimeNFormatString(1); }, "NxDateTimeN(%Y,%m,%d,%H,%M,%S,%N)",
       "%Y %m %d %H %M %S %N", -1},
      {"time-span", [] { return NxOqlType::GetTimeSpanFormatString(0); },
       [](const NxString& t) { return NxOqlType::SetTimeSpanFormatString(t, 0); },
       [] { NxOqlType::ResetTimeSpanFormatString(0); }, "%J.%H:%M:%f", "%d %H:%M", 41},
      {"time-span constructor", [] { return NxOqlType::GetTimeSpanFormatString(1); },
       [](const NxString& t) { return NxOqlType::SetTimeSpanFormatString(t, 1); },
       [] { NxOqlType::ResetTimeSpanFormatString(1); }, "NxTimeSpan(%Y,%m,%d,%H,%M,%S,%N)",
       "%Y %m %d %H %M %S %N", -1},
      {"object id", [] { return NxOqlType::GetOidFormatString(); },
       [](const NxString& t) { return NxOqlType::SetOidFormatString(t); },
       [] { NxOqlType::ResetOidFormatString(); }, "(%H-%L#%B)", "%H.%M.%S", 15},
      {"reference", [] { return NxOqlType::GetRefFormatString(); },
       [](const NxString& t) { return NxOqlType::SetRefFormatString(t); },
       [] { NxOqlType::ResetRefFormatString(); }, "(%D:%H-%L#%B, %C)", "%H.%M.%S.%T.%X", 17},
  };
  for (const Case& c : cases) {
    // Formats are static and outlive a test, so this check also relies on earlier tests having put
    // the defaults back.
    EXPECT_STREQ(c.get(), c.defaultText) << c.name;
    EXPECT_EQ(c.set(NxString(c.userText)), 0) << c.name;
    EXPECT_STREQ(c.get(), c.userText) << c.name;
    if (c.typeManagerId >= 0) {
      EXPECT_STREQ(NxOqlType::GetFormat(c.typeManagerId, 0), c.userText) << c.name;
    }
    // Setting the default text by hand would not always work: the object id setter refuses its own
    // default with 2, as the next test shows.
    c.reset();
    EXPECT_STREQ(c.get(), c.defaultText) << c.name;
  }
  // Several types share a format: 22 (d_Date) uses the date text, and 24 (d_Timestamp) with mode 1
  // the date-time constructor text.
  EXPECT_STREQ(NxOqlType::GetFormat(22, 0), "%m/%d/%Y");
  EXPECT_STREQ(NxOqlType::GetFormat(24, 1), "NxDateTime(%m,%d,%Y,%H,%M,%S)");
  // String (11) has no format and 100 is no type at all; both give null, which callers must
  // expect.
  EXPECT_EQ(NxOqlType::GetFormat(11, 0), nullptr);
  EXPECT_EQ(NxOqlType::GetFormat(100, 0), nullptr);
}

TEST(OqlFormats, RefusedTextsChangeNothing) {
  // Two fields for three, a comma, a letter the check does not allow.
  EXPECT_EQ(NxOqlType::SetDateFormatString(NxString("%d.%m")), 1);
  // The result tells the reasons apart: 1 for too few fields, 2 for a character that is not
  // allowed. This text has its three fields but also commas.
  EXPECT_EQ(NxOqlType::SetDateFormatString(NxString("%d,%m,%Y")), 2);
  EXPECT_STREQ(NxOqlType::GetDateFormatString(), "%m/%d/%Y");
  // A default may hold what a user's text may not: this is the time-span default, refused by its
  // own setter.
  EXPECT_EQ(NxOqlType::SetTimeSpanFormatString(NxString("%J.%H:%M:%f"), 0), 2);
  EXPECT_EQ(NxOqlType::SetOidFormatString(NxString("(%H-%L#%B)")), 2);
  EXPECT_EQ(NxOqlType::SetRefFormatString(NxString("%D:%H-%L#%B.%C")), 2);
  // Seven fields fit every format's count.
  EXPECT_EQ(NxOqlType::SetDateFormatString(NxString("%Y %m %d %H %M %S %N")), 0);
  // The text before was accepted and is now the format in force, so it has to be undone for later
  // tests.
  NxOqlType::ResetDateFormatString();
  EXPECT_STREQ(NxOqlType::GetDateFormatString(), "%m/%d/%Y");
  EXPECT_EQ(NxOqlFormat::CountParams(NxString("")), 0);
  // The count is not one of percent signs: "abc" has none and still gives 1.
  EXPECT_EQ(NxOqlFormat::CountParams(NxString("abc")), 1);
  EXPECT_EQ(NxOqlFormat::CountParams(NxString("%d.%m.%Y")), 3);
  NxOqlFormat none("");
  EXPECT_EQ(none.Set(NxString("%d"), 12), 3);
}

}  // namespace
