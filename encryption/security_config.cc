// Security descriptions in the configuration.
#include "encryption/security_config.h"

#include "inc/nxconfig.h"
#include "inc/nxparamset.h"
#include "inc/nxsecurity.h"
#include "inc/nxstring.h"
#include "inc/tools/nxhooks.h"

// Finds a server's security settings in two steps: the server's section names a security, and that
// name leads to the section holding the keys. Text parameters and the PEM file path fall back to a
// default when absent or empty, so callers need no check of their own. The channel cipher is made
// from such parameters.
const char* const kNxOwnServerName = "nxserver";

bool NxSecurityDescValue(const std::string& server, const char* key, std::string& value) {
  value.clear();
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return false;
  const std::string outer[] = {"servers", server, std::string()};
  std::string name;
  (void)config->Get(std::string("useSecurity"), name, outer);  // absent: stays empty
  if (name.empty()) return false;
  // With useSecurity set to main for nxserver, the key is read from
  // servers\nxserver\securities\main.
  const std::string inner[] = {"servers", server, "securities", name, std::string()};
  (void)config->Get(std::string(key), value, inner);  // absent: stays empty
  return !value.empty();
}

std::string NxParamText(const NxParameterSet* params, const char* name, const char* fallback) {
  const std::string* value = nullptr;
  if (params != nullptr && params->Find(std::string(name), value, nullptr) >= 0 &&
      value != nullptr && !value->empty()) {
    return *value;
  }
  return fallback;
}

std::string NxSecurityDescFile(const std::string& server, const char* key) {
  std::string file;
  if (!NxSecurityDescValue(server, key, file)) file = "./ssl.pem";
  return file;
}

// The whole set goes on to CreateEncryption, with module and type still in it.
int NxMakeChannelCipher(NxSecurity& security, const NxParameterSet* params,
                        const char* defaultType) {
  return security.CreateEncryption(NxString(NxParamText(params, "module", "").c_str()),
                                   NxString(NxParamText(params, "type", defaultType).c_str()),
                                   params);
}
