// Importing the descriptions of another branch of the same schema: the
// description versions this dictionary lacks are copied from the other
// dictionary's database into this one, registered in the application
// table, linked and added to their base classes, and the other branch's
// revision and update log entries that this one lacks are recorded with
// the import's own revision, all in one schema modification. Any failure
// aborts the modification, which leaves this dictionary as it was; the
// other dictionary is only read.
#include "nxcore/schema/dict_import.h"

#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// The copy flags of a description: every object gets a new identity here,
// and the copy names no database of the other dictionary's directory.
constexpr u16 kDescriptionCopyFlags = 0x048;

bool IsEmpty(const NxString& s) { return s.StrGet() == nullptr || *s.StrGet() == '\0'; }

}  // namespace

// ---------------------------------------------------------------------------
// References and their walk.

NxMetaTypeRefList::NxMetaTypeRefList() : list_(sizeof(NxMetaTypeRef*), 16, nullptr) {}

NxMetaTypeRefList::~NxMetaTypeRefList() {
  for (u32 i = 0; i < list_.GetCount(); ++i) {
    void* slot = list_.Element(i);
    if (slot != nullptr) delete *static_cast<NxMetaTypeRef**>(slot);
  }
  (void)list_.Clear();
}

int NxMetaTypeRefList::Append(const NxMetaTypeRef& ref) {
  auto* copy = new (std::nothrow) NxMetaTypeRef(ref);
  if (copy == nullptr) return ERR_NX_MEMORY;
  const int rc = list_.Insert(list_.GetCount(), &copy);
  if (rc < 0) {
    delete copy;
    return ERR_NX_MEMORY;
  }
  return 0;
}

int NxMetaTypeRefList::Get(u32 i, NxMetaTypeRef*& ref) const {
  void* slot = list_.Element(i);
  ref = slot != nullptr ? *static_cast<NxMetaTypeRef**>(slot) : nullptr;
  return ref != nullptr ? 0 : ERR_NX_RANGE;
}

NxMetaTypeIterator::NxMetaTypeIterator(NxMetaClasses* walked) : table(walked) { Settle(); }

void NxMetaTypeIterator::Settle() {
  entry = nullptr;
  handle = nullptr;
  if (table == nullptr) return;
  for (;; ++index) {
    NxMetaClEntry* e = nullptr;
    u16 temporary = 0;
    if (table->Get(e, index, &temporary) != 0 || e == nullptr) return;
    if (temporary != 0) continue;
    for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
      if (!h->GetObjId().IsNull()) {
        entry = e;
        handle = h;
        return;
      }
    }
  }
}

NxMetaTypeRef NxMetaTypeIterator::GetNext() {
  NxMetaTypeRef out;
  if (handle == nullptr) return out;
  out.reference.oid = handle->GetObjId();
  out.reference.clid = NxMetaType::ClassIdentifier.GetLocalClassId();
  out.classId = handle->GetDescId();
  out.typeName = entry->typeName;
  NxMetaTypeHandle* older = handle->GetOlderVersion();
  while (older != nullptr && older->GetObjId().IsNull()) older = older->GetOlderVersion();
  if (older != nullptr) {
    handle = older;
  } else {
    ++index;
    Settle();
  }
  return out;
}

// ---------------------------------------------------------------------------
// The import.

int NxClassDict::ImportSchema(NxClassDict* other) {
  if (other == nullptr || other == this) return ERR_NX_ILLEGAL_PARAMETER;
  // 1. Both must be branches registered under one identity.
  NxString ownId, ownAddress, otherId, otherAddress;
  int rc = GetDictId(ownId, ownAddress);
  if (rc >= 0) rc = other->GetDictId(otherId, otherAddress);
  if (rc == ERR_NX_DICTIONARY_VERSION) return ERR_NXSR_DICT_NOT_REGISTERED;
  if (rc < 0) return rc;
  if (IsEmpty(ownId) || IsEmpty(ownAddress) || IsEmpty(otherId) || IsEmpty(otherAddress)) {
    return ERR_NXSR_DICT_NOT_REGISTERED;
  }
  if (!(ownId == otherId) || !(ownAddress == otherAddress)) return ERR_NXSR_DICT_ID_MISMATCH;

  // 2.-3.
  rc = InternalBeginModify();
  if (rc < 0) return rc;
  NxMetaTypeRefList missing;
  rc = GetAdditionalDescs(other, missing);
  if (rc >= 0) rc = ImportDescs(other, missing);

  // 4.
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  if (rc >= 0) {
    rc = ComputeLogs(other, revisions, updates);
    if (rc < 0) {
      (void)InternalAbortModify();  // the logs' error is the result
      return rc;
    }
    // 5. The end aborts the modification itself when it fails.
    return InternalEndModify(&revisions, &updates, 0);
  }
  // 6.
  (void)InternalAbortModify();  // the import's error is the result
  return rc;
}

int NxClassDict::GetAdditionalDescs(NxClassDict* other, NxMetaTypeRefList& out) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  MTXChecker guard("NxClassDict::GetAdditionalDescs", NxMTX_SHARED, this);
  NxMetaTypeIterator own(appTable_);
  NxMetaTypeIterator theirs(other->GetApplicationTable());
  NxMetaTypeRef a = own.GetNext();
  NxMetaTypeRef b = theirs.GetNext();
  while (!b.reference.oid.IsNull()) {
    const bool ownDone = a.reference.oid.IsNull();
    bool missing = false;
    if (!ownDone && a.classId.classNumber == b.classId.classNumber) {
      // Lines that gave one class number to different classes cannot be
      // merged: the other's versions would join a class they do not
      // describe.
      if (!IsEmpty(a.typeName) && !IsEmpty(b.typeName) && !(a.typeName == b.typeName)) {
        return ERR_NXSR_DICTIONARY_MISMATCH;
      }
      if (a.classId.version == b.classId.version) {
        a = own.GetNext();
        b = theirs.GetNext();
        continue;
      }
      if (a.classId.version >= b.classId.version) {
        a = own.GetNext();
        continue;
      }
      missing = true;
    } else {
      missing = ownDone || a.classId.classNumber > b.classId.classNumber;
    }
    if (!missing) {
      a = own.GetNext();
      continue;
    }
    const int rc = out.Append(b);
    if (rc < 0) return rc;
    b = theirs.GetNext();
  }
  return 0;
}

int NxClassDict::ImportDescs(NxClassDict* other, const NxMetaTypeRefList& refs) {
  NxTransactionResource* resource = CurrentTransactionResource();
  if (resource == nullptr || resource->GetLevel() <= 0) return ERR_NX_NO_TRANSACTION_RUNNING;
  MTXChecker guard("NxClassDict::ImportDesc", NxMTX_EXCLUSIVE, this);
  NxMetaTypeRefList copied;
  // 1.-2.
  int rc = CopyDescs(other, refs, copied);
  if (rc >= 0) rc = SetupClassesList(copied);
  // 3.
  if (rc >= 0) rc = appTable_->LoadAndLinkClassDescsForNewHandles();
  // 4.
  if (rc >= 0) rc = AddDescsToBaseClasses(copied);
  return rc;
}

int NxClassDict::CopyDescs(NxClassDict* other, const NxMetaTypeRefList& refs,
                           NxMetaTypeRefList& copied) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMgr* manager = GetNxMgr();
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  MTXChecker guard("NxClassDict::CopyDesc", NxMTX_EXCLUSIVE, other);
  // The other dictionary reads in a transaction of its own: the objects
  // loaded for the copy are not those its tables hold, and its own
  // transaction sees nothing of the import.
  auto* transaction = new (std::nothrow) NxTransaction();
  if (transaction == nullptr) return ERR_NX_MEMORY;
  NxTransaction* saved = other->SetCurrentTransaction(transaction);
  int rc = transaction->RegisterResource(other, nullptr, nullptr);
  const bool registered = rc >= 0;
  NxFootPrintList footprints;
  for (u32 i = 0; rc >= 0 && i < refs.GetNum(); ++i) {
    NxMetaTypeRef* ref = nullptr;
    rc = refs.Get(i, ref);
    if (rc < 0) break;
    NxOnDemand source(ref->reference, other, transaction);
    NxObject* object = nullptr;
    rc = source.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) break;
    rc = manager->Copy(object, NxNO_ONDEMAND, footprints, kDescriptionCopyFlags, nullptr, nullptr);
    if (rc >= 0) {
      NxMetaTypeRef made;
      (void)object->GetRef(made.reference);
      made.classId = ref->classId;
      made.typeName = ref->typeName;
      rc = copied.Append(made);
    }
    (void)object->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);  // the copy's record stays
  }
  if (registered) (void)transaction->DeregisterResource(other);  // the copy's result stands
  (void)other->SetCurrentTransaction(saved);
  delete transaction;
  return rc < 0 ? rc : 0;
}

int NxClassDict::SetupClassesList(const NxMetaTypeRefList& copied) {
  for (u32 i = 0; i < copied.GetNum(); ++i) {
    NxMetaTypeRef* ref = nullptr;
    int rc = copied.Get(i, ref);
    if (rc < 0) return rc;
    auto* handle = new (std::nothrow) NxMetaTypeHandle(ref->reference.oid, ref->classId);
    if (handle == nullptr) return ERR_NX_MEMORY;
    handle->SetDictionary(this);
    NxString* name = nullptr;
    rc = appTable_->RegisterHandle(handle, name);
    if (rc != 0) {
      // A version of that id is in the table already: it took the object
      // id, and the import reads it as a new one.
      delete handle;
      if (rc < 0) return rc;
      rc = appTable_->GetWithVersion(handle, ref->classId);
      if (rc < 0 || handle == nullptr) return rc < 0 ? rc : ERR_NX_NO_CLASSDESC;
    }
    if (name != nullptr && IsEmpty(*name)) {
      *name = ref->typeName;
      appTable_->SynchronizeNames();
    }
    rc = appTable_->AddNewHandle(handle);
    if (rc < 0) return rc;
  }
  return 0;
}

int NxClassDict::AddDescsToBaseClasses(NxMetaTypeRefList& copied) {
  for (u32 i = copied.GetNum(); i-- > 0;) {
    NxMetaTypeRef* ref = nullptr;
    int rc = copied.Get(i, ref);
    if (rc < 0) return rc;
    NxMetaTypeHandle* handle = nullptr;
    rc = appTable_->GetWithVersion(handle, ref->classId);
    if (rc < 0 || handle == nullptr) return rc < 0 ? rc : ERR_NX_NO_CLASSDESC;
    int error = 0;
    NxMetaType* desc = handle->GetClassPtr(error, 2);
    if (desc == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    if (NxMetaClass* cls = desc->cast2NxMetaClass()) {
      rc = AddDescToBaseClasses(cls);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

namespace {

// Appends to out the entries of theirs whose revision ours lacks; both
// lists run in ascending revision order.
template <class Logs>
int MergeMissing(Logs& ours, Logs& theirs, Logs& out) {
  u32 i = 0;
  u32 j = 0;
  while (j < theirs.GetNum()) {
    const auto* b = theirs.Element(j);
    const auto* a = i < ours.GetNum() ? ours.Element(i) : nullptr;
    if (a != nullptr && a->revision == b->revision) {
      ++i;
      ++j;
    } else if (a != nullptr && a->revision < b->revision) {
      ++i;
    } else {
      const int rc = out.Append(*b);
      if (rc < 0) return rc;
      ++j;
    }
  }
  return 0;
}

}  // namespace

int NxClassDict::ComputeLogs(NxClassDict* other, NxRevisionLogs& revisionLogs,
                             NxUpdateLogs& updateLogs) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxAdmin* otherAdmin = other->GetAdmin();
  if (admin_ == nullptr || otherAdmin == nullptr) return ERR_NX_NOT_OPENED;
  NxRevisionLogs ownRevisions, otherRevisions;
  NxUpdateLogs ownUpdates, otherUpdates;
  int rc = admin_->GetRevision(0, ownRevisions, ownUpdates);
  if (rc >= 0) rc = otherAdmin->GetRevision(0, otherRevisions, otherUpdates);
  if (rc < 0) return rc;
  rc = MergeMissing(ownRevisions, otherRevisions, revisionLogs);
  if (rc >= 0) rc = MergeMissing(ownUpdates, otherUpdates, updateLogs);
  return rc < 0 ? rc : 0;
}
