// The record header's stored 12 bytes and its memory form.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"

namespace {

// The bytes of the three numbers and hval differ from one another, so a swapped or misplaced byte
// shows. blkid and dbid are non-zero so that the tests can see them left out of the stored form
// and cleared on load.
NxRecordHeader Sample() {
  NxRecordHeader h;
  h.lval = 0x01020304;
  h.hval = 0x0506;
  h.classNumber = 0x0708;
  h.classVersion = 0x090A;
  h.flags = 0x8001;
  h.blkid = 77;
  h.dbid = 3;
  return h;
}

std::vector<u8> Stored(const NxRecordHeader& h, u8 format) {
  // The buffer is 4 bytes longer than the stored header. Their 0xEE filling shows whether Store
  // writes past byte 12.
  std::vector<u8> bytes(16, 0xEE);
  EXPECT_EQ(NxRecordHeader::Store(bytes.data(), &h, format, 1), 12u);
  return bytes;
}

TEST(RecordHeader, StoresTwelveLittleEndianBytesAndNothingMore) {
  // lval 0x01020304 becomes 04 03 02 01 and flags 0x8001 becomes 01 80. Neither blkid 77 nor dbid
  // 3 has a place in these bytes.
  const std::vector<u8> expected = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                                    0x0A, 0x09, 0x01, 0x80, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Stored(Sample(), NX_FORMAT_RECORD), expected);
  // The big-endian form of format 2 exists for the type-manager style
  // callers; records use format 1.
  const std::vector<u8> big = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                               0x09, 0x0A, 0x80, 0x01, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Stored(Sample(), NX_FORMAT_BIG_ENDIAN), big);
}

TEST(RecordHeader, LoadKeepsTheStoredFieldsAndClearsTheMemoryOnes) {
  // Each byte order reads back what it stored.
  for (const u8 format : {NX_FORMAT_RECORD, NX_FORMAT_BIG_ENDIAN}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::vector<u8> bytes = Stored(Sample(), format);
    NxRecordHeader back = Sample();  // blkid and dbid set before
    // The last argument is 7 here, yet just the one header of 12 bytes is read.
    EXPECT_EQ(NxRecordHeader::Load(&back, bytes.data(), format, 7), 12u);
    EXPECT_EQ(back.lval, 0x01020304u);
    EXPECT_EQ(back.hval, 0x0506);
    EXPECT_EQ(back.classNumber, 0x0708);
    EXPECT_EQ(back.classVersion, 0x090A);
    EXPECT_EQ(back.flags, 0x8001);
    EXPECT_EQ(back.blkid, 0u);
    EXPECT_EQ(back.dbid, 0);
  }
  for (unsigned count : {0u, 1u, 100u}) {
    // The size does not grow with the count, and it can be asked for without a header object.
    EXPECT_EQ(NxRecordHeader::SizeGet(nullptr, NX_FORMAT_RECORD, 0, count), 12u);
  }
}

// The object id's B goes to blkid and the reference's D to dbid, while the properties end up in
// flags.
TEST(RecordHeader, ReferenceAndPropertiesMapOntoTheFields) {
  NxRef ref;
  ref.oid.B = 9;
  ref.oid.L = 1000;
  ref.oid.H = 2;
  ref.D = 5;
  ref.clid = NxClassId(120, 3);
  NxRecordHeader h(ref, NxProperties(NxPROP_CHECK_OUT));
  EXPECT_EQ(h.lval, 1000u);
  EXPECT_EQ(h.hval, 2);
  EXPECT_EQ(h.blkid, 9u);
  EXPECT_EQ(h.dbid, 5);
  EXPECT_EQ(h.GetProps().GetCheckOutProperty(), 1);
  EXPECT_EQ(h.GetProps().GetPersistentLock(), 0);

  const NxRef back = h.GetRef();
  EXPECT_TRUE(back == ref);
  // B is compared by itself, so the check does not rest on what the == of references takes into
  // account.
  EXPECT_EQ(back.oid.B, 9u);
  EXPECT_EQ(back.clid != ref.clid, 0);

  // Assigning a reference clears the property flags; += replaces them or
  // the blkid.
  h = ref;
  EXPECT_EQ(h.flags, 0);
  // The += gives back the header, so the copy shows the flags after the change. The lock flag
  // replaces what was there.
  const NxRecordHeader copy = (h += NxProperties(NxPROP_PERSISTENT_LOCK));
  EXPECT_EQ(copy.flags, NxPROP_PERSISTENT_LOCK);
  EXPECT_EQ(h.flags, NxPROP_PERSISTENT_LOCK);
  h += 44u;
  // The number is set and not added.
  EXPECT_EQ(h.blkid, 44u);
  EXPECT_EQ(h.flags, NxPROP_PERSISTENT_LOCK);

  // A default header must store as twelve zero bytes, with no field starting at another value.
  const NxRecordHeader zero;
  const u8 none[12] = {};
  u8 stored[12];
  NxRecordHeader::Store(stored, &zero, NX_FORMAT_RECORD, 1);
  EXPECT_EQ(std::memcmp(stored, none, 12), 0);
}

}  // namespace
