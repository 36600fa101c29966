/*
 * Takes the node cache budget of an open index file from the configuration and passes checksum
 * failures of its records on to the event callback, which it owns and deletes.
 */
#include "indexservice/filemgm.h"

#include "indexservice/event_callback.h"
#include "inc/internal/nxdbevent.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"

NxEventCallback::~NxEventCallback() = default;

filemgm_t::filemgm_t(NxEventCallback* events, TransactionManager* transactions)
    : ZIRO(ZIRO_IDXFILE), eventCallback(events), manager_(transactions) {
  int megabytes = 10;
  const char* global[] = {nullptr};
  // An absent key keeps the default.
  (void)NxConfigGetInt("maxIndexCacheSizeMB", megabytes, global);
  // The default of 10 gives 10485760 bytes; a negative setting becomes 0 instead of wrapping to a
  // huge budget.
  nodeCacheBudget = static_cast<u64>(megabytes > 0 ? megabytes : 0) * 1048576u;
}

filemgm_t::~filemgm_t() { delete eventCallback; }

void filemgm_t::ReportCorruptedRecord(u32 record, u16 recordType, MemFile* image) {
  if (eventCallback == nullptr) return;
  // The u suffix picks the overload that takes a category; a plain 1 would match the listener one.
  if (eventCallback->InterestedListener(1u, NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD) == 0) return;
  NxCorruptedRecordEventI event(nullptr, ERR_NX_CHECKSUM_ERROR, record, recordType, image);
  // What the receiver does with the event is its own affair.
  (void)eventCallback->Dispatch(&event);
}
