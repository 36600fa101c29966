// Database file information in a job's payload: the fields by partner
// version, and what the receiving record's revision keeps.
#include <gtest/gtest.h>

#include "clientserver/test/job_test_support.h"
#include "inc/nxerror.h"
#include "inc/nxparamobj.h"

namespace {

// Checks how database file information shrinks for older partners and older record revisions, by
// counting the bytes written and reading them back. The writer leaves out fields that the partner
// or the requested version does not have, while the reader consumes what the partner sent and
// keeps what its own record can hold. This helper fills the common fields through the base type,
// so the extended and root block records share it.
void Fill(NxFileInfo& info) {
  info.version = 1;
  info.usedClusters = 2;
  info.freeClusters = 3;
  info.totalClusters = 4;
  info.fileSize = NxInt64(6u, 5);
  info.clusterSize = 0x0200;
  info.freeStoreFormat = 7;
  info.storageHeaderVersion = 8;
  info.creationStamp = NxDateTime(2020, 1, 2, 3, 4, 5);
  info.modificationStamp = NxDateTime(2021, 6, 7, 8, 9, 10);
  info.lastReEncodedRecordId = 9;
  info.flagWord = 1;
}

// The four values set first by Fill, in the order they travel: four bytes each, 16 in all.
const Bytes kCounters = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};

// The file length is the only difference between the two cases. From 0x1000 on both halves travel,
// 16 + 8 + 2 = 26 bytes up to the cluster size; before that only the first half does, 16 + 4 + 2 =
// 22, and the other half reads back as zero.
TEST(PayloadFileInfo, TheFileLengthTravelsWholeFromVersion0x1000) {
  const struct {
    int partner;
    Bytes head;    // up to the cluster size
    u32 total;     // with the free-store value, stamps and flags
    NxInt64 size;  // as read back
  } cases[] = {
      {0x1000, Concat(kCounters, {6, 0, 0, 0, 5, 0, 0, 0, 0x00, 0x02}), 26 + 4 + 18 + 8,
       NxInt64(6u, 5)},
      {0x0FFF, Concat(kCounters, {6, 0, 0, 0, 0x00, 0x02}), 22 + 4 + 18 + 8, NxInt64(6u, 0)},
  };
  for (const auto& c : cases) {
    // The trace prints the partner in decimal, so 0x1000 appears as 4096.
    SCOPED_TRACE(c.partner);
    NxFileInfo info(4);
    Fill(info);
    JobPair p(c.partner);
    ASSERT_EQ(0, p.W().PutDataFI(&info));
    const Bytes body = p.Body();
    // Has to stop the test on a mismatch, because the next check slices the body by the expected
    // head length.
    ASSERT_EQ(c.total, body.size());
    EXPECT_EQ(c.head, Bytes(body.begin(), body.begin() + c.head.size()));
    NxFileInfo read(4);
    ASSERT_EQ(0, p.R().GetDataFI(&read));
    EXPECT_EQ(c.size, read.fileSize);
    EXPECT_EQ(0x0200u, read.clusterSize);
    EXPECT_EQ(7u, read.freeStoreFormat);
    EXPECT_EQ(8u, read.storageHeaderVersion);
    EXPECT_EQ(1u, read.flagWord);
    EXPECT_EQ(0u, p.RJob().BodyLength());
  }
}

TEST(PayloadFileInfo, OlderPartnersAndOlderRecordsGetLess) {
  NxFileInfo info(4);
  Fill(info);
  const struct {
    int partner;
    u8 version;
    u32 total;
  } cases[] = {
      {0x608, 4, 22},           // no free-store value yet
      {0x609, 4, 26},           // and no stamps
      {0x804, 4, 26 + 18},      // no flags yet
      {0x805, 3, 26 + 18},      // a version-3 record has none
      {0x805, 4, 26 + 18 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    // The record has revision 4 in each case; the second argument is what limits the fields. For
    // partner 0x805, version 3 gives 44 bytes and version 4 gives 52.
    ASSERT_EQ(0, p.W().PutDataFI(&info, c.version));
    EXPECT_EQ(c.total, p.WJob().BodyLength());
  }
  // A record of revision 0 reads the newer fields and drops them.
  JobPair p(0x1103);
  ASSERT_EQ(0, p.W().PutDataFI(&info));
  NxFileInfo old(0);
  ASSERT_EQ(0, p.R().GetDataFI(&old));
  // Fields the old record cannot keep must still be consumed, or whatever is read next from the
  // payload would start in the wrong place.
  EXPECT_EQ(0u, p.RJob().BodyLength());
  EXPECT_EQ(4u, old.totalClusters);
  EXPECT_EQ(0u, old.freeStoreFormat);
  EXPECT_EQ(0u, old.storageHeaderVersion);
  EXPECT_EQ(0u, old.flagWord);
}

TEST(PayloadFileInfo, ExtendedCountsFollowAndARootBlockRecordToOldPartnersHasNoneOfItsOwn) {
  NxFileInfoExtended extended(4);
  Fill(extended);
  extended.records = 33;
  extended.freeClustersCounted = 99;
  JobPair p(0x1103);
  ASSERT_EQ(0, p.W().PutDataFI(&extended));
  // Nine four-byte counts follow the 56 bytes of the common part, 92 in all.
  EXPECT_EQ(26u + 4 + 18 + 8 + 9 * 4, p.WJob().BodyLength());
  NxFileInfoExtended read(4);
  ASSERT_EQ(0, p.R().GetDataFI(&read));
  EXPECT_EQ(33u, read.records);
  EXPECT_EQ(99u, read.freeClustersCounted);

  NxFileInfo plain(4);
  NxFileInfoRootBlock root(4);
  Fill(plain);
  Fill(root);
  // Two separate pairs, so the bodies can be compared whole. Both records are filled alike, which
  // leaves the record's type as the only possible source of a difference.
  JobPair a(0x7FF), b(0x7FF);
  ASSERT_EQ(0, a.W().PutDataFI(&plain));
  ASSERT_EQ(0, b.W().PutDataFI(&root));
  EXPECT_EQ(a.Body(), b.Body());
}

TEST(PayloadFileInfo, ACutRecordEndsWithDataLost) {
  JobPair p(0x1103);
  NxFileInfo read(4);
  // The body ends after three bytes of the file length, behind complete counters.
  EXPECT_EQ(ERR_NXC_DATA_LOST, p.ReaderOf(Concat(kCounters, {6, 0, 0})).GetDataFI(&read));
}

}  // namespace
