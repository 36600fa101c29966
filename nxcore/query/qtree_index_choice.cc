// The index choice of the optimizer: which index serves an element, the
// scoring of a class's simple and compound candidates, and the building of
// compound-index elements out of ANDed conditions with their concatenated
// key range.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/query/qtree_keys.h"

namespace {

// These numbers are handed to Q_Rule_IsEnabled. Each switches one decision in this file, and the
// code has a defined outcome for a disabled rule, so a choice made here can differ between rule
// settings.
constexpr short kRuleCompoundComponents = 1;
constexpr short kRuleSignificance = 10;
constexpr short kRulePrefix = 14;
constexpr short kRuleFirstComponentRange = 132;
// A relation with all three bits holds for smaller, equal and greater values alike. Search4Index
// replaces such a condition by a constant instead of looking for an index.
constexpr u16 kAlwaysTrue = NxCMP_EQ | NxCMP_LT | NxCMP_GT;

// Null at any link of the chain gives null. Search4Index and ApplyCompound turn that into
// ERR_NX_NO_CLASSDESC, because without a persistent class there is no index list to read.
NxMetaPersClass* PersClassOf(NxMemberElem* e) {
  NxMetaTypeHandle* handle = e != nullptr ? e->GetClassHandle() : nullptr;
  NxMetaType* desc = handle != nullptr ? handle->GetClassDesc() : nullptr;
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}

// The member id is compared with the address that GetMember returns. An id of 0 matches nothing,
// so an element without a member is not paired with a path that has none either.
bool IsAbout(NxIndexMP* path, u64 memberId) {
  return path != nullptr && memberId != 0 && reinterpret_cast<u64>(path->GetMember()) == memberId;
}

// A member condition or a sort member.
bool IsCondition(NxQTElem* e) { return e != nullptr && e->cast2NxTypeElem() != nullptr; }

bool IsTypeOrRefStep(NxIndexMP* step) {
  return step != nullptr && (step->cast2NxIndexTypeMP() != nullptr || step->cast2NxIndexRefMP() != nullptr);
}

// The path that owns the index a component or sub-path belongs to.
NxIndexMP* TopOf(NxIndexMP* path) {
  while (path != nullptr && path->parent != nullptr) path = path->parent;
  return path;
}

// The index entry of a path in its bucket; null when the bucket does not
// know it.
const NxBkIdxSpecEntry* EntryOf(NxBase* base, NxIndexMP* path, NxIndexSpec** spec) {
  // Components and sub-paths have no lookup of their own here: the bucket and logicalIndexId are
  // both taken from the topmost path.
  NxIndexMP* top = TopOf(path);
  int error = 0;
  NxLocalBucket* bucket = top != nullptr ? top->GetBucket(base, error, 1) : nullptr;
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* found = bucket != nullptr ? bucket->GetIndexSpec(top->logicalIndexId, entry, 1) : nullptr;
  // The caller's pointer is written on failure too, so a null spec is the sign that the index is
  // not known. The error from GetBucket is not passed on.
  if (spec != nullptr) *spec = found;
  return entry;
}

// The path must not be null. ScanCandidates compares the result to tell whether two indexes belong
// to the same class.
NxMetaTypeHandle* OwnerOf(NxIndexMP* path) {
  return path->owningClassHandle != nullptr ? path->owningClassHandle : path->classHandle;
}

// The member condition or sort member below e through embedded
// sub-queries; e itself when it is one; null otherwise.
NxQTElem* ThroughEmbedded(NxQTElem* e) {
  // A sub-query without NxQTA_EMBEDDED is returned as it is and not entered. CompleteCompound
  // relies on this to recognize a reference component by its sub-query.
  while (e != nullptr) {
    NxSubClassElem* sub = e->cast2NxSubClassElem();
    if (sub == nullptr || !sub->HasAttr(NxQTA_EMBEDDED)) return e;
    e = sub->GetSubTree();
  }
  return nullptr;
}

// Follows a class component down a sub-query's sub-tree: the member
// condition or sort member reached at the path's type or reference step,
// with that step; null when the tree does not follow the path.
NxTypeElem* FollowClassPath(NxSubClassElem* sub, NxIndexClassMP* path, NxIndexMP*& step) {
  // The reference parameter is written even when the search fails, so step means something only
  // together with a non-null result.
  step = path->subPath;
  NxQTElem* tree = sub->GetSubTree();
  while (step != nullptr && tree != nullptr) {
    NxMemberElem* m = tree->cast2NxMemberElem();
    // Path and tree go down in lock step and must name the same member on each level. An AND
    // inside the sub-query ends the walk with null, since an operator is not a member element.
    if (m == nullptr || !IsAbout(step, m->GetMemberId())) return nullptr;
    if (NxSubClassElem* inner = m->cast2NxSubClassElem()) {
      NxIndexClassMP* deeper = step->cast2NxIndexClassMP();
      if (deeper == nullptr) return nullptr;
      step = deeper->subPath;
      tree = inner->GetSubTree();
      continue;
    }
    return IsTypeOrRefStep(step) ? m->cast2NxTypeElem() : nullptr;
  }
  return nullptr;
}

// The type or reference step at the end of a path's class steps.
NxIndexMP* LastStep(NxIndexMP* path) {
  // A path that is not a class step comes back unchanged, so callers can pass any component
  // without checking its kind first.
  while (path != nullptr) {
    NxIndexClassMP* c = path->cast2NxIndexClassMP();
    if (c == nullptr) return path;
    path = c->subPath;
  }
  return nullptr;
}

// The deepest class step of a path.
NxIndexMP* LastClassStep(NxIndexMP* path) {
  NxIndexMP* last = nullptr;
  for (NxIndexClassMP* c = path != nullptr ? path->cast2NxIndexClassMP() : nullptr; c != nullptr;
       c = c->subPath != nullptr ? c->subPath->cast2NxIndexClassMP() : nullptr) {
    last = c;
  }
  // Null when the path itself does not start with a class step.
  return last;
}

NxQTElem* ComponentAt(NxCompoundElem* c, u32 i) {
  NxQTElem* e = nullptr;
  return c->Get(e, static_cast<int>(i)) == 0 ? e : nullptr;
}

// Looks for the same object, not an equal condition. The result -1 means that e is not a component
// of c.
int IndexOfComponent(NxCompoundElem* c, NxQTElem* e) {
  for (u32 i = 0; i < c->GetNumComponents(); ++i) {
    if (ComponentAt(c, i) == e) return static_cast<int>(i);
  }
  return -1;
}

// Whether a removed element (tree type 0) can be reached from e.
[[maybe_unused]] bool ReachesRemoved(NxQTElem* e) {
  // Uses its own stack instead of recursion. Null operands are accepted, since an operator may
  // have lost one, and the type is tested before any cast is made on the element.
  std::vector<NxQTElem*> pending{e};
  while (!pending.empty()) {
    NxQTElem* x = pending.back();
    pending.pop_back();
    if (x == nullptr) continue;
    if (x->GetQTreeType() == 0) return true;
    if (NxBoolOpElem* op = x->cast2NxBoolOpElem()) {
      pending.push_back(op->GetLeft());
      pending.push_back(op->GetRight());
    } else if (NxSubClassElem* sub = x->cast2NxSubClassElem()) {
      pending.push_back(sub->GetSubTree());
    } else if (NxCompoundElem* compound = x->cast2NxCompoundElem()) {
      for (u32 i = 0; i < compound->GetNumComponents(); ++i) pending.push_back(ComponentAt(compound, i));
    }
  }
  return false;
}

}  // namespace

// ---- Lists and appliers -------------------------------------------------------------------

NxAndExprList::NxAndExprList() : NxCList(sizeof(NxQTElem*), 8, nullptr) {}
NxAndExprList::~NxAndExprList() = default;
// Only the pointer goes into the list, so the entries stay usable just as long as the tree keeps
// those elements. ScanCandidates reads them before anything is restructured.
int NxAndExprList::Add(NxQTElem* e) { return Insert(GetCount(), &e); }
NxQTElem* NxAndExprList::At(u32 i) {
  NxQTElem* e = nullptr;
  return Get(i, &e) == 0 ? e : nullptr;
}

// Returning 0 for an element that does not match lets the walk go on to the next one. If the
// common element is not the walked one, the match counts only when the upper 16 bits of pathOps
// are zero.
int NxQTApplierPrepareSame::ApplyPre(NxQTElem* e) {
  NxMemberElem* m = e != nullptr ? e->cast2NxMemberElem() : nullptr;
  if (m == nullptr || reference_ == nullptr) return 0;
  u32 pathOps = 0;
  NxQTElem* common = m->IsSameMember(reference_, pathOps);
  if (common == nullptr) return 0;
  if (common != walked_ && (pathOps >> 16) != 0) return 0;
  return m->Prepare(base_, task_, 0, path_, nullptr);
}

// ---- Candidates ---------------------------------------------------------------------------

struct NxQTreeOptimizer::Candidate {
  // Null means that no usable index has been found yet; ApplyBest then does nothing.
  NxIndexMP* path = nullptr;
  bool compound = false;
  // Length of the unbroken run of matched components from the first one on. A simple index has 1.
  int prefix = 0;
  // Number of conditions that matched a component, with the first component counted as 1.
  int covered = 0;
  int uncovered = 0;
  u8 significance = 0;
  NxMetaTypeHandle* owner = nullptr;
  // The element that a simple index serves, which can lie deeper than the examined member. It
  // stays null for a compound candidate, and ScanCandidates uses that to let a simple index
  // compete with it.
  NxQTElem* found = nullptr;
};

// Asks two questions in turn: does the path fit the element's structure, and may the index be used
// now. An index without a descriptor counts as usable; one with a descriptor must be active; one
// the bucket does not know is refused.
int NxQTreeOptimizer::CanUseIndex4Tree(NxIndexMP* path, NxQTElem* e, NxQTElem** found) {
  if (_CanUseIndex4Tree(path, e, found) == 0) return 0;
  const NxBkIdxSpecEntry* entry = EntryOf(base, path, nullptr);
  if (entry == nullptr) return 0;
  return entry->descriptor == nullptr || entry->descriptor->state == NxDBIDXDESC_STATE_ACTIVE ? 1 : 0;
}

// Goes through the class's index list from position start and keeps the best candidate in best.
// The list ends at the first position for which GetIdxParm fails. secondStart reports the first
// simple index that serves a different element than the best one, so that Search4Index can scan
// again from there, or -1.
int NxQTreeOptimizer::ScanCandidates(NxMemberElem* m, NxMetaPersClass* cls, int start,
                                     Candidate& best, int& secondStart) {
  NxSubClassElem* sub = m->cast2NxSubClassElem();
  const bool embedded = m->HasAttr(NxQTA_EMBEDDED);
  NxTypeElem* condition = m->cast2NxTypeElem();
  const u16 unequal = NxCMP_LT | NxCMP_GT;
  // A relation with both the smaller and the greater bit excludes a single value at most and gives
  // no contiguous range, so compound indexes are passed over for it.
  const bool unequalRelation = condition != nullptr && (condition->GetRelation() & unequal) == unequal;
  NxAndExprList collected;
  bool collectedOnce = false;
  secondStart = -1;
  for (int i = start;; ++i) {
    NxIndexMP* path = nullptr;
    if (NxBucket::GetIdxParm(cls, path, i, NxSTART) != 0 || path == nullptr) break;
    if (prescribed != nullptr) {
      NxIndexSpec* spec = nullptr;
      (void)EntryOf(base, path, &spec);
      // With a prescribed index the others are skipped, not scored. The scan goes on, because the
      // prescribed one may come later in the list.
      if (spec != prescribed) continue;
    }
    if (NxIndexCompoundMP* cp = path->cast2NxIndexCompoundMP()) {
      NxIndexMP* first = nullptr;
      NxQTElem* found = nullptr;
      if (unequalRelation || cp->GetComponent(first, 0, NxSTART) != 0 ||
          CanUseIndex4Tree(first, m, &found) == 0) {
        continue;
      }
      // The ANDed conditions are gathered once for all compound candidates. In list mode
      // FindComponents adds members without looking at the path, so the list made for the first
      // compound fits the later ones as well. A sub-query that is not embedded collects nothing.
      if (!collectedOnce && (sub == nullptr || embedded)) {
        collectedOnce = true;
        NxQTElem* from = sub != nullptr && found != nullptr ? found : m;
        NxQTElem* parent = from->GetParent();
        if (parent != nullptr && parent->cast2NxBoolOpElem() != nullptr) {
          int next = 0;
          const int rc = FindComponents(parent, cp, next, nullptr, from, &collected);
          if (rc < 0) return rc;
        }
      }
      const int n = static_cast<int>(cp->GetNumComponents());
      // The first component is known to be served, since CanUseIndex4Tree has just accepted it.
      // The loop below therefore stops at component 1.
      int covered = 1;
      // The positions matched, to find the unbroken run 1, 2, 3, ... that
      // a prefix search can use. It grows with the conditions: a query of
      // many ANDed conditions is legal.
      std::vector<int> matched;
      const bool rule14 = Q_Rule_IsEnabled(kRulePrefix) != 0;
      for (int k = n - 1; k >= 1; --k) {
        NxIndexMP* component = nullptr;
        if (cp->GetComponent(component, k, NxSTART) != 0) break;
        for (u32 c = 0; c < collected.GetCount(); ++c) {
          NxQTElem* x = collected.At(c);
          if (x == nullptr || !IsAbout(component, x->GetMemberId())) continue;
          // A sub-query that is not embedded does not count as cover for a component.
          if (x->cast2NxSubClassElem() != nullptr && !x->HasAttr(NxQTA_EMBEDDED)) continue;
          ++covered;
          if (rule14) matched.push_back(k);
        }
      }
      // With the prefix rule off the prefix equals the best one so far, which leaves the decision
      // to covered and uncovered.
      int prefix = best.prefix;
      if (rule14) {
        // Example: with four components and conditions on 1 and 3, matched holds 3 and 1. The run
        // reaches 1 and breaks at 2, so prefix is 2, covered 3 and uncovered 1.
        prefix = 1;
        while (std::find(matched.begin(), matched.end(), prefix) != matched.end()) ++prefix;
      }
      const int uncovered = n - covered;
      // The order is longer prefix, then more covered conditions, then fewer uncovered components.
      // At equal prefix and cover, a compound of another owner class replaces the best without
      // looking at uncovered.
      const bool better =
          prefix > best.prefix ||
          (prefix == best.prefix &&
           (covered > best.covered ||
            (covered == best.covered && (OwnerOf(cp) != best.owner || uncovered < best.uncovered))));
      if (better) {
        best = Candidate{cp, true, prefix, covered, uncovered, cp->significance, OwnerOf(cp), nullptr};
        // A second start noted earlier was relative to the former best candidate and no longer
        // applies.
        secondStart = -1;
      }
      continue;
    }
    NxQTElem* found = nullptr;
    if (CanUseIndex4Tree(path, m, &found) == 0) continue;
    // A simple index competes only when it serves the same element as the best one, or when the
    // best is a compound or still missing. Otherwise it is a case for the second scan.
    if (best.path == nullptr || best.found == nullptr || best.found == found) {
      bool replace = true;
      if (best.path != nullptr) {
        // A compound that covers more than its first component keeps its place. One that covers
        // only the first of three, with covered 1 and uncovered 2, gives way to the simple index.
        if (best.covered > 1) {
          replace = false;
        } else if (best.uncovered > 0) {
          // Between simple indexes of one owner the earlier stays, unless the new one has a higher
          // significance while that rule is on, or is the path already set in the member.
          replace = true;
        } else if (!best.compound && OwnerOf(path) == best.owner &&
                   (path->significance <= best.significance ||
                    Q_Rule_IsEnabled(kRuleSignificance) == 0) &&
                   path != m->GetIdxMP()) {
          replace = false;
        }
      }
      if (replace) best = Candidate{path, false, 1, 1, 0, path->significance, OwnerOf(path), found};
    } else if (sub != nullptr && !m->HasAttr(NxQTA_CONTAINER) && secondStart < 0) {
      // Only the first such position is kept; the second scan starts there and sees the later ones
      // anyway.
      secondStart = i;
    }
  }
  return 0;
}

// Returns 0 when there is nothing to apply. The compound branch comes before the NxQTA_INDEXED
// test, so a member that already has an index can still become part of a compound, while a simple
// index is not applied twice.
int NxQTreeOptimizer::ApplyBest(NxMemberElem* m, Candidate& best, NxQTElem*& out, NxQPTask* task) {
  if (best.path == nullptr) return 0;
  if (best.compound) return ApplyCompound(m, best.path->cast2NxIndexCompoundMP(), out, task);
  if (m->HasAttr(NxQTA_INDEXED)) return 0;
  NxSubClassElem* sub = m->cast2NxSubClassElem();
  if (sub != nullptr && sub->HasAttr(NxQTA_EMBEDDED) && best.found != nullptr) {
    // The sub-query takes the path's class step and hands its sub-path
    // down; conditions deeper in its tree take the type step itself.
    if (best.found->GetParent() == m) return m->Prepare(base, task, noIndex, LastClassStep(best.path), nullptr);
    NxQTApplierPrepareSame same(base, task, m, best.found->cast2NxMemberElem(), LastStep(best.path));
    return Walk(sub->GetSubTree(), &same);
  }
  // The preparation asks the bucket for the member's first index: the
  // chosen one is set first so that it is the one used.
  if (NxTypeElem* t = m->cast2NxTypeElem()) t->SetIdxMP(best.path);
  return m->Prepare(base, task, noIndex, best.path, nullptr);
}

// Wraps the condition on the first component in a new compound element, collects the other
// components from the surrounding ANDs and completes the compound. Returns 0 with the tree
// unchanged when the first component does not fit, and kRestructured when operators around the
// compound have gone or m was removed.
int NxQTreeOptimizer::ApplyCompound(NxMemberElem* m, NxIndexCompoundMP* path, NxQTElem*& out,
                                    NxQPTask* task) {
  NxIndexMP* first = nullptr;
  if (path == nullptr || path->GetComponent(first, 0, NxSTART) != 0 || first == nullptr) return 0;
  NxSubClassElem* sub = m->cast2NxSubClassElem();
  NxMemberElem* target = nullptr;
  // Two cases. If the first component is a class path, the condition that takes the index lies
  // inside the sub-query and must be reached step by step. Otherwise m itself is the first
  // component.
  if ((IsCondition(m) && !IsTypeOrRefStep(first)) || (sub != nullptr && first->cast2NxIndexRefMP() == nullptr)) {
    NxIndexClassMP* classPath = first->cast2NxIndexClassMP();
    if (classPath == nullptr || sub == nullptr) return 0;
    NxIndexMP* step = nullptr;
    NxTypeElem* reached = FollowClassPath(sub, classPath, step);
    if (reached == nullptr) return 0;
    reached->SetIdxMP(step);
    reached->SetCompPos(0);
    target = reached;
  } else {
    if (sub != nullptr) {
      if (sub->GetSubTree() == nullptr) return 0;
      // A reference component is searched over its sub-task, so a sub-query that is not embedded
      // must have one. An embedded sub-query must already have an indexed sub-tree.
      if (!sub->HasAttr(NxQTA_EMBEDDED) ? sub->GetSubTask() == nullptr
                                        : !sub->GetSubTree()->HasAttr(NxQTA_INDEXED)) {
        return 0;
      }
    }
    m->SetIdxMP(first);
    m->SetCompPos(0);
    target = m;
  }
  NxMetaPersClass* cls = PersClassOf(target);
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  int rc = 0;
  // The nothrow form turns a failed allocation into an error code while the tree is still in its
  // old shape.
  auto* compound = new (std::nothrow) NxCompoundElem(cls, path, rc);
  if (compound == nullptr) return ERR_NX_MEMORY;

  // The target becomes the compound's first component and the compound
  // takes its place.
  NxQTElem* p = target->GetParent();
  // The parent is read beforehand, because target->parent is redirected to the compound further
  // down.
  rc = compound->Insert(target);
  if (rc < 0) {
    delete compound;  // it holds nothing yet
    return rc;
  }
  if (p == nullptr) {
    // A target without a parent is the root of the task's tree, so the task has to learn the new
    // root.
    AdjustTreeRoot(task, target, compound);
  } else if (NxBoolOpElem* op = p->cast2NxBoolOpElem()) {
    if (op->left == target) op->left = compound; else op->right = compound;
  } else if (NxSubClassElem* above = p->cast2NxSubClassElem()) {
    above->subTree = compound;
    // The sub-task keeps its own pointer to the root of the sub-tree. It must be moved along, or
    // the task would go on with the bare condition.
    if (NxQPlanElem* st = above->GetSubTaskLink(); st != nullptr && st->GetCondition() == target) {
      st->SetCondition(compound);
    }
  }
  compound->parent = p;
  target->parent = compound;
  // When the target lies deeper inside m, m stays where it is and out is left alone.
  if (target == m) out = compound;
  rc = compound->Prepare(base, task, noIndex, nullptr, nullptr);
  if (rc < 0) return rc;

  // Kept to find out at the end whether the compound still hangs below the same element.
  NxQTElem* inserted = compound->GetParent();
  if (sub == nullptr || sub->HasAttr(NxQTA_EMBEDDED)) {
    // Position 0 is taken by the target, so the search for further components starts at 1.
    int next = 1;
    rc = 0;
    if (inserted != nullptr && inserted->cast2NxBoolOpElem() != nullptr) {
      rc = FindComponents(inserted, path, next, compound, compound, nullptr);
      // A restructuring removes the operator that was being searched, so the search starts again
      // from the operator now above the compound. Each component taken out of an AND removes that
      // AND, which lets the loop end.
      while (rc == kRestructured && compound->GetParent() != nullptr &&
             compound->GetParent()->cast2NxBoolOpElem() != nullptr) {
        rc = FindComponents(compound->GetParent(), path, next, compound, compound, nullptr);
      }
    }
    // A restructuring search ends here only when no operator is left
    // above the compound.
    if (rc != 0 && rc != kRestructured) return rc;
  }
  rc = CompleteCompound(compound, path, task);
  if (rc < 0) return rc;
  // The caller may hold pointers to operators that no longer exist, so a changed parent or a
  // removed m is reported as kRestructured.
  if (compound->GetParent() != inserted || m->GetQTreeType() == 0) rc = kRestructured;
  return rc;
}

// Handles one element. For an operator it searches the left operand, then the right one if the
// left search left the operator intact. For a member it picks the best index and applies it. On
// return out is the element that now stands for e, and SearchIndexes climbs from it to the new
// root.
int NxQTreeOptimizer::Search4Index(NxQTElem* e, NxQTElem*& out, NxQPTask* task) {
  out = e;
  if (e == nullptr || (e->GetQTreeType() & NxQT_CONSTANT) != 0) return 0;
  // AssignComponent and what it calls have no task parameter; they read the current task from here
  // when the root of the tree changes.
  searchTask = task;
  if (NxBoolOpElem* b = e->cast2NxBoolOpElem()) {
    // Remembered before the operands are searched, because a compound found below may take
    // components from higher ANDs and so remove the parent.
    NxQTElem* formerParent = b->GetParent();
    NxQTElem* last = nullptr;
    int rc = Search4Index(b->GetLeft(), last, task);
    // Tells whether the result of an operand search still hangs directly under this operator or
    // under its operand. If it does not, the operand has been moved and going on with b would work
    // on a changed tree.
    const auto under = [b](NxQTElem* x, NxQTElem* operand) {
      return x != nullptr && x->GetQTreeType() != 0 && (x->GetParent() == b || x->GetParent() == operand);
    };
    if (rc == 0 && b->GetQTreeType() != 0 && under(last, b->GetLeft())) {
      rc = Search4Index(b->GetRight(), last, task);
      if (rc == 0 && b->GetQTreeType() != 0 && under(last, b->GetRight())) b->ChangeTrees(0);
    }
    // Also after a failure the caller must be left a tree without removed
    // elements.
    if (last != nullptr && (b->GetQTreeType() == 0 || last->GetParent() == nullptr)) out = last;
    if (rc < 0) return rc;
    // A tree type of 0 marks a removed element. The caller one level up is then working on an
    // operator that is gone and has to stop.
    const bool parentGone = formerParent != nullptr && formerParent->GetQTreeType() == 0;
    return parentGone ? kRestructured : 0;
  }
  NxMemberElem* m = e->cast2NxMemberElem();
  if (m == nullptr) return 0;
  NxMetaPersClass* cls = PersClassOf(m);
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NO_CLASSDESC;
  NxBucket* bucket = nullptr;
  // Only the return code is used here. The bucket is requested before the number of the class's
  // indexes is read below.
  int rc = manager->GetBucket(cls->GetDescId(), bucket, 1);
  if (rc < 0) return rc;

  NxTypeElem* condition = m->cast2NxTypeElem();
  if (condition != nullptr && m->GetQTreeType() == NxQT_TYPE &&
      (condition->GetRelation() & kAlwaysTrue) == kAlwaysTrue && m->GetCountCmpOp() == 0) {
    // Example: a condition with the relation bits for smaller, equal and greater becomes true, and
    // its negation false. Count conditions are excluded above, since they depend on a number of
    // elements and not on the relation alone.
    NxQTElem* constant = m->GetNegation() != 0 ? static_cast<NxQTElem*>(new NxFalseElem())
                                               : static_cast<NxQTElem*>(new NxTrueElem());
    out = Replace(m, constant);
    if (out->GetParent() == nullptr) AdjustTreeRoot(task, m, out);
    return 0;
  }
  // Leaves without an error: a class without indexes, or a condition for which an index does not
  // pay, is simply evaluated without one.
  if (NxBucket::GetNumIdxParms(cls) == 0 || ShouldWeUseAnIndex(m) == 0) return 0;

  Candidate best;
  int second = -1;
  rc = ScanCandidates(m, cls, 0, best, second);
  if (rc < 0) return rc;
  rc = ApplyBest(m, best, out, task);
  // The second round serves another element of the same sub-query. It is skipped after a
  // restructuring or when m was removed, since m may then no longer be in its old place.
  if (rc >= 0 && rc != kRestructured && second >= 0 && m->GetQTreeType() != 0) {
    Candidate again;
    int unused = -1;
    const int scan = ScanCandidates(m, cls, second, again, unused);
    if (scan < 0) return scan;
    rc = ApplyBest(m, again, out, task);
  }
  // A range error while an index is being prepared does not fail the whole search; the condition
  // is treated as if no index had been found.
  return rc == ERR_NX_RANGE ? 0 : rc;
}

// ---- Components --------------------------------------------------------------------------

int NxQTreeOptimizer::FindComponents(NxQTElem* e, NxIndexCompoundMP* path, int& next,
                                     NxCompoundElem* compound, NxQTElem* exclude,
                                     NxAndExprList* list) {
  // Works in two modes. With a list it only collects member elements and leaves the tree alone;
  // without one it moves fitting conditions into the compound through AssignComponent. The
  // compound itself is skipped so that it is not searched for its own parts.
  if (e == nullptr || e == compound) return 0;
  const u32 count = path != nullptr ? path->GetNumComponents() : 0;
  if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    // Only ANDed conditions can bound one common key range, so the search does not enter any other
    // operator.
    if (op->GetQTreeType() != NxQT_AND) return 0;
    // Repeats as long as a restructuring below has changed the operands but left this operator in
    // its place. The new operands have not been searched yet.
    for (;;) {
      NxQTElem* left = op->GetLeft();
      NxQTElem* right = op->GetRight();
      NxQTElem* parent = op->GetParent();
      int rc = 0;
      if (left != exclude) rc = FindComponents(left, path, next, compound, op, list);
      // The right operand is searched only if the left search changed nothing here; otherwise
      // right could point to an element that has moved.
      if (rc == 0 && op->GetLeft() == left && op->GetRight() == right && right != exclude) {
        rc = FindComponents(right, path, next, compound, op, list);
      }
      // Upwards only through operators, and not back where we came from.
      if (rc == 0 && op->GetQTreeType() != 0 && parent != nullptr && parent != exclude &&
          parent->cast2NxBoolOpElem() != nullptr &&
          (list != nullptr || static_cast<u32>(next) < count)) {
        rc = FindComponents(parent, path, next, compound, op, list);
      }
      if (rc != kRestructured) return rc;
      // If this operator was removed or hangs elsewhere, nothing here may be used any more and the
      // caller must start again from its own level.
      if (op->GetQTreeType() == 0 || op->GetParent() != parent) return kRestructured;
      // The change happened elsewhere and both operands are the ones already searched, so another
      // round would find nothing new.
      if (op->GetLeft() == left && op->GetRight() == right) return 0;
    }
  }
  if (NxCompoundElem* other = e->cast2NxCompoundElem()) {
    // Taking components out of another compound is an optional step with its own rule.
    if (Q_Rule_IsEnabled(kRuleCompoundComponents) == 0) return 0;
    const int saved = next;
    const u32 n = other->GetNumComponents();
    // Runs from the last component to the first, because a component taken out shifts those behind
    // it, which have already been visited.
    for (u32 i = n; i-- > 0;) {
      NxQTElem* c = ComponentAt(other, i);
      if (c == nullptr || c == exclude) continue;
      // The first component carries the other index's search, so it is not taken while further
      // components depend on it. It may go when it is the only one left. Collecting into a list
      // changes nothing and includes it.
      if (i == 0 && list == nullptr && other->GetNumComponents() != 1) continue;
      const int rc = FindComponents(c, path, next, compound, other, list);
      if (rc == ERR_NX_INTERNAL_ERROR) {
        // The element could not be taken from its place, so the position counter goes back to its
        // old value and the other compound is left as it is.
        next = saved;
        return 0;
      }
      if (rc != 0) return rc;
      if (other->GetQTreeType() == 0) return kRestructured;
      // Placeholders in front of a taken component may have gone with it, so the index is brought
      // back into the range of what is left.
      i = std::min<u32>(i, other->GetNumComponents());
    }
    return 0;
  }
  NxMemberElem* m = e->cast2NxMemberElem();
  if (m == nullptr) return 0;
  // The path is not consulted here, which is why one collected list serves several compound
  // indexes.
  if (list != nullptr) return list->Add(m) < 0 ? ERR_NX_MEMORY : 0;
  return AssignComponent(m, path, next, compound);
}

int NxQTreeOptimizer::AssignComponent(NxMemberElem* e, NxIndexCompoundMP* path, int& next,
                                      NxCompoundElem* compound) {
  // A negated condition or a count condition does not bound the key of a
  // component.
  if (e->GetNegation() != 0 || e->GetCountCmpOp() != 0 || e->cast2NxLeakElem() != nullptr) return 0;
  // The component is determined first and nothing is changed until one has been found, so a return
  // of 0 up to that point leaves the tree as it was.
  const int count = static_cast<int>(path->GetNumComponents());
  NxSubClassElem* sub = e->cast2NxSubClassElem();
  NxTypeElem* reached = nullptr;
  NxIndexMP* step = nullptr;
  int k = 0;
  for (; k < count; ++k) {
    NxIndexMP* component = nullptr;
    if (path->GetComponent(component, k, NxSTART) != 0 || !IsAbout(component, e->GetMemberId())) continue;
    // A condition on the member itself matches a type or reference step. A sub-query matches a
    // class path if its sub-tree follows that path down to a condition.
    if (IsTypeOrRefStep(component) && IsCondition(e)) {
      reached = e->cast2NxTypeElem();
      step = component;
      break;
    }
    if (NxIndexClassMP* classPath = component->cast2NxIndexClassMP(); classPath != nullptr && sub != nullptr) {
      reached = FollowClassPath(sub, classPath, step);
      if (reached != nullptr) break;
    }
  }
  if (reached == nullptr) return 0;
  NxQTElem* p = e->GetParent();
  if (p == nullptr || (p->cast2NxBoolOpElem() == nullptr && p->cast2NxCompoundElem() == nullptr)) {
    // Only an operator or a compound can give up an element. FindComponents turns this error into
    // a plain no for elements of another compound.
    return ERR_NX_INTERNAL_ERROR;
  }
  NxCompoundElem* from = p->cast2NxCompoundElem();
  // The compound with more components keeps its condition; at equal size the one being built gets
  // it.
  if (from != nullptr && from->GetNumComponents() > compound->GetNumComponents()) return 0;

  reached->SetIdxMP(step);
  // The position goes to the condition reached and also to the sub-query around it, because
  // CompleteCompound reads it from the component while the path is held by the condition.
  reached->SetCompPos(static_cast<i16>(k));
  if (sub != nullptr) sub->SetCompPos(static_cast<i16>(k));
  // Moves only when the positions come in order. If 2 is found before 1, next ends at 2, so the
  // climb through the parents goes on longer than strictly needed.
  if (next == k) next = k + 1;
  int status = 0;
  if (from != nullptr) {
    int at = IndexOfComponent(from, e);
    if (at >= 0) {
      (void)from->Delete(at);  // the element moves to the target below
      // The increment flag marks that the next component has another position. The predecessor
      // takes it over when the flagged element leaves.
      if (at > 0 && e->HasAttr(NxQTA_INCREMENT_PTR)) {
        NxQTElem* before = ComponentAt(from, static_cast<u32>(at - 1));
        if (before != nullptr && !before->HasAttr(NxQTA_INCREMENT_PTR)) before->SetIncrementPtr(1);
      }
      // Placeholders directly in front of the element were there to bridge the gap to it, so they
      // are removed with it.
      while (at > 0) {
        NxQTElem* before = ComponentAt(from, static_cast<u32>(at - 1));
        if (before == nullptr || before->cast2NxLeakElem() == nullptr) break;
        (void)from->Delete(at - 1);
        before->parent = nullptr;
        Remove(before);
        --at;
      }
    }
    // Done only for a condition that leaves another compound. One that comes from an operator
    // keeps its bounds, which ConcatenateKeys reads later.
    if (NxTypeElem* t = e->cast2NxTypeElem()) t->GetTreeBounds().DeInit();
    if (from->GetNumComponents() == 0) {
      // The emptied compound goes with the sub-queries right above it; an
      // operator above them keeps only its other operand.
      NxQTElem* top = from;
      // Sub-queries whose whole content was the emptied compound are left without a condition, so
      // the replacement starts at the topmost of them.
      while (top->GetParent() != nullptr && top->GetParent()->cast2NxSubClassElem() != nullptr) {
        top = top->GetParent();
      }
      NxQTElem* above = top->GetParent();
      if (NxBoolOpElem* op = above != nullptr ? above->cast2NxBoolOpElem() : nullptr) {
        NxQTElem* keep = op->GetOtherQT(top);
        NxQTElem* dropped = op;
        TakePlace(dropped, searchTask, keep);
      } else {
        // With no operator above there is no other operand to keep. The conditions now live in the
        // new compound, so a constant true stands in the old place.
        NxQTElem* truth = new NxTrueElem();
        NxQTElem* replaced = Replace(top, truth);
        if (replaced->GetParent() == nullptr) AdjustTreeRoot(searchTask, top, replaced);
      }
      status = kRestructured;
    }
  } else if (NxBoolOpElem* op = p->cast2NxBoolOpElem()) {
    if (op->GetQTreeType() == NxQT_AND) {
      // The element is unhooked before its operator is dissolved, so that the operator no longer
      // refers to it. The other operand then takes the operator's place.
      if (op->left == e) op->left = nullptr; else if (op->right == e) op->right = nullptr;
      NxQTElem* keep = op->left != nullptr ? op->left : op->right;
      NxQTElem* dropped = op;
      TakePlace(dropped, searchTask, keep);
      status = kRestructured;
    }
  }
  // The parent is set even though the element may have come from deep in another branch; from here
  // on the compound is the way up from it.
  e->parent = compound;
  if (compound->Insert(e) < 0) return ERR_NX_MEMORY;
  return status;
}

// ---- Completing a compound ----------------------------------------------------------------

int NxQTreeOptimizer::CompleteCompound(NxCompoundElem* compound, NxIndexCompoundMP* path,
                                       NxQPTask* task) {
  // Finishes a compound whose components have been collected, in this order: gaps and increment
  // flags, estimate and index bit, a range on the first component, the joined key, and the plan
  // nodes. The joined key needs the positions complete, so the order matters.
  if (compound == nullptr || path == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // 1. Increment flags between positions, placeholders where one is
  // skipped.
  int last = -1;
  NxQTElem* prev = nullptr;
  for (u32 i = 0; i < compound->GetNumComponents();) {
    NxQTElem* c = ComponentAt(compound, i);
    const int pos = c->GetCompPos();
    // Example: positions 0, 0, 1. The second 0 clears the flag of the first, and the 1 then sets
    // the flag of the second, so the flag stands on the last component of each position.
    if (pos == last + 1) {
      if (prev != nullptr) prev->SetIncrementPtr(1);
    } else if (pos == last) {
      if (prev != nullptr) prev->SetIncrementPtr(0);
    } else if (pos > last + 1) {
      // Example: positions 0 and 2. At 2 with last at 0, a placeholder for 1 is inserted. The loop
      // then continues without advancing i, meets the placeholder, and after it finds 2 as the
      // direct successor.
      NxIndexMP* missing = nullptr;
      (void)path->GetComponent(missing, last + 1, NxSTART);
      NxIndexMemberMP* step = missing != nullptr ? LastStep(missing)->cast2NxIndexMemberMP() : nullptr;
      if (step == nullptr || !IsTypeOrRefStep(step)) {
        // The position is counted as passed, so the loop still moves towards pos and ends.
        ++last;  // no placeholder for this kind of component
        continue;
      }
      NxMetaPersClass* cls = PersClassOf(compound);
      if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
      int rc = 0;
      auto* leak = new (std::nothrow) NxLeakElem(cls, step, rc);
      if (leak == nullptr) return ERR_NX_MEMORY;
      leak->SetCompPos(static_cast<i16>(last + 1));
      leak->parent = compound;
      if (compound->Insert(leak) < 0) {
        delete leak;
        return ERR_NX_MEMORY;
      }
      if (prev != nullptr) prev->SetIncrementPtr(1);
      continue;  // the placeholder is looked at in its place
    }
    last = std::max(last, pos);
    prev = c;
    ++i;
  }

  // 2. and 3. The compound's estimate and index bit; a range split over
  // two conditions on the first component becomes one.
  int rc = compound->Prepare(base, task, noIndex, nullptr, nullptr);
  if (rc < 0) return rc;
  u32 atFirst = 0;
  float smallest = 0;
  for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
    NxQTElem* c = ComponentAt(compound, i);
    if (c->GetCompPos() != 0) continue;
    // Several conditions on the first component restrict each other, so the smallest of their
    // estimates is used for the compound.
    smallest = atFirst == 0 ? c->GetOptVal() : std::min(smallest, c->GetOptVal());
    ++atFirst;
  }
  NxQTElem* first = ComponentAt(compound, 0);
  if (atFirst > 1) {
    compound->SetOptVal(smallest);
    // The index bit follows the first component, since an index search has to start from there.
    compound->SetAttr(first->HasAttr(NxQTA_INDEXED) ? 1 : 0, NxQTA_INDEXED);
    NxQTElem* second = ComponentAt(compound, 1);
    NxTypeElem* a = first->GetQTreeType() == NxQT_TYPE ? first->cast2NxTypeElem() : nullptr;
    NxTypeElem* b = second != nullptr && second->GetQTreeType() == NxQT_TYPE ? second->cast2NxTypeElem() : nullptr;
    // Both must be plain conditions with stored values and without the wildcard bit, because the
    // values are compared directly to see whether they form a range.
    if (a != nullptr && b != nullptr && ((a->GetRelation() | b->GetRelation()) & NxCMP_WLD) == 0 &&
        a->GetStoredValue() != nullptr && b->GetStoredValue() != nullptr && typeMgr != nullptr &&
        Q_Rule_IsEnabled(kRuleFirstComponentRange) != 0) {
      const int v = typeMgr->Cmp(a->GetBaseTypeId(), a->GetStoredValue(), b->GetStoredValue(), 0,
                                 a->GetNumElements(), NX_FORMAT_RECORD);
      // Low and high are chosen by value, so the order in which the conditions were written does
      // not matter. Greater than 5 and less than 10 qualifies; less than 5 and greater than 10
      // does not, because the lower value then has the wrong relation. Equal values are left
      // alone.
      NxTypeElem* low = v < 0 ? a : b;
      NxTypeElem* high = v < 0 ? b : a;
      const u16 lr = low->GetRelation() & (NxCMP_EQ | NxCMP_LT | NxCMP_GT);
      const u16 hr = high->GetRelation() & (NxCMP_EQ | NxCMP_LT | NxCMP_GT);
      if (v != 0 && (lr == NxCMP_GT || lr == NxCMP_GTE) && (hr == NxCMP_LT || hr == NxCMP_LTE)) {
        NxTreeBounds& fb = a->GetTreeBounds();
        NxTreeBounds& sb = b->GetTreeBounds();
        nx_qtree::TakeKey(fb.upperKey, fb.upperKeyLength, fb.upperOperator, sb.upperKey,
                          sb.upperKeyLength, sb.upperOperator);
        nx_qtree::TakeKey(fb.lowerKey, fb.lowerKeyLength, fb.lowerOperator, sb.lowerKey,
                          sb.lowerKeyLength, sb.lowerOperator);
      }
    }
  }

  // 4. The estimate shares the conditions.
  u32 conditions = 0;
  for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
    if (ComponentAt(compound, i)->cast2NxSortElem() == nullptr) ++conditions;
  }
  // Example: an estimate of 0.3 over three components becomes 0.1. Sort members are not counted,
  // since they do not restrict the result.
  if (conditions != 0) compound->SetOptVal(compound->GetOptVal() / static_cast<float>(conditions));

  NxQTElem* firstCondition = ThroughEmbedded(first);
  if (firstCondition != nullptr && IsCondition(firstCondition)) {
    rc = ConcatenateKeys(compound, firstCondition->cast2NxTypeElem());
  } else if (firstCondition != nullptr && firstCondition->cast2NxSubClassElem() != nullptr) {
    // 6. A reference component: the compound searches over the sub-task.
    NxQPlanElem* subTask = firstCondition->cast2NxSubClassElem()->GetSubTask();
    // No key is joined in this case; the compound's plan node gets the sub-task's node below it.
    if (compound->GetPlanElem() != nullptr && subTask != nullptr) compound->GetPlanElem()->SetDown(subTask);
  }
  if (rc == 0) {
    // The compound searches with one plan node of its own, so the nodes the components had for
    // single searches are taken out. The compound's own node is spared in case a component shares
    // it.
    for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
      NxQTElem* c = ComponentAt(compound, i);
      if (NxQPlanElem* planned = c->GetPlanElem(); planned != nullptr && planned != compound->GetPlanElem()) {
        planned->Remove();
      }
    }
  }
  if (rc >= 0) compound->SetAttr(1, NxQTA_COMPOUND_COMPLETE);
  return rc;
}

// Joins the components' keys into one lower and one upper key, laid out by the member lengths of
// the index, and leaves both with the first condition. The other components end up without keys,
// so the first condition alone describes the whole range.
int NxQTreeOptimizer::ConcatenateKeys(NxCompoundElem* compound, NxTypeElem* first) {
  NxIndexSpec* spec = nullptr;
  (void)EntryOf(base, first->GetIdxMP(), &spec);
  if (spec == nullptr || spec->service == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;
  NxIndexStatus* status = nullptr;
  int rc = spec->service->GetStatus(spec, NxIndexStatus::NxIS_INDEX_KEY, status, nullptr);
  // Takes ownership before the return code is checked, so the status object is released on the
  // error paths too.
  std::unique_ptr<NxIndexStatus> owned(status);
  auto* info = dynamic_cast<NxIndexInformation*>(status);
  if (rc < 0) return rc;
  if (info == nullptr || info->memberLengths == nullptr) return ERR_NX_INDEX_SERVICE_INVALID;

  // A key cannot grow beyond kMaxKeyLength; components that would cross this limit are left out as
  // a whole further down.
  const u32 length = std::min<u32>(info->wholeKeyLength, NxIdxBounds::kMaxKeyLength);
  std::vector<u8> lower(length, 0);
  std::vector<u8> upper(length, 0);
  // Each key runs over the positions that have a key of its kind, from the
  // first on; two conditions on one position keep the narrower key.
  struct Side {
    std::vector<u8>* buffer;
    bool ended = false;
    bool written = false;  // at the current position
    u32 end = 0;
    NxTypeElem* writer = nullptr;  // of the key at the current position
  };
  Side low{&lower};
  Side up{&upper};
  int position = -1;
  u32 offset = 0;
  u32 width = 0;
  // A side that got no key at a position ends there, since a later part without the one before it
  // would not bound anything. Example: member lengths 4 and 2, both keys at position 0 but only a
  // lower key at 1. The lower key ends at 6 and the upper at 4.
  const auto closePosition = [&](Side& s) {
    if (position >= 0 && !s.written) s.ended = true;
    s.written = false;
  };
  const auto put = [&](Side& s, NxTypeElem* t, const u8* key, u8 keyLength, bool wantGreater) {
    if (s.ended || key == nullptr) return;
    const u32 n = std::min<u32>(keyLength, width);
    u8* at = s.buffer->data() + offset;
    if (s.written) {
      // Two conditions on one key component: the narrower bound stays,
      // compared as values of the type that wrote the key so far.
      NxTypeMgr* types = s.writer->GetTypeMgr();
      if (types == nullptr) return;
      const int c = types->Cmp(s.writer->GetBaseTypeId(), key, at, 0, s.writer->GetNumElements(),
                               NX_FORMAT_RECORD);
      // For two lower keys the greater wins, for two upper keys the smaller. With greater than 3
      // and greater than 8 the key for 8 replaces the one for 3; an equal key changes nothing.
      if (wantGreater ? c <= 0 : c >= 0) return;
    }
    // Clears the whole field first, so that a shorter key does not keep trailing bytes of the
    // longer one it replaces.
    std::memset(at, 0, width);
    std::memcpy(at, key, n);
    s.written = true;
    s.writer = t;
    s.end = offset + width;
  };
  // Relies on the components being sorted by position. Every break keeps what has been joined so
  // far, so a placeholder, a descending component or a gap shortens the key without failing the
  // call.
  for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
    NxQTElem* c = ComponentAt(compound, i);
    if (c->cast2NxLeakElem() != nullptr) break;
    NxTypeElem* t = ThroughEmbedded(c) != nullptr ? ThroughEmbedded(c)->cast2NxTypeElem() : nullptr;
    if (t == nullptr) break;
    if (t->GetIdxMP() != nullptr && t->GetIdxMP()->IsDescending()) break;
    const int pos = c->GetCompPos();
    if (pos < 0 || pos >= info->memberCount) break;
    if (pos != position) {
      closePosition(low);
      closePosition(up);
      if (pos != position + 1) break;
      position = pos;
      offset = 0;
      // Example: with member lengths 4, 2 and 8, position 2 starts at offset 6 with width 8 and
      // needs a key length of at least 14.
      for (int k = 0; k < pos; ++k) offset += info->memberLengths[k];
      width = info->memberLengths[pos];
      if (offset + width > length) break;
    }
    NxTreeBounds& b = t->GetTreeBounds();
    put(low, t, b.lowerKey, b.lowerKeyLength, true);
    put(up, t, b.upperKey, b.upperKeyLength, false);
  }
  closePosition(low);
  closePosition(up);

  // Saved now, because the loop below also clears the first condition's operators.
  NxCmpOp lowerOp = first->GetTreeBounds().lowerOperator;
  NxCmpOp upperOp = first->GetTreeBounds().upperOperator;
  for (u32 i = 0; i < compound->GetNumComponents(); ++i) {
    NxQTElem* t = ThroughEmbedded(ComponentAt(compound, i));
    NxTypeElem* cond = t != nullptr ? t->cast2NxTypeElem() : nullptr;
    if (cond == nullptr) continue;
    NxTreeBounds& b = cond->GetTreeBounds();
    // The keys have been copied into the buffers and are no longer needed. The pointers are set to
    // null so that they are not released a second time.
    std::free(b.lowerKey);
    std::free(b.upperKey);
    b.lowerKey = nullptr;
    b.upperKey = nullptr;
    b.lowerKeyLength = 0;
    b.upperKeyLength = 0;
    b.lowerOperator = 0;
    b.upperOperator = 0;
  }
  NxTreeBounds& fb = first->GetTreeBounds();
  const auto give = [](const std::vector<u8>& from, u32 n, u8*& key, u8& keyLength) -> int {
    // A side without any key keeps its null pointer and length 0, which leaves the range open on
    // that side.
    if (n == 0) return 0;
    // Allocated with malloc to match the free used for bounds keys above.
    key = static_cast<u8*>(std::malloc(n));
    if (key == nullptr) return ERR_NX_MEMORY;
    std::memcpy(key, from.data(), n);
    keyLength = static_cast<u8>(n);
    return 0;
  };
  fb.lowerOperator = lowerOp;
  // The equal bit is added for the upper key, so entries that match it exactly stay within the
  // range.
  fb.upperOperator = static_cast<NxCmpOp>(upperOp | NxCMP_EQ);
  rc = give(lower, low.end, fb.lowerKey, fb.lowerKeyLength);
  if (rc == 0) rc = give(upper, up.end, fb.upperKey, fb.upperKeyLength);
  return rc;
}

// ---- The search over a task's tree ---------------------------------------------------------

int NxQTreeOptimizer::SearchIndexes(NxQPTask* task) {
  // Without a task the plan's main task is searched; without either there is nothing to work on.
  NxQPTask* owner = task != nullptr ? task : (plan != nullptr ? plan->GetMainTask() : nullptr);
  if (owner == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxQTElem* root = owner->GetCondition();
  const int level = NxQueryTraceLevel();
  smp_io* console = GetConsole();
  if (console != nullptr && level > (task != nullptr ? 30 : 2)) {
    *console << "pre-optimized QueryPlan of Task-" << owner->GetNumber() << "\n";
    owner->Print(*console, static_cast<u32>(level) << 8);
    *console << "@Optimizer: Searching for indexes ...\n";
    console->flush();
  }
  const u16 interestBefore = owner->GetInterrest();
  // The root of a sub-task has a parent outside this task. Climbing must stop below it, or the
  // tree of the outer query would become this task's condition.
  NxQTElem* const boundary = root != nullptr ? root->GetParent() : nullptr;
  int rc = WRN_NX_TRANSFORMED;
  // Starts with the code that asks for a repetition so that the loop runs at least once. A further
  // round follows only when Search4Index returns that code again; kRestructured is settled by
  // climbing to the new root.
  while (rc == WRN_NX_TRANSFORMED) {
    NxQTElem* out = root;
    rc = Search4Index(root, out, owner);
    if (rc == kRestructured) rc = 0;
    // A sub-task's tree hangs below its sub-query, which is not climbed.
    root = out;
    // The result may lie below the new root, for example when a compound was built deep in the
    // tree, so the root is found again through the parents.
    while (root != nullptr && root->GetParent() != nullptr && root->GetParent() != boundary) {
      root = root->GetParent();
    }
  }
  assert(root == nullptr || !ReachesRemoved(root));
  // The second pass runs only on a tree whose index search succeeded, and its return code replaces
  // rc only if it is an error.
  if (rc >= 0 && root != nullptr) {
    const int pass = OptimizeTree(root, owner);
    if (pass < 0) rc = pass;
  }
  // Stored after a failure as well, since the former root may have been removed from the tree by
  // then.
  owner->SetCondition(root);
  if (owner->IsMain() && plan != nullptr) plan->SetQTree(root);
  // Compares with the interest from before the search, so a task that was already in use is not
  // set back to new.
  if (interestBefore < NxQPE_IN_USE && owner->HasValidNodes()) owner->SetInterrest(NxQPE_NEW);
  if (console != nullptr && level > 9 && root != nullptr) {
    NxString text;
    root->Print(text, static_cast<u32>(level) << 8);
    *console << "QueryTree with existing indexes:\n" << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
    console->flush();
  }
  return rc;
}
