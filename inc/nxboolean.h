// NxBoolean: a truth value that may be null, in one byte: 0 false, 1 true,
// 255 null (any other byte counts as true). A base type of the type table
// (id 27); its stored image is the byte itself. Order: null below false,
// false below true; two nulls are equal.
#ifndef NX_INC_NXBOOLEAN_H_
#define NX_INC_NXBOOLEAN_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// A value type; not thread-safe.
class NxBoolean {
 public:
  static constexpr u8 kFalse = 0;
  static constexpr u8 kTrue = 1;
  static constexpr u8 kNull = 255;  // stored: changing it breaks every database

  NxBoolean() = default;
  NxBoolean(const NxBoolean&) = default;
  NxBoolean(int v) : value(v != 0 ? kTrue : kFalse) {}
  NxBoolean& operator=(const NxBoolean&) = default;
  NxBoolean& operator=(int v) {
    value = v != 0 ? kTrue : kFalse;
    return *this;
  }

  int IsNullValue() const { return value == kNull; }
  int SetNullValue() {
    value = kNull;
    return 0;
  }

  // Position in the order: null 0, false 1, true 2.
  int Rank() const { return value == kNull ? 0 : (value == kFalse ? 1 : 2); }

  bool operator==(const NxBoolean& o) const { return Rank() == o.Rank(); }
  bool operator<(const NxBoolean& o) const { return Rank() < o.Rank(); }
  bool operator>(const NxBoolean& o) const { return Rank() > o.Rank(); }
  bool operator==(int v) const { return *this == NxBoolean(v); }
  bool operator<(int v) const { return *this < NxBoolean(v); }
  bool operator>(int v) const { return *this > NxBoolean(v); }

  u8 value = kFalse;
};

static_assert(sizeof(NxBoolean) == 1, "NxBoolean memory size is 1 byte");

#endif  // NX_INC_NXBOOLEAN_H_
