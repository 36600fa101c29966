// The exception manager: how the application hears of errors, information
// messages, long-running actions and class-version conflicts. Every base
// has one (its implementation record derives from it) and every
// transaction resource has its own. A manager without a handler for an
// event passes it to its base's manager, and that one to the process-wide
// default callback.
//
// Thread-safety: the Set operations are for set-up time and take no lock;
// the Change operations swap a handler under section 2 of the root's
// thread manager. Events run on the thread that causes them.
#ifndef NX_INC_NXEXCMGR_H_
#define NX_INC_NXEXCMGR_H_

#include <atomic>

#include "inc/nxcallback.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxInformation;
class NxProfileInfo;
class NxVersionInfo;

// Told when a profiled operation starts and ends; the client/server module
// supplies the implementation.
class NX_EXPORT NxProfilingCallback {
 public:
  virtual ~NxProfilingCallback();
  virtual int StartProfiling(NxProfileInfo& info) = 0;
  virtual int EndProfiling(NxProfileInfo& info) = 0;
};

class NX_EXPORT NxExcMgr : public NxCallback {
 public:
  // No handlers; the pending rate is the global "actionPendingRate" (0)
  // when a base is given and the kernel runs.
  explicit NxExcMgr(NxBase* base);
  // Copies the base and the pending rate, no handler.
  NxExcMgr(const NxExcMgr& other);
  NxExcMgr& operator=(const NxExcMgr&) = delete;
  ~NxExcMgr() override;

  // Each answers the handler's int answer, 0 when nobody handles it.
  virtual int ActionStarting();
  virtual int ActionPending(int value);
  virtual int ActionTerminated();
  virtual int Error(int code);
  virtual int Information(NxInformation& info);
  virtual int DetermineObjectConversion(NxVersionInfo& info);

  // The first profiling callback along this manager and its base's.
  int StartProfiling(NxProfileInfo& info);
  int EndProfiling(NxProfileInfo& info);

  // Installing handlers (set-up time, no lock). An action callback or a
  // pending method makes a rate of 0 into 1.
  void SetActionCallback(NxActionCallback* callback);
  void SetExceptionCallback(NxExceptionCallback* callback);
  void SetProfilingCallback(NxProfilingCallback* callback);
  void SetError(NxCallbackBase* object, NxFuncInt method);
  void SetActionPending(NxCallbackBase* object, NxFuncInt method);
  void SetActionTerminated(NxCallbackBase* object, NxFunc method);
  void SetActionStarting(NxCallbackBase* object, NxFunc method);

  // Replacing handlers under section 2; each answers the previous one.
  NxActionCallback* ChangeActionCallback(NxActionCallback* callback);
  NxExceptionCallback* ChangeExceptionCallback(NxExceptionCallback* callback);
  NxProfilingCallback* ChangeProfilingCallback(NxProfilingCallback* callback);
  NxMethodRef ChangeError(NxMethodRef& method);
  NxMethodRef ChangeActionPending(NxMethodRef& method);
  NxMethodRef ChangeActionTerminated(NxMethodRef& method);
  NxMethodRef ChangeActionStarting(NxMethodRef& method);

  // The base's own manager, or null when this is that one.
  NxExcMgr* GetBaseExcMgr() const;
  NxBase* GetBase() const { return base_; }

  // Whether an action-pending method or an action callback is installed.
  bool WantsPendingActions() const {
    return actionPending_.IsSet() || actionCallback_ != nullptr;
  }
  i32 GetActionPendingRate() const { return actionPendingRate_; }
  void SetActionPendingRate(i32 rate) { actionPendingRate_ = rate; }
  // The remote receivers' record of the last pending answer (any thread).
  u32 GetLastPendingAnswer() const { return lastPendingAnswer_.load(std::memory_order_relaxed); }
  void SetLastPendingAnswer(u32 answer) {
    lastPendingAnswer_.store(answer, std::memory_order_relaxed);
  }

 protected:
  void RaiseRateFromZero() {
    if (actionPendingRate_ == 0) actionPendingRate_ = 1;
  }

  NxBase* base_;  // not owned
  i32 actionPendingRate_ = 0;
  NxMethodRef actionStarting_;
  NxMethodRef actionPending_;
  NxMethodRef actionTerminated_;
  NxMethodRef error_;
  NxActionCallback* actionCallback_ = nullptr;        // not owned
  NxExceptionCallback* exceptionCallback_ = nullptr;  // not owned
  NxProfilingCallback* profilingCallback_ = nullptr;  // not owned
  std::atomic<u32> lastPendingAnswer_{0};
};

// The process-wide last resort of every chain: errors and information
// answer 0, object conversion is decided by the version numbers.
class NX_EXPORT defaultExceptionCallback : public NxExceptionCallback {
 public:
  int Error(int code) override;
  int Information(NxInformation& info) override;
  int DetermineObjectConversion(NxVersionInfo& info) override;
};

// The one instance, made when the kernel library is loaded.
NX_EXPORT defaultExceptionCallback& NxDefaultExceptionCallback();

#endif  // NX_INC_NXEXCMGR_H_
