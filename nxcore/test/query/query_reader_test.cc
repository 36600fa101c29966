// Reading a query's queue: the state machine of NextOperation and the Get
// operations, values and parameters read back, and damaged queues, whose
// every length is checked before it is trusted: a clear code, nothing
// consumed, never a read past a buffer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
using nxtest::GetCurrent;
using nxtest::ReadOne;
using nxtest::QueueBytes;

// Operations are written with the Put and Set calls and read back in pairs: NextOperation consumes
// the four-byte id, then the matching Get consumes the payload, while brackets have none. The
// current operation and the read offset live in the query itself, so the order of calls matters,
// and Rewind starts a new reading. The damage cases take the bytes of one well-written operation,
// change them, and load them into a second query with SetQueueContent, because the writers would
// not produce such bytes.
const NxClassId kClass(300, 2);

TEST(QueryReader, AnEmptyQueryReadsAsTheConstantTrueAtEveryReading) {
  NxQuery fresh(NxINFIX, 1);
  NxQuery cleared(NxINFIX, 2);
  ASSERT_EQ(cleared.SetConstant(0), 0);
  // The false constant written before must be gone: if Clear left it behind, the reading below
  // would give 0 instead of 1.
  cleared.Clear();
  for (NxQuery* q : {&fresh, &cleared}) {
    // The second pass shows that the constant true is offered again after Rewind and not just once
    // in a query's life.
    for (int reading = 0; reading < 2; ++reading) {
      NxOpId op = 0;
      ASSERT_EQ(q->NextOperation(op), 0);
      ASSERT_EQ(op, NxQOP_CONSTANT);
      u16 value = 0;
      ASSERT_EQ(q->GetConstant(value), 0);
      EXPECT_EQ(value, 1);
      ASSERT_EQ(q->NextOperation(op), 0);
      EXPECT_EQ(op, NxQOP_END);
      q->Rewind();
    }
  }
  // A query that was written reads what it holds, and then ends.
  NxQuery falsehood(NxINFIX, 3);
  ASSERT_EQ(falsehood.SetConstant(0), 0);
  NxOpId op = 0;
  ASSERT_EQ(falsehood.NextOperation(op), 0);
  // Preset to the opposite of the expected 0, so the check fails if GetConstant leaves it alone.
  u16 value = 1;
  ASSERT_EQ(falsehood.GetConstant(value), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(falsehood.NextOperation(op), 0);
  EXPECT_EQ(op, NxQOP_END);
}

TEST(QueryReader, ValuesAndParametersReadBackAsWritten) {
  nxtest::EnsureDefaultTypeMgr();
  NxQuery q(NxINFIX, 1);
  const NxString name("Anna");
  ASSERT_EQ(q.PutMember(kClass, 4, NxSTRING_T, 1, &name, NxCMP_STREQ, 1, 0), 0);
  ASSERT_EQ(q.PutMember(kClass, 5, NxINT_T, 1, nullptr, NxCMP_ANY, 3, NxCMP_GT), 0);
  NxParameterSet params;
  ASSERT_EQ(params.Append("lang", "de", 0), 0);
  ASSERT_EQ(q.PutArgument(kClass, 6, NxString("word"), &params), 0);

  NxOpId op = 0;
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(op, NxQOP_MEMBER);
  NxClassId cid;
  u16 index = 0, elements = 0, cmp = 0, countCmp = 0;
  char type = 0;
  u32 count = 0;
  void* value = nullptr;
  // The value comes back in a new buffer that belongs to the caller, who frees it as an array of
  // u8.
  ASSERT_EQ(q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  EXPECT_EQ(cid.classNumber, 300);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(type, NxSTRING_T);
  EXPECT_EQ(cmp, NxCMP_STREQ);
  ASSERT_NE(value, nullptr);
  // The buffer holds the record format and not an NxString object, so the type manager has to load
  // it before the text can be compared.
  NxString back;
  (void)nxtest::EnsureDefaultTypeMgr()->Load(NxSTRING_T, &back, value, NX_FORMAT_RECORD, 1);
  EXPECT_EQ(std::string(back.StrGet()), "Anna");
  delete[] static_cast<u8*>(value);

  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(op, NxQOP_BOOLOP);  // the implicit AND
  u8 andByte = 0;
  ASSERT_EQ(q.GetBoolOp(andByte), 0);
  EXPECT_EQ(andByte, NxAND);
  ASSERT_EQ(q.NextOperation(op), 0);
  // The pointer still holds the address of the buffer just freed, so GetMember has to overwrite it
  // with null when the value length is 0. Otherwise a caller would free it twice.
  ASSERT_EQ(q.GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  EXPECT_EQ(value, nullptr) << "a null value reads back as length 0";
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(countCmp, NxCMP_GT);

  // This steps over the second implicit AND, the one between the null-valued member condition and
  // the argument.
  ASSERT_EQ(ReadOne(q, op), 0);  // AND
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(op, NxQOP_ARGUMENT);
  NxString text;
  // Passing in null makes GetArgument create the set when there are pairs to hold. The caller then
  // owns it.
  NxParameterSet* got = nullptr;
  ASSERT_EQ(q.GetArgument(cid, index, text, got), 0);
  // Ownership is taken before the next checks, so an ASSERT that leaves the test early still frees
  // the set.
  std::unique_ptr<NxParameterSet> owned(got);
  EXPECT_EQ(std::string(text.StrGet()), "word");
  ASSERT_NE(got, nullptr) << "a set is made for the pairs";
  ASSERT_EQ(got->GetNum(), 1u);
  const std::string* n = nullptr;
  const std::string* v = nullptr;
  ASSERT_EQ(got->Element(0, n, v), 0);
  EXPECT_EQ(*n, "lang");
  EXPECT_EQ(*v, "de");
}

// Out of turn: a Get of another operation, or NextOperation before the
// payload was read, is refused and the reading goes on as if it had not
// been tried.
TEST(QueryReader, AReadOutOfTurnIsRefusedAndChangesNothing) {
  NxQuery q(NxINFIX, 1);
  ASSERT_EQ(q.SetBoolOp(NxNOT), 0);
  ASSERT_EQ(q.SetConstant(1), 0);
  u8 byte = 0;
  u16 value = 0;
  EXPECT_EQ(q.GetBoolOp(byte), ERR_NX_ILLEGAL_USE) << "nothing is current yet";
  NxOpId op = 0;
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(op, NxQOP_BOOLOP);
  EXPECT_EQ(q.GetConstant(value), ERR_NX_ILLEGAL_USE);
  // The operator's byte is still unread. Going on would take that byte for the start of the next
  // id.
  EXPECT_EQ(q.NextOperation(op), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(q.GetCurrentOperation(), NxQOP_BOOLOP);
  // Just the four bytes of the id are consumed. The two refused calls before this moved nothing.
  EXPECT_EQ(q.GetReadOffset(), 4u);
  ASSERT_EQ(q.GetBoolOp(byte), 0);
  EXPECT_EQ(byte, NxNOT);
  EXPECT_EQ(q.GetBoolOp(byte), ERR_NX_ILLEGAL_USE) << "a payload is read once";
  ASSERT_EQ(q.NextOperation(op), 0);
  EXPECT_EQ(op, NxQOP_CONSTANT);
  // At this point in the reading the last operation is NxQOP_END, although the constant was the
  // last one written.
  EXPECT_EQ(q.GetLastOperation(), NxQOP_END);
}

TEST(QueryReader, ASubQueryIsFoundInTheChainByItsId) {
  NxQuery q(NxINFIX, 1);
  NxQuery sub(NxINFIX, 42);
  // Writing the condition also links sub into the chain that starts at q. The record itself stores
  // just the id 42.
  ASSERT_EQ(q.PutSubQuery(kClass, 2, &sub, 1, 0, nullptr), 0);
  ASSERT_EQ(q.PutSubQuery(kClass, 3, nullptr, 2, NxCMP_GTE, nullptr), 0);
  NxOpId op = 0;
  NxClassId subClass, cid;
  u16 index = 0, countCmp = 0;
  u32 count = 0;
  NxQuery* found = nullptr;
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetSubQuery(subClass, cid, index, found, count, countCmp), 0);
  EXPECT_EQ(found, &sub);
  // Skips the implicit AND that the second condition brought with it.
  ASSERT_EQ(ReadOne(q, op), 0);  // AND
  ASSERT_EQ(q.NextOperation(op), 0);
  ASSERT_EQ(q.GetSubQuery(subClass, cid, index, found, count, countCmp), 0);
  EXPECT_EQ(found, nullptr) << "id 0: the condition only counts";
  EXPECT_TRUE(subClass.IsNull());

  // A record naming a query the chain does not hold.
  q.SetNext(nullptr);
  q.Rewind();
  ASSERT_EQ(q.NextOperation(op), 0);
  EXPECT_EQ(q.GetSubQuery(subClass, cid, index, found, count, countCmp), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(q.GetCurrentOperation(), NxQOP_SUBQUERY) << "a failed Get keeps the operation";
}

// Every payload copied with GetMemBuf and PutMemBuf makes the same queue.
TEST(QueryReader, PayloadsCopiedOperationByOperationMakeTheSameQueue) {
  nxtest::EnsureDefaultTypeMgr();
  NxQuery source(NxINFIX, 1);
  const NxString name("Anna");
  NxParameterSet params;
  ASSERT_EQ(params.Append("k", "v", 0), 0);
  ASSERT_EQ(source.PutMember(kClass, 4, NxSTRING_T, 1, &name, NxCMP_EQ, 1, 0), 0);
  ASSERT_EQ(source.SetBoolOp(NxOR), 0);
  ASSERT_EQ(source.OpenBracket(), 0);
  ASSERT_EQ(source.PutArgument(kClass, 6, NxString("w"), &params), 0);
  ASSERT_EQ(source.PutSubQuery(kClass, 2, nullptr, 1, NxCMP_EQ, nullptr), 0);
  ASSERT_EQ(source.CloseBracket(), 0);
  ASSERT_EQ(source.PutSortMember(kClass, 1, NxINT_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  // A prefix queue adds no implicit AND. The source's AND between the argument and the sub-query
  // is already an operation of its own and arrives through the loop, so a queue that added another
  // would differ from the source.
  NxQuery copy(NxPREFIX, 2);  // ids are appended as they come
  NxOpId op = 0;
  while (source.NextOperation(op) == 0 && op != NxQOP_END) {
    if (op == NxQOP_OPEN || op == NxQOP_CLOSE) {
      // Brackets carry no payload to fetch. PutOpId is used because OpenBracket writes nothing
      // into a prefix queue.
      ASSERT_EQ(copy.PutOpId(op), 0);
      continue;
    }
    void* buffer = nullptr;
    u16 length = 0;
    ASSERT_EQ(source.GetMemBuf(buffer, length, op), 0) << op;
    // EXPECT and not ASSERT, so that a failure still reaches the delete of the buffer.
    EXPECT_EQ(copy.PutMemBuf(buffer, length, op), 0) << op;
    delete[] static_cast<u8*>(buffer);
  }
  // The loop also stops when NextOperation fails. This check tells a complete reading from a
  // broken one.
  EXPECT_EQ(op, NxQOP_END);
  EXPECT_EQ(QueueBytes(copy), QueueBytes(source));
}

// Damaged queues. Each starts from a well-formed operation whose bytes
// are then changed; reading it gives the code, consumes nothing, and a
// second try gives the same code.
TEST(QueryReader, EveryLengthOfADamagedQueueIsCheckedBeforeItIsUsed) {
  nxtest::EnsureDefaultTypeMgr();
  // Offsets used by the cases: id at 0, record length at 4, class at 8, index at 12, type at 14,
  // elements at 15, value length at 25 and the value at 27, which makes 31 bytes in all.
  const auto member = [](NxQuery& q) {
    const int five = 5;
    ASSERT_EQ(q.PutMember(kClass, 1, NxINT_T, 1, &five, NxCMP_EQ, 1, 0), 0);
  };
  // The value starts at 27 with the text's own length, so a text has two lengths that must agree:
  // the value length at 25 and this inner one.
  const auto text = [](NxQuery& q) {
    const NxString s("abc");
    ASSERT_EQ(q.PutMember(kClass, 1, NxSTRING_T, 1, &s, NxCMP_EQ, 1, 0), 0);
  };
  // The text starts at 14, and "w" takes 7 bytes there: length 2, code set 1, language 1, the
  // character, 0x00 and 0xFF. The pair count therefore follows at 21.
  const auto argument = [](NxQuery& q) {
    NxParameterSet params;
    ASSERT_EQ(params.Append("k", "v", 0), 0);
    ASSERT_EQ(q.PutArgument(kClass, 1, NxString("w"), &params), 0);
  };
  const auto sort = [](NxQuery& q) {
    ASSERT_EQ(q.PutSortMember(kClass, 1, NxINT_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  };
  // Without a sub-query the id is 0, so no chain lookup can fail and the record length is the one
  // thing under test.
  const auto sub = [](NxQuery& q) {
    ASSERT_EQ(q.PutSubQuery(kClass, 1, nullptr, 1, NxCMP_EQ, nullptr), 0);
  };
  struct Case {
    const char* what;
    std::function<void(NxQuery&)> write;
    // A std::function, because several of these lambdas capture setU32 or setU16 and so cannot
    // turn into plain function pointers.
    std::function<void(Bytes&)> damage;
    int expected;
  };
  const auto setU32 = [](Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
  };
  // Low byte first, as the queue stores numbers: 400 becomes 144 and 1.
  const auto setU16 = [](Bytes& b, size_t at, u16 v) {
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
  };
  // ERR_NX_QUEUE_EMPTY is expected where the bytes run out before the read is complete,
  // ERR_NX_QUEUE where a length, count or id contradicts what the operation allows. A record
  // length of 0x7FFFFFFF belongs to the second kind, since it is already wrong for a 21-byte
  // record.
  const Case cases[] = {
      {"record length below 4", member, [&](Bytes& b) { setU32(b, 4, 3); }, ERR_NX_QUEUE},
      {"record length 0", member, [&](Bytes& b) { setU32(b, 4, 0); }, ERR_NX_QUEUE},
      {"record length above the record's size", member, [&](Bytes& b) { setU32(b, 4, 22); },
       ERR_NX_QUEUE},
      {"record length beyond the queue", member, [&](Bytes& b) { setU32(b, 4, 0x7FFFFFFF); },
       ERR_NX_QUEUE},
      {"record cut short", member, [](Bytes& b) { b.resize(4 + 10); }, ERR_NX_QUEUE_EMPTY},
      {"value length beyond the queue", member, [&](Bytes& b) { setU16(b, 25, 400); },
       ERR_NX_QUEUE_EMPTY},
      {"value shorter than its type", member,
       [&](Bytes& b) {
         // The last byte is dropped as well, so the queue holds exactly the 3 bytes announced and
         // just the mismatch with a 4-byte int is left to notice.
         setU16(b, 25, 3);
         b.pop_back();
       },
       ERR_NX_QUEUE},
      {"value longer than its type", member,
       [&](Bytes& b) {
         // Again length and bytes agree, now at 5, so the refusal must come from the type's size.
         setU16(b, 25, 5);
         b.push_back(0);
       },
       ERR_NX_QUEUE},
      {"a value of 0 elements", member, [](Bytes& b) { b[4 + 4 + 4 + 2 + 1] = 0; }, ERR_NX_QUEUE},
      {"a text whose length runs past the value", text, [&](Bytes& b) { setU16(b, 27, 200); },
       ERR_NX_QUEUE},
      {"an unknown type id with a value", member, [](Bytes& b) { b[4 + 4 + 4 + 2] = 46; },
       ERR_NX_QUEUE},
      {"an argument's pair count beyond its record", argument,
       [&](Bytes& b) { setU32(b, 4 + 4 + 4 + 2 + 7, 1000); }, ERR_NX_QUEUE},
      {"an argument's text beyond its record", argument,
       [&](Bytes& b) { setU16(b, 4 + 4 + 4 + 2, 900); }, ERR_NX_QUEUE},
      {"an argument record longer than its texts", argument,
       [&](Bytes& b) {
         // The record length counts itself but not the id. Here the queue has 39 bytes and the
         // record 35; the damage makes them 40 and 36, leaving one byte in the record that no text
         // accounts for.
         setU32(b, 4, static_cast<u32>(b.size() - 4 + 1));
         b.push_back(0);
       },
       ERR_NX_QUEUE},
      {"a sort record of the old length", sort, [&](Bytes& b) { setU32(b, 4, 17); }, ERR_NX_QUEUE},
      {"a sub-query record one byte short", sub, [&](Bytes& b) { setU32(b, 4, 23); },
       ERR_NX_QUEUE},
      {"an operation id above 9", member, [&](Bytes& b) { setU32(b, 0, 10); }, ERR_NX_QUEUE},
      {"an operation id 0 inside the queue", member, [&](Bytes& b) { setU32(b, 0, 0); },
       ERR_NX_QUEUE},
      {"an operation id cut short", member, [](Bytes& b) { b.resize(2); }, ERR_NX_QUEUE_EMPTY},
      {"an operator without its byte", [](NxQuery& q) { ASSERT_EQ(q.SetBoolOp(NxOR), 0); },
       [](Bytes& b) { b.pop_back(); }, ERR_NX_QUEUE_EMPTY},
      {"a constant without its byte", [](NxQuery& q) { ASSERT_EQ(q.SetConstant(1), 0); },
       [](Bytes& b) { b.pop_back(); }, ERR_NX_QUEUE_EMPTY},
  };
  for (const Case& c : cases) {
    NxQuery source(NxINFIX, 1);
    c.write(source);
    Bytes bytes = QueueBytes(source);
    c.damage(bytes);
    NxQuery q(NxINFIX, 2);
    // Loading accepts the damaged bytes, so finding the damage is entirely the reader's task.
    ASSERT_EQ(q.SetQueueContent(bytes.data(), static_cast<u32>(bytes.size())), 0) << c.what;
    NxOpId op = 0;
    const u32 start = q.GetReadOffset();
    int rc = q.NextOperation(op);
    // Damage to the id shows up in NextOperation, damage to the payload in the Get that follows.
    // Each branch checks its own starting offset.
    if (rc < 0) {
      EXPECT_EQ(q.GetReadOffset(), start) << c.what << ": nothing consumed";
      EXPECT_EQ(q.NextOperation(op), rc) << c.what << ": the second try";
    } else {
      // Taken after the id, since a failed Get has to return to the start of the payload and not
      // to the start of the operation.
      const u32 payloadAt = q.GetReadOffset();
      rc = GetCurrent(q, op);
      EXPECT_EQ(q.GetReadOffset(), payloadAt) << c.what << ": nothing consumed";
      EXPECT_EQ(q.GetCurrentOperation(), op) << c.what << ": the operation stays current";
      EXPECT_EQ(GetCurrent(q, op), rc) << c.what << ": the second try";
    }
    // In both branches rc is the code of the first try, so a damaged queue that reads without
    // error fails here too.
    EXPECT_EQ(rc, c.expected) << c.what;
  }
}

}  // namespace
