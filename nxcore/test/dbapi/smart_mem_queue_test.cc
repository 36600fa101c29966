// The typed byte queue: stored forms through the type manager, in order,
// and a short queue answering an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/smartmemqueue.h"
#include "inc/tools/memfile.h"

namespace {

// Copies the whole content from offset 0 without taking it, so the caller can still read the
// values afterwards.
std::vector<u8> Bytes(SmartMemQueue& q) {
  std::vector<u8> out(static_cast<size_t>(q.SizeGet()));
  (void)q.MemFile::Get(out.data(), 0, q.SizeGet());
  return out;
}

TEST(SmartMemQueue, NumbersTravelLittleEndianInOrder) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  SmartMemQueue q(&types);
  ASSERT_EQ(q.Put(static_cast<short>(0x1234)), 0);
  ASSERT_EQ(q.Put(-2), 0);
  // The short takes two bytes, low byte first, and the int -2, which is 0xFFFFFFFE, takes four.
  EXPECT_EQ(Bytes(q), (std::vector<u8>{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}));
  short s = 0;
  int i = 0;
  EXPECT_EQ(q.Get(s), 0);
  EXPECT_EQ(q.Get(i), 0);
  EXPECT_EQ(s, 0x1234);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(q.Get(s), ERR_MEMQ_EMPTY);
}

TEST(SmartMemQueue, ATruncatedValueIsAnErrorAndNothingIsTaken) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  SmartMemQueue q(&types);
  u8 three[3] = {1, 2, 3};
  // The qualified call queues raw bytes, past the typed Put.
  ASSERT_EQ(q.MemQueue::Put(three, 3), 0);
  int i = 7;
  // An int needs four bytes and only three are queued.
  EXPECT_EQ(q.Get(i), ERR_MEMQ_TOO_FEW_BYTES);
  EXPECT_EQ(i, 7);
  short s = 0;
  EXPECT_EQ(q.Get(s), 0);  // the bytes are still there
  // The short takes the first two bytes, 1 and 2, giving 0x0201.
  EXPECT_EQ(s, 0x0201);
}

TEST(SmartMemQueue, StringsTravelInTheirStoredForm) {
  NxTypeMgr types(NxRECENT_TMGR_VERSION);
  SmartMemQueue q(&types);
  ASSERT_EQ(q.Put(std::string("ab")), 0);
  // An empty string must still leave a record of its own, or the reads after it would be out of
  // step.
  ASSERT_EQ(q.Put(std::string("")), 0);
  ASSERT_EQ(q.Put(static_cast<short>(5)), 0);
  std::string a = "x", empty = "x";
  short s = 0;
  EXPECT_EQ(q.Get(a), 0);
  EXPECT_EQ(q.Get(empty), 0);
  EXPECT_EQ(q.Get(s), 0);
  EXPECT_EQ(a, "ab");
  EXPECT_EQ(empty, "");
  EXPECT_EQ(s, 5);
  // A string of this length is already out of range.
  EXPECT_EQ(q.Put(std::string(NxSTRING_MAX_BUFFER, 'x')), ERR_NX_RANGE);

  // A string record cut short is refused and leaves its bytes.
  SmartMemQueue cut(&types);
  ASSERT_EQ(cut.Put(std::string("abcdef")), 0);
  (void)cut.SizeSet(cut.SizeGet() - 3);
  std::string value = "kept";
  EXPECT_EQ(cut.Get(value), ERR_MEMQ_TOO_FEW_BYTES);
  EXPECT_EQ(value, "kept");
}

TEST(SmartMemQueue, WithoutTypeManagerNothingMoves) {
  SmartMemQueue q(nullptr);
  // The size check below shows that the refused Put queued nothing.
  EXPECT_EQ(q.Put(1), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(q.SizeGet(), 0);
}

}  // namespace
