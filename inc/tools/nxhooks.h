// Process-wide hooks that the kernel and the server set and every library
// reads: the default configuration and the way to read its keys, the
// service stop flag, the host name, the registry (none on this platform)
// and a fault-injection hook for tests.
//
// The values are written during start-up and shut-down and read afterwards;
// they are relaxed atomics, so reading them from any thread is safe.
#ifndef NX_INC_TOOLS_NXHOOKS_H_
#define NX_INC_TOOLS_NXHOOKS_H_

#include "inc/nxerror.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The result of TestHandler while injected file growths fail: the storage
// layer's code for a file that cannot grow.
#define NX_TEST_GROW_FAILURE (-313)

// TestHandler kinds.
#define NX_TEST_KIND_FILE_GROW 1u

// The kernel's configuration object. The libraries below the kernel never
// see its definition: they read keys through NxConfigAccess.
class NxConfig;

// The value that makes DefaultConfig only read the current configuration.
#define NX_CONFIG_QUERY (reinterpret_cast<NxConfig*>(~static_cast<uintptr_t>(0)))

// With NX_CONFIG_QUERY returns the current default configuration; with any
// other value, null included, installs that value and returns it. Not
// owned: the kernel installs its configuration once the file is read and
// null at shut-down.
NX_EXPORT NxConfig* DefaultConfig(NxConfig* config = NX_CONFIG_QUERY);

// The look-ups the libraries below the kernel need of a configuration. The
// kernel installs its implementation at start-up; tests install a double.
// `sections` is a null-terminated list of section names (a list whose first
// entry is null names the global keys). Each answers 0 when the key was
// found or ERR_NX_CFG_NOT_FOUND, the value then unchanged.
struct NxConfigAccess {
  // Integer key (the text value converted).
  int (*getInt)(NxConfig* config, const char* key, int& value, const char** sections);
  // 16-bit key.
  int (*getU16)(NxConfig* config, const char* key, u16& value, const char** sections);
  // Text key: the value (cut to size - 1 characters, terminated) into the
  // caller's buffer, which holds the default on entry.
  int (*getText)(NxConfig* config, const char* key, char* value, int size,
                 const char** sections);
};

// Installs the look-ups (null removes them) and returns the previous ones.
// REQUIRES: `access` stays alive while installed.
NX_EXPORT const NxConfigAccess* NxSetConfigAccess(const NxConfigAccess* access);

// Read a key of the default configuration. Without a configuration or
// without installed look-ups they answer as for an absent key:
// ERR_NX_CFG_NOT_FOUND with the value unchanged.
NX_EXPORT int NxConfigGetInt(const char* key, int& value, const char** sections);
NX_EXPORT int NxConfigGetU16(const char* key, u16& value, const char** sections);
NX_EXPORT int NxConfigGetText(const char* key, char* value, int size, const char** sections);
// A text key of the configuration given (null answers as for an absent key).
NX_EXPORT int NxConfigGetTextFrom(NxConfig* config, const char* key, char* value, int size,
                                  const char** sections);

// The server's priority switch: the u16 key "disableWin32PriorityBoost" in
// the section path "servers", "nxserver", read once (default 0) and kept;
// answers whether it is non-zero. No effect of its own on this platform.
NX_EXPORT int GetDisableWin32PriorityBoost();

// Service stop flag: set once by StopNIXO_Service and never cleared; long
// loops of the server and the kernel poll it.
NX_EXPORT void StopNIXO_Service();
NX_EXPORT int NIXO_Service_hasStopped();

// The machine's host name into name (at most length bytes, terminated as
// the platform does). Always 0: platform failures are not reported.
NX_EXPORT int NxGetHostname(char* name, int length);

// There is no registry on this platform: each answers ERR_NX_NOT_IMPL and
// touches nothing.
NX_EXPORT int NxGetRegistryEntry(const char** path, char* value, int& length);
NX_EXPORT int NxSetRegistryEntry(const char** path, char* value, int& length);
NX_EXPORT int NxDeleteRegistryEntry(const char** path);

// Fault injection for tests. The first call after start or reset reads the
// int key "growErrorCounter" of section "test" (absent: 0). For kind
// NX_TEST_KIND_FILE_GROW, while the counter is above 0, each call lowers it
// and answers NX_TEST_GROW_FAILURE; every other call answers 0.
NX_EXPORT int TestHandler(u32 kind, void* first, void* second);
// Forgets the counter; the next TestHandler call reads the key again.
NX_EXPORT int TestHandlerReset();

#endif  // NX_INC_TOOLS_NXHOOKS_H_
