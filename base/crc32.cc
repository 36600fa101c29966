// CRC-32 by folding and by tables. Both work on the register in its
// inverted form (zlib's finished value is the register's complement).
#include "base/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define NX_CRC32_FOLDING 1
#endif

namespace nxbase {
namespace {

constexpr u32 kPolynomial = 0xEDB88320u;

// kTables[0] is the classic byte table; kTables[k][b] is the register's
// change for byte b followed by k zero bytes, so that eight bytes are taken
// with eight independent look-ups.
using Tables = std::array<std::array<u32, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (u32 b = 0; b < 256; ++b) {
    u32 c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][b] = c;
  }
  for (u32 b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// The eight-byte step reads its bytes as two little-endian words.
static_assert(std::endian::native == std::endian::little, "the table step needs a little-endian machine");

u32 ByTables(u32 reg, const u8* p, size_t n) {
  while (n >= 8) {
    u32 low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 4);
    low ^= reg;
    reg = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) reg = (reg >> 8) ^ kTables[0][(reg ^ *p++) & 0xFF];
  return reg;
}

#if defined(NX_CRC32_FOLDING)

// Folding pays from one block of 16 bytes on: a record's short header
// (a log record's begin, a block record's head) takes one or two folds
// and the reduction instead of a table step for every eight bytes.
constexpr size_t kFoldingMinimum = 16;

#define NX_CRC32_TARGET __attribute__((target("pclmul,sse4.1")))

NX_CRC32_TARGET inline __m128i Load(const u8* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Moves a lane forward by the distance of k and adds the bytes found there.
NX_CRC32_TARGET inline __m128i Fold(__m128i lane, __m128i next, __m128i k) {
  const __m128i lowPart = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i highPart = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lowPart, highPart), next);
}

// The register over n bytes, n a multiple of 16 and at least 16: from 64
// bytes on, four lanes of 16 bytes are folded forward 64 bytes at a time
// and joined into one; the one lane is folded 16 bytes at a time, then
// reduced to 32 bits (Barrett). The
// constants are bit-reflected powers of x modulo the polynomial for the
// folds of 64 and 16 bytes and the last one, and the polynomial with its
// Barrett quotient.
NX_CRC32_TARGET u32 ByFolding(u32 reg, const u8* p, size_t n) {
  const __m128i fourLanes = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i oneLane = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i lastFold = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  if (n >= 64) {
    __m128i x2 = Load(p + 16);
    __m128i x3 = Load(p + 32);
    __m128i x4 = Load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
      x1 = Fold(x1, Load(p), fourLanes);
      x2 = Fold(x2, Load(p + 16), fourLanes);
      x3 = Fold(x3, Load(p + 32), fourLanes);
      x4 = Fold(x4, Load(p + 48), fourLanes);
      p += 64;
      n -= 64;
    }
    x1 = Fold(x1, x2, oneLane);
    x1 = Fold(x1, x3, oneLane);
    x1 = Fold(x1, x4, oneLane);
  } else {
    p += 16;
    n -= 16;
  }
  while (n >= 16) {
    x1 = Fold(x1, Load(p), oneLane);
    p += 16;
    n -= 16;
  }
  // 128 bits to 64, then to 32.
  __m128i t = _mm_clmulepi64_si128(x1, oneLane, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), lastFold, 0x00), t);
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<u32>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}

#endif

}  // namespace

u32 Crc32(u32 previous, const u8* data, size_t length) {
  u32 reg = ~previous;
#if defined(NX_CRC32_FOLDING)
  if (length >= kFoldingMinimum && CanFold()) {
    const size_t folded = length & ~size_t{15};
    reg = ByFolding(reg, data, folded);
    data += folded;
    length -= folded;
  }
#endif
  return ~ByTables(reg, data, length);
}

}  // namespace nxbase
