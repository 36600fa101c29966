// Small record ciphers for the tests of re-encryption: each keeps the
// length, works in place when asked and allowed, and can be told apart
// from the others by its result.
#ifndef NX_NXCORE_TEST_STORAGE_TEST_CIPHERS_H_
#define NX_NXCORE_TEST_STORAGE_TEST_CIPHERS_H_

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "inc/nxencbuf.h"
#include "inc/nxenckey.h"
#include "inc/nxencryption.h"
#include "inc/nxerror.h"

namespace nxtest {

// A cipher over single bytes: forward on encryption, backward on
// decryption.
class ByteCipher : public NxEncryption {
 public:
  ByteCipher(std::function<u8(u8, u32)> forward, std::function<u8(u8, u32)> backward,
             bool inPlace)
      : forward_(std::move(forward)), backward_(std::move(backward)) {
    if (inPlace) properties = NX_ENC_PROPS_IN_PLACE_ABLE;
  }
  void CallDestructor(void* place) override {
    if (place == nullptr) {
      delete this;
    } else {
      static_cast<ByteCipher*>(place)->~ByteCipher();
    }
  }
  int SetKey(const NxEncryptionKeyInterface*) override { return 0; }
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override {
    return Run(forward_, in, out, props);
  }
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties props) override {
    return Run(backward_, in, out, props);
  }
  int failWith = 0;  // non-zero: every call fails with it

 protected:
  int Run(const std::function<u8(u8, u32)>& f, NxEncryptionBufferInterface* in,
          NxEncryptionBufferInterface*& out, NxEncryptionProperties props) {
    if (failWith != 0) return failWith;
    const u32 length = in->GetDataLen();
    const u8* from = static_cast<const u8*>(in->GetData());
    std::vector<u8> result(length);
    for (u32 i = 0; i < length; ++i) result[i] = f(from[i], i);
    NxEncryptionBufferInterface* target = in;
    if ((props & NX_ENC_PROPS_IN_PLACE) == 0 || (properties & NX_ENC_PROPS_IN_PLACE_ABLE) == 0) {
      if (out == nullptr) return ERR_NX_INTERNAL_ERROR;
      target = out;
      int rc = target->EnsureCapacity(length);
      if (rc >= 0) rc = target->SetDataLen(length);
      if (rc < 0) return rc;
    }
    u8* to = static_cast<u8*>(target->GetData());
    for (u32 i = 0; i < length; ++i) to[i] = result[i];
    out = target;
    return 0;
  }

 private:
  std::function<u8(u8, u32)> forward_;
  std::function<u8(u8, u32)> backward_;
};

// Adds one to every byte.
inline ByteCipher* NewAddCipher(bool inPlace) {
  return new ByteCipher([](u8 b, u32) { return static_cast<u8>(b + 1); },
                        [](u8 b, u32) { return static_cast<u8>(b - 1); }, inPlace);
}
// Multiplies every byte by 3 (171 is its inverse modulo 256).
inline ByteCipher* NewTimesThreeCipher(bool inPlace) {
  return new ByteCipher([](u8 b, u32) { return static_cast<u8>(b * 3); },
                        [](u8 b, u32) { return static_cast<u8>(b * 171); }, inPlace);
}

// A keyed cipher: every byte XORed with the key byte of its position and
// a position pattern, so that a record read with another key is garbage.
class KeyedCipher : public ByteCipher {
 public:
  KeyedCipher()
      : ByteCipher([this](u8 b, u32 i) { return Mix(b, i); },
                   [this](u8 b, u32 i) { return Mix(b, i); }, true) {}
  int SetKey(const NxEncryptionKeyInterface* key) override {
    if (key == nullptr || key->GetLen() == 0) return ERR_NX_ILLEGAL_PARAMETER;
    const char* bytes = static_cast<const char*>(key->Get());
    key_.assign(bytes, bytes + key->GetLen());
    return 0;
  }

 private:
  u8 Mix(u8 b, u32 i) const {
    return static_cast<u8>(b ^ static_cast<u8>(key_[i % key_.size()]) ^
                           static_cast<u8>(i * 31 + 7));
  }
  std::string key_ = "?";
};

// The module name under which the tests' administration makes a
// KeyedCipher instead of asking the encryption factory.
constexpr const char* kKeyedCipherModule = "test-keyed-cipher";

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_TEST_CIPHERS_H_
