// The object manager's copy of in-memory objects into its own database:
// the object gets a new identity here or keeps its own (into a clone), its
// record is written through its class description's copy of the members
// (which copies the objects they reach by the depth), a footprint records
// (source, copy), and the object belongs to this database afterwards
// unless it is to return. A check-out is recorded in the source before the
// copy and given up when the copy fails; a failed copy puts the object
// back into its source with its own id.
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxrecordheader.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/nx_mgr_section.h"

namespace {

// Copy flags this manager tests.
constexpr u16 kKeepIdentity = 0x001;
constexpr u16 kOnlyInExtent = 0x008;
constexpr u16 kCheckOut = 0x010;
constexpr u16 kUpdate = 0x020;
constexpr u16 kNoDatabasePart = 0x040;
constexpr u16 kReturn = 0x080;
constexpr u16 kKeepIdentityAlways = 0x100;
// The entry of an object in the course of its copy.
constexpr u16 kEntryInProgress = 0x1;

// Gives up the check-out of the source object of a failed copy.
void UndoCheckOut(NxMgr* sourceManager, const NxRef& sourceRef, u16 lockMode, NxCheckOutSpec& spec) {
  NxFootPrintList undo;
  NxRef from = sourceRef;
  NxRef to = sourceRef;
  NxFootPrint print(from, to);
  if (undo.Append(print) < 0) return;
  (void)sourceManager->UnCheck(undo, NxFLAT, lockMode, spec);  // the copy's failure is reported
}

}  // namespace

void NxMgr::RestoreCopied(NxObject* object, NxTransactionResource* source, const NxObjId& id) {
  NxTransactionResource* here = object->GetTransactionResource();
  if (here != nullptr && here != source) {
    NxRef ref;
    (void)object->GetRef(ref);
    (void)here->_Drop(ref, object, 0);  // the object leaves this database again
  }
  object->binding = source;
  object->oid = id;
  object->metaTypeHandle = nullptr;
}

void NxMgr::ReturnCopies(NxFootPrintList& list, NxTransactionResource* source) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr || source == nullptr) return;
  for (unsigned int i = 0; i < list.GetCount(); ++i) {
    NxFootPrint print;
    NxObject* copy = nullptr;
    if (list.Get(i, print) < 0) continue;
    if (FindObjectIfInMemory(resource, print.copy.oid, 1, copy) != 1 || copy == nullptr) continue;
    NxObjId id = print.source.oid;
    id.B = 0;
    RestoreCopied(copy, source, id);
    NxPtr2SurrTuple* tuple = nullptr;
    (void)Register(source, copy, tuple);  // found by its id in the source again
    (void)copy->Forget();                 // the link FindObjectIfInMemory took
  }
}

int NxMgr::ReadExistingRecord(NxTransactionResource* resource, NxObject* object, u16& props) {
  NxRef ref;
  (void)object->GetRef(ref);
  ref.D = 0;
  NxBucket* bucket = nullptr;
  int rc = GetBucket(ref.clid, bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  NxAdmin* admin = base_ != nullptr ? base_->GetAdmin() : nullptr;
  if (admin == nullptr) return ERR_NX_NO_DATABASE;
  NxPersClassBuffer record(resource, NxDEEP);
  rc = admin->Get(&record, ref, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1, 0, nullptr, 0, nullptr, nullptr,
                  nullptr, nullptr, 0, bucket);
  if (rc < 0) return rc;
  NxRecordHeader header;
  (void)record.ReadHeader(header);
  object->oid.B = header.GetRef().oid.B;
  props = header.flags;
  return 0;
}

int NxMgr::Copy(NxObject* object, NxDepthMode depth, NxFootPrintList& list, u16 flags,
                u16* lockMode, NxCheckOutSpec* spec) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* target = base_;
  NxBase* source = object->GetBase();
  // 1.
  if (source == target) return 0;
  if (target == nullptr || target->GetDictionary() == nullptr) return ERR_NX_NO_DICTIONARY;
  NxTransactionResource* resource = target->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  const NxObjId remembered = object->GetObjId();
  if (source == nullptr) return ERR_NX_ALREADY_DELETED;
  // Only what the source database holds is copied; a failing look-up is
  // reported as it is.
  const int stored = object->IsStored();
  if (stored < 0) return stored;
  if (stored == 0) return ERR_NX_ALREADY_DELETED;
  if (object->IsVisited() != 0) return 0;
  object->SetVisited();
  NxRef sourceRef;
  (void)object->GetRef(sourceRef);
  NxTransactionResource* sourceResource = object->GetTransactionResource();

  const bool keep = (flags & kKeepIdentity) != 0 &&
                    ((flags & kKeepIdentityAlways) != 0 || target->IsValidSurr(remembered) != 0);

  // 2. Copied already: the object stands for its copy from now on, unless
  // it returns to its source anyway.
  NxFootPrint print;
  if (list.Get(sourceRef, print) == 0) {
    if (keep && (flags & kReturn) != 0) {
      object->UnsetVisited();
      return 0;
    }
    NxObject* present = nullptr;
    if (FindObjectIfInMemory(resource, print.copy.oid, 0, present) == 0) {
      (void)object->UnAssign();
      const int assigned = object->_Assign(target, nullptr, &print.copy.oid);
      if (assigned < 0) {
        RestoreCopied(object, sourceResource, remembered);
        object->UnsetVisited();
        return assigned;
      }
    } else if (sourceResource != nullptr) {
      (void)sourceResource->_Drop(sourceRef, object, 0);
    }
    object->UnsetVisited();
    return 0;
  }

  // 3. Keep identity: only what this database holds already, when asked.
  // A check-out brings the object in for the first time, so there is
  // nothing to find yet.
  const bool checkOut = (flags & kCheckOut) != 0;
  if ((flags & kKeepIdentity) != 0 && (flags & kOnlyInExtent) != 0 && !checkOut) {
    NxRef here = sourceRef;
    here.D = 0;
    NxAdmin* admin = target->GetAdmin();
    const int held = admin != nullptr ? admin->IsStored(resource, here) : ERR_NX_NOT_OPENED;
    if (held <= 0) {
      object->UnsetVisited();
      if (held < 0) return held;
      if (sourceResource != nullptr) (void)sourceResource->_Drop(sourceRef, object, 0);
      return WRN_NX_OBJECT_NOT_COPIED;
    }
  }
  bool updatesRecord = false;
  // Update: an object this database holds is written only while it holds
  // it checked out; one it does not hold is new here and written.
  if ((flags & kUpdate) != 0 && target->IsValidSurr(remembered) != 0) {
    NxRef here = sourceRef;
    here.D = 0;
    NxAdmin* admin = target->GetAdmin();
    const int held = admin != nullptr ? admin->IsStored(resource, here) : ERR_NX_NOT_OPENED;
    if (held < 0) {
      object->UnsetVisited();
      return held;
    }
    updatesRecord = held > 0;
    if (held > 0 && target->IsCheckedOut(here) == 0) {
      object->UnsetVisited();
      if (sourceResource != nullptr) (void)sourceResource->_Drop(sourceRef, object, 0);
      return WRN_NX_OBJECT_NOT_COPIED;
    }
  }
  // Check-out: the source records it first and gives it up again when the
  // copy fails.
  NxMgr* sourceManager = source->GetNxMgr();
  if (checkOut) {
    int checked = lockMode == nullptr || spec == nullptr || sourceManager == nullptr
                      ? ERR_NX_ILLEGAL_USE
                      : sourceManager->CheckOut(sourceRef, NxFLAT, *lockMode, *spec);
    if (checked != 0) {
      object->UnsetVisited();
      return checked;  // nothing of the object changed yet
    }
  }
  int rc = 0;
  if (keep) {
    // The object's own id in this database.
    object->binding = resource;
    object->oid.B = 0;
    // An update rewrites the record this database holds: it is read into
    // the resource's buffers first, which gives the copy its locator.
    u16 storedProps = 0;
    if (updatesRecord) rc = ReadExistingRecord(resource, object, storedProps);
    NxPtr2SurrTuple* tuple = nullptr;
    if (rc >= 0) rc = Register(resource, object, tuple);
    if (rc >= 0 && tuple == nullptr) rc = ERR_NX_NOT_ASSIGNED;
    // The rewritten record keeps what this database records of the object
    // (its check-out).
    if (rc >= 0 && updatesRecord) tuple->props = storedProps;
  } else {
    // A new identity.
    object->binding = nullptr;
    object->oid.SetNull();
    object->oid.B = 0;
    object->metaTypeHandle = nullptr;
    rc = object->_Assign(target, nullptr);
  }
  if (rc != 0) {
    if (rc < 0 && checkOut) UndoCheckOut(sourceManager, sourceRef, *lockMode, *spec);
    RestoreCopied(object, sourceResource, remembered);
    object->UnsetVisited();
    return rc;
  }

  // 4. The copy proper.
  {
    NxMgrObjectSection resourceSection(resource);
    NxUniqueRefs* current = resource->CurrentSurrs();
    const int added = current != nullptr ? current->Add(object->GetObjId()) : ERR_NX_MEMORY;
    if (added == ERR_NX_RANGE) {
      rc = WRN_NX_OBJECT_NOT_COPIED;
    } else if (added != 0) {
      rc = added;
    } else {
      NxObjectSpace* space = resource->GetObjectSpace();
      NxMgrObjectSection spaceSection(space);
      NxPtr2SurrTuple* entry = nullptr;
      int pos = -1;
      if (space != nullptr) (void)space->nts_GetInfo(object->GetObjId(), entry, pos, 0);
      NxRef copyRef;
      (void)object->GetRef(copyRef);
      NxMetaTypeHandle* handle = nullptr;
      rc = entry == nullptr ? ERR_NX_NOT_ASSIGNED
                            : target->GetDictionary()->Get(handle, copyRef.clid);
      if (rc >= 0 && handle == nullptr) rc = ERR_NX_NO_CLASSDESC;
      if (rc >= 0) {
        entry->desc = *handle;
        int status = 0;
        NxMetaType* type = handle->GetLoaded();
        if (type == nullptr) type = handle->GetClassPtr(status, 3);
        rc = status < 0 ? status : 0;
        if (rc == 0 && (type == nullptr || type->GetState() != NxREADYFORWORK)) {
          rc = ERR_NX_CLASSDESC_NOT_READY;
        }
      }
      if (rc >= 0) {
        if ((flags & (kCheckOut | kUpdate | kNoDatabasePart)) == 0) {
          // The copy reference names this database in the source's
          // directory of databases.
          short part = 0;
          if (source->GetDatabaseId(target, part, 1) >= 0) copyRef.D = static_cast<u16>(part);
        }
        NxFootPrint made(sourceRef, copyRef);
        rc = list.Append(made);
      }
      if (rc >= 0) {
        entry->state = static_cast<u16>(entry->state | kEntryInProgress);
        rc = CopyObject(resource, object, entry, depth, list, flags, lockMode, spec);
        entry->state = static_cast<u16>(entry->state & ~kEntryInProgress);
      }
      // A failed copy leaves no footprint pointing at it.
      unsigned int at = 0;
      if (rc < 0 && list.Search(sourceRef, &at) == 0) (void)list.Delete(at, 0);
    }
    // 6.
    if (current != nullptr && current->GetNum() == 1 && added == 0) current->Clear();
  }

  // 5.
  if (rc < 0 && checkOut) UndoCheckOut(sourceManager, sourceRef, *lockMode, *spec);
  // 7.
  if (rc < 0 || (flags & kReturn) != 0) {
    RestoreCopied(object, sourceResource, remembered);
  } else if (sourceResource != nullptr) {
    (void)sourceResource->_Drop(sourceRef, object, 0);
  }
  object->UnsetVisited();
  return rc;
}
