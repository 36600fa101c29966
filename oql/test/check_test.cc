// The type check of OQL texts over the test schema: the types of nodes,
// the type errors with their messages and fatality, extents and aliases,
// casts, and comparisons with members, literals and nil.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlvalue.h"
#include "oql/test/oql_schema.h"
#include "oql/test/parse_test_util.h"

namespace {

// One error entry: its code and text.
struct Entry {
  int code;
  std::string text;
  // Lets whole vectors of entries be compared, which checks their number and order as well as
  // their content.
  bool operator==(const Entry& o) const { return code == o.code && text == o.text; }
};

// Found by googletest when a comparison fails, so the report shows code and text instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.code << " \"" << e.text << "\"";
}

class TypeCheck : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so no test works on a
  // schema that was not built.
  void SetUp() override { ASSERT_EQ(schema.result(), 0) << schema.failed(); }

  // Parses the text in a fresh query; the parse itself must succeed.
  oqltest::Parse& Run(const char* text) {
    // Replacing p destroys the previous query with its tree, symbols and types. Pointers taken
    // from an earlier Run are dead after this, so tests fetch Query() anew.
    p = std::make_unique<oqltest::Parse>(schema.dict());
    // Type errors do not make the parse fail: a text such as "a" and true still returns 0 here,
    // and its errors are found in the list.
    EXPECT_EQ(p->Run(text), 0) << text;
    return *p;
  }
  std::vector<Entry> Errors() const {
    std::vector<Entry> out;
    for (VListObj* o = p->errors.first; o != nullptr; o = o->next) {
      // The list links plain VListObj nodes; the downcast relies on this list holding only
      // NxOqlError entries.
      const auto* e = static_cast<const NxOqlError*>(o);
      out.push_back({e->code, e->text.StrGet()});
    }
    return out;
  }
  // The message users read for a list of one error of this text.
  static std::string MessageOf(const std::string& text, int code = ERR_OQL_TYPE_ERROR) {
    // Each error prints as two lines under the same code: first the general message of the code,
    // then the entry's own text.
    std::ostringstream out;
    out << "# " << code << " : " << NxOqlErrorMgr::GetErrorMessage(code) << "\n"
        << "# " << code << " : " << text << "\n";
    return out.str();
  }
  NxOqlType* TypeOf(const NxOqlTreeNode* n) const {
    // Accepts a missing node or a node without a symbol, so a wrong tree shape turns into a failed
    // comparison and not a crash.
    return n != nullptr && n->symbol != nullptr ? n->symbol->type : nullptr;
  }
  std::string NameOf(const NxOqlType* t) const {
    if (t == nullptr) return "(null)";
    // A class has "Person()" as its name and the bare "Person" as its kindName, so classes are
    // named by the latter.
    return t->isClass() ? t->kindName.StrGet() : t->name.StrGet();
  }
  NxOqlTreeNode* Query() const { return p->Query(); }

  // Declared before p, so the dictionary outlives the query that uses it.
  oqltest::OqlSchema schema;
  std::unique_ptr<oqltest::Parse> p;
};

// Texts whose one error is fatal, with its exact message.
TEST_F(TypeCheck, FatalErrorsByText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"\"a\" and true", "type error: boolean operator and: operands must be of boolean type"},
      {"\"a\" + 1", "type error: operator +: operands of basic arithmetic type expected"},
      {"not 3", "type error: boolean operator not: boolean type argument expected"},
      {"select x from x in PersonExtent group by x.age",
       "type error: statement group: GROUP BY clause is not supported yet"},
      {"select x from x in PersonExtent order by x.children",
       "type error: function sort() ascending: identifier 'x.children' in ORDER BY clause must "
       "be of a basic or reference type (like string or o_4b)"},
      {"select y from x in PersonExtent",
       "type error: statement select from: identifier y has unknown type"},
      {"select x from x in PersonExtent where x.age < nil",
       "type error: illegal compare operator with NIL"},
  };
  for (const Case& c : cases) {
    Run(c.text);
    // Fatal, since the next step indexes the first entry and an empty list would be read out of
    // bounds.
    ASSERT_FALSE(Errors().empty()) << c.text;
    // Only the first entry is compared with the table, so entries that follow it do not affect a
    // case.
    const Entry first = Errors()[0];
    EXPECT_EQ(first.text, c.error) << c.text;
    EXPECT_NE(p->tree.fatalTypeError, 0u) << c.text;
    EXPECT_EQ(p->tree.typeErrorSeen, 1) << c.text;
  }
  Run("\"a\" and true");
  // Compares the complete message, so this text must yield exactly one entry, in the two-line
  // form.
  EXPECT_EQ(p->Message(),
            MessageOf("type error: boolean operator and: operands must be of boolean type"));
}

// No widening takes place: 1 + 2.5 is NxInt64, but 2.5 + 1 is double. For collections the element
// type also comes from the left, so set(1) except set(2.5) is set<NxInt64>, while a bag on either
// side of union or intersect makes the result a bag.
TEST_F(TypeCheck, ArithmeticTakesTheLeftOperandsType) {
  struct Case {
    const char* text;
    const char* type;
  };
  const Case cases[] = {{"1 + 2.5", "NxInt64"}, {"2.5 + 1", "double"}, {"7 mod 2", "NxInt64"},
                        {"set(1) union bag(2)", "bag<NxInt64>"},
                        {"bag(1) intersect set(2)", "bag<NxInt64>"},
                        {"set(1) except set(2.5)", "set<NxInt64>"},
                        {"true and 1 < 2", "NxBoolean"}};
  for (const Case& c : cases) {
    Run(c.text);
    EXPECT_TRUE(Errors().empty()) << c.text << ": " << p->Message();
    EXPECT_EQ(NameOf(TypeOf(Query())), c.type) << c.text;
  }
}

TEST_F(TypeCheck, NonFatalErrors) {
  Run("set(1) union list(1)");
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].text, "type error: set operator union: set or bag types expected as operands");
  // The error is recorded and the node typed as typeerror, yet the fatal mark stays 0. Callers can
  // therefore not take a non-empty error list to mean a fatal one.
  EXPECT_EQ(p->tree.fatalTypeError, 0u);
  EXPECT_EQ(TypeOf(Query()), p->types.Builtin(OQL_T_TYPEERROR));

  // A having clause fails with the phrase alone.
  Run("1");
  // The text only supplies a tree and a typed node; CheckType is then called directly, which tries
  // the having rule without a whole select statement.
  NxOqlTreeNode* one = Query();
  int kind = OQL_having;
  EXPECT_EQ(p->tree.CheckType(kind, one), p->types.Builtin(OQL_T_TYPEERROR));
  // Exactly one entry also shows that parsing the literal added none of its own.
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0], (Entry{ERR_OQL_TYPE_ERROR, "type error: having statement"}));
  EXPECT_EQ(p->tree.fatalTypeError, 0u);

  // count of an operand without a type: unknown, and no error.
  Run("1");
  // A leaf whose type is null, as opposed to one typed unknown; the check has to cope with it
  // before any type was assigned.
  NxOqlTreeNode* untyped = p->tree.MakeLeaf(OQL_id, "*", nullptr);
  kind = OQL_count;
  EXPECT_EQ(p->tree.CheckType(kind, untyped), p->types.Builtin(OQL_T_UNKNOWN));
  // The check also writes the unknown type into the operand, which had none before.
  EXPECT_EQ(TypeOf(untyped), p->types.Builtin(OQL_T_UNKNOWN));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(TypeCheck, MembershipWithNotHintsAtParentheses) {
  // Because not binds tighter than in, this reads as (not x) in PersonExtent and not as the
  // negated membership.
  Run("select x from x in PersonExtent where not x in PersonExtent");
  // The hint is searched for in the whole list, so the test does not depend on which entries come
  // before or after it.
  bool hinted = false;
  for (const Entry& e : Errors()) {
    hinted |= e.text ==
              "type error: statement in: the operator \"not\" has higher precedence than "
              "operator \"in\". Did you forget parenthesis in membership testing expression "
              "\"in PersonExtent\"?";
  }
  EXPECT_TRUE(hinted) << p->Message();
  // The same kind of membership without not must stay free of errors, so the hint is tied to the
  // operator.
  Run("select x from x in PersonExtent where x in EmployeeExtent");
  EXPECT_TRUE(Errors().empty()) << p->Message();
}

TEST_F(TypeCheck, UnknownExtent) {
  Run("1");
  // The declaration is built by hand from two leaves of unknown type, so the extent lookup is
  // reached without a from clause.
  NxOqlTreeNode* variable = p->tree.MakeLeaf(OQL_id, "x", p->types.Builtin(OQL_T_UNKNOWN));
  NxOqlTreeNode* extent = p->tree.MakeLeaf(OQL_id, "Persons", p->types.Builtin(OQL_T_UNKNOWN));
  int kind = OQL_variable_decl;
  EXPECT_EQ(p->tree.CheckType(kind, variable, extent), p->types.Builtin(OQL_T_TYPEERROR));
  // The entries run from cause to context: the missing extent, a separating entry with code -1,
  // then the kind of node being checked. The leading blank in the first text is part of what is
  // compared.
  const std::vector<Entry> want = {
      {ERR_OQL_TYPE_ERROR, " \"Persons\" extent could not be found"},
      {-1, "original error"},
      {ERR_OQL_TYPE_ERROR, "type error: syntaxtree-node variable_decl"}};
  EXPECT_EQ(Errors(), want);
  EXPECT_EQ(p->tree.fatalTypeError, 0u);
}

TEST_F(TypeCheck, ProjectionsAndExtents) {
  Run("select x.name from x in PersonExtent");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  EXPECT_EQ(p->tree.typeErrorSeen, 0) << "the early mark of the projection is cleared";
  // A plain select gives a bag of the projected type; with distinct, as in the next query, it
  // gives a set.
  EXPECT_EQ(NameOf(TypeOf(Query())), "bag<string>");

  Run("select distinct s from s in Staff");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  EXPECT_EQ(NameOf(TypeOf(Query())), "set<Employee>");
  NxSymbol* s = p->tree.symbolTable->FindSymbol("Staff", 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->extentFlag, 1);
  // The extent itself stays a bag even though the distinct query over it yields a set.
  EXPECT_EQ(NameOf(s->type), "bag<Employee>");

  // A class name may stand where an extent is expected, and the variable then ranges over that
  // class.
  Run("select p from Person p");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  EXPECT_EQ(NameOf(TypeOf(Query())), "bag<Person>");

  // The receiver class of a method's query types this.
  p = std::make_unique<oqltest::Parse>(schema.dict());
  // Calls the parser directly because Run takes no receiver class; p is renewed by hand for the
  // same reason.
  ASSERT_EQ(p->parser.Parse("this.name = \"x\"", "Person"), 0);
  EXPECT_EQ(NameOf(p->tree.GetReceiverType()), "Person");
  EXPECT_EQ(NameOf(TypeOf(Query()->Son(0))), "string");
  EXPECT_TRUE(Errors().empty()) << p->Message();

  // Over a single extent the star stands for the element itself, whether the variable is written
  // after, before with in, or not at all. The result is bag<Person>, not a bag of structs.
  for (const char* text : {"select * from PersonExtent p", "select * from x in PersonExtent",
                           "select * from PersonExtent"}) {
    Run(text);
    EXPECT_TRUE(Errors().empty()) << text << ": " << p->Message();
    EXPECT_EQ(NameOf(TypeOf(Query())), "bag<Person>") << text;
  }

  Run("select count(*) from PersonExtent p");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  EXPECT_EQ(NameOf(TypeOf(Query())), "int");
}

// A class with a member the query language cannot type is refused when it
// is named, and its name is typeerror for the rest of the query.
TEST_F(TypeCheck, ClassWithAnUntypedMember) {
  // Here the class is reached through its extent; the second query names it directly, and the
  // symbol is looked up after that one.
  Run("select o from o in OddExtent");
  EXPECT_TRUE(p->HasError(ERR_OQL_TYPE_ERROR, "creating type Odd")) << p->Message();
  EXPECT_NE(p->tree.fatalTypeError, 0u);
  Run("select o from Odd o");
  EXPECT_TRUE(p->HasError(ERR_OQL_TYPE_ERROR, "creating type Odd")) << p->Message();
  NxSymbol* odd = p->tree.symbolTable->FindSymbol("Odd", 0);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->type, p->types.Builtin(OQL_T_TYPEERROR));
}

TEST_F(TypeCheck, DefineExtent) {
  // The definition takes effect within the same text, so the query after the semicolon can already
  // use the new name.
  Run("define extent Folks for Person; Folks");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  NxSymbol* folks = p->tree.symbolTable->FindSymbol("Folks", 0);
  ASSERT_NE(folks, nullptr);
  EXPECT_EQ(NameOf(folks->type), "bag<Person>");
  EXPECT_EQ(folks->extentFlag, 1);
  // The query after the definition is valid by itself, so the fatal error can only come from the
  // unknown class.
  Run("define extent Folks for Nothing; 1");
  ASSERT_FALSE(Errors().empty());
  EXPECT_EQ(Errors()[0].text,
            "type error: statement define extent: identifier Nothing has unknown type");
  EXPECT_NE(p->tree.fatalTypeError, 0u);
}

// Every sort key carries its direction as its kind, the first one too.
TEST_F(TypeCheck, SortKeysKeepTheirDirections) {
  Run("select x from x in PersonExtent order by x.name desc, x.age");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  // Without a where clause the sort node takes the place Son(2), where other tests find the where
  // condition. The index therefore depends on the clauses in the text.
  NxOqlTreeNode* sort = Query()->Son(2);
  ASSERT_EQ(sort->kind, OQL_sort);
  ASSERT_EQ(sort->SonCount(), 1);
  // The sort node has one son. That son has the kind of the first key and holds both keys as its
  // own sons, so the first direction appears twice: sortDesc over sortDesc and sortAsc.
  NxOqlTreeNode* first = sort->Son(0);
  EXPECT_EQ(first->kind, OQL_sortDesc);
  ASSERT_EQ(first->SonCount(), 2);
  EXPECT_EQ(first->Son(0)->kind, OQL_sortDesc);
  EXPECT_EQ(first->Son(1)->kind, OQL_sortAsc);
  EXPECT_EQ(NameOf(TypeOf(first->Son(1))), "long");
}

TEST_F(TypeCheck, CastOutsideTheInheritanceGraph) {
  // The member spouse is typed Person, and Company is neither above nor below it. Employee derives
  // from Person, so the same cast to Employee further down passes.
  Run("select x from x in PersonExtent where (Company)x.spouse = nil");
  ASSERT_FALSE(Errors().empty());
  EXPECT_EQ(Errors()[0].text,
            "type error: cast operator: class 'Company ' must be superclass or subclass of "
            "class 'Person'");
  EXPECT_NE(p->tree.fatalTypeError, 0u);
  Run("select x from x in PersonExtent where (Employee)x.spouse = nil");
  EXPECT_TRUE(Errors().empty()) << p->Message();
}

// A bare name in a comparison is a member of a declared variable's class.
TEST_F(TypeCheck, BareMemberNames) {
  Run("select x from x in PersonExtent where age > 3");
  EXPECT_TRUE(Errors().empty()) << p->Message();
  // The path is select, where condition, left operand; the bare name has received the member's
  // type there.
  EXPECT_EQ(NameOf(TypeOf(Query()->Son(2)->Son(0))), "long");
  // The member salary belongs to Employee, so it is unknown for a variable of class Person.
  // Derived classes are not searched; over Staff, whose elements are Employee, the same condition
  // passes.
  Run("select x from x in PersonExtent where salary > 3");
  ASSERT_FALSE(Errors().empty());
  EXPECT_EQ(Errors()[0].text,
            "type error: operator >: member \"salary\" is not known or type can not be "
            "determined or is not correct");
  Run("select x from x in Staff where salary > 3");
  EXPECT_TRUE(Errors().empty()) << p->Message();
}

TEST_F(TypeCheck, ComparisonWithNilReference) {
  Run("select x from x in PersonExtent where x.spouse = nil");
  ASSERT_TRUE(Errors().empty()) << p->Message();
  NxOqlTreeNode* eq = Query()->Son(2);
  ASSERT_EQ(eq->kind, OQL_equal);
  // The left side is a path, and its last son stands for the member that is compared.
  NxOqlTreeNode* path = eq->Son(0);
  NxOqlTreeNode* value = eq->Son(1);
  EXPECT_EQ(TypeOf(path->Son(path->SonCount() - 1)), p->types.Builtin(OQL_T_NXREF));
  // Retyping the member as a general reference would lose its class, so the class is kept in
  // savedType.
  EXPECT_EQ(NameOf(path->Son(path->SonCount() - 1)->symbol->savedType), "Person");
  // The nil operand is turned into a create node with a typed null value, which gives both sides
  // of the comparison the same type.
  EXPECT_EQ(value->kind, OQL_create);
  EXPECT_EQ(TypeOf(value), p->types.Builtin(OQL_T_NXREF));
  ASSERT_NE(value->symbol->value, nullptr);
  EXPECT_EQ(DefaultTypeMgr(nullptr)->IsNullValue(NxREF_T, value->symbol->value->GetValue()), 1);
  EXPECT_EQ(TypeOf(eq), p->types.Builtin(OQL_T_NXBOOLEAN));
}

TEST_F(TypeCheck, ComparisonWithNilValue) {
  Run("select x from x in PersonExtent where x.birthday = nil");
  ASSERT_TRUE(Errors().empty()) << p->Message();
  NxOqlTreeNode* value = Query()->Son(2)->Son(1);
  EXPECT_EQ(value->kind, OQL_create);
  EXPECT_EQ(TypeOf(value), p->types.Builtin(OQL_T_NXDATE));
  // Fatal, because the next line reads through the value.
  ASSERT_NE(value->symbol->value, nullptr);
  EXPECT_EQ(DefaultTypeMgr(nullptr)->IsNullValue(NxDATE_T, value->symbol->value->GetValue()), 1);
  // A type without null values refuses nil.
  Run("select x from x in PersonExtent where x.age = nil");
  ASSERT_FALSE(Errors().empty());
  // The code differs from the usual type error: x.age is a long, which has no null value, so nil
  // is reported as not supported.
  EXPECT_EQ(Errors()[0], (Entry{ERR_OQL_NOT_SUPPORTED, "type error: type does not support NIL"}));
}

TEST_F(TypeCheck, ComparisonsWithLiterals) {
  // The literal is read as day, month, year: "03.05.2001" becomes 3 May and prints as 2001-05-03.
  // Taken as month first it would print 2001-03-05.
  Run("select x from x in PersonExtent where x.birthday = \"03.05.2001\"");
  ASSERT_TRUE(Errors().empty()) << p->Message();
  NxOqlTreeNode* date = Query()->Son(2)->Son(1);
  EXPECT_EQ(TypeOf(date), p->types.Builtin(OQL_T_NXDATE));
  ASSERT_NE(date->symbol->value, nullptr);
  NxString printed;
  DefaultTypeMgr(nullptr)->PrintToNxString(NxDATE_T, printed, date->symbol->value->GetValue(),
                                           "%Y-%m-%d", 1);
  EXPECT_STREQ(printed.StrGet(), "2001-05-03");

  // A literal that reads like a class name stays a string, and the class
  // built after it keeps its own type.
  Run("select x from x in PersonExtent where x.name = \"Person\"");
  ASSERT_TRUE(Errors().empty()) << p->Message();
  NxOqlTreeNode* text = Query()->Son(2)->Son(1);
  EXPECT_EQ(TypeOf(text), p->types.Builtin(OQL_T_STRING));
  // The literal stands on the left, before the path through spouse, so it is met before the class
  // member that the path needs.
  Run("select x from x in PersonExtent where \"Person\" = x.name and x.spouse.age > 3");
  EXPECT_TRUE(Errors().empty()) << p->Message();

  Run("select x from x in PersonExtent where x.name = 3");
  ASSERT_FALSE(Errors().empty());
  // The message names the member as written in the query and the type of the literal, not the type
  // the member has.
  EXPECT_EQ(Errors()[0].text, "type error: operator =: member \"x.name\" is not of type \"NxInt64\"");
}

}  // namespace
