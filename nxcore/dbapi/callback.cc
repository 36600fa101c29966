// Callback objects, method references and the default callbacks.
#include <atomic>

#include "inc/nxcallback.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxinit.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxversioninfo.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The last callback id drawn; process-wide.
std::atomic<u32> g_lastCallbackId{0};

u32 DrawCallbackId() {
  u32 id;
  do {
    // fetch_add returns the value before the addition, so the 1 added here gives the id drawn:
    // after 41 the next id is 42. When the counter wraps from 4294967295 to 0, the loop draws once
    // more and returns 1.
    id = g_lastCallbackId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);  // 0 means "not drawn yet"
  return id;
}

}  // namespace

void NxSetLastCallbackId(u32 last) { g_lastCallbackId.store(last, std::memory_order_relaxed); }

// --- NxCallbackBase ---

NxCallbackBase::~NxCallbackBase() = default;

int NxCallbackBase::Notify(NxObjectNote*) { return 0; }

int NxCallbackBase::_Notify(NxObjectNote* note) { return Notify(note); }

int NxCallbackBase::ForgetCallback(const NxTransactionResource* resource) {
  // Most callbacks (every loaded object's) were never registered: asked
  // first, that needs no look for the watch manager.
  if (!IsRegistered()) return 0;
  NxCallbackMgr* watches = GetWatches();
  if (watches != nullptr) (void)watches->Forget(this, resource);
  return 0;
}

void NxCallbackBase::ForceForgetCallback() { SetRegistered(); }

// --- NxCallback ---

NxCallback::~NxCallback() {
  (void)ForgetCallback(nullptr);
  // The id is cleared only after the callback is forgotten. The registry's Forget asks for it
  // through GetID, which would draw a fresh one for a zero id and so miss the watches kept under
  // the old one.
  id_ = 0;
  registered_ = 0;
}

int NxCallback::GetID(NxRef& id) const {
  if (id_ == 0) {
    CSChecker lock("NxCallback::NxCallback", NxCS_CALLBACK_ID, globalThreadMgr);  // none before start-up
    // Tested again under the lock, so that an id drawn by another thread during the wait is kept.
    if (id_ == 0) id_ = DrawCallbackId();
  }
  // The id is dressed as an object reference, with the number in L and kOriginPart as database
  // part, so that a callback can be an origin in the watch registry like an object.
  id = NxRef();
  id.oid.L = id_;
  id.D = NxRef::kOriginPart;
  id.clid = NxClassId();
  return 0;
}

unsigned short NxCallback::IsRegistered() const { return registered_; }
void NxCallback::SetRegistered() { registered_ = 1; }
void NxCallback::UnsetRegistered() { registered_ = 0; }

// --- NxMethodRef ---

void NxMethodRef::Set(NxCallbackBase* object) {
  pCallback = object;
  Method = nullptr;
  MethodCallback = nullptr;
  MethodInt = nullptr;
}

void NxMethodRef::Set(NxCallbackBase* object, NxFunc method) {
  // Only the Set without a method clears the three method pointers. This one and the two below
  // replace their own pointer and leave the others as they are.
  pCallback = object;
  Method = method;
}

void NxMethodRef::Set(NxCallbackBase* object, NxFuncCallback method) {
  pCallback = object;
  MethodCallback = method;
}

void NxMethodRef::Set(NxCallbackBase* object, NxFuncInt method) {
  pCallback = object;
  MethodInt = method;
}

int NxMethodRef::Call() const {
  if (pCallback == nullptr || Method == nullptr) return 0;
  return (pCallback->*Method)();
}

int NxMethodRef::Call(NxObjectNote* note) const {
  if (pCallback == nullptr) return 0;
  if (MethodCallback == nullptr) return pCallback->Notify(note);
  return (pCallback->*MethodCallback)(note);
}

int NxMethodRef::Call(int value) const {
  if (pCallback == nullptr) return 0;
  // Without an int method the value is dropped and the plain method, if set, is called instead.
  if (MethodInt == nullptr) return Call();
  return (pCallback->*MethodInt)(value);
}

// --- The default callbacks ---

int NxExceptionCallback::Error(int) { return 0; }
int NxExceptionCallback::Information(NxInformation&) { return 0; }
int NxExceptionCallback::HandleObjectConversion(NxVersionInfo&) { return 0; }

int NxExceptionCallback::DetermineObjectConversion(NxVersionInfo& info) {
  if (info.stored == nullptr || info.current == nullptr) {
    info.handler = nullptr;
    return NxCONVERSION_DEFAULT;
  }
  // Only a stored version newer than the current one is treated apart. Stored 5 against current 3
  // is suppressed on write-back and converted by default otherwise; stored 3 against current 5
  // takes the default in both cases.
  if (info.stored->GetDescId().version <= info.current->GetDescId().version) {
    return NxCONVERSION_DEFAULT;
  }
  return info.conversionKind == NxCONVERT_ON_WRITE_BACK ? NxCONVERSION_SUPPRESS
                                                         : NxCONVERSION_DEFAULT;
}

int NxActionCallback::ActionStarting() { return 0; }
int NxActionCallback::ActionTerminated() { return 0; }
int NxActionCallback::ActionPending(int) { return 0; }
