// Index search arguments: collecting the key ranges of a query tree per
// index, merging ANDed ranges, and the sub-trees that bound and filter a
// search.
#include <new>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

// Keys of a range are compared as index keys in record form.
constexpr u8 kKeyFormat = NX_FORMAT_INDEX_KEY | NX_FORMAT_RECORD;

NxQTElem* ElemOf(NxQTree* tree) { return tree != nullptr ? tree->cast2NxQTElem() : nullptr; }

bool IsEmbeddedSubQuery(const NxQTElem* e) {
  return e != nullptr && const_cast<NxQTElem*>(e)->cast2NxSubClassElem() != nullptr &&
         e->HasAttr(NxQTA_EMBEDDED);
}

bool IsOr(NxQTElem* e) {
  NxBoolOpElem* op = e->cast2NxBoolOpElem();
  return op != nullptr && op->cast2NxOrElem() != nullptr;
}

// True when `ancestor` is `e` or lies above it.
bool IsAncestorOf(const NxQTElem* ancestor, const NxQTElem* e) {
  for (; e != nullptr; e = e->GetParent()) {
    if (e == ancestor) return true;
  }
  return false;
}

// The plan element that answers a boolean element: its own, else its left
// operand's, else its right operand's.
NxQPlanElem* PlanOfBoolean(NxBoolOpElem* op) {
  if (op->GetPlanElem() != nullptr) return op->GetPlanElem();
  if (op->GetLeft() != nullptr && op->GetLeft()->GetPlanElem() != nullptr) return op->GetLeft()->GetPlanElem();
  if (op->GetRight() != nullptr) return op->GetRight()->GetPlanElem();
  return nullptr;
}

}  // namespace

// ---- NxIdxTreeArgs ------------------------------------------------------------

NxIdxTreeArgs::NxIdxTreeArgs(NxBucket* b, i16 id, char type, u32 n)
    : bucket(b), indexId(id), typeId(type), elements(n), ranges(sizeof(NxTreeBounds), 4, nullptr) {}

int NxIdxTreeArgs::Get(int n, NxTreeBounds& out) {
  if (n < 0) return ERR_NXC_BAD_INDEX;
  return ranges.Get(static_cast<u32>(n), &out);
}

// Appends the range or, for an AND with merge set, folds it into the last one. Only the key
// pointers are copied, so the key memory must last as long as the ranges are in use.
int NxIdxTreeArgs::SetBounds(NxTypeMgr* typeMgr, NxTreeBounds* range, int context, u16 merge) {
  if (range == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A member of an embedded object is attributed to the outermost
  // sub-query over embedded objects above it.
  NxQTElem* e = ElemOf(range->element);
  while (e != nullptr && e->cast2NxMemberElem() != nullptr && e->cast2NxCompoundElem() == nullptr &&
         IsEmbeddedSubQuery(e->GetParent())) {
    e = e->GetParent();
  }
  if (e != nullptr) range->element = e;

  const u32 count = ranges.GetCount();
  if (count == 0 || merge == 0 || (context != NxIDX_CTX_OR && context != NxIDX_CTX_AND)) {
    return ranges.Insert(count, range);
  }
  if (context == NxIDX_CTX_OR) {
    if (range->lowerKey == nullptr && range->upperKey == nullptr && range->lowerOperator == 0 &&
        range->upperOperator == 0) {
      return 0;
    }
    return ranges.Insert(count, range);
  }

  // AND: the range narrows the last one.
  NxTreeBounds last;
  int rc = ranges.Get(count - 1, &last);
  if (rc != 0) return rc;
  NxQTElem* lastElem = ElemOf(last.element);
  // An element of type 0 is not kept for the merged range; with it dropped, the new range's
  // element takes its place below.
  if (lastElem != nullptr && lastElem->GetQTreeType() == 0) {
    last.element = nullptr;
    lastElem = nullptr;
  }
  // Example: against a stored >= 5, a new > 5 replaces it (equal keys, no NxCMP_EQ), >= 7 replaces
  // it (cmp above 0) and >= 3 is ignored. cmp starts at 1 so that a range without a lower limit
  // takes the new one. Without a type manager the keys count as equal.
  if (range->lowerKey != nullptr) {
    int cmp = 1;
    if (last.lowerKey != nullptr) {
      int warning = 0;
      cmp = typeMgr != nullptr ? typeMgr->Cmp(typeId, range->lowerKeyLength, range->lowerKey, last.lowerKeyLength,
                                              last.lowerKey, NxCMP_IGNOREWILDCARDS, elements, kKeyFormat, warning)
                               : 0;
    }
    // The lower limit rises; on equal keys the exclusive operator wins.
    if (cmp > 0 || (cmp == 0 && (range->lowerOperator & NxCMP_EQ) == 0)) {
      last.lowerKey = range->lowerKey;
      last.lowerKeyLength = range->lowerKeyLength;
      last.lowerOperator = range->lowerOperator;
    }
  }
  // The mirror image of the lower limit: the upper one may only fall. Against <= 10, a new < 10 or
  // <= 8 wins and <= 12 is ignored.
  if (range->upperKey != nullptr) {
    int cmp = -1;
    if (last.upperKey != nullptr) {
      int warning = 0;
      cmp = typeMgr != nullptr ? typeMgr->Cmp(typeId, range->upperKeyLength, range->upperKey, last.upperKeyLength,
                                              last.upperKey, NxCMP_IGNOREWILDCARDS, elements, kKeyFormat, warning)
                               : 0;
    }
    if (cmp < 0 || (cmp == 0 && (range->upperOperator & NxCMP_EQ) == 0)) {
      last.upperKey = range->upperKey;
      last.upperKeyLength = range->upperKeyLength;
      last.upperOperator = range->upperOperator;
    }
  }
  // A cut key in either range makes the merged range's hits candidates.
  if (range->keysCut != 0) last.keysCut = 1;

  NxQTElem* newElem = ElemOf(range->element);
  // Two different elements under one parent are represented by that parent, since the merged range
  // now answers both.
  if (lastElem != newElem) {
    if (lastElem == nullptr) {
      last.element = range->element;
    } else if (newElem != nullptr && lastElem->GetParent() != nullptr &&
               lastElem->GetParent() == newElem->GetParent()) {
      last.element = lastElem->GetParent();
    }
  }
  // Two ANDed estimates that add up to more than the index holds overlap
  // by at least the excess: the merged element expects that many.
  NxQTElem* merged = ElemOf(last.element);
  NxBoolOpElem* op = merged != nullptr ? merged->cast2NxBoolOpElem() : nullptr;
  if (op != nullptr && op->GetLeft() != nullptr && op->GetRight() != nullptr) {
    NxQPlanElem* plan = PlanOfBoolean(op);
    NxQPNode* node = plan != nullptr ? plan->cast2NxQPNode() : nullptr;
    if (node != nullptr && node->GetBucket() != nullptr) {
      const int held = node->GetBucket()->GetNum(nullptr, nullptr, node->GetIndexId());
      const float sum = op->GetLeft()->GetOptVal() + op->GetRight()->GetOptVal();
      // With 100 entries in the index and estimates of 70 and 60, the sum of 130 is 30 too many,
      // and 30 becomes the estimate. A negative entry count leaves the estimate alone.
      if (held >= 0 && sum > static_cast<float>(held)) op->SetOptVal(sum - static_cast<float>(held));
    }
  }
  return ranges.Update(count - 1, &last);
}

int NxIdxTreeArgs::CalcPreQTrees(int n) {
  NxTreeBounds range;
  const int rc = Get(n, range);
  NxQTElem* e = rc == 0 ? ElemOf(range.element) : nullptr;
  if (e == nullptr) {
    // With no range or no element, all three trees are cleared so that GetPreQTrees cannot hand
    // out those of an earlier call.
    lowerTree = upperTree = filterTree = nullptr;
    return rc;
  }
  if ((flags & kFilterMode) == 0) {
    lowerTree = upperTree = filterTree = e;
    return 0;
  }
  // A filter tree found earlier is kept; only the lower and upper trees follow the current range.
  if (filterTree != nullptr) {
    lowerTree = upperTree = e;
    return 0;
  }
  if (e->GetPlanElem() == nullptr) {
    lowerTree = upperTree = e;
    // The nearest element above e over the elements of every later range.
    std::vector<NxQTElem*> later;
    bool missing = false;
    for (u32 k = static_cast<u32>(n) + 1; k < ranges.GetCount(); ++k) {
      NxTreeBounds other;
      NxQTElem* oe = ranges.Get(k, &other) == 0 ? ElemOf(other.element) : nullptr;
      if (oe == nullptr) missing = true;
      later.push_back(oe);
    }
    filterTree = nullptr;
    // One later range without an element is enough to give up: no ancestor can be shown to cover
    // it.
    if (missing) return 0;
    // The search starts at the parent, so the filter lies strictly above e. With no later range
    // overAll stays true and the parent itself is taken; with e at the root the filter stays null.
    for (NxQTElem* p = e->GetParent(); p != nullptr; p = p->GetParent()) {
      bool overAll = true;
      for (NxQTElem* oe : later) overAll = overAll && IsAncestorOf(p, oe);
      if (overAll) {
        filterTree = p;
        break;
      }
    }
    return 0;
  }
  // Climb to the first element whose plan element is of interest; the
  // upper tree follows while only OR operators are passed.
  NxQTElem* upper = e;
  bool upperMoves = e->cast2NxBoolOpElem() == nullptr || IsOr(e);
  for (NxQTElem* p = e->GetParent();; p = p->GetParent()) {
    if (p == nullptr) {
      lowerTree = e;
      upperTree = upper;
      filterTree = nullptr;
      return 0;
    }
    NxQPlanElem* plan = p->GetPlanElem();
    // An ancestor without a plan element ends the climb with no trees at all, whereas passing the
    // root keeps lower and upper.
    if (plan == nullptr) {
      lowerTree = upperTree = filterTree = nullptr;
      return 0;
    }
    if (plan->GetInterrest() > NxQPE_DISABLED && !IsEmbeddedSubQuery(p)) {
      lowerTree = e;
      upperTree = upper;
      filterTree = p;
      return 0;
    }
    // Example: e lies under an OR, that under an AND, that under an element of interest, and
    // neither operator's plan is of interest. The OR moves upper and the AND stops it, so lower is
    // e, upper is the OR and filter is the element of interest.
    if (p->cast2NxBoolOpElem() != nullptr && !IsOr(p)) upperMoves = false;
    if (upperMoves) upper = p;
  }
}

void NxIdxTreeArgs::GetPreQTrees(NxQTree*& lower, NxQTree*& upper, NxQTree*& filter) const {
  lower = lowerTree;
  upper = upperTree;
  filter = filterTree;
}

// ---- NxIdxTrees ---------------------------------------------------------------

NxIdxTrees::NxIdxTrees(NxTypeMgr* types, NxMgr* manager)
    : typeMgr(types), mgr(manager), args(sizeof(NxIdxTreeArgs*), 4, nullptr) {}

NxIdxTrees::~NxIdxTrees() {
  // The list holds bare pointers, so the args still in it are deleted here; those removed through
  // Get with take set are no longer reached.
  for (u32 i = 0; i < args.GetCount(); ++i) delete At(i);
}

NxIdxTreeArgs* NxIdxTrees::At(u32 n) const {
  NxIdxTreeArgs* a = nullptr;
  if (const_cast<NxCList&>(args).Get(n, &a) != 0) return nullptr;
  return a;
}

// An AND mark leaves the open context alone. Any other kind closes it, so the next SetTreeArgs
// opens a fresh one and its range is not merged.
i16 NxIdxTrees::SetMark(i16 kind) {
  if (kind == NxIDX_CTX_COMPOUND) kind = NxIDX_CTX_AND;
  if (kind != NxIDX_CTX_AND) context = kNoContext;
  lastContext = kind;
  return kind;
}

int NxIdxTrees::SetTreeArgs(const NxClassId& cid, i16 id, char type, u32 n, i16 kind, NxTreeBounds* range,
                            u16 flag, u16 /*unused*/) {
  if (kind == NxIDX_CTX_COMPOUND) kind = NxIDX_CTX_AND;
  // A range for an index other than the one in use puts the context into kConflict. An ANDed range
  // for another index is dropped, with 0 as the answer, when the open context is not AND, which
  // includes one already in conflict.
  if (indexInUse != kNoIndex && indexInUse != id) {
    if (context != kNoContext && kind == NxIDX_CTX_AND && context != NxIDX_CTX_AND) return 0;
    context = kConflict;
    indexInUse = kSeveralIndexes;
  } else {
    indexInUse = id;
  }
  u16 merge = 0;
  if (context == kNoContext) {
    context = kind;
  } else if (kind == context) {
    // Ranges merge only while the same kind of context stays open; the range that opens a context
    // is appended.
    merge = 1;
  } else if ((flags & kOrContext) != 0 && kind == NxIDX_CTX_AND) {
    context = kConflict;
    return 0;
  }
  NxIdxTreeArgs* a = GetId(id);
  if (a == nullptr) {
    NxBucket* bucket = nullptr;
    if (mgr != nullptr) {
      const int rc = mgr->GetBucket(cid, bucket, 1);
      if (rc < 0) return rc;
    }
    a = new (std::nothrow) NxIdxTreeArgs(bucket, id, type, n);
    if (a == nullptr) return ERR_NX_MEMORY;
    if (flag != 0) a->flags |= NxIdxTreeArgs::kRequested;
    const int rc = args.Insert(args.GetCount(), &a);
    if (rc != 0) {
      // Until the insert succeeds only this function holds the new args, so the destructor would
      // never reach them after a failure.
      delete a;
      return rc;
    }
  }
  return a->SetBounds(typeMgr, range, kind, merge);
}

// Searches from the newest entry back, so of two entries with the same index id the later one is
// found. Filter mode is handed down at lookup, so args created before the flag was set get it too.
NxIdxTreeArgs* NxIdxTrees::GetId(i16 id) {
  for (u32 i = args.GetCount(); i > 0; --i) {
    NxIdxTreeArgs* a = At(i - 1);
    if (a != nullptr && a->indexId == id) {
      if ((flags & kFilterMode) != 0) a->flags |= NxIdxTreeArgs::kFilterMode;
      return a;
    }
  }
  return nullptr;
}

NxIdxTreeArgs* NxIdxTrees::Get(int n, u16 take) {
  if (n < 0) return nullptr;
  NxIdxTreeArgs* a = At(static_cast<u32>(n));
  if (a == nullptr) return nullptr;
  // Taking removes the entry but not the args, so the destructor no longer frees them and the
  // caller must. If the removal fails, null is returned and the list keeps ownership.
  if (take != 0 && args.Delete(static_cast<u32>(n), 0) != 0) return nullptr;
  if ((flags & kFilterMode) != 0) a->flags |= NxIdxTreeArgs::kFilterMode;
  return a;
}
