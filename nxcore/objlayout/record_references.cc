// References loaded on demand in records: one stored reference per item,
// with the database part under which the record's base knows a foreign
// target, the target stored along by depth, the stored id of a target that
// got its record after the reference was made, and the binding of the
// reference on load.
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

namespace nxrecord {

bool DisablesNewCrossDatabaseReferences(NxBase* base) {
  if (pNIXO == nullptr || pNIXO->config == nullptr || base == nullptr) return false;
  unsigned short value = 0;
  // Absent: the default, off.
  (void)pNIXO->config->GetDatabasesOrGlobalKey(base->GetLogicalName().StrGet(),
                                               "disableNewCrossDatabaseReferences", value);
  return value != 0;
}

}  // namespace nxrecord

namespace {

// An id whose locator says the object has no record yet.
bool IsTemporaryId(const NxObjId& id) { return id.B <= 1 && !id.IsNull(); }

bool IsOpen(const NxBase* base) {
  if (base == nullptr) return false;
  const NxBaseState state = base->GetState();
  return state == NxOPENED || state == NxOPENED_HIDDEN;
}

// Replaces a temporary id by the stored one of the object the resource's
// object space holds for it. Only outside nested levels: there the object's
// id may still be given back by an abort.
void TakeStoredId(NxTransactionResource* resource, NxObjId& id) {
  if (resource == nullptr || resource->GetLevel() != 0) return;
  NxObjectSpace* space = resource->GetObjectSpace();
  if (space == nullptr) return;
  NxMTObjGuard section(space);
  NxPtr2SurrTuple* tuple = nullptr;
  int pos = -1;
  (void)space->nts_IsInList(id, tuple, pos, nullptr);  // always 0
  if (tuple == nullptr || tuple->object == nullptr) return;
  const NxObjId& stored = tuple->object->GetObjId();
  if (!IsTemporaryId(stored) && stored == id) id = stored;
}

}  // namespace

int NxMetaOnDemand::StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemand* r = Cast2NxOnDemand(object);
  if (r == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = buffer->GetBase();
  NxTransactionResource* resource = buffer->GetTransactionResource();
  NxTransaction* transaction = resource != nullptr ? resource->GetOwner() : nullptr;
  NxBase* target = r->GetTargetBase();
  NxRef ref = r->GetRef();
  int rc = 0;
  if (target != nullptr && target == base) {
    if (r->GetTransaction() != transaction) return ERR_NX_TRANSACTION_DIFFERENT;
  } else if (target != nullptr) {
    // A reference into another database.
    if (nxrecord::DisablesNewCrossDatabaseReferences(base)) return ERR_NX_FOREIGN_REFERENCE;
    NxTransactionResource* current = base != nullptr ? base->CurrentTransactionResource() : nullptr;
    if (nxrecord::MultiTransactionMode() &&
        (current != nullptr ? current->GetOwner() : nullptr) != r->GetTransaction()) {
      return ERR_NX_TRANSACTION_DIFFERENT;
    }
    short id = 0;
    rc = base != nullptr ? base->GetDatabaseId(target, id, 1) : ERR_NX_NOT_ASSIGNED;
    if (rc < 0) return rc;
    ref.D = static_cast<u16>(id);
    NxRef withPart = r->GetRef();
    withPart.D = ref.D;
    (void)r->nts_SetRef(withPart);
  } else if (ref.IsValid() && ref.D != 0 && r->GetParentBase() != base) {
    // Stored elsewhere before: bound here, its foreign base opened.
    (void)r->nts_Assign(NxOnDemand(resource, ref));
    rc = r->OpenForeignBase();
    if (rc < 0) return rc;
    target = r->GetTargetBase();
  }
  Outcome out;
  const NxDepthMode depth = buffer->GetDepthMode();
  const bool along = ref.IsValid() &&
                     (depth == NxDEEP || ((flags & NxDEPENDQUALIFIER) != 0 &&
                                          (depth == NxSHALLOW || depth == NxNO_ONDEMAND)));
  if (along) {
    NxMgr* mgr = target != nullptr ? target->GetNxMgr() : nullptr;
    NxObject* found = nullptr;
    if (mgr != nullptr &&
        mgr->FindObjectIfInMemory(r->GetTargetResource(), ref.oid, 1, found) != 0 &&
        found != nullptr) {
      if (found->IsVisited() != 0) {
        ref.oid = found->GetObjId();
      } else {
        const int stored = found->Store(depth);
        if (stored >= 0) ref.oid = found->GetObjId();
        out.Add(stored);
      }
      (void)found->Forget();  // the link the look-up took
    }
  } else if (IsTemporaryId(ref.oid) && IsOpen(target)) {
    // A reference to an object that had no record when the reference was
    // made: once the object is stored in this transaction, the record's
    // reference must name its stored id, not the temporary one.
    TakeStoredId(r->GetTargetResource(), ref.oid);
  }
  const int put = nxrecord::PutRef(buffer, ref);
  if (put < 0) out.Add(put);
  return out.Result();
}

int NxMetaOnDemand::GetBuffer(void* object, NxBuffer* buffer, unsigned int, int mode) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemand* r = Cast2NxOnDemand(object);
  if (r == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRef stored;
  int rc = nxrecord::GetRef(buffer, stored);
  if (rc < 0) return rc;
  if ((mode & 1) != 0 && (r->GetRef() != stored) != 0) {
    rc = r->UnpinObject(nullptr);
    if (rc < 0) return rc;
  }
  // Bound to the buffer's resource: as the target for a reference within
  // the database, as the parent for one into another (its base is opened
  // on first use).
  return r->nts_Assign(NxOnDemand(buffer->GetTransactionResource(), stored));
}

int NxOnDemandMember::StoreBuffer(void* data, NxBuffer* buffer) {
  return nxrecord::EachLinkedItem(this, data, buffer, [&](NxMetaType* desc, void* item) {
    return desc->StoreBuffer(item, buffer, modifier);
  });
}

int NxOnDemandMember::GetBuffer(void* data, NxBuffer* buffer, unsigned int x, int mode) {
  return nxrecord::EachLinkedItem(this, data, buffer, [&](NxMetaType* desc, void* item) {
    return desc->GetBuffer(item, buffer, x, mode);
  });
}
