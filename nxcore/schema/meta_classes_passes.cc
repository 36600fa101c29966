// The description table's passes over all descriptions (link, prepare,
// store, buckets, unloading, old versions), the objects collected for
// deletion during a modification, and closing.
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbucket.h"
#include "inc/nxconfig.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxroot.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The index id that asks a bucket whether any of its indexes is open.
constexpr short kAnyIndex = -2;

// The trace level of the passes: the key "schemaUpdate" of the section
// "debug", read once per process; 0 leaves tracing off.
int TraceLevel() {
  // The value -1 means not read yet. Threads that arrive together may each read the key, which
  // does no harm as they store what they read. A negative setting ends up as 0, so the stored
  // level cannot be mistaken for unread.
  static std::atomic<int> level{-1};
  int value = level.load(std::memory_order_acquire);
  if (value >= 0) return value;
  value = 0;
  if (pNIXO != nullptr && pNIXO->config != nullptr) {
    const std::string path[] = {"debug", ""};
    int read = 0;
    if (pNIXO->config->Get(std::string("schemaUpdate"), read, path) == 0 && read > 0) value = read;
  }
  level.store(value, std::memory_order_release);
  return value;
}

void Trace(const char* what, NxMetaType* desc) {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  *console << what << desc->GetTypeName() << ":v"
           << static_cast<unsigned int>(desc->GetDescId().version) << "\n";
}

// Tested by Prepare during an update: a persistent class has its index descriptions prepared again
// when this bit is set in its attributes.
constexpr u16 kIndexChanged = 0x0004;

}  // namespace

// When this holds, Link, Prepare and Store confine themselves to descriptions marked
// NxSD_DESC_MODIFIED; otherwise they go through the whole table.
bool NxMetaClasses::IsOpenForUpdate() const {
  // The system table is built at every open (whole, or each class on its
  // first use), never changed in place: all of it links and prepares.
  return entries_.TemporaryAllowed() != 0 && dict_ != nullptr && dict_->CurrentTransactionResource() != nullptr &&
         (dict_->GetOpenMode() & NxOPEN_WRITER_MASK) != 0;
}

// The two kinds of failure differ. A newest description that cannot be obtained ends the pass at
// once, while a failed link is remembered and the pass goes on. The last nonzero code wins:
// results of -5, 0 and -7 return -7.
int NxMetaClasses::Link() {
  const bool update = IsOpenForUpdate();
  const int level = TraceLevel();
  int result = 0;
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return result;
    if (e->newest == nullptr) continue;
    // During an update a description that is not loaded cannot carry changes, so it is not fetched
    // just to be skipped.
    if (update && e->newest->GetLoaded() == nullptr) continue;
    int error = 0;
    NxMetaType* newest = e->newest->GetClassPtr(error, 1);
    if (newest == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
      NxMetaType* desc = h->GetLoaded();
      // The walk ends at the first older version that is not loaded; versions below it are not
      // linked in this pass, even if they are loaded.
      if (desc == nullptr) break;
      if (update && (desc->GetAttr() & NxSD_DESC_MODIFIED) == 0) continue;
      if (level >= 3 || (update && level >= 2)) Trace("Linking class: ", desc);
      NxMetaClass* cls = desc->cast2NxMetaClass();
      const int rc = cls != nullptr ? cls->Link(0) : desc->Link(0);
      if (rc != 0) result = rc;
    }
  }
}

// Unlike Link, this pass takes the current version of each entry instead of the whole chain, and
// it stops at the first error.
int NxMetaClasses::Prepare() {
  const bool update = IsOpenForUpdate();
  const int level = TraceLevel();
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return 0;
    if (e->current == nullptr) continue;
    NxMetaType* desc = e->current->GetLoaded();
    if (update && desc == nullptr) continue;
    if (desc == nullptr) {
      int error = 0;
      desc = e->current->GetClassPtr(error, 1);
      if (desc == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    }
    if (update && (desc->GetAttr() & NxSD_DESC_MODIFIED) == 0) continue;
    if (level >= 3 || (update && level >= 2)) Trace("Preparing class: ", desc);
    int rc = desc->Prepare();
    NxMetaPersClass* pers = desc->cast2NxMetaPersClass();
    if (rc == 0 && update && pers != nullptr && (desc->GetAttr() & kIndexChanged) != 0) {
      for (u32 k = 0; rc == 0 && k < pers->GetNumIdxDescs(); ++k) {
        NxIndexDesc* index = nullptr;
        // An index that cannot be fetched ends the loop with rc still 0, so it does not fail the
        // pass; an error from the index's own Prepare does.
        if (pers->GetIdxDesc(index, static_cast<int>(k), NxSTART) != 0 || index == nullptr) break;
        rc = index->Prepare(pers);
      }
    }
    if (rc != 0) return rc;
  }
}

namespace {

// Write-locks one object when it has a record; the lock registers it in
// the transaction for the store that follows.
int LockIfStored(NxObject* object) {
  // A null object counts as success, which lets the callers below pass the result of a failed cast
  // without testing it first.
  if (object == nullptr || object->GetObjId().B <= 1) return 0;
  const NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
  const int rc = object->Lock(&lock, nullptr);
  return rc < 0 ? rc : 0;
}

// Stops at the first negative result and returns it. Positive results are dropped, so the outcome
// is either an error or 0.
template <class Each>
int EachElement(const NxDictSet& set, Each each) {
  for (u32 k = 0; k < set.GetNum(); ++k) {
    const int rc = each(set.nts_Element(k));
    if (rc < 0) return rc;
  }
  return 0;
}

// Locks the entry, then descends: a compound entry into each of its components, a class entry into
// its single sub-entry. The recursion ends at a plain entry or at null, where the cast yields null
// and the result is 0.
int LockIndexEntry(NxObject* object) {
  auto* entry = dynamic_cast<NxIdxEntry*>(object);
  int rc = LockIfStored(entry);
  if (rc < 0 || entry == nullptr) return rc;
  if (NxIdxCompoundEntry* compound = dynamic_cast<NxIdxCompoundEntry*>(entry)) {
    return EachElement(compound->components, LockIndexEntry);
  }
  if (NxIdxClassEntry* cls = dynamic_cast<NxIdxClassEntry*>(entry)) {
    return LockIndexEntry(cls->pSubEntry);
  }
  return 0;
}

// Works as LockIndexEntry does, but for index paths, where only the compound kind has parts to
// descend into.
int LockIndexPath(NxObject* object) {
  auto* path = dynamic_cast<NxIndexMP*>(object);
  int rc = LockIfStored(path);
  if (rc < 0 || path == nullptr) return rc;
  if (auto* compound = dynamic_cast<NxIndexCompoundMP*>(path)) {
    return EachElement(compound->components, LockIndexPath);
  }
  return 0;
}

// Three levels are locked from the outside in: the index, the description it refers to, and that
// description's entries. An index without a description ends after the first.
int LockIndexDesc(NxObject* object) {
  auto* index = dynamic_cast<NxIndexDesc*>(object);
  int rc = LockIfStored(index);
  if (rc < 0 || index == nullptr || index->desc == nullptr) return rc;
  rc = LockIfStored(index->desc);
  if (rc < 0) return rc;
  return EachElement(index->desc->entries, LockIndexEntry);
}

}  // namespace

// Goes from the general to the special: the description itself, then members and base links for a
// class, then indexes and index paths for a persistent class. A description of a simpler kind
// returns early with what has been locked so far.
int NxMetaClasses::LockForStore(NxMetaType* desc) {
  int rc = LockIfStored(desc);
  NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (rc < 0 || cls == nullptr) return rc;
  rc = EachElement(cls->GetMemberSet(), LockIfStored);
  if (rc >= 0) rc = EachElement(cls->GetInheritSet(), LockIfStored);
  NxMetaPersClass* pers = cls->cast2NxMetaPersClass();
  if (rc < 0 || pers == nullptr) return rc;
  rc = EachElement(pers->GetIdxDescSet(), LockIndexDesc);
  if (rc >= 0) rc = EachElement(pers->GetDefIdxParmSet(), LockIndexPath);
  return rc;
}

int NxMetaClasses::Store(NxDepthMode depth, int all) {
  const bool update = IsOpenForUpdate();
  const int level = TraceLevel();
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return 0;
    if (e->newest == nullptr) continue;
    // With all at 0, classes numbered below NxMINUSERCLASSID are left out, and their descriptions
    // are not even fetched.
    if (all == 0 && e->newest->GetDescId().classNumber < NxMINUSERCLASSID) continue;
    int error = 0;
    // The newest description is fetched here even during an update, where Link and Prepare would
    // skip an entry that is not loaded.
    if (e->newest->GetClassPtr(error, 1) == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
      NxMetaType* desc = h->GetLoaded();
      if (desc == nullptr) break;
      // Kept whole because the flags are masked for the write. Afterwards the saved value is put
      // back without NxSD_DESC_MODIFIED, so flags that are not stored survive in memory and a
      // later update pass skips the description until it is marked again.
      const u16 attr = desc->GetAttr();
      if (update && (attr & NxSD_DESC_MODIFIED) == 0) continue;
      if (level >= 3 || (update && level >= 1)) Trace("Storing class: ", desc);
      // A stored description is written again: what it owns is locked first.
      int rc = update ? LockForStore(desc) : 0;
      // Only the stored flags go to the dictionary.
      desc->SetAttr(attr & NxSD_PERM_MASK);
      if (rc >= 0) rc = desc->Store(depth, nullptr, nullptr);
      desc->SetAttr(attr & static_cast<u16>(~NxSD_DESC_MODIFIED));
      if (rc < 0) return rc;
    }
  }
}

// Nothing is loaded here: each current description must already be in memory, or the pass ends
// with ERR_NX_NO_CLASSDESC. The admin is checked only once a class with a bucket turns up, so a
// table without such classes succeeds even with a null base.
int NxMetaClasses::OpenBuckets(NxBase* base, int create) {
  NxAdmin* admin = base != nullptr ? base->GetAdmin() : nullptr;
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return 0;
    if (e->current == nullptr) continue;
    NxMetaType* desc = e->current->GetLoaded();
    if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
    if (desc->HasBucket() == 0) continue;
    if (admin == nullptr) return ERR_NX_NOT_OPENED;
    const int rc = admin->OpenBucket(desc->cast2NxMetaPersClass(), static_cast<u16>(create));
    // A positive result is not success here: it is reported as a mismatch, while negative codes
    // pass through unchanged.
    if (rc > 0) return ERR_NX_DATABASE_MISMATCH;
    if (rc < 0) return rc;
  }
}

// With allVersions at 0 the exact version must exist. Otherwise only the entry counts, and its
// chain is unloaded from the newest down until a handle returns nonzero.
int NxMetaClasses::UnloadClassDesc(const NxClassId& id, u16 allVersions, NxDepthMode depth) {
  Writer w(*this);
  NxMetaClEntry* e = nullptr;
  NxMetaTypeHandle* h = nts_FindVersion(id.classNumber, id.version, &e);
  if (allVersions == 0) {
    if (h == nullptr) return ERR_NX_NO_CLASSDESC;
    return h->UnloadClassDesc(depth);
  }
  if (e == nullptr) return ERR_NX_NO_CLASSDESC;
  for (NxMetaTypeHandle* v = e->newest; v != nullptr; v = v->GetOlderVersion()) {
    const int rc = v->UnloadClassDesc(depth);
    if (rc != 0) return rc;
  }
  return 0;
}

// Handles and entries stay in place; only descriptions go. With alsoNewest at 0, versions 3, 2 and
// 1 lose the descriptions of 2 and 1; AbortModify passes 1 to unload 3 as well.
int NxMetaClasses::UnloadAllClassDesc(u16 alsoNewest) {
  Writer w(*this);
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = nullptr;
    if (entries_.Get(&e, i, nullptr) != 0) return 0;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
      if (h == e->newest && alsoNewest == 0) continue;
      (void)h->UnloadClassDesc(NxFLAT);  // always 0
    }
  }
}

// Deletes the older descriptions that are loaded and leaves the newest alone. The handles stay in
// the chain, which is why the walk can go on from h after its description was deleted.
int NxMetaClasses::CleanUpVersions() {
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return 0;
    if (e->newest == nullptr) continue;
    NxMetaType* newest = e->newest->GetLoaded();
    NxMetaPersClass* newestPers = newest != nullptr ? newest->cast2NxMetaPersClass() : nullptr;
    for (NxMetaTypeHandle* h = e->newest->GetOlderVersion(); h != nullptr;
         h = h->GetOlderVersion()) {
      NxMetaType* desc = h->GetLoaded();
      if (desc == nullptr) continue;
      NxMetaPersClass* pers = desc->cast2NxMetaPersClass();
      if (pers != nullptr && newestPers != nullptr) {
        NxIndexDesc* own = nullptr;
        NxIndexDesc* theirs = nullptr;
        (void)pers->GetIdxDesc(own, 0, NxSTART);
        (void)newestPers->GetIdxDesc(theirs, 0, NxSTART);
        // Comparing the first index of each class is enough to decide that the old version shares
        // its indexes with the newest.
        if (own != nullptr && own == theirs) {
          // The indexes belong to the newest version: the old one lets go.
          while (pers->GetNumIdxDescs() > 0) {
            // Position 0 is asked for each time because the list shrinks from the front. If either
            // call fails the loop must end, since the count would no longer fall.
            NxIndexDesc* first = nullptr;
            if (pers->GetIdxDesc(first, 0, NxSTART) != 0 || pers->RemoveIdxDesc() != 0) break;
            // The newest version keeps its own link.
            if (first != nullptr) (void)first->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
          }
          // The description is written without the shared indexes before it is deleted below.
          const int rc = pers->Store(NxFLAT, nullptr, nullptr);
          if (rc < 0) return rc;
        }
      }
      const int rc = desc->_Delete(NxFLAT, nullptr, nullptr);
      if (rc < 0) return rc;
    }
  }
}

// Adding an object twice is a success that changes nothing, so PurgeDeleted does not call Delete
// twice on one pointer.
int NxMetaClasses::Add2Delete(NxObject* object) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Writer w(*this);
  for (NxObject* o : toDelete_) {
    if (o == object) return 0;
  }
  // Capacity is 0 at first use and again after PurgeDeleted, which swaps in an empty vector.
  if (toDelete_.capacity() == 0) toDelete_.reserve(100);
  toDelete_.push_back(object);
  return 0;
}

// The list is taken over under the lock and worked off without it, so a Delete that reaches
// Add2Delete neither waits on this lock nor changes the vector being walked.
int NxMetaClasses::PurgeDeleted(NxDepthMode depth) {
  std::vector<NxObject*> objects;
  {
    Writer w(*this);
    objects.swap(toDelete_);
  }
  int result = 0;
  // Last added goes first: A, B, C are deleted as C, B, A. An error does not stop the rest, and
  // the first one is returned.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    const int rc = (*it)->Delete(depth, nullptr, nullptr);
    if (rc < 0 && result == 0) result = rc;
  }
  return result;
}

int NxMetaClasses::LoadAndLinkClassDescsForNewHandles() {
  for (u32 i = 0;; ++i) {
    NxMetaTypeHandle* h = nullptr;
    {
      // The lock covers only the list access and is released before GetClassPtr runs. A failing
      // Get marks the end of the list.
      Reader r(lock_);
      if (newHandles_.Get(i, &h) != 0) return 0;
    }
    int error = 0;
    if (h != nullptr && h->GetClassPtr(error, 2) == nullptr) {
      return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    }
  }
}

// The entry must already be out of the table. Each older link is read before its handle is
// deleted, and an entry without versions is simply freed.
void NxMetaClasses::FreeEntry(NxMetaClEntry* entry) {
  NxMetaTypeHandle* h = entry->newest;
  while (h != nullptr) {
    NxMetaTypeHandle* older = h->GetOlderVersion();
    (void)h->UnloadClassDesc(NxFLAT);  // always 0; the whole table goes
    delete h;
    h = older;
  }
  delete entry;
}

void NxMetaClasses::CloseAll() {
  // The table is emptied under its writer lock and its descriptions are
  // destroyed after it: a description's destruction releases its parts in
  // the dictionary's object space and sets, whose sections the store and
  // set paths hold while they read the table.
  std::vector<NxMetaClEntry*> closing;
  {
    Writer w(*this);
    for (u32 i = 0;; ++i) {
      NxMetaClEntry* e = nullptr;
      if (entries_.Get(&e, i, nullptr) != 0) break;
      // Clear below empties the table, so the pointers are collected first for FreeEntry.
      closing.push_back(e);
    }
    entries_.Clear();
    EmptyLists();
  }
  for (NxMetaClEntry* e : closing) FreeEntry(e);
  // Descriptions dropped with their handles were deleted by their callers,
  // not unloaded: the arrays keyed by their addresses go too.
  if (dict_ != nullptr) {
    if (NxBaseImpl* impl = dict_->GetBaseImpl()) impl->ClearMemberConversionMap();
  }
}

// Takes no lock itself; CloseAll calls it with the writer lock held. The handles in newHandles_
// are not deleted here, because those in the table are freed with their entries.
void NxMetaClasses::EmptyLists() {
  for (u32 i = 0; i < droppedHandles_.GetCount(); ++i) {
    NxMetaTypeHandle* h = nullptr;
    if (droppedHandles_.Get(i, &h) == 0 && h != nullptr) {
      // Delete handed the description to its caller, who may have deleted
      // it already: only the handle goes.
      delete h;
    }
  }
  (void)droppedHandles_.Clear();
  (void)newHandles_.Clear();
  for (u32 i = 0; i < removedVersions_.GetCount(); ++i) {
    NxRemovedVersion* removed = nullptr;
    if (removedVersions_.Get(i, &removed) != 0 || removed == nullptr) continue;
    // A removed version no longer hangs on an entry, so FreeEntry would not reach it and its
    // handle is deleted here.
    delete removed->handle;
    delete removed;
  }
  (void)removedVersions_.Clear();
  // The collected objects are only forgotten, not deleted; that is the work of PurgeDeleted.
  toDelete_.clear();
  DeleteBranches();
  buildsOnUse_.store(false, std::memory_order_release);
  modificationFlags_ = 0;
  cursor_ = Cursor();
  cursor_.metaClass.SetNull();
}

// Does nothing and reports success unless the configuration asks for all indexes to be created.
int NxMetaClasses::CreateIndices(NxBase* base) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (base->GetCfgCreateAllIndexes(base->GetLogicalName()) == 0) return 0;
  NxMgr* objects = base->GetNxMgr();
  if (objects == nullptr) return ERR_NX_NOT_OPENED;
  for (u32 i = 0;; ++i) {
    NxMetaClEntry* e = EntryAt(i);
    if (e == nullptr) return 0;
    NxMetaType* desc = e->current != nullptr ? e->current->GetLoaded() : nullptr;
    if (desc == nullptr && e->current != nullptr && buildsOnUse_.load(std::memory_order_acquire)) {
      // A system class not used yet is built for its indexes.
      int error = 0;
      desc = e->current->GetClassPtr(error, 3);
      // Only a negative code ends the pass; a null description without an error is skipped by the
      // next test.
      if (error < 0) return error;
    }
    if (desc == nullptr || desc->HasBucket() == 0) continue;
    // The application's classes keep their indexes by their own open.
    const u16 number = desc->GetDescId().classNumber;
    if (NxClassDict::IsUserClassId(number) != 0 || NxClassDict::IsJavaClassId(number) != 0 ||
        NxClassDict::IsODMGClassId(number) != 0) {
      continue;
    }
    NxMetaPersClass* cls = desc->cast2NxMetaPersClass();
    if (cls == nullptr) continue;
    NxBucket* bucket = nullptr;
    int rc = objects->GetBucket(cls->GetDescId(), bucket, 1);
    if (rc < 0) return rc;
    if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
    if (bucket->IsIndexOpened(kAnyIndex) == 0) {
      // Existing indexes are tried first, and new ones are made only when the bucket answers that
      // it has none. Any other negative code ends the pass.
      rc = bucket->OpenOld();
      if (rc == ERR_NX_NO_INDEX) rc = bucket->OpenNew();
      if (rc < 0) return rc;
    }
    for (int position = 0;; ++position) {
      NxIndexMP* path = nullptr;
      rc = NxBucket::GetIdxParm(cls, path, position, NxSTART);
      // ERR_NX_RANGE is the normal end of the loop: with two paths, positions 0 and 1 are opened
      // and position 2 stops it.
      if (rc == ERR_NX_RANGE) break;
      if (rc < 0) return rc;
      if (path == nullptr) continue;  // a path of a description not loaded
      rc = path->OpenIndex(base, bucket);
      if (rc < 0) return rc;
    }
  }
}
