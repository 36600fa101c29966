// Parameter objects and the file information records.
#include <gtest/gtest.h>

#include <memory>

#include "inc/nxparamobj.h"

namespace {

TEST(ParamObjects, TypeNumbersAndRevisionsAreThoseOfTheirKinds) {
  // Held through the base class, so the type numbers must come from the objects themselves and not
  // from the static type of the pointer.
  std::unique_ptr<NxParamObject> info(new NxFileInfo(4));
  std::unique_ptr<NxParamObject> extended(new NxFileInfoExtended(2));
  std::unique_ptr<NxParamObject> root(new NxFileInfoRootBlock(3));
  EXPECT_EQ(info->GetType(), 1u);
  EXPECT_EQ(extended->GetType(), 2u);
  EXPECT_EQ(root->GetType(), 5u);
  EXPECT_EQ(info->GetRevision(), 4u);
  EXPECT_EQ(extended->GetRevision(), 2u);
  EXPECT_EQ(root->GetRevision(), 3u);

  // Starts with revision 0, so the 4 found afterwards can only come from the assignment. The casts
  // are valid because each object was created above as exactly that type.
  NxFileInfo copy(0);
  copy = *static_cast<NxFileInfo*>(info.get());
  EXPECT_EQ(copy.GetRevision(), 4u);
  NxFileInfoExtended copied(*static_cast<NxFileInfoExtended*>(extended.get()));
  EXPECT_EQ(copied.GetRevision(), 2u);
}

TEST(ParamObjects, NewRecordsHoldOnlyZerosAndEmptyValues) {
  NxFileInfoRootBlock r(7);
  // The OR of several fields is 0 only if each of them is 0, so one check covers the whole group.
  // A failure shows the stray bits but not which field holds them.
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
  // All bits except bit zero are set, so a query that merely tested the word for non-zero would
  // fail here.
  info.flagWord = 0xFFFFFFFEu;
  EXPECT_EQ(info.IsEncrypted(), 0);
}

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
  // Sets one bit at a time and asks all ten queries, so a query that reads a neighbour's bit is
  // caught as well as one that misses its own.
  for (const Case& set : cases) {
    NxFileInfoRootBlock r(3);
    r.databaseProperties = set.bit;
    for (const Case& asked : cases) {
      // The answer must be exactly 1, not the masked bit: for bit 15 an unreduced mask would give
      // 32768.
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
  // From the top, the packed word has 4 bits for major, 4 for minor, 8 for release and 16 for
  // build. 0xC00200E5 splits into C, 0, 02 and 00E5, which is 12, 0, 2 and 229. The row of all
  // ones gives the largest value of each part.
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
    // Starting at -1 keeps the row of zeros meaningful, since outputs that were never written
    // would not match it.
    int major = -1, minor = -1, release = -1, build = -1;
    r.GetNeededBuild(major, minor, release, build);
    EXPECT_EQ(major, c.major) << std::hex << c.packed;
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(release, c.release);
    EXPECT_EQ(build, c.build);
  }
}

}  // namespace
