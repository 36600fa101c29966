// Reading a channel security's own description from the process's
// configuration: the section servers\<server>\securities\<name>, where
// <name> is the key "useSecurity" of servers\<server>. The database
// server's own description is that of the server name "nxserver".
//
// Thread-safe: the configuration locks itself.
#ifndef NX_ENCRYPTION_SECURITY_CONFIG_H_
#define NX_ENCRYPTION_SECURITY_CONFIG_H_

#include <string>

class NxParameterSet;
class NxSecurity;

// The server name under which the database server keeps its own keys.
extern const char* const kNxOwnServerName;  // "nxserver"

// The value of `key` in the security description of `server`; false
// (value empty) when there is no configuration, no "useSecurity", or the
// key is absent or empty.
bool NxSecurityDescValue(const std::string& server, const char* key, std::string& value);

// A PEM file named by `key` in `server`'s description; "./ssl.pem" when
// it names none.
std::string NxSecurityDescFile(const std::string& server, const char* key);

// Makes the security's channel cipher from the parameters "module"
// (default: this module) and "type" (default `defaultType`); the factory's
// result.
int NxMakeChannelCipher(NxSecurity& security, const NxParameterSet* params,
                        const char* defaultType);

// A text parameter; `fallback` when the set is null, lacks it or holds it
// empty.
std::string NxParamText(const NxParameterSet* params, const char* name, const char* fallback);

#endif  // NX_ENCRYPTION_SECURITY_CONFIG_H_
