// Building a query tree from the operation queue of a prefix query: the
// element of each operation, the negation folded into conditions and
// operators, the count conditions, the sort members under operators and
// the depth limit.
//
// The builder keeps its pending operators and sub-queries on a stack of
// its own, so the depth of a tree costs heap, not thread stack.
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxprefix.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/qtree_walk.h"

namespace {

// The stored format of values in a queue and the format of lengths of a
// sort member's stored form.
constexpr u8 kQueueFormat = NX_FORMAT_RECORD;
constexpr u8 kSortLengthFormat = 129;
// Linked descriptions are followed at most this far (a chain that long
// is damage, not a schema).
constexpr int kMaxLinkSteps = 64;

// The element class of an operator byte without NOT under a negation.
u16 OperatorTreeType(u8 bits, u16 negate, u16& operandNegate) {
  switch (bits) {
    case NxAND:
      operandNegate = negate;
      return negate != 0 ? NxQT_OR : NxQT_AND;
    case NxOR:
      operandNegate = negate;
      return negate != 0 ? NxQT_AND : NxQT_OR;
    case NxXOR:
      operandNegate = 0;
      return negate != 0 ? NxQT_NXOR : NxQT_XOR;
    default: return 0;
  }
}

NxBoolOpElem* NewOperator(u16 treeType) {
  switch (treeType) {
    case NxQT_AND: return new NxAndElem();
    case NxQT_OR: return new NxOrElem();
    case NxQT_XOR: return new NxXorElem();
    default: return new NxNXorElem();
  }
}

}  // namespace

// ---- The builder --------------------------------------------------------------

int NxQTreeBuilder::Build(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount,
                          NxQTElem** slot, NxQTElem* parent, int depth, NxBoolOpElem* top) {
  struct Frame {
    bool isOperator;
    NxQTElem* elem;       // the operator or sub-query being completed
    NxQTElem** slot;      // where it goes; null for the top operator
    NxQTElem* parent;     // its parent
    NxMetaPersClass* cls;  // the class its operands are built for
    NxQuery* query;       // the query its operands are read from
    u16 negate;           // negation of the operands
    int depth;            // depth of the operands
    u16 s0, s1;           // sort counts before each operand
    int stage;            // operator: 0 left pending, 1 right pending
    int warning;          // the first warning so far
  };
  const int limit = InitdepthLimit();
  std::vector<Frame> frames;
  // The queries being read, outermost first: a sub-query met again on its
  // own path would never end.
  std::vector<NxQuery*> path{query};

  // The pending request: build one element into *slot.
  NxMetaPersClass* reqCls = cls;
  NxQuery* reqQuery = query;
  u16 reqNegate = negate;
  NxQTElem** reqSlot = slot;
  NxQTElem* reqParent = parent;
  int reqDepth = depth;
  bool haveRequest = true;

  if (top != nullptr) {
    frames.push_back({true, top, nullptr, parent, cls, query, negate, depth, sortCount, 0, 0, 0});
    reqSlot = &top->left;
    reqParent = top;
  }

  int rc = 0;
  while (true) {
    NxQTElem* made = nullptr;
    if (haveRequest) {
      haveRequest = false;
      rc = 0;
      if (reqSlot != nullptr) *reqSlot = nullptr;
      while (true) {  // a NOT builds nothing itself: the next element comes
        if (reqDepth >= limit) {
          rc = ERR_NX_QUEUE_FULL;
          break;
        }
        NxOpId op = 0;
        rc = reqQuery->NextOperation(op);
        if (rc < 0) break;
        rc = 0;
        if (op == NxQOP_MEMBER) {
          made = new NxTypeElem(reqCls, reqQuery, reqNegate, sortCount, rc);
        } else if (op == NxQOP_ARGUMENT) {
          made = new NxFullTextElem(reqCls, reqQuery, reqNegate, rc);
        } else if (op == NxQOP_SORT) {
          made = new NxSortElem(reqCls, reqQuery, reqNegate, sortCount, rc);
          ++sortCount;
        } else if (op == NxQOP_SUBQUERY) {
          auto* sub = new NxSubClassElem();
          NxQuery* subQuery = nullptr;
          NxMetaPersClass* subCls = nullptr;
          u16 subNegate = 0;
          rc = sub->Setup(reqCls, reqQuery, reqNegate, subQuery, subCls, subNegate);
          made = sub;
          if (rc == 1) {
            bool cycle = false;
            for (NxQuery* q : path) cycle = cycle || q == subQuery;
            if (cycle) {
              rc = ERR_NX_SYNTAX;
            } else {
              path.push_back(subQuery);
              subQuery->Rewind();
              frames.push_back({false, sub, reqSlot, reqParent, reqCls, reqQuery, 0, reqDepth,
                                0, 0, 0, 0});
              reqCls = subCls;
              reqQuery = subQuery;
              reqNegate = subNegate;
              reqSlot = &sub->subTree;
              reqParent = sub;
              reqDepth = reqDepth + 1;
              made = nullptr;
              haveRequest = true;
            }
          }
        } else if (op == NxQOP_BOOLOP) {
          u8 byte = 0;
          rc = reqQuery->GetBoolOp(byte);
          if (rc < 0) break;
          rc = 0;
          if (byte == NxNOT) {
            reqNegate = reqNegate != 0 ? 0 : 1;
            ++reqDepth;
            continue;
          }
          const u16 negateHere = (byte & NxNOT) != 0 ? (reqNegate != 0 ? 0 : 1) : reqNegate;
          u16 operandNegate = 0;
          const u16 type =
              OperatorTreeType(static_cast<u8>(byte & ~NxNOT), negateHere, operandNegate);
          if (type != 0) {
            NxBoolOpElem* opElem = NewOperator(type);
            frames.push_back({true, opElem, reqSlot, reqParent, reqCls, reqQuery, operandNegate,
                              reqDepth + 1, sortCount, 0, 0, 0});
            reqSlot = &opElem->left;
            reqParent = opElem;
            reqNegate = operandNegate;
            reqDepth = reqDepth + 1;
            haveRequest = true;
          }
        } else if (op == NxQOP_CONSTANT) {
          u16 value = 0;
          rc = reqQuery->GetConstant(value);
          if (rc < 0) break;
          rc = 0;
          // A negated constant is the opposite constant.
          const bool truth = (value != 0) != (reqNegate != 0);
          if (truth) {
            made = new NxTrueElem();
          } else {
            made = new NxFalseElem();
          }
        }
        break;
      }
      if (haveRequest) continue;
      // The request is complete with `made` and rc.
      if (rc < 0) {
        delete made;
        made = nullptr;
      } else if (made != nullptr) {
        made->SetParent(reqParent);
      }
      if (reqSlot != nullptr) *reqSlot = made;
    }

    // Complete the frames the finished request belongs to.
    if (frames.empty()) return rc;
    Frame& f = frames.back();
    if (f.isOperator) {
      auto* opElem = static_cast<NxBoolOpElem*>(f.elem);
      if (rc >= 0 && f.stage == 0) {
        f.warning = rc;
        f.s1 = sortCount;
        f.stage = 1;
        reqCls = f.cls;
        reqQuery = f.query;
        reqNegate = f.negate;
        reqSlot = &opElem->right;
        reqParent = opElem;
        reqDepth = f.depth;
        haveRequest = true;
        continue;
      }
      if (rc >= 0) {
        int result = f.warning > 0 ? f.warning : rc;
        if (opElem->left == nullptr || opElem->right == nullptr) result = ERR_NX_SYNTAX;
        const u16 s2 = sortCount;
        // Checked whatever warning the operands brought.
        if (result >= 0 && s2 != f.s0 && opElem->treeType != NxQT_AND) {
          if (opElem->treeType == NxQT_OR && s2 - f.s1 == f.s1 - f.s0) {
            if (result == 0) result = WRN_NX_ADD_SYNTAX_CHECK_NEEDED;
          } else {
            result = ERR_NX_SYNTAX;
          }
        }
        if (result >= 0) {
          if (opElem->treeType == NxQT_AND || opElem->treeType == NxQT_OR) {
            opElem->ChangeTrees(0);
          } else {
            opElem->SetOptVal(opElem->left->GetOptVal() + opElem->right->GetOptVal());
          }
        }
        rc = result;
      }
      NxQTElem** ownSlot = f.slot;
      NxQTElem* ownParent = f.parent;
      const bool isTop = f.elem == top && ownSlot == nullptr;
      frames.pop_back();
      if (isTop) {
        if (rc < 0) {
          std::vector<NxQTElem*> operands;
          DetachChildren(opElem, operands);
          DeleteAll(operands);
        }
        return rc;
      }
      if (rc < 0) {
        delete opElem;
        opElem = nullptr;
      } else {
        opElem->SetParent(ownParent);
      }
      if (ownSlot != nullptr) *ownSlot = opElem;
      reqParent = ownParent;
    } else {
      auto* sub = static_cast<NxSubClassElem*>(f.elem);
      path.pop_back();
      if (rc >= 0 && sub->subTree == nullptr) rc = ERR_NX_SYNTAX;
      NxQTElem** ownSlot = f.slot;
      NxQTElem* ownParent = f.parent;
      frames.pop_back();
      if (rc < 0) {
        delete sub;
        sub = nullptr;
      } else {
        sub->SetParent(ownParent);
      }
      if (ownSlot != nullptr) *ownSlot = sub;
    }
  }
}

int _TreeBuild(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, NxQTElem*& out,
               NxQTElem* parent, int depth) {
  out = nullptr;
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return NxQTreeBuilder::Build(cls, query, negate, sortCount, &out, parent, depth, nullptr);
}

int TreeBuild(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount, NxQTElem*& root,
              NxQTElem* parent) {
  root = nullptr;
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  InitdepthLimit();
  query->Rewind();
  const int rc = _TreeBuild(cls, query, negate, sortCount, root, parent, 0);
  // Callers read a missing tree as "no condition": a queue that builds
  // nothing must not match every object.
  if (rc >= 0 && root == nullptr) return ERR_NX_SYNTAX;
  return rc;
}

// ---- Elements from their operations -------------------------------------------

NxTypeElem::NxTypeElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& /*sortCount*/,
                       int& result)
    : NxTypeElem() {
  BindClass(cls);
  negation = negate;
  void* value = nullptr;
  u16 op = 0;
  result = query->GetMember(declaringClassId, memberIndex, baseTypeId, numElements, &value, op,
                            count, countCmpOp);
  storedValue = static_cast<u8*>(value);
  SetValence(count, countCmpOp);
  relation = static_cast<u16>(op & 0x800F);
  modifiers = static_cast<u16>(op & 0x7FF0);
  if (result >= 0) {
    const int rc = TakeMemberId();
    if (rc < 0) result = rc;
  }
  // A received record names its type and element count itself: they must
  // be those of the member, or the value would be read as another type.
  if (result >= 0 && !NxGenericQuery::CheckMemberType(DeclaredMember(), baseTypeId, numElements)) {
    result = ERR_NX_MEMBER_TYPE_MISMATCH;
  }
  if (negate == 1 && countCmpOp == 0 && (relation & NxCMP_FT) == 0) {
    negation = 0;
    relation = static_cast<u16>((~relation & 7) | (relation & 0x7FF8));
  }
  if (result >= 0 && storedValue != nullptr && typeMgr != nullptr) {
    NxCmpOp cmp = static_cast<NxCmpOp>(relation | modifiers);
    typeMgr->EvalAndBound(baseTypeId, nullptr, cmp, storedValue, kQueueFormat, numElements,
                          nullptr, nullptr);
    relation = static_cast<u16>(cmp & 0x800F);
  }
}

NxSortElem::NxSortElem(NxMetaPersClass* cls, NxQuery* query, u16 /*negate*/, u16& sortCount,
                       int& result)
    : NxSortElem() {
  BindClass(cls);
  negation = 0;
  sortPos = sortCount;
  NxSortOp op = NxSORT_FORWARD;
  u16 flags = 0;
  result = query->GetSortMember(declaringClassId, memberIndex, baseTypeId, numElements, op,
                                firstLength, secondLength, flags);
  sortOp = static_cast<u32>(op);
  if ((flags & NX_SRT_USE_CODESET) != 0) SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
  if (secondLength > 0 && (firstLength < 1 || firstLength > secondLength)) {
    firstLength = secondLength;
  }
  if (result >= 0 && (firstLength > 0 || secondLength > 0) && typeMgr != nullptr &&
      typeMgr->IsFixed(baseTypeId) == 0) {
    // Byte lengths of the stored form: its fixed part L comes first.
    void* empty = typeMgr->Create(baseTypeId, 1);
    const u32 stored =
        empty != nullptr ? typeMgr->DiskLenGet(baseTypeId, empty, kSortLengthFormat, 1) : 0;
    if (empty != nullptr) typeMgr->Delete(baseTypeId, empty, 1);
    const i32 fixedPart = stored < 0x8000 ? static_cast<i32>(stored) : 0;
    const bool wide = baseTypeId == NxSTRING_T && HasAttr(NxQTA_CODESET_OR_CANDIDATES);
    for (i16* length : {&firstLength, &secondLength}) {
      if (*length <= 0) continue;
      i32 n = *length;
      if (wide) n *= 2;
      n += fixedPart;
      *length = static_cast<i16>(n > 0x7FFF ? 0x7FFF : n);
    }
  }
  if (result == 0) result = TakeMemberId();
}

NxFullTextElem::NxFullTextElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, int& result)
    : NxFullTextElem() {
  BindClass(cls);
  negation = negate;
  parameters = new NxParameterSet();
  result = query->GetArgument(declaringClassId, memberIndex, argument, parameters);
  if (result >= 0) {
    const int rc = TakeMemberId();
    if (rc < 0) result = rc;
  }
}

int NxSubClassElem::Setup(NxMetaPersClass* cls, NxQuery* query, u16 negate, NxQuery*& sub,
                          NxMetaPersClass*& subClass, u16& subNegate) {
  BindClass(cls);
  negation = negate;
  sub = nullptr;
  subClass = nullptr;
  subNegate = 0;
  u32 n = 0;
  u16 op = 0;
  if (query->GetSubQuery(scopeClassId, declaringClassId, memberIndex, sub, n, op) != 0) {
    sub = nullptr;
    return ERR_NX_QUEUE;
  }
  SetValence(n, op);
  int rc = TakeMemberId();
  if (rc < 0) return rc;
  NxBase* dict = GetDictionary();
  NxMetaType* scopeDesc = nullptr;
  rc = NxQGetCD_WithVersion(dict, scopeClassId, &scopeDesc, nullptr);
  if (rc < 0) return rc;
  NxMetaClass* scope = scopeDesc->cast2NxMetaClass();
  if (scope == nullptr) return ERR_NX_NO_CLASSDESC;
  rc = derivedList.BuildDerivedClassesFrom(scope);
  if (rc < 0) return rc;
  // A tree built for a base class (a subclass without an extent of its
  // own narrows the run to itself) names the subclass's members: their
  // declaring class describes them, and each object finds its own.
  NxMemberParam* param = nullptr;
  NxMember* member = nullptr;
  if (FindMemberParam(dict, cls, param) >= 0 && param != nullptr) member = param->GetMember();
  if (member == nullptr) member = DeclaredMember();
  if (member == nullptr) return ERR_NX_NO_MEMBER;
  NxMetaType* target = member->GetLinkedDesc();
  for (int k = 0; target != nullptr && k < kMaxLinkSteps; ++k) {
    NxMetaType* next = target->GetLinkedDesc();
    if (next == nullptr || next == target) break;
    target = next;
  }
  if (target != nullptr && target->GetDescId().classNumber != scopeClassId.classNumber &&
      derivedList.IsDerivedFrom(target->GetDescId(), 1) == 0) {
    SetAttr(1, NxQTA_NARROWER_SCOPE);
  }
  if (member->GetAccMeth() == NxDIRECT) {
    if (member->cast2NxOnDemandMember() != nullptr) {
      SetAttr(1, NxQTA_REFERENCE);
    } else if (member->cast2NxClassMember() != nullptr) {
      SetAttr(1, NxQTA_EMBEDDED);
    } else if (NxContainerMember* container = member->cast2NxContainerMember()) {
      SetAttr(1, NxQTA_CONTAINER);
      NxMetaContainer* type = container->GetDesc();
      if (container->cast2NxPersContainerMember() == nullptr && type != nullptr &&
          type->GetItemAccMeth() == NxDIRECT) {
        if (type->cast2NxMetaOnDemandSet() != nullptr) {
          SetAttr(1, NxQTA_REFERENCE);
        } else if (type->cast2NxMetaClassSet() != nullptr ||
                   type->cast2NxMetaNonPersClassSet() != nullptr ||
                   type->cast2NxMetaPersClassSet() != nullptr) {
          SetAttr(1, NxQTA_EMBEDDED);
        }
      }
    }
  }
  if (sub == nullptr) return 0;  // a pure count condition
  // The negation moves into the sub-tree only over one embedded object,
  // which always exists: over a set NOT EXISTS is not EXISTS NOT, and over
  // a null reference the negated sub-query is true.
  const bool singleEmbedded =
      HasAttr(NxQTA_EMBEDDED) && !HasAttr(NxQTA_CONTAINER) && !member->IsArray();
  // One embedded object always exists: "at least one" or "exactly one"
  // of it satisfying the sub-query means that it does, and the sub-query
  // is then an uncounted one, whose conditions bound an index key.
  if (singleEmbedded && count == 1 && (countCmpOp == NxCMP_GTE || countCmpOp == NxCMP_EQ)) {
    SetValence(1, 0);
  }
  if (negate == 1 && countCmpOp == 0 && singleEmbedded) {
    negation = 0;
    subNegate = 1;
  }
  NxMetaPersClass* scopePers = scope->cast2NxMetaPersClass();
  subClass = HasAttr(NxQTA_EMBEDDED) || scopePers == nullptr ? cls : scopePers;
  return 1;
}

NxSubClassElem::NxSubClassElem(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount,
                               int& result)
    : NxSubClassElem() {
  NxQuery* sub = nullptr;
  NxMetaPersClass* subClass = nullptr;
  u16 subNegate = 0;
  result = Setup(cls, query, negate, sub, subClass, subNegate);
  if (result != 1) return;
  result = TreeBuild(subClass, sub, subNegate, sortCount, subTree, this);
  if (result < 0) {
    NxQTreeBuilder::DeleteTree(subTree);
    subTree = nullptr;
  }
}

NxBoolOpElem::NxBoolOpElem(int type, NxMetaPersClass* cls, NxQuery* query, u16 negate,
                           u16& sortCount, int& result, int depth) {
  treeType = static_cast<u16>(type);
  result = NxQTreeBuilder::Build(cls, query, negate, sortCount, nullptr, nullptr, depth, this);
}

// ---- Class descriptions -------------------------------------------------------

int NxQGetCD_WithVersion(NxBase* base, const NxClassId& cid, NxMetaType** desc,
                         NxClassId* cached) {
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (cached != nullptr && *desc != nullptr && (*cached != cid) == 0) return 0;
  *desc = nullptr;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return ERR_NX_NO_CLASSDESC;
  const int rc = dict->Get(desc, cid);
  if (rc < 0) return rc;
  if (cached != nullptr) *cached = cid;
  return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

int NxQGetActualCD(NxBase* base, const NxClassId& cid, NxMetaType** desc, NxClassId* cached) {
  return NxQGetCD_WithVersion(base, cid, desc, cached);
}

int NxQGetPersClass(NxBase* base, const NxClassId& cid, NxMetaPersClass*& desc) {
  NxMetaType* found = nullptr;
  desc = nullptr;
  const int rc = NxQGetCD_WithVersion(base, cid, &found, nullptr);
  if (rc < 0) return rc;
  desc = found != nullptr ? found->cast2NxMetaPersClass() : nullptr;
  return desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

int NxQBuildDerivedListOf(NxBase* base, const NxClassId& cid, NxDerivedList& list, NxMetaPersClass*& desc) {
  const int rc = NxQGetPersClass(base, cid, desc);
  if (rc < 0) return rc;
  list.Clear();
  return list.BuildCompleteDerivedClassesFrom(desc);
}
