// The value calculator: loads of every number class, the operations of
// each class, and the faults a query text can provoke (overflow, division
// by zero, mismatched types), all without undefined behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "inc/nxboolean.h"
#include "inc/nxint64.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/oqlcalc.h"
#include "oql/oqlhandle.h"
#include "oql/test/oql_test_util.h"

namespace {

using Handle = std::unique_ptr<NxOqlBaseTypeHandle>;
using Op = NxOqlBaseTypeHandle* (NxOqlCalculator::*)();

// A handle owning a value of the type, made by the type manager.
template <class T>
Handle Value(char typeId, T v) {
  NxTypeMgr* tm = DefaultTypeMgr(nullptr);
  void* value = tm->Create(typeId, 1);
  // Copies sizeof(T) bytes, so T has to be the in-memory form of the type id: i32 for Nx4B_T,
  // NxInt64 for NxINT64_T. T is deduced from the argument, and a wider one would write more bytes
  // than the created value has.
  std::memcpy(value, &v, sizeof v);
  return Handle(new NxOqlBaseTypeHandle(value, typeId, nullptr, nullptr, 1));
}

Handle I4(i32 v) { return Value(Nx4B_T, v); }
Handle I8(long long v) { return Value(NxINT64_T, NxInt64(v)); }
Handle Dbl(double v) { return Value(NxDOUBLE_T, v); }
// The wrap in NxBoolean decides how many bytes Value copies; passing the plain int would copy a
// whole int into a boolean.
Handle Bool(int v) { return Value(NxBOOLEAN_T, NxBoolean(v)); }

// What a result handle holds, as text: "o_4b 3", "NxInt64 1", "double
// -2.5", "bool 1", or "null".
std::string Show(NxOqlBaseTypeHandle* h) {
  // A failed operation returns no handle, so the tables can expect it as the text "null" like any
  // other result.
  if (h == nullptr) return "null";
  // Takes over the handle and frees it on return. Callers pass a fresh result straight in and must
  // not use that pointer afterwards.
  Handle owned(h);
  const void* v = h->GetVoidPtr();
  switch (static_cast<char>(h->GetTypeId())) {
    case Nx4B_T: {
      i32 x;
      // The value is copied out of the untyped storage rather than read through a cast pointer, so
      // nothing depends on its alignment.
      std::memcpy(&x, v, 4);
      return "o_4b " + std::to_string(x);
    }
    case NxINT64_T: {
      NxInt64 x;
      std::memcpy(&x, v, 8);
      return "NxInt64 " + std::to_string(x.Get8b());
    }
    case NxDOUBLE_T: {
      double x;
      std::memcpy(&x, v, 8);
      // Infinity is spelled out because the C library may print it as "inf" or "infinity". Finite
      // values get six decimals, so 1.5 reads "double 1.500000".
      return "double " + (std::isinf(x) ? std::string(x > 0 ? "inf" : "-inf") : std::to_string(x));
    }
    case NxBOOLEAN_T:
      return "bool " + std::to_string(static_cast<const u8*>(v)[0]);
    default:
      // A result of an unexpected class shows its type number, so the comparison fails readably
      // and the bytes are not misread.
      return "type " + std::to_string(h->GetTypeId());
  }
}

class Calculator : public ::testing::Test {
 protected:
  // Declared before calc_, so it is constructed first and destroyed last; Value also needs it for
  // the type manager.
  oqltest::StartedKernel kernel_;
  NxOqlCalculator calc_{nullptr};
};

// The text and the code are checked separately because null alone is ambiguous: a double mod gives
// null with ERR_OQL_CALCULATOR, while an or of two NxInt64 gives null with code 0.
TEST_F(Calculator, OperationsOfEachNumberClass) {
  // Dividing the smallest value by -1 has no representable quotient: 2147483648 does not fit an
  // i32, and plain C++ division or remainder would be undefined. The cases expect the dividend
  // back from div and 0 from mod.
  const i32 kMin32 = std::numeric_limits<i32>::min();
  const long long kMin64 = std::numeric_limits<long long>::min();
  const long long kMax64 = std::numeric_limits<long long>::max();
  // Wrapping keeps the low bits: 0x10000 * 0x10000 is 2^32, whose low 32 bits are 0, and the
  // square of 2^63 - 1 leaves 1 in the low 64 bits. An o_4b beside an NxInt64 is widened, so 7 div
  // 2 answers "NxInt64 3".
  const struct {
    const char* what;
    // A std::function, since the lambdas that capture a limit cannot become plain function
    // pointers. The handles made inside a lambda die when it returns, so the operation has to work
    // without them.
    std::function<int(NxOqlCalculator&)> load;
    Op op;
    const char* expected;
    int code;  // lastResult afterwards
  } cases[] = {
      {"o_4b plus", [](auto& c) { return c.LoadOperands(I4(2).get(), I4(3).get()); },
       &NxOqlCalculator::plus, "o_4b 5", 0},
      {"o_4b overflow wraps", [](auto& c) { return c.LoadOperands(I4(0x7fffffff).get(), 1); },
       &NxOqlCalculator::plus, "o_4b -2147483648", 0},
      {"o_4b product wraps",
       [](auto& c) { return c.LoadOperands(I4(0x10000).get(), I4(0x10000).get()); },
       &NxOqlCalculator::mult, "o_4b 0", 0},
      {"o_4b with NxInt64 div",
       [](auto& c) { return c.LoadOperands(I4(7).get(), I8(2).get()); },
       &NxOqlCalculator::div, "NxInt64 3", 0},
      {"o_4b with NxInt64 mod",
       [](auto& c) { return c.LoadOperands(I4(7).get(), I8(2).get()); },
       &NxOqlCalculator::mod, "NxInt64 1", 0},
      {"remainder has the dividend's sign",
       [](auto& c) { return c.LoadOperands(I4(-7).get(), I4(2).get()); },
       &NxOqlCalculator::mod, "o_4b -1", 0},
      {"quotient truncates toward zero",
       [](auto& c) { return c.LoadOperands(I4(-7).get(), I4(2).get()); },
       &NxOqlCalculator::div, "o_4b -3", 0},
      {"smallest o_4b by -1", [kMin32](auto& c) { return c.LoadOperands(I4(kMin32).get(), -1); },
       &NxOqlCalculator::div, "o_4b -2147483648", 0},
      {"smallest o_4b mod -1", [kMin32](auto& c) { return c.LoadOperands(I4(kMin32).get(), -1); },
       &NxOqlCalculator::mod, "o_4b 0", 0},
      {"smallest NxInt64 by -1",
       [kMin64](auto& c) { return c.LoadOperands(I8(kMin64).get(), I8(-1).get()); },
       &NxOqlCalculator::div, "NxInt64 -9223372036854775808", 0},
      {"smallest NxInt64 mod -1",
       [kMin64](auto& c) { return c.LoadOperands(I8(kMin64).get(), I8(-1).get()); },
       &NxOqlCalculator::mod, "NxInt64 0", 0},
      {"NxInt64 overflow wraps",
       [kMax64](auto& c) { return c.LoadOperands(I8(kMax64).get(), NxInt64(1)); },
       &NxOqlCalculator::plus, "NxInt64 -9223372036854775808", 0},
      {"NxInt64 product wraps",
       [kMax64](auto& c) { return c.LoadOperands(I8(kMax64).get(), I8(kMax64).get()); },
       &NxOqlCalculator::mult, "NxInt64 1", 0},
      {"o_4b div by zero", [](auto& c) { return c.LoadOperands(I4(1).get(), I4(0).get()); },
       &NxOqlCalculator::div, "null", ERR_OQL_DIV_BY_ZERO},
      {"o_4b mod by zero", [](auto& c) { return c.LoadOperands(I4(1).get(), 0); },
       &NxOqlCalculator::mod, "null", ERR_OQL_DIV_BY_ZERO},
      {"NxInt64 div by zero", [](auto& c) { return c.LoadOperands(I8(1).get(), I8(0).get()); },
       &NxOqlCalculator::div, "null", ERR_OQL_DIV_BY_ZERO},
      {"double div by zero", [](auto& c) { return c.LoadOperands(Dbl(1).get(), Dbl(0).get()); },
       &NxOqlCalculator::div, "double inf", 0},
      {"double negative div by zero", [](auto& c) { return c.LoadOperands(Dbl(-1).get(), 0.0); },
       &NxOqlCalculator::div, "double -inf", 0},
      {"double has no mod", [](auto& c) { return c.LoadOperands(Dbl(5).get(), Dbl(2).get()); },
       &NxOqlCalculator::mod, "null", ERR_OQL_CALCULATOR},
      {"o_4b compare", [](auto& c) { return c.LoadOperands(I4(2).get(), I4(3).get()); },
       &NxOqlCalculator::lt, "bool 1", 0},
      {"NxInt64 compare", [](auto& c) { return c.LoadOperands(I8(-5).get(), I4(-5).get()); },
       &NxOqlCalculator::ge, "bool 1", 0},
      {"double compare", [](auto& c) { return c.LoadOperands(Dbl(2.5).get(), 2.5); },
       &NxOqlCalculator::ne, "bool 0", 0},
      {"and of booleans", [](auto& c) { return c.LoadOperands(Bool(1).get(), Bool(0).get()); },
       &NxOqlCalculator::_and, "bool 0", 0},
      {"or of booleans", [](auto& c) { return c.LoadOperands(Bool(1).get(), Bool(0).get()); },
       &NxOqlCalculator::_or, "bool 1", 0},
      {"or of NxInt64 gives nothing",
       [](auto& c) { return c.LoadOperands(I8(1).get(), I8(0).get()); },
       &NxOqlCalculator::_or, "null", 0},
  };
  for (const auto& c : cases) {
    // A fresh calculator for each case, so lastResult cannot carry over a code from the case
    // before.
    NxOqlCalculator calc(nullptr);
    ASSERT_EQ(c.load(calc), 0) << c.what;
    // The operation has to run before lastResult is read, as the code expected below is the one it
    // leaves.
    EXPECT_EQ(Show((calc.*c.op)()), c.expected) << c.what;
    EXPECT_EQ(calc.lastResult, c.code) << c.what;
  }
}

// Adding zero makes the conversion visible: the result names the class chosen and shows the
// extended value. 0xFFFF as o_u2b must give 65535; sign extension would give -1.
TEST_F(Calculator, LoadsConvertEachTypeToItsClass) {
  const struct {
    const char* what;
    Handle value;
    const char* plusZero;  // the value plus 0 of its class
  } cases[] = {
      {"o_u4b with the top bit", Value(NxU4B_T, 0x80000000u), "o_4b -2147483648"},
      {"o_char sign-extended", Value(NxCHAR_T, static_cast<i8>(-2)), "o_4b -2"},
      {"o_2b sign-extended", Value(Nx2B_T, static_cast<i16>(-300)), "o_4b -300"},
      {"o_u2b zero-extended", Value(NxU2B_T, static_cast<u16>(0xFFFF)), "o_4b 65535"},
      {"o_u1b zero-extended", Value(NxU1B_T, static_cast<u8>(0xFF)), "o_4b 255"},
      {"NxBoolean true", Bool(1), "o_4b 1"},
      {"NxBoolean null counts 0", Value(NxBOOLEAN_T, NxBoolean::kNull), "o_4b 0"},
      {"o_float widened", Value(NxFLOAT_T, 1.5f), "double 1.500000"},
  };
  for (const auto& c : cases) {
    NxOqlCalculator calc(nullptr);
    // The zero has to be of the operand's class, because a float is not combined with an integer
    // operand; the next test expects that load to fail.
    const bool isDouble = c.value->GetTypeId() == NxFLOAT_T;
    ASSERT_EQ(isDouble ? calc.LoadOperands(c.value.get(), 0.0) : calc.LoadOperands(c.value.get(), 0),
              0)
        << c.what;
    EXPECT_EQ(Show(calc.plus()), c.plusZero) << c.what;
  }
}

TEST_F(Calculator, OperandsThatCannotBeCombinedFail) {
  EXPECT_EQ(calc_.LoadOperands(Value(NxFLOAT_T, 1.0f).get(), I4(1).get()), ERR_OQL_CALCULATOR);
  EXPECT_EQ(calc_.LoadOperands(nullptr, 1), ERR_OQL_CALCULATOR);
  // The cast selects the handle overload for the missing operand.
  EXPECT_EQ(calc_.LoadOperands(I4(1).get(), static_cast<NxOqlBaseTypeHandle*>(nullptr)),
            ERR_OQL_CALCULATOR);
  // Nothing was loaded: no operation answers.
  EXPECT_EQ(calc_.plus(), nullptr);
  EXPECT_EQ(calc_.Result(), nullptr);

  // Two o_8b values are both of no class: the load succeeds, every
  // operation fails.
  Handle a = Value(Nx8B_T, 5LL);
  Handle b = Value(Nx8B_T, 6LL);
  // Success of the load says nothing about the operations, so both have to be checked.
  ASSERT_EQ(calc_.LoadOperands(a.get(), b.get()), 0);
  // The logical operators are left out; in the first table _or on NxInt64 operands gives null with
  // code 0, not the error code expected here.
  const Op ops[] = {&NxOqlCalculator::plus, &NxOqlCalculator::minus, &NxOqlCalculator::mult,
                    &NxOqlCalculator::div,  &NxOqlCalculator::mod,   &NxOqlCalculator::eq,
                    &NxOqlCalculator::ne,   &NxOqlCalculator::lt,    &NxOqlCalculator::le,
                    &NxOqlCalculator::gt,   &NxOqlCalculator::ge};
  for (Op op : ops) {
    // Loaded again before each operation, so a failure belongs to that operation and not to what
    // the previous one left.
    ASSERT_EQ(calc_.LoadOperands(a.get(), b.get()), 0);
    EXPECT_EQ((calc_.*op)(), nullptr);
    EXPECT_EQ(calc_.lastResult, ERR_OQL_CALCULATOR);
    EXPECT_EQ(calc_.Result(), nullptr);
  }
}

// Negation is computed as 0 - x. The value is loaded first and zero second, so without the swap
// minus would give 2.5 - 0 and keep the sign.
TEST_F(Calculator, UnaryMinusSwapsTheOperandWithZero) {
  Handle value = Dbl(2.5);
  ASSERT_EQ(calc_.LoadOperands(value.get(), 0.0), 0);
  calc_.SwapOperands();
  EXPECT_EQ(Show(calc_.minus()), "double -2.500000");

  // 0 - (-2147483648) is 2147483648, which does not fit and wraps back to the smallest value.
  Handle smallest = I4(std::numeric_limits<i32>::min());
  ASSERT_EQ(calc_.LoadOperands(smallest.get(), 0), 0);
  calc_.SwapOperands();
  EXPECT_EQ(Show(calc_.minus()), "o_4b -2147483648");
}

TEST_F(Calculator, ResultCopiesTheLastValueUntilAFailure) {
  ASSERT_EQ(calc_.LoadOperands(I4(6).get(), I4(7).get()), 0);
  // Show has freed the handle from mult before Result is asked, so the calculator must keep the
  // value apart from the handle it gave out.
  EXPECT_EQ(Show(calc_.mult()), "o_4b 42");
  // A second handle over the same result, owning a copy of its own.
  EXPECT_EQ(Show(calc_.Result()), "o_4b 42");
  ASSERT_EQ(calc_.LoadOperands(I4(6).get(), I4(0).get()), 0);
  EXPECT_EQ(calc_.div(), nullptr);
  // After the failed division Result must not hand out the earlier 42.
  EXPECT_EQ(calc_.Result(), nullptr);
  // A failure is not permanent: the next load and operation answer again, 6 - 2 = 4.
  ASSERT_EQ(calc_.LoadOperands(I4(6).get(), I4(2).get()), 0);
  EXPECT_EQ(Show(calc_.minus()), "o_4b 4");
}

}  // namespace
