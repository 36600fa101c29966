// NxSeal: a 48-bit stamp with which versions of stored objects are told
// apart, kept as three 16-bit words (high word first). Its stored form is
// big-endian whatever the format byte, so stored seals compare bytewise by
// value. A plain value class of 6 bytes in memory; not thread-safe (like
// any integer, one writer at a time).
#ifndef NX_INC_NXSEAL_H_
#define NX_INC_NXSEAL_H_

#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxString;

// The Int64 format of a seal's decimal text.
inline constexpr const char* sealFmt = "%S";

class NxSeal {
 public:
  NxSeal() : high(0), middle(0), low(0) {}
  NxSeal(u16 h, u16 m, u16 l) : high(h), middle(m), low(l) {}
  NxSeal(const NxSeal&) = default;
  NxSeal& operator=(const NxSeal&) = default;

  // The object number of the id; B is dropped.
  void ConvertFrom(const NxObjId& id) {
    high = id.H;
    middle = static_cast<u16>(id.L >> 16);
    low = static_cast<u16>(id.L);
  }
  // The low 48 bits.
  void ConvertFrom(const NxInt64& v) {
    high = static_cast<u16>(static_cast<u32>(v.high));
    middle = static_cast<u16>(v.low >> 16);
    low = static_cast<u16>(v.low);
  }
  void ConvertFrom(long long v) {
    const u64 bits = static_cast<u64>(v);
    high = static_cast<u16>(bits >> 32);
    middle = static_cast<u16>(bits >> 16);
    low = static_cast<u16>(bits);
  }
  void ConvertTo(long long& v) const {
    v = static_cast<long long>((static_cast<u64>(high) << 32) |
                               (static_cast<u64>(middle) << 16) | low);
  }
  void ConvertTo(NxInt64& v) const {
    v = NxInt64((static_cast<u32>(middle) << 16) | low, static_cast<int>(high));
  }

  // 0 when equal; otherwise this minus other of the first differing word,
  // high word first, so the sign gives the order.
  int operator!=(const NxSeal& o) const {
    if (high != o.high) return static_cast<int>(high) - static_cast<int>(o.high);
    if (middle != o.middle) return static_cast<int>(middle) - static_cast<int>(o.middle);
    return static_cast<int>(low) - static_cast<int>(o.low);
  }
  bool operator==(const NxSeal& o) const { return (*this != o) == 0; }

  // Appends the value in decimal digits.
  NX_EXPORT NxString& PrintToNxString(NxString& out) const;
  // 0 for an empty text; otherwise the low 48 bits of the 64-bit number the
  // text holds (what the Int64 scan gives for text it cannot read, -1,
  // included).
  NX_EXPORT NxSeal& ScanFromNxString(const NxString& in);

  u16 high;
  u16 middle;
  u16 low;
};

static_assert(sizeof(NxSeal) == 6, "NxSeal is 6 bytes in memory");

#endif  // NX_INC_NXSEAL_H_
