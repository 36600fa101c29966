// Transport jobs: one message of any length that travels over a pipe.
// `Job` holds the state, the result and the completion condition a caller
// waits on; `CommJob` adds the bytes (a memory file) and the id pair that
// pairs requests with replies; `CommJobList` is a pipe's receive list.
//
// Thread-safety: a job belongs to one thread at a time, except that it is
// finished or aborted (and its condition set) under its list's lock. The
// list's operations that change it take the list's section themselves;
// HasFinishedJob and PeekJob expect the caller to hold it.
#ifndef NX_INC_INTERNAL_NXCOMMJOB_H_
#define NX_INC_INTERNAL_NXCOMMJOB_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/tools/nxlinkedlist.h"
#include "sys/nxplatform.h"

class Condition;
class MemFile;
class NxCritSect;

// Job states.
#define NX_JOB_INITIALIZED 0u
#define NX_JOB_RUNNING 1u
#define NX_JOB_FINISHED 2u
#define NX_JOB_ABORTED 3u
#define NX_JOB_TIMED_OUT 4u

// Job flags.
#define NX_JOB_SELF_DELETING 0x1u  // deleted with its file once sent or dropped
#define NX_JOB_IN_ONE_PIECE 0x2u   // all its packets go out before another job's

// The allocation granularity of a job's memory file.
#define NX_JOB_FILE_GRANULARITY 64

class NX_EXPORT Job : public NxLinkedListItem {
 public:
  // The condition is not owned.
  explicit Job(Condition* condition = nullptr);
  ~Job() override;

  virtual int Start();
  // Finished (result 0) or aborted with code; the completion condition, if
  // any, is set.
  virtual int Finish();
  virtual int Abort(int code);
  // Waits without limit on the completion condition: 0, or
  // ERR_NXC_INVALID_PARAM for a job without one.
  virtual int WaitForCompletion();
  // Clears the completion condition for the next wait.
  virtual int ResetCompletion();

  // "initialized" ... "timed out", "unknown!" for any other state.
  const char* StrStatus() const;

  int Result() const { return result.load(std::memory_order_acquire); }
  u32 State() const { return state.load(std::memory_order_acquire); }
  void SetState(u32 value) { state.store(value, std::memory_order_release); }
  Condition* Completion() const { return completion; }
  void SetCompletion(Condition* condition) { completion = condition; }
  u16 Flags() const { return flags; }
  void SetFlags(u16 value) { flags = value; }

 protected:
  // Atomic: a caller may look at a queued job while the sender finishes it.
  std::atomic<i32> result{0};
  std::atomic<u32> state{NX_JOB_INITIALIZED};
  Condition* completion;  // not owned
  u16 flags = 0;
};

class NX_EXPORT CommJob : public Job {
 public:
  // A job with a new memory file of size bytes and no condition.
  explicit CommJob(u32 size);
  // Takes the file (which may be null).
  CommJob(Condition* condition, MemFile* file);
  ~CommJob() override;

  // A running job is left as it is; otherwise position 0, then running.
  int Start() override;

  u32 Size() const;
  // Deletes the current file and takes the new one.
  void SetData(MemFile* file);
  // Moves a received job's bytes and state into this job (see the .cc).
  void CopyFrom(CommJob* source);

  MemFile* Data() const { return data; }
  // Hands the file over to the caller; the job keeps none.
  MemFile* TakeData();
  u32 FirstID() const { return firstId; }
  u32 SecondID() const { return secondId; }
  void SetIDs(u32 first, u32 second) {
    firstId = first;
    secondId = second;
  }
  u32 Position() const { return position; }
  void SetPosition(u32 value) { position = value; }

 protected:
  MemFile* data;      // owned
  u32 firstId = 0;
  u32 secondId = 0;
  u32 position = 0;   // bytes sent or received so far
};

// A pipe's receive list: the ready jobs (finished incoming jobs nobody asked
// for yet; those with second id 0 before the keyed ones, each group in the
// order of arrival) and the waiting jobs (callers' jobs registered by a
// blocking receive). Owns the jobs in both lists.
class NX_EXPORT CommJobList : private NxLinkedList {
 public:
  // The section guards the list (null: no locking); not owned.
  explicit CommJobList(NxCritSect* section);
  ~CommJobList() override;

  // A complete incoming job: handed to the waiting job it matches (which
  // is finished, and the emptied incoming job is appended to freeList),
  // else put into the ready list and finished. 0.
  int InsertFromWorker(CommJob* job, NxLinkedList* freeList);
  // The first finished ready job that matches (first, second): its second
  // id equals second, or second is not 0 and its second id is 0; and first
  // is 0 or equals its first id. REQUIRES: the caller holds the section.
  CommJob* HasFinishedJob(u32 first, u32 second);
  // HasFinishedJob with the job's pair; the job found leaves the list.
  // REQUIRES: the caller holds the section.
  CommJob* PeekJob(CommJob* job);
  // Whether a waiting, unfinished job has a first id neither 0 nor asyncId.
  bool HasWaitingJobs(u32 asyncId);
  // Negative code: every ready job is aborted in place; else every ready
  // job is deleted. Then waiting jobs leave: self-deleting ones are
  // deleted, the others aborted with the code.
  void CleanUp(int code);
  // The memory file of an unfinished ready job with that pair and at least
  // size bytes, else (size not 0) of the first with at least size bytes;
  // rewound, and the job keeps none. Null when there is none.
  MemFile* StealMemfile(u32 first, u32 second, u32 size);
  // Puts the job at the front of the ready list: 0.
  int InsertFromUser(CommJob* job);
  // Takes the job out of the ready list: 0, or ERR_NXC_BAD_INDEX.
  int Remove(CommJob* job);
  // Registers a caller's job as waiting.
  void AddWaiting(CommJob* job);
  // Takes a waiting job out again: 0, or ERR_NXC_BAD_INDEX.
  int RemoveWaiting(CommJob* job);

  CommJob* FirstReady() const { return static_cast<CommJob*>(GetHead()); }
  CommJob* FirstWaiting() const { return static_cast<CommJob*>(waiting.GetHead()); }
  NxCritSect* Section() const { return section; }

 private:
  // Unlinks a ready job, moving the start of the keyed part past it.
  void UnlinkReady(CommJob* job);

  NxLinkedList waiting;
  CommJob* keyedStart = nullptr;  // first ready job with a second id, or null
  NxCritSect* section;
};

#endif  // NX_INC_INTERNAL_NXCOMMJOB_H_
