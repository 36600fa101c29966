// Configuration reads of the transaction resources.
#include "nxcore/trans/txn_settings.h"

#include <mutex>

#include "inc/nxconfig.h"
#include "inc/nxtxnmodel.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/storage/db_config.h"

namespace nx_trans {
namespace {

using nx_storage::KeyScope;
using nx_storage::ReadDatabaseKey;

// Each value has a flag of its own, so one group of keys can be kept while the others are still
// unread. The flag tells whether a value is kept, because the value itself may rightly equal its
// default.
struct OnceRead {
  bool accessPatternRead = false;
  AccessPatternCacheKeys accessPattern;
  bool implicitRead = false;
  ImplicitModelKeys implicit;
  bool saveRead = false;
  u32 saveBits = 0;
};

std::mutex& OnceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold OnceMutex for as long as they use the returned reference.
OnceRead& Once() {
  static OnceRead values;
  return values;
}

// Global keys are read for good only from an installed configuration;
// before one exists the defaults serve without being kept.
bool ConfigInstalled() { return DefaultConfig() != nullptr; }

// The value kept in `value`, read by `read` the first time.
template <class T, class Read>
T ReadOnce(bool OnceRead::*isRead, T OnceRead::*value, Read read) {
  // The lock is held across the read, so two threads cannot both do the first read. std::mutex is
  // not recursive, so a read function must not lead back into ReadOnce.
  std::lock_guard<std::mutex> lock(OnceMutex());
  OnceRead& once = Once();
  if (once.*isRead) return once.*value;
  const T fresh = read();
  if (ConfigInstalled()) {
    once.*value = fresh;
    once.*isRead = true;
  }
  return fresh;
}

}  // namespace

u16 DisableObjDescTxnList(const std::string& database) {
  u16 value = 0;
  (void)ReadDatabaseKey(database, "disableObjDescTxnList", KeyScope::kDatabaseThenGlobal, value);
  return value;
}

unsigned MaxCachedBufSize(const std::string& database) {
  int value = 128;
  (void)ReadDatabaseKey(database, "maxCachedBufSize", KeyScope::kDatabaseThenGlobal, value);
  return static_cast<unsigned>(value);
}

int StorageClusteringWanted(const std::string& database) {
  std::string value;
  if (ReadDatabaseKey(database, "storageClusteringPattern", KeyScope::kDatabaseThenGlobal,
                      value) < 0) {
    return 1;
  }
  // The comparison is exact: "None" or an empty value still gives 1.
  return value == "none" ? 0 : 1;
}

bool DescendingStoreOrder(const std::string& database) {
  u16 value = 0;
  // Only a negative result leads to the second key. If descendingStoreOrder is present with 0, a
  // reverseStoreOrder of 1 is not looked at.
  if (ReadDatabaseKey(database, "descendingStoreOrder", KeyScope::kDatabaseThenGlobal, value) <
      0) {
    value = 0;
    (void)ReadDatabaseKey(database, "reverseStoreOrder", KeyScope::kDatabaseThenGlobal, value);
  }
  return value != 0;
}

AccessPatternCacheKeys AccessPatternCache() {
  return ReadOnce(&OnceRead::accessPatternRead, &OnceRead::accessPattern, [] {
    AccessPatternCacheKeys keys;
    int size = 0;
    // sizeFound tells a configured size of 0 from a missing key, as both leave size at 0.
    keys.sizeFound = ReadDatabaseKey(std::string(), "accessPatternBufferCacheSize",
                                     KeyScope::kGlobalOnly, size) == 0;
    if (keys.sizeFound) keys.size = size;
    (void)ReadDatabaseKey(std::string(), "accessPatternBufferCacheSwapOutPercentage",
                          KeyScope::kGlobalOnly, keys.percentage);
    return keys;
  });
}

ImplicitModelKeys ImplicitModel() {
  return ReadOnce(&OnceRead::implicitRead, &OnceRead::implicit, [] {
    ImplicitModelKeys keys;
    u16 value = 0;
    if (ReadDatabaseKey(std::string(), "disableImplicitTransactionNesting", KeyScope::kGlobalOnly,
                        value) == 0) {
      // The value is unsigned and 16 bits wide, so no configured number can look like the -1 of a
      // missing key; 65535 stays 65535.
      keys.disableImplicitNesting = value;
    }
    if (ReadDatabaseKey(std::string(), "disableShadowIndices", KeyScope::kGlobalOnly, value) ==
        0) {
      keys.disableShadowIndices = value;
    }
    return keys;
  });
}

u32 SaveForReconnectBitsOf(int value) {
  if (value == 0) return 0;
  // With the mask 0xFF00, a value of 0x0180 gives 0x0100, while 1 has no bit under the mask and so
  // gives all of 0xFF00.
  const u32 bits = static_cast<u32>(value) & NX_TXN_PROPS_RC_SAVE_MASK;
  return bits != 0 ? bits : NX_TXN_PROPS_RC_SAVE_MASK;
}

u32 SaveForReconnectBits() {
  return ReadOnce(&OnceRead::saveRead, &OnceRead::saveBits, [] {
    int value = 0;
    (void)ReadDatabaseKey(std::string(), "saveForReconnect", KeyScope::kGlobalOnly, value);
    return SaveForReconnectBitsOf(value);
  });
}

void ForgetOnceReadSettings() {
  std::lock_guard<std::mutex> lock(OnceMutex());
  // Replacing the whole struct drops the flags along with the values. Results returned earlier are
  // copies and do not change.
  Once() = OnceRead();
}

}  // namespace nx_trans
