/*
 * Checks NxEncryptionBuffer, which keeps a header and the data behind it in one block, in two ways
 * of construction: with its own copy of the bytes, and directly on the caller's memory.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "inc/nxencbuf.h"
#include "inc/nxerror.h"

namespace {

TEST(NxEncryptionBuffer, HeaderInFrontOfTheData) {
  char bytes[108];
  std::memset(bytes, 'h', 8);
  std::memset(bytes + 8, 'd', 100);
  NxEncryptionBuffer buffer(bytes, 8, 100, NxRAW_COPY);
  EXPECT_NE(buffer.GetBuf(), static_cast<void*>(bytes));  // a private copy
  EXPECT_EQ(static_cast<char*>(buffer.GetData()), static_cast<char*>(buffer.GetBuf()) + 8);
  EXPECT_EQ(*static_cast<char*>(buffer.GetData()), 'd');
  EXPECT_EQ(buffer.GetDataLen(), 100u);
  EXPECT_EQ(buffer.SetDataLen(100), 0);
  // One byte past the 100 it was built with is refused, and the length stays 100.
  EXPECT_EQ(buffer.SetDataLen(101), ERR_NX_OVERFLOW);
  EXPECT_EQ(buffer.GetDataLen(), 100u);
  EXPECT_EQ(buffer.SetDataLen(10), 0);
  EXPECT_EQ(buffer.GetDataLen(), 10u);
  // The limit moves to exactly 500: 501 is refused again.
  ASSERT_EQ(buffer.EnsureCapacity(500), 0);
  EXPECT_EQ(buffer.SetDataLen(500), 0);
  EXPECT_EQ(buffer.SetDataLen(501), ERR_NX_OVERFLOW);
}

TEST(NxEncryptionBuffer, BorrowsTheCallersMemory) {
  char bytes[16] = {};
  NxEncryptionBuffer buffer(bytes, 4, 12, NxRAW_BORROW);
  EXPECT_EQ(buffer.GetBuf(), static_cast<void*>(bytes));
  EXPECT_EQ(buffer.GetData(), static_cast<void*>(bytes + 4));
}

}  // namespace
