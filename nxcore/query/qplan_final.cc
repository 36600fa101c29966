// Completing a task: the combination of its node results, the visit of the
// objects that still need the whole condition, a lock or a watch (the
// sequential loop over the extent or the final loop over a set), and the
// sorted delivery of a main task's hits.
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxconfig.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobject.h"
#include "inc/nxposition.h"
#include "inc/nxqhits.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxset.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqpresult.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/qplan_print.h"

namespace {

// Upper limit of what CapacityHint returns; a larger estimate is cut to this, so a poor guess
// cannot ask for a huge list up front.
constexpr u32 kMaxListCapacity = 1000;

// Turns the condition's estimate into the first capacity of the hit list, but only when refOrder
// is set; otherwise it gives 0. The test is written as !(estimate > 0) so that a NaN also ends in
// 0, and the limit is checked before the cast so that the float fits a u32. For example 37.8 gives
// 37, 0.4 gives 0 and 5000 gives 1000.
u32 CapacityHint(NxQTElem* condition, u16 refOrder) {
  const float estimate = refOrder != 0 && condition != nullptr ? condition->GetOptVal() : 0.0f;
  if (!(estimate > 0)) return 0;
  if (estimate >= static_cast<float>(kMaxListCapacity)) return kMaxListCapacity;
  return static_cast<u32>(estimate);
}

// A null pointer, the nil specification and the mode NxLK_NONE all mean that no lock is wanted, so
// callers may dereference lockSpec once this has returned true.
bool Locks(const NxLockSpec* lock) {
  return lock != nullptr && lock != NxNIL_LOCKSPEC && lock->mode != NxLK_NONE;
}
bool Watches(const NxWatchSpec* watch) {
  return watch != nullptr && watch != NxNIL_WATCHSPEC && watch->mode != NxWATCH_NONE;
}

// Falls back to the default type manager when there is no base or the base has none, so that a
// list can still be built for a task without a bucket.
NxTypeMgr* TypesOf(NxBase* base) {
  NxTypeMgr* types = base != nullptr ? base->GetTypeMgr() : nullptr;
  return types != nullptr ? types : DefaultTypeMgr(nullptr);
}

// Uses the steady clock, so a change of the system time during a query does not distort the
// duration.
long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

void PrintElapsed(smp_io& out, std::chrono::steady_clock::time_point start) {
  const long long ms = MillisSince(start);
  out << ms / 1000 << "." << ms % 1000 << "s";
}

// The ends of an extent walk; any other failure of a step is an error.
bool EndOfWalk(int rc) { return rc == -502 || rc == ERR_NX_RANGE || rc == ERR_NX_KEY_NOT_FOUND; }

// "querySortByInsert" of the global keys (default 1), read once.
int SortByInsert() {
  // -1 stands for "not read yet". Two threads may both find it and both read the configuration;
  // each then stores what it read, and since no other data hangs on the value, relaxed ordering is
  // enough.
  static std::atomic<int> value{-1};
  int v = value.load(std::memory_order_relaxed);
  if (v < 0) {
    v = 1;
    if (NxConfig* config = DefaultConfig()) {
      int read = 1;
      if (config->Get(std::string("querySortByInsert"), read, nullptr) >= 0) v = read;
    }
    // A negative setting would look like the unread mark and make each call read the configuration
    // again, so it is replaced by the default 1.
    if (v < 0) v = 1;
    value.store(v, std::memory_order_relaxed);
  }
  return v;
}

void PrintEntry(smp_io& out, u32 index, const NxRef& ref) {
  out << "[" << index << "] " << ref.oid.L << "#" << ref.oid.B;
}

// Leaves the single critical section for a while (or takes the reader side
// of the base's lock) and restores it when it goes.
class SortLocks {
 public:
  // Acts in two of the four cases only. Over a set, a held single critical section is left; over a
  // filter without that section, the reader side is taken. The flags record only calls that
  // succeeded, so the destructor undoes just what was done here.
  SortLocks(NxBase* base, NxTransactionResource* resource, bool overSet) {
    manager_ = base != nullptr ? base->GetThreadMgr() : nullptr;
    if (manager_ == nullptr) return;
    if (overSet && manager_->HasOneCS()) {
      left_ = manager_->EndCriticalSection(0, kCaller) >= 0;
    } else if (!overSet && !manager_->HasOneCS()) {
      // The resource is handed over by address and may be changed by BeginReader; the member keeps
      // the outcome so that EndReader gets the matching one.
      resource_ = resource;
      const NxTransaction* owner = resource != nullptr ? resource->GetOwner() : nullptr;
      reader_ = manager_->BeginReader(kCaller, owner, &resource_) >= 0;
    }
  }
  SortLocks(const SortLocks&) = delete;
  SortLocks& operator=(const SortLocks&) = delete;
  // At most one of the two flags is set, because the constructor's branches exclude each other;
  // with neither set, or without a thread manager, nothing happens.
  ~SortLocks() {
    if (left_) (void)manager_->BeginCriticalSection(0, kCaller);
    if (reader_) (void)manager_->EndReader(kCaller, resource_);
  }

 private:
  static constexpr const char* kCaller = "NxQPTask::SortResult";
  NxThreadMgr* manager_ = nullptr;
  NxTransactionResource* resource_ = nullptr;
  bool left_ = false;
  bool reader_ = false;
};

// Whether an entry of the set lacks values for the sort positions.
bool LacksSortValues(NxQPResultIterSet* set, u16 sortCount) {
  // A set without a list or iterator is reported as lacking nothing, so it does not force a
  // completion loop by itself.
  NxQList* list = set->GetResultList();
  NxQListResultIterator* it = list != nullptr ? list->GetIterator() : nullptr;
  if (it == nullptr) return false;
  bool lacks = false;
  int err = 0;
  for (int rc = it->First(); rc == 0 && !lacks; rc = it->Next()) {
    const NxQListEntry* e = it->GetElement(err);
    // Too few values count as lacking too: an entry with 1 value does not serve a sort over 2
    // positions. One such entry is enough and ends the scan.
    lacks = e != nullptr && (e->sortValues == nullptr || e->SortValueCount() < sortCount);
  }
  delete it;
  return lacks;
}

// What a task's visit walks and how it decides each entry.
enum class Visit { kNone, kSequential, kSet };

}  // namespace

// Runs in stages: BuildQResult combines the node results, the outcome decides between a sequential
// loop, a loop over the set, a task filter or no visit, RunVisit does the loop, and the result is
// either sorted into resultList (main task) or stored in the task. A negative rc skips the later
// stages. With rc 0 the caller gets the warning collected in saved, which is 0 if there was none.
int NxQPTask::_ExecuteFinal(NxTransactionResource* tr, NxQProgress* progress, u32 /*total*/,
                            NxDerivedList* derived, u16 refOrder, u32 /*known*/) {
  const int level = NxQueryTraceLevel();
  smp_io* console = GetConsole();
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  const u16 sortCount = plan != nullptr ? plan->GetSortCount() : 0;
  NxQSortValueDesc* sortDescs = plan != nullptr && sortCount != 0 ? plan->GetSortDescs() : nullptr;
  const u32 capacity = CapacityHint(condition, refOrder);
  const bool locks = Locks(lockSpec);
  const bool watches = Watches(watchSpec);
  bool lockOrWatch = locks || watches;
  const bool trueCondition = condition != nullptr && condition->cast2NxTrueElem() != nullptr;

  // ---- Combining the node results.
  int rc = 0;
  bool sequential = false;
  bool completion = false;  // the source's entries need the rest of the condition
  NxQPNode* sourceNode = nullptr;
  NxQPResultIter* source = nullptr;
  NxQTElem* nodeCondition = nullptr;
  NxQPNode* partial = nullptr;
  std::unique_ptr<NxDerivedList> ownClasses;
  NxDerivedList* classes = nullptr;
  if (condition == nullptr) {
    // Nothing to answer: the task has no result.
  } else if (trueCondition) {
    sequential = true;
    // Classes are needed only when the task asks for another class than the bucket's own.
    // Otherwise classes stays null, and RunVisit takes the objects of the extent without a class
    // test.
    if (bucket != nullptr && classId.classNumber != nx_qplan::ClassNumberOf(bucket)) {
      MTXChecker guard("NxLocalBucket::Query Service Loop", NxMTX_SHARED, base);
      // The caller's list is used if there is one. An own list belongs to ownClasses, which has to
      // live until RunVisit is through, as classes is only a plain pointer to it.
      classes = derived;
      if (classes == nullptr) {
        ownClasses.reset(new (std::nothrow) NxDerivedList());
        classes = ownClasses.get();
      }
      rc = classes != nullptr ? nx_qplan::BuildDerived(base, classId, *classes) : ERR_NX_MEMORY;
    }
  } else {
    // A true value implies a console, which is why the timing block below prints without testing
    // it again.
    const bool timed = GetNumValidNodes() >= 2 && level > 3 && console != nullptr;
    const auto start = std::chrono::steady_clock::now();
    NxQPNode* node = nullptr;
    int answer = condition->BuildQResult(0, node);
    bool again = false;
    // The first try refuses to leave anything uncompared. The second call, with 1, accepts that,
    // and again then sets completion so that the entries found are compared with the whole
    // condition. If the answer is still WRN_NX_UNCOMPARED, it counts as a usable result for that
    // reason.
    if (answer == WRN_NX_UNCOMPARED) {
      node = nullptr;
      answer = condition->BuildQResult(1, node);
      again = true;
      if (answer == WRN_NX_UNCOMPARED) answer = 0;
    }
    if (answer == WRN_NX_FALSE) {
      // No object can match, so neither source nor sequential is set, no visit takes place and
      // there is nothing left to lock or watch.
      lockOrWatch = false;
      if (level >= 2 && console != nullptr) {
        *console << "no more possible matches:\n";
        Print(*console, static_cast<u32>(level) << 8);
      }
    } else if (answer < 0) {
      rc = answer;
    } else if (answer == 0) {
      NxQPResultIter* it = node != nullptr ? node->GetQueryResultIter() : nullptr;
      if (it != nullptr) {
        sourceNode = node;
        source = it;
        // The part of the condition this node has answered. RunVisit shadows it on verified
        // entries so that only the rest has to be decided.
        nodeCondition = node->GetCondition();
        completion = again;
        (void)BeFilter();  // refused while filtering is switched off
      } else if (condition->cast2NxFalseElem() == nullptr) {
        // No node delivered what the condition needs: every object is
        // compared with the whole condition.
        sequential = true;
      }
    } else {
      // WRN_NX_ADD_SEQUENTIAL, or an answer no combination gives: every
      // object is compared with the whole condition.
      sequential = true;
      // The node is kept until the sequential loop is done; only then can its state be set to
      // verified and the results be combined again.
      if (answer == WRN_NX_ADD_SEQUENTIAL) partial = node;
    }
    if (timed) {
      *console << "results combined for task in: ";
      PrintElapsed(*console, start);
      if (level > 29) {
        *console << ":\n";
        Print(*console, static_cast<u32>(level) << 8);
      } else {
        *console << "\n";
      }
    }
  }

  // ---- Deciding the visit.
  Visit visit = Visit::kNone;
  // Set when the entries are already decided and are visited just for the lock or watch.
  bool lockOnly = false;
  NxQPResultIterSet* set = source != nullptr ? source->cast2NxQPResultIterSet() : nullptr;
  std::unique_ptr<NxQList> list;  // the hits of a sequential loop
  // A filtering source that needs its entries completed, or a filtering
  // task, is read through a task filter: each entry is matched against
  // the whole condition while the result is read.
  std::unique_ptr<NxQPResultFilter> taskFilter;
  // An iterator that is not a set delivers its entries only while it is read, so they cannot be
  // completed by a loop beforehand.
  const bool filteringSource = source != nullptr && set == nullptr;
  if (rc >= 0 && !sequential && source != nullptr &&
      (HasFlag(NxQPE_FILTER) || (filteringSource && completion))) {
    if (lockOrWatch && filteringSource) {
      rc = ERR_NX_NOT_IMPL;  // locking while a filter reads is not offered
    } else {
      taskFilter.reset(new (std::nothrow) NxQPResultFilter(this, source));
      if (taskFilter == nullptr) rc = ERR_NX_MEMORY;
    }
  } else if (rc >= 0 && HasFlag(NxQPE_FILTER)) {
    (void)ClrFilter();  // nothing to filter: the task runs as a set
  }
  if (rc >= 0 && taskFilter != nullptr) {
    // The filter is the task's result; nothing is visited now.
  } else if (rc >= 0 && sequential) {
    // The unique_ptr owns the list until a result set has been built around it, so the error paths
    // before that point free it.
    list.reset(new (std::nothrow) NxQList(TypesOf(base), capacity));
    if (list == nullptr || list->GetContainer() == nullptr) {
      rc = ERR_NX_MEMORY;
    } else {
      NxQListResultContainer* container = list->GetContainer();
      // The container needs the sort description before the first entry arrives, because with
      // NxQL_CMP_SORT it orders on insertion.
      container->sortDescs = sortDescs;
      container->sortCount = sortCount;
      // Reference order goes before sort order. With refOrder 1 and two sort positions the list is
      // kept unique by reference, and SortResult sorts it afterwards. With refOrder 0 in a main
      // task the hits go in sorted, and SortResult can skip the sorting.
      if (refOrder != 0 || !IsMain()) {
        list->flags |= NxQList::kUnique;
        (void)container->NxQL_SetCompareFct(NxQL_CMP_REF);
      } else if (sortCount != 0) {
        (void)container->NxQL_SetCompareFct(NxQL_CMP_SORT);
      }
      visit = Visit::kSequential;
      if (level >= 2 && console != nullptr) {
        const NxString name = nx_qplan::ClassName(bucket, classId);
        *console << "QPTask-" << number << ": sequential loop on class "
                 << (name.StrGet() != nullptr ? name.StrGet() : "") << "\n";
      }
    }
  } else if (rc >= 0 && source != nullptr) {
    if (set == nullptr) {
      // A filtering source is its own result; locking while it reads is
      // not offered.
      if (lockOrWatch) rc = ERR_NX_NOT_IMPL;
    } else {
      // Three things call for a completion: BuildQResult needed its second try, the set counts
      // incomplete entries, or a main task has to sort and values are missing.
      if (set->GetNumIncomplete() != 0) completion = true;
      // The sorting orders by the values a compare of each object gives.
      if (IsMain() && sortCount != 0 && LacksSortValues(set, sortCount)) completion = true;
      // A complete set without lock or watch is not visited at all. A complete set with a lock
      // gives lockOnly true, and each entry is then locked without a compare.
      if (completion || lockOrWatch) {
        visit = Visit::kSet;
        lockOnly = !completion;
      }
    }
  }
  // RunVisit sets the progress total for a loop; without a loop it has to be done here. A count
  // below zero is passed on as 0.
  if (rc >= 0 && visit == Visit::kNone && progress != nullptr && bucket != nullptr) {
    const int n = bucket->GetNum(nullptr, nullptr, -2);
    (void)progress->SetTotalOfSection(n > 0 ? static_cast<u32>(n) : 0);
  }

  // ---- The loop.
  int saved = 0;
  u16 sourceOrdered = 0;
  if (rc >= 0 && visit != Visit::kNone) {
    rc = RunVisit(tr, progress, visit == Visit::kSequential, lockOnly, trueCondition, classes,
                  list.get(), set, nodeCondition, sortCount, sortDescs, saved, sourceOrdered);
  }
  // With the loop done, the partial node's result counts as fully verified, and the condition
  // combines its results a second time. Only a negative answer matters here: what the task
  // delivers is the list filled by the loop.
  if (partial != nullptr && rc >= 0) {
    partial->SetResultState(NxQSpec::kDoneAllVerified);
    NxQPNode* combined = nullptr;
    const int again = condition->BuildQResult(0, combined);
    if (again < 0) rc = again;
    if (level > 29 && console != nullptr) {
      *console << "2.combined results :\n";
      Print(*console, static_cast<u32>(level) << 8);
    }
  }

  // ---- The task's result and its delivery.
  NxQPResultSet* made = nullptr;
  NxQPResultIter* it = nullptr;
  NxQPResult* madeFilter = nullptr;
  if (taskFilter != nullptr && rc >= 0) {
    it = taskFilter->MakeResultIter();
    if (it == nullptr) {
      rc = ERR_NX_MEMORY;
    } else {
      // Released only after the iterator exists; until then a failure leaves the filter to the
      // unique_ptr.
      madeFilter = taskFilter.release();
    }
  } else if (list != nullptr && rc >= 0) {
    // From here the result set owns the list. If the allocation fails, the list has not been
    // released yet and is freed by its unique_ptr; if the iterator fails, deleting made takes the
    // list along.
    made = new (std::nothrow) NxQPResultSet(this, list.get(), 0);
    if (made == nullptr) {
      rc = ERR_NX_MEMORY;
    } else {
      (void)list.release();
      it = made->MakeResultIter();
      if (it == nullptr) {
        delete made;
        made = nullptr;
        rc = ERR_NX_MEMORY;
      }
    }
  } else if (source != nullptr && rc >= 0 && !HasFlag(NxQPE_FILTER)) {
    // This iterator belongs to the source node and is only borrowed, so it is not deleted below.
    it = source;
  }
  if (it != nullptr) {
    bool next = false;
    if (IsMain() && rc >= 0) {
      rc = SortResult(tr, progress, sortCount, refOrder, classId, resultList, it, sourceOrdered);
      // The iterator goes before the result it reads from. One of made and madeFilter is null
      // here, and deleting null does nothing.
      if (made != nullptr || madeFilter != nullptr) {
        // The task made them: they go with the sorting done.
        delete it;
        delete made;
        delete madeFilter;
      }
      next = true;
    } else {
      // A task that is not the main one keeps its result for others to read. The second argument
      // is 0 for objects created here and 1 for those that belong to the source node.
      if (made != nullptr || madeFilter != nullptr) {
        SetQueryResult(made != nullptr ? static_cast<NxQPResult*>(made) : madeFilter, 0);
        SetQueryResultIter(it, 0);
      } else {
        SetQueryResult(sourceNode != nullptr ? sourceNode->GetQueryResult() : nullptr, 1);
        SetQueryResultIter(it, 1);
      }
      // A filter has not been read yet, so its progress section is not finished; with a set, or
      // after the sorting, the next section can begin.
      next = it->cast2NxQPResultIterSet() != nullptr;
    }
    // A request to stop turns into ERR_NX_BREAK but does not hide an earlier error. A stopped
    // service, tested next, replaces whatever rc holds.
    if (next && progress != nullptr && progress->EnterNextSection() != 0 && rc >= 0) rc = ERR_NX_BREAK;
    if (NIXO_Service_hasStopped() != 0) rc = ERR_NX_BREAK;
  }
  return rc == 0 ? saved : rc;
}

// Visits either the objects of the extent through a cursor or the entries of the set. Each one is
// decided by a shortcut if possible, else by CompareObject, then locked or watched. Hits are added
// to list in the sequential case and marked verified in the set; misses leave the set. saved
// receives a warning that did not stop the loop, and sourceOrdered tells SortResult that the set's
// order no longer holds.
int NxQPTask::RunVisit(NxTransactionResource* tr, NxQProgress* progress, bool sequential,
                       bool lockOnly, bool trueCondition, NxDerivedList* classes, NxQList* list,
                       NxQPResultIterSet* set, NxQTElem* nodeCondition, u16 sortCount,
                       NxQSortValueDesc* sortDescs, int& saved, u16& sourceOrdered) {
  const int level = NxQueryTraceLevel();
  smp_io* console = level > 3 ? GetConsole() : nullptr;
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  NxTransactionResource* resource =
      tr != nullptr ? tr : (base != nullptr ? base->CurrentTransactionResource() : nullptr);
  auto* admin = base != nullptr ? dynamic_cast<NxLocalAdmin*>(base->GetAdmin()) : nullptr;
  NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
  const bool locks = Locks(lockSpec);
  const bool watches = Watches(watchSpec);
  short user = -3;
  if (base != nullptr) (void)base->GetCurrentUser(user);
  const NxTransaction* txn = resource != nullptr ? resource->GetOwner() : nullptr;
  if (txn == nullptr && base != nullptr) txn = base->CurrentTransaction();
  // The descriptors are built in any case, so neutral specifications stand in where no lock or
  // watch is wanted and a null or nil pointer is never dereferenced.
  const NxLockSpec noLock;
  const NxWatchSpec noWatch;
  NxLockDesc lockDesc(locks ? *lockSpec : noLock, txn, static_cast<u16>(user), nullptr);
  NxWatchDesc watchDesc(watches ? *watchSpec : noWatch, txn, NxRef());
  NxQList* setList = set != nullptr ? set->GetResultList() : nullptr;

  if (console != nullptr && !lockOnly) {
    *console << (sequential ? "perform sequential loop ...\n"
                 : IsMain() ? "perform final match loop ...\n"
                            : "perform completion loop for task ...\n");
  }
  const auto start = std::chrono::steady_clock::now();

  int rc = 0;
  NxPositionSpec* position = nullptr;
  NxBucketCru* cursor = nullptr;
  bool counted = false;  // a progress total was set: each object is a step
  if (sequential) {
    if (bucket == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    {
      MTXChecker guard("NxLocalBucket::Query CREATE CRU", NxMTX_SHARED, base);
      int err = 0;
      // position is kept apart from cursor so that the cleanup at the end also deletes a position
      // that turned out to be no bucket cursor.
      position = bucket->CreatePositionSpec(resource, &err, -2);
      cursor = position != nullptr ? position->cast2NxBucketCru() : nullptr;
      if (cursor == nullptr) rc = err < 0 ? err : ERR_NX_INTERNAL_ERROR;
    }
    if (rc >= 0 && progress != nullptr) {
      const int n = bucket->GetNum(resource, nullptr, -2);
      (void)progress->SetTotalOfSection(n > 0 ? static_cast<u32>(n) : 0);
      counted = true;
    }
  } else if (progress != nullptr) {
    (void)progress->SetTotalOfSection(set->GetNumFound());
    counted = true;
  }

  u32 visits = 0;
  u32 compares = 0;
  u32 hits = 0;
  u32 fails = 0;
  NxQListEntry buffer;
  NxThreadMgr* manager = base != nullptr ? base->GetThreadMgr() : nullptr;
  // Read once before the loop, so that the leaving and entering of the critical section stay
  // paired in every pass.
  const bool oneSection = manager != nullptr && manager->HasOneCS();
  bool first = true;
  bool done = false;
  while (rc >= 0 && !done) {
    // The single section is left before the guard is taken and entered again inside it; at the end
    // of the pass it is left before the guard goes. The guard is thus acquired and released
    // outside the section, and other threads get a turn between two objects.
    if (oneSection) (void)manager->EndCriticalSection(0, "QueryLOOP");
    {
      MTXCheckerT guard("NxLocalBucket::Query LOOP", NxMTX_SHARED, base, txn, resource);
      if (oneSection) (void)manager->BeginCriticalSection(0, "QueryLOOP");

      // The next object.
      NxQListEntry* entry = nullptr;
      int code = 0;
      if (sequential) {
        // Values of an object that did not become a hit are still in the buffer; those of a hit
        // went to the list and the pointer was cleared.
        buffer.FreeSortValues();
        NxRef ref;
        // The first call starts at the beginning of the extent with step 0, later ones go one on
        // from the current position.
        int step = bucket->SeekRd(cursor, first ? 0 : 1, first ? NxSTART : NxCURRENT, ref, nullptr,
                                  nullptr, 0, NxSORT_FORWARD);
        // Objects of a class that is neither the wanted one nor derived from it are passed over
        // within the same pass, so they do not appear in the statistics as visits.
        while (step >= 0 && classes != nullptr && ref.clid.classNumber != classId.classNumber &&
               classes->IsDerivedFrom(ref.clid, 1) == 0) {
          step = bucket->SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
        }
        if (step >= 0) {
          buffer.ref = ref;
          // The buffer is used again for each object; verified or evaluated marks of the previous
          // one must not carry over.
          buffer.flags = static_cast<u16>(buffer.flags & NxQListEntry::kCountMask);
          entry = &buffer;
        } else if (!EndOfWalk(step)) {
          code = step;
        }
      } else {
        int err = 0;
        entry = first ? set->GetFirst(progress, buffer, err, 1) : set->GetNext(buffer, err);
        code = err;
      }
      first = false;
      // A nonzero answer from the progress object ends the loop with that value as its result.
      if (counted && code == 0) {
        const int answer = progress->SetProgressOfCascade();
        if (answer != 0) code = answer;
      }
      if (entry == nullptr || code != 0) {
        rc = code;
        done = true;
      } else {
        // Deciding the entry.
        const NxRef ref = entry->ref;  // the entry may leave the set
        bool hit = false;
        bool compared = false;
        // Such an entry must not take one of the shortcuts below, even if an index has verified
        // it, because they would leave it without values to sort by. hit stays false, which leads
        // to the full compare.
        const bool wantsValues = IsMain() && sortCount != 0 && !trueCondition &&
                                 (entry->sortValues == nullptr || entry->SortValueCount() < sortCount);
        if (wantsValues) {
          // Only the object itself gives the values to sort by; a shadowed
          // node would keep its sort members from filling them.
          if (nodeCondition != nullptr) nodeCondition->Shadow(0);
        } else if (lockOnly) {
          hit = true;
        } else if (!sequential && !entry->IsVerified()) {
          if (nodeCondition != nullptr) nodeCondition->Shadow(0);
          // An entry no index has verified can be a hit without a compare only if the condition is
          // true for every object.
          hit = trueCondition;
        } else if (!sequential) {
          // Verified by its index: the rest of the condition may decide it
          // without the object.
          if (nodeCondition != nullptr) nodeCondition->Shadow(1);
          // If the node answered the whole condition, its verification settles the entry and no
          // rest remains.
          if (nodeCondition == condition || trueCondition) {
            hit = true;
          } else {
            // The empty arguments carry no object, so this compare can only use what is known
            // without one. Just a positive result is final: after false, a warning or an error,
            // the full compare below decides.
            NxQTXCmpArgs none;
            int warning = 0;
            hit = condition->Compare(&none, warning) != 0;
            if (warning == WRN_NX_FULL_COMPARE_NEEDED || warning < 0) {
              if (nodeCondition != nullptr && warning == WRN_NX_FULL_COMPARE_NEEDED) nodeCondition->Shadow(0);
              hit = false;
            }
          }
        } else {
          hit = trueCondition;
        }
        // With a true condition there is nothing to compare, and a hit needs no second look.
        if (!hit && !trueCondition) {
          // The full compare on the stored object.
          if (entry->sortValues == nullptr && sortCount != 0) {
            // The array must exist before the compare, which receives it through args.sortValues.
            // The count is written into the flags only when the allocation worked; without an
            // array the compare still decides the entry, but gives it no values.
            entry->sortValues = NxQSortValue::AllocArray(sortCount);
            if (entry->sortValues != nullptr) {
              entry->flags = static_cast<u16>((entry->flags & ~NxQListEntry::kCountMask) |
                                              (sortCount & NxQListEntry::kCountMask));
            }
          }
          // The set is ordered by sort values, yet this entry is not marked as evaluated, so its
          // place in the order cannot be relied on. From now on misses are unmarked rather than
          // deleted, and SortResult builds a new list.
          if (sourceOrdered == 0 && !sequential && (entry->flags & NxQListEntry::kEvaluated) == 0 &&
              setList != nullptr && setList->GetContainer() != nullptr &&
              setList->GetContainer()->NxQL_GetCompareFct() == NxQL_CMP_SORT) {
            sourceOrdered = 1;
          }
          NxQTBufCmpArgs args(base, entry->ref);
          args.sortDescs = sortDescs;
          args.sortValues = entry->sortValues;
          int err = 0;
          const int truth =
              objects != nullptr ? objects->CompareObject(resource, condition, &args,
                                                          locks ? lockSpec : nullptr,
                                                          watches ? watchSpec : nullptr, err, entry)
                                 : 0;
          if (objects == nullptr) err = ERR_NX_NOT_OPENED;
          ++compares;
          compared = true;
          // A negative err overrules a true result. A positive one does not, and is kept as a
          // warning further down.
          hit = truth != 0 && err >= 0;
          code = err;
        }
        if (hit && !compared && (locks || watches)) {
          NxBucket* at = nullptr;
          // Lock_Watch gets a copy, so ref still names the visited object whatever the call does
          // to its argument.
          NxRef locked = ref;
          watchDesc.target = ref;  // the watch is set on this object
          const int granted = admin != nullptr
                                  ? admin->Lock_Watch(resource, locked, locks ? &lockDesc : nullptr,
                                                      watches ? &watchDesc : nullptr, nullptr, 0, nullptr,
                                                      nullptr, at)
                                  : ERR_NX_NOT_OPENED;
          // The descriptor serves the next object too and must not keep a reference from this one.
          lockDesc.OriginObjectDesc() = nullptr;
          if (granted != 0) {
            // An object the lock cannot be had for drops out.
            hit = false;
            code = granted;
          }
        }
        // The object counts although a warning came with it; the warning goes to saved, the latest
        // one replacing an earlier one.
        if (hit && code > 0) {
          saved = code;
          code = 0;
        }
        if (hit && code >= 0) {
          ++hits;
          if (sequential) {
            code = list->Add(*entry);
            // The list holds the sort values now, so the buffer lets go of them without freeing;
            // otherwise the next pass would free them under the list. If Add fails, they stay in
            // the buffer and are freed there.
            if (code == 0) {
              entry->sortValues = nullptr;
              entry->flags = static_cast<u16>(entry->flags & ~NxQListEntry::kCountMask);
            }
          } else {
            entry->SetVerified(true);
          }
        } else {
          ++fails;
          if (!sequential) {
            if (sourceOrdered == 0) {
              // The entry must not be used after this, as it may be gone from the set; the code
              // below works with the copy in ref.
              const int removed = set->DeleteCurrent();
              if (removed != 0) code = removed;
            } else {
              // Left for the sorting to pass over: it takes verified
              // entries only.
              entry->flags = static_cast<u16>(entry->flags &
                                              ~(NxQListEntry::kVerified | NxQListEntry::kEvaluated));
            }
          }
        }
        if (code != 0) {
          NxRef dropped = ref;
          (void)NxLocalBucket::MapQueryErrorCodesToWarning(code, saved, &dropped);
          if (code > 0) {
            // Any other warning an object left: the object is out, the
            // query goes on.
            if (saved == 0) saved = code;
            code = 0;
          }
        }
        ++visits;
        if (code != 0) {
          rc = code;
          done = true;
        }
      }
      if (oneSection) (void)manager->EndCriticalSection(0, "QueryLOOP");
    }
    if (oneSection) (void)manager->BeginCriticalSection(0, "QueryLOOP");
  }
  // The last object's values have no later pass to free them.
  buffer.FreeSortValues();
  // The shadow is set per entry, so it is taken back before anyone else evaluates the condition.
  if (nodeCondition != nullptr) nodeCondition->Shadow(0);
  // Reaching the end of the entries is success for the caller.
  if (rc == -502) rc = 0;

  if (smp_io* out = level > 3 ? GetConsole() : nullptr) {
    *out << "Query statistic of QPTask-" << number << ": err = " << rc << "\n    compares    : " << compares
         << " of " << visits << "\n    num of hits : " << hits << "\n    num of fails: " << fails
         << "\n    completed in: ";
    PrintElapsed(*out, start);
    *out << "\n";
  }
  if (position != nullptr) {
    MTXChecker guard("NxLocalBucket::Query DELETE CRU", NxMTX_SHARED, base);
    (void)bucket->DeletePositionSpec(position);
  }
  return rc;
}

// Puts the references of a main task's result into target in sort order. If the result is not
// sorted already, it is sorted in place or moved entry by entry into a new list that orders on
// insertion; then the ordered result is read and appended. The caller keeps ownership of results,
// while a new list and its iterator are freed here.
int NxQPTask::SortResult(NxTransactionResource* tr, NxQProgress* progress, u16 sortCount,
                         u16 refOrder, NxClassId& /*classId*/, NxLList* target,
                         NxQPResultIter* results, u16 sourceOrdered) {
  if (target == nullptr || results == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int level = NxQueryTraceLevel();
  smp_io* console = level >= 20 ? GetConsole() : nullptr;
  smp_io* listing = level >= 90 ? console : nullptr;
  NxBase* base = bucket != nullptr ? bucket->GetDatabase() : nullptr;
  NxQPResultIterSet* set = results->cast2NxQPResultIterSet();
  NxQList* setList = set != nullptr ? set->GetResultList() : nullptr;
  // Stays in force until the function returns, including the early returns for lack of memory.
  SortLocks hold(base, tr, set != nullptr);

  int rc = 0;
  NxQListEntry buffer;
  if (set != nullptr) {
    // Only an empty target is prepared for the number of entries found; one that already holds
    // references is left alone and appended to.
    if (target->GetCount() == 0) (void)target->Init(target->GetElementSize(), set->GetNumFound());
    if (listing != nullptr) {
      u32 shown = 0;
      int err = 0;
      for (NxQListEntry* e = set->GetFirst(progress, buffer, err, 0); e != nullptr;
           e = set->GetNext(buffer, err)) {
        PrintEntry(*listing, shown++, e->ref);
        *listing << "\n";
      }
      if (shown > 1) *listing << "--- sorted :\n";
    }
  }

  NxQPResultSet* sorted = nullptr;
  NxQPResultIter* walk = results;
  // Sorting is skipped only for a set whose container already compares by sort values, with no
  // refOrder and an order the visit has left intact. A filter result has no list and is always
  // sorted if there are sort positions.
  const bool needed = sortCount != 0 && (setList == nullptr || sourceOrdered != 0 || refOrder != 0 ||
                                         setList->GetContainer() == nullptr ||
                                         setList->GetContainer()->NxQL_GetCompareFct() != NxQL_CMP_SORT);
  if (needed) {
    if (listing != nullptr) *listing << "sorting ...\n";
    // Only the list form sorts in place; a tree keeps the order its
    // entries were inserted in.
    const bool inPlace = SortByInsert() == 0 && setList != nullptr && sourceOrdered == 0 &&
                         dynamic_cast<NxQListLListContainer*>(setList->GetContainer()) != nullptr;
    // In-place sorting needs the setting 0, and sourceOrdered must be 0 because it would not drop
    // the unverified entries that the visit left in the set.
    if (inPlace) {
      NxQListResultContainer* container = setList->GetContainer();
      (void)container->NxQL_SetCompareFct(NxQL_CMP_SORT);
      rc = container->NxQL_Sort((setList->flags & NxQList::kUnique) != 0 ? 1 : 0);
    } else {
      NxQList* into = setList != nullptr ? new (std::nothrow) NxQList(*setList)
                                         : new (std::nothrow) NxQList(TypesOf(base), 0);
      if (into == nullptr || into->GetContainer() == nullptr) {
        delete into;
        return ERR_NX_MEMORY;
      }
      // A list made for a filter result starts without a sort description, so it comes from the
      // plan; it has to be there before the first insertion.
      if (setList == nullptr) {
        into->GetContainer()->sortDescs = plan != nullptr ? plan->GetSortDescs() : nullptr;
        into->GetContainer()->sortCount = sortCount;
      }
      (void)into->GetContainer()->NxQL_SetCompareFct(NxQL_CMP_SORT);
      const bool dropInvalid = plan != nullptr && plan->GetOrderByComplete() != 0;
      u32 index = 0;
      int err = 0;
      for (NxQListEntry* e = results->GetFirst(progress, buffer, err, 0); e != nullptr;
           e = results->GetNext(buffer, err), ++index) {
        // Stays -1 for an entry that is not taken over, so its sort values are freed below instead
        // of being handed on.
        int inserted = -1;
        if (dropInvalid && e->ref.IsInvalid()) {
          if (listing != nullptr) {
            PrintEntry(*listing, index, e->ref);
            *listing << "removed.\n";
          }
        } else if (e->IsVerified()) {
          inserted = into->GetContainer()->NxQL_Insert(*e, 13);
          if (inserted != 0) rc = inserted;
        }
        if (inserted == 0) {
          // The sorted list holds the values now.
          e->sortValues = nullptr;
          e->flags = static_cast<u16>(e->flags & ~NxQListEntry::kCountMask);
        } else {
          e->FreeSortValues();
        }
      }
      if (err != 0) rc = err;
      // Cleared only after the walk; by then the values passed to the new list are no longer
      // referenced by the old entries.
      if (setList != nullptr && setList->GetContainer() != nullptr) {
        (void)setList->GetContainer()->NxQL_Clear();
      }
      sorted = new (std::nothrow) NxQPResultSet(this, into, 0);
      walk = sorted != nullptr ? sorted->MakeResultIter() : nullptr;
      if (walk == nullptr) {
        delete sorted;
        // Once sorted exists it owns the new list, and deleting it is enough; only if it could not
        // be created must the list be deleted by itself.
        if (sorted == nullptr) delete into;
        return ERR_NX_MEMORY;
      }
    }
    if (console != nullptr) *console << "sorting done\n";
  }

  // The references, in order; an invalid one (the null reference a sort
  // through a reference member adds) never reaches the caller.
  if (rc >= 0) {
    u32 index = 0;
    int err = 0;
    for (NxQListEntry* e = walk->GetFirst(progress, buffer, err, 0); e != nullptr && rc >= 0;
         e = walk->GetNext(buffer, err), ++index) {
      // The index still advances, so the numbers in the listing show a gap where a reference was
      // left out.
      if (e->ref.IsInvalid()) continue;
      // Inserting at the current count appends, which keeps the order of the walk. The delivery is
      // reported only after the insertion has worked.
      rc = target->Insert(target->GetCount(), &e->ref);
      if (rc >= 0) NxQPRunNotify(NxQPRunEvent::kHitDelivered, e->ref);
      if (listing != nullptr) {
        PrintEntry(*listing, index, e->ref);
        *listing << "\n";
      }
    }
    if (rc >= 0) rc = err;
  }
  // Without a new list, walk is the caller's iterator and must not be deleted. Otherwise the
  // iterator goes before the set it reads.
  if (sorted != nullptr) {
    delete walk;
    delete sorted;
  }
  if (rc == -502) rc = 0;
  buffer.FreeSortValues();
  return rc;
}
