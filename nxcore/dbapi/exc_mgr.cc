// The exception manager's handler chains.
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxexcmgr.h"
#include "inc/nxinit.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// Routes errors, information, action progress and profiling events to the handler nearest to the
// manager they were raised on. Where an event has a method reference, that is tried first, then
// the manager's callback object, then the manager of its base. If none is found, error and
// information events and object conversions end at this process-wide default, while action and
// profiling events return 0. The first handler found decides the result alone; later ones are not
// asked. The Set and Change methods fill the slots that this search reads.
defaultExceptionCallback g_defaultCallback;

// Reading the old value and storing the new one happen under one lock, so two concurrent swaps of
// a slot cannot both return the same previous handler.
template <class T>
T Swap(T& slot, T value, const char* caller) {
  CSChecker lock(caller, NxCS_CALLBACK_MGR, globalThreadMgr);
  T previous = slot;
  slot = value;
  return previous;
}

}  // namespace

defaultExceptionCallback& NxDefaultExceptionCallback() { return g_defaultCallback; }

int defaultExceptionCallback::Error(int) { return 0; }
int defaultExceptionCallback::Information(NxInformation&) { return 0; }
// The qualified call runs the base class's own conversion decision; without the qualifier this
// method would call itself.
int defaultExceptionCallback::DetermineObjectConversion(NxVersionInfo& info) {
  return NxExceptionCallback::DetermineObjectConversion(info);
}

NxProfilingCallback::~NxProfilingCallback() = default;

// The configured rate is taken over only when the key is found; otherwise, or without a base, the
// member keeps its initial value.
NxExcMgr::NxExcMgr(NxBase* base) : base_(base) {
  if (base_ != nullptr && pNIXO != nullptr && pNIXO->config != nullptr) {
    int rate = 0;
    if (pNIXO->config->Get("actionPendingRate", rate, nullptr) == 0) actionPendingRate_ = rate;
  }
}

// Only the base and the rate are taken over. Handlers installed on the other manager are not
// copied, so they do not answer for the copy.
NxExcMgr::NxExcMgr(const NxExcMgr& other)
    : NxCallback(), base_(other.base_), actionPendingRate_(other.actionPendingRate_) {}

NxExcMgr::~NxExcMgr() = default;

// Null when this manager is itself the one its base hands out. That ends the search: without the
// check, such a manager would forward each unhandled event to itself without end.
NxExcMgr* NxExcMgr::GetBaseExcMgr() const {
  NxExcMgr* own = base_ != nullptr ? base_->GetThisExcMgr() : nullptr;
  return own != this ? own : nullptr;
}

int NxExcMgr::Error(int code) {
  if (error_.IsSet()) return error_.Call(code);
  if (exceptionCallback_ != nullptr) return exceptionCallback_->Error(code);
  if (NxExcMgr* base = GetBaseExcMgr()) return base->Error(code);
  return g_defaultCallback.Error(code);
}

// There is no method reference for this event, so the search starts at the callback object.
int NxExcMgr::Information(NxInformation& info) {
  if (exceptionCallback_ != nullptr) return exceptionCallback_->Information(info);
  if (NxExcMgr* base = GetBaseExcMgr()) return base->Information(info);
  return g_defaultCallback.Information(info);
}

int NxExcMgr::DetermineObjectConversion(NxVersionInfo& info) {
  if (exceptionCallback_ != nullptr) return exceptionCallback_->DetermineObjectConversion(info);
  if (NxExcMgr* base = GetBaseExcMgr()) return base->DetermineObjectConversion(info);
  return g_defaultCallback.DetermineObjectConversion(info);
}

int NxExcMgr::ActionStarting() {
  if (actionStarting_.IsSet()) return actionStarting_.Call();
  if (actionCallback_ != nullptr) return actionCallback_->ActionStarting();
  if (NxExcMgr* base = GetBaseExcMgr()) return base->ActionStarting();
  return 0;
}

// The reference and the callback object are checked separately at each level, so a callback object
// here still wins over a method reference set on the base's manager.
int NxExcMgr::ActionPending(int value) {
  if (actionPending_.IsSet()) return actionPending_.Call(value);
  if (actionCallback_ != nullptr) return actionCallback_->ActionPending(value);
  if (NxExcMgr* base = GetBaseExcMgr()) return base->ActionPending(value);
  return 0;
}

int NxExcMgr::ActionTerminated() {
  if (actionTerminated_.IsSet()) return actionTerminated_.Call();
  if (actionCallback_ != nullptr) return actionCallback_->ActionTerminated();
  if (NxExcMgr* base = GetBaseExcMgr()) return base->ActionTerminated();
  return 0;
}

int NxExcMgr::StartProfiling(NxProfileInfo& info) {
  if (profilingCallback_ != nullptr) return profilingCallback_->StartProfiling(info);
  // The base's callback is read directly instead of calling the base's StartProfiling, so the
  // search goes one level up and no further.
  NxExcMgr* base = GetBaseExcMgr();
  if (base != nullptr && base->profilingCallback_ != nullptr) {
    return base->profilingCallback_->StartProfiling(info);
  }
  return 0;
}

int NxExcMgr::EndProfiling(NxProfileInfo& info) {
  if (profilingCallback_ != nullptr) return profilingCallback_->EndProfiling(info);
  NxExcMgr* base = GetBaseExcMgr();
  if (base != nullptr && base->profilingCallback_ != nullptr) {
    return base->profilingCallback_->EndProfiling(info);
  }
  return 0;
}

void NxExcMgr::SetActionCallback(NxActionCallback* callback) {
  actionCallback_ = callback;
  // An action callback and a pending method can both answer ActionPending, so each method that
  // installs one of them, by Set or by Change, finishes with this call.
  RaiseRateFromZero();
}
void NxExcMgr::SetExceptionCallback(NxExceptionCallback* callback) {
  exceptionCallback_ = callback;
}
void NxExcMgr::SetProfilingCallback(NxProfilingCallback* callback) {
  profilingCallback_ = callback;
}
void NxExcMgr::SetError(NxCallbackBase* object, NxFuncInt method) {
  // A null object leaves the present reference in place, so this method cannot remove a handler;
  // ChangeError replaces it whatever the argument holds.
  if (object != nullptr) error_ = NxMethodRef(object, method);
}
void NxExcMgr::SetActionPending(NxCallbackBase* object, NxFuncInt method) {
  if (object == nullptr) return;
  actionPending_ = NxMethodRef(object, method);
  RaiseRateFromZero();
}
void NxExcMgr::SetActionTerminated(NxCallbackBase* object, NxFunc method) {
  if (object != nullptr) actionTerminated_ = NxMethodRef(object, method);
}
void NxExcMgr::SetActionStarting(NxCallbackBase* object, NxFunc method) {
  if (object != nullptr) actionStarting_ = NxMethodRef(object, method);
}

// The previous callback is returned so that the caller can put it back later. The swap's lock is
// already released when the rate is adjusted.
NxActionCallback* NxExcMgr::ChangeActionCallback(NxActionCallback* callback) {
  NxActionCallback* previous =
      Swap(actionCallback_, callback, "NxExcMgr::ChangeActionCallback");
  RaiseRateFromZero();
  return previous;
}
NxExceptionCallback* NxExcMgr::ChangeExceptionCallback(NxExceptionCallback* callback) {
  return Swap(exceptionCallback_, callback, "NxExcMgr::ChangeExceptionCallback");
}
NxProfilingCallback* NxExcMgr::ChangeProfilingCallback(NxProfilingCallback* callback) {
  return Swap(profilingCallback_, callback, "NxExcMgr::ChangeProfilingCallback");
}
// The argument is copied into the slot and left unchanged; the former reference comes back only as
// the return value.
NxMethodRef NxExcMgr::ChangeError(NxMethodRef& method) {
  return Swap(error_, method, "NxExcMgr::ChangeError");
}
NxMethodRef NxExcMgr::ChangeActionPending(NxMethodRef& method) {
  NxMethodRef previous = Swap(actionPending_, method, "NxExcMgr::ChangeActionPending");
  RaiseRateFromZero();
  return previous;
}
NxMethodRef NxExcMgr::ChangeActionTerminated(NxMethodRef& method) {
  return Swap(actionTerminated_, method, "NxExcMgr::ChangeActionTerminated");
}
NxMethodRef NxExcMgr::ChangeActionStarting(NxMethodRef& method) {
  return Swap(actionStarting_, method, "NxExcMgr::ChangeActionStarting");
}
