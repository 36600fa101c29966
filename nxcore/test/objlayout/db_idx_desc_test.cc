// The index descriptor list: order and look-up, the state table and its
// rules, state changes with their build ranges, and the stored record
// (golden bytes, versions, duplicates, damage).
#include "nxcore/inc/nxdbidxdesc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/internal/nxindexservice.h"
#include "inc/nxparamset.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/logs/log_test_util.h"
#include "storage/test/log_capture.h"

namespace {

// Exercises index descriptors from single entries up to stored lists. Entries are built by small
// helpers, kept in a list ordered by class number and name, and moved between states with build
// ids that a test administration supplies. The list is written to a memory file and read back, and
// snapshots taken before a failing load show whether the list was left alone. The last tests wrap
// descriptors in bucket entries, which decide from state, range and resource marks whether an
// object may be indexed.
class IdxBase : public NxBase {
 public:
  NxTransactionResource* CurrentTransactionResource() const override { return nullptr; }
};

// An administration whose build ids the test sets.
class IdxAdmin : public NxLocalAdmin {
 public:
  explicit IdxAdmin(NxBase* base = nullptr) : NxLocalAdmin(base, 0) {
    SetDBVersion(2324, 0);
    // Stored records therefore begin at byte 16, which is where the golden test looks for the list
    // header.
    SetInternalRecordPayloadOffset(16);
  }
  int GetIndexBuildIds(NxObjId& n, NxObjId& f) override {
    // Both ids come from plain fields, so a test can move them between two state changes and see
    // which call picked up which values.
    n = next;
    f = lastFetchable;
    return 0;
  }
  NxObjId next;
  NxObjId lastFetchable;
};

NxObjId Id(u32 l, u16 h = 0, u32 b = 0) {
  NxObjId id;
  id.L = l;
  id.H = h;
  id.B = b;
  return id;
}

NxObjId LastUsable() {
  NxObjId t = StartOfTempSurrs();
  // The last id below the temporary ones; ranges that are open at the top are expected to end
  // here.
  --t;
  return t;
}

// A string without text yields a null pointer, which std::string cannot be built from.
std::string Str(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

NxDBIdxDescEntry Entry(u16 cls, const char* name, u32 state = NxDBIDXDESC_STATE_ACTIVE) {
  NxDBIdxDescEntry e;
  e.classNumber = cls;
  e.indexName = name;
  e.state = state;
  return e;
}

// The three entries of the golden record: two parameters on the first, a
// name in code set 1 on the second, the extent index on the third.
void FillGolden(NxDBIdxDescList& list) {
  NxDBIdxDescEntry a = Entry(5, "Alpha");
  a.kind = NxDBIDXDESC_KIND_UNIQUE;
  a.LowBound = Id(0x10);
  a.HighBound = Id(0x20, 1);
  a.UpperLowBound = Id(0x30);
  a.UpperHighBound = Id(0x40, 0xFFFF, 9);
  // Two assignments to one field, the first with an id and the second with a number. The golden
  // bytes show that the second leaves the id 7 in place and stores 2 behind it.
  a.reserved = Id(7);
  a.reserved = static_cast<unsigned short>(2);
  a.reserved.clid.classNumber = 0x1234;
  ASSERT_EQ(a.AppendParameter("a", "1", 0), 0);
  ASSERT_EQ(a.AppendParameter("b", "2", 0), 0);
  NxDBIdxDescEntry b = Entry(5, "Beta", NxDBIDXDESC_STATE_DISABLED);
  ASSERT_EQ(b.indexName.SetCodeSetCode(NxCODESET_ISO8859_1), 0);
  b.indexName.SetLanguage(7);
  b.serviceName = "Svc";
  NxDBIdxDescEntry c = Entry(9, "");
  // Appended in reverse key order, so the list has to sort them to Alpha, Beta and the extent
  // before they are written.
  ASSERT_EQ(list.Append(c, nullptr), 0);
  ASSERT_EQ(list.Append(b, nullptr), 0);
  ASSERT_EQ(list.Append(a, nullptr), 0);
}

std::vector<u8> Bytes(MemFile& f, int from, int to) {
  std::vector<u8> out(static_cast<size_t>(to - from));
  // The upper end is exclusive. A short read is reported here rather than compared as zeros.
  EXPECT_EQ(f.Get(out.data(), from, to - from), to - from);
  return out;
}

// A deep copy of the list's entries, to compare with after a failure.
std::vector<NxDBIdxDescEntry> Snapshot(NxDBIdxDescList& list) {
  std::vector<NxDBIdxDescEntry> out;
  for (u32 i = 0; i < list.GetCount(); ++i) out.push_back(*list.Element(i));
  return out;
}

void ExpectUnchanged(NxDBIdxDescList& list, const std::vector<NxDBIdxDescEntry>& before) {
  // Stops this helper on a mismatch, so before[i] below cannot run past the snapshot; the calling
  // test goes on.
  ASSERT_EQ(list.GetCount(), before.size());
  for (u32 i = 0; i < list.GetCount(); ++i) {
    EXPECT_TRUE(list.Element(i)->SameAs(before[i])) << "entry " << i;
  }
}

class DBIdxDescTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)nxtest::EnsureDefaultTypeMgr(); }
};

TEST_F(DBIdxDescTest, ListKeepsKeyOrderAndRefusesDuplicates) {
  NxDBIdxDescList list(4);
  EXPECT_EQ(list.GetVersion(), 1u);
  // Starts at a value no position here can have, so a call that leaves it alone would show.
  u32 pos = 99;
  ASSERT_EQ(list.Append(Entry(7, "b"), &pos), 0);
  ASSERT_EQ(list.Append(Entry(3, "z"), &pos), 0);
  // Class number comes before name in the key: (3, "z") goes ahead of (7, "b").
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(list.Append(Entry(7, "a"), &pos), 0);
  EXPECT_EQ(pos, 1u);
  // The state is not part of the key, so a different state does not make this a new entry, and the
  // stored one keeps its old state.
  EXPECT_EQ(list.Append(Entry(7, "a", NxDBIDXDESC_STATE_PAUSED), &pos), ERR_NXC_DUPLICATE);
  ASSERT_EQ(list.GetCount(), 3u);
  EXPECT_EQ(list.Element(1)->state, NxDBIDXDESC_STATE_ACTIVE);

  NxDBIdxDescEntry* found = nullptr;
  EXPECT_EQ(list.SearchDesc(7, "b", &pos, &found), 0);
  EXPECT_EQ(pos, 2u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Str(found->indexName), "b");
  EXPECT_EQ(list.SearchDesc(7, "ab", &pos, &found), ERR_NXC_BAD_INDEX);
  // A miss still reports a position, the one where the key would go: "ab" sorts after "a" at 1 and
  // before "b" at 2.
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(found, nullptr);

  ASSERT_EQ(list.Delete(0, 0), 0);
  EXPECT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.Delete(5, 0), ERR_NXC_BAD_INDEX);
}

TEST_F(DBIdxDescTest, CopiesAreDeep) {
  NxDBIdxDescEntry a = Entry(1, "x");
  ASSERT_EQ(a.AppendParameter("k", "v", 0), 0);
  NxDBIdxDescEntry b(a);
  ASSERT_NE(b.parameters, nullptr);
  EXPECT_NE(b.parameters, a.parameters);
  EXPECT_TRUE(b.SameAs(a));
  // Changing the copy's parameters must not reach the original, whose count is checked last.
  ASSERT_EQ(b.AppendParameter("k", "w", 1), 0);
  EXPECT_FALSE(b.SameAs(a));
  EXPECT_EQ(a.parameters->GetNum(), 1u);
}

TEST_F(DBIdxDescTest, CheckStateOverEveryPair) {
  const u32 ok = NxDBIDXDESC_STATE_ACTIVE, paused = NxDBIDXDESC_STATE_PAUSED,
            deferred = NxDBIDXDESC_STATE_DEFERRED, destruct = NxDBIDXDESC_STATE_DESTRUCT,
            rebuild = NxDBIDXDESC_STATE_REBUILD, disabled = NxDBIDXDESC_STATE_DISABLED,
            defect = NxDBIDXDESC_STATE_DEFECT;
  // Restates the rules apart from the code under test. A state never leads to itself, and states
  // not named as a request here cannot be asked for.
  auto allowed = [&](u32 cur, u32 req) {
    if (req == paused) return cur == ok;
    if (req == deferred) return cur == disabled || cur == paused || cur == defect;
    if (req == destruct) return cur == ok || cur == deferred || cur == defect;
    if (req == rebuild) return cur == ok || cur == defect;
    return false;
  };
  std::vector<u32> states;
  // The table ends at a row with a null name. Its 11 rows and the build state added below make the
  // 12 states.
  for (const NxDBIdxDescStateRow* r = DBIdxDescValStringTable(); r->name != nullptr; ++r) {
    states.push_back(r->value);
  }
  states.push_back(NxDBIDXDESC_STATE_BUILD);
  ASSERT_EQ(states.size(), 12u);
  int passes = 0;
  for (u32 cur : states) {
    for (u32 req : states) {
      const int expected = allowed(cur, req) ? 0 : ERR_NX_INDEX_ILLEGAL_STATE_CHANGE;
      EXPECT_EQ(NxDBIdxDescEntry::CheckState(cur, req), expected) << std::hex << cur << "->" << req;
      passes += expected == 0 ? 1 : 0;
    }
  }
  // Counts the permitted pairs among 144: one to paused, three to deferred, three to destruct and
  // two to rebuild.
  EXPECT_EQ(passes, 9);
}

TEST_F(DBIdxDescTest, StateNamesAndSets) {
  NxString text;
  EXPECT_EQ(NxDBIdxDescEntry::GetStateSuccessor("ok", text), 0);
  // Successors are joined by commas without spaces; a state with none gives an empty text and
  // still succeeds.
  EXPECT_EQ(Str(text), "paused,destruct,rebuild");
  EXPECT_EQ(NxDBIdxDescEntry::GetStateSuccessor("defect", text), 0);
  EXPECT_EQ(Str(text), "deferred,destruct,rebuild");
  EXPECT_EQ(NxDBIdxDescEntry::GetStateSuccessor("rebuild", text), 0);
  EXPECT_EQ(Str(text), "");
  EXPECT_EQ(NxDBIdxDescEntry::GetStatesSet(text, 1), 0);
  EXPECT_EQ(Str(text), "ok,disabled,update,updating,deferred,constructing,paused,defect,destruct,rebuild");
  EXPECT_EQ(NxDBIdxDescEntry::GetStatesSet(text, 0), 0);
  // With 0 the set shrinks to the four states that may be requested, the same four that CheckState
  // accepts as a target.
  EXPECT_EQ(Str(text), "deferred,paused,destruct,rebuild");
  // A value without a name is no error for this call; it answers "unknown".
  EXPECT_EQ(NxDBIdxDescEntry::GetStateString(2, text), 0);
  EXPECT_EQ(Str(text), "unknown");
  EXPECT_EQ(NxDBIdxDescEntry::GetStateString(NxDBIDXDESC_STATE_PAUSED, text), 0);
  EXPECT_EQ(Str(text), "paused");
  u32 value = 0;
  EXPECT_EQ(NxDBIdxDescEntry::GetStateVal("unknown", value), 0);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(NxDBIdxDescEntry::GetStateVal("constructing", value), 0);
  EXPECT_EQ(value, NxDBIDXDESC_STATE_CONSTRUCTING);
  // Names are case-sensitive. The failure also overwrites the value left by the look-up before it.
  EXPECT_EQ(NxDBIdxDescEntry::GetStateVal("Paused", value), ERR_NX_INDEX_UNKNOWN_STATE);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

// ChangeState is not bound by the CheckState rules: deferred to defect succeeds below although
// CheckState refuses that pair.
TEST_F(DBIdxDescTest, ChangeStateSetsAndContinuesTheRanges) {
  IdxAdmin admin;
  admin.next = Id(1000);
  admin.lastFetchable = Id(5000);
  const NxObjId t = LastUsable();

  NxDBIdxDescEntry e = Entry(1, "i");
  ASSERT_EQ(e.ChangeState(&admin, NxDBIDXDESC_STATE_DEFERRED), 0);
  // A null low bound leaves the lower range open at the bottom, so it covers what lies below 1000;
  // the upper one starts after 5000.
  EXPECT_TRUE(e.LowBound.IsNull());
  EXPECT_EQ(e.HighBound, Id(1000));
  EXPECT_EQ(e.UpperLowBound, Id(5000));
  EXPECT_EQ(e.UpperHighBound, t);

  // ok -> paused -> deferred: the new lower range is what was handed out
  // while paused.
  NxDBIdxDescEntry p = Entry(1, "p");
  ASSERT_EQ(p.ChangeState(&admin, NxDBIDXDESC_STATE_PAUSED), 0);
  // The ids close in from both sides: the next one rises from 1000 to 1200 while the last
  // fetchable one falls from 5000 to 4800.
  admin.next = Id(1200);
  admin.lastFetchable = Id(4800);
  ASSERT_EQ(p.ChangeState(&admin, NxDBIDXDESC_STATE_DEFERRED), 0);
  EXPECT_EQ(p.state, NxDBIDXDESC_STATE_DEFERRED);
  // The bounds recorded on pausing become the outer ends and the fresh ids the inner ends, giving
  // 1000 to 1200 below and 4800 to 5000 above.
  EXPECT_EQ(p.LowBound, Id(1000));
  EXPECT_EQ(p.HighBound, Id(1200));
  EXPECT_EQ(p.UpperLowBound, Id(4800));
  EXPECT_EQ(p.UpperHighBound, Id(5000));

  // -> defect turns the pending ranges into the maintained ones.
  ASSERT_EQ(p.ChangeState(&admin, NxDBIDXDESC_STATE_DEFECT), 0);
  // The old outer ends turn into inner ones: 1000 moves from low to high bound and 5000 from upper
  // high to upper low. The ids 1200 and 4800 drop out.
  EXPECT_TRUE(p.LowBound.IsNull());
  EXPECT_EQ(p.HighBound, Id(1000));
  EXPECT_EQ(p.UpperLowBound, Id(5000));
  EXPECT_EQ(p.UpperHighBound, t);

  // Constructing keeps the bounds; from it deferred keeps them too.
  NxDBIdxDescEntry c = e;
  ASSERT_EQ(c.ChangeState(&admin, NxDBIDXDESC_STATE_CONSTRUCTING), 0);
  ASSERT_EQ(c.ChangeState(&admin, NxDBIDXDESC_STATE_DEFERRED), 0);
  // The administration would now answer 1200, so 1000 proves that the bounds were kept and not
  // fetched again.
  EXPECT_EQ(c.HighBound, Id(1000));

  ASSERT_EQ(p.ChangeState(&admin, NxDBIDXDESC_STATE_ACTIVE), 0);
  // An active index has no pending work, so its bounds are cleared.
  EXPECT_TRUE(p.HighBound.IsNull());
  EXPECT_TRUE(p.UpperLowBound.IsNull());
  EXPECT_TRUE(p.UpperHighBound.IsNull());
}

TEST_F(DBIdxDescTest, ChangeStateRefusalsChangeNothing) {
  IdxAdmin admin;
  admin.next = Id(10);
  NxDBIdxDescEntry e = Entry(1, "i", NxDBIDXDESC_STATE_DEFERRED);
  // Differs from the administration's 10, so bounds set anew by the repeated change to deferred
  // would be noticed.
  e.HighBound = Id(3);
  const NxDBIdxDescEntry before = e;
  EXPECT_EQ(e.ChangeState(&admin, 0x1234), ERR_NX_INDEX_UNKNOWN_STATE);
  EXPECT_TRUE(e.SameAs(before));
  EXPECT_EQ(e.ChangeState(&admin, NxDBIDXDESC_STATE_DEFERRED), 0);  // already there
  EXPECT_TRUE(e.SameAs(before));
  // Has no source of build ids. Pausing needs them, so the change must fail before the state or a
  // bound is written.
  NxLocalAdmin unwired;
  e.state = NxDBIDXDESC_STATE_ACTIVE;
  const NxDBIdxDescEntry ok = e;
  EXPECT_EQ(e.ChangeState(&unwired, NxDBIDXDESC_STATE_PAUSED), ERR_NX_NOT_OPENED);
  EXPECT_TRUE(e.SameAs(ok));
}

TEST_F(DBIdxDescTest, RecordGoldenBytes) {
  IdxAdmin admin;
  NxDBIdxDescList list(4);
  FillGolden(list);
  MemFile file;
  ASSERT_EQ(list.StoreToMemFile(&admin, file, 0), 0);
  // The content ends at byte 298, and the record is filled up to 512.
  ASSERT_EQ(file.SizeGet(), 512);
  // Entries: 64 + 11 + 6 + 2 + 28 ("Alpha", two pairs), 64 + 10 + 9 + 2
  // ("Beta", "Svc"), 64 + 6 + 6 + 2 (the extent).
  const int end = 16 + 8 + 111 + 85 + 78;
  // The position marks the end of the content, not the end of the filled record.
  EXPECT_EQ(file.Position(), static_cast<u32>(end));
  // List version 1 and entry count 3, each in four bytes with the lowest first.
  EXPECT_EQ(Bytes(file, 16, 24), (std::vector<u8>{1, 0, 0, 0, 3, 0, 0, 0}));
  // The fixed part is 64 bytes. Each string starts with a two-byte length that does not count
  // itself: "Alpha" has 9, for code set, language, five letters, the zero and the closing 0xFF.
  // The bytes stop after the first parameter pair; the second is covered by the sizes.
  const std::vector<u8> first = {
      0x05, 0x00,                                                  // class 5
      0x01, 0x00, 0x00, 0x00,                                      // kind unique
      0x00, 0x00, 0x00, 0x00,                                      // state ok
      0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,  // LowBound
      0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00,  // HighBound
      0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,  // UpperLowBound
      0x09, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF,  // UpperHighBound
      0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved: id
      0x02, 0x00, 0x34, 0x12,                                      //   part, class
      0x09, 0x00, 0x00, 0x00, 'A', 'l', 'p', 'h', 'a', 0x00, 0xFF,  // index name
      0x04, 0x00, 0x00, 0x00, 0x00, 0xFF,                          // no service
      0x02, 0x00,                                                  // two parameters
      0x05, 0x00, 0x00, 0x00, 'a', 0x00, 0xFF, 0x05, 0x00, 0x00, 0x00, '1', 0x00, 0xFF,
  };
  EXPECT_EQ(Bytes(file, 24, 24 + static_cast<int>(first.size())), first);
  // The second entry's name keeps its code set and language on disk.
  EXPECT_EQ(Bytes(file, 24 + 111 + 64, 24 + 111 + 68), (std::vector<u8>{8, 0, 1, 7}));
  const std::vector<u8> tail = Bytes(file, end, 512);
  EXPECT_EQ(tail, std::vector<u8>(tail.size(), 0));

  NxDBIdxDescList loaded(4);
  ASSERT_EQ(loaded.LoadFromMemFile(&admin, file, 0, 0), 0);
  ASSERT_EQ(loaded.GetCount(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    // SameAs holds although loading drops Beta's code set and language, so it does not compare
    // these two.
    EXPECT_TRUE(loaded.Element(i)->SameAs(*list.Element(i))) << i;
    EXPECT_EQ(loaded.Element(i)->indexName.GetCodeSet(), NxCODESET_NONE) << i;
    EXPECT_EQ(loaded.Element(i)->indexName.GetLanguage(), 0) << i;
  }

  // Transfer mode: at the position, no minimum, the same list bytes.
  MemFile transfer;
  // An odd start shows that the list is written at the current position and not at the payload
  // offset or at zero.
  ASSERT_EQ(transfer.SizeSet(5), 0);
  u32 window = 0;
  (void)transfer.Seek(5, NxMF_START, &window);
  ASSERT_EQ(transfer.Position(), 5u);
  ASSERT_EQ(list.StoreToMemFile(&admin, transfer, 1), 0);
  // The list itself is 282 bytes, so writing from 5 ends at 287.
  EXPECT_EQ(transfer.Position(), static_cast<u32>(5 + end - 16));
  EXPECT_EQ(Bytes(transfer, 5, 5 + end - 16), Bytes(file, 16, end));
  // The room reserved ahead of the entries does not stay behind them: it
  // would go out with the list, unwritten.
  EXPECT_EQ(transfer.SizeGet(), 5 + end - 16);
  MemFile plain;
  // Without an administration there is neither a payload offset nor filling, even though transfer
  // mode is off.
  ASSERT_EQ(list.StoreToMemFile(nullptr, plain, 0), 0);
  EXPECT_EQ(plain.SizeGet(), end - 16);
  EXPECT_EQ(Bytes(plain, 0, end - 16), Bytes(file, 16, end));
  (void)transfer.Seek(5, NxMF_START, &window);
  NxDBIdxDescList moved(4);
  ASSERT_EQ(moved.LoadFromMemFile(&admin, transfer, 1, 0), 0);
  EXPECT_EQ(moved.GetCount(), 3u);
}

TEST_F(DBIdxDescTest, EmptyListIsTheHeader) {
  IdxAdmin admin;
  NxDBIdxDescList list(1);
  MemFile record;
  ASSERT_EQ(list.StoreToMemFile(&admin, record, 0), 0);
  EXPECT_EQ(record.SizeGet(), 512);
  // The payload offset of 16 and the header of 8; what follows up to 512 must be zero.
  EXPECT_EQ(record.Position(), 24u);
  EXPECT_EQ(Bytes(record, 16, 24), (std::vector<u8>{1, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<u8> tail = Bytes(record, 24, 512);
  EXPECT_EQ(tail, std::vector<u8>(tail.size(), 0));
  MemFile plain;
  ASSERT_EQ(list.StoreToMemFile(nullptr, plain, 0), 0);
  EXPECT_EQ(plain.Position(), 8u);
}

TEST_F(DBIdxDescTest, VersionsAndSaveability) {
  IdxAdmin admin;
  // Puts the header at byte 0, so the eight bytes written by hand are all the load needs to judge
  // the version.
  admin.SetInternalRecordPayloadOffset(0);
  for (u32 stored : {0u, 2u}) {
    NxDBIdxDescList list(2);
    ASSERT_EQ(list.Append(Entry(1, "keep"), nullptr), 0);
    MemFile f;
    const u8 bytes[8] = {static_cast<u8>(stored), 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(f.Put(bytes, 0, 8), 8);
    EXPECT_EQ(list.LoadFromMemFile(&admin, f, 0, 0),
              stored == 0 ? ERR_NX_DATABASE_VERSION : ERR_NX_DATABASE_NEWER_VERSION);
    // The entries survive a refused version, but the list takes over the version number it read. A
    // damaged record, tested further down, leaves that number alone too.
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetVersion(), stored);
  }

  IdxBase base;
  IdxAdmin old(&base);
  old.SetDBVersion(2323, 0);
  EXPECT_EQ(NxDBIdxDescList::CheckSaveable(&old), ERR_NX_DATABASE_VERSION);
  NxDBIdxDescList list(2);
  ASSERT_EQ(list.Append(Entry(1, "x"), nullptr), 0);
  MemFile untouched;
  EXPECT_EQ(list.StoreToMemFile(&old, untouched, 0), ERR_NX_DATABASE_VERSION);
  // The version check comes before the first write, so a refused store leaves no partial record.
  EXPECT_EQ(untouched.SizeGet(), 0);
  // Converting the root block lifts the version demand for as long as the mode is set.
  base.SetRunningMode(NxRM_CONVERT_ROOTBLOCK);
  EXPECT_EQ(NxDBIdxDescList::CheckSaveable(&old), 0);
  old.SetDBVersion(2324, 0);
  base.ResetRunningMode(NxRM_CONVERT_ROOTBLOCK);
  EXPECT_EQ(NxDBIdxDescList::CheckSaveable(&old), 0);
}

// Two stored entries of one key, in the given states.
MemFile DuplicateRecord(u32 first, u32 second) {
  NxDBIdxDescList raw(2);
  // Insert takes a position and lets an equal key in, where Append would refuse it, so this is the
  // way to get a duplicate into a record.
  EXPECT_EQ(raw.Insert(0, Entry(4, "dup", first)), 0);
  EXPECT_EQ(raw.Insert(1, Entry(4, "dup", second)), 0);
  MemFile f;
  EXPECT_EQ(raw.StoreToMemFile(nullptr, f, 1), 0);
  return f;
}

TEST_F(DBIdxDescTest, DuplicatesOnLoad) {
  // Option 1 admits duplicates. Equal states are then taken as they are, while differing states
  // put the index on rebuild and log one warning.
  struct Case {
    u32 first, second, options;
    int result;
    u32 count, state;
    int logged;
  };
  const u32 ok = NxDBIDXDESC_STATE_ACTIVE, disabled = NxDBIDXDESC_STATE_DISABLED,
            deferred = NxDBIDXDESC_STATE_DEFERRED, rebuild = NxDBIDXDESC_STATE_REBUILD;
  const Case cases[] = {
      {ok, ok, 0, ERR_NXC_DUPLICATE, 1, ok, 0},
      {ok, ok, 1, 0, 2, ok, 0},
      {disabled, disabled, 1, 0, 2, disabled, 0},
      {ok, deferred, 1, 0, 2, rebuild, 1},
      {ok, disabled, 1, 0, 2, rebuild, 1},
  };
  const char* warning = "The index dup of classid 4 is set on rebuild, because of duplicate entry";
  for (const Case& c : cases) {
    NxLogCapture log;
    // The entry present beforehand shows whether a refused load has touched the list.
    NxDBIdxDescList list(2);
    ASSERT_EQ(list.Append(Entry(1, "pre"), nullptr), 0);
    const auto before = Snapshot(list);
    MemFile f = DuplicateRecord(c.first, c.second);
    EXPECT_EQ(list.LoadFromMemFile(nullptr, f, 1, c.options), c.result) << c.first << c.second;
    if (c.result != 0) {
      ExpectUnchanged(list, before);
    } else {
      ASSERT_EQ(list.GetCount(), c.count);
      EXPECT_EQ(list.Element(1)->state, c.state);
    }
    EXPECT_EQ(log.Count(warning), c.logged);
  }
}

TEST_F(DBIdxDescTest, DamagedRecordsLeaveTheListAsItWas) {
  NxDBIdxDescList good(4);
  FillGolden(good);
  MemFile record;
  ASSERT_EQ(good.StoreToMemFile(nullptr, record, 1), 0);
  const int length = static_cast<int>(record.Position());
  ASSERT_EQ(length, 8 + 111 + 85 + 78);
  // Offsets into the stored list: the first name is at 72, behind header and fixed part, and the
  // parameter count at 89, behind the name (11) and the empty service name (6).
  const int firstName = 8 + 64;
  const int firstParams = firstName + 11 + 6;

  struct Case {
    const char* what;
    int cut;         // the bytes kept, or 0 for all
    int patchAt;     // -1: none
    std::vector<u8> patch;
  };
  // Cuts and patches aim at one length check each. The patched count is 1000 entries where three
  // are stored, and the patched name length is 65520. With the last byte cut, two entries have
  // been read in full before the damage appears, so nothing may reach the list until the whole
  // record has been read.
  const Case cases[] = {
      {"header only in part", 6, -1, {}},
      {"no entry behind the header", 8, -1, {}},
      {"inside the fixed part", 8 + 40, -1, {}},
      {"inside the first name", firstName + 5, -1, {}},
      {"inside a parameter", firstParams + 4, -1, {}},
      {"the last entry cut (two already read)", length - 1, -1, {}},
      {"a name running past the end", 0, firstName, {0xF0, 0xFF}},
      {"a count beyond the bytes", 0, 4, {0xE8, 0x03, 0, 0}},
      {"a parameter count beyond the bytes", 0, firstParams, {0xFF, 0xFF}},
      {"a name length below its own head", 0, firstName, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    MemFile damaged;
    ASSERT_EQ(damaged.Put(record.GetPtr(0), 0, length), length);
    // Cut first and patch second; the patched cases keep the full length, so their patches do not
    // change the size.
    ASSERT_EQ(damaged.SizeSet(c.cut != 0 ? c.cut : length), 0);
    if (c.patchAt >= 0) {
      ASSERT_EQ(damaged.Put(c.patch.data(), c.patchAt, static_cast<int>(c.patch.size())),
                static_cast<int>(c.patch.size()));
    }
    NxDBIdxDescList list(2);
    ASSERT_EQ(list.Append(Entry(1, "pre", NxDBIDXDESC_STATE_PAUSED), nullptr), 0);
    const auto before = Snapshot(list);
    EXPECT_EQ(list.LoadFromMemFile(nullptr, damaged, 0, 1), ERR_NX_BUFFER_CORRUPTED) << c.what;
    ExpectUnchanged(list, before);
    // Still the list's own version, so the header's value is not left behind by a failed load
    // either.
    EXPECT_EQ(list.GetVersion(), 1u) << c.what;
  }
}

NxRef RefOf(u32 l) {
  NxRef r;
  r = Id(l);
  return r;
}

TEST_F(DBIdxDescTest, MayModifyByStateModeRangeAndDeletion) {
  // A descriptor with ranges [100, 200) and (5000, 6000]; 150 is in range,
  // 300 is not.
  enum Mode { kOther = 0, kOnline = 1, kUpdate = 2, kBoth = 3 };
  struct Row {
    // One row gives the answers for a state in all modes. Deferred, for instance, has {0, 1} in
    // the first mode: 150 lies in a pending range and is refused, 300 lies outside and is allowed.
    // Paused has the reverse.
    u32 state;
    // The answer per mode for (in range, out of range), insertion; -1: the
    // for-deletion flag.
    int answer[4][2];
    int error;
  };
  const Row rows[] = {
      {NxDBIDXDESC_STATE_ACTIVE, {{1, 1}, {0, 0}, {-1, -1}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_UPDATE, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_BUILD, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0},
      {NxDBIDXDESC_STATE_DEFERRED, {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_CONSTRUCTING, {{0, 1}, {1, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_PAUSED, {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_DEFECT, {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_UPDATING, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}, 0},
      {NxDBIDXDESC_STATE_DISABLED, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_DESTRUCT, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {NxDBIDXDESC_STATE_REBUILD, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {0x1234, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, ERR_NX_INDEX_INCOMPLETE},
  };
  // The index is the mode number, so the order has to follow the columns of the rows.
  const u32 modeBits[4] = {0, NxAM_UPD_INDEX_ONLINE, NxAM_UPD_INDEX,
                           NxAM_UPD_INDEX_ONLINE | NxAM_UPD_INDEX};
  nxtest::FakeResource resource;
  for (const Row& row : rows) {
    NxDBIdxDescEntry d = Entry(1, "i", row.state);
    d.LowBound = Id(100);
    d.HighBound = Id(200);
    d.UpperLowBound = Id(5000);
    d.UpperHighBound = Id(6000);
    NxBkIdxSpecEntry entry(&d);
    for (int m = 0; m < 4; ++m) {
      // The resource is shared by all rows, so marks from the previous mode have to be removed
      // first.
      resource.ClearMarks(0xFFFFFFFFu);
      resource.SetMarks(modeBits[m]);
      // A column index, not a flag: 0 is the id in range (150) and 1 the id out of range (300).
      for (int in = 0; in < 2; ++in) {
        for (bool deletion : {false, true}) {
          const int a = row.answer[m][in];
          // With -1 the answer follows the flag: an active index under the update mark accepts the
          // deletion and refuses the insertion.
          const bool expected = a == -1 ? deletion : a == 1;
          // Preset to a value no row expects, so a call that leaves the error unset fails the
          // check even where 0 is expected.
          int error = 99;
          EXPECT_EQ(entry.MayModify(&resource, RefOf(in == 0 ? 150 : 300), error, deletion),
                    expected)
              << std::hex << row.state << " mode " << m << " in " << in << " del " << deletion;
          EXPECT_EQ(error, row.error);
        }
      }
    }
  }
}

TEST_F(DBIdxDescTest, RangeEdgesAndTheBuildAfterDeferral) {
  IdxAdmin admin;
  admin.next = Id(1000);
  admin.lastFetchable = Id(5000);
  NxDBIdxDescEntry d = Entry(1, "i");
  ASSERT_EQ(d.ChangeState(&admin, NxDBIDXDESC_STATE_DEFERRED), 0);
  NxBkIdxSpecEntry entry(&d);
  nxtest::FakeResource ordinary;
  int error = 0;
  // Below N the builder indexes the object; from N to F the transactions
  // maintain it; the upper range is the builder's again.
  EXPECT_FALSE(entry.MayModify(&ordinary, RefOf(999), error, false));
  // The inner ends do not belong to the ranges: 999 is pending and 1000 is not, 5000 is not and
  // 5001 is.
  EXPECT_TRUE(entry.MayModify(&ordinary, RefOf(1000), error, false));
  EXPECT_TRUE(entry.MayModify(&ordinary, RefOf(3000), error, false));
  EXPECT_TRUE(entry.MayModify(&ordinary, RefOf(5000), error, false));
  EXPECT_FALSE(entry.MayModify(&ordinary, RefOf(5001), error, false));
  // A null high bound puts every id in range.
  d.HighBound.SetNull();
  EXPECT_TRUE(entry.InRange(Id(1)));
  EXPECT_FALSE(entry.MayRead(&ordinary, error));
  // Reading is refused while the index is deferred, and the reason is given in the error.
  EXPECT_EQ(error, ERR_NX_INDEX_INCOMPLETE);
  d.state = NxDBIDXDESC_STATE_ACTIVE;
  EXPECT_TRUE(entry.MayRead(&ordinary, RefOf(1), error));
  // The successful call resets the error left by the refused one.
  EXPECT_EQ(error, 0);
}

TEST_F(DBIdxDescTest, BucketEntriesAndTheirList) {
  NxDBIdxDescEntry shared = Entry(3, "name");
  NxBkIdxSpecList list(2);
  NxBkIdxSpecEntry a(&shared);
  // Set to something other than -1, so that the reset in the list's copy can be seen.
  a.logicalIndexId = 1;
  // With this flag the entry makes a descriptor of its own, while the entry above borrows the
  // shared one.
  NxBkIdxSpecEntry own(static_cast<u16>(NxBKIDXSPEC_OWNS_DESC));
  ASSERT_NE(own.descriptor, nullptr);
  own.descriptor->indexName = "private";
  ASSERT_EQ(list.Append(a), 0);
  ASSERT_EQ(list.Append(own), 0);
  // Copies reset the id and the spec; an owned descriptor is copied deeply.
  EXPECT_EQ(list.Element(0)->logicalIndexId, -1);
  // A borrowed descriptor stays the same pointer in the copy, so the shared one has to outlive the
  // list.
  EXPECT_EQ(list.Element(0)->descriptor, &shared);
  EXPECT_NE(list.Element(1)->descriptor, own.descriptor);
  EXPECT_EQ(list.Element(2), nullptr);

  list.Element(0)->logicalIndexId = 0;
  // Id and position differ on purpose: a search for 4 must answer position 1.
  list.Element(1)->logicalIndexId = 4;
  auto* spec = new NxIndexSpec(nullptr, 0);
  list.Element(1)->SetIndexSpec(spec);
  // The spec points back to its entry, here the one inside the list.
  EXPECT_EQ(spec->reserved, list.Element(1));
  u32 pos = 9;
  EXPECT_EQ(list.SearchSpec(NxString("private"), &pos), list.Element(1));
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(list.SearchSpec(NxString("none"), &pos), nullptr);
  // The cast selects the search by logical id.
  EXPECT_EQ(list.SearchSpec(static_cast<i16>(4), &pos), list.Element(1));
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(list.SearchSpec(static_cast<i16>(7), &pos), nullptr);
  // A failed search by id sets the position to 0, which is also a valid position, so the returned
  // pointer has to be checked.
  EXPECT_EQ(pos, 0u);
  list.Clear();  // deletes the spec too (ASan reports a leak otherwise)
  EXPECT_EQ(list.GetCount(), 0u);
}

}  // namespace
