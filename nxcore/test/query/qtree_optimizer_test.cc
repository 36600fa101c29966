// The optimizer's rewrites of query trees: constants, pairs of conditions
// on one member, the surgery, the walks, and a model check that every
// rewrite keeps what the tree answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxconfig.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxquery.h"
#include "nxcore/inc/nxprefix.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/qtree_world.h"
#include "nxcore/test/query/rule_switches.h"

namespace nxtest {
namespace {

using Write = std::function<void(NxQuery&)>;

// Shape with the operands of AND and OR in a fixed order, so that the
// optimizer's reordering by estimate does not matter.
std::string Canon(NxQTElem* e) {
  // The sub-query is tested before the operators so that its own sub-tree goes through Canon too;
  // handed to Shape, the operands inside it would keep the order the optimizer left them in. A
  // negated sub-query on member 4 over a FALSE sub-tree prints as "Q4![FALSE]". Null fails both
  // casts and ends in Shape.
  if (NxSubClassElem* sub = e != nullptr ? e->cast2NxSubClassElem() : nullptr) {
    return "Q" + std::to_string(sub->GetMemberIndex()) + (sub->GetNegation() != 0 ? "!" : "") + "[" +
           (sub->GetSubTree() != nullptr ? Canon(sub->GetSubTree()) : "") + "]";
  }
  NxBoolOpElem* op = e != nullptr ? e->cast2NxBoolOpElem() : nullptr;
  // Operators other than AND and OR are printed by Shape with their operands in tree order. That
  // is why the rule table expects "XOR(T0=,FALSE)", with the condition first, but "OR(FALSE,T0=)".
  if (op == nullptr || (op->cast2NxAndElem() == nullptr && op->cast2NxOrElem() == nullptr)) {
    return Shape(e);
  }
  std::string a = Canon(op->GetLeft());
  std::string b = Canon(op->GetRight());
  // The operands are ordered as plain strings, and the expected shapes have to be written the same
  // way. In ASCII '<' sorts before '=' and '=' before '>', and "FALSE" before "T0=" before "TRUE",
  // so x > 5 AND x < 5 is expected as "AND(T0<,T0>)".
  if (b < a) std::swap(a, b);
  return std::string(op->cast2NxAndElem() != nullptr ? "AND" : "OR") + "(" + a + "," + b + ")";
}

// Marks the element and everything below it that is reached through boolean operators; sub-trees
// of sub-queries are not entered. The model check does this to the rewritten tree before it
// compares the tree with keys.
void Indexed(NxQTElem* e) {
  if (e == nullptr) return;
  e->SetAttr(1, NxQTA_INDEXED);
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    Indexed(op->GetLeft());
    Indexed(op->GetRight());
  }
}

// Follows the left operands down to the first leaf. The answer is null if that leaf is no plain
// condition, as when a whole tree has been rewritten to a constant, so callers need another source
// then.
NxTypeElem* FirstCondition(NxQTElem* e) {
  while (e != nullptr && e->cast2NxBoolOpElem() != nullptr) e = e->cast2NxBoolOpElem()->GetLeft();
  return e != nullptr ? e->cast2NxTypeElem() : nullptr;
}

// Fixture for optimizer passes over a shared base. The member tree is declared after base and is
// therefore destroyed before it, and it keeps the last rewritten tree alive after the local
// optimizer that worked on it has gone.
class OptimizerTest : public QTreeTest {
 protected:
  OptimizerTest() : base(&w.dict) {}

  // Builds the query, runs one pass without indexes and answers the
  // canonical shape; the rewritten tree stays in `tree`.
  std::string Optimized(const Write& write, int* rc = nullptr) {
    Built built = BuildOf(write);
    EXPECT_EQ(built.rc, 0);
    // The pass may put another element in the root's place and hands it back through this
    // variable. Ownership therefore leaves the smart pointer before the pass and goes to tree
    // after it; otherwise built would free an element that the optimizer has already removed.
    NxQTElem* root = built.tree.release();
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    const int result = optimizer.Run_NoIndex(root);
    if (rc != nullptr) *rc = result; else EXPECT_EQ(result, 0);
    tree.reset(root);
    return Canon(root);
  }

  struct ShapeCase {
    const char* what;
    Write write;
    const char* shape;
  };
  // Each query after one pass has the shape given.
  void ExpectOptimized(const std::vector<ShapeCase>& cases) {
    // The trace names the case in a failure message, since the shapes alone often look alike. The
    // comparison is by content, because one side is a std::string.
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Optimized(c.write), c.shape);
    }
  }

  BucketBase base;
  Tree tree;
};

// The closure captures by value because it is run later, when the query is built, and the
// parameters are gone by then.
auto Age(int v, u16 op) {
  return [=](NxQuery& q) { Int(q, kAge, v, op); };
}
// Only the pointer to the text is captured, not the characters, so the text has to live until the
// query is written. String literals do.
auto Name(const char* v, u16 op) {
  return [=](NxQuery& q) { Text(q, kName, v, op); };
}
// Writes the operator first and then both operands, which is the order of a prefix query. Since
// the result is a Write again, pairs can be nested to any shape.
Write Pair(u8 op, const Write& a, const Write& b) {
  return [=](NxQuery& q) {
    Op(q, op);
    a(q);
    b(q);
  };
}

// ---- The rule table ------------------------------------------------------------------

TEST_F(OptimizerTest, EachRewriteAppliesWithItsRuleAndNotWithout) {
  // Each case is run twice, and the shape without the rule shows that this rule does the rewrite
  // and no other one steps in. For x > 3 AND x < 5 both shapes are the same: the pair stays two
  // conditions either way.
  struct Case {
    const char* what;
    short rule;
    Write write;
    const char* on;   // shape with the rule enabled
    const char* off;  // shape with the rule disabled
  };
  // The rows with constants capture this closure by reference, so it has to be declared before the
  // table and live as long as it.
  const Write age = Age(1, NxCMP_EQ);
  const Case cases[] = {
      {"x >= 5 AND x <= 5", 110, Pair(NxAND, Age(5, NxCMP_GTE), Age(5, NxCMP_LTE)), "T0=", "T0="},
      {"x > 5 AND x < 5 on an int", 113, Pair(NxAND, Age(5, NxCMP_GT), Age(5, NxCMP_LT)), "FALSE",
       "AND(T0<,T0>)"},
      {"x == 3 AND x == 5", 120, Pair(NxAND, Age(3, NxCMP_EQ), Age(5, NxCMP_EQ)), "FALSE",
       "AND(T0=,T0=)"},
      {"x < 3 AND x > 5", 121, Pair(NxAND, Age(3, NxCMP_LT), Age(5, NxCMP_GT)), "FALSE",
       "AND(T0<,T0>)"},
      {"x < 3 AND x < 5", 122, Pair(NxAND, Age(3, NxCMP_LT), Age(5, NxCMP_LT)), "T0<",
       "AND(T0<,T0<)"},
      {"x > 3 AND x > 5", 123, Pair(NxAND, Age(3, NxCMP_GT), Age(5, NxCMP_GT)), "T0>",
       "AND(T0>,T0>)"},
      {"x > 3 AND x < 5", 124, Pair(NxAND, Age(3, NxCMP_GT), Age(5, NxCMP_LT)), "AND(T0<,T0>)",
       "AND(T0<,T0>)"},
      {"x == 4 OR x == 4", 126, Pair(NxOR, Age(4, NxCMP_EQ), Age(4, NxCMP_EQ)), "T0=",
       "OR(T0=,T0=)"},
      {"x == 4 OR x <> 4", 127, Pair(NxOR, Age(4, NxCMP_EQ), Age(4, NxCMP_NEQ)), "TRUE",
       "OR(T0<>,T0=)"},
      {"x < 4 OR x > 4", 128, Pair(NxOR, Age(4, NxCMP_LT), Age(4, NxCMP_GT)), "T0<>",
       "OR(T0<,T0>)"},
      {"x > 3 OR x < 5", 130, Pair(NxOR, Age(3, NxCMP_GT), Age(5, NxCMP_LT)), "TRUE",
       "OR(T0<,T0>)"},
      {"x < 3 OR x < 5", 131, Pair(NxOR, Age(3, NxCMP_LT), Age(5, NxCMP_LT)), "T0<",
       "OR(T0<,T0<)"},
      {"x == 3 OR x < 5", 131, Pair(NxOR, Age(3, NxCMP_EQ), Age(5, NxCMP_LT)), "T0<",
       "OR(T0<,T0=)"},
      {"x > 3 OR x > 5", 131, Pair(NxOR, Age(3, NxCMP_GT), Age(5, NxCMP_GT)), "T0>",
       "OR(T0>,T0>)"},
      {"x <> 4", 136, Age(4, NxCMP_NEQ), "T0=!", "T0<>"},
      {"y AND FALSE", 101, [&](NxQuery& q) { Op(q, NxAND); age(q); ASSERT_EQ(q.SetConstant(0), 0); },
       "FALSE", "AND(FALSE,T0=)"},
      {"y OR FALSE", 102, [&](NxQuery& q) { Op(q, NxOR); age(q); ASSERT_EQ(q.SetConstant(0), 0); },
       "T0=", "OR(FALSE,T0=)"},
      {"y XOR FALSE", 102, [&](NxQuery& q) { Op(q, NxXOR); age(q); ASSERT_EQ(q.SetConstant(0), 0); },
       "T0=", "XOR(T0=,FALSE)"},
      {"y AND TRUE", 104, [&](NxQuery& q) { Op(q, NxAND); age(q); ASSERT_EQ(q.SetConstant(1), 0); },
       "T0=", "AND(T0=,TRUE)"},
      {"y OR TRUE", 105, [&](NxQuery& q) { Op(q, NxOR); age(q); ASSERT_EQ(q.SetConstant(1), 0); },
       "TRUE", "OR(T0=,TRUE)"},
  };
  for (const Case& c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (on ? " with its rule" : " without its rule"));
      // Declared inside the inner loop, so that the switches last for one run of one case and the
      // next run starts with its own.
      RuleSwitches rules;
      rules.Set(c.rule, on);
      EXPECT_EQ(Optimized(c.write), on ? c.on : c.off);
    }
  }
}

// The two conditions get hand-made keys, 'L' on x >= 5 as the lower bound and 'U' on x <= 5 as the
// upper one. After the merge into x == 5 the surviving condition has to carry both, although each
// side brought just one.
TEST_F(OptimizerTest, TheMergedConditionKeepsTheKeysOfBothAndIsPreparedAgain) {
  Built built = BuildOf(Pair(NxAND, Age(5, NxCMP_GTE), Age(5, NxCMP_LTE)));
  ASSERT_EQ(built.rc, 0);
  NxQTElem* root = built.tree.release();
  NxBoolOpElem* op = root->cast2NxBoolOpElem();
  for (NxQTElem* side : {op->GetLeft(), op->GetRight()}) {
    NxTreeBounds& bounds = side->cast2NxTypeElem()->GetTreeBounds();
    // A reference to the pointer, so that the assignment below lands in the bounds themselves. The
    // GT bit tells the sides apart: it is set in NxCMP_GTE and not in NxCMP_LTE.
    u8*& key = (side->cast2NxTypeElem()->GetRelation() & NxCMP_GT) != 0 ? bounds.lowerKey : bounds.upperKey;
    key = static_cast<u8*>(std::malloc(1));
    key[0] = (side->cast2NxTypeElem()->GetRelation() & NxCMP_GT) != 0 ? 'L' : 'U';
    ((side->cast2NxTypeElem()->GetRelation() & NxCMP_GT) != 0 ? bounds.lowerKeyLength : bounds.upperKeyLength) = 1;
    // Both bounds name the operator, which is the element the merge removes. The check near the
    // end then proves that the merge points them at the merged condition.
    bounds.element = op;
  }
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  // The merge answers the result of preparing the merged condition again.
  EXPECT_EQ(optimizer.OptimizeTree(root, nullptr), 0);
  tree.reset(root);
  NxTypeElem* merged = root->cast2NxTypeElem();
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->GetRelation() & 7, NxCMP_EQ);
  // The merged condition has taken the place of the root, so it must not keep a link to the
  // removed operator as its parent.
  EXPECT_EQ(merged->GetParent(), nullptr);
  NxTreeBounds& bounds = merged->GetTreeBounds();
  ASSERT_NE(bounds.lowerKey, nullptr);
  ASSERT_NE(bounds.upperKey, nullptr);
  EXPECT_EQ(bounds.lowerKey[0], 'L');
  EXPECT_EQ(bounds.upperKey[0], 'U');
  EXPECT_EQ(bounds.element, merged);  // no longer the removed operator
  // The operator was removed by the merge but can still be read, because the optimizer parks
  // removed elements and frees them when it is itself destroyed. Type 0 marks a removed element.
  EXPECT_EQ(op->GetQTreeType(), 0);
}

TEST_F(OptimizerTest, TheRunOverObjectsInMemoryRewritesLikeTheRunWithoutIndexes) {
  Built built = BuildOf(Pair(NxAND, Age(3, NxCMP_LT), Age(5, NxCMP_LT)));
  ASSERT_EQ(built.rc, 0);
  NxQTElem* root = built.tree.release();
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  u16 lists = 0;
  EXPECT_EQ(optimizer.Run_Memory(root, &lists), 0);
  tree.reset(root);
  EXPECT_EQ(Canon(root), "T0<");

  // A failed preparation is answered before any rewrite.
  Built unbound = BuildOf(Pair(NxAND, Age(3, NxCMP_LT), Age(5, NxCMP_LT)));
  NxQTElem* other = unbound.tree.release();
  NxQTreeOptimizer withoutBase(nullptr, nullptr, nullptr);
  EXPECT_LT(withoutBase.Run_Memory(other, &lists), 0);
  EXPECT_LT(withoutBase.Run_NoIndex(other), 0);
  // The pair would become a single "T0<" if any rewriting had happened, so the unchanged shape
  // shows that both runs stopped at the failed preparation.
  EXPECT_EQ(Canon(other), "AND(T0<,T0<)");
  unbound.tree.reset(other);
}

// The tree of a query, rewritten and prepared in one call, or no tree at
// all: nothing of a failed build or preparation is left to the caller.
TEST_F(OptimizerTest, AnOptimizedTreeIsBuiltRewrittenAndPreparedOrNotMadeAtAll) {
  struct Case {
    const char* what;
    NxQueryType type;
    Write write;
    NxBase* on;
    int rc;
    u16 sorts;
    const char* shape;  // null: no tree
  };
  const Case cases[] = {
      {"a range of one value becomes one equality", NxPREFIX,
       Pair(NxAND, Age(5, NxCMP_GTE), Age(5, NxCMP_LTE)), &base, 0, 0, "T0="},
      {"an infix query is converted first", NxINFIX,
       [](NxQuery& q) {
         // No operator is written between the two conditions. That they come out as one "T0<"
         // shows that the conversion from infix joined them before the rewrite looked at them as a
         // pair.
         Int(q, kAge, 3, NxCMP_LT);
         Int(q, kAge, 5, NxCMP_LT);
       },
       &base, 0, 0, "T0<"},
      {"its sort members are counted", NxPREFIX, [](NxQuery& q) { Sort(q, kAge); }, &base, 0, 1,
       "S0"},
      {"sort members left to merge: the build's warning comes with the tree", NxPREFIX,
       Pair(NxOR, Pair(NxAND, Age(1, NxCMP_EQ), [](NxQuery& q) { Sort(q, kAge); }),
            Pair(NxAND, Age(2, NxCMP_EQ), [](NxQuery& q) { Sort(q, kAge); })),
       &base, WRN_NX_ADD_SYNTAX_CHECK_NEEDED, 2, "OR(AND(S0,T0=),AND(S0,T0=))"},
      {"a member past the class's table", NxPREFIX, [](NxQuery& q) { Int(q, kMembers, 1); }, &base,
       ERR_NX_NO_MEMBER, 0, nullptr},
      {"a tree that cannot be prepared without a base", NxPREFIX, Age(1, NxCMP_EQ), nullptr,
       ERR_NX_NO_CLASSDESC, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queries.push_back(new NxQuery(c.type));
    c.write(*queries.back());
    // Starts at a count that no case expects, so the cases with 0 prove that the call sets it, on
    // failure as well. The tree pointer gets a non-null start for the same reason: a failed call
    // has to write null over it.
    u16 sorts = 7;
    NxQTree* built = reinterpret_cast<NxQTree*>(&sorts);  // overwritten whatever happens
    const int rc = queries.back()->BuildOptimizedQTree(c.on, w.owner, sorts, built);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(sorts, c.sorts);
    if (c.shape == nullptr) {
      EXPECT_EQ(built, nullptr);
      continue;
    }
    ASSERT_NE(built, nullptr);
    tree.reset(built->cast2NxQTElem());
    EXPECT_EQ(Canon(tree.get()), c.shape);
    EXPECT_EQ(tree->GetParent(), nullptr);
  }
}

// The same form on an int, x > 5 AND x < 5, becomes FALSE in the rule table. For strings the pair
// has to stay as it was written, even with equal values on both sides.
TEST_F(OptimizerTest, AStringRangeThatIsEmptyByBytesStays) {
  EXPECT_EQ(Optimized(Pair(NxAND, Name("k", NxCMP_GT), Name("k", NxCMP_LT))), "AND(T1<,T1>)");
}

// Two conditions that both ignore case are kept as well: "ABC" and "abc" differ byte by byte, yet
// one name can equal both of them. Compared exactly the same two values exclude each other, and
// the AND becomes FALSE.
TEST_F(OptimizerTest, ConditionsComparedUnderOtherModifiersAreNotMerged) {
  // "abc" satisfies both conditions, so they must not be found
  // contradictory; the same values compared alike still are.
  ExpectOptimized({
      {"ignore-case against exact", Pair(NxAND, Name("ABC", NxCMP_EQ | NxCMP_IGNORECASE), Name("abc", NxCMP_EQ)),
       "AND(T1=,T1=)"},
      {"both ignore case", Pair(NxAND, Name("ABC", NxCMP_EQ | NxCMP_IGNORECASE),
                                Name("abc", NxCMP_EQ | NxCMP_IGNORECASE)),
       "AND(T1=,T1=)"},
      {"both ignore diacritics", Pair(NxAND, Name("a", NxCMP_LT | NxCMP_IGNOREDIACRITICS),
                                      Name("b", NxCMP_LT | NxCMP_IGNOREDIACRITICS)),
       "AND(T1<,T1<)"},
      {"exact and exact", Pair(NxAND, Name("ABC", NxCMP_EQ), Name("abc", NxCMP_EQ)), "FALSE"},
      {"OR under ignore case", Pair(NxOR, Name("ABC", NxCMP_EQ | NxCMP_IGNORECASE), Name("abc", NxCMP_EQ)),
       "OR(T1=,T1=)"},
  });
}

// Rule 133 governs pairs under OR and rule 134 pairs under AND. With the operator's rule off, x <
// 3 AND x < 5 stays two conditions even though the test leaves the rule for that pair, 122,
// untouched.
TEST_F(OptimizerTest, PairsAreLeftAloneWhenTheirOperatorRulesAreOff) {
  for (short rule : {short{133}, short{134}}) {
    SCOPED_TRACE(rule);
    RuleSwitches rules;
    rules.Set(rule, false);
    const u8 op = rule == 133 ? NxOR : NxAND;
    EXPECT_EQ(Optimized(Pair(op, Age(3, NxCMP_EQ), Age(3, NxCMP_EQ))),
              op == NxOR ? "OR(T0=,T0=)" : "AND(T0=,T0=)");
    EXPECT_EQ(Optimized(Pair(op, Age(3, NxCMP_LT), Age(5, NxCMP_LT))),
              op == NxOR ? "OR(T0<,T0<)" : "AND(T0<,T0<)");
  }
}

// Each pair here would look contradictory if its values alone were compared. With the count
// condition, for example, 3 occurring at least twice does not exclude that 5 occurs too, so
// treating the two as x == 3 AND x == 5 would wrongly give FALSE.
TEST_F(OptimizerTest, OnlyConditionsOfOneMemberWithoutNegationOrCountArePaired) {
  ExpectOptimized({
      {"two members", Pair(NxAND, Age(3, NxCMP_EQ), [](NxQuery& q) { Int(q, kScores, 5); }),
       "AND(T0=,T2=)"},
      {"a count condition",
       Pair(NxAND,
            [](NxQuery& q) {
              int v = 3;
              ASSERT_EQ(q.PutMember(kOwner, kNumbers, NxINT_T, 1, &v, NxCMP_EQ, 2, NxCMP_GTE), 0);
            },
            [](NxQuery& q) { Int(q, kNumbers, 5); }),
       "AND(T3=,T3=)"},
      {"a wildcard", Pair(NxAND, Name("a*", NxCMP_EQ | NxCMP_WLD), Name("b", NxCMP_EQ)),
       "AND(T1=,T1=*)"},
  });
}

TEST_F(OptimizerTest, UnimplementedRewritesOnlyTraceAboveLevel29) {
  const Write age = Age(1, NxCMP_EQ);
  const struct {
    short rule;
    u8 op;
    int constant;
  } cases[] = {{103, NxNXOR, 0}, {106, NxXOR, 1}};
  // The two cases are y NXOR FALSE and y XOR TRUE. Each runs at the level just below the message
  // and at the first one that prints it.
  for (const auto& c : cases) {
    for (int level : {29, 30}) {
      SCOPED_TRACE(std::to_string(c.rule) + " at level " + std::to_string(level));
      ConsoleCapture console;
      std::string shape;
      NxConfig config;
      const std::string path[] = {"debug", ""};
      ASSERT_EQ(config.Set("query", level, path), 0);
      // The local configuration is the default for this one pass. The previous one is put back
      // before the checks, because config is destroyed at the end of the iteration and must not
      // stay installed.
      NxConfig* previous = NxInstallDefaultConfig(&config);
      (void)NxQueryTraceLevel();
      shape = Optimized([&](NxQuery& q) {
        Op(q, c.op);
        age(q);
        ASSERT_EQ(q.SetConstant(c.constant), 0);
      });
      (void)NxInstallDefaultConfig(previous);
      (void)NxQueryTraceLevel();
      // The parenthesis in front of the condition matters: it proves that T0= is still the operand
      // of an operator. A tree reduced to the bare condition would print "T0=" and fail.
      EXPECT_NE(shape.find("(T0="), std::string::npos) << shape;
      const std::string expected = std::string("Not implemented yet: ") + Q_Rule_Name(c.rule);
      EXPECT_EQ(console.text.find(expected) != std::string::npos, level > 29) << console.text;
    }
  }
}

// Every value is either equal to 4 or not, so the first condition becomes TRUE. In the second
// query that constant then disappears from the AND within the same pass, which leaves x == 2.
TEST_F(OptimizerTest, AConditionThatAlwaysHoldsBecomesAConstant) {
  EXPECT_EQ(Optimized(Age(4, NxCMP_EQ | NxCMP_NEQ)), "TRUE");
  EXPECT_EQ(Optimized(Pair(NxAND, Age(4, NxCMP_EQ | NxCMP_NEQ), Age(2, NxCMP_EQ))), "T0=");
}

// The inner pair, 3 and 5 on one member, is contradictory and becomes FALSE. No referenced object
// can then match, so the plain sub-query is FALSE as a whole, while the negated one is kept with
// its FALSE sub-tree.
TEST_F(OptimizerTest, ASubQueryOverAFalseSubTreeIsFalseUnlessNegated) {
  auto sub = [](bool negate) {
    return [=](NxQuery& q) {
      if (negate) Op(q, NxNOT);
      auto* s = new NxQuery(NxPREFIX);
      Op(*s, NxAND);
      Int(*s, 0, 3, NxCMP_EQ, kTarget);
      Int(*s, 0, 5, NxCMP_EQ, kTarget);
      NxClassId scope = kTarget;
      ASSERT_EQ(q.PutSubQuery(kOwner, kRef, s, 1, 0, &scope), 0);
    };
  };
  EXPECT_EQ(Optimized(sub(false)), "FALSE");
  EXPECT_EQ(Optimized(sub(true)), "Q4![FALSE]");
}

TEST_F(OptimizerTest, ATreeDeeperThanTheDepthLimitFails) {
  const int limit = InitdepthLimit();
  // A chain of operators as deep as the limit: their innermost operands
  // lie past it.
  auto* top = new NxAndElem();
  NxBoolOpElem* at = top;
  // The count starts at 1 because top is already the first operator. With a limit of 3 the loop
  // adds two more, giving three nested ANDs whose innermost operands are on a fourth level. Each
  // operator gets the next one as one operand and a constant as the other.
  for (int i = 1; i < limit; ++i) {
    auto* next = new NxAndElem();
    (void)at->ReplaceQT(next, at->GetLeft());
    (void)at->ReplaceNotQT(new NxTrueElem(), next);
    at = next;
  }
  NxQTElem* last = new NxTrueElem();
  (void)at->ReplaceQT(last, nullptr);        // the right operand
  (void)at->ReplaceNotQT(new NxTrueElem(), last);
  NxQTElem* root = top;
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  EXPECT_EQ(optimizer.OptimizeTree(root, nullptr), ERR_NX_QUEUE_FULL);
  // A failed pass still leaves the tree with the caller, who has to take it back to free it.
  tree.reset(root);
}

// ---- Same-member exchange ---------------------------------------------------------

TEST_F(OptimizerTest, ConditionsOfOneMemberMeetAcrossAChainOfOneOperator) {
  auto scores = [](int v) { return [=](NxQuery& q) { Int(q, kScores, v); }; };
  // In the chain of ANDs the two age conditions start under different operators. The first pass
  // exchanges operands until both are under one AND and both scores under the other; later passes
  // merge each pair. In the mixed tree the exchange would carry a condition across an OR and
  // change the meaning, so nothing moves.
  const struct {
    const char* what;
    Write write;
    const char* first;   // after the first pass
    const char* merged;  // after passes until nothing changes
  } cases[] = {
      {"a chain of ANDs",
       Pair(NxAND, Pair(NxAND, Age(3, NxCMP_LT), scores(1)), Pair(NxAND, scores(1), Age(5, NxCMP_LT))),
       "AND(AND(T0<,T0<),AND(T2=,T2=))", "AND(T0<,T2=)"},
      {"a chain of ORs",
       Pair(NxOR, Pair(NxOR, Age(3, NxCMP_LT), scores(1)), Pair(NxOR, scores(1), Age(5, NxCMP_LT))),
       "OR(OR(T0<,T0<),OR(T2=,T2=))", "OR(T0<,T2=)"},
      {"a mix of AND and OR",
       Pair(NxAND, Pair(NxOR, Age(3, NxCMP_LT), scores(1)), Pair(NxAND, scores(1), Age(5, NxCMP_LT))),
       "AND(AND(T0<,T2=),OR(T0<,T2=))", "AND(AND(T0<,T2=),OR(T0<,T2=))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = BuildOf(c.write);
    ASSERT_EQ(built.rc, 0);
    NxQTElem* root = built.tree.release();
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    // One pass only: the conditions are brought together, not merged.
    EXPECT_EQ(optimizer.Run_NoIndex(root), 0);
    EXPECT_EQ(Canon(root), c.first);
    // Starting with WRN_NX_TRANSFORMED gets the loop going. OptimizeTree answers that code while
    // it still changes something and 0 once the tree has settled; the limit of eight keeps a tree
    // that never settles from looping for ever, and the check after the loop reports it.
    int rc = WRN_NX_TRANSFORMED;
    for (int pass = 0; rc == WRN_NX_TRANSFORMED && pass < 8; ++pass) {
      rc = optimizer.OptimizeTree(root, nullptr);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Canon(root), c.merged);
    tree.reset(root);
  }
}

// ---- Sub-queries ---------------------------------------------------------------------

// A sub-query on an Owner member whose sub-tree the writer gives.
Write SubOf(u16 member, const NxClassId& scope, const Write& inner) {
  // The inner writer fills a prefix query of its own, which then goes into the outer query as one
  // operand. A SubOf can therefore stand wherever Pair takes a condition, but its inner writer has
  // to write operators first.
  return [=](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    inner(*sub);
    NxClassId cls = scope;
    ASSERT_EQ(q.PutSubQuery(kOwner, member, sub, 1, 0, &cls), 0);
  };
}
Write InnerPair(u8 op, const NxClassId& cls) {
  return [=](NxQuery& q) {
    Op(q, op);
    Int(q, 0, 1, NxCMP_NEQ, cls);  // a pair no rule rewrites
    Int(q, 0, 5, NxCMP_NEQ, cls);
  };
}
Write InnerOne(int v, const NxClassId& cls) {
  return [=](NxQuery& q) { Int(q, 0, v, NxCMP_EQ, cls); };
}

// On a set, a sub-query asks whether some element satisfies it. Points with the values 1 and 5
// satisfy "some point <> 1 AND some point <> 5", yet no single point is both, so an AND must not
// be split over a set, nor two sub-queries on it be joined. An OR may move either way, and with a
// single element an AND may too.
TEST_F(OptimizerTest, SubQueriesMoveOnlyWhereTheMeaningStays) {
  const struct {
    const char* what;
    Write write;
    const char* shape;
  } cases[] = {
      {"embedded single over AND is pushed down", SubOf(kPointM, kPoint, InnerPair(NxAND, kPoint)),
       "AND(Q6[T0<>],Q6[T0<>])"},
      {"embedded single over OR is pushed down", SubOf(kPointM, kPoint, InnerPair(NxOR, kPoint)),
       "OR(Q6[T0<>],Q6[T0<>])"},
      {"embedded set over AND stays", SubOf(kPoints, kPoint, InnerPair(NxAND, kPoint)),
       "Q7[AND(T0<>,T0<>)]"},
      {"embedded set over OR is pushed down", SubOf(kPoints, kPoint, InnerPair(NxOR, kPoint)),
       "OR(Q7[T0<>],Q7[T0<>])"},
      {"two on one reference joined by AND are lifted",
       Pair(NxAND, SubOf(kRef, kTarget, InnerOne(1, kTarget)), SubOf(kRef, kTarget, InnerOne(2, kTarget))),
       "Q4[AND(T0=,T0=)]"},
      {"two on a set of references joined by AND stay",
       Pair(NxAND, SubOf(kRefs, kTarget, InnerOne(1, kTarget)), SubOf(kRefs, kTarget, InnerOne(2, kTarget))),
       "AND(Q5[T0=],Q5[T0=])"},
      {"two on a set of references joined by OR are lifted",
       Pair(NxOR, SubOf(kRefs, kTarget, InnerOne(1, kTarget)), SubOf(kRefs, kTarget, InnerOne(2, kTarget))),
       "Q5[OR(T0=,T0=)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = BuildOf(c.write);
    ASSERT_GE(built.rc, 0);
    NxQTElem* root = built.tree.release();
    NxClassId owner = kOwner;
    NxQPlan plan(owner, nullptr);  // the moves need a plan
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    optimizer.SetPlan(&plan);
    // A single pass moves the sub-queries and goes no further. The lifted pair 1 and 2 under Q4 is
    // contradictory, but it is still expected as an AND here.
    const int rc = optimizer.OptimizeTree(root, nullptr);
    EXPECT_TRUE(rc == 0 || rc == WRN_NX_TRANSFORMED) << rc;
    EXPECT_EQ(Canon(root), c.shape);
    tree.reset(root);
    tree.reset();  // before the plan, which holds the removed elements
  }
}

// ---- Sort numbering ----------------------------------------------------------------

std::vector<u16> SortPositions(NxQTElem* e) {
  // Collects the positions from left to right in the order of the tree, not in the order of Canon.
  // Conditions and other leaves add nothing, so the expected vectors list just the sort members.
  std::vector<u16> out;
  if (e == nullptr) return out;
  if (NxSortElem* s = e->cast2NxSortElem()) return {s->GetSortPos()};
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    out = SortPositions(op->GetLeft());
    for (u16 p : SortPositions(op->GetRight())) out.push_back(p);
  }
  return out;
}

// A sort under one branch of an OR needs the same sort member in the other branch, and the two
// then share a position: two sorts on age give {0, 0} and a count of 1. Under AND both sorts apply
// at once, so age and name keep the places 0 and 1 and the count stays 2.
TEST_F(OptimizerTest, SortMembersUnderAnOrNeedTheirEqualInTheOtherBranch) {
  auto sorted = [](u16 member, int value, u16 sortMember) {
    return Pair(NxAND, [=](NxQuery& q) { Int(q, member, value); },
                [=](NxQuery& q) { Sort(q, sortMember); });
  };
  const struct {
    const char* what;
    Write write;
    int rc;
    u16 count;
    std::vector<u16> positions;
  } cases[] = {
      {"matched under OR", Pair(NxOR, sorted(kAge, 1, kAge), sorted(kScores, 2, kAge)), 0, 1, {0, 0}},
      {"two under AND keep their places", Pair(NxAND, sorted(kAge, 1, kAge), sorted(kScores, 2, kName)),
       0, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = BuildOf(c.write);
    ASSERT_GE(built.rc, 0);  // a sort under OR asks for this check
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    // The count goes in as the builder's number of sorts and comes back as the number left after
    // merging, so it needs a variable of its own for each case.
    u16 count = built.sorts;
    EXPECT_EQ(optimizer.MergeSorts(built.tree.get(), count), c.rc);
    EXPECT_EQ(count, c.count);
    if (c.rc == 0) {
      EXPECT_EQ(SortPositions(built.tree.get()), c.positions);
    }
  }

  // The builder refuses such trees itself; one made by rewriting is
  // refused here.
  Built built = BuildOf(Pair(NxOR, sorted(kAge, 1, kAge), sorted(kScores, 2, kAge)));
  ASSERT_GE(built.rc, 0);
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  NxBoolOpElem* right = built.tree->cast2NxBoolOpElem()->GetRight()->cast2NxBoolOpElem();
  // The sort may be either operand of its AND, so both sides are tried. Putting TRUE in its place
  // leaves the sort on age in the left branch without its equal.
  NxQTElem* sort = right->GetLeft()->cast2NxSortElem() != nullptr ? right->GetLeft() : right->GetRight();
  (void)optimizer.Replace(sort, new NxTrueElem());
  u16 count = built.sorts;
  EXPECT_EQ(optimizer.MergeSorts(built.tree.get(), count), ERR_NX_SYNTAX);
}

// ---- Surgery --------------------------------------------------------------------------

TEST_F(OptimizerTest, RemovedElementsStayReadableAndLeaveTheChain) {
  Built built = BuildOf(Pair(NxAND, Age(3, NxCMP_EQ), [](NxQuery& q) { Int(q, kScores, 5); }));
  ASSERT_EQ(built.rc, 0);
  // The tree has to leave the smart pointer here, because Remove further down gives the whole of
  // it to the optimizer. If built still owned it, the elements would be freed twice.
  NxQTElem* root = built.tree.release();
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  NxBoolOpElem* op = root->cast2NxBoolOpElem();
  NxMemberElem* a = op->GetLeft()->cast2NxMemberElem();
  NxMemberElem* b = op->GetRight()->cast2NxMemberElem();
  optimizer.ChainME(a);
  optimizer.ChainME(b);
  optimizer.ChainME(a);  // already linked: stays where it is
  EXPECT_EQ(optimizer.GetChainFirst(), a);
  EXPECT_EQ(optimizer.GetChainLast(), b);

  auto* t = new NxTrueElem();
  // Replace answers the new element and links it in both directions. The old one is cut off
  // completely: type 0, no parent, position -1 and no place in the chain, so the chain's end falls
  // back to a.
  EXPECT_EQ(optimizer.Replace(op->GetRight(), t), t);
  EXPECT_EQ(op->GetRight(), t);
  EXPECT_EQ(t->GetParent(), op);
  EXPECT_EQ(b->GetQTreeType(), 0);
  EXPECT_EQ(b->GetParent(), nullptr);
  EXPECT_EQ(b->GetCompPos(), -1);
  EXPECT_EQ(optimizer.GetChainFirst(), a);
  EXPECT_EQ(optimizer.GetChainLast(), a);

  optimizer.Remove(root);  // the whole tree is parked and freed with the optimizer
  // The elements are still readable because the optimizer lives until the end of the test; reading
  // a after that would touch freed memory.
  EXPECT_EQ(a->GetQTreeType(), 0);
  EXPECT_EQ(optimizer.GetChainFirst(), nullptr);
  EXPECT_EQ(optimizer.Replace(nullptr, t), nullptr);
}

// Records each visit as '<' or '>' followed by the first letter of the element's shape: A for AND,
// O for OR, T for a condition. An OR answers -5 on its first visit, which lets the test see how an
// error stops the walk and comes back to the caller.
class CountingApplier : public NxQTApplier {
 public:
  int ApplyPre(NxQTElem* e) override {
    order += "<" + Shape(e).substr(0, 1);
    NxBoolOpElem* op = e->cast2NxBoolOpElem();
    return op != nullptr && op->cast2NxOrElem() != nullptr ? -5 : 0;
  }
  int ApplyPost(NxQTElem* e) override {
    order += ">" + Shape(e).substr(0, 1);
    return 0;
  }
  std::string order;
};

TEST_F(OptimizerTest, WalksVisitInOrderAndCompareTreesPairwise) {
  // age == 1 AND (scores == 2 OR scores == last)
  auto query = [](int last) {
    // The two trees compared below differ at most in the last value, so a synchronous walk has to
    // reach the very last condition before it can tell 3 from 4.
    return [=](NxQuery& q) {
      Op(q, NxAND);
      Int(q, kAge, 1);
      Op(q, NxOR);
      Int(q, kScores, 2);
      Int(q, kScores, last);
    };
  };
  Built built = BuildOf(query(3));
  ASSERT_EQ(built.rc, 0);
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  CountingApplier applier;
  // The error of the OR comes back as the result of the whole walk. "<O" directly followed by ">O"
  // means that neither scores condition was visited in between.
  EXPECT_EQ(optimizer.Walk(built.tree.get(), &applier), -5);
  // The OR stops its own walk; the AND's post visit still runs.
  EXPECT_NE(applier.order.find("<O>O"), std::string::npos) << applier.order;
  EXPECT_EQ(applier.order.back(), 'A');

  Built same = BuildOf(query(3));
  Built other = BuildOf(query(4));
  // Unprepared conditions have no key values: their values decide.
  EXPECT_EQ(optimizer.SyncWalk(built.tree.get(), same.tree.get(), nullptr), 0);
  EXPECT_EQ(optimizer.SyncWalk(built.tree.get(), other.tree.get(), nullptr), -1);
  EXPECT_EQ(optimizer.SyncWalk(built.tree.get(), nullptr, nullptr), -1);
}

// ---- Index candidates -------------------------------------------------------------------

TEST_F(OptimizerTest, OnlyConditionsThatAnIndexCanNarrowAskForOne) {
  // An equality, a range and a sub-query on a reference ask for an index. A <> excludes a single
  // value, so nearly the whole index would still have to be read, and the answer is 0.
  const struct {
    const char* what;
    Write write;
    int expected;
  } cases[] = {
      {"equal", Age(1, NxCMP_EQ), 1},
      {"range", Age(1, NxCMP_GTE), 1},
      {"not equal", Age(1, NxCMP_NEQ), 0},
      {"sub-query", SubOf(kRef, kTarget, InnerOne(1, kTarget)), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = BuildOf(c.write);
    ASSERT_EQ(built.rc, 0);
    EXPECT_EQ(NxQTreeOptimizer::ShouldWeUseAnIndex(built.tree->cast2NxMemberElem()), c.expected);
  }
  EXPECT_EQ(NxQTreeOptimizer::ShouldWeUseAnIndex(nullptr), 0);
}

TEST_F(OptimizerTest, AnIndexServesTheConditionOnItsMemberPath) {
  // Looks a member up by its position in the class's member table, so that the index paths below
  // refer to the same members as the queries.
  auto member = [&](NxMetaClass* cls, u16 index) {
    return static_cast<NxMember*>(cls->GetMemberSet().nts_Element(index));
  };
  NxIndexTypeMP age(member(w.owner, kAge), NxINT_T);
  NxIndexTypeMP name(member(w.owner, kName), NxSTRING_T);
  NxIndexRefMP ref(member(w.owner, kRef));
  // This path and refId have two steps: a member of the owner, then member 0 of the class it leads
  // to. The first passes through an embedded point, the second through a reference to another
  // object.
  NxIndexClassMP pointX(member(w.owner, kPointM));
  pointX.SetSubPath(new NxIndexTypeMP(member(w.point, 0), NxINT_T));
  NxIndexClassMP refId(member(w.owner, kRef));
  refId.SetSubPath(new NxIndexTypeMP(member(w.target, 0), NxINT_T));

  // Which element is reported as served.
  enum class Found { kNone, kRoot, kRight, kInner };
  const struct {
    const char* what;
    Write write;
    NxIndexMP* path;
    int expected;
    Found found;
  } cases[] = {
      {"its own member", Age(1, NxCMP_EQ), &age, 1, Found::kRoot},
      {"another member", Age(1, NxCMP_EQ), &name, 0, Found::kNone},
      {"either operand", Pair(NxAND, Name("a", NxCMP_EQ), Age(1, NxCMP_EQ)), &age, 1, Found::kRight},
      {"no operand", Pair(NxOR, Name("a", NxCMP_EQ), Name("b", NxCMP_EQ)), &age, 0, Found::kNone},
      {"the reference itself", SubOf(kRef, kTarget, InnerOne(1, kTarget)), &ref, 1, Found::kRoot},
      {"a type path is no reference path", SubOf(kRef, kTarget, InnerOne(1, kTarget)), &age, 0,
       Found::kNone},
      {"through an embedded sub-query", SubOf(kPointM, kPoint, InnerOne(1, kPoint)), &pointX, 1,
       Found::kInner},
      {"an embedded sub-query is no reference", SubOf(kPointM, kPoint, InnerOne(1, kPoint)), &ref, 0,
       Found::kNone},
      {"across a referenced sub-query", SubOf(kRef, kTarget, InnerOne(1, kTarget)), &refId, 1,
       Found::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = BuildOf(c.write);
    ASSERT_EQ(built.rc, 0);
    NxQTElem* root = built.tree.get();
    NxQTElem* found = root;  // must be reset
    // The answer and the served element are checked separately because they can differ: for the
    // path across a referenced sub-query the call answers 1 and still names no element.
    EXPECT_EQ(NxQTreeOptimizer::_CanUseIndex4Tree(c.path, root, &found), c.expected);
    NxQTElem* want = nullptr;
    if (c.found == Found::kRoot) want = root;
    if (c.found == Found::kRight) want = root->cast2NxBoolOpElem()->GetRight();
    if (c.found == Found::kInner) want = root->cast2NxSubClassElem()->GetSubTree();
    EXPECT_EQ(found, want);
  }
}

// ---- Equal expressions ------------------------------------------------------------------

TEST_F(OptimizerTest, EqualConditionsOfOneClassBecomeResultPartners) {
  // The trees outlive the plan whose nodes refer to them.
  std::vector<Built> trees;
  // The position in this list is what the node helper takes as its second argument. Position 1
  // holds the single differing value, age == 2; the others are separate trees with equal
  // conditions.
  for (int v : {1, 2, 1, 1, 1, 1}) trees.push_back(BuildOf(Age(v, NxCMP_EQ)));
  for (const Built& b : trees) ASSERT_EQ(b.rc, 0);
  NxClassId cls{110, 0};
  NxClassId otherCls{111, 0};
  NxQPlan plan(cls, nullptr);
  NxQPTask* main = plan.GetMainTask();
  auto* sameClass = new NxQPTask(&plan, cls, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  auto* otherClass = new NxQPTask(&plan, otherCls, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  // The task inserted last comes first in the plan, so otherClass ends up ahead of sameClass, and
  // both ahead of the main task. A node of the foreign class is thus met before any that could be
  // shared.
  plan.Insert(sameClass);
  plan.Insert(otherClass);
  auto node = [&](NxQPTask* task, size_t which) {
    auto* n = new NxQPNode(task, trees[which].tree.get(), nullptr, nullptr);
    // The number identifies the node in the trace line, which the test compares further down.
    n->SetNumber(plan.NextElemNumber());
    task->Append(n, nullptr);
    return n;
  };
  // Plan order: the other-class task, the same-class task, the main task.
  NxQPNode* foreign = node(otherClass, 0);      // age == 1, class 111
  // Uses the same tree as the foreign node. The two differ in nothing but the class of their
  // tasks, so the missing partner of the foreign node can come only from the class.
  NxQPNode* first = node(sameClass, 0);         // age == 1
  NxQPNode* differentValue = node(sameClass, 1);  // age == 2
  NxQPNode* equal = node(sameClass, 2);         // age == 1
  NxQPNode* disabled = node(main, 3);           // age == 1, not in use
  NxQPNode* later = node(main, 4);              // age == 1
  // Its condition equals that of the first node, so without this it would join the ring and raise
  // the count to 3.
  disabled->Disable();

  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  optimizer.SetPlan(&plan);
  ConsoleCapture console;
  NxConfig config;
  const std::string path[] = {"debug", ""};
  ASSERT_EQ(config.Set("query", 5, path), 0);
  NxConfig* previous = NxInstallDefaultConfig(&config);
  (void)NxQueryTraceLevel();
  const int linked = optimizer.ShareEqualExpressions();
  (void)NxInstallDefaultConfig(previous);
  (void)NxQueryTraceLevel();
  const std::string out = console.text;
  // Of the six nodes, equal and later are each linked to first, which makes two links and one ring
  // of three. The ring reaches from one task into the next because both tasks build results for
  // the same class.
  EXPECT_EQ(linked, 2);
  EXPECT_TRUE(first->InRingOf(equal));
  EXPECT_TRUE(first->InRingOf(later)) << "equal nodes of a later task of the same class";
  EXPECT_EQ(differentValue->GetResultPartner(), nullptr) << "age == 2 is not age == 1";
  EXPECT_EQ(foreign->GetResultPartner(), nullptr) << "a result built for another class";
  EXPECT_EQ(disabled->GetResultPartner(), nullptr);
  EXPECT_NE(out.find("@Optimizer: equal expressions used by QPNode-" +
                     std::to_string(first->GetNumber()) + " and QPNode-" +
                     std::to_string(equal->GetNumber())),
            std::string::npos)
      << out;

  // A second run links nothing new: every later node has its partner.
  EXPECT_EQ(optimizer.ShareEqualExpressions(), 0);
}

// ---- Model ------------------------------------------------------------------------------

// Random trees over one int member, evaluated on the key of every value
// before and after the pass, against a direct evaluation.
struct Node {
  // The operands are indices into the vector and not pointers, since the vector grows and may move
  // its elements while the tree is being made. -1 means no operand.
  int op = 0;  // 0: condition, NxAND, NxOR
  u16 relation = 0;
  int value = 0;
  int left = -1;
  int right = -1;
};

// The relation is read bit by bit, so the combined ones need no case of their own: x <= 3 has the
// LT and EQ bits and holds for 2 through the first and for 3 through the second, and <> is LT
// together with GT.
bool Holds(const std::vector<Node>& nodes, int at, int x) {
  const Node& n = nodes[at];
  if (n.op == NxAND) return Holds(nodes, n.left, x) && Holds(nodes, n.right, x);
  if (n.op == NxOR) return Holds(nodes, n.left, x) || Holds(nodes, n.right, x);
  return ((n.relation & NxCMP_EQ) != 0 && x == n.value) ||
         ((n.relation & NxCMP_LT) != 0 && x < n.value) ||
         ((n.relation & NxCMP_GT) != 0 && x > n.value);
}

void WriteNodes(NxQuery& q, const std::vector<Node>& nodes, int at) {
  const Node& n = nodes[at];
  if (n.op != 0) {
    Op(q, static_cast<u8>(n.op));
    WriteNodes(q, nodes, n.left);
    WriteNodes(q, nodes, n.right);
    return;
  }
  Int(q, kAge, n.value, n.relation);
}

// Adds a random tree to the vector and answers the index of its top. Depths 0 to 2 become an
// operator in two of three cases and depth 3 is a condition, so a tree has at most seven operators
// and eight conditions. Values run from 0 to 4, which makes equal and adjacent values frequent.
int RandomTree(std::mt19937& rng, std::vector<Node>& nodes, int depth) {
  Node n;
  if (depth < 3 && rng() % 3 != 0) {
    n.op = rng() % 2 == 0 ? NxAND : NxOR;
    n.left = RandomTree(rng, nodes, depth + 1);
    n.right = RandomTree(rng, nodes, depth + 1);
  } else {
    static const u16 relations[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ};
    n.relation = relations[rng() % 6];
    n.value = static_cast<int>(rng() % 5);
  }
  // The node is added after its operands, from a local copy. A reference into the vector would
  // become invalid when the recursive calls make it grow.
  nodes.push_back(n);
  return static_cast<int>(nodes.size()) - 1;
}

TEST_F(OptimizerTest, EveryRewriteKeepsWhatTheTreeAnswers) {
  // The seed is fixed and the generator's output is defined by the C++ standard, so a failing
  // round comes up again with the same tree and the same switches.
  std::mt19937 rng(20261218);
  const std::vector<short> rules = {101, 102, 104, 105, 110, 113, 120, 121, 122, 123, 124,
                                    126, 127, 128, 130, 131, 133, 134, 136};
  for (int round = 0; round < 150; ++round) {
    RuleSwitches switches;
    // The first 50 rounds run with all listed rules on. After that each rule is on in about two of
    // three cases, which covers trees where one rewrite has to work without the help of another.
    for (short r : rules) switches.Set(r, round < 50 ? true : rng() % 3 != 0);
    std::vector<Node> nodes;
    const int top = RandomTree(rng, nodes, 0);
    Built built = BuildOf([&](NxQuery& q) { WriteNodes(q, nodes, top); });
    ASSERT_EQ(built.rc, 0);
    NxQTElem* root = built.tree.release();
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    // Passes until nothing changes, as the indexed run does.
    int rc = optimizer.Run_NoIndex(root);
    // WRN_NX_TRANSFORMED is turned into 0 and the loop goes on with 0, so all eight passes run
    // unless one answers another code. Passes over a tree that has already settled must keep its
    // meaning as well.
    for (int pass = 0; rc == 0 && pass < 8; ++pass) {
      rc = optimizer.OptimizeTree(root, nullptr);
      if (rc == WRN_NX_TRANSFORMED) rc = 0;
    }
    ASSERT_GE(rc, 0);
    tree.reset(root);
    Indexed(root);
    // The type manager comes from a condition, and a tree rewritten to TRUE or FALSE has none
    // left. The same query built again without the optimizer has a condition as its leftmost leaf
    // in any case.
    NxTypeMgr* types = FirstCondition(root) != nullptr ? FirstCondition(root)->GetTypeMgr() : nullptr;
    Built reference = BuildOf([&](NxQuery& q) { WriteNodes(q, nodes, top); });
    if (types == nullptr) types = FirstCondition(reference.tree.get())->GetTypeMgr();
    // The conditions use the values 0 to 4, so -1 and 5 add one value below and one above all of
    // them, where a wrongly merged range would show.
    for (int x = -1; x <= 5; ++x) {
      SCOPED_TRACE("round " + std::to_string(round) + ", x = " + std::to_string(x) + ": " +
                   Canon(root));
      // The value becomes a key in two steps: the int is stored in record format, and the record
      // is then translated into key form. Each step first asks for the length, because its buffer
      // has to exist before it is filled.
      const u32 stored = types->DiskLenGet(NxINT_T, &x, NX_FORMAT_RECORD, 1);
      std::vector<u8> record(stored);
      types->Store(NxINT_T, record.data(), &x, NX_FORMAT_RECORD, 1);
      const u32 length = types->DiskLenGet(NxINT_T, record.data(), 0x81, 1, NX_FORMAT_RECORD);
      std::vector<u8> key(length);
      types->Translate(NxINT_T, key.data(), 0x81, length, record.data(), NX_FORMAT_RECORD, stored, 1);
      NxQTXCmpArgs arg(key.data(), static_cast<u32>(key.size()));
      int code = 0;
      const bool got = root->Compare(&arg, code) != 0;
      // The code is checked before the answer, since a failed comparison could otherwise pass for
      // a value that does not match. The expected side evaluates the random nodes directly and
      // involves neither the builder nor the optimizer.
      ASSERT_GE(code, 0);
      EXPECT_EQ(got, Holds(nodes, top, x));
    }
  }
}

}  // namespace
}  // namespace nxtest
