// Query plans: interest and flags of plan elements, the plan's and tasks'
// lists, totals, result sets and their iterators, task execution with the
// cost rules, cycles and dependent tasks, and the printed plan.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/fresh_process.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/plan_support.h"
#include "nxcore/test/query/rule_switches.h"

namespace nxtest {
namespace {

// A plan over class 110 with a main task; nodes and tasks are added by
// the tests, conditions are plain member conditions owned here.
class PlanTest : public LocalBucketTest {
 protected:
  // cls is declared ahead of plan, so it is already initialized when the plan is built from it.
  // The plan makes its main task itself; main is only a borrowed pointer to it.
  PlanTest() : plan(cls, nullptr) { main = plan.GetMainTask(); }

  // The vector may move its unique_ptr entries as it grows, but the conditions themselves stay
  // put, so the raw pointers handed out remain valid until the fixture goes. The estimate is the
  // value the cost rules and CompareEval work with.
  NxTypeElem* Cond(float estimate = 1) {
    conds.emplace_back(new NxTypeElem());
    conds.back()->SetOptVal(estimate);
    return conds.back().get();
  }
  // Builds a node the way most tests need it: numbered from the plan's counter, linked with its
  // condition in both directions and put last in the task. A null condition is replaced by a new
  // one, so a test that wants a node without a condition has to construct NxQPNode directly.
  NxQPNode* Node(NxQPTask* task, NxQTElem* condition = nullptr, NxLocalBucket* bucket = nullptr) {
    if (condition == nullptr) condition = Cond();
    auto* node = new NxQPNode(task, condition, bucket, nullptr);
    // A node does not number itself: one built directly, without this call, prints as QNode-0.
    node->SetNumber(plan.NextElemNumber());
    condition->SetPlanElem(node, 0);
    task->Append(node, nullptr);
    return node;
  }
  // Makes a sub-task: no result list and 0 as the sixth argument, where tests that need a main
  // task pass 1. The constructor draws the number from the plan's counter, and Insert puts the
  // task at the front of the plan's list.
  NxQPTask* Task(NxQTElem* condition = nullptr, NxLocalBucket* bucket = nullptr) {
    auto* task = new NxQPTask(&plan, cls, condition, bucket, nullptr, 0, nullptr, nullptr);
    plan.Insert(task);
    return task;
  }
  // Gives the element a result set over those references.
  static void Found(NxQPlanElem* e, const std::vector<u32>& lows) {
    // The 0 given to the result set hands the list over to it; a set built with 1 there leaves its
    // list alone when it is destroyed. Each entry of lows becomes one result, so five values count
    // as five delivered objects.
    e->SetQueryResult(new NxQPResultSet(e, ListOf(lows), 0), 0);
  }
  // An AND of two new conditions, kept (with them) by the test.
  NxAndElem* And(float left, float right) {
    // The two operands hang on the operator alone and are not entered in conds; only the operator
    // goes into trees.
    auto* op = new TestAnd(new NxTypeElem(), new NxTypeElem());
    op->GetLeft()->SetOptVal(left);
    op->GetRight()->SetOptVal(right);
    trees.emplace_back(op);
    return op;
  }
  // Sets the operand pointers from inside a derived class and gives both operands their parent, so
  // that a walk up from either one reaches the AND.
  struct TestAnd : NxAndElem {
    TestAnd(NxQTElem* a, NxQTElem* b) {
      left = a;
      right = b;
      a->SetParent(this);
      b->SetParent(this);
    }
  };

  // The conditions outlive the plan that refers to them.
  NxClassId cls{110, 0};
  // Members are destroyed in reverse order of declaration. Moving plan above these two vectors
  // would delete the conditions first and leave the plan's nodes pointing at freed memory while
  // they are taken down.
  std::vector<std::unique_ptr<NxTypeElem>> conds;
  std::vector<std::unique_ptr<NxQTElem>> trees;
  NxQPlan plan;
  NxQPTask* main = nullptr;
  // Holds references, hence the element size. Tasks on a test's stack take its address, and they
  // are gone before the fixture's members are destroyed.
  NxLList results{static_cast<u16>(sizeof(NxRef)), 4, nullptr};
};

// ---- Interest and flags -------------------------------------------------------------

TEST_F(PlanTest, InterestChangesFollowTheirRules) {
  // Each row sets a starting interest, applies one change and compares. A fixed element (10)
  // resists Disable, DisableDeep and ShouldBe, yet Remove takes it to 0. ShouldBe lifts 2 and 5 to
  // 6 but does not revive an element that is disabled (1) or removed (0). The lambdas capture
  // nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* what;
    u16 start;
    void (*change)(NxQPlanElem*);
    u16 want;
  } cases[] = {
      {"Disable", 5, [](NxQPlanElem* e) { e->Disable(); }, 1},
      {"Disable fixed", 10, [](NxQPlanElem* e) { e->Disable(); }, 10},
      {"DisableDeep fixed", 10, [](NxQPlanElem* e) { e->DisableDeep(); }, 10},
      {"Remove", 5, [](NxQPlanElem* e) { e->Remove(); }, 0},
      {"Remove fixed", 10, [](NxQPlanElem* e) { e->Remove(); }, 0},
      {"ShouldBe in use", 5, [](NxQPlanElem* e) { e->ShouldBe(); }, 6},
      {"ShouldBe at 2", 2, [](NxQPlanElem* e) { e->ShouldBe(); }, 6},
      {"ShouldBe disabled", 1, [](NxQPlanElem* e) { e->ShouldBe(); }, 1},
      {"ShouldBe removed", 0, [](NxQPlanElem* e) { e->ShouldBe(); }, 0},
      {"ShouldBe fixed", 10, [](NxQPlanElem* e) { e->ShouldBe(); }, 10},
  };
  for (const Case& c : cases) {
    // The nodes of earlier rows stay in main. Disabling the only valid node would also disable an
    // ordinary task, but the main task is exempt, so the rows do not influence each other.
    NxQPNode* node = Node(main);
    node->SetInterrest(c.start);
    c.change(node);
    EXPECT_EQ(node->GetInterrest(), c.want) << c.what;
  }
}

TEST_F(PlanTest, DisablingClimbsUpAndDescendsUntilAFixedElement) {
  // A sub-task whose only node goes is disabled with it; so is the node
  // above the sub-task, and on up to its task unless that is the main one.
  NxQPTask* sub = Task();
  NxQPNode* upper = Node(main);
  NxQPNode* lower = Node(sub);
  // Both directions are needed: the climb after a Disable follows the up links, while DisableDeep
  // follows the down links.
  upper->SetDown(sub);
  sub->SetUp(upper);
  // With lower gone, sub has no valid node left and is disabled. That passes to upper through
  // sub's up link and then reaches main, where the climb ends.
  lower->Disable();
  EXPECT_EQ(sub->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(upper->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(main->GetInterrest(), NxQPE_NEW) << "the main task is never disabled for lack of nodes";

  // A task that keeps a node in use stays.
  NxQPTask* kept = Task();
  NxQPNode* first = Node(kept);
  (void)Node(kept);
  // One of two nodes is left in use, so the climb stops at once.
  first->Disable();
  EXPECT_EQ(kept->GetInterrest(), NxQPE_NEW);

  // Down the chain: node, task, node; a fixed element ends the walk.
  NxQPTask* t2 = Task();
  NxQPNode* n1 = Node(main);
  NxQPNode* n2 = Node(t2);
  NxQPTask* t3 = Task();
  NxQPNode* n3 = Node(t3);
  (void)Node(t2);  // t2 keeps a node in use
  // The chain is n1, t2, n2, t3, n3. Only down links are set here, so what happens to t2, n2 and
  // t3 comes from the descent.
  n1->SetDown(t2);
  t2->SetDown(n2);
  n2->SetDown(t3);
  t3->SetInterrest(NxQPE_FIXED);
  t3->SetDown(n3);
  // The walk disables n1, t2 and n2 and then meets the fixed t3. That n3 keeps its interest shows
  // the walk ends there and does not just step over the fixed element.
  n1->DisableDeep();
  EXPECT_EQ(n1->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(t2->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(n2->GetInterrest(), NxQPE_DISABLED);
  EXPECT_EQ(t3->GetInterrest(), NxQPE_FIXED);
  EXPECT_EQ(n3->GetInterrest(), NxQPE_NEW);
}

TEST_F(PlanTest, FilteringIsRefusedWhileSwitchedOff) {
  NxQPNode* node = Node(main);
  // A refusal leaves the flags as they were. BeSet does not depend on the switch and succeeds on
  // the same node.
  EXPECT_EQ(node->BeFilter(), ERR_NX_ILLEGAL_USE);
  EXPECT_FALSE(node->HasFlag(NxQPE_FILTER));
  EXPECT_EQ(node->BeSet(), 0);
  EXPECT_TRUE(node->HasFlag(NxQPE_SET));
}

TEST_F(PlanTest, FilteringIsRefusedForElementsThatMustDeliverSets) {
  // The switch is read once per process: each run starts fresh.
  EXPECT_EQ(InFreshProcess([this] {
              // The checks run in another process and report through one number: 0 for success,
              // the row for a wrong return value, 10 plus the row for a wrong flag, and 20 to 22
              // for the steps after the table.
              return WithConfig({{"", "queryTry2Filter", 1}}, [this] {
                // Only the first row may become a filter. Each of the others adds one obstacle: a
                // fixed interest, an order by reference, the set flag, or an index path that runs
                // through a collection.
                struct Case {
                  u16 interest;
                  u16 flags;
                  bool container;
                  int want;
                } cases[] = {
                    {5, 0, false, 0},
                    {10, 0, false, ERR_NX_ILLEGAL_USE},
                    {5, NxQPE_ORDERED_BY_REF, false, ERR_NX_ILLEGAL_USE},
                    {5, NxQPE_SET, false, ERR_NX_ILLEGAL_USE},
                    {5, 0, true, ERR_NX_ILLEGAL_USE},
                  };
                int row = 0;
                for (const Case& c : cases) {
                  ++row;
                  NxIndexTypeMP path(nullptr, NxINT_T);
                  if (c.container) path.flags |= NxIMP_COLLECTION;
                  // The node lives on the stack and is not appended to main, so no row leaves an
                  // entry in the task's list.
                  NxQPNode node(main, Cond(), nullptr, &path);
                  node.SetInterrest(c.interest);
                  node.SetFlags(c.flags);
                  if (node.BeFilter() != c.want) return row;
                  // The flag must agree with the return value: set on success and still clear
                  // after a refusal.
                  if ((c.want == 0) != node.HasFlag(NxQPE_FILTER)) return 10 + row;
                }
                // A filter can be taken back with ClrFilter. BeSet on a filter also succeeds and
                // swaps the flags, so a node does not end up as filter and set at once.
                NxQPNode node(main, Cond(), nullptr, nullptr);
                if (node.BeFilter() != 0 || node.ClrFilter() != 0 || node.HasFlag(NxQPE_FILTER)) return 20;
                if (node.BeFilter() != 0 || node.BeSet() != 0) return 21;
                if (node.HasFlag(NxQPE_FILTER) || !node.HasFlag(NxQPE_SET)) return 22;
                return 0;
              });
            }),
            0);
}

TEST_F(PlanTest, CompareEvalOrdersByTheOptimizersEstimate) {
  NxQPNode* small = Node(main, Cond(3));
  NxQPNode* large = Node(main, Cond(30));
  // Built directly because Node would supply a condition. Without one there is no estimate to
  // compare, and the answer is 0, the same as for a null argument.
  NxQPNode* none = new NxQPNode(main, nullptr, nullptr, nullptr);
  main->Append(none, nullptr);
  EXPECT_EQ(small->CompareEval(large), -1);
  EXPECT_EQ(large->CompareEval(small), 1);
  EXPECT_EQ(small->CompareEval(small), 0);
  EXPECT_EQ(small->CompareEval(none), 0);
  EXPECT_EQ(small->CompareEval(nullptr), 0);
}

// No plan may be made before the setting is read: a plain test.
TEST(PlanSettings, ThePlanReadsTheOrderByCompleteSettingOnce) {
  // An absent key behaves like 0. Q_Rule_IsEnabled answers with the rule's number rather than with
  // 1, so the expected value for an enabled rule 11 is 11.
  struct Case {
    int key;  // -1: absent
    i32 setting;
    short rule11;
  } cases[] = {{1, 1, 11}, {0, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    // The setting is kept for the life of the process, so a second row in the same process would
    // still see the value of the first. The exit code tells which check failed: 1 for the setting,
    // 2 for the rule, 3 for the sort mark.
    const int rc = InFreshProcess([&] {
      std::vector<std::tuple<std::string, std::string, int>> keys;
      if (c.key >= 0) keys.emplace_back("", "enableOrderByCompleteResultset", c.key);
      return WithConfig(keys, [&] {
        // Two plans are made so that the value is seen to hold for a later plan as well as for the
        // one that caused the read.
        NxQPlan first;
        NxQPlan second;
        if (first.GetOrderByComplete() != c.setting || second.GetOrderByComplete() != c.setting) return 1;
        if (Q_Rule_IsEnabled(11) != c.rule11) return 2;
        // Sort sub-trees are marked only with the setting.
        auto* sort = new NxSortElem();
        first.SetQTree(sort);
        first.MarkSortSubTrees();
        return sort->HasAttr(NxQTA_SORT_SUBTREE) == (c.setting != 0) ? 0 : 3;
      });
    });
    EXPECT_EQ(rc, 0) << c.key;
  }
}

TEST_F(PlanTest, SortDescriptorsAreMadeOnceForTheSortMembers) {
  // With a sort count of 0 there is nothing to allocate and the result is null. The count has to
  // be set before the descriptors are asked for.
  EXPECT_EQ(plan.GetSortDescs(), nullptr);
  plan.SetSortCount(2);
  NxQSortValueDesc* descs = plan.GetSortDescs();
  ASSERT_NE(descs, nullptr);
  // A second call returns the same array, so values written into the descriptors by one caller are
  // there for the next.
  EXPECT_EQ(plan.GetSortDescs(), descs);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(descs[i].compare, nullptr);
    EXPECT_EQ(descs[i].numberOfValueElements, 0);
    EXPECT_EQ(descs[i].order, 0u);
  }
  // The tree becomes the main task's condition.
  auto* tree = new NxTrueElem();
  plan.SetQTree(tree);
  EXPECT_EQ(main->GetCondition(), tree);
  EXPECT_EQ(plan.GetQTree(), tree);
}

// ---- Lists of tasks and nodes ------------------------------------------------------

TEST_F(PlanTest, TasksAndNodesAreNumberedFromOneCounterAndKeptInOrder) {
  NxQPNode* a = Node(main);
  NxQPTask* t = Task();
  NxQPNode* b = Node(main);
  EXPECT_EQ(main->GetNumber(), 1);
  EXPECT_EQ(a->GetNumber(), 2);
  EXPECT_EQ(t->GetNumber(), 3);
  EXPECT_EQ(b->GetNumber(), 4);
  EXPECT_EQ(plan.GetFirst(0), t) << "a new task goes to the front";
  // The main task is found by its role and not by its place: t now stands ahead of it in the list.
  EXPECT_EQ(plan.GetMainTask(), main);
  EXPECT_EQ(plan.GetTaskCount(), 2);

  // Insert in front of, append behind a node; the valid walks skip
  // nodes not in use.
  auto* c = new NxQPNode(main, Cond(), nullptr, nullptr);
  // The list grows from a, b to a, c, b here, and to a, d, c, b when d is appended behind a.
  main->Insert(c, b);
  auto* d = new NxQPNode(main, Cond(), nullptr, nullptr);
  main->Append(d, a);
  std::vector<NxQPNode*> order;
  // The argument 0 visits nodes whatever their interest, while 1 skips those not in use. GetNext
  // on the base class yields a plan element, which is converted to a node only after the null
  // check.
  for (NxQPNode* n = main->GetFirst(0); n != nullptr; n = static_cast<NxQPlanElem*>(n)->GetNext(0) != nullptr
                                                         ? static_cast<NxQPlanElem*>(n)->GetNext(0)->cast2NxQPNode()
                                                         : nullptr) {
    order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<NxQPNode*>{a, d, c, b}));
  EXPECT_EQ(c->GetUp(), main);
  EXPECT_EQ(main->GetNodeCount(), 4);
  a->Disable();
  b->Remove();
  // With a disabled and b removed, the valid part of a, d, c, b is d, c.
  EXPECT_EQ(main->GetFirst(1), d);
  EXPECT_EQ(main->GetLast(1), c);
  EXPECT_EQ(main->GetNumValidNodes(), 2);
  // Remove only lowers the interest and leaves the node in the list, so b is still counted.
  // RemoveItem really unlinks the node, and after it the caller has to delete the node.
  EXPECT_EQ(main->RemoveItem(d), 0);
  delete d;
  EXPECT_EQ(main->GetNodeCount(), 3);
  t->Disable();
  // t is at the front but disabled, so the valid walk passes on to main.
  EXPECT_EQ(plan.GetFirst(1), main);
  EXPECT_EQ(plan.GetNumValidTasks(), 1);
}

TEST_F(PlanTest, TotalsCountSectionsIndexSizesAndTheReferenceOrder) {
  // Three references are stored in the bucket, which makes the extent that the plan without nodes
  // has to report a total of 3.
  NxMetaPersClass* owner = Class("Owner", 110);
  NxLocalBucket* bucket = Bucket(owner);
  for (u32 i = 1; i <= 3; ++i) {
    NxRef r = Ref(owner, i);
    ASSERT_EQ(bucket->StoreObjRef(nullptr, r, 0), 0);
  }
  NxQPlan counted(cls, bucket);
  // total and refOrder start at values that are not expected back, so the test notices if
  // CalcTotal leaves them untouched.
  u32 total = 77;
  i16 sections = 0;
  u16 refOrder = 9;
  // A main task without nodes reads its whole extent.
  EXPECT_EQ(counted.CalcTotal(total, sections, refOrder), 0);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(sections, 1);
  EXPECT_EQ(refOrder, 0);

  // Nodes: one ordered by reference, one whose condition is not the task's.
  struct Case {
    u16 flags;
    bool fullCondition;
    u16 refOrder;
  } cases[] = {
      {0, true, 0},
      {NxQPE_ORDERED_BY_REF, true, 1},
      {NxQPE_ORDERED_BY_REF | NxQPE_SUBTASK_NO_REORDER, true, 0},
      {0, false, 1},
  };
  for (const Case& c : cases) {
    NxQPlan p(cls, nullptr);
    NxTypeElem* cond = Cond();
    NxQPTask* t = p.GetMainTask();
    t->SetCondition(cond);
    auto* node = new NxQPNode(t, c.fullCondition ? cond : Cond(), nullptr, nullptr);
    node->SetFlags(c.flags);
    t->Append(node, nullptr);
    total = 5;
    sections = 0;
    refOrder = 7;
    EXPECT_EQ(p.CalcTotal(total, sections, refOrder), 0);
    EXPECT_EQ(refOrder, c.refOrder) << c.flags << " " << c.fullCondition;
    // One section for the task and one for its node; the plan without nodes above reported just 1.
    EXPECT_EQ(sections, 2);
    EXPECT_EQ(total, 0u) << "a node without index adds nothing, and the extent is not read";
  }
}

// ---- Result sets --------------------------------------------------------------------

// Walks a set both ways over both list forms, deleting the even entries
// as it goes.
TEST_F(PlanTest, ASetIteratorWalksEitherWayAndSurvivesDeletingItsEntry) {
  // The four combinations each get a new node and a new list, because the walk deletes entries.
  for (int form : {1, 2}) {
    for (int backwards : {0, 1}) {
      NxQPNode* node = Node(main);
      node->SetQueryResult(new NxQPResultSet(node, ListOf({1, 2, 3, 4, 5, 6}, form), 0), 0);
      // The iterator is obtained from the node and is not deleted here. The cast must give a set
      // iterator, since DeleteCurrent and Find are called on it below.
      NxQPResultIterSet* it = node->GetQueryResultIter()->cast2NxQPResultIterSet();
      ASSERT_NE(it, nullptr);
      std::vector<u32> seen;
      NxQListEntry scratch;
      int err = 0;
      for (NxQListEntry* e = it->GetFirst(nullptr, scratch, err, backwards); e != nullptr;
           e = it->GetNext(scratch, err)) {
        // The number is copied before the deletion, and e is not read after it. The iterator
        // itself must know where to go on, because the entry it stood on may be gone when GetNext
        // is called.
        const u32 l = e->ref.oid.L;
        seen.push_back(l);
        if (l % 2 == 0) {
          ASSERT_EQ(it->DeleteCurrent(), 0);
        }
      }
      EXPECT_EQ(err, 0);
      const std::vector<u32> all = backwards != 0 ? std::vector<u32>{6, 5, 4, 3, 2, 1}
                                                  : std::vector<u32>{1, 2, 3, 4, 5, 6};
      EXPECT_EQ(seen, all) << "form " << form << " backwards " << backwards;
      // The count follows the deletions: six entries less 2, 4 and 6 leaves three.
      EXPECT_EQ(it->GetNumFound(), 3u);
      // Walked again from the start, only the odd ones are left.
      seen.clear();
      for (NxQListEntry* e = it->GetFirst(nullptr, scratch, err, 0); e != nullptr; e = it->GetNext(scratch, err)) {
        seen.push_back(e->ref.oid.L);
      }
      EXPECT_EQ(seen, (std::vector<u32>{1, 3, 5}));
      // Find agrees with the walk: 3 was kept and is found, 4 was deleted and is not.
      EXPECT_NE(it->Find(RefOf(NxClassId(7, 0), 3)), nullptr);
      EXPECT_EQ(it->Find(RefOf(NxClassId(7, 0), 4)), nullptr);
    }
  }
}

// An iterator that is not a set.
class OtherIter : public NxQPResultIter {
 public:
  // It reports an empty result with err 0, so when a merge refuses it, the cause is the kind of
  // iterator and not an error raised while reading.
  OtherIter() : NxQPResultIter(nullptr) {}
  u32 GetMaxRange() override { return 0; }
  u32 GetNumFound() override { return 0; }
  NxQListEntry* GetFirst(NxQProgress*, NxQListEntry&, int& err, int) override {
    err = 0;
    return nullptr;
  }
  NxQListEntry* GetNext(NxQListEntry&, int& err) override {
    err = 0;
    return nullptr;
  }
  void Print(NxString&, u32) override {}
};

TEST_F(PlanTest, SetsMergeOnlyFromSetsAndIteratorsNeedTheirResult) {
  // The two sets share 2 and 3, so the AND further down must yield two entries.
  NxQPResultSet a(nullptr, ListOf({1, 2, 3}), 0);
  NxQPResultSet b(nullptr, ListOf({2, 3, 4}), 0);
  std::unique_ptr<NxQPResultIter> ia(a.MakeResultIter());
  std::unique_ptr<NxQPResultIter> ib(b.MakeResultIter());
  OtherIter other;
  NxQPResultSet out(nullptr, new NxQList(nullptr, 0, 1), 0);
  // The foreign iterator is refused on either side, which is why both argument orders are tried.
  EXPECT_EQ(out.AddFrom(ia.get(), &other, NxQList::kAnd), ERR_NX_NOT_IMPL);
  EXPECT_EQ(out.AddFrom(&other, ib.get(), NxQList::kAnd), ERR_NX_NOT_IMPL);
  EXPECT_EQ(out.AddFrom(ia.get(), ib.get(), NxQList::kAnd), 0);
  EXPECT_EQ(out.GetNum(), 2u);

  // An iterator without a result behind it must not crash. GetFirst returns null and reports the
  // misuse through err, DeleteCurrent returns the same code, and GetNumFound, which has no way to
  // report an error, answers 0.
  NxQPResultIterSet orphan(nullptr);
  NxQListEntry scratch;
  int err = 0;
  EXPECT_EQ(orphan.GetFirst(nullptr, scratch, err, 0), nullptr);
  EXPECT_EQ(err, ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(orphan.DeleteCurrent(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(orphan.GetNumFound(), 0u);

  // A list the set does not own outlives it.
  std::unique_ptr<NxQList> kept(ListOf({9}));
  { NxQPResultSet borrowed(nullptr, kept.get(), 1); }
  // The 1 passed to the set marks the list as borrowed. The set was destroyed at the end of its
  // block, so this read would touch freed memory if it had deleted the list.
  EXPECT_EQ(kept->GetNum(), 1u);
  NxString text;
  // Merging read from a without changing it: it still has its three entries.
  static_cast<NxQPResultIterSet*>(ia.get())->Print(text, 0);
  EXPECT_STREQ(text.StrGet(), "has 3 results");
}

// ---- Execution -------------------------------------------------------------------------

TEST_F(PlanTest, AMainTaskWithoutResultListRunsNothing) {
  (void)Node(main);
  std::string traced;
  // The main task of the fixture has no result list, so Execute gives up before its nodes. Trace
  // level 4 still prints the start and the end, and the end line carries the error as a number.
  const int rc = WithTrace(4, [&] {
    ConsoleCapture console;
    const int r = main->Execute(nullptr, nullptr, 0, nullptr, 0, 0);
    traced = console.text;
    return r;
  });
  EXPECT_EQ(rc, ERR_NX_ILLEGAL_PARAMETER);
  // rfind with position 0 is a test for a prefix. The elapsed time differs from run to run, so the
  // text is checked in two pieces, one on each side of it.
  EXPECT_EQ(traced.rfind("{---------------------------------------->> QPTask-1 starting:\nQPTask-1 completed in ", 0),
            0u)
      << traced;
  EXPECT_NE(traced.find("s, err=-2002\n<<----------------------------------------}\n"), std::string::npos)
      << traced;
}

TEST_F(PlanTest, TasksWithoutNodesAreDisabledButTheMainTaskRunsOn) {
  // The sixth argument is what separates the two tasks of this test: 0 makes an ordinary task, 1 a
  // main task. Having no nodes is not an error for either, but only the ordinary task is disabled
  // for it.
  NxQPTask sub(&plan, cls, nullptr, nullptr, &results, 0, nullptr, nullptr);
  EXPECT_EQ(sub.Execute(nullptr, nullptr, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(sub.GetInterrest(), NxQPE_DISABLED);

  NxQPTask withList(&plan, cls, nullptr, nullptr, &results, 1, nullptr, nullptr);
  // Without a condition the main task has nothing to deliver.
  EXPECT_EQ(withList.Execute(nullptr, nullptr, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(results.GetCount(), 0u);
  EXPECT_EQ(withList.GetInterrest(), NxQPE_NEW);
}

TEST_F(PlanTest, CyclesBetweenTasksAreRefused) {
  // A node leading back to its own task.
  NxQPTask self(&plan, cls, nullptr, nullptr, &results, 1, nullptr, nullptr);
  // The task and its node point at each other, so following the links without a check would never
  // end.
  NxQPNode* n = Node(&self);
  n->SetDown(&self);
  EXPECT_EQ(self._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0), ERR_NX_ILLEGAL_USE);

  // A's node leads to B, B's to A.
  NxQPTask a(&plan, cls, nullptr, nullptr, &results, 1, nullptr, nullptr);
  NxQPTask* b = Task();
  NxQPNode* na = Node(&a);
  NxQPNode* nb = Node(b);
  // The cycle runs a, na, b, nb and back to a. It closes only in the second task, so a check that
  // looks at a task's own nodes alone would miss it.
  na->SetDown(b);
  nb->SetDown(&a);
  EXPECT_EQ(a.Execute(nullptr, nullptr, 0, nullptr, 0, 0), ERR_NX_ILLEGAL_USE);
  // The refusal is an error, not a judgement on b, so b is not disabled.
  EXPECT_EQ(b->GetInterrest(), NxQPE_NEW);
}

TEST_F(PlanTest, AFailingDerivedClassListIsTheTasksResult) {
  NxMetaPersClass* owner = Class("Owner", 110);
  NxLocalBucket* bucket = Bucket(owner);
  // The task answers for a class the dictionary does not know, the node
  // reads the extent of another: the list of derived classes cannot be
  // built, and no node runs with an empty one.
  NxClassId unknown(99, 0);
  NxQPTask task(&plan, unknown, nullptr, bucket, &results, 1, nullptr, nullptr);
  (void)Node(&task, nullptr, bucket);
  const int rc = task._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0);
  EXPECT_LT(rc, 0);
  // Any error will do except the one that a node query without an index gives. The second half of
  // the test produces exactly that code, which shows that it marks a query that was reached.
  EXPECT_NE(rc, ERR_NX_INDEX_SPEC_INVALID) << "the node query was reached";
  // For the task's own class the node query is reached.
  NxQPTask same(&plan, cls, nullptr, bucket, &results, 1, nullptr, nullptr);
  (void)Node(&same, nullptr, bucket);
  // (the node has no index to search)
  EXPECT_EQ(same._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0), ERR_NX_INDEX_SPEC_INVALID);
}

TEST_F(PlanTest, DependentTasksRunInPlanOrder) {
  // Each insertion goes to the front, so the plan's list reads t5, t4, t3, t2, main.
  NxQPTask* t2 = Task();
  NxQPTask* t3 = Task();
  NxQPTask* t4 = Task();  // depends on t3, not on the main task
  NxQPTask* t5 = Task();  // already has its result
  // The up link to main is what makes these three isolated tasks of main. t4 hangs under t3
  // instead and must not be started from here.
  for (NxQPTask* t : {t2, t3, t5}) t->SetUp(main);
  t4->SetUp(t3);
  Found(t5, {1});
  // A down link to t2 does not move it forward: t3 still runs first, because it stands earlier in
  // the plan's list.
  main->SetDown(t2);
  std::string traced;
  const int rc = WithTrace(4, [&] {
    ConsoleCapture console;
    const int r = main->_ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0);
    traced = console.text;
    return r;
  });
  EXPECT_EQ(rc, 0);
  std::vector<std::string> started;
  // Cuts out each task name up to the next space and keeps it only if " starting:" follows. Other
  // mentions of a task, such as its completion or its announcement as isolated, are passed over.
  for (size_t at = traced.find("QPTask-"); at != std::string::npos; at = traced.find("QPTask-", at + 1)) {
    const size_t end = traced.find(' ', at);
    if (traced.compare(end, 10, " starting:") == 0) started.push_back(traced.substr(at, end - at));
  }
  // The plan's list runs from the last task inserted.
  EXPECT_EQ(started, (std::vector<std::string>{"QPTask-" + std::to_string(t3->GetNumber()),
                                               "QPTask-" + std::to_string(t2->GetNumber())}))
      << traced;
  EXPECT_NE(traced.find("execute isolated task:QPTask-"), std::string::npos);
  EXPECT_EQ(t2->GetInterrest(), NxQPE_DISABLED) << "without nodes";
  EXPECT_EQ(t4->GetInterrest(), NxQPE_NEW);
}

// The cost rules with an ANDed sibling that delivered five objects.
class CostRules : public PlanTest {
 protected:
  struct Setup {
    NxQPNode* node;
    NxTypeElem* cond;
  };
  // The node answers `a` of a AND b, whose other operand delivered 5.
  Setup Sibling(float estimate, NxQPTask* task) {
    // Creates estimate AND 5. The right operand gets a node with five results already in place,
    // the left operand the node under test.
    NxAndElem* op = And(estimate, 5);
    NxQTElem* a = op->GetLeft();
    NxQPNode* bn = Node(task, op->GetRight());
    Found(bn, {1, 2, 3, 4, 5});
    // Disabled so that it is not executed itself; its result still serves as the measure. At this
    // moment it is the task's only node, and an ordinary task would be disabled along with it, so
    // callers pass main tasks.
    bn->Disable();
    return Setup{Node(task, a), static_cast<NxTypeElem*>(a)};
  }
  void Rule(short number, bool on) { rules_.Set(number, on); }
  RuleSwitches rules_;
};

TEST_F(CostRules, ANodeWellAboveItsAndedSiblingIsSkipped) {
  // Rule 1 skips a node only if everything holds at once: the rule is on, the estimate is well
  // above what the sibling delivered, the interest is an ordinary 5, and the task's nodes are all
  // ANDed. Each later row breaks one of these. With five delivered, 60 is twelve times as much and
  // is skipped, 40 is eight times as much and is not.
  struct Case {
    const char* what;
    float estimate;
    u16 interest;
    u16 taskFlags;
    bool ruleOn;
    bool skipped;
  } cases[] = {
      {"sixty against five", 60, 5, 0, true, true},
      {"forty against five", 40, 5, 0, true, false},
      {"required", 60, 6, 0, true, false},
      {"fixed", 60, 10, 0, true, false},
      {"not all ANDed", 60, 5, NxQPE_NOT_ALL_AND, true, false},
      {"rule off", 60, 5, 0, false, false},
  };
  for (const Case& c : cases) {
    Rule(1, c.ruleOn);
    NxQPTask task(&plan, cls, nullptr, nullptr, &results, 1, nullptr, nullptr);
    // The flags are combined with those the constructor set, not replaced.
    task.SetFlags(static_cast<u16>(task.GetFlags() | c.taskFlags));
    Setup s = Sibling(c.estimate, &task);
    // Has to come after Sibling, which creates the node with the default interest.
    s.node->SetInterrest(c.interest);
    std::string traced;
    const int rc = WithTrace(2, [&] {
      ConsoleCapture console;
      const int r = task._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0);
      traced = console.text;
      return r;
    });
    if (c.skipped) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(s.node->GetInterrest(), NxQPE_DISABLED) << c.what;
      EXPECT_EQ(traced.rfind(std::string("(........................................>> \nignored:") +
                                 Q_Rule_Name(1) + "\nQNode-",
                             0),
                0u)
          << traced;
      EXPECT_NE(traced.find("<<........................................)\n"), std::string::npos);
    } else {
      // The node's search is reached (it has no index to search).
      EXPECT_EQ(rc, ERR_NX_INDEX_SPEC_INVALID) << c.what;
      // A node that was tried and failed keeps its interest; the error alone does not disable it.
      EXPECT_EQ(s.node->GetInterrest(), c.interest) << c.what;
      EXPECT_EQ(traced.find("ignored:"), std::string::npos) << c.what;
    }
  }
}

TEST_F(CostRules, APathNodeFallsUnderRuleFour) {
  for (bool rule4 : {true, false}) {
    // The figures are the same in both rounds, 60 against a sibling with five results, so the
    // switch for rule 4 alone decides the outcome.
    Rule(4, rule4);
    NxQPTask task(&plan, cls, nullptr, nullptr, &results, 1, nullptr, nullptr);
    Setup s = Sibling(60, &task);
    NxQPTask* child = Task();
    Found(child, {1});  // ran already: not run again
    // The child task below is what makes this a path node. It is linked in both directions like
    // any sub-task.
    s.node->SetDown(child);
    child->SetUp(s.node);
    ConsoleCapture console;
    const int rc = task._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0);
    if (rule4) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s.node->GetInterrest(), NxQPE_DISABLED);
      EXPECT_EQ(child->GetInterrest(), NxQPE_DISABLED) << "the path below goes with it";
    } else {
      EXPECT_EQ(rc, ERR_NX_INDEX_SPEC_INVALID) << "rule 1 is not for nodes with a child task";
      EXPECT_EQ(s.node->GetInterrest(), NxQPE_NEW);
    }
  }
}

TEST_F(CostRules, AKnownLimitSkipsAFullConditionAboveIt) {
  // There is no sibling here; the limit arrives as the last argument of _ExecuteNodes. It applies
  // only to a node that answers the task's whole condition, and 0 means that no limit is known.
  // Taken literally, 0 would lie below any positive estimate and skip everything.
  struct Case {
    float estimate;
    u32 known;
    bool full;
    bool skipped;
  } cases[] = {
      {60, 5, true, true},
      {40, 5, true, false},
      {60, 0, true, false},
      {60, 5, false, false},
  };
  for (const Case& c : cases) {
    NxTypeElem* cond = Cond(c.estimate);
    // A full condition means the same object, so task and node are given one pointer. Otherwise
    // the task has no condition at all.
    NxQPTask task(&plan, cls, c.full ? cond : nullptr, nullptr, &results, 1, nullptr, nullptr);
    NxQPNode* node = Node(&task, cond);
    const int rc = task._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, c.known);
    EXPECT_EQ(rc, c.skipped ? 0 : ERR_NX_INDEX_SPEC_INVALID) << c.estimate << " " << c.known;
    EXPECT_EQ(node->GetInterrest(), c.skipped ? NxQPE_DISABLED : NxQPE_NEW);
  }
}

TEST_F(CostRules, TheRatioComesFromTheDebugSection) {
  // Read once per process: every row runs in a fresh one.
  struct Case {
    // A node is skipped if estimate times denominator is above numerator times the sibling's
    // count. For 10 and 3 the right side is 50: an estimate of 20 gives 60 and is skipped, 16
    // gives 48 and is not. A denominator of 0 or -5 used as it stands would make the left side
    // zero or negative, and nothing would be skipped.
    int numerator;    // -1: absent
    int denominator;  // -1: absent
    float estimate;
    bool skipped;
  } cases[] = {
      {-1, 0, 60, true},   // a denominator below 1 counts as 1
      {-1, -5, 60, true},
      {20, -1, 60, false},  // 60 is not above 20 times 5
      {10, 3, 20, true},    // 20 * 3 is above 10 * 5
      {10, 3, 16, false},
  };
  for (const Case& c : cases) {
    const int rc = InFreshProcess([&] {
      std::vector<std::tuple<std::string, std::string, int>> keys;
      if (c.numerator >= 0) keys.emplace_back("debug", "disableScaleNumerator", c.numerator);
      // Only -1 means absent here, unlike the numerator's test for negative values, so that the
      // row with -5 really writes its key.
      if (c.denominator != -1) keys.emplace_back("debug", "disableScaleDenominator", c.denominator);
      return WithConfig(keys, [&] {
        NxQPTask task(&plan, cls, nullptr, nullptr, &results, 1, nullptr, nullptr);
        Setup s = Sibling(c.estimate, &task);
        const int r = task._ExecuteNodes(nullptr, nullptr, 0, nullptr, 0, 0);
        const bool skipped = s.node->GetInterrest() == NxQPE_DISABLED;
        // The comparison binds before the conditional: the result is 0 only if both the node's
        // interest and the return code fit the row.
        return skipped == c.skipped && r == (c.skipped ? 0 : ERR_NX_INDEX_SPEC_INVALID) ? 0 : 1;
      });
    });
    EXPECT_EQ(rc, 0) << c.numerator << "/" << c.denominator << " " << c.estimate;
  }
}

// ---- Printing -----------------------------------------------------------------------

// A sink that keeps the text.
class Text : public _smp_io {
 public:
  using _smp_io::writeOutput;
  // A negative length means a string that ends with a null character; otherwise exactly that many
  // characters are taken. The using declaration above keeps the base class's other overloads
  // visible, which this override would hide.
  void writeOutput(const char* s, int length) override {
    text += length < 0 ? std::string(s) : std::string(s, static_cast<size_t>(length));
  }
  std::string text;
};

TEST_F(PlanTest, PrintedPlansShowWhatTheirDetailLevelAsksFor) {
  plan.SetSortCount(1);
  // Nodes without a condition, so no query tree shows up in the printed text. They are numbered by
  // hand because the expected text names them.
  const auto bare = [](NxQPTask* task) {
    auto* node = new NxQPNode(task, nullptr, nullptr, nullptr);
    node->SetNumber(task->GetPlan()->NextElemNumber());
    task->Append(node, nullptr);
    return node;
  };
  NxQPNode* inUse = bare(main);                    // 2
  bare(main)->Disable();                           // 3
  bare(main)->Remove();                            // 4
  NxQPTask* sub = Task();                          // 5
  NxQPNode* subNode = bare(sub);                   // 6
  // This link produces the words "depends on: QPTask-5" in the line of the main task.
  inUse->SetDown(sub);
  sub->SetUp(inUse);
  Found(subNode, {1, 2});
  (void)subNode->GetQueryResultIter();
  Task()->Disable();                               // 7
  Task()->Remove();                                // 8

  // Level 9 prints valid elements only and no weights. Level 10 adds the weights and the disabled
  // elements, marked with one dash; level 50 adds the removed ones, marked with two. The weight is
  // the interest: 5, 1 or 0. The index in brackets counts what is printed, so QPTask-5 moves from
  // 0 to 1 to 2, while the totals in the headings count everything at each level.
  struct Case {
    u32 detail;
    std::string want;
  } cases[] = {
      {9,
       "QPlan: with 4 tasks, 2 valid tasks, 1 sorts\n"
       " [0] QPTask-5 on class NxObject\n\twith 1 nodes, 1 valid nodes\n"
       "    [0] QNode-6\n"
       "\n"
       " [1] QPTask-1 on class NxObject  depends on: QPTask-5\n\twith 3 nodes, 1 valid nodes, 1 sorts\n"
       "    [0] QNode-2\n"
       "\n"
       "\n"},
      {10,
       "QPlan: with 4 tasks, 2 valid tasks, 1 sorts\n"
       " [0-] QPTask-7 on class NxObject\n\twith 0 nodes, 0 valid nodes\n"
       "        weight : 1\n"
       "\n"
       " [1] QPTask-5 on class NxObject\n\twith 1 nodes, 1 valid nodes\n"
       "        weight : 5\n"
       "    [0] QNode-6\n"
       "                weight : 5, has 2 results\n"
       "\n"
       " [2] QPTask-1 on class NxObject  depends on: QPTask-5\n\twith 3 nodes, 1 valid nodes, 1 sorts\n"
       "        weight : 5\n"
       "    [0] QNode-2\n"
       "                weight : 5\n"
       "    [1-] QNode-3\n"
       "                weight : 1\n"
       "\n"
       "\n"},
      {50,
       "QPlan: with 4 tasks, 2 valid tasks, 1 sorts\n"
       " [0--] QPTask-8 on class NxObject\n\twith 0 nodes, 0 valid nodes\n"
       "        weight : 0\n"
       "\n"
       " [1-] QPTask-7 on class NxObject\n\twith 0 nodes, 0 valid nodes\n"
       "        weight : 1\n"
       "\n"
       " [2] QPTask-5 on class NxObject\n\twith 1 nodes, 1 valid nodes\n"
       "        weight : 5\n"
       "    [0] QNode-6\n"
       "                weight : 5, has 2 results\n"
       "\n"
       " [3] QPTask-1 on class NxObject  depends on: QPTask-5\n\twith 3 nodes, 1 valid nodes, 1 sorts\n"
       "        weight : 5\n"
       "    [0] QNode-2\n"
       "                weight : 5\n"
       "    [1-] QNode-3\n"
       "                weight : 1\n"
       "    [2--] QNode-4\n"
       "                weight : 0\n"
       "\n"
       "\n"},
  };
  for (const Case& c : cases) {
    Text out;
    smp_io io(&out);
    // The detail level goes above the low eight bits of the argument, so it has to be shifted into
    // place.
    plan.Print(io, c.detail << 8);
    EXPECT_EQ(out.text, c.want) << "detail " << c.detail;
    (void)io.SetSink(nullptr);
  }
}

TEST_F(PlanTest, ATaskPrintsItsTreeUnlessOneNodeAnswersItWhole) {
  // Declared before the task, and so destroyed after it: the task and later its node keep pointers
  // to this condition.
  NxTrueElem all;
  NxQPTask task(&plan, cls, &all, nullptr, &results, 0, nullptr, nullptr);
  const auto printed = [&] {
    Text out;
    smp_io io(&out);
    // Detail level 10, with 1 in the low eight bits. The tree then appears six spaces in, three
    // steps of two: twice one, plus one.
    task.Print(io, (10u << 8) | 1u);
    (void)io.SetSink(nullptr);
    return out.text;
  };
  // The tree goes twice as deep as the task, plus one step.
  EXPECT_EQ(printed(),
            "QPTask-2 on class NxObject\n\twith 0 nodes, 0 valid nodes\n"
            "    weight : 5, has 0 results\n"
            "    QTree:\n"
            "      TRUE\n"
            "\n");
  // One node answers the whole condition: the node shows the tree.
  auto* node = new NxQPNode(&task, &all, nullptr, nullptr);
  // The node refers to the same object as the task, and that identity moves the tree from the
  // task's part of the text to the node's. It was given no number, hence QNode-0.
  task.Append(node, nullptr);
  EXPECT_EQ(printed(),
            "QPTask-2 on class NxObject\n\twith 1 nodes, 1 valid nodes\n"
            "    weight : 5, has 0 results\n"
            "    [0] QNode-0\n"
            "            weight : 5\n"
            "            QTree:\n"
            "        TRUE\n"
            "\n");
}

// ---- Result partners ----------------------------------------------------------------

// The ring from n, following partners until it comes back (at most 16).
std::vector<NxQPNode*> RingOf(NxQPNode* n) {
  std::vector<NxQPNode*> ring{n};
  // A node in no ring has a null partner and ends the loop at once. The bound of 16 is for a
  // damaged ring that never leads back to n: the comparison then fails instead of the test running
  // forever.
  for (NxQPNode* p = n->GetResultPartner(); p != nullptr && p != n && ring.size() < 16;
       p = p->GetResultPartner()) {
    ring.push_back(p);
  }
  return ring;
}

TEST_F(PlanTest, PartnersJoinIntoOneRingAndLeaveItWhole) {
  NxQPNode* a = Node(main);
  NxQPNode* b = Node(main);
  NxQPNode* c = Node(main);
  NxQPNode* d = Node(main);
  NxQPNode* e = Node(main);

  // A single node joins behind this one.
  a->AddResultPartner(b);
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, b}));
  EXPECT_EQ(RingOf(b), (std::vector<NxQPNode*>{b, a}));

  // Two rings become one: c -> d joined behind a.
  c->AddResultPartner(d);
  // The rings a, b and c, d are spliced: a now leads to c, and d, the end of the second ring,
  // leads to b, the former partner of a.
  a->AddResultPartner(c);
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, c, d, b}));

  // A member of the own ring changes nothing (it would cut the ring).
  a->AddResultPartner(d);
  a->AddResultPartner(a);
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, c, d, b}));

  // Removing a node that is not in the ring changes nothing.
  a->RemoveResultPartner(e);
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, c, d, b}));
  EXPECT_EQ(e->GetResultPartner(), nullptr);

  // Removal asked of any member; the removed node has no partner.
  d->RemoveResultPartner(c);
  // d was asked to remove c, its neighbour in the ring, and the gap is closed between a and d.
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, d, b}));
  EXPECT_EQ(c->GetResultPartner(), nullptr);
  // A node may also take itself out.
  b->RemoveResultPartner(b);
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, d}));

  // A node deleted leaves the ring; the last one alone has no partner.
  main->RemoveItem(d);
  delete d;
  EXPECT_EQ(a->GetResultPartner(), nullptr);
}

TEST_F(PlanTest, ADeletedPlanLeavesNoPartnerBehind) {
  // Nodes of two tasks in one ring, deleted with their tasks in any
  // order: the sanitizers see any partner used after its deletion.
  NxQPTask* other = Task();
  // The ring crosses tasks: b belongs to other while a and c belong to main, so deleting one task
  // changes links held by nodes of another.
  NxQPNode* a = Node(main);
  NxQPNode* b = Node(other);
  NxQPNode* c = Node(main);
  a->AddResultPartner(b);
  b->AddResultPartner(c);
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, b, c}));
  // RemoveItem only detaches the task. The delete that follows takes b with it, and b has to leave
  // the ring on the way. a and c are left for the plan to delete at the end of the test.
  ASSERT_EQ(plan.RemoveItem(other), 0);
  delete other;
  EXPECT_EQ(RingOf(a), (std::vector<NxQPNode*>{a, c}));
}

TEST(PlanNodeEstimate, AnEmptySubTaskExtentLeavesTheSubTaskEstimate) {
  // The result is m * s / d, for example 100 * 10 / 50 = 20. For d = 0 the plain division would
  // give infinity in the second row and no number at all in the third, so s is returned unchanged.
  struct Case {
    double m, s, d, expected;
  };
  const Case cases[] = {
      {100, 10, 50, 20},  // the share of the sub-task's extent
      {100, 10, 0, 10},   // empty extent: finite, the sub-task's estimate
      {0, 10, 0, 10},
      {100, 0, 50, 0},
  };
  for (const Case& c : cases) {
    const double got = NxQPNode::ScaleBySubTask(c.m, c.s, c.d);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_DOUBLE_EQ(got, c.expected) << c.m << " " << c.s << " " << c.d;
  }
}

// ---- Plan shaping -------------------------------------------------------------------

NxQPNode* NextNode(NxQPNode* n) {
  // Moves on to the next valid node. The null check comes first because the end of the list gives
  // no element to cast.
  NxQPlanElem* e = n->GetNext(1);
  return e != nullptr ? e->cast2NxQPNode() : nullptr;
}

// An operator over two operands that the test owns through `trees`.
template <typename Op>
struct TestOp : Op {
  // The base class depends on the template parameter, so its members are found only when written
  // with this->.
  TestOp(NxQTElem* a, NxQTElem* b) {
    this->left = a;
    this->right = b;
    a->SetParent(this);
    b->SetParent(this);
  }
};

TEST_F(PlanTest, ShapingOrdersNodesByEstimateAndMarksTasksNotAllAnd) {
  NxQTreeOptimizer optimizer(nullptr, nullptr, nullptr);
  for (bool underOr : {false, true}) {
    SCOPED_TRACE(underOr ? "under OR" : "under AND");
    auto* costly = new NxTypeElem();
    auto* cheap = new NxTypeElem();
    costly->SetOptVal(5);
    cheap->SetOptVal(1);
    // The casts give both branches a common type; the OR and the AND are unrelated classes to the
    // conditional operator.
    NxQTElem* root = underOr ? static_cast<NxQTElem*>(new TestOp<NxOrElem>(costly, cheap))
                             : static_cast<NxQTElem*>(new TestOp<NxAndElem>(costly, cheap));
    trees.emplace_back(root);
    NxQPTask* task = Task(root);
    // The operator orders its operands, not the task's nodes.
    NxQPNode* first = Node(task, costly);
    NxQPNode* middle = Node(task, Cond(3));
    NxQPNode* last = Node(task, cheap);
    // The nodes were appended with estimates 5, 3 and 1 and must come out as 1, 3, 5. The order is
    // the same under OR and AND; only the flag differs, and that flag is what keeps rule 1 from
    // skipping nodes of the task.
    EXPECT_GT(optimizer.ShapeTaskNodes(task), 0);
    EXPECT_EQ(task->GetFirst(1), last);
    EXPECT_EQ(NextNode(last), middle);
    EXPECT_EQ(NextNode(middle), first);
    EXPECT_EQ(NextNode(first), nullptr);
    EXPECT_EQ(task->HasFlag(NxQPE_NOT_ALL_AND), underOr);
    EXPECT_TRUE(task->IsValid());
  }
}

TEST_F(PlanTest, ASortNodeCombinedWithOtherConditionsIsIgnoredUnderRuleThree) {
  for (bool rule3 : {true, false}) {
    SCOPED_TRACE(rule3 ? "rule 3 on" : "rule 3 off");
    NxQTreeOptimizer optimizer(nullptr, nullptr, nullptr);
    RuleSwitches rules;
    rules.Set(3, rule3);
    auto* sort = new NxSortElem();
    NxQTElem* root = new TestOp<NxAndElem>(sort, new NxTypeElem());
    trees.emplace_back(root);
    NxQPTask* task = Task(root);
    // This sort element has a parent and a second operand beside it, which is what makes it
    // combined. The one below stands by itself and must stay valid with the rule on or off.
    NxQPNode* combined = Node(task, sort);
    // A sort member alone is never combined.
    auto* alone = new NxSortElem();
    trees.emplace_back(alone);
    NxQPNode* single = Node(task, alone);
    ConsoleCapture console;
    // The line that names the ignored node appears only while tracing, so the trace is switched on
    // around the call.
    WithTrace(2, [&] { return optimizer.ShapeTaskNodes(task); });
    EXPECT_EQ(combined->IsValid(), !rule3);
    EXPECT_TRUE(single->IsValid());
    EXPECT_EQ(console.text.find(std::string("ignored:") + Q_Rule_Name(3)) != std::string::npos, rule3)
        << console.text;
  }
}

TEST_F(PlanTest, APrescribedIndexDisablesTheMainTasksOtherNodes) {
  NxIndexSpec prescribed(nullptr, 0);
  // The third argument is the index the query is told to use.
  NxQTreeOptimizer optimizer(nullptr, nullptr, &prescribed);
  NxTypeElem* onOther = Cond();
  // Marked as indexed beforehand, so that the test can see shaping clear the mark when it disables
  // the node.
  onOther->SetAttr(1, NxQTA_INDEXED);
  // This node has no index path at all, so it cannot be the one that uses the prescribed index.
  NxQPNode* mainNode = Node(main, onOther);
  NxQPTask* sub = Task();
  NxQPNode* subNode = Node(sub, Cond());
  NxQPTask* empty = Task();
  optimizer.SetPlan(&plan);
  (void)optimizer.ShapeTaskNodes(main);
  (void)optimizer.ShapeTaskNodes(sub);
  (void)optimizer.ShapeTaskNodes(empty);
  EXPECT_FALSE(mainNode->IsValid());
  EXPECT_EQ(onOther->GetAttr() & NxQTA_INDEXED, 0u) << "its element no longer counts as indexed";
  EXPECT_TRUE(main->IsValid()) << "the main task runs without the index";
  EXPECT_TRUE(subNode->IsValid()) << "only the main task answers to the prescribed index";
  EXPECT_FALSE(empty->IsValid()) << "a task without valid nodes takes no part";
}

TEST_F(PlanTest, ASingleValidNodeBecomesAFilterWhenAskedFor) {
  EXPECT_EQ(InFreshProcess([this] {
              return WithConfig({{"", "queryTry2Filter", 1}}, [this] {
                NxQTreeOptimizer optimizer(nullptr, nullptr, nullptr);
                NxQPTask* one = Task();
                NxQPNode* only = Node(one);
                // Two nodes, one of them disabled: what counts for the filter is the number of
                // valid nodes, not the length of the list. The valid one also keeps the task from
                // being disabled here.
                Node(one)->Disable();
                NxQPTask* two = Task();
                NxQPNode* a = Node(two);
                NxQPNode* b = Node(two);
                (void)optimizer.ShapeTaskNodes(one);
                (void)optimizer.ShapeTaskNodes(two);
                if (!only->HasFlag(NxQPE_FILTER)) return 1;
                // With two valid nodes neither is turned into a filter.
                if (a->HasFlag(NxQPE_FILTER) || b->HasFlag(NxQPE_FILTER)) return 2;
                return 0;
              });
            }),
            0);
}

}  // namespace
}  // namespace nxtest
