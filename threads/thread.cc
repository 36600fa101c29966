// NxThread, the system-thread defaults and the small thread functions.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "inc/nxthread.h"
#include "threads/debug_out.h"
#include "threads/posix_thread.h"
#include "threads/report.h"

namespace {
// Runs an NxThread as a status word plus a system thread object it owns. Start claims the status,
// replaces the previous system thread with one from MakeSysThread and starts it. Suspend,
// Continue, Giveup and GetOSThreadInfo forward to that object and give a fixed answer when there
// is none. Abort, _Finish and the destructor also let go of the finish object, and share one
// helper so that it is released once. The sleep, priority and processor functions at the end keep
// no state.
void LifeTrace(const char* what, const NxThread* thread) {
  if (nxthreads::DebugWanted(NxDEBUG_THREAD_LIFE))
    nxthreads::DebugText(NxDEBUG_THREAD_LIFE, "NxThread::%s %p\n", what,
                         static_cast<const void*>(thread));
}
}  // namespace

NxThreadFinishObject::~NxThreadFinishObject() = default;

NxThread::NxThread(const char* threadName, const char* label, int deleteWhenDone)
    : name(threadName), ownerLabel(label), autoDelete(static_cast<u32>(deleteWhenDone)) {}

NxThread::NxThread(const char* threadName, void* startArgument, const char* label,
                   int deleteWhenDone)
    : NxThread(threadName, label, deleteWhenDone) {
  // A constructor cannot hand back Start's code, so a failed start has to be read from the status.
  Start(startArgument);
}

NxThread::~NxThread() {
  const u32 s = GetStatus();
  // A run still going is aborted before its system thread is deleted. Abort releases the finish
  // object too, and the call below then finds null.
  if ((s == NxTHREAD_RUNNING || s == NxTHREAD_SUSPENDED) && systemThread != nullptr) Abort();
  ReleaseFinishObject();
  delete systemThread;
}

void* NxThread::Work(void* arg) {
  (void)arg;
  LifeTrace("Work", this);
  return nullptr;
}

void* NxThread::Init(void* arg) {
  (void)arg;
  LifeTrace("Init", this);
  return nullptr;
}

void* NxThread::Cleanup(void* arg) {
  (void)arg;
  LifeTrace("Cleanup", this);
  return nullptr;
}

int NxThread::Start(void* startArgument) {
  LifeTrace("Start", this);
  // Claim the thread atomically: of two racing starts only one runs it.
  u32 s = GetStatus();
  do {
    // A failed exchange reloads s, so this test runs again on the fresh value. If two starts both
    // read NEW, one swaps in RUNNING; the other then sees RUNNING and returns 0 without touching
    // argument or systemThread.
    if (s != NxTHREAD_NEW && s != NxTHREAD_FINISHED && s != NxTHREAD_ABORTED) return 0;
  } while (!status.compare_exchange_weak(s, NxTHREAD_RUNNING, std::memory_order_acq_rel));
  argument = startArgument;
  // The previous run's system thread has ended (or never ran).
  delete systemThread;
  systemThread = _Thread::MakeSysThread(this);
  if (systemThread == nullptr) {
    SetStatus(NxTHREAD_FAILED);
    return ERR_NX_MEMORY;
  }
  // The status was already RUNNING before this call and is not put back here.
  // ImpossibleStackSizeFailsWithItsCode expects NEW after this failure, so the system thread's
  // Start has to restore it.
  if (systemThread->Start(stackSize) != 0) return ERR_NX_RESOURCE_LIMIT_REACHED;
  return 0;
}

// The system thread object stays allocated; the next Start or the destructor deletes it. A status
// of ABORTED lets Start run the thread again.
int NxThread::Abort() {
  LifeTrace("Abort", this);
  if (systemThread != nullptr) systemThread->Abort();
  ReleaseFinishObject();
  return 0;
}

int NxThread::Suspend() { return systemThread != nullptr ? systemThread->Suspend() : 0; }

int NxThread::Block(NxSynchroObj* object) {
  (void)object;
  return Suspend();
}

int NxThread::Continue() { return systemThread != nullptr ? systemThread->Continue() : 0; }

int NxThread::Giveup() { return systemThread != nullptr ? systemThread->Giveup() : 0; }

int NxThread::GetOSThreadInfo(void* a, void* b, void* c) {
  return systemThread != nullptr ? systemThread->GetOSThreadInfo(a, b, c) : -1;
}

int NxThread::WaitForThreadExit(int timeout) {
  (void)timeout;
  nxthreads::AssertFailed("\"This method is not supported anymore\"", __FILE__, __LINE__);
}

// A requested priority is used once: it is reset to UNCHANGED, so a second call does nothing until
// a new one is set.
void NxThread::SetThreadPriority() {
  if (priority != NxTHREAD_PRIORITY_UNCHANGED) {
    NxThreadPriority(static_cast<NxThreadPriorityValue>(priority));
    priority = NxTHREAD_PRIORITY_UNCHANGED;
  }
}

void NxThread::SetThreadPriorityBoost() {
  if (flags & NxTHREAD_FLAG_NO_BOOST) NxThreadPriorityBoostDisable();
}

// The member is cleared before Release, so a later call from Abort, _Finish or the destructor
// finds null and does not release twice.
void NxThread::ReleaseFinishObject() {
  NxThreadFinishObject* object = finishObject;
  finishObject = nullptr;
  if (object != nullptr) object->Release();
}

// Unlike the destructor, this nulls systemThread, because the NxThread lives on: Suspend then
// returns 0 and Start can make a new system thread.
void NxThread::_Finish() {
  delete systemThread;
  systemThread = nullptr;
  ReleaseFinishObject();
}

// _Thread defaults: only the owner's status changes.

_Thread::~_Thread() = default;

int _Thread::Abort() {
  owner->SetStatus(NxTHREAD_ABORTED);
  return 0;
}

int _Thread::Start(int stackSelector) {
  (void)stackSelector;
  return 0;
}

int _Thread::Suspend() {
  owner->SetStatus(NxTHREAD_SUSPENDED);
  return 0;
}

int _Thread::Continue() {
  owner->SetStatus(NxTHREAD_RUNNING);
  return 0;
}

int _Thread::Giveup() { return 0; }

int _Thread::GetOSThreadInfo(void* a, void* b, void* c) {
  (void)a;
  (void)b;
  (void)c;
  return ERR_NX_NOT_IMPL;
}

_Thread* _Thread::MakeSysThread(NxThread* owner) { return new PosixThread(owner); }

CmdObj::~CmdObj() = default;

int CmdObj::ProcessCmd(_Thread* thread) {
  (void)thread;
  return -2;
}

NxExtendedBase::~NxExtendedBase() = default;

// Free functions.

int NxSleep(int seconds) {
  SysSleep(seconds);
  return 0;
}

// Returns the seconds left when a signal cuts the sleep short, otherwise 0. NxSleep drops that
// rest and returns 0.
int SysSleep(int seconds) { return static_cast<int>(sleep(static_cast<unsigned>(seconds))); }

void NxThreadSwitch() {
  struct timespec zero = {0, 0};
  nanosleep(&zero, nullptr);
}

void NxThreadSwitchWithDelay(int milliseconds) {
  // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns, which keeps the nanosecond part below
  // one second.
  struct timespec delay = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into delay, so the loop sleeps only
  // the rest and the whole delay is kept.
  while (nanosleep(&delay, &delay) != 0) {
  }
}

void NxThreadPriority(NxThreadPriorityValue value) { (void)value; }

void NxThreadPriorityBoostDisable() {}

NxThreadPriorityValue long2NxThreadPriority(int value) {
  // UNCHANGED is the lower bound of the range, not a value outside it. So -2 gives LOWEST and 2
  // gives HIGHEST, while 3 and -4 fall outside and give UNCHANGED.
  if (value >= NxTHREAD_PRIORITY_UNCHANGED && value <= NxTHREAD_PRIORITY_HIGHEST)
    return static_cast<NxThreadPriorityValue>(value);
  return NxTHREAD_PRIORITY_UNCHANGED;
}

bool NxIsDebuggerPresent() { return false; }

// Counts the processors online at the time of the call, so the answer can change while the process
// runs.
int NxGetNumberOfLogicalProcessors() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int NxGetNumberOfPhysicalProcessors() { return NxGetNumberOfLogicalProcessors(); }
