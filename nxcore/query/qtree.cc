// Query tree elements: life cycle, attributes and the structural
// operations that the optimizer and the evaluation call.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxparamset.h"
#include "inc/nxqestimation.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtree.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/qtree_walk.h"

// ---- NxQTree ------------------------------------------------------------------

NxQTree::~NxQTree() = default;

void NxQTree::Hide(int hide) {
  NxQTElem* e = cast2NxQTElem();
  if (e != nullptr) e->SetAttr(hide, NxQTA_HIDDEN);
}

float NxQTree::GetEstimate() {
  NxQTElem* e = cast2NxQTElem();
  return e != nullptr ? e->GetOptVal() : 0.0f;
}

// ---- Plan elements and results ----------------------------------------------

NxQPlanElem::NxQPlanElem(NxQTElem* cond, NxLocalBucket* bkt) : condition(cond), bucket(bkt) {}

// Cuts the links that the condition and its ancestors hold to this plan element before anything is
// freed, so that no tree node is left with a dangling pointer. The iterator and the result are
// deleted only if the flags do not mark them as owned elsewhere.
NxQPlanElem::~NxQPlanElem() {
  if (condition != nullptr) {
    // An embedding sub-query can borrow the node of its sub-tree
    // (NxSubClassElem::BuildQResult): it loses the link as well.
    for (NxQTElem* e = condition; e != nullptr; e = e->GetParent()) {
      // Passing null also clears NxQTA_OWNS_PLAN, so the node will not delete this plan element a
      // second time.
      if (e->GetPlanElem() == this) e->SetPlanElem(nullptr, 0);
    }
    NxSubClassElem* sub = condition->cast2NxSubClassElem();
    // The plain link is compared because GetSubTask answers null for a plan element that is no
    // longer valid.
    if (sub != nullptr && sub->GetSubTaskLink() == this) sub->SetSubTask(nullptr);
    condition = nullptr;
  }
  // The iterator goes first, since it refers to the result.
  if ((flags & NxQPE_ITER_NOT_OWNED) == 0) delete resultIter;
  resultIter = nullptr;
  if ((flags & NxQPE_RESULT_NOT_OWNED) == 0) delete result;
  result = nullptr;
}

NxQPResult::~NxQPResult() = default;
NxQPResultIter::~NxQPResultIter() = default;

// ---- NxQTElem -----------------------------------------------------------------

NxQTElem::NxQTElem() : estimate(new NxQEstimation()) {}

// The copy stands outside any tree, as the parent is not taken over. It gets an estimation object
// of its own because each element deletes its estimation in the destructor.
NxQTElem::NxQTElem(const NxQTElem& other)
    : NxQTree(),
      estimate(new NxQEstimation(other.GetOptVal())),
      memberId(other.memberId),
      attributes(other.attributes & ~NxQTA_OWNS_PLAN),  // a copy has no plan element
      compPos(other.compPos),
      treeType(other.treeType) {}

NxQTElem::~NxQTElem() {
  UnlinkPlanElem();
  delete estimate;
}

// Both directions of the link are cut before the delete. The plan element's destructor walks up
// from its condition, and would otherwise come back to this element, possibly in the middle of its
// own destruction. A plan element whose condition is another node keeps that condition.
void NxQTElem::UnlinkPlanElem() {
  NxQPlanElem* plan = planElem;
  if (plan == nullptr) return;
  planElem = nullptr;
  if (plan->GetCondition() == this) plan->SetCondition(nullptr);
  if (HasAttr(NxQTA_OWNS_PLAN)) {
    attributes &= ~NxQTA_OWNS_PLAN;
    delete plan;
  }
}

// Replaces the link and the ownership mark only. The previous plan element is not deleted, so an
// owned one has to be released with UnlinkPlanElem first.
void NxQTElem::SetPlanElem(NxQPlanElem* plan, int owned) {
  planElem = plan;
  SetAttr(plan != nullptr && owned != 0, NxQTA_OWNS_PLAN);
}

float NxQTElem::GetOptVal() const {
  return estimate != nullptr ? estimate->GetFloatVal() : 0.0f;
}

void NxQTElem::SetOptVal(float value) {
  if (estimate != nullptr) estimate->SetValue(value);
}

int NxQTElem::GenQueue(NxQuery* /*query*/) {
  NIXO_assert("0", "src/qtree", 2754);
}

void NxQTElem::Shadow(u16 on) { SetAttr(on, NxQTA_SHADOWED); }

int NxQTElem::Setup4Plan(u32& /*flags*/, int /*disable*/) { return 1; }

void NxQTElem::SetIncrementPtr(u16 on) { SetAttr(on, NxQTA_INCREMENT_PTR); }

int NxQTElem::GetIdxTrees(int /*mark*/, NxIdxTrees* /*trees*/, u16 /*x*/) { return 0; }

int NxQTElem::Prepare(NxBase* /*base*/, NxQPTask* /*task*/, u16 /*noIndex*/, NxIndexMP* /*hint*/,
                      u16* /*listCounter*/) {
  return 0;
}

// Goes from the plan element through its bucket and class handle to the description, and answers
// null as soon as one of these links is missing or the class is not a persistent one.
NxMetaPersClass* NxQTElem::GetIndexedPersClass() {
  if (planElem == nullptr || planElem->GetBucket() == nullptr) return nullptr;
  NxMetaTypeHandle* handle = planElem->GetBucket()->GetClassHandle();
  NxMetaType* desc = handle != nullptr ? handle->GetClassDesc() : nullptr;
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}

// The plain version just clears both sort marks. Element kinds with something below them hand the
// work to NxQTreeBuilder instead.
int NxQTElem::MarkSortSubTrees() {
  attributes &= ~(NxQTA_SORT_SUBTREE | NxQTA_SORT_UNDER_SUBQUERY);
  return 0;
}

int NxQTElem::ClearSortValue(NxQSortValue* /*values*/) { return 0; }

NxBase* NxQTElem::GetDictionary() { return nullptr; }

// ---- NxMemberElem -------------------------------------------------------------

NxMemberElem::NxMemberElem() = default;

NxMemberElem::NxMemberElem(const NxMemberElem& other)
    : NxQTElem(other),
      classHandle(other.classHandle),
      typeMgr(other.typeMgr),
      indexMP(other.indexMP),
      memberParam(other.memberParam),
      memberParamClass(other.memberParamClass),
      declaringClassId(other.declaringClassId),
      memberIndex(other.memberIndex),
      negation(other.negation),
      count(other.count),
      countCmpOp(other.countCmpOp) {}

NxMemberElem::~NxMemberElem() = default;

void NxMemberElem::SetIdxMP(NxIndexMP* path) { indexMP = path; }

// Stores a count condition in a normal form, so that equivalent conditions look the same to later
// code. Without an operator the count is 1, whatever n was.
void NxMemberElem::SetValence(u32 n, u16 op) {
  count = n;
  // Only the bits in 0x800F belong to the comparison; 0x8013, for example, is stored as 0x8003.
  countCmpOp = static_cast<u16>(op & 0x800F);
  if (countCmpOp == 0) {
    count = 1;
  } else if (count == 0 && (countCmpOp == NxCMP_GT || countCmpOp == NxCMP_NEQ)) {
    // The count is unsigned, so "more than 0" and "not 0" both mean "at least 1".
    count = 1;
    countCmpOp = NxCMP_GTE;
  } else if (count == 1 && countCmpOp == NxCMP_LT) {
    // Likewise, "fewer than 1" can only mean "exactly 0".
    count = 0;
    countCmpOp = NxCMP_EQ;
  }
}

// Sets the handle and the type manager together. Without a class or a dictionary the type manager
// is the default one, while the handle may stay null.
void NxMemberElem::BindClass(NxMetaPersClass* cls) {
  classHandle = cls != nullptr ? cls->GetHandle() : nullptr;
  NxClassDict* dict = cls != nullptr ? cls->GetClassDict() : nullptr;
  typeMgr = dict != nullptr ? dict->GetTypeMgr() : nullptr;
  if (typeMgr == nullptr) typeMgr = DefaultTypeMgr(nullptr);
}

NxBase* NxMemberElem::GetDictionary() {
  NxMetaType* desc = classHandle != nullptr ? classHandle->GetClassDesc() : nullptr;
  return desc != nullptr ? desc->GetClassDict() : nullptr;
}

// Looks up the member by its index in the declaring class. Every failure gives null; TakeMemberId
// does the same lookup but reports the reason as an error code.
NxMember* NxMemberElem::DeclaredMember() {
  NxClassDict* dict = static_cast<NxClassDict*>(GetDictionary());
  if (dict == nullptr) return nullptr;
  NxMetaType* desc = nullptr;
  if (dict->GetWithVersion(&desc, declaringClassId) != 0 || desc == nullptr) return nullptr;
  NxMetaClass* cls = desc->cast2NxMetaClass();
  if (cls == nullptr || memberIndex >= cls->GetNumMember()) return nullptr;
  return static_cast<NxMember*>(cls->GetMemberSet().nts_Element(memberIndex));
}

int NxMemberElem::TakeMemberId() {
  NxClassDict* dict = static_cast<NxClassDict*>(GetDictionary());
  if (dict == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaType* desc = nullptr;
  const int rc = dict->GetWithVersion(&desc, declaringClassId);
  if (rc < 0) return rc;
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  // A member index from a received queue is checked for every element
  // kind: past the member table there is no member to name.
  if (memberIndex >= cls->GetNumMember()) return ERR_NX_NO_MEMBER;
  // The id is the address of the member description in the dictionary. Equal ids therefore mean
  // the same description, and FindMemberParam can turn the id back into a pointer, but it holds
  // only as long as that description exists.
  memberId = reinterpret_cast<u64>(static_cast<NxMember*>(cls->GetMemberSet().nts_Element(memberIndex)));
  return memberId != 0 ? 0 : ERR_NX_NO_MEMBER;
}

// Finds where the member lies in objects of metaClass. The member itself is tried first; if this
// class does not know it, the member of the same name is searched in the declaring class as
// metaClass inherits it, which can be another version. The result is kept in memberParam, and
// memberParamClass records the class asked for even when the search fails.
int NxMemberElem::FindMemberParam(NxBase* base, NxMetaClass* metaClass, NxMemberParam*& param) {
  param = nullptr;
  memberParamClass = metaClass;
  memberParam = nullptr;
  if (metaClass == nullptr) return ERR_NX_NO_MEMBER;
  const NxMember* wanted = reinterpret_cast<const NxMember*>(memberId);
  if (wanted != nullptr && metaClass->GetMemberParam(param, wanted) == 0 && param != nullptr) {
    memberParam = param;
    return 0;
  }
  param = nullptr;
  if (memberId == 0) return ERR_NX_NO_MEMBER;
  // The dictionary of the caller's base is preferred; the element's own is used only if there is
  // none.
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) dict = static_cast<NxClassDict*>(GetDictionary());
  NxMetaType* declDesc = nullptr;
  if (dict == nullptr || dict->GetWithVersion(&declDesc, declaringClassId) != 0 ||
      declDesc == nullptr || declDesc->cast2NxMetaClass() == nullptr) {
    return ERR_NX_NO_MEMBER;
  }
  NxMetaClass* declaring = declDesc->cast2NxMetaClass();
  NxMember* d = memberIndex < declaring->GetNumMember()
                    ? static_cast<NxMember*>(declaring->GetMemberSet().nts_Element(memberIndex))
                    : nullptr;
  if (d == nullptr) return ERR_NX_NO_MEMBER;
  // Up the first bases to the class of the declaring class's number; the
  // walk is bounded by the classes a dictionary can hold.
  NxMetaClass* at = metaClass;
  for (int steps = 0; at != nullptr && steps < 0x10000; ++steps) {
    // Only the class number is compared, not the version, so the walk can stop at another version
    // of the declaring class. Only the first base of each class is followed.
    if (at->GetDescId().classNumber == declaringClassId.classNumber) break;
    NxInherit* first = at->GetInheritSet().nts_Element(0);
    NxMetaTypeHandle* baseHandle = first != nullptr ? first->GetHandle() : nullptr;
    NxMetaType* baseDesc = baseHandle != nullptr ? baseHandle->GetClassDesc() : nullptr;
    at = baseDesc != nullptr ? baseDesc->cast2NxMetaClass() : nullptr;
  }
  if (at == nullptr || at->GetDescId().classNumber != declaringClassId.classNumber) {
    return ERR_NX_NO_MEMBER;
  }
  NxMember* found = memberIndex < at->GetNumMember() ? static_cast<NxMember*>(at->GetMemberSet().nts_Element(memberIndex))
                                                     : nullptr;
  // The same index is the quick guess. If another version has moved the member, say from index 2
  // to index 4, the name differs at index 2 and the loop finds it at 4.
  if (found == nullptr || !(found->GetMemberName() == d->GetMemberName())) {
    found = nullptr;
    for (u32 k = 0; k < at->GetNumMember(); ++k) {
      NxMember* m = static_cast<NxMember*>(at->GetMemberSet().nts_Element(k));
      if (m != nullptr && m->GetMemberName() == d->GetMemberName()) {
        found = m;
        break;
      }
    }
  }
  if (found == nullptr) return ERR_NX_NO_MEMBER;
  // A member of the same name is not enough. If its link name, its kind or its type id differs,
  // the element's value could be compared with data of another type, so this is reported as a
  // mismatch and not as a missing member.
  if (!(found->GetLinkName() == d->GetLinkName())) return ERR_NX_MEMBER_TYPE_MISMATCH;
  NxTypeMember* a = found->cast2NxTypeMember();
  NxTypeMember* b = d->cast2NxTypeMember();
  if ((a == nullptr) != (b == nullptr)) return ERR_NX_MEMBER_TYPE_MISMATCH;
  if (a != nullptr && a->GetTypeId() != b->GetTypeId()) return ERR_NX_MEMBER_TYPE_MISMATCH;
  // The second lookup uses the member that metaClass really inherits, as the first one failed with
  // the element's own.
  const NxMember* key = found;
  if (metaClass->GetMemberParam(param, key) != 0 || param == nullptr) {
    param = nullptr;
    return ERR_NX_NO_MEMBER;
  }
  memberParam = param;
  return 0;
}

// Tells whether two elements speak of the same member reached on the same way, and returns their
// lowest common ancestor if so. On success pathOps collects the tree types met on both paths,
// Boolean operators in the low 16 bits and other elements in the high 16 bits. Every null return
// leaves it 0.
NxQTElem* NxMemberElem::IsSameMember(NxMemberElem* other, u32& pathOps) {
  pathOps = 0;
  if (other == nullptr || memberId == 0 || memberId != other->memberId) return nullptr;
  // The ancestors of each side up to the root.
  std::vector<NxQTElem*> mine, theirs;
  // The chains start at the parent and end at the root, so shared ancestors are at the back.
  for (NxQTElem* p = parent; p != nullptr; p = p->GetParent()) mine.push_back(p);
  for (NxQTElem* p = other->GetParent(); p != nullptr; p = p->GetParent()) theirs.push_back(p);
  // Common suffix of both chains: the shared ancestors.
  size_t i = mine.size(), j = theirs.size();
  // With the chains A, B, R and C, B, R, the indexes go from 3 to 1: R and B match, A and C do
  // not. The lowest common ancestor is then mine[1], which is B, and only A and C remain to be
  // examined.
  while (i > 0 && j > 0 && mine[i - 1] == theirs[j - 1]) {
    --i;
    --j;
  }
  if (i == mine.size()) return nullptr;  // no common ancestor
  NxQTElem* common = mine[i];
  // Below the common ancestor, sub-queries must pair up in order.
  std::vector<NxSubClassElem*> subsMine, subsTheirs;
  u32 ops = 0;
  auto collect = [&ops](const std::vector<NxQTElem*>& chain, size_t n,
                        std::vector<NxSubClassElem*>& subs) {
    // Runs from just below the common ancestor down to the element, so the sub-queries of both
    // sides are listed in the same order.
    for (size_t k = n; k > 0; --k) {
      NxQTElem* p = chain[k - 1];
      NxSubClassElem* sub = p->cast2NxSubClassElem();
      if (sub != nullptr) subs.push_back(sub);
      if (p->cast2NxBoolOpElem() != nullptr) {
        ops |= p->GetQTreeType();
      } else {
        ops |= static_cast<u32>(p->GetQTreeType()) << 16;
      }
    }
  };
  collect(mine, i, subsMine);
  collect(theirs, j, subsTheirs);
  // The same member behind different sub-queries belongs to different objects. Each pair of
  // sub-queries must therefore go through the same member, and an id of 0 matches nothing.
  if (subsMine.size() != subsTheirs.size()) return nullptr;
  for (size_t k = 0; k < subsMine.size(); ++k) {
    if (subsMine[k]->GetMemberId() == 0 || subsMine[k]->GetMemberId() != subsTheirs[k]->GetMemberId()) {
      return nullptr;
    }
  }
  if (common->cast2NxBoolOpElem() != nullptr) {
    ops |= common->GetQTreeType();
  } else {
    ops |= static_cast<u32>(common->GetQTreeType()) << 16;
  }
  pathOps = ops;
  return common;
}

// ---- NxTypeElem ---------------------------------------------------------------

NxTypeElem::NxTypeElem() { treeType = NxQT_TYPE; }

// The value buffers and the tree bounds are not taken over. The destructor frees them, so sharing
// them would free them twice; the copy starts without a value.
NxTypeElem::NxTypeElem(const NxTypeElem& other)
    : NxMemberElem(other),
      numElements(other.numElements),
      baseTypeId(other.baseTypeId),
      relation(other.relation),
      modifiers(other.modifiers) {}

// Each buffer goes back the way it came: the stored value with delete[], the key value and the
// bounds with free, the memory value through the type manager. baseTypeId, numElements and typeMgr
// must not change while a memory value exists, because they are needed to delete it.
NxTypeElem::~NxTypeElem() {
  delete[] storedValue;
  std::free(keyValue);
  if (memoryValue != nullptr && typeMgr != nullptr) {
    typeMgr->Delete(baseTypeId, memoryValue, numElements);
  }
  ReleaseBounds();
}

void NxTypeElem::ReleaseBounds() {
  std::free(treeBounds.lowerKey);
  std::free(treeBounds.upperKey);
  treeBounds = NxTreeBounds();
}

void NxTypeElem::SetIdxMP(NxIndexMP* path) {
  // The bounds were computed for one index path and mean nothing for another. Setting the same
  // path again keeps them.
  if (path != indexMP) ReleaseBounds();
  indexMP = path;
}

// The memory form is built from the stored form on the first call and kept for later ones, so a
// stored value changed afterwards would not show. Null means that there is no stored value or type
// manager, or that the creation failed.
void* NxTypeElem::GetMemoryValue() {
  if (memoryValue == nullptr && storedValue != nullptr && typeMgr != nullptr) {
    void* made = typeMgr->Create(baseTypeId, numElements);
    if (made != nullptr) {
      typeMgr->Load(baseTypeId, made, storedValue, NX_FORMAT_RECORD, numElements);
      memoryValue = made;
    }
  }
  return memoryValue;
}


// ---- NxSortElem ---------------------------------------------------------------

NxSortElem::NxSortElem() {
  treeType = NxQT_SORT;
  SetOptVal(100);
}

NxSortElem::NxSortElem(const NxSortElem& other)
    : NxTypeElem(other),
      sortOp(other.sortOp),
      sortPos(other.sortPos),
      firstLength(other.firstLength),
      secondLength(other.secondLength) {}

NxSortElem::~NxSortElem() = default;

int NxSortElem::MarkSortSubTrees() { return NxQTreeBuilder::MarkSortSubTrees(this); }
int NxSortElem::ClearSortValue(NxQSortValue* values) {
  return NxQTreeBuilder::ClearSortValue(this, values);
}

// ---- NxFullTextElem -----------------------------------------------------------

NxFullTextElem::NxFullTextElem() { treeType = NxQT_FULLTEXT; }

// The parameters are not taken over, as the destructor deletes them.
NxFullTextElem::NxFullTextElem(const NxFullTextElem& other)
    : NxMemberElem(other), argument(other.argument) {}

NxFullTextElem::~NxFullTextElem() { delete parameters; }


// ---- NxSubClassElem -----------------------------------------------------------

NxSubClassElem::NxSubClassElem() {
  treeType = NxQT_SUBCLASS;
  SetOptVal(10);
}

// The copy has neither the sub-tree nor the sub-task, and its list of derived classes is not
// filled from the original. Whoever copies a whole tree has to attach a sub-tree of its own.
NxSubClassElem::NxSubClassElem(const NxSubClassElem& other)
    : NxMemberElem(other), scopeClassId(other.scopeClassId), refListIndex(other.refListIndex) {}

NxSubClassElem::~NxSubClassElem() {
  NxQTElem* sub = subTree;
  subTree = nullptr;
  NxQTreeBuilder::DeleteTree(sub);
}

// The old sub-tree is handed back, not deleted, and its parent still points here. The caller has
// to dispose of it or place it elsewhere.
NxQTElem* NxSubClassElem::ReplaceQT(NxQTElem* newElem) {
  NxQTElem* old = subTree;
  subTree = newElem;
  if (newElem != nullptr) newElem->SetParent(this);
  return old;
}

NxQPlanElem* NxSubClassElem::GetSubTask() const {
  return subTask != nullptr && subTask->IsValid() ? subTask : nullptr;
}

// Decides whether a referenced object belongs to the class scope; an invalid reference never does,
// and without a scope attribute every valid one does. With scope class 7 negated, objects of class
// 7 and of classes derived from it give 0 and others give 1. Without the negation the answers are
// reversed.
int NxSubClassElem::IsScope(NxRef& ref) {
  if (!ref.IsValid()) return 0;
  const bool narrower = HasAttr(NxQTA_NARROWER_SCOPE);
  const bool negated = HasAttr(NxQTA_SCOPE_NEGATED);
  if (!narrower && !negated) return 1;
  if (ref.clid.classNumber == scopeClassId.classNumber) return negated ? 0 : 1;
  // A fixed scope means exactly the scope class, so derived classes count as outside and the
  // derived list is not consulted.
  if (HasAttr(NxQTA_SCOPE_FIXED)) return negated ? 1 : 0;
  const int derived = derivedList.IsDerivedFrom(ref.clid, 1) != 0 ? 1 : 0;
  return negated ? 1 - derived : derived;
}

void NxSubClassElem::SetIncrementPtr(u16 on) { NxQTreeBuilder::SetIncrementPtr(this, on); }
int NxSubClassElem::MarkSortSubTrees() { return NxQTreeBuilder::MarkSortSubTrees(this); }
int NxSubClassElem::ClearSortValue(NxQSortValue* values) {
  return NxQTreeBuilder::ClearSortValue(this, values);
}

// ---- NxCompoundElem -----------------------------------------------------------

NxCompoundElem::NxCompoundElem() : components(sizeof(NxQTElem*), 2, nullptr) {
  treeType = NxQT_COMPOUND;
}

NxCompoundElem::NxCompoundElem(NxMetaPersClass* cls, NxIndexCompoundMP* path, int& result)
    : NxCompoundElem() {
  BindClass(cls);
  indexMP = path;
  result = 0;
}

// The components are owned by the original and deleted with it, so the copy starts with an empty
// list.
NxCompoundElem::NxCompoundElem(const NxCompoundElem& other)
    : NxMemberElem(other), components(sizeof(NxQTElem*), 2, nullptr) {}

NxCompoundElem::~NxCompoundElem() {
  std::vector<NxQTElem*> pending;
  NxQTreeBuilder::DetachChildren(this, pending);
  NxQTreeBuilder::DeleteAll(pending);
}

// Keeps the components ordered by their position in the compound. Among equal positions a sort
// element goes behind the others and any other element in front: with positions 0, 1, 1, 2, a sort
// element for position 1 enters at index 3, another element at index 1. The parent of the new
// component is not set here.
int NxCompoundElem::Insert(NxQTElem* e) {
  if (e == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const i16 position = e->GetCompPos();
  const bool sort = e->cast2NxSortElem() != nullptr;
  u32 at = 0;
  for (; at < components.GetCount(); ++at) {
    NxQTElem* c = *static_cast<NxQTElem**>(components.Element(at));
    const i16 p = c->GetCompPos();
    if (sort ? p > position : p >= position) break;
  }
  return components.Insert(at, &e);
}

int NxCompoundElem::Get(NxQTElem*& e, int index) {
  e = nullptr;
  if (index < 0) return ERR_NX_RANGE;
  return components.Get(static_cast<u32>(index), &e);
}

// Takes only the pointer out of the list; the element itself is not freed.
int NxCompoundElem::Delete(int index) {
  if (index < 0) return ERR_NX_RANGE;
  return components.Delete(static_cast<u32>(index), 0);
}

void NxCompoundElem::SetIncrementPtr(u16 on) { SetAttr(on, NxQTA_INCREMENT_PTR); }
int NxCompoundElem::MarkSortSubTrees() { return NxQTreeBuilder::MarkSortSubTrees(this); }
int NxCompoundElem::ClearSortValue(NxQSortValue* values) {
  return NxQTreeBuilder::ClearSortValue(this, values);
}

// ---- NxLeakElem ---------------------------------------------------------------

NxLeakElem::NxLeakElem() { treeType = NxQT_LEAK; }

NxLeakElem::NxLeakElem(NxMetaPersClass* cls, NxIndexMemberMP* path, int& result) : NxLeakElem() {
  BindClass(cls);
  indexMP = path;
  if (indexMP != nullptr) {
    numArrItems = static_cast<u16>(indexMP->GetNumArrayItems());
    baseTypeId = static_cast<char>(indexMP->GetTypeId());
  }
  result = 0;
}

NxLeakElem::NxLeakElem(const NxLeakElem& other)
    : NxMemberElem(other), numArrItems(other.numArrItems), baseTypeId(other.baseTypeId) {}

NxLeakElem::~NxLeakElem() = default;

// Constants and placeholders stand for no search: nothing to deliver.
int NxLeakElem::BuildQResult(u16 /*mode*/, NxQPNode*& /*node*/) { return 0; }

// ---- Constants ----------------------------------------------------------------

NxTrueElem::NxTrueElem() {
  treeType = NxQT_TRUE;
  SetOptVal(100);
}
NxTrueElem::NxTrueElem(const NxTrueElem& other) = default;
NxTrueElem::~NxTrueElem() = default;

NxFalseElem::NxFalseElem() { treeType = NxQT_FALSE; }
NxFalseElem::NxFalseElem(const NxFalseElem& other) = default;
NxFalseElem::~NxFalseElem() = default;
// Constants and placeholders stand for no search: nothing to deliver.
int NxFalseElem::BuildQResult(u16 /*mode*/, NxQPNode*& /*node*/) { return 0; }

// ---- NxBoolOpElem -------------------------------------------------------------

NxBoolOpElem::NxBoolOpElem() = default;

NxBoolOpElem::NxBoolOpElem(const NxBoolOpElem& other) : NxQTElem(other) {}

NxBoolOpElem::~NxBoolOpElem() {
  std::vector<NxQTElem*> pending;
  NxQTreeBuilder::DetachChildren(this, pending);
  NxQTreeBuilder::DeleteAll(pending);
}

// If old is null or is not the left operand, the right one is replaced, even when old is no
// operand at all. The replaced operand is returned undeleted with its parent unchanged.
NxQTElem* NxBoolOpElem::ReplaceQT(NxQTElem* newElem, NxQTElem* old) {
  NxQTElem* replaced;
  if (old != nullptr && old == left) {
    replaced = left;
    left = newElem;
  } else {
    replaced = right;
    right = newElem;
  }
  if (newElem != nullptr) newElem->SetParent(this);
  return replaced;
}

NxQTElem* NxBoolOpElem::GetOtherQT(NxQTElem* e) const {
  if (e == left) return right;
  if (e == right) return left;
  return nullptr;
}

// The opposite choice to ReplaceQT: keep names the operand that stays. If it matches neither side,
// the left operand is replaced.
NxQTElem* NxBoolOpElem::ReplaceNotQT(NxQTElem* newElem, NxQTElem* keep) {
  NxQTElem* replaced;
  if (keep == left) {
    replaced = right;
    right = newElem;
  } else {
    replaced = left;
    left = newElem;
  }
  if (newElem != nullptr) newElem->SetParent(this);
  return replaced;
}

namespace {

// An operand counts as usable unless its plan element is out of use; with
// a plan element on the operator both do.
bool Usable(const NxQTElem* op, const NxQTElem* operand) {
  if (op->GetPlanElem() != nullptr) return true;
  const NxQPlanElem* plan = operand->GetPlanElem();
  return plan == nullptr || plan->IsValid();
}

}  // namespace

// Puts the operand that should be worked on first to the left, then derives the operator's own
// index mark and estimate from the new order. Nothing happens if an operand is missing or compPos
// is not -1.
void NxBoolOpElem::OrderOperands() {
  if (compPos != -1 || left == nullptr || right == nullptr) return;
  const bool leftSort = left->cast2NxSortElem() != nullptr;
  const bool rightSort = right->cast2NxSortElem() != nullptr;
  // A sort operand belongs on the right, whatever the estimates say.
  if (leftSort && !rightSort) {
    NxQTElem* t = left;
    left = right;
    right = t;
  } else if (!leftSort && !rightSort && Usable(this, right) && left->GetQEstimation() != nullptr &&
             right->GetQEstimation() != nullptr) {
    const bool li = left->HasAttr(NxQTA_INDEXED);
    const bool ri = right->HasAttr(NxQTA_INDEXED);
    bool swap;
    if (li != ri) {
      // Exactly one side is indexed here, so a swap is needed only if it is the right one.
      swap = ri;
    } else if (treeType == NxQT_AND) {
      // For AND the smaller estimate goes left, as it leaves less to check against the other side.
      // With 40 and 5 the operands are swapped; OR does the opposite and keeps 40 on the left.
      // Equal estimates keep their order.
      swap = right->GetOptVal() < left->GetOptVal();
    } else if (treeType == NxQT_OR) {
      swap = right->GetOptVal() > left->GetOptVal();
    } else {
      swap = false;
    }
    if (swap) {
      NxQTElem* t = left;
      left = right;
      right = t;
    }
  }
  // Read after the swap, so l and r belong to the final order.
  const float l = left->GetOptVal();
  const float r = right->GetOptVal();
  if (treeType == NxQT_AND) {
    // An AND can use an index as soon as its left operand can, and it takes over that operand's
    // estimate, as the right one can only narrow the result.
    SetAttr(Usable(this, left) && left->HasAttr(NxQTA_INDEXED), NxQTA_INDEXED);
    if (left->GetQEstimation() != nullptr) SetOptVal(l);
  } else if (treeType == NxQT_OR) {
    // An OR needs an index on both sides, because objects that match only the side without one
    // would not be found through the other.
    SetAttr(Usable(this, left) && Usable(this, right) && left->HasAttr(NxQTA_INDEXED) &&
                right->HasAttr(NxQTA_INDEXED),
            NxQTA_INDEXED);
    // The sum is reduced by a quarter of the smaller estimate to allow for overlap: 40 and 20 give
    // 60 - 5 = 55.
    SetOptVal(l + r - 0.25f * (l < r ? l : r));
  } else {
    SetAttr(0, NxQTA_INDEXED);
    SetOptVal(l + r);
  }
}

// Mode 0 orders only this operator; other modes also order the operators nested below it, through
// sub-queries as well. A list of pending operators replaces recursion, so deep trees do not use up
// the call stack.
void NxBoolOpElem::ChangeTrees(int mode) {
  if (mode == 0) {
    OrderOperands();
    return;
  }
  // Nested operators first: the operators in pre-order, ordered in
  // reverse so that every operator's operands are done before it.
  std::vector<NxBoolOpElem*> order;
  std::vector<NxBoolOpElem*> pending{this};
  while (!pending.empty()) {
    NxBoolOpElem* op = pending.back();
    pending.pop_back();
    order.push_back(op);
    // Such an operator is still listed, but OrderOperands returns at once for it, and nothing
    // below it is visited.
    if (op->compPos != -1) continue;
    const bool sortSide = (op->left != nullptr && op->left->cast2NxSortElem() != nullptr) ||
                          (op->right != nullptr && op->right->cast2NxSortElem() != nullptr);
    // With a sort operand the operator itself is ordered, but the operators below it are left as
    // they are.
    if (sortSide) continue;
    for (NxQTElem* operand : {op->left, op->right}) {
      if (operand == nullptr) continue;
      NxQTElem* at = operand;
      // Down a chain of sub-queries to the last one's sub-tree.
      while (at != nullptr && at->cast2NxSubClassElem() != nullptr) {
        NxSubClassElem* sub = at->cast2NxSubClassElem();
        // In mode 2 a sub-query without NxQTA_EMBEDDED ends the descent, and the operators below
        // it keep their order. Other nonzero modes go through every sub-query.
        if (mode == 2 && at != operand && !at->HasAttr(NxQTA_EMBEDDED)) break;
        if (mode == 2 && !sub->HasAttr(NxQTA_EMBEDDED)) {
          at = nullptr;
          break;
        }
        at = sub->GetSubTree();
      }
      if (at != nullptr && at->cast2NxBoolOpElem() != nullptr) {
        pending.push_back(at->cast2NxBoolOpElem());
      }
    }
  }
  // The order matters because each operator reads the index marks and estimates that its nested
  // operators have just set.
  for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->OrderOperands();
}

void NxBoolOpElem::SetIncrementPtr(u16 on) { NxQTreeBuilder::SetIncrementPtr(this, on); }

int NxAndElem::MarkSortSubTrees() { return NxQTreeBuilder::MarkSortSubTrees(this); }
int NxOrElem::MarkSortSubTrees() { return NxQTreeBuilder::MarkSortSubTrees(this); }

// ---- Special elements ---------------------------------------------------------

NxQTSpecialElem::~NxQTSpecialElem() = default;

NxQTSealCheckElem::NxQTSealCheckElem(NxTypeMgr* typeMgr, NxMemberParam* seal)
    : types(typeMgr), sealMember(seal) {}

// The seal value goes back to the type manager that created it, which must therefore still exist.
// The member description is only borrowed and is not freed.
NxQTSealCheckElem::~NxQTSealCheckElem() {
  if (sealValue != nullptr && types != nullptr) types->Delete(NxSEAL_T, sealValue, 1);
  delete[] sealImage;
}
void NxQTSealCheckElem::Print(NxString& /*out*/, u32 /*flags*/) {}
int NxQTSealCheckElem::GenQueue(NxQuery* /*query*/) { return ERR_NX_NOT_IMPL; }
void NxQTSealCheckElem::Shadow(u16 /*on*/) {}

// Can be called again with another seal: the value is created once and then overwritten. If the
// image cannot be allocated, sealValue already holds the new seal although an error is returned.
int NxQTSealCheckElem::AttachValue(const NxSeal& seal) {
  if (types == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (sealValue == nullptr) sealValue = types->Create(NxSEAL_T, 1);
  if (sealValue == nullptr) return ERR_NX_MEMORY;
  // Through the stored form, as the seal is compared with stored records.
  const u32 length = types->DiskLenGet(NxSEAL_T, &seal, NX_FORMAT_RECORD, 1);
  std::vector<u8> image(length > 0 && length < 0x10000 ? length : 16);
  types->Store(NxSEAL_T, image.data(), &seal, NX_FORMAT_RECORD, 1);
  types->Load(NxSEAL_T, sealValue, image.data(), NX_FORMAT_RECORD, 1);
  // The image buffer is replaced only when the stored length changes. After a failed allocation
  // the length is 0, so it agrees with the null pointer.
  if (sealImage == nullptr || sealImageLength != image.size()) {
    delete[] sealImage;
    sealImage = new (std::nothrow) u8[image.size()];
    sealImageLength = sealImage != nullptr ? static_cast<u32>(image.size()) : 0;
    if (sealImage == nullptr) return ERR_NX_MEMORY;
  }
  std::memcpy(sealImage, image.data(), image.size());
  return 0;
}
