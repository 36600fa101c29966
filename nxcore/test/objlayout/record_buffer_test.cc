// Record buffers over a resource's shared records: class parts with their
// offset tables and nested parts, positioning and the damaged mark, the
// record check, registration and sharing between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/objlayout/fake_buffers.h"

namespace {

using nxtest::BufferResource;
using nxtest::MakeId;

std::vector<u8> Bytes(NxPersClassBuffer& rec) {
  const u8* p = rec.GetBIData()->GetPtr(rec.GetBufInfo()->GetPrefixSize());
  return std::vector<u8>(p, p + rec.GetBufInfo()->GetDataLen());
}

u32 U32At(const std::vector<u8>& bytes, size_t at) {
  u32 v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class RecordBuffers : public ::testing::Test {
 protected:
  u32 StoredLength(NxString& s) {
    return DefaultTypeMgr(nullptr)->DiskLenGet(NxSTRING_T, &s, NX_FORMAT_RECORD, 1);
  }

  // An object of a class with the fixed members i32 and u16 (F = 6) and
  // the variable members text and an embedded part (V = 2), which has one
  // fixed i32 and no variable member. Answers the record's data length.
  u32 WriteSample(NxPersClassBuffer& rec) {
    NxRecordHeader header;
    header.lval = id_.L;
    header.classNumber = 120;
    EXPECT_EQ(rec.WriteHeader(header), 12);
    i32 a = 0x11223344;
    u16 b = 0x5566;
    i32 inner = -5;
    {
      NxClassBuffer part(&rec, 2, 6, 0);
      EXPECT_EQ(part.WriteMemberStart(12), 0);
      EXPECT_EQ(part.Put(&a, Nx4B_T, 1), 4);
      EXPECT_EQ(part.WriteMemberStart(16), 0);
      EXPECT_EQ(part.Put(&b, NxU2B_T, 1), 2);
      EXPECT_EQ(part.WriteMemberStart(0), 0);
      EXPECT_EQ(part.Put(&text_, NxSTRING_T, 1), static_cast<int>(StoredLength(text_)));
      EXPECT_EQ(part.WriteMemberStart(4), 0);
      {
        NxClassBuffer nested(&part, 0, 4, 0);
        EXPECT_EQ(nested.WriteMemberStart(4), 0);
        EXPECT_EQ(nested.Put(&inner, Nx4B_T, 1), 4);
        EXPECT_EQ(nested.SaveEnd(), 0);
      }
      EXPECT_EQ(part.SaveEnd(), 0);
      EXPECT_EQ(part.IsVarSize(), 1);
    }
    return rec.GetBufInfo()->GetDataLen();
  }

  // Values go through the process's default type manager.
  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  BufferResource resource_{&tm_};
  NxObjId id_ = MakeId(42);
  NxString text_{"abc"};
};

TEST_F(RecordBuffers, ClassPartsHoldTheirOffsetTableAndNest) {
  u16 found = 7;
  NxPersClassBuffer rec(&resource_, id_, 2, 6, found, NxDEEP);
  ASSERT_NE(rec.GetBufInfo(), nullptr);
  EXPECT_EQ(found, 0);
  const u32 len = WriteSample(rec);
  const u32 textLen = StoredLength(text_);
  // Table: text at 18 (after 12 table bytes and 6 fixed), the nested part
  // after the text, the end after the nested part's 8 bytes.
  const std::vector<u8> bytes = Bytes(rec);
  EXPECT_EQ(len, 12 + 18 + textLen + 8);
  EXPECT_EQ(U32At(bytes, 12), 18u);
  EXPECT_EQ(U32At(bytes, 16), 18u + textLen);
  EXPECT_EQ(U32At(bytes, 20), 18u + textLen + 8);
  EXPECT_EQ(U32At(bytes, 24), 0x11223344u);  // fixed members right after the table
  // The nested part (V = 0): a 4-byte table holding its end, its fixed
  // member from 4.
  const size_t nested = 12 + 18 + textLen;
  EXPECT_EQ(U32At(bytes, nested), 8u);
  EXPECT_EQ(static_cast<i32>(U32At(bytes, nested + 4)), -5);
  EXPECT_EQ(rec.GetPos(), len);  // the view left the record at the part's end

  // Reading back: each member is reached through the table, and after the
  // nested part the outer view stands at its end whatever was read of it.
  rec.ResetPosition();
  NxClassBuffer part(&rec, 2, 6, 0);
  NxString back;
  ASSERT_EQ(part.ReadMemberStart(0), 0);
  EXPECT_EQ(part.GetMemberMode(), NxCB_MODE_READ);
  EXPECT_EQ(part.Get(&back, NxSTRING_T, 1), static_cast<int>(textLen));
  EXPECT_TRUE(back == text_);
  ASSERT_EQ(part.ReadMemberStart(4), 0);
  {
    NxClassBuffer inner(&part, 0, 4, 0);
    EXPECT_EQ(inner.ReadMemberStart(0), 0);  // the end slot
  }
  EXPECT_EQ(part.GetPos(), 18 + textLen + 8);
  EXPECT_EQ(rec.GetPos(), len);
  u16 b = 0;
  ASSERT_EQ(part.ReadMemberStart(16), 0);
  EXPECT_EQ(part.GetMemberMode(), NxCB_MODE_NONE);  // a fixed member is just reached
  EXPECT_EQ(part.Get(&b, NxU2B_T, 1), 2);
  EXPECT_EQ(b, 0x5566);
}

TEST_F(RecordBuffers, APositionBeyondTheKnownLengthDamagesTheSharedRecord) {
  u16 found = 0;
  NxPersClassBuffer rec(&resource_, id_, 2, 6, found, NxDEEP);
  const u32 len = WriteSample(rec);
  NxPersClassBuffer copy(rec);
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 2);
  ASSERT_EQ(rec.GetKnownDataLen(), len);
  EXPECT_EQ(rec.SetPos(len), 0);
  EXPECT_FALSE(rec.GetBufInfo()->IsDamaged());
  EXPECT_EQ(rec.SetPos(len + 1), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(rec.GetPos(), len + 1);  // the position stays set
  EXPECT_TRUE((rec.GetBufInfo()->GetFlags() & NxBI_DAMAGED) != 0);

  // Every buffer on the record now reads nothing and grows nothing, at
  // positions that held values.
  ASSERT_EQ(copy.SetPos(12), 0);
  NxClassBuffer view(&copy, 2, 6, 1);
  NxBuffer* readers[] = {&rec, &copy, &view};
  for (NxBuffer* b : readers) {
    EXPECT_EQ(b->SetPos(b == &rec ? 12 : 0), 0);
    i32 v = 0;
    void* ptr = &v;
    EXPECT_EQ(b->Get(&v, Nx4B_T, 1), 0);
    EXPECT_EQ(b->GetPtr(Nx4B_T, 1, ptr), 0);
    EXPECT_EQ(ptr, nullptr);
  }
  // A class view's member starts and its end come from the damaged record
  // too: refused, not read from the table bytes.
  EXPECT_EQ(view.ReadMemberStart(0), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(view.Pos2End(), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(rec.Resize(len + 100), 0);
  EXPECT_EQ(rec.GetBufInfo()->GetDataLen(), len);
}

TEST_F(RecordBuffers, AnOffsetWordCutByTheRecordsEndIsRefused) {
  // A record that ends two bytes into its class part's only table word
  // (its end): the word is not read past the record's data, directly over
  // the record or through a nested part.
  u16 found = 0;
  NxPersClassBuffer rec(&resource_, id_, 0, 0, found, NxDEEP);
  NxRecordHeader header;
  header.lval = id_.L;
  ASSERT_EQ(rec.WriteHeader(header), 12);
  ASSERT_EQ(rec.SetPos(12), 0);
  ASSERT_EQ(rec.AddBlanks(2), 2);
  ASSERT_EQ(rec.GetBufInfo()->GetDataLen(), 14u);
  rec.ResetPosition();
  NxClassBuffer part(&rec, 0, 6, 1);
  EXPECT_EQ(part.ReadMemberStart(0), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(part.GetMemberMode(), NxCB_MODE_NONE);
  EXPECT_EQ(part.Pos2End(), ERR_NX_BUFFER_CORRUPTED);
  rec.ResetPosition();
  NxClassBuffer outer(&rec, 0, 0, 1);
  NxClassBuffer nested(&outer, 0, 0, 1);
  EXPECT_EQ(nested.ReadMemberStart(0), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_FALSE(rec.GetBufInfo()->IsDamaged());  // nothing was positioned past the data
}

// What a member's read leaves behind: its answer, the value, the positions
// of the part and the record, the member offset and mode, the damage mark.
struct MemberRead {
  int rc = 0;
  std::string value;
  u32 partPos = 0;
  u32 recordPos = 0;
  u32 memberOffset = 0;
  u8 mode = 0;
  bool damaged = false;
  bool operator==(const MemberRead&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MemberRead& r) {
  return out << "rc " << r.rc << " value '" << r.value << "' part " << r.partPos << " record "
             << r.recordPos << " offset " << r.memberOffset << " mode " << int(r.mode)
             << (r.damaged ? " damaged" : "");
}

TEST_F(RecordBuffers, AMemberValueReadsAsItsStartAndGetDo) {
  // ReadMemberValue over a record's own buffer takes the steps of
  // ReadMemberStart and Get itself: every answer, value, position and
  // mark must be theirs, on a sound record, a record cut short, an offset
  // word pointing past the record, and in a part nested in another.
  enum Spoil { kNone, kCut, kWildOffset };
  struct Case {
    const char* what;
    unsigned slot;  // in the part, which starts after the 12 header bytes
    char type;
    Spoil spoil;
    u32 keep;  // the record's data length kept for kCut, header included
    bool nested;
    int answer;
  };
  const u32 text = StoredLength(text_);
  const u32 full = 12 + 18 + text + 8;
  constexpr int kBad = ERR_NX_BUFFER_CORRUPTED;
  const Case cases[] = {
      {"a fixed number", 12, Nx4B_T, kNone, 0, false, 0},
      {"a fixed short", 16, NxU2B_T, kNone, 0, false, 0},
      {"a text through its table word", 0, NxSTRING_T, kNone, 0, false, 0},
      {"a slot past the record", full - 12 + 1, Nx4B_T, kNone, 0, false, kBad},
      {"a number read past the record's end", full - 12 - 2, Nx4B_T, kNone, 0, false, kBad},
      {"a fixed number cut in half", 12, Nx4B_T, kCut, 12 + 12 + 2, false, kBad},
      {"a table word cut short", 0, NxSTRING_T, kCut, 12 + 2, false, kBad},
      {"a text cut inside", 0, NxSTRING_T, kCut, 12 + 18 + 3, false, kBad},
      {"a table word pointing past the record", 0, NxSTRING_T, kWildOffset, 0, false, kBad},
      {"a nested part's fixed number", 4, Nx4B_T, kNone, 0, true, 0},
      {"a nested part's number cut", 4, Nx4B_T, kCut, full - 2, true, kBad},
  };
  u32 next = 100;
  for (const Case& c : cases) {
    auto read = [&](bool direct) {
      u16 found = 0;
      NxObjId id = MakeId(next++);
      NxPersClassBuffer rec(&resource_, id, 2, 6, found, NxDEEP);
      EXPECT_EQ(WriteSample(rec), full);
      const u16 prefix = rec.GetBufInfo()->GetPrefixSize();
      if (c.spoil == kCut) rec.SetDataLen(prefix + c.keep);
      if (c.spoil == kWildOffset) {
        const u32 wild = full + 40;
        std::memcpy(rec.GetBIData()->GetPtr(prefix + 12), &wild, 4);
      }
      rec.ResetPosition();
      NxClassBuffer outer(&rec, 2, 6, 1);
      std::optional<NxClassBuffer> inner;
      NxClassBuffer* part = &outer;
      if (c.nested) {
        EXPECT_EQ(outer.ReadMemberStart(4), 0);
        inner.emplace(&outer, 0, 4, 1);
        part = &*inner;
      }
      i32 number = 0;
      u16 small = 0;
      NxString str;
      void* value = c.type == NxSTRING_T ? static_cast<void*>(&str)
                    : c.type == Nx4B_T   ? static_cast<void*>(&number)
                                         : static_cast<void*>(&small);
      MemberRead r;
      if (direct) {
        r.rc = part->ReadMemberValue(c.slot, value, c.type, 1);
      } else {
        r.rc = part->ReadMemberStart(c.slot);
        if (r.rc == 0) r.rc = part->Get(value, c.type, 1) > 0 ? 0 : ERR_NX_BUFFER_CORRUPTED;
      }
      r.value = c.type == NxSTRING_T ? std::string(str.StrGet() != nullptr ? str.StrGet() : "")
                : c.type == Nx4B_T   ? std::to_string(number)
                                     : std::to_string(small);
      r.partPos = part->GetPos();
      r.recordPos = rec.GetPos();
      r.memberOffset = part->GetCurrentMemberOffset();
      r.mode = part->GetMemberMode();
      r.damaged = rec.GetBufInfo()->IsDamaged();
      return r;
    };
    const MemberRead general = read(false);
    const MemberRead direct = read(true);
    EXPECT_EQ(direct, general) << c.what;
    EXPECT_EQ(direct.rc, c.answer) << c.what;
  }
}

TEST_F(RecordBuffers, RecordCheckRefusesOffsetsOutsideTheRecordAndChangesNothing) {
  struct Case {
    const char* what;
    unsigned variables;
    unsigned fixed;
    size_t slot;  // table entry to damage, relative to the record's start
    u32 value;    // 0: keep the record
    int expected;
  } cases[] = {
      {"intact", 2, 6, 0, 0, 0},
      {"end slot past the known length", 2, 6, 20, 5000, ERR_NX_BUFFER_CORRUPTED},
      {"end slot just past the data", 2, 6, 20, 0xFFFFFFFFu, ERR_NX_BUFFER_CORRUPTED},
      {"a value start past the end", 2, 6, 12, 4000, ERR_NX_BUFFER_CORRUPTED},
      {"the second value start past the end", 2, 6, 16, 70000, ERR_NX_BUFFER_CORRUPTED},
      {"no variable members, bad end slot", 0, 4, 12, 500, ERR_NX_BUFFER_CORRUPTED},
      {"a table longer than the record", 40, 0, 0, 0, ERR_NX_BUFFER_CORRUPTED},
  };
  for (const Case& c : cases) {
    NxObjId id = MakeId(1000 + static_cast<u32>(&c - cases));
    u16 found = 0;
    NxPersClassBuffer rec(&resource_, id, 2, 6, found, NxDEEP);
    const u32 len = WriteSample(rec);
    if (c.value == 0xFFFFFFFFu) {
      const u32 past = len - 12 + 1;
      std::memcpy(rec.GetBIData()->GetPtr(static_cast<int>(c.slot)), &past, 4);
    } else if (c.value != 0) {
      std::memcpy(rec.GetBIData()->GetPtr(static_cast<int>(c.slot)), &c.value, 4);
    }
    const std::vector<u8> before = Bytes(rec);
    EXPECT_EQ(rec.CheckVarTab(c.variables, c.fixed), c.expected) << c.what;
    EXPECT_EQ(Bytes(rec), before) << c.what;
    EXPECT_EQ(rec.GetBufInfo()->GetDataLen(), len) << c.what;
    EXPECT_FALSE(rec.GetBufInfo()->IsDamaged()) << c.what;
  }
}

TEST_F(RecordBuffers, RegistrationSizesNewRecordsAndKeepsTheOneItHolds) {
  u16 found = 9;
  NxPersClassBuffer rec(&resource_, id_, 3, 20, found, NxDEEP);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(rec.GetKnownDataLen(), 12u + 20u + 16u);
  EXPECT_EQ(rec.GetPos(), 12u);
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 1);
  (void)WriteSample(rec);
  rec.GetBufInfo()->ClrWaitForOtherThreads(nullptr);  // filled

  // The same id and level again: kept, found untouched, no registration.
  const int before = resource_.collection().registrations;
  u16 registered = 0;
  found = 77;
  EXPECT_EQ(rec.Register(registered, id_, found, -1, NxBC_MODE_READ), 0);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(found, 77);
  EXPECT_EQ(resource_.collection().registrations, before);

  // Another buffer registers the filled record: found, known length = data.
  NxPersClassBuffer reader(&resource_, NxDEEP);
  EXPECT_EQ(reader.Register(registered, id_, found, 0, NxBC_MODE_READ), 0);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(reader.GetBufInfo(), rec.GetBufInfo());
  EXPECT_EQ(reader.GetKnownDataLen(), rec.GetBufInfo()->GetDataLen());
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 2);

  // An empty record: positioned at 0 with nothing known.
  NxObjId other = MakeId(43);
  EXPECT_EQ(reader.Register(registered, other, found, -1, NxBC_MODE_READ), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(reader.GetPos(), 0u);
  EXPECT_EQ(reader.GetKnownDataLen(), 0u);
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 1);  // the old record went back
  reader.Init();
  EXPECT_EQ(resource_.collection().Find(other, 0), nullptr);

  // A deleted record: refused, and the registering constructor says so.
  rec.GetBufInfo()->SetFlags(NxBI_DELETED);
  EXPECT_EQ(reader.Register(registered, id_, found, -1, NxBC_MODE_READ), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(reader.GetBufInfo(), nullptr);
  EXPECT_EQ(reader.Register(registered, id_, found, -1, NxBC_MODE_DELETE), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(reader.GetBufInfo(), nullptr);
  u16 ok = 1;
  NxPersClassBuffer refused(ok, &resource_, id_, found, NxBC_MODE_DELETE, NxDEEP);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(refused.GetBufInfo(), nullptr);
  EXPECT_EQ(rec.GetBufInfo()->GetLinkCount(), 1);  // every refused link went back
}

TEST_F(RecordBuffers, RegistrationAtALevelUsesTheResourcesNesting) {
  resource_.SetLevel(2);
  EXPECT_EQ(resource_.BufferLevel(-1), 2);
  EXPECT_EQ(resource_.BufferLevel(-2), 1);
  EXPECT_EQ(resource_.BufferLevel(5), 5);
  u16 found = 0;
  NxPersClassBuffer rec(&resource_, id_, 0, 4, found, NxDEEP);
  EXPECT_EQ(rec.GetBufInfo()->GetTransactionLevel(), 2);
  u16 registered = 0;
  // Level 1 of the same object is another record.
  EXPECT_EQ(rec.Register(registered, id_, found, -2, NxBC_MODE_READ), 0);
  EXPECT_EQ(rec.GetBufInfo()->GetTransactionLevel(), 1);
  EXPECT_EQ(resource_.collection().Find(id_, 2), nullptr);
  resource_.SetLevel(0);
  EXPECT_EQ(resource_.BufferLevel(-2), -2);
}

TEST_F(RecordBuffers, ValuesRoundTripAndReadsStopAtTheData) {
  u16 found = 0;
  NxPersClassBuffer rec(&resource_, id_, 0, 0, found, NxDEEP);
  NxString s("stored form");
  i16 small = -300;
  ASSERT_GT(rec.Put(&s, NxSTRING_T, 1), 0);
  ASSERT_EQ(rec.Put(&small, Nx2B_T, 1), 2);
  EXPECT_EQ(rec.AddBlanks(3), 3);
  const u32 end = rec.GetPos();
  EXPECT_EQ(rec.GetKnownDataLen(), end);
  rec.ResetPosition();
  NxString back;
  i16 smallBack = 0;
  EXPECT_GT(rec.Get(&back, NxSTRING_T, 1), 0);
  EXPECT_EQ(rec.Get(&smallBack, Nx2B_T, 1), 2);
  EXPECT_TRUE(back == s);
  EXPECT_EQ(smallBack, -300);
  ASSERT_EQ(rec.SetPos(end - 1), 0);
  EXPECT_EQ(rec.Get(&smallBack, Nx2B_T, 1), 0);  // one byte left
  EXPECT_EQ(rec.GetPos(), end - 1);
}

TEST_F(RecordBuffers, EightThreadsRegisteringOneEmptyRecordSeeItFilledOnce) {
  NxBusyWaitCS::SleepFunction saved =
      NxBusyWaitCS::SetSleepFunction([](int) { NxThreadSwitch(); });
  NxThreadMgr* savedManager = globalThreadMgr;
  globalThreadMgr = &tm_;
  constexpr int kThreads = 8;
  std::atomic<int> fillers{0};
  std::atomic<int> complete{0};
  std::atomic<int> registered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      u16 ok = 0;
      u16 found = 0;
      NxPersClassBuffer rec(ok, &resource_, id_, found, NxBC_MODE_READ, NxDEEP);
      ++registered;
      if (ok != 1) return;
      if (found == 0) {
        ++fillers;
        NxRecordHeader header;
        header.lval = id_.L;
        header.classNumber = 321;
        (void)rec.WriteHeader(header);
        i32 payload[16];
        for (int i = 0; i < 16; ++i) payload[i] = i * 7;
        (void)rec.Put(payload, Nx4B_T, 16);
        rec.GetBufInfo()->ClrWaitForOtherThreads(nullptr);
        ++complete;
        // The record stays until every thread has registered it; a
        // thread coming later would find no record and fill a new one.
        while (registered.load() < kThreads) NxThreadSwitch();
        return;
      }
      NxRecordHeader header;
      i32 payload[16] = {};
      if (rec.ReadHeader(header) == 12 && header.classNumber == 321 &&
          rec.Get(payload, Nx4B_T, 16) == 64 && payload[15] == 105) {
        ++complete;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  globalThreadMgr = savedManager;
  NxBusyWaitCS::SetSleepFunction(saved);
  EXPECT_EQ(fillers.load(), 1);
  EXPECT_EQ(complete.load(), kThreads);
  EXPECT_EQ(resource_.collection().Size(), 0u);  // every link went back
}

TEST_F(RecordBuffers, AHeldRecordReleasedOnceIsReusedWithItsData) {
  {
    u16 found = 0;
    NxPersClassBuffer reader(&resource_, id_, 0, 4, found, NxDEEP);
    i32 v = 99;
    ASSERT_EQ(reader.Put(&v, Nx4B_T, 1), 4);
    reader.GetBufInfo()->ClrWaitForOtherThreads(nullptr);
    (void)reader.GetBufInfo()->Hold();  // delivered ahead of its use
  }
  NxBufInfo* kept = resource_.collection().Find(id_, 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetLinkWord(), 0);
  u16 ok = 0;
  u16 found = 0;
  NxPersClassBuffer user(ok, &resource_, id_, found, NxBC_MODE_READ, NxDEEP);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(user.GetBufInfo(), kept);
  EXPECT_EQ(kept->GetLinkCount(), 1);
  user.SetPos(12);
  i32 v = 0;
  EXPECT_EQ(user.Get(&v, Nx4B_T, 1), 4);
  EXPECT_EQ(v, 99);
}

}  // namespace
