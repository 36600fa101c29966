// Element preparation before an indexed run: each element chooses the
// index that can answer it, translates its value into that index's key
// form, estimates its hits and gets the plan node that will search; a
// sub-query over references gets a task of its own.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/collection_paths.h"

namespace {

constexpr u8 kKeyFormat = NX_FORMAT_INDEX_KEY | 0x20 | NX_FORMAT_RECORD;         // 0xA1
constexpr u8 kCodesetKeyFormat = NX_FORMAT_INDEX_KEY | 0x40 | NX_FORMAT_RECORD;  // 0xC1
constexpr u8 kSortKeyFormat = NX_FORMAT_INDEX_KEY | NX_FORMAT_RECORD;            // 0x81
// The bucket could not search an index that is still being built.
constexpr int kIndexIncomplete = -5132;
// The rule that lets an index service handle ignored symbols and blanks.
constexpr short kRuleIgnoreSymbolWhitespace = 13;

// What the member elements' preparation starts with: the persistent class
// of the element and its bucket.
struct MemberStart {
  // Both members stay null until StartMember fills them, and cls can be set while bucket is still
  // null, so the return code has to be checked before either is used.
  NxMetaPersClass* cls = nullptr;
  NxLocalBucket* bucket = nullptr;
};

// Goes from the class handle to its descriptor and then to the persistent class, whose id finds
// the bucket. A bucket that is not an NxLocalBucket fails the dynamic_cast and ends in
// ERR_NX_BUCKET_NOT_FOUND. On success the manager's own code is returned, which may be positive,
// so callers test for rc < 0.
int StartMember(NxBase* base, NxMemberElem* e, MemberStart& start) {
  NxMetaTypeHandle* handle = e->GetClassHandle();
  NxMetaType* desc = handle != nullptr ? handle->GetClassDesc() : nullptr;
  start.cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (start.cls == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
  if (manager == nullptr) return ERR_NX_NO_CLASSDESC;
  NxBucket* found = nullptr;
  const int rc = manager->GetBucket(start.cls->GetDescId(), found, 1);
  if (rc < 0) return rc;
  start.bucket = dynamic_cast<NxLocalBucket*>(found);
  return start.bucket != nullptr ? rc : ERR_NX_BUCKET_NOT_FOUND;
}

// An element's member id is the address of its NxMember, so the comparison is one of identity. The
// test for zero keeps an element without a member from matching a path without one.
bool IsAbout(NxIndexMP* path, u64 memberId) {
  return path != nullptr && memberId != 0 && reinterpret_cast<u64>(path->GetMember()) == memberId;
}

// A path without a schema entry of its own is judged by the entry of its top path. With neither
// entry the answer is false, and the plain key format is used.
bool UsesCodeset(NxIndexMP* path) {
  if (path == nullptr) return false;
  const NxIdxEntry* entry = path->schemaEntry;
  if (entry == nullptr && path->GetTopPath() != nullptr) entry = path->GetTopPath()->schemaEntry;
  return entry != nullptr && entry->UseCodeset();
}

bool HasCountCondition(const NxMemberElem* e) { return e->GetCountCmpOp() != 0; }
// Recognises just the spelling ">= 1". The callers treat it apart from other count conditions
// because one matching element, which is what an index hit shows, already satisfies it.
bool AtLeastOne(const NxMemberElem* e) {
  return e->GetCount() == 1 && e->GetCountCmpOp() == NxCMP_GTE;
}
bool MatchesNone(const NxMemberElem* e) {
  return e->GetCount() == 0 && e->GetCountCmpOp() == NxCMP_EQ;
}

// Whether every object the condition holds for has an element that
// satisfies it: only then are the objects an index over the elements finds
// a superset of the answer. An object without a matching element (an
// empty collection above all) has no key there, so "none", "all", "fewer
// than" and "exactly zero" cannot be answered by such an index.
bool ImpliesAMatchingElement(const NxMemberElem* e) {
  // Without a count condition, one match is what the element asks for unless it is negated.
  if (!HasCountCondition(e)) return e->GetNegation() == 0;
  const u32 count = e->GetCount();
  if (count == 0xFFFFFFFFu) return false;  // every element: true of an empty collection
  // A negated count condition is the complementary relation on the count.
  constexpr u16 kRelations = NxCMP_EQ | NxCMP_LT | NxCMP_GT;
  // Flipping the three relation bits gives the complement: a negated "< 3" becomes ">= 3", which
  // needs a match and returns true, while a negated ">= 1" becomes "< 1", which an object without
  // a match satisfies, and returns false.
  const u16 relation = e->GetNegation() != 0 ? static_cast<u16>(e->GetCountCmpOp() ^ kRelations) : e->GetCountCmpOp();
  switch (relation) {
    // "More than n" needs at least one match even for n = 0, so the count is not looked at here;
    // ">= 0" and "= 0" hold without a match, hence the test in the next cases.
    case NxCMP_GT: return true;
    case NxCMP_GTE:
    case NxCMP_EQ: return count >= 1;
    default: return false;
  }
}

// A path inside an embedded sub-query must lie under the sub-query's own
// member.
bool FitsEmbeddingParent(NxQTElem* parent, NxIndexMP* path) {
  // With no path or no embedded sub-query as parent there is nothing to check, so the answer is
  // true. Otherwise the path directly above must be a class path for the parent's member; a path
  // for a member of the same class reached another way is refused.
  if (parent == nullptr || path == nullptr) return true;
  if (parent->GetQTreeType() != NxQT_SUBCLASS || !parent->HasAttr(NxQTA_EMBEDDED)) return true;
  NxIndexClassMP* enclosing = path->parent != nullptr ? path->parent->cast2NxIndexClassMP() : nullptr;
  return enclosing != nullptr && IsAbout(enclosing, parent->GetMemberId());
}

// The member's index among the bucket's index parameters; -2005 (none)
// counts as success.
int AskBucket(NxQTElem* e, NxBucket* bucket, NxMetaPersClass* cls, const char* service,
              NxIndexMP*& found) {
  // Cleared first, because a return of 0 does not mean that an index was found: callers have to
  // test the pointer as well as the code.
  found = nullptr;
  const NxMember* member = reinterpret_cast<const NxMember*>(e->GetMemberId());
  NxString name(service);
  const int rc = e->GetIdxParm(bucket, cls, found, member, name);
  return rc == ERR_NX_RANGE ? 0 : rc;
}

// The estimate without an index over an extent of n objects.
float EstimateWithoutIndex(u32 n, u16 relation) {
  // NxCMP_NEQ is used as a mask. With none of its bits set, one object in a hundred is expected,
  // so 5000 objects give 50; with all of them set, all but one, so 4999; with some of them, the
  // whole extent.
  if ((relation & NxCMP_NEQ) == 0) return static_cast<float>(n) / 100.0f;
  // The bounds on n keep the subtraction away from extents of 0 and 1 and from the largest u32,
  // which fall through and are returned as they are.
  if ((relation & NxCMP_NEQ) == NxCMP_NEQ && n >= 2 && n < 0xFFFFFFFFu) {
    return static_cast<float>(n - 1);
  }
  return static_cast<float>(n);
}

}  // namespace

// ---- Member conditions and sort members ------------------------------------------------

int NxTypeElem::Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
                        u16* /*listCounter*/) {
  // Sort members run through this method too; a null sort marks an ordinary condition, and several
  // index choices below depend on that difference.
  NxSortElem* sort = cast2NxSortElem();
  MemberStart start;
  int rc = StartMember(base, this, start);
  if (rc < 0) return rc;
  // Scales a sort member's estimate by 100, which cancels the division by 100 made for a relation
  // without NxCMP_NEQ bits: over 5000 objects 50 becomes 5000 again, as a sort has to visit them
  // all. Returns after the estimate is set must go through here, once each.
  const auto finish = [&](int result) {
    if (sort != nullptr) SetOptVal(GetOptVal() * 100.0f);
    return result;
  };
  if (noIndex != 0) {
    if (treeType == NxQT_TYPE && storedValue != nullptr) (void)GetMemoryValue();
    return rc;
  }
  const u32 extent = GetNum(start.bucket, -2);
  // A null task asks for an estimate alone. NxSubClassElem::Prepare passes null when its sub-tree
  // must be compared object by object, so no index may be chosen and no node made.
  if (task == nullptr) {
    SetOptVal(EstimateWithoutIndex(extent, relation));
    return finish(rc);
  }
  // Drops a positive code left by StartMember. The operators and compounds stop at any result
  // other than 0, so a leftover warning would keep the next operand from being prepared.
  rc = 0;

  // The index: the bucket's for the member, else the enclosing element's.
  const bool hasParms = GetNumIdxParms(start.bucket, start.cls) != 0;
  // A path already set on the element wins. Otherwise the bucket is asked first, and the hint of
  // the enclosing element serves if the bucket has nothing and the hint is a type or reference
  // path for this same member.
  NxIndexMP* found = indexMP;
  if (found == nullptr && !MatchesNone(this)) {
    if (hasParms) rc = AskBucket(this, start.bucket, start.cls, "", found);
    if (found == nullptr && hint != nullptr &&
        (hint->cast2NxIndexTypeMP() != nullptr || hint->cast2NxIndexRefMP() != nullptr) &&
        IsAbout(hint, memberId)) {
      found = hint;
    }
    // Applies to the bucket's answer and to the hint alike: an index on the same member reached
    // outside the enclosing sub-query would find the wrong objects.
    if (found != nullptr && !FitsEmbeddingParent(parent, found)) found = nullptr;
  }

  // The value in the index's key form.
  if (rc >= 0 && found != nullptr && treeType == NxQT_TYPE && storedValue != nullptr &&
      typeMgr != nullptr) {
    // The key has to be in the format the index itself uses, so this choice must agree with the
    // format handed to EvalIndex below.
    const u8 format = UsesCodeset(found) ? kCodesetKeyFormat : kKeyFormat;
    const u32 stored = typeMgr->DiskLenGet(baseTypeId, storedValue, NX_FORMAT_RECORD, numElements,
                                           NX_FORMAT_RECORD);
    const u32 needed = typeMgr->DiskLenGet(baseTypeId, storedValue, format, numElements,
                                           NX_FORMAT_RECORD);
    // Lengths come back unsigned but are read as signed, so a negative result counts as 0. The
    // buffer is at least as large as the path's significance: a key of 12 bytes with a
    // significance of 20 gets 20.
    const u32 size = std::max<u32>(static_cast<i32>(needed) > 0 ? needed : 0, found->significance);
    if (size != 0 && static_cast<i32>(stored) > 0) {
      // The element owns its key buffer. The old one goes and the length is zeroed before the
      // allocation, so a failed allocation leaves a null key of length 0 and no stale pair.
      std::free(keyValue);
      keyValueLength = 0;
      keyValue = static_cast<u8*>(mmNxmalloc(size));
      if (keyValue != nullptr) {
        const u32 written = typeMgr->Translate(baseTypeId, keyValue, format, size, storedValue,
                                               NX_FORMAT_RECORD, stored, numElements);
        keyValueLength = static_cast<i32>(written) > 0 ? written : 0;
      }
    }
  }
  // A sort member with this attribute needs a code-set index. Another index is dropped from the
  // element too if it was set beforehand, since the code below works from indexMP and not from
  // found.
  if (sort != nullptr && found != nullptr && HasAttr(NxQTA_CODESET_OR_CANDIDATES) &&
      !UsesCodeset(found)) {
    if (found == indexMP) SetIdxMP(nullptr);
    found = nullptr;
  }
  // A condition that objects without a matching element can satisfy is
  // compared object by object, never searched over the elements' index.
  if (sort == nullptr && found != nullptr && nx_qtree::KeysCollectionElements(found) && !ImpliesAMatchingElement(this)) {
    if (found == indexMP) SetIdxMP(nullptr);
    found = nullptr;
  }

  // The element adopts the path here. A sort member takes it in any case; a condition does not for
  // "not equal", which by the estimate above leaves out just one object, and a counted NxQT_TYPE
  // condition does so only if the path has exactly one array item.
  if (indexMP == nullptr && hasParms && found != nullptr) {
    const bool countedArray = HasCountCondition(this) && found->GetNumArrayItems() != 1;
    const bool unequal = (relation & NxCMP_NEQ) == NxCMP_NEQ;
    if (sort != nullptr || (treeType == NxQT_TYPE && !countedArray && !unequal) ||
        (treeType != NxQT_TYPE && !unequal)) {
      SetIdxMP(found);
    }
  }
  if (rc < 0) return finish(rc);

  bool wantNode = false;
  NxLocalBucket* pathBucket = nullptr;
  bool indexed = false;
  if (indexMP != nullptr) {
    int error = 0;
    pathBucket = indexMP->GetBucket(base, error, 1);
    // An element outside a compound (negative position) or its first component (0) names the
    // index's tree; a later component passes -1 instead.
    const i16 tree = compPos < 1 ? indexMP->logicalIndexId : -1;
    if (sort == nullptr) {
      // Relation and modifiers travel to EvalIndex in one word. After success the handling flag is
      // taken out and relation keeps the basic bits alone, so the modifiers are not mixed into it.
      u16 op = static_cast<u16>(relation | modifiers);
      const bool handleIgnore = (op & (NxCMP_IGNOREWHITESPACE | NxCMP_IGNORESYMBOLS)) != 0 &&
                                Q_Rule_IsEnabled(kRuleIgnoreSymbolWhitespace) != 0;
      if (handleIgnore) op |= NxCMP_HANDLE_IGNORE_SYMBOL_WHITESPACE;
      // Preset to an error so that a path whose bucket cannot be had takes the same failure branch
      // as a failed evaluation.
      int eval = ERR_NX_NO_INDEX;
      if (pathBucket != nullptr) {
        const u8 format = UsesCodeset(indexMP) ? kCodesetKeyFormat : kKeyFormat;
        eval = EvalIndex(pathBucket, tree, baseTypeId, op, keyValue, format, numElements, &treeBounds);
        op &= static_cast<u16>(~NxCMP_HANDLE_IGNORE_SYMBOL_WHITESPACE);
        if (eval >= 0) relation = static_cast<u16>(op & NxCMP_BASIC);
      }
      if (eval >= 0) {
        indexed = true;
      } else {
        // The estimate falls back to the one without an index. An incomplete index or one without
        // access is tolerated: rc stays as it was and the condition is left unindexed. Any other
        // error becomes the result and ends the preparation.
        SetOptVal(EstimateWithoutIndex(extent, relation));
        if (eval != kIndexIncomplete && eval != ERR_NX_NO_ACCESS) rc = eval;
      }
    } else if (pathBucket != nullptr) {
      // The count comes from the index's bucket and not from the class extent. The division by 100
      // is made good by finish, as for the estimate without an index.
      float hits = static_cast<float>(GetNum(pathBucket, tree));
      if ((relation & NxCMP_NEQ) == 0) hits /= 100.0f;
      SetOptVal(hits);
      indexed = true;
    } else {
      SetOptVal(EstimateWithoutIndex(extent, relation));
    }
  } else {
    SetOptVal(EstimateWithoutIndex(extent, relation));
  }
  if (indexed) {
    // An index hit proves one matching element, not the number of them. For "exactly 3" the hits
    // are therefore marked as candidates; ">= 1" needs no such mark.
    if (HasCountCondition(this) && !AtLeastOne(this)) {
      SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
      (void)task->BeSet();
    }
    SetAttr(1, NxQTA_INDEXED);
    wantNode = true;
  }
  // A component of a compound (position 0 or above) gets no node here, because the compound makes
  // one for all its components. The test of planElem keeps a second preparation from adding
  // another node.
  if (rc >= 0 && wantNode && compPos < 0 && planElem == nullptr) {
    CreateQPNode(base, task, pathBucket, 0);
  }
  return finish(rc);
}

int NxSortElem::Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
                        u16* listCounter) {
  // The common part chooses the index and sets the estimate. Any result other than 0, warnings
  // included, returns before the lengths are touched.
  const int rc = NxTypeElem::Prepare(base, task, noIndex, hint, listCounter);
  if (rc != 0) return rc;
  // Code-set keys take two bytes per character: the part of a length past
  // the empty value widens to match.
  const bool lengthsSet = secondLength > 0 || firstLength >= 1;
  if (lengthsSet && typeMgr != nullptr && typeMgr->IsFixed(baseTypeId) == 0 &&
      !HasAttr(NxQTA_CODESET_OR_CANDIDATES) && baseTypeId == NxSTRING_T) {
    // An empty string is created just to measure the bytes that it takes in a sort key.
    void* empty = typeMgr->Create(NxSTRING_T, 1);
    const u32 stored = empty != nullptr ? typeMgr->DiskLenGet(NxSTRING_T, empty, kSortKeyFormat, 1)
                                        : 0;
    if (empty != nullptr) (void)typeMgr->Delete(NxSTRING_T, empty, 1);
    // If the empty value takes 1 byte, a length of 11 covers 10 characters and becomes 1 + 2 * 10
    // = 21. If it could not be measured, l is 0 and the length is simply doubled.
    const i16 l = static_cast<i32>(stored) > 0 ? static_cast<i16>(stored) : 0;
    // A length counts the empty value's bytes and then the characters.
    if (firstLength > 0) firstLength = static_cast<i16>(l + 2 * (firstLength - l));
    if (secondLength > 0) secondLength = static_cast<i16>(l + 2 * (secondLength - l));
  }
  // Must come after the widening, which is skipped for an element that already has this attribute;
  // set earlier, it would leave the lengths in single bytes.
  if (indexMP != nullptr && UsesCodeset(indexMP)) SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
  return rc;
}

// ---- Full-text conditions ------------------------------------------------------------------

int NxFullTextElem::Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
                            u16* /*listCounter*/) {
  MemberStart start;
  int rc = StartMember(base, this, start);
  if (rc < 0) return rc;
  // A full-text condition cannot be compared without its index.
  if (noIndex != 0) return ERR_NX_ILLEGAL_USE;
  // Without a task there is nowhere to put a node, so the element is left without path or
  // estimate.
  if (task == nullptr) return rc;
  rc = 0;
  const bool typedHint = hint != nullptr &&
                         (hint->cast2NxIndexTypeMP() != nullptr || hint->cast2NxIndexRefMP() != nullptr) &&
                         IsAbout(hint, memberId);
  if (indexMP == nullptr && GetNumIdxParms(start.bucket, start.cls) != 0) {
    NxIndexMP* found = nullptr;
    rc = AskBucket(this, start.bucket, start.cls, "verity", found);
    if (rc < 0 || found == nullptr) {
      // The hint replaces a missing answer, but a negative rc is kept and still leads to
      // ERR_NX_NO_INDEX below.
      found = typedHint ? hint : nullptr;
    } else if (!FitsEmbeddingParent(parent, found)) {
      found = hint;
    }
    SetIdxMP(found);
  }
  // A failed lookup, no path and a path of another kind all end in the same code. The check also
  // covers a path set beforehand and a hint taken over without a check of its type.
  if (rc < 0 || indexMP == nullptr || indexMP->cast2NxIndexFulltextMP() == nullptr) {
    return ERR_NX_NO_INDEX;
  }
  // One hit is a fixed estimate; no index is counted for it.
  SetOptVal(1);
  SetAttr(1, NxQTA_INDEXED);
  if (planElem == nullptr) CreateQPNode(base, task, nullptr, NxQPE_FIXED);
  return 0;
}

// ---- Sub-queries -------------------------------------------------------------------------------

int NxSubClassElem::Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
                            u16* listCounter) {
  MemberStart start;
  int rc = StartMember(base, this, start);
  if (rc < 0) return rc;
  const bool embedded = HasAttr(NxQTA_EMBEDDED);
  if (noIndex != 0) {
    bool numbered = false;
    // The number is taken before the sub-tree is prepared, so an outer list comes before the lists
    // nested in it: with the counter at 4 this one gets 4 and the first nested one 5.
    if (subTree != nullptr && HasAttr(NxQTA_REFERENCE) && listCounter != nullptr) {
      refListIndex = static_cast<i16>(*listCounter);
      ++*listCounter;
      numbered = true;
    }
    const u16 before = listCounter != nullptr ? *listCounter : 0;
    if (subTree != nullptr) {
      rc = subTree->Prepare(base, task, noIndex, nullptr, listCounter);
      if (rc >= 0) SetOptVal(subTree->GetOptVal());
    }
    // Marks a sub-query that has no number of its own but holds numbered ones, which shows in the
    // counter having moved.
    if (!numbered && listCounter != nullptr && *listCounter != before) refListIndex = -2;
    return rc;
  }
  if (subTree == nullptr) return rc;
  rc = 0;

  // The path of the sub-query's member, and with it the sub-tree's task.
  NxIndexMP* found = nullptr;
  // Stays null unless the sub-tree may use indexes; passed on as null, it limits the conditions
  // below to estimates.
  NxQPTask* subTaskFor = nullptr;
  const bool classHint = hint != nullptr && hint->cast2NxIndexClassMP() != nullptr && IsAbout(hint, memberId);
  if (indexMP == nullptr && GetNumIdxParms(start.bucket, start.cls) != 0) {
    subTaskFor = task;
    // "No element matches" and a negated sub-query hold for the objects
    // the sub-task's hits do not lead to: the index's answer would be the
    // opposite, so they are compared object by object.
    if (MatchesNone(this) || GetNegation() != 0 ||
        (HasCountCondition(this) && !(AtLeastOne(this) && embedded))) {
      // A sub-query over references ends here with any count condition, even ">= 1"; an embedded
      // one may still use an index for ">= 1".
      subTaskFor = nullptr;
    } else if (embedded && hint != nullptr) {
      // An embedded sub-query inside a known path has to stay on that path, so the bucket is not
      // asked for another index.
      found = classHint ? hint : nullptr;
    } else {
      rc = AskBucket(this, start.bucket, start.cls, "", found);
      if (found == nullptr && classHint && embedded) found = hint;
    }
  }
  if (rc < 0) return rc;
  NxIndexClassMP* classPath = found != nullptr ? found->cast2NxIndexClassMP() : nullptr;
  // The part of the path below the class goes down as the hint, so that the conditions inside can
  // use the same index.
  NxIndexMP* subHint = classPath != nullptr ? classPath->subPath : nullptr;

  // A sub-query over references runs as a task of the referenced class.
  NxQPTask* st = nullptr;
  if (!embedded && subTaskFor != nullptr) {
    // An existing task is looked for first, by the link and then by the sub-tree's plan element,
    // which may be the task or a node in it. Preparing the tree again therefore does not create a
    // second task.
    NxQPlanElem* link = GetSubTaskLink();
    st = link != nullptr ? link->cast2NxQPTask() : nullptr;
    NxQPlanElem* subPlan = subTree->GetPlanElem();
    if (st == nullptr && subPlan != nullptr) {
      st = subPlan->cast2NxQPTask() != nullptr ? subPlan->cast2NxQPTask() : subPlan->GetParentTask();
    }
    if (st == nullptr && task->GetPlan() != nullptr) {
      NxBucket* scoped = nullptr;
      NxMgr* manager = base->GetNxMgr();
      if (manager != nullptr) (void)manager->GetBucket(scopeClassId, scoped, 1);
      NxClassId scope = scopeClassId;
      st = new (std::nothrow) NxQPTask(task->GetPlan(), scope, subTree, dynamic_cast<NxLocalBucket*>(scoped),
                                       nullptr, 0, nullptr, nullptr);
      if (st == nullptr) return ERR_NX_MEMORY;
      task->GetPlan()->Insert(st);
      st->SetUp(task);
      // The outer task points down to its first sub-task only; later ones are reached through
      // their own link up.
      if (task->GetDown() == nullptr) task->SetDown(st);
      if (planElem != nullptr && st->IsValid()) planElem->SetDown(st);
    }
    subTaskFor = st;
    if (task->GetBucket() != nullptr) SetOptVal(static_cast<float>(GetNum(task->GetBucket(), -2)));
  }

  // Prepared before this element decides anything, because the position, the index use and the
  // estimate below are taken from the sub-tree.
  rc = subTree->Prepare(base, subTaskFor, 0, subHint, listCounter);
  bool dropped = false;
  bool ownNode = true;
  const float subValue = subTree->GetOptVal();
  NxQTElem* root = task != nullptr && task->GetPlan() != nullptr ? task->GetPlan()->GetQTree() : nullptr;
  // True if the plan has no root or the root's estimate is no higher than the sub-tree's. A
  // sub-task without valid nodes is then given up.
  const bool rootNotAbove = root == nullptr || !(root->GetOptVal() > subValue);
  if (rc >= 0) {
    if (embedded) {
      // An embedded sub-query stands in for its sub-tree, so it takes over the sub-tree's position
      // in a compound.
      compPos = subTree->GetCompPos();
      // The path found for the sub-query (it is set below once indexed).
      if (indexMP != nullptr || found != nullptr) {
        SetAttr(subTree->HasAttr(NxQTA_INDEXED) ? 1 : 0, NxQTA_INDEXED);
      }
      if (HasAttr(NxQTA_INDEXED)) {
        NxQPlanElem* subPlan = subTree->GetPlanElem();
        if (subPlan != nullptr) {
          // The sub-tree's node leaves the plan and the sub-query makes its own below, so that one
          // search has one node. If the sub-tree had none, ownNode goes false and neither gets
          // one.
          subPlan->Remove();
        } else {
          ownNode = false;
        }
      }
    } else if (found != nullptr && found->cast2NxIndexRefMP() != nullptr && st != nullptr) {
      if (!st->HasValidNodes() && (st->GetDown() != nullptr || rootNotAbove)) {
        dropped = true;
      } else {
        SetAttr(1, NxQTA_INDEXED);
        if (HasCountCondition(this) && !AtLeastOne(this)) {
          SetAttr(1, NxQTA_CODESET_OR_CANDIDATES);
          (void)st->BeSet();
        }
      }
    } else {
      dropped = true;
    }
    if (MatchesNone(this)) {
      // What remains once the sub-tree's hits are taken away: 1000 less 40 is 960. The comparison
      // keeps the estimate from reaching zero or going below it.
      if (subValue < GetOptVal()) SetOptVal(GetOptVal() - subValue);
    } else {
      SetOptVal(subValue);
    }
    if (HasAttr(NxQTA_INDEXED) && found != nullptr) SetIdxMP(found);
  }
  if (!embedded && st != nullptr) {
    SetSubTask(st);
    // Has to happen before the node is made, because the node's link to the sub-task depends on
    // whether that task is still valid.
    if (dropped || (!st->HasValidNodes() && st->GetDown() == nullptr && rootNotAbove)) st->Disable();
  }
  const bool wantNode = rc >= 0 && ownNode && (indexMP != nullptr || HasAttr(NxQTA_INDEXED));
  if (wantNode && planElem == nullptr && compPos < 0 && task != nullptr) {
    CreateQPNode(base, task, nullptr, 0);
    NxQPlanElem* node = planElem;
    if (node != nullptr && !embedded && st != nullptr) {
      // Links node and sub-task both ways; the sub-task's link up moves from the outer task to the
      // node that uses its result. A node without a valid sub-task has nothing to work on and is
      // disabled.
      if (st->IsValid()) {
        node->SetDown(st);
        st->SetUp(node);
      } else {
        node->Disable();
      }
    }
  }
  // Without a node the sub-query is evaluated for the objects one by one, so the estimate goes
  // above the whole extent: 1000 objects count as 10000, or as 2000 if a sub-tree over references
  // is itself indexed.
  if (!wantNode && compPos <= 0) {
    const u32 extent = GetNum(start.bucket, -2);
    const bool cheap = !embedded && subTree->HasAttr(NxQTA_INDEXED);
    SetOptVal(static_cast<float>(extent) * (cheap ? 2.0f : 10.0f));
  }
  return rc;
}

// ---- Compounds, operators and constants -----------------------------------------------------

int NxCompoundElem::Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* /*hint*/,
                            u16* listCounter) {
  if (HasAttr(NxQTA_COMPOUND_COMPLETE)) return 0;
  NxIndexCompoundMP* path = indexMP != nullptr ? indexMP->cast2NxIndexCompoundMP() : nullptr;
  int rc = 0;
  for (u32 i = 0; i < components.GetCount(); ++i) {
    NxQTElem* c = *static_cast<NxQTElem**>(components.Element(i));
    NxIndexMP* componentPath = nullptr;
    // Each component with a position gets its own part of the compound path as the hint; without a
    // compound path the hint stays null.
    if (path != nullptr && c->GetCompPos() >= 0) {
      (void)path->GetComponent(componentPath, c->GetCompPos(), NxSTART);
    }
    rc = c->Prepare(base, task, noIndex, componentPath, listCounter);
    // The first component speaks for the whole compound, both for its index use and for its
    // estimate, and it does so even if its own preparation ends the loop.
    if (i == 0) {
      SetAttr(c->HasAttr(NxQTA_INDEXED) ? 1 : 0, NxQTA_INDEXED);
      SetOptVal(c->GetOptVal());
    }
    if (rc != 0) break;
  }
  // One node serves all the components. It is made even after the loop stopped early, so a caller
  // that sees an error may find a node in place.
  if (planElem == nullptr && task != nullptr) CreateQPNode(base, task, nullptr, 0);
  return rc;
}

int NxBoolOpElem::Prepare(NxBase* base, NxQPTask* task, u16 noIndex, NxIndexMP* hint,
                          u16* listCounter) {
  // Both operands get the same hint, as they stand under the same enclosing element. The right one
  // is not prepared if the left returns anything but 0.
  int rc = left != nullptr ? left->Prepare(base, task, noIndex, hint, listCounter) : 0;
  if (rc != 0) return rc;
  rc = right != nullptr ? right->Prepare(base, task, noIndex, hint, listCounter) : 0;
  if (rc != 0 || left == nullptr || right == nullptr) return rc;
  switch (treeType) {
    case NxQT_AND:
      // The position is read before ChangeTrees, which may reorder the operands, and the attribute
      // and estimate after it. An AND is as good as its left operand, which can narrow the search
      // by itself.
      compPos = left->GetCompPos();
      ChangeTrees(0);
      SetAttr(left->HasAttr(NxQTA_INDEXED) ? 1 : 0, NxQTA_INDEXED);
      SetOptVal(left->GetOptVal());
      break;
    case NxQT_OR:
      compPos = left->GetCompPos();
      ChangeTrees(0);
      // An OR adds up its operands but counts the right one at three quarters, allowing for
      // overlap: 100 and 40 give 130.
      SetOptVal(left->GetOptVal() + 0.75f * right->GetOptVal());
      // Both sides must be indexed, since objects that match just the unindexed side would not be
      // found by a search on the other.
      SetAttr(left->HasAttr(NxQTA_INDEXED) && right->HasAttr(NxQTA_INDEXED) ? 1 : 0, NxQTA_INDEXED);
      break;
    default:
      // Other operators get the plain sum, 140 for 100 and 40, and leave the position and the
      // indexed attribute as they were.
      ChangeTrees(0);
      SetOptVal(left->GetOptVal() + right->GetOptVal());
      break;
  }
  return 0;
}

int NxTrueElem::Prepare(NxBase* /*base*/, NxQPTask* task, u16 noIndex, NxIndexMP* /*hint*/,
                        u16* /*listCounter*/) {
  // A constant true condition excludes nothing, so its estimate is the number of objects in the
  // task's bucket. It gets no node.
  if (task != nullptr && noIndex == 0 && task->GetBucket() != nullptr) {
    SetOptVal(static_cast<float>(GetNum(task->GetBucket(), -2)));
  }
  return 0;
}
