// Small helpers of the encryption tests: a growable cipher buffer, keys
// and hex texts.
#ifndef NX_ENCRYPTION_TEST_CIPHER_TEST_UTIL_H_
#define NX_ENCRYPTION_TEST_CIPHER_TEST_UTIL_H_

#include <cstdio>
#include <string>
#include <vector>

#include "inc/nxencbuf.h"
#include "inc/nxerror.h"
#include "sys/nxplatform.h"

namespace enctest {

// A cipher buffer over a vector; EnsureCapacity can be made to fail.
class VecBuffer : public NxEncryptionBufferInterface {
 public:
  VecBuffer() = default;
  explicit VecBuffer(std::vector<u8> bytes) : data(std::move(bytes)), length(data.size()) {}
  void* GetData() const override { return const_cast<u8*>(data.data()); }
  unsigned int GetDataLen() const override { return static_cast<unsigned int>(length); }
  int SetDataLen(unsigned int n) override {
    if (n > data.size()) return ERR_NX_OVERFLOW;
    length = n;
    return 0;
  }
  int EnsureCapacity(unsigned int n) override {
    if (failCapacity) return ERR_NX_MEMORY;
    if (n > data.size()) data.resize(n, 0xEE);  // stale bytes the cipher must not leave
    return 0;
  }
  std::vector<u8> Bytes() const { return {data.begin(), data.begin() + length}; }

  std::vector<u8> data;
  size_t length = 0;
  bool failCapacity = false;
};

inline std::vector<u8> Seq(u32 n, u8 first = 0) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(first + i);
  return v;
}

inline std::string Hex(const std::vector<u8>& bytes) {
  std::string out;
  char two[3];
  for (u8 b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace enctest

#endif  // NX_ENCRYPTION_TEST_CIPHER_TEST_UTIL_H_
