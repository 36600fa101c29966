// The COMM-XOR channel securities.
#include "encryption/xor_security.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "encryption/call_destructor.h"
#include "encryption/security_config.h"
#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/tools/nxsyslog.h"

namespace {

// Sent on the wire by every COMM-XOR client: a conforming partner sends
// exactly these bytes.
constexpr char kHandshake[] = "Karvelo COMM-XOR channel handshake: protocol marker, no secret.";
static_assert(sizeof kHandshake - 1 == NxXOR_HANDSHAKE_LENGTH, "the handshake is 63 bytes");

// The first channel key read in the process, which g_pEncrKey points at;
// overwritten when the module goes.
struct ChannelKeyCopy {
  std::mutex lock;
  char text[NxXOR_CHANNEL_KEY_LENGTH + 1] = {};
  ~ChannelKeyCopy() { OPENSSL_cleanse(text, sizeof text); }
};

ChannelKeyCopy& KeyCopy() {
  static ChannelKeyCopy copy;
  return copy;
}

void Remember(const std::string& key) {
  ChannelKeyCopy& copy = KeyCopy();
  std::lock_guard<std::mutex> guard(copy.lock);
  if (g_pEncrKey != nullptr) return;
  std::memcpy(copy.text, key.data(), NxXOR_CHANNEL_KEY_LENGTH);
  g_pEncrKey = copy.text;
}

bool IsChannelKey(const std::string& key) {
  if (key.size() != NxXOR_CHANNEL_KEY_LENGTH) return false;
  for (char c : key) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The XOR channel only obscures the traffic: say so once per process.
void WarnOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    NxSystemLog()->LogPermanent(NX_SYSLOG_WARNING,
                                "COMM-XOR channel security gives no confidentiality: its "
                                "traffic is only obscured");
  });
}

// Keys the channel with the server's channel key; the copy is overwritten.
int KeyChannel(NxSecurity& security, const std::string& server) {
  std::string key;
  int rc = NxReadChannelKey(server, key);
  if (rc == 0) rc = security.SetKey(key.data(), static_cast<u32>(key.size()));
  OPENSSL_cleanse(key.data(), key.size());
  return rc;
}

}  // namespace

const char* g_pKey = kHandshake;
const char* g_pEncrKey = nullptr;

const char* const kNxChannelKeyName = "channelKey";

int NxReadChannelKey(const std::string& server, std::string& key) {
  (void)NxSecurityDescValue(server, kNxChannelKeyName, key);  // absent: empty
  if (!IsChannelKey(key)) {
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
    return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  }
  Remember(key);
  return 0;
}

NxXORServerSecurity::NxXORServerSecurity(const NxParameterSet* params) {
  flags |= NxSECURITY_SERVER;
  WarnOnce();
  // A server security without a cipher is still made.
  (void)NxMakeChannelCipher(*this, params, "XOR");
}

void NxXORServerSecurity::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int NxXORServerSecurity::SetSessionInfo(const NxEncryptionKeyInterface* info) {
  if (info == nullptr || info->GetLen() != NxXOR_HANDSHAKE_LENGTH || info->Get() == nullptr ||
      std::memcmp(info->Get(), kHandshake, NxXOR_HANDSHAKE_LENGTH) != 0) {
    return ERR_NX_SECURE_KEY;
  }
  return KeyChannel(*this, kNxOwnServerName);
}

NxXORClientSecurity::NxXORClientSecurity(const NxParameterSet* params, int& rc) {
  WarnOnce();
  rc = NxMakeChannelCipher(*this, params, "XOR");
}

void NxXORClientSecurity::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int NxXORClientSecurity::GetSessionInfo(const NxString& serverName,
                                        NxEncryptionKeyInterface* info) {
  if (info == nullptr) return ERR_NX_SECURE_KEY;
  const int rc = info->Set(const_cast<char*>(kHandshake), NxXOR_HANDSHAKE_LENGTH);
  if (rc < 0) return rc;
  const char* server = serverName.StrGet();
  return KeyChannel(*this, server != nullptr ? server : "");
}
