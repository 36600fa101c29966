// The read-only buffers over a raw record: the variable-length table check
// of a class part (one entry out of order located, several refused, an end
// offset 4 bytes past the record repaired), members skipped or bounded by
// what the table tells, reads that would leave the record refused without
// moving, and writes refused. Every truncation of a record is read through
// them without a read past its bytes (AddressSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrepairbuf.h"
#include "nxcore/test/kernel/default_types.h"

namespace {

constexpr u32 kPrefix = NxRepairPCBuf::kImageOffset;
constexpr u32 kFixed = 4;  // the fixed members of the test's class parts

void Put4(std::string& bytes, u32 value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

// The bytes of a record: the caller's 14, the header of object 7-0 of
// class 100 v1, then a class part with the table given (start offsets and
// the end offset last), the fixed bytes and filler up to partSize.
std::string RecordBytes(const std::vector<u32>& table, u32 partSize) {
  std::string bytes(kPrefix, '\0');
  Put4(bytes, 7);             // lval
  bytes.append("\0\0", 2);    // hval
  bytes.append("\x64\0", 2);  // class number 100
  bytes.append("\x01\0", 2);  // version 1
  bytes.append("\0\0", 2);    // flags
  const size_t part = bytes.size();
  for (u32 entry : table) Put4(bytes, entry);
  while (bytes.size() < part + partSize) bytes.push_back(static_cast<char>('a' + bytes.size() % 26));
  return bytes;
}

// The buffers read through the process's default type manager.
void Fill(MemFile& file, const std::string& bytes) {
  ASSERT_NE(nxtest::EnsureDefaultTypeMgr(), nullptr);
  ASSERT_GE(file.SizeSet(static_cast<int>(bytes.size())), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(file.Put(reinterpret_cast<const u8*>(bytes.data()), 0, static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
}

NxRef Nominal() {
  NxRef ref;
  ref.oid.L = 7;
  ref.clid = NxClassId(100, 1);
  return ref;
}

TEST(RepairClassBuffer, TheVariableTableCheckLocatesOrRefusesDamage) {
  // Three variable members and 4 fixed bytes: values start at 16 + 4.
  struct Case {
    const char* what;
    std::vector<u32> table;
    u32 partSize;
    int expected;
    i32 state;
    u32 outOfOrder;
  } cases[] = {
      {"sound", {20, 24, 28, 32}, 32, 0, 0, 0xFFFFFFFFu},
      {"one entry too small in the middle", {20, 5, 28, 32}, 32, ERR_NX_VARTAB_SINGLE_ENTRY_CORRUPTED, 1, 1},
      {"one entry too large in the middle", {20, 90, 28, 32}, 32, ERR_NX_VARTAB_SINGLE_ENTRY_CORRUPTED, 1, 1},
      {"two entries too small", {5, 24, 3, 32}, 32, ERR_NX_VARTAB_CORRUPTED, 2, 0},
      {"the end offset 4 bytes past the record", {20, 24, 28, 36}, 32, WRN_NX_VARTAB_LAST_ENTRY_CORRUPTED, 0,
       0xFFFFFFFFu},
      {"the end offset far past the record", {20, 24, 28, 80}, 32, ERR_NX_BUFFER_CORRUPTED, 0, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    MemFile record;
    Fill(record, RecordBytes(c.table, c.partSize));
    NxRepairPCBuf buffer(nullptr, nullptr, Nominal(), record);
    NxRecordHeader header;
    ASSERT_EQ(buffer.ReadHeader(header), static_cast<int>(NxRECORD_HEADER_SIZE)) << c.what;
    const u32 limit = buffer.GetLimit();
    {
      NxRepairClassBuffer part(&buffer, 3, kFixed);
      EXPECT_EQ(part.CheckVarTab(nullptr), c.expected) << c.what;
      EXPECT_EQ(part.GetCheckState(), c.state) << c.what;
      if (c.state == 1) {
        EXPECT_EQ(part.GetOutOfOrderEntry(), c.outOfOrder) << c.what;
      }
    }
    EXPECT_EQ(buffer.GetLimit(), limit) << c.what << ": the part gives the limit back";
    const bool repaired = c.expected == WRN_NX_VARTAB_LAST_ENTRY_CORRUPTED;
    EXPECT_EQ(buffer.Dirty(), repaired ? 1 : 0) << c.what;
    if (repaired) {
      u32 end = 0;
      ASSERT_EQ(record.Get(reinterpret_cast<u8*>(&end), kPrefix + 12 + 12, 4), 4);
      EXPECT_EQ(end, 32u) << "the end offset is repaired by 4";
    }
  }
  // With fewer than three variable members one entry out of order cannot
  // be located: values start at 12 + 4.
  MemFile record;
  Fill(record, RecordBytes({16, 5, 24}, 24));
  NxRepairPCBuf buffer(nullptr, nullptr, Nominal(), record);
  NxRecordHeader header;
  ASSERT_GT(buffer.ReadHeader(header), 0);
  NxRepairClassBuffer part(&buffer, 2, kFixed);
  EXPECT_EQ(part.CheckVarTab(nullptr), ERR_NX_VARTAB_CORRUPTED);
  EXPECT_GE(part.GetCheckState(), 2);
}

TEST(RepairClassBuffer, MembersAreSkippedOrBoundedByWhatTheTableTells) {
  MemFile record;
  // Member 1's start is damaged; member 0 ends where member 2 starts.
  Fill(record, RecordBytes({20, 5, 28, 32}, 32));
  NxRepairPCBuf buffer(nullptr, nullptr, Nominal(), record);
  NxRecordHeader header;
  ASSERT_GT(buffer.ReadHeader(header), 0);
  NxRepairClassBuffer part(&buffer, 3, kFixed);
  ASSERT_EQ(part.CheckVarTab(nullptr), ERR_NX_VARTAB_SINGLE_ENTRY_CORRUPTED);
  EXPECT_EQ(part.ReadMemberStart(4), WRN_NX_VARIABLE_MEMBER_SKIPED);
  ASSERT_EQ(part.ReadMemberStart(0), 0);
  u32 word = 0;
  EXPECT_EQ(part.Get(&word, NxU4B_T, 1), 4);
  EXPECT_EQ(part.Get(&word, NxU4B_T, 1), 4);
  const unsigned at = buffer.GetPos();
  EXPECT_EQ(part.Get(&word, NxU4B_T, 1), 0) << "member 0 ends where member 2 starts";
  EXPECT_EQ(buffer.GetPos(), at);
  ASSERT_EQ(part.ReadMemberStart(8), 0);
  EXPECT_EQ(part.Get(&word, NxU4B_T, 1), 4);
  EXPECT_EQ(part.Get(&word, NxU4B_T, 1), 0) << "the last member ends at the part's end";
}

TEST(RepairPCBuf, ReadsStayInsideTheRecordAndWritesAreRefused) {
  MemFile record;
  Fill(record, RecordBytes({20, 24, 28, 32}, 32));
  NxRepairPCBuf buffer(nullptr, nullptr, Nominal(), record);
  const u32 size = static_cast<u32>(record.SizeGet());
  EXPECT_EQ(buffer.GetLimit(), size);
  ASSERT_EQ(buffer.SetPos(size - kPrefix - 2), 0);
  u32 word = 0;
  EXPECT_EQ(buffer.Get(&word, NxU4B_T, 1), 0) << "4 bytes at the last 2 of the record";
  EXPECT_EQ(buffer.GetPos(), size - kPrefix - 2);
  u16 half = 0;
  EXPECT_EQ(buffer.Get(&half, NxU2B_T, 1), 2);
  EXPECT_EQ(buffer.SetPos(size - kPrefix + 1), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(buffer.Put(&word, NxU4B_T, 1), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(buffer.AddBlanks(4), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(buffer.GetPCBuf(), nullptr);
  EXPECT_EQ(buffer.GetRepairPCBuf(), &buffer);
  NxRef named;
  ASSERT_EQ(buffer.GetRecordRef(named), 0);
  EXPECT_EQ(named.oid.L, 7u);
  EXPECT_EQ(named.clid.classNumber, 100);
  EXPECT_EQ(buffer.Resize(8), static_cast<int>(kPrefix + 8));
  EXPECT_EQ(buffer.Resize(size), 0) << "a size past the record leaves nothing readable";
  EXPECT_EQ(buffer.Resize(0), static_cast<int>(size));

  MemFile shortRecord;
  Fill(shortRecord, std::string(kPrefix + 5, 'x'));
  NxRepairPCBuf truncated(nullptr, nullptr, Nominal(), shortRecord);
  NxRecordHeader header;
  EXPECT_EQ(truncated.ReadHeader(header), 0);
  EXPECT_EQ(header.lval, 0u);
  EXPECT_EQ(truncated.GetRecordRef(named), ERR_NX_BUFFER_CORRUPTED);
}

TEST(RepairPCBuf, EveryTruncationIsReadWithoutLeavingTheRecord) {
  const std::string whole = RecordBytes({20, 24, 28, 32}, 32);
  for (size_t length = 0; length <= whole.size(); ++length) {
    // The record alone on the heap, so that any read past it is caught.
    MemFile record;
    Fill(record, whole.substr(0, length));
    NxRepairPCBuf buffer(nullptr, nullptr, Nominal(), record);
    NxRecordHeader header;
    if (buffer.ReadHeader(header) == 0) continue;
    NxRepairClassBuffer part(&buffer, 3, kFixed);
    const int checked = part.CheckVarTab(nullptr);
    // A short record is refused, or repaired when it lacks only the last
    // few bytes of its end offset.
    EXPECT_EQ(checked == 0, length == whole.size()) << length;
    for (unsigned slot = 0; slot < 12; slot += 4) {
      if (part.ReadMemberStart(slot) != 0) continue;
      u32 word = 0;
      while (part.Get(&word, NxU4B_T, 1) > 0) {
      }
    }
  }
}

}  // namespace
