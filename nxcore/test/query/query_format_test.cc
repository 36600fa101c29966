// The queue format of query objects, byte for byte: every kind of
// operation as the writers lay it down, the implicit AND of infix queues,
// and the writes an infix queue refuses.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

using nxtest::Bytes;
using nxtest::Cat;
using nxtest::Le16;
using nxtest::Le32;
using nxtest::QueueBytes;

const NxClassId kClass(300, 2);

Bytes Id(u32 op) { return nxtest::OpId(op); }
const Bytes kImplicitAnd = {6, 0, 0, 0, 1};

// The stored form of a text: its length, code set, language, characters,
// 0x00 and 0xFF.
Bytes Text(const char* text) {
  NxString s(text);
  Bytes b(nxtest::EnsureDefaultTypeMgr()->DiskLenGet(NxSTRING_T, &s, NX_FORMAT_RECORD, 1));
  (void)nxtest::EnsureDefaultTypeMgr()->Store(NxSTRING_T, b.data(), &s, NX_FORMAT_RECORD, 1);
  return b;
}

TEST(QueryFormat, AMemberConditionIsItsRecordTheValueLengthAndTheValue) {
  nxtest::EnsureDefaultTypeMgr();
  NxQuery q(NxINFIX, 1);
  const int five = 5;
  ASSERT_EQ(q.PutMember(kClass, 3, NxINT_T, 1, &five, NxCMP_GTE, 2, NxCMP_EQ), 0);
  const Bytes expected = {2,    0, 0, 0,                 // member condition
                          21,   0, 0, 0,                 // record length
                          0x2C, 1, 2, 0,                 // class 300, version 2
                          3,    0,                       // member index
                          NxINT_T,                       // base type
                          1,    0,                       // elements
                          NxCMP_GTE, 0,                  // compare operator
                          2,    0, 0, 0,                 // count
                          NxCMP_EQ,  0,                  // count compare operator
                          4,    0,                       // value length
                          5,    0, 0, 0};                // the value, little-endian
  EXPECT_EQ(QueueBytes(q), expected);

  // A null value is a value length of 0 and no bytes.
  NxQuery none(NxINFIX, 2);
  ASSERT_EQ(none.PutMember(kClass, 3, NxINT_T, 1, nullptr, NxCMP_ANY, 1, NxCMP_GT), 0);
  EXPECT_EQ(QueueBytes(none).size(), 4u + 21u + 2u);
  EXPECT_EQ(QueueBytes(none).back(), 0);
}

TEST(QueryFormat, AnArgumentCarriesItsTextAndEveryParameterPairInOrder) {
  nxtest::EnsureDefaultTypeMgr();
  NxParameterSet params;
  ASSERT_EQ(params.Append("lang", "de", 0), 0);
  ASSERT_EQ(params.Append("fuzzy", "2", 0), 0);
  NxQuery q(NxINFIX, 1);
  ASSERT_EQ(q.PutArgument(kClass, 7, NxString("word*"), &params), 0);
  const Bytes texts =
      Cat({Text("word*"), {2, 0, 0, 0}, Text("lang"), Text("de"), Text("fuzzy"), Text("2")});
  Bytes record;
  Le32(record, static_cast<u32>(4 + 4 + 2 + texts.size()));
  record.insert(record.end(), {0x2C, 1, 2, 0, 7, 0});
  EXPECT_EQ(QueueBytes(q), Cat({Id(NxQOP_ARGUMENT), record, texts}));
  // Texts in their stored form: "de" is length 6, code set, language, d, e,
  // 0x00, 0xFF.
  const Bytes de = Text("de");
  ASSERT_EQ(de.size(), 8u);
  EXPECT_EQ(de[0], 6);
  EXPECT_EQ(de[4], 'd');
  EXPECT_EQ(de[6], 0x00);
  EXPECT_EQ(de[7], 0xFF);
}

TEST(QueryFormat, SortRecordsAre23BytesAnd17InAnOldPeersQueue) {
  NxQuery q(NxINFIX, 1);
  ASSERT_EQ(q.PutSortMember(kClass, 1, NxSTRING_T, 1, NxSORT_REVERSE, 10, -1, NX_SRT_USE_CODESET),
            0);
  const Bytes head = {0x2C, 1, 2, 0, 1, 0, NxSTRING_T, 1, 0, 1, 0, 0, 0};
  EXPECT_EQ(QueueBytes(q),
            Cat({Id(NxQOP_SORT), {23, 0, 0, 0}, head, {10, 0, 0xFF, 0xFF, 1, 0}}));

  NxQuery old(NxINFIX, 2);
  old.SetAttributes(old.GetAttributes() | NxQATTR_OLDSORT);
  ASSERT_EQ(old.PutSortMember(kClass, 1, NxSTRING_T, 1, NxSORT_REVERSE, 10, -1, 1), 0);
  EXPECT_EQ(QueueBytes(old), Cat({Id(NxQOP_SORT), {17, 0, 0, 0}, head}));
}

TEST(QueryFormat, ASubQueryRecordNamesItsQueryByIdOr0) {
  NxQuery q(NxINFIX, 1);
  NxQuery sub(NxINFIX, 0x4D);
  const NxClassId subClass(400, 1);
  ASSERT_EQ(q.PutSubQuery(kClass, 2, &sub, 3, NxCMP_GT, &subClass), 0);
  const Bytes with = Cat({Id(NxQOP_SUBQUERY),
                          {24, 0, 0, 0, 0x90, 1, 1, 0, 0x2C, 1, 2, 0, 2, 0},
                          {0x4D, 0, 0, 0, 3, 0, 0, 0, NxCMP_GT, 0}});
  EXPECT_EQ(QueueBytes(q), with);
  EXPECT_EQ(q.GetNext(), &sub);

  // Without a sub-query or a class: id 0 and the class id of no class.
  NxQuery count(NxINFIX, 2);
  ASSERT_EQ(count.PutSubQuery(kClass, 2, nullptr, 1, NxCMP_GTE, nullptr), 0);
  const Bytes without = Cat({Id(NxQOP_SUBQUERY),
                             {24, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x2C, 1, 2, 0, 2, 0},
                             {0, 0, 0, 0, 1, 0, 0, 0, NxCMP_GTE, 0}});
  EXPECT_EQ(QueueBytes(count), without);
  EXPECT_EQ(count.GetNext(), nullptr);
}

TEST(QueryFormat, OperatorsConstantsAndBracketsAreTheirIdAndAByte) {
  NxQuery q(NxINFIX, 1);
  ASSERT_EQ(q.SetConstant(7), 0);  // any non-zero value is stored as 1
  ASSERT_EQ(q.SetBoolOp(NxNOR), 0);
  ASSERT_EQ(q.OpenBracket(), 0);
  ASSERT_EQ(q.SetConstant(0), 0);
  ASSERT_EQ(q.CloseBracket(), 0);
  EXPECT_EQ(QueueBytes(q), Cat({Id(9), {1}, Id(6), {NxNOR}, Id(7), Id(9), {0}, Id(8)}));
  EXPECT_EQ(q.GetAttributes() & NxQATTR_FIXED_TYPE, NxQATTR_FIXED_TYPE);
}

// The implicit AND: u32 6 and u8 1 in front of an operand or an open
// bracket that follows an operand or a close bracket, in infix queues only.
TEST(QueryFormat, AnInfixQueueJoinsNeighbouringOperandsByAnImplicitAnd) {
  NxQuery q(NxINFIX, 1);
  ASSERT_EQ(q.SetConstant(1), 0);
  EXPECT_EQ(q.GetAttributes() & NxQATTR_FIXED_TYPE, 0u) << "a single operand needs no AND";
  ASSERT_EQ(q.SetConstant(1), 0);
  ASSERT_EQ(q.OpenBracket(), 0);
  ASSERT_EQ(q.SetConstant(0), 0);
  ASSERT_EQ(q.CloseBracket(), 0);
  ASSERT_EQ(q.SetConstant(1), 0);
  ASSERT_EQ(q.OpenBracket(), 0);
  ASSERT_EQ(q.SetConstant(0), 0);
  ASSERT_EQ(q.CloseBracket(), 0);
  EXPECT_EQ(QueueBytes(q), Cat({Id(9), {1}, kImplicitAnd, Id(9), {1}, kImplicitAnd, Id(7), Id(9),
                                {0}, Id(8), kImplicitAnd, Id(9), {1}, kImplicitAnd, Id(7), Id(9),
                                {0}, Id(8)}));
  EXPECT_EQ(q.GetAttributes() & NxQATTR_FIXED_TYPE, NxQATTR_FIXED_TYPE);

  NxQuery prefix(NxPREFIX, 2);
  EXPECT_EQ(prefix.GetAttributes(), NxQATTR_PREFIX | NxQATTR_FIXED_TYPE);
  ASSERT_EQ(prefix.SetBoolOp(NxAND), 0);
  ASSERT_EQ(prefix.SetConstant(1), 0);
  ASSERT_EQ(prefix.OpenBracket(), 0);  // brackets mean nothing in prefix order
  ASSERT_EQ(prefix.SetConstant(1), 0);
  EXPECT_EQ(QueueBytes(prefix), Cat({Id(6), {NxAND}, Id(9), {1}, Id(9), {1}}));
}

TEST(QueryFormat, RefusedWritesLeaveTheQueueAsItWas) {
  struct Case {
    const char* what;
    void (*before)(NxQuery&);
    int (*write)(NxQuery&);
    int expected;
  };
  const Case cases[] = {
      {"a sort member right after an operator",
       [](NxQuery& q) { ASSERT_EQ(q.SetBoolOp(NxOR), 0); },
       [](NxQuery& q) { return q.PutSortMember(kClass, 1, NxINT_T, 1, NxSORT_FORWARD, -1, -1, 0); },
       ERR_NX_SYNTAX},
      {"an operator right after a sort member",
       [](NxQuery& q) {
         ASSERT_EQ(q.PutSortMember(kClass, 1, NxINT_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
       },
       [](NxQuery& q) { return q.SetBoolOp(NxAND); }, ERR_NX_SYNTAX},
      {"a close bracket without an open one", [](NxQuery& q) { ASSERT_EQ(q.SetConstant(1), 0); },
       [](NxQuery& q) { return q.CloseBracket(); }, ERR_NX_ILLEGAL_USE},
      {"a reference condition of two elements", [](NxQuery&) {},
       [](NxQuery& q) { return q.PutObjId(kClass, 1, 2, static_cast<NxObject*>(nullptr), 1, 0); },
       ERR_NX_NOT_IMPL},
      {"a sub-query whose id is the query's own",
       [](NxQuery& q) { ASSERT_EQ(q.SetConstant(1), 0); },
       [](NxQuery& q) {
         static NxQuery twin(NxINFIX, 1);
         return q.PutSubQuery(kClass, 1, &twin, 1, 0, nullptr);
       },
       ERR_NX_ILLEGAL_USE},
  };
  for (const Case& c : cases) {
    NxQuery q(NxINFIX, 1);
    c.before(q);
    const Bytes before = QueueBytes(q);
    const NxOpId last = q.GetLastOperation();
    const u32 attributes = q.GetAttributes();
    EXPECT_EQ(c.write(q), c.expected) << c.what;
    EXPECT_EQ(QueueBytes(q), before) << c.what;
    EXPECT_EQ(q.GetLastOperation(), last) << c.what;
    EXPECT_EQ(q.GetAttributes(), attributes) << c.what;
    EXPECT_EQ(q.GetNext(), nullptr) << c.what;
  }
}

// A queue that cannot grow: each writer answers ERR_NX_QUEUE_FULL, and the
// queue is cut back to its bytes before the call, so no operation id is
// left without its record.
TEST(QueryFormat, AWriterThatCannotGrowTheQueueLeavesNoHalfOperation) {
  nxtest::EnsureDefaultTypeMgr();
  struct Case {
    const char* what;
    int (*write)(NxQuery&, const NxString&);
  };
  const Case cases[] = {
      {"member",
       [](NxQuery& q, const NxString& text) {
         return q.PutMember(kClass, 1, NxSTRING_T, 1, &text, NxCMP_EQ, 1, 0);
       }},
      {"argument",
       [](NxQuery& q, const NxString& text) { return q.PutArgument(kClass, 1, text, nullptr); }},
      {"sub-query",
       [](NxQuery& q, const NxString&) {
         static NxQuery sub(NxINFIX, 99);
         return q.PutSubQuery(kClass, 1, &sub, 1, 0, nullptr);
       }},
      {"operator", [](NxQuery& q, const NxString&) { return q.SetBoolOp(NxOR); }},
  };
  // Made before the limit: texts take their room from the same allocator.
  const NxString text(std::string(300, 'x').c_str());
  for (const Case& c : cases) {
    NxQuery q(NxINFIX, 1);
    // Fill the queue up to its allocation, so that any further byte needs
    // a larger buffer.
    ASSERT_EQ(q.SetConstant(1), 0);
    const MemQueue& queue = q.GetQueue();
    while (static_cast<size_t>(queue.SizeGet()) + 5 <= queue.AllocatedBytes()) {
      if (q.GetLastOperation() == NxQOP_CONSTANT) {
        ASSERT_EQ(q.SetBoolOp(NxAND), 0);
      } else {
        ASSERT_EQ(q.SetConstant(1), 0);
      }
    }
    const Bytes before = QueueBytes(q);
    const NxOpId last = q.GetLastOperation();
    {
      nxtest::GrowthLimit limit(queue.AllocatedBytes());
      EXPECT_EQ(c.write(q, text), ERR_NX_QUEUE_FULL) << c.what;
    }
    EXPECT_EQ(QueueBytes(q), before) << c.what;
    EXPECT_EQ(q.GetLastOperation(), last) << c.what;
    EXPECT_EQ(q.GetNext(), nullptr) << c.what;
    // The query is still whole: it reads to its end.
    q.Rewind();
    NxOpId op = 1;
    int rc = 0;
    while ((rc = q.NextOperation(op)) == 0 && op != NxQOP_END) {
      u16 v = 0;
      u8 b = 0;
      rc = op == NxQOP_CONSTANT ? q.GetConstant(v) : q.GetBoolOp(b);
      ASSERT_EQ(rc, 0) << c.what;
    }
    EXPECT_EQ(rc, 0) << c.what;
  }
}

}  // namespace
