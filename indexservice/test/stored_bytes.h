// Builds expected stored bytes of index file records in a chosen byte
// order, as a file of that format writes its integers.
#ifndef NX_INDEXSERVICE_TEST_STORED_BYTES_H_
#define NX_INDEXSERVICE_TEST_STORED_BYTES_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "sys/nxplatform.h"

struct StoredBytes {
  explicit StoredBytes(bool bigEndian) : big(bigEndian) {}
  StoredBytes& U16(u16 v) {
    u8 b[2] = {static_cast<u8>(v & 0xFF), static_cast<u8>(v >> 8)};
    if (big) std::swap(b[0], b[1]);
    out.insert(out.end(), b, b + 2);
    return *this;
  }
  StoredBytes& U32(u32 v) {
    u8 b[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
    if (big) {
      std::swap(b[0], b[3]);
      std::swap(b[1], b[2]);
    }
    out.insert(out.end(), b, b + 4);
    return *this;
  }
  StoredBytes& U8(u8 v) {
    out.push_back(v);
    return *this;
  }
  StoredBytes& Raw(const std::vector<u8>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return *this;
  }
  StoredBytes& Zeros(size_t n) {
    out.insert(out.end(), n, 0);
    return *this;
  }
  bool big;
  std::vector<u8> out;
};

#endif  // NX_INDEXSERVICE_TEST_STORED_BYTES_H_
