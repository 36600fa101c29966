// Queries on a bucket: the run over the class's extent (Query) or over a
// list of references (SubQuery). The tree is built and optimised under the
// root's tree-building section; the scan then takes the base's reader lock
// once per object so that writers can run between objects.
#include <chrono>
#include <memory>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxposition.h"
#include "inc/nxqlist.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxquery.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxidxprogress.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/query/qtree_walk.h"

namespace {

// Upper bound on how many entries the runs reserve up front, so a huge estimate or input list
// cannot ask for a huge allocation; a list may still grow past it.
constexpr u32 kMaxPresize = 10000;

// Turns the optimizer's estimate into a list size. The negated test also sends NaN to 0, and the
// cap is checked before the cast because converting a float beyond the range of u32 is undefined.
// For example 37.9 gives 37, while 25000 gives 10000.
u32 Presize(float estimate) {
  if (!(estimate > 0)) return 0;
  return estimate >= static_cast<float>(kMaxPresize) ? kMaxPresize : static_cast<u32>(estimate);
}

// Both tests return false for a null root, so a caller that must not run without a tree has to
// check for null separately, as Query and SubQuery do.
bool IsFalse(NxQTElem* root) { return root != nullptr && root->cast2NxFalseElem() != nullptr; }
bool IsTrue(NxQTElem* root) { return root != nullptr && root->cast2NxTrueElem() != nullptr; }

// The trace level is passed to Print above the low eight bits of its argument. A null root, or one
// that prints no text, still yields the title and an empty line.
void PrintTree(smp_io& out, const char* title, NxQTElem* root, int level) {
  NxString text;
  if (root != nullptr) root->Print(text, static_cast<u32>(level) << 8);
  out << title << "\n" << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
}

// With H 1, L 5, B 2, class 40 and version 3 this prints (1-5#2,40v3).
void PrintRef(smp_io& out, const NxRef& ref) {
  out << "(" << ref.oid.H << "-" << ref.oid.L << "#" << ref.oid.B << "," << ref.clid.classNumber << "v"
      << ref.clid.version << ")";
}

// Leaves a single critical section while the reader lock is waited for,
// so that the two are never taken in the opposite order, and takes the
// reader lock for one object.
class ObjectLock {
 public:
  // The database may be null: manager_ is then null, oneSection_ stays false and the critical
  // section is left alone. Whether one section is in use is read once and kept, so that the
  // destructor pairs its calls in the same way as the constructor even if the setting were to
  // change meanwhile.
  ObjectLock(const char* scope, const char* section, NxBase* base, NxTransactionResource* resource)
      : manager_(base != nullptr ? base->GetThreadMgr() : nullptr),
        section_(section),
        oneSection_(manager_ != nullptr && manager_->HasOneCS()) {
    // The section must be given up before the lock is requested and is entered again only once the
    // lock is held. Waiting for the lock inside the section could block a thread that holds the
    // lock and needs the section.
    if (oneSection_) (void)manager_->EndCriticalSection(0, section_);
    guard_ = std::make_unique<MTXCheckerT>(scope, NxMTX_SHARED, base,
                                           resource != nullptr ? resource->GetOwner() : nullptr, resource);
    if (oneSection_) (void)manager_->BeginCriticalSection(0, section_);
  }
  // Mirrors the constructor. The guard is reset by hand between the two section calls, because
  // left to member destruction it would be released only after the section had been entered again.
  ~ObjectLock() {
    if (oneSection_) (void)manager_->EndCriticalSection(0, section_);
    guard_.reset();
    if (oneSection_) (void)manager_->BeginCriticalSection(0, section_);
  }
  // A copy would run the leave and enter calls of the section a second time for one lock.
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  NxThreadMgr* manager_;
  const char* section_;
  bool oneSection_;
  std::unique_ptr<MTXCheckerT> guard_;
};

// A list that keeps its entries in the order of the plan's sort members.
NxQList* NewSortingList(NxBase* base, NxQPlan& plan, u32 capacity) {
  NxTypeMgr* types = base != nullptr ? base->GetTypeMgr() : nullptr;
  // Both the list and its container can fail to be allocated. Either case returns null, which the
  // callers turn into ERR_NX_MEMORY; deleting a null list is harmless.
  auto* list = new (std::nothrow) NxQList(types, capacity);
  if (list == nullptr || list->GetContainer() == nullptr) {
    delete list;
    return nullptr;
  }
  NxQListResultContainer* container = list->GetContainer();
  // The descriptors and the count come from the plan, so the plan must have its tree and sort
  // count set before this is called. The compare function is set while the list is still empty, so
  // that entries are placed in order as they are added.
  container->sortDescs = plan.GetSortDescs();
  container->sortCount = plan.GetSortCount();
  container->activeSortCount = plan.GetSortCount();
  (void)container->NxQL_SetCompareFct(NxQL_CMP_SORT);
  return list;
}

// One candidate's sort values, handed to the collecting list with its entry.
struct Candidate {
  // A count of 0 means a query without sorting: no array is allocated, values stays null, and the
  // other methods have nothing to do.
  explicit Candidate(u16 count) : count_(count) { Renew(); }
  ~Candidate() { Release(); }
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  // Overwrites the pointer without freeing it, so it may only run when the old array has been
  // released or now belongs to a list.
  void Renew() { values = count_ != 0 ? NxQSortValue::AllocArray(count_) : nullptr; }
  void Release() {
    NxQSortValue::FreeArray(values);
    values = nullptr;
  }
  // The values a compare left for an object that was not kept.
  void Clear() {
    // The array itself is kept for the next object, so values are allocated anew only after an
    // entry has been kept. The null test covers both a query without sorting and an allocation
    // that gave nothing.
    for (u16 i = 0; values != nullptr && i < count_; ++i) values[i].Clear();
  }
  // Entry of the reference; the list takes the values when it keeps it.
  int AddTo(NxQList* list, const NxRef& ref) {
    NxQListEntry e;
    e.ref = ref;
    e.sortValues = values;
    // The number of sort values travels in the masked bits of the entry's flags, next to the
    // pointer to the array.
    e.flags = static_cast<u16>(count_ & NxQListEntry::kCountMask);
    e.SetVerified(true);
    const int rc = list->Add(e);
    // Only a return of 0 means the list has taken the array, and a fresh one is then needed for
    // the next object. With any other code the array is still owned here and is reused, or freed
    // by the destructor.
    if (rc == 0) Renew();
    return rc;
  }
  NxQSortValue* values = nullptr;

 private:
  u16 count_;
};

// Compares one stored object with the tree, filling the candidate's sort
// values; the comparison's codes in status.
bool CompareStored(NxBase* base, NxTransactionResource* resource, NxQTElem* root, NxQPlan& plan,
                   NxQSortValue* values, const NxRef& ref, NxLockSpec* lock, NxWatchSpec* watch, int& status) {
  NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
  if (objects == nullptr) {
    // Without an object manager nothing can be compared. The negative status, not the false
    // result, is what tells the caller to stop instead of treating the object as a mismatch.
    status = ERR_NX_NOT_OPENED;
    return false;
  }
  NxQTBufCmpArgs args(base, ref);
  args.sortDescs = plan.GetSortDescs();
  // The comparison writes the sort values straight into the candidate's array, so AddTo can hand
  // them over without reading the object a second time.
  args.sortValues = values;
  return objects->CompareObject(resource, root, &args, lock, watch, status, nullptr) != 0;
}

}  // namespace

// ---- Query -----------------------------------------------------------------------

int NxLocalBucket::BuildDerivedList(const NxClassId& cls, const NxClassId& target, NxClassId& runCls,
                                    NxMetaPersClass*& desc, NxDerivedList& derived, u16& filter) {
  // Decides which class the run covers and whether each object's class has to be checked. On
  // return, derived holds the subclasses of runCls, and desc is the class whose tree and bucket
  // are used. The caller must hold the reader lock; both callers take it first.
  filter = 0;
  runCls = cls;
  int rc = NxQBuildDerivedListOf(database_, cls, derived, desc);
  if (rc < 0) return rc;
  // The run stays on cls, with filter 0, when the target is the same class or is not derived from
  // it. If cls is 10 and target is 12, a subclass of 10, the code below sets filter to 1 and
  // runCls to 12.
  if (target.classNumber == cls.classNumber || derived.IsDerivedFrom(target, 1) == 0) return 0;
  // The result class narrows the run to itself and its subclasses.
  NxMetaPersClass* sub = nullptr;
  // The same list object is filled again, now for the target, because the scans use it to test
  // whether an object's class lies below runCls.
  rc = NxQBuildDerivedListOf(database_, target, derived, sub);
  if (rc < 0) return rc;
  filter = 1;
  runCls = target;
  // A target class marked NxNOALLSET does not replace the descriptor. The run then goes over the
  // extent of cls, and the filter picks out the target's objects.
  if ((sub->GetClassAttr() & NxNOALLSET) == 0) desc = sub;
  return 0;
}

// The query's tree with its sort count under the tree-building section the
// caller holds; 0 or the warning of sort members left to merge, else the
// build's error with nothing left.
static int BuildTreeOf(NxBase* base, NxQuery* query, NxMetaPersClass* desc, u16& sortCount, NxQTElem*& root) {
  NxQTree* built = nullptr;
  const int rc = query->BuildQTree(base, desc, sortCount, built);
  // The element pointer is taken before the code is checked, because a failed build may still have
  // left a partial tree that has to be deleted.
  root = built != nullptr ? built->cast2NxQTElem() : nullptr;
  if (rc != 0 && rc != WRN_NX_ADD_SYNTAX_CHECK_NEEDED) {
    NxQTreeBuilder::DeleteTree(root);
    root = nullptr;
    return rc;
  }
  const int level = NxQueryTraceLevel();
  if (level > 1) {
    if (smp_io* out = GetConsole()) PrintTree(*out, "QueryTree :", root, level);
  }
  return rc;
}

// Holds the tree-building section for the whole of BuildPlan, so that building, merging of sorts
// and optimising happen as one step. No index is prescribed and sorting is allowed.
int NxLocalBucket::BuildQueryTree(NxQuery* query, NxMetaPersClass* desc, NxClassId runCls,
                                  NxLocalBucket* runBucket, NxQPlan*& plan) {
  plan = nullptr;
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  CSChecker section("NxLocalBucket::Query INIT", NxCS_BUILD_QTREE, NxRoot::ThreadMgr());
  return BuildPlan(query, desc, runCls, runBucket, nullptr, true, plan);
}

// Takes no section itself; the caller must already hold the tree-building one. Returns 0 with a
// plan the caller must delete, or a nonzero code with plan left null. Warnings from the build and
// from the optimizer do not reach the caller, so any nonzero result can be treated as a failure.
int NxLocalBucket::BuildPlan(NxQuery* query, NxMetaPersClass* desc, NxClassId runCls, NxLocalBucket* runBucket,
                             NxIndexSpec* prescribed, bool sortsAllowed, NxQPlan*& plan) {
  plan = nullptr;
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int level = NxQueryTraceLevel();
  u16 sortCount = 0;
  NxQTElem* root = nullptr;
  const int rc = BuildTreeOf(database_, query, desc, sortCount, root);
  if (rc != 0 && rc != WRN_NX_ADD_SYNTAX_CHECK_NEEDED) return rc;
  // A caller that cannot deliver sorted results passes false and gets an error here instead of an
  // unsorted answer.
  if (sortCount != 0 && !sortsAllowed) {
    NxQTreeBuilder::DeleteTree(root);
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxQTreeOptimizer optimizer(database_, database_ != nullptr ? database_->GetTypeMgr() : nullptr, prescribed);
  if (rc == WRN_NX_ADD_SYNTAX_CHECK_NEEDED) {
    // The build has left sort members unmerged. They must be merged before the plan is made, since
    // this changes the sort count that is stored in it.
    const int merged = optimizer.MergeSorts(root, sortCount);
    if (merged < 0) {
      NxQTreeBuilder::DeleteTree(root);
      return merged;
    }
  }
  auto* made = new (std::nothrow) NxQPlan(runCls, runBucket);
  if (made == nullptr) {
    NxQTreeBuilder::DeleteTree(root);
    return ERR_NX_MEMORY;
  }
  // From here the tree belongs to the plan, so the failure path below deletes only the plan;
  // deleting the tree as well would free it twice.
  made->SetQTree(root);
  made->SetSortCount(sortCount);
  const int optimized = optimizer.Run_UseIndex(*made);
  if (optimized < 0) {
    delete made;
    return optimized;
  }
  // Done after optimising, on the tree the plan now holds. The trace below also reads the tree
  // back from the plan and not from the local pointer, as the optimizer works on the plan.
  made->MarkSortSubTrees();
  if (level >= 1) {
    if (smp_io* out = GetConsole()) PrintTree(*out, "optimized Tree :", made->GetQTree(), level);
  }
  plan = made;
  return 0;
}

// Runs in three stages: class, bucket and plan are settled under one reader lock; that lock is
// released; then either the sequential or the indexed run fills the result list. A negative return
// is an error and a positive one a warning, in which case the list still holds the matches.
int NxLocalBucket::Query(NxBucketCru*, const NxClassId& cls, NxQuery* query, const NxClassId& target,
                         const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) {
  if (query == nullptr || out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = Resource(nullptr);
  NxQPlan* plan = nullptr;
  NxClassId runCls = cls;
  NxDerivedList derived;
  u16 filter = 0;
  NxLocalBucket* runBucket = this;
  int level = 0;
  auto start = std::chrono::steady_clock::now();
  {
    MTXCheckerT guard("NxLocalBucket::Query INIT", NxMTX_SHARED, database_,
                      resource != nullptr ? resource->GetOwner() : nullptr, resource);
    level = NxQueryTraceLevel();
    NxMetaPersClass* desc = nullptr;
    int rc = BuildDerivedList(cls, target, runCls, desc, derived, filter);
    if (rc < 0) return rc;
    // Narrowing to a subclass can lead to a class kept in another bucket, and the plan must be
    // made for that bucket. One that is not an NxLocalBucket cannot run the private scan methods,
    // hence ERR_NX_ILLEGAL_USE.
    if (desc->GetDescId().classNumber != ClassNumber()) {
      NxMgr* objects = database_ != nullptr ? database_->GetNxMgr() : nullptr;
      NxBucket* found = nullptr;
      rc = objects != nullptr ? objects->GetBucket(desc->GetDescId(), found, 1) : ERR_NX_NOT_OPENED;
      if (rc < 0) return rc;
      runBucket = dynamic_cast<NxLocalBucket*>(found);
      if (runBucket == nullptr) return ERR_NX_ILLEGAL_USE;
    }
    rc = BuildQueryTree(query, desc, runCls, runBucket, plan);
    if (rc != 0) {
      delete plan;
      return rc;
    }
    // Clears what is left of an earlier break request, which would otherwise end the new run at
    // its first progress call.
    if (NxExcept* except = database_->GetExcept()) except->ResetPending(0);
  }
  // Frees the plan, and the tree with it, when Query returns. The runs below only borrow it by
  // reference.
  std::unique_ptr<NxQPlan> owned(plan);
  smp_io* console = level > 0 ? GetConsole() : nullptr;
  if (level > 1 && console != nullptr) plan->Print(*console, static_cast<u32>(level) << 8);

  // Only a tree that can match nothing is not run: the root's optimizer
  // value is an estimate, not a count.
  NxQTElem* root = plan->GetQTree();
  int rc = 0;
  if (root != nullptr && !IsFalse(root)) {
    // The runs take a null scope to mean that no object's class needs checking.
    NxDerivedList* scope = filter != 0 ? &derived : nullptr;
    auto* lockSpec = const_cast<NxLockSpec*>(lock);
    auto* watchSpec = const_cast<NxWatchSpec*>(watch);
    const u16 tasks = plan->GetNumValidTasks();
    NxQPTask* main = plan->GetMainTask();
    // Without tasks, or with a single one that has no valid nodes, there is no index to work from
    // and every object of the extent has to be visited.
    if (tasks == 0 || (tasks == 1 && (main == nullptr || !main->HasValidNodes()))) {
      NxMetaPersClass* runDesc = runBucket->LinkedClass();
      // The run class's bucket is scanned only if its class keeps an extent. With NxNOALLSET set,
      // or no class linked, this bucket is scanned instead and the scope filter does the
      // narrowing.
      NxLocalBucket* scanner =
          runDesc != nullptr && (runDesc->GetClassAttr() & NxNOALLSET) == 0 ? runBucket : this;
      u16 loops = 0;
      rc = scanner->SequentialQuery(runCls, *plan, lockSpec, watchSpec, scope, out, loops);
    } else {
      i16 sections = 0;
      rc = runBucket->IndexedQuery(runCls, *plan, lockSpec, watchSpec, scope, out, sections);
    }
  }
  if (console != nullptr) {
    if (level > 3) plan->Print(*console, static_cast<u32>(level) << 8);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    *console << "Query found " << out->GetCount() << " results in " << ms / 1000 << "." << ms % 1000 << "s";
    if (rc < 0) *console << ", err=" << rc;
    *console << "\n";
  }
  return rc;
}

// ---- The scan --------------------------------------------------------------------

int NxLocalBucket::ActionPending(u32 total, u32& counter, i16& lastPercent, i16& percent) {
  // Reports progress and looks for a break. The scan covers the first half of the range: with 200
  // objects, the one visited after 150 others gives 150 * 100 / 200 / 2 = 37. The product is
  // formed in 64 bits so that a large extent cannot overflow it.
  const u32 visited = counter++;
  // An extent whose count reads 0 (or fewer than are found) gives no
  // percentage past its half until the end.
  if (total == 0) return NIXO_Service_hasStopped() != 0 ? ERR_NX_BREAK : 0;
  u64 p = static_cast<u64>(visited) * 100 / total / 2;
  if (p > 50) p = 50;
  percent = static_cast<i16>(p);
  int rc = 0;
  // The handler is called only when the whole number changes, so at most 51 times in a scan,
  // whereas the service stop is checked for each object.
  if (percent != lastPercent) {
    lastPercent = percent;
    NxExcept* except = database_ != nullptr ? database_->GetExcept() : nullptr;
    if (except != nullptr && except->ActionPending(percent) != 0) rc = ERR_NX_BREAK;
  }
  if (NIXO_Service_hasStopped() != 0) rc = ERR_NX_BREAK;
  return rc;
}

// Visits the extent with a cursor. Without sorting, matches go straight into result; with sorting,
// they are gathered in an ordered list and copied at the end. The cursor's return code drives the
// loop, and reaching the end shows up as a negative code that is turned into 0 afterwards.
int NxLocalBucket::SequentialQuery(NxClassId& runCls, NxQPlan& plan, NxLockSpec* lock, NxWatchSpec* watch,
                                   NxDerivedList* filter, NxLList* result, u16& loops) {
  ++loops;
  NxTransactionResource* resource = Resource(nullptr);
  const int level = NxQueryTraceLevel();
  smp_io* console = level > 1 ? GetConsole() : nullptr;
  smp_io* detail = level > 49 ? console : nullptr;
  // A negative count is an error code and is treated like an unknown total: the scan still runs,
  // only without a percentage.
  const int counted = GetNum(resource, nullptr, -2);
  const u32 total = counted > 0 ? static_cast<u32>(counted) : 0;
  if (console != nullptr) *console << "Query does full sequential loop\n";

  NxQTElem* root = plan.GetQTree();
  const u16 sortCount = plan.GetSortCount();
  const u32 estimate = Presize(root->GetOptVal());
  std::unique_ptr<NxQList> collected;
  if (sortCount != 0) {
    collected.reset(NewSortingList(database_, plan, estimate));
    // Only an empty result list is presized; one that already holds references is appended to as
    // it stands.
    if (collected == nullptr) return ERR_NX_MEMORY;
  } else if (result->GetCount() == 0 && estimate != 0) {
    (void)result->Init(result->GetElementSize(), estimate);
  }

  int rc = 0;
  NxPositionSpec* position = nullptr;
  NxBucketCru* cursor = nullptr;
  NxRef ref;
  {
    MTXCheckerT guard("NxLocalBucket::Query CREATE CRU", NxMTX_SHARED, database_,
                      resource != nullptr ? resource->GetOwner() : nullptr, resource);
    int err = 0;
    position = CreatePositionSpec(resource, &err, -2);
    cursor = position != nullptr ? position->cast2NxBucketCru() : nullptr;
    // The first seek already delivers the first reference, so the loop compares before it moves
    // on. An empty extent yields a negative code here and the loop is never entered.
    rc = cursor == nullptr ? (err < 0 ? err : ERR_NX_INTERNAL_ERROR)
                           : SeekRd(cursor, 0, NxSTART, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
  }
  // A tree reduced to the true element accepts every object in scope without a comparison.
  const bool matchAll = IsTrue(root);
  int warning = 0;
  u32 counter = 0;
  i16 lastPercent = -1;
  i16 percent = 0;
  Candidate candidate(sortCount);
  while (rc >= 0) {
    // Lives for one pass of the loop and so also covers the step to the next object at the bottom.
    // Writers get their turn between two passes.
    ObjectLock hold("NxLocalBucket::SequentialQuery LOOP", "Sequential Query", database_, resource);
    rc = ActionPending(total, counter, lastPercent, percent);
    if (rc < 0) break;
    if (detail != nullptr) {
      *detail << "Compare : ";
      PrintRef(*detail, ref);
      *detail << "\n";
    }
    // An object of the run class itself passes without a lookup in the derived list; others must
    // be found there.
    if (filter != nullptr && ref.clid.classNumber != runCls.classNumber && filter->IsDerivedFrom(ref.clid, 1) == 0) {
      if (detail != nullptr) *detail << "is out of scope\n";
    } else {
      int status = 0;
      bool match = matchAll;
      if (!matchAll) {
        match = CompareStored(database_, resource, root, plan, candidate.values, ref, lock, watch, status);
      }
      if (match && status >= 0) {
        if (detail != nullptr) *detail << "matched, err=" << status << "\n";
        // The comparison's warning is saved first, because status is reused for the result of
        // adding the reference.
        if (status > 0) warning = status;
        status = 0;
        status = collected != nullptr ? candidate.AddTo(collected.get(), ref)
                                      : result->Insert(result->GetCount(), &ref);
      } else if (detail != nullptr) {
        *detail << "NOT matched, err=" << status << "\n";
      }
      // Needed after a match too: the sort values of a match the list did not take would otherwise
      // remain for the next object.
      candidate.Clear();
      // Some error codes are first mapped to warnings. What is still negative after that ends the
      // scan; the cursor is nevertheless released below.
      if (status != 0) {
        (void)MapQueryErrorCodesToWarning(status, warning, &ref);
        // Any other warning (a locked or foreign object the comparison
        // dropped) leaves the object out and the scan goes on.
        if (status > 0) {
          if (warning == 0) warning = status;
          status = 0;
        }
        if (status < 0) {
          rc = status;
          break;
        }
      }
    }
    rc = SeekRd(cursor, 1, NxCURRENT, ref, nullptr, nullptr, 0, NxSORT_FORWARD);
  }
  // These codes mean the cursor ran off the end, which is the normal way out of the loop. Any
  // other negative code stays an error.
  if (rc == ERR_NX_RANGE || rc == -502 || rc == ERR_NX_KEY_NOT_FOUND) rc = 0;
  // The cursor is released under the reader lock, as it was created, and on every way out of the
  // loop, including a break and an error.
  if (position != nullptr) {
    MTXCheckerT guard("NxLocalBucket::Query DELETE CRU", NxMTX_SHARED, database_,
                      resource != nullptr ? resource->GetOwner() : nullptr, resource);
    (void)DeletePositionSpec(position);
  }
  // After a break or an error the ordered list is dropped, so a sorted query then delivers
  // nothing, while an unsorted one leaves the matches found so far in result.
  if (rc == 0 && collected != nullptr) rc = SortResult(sortCount, 0, runCls, result, collected.get());
  return rc != 0 ? rc : warning;
}

// Copies the collected references to the result in sort order. NewSortingList has already set the
// NxQL_CMP_SORT compare, so the call from the scan, with force 0, skips the sorting below and only
// copies.
int NxLocalBucket::SortResult(u16 sortCount, u16 force, NxClassId&, NxLList* result, NxQList* collected) {
  NxTransactionResource* resource = Resource(nullptr);
  MTXCheckerT guard("NxLocalBucket::Query SORT", NxMTX_SHARED, database_,
                    resource != nullptr ? resource->GetOwner() : nullptr, resource);
  const int level = NxQueryTraceLevel();
  smp_io* listing = level > 89 ? GetConsole() : nullptr;
  if (result->GetCount() == 0) (void)result->Init(result->GetElementSize(), collected->GetNum());
  auto print = [&](NxQList* list) {
    std::unique_ptr<NxQListResultIterator> it(list->GetIterator());
    u32 index = 0;
    int err = 0;
    for (int r = it != nullptr ? it->First() : ERR_NX_RANGE; r == 0; r = it->Next()) {
      const NxQListEntry* e = it->GetElement(err);
      if (e != nullptr) *listing << "[" << index++ << "] " << e->ref.oid.L << "#" << e->ref.oid.B << "\n";
    }
    return index;
  };
  if (listing != nullptr && print(collected) > 1) *listing << "--- sorted :\n";

  NxQList* ordered = collected;
  std::unique_ptr<NxQList> sorted;
  if (sortCount != 0 &&
      (force != 0 || collected->GetContainer() == nullptr ||
       collected->GetContainer()->NxQL_GetCompareFct() != NxQL_CMP_SORT)) {
    if (listing != nullptr) *listing << "sorting ...\n";
    sorted.reset(new (std::nothrow) NxQList(*collected));
    if (sorted == nullptr || sorted->GetContainer() == nullptr) return ERR_NX_MEMORY;
    (void)sorted->GetContainer()->NxQL_SetCompareFct(NxQL_CMP_SORT);
    std::unique_ptr<NxQListResultIterator> it(collected->GetIterator());
    int err = 0;
    for (int r = it != nullptr ? it->First() : ERR_NX_RANGE; r == 0; r = it->Next()) {
      NxQListEntry* e = it->GetElement(err);
      if (e == nullptr) continue;
      if (sorted->GetContainer()->NxQL_Insert(*e, 13) == 0) {
        // The entry in the new list now holds the sort values. Pointer and count are wiped in the
        // old entry so that clearing the old list does not free them too.
        e->sortValues = nullptr;
        e->flags = static_cast<u16>(e->flags & ~NxQListEntry::kCountMask);
      }
    }
    (void)collected->GetContainer()->NxQL_Clear();
    ordered = sorted.get();
    if (level >= 90) *listing << "sorting done\n";
  }
  int rc = 0;
  std::unique_ptr<NxQListResultIterator> it(ordered->GetIterator());
  if (it == nullptr) return ERR_NX_MEMORY;
  int err = 0;
  u32 index = 0;
  for (int r = it->First(); r == 0 && rc >= 0; r = it->Next()) {
    const NxQListEntry* e = it->GetElement(err);
    // In a sorted query, an entry without sort values has no defined place in the order and is
    // left out.
    if (e == nullptr || (sortCount != 0 && e->sortValues == nullptr)) continue;
    rc = result->Insert(result->GetCount(), &e->ref);
    if (listing != nullptr) *listing << "[" << index++ << "] " << e->ref.oid.L << "#" << e->ref.oid.B << "\n";
  }
  return rc == -502 ? 0 : rc;
}

// ---- The indexed run -------------------------------------------------------------

int NxLocalBucket::IndexedQuery(NxClassId&, NxQPlan& plan, NxLockSpec* lock, NxWatchSpec* watch,
                                NxDerivedList* filter, NxLList* result, i16& sections) {
  // Lets the plan's tasks find the matches through indexes. CalcTotal supplies the amount of work
  // and the number of progress sections; a total of 0 means there is nothing to visit, and the
  // result stays as it is.
  u32 total = 0;
  u16 refOrder = 0;
  int rc = plan.CalcTotal(total, sections, refOrder);
  if (rc < 0) return rc;
  if (total == 0) return 0;
  // Reserves extra progress sections beyond those of the plan: 4 become 5, and 18 become 18 * 10 /
  // 9 + 1 = 21. Small counts get a flat one, larger ones about a tenth of the whole.
  sections = sections <= 9 ? static_cast<i16>(sections + 1) : static_cast<i16>(sections * 10 / 9 + 1);
  NxIdxProgress progress(database_ != nullptr ? database_->GetExcept() : nullptr, sections);
  NxTransactionResource* resource = Resource(nullptr);
  if (NxQPTask* main = plan.GetMainTask()) {
    // The main task must know the lock, the watch and the result list before Execute, which
    // receives none of them.
    main->SetDelivery(lock, watch, result);
    if (main->GetInterrest() >= NxQPE_IN_USE) rc = main->Execute(resource, &progress, total, filter, refOrder, 0);
  } else {
    for (NxQPTask* task = plan.GetFirst(0); task != nullptr && rc >= 0; task = task->GetNext(0)) {
      // Without a single main task the list is worked through in order until one fails. Disabled
      // tasks are passed over, and the class filter goes only to tasks flagged as main.
      if (task->GetInterrest() <= NxQPE_DISABLED) continue;
      rc = task->Execute(resource, &progress, total, task->HasFlag(NxQPE_MAIN_TASK) ? filter : nullptr,
                         refOrder, 0);
    }
  }
  if (NxQueryTraceLevel() >= 20) {
    if (smp_io* out = GetConsole()) *out << "QPlan done, err = " << rc << "\n";
  }
  return rc;
}

// ---- The run over a list of references -------------------------------------------

int NxLocalBucket::SubQuery(NxLList* in, const NxClassId& cls, NxQuery* query, const NxClassId& target,
                            const NxLockSpec* lock, const NxWatchSpec* watch, NxLList* out) {
  // Tests the given references one by one instead of walking the extent. The input list is only
  // read; matches are appended to out, in input order or, with sort members, in sort order.
  if (in == nullptr || query == nullptr || out == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = Resource(nullptr);
  NxClassId runCls = cls;
  NxDerivedList derived;
  u16 filter = 0;
  NxMetaPersClass* desc = nullptr;
  {
    MTXCheckerT guard("NxLocalBucket::SubQuery INIT", NxMTX_SHARED, database_,
                      resource != nullptr ? resource->GetOwner() : nullptr, resource);
    const int rc = BuildDerivedList(cls, target, runCls, desc, derived, filter);
    if (rc < 0) return rc;
  }
  const int level = NxQueryTraceLevel();
  u16 sortCount = 0;
  NxQTElem* root = nullptr;
  {
    CSChecker section("NxLocalBucket::SubQuery INIT", NxCS_BUILD_QTREE, NxRoot::ThreadMgr());
    int rc = BuildTreeOf(database_, query, desc, sortCount, root);
    if (rc != 0 && rc != WRN_NX_ADD_SYNTAX_CHECK_NEEDED) return rc;
    NxQTreeOptimizer optimizer(database_, database_ != nullptr ? database_->GetTypeMgr() : nullptr, nullptr);
    if (rc == WRN_NX_ADD_SYNTAX_CHECK_NEEDED) rc = optimizer.MergeSorts(root, sortCount);
    // The no-index optimisation is used because the candidates are already given. Until the plan
    // below takes the tree over, each error path has to delete it here.
    if (rc >= 0) rc = optimizer.Run_NoIndex(root);
    if (rc < 0) {
      NxQTreeBuilder::DeleteTree(root);
      return rc;
    }
    (void)NxQTreeBuilder::MarkSortSubTrees(root);
    if (level >= 1) {
      if (smp_io* console = GetConsole()) PrintTree(*console, "optimized Tree :", root, level);
    }
  }
  // The plan owns the tree and the sort descriptors from here on.
  NxQPlan plan(runCls, this);
  // The tree goes in before the sort count, and both before NewSortingList reads the descriptors
  // from the plan. As the plan is declared ahead of the collecting list, it is also destroyed
  // after it.
  plan.SetQTree(root);
  plan.SetSortCount(sortCount);

  std::unique_ptr<NxQList> collected;
  if (sortCount != 0) {
    collected.reset(NewSortingList(database_, plan, 0));
    if (collected == nullptr) return ERR_NX_MEMORY;
  } else if (out->GetCount() == 0) {
    // The input's size bounds the number of matches, so it serves as the estimate, capped at
    // kMaxPresize: 25000 references reserve 10000 places.
    const u32 n = in->GetCount() < kMaxPresize ? in->GetCount() : kMaxPresize;
    if (n != 0) (void)out->Init(out->GetElementSize(), n);
  }
  const u32 size = in->GetCount();
  int status = 0;
  int warning = 0;
  if (root != nullptr && !IsFalse(root)) {
    if (NxExcept* except = database_ != nullptr ? database_->GetExcept() : nullptr) except->ResetPending(0);
    // When the root is marked as a sort subtree, invalid references are kept in the answer;
    // otherwise they are dropped.
    const bool sortTree = root->HasAttr(NxQTA_SORT_SUBTREE);
    Candidate candidate(sortCount);
    i16 lastPercent = -1;
    auto* lockSpec = const_cast<NxLockSpec*>(lock);
    auto* watchSpec = const_cast<NxWatchSpec*>(watch);
    for (u32 at = 0; at < size && status >= 0; ++at) {
      ObjectLock hold("NxLocalBucket::SubQuery loop", "SubQuery loop", database_, resource);
      // The list counts as the first half of the progress range: position 300 of 400 gives 75 / 2
      // = 37. The division is sound because the loop is not entered when size is 0.
      const i16 percent = static_cast<i16>(static_cast<u64>(at) * 100 / size / 2);
      if (percent != lastPercent) {
        lastPercent = percent;
        NxExcept* except = database_ != nullptr ? database_->GetExcept() : nullptr;
        if (except != nullptr && except->ActionPending(percent) != 0) status = ERR_NX_BREAK;
      }
      if (NIXO_Service_hasStopped() != 0) status = ERR_NX_BREAK;
      if (status < 0) break;
      NxRef ref;
      status = in->Get(at, &ref);
      if (status < 0) break;
      const bool invalid = ref.IsInvalid();
      // An invalid reference that is to be kept skips the class test, since it names no object
      // whose class could decide.
      if (filter != 0 && !(invalid && sortTree) && ref.clid.classNumber != runCls.classNumber &&
          derived.IsDerivedFrom(ref.clid, 1) == 0) {
        continue;
      }
      bool match = false;
      if (invalid) {
        match = sortTree;
      } else {
        match = CompareStored(database_, resource, root, plan, candidate.values, ref, lockSpec, watchSpec, status);
      }
      // Deleted, locked and inaccessible objects do not stop the run. Each case sets the warning
      // anew, so the last one decides the return value: a deleted object followed by a locked one
      // returns WRN_NX_LOCKED_OBJECTS.
      if (status == ERR_NX_ALREADY_DELETED || invalid || status == 2017) {
        status = 0;
        warning = 2017;
      } else if (status == ERR_NX_OBJECT_LOCKED || status == ERR_NX_ACCESS_DENIED) {
        status = 0;
        warning = WRN_NX_LOCKED_OBJECTS;
        match = false;
      } else if (status > 0) {
        // Another warning (no permission, a foreign object) drops the
        // object and stays the answer.
        warning = status;
        status = 0;
        match = false;
      }
      if (status < 0) break;
      if (match) {
        status = collected != nullptr ? candidate.AddTo(collected.get(), ref) : out->Insert(out->GetCount(), &ref);
      }
      candidate.Clear();
    }
  }
  // The collecting list is already in order, so its references are only copied. After an error or
  // a break they are not delivered.
  if (status == 0 && collected != nullptr) {
    if (out->GetCount() == 0) (void)out->Init(out->GetElementSize(), collected->GetNum());
    std::unique_ptr<NxQListResultIterator> it(collected->GetIterator());
    int err = 0;
    for (int r = it != nullptr ? it->First() : ERR_NX_RANGE; r == 0 && status >= 0; r = it->Next()) {
      const NxQListEntry* e = it->GetElement(err);
      if (e != nullptr) status = out->Insert(out->GetCount(), &e->ref);
    }
    if (status == ERR_NX_RANGE) status = 0;
  }
  return status != 0 ? status : warning;
}

// ---- The run over a reference list of an in-memory query ---------------------------

int NxLocalBucket::QRefQuery(NxQRefList* list, const NxClassId& cls, NxQuery* query, NxQTree* tree,
                             const NxLockSpec* lock, const NxWatchSpec* watch, u16 mark, short from,
                             short to) {
  // Checks the references of list in place, with a given tree or one built from query. With mark
  // set, each element compared is flagged as matched or not matched and stays; with mark 0 the
  // elements that do not match are removed.
  if (list == nullptr || (tree == nullptr && query == nullptr)) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* found = nullptr;
  int rc = NxQGetCD_WithVersion(database_, cls, &found, nullptr);
  if (rc < 0) return rc;
  NxMetaPersClass* desc = found->cast2NxMetaPersClass();
  if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
  NxClassId runCls = cls;
  // A tree built here belongs to the plan; a given one stays the caller's.
  NxQPlan plan(runCls, this);
  NxQTElem* root = tree != nullptr ? tree->cast2NxQTElem() : nullptr;
  u16 sortCount = 0;
  const int level = NxQueryTraceLevel();
  if (tree == nullptr) {
    CSChecker section("NxLocalBucket::QRefQuery", NxCS_BUILD_QTREE, NxRoot::ThreadMgr());
    rc = BuildTreeOf(database_, query, desc, sortCount, root);
    if (rc != 0 && rc != WRN_NX_ADD_SYNTAX_CHECK_NEEDED) return rc;
    NxQTreeOptimizer optimizer(database_, database_ != nullptr ? database_->GetTypeMgr() : nullptr, nullptr);
    if (rc == WRN_NX_ADD_SYNTAX_CHECK_NEEDED) rc = optimizer.MergeSorts(root, sortCount);
    // The optimizer's warnings are no reason to leave the list unanswered:
    // in filter mode the caller would take every reference for a match.
    if (rc >= 0) rc = optimizer.Run_NoIndex(root);
    // The plan receives the tree even if optimising failed, so that its destructor frees the tree
    // on the error return that follows.
    plan.SetQTree(root);
    plan.SetSortCount(sortCount);
    if (rc < 0) return rc;
    plan.MarkSortSubTrees();
  }
  if (level > 0) {
    if (smp_io* console = GetConsole()) PrintTree(*console, "optimized Tree :", root, level);
  }
  if (root == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = Resource(nullptr);
  NxExcept* except = database_ != nullptr ? database_->GetExcept() : nullptr;
  if (except != nullptr) except->ResetPending(0);
  Candidate candidate(sortCount);
  auto* lockSpec = const_cast<NxLockSpec*>(lock);
  auto* watchSpec = const_cast<NxWatchSpec*>(watch);
  // The count is taken before the loop, because deletions shrink the list while i still has to run
  // over the original number of elements.
  const u32 count = list->GetCount();
  i16 lastPercent = -1;
  int warning = 0;
  int status = 0;
  // The loop reads at currentPosition, not at i. The two drift apart as soon as an element has
  // been removed.
  list->currentPosition = 0;
  for (u32 i = 0; i < count && status >= 0; ++i) {
    MTXCheckerT guard("NxLocalBucket::QRefQuery", NxMTX_SHARED, database_,
                      resource != nullptr ? resource->GetOwner() : nullptr, resource);
    // Maps the position into the caller's range: from 50 to 100 with 200 elements, i = 50 gives 50
    // + 50 * 50 / 200 = 62. The 64-bit product cannot overflow for such counts.
    const i16 percent = static_cast<i16>(from + static_cast<i64>(i) * (to - from) / count);
    if (percent != lastPercent) {
      lastPercent = percent;
      if (except != nullptr && except->ActionPending(percent) != 0) status = ERR_NX_BREAK;
    }
    if (NIXO_Service_hasStopped() != 0) status = ERR_NX_BREAK;
    if (status < 0) break;
    NxQRef element;
    status = list->Get(element, 0, NxCURRENT);
    if (status < 0) break;
    bool match = false;
    if (element.ref.IsInvalid()) {
      (void)MapQueryErrorCodesToWarning(status, warning, &element.ref);
    } else {
      NxMgr* objects = database_ != nullptr ? database_->GetNxMgr() : nullptr;
      if (objects == nullptr) {
        status = ERR_NX_NOT_OPENED;
        break;
      }
      NxQTBufCmpArgs args(database_, element.ref);
      args.sortDescs = plan.GetSortDescs();
      args.sortValues = candidate.values;
      match = objects->CompareObject(resource, root, &args, lockSpec, watchSpec, status, nullptr) != 0;
      // No list collects sort values here, so they are cleared right after each comparison.
      candidate.Clear();
      // The comparison follows a move inside this database; one into
      // another database comes back as a foreign reference to the new
      // place.
      const bool movedAway = status == WRN_NX_FOREIGN_REFERENCE && args.ref.D != 0 && !(args.ref == element.ref);
      if (status == ERR_NX_OBJECT_MOVED || movedAway) {
        // The object lives in another database now: the reference moves
        // with it and the caller asks that database.
        element.ref = args.ref;
        element.state |= NxQRef::kMoved;
        list->flags |= NxQRefList::kForeign;
        status = list->Put(element);
        if (status < 0) break;
        // A moved element stays in the list even when mark is 0, with neither match flag set here.
        // The position must advance before continue, or the same element would be read again.
        ++list->currentPosition;
        continue;
      }
      // The two excluded warnings mean that the object could not really be judged; they fall
      // through to the next block, which makes them a mismatch. Of several warnings the first is
      // kept.
      if (match && status > 0 && status != WRN_NX_ALREADY_DELETED && status != WRN_NX_NO_PERMISSION) {
        // A match that carries a warning stays a match.
        if (warning == 0) warning = status;
        status = 0;
      }
      if (status != 0) {
        // Objects that cannot be compared count as not matched.
        match = false;
        (void)MapQueryErrorCodesToWarning(status, warning, &element.ref);
        if (status > 0) {
          if (warning == 0) warning = status;
          status = 0;
        }
        if (status < 0) break;
      }
    }
    if (mark != 0) {
      element.state |= match ? NxQRef::kMatched : NxQRef::kNotMatched;
      status = list->Put(element);
      ++list->currentPosition;
    } else if (match) {
      ++list->currentPosition;
    } else {
      // The position does not advance after a deletion, since the next element takes the free
      // place. With three elements of which the second fails, the position goes 0, 1, stays at 1
      // for the third and ends at 2, the new length.
      status = list->Delete(0);
    }
  }
  if (tree != nullptr) plan.SetQTree(nullptr);
  return status != 0 ? status : warning;
}
