// The transport form of queries: what each peer version is sent, what the
// receiver sets, lists that end at id 0 with their chained queries found by
// id, the queues of old peers, and damaged lists.
#include <gtest/gtest.h>

#include <memory>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxquery.h"
#include "inc/nxquerywire.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

using nxtest::Bytes;
using nxtest::Le16;
using nxtest::Le32;
using nxtest::QueueBytes;

// Builds queries through the query API, writes them into a MemQueue in the layout of a given peer
// version, and checks the raw bytes or the query read back from them. Single queries go through
// NxWriteQuery and NxReadQuery, chains through NxWriteQueryList and NxReadQueryList; writing and
// reading must use the same peer number, because the layout depends on it. Damaged input is made
// by cutting or patching the bytes of a well-formed payload or queue.
const NxClassId kClass(300, 2);

// Copies the payload from offset 0 without consuming it, so a test can compare the bytes and still
// hand the same queue to the reader.
Bytes PayloadBytes(MemQueue& payload) {
  const u8* p = payload.GetPtr(0);
  return Bytes(p, p + payload.SizeGet());
}

// The received list, freed with its chain.
struct Received {
  // The chain hangs off main, so it is freed first. After a failed read main is still null and
  // there is nothing to free.
  ~Received() {
    if (main != nullptr) {
      main->FreeSubQueries();
      delete main;
    }
  }
  NxGenericQuery* main = nullptr;
};

TEST(QueryWire, EachPeerVersionGetsTheAttributeBitsItKnows) {
  struct Case {
    u32 peer;
    bool byteSent;
    u8 byteValue;       // of a prefix query with every attribute bit
    u32 receivedBits;   // what the receiver sets
  };
  const u32 all = NxQATTR_PREFIX | NxQATTR_FIXED_TYPE | NxQATTR_OLDSORT;
  // With every bit set on the sender, peers 1281 to 1546 are sent only the prefix bit; the
  // receiver adds the fixed-type bit itself, and below 1282 the old-sort bit too. At 1547 the byte
  // carries all three bits, yet the receiver drops the old-sort bit.
  const Case cases[] = {
      {58, false, 0, NxQATTR_FIXED_TYPE | NxQATTR_OLDSORT},  // no byte: infix
      {1281, true, NxQATTR_PREFIX, all},
      {1282, true, NxQATTR_PREFIX, NxQATTR_PREFIX | NxQATTR_FIXED_TYPE},
      {1546, true, NxQATTR_PREFIX, NxQATTR_PREFIX | NxQATTR_FIXED_TYPE},
      {1547, true, static_cast<u8>(all), NxQATTR_PREFIX | NxQATTR_FIXED_TYPE},
  };
  for (const Case& c : cases) {
    NxQuery q(NxPREFIX, 0x01020304);
    q.SetAttributes(all);
    ASSERT_EQ(q.SetConstant(1), 0);
    MemQueue payload(0);
    ASSERT_EQ(NxWriteQuery(&payload, &q, c.peer), 0);
    Bytes expected;
    Le32(expected, 0x01020304);
    // The attribute byte sits between the id and the queue length. The payload is therefore 4 + 4
    // + 5 = 13 bytes for peer 58 and 14 for the others.
    if (c.byteSent) expected.push_back(c.byteValue);
    Le32(expected, 5);
    const Bytes queue = QueueBytes(q);
    expected.insert(expected.end(), queue.begin(), queue.end());
    EXPECT_EQ(PayloadBytes(payload), expected) << c.peer;

    NxGenericQuery* got = nullptr;
    ASSERT_EQ(NxReadQuery(&payload, c.peer, nullptr, &kClass, got), 0) << c.peer;
    // Takes ownership before the checks, so the query is freed whichever of them fails.
    std::unique_ptr<NxGenericQuery> owned(got);
    EXPECT_EQ(got->GetAttributes(), c.receivedBits) << c.peer;
    EXPECT_EQ(got->GetQueryId(), 0x01020304u);
    EXPECT_EQ(QueueBytes(*got), queue) << c.peer;
  }
  // An infix query sent with its fixed-type bit clear to a new peer.
  NxQuery plain(NxINFIX, 5);
  ASSERT_EQ(plain.SetConstant(1), 0);
  MemQueue payload(0);
  ASSERT_EQ(NxWriteQuery(&payload, &plain, 1547), 0);
  NxGenericQuery* got = nullptr;
  ASSERT_EQ(NxReadQuery(&payload, 1547, nullptr, &kClass, got), 0);
  std::unique_ptr<NxGenericQuery> owned(got);
  // At 1547 the fixed-type bit is taken from the byte. The receiver does not add it by itself, as
  // it does for the older peers in the table.
  EXPECT_EQ(got->GetAttributes(), 0u);
}

TEST(QueryWire, AListEndsAtId0AndItsChainedQueriesAreFoundById) {
  for (u32 peer : {58u, 1281u, 1282u, 1546u, 1547u}) {
    NxQuery main(NxINFIX, 1);
    NxQuery* sub = new NxQuery(NxINFIX, 20);
    NxQuery* subsub = new NxQuery(NxINFIX, 30);
    ASSERT_EQ(sub->PutSubQuery(kClass, 2, subsub, 1, 0, nullptr), 0);
    ASSERT_EQ(main.PutSubQuery(kClass, 1, sub, 1, 0, nullptr), 0);
    MemQueue payload(0);
    ASSERT_EQ(NxWriteQueryList(&payload, &main, peer), 0);
    const Bytes bytes = PayloadBytes(payload);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0})) << "the closing id";

    Received r;
    ASSERT_EQ(NxReadQueryList(&payload, peer, nullptr, kClass, r.main), 0) << peer;
    ASSERT_NE(r.main, nullptr);
    // The list reader also consumes the closing id, so nothing is left in the payload.
    EXPECT_EQ(payload.ReadOffset(), static_cast<u32>(payload.SizeGet()));
    NxQuery* gotSub = r.main->Find(20);
    NxQuery* gotSubSub = r.main->Find(30);
    ASSERT_NE(gotSub, nullptr) << peer;
    ASSERT_NE(gotSubSub, nullptr) << peer;
    EXPECT_EQ(r.main->GetNext(), gotSub) << "chained in the order sent";
    EXPECT_EQ(gotSub->GetNext(), gotSubSub);
    // The main query's record resolves to the received sub-query.
    NxOpId op = 0;
    // NextOperation has to step onto the record first; GetSubQuery then reads the payload of that
    // current operation.
    ASSERT_EQ(r.main->NextOperation(op), 0);
    NxClassId subClass, cid;
    u16 index = 0, countCmp = 0;
    u32 count = 0;
    NxQuery* found = nullptr;
    ASSERT_EQ(r.main->GetSubQuery(subClass, cid, index, found, count, countCmp), 0);
    // The same pointer, not a copy: found belongs to the received chain and must not be deleted on
    // its own.
    EXPECT_EQ(found, gotSub);
    // main is a local object, so only the two queries made with new are freed here.
    main.FreeSubQueries();

    // Read one by one, the end is ERR_NX_RANGE.
    MemQueue again(0);
    ASSERT_EQ(again.Put(const_cast<u8*>(bytes.data()), static_cast<u32>(bytes.size())), 0);
    // The three reads return ids 1, 20 and 30, and the fourth meets the closing id. Only the first
    // query, the main one, is given a class.
    for (int i = 0; i < 3; ++i) {
      NxGenericQuery* one = nullptr;
      ASSERT_EQ(NxReadQuery(&again, peer, nullptr, i == 0 ? &kClass : nullptr, one), 0);
      delete one;
    }
    NxGenericQuery* none = nullptr;
    EXPECT_EQ(NxReadQuery(&again, peer, nullptr, nullptr, none), ERR_NX_RANGE);
    EXPECT_EQ(none, nullptr);
  }
}

// A queue of a peer below 1282: short sort records, read with -1, -1 and
// 0, and object ids widened to references; a value that is not whole
// object ids is damage.
TEST(QueryWire, AnOldPeersQueueReadsAsTheNewForm) {
  nxtest::EnsureDefaultTypeMgr();
  NxQuery sent(NxINFIX, 3);
  sent.SetAttributes(NxQATTR_OLDSORT);  // writes the short sort form
  // The short record has no room for the 4, 4 and 1 given here, so the reader must supply its own
  // values for them.
  ASSERT_EQ(sent.PutSortMember(kClass, 1, NxINT_T, 1, NxSORT_REVERSE, 4, 4, 1), 0);
  NxObjId ids[2];
  ids[0].L = 7;
  ids[0].H = 1;
  ids[1].L = 8;
  ASSERT_EQ(sent.PutMember(kClass, 2, NxOBJID_T, 2, ids, NxCMP_EQ, 1, 0), 0);
  MemQueue payload(0);
  ASSERT_EQ(NxWriteQuery(&payload, &sent, 1281), 0);
  NxGenericQuery* got = nullptr;
  ASSERT_EQ(NxReadQuery(&payload, 1281, nullptr, &kClass, got), 0);
  std::unique_ptr<NxGenericQuery> owned(got);

  NxOpId op = 0;
  ASSERT_EQ(got->NextOperation(op), 0);
  NxClassId cid;
  // flags starts at 9 so that the 0 expected below must have been written by GetSortMember.
  u16 index = 0, elements = 0, flags = 9;
  char type = 0;
  NxSortOp order = NxSORT_FORWARD;
  i16 first = 0, second = 0;
  ASSERT_EQ(got->GetSortMember(cid, index, type, elements, order, first, second, flags), 0);
  EXPECT_EQ(order, NxSORT_REVERSE);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(flags, 0);

  ASSERT_EQ(got->NextOperation(op), 0);
  u8 andByte = 0;
  // Two records were put but three operations are read: an AND stands between the sort record and
  // the member and has to be stepped over.
  ASSERT_EQ(got->GetBoolOp(andByte), 0);
  ASSERT_EQ(got->NextOperation(op), 0);
  ASSERT_EQ(op, NxQOP_MEMBER);
  void* value = nullptr;
  u16 cmp = 0, countCmp = 0;
  u32 count = 0;
  ASSERT_EQ(got->GetMember(cid, index, type, elements, &value, cmp, count, countCmp), 0);
  ASSERT_NE(value, nullptr);
  NxRef refs[2];
  (void)nxtest::EnsureDefaultTypeMgr()->Load(NxREF_T, refs, value, NX_FORMAT_RECORD, 2);
  // GetMember allocated the value as a u8 array that the caller frees. refs was filled by Load, so
  // the checks no longer need it.
  delete[] static_cast<u8*>(value);
  EXPECT_EQ(refs[0].oid.L, 7u);
  EXPECT_EQ(refs[0].oid.H, 1);
  EXPECT_EQ(refs[1].oid.L, 8u);
  EXPECT_EQ(refs[0].D, 0);
  EXPECT_EQ(refs[1].clid.classNumber, 0);

  // A value of 15 bytes for object ids.
  Bytes queue = QueueBytes(sent);
  // The member record starts at 4 + 17 + 5 = 26. That puts the element count at 41, the low byte
  // of the value length at 51 and the value at 53, so the queue is cut to 53 + 15 = 68 bytes.
  const size_t member = 4 + 17 + 5;  // behind the sort record and the AND
  queue[member + 4 + 4 + 4 + 2 + 1] = 1;  // one element
  queue[member + 25] = 15;
  queue.resize(member + 27 + 15);
  NxGenericQuery damaged(static_cast<NxMetaTypeHandle*>(nullptr), NxINFIX, 4);
  // Marks the sort record in these bytes as the short form, which the receiver otherwise does from
  // the peer version.
  damaged.SetAttributes(NxQATTR_OLDSORT);
  ASSERT_EQ(damaged.SetQueueContent(queue.data(), static_cast<u32>(queue.size())), 0);
  ASSERT_EQ(damaged.NextOperation(op), 0);
  ASSERT_EQ(damaged.GetSortMember(cid, index, type, elements, order, first, second, flags), 0);
  ASSERT_EQ(damaged.NextOperation(op), 0);
  ASSERT_EQ(damaged.GetBoolOp(andByte), 0);
  ASSERT_EQ(damaged.NextOperation(op), 0);
  ASSERT_EQ(op, NxQOP_MEMBER);
  // The bad length shows only when the member's value is read; setting the content and stepping to
  // the record still succeed.
  EXPECT_EQ(damaged.GetMember(cid, index, type, elements, &value, cmp, count, countCmp),
            ERR_NX_QUEUE);
}

TEST(QueryWire, ADamagedListGivesACodeAndNoQuery) {
  NxQuery one(NxINFIX, 1);
  ASSERT_EQ(one.SetConstant(1), 0);
  MemQueue good(0);
  ASSERT_EQ(NxWriteQueryList(&good, &one, 1547), 0);
  const Bytes list = PayloadBytes(good);  // id, byte, L = 5, 5 bytes, end
  struct Case {
    const char* what;
    Bytes bytes;
    int expected;
  };
  Bytes overlong(list.begin(), list.begin() + 5);
  // No queue bytes follow this length, yet the code expected is ERR_NX_QUEUE and not
  // ERR_NX_QUEUE_EMPTY: the limit is checked before the bytes are asked for.
  Le32(overlong, 16u * 1024u * 1024u + 1);
  Bytes beyond(list.begin(), list.begin() + 5);
  // Claims 6 bytes while only 5 follow.
  Le32(beyond, 6);
  beyond.insert(beyond.end(), {9, 0, 0, 0, 1});
  // Drops the closing id and appends the whole list again: 14 + 18 = 32 bytes with one closing id
  // at the end.
  Bytes twin(list.begin(), list.end() - 4);
  twin.insert(twin.end(), list.begin(), list.end());  // id 1 twice
  const Case cases[] = {
      {"empty", {}, ERR_NX_QUEUE_EMPTY},
      {"id cut short", Bytes(list.begin(), list.begin() + 2), ERR_NX_QUEUE_EMPTY},
      {"no queue length", Bytes(list.begin(), list.begin() + 5), ERR_NX_QUEUE_EMPTY},
      {"a queue longer than 16 MB", overlong, ERR_NX_QUEUE},
      {"a queue longer than the payload", beyond, ERR_NX_QUEUE_EMPTY},
      {"no closing id", Bytes(list.begin(), list.end() - 4), ERR_NX_QUEUE_EMPTY},
      {"an id twice", twin, ERR_NX_ILLEGAL_USE},
      {"nothing but the closing id", Bytes{0, 0, 0, 0}, ERR_NX_RANGE},
  };
  for (const Case& c : cases) {
    MemQueue payload(0);
    // The empty case leaves the queue untouched, as there are no bytes to put.
    if (!c.bytes.empty()) {
      ASSERT_EQ(payload.Put(const_cast<u8*>(c.bytes.data()), static_cast<u32>(c.bytes.size())), 0);
    }
    Received r;
    EXPECT_EQ(NxReadQueryList(&payload, 1547, nullptr, kClass, r.main), c.expected) << c.what;
    // Without the closing id, or with an id twice, the first query is already read when the error
    // comes; the caller must still get no query.
    EXPECT_EQ(r.main, nullptr) << c.what;
  }
}

}  // namespace
