// The Blowfish cipher.
#include "encryption/bf_encryption.h"

#include "encryption/call_destructor.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "inc/nxenckey.h"
#include "inc/nxerror.h"
#include "inc/tools/nxsyslog.h"

namespace {

// Encrypts and decrypts buffers with Blowfish without changing their length. SetKey takes the
// ciphers from a provider set loaded once and prepares a keyed context for each mode and
// direction. Encrypt and Decrypt both go through Run, which sends the whole blocks through CBC and
// the remaining bytes through CFB, working on copies so that the keyed contexts stay as SetKey
// left them.
constexpr u32 kBlock = 8;

// The module's own library context with the legacy and default providers,
// and the two ciphers fetched from it once. They live until the module is
// unloaded.
struct BlowfishProvider {
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* base = nullptr;
  EVP_CIPHER* cbc = nullptr;
  EVP_CIPHER* cfb = nullptr;

  // Stops at the first failure and leaves the later pointers null, which Ready reports and the
  // destructor tolerates.
  BlowfishProvider() {
    context = OSSL_LIB_CTX_new();
    if (context == nullptr) return;
    legacy = OSSL_PROVIDER_load(context, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one in
    // this context, so it is loaded by name too.
    base = OSSL_PROVIDER_load(context, "default");
    if (legacy == nullptr || base == nullptr) return;
    cbc = EVP_CIPHER_fetch(context, "BF-CBC", nullptr);
    cfb = EVP_CIPHER_fetch(context, "BF-CFB", nullptr);
  }
  ~BlowfishProvider() {
    // Released in reverse order of dependence: ciphers, then the providers that implement them,
    // then the context that holds both.
    EVP_CIPHER_free(cbc);
    EVP_CIPHER_free(cfb);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (base != nullptr) OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(context);
  }
  // The ciphers are fetched last, so having both implies that the context and the providers are
  // there as well.
  bool Ready() const { return cbc != nullptr && cfb != nullptr; }
};

const BlowfishProvider& Provider() {
  // The static is initialised once even when several threads arrive together. A failed load is
  // kept as well and not tried again.
  static const BlowfishProvider provider;
  return provider;
}

// A context of `cipher` keyed with the key bytes, padding off; null when
// OpenSSL refuses.
EVP_CIPHER_CTX* KeyedContext(const EVP_CIPHER* cipher, const u8* key, u32 length, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  const u8 zero[kBlock] = {};
  // The cipher is set first without a key, because the key length must be known before the key is
  // read; otherwise OpenSSL would take its default of 16 bytes.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, zero, encrypt) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Runs `length` bytes through a copy of the keyed context from vector iv.
bool RunCopy(const EVP_CIPHER_CTX* keyed, const u8* iv, const u8* src, u8* dst, u32 length) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int written = 0;
  // The second call passes no cipher or key and -1 for the direction, so all three stay as copied
  // and only the vector changes. With padding off, whole blocks come out of the update at once and
  // no final call is needed.
  bool ok = EVP_CIPHER_CTX_copy(ctx, keyed) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1 &&
            EVP_CipherUpdate(ctx, dst, &written, src, static_cast<int>(length)) == 1 &&
            static_cast<u32>(written) == length;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

BFEncryption::BFEncryption(const NxParameterSet* /*params*/) {
  properties = NX_ENC_PROPS_IN_PLACE_ABLE;
}

BFEncryption::~BFEncryption() { Release(); }

// The contexts hold the key schedule; OpenSSL clears it when it frees them.
void BFEncryption::Release() {
  for (int d = 0; d < 2; ++d) {
    EVP_CIPHER_CTX_free(cbc[d]);
    EVP_CIPHER_CTX_free(cfb[d]);
    cbc[d] = cfb[d] = nullptr;
  }
}

void BFEncryption::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int BFEncryption::SetKey(const NxEncryptionKeyInterface* key) {
  if (key == nullptr || key->Get() == nullptr || key->GetLen() == 0) {
    return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  }
  const BlowfishProvider& provider = Provider();
  if (!provider.Ready()) {
    NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR,
                                "Blowfish is not available: the cipher provider could not be loaded");
    return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
  }
  // The key set-up uses at most the first 72 bytes of a longer key.
  const u32 length = std::min(key->GetLen(), NxBF_MAX_KEY_BYTES);
  const u8* bytes = static_cast<const u8*>(key->Get());
  // First index is the mode (0 CBC, 1 CFB), second the direction. The old contexts stay in use
  // until all four new ones exist, so a refused key leaves the previous one working.
  EVP_CIPHER_CTX* made[2][2] = {};
  bool ok = true;
  for (int d = 0; d < 2 && ok; ++d) {
    made[0][d] = KeyedContext(provider.cbc, bytes, length, d);
    made[1][d] = KeyedContext(provider.cfb, bytes, length, d);
    ok = made[0][d] != nullptr && made[1][d] != nullptr;
  }
  if (!ok) {
    // Entries the loop did not reach are still null, which the free function accepts.
    for (auto& mode : made) {
      for (EVP_CIPHER_CTX* ctx : mode) EVP_CIPHER_CTX_free(ctx);
    }
    NxSystemLog()->LogPermanent(NX_SYSLOG_ERROR, "Blowfish refused a key of %u bytes",
                                static_cast<unsigned>(length));
    return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
  }
  Release();
  for (int d = 0; d < 2; ++d) {
    cbc[d] = made[0][d];
    cfb[d] = made[1][d];
  }
  return 0;
}

int BFEncryption::Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                          NxEncryptionProperties props) {
  return Run(in, out, props, 1);
}

int BFEncryption::Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                          NxEncryptionProperties props) {
  return Run(in, out, props, 0);
}

int BFEncryption::Run(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
                      NxEncryptionProperties props, int encrypt) {
  const u32 length = in->GetDataLen();
  // Comes before the key check, so an empty record succeeds even without a key, and out then
  // refers to the input buffer.
  if (length == 0) {
    out = in;
    return 0;
  }
  if (cbc[encrypt] == nullptr) return ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  const u8* src = static_cast<const u8*>(in->GetData());
  u8* dst = nullptr;
  int rc = 0;
  if ((props & NX_ENC_PROPS_IN_PLACE) != 0) {
    out = in;
    dst = static_cast<u8*>(in->GetData());
  } else {
    rc = out->EnsureCapacity(length);
    if (rc < 0) return rc;
    (void)out->SetDataLen(length);  // the capacity was just ensured
    dst = static_cast<u8*>(out->GetData());
  }

  u8 iv[kBlock] = {};
  // For 21 bytes whole is 16 and tail is 5. Below 8 bytes whole is 0 and the tail starts from the
  // zero vector.
  const u32 whole = length - length % kBlock;
  if (whole > 0) {
    // The tail continues from the last cipher-text block: on decryption
    // that block is input, which in-place work overwrites, so keep it.
    u8 last[kBlock];
    if (!encrypt) std::memcpy(last, src + whole - kBlock, kBlock);
    if (!RunCopy(cbc[encrypt], iv, src, dst, whole)) {
      return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
    }
    std::memcpy(iv, encrypt ? dst + whole - kBlock : last, kBlock);
  }
  const u32 tail = length - whole;
  if (tail > 0 && !RunCopy(cfb[encrypt], iv, src + whole, dst + whole, tail)) {
    return ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT;
  }
  return rc;
}
