// The query creator, driven directly as the analyser drives it: the value
// conversion, the queues it writes compared byte for byte with queries
// written by hand, bounds a member's type cannot hold, runs on the OQL
// test database, its refusals and the lifetime of what it makes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxclassbyname.h"
#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxqcreator.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlvalue.h"
#include "oql/test/oql_classes.h"
#include "oql/test/oql_database.h"
#include "oql/test/oql_schema.h"
#include "oql/test/parse_test_util.h"

namespace {

// Gives the object representation of a value, in the byte order of the machine the test runs on.
// The copy is a plain memcpy, so T must be trivially copyable; any padding inside T would be
// copied along and could make two equal values compare unequal.
template <class T>
std::vector<u8> Bytes(const T& v) {
  std::vector<u8> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The first vector is taken by value and extended, so the caller's stays as it was. The conversion
// rows use it to put flag and padding bytes behind a value.
std::vector<u8> Cat(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using oqltest::FirstOperator;
using oqltest::QueueOf;

// A literal symbol of the type with its value, one per text as the
// analyser makes them.
template <class T>
NxSymbol* MakeLiteral(oqltest::Parse& p, T v, int oqlType) {
  // The value's text is the symbol's tag: the integer 5 is entered as "5", while a double gets the
  // decimals std::to_string writes. An integer literal and a real literal of the same value
  // therefore differ in tag as well as in type.
  NxSymbol* s =
      p.tree.symbolTable->InstallSymbol(std::to_string(v).c_str(), p.types.Builtin(oqlType), 0, 1);
  // The value is handed over as raw bytes with its size, so T must be the C++ type that oqlType
  // stands for: i64 with OQL_T_NXINT64 and double with OQL_T_DOUBLE, eight bytes each.
  s->SetValue(new NxOqlDirectValue(&v, sizeof v));
  return s;
}

// ---- The conversion table ---------------------------------------------------

TEST(QueryCreatorConvert, ValuesTakeTheStoredFormOfTheirMember) {
  const i32 seven = 7;
  const i32 eight = 8;
  // High word 1, low word 9. Keeping the low half gives 9, while limiting the number to the 32-bit
  // range would give 2147483647, so the expected 9 tells the two treatments apart.
  const i64 big = (i64{1} << 32) | 9;
  const double twoNine = 2.9;
  const i32 seventyThousand = 70000;
  // src is the type code of what value points to and dst that of the member. The pointer is
  // untyped, so a row whose src does not match its variable would read the wrong number of bytes.
  struct Row {
    const char* what;
    u8 src;
    const void* value;
    u8 dst;
    std::vector<u8> want;
  };
  // The nullable forms differ in width as well as in value: NxNull_int takes 4 + 4 = 8 bytes,
  // NxNull_NxInt64 8 + 4 = 12, NxNull_double 8 + 8 = 16 and NxNull_short 2 + 2 = 4. The short row
  // is spelled out byte by byte and so expects the low byte first. 70000 is 65536 + 4464, hence
  // 4464 in its low 16 bits.
  const Row rows[] = {
      {"o_4b into o_double", Nx4B_T, &seven, NxDOUBLE_T, Bytes(7.0)},
      {"o_4b into NxInt64", Nx4B_T, &seven, NxINT64_T, Bytes(i64{7})},
      {"NxInt64 into o_4b: the low half", NxINT64_T, &big, Nx4B_T, Bytes(i32{9})},
      {"o_double into o_4b truncates", NxDOUBLE_T, &twoNine, Nx4B_T, Bytes(i32{2})},
      {"o_4b into o_float", Nx4B_T, &seven, 4, Bytes(7.0f)},
      {"NxNull_int: value, null flag 0, padding", Nx4B_T, &eight, NxNULL_INT_T,
       Cat(Bytes(i32{8}), {0, 0, 0, 0})},
      {"NxNull_NxInt64: low half first", NxINT64_T, &big, NxNULL_NXINT64_T,
       Cat(Bytes(big), {0, 0, 0, 0})},
      {"NxNull_double", Nx4B_T, &seven, NxNULL_DOUBLE_T, Cat(Bytes(7.0), std::vector<u8>(8, 0))},
      {"NxNull_short", Nx4B_T, &seven, NxNULL_SHORT_T, {7, 0, 0, 0}},
      {"NxBoolean from a non-zero value", Nx4B_T, &eight, NxBOOLEAN_T, {1}},
      {"o_2b keeps the low 16 bits of 70000", Nx4B_T, &seventyThousand, 1, Bytes(u16{4464})},
  };
  for (const Row& r : rows) {
    char* buffer = nullptr;
    u32 length = 0;
    ASSERT_EQ(NxQueryCreator::ConvertValue(r.src, r.dst, r.value, buffer, length), 0) << r.what;
    // ConvertValue hands the buffer over to its caller, to be freed as an array. It is taken into
    // ownership before the next ASSERT, which would otherwise leave the function without freeing
    // it.
    std::unique_ptr<char[]> owned(buffer);
    ASSERT_EQ(length, r.want.size()) << r.what;
    EXPECT_EQ(std::vector<u8>(buffer, buffer + length), r.want) << r.what;
  }

  // Both outputs start with values no call would give. Finding a null buffer and length 0
  // afterwards shows that the call sets them itself even when there is nothing to convert.
  char* buffer = reinterpret_cast<char*>(1);
  u32 length = 9;
  EXPECT_EQ(NxQueryCreator::ConvertValue(Nx4B_T, Nx4B_T, &seven, buffer, length), 0);
  EXPECT_EQ(buffer, nullptr) << "equal types need no buffer";
  EXPECT_EQ(length, 0u);
  // The refusals: a missing value, a string as source and a string as target. Each has the same
  // code, and the buffer is still null after the last one, so there is nothing to free.
  EXPECT_EQ(NxQueryCreator::ConvertValue(Nx4B_T, NxDOUBLE_T, nullptr, buffer, length),
            ERR_OQL_CONVERT_VALUE);
  EXPECT_EQ(NxQueryCreator::ConvertValue(NxSTRING_T, Nx4B_T, &seven, buffer, length),
            ERR_OQL_CONVERT_VALUE);
  EXPECT_EQ(NxQueryCreator::ConvertValue(Nx4B_T, NxSTRING_T, &seven, buffer, length),
            ERR_OQL_CONVERT_VALUE);
  EXPECT_EQ(buffer, nullptr);
  // Beyond the 32-bit range a double converts to the nearest end, without
  // undefined behaviour.
  const double huge = 1e12;
  // The source type decides what happens to a number that is too large: a double is limited to the
  // end of the range, here 2147483647, whereas the NxInt64 row above keeps the low half of its
  // bits.
  ASSERT_EQ(NxQueryCreator::ConvertValue(NxDOUBLE_T, Nx4B_T, &huge, buffer, length), 0);
  std::unique_ptr<char[]> owned(buffer);
  EXPECT_EQ(std::vector<u8>(buffer, buffer + length), Bytes(i32{2147483647}));
}

// ---- Queues over the test schema ----------------------------------------

class QueryCreatorQueues : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so schema, symbols and creator start afresh
  // every time. A fatal failure here keeps the test body from running on null classes.
  void SetUp() override {
    ASSERT_EQ(schema_.result(), 0) << schema_.failed();
    person_ = Class("Person");
    employee_ = Class("Employee");
    ASSERT_NE(person_, nullptr);
    ASSERT_NE(employee_, nullptr);
    // The ids are copied only after both classes are known to be there, since these lines go
    // through the class pointers.
    personId_ = *person_->GetClassId();
    employeeId_ = *employee_->GetClassId();
  }

  // MakeClass answers through its second argument. When t is still null afterwards there is no
  // such class, and the caller gets null instead of a cast through a null pointer.
  NxOqlClass* Class(const char* name) {
    NxOqlType* t = nullptr;
    p_->tree.MakeClass(name, &t, nullptr);
    return t != nullptr ? t->cast2NxOqlClass() : nullptr;
  }
  // The level is set on the symbol after it is installed. It is the depth of the query the
  // variable belongs to and decides when a stacked boolean operator may be written, so variables
  // of a sub-query are made with level 1.
  NxSymbol* Variable(const char* tag, NxOqlType* type, int queryLevel = 0) {
    NxSymbol* s = p_->tree.symbolTable->InstallSymbol(tag, type, 0, 1);
    s->level = queryLevel;
    return s;
  }
  // The symbol is typed int whatever the member is: "spouse", "children" and "salary" are made
  // here too. The creator has to find the real type by looking the name up in the owner's class.
  NxSymbol* Member(const char* tag) {
    return p_->tree.symbolTable->InstallSymbol(tag, p_->types.Builtin(OQL_T_INT), 0, 1);
  }
  // An integer literal: one NxInt64 symbol per text.
  NxSymbol* Literal(i64 v) { return MakeLiteral(*p_, v, OQL_T_NXINT64); }
  // A literal with a fraction, or one that has to be treated as a double though it is whole, such
  // as the 3.0 of the bounds test.
  NxSymbol* Real(double v) { return MakeLiteral(*p_, v, OQL_T_DOUBLE); }
  // The error code is dropped, so a null answer is all that is left of a refusal. A sub-query that
  // is already linked is refused by FindQuery and has to be fetched from the creator's list by
  // position.
  NxQuery* QueryOf(NxSymbol* s) {
    int err = 0;
    return creator_.FindQuery(s, err);
  }
  // Looks for the text anywhere in the collected message, so earlier or later errors do not
  // disturb it. On a miss it reports the whole message, which a bare false in EXPECT_TRUE would
  // not show.
  bool Reported(const char* text) {
    NxString message;
    errors_.GetOqlErrMsg(message);
    const bool found = std::string(message.StrGet()).find(text) != std::string::npos;
    if (!found) ADD_FAILURE() << message.StrGet();
    return found;
  }
  // The condition value -> member op, put by the creator.
  int Condition(NxSymbol* owner, const char* member, NxSymbol* value, u16 op) {
    // The order is fixed: the value and the operator go on their stacks first, and
    // PutQueryCondition then takes both from there. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(creator_.StackValue(value), 0);
    EXPECT_EQ(creator_.StackCmpOp(op), 0);
    // The last argument is 0 for an ordinary comparison; the refusals test passes 1 for a
    // full-text condition.
    return creator_.PutQueryCondition(owner, Member(member), 0);
  }

  // The declaration order matters. The parse is built on the schema's dictionary, and the creator
  // on that dictionary, the parse's types and the error manager. Members are destroyed in reverse,
  // so the creator goes before everything it points to.
  oqltest::OqlSchema schema_;
  std::unique_ptr<oqltest::Parse> p_ = std::make_unique<oqltest::Parse>(schema_.dict());
  NxOqlErrorMgr errors_;
  NxQueryCreator creator_{schema_.dict(), &p_->types, &errors_};
  NxOqlClass* person_ = nullptr;
  NxOqlClass* employee_ = nullptr;
  NxClassId personId_;
  NxClassId employeeId_;
};

// Person's members by index: age 1 (o_4b), rank 2 (o_2b), spouse 5,
// children 6; Employee adds salary (o_double) at 0.
constexpr u16 kAge = 1;
constexpr u16 kRank = 2;
constexpr u16 kSpouse = 5;
constexpr u16 kChildren = 6;
// An index counts within the class that declares the member. It has to be paired with that class's
// id: kSalary with employeeId_, but kAge with personId_ even when the query runs over Employee.
constexpr u16 kSalary = 0;

// The same condition tree is built twice, by the creator from symbols and by hand from member
// indices and stored values, and the two byte queues are compared. The hand-written calls follow
// the order of the creator's calls, since the order of the entries is part of the queue.
TEST_F(QueryCreatorQueues, ASequenceWritesTheQueueAQueryWrittenByHandHas) {
  NxSymbol* x = Variable("x", person_);
  NxSymbol* y = Variable("y", person_, 1);
  NxSymbol* z = Variable("z", person_, 1);
  // The order of creation fixes the positions in the creator's list: x is 0, y is 1 and z is 2.
  // The lookups by position further down rely on it.
  ASSERT_EQ(creator_.CreateQuery(x), 0);
  ASSERT_EQ(creator_.CreateQuery(y), 0);
  ASSERT_EQ(creator_.CreateQuery(z), 0);
  ASSERT_EQ(creator_.CreateQuery(x), 0) << "the existing query is the answer";
  EXPECT_EQ(creator_.queries.count, 3);

  ASSERT_EQ(creator_.StackBoolOp(NxOR, x), 0);
  // y lies one query level deeper: x's operator waits for x.
  ASSERT_EQ(creator_.PutBoolOp(y), 0);
  // PutBoolOp returns 0 for y as well, so the return code cannot show whether anything was
  // written. The count still being 1 shows that the OR is waiting.
  EXPECT_EQ(creator_.boolOps.count, 1);
  ASSERT_EQ(Condition(y, "age", Literal(30), NxCMP_LT), 0);
  // This writes the OR into x's queue and takes it off the stack. It comes before x's condition,
  // just as the hand-written query calls SetBoolOp before PutMember.
  ASSERT_EQ(creator_.PutBoolOp(x), 0);
  EXPECT_EQ(creator_.boolOps.count, 0);
  ASSERT_EQ(Condition(x, "age", Literal(3), NxCMP_GT), 0);
  // y already has its own condition when it is linked. The hand-written side keeps the same order
  // and fills hy before hx takes it in.
  ASSERT_EQ(creator_.PutSubQuery(x, Member("spouse"), y), 0);
  ASSERT_EQ(creator_.PutSubQuery(x, Member("children"), z), 0);

  NxMetaClass* desc = person_->GetClassDesc();
  NxQuery* made[3] = {QueryOf(x), nullptr, nullptr};
  ASSERT_NE(made[0], nullptr);
  // y and z are linked by now and FindQuery refuses a taken query, so they are read from the list
  // by position.
  made[1] = creator_.queries.GetQuery(1)->query;
  made[2] = creator_.queries.GetQuery(2)->query;
  // Each hand-written query is given the id of the query it is compared with, so that a difference
  // in ids cannot make the queues differ.
  NxGenericQuery hy(desc, NxPREFIX, made[1]->GetQueryId());
  NxGenericQuery hz(desc, NxPREFIX, made[2]->GetQueryId());
  NxGenericQuery hx(desc, NxPREFIX, made[0]->GetQueryId());
  const i32 thirty = 30;
  const i32 three = 3;
  // The literals were eight-byte integers, but the value here is an i32. The queues match only if
  // the creator converted 30 to the member's four-byte form.
  ASSERT_EQ(hy.PutMember(personId_, kAge, Nx4B_T, 1, &thirty, NxCMP_LT, 1, 0), 0);
  ASSERT_EQ(hx.SetBoolOp(NxOR), 0);
  ASSERT_EQ(hx.PutMember(personId_, kAge, Nx4B_T, 1, &three, NxCMP_GT, 1, 0), 0);
  // The two arguments after the sub-query are a count and the operator that goes with it. The
  // single reference spouse has operator 0, while children, a collection, carries a real one in
  // the next line.
  ASSERT_EQ(hx.PutSubQuery(personId_, kSpouse, &hy, 1, 0, nullptr), 0);
  ASSERT_EQ(hx.PutSubQuery(personId_, kChildren, &hz, 1, 5, nullptr), 0);
  EXPECT_EQ(QueueOf(made[0]), QueueOf(&hx));
  EXPECT_EQ(QueueOf(made[1]), QueueOf(&hy));
  EXPECT_EQ(QueueOf(made[2]), QueueOf(&hz));
  EXPECT_EQ(creator_.queries.GetQuery(2)->taken, 1) << "a linked sub-query is taken";
  EXPECT_EQ(creator_.queries.GetQuery(0)->taken, 0);
}

// A count condition is set aside first and used up by the next sub-query or condition on a
// collection. The test follows count and countOp through setting, use and return to their defaults
// of 1 and NxCMP_GTE.
TEST_F(QueryCreatorQueues, CountConditionsAndSortMembersGoIntoTheQueue) {
  NxSymbol* x = Variable("x", person_);
  NxSymbol* z = Variable("z", person_, 1);
  ASSERT_EQ(creator_.CreateQuery(x), 0);
  ASSERT_EQ(creator_.CreateQuery(z), 0);
  // count(x.children) > 2, then a sort by age descending and by spouse.
  ASSERT_EQ(creator_.StackValue(Literal(2)), 0);
  ASSERT_EQ(creator_.StackCmpOp(NxCMP_GT), 0);
  // Moves the stacked 2 and NxCMP_GT into count and countOp. Nothing is written to a queue until
  // the sub-query on children is put.
  ASSERT_EQ(creator_.SetConditionFromStack(), 0);
  EXPECT_EQ(creator_.count, 2u);
  EXPECT_EQ(creator_.countOp, NxCMP_GT);
  ASSERT_EQ(creator_.PutSubQuery(x, Member("children"), z), 0);
  EXPECT_EQ(creator_.count, 1u) << "the count goes back to the default";
  EXPECT_EQ(creator_.countOp, NxCMP_GTE);
  ASSERT_EQ(creator_.PutSortQuery(x, Member("age"), NxSORT_REVERSE), 0);
  ASSERT_EQ(creator_.PutSortQuery(x, Member("spouse"), NxSORT_FORWARD), 0);
  // The two refused sorts name an unknown member and a collection. They must leave the queue
  // untouched: the hand-written query below has two sort members only, so any trace of these calls
  // would break the comparison.
  EXPECT_EQ(creator_.PutSortQuery(x, Member("nothing"), NxSORT_FORWARD), ERR_OQL_MEMBERID);
  EXPECT_EQ(creator_.PutSortQuery(x, Member("children"), NxSORT_FORWARD), ERR_OQL_ILLEGAL_TYPE);

  NxMetaClass* desc = person_->GetClassDesc();
  NxQuery* made = QueryOf(x);
  NxGenericQuery hz(desc, NxPREFIX, creator_.queries.GetQuery(1)->query->GetQueryId());
  NxGenericQuery hx(desc, NxPREFIX, made->GetQueryId());
  // Here the count is 2 with NxCMP_GT, where the sequence test had the defaults; this is the only
  // place where count(x.children) > 2 shows in the queue.
  ASSERT_EQ(hx.PutSubQuery(personId_, kChildren, &hz, 2, NxCMP_GT, nullptr), 0);
  ASSERT_EQ(hx.PutSortMember(personId_, kAge, Nx4B_T, 1, NxSORT_REVERSE, -1, -1, 0), 0);
  ASSERT_EQ(hx.PutSortMember(personId_, kSpouse, 17, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  EXPECT_EQ(QueueOf(made), QueueOf(&hx));

  // A collection of basic values: its condition carries the count.
  ASSERT_EQ(creator_.StackValue(Literal(0)), 0);
  ASSERT_EQ(creator_.StackCmpOp(NxCMP_EQ), 0);
  // Two pairs of value and operator pass through the stacks one after the other. 0 with NxCMP_EQ
  // becomes the count, and only then is 7 stacked for the elements, so neither can be taken for
  // the other.
  ASSERT_EQ(creator_.SetConditionFromStack(), 0);
  ASSERT_EQ(Condition(x, "scores", Literal(7), NxCMP_EQ), 0);
  EXPECT_EQ(creator_.count, 1u);
}

// One literal symbol serves both conditions of x.age = 5 and x.salary = 5:
// each condition converts it for itself and the symbol keeps its value.
TEST_F(QueryCreatorQueues, ASharedLiteralIsConvertedForEachConditionAlone) {
  // Employee is used because it has both members: age is stored in four bytes, salary as a double,
  // so the same 5 has to end up in two different forms.
  NxSymbol* x = Variable("x", employee_);
  NxSymbol* five = Literal(5);
  ASSERT_EQ(creator_.CreateQuery(x), 0);
  ASSERT_EQ(Condition(x, "age", five, NxCMP_EQ), 0);
  ASSERT_EQ(creator_.StackBoolOp(NxAND, x), 0);
  ASSERT_EQ(creator_.PutBoolOp(x), 0);
  ASSERT_EQ(Condition(x, "salary", five, NxCMP_EQ), 0);
  // Converting in place for age would leave four bytes. Converting in place for salary would still
  // leave eight, but with the bits of 5.0, which the comparison with the integer 5 on the next
  // line would catch.
  ASSERT_EQ(five->value->GetValueSize(), 8);
  EXPECT_EQ(*static_cast<i64*>(five->value->GetValue()), 5);

  NxGenericQuery hand(employee_->GetClassDesc(), NxPREFIX, QueryOf(x)->GetQueryId());
  const i32 age = 5;
  const double salary = 5.0;
  // age is declared in Person, so its condition carries Person's id although the query is over
  // Employee; salary below carries Employee's.
  ASSERT_EQ(hand.PutMember(personId_, kAge, Nx4B_T, 1, &age, NxCMP_EQ, 1, 0), 0);
  ASSERT_EQ(hand.SetBoolOp(NxAND), 0);
  ASSERT_EQ(hand.PutMember(employeeId_, kSalary, NxDOUBLE_T, 1, &salary, NxCMP_EQ, 1, 0), 0);
  EXPECT_EQ(QueueOf(QueryOf(x)), QueueOf(&hand));
}

// A bound the member's type cannot hold keeps the meaning of the text.
TEST_F(QueryCreatorQueues, BoundsTheMemberCannotHoldKeepTheComparisonsMeaning) {
  // real chooses between a double literal and an integer literal. The integer rows keep their
  // number in a double too, which is exact for values of this size.
  struct Row {
    const char* text;
    const char* member;
    bool real;
    double literal;
    u16 op;
    u16 wantOp;
    std::vector<u8> wantValue;
  };
  // The smallest i32, written as a subtraction because 2147483648 does not fit an int before the
  // sign is applied. It serves as the bound for conditions with a fixed answer: nothing is below
  // it, so NxCMP_LT selects none, and everything is at or above it, so NxCMP_GTE selects all.
  const std::vector<u8> minAge = Bytes(i32{-2147483647 - 1});
  // Truncating the bound is not enough, since the operator may have to change with it. age < 2.9
  // cut to age < 2 would lose the 2, so it becomes age <= 2; age > 2.9 becomes age >= 3. For
  // negative bounds truncation goes upwards: -2.5 gives -2, right for >=, but -0.5 gives 0, which
  // would let 0 through for <=, so that bound becomes -1. An equality with a fraction has no
  // solution and turns into the condition that selects none.
  const Row rows[] = {
      {"age < 2.9 keeps age 2", "age", true, 2.9, NxCMP_LT, NxCMP_LTE, Bytes(i32{2})},
      {"age > 2.9 starts at 3", "age", true, 2.9, NxCMP_GT, NxCMP_GTE, Bytes(i32{3})},
      {"age >= -2.5 starts at -2", "age", true, -2.5, NxCMP_GTE, NxCMP_GTE, Bytes(i32{-2})},
      {"age = 2.9 selects none", "age", true, 2.9, NxCMP_EQ, NxCMP_LT, minAge},
      {"age <> 2.9 selects all", "age", true, 2.9, NxCMP_NEQ, NxCMP_GTE, minAge},
      {"age < 1e12 selects all", "age", true, 1e12, NxCMP_LT, NxCMP_GTE, minAge},
      {"age > 1e12 selects none", "age", true, 1e12, NxCMP_GT, NxCMP_LT, minAge},
      {"age = 3.0 stays an equality", "age", true, 3.0, NxCMP_EQ, NxCMP_EQ, Bytes(i32{3})},
      {"rank = 70000 selects none", "rank", false, 70000, NxCMP_EQ, NxCMP_LT, Bytes(i16{-32768})},
      {"rank < 70000 selects all", "rank", false, 70000, NxCMP_LT, NxCMP_GTE, Bytes(i16{-32768})},
      {"rank > -70000 selects all", "rank", false, -70000, NxCMP_GT, NxCMP_GTE, Bytes(i16{-32768})},
      {"rank <= 32767 is kept", "rank", false, 32767, NxCMP_LTE, NxCMP_LTE, Bytes(i16{32767})},
      // With the comparison flag, as the analyser's comparisons carry it:
      // the flag stays, the bound is fitted all the same.
      {"age >= 30.5 with the flag starts at 31", "age", true, 30.5, NxCMP_GTE | 16, NxCMP_GTE | 16,
       Bytes(i32{31})},
      {"age <= -0.5 with the flag ends at -1", "age", true, -0.5, NxCMP_LTE | 16, NxCMP_LTE | 16,
       Bytes(i32{-1})},
      {"age = 2.5 with the flag selects none", "age", true, 2.5, NxCMP_EQ | 16, NxCMP_LT | 16, minAge},
      {"rank > 2.5 with the flag starts at 3", "rank", true, 2.5, NxCMP_GT | 16, NxCMP_GTE | 16,
       Bytes(i16{3})},
  };
  for (const Row& r : rows) {
    // Without this the query of the row before would still be there for x and its condition would
    // come first in the queue.
    creator_.Reset();
    NxSymbol* x = Variable("x", person_);
    ASSERT_EQ(creator_.CreateQuery(x), 0) << r.text;
    NxSymbol* v = r.real ? Real(r.literal) : Literal(static_cast<i64>(r.literal));
    ASSERT_EQ(Condition(x, r.member, v, r.op), 0) << r.text;
    NxQuery* q = QueryOf(x);
    ASSERT_NE(q, nullptr);
    // The operator is checked by itself first, so that a wrong choice shows as two numbers and not
    // only as two differing byte strings.
    const u16 firstOp = FirstOperator(q);
    EXPECT_EQ(firstOp, r.wantOp) << r.text;
    NxGenericQuery hand(person_->GetClassDesc(), NxPREFIX, q->GetQueryId());
    // The bytes are passed with the type of the member named in the row: four bytes for age, two
    // for rank. A wantValue of the wrong width would have PutMember read past the vector's end.
    ASSERT_EQ(hand.PutMember(personId_, std::string(r.member) == "age" ? kAge : kRank,
                             std::string(r.member) == "age" ? Nx4B_T : static_cast<char>(1), 1,
                             r.wantValue.data(), r.wantOp, 1, 0),
              0);
    EXPECT_EQ(QueueOf(q), QueueOf(&hand)) << r.text;
  }
}

TEST_F(QueryCreatorQueues, ACountAboveANegativeNumberHoldsForEveryObject) {
  // The wanted count is a u32, the width the creator keeps it in. The literals are i64 so that a
  // row can name numbers below 0 and above 4294967295, which a count cannot reach.
  struct Row {
    i64 literal;
    u16 op;
    u32 wantCount;
    u16 wantOp;
  };
  // Out of range literals become conditions on 0: count >= 0 holds for every object and count < 0
  // for none. So count <= 5000000000 turns into count >= 0 and count = -1 into count < 0, while
  // the 3 in the last row is kept with its operator.
  const Row rows[] = {
      {-1, NxCMP_GT, 0, NxCMP_GTE},  // every count is above -1
      {-1, NxCMP_LT, 0, NxCMP_LT},   // no count is below it
      {-1, NxCMP_EQ, 0, NxCMP_LT},
      {5000000000, NxCMP_LTE, 0, NxCMP_GTE},
      {3, NxCMP_GT, 3, NxCMP_GT},
  };
  // There is no Reset between rows and nothing uses the count up, so each row has to overwrite
  // what the one before left in count and countOp.
  for (const Row& r : rows) {
    ASSERT_EQ(creator_.StackValue(Literal(r.literal)), 0);
    ASSERT_EQ(creator_.StackCmpOp(r.op), 0);
    ASSERT_EQ(creator_.SetConditionFromStack(), 0);
    EXPECT_EQ(creator_.count, r.wantCount) << r.literal << " op " << r.op;
    EXPECT_EQ(creator_.countOp, r.wantOp) << r.literal << " op " << r.op;
  }
}

// The steps build on one another: x and y are first both free, which makes a run ambiguous; then y
// is linked under x, which leaves x as the only query a run can find. Moving a step changes the
// code the later ones get.
TEST_F(QueryCreatorQueues, RefusalsCarryTheirCodesAndTexts) {
  NxSymbol* x = Variable("x", person_);
  NxSymbol* y = Variable("y", employee_);
  NxSymbol* n = Variable("n", p_->types.Builtin(OQL_T_INT));
  EXPECT_EQ(creator_.CreateQuery(nullptr), ERR_OQL_ILLEGAL_SYMBOL);
  EXPECT_EQ(creator_.CreateQuery(n), ERR_OQL_ILLEGAL_TYPE);
  EXPECT_TRUE(Reported("trying to create query object for symbol 'n' of type 'int'"));
  ASSERT_EQ(creator_.CreateQuery(x), 0);
  ASSERT_EQ(creator_.CreateQuery(y), 0);

  // Two free queries at one level.
  int err = 0;
  // With two candidates at one level the creator does not choose. It returns null and puts the
  // reason in err.
  EXPECT_EQ(creator_.FindRunQuery(x, err, 1), nullptr);
  EXPECT_EQ(err, ERR_OQL_AMBIGUOUS_COND);
  EXPECT_TRUE(Reported("a query ambiguity has been detected between the identifiers 'x' of type "
                       "'Person()' and 'y' of type 'Employee()'. Please try to formulate the OQL "
                       "query in a different way."));

  // A taken query.
  ASSERT_EQ(creator_.PutSubQuery(x, Member("spouse"), y), 0);
  EXPECT_EQ(creator_.FindQuery(y, err), nullptr);
  EXPECT_EQ(err, ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT);
  // Linking y a second time is refused with the same code as looking it up, so a sub-query has one
  // parent at most.
  EXPECT_EQ(creator_.PutSubQuery(x, Member("spouse"), y), ERR_OQL_ILLEGAL_SUBQUERY_CONSTRUCT);
  // Now one is left, and it serves a class derived from its own, not an
  // unrelated one.
  NxQuery* left = creator_.FindRunQuery(x, err, 0);
  EXPECT_NE(left, nullptr);
  EXPECT_EQ(err, 0);
  // e has no query of its own. It is answered with the query of x, since an Employee is a Person;
  // c of class Company gets null and an error.
  EXPECT_EQ(creator_.FindRunQuery(Variable("e", employee_), err, 0), left);
  EXPECT_EQ(creator_.FindRunQuery(Variable("c", Class("Company")), err, 0), nullptr);
  EXPECT_EQ(err, ERR_OQL_ILLEGAL_TYPE);

  // call is run only in the loop at the end, so the rows are executed in table order on the one
  // creator they share.
  struct Row {
    const char* what;
    int want;
    std::function<int()> call;
  };
  // The lambdas capture by reference and work on the fixture's creator. What one of them leaves on
  // a stack or in count is seen by the rows after it, so a row that leaves something behind has to
  // clear it or use it up.
  const Row rows[] = {
      {"a member the class lacks", ERR_OQL_MEMBERID,
       [&] { return creator_.PutQueryCondition(x, Member("salary"), 0); }},
      {"a member without basic value", ERR_OQL_ILLEGAL_TYPE,
       [&] { return creator_.PutQueryCondition(x, Member("address"), 0); }},
      {"no owner", ERR_OQL_ILLEGAL_SYMBOL,
       [&] { return creator_.PutQueryCondition(nullptr, Member("age"), 0); }},
      {"a variable without query", ERR_OQL_QUERY_NOT_FOUND,
       [&] { return creator_.PutQueryCondition(Variable("w", person_), Member("age"), 0); }},
      {"a value of another level", ERR_OQL_WRONG_VALUE,
       [&] {
         // The value is stacked while the creator stands at level 1 and looked for at level 0. A
         // value belongs to the level it was stacked at, so the condition finds none of its own.
         creator_.level = 1;
         (void)creator_.StackValue(Literal(1));
         creator_.level = 0;
         const int rc = creator_.PutQueryCondition(x, Member("age"), 0);
         // The value no condition took is removed, so that it does not reach the rows that follow.
         creator_.values.Clear(1);
         return rc;
       }},
      {"a value of the wrong type", ERR_OQL_CONVERT_VALUE,
       [&] {
         // age needs a number and the symbol holds a string. The refusal is the one ConvertValue
         // gives for a string source, passed on by PutQueryCondition.
         NxSymbol* s = Variable("'text'", p_->types.Builtin(OQL_T_STRING));
         s->SetValue(new NxOqlStringValue(NxString("text")));
         return Condition(x, "age", s, NxCMP_EQ);
       }},
      {"a full-text condition with count = 0", ERR_OQL_FULLTEXT_WITH_COUNTCOND_USED,
       [&] {
         (void)creator_.StackValue(Literal(0));
         (void)creator_.StackCmpOp(NxCMP_EQ);
         (void)creator_.SetConditionFromStack();
         // The 1 asks for a full-text condition, which cannot be combined with the count = 0 set
         // just before.
         return creator_.PutQueryCondition(x, Member("scores"), 1);
       }},
      {"nothing to run on", ERR_OQL_RUN_QUERY, [&] { return creator_.RunQuery(x); }},
      {"a sub-select from no handle", ERR_OQL_ILLEGAL_TYPE,
       [&] { return creator_.SubSelectFrom(nullptr); }},
  };
  for (const Row& r : rows) EXPECT_EQ(r.call(), r.want) << r.what;
  // The full-text row set the count to 0 and was then refused. Were it not back at 1, the count
  // would silently apply to the next collection condition.
  EXPECT_EQ(creator_.count, 1u) << "the refused count is used up";
}

// ---- Registration of result descriptions ---------------------------------

// A dictionary that refuses additions with a chosen code, as a client's
// dictionary does once its server has gone.
class RefusingDict : public NxClassDict {
 public:
  // The refusal comes before the base class is called, so a refused description leaves the
  // dictionary unchanged. With refusal at 0 the call behaves as in NxClassDict.
  int AddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config) override {
    if (refusal != 0) return refusal;
    return NxClassDict::AddDesc(desc, changes, temporary, config);
  }
  // Starts at 0 so that the test schema can register its own classes; the test sets it only after
  // that.
  int refusal = 0;
};

// A lost connection while a result description is registered reaches the
// caller as it is; any other refusal is "no description". Either way no
// result set is made and the dictionary gains nothing.
TEST(QueryCreatorRegistration, ALostConnectionPassesUnchangedAndOtherRefusalsAreNoDescription) {
  // The schema builds its dictionary through this factory, which is what makes the static_cast of
  // its dictionary below valid.
  oqltest::OqlSchema schema([]() -> NxClassDict* { return new RefusingDict(); });
  ASSERT_EQ(schema.result(), 0) << schema.failed();
  auto* dict = static_cast<RefusingDict*>(schema.dict());
  // refusal is what AddDesc returns and want what CreateResultSet has to make of it. They agree
  // for ERR_NXC_DISCONNECT only; every other code in the table comes out as
  // ERR_OQL_DESC_NOT_CREATED.
  struct Row {
    const char* what;
    i32 kind;
    int refusal;
    int want;
  };
  const Row rows[] = {
      {"object set, disconnected", NxOQL_OBJECT_SET, ERR_NXC_DISCONNECT, ERR_NXC_DISCONNECT},
      {"on-demand set, disconnected", NxOQL_ONDEMAND_SET, ERR_NXC_DISCONNECT, ERR_NXC_DISCONNECT},
      {"container, disconnected", NxOQL_BASIC_CONTAINER, ERR_NXC_DISCONNECT, ERR_NXC_DISCONNECT},
      {"object set, internal error", NxOQL_OBJECT_SET, ERR_NX_INTERNAL_ERROR,
       ERR_OQL_DESC_NOT_CREATED},
      {"on-demand set, no exclusive access", NxOQL_ONDEMAND_SET, ERR_NX_NO_EXCLUSIVE_ACCESS,
       ERR_OQL_DESC_NOT_CREATED},
      {"container, internal error", NxOQL_BASIC_CONTAINER, ERR_NX_INTERNAL_ERROR,
       ERR_OQL_DESC_NOT_CREATED},
  };
  // What the object set and the on-demand set results register.
  const char* const kRegistered[] = {"PersonIndirectLSet", "PersonOnDemand", "PersonOnDemandLSet"};
  for (const Row& r : rows) {
    NxOqlErrorMgr errors;
    // Each row has a creator and an error manager of its own, so the first recorded error is
    // surely this row's and no result handle is left from an earlier one.
    NxQueryCreator creator(dict, nullptr, &errors);
    creator.resultType = r.kind;
    dict->refusal = r.refusal;
    EXPECT_EQ(creator.CreateResultSet(NxString("Person"), nullptr), r.want) << r.what;
    EXPECT_EQ(creator.resultHandle, nullptr) << r.what;
    // The size is asserted before the first error is read. The code recorded there has to be the
    // one returned, not the dictionary's raw code, where the two differ.
    ASSERT_GE(errors.count, 1) << r.what;
    EXPECT_EQ(errors.Get(0)->code, r.want) << r.what;
    for (const char* name : kRegistered) EXPECT_EQ(creator.reg.Find(name), nullptr) << r.what;
  }
  // With additions allowed again the same registrations succeed: the
  // refusal was the only cause.
  dict->refusal = 0;
  for (const i32 kind : {NxOQL_OBJECT_SET, NxOQL_ONDEMAND_SET}) {
    NxOqlErrorMgr errors;
    NxQueryCreator creator(dict, nullptr, &errors);
    creator.resultType = kind;
    EXPECT_EQ(creator.CreateResultSet(NxString("Person"), nullptr), 0) << kind;
    EXPECT_NE(creator.resultHandle, nullptr) << kind;
  }
  // A registration object made only now still finds the names, although the creators that
  // registered them are gone: the descriptions belong to the dictionary.
  NxDynamicReg reg(dict);
  for (const char* name : kRegistered) EXPECT_NE(reg.Find(name), nullptr) << name;
}

// ---- Runs on the OQL test database -----------------------------------------

using oqltest::RefArray;

// An extent that counts its destruction.
class CountedExtent : public NxAllSet {
 public:
  // The counter belongs to the test and must outlive the extent, since the destructor writes to
  // it.
  CountedExtent(NxBase* base, int* gone) : NxAllSet(base, nullptr), gone_(gone) {}
  ~CountedExtent() override { ++*gone_; }
  // Answers with Pair's identifier, so that the creator takes this class of the test's own for an
  // extent of Pair.
  const NxClassIdentifier& GetDescIdentifier() const override {
    return oqltest::Pair::Identifier();
  }

 private:
  int* gone_;
};

class QueryCreatorRuns : public ::testing::Test {
 protected:
  // Besides the class and its id this collects the low words of the stored pairs' object ids in
  // storage order. The runs compare their results with all_ or with single entries of it.
  void SetUp() override {
    ASSERT_EQ(db_.result(), 0) << db_.failed();
    base_ = db_.base();
    NxOqlType* t = nullptr;
    p_->tree.MakeClass("Pair", &t, nullptr);
    pair_ = t != nullptr ? t->cast2NxOqlClass() : nullptr;
    ASSERT_NE(pair_, nullptr);
    pairId_ = *pair_->GetClassId();
    for (int i = 0; i < oqltest::OqlDatabase::kPairs; ++i) all_.push_back(db_.pair(i).oid.L);
  }

  // No level is set here, unlike in the queue fixture; the tests that need levels change the
  // creator's own level instead.
  NxSymbol* Variable(const char* tag) {
    return p_->tree.symbolTable->InstallSymbol(tag, pair_, 0, 1);
  }
  NxSymbol* Member(const char* tag) {
    return p_->tree.symbolTable->InstallSymbol(tag, p_->types.Builtin(OQL_T_INT), 0, 1);
  }
  NxSymbol* Real(double v) { return MakeLiteral(*p_, v, OQL_T_DOUBLE); }
  // The statement "select x from x in Pair where x.a op v" into a result
  // of the kind, the caller's container when one is given; constant when
  // there is no value.
  int Select(NxSymbol* x, RefArray& into, NxSymbol* v, u16 op) {
    return Select(x, NxOQL_BASIC_CONTAINER, &into, v, op);
  }
  // Runs a whole statement in the order the creator needs: extent, result set, query, condition,
  // run. Each step is skipped once one has failed, and the first code other than 0 is returned.
  int Select(NxSymbol* x, i32 kind, RefArray* into, NxSymbol* v, u16 op) {
    // The kind and the container have to be in place before CreateResultSet, which decides by the
    // kind what to make.
    creator_.resultType = kind;
    creator_.resultContainer = into;
    int rc = creator_.CreateAllSet(pair_);
    if (rc == 0) {
      rc = into != nullptr ? creator_.CreateResultSet(pair_->kindName, into)
                           : creator_.CreateResultSet(pair_);
    }
    if (rc == 0) rc = creator_.CreateQuery(x);
    if (rc == 0 && v != nullptr) {
      (void)creator_.StackValue(v);
      (void)creator_.StackCmpOp(op);
      rc = creator_.PutQueryCondition(x, Member("a"), 0);
    }
    // A run that finds no query hands out the extent itself. To have the objects copied into the
    // result, a statement without a condition needs a query that is constant true.
    if (rc == 0 && v == nullptr) {
      int err = 0;
      NxQuery* q = creator_.FindRunQuery(x, err, 0);
      rc = q != nullptr ? q->SetConstant(1) : err;
    }
    return rc == 0 ? creator_.RunQuery(x) : rc;
  }
  // The same condition, written by hand.
  std::unique_ptr<NxGenericQuery> HandQuery(const void* value, char type, u16 op) {
    // The condition is on member 0 of Pair, which is a. value must point to an object of the given
    // type, because PutMember gets only the address and the type code.
    auto q = std::make_unique<NxGenericQuery>(pair_->GetClassDesc(), NxPREFIX);
    EXPECT_EQ(q->SetBase(base_), 0);
    EXPECT_EQ(q->PutMember(pairId_, 0, type, 1, value, op, 1, 0), 0);
    return q;
  }
  // ... run on the extent.
  std::vector<u32> ByHand(const void* value, char type, u16 op) {
    // Asks the extent directly, without the creator, so that its answer is an independent measure
    // for the creator's. The result is read as low words, which is also the form of all_.
    std::unique_ptr<NxGenericQuery> q = HandQuery(value, type, op);
    std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Pair")));
    RefArray out(base_);
    EXPECT_EQ(extent->Query(q.get(), &out, nullptr, nullptr, nullptr), 0);
    return out.Lows();
  }
  // ... run on the source set into a new set of references.
  std::vector<u32> ByHandOver(NxObjectSet* source, i32 value, u16 op) {
    std::unique_ptr<NxGenericQuery> q = HandQuery(&value, Nx4B_T, op);
    std::unique_ptr<NxOnDemandSet> out(NxOnDemandSet::Make(base_, NxString("Pair"), NxLSET));
    EXPECT_NE(out, nullptr);
    // The function returns a value and so cannot use ASSERT; after the failed expectation it
    // leaves by hand rather than querying into a null set.
    if (out == nullptr) return {};
    EXPECT_EQ(source->Query(q.get(), out.get(), nullptr, nullptr, nullptr), 0);
    return Lows(out.get());
  }
  // The members of a set, by position, as the low words of their
  // references.
  static std::vector<u32> Lows(NxObjectSet* set) {
    // Reads by position, so order and duplicates show in the comparison, not just which objects
    // are members.
    std::vector<u32> v;
    const u32 n = set->GetNum();
    for (u32 i = 0; i < n; ++i) {
      NxOnDemand ref;
      EXPECT_EQ(set->Get(ref, static_cast<int>(i), NxSTART), 0) << i;
      v.push_back(ref.GetRef().oid.L);
    }
    return v;
  }
  // The set a result handle of a set kind holds.
  static NxObjectSet* SetOf(NxOqlHandle* h) {
    // The on-demand cast is tried first and the object set is the fallback. A null handle gives
    // null, which lets the tests assert on the set alone.
    if (h == nullptr) return nullptr;
    if (NxOnDemandSet* refs = h->cast2NxOnDemandSet()) return refs;
    return h->cast2NxObjectSet();
  }
  // The list a result set of the kind is entered in.
  NxQCList& ListOf(i32 kind) {
    // Meant for the two set kinds: whatever is not NxOQL_OBJECT_SET is answered with the on-demand
    // list, container results included, which are kept in a list of their own.
    return kind == NxOQL_OBJECT_SET ? creator_.objectSets : creator_.onDemandSets;
  }
  NxObjectSet* Found(i32 kind) {
    return kind == NxOQL_OBJECT_SET ? creator_.FindObjectSet(pairId_)
                                    : creator_.FindOnDemandSet(pairId_);
  }

  // As in the queue fixture the order is that of dependence: the creator is declared after the
  // database, the parse and the errors it points to and so is destroyed before them.
  oqltest::OqlDatabase db_;
  NxBase* base_ = nullptr;
  std::unique_ptr<oqltest::Parse> p_ = std::make_unique<oqltest::Parse>(db_.base());
  NxOqlErrorMgr errors_;
  NxQueryCreator creator_{db_.base(), &p_->types, &errors_};
  NxOqlClass* pair_ = nullptr;
  NxClassId pairId_;
  std::vector<u32> all_;
};

TEST_F(QueryCreatorRuns, AConstantTrueQueryFillsTheCallersContainerWithEveryObject) {
  RefArray into(base_);
  NxSymbol* x = Variable("x");
  ASSERT_EQ(Select(x, into, nullptr, 0), 0) << errors_.count;
  EXPECT_EQ(into.Lows(), all_);
  ASSERT_NE(creator_.resultHandle, nullptr);
  // The handle wraps the caller's own container and not a copy, so the objects are found in into
  // without reading them through the handle.
  EXPECT_EQ(creator_.resultHandle->cast2NxBasicContainer(), &into);
  // The caller keeps the container: the handle does not destroy it.
  delete creator_.resultHandle;
  creator_.resultHandle = nullptr;
  creator_.Reset();
  EXPECT_EQ(into.GetNum(), 3u);
}

TEST_F(QueryCreatorRuns, AConditionFindsWhatTheQueryWrittenByHandFinds) {
  struct Row {
    const char* text;
    double literal;
    u16 op;
  };
  // a holds 0, 1, 2.
  const Row rows[] = {
      {"a >= 1", 1, NxCMP_GTE},   {"a < 2.9", 2.9, NxCMP_LT},   {"a = 2.9", 2.9, NxCMP_EQ},
      {"a > 0.5", 0.5, NxCMP_GT}, {"a <> 1.5", 1.5, NxCMP_NEQ}, {"a < 1e12", 1e12, NxCMP_LT},
      {"a > -1e12", -1e12, NxCMP_GT},
  };
  // Matched with rows by index, so the two lists have to be changed together. For a = 0, 1, 2 the
  // bound 2.9 lets all three through with <, none with =, and 1.5 with <> excludes nothing.
  const std::vector<std::vector<u32>> want = {
      {all_[1], all_[2]}, all_, {}, {all_[1], all_[2]}, all_, all_, all_};
  for (size_t i = 0; i < std::size(rows); ++i) {
    creator_.Reset();
    // A new container for each row, so that no objects of an earlier row are counted into its
    // result.
    RefArray into(base_);
    ASSERT_EQ(Select(Variable("x"), into, Real(rows[i].literal), rows[i].op), 0) << rows[i].text;
    EXPECT_EQ(into.Lows(), want[i]) << rows[i].text;
    delete creator_.resultHandle;
    creator_.resultHandle = nullptr;
  }
  const i32 one = 1;
  // Row 0 is also asked by hand, which ties the list of expected objects to what the database
  // itself answers.
  EXPECT_EQ(ByHand(&one, Nx4B_T, NxCMP_GTE), want[0]);
}

// Into an on-demand set and into an object set: constant true gives
// every Pair, a condition what the query written by hand gives. The set
// is handed out with its handle, survives Reset, and destroying the
// handle takes its list entry.
TEST_F(QueryCreatorRuns, EachSetKindHoldsWhatTheQueryWrittenByHandFinds) {
  // The hand-written condition is given in its fitted form, since the query layer gets an i32: a <
  // 2.9 is written as a <= 2, and a = 2.9 as a below the smallest i32, which no object meets. op 0
  // marks the constant true row.
  struct Row {
    const char* text;
    double literal;  // none for constant true
    u16 op;
    i32 handValue;  // the condition as written by hand
    u16 handOp;
  };
  // a holds 0, 1, 2.
  const Row rows[] = {
      {"true", 0, 0, 0, 0},
      {"a >= 1", 1, NxCMP_GTE, 1, NxCMP_GTE},
      {"a < 2.9", 2.9, NxCMP_LT, 2, NxCMP_LTE},
      {"a > 0.5", 0.5, NxCMP_GT, 1, NxCMP_GTE},
      {"a = 2.9", 2.9, NxCMP_EQ, std::numeric_limits<i32>::min(), NxCMP_LT},
      {"a <> 1", 1, NxCMP_NEQ, 1, NxCMP_NEQ},
  };
  for (const i32 kind : {NxOQL_ONDEMAND_SET, NxOQL_OBJECT_SET}) {
    for (const Row& r : rows) {
      const std::string what =
          std::string(r.text) + (kind == NxOQL_OBJECT_SET ? " objects" : " refs");
      creator_.Reset();
      const bool constant = r.op == 0;
      ASSERT_EQ(Select(Variable("x"), kind, nullptr, constant ? nullptr : Real(r.literal), r.op), 0)
          << what;
      // Takes the handle before the checks, so a failing ASSERT still destroys it, and with it the
      // set it is responsible for.
      std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
      NxObjectSet* set = SetOf(result.get());
      ASSERT_NE(set, nullptr) << what;
      EXPECT_EQ(kind == NxOQL_OBJECT_SET, result->cast2NxOnDemandSet() == nullptr) << what;
      EXPECT_EQ(result->responsible, 1) << what;
      const std::vector<u32> want = constant ? all_ : ByHand(&r.handValue, Nx4B_T, r.handOp);
      EXPECT_EQ(Lows(set), want) << what;
      // The creator still lists the set after handing it out, and the lookup by class finds it.
      // Both must end with the handle, otherwise the list would point to a destroyed set.
      ASSERT_EQ(ListOf(kind).count, 1) << what;
      EXPECT_EQ(Found(kind), set) << what;
      result.reset();
      EXPECT_EQ(ListOf(kind).count, 0) << what << ": the handle took its entry";
      EXPECT_EQ(Found(kind), nullptr) << what;
    }
  }
  // A handed-out set outlives the statement.
  creator_.Reset();
  ASSERT_EQ(Select(Variable("x"), NxOQL_OBJECT_SET, nullptr, Real(1), NxCMP_GTE), 0);
  std::unique_ptr<NxOqlHandle> kept(creator_.resultHandle);
  creator_.Reset();
  // Reset empties the list but must not destroy a set whose handle the caller holds; the next line
  // still reads both objects from it.
  EXPECT_EQ(creator_.objectSets.count, 0);
  EXPECT_EQ(Lows(SetOf(kept.get())), (std::vector<u32>{all_[1], all_[2]}));
}

// A result handed out belongs to the caller and may outlive the creator
// (the statement's machinery goes before its result): destroying it then
// touches nothing of the creator's.
TEST_F(QueryCreatorRuns, AResultHandleOutlivesItsCreator) {
  for (const i32 kind : {NxOQL_ONDEMAND_SET, NxOQL_OBJECT_SET, NxOQL_BASIC_CONTAINER}) {
    std::unique_ptr<NxOqlHandle> kept;
    {
      // This creator lives only in the inner block while the handle is declared outside it. The
      // order of destruction is the point: creator first, then result.
      auto creator = std::make_unique<NxQueryCreator>(base_, &p_->types, &errors_);
      creator->resultType = kind;
      NxSymbol* x = Variable("x");
      ASSERT_EQ(creator->CreateAllSet(pair_), 0) << kind;
      ASSERT_EQ(creator->CreateResultSet(pair_), 0) << kind;
      ASSERT_EQ(creator->CreateQuery(x), 0) << kind;
      int err = 0;
      ASSERT_EQ(creator->FindRunQuery(x, err, 0)->SetConstant(1), 0) << kind;
      ASSERT_EQ(creator->RunQuery(x), 0) << kind;
      kept.reset(creator->resultHandle);
    }
    int error = 0;
    EXPECT_EQ(kept->GetNum(&error), 3) << kind;
    // Destroying a set's handle normally takes its entry out of the creator's list. With the
    // creator gone there must be no access to that list any more.
    kept.reset();
  }
}

// A receiver is an extent the caller supplies. The counter shows whether the creator or a handle
// destroys it, which would be wrong since it lives on the stack here.
TEST_F(QueryCreatorRuns, AReceiverExtentIsUsedAndNotDestroyed) {
  int gone = 0;
  {
    CountedExtent receiver(base_, &gone);
    creator_.SetReceiver(&receiver);
    EXPECT_EQ(creator_.FindAllSet(pairId_), &receiver);
    ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
    // Still 1 after CreateAllSet: the receiver is already entered for Pair at this level, so no
    // second extent is made.
    EXPECT_EQ(creator_.extents.count, 1) << "the receiver serves the class";
    creator_.resultType = NxOQL_ONDEMAND_SET;
    ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
    // No condition: the receiver itself is the result, not owned.
    ASSERT_EQ(creator_.RunQuery(Variable("x")), 0);
    ASSERT_NE(creator_.resultHandle, nullptr);
    EXPECT_EQ(creator_.resultHandle->cast2NxAllSet(), &receiver);
    // 0 means that the handle does not destroy what it holds, so deleting it on the next line
    // leaves the receiver alone.
    EXPECT_EQ(creator_.resultHandle->responsible, 0);
    delete creator_.resultHandle;
    // The handle's deletion and this Reset both happen while the receiver is in scope. gone is
    // still 0 after them and becomes 1 only when the block ends.
    creator_.Reset();
    EXPECT_EQ(gone, 0);
  }
  EXPECT_EQ(gone, 1);
}

// Extents and result sets are looked up by class and level together. Asking again at the same
// level returns the existing one, so the counts stay at 1; level 1 gets a pair of its own and the
// counts go to 2.
TEST_F(QueryCreatorRuns, ExtentsAndResultSetsAreReusedPerClassAndLevel) {
  creator_.resultType = NxOQL_OBJECT_SET;
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  NxOqlHandle* first = creator_.resultHandle;
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  EXPECT_EQ(creator_.resultHandle, first);
  EXPECT_EQ(creator_.extents.count, 1);
  EXPECT_EQ(creator_.objectSets.count, 1);
  NxAllSet* outer = creator_.FindAllSet(pairId_);
  creator_.level = 1;
  // The extent of level 0 is not visible from level 1, so an inner select over the same class does
  // not share it with the outer one.
  EXPECT_EQ(creator_.FindAllSet(pairId_), nullptr);
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  EXPECT_EQ(creator_.extents.count, 2);
  EXPECT_EQ(creator_.objectSets.count, 2);
  EXPECT_NE(creator_.FindAllSet(pairId_), outer);
  creator_.level = 0;
  // At level 0 both an extent and an object set of Pair exist, so the answer shows which one
  // GetSet prefers.
  EXPECT_EQ(creator_.GetSet(pairId_), outer) << "the extent comes first";

  creator_.resultType = NxOQL_ONDEMAND_SET;
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  ASSERT_NE(creator_.FindOnDemandSet(pairId_), nullptr) << "found by its element class";
  // A number that is none of the result kinds has to be refused rather than treated as one of
  // them.
  creator_.resultType = 7;
  EXPECT_EQ(creator_.CreateResultSet(pair_), ERR_OQL_ILLEGAL_TYPE);
}

TEST_F(QueryCreatorRuns, WithoutConditionTheExtentIsTheResult) {
  creator_.resultType = NxOQL_OBJECT_SET;
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  // No CreateQuery was called, so the run has no query to evaluate and hands out the extent,
  // leaving the object set made above unused.
  ASSERT_EQ(creator_.RunQuery(Variable("x")), 0);
  std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->isNxAllSet(), 1);
  EXPECT_EQ(result->responsible, 1);
  ASSERT_EQ(creator_.RunQuery(Variable("y")), 0);
  std::unique_ptr<NxOqlHandle> again(creator_.resultHandle);
  EXPECT_EQ(again->cast2NxAllSet(), result->cast2NxAllSet());
  // Two handles now hold the same extent. Only the first is responsible for it; if both were, the
  // second destruction would hit an extent already gone.
  EXPECT_EQ(again->responsible, 0) << "one owner only";
  creator_.Reset();
  int error = 0;
  EXPECT_EQ(result->GetNum(&error), 3) << "the handed-out extent survives Reset";
}

TEST_F(QueryCreatorRuns, RefusalsOfExtentsResultSetsAndRuns) {
  NxMetaPersClass* desc = pair_->GetClassDesc()->cast2NxMetaPersClass();
  const u16 attributes = desc->GetClassAttr();
  // The attribute makes the class one without an extent. It is set on the description the database
  // itself uses, so it must not stay.
  desc->SetClassAttr(attributes | NxNOALLSET);
  EXPECT_EQ(creator_.CreateAllSet(pair_), ERR_OQL_NO_ALLSET_CREATED);
  // Put back at once, because a later step of this test needs CreateAllSet to succeed. The check
  // before it is an EXPECT, so this line is reached even when that check fails.
  desc->SetClassAttr(attributes);
  NxString message;
  errors_.GetOqlErrMsg(message);
  EXPECT_NE(std::string(message.StrGet())
                .find("cannot create AllSet for class Pair, perhaps declared as _persistent ?"),
            std::string::npos)
      << message.StrGet();
  EXPECT_EQ(creator_.CreateAllSet(p_->types.Builtin(OQL_T_INT)), ERR_OQL_ILLEGAL_TYPE);

  // A description that cannot be registered.
  creator_.resultType = NxOQL_OBJECT_SET;
  EXPECT_EQ(creator_.CreateResultSet(NxString("Nobody"), nullptr), ERR_OQL_DESC_NOT_CREATED);
  creator_.resultType = NxOQL_NO_RESULT;
  EXPECT_EQ(creator_.CreateResultSet(NxString("Pair"), nullptr), ERR_OQL_DESC_NOT_CREATED);

  // A run without extent of the class, and without result set.
  NxSymbol* x = Variable("x");
  creator_.resultType = NxOQL_ONDEMAND_SET;
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  // The result set is there and the extent is not. RunQuery reports the missing extent, and in the
  // steps after Reset, with the extent present, the missing result for the kind.
  EXPECT_EQ(creator_.RunQuery(x), ERR_OQL_ALLSET_NOT_FOUND);
  // Removes the on-demand set made above; with it still listed the run for NxOQL_ONDEMAND_SET
  // below would find its target.
  creator_.Reset();
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  creator_.resultType = NxOQL_OBJECT_SET;
  EXPECT_EQ(creator_.RunQuery(x), ERR_OQL_OBJECTSET_NOT_FOUND);
  creator_.resultType = NxOQL_ONDEMAND_SET;
  EXPECT_EQ(creator_.RunQuery(x), ERR_OQL_ONDEMANDSET_NOT_FOUND);
  creator_.resultType = NxOQL_BASIC_CONTAINER;
  // A missing container is reported with the code used for a missing object set; it has none of
  // its own here.
  EXPECT_EQ(creator_.RunQuery(x), ERR_OQL_OBJECTSET_NOT_FOUND);
  EXPECT_EQ(creator_.RunQuery(Member("n")), ERR_OQL_ILLEGAL_TYPE);
}

// Statements one after another on one creator, every third failing half
// way: what a failed statement made goes with the next Reset.
TEST_F(QueryCreatorRuns, ManyStatementsOnOneCreatorLeaveNothingBehind) {
  // i % 3 picks the statement: 0 fails at its condition, 1 fills a caller's container, 2 hands out
  // the extent. Only the last two delete their handle; what the failed one made is left for the
  // Reset at the top of the loop.
  for (int i = 0; i < 1000; ++i) {
    creator_.Reset();
    NxSymbol* x = Variable("x");
    switch (i % 3) {
      case 0: {
        creator_.resultType = NxOQL_OBJECT_SET;
        ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
        ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
        ASSERT_EQ(creator_.CreateQuery(x), 0);
        ASSERT_EQ(creator_.StackValue(Real(1)), 0);
        ASSERT_EQ(creator_.StackCmpOp(NxCMP_EQ), 0);
        ASSERT_EQ(creator_.StackBoolOp(NxAND, x), 0);
        // The unknown member ends the statement here, with an AND that was never put into the
        // query and a result set that no run has filled.
        ASSERT_EQ(creator_.PutQueryCondition(x, Member("nothing"), 0), ERR_OQL_MEMBERID);
        break;
      }
      case 1: {
        RefArray into(base_);
        ASSERT_EQ(Select(x, into, Real(1), NxCMP_GTE), 0);
        ASSERT_EQ(into.GetNum(), 2u);
        // The handle goes while into is still alive; the container is a local of this case and
        // ends with the block.
        delete creator_.resultHandle;
        break;
      }
      default: {
        creator_.resultType = NxOQL_ONDEMAND_SET;
        ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
        ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
        ASSERT_EQ(creator_.RunQuery(x), 0);
        delete creator_.resultHandle;
        break;
      }
    }
    // After case 1 this pointer would name a container that no longer exists, and the next
    // CreateResultSet could meet it.
    creator_.resultContainer = nullptr;
    errors_.Clear();
    p_->tree.symbolTable->Clear();
  }
}

TEST_F(QueryCreatorRuns, SubSelectSourcesByKind) {
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base_, NxString("Pair")));
  // The extent, the number and the container below remain the test's own. Their handles are made
  // without responsibility, since destroying them too would free each one twice.
  NxOqlAllSetHandle extentHandle(extent.get(), base_, 0, nullptr);
  EXPECT_EQ(creator_.SubSelectFrom(&extentHandle), ERR_NX_NOT_IMPL);
  auto value = std::make_unique<i32>(4);
  NxOqlBaseTypeHandle basic(value.get(), Nx4B_T, base_, nullptr, 0);
  EXPECT_EQ(creator_.SubSelectFrom(&basic), ERR_OQL_ILLEGAL_TYPE) << "no description";
  NxMetaPersContainer* containerDesc = nullptr;
  // The container gets a proper description, so its refusal is about the kind of source and not,
  // as for the basic value, about a missing description.
  ASSERT_EQ(creator_.reg.CreateDesc(containerDesc, NxString("Pair"), nullptr), 0);
  RefArray items(base_);
  NxOqlBasicContainerHandle container(&items, containerDesc, base_, 0, nullptr);
  EXPECT_EQ(creator_.SubSelectFrom(&container), ERR_OQL_SUBSEL_ILLEGAL_TYPE);

  // A responsible on-demand set handle gives its set to the creator; the
  // handle goes as the analyser destroys it.
  creator_.resultType = NxOQL_ONDEMAND_SET;
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  NxOqlHandle* named = creator_.resultHandle;
  NxOnDemandSet* refs = named->cast2NxOnDemandSet();
  NxOnDemand ref(db_.pair(1), base_);
  ASSERT_EQ(refs->Append(ref), 0);
  // The set changes owner here. Deleting the handle straight afterwards must not destroy it, and
  // the creator then holds the very same pointer.
  ASSERT_EQ(creator_.SubSelectFrom(named), 0);
  delete named;
  EXPECT_EQ(creator_.subSelectOnDemandSet, refs);
  // Without condition the source is the result.
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  ASSERT_EQ(creator_.RunQuery(Variable("x")), 0);
  std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
  // The run has no query, so the result is the source set itself and not the target made just
  // before. Responsibility moves on to the new handle, which is why the set still has its one
  // member after Reset.
  ASSERT_EQ(result->cast2NxOnDemandSet(), refs);
  EXPECT_EQ(result->responsible, 1);
  creator_.Reset();
  int error = 0;
  EXPECT_EQ(result->GetNum(&error), 1);
}

// A named result held as an object set serves as a source too.
TEST_F(QueryCreatorRuns, AnObjectSetServesAsSubSelectSource) {
  creator_.resultType = NxOQL_OBJECT_SET;
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  NxOqlHandle* named = creator_.resultHandle;
  NxObjectSet* objects = named->cast2NxObjectSet();
  ASSERT_NE(objects, nullptr);
  ASSERT_EQ(creator_.SubSelectFrom(named), 0);
  delete named;
  EXPECT_EQ(creator_.subSelectObjectSet, objects);
  creator_.resultType = NxOQL_ONDEMAND_SET;
  NxSymbol* x = Variable("x");
  // The code names the missing target and not a missing extent, although no extent was made: with
  // a sub-select source the run does not look for one.
  EXPECT_EQ(creator_.RunQuery(x), ERR_OQL_ONDEMANDSET_NOT_FOUND) << "no target yet";
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  ASSERT_EQ(creator_.RunQuery(x), 0) << "it does not end in a missing extent";
  std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
  // The kind asked for was on-demand, yet without a condition the source is passed on as it is, an
  // object set.
  EXPECT_EQ(result->cast2NxObjectSet(), objects);
  EXPECT_EQ(result->responsible, 1);
  creator_.Reset();
}

// "select x from x in named where x.a op v" over a named result of either
// set kind holding the first and the last Pair: the run answers over that
// source only, as the query written by hand does over it, into a set of
// references, and leaves the source whole.
TEST_F(QueryCreatorRuns, ASubSelectWithAConditionAnswersOverItsSource) {
  // want holds positions among the stored pairs, turned into references through all_. The source
  // has positions 0 and 2, where a is 0 and 2. The pair with a = 1 is in the database but not in
  // the source, so a = 1 has to find nothing; a run over the extent would find it.
  struct Row {
    const char* text;
    double literal;
    u16 op;
    i32 handValue;
    u16 handOp;
    std::vector<int> want;  // positions among the stored pairs
  };
  const Row rows[] = {
      {"a >= 1", 1, NxCMP_GTE, 1, NxCMP_GTE, {2}},
      {"a < 0.5", 0.5, NxCMP_LT, 0, NxCMP_LTE, {0}},
      {"a = 1", 1, NxCMP_EQ, 1, NxCMP_EQ, {}},
  };
  for (const i32 source : {NxOQL_ONDEMAND_SET, NxOQL_OBJECT_SET}) {
    for (const Row& r : rows) {
      const std::string what =
          std::string(r.text) + (source == NxOQL_OBJECT_SET ? " over objects" : " over refs");
      creator_.Reset();
      creator_.resultType = source;
      ASSERT_EQ(creator_.CreateResultSet(pair_), 0) << what;
      NxOqlHandle* named = creator_.resultHandle;
      // Kept as a plain pointer, because the handle is deleted once the creator has taken the set
      // over. It is valid until the Reset at the end of the row and must not be read after that.
      NxObjectSet* from = SetOf(named);
      ASSERT_NE(from, nullptr) << what;
      for (const int i : {0, 2}) {
        NxOnDemand ref(db_.pair(i), base_);
        ASSERT_EQ(from->Append(ref), 0) << what;
      }
      ASSERT_EQ(creator_.SubSelectFrom(named), 0) << what;
      delete named;

      NxSymbol* x = Variable("x");
      // The target is a set of references for both kinds of source, so this changes the kind again
      // when the source was an object set.
      creator_.resultType = NxOQL_ONDEMAND_SET;
      ASSERT_EQ(creator_.CreateResultSet(pair_), 0) << what;
      ASSERT_EQ(creator_.CreateQuery(x), 0) << what;
      ASSERT_EQ(creator_.StackValue(Real(r.literal)), 0) << what;
      ASSERT_EQ(creator_.StackCmpOp(r.op), 0) << what;
      ASSERT_EQ(creator_.PutQueryCondition(x, Member("a"), 0), 0) << what;
      ASSERT_EQ(creator_.RunQuery(x), 0) << what;
      std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
      ASSERT_NE(result->cast2NxOnDemandSet(), nullptr) << what;
      EXPECT_EQ(result->responsible, 1) << what;

      std::vector<u32> want;
      for (const int i : r.want) want.push_back(all_[static_cast<size_t>(i)]);
      EXPECT_EQ(Lows(result->cast2NxOnDemandSet()), want) << what;
      // The hand-written query over the same source must agree with the positions in the table, so
      // a wrong table entry shows as well as a wrong run.
      EXPECT_EQ(ByHandOver(from, r.handValue, r.handOp), want) << what;
      EXPECT_EQ(Lows(from), (std::vector<u32>{all_[0], all_[2]})) << what << ": the source stays";
      // The source goes with the statement; the result stays the caller's.
      creator_.Reset();
      EXPECT_EQ(creator_.subSelectObjectSet, nullptr);
      EXPECT_EQ(creator_.subSelectOnDemandSet, nullptr);
      EXPECT_EQ(Lows(result->cast2NxOnDemandSet()), want) << what;
    }
  }
}

// Without a container of the caller's the creator makes one from its
// description; the handle destroys it, and with it the list entry.
TEST_F(QueryCreatorRuns, AContainerResultIsMadeWhenTheCallerGivesNone) {
  creator_.resultType = NxOQL_BASIC_CONTAINER;
  NxSymbol* x = Variable("x");
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  ASSERT_EQ(creator_.containers.count, 1);
  NxOqlHandle* made = creator_.resultHandle;
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  EXPECT_EQ(creator_.resultHandle, made) << "reused for the class at this level";
  // The container still belongs to its handle. The plain pointer is used for reading only and is
  // not touched after the handle is destroyed.
  NxBasicContainer* container = made->cast2NxBasicContainer();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(creator_.FindContainer(pairId_), container);
  ASSERT_EQ(creator_.CreateQuery(x), 0);
  int err = 0;
  ASSERT_EQ(creator_.FindRunQuery(x, err, 0)->SetConstant(1), 0);
  ASSERT_EQ(creator_.RunQuery(x), 0);
  EXPECT_EQ(container->GetNum(), 3u);

  std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
  // The run fills the container made beforehand and hands out the same handle, not a new one
  // around it.
  EXPECT_EQ(result.get(), made);
  result.reset();
  EXPECT_EQ(creator_.containers.count, 0) << "the handle took its entry";
  EXPECT_EQ(creator_.FindContainer(pairId_), nullptr);
}

// A statement that fails before its run leaves its result set to Reset.
TEST_F(QueryCreatorRuns, AHandedOutContainerSurvivesResetAndAnUnusedOneGoes) {
  creator_.resultType = NxOQL_BASIC_CONTAINER;
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  // No run has handed the container out, so Reset destroys it with its handle and clears
  // resultHandle, leaving nothing for the test to delete.
  creator_.Reset();
  EXPECT_EQ(creator_.containers.count, 0);
  EXPECT_EQ(creator_.resultHandle, nullptr);

  NxSymbol* x = Variable("x");
  ASSERT_EQ(creator_.CreateAllSet(pair_), 0);
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  ASSERT_EQ(creator_.CreateQuery(x), 0);
  ASSERT_EQ(creator_.StackValue(Real(1)), 0);
  ASSERT_EQ(creator_.StackCmpOp(NxCMP_LTE), 0);
  ASSERT_EQ(creator_.PutQueryCondition(x, Member("bb"), 0), 0);
  ASSERT_EQ(creator_.RunQuery(x), 0);
  std::unique_ptr<NxOqlHandle> result(creator_.resultHandle);
  // The same call as in the first half, but now after a run: the handle belongs to the test and
  // the container must keep its object.
  creator_.Reset();
  ASSERT_NE(result->cast2NxBasicContainer(), nullptr);
  EXPECT_EQ(result->cast2NxBasicContainer()->GetNum(), 1u) << "bb <= 1 holds for the first pair";
  // A later statement makes a container of its own.
  ASSERT_EQ(creator_.CreateResultSet(pair_), 0);
  // result is still alive, so its address cannot have been used again, and a different pointer
  // means a new handle. Reset has ended the reuse by class and level that holds within a
  // statement.
  EXPECT_NE(creator_.resultHandle, result.get());
}

}  // namespace
