// COMM-XOR channel security: the client announces a fixed handshake text
// (a protocol marker, not a secret) as its session information, and both
// ends key an XOR channel cipher with a channel key of 127 lower-case
// letters that each reads from its own security description (key
// "channelKey"). The XOR cipher only obscures the traffic: it gives no
// confidentiality against anyone who sees the connection.
//
// Not thread-safe: one security serves one connection.
#ifndef NX_ENCRYPTION_XOR_SECURITY_H_
#define NX_ENCRYPTION_XOR_SECURITY_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/nxsecurity.h"
#include "sys/nxplatform.h"

class NxParameterSet;

// The handshake text, and the channel key as last read from a security
// description (null until one was read). The module only points them;
// the key is never compiled in.
extern "C" NX_EXPORT const char* g_pKey;
extern "C" NX_EXPORT const char* g_pEncrKey;

constexpr u32 NxXOR_HANDSHAKE_LENGTH = 63;     // sent on the wire
constexpr u32 NxXOR_CHANNEL_KEY_LENGTH = 127;  // lower-case letters

// The configuration key of the channel key in a security description.
extern const char* const kNxChannelKeyName;  // "channelKey"

// Reads the channel key of `server`'s security description into `key`:
// ERR_NX_ENCRYPTION_DESC_IS_NOT_SET when it is missing or not exactly 127
// lower-case letters (`key` is then empty), else 0.
int NxReadChannelKey(const std::string& server, std::string& key);

class NX_EXPORT NxXORServerSecurity : public NxServerSecurity {
 public:
  // Channel cipher from the parameters "module" and "type" (default: this
  // module's "XOR"); a failure to make it is not reported.
  explicit NxXORServerSecurity(const NxParameterSet* params);
  void CallDestructor(void* place) override;
  // ERR_NX_SECURE_KEY unless `info` is the handshake text; else keys the
  // channel with the server's own channel key (ERR_NX_ENCRYPTION_DESC_IS_NOT_SET
  // without a valid one).
  int SetSessionInfo(const NxEncryptionKeyInterface* info) override;
};

class NX_EXPORT NxXORClientSecurity : public NxClientSecurity {
 public:
  // As the server's; the result of making the cipher goes to rc.
  NxXORClientSecurity(const NxParameterSet* params, int& rc);
  void CallDestructor(void* place) override;
  // Puts the handshake text into `info`, then keys the channel with the
  // channel key of the server's description in this process's
  // configuration (ERR_NX_ENCRYPTION_DESC_IS_NOT_SET without a valid one).
  int GetSessionInfo(const NxString& serverName, NxEncryptionKeyInterface* info) override;
};

#endif  // NX_ENCRYPTION_XOR_SECURITY_H_
