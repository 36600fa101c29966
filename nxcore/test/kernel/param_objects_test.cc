// Parameter objects and the file information records.
#include <gtest/gtest.h>

#include <memory>

#include "inc/internal/nxblk.h"
#include "inc/nxerror.h"
#include "inc/nxparamobj.h"

namespace {

// Checks the records that carry file information: their type numbers and revisions, their zeroed
// start, the queries that read single bits or a packed number, and the copying of a block-file
// status by NxFillFileInfo. The number given to a record's constructor is its revision, and the
// filling goes by it to choose which fields to write or to refuse the record. Both filling tests
// take their input from Status(), whose distinct nonzero values expose a field that was skipped or
// taken from the wrong source.
TEST(ParamObjects, TypeNumbersAndRevisionsAreThoseOfTheirKinds) {
  std::unique_ptr<NxParamObject> info(new NxFileInfo(4));
  std::unique_ptr<NxParamObject> extended(new NxFileInfoExtended(2));
  std::unique_ptr<NxParamObject> root(new NxFileInfoRootBlock(3));
  EXPECT_EQ(info->GetType(), 1u);
  EXPECT_EQ(extended->GetType(), 2u);
  EXPECT_EQ(root->GetType(), 5u);
  EXPECT_EQ(info->GetRevision(), 4u);
  EXPECT_EQ(extended->GetRevision(), 2u);
  EXPECT_EQ(root->GetRevision(), 3u);

  // Starts at revision 0, so the 4 read afterwards can only have come across with the assignment.
  // The copy constructor is checked separately below.
  NxFileInfo copy(0);
  copy = *static_cast<NxFileInfo*>(info.get());
  EXPECT_EQ(copy.GetRevision(), 4u);
  NxFileInfoExtended copied(*static_cast<NxFileInfoExtended*>(extended.get()));
  EXPECT_EQ(copied.GetRevision(), 2u);
}

TEST(ParamObjects, NewRecordsHoldOnlyZerosAndEmptyValues) {
  NxFileInfoRootBlock r(7);
  // Fields joined by OR give 0 only if each of them is 0, so one check covers the group; a failure
  // shows the stray bits but not which field held them.
  EXPECT_EQ(r.version | r.usedClusters | r.freeClusters | r.totalClusters | r.clusterSize |
                r.freeStoreFormat | r.lastReEncodedRecordId | r.flagWord |
                r.storageHeaderVersion,
            0u);
  EXPECT_EQ(r.fileSize, NxInt64(0));
  EXPECT_TRUE(r.creationStamp.IsClear());
  EXPECT_EQ(r.databaseVersion | r.compatibilityVersion | r.requiredBuild | r.transactionId |
                r.serviceId,
            0u);
  EXPECT_TRUE(r.highestSurrogate.IsNull());
  EXPECT_TRUE(r.dictionaryName.IsEmpty());
  EXPECT_TRUE(r.parentDatabaseName.IsEmpty());
  EXPECT_EQ(r.databaseProperties | r.typeManagerVersion | r.convertToDupTree, 0);
  EXPECT_EQ(r.dictionaryVersion, NxDictVersInfo());
  // An all-zero dictionary version is a value like another here and does not count as unknown.
  EXPECT_FALSE(r.dictionaryVersion.VersionsUnknown());

  NxFileInfoExtended e(4);
  EXPECT_EQ(e.freeStoreNodes | e.clustersInFreeStoreNodes | e.records |
                e.recordsWithContinuation | e.lateFreeRuns | e.clustersInRecords | e.freeAreas |
                e.adjacentFreeAreas | e.freeClustersCounted,
            0u);
}

TEST(ParamObjects, EncryptionIsBitZeroOfTheFlagWord) {
  NxFileInfo info(4);
  EXPECT_EQ(info.IsEncrypted(), 0);
  info.flagWord = 1;
  EXPECT_EQ(info.IsEncrypted(), 1);
  // Every bit except bit zero is set, so a query that merely tested the word for nonzero would
  // wrongly answer 1.
  info.flagWord = 0xFFFFFFFEu;
  EXPECT_EQ(info.IsEncrypted(), 0);
}

// Sets one bit at a time and asks all ten queries, so a query that reads a neighbour's bit fails
// as well as one that misses its own. The answer must be exactly 1, not the masked value: for bit
// 15 that would be 32768.
TEST(ParamObjects, EachPropertyQueryAnswersItsOwnBit) {
  using Query = unsigned short (NxFileInfoRootBlock::*)() const;
  struct Case {
    u16 bit;
    Query query;
  } cases[] = {
      {1u << 2, &NxFileInfoRootBlock::IsOneFile},
      {1u << 3, &NxFileInfoRootBlock::IsMasterDictionary},
      {1u << 4, &NxFileInfoRootBlock::IsWorkSpace},
      {1u << 6, &NxFileInfoRootBlock::IsDictionary},
      {1u << 8, &NxFileInfoRootBlock::IsReplicationEnabled},
      {1u << 11, &NxFileInfoRootBlock::IsVersioningStarted},
      {1u << 12, &NxFileInfoRootBlock::IsRecoverySupressed},
      {1u << 13, &NxFileInfoRootBlock::IsReorgStarted},
      {1u << 14, &NxFileInfoRootBlock::IsReindexStarted},
      {1u << 15, &NxFileInfoRootBlock::IsUpdateStarted},
  };
  for (const Case& set : cases) {
    NxFileInfoRootBlock r(3);
    r.databaseProperties = set.bit;
    for (const Case& asked : cases) {
      EXPECT_EQ((r.*asked.query)(), asked.bit == set.bit ? 1 : 0)
          << std::hex << set.bit << " asked " << asked.bit;
    }
  }
  // Bits without a query answer nothing.
  NxFileInfoRootBlock r(3);
  // 0x0623 sets bits 0, 1, 5, 9 and 10, none of which is in the table.
  r.databaseProperties = 0x0623;
  for (const Case& asked : cases) EXPECT_EQ((r.*asked.query)(), 0);
}

TEST(ParamObjects, RequiredBuildSplitsIntoFourParts) {
  // From the top, the packed number holds 4 bits major, 4 bits minor, 8 bits release and 16 bits
  // build. 0xC00200E5 splits into C, 0, 02 and 00E5, which is 12, 0, 2 and 229. The all-ones row
  // gives the largest value of each part and shows that the top bit is not taken for a sign.
  struct Case {
    u32 packed;
    int major, minor, release, build;
  } cases[] = {
      {0xC00200E5u, 12, 0, 2, 229},
      {0xA0000028u, 10, 0, 0, 40},
      {0x50030050u, 5, 0, 3, 80},
      {0xFFFFFFFFu, 15, 15, 255, 65535},
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    NxFileInfoRootBlock r(2);
    r.requiredBuild = c.packed;
    // The parts start at -1 so that the all-zero row proves that each one is really written.
    int major = -1, minor = -1, release = -1, build = -1;
    r.GetNeededBuild(major, minor, release, build);
    EXPECT_EQ(major, c.major) << std::hex << c.packed;
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(release, c.release);
    EXPECT_EQ(build, c.build);
  }
}

// A block-file status whose every field holds a value of its own.
BlkStateParam Status() {
  BlkStateParam s;
  s.version = 7;
  s.used = 11;
  s.freeClusters = 12;
  s.capacity = 13;
  // Needs more than 32 bits; a copy cut to 32 would arrive as 0x23456789.
  s.fileSize = NxInt64(0x123456789LL);
  s.clusterSize = 512;
  s.fspFormat = 3;
  s.storageHeaderVersion = 4;
  s.creationStamp = NxDateTime(2020, 1, 2, 3, 4, 5);
  s.modificationStamp = NxDateTime(2021, 6, 7, 8, 9, 10);
  s.lastReencoded = 99;
  // Bit zero is the encryption bit, so once this word reaches a record its IsEncrypted() answers
  // 1.
  s.flags = 1;
  s.kindFlags = 0x40;
  return s;
}

// The fields build up with the revision: 1 adds the free-store format, 2 the storage header
// version and the stamps, 4 the last re-encoded record and the flag word. Revisions 3 and 5 add
// nothing among the fields checked. An older revision still succeeds, and its later fields stay at
// their initial zeros.
TEST(FileInfoFilling, EachRevisionGetsOnlyItsOwnFields) {
  const BlkStateParam status = Status();
  for (unsigned int revision = 0; revision <= 5; ++revision) {
    NxFileInfo info(revision);
    ASSERT_EQ(NxFillFileInfo(&info, status, nullptr), 0) << revision;
    EXPECT_EQ(info.version, 7u);
    EXPECT_EQ(info.usedClusters, 11u);
    EXPECT_EQ(info.freeClusters, 12u);
    EXPECT_EQ(info.totalClusters, 13u);
    EXPECT_EQ(info.fileSize, NxInt64(0x123456789LL));
    EXPECT_EQ(info.clusterSize, 512u);
    EXPECT_EQ(info.freeStoreFormat, revision >= 1 ? 3u : 0u) << revision;
    EXPECT_EQ(info.storageHeaderVersion, revision >= 2 ? 4u : 0u) << revision;
    EXPECT_EQ(info.creationStamp.IsClear(), revision < 2) << revision;
    if (revision >= 2) {
      EXPECT_EQ(info.modificationStamp.Compare(status.modificationStamp, NxCMP_IGNOREWILDCARDS),
                0);
    }
    EXPECT_EQ(info.lastReEncodedRecordId, revision >= 4 ? 99u : 0u) << revision;
    // Read through the flag word, which is 1 in the status: an encrypted file shows as unencrypted
    // in a record below revision 4.
    EXPECT_EQ(info.IsEncrypted(), revision >= 4 ? 1 : 0) << revision;
  }
}

// Unlike the plain record, which is filled as far as its revision goes, these two kinds are
// refused outright below revision 4, before any of the checked fields is touched.
TEST(FileInfoFilling, KindAndExtendedRecordsNeedRevisionFour) {
  const BlkStateParam status = Status();
  // The counts run from 1 to 9 because several have other names in the record, such as
  // splitRecords, which becomes recordsWithContinuation; a swapped pair would show.
  BlkStateExtParam counts;
  counts.nodes = 1;
  counts.nodeClusters = 2;
  counts.records = 3;
  counts.splitRecords = 4;
  counts.lateFreeRuns = 5;
  counts.recordClusters = 6;
  counts.freeAreas = 7;
  counts.adjacentFreeAreas = 8;
  counts.freeClusters = 9;

  NxFileInfoY oldKind(3);
  EXPECT_EQ(oldKind.GetType(), NxPARAM_FILE_INFO_Y);
  EXPECT_EQ(NxFillFileInfo(&oldKind, status, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(oldKind.version | oldKind.fileKind, 0u);  // nothing written
  NxFileInfoY kind(4);
  ASSERT_EQ(NxFillFileInfo(&kind, status, nullptr), 0);
  EXPECT_EQ(kind.fileKind, 0x40u);
  EXPECT_EQ(kind.version, 7u);

  NxFileInfoExtended oldExtended(3);
  // The counts are supplied here, so the refusal is due to the revision alone.
  EXPECT_EQ(NxFillFileInfo(&oldExtended, status, &counts), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(oldExtended.version | oldExtended.records, 0u);
  NxFileInfoExtended extended(4);
  // Now the revision suffices and the missing counts are the reason. The same record is filled by
  // the next call, so a refusal does not spoil it.
  EXPECT_EQ(NxFillFileInfo(&extended, status, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  ASSERT_EQ(NxFillFileInfo(&extended, status, &counts), 0);
  EXPECT_EQ(extended.freeStoreNodes, 1u);
  EXPECT_EQ(extended.clustersInFreeStoreNodes, 2u);
  EXPECT_EQ(extended.records, 3u);
  EXPECT_EQ(extended.recordsWithContinuation, 4u);
  EXPECT_EQ(extended.lateFreeRuns, 5u);
  EXPECT_EQ(extended.clustersInRecords, 6u);
  EXPECT_EQ(extended.freeAreas, 7u);
  EXPECT_EQ(extended.adjacentFreeAreas, 8u);
  EXPECT_EQ(extended.freeClustersCounted, 9u);

  // A root-block record takes its file part; the root-block part stays.
  NxFileInfoRootBlock root(2);
  // Revision 2 is enough for this kind, and it is also the lowest that receives the storage header
  // version checked next.
  ASSERT_EQ(NxFillFileInfo(&root, status, nullptr), 0);
  EXPECT_EQ(root.storageHeaderVersion, 4u);
  EXPECT_EQ(root.databaseVersion, 0u);
  EXPECT_EQ(NxFillFileInfo(nullptr, status, nullptr), ERR_NX_ILLEGAL_PARAMETER);
}

}  // namespace
