// The query entry points of object sets: a query over the loaded objects of
// an object set (in memory), over a set of references (through the bucket
// of the class they point to), and of an extent into an object set
// (through the extent's bucket). Each binds the receiving set to the
// collection's transaction, reports progress through the base's event
// receiver and fills the receiving set under its own section.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxgenobjset.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxquery.h"
#include "inc/nxsmpio.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/dbapi/all_set_frame.h"
#include "nxcore/dbapi/object_set_util.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxqclassdesc.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/query/qtree_walk.h"

NxGenObjectSet::NxGenObjectSet(const NxClassId& classId, const NxClassId& descId,
                               NxAccessMethod method, NxSetType type, NxBase* base,
                               int expectedNum)
    : NxObjectSet(method, type, base, expectedNum, nullptr),
      classId_(classId),
      descId_(descId),
      classIdentifier_(classId, base != nullptr ? base->GetDictionary() : nullptr),
      descIdentifier_(descId, base != nullptr ? base->GetDictionary() : nullptr) {}

NxGenObjectSet::~NxGenObjectSet() = default;

namespace {

constexpr u32 kLoadBatch = 30;

// The lock and watch a set query applies: none for a lock of mode
// NxLK_NONE or a watch of mode 0; the watch as a copy aimed at the
// receiving set.
struct Specs {
  const NxLockSpec* lock = nullptr;
  const NxWatchSpec* watch = nullptr;
  NxWatchSpec watchCopy;

  Specs(NxObjectSet* receiver, const NxLockSpec* l, const NxWatchSpec* w) {
    if (l != nullptr && l != NxNIL_LOCKSPEC && l->mode != NxLK_NONE) lock = l;
    if (w != nullptr && w != NxNIL_WATCHSPEC && w->mode != NxWATCH_NONE) {
      watchCopy = *w;
      (void)receiver->GetID(watchCopy.originid);
      if (watchCopy.target.pCallback == nullptr) {
        watchCopy.target.Set(receiver, static_cast<NxFuncCallback>(&NxCallbackBase::Notify));
      }
      watch = &watchCopy;
    }
  }
};

// Binds the receiving set to the collection's transaction:
// ERR_NX_TRANSACTION_DIFFERENT when it belongs to another one (checked
// only when `check`).
int BindTarget(NxObjectSet* target, NxTransactionResource* resource, bool check) {
  if (target == nullptr) return 0;
  NxTransaction* theirs = target->GetTransaction();
  if (theirs == nullptr) return target->_Assign(resource);
  if (check && theirs != resource->GetOwner()) return ERR_NX_TRANSACTION_DIFFERENT;
  return 0;
}

// The number of elements a set holds, read under its section: another
// thread may append to or delete from the set while a query runs.
u32 CountOf(const NxObjectSet* set) {
  NxObjectSet::Section section(set);
  return set->GetNum();
}

// The warning an object that could not join a result leaves, or the error
// that ends the fill.
int JoinWarning(int rc) {
  switch (rc) {
    case ERR_NX_ALREADY_DELETED: return WRN_NX_ALREADY_DELETED;
    case ERR_NX_OBJECT_LOCKED:
    case ERR_NX_ACCESS_DENIED: return WRN_NX_LOCKED_OBJECTS;
    case ERR_NX_NO_PERMISSION: return WRN_NX_NO_PERMISSION;
    default: return rc;
  }
}

// The event receiver's answer to a report: ERR_NX_BREAK when it cancels
// or the service has stopped.
int Report(int answer) { return answer != 0 || NIXO_Service_hasStopped() != 0 ? ERR_NX_BREAK : 0; }

// The class a set's elements are (the class a reference type points to).
NxClassId ElementClassOf(NxObjectSet* set) {
  NxMetaType* desc = set->GetDescClass();
  if (desc != nullptr) {
    if (NxMetaOnDemand* ref = desc->cast2NxMetaOnDemand()) {
      NxMetaPersClass* pointed = ref->GetDesc();
      if (pointed != nullptr) return pointed->GetDescId();
    }
  }
  return set->GetDescId();
}

// Narrows the run class to the first of `candidates` that derives from
// it: the derived list is rebuilt from that class and filtering is on.
int NarrowScope(NxBase* base, NxClassId& runCls, NxDerivedList& derived, bool& filter,
                std::initializer_list<NxClassId> candidates) {
  filter = false;
  NxMetaPersClass* cls = nullptr;
  int rc = NxQBuildDerivedListOf(base, runCls, derived, cls);
  if (rc < 0) return rc;
  for (const NxClassId& id : candidates) {
    if (id.classNumber == runCls.classNumber || id.classNumber == 0xFFFF) continue;
    if (derived.IsDerivedFrom(id, 1) == 0) continue;
    rc = NxQBuildDerivedListOf(base, id, derived, cls);
    if (rc < 0) return rc;
    runCls = id;
    filter = true;
    return 0;
  }
  return 0;
}

bool InScope(const NxDerivedList& derived, bool filter, const NxClassId& runCls, const NxClassId& id) {
  if (!filter || id.classNumber == runCls.classNumber) return true;
  return const_cast<NxDerivedList&>(derived).IsDerivedFrom(id, 1) != 0;
}

// The end of every entry point: progress 100 and the end of the action;
// a cancel there is the result unless an error came first.
int Finish(NxExcept* except, int rc) {
  if (Report(except != nullptr ? except->ActionPending(100) : 0) < 0 && rc >= 0) rc = ERR_NX_BREAK;
  if (Report(except != nullptr ? except->ActionTerminated() : 0) < 0 && rc >= 0) rc = ERR_NX_BREAK;
  return rc;
}

// The answer's trace line: what the target found, or what the set was
// reduced to.
void TraceAnswer(int level, const char* what, bool found, u32 count) {
  if (level <= 0) return;
  if (smp_io* console = GetConsole()) {
    *console << what << (found ? "found " : "reduced to ") << count << " results\n";
  }
}

void Trace(int level, int above, const char* text) {
  if (level <= above) return;
  if (smp_io* console = GetConsole()) *console << text << "\n";
}

}  // namespace

// The receiving set's own lock and watch bits that the query's are, taken
// off while the set is filled (the objects come locked and watched) and
// put back when the fill ends. Registers the watch when the set lacks
// some of its bits.
class NxQueryFill {
 public:
  NxQueryFill(NxObjectSet* set, const Specs& specs)
      : lockMask_(set->lockMask), watchMask_(set->watchMask), savedLock_(set->lockMask), savedWatch_(set->watchMask) {
    u32& lockMask = lockMask_;
    u32& watchMask = watchMask_;
    (void)lockMask;
    u32 lockBits = 0;
    u32 watchBits = 0;
    if (specs.lock != nullptr) (void)specs.lock->Encode(lockBits);
    if (specs.watch != nullptr) (void)specs.watch->Encode(watchBits);
    if (specs.watch != nullptr && (watchMask & watchBits) != watchBits) {
      NxMgr* objects = set->GetBase() != nullptr ? set->GetBase()->GetNxMgr() : nullptr;
      rc = objects != nullptr ? objects->RegisterWatch(specs.watch, set->GetTransactionResource())
                              : ERR_NX_NOT_ASSIGNED;
      if (rc > 0) rc = 0;
    }
    lockMask_ &= ~lockBits;
    watchMask_ &= ~watchBits;
  }
  ~NxQueryFill() {
    lockMask_ = savedLock_;
    watchMask_ = savedWatch_;
  }
  NxQueryFill(const NxQueryFill&) = delete;
  NxQueryFill& operator=(const NxQueryFill&) = delete;

  int rc = 0;

 private:
  u32& lockMask_;
  u32& watchMask_;
  u32 savedLock_;
  u32 savedWatch_;
};

// ---- Objects in memory -----------------------------------------------------------

NxDerivedList* NxObjectSet::Scope() {
  Section section(this);
  if (derivedList == nullptr) derivedList = new (std::nothrow) NxDerivedList();
  return derivedList;
}

int NxObjectSet::Query(NxBasicQuery* query, NxObjectSet* target, const NxLockSpec* lock,
                       const NxWatchSpec* watch, const NxParameterSet*) {
  const int level = NxQueryTraceLevel();
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (Rep == nullptr || Seek(0, NxSTART) < 0) return 0;
  NxTransactionResource* resource = GetTransactionResource();
  if (resource == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxBase* base = resource->GetBase();
  int rc = BindTarget(target, resource, true);
  if (rc < 0) return rc;
  NxObjectSet* receiver = target != nullptr ? target : this;
  Specs specs(receiver, lock, watch);
  NxExcept* except = base->GetExcept();
  if (Report(except != nullptr ? except->ActionStarting() : 0) < 0) return ERR_NX_BREAK;
  NxQuery* run = nullptr;
  rc = query->GetQuery(run, base, GetDescId());
  if (rc >= 0 && run == nullptr) rc = ERR_NX_ILLEGAL_PARAMETER;
  if (rc < 0) return rc;
  NxMetaPersClass* queryCls = nullptr;
  rc = NxQGetPersClass(base, run->GetClassId(), queryCls);
  if (rc < 0) return rc;

  NxClassId runCls = queryCls->GetDescId();
  bool filter = false;
  NxDerivedList* scope = Scope();
  if (scope == nullptr) return ERR_NX_MEMORY;
  NxDerivedList& derived = *scope;
  rc = NarrowScope(base, runCls, derived, filter,
                   {GetDescId(), target != nullptr ? target->GetDescId() : GetDescId()});
  if (rc < 0) return rc;

  // The source the in-memory query reduces: the target itself when it
  // holds nothing yet and applies nothing, else a set of its own. Without
  // a target the query works on a copy too, so that a failure leaves the
  // set as it was.
  const bool intoTarget = target != nullptr && target->GetRep() != nullptr &&
                          target->GetAccessMethod() == NxINDIRECT && CountOf(target) == 0 &&
                          target->GetLockMask() == 0 && target->GetWatchMask() == 0;
  std::unique_ptr<NxGenObjectSet> made;
  NxObjectSet* source = intoTarget ? target : nullptr;
  if (source == nullptr) {
    NxObjectSet* shape = target != nullptr ? target : this;
    made.reset(new (std::nothrow) NxGenObjectSet(shape->GetClassId(), shape->GetDescId(), NxINDIRECT,
                                                 NxLSET, base, static_cast<int>(CountOf(this))));
    if (made == nullptr || made->GetRep() == nullptr) return ERR_NX_MEMORY;
    rc = made->_Assign(resource);
    if (rc < 0) return rc;
    source = made.get();
  }
  Trace(level, 4, target != nullptr ? "ObjectSet Query build source ..." : "ObjectSet Query clear out of scope ...");
  {
    nxobjset::SetLocks locks(base, this, "NxObjectSet::Query");
    Section into(source);
    const u32 n = Rep->GetNum();
    for (u32 i = 0; i < n && rc >= 0; ++i) {
      NxObject* object = nxobjset::ObjectAt(Rep, i);
      if (object == nullptr || !InScope(derived, filter, runCls, object->GetClassId())) continue;
      rc = source->nts_Append(object, 1);
    }
  }

  u16 sortCount = 0;
  u16 listCount = 0;
  NxQTElem* root = nullptr;
  if (rc >= 0) {
    CSChecker section("NxObjSet::Query INIT", NxCS_BUILD_QTREE, NxRoot::ThreadMgr());
    NxMetaPersClass* runDesc = nullptr;
    rc = NxQGetPersClass(base, runCls, runDesc);
    NxQTree* built = nullptr;
    if (rc >= 0) rc = run->BuildQTree(base, runDesc, sortCount, built);
    root = built != nullptr ? built->cast2NxQTElem() : nullptr;
    if (rc >= 0 && level > 1) {
      NxString text;
      if (root != nullptr) root->Print(text, static_cast<u32>(level) << 8);
      if (smp_io* console = GetConsole()) *console << "QueryTree :\n" << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
    }
    NxQTreeOptimizer optimizer(base, base->GetTypeMgr(), nullptr);
    if (rc == WRN_NX_ADD_SYNTAX_CHECK_NEEDED) rc = optimizer.MergeSorts(root, sortCount);
    if (rc >= 0 && root != nullptr) rc = optimizer.Run_Memory(root, &listCount);
    if (rc >= 0 && root == nullptr) rc = ERR_NX_ILLEGAL_PARAMETER;
    if (rc >= 0) {
      rc = 0;
      (void)NxQTreeBuilder::MarkSortSubTrees(root);
      if (level >= 1) {
        NxString text;
        root->Print(text, static_cast<u32>(level) << 8);
        if (smp_io* console = GetConsole()) *console << "optimized Tree :\n" << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
      }
    }
  }
  int warning = 0;
  if (rc >= 0) {
    rc = source->_Query(root, listCount, sortCount, nullptr, nullptr);
    if (rc > 0) warning = rc;
  }
  // A target that was filled as the source held nothing before: a failure
  // leaves it so.
  if (rc < 0 && source == target) (void)target->Clear();
  if (rc >= 0 && source != receiver) {
    Trace(level, 4, "ObjectSet Query append results ...");
    if (target == nullptr) {
      // The set's content is replaced only now that the query succeeded.
      rc = Clear();
    }
    if (rc >= 0) {
      nxobjset::SetLocks locks(base, receiver, "NxObjectSet::Query append");
      Section from(source);
      const u32 n = source->GetNum();
      receiver->SetExpectedNum(receiver->GetNum() + n);
      for (u32 i = 0; i < n && rc >= 0; ++i) rc = receiver->nts_Append(nxobjset::ObjectAt(source->GetRep(), i), 1);
    }
  }
  made.reset();  // gives back the source's links
  if (rc >= 0 && (specs.lock != nullptr || specs.watch != nullptr)) {
    if (specs.lock != nullptr) rc = receiver->Lock(specs.lock, NxNIL_WATCHSPEC);
    if (rc >= 0 && specs.watch != nullptr) rc = receiver->Watch(watch);
  }
  rc = Finish(except, rc);
  NxQTreeBuilder::DeleteTree(root);
  TraceAnswer(level, "ObjectSet Query ", target != nullptr, CountOf(receiver));
  return rc != 0 ? rc : warning;
}

// ---- References ------------------------------------------------------------------

int NxOnDemandSet::Query(NxBasicQuery* query, NxObjectSet* target, const NxLockSpec* lock,
                         const NxWatchSpec* watch, const NxParameterSet*) {
  const int level = NxQueryTraceLevel();
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = GetTransactionResource();
  if (resource == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxBase* base = resource->GetBase();
  int rc = BindTarget(target, resource, true);
  if (rc < 0) return rc;
  if (Rep == nullptr || CountOf(this) == 0) return 0;
  NxObjectSet* receiver = target != nullptr ? target : this;
  Specs specs(receiver, lock, watch);
  NxExcept* except = base->GetExcept();
  if (Report(except != nullptr ? except->ActionStarting() : 0) < 0) return ERR_NX_BREAK;

  NxMetaSet* type = GetMetaType();
  NxMetaOnDemandSet* refs = type != nullptr ? type->cast2NxMetaOnDemandSet() : nullptr;
  NxMetaOnDemand* element = refs != nullptr ? refs->GetDesc() : nullptr;
  NxMetaPersClass* pointed = element != nullptr ? element->GetDesc() : nullptr;
  if (pointed == nullptr) return ERR_NX_NO_CLASSDESC;
  NxQuery* run = nullptr;
  rc = query->GetQuery(run, base, pointed->GetDescId());
  if (rc >= 0 && run == nullptr) rc = ERR_NX_ILLEGAL_PARAMETER;
  if (rc < 0) return rc;
  NxMetaPersClass* queryCls = nullptr;
  rc = NxQGetPersClass(base, run->GetClassId(), queryCls);
  if (rc < 0) return rc;
  NxClassId runCls = pointed->GetDescId();
  bool filter = false;
  NxDerivedList* scope = Scope();
  if (scope == nullptr) return ERR_NX_MEMORY;
  NxDerivedList& derived = *scope;
  rc = NarrowScope(base, runCls, derived, filter,
                   {queryCls->GetDescId(), target != nullptr ? ElementClassOf(target) : runCls});
  if (rc < 0) return rc;

  // The references queried, as the set held them: exactly these leave a
  // set reduced to its matches, whatever other threads add meanwhile.
  Trace(level, 4, "OnDemandSet Query build source ...");
  NxLList source(static_cast<u16>(sizeof(NxRef)), 20, nullptr);
  std::vector<NxRef> queried;
  {
    Section section(this);
    const u32 n = Rep->GetNum();
    queried.reserve(n);
    for (u32 i = 0; i < n && rc >= 0; ++i) {
      const NxOnDemand* od = nxobjset::RefAt(Rep, i);
      if (od == nullptr) continue;
      const NxRef ref = od->GetRef();
      queried.push_back(ref);
      if (!ref.IsValid() || !InScope(derived, filter, runCls, ref.clid)) continue;
      rc = source.Insert(source.GetCount(), &ref);
    }
  }
  Trace(level, 4, "OnDemandSet Query start query ...");
  NxLList found(static_cast<u16>(sizeof(NxRef)), 20, nullptr);
  int warning = 0;
  if (rc >= 0) {
    NxMgr* objects = base->GetNxMgr();
    NxBucket* bucket = nullptr;
    rc = objects != nullptr ? objects->GetBucket(runCls, bucket, 1) : ERR_NX_NOT_OPENED;
    if (rc >= 0) rc = bucket->SubQuery(&source, runCls, run, run->GetClassId(), specs.lock, specs.watch, &found);
    if (rc == ERR_NX_RANGE) rc = 0;
    if (rc > 0) {
      warning = rc;
      rc = 0;
    }
  }

  if (rc >= 0) {
    Trace(level, 4, "OnDemandSet Query append results ...");
    // The masks change under the set's section: another thread's append
    // reads them.
    nxobjset::SetLocks locks(base, receiver, "NxOnDemandSet::Query");
    NxQueryFill masks(receiver, specs);
    rc = masks.rc;
    const u32 n = found.GetCount();
    const u32 before = receiver->GetNum();
    receiver->SetExpectedNum(before + n);
    NxMetaType* desc = nullptr;
    NxClassId cached;
    i16 last = -1;
    for (u32 i = 0; i < n && rc >= 0; ++i) {
      NxRef ref;
      rc = found.Get(i, &ref);
      if (rc < 0) break;
      (void)NxQGetActualCD(base, ref.clid, &desc, &cached);
      const auto percent = static_cast<i16>(50 + static_cast<u64>(i) * 100 / n / 2);
      if (percent != last) {
        last = percent;
        rc = Report(except != nullptr ? except->ActionPending(percent) : 0);
        if (rc < 0) break;
      }
      NxOnDemand reference(ref, base);
      const int appended = receiver->nts_Append(reference);
      if (appended >= 0) continue;
      if (appended == ERR_NX_DIFFERENT_CLID || appended == ERR_NX_OBJECT_MOVED) {
        rc = appended;
        break;
      }
      int mapped = appended == ERR_NX_FOREIGN_REFERENCE ? WRN_NX_FOREIGN_REFERENCE : JoinWarning(appended);
      if (mapped < 0) mapped = WRN_NX_ALREADY_DELETED;
      if (warning == 0) warning = mapped;
    }
    if (target == nullptr) {
      // The set is reduced only when every result is in: the queried
      // entries go, each once from the front (the results stand behind
      // them), and the entries other threads added stay. After a failure
      // the results go again and the set is as it was.
      const u32 results = receiver->GetNum() - before;
      if (rc < 0) {
        for (u32 k = 0; k < results && Rep->Seek(0, NxEND) >= 0; ++k) (void)Delete(0);
      } else {
        Trace(level, 4, "OnDemandSet Query reduce set ...");
        for (const NxRef& ref : queried) {
          const u32 earlier = Rep->GetNum() - results;
          for (u32 i = 0; i < earlier; ++i) {
            const NxOnDemand* od = nxobjset::RefAt(Rep, i);
            if (od == nullptr || !(od->GetRef() == ref)) continue;
            if (Rep->Seek(static_cast<int>(i), NxSTART) >= 0) (void)Delete(0);
            break;
          }
        }
      }
    }
  }
  rc = Finish(except, rc);
  TraceAnswer(level, "OnDemandSet Query ", target != nullptr, CountOf(receiver));
  return rc != 0 ? rc : warning;
}

// ---- The extent into an object set -----------------------------------------------

int NxAllSet::Query(NxBasicQuery* query, NxObjectSet* target, const NxLockSpec* lock,
                    const NxWatchSpec* watch, const NxParameterSet*) {
  if (query == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (target == nullptr) return ERR_NX_NO_RESULT_COLLECTION;
  NxTransactionResource* resource = GetTransactionResource();
  if (resource == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = BindTarget(target, resource, !nxobjset::ByBase());
  if (rc < 0) return rc;
  nxdbapi::AllSetFrame frame(this, nullptr);
  if (frame.rc < 0) return frame.rc;
  NxBase* base = GetBase();
  NxExcept* except = base->GetExcept();
  Specs specs(target, lock, watch);
  {
    MTXChecker guard("NxAllSet::Query", NxMTX_SHARED, base);
    if (Report(except != nullptr ? except->ActionStarting() : 0) < 0) return ERR_NX_BREAK;
  }
  const NxClassId own = GetDescId();
  NxQuery* run = nullptr;
  rc = query->GetQuery(run, base, own);
  if (rc >= 0 && run == nullptr) rc = ERR_NX_ILLEGAL_PARAMETER;
  if (rc < 0) return rc;

  // A target of a subclass narrows the extent's class for the bucket.
  NxClassId cls = own;
  NxClassId candidate = ElementClassOf(target);
  NxMetaPersClass* ownDesc = nullptr;
  NxMetaPersClass* candidateDesc = nullptr;
  if (candidate.classNumber != own.classNumber && NxQGetPersClass(base, own, ownDesc) >= 0 &&
      NxQGetPersClass(base, candidate, candidateDesc) >= 0 && candidateDesc->IsDerivedFrom(own, 0) != 0) {
    cls = candidate;
  }
  NxLList found(static_cast<u16>(sizeof(NxRef)), 20, nullptr);
  int warning = 0;
  // The bucket takes the base's lock per object itself.
  rc = bucket_->Query(cursor_, cls, run, run->GetClassId(), specs.lock, specs.watch, &found);
  if (rc > 0) {
    warning = rc;
    rc = 0;
  }
  if (rc >= 0) {
    NxQueryFill masks(target, specs);
    rc = masks.rc;
    const u32 n = found.GetCount();
    target->SetExpectedNum(target->GetNum() + n);
    const bool loaded = target->GetRep() != nullptr && target->GetAccessMethod() == NxINDIRECT;
    NxMgr* objects = base->GetNxMgr();
    i16 last = -1;
    for (u32 at = 0; rc >= 0 && at < n; at += kLoadBatch) {
      const u32 count = std::min<u32>(kLoadBatch, n - at);
      // Progress for each tenth the batch reaches.
      for (u32 i = at; i < at + count && rc >= 0; ++i) {
        const auto percent = static_cast<i16>(90 + static_cast<u64>(i) * 10 / n);
        if (percent == last) continue;
        last = percent;
        MTXChecker guard("NxAllSet::Query 3", NxMTX_SHARED, base);
        rc = Report(except != nullptr ? except->ActionPending(percent) : 0);
      }
      if (rc < 0) break;
      std::vector<NxRef> refs(count);
      for (u32 i = 0; i < count && rc >= 0; ++i) rc = found.Get(at + i, &refs[i]);
      if (rc < 0) break;
      nxobjset::SetLocks locks(base, target, "NxAllSet::Query");
      if (!loaded) {
        for (u32 i = 0; i < count && rc >= 0; ++i) {
          NxOnDemand reference(refs[i], base);
          rc = target->nts_Append(reference);
          if (rc > 0) {
            if (warning == 0) warning = rc;
            rc = 0;
          }
        }
        continue;
      }
      std::vector<NxObject*> loadedObjects(count, nullptr);
      std::vector<int> results(count, -1);
      if (objects == nullptr) {
        rc = ERR_NX_NOT_OPENED;
        break;
      }
      // Each object's own result counts; the batch's is the first's.
      (void)objects->GetObjs(base, static_cast<short>(count), refs.data(), loadedObjects.data(),
                             results.data(), NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, NxNIL_LOCKSPEC,
                             NxNIL_WATCHSPEC);
      for (u32 i = 0; i < count; ++i) {
        NxObject* object = loadedObjects[i];
        if (rc >= 0 && object != nullptr && results[i] >= 0) {
          rc = target->nts_Append(object, 1);
          if (rc > 0) {
            if (warning == 0) warning = rc;
            rc = 0;
          }
        } else if (rc >= 0) {
          const int skipped = JoinWarning(results[i] < 0 ? results[i] : ERR_NX_ALREADY_DELETED);
          if (skipped < 0) {
            rc = skipped;
          } else if (warning == 0) {
            warning = skipped;
          }
        }
        // The set holds its own link; the load's goes back.
        if (object != nullptr) (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      }
    }
  }
  {
    MTXChecker guard("NxAllSet::Query 4", NxMTX_SHARED, base);
    if (Report(except != nullptr ? except->ActionPending(100) : 0) < 0 && rc >= 0) rc = ERR_NX_BREAK;
  }
  {
    MTXChecker guard("NxAllSet::Query 5", NxMTX_SHARED, base);
    if (Report(except != nullptr ? except->ActionTerminated() : 0) < 0 && rc >= 0) rc = ERR_NX_BREAK;
  }
  return rc != 0 ? rc : warning;
}
