// The master dictionary's update: the class mapping rebuilt from what the
// sub-dictionaries describe now, the classes that derive across
// sub-dictionaries, and a revision of the master's own that follows the
// sub-dictionaries' revisions, so that its databases learn which extents
// and indexes to rebuild. Also the version check of an opened
// sub-dictionary and the extension of a class's derived list.
//
// The update runs under the master's writer side, inside the internal
// transaction its caller opened and aborts on failure.
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxclassmapping.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/dict_run_helpers.h"

namespace {

// The root of every class: never a base class the mapping records.
constexpr const char* kBaseOfAll = "NxObject";

// True for a time whose fields are all zero. CheckVersions uses it to recognise a directory record
// that has not yet taken over a creation time.
bool IsZeroTime(const NxDateTime& t) {
  return t.Compare(NxDateTime(0, 0, 0, 0, 0, 0), NxCMP_IGNOREWILDCARDS) == 0;
}

}  // namespace

// Works by mark and sweep: the marks and derived lists are reset here, internalUpdateMappingTable
// marks what it meets and deletes the rest, and internalUpdateDerivedInfo fills the lists again. A
// failing step skips those after it. Changes already made are not taken back here.
int NxMasterDict::internalUpdate(u16 keepLocalIds, u16 noLogs) {
  if (mapping_ == nullptr) return ERR_NX_MEMORY;
  NxClassMappingEntry* entry = nullptr;
  for (unsigned int i = 0; mapping_->GetEntryByOffset(i, entry) == 0; ++i) {
    entry->transFlags &= static_cast<u16>(~NxClassMappingTransEntry::kMet);
    (void)entry->DeletePersDerived();  // always 0
  }
  int rc = internalUpdateMappingTable(keepLocalIds);
  // Needs the finished mapping table, because it looks up the entry of each base class it records.
  // The finalizing step depends on it too, for translating class ids in the logs.
  if (rc >= 0) rc = internalUpdateDerivedInfo();
  if (rc >= 0) rc = Link();
  if (rc >= 0) rc = mapping_->SaveToBase(this);
  if (rc >= 0) rc = internalUpdateFinalize(keepLocalIds, noLogs);
  // Warnings, which are positive, become 0.
  return rc < 0 ? rc : 0;
}

int NxMasterDict::internalUpdateMappingTable(u16 keepLocalIds) {
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(pos, sub);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return rc;
    short dictId = 0;
    rc = DirectoryIdOf(sub, dictId);
    if (rc < 0) return rc;
    // index walks the classes and back the versions of one class, so every stored version gets its
    // own entry. A range error at back 0 means the sub-dictionary is done; at a higher back it
    // only ends the versions of this class.
    for (unsigned int index = 0;; ++index) {
      unsigned short back = 0;
      for (;; ++back) {
        NxMetaTypeHandle* handle = nullptr;
        rc = sub->Get(handle, index, back);
        if (rc == ERR_NX_RANGE) break;
        if (rc < 0) return rc;
        int error = 0;
        NxMetaType* desc = handle->GetClassPtr(error, 1);
        // A negative code tells more than the null pointer does, so it is tested first.
        if (error < 0) return error;
        if (desc == nullptr) return ERR_NX_NO_CLASSDESC;
        const NxClassId local = handle->GetLocalDescId();
        const bool user = IsUserClassId(local.classNumber) != 0;
        const int flags = !user || keepLocalIds != 0 ? NxClassMapping::kKeepLocalId : 0;
        NxClassMappingEntry* entry = nullptr;
        // System classes are filed under dictionary id 0 and keep their local id, so one that
        // occurs in several sub-dictionaries has one entry. User classes are filed under their own
        // dictionary: a user class of dictionary 2 is (local id, 2), while a system class met in
        // dictionaries 1 and 2 is (local id, 0) both times, and the second call reports a
        // duplicate. The call has to set entry in that case too, since the mark below is put on
        // it.
        rc = mapping_->MakeNewEntry(local, static_cast<unsigned short>(user ? dictId : 0),
                                    desc->GetTypeName(), flags, entry);
        if (rc == ERR_NX_DUPLICATE_ENTRY) {
          rc = 0;  // mapped before: its unique id stays
        } else if (rc >= 0 && user) {
          mapping_->UpdateHighestId(entry->uniqueClassId);
        }
        if (rc < 0) return rc;
        entry->transFlags |= NxClassMappingTransEntry::kMet;
      }
      if (back == 0) break;  // no class at this position
    }
  }
  // What no sub-dictionary describes any more goes.
  std::vector<NxClassMappingEntry*> stale;
  NxClassMappingEntry* entry = nullptr;
  // Collected first and deleted afterwards, because deleting during a walk by offset could shift
  // entries past the running index.
  for (unsigned int i = 0; mapping_->GetEntryByOffset(i, entry) == 0; ++i) {
    if ((entry->transFlags & NxClassMappingTransEntry::kMet) == 0) stale.push_back(entry);
  }
  for (NxClassMappingEntry* gone : stale) {
    const int rc = mapping_->DeleteEntry(gone);
    if (rc < 0) return rc;
  }
  return 0;
}

// The first pass records, in the mapping entry of a base class, the unique id of each class
// deriving from it, but only where the base lies in another sub-dictionary or is a system class.
// The second pass activates loaded descriptions once all the lists are complete.
int NxMasterDict::internalUpdateDerivedInfo() {
  const NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  NxClassMappingEntry* entry = nullptr;
  for (unsigned int i = 0; mapping_->GetEntryByOffset(i, entry) == 0; ++i) {
    if (IsUserClassId(entry->schemaClassId.classNumber) == 0) continue;
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryById(entry->dictId, sub);
    if (rc < 0) return rc;
    NxMetaTypeHandle* handle = nullptr;
    // Looked up in the sub-dictionary, so by local id. A class that is not found, not loaded or
    // not of class kind is passed over without an error.
    if (sub->GetWithVersion(handle, entry->schemaClassId) != 0 || handle == nullptr) continue;
    NxMetaType* desc = handle->GetLoaded();
    NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (cls == nullptr) continue;
    for (int k = 0;; ++k) {
      NxInherit* inherit = nullptr;
      rc = cls->GetInherit(inherit, k, NxSTART);
      if (rc == ERR_NX_RANGE) break;
      if (rc < 0) return rc;
      if (inherit->GetClassName() == NxString(kBaseOfAll)) continue;
      // Linking comes before GetHandle, which is expected to give the base's handle afterwards; a
      // null handle is reported as a corrupt table.
      rc = inherit->Link(0);
      if (rc < 0) return rc;
      const NxMetaTypeHandle* base = inherit->GetHandle();
      if (base == nullptr) return ERR_NX_MAPPING_TABLE_CORRUPT;
      const NxClassId baseLocal = base->GetLocalDescId();
      NxString className;
      NxString dictName;
      short baseDictId = 0;
      // Three cases follow. A name with a dictionary part gives baseDictId from the directory. A
      // plain name of a user class is skipped. A plain name of a system class leaves baseDictId at
      // 0, the id under which internalUpdateMappingTable filed it.
      if (SplitClassName(inherit->GetClassName(), className, dictName) == 0) {
        if (directory->Search(NxString(), dictName, baseDictId) != 0) {
          return ERR_NX_UNKNOWN_SUBSCHEMA;
        }
      } else if (IsUserClassId(baseLocal.classNumber) != 0) {
        continue;  // its own sub-dictionary knows the relation
      }
      NxClassMappingEntry* baseEntry = nullptr;
      if (mapping_->GetEntryByLocalId(baseLocal, static_cast<unsigned short>(baseDictId),
                                      baseEntry) != 0) {
        return ERR_NX_MAPPING_TABLE_CORRUPT;
      }
      rc = baseEntry->AppendPersDerived(entry->uniqueClassId);
      if (rc < 0) return rc;
    }
  }
  // Loaded descriptions take up their new derived classes.
  for (unsigned int i = 0; mapping_->GetEntryByOffset(i, entry) == 0; ++i) {
    NxMetaTypeHandle* handle = nullptr;
    // This look-up goes through the master, so it takes the unique id, not the local one used
    // above.
    if (GetWithVersion(handle, entry->uniqueClassId) != 0 || handle == nullptr) continue;
    NxMetaType* desc = handle->GetLoaded();
    if (desc == nullptr) continue;
    const int rc = desc->Activate();
    if (rc < 0) return rc;
  }
  return 0;
}

int NxMasterDict::internalUpdateFinalize(u16 keepLocalIds, u16 noLogs) {
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  // With kept local ids only the sub-dictionary at position 0 is read: its version record,
  // counters and logs are copied unchanged, and no new revision is made.
  if (keepLocalIds != 0) {
    // The imported dictionary's history becomes the master's own.
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(0, sub);
    if (rc < 0) return rc;
    NxAdmin* subAdmin = sub->GetAdmin();
    if (subAdmin == nullptr) return ERR_NX_NOT_OPENED;
    NxDictVersInfo info;
    rc = subAdmin->GetDictVersInfo(info);
    if (rc >= 0) rc = admin_->SetDictVersInfo(info);
    if (rc >= 0) rc = directory->UpdateDictVersInfo(this, NxString(), sub->GetLogicalName(), info);
    u16 first = 0, second = 0, third = 0;
    if (rc >= 0) rc = subAdmin->GetVersions(first, second, third);
    NxRevisionLogs revisions;
    NxUpdateLogs updates;
    if (rc >= 0) rc = subAdmin->GetRevision(0, revisions, updates);
    if (rc >= 0) rc = admin_->SetVersions(first, second, third, &revisions, &updates);
    return rc < 0 ? rc : 0;
  }

  u16 first = 0, second = 0, third = 0;
  int rc = admin_->GetVersions(first, second, third);
  if (rc < 0) return rc;
  NxRevisionLog revision;
  // Has to agree with the increment of third at the end: with third at 7 the log entry says 8, and
  // 8 is stored as the counter.
  revision.revision = static_cast<u16>(third + 1);
  // Without logs the sub-dictionaries' changes are not read, so this flag is set in advance; it
  // also keeps the test for zero changes below from ending the method.
  revision.changes = noLogs != 0 ? SAME_DESCS_CLASSES_ADDED : 0;
  revision.revision_predec = NxREVLOG_NONE;
  revision.revtime.Now();
  NxUpdateLogs updates;
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    rc = GetDictionaryByOffset(pos, sub);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return rc;
    NxAdmin* subAdmin = sub->GetAdmin();
    if (subAdmin == nullptr) return ERR_NX_NOT_OPENED;
    short dictId = 0;
    rc = DirectoryIdOf(sub, dictId);
    if (rc < 0) return rc;
    NxDictVersInfo recorded;
    NxDictVersInfo current;
    // The old record has to be read before UpdateDictVersInfo replaces it, as its revision tells
    // where the master left off. If it says 4, the logs are requested from revision 5.
    rc = directory->GetDictVersInfo(NxString(), sub->GetLogicalName(), recorded);
    if (rc >= 0) rc = subAdmin->GetDictVersInfo(current);
    if (rc >= 0) rc = directory->UpdateDictVersInfo(this, NxString(), sub->GetLogicalName(), current);
    if (rc < 0) return rc;
    if (noLogs != 0) continue;
    NxRevisionLogs subRevisions;
    NxUpdateLogs subUpdates;
    rc = subAdmin->GetRevision(static_cast<u16>(recorded.revision + 1), subRevisions, subUpdates);
    if (rc < 0) return rc;
    for (u32 r = 0; r < subRevisions.GetNum(); ++r) {
      revision.changes = static_cast<u16>(revision.changes | subRevisions.Element(r)->changes);
    }
    for (u32 u = 0; u < subUpdates.GetNum(); ++u) {
      // A copy, because revision and class id are rewritten to the master's numbering while the
      // sub-dictionary's own log must keep its local ones.
      NxUpdateLogEntry copy = *subUpdates.Element(u);
      const bool user = IsUserClassId(copy.classid) != 0;
      NxClassMappingEntry* entry = nullptr;
      if (mapping_->GetEntryByLocalId(copy.classid, static_cast<unsigned short>(user ? dictId : 0),
                                      entry) != 0) {
        return ERR_NX_KEY_NOT_FOUND;
      }
      copy.revision = revision.revision;
      copy.classid = entry->uniqueClassId.classNumber;
      rc = updates.Append(copy);
      if (rc < 0) return rc;
    }
  }
  // The directory's version records were brought up to date in the loop above even if no revision
  // of the master follows.
  if (revision.changes == 0) return 0;  // nothing to record
  if ((revision.changes & SAME_DESCS_DISK_LAYOUT_CHANGED) != 0) ++first;
  if ((revision.changes & SAME_DESCS_INDEX_CHANGED) != 0) ++second;
  ++third;
  NxRevisionLogs revisions;
  rc = revisions.Append(revision);
  if (rc >= 0) rc = admin_->SetVersions(first, second, third, &revisions, noLogs != 0 ? nullptr : &updates);
  return rc < 0 ? rc : 0;
}

// Compares what the directory recorded about a sub-dictionary with what the opened one says of
// itself. With equal creation times, recorded revision 3 and current revision 5 pass only while a
// master update is running; recorded 5 and current 3 are refused even then, as is a different
// creation time unless the recorded one is zero.
int NxMasterDict::CheckVersions(NxClassDict*& dict) {
  if (dict == nullptr || dict->GetState() != NxOPENED || dict->GetAdmin() == nullptr) {
    return ERR_NX_NOT_OPENED;
  }
  const NxBaseDirectory* directory = GetBaseDirectory();
  NxDictVersInfo recorded;
  if (directory == nullptr ||
      directory->GetDictVersInfo(NxString(), dict->GetLogicalName(), recorded) != 0) {
    return ERR_NX_UNKNOWN_SUBSCHEMA;
  }
  NxDictVersInfo current;
  const int rc = dict->GetAdmin()->GetDictVersInfo(current);
  if (rc < 0) return rc;
  if (recorded == current) return 0;
  if ((GetRunningMode() & NxMASTER_UPDATE_RUNNING) != 0) {
    // The update that is running records the dictionary anew: a first
    // sight, or a later revision of the same dictionary.
    if (IsZeroTime(recorded.creationTime)) return 0;
    if (recorded.creationTime.Compare(current.creationTime, NxCMP_IGNOREWILDCARDS) == 0 &&
        recorded.revision <= current.revision) {
      return 0;
    }
  }
  return ERR_NX_SCHEMA_MODIFIED;
}

// Adds to a class's derived list the classes that internalUpdateDerivedInfo recorded in its
// mapping entry. Handles already in the list are skipped, so a repeated call adds nothing.
int NxMasterDict::ExtendTransDerivedList(NxMetaClass* cls) {
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (mapping_ == nullptr) return ERR_NX_MEMORY;
  const NxClassId local = cls->GetDescId();
  short dictId = 0;
  // For a system class dictId stays 0, matching how the mapping files it.
  if (IsUserClassId(local.classNumber) != 0) {
    NxBase* base = cls->GetBase();
    const int rc = DirectoryIdOf(base != nullptr ? base->cast2NxClassDict() : nullptr, dictId);
    if (rc < 0) return rc;
  }
  NxClassMappingEntry* entry = nullptr;
  int rc = mapping_->GetEntryByLocalId(local, static_cast<unsigned short>(dictId), entry);
  if (rc < 0) return rc;
  for (unsigned int i = 0; i < entry->NumPersDerived(); ++i) {
    NxClassId derivedId;
    rc = entry->GetPersDerived(i, derivedId);
    if (rc < 0) return rc;
    NxMetaTypeHandle* handle = nullptr;
    // The recorded ids are unique ids, so the master itself resolves them to handles.
    rc = Get(handle, derivedId);
    if (rc < 0) return rc;
    bool held = false;
    NxMetaTypeHandle* existing = nullptr;
    for (int k = 0; !held && cls->GetDerived(existing, k) == 0; ++k) held = existing == handle;
    if (held) continue;
    rc = cls->AppendDerived(handle);
    if (rc < 0) return rc;
  }
  return 0;
}
