// The settings the first start computed for the parts of the process that
// receive them: the thread manager's concurrency level and dummy-section
// flags, the deadlock-detection switch, the size of the storage library's
// virtual file table and the multi-threading mode. Kept for the kernel's
// own readers and its tests.
#ifndef NX_NXCORE_KERNEL_START_SETTINGS_H_
#define NX_NXCORE_KERNEL_START_SETTINGS_H_

#include "sys/nxplatform.h"

struct NxStartSettings {
  int deadlockDetection = 0;
  u32 concurrencyLevel = 0;
  u32 sectionFlags = 0;
  int initialFilesDimension = 0;
  u16 isServer = 0;
  u16 multiThreading = 0;
};

// The settings of the running (or last) start.
NxStartSettings& NxKernelStartSettings();

#endif  // NX_NXCORE_KERNEL_START_SETTINGS_H_
