// A plan node's index search: the result shared from an equal partner, the
// query specification with its result lists, the index trees of the
// condition, the service's search and the node's printed form.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxindexstream.h"
#include "inc/nxderivedlist.h"
#include "inc/nxposition.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/query/collection_paths.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqfilterwalk.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/objlayout/local_bucket_internal.h"
#include "nxcore/query/qplan_print.h"

namespace {

// Query asks this rule before it takes over a partner's result. With the rule off, the partner
// shows up in the trace as ignored and the node searches for itself.
constexpr short kShareRule = 12;
constexpr u32 kMaxListCapacity = 1000;

// The integer part of an estimate as a list capacity, at most 1000.
u32 CapacityOf(float estimate) {
  // Written as a negated comparison so that NaN also yields 0. The upper bound is tested before
  // the cast because converting a float beyond the range of u32 is undefined. So 0.7 gives 0,
  // 250.9 gives 250 and 5000 gives 1000.
  if (!(estimate > 0)) return 0;
  if (estimate >= static_cast<float>(kMaxListCapacity)) return kMaxListCapacity;
  return static_cast<u32>(estimate);
}

// Walks from the bucket to its database to that database's type manager. A null link on the way
// ends at the default manager, so a node without a bucket can still build its lists.
NxTypeMgr* TypesOf(NxLocalBucket* bucket) {
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  NxTypeMgr* types = base != nullptr ? base->GetTypeMgr() : nullptr;
  return types != nullptr ? types : DefaultTypeMgr(nullptr);
}

// Orders the list by reference and refuses a second entry of an object.
void MakeUnique(NxQList* list) {
  // Null is accepted because the full list exists only for a restricted search, and callers pass
  // it without a test.
  if (list == nullptr) return;
  list->flags |= NxQList::kUnique;
  if (list->GetContainer() != nullptr) (void)list->GetContainer()->NxQL_SetCompareFct(NxQL_CMP_REF);
}

// A list ordered by sort values gives its order up when its first hits lack
// values for every position, and a list in the order of its hits cannot
// be merged with another node's: such a list is ordered by reference.
int KeepMergeable(NxQList* list) {
  NxQListResultContainer* container = list != nullptr ? list->GetContainer() : nullptr;
  // Zero means there was nothing to do: no list, or one that already has an order. Only a list
  // without a compare function goes on to be sorted.
  if (container == nullptr || container->NxQL_GetCompareFct() != NxQL_CMP_NONE) return 0;
  (void)container->NxQL_SetCompareFct(NxQL_CMP_REF);
  // The sort runs after the compare function was set, so it sorts by reference. Its return code
  // reaches _Query, where a negative value fails the whole search.
  return container->NxQL_Sort(0);
}

// Turns a null string into an empty one, since streaming a null char pointer is not allowed.
const char* Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// -1 stands for a node without an index.
i16 NxQPNode::GetIndexId() const { return indexMP != nullptr ? indexMP->logicalIndexId : -1; }

// A state above 1 means a finished search, with or without unverified hits. A filtering node
// counts as answered once it has an iterator, because BecomeFilter sets no state itself and the
// hits appear only during reading.
int NxQPNode::HasResult() const {
  if (resultState > 1) return 1;
  if ((flags & NxQPE_FILTER) != 0) return resultIter != nullptr ? 1 : 0;
  return 0;
}

// Runs on the node that has the answer and hands it to the node passed in. If there is neither a
// full list nor a result set, for instance only a filter, the other node stays untouched and its
// Query goes on to search.
void NxQPNode::SetQueryResultToPartner(NxQPNode* node) {
  if (node == nullptr || node == this) return;
  if (spec != nullptr && spec->fullList != nullptr) {
    // A search restricted to a source list holds only part of the hits;
    // the full list beside it holds them all.
    NxQPResultSet* set = new (std::nothrow) NxQPResultSet(node, spec->fullList, 1);
    // Without memory the partner keeps its old state, so sharing fails quietly and an ordinary
    // search follows.
    if (set == nullptr) return;
    node->SetQueryResult(set, 0);
  } else if (result != nullptr && result->cast2NxQPResultSet() != nullptr) {
    node->SetQueryResult(result, 1);
  } else {
    return;
  }
  // Copied last, once a result is in place: a state above 1 is what makes Query skip the search.
  node->resultState = resultState;
}

// Builds an empty list and fixes its order before any hit arrives. Returns null when memory runs
// out. The task and its plan must exist, which Search checks before calling.
NxQList* NxQPNode::NewResultList(u32 capacity, u16 refOrder) const {
  NxQPlan* plan = task->GetPlan();
  auto* list = new (std::nothrow) NxQList(TypesOf(bucket), capacity);
  // The list object can exist while its container does not. Such a list is refused here, so the
  // code below and the callers need no further test for a new list's container.
  if (list == nullptr || list->GetContainer() == nullptr) {
    delete list;
    return nullptr;
  }
  NxQListResultContainer* container = list->GetContainer();
  container->sortDescs = plan->GetSortDescs();
  container->sortCount = plan->GetSortCount();
  // Reference order wins over the plan's sort order. With neither, the container keeps the compare
  // function it was created with, and KeepMergeable looks at it after the search.
  if (refOrder != 0 || HasFlag(NxQPE_ORDERED_BY_REF)) {
    MakeUnique(list);
  } else if (plan->GetSortCount() != 0) {
    (void)container->NxQL_SetCompareFct(NxQL_CMP_SORT);
  }
  return list;
}

int NxQPNode::Query(NxQProgress* progress, NxDerivedList* derived, NxQList* restriction, u16 /*x*/,
                    u16 refOrder, u32 /*y*/) {
  // A node that is already answered returns success at once, so repeated calls do no work.
  if (resultState > 1) return 0;
  const int level = NxQueryTraceLevel();
  smp_io* console = level > 3 ? GetConsole() : nullptr;
  const auto start = std::chrono::steady_clock::now();
  if (console != nullptr) {
    *console << "(........................................>> " << "QPNode-" << number << " starting:\n";
  }

  // An equal expression that a partner already answered.
  for (NxQPNode* p = partner; p != nullptr && p != this; p = p->partner) {
    // Passes over partners that have not started, are still searching or have failed. The walk
    // ends at a null link or when a ring of partners leads back to this node.
    if (p->resultState < 2) continue;
    const bool share = Q_Rule_IsEnabled(kShareRule) != 0;
    if (share) p->SetQueryResultToPartner(this);
    if (console != nullptr) {
      *console << (share ? "" : "ignored:") << Q_Rule_Name(kShareRule) << " with QPNode-" << p->number
               << "\n";
    }
    // Only the first finished partner is considered, even if the rule is off or the handover gave
    // nothing.
    break;
  }

  int rc = 0;
  // The state is still 1 or less when no partner answered or the handover did not take place, so
  // the node must search itself.
  if (resultState <= 1) rc = Search(progress, derived, restriction, refOrder);

  if (console != nullptr) {
    const long long ms = MillisSince(start);
    *console << "QPNode-" << number << " completed in " << ms / 1000 << "." << ms % 1000
             << "s, err=" << rc << "\n"
             << "<<........................................)\n";
  }
  return rc;
}

// Prepares the specification and fresh result lists, then lets _Query do the work. On failure it
// clears up whatever the node has not taken over.
int NxQPNode::Search(NxQProgress* progress, NxDerivedList* derived, NxQList* restriction, u16 refOrder) {
  // The condition's estimate sizes the list only when reference order is asked for; otherwise the
  // capacity starts at 0.
  const u32 capacity = refOrder != 0 && condition != nullptr ? CapacityOf(condition->GetOptVal()) : 0;
  if (task == nullptr || task->GetPlan() == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxQPlan* plan = task->GetPlan();

  // A specification from an earlier run is reused. A new one stays local until TakeResultList or
  // BecomeFilter installs it in the node, which is why the error path compares it with spec.
  NxQSpec* s = spec;
  if (s == nullptr) {
    s = new (std::nothrow)
        NxQSpec(TypesOf(bucket), plan->GetSortCount(), plan->GetSortDescs(), task->GetClassId());
    if (s == nullptr) return ERR_NX_MEMORY;
  }
  // A null restriction leaves the one already in a reused specification in place.
  if (restriction != nullptr) s->restrictionList = restriction;
  s->progress = progress;
  s->traceLevel = static_cast<i16>(NxQueryTraceLevel());
  s->derivedList = nullptr;
  NxMetaPersClass* indexed = condition != nullptr ? condition->GetIndexedPersClass() : nullptr;
  if (indexed != nullptr) {
    NxMetaTypeHandle* handle = indexed->GetHandle();
    const NxClassId id = handle != nullptr ? handle->GetDescId() : NxClassId();
    // The derived classes are handed over only when the index belongs to another class than the
    // task's. When both class numbers are equal the list stays null.
    if (id.classNumber != task->GetClassId().classNumber) s->derivedList = derived;
  }

  int rc = 0;
  s->resultList = NewResultList(capacity, refOrder);
  if (s->resultList == nullptr) rc = ERR_NX_MEMORY;
  // A restricted search keeps two lists: the restricted hits and all hits. The second is what
  // SetQueryResultToPartner later shares.
  if (rc == 0 && restriction != nullptr) {
    delete s->fullList;
    s->fullList = NewResultList(capacity, refOrder);
    if (s->fullList == nullptr) rc = ERR_NX_MEMORY;
  }
  if (rc == 0) rc = _Query(s);
  if (rc < 0) {
    // A result set given up by the search took its list with it.
    delete s->resultList;
    s->resultList = nullptr;
    // Deletes only a specification the node never took over. One that was installed equals spec by
    // now and remains the node's.
    if (s != spec) delete s;
  }
  return rc;
}

// Turns the node into a filter that finds its hits while being read. With a null source it reads
// its own index; otherwise it looks up the hits of the given source. False tells the caller to
// search normally.
bool NxQPNode::BecomeFilter(NxQSpec* s, NxQPResultIter* source) {
  auto* filter = new (std::nothrow) NxQPResultFilter(this, source);
  NxQPResultIter* it = filter != nullptr ? filter->MakeResultIter() : nullptr;
  // Filter and iterator are both made before the node is changed, so a failure leaves
  // specification and result as they were.
  if (it == nullptr) {
    delete filter;
    return false;
  }
  if (s != spec) {
    delete spec;
    spec = s;
  }
  SetQueryResult(filter, 0);
  SetQueryResultIter(it, 0);
  return true;
}

// Picks one of three ways: a sub-reference query when a valid sub-task hangs below, a filter that
// postpones the work, or a search by the index service. The result list must exist in the
// specification beforehand.
int NxQPNode::_Query(NxQSpec* s) {
  if (resultState > 1) return 0;
  if (s == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxIndexSpec* index = GetIndexSpec();
  // A destroyed index is reported differently from one that never had a usable specification.
  if (index == nullptr || index->service == nullptr) return indexGone ? ERR_NX_NO_INDEX : ERR_NX_INDEX_SPEC_INVALID;
  if (down != nullptr && down->IsValid() && down->cast2NxQPTask() != nullptr) return _SubRefQuery(s);
  // A filtering node searches nothing now: its hits are found while its
  // result is read, through a filtered cursor on its index. Over a
  // collection's elements the cursor meets an object once per matching
  // element: such a node searches, into a list unique by reference.
  if (HasFlag(NxQPE_FILTER)) {
    // The collection test comes first, so BecomeFilter is not even tried for such an index. If
    // either part fails, the filter flag is cleared and the search runs now.
    if (!nx_qtree::KeysCollectionElements(indexMP) && BecomeFilter(s, nullptr)) return 0;
    (void)ClrFilter();
  }

  int rc = 0;
  if (s->treeArgs == nullptr && condition != nullptr) {
    NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
    NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
    std::unique_ptr<NxIdxTrees> trees(new (std::nothrow) NxIdxTrees(s->typeMgr, objects));
    if (trees == nullptr) return ERR_NX_MEMORY;
    rc = condition->GetIdxTrees(0, trees.get(), 1);
    s->treeArgs = trees->Get(0, 1);
  }
  // Several ranges can find one object twice.
  if (s->treeArgs != nullptr &&
      (s->treeArgs->GetNumRanges() > 1 || (s->treeArgs->flags & NxIdxTreeArgs::kRequested) != 0)) {
    // Must precede the search, as uniqueness has to hold while hits are added. With the ranges 1
    // to 5 and 3 to 8 on a collection, an object holding both 2 and 7 is found twice but may be
    // listed once.
    MakeUnique(s->resultList);
    MakeUnique(s->fullList);
  }

  // An error from building the index trees skips the search but not the clean-up below, which
  // still has to delete the tree arguments.
  if (rc >= 0) {
    s->queryTree = condition;
    resultState = NxQSpec::kSearching;
    if (condition != nullptr && condition->HasAttr(NxQTA_SORT_UNDER_SUBQUERY)) rc = _AddNullRef(s);
    if (rc >= 0) rc = index->service->Query(index, s);
    // Both lists are put in a mergeable order before the result set takes the first one over.
    if (rc >= 0) rc = KeepMergeable(s->resultList);
    if (rc >= 0) rc = KeepMergeable(s->fullList);
    // Set before the list is taken, because TakeResultList may still overwrite it with the failed
    // state when memory runs out.
    resultState = rc < 0 ? NxQSpec::kFailed : s->state;
    if (rc >= 0) rc = TakeResultList(s, rc);
  }

  // The trees serve one search only. The null pointer makes a later run with the same
  // specification build them again.
  delete s->treeArgs;
  s->treeArgs = nullptr;

  int stop = 0;
  if (rc >= 0 && s->EnterNextSection() != 0) stop = ERR_NX_BREAK;
  if (NIXO_Service_hasStopped() != 0) stop = ERR_NX_BREAK;
  if (stop != 0) {
    if (rc >= 0 && result != nullptr && s == spec) {
      // The search is given up: its result goes, and with it the list.
      NxQPResult* made = result;
      // The node lets go of the result before it is deleted, and the list pointer is cleared
      // because the set took the list with it. Search can then delete a null pointer without
      // freeing the list twice.
      SetQueryResult(nullptr, 0);
      delete made;
      s->resultList = nullptr;
      resultState = NxQSpec::kFailed;
    }
    rc = stop;
  }
  return rc;
}

// ---- The sub-reference query ------------------------------------------------------

// The node's hits are the objects whose reference member (the node's
// index) refers to an object the sub-task found: each source entry's
// reference is looked up in the index and every entry of that key taken.
int NxQPNode::_SubRefQuery(NxQSpec* s) {
  NxIndexSpec* index = GetIndexSpec();
  NxPositionalIndexService* service =
      index != nullptr && index->service != nullptr ? index->service->cast2NxPositionalIndexService() : nullptr;
  // The lookups below walk the index with a cursor, so only a positional service will do.
  if (service == nullptr) return indexGone ? ERR_NX_NO_INDEX : ERR_NX_INDEX_SERVICE_INVALID;
  if (down == nullptr || !down->IsValid() || bucket == nullptr) return ERR_NX_ILLEGAL_USE;
  // The sub-task must already have been queried: its iterator supplies the references to look up.
  NxQPResultIter* source = down->GetQueryResultIter();
  if (source == nullptr) return ERR_NX_ILLEGAL_USE;
  NxReleaseEvery release(NxSubRefQueryConcurrency());
  // A filtering node over a filtering source looks the source's hits up
  // while its own result is read.
  if (HasFlag(NxQPE_FILTER)) {
    // Postponing works only if the source is itself a filter and the index does not key collection
    // elements. Otherwise the filter flag goes and the lookups are done here.
    if (source->cast2NxQPResultIterFilter() != nullptr && !nx_qtree::KeysCollectionElements(indexMP) &&
        BecomeFilter(s, source)) {
      return 0;
    }
    (void)ClrFilter();
  }
  const int level = NxQueryTraceLevel();
  smp_io* console = level >= 3 ? GetConsole() : nullptr;
  if (console != nullptr && level > 3 && condition != nullptr) {
    *console << "QPNode-" << number << ": Query Tree :\n";
    nx_qplan::PrintCondition(*console, condition, 0);
    *console << "\n";
  }
  if (console != nullptr) {
    *console << "QPNode-" << number << ": Query uses Index :" << (indexMP != nullptr ? Text(indexMP->GetIndexName()) : "") << "\n";
  }
  flags |= NxQPE_ORDERED_BY_REF;
  if (s->resultList == nullptr) return ERR_NX_ILLEGAL_USE;
  // Different source entries can lead to the same object, so the list must refuse duplicates from
  // the first hit on. A list that already holds entries without that guarantee is turned down.
  if ((s->resultList->flags & NxQList::kUnique) == 0) {
    if (s->resultList->GetNum() != 0) return ERR_NX_ILLEGAL_PARAMETER;
    MakeUnique(s->resultList);
  }
  NxTypeMgr* types = TypesOf(bucket);
  NxBase* base = bucket->GetDatabase();
  const u32 refLength = types->DiskLenGet(NxREF_T, nullptr, NX_FORMAT_RECORD, 1);
  // The buffers must hold the longest key of the index as well as a bare stored reference. With a
  // longest key of 40 bytes and a reference of 12, each gets 40 + 16 = 56 bytes.
  const u16 longest = std::max<u16>(bucket->GetMaxKeyLength(GetIndexId()), static_cast<u16>(refLength));
  std::vector<u8> key(static_cast<size_t>(longest) + 16, 0);
  std::vector<u8> seen(key.size(), 0);
  const bool compound = indexMP != nullptr && indexMP->cast2NxIndexCompoundMP() != nullptr;
  int rc = 0;
  NxLocalBucketCru* cursor = nxbucket::NewLocalCursor(bucket, nullptr, GetIndexId(), rc);
  if (cursor == nullptr) return rc;
  // Objects of another class in the index are out of the task's scope.
  NxDerivedList scope;
  NxMetaPersClass* scopeClass = nullptr;
  const NxClassId taskClass = task != nullptr ? task->GetClassId() : NxClassId();
  // If the class list cannot be built, scoped is false and the class test lets every object
  // through.
  const bool scoped = task != nullptr && NxQBuildDerivedListOf(base, taskClass, scope, scopeClass) >= 0;

  u32 sources = 0, compares = 0, duplicates = 0, hits = 0, warnings = 0;
  const u16 sortCount = s->sortCount;
  NxQListEntry buffer;
  int err = 0;
  NxQListEntry* e = source->GetFirst(s->progress, buffer, err, 0);
  if (err < 0) rc = err;
  // The null entry is added only when the sub-task found at least one object; an empty source
  // leaves the list empty.
  if (rc >= 0 && e != nullptr && condition != nullptr && condition->HasAttr(NxQTA_SORT_UNDER_SUBQUERY)) {
    rc = _AddNullRef(s);
  }
  const u32 seenSize = static_cast<u32>(seen.size());
  while (rc >= 0 && e != nullptr) {
    ++sources;
    (void)NxStoredRefKey(types, e->ref, key.data());
    NxRef found;
    // One lookup per source entry. A value of 0 or more means an index entry was found and its
    // object is in found; a negative one ends the walk over this key.
    int at = NxFirstOfRefKey(bucket, index, cursor, compound, key.data(), refLength, found, seen.data(), seenSize);
    bool first = true;
    while (at >= 0) {
      ++compares;
      if (!first) ++duplicates;
      first = false;
      // The task's own class passes by a plain number comparison, and only other classes need the
      // search in the derived list.
      const bool inScope = !scoped || found.clid.classNumber == taskClass.classNumber ||
                           scope.IsDerivedFrom(found.clid, 1) != 0;
      if (inScope) {
        // The hit joins two sides: sort values and flags come from the source entry, the reference
        // from the index. The order of the sub-task's hits can thus carry over to the objects that
        // refer to them.
        NxQListEntry hit;
        (void)hit.Assign(*e, sortCount);
        hit.ref = found;
        // With this attribute the source's verdict does not hold for the hit, so it is marked
        // unverified and later counted as a warning.
        if (condition != nullptr && condition->HasAttr(NxQTA_CODESET_OR_CANDIDATES)) {
          hit.flags = static_cast<u16>(hit.flags & ~(NxQListEntry::kVerified | NxQListEntry::kEvaluated));
        }
        const int unverified = hit.IsVerified() ? 0 : 1;
        const int added = s->Add(hit, unverified);
        if (added == 0) {
          ++hits;
          warnings += static_cast<u32>(unverified);
        } else {
          // After a successful Add the list holds the sort values, but a refused hit still has its
          // own and must free them. A duplicate is then simply dropped, while another code ends
          // the query.
          hit.FreeSortValues();
          if (added != ERR_NXC_DUPLICATE && added != ERR_NXC_EQUAL_KEY) {
            rc = added;
            break;
          }
        }
      }
      at = NxNextOfRefKey(bucket, index, cursor, compound, key.data(), refLength, found, seen.data(), seenSize);
    }
    if (rc < 0) break;
    // Range end and missing key are the normal ways for a walk to finish. Other negative codes are
    // real errors.
    if (at < 0 && at != ERR_NX_RANGE && at != ERR_NX_KEY_NOT_FOUND) {
      rc = at;
      break;
    }
    // The iterator may fill the local buffer or return an entry of its own. Only the buffer's sort
    // values are freed here, and this must happen before GetNext reuses it.
    if (e == &buffer) buffer.FreeSortValues();
    e = source->GetNext(buffer, err);
    if (err < 0) rc = err;
    // Long queries give up control now and then so that other threads can run. Pointers fetched
    // before the pause may be stale afterwards.
    if (release.Step() && base != nullptr) {
      NxThreadMgr* root = NxRoot::ThreadMgr();
      (void)_ReleaseControlTemporary(base->GetThreadMgr(), root != nullptr && root->HasOneCS() ? root : nullptr,
                                     base->CurrentTransactionResource(), "NxQPNode::_SubRefQuery");
      // Writers ran: the index may be destroyed or made anew, its spec
      // freed.
      index = GetIndexSpec();
      // An error already in rc is kept and not replaced by the one for the lost index.
      if (index == nullptr && rc >= 0) rc = indexGone ? ERR_NX_NO_INDEX : ERR_NX_INDEX_SPEC_INVALID;
    }
    if (NIXO_Service_hasStopped() != 0) rc = ERR_NX_BREAK;
  }
  // The loop can be left with the buffer still filled, so its sort values are freed once more
  // here.
  buffer.FreeSortValues();
  (void)bucket->DeletePositionSpec(cursor);
  // A range end left in rc counts as a normal finish.
  if (rc == ERR_NX_RANGE) rc = 0;
  // A single unverified hit is enough to mark the whole result as partly unverified.
  resultState = rc < 0 ? NxQSpec::kFailed : (warnings == 0 ? NxQSpec::kDoneAllVerified : NxQSpec::kDoneSomeUnverified);
  if (rc >= 0) rc = TakeResultList(s, rc);
  if (console != nullptr) {
    // Level 3 prints just the number of hits, higher levels the full counters.
    if (level == 3) {
      *console << "QPNode-" << number << ": Query found " << hits << " results\n";
    } else {
      *console << "QPNode-" << number << ": Query statistic : err = " << rc << "\n    num of subobjs   : " << sources
               << "\n    num of compares  : " << compares << "\n    .. of duplicates : " << duplicates
               << "\n    num of hits      : " << hits << "\n    .. of warnings   : " << warnings << "\n";
    }
  }
  if (rc >= 0 && s->EnterNextSection() != 0) rc = ERR_NX_BREAK;
  if (NIXO_Service_hasStopped() != 0) rc = ERR_NX_BREAK;
  return rc;
}

// Adds an entry with an all-zero reference, marked verified, so that it takes part in the result
// like a hit.
int NxQPNode::_AddNullRef(NxQSpec* s) {
  NxQListEntry entry;
  entry.ref.oid.L = 0;
  entry.ref.oid.H = 0;
  entry.ref.oid.B = 0;
  entry.ref.D = 0;
  entry.ref.clid = NxClassId(0, 0);
  entry.flags = NxQListEntry::kVerified;
  int rc = 0;
  if (s->sortCount != 0) {
    entry.sortValues = NxQSortValue::AllocArray(s->sortCount);
    if (entry.sortValues == nullptr) rc = ERR_NX_MEMORY;
    // The low bits of the flags carry the number of sort values, so they must agree with the array
    // allocated above.
    entry.flags = static_cast<u16>(entry.flags | (s->sortCount & NxQListEntry::kCountMask));
  }
  if (rc == 0) rc = s->Add(entry, 0);
  if (NxQueryTraceLevel() >= 50) {
    if (smp_io* console = GetConsole()) {
      *console << "adding : " << "(" << 0 << "-" << 0 << "#" << 0 << ") to result, err=" << rc << "\n";
    }
  }
  // The list takes the sort values only when Add succeeds; otherwise they are freed here.
  if (rc != 0) entry.FreeSortValues();
  return rc;
}

// The level carries two values: the bits from 8 up are the detail, and the whole is passed on for
// indentation. A level of 0x0A02 gives detail 10, the least that prints weight and result state.
void NxQPNode::Print(smp_io& out, u32 level) {
  const u32 detail = level >> 8;
  out << "QNode-" << number;
  if (indexMP != nullptr && indexMP->GetIndexName().Len() != 0) {
    out << ": uses index " << indexMP->GetIndexName().StrGet();
    const NxString& service = indexMP->GetServiceName();
    const char* name = service.StrGet() != nullptr ? service.StrGet() : "";
    // The service is named only when it is not the default one.
    if (NxString(DEFINDEXNAME) != service) out << "(" << name << ")";
    NxClassId id = indexMP->classHandle != nullptr ? indexMP->classHandle->GetDescId() : NxClassId();
    const NxString cls = nx_qplan::ClassName(bucket, id);
    out << " of class " << (cls.StrGet() != nullptr ? cls.StrGet() : "");
  }
  if (detail >= 10) {
    char text[64];
    std::snprintf(text, sizeof text, "weight : %d", interest);
    out << "\n" << nx_qplan::Indent(level).c_str() << text;
    NxQPResultSet* set = result != nullptr ? result->cast2NxQPResultSet() : nullptr;
    // The iterator is preferred as the source of the description, then the node's own list, then a
    // result set, which may have come from a partner.
    if (resultIter != nullptr) {
      NxString it;
      resultIter->Print(it, level);
      out << ", " << (it.StrGet() != nullptr ? it.StrGet() : "");
    } else if (spec != nullptr && spec->resultList != nullptr) {
      std::snprintf(text, sizeof text, ", has %u results", spec->resultList->GetNum());
      out << text;
    } else if (set != nullptr) {
      std::snprintf(text, sizeof text, ", has %u results", set->GetNum());
      out << text;
    }
    // State 0 prints nothing, since the node has not been searched yet.
    if (resultState > 2) {
      out << ", is complete";
    } else if (resultState == 2) {
      out << ", is done with warnings";
    } else if (resultState == 1) {
      out << ", is doing";
    } else if (resultState == -1) {
      out << ", has error";
    }
  }
  out << "\n";
  if (condition != nullptr) {
    out << nx_qplan::Indent(level).c_str() << "QTree:\n";
    // Adding 1 to the level indents the condition below its heading.
    nx_qplan::PrintCondition(out, condition, level + 1);
  }
}

// Wraps the result list in a result set and makes the specification the node's own. The code
// passed in is returned unchanged on success, so a non-negative code from the search survives.
int NxQPNode::TakeResultList(NxQSpec* s, int rc) {
  NxQPResultSet* set = new (std::nothrow) NxQPResultSet(this, s->resultList, 0);
  // Nothing has been handed over at this point: list and specification are still the caller's, and
  // Search deletes them on this error.
  if (set == nullptr) {
    resultState = NxQSpec::kFailed;
    return ERR_NX_MEMORY;
  }
  if (s != spec) {
    // The old specification is deleted only if another one replaces it; a reused one must survive.
    delete spec;
    spec = s;
  }
  SetQueryResult(set, 0);
  return rc;
}
