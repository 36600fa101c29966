// The auto values list: order and look-up, building it from a dictionary,
// the creation stamps of a storage transaction, and the stored record
// (golden bytes, versions, the format check, damage).
#include "nxcore/inc/nxautovalues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock_source.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxclock.h"
#include "inc/tools/nxcontainer_codes.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

class AutoBase : public NxBase {
 public:
  NxTransactionResource* CurrentTransactionResource() const override { return nullptr; }
};

// An administration of a database that can hold the list, whose internal
// records carry their payload from byte 16 on.
class AutoAdmin : public NxLocalAdmin {
 public:
  explicit AutoAdmin(NxBase* base = nullptr) : NxLocalAdmin(base, 0) {
    SetDBVersion(2327, 0);
    SetInternalRecordPayloadOffset(16);
  }
};

NxTypeMgr* Types() { return nxtest::EnsureDefaultTypeMgr(); }

// A counter entry whose value (made by the type manager) holds `v`.
NxAutoValueEntry Counter(u16 cls, char type, u64 v) {
  NxAutoValueEntry e;
  e.classNumber = cls;
  e.typeId = static_cast<u8>(type);
  e.value = Types()->Create(type, 1);
  std::memcpy(e.value, &v, Types()->MemLenGet(type, 1));
  return e;
}

u64 ValueOf(const NxAutoValueEntry& e) {
  u64 v = 0;
  std::memcpy(&v, e.value, Types()->MemLenGet(static_cast<char>(e.typeId), 1));
  return v;
}

// What a test compares a list with: class, type and value of each entry.
struct Row {
  u16 cls;
  u8 type;
  u64 value;
  bool operator==(const Row& o) const { return cls == o.cls && type == o.type && value == o.value; }
};

std::vector<Row> Rows(NxAutoValues& list) {
  std::vector<Row> out;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    const NxAutoValueEntry* e = list.Element(i);
    out.push_back({e->classNumber, e->typeId, ValueOf(*e)});
  }
  return out;
}

std::vector<u8> Bytes(MemFile& f, int from, int to) {
  std::vector<u8> out(static_cast<size_t>(to - from));
  EXPECT_EQ(f.Get(out.data(), from, to - from), to - from);
  return out;
}

// A file holding exactly these bytes.
MemFile FileOf(const std::vector<u8>& bytes) {
  MemFile f;
  EXPECT_EQ(f.SizeSet(static_cast<int>(bytes.size())), 0);
  if (!bytes.empty()) {
    EXPECT_EQ(f.Put(bytes.data(), 0, static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  u32 window = 0;
  (void)f.Seek(0, NxMF_START, &window);
  return f;
}

// The two counters of the golden record: an i32 of class 5 and a u16 of
// class 0x0102.
void FillGolden(NxAutoValues& list) {
  ASSERT_EQ(list.Append(Counter(0x0102, NxU2B_T, 0xBEEF)), 0);
  ASSERT_EQ(list.Append(Counter(5, Nx4B_T, 0x11223344)), 0);
}

const std::vector<u8> kGoldenList = {
    0x01, 0x00, 0x00, 0x00,                    // version 1
    0x02, 0x00, 0x00, 0x00,                    // two entries
    0x05, 0x00, 0x02, 0x44, 0x33, 0x22, 0x11,  // class 5, i32 (7 bytes)
    0x02, 0x01, 0x05, 0xEF, 0xBE,              // class 0x0102, u16
};

class AutoValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)Types(); }
};

TEST_F(AutoValuesTest, ListKeepsClassOrderAndRefusesASecondEntryOfAClass) {
  NxAutoValues list(2);
  EXPECT_EQ(list.GetVersion(), 1u);
  ASSERT_EQ(list.Append(Counter(9, Nx4B_T, 1)), 0);
  ASSERT_EQ(list.Append(Counter(3, Nx4B_T, 2)), 0);
  ASSERT_EQ(list.Append(Counter(6, NxU2B_T, 3)), 0);
  NxAutoValueEntry twice = Counter(6, Nx4B_T, 4);
  EXPECT_EQ(list.Append(twice), ERR_NXC_DUPLICATE);
  // A refused entry's value stays the caller's.
  EXPECT_EQ(Types()->Delete(Nx4B_T, twice.value, 1), 0);
  EXPECT_EQ(Rows(list), (std::vector<Row>{{3, Nx4B_T, 2}, {6, NxU2B_T, 3}, {9, Nx4B_T, 1}}));

  unsigned int pos = 99;
  NxAutoValueEntry* found = nullptr;
  EXPECT_EQ(list.SearchDesc(6, pos, found), 0);
  EXPECT_EQ(pos, 1u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(ValueOf(*found), 3u);
  EXPECT_EQ(list.SearchDesc(7, pos, found), ERR_NXC_BAD_INDEX);
  EXPECT_EQ(pos, 2u) << "the insertion position";
  EXPECT_EQ(found, nullptr);

  EXPECT_EQ(list.Clear(Types()), 0);
  EXPECT_EQ(list.GetCount(), 0u);
}

// Building the list from a dictionary.

// A dictionary whose descriptions are found by position in the order
// they were added.
class PositionDict : public nxtest::LinkDict {
 public:
  using nxtest::LinkDict::Get;
  int Get(NxMetaTypeHandle*& handle, unsigned int index, unsigned short back) override {
    handle = nullptr;
    if (index >= positions.size() || back != 0) return endCode;
    handle = positions[index]->GetHandle();
    return 0;
  }
  NxMetaPersClass* AutoClass(const char* name, u16 number, u16 version = 0) {
    NxMetaPersClass* cls = Add(new NxMetaPersClass(), name, number, version);
    cls->SetClassAttr(NxCREATEABLE | NxAUTOVALUE_MEMBER);
    positions.push_back(cls);
    return cls;
  }
  std::vector<NxMetaType*> positions;
  int endCode = ERR_NX_RANGE;  // what the walk meets behind the last position
};

TEST_F(AutoValuesTest, TheFirstCounterOfEachAutoValueClassMakesItsEntry) {
  PositionDict dict;
  NxMetaPersClass* a = dict.AutoClass("A", 100);
  dict.Basic(a, "plain", Nx4B_T);
  dict.Basic(a, "first", Nx4B_T, NxINCREMENTONCREATE);
  dict.Basic(a, "second", NxU2B_T, NxINCREMENTONCREATE);
  // The next version of A follows; the class counts once.
  NxMetaPersClass* a1 = dict.AutoClass("A", 100, 1);
  dict.Basic(a1, "other", NxU4B_T, NxINCREMENTONCREATE);
  // A counter member in a class without the class flag is not looked at.
  NxMetaPersClass* b = dict.PersClass("B", 101);
  dict.Basic(b, "n", Nx4B_T, NxINCREMENTONCREATE);
  dict.positions.push_back(b);
  // A class with auto values but no counter: found, no entry.
  NxMetaPersClass* c = dict.AutoClass("C", 102);
  dict.Basic(c, "when", NxDATIME_T, NxTIMESTAMPONCREATE);

  NxAutoValues list(4);
  unsigned short found = 9;
  ASSERT_EQ(list.InitFromClassDict(&dict, Types(), found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Rows(list), (std::vector<Row>{{100, Nx4B_T, 0}}));

  // Built again (a schema update), a listed class keeps its counter.
  *static_cast<i32*>(list.Element(0)->value) = 41;
  ASSERT_EQ(list.InitFromClassDict(&dict, Types(), found), 0);
  EXPECT_EQ(Rows(list), (std::vector<Row>{{100, Nx4B_T, 41}}));
}

TEST_F(AutoValuesTest, ADictionaryWithoutAutoValuesOrThatFailsGivesNoEntries) {
  PositionDict plain;
  NxMetaPersClass* p = plain.PersClass("P", 100);
  plain.Basic(p, "n", Nx4B_T);
  plain.positions.push_back(p);
  NxAutoValues list(2);
  unsigned short found = 9;
  EXPECT_EQ(list.InitFromClassDict(&plain, Types(), found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(list.GetCount(), 0u);

  // A walk that ends in another error than the end of the table answers
  // that error.
  plain.endCode = ERR_NX_INTERNAL_ERROR;
  EXPECT_EQ(list.InitFromClassDict(&plain, Types(), found), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(list.GetCount(), 0u);
}

// Creation stamps.

// A clock that moves one second each time it is read, from 2024-03-05
// 14:07:09 UTC and 250 ns.
std::atomic<long> g_seconds{0};
void SteppingClock(timespec* now) {
  now->tv_sec = g_seconds.fetch_add(1);
  now->tv_nsec = 250;
}

class SteppingClockScope {
 public:
  SteppingClockScope() {
    g_seconds = 1709647629;
    previous_ = NxSetRealtimeClock(&SteppingClock);
  }
  ~SteppingClockScope() { NxSetRealtimeClock(previous_); }

 private:
  NxRealtimeClock previous_;
};

NxDateTimeN StoredStamp(const std::vector<u8>& field) {
  NxDateTimeN stamp;
  EXPECT_GT(Types()->Load(NxDATIME_N_T, &stamp, field.data(), NX_FORMAT_RECORD, 1), 0u);
  return stamp;
}

TEST_F(AutoValuesTest, OneStampPerStorageTransactionTheSameInstantInUTCAndLocalTime) {
  SteppingClockScope clock;
  NxAutoValues list(1);
  const u32 size = Types()->DiskLenGet(NxDATIME_N_T, nullptr, NX_FORMAT_RECORD, 1);
  std::vector<u8> utc(size), local(size), again(size);
  ASSERT_GT(list.SetTimestampNow(Types(), utc.data(), NxDATIME_N_T, 1), 0);
  ASSERT_GT(list.SetTimestampNow(Types(), local.data(), NxDATIME_N_T, 0), 0);
  ASSERT_GT(list.SetTimestampNow(Types(), again.data(), NxDATIME_N_T, 1), 0);

  const NxDateTimeN first = StoredStamp(utc);
  EXPECT_EQ(first.Year(), 2024);
  EXPECT_EQ(first.Month(), 3);
  EXPECT_EQ(first.Day(), 5);
  EXPECT_EQ(first.Hour(), 14);
  EXPECT_EQ(first.Minutes(), 7);
  EXPECT_EQ(first.Seconds(), 9);
  EXPECT_EQ(first.NanoSeconds(), 250);
  EXPECT_EQ(again, utc) << "every creation of the transaction gets the same stamp";
  // One reading of the clock for both: the local stamp is off by the zone
  // offset only, though the clock moved on since.
  const NxDateTimeN inLocal = StoredStamp(local);
  EXPECT_EQ(inLocal.GetTotalSeconds() - first.GetTotalSeconds(),
            static_cast<i64>(bksgettimezone()) * 60);
  EXPECT_EQ(inLocal.NanoSeconds(), 250);

  // The next storage transaction reads the clock again.
  list.ResetTimestamps();
  EXPECT_TRUE(list.GetUTCTimestamp().IsNullValue() != 0);
  ASSERT_GT(list.SetTimestampNow(Types(), again.data(), NxDATIME_N_T, 1), 0);
  EXPECT_TRUE(StoredStamp(again) > first);
  EXPECT_EQ(list.SetTimestampNow(Types(), nullptr, NxDATIME_N_T, 1), ERR_NX_ILLEGAL_PARAMETER);
}

// The stored record.

TEST_F(AutoValuesTest, RecordGoldenBytesAndTransferMode) {
  AutoAdmin admin;
  NxAutoValues list(2);
  FillGolden(list);
  MemFile record;
  ASSERT_EQ(list.StoreToMemFile(&admin, record, 0), 0);
  ASSERT_EQ(record.SizeGet(), 512);
  EXPECT_EQ(Bytes(record, 16, 16 + static_cast<int>(kGoldenList.size())), kGoldenList);
  EXPECT_EQ(Bytes(record, 36, 512), std::vector<u8>(512 - 36, 0)) << "zero tail";
  EXPECT_EQ(record.Position(), 36u) << "just behind the last entry";

  NxAutoValues back(2);
  ASSERT_EQ(back.LoadFromMemFile(&admin, record, 0), 0);
  EXPECT_EQ(Rows(back), Rows(list));
  EXPECT_EQ(back.GetVersion(), 1u);

  // Transfer mode writes at the file's position with no minimum.
  MemFile sent;
  ASSERT_EQ(sent.SizeSet(100), 0);
  u32 window = 0;
  (void)sent.Seek(100, NxMF_START, &window);
  ASSERT_EQ(list.StoreToMemFile(&admin, sent, 1), 0);
  EXPECT_EQ(Bytes(sent, 100, 120), kGoldenList);
  EXPECT_EQ(sent.Position(), 120u);
  EXPECT_EQ(sent.SizeGet(), 120) << "no reserved room behind the list";
  (void)sent.Seek(100, NxMF_START, &window);
  NxAutoValues received(2);
  ASSERT_EQ(received.LoadFromMemFile(nullptr, sent, 1), 0);
  EXPECT_EQ(Rows(received), Rows(list));
}

TEST_F(AutoValuesTest, AnEmptyListIsItsHeaderAndZerosToTheMinimum) {
  AutoAdmin admin;
  NxAutoValues list(1);
  MemFile record;
  ASSERT_EQ(record.SizeSet(512), 0);
  record.InitializeWith(0xAA, 0);
  ASSERT_EQ(list.StoreToMemFile(&admin, record, 0), 0);
  ASSERT_EQ(record.SizeGet(), 512);
  EXPECT_EQ(Bytes(record, 16, 24), (std::vector<u8>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(record, 24, 512), std::vector<u8>(512 - 24, 0));

  MemFile sent;
  ASSERT_EQ(list.StoreToMemFile(nullptr, sent, 0), 0);
  EXPECT_EQ(sent.SizeGet(), 8);
  EXPECT_EQ(Bytes(sent, 0, 8), (std::vector<u8>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(AutoValuesTest, StoredVersionsOtherThanOneAreRefusedAndAddNothing) {
  const struct {
    u8 version;
    int expected;
  } cases[] = {{0, ERR_NX_DATABASE_VERSION}, {2, ERR_NX_DATABASE_NEWER_VERSION}};
  for (const auto& c : cases) {
    std::vector<u8> bytes = kGoldenList;
    bytes[0] = c.version;
    MemFile f = FileOf(bytes);
    NxAutoValues list(2);
    EXPECT_EQ(list.LoadFromMemFile(nullptr, f, 0), c.expected) << int(c.version);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetVersion(), c.version);
  }
}

TEST_F(AutoValuesTest, OnlyAFormatThatKnowsAutoValuesStoresTheRecord) {
  AutoBase base;
  AutoAdmin admin(&base);
  const struct {
    u32 format;
    unsigned short runningMode;
    int expected;
  } cases[] = {
      {2326, 0, ERR_NX_DATABASE_VERSION},
      {2327, 0, 0},
      {2326, NxRM_CONVERT_ROOTBLOCK, 0},
  };
  NxAutoValues list(2);
  FillGolden(list);
  for (const auto& c : cases) {
    admin.SetDBVersion(c.format, 0);
    base.ResetRunningMode(0xFFFF);
    base.SetRunningMode(c.runningMode);
    EXPECT_EQ(list.CheckSaveable(&admin), c.expected) << c.format << " " << c.runningMode;
    MemFile record;
    EXPECT_EQ(list.StoreToMemFile(&admin, record, 0), c.expected);
    // A refused store writes nothing.
    EXPECT_EQ(record.SizeGet() == 0, c.expected != 0);
  }
  EXPECT_EQ(list.CheckSaveable(nullptr), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(AutoValuesTest, DamagedListsAreRefusedAndLeaveTheListAsItWas) {
  // The golden list with bytes replaced, or cut to a length.
  auto with = [](std::vector<std::pair<size_t, u8>> changes, size_t length = 20) {
    std::vector<u8> bytes(kGoldenList.begin(), kGoldenList.begin() + static_cast<long>(length));
    for (const auto& [at, value] : changes) bytes[at] = value;
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<u8> bytes;
    int expected;
  } cases[] = {
      {"an empty record", {}, ERR_NX_BUFFER_CORRUPTED},
      {"a cut header", with({}, 6), ERR_NX_BUFFER_CORRUPTED},
      {"a count beyond the bytes", with({}, 8), ERR_NX_BUFFER_CORRUPTED},
      {"a large count", with({{7, 0x40}}), ERR_NX_BUFFER_CORRUPTED},
      {"a cut entry head after one was read", with({}, 16), ERR_NX_BUFFER_CORRUPTED},
      {"a cut value", with({{4, 1}}, 13), ERR_NX_BUFFER_CORRUPTED},
      {"the last value cut after one was read", with({}, 18), ERR_NX_BUFFER_CORRUPTED},
      {"an unknown type id", with({{10, 60}}), ERR_NX_BUFFER_CORRUPTED},
      {"a type id past the table", with({{10, 0xFF}}), ERR_NX_BUFFER_CORRUPTED},
      {"a type that is no counter", with({{10, NxSTRING_T}}), ERR_NX_BUFFER_CORRUPTED},
      {"a class stored twice", with({{15, 5}, {16, 0}}), ERR_NXC_DUPLICATE},
      {"a class that is listed", with({{15, 2}, {16, 0}}), ERR_NXC_DUPLICATE},
  };
  for (const auto& c : cases) {
    NxAutoValues list(2);
    ASSERT_EQ(list.Append(Counter(2, Nx4B_T, 77)), 0);
    const std::vector<Row> before = Rows(list);
    MemFile f = FileOf(c.bytes);
    EXPECT_EQ(list.LoadFromMemFile(nullptr, f, 0), c.expected) << c.what;
    EXPECT_EQ(Rows(list), before) << c.what;
    EXPECT_EQ(list.GetVersion(), 1u) << c.what;
  }
}

}  // namespace
