// The thread-local record and its reader/writer records.
#include <pthread.h>

#include <mutex>

#include "inc/nxcond.h"
#include "inc/nxthread.h"
#include "threads/report.h"

namespace {

pthread_key_t g_key;
std::once_flag g_keyOnce;

// The calling thread's record, as the key holds it: read on every kernel
// call, so it is kept where one load finds it. The key stays the owner
// (its destructor ends the record with the thread).
thread_local NxTLS* t_record __attribute__((tls_model("initial-exec"))) = nullptr;

// At thread end the record goes, whatever its attach count.
void DestroyAtThreadEnd(void* record) {
  if (t_record == record) t_record = nullptr;
  delete static_cast<NxTLS*>(record);
}

void CreateKey() {
  const int err = pthread_key_create(&g_key, &DestroyAtThreadEnd);
  NX_THREADS_ASSERT(err == 0, "err == 0");
}

void EnsureKey() { std::call_once(g_keyOnce, CreateKey); }

NxTLS* CurrentRecord() { return t_record; }

void SetCurrentRecord(NxTLS* record) {
  EnsureKey();
  const int err = pthread_setspecific(g_key, record);
  NX_THREADS_ASSERT(err == 0, "err == 0");
  t_record = record;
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

NxTLS* NxTLS::GetThreadLocalStorage() {
  NxTLS* record = CurrentRecord();
  if (record != nullptr) return record;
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
NxTLSRWRecord* FindRecord(NxTLS* tls, const NxRW_Mutex* mutex) {
  for (NxSimpleLinkedListItem* i = tls->GetHead(); i != nullptr; i = i->GetNext()) {
    NxTLSRWRecord* r = static_cast<NxTLSRWRecord*>(i);
    if (r->mutex == mutex) return r;
  }
  return nullptr;
}
}  // namespace

u32* NxTLSReaderWriterRecord(const NxRW_Mutex* mutex) {
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  if (NxTLSRWRecord* found = FindRecord(tls, mutex)) return &found->value;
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
  return &r->value;
}

int NxTLSRemoveReaderWriterRecord(const NxRW_Mutex* mutex) {
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  NxTLSRWRecord* r = FindRecord(tls, mutex);
  if (r == nullptr) return 1;
  tls->RemoveItem(r);  // present: cannot fail
  r->nextSpare = tls->spareRWRecord;
  tls->spareRWRecord = r;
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
