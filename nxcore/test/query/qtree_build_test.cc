// Building query trees from prefix queries: the element of each operation
// with its fields, the negation folded into conditions and operators, the
// count conditions, sort members under operators, the limits and refusals
// of the builder, and the operand order of operators.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxprefix.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/fresh_process.h"
#include "nxcore/test/query/qtree_world.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

using nxtest::Build;
using nxtest::Built;
using nxtest::Int;
using nxtest::kOwner;
using nxtest::kTarget;
using nxtest::Op;
using nxtest::QTreeWorld;
using nxtest::Shape;
using nxtest::Sort;
using nxtest::Text;
using Write = std::function<void(NxQuery&)>;

// The fixture adds one helper to the shared world: Sub queues a sub-query on a member of Owner,
// with or without a condition inside. The tests then build the queue and look at the resulting
// tree.
class QTreeBuild : public nxtest::QTreeTest {
 protected:
  // A sub-query on the member with a sub-tree of one condition on
  // Target's id (or on Point's x for the embedded members).
  void Sub(NxQuery& q, u16 member, const NxClassId& scope, bool withTree = true) {
    // Without a sub-tree the pointer stays null and the call below passes the count condition "at
    // least 1" instead, so the member is judged by its number of elements alone.
    NxQuery* sub = nullptr;
    if (withTree) {
      sub = new NxQuery(NxPREFIX);
      // The inner condition must name the class of the objects that the member holds: Point for
      // the two embedded members, Target for the references. Member 0 is compared with 7 in both
      // cases.
      const bool embedded = member == nxtest::kPointM || member == nxtest::kPoints;
      Int(*sub, 0, 7, NxCMP_EQ, embedded ? nxtest::kPoint : kTarget);
    }
    // The outer query refers to the sub-query from here on, so the helper does not delete it;
    // FreeSubQueries on the outer query releases such sub-queries.
    ASSERT_EQ(q.PutSubQuery(kOwner, member, sub, 1, withTree ? 0 : NxCMP_GTE, &scope), 0);
  }
};

TEST_F(QTreeBuild, EachOperationBuildsItsElementWithItsFields) {
  struct Case {
    const char* what;
    Write write;
    u16 treeType;
    u16 member;
    u16 relation;
    u16 modifiers;
    u32 attributes;  // sub-query kind bits and scope bit
    float optVal;
  };
  // Each row queues one operation and lists what the single root element must show. The starting
  // estimates differ by kind: 0 for a condition or full-text argument, 10 for a sub-query, 100 for
  // a sort member. In the string row, the relation and the IGNORECASE bit are queued as one word
  // but must come back separately.
  const Case cases[] = {
      {"int condition", [](NxQuery& q) { Int(q, nxtest::kAge, 5, NxCMP_LT); }, NxQT_TYPE,
       nxtest::kAge, NxCMP_LT, 0, 0, 0},
      {"string with a modifier",
       [](NxQuery& q) { Text(q, nxtest::kName, "abc", NxCMP_EQ | NxCMP_IGNORECASE); }, NxQT_TYPE,
       nxtest::kName, NxCMP_EQ, NxCMP_IGNORECASE, 0, 0},
      {"array of 4",
       [](NxQuery& q) {
         // The number of values has to equal the array length of the member, here 4; three values
         // for the same member are refused in RefusedQueuesBuildNoTree.
         const int v[4] = {1, 2, 3, 4};
         ASSERT_EQ(q.PutMember(kOwner, nxtest::kScores, NxINT_T, 4, v, NxCMP_EQ, 1, 0), 0);
       },
       NxQT_TYPE, nxtest::kScores, NxCMP_EQ, 0, 0, 0},
      {"sort member", [](NxQuery& q) { Sort(q, nxtest::kAge); }, NxQT_SORT, nxtest::kAge, 0, 0, 0,
       100},
      {"full-text argument",
       [](NxQuery& q) {
         ASSERT_EQ(q.PutArgument(kOwner, nxtest::kName, NxString("word"), nullptr), 0);
       },
       NxQT_FULLTEXT, nxtest::kName, 0, 0, 0, 0},
      {"sub-query on a reference", [this](NxQuery& q) { Sub(q, nxtest::kRef, kTarget); },
       NxQT_SUBCLASS, nxtest::kRef, 0, 0, NxQTA_REFERENCE, 10},
      {"sub-query on a set of references", [this](NxQuery& q) { Sub(q, nxtest::kRefs, kTarget); },
       NxQT_SUBCLASS, nxtest::kRefs, 0, 0, NxQTA_CONTAINER | NxQTA_REFERENCE, 10},
      {"sub-query on an embedded object",
       [this](NxQuery& q) { Sub(q, nxtest::kPointM, nxtest::kPoint); }, NxQT_SUBCLASS,
       nxtest::kPointM, 0, 0, NxQTA_EMBEDDED, 10},
      {"sub-query on a set of embedded objects",
       [this](NxQuery& q) { Sub(q, nxtest::kPoints, nxtest::kPoint); }, NxQT_SUBCLASS,
       nxtest::kPoints, 0, 0, NxQTA_CONTAINER | NxQTA_EMBEDDED, 10},
      {"count-only sub-query on a set of references",
       [this](NxQuery& q) { Sub(q, nxtest::kRefs, kTarget, false); }, NxQT_SUBCLASS,
       nxtest::kRefs, 0, 0, NxQTA_CONTAINER | NxQTA_REFERENCE, 10},
      {"sub-query with a narrower scope class",
       [this](NxQuery& q) { Sub(q, nxtest::kRef, nxtest::kSpecial); }, NxQT_SUBCLASS,
       nxtest::kRef, 0, 0, NxQTA_REFERENCE | NxQTA_NARROWER_SCOPE, 10},
  };
  // The mask limits the comparison to the sub-query kind and scope bits, so other attributes that
  // the builder sets do not disturb the table.
  const u32 kindBits = NxQTA_EMBEDDED | NxQTA_REFERENCE | NxQTA_CONTAINER | NxQTA_NARROWER_SCOPE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildOf(c.write);
    ASSERT_EQ(b.rc, 0);
    ASSERT_NE(b.tree, nullptr);
    // A borrowed pointer: the element belongs to b.tree and is gone when b leaves the loop body.
    NxQTElem* e = b.tree.get();
    EXPECT_EQ(e->GetQTreeType(), c.treeType);
    EXPECT_EQ(e->GetParent(), nullptr);
    EXPECT_EQ(e->GetMemberId(), w.MemberId(c.member));
    EXPECT_EQ(e->GetAttr() & kindBits, c.attributes);
    EXPECT_EQ(e->GetOptVal(), c.optVal);
    NxMemberElem* m = e->cast2NxMemberElem();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetMemberIndex(), c.member);
    EXPECT_EQ((m->GetDeclaringClassId() != kOwner), 0);
    // Sort members are kept out of this block even if they answer the type cast, because a
    // relation and a stored value are expected of conditions and not of them.
    if (NxTypeElem* t = e->cast2NxTypeElem(); t != nullptr && e->cast2NxSortElem() == nullptr) {
      EXPECT_EQ(t->GetRelation(), c.relation);
      EXPECT_EQ(t->GetModifiers(), c.modifiers);
      EXPECT_NE(t->GetStoredValue(), nullptr);
    }
    // The count-only row has no sub-tree, so the null check is needed before its parent can be
    // looked at.
    if (NxSubClassElem* s = e->cast2NxSubClassElem(); s != nullptr && s->GetSubTree() != nullptr) {
      // The root of a sub-tree points up to its sub-query element, while the root of the whole
      // tree has no parent. A walk upwards can therefore cross from an inner query into the outer
      // one.
      EXPECT_EQ(s->GetSubTree()->GetParent(), s);
      EXPECT_EQ(s->GetSubTree()->GetQTreeType(), NxQT_TYPE);
    }
  }
}

// A query without any condition selects everything, so an empty queue and the constant 1 have to
// end in the same element, with the estimate 100.
TEST_F(QTreeBuild, AConstantTrueQueueBuildsOneTrueElement) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty queue" : "constant 1");
    Built b = BuildOf([empty](NxQuery& q) {
      if (!empty) {
        ASSERT_EQ(q.SetConstant(1), 0);
      }
    });
    ASSERT_EQ(b.rc, 0);
    ASSERT_NE(b.tree, nullptr);
    EXPECT_NE(b.tree->cast2NxTrueElem(), nullptr);
    EXPECT_EQ(b.tree->GetOptVal(), 100.0f);
  }
}

TEST_F(QTreeBuild, SortLengthsAreCappedAndBecomeStoredByteLengthsForStrings) {
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  ASSERT_NE(types, nullptr);
  // The stored length of an empty string is the part that strings carry besides their characters.
  // The expected lengths are built on this measured value rather than on a fixed number.
  void* empty = types->Create(NxSTRING_T, 1);
  const i16 fixedPart = static_cast<i16>(types->DiskLenGet(NxSTRING_T, empty, 129, 1));
  // The string is released before the assertion, since a failing ASSERT leaves the test at once
  // and would skip the clean-up.
  types->Delete(NxSTRING_T, empty, 1);
  ASSERT_GT(fixedPart, 0);
  struct Case {
    const char* what;
    u16 member;
    char type;
    i16 first, second;
    u16 flags;
    i16 wantFirst, wantSecond;
  };
  // The first length may not exceed the second: 20 with 10 becomes 10, and a first length of 0
  // also takes the second, 10. -1 means no length and stays -1. For strings the fixed part is
  // added, so 5 becomes 5 + fixedPart; in code-set order the 5 is doubled first, giving 10 +
  // fixedPart.
  const Case cases[] = {
      {"first above second", nxtest::kAge, NxINT_T, 20, 10, 0, 10, 10},
      {"first below 1", nxtest::kAge, NxINT_T, 0, 10, 0, 10, 10},
      {"no lengths", nxtest::kAge, NxINT_T, -1, -1, 0, -1, -1},
      {"string", nxtest::kName, NxSTRING_T, 5, 10, 0, static_cast<i16>(5 + fixedPart),
       static_cast<i16>(10 + fixedPart)},
      {"string in code-set order", nxtest::kName, NxSTRING_T, 5, -1, NX_SRT_USE_CODESET,
       static_cast<i16>(10 + fixedPart), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildOf([&c](NxQuery& q) { Sort(q, c.member, c.first, c.second, c.flags, c.type); });
    ASSERT_EQ(b.rc, 0);
    NxSortElem* s = b.tree->cast2NxSortElem();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetFirstLength(), c.wantFirst);
    EXPECT_EQ(s->GetSecondLength(), c.wantSecond);
    // The attribute follows the code-set flag, which only the last row passes; the plain string
    // row checks that it stays off.
    EXPECT_EQ(s->HasAttr(NxQTA_CODESET_OR_CANDIDATES), c.flags != 0);
    EXPECT_EQ(b.sorts, 1);
  }
}

// In the expected shapes the digit is the member index, followed by the relation. An exclamation
// mark stands for a negation that stays on the element, and brackets hold the sub-tree of a
// sub-query.
TEST_F(QTreeBuild, NegationsFoldIntoRelationsAndOperators) {
  auto a = [](NxQuery& q) { Int(q, nxtest::kAge, 1); };
  auto b = [](NxQuery& q) { Int(q, nxtest::kScores, 2); };
  struct Case {
    const char* what;
    Write write;
    const char* shape;
  };
  // No NOT element remains in the tree. The builder passes the negation down: a relation turns
  // into its opposite, AND and OR swap with both operands negated, XOR becomes NXOR with its
  // operands untouched, and two NOTs cancel. Sub-queries on references keep the negation outside,
  // because "no referenced object has this id" differs from "one has another id"; a single
  // embedded object is present exactly once, so its condition can be flipped inside.
  const Case cases[] = {
      {"NOT (a = 1)", [&](NxQuery& q) { Op(q, NxNOT); a(q); }, "T0<>"},
      {"NOT (a < 1)", [](NxQuery& q) { Op(q, NxNOT); Int(q, nxtest::kAge, 1, NxCMP_LT); }, "T0>="},
      {"NOT (a > 1)", [](NxQuery& q) { Op(q, NxNOT); Int(q, nxtest::kAge, 1, NxCMP_GT); }, "T0<="},
      {"NOT wildcard",
       [](NxQuery& q) { Op(q, NxNOT); Text(q, nxtest::kName, "ab*", NxCMP_EQ | NxCMP_WLD); },
       "T1<>*"},
      {"NOT full-text",
       [](NxQuery& q) {
         // A full-text argument has no relation that could be reversed, so the negation is kept as
         // a mark on the element.
         Op(q, NxNOT);
         ASSERT_EQ(q.PutArgument(kOwner, nxtest::kName, NxString("w"), nullptr), 0);
       },
       "F1!"},
      {"NOT (a AND b)", [&](NxQuery& q) { Op(q, NxNOT); Op(q, NxAND); a(q); b(q); }, "OR(T0<>,T2<>)"},
      {"NAND", [&](NxQuery& q) { Op(q, NxNAND); a(q); b(q); }, "OR(T0<>,T2<>)"},
      {"NOT (a OR b)", [&](NxQuery& q) { Op(q, NxNOT); Op(q, NxOR); a(q); b(q); }, "AND(T0<>,T2<>)"},
      {"NOT (a XOR b)", [&](NxQuery& q) { Op(q, NxNOT); Op(q, NxXOR); a(q); b(q); }, "NXOR(T0=,T2=)"},
      {"NOT NOT a", [&](NxQuery& q) { Op(q, NxNOT); Op(q, NxNOT); a(q); }, "T0="},
      {"NOT with a count condition",
       [](NxQuery& q) {
         // The relation may not be flipped under a count. With the numbers 3, 3, 1, 1 "at least
         // two equal 3" is true and its negation false, yet "at least two differ from 3" is true
         // as well. So the relation stays = and the element is marked negated.
         Op(q, NxNOT);
         int v = 3;
         ASSERT_EQ(q.PutMember(kOwner, nxtest::kNumbers, NxINT_T, 1, &v, NxCMP_EQ, 2, NxCMP_GTE), 0);
       },
       "T3=!"},
      {"NOT TRUE", [](NxQuery& q) { Op(q, NxNOT); ASSERT_EQ(q.SetConstant(1), 0); }, "FALSE"},
      {"NOT (a AND TRUE)",
       [&](NxQuery& q) {
         // The constant is negated like any operand and TRUE becomes FALSE. The builder does not
         // simplify the OR, although FALSE adds nothing to it.
         Op(q, NxNOT);
         Op(q, NxAND);
         a(q);
         ASSERT_EQ(q.SetConstant(1), 0);
       },
       "OR(T0<>,FALSE)"},
      {"NOT over a set of references",
       [this](NxQuery& q) { Op(q, NxNOT); Sub(q, nxtest::kRefs, kTarget); }, "Q5![T0=]"},
      {"NOT over a reference", [this](NxQuery& q) { Op(q, NxNOT); Sub(q, nxtest::kRef, kTarget); },
       "Q4![T0=]"},
      {"NOT over a single embedded object",
       [this](NxQuery& q) { Op(q, NxNOT); Sub(q, nxtest::kPointM, nxtest::kPoint); }, "Q6[T0<>]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built built = BuildOf(c.write);
    ASSERT_EQ(built.rc, 0);
    EXPECT_EQ(Shape(built.tree.get()), c.shape);
  }
}

TEST_F(QTreeBuild, CountConditionsAreNormalised) {
  struct Case {
    u32 count;
    u16 op;
    u32 wantCount;
    u16 wantOp;
  };
  // Conditions with the same meaning get one spelling: fewer than 1 becomes equal to 0, and both
  // more than 0 and not equal to 0 become at least 1. Operator 0 means no count condition, so the
  // 5 beside it is reset to 1. Others pass unchanged, including the largest u32, where adding 1
  // would overflow.
  const Case cases[] = {
      {1, NxCMP_LT, 0, NxCMP_EQ},  {0, NxCMP_GT, 1, NxCMP_GTE},  {0, NxCMP_NEQ, 1, NxCMP_GTE},
      {5, 0, 1, 0},                {3, NxCMP_GTE, 3, NxCMP_GTE}, {0xFFFFFFFF, NxCMP_EQ, 0xFFFFFFFF, NxCMP_EQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " op " << c.op);
    Built b = BuildOf([&c](NxQuery& q) {
      int v = 3;
      // The value comparison stays the same in each row; only the count and its operator, the last
      // two arguments, vary.
      ASSERT_EQ(q.PutMember(kOwner, nxtest::kNumbers, NxINT_T, 1, &v, NxCMP_EQ, c.count, c.op), 0);
    });
    ASSERT_EQ(b.rc, 0);
    NxMemberElem* m = b.tree->cast2NxMemberElem();
    EXPECT_EQ(m->GetCount(), c.wantCount);
    EXPECT_EQ(m->GetCountCmpOp(), c.wantOp);
  }
}

TEST_F(QTreeBuild, SortMembersUnderOperators) {
  auto s = [](NxQuery& q) { Sort(q, nxtest::kAge); };
  auto a = [](NxQuery& q) { Int(q, nxtest::kAge, 1); };
  struct Case {
    const char* what;
    Write write;
    int rc;
  };
  // An OR accepts sort members only in equal numbers on both sides: one against one builds with a
  // warning, two against one or one against none is an error. XOR refuses them. A warning from a
  // nested OR travels up through an AND, but an error higher up replaces it.
  const Case cases[] = {
      {"AND of sorts", [&](NxQuery& q) { Op(q, NxAND); s(q); s(q); }, 0},
      {"OR one each side", [&](NxQuery& q) { Op(q, NxOR); s(q); s(q); }, WRN_NX_ADD_SYNTAX_CHECK_NEEDED},
      {"OR two against one",
       [&](NxQuery& q) { Op(q, NxOR); Op(q, NxAND); s(q); s(q); s(q); }, ERR_NX_SYNTAX},
      {"OR sort against none", [&](NxQuery& q) { Op(q, NxOR); s(q); a(q); }, ERR_NX_SYNTAX},
      {"XOR", [&](NxQuery& q) { Op(q, NxXOR); s(q); a(q); }, ERR_NX_SYNTAX},
      {"XOR over an OR that warned",
       [&](NxQuery& q) { Op(q, NxXOR); Op(q, NxOR); s(q); s(q); a(q); }, ERR_NX_SYNTAX},
      {"AND keeps the OR's warning",
       [&](NxQuery& q) { Op(q, NxAND); Op(q, NxOR); s(q); s(q); a(q); }, WRN_NX_ADD_SYNTAX_CHECK_NEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildOf(c.write);
    EXPECT_EQ(b.rc, c.rc);
    // Negative codes are errors and come without a tree. The warning is positive and still
    // delivers one, so callers must test for rc < 0 and not for rc != 0.
    EXPECT_EQ(b.tree == nullptr, c.rc < 0);
  }
}

TEST_F(QTreeBuild, SortMembersGoRightAndCountTheirPositions) {
  // Both sort members are queued where the builder has to act: age is the left operand of the
  // outer AND and must move, while name already stands on the right of the inner one.
  Built b = BuildOf([](NxQuery& q) {
    Op(q, NxAND);
    Sort(q, nxtest::kAge);
    Op(q, NxAND);
    Int(q, nxtest::kAge, 1);
    Sort(q, nxtest::kName, -1, -1, 0, NxSTRING_T);
  });
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(Shape(b.tree.get()), "AND(AND(T0=,S1),S0)");
  EXPECT_EQ(b.sorts, 2);
  NxBoolOpElem* top = b.tree->cast2NxBoolOpElem();
  // Positions follow the order in the queue, not the place in the finished tree. Age was queued
  // first and keeps position 0 although it now stands last in the shape; name has position 1.
  EXPECT_EQ(top->GetRight()->cast2NxSortElem()->GetSortPos(), 0);
  EXPECT_EQ(top->GetLeft()->cast2NxBoolOpElem()->GetRight()->cast2NxSortElem()->GetSortPos(), 1);
}

TEST_F(QTreeBuild, RefusedQueuesBuildNoTree) {
  // Member indexes start at 0, so the member count is the first index that is out of range.
  constexpr u16 past = nxtest::kMembers;
  struct Case {
    const char* what;
    Write write;
    int rc;
  };
  const Case cases[] = {
      {"condition past the members", [](NxQuery& q) { Int(q, past, 1); }, ERR_NX_NO_MEMBER},
      {"sort member past the members", [](NxQuery& q) { Sort(q, past); }, ERR_NX_NO_MEMBER},
      {"full-text argument past the members",
       [](NxQuery& q) { ASSERT_EQ(q.PutArgument(kOwner, past, NxString("w"), nullptr), 0); },
       ERR_NX_NO_MEMBER},
      {"sub-query past the members",
       [](NxQuery& q) {
         // The sub-query is well formed by itself, so the error can only come from the outer
         // member index.
         auto* sub = new NxQuery(NxPREFIX);
         Int(*sub, 0, 1, NxCMP_EQ, kTarget);
         ASSERT_EQ(q.PutSubQuery(kOwner, past, sub, 1, 0, &kTarget), 0);
       },
       ERR_NX_NO_MEMBER},
      {"string value for an int member",
       [](NxQuery& q) { Text(q, nxtest::kAge, "x"); }, ERR_NX_MEMBER_TYPE_MISMATCH},
      {"three values for an array of four",
       [](NxQuery& q) {
         // The member holds four ints; a shorter list is refused rather than padded or compared in
         // part.
         const int v[3] = {1, 2, 3};
         ASSERT_EQ(q.PutMember(kOwner, nxtest::kScores, NxINT_T, 3, v, NxCMP_EQ, 1, 0), 0);
       },
       ERR_NX_MEMBER_TYPE_MISMATCH},
      {"two values for a scalar",
       [](NxQuery& q) {
         // The opposite case: the type fits, but a scalar member takes one value only.
         const int v[2] = {1, 2};
         ASSERT_EQ(q.PutMember(kOwner, nxtest::kAge, NxINT_T, 2, v, NxCMP_EQ, 1, 0), 0);
       },
       ERR_NX_MEMBER_TYPE_MISMATCH},
      {"operator without operands", [](NxQuery& q) { Op(q, NxAND); }, ERR_NX_SYNTAX},
      {"operator with one operand",
       [](NxQuery& q) {
         // In prefix order the operator comes first, so the builder finds out about the missing
         // right operand only when the queue runs dry.
         Op(q, NxOR);
         Int(q, nxtest::kAge, 1);
       },
       ERR_NX_SYNTAX},
      {"a bracket only", [](NxQuery& q) { ASSERT_EQ(q.PutOpId(NxQOP_OPEN), 0); }, ERR_NX_SYNTAX},
      {"a NOT only", [](NxQuery& q) { Op(q, NxNOT); }, ERR_NX_SYNTAX},
      {"unknown operator bits", [](NxQuery& q) { Op(q, 0x08); Int(q, nxtest::kAge, 1); }, ERR_NX_SYNTAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildOf(c.write);
    EXPECT_EQ(b.rc, c.rc);
    // No half-built tree may reach the caller, even when the error shows up after some elements
    // were already created.
    EXPECT_EQ(b.tree, nullptr);
  }
}

TEST_F(QTreeBuild, ASubQueryThatNamesAQueryOnItsOwnPathIsRefused) {
  // A received record that names the outer query's own id.
  NxQuery* q = Query([](NxQuery&) {});
  nxtest::Bytes record;
  // The leading 24 is the length of the whole record, itself included: 4 for this field, five
  // 2-byte fields for the two class ids and the member, two 4-byte fields and a final 2-byte field
  // give 4 + 10 + 8 + 2. If a field is added or widened, this number has to follow.
  nxtest::Le32(record, 24);
  nxtest::Le16(record, kTarget.classNumber);
  nxtest::Le16(record, kTarget.version);
  nxtest::Le16(record, kOwner.classNumber);
  nxtest::Le16(record, kOwner.version);
  nxtest::Le16(record, nxtest::kRef);
  // This id closes the circle: following it leads back to the query being built. Without the check
  // on the path, the builder would descend into the same query again and again.
  nxtest::Le32(record, q->GetQueryId());
  nxtest::Le32(record, 1);
  nxtest::Le16(record, 0);
  // The raw record goes straight into the queue, as PutSubQuery works from a query object and not
  // from an id in received bytes.
  ASSERT_EQ(q->PutMemBuf(record.data(), static_cast<u16>(record.size()), NxQOP_SUBQUERY), 0);
  Built b = Build(w, *q);
  EXPECT_EQ(b.rc, ERR_NX_SYNTAX);
  EXPECT_EQ(b.tree, nullptr);
}

using nxtest::InFreshProcess;

// A chain of `levels` nested operators, each the left operand of the next,
// with a NOT on the outermost when asked.
void LeftChain(NxQuery& q, int levels, bool withNot) {
  if (withNot) Op(q, NxNOT);
  // In prefix order all operators come first, then the innermost left operand, then one right
  // operand for each operator. With two levels the queue AND AND 0 1 2 reads as AND(AND(0, 1), 2),
  // so n operators need n + 1 conditions.
  for (int i = 0; i < levels; ++i) Op(q, NxAND);
  Int(q, nxtest::kAge, 0);
  for (int i = 0; i < levels; ++i) Int(q, nxtest::kAge, i + 1);
}

TEST(QTreeBuildLimits, TheDepthLimitBoundsOperatorsNegationsAndSubQueries) {
  // The default configuration applies to the whole process, so the lowered limit is tried in a
  // process of its own and can't reach other tests. The lambda's return value is the only result
  // that comes back.
  EXPECT_EQ(InFreshProcess([] {
              NxConfig config;
              // The return value 100 stands for a failed set-up. It can't be mistaken for a failed
              // check, because the check bits below add up to 63 at most.
              if (config.Set(std::string("queryDepthLimit"), std::string("100"), nullptr) != 0) {
                return 100;
              }
              (void)NxInstallDefaultConfig(&config);
              // Each check owns one bit, so the number reported by the parent names the failing
              // ones: 10, for example, is 2 + 8, both chains that should have been refused.
              int failed = 0;
              {
                // The inner block fixes the order: the world is created after the limit is
                // installed and destroyed before the default configuration is taken back.
                QTreeWorld w;
                auto result = [&w](const Write& write) {
                  NxQuery q(NxPREFIX);
                  write(q);
                  Built b = Build(w, q);
                  // The sub-queries made by nested() come from plain new and hang on this local
                  // query, so they are released here, after the build has finished with them.
                  q.FreeSubQueries();
                  return b.rc;
                };
                auto nested = [](int levels) {
                  return [levels](NxQuery& q) {
                    // The pointer walks down the chain: each round puts a new sub-query into the
                    // current one and then moves into it. Owner is named at the outermost level
                    // only, since the deeper ones describe Target objects.
                    NxQuery* at = &q;
                    for (int i = 0; i < levels; ++i) {
                      auto* sub = new NxQuery(NxPREFIX);
                      (void)at->PutSubQuery(i == 0 ? kOwner : kTarget, 0, sub, 1, 0, &kTarget);
                      at = sub;
                    }
                    // The innermost query needs a condition; an empty one would end in a TRUE
                    // element instead of the same leaf as in the operator chains.
                    Int(*at, 0, 1, NxCMP_EQ, kTarget);
                  };
                };
                // With a limit of 100, 99 operators above the innermost condition still build and
                // 100 are refused with ERR_NX_QUEUE_FULL. Testing both sides pins the exact
                // boundary.
                if (result([](NxQuery& q) { LeftChain(q, 99, false); }) != 0) failed |= 1;
                if (result([](NxQuery& q) { LeftChain(q, 100, false); }) != ERR_NX_QUEUE_FULL) {
                  failed |= 2;
                }
                // A NOT leaves no element in the tree but uses up one level: 98 operators plus the
                // NOT pass like 99 operators, and 99 plus the NOT are refused.
                if (result([](NxQuery& q) { LeftChain(q, 98, true); }) != 0) failed |= 4;
                if (result([](NxQuery& q) { LeftChain(q, 99, true); }) != ERR_NX_QUEUE_FULL) {
                  failed |= 8;
                }
                // Sub-queries count against the same limit as operators, with the same boundary,
                // so nesting queries is no way around it.
                if (result(nested(99)) != 0) failed |= 16;
                if (result(nested(100)) != ERR_NX_QUEUE_FULL) failed |= 32;
              }
              (void)NxInstallDefaultConfig(nullptr);
              return failed;
            }),
            0);
}

// ---- Operand order and compounds --------------------------------------------

// A member condition with an optimizer value, indexed when asked.
NxTypeElem* Leaf(float value, bool indexed) {
  // The element is handed out as a raw pointer; Pair puts it under an operator, and the tree that
  // Pair returns takes care of it from then on.
  auto* e = new NxTypeElem();
  e->SetOptVal(value);
  e->SetAttr(indexed, NxQTA_INDEXED);
  return e;
}

template <class Op>
nxtest::Tree Pair(NxQTElem* left, NxQTElem* right) {
  auto* op = new Op();
  // A new operator has two empty operands. The first call swaps an empty one for right; the second
  // replaces the operand that is not right, which is the one still empty. Both return the operand
  // they displaced, here null. The order matters: before right is in place, "not right" would fit
  // both sides.
  EXPECT_EQ(op->ReplaceQT(right, nullptr), nullptr);
  EXPECT_EQ(op->ReplaceNotQT(left, right), nullptr);
  EXPECT_EQ(op->GetOtherQT(left), right);
  return nxtest::Tree(op);
}

TEST(QTreeOrder, ChangeTreesOrdersOperandsAndCombinesEstimates) {
  {
    SCOPED_TRACE("indexed right operand goes left even when larger");
    NxTypeElem* small = Leaf(5, false);
    NxTypeElem* indexed = Leaf(50, true);
    nxtest::Tree t = Pair<NxAndElem>(small, indexed);
    NxBoolOpElem* op = t->cast2NxBoolOpElem();
    // The index outweighs the estimate: 50 goes left of 5 because it is indexed. The AND then
    // takes the value of its left operand, 50, and becomes indexed itself.
    op->ChangeTrees(0);
    EXPECT_EQ(op->GetLeft(), indexed);
    EXPECT_EQ(op->GetRight(), small);
    EXPECT_EQ(op->GetOptVal(), 50.0f);
    EXPECT_TRUE(op->HasAttr(NxQTA_INDEXED));
    EXPECT_EQ(indexed->GetParent(), op);
  }
  // The estimates of the two operands are given in queue order; first tells which of them must
  // stand on the left afterwards.
  struct Case {
    const char* what;
    bool isOr;
    float l, r;
    float first;  // the value that ends left
    float value;
  };
  // An AND can't yield more than its smaller side, so 40 and 10 give 10. An OR adds both and takes
  // off a quarter of the smaller: 40 + 10 - 2.5 = 47.5.
  const Case cases[] = {
      {"AND puts the smaller left and takes it", false, 40, 10, 10, 10},
      {"AND keeps equal values", false, 10, 10, 10, 10},
      {"OR puts the larger left", true, 10, 40, 40, 40 + 10 - 0.25f * 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxTypeElem* l = Leaf(c.l, false);
    NxTypeElem* r = Leaf(c.r, false);
    nxtest::Tree t = c.isOr ? Pair<NxOrElem>(l, r) : Pair<NxAndElem>(l, r);
    NxBoolOpElem* op = t->cast2NxBoolOpElem();
    op->ChangeTrees(0);
    EXPECT_EQ(op->GetLeft()->GetOptVal(), c.first);
    EXPECT_FLOAT_EQ(op->GetOptVal(), c.value);
  }
  {
    SCOPED_TRACE("XOR sums and is not indexed");
    // Both operands are indexed on purpose: unlike the AND above, XOR must not pass the attribute
    // up, and its estimate is the plain sum 3 + 4.
    nxtest::Tree t = Pair<NxXorElem>(Leaf(3, true), Leaf(4, true));
    NxBoolOpElem* op = t->cast2NxBoolOpElem();
    op->ChangeTrees(0);
    EXPECT_FLOAT_EQ(op->GetOptVal(), 7);
    EXPECT_FALSE(op->HasAttr(NxQTA_INDEXED));
  }
  {
    SCOPED_TRACE("mode 1 reorders nested operators first");
    NxTypeElem* big = Leaf(40, false);
    NxTypeElem* small = Leaf(10, false);
    nxtest::Tree inner = Pair<NxAndElem>(big, small);
    // The inner tree gives up its operator before the outer one takes it over. If both kept it, it
    // would be deleted twice.
    NxQTElem* innerOp = inner.release();
    nxtest::Tree t = Pair<NxOrElem>(innerOp, Leaf(1, false));
    // The nested AND has to be settled first, because the OR compares its estimate. The AND turns
    // 40, 10 into 10, 40 and takes the value 10, which the OR then sets against 1.
    t->cast2NxBoolOpElem()->ChangeTrees(1);
    EXPECT_EQ(innerOp->cast2NxBoolOpElem()->GetLeft(), small);
    EXPECT_EQ(innerOp->GetOptVal(), 10.0f);
  }
}

TEST(QTreeOrder, CompoundComponentsStayInPositionOrder) {
  NxCompoundElem compound;
  auto component = [](i16 position, bool sort) {
    // The cast gives both branches of the conditional one common pointer type; two different
    // element classes would not compile there.
    NxQTElem* e = sort ? static_cast<NxQTElem*>(new NxSortElem()) : new NxTypeElem();
    e->SetCompPos(position);
    return e;
  };
  // Inserting 2, 0, 1 yields 0, 1, 2, so the order comes from the position and not from the time
  // of insertion. The two inserts that follow add a sort member and a plain component with the
  // position 1, already in use.
  for (i16 p : {2, 0, 1}) ASSERT_EQ(compound.Insert(component(p, false)), 0);
  NxQTElem* sort = component(1, true);
  ASSERT_EQ(compound.Insert(sort), 0);
  NxQTElem* plainOne = component(1, false);
  ASSERT_EQ(compound.Insert(plainOne), 0);
  ASSERT_EQ(compound.GetNumComponents(), 5u);
  std::vector<std::string> order;
  for (int k = 0; k < 5; ++k) {
    NxQTElem* e = nullptr;
    ASSERT_EQ(compound.Get(e, k), 0);
    // The suffix s marks a sort member, so the list can show where it stands among components of
    // equal position.
    order.push_back(std::to_string(e->GetCompPos()) + (e->cast2NxSortElem() != nullptr ? "s" : ""));
  }
  // A plain component goes before its equals, a sort member behind them.
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "1", "1s", "2"}));
  NxQTElem* taken = nullptr;
  // Get hands out the pointer and leaves the component in the compound, so the element can be
  // compared first and removed afterwards.
  ASSERT_EQ(compound.Get(taken, 1), 0);
  EXPECT_EQ(taken, plainOne);
  // Delete takes the entry out of the compound but does not free the element, hence the separate
  // delete of the pointer fetched before.
  ASSERT_EQ(compound.Delete(1), 0);
  delete taken;
  EXPECT_EQ(compound.GetNumComponents(), 4u);
  EXPECT_LT(compound.Get(taken, 9), 0);
}

}  // namespace

// ---- Marks, member identity, scopes and the query entry ------------------------

namespace {

TEST_F(QTreeBuild, SortSubTreesAndIncrementPointersAreMarked) {
  {
    SCOPED_TRACE("AND of sort members under a sub-query");
    Built b = BuildOf([](NxQuery& q) {
      auto* sub = new NxQuery(NxPREFIX);
      Op(*sub, NxAND);
      ASSERT_EQ(sub->PutSortMember(kTarget, 0, NxINT_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
      ASSERT_EQ(sub->PutSortMember(kTarget, 0, NxINT_T, 1, NxSORT_REVERSE, -1, -1, 0), 0);
      ASSERT_EQ(q.PutSubQuery(kOwner, nxtest::kRef, sub, 1, 0, &kTarget), 0);
    });
    ASSERT_EQ(b.rc, 0);
    // The return value is 1 because the whole tree consists of sort members: both operands of the
    // AND are, so the AND is, and so is the sub-query that holds it.
    EXPECT_EQ(b.tree->MarkSortSubTrees(), 1);
    NxQTElem* op = b.tree->cast2NxSubClassElem()->GetSubTree();
    EXPECT_TRUE(b.tree->HasAttr(NxQTA_SORT_SUBTREE));
    // The second mark belongs to what lies below a sub-query. The sub-query element stands at the
    // top itself and does not get it, while the AND inside does.
    EXPECT_FALSE(b.tree->HasAttr(NxQTA_SORT_UNDER_SUBQUERY));
    EXPECT_TRUE(op->HasAttr(NxQTA_SORT_SUBTREE));
    EXPECT_TRUE(op->HasAttr(NxQTA_SORT_UNDER_SUBQUERY));
    EXPECT_TRUE(op->cast2NxBoolOpElem()->GetLeft()->HasAttr(NxQTA_SORT_SUBTREE));
  }
  {
    SCOPED_TRACE("an OR with a condition; marks from before are cleared");
    // One condition is enough to keep the operator unmarked and to make the call return 0. The
    // sort member on the right still gets its own mark, because the marks are set for each
    // sub-tree.
    Built b = BuildOf([](NxQuery& q) {
      Op(q, NxAND);
      Int(q, nxtest::kAge, 1);
      Sort(q, nxtest::kAge);
    });
    ASSERT_EQ(b.rc, 0);
    NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
    // Both marks are planted on the condition by hand, where they do not belong. Marking must also
    // clear, or a second run after a change to the tree would leave old marks behind.
    op->GetLeft()->SetAttr(1, NxQTA_SORT_SUBTREE | NxQTA_SORT_UNDER_SUBQUERY);
    EXPECT_EQ(b.tree->MarkSortSubTrees(), 0);
    EXPECT_FALSE(op->HasAttr(NxQTA_SORT_SUBTREE));
    EXPECT_FALSE(op->GetLeft()->HasAttr(NxQTA_SORT_SUBTREE | NxQTA_SORT_UNDER_SUBQUERY));
    EXPECT_TRUE(op->GetRight()->HasAttr(NxQTA_SORT_SUBTREE));
  }
  {
    SCOPED_TRACE("increment pointer: left operands off, right ones as given");
    Built b = BuildOf([](NxQuery& q) {
      Op(q, NxAND);
      Int(q, nxtest::kAge, 1);
      Op(q, NxOR);
      Int(q, nxtest::kAge, 2);
      Int(q, nxtest::kAge, 3);
    });
    ASSERT_EQ(b.rc, 0);
    // Traced for AND(c1, OR(c2, c3)) with 1: the AND is set, its left operand c1 is not, the OR on
    // the right receives the 1, and below it c2 is off and c3 on. Only the path along the right
    // operands keeps the attribute.
    b.tree->SetIncrementPtr(1);
    NxBoolOpElem* top = b.tree->cast2NxBoolOpElem();
    NxBoolOpElem* inner = top->GetRight()->cast2NxBoolOpElem();
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(top->HasAttr(NxQTA_INCREMENT_PTR));
    EXPECT_FALSE(top->GetLeft()->HasAttr(NxQTA_INCREMENT_PTR));
    EXPECT_TRUE(inner->HasAttr(NxQTA_INCREMENT_PTR));
    EXPECT_FALSE(inner->GetLeft()->HasAttr(NxQTA_INCREMENT_PTR));
    EXPECT_TRUE(inner->GetRight()->HasAttr(NxQTA_INCREMENT_PTR));
  }
}

TEST_F(QTreeBuild, SameMemberNeedsEqualIdsAndMatchingSubQueries) {
  // The comparison operator differs between the two sides of a case, which shows that the
  // sub-queries are matched by member and not by equal content.
  auto subOn = [](NxQuery& q, u16 member, u16 op) {
    auto* sub = new NxQuery(NxPREFIX);
    Int(*sub, 0, 1, op, kTarget);
    ASSERT_EQ(q.PutSubQuery(kOwner, member, sub, 1, 0, &kTarget), 0);
  };
  struct Case {
    const char* what;
    Write write;
    bool same;
    u32 pathOps;
  };
  // The expected path value packs two things: the operator where both sides meet in the low half,
  // and the element type passed on the way up in the high half. Two plain conditions under an AND
  // give NxQT_AND alone; two sub-queries on the same reference add NxQT_SUBCLASS shifted by 16.
  const Case cases[] = {
      {"two conditions on age",
       [](NxQuery& q) { Op(q, NxAND); Int(q, nxtest::kAge, 1); Int(q, nxtest::kAge, 5, NxCMP_LT); },
       true, NxQT_AND},
      {"age and scores",
       [](NxQuery& q) { Op(q, NxOR); Int(q, nxtest::kAge, 1); Int(q, nxtest::kScores, 1); }, false, 0},
      {"the same sub-query member on both sides",
       [&](NxQuery& q) { Op(q, NxAND); subOn(q, nxtest::kRef, NxCMP_EQ); subOn(q, nxtest::kRef, NxCMP_LT); },
       true, NxQT_AND | (static_cast<u32>(NxQT_SUBCLASS) << 16)},
      {"sub-queries on different members",
       [&](NxQuery& q) { Op(q, NxAND); subOn(q, nxtest::kRef, NxCMP_EQ); subOn(q, nxtest::kRefs, NxCMP_LT); },
       false, 0},
  };
  // The deepest left and right member conditions of the tree.
  auto condition = [](NxQTElem* e) {
    while (e->cast2NxSubClassElem() != nullptr) e = e->cast2NxSubClassElem()->GetSubTree();
    return e->cast2NxMemberElem();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildOf(c.write);
    ASSERT_EQ(b.rc, 0);
    NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
    // The odd start value makes sure that the call writes its output also when the members differ,
    // where 0 is expected.
    u32 pathOps = 0xDEAD;
    // The walk starts at the two conditions and goes up through their parents, across the
    // sub-query elements, to the operator they share. That operator is the result, or null when
    // the members on the way do not match.
    NxQTElem* common = condition(op->GetLeft())->IsSameMember(condition(op->GetRight()), pathOps);
    EXPECT_EQ(common, c.same ? op : nullptr);
    EXPECT_EQ(pathOps, c.pathOps);
  }
}

TEST_F(QTreeBuild, ScopeOfReferencedObjects) {
  auto ref = [](u16 classNumber) {
    NxRef r;
    r.oid.L = 7;
    r.clid = NxClassId(classNumber, 0);
    r.D = 0;
    return r;
  };
  Built narrow = BuildOf([this](NxQuery& q) { Sub(q, nxtest::kRef, nxtest::kSpecial); });
  Built wide = BuildOf([this](NxQuery& q) { Sub(q, nxtest::kRef, kTarget); });
  ASSERT_EQ(narrow.rc, 0);
  ASSERT_EQ(wide.rc, 0);
  NxSubClassElem* n = narrow.tree->cast2NxSubClassElem();
  NxSubClassElem* all = wide.tree->cast2NxSubClassElem();
  NxRef special = ref(nxtest::kSpecial.classNumber);
  NxRef target = ref(kTarget.classNumber);
  // The reference is left as the constructor makes it and points to no object.
  NxRef invalid;
  // The narrow sub-query accepts Special objects and refuses plain Target ones; the wide one
  // accepts Target. A reference without an object is in neither scope, so callers can ask before
  // they look at the reference.
  EXPECT_EQ(n->IsScope(special), 1);
  EXPECT_EQ(n->IsScope(target), 0);
  EXPECT_EQ(n->IsScope(invalid), 0);
  EXPECT_EQ(all->IsScope(target), 1);
  EXPECT_EQ(all->IsScope(invalid), 0);
  // The attribute turns the answer around for valid references: Special drops out and Target comes
  // in, without a new build.
  n->SetAttr(1, NxQTA_SCOPE_NEGATED);
  EXPECT_EQ(n->IsScope(special), 0);
  EXPECT_EQ(n->IsScope(target), 1);
}

TEST_F(QTreeBuild, ClassDescriptionsComeFromTheCacheWhenItHoldsTheClass) {
  NxMetaType* desc = nullptr;
  // The id starts as 0, 0 so that the check below proves the call filled it in along with the
  // description.
  NxClassId cached(0, 0);
  ASSERT_EQ(NxQGetCD_WithVersion(&w.dict, kTarget, &desc, &cached), 0);
  EXPECT_EQ(desc, w.target);
  EXPECT_EQ((cached != kTarget), 0);
  // The counter is taken after the first fetch. As the cached class is the wanted one, the second
  // call has to answer without asking the dictionary again.
  const int lookups = w.dict.lookups;
  EXPECT_EQ(NxQGetActualCD(&w.dict, kTarget, &desc, &cached), 0);
  EXPECT_EQ(w.dict.lookups, lookups);
  // The pointer still holds Target's description from the calls before. A failed lookup must reset
  // it to null, otherwise a caller that misses the error would go on with the wrong class.
  EXPECT_EQ(NxQGetCD_WithVersion(&w.dict, NxClassId(999, 0), &desc, &cached), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(desc, nullptr);
}

TEST_F(QTreeBuild, QueriesBuildTheirTreesFromEitherOrder) {
  struct Case {
    const char* what;
    Write write;
    int rc;
    const char* shape;
  };
  const Case cases[] = {
      {"infix a AND b OR c",
       [](NxQuery& q) {
         // Infix queues put the operator between its operands. For a AND b OR c the AND is grouped
         // first and becomes the left operand of the OR.
         Int(q, nxtest::kAge, 1);
         Op(q, NxAND);
         Int(q, nxtest::kAge, 2);
         Op(q, NxOR);
         Int(q, nxtest::kScores, 3);
       },
       0, "OR(AND(T0=,T0=),T2=)"},
      {"infix with a dangling operator", [](NxQuery& q) { Int(q, nxtest::kAge, 1); Op(q, NxAND); },
       ERR_NX_SYNTAX, "-"},
      {"infix naming a member past the class", [](NxQuery& q) { Int(q, nxtest::kMembers, 1); },
       ERR_NX_NO_MEMBER, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxQuery q;  // infix
    c.write(q);
    u16 sorts = 0;
    NxQTree* tree = nullptr;
    // The tree comes back through a reference parameter, and the refused queues must leave it
    // null; Shape writes a null tree as "-".
    EXPECT_EQ(q.BuildQTree(&w.dict, w.owner, sorts, tree), c.rc);
    // The raw tree goes to an owner straight away, so it is freed even if the shape does not
    // match. The cast is guarded because a refused query gives no tree to call it on.
    nxtest::Tree owned(tree != nullptr ? tree->cast2NxQTElem() : nullptr);
    EXPECT_EQ(Shape(owned.get()), c.shape);
    q.FreeSubQueries();
  }
}

}  // namespace
