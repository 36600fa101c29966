// The object manager's work on a whole class extent: deleting every object
// of a class in one storage transaction, and converting the objects of a
// class that are not in their class's current version ("versall").
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxnote.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/objlayout/extent_walk.h"
#include "nxcore/storage/nx_mgr_section.h"

namespace {

// Reorganisation actions of a class conversion.
constexpr unsigned short kVersallStarted = 11;
// Convert ends by sending one of these two, chosen by the sign of its result alone.
constexpr unsigned short kVersallFinished = 12;
constexpr unsigned short kVersallAborted = 13;

// Classes with NxNOALLSET have no extent to walk; DeleteAllObjects and Convert answer 0 for them
// and change nothing.
bool KeepsExtent(NxMetaPersClass* cls) { return (cls->GetClassAttr() & NxNOALLSET) == 0; }

bool SameClassId(const NxClassId& a, const NxClassId& b) { return (a != b) == 0; }

using ExtentCursor = nx_extent::ExtentWalk;
using nx_extent::Inform;
using nx_extent::kExtent;

// "adminVersioningKeepModificationTime" (global, off).
bool KeepModificationTime() {
  // Stays 0 unless the look-up returns 0, so a configuration that is absent or lacks the entry
  // means off.
  unsigned short value = 0;
  NxConfig* config = DefaultConfig();
  return config != nullptr &&
         config->Get("adminVersioningKeepModificationTime", value, nullptr) == 0 && value != 0;
}

}  // namespace

// Deletes by taking the first object of the extent again and again until the cursor reports
// ERR_NX_RANGE. Returns the number of deleted objects, or a negative error in place of the count.
int NxMgr::DeleteAllObjects(NxClassId& classId) {
  NxTransactionResource* resource = base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxBucket* bucket = nullptr;
  // A class whose bucket cannot be had counts as an empty extent here, while Convert reports
  // ERR_NX_BUCKET_NOT_FOUND for the same case.
  if (GetBucket(classId, bucket, 1) < 0 || bucket == nullptr) return 0;
  NxMetaPersClass* desc = nullptr;
  if (bucket->GetClassDesc(classId, desc, 0) < 0 || desc == nullptr) {
    return ERR_NX_BUCKET_NO_CLASSDESC;
  }
  if (!KeepsExtent(desc)) return 0;

  NxMgrObjectSection resourceSection(resource);
  // The cursor is opened before the storage transaction begins, so its error can return at once
  // with nothing to abort.
  ExtentCursor cursor(bucket, resource);
  int rc = cursor.Error();
  if (rc < 0) return rc;
  TransactionManager* storage = resource->InternalTransaction();
  if (storage != nullptr) {
    rc = storage->Begin(resource, 0, 1);
    if (rc < 0) return rc;
  }
  int deleted = 0;
  bool seen = false;
  NxObjId previous;
  for (;;) {
    NxRef ref;
    // Each turn starts at the front because the delete took the former first object away. With A,
    // B and C the seeks give A, B, C and then ERR_NX_RANGE.
    rc = cursor.Seek(0, NxSTART, ref);
    if (rc < 0) break;
    // A first object that stays after its delete would come first forever.
    if (seen && ref.oid == previous) {
      rc = ERR_NX_INDEX_LOGICAL_CORRUPTED;
      break;
    }
    seen = true;
    previous = ref.oid;
    const int one = DeleteObject(resource, ref, base_, NxFLAT, nullptr, nullptr, 0);
    if (one < 0) {
      rc = one;
      break;
    }
    // A positive answer is not counted. If that object is still the first one on the next turn,
    // the comparison with previous ends the loop.
    if (one == 0) ++deleted;
  }
  // Running off the end of the extent is the normal way out and the one case that commits; any
  // other error aborts the storage transaction.
  if (rc == ERR_NX_RANGE) {
    const int committed = storage != nullptr ? storage->Commit(resource, 0, 1) : 0;
    rc = committed < 0 ? base_->MapOperationalErrorCodes(committed) : 0;
  } else if (storage != nullptr) {
    (void)storage->Abort(resource, 0, 1);  // the walk's error is reported
  }
  return rc < 0 ? rc : deleted;
}

// Mode 0 leaves the conversion to the bucket instead of walking the extent object by object.
int NxMgr::Convert(NxMetaPersClass* from, NxMetaPersClass* to) { return Convert(from, to, 0); }

// Decides by class id whether the walk must rewrite an object. With from at version 1 and to at
// the current version 3, a record of version 1 is converted by the first test, one of version 2 by
// the dictionary look-ups below, and one of version 3 is left alone.
bool NxMgr::NeedsConversion(const NxRef& ref, NxMetaPersClass* from, NxMetaPersClass* to) {
  if (SameClassId(ref.clid, from->GetDescId())) return !SameClassId(ref.clid, to->GetDescId());
  // A derived class or another version: not in its class's current one.
  NxClassDict* dictionary = base_ != nullptr ? base_->GetDictionary() : nullptr;
  if (dictionary == nullptr) return false;
  NxMetaType* current = nullptr;
  if (dictionary->Get(&current, static_cast<unsigned int>(ref.clid.classNumber)) < 0 ||
      current == nullptr) {
    // An object whose class the dictionary cannot describe is passed over and does not count as
    // failed.
    return false;
  }
  if (current->GetDescId().version == ref.clid.version) return false;
  NxMetaType* exact = nullptr;
  if (dictionary->GetWithVersion(&exact, ref.clid) < 0) return false;
  // Two version numbers may lead to the same description; comparing the pointers avoids a
  // conversion that would change nothing.
  return exact != current;
}

// Converts one object by loading it and storing it again: GetObject turns the old record into the
// current layout on reading, and StoreObject writes that layout back.
int NxMgr::ConvertObject(NxTransactionResource* resource, NxRef& ref) {
  // Each object takes the sections its read and its write expect.
  NxMgrSection section(this);
  NxMgrObjectSection resourceSection(resource);
  NxObjectSpace* space = resource->GetObjectSpace();
  NxMgrObjectSection spaceSection(space);
  NxObject* object = nullptr;
  NxPtr2SurrTuple* entry = nullptr;
  int pos = -1;
  if (space != nullptr) (void)space->nts_IsInList(ref.oid, entry, pos, nullptr);
  // Remembered before GetObject fills in object and entry, since afterwards an object made here
  // could not be told from one the program already held.
  const bool inMemory = entry != nullptr && entry->object != nullptr;
  if (inMemory) object = entry->object;
  int rc = GetObject(resource, object, entry, nullptr, ref, base_, NxNIL_LOCKSPEC,
                     const_cast<NxWatchSpec*>(NxNIL_WATCHSPEC),
                     inMemory ? NxMGR_LOAD_REFRESH : 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (rc >= 0 && object != nullptr) {
    // NxFLAT keeps the store to this object; the objects it refers to get their own turn if the
    // walk meets them.
    rc = StoreObject(resource, object, entry, NxFLAT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 0);
  }
  // Only an object made for this conversion is removed again; one found in memory stays for those
  // who use it.
  if (!inMemory && object != nullptr) {
    NxMetaType* made = entry != nullptr ? entry->desc.GetLoaded() : nullptr;
    NxMetaPersClass* desc = made != nullptr ? made->cast2NxMetaPersClass() : nullptr;
    if (desc != nullptr) {
      Withdraw(resource, desc, object);
    } else {
      // Without a loaded description Withdraw cannot be used, so the object is unregistered and
      // deleted directly, in that order.
      if (space != nullptr) (void)space->nts_UnRegister(object->GetObjId(), object);
      delete object;
    }
  }
  return rc;
}

// Any mode other than 0 walks the extent and converts objects singly. An object that fails is
// reported and the walk goes on, so the result can be 0 although some objects kept their old
// version.
int NxMgr::Convert(NxMetaPersClass* from, NxMetaPersClass* to, unsigned short mode) {
  if (from == nullptr || to == nullptr) return ERR_NX_NO_CLASSDESC;
  if (from->GetDescId().classNumber != to->GetDescId().classNumber) return ERR_NX_CONVERSION_FAILED;
  NxBucket* bucket = nullptr;
  if (GetBucket(from->GetDescId(), bucket, 1) < 0 || bucket == nullptr) {
    return ERR_NX_BUCKET_NOT_FOUND;
  }
  // Returns before the started event, so listeners see no run for a class without an extent.
  if (!KeepsExtent(from) || !KeepsExtent(to)) return 0;
  NxAdmin* admin = admin_;
  if (admin != nullptr) {
    NxReorgActionEvent started(kVersallStarted);
    (void)admin->Dispatch(&started);  // events inform; they decide nothing
  }

  int rc = 0;
  if (mode == 0) {
    rc = bucket->Convert(bucket);
  } else {
    NxExcept* except = base_ != nullptr ? base_->GetExcept() : nullptr;
    if (except != nullptr) except->ResetPending(0);
    NxTransactionResource* resource =
        base_ != nullptr ? base_->CurrentTransactionResource() : nullptr;
    int count = 0;
    if (resource == nullptr) {
      rc = ERR_NX_TRANSACTION_NO_RESOURCE;
    } else {
      int error = 0;
      // The count feeds the progress figure, and the test for a count above 0 also keeps the
      // division in the loop from dividing by zero.
      count = bucket->GetNum(resource, &error, kExtent);
      if (error < 0) rc = error;
    }
    if (rc >= 0 && count > 0) {
      const bool keepTime = KeepModificationTime();
      if (keepTime) {
        Inform(except, NxString("adminVersioningKeepModificationTime is true"), 0);
        if (admin != nullptr) (void)admin->PreventTidSidModChange(1);
      }
      ExtentCursor cursor(bucket, resource);
      rc = cursor.Error();
      int failed = 0;
      // done counts visited objects, including those that need no conversion. The cursor moves on
      // from its current place, since converted objects stay in the extent.
      for (int done = 0; rc >= 0; ++done) {
        // Percent done, computed in long long so that the product cannot overflow an int: 50 of
        // 200 gives 25.
        const short progress = static_cast<short>(100LL * done / count);
        if ((except != nullptr && except->ActionPending(progress) != 0) ||
            NIXO_Service_hasStopped() != 0) {
          rc = ERR_NX_BREAK;
          break;
        }
        NxRef ref;
        rc = done == 0 ? cursor.Seek(0, NxSTART, ref) : cursor.Seek(1, NxCURRENT, ref);
        if (rc < 0) break;
        if (!NeedsConversion(ref, from, to)) continue;
        const int one = ConvertObject(resource, ref);
        if (one < 0) {
          ++failed;
          NxString text("could not convert object : ");
          (void)ref.PrintToNxString(text);
          Inform(except, text, one);
        }
        rc = 0;
      }
      // The end of the extent is success; a break or another error stays negative and leads to the
      // aborted event.
      if (rc == ERR_NX_RANGE) rc = 0;
      // Stamps kept off the converted objects: the database still shows a
      // change when the run did not convert everything.
      auto* local = dynamic_cast<NxLocalAdmin*>(admin);
      if (keepTime && (failed > 0 || rc < 0) && local != nullptr) local->TouchModificationTime();
      if (rc >= 0 && except != nullptr) (void)except->ActionPending(100);
    }
  }
  if (admin != nullptr) {
    NxReorgActionEvent ended(rc >= 0 ? kVersallFinished : kVersallAborted);
    (void)admin->Dispatch(&ended);
  }
  return rc;
}

// Works through the class's own bucket first and then down the tree of derived classes, stopping
// at the first result that is not 0.
int NxMgr::CleanLockWatch(NxMetaPersClass* desc, NxTransaction* txn) {
  if (desc == nullptr) return 0;
  NxBucket* bucket = nullptr;
  // Only an open bucket holds locks and watches.
  if (GetBucket(desc->GetDescId(), bucket, 0) == 0 && bucket != nullptr) {
    auto* local = dynamic_cast<NxLocalBucket*>(bucket);
    const int rc = local != nullptr ? local->CleanLockWatch(txn) : 0;
    if (rc != 0) return rc;
  }
  for (u32 i = 0; i < desc->GetNumDerived(); ++i) {
    NxMetaTypeHandle* handle = nullptr;
    if (desc->GetDerived(handle, static_cast<int>(i)) < 0 || handle == nullptr) continue;
    NxMetaType* loaded = handle->GetLoaded();
    NxMetaPersClass* derived = loaded != nullptr ? loaded->cast2NxMetaPersClass() : nullptr;
    // A derived class without a loaded description is skipped, and with it the classes below it on
    // this path.
    if (derived == nullptr) continue;
    const int rc = CleanLockWatch(derived, txn);
    if (rc != 0) return rc;
  }
  return 0;
}
