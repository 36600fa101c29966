// The object manager's side of check-outs: the records go through the
// bucket of the object's class, which locks the object persistently in its
// database (and releases it again) and stores footprints.
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxproperties.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/nx_mgr_section.h"

namespace {

// Carries out check-outs, their release and footprints by finding the bucket of a class and
// handing the work to it. CheckOut and UnCheck build their lock here, so both use the persistent
// lock type with the caller's mode and depth. IsCheckedOut takes another path and reads the state
// from the properties in the object's own object space.
NxLockSpec CheckOutLock(u16 lockMode, NxDepthMode depth) {
  return NxLockSpec(static_cast<NxLockMode>(lockMode), depth, static_cast<NxLockType>(NxLK_PERS));
}

}  // namespace

int NxMgr::CheckOut(NxRef& ref, NxDepthMode depth, u16 lockMode, NxCheckOutSpec& spec) {
  // Lives until the method returns, so it spans both the bucket lookup and the bucket's work.
  NxMgrSection section(this);
  NxBucket* bucket = nullptr;
  const int rc = GetBucket(ref.clid, bucket, 1);
  if (rc < 0) return rc;
  // The lookup can succeed and still give no bucket, so the pointer needs its own test.
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  NxLockSpec lock = CheckOutLock(lockMode, depth);
  return bucket->CheckOut(ref, lock, spec);
}

int NxMgr::UnCheck(NxFootPrintList& list, NxDepthMode depth, u16 lockMode, NxCheckOutSpec& spec) {
  // An empty list is a success with nothing to do; it also has no first footprint to take a class
  // from.
  if (list.GetCount() == 0) return 0;
  NxFootPrint first;
  int rc = list.Get(0, first);
  if (rc < 0) return rc;
  NxMgrSection section(this);
  NxBucket* bucket = nullptr;
  // The source class of the first footprint picks the bucket for the whole list; the classes of
  // the others are not looked at.
  rc = GetBucket(first.source.clid, bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  NxLockSpec lock = CheckOutLock(lockMode, depth);
  return bucket->UnCheck(list, lock, spec);
}

int NxMgr::FootPrint(NxFootPrintList& list) {
  if (list.GetCount() == 0) return 0;
  NxFootPrint first;
  int rc = list.Get(0, first);
  if (rc < 0) return rc;
  NxBucket* bucket = nullptr;
  rc = GetBucket(first.source.clid, bucket, 1);
  if (rc < 0) return rc;
  if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
  return bucket->FootPrint(list);
}

// Answers 0 for a null object and for one without a transaction resource or object space, so 0
// does not prove that the properties were read.
u16 NxMgr::IsCheckedOut(const NxObject* object) const {
  if (object == nullptr) return 0;
  NxMgrSection section(this);
  NxTransactionResource* resource = object->GetTransactionResource();
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  if (space == nullptr) return 0;
  return NxProperties(space->GetProps(object->GetObjId())).GetCheckOutProperty();
}
