// The optimizer's tree surgery, its rewrite pass and the entry points that
// optimise without choosing indexes.
#include "nxcore/inc/nxqtoptimizer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxprefix.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/query/qtree_keys.h"

namespace {

// Simplifies a query's condition tree in place, then shapes the plan built on it: node order,
// shared results and sort numbers. Run_NoIndex and Run_Memory prepare the tree and start one pass,
// which chains member conditions, moves conditions on one member under one operator and, once both
// operands are done, merges them by numbered rules that can be switched off one by one. Replaced
// elements are parked with treeType 0 instead of being deleted, and code up the stack tests that
// mark. Whoever replaces an element without a parent must also tell the task through
// AdjustTreeRoot.
constexpr u16 kRelationBits = NxCMP_EQ | NxCMP_LT | NxCMP_GT;
// Traces of the rewrites print above this query trace level.
constexpr int kRewriteTraceLevel = 29;
// The base type id that gets stricter treatment in AndRules and OrRules: conditions of this type
// are merged only when they carry no modifier besides NxCMP_IGNOREWILDCARDS.
constexpr char kStringType = 11;

bool IsConstant(const NxQTElem* e) { return (e->GetQTreeType() & NxQT_CONSTANT) != 0; }

// The relation families of the OR table.
enum class Family { kNone, kEqual, kLess, kGreater };

// Strict and inclusive relations share a family, since the OR rules built on it run only for two
// different values, where the equal bit makes no difference. Unequal falls to kNone, so none of
// those rules picks it up.
Family FamilyOf(u16 relation) {
  switch (relation & kRelationBits) {
    case NxCMP_EQ: return Family::kEqual;
    case NxCMP_LT:
    case NxCMP_LTE: return Family::kLess;
    case NxCMP_GT:
    case NxCMP_GTE: return Family::kGreater;
    default: return Family::kNone;
  }
}

// Reduces a comparison to -1, 0 or 1, so that two results can be tested for equality; OrRules
// relies on this when it compares the same values under two sets of modifiers.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

using nx_qtree::TakeKey;

}  // namespace

// ---- Appliers ---------------------------------------------------------------------

NxQTApplier::~NxQTApplier() = default;
// The default hooks return 0, which lets Walk and SyncWalk go on, so an applier overrides just the
// hooks it needs.
int NxQTApplier::ApplyPre(NxQTElem* /*e*/) { return 0; }
int NxQTApplier::ApplyPost(NxQTElem* /*e*/) { return 0; }
int NxQTApplier::ApplySync(NxQTElem* /*a*/, NxQTElem* /*b*/) { return 0; }

// Judges a single pair of elements and returns 0 for alike, -1 for different. Operands, sub-trees
// and components are not looked at here; SyncWalk visits them after a 0.
int NxQTApplierCompareQTree::ApplySync(NxQTElem* a, NxQTElem* b) {
  if (a == nullptr || b == nullptr || a->GetQTreeType() != b->GetQTreeType()) return -1;
  NxMemberElem* ma = a->cast2NxMemberElem();
  NxMemberElem* mb = b->cast2NxMemberElem();
  // Operators and constants have nothing beyond their type to compare, and the types are already
  // known to match.
  if (ma == nullptr || mb == nullptr) return 0;
  if (ma->GetMemberId() != mb->GetMemberId() || ma->GetCount() != mb->GetCount() ||
      ma->GetCountCmpOp() != mb->GetCountCmpOp() || ma->GetNegation() != mb->GetNegation() ||
      ma->GetIdxMP() != mb->GetIdxMP()) {
    return -1;
  }
  NxTypeElem* ta = a->cast2NxTypeElem();
  NxTypeElem* tb = b->cast2NxTypeElem();
  // When neither side holds a value, as with sub-queries, the member data compared above is enough
  // at this level.
  if (ta == nullptr || tb == nullptr) return ta == tb ? 0 : -1;
  const bool sortA = a->cast2NxSortElem() != nullptr;
  if (sortA != (b->cast2NxSortElem() != nullptr)) return -1;
  // Two sort elements that get this far count as different, so ShareEqualExpressions does not link
  // nodes over them.
  if (sortA) return -1;
  if (ta->GetRelation() != tb->GetRelation() || ta->GetModifiers() != tb->GetModifiers() ||
      ta->GetNumElements() != tb->GetNumElements() || ta->GetBaseTypeId() != tb->GetBaseTypeId()) {
    return -1;
  }
  NxTypeMgr* types = ta->GetTypeMgr();
  if (types == nullptr) return -1;
  // Unprepared conditions have no key values: their stored values decide.
  if (ta->GetKeyValue() != nullptr && tb->GetKeyValue() != nullptr) {
    // Just equality matters here, so the sign of the comparison is dropped. The lengths and base
    // types were matched above, which lets one side's values describe both.
    return types->Cmp(ta->GetBaseTypeId(), ta->GetKeyValue(), tb->GetKeyValue(), ta->GetModifiers(),
                      ta->GetNumElements(), 0x81) == 0
               ? 0
               : -1;
  }
  // With a stored value missing, the two are alike only if both are missing; the pointer
  // comparison can yield equality here only for null and null.
  if (ta->GetStoredValue() == nullptr || tb->GetStoredValue() == nullptr) {
    return ta->GetStoredValue() == tb->GetStoredValue() ? 0 : -1;
  }
  return types->Cmp(ta->GetBaseTypeId(), ta->GetStoredValue(), tb->GetStoredValue(),
                    ta->GetModifiers(), ta->GetNumElements(), NX_FORMAT_RECORD) == 0
             ? 0
             : -1;
}

// ---- Optimizer ----------------------------------------------------------------------

NxQTreeOptimizer::NxQTreeOptimizer(NxBase* b, NxTypeMgr* types, NxIndexSpec* index)
    : base(b), typeMgr(types), prescribed(index) {
  // Sets up the rule table before any rewrite asks Q_Rule_IsEnabled.
  Q_Rule_Init();
}

NxQTreeOptimizer::~NxQTreeOptimizer() = default;

// Prints a line of text, an element or both; either may be null. The level is tested first, so
// that an untraced query does not pay for printing its tree into a string.
void NxQTreeOptimizer::Trace(const char* what, NxQTElem* e) const {
  const int level = NxQueryTraceLevel();
  smp_io* console = GetConsole();
  if (level <= kRewriteTraceLevel || console == nullptr) return;
  if (what != nullptr) *console << what << "\n";
  if (e != nullptr) {
    NxString text;
    e->Print(text, static_cast<u32>(level) << 8);
    *console << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
  }
  console->flush();
}

// Reports a rule whose pattern was recognised but which has no rewrite; the tree stays as it is.
// The level is tested here as well, to avoid building the string for nothing.
void NxQTreeOptimizer::RuleNotImpl(short rule, NxQTElem* e) {
  if (NxQueryTraceLevel() <= kRewriteTraceLevel) return;
  const std::string line = std::string("Not implemented yet: ") + Q_Rule_Name(rule);
  Trace(line.c_str(), e);
}

// ---- Surgery ---------------------------------------------------------------------

void NxQTreeOptimizer::ChainME(NxMemberElem* e) {
  // A chain of one element has null links on both sides, so the links alone cannot tell whether e
  // is chained; the comparison with chainFirst covers that case. A second call for the same
  // element therefore changes nothing.
  if (e == nullptr || e->GetChainPrev() != nullptr || e->GetChainNext() != nullptr ||
      chainFirst == e) {
    return;
  }
  e->SetChain(chainLast, nullptr);
  if (chainLast != nullptr) {
    // SetChain writes both links at once, so the old tail's previous link is passed back in to
    // keep it.
    chainLast->SetChain(chainLast->GetChainPrev(), e);
  } else {
    chainFirst = e;
  }
  chainLast = e;
}

void NxQTreeOptimizer::UnchainME(NxMemberElem* e) {
  if (e == nullptr) return;
  NxMemberElem* prev = e->GetChainPrev();
  NxMemberElem* next = e->GetChainNext();
  // An element outside the chain looks like one without neighbours. Without this return the lines
  // below would set chainFirst and chainLast to null and lose the whole chain.
  if (prev == nullptr && next == nullptr && chainFirst != e) return;
  // A missing neighbour means that e was an end of the chain, so the matching end pointer moves
  // instead.
  if (prev != nullptr) prev->SetChain(prev->GetChainPrev(), next); else chainFirst = next;
  if (next != nullptr) next->SetChain(prev, next->GetChainNext()); else chainLast = prev;
  // Cleared links let ChainME accept the element again later.
  e->SetChain(nullptr, nullptr);
}

// Takes e and all that still hangs below it out of use. A part that is to survive must be detached
// first, as TakePlace does. Null and already parked elements are ignored, so repeated calls do no
// harm.
void NxQTreeOptimizer::Remove(NxQTElem* e) {
  if (e == nullptr || e->treeType == 0) return;
  NxQTElemList* parking = nullptr;
  // Parked elements go to the plan's list when there is a plan, otherwise to a list the optimizer
  // owns. Either list is created on first use.
  if (plan != nullptr) {
    if (plan->GetElemList() == nullptr) plan->SetElemList(new NxQTElemList());
    parking = plan->GetElemList();
  } else {
    if (removed == nullptr) removed = std::make_unique<NxQTElemList>();
    parking = removed.get();
  }
  // Without recursion: a removed sub-tree can be as deep as the tree.
  std::vector<NxQTElem*> pending{e};
  while (!pending.empty()) {
    NxQTElem* x = pending.back();
    pending.pop_back();
    // Operands and sub-trees are pushed without a check, so null entries are expected here.
    if (x == nullptr || x->treeType == 0) continue;
    if (NxQPlanElem* planned = x->planElem) {
      // Ownership is read before the unlinking, which deletes an owned plan element; after that
      // `planned` may be touched only if it was not owned.
      const bool owned = x->HasAttr(NxQTA_OWNS_PLAN);
      x->UnlinkPlanElem();  // deletes a plan element the element owns
      if (!owned && planned->GetInterrest() != 0) planned->Remove();
    }
    // Each operand is parked as an element of its own, so the operator must let go of both;
    // otherwise they would be reachable from two places.
    if (NxBoolOpElem* op = x->cast2NxBoolOpElem()) {
      pending.push_back(op->left);
      pending.push_back(op->right);
      op->left = nullptr;
      op->right = nullptr;
    } else if (NxMemberElem* m = x->cast2NxMemberElem()) {
      // A parked element must leave the chain, or Exchange could still find it as a partner for a
      // later condition.
      UnchainME(m);
      if (NxSubClassElem* sub = x->cast2NxSubClassElem()) {
        pending.push_back(sub->ReplaceQT(nullptr));
      } else if (NxCompoundElem* compound = x->cast2NxCompoundElem()) {
        NxQTElem* component = nullptr;
        // Component 0 is fetched and deleted until none is left, because the remaining ones move
        // down after each deletion. A failing Get ends the loop.
        while (compound->GetNumComponents() != 0 && compound->Get(component, 0) == 0) {
          (void)compound->Delete(0);  // the component is parked below
          pending.push_back(component);
        }
      }
    }
    x->parent = nullptr;
    // This is the mark for a parked element: the pass and Remove both test treeType for 0.
    x->treeType = 0;
    x->SetOptVal(0.0f);
    x->attributes = 0;
    x->compPos = -1;
    // Parking fails only without memory; the element is then left alone
    // rather than deleted, since callers may still look at it.
    (void)parking->Add(x);
  }
}

// Puts newElem into old's slot, moves a plan element in use across and parks old with everything
// still below it. A null newElem empties the slot. Returns newElem, whose parent is null if old
// was a root; the caller must then call AdjustTreeRoot.
NxQTElem* NxQTreeOptimizer::Replace(NxQTElem* old, NxQTElem* newElem) {
  if (old == nullptr) return nullptr;
  NxQTElem* p = old->parent;
  if (newElem != nullptr) {
    NxQPlanElem* planned = old->planElem;
    // A plan element with an interest above 1 must outlive the replaced condition. It moves over
    // together with its ownership, and old is cleared so that Remove does not unlink it.
    if (planned != nullptr && planned->GetInterrest() > 1) {
      if (newElem->planElem == nullptr) {
        newElem->SetPlanElem(planned, old->HasAttr(NxQTA_OWNS_PLAN) ? 1 : 0);
        old->SetPlanElem(nullptr, 0);
        if (planned->GetCondition() == old) planned->SetCondition(newElem);
      } else if (newElem->planElem->GetInterrest() < 2) {
        // The new element keeps its own plan element, which inherits the higher interest count.
        newElem->planElem->SetInterrest(planned->GetInterrest());
      }
    }
  }
  // The parent's slot: the new element, or nothing, so that the parent
  // never deletes a parked element.
  if (p != nullptr) {
    if (NxBoolOpElem* op = p->cast2NxBoolOpElem()) {
      if (op->left == old) op->left = newElem;
      else if (op->right == old) op->right = newElem;
    } else if (NxSubClassElem* sub = p->cast2NxSubClassElem()) {
      if (sub->subTree == old) {
        sub->subTree = newElem;
        // A sub-task holds its own pointer to the root of the sub-tree, so it has to follow the
        // new element too.
        if (NxQPlanElem* task = sub->GetSubTaskLink(); task != nullptr && task->GetCondition() == old) {
          task->SetCondition(newElem);
        }
      }
    }
  }
  // The parent is set before old is parked, because Remove clears old's own parent link.
  if (newElem != nullptr) newElem->parent = p;
  Remove(old);
  return newElem;
}

// Points a task, and the plan's query tree if it had the same root, to a new root. Without a task
// the plan's main task is used. A call for an element that is not the task's condition has no
// effect. `old` is only compared, so it may already be parked.
void NxQTreeOptimizer::AdjustTreeRoot(NxQPTask* task, NxQTElem* old, NxQTElem* newElem) {
  if (task == nullptr && plan != nullptr) task = plan->GetMainTask();
  if (task == nullptr || task->GetCondition() != old) return;
  task->SetCondition(newElem);
  NxQPlan* owner = task->GetPlan();
  if (owner != nullptr && owner->GetQTree() == old) owner->SetQTree(newElem);
}

// Replaces an operator by one of its own operands, as when x AND TRUE becomes x. On return e is
// the kept operand, while the operator and its other operand are parked.
void NxQTreeOptimizer::TakePlace(NxQTElem*& e, NxQPTask* task, NxQTElem* keep) {
  NxQTElem* old = e;
  if (NxBoolOpElem* op = old->cast2NxBoolOpElem()) {
    // The kept operand has to be unhooked first; otherwise Remove would find it below the operator
    // and park it as well.
    if (op->left == keep) op->left = nullptr;
    if (op->right == keep) op->right = nullptr;
  }
  keep->parent = nullptr;
  e = Replace(old, keep);
  if (e->parent == nullptr) AdjustTreeRoot(task, old, e);
}

// Replaces the whole sub-tree at e by TRUE or FALSE and leaves the new constant in e. Pointers to
// the old conditions stay readable but refer to parked elements.
void NxQTreeOptimizer::PutConstant(NxQTElem*& e, NxQPTask* task, bool truth) {
  NxQTElem* constant = truth ? static_cast<NxQTElem*>(new NxTrueElem())
                             : static_cast<NxQTElem*>(new NxFalseElem());
  NxQTElem* old = e;
  e = Replace(old, constant);
  if (e->parent == nullptr) AdjustTreeRoot(task, old, e);
}

// ---- The pass ----------------------------------------------------------------------

int NxQTreeOptimizer::OptimizeTree(NxQTElem*& root, NxQPTask* task) {
  // The limit is read anew for each run, before the first element is passed; a negative one turns
  // the depth check off.
  depthLimit = InitdepthLimit();
  return _OptimizeTree(root, task, 0);
}

namespace {

// One element of the pass in progress: stage 0 before its sub-elements,
// then one stage for each sub-element that has been passed.
struct PassFrame {
  // Not fixed for the frame's lifetime: a rewrite stores the element that took the old one's place
  // here.
  NxQTElem* e;
  // The task whose condition must be corrected if e is its root; a sub-query's tree runs with the
  // sub-task.
  NxQPTask* task;
  // Levels below the root of the run, compared with depthLimit.
  int depth;
  int stage;
};

}  // namespace

// The pass keeps its own stack: trees reach the depth limit (32768
// levels), far more than a thread's stack holds frames for.
int NxQTreeOptimizer::_OptimizeTree(NxQTElem*& root, NxQPTask* rootTask, int rootDepth) {
  // A sub-task's tree hangs below its sub-query, which the pass must not
  // climb past.
  NxQTElem* boundary = root != nullptr ? root->GetParent() : nullptr;
  // Each round handles the top frame. It either pushes one sub-element and waits, or finishes and
  // hands its result up through rc and its element through left.
  std::vector<PassFrame> stack;
  stack.push_back({root, rootTask, rootDepth, 0});
  int rc = 0;             // the result of the frame finished last
  NxQTElem* left = root;  // the element it left in its place
  while (!stack.empty()) {
    // This reference is valid only until the next push_back, which may move the frames. For that
    // reason the stage is written before each push, and f is not used after one.
    PassFrame& f = stack.back();
    bool finished = true;
    if (f.stage == 0) {
      const u16 type = f.e != nullptr ? f.e->GetQTreeType() : 0;
      // With a limit of 3, depths 0 to 2 are passed and an element at depth 3 yields the error.
      // Operators above then skip their right operands and rules, because they go on only with a
      // result of 0.
      if (depthLimit >= 0 && f.depth >= depthLimit) {
        rc = ERR_NX_QUEUE_FULL;
      } else if (type == 0 || IsConstant(f.e)) {
        rc = 0;
      } else if ((type & NxQT_BOOLOP) != 0) {
        NxBoolOpElem* b = f.e->cast2NxBoolOpElem();
        // The operands can be reordered by this call, so left is read after it.
        b->ChangeTrees(0);
        f.stage = 1;
        stack.push_back({b->left, f.task, f.depth + 1, 0});
        finished = false;
      } else if (f.e->cast2NxMemberElem() != nullptr) {
        NxQPTask* subTask = nullptr;
        NxQTElem* subTree = nullptr;
        // The element is handed over by reference and may be replaced. A sub-tree comes back when
        // there is something below that the pass must visit first.
        rc = MemberBefore(f.e, f.task, subTask, subTree);
        if (subTree != nullptr) {
          f.stage = 1;
          stack.push_back({subTree, subTask, f.depth + 1, 0});
          finished = false;
        }
      } else {
        rc = 0;
      }
    } else if (NxBoolOpElem* b = f.e->cast2NxBoolOpElem()) {
      if (rc == 0 && b->treeType == 0) {
        // A rewrite below took the operator out: what it left takes its place.
        if (left != nullptr && left->parent == nullptr) {
          AdjustTreeRoot(f.task, f.e, left);
          f.e = left;
        }
      } else if (rc == 0 && f.stage == 1) {
        // The left operand finished with 0, so the right one is next; the operator's own rules
        // wait until both are done. A warning such as WRN_NX_TRANSFORMED also ends the operator
        // here.
        f.stage = 2;
        stack.push_back({b->right, f.task, f.depth + 1, 0});
        finished = false;
      } else if (rc == 0) {
        rc = OperatorRules(f.e, f.task);
      }
    } else if (f.e->GetQTreeType() == 0 || f.e->cast2NxMemberElem() == nullptr) {
      f.e = left;  // a pushed-down sub-query: the pass ran on the operator in its place
    } else if (rc >= 0) {
      // Reads the outcome of the sub-tree but leaves rc alone, so the sub-query reports the result
      // of its sub-tree upwards.
      MemberAfter(f.e, f.task);
    }
    if (finished) {
      left = f.e;
      stack.pop_back();
    }
  }
  // A lift can put a sub-query above the operator that was the root.
  while (left != nullptr && left->GetParent() != nullptr && left->GetParent() != boundary) {
    // Climbs to the new top, but stops below the boundary, so a sub-task's run does not return the
    // sub-query that contains it.
    left = left->GetParent();
  }
  root = left;
  return rc;
}

// Handles a member condition before anything below it: chains it, simplifies its relation, looks
// for a partner and decides what the pass visits next. A null subTree on return means that the
// element is finished.
int NxQTreeOptimizer::MemberBefore(NxQTElem*& e, NxQPTask* task, NxQPTask*& subTask,
                                   NxQTElem*& subTree) {
  NxMemberElem* m = e->cast2NxMemberElem();
  const bool linked = m->GetChainPrev() != nullptr || m->GetChainNext() != nullptr || chainFirst == m;
  bool fresh = false;
  // Compound elements are not chained. `fresh` marks the first meeting with a member; one chained
  // earlier, such as the copy made by TransformSub2Down, does not look for a partner again.
  if (m->cast2NxCompoundElem() == nullptr && !linked) {
    ChainME(m);
    fresh = true;
  }

  NxTypeElem* t = e->cast2NxTypeElem();
  if (t != nullptr && e->GetQTreeType() == NxQT_TYPE && t->GetCountCmpOp() == 0) {
    const u16 relation = t->GetRelation();
    // Less, equal and greater together accept any value, so the condition is TRUE, or FALSE when
    // it is negated.
    if ((relation & kRelationBits) == kRelationBits) {
      PutConstant(e, task, t->GetNegation() == 0);
      return 0;
    }
    // The case with all three bits has returned above, so a match here means less or greater
    // without equal.
    if ((relation & NxCMP_NEQ) == NxCMP_NEQ) {
      (void)Q_Rule_IsEnabled(137);  // recognised, never rewritten
      if (Q_Rule_IsEnabled(136) != 0) {
        t->SetNegation(1);
        t->SetRelation(static_cast<u16>((relation & ~kRelationBits) | NxCMP_EQ));
      }
    }
  }

  // The tree has changed around this member, so its sub-tree is not entered in this round.
  if (fresh && Exchange(m, task)) return WRN_NX_TRANSFORMED;

  NxSubClassElem* sub = e->cast2NxSubClassElem();
  if (sub == nullptr || sub->GetSubTree() == nullptr) return 0;
  if (sub->HasAttr(NxQTA_EMBEDDED) && TransformSub2Down(e) != 0) {
    // The operator now in its place is passed instead.
    if (e->GetParent() == nullptr) AdjustTreeRoot(task, sub, e);
    // An embedded sub-query is passed within the surrounding task, while a referenced one below
    // switches to its own sub-task.
    subTask = task;
    subTree = e;
    return 0;
  }
  NxQPlanElem* subTaskElem = sub->GetSubTask();
  subTask = subTaskElem != nullptr ? subTaskElem->cast2NxQPTask() : nullptr;
  subTree = sub->GetSubTree();
  return 0;
}

// Brings two conditions on one member under the same operator, because OperatorRules looks only at
// the two operands of one operator. The chain is searched backwards from e, so the nearest earlier
// partner wins. Returns true when the tree was changed.
bool NxQTreeOptimizer::Exchange(NxMemberElem* e, NxQPTask* task) {
  NxMemberElem* o = nullptr;
  NxQTElem* common = nullptr;
  for (NxMemberElem* c = e->GetChainPrev(); c != nullptr; c = c->GetChainPrev()) {
    u32 pathOps = 0;
    // An id of 0 names no member and matches nothing.
    if (c->GetMemberId() == 0 || c->GetMemberId() != e->GetMemberId()) continue;
    NxQTElem* a = c->IsSameMember(e, pathOps);
    // Only across operators of one kind: AND (or OR) chains may be
    // regrouped freely, a mix or a sub-query on the way may not.
    const bool oneKind = (pathOps & ~0x0103u) == 0 && (pathOps & 0x3u) != 0x3u;
    if (a != nullptr && oneKind) {
      o = c;
      common = a;
      break;
    }
  }
  if (o == nullptr) return false;
  NxBoolOpElem* po = o->GetParent() != nullptr ? o->GetParent()->cast2NxBoolOpElem() : nullptr;
  NxBoolOpElem* pe = e->GetParent() != nullptr ? e->GetParent()->cast2NxBoolOpElem() : nullptr;
  // Both must hang below operators. If it is the same operator, they are already side by side and
  // there is nothing to move.
  if (po == nullptr || pe == nullptr || po == pe) return false;
  // Puts x in y's slot and y in x's.
  auto swap = [](NxBoolOpElem* px, NxQTElem* x, NxBoolOpElem* py, NxQTElem* y) {
    (void)px->ReplaceQT(y, x);
    (void)py->ReplaceQT(x, y);
  };
  bool exchanged = false;
  // Here e hangs directly below the common operator and o lies deeper. In (a > 1 AND b = 2) AND a
  // < 9, e is a < 9 and changes places with b = 2, which gives (a > 1 AND a < 9) AND b = 2.
  if (pe == common) {
    NxQTElem* sibling = po->GetOtherQT(o);
    // A sibling on the same member already forms a pair with o, and swapping it away would only
    // break that pair.
    if (po != common && sibling != nullptr && sibling->GetMemberId() != o->GetMemberId()) {
      swap(po, sibling, pe, e);
      // One of the two leaves the chain, so a further condition on this member finds just the
      // other.
      UnchainME(o);
      exchanged = true;
    }
  } else {
    // Here e is the deeper one, so its sibling changes places with o: a > 1 AND (b = 2 AND a < 9)
    // becomes b = 2 AND (a > 1 AND a < 9).
    NxQTElem* sibling = pe->GetOtherQT(e);
    if (sibling != nullptr && sibling->GetMemberId() != e->GetMemberId()) {
      swap(pe, sibling, po, o);
      UnchainME(e);
      exchanged = true;
    }
  }
  if (!exchanged) return false;
  Trace("exchanged:", common);
  // Two referenced sub-queries that have just become neighbours can be joined at once. The
  // operator is remembered in `old`, because the lifted sub-query takes its place and may be the
  // new root.
  if (o->cast2NxSubClassElem() != nullptr && e->cast2NxSubClassElem() != nullptr &&
      !o->HasAttr(NxQTA_EMBEDDED) && e->GetParent() != nullptr) {
    NxQTElem* joined = e->GetParent();
    NxQTElem* old = joined;
    if (TransformSub2Up(joined) != 0) {
      AdjustTreeRoot(task, old, joined);
      if (NxMemberElem* lifted = joined->cast2NxMemberElem()) UnchainME(lifted);
      Trace("transformed:", joined);
    }
  }
  return true;
}

// Turns sub(A op B) into sub(A) op sub(B) for an embedded object, which exposes both parts to the
// rules of the outer tree. Returns 1 with the operator in e, or 0 with the tree untouched. Counted
// and negated sub-queries are excluded, since NOT (A AND B) is not NOT A AND NOT B.
int NxQTreeOptimizer::TransformSub2Down(NxQTElem*& e) {
  NxSubClassElem* s = e != nullptr ? e->cast2NxSubClassElem() : nullptr;
  if (plan == nullptr || s == nullptr || s->GetCountCmpOp() != 0 || s->GetNegation() != 0 ||
      !s->HasAttr(NxQTA_EMBEDDED) || s->GetPlanElem() != nullptr) {
    return 0;
  }
  NxBoolOpElem* b = s->subTree != nullptr ? s->subTree->cast2NxBoolOpElem() : nullptr;
  if (b == nullptr || b->left == nullptr || b->right == nullptr) return 0;
  // Over a set "some element satisfies A AND B" is not "some satisfies A
  // and some satisfies B": only OR distributes there.
  if (s->HasAttr(NxQTA_CONTAINER) && b->treeType != NxQT_OR) return 0;
  // The existing sub-query is reused for the left operand, and this copy carries the right one.
  auto* s2 = new NxSubClassElem(*s);
  NxQTElem* l = b->left;
  NxQTElem* r = b->right;
  b->left = nullptr;
  b->right = nullptr;
  // The links are cut in all directions before the elements are hooked up in reverse order;
  // otherwise the operator would for a time be both above and below the sub-query.
  s->subTree = nullptr;
  NxQTElem* p = s->parent;
  if (p != nullptr) {
    if (NxBoolOpElem* op = p->cast2NxBoolOpElem()) {
      (void)op->ReplaceQT(b, s);
    } else if (NxSubClassElem* outer = p->cast2NxSubClassElem()) {
      (void)outer->ReplaceQT(b);
    }
  }
  // Set here as well because a root has no parent whose ReplaceQT could do it.
  b->parent = p;
  (void)s->ReplaceQT(l);
  (void)s2->ReplaceQT(r);
  b->left = s;
  s->parent = b;
  b->right = s2;
  s2->parent = b;
  // The copy is a new member condition and joins the chain, so that later members can be paired
  // with it.
  ChainME(s2);
  e = b;
  // Goes on while an operand is itself an operator: sub((A AND B) AND C) ends as (sub(A) AND
  // sub(B)) AND sub(C). The operator's slot is passed by reference, so the nested result lands in
  // it.
  if (l->cast2NxBoolOpElem() != nullptr) (void)TransformSub2Down(b->left);
  if (r->cast2NxBoolOpElem() != nullptr) (void)TransformSub2Down(b->right);
  return 1;
}

// The reverse for referenced objects: sub(A) op sub(B) becomes sub(A op B), so the reference is
// followed by one sub-query instead of two. Both must use the same member and the same class and
// version, without count, negation or plan element. Returns 1 with the surviving sub-query in e.
int NxQTreeOptimizer::TransformSub2Up(NxQTElem*& e) {
  NxBoolOpElem* b = e != nullptr ? e->cast2NxBoolOpElem() : nullptr;
  if (plan == nullptr || b == nullptr || b->left == nullptr || b->right == nullptr) return 0;
  NxSubClassElem* l = b->left->cast2NxSubClassElem();
  NxSubClassElem* r = b->right->cast2NxSubClassElem();
  if (l == nullptr || r == nullptr || l->GetPlanElem() != nullptr || r->GetPlanElem() != nullptr ||
      l->GetMemberId() == 0 || l->GetMemberId() != r->GetMemberId() ||
      l->GetScopeClassId().classNumber != r->GetScopeClassId().classNumber ||
      l->GetScopeClassId().version != r->GetScopeClassId().version || l->GetCountCmpOp() != 0 ||
      r->GetCountCmpOp() != 0 || l->GetNegation() != 0 || r->GetNegation() != 0 ||
      l->HasAttr(NxQTA_EMBEDDED)) {
    return 0;
  }
  // Over a set of references only OR joins the two conditions into one
  // that some element must satisfy.
  if ((l->HasAttr(NxQTA_CONTAINER) || r->HasAttr(NxQTA_CONTAINER)) && b->treeType != NxQT_OR) {
    return 0;
  }
  // Without a referenced object both sub-queries are false, so their NXOR
  // is true, while one sub-query over it is false.
  if (b->treeType == NxQT_NXOR) return 0;
  NxQTElem* p = b->parent;
  NxQTElem* ls = l->ReplaceQT(nullptr);
  NxQTElem* rs = r->ReplaceQT(nullptr);
  // A sub-query without a condition cannot be joined; both sub-trees go back, so that a result of
  // 0 means an unchanged tree.
  if (ls == nullptr || rs == nullptr) {
    (void)l->ReplaceQT(ls);
    (void)r->ReplaceQT(rs);
    return 0;
  }
  (void)b->ReplaceQT(ls, l);
  (void)b->ReplaceQT(rs, r);
  r->parent = nullptr;
  // Its condition has been moved to the operator, so only the empty sub-query itself is parked.
  Remove(r);
  if (p != nullptr) {
    if (NxBoolOpElem* op = p->cast2NxBoolOpElem()) {
      (void)op->ReplaceQT(l, b);
    } else if (NxSubClassElem* outer = p->cast2NxSubClassElem()) {
      (void)outer->ReplaceQT(l);
    }
  }
  // The left sub-query now stands where the operator stood, and the operator moves below it.
  l->parent = p;
  (void)l->ReplaceQT(b);
  // Off the chain, the joined sub-query is not found as a partner by later members.
  UnchainME(l);
  e = l;
  NxQTElem* inner = b;
  (void)TransformSub2Up(inner);
  return 1;
}

// Runs once the tree below a member has been passed, when that tree may have shrunk to a constant.
void NxQTreeOptimizer::MemberAfter(NxQTElem*& e, NxQPTask* task) {
  NxSubClassElem* sub = e->cast2NxSubClassElem();
  if (sub == nullptr) return;
  // No embedded or referenced object satisfies FALSE: the sub-query is
  // false too, unless it is negated or counts, where no hit may satisfy it.
  if (sub->GetSubTree() != nullptr && sub->GetSubTree()->cast2NxFalseElem() != nullptr &&
      sub->GetNegation() == 0 && sub->GetCountCmpOp() == 0) {
    // The sub-task loses its condition before it is removed, because that condition is parked
    // together with the sub-query just below.
    if (NxQPlanElem* subTaskElem = sub->GetSubTask()) {
      subTaskElem->SetCondition(nullptr);
      subTaskElem->Remove();
    }
    PutConstant(e, task, false);
  }
}

// Chooses the rule set for an operator whose operands are both finished: constants first, then two
// value conditions on one member, then two referenced sub-queries, then a value condition beside
// an indexed sort. Any other pair is left alone with a result of 0.
int NxQTreeOptimizer::OperatorRules(NxQTElem*& e, NxQPTask* task) {
  NxBoolOpElem* b = e->cast2NxBoolOpElem();
  // Passing the operands may have replaced them, so their order is settled again before the rules
  // read left and right.
  b->ChangeTrees(0);
  NxQTElem* l = b->left;
  NxQTElem* r = b->right;
  if (l == nullptr || r == nullptr) return 0;
  if (IsConstant(l) || IsConstant(r)) return ConstantRules(e, task);

  const u16 lt = l->GetQTreeType();
  const u16 rt = r->GetQTreeType();
  if (lt == NxQT_TYPE && rt == NxQT_TYPE) {
    NxTypeElem* lc = l->cast2NxTypeElem();
    NxTypeElem* rc = r->cast2NxTypeElem();
    // The rules reason on relation bits alone, which would give wrong answers for a negated or
    // counted condition.
    if (lc->GetMemberId() == 0 || lc->GetMemberId() != rc->GetMemberId() ||
        lc->GetCountCmpOp() != 0 || rc->GetCountCmpOp() != 0 || lc->GetNegation() != 0 ||
        rc->GetNegation() != 0) {
      return 0;
    }
    b->memberId = lc->GetMemberId();
    if (b->treeType == NxQT_AND) return AndRules(e, task, lc, rc);
    if (b->treeType == NxQT_OR) return OrRules(e, task, lc, rc);
    return 0;
  }
  if (lt == NxQT_SUBCLASS && rt == NxQT_SUBCLASS && !l->HasAttr(NxQTA_EMBEDDED)) {
    if (Q_Rule_IsEnabled(125) == 0) return 0;
    NxQTElem* old = e;
    if (TransformSub2Up(e) == 0) return 0;
    if (e->GetParent() == nullptr) AdjustTreeRoot(task, old, e);
    return WRN_NX_TRANSFORMED;
  }
  if (lt == NxQT_TYPE && rt == NxQT_SORT && r->HasAttr(NxQTA_INDEXED) && l->GetMemberId() != 0 &&
      l->GetMemberId() == r->GetMemberId() && Q_Rule_IsEnabled(135) != 0) {
    b->memberId = l->GetMemberId();
    // Lets the condition's bounds refer to the operator, so that they stand for the condition and
    // the sort together.
    l->cast2NxTypeElem()->GetTreeBounds().element = b;
  }
  return 0;
}

// Folds an operator with a constant operand. FALSE decides AND (101) and drops out of OR and XOR
// (102); TRUE drops out of AND and NXOR (104) and decides OR (105).
int NxQTreeOptimizer::ConstantRules(NxQTElem*& e, NxQPTask* task) {
  NxBoolOpElem* b = e->cast2NxBoolOpElem();
  // If both operands are constants, the right one is the constant and the left one plays x: FALSE
  // OR TRUE gives TRUE by rule 105.
  NxQTElem* c = IsConstant(b->right) ? b->right : b->left;
  NxQTElem* x = b->GetOtherQT(c);
  const bool truth = c->cast2NxTrueElem() != nullptr;
  const u16 op = b->treeType;
  short rule = 0;
  NxQTElem* keep = nullptr;
  if (!truth) {
    if (op == NxQT_AND) rule = 101, keep = c;
    else if (op == NxQT_OR || op == NxQT_XOR) rule = 102, keep = x;
    else if (op == NxQT_NXOR) rule = 103;
  } else {
    if (op == NxQT_AND || op == NxQT_NXOR) rule = 104, keep = x;
    else if (op == NxQT_OR) rule = 105, keep = c;
    else if (op == NxQT_XOR) rule = 106;
  }
  if (rule == 0 || Q_Rule_IsEnabled(rule) == 0) return 0;
  // Rules 103 and 106, x NXOR FALSE and x XOR TRUE, would need the negation of x. They are traced
  // and the operator stays.
  if (keep == nullptr) {
    RuleNotImpl(rule, e);
    return 0;
  }
  TakePlace(e, task, keep);
  // Returns 0 instead of WRN_NX_TRANSFORMED, so the operators above still pass their other operand
  // and apply their own rules.
  return 0;
}

// Returns the sign of l's stored value against r's. When the values cannot be compared, warning is
// 1 and the result 0 does not mean equal, so callers must test the warning first.
int NxQTreeOptimizer::CompareValues(NxTypeElem* l, NxTypeElem* r, u16 modifiers,
                                    int& warning) const {
  warning = 0;
  NxTypeMgr* types = typeMgr != nullptr ? typeMgr : l->GetTypeMgr();
  if (types == nullptr || l->GetStoredValue() == nullptr || r->GetStoredValue() == nullptr ||
      l->GetNumElements() != r->GetNumElements() || l->GetBaseTypeId() != r->GetBaseTypeId()) {
    warning = 1;
    return 0;
  }
  return Sign(types->Cmp(l->GetBaseTypeId(), l->GetStoredValue(), r->GetStoredValue(), modifiers,
                         l->GetNumElements(), NX_FORMAT_RECORD));
}

// Merges two conditions on one member under AND. Equal values intersect their relation bits; for
// different values the outcome depends on whether the smaller one admits values above it and the
// greater one values below it.
int NxQTreeOptimizer::AndRules(NxQTElem*& e, NxQPTask* task, NxTypeElem* l, NxTypeElem* r) {
  if (Q_Rule_IsEnabled(134) == 0) return 0;
  NxBoolOpElem* b = e->cast2NxBoolOpElem();
  // A wildcard pattern is not a single value that could be ordered, so the conditions stay apart
  // and just the bounds are tied to the operator.
  if (((l->GetRelation() | r->GetRelation()) & NxCMP_WLD) != 0) {
    l->GetTreeBounds().element = b;
    return 0;
  }
  // Values compared under other modifiers (case, diacritics) may be equal
  // where the bytes differ: only conditions compared alike are merged.
  if (l->GetModifiers() != r->GetModifiers()) return 0;
  const bool isString = l->GetBaseTypeId() == kStringType;
  if (isString && (l->GetModifiers() & ~NxCMP_IGNOREWILDCARDS) != 0) return 0;
  int unusable = 0;
  const int v = CompareValues(l, r, NxCMP_IGNOREWILDCARDS, unusable);
  if (unusable != 0) return 0;
  const u16 lr = l->GetRelation() & kRelationBits;
  const u16 rr = r->GetRelation() & kRelationBits;

  if (v == 0) {
    // Both must hold, so the shared bits remain: a <= 5 AND a >= 5 leaves a = 5, and a < 5 AND a
    // <= 5 leaves a < 5. With a < 5 AND a > 5 no bit is left, which makes the operator FALSE.
    const u16 common = lr & rr;
    if (common == 0) {
      if (isString || Q_Rule_IsEnabled(113) == 0) return 0;
      PutConstant(e, task, false);
      return WRN_NX_TRANSFORMED;
    }
    if (lr != rr && common == NxCMP_EQ && Q_Rule_IsEnabled(110) != 0) {
      NxTreeBounds& lb = l->GetTreeBounds();
      NxTreeBounds& rb = r->GetTreeBounds();
      // The operator is about to be parked, so bounds that refer to it are turned back to the
      // surviving condition. The keys must be taken over now as well, before r is parked.
      if (lb.element == b) lb.element = l;
      TakeKey(lb.lowerKey, lb.lowerKeyLength, lb.lowerOperator, rb.lowerKey, rb.lowerKeyLength,
              rb.lowerOperator);
      TakeKey(lb.upperKey, lb.upperKeyLength, lb.upperOperator, rb.upperKey, rb.upperKeyLength,
              rb.upperOperator);
    }
    // Only the three relation bits change; other flags in the relation are kept.
    l->SetRelation(static_cast<u16>((l->GetRelation() & ~kRelationBits) | common));
    TakePlace(e, task, l);
    // The relation has changed, so the condition is prepared again, and the result of that becomes
    // the result of the rule.
    return l->Prepare(base, task, noIndex, nullptr, nullptr);
  }

  // From here on s holds the smaller value and g the greater, regardless of which operand each one
  // is. The examples below use 3 and 7.
  NxTypeElem* s = v < 0 ? l : r;
  NxTypeElem* g = v < 0 ? r : l;
  const u16 sr = s->GetRelation() & kRelationBits;
  const u16 gr = g->GetRelation() & kRelationBits;
  const bool sGreater = (sr & NxCMP_GT) != 0;
  const bool gLess = (gr & NxCMP_LT) != 0;
  // a = 3 AND a = 7 cannot both hold.
  if (sr == NxCMP_EQ && gr == NxCMP_EQ) {
    if (Q_Rule_IsEnabled(120) == 0) return 0;
    PutConstant(e, task, false);
    return WRN_NX_TRANSFORMED;
  }
  // Nothing above 3 and nothing below 7 is allowed, as in a <= 3 AND a >= 7 or a = 3 AND a > 7, so
  // no value remains.
  if (!sGreater && !gLess) {
    if (Q_Rule_IsEnabled(121) == 0) return 0;
    PutConstant(e, task, false);
    return WRN_NX_TRANSFORMED;
  }
  // A true range such as a > 3 AND a < 7. Both conditions stay in the tree, but s collects the
  // upper key too, so that its bounds describe the whole range.
  if ((sr == NxCMP_GT || sr == NxCMP_GTE) && (gr == NxCMP_LT || gr == NxCMP_LTE)) {
    NxTreeBounds& sb = s->GetTreeBounds();
    // Bounds that already refer to this operator show that the range was built before; it is not
    // built twice.
    if (sb.element == b || Q_Rule_IsEnabled(124) == 0) return 0;
    NxTreeBounds& gb = g->GetTreeBounds();
    TakeKey(sb.upperKey, sb.upperKeyLength, sb.upperOperator, gb.upperKey, gb.upperKeyLength,
            gb.upperOperator);
    if (sb.lowerKey != nullptr || sb.upperKey != nullptr) sb.element = b;
    // The range sits in s. If s is the right operand with the higher OptVal, the two values are
    // exchanged, so that the reordering goes by the lower one for s.
    if (l == g && s->GetOptVal() > g->GetOptVal()) {
      const float sv = s->GetOptVal();
      s->SetOptVal(g->GetOptVal());
      g->SetOptVal(sv);
      b->ChangeTrees(0);
    }
    return 0;
  }
  // The condition on the smaller value is the narrower one: a < 3 AND a < 7 is a < 3, and a = 3
  // AND a <> 7 is a = 3.
  if (!sGreater && gLess) {
    if (Q_Rule_IsEnabled(122) != 0) TakePlace(e, task, s);
    return 0;
  }
  // The mirror case: a > 3 AND a > 7 is a > 7.
  if (sGreater && !gLess) {
    if (Q_Rule_IsEnabled(123) != 0) TakePlace(e, task, g);
    return 0;
  }
  // What remains has an unequal on one side or both, as in a <> 3 AND a < 7, where neither
  // condition contains the other.
  return 0;
}

// Merges two conditions on one member under OR, where the wider condition survives. Pairs outside
// the table, such as a < 3 OR a > 7, are kept as they are.
int NxQTreeOptimizer::OrRules(NxQTElem*& e, NxQPTask* task, NxTypeElem* l, NxTypeElem* r) {
  if (Q_Rule_IsEnabled(133) == 0) return 0;
  if (((l->GetRelation() | r->GetRelation()) & NxCMP_WLD) != 0) return 0;
  int unusable = 0;
  const int v = CompareValues(l, r, 0, unusable);
  if (unusable != 0) return 0;
  if (l->GetBaseTypeId() == kStringType) {
    if (((l->GetModifiers() | r->GetModifiers()) & ~NxCMP_IGNOREWILDCARDS) != 0) return 0;
    // Strings must also come out in the same order under an exact match; if the order depends on
    // how they are matched, no condition can be said to contain the other.
    if (CompareValues(l, r, NxCMP_EXACTMATCH, unusable) != v || unusable != 0) return 0;
  }
  const u16 lr = l->GetRelation() & kRelationBits;
  const u16 rr = r->GetRelation() & kRelationBits;

  if (v == 0) {
    // The same condition twice: a < 5 OR a < 5 keeps the left one.
    if (lr == rr) {
      if (Q_Rule_IsEnabled(126) == 0) return 0;
      TakePlace(e, task, l);
      return WRN_NX_TRANSFORMED;
    }
    // a = 5 OR a <> 5 accepts any value.
    if ((lr | rr) == (NxCMP_EQ | NxCMP_NEQ) && (lr == NxCMP_EQ || rr == NxCMP_EQ)) {
      if (Q_Rule_IsEnabled(127) == 0) return 0;
      PutConstant(e, task, true);
      return WRN_NX_TRANSFORMED;
    }
    // a < 5 OR a > 5 becomes a <> 5, written into the right condition, which then takes the
    // operator's place.
    if ((lr | rr) == NxCMP_NEQ && lr != rr && (lr == NxCMP_LT || lr == NxCMP_GT)) {
      if (Q_Rule_IsEnabled(128) == 0) return 0;
      r->SetRelation(static_cast<u16>((r->GetRelation() & ~kRelationBits) | NxCMP_NEQ));
      TakePlace(e, task, r);
      return WRN_NX_TRANSFORMED;
    }
    return 0;
  }

  const Family lf = FamilyOf(lr);
  const Family rf = FamilyOf(rr);
  short rule = 0;
  NxQTElem* keep = nullptr;
  bool toTrue = false;
  if (lf == Family::kEqual && rf == Family::kEqual) {
    // a = 3 OR a = 7 is recognised and traced, but has no shorter form here.
    if (Q_Rule_IsEnabled(129) != 0) RuleNotImpl(129, e);
    return 0;
  }
  // v is the sign of the left value against the right one. Rule 131 keeps the containing
  // condition: a = 3 OR a < 7 has v = -1 and keeps a < 7, and a > 3 OR a > 7 keeps a > 3. Rule 130
  // finds overlapping halves: a < 7 OR a > 3 has v = 1 and is TRUE.
  if (lf == Family::kEqual && rf == Family::kLess && v < 0) rule = 131, keep = r;
  else if (lf == Family::kEqual && rf == Family::kGreater && v > 0) rule = 131, keep = r;
  else if (lf == Family::kLess && rf == Family::kLess) rule = 131, keep = v > 0 ? l : r;
  else if (lf == Family::kLess && rf == Family::kEqual && v > 0) rule = 131, keep = l;
  else if (lf == Family::kLess && rf == Family::kGreater && v > 0) rule = 130, toTrue = true;
  else if (lf == Family::kGreater && rf == Family::kGreater) rule = 131, keep = v < 0 ? l : r;
  else if (lf == Family::kGreater && rf == Family::kLess && v < 0) rule = 130, toTrue = true;
  else if (lf == Family::kGreater && rf == Family::kEqual && v < 0) rule = 131, keep = l;
  if (rule == 0 || Q_Rule_IsEnabled(rule) == 0) return 0;
  if (toTrue) PutConstant(e, task, true); else TakePlace(e, task, keep);
  return WRN_NX_TRANSFORMED;
}

// ---- Entry points without indexes -------------------------------------------------------

int NxQTreeOptimizer::Run_NoIndex(NxQTElem*& root) {
  if (root == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int rc = root->Prepare(base, nullptr, noIndex, nullptr, nullptr);
  if (rc >= 0) {
    const int pass = OptimizeTree(root, nullptr);
    // A transformed tree is no news to the caller, so in that case the result of Prepare stands;
    // any other result of the pass replaces it.
    if (pass != WRN_NX_TRANSFORMED) rc = pass;
  }
  // The reference to the plan is dropped at the end of the run, also when Prepare failed.
  plan = nullptr;
  return rc;
}

int NxQTreeOptimizer::Run_Memory(NxQTElem*& root, u16* listCounter) {
  if (root == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Must be set before Prepare, which receives it; AndRules passes it on again when it prepares a
  // merged condition.
  noIndex = 1;
  const int rc = root->Prepare(base, nullptr, noIndex, nullptr, listCounter);
  if (rc < 0) return rc;
  const int pass = OptimizeTree(root, nullptr);
  // Unlike Run_NoIndex, a non-negative result of Prepare is not handed on; the caller gets the
  // result of the pass, with the transformed warning turned into 0.
  return pass == WRN_NX_TRANSFORMED ? 0 : pass;
}

// ---- Index candidates ------------------------------------------------------------------

int NxQTreeOptimizer::ShouldWeUseAnIndex(NxMemberElem* e) {
  if (e == nullptr) return 0;
  switch (e->GetQTreeType()) {
    case NxQT_TYPE: {
      NxTypeElem* t = e->cast2NxTypeElem();
      const u16 unequal = NxCMP_LT | NxCMP_GT;
      // An unequal condition excludes one value and accepts both sides of it, so there is no
      // single range to look up and an index is not used.
      return t != nullptr && (t->GetRelation() & unequal) != unequal ? 1 : 0;
    }
    case NxQT_SUBCLASS:
    case NxQT_SORT: return 1;
    default: return 0;
  }
}

// Follows an index path and the condition tree down together and returns 1 if some condition fits
// the path. The left operand is tried first, and the first match ends the search.
int NxQTreeOptimizer::_CanUseIndex4Tree(NxIndexMP* path, NxQTElem* e, NxQTElem** found) {
  if (found != nullptr) *found = nullptr;
  if (path == nullptr || e == nullptr) return 0;
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    if (_CanUseIndex4Tree(path, op->GetLeft(), found) != 0) return 1;
    return _CanUseIndex4Tree(path, op->GetRight(), found);
  }
  NxMemberElem* m = e->cast2NxMemberElem();
  NxMember* member = path->GetMember();
  // The member id is the member's address as a number, so this tests for the same member object.
  if (m == nullptr || member == nullptr || reinterpret_cast<u64>(member) != m->GetMemberId()) return 0;
  NxSubClassElem* sub = e->cast2NxSubClassElem();
  const bool embedded = (e->GetAttr() & NxQTA_EMBEDDED) != 0;
  NxIndexClassMP* classPath = path->cast2NxIndexClassMP();
  if (classPath == nullptr) {
    // At the end of the path a value condition fits, and so does a referenced sub-query if the
    // path ends in a reference.
    if (sub == nullptr || (!embedded && path->cast2NxIndexRefMP() != nullptr)) {
      if (found != nullptr) *found = e;
      return 1;
    }
    return 0;
  }
  // A path that goes through a class needs a sub-query at the same level, and the rest of the path
  // must fit inside it.
  if (sub == nullptr || classPath->subPath == nullptr ||
      _CanUseIndex4Tree(classPath->subPath, sub->GetSubTree(), found) == 0) {
    return 0;
  }
  // Below a referenced sub-query the condition lives in another class.
  if (!embedded && found != nullptr) *found = nullptr;
  // The result can therefore be 1 while *found is null, and callers have to expect that.
  return 1;
}

// ---- Plan shaping --------------------------------------------------------------------

namespace {

NxQPNode* NextValidNode(const NxQPNode* n) {
  NxQPlanElem* e = n->GetNext(1);
  return e != nullptr ? e->cast2NxQPNode() : nullptr;
}

// The boolean operators above e, from its parent up to the first ancestor
// that is not one.
template <typename Visit>
void ForBoolOpsAbove(NxQTElem* e, Visit visit) {
  for (NxQTElem* p = e != nullptr ? e->GetParent() : nullptr; p != nullptr; p = p->GetParent()) {
    NxBoolOpElem* op = p->cast2NxBoolOpElem();
    if (op == nullptr) return;
    if (!visit(op)) return;
  }
}

// Works from the nearest operator upwards, so each operator is reordered after the ones below it.
void ReorderAbove(NxQTElem* e) {
  ForBoolOpsAbove(e, [](NxBoolOpElem* op) {
    op->ChangeTrees(0);
    return true;
  });
}

// The rule that ignores an index for the sort member of a node: 2 for the
// root of a sub-task that costs more than its sub-query, else 3 when the
// sort member is combined with other conditions; 0 when none applies.
short SortRuleFor(NxQPTask* task, NxQTElem* e) {
  NxQTElem* parent = e->GetParent();
  if (!task->IsMain() && task->GetCondition() == e && parent != nullptr &&
      parent->cast2NxSubClassElem() != nullptr && e->GetOptVal() > parent->GetOptVal() &&
      Q_Rule_IsEnabled(2) != 0) {
    return 2;
  }
  short rule = 0;
  // The first operator above e is enough if rule 3 is enabled, and the walk stops there.
  ForBoolOpsAbove(e, [&rule](NxBoolOpElem*) {
    if (Q_Rule_IsEnabled(3) != 0) rule = 3;
    return rule == 0;
  });
  return rule;
}

}  // namespace

// Disables nodes that should not be used, sorts the remaining ones by cost and settles the task's
// flags. Returns the number of nodes disabled or moved, so 0 means that nothing changed.
int NxQTreeOptimizer::ShapeTaskNodes(NxQPTask* task) {
  if (task == nullptr) return 0;
  int changes = 0;
  const int level = NxQueryTraceLevel();
  smp_io* console = GetConsole();
  for (NxQPNode* n = task->GetFirst(1); n != nullptr;) {
    // Fetched before n can be disabled, so that the walk does not depend on the state of n.
    NxQPNode* next = NextValidNode(n);
    NxQTElem* e = n->GetCondition();
    // With a prescribed index, the main task keeps only nodes that use it; sub-tasks are not
    // restricted.
    if (prescribed != nullptr && task->IsMain() && n->GetIndexSpec() != prescribed) {
      n->Disable();
      if (e != nullptr) e->SetAttr(0, NxQTA_INDEXED);
      ++changes;
    } else if (e != nullptr && e->GetQTreeType() == NxQT_SORT) {
      if (const short rule = SortRuleFor(task, e); rule != 0) {
        n->Disable();
        ++changes;
        if (level > 1 && console != nullptr) {
          *console << "ignored:" << Q_Rule_Name(rule) << "\n";
          n->Print(*console, static_cast<u32>(level) << 8);
          console->flush();
        }
        ReorderAbove(e);
      }
    }
    n = next;
  }
  if (NxBoolOpElem* root = task->GetCondition() != nullptr ? task->GetCondition()->cast2NxBoolOpElem()
                                                           : nullptr) {
    root->ChangeTrees(2);
  }
  // Cheaper nodes first, in passes until nothing moves.
  for (bool first = true, moved = true; moved; first = false) {
    moved = false;
    NxQPNode* n = task->GetFirst(1);
    if (first && n != nullptr) {
      // Done once, for the node that is first before sorting: any operator other than AND above
      // its condition sets the flag, and the walk ends there.
      ForBoolOpsAbove(n->GetCondition(), [task](NxBoolOpElem* op) {
        if (op->GetQTreeType() == NxQT_AND) return true;
        task->SetFlags(task->GetFlags() | NxQPE_NOT_ALL_AND);
        return false;
      });
    }
    while (n != nullptr) {
      NxQPNode* next = NextValidNode(n);
      // Only a strictly cheaper successor moves ahead, so equal nodes keep their order and the
      // passes come to an end. Costs 5, 3, 1 become 3, 1, 5, then 1, 3, 5, and a third pass moves
      // nothing.
      if (next != nullptr && n->CompareEval(next) > 0) {
        (void)task->RemoveItem(next);
        task->Insert(next, n);
        moved = true;
        ++changes;
        continue;  // n is compared with its new successor
      }
      n = next;
    }
  }
  // The filter is tried only for a task left with a single valid node.
  if (NxQueryTry2Filter() > 0 && task->GetNumValidNodes() == 1) (void)task->GetFirst(1)->BeFilter();
  // A sub-task without usable nodes is switched off, while the main task stays even then.
  if (!task->IsMain() && !task->HasValidNodes()) task->Disable();
  return changes;
}

// Links nodes whose conditions are equal, so that one result can serve both, and returns the
// number of links. Run it on nodes that are already chosen, since disabled ones are not visited.
int NxQTreeOptimizer::ShareEqualExpressions() {
  if (plan == nullptr) return 0;
  int linked = 0;
  NxQTApplierCompareQTree compare;
  for (NxQPTask* t1 = plan->GetFirst(1); t1 != nullptr; t1 = t1->GetNext(1)) {
    for (NxQPNode* n1 = t1->GetFirst(1); n1 != nullptr; n1 = NextValidNode(n1)) {
      for (NxQPTask* t2 = t1; t2 != nullptr; t2 = t2->GetNext(1)) {
        // A result is built for its task's class: nodes of another class
        // answer another scope.
        if ((t1->GetClassId() != t2->GetClassId()) != 0) continue;
        // In the same task the search starts behind n1, and t2 starts at t1, so a pair is examined
        // once and a node is not compared with itself.
        NxQPNode* n2 = t2 == t1 ? NextValidNode(n1) : t2->GetFirst(1);
        for (; n2 != nullptr; n2 = NextValidNode(n2)) {
          // A node that already has a partner is not linked a second time. The cheap comparisons
          // come before the walk through both trees.
          if (n2->GetResultPartner() != nullptr || n1->GetBucket() != n2->GetBucket() ||
              n1->GetIndexId() != n2->GetIndexId()) {
            continue;
          }
          if (SyncWalk(n1->GetCondition(), n2->GetCondition(), &compare) != 0) continue;
          n1->AddResultPartner(n2);
          ++linked;
          if (NxQueryTraceLevel() > 4) {
            if (smp_io* console = GetConsole()) {
              *console << "@Optimizer: equal expressions used by QPNode-" << n1->GetNumber()
                       << " and QPNode-" << n2->GetNumber() << "\n";
              console->flush();
            }
          }
        }
      }
    }
  }
  return linked;
}

// ---- Sort numbering --------------------------------------------------------------------

namespace {

// The nearest ancestor of e that is an operator other than AND.
NxQTElem* AnchorAbove(NxQTElem* e) {
  // Passes over AND operators and sub-queries. Null means that no alternative lies above e, so a
  // sort there applies without needing a counterpart.
  for (NxQTElem* p = e != nullptr ? e->GetParent() : nullptr; p != nullptr; p = p->GetParent()) {
    if ((p->GetQTreeType() & NxQT_BOOLOP) != 0 && p->GetQTreeType() != NxQT_AND) return p;
  }
  return nullptr;
}

// Sorts are interchangeable only if member, parameter, base type and sort operation all agree.
bool SameSort(NxSortElem* a, NxSortElem* b) {
  return a->GetMemberId() == b->GetMemberId() && a->GetCachedParam() == b->GetCachedParam() &&
         a->GetBaseTypeId() == b->GetBaseTypeId() && a->GetSortOp() == b->GetSortOp();
}

// Representatives point to lower entries, so the chain ends.
u16 Representative(const std::vector<NxSortArrayEntry>& entries, u16 i) {
  while (entries[i].representative != i) i = entries[i].representative;
  return i;
}

}  // namespace

// Fills the table by each sort's position. The tree is visited from left to right and a filled
// slot is not overwritten, so the first sort with a given position counts; positions beyond the
// table are ignored.
void NxQTreeOptimizer::FindSorts(NxQTElem* e, NxSortArrayEntry* entries, u16 count) {
  std::vector<NxQTElem*> pending{e};
  while (!pending.empty()) {
    NxQTElem* x = pending.back();
    pending.pop_back();
    if (x == nullptr) continue;
    if (NxBoolOpElem* op = x->cast2NxBoolOpElem()) {
      pending.push_back(op->GetRight());  // the left operand first
      pending.push_back(op->GetLeft());
    } else if (NxSortElem* sort = x->cast2NxSortElem()) {
      const u16 n = sort->GetSortPos();
      if (n < count && entries[n].representative == n && entries[n].sort == nullptr) {
        entries[n].sort = sort;
        entries[n].anchor = AnchorAbove(sort);
      }
    } else if (NxSubClassElem* sub = x->cast2NxSubClassElem()) {
      pending.push_back(sub->GetSubTree());
    }
  }
}

// Gives equal sorts in the branches of an OR a common number. In (a = 1 AND sort x) OR (b = 2 AND
// sort x), sorts 0 and 1 share the OR as anchor; entry 1 gets representative 0, both end with
// number 0 and sortCount drops from 2 to 1.
int NxQTreeOptimizer::MergeSorts(NxQTElem* root, u16& sortCount) {
  if (sortCount == 0) return 0;
  std::vector<NxSortArrayEntry> entries(sortCount);
  for (u16 i = 0; i < sortCount; ++i) entries[i].representative = i;
  FindSorts(root, entries.data(), sortCount);

  for (;;) {
    bool mergedAny = false;
    bool unmatched = false;
    for (u16 i = 0; i < sortCount; ++i) {
      NxSortArrayEntry& a = entries[i];
      // Entries without an anchor need no partner, and those already merged have found theirs.
      if (a.anchor == nullptr || a.merged || a.sort == nullptr) continue;
      for (u16 j = 0; j < sortCount; ++j) {
        NxSortArrayEntry& b = entries[j];
        if (j == i || b.sort == nullptr || b.anchor != a.anchor || !SameSort(a.sort, b.sort)) continue;
        a.merged = true;
        b.merged = true;
        // Joined as sets: an entry merged twice keeps both partners.
        const u16 ra = Representative(entries, i);
        const u16 rb = Representative(entries, j);
        if (ra != rb) entries[std::max(ra, rb)].representative = std::min(ra, rb);
        // The merged sort now stands for the whole operator, so it must next find its match at the
        // operator above, if there is one.
        b.anchor = AnchorAbove(b.anchor);
        mergedAny = true;
      }
      if (!a.merged) unmatched = true;
    }
    // A merge may have raised an anchor to where another sort is waiting, so the table is searched
    // again. Each merge moves an anchor upwards, which bounds the number of rounds.
    if (mergedAny) continue;
    // A sort in one branch without an equal one beside it is an error. Neither sortCount nor any
    // sort position has been changed at this point.
    if (unmatched) return ERR_NX_SYNTAX;
    break;
  }

  u16 next = 0;
  for (u16 i = 0; i < sortCount; ++i) {
    // Numbers are given to representatives first and without gaps, then copied to the others
    // below: three sorts with 0 and 2 merged get 0, 1, 0 and a count of 2.
    if (Representative(entries, i) == i) entries[i].newNumber = next++;
  }
  for (u16 i = 0; i < sortCount; ++i) {
    entries[i].newNumber = entries[Representative(entries, i)].newNumber;
    if (entries[i].sort != nullptr) entries[i].sort->sortPos = entries[i].newNumber;
  }
  sortCount = next;
  return 0;
}

// ---- Walks ---------------------------------------------------------------------------

int NxQTreeOptimizer::Walk(NxQTElem* e, NxQTApplier* applier) {
  if (e == nullptr || applier == nullptr) return 0;
  // A negative result keeps the walk out of everything below e, yet ApplyPost is still called for
  // e, so paired work in the two hooks stays balanced.
  const int pre = applier->ApplyPre(e);
  int walk = pre;
  if (pre >= 0) {
    walk = 0;
    if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
      walk = Walk(op->left, applier);
      if (walk >= 0) {
        const int right = Walk(op->right, applier);
        // The first nonzero result is kept, but an error from the right operand replaces a
        // positive one from the left. An error on the left skips the right operand.
        if (right < 0 || walk == 0) walk = right;
      }
    } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
      walk = Walk(sub->GetSubTree(), applier);
    } else if (NxCompoundElem* compound = e->cast2NxCompoundElem(); compound != nullptr && pre == 0) {
      NxQTElem* component = nullptr;
      for (u32 i = 0; walk == 0 && i < compound->GetNumComponents(); ++i) {
        if (compound->Get(component, static_cast<int>(i)) == 0) walk = Walk(component, applier);
      }
    }
    if (walk == 0) walk = pre;
  }
  const int post = applier->ApplyPost(e);
  // Errors come first, those from below or from ApplyPre ahead of those from ApplyPost; after them
  // a positive result from the walk wins over the one from ApplyPost.
  if (walk < 0) return walk;
  if (post < 0) return post;
  return walk != 0 ? walk : post;
}

// Walks two trees in step and returns 0 if they have the same shape and the applier accepted each
// pair. The first nonzero result ends the walk. Operands are matched by position, so A AND B does
// not equal B AND A.
int NxQTreeOptimizer::SyncWalk(NxQTElem* a, NxQTElem* b, NxQTApplier* applier) {
  NxQTApplierCompareQTree compare;
  if (applier == nullptr) applier = &compare;
  if (a == nullptr || b == nullptr || a->GetQTreeType() != b->GetQTreeType()) return -1;
  const int rc = applier->ApplySync(a, b);
  if (rc != 0) return rc;
  NxBoolOpElem* oa = a->cast2NxBoolOpElem();
  NxBoolOpElem* ob = b->cast2NxBoolOpElem();
  if (oa != nullptr && ob != nullptr) {
    const int left = SyncWalk(oa->left, ob->left, applier);
    return left != 0 ? left : SyncWalk(oa->right, ob->right, applier);
  }
  NxSubClassElem* sa = a->cast2NxSubClassElem();
  NxSubClassElem* sb = b->cast2NxSubClassElem();
  if (sa != nullptr && sb != nullptr) {
    // Two empty sub-queries are alike; if just one is empty, the call below gets a null and
    // returns -1.
    if (sa->GetSubTree() == nullptr && sb->GetSubTree() == nullptr) return 0;
    return SyncWalk(sa->GetSubTree(), sb->GetSubTree(), applier);
  }
  NxCompoundElem* ca = a->cast2NxCompoundElem();
  NxCompoundElem* cb = b->cast2NxCompoundElem();
  if (ca != nullptr && cb != nullptr) {
    // The counts must agree first, because the loop runs over the components of one side only.
    if (ca->GetNumComponents() != cb->GetNumComponents()) return -1;
    for (u32 i = 0; i < ca->GetNumComponents(); ++i) {
      NxQTElem* x = nullptr;
      NxQTElem* y = nullptr;
      if (ca->Get(x, static_cast<int>(i)) != 0 || cb->Get(y, static_cast<int>(i)) != 0) return -1;
      const int pair = SyncWalk(x, y, applier);
      if (pair != 0) return pair;
    }
  }
  return 0;
}
