// Indexes built, updated and destroyed while the database is in use: the
// plan of jobs over class-extent walks, one chunk of a walk at a time, and
// the scheduler task that works the plan between application work.
//
// How a walk keeps an index whole while applications write: a descriptor
// under construction covers the ids still to be visited by its ranges
// (the first range from its next id up to its end id, the second range
// from its start id up to its next id, walked downwards). The store path
// lets applications maintain the index for every object outside the
// ranges and leaves the objects inside to the walk, which moves each
// object out of the ranges as it indexes it. A chunk holds the task's
// lock, and the ranges it moved are written in the chunk's own storage
// transaction, so that what the chunk indexed and how far it got become
// durable together.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxconfig.h"
#include "inc/nxderivedlist.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxroot.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxonlineindex.h"
#include "nxcore/objlayout/extent_walk.h"
#include "nxcore/storage/base_names.h"
#include "nxcore/storage/db_config.h"

namespace {

const char* const kLockName = "OnlineIndexingTask";
const char* const kTransactionName = "OnlineIndexTask";
// The defaults of the chunk keys.
constexpr int kDefaultChunkSize = 100;
constexpr int kDefaultChunkDelay = 10;
constexpr int kRepeatSeconds = 60;

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

bool IsDestruction(u32 state) { return (state & NxDBIDXDESC_STATE_OFF_SIGN) != 0; }

// a < b by object number.
bool Below(const NxObjId& a, const NxObjId& b) { return (a != b) < 0; }

NxObjId Lower(const NxObjId& a, const NxObjId& b) { return Below(b, a) ? b : a; }
NxObjId Higher(const NxObjId& a, const NxObjId& b) { return Below(a, b) ? b : a; }

int GlobalKey(const char* key, int byDefault) {
  int value = byDefault;
  (void)nx_storage::ReadDatabaseKey("", key, nx_storage::KeyScope::kGlobalOnly, value);
  return value;
}

NxClassDict* DictionaryOf(NxLocalAdmin* admin) {
  NxBase* base = admin != nullptr ? admin->GetBase() : nullptr;
  return base != nullptr ? base->GetDictionary() : nullptr;
}

}  // namespace

// ---- NxOnlineIndexPlanTask -------------------------------------------------

NxOnlineIndexPlanTask::NxOnlineIndexPlanTask(NxOnlineIndexState* owner, NxTaskWorkMode mode)
    : resource(owner != nullptr ? owner->resource : nullptr), state(owner), workMode(mode) {}

NxOnlineIndexPlanTask::~NxOnlineIndexPlanTask() = default;

bool NxOnlineIndexPlanTask::Derives(u16 number) {
  if (number == classNumber) return true;
  if (derived == nullptr) {
    NxClassDict* dict = DictionaryOf(state->admin);
    NxMetaType* type = nullptr;
    if (dict == nullptr || dict->Get(&type, static_cast<unsigned int>(classNumber)) < 0 || type == nullptr ||
        type->cast2NxMetaClass() == nullptr) {
      return false;
    }
    derived = std::make_unique<NxDerivedList>();
    if (derived->BuildCompleteDerivedClassesFrom(type->cast2NxMetaClass()) < 0) {
      derived.reset();
      return false;
    }
  }
  return derived->IsDerivedFrom(NxClassId(number, 0), 0) != 0;
}

int NxOnlineIndexPlanTask::AddJob(NxOnlineIndexJob* job) {
  NxDBIdxDescEntry* entry = job != nullptr ? job->entry : nullptr;
  if (entry == nullptr) return -1;
  if (entry->state == NxDBIDXDESC_STATE_DEFECT) {
    delete job;  // a defect index waits for the user
    return 0;
  }
  // A walk under way has passed ids the new job still needs.
  if (cursor != nullptr) return -1;
  if (!jobs.IsEmpty()) {
    const NxOnlineIndexJob* first = FirstJob();
    if (IsDestruction(entry->state) || IsDestruction(first->entry->state)) return -1;
    if (entry->classNumber != classNumber && !Derives(entry->classNumber)) return -1;
  } else if (IsDestruction(entry->state)) {
    workMode = NxTASK_WORK_DESTRUCTION;
  } else if (workMode == NxTASK_WORK_DESTRUCTION) {
    return -1;
  }
  // An interrupted construction resumes from its recorded ranges.
  if (entry->state == NxDBIDXDESC_STATE_CONSTRUCTING) {
    (void)entry->ChangeState(state->admin, NxDBIDXDESC_STATE_DEFERRED);  // keeps the ranges
  }
  if (jobs.IsEmpty()) {
    classNumber = entry->classNumber;
    lowBound = entry->LowBound;
    highBound = entry->HighBound;
    upperLowBound = entry->UpperLowBound;
    upperHighBound = entry->UpperHighBound;
  } else {
    lowBound = Lower(lowBound, entry->LowBound);
    highBound = Higher(highBound, entry->HighBound);
    upperLowBound = Lower(upperLowBound, entry->UpperLowBound);
    upperHighBound = Higher(upperHighBound, entry->UpperHighBound);
  }
  jobs.Append(job);
  return 0;
}

const char* NxOnlineIndexPlanTask::Prefix() const {
  return workMode == NxTASK_WORK_UPDATE ? "[Update] " : "[OLIX] ";
}

void NxOnlineIndexPlanTask::Describe(const NxDBIdxDescEntry* entry, NxString& label,
                                     NxString& className) const {
  label = entry->indexName.Len() == 0 ? NxString("AllSet")
                                      : NxString(("Index:" + Text(entry->indexName)).c_str());
  NxClassDict* dict = DictionaryOf(state->admin);
  NxMetaType* type = nullptr;
  if (dict != nullptr && dict->Get(&type, static_cast<unsigned int>(entry->classNumber)) >= 0 &&
      type != nullptr && type->GetTypeName().Len() > 0) {
    className = type->GetTypeName();
  } else {
    className = NxString(std::to_string(entry->classNumber).c_str());
  }
}

int NxOnlineIndexPlanTask::WriteState() {
  NxLocalAdmin* admin = state->admin;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = admin->SaveDBIdxDescList(0);
  return rc == ERR_NX_DATABASE_VERSION ? 0 : rc;  // an older format keeps no list
}

// The marks go into the descriptor list with the chunk's progress, in the
// chunk's own storage transaction.
int NxOnlineIndexPlanTask::StartTask() {
  std::string names;
  const char* separator = "";
  for (auto* job = FirstJob(); job != nullptr; job = static_cast<NxOnlineIndexJob*>(job->GetNext())) {
    NxDBIdxDescEntry* entry = job->entry;
    if (workMode == NxTASK_WORK_UPDATE) {
      if (entry->state == NxDBIDXDESC_STATE_UPDATE) {
        (void)entry->ChangeState(state->admin, NxDBIDXDESC_STATE_UPDATING);  // a state of the table
      }
      if (!started_) {
        char text[160];
        std::snprintf(text, sizeof text, "%s%s of class %u", separator,
                      entry->indexName.Len() == 0 ? "AllSet" : ("Index:" + Text(entry->indexName)).c_str(),
                      static_cast<unsigned>(entry->classNumber));
        names += text;
        separator = ", ";
      }
    } else if (entry->state == NxDBIDXDESC_STATE_DEFERRED) {
      (void)entry->ChangeState(state->admin, NxDBIDXDESC_STATE_CONSTRUCTING);  // keeps the ranges
    }
  }
  if (workMode == NxTASK_WORK_UPDATE && !started_) {
    (void)state->admin->Trace(NxString(("Creating " + names + " ...").c_str()), 0);  // a note
  }
  started_ = true;
  return 0;
}

int NxOnlineIndexPlanTask::Init() {
  if (cursor != nullptr) return 0;
  NxBase* base = state->admin->GetBase();
  NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
  NxClassDict* dict = DictionaryOf(state->admin);
  if (objects == nullptr || dict == nullptr) return ERR_NX_NOT_OPENED;
  // The class's bucket; a class without one is walked in the extent of
  // all objects, and its objects picked out by class.
  NxMetaType* type = nullptr;
  int rc = dict->GetNewestVersion(&type, classNumber);
  if (rc >= 0 && type != nullptr) rc = objects->GetBucket(type->GetDescId(), bucket, 1);
  if (rc < 0 || bucket == nullptr) {
    bucket = nullptr;
    rc = objects->GetBucket(NxClassId(0, 0), bucket, 1);
    if (rc < 0) return rc;
  }
  cursor = std::make_unique<nx_extent::ExtentWalk>(bucket, resource);
  rc = cursor->Error();
  if (rc < 0) {
    cursor.reset();
    return rc;
  }
  int error = 0;
  const int count = bucket->GetNum(resource, &error, nx_extent::kExtent);
  numObjects = count > 0 ? static_cast<u32>(count) : 0;
  if (state->counter != nullptr) state->counter->total += numObjects;
  walkingBack_ = !Below(lowBound, highBound);
  positioned_ = false;
  return 0;
}

int NxOnlineIndexPlanTask::GetNext(NxRef& ref, u16 reportProgress) {
  const bool secondRange = !(upperLowBound == upperHighBound);
  for (;;) {
    int rc = 0;
    if (!walkingBack_) {
      rc = positioned_ ? cursor->Seek(1, NxCURRENT, ref) : cursor->Seek(0, NxSTART, ref);
      positioned_ = true;
      if (rc >= 0 && !Below(ref.oid, highBound)) rc = ERR_NX_RANGE;
      if (rc == ERR_NX_RANGE) {
        if (!secondRange) return ERR_NX_RANGE;
        walkingBack_ = true;
        positioned_ = false;
        last_.SetNull();
        continue;
      }
      if (rc < 0) return rc;
      // Done before, or met again after the cursor re-found its place.
      if (Below(ref.oid, lowBound) || (!last_.IsNull() && !Below(last_, ref.oid))) continue;
    } else {
      if (!secondRange) return ERR_NX_RANGE;
      rc = positioned_ ? cursor->Seek(-1, NxCURRENT, ref) : cursor->Seek(0, NxEND, ref);
      positioned_ = true;
      if (rc >= 0 && !Below(upperLowBound, ref.oid)) rc = ERR_NX_RANGE;
      if (rc < 0) return rc;
      if (Below(upperHighBound, ref.oid) || (!last_.IsNull() && !Below(ref.oid, last_))) continue;
    }
    last_ = ref.oid;
    if (!Derives(ref.clid.classNumber)) continue;
    ++visited;
    NxUpdateIndexCounter* counter = state->counter;
    if (counter != nullptr) ++counter->visited;
    if (reportProgress != 0 && counter != nullptr && counter->total > 0) {
      const u32 percent = static_cast<u32>(static_cast<u64>(counter->visited) * 100u / counter->total);
      if (percent != counter->lastPercent) {
        counter->lastPercent = percent;
        NxBase* base = state->admin->GetBase();
        NxExcept* except = base != nullptr ? base->GetExcept() : nullptr;
        if ((except != nullptr && except->ActionPending(static_cast<short>(percent)) != 0) ||
            NIXO_Service_hasStopped() != 0) {
          return ERR_NX_BREAK;
        }
      }
    }
    return 0;
  }
}

int NxOnlineIndexPlanTask::CompleteEntry(const NxObjId& id, NxDBIdxDescEntry* entry) {
  if (Below(id, highBound)) {
    if (entry != nullptr && Below(entry->LowBound, id)) entry->LowBound = id;
    if (Below(lowBound, id)) lowBound = id;
  } else {
    if (entry != nullptr) {
      entry->LowBound = highBound;
      if (Below(id, entry->UpperHighBound)) entry->UpperHighBound = id;
    }
    lowBound = highBound;
    if (Below(id, upperHighBound)) upperHighBound = id;
  }
  return 0;
}

void NxOnlineIndexPlanTask::MovePast(const NxObjId& id, NxDBIdxDescEntry* entry) {
  NxObjId past = id;
  if (Below(id, highBound)) {
    ++past;
    if (entry != nullptr && Below(entry->LowBound, past)) entry->LowBound = past;
    if (Below(lowBound, past)) lowBound = past;
  } else {
    --past;
    if (entry != nullptr && Below(past, entry->UpperHighBound)) entry->UpperHighBound = past;
    if (Below(past, upperHighBound)) upperHighBound = past;
  }
}

bool NxOnlineIndexPlanTask::StillCovers(const NxObjId& id) {
  for (auto* job = FirstJob(); job != nullptr; job = static_cast<NxOnlineIndexJob*>(job->GetNext())) {
    const NxDBIdxDescEntry* e = job->entry;
    const bool covered = Below(id, highBound) ? !Below(id, e->LowBound) : !Below(e->UpperHighBound, id);
    if (covered) return true;
  }
  return false;
}

void NxOnlineIndexPlanTask::PassJobs(const NxObjId& id) {
  for (auto* job = FirstJob(); job != nullptr; job = static_cast<NxOnlineIndexJob*>(job->GetNext())) {
    MovePast(id, job->entry);
  }
}

int NxOnlineIndexPlanTask::CompleteStep(NxRef& ref) {
  for (auto* job = FirstJob(); job != nullptr; job = static_cast<NxOnlineIndexJob*>(job->GetNext())) {
    const int rc = CompleteEntry(ref.oid, job->entry);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxOnlineIndexPlanTask::CompleteTask() {
  std::string message = Prefix();
  const char* separator = "";
  for (auto* job = FirstJob(); job != nullptr;) {
    auto* next = static_cast<NxOnlineIndexJob*>(job->GetNext());
    NxDBIdxDescEntry* entry = job->entry;
    const u32 was = entry->state;
    entry->LowBound.SetNull();
    entry->HighBound.SetNull();
    const char* suffix = " completed";
    u32 now = NxDBIDXDESC_STATE_ACTIVE;
    if (was == NxDBIDXDESC_STATE_REBUILD) {
      now = NxDBIDXDESC_STATE_DEFERRED;
      suffix = " destructed";
    } else if (was == NxDBIDXDESC_STATE_DESTRUCT) {
      now = NxDBIDXDESC_STATE_DISABLED;
      suffix = " destructed";
    } else if (was == NxDBIDXDESC_STATE_UPDATING) {
      suffix = "";
    }
    (void)entry->ChangeState(state->admin, now);  // every target is a state of the table
    NxString label;
    NxString className;
    Describe(entry, label, className);
    message += std::string(separator) + Text(label) + " of class " + Text(className) + suffix;
    separator = ", ";
    if (was != NxDBIDXDESC_STATE_REBUILD) delete job;  // a rebuild is built next
    job = next;
  }
  char count[64];
  std::snprintf(count, sizeof count, " with %u number of objects updated", visited);
  message += count;
  const NxString text(message.c_str());
  NxIndexActionEvent event(text, 0);
  (void)state->admin->Dispatch(&event);  // a report
  if (workMode == NxTASK_WORK_UPDATE) (void)state->admin->Trace(text, 0);
  return 0;
}

int NxOnlineIndexPlanTask::FailTask(const NxObjId& id, u32 newState, int error) {
  NxLocalAdmin* admin = state->admin;
  NxString printed;
  (void)id.PrintToNxString(printed, "%H-%L");
  const std::string oid = Text(printed);
  // The indexes that the error details name for the failing object.
  NxTransaction* owner = resource != nullptr ? resource->GetOwner() : nullptr;
  NxErrorDetails* details = owner != nullptr ? owner->GetErrorDetails() : nullptr;
  NxErrorDetails* threadDetails = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
  std::vector<std::string> named;
  for (NxErrorDetails* list : {details, threadDetails}) {
    for (NxErrorDetail* d = list != nullptr ? list->GetFirst() : nullptr; d != nullptr; d = d->GetNext()) {
      if (d->_originator.oid == id && d->_specific.Len() > 0) named.push_back(Text(d->_specific));
    }
  }
  std::string message = Prefix();
  const char* separator = "";
  bool singledOut = false;
  for (auto* job = FirstJob(); job != nullptr;) {
    auto* next = static_cast<NxOnlineIndexJob*>(job->GetNext());
    NxDBIdxDescEntry* entry = job->entry;
    NxString label;
    NxString className;
    Describe(entry, label, className);
    const std::string full =
        Text(className) + "::" + (entry->indexName.Len() == 0 ? "AllSet" : Text(entry->indexName));
    bool concerned = named.empty();
    for (const std::string& name : named) concerned = concerned || name == full;
    if (!concerned) {
      // Not this index's fault: it keeps its state and its progress, and
      // the object is stored again for it.
      job = next;
      continue;
    }
    if (!named.empty()) singledOut = true;
    char text[512];
    if (IsDestruction(entry->state)) {
      std::snprintf(text, sizeof text, "destructing %s of class %s failed with %d", Text(label).c_str(),
                    Text(className).c_str(), error);
    } else {
      std::snprintf(text, sizeof text, "%s%s of class %s failed with %d on oid %s", separator,
                    Text(label).c_str(), Text(className).c_str(), error, oid.c_str());
    }
    message += text;
    separator = ", ";
    if (newState == 0) {
      MovePast(id, entry);  // skipped for this index
    } else {
      (void)entry->ChangeState(admin, newState);  // every target is a state of the table
      if (newState == NxDBIDXDESC_STATE_DEFECT) delete job;
    }
    job = next;
  }
  const NxString text(message.c_str());
  NxIndexActionEvent event(text, error);
  (void)admin->Dispatch(&event);  // a report
  if (workMode == NxTASK_WORK_UPDATE) (void)admin->Trace(text, error);
  if (newState != 0 && !singledOut) workMode = NxTASK_WORK_ENDED;
  if (details != nullptr) details->Clear();
  if (threadDetails != nullptr) threadDetails->Clear();
  return 0;
}

int NxOnlineIndexPlanTask::ChunkOfObjects(int maxObjects, u16 reportProgress) {
  NxLocalAdmin* admin = state->admin;
  NxBase* base = admin->GetBase();
  int rc = Init();
  if (rc < 0) return rc;
  TransactionManager* manager = base->InternalTransaction();
  const int grouping = workMode == NxTASK_WORK_CONSTRUCTION ? 1 : 0;
  for (int done = 0; done < maxObjects;) {
    NxRef ref;
    rc = GetNext(ref, reportProgress);
    if (rc < 0) return rc;
    rc = CompleteStep(ref);
    if (rc >= 0) {
      rc = admin->UpdateIndexOnBuffer(resource, ref, base->GetTypeMgr(), state->counter, manager,
                                      grouping);
    }
    if (rc >= 0) {
      // Indexed: from now on the object's changes are the applications'
      // to make, and a resumed walk does not visit it again.
      PassJobs(ref.oid);
      ++done;
      continue;
    }
    const bool skip = rc == ERR_NX_CHECKSUM_ERROR || rc == ERR_NX_ALREADY_DELETED;
    (void)FailTask(ref.oid, skip ? 0 : NxDBIDXDESC_STATE_DEFECT, rc);
    if (workMode == NxTASK_WORK_ENDED || jobs.IsEmpty()) return skip ? 0 : ERR_NX_RANGE;
    if (!StillCovers(ref.oid)) {
      if (skip) return 0;
      ++done;
      continue;
    }
    // Indexes the failure did not concern still need the object: the
    // failing ones are out of its way now. A second failure passes it
    // over for all of them.
    rc = admin->UpdateIndexOnBuffer(resource, ref, base->GetTypeMgr(), state->counter, manager, grouping);
    if (rc < 0) {
      const bool skipAgain = rc == ERR_NX_CHECKSUM_ERROR || rc == ERR_NX_ALREADY_DELETED;
      (void)FailTask(ref.oid, skipAgain ? 0 : NxDBIDXDESC_STATE_DEFECT, rc);
      PassJobs(ref.oid);
      if (!skipAgain) return ERR_NX_RANGE;
      return 0;
    }
    PassJobs(ref.oid);
    ++done;
  }
  return 0;
}

int NxOnlineIndexPlanTask::Destruct() {
  NxLocalAdmin* admin = state->admin;
  NxOnlineIndexJob* job = FirstJob();
  if (job == nullptr) return ERR_NX_RANGE;
  NxDBIdxDescEntry* entry = job->entry;
  (void)StartTask();
  NxBase* base = admin->GetBase();
  NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
  NxClassDict* dict = DictionaryOf(admin);
  NxMetaType* type = nullptr;
  int rc = objects != nullptr && dict != nullptr ? dict->GetNewestVersion(&type, entry->classNumber)
                                                 : ERR_NX_NOT_OPENED;
  NxBucket* slot = nullptr;
  if (rc >= 0 && type != nullptr) rc = objects->GetBucket(type->GetDescId(), slot, 1);
  auto* local = dynamic_cast<NxLocalBucket*>(slot);
  if (rc >= 0 && local == nullptr) rc = ERR_NX_NO_INDEX;
  if (rc >= 0) {
    NxBkIdxSpecEntry* specEntry = nullptr;
    NxIndexSpec* spec = nullptr;
    if (entry->indexName.Len() > 0) {
      spec = local->GetIndexSpecByName(entry->indexName, specEntry, 1, 0);
    } else {
      const NxBkIdxSpecEntry* extent = nullptr;
      spec = local->GetIndexSpec(nx_extent::kExtent, extent, 1);
      specEntry = const_cast<NxBkIdxSpecEntry*>(extent);
    }
    if (spec == nullptr || specEntry == nullptr) {
      rc = ERR_NX_NO_INDEX;
    } else if (spec->service == nullptr || spec->service->IsSessionOpen() == 0) {
      rc = ERR_NX_INDEX_SERVICE_INVALID;
    } else {
      NxThreadMgr* threads = base->GetThreadMgr();
      if (threads != nullptr) (void)threads->BeginCriticalSection(NxCS_LBUCKET_INDEX, "NxOnlineIndexPlanTask::Execute");
      specEntry->indexSpec = nullptr;
      local->IndexSpecsChanged();
      if (threads != nullptr) (void)threads->EndCriticalSection(NxCS_LBUCKET_INDEX, "NxOnlineIndexPlanTask::Execute");
      rc = spec->service->DeleteIndex(spec);
      if (threads != nullptr) (void)threads->BeginCriticalSection(NxCS_LBUCKET_INDEX, "NxOnlineIndexPlanTask::Execute");
      specEntry->SetIndexSpec(spec);
      local->IndexSpecsChanged();
      if (threads != nullptr) (void)threads->EndCriticalSection(NxCS_LBUCKET_INDEX, "NxOnlineIndexPlanTask::Execute");
      if (rc >= 0 && state->counter != nullptr) ++state->counter->deletedTrees;
      if (rc == ERR_NX_NO_INDEX) rc = 0;  // nothing left to drop
    }
  }
  if (rc >= 0) {
    (void)CompleteTask();
  } else {
    (void)FailTask(NxObjId(), NxDBIDXDESC_STATE_DEFECT, rc);
  }
  const int written = WriteState();
  return written < 0 ? written : ERR_NX_RANGE;
}

int NxOnlineIndexPlanTask::Execute(int maxObjects, u16 reportProgress) {
  if (workMode == NxTASK_WORK_ENDED || jobs.IsEmpty()) return ERR_NX_RANGE;
  if (workMode == NxTASK_WORK_DESTRUCTION) return Destruct();
  NxLocalAdmin* admin = state->admin;
  NxBase* base = admin->GetBase();
  TransactionManager* manager = base != nullptr ? base->InternalTransaction() : nullptr;
  const bool own = workMode == NxTASK_WORK_CONSTRUCTION;
  if (own) {
    if (manager == nullptr) return ERR_NX_NOT_OPENED;
    int rc = manager->Begin(resource, 0, 1);
    if (rc < 0) return rc;
    rc = admin->BeginSessionCollect();
    if (rc < 0) {
      (void)admin->CancelSessionCollect();  // the begin's error is the answer
      (void)manager->Abort(resource, 0, 1);
      return rc;
    }
  }
  (void)StartTask();
  int rc = ChunkOfObjects(maxObjects, reportProgress);
  if (rc == ERR_NX_RANGE) {
    if (workMode != NxTASK_WORK_ENDED) (void)CompleteTask();
  } else if (rc < 0 && rc != ERR_NX_BREAK) {
    (void)FailTask(NxObjId(), NxDBIDXDESC_STATE_DEFECT, rc);
    rc = ERR_NX_RANGE;
  }
  if (!own) return rc;
  // The progress goes into the chunk's own storage transaction: the index
  // entries of the chunk and how far it got are durable together.
  const int written = WriteState();
  if (written < 0) {
    (void)manager->Abort(resource, 0, 1);  // the write's error is the answer
    (void)admin->CancelSessionCollect();
    return written;
  }
  const int committed = manager->Commit(resource, 0, 1);
  if (committed < 0) {
    (void)admin->CancelSessionCollect();  // the commit's error is the answer
    return committed;
  }
  const int collected = admin->EndSessionCollect();
  return collected < 0 ? collected : rc;
}

// ---- NxOnlineIndexState ----------------------------------------------------

NxOnlineIndexState::NxOnlineIndexState(NxLocalAdmin* a)
    : admin(a), progress(std::make_unique<NxUpdateIndexCounter>()), counter(progress.get()) {}

NxOnlineIndexState::~NxOnlineIndexState() {
  tasks.Clear();
  jobs.Clear();
}

int NxOnlineIndexState::Store(void*, u32) { return 0; }
int NxOnlineIndexState::Load(void*, u32) { return 0; }

int NxOnlineIndexState::AddJob(NxDBIdxDescEntry* entry) {
  jobs.Append(new NxOnlineIndexJob(entry));
  return 0;
}

u32 NxOnlineIndexState::GetNumOfJobs() const {
  u32 n = 0;
  for (NxLinkedListItem* i = jobs.GetHead(); i != nullptr; i = i->GetNext()) ++n;
  return n;
}

u32 NxOnlineIndexState::GetNumOfTasks() const {
  u32 n = 0;
  for (NxLinkedListItem* i = tasks.GetHead(); i != nullptr; i = i->GetNext()) ++n;
  return n;
}

int NxOnlineIndexState::BuildPlan(NxTaskWorkMode mode, NxOnlineIndexPlanTask* from) {
  NxLinkedList& source = from != nullptr ? from->jobs : jobs;
  // Re-planned jobs go before the plan tasks that were there already.
  NxLinkedListItem* firstOld = from != nullptr ? tasks.GetHead() : nullptr;
  while (auto* job = static_cast<NxOnlineIndexJob*>(source.RemoveFirst())) {
    bool taken = false;
    for (NxLinkedListItem* i = tasks.GetHead(); i != nullptr && !taken; i = i->GetNext()) {
      auto* task = static_cast<NxOnlineIndexPlanTask*>(i);
      if (task == from) continue;
      taken = task->AddJob(job) == 0;
    }
    if (taken) continue;
    auto* task = new NxOnlineIndexPlanTask(this, mode);
    if (task->AddJob(job) != 0) {
      delete job;  // no plan task takes it
      delete task;
      continue;
    }
    if (!task->HasJobs()) {
      delete task;  // its only job was defect
      continue;
    }
    if (firstOld != nullptr && firstOld->GetList() == &tasks) {
      tasks.InsertBefore(firstOld, task);
    } else {
      tasks.Append(task);
    }
  }
  return 0;
}

// ---- NxOnlineIndexTask -----------------------------------------------------

NxOnlineIndexTask::NxOnlineIndexTask(NxLocalAdmin* admin) : NxTask(new NxOnlineIndexState(admin)) {}

NxOnlineIndexTask::~NxOnlineIndexTask() { ReleaseTransaction(); }

void NxOnlineIndexTask::ReleaseTransaction() {
  NxOnlineIndexState* st = GetOnlineState();
  if (st != nullptr) {
    st->tasks.Clear();  // their cursors belong to the transaction's resource
    st->resource = nullptr;
  }
  if (transaction_ == nullptr) return;
  NxBase* base = st != nullptr && st->admin != nullptr ? st->admin->GetBase() : nullptr;
  if (base != nullptr) (void)transaction_->DeregisterResource(base);  // nothing of it is pending
  delete transaction_;
  transaction_ = nullptr;
}

const NxString& NxOnlineIndexTask::ID() {
  static const NxString id("OLIX");
  return id;
}

int NxOnlineIndexTask::ChunkSize() {
  static const int size = [] {
    const int value = GlobalKey("onlineIndexTaskAmount", kDefaultChunkSize);
    return value < 2 ? 2 : value;
  }();
  return size;
}

int NxOnlineIndexTask::ChunkDelay() {
  static const int delay = [] {
    const int value = GlobalKey("onlineIndexTaskChunkDelay", kDefaultChunkDelay);
    return value == -1 ? -2 : value;
  }();
  return delay;
}

void NxOnlineIndexTask::EnterLock() {
  NxOnlineIndexState* st = GetOnlineState();
  NxBase* base = st->admin != nullptr ? st->admin->GetBase() : nullptr;
  NxThreadMgr* threads = base != nullptr ? base->GetThreadMgr() : nullptr;
  if (threads == nullptr) return;
  if (threads->HasOneCS()) {
    (void)threads->BeginCriticalSection(NxCS_ROOT_OBJECT, kLockName);
    heldSection_ = true;
  } else {
    (void)threads->BeginWriter(kLockName, 0, nullptr, nullptr);
    heldWriter_ = true;
  }
}

void NxOnlineIndexTask::LeaveLock() {
  NxOnlineIndexState* st = GetOnlineState();
  NxBase* base = st->admin != nullptr ? st->admin->GetBase() : nullptr;
  NxThreadMgr* threads = base != nullptr ? base->GetThreadMgr() : nullptr;
  if (previous_ != transaction_ && pNIXO != nullptr && transaction_ != nullptr) {
    (void)pNIXO->SetCurrentTransaction(previous_);  // gives the thread its own back
  }
  previous_ = nullptr;
  if (threads == nullptr) return;
  if (heldSection_) (void)threads->EndCriticalSection(NxCS_ROOT_OBJECT, kLockName);
  if (heldWriter_) (void)threads->EndWriter(kLockName, 0, nullptr);
  heldSection_ = false;
  heldWriter_ = false;
}

void NxOnlineIndexTask::MakeCurrent() {
  if (pNIXO == nullptr || transaction_ == nullptr) return;
  previous_ = pNIXO->SetCurrentTransaction(transaction_);
}

int NxOnlineIndexTask::Init() {
  NxOnlineIndexState* st = GetOnlineState();
  NxBase* base = st->admin != nullptr ? st->admin->GetBase() : nullptr;
  if (base == nullptr || !st->HasJobs()) return ERR_NX_RANGE;
  if (pNIXO == nullptr || pNIXO->transactionBehavior != NxTransactionByThread) return ERR_NX_TRANSACTION_WRONG_BEHAVIOUR;
  if (transaction_ == nullptr) {
    transaction_ = new NxTransaction(kTransactionName, static_cast<NxTransactionModelSpec*>(nullptr));
    MakeCurrent();
    const int rc = transaction_->RegisterResource(base, nullptr, nullptr);
    if (rc < 0) return rc;
  } else {
    MakeCurrent();
  }
  st->resource = transaction_->GetResource(base);
  if (st->resource == nullptr) return ERR_NX_NO_TRANSACTION_RUNNING;
  const int rc = st->BuildPlan(NxTASK_WORK_CONSTRUCTION, nullptr);
  if (rc < 0) return rc;
  for (NxLinkedListItem* i = st->tasks.GetHead(); i != nullptr; i = i->GetNext()) {
    static_cast<NxOnlineIndexPlanTask*>(i)->resource = st->resource;
  }
  st->resource->SetMarks(NxAM_UPD_INDEX_ONLINE);
  initialised_ = true;
  return 0;
}

int NxOnlineIndexTask::NextStep() {
  NxOnlineIndexState* st = GetOnlineState();
  EnterLock();
  if (!initialised_) {
    if (Init() < 0) {
      LeaveLock();
      st->SetState(NxTaskState::kFinished);
      ReleaseTransaction();
      return 0;
    }
  } else {
    MakeCurrent();
  }
  NxOnlineIndexPlanTask* task = st->FirstTask();
  if (task == nullptr && st->HasJobs()) {
    (void)st->BuildPlan(NxTASK_WORK_CONSTRUCTION, nullptr);
    task = st->FirstTask();
    if (task != nullptr) task->resource = st->resource;
  }
  if (task == nullptr) {
    LeaveLock();
    st->SetState(NxTaskState::kFinished);
    ReleaseTransaction();
    return 0;
  }
  bool removed = false;
  if (st->GetState() == NxTaskState::kShutdownRequested) {
    delete task;  // its descriptors keep their recorded progress
    removed = true;
  } else {
    const int rc = task->Execute(ChunkSize(), 0);
    if (rc < 0) {
      (void)st->tasks.RemoveItem(task);
      (void)st->BuildPlan(NxTASK_WORK_CONSTRUCTION, task);
      delete task;
      for (NxLinkedListItem* i = st->tasks.GetHead(); i != nullptr; i = i->GetNext()) {
        static_cast<NxOnlineIndexPlanTask*>(i)->resource = st->resource;
      }
      removed = true;
    }
  }
  if (removed && st->tasks.IsEmpty()) {
    if (st->HasJobs() && st->GetState() != NxTaskState::kShutdownRequested) {
      (void)st->BuildPlan(NxTASK_WORK_CONSTRUCTION, nullptr);
      for (NxLinkedListItem* i = st->tasks.GetHead(); i != nullptr; i = i->GetNext()) {
        static_cast<NxOnlineIndexPlanTask*>(i)->resource = st->resource;
      }
    }
    if (st->tasks.IsEmpty()) st->SetState(NxTaskState::kFinished);
  }
  LeaveLock();
  // A finished task gives its transaction up in the thread that ran it,
  // not where the scheduler destroys it.
  if (st->GetState() == NxTaskState::kFinished) ReleaseTransaction();
  const int delay = ChunkDelay();
  if (delay >= 0) NxThreadSwitchWithDelay(delay);
  return 0;
}

// The scheduler suspends and shuts tasks down under its own section,
// which threads holding the base's writer lock take to queue a task: the
// task's lock is not taken here, or the two would wait for each other.
// Nothing needs it: the states are atomic, and every chunk has written
// its progress in its own storage transaction already.
int NxOnlineIndexTask::Suspend() { return NxTask::Suspend(); }

int NxOnlineIndexTask::Resume() { return NxTask::Resume(); }

int NxOnlineIndexTask::Shutdown() { return NxTask::Shutdown(); }

// ---- Starting ----------------------------------------------------------------

int NxLocalAdmin::StartOnlineIndexTasks(int delay) {
  if (delay < 0 || base_ == nullptr || base_->IsDictionary() != 0) return 0;
  const u16 open = base_->GetOpenMode();
  if (base_->GetRunningMode() != 0 || (open & NxOPEN_WRITER_MASK) == 0 || open == NxOPEN_EXCLUSIVE ||
      open == NxOPEN_EXCLUSIVE_SEQUENTIAL) {
    return 0;
  }
  if (pNIXO == nullptr || pNIXO->transactionBehavior != NxTransactionByThread) return 0;
  // A base whose thread manager takes no lock (one section for the whole
  // process: the application's calls hold nothing of the base) has nothing
  // that would keep the scheduler thread's chunks apart from them: no task
  // is queued, and the indexes keep their states.
  NxThreadMgr* threads = base_->GetThreadMgr();
  if (threads == nullptr || threads->HasNoneCS()) return 0;
  NxScheduler* scheduler = GetScheduler();
  NxDBIdxDescList* list = idxDescList_.get();
  if (scheduler == nullptr || list == nullptr || list->GetCount() == 0) return 0;
  if (delay == 0) delay = 1;

  NxOnlineIndexTask* task = nullptr;
  auto collect = [&](const std::function<bool(u32)>& wanted) {
    for (u32 i = 0; i < list->GetCount(); ++i) {
      NxDBIdxDescEntry* entry = list->Element(i);
      if (entry == nullptr || !wanted(entry->state)) continue;
      if (task == nullptr) task = new NxOnlineIndexTask(this);
      (void)task->GetOnlineState()->AddJob(entry);
    }
  };
  auto any = [&](const std::function<bool(u32)>& wanted) {
    for (u32 i = 0; i < list->GetCount(); ++i) {
      if (list->Element(i) != nullptr && wanted(list->Element(i)->state)) return true;
    }
    return false;
  };
  const auto rebuild = [](u32 s) { return s == NxDBIDXDESC_STATE_REBUILD; };
  const auto constructing = [](u32 s) { return s == NxDBIDXDESC_STATE_CONSTRUCTING; };
  const auto pending = [](u32 s) {
    return s == NxDBIDXDESC_STATE_DEFERRED || s == NxDBIDXDESC_STATE_DESTRUCT;
  };
  collect(rebuild);
  if (any(constructing)) collect(constructing);
  if (any(pending)) collect(pending);
  if (task == nullptr) return 0;
  NxDateTime start;
  (void)start.Now().AddSeconds(delay);
  NxDateTime every(0, 0, 0, 0, static_cast<i8>(kRepeatSeconds / 60), 0);
  (void)scheduler->AddTask(task, start, every, 1);  // the scheduler owns the task now
  return 0;
}
