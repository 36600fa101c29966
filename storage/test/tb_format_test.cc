/*
 * Checks the on-disk header of a storage file piece, the names given to further pieces and the
 * rules that tie pieces into a chain. The header tests start from DataFileHead, turn it into
 * header area bytes with Encode, then compare, damage or shorten those bytes and decode them
 * again. The geometry test relates header area, cluster counts and 1 MiB pieces by arithmetic. The
 * chain tests take heads that pass and change fields to see which error comes back. Each test
 * builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "inc/tools/nxbyteorder.h"
#include "storage/tb_format.h"

namespace {

tb_head_t DataFileHead(u32 cluster_size) {
  tb_head_t head;
  head.version = 3;
  head.kind = 0x59 | TRBBLKFILEv2 | TRBBLK_FIRST_FILE;
  head.cluster_size = cluster_size;
  // The extra bytes are what the header area holds beyond one cluster: 512 - 128 = 384 for
  // 128-byte clusters, and 0 for 512 or 4096, where one cluster fills the area.
  head.extra_header_bytes = TbHeaderAreaSize(cluster_size) - cluster_size;
  head.marker = TB_NIXO_MARKER;
  head.first_cluster = 1;
  head.last_cluster = 255;
  head.own_name = "objects.dat";
  head.successor_name = "objects.da1";
  head.creation = NxDateTime{2024, 3, 9, 14, 5, 59};
  head.modification = NxDateTime{2025, 12, 31, 23, 59, 58};
  return head;
}

// The buffer spans the whole header area, so a test can also look at the fill behind the last
// field. The check is an EXPECT because gtest's ASSERT macros do not compile in a function that
// returns a value; after a failed encode the area is still returned.
std::vector<u8> Encode(const tb_head_t& head) {
  std::vector<u8> area(TbHeaderAreaSize(head.cluster_size));
  EXPECT_EQ(TbEncodeHeader(head, area.data(), static_cast<u32>(area.size())), 0);
  return area;
}

}  // namespace

TEST(TbGeometry, ClusterSizesAndOneMiBPieces) {
  struct Case {
    u32 cluster_size, area, extra_clusters, user_clusters_per_mib;
  };
  // A piece of 1 MiB loses its header area to the header, the rest are user clusters. With 64-byte
  // clusters that is 1048576 / 64 = 16384 clusters less 512 / 64 = 8, so 16376; with 4096-byte
  // clusters it is 256 - 1 = 255. The extra clusters are those of the area after the first: 8 - 1
  // = 7.
  const Case cases[] = {
      {4, 512, 127, 262016}, {64, 512, 7, 16376}, {128, 512, 3, 8188},
      {512, 512, 0, 2047},   {4096, 4096, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster_size);
    EXPECT_EQ(TbHeaderAreaSize(c.cluster_size), c.area);
    EXPECT_EQ(TbExtraHeaderClusters(c.cluster_size), c.extra_clusters);
    // Logical cluster 1 starts right behind the header area.
    EXPECT_EQ((1 + c.extra_clusters) * c.cluster_size, c.area);
    u32 per_piece = __TbCalculateMaximumNumberOfUserClusters(1, c.cluster_size);
    EXPECT_EQ(per_piece, c.user_clusters_per_mib);
    // A full piece is exactly the limit.
    EXPECT_EQ(__TbCalculateMaximumFileSize(1, per_piece, c.cluster_size), 1u);
  }
  // Without a cluster limit there is no size to compute, so TB_NO_LIMIT must come through
  // unchanged.
  EXPECT_EQ(__TbCalculateMaximumFileSize(1, TB_NO_LIMIT, 4096), TB_NO_LIMIT);
}

TEST(TbHeader, GoldenBytesOfVersion3) {
  tb_head_t head = DataFileHead(512);
  std::vector<u8> area = Encode(head);
  // Numbers are stored low byte first: kind 0xA059 becomes 59 A0 00 00, the year 2024 = 0x07E8
  // becomes E8 07. A name length counts the closing zero, so the 11 characters of objects.dat are
  // stored as 12. The marker ends at byte 26, the cluster numbers at 34, the names at 62 and the
  // stamps at 76; the tests below patch bytes by these offsets.
  const std::vector<u8> expected = {
      0x00, 0x00,                                      // new layout
      0x03, 0x00, 0x00, 0x00,                          // version
      0x59, 0xA0, 0x00, 0x00,                          // kind flags
      0x00, 0x00, 0x00, 0x00,                          // reserved
      0x00, 0x02, 0x00, 0x00,                          // cluster size 512
      0x00, 0x00, 0x00, 0x00,                          // extra header bytes
      0xDC, 0xCD, 0xCF, 0xD8,                          // marker
      0x01, 0x00, 0x00, 0x00,                          // first cluster
      0xFF, 0x00, 0x00, 0x00,                          // last cluster 255
      0x0C, 0x00, 'o', 'b', 'j', 'e', 'c', 't', 's', '.', 'd', 'a', 't', 0x00,
      0x0C, 0x00, 'o', 'b', 'j', 'e', 'c', 't', 's', '.', 'd', 'a', '1', 0x00,
      0xE8, 0x07, 3, 9, 14, 5, 59,                     // creation stamp
      0xE9, 0x07, 12, 31, 23, 59, 58,                  // modification stamp
  };
  // The checksum takes bytes 76 to 79, so a shorter area must stop the test here, before the reads
  // below run past the vector.
  ASSERT_GE(area.size(), expected.size() + 4);
  EXPECT_EQ(std::vector<u8>(area.begin(), area.begin() + expected.size()), expected);
  u32 crc = CalcCheckSum(area.data(), static_cast<u32>(expected.size()), nullptr);
  const u8* stored = area.data() + expected.size();
  // The top byte is widened to u32 before the shift, since as an int a value of 0x80 or more would
  // be moved into the sign bit.
  EXPECT_EQ(stored[0] | stored[1] << 8 | stored[2] << 16 | static_cast<u32>(stored[3]) << 24, crc);
  for (size_t i = expected.size() + 4; i < area.size(); ++i) ASSERT_EQ(area[i], 0) << i;

  tb_head_t back;
  ASSERT_EQ(TbDecodeHeader(area.data(), static_cast<u32>(area.size()), back), 0);
  EXPECT_EQ(back.version, 3u);
  EXPECT_EQ(back.kind, head.kind);
  EXPECT_EQ(back.cluster_size, 512u);
  EXPECT_EQ(back.marker, TB_NIXO_MARKER);
  EXPECT_EQ(back.first_cluster, 1u);
  EXPECT_EQ(back.last_cluster, 255u);
  EXPECT_EQ(back.own_name, "objects.dat");
  EXPECT_EQ(back.successor_name, "objects.da1");
  EXPECT_EQ(back.creation, head.creation);
  EXPECT_EQ(back.modification, head.modification);
}

TEST(TbHeader, OldLayoutsReadWithDefaults) {
  // Versions 0 and 1 are written in the old layout: kind flags in 16 bits.
  tb_head_t head = DataFileHead(1024);
  head.version = 1;
  head.kind = 0x59;
  std::vector<u8> area = Encode(head);
  const std::vector<u8> old_layout = {0x59, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0xDC, 0xCD, 0xCF, 0xD8};
  EXPECT_EQ(std::vector<u8>(area.begin(), area.begin() + old_layout.size()), old_layout);
  tb_head_t back;
  ASSERT_EQ(TbDecodeHeader(area.data(), static_cast<u32>(area.size()), back), 0);
  // The head was written with version 1, but the 14 bytes above have no version field, so 0 comes
  // back. The last cluster 255 is lost in the same way and reads as no limit.
  EXPECT_EQ(back.version, 0u);
  EXPECT_EQ(back.kind, 0x59u);
  EXPECT_EQ(back.cluster_size, 1024u);
  EXPECT_EQ(back.first_cluster, 1u);
  EXPECT_EQ(back.last_cluster, TB_NO_LIMIT);

  // The new layout with version 1 is read only up to the marker.
  std::vector<u8> v1(512, 0);
  // In the new layout the version starts at byte 2, the kind at 6, the cluster size at 14 and the
  // first cluster at 26. Byte 15 is the second byte of the size, so 4 there means 4 * 256 = 1024.
  v1[2] = 1;
  v1[6] = 0x59;
  v1[15] = 0x04;
  v1[26] = 7;  // a first cluster that must not be taken over
  ASSERT_EQ(TbDecodeHeader(v1.data(), 512, back), 0);
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.cluster_size, 1024u);
  EXPECT_EQ(back.first_cluster, 1u);
  EXPECT_EQ(back.last_cluster, TB_NO_LIMIT);

  // Version 2 has names but no stamps and no CRC.
  head.version = 2;
  head.kind = 0x59 | TRBBLKFILEv2 | TRBBLK_FIRST_FILE;
  area = Encode(head);
  ASSERT_EQ(TbDecodeHeader(area.data(), static_cast<u32>(area.size()), back), 0);
  EXPECT_EQ(back.own_name, "objects.dat");
  EXPECT_EQ(back.last_cluster, 255u);
  EXPECT_FALSE(TbStampIsSet(back.creation));
}

TEST(TbHeader, EveryFlippedByteOfVersion3IsAChecksumError) {
  tb_head_t head = DataFileHead(4096);
  std::vector<u8> good = Encode(head);
  // Layout word, eight 4-byte fields, two names of 2 + 12 bytes, two 7-byte stamps and the
  // checksum: 2 + 32 + 28 + 14 + 4 = 80. The fill behind byte 79 is not flipped.
  const u32 used = 2 + 8 * 4 + 2 * 14 + 14 + 4;
  // Bytes 0..5 are the layout word and the version, which decide whether a
  // CRC exists at all; every byte after them is covered.
  for (u32 i = 6; i < used; ++i) {
    std::vector<u8> bad = good;
    // Flipping one bit always changes the byte. At byte 35 it turns the name length 12 into 0x100C
    // = 4108, more than the 4096-byte area, and even then the answer has to be the checksum error.
    bad[i] ^= 0x10;
    tb_head_t back;
    EXPECT_EQ(TbDecodeHeader(bad.data(), static_cast<u32>(bad.size()), back), TB_ERR_HEADER_CHECKSUM)
        << "byte " << i;
  }
}

TEST(TbHeader, MalformedHeadersAreRefusedWithoutReadingPastThem) {
  tb_head_t head = DataFileHead(512);
  std::vector<u8> good = Encode(head);
  tb_head_t back;
  // Truncated reads.
  for (u32 length : {0u, 1u, 13u, 25u, 40u, 60u}) {
    // 13 is one byte short of the old layout's 14, 25 is one short of the marker's end at 26, and
    // 40 and 60 cut into the first and the second name. Just the sign is checked, so the error
    // code may differ by length.
    EXPECT_LT(TbDecodeHeader(good.data(), length, back), 0) << length;
  }
  // A name length reaching past the 512 bytes read.
  std::vector<u8> bad = good;
  // Together the two bytes make the length 0x01FF = 511; counted from byte 36 the name would end
  // at 547, behind the 512 bytes given.
  bad[34] = 0xFF;
  bad[35] = 0x01;
  EXPECT_EQ(TbDecodeHeader(bad.data(), 512, back), TB_ERR_HEADER_CHECKSUM);
  // The same in a version-2 header (no CRC to tell damage): not a storage file.
  head.version = 2;
  bad = Encode(head);
  bad[34] = 0xFF;
  EXPECT_EQ(TbDecodeHeader(bad.data(), 512, back), TB_ERR_NOT_STORAGE_FILE);
}

TEST(TbHeader, NamesLongerThan256BytesAreRefused) {
  tb_head_t head = DataFileHead(512);
  head.own_name = std::string(127, 'a');
  head.successor_name = std::string(127, 'b');
  std::vector<u8> area(512);
  EXPECT_EQ(TbEncodeHeader(head, area.data(), 512), 0);  // 128 + 128 bytes
  head.successor_name += 'b';
  // Now 128 + 129 = 257 bytes with the closing zeros. The area would still have room (34 + 4 + 257
  // + 14 + 4 = 313 bytes), so it is the limit on names that refuses this head.
  EXPECT_EQ(TbEncodeHeader(head, area.data(), 512), TB_ERR_NAMES_TOO_LONG);
}

TEST(TbPieceNames, NumberingAndSkippingExistingNames) {
  struct Case {
    const char* previous;
    const char* next;
  };
  // The number grows from the right into the extension: one digit up to da9, two from d10, three
  // from 100. A name without an extension gets .__1, and a dot in a directory name does not count
  // as one.
  const Case cases[] = {
      {"/db/objects.dat", "/db/objects.da1"}, {"/db/objects.da1", "/db/objects.da2"},
      {"/db/objects.da9", "/db/objects.d10"}, {"/db/objects.d10", "/db/objects.d11"},
      {"/db/objects.d99", "/db/objects.100"}, {"/db/objects.100", "/db/objects.101"},
      {"/db/objects", "/db/objects.__1"},     {"/d.b/objects", "/d.b/objects.__1"},
  };
  for (const Case& c : cases) {
    // Starts as 1 so that the 0 expected below proves the call sets it on success too.
    int error = 1;
    EXPECT_EQ(_TbGenerate__TBFileName(c.previous, error, nullptr), c.next);
    EXPECT_EQ(error, 0);
  }
  int error = 0;
  EXPECT_EQ(_TbGenerate__TBFileName("/db/objects.999", error, nullptr), "");
  EXPECT_EQ(error, TB_ERR_SIZE_LIMIT);

  std::set<std::string> existing = {"/db/objects.da1", "/db/objects.da2"};
  auto exists = [&](const std::string& name) { return existing.count(name) > 0; };
  // da1 and da2 are taken, so the search goes on to da3. The variable still holds the size limit
  // error from the call before, which this call has to clear.
  EXPECT_EQ(_TbGenerate__TBFileName("/db/objects.dat", error, exists), "/db/objects.da3");
  EXPECT_EQ(error, 0);
}

TEST(TbChain, FirstPieceAndSuccessorChecks) {
  tb_head_t first = DataFileHead(4096);
  first.kind |= TRBBLK_USE_RECOVERY;
  tb_head_t next = first;
  // The successor lacks the first-file and recovery flags and has the sequence flag, and it must
  // still count as the same kind; the IDXFILE case below shows a difference that does not.
  next.kind = (first.kind & ~(TRBBLK_FIRST_FILE | TRBBLK_USE_RECOVERY)) | TRBBLK_SEQUENCE_FILE;
  // The first piece ends at cluster 255, so its successor has to begin at 256; the gap case below
  // uses 257.
  next.first_cluster = 256;
  next.last_cluster = 510;
  EXPECT_EQ(TbCheckFirstPiece(first), 0);
  EXPECT_EQ(TbCheckSuccessor(first, first, next), 0);

  // Opening a successor piece by itself.
  EXPECT_EQ(TbCheckFirstPiece(next), TB_ERR_NOT_STORAGE_FILE);
  tb_head_t no_first_bit = first;
  no_first_bit.kind &= ~TRBBLK_FIRST_FILE;
  EXPECT_EQ(TbCheckFirstPiece(no_first_bit), TB_ERR_NOT_STORAGE_FILE);

  struct Case {
    const char* name;
    std::function<void(tb_head_t&)> change;
    int expected;
  };
  const Case cases[] = {
      {"gap in the clusters", [](tb_head_t& h) { h.first_cluster = 257; }, TB_ERR_SUCCESSOR_FIRST_CLUSTER},
      {"another kind", [](tb_head_t& h) { h.kind |= IDXFILE; }, TB_ERR_SUCCESSOR_KIND},
      {"not marked as successor", [](tb_head_t& h) { h.kind &= ~TRBBLK_SEQUENCE_FILE; },
       TB_ERR_NOT_STORAGE_FILE},
      {"another cluster size", [](tb_head_t& h) { h.cluster_size = 2048; }, TB_ERR_SUCCESSOR_CLUSTER_SIZE},
      // The first failing check is the one reported.
      {"gap and another kind", [](tb_head_t& h) { h.first_cluster = 300; h.kind |= IDXFILE; },
       TB_ERR_SUCCESSOR_FIRST_CLUSTER},
  };
  for (const Case& c : cases) {
    // Every case changes a fresh copy of the valid successor, so no change carries over into the
    // next one.
    tb_head_t bad = next;
    c.change(bad);
    EXPECT_EQ(TbCheckSuccessor(first, first, bad), c.expected) << c.name;
  }
}

TEST(TbChain, HeadersOfThisSystem) {
  // The area for 128-byte clusters is 512, so the valid extra size is 384; the last case sets 256,
  // which leaves 128 bytes uncounted.
  tb_head_t head = DataFileHead(128);
  EXPECT_EQ(TbCheckNIXOHeader(head), 0);
  struct Case {
    const char* name;
    std::function<void(tb_head_t&)> change;
  };
  const Case cases[] = {
      {"no block file", [](tb_head_t& h) { h.kind &= ~ADAMFILE; }},
      {"another marker", [](tb_head_t& h) { h.marker = 0x12345678; }},
      {"cluster size not a power of two", [](tb_head_t& h) { h.cluster_size = 96; }},
      {"cluster size 1", [](tb_head_t& h) { h.cluster_size = 1; }},
      {"extra bytes not filling the area", [](tb_head_t& h) { h.extra_header_bytes = 256; }},
  };
  for (const Case& c : cases) {
    tb_head_t bad = head;
    c.change(bad);
    EXPECT_EQ(TbCheckNIXOHeader(bad), TB_ERR_NOT_STORAGE_FILE) << c.name;
  }
  // Without the new layout the marker is not looked at.
  head.kind &= ~TRBBLKFILEv2;
  head.marker = 0;
  EXPECT_EQ(TbCheckNIXOHeader(head), 0);
}
