#include "threads/posix_thread.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "inc/nxcond.h"
#include "threads/debug_out.h"
#include "threads/report.h"

namespace {

// Every thread signals this condition as it ends.
pthread_cond_t g_finished;
pthread_mutex_t g_finishedMutex;
pthread_condattr_t g_finishedCondAttr;
pthread_mutexattr_t g_finishedMutexAttr;
std::once_flag g_finishedOnce;

void InitFinished() {
  int err;
  if ((err = pthread_condattr_init(&g_finishedCondAttr)) != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_condattr_init failed : %d", err);
  if ((err = pthread_cond_init(&g_finished, &g_finishedCondAttr)) != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_cond_init failed : %d", err);
  if ((err = pthread_mutexattr_init(&g_finishedMutexAttr)) != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_mutexattr_init failed : %d", err);
  if ((err = pthread_mutex_init(&g_finishedMutex, &g_finishedMutexAttr)) != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_mutex_init failed : %d", err);
}

// Shared by the starter and the new thread: the new thread does not end,
// nor let its owner destroy the thread object, before the starter has let
// go of that object; whichever lets go of the record last frees it.
struct StartRecord {
  explicit StartRecord(NxThread* thread) : owner(thread) {}
  NxThread* owner;
  std::mutex mutex;
  std::condition_variable cond;
  bool handedOver = false;  // guarded by mutex
  std::atomic<int> holders{2};

  void Release() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

size_t StackBytes(int selector) {
  switch (selector) {
    case NxTHREAD_STACK_SMALL: return NxTHREAD_STACK_SMALL_BYTES;
    case NxTHREAD_STACK_STANDARD: return NxTHREAD_STACK_STANDARD_BYTES;
    default: return static_cast<size_t>(selector);
  }
}

}  // namespace

PosixThread::PosixThread(NxThread* ownerThread) : _Thread(ownerThread) {
  std::call_once(g_finishedOnce, InitFinished);
  int err;
  if ((err = pthread_attr_init(&attributes)) != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_attr_init failed : %d", err);
  if ((err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_attr_setdetachstate failed : %d",
                   err);
}

PosixThread::~PosixThread() {
  // The POSIX thread was created detached: it needs no detach, and its id
  // may already be gone.
  if (int err = pthread_attr_destroy(&attributes); err != 0)
    nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_attr_destroy failed : %d", err);
}

int PosixThread::Start(int stackSelector) {
  // The owner claimed the thread (status running) before calling here.
  if (stackSelector != NxTHREAD_STACK_DEFAULT) {
    if (int err = pthread_attr_setstacksize(&attributes, StackBytes(stackSelector)); err != 0) {
      nxthreads::Log(nxthreads::kLogError, "PosixThread: pthread_attr_setstacksize failed : %d",
                     err);
      lastError = err;
      owner->SetStatus(NxTHREAD_NEW);
      return -1;
    }
  }
  StartRecord* record = new StartRecord(owner);
  // Counted before it runs: whoever waits for the owner's threads once
  // Start returned waits for this one too. The new thread counts itself
  // off as it ends.
  NxResourceWatcher* counter = owner->GetThreadCounter();
  if (counter != nullptr) counter->IncrementCounter();
  pthread_t id;
  if (int err = pthread_create(&id, &attributes, &PosixThread::Trampoline, record); err != 0) {
    nxthreads::Log(nxthreads::kLogError, "PosixThread: couldnt create thread : %d", err);
    if (counter != nullptr) counter->DecrementCounter();
    delete record;
    lastError = err;
    owner->SetStatus(NxTHREAD_FAILED);
    return -1;
  }
  // The starter does not wait for the new thread to be scheduled: on a
  // loaded machine that took milliseconds. The new thread waits instead,
  // at its end, until the starter is done with this object.
  threadId.store(id, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->handedOver = true;
    record->cond.notify_one();
  }
  record->Release();
  return 0;
}

void* PosixThread::Trampoline(void* argument) {
  StartRecord* record = static_cast<StartRecord*>(argument);
  NxThread* thread = record->owner;
  NxThreadAttach();
  NxResourceWatcher* counter = thread->GetThreadCounter();  // counted on by the starter
  thread->SetThreadPriority();
  thread->SetThreadPriorityBoost();
  static_cast<PosixThread*>(thread->systemThread)->threadId.store(pthread_self(),
                                                                  std::memory_order_release);

  const void* self = thread;
  const char* name = thread->GetName() != nullptr ? thread->GetName() : "";
  const bool trace = nxthreads::DebugWanted(NxDEBUG_THREAD_TRAMPOLINE);
  void* arg = thread->GetArgument();
  thread->SetStatus(NxTHREAD_RUNNING);
  thread->Init(arg);
  if (trace)
    nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE,
                         "NxThread %p,%s : Trampoline, Work started ...\n", self, name);
  void* result = thread->Work(arg);
  thread->result = result;
  if (trace) {
    nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE, "NxThread %p,%s : Trampoline, Work done\n",
                         self, name);
    nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE, "NxThread %p,%s : Trampoline, Result = %p\n",
                         self, name, result);
  }
  thread->Cleanup(arg);
  if (trace)
    nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE, "NxThread %p,%s : Trampoline, Cleanup done\n",
                         self, name);
  const bool autoDelete = thread->IsAutoDelete();
  // After the status says finished the owner may destroy or restart the
  // object: nothing of it is touched below except for auto delete.
  if (trace)
    nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE, "NxThread %p,%s : Trampoline, Status set\n",
                         self, name);
  {
    std::unique_lock<std::mutex> lock(record->mutex);
    record->cond.wait(lock, [record] { return record->handedOver; });
  }
  record->Release();
  thread->SetStatus(NxTHREAD_FINISHED);
  if (autoDelete) {
    if (trace)
      nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE,
                           "NxThread %p,%s : Trampoline, delete before...\n", self, name);
    delete thread;
    if (trace)
      nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE, "NxThread %p : Trampoline, delete done\n",
                           self);
  }
  NxThreadDetach(nullptr);
  if (trace)
    nxthreads::DebugText(NxDEBUG_THREAD_TRAMPOLINE,
                         "NxThread%p,%s : Trampoline, NxThreadDetach done\n", self, name);
  NxThreadPriority(NxTHREAD_PRIORITY_HIGHEST);
  if (counter != nullptr) counter->DecrementCounter();
  pthread_mutex_lock(&g_finishedMutex);
  pthread_cond_broadcast(&g_finished);
  pthread_mutex_unlock(&g_finishedMutex);
  return result;
}

int PosixThread::Abort() {
  // A detached thread's id is gone once it ended: only a thread that still
  // runs is cancelled.
  const u32 before = owner->GetStatus();
  owner->SetStatus(NxTHREAD_ABORTED);
  const pthread_t id = threadId.load(std::memory_order_acquire);
  if (before != NxTHREAD_RUNNING && before != NxTHREAD_SUSPENDED) return 0;
  int err = id != 0 ? pthread_cancel(id) : ESRCH;
  if (err != 0) {
    if (nxthreads::DebugWanted(NxDEBUG_THREAD_CANCEL))
      nxthreads::DebugText(NxDEBUG_THREAD_CANCEL, "Couldn't terminate thread %p %d\n",
                           static_cast<const void*>(this), err);
    owner->SetStatus(NxTHREAD_FAILED);
    lastError = err;
    return err;
  }
  return 0;
}

int PosixThread::Suspend() {
  owner->SetStatus(NxTHREAD_SUSPENDED);
  return 0;
}

int PosixThread::Continue() {
  owner->SetStatus(NxTHREAD_RUNNING);
  return 0;
}

int PosixThread::Giveup() {
  const pthread_t id = threadId.load(std::memory_order_acquire);
  if (id != 0 && pthread_equal(id, pthread_self())) {
    sched_yield();
  } else {
    NxThreadSwitch();
  }
  return 0;
}
