// The comparison of one stored object with a query tree: the object's
// record is read (under the caller's lock and watch when given), checked
// against the reference, evaluated, and the object's registration ended;
// moved objects are followed, records of older class versions compared
// once more read converted.

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxqlist.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxrecordheader.h"
#include "inc/nxrights.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

// A footprint chain longer than this is damage, not a move.
constexpr int kMaxMoves = 8;

// The read flags of the locking read, and the flag that converts the
// record to the target version.
constexpr u16 kLockingRead = 0x0400;
constexpr u16 kConvertingRead = 0x0100;

// What a failed read means for the comparison: objects that are gone,
// locked away, foreign or not readable for the user drop out of a result
// with a warning; a class mismatch or a move is looked at by the caller;
// any other failure (a damaged record, a failing disk, a stop) is the
// comparison's error.
int ReadOutcome(int rc) {
  switch (rc) {
    case ERR_NX_FOREIGN_REFERENCE:
      return WRN_NX_FOREIGN_REFERENCE;
    case ERR_NX_NO_PERMISSION:
      return WRN_NX_NO_PERMISSION;
    case ERR_NX_OBJECT_LOCKED:
    case ERR_NX_ACCESS_DENIED:
      return WRN_NX_LOCKED_OBJECTS;
    case ERR_NX_ALREADY_DELETED:
    case ERR_NX_KEY_NOT_FOUND:
    case ERR_NX_NO_REFERENCE:
      return WRN_NX_ALREADY_DELETED;
    default:
      return rc;
  }
}

bool WantsLock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return (lock != nullptr && lock->mode != NxLK_NONE) ||
         (watch != nullptr && watch->mode != NxWATCH_NONE);
}

// Whether the resource's transaction holds a lock on the object already:
// a comparison must not give back a lock it did not take.
bool HoldsLock(NxObjMgr* registry, NxTransactionResource* resource, const NxRef& ref) {
  NxObjDesc* desc = nullptr;
  if (registry->SearchInfo(ref, desc, nullptr) < 0 || desc == nullptr) return false;
  NxObjectDesc* root = desc->GetRoot();
  if (root == nullptr) return false;
  for (int i = 0;; ++i) {
    NxLockListEntry* lock = root->GetLock(i);
    if (lock == nullptr) return false;
    if (lock->owner.IsOwnedBy(resource->GetOwner())) return true;
  }
}

bool SameClassNumber(const NxClassId& a, const NxClassId& b) {
  return a.classNumber == b.classNumber;
}

bool SameClass(const NxClassId& a, const NxClassId& b) {
  return a.classNumber == b.classNumber && a.version == b.version;
}

}  // namespace

int NxMgr::CompareObject(NxTransactionResource* resource, NxQTree* tree, NxQTCmpArg* arg,
                         NxLockSpec* lock, NxWatchSpec* watch, int& err, NxQListEntry* entry) {
  err = 0;
  if (tree == nullptr || arg == nullptr) {
    err = ERR_NX_ILLEGAL_PARAMETER;
    return 0;
  }
  NxQTElem* element = tree->cast2NxQTElem();
  if (element != nullptr && element->cast2NxTrueElem() != nullptr) return 1;
  if (element != nullptr && element->cast2NxFalseElem() != nullptr) return 0;
  arg->base = base_;
  const u16 kind = arg->GetType();
  if (kind == NxQTCA_MEMORY || kind == NxQTCA_MERGE) {
    if (static_cast<NxQTMemoryCmpArgs*>(arg)->metaClass == nullptr) {
      err = WRN_NX_UNCOMPARABLE_OBJECTS;
      return 0;
    }
    return tree->Compare(arg, err);
  }
  if (kind != NxQTCA_BUFFER) return 0;
  auto* buffer = static_cast<NxQTBufCmpArgs*>(arg);
  if (entry != nullptr && element != nullptr && element->GetPlanElem() != nullptr &&
      element->GetPlanElem()->HasQueryResult() &&
      (entry->flags & (NxQListEntry::kVerified | NxQListEntry::kEvaluated)) ==
          (NxQListEntry::kVerified | NxQListEntry::kEvaluated)) {
    return 1;
  }
  if (resource == nullptr && base_ != nullptr) resource = base_->CurrentTransactionResource();
  auto* admin = dynamic_cast<NxLocalAdmin*>(admin_);
  NxObjMgr* registry = admin != nullptr ? admin->GetObjMgr() : nullptr;
  if (resource == nullptr || admin == nullptr || registry == nullptr) {
    err = ERR_NX_NOT_OPENED;
    return 0;
  }
  const bool locking = WantsLock(lock, watch);
  const NxClassId footprint = NxPersistentFootPrint::ClassIdentifier.GetLocalClassId();
  for (int hop = 0;; ++hop) {
    err = 0;
    int truth = 0;
    const bool heldBefore = locking && HoldsLock(registry, resource, buffer->ref);
    NxQPRunNotify(NxQPRunEvent::kObjectCompared, buffer->ref);
    {  // the record is given back before a move is followed
      NxPersClassBuffer record(resource, NxDEEP);
      NxBucket* bucket = nullptr;
      const int read = locking ? admin->GetBuf(resource, &record, buffer->ref, lock, watch, 1, 0,
                                               nullptr, kLockingRead, bucket)
                               : admin->GetBuf(resource, &record, buffer->ref, nullptr, nullptr, 1,
                                               0, nullptr, kLockingRead, bucket);
      if (read < 0) {
        // A failed read leaves no registration behind.
        err = ReadOutcome(read);
      } else {
        NxRef readRef = buffer->ref;  // as the read registered the object
        NxRecordHeader header;
        NxRef stored;
        if (record.ReadHeader(header) <= 0) {
          err = ERR_NX_ALREADY_DELETED;
        } else {
          stored = header.GetRef();
          if (SameClassNumber(stored.clid, footprint)) {
            // A footprint at the id: the object moved, whatever class the
            // read was asked for.
            buffer->ref.clid = stored.clid;
            err = ERR_NX_DIFFERENT_CLID;
          } else if (stored.oid.L != buffer->ref.oid.L || stored.oid.H != buffer->ref.oid.H ||
                     !SameClassNumber(stored.clid, buffer->ref.clid)) {
            err = ERR_NX_ALREADY_DELETED;
          }
        }
        NxMetaType* desc = buffer->classDesc;
        if (err == 0) {
          buffer->ref.clid.version = stored.clid.version;
          if (desc == nullptr || !SameClass(desc->GetDescId(), stored.clid)) {
            desc = nullptr;
            NxMetaPersClass* fromBucket = nullptr;
            if (bucket != nullptr && bucket->GetClassDesc(stored.clid, fromBucket, 0) >= 0 &&
                fromBucket != nullptr && SameClass(fromBucket->GetDescId(), stored.clid)) {
              desc = fromBucket;
            }
            NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
            if (desc == nullptr) {
              const int rc =
                  dict != nullptr ? dict->GetWithVersion(&desc, stored.clid) : ERR_NX_NO_CLASSDESC;
              if (rc < 0 || desc == nullptr) err = rc < 0 ? rc : ERR_NX_NO_CLASSDESC;
            }
            buffer->classDesc = desc;
          }
        }
        NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
        if (err == 0 && cls == nullptr) err = ERR_NX_NO_CLASSDESC;
        if (err == 0) {
          {
            NxClassBuffer part(&record, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
            buffer->classBuffer = &part;
            truth = tree->Compare(buffer, err);
            buffer->classBuffer = nullptr;
          }
          if (err == ERR_NX_MEMBER_TYPE_MISMATCH || err == ERR_NX_NO_MEMBER) {
            // A record of an older class version: once more, read converted
            // to the newest version.
            NxMetaType* newest = nullptr;
            NxClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
            const int rc = dict != nullptr
                               ? dict->GetNewestVersion(&newest, stored.clid.classNumber)
                               : ERR_NX_NOT_OPENED;
            NxMetaPersClass* target = newest != nullptr ? newest->cast2NxMetaPersClass() : nullptr;
            if (rc < 0) {
              err = rc;
            } else if (target != nullptr && target != desc) {
              NxPersClassBuffer converted(resource, NxDEEP);
              NxBucket* again = nullptr;
              NxRef ref = buffer->ref;
              const int reread =
                  admin->GetBuf(resource, &converted, ref, nullptr, nullptr, 1, 0, nullptr, 0,
                                nullptr, nullptr, nullptr, nullptr, 0, kLockingRead | kConvertingRead,
                                again, target);
              err = 0;
              if (reread < 0) {
                err = reread;
                truth = 0;
              } else {
                NxRecordHeader ignored;
                (void)converted.ReadHeader(ignored);  // checked by the first read
                buffer->classDesc = target;
                NxClassBuffer part(&converted, target->GetNumVarParams(),
                                   target->GetFixedParamSize(), 1);
                buffer->classBuffer = &part;
                truth = tree->Compare(buffer, err);
                buffer->classBuffer = nullptr;
                (void)registry->UnregisterClient(resource, nullptr, nullptr, ref, 1, 1);
              }
            }
          }
        }
        if (err < 0) truth = 0;
        if (truth == 0 && locking && !heldBefore) {
          // Only the objects a query returns keep the lock it asked for;
          // the comparison's code stands whatever the release answers.
          (void)registry->Unmode4Client(resource, readRef, lock, watch);
        }
        (void)registry->UnregisterClient(resource, nullptr, nullptr, readRef, 1, 1);
      }
    }
    if (truth != 0 && err >= 0 && entry != nullptr) {
      entry->flags =
          static_cast<u16>(entry->flags | NxQListEntry::kVerified | NxQListEntry::kEvaluated);
    }
    if (err != ERR_NX_DIFFERENT_CLID || !SameClassNumber(buffer->ref.clid, footprint)) {
      return err < 0 ? 0 : truth;
    }
    // The object moved: its footprint names the new place.
    if (hop >= kMaxMoves) {
      err = ERR_NX_INTERNAL_ERROR;
      return 0;
    }
    NxObject* loaded = nullptr;
    NxRef moved = buffer->ref;
    const int got = Get(&loaded, moved, base_, nullptr, nullptr, nullptr, resource, 0);
    if (loaded != nullptr) (void)loaded->Forget();
    if (got != ERR_NX_OBJECT_MOVED) return 0;
    buffer->ref = moved;
    if (entry != nullptr) entry->ref = moved;
    if (moved.D != 0) {
      err = WRN_NX_FOREIGN_REFERENCE;
      return 0;
    }
    buffer->classDesc = nullptr;
    buffer->classBuffer = nullptr;
  }
}

namespace {

// A right's condition on a stored object: 1 when the object meets it.
int CompareForRight(NxTransactionResource* resource, NxQTree* condition, const NxRef& object) {
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  NxMgr* mgr = base != nullptr ? base->GetNxMgr() : nullptr;
  if (mgr == nullptr) return ERR_NX_NOT_OPENED;
  NxQTBufCmpArgs arg(base, object);
  int code = 0;
  const int truth = mgr->CompareObject(resource, condition, &arg, nullptr, nullptr, code, nullptr);
  if (code < 0) return code;
  return truth > 0 ? 1 : 0;
}

}  // namespace

void NxInstallObjectConditionCompare() {
  // Every first start installs it again, so that a kernel started after
  // the comparison was taken away decides rights once more.
  const NxRightConditionCompare previous = NxSetRightConditionCompare(&CompareForRight);
  if (previous != nullptr) (void)NxSetRightConditionCompare(previous);
}
