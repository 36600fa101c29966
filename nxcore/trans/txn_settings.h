// The configuration keys that shape a transaction resource when it is made
// and when its buffers are set up. Keys of a database are read in its
// section ("databases" \ logical name), else globally; the keys marked
// "once" are global and read once per process, the first time they are
// asked for after a configuration was installed.
//
// Thread-safe: the once-read values are kept under a mutex of their own.
#ifndef NX_NXCORE_TRANS_TXN_SETTINGS_H_
#define NX_NXCORE_TRANS_TXN_SETTINGS_H_

#include <string>

#include "sys/nxplatform.h"

namespace nx_trans {

// "disableObjDescTxnList" (16-bit, 0): nonzero suppresses the resource's
// object descriptor list.
u16 DisableObjDescTxnList(const std::string& database);
// "maxCachedBufSize" (integer, 128).
unsigned MaxCachedBufSize(const std::string& database);
// "storageClusteringPattern" (string): 1 unless the value is "none"; a
// missing key also gives 1.
int StorageClusteringWanted(const std::string& database);
// "descendingStoreOrder", or "reverseStoreOrder" only when the first is
// missing (16-bit, 0): true for descending batch store order.
bool DescendingStoreOrder(const std::string& database);

// "accessPatternBufferCacheSize" (integer, 0) and
// "accessPatternBufferCacheSwapOutPercentage" (integer, 20), once.
struct AccessPatternCacheKeys {
  int size = 0;
  bool sizeFound = false;
  int percentage = 20;
};
AccessPatternCacheKeys AccessPatternCache();

// "disableImplicitTransactionNesting" and "disableShadowIndices" (16-bit,
// once): -1 when the key is missing, else its value.
struct ImplicitModelKeys {
  int disableImplicitNesting = -1;
  int disableShadowIndices = -1;
};
ImplicitModelKeys ImplicitModel();

// The reconnect save bits of "saveForReconnect" (integer, 0, once): its
// bits 0xFF00, or 0xFF00 for a nonzero value without any of them.
u32 SaveForReconnectBits();
// The reconnect save bits of a key value.
u32 SaveForReconnectBitsOf(int value);

// Forgets the once-read values, so that the next question reads the
// configuration again. For tests.
void ForgetOnceReadSettings();

}  // namespace nx_trans

#endif  // NX_NXCORE_TRANS_TXN_SETTINGS_H_
