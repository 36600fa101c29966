// The optimizer's index choice over buckets of the in-memory index
// service: which of a class's indexes an element takes, how ANDed
// conditions become one compound-index element, the concatenated key
// range that the compound searches, and the indexed run over a whole plan
// with its merge of nodes on one index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxqhits.h"
#include "inc/nxquery.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/test/kernel/default_types.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/plan_run_world.h"
#include "nxcore/test/query/qtree_world.h"
#include "nxcore/test/query/rule_switches.h"

namespace nxtest {
namespace {

// Row (140) has the int members a, b and c.
const NxClassId kRow(140, 0);
// Values double as positions in Row's member set: MemberOf passes them to nts_Element and the
// shapes print them as T0, T1 and T2. They have to follow the order in which the fixture's
// constructor adds a, b and c.
enum RowMember : u16 { kA, kB, kC };

using Write = std::function<void(NxQuery&)>;

// Nothing is written until the returned function is given a query. The capture is by value, so a
// condition can be stored in a case table, copied into All and written into several queries. The
// default relation is equality.
Write Cond(u16 member, int value, u16 op = NxCMP_EQ) {
  return [=](NxQuery& q) { Int(q, member, value, op, kRow); };
}
// The conditions joined by AND, left to right.
Write All(const std::vector<Write>& parts) {
  return [=](NxQuery& q) {
    // The query is in prefix form, so n conditions need n - 1 operators in front of them. Three
    // parts give AND AND p0 p1 p2, which reads as (p0 AND p1) AND p2, a tree leaning left. One
    // part gets no operator, and an empty list writes nothing.
    for (size_t i = 1; i < parts.size(); ++i) Op(q, NxAND);
    for (const Write& p : parts) p(q);
  };
}

// Gathers the components by position. A position whose Get fails is left out, so the result can be
// shorter than GetNumComponents; tests that index into it check the size or know the layout. The
// pointers are borrowed from the tree.
std::vector<NxQTElem*> Components(NxCompoundElem* c) {
  std::vector<NxQTElem*> out;
  for (u32 i = 0; i < c->GetNumComponents(); ++i) {
    NxQTElem* e = nullptr;
    if (c->Get(e, static_cast<int>(i)) == 0) out.push_back(e);
  }
  return out;
}

// Two digits a byte, high half first, so 0x1f prints as 1f. Since no byte prints shorter, the text
// of two keys joined equals the text of the joined key; the compound tests rely on it when they
// expect KeyOf(5) + KeyOf(2).
std::string Hex(const u8* p, u32 n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (u32 i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// World for the index choice over Row. A test declares its indexes with Simple and Compound, then
// calls Chosen for the search alone or PlanOf with its own optimizer for other passes. The first
// plan makes the bucket and freezes the list of index descriptors, so declarations and states have
// to come before it.
class IndexChoiceTest : public QTreeTest {
 protected:
  IndexChoiceTest() : base(&w.dict) {
    row = w.dict.PersClass("Row", kRow.classNumber);
    for (const char* name : {"a", "b", "c"}) w.dict.Basic(row, name, NxINT_T);
    // A constructor cannot hold an ASSERT, because the macro returns from the function. The
    // outcome is kept here and checked in SetUp, where a fatal failure keeps the test body from
    // running.
    rowPrepared = row->Prepare() == 0;
  }
  void SetUp() override {
    QTreeTest::SetUp();
    ASSERT_TRUE(rowPrepared);
  }
  void TearDown() override {
    // The plans own their query trees, so they are destroyed here, before the base fixture takes
    // down its own state, and not later with the members of this class.
    plans.clear();
    QTreeTest::TearDown();
  }

  // The cast is unchecked, so index has to be one of the RowMember values.
  NxMember* MemberOf(u16 index) { return static_cast<NxMember*>(row->GetMemberSet().nts_Element(index)); }
  NxIdxEntry* Entry(const std::string& name) {
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = name.c_str();
    entry->serviceName = DEFINDEXNAME;
    // The vector holds pointers, so an entry keeps its address while the vector grows. The paths
    // depend on that: Declare stores the raw pointer in schemaEntry.
    entries.push_back(std::move(entry));
    return entries.back().get();
  }
  // Indexes of Row in declaration order, logical ids 1, 2, ...; declared
  // before the bucket is first used.
  NxIndexTypeMP* Simple(u16 member, u8 significance = 4) {
    auto* path = new NxIndexTypeMP(MemberOf(member), NxINT_T);
    path->classHandle = row->GetHandle();
    path->significance = significance;
    Declare(path);
    return path;
  }
  // descending is a position in members, not a member number: Compound({kA, kB}, 1) makes b the
  // descending component. With -1 no position matches and the components keep their default order.
  NxIndexCompoundMP* Compound(const std::vector<u16>& members, int descending = -1) {
    auto* path = new NxIndexCompoundMP();
    path->classHandle = row->GetHandle();
    for (size_t k = 0; k < members.size(); ++k) {
      auto* component = new NxIndexTypeMP(MemberOf(members[k]), NxINT_T);
      component->classHandle = row->GetHandle();
      if (static_cast<int>(k) == descending) component->order = NxIMP_DESCENDING;
      EXPECT_EQ(path->AppendComponent(component), 0);
    }
    Declare(path);
    NxIndexMP* component = nullptr;
    // The components can get their logical id only now, because Declare is what gives the compound
    // its own. The walk ends at the first position for which GetComponent reports an error.
    for (u32 k = 0; path->GetComponent(component, static_cast<int>(k), NxSTART) == 0; ++k) {
      component->logicalIndexId = path->logicalIndexId;
    }
    // One length of four bytes for each int component. The list belongs to the service, not to one
    // index, so the last compound declared decides it: after Compound({kB, kC}) and Compound({kA,
    // kB, kC}) it holds three entries.
    service().keyLengths.assign(members.size(), 4);
    return path;
  }
  // The counter is raised before use, so the first index gets logical id 1 and the name idx1.
  // Bucket builds its descriptor names by the same scheme, and the two have to stay in step.
  void Declare(NxIndexMP* path) {
    path->logicalIndexId = static_cast<i16>(++declared);
    path->schemaEntry = Entry("idx" + std::to_string(declared));
    EXPECT_EQ(row->AppendDefIdxParm(path), 0);
  }
  CountingIndexService& service() { return base.admin.service; }

  // Made on first use and then reused. The descriptors are written once from the values of
  // declared and states at that moment, so an index declared or a state set afterwards adds
  // nothing to the list.
  NxLocalBucket* Bucket() {
    if (bucket == nullptr) {
      base.admin.SetDBIdxDescList(new NxDBIdxDescList(8));
      // Entry 0 comes before the declared indexes, so that the position in the list equals the
      // logical id. With two indexes the loop appends three entries, and idx2 stands at position
      // 2.
      for (int i = 0; i <= declared; ++i) {
        auto* d = new NxDBIdxDescEntry();
        d->classNumber = kRow.classNumber;
        d->indexName = i == 0 ? "" : ("idx" + std::to_string(i)).c_str();
        // The count is asked first because operator[] would insert a zero state for an index that
        // has none. An index without an override is active.
        d->state = states.count(i) != 0 ? states[i] : NxDBIDXDESC_STATE_ACTIVE;
        EXPECT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
      }
      NxBucket* found = nullptr;
      EXPECT_EQ(base.manager.GetBucket(kRow, found, 1), 0);
      bucket = dynamic_cast<NxLocalBucket*>(found);
    }
    return bucket;
  }
  // A plan over Row that owns the tree of the query.
  NxQPlan* PlanOf(const Write& write) {
    // Goes from the writer to a query, from the query to a tree, and hands the tree to a new plan
    // over the shared bucket. Failures are reported with EXPECT, since ASSERT cannot be used in a
    // function that returns a value. Earlier plans stay alive until TearDown, so pointers into
    // their trees remain usable.
    NxQuery* q = Query(write);
    NxQTElem* root = nullptr;
    u16 sorts = 0;
    EXPECT_EQ(TreeBuild(row, q, 0, sorts, root, nullptr), 0);
    NxClassId cls = kRow;
    plans.emplace_back(new NxQPlan(cls, Bucket()));
    plans.back()->SetQTree(root);
    return plans.back().get();
  }
  // The index choice over the whole tree of the query.
  int Chosen(const Write& write, NxQPlan*& plan, NxIndexSpec* prescribed = nullptr) {
    // Runs only the search, without the other passes of Run_UseIndex, and returns its error code.
    // The search may replace the root, as when a compound takes the place of an AND, so callers
    // read the tree again through plan->GetQTree().
    plan = PlanOf(write);
    NxQTreeOptimizer optimizer(&base, nullptr, prescribed);
    optimizer.SetPlan(plan);
    return optimizer.SearchIndexes(nullptr);
  }
  // The index key of an int value, as the conditions make it.
  std::string KeyOf(int v) {
    // The plan is built only to reach the type manager of a condition. The value then goes in two
    // steps, from memory to record format and from record to index key format, each with a length
    // asked beforehand. Expected keys thus come from the conversion itself and no test spells out
    // key bytes.
    NxQPlan* plan = PlanOf(Cond(kA, v));
    NxTypeMgr* types = plan->GetQTree()->cast2NxTypeElem()->GetTypeMgr();
    const u32 stored = types->DiskLenGet(NxINT_T, &v, NX_FORMAT_RECORD, 1);
    std::vector<u8> record(stored);
    types->Store(NxINT_T, record.data(), &v, NX_FORMAT_RECORD, 1);
    // The length query and the translation have to be given the same format, or the buffer could
    // have another size than the key written into it.
    const u8 format = NX_FORMAT_INDEX_KEY | 0x20 | NX_FORMAT_RECORD;
    const u32 length = types->DiskLenGet(NxINT_T, record.data(), format, 1, NX_FORMAT_RECORD);
    std::vector<u8> key(length);
    types->Translate(NxINT_T, key.data(), format, length, record.data(), NX_FORMAT_RECORD, stored, 1);
    return Hex(key.data(), length);
  }

  BucketBase base;
  NxMetaPersClass* row = nullptr;
  bool rowPrepared = false;
  // Number of indexes declared so far, which is also the logical id of the latest one.
  int declared = 0;
  // State by logical id, for indexes that should not be active. It has to be filled before the
  // bucket is made.
  std::map<int, u32> states;
  NxLocalBucket* bucket = nullptr;
  // Owns the schema entries to which the declared paths point.
  std::vector<std::unique_ptr<NxIdxEntry>> entries;
  std::vector<std::unique_ptr<NxQPlan>> plans;
};

// Declared ahead of its definition because tests further up already compare trees with it.
std::string Canon(NxQTElem* e);

// Gives null both for an element without a path and for something that is no member condition at
// all, or no element. A test that expects null therefore does not tell these apart.
NxIndexMP* PathOf(NxQTElem* e) {
  NxMemberElem* m = e != nullptr ? e->cast2NxMemberElem() : nullptr;
  return m != nullptr ? m->GetIdxMP() : nullptr;
}

// ---- Simple indexes ---------------------------------------------------------------------

TEST_F(IndexChoiceTest, OfTwoIndexesOnOneMemberTheFirstStaysUnlessTheLaterKeepsMore) {
  // Both indexes are on a and differ only in significance, 2 against 4. Rule 10 is what lets the
  // later one replace the earlier.
  NxIndexTypeMP* first = Simple(kA, 2);
  NxIndexTypeMP* second = Simple(kA, 4);
  struct Case {
    const char* what;
    bool rule10;
    bool ownPath;
    NxIndexMP* want;
  } cases[] = {
      {"rule 10 and a greater significance", true, false, second},
      {"rule 10 off", false, false, first},
      {"the element's own path", false, true, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleSwitches rules;
    rules.Set(10, c.rule10);
    NxQPlan* plan = PlanOf(Cond(kA, 7));
    // The path is set on the element before the search. Rule 10 is off in this case, so ending at
    // the second index can only come from the element's own path.
    if (c.ownPath) plan->GetQTree()->cast2NxMemberElem()->SetIdxMP(second);
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    optimizer.SetPlan(plan);
    ASSERT_EQ(optimizer.SearchIndexes(nullptr), 0);
    NxQTElem* root = plan->GetQTree();
    EXPECT_EQ(PathOf(root), c.want);
    EXPECT_TRUE(root->HasAttr(NxQTA_INDEXED));
    ASSERT_NE(root->GetPlanElem(), nullptr);
    // The element and its plan node each hold a path, and the two have to name the same index.
    EXPECT_EQ(root->GetPlanElem()->cast2NxQPNode()->GetIdxMP(), c.want);
  }
  // Equal significance: the first, whatever rule 10 says.
  second->significance = 2;
  RuleSwitches rules;
  // Rule 10 made the later index win in the first case above. With both at 2 it no longer does, so
  // the later index needs a strictly greater significance.
  rules.Set(10, true);
  NxQPlan* plan = nullptr;
  ASSERT_EQ(Chosen(Cond(kA, 7), plan), 0);
  EXPECT_EQ(PathOf(plan->GetQTree()), first);
}

// Three simple indexes on three members, so each condition has just one candidate and the outcome
// shows whether that candidate was accepted.
TEST_F(IndexChoiceTest, OnlyUsableIndexesThatCanNarrowTheConditionAreTaken) {
  NxIndexTypeMP* a = Simple(kA);
  NxIndexTypeMP* b = Simple(kB);
  NxIndexTypeMP* c = Simple(kC);
  // The key 3 is the logical id, as c's index is the third declared. It has to be set before
  // Chosen makes the bucket below.
  states[3] = 1;  // c's index is not usable yet
  struct Case {
    const char* what;
    Write write;
    NxIndexMP* want;
  } cases[] = {
      {"equal", Cond(kA, 1), a},
      {"less", Cond(kB, 1, NxCMP_LT), b},
      {"not equal takes none", Cond(kA, 1, NxCMP_NEQ), nullptr},
      {"an index not usable", Cond(kC, 1), nullptr},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.what);
    NxQPlan* plan = nullptr;
    ASSERT_EQ(Chosen(x.write, plan), 0);
    EXPECT_EQ(PathOf(plan->GetQTree()), x.want);
    // A node goes with a taken index: one valid node when a path was chosen, none when the
    // condition was left to be evaluated without an index.
    EXPECT_EQ(plan->GetMainTask()->GetNumValidNodes(), x.want != nullptr ? 1 : 0);
  }
  (void)c;
}

TEST_F(IndexChoiceTest, AConditionThatHoldsForEveryValueBecomesTrue) {
  (void)Simple(kA);
  NxQPlan* plan = nullptr;
  // The three relations together cover every outcome of a comparison with 1, so the condition on a
  // cannot exclude any value and an index on a could not narrow anything.
  ASSERT_EQ(Chosen(All({Cond(kA, 1, NxCMP_EQ | NxCMP_LT | NxCMP_GT), Cond(kB, 2)}), plan), 0);
  EXPECT_EQ(Canon(plan->GetQTree()), "T1=") << "TRUE AND b == 2, folded by the pass after the search";
  EXPECT_EQ(plan->GetMainTask()->GetNumValidNodes(), 0);
}

TEST_F(IndexChoiceTest, APrescribedIndexSkipsEveryOther) {
  (void)Simple(kA);
  NxIndexTypeMP* later = Simple(kA);
  NxQPlan* plan = nullptr;
  // Only the return code of this free choice is looked at. The next call to Chosen points plan at
  // a new plan.
  ASSERT_EQ(Chosen(Cond(kA, 1), plan), 0);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* prescribed = Bucket()->GetIndexSpec(later->logicalIndexId, entry, 1);
  ASSERT_NE(prescribed, nullptr);
  // Both indexes are on a with the default significance 4, where a free choice stays with the
  // first. Ending at the later one therefore shows the effect of the prescription.
  ASSERT_EQ(Chosen(Cond(kA, 1), plan, prescribed), 0);
  EXPECT_EQ(PathOf(plan->GetQTree()), later);
  // A condition on a member the prescribed index is not about takes none.
  (void)Simple(kB);
  ASSERT_EQ(Chosen(Cond(kB, 1), plan, prescribed), 0);
  EXPECT_EQ(PathOf(plan->GetQTree()), nullptr);
}

// ---- Compound indexes ---------------------------------------------------------------------

TEST_F(IndexChoiceTest, ACompoundCoveringTwoConditionsWinsOverASimpleIndex) {
  NxIndexTypeMP* simple = Simple(kA);
  NxIndexCompoundMP* compound = Compound({kA, kB, kC});
  // Rule 14 switches between two ways of rating a compound. With conditions on a and b both ways
  // have to arrive at the same result, so the checks are shared.
  for (bool rule14 : {true, false}) {
    SCOPED_TRACE(rule14 ? "by prefix" : "by coverage");
    RuleSwitches rules;
    rules.Set(14, rule14);
    NxQPlan* plan = nullptr;
    ASSERT_EQ(Chosen(All({Cond(kA, 1), Cond(kB, 2)}), plan), 0);
    NxCompoundElem* c = plan->GetQTree()->cast2NxCompoundElem();
    ASSERT_NE(c, nullptr) << Shape(plan->GetQTree());
    // The compound has taken the place of the AND above both conditions, so it is the root and
    // nothing remains beside it.
    EXPECT_EQ(c->GetParent(), nullptr);
    EXPECT_EQ(c->GetIdxMP(), compound);
    const std::vector<NxQTElem*> parts = Components(c);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->cast2NxTypeElem()->GetMemberIndex(), kA);
    EXPECT_EQ(parts[0]->GetCompPos(), 0);
    EXPECT_EQ(parts[1]->GetCompPos(), 1);
    // The index has a third component, c, without a condition. The attribute is set all the same,
    // so it does not mean that every component of the index is bounded.
    EXPECT_TRUE(c->HasAttr(NxQTA_COMPOUND_COMPLETE));
    // One node, the compound's; the components' own are out of use.
    EXPECT_EQ(plan->GetMainTask()->GetNumValidNodes(), 1);
    ASSERT_NE(c->GetPlanElem(), nullptr);
    EXPECT_EQ(c->GetPlanElem()->cast2NxQPNode()->GetIdxMP(), compound);
  }
  // A single condition on a: the compound covers only its first component,
  // and the simple index serves.
  NxQPlan* plan = nullptr;
  ASSERT_EQ(Chosen(Cond(kA, 1), plan), 0);
  EXPECT_EQ(PathOf(plan->GetQTree()), simple);
}

TEST_F(IndexChoiceTest, ASkippedComponentGetsAPlaceholderAndTheIncrementFlagsFollowThePositions) {
  (void)Compound({kA, kB, kC});
  NxQPlan* plan = nullptr;
  ASSERT_EQ(Chosen(All({Cond(kA, 1), Cond(kC, 3), Cond(kC, 4, NxCMP_LTE)}), plan), 0);
  NxCompoundElem* c = plan->GetQTree()->cast2NxCompoundElem();
  ASSERT_NE(c, nullptr) << Shape(plan->GetQTree());
  const std::vector<NxQTElem*> parts = Components(c);
  // One element for a, one placeholder for b and two for c. The number of components counts
  // elements, not positions of the index.
  ASSERT_EQ(parts.size(), 4u);
  std::string layout;
  for (NxQTElem* p : parts) {
    // Prints the kind, L for a placeholder and T for a condition, then the position, then a plus
    // if the increment flag is set. The condition on a at position 0 becomes T0+ and the
    // placeholder for b becomes L1+.
    layout += (p->cast2NxLeakElem() != nullptr ? "L" : "T") + std::to_string(p->GetCompPos()) +
              (p->HasAttr(NxQTA_INCREMENT_PTR) ? "+ " : " ");
  }
  // Two conditions on c share its position: the first does not move on.
  EXPECT_EQ(layout, "T0+ L1+ T2 T2 ");
  // The key range ends at the placeholder.
  NxTreeBounds& b = parts[0]->cast2NxTypeElem()->GetTreeBounds();
  ASSERT_NE(b.lowerKey, nullptr);
  // Only a's value is in the key. The conditions on c cannot extend it, because with b unknown
  // there are no bytes to put between the two.
  EXPECT_EQ(Hex(b.lowerKey, b.lowerKeyLength), KeyOf(1));
}

// The bounds of all components end up as one pair of keys on the first component. That pair
// narrows the search but does not decide it: keys sort by a first, so for a > 5 AND b == 2 an
// entry (6, 0) also lies above (5, 2).
TEST_F(IndexChoiceTest, TheCompoundSearchesOneConcatenatedRangeWithAnInclusiveUpperKey) {
  (void)Compound({kA, kB});
  struct Case {
    const char* what;
    Write write;
    std::string lower;  // empty: no key
    std::string upper;
  };
  // KeyOf makes a plan and with it the bucket, so the table can be filled only after the compound
  // is declared. In each case a bound exists only on a side where a itself is bounded: a >= 5
  // leaves the upper end open although b <= 3, while a == 5 gives both ends, (5, 1) and (5, 3).
  const std::vector<Case> cases = {
      {"a > 5 AND b == 2", All({Cond(kA, 5, NxCMP_GT), Cond(kB, 2)}), KeyOf(5) + KeyOf(2), ""},
      {"a < 5 AND b == 2", All({Cond(kA, 5, NxCMP_LT), Cond(kB, 2)}), "", KeyOf(5) + KeyOf(2)},
      {"a >= 5 AND b in [1, 3]", All({Cond(kA, 5, NxCMP_GTE), Cond(kB, 1, NxCMP_GTE), Cond(kB, 3, NxCMP_LTE)}),
       KeyOf(5) + KeyOf(1), ""},
      {"a == 5 AND b in [1, 3]", All({Cond(kA, 5), Cond(kB, 1, NxCMP_GTE), Cond(kB, 3, NxCMP_LTE)}),
       KeyOf(5) + KeyOf(1), KeyOf(5) + KeyOf(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxQPlan* plan = nullptr;
    ASSERT_EQ(Chosen(c.write, plan), 0);
    NxCompoundElem* compound = plan->GetQTree()->cast2NxCompoundElem();
    ASSERT_NE(compound, nullptr) << Shape(plan->GetQTree());
    const std::vector<NxQTElem*> parts = Components(compound);
    NxTreeBounds& first = parts[0]->cast2NxTypeElem()->GetTreeBounds();
    EXPECT_EQ(first.lowerKey != nullptr ? Hex(first.lowerKey, first.lowerKeyLength) : "", c.lower);
    EXPECT_EQ(first.upperKey != nullptr ? Hex(first.upperKey, first.upperKeyLength) : "", c.upper);
    // Checked for every case, so the operator includes equality even where no upper key exists, as
    // for a > 5 AND b == 2.
    EXPECT_NE(first.upperOperator & NxCMP_EQ, 0) << "the concatenated upper key is inclusive";
    // The later components have given their bounds to the first one. Their keys and operators must
    // be cleared, so that the range is described in one place only.
    for (size_t i = 1; i < parts.size(); ++i) {
      NxTreeBounds& other = parts[i]->cast2NxTypeElem()->GetTreeBounds();
      EXPECT_EQ(other.lowerKey, nullptr);
      EXPECT_EQ(other.upperKey, nullptr);
      EXPECT_EQ(other.lowerOperator, 0);
      EXPECT_EQ(other.upperOperator, 0);
    }
  }
}

TEST_F(IndexChoiceTest, TheKeyRangeIsCutAtADescendingComponent) {
  (void)Compound({kA, kB}, 1);
  NxQPlan* plan = nullptr;
  // The index is on a ascending and b descending. The condition on b still joins the compound, but
  // its value stays out of the key, so both ends are the key of 5 and the range spans all entries
  // with a equal to 5.
  ASSERT_EQ(Chosen(All({Cond(kA, 5), Cond(kB, 2)}), plan), 0);
  NxCompoundElem* compound = plan->GetQTree()->cast2NxCompoundElem();
  ASSERT_NE(compound, nullptr);
  NxTreeBounds& first = Components(compound)[0]->cast2NxTypeElem()->GetTreeBounds();
  ASSERT_NE(first.lowerKey, nullptr);
  EXPECT_EQ(Hex(first.lowerKey, first.lowerKeyLength), KeyOf(5));
  ASSERT_NE(first.upperKey, nullptr);
  EXPECT_EQ(Hex(first.upperKey, first.upperKeyLength), KeyOf(5));
}

TEST_F(IndexChoiceTest, AHundredAndedConditionsJoinOneCompound) {
  (void)Compound({kA, kB});
  std::vector<Write> parts{Cond(kA, 1)};
  // Values past one byte: the narrowest is found by value, not by bytes.
  for (int v = 0; v < 99; ++v) parts.push_back(Cond(kB, v * 10, NxCMP_GTE));
  NxQPlan* plan = nullptr;
  ASSERT_EQ(Chosen(All(parts), plan), 0);
  NxCompoundElem* compound = plan->GetQTree()->cast2NxCompoundElem();
  ASSERT_NE(compound, nullptr) << Shape(plan->GetQTree());
  EXPECT_EQ(compound->GetNumComponents(), 100u);
  // The narrowest of the lower keys on b.
  NxTreeBounds& first = Components(compound)[0]->cast2NxTypeElem()->GetTreeBounds();
  ASSERT_NE(first.lowerKey, nullptr);
  // Of many lower bounds the greatest is the narrowest, here 98 * 10 = 980. It follows the key of
  // a == 1 in the joined key.
  EXPECT_EQ(Hex(first.lowerKey, first.lowerKeyLength), KeyOf(1) + KeyOf(980));
}

TEST_F(IndexChoiceTest, WithoutTheServicesKeyDescriptionTheCompoundFails) {
  (void)Compound({kA, kB});
  // Has to come after Compound, which fills the lengths. Without them the search ends with an
  // error code and does not fall back to a plan without the compound.
  service().keyLengths.clear();
  NxQPlan* plan = nullptr;
  EXPECT_EQ(Chosen(All({Cond(kA, 5), Cond(kB, 2)}), plan), ERR_NX_NOT_IMPL);
}

TEST_F(IndexChoiceTest, ConditionsUnderAnOrStayOutOfTheCompound) {
  NxIndexCompoundMP* compound = Compound({kA, kB});
  NxQPlan* plan = nullptr;
  // Written out by hand because All joins with AND only. The operator comes first, as the query is
  // in prefix form.
  ASSERT_EQ(Chosen([](NxQuery& q) {
              Op(q, NxOR);
              Cond(kA, 1)(q);
              Cond(kB, 2)(q);
            }, plan),
            0);
  NxQTElem* root = plan->GetQTree();
  ASSERT_EQ(root->GetQTreeType(), NxQT_OR) << Shape(root);
  // a takes the compound for its first component alone; b stays apart.
  NxBoolOpElem* op = root->cast2NxBoolOpElem();
  // The operands may stand in either order, so each side is judged by what it is. A side that is
  // no compound has to be the condition on b, which forces the condition on a into a compound.
  for (NxQTElem* side : {op->GetLeft(), op->GetRight()}) {
    if (NxCompoundElem* c = side->cast2NxCompoundElem()) {
      EXPECT_EQ(c->GetIdxMP(), compound);
      EXPECT_EQ(c->GetNumComponents(), 1u);
    } else {
      EXPECT_EQ(side->cast2NxTypeElem()->GetMemberIndex(), kB);
    }
  }
}

// ---- The indexed run over a plan ---------------------------------------------------------

// The shape of a tree with the operands of AND and OR in a fixed order.
std::string Canon(NxQTElem* e) {
  // Trees are compared as text, and the passes may exchange the operands of an operator. Sorting
  // the two texts at every level makes (T1=,T0=) and (T0=,T1=) equal, but leaves the nesting
  // visible: AND(AND(x,y),z) stays different from AND(x,AND(y,z)).
  NxBoolOpElem* op = e != nullptr ? e->cast2NxBoolOpElem() : nullptr;
  if (op == nullptr) {
    if (NxCompoundElem* c = e != nullptr ? e->cast2NxCompoundElem() : nullptr) {
      std::string out = "C(";
      // Components are not sorted, because their order is that of the index and belongs to what is
      // tested. Each is followed by a space, hence the text C(T0= T1= ).
      for (NxQTElem* x : Components(c)) out += Shape(x) + " ";
      return out + ")";
    }
    return Shape(e);
  }
  std::string a = Canon(op->GetLeft());
  std::string b = Canon(op->GetRight());
  // Plain text order decides, so < comes before > and a range on a prints as (T0<=,T0>=) whichever
  // bound was written first.
  if (b < a) std::swap(a, b);
  return std::string(op->GetQTreeType() == NxQT_AND ? "AND" : op->GetQTreeType() == NxQT_OR ? "OR" : "X") +
         "(" + a + "," + b + ")";
}

// Lists the nodes that the task walks with argument 1. GetNext is tested for null before the cast,
// and a null result from either the call or the cast ends the loop. Nodes out of use are seen only
// in the difference to GetNodeCount.
std::vector<NxQPNode*> ValidNodes(NxQPTask* task) {
  std::vector<NxQPNode*> out;
  for (NxQPNode* n = task->GetFirst(1); n != nullptr;
       n = n->GetNext(1) != nullptr ? n->GetNext(1)->cast2NxQPNode() : nullptr) {
    out.push_back(n);
  }
  return out;
}

// Each condition on a first gets a node of its own on the same index. The merge has to replace
// both by one node whose condition is the operator above them, for AND as well as for OR.
TEST_F(IndexChoiceTest, TwoNodesOnOneIndexBecomeOneNodeOverTheirOperator) {
  (void)Simple(kA);
  struct Case {
    const char* what;
    u8 op;
    bool set;
  } cases[] = {{"AND", NxAND, false}, {"OR", NxOR, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pair rules would fold the two conditions into one first.
    RuleSwitches rules;
    rules.Set(133, false);
    rules.Set(134, false);
    // Capturing c by reference is enough here, because PlanOf runs the writer before it returns.
    NxQPlan* plan = PlanOf([&](NxQuery& q) {
      Op(q, c.op);
      Cond(kA, 1, NxCMP_GTE)(q);
      Cond(kA, 5, NxCMP_LTE)(q);
    });
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    ASSERT_EQ(optimizer.Run_UseIndex(*plan), 0);
    NxQPTask* main = plan->GetMainTask();
    const std::vector<NxQPNode*> nodes = ValidNodes(main);
    ASSERT_EQ(nodes.size(), 1u);
    NxQTElem* root = plan->GetQTree();
    EXPECT_EQ(nodes[0]->GetCondition(), root);
    EXPECT_EQ(root->GetPlanElem(), nodes[0]);
    EXPECT_EQ(Canon(root), std::string(c.what) + "(T0<=,T0>=)");
    // The set flag tells the two operators apart: the node over an OR carries it, the node over an
    // AND does not.
    EXPECT_EQ(nodes[0]->HasFlag(NxQPE_SET), c.set);
    EXPECT_EQ(main->GetNodeCount(), 1) << "the merged nodes left the plan";
    EXPECT_NE(nodes[0]->GetQSpec(), nullptr) << "bounded and evaluated";
    EXPECT_TRUE(main->HasFlag(NxQPE_OPTIMIZED));
    for (NxQTElem* side : {root->cast2NxBoolOpElem()->GetLeft(), root->cast2NxBoolOpElem()->GetRight()}) {
      // The operands must let go of their former nodes, which have been removed from the plan; the
      // operator above them now refers to the only one.
      EXPECT_EQ(side->GetPlanElem(), nullptr);
    }
    // A second optimisation of the task changes nothing.
    EXPECT_EQ(optimizer.OptimizePlanTask(main), 0);
    EXPECT_EQ(ValidNodes(main).size(), 1u);
  }
}

TEST_F(IndexChoiceTest, TheMergeBringsTwoConditionsOnOneIndexUnderOneOperator) {
  (void)Simple(kA);
  RuleSwitches rules;
  rules.Set(134, false);
  // (a >= 1 AND b == 2) AND a <= 5, without the rewrite passes that would
  // bring them together first.
  NxQPlan* plan = PlanOf(All({Cond(kA, 1, NxCMP_GTE), Cond(kB, 2), Cond(kA, 5, NxCMP_LTE)}));
  NxQPTask* main = plan->GetMainTask();
  // Prepare is called directly, so nodes exist for both conditions on a while the tree keeps its
  // written form. The condition on b has no index and gets no node.
  ASSERT_EQ(plan->GetQTree()->Prepare(&base, main, 0, nullptr, nullptr), 0);
  ASSERT_EQ(ValidNodes(main).size(), 2u);
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  optimizer.SetPlan(plan);
  ASSERT_EQ(optimizer.OptimizePlanTask(main), 0);
  const std::vector<NxQPNode*> nodes = ValidNodes(main);
  ASSERT_EQ(nodes.size(), 1u);
  NxQTElem* merged = nodes[0]->GetCondition();
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(Canon(merged), "AND(T0<=,T0>=)");
  // The merge changes the tree as well as the nodes. The condition a <= 5 moves from the top AND
  // down beside a >= 1, and b == 2 takes its place at the top.
  EXPECT_EQ(Canon(plan->GetQTree()), "AND(AND(T0<=,T0>=),T1=)");
  // The task keeps its own pointer to the condition, which has to follow when the tree is
  // rearranged.
  EXPECT_EQ(main->GetCondition(), plan->GetQTree());
}

TEST_F(IndexChoiceTest, TheIndexedRunMergesConditionsTheExchangeBroughtTogether) {
  (void)Simple(kA);
  NxQPlan* plan = PlanOf(All({Cond(kA, 5, NxCMP_GTE), Cond(kB, 1), Cond(kA, 5, NxCMP_LTE)}));
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  ASSERT_EQ(optimizer.Run_UseIndex(*plan), 0);
  // Once a >= 5 and a <= 5 stand side by side they fold into a == 5, so a single condition on a is
  // left beside the one on b and needs only one node.
  EXPECT_EQ(Canon(plan->GetQTree()), "AND(T0=,T1=)");
  const std::vector<NxQPNode*> nodes = ValidNodes(plan->GetMainTask());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->GetCondition()->cast2NxTypeElem()->GetMemberIndex(), kA);
}

// A long conjunction on one member, as a query language's condition
// list makes it: every pass of the indexed run brings two of its
// conditions together or merges them, so a chain of hundreds needs as
// many passes, leaning either way; the narrowest bound is left.
TEST_F(IndexChoiceTest, ALongChainOfConditionsOnOneMemberMergesToItsNarrowestWhicheverWayItLeans) {
  constexpr int kConditions = 300;
  std::vector<Write> parts;
  for (int v = 0; v < kConditions; ++v) parts.push_back(Cond(kB, v * 10, NxCMP_GTE));
  // Writes AND p0 AND p1 and so on, with the last condition bare, which nests to the right: p0 AND
  // (p1 AND (p2 ...)). All writes every operator first and so leans left.
  const Write rightLeaning = [=](NxQuery& q) {
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      Op(q, NxAND);
      parts[i](q);
    }
    parts.back()(q);
  };
  const struct {
    const char* lean;
    Write write;
  } cases[] = {{"left", All(parts)}, {"right", rightLeaning}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lean);
    // No index is declared in this test, so the run has no node to merge and only the rewriting of
    // the tree shortens the chain.
    NxQPlan* plan = PlanOf(c.write);
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    ASSERT_EQ(optimizer.Run_UseIndex(*plan), 0);
    NxQTElem* root = plan->GetQTree();
    ASSERT_EQ(Canon(root), "T1>=");
    const void* kept = root->cast2NxTypeElem()->GetMemoryValue();
    ASSERT_NE(kept, nullptr);
    // All conditions are lower bounds, so the greatest value survives: 299 * 10 = 2990.
    EXPECT_EQ(*static_cast<const int*>(kept), (kConditions - 1) * 10);
  }
}

TEST_F(IndexChoiceTest, TheIndexedRunBuildsTheCompoundAndItsNode) {
  NxIndexCompoundMP* compound = Compound({kA, kB});
  NxQPlan* plan = PlanOf(All({Cond(kA, 1), Cond(kB, 2), Cond(kC, 3)}));
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  ASSERT_EQ(optimizer.Run_UseIndex(*plan), 0);
  // The compound covers a and b only, so the condition on c stays outside as the other operand of
  // the AND and is not part of the node's condition.
  EXPECT_EQ(Canon(plan->GetQTree()), "AND(C(T0= T1= ),T2=)");
  const std::vector<NxQPNode*> nodes = ValidNodes(plan->GetMainTask());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->GetIdxMP(), compound);
  EXPECT_NE(nodes[0]->GetCondition()->cast2NxCompoundElem(), nullptr);
}

TEST_F(IndexChoiceTest, AWiderCompoundTakesTheConditionsOfANarrowerOneOnlyUnderRule1) {
  (void)Compound({kB, kC});
  // The narrow compound is declared first and has logical id 1, the wide one id 2. Declaring the
  // wide one last also leaves the service with three key lengths, enough for either.
  NxIndexCompoundMP* wide = Compound({kA, kB, kC});
  struct Case {
    bool rule1;
    std::string shape;
  } cases[] = {
      // b first makes the narrow compound; a's compound then takes b over
      // and the emptied one goes with its operator.
      {true, "C(T0= T1= )"},
      {false, "AND(C(T0= ),C(T1= ))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule1 ? "rule 1 on" : "rule 1 off");
    RuleSwitches rules;
    rules.Set(1, c.rule1);
    NxQPlan* plan = nullptr;
    // The order b, a matters: b is met first and settles in the compound on b and c, so there is
    // something to take over when a's turn comes.
    ASSERT_EQ(Chosen(All({Cond(kB, 2), Cond(kA, 1)}), plan), 0);
    // With the rule off, both compounds stay with one condition each under the AND. With it on,
    // one compound is left and the operator has gone too.
    EXPECT_EQ(Canon(plan->GetQTree()), c.shape);
    NxCompoundElem* top = plan->GetQTree()->cast2NxCompoundElem();
    if (c.rule1) {
      ASSERT_NE(top, nullptr);
      EXPECT_EQ(top->GetIdxMP(), wide);
      std::string layout;
      for (NxQTElem* p : Components(top)) {
        layout += std::to_string(p->GetCompPos()) + (p->HasAttr(NxQTA_INCREMENT_PTR) ? "+ " : " ");
      }
      // The component for a moves on to the next position and the one for b, being the last, does
      // not. The flags thus have to be set anew after the take-over.
      EXPECT_EQ(layout, "0+ 1 ");
      EXPECT_EQ(plan->GetMainTask()->GetNumValidNodes(), 1);
      // The whole key, a then b then c.
      NxTreeBounds& b = Components(top)[0]->cast2NxTypeElem()->GetTreeBounds();
      ASSERT_NE(b.lowerKey, nullptr);
      // No condition exists on c, so the key stops after b, although the index has three
      // components.
      EXPECT_EQ(Hex(b.lowerKey, b.lowerKeyLength), KeyOf(1) + KeyOf(2));
    }
  }
}

TEST_F(IndexChoiceTest, TheIndexedRunTracesItsStepsAboveTheirLevels) {
  (void)Simple(kA);
  struct Case {
    const char* text;
    int silentAt;  // the highest level that does not print it
  } cases[] = {
      {"@Optimizer: Optimize Plan ...", 2},
      {"@Optimizer: Optimizing Task-", 2},
      {"@Optimizer: Plan optimized.", 2},
      {"optimized unprepared Tree :", 9},
      // A merge of two nodes prints the maximised task only above 29.
      {"QueryPlan-Task with maximized index usage", 29},
      {"QueryPlan with existing indexes for Task-", 29},
  };
  RuleSwitches rules;
  // With the pair rules off, the two conditions on a keep separate nodes until the merge, and the
  // line about the maximised task is printed only when such a merge happens.
  rules.Set(133, false);
  rules.Set(134, false);
  for (const Case& c : cases) {
    // Each text is tried on both sides of its threshold. A text with silentAt 2 must be missing at
    // level 2 and present at level 3.
    for (int level : {c.silentAt, c.silentAt + 1}) {
      SCOPED_TRACE(std::string(c.text) + " at level " + std::to_string(level));
      NxQPlan* plan = PlanOf([](NxQuery& q) {
        Op(q, NxAND);
        Cond(kA, 1, NxCMP_GTE)(q);
        Cond(kA, 5, NxCMP_LTE)(q);
      });
      std::string traced;
      NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
      // TracedAt hands back the result of the run and collects the trace in traced, so the error
      // code and the text come from the same run.
      ASSERT_EQ(TracedAt(level, traced, [&] { return optimizer.Run_UseIndex(*plan); }), 0);
      // The search is for a part of the trace only, as other lines printed at the same level
      // surround it.
      EXPECT_EQ(traced.find(c.text) != std::string::npos, level > c.silentAt) << traced;
    }
  }
}

TEST_F(IndexChoiceTest, ANodeIsBoundOnlyOverAnIndexWithAService) {
  NxIndexTypeMP* a = Simple(kA);
  NxQPlan* plan = PlanOf(Cond(kA, 1));
  NxQPTask* main = plan->GetMainTask();
  // Without task there is nothing to bound.
  NxQPNode loose(nullptr, plan->GetQTree(), Bucket(), a);
  // Success without a specification: a missing task is not an error, in contrast to the unknown
  // index below.
  EXPECT_EQ(loose.BoundAndEvaluate(), 0);
  EXPECT_EQ(loose.GetQSpec(), nullptr);

  NxIndexTypeMP unknown(MemberOf(kA), NxINT_T);
  unknown.classHandle = row->GetHandle();
  // The bucket knows only logical id 1 in this test, so 9 leads to no index specification. The
  // path is deliberately not declared with the class.
  unknown.logicalIndexId = 9;
  NxQPNode missing(main, plan->GetQTree(), Bucket(), &unknown);
  EXPECT_EQ(missing.BoundAndEvaluate(), ERR_NX_INDEX_SPEC_INVALID);
  EXPECT_EQ(missing.GetQSpec(), nullptr);

  NxQPNode known(main, plan->GetQTree(), Bucket(), a);
  ASSERT_EQ(known.BoundAndEvaluate(), 0);
  NxQSpec* first = known.GetQSpec();
  ASSERT_NE(first, nullptr);
  // Read before the second call, because first may no longer be valid once the specification has
  // been replaced.
  EXPECT_EQ(first->classId.classNumber, kRow.classNumber);
  // A second bounding replaces the specification.
  ASSERT_EQ(known.BoundAndEvaluate(), 0);
  // Only compared with null. The new specification may lie at the address of the old one, so
  // comparing it with first would prove nothing.
  EXPECT_NE(known.GetQSpec(), nullptr);
}

// ---- Merging across embedded sub-queries -------------------------------------------------

// Owner with an index on the x of its embedded points (a set) or point.
class EmbeddedMergeTest : public QTreeTest {
 protected:
  EmbeddedMergeTest() : base(&w.dict) {}
  void TearDown() override {
    plans.clear();
    QTreeTest::TearDown();
  }
  // Declares one index on Owner that leads through member, which is kPoints or kPointM, to the x
  // of the embedded point. The path has two steps, a class step for the member and a type step for
  // x.
  void IndexOnX(u16 member) {
    base.admin.SetDBIdxDescList(new NxDBIdxDescList(4));
    // The named index is the second entry, at position 1, and both steps of the path carry that
    // number as logical id.
    for (const char* name : {"", "byX"}) {
      auto* d = new NxDBIdxDescEntry();
      d->classNumber = kOwner.classNumber;
      d->indexName = name;
      d->state = NxDBIDXDESC_STATE_ACTIVE;
      EXPECT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
    }
    entry.indexName = "byX";
    entry.serviceName = DEFINDEXNAME;
    auto* path = new NxIndexClassMP(static_cast<NxMember*>(w.owner->GetMemberSet().nts_Element(member)));
    auto* x = new NxIndexTypeMP(static_cast<NxMember*>(w.point->GetMemberSet().nts_Element(0)), NxINT_T);
    // The step to x is a member of the point's class but carries the handle of Owner, because the
    // index belongs to Owner.
    x->classHandle = w.owner->GetHandle();
    x->logicalIndexId = 1;
    path->SetSubPath(x);
    // Keeps the inner step. Conditions inside the sub-query are prepared with it and not with the
    // outer step, as the test of NxQTApplierPrepareSame checks.
    xPath = x;
    path->classHandle = w.owner->GetHandle();
    path->logicalIndexId = 1;
    path->schemaEntry = &entry;
    EXPECT_EQ(w.owner->AppendDefIdxParm(path), 0);
  }
  // A plan of the query over Owner, kept until the test ends.
  NxQPlan* PlanOf(const Write& write) {
    Built b = BuildOf(write);
    EXPECT_EQ(b.rc, 0);
    NxBucket* found = nullptr;
    EXPECT_EQ(base.manager.GetBucket(kOwner, found, 1), 0);
    NxClassId cls = kOwner;
    plans.emplace_back(new NxQPlan(cls, dynamic_cast<NxLocalBucket*>(found)));
    NxQPlan* plan = plans.back().get();
    // The tree passes from the build result to the plan. Without release both would destroy it.
    plan->SetQTree(b.tree.release());
    return plan;
  }
  // Stops after Prepare, so a test sees the nodes as they are before any merge and can call the
  // later passes itself.
  NxQPlan* PreparedPlan(const Write& write) {
    NxQPlan* plan = PlanOf(write);
    EXPECT_EQ(plan->GetQTree()->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
    return plan;
  }
  // The indexed run over a plan of the query.
  NxQPlan* IndexedRun(const Write& write) {
    NxQPlan* plan = PlanOf(write);
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    EXPECT_EQ(optimizer.Run_UseIndex(*plan), 0);
    return plan;
  }

  BucketBase base;
  NxIdxMemberEntry entry;
  NxIndexMP* xPath = nullptr;
  std::vector<std::unique_ptr<NxQPlan>> plans;
};

Write XCond(int v, u16 op) {
  return [=](NxQuery& q) { Int(q, 0, v, op, kPoint); };
}
// The inner conditions go into a query of their own, since they name members of the point's class,
// and that query is then put into q as one condition on member. The lambda returns nothing, so
// ASSERT can be used in it.
Write Points(u16 member, const Write& inner) {
  return [=](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    inner(*sub);
    NxClassId cls = kPoint;
    ASSERT_EQ(q.PutSubQuery(kOwner, member, sub, 1, 0, &cls), 0);
  };
}

// The referenced target's id is v.
Write RefId(int v) {
  return [=](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    Int(*sub, 0, v, NxCMP_EQ, kTarget);
    NxClassId cls = kTarget;
    ASSERT_EQ(q.PutSubQuery(kOwner, kRef, sub, 1, 0, &cls), 0);
  };
}

TEST_F(EmbeddedMergeTest, ConditionsInTwoSubQueriesOverASetStayApart) {
  IndexOnX(kPoints);
  // some point (x >= 1, x <> 7, x <> 8) AND some point (x <= 5, x <> 3):
  // one point need not satisfy both.
  const Write query = All({Points(kPoints, All({XCond(1, NxCMP_GTE), XCond(7, NxCMP_NEQ), XCond(8, NxCMP_NEQ)})),
                           Points(kPoints, All({XCond(5, NxCMP_LTE), XCond(3, NxCMP_NEQ)}))});
  // An object with the points x = 0 and x = 10 satisfies the query, 10 the first part and 0 the
  // second. Joining the parts into one sub-query would ask for a single point from 1 to 5 and lose
  // that object.
  NxQPlan* plan = PreparedPlan(query);
  NxQPTask* main = plan->GetMainTask();
  ASSERT_EQ(ValidNodes(main).size(), 2u) << Shape(plan->GetQTree());
  // The text is taken after Prepare and before the optimisation, so any rearrangement by the
  // latter would show in the comparison.
  const std::string before = Canon(plan->GetQTree());
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  optimizer.SetPlan(plan);
  ASSERT_EQ(optimizer.OptimizePlanTask(main), 0);
  EXPECT_EQ(main->GetNodeCount(), 2) << "no node was merged";
  EXPECT_EQ(Canon(plan->GetQTree()), before);
}

TEST_F(EmbeddedMergeTest, TheIndexedRunOptimizesTheTaskOfAReferencedSubQueryFirst) {
  IndexOnX(kPoints);
  // ref.id == 1 AND some point has x >= 2: the reference runs as a task of
  // its own, which the run optimises before the main task.
  NxQPlan* plan = IndexedRun(All({RefId(1), Points(kPoints, XCond(2, NxCMP_GTE))}));
  EXPECT_EQ(plan->GetTaskCount(), 2);
  // The argument 0 makes the walk visit the tasks without restriction to valid ones, so the flag
  // is checked on the sub-task as well as on the main task.
  for (NxQPTask* t = plan->GetFirst(0); t != nullptr; t = t->GetNext(0)) {
    EXPECT_TRUE(t->HasFlag(NxQPE_OPTIMIZED)) << t->GetNumber();
  }
  EXPECT_EQ(plan->GetMainTask()->GetCondition(), plan->GetQTree());
  EXPECT_EQ(ValidNodes(plan->GetMainTask()).size(), 1u);
}

TEST_F(EmbeddedMergeTest, ACompoundWhoseFirstComponentIsAReferenceTakesTheReferencedSubQuery) {
  base.admin.SetDBIdxDescList(new NxDBIdxDescList(4));
  // Each class has an unnamed entry followed by its index, so byRefAge and byId both stand at
  // position 1 within their class, which is the logical id given to their paths.
  for (auto [cls, name] : {std::pair{kOwner.classNumber, ""}, std::pair{kOwner.classNumber, "byRefAge"},
                           std::pair{kTarget.classNumber, ""}, std::pair{kTarget.classNumber, "byId"}}) {
    auto* d = new NxDBIdxDescEntry();
    d->classNumber = cls;
    d->indexName = name;
    d->state = NxDBIDXDESC_STATE_ACTIVE;
    EXPECT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
  }
  // The referenced objects are found through their own index: the
  // sub-task that stands for them stays in use.
  NxIdxMemberEntry byId;
  byId.indexName = "byId";
  byId.serviceName = DEFINDEXNAME;
  auto* id = new NxIndexTypeMP(static_cast<NxMember*>(w.target->GetMemberSet().nts_Element(0)), NxINT_T);
  id->classHandle = w.target->GetHandle();
  id->logicalIndexId = 1;
  id->schemaEntry = &byId;
  ASSERT_EQ(w.target->AppendDefIdxParm(id), 0);
  entry.indexName = "byRefAge";
  entry.serviceName = DEFINDEXNAME;
  auto member = [&](u16 index) { return static_cast<NxMember*>(w.owner->GetMemberSet().nts_Element(index)); };
  auto* compound = new NxIndexCompoundMP();
  auto* ref = new NxIndexRefMP(member(kRef));
  auto* age = new NxIndexTypeMP(member(kAge), NxINT_T);
  // A braced list needs one common type for its elements, hence the casts. The order of the list
  // is the order of the components: the reference first, then age.
  for (NxIndexMP* c : {static_cast<NxIndexMP*>(ref), static_cast<NxIndexMP*>(age)}) {
    c->classHandle = w.owner->GetHandle();
    c->logicalIndexId = 1;
    ASSERT_EQ(compound->AppendComponent(c), 0);
  }
  compound->classHandle = w.owner->GetHandle();
  compound->logicalIndexId = 1;
  compound->schemaEntry = &entry;
  ASSERT_EQ(w.owner->AppendDefIdxParm(compound), 0);
  // One length for each component in index order, 16 for the reference and 4 for the int.
  base.admin.service.keyLengths = {16, 4};
  // ref.id == 1 AND age == 2: the referenced objects are found by a task
  // of their own, whose result the compound's first component stands for.
  NxQPlan* plan = IndexedRun(All({RefId(1), [](NxQuery& q) { Int(q, kAge, 2); }}));
  // The compound searches by the reference prefix; the condition on age,
  // outside the referenced class's sub-query, stays beside it.
  EXPECT_EQ(Canon(plan->GetQTree()), "AND(C(Q4[T0=] ),T0=)");
  NxBoolOpElem* root = plan->GetQTree()->cast2NxBoolOpElem();
  ASSERT_NE(root, nullptr);
  // Canon sorts the operands, so its text does not say on which side the compound stands in the
  // tree. Both sides have to be tried.
  NxCompoundElem* c = root->GetLeft()->cast2NxCompoundElem() != nullptr ? root->GetLeft()->cast2NxCompoundElem()
                                                                        : root->GetRight()->cast2NxCompoundElem();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetIdxMP(), compound);
  NxQTElem* first = nullptr;
  ASSERT_EQ(c->Get(first, 0), 0);
  ASSERT_NE(first->cast2NxSubClassElem(), nullptr);
  EXPECT_NE(first->cast2NxSubClassElem()->GetSubTask(), nullptr) << "the sub-task stands for the references";
  const std::vector<NxQPNode*> nodes = ValidNodes(plan->GetMainTask());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->GetIdxMP(), compound);
}

TEST_F(EmbeddedMergeTest, ASubTasksSearchKeepsItsOwnRoot) {
  IndexOnX(kPoints);
  // ref.id compared with every relation at once: its search makes it TRUE.
  NxQPlan* plan = PreparedPlan([](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    Int(*sub, 0, 1, NxCMP_EQ | NxCMP_LT | NxCMP_GT, kTarget);
    NxClassId cls = kTarget;
    ASSERT_EQ(q.PutSubQuery(kOwner, kRef, sub, 1, 0, &cls), 0);
  });
  NxSubClassElem* ref = plan->GetQTree()->cast2NxSubClassElem();
  ASSERT_NE(ref, nullptr);
  NxQPTask* child = nullptr;
  for (NxQPTask* t = plan->GetFirst(0); t != nullptr; t = t->GetNext(0)) {
    if (!t->IsMain()) child = t;
  }
  ASSERT_NE(child, nullptr);
  // Checks the starting point by pointer: the sub-task's condition and the subtree of the
  // reference element are one and the same element. The last check asks for this again after the
  // root has been replaced.
  ASSERT_EQ(child->GetCondition(), ref->GetSubTree()) << Shape(child->GetCondition()) << " " << Shape(ref);
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  optimizer.SetPlan(plan);
  // Given a task, the search works on that task's condition only. Replacing the root of that
  // condition by TRUE must not touch the root of the plan.
  ASSERT_EQ(optimizer.SearchIndexes(child), 0);
  EXPECT_EQ(plan->GetQTree(), ref) << "the main tree stays";
  ASSERT_NE(ref->GetSubTree(), nullptr);
  EXPECT_NE(ref->GetSubTree()->cast2NxTrueElem(), nullptr);
  // Two pointers lead to the replaced element, one in the sub-query element and one in the task,
  // and both have to be updated.
  EXPECT_EQ(child->GetCondition(), ref->GetSubTree()) << Shape(child->GetCondition());
}

TEST_F(EmbeddedMergeTest, TheConditionsOnTheFoundMemberArePreparedWithThePath) {
  IndexOnX(kPointM);
  Built b = BuildOf(Points(kPointM, All({XCond(1, NxCMP_GTE), XCond(5, NxCMP_LTE)})));
  ASSERT_EQ(b.rc, 0);
  NxSubClassElem* sub = b.tree->cast2NxSubClassElem();
  ASSERT_NE(sub, nullptr);
  NxBoolOpElem* inner = sub->GetSubTree()->cast2NxBoolOpElem();
  ASSERT_NE(inner, nullptr) << Shape(b.tree.get());
  NxBucket* found = nullptr;
  ASSERT_EQ(base.manager.GetBucket(kOwner, found, 1), 0);
  NxClassId cls = kOwner;
  // The tree stays with b and is not given to this plan. The plan is declared after b, so it and
  // its nodes are destroyed before the tree they refer to.
  NxQPlan plan(cls, dynamic_cast<NxLocalBucket*>(found));
  NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
  // Built from the sub-query, the first condition found in it and the inner step of the path. The
  // walk then applies it to the whole subtree, so the second condition on x is prepared as well.
  NxQTApplierPrepareSame same(&base, plan.GetMainTask(), sub, inner->GetLeft()->cast2NxMemberElem(), xPath);
  ASSERT_EQ(optimizer.Walk(sub->GetSubTree(), &same), 0);
  for (NxQTElem* x : {inner->GetLeft(), inner->GetRight()}) {
    EXPECT_EQ(x->cast2NxMemberElem()->GetIdxMP(), xPath);
    EXPECT_TRUE(x->HasAttr(NxQTA_INDEXED));
  }
  // One node for each of the two bounds; joining them is left to a later pass.
  EXPECT_EQ(plan.GetMainTask()->GetNodeCount(), 2);
}


// ---- Indexes into one embedded object ---------------------------------------------------

// Holder (151) has an int age and an embedded Pair (150) with the ints x
// and y.
const NxClassId kPair(150, 0);
const NxClassId kHolder(151, 0);
// Positions in Holder's member set, in the order in which the fixture's constructor adds age and
// pair.
enum HolderMember : u16 { kHolderAge, kHolderPair };

// World for indexes that lead into a single embedded object. Indexes are declared with Simple or
// CompoundOf, and the first call to Chosen writes the descriptors for all of them, so declarations
// have to come first. Conditions on x and y are written inside a sub-query with PairSub, those on
// age directly.
class HolderIndexTest : public QTreeTest {
 protected:
  HolderIndexTest() : base(&w.dict) {
    pair = w.dict.Add(new NxMetaNonPersClass(), "Pair", kPair.classNumber);
    w.dict.Basic(pair, "x", NxINT_T);
    w.dict.Basic(pair, "y", NxINT_T);
    holder = w.dict.PersClass("Holder", kHolder.classNumber);
    w.dict.Basic(holder, "age", NxINT_T);
    // The member names its class by the text Pair, so the two classes are tied together by name
    // and not by pointer.
    w.dict.Member<NxNonPersClassMember>(holder, "pair", "Pair");
    prepared = holder->Prepare() == 0;
  }
  void SetUp() override {
    QTreeTest::SetUp();
    ASSERT_TRUE(prepared);
  }
  void TearDown() override {
    plans.clear();
    QTreeTest::TearDown();
  }
  NxMember* Of(NxMetaClass* cls, u16 index) {
    return static_cast<NxMember*>(cls->GetMemberSet().nts_Element(index));
  }
  // The path to age, or to x or y of the pair, of index `id`.
  NxIndexMP* PathTo(const char* which, i16 id) {
    // Compared as strings, because comparing the pointers would not compare the text.
    if (std::string(which) == "age") {
      auto* age = new NxIndexTypeMP(Of(holder, kHolderAge), NxINT_T);
      age->classHandle = holder->GetHandle();
      age->logicalIndexId = id;
      return age;
    }
    auto* path = new NxIndexClassMP(Of(holder, kHolderPair));
    // Only the first letter is looked at: x gives member 0 and anything else member 1, so which
    // has to be age, x or y.
    auto* inner = new NxIndexTypeMP(Of(pair, which[0] == 'x' ? 0 : 1), NxINT_T);
    inner->classHandle = holder->GetHandle();
    inner->logicalIndexId = id;
    path->SetSubPath(inner);
    path->classHandle = holder->GetHandle();
    path->logicalIndexId = id;
    return path;
  }
  // Indexes in declaration order, logical ids 1, 2, ...; declared before
  // the first choice.
  NxIndexMP* Simple(const char* which) { return Declare(PathTo(which, static_cast<i16>(declared + 1))); }
  NxIndexCompoundMP* CompoundOf(const std::vector<const char*>& components) {
    auto* path = new NxIndexCompoundMP();
    // The components are built before Declare, so they are given the id the compound is about to
    // receive. After one earlier index, declared is 1, the components get 2, and Declare raises
    // the counter to 2 for the compound itself.
    for (const char* c : components) EXPECT_EQ(path->AppendComponent(PathTo(c, static_cast<i16>(declared + 1))), 0);
    path->classHandle = holder->GetHandle();
    base.admin.service.keyLengths.assign(components.size(), 4);
    return static_cast<NxIndexCompoundMP*>(Declare(path));
  }
  NxIndexMP* Declare(NxIndexMP* path) {
    path->logicalIndexId = static_cast<i16>(++declared);
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = ("idx" + std::to_string(declared)).c_str();
    entry->serviceName = DEFINDEXNAME;
    path->schemaEntry = entry.get();
    entries.push_back(std::move(entry));
    EXPECT_EQ(holder->AppendDefIdxParm(path), 0);
    return path;
  }
  int Chosen(const Write& write, NxQPlan*& plan) {
    // The list is written on the first call only and reused by later ones. An index declared after
    // that call has no descriptor.
    if (base.admin.GetDBIdxDescList() == nullptr) {
      base.admin.SetDBIdxDescList(new NxDBIdxDescList(4));
      for (int i = 0; i <= declared; ++i) {
        auto* d = new NxDBIdxDescEntry();
        d->classNumber = kHolder.classNumber;
        d->indexName = i == 0 ? "" : ("idx" + std::to_string(i)).c_str();
        d->state = NxDBIDXDESC_STATE_ACTIVE;
        EXPECT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
      }
    }
    NxQuery* q = Query(write);
    NxQTElem* root = nullptr;
    u16 sorts = 0;
    EXPECT_EQ(TreeBuild(holder, q, 0, sorts, root, nullptr), 0);
    NxBucket* found = nullptr;
    EXPECT_EQ(base.manager.GetBucket(kHolder, found, 1), 0);
    NxClassId cls = kHolder;
    plans.emplace_back(new NxQPlan(cls, dynamic_cast<NxLocalBucket*>(found)));
    plan = plans.back().get();
    plan->SetQTree(root);
    NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
    optimizer.SetPlan(plan);
    return optimizer.SearchIndexes(nullptr);
  }

  BucketBase base;
  NxMetaNonPersClass* pair = nullptr;
  NxMetaPersClass* holder = nullptr;
  bool prepared = false;
  int declared = 0;
  std::vector<std::unique_ptr<NxIdxEntry>> entries;
  std::vector<std::unique_ptr<NxQPlan>> plans;
};

// The first compound element anywhere in the tree.
NxCompoundElem* FindCompound(NxQTElem* e) {
  // Searches depth first, the element itself before its operands and left before right, and goes
  // down into sub-queries. This matters here because a compound may end up inside the sub-query on
  // the pair or outside it.
  if (e == nullptr) return nullptr;
  if (NxCompoundElem* c = e->cast2NxCompoundElem()) return c;
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    NxCompoundElem* c = FindCompound(op->GetLeft());
    return c != nullptr ? c : FindCompound(op->GetRight());
  }
  if (NxSubClassElem* s = e->cast2NxSubClassElem()) return FindCompound(s->GetSubTree());
  return nullptr;
}

// The member conditions anywhere in the tree, left to right.
void Conditions(NxQTElem* e, std::vector<NxTypeElem*>& out) {
  // Collects through operators and sub-queries. A compound has no branch here, so conditions that
  // have moved into one are not found by this walk.
  if (e == nullptr) return;
  if (NxTypeElem* t = e->cast2NxTypeElem()) {
    out.push_back(t);
  } else if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    Conditions(op->GetLeft(), out);
    Conditions(op->GetRight(), out);
  } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
    Conditions(sub->GetSubTree(), out);
  }
}

Write HolderAge(int v) {
  return [=](NxQuery& q) { Int(q, kHolderAge, v, NxCMP_EQ, kHolder); };
}
// The pair satisfies inner; "at least one" is how an application writes a
// sub-query, and over one embedded object it means that object.
Write PairSub(const Write& inner, u32 count = 1, u16 countOp = NxCMP_GTE) {
  return [=](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    inner(*sub);
    NxClassId cls = kPair;
    // The count and its relation vary between the tests: 1 with >= asks for at least one, 1 with =
    // for exactly one, and a relation of 0 gives no count condition. The sub-query is tied to the
    // pair member of Holder.
    ASSERT_EQ(q.PutSubQuery(kHolder, kHolderPair, sub, count, countOp, &cls), 0);
  };
}
// The member is a position in Pair, 0 for x and 1 for y.
Write PairCond(u16 member, int v, u16 op = NxCMP_EQ) {
  return [=](NxQuery& q) { Int(q, member, v, op, kPair); };
}

TEST_F(HolderIndexTest, TheIndexOfAnEmbeddedMemberServesItsConditionsInsideTheSubQuery) {
  NxIndexMP* x = Simple("x");
  // The conditions sit inside the sub-query, where only the last step of the path applies, so they
  // are compared with this step and not with the whole path.
  NxIndexMP* step = x->cast2NxIndexClassMP()->subPath;
  struct Case {
    const char* what;
    Write write;
    size_t conditions;
  } cases[] = {
      {"one condition", PairSub(PairCond(0, 3)), 1},
      {"a range of two", PairSub(All({PairCond(0, 1, NxCMP_GTE), PairCond(0, 5, NxCMP_LTE)})), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleSwitches rules;
    rules.Set(134, false);  // the range stays two conditions
    NxQPlan* plan = nullptr;
    ASSERT_EQ(Chosen(c.write, plan), 0);
    std::vector<NxTypeElem*> found;
    Conditions(plan->GetQTree(), found);
    ASSERT_EQ(found.size(), c.conditions) << Shape(plan->GetQTree());
    for (NxTypeElem* t : found) {
      EXPECT_EQ(t->GetIdxMP(), step) << "prepared with the path's last step " << Shape(plan->GetQTree());
      EXPECT_TRUE(t->HasAttr(NxQTA_INDEXED));
    }
    // The search alone need not join the nodes of a range, so more than one may be left and only
    // the presence of a node is asked for.
    EXPECT_GE(plan->GetMainTask()->GetNumValidNodes(), 1);
  }
}

TEST_F(HolderIndexTest, ASecondIndexIntoTheSameEmbeddedObjectServesTheOtherCondition) {
  NxIndexMP* x = Simple("x");
  NxIndexMP* y = Simple("y");
  // The first index takes x; the scan starts again after it and y's
  // index takes y.
  NxQPlan* plan = nullptr;
  ASSERT_EQ(Chosen(PairSub(All({PairCond(0, 1), PairCond(1, 2)})), plan), 0);
  std::vector<NxTypeElem*> found;
  Conditions(plan->GetQTree(), found);
  ASSERT_EQ(found.size(), 2u) << Shape(plan->GetQTree());
  std::vector<NxIndexMP*> paths;
  for (NxTypeElem* t : found) {
    EXPECT_TRUE(t->HasAttr(NxQTA_INDEXED)) << t->GetMemberIndex();
    paths.push_back(t->GetIdxMP());
  }
  std::vector<NxIndexMP*> want = {x->cast2NxIndexClassMP()->subPath, y->cast2NxIndexClassMP()->subPath};
  // It does not matter in which order the tree holds the two conditions, so both lists are sorted
  // by address and compared as sets.
  std::sort(paths.begin(), paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
}

// Index keys as the traces print them: a compound's components in braces
// (each as many bytes as the service says it holds), a key that ends early
// with its missing components as <nil>, a bound with its operator.
TEST_F(HolderIndexTest, IndexKeysPrintComponentByComponent) {
  NxIndexMP* age = Simple("age");
  NxIndexCompoundMP* compound = CompoundOf({"x", "y"});
  NxQPlan* plan = nullptr;
  // The choice is run for its side effect: it writes the descriptors, which have to exist before
  // the bucket is asked for the two specifications.
  ASSERT_EQ(Chosen(HolderAge(1), plan), 0);
  NxTypeMgr* types = nxtest::EnsureDefaultTypeMgr();
  NxBucket* found = nullptr;
  ASSERT_EQ(base.manager.GetBucket(kHolder, found, 1), 0);
  auto* bucket = dynamic_cast<NxLocalBucket*>(found);
  ASSERT_NE(bucket, nullptr);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* compoundSpec = bucket->GetIndexSpec(compound->logicalIndexId, entry, 1);
  NxIndexSpec* ageSpec = bucket->GetIndexSpec(age->logicalIndexId, entry, 1);
  ASSERT_NE(compoundSpec, nullptr);
  ASSERT_NE(ageSpec, nullptr);
  // Room for two ints of four bytes each. The first lies at offset 0 and the second at offset 4,
  // matching the lengths that CompoundOf gave the service.
  u8 key[8] = {};
  i32 x = 5, y = 2;
  ASSERT_EQ(types->Store(NxINT_T, key, &x, NX_FORMAT_RECORD, 1), 4u);
  ASSERT_EQ(types->Store(NxINT_T, key + 4, &y, NX_FORMAT_RECORD, 1), 4u);
  const struct {
    const char* what;
    NxIndexSpec* spec;
    NxIndexMP* path;
    u16 length;
    const char* text;
  } cases[] = {
      {"a whole compound key", compoundSpec, compound, 8, "{5,2}"},
      {"a compound key of its first component", compoundSpec, compound, 4, "{5,<nil>}"},
      {"a simple key", ageSpec, age, 4, "5"},
  };
  for (const auto& c : cases) {
    NxString out("");
    // All cases read the same buffer and only the length differs. With 8 bytes the compound shows
    // 5 and 2, with 4 bytes the second component has no bytes left and prints as nil, and the
    // simple index prints its value without braces.
    EXPECT_EQ(PrintXKey(types, c.spec, c.path, key, c.length, out), 0) << c.what;
    EXPECT_STREQ(out.StrGet(), c.text) << c.what;
  }
  NxString bound("");
  PrintXBound(types, compoundSpec, compound, key, 8, NxCMP_GTE, bound);
  EXPECT_STREQ(bound.StrGet(), ">= {5,2}");
  NxString none("");
  EXPECT_EQ(PrintXKey(types, compoundSpec, nullptr, key, 8, none), -1) << "no path";
}

struct CompoundCase {
  const char* what;
  std::vector<const char*> components;
  std::function<void(NxQuery&)> write;
};
// GoogleTest finds this function through the argument's namespace and uses it to print the
// parameter. Without it a failure would show the raw bytes of the struct.
void PrintTo(const CompoundCase& c, std::ostream* out) { *out << c.what; }

// Combines the Holder world with a parameter, so that every case runs in a fixture of its own and
// declares its compound before any descriptor is written.
class EmbeddedCompoundTest : public HolderIndexTest, public ::testing::WithParamInterface<CompoundCase> {};

TEST_P(EmbeddedCompoundTest, ConditionsInsideAndBesideOneEmbeddedObjectJoinItsCompound) {
  const CompoundCase& c = GetParam();
  NxIndexCompoundMP* path = CompoundOf(c.components);
  NxQPlan* plan = nullptr;
  ASSERT_EQ(Chosen(c.write, plan), 0);
  NxCompoundElem* compound = FindCompound(plan->GetQTree());
  ASSERT_NE(compound, nullptr) << Shape(plan->GetQTree());
  EXPECT_EQ(compound->GetIdxMP(), path);
  // Both conditions bound the key: the compound searches both, and
  // nothing is left beside it to filter.
  EXPECT_EQ(compound->GetNumComponents(), 2u) << Canon(plan->GetQTree());
  EXPECT_EQ(plan->GetMainTask()->GetNumValidNodes(), 1);
}

// The three cases have the same conditions and differ only in the count relation of the sub-query:
// none, at least one and exactly one. Each name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, EmbeddedCompoundTest,
    ::testing::Values(
        CompoundCase{"AgeAndPointXWithoutCount", {"age", "x"}, All({HolderAge(2), PairSub(PairCond(0, 1), 1, 0)})},
        CompoundCase{"AgeAndPointXAtLeastOne", {"age", "x"},
                     All({HolderAge(2), PairSub(PairCond(0, 1), 1, NxCMP_GTE)})},
        CompoundCase{"AgeAndPointXExactlyOne", {"age", "x"},
                     All({HolderAge(2), PairSub(PairCond(0, 1), 1, NxCMP_EQ)})}),
    [](const ::testing::TestParamInfo<CompoundCase>& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace nxtest
