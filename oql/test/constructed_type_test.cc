// Constructed OQL types: their names, their registration, equivalence and
// compatibility, and the two NIL rules of comparisons.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "inc/nxinit.h"
#include "inc/nxoqlerr.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlconsole.h"
#include "oql/oqlerror.h"
#include "oql/test/oql_test_util.h"
#include "oql/test/parse_test_util.h"

namespace {

// Fixture that gives a test its own type system in ts and builds constructed types in it. The null
// pointers cast to NxOqlSet, NxOqlBag and so on carry no object; their static type selects the
// overload of Make. The tests never delete what the helpers return, since the types stay with the
// registry of ts.
class ConstructedTypes : public ::testing::Test {
 protected:
  // The tests compare element and member types with B(...) by pointer, so Builtin has to give the
  // same object for the same id.
  NxOqlType* B(int id) { return ts.Builtin(id); }
  NxOqlSet* Set(NxOqlType* e) { return ts.Make(static_cast<NxOqlSet*>(nullptr), e); }
  NxOqlBag* Bag(NxOqlType* e) { return ts.Make(static_cast<NxOqlBag*>(nullptr), e); }
  NxOqlList* List(NxOqlType* e) { return ts.Make(static_cast<NxOqlList*>(nullptr), e); }
  // A collection that is neither set, bag nor list, which is why Make needs the name passed in. As
  // left operand it accepts a set of an equivalent element type, while a set does not accept it in
  // return.
  NxOqlCollection* Generic(NxOqlType* e) {
    return ts.Make(static_cast<NxOqlCollection*>(nullptr), e, NxString("collection"));
  }
  // Takes the member name first, whereas Make wants the type first. A null type is allowed and
  // ends up as typeerror.
  NxOqlTuple* Tuple(const char* member, NxOqlType* t) {
    return ts.Make(static_cast<NxOqlTuple*>(nullptr), t, NxString(member));
  }
  // A struct of members added last, in order.
  NxOqlStruct* Struct(const std::vector<std::pair<const char*, NxOqlType*>>& members) {
    // Starts as the empty struct and grows by one tuple per pair, so an empty list gives a struct
    // without members.
    NxOqlStruct* s = ts.Make(static_cast<NxOqlStruct*>(nullptr));
    for (const auto& m : members) s->AddBaseType(Tuple(m.first, m.second), VLIST_BACK);
    return s;
  }

  // Fresh for each test, so registry counts start without constructed types from another test.
  NxOqlTypeSys ts;
};

TEST_F(ConstructedTypes, NamesKindsAndIds) {
  NxOqlSet* longs = Set(B(OQL_T_LONG));
  // The name spells out the element type, but the kind is the general "collection", so set and bag
  // are told apart by isSet and isBag or by the class id.
  EXPECT_STREQ(longs->name.StrGet(), "set<long>");
  EXPECT_STREQ(longs->kindName.StrGet(), "collection");
  EXPECT_EQ(longs->GetTypeClassId(), NxOqlSet::OqlTypeClassId);
  EXPECT_TRUE(longs->isSet() && longs->isCollection() && !longs->isBag());
  // The cast yields the same object, not a copy.
  EXPECT_EQ(longs->cast2NxOqlCollection(), longs);
  EXPECT_EQ(longs->GetBaseType(0), B(OQL_T_LONG));

  NxOqlTuple* age = Tuple("age", B(OQL_T_LONG));
  EXPECT_STREQ(age->name.StrGet(), "age : long");
  EXPECT_STREQ(age->memberName.StrGet(), "age");
  EXPECT_EQ(age->GetTypeClassId(), NxOqlTuple::OqlTypeClassId);

  NxOqlStruct* s = ts.Make(static_cast<NxOqlStruct*>(nullptr));
  EXPECT_STREQ(s->name.StrGet(), "struct()");
  // Front insertion reverses the order of the calls: b goes in first, then a lands ahead of it.
  // The name follows every insertion, so it is read again after the append of c.
  s->AddBaseType(Tuple("b", B(OQL_T_STRING)), VLIST_FRONT);
  s->AddBaseType(Tuple("a", B(OQL_T_LONG)), VLIST_FRONT);
  EXPECT_STREQ(s->name.StrGet(), "struct(a : long, b : string)");
  s->AddBaseType(Tuple("c", B(OQL_T_CHAR)), VLIST_BACK);
  EXPECT_STREQ(s->name.StrGet(), "struct(a : long, b : string, c : char)");
  EXPECT_EQ(s->FindMemberType(NxString("b")), B(OQL_T_STRING));
  // An unknown member name gives the typeerror type here but a null pointer from FindMember, so
  // the result of FindMember needs a null check before use.
  EXPECT_EQ(s->FindMemberType(NxString("z")), B(OQL_T_TYPEERROR));
  EXPECT_EQ(s->FindMember(NxString("z")), nullptr);

  // A missing element or member type is never null in a name.
  EXPECT_STREQ(Set(nullptr)->name.StrGet(), "set<typeerror>");
  EXPECT_STREQ(Tuple("x", nullptr)->name.StrGet(), "x : typeerror");
  // The typeerror type takes the place of the null pointer itself, not just of its text in the
  // name.
  EXPECT_EQ(Bag(nullptr)->GetBaseType(0), B(OQL_T_TYPEERROR));

  // Every Make is a type of its own.
  NxOqlSet* again = Set(B(OQL_T_LONG));
  // Two types of the same structure differ in pointer and in typeId. Code that wants to know
  // whether they match has to ask isEquivalent.
  EXPECT_NE(again, longs);
  EXPECT_NE(again->typeId, longs->typeId);
  // Ids of constructed types lie above those of the basic types, so the two ranges do not meet.
  EXPECT_GT(longs->typeId, kOqlBasicTypeCount);
  char id = 0;
  // A set has no counterpart among the type manager ids; -1 reports that, and the test leaves id
  // unread.
  EXPECT_EQ(NxOqlStaticTypes::ConvertOql2NxType(longs, id), -1);
}

TEST_F(ConstructedTypes, AddTypeMovesTheMembersInOrder) {
  NxOqlStruct* to = Struct({{"a", B(OQL_T_LONG)}});
  NxOqlStruct* from = Struct({{"b", B(OQL_T_STRING)}, {"c", B(OQL_T_CHAR)}});
  // The members are appended behind those already there: a stays first, then b and c follow in the
  // order they had in from.
  to->AddType(from);
  EXPECT_STREQ(to->name.StrGet(), "struct(a : long, b : string, c : char)");
  // The tuples changed hands and are not shared, so the source is left without members.
  EXPECT_EQ(from->GetBaseTypeCount(), 0);
}

// The registry owns every type made through it, struct members included;
// the leak checker of the sanitizer build sees what it would leave.
TEST_F(ConstructedTypes, DestructTypesEmptiesTheRegistry) {
  // One round makes five types: the list, the tuples a and b, the struct and the outer set. Three
  // rounds give the 15 counted below; the built-in long and string do not count.
  for (int i = 0; i < 3; ++i) {
    Set(Struct({{"a", B(OQL_T_LONG)}, {"b", List(B(OQL_T_STRING))}}));
  }
  EXPECT_EQ(ts.registry.count, 3 * 5);
  ts.DestructTypes();
  EXPECT_EQ(ts.registry.count, 0);
  // Both ends have to be null as well, because a count of 0 alone would not show a pointer left to
  // a destroyed type.
  EXPECT_EQ(ts.registry.head, nullptr);
  EXPECT_EQ(ts.registry.tail, nullptr);
}

TEST_F(ConstructedTypes, RegistryPrintsOneRowPerType) {
  NxOqlSet* longs = Set(B(OQL_T_LONG));
  NxOqlTuple* age = Tuple("age", B(OQL_T_LONG));
  // LineConsole gathers the output in a string, so the printed table can be compared line by line.
  oqltest::LineConsole lines;
  NxOqlConsole console(&lines);
  ts.registry.PrintOn(console);
  std::vector<std::string> got;
  std::istringstream in(lines.out);
  // getline drops the line ends. An empty last entry therefore stands for a blank line after the
  // final row, and the empty first entry for a line break ahead of the heading.
  for (std::string line; std::getline(in, line);) got.push_back(line);
  auto row = [](int n, const std::string& name, const std::string& kind, const void* at) {
    char text[160];
    // The address goes through %p here too, so the expected text follows the platform's own way of
    // writing pointers.
    std::snprintf(text, sizeof text, "%-4d| %-34s| %-24s| %p", n, name.c_str(), kind.c_str(), at);
    return std::string(text);
  };
  char head[160];
  // The widths line up with the rows: 4 + 36 columns up to the second bar equal 4 + 2 + 34 in a
  // row, and 26 for the type equals 2 + 24.
  std::snprintf(head, sizeof head, "%-4s%-36s%-26s| adr", " ", "| Name", "| Type");
  // The newest type comes first: age was made after longs and yet is row 1.
  const std::vector<std::string> want = {"", head, row(1, "age : long", "tuple", age),
                                         row(2, "set<long>", "collection", longs), ""};
  EXPECT_EQ(got, want);
}

// The receiver is column a and the argument column b. The order matters: collection<long> accepts
// set<short>, but set<long> refuses collection<long>. Between a collection and a scalar the
// element decides in both directions, so set<long> matches long and set<string> does not. Structs
// are compared by position and ignore member names.
TEST_F(ConstructedTypes, EquivalenceTable) {
  NxOqlType* l = B(OQL_T_LONG);
  struct Case {
    const char* what;
    NxOqlType* a;
    NxOqlType* b;
    int equivalent;
  };
  // A class without members is enough for the rows that set a class against NxRef.
  NxOqlStruct* person = ts.Make(static_cast<NxOqlClass*>(nullptr), nullptr);
  const Case cases[] = {
      {"long ~ double (both scalar)", l, B(OQL_T_DOUBLE), 1},
      {"string !~ char", B(OQL_T_STRING), B(OQL_T_CHAR), 0},
      {"string ~ NxIString", B(OQL_T_STRING), B(OQL_T_NXISTRING), 1},
      {"NxBoolean !~ long", B(OQL_T_NXBOOLEAN), l, 0},
      {"collection<long> ~ set<short>", Generic(l), Set(B(OQL_T_SHORT)), 1},
      {"set<long> !~ collection<long>", Set(l), Generic(l), 0},
      {"set<long> !~ bag<long>", Set(l), Bag(l), 0},
      {"set<long> ~ long", Set(l), l, 1},
      {"long ~ set<long>", l, Set(l), 1},
      {"set<string> !~ long", Set(B(OQL_T_STRING)), l, 0},
      {"NxRef ~ a class", B(OQL_T_NXREF), person, 1},
      {"a class ~ NxRef", person, B(OQL_T_NXREF), 1},
      {"NxObjId ~ a collection", B(OQL_T_NXOBJID), Bag(l), 1},
      {"NxRef !~ long", B(OQL_T_NXREF), l, 0},
      {"tuples by member type", Tuple("a", l), Tuple("b", B(OQL_T_SHORT)), 1},
      {"structs member by member", Struct({{"a", l}}), Struct({{"x", B(OQL_T_DOUBLE)}}), 1},
      {"structs of other sizes", Struct({{"a", l}}), Struct({{"a", l}, {"b", l}}), 0},
      {"null", l, nullptr, 0},
  };
  // The label goes into the message, since the loop reports the same source line for all rows.
  for (const Case& c : cases) EXPECT_EQ(c.a->isEquivalent(c.b), c.equivalent) << c.what;
}

// Compatibility looks members up by name, unlike isEquivalent, which goes by position. What other
// asks for must be found in self with a fitting type; extra members of self and the order do not
// matter. With self (a, b, c) and other (b, a), both names are found and c is ignored. With self
// (a) and other (a, b), b is missing and the answer is 0.
TEST_F(ConstructedTypes, CompatibleStructs) {
  NxOqlType* l = B(OQL_T_LONG);
  NxOqlType* s = B(OQL_T_STRING);
  struct Case {
    const char* what;
    // The struct that offers the members; other is the one that requires them.
    NxOqlStruct* self;
    NxOqlStruct* other;
    int compatible;
  };
  const Case cases[] = {
      {"abc to ba", Struct({{"a", l}, {"b", s}, {"c", l}}), Struct({{"b", s}, {"a", l}}), 1},
      {"a to ab", Struct({{"a", l}}), Struct({{"a", l}, {"b", s}}), 0},
      {"anything to the empty struct", Struct({{"a", l}}), Struct({}), 1},
      {"empty to a", Struct({}), Struct({{"a", l}}), 0},
      {"a member of another type", Struct({{"a", s}}), Struct({{"a", l}}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.self->isCompatibleTo(c.other), c.compatible) << c.what;
}

// Two classes whose members refer to each other: a comparison that puts
// them side by side ends, in both directions.
TEST_F(ConstructedTypes, MutuallyReferringClassesCompareWithoutEnd) {
  // Both classes are made empty first, because each needs the pointer of the other for its peer
  // member.
  NxOqlClass* a = ts.Make(static_cast<NxOqlClass*>(nullptr), nullptr);
  NxOqlClass* b = ts.Make(static_cast<NxOqlClass*>(nullptr), nullptr);
  a->AddBaseType(Tuple("n", B(OQL_T_LONG)), VLIST_BACK);
  a->AddBaseType(Tuple("peer", b), VLIST_BACK);
  b->AddBaseType(Tuple("m", B(OQL_T_SHORT)), VLIST_BACK);
  b->AddBaseType(Tuple("peer", a), VLIST_BACK);
  // The walk compares n with m, long against short, which match as scalars. It then compares the
  // peers, which are b and a, and so comes back to the two classes it started from. Without a stop
  // for a pair already under way it would recurse until the stack ran out.
  EXPECT_EQ(a->isEquivalent(b), 1);
  EXPECT_EQ(b->isEquivalent(a), 1);
  // A set of either: the same walk one level down.
  EXPECT_EQ(Set(a)->isEquivalent(Set(b)), 1);
  // The pair still differs where a member differs.
  NxOqlClass* c = ts.Make(static_cast<NxOqlClass*>(nullptr), nullptr);
  // The first member is a string against the long of a, so these two differ no matter what the
  // peers say. This keeps the stop for recursion from turning into a general yes.
  c->AddBaseType(Tuple("n", B(OQL_T_STRING)), VLIST_BACK);
  c->AddBaseType(Tuple("peer", a), VLIST_BACK);
  EXPECT_EQ(a->isEquivalent(c), 0);
  EXPECT_EQ(c->isEquivalent(a), 0);
}

// A class is usable when none of its dictionary members is typed
// typeerror, also as the element of a set.
TEST_F(ConstructedTypes, ClassTypeOk) {
  // Makes the kind of member that TypeOk looks at. A plain tuple in the same list is passed over.
  auto member = [&](NxOqlType* t) {
    return ts.Make(static_cast<NxOqlMember*>(nullptr), t, nullptr, 0);
  };
  struct Case {
    const char* what;
    NxOqlType* memberType;
    // Chooses between a NxOqlMember and a plain tuple of the same type. The last row relies on
    // this: typeerror in a tuple leaves the class usable.
    bool asMember;
    int ok;
  };
  const Case cases[] = {
      {"a long member", B(OQL_T_LONG), true, 1},
      {"a typeerror member", B(OQL_T_TYPEERROR), true, 0},
      {"a set of typeerror", Set(B(OQL_T_TYPEERROR)), true, 0},
      {"a typeerror tuple that is no member", B(OQL_T_TYPEERROR), false, 1},
  };
  for (const Case& c : cases) {
    NxOqlClass* cls = ts.Make(static_cast<NxOqlClass*>(nullptr), nullptr);
    // The cast gives both branches of the conditional the common type NxOqlType*, which
    // AddBaseType takes.
    cls->AddBaseType(c.asMember ? static_cast<NxOqlType*>(member(c.memberType))
                                : Tuple("t", c.memberType),
                     VLIST_BACK);
    EXPECT_EQ(cls->TypeOk(), c.ok) << c.what;
  }
  // With nothing to object to, a class without members counts as usable.
  EXPECT_EQ(ts.Make(static_cast<NxOqlClass*>(nullptr), nullptr)->TypeOk(), 1) << "no members";
}

// Fixture for comparisons with NIL, which is the built-in type OQL_T_VOID on the right side. A
// refused comparison adds an error to p.errors, so the tests read the answer first and then the
// newest error.
class NilComparisons : public ::testing::Test {
 protected:
  // Gives 1 when the type may be compared with NIL by the operator kind, and 0 when it may not.
  int Check(int typeId, int kind) {
    return NxOqlType::isEquivalentOrVoid(p.types.Builtin(typeId), p.types.Builtin(OQL_T_VOID),
                                         &p.tree, kind);
  }
  // Errors pile up during a test and are not cleared between checks, so this is the code of the
  // latest refusal. It is 0 while the list is empty.
  int LastCode() const {
    return p.errors.count > 0 ? static_cast<const NxOqlError*>(p.errors.last)->code : 0;
  }
  std::string LastText() const {
    return p.errors.count > 0 ? static_cast<const NxOqlError*>(p.errors.last)->text.StrGet() : "";
  }

  // Declared ahead of p so that the kernel starts before the parse is set up and is still there
  // when the parse is destroyed.
  oqltest::StartedKernel kernel;
  oqltest::Parse p;
};

TEST_F(NilComparisons, CurrentNullValues) {
  // The operator counts as well as the type: for NxDate greater is allowed and less is refused.
  // NxBoolean is tested with equality.
  EXPECT_EQ(Check(OQL_T_NXBOOLEAN, OQL_equal), 1);
  EXPECT_EQ(Check(OQL_T_NXDATE, OQL_greater_then), 1);
  EXPECT_EQ(p.errors.count, 0);
  EXPECT_EQ(Check(OQL_T_NXDATE, OQL_less_then), 0);
  EXPECT_EQ(LastCode(), ERR_OQL_WRONG_CMP_OP);
  EXPECT_EQ(LastText(), "type error: illegal compare operator with NIL");
  // A plain long has no null value in the type manager.
  EXPECT_EQ(Check(OQL_T_LONG, OQL_equal), 0);
  EXPECT_EQ(LastCode(), ERR_OQL_NOT_SUPPORTED);
  EXPECT_EQ(LastText(), "type error: type does not support NIL");
  // The element of a collection decides; a type without a type manager id
  // has no null value.
  NxOqlSet* dates = p.types.Make(static_cast<NxOqlSet*>(nullptr), p.types.Builtin(OQL_T_NXDATE));
  // The element NxDate has a null value, so the set passes with OQL_diff; the set of long below
  // fails as a plain long does.
  EXPECT_EQ(NxOqlType::isEquivalentOrVoid(dates, p.types.Builtin(OQL_T_VOID), &p.tree, OQL_diff), 1);
  NxOqlSet* longs = p.types.Make(static_cast<NxOqlSet*>(nullptr), p.types.Builtin(OQL_T_LONG));
  EXPECT_EQ(NxOqlType::isEquivalentOrVoid(longs, p.types.Builtin(OQL_T_VOID), &p.tree, OQL_diff), 0);
  EXPECT_EQ(Check(OQL_T_UNKNOWN, OQL_equal), 0);
  // Two operands without nil.
  EXPECT_EQ(NxOqlType::isEquivalentOrVoid(p.types.Builtin(OQL_T_LONG),
                                          p.types.Builtin(OQL_T_DOUBLE), &p.tree, OQL_less_then),
            1);
}

TEST_F(NilComparisons, OldNullValuesInAChild) {
  // The flag is a global, so it is changed inside InChild and not in the process that runs the
  // other tests. The lambda hands its findings back as a number.
  const int rc = oqltest::InChild([this] {
    usesOldNullValues = 1;
    int failures = 0;
    // Each comparison adds 1 when the answer is not the expected one, so 0 means that all held and
    // 2 that two did not. Compared with the current rules, less on NxDate turns from refused to
    // allowed, and NxBoolean loses its null value.
    failures += Check(OQL_T_NXDATE, OQL_less_then) != 1;
    failures += Check(OQL_T_NXDATETIME, OQL_equal) != 1;
    failures += Check(OQL_T_NXTIME, OQL_equal) != 1;
    failures += Check(OQL_T_NXBOOLEAN, OQL_equal) != 0;
    failures += LastCode() != ERR_OQL_NOT_SUPPORTED;
    return failures;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
