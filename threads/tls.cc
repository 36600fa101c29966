// The thread-local record and its reader/writer records.
#include <pthread.h>

#include <mutex>

#include "inc/nxcond.h"
#include "inc/nxthread.h"
#include "threads/report.h"
#include "threads/rw_records.h"

// The calling thread's record, as the key holds it: read on every kernel
// call, so it is kept where one load finds it. The key stays the owner
// (its destructor ends the record with the thread).
thread_local NxTLS* nxthreads::callerRecord __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

using nxthreads::callerRecord;

pthread_key_t g_key;
std::once_flag g_keyOnce;

// At thread end the record goes, whatever its attach count.
void DestroyAtThreadEnd(void* record) {
  if (callerRecord == record) callerRecord = nullptr;
  delete static_cast<NxTLS*>(record);
}

void CreateKey() {
  const int err = pthread_key_create(&g_key, &DestroyAtThreadEnd);
  NX_THREADS_ASSERT(err == 0, "err == 0");
}

void EnsureKey() { std::call_once(g_keyOnce, CreateKey); }

NxTLS* CurrentRecord() { return callerRecord; }

void SetCurrentRecord(NxTLS* record) {
  EnsureKey();
  const int err = pthread_setspecific(g_key, record);
  NX_THREADS_ASSERT(err == 0, "err == 0");
  callerRecord = record;
}

}  // namespace

NxTLS::NxTLS() : self(this) {}

NxTLS::~NxTLS() {
  while (NxSimpleLinkedListItem* item = RemoveFirst()) delete static_cast<NxTLSRWRecord*>(item);
  while (NxTLSRWRecord* spare = spareRWRecord) {
    spareRWRecord = spare->nextSpare;
    delete spare;
  }
  delete extended;
  // Cleared first: the list clears the slot it still occupies.
  NxExtendedBase* details = errorDetails;
  errorDetails = nullptr;
  delete details;
  delete cond;
  if (refArrayDim >= 2) {
    delete[] refArray;
  } else if (refArrayDim == 1) {
    delete refArray;
  }
}

NxTLS* NxThreadAttach() {
  NxTLS* record = CurrentRecord();
  if (record == nullptr) {
    record = new NxTLS;
    SetCurrentRecord(record);
  }
  ++record->attachCount;
  return record;
}

NxTLS* NxTLS::AttachCaller() {
  NxTLS* retval = NxThreadAttach();
  NX_THREADS_ASSERT(retval != nullptr, "retval");
  return retval;
}

void NxThreadDetach(NxTLS* record) {
  NxTLS* mine = CurrentRecord();
  if (record == nullptr) record = mine;
  if (record == nullptr) return;
  if (record->attachCount > 0) --record->attachCount;
  if (record->attachCount == 0) {
    if (record == mine) SetCurrentRecord(nullptr);
    delete record;
  }
}

namespace {

// The caller's record, attached on first use: read directly where a lock
// entry needs it, without the call through GetThreadLocalStorage.
NxTLS* CallerRecord() {
  NxTLS* record = CurrentRecord();
  return record != nullptr ? record : NxTLS::GetThreadLocalStorage();
}

// Unlinks a linked record and keeps it for reuse. The newest record is
// the head (records are inserted first), and it is the one a thread most
// often gives up: taken off there without a walk.
void Drop(NxTLS* tls, NxTLSRWRecord* r) {
  if (tls->GetHead() == r) {
    (void)tls->RemoveFirst();
  } else {
    (void)tls->RemoveItem(r);  // linked: cannot fail
  }
  r->nextSpare = tls->spareRWRecord;
  tls->spareRWRecord = r;
}

}  // namespace

NxTLSRWRecord* nxthreads::AddRWRecord(const NxRW_Mutex* mutex) {
  NxTLS* tls = CallerRecord();
  NxTLSRWRecord* r = tls->spareRWRecord;
  if (r != nullptr) {
    tls->spareRWRecord = r->nextSpare;
    r->nextSpare = nullptr;
  } else {
    r = new NxTLSRWRecord;
  }
  r->mutex = mutex;
  r->value = 0;
  tls->InsertFirst(r);
  return r;
}

void nxthreads::DropRWRecord(NxTLSRWRecord* record) { Drop(CallerRecord(), record); }

u32* NxTLSReaderWriterRecord(const NxRW_Mutex* mutex) {
  return &nxthreads::FindOrAddRWRecord(mutex)->value;
}

int NxTLSRemoveReaderWriterRecord(const NxRW_Mutex* mutex) {
  NxTLS* tls = CallerRecord();
  NxTLSRWRecord* r = nxthreads::FindRWRecord(tls, mutex);
  if (r == nullptr) return 1;
  Drop(tls, r);
  return 0;
}

Condition** TLSGetCondition() {
  NxTLS* myTLS = NxTLS::GetThreadLocalStorage();
  if (myTLS->cond == nullptr) {
    myTLS->cond = Condition::MakeCondition("TLS Cond");
    NX_THREADS_ASSERT(myTLS->cond != nullptr, "(myTLS->cond != 0)");
  }
  return &myTLS->cond;
}

void NxTLSSetAsyncWatcherThread() { NxTLS::GetThreadLocalStorage()->asyncWatcher = 1; }

u32 NxTLSisAsyncWatcherThread() {
  NxTLS* record = CurrentRecord();
  return record != nullptr ? record->asyncWatcher : 0;
}

void NxTLSPrepareStackTrace() {}
void NxTLSStackTrace(NxTLS* record) { (void)record; }
void NxTLSTerminateStackTrace() {}
