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
#include "inc/nxlock.h"
#include "inc/nxobject.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "inc/nxdatime.h"
#include "inc/nxondemand.h"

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
      targetCommitted_ = committed >= 0;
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
      targetCommitted_ = true;
    }
    const int committed = Commit(sourceResource_);
    sourceBegun_ = false;
    return committed != 0 ? committed : rc;
  }

  // Whether End committed the target (its copy stays whatever follows).
  bool TargetCommitted() const { return targetCommitted_; }

  // Ends a check-out after its copy step answered `rc`: 0 once the copy
  // and the commits succeeded, whatever positive value they gave.
  int EndCheckOut(int rc) {
    if (rc < 0) {
      AbortTarget();
      AbortSource();
      return rc;
    }
    if (targetBegun_) {
      const int committed = Commit(targetResource_);
      targetBegun_ = false;
      if (committed < 0) {
        AbortSource();
        return committed;
      }
    }
    if (sourceBegun_) {
      const int committed = Commit(sourceResource_);
      sourceBegun_ = false;
      if (committed < 0) return committed;
    }
    return 0;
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
  bool targetCommitted_ = false;
};

i32 LevelOf(const NxObject* object) {
  const NxTransaction* transaction = object->GetTransaction();
  return transaction != nullptr ? transaction->GetLevel() : 0;
}

// Runs the copy of the object into `target` with `flags` inside the
// bracket, under the object's transaction and its base's mutex; `after`
// as TwoBaseBracket::End takes it.
// What a move adds around its bracket when the two databases commit apart:
// the object is marked in its own database before the target's commit and
// the mark is given up with the footprints (or, after a failure, alone).
struct MoveSteps {
  std::function<int()> mark;
  std::function<int()> unmarkInBracket;
  std::function<void()> unmarkAlone;
};

int CopyInto(NxObject* object, NxBase* target, NxDepthMode depth, u16 flags, const char* guard,
             NxFootPrintList& prints, const std::function<int()>& after,
             const MoveSteps* move = nullptr) {
  NxBase* own = object->GetBase();
  CurrentTransactionScope current(own, object->GetTransaction());
  if (current.rc < 0) return current.rc;
  MTXChecker mutex(guard, NxMTX_EXCLUSIVE, own);
  NxTransactionResource* source = object->GetTransactionResource();
  NxTransactionResource* resource = target->CurrentTransactionResource();
  if (source == nullptr || resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  int rc = move != nullptr ? move->mark() : 0;
  if (rc < 0) return rc;
  TwoBaseBracket bracket(own, source, target, resource, LevelOf(object));
  rc = bracket.Begin();
  if (rc < 0) {
    if (move != nullptr) move->unmarkAlone();
    return rc;
  }
  rc = target->GetNxMgr()->Copy(object, depth, prints, flags, nullptr, nullptr);
  if (NxAdmin* admin = own->GetAdmin()) (void)admin->Sync(nullptr);  // nothing for a local database
  const int ended = bracket.End(rc, [&] {
    const int unmarked = move != nullptr ? move->unmarkInBracket() : 0;
    if (unmarked < 0) return unmarked;
    return after ? after() : 0;
  });
  // Copies whose records were given up belong to the source again.
  if (rc >= 0 && ended < 0) target->GetNxMgr()->ReturnCopies(prints, source);
  // Once the target holds the copy, the mark stays to tell the move was
  // not finished.
  if (ended < 0 && move != nullptr && !bracket.TargetCommitted()) move->unmarkAlone();
  return ended;
}

// The mark of a move in the object's own database: a check-out of the
// object recorded under the target's creation time, committed on its own
// before the target commits. A process that dies between the target's
// commit and the source's leaves the object in both databases and marked,
// so that a half-done move can be told (NxBase::IsCheckedOut) and taken
// back (NxMgr::UnCheck). A move inside an application transaction, or
// with a client on either side, commits once or through its server and
// is not marked.
class MoveMark {
 public:
  MoveMark(NxObject* object, NxBase* own, NxBase* target) : object_(object), own_(own) {
    if (LevelOf(object) != 0 || IsClient(own) || IsClient(target)) return;
    NxDateTime targetId;
    if (target->GetCreationTime(targetId) < 0) return;
    NxString user;
    short userId = 0;
    (void)own->GetCurrentUser(user, userId);  // nobody logged in: no name
    spec_ = NxCheckOutSpec(targetId, own->GetClientName(), user);
    wanted_ = true;
  }

  MoveSteps Steps() {
    return MoveSteps{[this] { return Set(); }, [this] { return GiveUp(); },
                     [this] { (void)InOwnTransaction([this] { return GiveUp(); }); }};
  }

 private:
  int Set() {
    if (!wanted_) return 0;
    (void)object_->GetRef(ref_);
    ref_.D = 0;
    const int rc = InOwnTransaction(
        [this] { return own_->GetNxMgr()->CheckOut(ref_, NxFLAT, NxLK_WRITEvWRITE, spec_); });
    // An object checked out already (into a workspace) moves unmarked.
    if (rc == ERR_NX_OBJECT_ALREADY_CHECKED_OUT) return 0;
    if (rc < 0) return rc;
    set_ = true;
    return 0;
  }
  int GiveUp() {
    if (!set_) return 0;
    NxFootPrintList mark;
    NxFootPrint print(ref_, ref_);
    int rc = mark.Append(print);
    if (rc >= 0) rc = own_->GetNxMgr()->UnCheck(mark, NxFLAT, NxLK_WRITEvWRITE, spec_);
    if (rc >= 0) set_ = false;
    return rc < 0 ? rc : 0;
  }
  // Runs the step in a storage transaction of the object's resource.
  template <class Step>
  int InOwnTransaction(Step step) {
    NxTransactionResource* resource = object_->GetTransactionResource();
    TransactionManager* manager = resource != nullptr ? resource->InternalTransaction() : nullptr;
    if (manager == nullptr) return ERR_NX_NOT_OPENED;
    int rc = manager->Begin(resource, 0, 1);
    if (rc < 0) return rc;
    rc = step();
    if (rc < 0) {
      (void)manager->Abort(resource, 0, 1);  // the step's failure stands
      return rc;
    }
    const int committed = manager->Commit(resource, 0, 1);
    return committed < 0 ? committed : rc;
  }

  NxObject* object_;
  NxBase* own_;
  NxCheckOutSpec spec_;
  NxRef ref_;
  bool wanted_ = false;
  bool set_ = false;
};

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
  MoveMark mark(this, own, target);
  const MoveSteps steps = mark.Steps();
  // The footprints go into the source once the copies are in the target,
  // inside the same bracket.
  return CopyInto(this, target, depth, 0, "NxObject::Move", prints,
                  [&] { return sourceManager->FootPrint(prints); }, &steps);
}

// ---------------------------------------------------------------------------
// Workspaces: check-out, write-back, check-in.

namespace {

bool IsUserClass(const NxObject* object) {
  NxRef ref;
  (void)object->GetRef(ref);
  return ref.clid.classNumber > NxPersistentFootPrint::ClassIdentifier.GetLocalClassId().classNumber;
}

// Sets bits of the workspace's state for a scope.
class WorkspaceStateBits {
 public:
  WorkspaceStateBits(NxWorkspace* workspace, u16 bits) : workspace_(workspace), bits_(bits) {
    workspace_->SetWorkspaceState(static_cast<u16>(workspace_->GetWorkspaceState() | bits_));
  }
  ~WorkspaceStateBits() {
    workspace_->SetWorkspaceState(static_cast<u16>(workspace_->GetWorkspaceState() & ~bits_));
  }
  WorkspaceStateBits(const WorkspaceStateBits&) = delete;
  WorkspaceStateBits& operator=(const WorkspaceStateBits&) = delete;

 private:
  NxWorkspace* workspace_;
  u16 bits_;
};

}  // namespace

int NxObject::CheckOut(NxWorkspace* workspace, NxDepthMode depth, u16 mode) {
  NxBase* own = GetBase();
  if (own == nullptr || workspace == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (depth != NxNO_ONDEMAND && depth != NxDEEP) return ERR_NX_ILLEGAL_PARAMETER;
  if (static_cast<NxBase*>(workspace) == own) return ERR_NX_ILLEGAL_PARAMETER;
  if (workspace->GetParent() != own) return ERR_NX_WRONG_PARENT;
  if ((workspace->GetWorkspaceState() & NxWorkspace::kCheckOutRunning) == 0) {
    return ERR_NX_CHECKOUT_NOT_RUNNING;
  }
  if (!Spans(this, workspace)) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (workspace->GetNxMgr() == nullptr || workspace->GetAdmin() == nullptr) return ERR_NX_INTERNAL_ERROR;
  CurrentTransactionScope current(own, GetTransaction());
  if (current.rc < 0) return current.rc;
  MTXChecker mutex("NxObject::CheckOut", NxMTX_EXCLUSIVE, own);
  NxDateTime workspaceId;
  (void)workspace->GetAdmin()->GetCreationTime(workspaceId);
  NxString user;
  short userId = 0;
  (void)own->GetCurrentUser(user, userId);  // nobody logged in: no name
  NxCheckOutSpec spec(workspaceId, own->GetClientName(), user);

  NxTransactionResource* source = GetTransactionResource();
  NxTransactionResource* target = workspace->CurrentTransactionResource();
  if (source == nullptr || target == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  TwoBaseBracket bracket(own, source, workspace, target, source->GetLevel());
  const int begun = bracket.Begin();
  if (begun < 0) return begun;
  constexpr u16 kCheckOutCopy = 27;
  const int rc = workspace->GetNxMgr()->Copy(this, depth, workspace->Footprints(), kCheckOutCopy,
                                             &mode, &spec);
  return bracket.EndCheckOut(rc);
}

int NxObject::UpdateSource(NxDepthMode depth, u16 mode) {
  NxBase* own = GetBase();
  if (own == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxWorkspace* workspace = own->cast2NxWorkspace();
  if (workspace == nullptr) return ERR_NX_NO_WORKSPACE;
  NxBase* parent = workspace->GetParent();
  int rc = parent == nullptr || workspace->ParentIsValid(parent) == 0 ? ERR_NX_WRONG_PARENT
           : workspace->GetState() != NxOPENED                        ? ERR_NX_WORKSPACE_NOT_OPEN
                                                                      : 0;
  if (!Spans(this, workspace)) return ERR_NX_TRANSACTION_NO_RESOURCE;
  if (rc != 0) return rc;
  CurrentTransactionScope current(own, GetTransaction());
  if (current.rc < 0) return current.rc;
  MTXChecker own_mutex("NxObject::UpdateSourceS", NxMTX_EXCLUSIVE, workspace);
  MTXChecker parent_mutex("NxObject::UpdateSourceD", NxMTX_EXCLUSIVE, parent);
  if (parent->_TransactionLevel() > 0 || workspace->_TransactionLevel() > 0) {
    return ERR_NX_NOT_ALLOWED_IN_TRANSACT;
  }
  if (!IsUserClass(this)) return ERR_NX_NO_USEROBJECT;
  if (workspace->GetNxMgr() != nullptr && workspace->GetNxMgr()->IsCheckedOut(this) != 0) {
    return ERR_NX_OBJECT_ALREADY_CHECKED_OUT;
  }
  if (depth != NxNO_ONDEMAND && depth != NxDEEP) return ERR_NX_ILLEGAL_PARAMETER;
  rc = workspace->BeginUpdate();
  if (rc != 0) return rc;
  {
    WorkspaceStateBits updating(workspace, NxWorkspace::kObjectUpdate);
    rc = workspace->UpdateSourceObject(this, depth, mode);
    if (rc >= 0) {
      rc = workspace->CommitUpdate();
    } else {
      (void)workspace->AbortUpdate();  // the write-back's failure stands
    }
  }
  if ((workspace->GetWorkspaceState() & NxWorkspace::kObjectCheckIn) == 0) {
    workspace->NewFootprints().Clear();
  }
  return rc;
}

int NxObject::CheckIn(NxDepthMode depth) {
  NxBase* own = GetBase();
  if (own == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxWorkspace* workspace = own->cast2NxWorkspace();
  if (workspace == nullptr) return ERR_NX_NO_WORKSPACE;
  NxBase* parent = workspace->GetParent();
  if (parent == nullptr || !Spans(this, parent)) return ERR_NX_TRANSACTION_NO_RESOURCE;
  CurrentTransactionScope current(own, GetTransaction());
  if (current.rc < 0) return current.rc;
  MTXChecker own_mutex("NxObject::CheckInS", NxMTX_EXCLUSIVE, workspace);
  MTXChecker parent_mutex("NxObject::CheckInD", NxMTX_EXCLUSIVE, parent);
  NxFootPrintList& written = workspace->Footprints();
  NxFootPrintList& fresh = workspace->NewFootprints();
  int rc = 0;
  {
    WorkspaceStateBits checkingIn(workspace, NxWorkspace::kObjectCheckIn);
    constexpr u16 kCheckInMode = 0x2004;
    rc = UpdateSource(depth, kCheckInMode);
    // Objects new to the parent were never checked out of it.
    for (unsigned int i = 0; rc == 0 && i < fresh.GetCount(); ++i) {
      NxFootPrint print;
      unsigned int at = 0;
      if (fresh.Get(i, print) == 0 && written.Search(print.source, &at) == 0) {
        rc = written.Delete(at, 0) < 0 ? ERR_NX_INTERNAL_ERROR : 0;
      }
    }
    // The workspace gives up its records of what went back.
    NxMgr* ownManager = workspace->GetNxMgr();
    NxTransactionResource* resource = workspace->CurrentTransactionResource();
    for (unsigned int i = 0; rc == 0 && i < written.GetCount(); ++i) {
      NxFootPrint print;
      if (written.Get(i, print) < 0) continue;
      NxRef ref = print.source;
      ref.oid.B = 0;
      ref.D = 0;
      rc = ownManager != nullptr ? ownManager->Delete(resource, ref, NxFLAT, workspace, nullptr, nullptr, 0)
                                 : ERR_NX_INTERNAL_ERROR;
    }
    if (rc == 0) {
      NxDateTime workspaceId;
      if (workspace->GetAdmin() != nullptr) (void)workspace->GetAdmin()->GetCreationTime(workspaceId);
      NxCheckOutSpec spec(workspaceId, NxString(), NxString());
      rc = parent->GetNxMgr() != nullptr ? parent->GetNxMgr()->UnCheck(written, NxFLAT, kCheckInMode, spec)
                                         : ERR_NX_INTERNAL_ERROR;
    }
  }
  written.Clear();
  fresh.Clear();
  return rc;
}

int NxObject::ChangeBase(NxBase* newBase) {
  if (!Spans(this, newBase)) return ERR_NX_TRANSACTION_NO_RESOURCE;
  CurrentTransactionScope current(GetBase(), GetTransaction());
  if (current.rc < 0) return current.rc;
  NxTransactionResource* resource = GetTransactionResource();
  if (GetBase() == nullptr || newBase == nullptr || resource == nullptr) return 0;
  NxRef ref;
  (void)GetRef(ref);
  (void)resource->_Drop(ref, this, 0);
  binding = newBase->CurrentTransactionResource();
  oid.B = 0;
  if (newBase->GetNxMgr() != nullptr && binding.GetTransactionResource() != nullptr) {
    NxPtr2SurrTuple* tuple = nullptr;
    (void)newBase->GetNxMgr()->Register(binding.GetTransactionResource(), this, tuple);  // found by id or not, it is bound
  }
  return 0;
}
