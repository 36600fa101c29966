// NxObject's copies into other databases: Copy writes the object (and by
// the depth what it reaches) into another database, Move does so and
// leaves footprints behind in its own. Both run inside one bracket of
// storage transactions over the two databases, so that a copy that fails
// halfway leaves neither database changed.
#include <functional>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxinit.h"
#include "inc/nxobject.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

using nxdbapi::CurrentTransactionScope;

namespace {

// The copy modes of NxObject::Copy.
constexpr int kDefaultCopy = -1;
constexpr int kFlatCopy = -2;
constexpr int kPlainCopy = -3;

// The flags each copy mode hands to the object manager: keep identity
// for the default and the flat copy, member copies unless plain.
u16 CopyFlags(int mode) {
  u16 flags = 392;
  if (mode == kDefaultCopy || mode == kFlatCopy) flags |= 0x001;
  if (mode != kPlainCopy) flags |= 0x002;
  return flags;
}

bool ByBase() { return pNIXO != nullptr && pNIXO->transactionBehavior == NxTransactionByBase; }

bool IsClient(const NxBase* base) { return base->GetCommMode() == NxCM_CLIENT; }

// Whether the object's transaction spans `base`; always under the
// behaviour by base.
bool Spans(const NxObject* object, const NxBase* base) {
  if (ByBase()) return true;
  const NxTransaction* transaction = object->GetTransaction();
  return transaction != nullptr && transaction->GetResource(base) != nullptr;
}

// The storage transactions around a copy from one database into another.
// Without an application transaction both databases get one; inside one,
// only a client connection needs its own (its server commits it at once).
class TwoBaseBracket {
 public:
  TwoBaseBracket(NxBase* source, NxTransactionResource* sourceResource, NxBase* target,
                 NxTransactionResource* targetResource, i32 level)
      : sourceResource_(sourceResource),
        targetResource_(targetResource),
        targetClient_(IsClient(target)) {
    if (level != 0) {
      beginTarget_ = targetClient_;
      beginSource_ = IsClient(source);
    }
  }

  // Begins what the bracket needs, source first.
  int Begin() {
    if (beginSource_) {
      TransactionManager* manager = Manager(sourceResource_);
      const int rc = manager != nullptr ? manager->Begin(sourceResource_, 0, 1) : ERR_NX_NOT_OPENED;
      if (rc < 0) return rc;
      sourceBegun_ = true;
    }
    if (beginTarget_) {
      TransactionManager* manager = Manager(targetResource_);
      const int rc = manager != nullptr ? manager->Begin(targetResource_, 0, 1) : ERR_NX_NOT_OPENED;
      if (rc < 0) {
        AbortSource();
        return rc;
      }
      targetBegun_ = true;
    }
    return 0;
  }

  // Ends a copy or a move after its copy step answered `rc`; `after` runs
  // once the copy reached the target (a move's footprints) and a negative
  // result of it fails the bracket.
  int End(int rc, const std::function<int()>& after) {
    int failed = rc < 0 ? rc : 0;
    bool targetCommitted = false;
    if (failed == 0 && targetClient_ && targetBegun_) {
      const int committed = Commit(targetResource_);
      if (committed < 0) failed = committed;
      targetCommitted = true;
    }
    if (failed == 0 && after) {
      const int later = after();
      if (later < 0) failed = later;
    }
    if (failed < 0) {
      // A client's copy that reached its server cannot be taken back.
      if (targetBegun_ && !(targetClient_ && rc >= 0)) AbortTarget();
      AbortSource();
      return failed;
    }
    if (!sourceBegun_) return rc;
    if (targetBegun_ && !targetCommitted) {
      const int committed = Commit(targetResource_);
      targetBegun_ = false;
      if (committed != 0) {
        AbortSource();
        return committed;
      }
    }
    const int committed = Commit(sourceResource_);
    sourceBegun_ = false;
    return committed != 0 ? committed : rc;
  }

 private:
  static TransactionManager* Manager(NxTransactionResource* resource) {
    return resource != nullptr ? resource->InternalTransaction() : nullptr;
  }
  // The remaining level of the commit, or its failure.
  int Commit(NxTransactionResource* resource) {
    TransactionManager* manager = Manager(resource);
    return manager != nullptr ? manager->Commit(resource, 0, 1) : ERR_NX_NOT_OPENED;
  }
  void AbortTarget() {
    if (!targetBegun_) return;
    targetBegun_ = false;
    (void)Manager(targetResource_)->Abort(targetResource_, 0, 1);  // the failure stands
  }
  void AbortSource() {
    if (!sourceBegun_) return;
    sourceBegun_ = false;
    (void)Manager(sourceResource_)->Abort(sourceResource_, 0, 1);  // the failure stands
  }

  NxTransactionResource* sourceResource_;
  NxTransactionResource* targetResource_;
  bool targetClient_;
  bool beginSource_ = true;
  bool beginTarget_ = true;
  bool sourceBegun_ = false;
  bool targetBegun_ = false;
};

i32 LevelOf(const NxObject* object) {
  const NxTransaction* transaction = object->GetTransaction();
  return transaction != nullptr ? transaction->GetLevel() : 0;
}

// Runs the copy of the object into `target` with `flags` inside the
// bracket, under the object's transaction and its base's mutex; `after`
// as TwoBaseBracket::End takes it.
int CopyInto(NxObject* object, NxBase* target, NxDepthMode depth, u16 flags, const char* guard,
             NxFootPrintList& prints, const std::function<int()>& after) {
  NxBase* own = object->GetBase();
  CurrentTransactionScope current(own, object->GetTransaction());
  if (current.rc < 0) return current.rc;
  MTXChecker mutex(guard, NxMTX_EXCLUSIVE, own);
  NxTransactionResource* source = object->GetTransactionResource();
  NxTransactionResource* resource = target->CurrentTransactionResource();
  if (source == nullptr || resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  TwoBaseBracket bracket(own, source, target, resource, LevelOf(object));
  int rc = bracket.Begin();
  if (rc < 0) return rc;
  rc = target->GetNxMgr()->Copy(object, depth, prints, flags, nullptr, nullptr);
  if (NxAdmin* admin = own->GetAdmin()) (void)admin->Sync(nullptr);  // nothing for a local database
  const int ended = bracket.End(rc, after);
  // Copies whose records were given up belong to the source again.
  if (rc >= 0 && ended < 0) target->GetNxMgr()->ReturnCopies(prints, source);
  return ended;
}

}  // namespace

int NxObject::Copy(NxBase* target, NxDepthMode depth, int copyMode) {
  if (depth != NxNO_ONDEMAND && depth != NxDEEP) return ERR_NX_ILLEGAL_PARAMETER;
  if (copyMode == kFlatCopy) depth = NxFLAT;
  NxBase* own = GetBase();
  if (own == nullptr || target == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (target == own) return 0;
  if (target->GetNxMgr() == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (!Spans(this, target)) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxFootPrintList prints;
  return CopyInto(this, target, depth, CopyFlags(copyMode), "NxObject::Copy", prints, nullptr);
}

int NxObject::Move(NxBase* target, NxDepthMode depth) {
  NxBase* own = GetBase();
  if (own == nullptr || target == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (depth != NxNO_ONDEMAND && depth != NxDEEP) return ERR_NX_ILLEGAL_PARAMETER;
  if (target == own) return 0;
  if (!Spans(this, target)) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (target->GetNxMgr() == nullptr || own->GetNxMgr() == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxFootPrintList prints;
  NxMgr* sourceManager = own->GetNxMgr();
  // The footprints go into the source once the copies are in the target,
  // inside the same bracket.
  return CopyInto(this, target, depth, 0, "NxObject::Move", prints,
                  [&] { return sourceManager->FootPrint(prints); });
}
