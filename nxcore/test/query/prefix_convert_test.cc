// The prefix conversion: shapes of the prefix form, random infix queries
// against a reference evaluator, the depth and parser-stack limits,
// damaged and cyclic input, and conversions in two threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxquery.h"
#include "inc/nxbucket.h"
#include "inc/nxcond.h"
#include "inc/nxthread.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxprefix.h"
#include "nxcore/test/fresh_process.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

// Builds queries by hand, at random or from edited queue bytes, runs them through Convert2Prefix
// and checks either the result code or the prefix form. Convert is the usual path: it converts
// into a new prefix query and has PrefixText render that as a string the tests compare. Random
// queries start as a list of Item, which is written into an NxQuery and also, after Explicit,
// handed to InfixEvaluator; EvaluatePrefix must give the same answer on the converted query for
// every assignment. Tests that install a configuration run in a fresh process, because the depth
// limit is read once.
const NxClassId kClass(300, 1);

// Writes operand `index` (a member condition on member `index`).
void Operand(NxQuery& q, u16 index) {
  // The value only fills the condition. The readers below identify an operand by its member index
  // and drop the value.
  int value = index;
  ASSERT_EQ(q.PutMember(kClass, index, NxINT_T, 1, &value, NxCMP_EQ, 1, 0), 0);
}

// A prefix query read back as text: AND(m1,OR(m2,m3)), NOT(...), T/F for
// constants, S[...] for a sub-query with its own prefix text, S[] without
// one, sort:N for a sort member.
class PrefixText {
 public:
  // Reading moves the query's own position, so it goes back to the first operation here; each
  // PrefixText is good for one Read.
  explicit PrefixText(NxQuery& q) : q_(q) { q_.Rewind(); }
  std::string Read() {
    std::string text = Node();
    NxOpId op = 0;
    // One tree has to use up the whole query. Anything left before the end marker shows up in the
    // text, so a comparison with the expected form fails.
    if (q_.NextOperation(op) != 0 || op != NxQOP_END) text += "<trailing>";
    return text;
  }

 private:
  // Reads one operation and, for an operator, the whole subtree behind it, so the position
  // afterwards is at the next sibling. Read errors become markers such as <m> in the text instead
  // of stopping the test.
  std::string Node() {
    NxOpId op = 0;
    if (q_.NextOperation(op) != 0) return "<error>";
    NxClassId cid, sub;
    u16 index = 0, cmp = 0, countCmp = 0, elements = 0, flags = 0, value = 0;
    u32 count = 0;
    char type = 0;
    void* bytes = nullptr;
    switch (op) {
      case NxQOP_MEMBER:
        if (q_.GetMember(cid, index, type, elements, &bytes, cmp, count, countCmp) != 0) return "<m>";
        // GetMember hands over a buffer that the reader has to free, although only the index is
        // used here.
        delete[] static_cast<u8*>(bytes);
        return "m" + std::to_string(index);
      case NxQOP_SORT: {
        NxSortOp order = NxSORT_FORWARD;
        i16 first = 0, second = 0;
        if (q_.GetSortMember(cid, index, type, elements, order, first, second, flags) != 0) {
          return "<s>";
        }
        return "sort:" + std::to_string(index);
      }
      case NxQOP_CONSTANT:
        if (q_.GetConstant(value) != 0) return "<c>";
        return value != 0 ? "T" : "F";
      case NxQOP_SUBQUERY: {
        NxQuery* found = nullptr;
        if (q_.GetSubQuery(sub, cid, index, found, count, countCmp) != 0) return "<sq>";
        if (found == nullptr) return "S[]";
        if (!found->IsPrefix()) return "S<infix>";
        // The sub-query is a query with its own position and end marker, so it gets its own
        // reader, which also reports trailing operations inside it.
        return "S[" + PrefixText(*found).Read() + "]";
      }
      case NxQOP_BOOLOP: {
        u8 b = 0;
        if (q_.GetBoolOp(b) != 0) return "<op>";
        const char* name = b == NxAND    ? "AND"
                           : b == NxOR   ? "OR"
                           : b == NxXOR  ? "XOR"
                           : b == NxNOT  ? "NOT"
                           : b == NxNAND ? "NAND"
                           : b == NxNOR  ? "NOR"
                                         : "NXOR";
        if (b == NxNOT) return std::string(name) + "(" + Node() + ")";
        // The left operand comes first in the queue, so it is read in a statement of its own
        // before the right one.
        std::string left = Node();
        return std::string(name) + "(" + left + "," + Node() + ")";
      }
      default: return "<" + std::to_string(op) + ">";
    }
  }
  NxQuery& q_;
};

// Converts q; the result code and the prefix text.
struct Converted {
  int rc;
  std::string text;
};
// The text has to be read before FreeSubQueries, since PrefixText follows the target's
// sub-queries. After a failed conversion the target is not read and the text stays empty.
Converted Convert(NxQuery& q) {
  NxQuery target(NxPREFIX);
  const int rc = q.Convert2Prefix(&target);
  Converted out{rc, rc == 0 ? PrefixText(target).Read() : ""};
  target.FreeSubQueries();
  return out;
}

TEST(PrefixConversion, OperatorsBindAsTheirPrecedenceSays) {
  // Writes a flat query: positive numbers are operands, 0 and -1 the open
  // and close brackets, and operator bytes are written as negated values
  // offset by 100.
  struct Case {
    std::vector<int> items;
    const char* prefix;
  };
  // Keeps operators apart from the brackets 0 and -1: an operator byte of 3 becomes -103, and the
  // loop below gets it back as 103 - 100 = 3. Every operator is -100 or less.
  auto op = [](u8 b) { return -100 - b; };
  // AND and NAND bind tighter than the other operators, which share one level and group from the
  // left. In the fourth row NAND takes m1 and m2 first, then NOR takes that result and m3, then
  // NXOR takes m4. The empty query turns into the constant true.
  const Case cases[] = {
      {{1, op(NxOR), 2, op(NxAND), 3}, "OR(m1,AND(m2,m3))"},
      {{1, op(NxAND), 2, op(NxOR), 3}, "OR(AND(m1,m2),m3)"},
      {{1, op(NxXOR), 2, op(NxOR), 3}, "OR(XOR(m1,m2),m3)"},
      {{1, op(NxNAND), 2, op(NxNOR), 3, op(NxNXOR), 4}, "NXOR(NOR(NAND(m1,m2),m3),m4)"},
      {{op(NxNOT), 0, 1, op(NxOR), 2, -1, op(NxAND), 3}, "AND(NOT(OR(m1,m2)),m3)"},
      {{op(NxNOT), op(NxNOT), 1}, "NOT(NOT(m1))"},
      {{op(NxNOT), 1, op(NxAND), 2}, "AND(NOT(m1),m2)"},
      {{1, 2, op(NxOR), 3}, "OR(AND(m1,m2),m3)"},  // implicit AND
      {{0, 1, op(NxOR), 2, -1, 3}, "AND(OR(m1,m2),m3)"},  // implicit AND after a bracket
      {{}, "T"},
  };
  for (const Case& c : cases) {
    NxQuery q;
    for (int item : c.items) {
      if (item > 0) {
        Operand(q, static_cast<u16>(item));
      } else if (item == 0) {
        ASSERT_EQ(q.OpenBracket(), 0);
      } else if (item == -1) {
        ASSERT_EQ(q.CloseBracket(), 0);
      } else {
        ASSERT_EQ(q.SetBoolOp(static_cast<u8>(-item - 100)), 0);
      }
    }
    const Converted got = Convert(q);
    EXPECT_EQ(got.rc, 0) << c.prefix;
    EXPECT_EQ(got.text, c.prefix);
  }
}

TEST(PrefixConversion, SubQueriesConvertIntoChainedPrefixQueries) {
  NxQuery q;
  Operand(q, 1);
  ASSERT_EQ(q.SetBoolOp(NxOR), 0);
  NxQuery* sub = new NxQuery;
  Operand(*sub, 2);
  ASSERT_EQ(sub->SetBoolOp(NxAND), 0);
  Operand(*sub, 3);
  // The sub-query is infix here, and the expected text shows it as AND(m2,m3), so the conversion
  // has to reach into it. The one put with a null query below stays without content and reads as
  // S[].
  ASSERT_EQ(q.PutSubQuery(kClass, 9, sub, 1, 0, nullptr), 0);
  ASSERT_EQ(q.SetBoolOp(NxAND), 0);
  ASSERT_EQ(q.PutSubQuery(kClass, 8, nullptr, 1, 0, nullptr), 0);
  EXPECT_EQ(Convert(q).text, "OR(m1,AND(S[AND(m2,m3)],S[]))");
  // A sort member joined by an implicit AND stays that AND's operand.
  NxQuery sorted;
  Operand(sorted, 1);
  ASSERT_EQ(sorted.PutSortMember(kClass, 5, NxINT_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  EXPECT_EQ(Convert(sorted).text, "AND(m1,sort:5)");
  q.FreeSubQueries();
}

// The source must be infix, and the target must exist and be a prefix query; each call breaks one
// of these conditions.
TEST(PrefixConversion, APrefixSourceOrAnUnfitTargetIsRefused) {
  NxQuery prefix(NxPREFIX);
  NxQuery target(NxPREFIX);
  EXPECT_EQ(prefix.Convert2Prefix(&target), ERR_NX_ILLEGAL_USE);
  NxQuery infix;
  NxQuery infixTarget(NxINFIX);
  EXPECT_EQ(infix.Convert2Prefix(&infixTarget), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(infix.Convert2Prefix(nullptr), ERR_NX_ILLEGAL_USE);
}

// The first query ends after an operator without its right operand, the second never closes its
// bracket.
TEST(PrefixConversion, SyntaxErrorsFail) {
  NxQuery trailing;
  Operand(trailing, 1);
  ASSERT_EQ(trailing.SetBoolOp(NxAND), 0);
  EXPECT_EQ(Convert(trailing).rc, ERR_NX_SYNTAX);
  NxQuery open;
  ASSERT_EQ(open.OpenBracket(), 0);
  Operand(open, 1);
  EXPECT_EQ(Convert(open).rc, ERR_NX_SYNTAX);
}

// ---- Random queries against a reference evaluator ---------------------------

// A flat infix query as the test writes it: operands 1..n, operators,
// brackets; implicit ANDs are left to the writer.
struct Item {
  enum Kind { kOperand, kOp, kOpen, kClose } kind;
  // Brackets carry 0 here, which nothing reads.
  int value;  // operand index or operator byte
};

class RandomQuery {
 public:
  // Keeps a reference to the generator, so successive calls of Make continue one random sequence
  // and give different queries.
  explicit RandomQuery(std::mt19937& rng) : rng_(rng) {}
  std::vector<Item> Make() {
    items_.clear();
    Expression(0);
    return items_;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  void Primary(int depth) {
    const int nots = Pick(5) == 0 ? 1 + Pick(2) : 0;
    // Brackets open only at depths 0 to 2, which ends the mutual recursion of Primary and
    // Expression.
    const bool bracket = depth < 3 && Pick(4) == 0;
    // NOT NOT ( ... ) is no expression of the grammar.
    for (int i = 0; i < (bracket ? (nots > 0 ? 1 : 0) : nots); ++i) items_.push_back({Item::kOp, NxNOT});
    if (bracket) {
      items_.push_back({Item::kOpen, 0});
      Expression(depth + 1);
      items_.push_back({Item::kClose, 0});
    } else {
      items_.push_back({Item::kOperand, 1 + Pick(4)});
    }
  }
  void Expression(int depth) {
    const int n = 1 + Pick(4);
    static const u8 kOps[] = {NxAND, NxNAND, NxOR, NxNOR, NxXOR, NxNXOR};
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        // An implicit AND joins an operand or bracket without a NOT.
        const bool implicit = Pick(4) == 0;
        if (!implicit) items_.push_back({Item::kOp, kOps[Pick(6)]});
        // Whether the operand starts with a NOT is known only once Primary has written it. Its
        // start is therefore remembered, and an AND is put there afterwards if needed: m1 followed
        // by NOT m2 becomes m1 AND NOT m2, while m1 followed by m2 stays as it is.
        const size_t before = items_.size();
        Primary(depth);
        if (implicit && items_[before].kind == Item::kOp) {
          items_.insert(items_.begin() + static_cast<long>(before), {Item::kOp, NxAND});
        }
      } else {
        Primary(depth);
      }
    }
  }
  std::mt19937& rng_;
  std::vector<Item> items_;
};

// Recursive-descent evaluation of the infix items (implicit ANDs made
// explicit by the reader of the written query, here by `Explicit`).
class InfixEvaluator {
 public:
  // Keeps a reference to the items, so the list must outlive the evaluator. It must also have its
  // ANDs explicit: Binary stops at an item that is not an operator and would leave the rest
  // unread.
  InfixEvaluator(const std::vector<Item>& items, unsigned truth) : items_(items), truth_(truth) {}
  bool Evaluate() { return Binary(1); }

 private:
  // Returns 2 for the tighter level and 1 for the looser one. NOT has no level here, since Primary
  // handles it.
  static int Precedence(int op) { return op == NxAND || op == NxNAND ? 2 : 1; }
  static bool Apply(int op, bool a, bool b) {
    switch (op) {
      case NxAND: return a && b;
      case NxNAND: return !(a && b);
      case NxOR: return a || b;
      case NxNOR: return !(a || b);
      case NxXOR: return a != b;
      default: return a == b;  // NXOR
    }
  }
  // A NOT applies to the next primary only, so NOT m1 AND m2 is (NOT m1) AND m2. The position is
  // not checked against the end, so the items have to form a complete expression.
  bool Primary() {
    const Item it = items_[at_++];
    if (it.kind == Item::kOp) return !Primary();  // NOT
    if (it.kind == Item::kOpen) {
      const bool v = Binary(1);
      ++at_;  // the close bracket
      return v;
    }
    // Bit k of the assignment is the value of operand k: 6, binary 110, makes m1 and m2 true and
    // the others false.
    return ((truth_ >> it.value) & 1u) != 0;
  }
  bool Binary(int minPrecedence) {
    // Level 1 reads its operands at level 2, and level 2 reads them as primaries. For m1 OR m2 AND
    // m3, level 2 returns m1 at the OR because that has precedence 1; level 1 then takes the OR,
    // and its right side at level 2 consumes m2 AND m3.
    bool left = minPrecedence > 2 ? Primary() : Binary(minPrecedence + 1);
    if (minPrecedence > 2) return left;
    while (at_ < items_.size() && items_[at_].kind == Item::kOp && items_[at_].value != NxNOT &&
           Precedence(items_[at_].value) == minPrecedence) {
      const int op = items_[at_++].value;
      // Reading the right side one level higher makes equal operators group from the left: m1 XOR
      // m2 NOR m3 is NOR(XOR(m1,m2),m3).
      const bool right = Binary(minPrecedence + 1);
      left = Apply(op, left, right);
    }
    return left;
  }
  const std::vector<Item>& items_;
  unsigned truth_;
  size_t at_ = 0;
};

// The items with the ANDs the writer inserts made explicit.
std::vector<Item> Explicit(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (const Item& it : items) {
    // A NOT does not count as a joining item, because RandomQuery already writes an AND before it.
    // For m1 ( m2 ) m3 the result is m1 AND ( m2 ) AND m3.
    const bool joins = it.kind == Item::kOperand || it.kind == Item::kOpen;
    if (joins && !out.empty() &&
        (out.back().kind == Item::kOperand || out.back().kind == Item::kClose)) {
      out.push_back({Item::kOp, NxAND});
    }
    out.push_back(it);
  }
  return out;
}

// Evaluates a prefix query under a truth assignment of its operands.
bool EvaluatePrefix(NxQuery& q, unsigned truth, bool& ok) {
  NxOpId op = 0;
  // Clears ok and returns false in one step. Since ok is never set back to true here, the caller
  // sets it first, and a failure deep in the tree survives the rest of the evaluation.
  if (q.NextOperation(op) != 0) return ok = false;
  if (op == NxQOP_MEMBER) {
    NxClassId cid;
    u16 index = 0, elements = 0, cmp = 0, countCmp = 0;
    char type = 0;
    u32 count = 0;
    void* value = nullptr;
    if (q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp) != 0) return ok = false;
    delete[] static_cast<u8*>(value);
    return ((truth >> index) & 1u) != 0;
  }
  u8 b = 0;
  // Only members and operators are accepted. That is enough for the random queries, which have at
  // least one operand and no constants, sort members or sub-queries.
  if (op != NxQOP_BOOLOP || q.GetBoolOp(b) != 0) return ok = false;
  const bool left = EvaluatePrefix(q, truth, ok);
  if (b == NxNOT) return !left;
  // Both sides are read before the operator is applied. Skipping the right one when the left
  // decides the answer would leave its operations in the queue and shift everything after it.
  const bool right = EvaluatePrefix(q, truth, ok);
  switch (b) {
    case NxAND: return left && right;
    case NxNAND: return !(left && right);
    case NxOR: return left || right;
    case NxNOR: return !(left || right);
    case NxXOR: return left != right;
    default: return left == right;
  }
}

TEST(PrefixConversion, RandomQueriesKeepTheirTruthTable) {
  // The seed is fixed and Pick uses a plain remainder, so a round number in a failure message
  // names the same query on every run.
  std::mt19937 rng(20261217);
  RandomQuery maker(rng);
  for (int round = 0; round < 300; ++round) {
    const std::vector<Item> items = maker.Make();
    NxQuery q;
    for (const Item& it : items) {
      switch (it.kind) {
        case Item::kOperand: Operand(q, static_cast<u16>(it.value)); break;
        case Item::kOp: ASSERT_EQ(q.SetBoolOp(static_cast<u8>(it.value)), 0); break;
        case Item::kOpen: ASSERT_EQ(q.OpenBracket(), 0); break;
        case Item::kClose: ASSERT_EQ(q.CloseBracket(), 0); break;
      }
    }
    NxQuery target(NxPREFIX);
    ASSERT_EQ(q.Convert2Prefix(&target), 0) << "round " << round;
    const std::vector<Item> full = Explicit(items);
    // Bit 0 belongs to no operand, so steps of two visit each of the 16 assignments of m1 to m4
    // once.
    for (unsigned truth = 0; truth < 32; truth += 2) {  // operands 1..4
      target.Rewind();
      bool ok = true;
      const bool got = EvaluatePrefix(target, truth, ok);
      ASSERT_TRUE(ok) << "round " << round;
      NxOpId end = 0;
      // The evaluation has to end exactly at the end marker; a surplus operation would otherwise
      // go unnoticed, as the truth value alone does not show it.
      ASSERT_EQ(target.NextOperation(end), 0);
      ASSERT_EQ(end, NxQOP_END) << "round " << round;
      EXPECT_EQ(got, InfixEvaluator(full, truth).Evaluate()) << "round " << round << " truth " << truth;
    }
  }
}

// ---- Damaged and cyclic input ------------------------------------------------

// A valid query a AND b followed by bytes.
NxQuery* Damaged(const nxtest::Bytes& tail) {
  // Returns a new query, which the caller deletes.
  NxQuery q;
  Operand(q, 1);
  EXPECT_EQ(q.SetBoolOp(NxAND), 0);
  Operand(q, 2);
  nxtest::Bytes bytes = nxtest::QueueBytes(q);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  NxQuery* damaged = new NxQuery;
  EXPECT_EQ(damaged->SetQueueContent(bytes.data(), static_cast<u32>(bytes.size())), 0);
  return damaged;
}

TEST(PrefixConversion, DamagedBytesAfterAValidQueryFailTheConversion) {
  nxtest::Bytes cut = nxtest::OpId(NxQOP_MEMBER);
  cut.insert(cut.end(), {21, 0, 0, 0, 1, 2});  // a member record cut short
  nxtest::Bytes badOperator = nxtest::OpId(NxQOP_BOOLOP);
  badOperator.push_back(0x07);
  nxtest::Bytes andBadOperator = nxtest::OpId(NxQOP_BOOLOP);
  andBadOperator.push_back(NxAND);
  andBadOperator.insert(andBadOperator.end(), badOperator.begin(), badOperator.end());
  const nxtest::Bytes tails[] = {cut, nxtest::OpId(12), badOperator, andBadOperator, {1, 2}};
  for (const nxtest::Bytes& tail : tails) {
    NxQuery* q = Damaged(tail);
    const Converted got = Convert(*q);
    // Either code counts as a refusal; the test does not fix which kind of damage gives which.
    EXPECT_TRUE(got.rc == ERR_NX_QUEUE || got.rc == ERR_NX_SYNTAX) << got.rc;
    delete q;
  }
}

// The queue of one sub-query record naming the query id.
nxtest::Bytes RecordNaming(u32 id) {
  NxQuery w;
  // A record without a query is written first, then bytes 18 to 21 are overwritten with the id,
  // lowest byte first: id 258 becomes 2, 1, 0, 0.
  EXPECT_EQ(w.PutSubQuery(kClass, 3, nullptr, 1, 0, nullptr), 0);
  nxtest::Bytes bytes = nxtest::QueueBytes(w);
  // Operation id, record length, two class ids and the member index come
  // before the query id.
  for (int i = 0; i < 4; ++i) bytes[18 + i] = static_cast<u8>(id >> (8 * i));
  return bytes;
}

TEST(PrefixConversion, ASubQueryNamingItsOwnQueryOrItsParentFails) {
  // The main query names itself.
  NxQuery self;
  // The id belongs to the query object, so the query must exist before the record that names it
  // can be built and set as its content.
  const nxtest::Bytes selfRecord = RecordNaming(self.GetQueryId());
  ASSERT_EQ(self.SetQueueContent(selfRecord.data(), static_cast<u32>(selfRecord.size())), 0);
  EXPECT_EQ(Convert(self).rc, ERR_NX_SYNTAX);
  // A chained sub-query names itself, or the main query above it.
  for (bool namesParent : {false, true}) {
    NxQuery main;
    NxQuery* child = new NxQuery;
    // The child is attached while empty and gets its content below. The conversion then reaches it
    // through the main query and meets an id that is already being converted.
    ASSERT_EQ(main.PutSubQuery(kClass, 2, child, 1, 0, nullptr), 0);
    const nxtest::Bytes record = RecordNaming(namesParent ? main.GetQueryId() : child->GetQueryId());
    ASSERT_EQ(child->SetQueueContent(record.data(), static_cast<u32>(record.size())), 0);
    EXPECT_EQ(Convert(main).rc, ERR_NX_SYNTAX) << namesParent;
    main.FreeSubQueries();
  }
}

// ---- Limits ------------------------------------------------------------------

// `n` operators nested to the right: a AND (b AND (c ...)), written as
// a prefix-deep tree through brackets.
void RightNested(NxQuery& q, int operators) {
  // With two operators this writes m1 OR (m1 OR (m2)). Every bracket stays open until the last
  // operand is written.
  for (int i = 0; i < operators; ++i) {
    Operand(q, 1);
    ASSERT_EQ(q.SetBoolOp(NxOR), 0);
    ASSERT_EQ(q.OpenBracket(), 0);
  }
  Operand(q, 2);
  for (int i = 0; i < operators; ++i) ASSERT_EQ(q.CloseBracket(), 0);
}

// A left chain m1 OR m1 OR ... of `operators` operators.
void LeftChain(NxQuery& q, int operators) {
  // Operators of one level group from the left, so the prefix tree is as deep on its left side as
  // there are operators: two give OR(OR(m1,m1),m1).
  Operand(q, 1);
  for (int i = 0; i < operators; ++i) {
    ASSERT_EQ(q.SetBoolOp(NxOR), 0);
    Operand(q, 1);
  }
}

using nxtest::InFreshProcess;

int ConvertResult(const std::function<void(NxQuery&)>& write) {
  NxQuery q;
  write(q);
  return Convert(q).rc;
}

TEST(PrefixConversion, TheDepthLimitIsReadOnceAndKeptWithinItsRange) {
  struct Case {
    const char* configured;
    int limit;
  };
  // Values outside 100 to 32768 are moved to the nearer bound, so 5 gives 100 and 100000 gives
  // 32768; 250 is kept.
  const Case cases[] = {{"5", 100}, {"100000", 32768}, {"250", 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(InFreshProcess([&c] {
                // The configuration is local to this function, so it is uninstalled again before
                // the return. The fresh process lets each case read the limit anew.
                NxConfig config;
                if (config.Set(std::string("queryDepthLimit"), std::string(c.configured), nullptr) != 0) {
                  return 100;
                }
                (void)NxInstallDefaultConfig(&config);
                const int rc = InitdepthLimit() == c.limit ? 0 : 1;
                (void)NxInstallDefaultConfig(nullptr);
                return rc;
              }),
              0);
  }
}

TEST(PrefixConversion, TreesDeeperThanTheLimitFailWithQueueFull) {
  EXPECT_EQ(InFreshProcess([] {
              NxConfig config;
              if (config.Set(std::string("queryDepthLimit"), std::string("5"), nullptr) != 0) return 100;
              (void)NxInstallDefaultConfig(&config);
              // The configured 5 counts as 100. A chain of 99 operators has 100 levels with its
              // deepest operand and still fits, one more operator does not. The return values 1 to
              // 5 tell which check failed.
              if (ConvertResult([](NxQuery& q) { LeftChain(q, 99); }) != 0) return 1;
              if (ConvertResult([](NxQuery& q) { LeftChain(q, 100); }) != ERR_NX_QUEUE_FULL) return 2;
              // A chain well under the limit that ends in an operator must still report the syntax
              // error, not the full queue.
              if (ConvertResult([](NxQuery& q) {
                    LeftChain(q, 20);
                    (void)q.SetBoolOp(NxAND);
                  }) != ERR_NX_SYNTAX) {
                return 3;
              }
              // Sub-query levels count against the same limit.
              auto nested = [](int levels) {
                NxQuery q;
                NxQuery* at = &q;
                for (int i = 0; i < levels; ++i) {
                  NxQuery* sub = new NxQuery;
                  if (at->PutSubQuery(kClass, 1, sub, 1, 0, nullptr) != 0) return 100;
                  at = sub;
                }
                // Only the innermost query holds a condition; each one above holds nothing but its
                // sub-query. The limit therefore falls between 99 and 100 levels, as it does for
                // operators.
                Operand(*at, 1);
                const int rc = Convert(q).rc;
                q.FreeSubQueries();
                return rc;
              };
              if (nested(99) != 0) return 4;
              if (nested(100) != ERR_NX_QUEUE_FULL) return 5;
              (void)NxInstallDefaultConfig(nullptr);
              return 0;
            }),
            0);
}

TEST(PrefixConversion, NestedBracketsOverflowTheParserStackAt150Entries) {
  auto brackets = [](int n) {
    return ConvertResult([n](NxQuery& q) {
      for (int i = 0; i < n; ++i) ASSERT_EQ(q.OpenBracket(), 0);
      Operand(q, 1);
      for (int i = 0; i < n; ++i) ASSERT_EQ(q.CloseBracket(), 0);
    });
  };
  EXPECT_EQ(brackets(100), 0);
  EXPECT_EQ(brackets(200), ERR_NX_SYNTAX);
  // Each nested level leaves an operand, an operator and an open bracket waiting on the stack: 3 *
  // 40 = 120 entries fit into 150, 3 * 60 = 180 do not. Plain brackets need only one entry per
  // level, so 100 of them pass above.
  EXPECT_EQ(ConvertResult([](NxQuery& q) { RightNested(q, 40); }), 0);
  EXPECT_EQ(ConvertResult([](NxQuery& q) { RightNested(q, 60); }), ERR_NX_SYNTAX);
}

// Converts on a kernel thread with the standard stack.
class ConvertingThread : public NxThread {
 public:
  explicit ConvertingThread(NxQuery* q) : NxThread("convert", "Test", 0), q_(q) {}
  // Leaves its results in rc and length, which the test reads once the thread has finished. The -1
  // in rc shows that the conversion never ran.
  void* Work(void*) override {
    NxQuery target(NxPREFIX);
    rc = q_->Convert2Prefix(&target);
    length = target.GetQueue().SizeGet();
    return nullptr;
  }
  int rc = -1;
  size_t length = 0;

 private:
  NxQuery* q_;
};

TEST(PrefixConversion, TheDeepestLegalLeftChainConvertsOnAKernelThread) {
  NxQuery q;
  // One operator fewer than 32768, the highest limit that can be configured, as 99 is for a limit
  // of 100.
  LeftChain(q, 32767);
  NxResourceWatcher running;
  ConvertingThread thread(&q);
  // The counter is attached before the start, so that the wait below covers the whole run and the
  // results are read only after it.
  thread.SetThreadCounter(&running);
  thread.SetStackSize(NxTHREAD_STACK_STANDARD);
  ASSERT_EQ(thread.Start(nullptr), 0);
  running.WaitForZero(0);
  EXPECT_EQ(thread.rc, 0);
  // Every operator and operand of the chain is in the prefix form.
  EXPECT_EQ(thread.length, q.GetQueue().SizeGet());
}

TEST(PrefixConversionThreads, TwoThreadsConvertTheirOwnQueries) {
  auto work = [](u16 first, std::string& failure) {
    NxQuery q;
    Operand(q, first);
    EXPECT_EQ(q.SetBoolOp(NxOR), 0);
    Operand(q, static_cast<u16>(first + 1));
    EXPECT_EQ(q.SetBoolOp(NxAND), 0);
    Operand(q, static_cast<u16>(first + 2));
    // The member numbers differ between the threads, 1 to 3 and 10 to 12, so an operand from the
    // other thread's conversion would show in the text.
    const std::string want = "OR(m" + std::to_string(first) + ",AND(m" + std::to_string(first + 1) +
                             ",m" + std::to_string(first + 2) + "))";
    for (int i = 0; i < 1000 && failure.empty(); ++i) {
      const Converted got = Convert(q);
      if (got.rc != 0 || got.text != want) failure = got.text;
    }
  };
  std::string failure1, failure2;
  // std::thread copies its arguments, so std::ref is needed for the work to write into these
  // strings. Each thread has its own, and they are read only after both joins, so no lock is
  // needed.
  std::thread one(work, 1, std::ref(failure1));
  std::thread two(work, 10, std::ref(failure2));
  one.join();
  two.join();
  EXPECT_EQ(failure1, "");
  EXPECT_EQ(failure2, "");
}

}  // namespace
