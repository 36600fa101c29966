// The payload form of database file information: the fields travel by the
// partner's version, and the reader keeps only what the receiving record's
// revision defines.
#include "clientserver/nixo_com_job.h"
#include "inc/nxerror.h"
#include "inc/nxparamobj.h"
#include "inc/nxtypmgr.h"

namespace {

// Partner versions from which each part travels.
constexpr int kFullLength = 0x1000;
// A partner at 0x700, for instance, gets the free-store format and the stamps, but neither the
// flag words nor the root block's part, and the file size in 32 bits.
constexpr int kFreeStore = 0x609;
constexpr int kStamps = 0x610;
constexpr int kRootBlock = 0x800;
constexpr int kFlags = 0x805;
// Measured against the caller's version argument, not against the partner's protocol; the flag
// words need both this and kFlags.
constexpr u8 kFlagsVersion = 4;
// Equal to kFlagsVersion, so the calls without a version argument include the flag words for
// partners from 0x805 on.
constexpr u8 kDefaultVersion = 4;

}  // namespace

// The root block's part of a root-block record, behind the common fields.
int NxNixoComJob::PutDataRootBlock(const NxFileInfoRootBlock& r) {
  // The order in this and the following arrays is the order on the wire. GetDataRootBlock takes
  // the values back by index, so a change here needs the same change there.
  const u32 words[5] = {r.databaseVersion, r.compatibilityVersion, r.requiredBuild,
                        r.transactionId, r.serviceId};
  const NxDateTime stamps[3] = {r.databaseCreationTime, r.modificationTime,
                                r.parentCreationTime};
  const NxString names[3] = {r.dictionaryName, r.dictionaryServer, r.parentDatabaseName};
  const u16 flags[2] = {r.databaseProperties, r.typeManagerVersion};
  int rc = PutData(words, NxU4B_T, 5);
  if (rc == 0) rc = PutData(&r.highestSurrogate, NxOBJID_T, 1);
  if (rc == 0) rc = PutData(stamps, NxDATIME_T, 3);
  if (rc == 0) rc = PutData(names, NxSTRING_T, 3);
  if (rc == 0) rc = PutData(flags, NxU2B_T, 2);
  if (rc == 0) rc = PutDataDictVersInfo(&r.dictionaryVersion);
  // Goes last, so a partner from 0x800 to 0x804 gets the same layout without this tail.
  if (rc == 0 && PartnersProtocol() >= kFlags) rc = PutData(&r.convertToDupTree, NxU2B_T, 1);
  return rc;
}

// Fills the record step by step and stops at the first error. What was stored before stays in the
// record, so its content counts only when 0 is returned.
int NxNixoComJob::GetDataRootBlock(NxFileInfoRootBlock& r) {
  u32 words[5] = {};
  int rc = GetData(words, NxU4B_T, 5);
  if (rc != 0) return rc;
  r.databaseVersion = words[0];
  r.compatibilityVersion = words[1];
  r.requiredBuild = words[2];
  r.transactionId = words[3];
  r.serviceId = words[4];
  rc = GetData(&r.highestSurrogate, NxOBJID_T, 1);
  NxDateTime stamps[3] = {NxDateTime(0, 0, 0, 0, 0, 0), NxDateTime(0, 0, 0, 0, 0, 0),
                          NxDateTime(0, 0, 0, 0, 0, 0)};
  if (rc == 0) rc = GetData(stamps, NxDATIME_T, 3);
  if (rc != 0) return rc;
  r.databaseCreationTime = stamps[0];
  r.modificationTime = stamps[1];
  r.parentCreationTime = stamps[2];
  NxString names[3];
  rc = GetData(names, NxSTRING_T, 3);
  if (rc != 0) return rc;
  r.dictionaryName = names[0];
  r.dictionaryServer = names[1];
  r.parentDatabaseName = names[2];
  u16 flags[2] = {0, 0};
  rc = GetData(flags, NxU2B_T, 2);
  if (rc != 0) return rc;
  r.databaseProperties = flags[0];
  r.typeManagerVersion = flags[1];
  rc = GetDataDictVersInfo(&r.dictionaryVersion);
  // For a partner below 0x805 the root block's part ends here, and convertToDupTree keeps the
  // value the record had.
  if (rc != 0 || PartnersProtocol() < kFlags) return rc;
  // Read into a local even when the record's revision lacks the field: the two bytes have to leave
  // the body either way, or the next read would start on them.
  u16 dupTree = 0;
  rc = GetData(&dupTree, NxU2B_T, 1);
  if (rc == 0 && r.GetRevision() >= NxFileInfoRootBlock::kDupTreeRevision) {
    r.convertToDupTree = dupTree;
  }
  return rc;
}

int NxNixoComJob::PutDataFI(const NxFileInfo* info) { return PutDataFI(info, kDefaultVersion); }

int NxNixoComJob::GetDataFI(NxFileInfo* info) { return GetDataFI(info, kDefaultVersion); }

// Writes the common fields, then the part that belongs to the record's type. The type itself is
// not written, so the reader has to be handed a record of the same type, and both sides have to
// use the same version argument.
int NxNixoComJob::PutDataFI(const NxFileInfo* info, u8 version) {
  if (info == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int p = PartnersProtocol();
  const unsigned type = info->GetType();
  const u32 counters[4] = {info->version, info->usedClusters, info->freeClusters,
                           info->totalClusters};
  int rc = PutData(counters, NxU4B_T, 4);
  if (rc == 0) {
    // Below 0x1000 the size has four bytes on the wire, its low half; the reader rebuilds it with
    // 0 as the other half.
    rc = p < kFullLength ? PutData(&info->fileSize.low, NxU4B_T, 1)
                         : PutData(&info->fileSize, NxINT64_T, 1);
  }
  const u16 clusterSize = static_cast<u16>(info->clusterSize);
  if (rc == 0) rc = PutData(&clusterSize, NxU2B_T, 1);
  if (rc == 0 && p >= kFreeStore) rc = PutData(&info->freeStoreFormat, NxU4B_T, 1);
  if (rc == 0 && p >= kStamps) {
    rc = PutData(&info->storageHeaderVersion, NxU4B_T, 1);
    if (rc == 0) rc = PutData(&info->creationStamp, NxDATIME_T, 1);
    if (rc == 0) rc = PutData(&info->modificationStamp, NxDATIME_T, 1);
  }
  // A partner at 0x900 with version 3 gets no flag words; a reader called with version 4 for that
  // payload would take the bytes that follow for them.
  if (rc == 0 && p >= kFlags && version >= kFlagsVersion) {
    const u32 words[2] = {info->lastReEncodedRecordId, info->flagWord};
    rc = PutData(words, NxU4B_T, 2);
  }
  if (rc == 0 && type == NxPARAM_FILE_INFO_EXTENDED) {
    const auto* e = static_cast<const NxFileInfoExtended*>(info);
    const u32 counts[9] = {e->freeStoreNodes,    e->clustersInFreeStoreNodes,
                           e->records,           e->recordsWithContinuation,
                           e->lateFreeRuns,      e->clustersInRecords,
                           e->freeAreas,         e->adjacentFreeAreas,
                           e->freeClustersCounted};
    rc = PutData(counts, NxU4B_T, 9);
  }
  // A root-block record for a partner below 0x800 goes with its common fields only, and that is no
  // error.
  if (rc == 0 && type == NxPARAM_FILE_INFO_ROOT_BLOCK && p >= kRootBlock) {
    rc = PutDataRootBlock(*static_cast<const NxFileInfoRootBlock*>(info));
  }
  return rc;
}

// The partner's version decides what is read, the record's revision what is stored. A part the
// record cannot hold is still taken from the body, so that the fields behind it are read from the
// right place.
int NxNixoComJob::GetDataFI(NxFileInfo* info, u8 version) {
  if (info == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int p = PartnersProtocol();
  const unsigned type = info->GetType();
  const unsigned revision = info->GetRevision();
  u32 counters[4] = {0, 0, 0, 0};
  int rc = GetData(counters, NxU4B_T, 4);
  if (rc != 0) return rc;
  info->version = counters[0];
  info->usedClusters = counters[1];
  info->freeClusters = counters[2];
  info->totalClusters = counters[3];
  if (p < kFullLength) {
    u32 low = 0;
    rc = GetData(&low, NxU4B_T, 1);
    if (rc == 0) info->fileSize = NxInt64(low, 0);
  } else {
    rc = GetData(&info->fileSize, NxINT64_T, 1);
  }
  u16 clusterSize = 0;
  if (rc == 0) rc = GetData(&clusterSize, NxU2B_T, 1);
  if (rc != 0) return rc;
  info->clusterSize = clusterSize;
  if (p >= kFreeStore) {
    u32 format = 0;
    rc = GetData(&format, NxU4B_T, 1);
    if (rc != 0) return rc;
    if (revision >= NxFileInfo::kFreeStoreRevision) info->freeStoreFormat = format;
  }
  if (p >= kStamps) {
    u32 header = 0;
    NxDateTime stamps[2] = {NxDateTime(0, 0, 0, 0, 0, 0), NxDateTime(0, 0, 0, 0, 0, 0)};
    rc = GetData(&header, NxU4B_T, 1);
    if (rc == 0) rc = GetData(stamps, NxDATIME_T, 2);
    if (rc != 0) return rc;
    // The header version and both stamps hang on one revision, so a record takes all three or
    // none.
    if (revision >= NxFileInfo::kStampsRevision) {
      info->storageHeaderVersion = header;
      info->creationStamp = stamps[0];
      info->modificationStamp = stamps[1];
    }
  }
  if (p >= kFlags && version >= kFlagsVersion) {
    u32 words[2] = {0, 0};
    rc = GetData(words, NxU4B_T, 2);
    if (rc != 0) return rc;
    if (revision >= NxFileInfo::kFlagsRevision) {
      info->lastReEncodedRecordId = words[0];
      info->flagWord = words[1];
    }
  }
  if (type == NxPARAM_FILE_INFO_EXTENDED) {
    u32 counts[9] = {};
    rc = GetData(counts, NxU4B_T, 9);
    if (rc != 0) return rc;
    auto* e = static_cast<NxFileInfoExtended*>(info);
    e->freeStoreNodes = counts[0];
    e->clustersInFreeStoreNodes = counts[1];
    e->records = counts[2];
    e->recordsWithContinuation = counts[3];
    e->lateFreeRuns = counts[4];
    e->clustersInRecords = counts[5];
    e->freeAreas = counts[6];
    e->adjacentFreeAreas = counts[7];
    e->freeClustersCounted = counts[8];
  }
  if (type == NxPARAM_FILE_INFO_ROOT_BLOCK && p >= kRootBlock) {
    return GetDataRootBlock(*static_cast<NxFileInfoRootBlock*>(info));
  }
  return 0;
}
