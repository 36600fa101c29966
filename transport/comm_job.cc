/*
 * Moves jobs between users and a worker: a job is a file of bytes with two ids, a state and an
 * optional condition to wait on. The list keeps a waiting queue of jobs that want data beside its
 * own ready queue. InsertFromWorker gives received bytes to a matching waiting job or leaves them
 * ready, where a later HasFinishedJob or PeekJob finds them. Both queues rely on the one section
 * passed to the list, which the list never deletes, so it must outlive the list.
 */
#include "inc/internal/nxcommjob.h"

#include "inc/nxcond.h"
#include "inc/nxerror.h"
#include "inc/nxsynch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxcontainer_codes.h"
#include "inc/tools/nxstatistics.h"

namespace {
// Indexed by the state value, so the order must follow the values of the states: 2 reads
// "finished", and 5 or more becomes "unknown!" in StrStatus.
const char* const kStateTexts[] = {"initialized", "running", "finished", "aborted", "timed out"};

CommJob* Next(NxLinkedListItem* item) { return static_cast<CommJob*>(item->GetNext()); }
}  // namespace

Job::Job(Condition* condition) : completion(condition) {}

// The condition is only forgotten, not deleted: it stays with whoever passed it in.
Job::~Job() { completion = nullptr; }

int Job::Start() {
  state = NX_JOB_RUNNING;
  return 0;
}

int Job::Finish() {
  // State and result are stored before the condition is set, so that a thread woken by it reads
  // the final values.
  state = NX_JOB_FINISHED;
  result = 0;
  if (completion != nullptr) completion->SetCondition(nullptr);
  return 0;
}

int Job::Abort(int code) {
  state = NX_JOB_ABORTED;
  result = code;
  if (completion != nullptr) completion->SetCondition(nullptr);
  return 0;
}

int Job::WaitForCompletion() {
  // A job made from a size alone has no condition and cannot be waited for. With a condition the
  // wait has no time limit.
  if (completion == nullptr) return ERR_NXC_INVALID_PARAM;
  return completion->WaitForCondition(0, NxCOND_INFINITE, nullptr);
}

int Job::ResetCompletion() {
  if (completion != nullptr) completion->ClearCondition(nullptr);
  return 0;
}

const char* Job::StrStatus() const {
  const u32 now = State();
  return now < sizeof kStateTexts / sizeof kStateTexts[0] ? kStateTexts[now] : "unknown!";
}

CommJob::CommJob(u32 size)
    : Job(nullptr), data(new MemFile(static_cast<int>(size), NX_JOB_FILE_GRANULARITY)) {}

// The job takes over the file and deletes it at its end, unless TakeData took it out before.
CommJob::CommJob(Condition* condition, MemFile* file) : Job(condition), data(file) {}

CommJob::~CommJob() { delete data; }

int CommJob::Start() {
  // Starting a running job again must not reset its position, which counts the bytes already
  // moved.
  if (state == NX_JOB_RUNNING) return 0;
  position = 0;
  return Job::Start();
}

u32 CommJob::Size() const { return data == nullptr ? 0 : static_cast<u32>(data->SizeGet()); }

void CommJob::SetData(MemFile* file) {
  // Setting the file the job already has must not delete it, or data would point to freed memory.
  if (file != data) delete data;
  data = file;
}

MemFile* CommJob::TakeData() {
  MemFile* file = data;
  data = nullptr;
  return file;
}

// A received job's bytes join this job's: appended at this file's position
// when the files differ, adopted when this job has none. The source is left
// without a file; this job takes its state, result and first id.
void CommJob::CopyFrom(CommJob* source) {
  if (data != nullptr && data != source->data) {
    if (source->data != nullptr && source->position > 0 && data->SizeGet() == 0 &&
        source->data->SizeGet() == static_cast<int>(source->position)) {
      // An empty file takes the received bytes whole, without a copy.
      data->Exchange(source->data);
      data->Seek(static_cast<int>(source->position), NxMF_START, nullptr);
      position += source->position;
    } else if (source->data != nullptr && source->position > 0) {
      // With this file at 100 and 40 bytes received, a full copy leaves the file at 140 and raises
      // position by 40.
      const u32 at = data->Position();
      const u32 copied = data->Put(source->data, source->position, 0);
      // The next piece goes behind this one.
      data->Seek(static_cast<int>(at + copied), NxMF_START, nullptr);
      position += copied;
    }
    delete source->data;
  } else if (data != nullptr) {
    position = source->position;
  } else {
    data = source->data;
    position = source->position;
  }
  source->data = nullptr;
  state.store(source->State());
  result.store(source->Result());
  firstId = source->firstId;
}

CommJobList::CommJobList(NxCritSect* listSection) : section(listSection) {}

CommJobList::~CommJobList() {
  CleanUp(0);
  waiting.Clear();
  Clear();
}

void CommJobList::UnlinkReady(CommJob* job) {
  // The successor is read while the job is still linked; afterwards keyedStart would point to an
  // item outside the queue.
  if (keyedStart == job) keyedStart = Next(job);
  RemoveItem(job);
}

int CommJobList::InsertFromWorker(CommJob* job, NxLinkedList* freeList) {
  NxCritSectGuard guard(section);
  CommJob* found = nullptr;
  // Equal ids win. Only when no waiting job has both does the next pass try those that left their
  // first id 0.
  for (CommJob* w = FirstWaiting(); w != nullptr; w = Next(w)) {
    if (w->State() != NX_JOB_FINISHED && w->FirstID() == job->FirstID() &&
        w->SecondID() == job->SecondID()) {
      found = w;
      break;
    }
  }
  if (found == nullptr) {
    for (CommJob* w = FirstWaiting(); w != nullptr; w = Next(w)) {
      // A waiting 0/7 takes a job 5/7 or 5/0, while a waiting 0/0 takes only jobs whose second id
      // is 0.
      if (w->State() != NX_JOB_FINISHED && w->FirstID() == 0 &&
          (w->SecondID() == job->SecondID() || (w->SecondID() != 0 && job->SecondID() == 0))) {
        found = w;
        break;
      }
    }
  }
  job->UnLink();
  if (found != nullptr) {
    // The job leaves the waiting queue before Finish wakes its owner, who may then destroy it.
    // Finish also replaces the state and result that CopyFrom took over.
    waiting.RemoveItem(found);
    found->CopyFrom(job);
    found->Finish();
    if (freeList != nullptr) {
      freeList->Append(job);
    } else {
      delete job;
    }
    return 0;
  }
  // Jobs with a second id go to the end, those without one go in front of keyedStart, so a search
  // from the head meets the latter first.
  if (job->SecondID() != 0) {
    Append(job);
    if (keyedStart == nullptr) keyedStart = job;
  } else {
    InsertBefore(keyedStart, job);
  }
  job->Finish();
  Statistics()->IncWaitingJobs();
  return 0;
}

CommJob* CommJobList::HasFinishedJob(u32 first, u32 second) {
  // Asking for 5/7 accepts 5/7 and 5/0, and a first id of 0 accepts any. Neither this search nor
  // PeekJob takes the section itself.
  for (CommJob* job = FirstReady(); job != nullptr; job = Next(job)) {
    if (job->State() != NX_JOB_FINISHED) continue;
    const bool secondMatches =
        job->SecondID() == second || (second != 0 && job->SecondID() == 0);
    if (secondMatches && (first == 0 || first == job->FirstID())) return job;
  }
  return nullptr;
}

CommJob* CommJobList::PeekJob(CommJob* job) {
  CommJob* found = HasFinishedJob(job->FirstID(), job->SecondID());
  // The job found leaves the ready queue, so the same hit is not handed out twice.
  if (found != nullptr) UnlinkReady(found);
  return found;
}

bool CommJobList::HasWaitingJobs(u32 asyncId) {
  NxCritSectGuard guard(section);
  for (CommJob* w = FirstWaiting(); w != nullptr; w = Next(w)) {
    if (w->State() != NX_JOB_FINISHED && w->FirstID() != 0 && w->FirstID() != asyncId) {
      return true;
    }
  }
  return false;
}

void CommJobList::CleanUp(int code) {
  NxCritSectGuard guard(section);
  // A negative code marks the ready jobs aborted but keeps them queued; any other code empties the
  // ready queue.
  if (code < 0) {
    for (CommJob* job = FirstReady(); job != nullptr; job = Next(job)) job->Abort(code);
  } else {
    Clear();
    keyedStart = nullptr;
  }
  while (auto* job = static_cast<CommJob*>(waiting.RemoveFirst())) {
    // A self-deleting job has no owner to wake, so it is freed here. The others are only aborted,
    // which sets their condition.
    if ((job->Flags() & NX_JOB_SELF_DELETING) != 0) {
      delete job;
    } else {
      job->Abort(code);
    }
  }
}

MemFile* CommJobList::StealMemfile(u32 first, u32 second, u32 size) {
  NxCritSectGuard guard(section);
  CommJob* chosen = nullptr;
  // Finished jobs hold received data and are passed over. A job with the same ids is preferred;
  // for a size other than 0, any unfinished job with a large enough file will do.
  for (CommJob* job = FirstReady(); job != nullptr && chosen == nullptr; job = Next(job)) {
    if (job->State() != NX_JOB_FINISHED && job->FirstID() == first &&
        job->SecondID() == second && job->Data() != nullptr && job->Size() >= size) {
      chosen = job;
    }
  }
  if (size != 0) {
    for (CommJob* job = FirstReady(); job != nullptr && chosen == nullptr; job = Next(job)) {
      if (job->State() != NX_JOB_FINISHED && job->Data() != nullptr && job->Size() >= size) {
        chosen = job;
      }
    }
  }
  if (chosen == nullptr) return nullptr;
  MemFile* file = chosen->TakeData();
  file->Seek(0, NxMF_START, nullptr);
  return file;
}

int CommJobList::InsertFromUser(CommJob* job) {
  NxCritSectGuard guard(section);
  job->UnLink();
  InsertFirst(job);
  if (job->SecondID() != 0 && keyedStart == nullptr) keyedStart = job;
  return 0;
}

int CommJobList::Remove(CommJob* job) {
  NxCritSectGuard guard(section);
  // Checked under the section, since a job linked elsewhere must not be taken out through this
  // list.
  if (job->GetList() != this) return ERR_NXC_BAD_INDEX;
  UnlinkReady(job);
  return 0;
}

void CommJobList::AddWaiting(CommJob* job) {
  NxCritSectGuard guard(section);
  job->UnLink();
  waiting.Append(job);
}

int CommJobList::RemoveWaiting(CommJob* job) {
  NxCritSectGuard guard(section);
  return waiting.RemoveItem(job);
}
