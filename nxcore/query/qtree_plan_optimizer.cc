// The indexed optimisation of a plan: the rewrite passes and the
// preparation, then task by task the index choice, the merge of nodes that
// search one index into one node, the bounding and evaluation of the
// nodes, the shaping of the task and the partners for equal expressions.
#include <new>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqtoptimizer.h"

namespace {

smp_io* TraceAbove(int threshold) {
  return NxQueryTraceLevel() > threshold ? GetConsole() : nullptr;
}

void PrintTask(smp_io& out, const char* title, NxQPTask* task) {
  out << title << "\n";
  task->Print(out, static_cast<u32>(NxQueryTraceLevel()) << 8);
  out.flush();
}

void PrintTree(smp_io& out, const char* title, NxQTElem* e) {
  NxString text;
  if (e != nullptr) e->Print(text, static_cast<u32>(NxQueryTraceLevel()) << 8);
  out << title << "\n" << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
  out.flush();
}

NxQPNode* NextValid(NxQPNode* n) {
  NxQPlanElem* e = n != nullptr ? n->GetNext(1) : nullptr;
  return e != nullptr ? e->cast2NxQPNode() : nullptr;
}

bool IsBoolOp(const NxQTElem* e) { return e != nullptr && (e->GetQTreeType() & NxQT_BOOLOP) != 0; }

// An embedded sub-query that elements may be moved across: over a set,
// or negated, or counted, one element must satisfy what it holds, and a
// condition moved in or out would change that.
bool PassableSubQuery(NxQTElem* e) {
  NxSubClassElem* sub = e != nullptr ? e->cast2NxSubClassElem() : nullptr;
  return sub != nullptr && sub->HasAttr(NxQTA_EMBEDDED) && !sub->HasAttr(NxQTA_CONTAINER) &&
         sub->GetNegation() == 0 && sub->GetCountCmpOp() == 0;
}

// The next ancestor above e, passing movable embedded sub-queries; null
// at the root or at a sub-query that must not be passed.
NxQTElem* UpThroughEmbedded(NxQTElem* e) {
  NxQTElem* p = e->GetParent();
  while (p != nullptr && p->cast2NxSubClassElem() != nullptr) {
    if (!PassableSubQuery(p)) return nullptr;
    p = p->GetParent();
  }
  return p;
}

void ReorderAbove(NxQTElem* e) {
  for (NxQTElem* p = e != nullptr ? e->GetParent() : nullptr; IsBoolOp(p); p = p->GetParent()) {
    p->cast2NxBoolOpElem()->ChangeTrees(0);
  }
}

// The elements of the tree below e, sub-queries' trees included.
int CountElements(NxQTElem* e) {
  int count = 0;
  std::vector<NxQTElem*> pending{e};
  while (!pending.empty()) {
    NxQTElem* x = pending.back();
    pending.pop_back();
    if (x == nullptr) continue;
    ++count;
    if (NxBoolOpElem* op = x->cast2NxBoolOpElem()) {
      pending.push_back(op->GetLeft());
      pending.push_back(op->GetRight());
    } else if (NxSubClassElem* sub = x->cast2NxSubClassElem()) {
      pending.push_back(sub->GetSubTree());
    }
  }
  return count;
}

bool HasCountCondition(NxQTElem* e) {
  NxMemberElem* m = e->cast2NxMemberElem();
  return m != nullptr && m->GetCountCmpOp() != 0;
}

}  // namespace

// ---- The run ------------------------------------------------------------------------------

int NxQTreeOptimizer::Run_UseIndex(NxQPlan& p) {
  plan = &p;
  NxQTElem* root = p.GetQTree();
  if (root == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = WRN_NX_TRANSFORMED;
  // A pass ends at the first regrouping it makes, so a long conjunction
  // on one member takes one pass for each of its conditions: the bound
  // grows with the tree, and two rewrites that undo each other still
  // cannot loop.
  const int maxPasses = kMaxPasses + 2 * CountElements(root);
  for (int passes = 0; rc == WRN_NX_TRANSFORMED; ++passes) {
    if (passes == maxPasses) return ERR_NX_INTERNAL_ERROR;
    rc = OptimizeTree(root, nullptr);
    if (root->GetParent() == nullptr) p.SetQTree(root);
  }
  if (smp_io* out = TraceAbove(9)) {
    *out << "optimized unprepared Tree :\n";
    p.Print(*out, static_cast<u32>(NxQueryTraceLevel()) << 8);
    out->flush();
  }
  if (rc >= 0) {
    NxQPTask* main = p.GetMainTask();
    rc = root->Prepare(base, main, noIndex, nullptr, nullptr);
    if (rc >= 0) {
      const int pass = OptimizeTree(root, main);
      if (root->GetParent() == nullptr) p.SetQTree(root);
      if (pass < 0) rc = pass;
    }
  }
  if (rc < 0) return rc;
  return OptimizePlan();
}

int NxQTreeOptimizer::OptimizePlan() {
  if (plan == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (smp_io* out = TraceAbove(2)) {
    *out << "@Optimizer: Optimize Plan ...\n\n";
    out->flush();
  }
  if (smp_io* out = TraceAbove(9); out != nullptr && plan->GetNumValidTasks() > 1) {
    NxQPTask* main = plan->GetMainTask();
    PrintTree(*out, "pre-optimized QueryTree :", main != nullptr ? main->GetCondition() : nullptr);
    *out << "pre-optimized QueryPlan :\n";
    plan->Print(*out, static_cast<u32>(NxQueryTraceLevel()) << 8);
    out->flush();
  }
  int rc = 0;
  for (NxQPTask* t = plan->GetFirst(0); t != nullptr && rc >= 0; t = t->GetNext(0)) {
    if (t->GetInterrest() != 0) rc = OptimizePlanTask(t);
  }
  if (rc >= 0) (void)ShareEqualExpressions();
  if (smp_io* out = TraceAbove(2)) {
    *out << "@Optimizer: Plan optimized.\n\n";
    out->flush();
  }
  return rc;
}

// ---- One task ------------------------------------------------------------------------------

bool NxQTreeOptimizer::MergeNodePair(NxQPTask* task, NxQPNode* a, NxQPNode* b, int& rc) {
  NxQTElem* ea = a->GetCondition();
  NxQTElem* eb = b->GetCondition();
  if (ea == nullptr || eb == nullptr || a->GetDown() != b->GetDown()) return false;
  NxQTElem* first = UpThroughEmbedded(ea);
  if (!IsBoolOp(first)) return false;
  const u16 k = first->GetQTreeType();
  // One index search answers a narrowed range (AND) or a union of ranges
  // (OR); an exclusive operator over two ranges has no such form.
  if (k != NxQT_AND && k != NxQT_OR) return false;
  // The meeting point: an ancestor of the earlier element of the same
  // operator kind that the later one reaches through that kind only.
  NxQTElem* meet = nullptr;
  for (NxQTElem* at = first; at != nullptr && at->GetQTreeType() == k && meet == nullptr;
       at = UpThroughEmbedded(at)) {
    NxQTElem* y = eb->GetParent();
    while (y != nullptr && y != at) {
      if (IsBoolOp(y) ? y->GetQTreeType() != k : !PassableSubQuery(y)) break;
      y = y->GetParent();
    }
    if (y == at) meet = at;
  }
  if (meet == nullptr || !IsBoolOp(ea->GetParent()) || !IsBoolOp(eb->GetParent())) return false;

  if (ea->GetParent() != eb->GetParent()) {
    NxQTElem* kept = IsBoolOp(eb->GetParent()->GetParent()) ? eb : ea;
    NxQTElem* other = kept == eb ? ea : eb;
    NxBoolOpElem* p = kept->GetParent()->cast2NxBoolOpElem();
    NxBoolOpElem* q = other->GetParent()->cast2NxBoolOpElem();
    NxBoolOpElem* above = p->GetParent() != nullptr ? p->GetParent()->cast2NxBoolOpElem() : nullptr;
    // Without an operator above P there is no place for P's other operand.
    if (above == nullptr) return false;
    NxQTElem* former = p->ReplaceNotQT(other, kept);
    (void)above->ReplaceQT(former, p);
    (void)q->ReplaceQT(p, other);
    other->SetParent(p);
    ReorderAbove(eb);
  }
  NxBoolOpElem* p = ea->GetParent()->cast2NxBoolOpElem();
  if (p == nullptr || eb->GetParent() != p || HasCountCondition(ea) || HasCountCondition(eb)) return false;

  auto* merged = new (std::nothrow) NxQPNode(task, p, a->GetBucket(), a->GetIdxMP());
  if (merged == nullptr) {
    rc = ERR_NX_MEMORY;
    return false;
  }
  merged->SetNumber(plan->NextElemNumber());
  p->SetPlanElem(merged, 0);
  if (a->HasFlag(NxQPE_SET) || b->HasFlag(NxQPE_SET) || p->GetQTreeType() == NxQT_OR) (void)merged->BeSet();
  task->Insert(merged, a);
  NxQPlanElem* down = a->GetDown() != nullptr ? a->GetDown() : b->GetDown();
  merged->SetDown(down);
  if (down != nullptr && (down->GetUp() == a || down->GetUp() == b)) down->SetUp(merged);
  // The nodes the merged one replaces leave the plan; their elements lose
  // the link as they go.
  for (NxQPNode* gone : {a, b}) {
    (void)task->RemoveItem(gone);
    delete gone;
  }
  ReorderAbove(p);
  NxQTElem* top = p;
  const bool wasRoot = task->GetCondition() == p;
  const int pass = OptimizeTree(top, task);
  if (pass < 0) rc = pass;
  if (wasRoot && top != p) {
    task->SetCondition(top);
    if (task->IsMain()) plan->SetQTree(top);
  }
  return true;
}

int NxQTreeOptimizer::OptimizePlanTask(NxQPTask* task) {
  if (task == nullptr && plan != nullptr) task = plan->GetMainTask();
  if (task == nullptr || plan == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (task->HasFlag(NxQPE_OPTIMIZED)) return 0;
  for (NxQPNode* n = task->GetFirst(0); n != nullptr; n = n->GetNext(0) != nullptr ? n->GetNext(0)->cast2NxQPNode() : nullptr) {
    if (n->GetInterrest() <= 1) continue;
    NxQPTask* child = n->GetChildTask();
    if (child != nullptr && child != task) (void)OptimizePlanTask(child);  // its result is its own
  }
  if (smp_io* out = TraceAbove(2)) {
    *out << "@Optimizer: Optimizing Task-" << task->GetNumber() << " ... ";
    out->flush();
  }
  int r = SearchIndexes(task);
  if (smp_io* out = TraceAbove(29)) {
    PrintTask(*out, ("QueryPlan with existing indexes for Task-" + std::to_string(task->GetNumber())).c_str(), task);
  }
  if (smp_io* out = TraceAbove(2)) {
    *out << "@Optimizer: Build maximum query for the same index ...\n";
    out->flush();
  }

  // The maximum query for one index: nodes on one index that meet under
  // one operator become one node, and the scan starts again.
  int merges = 0;
  // Both nodes of a merge are deleted: the scan starts over at once.
  const auto mergeOne = [&]() {
    for (NxQPNode* a = task->GetFirst(1); a != nullptr; a = NextValid(a)) {
      NxIndexMP* pa = a->GetIdxMP();
      if (pa == nullptr) continue;
      for (NxQPNode* b = NextValid(a); b != nullptr; b = NextValid(b)) {
        NxIndexMP* pb = b->GetIdxMP();
        if (pb == nullptr || a->GetBucket() != b->GetBucket() ||
            !(pa->GetIndexName() == pb->GetIndexName())) {
          continue;
        }
        if (MergeNodePair(task, a, b, r)) return true;
        if (r < 0) return false;
      }
    }
    return false;
  };
  while (r == 0 && mergeOne()) ++merges;
  if (smp_io* out = TraceAbove(merges != 0 ? 29 : 2)) {
    PrintTask(*out, "QueryPlan-Task with maximized index usage", task);
    *out << "@Optimizer: Optimize index usage ...\n";
    out->flush();
  }

  NxQTElem* root = task->GetCondition();
  if (r == 0 && root != nullptr) (void)root->Setup4Plan();  // nodes of no use are disabled
  for (NxQPNode* n = task->GetFirst(1); n != nullptr && r == 0; n = NextValid(n)) r = n->BoundAndEvaluate();
  (void)NxQueryTry2Filter();
  int shaped = 0;
  if (r == 0) {
    shaped = ShapeTaskNodes(task);
  } else {
    if (NxBoolOpElem* op = root != nullptr ? root->cast2NxBoolOpElem() : nullptr) op->ChangeTrees(2);
    if (!task->IsMain() && !task->HasValidNodes()) task->Disable();
  }
  root = task->GetCondition();
  if (task->IsMain()) plan->SetQTree(root);
  if (smp_io* out = TraceAbove(shaped != 0 ? 19 : 2)) {
    PrintTask(*out, "QueryPlan-Task with optimized index usage", task);
    *out << "@Optimizer: Task-" << task->GetNumber() << " optimized\n\n";
    out->flush();
  }
  if (r >= 0) task->SetFlags(task->GetFlags() | NxQPE_OPTIMIZED);
  return r;
}
