// The description table's side of a running schema modification: the
// handles it added, the versions it removed, and how it ends or is taken
// back.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/schema/dict_branches.h"
#include "nxcore/schema/meta_classes.h"

// ---------------------------------------------------------------------------
// The modification's handles.

void NxMetaClasses::BeginModify() {
  (void)newHandles_.Clear();
  modificationFlags_ = 0;
}

// Appends at the end, so the list keeps the order in which handles were added, and AbortModify
// takes them back in that order.
int NxMetaClasses::AddNewHandle(NxMetaTypeHandle* handle) {
  return newHandles_.Insert(newHandles_.GetCount(), &handle);
}

// Pairs the handle with its type name so that AbortModify can register it again and refill an
// empty entry name. If the insert fails, only the record is freed and the handle stays with the
// caller.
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
    // The handle outlives its record: it moves to droppedHandles_, and EmptyLists deletes it
    // later.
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
    // Starts one below the newest, so with versions 3, 2 and 1 the descriptions of 2 and 1 are
    // unloaded and 3 is left alone.
    for (NxMetaTypeHandle* h = e->newest->GetOlderVersion(); h != nullptr; h = h->GetOlderVersion()) {
      (void)h->UnloadClassDesc(NxFLAT);  // always 0
    }
  }
  modificationFlags_ = 0;
}

// Removed versions go back before the new handles are taken out. An entry that regains an old
// version therefore still has a newest one when its new handle leaves, and is not deleted.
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
      Writer w(*this);
      *name = removed->typeName;
      entries_.MarkNamesOutOfStep();
    }
    delete removed;
  }
  (void)removedVersions_.Clear();

  for (u32 i = 0; i < newHandles_.GetCount(); ++i) {
    NxMetaTypeHandle* h = nullptr;
    if (newHandles_.Get(i, &h) != 0 || h == nullptr) continue;
    Writer w(*this);
    NxMetaClEntry* e = nullptr;
    u32 index = 0;
    u32 temporaryIndex = 0;
    u16 temporary = 0;
    const u32 number = h->GetDescId().classNumber;
    if (nts_Search(number, e, &index, &temporaryIndex, &temporary) != 0 || e == nullptr) continue;
    NxMetaTypeHandle* older = h->GetOlderVersion();
    NxMetaTypeHandle* newer = h->GetNewerVersion();
    // Closes the chain around h: taking 2 out of 3, 2, 1 makes 3 and 1 neighbours. If h was the
    // newest or current version, the next older one takes that place.
    if (newer != nullptr) newer->SetOlderVersion(older);
    if (older != nullptr) older->SetNewerVersion(newer);
    if (e->newest == h) e->newest = older;
    if (e->current == h) e->current = older;
    (void)h->UnloadClassDesc(NxFLAT);  // always 0
    NxMetaType* desc = h->GetLoaded();
    // The handle is deleted next, so a description that still points back to it must let go first.
    if (desc != nullptr && desc->GetHandle() == h) desc->SetHandle(nullptr);
    delete h;
    if (e->numVersions > 0) --e->numVersions;
    // The last version is gone, so the entry leaves the table too, at the temporary index if the
    // search found it under a temporary number.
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
