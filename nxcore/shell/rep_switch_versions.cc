// The replicator switch's dictionary versions: the database's revision and
// update logs (internal records 2 and 4) and its dictionary version record.
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/shell/rev_log_format.h"

namespace {

// The change word of a revision taken over from another branch: its time
// is not when this dictionary was modified.
constexpr u16 kImportedRevisionChanges = NxREVLOG_BRANCH_IMPORTED;

// The record-header length of the data file's records.
u32 HeaderLength(ZIRO* file) {
  return file != nullptr && file->GetHandle() != nullptr ? BlkRecHdSize(file->GetHandle()) : 0;
}

int StoreImage(NxReplicatorSwitch& sw, const std::vector<u8>& image, u16 kind) {
  MemFile record(static_cast<int>(image.size()));
  const int size = static_cast<int>(image.size());
  if (record.Put(image.data(), 0, size) != size) return ERR_NX_MEMORY;
  return sw.nrp_StoreInternalRecord(&record, static_cast<u32>(image.size()), kind);
}

}  // namespace

int NxReplicatorSwitch::nrp_StoreRevisionLogs(NxRevisionLogs& logs) {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  std::vector<nx_shell::RevisionLogImage> entries;
  for (u32 i = 0; i < logs.GetNum(); ++i) {
    const NxRevisionLog* e = logs.Element(i);
    if (e == nullptr) continue;
    entries.push_back({e->revision, e->changes, e->revision_predec, e->revtime});
  }
  return StoreImage(*this,
                    nx_shell::EncodeRevisionLogs(entries, rootBlock_->version,
                                                 HeaderLength(GetDataFile())),
                    NxIR_REVLOG);
}

int NxReplicatorSwitch::nrp_StoreUpdateLogs(NxUpdateLogs& logs, u32 revision) {
  if (rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  std::vector<nx_shell::UpdateLogImage> entries;
  for (u32 i = 0; i < logs.GetNum(); ++i) {
    const NxUpdateLogEntry* e = logs.Element(i);
    if (e == nullptr) continue;
    entries.push_back({e->revision, e->attr, e->classid, e->revision_predec, e->svname, e->idxname});
  }
  return StoreImage(*this,
                    nx_shell::EncodeUpdateLogs(entries, revision, rootBlock_->version,
                                               HeaderLength(GetDataFile())),
                    NxIR_REVCHGLOG);
}

int NxReplicatorSwitch::nrp_SetVersions(u16 layoutVersion, u16 indexVersion, u16 revision,
                                        NxRevisionLogs* revisionLogs, NxUpdateLogs* updateLogs) {
  if (rootBlock_ == nullptr || owner_ == nullptr) return ERR_NX_NOT_OPENED;
  NxRevisionLogs storedRevisions;
  NxUpdateLogs storedUpdates;
  // Stored logs that could not be read are not rewritten: the merge would
  // keep only the added entries.
  int rc = owner_->GetRevision(0, storedRevisions, storedUpdates);
  if (rc < 0) return rc;
  // The logs and the version record change together or not at all.
  bool began = false;
  rc = BeginInternal(began);
  if (rc < 0) return rc;
  NxRevisionLogs revisions;
  rc = MergeRevisionLogs(storedRevisions, revisionLogs, revisions);
  if (rc >= 0) rc = nrp_StoreRevisionLogs(revisions);
  NxUpdateLogs updates;
  if (rc >= 0) rc = MergeUpdateLogs(storedUpdates, updateLogs, updates);
  if (rc >= 0) rc = nrp_StoreUpdateLogs(updates, revision);
  NxDictVersInfo info;
  if (rc >= 0) rc = GetDictVersInfo(info);  // a dictionary's zero creation time is its file's
  if (rc >= 0) {
    const u32 added = revisionLogs != nullptr ? revisionLogs->GetNum() : 0;
    const NxRevisionLog* last = added != 0 ? revisionLogs->Element(added - 1) : nullptr;
    if (last != nullptr && last->changes != kImportedRevisionChanges) {
      info.modificationTime = last->revtime;
    }
    info.layoutVersion = layoutVersion;
    info.indexVersion = indexVersion;
    info.revision = revision;
    // A database carries its dictionary's record.
    NxClassDict* dictionary = owner_->GetDictionaryPtr();
    NxAdmin* dictionaryAdmin = dictionary != nullptr ? dictionary->GetAdmin() : nullptr;
    if (base_ != nullptr && !base_->IsDictionary() && dictionaryAdmin != nullptr &&
        dictionaryAdmin != owner_) {
      rc = dictionaryAdmin->GetDictVersInfo(info);
    }
  }
  if (rc >= 0) rc = nrp_SetDictVersInfo(info);
  if (rc >= 0) rc = nrp_FlushRootBlock();
  return EndInternal(began, rc);
}
