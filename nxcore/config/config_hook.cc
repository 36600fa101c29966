// The kernel's configuration behind the base library's configuration hook.
#include <cstring>

#include "inc/nxconfig.h"
#include "inc/tools/nxhooks.h"

namespace {

int GetIntKey(NxConfig* config, const char* key, int& value, const char** sections) {
  return config->Get(key, value, sections);
}

int GetU16Key(NxConfig* config, const char* key, u16& value, const char** sections) {
  return config->Get(key, value, sections);
}

int GetTextKey(NxConfig* config, const char* key, char* value, int size, const char** sections) {
  if (value == nullptr || size <= 0) return ERR_NX_CFG_NOT_FOUND;
  std::string text = value;
  int rc = config->Get(key, text, sections);
  if (rc == 0) {
    // At most size - 1 bytes are copied so that the terminator fits: with size 4, "abcdef" arrives
    // as "abc" and the result is still 0.
    size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
  }
  return rc;
}

const NxConfigAccess kKernelConfigAccess = {GetIntKey, GetU16Key, GetTextKey};

}  // namespace

NxConfig* NxInstallDefaultConfig(NxConfig* config) {
  NxConfig* previous = DefaultConfig();
  if (config != nullptr) {
    // The access table is set before the configuration and, in the other branch, cleared after it,
    // so that neither order leaves a configuration installed here without the functions that read
    // it.
    NxSetConfigAccess(&kKernelConfigAccess);
    DefaultConfig(config);
  } else {
    DefaultConfig(nullptr);
    NxSetConfigAccess(nullptr);
  }
  return previous;
}
