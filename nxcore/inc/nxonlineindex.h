// Building, updating and destroying a database's indexes while it is in
// use: the descriptors to work on become jobs, jobs of one class (and of
// its derived classes) share one walk over the class's extent in object-id
// order, a plan task, and a scheduler task (id "OLIX") works the plan
// tasks a chunk of objects at a time. The progress of each index is kept
// in its descriptor, so that a later run resumes where one stopped; the
// descriptor list is written in the chunk's own storage transaction, so
// the index entries of a chunk and its recorded progress become durable
// together.
//
// Not thread-safe: a task's work runs under its lock "OnlineIndexingTask"
// (the single section of a one-section thread manager, else the base's
// writer lock); no task is queued for a base whose thread manager takes
// no lock. The synchronous update runs in the caller's maintenance frame.
#ifndef NX_NXCORE_INC_NXONLINEINDEX_H_
#define NX_NXCORE_INC_NXONLINEINDEX_H_

#include <memory>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/inc/nxscheduler.h"
#include "sys/nxplatform.h"

class NxBucket;
class NxDBIdxDescEntry;
class NxDerivedList;
class NxLocalAdmin;
class NxOnlineIndexState;
class NxTransaction;
class NxTransactionResource;

namespace nx_extent {
class ExtentWalk;
}

enum NxTaskWorkMode : i32 {
  NxTASK_WORK_UPDATE = 0,
  NxTASK_WORK_CONSTRUCTION = 1,
  NxTASK_WORK_DESTRUCTION = 2,
  // A plan task that failed as a whole: it ends with its current chunk.
  NxTASK_WORK_ENDED = -1,
};

// The counters of an index update or online build, in this order: total
// objects, objects visited, updated, deleted and defect objects, created
// and deleted index trees, postponed and disabled indexes, and the last
// reported percentage (all ones: none yet).
struct NX_EXPORT NxUpdateIndexCounter {
  u32 total = 0;
  u32 visited = 0;
  u32 updated = 0;
  u32 deleted = 0;
  u32 defect = 0;
  u32 createdTrees = 0;
  u32 deletedTrees = 0;
  u32 postponed = 0;
  u32 disabled = 0;
  u32 lastPercent = 0xFFFFFFFFu;
};

// One descriptor to work on. The descriptor belongs to the database's
// list, which outlives the job.
class NX_EXPORT NxOnlineIndexJob : public NxLinkedListItem {
 public:
  explicit NxOnlineIndexJob(NxDBIdxDescEntry* e) : entry(e) {}
  NxDBIdxDescEntry* entry;  // not owned
};

// The jobs worked on together in one walk over one class's extent.
class NX_EXPORT NxOnlineIndexPlanTask : public NxLinkedListItem {
 public:
  NxOnlineIndexPlanTask(NxOnlineIndexState* owner, NxTaskWorkMode mode);
  ~NxOnlineIndexPlanTask() override;

  // Takes the job (0) or refuses it (-1, the caller keeps it); a DEFECT
  // descriptor's job is destroyed and counts as taken. A plan task whose
  // walk has begun takes no more jobs.
  int AddJob(NxOnlineIndexJob* job);
  // One chunk of at most maxObjects objects; with reportProgress the
  // percentage goes to the base's receiver. Negative: the plan task has
  // ended (ERR_NX_RANGE when its work is done).
  int Execute(int maxObjects, u16 reportProgress);

  // The steps of Execute.
  int Init();
  int GetNext(NxRef& ref, u16 reportProgress);
  int StartTask();
  int CompleteStep(NxRef& ref);
  int CompleteEntry(const NxObjId& id, NxDBIdxDescEntry* entry);
  int CompleteTask();
  int FailTask(const NxObjId& id, u32 newState, int error);
  int WriteState();

  bool HasJobs() const { return !jobs.IsEmpty(); }
  NxOnlineIndexJob* FirstJob() const { return static_cast<NxOnlineIndexJob*>(jobs.GetHead()); }

  NxTransactionResource* resource = nullptr;  // the task's, borrowed
  NxOnlineIndexState* state;                  // the owner
  NxLinkedList jobs;                          // of NxOnlineIndexJob, owned
  i32 workMode;
  u16 classNumber = 0;
  std::unique_ptr<NxDerivedList> derived;  // of classNumber, built on demand
  // The walk: the lowest next id and the highest end id of the first
  // ranges, the lowest start id and the highest next id of the second.
  NxObjId lowBound;
  NxObjId highBound;
  NxObjId upperLowBound;
  NxObjId upperHighBound;
  NxBucket* bucket = nullptr;  // the class's, borrowed from the object manager
  std::unique_ptr<nx_extent::ExtentWalk> cursor;
  u32 numObjects = 0;
  u32 visited = 0;

 private:
  // Moves the progress of the entry (and the walk's) just past the
  // object: it is done with, or skipped, for that index.
  void MovePast(const NxObjId& id, NxDBIdxDescEntry* entry);
  void PassJobs(const NxObjId& id);
  // Whether some job's range still holds the object.
  bool StillCovers(const NxObjId& id);
  // Mode 2: drops the index tree of the first job.
  int Destruct();
  int ChunkOfObjects(int maxObjects, u16 reportProgress);
  // Whether the class number is the walk's class or derives from it.
  bool Derives(u16 number);
  // The job's label ("AllSet" or "Index:" and the name) and class name.
  void Describe(const NxDBIdxDescEntry* entry, NxString& label, NxString& className) const;
  const char* Prefix() const;
  bool started_ = false;  // the first chunk marked the jobs
  bool walkingBack_ = false;
  bool positioned_ = false;
  NxObjId last_;  // the last object visited
};

class NX_EXPORT NxOnlineIndexState : public NxTaskState {
 public:
  explicit NxOnlineIndexState(NxLocalAdmin* admin);
  ~NxOnlineIndexState() override;
  // Not persisted: 0.
  int Store(void* buffer, u32 size) override;
  int Load(void* buffer, u32 size) override;

  int AddJob(NxDBIdxDescEntry* entry);
  // Distributes the waiting jobs (or the remaining jobs of from, whose
  // new plan tasks then go first) over the plan tasks.
  int BuildPlan(NxTaskWorkMode mode, NxOnlineIndexPlanTask* from);
  bool HasJobs() const { return !jobs.IsEmpty(); }
  u32 GetNumOfJobs() const;
  u32 GetNumOfTasks() const;
  NxOnlineIndexPlanTask* FirstTask() const {
    return static_cast<NxOnlineIndexPlanTask*>(tasks.GetHead());
  }

  NxLocalAdmin* admin;                         // borrowed; outlives the task
  NxLinkedList jobs;                           // waiting, of NxOnlineIndexJob
  NxLinkedList tasks;                          // of NxOnlineIndexPlanTask
  NxTransactionResource* resource = nullptr;   // borrowed
  std::unique_ptr<NxUpdateIndexCounter> progress;
  NxUpdateIndexCounter* counter = nullptr;     // progress, or the caller's
};

class NX_EXPORT NxOnlineIndexTask : public NxTask {
 public:
  explicit NxOnlineIndexTask(NxLocalAdmin* admin);
  ~NxOnlineIndexTask() override;

  static const NxString& ID();
  int NextStep() override;
  int Suspend() override;
  int Resume() override;
  int Shutdown() override;
  const NxString& GetID() override { return ID(); }

  NxOnlineIndexState* GetOnlineState() { return static_cast<NxOnlineIndexState*>(State()); }

  // The chunk size and the pause between chunks, as read once per
  // process (at least 2; a negative pause is none).
  static int ChunkSize();
  static int ChunkDelay();

 private:
  int Init();
  void EnterLock();
  void LeaveLock();
  // Makes the task's transaction the thread's current one; the previous
  // one comes back with LeaveLock.
  void MakeCurrent();
  // Drops the plan tasks and the task's transaction.
  void ReleaseTransaction();

  bool initialised_ = false;
  NxTransaction* transaction_ = nullptr;  // owned
  NxTransaction* previous_ = nullptr;     // the thread's, while a step runs
  bool heldSection_ = false;
  bool heldWriter_ = false;
};

#endif  // NX_NXCORE_INC_NXONLINEINDEX_H_
