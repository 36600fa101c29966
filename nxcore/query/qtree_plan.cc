// Element planning after the preparation: the plan nodes of the elements,
// the object counts behind the estimates, which nodes stay in use once the
// operators are known (Setup4Plan), and how node results combine along the
// tree once the nodes ran (BuildQResult).
#include <new>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxqlist.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

// Operator marks of Setup4Plan's flags: the element lies below such an
// operator. At or above kBelowOrXor the element's node is required.
constexpr u32 kBelowOr = 0x80000000;
constexpr u32 kBelowXor = 0x40000000;
constexpr u32 kBelowNXor = 0x20000000;
constexpr u32 kBelowOrXor = kBelowXor;
// One side of an AND is answered through indexes, the other filters.
constexpr u32 kIndexedAndFiltered = 0x1;

// A class whose extent is counted through the classes of its inheritance
// list.
constexpr u16 kCountThroughInheritance = 0x4;
constexpr u32 kInheritSkip = 0x1;

NxQPNode* NodeOf(NxQTElem* e) {
  NxQPlanElem* plan = e != nullptr ? e->GetPlanElem() : nullptr;
  return plan != nullptr ? plan->cast2NxQPNode() : nullptr;
}

// The task a plan element belongs to: a task itself, a node its task.
NxQPTask* TaskOf(NxQPlanElem* plan) {
  if (plan == nullptr) return nullptr;
  if (NxQPTask* task = plan->cast2NxQPTask()) return task;
  NxQPNode* node = plan->cast2NxQPNode();
  return node != nullptr && node->GetTask() != nullptr ? node->GetTask() : plan->GetParentTask();
}

// The part the member elements with one node share.
int NodeSetup(NxQTElem* e, u32 flags, int disable) {
  NxQPlanElem* plan = e->GetPlanElem();
  if (plan == nullptr || !plan->IsValid()) return 1;
  if (disable != 0) {
    plan->Disable();
    return 1;
  }
  if (flags >= kBelowOrXor) plan->ShouldBe();
  return 0;
}

// The node of an element that ran and delivered its result.
int DeliverNode(NxQTElem* e, NxQPNode*& node) {
  NxQPNode* own = NodeOf(e);
  if (own != nullptr && own->HasResult() != 0) {
    node = own;
    return 0;
  }
  return WRN_NX_UNCOMPARED;
}

// A new node for `condition` in `task`, numbered from the plan's counter.
NxQPNode* NewNode(NxQPTask* task, NxQTElem* condition, NxLocalBucket* bucket, NxIndexMP* path) {
  auto* node = new (std::nothrow) NxQPNode(task, condition, bucket, path);
  if (node != nullptr && task != nullptr && task->GetPlan() != nullptr) {
    node->SetNumber(task->GetPlan()->NextElemNumber());
  }
  return node;
}

u16 MergeMode(u16 treeType) {
  switch (treeType) {
    case NxQT_AND:
      return NxQList::kAnd;
    case NxQT_OR:
      return NxQList::kOr;
    case NxQT_XOR:
      return NxQList::kXor;
    case NxQT_NXOR:
      return NxQList::kNXor;
    default:
      return NxQList::kMerge;
  }
}

}  // namespace

// ---- Plan nodes and counts -----------------------------------------------------------

void NxQTElem::CreateQPNode(NxBase* base, NxQPTask* task, NxLocalBucket* bkt, u16 interest) {
  if (task == nullptr) NIXO_assert("pQPTask", "src/qtree", 526);
  NxMemberElem* member = cast2NxMemberElem();
  if (member == nullptr) NIXO_assert("pME", "src/qtree", 532);
  NxIndexMP* path = member->GetIdxMP();
  if (bkt == nullptr) {
    if (path == nullptr) return;
    int error = 0;
    bkt = path->GetBucket(base, error, 1);
    if (error < 0 || bkt == nullptr) return;
  }
  NxQPNode* node = NewNode(task, this, bkt, path);
  if (node == nullptr) return;
  SetPlanElem(node, 0);
  if (interest != 0) node->SetInterrest(interest);
  task->Append(node, nullptr);
}

u32 NxQTElem::GetNum(NxBucket* bkt, i16 tree) {
  int result = 0;
  return _GetNum(bkt, tree, result);
}

u32 NxQTElem::_GetNum(NxBucket* bkt, i16 tree, int& result) {
  result = 0;
  if (bkt == nullptr) return 0;
  int error = 0;
  const int own = bkt->GetNum(nullptr, &error, tree);
  u32 count = own > 0 ? static_cast<u32>(own) : 0;
  if (error < 0) result = error;
  if (tree != -2) return count;
  NxMetaTypeHandle* handle = bkt->GetClassHandle();
  NxMetaType* desc = handle != nullptr ? handle->GetClassDesc() : nullptr;
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr || (cls->GetClassFlags() & kCountThroughInheritance) == 0) return count;
  NxBase* base = bkt->GetDatabase();
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  result = ERR_NX_NO_INDEX;
  NxInheritCSetIndirect& bases = cls->GetInheritSet();
  for (u32 k = 0; k < bases.GetNum(); ++k) {
    NxInherit* entry = bases.nts_Element(k);
    if (entry == nullptr) continue;
    const NxClassId id = entry->GetHandle() != nullptr ? entry->GetHandle()->GetDescId()
                                                        : entry->GetLinkOdReg();
    if ((entry->GetAttr() & kInheritSkip) != 0 && id.classNumber != 0) continue;
    // An entry whose description or bucket cannot be had is passed over:
    // nothing is counted through what is missing.
    NxMetaType* baseDesc = nullptr;
    if (dict == nullptr || dict->Get(&baseDesc, id) < 0 || baseDesc == nullptr) continue;
    NxBucket* other = nullptr;
    if (manager == nullptr || manager->GetBucket(id, other, 1) < 0 || other == nullptr) continue;
    if (other == bkt) continue;
    int r = 0;
    count = _GetNum(other, -2, r);
    result = r;
    if (r >= 0) break;
  }
  return count;
}

int NxQTElem::EvalIndex(NxLocalBucket* bkt, i16 tree, char type, u16& cmpOp, void* key, u8 format,
                        u32 count, NxIdxBounds* bounds) {
  if (bkt == nullptr) return ERR_NX_NO_INDEX;
  NxBase* base = bkt->GetDatabase();
  NxTransactionResource* tr = base != nullptr ? base->CurrentTransactionResource() : nullptr;
  return bkt->EvalIndex(tr, tree, type, cmpOp, key, format, count, bounds, this);
}

int NxQTElem::GetIdxParm(NxBucket* /*bucket*/, NxMetaPersClass* cls, NxIndexMP*& path,
                         const NxMember*& member, NxString& serviceName) {
  return NxBucket::GetIdxParm(cls, path, member, serviceName);
}

u32 NxQTElem::GetNumIdxParms(NxBucket* /*bucket*/, NxMetaPersClass* cls) {
  return NxBucket::GetNumIdxParms(cls);
}

int NxQTElem::GetMemberParam(NxMetaClass* cls, NxMemberParam*& param, const NxMember*& member) {
  param = nullptr;
  return cls != nullptr ? cls->GetMemberParam(param, member) : ERR_NX_NO_CLASSDESC;
}

// ---- Setup4Plan ------------------------------------------------------------------------

int NxQTElem::Setup4Plan() {
  u32 flags = 0;
  return Setup4Plan(flags, 0);
}

int NxTypeElem::Setup4Plan(u32& flags, int disable) { return NodeSetup(this, flags, disable); }

int NxCompoundElem::Setup4Plan(u32& flags, int disable) { return NodeSetup(this, flags, disable); }

int NxSubClassElem::Setup4Plan(u32& flags, int disable) {
  NxQPlanElem* own = GetPlanElem();
  if (own != nullptr && own->IsValid()) return NodeSetup(this, flags, disable);
  if (subTree == nullptr) return 1;
  if (HasAttr(NxQTA_EMBEDDED)) return subTree->Setup4Plan(flags, disable);
  NxQPlanElem* task = GetSubTask();
  if (task != nullptr) task->SetFlags(task->GetFlags() | NxQPE_SUBTASK_NO_REORDER | NxQPE_ORDERED_BY_REF);
  return 1;
}

int NxFullTextElem::Setup4Plan(u32& /*flags*/, int disable) {
  // A full-text search is never left out: asked to step aside, its node
  // only delivers in reference order.
  NxQPlanElem* plan = GetPlanElem();
  if (disable != 0 && plan != nullptr) plan->SetFlags(plan->GetFlags() | NxQPE_ORDERED_BY_REF);
  return 0;
}

int NxBoolOpElem::Setup4Plan(u32& flags, int disable) {
  NxQPlanElem* own = GetPlanElem();
  if (own != nullptr && own->IsValid()) {
    if (disable == 0) return 0;
    own->Disable();
    return 1;
  }
  u32 mark = 0;
  switch (treeType) {
    case NxQT_OR:
      mark = kBelowOr;
      break;
    case NxQT_XOR:
      mark = kBelowXor;
      break;
    case NxQT_NXOR:
      mark = kBelowNXor;
      break;
    default:
      break;
  }
  const bool forced = (flags & kIndexedAndFiltered) != 0 || treeType == NxQT_NXOR;
  const int d = forced ? 1 : disable;
  u32 f1 = flags | mark;
  const int r1 = left != nullptr ? left->Setup4Plan(f1, d) : 1;
  flags |= f1 & 0xFFFF;
  u32 f2 = flags | mark;
  const int r2 = right != nullptr ? right->Setup4Plan(f2, d) : 1;
  flags |= f2 & 0xFFFF;
  if (r1 == 0 && r2 == 0 && (flags & kIndexedAndFiltered) == 0) return 0;
  if (forced) return r1 != 0 || r2 != 0 ? 1 : 0;
  if (r1 != 0 && r2 != 0) return 1;
  if (treeType == NxQT_AND) {
    flags |= kIndexedAndFiltered;
    return 0;
  }
  // The other side needs a scan, so the indexed side's nodes are of no use.
  int answer = 0;
  u32 again = flags | mark;
  if (r1 == 0 && left != nullptr) answer |= left->Setup4Plan(again, 1);
  again = flags | mark;
  if (r2 == 0 && right != nullptr) answer |= right->Setup4Plan(again, 1);
  return answer != 0 || r1 != 0 || r2 != 0 ? 1 : 0;
}

// ---- BuildQResult -------------------------------------------------------------------

int NxTypeElem::BuildQResult(u16 /*mode*/, NxQPNode*& node) { return DeliverNode(this, node); }
int NxSortElem::BuildQResult(u16 /*mode*/, NxQPNode*& node) { return DeliverNode(this, node); }
int NxFullTextElem::BuildQResult(u16 /*mode*/, NxQPNode*& node) { return DeliverNode(this, node); }
int NxCompoundElem::BuildQResult(u16 /*mode*/, NxQPNode*& node) { return DeliverNode(this, node); }
int NxTrueElem::BuildQResult(u16 /*mode*/, NxQPNode*& /*node*/) { return 0; }

int NxSubClassElem::BuildQResult(u16 mode, NxQPNode*& node) {
  if (DeliverNode(this, node) == 0) return 0;
  NxQPlanElem* task = GetSubTask();
  if (task != nullptr) {
    NxQPResultIter* it = task->GetQueryResultIter();
    if (it != nullptr && it->GetNumFound() == 0) {
      if (HasAttr(NxQTA_CONTAINER) && count == 0) return 0;
      SetAttr(1, NxQTA_RESULT_BUILT);
      return WRN_NX_FALSE;
    }
  }
  if (!HasAttr(NxQTA_EMBEDDED) || subTree == nullptr) return WRN_NX_UNCOMPARED;
  NxQPNode* sub = nullptr;
  const int rc = subTree->BuildQResult(mode, sub);
  node = sub;
  if (rc != 0) return rc;
  const bool atLeastOne = count == 1 && countCmpOp == NxCMP_GTE;
  if (sub != nullptr && (mode & 1) == 0 && (!HasAttr(NxQTA_CONTAINER) || atLeastOne)) {
    SetPlanElem(sub, 0);
    return 0;
  }
  return WRN_NX_UNCOMPARED;
}

int NxBoolOpElem::BuildQResult(u16 mode, NxQPNode*& node) {
  node = nullptr;
  NxQPlanElem* own = GetPlanElem();
  if (own != nullptr) {
    NxQPNode* ownNode = own->cast2NxQPNode();
    if (own->PeekQueryResultIter() != nullptr || (ownNode != nullptr && ownNode->HasResult() != 0)) {
      node = ownNode;
      return 0;
    }
  }
  NxQPNode* leftNode = nullptr;
  NxQPNode* rightNode = nullptr;
  const int r1 = left != nullptr ? left->BuildQResult(mode, leftNode) : WRN_NX_UNCOMPARED;
  const int r2 = right != nullptr ? right->BuildQResult(mode, rightNode) : WRN_NX_UNCOMPARED;
  NxQPlanElem* lp = left != nullptr ? left->GetPlanElem() : nullptr;
  NxQPlanElem* rp = right != nullptr ? right->GetPlanElem() : nullptr;

  if (r1 == 0 && r2 == 0) {
    NxQPResultIter* li = lp != nullptr ? lp->GetQueryResultIter() : nullptr;
    NxQPResultIter* ri = rp != nullptr ? rp->GetQueryResultIter() : nullptr;
    if (li == nullptr || ri == nullptr) return 0;
    const u16 merge = MergeMode(treeType);
    // The lists cannot merge under this operator: the task compares the
    // objects with the whole condition instead.
    if ((merge & NxQList::kMergeRefused) != 0) return WRN_NX_UNCOMPARED;
    NxQPResultIterSet* ls = li->cast2NxQPResultIterSet();
    NxQList* shape = ls != nullptr ? ls->GetResultList() : nullptr;
    NxQPTask* task = TaskOf(lp);
    NxQPNode* made = NewNode(task, this, lp->GetBucket(), nullptr);
    NxQList* list = made == nullptr ? nullptr
                    : shape != nullptr ? new (std::nothrow) NxQList(*shape)
                                       : new (std::nothrow) NxQList(nullptr, 0);
    NxQPResultSet* set = list != nullptr ? new (std::nothrow) NxQPResultSet(made, list, 0) : nullptr;
    if (set == nullptr) {
      delete list;
      delete made;
      return ERR_NX_MEMORY;
    }
    list->unverifiedCount = 0;
    SetAttr(1, NxQTA_OWNS_PLAN);
    const int rc = set->AddFrom(li, ri, merge);
    if (rc < 0) {
      delete set;
      delete made;
      SetAttr(0, NxQTA_OWNS_PLAN);
      return rc;
    }
    made->SetQueryResult(set, 0);
    made->SetResultState(list->unverifiedCount != 0 ? 2 : 3);
    if (task != nullptr) task->Append(made, nullptr);
    SetPlanElem(made, 1);
    node = made;
    return 0;
  }
  if (treeType == NxQT_AND && (r1 == WRN_NX_FALSE || r2 == WRN_NX_FALSE)) {
    SetAttr(1, NxQTA_RESULT_BUILT);
    return WRN_NX_FALSE;
  }
  if ((mode & 1) == 0) return WRN_NX_UNCOMPARED;
  if (treeType == NxQT_AND) {
    node = leftNode != nullptr ? leftNode : rightNode;
    return WRN_NX_UNCOMPARED;
  }
  if (lp != nullptr && rp != nullptr) return WRN_NX_UNCOMPARED;
  NxQPlanElem* have = lp != nullptr ? lp : rp;
  NxQTElem* other = lp != nullptr ? right : left;
  if (have == nullptr || other == nullptr || have->GetQueryResultIter() == nullptr) {
    return WRN_NX_UNCOMPARED;
  }
  // One side came from an index: the other side's objects are still to be
  // compared, in a node of their own.
  NxQPTask* task = TaskOf(have);
  NxQPNode* made = NewNode(task, other, have->GetBucket(), nullptr);
  if (made == nullptr) return ERR_NX_MEMORY;
  if (task != nullptr) task->Append(made, nullptr);
  other->SetPlanElem(made, task == nullptr ? 1 : 0);
  node = made;
  return WRN_NX_ADD_SEQUENTIAL;
}

// ---- GetIdxTrees ---------------------------------------------------------------------------

namespace {

bool OverContainer(NxIndexMP* path) {
  NxIndexMemberMP* member = path != nullptr ? path->cast2NxIndexMemberMP() : nullptr;
  return member != nullptr && (member->flags & NxIMP_COLLECTION) != 0;
}

// The class whose bucket holds the path's index: the class that declared
// the index, a base class for a path its subclass inherits. A path into an
// embedded part has the part's class, which has no bucket of its own.
NxClassId PathClass(NxIndexMP* path) {
  NxIndexMP* top = path;
  while (top->parent != nullptr) top = top->parent;
  const NxMetaTypeHandle* owner = top->owningClassHandle != nullptr ? top->owningClassHandle : top->classHandle;
  return owner != nullptr ? owner->GetDescId() : NxClassId();
}

}  // namespace

int NxTypeElem::GetIdxTrees(int mark, NxIdxTrees* trees, u16 /*x*/) {
  if (!HasAttr(NxQTA_INDEXED) || indexMP == nullptr || trees == nullptr) return 0;
  return trees->SetTreeArgs(PathClass(indexMP), indexMP->logicalIndexId, baseTypeId, numElements,
                            static_cast<i16>(mark), &treeBounds, OverContainer(indexMP) ? 1 : 0, 0);
}

int NxFullTextElem::GetIdxTrees(int mark, NxIdxTrees* trees, u16 /*x*/) {
  if (!HasAttr(NxQTA_INDEXED) || indexMP == nullptr || trees == nullptr) return 0;
  return trees->SetTreeArgs(PathClass(indexMP), indexMP->logicalIndexId, -1, 1, static_cast<i16>(mark),
                            &treeBounds, OverContainer(indexMP) ? 1 : 0, 0);
}

int NxCompoundElem::GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) {
  if (!HasAttr(NxQTA_INDEXED)) return 0;
  if (mark == 0) mark = treeType;
  for (u32 i = 0; i < components.GetCount(); ++i) {
    NxQTElem* c = *static_cast<NxQTElem**>(components.Element(i));
    if (c->GetCompPos() != 0 || (i != 0 && c->cast2NxSortElem() != nullptr)) continue;
    const int rc = c->GetIdxTrees(mark, trees, x);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxSubClassElem::GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) {
  // A filter walks no ranges for a sub-query over references: beside
  // others under an OR, leaving it out would lose the objects it alone
  // matches, so the filter walks without ranges and tests every object.
  if (HasAttr(NxQTA_INDEXED) && !HasAttr(NxQTA_EMBEDDED) && mark == NxQT_OR && trees != nullptr &&
      (trees->GetFlags() & NxIdxTrees::kFilterMode) != 0) {
    return ERR_NX_NOT_IMPL;
  }
  if (!HasAttr(NxQTA_INDEXED) || !HasAttr(NxQTA_EMBEDDED) || subTree == nullptr) return 0;
  const int rc = subTree->GetIdxTrees(mark, trees, x);
  if (rc < 0) return rc;
  if (indexMP != nullptr && trees != nullptr && OverContainer(indexMP)) {
    if (NxIdxTreeArgs* args = trees->GetId(indexMP->logicalIndexId)) args->flags |= NxIdxTreeArgs::kRequested;
  }
  return rc;
}

int NxAndElem::GetIdxTrees(int mark, NxIdxTrees* trees, u16 x) {
  if (!HasAttr(NxQTA_INDEXED) || trees == nullptr) return 0;
  const i16 inner = mark == NxQT_OR && (trees->GetFlags() & NxIdxTrees::kOrContext) != 0 ? NxQT_OR : NxQT_AND;
  int rc = left != nullptr ? left->GetIdxTrees(trees->SetMark(inner), trees, x) : 0;
  if (rc < 0) return rc;
  rc = right != nullptr ? right->GetIdxTrees(trees->SetMark(NxQT_AND), trees, x) : 0;
  return rc < 0 ? rc : 0;
}

int NxOrElem::GetIdxTrees(int /*mark*/, NxIdxTrees* trees, u16 x) {
  if (trees == nullptr) return 0;
  if (parent != nullptr && parent->GetQTreeType() != NxQT_OR) {
    trees->SetFlags(trees->GetFlags() | NxIdxTrees::kFilterMode);
  }
  if (!HasAttr(NxQTA_INDEXED)) return WRN_NX_CUT_CYCLE;
  int rc = left != nullptr ? left->GetIdxTrees(trees->SetMark(NxQT_OR), trees, x) : 0;
  if (rc < 0) return rc;
  rc = right != nullptr ? right->GetIdxTrees(trees->SetMark(NxQT_OR), trees, x) : 0;
  return rc < 0 ? rc : WRN_NX_CUT_CYCLE;
}
