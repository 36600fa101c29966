#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/tools/nxcompress.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Compress(const Bytes& data, int capacity, int* rc = nullptr) {
  Bytes out(static_cast<size_t>(capacity));
  int n = capacity;
  int result = DScomp(data.data(), static_cast<int>(data.size()), out.data(), &n);
  if (rc != nullptr) *rc = result;
  if (result != 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Compress(const Bytes& data) {
  int rc = 0;
  Bytes out = Compress(data, static_cast<int>(data.size()) * 2 + 16, &rc);
  EXPECT_EQ(rc, 0);
  return out;
}

// Expands a block held in a heap buffer of exactly its length, so that any
// read past it is caught by the address sanitizer.
int Expand(const Bytes& block, int capacity, Bytes* out) {
  std::unique_ptr<u8[]> exact(new u8[block.size()]);
  std::copy(block.begin(), block.end(), exact.get());
  out->assign(static_cast<size_t>(capacity), 0);
  int n = capacity;
  int rc = DSdecomp(exact.get(), static_cast<int>(block.size()), out->data(), &n);
  out->resize(static_cast<size_t>(n));
  return rc;
}

Bytes Repeat(u8 value, int n) { return Bytes(static_cast<size_t>(n), value); }

}  // namespace

TEST(Compression, RecordsForRunsAndLiterals) {
  const struct {
    Bytes data;
    Bytes compressed;
  } cases[] = {
      {{'A', 'A', 'A', 'A', 'B'}, {4, 'A', 1, 'B'}},
      {{'X', 'Y', 'Z'}, {0, 3, 'X', 'Y', 'Z'}},
      {{'Q'}, {1, 'Q'}},
      {{'Q', 'Q'}, {2, 'Q'}},
      {Repeat('v', 600), {255, 'v', 255, 'v', 90, 'v'}},
      {Repeat('v', 256), {255, 'v', 1, 'v'}},
      // Short runs stay inside literals; a run of three starts its own record.
      {{'a', 'b', 'b', 'c', 'd', 'd', 'd', 'e'}, {0, 4, 'a', 'b', 'b', 'c', 3, 'd', 1, 'e'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compress(c.data), c.compressed) << c.data.size() << " bytes";
  }
}

TEST(Compression, LiteralsLongerThan255AreSplit) {
  Bytes data;
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<u8>(i * 7 + i / 3));
  Bytes packed = Compress(data);
  // Every record stays within 255 bytes and the block expands to the data.
  for (size_t i = 0; i < packed.size();) {
    if (packed[i] == 0) {
      i += 2 + packed[i + 1];
    } else {
      i += 2;
    }
    ASSERT_LE(i, packed.size());
  }
  EXPECT_EQ(DSlen(packed.data(), static_cast<int>(packed.size())), 600);
  Bytes out;
  EXPECT_EQ(Expand(packed, 600, &out), 0);
  EXPECT_EQ(out, data);
}

TEST(Compression, CompressedSizeStaysBelowTheCapacity) {
  int rc = 0;
  EXPECT_EQ(Compress({'Q'}, 3, &rc), (Bytes{1, 'Q'}));
  EXPECT_EQ(rc, 0);
  Compress({'Q'}, 2, &rc);
  EXPECT_EQ(rc, NX_DS_NO_ROOM);
  Compress({'X', 'Y', 'Z'}, 5, &rc);  // needs 5
  EXPECT_EQ(rc, NX_DS_NO_ROOM);
  int n = 5;
  u8 out[5];
  const u8 xyz[] = {'X', 'Y', 'Z'};
  EXPECT_EQ(DScomp(xyz, 3, out, &n), NX_DS_NO_ROOM);
  EXPECT_EQ(n, 5);  // unchanged on failure
}

TEST(Compression, RandomRoundTrips) {
  std::mt19937 random(20240517);
  for (int round = 0; round < 200; ++round) {
    const int length = 1 + static_cast<int>(random() % 3000);
    Bytes data;
    while (static_cast<int>(data.size()) < length) {
      // Mix runs of every length with noise over a small alphabet.
      const int kind = static_cast<int>(random() % 3);
      const int n = kind == 0 ? 1 + static_cast<int>(random() % 600) : 1 + static_cast<int>(random() % 4);
      const u8 value = static_cast<u8>(random() % (kind == 2 ? 256 : 3));
      for (int i = 0; i < n && static_cast<int>(data.size()) < length; ++i) {
        data.push_back(kind == 2 ? static_cast<u8>(random()) : value);
      }
    }
    const Bytes packed = Compress(data);
    ASSERT_EQ(DSlen(packed.data(), static_cast<int>(packed.size())), length) << round;
    Bytes out;
    ASSERT_EQ(Expand(packed, length, &out), 0) << round;
    ASSERT_EQ(out, data) << round;
  }
}

TEST(Decompression, ExpandedSizeBeyondAnIntIsAnOverflow) {
  // Run records of 255 bytes each: 8421505 of them expand to 2147483775
  // bytes, 128 more than an int holds; one record fewer still fits.
  const int records = 8421505;
  Bytes block(static_cast<size_t>(records) * 2, 0xFF);
  const int length = static_cast<int>(block.size());
  EXPECT_EQ(DSlen(block.data(), length), ERR_NX_OVERFLOW);
  EXPECT_EQ(DSlen(block.data(), length - 2), 2147483520);
}

TEST(Decompression, CapacityAndEmptyRecords) {
  const Bytes block = {4, 'A', 0, 2, 'x', 'y'};
  EXPECT_EQ(DSlen(block.data(), 6), 6);
  EXPECT_EQ(DSlen(block.data(), 0), 0);
  Bytes out;
  EXPECT_EQ(Expand(block, 5, &out), NX_DS_OUTPUT_FULL);
  EXPECT_EQ(out, (Bytes{'A', 'A', 'A', 'A'}));
  EXPECT_EQ(Expand(block, 6, &out), 0);
  EXPECT_EQ(out, (Bytes{'A', 'A', 'A', 'A', 'x', 'y'}));
  EXPECT_EQ(Expand(block, 0, &out), NX_DS_OUTPUT_FULL);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Expand({0, 0}, 10, &out), NX_DS_OUTPUT_FULL);  // nothing written
  EXPECT_TRUE(out.empty());
  int n = 10;
  u8 buffer[10];
  EXPECT_EQ(DSdecomp(block.data(), 0, buffer, &n), 0);
  EXPECT_EQ(n, 0);
}

// A block that ends inside a record never makes the expansion read past its
// length: it stops there as for a full output.
TEST(Decompression, TruncatedRecordsReadNothingPastTheBlock) {
  const struct {
    Bytes block;
    Bytes expanded;
    int dslen;
  } cases[] = {
      {{3, 'a', 0, 5, 'x', 'y'}, {'a', 'a', 'a'}, 8},  // literal bytes missing
      {{3, 'a', 0}, {'a', 'a', 'a'}, 3},               // literal length missing
      {{3, 'a', 7}, {'a', 'a', 'a'}, 10},              // run value missing
      {{0, 200}, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.block.size() << " bytes");
    Bytes out;
    EXPECT_EQ(Expand(c.block, 1000, &out), NX_DS_OUTPUT_FULL);
    EXPECT_EQ(out, c.expanded);
    std::unique_ptr<u8[]> exact(new u8[c.block.size()]);
    std::copy(c.block.begin(), c.block.end(), exact.get());
    EXPECT_EQ(DSlen(exact.get(), static_cast<int>(c.block.size())), c.dslen);
  }
}
