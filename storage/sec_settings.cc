// Reading the storage library's process-wide settings.
#include "storage/sec_settings.h"

#include <atomic>

#include "inc/tools/nxhooks.h"

namespace sec {
namespace {

// A cached flag: kUnread until the key was read, then 0 or 1.
constexpr int kUnread = -1;

const char* kGlobal[] = {nullptr};
const char* kDebug[] = {"debug", nullptr};

std::atomic<int> disable_sharing{kUnread};
std::atomic<int> use_fdatasync{kUnread};
std::atomic<int> need_flush{kUnread};
std::atomic<int> initialize_file{1};

bool CachedFlag(std::atomic<int>& cache, const char* key, const char** sections,
                bool fallback) {
  int value = cache.load(std::memory_order_relaxed);
  if (value == kUnread) {
    u16 flag = fallback ? 1 : 0;
    // An absent key or configuration leaves the default in `flag`.
    (void)NxConfigGetU16(key, flag, sections);
    value = flag != 0 ? 1 : 0;
    cache.store(value, std::memory_order_relaxed);
  }
  return value != 0;
}

}  // namespace

bool DisableFileSharingProtection() {
  return CachedFlag(disable_sharing, "disableFileSharingProtection", kGlobal, false);
}

bool UseFDataSync() { return CachedFlag(use_fdatasync, "useFDataSync", kGlobal, true); }

bool NeedFlush() { return CachedFlag(need_flush, "needFlush", kGlobal, false); }

bool TraceAccess() {
  // Looked up at every trace, so switching traces on takes effect at once.
  u16 flag = 0;
  (void)NxConfigGetU16("access", flag, kDebug);
  return flag != 0;
}

unsigned SequentialCacheChunkKB() {
  int kb = 256;
  (void)NxConfigGetInt("sequentialFileCacheChunkSizeKB", kb, kGlobal);
  return static_cast<unsigned>(kb);
}

int BlockCacheSizeKB() {
  int kb = 32768;
  (void)NxConfigGetInt("blockCacheSizeKB", kb, kGlobal);
  return kb;
}

int InitializeFile() { return initialize_file.load(std::memory_order_relaxed); }

void SetInitializeFile(int value) { initialize_file.store(value, std::memory_order_relaxed); }

void ResetSettingsForTest() {
  disable_sharing.store(kUnread, std::memory_order_relaxed);
  use_fdatasync.store(kUnread, std::memory_order_relaxed);
  need_flush.store(kUnread, std::memory_order_relaxed);
  initialize_file.store(1, std::memory_order_relaxed);
}

}  // namespace sec
