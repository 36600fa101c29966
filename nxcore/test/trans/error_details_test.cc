// Error details of threads, internal error chains, client ids and object
// state records with their stream layouts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjstate.h"
#include "inc/nxthread.h"
#include "nxcore/test/trans/fake_stream.h"

using nxtest::FakeStream;

namespace {

// Exercises the per-thread list of error details, the chain of internal errors, and the client id
// and object state records exchanged between peers. The stream tests write a record to a
// FakeStream built for a peer version, compare the sequence of value types, and in most cases read
// the same stream back. Object(l) derives its fields from one number, so 5 gives L 5 and B 105,
// and two calls with the same number compare equal. The detail list is state of the running
// thread, so a test that creates one also deletes it.
NxRef Object(u32 l) {
  NxRef r;
  r.oid.L = l;
  r.oid.B = 100 + l;
  r.D = 2;
  r.clid = NxClassId(120, 1);
  return r;
}

TEST(ErrorDetails, EachThreadHasItsListAndHasDetailSeesTheLastEntry) {
  // The second argument chooses between creating and looking: 1 makes the list if the thread has
  // none, 0 returns what is there or null.
  NxErrorDetails* mine = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(NxErrorDetails::GetTLSErrorDetails(nullptr, 0), mine);
  // The test never deletes these details itself; the list takes them over.
  mine->AddErrorDetail(new NxErrorDetail(ERR_NX_NO_PERMISSION, Object(1)));
  mine->AddErrorDetail(new NxErrorDetail(ERR_NX_RANGE, Object(2)));
  EXPECT_EQ(mine->GetCount(), 2u);
  EXPECT_TRUE(mine->HasDetail(Object(2)));
  EXPECT_FALSE(mine->HasDetail(Object(1)));  // only the last entry counts
  // A local reference carries no base number, so the detail made from it has D 0 while L is taken
  // over.
  NxLocalRef local;
  local.oid.L = 3;
  NxErrorDetail fromLocal(1, local);
  EXPECT_EQ(fromLocal._originator.D, 0);
  EXPECT_EQ(fromLocal._originator.oid.L, 3u);

  NxErrorDetails* other = nullptr;
  std::thread t([&] {
    other = NxErrorDetails::GetTLSErrorDetails(nullptr, 0);
    NxThreadDetach(nullptr);
  });
  // The join orders the thread's write to other before the read below, so no lock is needed.
  t.join();
  EXPECT_EQ(other, nullptr);  // another thread has none of its own

  delete mine;  // the thread's slot is cleared with it
  EXPECT_EQ(NxErrorDetails::GetTLSErrorDetails(nullptr, 0), nullptr);
}

TEST(ErrorDetails, RepliesCarryTheServersListToTheClientThread) {
  // One thread plays both ends. Writing removes the server's list, so the list found after the
  // read is a new one built from the reply.
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  NxErrorDetails* server = NxErrorDetails::GetTLSErrorDetails(tls, 1);
  auto* d = new NxErrorDetail(ERR_NX_NO_PERMISSION, Object(5));
  d->_specific = "spec";
  server->AddErrorDetail(d);
  FakeStream reply(4352);
  ASSERT_EQ(NxWriteThreadErrorDetails(reply, tls), 0);
  EXPECT_EQ(NxErrorDetails::GetTLSErrorDetails(tls, 0), nullptr);  // written and destroyed
  // One entry is written as the count, then its code, its reference and two strings, one of which
  // is _specific.
  EXPECT_EQ(reply.Types(), (std::vector<char>{NxST_U32, NxST_INT, NxST_REF, NxST_STRING,
                                              NxST_STRING}));
  // The server thread has no list now: its next reply says count 0.
  FakeStream empty(4352);
  ASSERT_EQ(NxWriteThreadErrorDetails(empty, nullptr), 0);
  EXPECT_EQ(empty.Types(), std::vector<char>{NxST_U32});
  ASSERT_EQ(NxReadThreadErrorDetails(reply, tls), 0);
  NxErrorDetails* client = NxErrorDetails::GetTLSErrorDetails(tls, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->GetCount(), 1u);
  EXPECT_EQ(client->GetFirst()->_errorcode, ERR_NX_NO_PERMISSION);
  EXPECT_TRUE(client->HasDetail(Object(5)));
  EXPECT_STREQ(client->GetFirst()->_specific.StrGet(), "spec");
  // A reply without details clears the client's list.
  ASSERT_EQ(NxReadThreadErrorDetails(empty, tls), 0);
  // The list object survives without entries, so the pointer stays valid and still has to be
  // deleted.
  EXPECT_EQ(client->GetCount(), 0u);
  delete client;
}

TEST(ErrorDetails, CountsThePayloadCannotHoldAreRefusedFirst) {
  NxErrorDetails list;
  FakeStream s(4352);
  // The count claims 100000 entries while the values of only one follow it.
  s.Add(NxST_U32, 100000u).Add(NxST_INT, -1).Add(NxST_REF, Object(1)).AddText("").AddText("");
  EXPECT_EQ(list.Read(s), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(s.Consumed(), 1u);  // nothing read past the count
  // A truncated entry keeps what was read before it.
  FakeStream cut(4352);
  // The count promises two entries. The first is complete with four values, the second has only
  // its code, so reading its reference fails and the stream's own error is returned.
  cut.Add(NxST_U32, 2u).Add(NxST_INT, -1).Add(NxST_REF, Object(1)).AddText("a").AddText("b");
  cut.Add(NxST_INT, -2);
  EXPECT_EQ(list.Read(cut), FakeStream::kNoSuchValue);
  EXPECT_EQ(list.GetCount(), 1u);
}

TEST(InternalErrors, ChainsOwnTheirRest) {
  // The last constructor argument is the predecessor: the new error links itself behind it, which
  // is why the third needs no variable. The chain runs 1, 2, 3.
  auto* first = new NxInternalError(1, "a", "b", nullptr);
  auto* second = new NxInternalError(2, "c", "d", first);
  new NxInternalError(3, "e", "f", second);
  EXPECT_EQ(first->GetNext(), second);
  // Clear works through the whole chain and empties the nodes but keeps them linked, so the loop
  // still visits all three.
  first->Clear();
  for (NxInternalError* e = first; e != nullptr; e = e->GetNext()) {
    EXPECT_EQ(e->code, 0);
    EXPECT_TRUE(e->text1.IsEmpty());
  }
  second->SetNext(nullptr);  // destroys the third
  EXPECT_EQ(second->GetNext(), nullptr);
  delete first;  // and the second with it (LeakSanitizer checks)
}

TEST(ClientIds, LayoutByPeerVersion) {
  // The peers 53 and 54, and 4351 and 4352, sit on either side of a layout change. At 53 only the
  // low 32 bits of the transaction id travel, from 54 the process id goes before them, and at 4352
  // the transaction id has 64 bits. Hence 0x123456789ABCDEF0 comes back as 0x9ABCDEF0 in the
  // narrow layouts.
  struct Case {
    u16 peer;
    std::vector<char> types;
    u32 processBack;
    u64 transactionBack;
  } cases[] = {
      {53, {NxST_U32}, 0, 0x9ABCDEF0u},
      {54, {NxST_U32, NxST_U32}, 77, 0x9ABCDEF0u},
      {4351, {NxST_U32, NxST_U32}, 77, 0x9ABCDEF0u},
      {4352, {NxST_U32, NxST_U64}, 77, 0x123456789ABCDEF0ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    FakeStream s(c.peer);
    NxClientId id(77, 0x123456789ABCDEF0ull);
    ASSERT_EQ(id.Write(s), 0);
    EXPECT_EQ(s.Types(), c.types);
    // Starting from 5 and 5 shows that Read overwrites both fields: for peer 53 the process id
    // must become 0, not stay 5.
    NxClientId back(5, 5);
    ASSERT_EQ(back.Read(s), 0);
    EXPECT_EQ(back.processId, c.processBack);
    EXPECT_EQ(back.transactionId, c.transactionBack);
    EXPECT_EQ(static_cast<u64>(back), c.transactionBack);
  }
}

TEST(ObjectStates, WatchEntriesAndOriginIdsByPeerVersion) {
  NxObjStateWatchEntry e;
  e.clientId = NxClientId(1, 2);
  e.clientName = "c";
  e.mode = NxWATCH_UPDATE;
  e.depth = NxDEEP;
  e.originid = Object(0x11223344);
  e.target = Object(9);
  e.count = 3;
  int base = 0;
  // There is no real base behind this address; it is only handed through the stream and compared,
  // so nothing on this path may dereference it.
  NxBase* connection = reinterpret_cast<NxBase*>(&base);
  FakeStream old(1540, connection);
  ASSERT_EQ(e.Write(old), 0);
  EXPECT_EQ(old.Types(), (std::vector<char>{NxST_U32, NxST_U32, NxST_STRING, NxST_U16, NxST_U16,
                                            NxST_U32, NxST_REF, NxST_U32}));
  NxObjStateWatchEntry back;
  ASSERT_EQ(back.Read(old), 0);
  // Peer 1540 gets the origin as one U32. Only L survives; H and B come back as 0 and D as 0xFFFF,
  // although the written reference had D 2.
  EXPECT_EQ(back.originid.oid.L, 0x11223344u);
  EXPECT_EQ(back.originid.oid.H, 0);
  EXPECT_EQ(back.originid.oid.B, 0u);
  EXPECT_EQ(back.originid.D, 0xFFFF);
  EXPECT_TRUE(back.target == Object(9));
  EXPECT_EQ(back.targetBase, connection);
  EXPECT_EQ(back.depth, NxDEEP);
  EXPECT_EQ(back.count, 3u);
  FakeStream full(1541);
  ASSERT_EQ(e.Write(full), 0);
  // At 1541 the sixth value is a whole reference. The record back is reused, so this read must
  // also replace the D 0xFFFF left by the one before.
  EXPECT_EQ(full.values[5].type, NxST_REF);
  ASSERT_EQ(back.Read(full), 0);
  EXPECT_TRUE(back.originid == Object(0x11223344));
  // Depth modes as enums for the oldest peers.
  FakeStream oldest(9);
  ASSERT_EQ(e.Write(oldest), 0);
  // A client id is a single value for peers this old, so index 3 is the depth here, where the 1540
  // layout has it at index 4.
  EXPECT_EQ(oldest.values[3].type, NxST_ENUM);
}

TEST(ObjectStates, LockEntriesCarryTheExtendedFieldsFromPeer52) {
  NxObjStateLockEntry e(NxClientId(1, 2), "c", NxLK_WRITEvWRITE, 1, 5, "u", NxSHALLOW, 4);
  FakeStream old(51);
  ASSERT_EQ(e.Write(old), 0);
  EXPECT_EQ(old.Types(), (std::vector<char>{NxST_U32, NxST_STRING, NxST_U16, NxST_U16, NxST_U32}));
  FakeStream now(52);
  ASSERT_EQ(e.Write(now), 0);
  // Against peer 51, three values are inserted between the mode and the depth: persistent as a
  // char, client as a short, and the user name.
  EXPECT_EQ(now.Types(), (std::vector<char>{NxST_U32, NxST_STRING, NxST_U16, NxST_CHAR, NxST_SHORT,
                                            NxST_STRING, NxST_U16, NxST_U32}));
  NxObjStateLockEntry back;
  ASSERT_EQ(back.Read(now), 0);
  EXPECT_EQ(back.mode, NxLK_WRITEvWRITE);
  EXPECT_EQ(back.persistent, 1);
  EXPECT_EQ(back.client, 5);
  EXPECT_STREQ(back.userName.StrGet(), "u");
  EXPECT_EQ(back.depth, NxSHALLOW);
  EXPECT_EQ(back.count, 4u);
  // Filled from a list entry: the base's own identity.
  NxTransaction t;
  NxLockListEntry entry(NxLockDesc(NxLockSpec(NxLK_EXCLUSIVE, NxDEEP), &t, 9, nullptr));
  entry.count = 2;
  NxObjStateLockEntry filled;
  // With null as second argument the client id stays the default one, while mode, client and count
  // come from the list entry.
  filled.FillWithData(&entry, nullptr);
  EXPECT_EQ(filled.clientId, NxClientId());
  EXPECT_EQ(filled.mode, NxLK_EXCLUSIVE);
  EXPECT_EQ(filled.client, 9);
  EXPECT_EQ(filled.count, 2u);
}

TEST(ObjectStates, ListsAndTopLevelCodes) {
  NxObjStateWatchList watches;
  watches.Append(new NxObjStateWatchEntry());
  FakeStream old(51);
  // The refusal comes before any value is written, so the stream is left untouched.
  EXPECT_EQ(watches.Write(old), ERR_NXC_NO_SERVICE);
  EXPECT_TRUE(old.values.empty());
  EXPECT_EQ(NxWriteObjectState(old, watches), ERR_NXC_NO_SERVICE);
  NxObjStateObjectInfo info;
  EXPECT_EQ(NxWriteObjectState(old, info), ERR_NXC_NO_SERVICE);
  EXPECT_TRUE(old.values.empty());
  NxObjStateLockEntry entry;
  EXPECT_EQ(NxWriteObjectState(old, entry), ERR_NX_ILLEGAL_USE);  // 0x02 is no top-level record
  EXPECT_EQ(NxReadObjectState(old, entry), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(info.WriteLists(old), ERR_NX_ILLEGAL_USE);

  NxObjStateLockList locks;
  locks.Append(new NxObjStateLockEntry(NxClientId(), "a", NxLK_READvWRITE, 0, -3, "", NxFLAT, 1));
  locks.Append(new NxObjStateLockEntry(NxClientId(), "b", NxLK_EXCLUSIVE, 0, -3, "", NxDEEP, 2));
  FakeStream s(4352);
  ASSERT_EQ(NxWriteObjectState(s, locks), 0);
  NxObjStateLockList back;
  ASSERT_EQ(NxReadObjectState(s, back), 0);
  ASSERT_EQ(back.entries.GetCount(), 2);
  EXPECT_EQ(back.GetLockEntry(1)->mode, NxLK_EXCLUSIVE);
  EXPECT_EQ(back.GetLockEntry(2), nullptr);
  // Both lists release their entries at the end of the test; entries shared between them would be
  // freed twice.
  NxObjStateLockList copy(back);  // deep: its own entries
  EXPECT_EQ(copy.entries.GetCount(), 2);
}

TEST(ObjectStates, ListCountsFromAPeerAreChecked) {
  struct Case {
    const char* what;
    i16 count;
  } cases[] = {{"negative", -1}, {"beyond the payload", 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStream s(4352);
    s.Add(NxST_SHORT, c.count).Add(NxST_U32, 1u);
    NxObjStateLockList list;
    EXPECT_EQ(list.Read(s), ERR_NX_ILLEGAL_PARAMETER);
    EXPECT_EQ(list.entries.GetCount(), 0);
  }
  FakeStream s(4352);
  // A reference and a zero short count are followed by a 32-bit count of 1073741824 with nothing
  // behind it. The count has to be refused before it is used to fill the list.
  s.Add(NxST_REF, Object(1)).Add(NxST_SHORT, static_cast<i16>(0)).Add(NxST_INT4, 1 << 30);
  NxObjStateObjectInfo info;
  EXPECT_EQ(info.Read(s), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(info.subObjects.GetCount(), 0);
}

TEST(ObjectStates, ObjectInformationRoundTrip) {
  NxObjStateObjectInfo info;
  info.object = Object(1);
  info.AppendClient(new NxObjStateObjectInfo::Client{NxClientId(3, 4), "alpha"});
  for (u32 i = 2; i <= 4; ++i) info.subObjects.Append(new NxRef(Object(i)));
  info.locks.Append(new NxObjStateLockEntry());
  info.watches.Append(new NxObjStateWatchEntry());
  info.level = 2;
  info.storageValue = 0x55;
  FakeStream s(4352);
  ASSERT_EQ(NxWriteObjectState(s, info), 0);
  NxObjStateObjectInfo back;
  ASSERT_EQ(NxReadObjectState(s, back), 0);
  // A leftover value would mean that writer and reader disagree about the layout.
  EXPECT_EQ(s.Remaining(), 0u);
  EXPECT_TRUE(back.object == Object(1));
  NxString name;
  NxClientId id;
  ASSERT_EQ(back.GetClientName(name, id, 0), 0);
  EXPECT_STREQ(name.StrGet(), "alpha");
  EXPECT_EQ(id, NxClientId(3, 4));
  // Positions count from 0, so with one client position 1 is already out of range.
  EXPECT_EQ(back.GetClientName(name, id, 1), ERR_NX_RANGE);
  ASSERT_EQ(back.subObjects.GetCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*back.subObjects.Get(i) == Object(2 + i));  // in order
  EXPECT_EQ(back.locks.entries.GetCount(), 1);
  EXPECT_EQ(back.watches.entries.GetCount(), 1);
  EXPECT_EQ(back.level, 2);
  EXPECT_EQ(back.storageValue, 0x55);
}

}  // namespace
