// The property bits of an object's record and the stored records behind
// them: recording a check-out (a persistent lock and a check-out property
// stored together) and removing it again.
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobjspace.h"
#include "inc/nxondemand.h"
#include "inc/nxperprop.h"
#include "inc/nxproperties.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

// The base the reference's object lives in, its foreign base opened when
// needed; null when it cannot be had.
NxBase* BaseOf(NxOnDemand& object) {
  if (object.GetTargetBase() == nullptr && object.OpenForeignBase() < 0) return nullptr;
  return object.GetTargetBase();
}

}  // namespace

int NxProperties::DeleteCheckOutProperty(NxOnDemand& object) {
  if (GetPersistentLock() == 0 && GetCheckOutProperty() == 0) return WRN_NX_PROPS_ALREADY_DELETED;
  NxBase* base = BaseOf(object);
  if (base == nullptr) return ERR_NX_DELETE_PERSPROPS;
  // The properties name the object as their own database sees it.
  NxRef local = object.GetRef();
  local.D = 0;
  std::vector<NxPersistentProperty*> found;
  int rc = 0;
  {
    NxCheckOutPropertyAllSet extent(base);
    rc = NxQueryProperties(extent, local, false, found);
  }
  if (rc < 0 || found.size() != 1) {
    NxReleaseProperties(found);
    return ERR_NX_DELETE_PERSPROPS;
  }
  // The lock depends on the property and goes with it.
  rc = found.front()->Delete(NxDEEP);
  NxReleaseProperties(found);
  if (rc >= 0) {
    UnsetPersistentLock();
    UnsetCheckOutProperty();
  }
  return rc;
}

int NxProperties::DeleteAllPersistentProperties(NxOnDemand& object) {
  return GetCheckOutProperty() != 0 ? DeleteCheckOutProperty(object) : 0;
}

int NxCheckOutSpec::Store(NxRef& ref, NxBase* base, NxLockDesc* lock, NxObjDesc* desc) {
  NxProperties props(desc != nullptr ? desc->storageValue : 0);
  if (props.GetPersistentLock() != 0 && props.GetCheckOutProperty() != 0) {
    return WRN_NX_PROPS_ALREADY_STORED;
  }
  if (lock == nullptr || lock->persistent != 1) return ERR_NX_NO_PERS_LOCKDESC;
  if (base == nullptr) return ERR_NX_NOT_OPENED;
  NxRef object = ref;
  object.D = 0;
  auto* stored = new (std::nothrow) NxPersistentLock(object, static_cast<u16>(lock->mode),
                                                     userName_, static_cast<short>(lock->client),
                                                     clientName_);
  if (stored == nullptr) return ERR_NX_MEMORY;
  auto* property = new (std::nothrow) NxCheckOutProperty(object, time_, userName_, stored);
  if (property == nullptr) {
    (void)stored->Forget();
    return ERR_NX_MEMORY;
  }
  // Bound through the kernel's own step: the check of the application's
  // transaction behaviour does not apply to records the kernel writes
  // (a server runs them with its client's transaction current).
  int rc = stored->_Assign(base, nullptr);
  if (rc >= 0) rc = property->_Assign(base, nullptr);
  if (rc >= 0) rc = property->Store(NxDEEP);
  // The property holds the lock's other link.
  (void)property->Forget();
  (void)stored->Forget();
  if (rc < 0) return rc;
  props.SetPersistentLock();
  props.SetCheckOutProperty();
  if (desc != nullptr) desc->storageValue = props.flags;
  return 0;
}

int NxCheckOutSpec::Delete(NxRef& ref, NxBase* base, NxObjDesc* desc) {
  if (base == nullptr) return ERR_NX_NOT_OPENED;
  NxProperties props(desc != nullptr ? desc->storageValue : 0);
  NxOnDemand object(ref, base);
  int rc = props.DeleteCheckOutProperty(object);
  if (rc < 0 || rc == WRN_NX_PROPS_ALREADY_DELETED) return rc;
  if (desc != nullptr) desc->storageValue = props.flags;
  auto* admin = dynamic_cast<NxLocalAdmin*>(base->GetAdmin());
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (admin == nullptr || resource == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  rc = admin->UpdateBuffer(resource, nullptr, ref, -1, desc, bucket);
  // An object in memory keeps the cleared bits for its next store.
  NxObjectSpace* space = resource->GetObjectSpace();
  if (rc >= 0 && space != nullptr) space->SetProps(ref.oid, props.flags);
  return rc < 0 ? rc : 0;
}
