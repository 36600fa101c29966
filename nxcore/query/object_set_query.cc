// Queries over objects in memory: the run over the loaded objects of an
// object set (NxObjectSet::_Query) and the answering of the references a
// comparison collected for a sub-query (NxObjectSet::_RefQuery), database
// by database, through each database's bucket (NxLocalBucket::QRefQuery).
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxcollectlist.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxqlist.h"
#include "inc/nxqreflist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/object_set_util.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

// A reference whose object moved on and on is given up after this many
// databases: a chain of moves cannot keep the query running.
constexpr int kMaxMoveRounds = 16;

// The sub-query element a reference list answers; null when the list's
// tree is none (a list from a client may carry anything).
NxSubClassElem* SubQueryOf(NxQRefList* list) {
  NxQTElem* element = list->queryTree != nullptr ? list->queryTree->cast2NxQTElem() : nullptr;
  if (element == nullptr || element->GetQTreeType() != NxQT_SUBCLASS) return nullptr;
  return element->cast2NxSubClassElem();
}

// The references of one database, copied out of the caller's list; each
// element's position is its place in the caller's list.
struct WorkList {
  NxBase* base = nullptr;  // the database they live in
  std::unique_ptr<NxQRefList> list;
};

// The base `owner` numbers as `part` (the owner itself for 0).
NxBase* BaseOf(NxBase* owner, u16 part, int& rc) {
  rc = 0;
  if (part == 0) return owner;
  NxBase* other = owner->GetBase(static_cast<short>(part), rc);
  if (other == nullptr && rc >= 0) rc = ERR_NX_FOREIGN_REFERENCE;
  return other;
}

// Adds the element to the work list of its database (as `home` numbers
// it in `ref.D`), expressed without database part; the lists are made as
// needed. `origin` is the element's place in the caller's list.
int Distribute(std::vector<WorkList>& lists, NxBase* home, NxQRef element, u32 origin) {
  int rc = 0;
  NxBase* target = BaseOf(home, element.ref.D, rc);
  if (target == nullptr) return rc;
  element.ref.D = 0;
  element.state = 0;
  element.position = origin;
  for (WorkList& work : lists) {
    if (work.base == target) return work.list->Append(element);
  }
  WorkList added;
  added.base = target;
  added.list.reset(new (std::nothrow) NxQRefList());
  if (added.list == nullptr) return ERR_NX_MEMORY;
  rc = added.list->Append(element);
  if (rc < 0) return rc;
  lists.push_back(std::move(added));
  return 0;
}

}  // namespace

int NxObjectSet::_RefQuery(NxQRefList* list, u16, u16) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxSubClassElem* sub = SubQueryOf(list);
  if (sub == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxBase* own = GetBase();
  if (own == nullptr) return ERR_NX_NOT_ASSIGNED;
  const u32 total = list->GetCount();
  if (total == 0) return 0;
  NxClassId scope = sub->GetScopeClassId();
  u32 done = 0;
  // One database's references through its bucket, marked in place.
  auto answer = [&](NxBase* base, NxQRefList* work) {
    NxMgr* objects = base->GetNxMgr();
    NxBucket* bucket = nullptr;
    int rc = objects != nullptr ? objects->GetBucket(scope, bucket, 1) : ERR_NX_NOT_OPENED;
    if (rc < 0) return rc;
    const u32 n = work->GetCount();
    if (done + n > total) done = total > n ? total - n : 0;  // moves are asked again
    const auto from = static_cast<short>(static_cast<u64>(done) * 100 / total / 2);
    const auto to = static_cast<short>(static_cast<u64>(done + n) * 100 / total / 2);
    done += n;
    return bucket->QRefQuery(work, scope, nullptr, sub->GetSubTree(), nullptr, nullptr, 1, from, to);
  };

  std::vector<WorkList> pending;
  int rc = 0;
  if ((list->flags & NxQRefList::kForeign) == 0) {
    // Every reference lives here: the list is answered in place, and only
    // the objects that moved away are asked again where they are now.
    rc = answer(own, list);
    for (u32 i = 0; rc >= 0 && i < list->GetCount(); ++i) {
      NxQRef element;
      rc = list->NxLList::Get(i, &element);
      if (rc < 0) break;
      if ((element.state & NxQRef::kMoved) != 0) rc = Distribute(pending, own, element, i);
    }
  } else {
    for (u32 i = 0; rc >= 0 && i < total; ++i) {
      NxQRef element;
      rc = list->NxLList::Get(i, &element);
      if (rc >= 0) rc = Distribute(pending, own, element, i);
    }
  }
  // The copies' answers go back to the caller's list at their origin:
  // the merge pass reads them there.
  for (int round = 0; rc >= 0 && !pending.empty(); ++round) {
    if (round == kMaxMoveRounds) {
      rc = ERR_NX_OBJECT_MOVED;
      break;
    }
    std::vector<WorkList> next;
    for (WorkList& work : pending) {
      rc = answer(work.base, work.list.get());
      if (rc < 0) break;
      for (u32 i = 0; rc >= 0 && i < work.list->GetCount(); ++i) {
        NxQRef element;
        rc = work.list->NxLList::Get(i, &element);
        if (rc < 0) break;
        if ((element.state & NxQRef::kMoved) != 0) {
          // Moved on again: asked next where this database says it is.
          rc = Distribute(next, work.base, element, element.position);
          continue;
        }
        NxQRef origin;
        rc = list->NxLList::Get(element.position, &origin);
        if (rc < 0) break;
        origin.state = (origin.state & ~(NxQRef::kMatched | NxQRef::kNotMatched | NxQRef::kMoved)) |
                       (element.state & (NxQRef::kMatched | NxQRef::kNotMatched));
        rc = list->Update(element.position, &origin);
      }
      if (rc < 0) break;
    }
    pending = std::move(next);
  }
  return rc;
}

namespace {

// The locks of one pass over the set's objects: the base's reader lock,
// the object manager's section for a client's base (whose objects the
// server's answers change), and the resource's collect list.
class PassLocks {
 public:
  PassLocks(const char* name, NxBase* base, NxTransactionResource* resource)
      : reader_(name, NxMTX_SHARED, base) {
    if (base != nullptr && base->GetCommMode() == NxCM_CLIENT) {
      manager_.emplace("NxMgr::CS", NxCS_NX_MGR, base);
    }
    collect_ = resource != nullptr ? resource->GetCollectList(nullptr, 1) : nullptr;
    if (collect_ != nullptr) (void)collect_->StartCollect();
  }
  ~PassLocks() {
    if (collect_ != nullptr) (void)collect_->EndCollect(1);
  }
  PassLocks(const PassLocks&) = delete;
  PassLocks& operator=(const PassLocks&) = delete;

 private:
  MTXChecker reader_;
  std::optional<CSChecker> manager_;
  NxCollectList* collect_ = nullptr;
};

// Sort values of one object: made for the first, cleared for the next.
class SortValues {
 public:
  explicit SortValues(u16 count) : count_(count) {}
  ~SortValues() { NxQSortValue::FreeArray(values_); }
  SortValues(const SortValues&) = delete;
  SortValues& operator=(const SortValues&) = delete;
  NxQSortValue* Fresh() {
    if (count_ == 0) return nullptr;
    if (values_ == nullptr) {
      values_ = NxQSortValue::AllocArray(count_);
    } else {
      for (u16 i = 0; i < count_; ++i) values_[i].Clear();
    }
    return values_;
  }
  // The values leave with an entry the list kept.
  void Handed() { values_ = nullptr; }

 private:
  u16 count_;
  NxQSortValue* values_ = nullptr;
};

}  // namespace

int NxObjectSet::_Query(NxQTree* tree, u16 listCount, u16 sortCount, const NxLockSpec*,
                        const NxWatchSpec*) {
  if (tree == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (Rep == nullptr || Rep->GetAccMethod() == NxDIRECT) return ERR_NX_ILLEGAL_USE;
  NxBase* base = GetBase();
  NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
  if (objects == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxTransactionResource* resource = GetTransactionResource();
  NxQTMemoryCmpArgs args(base);
  int rc = args.MakeLists(listCount);
  if (rc < 0) return rc;
  // The run's own locks and watches are none: the set's defaults wait.
  NxLockSpec* savedLock = defaultLockSpec.exchange(nullptr);
  NxWatchSpec* savedWatch = defaultWatchSpec.exchange(nullptr);
  std::unique_ptr<NxQSortValueDesc[]> descs;
  std::unique_ptr<NxQList> sorted;
  if (sortCount != 0) {
    descs.reset(new (std::nothrow) NxQSortValueDesc[sortCount]);
    sorted.reset(new (std::nothrow) NxQList(base->GetTypeMgr(), 0));
    if (descs == nullptr || sorted == nullptr || sorted->GetContainer() == nullptr) rc = ERR_NX_MEMORY;
  }
  if (rc >= 0 && sortCount != 0) {
    for (u16 i = 0; i < sortCount; ++i) descs[i].numberOfValueElements = 0;
    NxQListResultContainer* container = sorted->GetContainer();
    container->sortDescs = descs.get();
    container->sortCount = sortCount;
    container->activeSortCount = sortCount;
    (void)container->NxQL_SetCompareFct(NxQL_CMP_SORT);
    args.sortDescs = descs.get();
  }

  // Loop 1: every object against the tree. The references a match
  // collected wait in the lists; an object that fails gives its back.
  const u32 n = Rep->GetNum();
  std::vector<bool> kept(n, false);
  int warning = 0;
  // One object against the tree: 0 or the error; the first warning other
  // than a reference left for the merge pass is kept.
  auto compare = [&](NxQTMemoryCmpArgs& with, NxObject* object, u32 i, bool& match) {
    int status = with._InitCompare(object, i);
    match = false;
    if (status >= 0) match = objects->CompareObject(resource, tree, &with, nullptr, nullptr, status, nullptr) != 0;
    if (status < 0) return status;
    if (status > 0 && status != WRN_NX_UNCOMPARED && warning == 0) warning = status;
    return 0;
  };
  if (rc >= 0) {
    PassLocks locks("NxObjectSet::_Query loop1", base, resource);
    Section section(this);
    SortValues values(sortCount);
    for (u32 i = 0; i < n && rc >= 0; ++i) {
      NxObject* object = nxobjset::ObjectAt(Rep, i);
      if (object == nullptr) continue;
      args.sortValues = values.Fresh();
      if (sortCount != 0 && args.sortValues == nullptr) {
        rc = ERR_NX_MEMORY;
        break;
      }
      bool match = false;
      rc = compare(args, object, i, match);
      if (rc < 0) break;
      if (!match) {
        args.UndoLastCompare();
        continue;
      }
      kept[i] = true;
      if (sortCount == 0) continue;
      if (object->GetBase() == nullptr || object->GetObjId().IsNull()) (void)object->Assign(base);
      NxQListEntry entry;
      (void)object->GetRef(entry.ref);
      entry.sortValues = args.sortValues;
      entry.flags = static_cast<u16>(sortCount & NxQListEntry::kCountMask);
      rc = sorted->GetContainer()->NxQL_Insert(entry, 13);
      if (rc >= 0) values.Handed();
    }
  }

  // The collected references answered, then loop 2 with the answers known,
  // from the last object to the first as the lists hold them.
  if (rc >= 0 && args.numRefLists != 0) {
    for (u16 k = args.numRefLists; k > 0 && rc >= 0; --k) {
      NxQRefList* list = args.GetList(static_cast<i16>(k - 1));
      if (list->queryTree != nullptr && list->GetCount() != 0) rc = _RefQuery(list, 0, 0);
    }
    if (rc >= 0) {
      NxQTMemMergeArgs merge(&args);
      merge.sortValues = nullptr;
      PassLocks locks("NxObjectSet::_Query loop2", base, resource);
      Section section(this);
      for (u32 i = n; i-- > 0 && rc >= 0;) {
        if (!kept[i]) continue;
        NxObject* object = nxobjset::ObjectAt(Rep, i);
        bool match = false;
        rc = compare(merge, object, i, match);
        if (rc < 0) break;
        if (!match) kept[i] = false;
      }
    }
  }

  // The set keeps its matches, in the order of the sort members when
  // there are any; nothing changes after a failure.
  if (rc >= 0) {
    std::vector<NxObject*> order;
    if (sortCount != 0) {
      std::vector<NxObject*> candidates;
      {
        Section section(this);
        for (u32 i = 0; i < n; ++i) candidates.push_back(kept[i] ? nxobjset::ObjectAt(Rep, i) : nullptr);
      }
      std::unique_ptr<NxQListResultIterator> it(sorted->GetIterator());
      if (it == nullptr) rc = ERR_NX_MEMORY;
      int err = 0;
      for (int r = it != nullptr ? it->First() : ERR_NX_RANGE; rc >= 0 && r == 0; r = it->Next()) {
        const NxQListEntry* e = it->GetElement(err);
        if (e == nullptr) continue;
        for (NxObject*& candidate : candidates) {
          if (candidate == nullptr) continue;
          NxRef ref;
          (void)candidate->GetRef(ref);
          if (ref.oid == e->ref.oid) {
            order.push_back(candidate);
            candidate = nullptr;
            break;
          }
        }
      }
    }
    // Every kept object has its entry in the sorted list; one without
    // would be lost: the run ends and the set stays as it was.
    const auto keptCount = static_cast<size_t>(std::count(kept.begin(), kept.end(), true));
    if (rc >= 0 && sortCount != 0 && order.size() != keptCount) rc = ERR_NX_INTERNAL_ERROR;
    // The failed objects leave the set from the last to the first.
    for (u32 i = n; rc >= 0 && i-- > 0;) {
      if (kept[i]) continue;
      rc = Seek(static_cast<int>(i), NxSTART);
      if (rc >= 0) rc = Delete(0);
    }
    if (rc >= 0 && sortCount != 0) {
      Section section(this);
      // The same objects in their new order: the set's links stay.
      for (u32 i = 0; i < order.size() && i < Rep->GetNum(); ++i) {
        *static_cast<NxObject**>(Rep->Element(i)) = order[i];
      }
    }
  }
  (void)args.MakeLists(0);
  {
    // A default set meanwhile is kept until the set goes, as every
    // replaced default.
    Section section(this);
    Retire(defaultLockSpec.exchange(savedLock), true);
    Retire(defaultWatchSpec.exchange(savedWatch), false);
  }
  return rc < 0 ? rc : warning;
}
