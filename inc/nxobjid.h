// Identity values: NxObjId names a persistent object, NxClassId a class and
// one version of its description, NxRef an object together with its
// database part and class, NxLocalRef an object and class within one
// database. Plain value classes without virtual operations; their memory
// images are those of the type table (12, 4 and 16 bytes), so separately
// built modules can pass them across. Not thread-safe (like any integer,
// one writer at a time).
#ifndef NX_INC_NXOBJID_H_
#define NX_INC_NXOBJID_H_

#include <cstddef>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxString;

// The default formats of printing and scanning: the class operations and
// the string conversions use them; the type-table print of a reference
// without a format adds the class version.
inline constexpr const char* pNxObjIdFmt = "(%H-%L#%B)";
inline constexpr const char* pNxObjIdFmtConvert = "(%H-%L#%B)";
inline constexpr const char* pNxClassIdFmt = "(%Cv%V)";
inline constexpr const char* pNxClassIdFmtConvert = "(%Cv%V)";
inline constexpr const char* pNxRefFmt = "(%D:%H-%L#%B, %C)";
inline constexpr const char* pNxRefFmtConvert = "(%D:%H-%L#%B, %C)";
inline constexpr const char* pNxLocalRefFmt = "(%H-%L#%B,%C)";

// The object number is the 48-bit value H * 2^32 + L. B is a locator the
// storage layer keeps with the id; it takes no part in equality, order,
// hashing or the null test.
class NxObjId {
 public:
  NxObjId() : B(0), L(0), H(0) {}
  NxObjId(const NxObjId&) = default;
  NxObjId& operator=(const NxObjId&) = default;

  bool IsNull() const { return L == 0 && H == 0; }
  void SetNull() { B = 0; L = 0; H = 0; }
  void SetHighestValue() {
    B = 0;
    L = 0xFFFFFFFFu;
    H = 0xFFFF;
  }

  NxObjId& operator++() {
    if (++L == 0) ++H;
    return *this;
  }
  NxObjId& operator--() {
    if (L == 0) --H;
    --L;
    return *this;
  }
  // Adds n to the object number within 48 bits, wrapping at both ends.
  NxObjId& operator+=(short n) {
    const u32 old = L;
    L += static_cast<u32>(static_cast<i32>(n));
    if (n > 0 && L < old) ++H;
    if (n < 0 && L > old) --H;
    return *this;
  }

  bool operator==(const NxObjId& o) const { return L == o.L && H == o.H; }
  // 0 when equal; otherwise the sign gives the order of the object numbers.
  int operator!=(const NxObjId& o) const {
    if (H != o.H) return static_cast<int>(H) - static_cast<int>(o.H);
    if (L == o.L) return 0;
    return L > o.L ? 1 : -1;
  }

  // Text forms (format null: pNxObjIdFmt). A null id prints as the type
  // manager's null print string; a text beginning with it scans as null.
  NX_EXPORT NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NX_EXPORT NxObjId& ScanFromNxString(const NxString& in, const char* format = nullptr);

  u32 B;
  u32 L;
  u16 H;
};

// A class number and a version. The null class id has both fields 0xFFFF;
// a new class id is 0, 0, which is not null.
class NxClassId {
 public:
  NxClassId() : classNumber(0), version(0) {}
  NxClassId(u16 number, u16 ver) : classNumber(number), version(ver) {}
  NxClassId(const NxClassId&) = default;
  NxClassId& operator=(const NxClassId&) = default;

  bool IsNull() const { return classNumber == 0xFFFF && version == 0xFFFF; }
  void SetNull() { classNumber = 0xFFFF; version = 0xFFFF; }

  // 0 when equal; -1 or 1 by order. The null class id sorts first, then
  // class numbers decide, then versions.
  int operator!=(const NxClassId& o) const {
    const bool thisNull = IsNull();
    const bool otherNull = o.IsNull();
    if (thisNull || otherNull) return thisNull == otherNull ? 0 : (thisNull ? -1 : 1);
    if (classNumber != o.classNumber) return classNumber > o.classNumber ? 1 : -1;
    if (version != o.version) return version > o.version ? 1 : -1;
    return 0;
  }
  bool operator>(const NxClassId& o) const { return (*this != o) > 0; }

  // Text forms (format null: pNxClassIdFmt).
  NX_EXPORT NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NX_EXPORT NxClassId& ScanFromNxString(const NxString& in, const char* format = nullptr);

  u16 classNumber;
  u16 version;
};

class NxLocalRef;

// A reference: null when its object id is null. D 0 is a local reference's
// database part; 65535 marks an origin id, valid without a class number.
// The object id is laid into the reference without its tail padding (D
// takes those two bytes), so that a reference is 16 bytes in memory.
class NxRef {
 public:
  static constexpr u16 kOriginPart = 0xFFFF;

  NxRef() : D(0) {}
  NxRef(const NxRef&) = default;
  NxRef& operator=(const NxRef&) = default;
  NxRef& operator=(const NxObjId& id) {
    oid = id;
    return *this;
  }
  NxRef& operator=(const NxClassId& id) {
    clid = id;
    return *this;
  }
  NxRef& operator=(unsigned short part) {
    D = part;
    return *this;
  }
  inline NxRef& operator=(const NxLocalRef& local);

  bool IsNull() const { return oid.IsNull(); }

  // The class ids are not compared.
  bool operator==(const NxRef& o) const { return oid == o.oid && D == o.D; }
  int operator!=(const NxRef& o) const {
    const int r = oid != o.oid;
    if (r != 0) return r;
    if (D == o.D) return 0;
    return D > o.D ? 1 : -1;
  }

  bool IsValid() const { return !oid.IsNull() && clid.classNumber != 0 && D < kOriginPart; }
  bool IsInvalid() const { return !IsValid(); }
  bool IsValidOriginId() const {
    return !oid.IsNull() && (D == kOriginPart || clid.classNumber != 0);
  }
  bool IsInvalidOriginId() const { return !IsValidOriginId(); }

  // Text forms (format null: pNxRefFmt).
  NX_EXPORT NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NX_EXPORT NxRef& ScanFromNxString(const NxString& in, const char* format = nullptr);

  // Never copy the object id bytewise with sizeof(NxObjId): D lies in its
  // tail padding.
  [[no_unique_address]] NxObjId oid;
  u16 D;
  NxClassId clid;
};

// A reference within one database: an object id and a class id.
class NxLocalRef {
 public:
  NxLocalRef() = default;
  NxLocalRef(const NxLocalRef&) = default;
  NxLocalRef& operator=(const NxLocalRef&) = default;
  NxLocalRef& operator=(const NxRef& r) {
    oid = r.oid;
    clid = r.clid;
    return *this;
  }
  NxLocalRef& operator=(const NxObjId& id) {
    oid = id;
    return *this;
  }
  NxLocalRef& operator=(const NxClassId& id) {
    clid = id;
    return *this;
  }

  // Object ids only.
  bool operator==(const NxLocalRef& o) const { return oid == o.oid; }
  int operator!=(const NxLocalRef& o) const { return oid != o.oid; }
  // Equal to a reference of the local database part 0 with the same object.
  bool operator==(const NxRef& r) const { return oid == r.oid && r.D == 0; }
  int operator!=(const NxRef& r) const {
    const int c = oid != r.oid;
    if (c != 0) return c;
    return r.D != 0 ? -1 : 0;
  }

  // Text forms of a reference with database part 0 (format null:
  // pNxLocalRefFmt); scanning keeps the object id and class id read.
  NX_EXPORT NxString& PrintToNxString(NxString& out, const char* format = nullptr) const;
  NX_EXPORT NxLocalRef& ScanFromNxString(const NxString& in, const char* format = nullptr);

  NxObjId oid;
  NxClassId clid;
};

inline NxRef& NxRef::operator=(const NxLocalRef& local) {
  oid = local.oid;
  clid = local.clid;
  D = 0;
  return *this;
}

// Memory images of the type table.
static_assert(sizeof(NxObjId) == 12, "NxObjId is 12 bytes in memory");
static_assert(sizeof(NxClassId) == 4, "NxClassId is 4 bytes in memory");
static_assert(sizeof(NxRef) == 16, "NxRef is 16 bytes in memory");
static_assert(sizeof(NxLocalRef) == 16, "NxLocalRef is 16 bytes in memory");

#endif  // NX_INC_NXOBJID_H_
