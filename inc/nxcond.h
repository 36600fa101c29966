// Conditions with replaceable waiting rules, and resource watchers.
//
// A condition holds an int state; its logic object says how the state is
// set and cleared and when a waiter must go on waiting. Every condition
// the system makes (Condition::MakeCondition) is thread-safe; the base
// class applies the logic without any lock and waits by polling.
#ifndef NX_INC_NXCOND_H_
#define NX_INC_NXCOND_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

// Wait without a time limit.
#define NxCOND_INFINITE 0xFFFFFFFFu

// The default rule: set counts up, clear counts down, waiters wait while
// the state is 0. One process-wide object per rule.
class NX_EXPORT ConditionLogic {
 public:
  virtual int SafeSet(int* state, void* arg);
  virtual int SafeClear(int* state, void* arg);
  // Non-zero while a waiter must go on waiting.
  virtual int SafeTest(int* state);
  // SafeSet, then 1 (wake waiters) when the state is 0, else 0.
  virtual int SafeSetApp(int* state, void* a, void* b);
  virtual ~ConditionLogic();

  static ConditionLogic* Default();
};

// The reader/writer mutex's rule: the state counts registered readers; set
// counts one off (and off the u32 argument when given), clear counts one
// on; waiters wait while readers remain.
class NX_EXPORT ReaderCounter : public ConditionLogic {
 public:
  int SafeSet(int* state, void* arg) override;
  int SafeClear(int* state, void* arg) override;
  int SafeTest(int* state) override;
  static ConditionLogic* Instance();
};

// The resource watcher's rule: users count; waiters wait for zero.
class NX_EXPORT __ResourceLogic : public ConditionLogic {
 public:
  int SafeSet(int* state, void* arg) override;
  int SafeClear(int* state, void* arg) override;
  int SafeTest(int* state) override;
  static ConditionLogic* Instance();
};

// The lockable watcher's rule: as __ResourceLogic on the low 31 bits; bit
// 31 marks the watcher closed.
class NX_EXPORT __LockableResourceLogic : public ConditionLogic {
 public:
  int SafeSet(int* state, void* arg) override;
  int SafeClear(int* state, void* arg) override;
  int SafeTest(int* state) override;
  static ConditionLogic* Instance();
};

class NX_EXPORT Condition : public NxSynchroObj {
 public:
  explicit Condition(const char* name);
  ~Condition() override;
  // Applies SafeSet and wakes one waiter; returns the state.
  virtual int SetCondition(void* arg);
  // -1 while the state is negative (nothing changes); else applies
  // SafeClear and returns the state.
  virtual int ClearCondition(void* arg);
  // Waits while SafeTest of `state` (the condition's own when null) says
  // so: 0, or ERR_NX_CS_TIMEOUT when a round of waiting of `timeout`
  // milliseconds passes (NxCOND_INFINITE: no limit). With keepLocked the
  // caller still holds the condition's lock and must call Unlock.
  virtual int WaitForCondition(unsigned short keepLocked, unsigned int timeout, void* state);
  virtual int Unlock();
  virtual void GetInfo(char* buffer, int size);
  virtual int Lock();
  virtual int SetConditionApp(void* a, void* b);

  // A new thread-safe condition (a POSIXCondition); the caller owns it.
  static Condition* MakeCondition(const char* name);

  // Replaces the logic (not owned); done right after construction.
  void SetLogic(ConditionLogic* value) { logic = value; }
  // The raw state. REQUIRES: the caller holds the lock, or nothing else
  // uses the condition.
  int* State() { return &state; }

 protected:
  ConditionLogic* logic;
  int state = 0;
};

// Counts the users of a resource so that its owner can wait until all are
// gone. Thread-safe.
class NX_EXPORT NxResourceWatcher {
 public:
  NxResourceWatcher();
  virtual ~NxResourceWatcher();
  // Counts a user on; -1 (refused) while the watcher is closed.
  virtual int IncrementCounter();
  // Counts a user off and wakes one waiter.
  virtual int DecrementCounter();
  // Waits without limit until the count is 0; the argument is not used.
  virtual int WaitForZero(unsigned int timeout);
  virtual int Reset();
  // The condition's raw state (for the lockable watcher including bit 31).
  int Counter();

  NxResourceWatcher(const NxResourceWatcher&) = delete;
  NxResourceWatcher& operator=(const NxResourceWatcher&) = delete;

 protected:
  explicit NxResourceWatcher(ConditionLogic* logic);
  Condition* cond;  // "ResourceWatcher"; owned
};

// A watcher that closes while its owner waits: WaitForZero refuses every
// further user until Reset opens it again.
class NX_EXPORT NxLockableResourceWatcher : public NxResourceWatcher {
 public:
  NxLockableResourceWatcher();
  int WaitForZero(unsigned int timeout) override;
  int Reset() override;
};

#endif  // NX_INC_NXCOND_H_
