#include "indexservice/filemgm.h"

#include "indexservice/event_callback.h"
#include "inc/tools/nxhooks.h"

NxEventCallback::~NxEventCallback() = default;

filemgm_t::filemgm_t(NxEventCallback* events, TransactionManager* transactions)
    : ZIRO(ZIRO_IDXFILE), eventCallback(events), manager_(transactions) {
  int megabytes = 10;
  const char* global[] = {nullptr};
  // An absent key keeps the default.
  (void)NxConfigGetInt("maxIndexCacheSizeMB", megabytes, global);
  nodeCacheBudget = static_cast<u64>(megabytes > 0 ? megabytes : 0) * 1048576u;
}

filemgm_t::~filemgm_t() { delete eventCallback; }
