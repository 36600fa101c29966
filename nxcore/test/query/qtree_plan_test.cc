// Element planning over buckets of the in-memory index service: the
// estimates with and without an index, the plan nodes, full-text and sort
// members, the counts through inheritance lists, which nodes stay in use
// (Setup4Plan) and how node results combine (BuildQResult).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxadmprops.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxqlist.h"
#include "inc/nxquery.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/objlayout/index_query_support.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/plan_support.h"
#include "nxcore/test/query/qtree_world.h"

namespace nxtest {
namespace {

// Condition trees built from small queries are attached to query plans, and their estimates, plan
// nodes, return codes and result lists are checked. Tests of planning store object references in a
// local bucket, declare an index where they need one, then call Prepare and read the element.
// Tests of Setup4Plan and BuildQResult skip Prepare and hang hand-made nodes on the operands
// instead. An index must be declared before the Prepare that is meant to find it. Result lists are
// read back as the low parts of the object ids, in iterator order.
std::vector<u32> Lows(NxQPlanElem* e) {
  std::vector<u32> out;
  NxQPResultIter* it = e->GetQueryResultIter();
  NxQListEntry scratch;
  int err = 0;
  for (NxQListEntry* x = it->GetFirst(nullptr, scratch, err, 0); x != nullptr; x = it->GetNext(scratch, err)) {
    out.push_back(x->ref.oid.L);
  }
  return out;
}

// The query-tree schema over a test database whose buckets use the
// in-memory index service.
class PlanningTest : public QTreeTest {
 protected:
  // The inherited world is complete before this member initializer runs, so the bucket base can
  // take a pointer to its dictionary.
  PlanningTest() : base(&w.dict) {}
  // Plans go while the bucket base and the world still exist. The trees are locals of the test
  // body and are gone before this runs, so elements are destroyed before the plans whose nodes
  // they refer to.
  void TearDown() override {
    plans.clear();
    QTreeTest::TearDown();
  }

  // A failed lookup is reported but does not stop the test, and the cast gives null for a missing
  // bucket or one of another kind, so a caller can receive null.
  NxLocalBucket* BucketOf(NxMetaPersClass* cls) {
    NxBucket* found = nullptr;
    EXPECT_EQ(base.manager.GetBucket(cls->GetDescId(), found, 1), 0);
    return dynamic_cast<NxLocalBucket*>(found);
  }
  // The class's extent holds n objects.
  NxLocalBucket* Objects(NxMetaPersClass* cls, u32 n, u32 first = 1) {
    // Ids run from first to first + n - 1. A caller can extend an extent without storing an id
    // twice: with 50 objects present, n = 950 and first = 51 bring it to 1000.
    NxLocalBucket* b = BucketOf(cls);
    for (u32 i = first; i < first + n; ++i) {
      NxRef r = RefOf(cls->GetDescId(), i);
      EXPECT_EQ(b->StoreObjRef(nullptr, r, 0), 0);
    }
    return b;
  }
  // An index of the default service on an Owner member, logical id 1.
  NxIndexMP* Index(u16 member, char type, bool codeset = false) {
    base.admin.SetDBIdxDescList(new NxDBIdxDescList(4));
    for (const char* name : {"", "byMember"}) {
      auto* d = new NxDBIdxDescEntry();
      d->classNumber = kOwner.classNumber;
      d->indexName = name;
      d->state = NxDBIDXDESC_STATE_ACTIVE;
      EXPECT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
    }
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = "byMember";
    entry->serviceName = DEFINDEXNAME;
    if (codeset) entry->SetUseCodeset();
    // The member number is used directly as a position in the class's member set, without a range
    // check, so it has to be one of Owner's own members.
    auto* m = static_cast<NxMember*>(w.owner->GetMemberSet().nts_Element(member));
    auto* path = new NxIndexTypeMP(m, static_cast<u8>(type));
    path->classHandle = w.owner->GetHandle();
    path->logicalIndexId = 1;
    path->schemaEntry = entry.get();
    // The path keeps only a raw pointer to the schema entry, so the fixture owns it. Growth of the
    // vector moves the unique_ptr but not the entry, and the pointer stays valid.
    entries.push_back(std::move(entry));
    EXPECT_EQ(w.owner->AppendDefIdxParm(path), 0);
    return path;
  }
  // The fixture owns the plan and the caller gets a plain pointer, valid until TearDown. Each call
  // makes a fresh plan whose node and task counts owe nothing to earlier ones. Tests that never
  // call Prepare pass a null bucket.
  NxQPlan* Plan(NxLocalBucket* bucket) {
    NxClassId owner = kOwner;
    plans.emplace_back(new NxQPlan(owner, bucket));
    return plans.back().get();
  }
  // A node of the element in the task, with a result set over lows
  // (none: the node has not run).
  NxQPNode* NodeOf(NxQTElem* e, NxQPTask* task, const std::vector<u32>* lows = nullptr,
                   int compare = NxQL_CMP_REF) {
    auto* node = new NxQPNode(task, e, nullptr, nullptr);
    node->SetNumber(task->GetPlan()->NextElemNumber());
    task->Append(node, nullptr);
    // The link from element to node is what lets an operator find its operands' nodes. Without it
    // an operand counts as not indexed, which is how the tests model a side without an index.
    e->SetPlanElem(node, 0);
    if (lows != nullptr) {
      // The compare argument states the order the list claims to have. The default lets two lists
      // merge; NxQL_CMP_NONE makes BuildQResult refuse them.
      node->SetQueryResult(new NxQPResultSet(node, ListOf(*lows, 1, compare), 0), 0);
      node->SetResultState(3);
    }
    return node;
  }

  BucketBase base;
  std::vector<std::unique_ptr<NxIdxEntry>> entries;
  std::vector<std::unique_ptr<NxQPlan>> plans;
};

// ---- Estimates ---------------------------------------------------------------------------

TEST_F(PlanningTest, WithoutAnIndexTheEstimateComesFromTheExtent) {
  // Equality is estimated at one percent of the extent, so 1000 objects give 10 and 50 give 0.5.
  // Unequal takes all but one, 999 of 1000, but a single object still gives 1 and not 0. Range
  // conditions count the whole extent.
  struct Case {
    u32 objects;
    u16 relation;
    float want;
  } cases[] = {
      {1000, NxCMP_EQ, 10},
      {1000, NxCMP_NEQ, 999},
      {1000, NxCMP_LT, 1000},
      {1000, NxCMP_GTE, 1000},
      {50, NxCMP_EQ, 0.5f},
      {1, NxCMP_NEQ, 1},
  };
  u32 stored = 0;
  // The cases share one bucket, so each pass adjusts the extent to its own size. Going from 1000
  // to 50 deletes ids 1000 down to 51; the post-decrement uses the highest id still stored and
  // then drops it from the count.
  for (const Case& c : cases) {
    NxLocalBucket* bucket = BucketOf(w.owner);
    if (c.objects > stored) Objects(w.owner, c.objects - stored, stored + 1);
    while (stored > c.objects) {
      NxRef r = RefOf(kOwner, stored--);
      ASSERT_EQ(bucket->DeleteObjRef(nullptr, r), 0);
    }
    stored = c.objects;
    Built b = BuildOf([&](NxQuery& q) { Int(q, kAge, 5, c.relation); });
    ASSERT_EQ(b.rc, 0);
    NxQPlan* plan = Plan(bucket);
    EXPECT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(b.tree->GetOptVal(), c.want) << c.objects << " " << c.relation;
    EXPECT_EQ(b.tree->GetPlanElem(), nullptr);
    EXPECT_FALSE(b.tree->HasAttr(NxQTA_INDEXED));
    // Without a task the same estimate, and nothing planned.
    Built again = BuildOf([&](NxQuery& q) { Int(q, kAge, 5, c.relation); });
    EXPECT_EQ(again.tree->Prepare(&base, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(again.tree->GetOptVal(), c.want);
  }
}

TEST_F(PlanningTest, WithAnIndexTheServiceEstimatesAndANodeIsPlanned) {
  NxIndexMP* path = Index(kAge, NxINT_T);
  NxLocalBucket* bucket = Objects(w.owner, 1000);
  NxQPlan* plan = Plan(bucket);
  Built b = BuildOf([](NxQuery& q) { Int(q, kAge, 5); });
  ASSERT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(base.admin.service.evaluations, 1);
  EXPECT_FLOAT_EQ(b.tree->GetOptVal(), 0) << "the empty index's estimate, not the extent's 10";
  EXPECT_TRUE(b.tree->HasAttr(NxQTA_INDEXED));
  EXPECT_EQ(b.tree->cast2NxMemberElem()->GetIdxMP(), path);
  NxQPNode* node = b.tree->GetPlanElem() != nullptr ? b.tree->GetPlanElem()->cast2NxQPNode() : nullptr;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetNumber(), 2) << "numbered after the main task";
  EXPECT_EQ(node->GetUp(), plan->GetMainTask());
  EXPECT_EQ(node->GetBucket(), bucket);
  EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 1);

  // Prepared again, the element keeps its one node.
  ASSERT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 1);

  // An unequal condition never takes an index path.
  Built neq = BuildOf([](NxQuery& q) { Int(q, kAge, 5, NxCMP_NEQ); });
  ASSERT_EQ(neq.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(neq.tree->cast2NxMemberElem()->GetIdxMP(), nullptr);
  EXPECT_EQ(neq.tree->GetPlanElem(), nullptr);
  EXPECT_FLOAT_EQ(neq.tree->GetOptVal(), 999);
  // Three Prepare calls, two evaluations: the repeated call on the first element asks the service
  // again although it reuses the node, while the unequal condition has no path to evaluate.
  EXPECT_EQ(base.admin.service.evaluations, 2);
}

TEST_F(PlanningTest, FullTextNeedsItsIndex) {
  NxLocalBucket* bucket = Objects(w.owner, 3);
  NxQPlan* plan = Plan(bucket);
  // A fatal assertion inside a lambda returns from the lambda only, so the test body goes on after
  // a failed PutArgument.
  const auto words = [](NxQuery& q) { ASSERT_EQ(q.PutArgument(kOwner, kName, NxString("word"), nullptr), 0); };
  Built b = BuildOf(words);
  ASSERT_NE(b.tree->cast2NxFullTextElem(), nullptr);
  // There is no index here either, yet the answer is ERR_NX_ILLEGAL_USE. A third argument of 1 is
  // refused for this element whatever indexes exist, and only with 0 does the missing index show.
  EXPECT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 1, nullptr, nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), ERR_NX_NO_INDEX);
  // A plain index on the member is no full-text index either.
  (void)Index(kName, NxSTRING_T);
  Built again = BuildOf(words);
  EXPECT_EQ(again.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), ERR_NX_NO_INDEX);
  // Counted after all three refusals, so an error return from Prepare must not leave a node in the
  // main task.
  EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 0);
}

TEST_F(PlanningTest, ASortMemberOverACodeSetIndexWidensItsLengths) {
  (void)Index(kName, NxSTRING_T, true);
  NxLocalBucket* bucket = Objects(w.owner, 3);
  NxQPlan* plan = Plan(bucket);
  Built b = BuildOf([](NxQuery& q) { Sort(q, kName, 10, 20, 0, NxSTRING_T); });
  NxSortElem* s = b.tree->cast2NxSortElem();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
  // L: the stored length of an empty string in the sort's key form.
  NxTypeMgr* types = s->GetTypeMgr();
  void* empty = types->Create(NxSTRING_T, 1);
  const i16 l = static_cast<i16>(types->DiskLenGet(NxSTRING_T, empty, 0x81, 1));
  (void)types->Delete(NxSTRING_T, empty, 1);
  // Each declared length is doubled and the length of the empty key added: 10 becomes l + 20 and
  // 20 becomes l + 40. Computing l through the type manager keeps the test free of a fixed key
  // layout.
  EXPECT_EQ(s->GetFirstLength(), l + 20);
  EXPECT_EQ(s->GetSecondLength(), l + 40);
  EXPECT_TRUE(s->HasAttr(NxQTA_CODESET_OR_CANDIDATES));
  EXPECT_NE(s->GetIdxMP(), nullptr);
  EXPECT_NE(s->GetPlanElem(), nullptr);
}

TEST_F(PlanningTest, ACompletedCompoundIsNotPreparedAgain) {
  NxLocalBucket* bucket = Objects(w.owner, 1000);
  for (bool completed : {true, false}) {
    NxQPlan* plan = Plan(bucket);
    NxCompoundElem compound;
    Built part = BuildOf([](NxQuery& q) { Int(q, kAge, 5); });
    // Releasing the element keeps the built tree from deleting a component that the compound
    // refers to from here on.
    NxQTElem* component = part.tree.release();
    // An equality over 1000 objects would be estimated at 10, so a 77 that survives proves that
    // Prepare did not reach the component. In that case the compound's own estimate stays 0 as
    // well.
    component->SetOptVal(77);
    ASSERT_EQ(compound.Insert(component), 0);
    compound.SetAttr(completed ? 1 : 0, NxQTA_COMPOUND_COMPLETE);
    EXPECT_EQ(compound.Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(component->GetOptVal(), completed ? 77 : 10);
    EXPECT_FLOAT_EQ(compound.GetOptVal(), completed ? 0 : 10);
  }
}

TEST_F(PlanningTest, OperatorsCombineTheirOperandsEstimates) {
  NxLocalBucket* bucket = Objects(w.owner, 1000);
  // The operands are estimated at 1000 for the less-than and 10 for the equality. AND takes 10, OR
  // adds three quarters of the 10 to the 1000 and gives 1007.5, and XOR adds both in full.
  struct Case {
    u8 op;
    float want;
  } cases[] = {
      {NxAND, 10},  // the smaller operand leads
      {NxOR, 1000 + 0.75f * 10},
      {NxXOR, 1010},
  };
  for (const Case& c : cases) {
    NxQPlan* plan = Plan(bucket);
    Built b = BuildOf([&](NxQuery& q) {
      Op(q, c.op);
      Int(q, kAge, 5, NxCMP_LT);
      Int(q, kAge, 6);
    });
    ASSERT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(b.tree->GetOptVal(), c.want) << int(c.op);
  }
  // An element that is true for every object narrows nothing, so its estimate is the size of the
  // extent.
  NxTrueElem all;
  EXPECT_EQ(all.Prepare(&base, Plan(bucket)->GetMainTask(), 0, nullptr, nullptr), 0);
  EXPECT_FLOAT_EQ(all.GetOptVal(), 1000);
}

TEST_F(PlanningTest, ASubQueryOverReferencesGetsATaskOfItsClass) {
  const auto subQuery = [](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    Int(*sub, 0, 7, NxCMP_EQ, kTarget);
    ASSERT_EQ(q.PutSubQuery(kOwner, kRef, sub, 1, 0, &kTarget), 0);
  };
  base.admin.SetProperties(NxADM_DBPROPS_MERGE_IXFILES);  // an extent per class
  NxLocalBucket* owners = Objects(w.owner, 20);
  (void)Objects(w.target, 5, 100);
  {
    // Without any index of the class the sub-tree runs without a task.
    NxQPlan* plan = Plan(owners);
    Built b = BuildOf(subQuery);
    ASSERT_NE(b.tree->cast2NxSubClassElem(), nullptr);
    ASSERT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(plan->GetTaskCount(), 1);
    EXPECT_EQ(b.tree->cast2NxSubClassElem()->GetSubTaskLink(), nullptr);
    // Ten for each of the 20 owners gives 200. The second half expects the same figure, so neither
    // the index on another member nor the disabled task changes the estimate.
    EXPECT_FLOAT_EQ(b.tree->GetOptVal(), 20 * 10);
  }
  // With indexes, but none on the reference: a task of Target below the
  // main task, disabled since no index answers the reference.
  (void)Index(kAge, NxINT_T);
  NxQPlan* plan = Plan(owners);
  Built b = BuildOf(subQuery);
  NxSubClassElem* sub = b.tree->cast2NxSubClassElem();
  ASSERT_EQ(sub->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
  ASSERT_EQ(plan->GetTaskCount(), 2);
  // The sub-task stands before the main task in the plan's order although it was created later and
  // has the higher number.
  NxQPTask* task = plan->GetFirst(0);
  ASSERT_NE(task, plan->GetMainTask());
  EXPECT_EQ(sub->GetSubTaskLink(), task);
  // Equality of the class ids is tested through their inequality operator, so 0 means the same
  // class.
  EXPECT_EQ((task->GetClassId() != kTarget), 0);
  EXPECT_EQ(task->GetCondition(), sub->GetSubTree());
  EXPECT_EQ(task->GetUp(), plan->GetMainTask());
  EXPECT_EQ(plan->GetMainTask()->GetDown(), task);
  EXPECT_EQ(task->GetParentTask(), plan->GetMainTask());
  EXPECT_EQ(task->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(task->GetNumber(), 2);
  EXPECT_EQ(sub->GetPlanElem(), nullptr);
  EXPECT_FLOAT_EQ(sub->GetOptVal(), 20 * 10);
  // Prepared again, the element keeps its task.
  ASSERT_EQ(sub->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(plan->GetTaskCount(), 2);
}

// ---- Counts through inheritance lists ------------------------------------------------

TEST_F(PlanningTest, AnExtentCountedThroughItsBasesTakesTheFirstThatAnswers) {
  base.admin.SetProperties(NxADM_DBPROPS_MERGE_IXFILES);  // an extent per class
  (void)Objects(w.target, 3);
  NxLocalBucket* special = Objects(w.special, 1, 100);
  // This flag bit sends the extent count to the base classes. It is set for all the table cases
  // and cleared at the end, where the same call no longer returns Target's 3.
  w.special->SetClassFlags(static_cast<u16>(w.special->GetClassFlags() | 0x4));
  NxInheritCSetIndirect& bases = w.special->GetInheritSet();
  ASSERT_EQ(bases.GetNum(), 1u);
  // The handle has to be fetched now, because setBases removes the original inheritance entry and
  // the entries it makes for Target need the handle again.
  NxMetaTypeHandle* targetHandle = bases.nts_Element(0)->GetHandle();
  ASSERT_NE(targetHandle, nullptr);
  // The inheritance list in order: entries of (class, mark).
  const auto setBases = [&](const std::vector<std::pair<u16, u32>>& list) {
    while (bases.GetNum() != 0) ASSERT_EQ(w.special->RemoveInherit(bases.nts_Element(0)), 0);
    for (const auto& [number, mark] : list) {
      auto* entry = new NxInherit();
      entry->SetLinkOdReg(NxClassId(number, 0));
      if (number == kTarget.classNumber) entry->SetHandle(targetHandle);
      entry->SetAttr(mark);
      ASSERT_EQ(w.special->AppendInherit(entry), 0);
    }
  };
  struct Case {
    const char* what;
    std::vector<std::pair<u16, u32>> bases;
    u32 want;
    int result;
  } cases[] = {
      {"the base answers", {{kTarget.classNumber, 0}}, 3, 0},
      {"a marked base is passed over", {{kTarget.classNumber, 0x1}}, 1, ERR_NX_NO_INDEX},
      {"a class without description is passed over", {{555, 0}, {kTarget.classNumber, 0}}, 3, 0},
      {"nothing left to count", {{555, 0}}, 1, ERR_NX_NO_INDEX},
      {"a class without bucket is passed over", {{kPoint.classNumber, 0}}, 1, ERR_NX_NO_INDEX},
  };
  for (const Case& c : cases) {
    setBases(c.bases);
    NxTypeElem probe;
    // Starting from a value that no case expects shows that the call writes the result itself,
    // also when it succeeds with 0.
    int result = 7;
    // The bases are tried in list order. For 555 followed by Target, the first has no description
    // and is skipped, and Target gives 3. When no base can answer, the count is 1 and the result
    // ERR_NX_NO_INDEX.
    EXPECT_EQ(probe._GetNum(special, -2, result), c.want) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(probe.GetNum(special, 0), 1u) << "only the extent goes through the bases";
  }
  setBases({{kTarget.classNumber, 0}});
  w.special->SetClassFlags(static_cast<u16>(w.special->GetClassFlags() & ~0x4));
  EXPECT_EQ(NxTypeElem().GetNum(special, -2), 1u);
}

// ---- Setup4Plan ---------------------------------------------------------------------------

TEST_F(PlanningTest, OperatorsDecideWhichIndexNodesStay) {
  // The answer 1 means the index nodes cannot carry the condition and a scan is needed. OR and XOR
  // need an index on both sides, since one list misses objects that match only the other. NXOR
  // also accepts objects found in neither list, so even two indexes do not help. AND can work from
  // one side, and only then sets bit 0 of the flags.
  struct Case {
    const char* what;
    u8 op;
    bool rightIndexed;
    int answer;
    u16 left;   // interest of the left node afterwards
    u16 right;  // of the right node, when it has one
    u32 flagBit;
  } cases[] = {
      {"AND, one side indexed", NxAND, false, 0, 5, 0, 1},
      {"OR, one side indexed", NxOR, false, 1, 1, 0, 0},
      {"XOR, one side indexed", NxXOR, false, 1, 1, 0, 0},
      {"NXOR, one side indexed", NxNXOR, false, 1, 1, 0, 0},
      {"AND, both indexed", NxAND, true, 0, 5, 5, 0},
      {"OR, both indexed", NxOR, true, 0, 6, 6, 0},
      {"XOR, both indexed", NxXOR, true, 0, 6, 6, 0},
      {"NXOR, both indexed", NxNXOR, true, 1, 1, 1, 0},
  };
  NxQPlan* plan = Plan(nullptr);
  for (const Case& c : cases) {
    Built b = BuildOf([&](NxQuery& q) {
      Op(q, c.op);
      Int(q, kAge, 5);
      Int(q, kAge, 6);
    });
    NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
    ASSERT_NE(op, nullptr) << c.what;
    NxQPNode* l = NodeOf(op->GetLeft(), plan->GetMainTask());
    NxQPNode* r = c.rightIndexed ? NodeOf(op->GetRight(), plan->GetMainTask()) : nullptr;
    // Cleared for every case, so the bit tested below comes from this call and not from an earlier
    // operator.
    u32 flags = 0;
    EXPECT_EQ(op->Setup4Plan(flags, 0), c.answer) << c.what;
    EXPECT_EQ(l->GetInterrest(), c.left) << c.what;
    if (r != nullptr) {
      EXPECT_EQ(r->GetInterrest(), c.right) << c.what;
    }
    EXPECT_EQ(flags & 1, c.flagBit) << c.what;
  }
}

TEST_F(PlanningTest, AnAndThatNeedsAScanMakesTheEnclosingOrScan) {
  NxQPlan* plan = Plan(nullptr);
  // OR(AND(a, b), c) with a and c indexed, b not.
  Built b = BuildOf([](NxQuery& q) {
    // Operators precede their operands: OR takes the AND as its left operand, the AND takes the
    // conditions on 5 and 6, and 7 is left as the right operand of OR.
    Op(q, NxOR);
    Op(q, NxAND);
    Int(q, kAge, 5);
    Int(q, kAge, 6);
    Int(q, kAge, 7);
  });
  NxBoolOpElem* orOp = b.tree->cast2NxBoolOpElem();
  ASSERT_NE(orOp, nullptr);
  NxBoolOpElem* andOp = orOp->GetLeft()->cast2NxBoolOpElem();
  ASSERT_NE(andOp, nullptr);
  NxQPNode* a = NodeOf(andOp->GetLeft(), plan->GetMainTask());
  NxQPNode* c = NodeOf(orOp->GetRight(), plan->GetMainTask());
  EXPECT_EQ(b.tree->Setup4Plan(), 1);
  // On its own, an AND with one indexed side would keep this node. Below the OR it is given up,
  // and so is the node of c, which alone could not answer the OR.
  EXPECT_EQ(a->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(c->GetInterrest(), NxQPE_DISABLED);

  // A full-text node is never left out: asked to step aside, it delivers
  // in reference order.
  NxFullTextElem words;
  auto* node = new NxQPNode(plan->GetMainTask(), &words, nullptr, nullptr);
  plan->GetMainTask()->Append(node, nullptr);
  words.SetPlanElem(node, 0);
  u32 flags = 0;
  EXPECT_EQ(words.Setup4Plan(flags, 1), 0);
  EXPECT_TRUE(node->HasFlag(NxQPE_ORDERED_BY_REF));
  EXPECT_EQ(node->GetInterrest(), NxQPE_NEW);
}

// ---- BuildQResult -------------------------------------------------------------------------

TEST_F(PlanningTest, TwoIndexResultsMergeIntoOneNodeOfTheOperator) {
  struct Case {
    u8 op;
    int rc;
    std::vector<u32> merged;
  } cases[] = {
      {NxAND, 0, {2, 3}},
      {NxOR, 0, {1, 2, 3, 4}},
      {NxXOR, 0, {1, 4}},
      // These lists do not merge: the task compares in full.
      {NxNXOR, WRN_NX_UNCOMPARED, {}},
  };
  const std::vector<u32> left = {1, 2, 3};
  const std::vector<u32> right = {2, 3, 4};
  for (const Case& c : cases) {
    // A plan per case keeps the node counts below exact: two operand nodes to begin with, and a
    // third only when the operator makes its own.
    NxQPlan* plan = Plan(nullptr);
    Built b = BuildOf([&](NxQuery& q) {
      Op(q, c.op);
      Int(q, kAge, 5);
      Int(q, kAge, 6);
    });
    NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
    ASSERT_NE(op, nullptr);
    (void)NodeOf(op->GetLeft(), plan->GetMainTask(), &left);
    (void)NodeOf(op->GetRight(), plan->GetMainTask(), &right);
    NxQPNode* node = nullptr;
    EXPECT_EQ(op->BuildQResult(0, node), c.rc) << int(c.op);
    if (c.rc != 0) {
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(op->GetPlanElem(), nullptr);
      EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 2);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(op->GetPlanElem(), node);
    EXPECT_TRUE(op->HasAttr(NxQTA_OWNS_PLAN));
    EXPECT_EQ(node->GetUp(), plan->GetMainTask());
    // Order and repetitions count in this comparison. OR must deliver 2 and 3 once each although
    // both lists hold them, and in ascending order with 1 and 4.
    EXPECT_EQ(Lows(node), c.merged) << int(c.op);
    // Asked again, the operator delivers the node it made.
    NxQPNode* again = nullptr;
    EXPECT_EQ(op->BuildQResult(0, again), 0);
    EXPECT_EQ(again, node);
    // Two operands plus one merged node. A fourth would mean that the second call had merged again
    // instead of returning the stored node.
    EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 3);
    // The operator's node goes with the operator; the operands' stay.
    b.tree.reset();
    EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 2);
  }
}

TEST_F(PlanningTest, AFailedMergeLeavesNoNodeBehind) {
  NxQPlan* plan = Plan(nullptr);
  Built b = BuildOf([](NxQuery& q) {
    Op(q, NxAND);
    Int(q, kAge, 5);
    Int(q, kAge, 6);
  });
  NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
  // Both operands get the same two ids, which an AND could merge without trouble, so the refusal
  // comes from the missing order and not from the contents.
  const std::vector<u32> lows = {1, 2};
  // Lists without an order cannot be merged.
  (void)NodeOf(op->GetLeft(), plan->GetMainTask(), &lows, NxQL_CMP_NONE);
  (void)NodeOf(op->GetRight(), plan->GetMainTask(), &lows, NxQL_CMP_NONE);
  NxQPNode* node = nullptr;
  EXPECT_EQ(op->BuildQResult(0, node), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(op->GetPlanElem(), nullptr);
  // With no node made there is nothing for the operator to own, so the ownership mark has to stay
  // clear along with the plan element.
  EXPECT_FALSE(op->HasAttr(NxQTA_OWNS_PLAN));
  EXPECT_EQ(plan->GetMainTask()->GetNodeCount(), 2);
}

TEST_F(PlanningTest, PartialResultsLeaveTheRestToComparison) {
  const std::vector<u32> lows = {1, 2};
  for (u16 mode : {0, 1}) {
    // OR with one side indexed: the other side gets a node of its own.
    NxQPlan* plan = Plan(nullptr);
    Built b = BuildOf([](NxQuery& q) {
      Op(q, NxOR);
      Int(q, kAge, 5);
      Int(q, kAge, 6);
    });
    NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
    (void)NodeOf(op->GetLeft(), plan->GetMainTask(), &lows);
    NxQPNode* node = nullptr;
    // Mode decides what happens to the side without an index. With 0 the operator only reports
    // that comparison is still needed; with 1 it adds a node for that side, because the ids 1 and
    // 2 from the left say nothing about objects that match only the right condition.
    const int rc = op->BuildQResult(mode, node);
    if (mode == 0) {
      EXPECT_EQ(rc, WRN_NX_UNCOMPARED);
      EXPECT_EQ(op->GetRight()->GetPlanElem(), nullptr);
      // The AND part below therefore runs for mode 1 only.
      continue;
    }
    EXPECT_EQ(rc, WRN_NX_ADD_SEQUENTIAL);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(op->GetRight()->GetPlanElem(), node);
    EXPECT_EQ(node->GetCondition(), op->GetRight());
    EXPECT_EQ(node->GetUp(), plan->GetMainTask());

    // AND with one side indexed: that side's node, the rest compared.
    Built a = BuildOf([](NxQuery& q) {
      Op(q, NxAND);
      Int(q, kAge, 5);
      Int(q, kAge, 6);
    });
    NxBoolOpElem* andOp = a.tree->cast2NxBoolOpElem();
    // The indexed side is the right one here, while the OR above had its index on the left.
    NxQPNode* indexed = NodeOf(andOp->GetRight(), plan->GetMainTask(), &lows);
    NxQPNode* delivered = nullptr;
    // An object missing from the indexed list cannot satisfy the AND, so this node already covers
    // every candidate. No sequential node is needed even in mode 1, and the left condition is
    // compared on what the node delivers.
    EXPECT_EQ(andOp->BuildQResult(mode, delivered), WRN_NX_UNCOMPARED);
    EXPECT_EQ(delivered, indexed);
  }
}

TEST_F(PlanningTest, ASubQueryThatFoundNothingMakesTheAndFalse) {
  NxQPlan* plan = Plan(nullptr);
  Built b = BuildOf([](NxQuery& q) {
    Op(q, NxAND);
    Int(q, kAge, 5);
    auto* sub = new NxQuery(NxPREFIX);
    Int(*sub, 0, 7, NxCMP_EQ, kTarget);
    ASSERT_EQ(q.PutSubQuery(kOwner, kRef, sub, 1, 0, &kTarget), 0);
  });
  NxBoolOpElem* op = b.tree->cast2NxBoolOpElem();
  ASSERT_NE(op, nullptr);
  // Neither side is assumed to hold the sub-query: the cast finds it, and the plain member
  // condition is the other operand.
  NxQTElem* member = op->GetLeft()->cast2NxSubClassElem() != nullptr ? op->GetRight() : op->GetLeft();
  NxSubClassElem* sub = (member == op->GetLeft() ? op->GetRight() : op->GetLeft())->cast2NxSubClassElem();
  ASSERT_NE(sub, nullptr);
  const std::vector<u32> lows = {1, 2};
  (void)NodeOf(member, plan->GetMainTask(), &lows);
  NxClassId target = kTarget;
  auto* task = new NxQPTask(plan, target, sub->GetSubTree(), nullptr, nullptr, 0, nullptr, nullptr);
  plan->Insert(task);
  // An empty result set is not the same as none: it says the task has run and found nothing. The
  // task is made and linked by hand because Prepare, which would create it, is not called here.
  task->SetQueryResult(new NxQPResultSet(task, ListOf({}), 0), 0);
  sub->SetSubTask(task);
  NxQPNode* node = nullptr;
  // Ids 1 and 2 on the member side cannot rescue an AND whose other side is empty, so the operator
  // reports false instead of a list.
  EXPECT_EQ(op->BuildQResult(1, node), WRN_NX_FALSE);
  EXPECT_TRUE(op->HasAttr(NxQTA_RESULT_BUILT));
  EXPECT_TRUE(sub->HasAttr(NxQTA_RESULT_BUILT));
}

// ---- Index trees ----------------------------------------------------------------------------

TEST_F(PlanningTest, IndexedConditionsCollectTheirRangesByOperator) {
  (void)Index(kAge, NxINT_T);
  NxLocalBucket* bucket = Objects(w.owner, 10);
  struct Case {
    u8 op;
    int rc;
    u32 ranges;
  } cases[] = {
      {NxAND, 0, 1},                  // both ends of one range
      {NxOR, WRN_NX_CUT_CYCLE, 2},    // two ranges
  };
  for (const Case& c : cases) {
    NxQPlan* plan = Plan(bucket);
    Built b = BuildOf([&](NxQuery& q) {
      Op(q, c.op);
      Int(q, kAge, 3, NxCMP_GT);
      Int(q, kAge, 9, NxCMP_LT);
    });
    // Prepare has to come first, since it gives each condition the index path from which
    // GetIdxTrees takes its range.
    ASSERT_EQ(b.tree->Prepare(&base, plan->GetMainTask(), 0, nullptr, nullptr), 0);
    ASSERT_TRUE(b.tree->HasAttr(NxQTA_INDEXED));
    NxIdxTrees trees(QueryTypes(), &base.manager);
    EXPECT_EQ(b.tree->GetIdxTrees(0, &trees, 0), c.rc) << int(c.op);
    ASSERT_EQ(trees.GetNum(), 1u);
    EXPECT_EQ(trees.GetIndexInUse(), 1);
    // Both conditions use the same index and so share one tree. Above 3 AND below 9 closes into a
    // single range between them; with OR, below 9 and above 3 stay two ranges, even though a value
    // such as 5 lies in both.
    EXPECT_EQ(trees.Get(0, 0)->GetNumRanges(), c.ranges) << int(c.op);
  }
  // A condition without its index adds nothing.
  Built plain = BuildOf([](NxQuery& q) { Int(q, kAge, 5); });
  NxIdxTrees none(QueryTypes(), &base.manager);
  // The index on this member exists, but the element was never prepared and so has no path. The
  // call still succeeds and leaves the collection empty.
  EXPECT_EQ(plain.tree->GetIdxTrees(0, &none, 0), 0);
  EXPECT_EQ(none.GetNum(), 0u);
}

}  // namespace
}  // namespace nxtest
