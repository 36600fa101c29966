// The event receiver of a base and the notes its events carry.
#include "inc/nxexcept.h"

#include <atomic>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcmgr.h"
#include "inc/nxnote.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxversioninfo.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

NxNote::~NxNote() = default;

int NxObjectNote::TriggeredBySameClient() const {
  if (trigger == nullptr) return ERR_NX_ILLEGAL_USE;
  if (trigger->transactionId == 0) return ERR_NXC_PROTOCOL_VERSION;
  // The base's own client id comes with the client/server subsystems.
  return ERR_NX_NOT_IMPL;
}

int NxObjectNote::TriggeredBySameTransaction(NxTransaction*) const {
  const int same = TriggeredBySameClient();
  if (same <= 0) return same;
  return ERR_NX_NOT_IMPL;
}

NxEventSource::~NxEventSource() = default;

// ---------------------------------------------------------------------------
// NxExcept

namespace {

std::atomic<u64> gNextReceiverSerial{1};

// The answer of the last action pending event on this thread, and the
// receiver it belongs to. One slot: a thread runs one action at a time,
// and an action on another base in between only forgets a stop answer,
// which the application then gives again.
struct ThreadPending {
  u64 receiver = 0;
  u32 answer = 0;
};
// Both in static thread storage, as the threads library's own record is:
// every step of a walk reads them, without a call.
thread_local ThreadPending tPending __attribute__((tls_model("initial-exec")));

thread_local NxQuietActions* tQuiet __attribute__((tls_model("initial-exec"))) = nullptr;  // innermost scope

}  // namespace

NxQuietActions::NxQuietActions(const NxExcept* receiver) : receiver_(receiver), outer_(tQuiet) {
  tQuiet = this;
}

NxQuietActions::~NxQuietActions() { tQuiet = outer_; }

bool NxQuietActions::Silences(const NxExcept* receiver) {
  for (const NxQuietActions* scope = tQuiet; scope != nullptr; scope = scope->outer_) {
    if (receiver != nullptr && scope->receiver_ == receiver) return true;
  }
  return false;
}

NxExcept::NxExcept(NxBase* base)
    : NxComReg(base, NxSERVICE_EVENT_RECEIVER),
      serial_(gNextReceiverSerial.fetch_add(1, std::memory_order_relaxed)) {}

NxExcept::~NxExcept() { delete eventSource; }

int NxExcept::GetName1(NxString&) { return 0; }

int NxExcept::DisableFurtherEvents() {
  return eventSource != nullptr ? eventSource->DisableFurtherEvents(-1) : 0;
}

int NxExcept::EnableFurtherEvents() {
  return eventSource != nullptr ? eventSource->EnableFurtherEvents() : 0;
}

void NxExcept::ResetPending(u32 id) {
  NxExcMgr* manager = database_ != nullptr ? database_->GetThisExcMgr() : nullptr;
  if (manager != nullptr) manager->SetLastPendingAnswer(0);
  SetThreadPendingAnswer(0);
  pendingId.store(id, std::memory_order_relaxed);
}

bool NxExcept::ActionEventsDelivered() const {
  return (GetFlags() & NxEXCEPT_ACTION_EVENTS) != 0 && !NxQuietActions::Silences(this);
}

u32 NxExcept::ThreadPendingAnswer() const {
  return tPending.receiver == serial_ ? tPending.answer : 0;
}

void NxExcept::SetThreadPendingAnswer(u32 answer) const {
  tPending.receiver = serial_;
  tPending.answer = answer;
}

void NxExcept::SetEventSource(NxEventSource* source) {
  if (source == eventSource) return;
  delete eventSource;
  eventSource = source;
}

// ---------------------------------------------------------------------------
// NxLocalExcept

namespace {

constexpr u32 kStopAnswer = 4;  // an application's answer that stops the action

NxExcMgr* ManagerOf(NxBase* base) { return base != nullptr ? base->GetThisExcMgr() : nullptr; }

}  // namespace

NxLocalExcept::~NxLocalExcept() = default;

int NxLocalExcept::ActionStarting() {
  if (!ActionEventsDelivered()) return 0;
  ResetPending(0);
  NxExcMgr* manager = ManagerOf(database_);
  return manager != nullptr ? manager->ActionStarting() : 0;
}

// The answer is kept per thread: two actions running at once on one base
// each stop on their own application's answer, and the start of one does
// not undo the stop of the other.
int NxLocalExcept::ActionPending(short progress) {
  if (!ActionEventsDelivered()) return 0;
  NxExcMgr* manager = ManagerOf(database_);
  if (manager == nullptr) return 0;
  if (ThreadPendingAnswer() == kStopAnswer) return static_cast<int>(kStopAnswer);
  if (manager->GetActionPendingRate() == 0) {
    SetThreadPendingAnswer(0);
    return 0;
  }
  const int answer = manager->ActionPending(progress);
  SetThreadPendingAnswer(static_cast<u32>(answer));
  return answer;
}

int NxLocalExcept::ActionTerminated() {
  if (!ActionEventsDelivered()) return 0;
  NxExcMgr* manager = ManagerOf(database_);
  return manager != nullptr ? manager->ActionTerminated() : 0;
}

int NxLocalExcept::Information(NxInformation& info) {
  NxExcMgr* manager = ManagerOf(database_);
  return manager != nullptr ? manager->Information(info) : 0;
}

int NxLocalExcept::Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* spec,
                         NxPersClassBuffer*) {
  if (database_ == nullptr || database_->GetNxMgr() == nullptr) return 0;
  MTXChecker reader("NxLocalExcept::Watch", NxMTX_SHARED, database_);
  CSChecker section("NxMgr::CS", NxCS_NX_MGR, database_);
  NxChangeCurrentTransaction current(database_, const_cast<NxTransaction*>(t));
  return database_->GetNxMgr()->Notify(t, note, spec);
}

int NxLocalExcept::Broadcast(NxDBBroadcast& b) {
  if ((b.flags & NxBROADCAST_APPLY) != 0 && b.action != 0) {
    if (b.action == NxBROADCAST_RECONNECT && database_ != nullptr &&
        database_->GetAdmin() != nullptr) {
      (void)database_->GetAdmin()->SetReconnectServer(b.argument, 0);  // the next reconnect tells
    } else if (b.action != NxBROADCAST_RECONNECT) {
      b.code = ERR_NX_ILLEGAL_PARAMETER;
    }
  }
  if ((b.flags & NxBROADCAST_NOT_LOCAL) != 0 || database_ == nullptr) return 0;
  MTXChecker reader("NxLocalExcept::Broadcast", NxMTX_SHARED, database_);
  int result = 0;
  if ((b.flags & NxBROADCAST_TO_BASE) != 0) {
    NxExcMgr* manager = ManagerOf(database_);
    if (manager != nullptr) {
      result = manager->Information(b);
      if (result < 0) return result;
    }
  }
  if ((b.flags & NxBROADCAST_PER_TRANSACTION) != 0) {
    for (u32 i = 0;; ++i) {
      NxTransactionResource* resource = database_->GetTransactionResource(i);
      if (resource == nullptr) break;
      if (resource->GetOwner() == nullptr) continue;
      NxChangeCurrentTransaction current(database_, resource->GetOwner());
      if (resource->GetExcMgr() == nullptr) {
        NxExcMgr* own = new (std::nothrow) NxExcMgr(database_);
        if (own == nullptr) return ERR_NX_MEMORY;
        resource->SetExcMgr(own);
      }
      result = resource->GetExcMgr()->Information(b);
      if (result < 0) return result;
    }
  }
  return result;
}
