// NxOqlCalculator: folds constant parts of an OQL expression. Two known
// values (base-type handles) are converted into one of three number
// classes, combined, and the result handed back as a new base-type handle
// that owns its value.
//
// Arithmetic on query values never has undefined behaviour: 32- and 64-bit
// results wrap (computed unsigned), integer division and remainder by zero
// answer ERR_OQL_DIV_BY_ZERO, and the smallest integer divided by -1 gives
// itself with remainder 0.
//
// Not thread-safe: one calculator per analyser.
#ifndef NX_OQL_OQLCALC_H_
#define NX_OQL_OQLCALC_H_

#include "inc/nxboolean.h"
#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "sys/nxplatform.h"

class NxBase;
class NxOqlBaseTypeHandle;

class NX_EXPORT NxOqlCalculator {
 public:
  // Number classes.
  static constexpr int kNone = 0;
  static constexpr int kInt32 = 1;
  static constexpr int kInt64 = 2;
  static constexpr int kDouble = 3;
  // The type id of an operand or result not loaded yet.
  static constexpr u8 kNoType = 100;

  explicit NxOqlCalculator(NxBase* db) : base(db) {}

  // Each load: ERR_OQL_CALCULATOR for a null handle or operand classes
  // that cannot be combined; 0 otherwise (also sets `loaded`).
  int LoadOperands(NxOqlBaseTypeHandle* left, NxOqlBaseTypeHandle* right);
  int LoadOperands(NxOqlBaseTypeHandle* left, NxInt64 value);
  int LoadOperands(NxOqlBaseTypeHandle* left, int value);
  int LoadOperands(NxOqlBaseTypeHandle* left, double value);
  // Exchanges the left operand with the right one.
  void SwapOperands();

  // Each: a new handle owning the result, or null (the code in
  // lastResult).
  NxOqlBaseTypeHandle* plus();
  NxOqlBaseTypeHandle* minus();
  NxOqlBaseTypeHandle* mult();
  NxOqlBaseTypeHandle* div();
  NxOqlBaseTypeHandle* mod();
  NxOqlBaseTypeHandle* eq();
  NxOqlBaseTypeHandle* ne();
  NxOqlBaseTypeHandle* lt();
  NxOqlBaseTypeHandle* le();
  NxOqlBaseTypeHandle* gt();
  NxOqlBaseTypeHandle* ge();
  NxOqlBaseTypeHandle* _and();
  NxOqlBaseTypeHandle* _or();
  // A new handle over the current result; null while lastResult is not 0.
  NxOqlBaseTypeHandle* Result();

  NxBase* base = nullptr;
  i32 lastResult = 0;
  bool loaded = false;
  i32 leftInt = 0;
  i32 rightInt = 0;
  NxInt64 leftInt64 = NxInt64(0);
  NxInt64 rightInt64 = NxInt64(0);
  double leftDouble = 0;
  double rightDouble = 0;
  const void* leftValue = nullptr;
  const void* rightValue = nullptr;
  u8 leftTypeId = kNoType;
  u8 rightTypeId = kNoType;
  int leftClass = kNone;
  int rightClass = kNone;
  int resultClass = kNone;
  i32 longResult = 0;
  NxInt64 int64Result = NxInt64(0);
  double doubleResult = 0;
  NxBoolean boolResult = NxBoolean(0);
  const void* currentResult = nullptr;
  u8 resultTypeId = kNoType;
  u32 resultSize = 0;

 private:
  enum class Op { kPlus, kMinus, kMult, kDiv, kMod, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr };

  // The class of a value by its type id, its three forms set.
  static int ConvertValue(const void* value, u8 typeId, i32& asInt, NxInt64& asInt64,
                          double& asDouble);
  int Load(NxOqlBaseTypeHandle* left, const void* rightAddress, u8 rightId);
  int CalculateResultType();
  NxOqlBaseTypeHandle* Compute(Op op);
  NxOqlBaseTypeHandle* Fail(int code);
  NxOqlBaseTypeHandle* MakeResult(const void* value, u8 typeId, u32 size);
};

#endif  // NX_OQL_OQLCALC_H_
