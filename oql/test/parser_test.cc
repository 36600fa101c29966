// The grammar and the tree it builds: precedence by tree shape, golden
// dumps of real queries, syntax errors, tree rules, comparison options,
// multibyte texts and parses in two threads at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxoqlerr.h"
#include "inc/nxstring.h"
#include "oql/nxsymtab.h"
#include "oql/oqlscan.h"
#include "oql/oqlvalue.h"
#include "oql/test/oql_test_util.h"
#include "oql/test/oql_schema.h"
#include "oql/test/parse_test_util.h"

namespace {

using oqltest::Parse;

// Precedence and associativity are read off the nesting. a - b - c has to group to the left as
// minus(minus(a,b),c), while "in" binds tighter than plus, so a + b in c becomes plus(a,in(b,c)).
TEST(OqlParser, PrecedenceByTreeShape) {
  struct Case {
    const char* text;
    const char* shape;
  };
  // Parentheses open several constructs: (a) - b, (a) + b and (a) * b must stay arithmetic, while
  // (T) x with an operand right behind it is a cast. A prefix * and a trailing [1] both apply to
  // the whole path, and a.b.c is one flat node with three sons, not two nested ones.
  const Case cases[] = {
      {"not a = b", "equal(not(a),b)"},
      {"a + b in c", "plus(a,in(b,c))"},
      {"a or b and c", "or(a,and(b,c))"},
      {"a and b or c", "or(and(a,b),c)"},
      {"-a * b", "mult(unary_minus(a),b)"},
      {"a - b - c", "minus(minus(a,b),c)"},
      {"(a) - b", "minus(a,b)"},
      {"(a) + b", "plus(a,b)"},
      {"(a) * b", "mult(a,b)"},
      {"(T) x", "cast(T,x)"},
      {"(a).b", "path_expr(a,b)"},
      {"a.b[1]", "ith(path_expr(a,b),1)"},
      {"*x.y", "dereference(path_expr(x,y))"},
      {"a not like b", "not_like(a,b)"},
      {"a = b not like c", "not_like(equal(a,b),c)"},
      {"a < b = c", "equal(less_then(a,b),c)"},
      {"exists x in xs: x > 1 and x < 3", "exists(variable_decl(x,xs),and(greater_then(x,1),less_then(x,3)))"},
      {"a.b.c", "path_expr(a,b,c)"},
      {"a <all b", "all(a,b)"},
      {"list(1..3)", "listrange(1,3)"},
      {"f(1, 2)", "create(f,actual_parameters(1,2))"},
  };
  for (const Case& c : cases) {
    Parse p;
    // A 0 speaks for the grammar alone. The lone cast (T) x passes here although the tree records
    // an error for such casts, as StarsAndCasts checks.
    EXPECT_EQ(p.Run(c.text), 0) << c.text << ": " << p.FirstError();
    EXPECT_EQ(p.Shape(), c.shape) << c.text;
  }
}

// The exact printed trees of real queries, typed over the test schema,
// kept under golden/. With NX_UPDATE_GOLDEN set the files are written
// instead.
TEST(OqlParser, GoldenDumps) {
  // The parses below read the dictionary through a pointer, so the schema has to outlive them;
  // without a usable one the test stops here.
  oqltest::OqlSchema schema;
  ASSERT_EQ(schema.result(), 0) << schema.failed();
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"sfwg_order_desc", "select x from Person x where x.age > 3 order by x.name desc"},
      {"distinct_path", "select distinct p.name from p in Persons where p.address.city = \"abc\""},
      {"count_star", "select count(*) from Person p"},
      {"where_alone", "where age > 3"},
      {"path_three", "a.b.c"},
      {"cast_path", "(Person)x.name"},
      {"equal_options", "x =<IC FT> y"},
      {"like_options", "x like<IW> y"},
      {"define_query", "define q as select p from Persons p; q"},
      {"exists", "exists x in xs: x > 1"},
      {"forall", "for all x in xs: x < 9"},
      {"struct", "struct(a: 1, b: \"s\")"},
      {"listrange", "list(1..3)"},
      {"element_select", "element(select p from Persons p)"},
      {"in_subselect", "select p from Persons p where p.id in select q.id from Q q"},
      {"empty_query", ""},
      {"schema_distinct_city",
       "select distinct p.name from p in PersonExtent where p.address.city = \"abc\""},
      {"schema_exists_children",
       "select x from x in PersonExtent where exists c in x.children: c.age > 1"},
  };
  const bool update = std::getenv("NX_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    Parse p(schema.dict());
    EXPECT_EQ(p.Run(c.text), 0) << c.text << ": " << p.FirstError();
    const std::string dump = p.Dump();
    const std::string path = std::string(NX_OQL_GOLDEN_DIR) + "/" + c.file + ".txt";
    // In update mode the dump is written and the comparison skipped, so such a run checks only
    // that the texts parse. Files are written and read in binary mode, which makes the comparison
    // exact to the byte.
    if (update) {
      std::ofstream(path, std::ios::binary) << dump;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing golden file ends the whole test, so the cases after it are not compared in that
    // run.
    ASSERT_TRUE(in.good()) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(dump, golden.str()) << c.text;
  }
}

TEST(OqlParser, ShapesOfStatements) {
  Parse p;
  ASSERT_EQ(p.Run("select x from Person x where x.age > 3 order by x.name desc"), 0);
  NxOqlTreeNode* q = p.Query();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->kind, OQL_sfwg);
  // The sons are projection, from, where and sort, in that order. Without a where the sort moves
  // up to index 2, as in the query with two keys below.
  ASSERT_EQ(q->SonCount(), 4);
  EXPECT_EQ(q->Son(3)->kind, OQL_sort);
  EXPECT_EQ(Parse::Shape(q->Son(3)), "sort(sortDesc(path_expr(x,name)))");
  Parse count;
  ASSERT_EQ(count.Run("select count(*) from Person p"), 0);
  // The count is lifted out of the projection: it becomes the outermost node, and the star stays
  // behind as what the inner select yields.
  EXPECT_EQ(count.Shape(), "count(sf(*,from(variable_decl(p,Person))))");
  EXPECT_EQ(count.Query()->Son(0)->Son(0)->kind, OQL_id);
  Parse empty;
  ASSERT_EQ(empty.Run(""), 0);
  // For the empty text the kind of the root itself is the sign, so the root is checked and not
  // Query().
  EXPECT_EQ(empty.tree.root->kind, OQL_empty_query);
  Parse program;
  ASSERT_EQ(program.Run("define q as select p from Persons p; q"), 0);
  // A program nests to the right: each query_prog holds one statement and then the rest, so the
  // define is the first son and the closing q sits in a query_prog of its own.
  EXPECT_EQ(Parse::Shape(program.tree.root),
            "query_prog(define(q,sf(p,from(variable_decl(p,Persons)))),query_prog(q))");
  Parse keys;
  ASSERT_EQ(keys.Run("select x from X x order by x.a, x.b desc"), 0);
  // A further key joins the first key's node and takes its direction as kind.
  EXPECT_EQ(Parse::Shape(keys.Query()->Son(2)), "sort(sortAsc(path_expr(x,a),sortDesc(x,b)))");
  EXPECT_EQ(keys.Query()->Son(2)->Son(0)->Son(1)->kind, OQL_sortDesc);
}

TEST(OqlParser, SyntaxErrors) {
  {
    Parse p;
    EXPECT_EQ(p.Run("x = = y and = z"), 1);
    EXPECT_EQ(p.errors.count, 1);  // only the first is reported
    EXPECT_EQ(p.FirstError(), "parse error at token '=' in line: \n1:\"\"");
  }
  {
    Parse p;
    EXPECT_EQ(p.Run("1 = 1\nand and"), 1);
    NxString message;
    p.errors.GetOqlErrMsg(message);
    EXPECT_EQ(std::string(message.StrGet()),
              "# -3003 : syntax error\n"
              "# -3003 : parse error at token 'and' in line: \n2:\"and and\"\n");
  }
  {
    Parse p;
    EXPECT_EQ(p.Run("all"), 1);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(p.FirstError().rfind("parse error", 0), 0u);
  }
}

// The limit of the parser stack lies between the two depths: 9000 parentheses fit and 10001 do
// not. An overflow returns 2, which sets it apart from the 1 of a syntax error.
TEST(OqlParser, DeepNesting) {
  Parse deep;
  const std::string tooDeep = std::string(10001, '(') + "x" + std::string(10001, ')');
  EXPECT_EQ(deep.Run(tooDeep.c_str()), 2);
  EXPECT_EQ(deep.FirstError().rfind("parser stack overflow", 0), 0u) << deep.FirstError();
  Parse fits;
  const std::string nested = std::string(9000, '(') + "x" + std::string(9000, ')');
  EXPECT_EQ(fits.Run(nested.c_str()), 0) << fits.FirstError();
  // Parentheses leave no nodes of their own, so 9000 levels shrink to the single leaf.
  EXPECT_EQ(fits.Shape(), "x");
}

// A literal the scanner rejects makes the parse return 1 like a syntax error. The scanner's
// message must be the first entry, ahead of anything the parser may add after it.
TEST(OqlParser, ScannerErrorsReachTheParse) {
  Parse p;
  const std::string longText = "x = \"" + std::string(5000, 's') + "\"";
  EXPECT_EQ(p.Run(longText.c_str()), 1);
  EXPECT_EQ(p.FirstError().rfind("string literal to long", 0), 0u);
  Parse q;
  EXPECT_EQ(q.Run("x = \"open"), 1);
  EXPECT_EQ(q.FirstError().rfind("unterminated string literal", 0), 0u);
}

// A failed allocation of the scanner, at each of its first allocations,
// ends the parse with an error; the process lives on and parses again.
TEST(OqlParser, ScannerAllocationFailures) {
  for (int n = 1; n <= 4; ++n) {
    Parse p;
    NxOqlFailScannerAllocation(n);
    const int rc = p.Run("select x from X x where x.a = \"text\"");
    // The switch is set back to 0 straight after the parse; left on, it could make a later parse
    // fail that has nothing to do with this test.
    NxOqlFailScannerAllocation(0);
    if (rc == 0) continue;  // fewer allocations than n
    EXPECT_EQ(rc, 2) << n;
    ASSERT_GE(p.errors.count, 1) << n;
    // The fatal entry is looked for at the end of the list, so entries recorded before it do no
    // harm. For a count of 1 the index is 0.
    EXPECT_EQ(p.errors[static_cast<short>(p.errors.count - 1)]->code, ERR_OQL_FATAL) << n;
  }
  Parse after;
  EXPECT_EQ(after.Run("a = b"), 0);
}

// A name used twice shares one symbol, while each literal gets its own even when the tags are
// equal. Code that attaches data to a name's symbol therefore affects each use of that name.
TEST(OqlTree, SymbolsOfLeaves) {
  Parse p;
  ASSERT_EQ(p.Run("a = a or \"s\" = \"s\""), 0);
  NxOqlTreeNode* q = p.Query();  // or(equal(a,a), equal("s","s"))
  NxOqlTreeNode* names = q->Son(0);
  NxOqlTreeNode* strings = q->Son(1);
  EXPECT_EQ(names->Son(0)->symbol, names->Son(1)->symbol);
  EXPECT_NE(strings->Son(0)->symbol, strings->Son(1)->symbol);
  EXPECT_STREQ(strings->Son(0)->symbol->tag, strings->Son(1)->symbol->tag);
  // An operator has no text of its own to serve as a tag, so its symbol carries a generated one.
  EXPECT_STREQ(q->symbol->tag, "__or_3");
}

// The two members called name belong to different variables. In a shared scope they would fall
// together into one symbol, as the two uses of a do in SymbolsOfLeaves.
TEST(OqlTree, PathMembersHaveScopesOfTheirOwn) {
  Parse p;
  ASSERT_EQ(p.Run("x.name = y.name"), 0);
  NxOqlTreeNode* eq = p.Query();
  NxOqlTreeNode* left = eq->Son(0);
  NxOqlTreeNode* right = eq->Son(1);
  EXPECT_STREQ(left->symbol->tag, "x.name");
  EXPECT_STREQ(right->symbol->tag, "y.name");
  NxSymbol* m1 = left->Son(1)->symbol;
  NxSymbol* m2 = right->Son(1)->symbol;
  EXPECT_NE(m1, m2);
  EXPECT_NE(m1->scope, 0);
  EXPECT_NE(m1->scope, m2->scope);
  EXPECT_EQ(p.tree.symbolTable->FindSymbol("name", m1->scope), m1);
  // The path as a whole is entered in the same scope as its member, under the full text of the
  // path.
  EXPECT_EQ(p.tree.symbolTable->FindSymbol("x.name", m1->scope), left->symbol);
  // A longer path keeps one symbol of its whole tag.
  Parse longer;
  ASSERT_EQ(longer.Run("a.b.c"), 0);
  EXPECT_STREQ(longer.Query()->symbol->tag, "a.b.c");
  // No symbol is made for the partial path: a.b is not found in the scope where the members of
  // a.b.c live.
  EXPECT_EQ(longer.tree.symbolTable->FindSymbol("a.b", longer.Query()->Son(1)->symbol->scope),
            nullptr);
}

TEST(OqlTree, StarsAndCasts) {
  Parse twice;
  // The grammar accepts the second star, so Run returns 0 and the objection is found only in the
  // error list. The tree is still built in full, with both stars in it.
  EXPECT_EQ(twice.Run("select * from X x where count(*) > 1"), 0);
  EXPECT_TRUE(twice.HasError(ERR_OQL_FATAL, "only one * symbol allowed in an OQL query"))
      << twice.Message();
  EXPECT_EQ(twice.Shape(), "sfw(*,from(variable_decl(x,X)),greater_then(*,1))");
  Parse cast;
  EXPECT_EQ(cast.Run("(Person) x"), 0);
  EXPECT_TRUE(cast.HasError(ERR_OQL_FATAL,
                            "cast expressions can only be used as a part of path expressions"))
      << cast.Message();
  Parse path;
  EXPECT_EQ(path.Run("(Person)x.name"), 0);
  // The cast names the path and its last member.
  EXPECT_EQ(path.Shape(), "path_expr(x,(Person)name)");
  // The tag keeps the cast in front as it was written, while the shape shows it on the last
  // member, name.
  EXPECT_STREQ(path.Query()->symbol->tag, "(Person)x.name");
}

TEST(OqlTree, ExtentsOfUnknownClasses) {
  Parse p;
  ASSERT_EQ(p.Run("exists p in Nothing: p > 1"), 0);
  NxOqlTreeNode* decl = p.Query()->Son(0);
  ASSERT_EQ(decl->kind, OQL_variable_decl);
  // Son 1 of a declaration is the collection, after the variable at son 0. This Parse has no
  // database, so no class can be found for the name, yet the parse itself succeeds.
  EXPECT_EQ(p.tree.CheckFindExtent(decl->Son(1)), -1);
}

TEST(OqlTree, NodeKindRules) {
  EXPECT_EQ(NxOqlTreeNode::MustTurn(8), 0);
  EXPECT_EQ(NxOqlTreeNode::MustTurn(98), 0);
  EXPECT_EQ(NxOqlTreeNode::MustTurn(OQL_path_expr), 1);
  EXPECT_EQ(NxOqlTreeNode::MustTurn(OQL_count), 1);
  int k = OQL_equal;
  EXPECT_EQ(NxOqlTreeNode::TurnCompOp(k), OQL_equal);
  // Turning swaps the operands and does not negate: a >= b says the same as b <= a, so
  // greater_equal pairs with less_equal and not with less_then. Equality reads the same both ways
  // and stays.
  const int pairs[][2] = {{OQL_greater_equal, OQL_less_equal},
                          {OQL_less_equal, OQL_greater_equal},
                          {OQL_greater_then, OQL_less_then},
                          {OQL_less_then, OQL_greater_then}};
  for (const auto& pair : pairs) {
    int kind = pair[0];
    EXPECT_EQ(NxOqlTreeNode::TurnCompOp(kind), pair[1]);
  }
  // Nodes made on the stack with a null second argument are enough here, as the answers depend on
  // the kind. They do not simply follow the kinds' names: dsf does not count as a select, nor
  // group_sort as a group, having or sort node.
  NxOqlTreeNode dsf(OQL_dsf, nullptr), sfw(OQL_sfw, nullptr), groupSort(OQL_group_sort, nullptr),
      sortDesc(OQL_sortDesc, nullptr);
  EXPECT_EQ(dsf.IsSelect(), 0);
  EXPECT_EQ(sfw.IsSelect(), 1);
  EXPECT_EQ(groupSort.IsGroupHavingSort(), 0);
  EXPECT_EQ(sortDesc.IsGroupHavingSort(), 1);
  EXPECT_STREQ(NxOqlErrorPhrase(OQL_sortDesc), "function sort() descanding");
  // Kinds without a name give an empty string and not null, so callers can append the result
  // unchecked.
  EXPECT_STREQ(NxOqlTreeNodeName(OQL_compare_params), "");
  EXPECT_STREQ(NxOqlTreeNodeName(105), "");
}

TEST(OqlTree, ComparisonOptions) {
  struct Case {
    const char* text;
    int kind;
    int options;
  };
  // Options are bits that add up: IC alone gives 0x20, and IC with IS gives 0xA0, which is 0x20
  // plus 0x80. FT changes the kind to equal_ft instead, and the options are then 0 even with IC
  // beside it; like<IW> gives 0 too, although =<IW> gives 0x10. Upper and lower case are both
  // accepted.
  const Case cases[] = {
      {"x =<ic> y", OQL_equal, 0x20},
      {"x like<IW> y", OQL_like, 0},
      {"x =<IW> y", OQL_equal, 0x10},
      {"x =<FT> y", OQL_equal_ft, 0},
      {"x =<IC IS> y", OQL_equal, 0xA0},
      {"x !=<id iy em other> y", OQL_diff, 0x340},
      {"x =<IC FT> y", OQL_equal_ft, 0},
  };
  for (const Case& c : cases) {
    Parse p;
    ASSERT_EQ(p.Run(c.text), 0) << c.text;
    NxOqlTreeNode* cmp = p.Query();
    EXPECT_EQ(cmp->kind, c.kind) << c.text;
    // The options always form a third son in these cases, even when their value is 0, so the node
    // has three sons and not two.
    ASSERT_EQ(cmp->SonCount(), 3) << c.text;
    EXPECT_EQ(cmp->Son(2)->kind, OQL_compare_params);
    EXPECT_EQ(cmp->Son(2)->options, c.options) << c.text;
  }
}

TEST(OqlParser, MultibyteTexts) {
  oqltest::StartedKernel kernel;  // the code sets
  ASSERT_GT(kernel.result(), 0);
  Parse p;
  NxString text(NxCODESET_ISO8859_1, NxLANG_GERMAN);
  text.MakeString("s = \"gr\xFCn\" or c = '\xFC'", NxCODESET_ISO8859_1, -1, 1);
  // These checks come first because the comparisons further down mean something only if the text
  // really kept its code set and language.
  ASSERT_EQ(text.GetCodeSet(), NxCODESET_ISO8859_1);
  ASSERT_EQ(text.GetLanguage(), NxLANG_GERMAN);
  // This calls the parser directly, since Parse::Run takes plain characters and would lose the
  // code set and language.
  ASSERT_EQ(p.parser.Parse(text, nullptr), 0) << p.FirstError();
  EXPECT_EQ(p.tree.multibyteMode, 1);
  NxOqlTreeNode* q = p.Query();
  NxSymbol* s = q->Son(0)->Son(1)->symbol;
  ASSERT_NE(s->value, nullptr);
  const NxString* value = static_cast<NxString*>(s->value->GetValue());
  EXPECT_EQ(value->GetCodeSet(), text.GetCodeSet());
  EXPECT_EQ(value->GetLanguage(), NxLANG_GERMAN);
  EXPECT_EQ(*value == NxString("gr\xFCn"), 1);
  NxSymbol* c = q->Son(1)->Son(1)->symbol;
  ASSERT_NE(c->value, nullptr);
  // The character literal is held as a two-byte number, not as a string. 0xFC is the value of its
  // single byte in ISO 8859-1 and also its Unicode code.
  EXPECT_EQ(c->value->GetValueSize(), 2);
  EXPECT_EQ(*static_cast<unsigned short*>(c->value->GetValue()), 0xFC);
}

// Each parse has its own scanner and parser state: two threads parsing
// different texts at once each get their own trees.
TEST(OqlParser, ParsesInTwoThreadsKeepTheirOwnTrees) {
  const char* texts[2] = {"select x from Person x where x.age > 3 order by x.name desc",
                          "exists y in ys: y.a = \"b\" and not y.c"};
  // The expected dumps are made one after the other before a thread starts, so the threads are
  // measured against undisturbed parses.
  std::string expected[2];
  for (int i = 0; i < 2; ++i) {
    Parse p;
    ASSERT_EQ(p.Run(texts[i]), 0);
    expected[i] = p.Dump();
  }
  // Each thread writes only the element of its own index, so no lock is needed, and the counts are
  // read after both joins.
  int mismatches[2] = {0, 0};
  auto work = [&](int i) {
    for (int n = 0; n < 1000; ++n) {
      // A new Parse in each of the 1000 rounds makes setup and teardown of the scanner and parser
      // overlap between the threads too, not just the parsing.
      Parse p;
      if (p.Run(texts[i]) != 0 || p.Dump() != expected[i]) ++mismatches[i];
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

}  // namespace
