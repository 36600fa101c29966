// Schema modification of a class dictionary: beginning one with a class-id
// server session, adding descriptions, marking classes for deletion,
// ending it in one storage transaction with a new revision, or taking it
// back; and the registration of the system's tool classes in a new
// dictionary.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxerrordetails.h"
#include "inc/nxidserver.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxroot.h"
#include "inc/nxsystemclasses.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/dict_run_helpers.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// InternalEndModify compares the whole flag word with this value, so it matches only a
// modification that did nothing but add classes.
constexpr u16 kClassesAdded = 0x0008;
constexpr u16 kBranchImported = 0x0040;
constexpr u16 kBranchesConsolidated = 0x0080;
constexpr u16 kIndexChanged = 0x0004;
// A revision log entry's flag for descriptions deleted in its revision.
constexpr u16 kDescriptionsDeleted = 0x8000;
// Change flags that raise the index version and the layout version.
constexpr u16 kIndexVersionFlags = 0x0034;
// Both masks contain 0x0030, so either of those bits raises both versions. 0x0004 raises the index
// version alone and 0x0002 the layout version alone.
constexpr u16 kLayoutVersionFlags = 0x0032;

// The transient classes, sorted for the binary search.
constexpr const char* kTransientClasses[] = {
    "NxBaseHandle",     "NxCallback", "NxCallbackBase", "NxMetaTypeHandle",
    "NxObject",         "NxTransactionResourceHandle",
};

bool IsPersClass(NxMetaType* desc) { return desc != nullptr && desc->cast2NxMetaPersClass() != nullptr; }

void ClearThreadErrorDetails() {
  if (NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0)) details->Clear();
}

// Scans a table that ends with a null name. An unknown name gives 0, which InternalAddDesc takes
// as "no id yet".
u16 SystemClassNumber(const char* name) {
  for (const NxSystemClassId* c = NxSystemClassIds; c->name != nullptr; ++c) {
    if (std::strcmp(c->name, name) == 0) return c->classNumber;
  }
  return 0;
}

// The tool classes are searched first, so a name present in both tables gets its tool description.
// Each table ends with a null pointer.
const NxStaticSystemClass* FindStaticDesc(const char* name) {
  for (const NxStaticSystemClass* const* d = NxStaticToolClassDescs; *d != nullptr; ++d) {
    if (std::strcmp((*d)->className, name) == 0) return *d;
  }
  for (const NxStaticSystemClass* const* d = NxStaticClassDescs; *d != nullptr; ++d) {
    if (std::strcmp((*d)->className, name) == 0) return *d;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small predicates.

unsigned short NxClassDict::IsTransientClass(const NxString& name) {
  const char* text = name.StrGet();
  if (text == nullptr) return 0;
  const auto begin = std::begin(kTransientClasses);
  const auto end = std::end(kTransientClasses);
  // The search needs the table in strcmp order, so a new name has to go in its sorted place.
  // lower_bound gives the first name not less than the text: for "NxCluster" that is
  // "NxMetaTypeHandle", and the comparison below turns it down.
  const auto at = std::lower_bound(begin, end, text, [](const char* a, const char* b) {
    return std::strcmp(a, b) < 0;
  });
  return at != end && std::strcmp(*at, text) == 0 ? 1 : 0;
}

unsigned short NxClassDict::UserClass(NxMetaType* desc) {
  if (desc == nullptr) return 0;
  const u16 number = desc->GetDescId().classNumber;
  NxBase* base = desc->GetBase();
  u32 first = 1;
  u32 second = 0;
  // In a base whose first version number is 0 the limit is fixed: class number 39 is not a user
  // class, 40 is. If the version cannot be read, the general test below decides.
  if (base != nullptr && base->GetDBVersion(first, second) == 0 && first == 0) {
    return number > 39 ? 1 : 0;
  }
  return IsUserClassId(number) != 0 || IsODMGClassId(number) != 0 ? 1 : 0;
}

int NxClassDict::DeleteDesc(NxClassId&) { return ERR_NX_DISCONTINUED; }

int NxClassDict::AddUpdEntry(NxUpdateLogEntry& entry) { return appTable_->AddUpdEntry(-2, entry); }

// ---------------------------------------------------------------------------
// Begin.

int NxClassDict::BeginModify() { return InternalBeginModify(); }
// No imported logs and no request for suppression, so only the configuration can suppress the
// revision of a modification that just adds classes.
int NxClassDict::EndModify() { return InternalEndModify(nullptr, nullptr, 0); }
int NxClassDict::AbortModify() { return InternalAbortModify(); }

int NxClassDict::InternalBeginModify() {
  // A modification running already is told apart from another open
  // transaction level first: it goes on untouched.
  NxBaseImpl* impl = GetBaseImpl();
  if (impl == nullptr) return ERR_NX_NOT_OPENED;
  // The session pointer is the mark of a running modification: it is set here only after
  // everything it needs has started, and cleared when the modification ends or is aborted.
  if (impl->idServerSession != nullptr) return ERR_NX_INTERNAL_ERROR;
  NxTransactionResource* resource = CurrentTransactionResource();
  // The modification opens the outermost level itself, and its end and abort unwind down to level
  // 0, so it must not start inside a caller's transaction.
  if (resource != nullptr && resource->GetLevel() > 0) return ERR_NX_NESTED_TRANS_NOT_ALLOWED;
  if (commMode_ == NxCM_CLIENT) return ERR_NX_REMOTE_NOT_ALLOWED;
  if (resource == nullptr || admin_ == nullptr) return ERR_NX_NOT_OPENED;

  int rc = 0;
  NxIdServerSessionInterface* session =
      NxIdServerFactory::CreateIdServerSession(this, 0, nullptr, rc);
  if (session == nullptr) return rc < 0 ? rc : ERR_NX_MEMORY;

  NxString registryId, registryAddress;
  rc = admin_->GetDictId(registryId, registryAddress);
  if (rc == ERR_NX_NOT_IMPL) rc = 0;  // an administration without a registry identity
  u16 index = 0, layout = 0, revision = 0;
  if (rc >= 0) rc = admin_->GetVersions(index, layout, revision);
  // The session starts from the stored numbers; RecordRevision later asks it for the new ones.
  if (rc >= 0) rc = session->BeginModify(registryId, revision, index, layout);
  if (rc >= 0) {
    // Begin returns the level reached, or a negative code. The level is dropped so that rc holds
    // only 0 or an error.
    const int level = resource->Begin();
    rc = level < 0 ? level : 0;
  }
  // Up to this point a failure only has the session to clean up. Once the session is published
  // below, InternalAbortModify can find it and has to be used instead.
  if (rc < 0) {
    session->CallDestructor(nullptr);
    return rc;
  }
  // A look-up of the newest stored version reads it without the
  // modification's sections (a system class built on first use asks).
  SetDictFlags(kModifying);
  impl->idServerSession = session;

  // Branches of an earlier modification must not mix with this one. A dictionary at revision 0 has
  // no logs to set up, so the reading is skipped.
  appTable_->DeleteBranches();
  if (revision != 0) {
    NxRevisionLogs revisions;
    NxUpdateLogs updates;
    rc = admin_->GetRevision(0, revisions, updates);
    if (rc >= 0 && revisions.GetNum() > 0) rc = appTable_->SetupImportBranchLogs(revisions);
    if (rc < 0) {
      (void)InternalAbortModify();  // the first error stands
      return rc;
    }
  }
  appTable_->BeginModify();
  return 0;
}

// ---------------------------------------------------------------------------
// Add.

int NxClassDict::AddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config) {
  changes = 0;
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // A transient class is answered with a warning and not with an error. Nothing is stored, and no
  // modification needs to be running.
  if (IsTransientClass(desc->GetTypeName()) != 0) return WRN_NX_SAME_DESCS_INTERNAL_CLASS;
  return InternalAddDesc(desc, changes, temporary, config);
}

// Compares the description with the table and then either reuses a stored version or adds a new
// one. The result is the comparison's code, or a negative error. A temporary description gets its
// id from the table and is not stored, and it needs the absence of a transaction; a permanent one
// needs a transaction and an id-server session.
int NxClassDict::InternalAddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config) {
  changes = 0;
  // 1.-2.
  const u16 tableFlags = appTable_->GetModificationFlags();
  // Adding and deleting exclude each other within one modification; CheckMarking refuses the
  // opposite order.
  if ((tableFlags & NxMetaClasses::kDeletionsPending) != 0) return ERR_NX_ADD_AND_DEL_DESC;
  NxTransactionResource* resource = CurrentTransactionResource();
  const int level = resource != nullptr ? resource->GetLevel() : 0;
  if (temporary == 0 && level < 1) return ERR_NX_NO_TRANSACTION_ACTIVE;
  if (temporary != 0 && level > 0) return ERR_NXSR_TMP_ADD_CLASS_WITH_ACTIVE_TRANSACTION;
  NxBaseImpl* impl = GetBaseImpl();
  NxIdServerSessionInterface* session = impl != nullptr ? impl->idServerSession : nullptr;
  if (temporary == 0 && session == nullptr) return ERR_NXSR_NO_SESSION;
  // Set before the description is examined, so the flag remains when a later step here returns an
  // error.
  appTable_->SetModificationFlags(tableFlags | NxMetaClasses::kAdditionsPending);

  // 3.
  // A description made for the dictionary is assigned to it already.
  int rc = desc->GetBase() == this ? 0 : desc->Assign(this, nullptr);
  if (rc < 0) return rc;
  if (config != nullptr) {
    rc = desc->ReadAttributes(config, this);
    // Only persistent classes have attributes; the other kinds read none.
    if (rc < 0 && rc != ERR_NX_NOT_IMPL) return rc;
  }
  if (NxMetaPersClass* pers = desc->cast2NxMetaPersClass()) {
    rc = pers->CheckIndexDescNames();
    if (rc < 0) return rc;
  }

  // 4.
  MTXChecker guard("NxClassDict::InternalAddDesc", NxMTX_EXCLUSIVE, this);
  NxDictLinkingMode linking(this);
  // Goes in as the description's own id and comes back as the id of the stored version the
  // comparison settled on. Both version cases below work with it.
  NxClassId found = desc->GetDescId();
  const int compared = appTable_->SameDescription(desc, found, changes);
  if (compared < 0) return compared;
  const bool twoBranches = appTable_->GetNumBranches() >= 2;
  bool newId = false;
  NxMetaType* resulting = desc;
  // A temporary description may only be a new class or one that is unchanged. A version would need
  // the session, which a temporary addition may not have.
  if (temporary != 0 &&
      (compared == WRN_NX_SAME_DESCS_NEW_VERSION || compared == WRN_NX_SAME_DESCS_OLD_VERSION)) {
    return ERR_NX_INTERNAL_ERROR;
  }
  // The description equals a stored version, so that version stays in the table and takes the
  // changes. The one passed in only gets its id and time and is not appended.
  if (compared == WRN_NX_SAME_DESCS_OLD_VERSION) {
    desc->SetDescId(found);
    NxMetaTypeHandle* handle = nullptr;
    rc = appTable_->GetWithVersion(handle, found);
    int error = 0;
    NxMetaType* existing = rc == 0 && handle != nullptr ? handle->GetClassPtr(error, 1) : nullptr;
    if (existing == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    resulting = existing;
    // The stored version's time is kept when nothing changed; otherwise both the new time and the
    // changes come from this modification.
    NxDateTime stamp = existing->GetTime();
    if (changes != 0) {
      rc = session->GetModificationTime(stamp);
      if (rc < 0) return rc;
    }
    desc->SetTime(stamp);
    if (changes != 0) {
      existing->SetAttr(static_cast<u16>(existing->GetAttr() | changes));
      rc = NxMetaClasses::LockForStore(existing);
      if (rc >= 0) rc = existing->Store(NxDEEP, nullptr, nullptr);
      if (rc < 0) return rc;
      // The shifted change bits and the modified mark are set after Store, so this Store does not
      // write them.
      existing->SetAttr(static_cast<u16>(existing->GetAttr() | (changes << NxSD_TMP_SW) |
                                         NxSD_DESC_MODIFIED));
    } else if (twoBranches) {
      existing->SetAttr(static_cast<u16>(existing->GetAttr() | NxSD_DESC_MODIFIED));
    }
  } else {
    // A changed class keeps its identity: the session derives the new version's id from the one
    // found. A class without a number gets a fresh id instead, except "NxObject", which may stay
    // at 0.
    if (compared == WRN_NX_SAME_DESCS_NEW_VERSION) {
      NxClassId next;
      rc = session->ModifyDesc(desc->GetTypeName(), found, next);
      if (rc < 0) return rc;
      desc->SetDescId(next);
      newId = true;
    } else if (desc->GetDescId().classNumber == 0 &&
               std::strcmp(desc->GetTypeName().StrGet() != nullptr ? desc->GetTypeName().StrGet()
                                                                   : "",
                           "NxObject") != 0) {
      NxClassId next;
      if (temporary != 0) {
        next = appTable_->CreateNewTempClassId();
      } else {
        rc = session->AddDesc(desc->GetTypeName(), next);
        if (rc < 0) return rc;
      }
      // Covers both sources of ids: number 0 means that none was left to give.
      if (next.classNumber == 0) return ERR_NX_OVERFLOW;
      desc->SetDescId(next);
      newId = true;
    }

    // 5.
    NxDateTime stamp;
    if (temporary != 0) {
      stamp.Now();
    } else {
      // Every permanent addition asks the session for its time and not the clock, as does
      // RecordRevision for the revision's time.
      rc = session->GetModificationTime(stamp);
      if (rc < 0) return rc;
    }
    desc->SetTime(stamp);
    // Only the permanent change bits are set before Store. The shifted bits follow once the
    // description has been stored and appended.
    desc->SetAttr(changes & NxSD_PERM_MASK);
    // A dictionary with the application's factories lays an added class
    // out as its compiled code has it, as it does a description it loads:
    // a generic layout would read and write compiled objects at offsets
    // that are not their members'.
    if (IsGeneric() == 0) NxBindFactoryEntry(desc, this);
    if (temporary == 0) {
      rc = desc->Store(NxDEEP, nullptr, nullptr);
      if (rc < 0) return rc;
    }
    rc = appTable_->Append(desc, nullptr, 0, static_cast<u16>(temporary != 0 ? 1 : 0));
    if (rc < 0) return rc;
    // Append is what gives the description its handle. AddNewHandle and AddDescToBaseClasses both
    // pass that handle on, so they have to come after it.
    if (desc->GetHandle() == nullptr) return ERR_NX_INTERNAL_ERROR;
    rc = appTable_->AddNewHandle(desc->GetHandle());
    if (rc < 0) return rc;
    if (NxMetaClass* cls = desc->cast2NxMetaClass()) {
      rc = AddDescToBaseClasses(cls);
      if (rc < 0) return rc;
    }
    // A class with its id unchanged, no changes, no ODMG id and fewer than two branches keeps its
    // attributes, and is not marked as modified here.
    const bool unchanged = !newId && IsODMGClassId(desc->GetDescId().classNumber) == 0 &&
                           changes == 0 && !twoBranches;
    if (!unchanged) {
      u16 attr = static_cast<u16>((changes & NxSD_PERM_MASK) | (changes << NxSD_TMP_SW));
      if (temporary == 0) attr |= NxSD_DESC_MODIFIED;
      desc->SetAttr(attr);
    }
  }

  // 6. Index changes reach the class's other versions.
  if ((changes & kIndexChanged) != 0 || (twoBranches && IsPersClass(desc) && IsPersClass(resulting))) {
    if (!IsPersClass(desc) || !IsPersClass(resulting)) return ERR_NX_ILLEGAL_USE;
    rc = PropagateIndexes(desc->cast2NxMetaPersClass(), resulting->cast2NxMetaPersClass(),
                          compared == WRN_NX_SAME_DESCS_OLD_VERSION);
    if (rc < 0) return rc;
  }
  return compared;
}

// Gives the added description's indexes to the resulting version and each older one: the old
// indexes are removed, the new ones appended and the version stored. Versions newer than the
// resulting one are not visited.
int NxClassDict::PropagateIndexes(NxMetaPersClass* added, NxMetaPersClass* resulting,
                                  bool existingVersion) {
  for (NxMetaTypeHandle* h = resulting->GetHandle(); h != nullptr; h = h->GetOlderVersion()) {
    int error = 0;
    NxMetaType* loaded = h->GetLoaded();
    if (loaded == nullptr) loaded = h->GetClassPtr(error, 3);
    if (loaded == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    NxMetaPersClass* version = loaded->cast2NxMetaPersClass();
    // The added description already holds these indexes; treating it like the others would empty
    // the very list that is copied from.
    if (version == nullptr || version == added) continue;
    // Locked before its index descriptions change: those it lets go are
    // deleted by the end, those it keeps are stored with it.
    const int locked = NxMetaClasses::LockForStore(version);
    if (locked < 0) return locked;
    // Only bit 0x0004 is taken from the added description. A version with 0x0015 becomes 0x0011 if
    // the added one lacks the bit, and stays 0x0015 if it has it.
    version->SetPersClassFlags(static_cast<u16>((version->GetPersClassFlags() & ~0x0004) |
                                                (added->GetPersClassFlags() & 0x0004)));
    // Takes the index at position 0 until none is left. The break on a failed removal is needed,
    // as the count would not fall and the loop would not end.
    while (version->GetNumIdxDescs() > 0) {
      NxIndexDesc* index = nullptr;
      if (version->GetIdxDesc(index, 0, NxSTART) != 0 || index == nullptr) break;
      // Only an index defined on this very class is given up for deletion. One whose definition
      // names another class is just removed from this version.
      if (index->desc != nullptr && index->desc->linkname == version->GetTypeName()) {
        (void)appTable_->Add2Delete(index);  // collected, deleted by the end
      }
      if (version->RemoveIdxDesc() != 0) break;
    }
    for (u32 k = 0; k < added->GetNumIdxDescs(); ++k) {
      NxIndexDesc* index = nullptr;
      if (added->GetIdxDesc(index, static_cast<int>(k), NxSTART) != 0 || index == nullptr) break;
      // In the old-version case the added description was never stored, so its indexes were not
      // either. They are assigned and stored once, at the resulting version, with which the walk
      // begins.
      if (existingVersion && version == resulting) {
        int rc = index->Assign(this, nullptr);
        if (rc >= 0) rc = index->Store(NxDEEP, nullptr, nullptr);
        if (rc < 0) return rc;
      }
      int rc = version->AppendIdxDesc(index);
      // Each version holds the index: without its own link the first
      // holder to go would free it under the others.
      if (rc >= 0) rc = index->Remember();
      if (rc < 0) return rc;
    }
    const int rc = version->Store(NxDEEP, nullptr, nullptr);
    if (rc < 0) return rc;
  }
  return 0;
}

// Enters the class as derived in each of its direct base classes. The class must have its handle
// by now, since that is what the base classes are given.
int NxClassDict::AddDescToBaseClasses(NxMetaClass* cls) {
  NxDictLinkingMode linking(this);
  for (u32 k = 0; k < cls->GetNumInherit(); ++k) {
    NxInherit* inherit = nullptr;
    if (cls->GetInherit(inherit, static_cast<int>(k), NxSTART) != 0 || inherit == nullptr) break;
    NxMetaTypeHandle* baseHandle = inherit->GetHandle();
    if (baseHandle == nullptr) {
      (void)inherit->Link(0);  // an unlinked base is reported below
      baseHandle = inherit->GetHandle();
    }
    int error = 0;
    NxMetaType* baseDesc = baseHandle != nullptr ? baseHandle->GetClassPtr(error, 1) : nullptr;
    NxMetaClass* baseClass = baseDesc != nullptr ? baseDesc->cast2NxMetaClass() : nullptr;
    // Also reached when the base could not be linked or is not of class kind. Base classes handled
    // before this one keep the new entry until the modification is aborted.
    if (baseClass == nullptr) return ERR_NX_NO_CLASSDESC;
    baseClass->SetAttr(static_cast<u16>(baseClass->GetAttr() | NxSD_DESC_MODIFIED));
    const int rc = baseClass->AppendDerived(cls->GetHandle());
    if (rc < 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Delete and purge.

namespace {

// Marking classes for deletion needs a running modification that added
// nothing.
int CheckMarking(NxTransactionResource* resource, u16 tableFlags) {
  if (resource == nullptr || resource->GetLevel() < 1) return ERR_NX_NO_TRANSACTION_ACTIVE;
  // The counterpart of the test in InternalAddDesc: whichever kind of change comes first bars the
  // other.
  if ((tableFlags & NxMetaClasses::kAdditionsPending) != 0) return ERR_NX_ADD_AND_DEL_DESC;
  return 0;
}

}  // namespace

int NxClassDict::DeleteDesc(const NxString& name) {
  const u16 flags = appTable_->GetModificationFlags();
  const int refused = CheckMarking(CurrentTransactionResource(), flags);
  if (refused < 0) return refused;
  MTXChecker guard("NxClassDicts", NxMTX_EXCLUSIVE, this);
  NxMetaTypeHandle* handle = nullptr;
  if (appTable_->GetClassDesc(handle, name) != 0 || handle == nullptr) return ERR_NX_NO_CLASSDESC;
  NxMetaTypeHandle* newest = nullptr;
  // The name leads to the class's current version, which need not be the newest. Starting from the
  // newest makes the walk over older versions reach them all.
  if (appTable_->GetNewestVersion(newest, handle->GetDescId().classNumber) != 0 || newest == nullptr) {
    return ERR_NX_NO_CLASSDESC;
  }
  // All versions are checked before one is marked, so a version that is not loaded leaves the
  // class untouched.
  for (NxMetaTypeHandle* h = newest; h != nullptr; h = h->GetOlderVersion()) {
    if (h->GetLoaded() == nullptr) return ERR_NX_NO_CLASSDESC;
  }
  for (NxMetaTypeHandle* h = newest; h != nullptr; h = h->GetOlderVersion()) {
    (void)h->GetLoaded()->MarkToDelete();  // a version marked already stays marked
  }
  // Nothing is removed yet. The flag makes InternalEndModify check consistency and then delete the
  // marked descriptions.
  appTable_->SetModificationFlags(flags | NxMetaClasses::kDeletionsPending);
  return 0;
}

int NxClassDict::PurgeDesc(const NxString& name) {
  const u16 flags = appTable_->GetModificationFlags();
  const int refused = CheckMarking(CurrentTransactionResource(), flags);
  if (refused < 0) return refused;
  MTXChecker guard("NxClassDict::PurgeDesc", NxMTX_EXCLUSIVE, this);
  NxMetaTypeHandle* current = nullptr;
  if (appTable_->GetClassDesc(current, name) != 0 || current == nullptr) return ERR_NX_NO_CLASSDESC;
  // A class with a single version gives a warning and leaves the deletion flag alone, so the
  // modification does not count as one that deletes.
  if (current->GetOlderVersion() == nullptr) return WRN_NX_NO_OLD_VERSION;
  // The walk starts behind the current version, which therefore stays: with 3 current and 2 and 1
  // behind it, 2 and 1 are marked. As in DeleteDesc, all are checked before one is marked.
  for (NxMetaTypeHandle* h = current->GetOlderVersion(); h != nullptr; h = h->GetOlderVersion()) {
    if (h->GetLoaded() == nullptr) return ERR_NX_NO_CLASSDESC;
  }
  for (NxMetaTypeHandle* h = current->GetOlderVersion(); h != nullptr; h = h->GetOlderVersion()) {
    (void)h->GetLoaded()->MarkToDelete();  // a version marked already stays marked
  }
  appTable_->SetModificationFlags(flags | NxMetaClasses::kDeletionsPending);
  return 0;
}

// ---------------------------------------------------------------------------
// End.

int NxClassDict::InternalEndModify(NxRevisionLogs* importedRevisions, NxUpdateLogs* importedUpdates,
                                   u16 suppressClassAddRevision) {
  // 1. The modification-running bit is cleared only where the
  // modification really ends, so a refusal here leaves it running.
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr || resource->GetLevel() < 1) return ERR_NX_NO_TRANSACTION_ACTIVE;
  NxBaseImpl* impl = GetBaseImpl();
  NxIdServerSessionInterface* session = impl != nullptr ? impl->idServerSession : nullptr;
  if (session == nullptr) return ERR_NXSR_NO_SESSION;

  // 2. Consistency and link.
  const bool deletions = (appTable_->GetModificationFlags() & NxMetaClasses::kDeletionsPending) != 0;
  if (deletions) {
    const int consistent = appTable_->IsConsistent();
    // A positive answer means consistent, 0 inconsistent, and a negative one that the check
    // failed. Both of the latter abort the modification, and the check's own error is reported
    // before an error of the abort.
    if (consistent <= 0) {
      const int aborted = InternalAbortModify();
      if (consistent < 0) return consistent;
      return aborted < 0 ? aborted : ERR_DICT_INCONSISTENT_DELETE_OPERATION;
    }
  }
  int rc = Link();
  // A positive result of Link aborts as well. It is returned unless the abort fails, while a
  // negative result is returned in either case.
  if (rc != 0) {
    const int aborted = InternalAbortModify();
    return rc < 0 ? rc : (aborted < 0 ? aborted : rc);
  }

  // 3. The change flags and whether a revision is made.
  u16 flags = 0;
  bool revise = false;
  const int branches = appTable_->GetNumBranches();
  const bool import = importedRevisions != nullptr || importedUpdates != nullptr;
  if (!import) {
    // The changes of all branches are combined, so one change in one branch is enough to count.
    for (int b = 0; b < branches; ++b) {
      if (NxRevisionLog* log = appTable_->GetRevLog(b, 0)) flags |= log->changes;
    }
    // The deletion below marks its revision; the mark must count here, or
    // a deletion would leave no revision and imports would never learn
    // that superseded descriptions went.
    if (deletions) flags |= kDescriptionsDeleted;
    // With two or more branches a revision is made even if no branch recorded a change, because it
    // joins the branches.
    if (branches >= 2) {
      rc = appTable_->CheckConsolidation();
      if (rc < 0) {
        (void)InternalAbortModify();  // the check's error is the result
        return rc;
      }
      flags |= kBranchesConsolidated;
      revise = true;
    } else if (flags == kClassesAdded) {
      bool suppress = suppressClassAddRevision != 0;
      if (!suppress && NxDictSchemaKey(this, "suppressNewRevision4AddingClasses", 0) != 0) {
        // The configured suppression holds only for a session that is not remote. The caller's
        // parameter suppresses in both cases.
        suppress = session->IsRemoteImpl() == 0;
      }
      if (suppress) {
        flags = 0;
      } else {
        revise = true;
      }
    } else {
      revise = flags != 0;
    }
  } else if (importedRevisions != nullptr) {
    flags = importedRevisions->GetNum() > 0 ? kBranchImported : 0;
    // An import without revision logs, or with an empty list, makes no revision; update logs alone
    // do not cause one.
    revise = flags != 0;
  }

  // 4. One storage transaction, kept open across the resource's commit so
  // that descriptions, deletions, stub, numbers and logs become durable
  // together.
  TransactionManager* storage = resource->InternalTransaction();
  const bool client = commMode_ == NxCM_CLIENT;
  rc = storage != nullptr ? storage->Begin(resource, 0, 1) : ERR_NX_NOT_OPENED;
  // Remembered for the failure path, which must not abort a storage transaction that never began.
  const bool began = rc >= 0;
  if (rc >= 0 && deletions) rc = appTable_->DeleteMarkedDesc();
  if (rc >= 0) rc = appTable_->Store(NxDEEP, 1);
  if (rc >= 0) rc = appTable_->StoreStub(this);

  // 5. The revision.
  if (rc >= 0 && revise) rc = RecordRevision(session, flags, branches, importedRevisions, importedUpdates);

  // 6.
  if (rc >= 0) {
    rc = session->EndModify();
  } else {
    (void)session->AbortModify();  // the first error stands
  }

  // 7. Commit.
  if (rc >= 0) {
    // Details left by earlier steps are dropped, so that what is found after a failed commit
    // belongs to the commit.
    ClearThreadErrorDetails();
    if (client) {
      rc = storage->Commit(resource, 0, 1);
      if (rc >= 0) rc = resource->Commit();
    } else {
      rc = resource->Commit();
      // Storage is committed only when the resource reports 0, meaning that its last level closed.
      // A positive level skips this and becomes an error below.
      if (rc == 0) rc = storage->Commit(resource, 0, 1);
    }
    if (rc > 0) rc = ERR_NX_INTERNAL_ERROR;  // an outer level stayed open
  }
  if (rc >= 0) {
    if (auto* local = dynamic_cast<NxLocalAdmin*>(admin_)) {
      (void)local->LinkDictionary();  // only tells the administration
    }
    // The table gives up its means of going back only after both commits succeeded; until then
    // AbortModify has to remain possible.
    appTable_->EndModify();
  } else {
    if (began && !client) (void)storage->Abort(resource, 0, 1);  // the first error stands
    // Unwinds all levels. A failing Abort would leave the level where it is, so it has to end the
    // loop.
    while (resource->GetLevel() > 0) {
      if (resource->Abort() < 0) break;
    }
    appTable_->AbortModify();
    if (began && !client) (void)storage->Abort(resource, 0, 0);  // a bracket left behind goes
  }
  // Both outcomes end here. Clearing the pointer lets the next InternalBeginModify start. The
  // early exits that call InternalAbortModify return at once, as that method has already destroyed
  // the session.
  session->CallDestructor(nullptr);
  impl->idServerSession = nullptr;
  ClearDictFlags(kModifying);
  return rc;
}

// Takes the new numbers from the session, completes the log entries with them, tells the session
// which revision each one follows, and stores it all through the administration. An import extends
// the lists it was given; otherwise the entries are built from the table's branches.
int NxClassDict::RecordRevision(NxIdServerSessionInterface* session, u16 flags, int branches,
                                NxRevisionLogs* importedRevisions, NxUpdateLogs* importedUpdates) {
  NxDateTime stamp;
  int rc = session->GetModificationTime(stamp);
  unsigned int revision = 0, indexVersion = 0, layoutVersion = 0;
  if (rc >= 0) rc = session->GetRevisions(flags, revision, indexVersion, layoutVersion);
  if (rc < 0) return rc;
  const bool import = importedRevisions != nullptr || importedUpdates != nullptr;
  NxRevisionLogs ownRevisions;
  NxUpdateLogs ownUpdates;
  NxRevisionLogs* revisions = &ownRevisions;
  NxUpdateLogs* updates = &ownUpdates;
  if (import) {
    if (branches > 0) {
      // The dictionary's own last branch is named as a predecessor as well, beside the imported
      // one below, so the new revision has both lines behind it.
      NxRevisionLog* last = appTable_->GetRevLog(branches - 1, 0);
      if (last != nullptr) rc = session->CreateRevision(flags, last->revision);
    }
    // The new entry follows the last imported one: if the imported list ends with revision 7 and
    // the new number is 12, an entry 12 with predecessor 7 is appended to the caller's list.
    if (rc >= 0 && importedRevisions != nullptr && importedRevisions->GetNum() > 0) {
      NxRevisionLog entry;
      entry.revision = static_cast<u16>(revision);
      entry.changes = flags;
      entry.revision_predec = importedRevisions->Element(importedRevisions->GetNum() - 1)->revision;
      entry.revtime = stamp;
      rc = importedRevisions->Append(entry);
      if (rc >= 0) rc = session->CreateRevision(flags, entry.revision_predec);
    }
    if (importedRevisions != nullptr) revisions = importedRevisions;
    if (importedUpdates != nullptr) updates = importedUpdates;
  } else {
    for (int b = branches - 1; b >= 0 && rc >= 0; --b) {
      NxDictBranchEntry* branch = appTable_->GetBranch(b, 0);
      if (branch == nullptr) continue;
      NxRevisionLog entry = *branch->revLog;
      // Has to be read before entry.revision is overwritten. If the new number is 9, a branch
      // still at NxREVLOG_NONE gets predecessor 8 and a branch at 6 gets predecessor 6; both
      // entries become revision 9.
      entry.revision_predec = entry.revision == NxREVLOG_NONE ? static_cast<u16>(revision - 1)
                                                              : entry.revision;
      entry.revision = static_cast<u16>(revision);
      entry.revtime = stamp;
      rc = revisions->Append(entry);
      if (rc >= 0 && branch->updateLogs != nullptr) {
        for (u32 k = 0; k < branch->updateLogs->GetNum() && rc >= 0; ++k) {
          // Copied, so the branch keeps its logs as they are. The predecessor ties each update to
          // the branch it came from, since all branches share one new revision number.
          NxUpdateLogEntry update = *branch->updateLogs->Element(k);
          update.revision_predec = entry.revision_predec;
          rc = updates->Append(update);
        }
      }
      if (rc >= 0) rc = session->CreateRevision(entry.changes, entry.revision_predec);
    }
  }
  if (rc < 0) return rc;
  (void)updates->DeleteDulicate(0);  // only drops repeats
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  // Another kind of administration cannot take the numbers here, and the error makes
  // InternalEndModify abort the modification.
  if (local == nullptr) return ERR_NX_NOT_IMPL;
  return local->SetVersions(static_cast<u16>(indexVersion), static_cast<u16>(layoutVersion),
                            static_cast<u16>(revision), revisions, updates);
}

// Raises the numbers from branch 0 alone and works without an id-server session. From index 3,
// layout 2 and revision 7, changes of 0x0004 give 4, 2 and 8, and changes of 0x0010 give 4, 3 and
// 8. Without changes the old numbers are stored again with empty logs.
int NxClassDict::StoreBranchZeroVersions() {
  u16 index = 0, layout = 0, revision = 0;
  int rc = admin_->GetVersions(index, layout, revision);
  if (rc < 0) return rc;
  NxRevisionLog* log = appTable_->GetRevLog(0, 0);
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  if (log != nullptr && log->changes != 0) {
    ++revision;
    // Written into the table's own log entry, not into a copy as in RecordRevision.
    log->revision = revision;
    if ((log->changes & kIndexVersionFlags) != 0) ++index;
    if ((log->changes & kLayoutVersionFlags) != 0) ++layout;
    rc = revisions.Append(*log);
    if (rc < 0) return rc;
    if (NxUpdateLogs* own = appTable_->GetUpdateLogs(0, 0)) {
      for (u32 k = 0; k < own->GetNum() && rc >= 0; ++k) rc = updates.Append(*own->Element(k));
      if (rc < 0) return rc;
    }
  }
  auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
  if (local == nullptr) return ERR_NX_NOT_IMPL;
  return local->SetVersions(index, layout, revision, &revisions, &updates);
}

// ---------------------------------------------------------------------------
// Abort.

int NxClassDict::InternalAbortModify() {
  NxBaseImpl* impl = GetBaseImpl();
  NxIdServerSessionInterface* session = impl != nullptr ? impl->idServerSession : nullptr;
  // Without a session nothing is touched, so a second abort ends here.
  if (session == nullptr) return ERR_NXSR_NO_SESSION;
  NxTransactionResource* resource = CurrentTransactionResource();
  int rc = 0;
  if (resource != nullptr) {
    while (resource->GetLevel() > 0) {
      const int aborted = resource->Abort();
      if (aborted < 0) {
        // A failing abort ends the unwinding but not the clean-up: the table, the session and the
        // flag are still reset, and the error is returned at the end.
        if (rc == 0) rc = aborted;
        break;
      }
    }
  }
  appTable_->AbortModify();
  (void)session->AbortModify();  // the resource's result is the answer
  session->CallDestructor(nullptr);
  impl->idServerSession = nullptr;
  ClearDictFlags(kModifying);
  return rc;
}

// ---------------------------------------------------------------------------
// The tool classes of a new dictionary.

namespace {

// One row for each class of a new dictionary. A kToolClass row is built from its static
// description and may name indexes; the other kinds are built by hand around linkName, the class
// they refer to.
struct ToolRegistration {
  enum Kind { kToolClass, kOnDemandSet, kOnDemand, kPersClassSet } kind;
  const char* name;
  NxAccessMethod access;
  NxSetType setType;
  const char* linkName;
  // Names fill the array from the front; a null ends them early.
  const char* indexes[2];
};

// The order is that of every dictionary's first descriptions.
const ToolRegistration kToolRegistrations[] = {
    {ToolRegistration::kToolClass, "NxObject", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxPersistentFootPrint", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxCluster", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxStorage", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxOLEStorage", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxRight", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxClassRight", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxAttributeRight", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxUser", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxIndividual", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kToolClass, "NxGroup", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kOnDemandSet, "NxClusterOnDemandLSet", NxDIRECT, NxLSET, "NxClusterOnDemand", {}},
    {ToolRegistration::kOnDemand, "NxClusterOnDemand", NxDIRECT, NxCSET, "NxCluster", {}},
    {ToolRegistration::kOnDemandSet, "NxUserOnDemandCSet", NxDIRECT, NxCSET, "NxUserOnDemand", {}},
    {ToolRegistration::kOnDemand, "NxUserOnDemand", NxDIRECT, NxCSET, "NxUser", {}},
    {ToolRegistration::kOnDemandSet, "NxGroupOnDemandCSet", NxDIRECT, NxCSET, "NxGroupOnDemand", {}},
    {ToolRegistration::kOnDemand, "NxGroupOnDemand", NxDIRECT, NxCSET, "NxGroup", {}},
    {ToolRegistration::kPersClassSet, "NxIndividualIndirectCSet", NxDIRECT, NxCSET, "NxIndividual", {}},
    {ToolRegistration::kOnDemandSet, "NxRightOnDemandCSet", NxDIRECT, NxCSET, "NxRightOnDemand", {}},
    {ToolRegistration::kOnDemand, "NxRightOnDemand", NxDIRECT, NxCSET, "NxRight", {}},
    {ToolRegistration::kToolClass, "NxPersistentProperty", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kOnDemand, "NxPersistentPropertyOnDemand", NxDIRECT, NxCSET, "NxPersistentProperty", {}},
    {ToolRegistration::kOnDemandSet, "NxPersistentPropertyOnDemandLSet", NxDIRECT, NxLSET,
     "NxPersistentPropertyOnDemand", {}},
    {ToolRegistration::kToolClass, "NxPersistentLock", NxDIRECT, NxCSET, nullptr, {"NxPropertyIX"}},
    {ToolRegistration::kToolClass, "NxCheckOutProperty", NxDIRECT, NxCSET, nullptr,
     {"NxPropertyIX", "NxCheckOutIX"}},
    {ToolRegistration::kToolClass, "NxDeletedProperty", NxDIRECT, NxCSET, nullptr, {"NxPropertyIX"}},
    {ToolRegistration::kToolClass, "NxPersistentWorkspace", NxDIRECT, NxCSET, nullptr, {}},
    {ToolRegistration::kPersClassSet, "NxPersistentWorkspaceIndirectCSet", NxDIRECT, NxCSET,
     "NxPersistentWorkspace", {}},
};

// An index of the tool classes: the entry, the definition naming its
// class and the class's wrapper, all assigned to the dictionary.
NxIndexDesc* MakeToolIndex(NxClassDict* dict, const char* name) {
  // Every name other than "NxPropertyIX" is given the workspaceId member and the class
  // NxCheckOutProperty, so a further index needs a case of its own here.
  const bool property = std::strcmp(name, "NxPropertyIX") == 0;
  auto* entry = new (std::nothrow) NxIdxMemberEntry();
  auto* definition = new (std::nothrow) NxIdxDesc();
  auto* wrapper = new (std::nothrow) NxIndexDesc();
  if (entry == nullptr || definition == nullptr || wrapper == nullptr) {
    // Any of the three may be null here, which delete accepts.
    delete entry;
    delete definition;
    delete wrapper;
    return nullptr;
  }
  entry->membername = NxString(property ? "obj" : "workspaceId");
  definition->linkname = NxString(property ? "NxPersistentProperty" : "NxCheckOutProperty");
  definition->indexname = NxString(name);
  wrapper->indexname = NxString(name);
  (void)entry->Assign(dict, nullptr);       // a dictionary assignment always binds
  (void)definition->Assign(dict, nullptr);  // likewise
  (void)wrapper->Assign(dict, nullptr);     // likewise
  if (definition->AppendIdxEntry(entry) < 0) {
    // The parts are not joined yet, so each one is deleted by itself. On success the entry hangs
    // on the definition and the definition on the wrapper, and the caller receives the wrapper to
    // hand on or delete.
    delete entry;
    delete definition;
    delete wrapper;
    return nullptr;
  }
  wrapper->desc = definition;
  return wrapper;
}

}  // namespace

// The list of indexes ends with a null pointer. Slots are set to null as the class takes them, so
// the caller can delete what remains after any return.
int NxClassDict::RegisterToolClass(const NxStaticSystemClass* staticDesc, NxIndexDesc** indexes) {
  if (staticDesc == nullptr || staticDesc->makeDesc == nullptr) return ERR_NX_NO_CLASSDESC;
  NxObjId id;
  int rc = admin_ != nullptr ? admin_->GetNextSurr(id) : ERR_NX_NOT_OPENED;
  if (rc < 0) return rc;
  NxPtr2SurrTuple* tuple = nullptr;
  auto* desc = static_cast<NxMetaType*>(staticDesc->makeDesc(this, &id, tuple, nullptr));
  if (desc == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  rc = desc->ReadStaticDesc(staticDesc);
  NxMetaPersClass* pers = desc->cast2NxMetaPersClass();
  for (NxIndexDesc** index = indexes; rc >= 0 && index != nullptr && *index != nullptr; ++index) {
    // Indexes need a persistent class; for another kind even one index is an error, and it stays
    // with the caller.
    rc = pers != nullptr ? pers->AppendIdxDesc(*index) : ERR_NX_ILLEGAL_USE;
    if (rc >= 0) *index = nullptr;  // the class holds it now
  }
  u16 changes = 0;
  if (rc >= 0) rc = InternalAddDesc(desc, changes, 0, nullptr);
  // The handle tells who owns the description: without one the table never took it and it is freed
  // here, with one it is left to the table.
  if (rc < 0 && desc->GetHandle() == nullptr) delete desc;  // never reached the table
  // The kernel's own classes have compiled code in every dictionary, as
  // when their descriptions are loaded: a new dictionary lays them out as
  // that code does, not generically.
  if (rc >= 0) NxBindFactoryEntry(desc, this);
  return rc < 0 ? rc : 0;
}

// Runs one complete modification: begin, add each row of the table, end. The first error aborts
// it, so a dictionary gets either all the tool classes or none from this call.
int NxClassDict::RegisterToolClasses() {
  int rc = InternalBeginModify();
  if (rc < 0) return rc;
  for (const ToolRegistration& r : kToolRegistrations) {
    if (r.kind == ToolRegistration::kToolClass) {
      // Two slots for a row's indexes and a third that stays null, since RegisterToolClass reads
      // up to the first null.
      NxIndexDesc* indexes[3] = {};
      for (int k = 0; k < 2 && r.indexes[k] != nullptr; ++k) {
        indexes[k] = MakeToolIndex(this, r.indexes[k]);
        // The loop may still make the other index, but the error keeps the class from being
        // registered, and the clean-up below frees whatever was made.
        if (indexes[k] == nullptr) rc = ERR_NX_MEMORY;
      }
      if (rc >= 0) rc = RegisterToolClass(FindStaticDesc(r.name), indexes);
      for (NxIndexDesc* left : indexes) delete left;  // those the class did not take
    } else {
      if (r.kind == ToolRegistration::kOnDemand && std::strcmp(r.linkName, "NxCluster") == 0) {
        NxMetaTypeHandle* cluster = nullptr;
        // The on-demand class for NxCluster requires that class to be in the dictionary already,
        // so the table has to list NxCluster first.
        if (GetClassDesc(cluster, NxString("NxCluster")) != 0 || cluster == nullptr) {
          rc = ERR_NX_NO_CLASSDESC;
        }
      }
      NxObjId id;
      if (rc >= 0) rc = admin_ != nullptr ? admin_->GetNextSurr(id) : ERR_NX_NOT_OPENED;
      NxMetaType* desc = nullptr;
      if (rc >= 0) {
        NxPtr2SurrTuple* tuple = nullptr;
        switch (r.kind) {
          case ToolRegistration::kOnDemand:
            desc = new (std::nothrow) NxMetaOnDemand(this, &id, tuple);
            break;
          case ToolRegistration::kOnDemandSet:
            desc = new (std::nothrow) NxMetaOnDemandSet(this, &id, tuple);
            break;
          // Only kPersClassSet gets here, as kToolClass took the other branch.
          default:
            desc = new (std::nothrow) NxMetaPersClassSet(this, &id, tuple);
            break;
        }
        if (desc == nullptr) rc = ERR_NX_MEMORY;
      }
      if (rc >= 0) {
        desc->SetTypeName(NxString(r.name));
        // The fixed number of the system class is set before the addition, so InternalAddDesc does
        // not ask the session for a new id.
        desc->SetDescId(NxSystemClassIdentifier(SystemClassNumber(r.name)).GetLocalClassId());
        if (NxMetaContainer* container = desc->cast2NxMetaContainer()) {
          container->SetItemAccMeth(r.access);
        }
        // The casts give null for descriptions that are not containers or sets; for those the
        // row's access and setType have no effect.
        if (NxMetaSet* set = desc->cast2NxMetaSet()) set->SetSetType(r.setType);
        NxString link(r.linkName);
        // Only the name is set. Several sets stand in the table before the class they link to, so
        // the link cannot be resolved until that class has been added too.
        desc->SetLinkName(link);
        u16 changes = 0;
        rc = InternalAddDesc(desc, changes, 0, nullptr);
        if (rc < 0 && desc->GetHandle() == nullptr) delete desc;
      }
    }
    if (rc < 0) {
      // A failed registration leaves no modification running.
      (void)InternalAbortModify();  // the registration's error is the answer
      return rc;
    }
  }
  // The last argument suppresses the revision if adding classes was the only change, so a new
  // dictionary does not start its history with its own tool classes.
  return InternalEndModify(nullptr, nullptr, 1);
}
