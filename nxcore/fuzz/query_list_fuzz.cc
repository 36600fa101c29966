// Fuzz target: a query list received from a peer. The first input byte
// picks the peer's protocol version, the rest is the request payload. The
// list is read, and every received query is read to its end with the Get
// operation of each operation. Damage must end in one of the reader's
// codes; any other code, or a read outside a buffer, is a finding.
#include <cstdlib>
#include <string>

#include "inc/internal/nxfuzz.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxquerywire.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/query/query_test_util.h"

namespace {

const u32 kPeers[] = {58, 1281, 1282, 1546, 1547};
const NxClassId kClass(300, 2);

// The codes a damaged list or queue may end with.
bool IsReaderCode(int rc) {
  return rc == ERR_NX_QUEUE || rc == ERR_NX_QUEUE_EMPTY || rc == ERR_NX_ILLEGAL_USE ||
         rc == ERR_NX_RANGE || rc == ERR_NX_INTERNAL_ERROR;
}

void Check(int rc) {
  if (rc < 0 && !IsReaderCode(rc)) std::abort();
}

void ReadToTheEnd(NxQuery* q) {
  for (int steps = 0; steps < 100000; ++steps) {
    NxOpId op = 0;
    int rc = q->NextOperation(op);
    Check(rc);
    if (rc < 0 || op == NxQOP_END) return;
    if (op == NxQOP_OPEN || op == NxQOP_CLOSE) continue;
    rc = nxtest::GetCurrent(*q, op);
    Check(rc);
    if (rc < 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const u32 peer = kPeers[data[0] % 5];
  MemQueue payload(0);
  if (size > 1 && payload.Put(const_cast<uint8_t*>(data + 1), static_cast<u32>(size - 1)) < 0) {
    return 0;
  }
  NxGenericQuery* main = nullptr;
  const int rc = NxReadQueryList(&payload, peer, nullptr, kClass, main);
  Check(rc);
  if (rc < 0) return 0;
  for (NxQuery* q = main; q != nullptr; q = q->GetNext()) ReadToTheEnd(q);
  main->FreeSubQueries();
  delete main;
  return 0;
}

// ---- Seeds --------------------------------------------------------------

namespace {

// A query of every operation kind, with a sub-query.
void WriteRich(NxQuery& q, NxQuery* sub) {
  const int five = 5;
  const NxString text("Anna");
  NxParameterSet params;
  (void)params.Append("lang", "de", 0);
  (void)params.Append("fuzzy", "2", 0);
  (void)q.PutMember(kClass, 1, NxINT_T, 1, &five, NxCMP_GTE, 1, 0);
  (void)q.SetBoolOp(NxOR);
  (void)q.OpenBracket();
  (void)q.PutMember(kClass, 2, NxSTRING_T, 1, &text, NxCMP_STREQ, 1, 0);
  (void)q.PutArgument(kClass, 3, NxString("word*"), &params);
  (void)q.CloseBracket();
  (void)q.PutSubQuery(kClass, 4, sub, 2, NxCMP_GTE, nullptr);
  (void)q.SetConstant(1);
  (void)q.PutSortMember(kClass, 1, NxINT_T, 1, NxSORT_REVERSE, -1, -1, 0);
}

nx_fuzz::Bytes ListOf(NxQuery& main, u32 peerIndex) {
  MemQueue payload(0);
  (void)NxWriteQueryList(&payload, &main, kPeers[peerIndex]);
  nx_fuzz::Bytes out{static_cast<uint8_t>(peerIndex)};
  const u8* p = payload.GetPtr(0);
  out.insert(out.end(), p, p + payload.SizeGet());
  return out;
}

// The list of one query holding the queue bytes.
nx_fuzz::Bytes ListOfQueue(const nx_fuzz::Bytes& queue, u32 peerIndex) {
  NxQuery q(NxINFIX, 1);
  (void)q.SetQueueContent(queue.data(), static_cast<u32>(queue.size()));
  return ListOf(q, peerIndex);
}

nx_fuzz::Bytes QueueOf(NxQuery& q) {
  MemQueue& queue = const_cast<MemQueue&>(q.GetQueue());
  const u8* p = queue.GetPtr(0);
  return nx_fuzz::Bytes(p, p + queue.SizeGet());
}

void SetU32(nx_fuzz::Bytes& b, size_t at, u32 v) {
  for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  int rc = 0;
  for (u32 peer = 0; peer < 5; ++peer) {
    NxQuery main(NxINFIX, 1);
    NxQuery* sub = new NxQuery(NxINFIX, 2);
    (void)sub->SetConstant(0);
    WriteRich(main, sub);
    rc |= nx_fuzz::WriteSeed(folder, "rich-" + std::to_string(kPeers[peer]), ListOf(main, peer));
    main.FreeSubQueries();
  }
  NxQuery prefix(NxPREFIX, 7);
  (void)prefix.SetBoolOp(NxAND);
  (void)prefix.SetConstant(1);
  (void)prefix.SetConstant(0);
  rc |= nx_fuzz::WriteSeed(folder, "prefix", ListOf(prefix, 4));

  // Damaged queues, each made by the writers and then changed.
  const int five = 5;
  NxQuery member(NxINFIX, 1);
  (void)member.PutMember(kClass, 1, NxINT_T, 1, &five, NxCMP_EQ, 1, 0);
  const nx_fuzz::Bytes m = QueueOf(member);
  nx_fuzz::Bytes b = m;
  SetU32(b, 4, 3);
  rc |= nx_fuzz::WriteSeed(folder, "record-length-3", ListOfQueue(b, 4));
  b = m;
  SetU32(b, 4, 400);
  rc |= nx_fuzz::WriteSeed(folder, "record-overlong", ListOfQueue(b, 4));
  b = m;
  b.resize(12);
  rc |= nx_fuzz::WriteSeed(folder, "record-truncated", ListOfQueue(b, 4));
  b = m;
  b[25] = 3;
  b.pop_back();
  rc |= nx_fuzz::WriteSeed(folder, "value-length-mismatch", ListOfQueue(b, 4));
  b = m;
  b[25] = 200;
  rc |= nx_fuzz::WriteSeed(folder, "value-beyond-queue", ListOfQueue(b, 4));
  b = m;
  SetU32(b, 0, 10);
  rc |= nx_fuzz::WriteSeed(folder, "operation-id-10", ListOfQueue(b, 4));

  NxQuery argument(NxINFIX, 1);
  NxParameterSet params;
  (void)params.Append("k", "v", 0);
  (void)argument.PutArgument(kClass, 1, NxString("w"), &params);
  b = QueueOf(argument);
  SetU32(b, 4 + 4 + 4 + 2 + 7, 100000);
  rc |= nx_fuzz::WriteSeed(folder, "pair-count-mismatch", ListOfQueue(b, 4));
  b = QueueOf(argument);
  b[14] = 0xF0;
  rc |= nx_fuzz::WriteSeed(folder, "text-length-overlong", ListOfQueue(b, 4));

  NxQuery ids(NxINFIX, 1);
  NxObjId oid;
  oid.L = 9;
  (void)ids.PutMember(kClass, 1, NxOBJID_T, 1, &oid, NxCMP_EQ, 1, 0);
  b = QueueOf(ids);
  b[25] = 15;
  b.insert(b.end(), 5, 0);
  rc |= nx_fuzz::WriteSeed(folder, "old-peer-object-id-15-bytes", ListOfQueue(b, 1));

  // Lists: a queue length over 16 MB, and one id twice.
  nx_fuzz::Bytes list = ListOf(member, 4);
  SetU32(list, 1 + 4 + 1, 16u * 1024u * 1024u + 1);
  rc |= nx_fuzz::WriteSeed(folder, "queue-length-oversized", list);
  list = ListOf(member, 4);
  const nx_fuzz::Bytes one(list.begin() + 1, list.end() - 4);
  list.insert(list.end() - 4, one.begin(), one.end());
  rc |= nx_fuzz::WriteSeed(folder, "id-twice", list);
  return rc;
}
