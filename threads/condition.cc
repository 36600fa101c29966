// Condition logics, conditions and resource watchers.
#include <time.h>

#include <cerrno>

#include <cstdio>

#include "inc/nxthread.h"
#include "threads/posix_condition.h"
#include "threads/report.h"

namespace {
// Implements counting conditions: a state word guarded by a mutex and condition variable, plus an
// exchangeable logic that decides which way set and clear move the state and when a waiter must go
// on waiting. Resource watchers build a usage count on this: an increment clears the condition, a
// decrement sets it and signals, and WaitForZero sleeps until the count is 0. The lockable watcher
// also keeps a closed mark in bit 31 of the same word; that makes the state negative, and
// ClearCondition refuses a negative state.
constexpr int kClosedBit = static_cast<int>(0x80000000u);
constexpr int kCountBits = 0x7FFFFFFF;

void AddToArgument(void* arg, int delta) {
  // The unsigned addition wraps, so a delta of -1 takes one away.
  if (arg != nullptr) *static_cast<u32*>(arg) += static_cast<u32>(delta);
}

// Keeps bit 31 and changes the low 31 bits by delta.
int ChangeCount(int state, int delta) {
  // Masking keeps a carry or borrow in the count from reaching bit 31: 0x80000002 with delta -1
  // gives count 1 and state 0x80000001.
  const u32 s = static_cast<u32>(state);
  const u32 count = (s + static_cast<u32>(delta)) & static_cast<u32>(kCountBits);
  return static_cast<int>((s & 0x80000000u) | count);
}
}  // namespace

// Logics. Each rule is one process-wide object, made when the library is
// loaded and never destroyed.

ConditionLogic::~ConditionLogic() = default;

int ConditionLogic::SafeSet(int* state, void* arg) {
  (void)arg;
  return ++*state;
}

int ConditionLogic::SafeClear(int* state, void* arg) {
  (void)arg;
  return --*state;
}

// Nonzero tells the waiter to go on waiting, here as long as the state is 0; a state already at 1
// lets it pass at once.
int ConditionLogic::SafeTest(int* state) { return *state == 0; }

int ConditionLogic::SafeSetApp(int* state, void* a, void* b) {
  (void)b;
  // Going through SafeSet applies the derived rule's direction. The result asks for a wake-up only
  // when the state lands on 0: under a rule that counts down from 2, the first call returns 0 and
  // the second 1.
  SafeSet(state, a);
  return *state == 0 ? 1 : 0;
}

ConditionLogic* ConditionLogic::Default() {
  // The language runs this initialisation once even when several threads make the first call
  // together.
  static ConditionLogic* const logic = new ConditionLogic;
  return logic;
}

// Moves the caller's counter in step with the state; in a POSIXCondition both change under its
// mutex.
int ReaderCounter::SafeSet(int* state, void* arg) {
  AddToArgument(arg, -1);
  return --*state;
}

int ReaderCounter::SafeClear(int* state, void* arg) {
  AddToArgument(arg, 1);
  return ++*state;
}

int ReaderCounter::SafeTest(int* state) { return *state != 0; }

ConditionLogic* ReaderCounter::Instance() {
  static ConditionLogic* const logic = new ReaderCounter;
  return logic;
}

int __ResourceLogic::SafeSet(int* state, void* arg) {
  (void)arg;
  return --*state;
}

int __ResourceLogic::SafeClear(int* state, void* arg) {
  (void)arg;
  return ++*state;
}

int __ResourceLogic::SafeTest(int* state) { return *state != 0; }

ConditionLogic* __ResourceLogic::Instance() {
  static ConditionLogic* const logic = new __ResourceLogic;
  return logic;
}

int __LockableResourceLogic::SafeSet(int* state, void* arg) {
  (void)arg;
  return *state = ChangeCount(*state, -1);
}

int __LockableResourceLogic::SafeClear(int* state, void* arg) {
  (void)arg;
  return *state = ChangeCount(*state, 1);
}

// Leaves bit 31 out of the test, so a closed watcher whose last use is given back (0x80000000)
// counts as zero and its waiter goes on.
int __LockableResourceLogic::SafeTest(int* state) { return (*state & kCountBits) != 0; }

ConditionLogic* __LockableResourceLogic::Instance() {
  static ConditionLogic* const logic = new __LockableResourceLogic;
  return logic;
}

// The base condition: no lock, waits by polling.

Condition::Condition(const char* conditionName) : NxSynchroObj(conditionName), logic(ConditionLogic::Default()) {}

Condition::~Condition() = default;

int Condition::SetCondition(void* arg) {
  logic->SafeSet(&state, arg);
  return state;
}

int Condition::ClearCondition(void* arg) {
  if (state < 0) return -1;
  logic->SafeClear(&state, arg);
  return state;
}

int Condition::WaitForCondition(unsigned short keepLocked, unsigned int timeout, void* testState) {
  (void)keepLocked;
  int* tested = testState != nullptr ? static_cast<int*>(testState) : &state;
  unsigned int waited = 0;
  while (logic->SafeTest(tested)) {
    // Counts polling rounds, not measured time. The logic is tested first, so a timeout of 0 still
    // succeeds if no wait is needed.
    if (timeout != NxCOND_INFINITE && waited >= timeout) return ERR_NX_CS_TIMEOUT;
    NxThreadSwitchWithDelay(1);
    ++waited;
  }
  return 0;
}

int Condition::Unlock() { return state; }

int Condition::Lock() { return state; }

void Condition::GetInfo(char* buffer, int size) {
  if (buffer != nullptr && size > 0)
    std::snprintf(buffer, static_cast<size_t>(size), "cond-val: %d", state);
}

int Condition::SetConditionApp(void* a, void* b) { return logic->SafeSetApp(&state, a, b); }

Condition* Condition::MakeCondition(const char* name) { return new POSIXCondition(name); }

// POSIXCondition.

POSIXCondition::POSIXCondition(const char* conditionName) : Condition(conditionName) {
  pthread_mutexattr_init(&mutexAttributes);
  pthread_mutex_init(&mutex, &mutexAttributes);
  pthread_condattr_init(&condAttributes);
  // Time-outs are measured on the monotonic clock: setting the system
  // clock neither lengthens nor shortens a wait.
  pthread_condattr_setclock(&condAttributes, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &condAttributes);
}

POSIXCondition::~POSIXCondition() {
  pthread_cond_destroy(&cond);
  pthread_condattr_destroy(&condAttributes);
  pthread_mutex_destroy(&mutex);
  pthread_mutexattr_destroy(&mutexAttributes);
}

int POSIXCondition::Lock() {
  pthread_mutex_lock(&mutex);
  return state;
}

int POSIXCondition::Unlock() {
  // Copied before the mutex is released, since another thread may change the state right after.
  const int s = state;
  pthread_mutex_unlock(&mutex);
  return s;
}

int POSIXCondition::SetCondition(void* arg) {
  pthread_mutex_lock(&mutex);
  logic->SafeSet(&state, arg);
  const int s = state;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  return s;
}

int POSIXCondition::ClearCondition(void* arg) {
  pthread_mutex_lock(&mutex);
  int s = -1;
  // Checked under the same mutex as the change, so an increment racing with the closing of a
  // watcher is either counted before it or refused with -1.
  if (state >= 0) {
    logic->SafeClear(&state, arg);
    s = state;
  }
  pthread_mutex_unlock(&mutex);
  return s;
}

int POSIXCondition::SetConditionApp(void* a, void* b) {
  pthread_mutex_lock(&mutex);
  const int wake = logic->SafeSetApp(&state, a, b);
  // Unlike SetCondition, which signals on each call, this wakes a waiter only when the logic asks
  // for it.
  if (wake != 0) pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  return wake;
}

// With keepLocked nonzero the mutex is still held on return, after a time-out too, and the caller
// must call Unlock.
int POSIXCondition::WaitForCondition(unsigned short keepLocked, unsigned int timeout,
                                     void* testState) {
  int* tested = testState != nullptr ? static_cast<int*>(testState) : &state;
  int rc = 0;
  pthread_mutex_lock(&mutex);
  // The test runs with the mutex held, and the wait releases it only while sleeping, so no set can
  // slip in between. Looping also absorbs spurious wake-ups.
  while (logic->SafeTest(tested)) {
    if (timeout == NxCOND_INFINITE) {
      pthread_cond_wait(&cond, &mutex);
      continue;
    }
    // Every round of waiting gets the whole time-out afresh.
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout / 1000;
    until.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the timed wait rejects the time. With timeout
    // 1500 and 700000000 ns on the clock, the sum 1200000000 becomes 200000000 with one more
    // second carried.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    // Tests again after a time-out, because the state may have changed before the mutex was
    // retaken; that counts as success.
    if (pthread_cond_timedwait(&cond, &mutex, &until) == ETIMEDOUT && logic->SafeTest(tested)) {
      rc = ERR_NX_CS_TIMEOUT;
      break;
    }
  }
  if (keepLocked == 0) pthread_mutex_unlock(&mutex);
  return rc;
}

void POSIXCondition::GetInfo(char* buffer, int size) {
  pthread_mutex_lock(&mutex);
  // The base version takes no lock itself, so it can run inside this one.
  Condition::GetInfo(buffer, size);
  pthread_mutex_unlock(&mutex);
}

// Resource watchers.

NxResourceWatcher::NxResourceWatcher() : NxResourceWatcher(__ResourceLogic::Instance()) {}

NxResourceWatcher::NxResourceWatcher(ConditionLogic* logic)
    : cond(Condition::MakeCondition("ResourceWatcher")) {
  // Replaces the default logic, under which a clear would count down and a waiter would sleep
  // while the count is 0.
  cond->SetLogic(logic);
}

NxResourceWatcher::~NxResourceWatcher() { delete cond; }

int NxResourceWatcher::IncrementCounter() { return cond->ClearCondition(nullptr); }

int NxResourceWatcher::DecrementCounter() { return cond->SetCondition(nullptr); }

int NxResourceWatcher::WaitForZero(unsigned int timeout) {
  (void)timeout;
  return cond->WaitForCondition(0, NxCOND_INFINITE, nullptr);
}

int NxResourceWatcher::Reset() { return 0; }

// Unlock hands back the state read under the lock. For a closed lockable watcher it includes bit
// 31 and is negative.
int NxResourceWatcher::Counter() {
  cond->Lock();
  return cond->Unlock();
}

NxLockableResourceWatcher::NxLockableResourceWatcher()
    : NxResourceWatcher(__LockableResourceLogic::Instance()) {}

int NxLockableResourceWatcher::WaitForZero(unsigned int timeout) {
  (void)timeout;
  // Closing comes before waiting, so the count can only fall from here: 0x80000002 reaches
  // 0x80000000 after two decrements. The watcher stays closed afterwards until Reset.
  cond->Lock();
  *cond->State() |= kClosedBit;  // closed: every further IncrementCounter is refused
  cond->Unlock();
  return cond->WaitForCondition(0, NxCOND_INFINITE, nullptr);
}

// Drops only the closed mark and keeps the count, so increments are accepted again.
int NxLockableResourceWatcher::Reset() {
  cond->Lock();
  *cond->State() &= kCountBits;
  cond->Unlock();
  return 0;
}
