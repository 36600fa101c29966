// Parameter objects and the file information records.
#include "inc/nxparamobj.h"

#include "inc/internal/nxblk.h"
#include "inc/nxerror.h"

// Gives callers typed records that describe a database file and fills them from the block layer's
// state. A caller constructs a record with a revision, and NxFillFileInfo asks the record for that
// revision and for its type. The revision decides which common fields are written, the type which
// derived fields follow. The root block record also unpacks its required build number into four
// parts.
NxParamObject::~NxParamObject() = default;

NxFileInfo::NxFileInfo(unsigned int revision) : NxParamObject(revision), fileSize(0) {}
NxFileInfo::~NxFileInfo() = default;
unsigned int NxFileInfo::GetType() const { return NxPARAM_FILE_INFO; }

NxFileInfoExtended::NxFileInfoExtended(unsigned int revision) : NxFileInfo(revision) {}
NxFileInfoExtended::~NxFileInfoExtended() = default;
unsigned int NxFileInfoExtended::GetType() const { return NxPARAM_FILE_INFO_EXTENDED; }

NxFileInfoY::NxFileInfoY(unsigned int revision) : NxFileInfo(revision) {}
NxFileInfoY::~NxFileInfoY() = default;
unsigned int NxFileInfoY::GetType() const { return NxPARAM_FILE_INFO_Y; }

NxFileInfoRootBlock::NxFileInfoRootBlock(unsigned int revision) : NxFileInfo(revision) {}
NxFileInfoRootBlock::~NxFileInfoRootBlock() = default;
unsigned int NxFileInfoRootBlock::GetType() const { return NxPARAM_FILE_INFO_ROOT_BLOCK; }

void NxFileInfoRootBlock::GetNeededBuild(int& major, int& minor, int& release,
                                         int& build) const {
  NxRootBlock_GetNeededBuild(requiredBuild, major, minor, release, build);
}

void NxRootBlock_GetNeededBuild(u32 packed, int& major, int& minor, int& release, int& build) {
  // The packed word holds 4 bits of major, 4 of minor, 8 of release and 16 of build, from the top
  // down: 0x1203000A gives 1, 2, 3 and 10. The word is unsigned, so the top shift brings in zeros
  // and major needs no mask.
  major = static_cast<int>(packed >> 28);
  minor = static_cast<int>((packed >> 24) & 0xF);
  release = static_cast<int>((packed >> 16) & 0xFF);
  build = static_cast<int>(packed & 0xFFFF);
}

int NxFillFileInfo(NxFileInfo* info, const BlkStateParam& status,
                   const BlkStateExtParam* extended) {
  if (info == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const unsigned int revision = info->GetRevision();
  const unsigned int type = info->GetType();
  // Refused before anything is written, so a caller never sees a record
  // filled in part.
  if (type == NxPARAM_FILE_INFO_Y && revision < NxFileInfoY::kFileKindRevision) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // The extended record needs both a recent enough revision and the counts themselves; other types
  // ignore a null `extended`.
  if (type == NxPARAM_FILE_INFO_EXTENDED &&
      (revision < NxFileInfoExtended::kCountsRevision || extended == nullptr)) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }

  info->version = status.version;
  info->usedClusters = status.used;
  info->freeClusters = status.freeClusters;
  info->totalClusters = status.capacity;
  info->fileSize = status.fileSize;
  info->clusterSize = status.clusterSize;
  // Fields of later revisions are written only when the record's revision covers them; in an older
  // record they keep their previous values.
  if (revision >= NxFileInfo::kFreeStoreRevision) info->freeStoreFormat = status.fspFormat;
  if (revision >= NxFileInfo::kStampsRevision) {
    info->storageHeaderVersion = status.storageHeaderVersion;
    info->creationStamp = status.creationStamp;
    info->modificationStamp = status.modificationStamp;
  }
  if (revision >= NxFileInfo::kFlagsRevision) {
    info->lastReEncodedRecordId = status.lastReencoded;
    info->flagWord = status.flags;
  }

  if (type == NxPARAM_FILE_INFO_Y) {
    // The cast is unchecked and rests on GetType alone, so a class may answer this type only if it
    // really is an NxFileInfoY. The same holds for the extended branch. Other types take neither
    // branch, so a root block record's requiredBuild is not set here.
    static_cast<NxFileInfoY*>(info)->fileKind = status.kindFlags;
  } else if (type == NxPARAM_FILE_INFO_EXTENDED) {
    NxFileInfoExtended* e = static_cast<NxFileInfoExtended*>(info);
    e->freeStoreNodes = extended->nodes;
    e->clustersInFreeStoreNodes = extended->nodeClusters;
    e->records = extended->records;
    e->recordsWithContinuation = extended->splitRecords;
    e->lateFreeRuns = extended->lateFreeRuns;
    e->clustersInRecords = extended->recordClusters;
    e->freeAreas = extended->freeAreas;
    e->adjacentFreeAreas = extended->adjacentFreeAreas;
    e->freeClustersCounted = extended->freeClusters;
  }
  return 0;
}
