// The value calculator: constant folding on base-type values.
#include "oql/oqlcalc.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "inc/nxbase.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/oqlhandle.h"

namespace {

// Combines two typed values in two steps: a load sorts each operand into a number class by its
// type id and brings both to one common class, then an operator picks its arithmetic by that
// class. Every operator goes through Compute, which hands a finished number to MakeResult or ends
// in null. The steps share the member fields, so a load must succeed before an operator can
// answer, and a code left by a failing operator blocks later ones until the next load. Operands
// arrive as untyped addresses, so Read copies their bytes instead of casting the pointer, which
// would demand alignment.
template <class T>
T Read(const void* value) {
  T out;
  std::memcpy(&out, value, sizeof(T));
  return out;
}

// Two's-complement arithmetic computed unsigned: wraps, never overflows.
template <class S, class U>
S Wrap(U bits) {
  return static_cast<S>(bits);
}

// For i32, 2147483647 + 1 is 2147483648 as u32, which comes back as -2147483648. The same sum on
// signed operands would be undefined.
template <class S, class U>
S Add(S a, S b) {
  return Wrap<S>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <class S, class U>
S Sub(S a, S b) {
  return Wrap<S>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
// Used with 32- and 64-bit types. A 16-bit U would be promoted to int before the product, and that
// signed product could overflow.
template <class S, class U>
S Mul(S a, S b) {
  return Wrap<S>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}
// REQUIRES: b is not 0. The smallest value by -1 wraps to itself.
template <class S>
S Quotient(S a, S b) {
  // The quotient of the smallest value and -1 does not fit in S, so the division must not be
  // reached; negating that value would overflow too.
  if (b == -1) return a == std::numeric_limits<S>::min() ? a : static_cast<S>(-a);
  return static_cast<S>(a / b);
}
// REQUIRES: b is not 0. The sign is the dividend's.
template <class S>
S Remainder(S a, S b) {
  // Every integer leaves remainder 0 by -1, but a % b is undefined for the smallest value.
  // Elsewhere -7 by 3 leaves -1.
  if (b == -1) return 0;
  return static_cast<S>(a % b);
}

// IEEE division, spelt out so that a zero divisor is no trap of any
// checker: a signed infinity, or NaN for 0 / 0 and NaN operands.
double DoubleQuotient(double a, double b) {
  if (b != 0.0 || std::isnan(b)) return a / b;
  if (a == 0.0 || std::isnan(a)) return std::numeric_limits<double>::quiet_NaN();
  // The sign bit is read instead of comparing with 0, because -0.0 equals 0.0: 1 / -0.0 must give
  // negative infinity.
  const bool negative = std::signbit(a) != std::signbit(b);
  return negative ? -std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::infinity();
}

}  // namespace

// Clears all three outputs first, then sets just the one that belongs to the returned class, so no
// number of an earlier load survives. A null address or an unlisted type id gives kNone.
int NxOqlCalculator::ConvertValue(const void* value, u8 typeId, i32& asInt, NxInt64& asInt64,
                                  double& asDouble) {
  asInt = 0;
  asInt64 = NxInt64(0);
  asDouble = 0;
  if (value == nullptr) return kNone;
  switch (static_cast<char>(typeId)) {
    case Nx1B_T:
      asInt = Read<i8>(value);
      return kInt32;
    case Nx2B_T:
      asInt = Read<i16>(value);
      return kInt32;
    // Signed and unsigned 32-bit types share one class and keep their bit pattern, so an unsigned
    // 4294967295 is held as -1.
    case Nx4B_T:
    case NxU4B_T:
    case NxINT_T:
    case NxUNSIGNED_T:
      asInt = Read<i32>(value);
      return kInt32;
    case NxU2B_T:
      asInt = Read<u16>(value);
      return kInt32;
    case NxU1B_T:
      asInt = Read<u8>(value);
      return kInt32;
    case NxBOOLEAN_T:
      // Only the byte 1 counts as true; any other byte becomes 0.
      asInt = Read<u8>(value) == 1 ? 1 : 0;
      return kInt32;
    case NxINT64_T:
      asInt64 = Read<NxInt64>(value);
      return kInt64;
    case NxDOUBLE_T:
      asDouble = Read<double>(value);
      return kDouble;
    case NxFLOAT_T:
      asDouble = static_cast<double>(Read<float>(value));
      return kDouble;
    default:
      return kNone;
  }
}

// Settles the class both operands are computed in, widening a 32-bit operand when the other has 64
// bits: with an int64 5 and an int32 -3, rightInt64 becomes -3. A double is never mixed with an
// integer class. Two operands of class kNone pass here and are turned away by Compute.
int NxOqlCalculator::CalculateResultType() {
  if (leftClass == rightClass) {
    resultClass = leftClass;
    return 0;
  }
  if (leftClass == kInt64 && rightClass == kInt32) {
    rightInt64 = NxInt64(rightInt);
    resultClass = kInt64;
    return 0;
  }
  if (leftClass == kInt32 && rightClass == kInt64) {
    leftInt64 = NxInt64(leftInt);
    resultClass = kInt64;
    return 0;
  }
  return ERR_OQL_CALCULATOR;
}

// Common end of all LoadOperands overloads. It fills the left fields, then the right ones, then
// settles the common class; its return value is also kept in lastResult, which Compute tests.
int NxOqlCalculator::Load(NxOqlBaseTypeHandle* left, const void* rightAddress, u8 rightId) {
  if (left == nullptr) {
    lastResult = ERR_OQL_CALCULATOR;
    return lastResult;
  }
  leftValue = left->GetVoidPtr();
  leftTypeId = static_cast<u8>(left->GetTypeId());
  leftClass = ConvertValue(leftValue, leftTypeId, leftInt, leftInt64, leftDouble);
  rightValue = rightAddress;
  rightTypeId = rightId;
  // The constant may live in the field it is read into.
  i32 asInt = 0;
  NxInt64 asInt64(0);
  double asDouble = 0;
  rightClass = ConvertValue(rightAddress, rightId, asInt, asInt64, asDouble);
  rightInt = asInt;
  rightInt64 = asInt64;
  rightDouble = asDouble;
  lastResult = CalculateResultType();
  // Nothing here sets this back to false. After a later load fails, it is the nonzero lastResult
  // that stops the operators.
  if (lastResult == 0) loaded = true;
  return lastResult;
}

int NxOqlCalculator::LoadOperands(NxOqlBaseTypeHandle* left, NxOqlBaseTypeHandle* right) {
  if (left == nullptr || right == nullptr) {
    lastResult = ERR_OQL_CALCULATOR;
    return lastResult;
  }
  return Load(left, right->GetVoidPtr(), static_cast<u8>(right->GetTypeId()));
}

// The address of the parameter is good only during the call. That is enough, since Load copies the
// number out and the operators work on those copies.
int NxOqlCalculator::LoadOperands(NxOqlBaseTypeHandle* left, NxInt64 value) {
  return Load(left, &value, static_cast<u8>(NxINT64_T));
}

int NxOqlCalculator::LoadOperands(NxOqlBaseTypeHandle* left, int value) {
  return Load(left, &value, static_cast<u8>(Nx4B_T));
}

// Combines only with a float or double left operand; an integer one gives ERR_OQL_CALCULATOR.
int NxOqlCalculator::LoadOperands(NxOqlBaseTypeHandle* left, double value) {
  return Load(left, &value, static_cast<u8>(NxDOUBLE_T));
}

// All three number forms move, including one that was widened, so no new load is needed.
// resultClass stays valid because it does not depend on the side.
void NxOqlCalculator::SwapOperands() {
  std::swap(leftInt, rightInt);
  std::swap(leftInt64, rightInt64);
  std::swap(leftDouble, rightDouble);
  std::swap(leftValue, rightValue);
  std::swap(leftTypeId, rightTypeId);
  std::swap(leftClass, rightClass);
}

NxOqlBaseTypeHandle* NxOqlCalculator::Fail(int code) {
  lastResult = code;
  return nullptr;
}

// The value must lie in a member, not in a local: currentResult keeps the address, and Result may
// be called again later to copy from it.
NxOqlBaseTypeHandle* NxOqlCalculator::MakeResult(const void* value, u8 typeId, u32 size) {
  currentResult = value;
  resultTypeId = typeId;
  resultSize = size;
  lastResult = 0;
  return Result();
}

NxOqlBaseTypeHandle* NxOqlCalculator::Result() {
  if (lastResult != 0 || currentResult == nullptr) return nullptr;
  NxTypeMgr* tm = base != nullptr ? base->GetTypeMgr() : nullptr;
  // A calculator without a database, or whose database has no type manager, falls back to the
  // default one.
  if (tm == nullptr) tm = DefaultTypeMgr(nullptr);
  if (tm == nullptr) return nullptr;
  const char id = static_cast<char>(resultTypeId);
  void* value = tm->Create(id, 1);
  if (value == nullptr) return nullptr;
  std::memcpy(value, currentResult, resultSize);
  return new NxOqlBaseTypeHandle(value, id, base, nullptr, 1);
}

NxOqlBaseTypeHandle* NxOqlCalculator::Compute(Op op) {
  if (!loaded) return nullptr;
  if (lastResult != 0) return nullptr;
  const bool compare = op == Op::kEq || op == Op::kNe || op == Op::kLt || op == Op::kLe ||
                       op == Op::kGt || op == Op::kGe;
  // Generic, so that one switch serves i32, i64 and double. Call it only for comparisons, as the
  // default branch answers >=. With a NaN operand only != is true.
  auto decide = [op](auto a, auto b) {
    switch (op) {
      case Op::kEq: return a == b;
      case Op::kNe: return a != b;
      case Op::kLt: return a < b;
      case Op::kLe: return a <= b;
      case Op::kGt: return a > b;
      default: return a >= b;
    }
  };
  auto truth = [this](bool v) {
    boolResult = NxBoolean(v ? 1 : 0);
    return MakeResult(&boolResult, static_cast<u8>(NxBOOLEAN_T), 1);
  };
  if (op == Op::kAnd || op == Op::kOr) {
    // Only 32-bit operands (booleans among them) are combined; the other
    // classes give no result and no code.
    if (resultClass != kInt32) return nullptr;
    return truth(op == Op::kAnd ? (leftInt != 0 && rightInt != 0)
                                : (leftInt != 0 || rightInt != 0));
  }
  switch (resultClass) {
    case kInt32: {
      if (compare) return truth(decide(leftInt, rightInt));
      const i32 a = leftInt;
      const i32 b = rightInt;
      // Checked before the inner switch because Quotient and Remainder require a nonzero divisor.
      // Doubles have no such check: 1.0 / 0.0 gives infinity and no code.
      if ((op == Op::kDiv || op == Op::kMod) && b == 0) return Fail(ERR_OQL_DIV_BY_ZERO);
      switch (op) {
        case Op::kPlus: longResult = Add<i32, u32>(a, b); break;
        case Op::kMinus: longResult = Sub<i32, u32>(a, b); break;
        case Op::kMult: longResult = Mul<i32, u32>(a, b); break;
        case Op::kDiv: longResult = Quotient(a, b); break;
        default: longResult = Remainder(a, b); break;
      }
      return MakeResult(&longResult, static_cast<u8>(Nx4B_T), 4);
    }
    case kInt64: {
      const i64 a = leftInt64.Get8b();
      const i64 b = rightInt64.Get8b();
      if (compare) return truth(decide(a, b));
      if ((op == Op::kDiv || op == Op::kMod) && b == 0) return Fail(ERR_OQL_DIV_BY_ZERO);
      i64 r = 0;
      switch (op) {
        case Op::kPlus: r = Add<i64, u64>(a, b); break;
        case Op::kMinus: r = Sub<i64, u64>(a, b); break;
        case Op::kMult: r = Mul<i64, u64>(a, b); break;
        case Op::kDiv: r = Quotient(a, b); break;
        default: r = Remainder(a, b); break;
      }
      int64Result = NxInt64(static_cast<long long>(r));
      return MakeResult(&int64Result, static_cast<u8>(NxINT64_T), 8);
    }
    case kDouble: {
      if (compare) return truth(decide(leftDouble, rightDouble));
      switch (op) {
        case Op::kPlus: doubleResult = leftDouble + rightDouble; break;
        case Op::kMinus: doubleResult = leftDouble - rightDouble; break;
        case Op::kMult: doubleResult = leftDouble * rightDouble; break;
        case Op::kDiv: doubleResult = DoubleQuotient(leftDouble, rightDouble); break;
        // The remainder is the one operator that reaches this branch; it is not defined for
        // doubles here.
        default: return Fail(ERR_OQL_CALCULATOR);
      }
      return MakeResult(&doubleResult, static_cast<u8>(NxDOUBLE_T), 8);
    }
    default:
      return Fail(ERR_OQL_CALCULATOR);
  }
}

NxOqlBaseTypeHandle* NxOqlCalculator::plus() { return Compute(Op::kPlus); }
NxOqlBaseTypeHandle* NxOqlCalculator::minus() { return Compute(Op::kMinus); }
NxOqlBaseTypeHandle* NxOqlCalculator::mult() { return Compute(Op::kMult); }
NxOqlBaseTypeHandle* NxOqlCalculator::div() { return Compute(Op::kDiv); }
NxOqlBaseTypeHandle* NxOqlCalculator::mod() { return Compute(Op::kMod); }
NxOqlBaseTypeHandle* NxOqlCalculator::eq() { return Compute(Op::kEq); }
NxOqlBaseTypeHandle* NxOqlCalculator::ne() { return Compute(Op::kNe); }
NxOqlBaseTypeHandle* NxOqlCalculator::lt() { return Compute(Op::kLt); }
NxOqlBaseTypeHandle* NxOqlCalculator::le() { return Compute(Op::kLe); }
NxOqlBaseTypeHandle* NxOqlCalculator::gt() { return Compute(Op::kGt); }
NxOqlBaseTypeHandle* NxOqlCalculator::ge() { return Compute(Op::kGe); }
NxOqlBaseTypeHandle* NxOqlCalculator::_and() { return Compute(Op::kAnd); }
NxOqlBaseTypeHandle* NxOqlCalculator::_or() { return Compute(Op::kOr); }
