// Copies of query trees, the queues written back from them and their
// printed texts; and the deepest tree the depth limit allows, handled on a
// kernel thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxquery.h"
#include "inc/nxcond.h"
#include "inc/nxthread.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/query/qtree_world.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

using nxtest::Build;
using nxtest::Built;
using nxtest::Int;
using nxtest::kOwner;
using nxtest::kTarget;
using nxtest::Op;
using nxtest::Printed;
using nxtest::QTreeWorld;
using nxtest::Text;
using nxtest::Tree;
using Write = std::function<void(NxQuery&)>;

// The operations of a queue as short texts: NOT, AND, OR, ... for operator
// bytes, M<index> for member records, A<index> for arguments, S<index> for
// sort records, Q<index> for sub-queries, C0 and C1 for constants.
std::vector<std::string> Operations(NxQuery& q) {
  std::vector<std::string> out;
  // Reading starts from the front, so the list covers the whole queue wherever an earlier reader
  // left off.
  q.Rewind();
  while (true) {
    NxOpId op = 0;
    // A failing read ends the loop just as the end mark does and is not reported; callers compare
    // the whole list, so an early stop shows up as missing entries.
    if (q.NextOperation(op) != 0 || op == NxQOP_END) break;
    NxClassId cid, sub;
    u16 index = 0, elements = 0, cmp = 0, countCmp = 0, flags = 0, value = 0;
    char type = 0;
    u32 count = 0;
    void* bytes = nullptr;
    switch (op) {
      case NxQOP_MEMBER:
        (void)q.GetMember(cid, index, type, elements, &bytes, cmp, count, countCmp);
        // The value bytes belong to the caller after GetMember; a record that sets none leaves the
        // null from above, which delete[] accepts.
        delete[] static_cast<u8*>(bytes);
        out.push_back("M" + std::to_string(index));
        break;
      case NxQOP_ARGUMENT: {
        NxString text;
        NxParameterSet* params = nullptr;
        (void)q.GetArgument(cid, index, text, params);
        // The parameter set is likewise the caller's to delete, and null when the argument has
        // none.
        delete params;
        out.push_back("A" + std::to_string(index));
        break;
      }
      case NxQOP_SORT: {
        NxSortOp order = NxSORT_FORWARD;
        i16 first = 0, second = 0;
        (void)q.GetSortMember(cid, index, type, elements, order, first, second, flags);
        out.push_back("S" + std::to_string(index));
        break;
      }
      case NxQOP_SUBQUERY: {
        NxQuery* found = nullptr;
        (void)q.GetSubQuery(sub, cid, index, found, count, countCmp);
        out.push_back("Q" + std::to_string(index));
        break;
      }
      case NxQOP_BOOLOP: {
        u8 b = 0;
        (void)q.GetBoolOp(b);
        // The last text covers every operator byte not named before it; the queues listed in these
        // tests hold only NOT, AND and XOR.
        out.push_back(b == NxNOT ? "NOT" : b == NxAND ? "AND" : b == NxOR ? "OR" : b == NxXOR ? "XOR" : "NXOR");
        break;
      }
      case NxQOP_CONSTANT:
        (void)q.GetConstant(value);
        out.push_back(value != 0 ? "C1" : "C0");
        break;
      // An unknown operation becomes an entry of its own, so a comparison fails visibly instead of
      // skipping it.
      default: out.push_back("?" + std::to_string(op)); break;
    }
  }
  return out;
}

using QTreeCopy = nxtest::QTreeTest;

// Random prefix queries over the Owner members, with sub-queries on the
// reference and the embedded point.
class RandomQuery {
 public:
  // The seed alone fixes the sequence of draws, so a failing seed can be run again. Some calls
  // below draw twice among their arguments, an order C++ leaves open, so another compiler may get
  // a different query from the same seed.
  explicit RandomQuery(u32 seed) : rng_(seed) {}
  // Writes one complete operand in prefix order: either a leaf, or an operator followed by as many
  // recursive calls as it has operands. It returns void because the ASSERT macros leave by a plain
  // return, which ends only the current level of the recursion.
  void Write(NxQuery& q, int depth) {
    // Picks 0 to 5 are leaves and 6 to 9 operators. Beyond depth 4 only leaves can be drawn, which
    // ends the recursion: a path from the root holds at most five operators, at depths 0 to 4, and
    // a query at most 32 leaves.
    const int pick = static_cast<int>(rng_() % (depth > 4 ? 6 : 10));
    switch (pick) {
      case 0: Int(q, nxtest::kAge, static_cast<int>(rng_() % 100), Relation()); break;
      case 1: Text(q, nxtest::kName, rng_() % 2 != 0 ? "ab" : "xyz", Relation()); break;
      case 2: {
        int v = static_cast<int>(rng_() % 10);
        ASSERT_EQ(q.PutMember(kOwner, nxtest::kNumbers, NxINT_T, 1, &v, NxCMP_EQ, 1, NxCMP_GTE), 0);
        break;
      }
      case 3: ASSERT_EQ(q.PutArgument(kOwner, nxtest::kName, NxString("word"), nullptr), 0); break;
      case 4: ASSERT_EQ(q.SetConstant(static_cast<u16>(rng_() % 2)), 0); break;
      case 5: {
        auto* sub = new NxQuery(NxPREFIX);
        // The inner condition names Target, the class the reference leads to, so index 0 means its
        // id and not the age of Owner.
        Int(*sub, 0, static_cast<int>(rng_() % 9), Relation(), kTarget);
        ASSERT_EQ(q.PutSubQuery(kOwner, nxtest::kRef, sub, 1, 0, &kTarget), 0);
        break;
      }
      case 6: Op(q, NxNOT); Write(q, depth + 1); break;
      // Picks 7, 8 and 9 all come here, so a two-operand operator is three times as likely as NOT.
      // The operator must be written before its two operands.
      default: {
        const u8 ops[] = {NxAND, NxOR, NxXOR, NxNAND, NxNOR, NxNXOR};
        Op(q, ops[rng_() % 6]);
        Write(q, depth + 1);
        Write(q, depth + 1);
      }
    }
  }

 private:
  u16 Relation() {
    const u16 ops[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_NEQ, NxCMP_GTE};
    return ops[rng_() % 5];
  }
  std::mt19937 rng_;
};

// A round trip for 60 seeds: query to tree, tree to queue, queue to a second tree. The two trees
// are compared by text and by shape, not the queues by their bytes.
TEST_F(QTreeCopy, QueuedTreesBuildAgainIntoTreesThatPrintTheSame) {
  const u32 detail = 4u << 8;
  for (u32 seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    RandomQuery random(seed);
    Built first = BuildOf([&random](NxQuery& q) { random.Write(q, 0); });
    // Only negative codes are failures; a positive one, such as a warning, is let through here and
    // for the second build.
    ASSERT_GE(first.rc, 0);
    NxQuery* queued = Query([](NxQuery&) {});
    ASSERT_EQ(first.tree->GenQueue(queued), 0);
    Built second = Build(w, *queued);
    ASSERT_GE(second.rc, 0);
    EXPECT_EQ(Printed(second.tree.get(), detail), Printed(first.tree.get(), detail));
    EXPECT_EQ(nxtest::Shape(second.tree.get()), nxtest::Shape(first.tree.get()));
  }
}

// Each block writes a tree back and lists the operations, so the expected order is the prefix
// order of the queue.
TEST_F(QTreeCopy, QueuesWriteNegationsOperatorsAndCompoundComponents) {
  {
    SCOPED_TRACE("negated full-text argument");
    Built b = BuildOf([](NxQuery& q) {
      Op(q, NxNOT);
      ASSERT_EQ(q.PutArgument(kOwner, nxtest::kName, NxString("w"), nullptr), 0);
    });
    ASSERT_EQ(b.rc, 0);
    NxQuery* out = Query([](NxQuery&) {});
    ASSERT_EQ(b.tree->GenQueue(out), 0);
    EXPECT_EQ(Operations(*out), (std::vector<std::string>{"NOT", "A1"}));
  }
  {
    SCOPED_TRACE("operators and a kept negation on a sub-query");
    Built b = BuildOf([](NxQuery& q) {
      Op(q, NxXOR);
      Op(q, NxNOT);
      auto* sub = new NxQuery(NxPREFIX);
      Int(*sub, 0, 1, NxCMP_EQ, kTarget);
      ASSERT_EQ(q.PutSubQuery(kOwner, nxtest::kRefs, sub, 1, 0, &kTarget), 0);
      Int(q, nxtest::kAge, 2);
    });
    ASSERT_EQ(b.rc, 0);
    NxQuery* out = Query([](NxQuery&) {});
    ASSERT_EQ(b.tree->GenQueue(out), 0);
    // Q5 is refs, the member with index 5. The condition inside the sub-query is not listed in
    // line with the others; it stands in the next query of the chain, where M0 is the id of
    // Target, while M0 here is the age of Owner.
    EXPECT_EQ(Operations(*out), (std::vector<std::string>{"XOR", "NOT", "Q5", "M0"}));
    ASSERT_NE(out->GetNext(), nullptr);
    EXPECT_EQ(Operations(*out->GetNext()), (std::vector<std::string>{"M0"}));
  }
  {
    SCOPED_TRACE("compound with a leak element");
    Built one = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 1); });
    Built two = BuildOf([](NxQuery& q) { Int(q, nxtest::kScores, 2); });
    int rc = -1;
    NxCompoundElem compound(w.owner, nullptr, rc);
    ASSERT_EQ(rc, 0);
    // The elements are released because the compound refers to them from now on; a Tree still
    // holding one would delete it as well.
    NxQTElem* a = one.tree.release();
    NxQTElem* c = two.tree.release();
    auto* leak = new NxLeakElem(w.owner, nullptr, rc);
    a->SetCompPos(0);
    leak->SetCompPos(1);
    c->SetCompPos(2);
    // Inserted as positions 2, 0, 1 on purpose: the queue and the clone below must follow the
    // component positions, not the order of insertion.
    for (NxQTElem* e : {c, a, static_cast<NxQTElem*>(leak)}) {
      e->SetParent(&compound);
      ASSERT_EQ(compound.Insert(e), 0);
    }
    NxQuery* out = Query([](NxQuery&) {});
    ASSERT_EQ(compound.GenQueue(out), 0);
    // The leak element adds no operation, so the remaining two components, age (0) and scores (2),
    // need just one AND.
    EXPECT_EQ(Operations(*out), (std::vector<std::string>{"AND", "M0", "M2"}));
    // The clone has every component, in order, under the copy.
    int result = -1;
    Tree copy(compound.Clone(result, 0));
    ASSERT_EQ(result, 0);
    NxCompoundElem* cc = copy->cast2NxCompoundElem();
    ASSERT_EQ(cc->GetNumComponents(), 3u);
    NxQTElem* second = nullptr;
    ASSERT_EQ(cc->Get(second, 1), 0);
    EXPECT_NE(second->cast2NxLeakElem(), nullptr);
    // The copied component must point to the copy; a pointer to the source compound would dangle
    // once that is gone.
    EXPECT_EQ(second->GetParent(), cc);
  }
}

TEST_F(QTreeCopy, AFailingWriteEndsTheQueueWithItsCode) {
  Built b = BuildOf([](NxQuery& q) {
    // In prefix form 40 two-operand operators need 41 conditions. All operators come first, so the
    // last one takes conditions 0 and 1, and each one further out adds the next condition on its
    // right.
    for (int i = 0; i < 40; ++i) Op(q, NxAND);
    for (int i = 0; i <= 40; ++i) Int(q, nxtest::kAge, i);
  });
  ASSERT_EQ(b.rc, 0);
  NxQuery* out = Query([](NxQuery&) {});
  int rc = 0;
  {
    // The limit lives only in this block, so it cuts the first write short while the comparison
    // queue below is written in full.
    nxtest::GrowthLimit limit(256);
    rc = b.tree->GenQueue(out);
  }
  EXPECT_LT(rc, 0);
  // What was written before the failure is a prefix of the whole queue.
  NxQuery* whole = Query([](NxQuery&) {});
  ASSERT_EQ(b.tree->GenQueue(whole), 0);
  const nxtest::Bytes part = nxtest::QueueBytes(*out);
  const nxtest::Bytes all = nxtest::QueueBytes(*whole);
  // The strict comparison proves that the limit did cut the queue, and it keeps std::equal, which
  // is given no end for the second range, inside the longer one.
  ASSERT_LT(part.size(), all.size());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin()));
}

TEST_F(QTreeCopy, PrintedTextsFollowTheTraceFormat) {
  struct Case {
    const char* what;
    Write write;
    // The low part gives the starting depth, two blanks a level, so 2 indents by four; 6u << 8
    // adds the kinds in brackets.
    u32 flags;
    const char* text;
  };
  const Case cases[] = {
      {"one condition at depth 0", [](NxQuery& q) { Int(q, nxtest::kAge, 5); }, 0,
       "TYPE {'age' = '5'}(Est=0);\n"},
      {"a string condition", [](NxQuery& q) { Text(q, nxtest::kName, "ab", NxCMP_GTE); }, 0,
       "TYPE {'name' >= \"ab\"}(Est=0);\n"},
      {"a AND b",
       [](NxQuery& q) {
         // The text shows the tree lying on its side: left operand above its operator, right
         // operand below.
         Op(q, NxAND);
         Int(q, nxtest::kAge, 5);
         Int(q, nxtest::kAge, 6, NxCMP_LT);
       },
       0,
       "/-TYPE {'age' = '5'}(Est=0);\n"
       "AND(Est=0);\n"
       "\\-TYPE {'age' < '6'}(Est=0);\n"},
      {"a negated count condition",
       [](NxQuery& q) {
         // The negation lands on the count condition and not on the comparison: the text keeps =
         // '1' and puts NOT in front of {>= 2}.
         Op(q, NxNOT);
         int v = 1;
         ASSERT_EQ(q.PutMember(kOwner, nxtest::kNumbers, NxINT_T, 1, &v, NxCMP_EQ, 2, NxCMP_GTE), 0);
       },
       0, "TYPE {'numbers' = '1'}NOT {>= 2}(Est=0);\n"},
      {"a sub-query without sub-tree",
       [](NxQuery& q) {
         // A count above 0 prints as EXIST, and the null sub-query as NIL.
         ASSERT_EQ(q.PutSubQuery(kOwner, nxtest::kRefs, nullptr, 0, NxCMP_GT, &kTarget), 0);
       },
       0, "SUBCLASS  'refs' {EXIST}(Est=10);\n  NIL\n"},
      {"a sub-query with its kinds and sub-tree",
       [](NxQuery& q) {
         auto* sub = new NxQuery(NxPREFIX);
         Int(*sub, 0, 3, NxCMP_EQ, kTarget);
         ASSERT_EQ(q.PutSubQuery(kOwner, nxtest::kRefs, sub, 1, 0, &kTarget), 0);
       },
       6u << 8, "SUBCLASS [OndSet>>Target] 'refs' (Est=10);\n\\-TYPE {'id' = '3'}(Est=0);\n"},
      {"a sort member", [](NxQuery& q) { nxtest::Sort(q, nxtest::kAge); }, 0,
       "1.SORT(ASC) on 'age' of int; (Est=100);\n"},
      {"constants at depth 2 without branch markers",
       [](NxQuery& q) { ASSERT_EQ(q.SetConstant(0), 0); }, 2 | NxQTP_NO_BRANCH, "    FALSE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildOf(c.write);
    ASSERT_GE(b.rc, 0);
    EXPECT_EQ(Printed(b.tree.get(), c.flags), c.text);
  }
}

TEST_F(QTreeCopy, CompoundsPrintOneLinePerComponentAndClonesPrintNoValue) {
  Built one = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 5); });
  ASSERT_EQ(one.rc, 0);
  int rc = -1;
  Tree clone(one.tree->Clone(rc, 0));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Printed(clone.get()), "TYPE {'age' = ''}(Est=0);\n");
  EXPECT_EQ(clone->GetMemberId(), one.tree->GetMemberId());
  EXPECT_EQ(clone->GetParent(), nullptr);

  NxCompoundElem compound;
  NxQTElem* a = one.tree.release();
  a->SetCompPos(0);
  // Insert leaves the parent as it is, so it is set by hand here; the second component skips this
  // step and gets the !^? mark in the expected text.
  a->SetParent(&compound);
  ASSERT_EQ(compound.Insert(a), 0);
  NxQTElem* stray = clone.release();
  stray->SetCompPos(1);
  ASSERT_EQ(compound.Insert(stray), 0);  // its parent is not the compound
  EXPECT_EQ(Printed(&compound),
            "COMPOUND (Est=0);\n"
            "  0:TYPE {'age' = '5'}[0] (Est=0);\n"
            "  1:!^? TYPE {'age' = ''}[1] (Est=0);\n");
}

TEST_F(QTreeCopy, OperatorsDeeperThan250PrintATruncationMark) {
  // The 253 operators sit at depths 0 to 252. The innermost has '0' and '1', the one at depth 251
  // adds '2' and the one at depth 250 adds '3', so '3' is the first value that still prints.
  Built b = BuildOf([](NxQuery& q) {
    for (int i = 0; i < 253; ++i) Op(q, NxAND);
    for (int i = 0; i <= 253; ++i) Int(q, nxtest::kAge, i);
  });
  ASSERT_EQ(b.rc, 0);
  const std::string text = Printed(b.tree.get());
  // The operator at depth 251 is the left operand of the one at depth 250:
  // its mark comes first, then that operator's own line.
  EXPECT_EQ(text.rfind(" TRUNCATED @ 250 ", 0), 0u);
  EXPECT_EQ(text.find(" TRUNCATED @ 250 ", 1), std::string::npos);
  // Depth 250 means 249 levels of two blanks, with the branch marker filling the last level. The
  // line starts at offset 17, the length of the mark, which ends without a line break.
  const std::string ownLine = std::string(2 * 249, ' ') + "/-AND(Est=0);\n";
  EXPECT_EQ(text.compare(17, ownLine.size(), ownLine), 0);
  // Nothing of the operands below the mark is printed.
  EXPECT_EQ(text.find("'0'"), std::string::npos);
  EXPECT_EQ(text.find("'2'"), std::string::npos);
  EXPECT_NE(text.find("'3'"), std::string::npos);
}

// Builds, prints, clones, queues and destroys a deep left chain on a
// kernel thread with the standard stack.
class DeepTreeThread : public NxThread {
 public:
  DeepTreeThread(QTreeWorld* world, NxQuery* query)
      : NxThread("deep tree", "Test", 0), w_(world), q_(query) {}
  // Runs every step on this thread's own stack and only records codes and sizes; the test checks
  // them once the thread is done.
  void* Work(void*) override {
    Built b = Build(*w_, *q_);
    buildRc = b.rc;
    // After a failed build the other results keep their initial values, so the test's later checks
    // fail too.
    if (b.rc != 0) return nullptr;
    printedLength = Printed(b.tree.get()).size();
    int rc = -1;
    Tree copy(b.tree->Clone(rc, 0));
    cloneRc = rc;
    NxQuery queued(NxPREFIX);
    queueRc = b.tree->GenQueue(&queued);
    queuedSize = queued.GetQueue().SizeGet();
    // Destroying trees of full depth is part of what is tried, so both go here, on the thread's
    // stack.
    copy.reset();
    b.tree.reset();
    return nullptr;
  }
  int buildRc = -1, cloneRc = -1, queueRc = -1;
  size_t printedLength = 0;
  u32 queuedSize = 0;

 private:
  // Both pointers are borrowed: the world and the query must outlive the thread's work.
  QTreeWorld* w_;
  NxQuery* q_;
};

TEST_F(QTreeCopy, TheDeepestLeftChainWorksOnAKernelThread) {
  constexpr int kLevels = 32767;
  NxQuery* q = Query([](NxQuery& query) {
    for (int i = 0; i < kLevels; ++i) Op(query, NxAND);
    for (int i = 0; i <= kLevels; ++i) Int(query, nxtest::kAge, i % 7);
  });
  // Declared before the thread, so it is destroyed after it; the thread holds a pointer to this
  // counter.
  NxResourceWatcher running;
  DeepTreeThread thread(&w, q);
  thread.SetThreadCounter(&running);
  // The stack size has to be set before Start, as the thread runs on the stack it is started with.
  thread.SetStackSize(NxTHREAD_STACK_STANDARD);
  ASSERT_EQ(thread.Start(nullptr), 0);
  // The results are plain fields written by the thread, so they may be read only after this wait.
  running.WaitForZero(0);
  EXPECT_EQ(thread.buildRc, 0);
  EXPECT_GT(thread.printedLength, 1000u);
  EXPECT_EQ(thread.cloneRc, 0);
  EXPECT_EQ(thread.queueRc, 0);
  // Equal sizes show that all 32767 operators and 32768 conditions were written back.
  EXPECT_EQ(thread.queuedSize, q->GetQueue().SizeGet());
}

}  // namespace
