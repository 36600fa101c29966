// Process-wide hooks: default configuration, service stop flag, host name,
// registry and the test fault-injection hook.
#include "inc/tools/nxhooks.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<NxConfig*> g_config{nullptr};
std::atomic<const NxConfigAccess*> g_access{nullptr};
std::atomic<int> g_serviceStopped{0};

// The fault-injection counter; read from the configuration on first use.
std::atomic<bool> g_growCounterRead{false};
std::atomic<int> g_growCounter{0};

// The priority switch; -1 until read.
std::atomic<int> g_disablePriorityBoost{-1};

}  // namespace

// Reads and sets through one function: NX_CONFIG_QUERY returns the current pointer, another value
// replaces it and is itself returned, not the previous one. Only the pointer is kept, so the
// configuration must outlive its use.
NxConfig* DefaultConfig(NxConfig* config) {
  if (config == NX_CONFIG_QUERY) return g_config.load(std::memory_order_relaxed);
  g_config.store(config, std::memory_order_relaxed);
  return config;
}

// Returns the table it replaces, so a caller can put that one back later.
const NxConfigAccess* NxSetConfigAccess(const NxConfigAccess* access) {
  return g_access.exchange(access);
}

// Without a configuration, an access table or the matching getter, value stays untouched, so a
// default the caller stored there beforehand survives.
int NxConfigGetInt(const char* key, int& value, const char** sections) {
  NxConfig* config = DefaultConfig();
  const NxConfigAccess* access = g_access.load();
  if (config == nullptr || access == nullptr || access->getInt == nullptr) {
    return ERR_NX_CFG_NOT_FOUND;
  }
  return access->getInt(config, key, value, sections);
}

int NxConfigGetU16(const char* key, u16& value, const char** sections) {
  NxConfig* config = DefaultConfig();
  const NxConfigAccess* access = g_access.load();
  if (config == nullptr || access == nullptr || access->getU16 == nullptr) {
    return ERR_NX_CFG_NOT_FOUND;
  }
  return access->getU16(config, key, value, sections);
}

int NxConfigGetText(const char* key, char* value, int size, const char** sections) {
  return NxConfigGetTextFrom(DefaultConfig(), key, value, size, sections);
}

int NxConfigGetTextFrom(NxConfig* config, const char* key, char* value, int size,
                        const char** sections) {
  const NxConfigAccess* access = g_access.load();
  if (config == nullptr || access == nullptr || access->getText == nullptr || value == nullptr ||
      size <= 0) {
    return ERR_NX_CFG_NOT_FOUND;
  }
  return access->getText(config, key, value, size, sections);
}

// The first call reads the configuration and later calls use the stored 0 or 1. A configuration
// set after that is not noticed, and a missing one counts as 0 from then on.
int GetDisableWin32PriorityBoost() {
  int value = g_disablePriorityBoost.load(std::memory_order_relaxed);
  if (value < 0) {
    u16 key = 0;
    const char* sections[] = {"servers", "nxserver", nullptr};
    (void)NxConfigGetU16("disableWin32PriorityBoost", key, sections);  // absent: 0
    value = key != 0 ? 1 : 0;
    g_disablePriorityBoost.store(value, std::memory_order_relaxed);
  }
  return value;
}

// Nothing clears the flag again: once stopped, the process stays marked as stopped.
void StopNIXO_Service() { g_serviceStopped.store(1, std::memory_order_relaxed); }

int NIXO_Service_hasStopped() { return g_serviceStopped.load(std::memory_order_relaxed); }

int NxGetHostname(char* name, int length) {
  // Failures are not reported: callers use whatever the platform wrote.
  if (name != nullptr && length > 0) (void)gethostname(name, static_cast<size_t>(length));
  return 0;
}

int NxGetRegistryEntry(const char**, char*, int&) { return ERR_NX_NOT_IMPL; }
int NxSetRegistryEntry(const char**, char*, int&) { return ERR_NX_NOT_IMPL; }
int NxDeleteRegistryEntry(const char**) { return ERR_NX_NOT_IMPL; }

// Makes a set number of file growths fail. With growErrorCounter at 2, the first two calls of kind
// NX_TEST_KIND_FILE_GROW return NX_TEST_GROW_FAILURE and later ones 0. Other kinds return 0 and
// use up nothing.
int TestHandler(u32 kind, void*, void*) {
  if (!g_growCounterRead.exchange(true)) {
    int counter = 0;
    const char* sections[] = {"test", nullptr};
    (void)NxConfigGetInt("growErrorCounter", counter, sections);  // absent: 0
    g_growCounter.store(counter);
  }
  if (kind != NX_TEST_KIND_FILE_GROW) return 0;
  int counter = g_growCounter.load();
  while (counter > 0) {
    // A failed exchange reloads counter, so two threads cannot take the same failure or push the
    // count below 0.
    if (g_growCounter.compare_exchange_weak(counter, counter - 1)) return NX_TEST_GROW_FAILURE;
  }
  return 0;
}

// Clearing the read flag makes the next TestHandler call fetch the counter from the configuration
// again.
int TestHandlerReset() {
  g_growCounterRead.store(false);
  g_growCounter.store(0);
  return 0;
}
