// NxInt64: a signed 64-bit integer kept as two 32-bit halves, with its own
// two's-complement arithmetic modulo 2^64. A base type of the type table
// (id 26); its stored image is the low half, then the high half, each a
// 4-byte integer in the format's byte order.
#ifndef NX_INC_NXINT64_H_
#define NX_INC_NXINT64_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

// A value type; not thread-safe (like any integer, one writer at a time).
class NX_EXPORT NxInt64 {
 public:
  // Default construction leaves the value unset; the type functions
  // construct 0.
  NxInt64() = default;
  NxInt64(const NxInt64&) = default;
  NxInt64(int v) { Set(static_cast<u64>(static_cast<i64>(v))); }
  NxInt64(unsigned int v) { Set(v); }
  // long and long long are both 64 bits on this platform.
  NxInt64(long v) { Set(static_cast<u64>(v)); }
  NxInt64(unsigned long v) { Set(v); }
  NxInt64(long long v) { Set(static_cast<u64>(v)); }
  NxInt64(unsigned long long v) { Set(v); }
  NxInt64(unsigned int lowHalf, int highHalf) : low(lowHalf), high(highHalf) {}
  // Truncates toward zero; magnitudes above 9223372036854774784 give
  // +/-0x7FFFFFFFFFFFFFFF; NaN gives 0.
  NxInt64(double d);

  NxInt64& operator=(const NxInt64&) = default;

  bool operator==(const NxInt64& o) const { return high == o.high && low == o.low; }
  bool operator!=(const NxInt64& o) const { return !(*this == o); }
  bool operator<(const NxInt64& o) const {
    return high < o.high || (high == o.high && low < o.low);
  }
  bool operator>(const NxInt64& o) const { return o < *this; }
  bool operator<=(const NxInt64& o) const { return !(o < *this); }
  bool operator>=(const NxInt64& o) const { return !(*this < o); }

  NxInt64 operator+(const NxInt64& o) const { return FromBits(Bits() + o.Bits()); }
  NxInt64 operator-(const NxInt64& o) const { return FromBits(Bits() - o.Bits()); }
  NxInt64 operator-() const { return FromBits(0 - Bits()); }
  NxInt64 operator*(const NxInt64& o) const { return FromBits(Bits() * o.Bits()); }
  // Truncating division; the remainder has the sign of the dividend. A zero
  // divisor gives 0 and a line in the system log.
  NxInt64 operator/(const NxInt64& o) const { return Division(o, 0); }
  NxInt64 operator%(const NxInt64& o) const { return Division(o, 1); }
  NxInt64 operator<<(unsigned n) const;
  NxInt64 operator>>(unsigned n) const;  // arithmetic: keeps the sign
  NxInt64 operator|(const NxInt64& o) const { return NxInt64(low | o.low, high | o.high); }
  NxInt64 operator&(const NxInt64& o) const { return NxInt64(low & o.low, high & o.high); }
  NxInt64 operator~() const { return NxInt64(~low, ~high); }

  // The compound forms return a copy of the new value.
  NxInt64 operator+=(const NxInt64& o) { return *this = *this + o; }
  NxInt64 operator-=(const NxInt64& o) { return *this = *this - o; }
  NxInt64 operator*=(const NxInt64& o) { return *this = *this * o; }
  NxInt64 operator/=(const NxInt64& o) { return *this = *this / o; }
  NxInt64 operator%=(const NxInt64& o) { return *this = *this % o; }
  NxInt64 operator<<=(unsigned n) { return *this = *this << n; }
  NxInt64 operator>>=(unsigned n) { return *this = *this >> n; }
  NxInt64 operator++() { return *this = *this + NxInt64(1); }
  NxInt64 operator--() { return *this = *this - NxInt64(1); }

  // The value when it is above 0, else its negation (the lowest value
  // stays the lowest value).
  NxInt64 Abs() const { return *this > NxInt64(0) ? *this : -*this; }
  u64 GetU8b() const { return Bits(); }
  i64 Get8b() const { return static_cast<i64>(Bits()); }

  // Prints one value with an Int64 format ("%S", "%d", "%x", ...; null:
  // "%S") and appends the text to out.
  NxString& PrintToNxString(NxString& out, const char* format) const;
  // Reads the value from text with an Int64 format; -1 when the text does
  // not match it.
  NxInt64& ScanFromNxString(const NxString& text, const char* format);

  // The shared body of / (remainder 0) and % (remainder 1).
  NxInt64 Division(const NxInt64& divisor, int remainder) const;

  u32 low;
  i32 high;

 private:
  // Arithmetic runs on the unsigned 64-bit image, where wrapping is defined.
  u64 Bits() const { return (static_cast<u64>(static_cast<u32>(high)) << 32) | low; }
  void Set(u64 bits) {
    low = static_cast<u32>(bits);
    high = static_cast<i32>(static_cast<u32>(bits >> 32));
  }
  static NxInt64 FromBits(u64 bits) {
    NxInt64 r;
    r.Set(bits);
    return r;
  }
};

// Memory image of the type table: the low half, then the high half.
static_assert(sizeof(NxInt64) == 8, "NxInt64 memory size is 8 bytes");

// The wall-clock time in milliseconds since 1970-01-01 UTC; 0, or
// ERR_NX_NO_TIME_INFORMATION with out left 0.
NX_EXPORT int GetSystemTimeInMSSinceTheEpoch(NxInt64& out);

#endif  // NX_INC_NXINT64_H_
