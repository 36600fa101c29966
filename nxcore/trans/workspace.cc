// Workspaces: databases that belong to a parent database. Objects are
// checked out of the parent into the workspace, changed there, written
// back, and checked in. Work that changes both databases runs between
// storage transactions of both, begun workspace first and committed parent
// first, so that a failure leaves the parent as it was.
#include <functional>
#include <memory>
#include <vector>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxinit.h"
#include "inc/nxlock.h"
#include "inc/nxondemand.h"
#include "inc/nxperprop.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

// The base makers of the database handle (base_handle.cc).
extern NxBaseMaker g_baseMaker;

namespace {

// Copy flags of a write-back: keep identity, member copies, with the
// record brought in, and back into the workspace afterwards (0xA7); an
// object-level check-in leaves the objects with the parent (0x27).
constexpr u16 kUpdateCopy = 167;
// 167 is 0xA7 and 39 is 0x27, so the two differ in bit 0x80 alone.
constexpr u16 kCheckInCopy = 39;
// Check-out copies of the objects new to the parent.
constexpr u16 kCheckOutCopy = 27;
// The id of a database's user that no update switched.
constexpr short kNoUser = -3;
// The user id a workspace works under in both databases.
constexpr short kWorkspaceUser = -4;

// Decides how an update is bracketed: storage transactions need both databases to be non-clients,
// otherwise BeginUpdate, CommitUpdate and AbortUpdate go through transactions.
bool IsClient(const NxBase* base) { return base->GetCommMode() == NxCM_CLIENT; }

// Finds the current resource and its transaction manager anew for each call, so begin, commit and
// abort act on whatever resource is current at that moment. A missing resource or manager is an
// error, and positive results become 0 so that callers need only test for a negative code.
int ResourceCall(NxBase* base, const std::function<int(TransactionManager*, NxTransactionResource*)>& call) {
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  TransactionManager* manager = resource->InternalTransaction();
  if (manager == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = call(manager, resource);
  return rc > 0 ? 0 : rc;
}

// A storage transaction of the database's current resource; results
// above 0 (the level) count as 0.
int BeginStorage(NxBase* base) {
  return ResourceCall(base, [](TransactionManager* m, NxTransactionResource* r) { return m->Begin(r, 0, 1); });
}
int CommitStorage(NxBase* base) {
  return ResourceCall(base, [](TransactionManager* m, NxTransactionResource* r) { return m->Commit(r, 0, 1); });
}
// Returns nothing, so a caller on a failing path keeps the error that made it abort.
void AbortStorage(NxBase* base) {
  (void)ResourceCall(base, [](TransactionManager* m, NxTransactionResource* r) { return m->Abort(r, 0, 1); });
}

bool InTransaction(NxBase* base) { return base->_TransactionLevel() > 0; }

// Deletes the object a deletion marker names in the parent and, once it is
// gone there, the marker in the workspace.
int ApplyDeletion(NxBase* parent, NxDeletedProperty* marker) {
  NxOnDemand inParent(marker->GetObjRef(), parent);
  int rc = inParent.Delete(NxFLAT, nullptr, nullptr);
  // An object already gone from the parent counts as deleted, otherwise its marker would fail
  // every later write-back. After any other error the marker stays, so the deletion is still on
  // record.
  if (rc >= 0 || rc == ERR_NX_ALREADY_DELETED) rc = marker->Delete(NxFLAT, nullptr, nullptr);
  return rc < 0 ? rc : 0;
}

}  // namespace

// The two footprint lists are owned and deleted by the destructor; the parent is only pointed to
// and is not deleted with the workspace.
NxWorkspace::NxWorkspace(NxBase* parent)
    : parent_(parent), footprints_(new NxFootPrintList), newFootprints_(new NxFootPrintList) {}

NxWorkspace::~NxWorkspace() {
  delete footprints_;
  delete newFootprints_;
}

unsigned short NxWorkspace::IsWorkspace() const { return 1; }
NxWorkspace* NxWorkspace::cast2NxWorkspace() { return this; }

int NxWorkspace::Open(const NxString& name, unsigned short mode, NxClassDict* dict,
                      unsigned short useFactory) {
  if (parent_ == nullptr) return ERR_NX_NO_PARENT;
  MTXChecker guard("NxWorkspace::Open", NxMTX_EXCLUSIVE, this);
  const int rc = NxBase::Open(name, mode, dict, useFactory);
  if (rc < 0) return rc;
  // The check can only run after the open, because it reads the parent's name and creation time
  // from the workspace's own admin data. The parent must be open already, or the workspace is
  // closed again with ERR_NX_WRONG_PARENT.
  if (ParentIsValid(nullptr) == 0) {
    (void)NxBase::Close();  // the mismatch is what is reported
    return ERR_NX_WRONG_PARENT;
  }
  return rc;
}

int NxWorkspace::Close() {
  MTXChecker guard("NxWorkspace::Close", NxMTX_EXCLUSIVE, this);
  // The storage transactions of a check-out bracket are still running; CommitCheckOut or
  // AbortCheckOut must end them first.
  if ((workspaceState_ & kCheckOutRunning) != 0) return ERR_NX_CHECKOUT_RUNNING;
  return NxBase::Close();
}

// Tests the link from both sides: the workspace must have recorded this parent, and the parent
// must hold a record of this workspace. A null argument means the parent given at construction.
// Any read error counts as not valid.
unsigned short NxWorkspace::ParentIsValid(NxBase* parent) const {
  MTXChecker guard("NxWorkspace::ParentIsValid", NxMTX_SHARED, this);
  if (parent == nullptr) parent = parent_;
  if (parent == nullptr) return 0;
  MTXChecker parentGuard("NxWorkspace::ParentIsValid", NxMTX_SHARED, parent);
  NxAdmin* own = GetAdmin();
  if (parent->GetState() != NxOPENED || own == nullptr) return 0;
  NxString recordedName;
  NxDateTime recordedTime;
  NxDateTime parentTime;
  NxDateTime ownTime;
  if (own->GetParentBase(recordedName, recordedTime) < 0) return 0;
  if (parent->GetCreationTime(parentTime) < 0 || GetAdmin()->GetCreationTime(ownTime) < 0) return 0;
  // Name and creation time must both match, so a different database that later took the same name
  // is not accepted as the parent.
  if (!(recordedTime == parentTime) || !(recordedName == parent->GetLogicalName())) return 0;
  NxPersistentWorkspaceAllSet records(parent);
  bool found = false;
  const int rc = NxWalkExtent(records, [&](NxObject* object) {
    auto* record = dynamic_cast<NxPersistentWorkspace*>(object);
    // The workspace's creation time serves as its id in the parent, the same value MakeSpec puts
    // into check-out specifications.
    found = record != nullptr && record->workspaceId == ownTime;
    (void)object->Forget();
    // The walk has to end at the match, since found is assigned anew for each object and a later
    // record would overwrite it.
    return found ? 1 : 0;
  });
  return rc >= 0 && found ? 1 : 0;
}

// Describes who holds a check-out: workspace id, client name and the parent's current user. What
// cannot be read stays at its default value, and no error is reported. AbortCheckOut leaves out
// the client name.
NxCheckOutSpec NxWorkspace::MakeSpec(bool withClient) {
  NxDateTime id;
  if (GetAdmin() != nullptr) (void)GetAdmin()->GetCreationTime(id);
  NxString user;
  short userId = 0;
  if (parent_ != nullptr) (void)parent_->GetCurrentUser(user, userId);  // nobody: no name
  return NxCheckOutSpec(id, withClient ? GetClientName() : NxString(), user);
}

// ---------------------------------------------------------------------------
// The check-out bracket.

int NxWorkspace::BeginCheckOut() {
  if (parent_ == nullptr) return ERR_NX_NO_PARENT;
  MTXChecker guard("NxWorkspace::BeginCheckOut", NxMTX_EXCLUSIVE, this);
  MTXChecker parentGuard("NxWorkspace::BeginCheckOut", NxMTX_EXCLUSIVE, parent_);
  // The bracket begins storage transactions of its own on both databases, so it is refused while
  // either is already in a transaction.
  if (InTransaction(parent_) || InTransaction(this)) return ERR_NX_NOT_ALLOWED_IN_TRANSACT;
  if ((workspaceState_ & kCheckOutRunning) != 0) return ERR_NX_CHECKOUT_RUNNING;
  int rc = BeginStorage(this);
  if (rc < 0) return rc;
  rc = BeginStorage(parent_);
  if (rc < 0) {
    // The workspace was begun first, so it has to be rolled back when the parent cannot begin.
    AbortStorage(this);
    return rc;
  }
  // Set only once both storage transactions run, so commit and abort can take the flag as proof
  // that there are two to end.
  workspaceState_ = static_cast<u16>(workspaceState_ | kCheckOutRunning);
  return 0;
}

int NxWorkspace::CommitCheckOut() {
  if (parent_ == nullptr) return ERR_NX_NO_PARENT;
  MTXChecker guard("NxWorkspace::CommitCheckOut", NxMTX_EXCLUSIVE, this);
  MTXChecker parentGuard("NxWorkspace::CommitCheckOut", NxMTX_EXCLUSIVE, parent_);
  if ((workspaceState_ & kCheckOutRunning) == 0) return ERR_NX_CHECKOUT_NOT_RUNNING;
  // The parent's check-out records first: a workspace whose copies were
  // not committed holds nothing the parent lost.
  int rc = CommitStorage(parent_);
  if (rc < 0) {
    AbortStorage(this);
  } else {
    rc = CommitStorage(this);
  }
  // The footprints and the flag are cleared on failure too. A failed commit therefore ends the
  // bracket, and an AbortCheckOut after it gets ERR_NX_CHECKOUT_NOT_RUNNING.
  footprints_->Clear();
  workspaceState_ = static_cast<u16>(workspaceState_ & ~kCheckOutRunning);
  return rc;
}

int NxWorkspace::AbortCheckOut() {
  if (parent_ == nullptr) return ERR_NX_NO_PARENT;
  MTXChecker guard("NxWorkspace::AbortCheckOut", NxMTX_EXCLUSIVE, this);
  MTXChecker parentGuard("NxWorkspace::AbortCheckOut", NxMTX_EXCLUSIVE, parent_);
  if ((workspaceState_ & kCheckOutRunning) == 0) return ERR_NX_CHECKOUT_NOT_RUNNING;
  int rc = 0;
  if (footprints_->GetCount() != 0 && parent_->GetNxMgr() != nullptr) {
    NxCheckOutSpec spec = MakeSpec(false);
    // The check-outs are undone while the parent's storage transaction still runs. An error here
    // is returned at the end but does not stop the two aborts or the clearing of the flag.
    rc = parent_->GetNxMgr()->UnCheck(*footprints_, NxFLAT, NxLK_WRITEvWRITE, spec);
    footprints_->Clear();
  }
  AbortStorage(parent_);
  AbortStorage(this);
  workspaceState_ = static_cast<u16>(workspaceState_ & ~kCheckOutRunning);
  return rc;
}

// ---------------------------------------------------------------------------
// Users and the update bracket.

int NxWorkspace::SetUserId() {
  // Starts from kNoUser, so each early return leaves a state that RestoreUserId skips. The saved
  // id survives only if the switch to kWorkspaceUser succeeded; without authorization nothing is
  // switched.
  auto remember = [](NxBase* base, NxString& name, short& id) {
    name = NxString();
    id = kNoUser;
    NxAdmin* admin = base->GetAdmin();
    NxTransactionResource* resource = base->CurrentTransactionResource();
    if (admin == nullptr || resource == nullptr || resource->IsAuthorizationEnabled() == 0) return;
    if (base->GetCurrentUser(name, id) < 0) {
      id = kNoUser;
      return;
    }
    NxString as = name;
    if (admin->SetCurrentUser(as, kWorkspaceUser) < 0) id = kNoUser;
  };
  // The databases are remembered separately, because one may have authorization enabled and the
  // other not.
  remember(parent_, parentUser_, parentUserId_);
  remember(this, workspaceUser_, workspaceUserId_);
  return 0;
}

int NxWorkspace::RestoreUserId() {
  auto restore = [](NxBase* base, NxString& name, short& id) {
    if (id == kNoUser) return;
    if (NxAdmin* admin = base->GetAdmin()) (void)admin->SetCurrentUser(name, id);
    // Forgetting the saved id makes a second restore do nothing.
    id = kNoUser;
  };
  restore(parent_, parentUser_, parentUserId_);
  restore(this, workspaceUser_, workspaceUserId_);
  return 0;
}

// Switches the users, then begins on both databases by one of three routes: storage transactions
// when neither is a client, one shared transaction when transactions do not belong to the base,
// else a transaction of each base. CommitUpdate and AbortUpdate repeat the same tests, so the
// conditions must stay alike in all three.
int NxWorkspace::BeginUpdate() {
  if ((workspaceState_ & kCheckOutRunning) != 0) return ERR_NX_CHECKOUT_RUNNING;
  (void)SetUserId();
  int rc = 0;
  if (!IsClient(this) && !IsClient(parent_)) {
    rc = BeginStorage(this);
    if (rc >= 0) {
      rc = BeginStorage(parent_);
      if (rc < 0) AbortStorage(this);
    }
  } else if (pNIXO != nullptr && pNIXO->transactionBehavior != NxTransactionByBase) {
    NxTransaction* current = CurrentTransaction();
    // One Begin has to cover both databases here, so the current transaction must already have a
    // resource for the parent.
    rc = current == nullptr || current->GetResource(parent_) == nullptr
             ? ERR_NX_TRANSACTION_NO_RESOURCE
             : current->Begin();
  } else {
    rc = BeginTransaction(nullptr);
    if (rc >= 0) {
      rc = parent_->BeginTransaction(nullptr);
      if (rc < 0) (void)AbortTransaction();
    }
  }
  if (rc < 0) {
    (void)RestoreUserId();
    return rc;
  }
  // A positive result must not get out, because UpdateSource takes any nonzero code as failure.
  return 0;
}

int NxWorkspace::CommitUpdate() {
  int rc = 0;
  if (!IsClient(this) && !IsClient(parent_)) {
    rc = CommitStorage(parent_);
    // A parent with no running transaction has nothing left to commit, so the workspace is still
    // committed. Any other error rolls the workspace back.
    if (rc < 0 && rc != ERR_NX_NO_TRANSACTION_RUNNING) {
      AbortStorage(this);
    } else {
      rc = CommitStorage(this);
    }
  } else if (pNIXO != nullptr && pNIXO->transactionBehavior != NxTransactionByBase) {
    NxTransaction* current = CurrentTransaction();
    rc = current != nullptr ? current->Commit() : ERR_NX_NO_TRANSACTION_RUNNING;
  } else {
    rc = parent_->CommitTransaction();
    if (rc < 0 && rc != ERR_NX_NO_TRANSACTION_RUNNING) {
      (void)AbortTransaction();
    } else {
      rc = CommitTransaction();
    }
  }
  (void)RestoreUserId();
  // CheckOutNewObjects commits a client workspace's transaction itself and begins another only if
  // there are new objects. With none, the commit above finds no transaction, and that is a
  // success.
  if (rc == ERR_NX_NO_TRANSACTION_RUNNING) return 0;
  return rc < 0 ? rc : 0;
}

// Errors of the single aborts are dropped and the result is always 0; UpdateSource returns the
// error of RefreshBase instead.
int NxWorkspace::AbortUpdate() {
  if (!IsClient(this) && !IsClient(parent_)) {
    AbortStorage(parent_);
    AbortStorage(this);
  } else if (pNIXO != nullptr && pNIXO->transactionBehavior != NxTransactionByBase) {
    if (NxTransaction* current = CurrentTransaction()) (void)current->Abort();
  } else {
    (void)parent_->AbortTransaction();
    (void)AbortTransaction();
  }
  (void)RestoreUserId();
  return 0;
}

// ---------------------------------------------------------------------------
// Writing back.

int NxWorkspace::UpdateSource(unsigned short lockMode) {
  if (parent_ == nullptr) return ERR_NX_NO_PARENT;
  MTXChecker guard("NxWorkspace::UpdateSource", NxMTX_EXCLUSIVE, this);
  MTXChecker parentGuard("NxWorkspace::UpdateSource", NxMTX_EXCLUSIVE, parent_);
  if (GetState() != NxOPENED) return ERR_NX_WORKSPACE_NOT_OPEN;
  if ((workspaceState_ & kCheckOutRunning) != 0) return ERR_NX_CHECKOUT_RUNNING;
  if (InTransaction(parent_) || InTransaction(this)) return ERR_NX_NOT_ALLOWED_IN_TRANSACT;
  int rc = BeginUpdate();
  if (rc != 0) return rc;
  const int refreshed = RefreshBase(lockMode);
  // RefreshBase may have written to both databases before it failed, so its result decides whether
  // the whole bracket is kept or undone.
  rc = refreshed < 0 ? AbortUpdate() : CommitUpdate();
  newFootprints_->Clear();
  return refreshed < 0 ? refreshed : rc;
}

int NxWorkspace::RefreshBase(unsigned short lockMode) {
  NxMgr* parentManager = parent_->GetNxMgr();
  NxMgr* ownManager = GetNxMgr();
  if (parentManager == nullptr || ownManager == nullptr) return ERR_NX_INTERNAL_ERROR;
  // CheckIn sets this flag before it calls UpdateSource. It selects the copy flags and makes the
  // method return before anything is checked out again.
  const bool checkingIn = (workspaceState_ & kCheckInRunning) != 0;
  const u16 copyFlags = checkingIn ? kCheckInCopy : kUpdateCopy;

  // What the workspace deleted goes in the parent. The markers are
  // collected first: the walk's cursor must not lose its place to their
  // deletes.
  {
    std::vector<NxPersistentProperty*> markers;
    NxDeletedPropertyAllSet extent(this);
    int rc = NxWalkExtent(extent, [&](NxObject* object) {
      if (auto* marker = dynamic_cast<NxDeletedProperty*>(object)) {
        // The marker is kept past the walk, so it is not forgotten here; NxReleaseProperties lets
        // go of it later.
        markers.push_back(marker);  // with the extent's link
      } else {
        (void)object->Forget();
      }
      return 0;
    });
    for (NxPersistentProperty* marker : markers) {
      // After the first error the remaining markers are passed over, but the loop ends normally so
      // that all of them are released before the error is returned.
      if (rc >= 0) rc = ApplyDeletion(parent_, static_cast<NxDeletedProperty*>(marker));
    }
    NxReleaseProperties(markers);
    if (rc < 0) return rc;
  }

  // Every user object the workspace holds and has not checked out itself
  // is written into the parent.
  footprints_->Clear();
  const u16 lastSystemClass = NxPersistentFootPrint::ClassIdentifier.GetLocalClassId().classNumber;
  int copyError = 0;
  NxAllSet everything(this, nullptr);
  // The first step reads at the start with offset 0, each later one moves 1 on from the current
  // place. The mode changes in the loop header, so a continue also steps past an object that could
  // not be read.
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* object = nullptr;
    const int rc =
        everything.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) break;
    if (rc == ERR_NX_ACCESS_DENIED || rc == ERR_NX_OBJECT_LOCKED || rc == ERR_NX_CLASS_LOCKED ||
        rc == ERR_NX_NO_PERMISSION || rc == ERR_NX_OBJECT_MOVED) {
      continue;  // what cannot be read now is left for a later write-back
    }
    if (rc < 0) return rc;
    NxRef ref;
    (void)object->GetRef(ref);
    int copied = 0;
    // Objects whose class number is at or below that of NxPersistentFootPrint stay in the
    // workspace. If that number were 40, class 40 would be skipped and class 41 copied. What the
    // workspace has lent out itself is skipped as well.
    if (ref.clid.classNumber > lastSystemClass && ownManager->IsCheckedOut(object) == 0) {
      copied = parentManager->Copy(object, NxDEEP, *footprints_, copyFlags, nullptr, nullptr);
    }
    (void)object->Forget();
    // The object has been forgotten by now, so the walk can be left at once. An object that was
    // merely not copied does not stop it.
    if (copied != 0 && copied != WRN_NX_OBJECT_NOT_COPIED) {
      copyError = copied;
      break;
    }
  }
  if (copyError != 0) return copyError;
  // In a check-in the objects stay with the parent, so lockMode is not used.
  if (checkingIn) return 0;
  NxCheckOutSpec spec = MakeSpec(true);
  return CheckOutNewObjects(lockMode, &spec, NxDEEP);
}

// Works from the footprints the preceding copy into the parent left in footprints_, so it must run
// before that list is cleared or filled anew. Objects the parent does not list as checked out
// become checked out to this workspace, which gives them the same standing as those that came from
// the parent.
int NxWorkspace::CheckOutNewObjects(unsigned short lockMode, NxCheckOutSpec* spec,
                                    NxDepthMode depth) {
  newFootprints_->Clear();
  for (unsigned int i = 0; i < footprints_->GetCount(); ++i) {
    NxFootPrint print;
    if (footprints_->Get(i, print) < 0) continue;
    // What came from the parent is checked out there; what is not was made
    // here.
    NxRef inParent = print.copy;
    inParent.D = 0;
    if (parent_->IsCheckedOut(inParent) == 0) (void)newFootprints_->Append(print);
  }
  const bool checkingIn = (workspaceState_ & kCheckInRunning) != 0;
  const bool client = IsClient(this);
  if (client) {
    // This ends the workspace transaction begun by BeginUpdate. If it fails, the parent's is
    // aborted too, so that the parent does not keep copies of uncommitted objects.
    const int rc = CommitTransaction();
    if (rc < 0) {
      (void)parent_->AbortTransaction();
      return rc;
    }
  }
  if (newFootprints_->GetCount() != 0 && !checkingIn) {
    // A new object that took another id in the parent leaves a footprint
    // to it here; its copy comes back as a checked-out copy below.
    NxFootPrintList moved;
    for (unsigned int i = 0; i < newFootprints_->GetCount(); ++i) {
      NxFootPrint print;
      // An object with source id 12 and copy id 57 has moved and needs a footprint; one with 12 on
      // both sides does not.
      if (newFootprints_->Get(i, print) == 0 && !(print.source.oid == print.copy.oid)) {
        (void)moved.Append(print);
      }
    }
    int rc = moved.GetCount() != 0 ? GetNxMgr()->FootPrint(moved) : 0;
    // Replaces the transaction committed above, so the copies below run in one again.
    if (rc >= 0 && client) rc = BeginTransaction(nullptr);
    if (rc < 0) {
      if (client) (void)parent_->AbortTransaction();
      return rc;
    }
  }
  int rc = 0;
  for (unsigned int i = 0; i < newFootprints_->GetCount() && rc >= 0; ++i) {
    // An object-level check-in collects the new objects but checks none of them out, since they
    // are to stay with the parent.
    if ((workspaceState_ & kObjectCheckIn) != 0) break;
    NxFootPrint print;
    if (newFootprints_->Get(i, print) < 0) continue;
    NxRef inParent = print.copy;
    inParent.D = 0;
    if (print.source.oid == print.copy.oid) {
      // The workspace holds the object under the same id already: only
      // the parent's check-out is missing.
      rc = spec != nullptr ? parent_->GetNxMgr()->CheckOut(inParent, NxFLAT, lockMode, *spec)
                           : ERR_NX_ILLEGAL_USE;
      // The loop condition tests the result, so a failed check-out ends the loop here as well.
      continue;
    }
    NxOnDemand reference(inParent, parent_);
    NxObject* object = nullptr;
    // The object is loaded from the parent under its new id, and the workspace's own manager then
    // copies it in. That is the reverse of the direction used in RefreshBase.
    rc = reference.Get(object, nullptr, nullptr, 0);
    if (rc < 0) break;
    // A list of its own keeps this copy's footprints out of newFootprints_, which the loop is
    // still walking.
    NxFootPrintList list;
    // Copy takes the mode by address, so each object starts from a fresh copy of the requested
    // mode.
    u16 mode = lockMode;
    rc = GetNxMgr()->Copy(object, depth, list, kCheckOutCopy, &mode, spec);
    if (rc == WRN_NX_OBJECT_NOT_COPIED) rc = 0;
    (void)reference.Unget(object);
  }
  return rc < 0 ? rc : 0;
}

// Writes back a single object. Unlike UpdateSource it begins and ends no transactions and does not
// switch users, so that is left to the caller.
int NxWorkspace::UpdateSourceObject(NxObject* object, NxDepthMode depth, unsigned short lockMode) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRef ref;
  (void)object->GetRef(ref);
  ref.D = 0;
  std::vector<NxPersistentProperty*> markers;
  {
    NxDeletedPropertyAllSet extent(this);
    const int rc = NxFindProperties(extent, ref, false, markers);
    if (rc < 0) return rc;
  }
  // A marker for this reference means the workspace deleted the object, so the deletion is carried
  // to the parent and nothing is copied.
  if (markers.size() == 1) {
    auto* marker = dynamic_cast<NxDeletedProperty*>(markers[0]);
    const int rc = marker != nullptr ? ApplyDeletion(parent_, marker) : 0;
    NxReleaseProperties(markers);
    return rc;
  }
  NxReleaseProperties(markers);
  // CheckOutNewObjects reads the whole list, so footprints of an earlier write-back must not be
  // left in it.
  footprints_->Clear();
  const u16 flags = (workspaceState_ & kObjectCheckIn) != 0 ? kCheckInCopy : kUpdateCopy;
  NxMgr* parentManager = parent_->GetNxMgr();
  if (parentManager == nullptr) return ERR_NX_INTERNAL_ERROR;
  const int rc = parentManager->Copy(object, depth, *footprints_, flags, nullptr, nullptr);
  if (rc != 0 && rc != WRN_NX_OBJECT_NOT_COPIED) return rc;
  NxCheckOutSpec spec = MakeSpec(true);
  return CheckOutNewObjects(lockMode, &spec, depth);
}

// ---------------------------------------------------------------------------
// Check-in.

int NxWorkspace::CheckIn() {
  // All tests up to the running flag come before any change, so a refused check-in leaves both
  // databases as they were.
  if (parent_ == nullptr) return ERR_NX_NO_PARENT;
  MTXChecker guard("NxWorkspace::CheckIn", NxMTX_EXCLUSIVE, this);
  MTXChecker parentGuard("NxWorkspace::CheckIn", NxMTX_EXCLUSIVE, parent_);
  if (GetState() != NxOPENED) return ERR_NX_WORKSPACE_NOT_OPEN;
  if ((workspaceState_ & kCheckOutRunning) != 0) return ERR_NX_CHECKOUT_RUNNING;
  if (InTransaction(parent_) || InTransaction(this)) return ERR_NX_NOT_ALLOWED_IN_TRANSACT;

  // The parent must hold exactly one record of this name, and the
  // workspace's database must be reachable where it records.
  const NxString name = GetLogicalName();
  int records = 0;
  NxString server;
  {
    NxPersistentWorkspaceAllSet extent(parent_);
    const int rc = NxWalkExtent(extent, [&](NxObject* object) {
      auto* record = dynamic_cast<NxPersistentWorkspace*>(object);
      if (record != nullptr && record->workspaceName == name) {
        // Counts on after the first match, because a second record of the same name has to be
        // noticed; the server is used only when there is exactly one.
        ++records;
        server = record->workspaceServer;
      }
      (void)object->Forget();
      return 0;
    });
    if (rc < 0) return rc;
  }
  if (records == 0) return ERR_NX_WORKSPACE_NOT_FOUND;
  if (records > 1) return ERR_NX_WORKSPACE_NOT_UNIQUE;
  {
    // A separate handle tries the recorded server without touching this workspace's own
    // connection, and it is disconnected again at once.
    std::unique_ptr<NxBase> probe(g_baseMaker.makeBase != nullptr ? g_baseMaker.makeBase() : nullptr);
    if (probe == nullptr) return ERR_NX_MEMORY;
    const int rc = probe->Connect(server);
    if (rc < 0) return rc;
    (void)probe->Disconnect();
  }

  if ((workspaceState_ & kCheckInRunning) != 0) return ERR_NX_CHECKIN_RUNNING;
  // From here on there is no early return: each step is skipped after an error, and control always
  // reaches the line that clears the flag.
  workspaceState_ = static_cast<u16>(workspaceState_ | kCheckInRunning);
  int rc = 0;
  {
    NxCheckOutPropertyAllSet ownCheckOuts(this);
    int error = 0;
    // Objects this workspace has lent out would lose the place they return to when it is
    // discarded, so any such check-out stops the check-in.
    if (ownCheckOuts.GetNum(&error) != 0 && error == 0) rc = ERR_NX_CHECKOUT_RUNNING;
    if (error < 0) rc = error;
  }
  if (rc == 0) rc = UpdateSource(NxLK_DELETEvWRITE);
  // The workspace is disconnected before the parent discards it by name. If write-back or
  // disconnect fails, the parent keeps its record and the workspace remains.
  if (rc >= 0) rc = NxBase::Disconnect();
  if (rc >= 0) rc = parent_->DiscardWorkspace(name);
  workspaceState_ = static_cast<u16>(workspaceState_ & ~kCheckInRunning);
  return rc < 0 ? rc : 0;
}
