// Parameter objects: blocks of information that kernel calls hand back and
// that travel between client and server. The caller constructs one with the
// revision it understands; a filler writes only the fields that revision
// defines, so an object of an older revision is never written beyond its
// own fields. The type number tells the kind of block.
//
// The file information records describe one database file: NxFileInfo the
// state of its block file, NxFileInfoExtended adds the counts of a full
// scan, NxFileInfoRootBlock the content of a data file's root block.
//
// Plain values that the caller owns; not thread-safe.
#ifndef NX_INC_NXPARAMOBJ_H_
#define NX_INC_NXPARAMOBJ_H_

#include "inc/nxadmprops.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

// Type numbers of the parameter objects. Sent over the client/server
// channel: changing them breaks every peer.
constexpr unsigned int NxPARAM_FILE_INFO = 1;
constexpr unsigned int NxPARAM_FILE_INFO_EXTENDED = 2;
constexpr unsigned int NxPARAM_PROFILE_INFO = 3;
constexpr unsigned int NxPARAM_FILE_INFO_ROOT_BLOCK = 5;
constexpr unsigned int NxPARAM_RESTORE_DESC = 8;
constexpr unsigned int NxPARAM_FILE_INFO_Y = 16;

class BlkStateExtParam;
class BlkStateParam;

class NX_EXPORT NxParamObject {
 public:
  explicit NxParamObject(unsigned int revision) : revision_(revision) {}
  NxParamObject(const NxParamObject& other) = default;
  NxParamObject& operator=(const NxParamObject& other) = default;
  virtual ~NxParamObject();
  virtual unsigned int GetType() const = 0;

  unsigned int GetRevision() const { return revision_; }

 private:
  u32 revision_;
};

// The state of a database's block file. The revision decides which fields
// a filler writes: the first six always, the free-store format from 1,
// the storage header version and the two stamps from 2, the last
// re-encoded record id and the flag word from 4.
class NX_EXPORT NxFileInfo : public NxParamObject {
 public:
  explicit NxFileInfo(unsigned int revision);
  ~NxFileInfo() override;
  unsigned int GetType() const override;

  // Bit 0 of the flag word.
  unsigned short IsEncrypted() const { return (flagWord & 1u) != 0; }

  u32 version = 0;
  u32 usedClusters = 0;
  u32 freeClusters = 0;
  u32 totalClusters = 0;
  NxInt64 fileSize;
  u32 clusterSize = 0;
  u32 freeStoreFormat = 0;         // revision 1 and above
  u32 lastReEncodedRecordId = 0;   // revision 4 and above
  u32 flagWord = 0;                // revision 4 and above; bit 0: encrypted
  u32 storageHeaderVersion = 0;    // revision 2 and above
  NxDateTime creationStamp{0, 0, 0, 0, 0, 0};      // revision 2 and above
  NxDateTime modificationStamp{0, 0, 0, 0, 0, 0};  // revision 2 and above

  // The lowest revision of each optional part.
  static constexpr unsigned int kFreeStoreRevision = 1;
  static constexpr unsigned int kStampsRevision = 2;
  static constexpr unsigned int kFlagsRevision = 4;
};

// Adds the counts of a full scan of the block file; a filler writes them
// only from revision 4 on.
class NX_EXPORT NxFileInfoExtended : public NxFileInfo {
 public:
  explicit NxFileInfoExtended(unsigned int revision);
  ~NxFileInfoExtended() override;
  unsigned int GetType() const override;

  u32 freeStoreNodes = 0;
  u32 clustersInFreeStoreNodes = 0;
  u32 records = 0;
  u32 recordsWithContinuation = 0;
  u32 lateFreeRuns = 0;
  u32 clustersInRecords = 0;
  u32 freeAreas = 0;
  u32 adjacentFreeAreas = 0;
  u32 freeClustersCounted = 0;

  static constexpr unsigned int kCountsRevision = 4;
};

// The replication agent's record of a block file: adds the storage kind
// flags, which a filler writes from revision 4 on.
class NX_EXPORT NxFileInfoY : public NxFileInfo {
 public:
  explicit NxFileInfoY(unsigned int revision);
  ~NxFileInfoY() override;
  unsigned int GetType() const override;

  u32 fileKind = 0;

  static constexpr unsigned int kFileKindRevision = 4;
};

// Fills a file information record from its block file's status, only with
// the fields the record's revision has; a root-block record gets its
// NxFileInfo part (the root-block part comes from the root block). An
// extended record needs the extended status too. ERR_NX_ILLEGAL_PARAMETER,
// with nothing written, for an extended or kind record below revision 4, an
// extended record without the extended status, or no record.
NX_EXPORT int NxFillFileInfo(NxFileInfo* info, const BlkStateParam& status,
                             const BlkStateExtParam* extended);

// The database properties are the root block's (inc/nxadmprops.h).

// Adds the content of a data file's root block; the two ids come from the
// database's replicator switch. "Convert to dup tree" is written from
// revision 3 on.
class NX_EXPORT NxFileInfoRootBlock : public NxFileInfo {
 public:
  explicit NxFileInfoRootBlock(unsigned int revision);
  ~NxFileInfoRootBlock() override;
  unsigned int GetType() const override;

  // Splits the required build into its four parts.
  void GetNeededBuild(int& major, int& minor, int& release, int& build) const;

  unsigned short IsOneFile() const { return Has(NxADM_DBPROPS_ONE_FILE); }
  unsigned short IsMasterDictionary() const { return Has(NxADM_DBPROPS_MASTERDICT); }
  unsigned short IsWorkSpace() const { return Has(NxADM_DBPROPS_WORKSPACE); }
  unsigned short IsDictionary() const { return Has(NxADM_DBPROPS_DICTIONARY); }
  unsigned short IsReplicationEnabled() const { return Has(NxADM_REPLICATION_ENABLED); }
  unsigned short IsVersioningStarted() const { return Has(NxADM_VERSIONING_STARTED); }
  unsigned short IsRecoverySupressed() const { return Has(NxADM_RECOVERY_SUPRESSED); }
  unsigned short IsReorgStarted() const { return Has(NxADM_REORG_STARTED); }
  unsigned short IsReindexStarted() const { return Has(NxADM_REINDEX_STARTED); }
  unsigned short IsUpdateStarted() const { return Has(NxADM_UPDATE_STARTED); }

  u32 databaseVersion = 0;
  u32 compatibilityVersion = 0;
  u32 requiredBuild = 0;  // packed, see GetNeededBuild
  u32 transactionId = 0;
  u32 serviceId = 0;
  NxObjId highestSurrogate;
  NxDateTime databaseCreationTime{0, 0, 0, 0, 0, 0};
  NxDateTime modificationTime{0, 0, 0, 0, 0, 0};
  NxDateTime parentCreationTime{0, 0, 0, 0, 0, 0};
  NxString dictionaryName;
  NxString dictionaryServer;
  NxString parentDatabaseName;
  u16 databaseProperties = 0;
  u16 typeManagerVersion = 0;
  NxDictVersInfo dictionaryVersion;
  u16 convertToDupTree = 0;  // revision 3 and above

  static constexpr unsigned int kDupTreeRevision = 3;

 private:
  unsigned short Has(u16 bit) const { return (databaseProperties & bit) != 0; }
};

// Splits a root block's required build: major in bits 28-31, minor in
// bits 24-27, release in bits 16-23, build in bits 0-15.
NX_EXPORT void NxRootBlock_GetNeededBuild(u32 packed, int& major, int& minor, int& release,
                                          int& build);

#endif  // NX_INC_NXPARAMOBJ_H_
