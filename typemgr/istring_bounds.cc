// Index bounds and selectivity of a predicate on an NxIString or
// NxCaseIString member. The bounds are key images of the mapped text (a
// wildcard pattern becomes the range of its prefix); the estimate reads the
// first four sort bytes of the value and of the index's lowest and highest
// keys as numbers.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "inc/nxtypmgr.h"
#include "typemgr/istring_internal.h"
#include "typemgr/istring_traits.h"
#include "typemgr/istring_type.h"

namespace nx_typemgr {

namespace {

using nx_istring::kRecordHeader;
using nx_istring::ReadRecordLength;
using nx_istring::WriteRecordLength;
using ByteBuffer = std::unique_ptr<u8, decltype(&std::free)>;

// Bound keys are never longer than this.
constexpr u32 kMaxBoundKey = 254;
// The estimate compares the first four sort bytes.
constexpr u32 kWindow = 4;

// Up to four bytes from `from` on (of n), big-endian, padded with zero
// bytes on the right.
u32 Window(const u8* bytes, u32 n, u32 from) {
  u32 w = 0;
  for (u32 i = 0; i < kWindow; ++i) {
    const u32 at = from + i;
    w = w << 8 | (bytes != nullptr && at < n ? bytes[at] : 0);
  }
  return w;
}

// The sort bytes of an index key of the key range, and how many it has.
struct RangeKey {
  const u8* bytes = nullptr;
  u32 n = 0;
};

RangeKey KeyOf(const u8* key, u8 length) {
  RangeKey k;
  if (key != nullptr && length > kRecordHeader + 1) {
    k.bytes = key + kRecordHeader;
    k.n = static_cast<u32>(length) - kRecordHeader - 1;
  }
  return k;
}

// A bound key: 0xC0, u16 length field, the mapped text, an optional 0xFF
// and the zero byte that ends the key, at most 254 bytes; the buffer holds
// at least the bounds' key length hint, zero-filled. Null when it cannot
// be allocated: that side then stays without bound.
u8* BoundKey(const u8* mapped, u32 m, bool wildcard, u8 format, u8 hint, u8& size) {
  const u32 chars = wildcard ? m + 1 : m;
  u32 n = chars + kRecordHeader + 1;
  if (n > kMaxBoundKey) n = kMaxBoundKey;
  const u32 bufferSize = n > hint ? n : hint;
  u8* key = static_cast<u8*>(mmNxmalloc(bufferSize));
  if (key == nullptr) return nullptr;
  std::memset(key, 0, bufferSize);
  key[0] = NxISTR_SORTBYTES | NxISTR_DISKFORMAT;
  // A cut key keeps the length of its whole text, so that it shows as cut.
  WriteRecordLength(key, format, static_cast<u16>(chars + 1));
  const u32 room = n - kRecordHeader - 1 - (wildcard ? 1 : 0);
  std::memcpy(key + kRecordHeader, mapped, m < room ? m : room);
  if (wildcard) key[n - 2] = 0xFF;
  key[n - 1] = 0;
  size = static_cast<u8>(n);
  return key;
}

template <class Traits>
float EvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                   NxIdxBounds* bounds) {
  op = static_cast<NxCmpOp>(op & NxCMP_BASIC);
  const u8* record = static_cast<const u8*>(value);
  const u8 flags = record[0];
  const u16 stored = ReadRecordLength(record, format);
  const u32 n = stored > 0 ? stored - 1u : 0u;
  const char* chars = reinterpret_cast<const char*>(record + kRecordHeader);
  const int p = Traits::Wc(chars, flags);
  if (p == 0) {
    op = static_cast<NxCmpOp>(op | NxCMP_WLD);
    return 1.0f;
  }
  if (p > 0) op = static_cast<NxCmpOp>(op | NxCMP_WLD);

  // The mapped text M of the value, or of its prefix before the wildcard.
  const u32 used = p > 0 ? static_cast<u32>(p) : static_cast<u32>(strnlen(chars, n));
  ByteBuffer mapped(static_cast<u8*>(mmNxmalloc(2 * used + 1)), &std::free);
  if (mapped == nullptr) return 0.0f;
  u32 m = 0;
  const u8* text = reinterpret_cast<const u8*>(chars);
  if ((flags & NxISTR_SORTBYTES) != 0) {
    std::memcpy(mapped.get(), text, used);
    m = used;
  } else {
    m = MapBytes<Traits>(text, used, (flags & NxISTR_DISKFORMAT) == 0, mapped.get(), 2 * used);
  }
  mapped.get()[m] = 0;

  const u32 l = m < kWindow ? m : kWindow;
  const u32 fill = (l == kWindow || m == 0) ? 0 : 0xFFu << (8 * (kWindow - 1 - l));
  RangeKey lowest;
  RangeKey highest;
  if (keyRange != nullptr) {
    lowest = KeyOf(keyRange->lowerKey, keyRange->lowerKeyLength);
    highest = KeyOf(keyRange->upperKey, keyRange->upperKeyLength);
  }
  u32 k = 0;
  if (Traits::kCaseInsensitive && fill == 0 && keyRange != nullptr) {
    u32 most = lowest.n < highest.n ? lowest.n : highest.n;
    if (l < most) most = l;
    while (k < most && lowest.bytes[k] == mapped.get()[k] && highest.bytes[k] == mapped.get()[k]) {
      ++k;
    }
  }
  u32 hi = 0;
  u32 lo = 0;
  if (keyRange != nullptr) {
    hi = Window(highest.bytes, highest.n, k);
    lo = Window(lowest.bytes, lowest.n, k);
  }
  const u32 v = Window(mapped.get(), l, k);
  const u32 total = hi + 1 - lo;
  auto clamp = [&](u32 x) {
    if (x < lo) return lo - 1;
    if (x > hi) return hi + 1;
    return x;
  };
  const i64 top = clamp(v + fill);
  const i64 bottom = clamp(v);
  i64 count = 0;
  if (op & NxCMP_LT) count = bottom - lo + 1;
  if (op & NxCMP_GT) count += static_cast<i64>(total) - (top - lo + 1);
  if (op & NxCMP_EQ) count += top - bottom + 1;
  if (count < 0) count = 0;

  if (bounds != nullptr) {
    if (bounds->lowerKey == nullptr && (op & NxCMP_LT) == 0) {
      u8 size = 0;
      bounds->lowerKey = BoundKey(mapped.get(), m, false, format, bounds->keyLengthHint, size);
      if (bounds->lowerKey != nullptr) bounds->lowerKeyLength = size;
    }
    if (bounds->upperKey == nullptr && (op & NxCMP_GT) == 0) {
      u8 size = 0;
      bounds->upperKey = BoundKey(mapped.get(), m, p > 0, format, bounds->keyLengthHint, size);
      if (bounds->upperKey != nullptr) bounds->upperKeyLength = size;
    }
  }
  if (total == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(static_cast<u64>(count)) /
                            static_cast<double>(total));
}

}  // namespace

float NxIStringEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                            u32 /*count*/, NxIdxBounds* bounds) {
  return EvalAndBound<ITraits>(keyRange, op, value, format, bounds);
}

float NxCaseIStringEvalAndBound(NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                                u32 /*count*/, NxIdxBounds* bounds) {
  return EvalAndBound<CaseITraits>(keyRange, op, value, format, bounds);
}

}  // namespace nx_typemgr
