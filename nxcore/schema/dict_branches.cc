// The description table's side of a running schema modification: the
// handles it added, the versions it removed, how it ends or is taken
// back, and the branches every added description is compared in.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// An index change alone needs no new version.
constexpr u16 kIndexChangeOnly = 0x0004;
constexpr u16 kClassAdded = 0x0008;

}  // namespace

// ---------------------------------------------------------------------------
// Branch entries.

NxDictBranchEntry::NxDictBranchEntry()
    : revLog(new NxRevisionLog()), baseTime(NxDateTime::Null()), viewTime(NxDateTime::Null()) {
  revLog->revtime = NxDateTime::Null();
}

NxDictBranchEntry::NxDictBranchEntry(const NxRevisionLog& log)
    : revLog(new NxRevisionLog(log)), baseTime(NxDateTime::Null()), viewTime(NxDateTime::Null()) {}

NxDictBranchEntry::NxDictBranchEntry(const NxDictBranchEntry& other)
    : revLog(new NxRevisionLog(*other.revLog)), baseTime(other.baseTime), viewTime(other.viewTime) {}

NxDictBranchEntry::~NxDictBranchEntry() {
  delete updateLogs;
  delete revLog;
}

int NxDictBranchEntry::AddUpdEntry(const NxUpdateLogEntry& entry) {
  if (updateLogs == nullptr) {
    updateLogs = new (std::nothrow) NxUpdateLogs(10);
    if (updateLogs == nullptr) return ERR_NX_MEMORY;
  }
  return updateLogs->Append(entry);
}

// ---------------------------------------------------------------------------
// The modification's handles.

void NxMetaClasses::BeginModify() {
  (void)newHandles_.Clear();
  modificationFlags_ = 0;
}

int NxMetaClasses::AddNewHandle(NxMetaTypeHandle* handle) {
  return newHandles_.Insert(newHandles_.GetCount(), &handle);
}

int NxMetaClasses::AddRemovedVersion(NxMetaTypeHandle* handle, const NxString& typeName) {
  auto* removed = new (std::nothrow) NxRemovedVersion{handle, typeName};
  if (removed == nullptr) return ERR_NX_MEMORY;
  const int rc = removedVersions_.Insert(removedVersions_.GetCount(), &removed);
  if (rc < 0) delete removed;
  return rc;
}

void NxMetaClasses::EndModify() {
  for (u32 i = 0; i < removedVersions_.GetCount(); ++i) {
    NxRemovedVersion* removed = nullptr;
    if (removedVersions_.Get(i, &removed) != 0 || removed == nullptr) continue;
    NxMetaTypeHandle* h = removed->handle;
    (void)droppedHandles_.Insert(droppedHandles_.GetCount(), &h);  // grows only
    delete removed;
  }
  (void)removedVersions_.Clear();
  (void)newHandles_.Clear();
  DeleteBranches();
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) break;
    if (e->newest == nullptr) continue;
    for (NxMetaTypeHandle* h = e->newest->GetOlderVersion(); h != nullptr; h = h->GetOlderVersion()) {
      (void)h->UnloadClassDesc(NxFLAT);  // always 0
    }
  }
  modificationFlags_ = 0;
}

void NxMetaClasses::AbortModify() {
  for (u32 i = 0; i < removedVersions_.GetCount(); ++i) {
    NxRemovedVersion* removed = nullptr;
    if (removedVersions_.Get(i, &removed) != 0 || removed == nullptr) continue;
    NxString* name = nullptr;
    removed->handle->SetNewerVersion(nullptr);
    removed->handle->SetOlderVersion(nullptr);
    const int rc = RegisterHandle(removed->handle, name);
    if (rc != 0) delete removed->handle;  // a present handle took its data
    if (rc == 0 && name != nullptr && name->IsEmpty()) {
      Writer w(lock_);
      *name = removed->typeName;
      entries_.MarkNamesOutOfStep();
    }
    delete removed;
  }
  (void)removedVersions_.Clear();

  for (u32 i = 0; i < newHandles_.GetCount(); ++i) {
    NxMetaTypeHandle* h = nullptr;
    if (newHandles_.Get(i, &h) != 0 || h == nullptr) continue;
    Writer w(lock_);
    NxMetaClEntry* e = nullptr;
    u32 index = 0;
    u32 temporaryIndex = 0;
    u16 temporary = 0;
    const u32 number = h->GetDescId().classNumber;
    if (nts_Search(number, e, &index, &temporaryIndex, &temporary) != 0 || e == nullptr) continue;
    NxMetaTypeHandle* older = h->GetOlderVersion();
    NxMetaTypeHandle* newer = h->GetNewerVersion();
    if (newer != nullptr) newer->SetOlderVersion(older);
    if (older != nullptr) older->SetNewerVersion(newer);
    if (e->newest == h) e->newest = older;
    if (e->current == h) e->current = older;
    (void)h->UnloadClassDesc(NxFLAT);  // always 0
    NxMetaType* desc = h->GetLoaded();
    if (desc != nullptr && desc->GetHandle() == h) desc->SetHandle(nullptr);
    delete h;
    if (e->numVersions > 0) --e->numVersions;
    if (e->newest == nullptr) {
      (void)entries_.Delete(temporary != 0 ? temporaryIndex : index, e, temporary);
      delete e;
    }
  }
  (void)newHandles_.Clear();
  (void)UnloadAllClassDesc(1);
  DeleteBranches();
  modificationFlags_ = 0;
}

// ---------------------------------------------------------------------------
// Branches.

void NxMetaClasses::DeleteBranches() {
  if (branches_ == nullptr) return;
  for (NxDictBranchEntry* b : *branches_) delete b;
  delete branches_;
  branches_ = nullptr;
  currentBranch_ = -1;
}

int NxMetaClasses::GetNumBranches() const {
  return branches_ != nullptr ? static_cast<int>(branches_->size()) : 0;
}

NxDictBranchEntry* NxMetaClasses::GetBranch(int index, int create) {
  if (index == -2) index = currentBranch_;
  bool made = false;
  if (branches_ == nullptr) {
    if (create == 0) return nullptr;
    branches_ = new (std::nothrow) std::vector<NxDictBranchEntry*>();
    if (branches_ == nullptr) return nullptr;
    made = true;
  }
  const int count = static_cast<int>(branches_->size());
  if (create != 0 && (index == count || index == -1 || made)) {
    auto* entry = new (std::nothrow) NxDictBranchEntry();
    if (entry == nullptr) return nullptr;
    branches_->push_back(entry);
    return entry;
  }
  if (index < 0 || index >= count) return nullptr;
  return (*branches_)[static_cast<size_t>(index)];
}

NxRevisionLog* NxMetaClasses::GetRevLog(int index, int create) {
  NxDictBranchEntry* b = GetBranch(index, create);
  return b != nullptr ? b->revLog : nullptr;
}

NxUpdateLogs* NxMetaClasses::GetUpdateLogs(int index, int create) {
  NxDictBranchEntry* b = GetBranch(index, create);
  if (b == nullptr) return nullptr;
  if (b->updateLogs == nullptr && create != 0) b->updateLogs = new (std::nothrow) NxUpdateLogs(10);
  return b->updateLogs;
}

int NxMetaClasses::AddUpdEntry(int index, NxUpdateLogEntry& entry) {
  NxDictBranchEntry* b = GetBranch(index, 1);
  return b != nullptr ? b->AddUpdEntry(entry) : ERR_NX_RANGE;
}

int NxMetaClasses::GetDescription4Branch(NxDictBranchEntry* branch, NxMetaClEntry* entry,
                                         NxMetaType*& out) {
  out = nullptr;
  if (branch == nullptr || entry == nullptr || entry->newest == nullptr) return ERR_NX_RANGE;
  for (NxMetaTypeHandle* h = entry->newest; h != nullptr; h = h->GetOlderVersion()) {
    int error = 0;
    NxMetaType* desc = h->GetClassPtr(error, 1);
    if (desc == nullptr) continue;
    if (branch->viewTime.Compare(NxDateTime::Null(), NxCMP_IGNOREWILDCARDS) != 0 &&
        desc->GetTime().Compare(branch->viewTime, NxCMP_IGNOREWILDCARDS) > 0) {
      continue;
    }
    desc = h->GetClassPtr(error, 2);
    if (desc == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    out = desc;
    return 0;
  }
  return ERR_NX_RANGE;
}

int NxMetaClasses::SameDescription(NxMetaType* desc, NxClassId& found, u16& changes) {
  changes = 0;
  NxMetaClEntry* entry = nullptr;
  {
    Reader r(lock_);
    entry = entries_.SearchGet(desc->GetTypeName());
  }
  int result = entry == nullptr ? WRN_NX_DIFFERENT_DESCS : 0;
  if (GetNumBranches() == 0) (void)GetRevLog(0, 1);
  const int count = GetNumBranches();
  if (count == 0) return result;
  for (int b = 0; b < count; ++b) {
    currentBranch_ = b;
    NxDictBranchEntry* branch = GetBranch(b, 0);
    if (entry == nullptr) {
      branch->revLog->changes |= kClassAdded;
      continue;
    }
    NxMetaType* seen = nullptr;
    if (GetDescription4Branch(branch, entry, seen) != 0 || seen == nullptr) continue;
    u16 branchFlags = 0;
    const int compared = seen->SameDescription(desc, branchFlags);
    if (compared < 0) {
      currentBranch_ = -1;
      return compared;
    }
    const bool newest = seen->GetHandle() == entry->newest;
    if (newest) {
      const NxClassId& newestId = entry->newest->GetDescId();
      if (compared == WRN_NX_SAME_DESCS_NEW_VERSION && branchFlags != 0 &&
          branchFlags != kIndexChangeOnly) {
        result = WRN_NX_SAME_DESCS_NEW_VERSION;
        if (!(newestId.version < found.version)) found = newestId;
      } else if (compared == WRN_NX_SAME_DESCS_NEW_VERSION ||
                 compared == WRN_NX_SAME_DESCS_OLD_VERSION) {
        found = newestId;
        result = WRN_NX_SAME_DESCS_OLD_VERSION;
      } else if (compared == WRN_NX_DIFFERENT_DESCS) {
        result = ERR_NX_LINK_DESC_CLASSTYPE;
        branchFlags |= kClassAdded;
      }
      changes |= branchFlags;
    }
    branch->revLog->changes |= branchFlags;
  }
  currentBranch_ = -1;
  return result;
}

int NxMetaClasses::SetupImportBranchLogs(NxRevisionLogs& stored) {
  const u32 n = stored.GetNum();
  if (n == 0) return 0;
  const NxRevisionLog* last = stored.Element(n - 1);
  if (last == nullptr) return ERR_NX_RANGE;
  if ((last->changes & 0x0040) != 0) {
    // Branches of imported revisions are set up by the import of
    // descriptions between dictionaries.
    return ERR_NX_NOT_IMPL;
  }
  if (branches_ == nullptr) {
    branches_ = new (std::nothrow) std::vector<NxDictBranchEntry*>();
    if (branches_ == nullptr) return ERR_NX_MEMORY;
  }
  NxRevisionLog own = *last;
  own.changes = 0;
  own.revtime = NxDateTime::Null();
  auto* entry = new (std::nothrow) NxDictBranchEntry(own);
  if (entry == nullptr) return ERR_NX_MEMORY;
  branches_->push_back(entry);
  return 0;
}

// Consolidation and the deletion of marked descriptions come with the
// branches of imported dictionaries.
int NxMetaClasses::CheckConsolidation() {
  if (GetNumBranches() <= 1) return 0;
  return ERR_NX_NOT_IMPL;
}

int NxMetaClasses::DeleteMarkedDesc() { return ERR_NX_NOT_IMPL; }

int NxMetaClasses::IsConsistent() {
  if ((modificationFlags_ & kDeletionsPending) == 0) return 1;
  return ERR_NX_NOT_IMPL;
}
