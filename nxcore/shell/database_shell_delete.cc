// The in-process database shell's deletes of collections: the
// modification bracket (a nested level inside an open transaction, else
// the storage transaction with the administration's session collection),
// the all-or-nothing and per-element deletes, the clean-up of the object
// space afterwards, and the single-reference delete.
#include <string>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxlock.h"
#include "inc/nxobjspace.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/shell/collection_elements.h"

namespace {

// Upper end of the range in which LevelAsSuccess reads a return value as a nesting level; larger
// values pass through unchanged as codes.
constexpr int kLastNestingLevel = 1999;

using nx_shell::Skipped;

// A nesting level (1 to 1999) is success.
int LevelAsSuccess(int rc) { return rc >= 1 && rc <= kLastNestingLevel ? 0 : rc; }

// Decides which branch of the modification bracket is used. The resource must not be null; the
// bracket methods check that before they ask.
bool InOpenTransaction(NxTransactionResource* resource) { return resource->GetLevel() > 0; }

// A specification whose mode is NONE counts the same as no specification, which spares the callers
// an unlock pass that has nothing to release.
bool GivenSpecs(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return (lock != nullptr && lock->mode != NxLK_NONE) ||
         (watch != nullptr && watch->mode != NxWATCH_NONE);
}

// An int setting of the concurrent delete: the database's section, else
// the global key, else the operation's parameters, else the default.
int DeleteSetting(NxBase* base, const NxParameterSet* params, const char* key, int fallback) {
  NxConfig* config = pNIXO != nullptr ? pNIXO->config : nullptr;
  int value = fallback;
  if (config != nullptr) {
    const std::string name = base != nullptr ? base->GetLogicalName().StrGet() : "";
    const std::string path[] = {"databases", name, ""};
    // The section of this database wins over the global key, and both win over the operation's
    // parameters. With a global value of 50 and a parameter of 200 the result is 50. A base
    // without a logical name skips the section.
    if (!name.empty() && config->Get(std::string(key), value, path) == 0) return value;
    if (config->Get(std::string(key), value, static_cast<const std::string*>(nullptr)) == 0) {
      return value;
    }
  }
  if (params != nullptr && params->Find(std::string(key), value, nullptr) >= 0) return value;
  return fallback;
}

constexpr int kDefaultPortion = 100;
// These two masks must stay equal to the writer bits that Synchronize tests, since they are passed
// to it unchanged.
constexpr u32 kSecondWriterMask = 0x20000000u;
constexpr u32 kWriterMask = 0x80000000u;

}  // namespace

// ---------------------------------------------------------------------------
// The modification bracket.

int NxLocalDatabaseShell::BeginModify(NxTransactionResource* resource, u16) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Inside an open transaction the bracket is just one more level. Begin may answer with the new
  // level, say 2, which is turned into 0 so that callers can treat nonzero as a warning or an
  // error.
  if (InOpenTransaction(resource)) return LevelAsSuccess(resource->Begin());
  TransactionManager* storage = resource->InternalTransaction();
  if (storage != nullptr) {
    const int rc = storage->Begin(resource, 0, 1);
    if (rc < 0) return rc;
  }
  if (admin == nullptr) return 0;
  const int rc = admin->BeginSessionCollect();
  // If the session collection cannot start, the storage transaction is taken back, so a failed
  // begin leaves nothing open and must not be followed by a commit or an abort.
  if (rc < 0 && storage != nullptr) (void)storage->Abort(resource, 0, 1);
  return rc < 0 ? rc : 0;
}

int NxLocalDatabaseShell::CommitModify(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The branch is chosen again from the current level, not remembered from BeginModify. Between
  // the two calls the level must therefore return to what it was, or the wrong kind of bracket
  // would be closed.
  if (InOpenTransaction(resource)) return LevelAsSuccess(resource->Commit());
  TransactionManager* storage = resource->InternalTransaction();
  const int committed = storage != nullptr ? storage->Commit(resource, 0, 1) : 0;
  if (committed < 0) {
    // The storage commit comes first because its outcome decides whether the session collection is
    // ended or cancelled.
    if (admin != nullptr) (void)admin->CancelSessionCollect();
    return committed;
  }
  const int ended = admin != nullptr ? admin->EndSessionCollect() : 0;
  // An error from ending the collection is reported although the storage commit has gone through.
  // Otherwise the commit's own code is returned, including a positive warning.
  return ended < 0 ? ended : committed;
}

int NxLocalDatabaseShell::AbortModify(NxTransactionResource* resource) {
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (InOpenTransaction(resource)) return LevelAsSuccess(resource->Abort());
  TransactionManager* storage = resource->InternalTransaction();
  const int aborted = storage != nullptr ? storage->Abort(resource, 0, 1) : 0;
  const int cancelled = admin != nullptr ? admin->CancelSessionCollect() : 0;
  // Both halves are undone before any error is looked at; if both fail, the cancel's error is the
  // one returned.
  if (cancelled < 0) return cancelled;
  return aborted < 0 ? aborted : 0;
}

// ---------------------------------------------------------------------------
// The deletes.

int NxLocalDatabaseShell::Delete(NxRef& ref, NxDepthMode depth) {
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  // A delete in a workspace reaches its parent unless the workspace keeps
  // its deletes (flags 0x4 or 0x8).
  NxWorkspace* space = base != nullptr && base->IsWorkspace() != 0 ? base->cast2NxWorkspace() : nullptr;
  // Yields 1 only for a workspace with neither flag set: state 0x1 gives 1, state 0x5 gives 0
  // because 0x4 is set. Outside a workspace it is 0.
  const u16 workspace = space != nullptr && (space->GetWorkspaceState() & 0xcu) == 0 ? 1 : 0;
  return admin->Delete(ref, depth, nullptr, nullptr, workspace, nullptr);
}

// Under NxALL_OR_NOTHING one bracket surrounds the whole loop, and the first error stops further
// deletes and aborts it. Otherwise each element gets its own bracket, so one failure leaves the
// other deletions committed and the call ends with the warning WRN_NX_APPLY.
int NxLocalDatabaseShell::Delete(_NxExecutableCollection* collection, NxErrorBehavior behaviour,
                                 NxDepthMode depth, const NxLockSpec* lock,
                                 const NxWatchSpec* watch) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = collection->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  const bool allOrNothing = behaviour == NxALL_OR_NOTHING;
  int result = 0;
  if (allOrNothing) {
    const int rc = BeginModify(resource, 0);
    if (rc < 0) return rc;
  }
  bool failed = false;
  const u32 count = collection->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    if (failed) {
      element->SetErrCode(ERR_NX_NOT_EXECUTED);
      continue;
    }
    const _NxPureReference* target = element->GetPureReference();
    NxRef ref;
    int rc = target != nullptr ? target->GetNxRef(ref) : ERR_NX_NO_REFERENCE;
    if (!allOrNothing) {
      // No bracket is opened for an element whose reference could not be resolved, so there is
      // none to close for it either.
      const int begun = rc >= 0 ? BeginModify(resource, 0) : 0;
      if (begun < 0) rc = begun;
      if (rc >= 0 && begun >= 0) {
        rc = Delete(ref, depth);
        if (rc < 0) {
          (void)AbortModify(resource);
        } else {
          const int committed = CommitModify(resource);
          if (committed != 0) rc = committed;
        }
      }
    } else if (rc >= 0) {
      rc = Delete(ref, depth);
    }
    element->SetErrCode(rc);
    // The first code other than 0, even a warning, makes the overall result WRN_NX_APPLY; the
    // details stay in the elements. An error under all-or-nothing then raises it to ERR_NX_APPLY.
    if (rc != 0 && result == 0) result = WRN_NX_APPLY;
    if (rc < 0 && allOrNothing) {
      result = ERR_NX_APPLY;
      failed = true;
    }
  }
  if (allOrNothing) {
    if (failed) {
      (void)AbortModify(resource);
    } else {
      const int committed = CommitModify(resource);
      if (committed != 0) result = committed;
    }
  }
  if (result >= 0 && GivenSpecs(lock, watch)) {
    const int unlocked = UnlockWatch(collection, NxGO_ON, lock, watch);
    // A warning from the deletes outlives a successful unlock; in the other cases the unlock's
    // code decides. Result WRN_NX_APPLY with unlock 0 keeps the warning, while a negative unlock
    // replaces it.
    if (!(result > 0 && unlocked >= 0)) result = unlocked;
  }
  return result;
}

int NxLocalDatabaseShell::PostDelete(int result, _NxExecutableCollection* collection,
                                     NxErrorBehavior) {
  // After an overall error the object space is left alone, and the incoming result is handed
  // through unchanged on every path.
  if (result < 0 || collection == nullptr) return result;
  NxTransactionResource* resource = collection->GetTransactionResource();
  NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
  if (space == nullptr) return result;
  const u32 count = collection->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    const _NxPureReference* target = element->GetPureReference();
    NxRef ref;
    if (target == nullptr || target->GetNxRef(ref) < 0) continue;
    // The deleted object is no longer held by the object space.
    space->BeginCriticalSection();
    NxPtr2SurrTuple* entry = nullptr;
    int pos = -1;
    // The entry itself stays in the table; just its object pointer is cleared. Lookup and write
    // share one critical section so that the entry cannot change between them for others who use
    // that section.
    if (space->nts_GetInfo(ref.oid, entry, pos, 0) >= 0 && entry != nullptr) entry->object = nullptr;
    space->EndCriticalSection();
  }
  return result;
}

// Deletes in portions, each committed by itself, so an error or a stop loses at most the current
// portion and not the work before it. The writer lock is held while deleting and, on a server,
// given up between portions.
int NxLocalDatabaseShell::ConcurrentDelete(_NxExecutableCollection* collection, NxDepthMode depth,
                                           const NxLockSpec* lock, const NxWatchSpec* watch,
                                           const NxParameterSet* params) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = collection->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  const bool onServer = base != nullptr && base->GetCommMode() == NxCM_SERVER;
  NxThreadMgr* threads = base != nullptr ? base->GetThreadMgr() : nullptr;
  const bool lessExclusive = onServer && threads != nullptr &&
                             threads->GetConcurrencyLevel() >= NxTHREADMGR_LESS_EXCLUSIVE_COMMIT;
  // The second writer form is used only on a server whose thread manager runs at the less
  // exclusive commit level or above; everywhere else the plain writer lock is taken.
  const u32 mask = lessExclusive ? kSecondWriterMask : kWriterMask;
  const int portion = DeleteSetting(base, params, "concurrentDeleteNumObjects", kDefaultPortion);
  const int waitTime = DeleteSetting(base, params, "concurrentDeleteWaitTime", 0);

  (void)Synchronize(mask, NxBEGIN, "concurrentdelete", resource);
  int rc = BeginModify(resource, 0);
  if (rc < 0) {
    (void)Synchronize(mask, NxEND, "concurrentdelete", resource);
    return rc;
  }
  const u32 count = collection->GetNum();
  NxExcept* receiver = base != nullptr ? base->GetExcept() : nullptr;
  if (count > 0 && receiver != nullptr) receiver->ResetPending(receiver->pendingId);

  int result = 0;
  u32 start = 0;       // the first element of the current portion
  int succeeded = 0;   // deletions of the current portion
  // Normally the portion size, but lowered for one round when the good part of a failed portion is
  // redone. A size of 1 or less commits after each deletion.
  int limit = portion;
  u32 processed = 0;
  u32 reported = 0;    // the last percentage reported
  u32 i = 0;
  // The elements of a portion whose commit failed are not deleted.
  auto markPortion = [&](u32 from, u32 to) {
    for (u32 j = from; j < to; ++j) {
      _NxExecutableReference* element = collection->GetExecElement(j);
      if (element != nullptr && !Skipped(*element)) element->SetErrCode(ERR_NX_NOT_EXECUTED);
    }
    // An error already noted is kept; this one only replaces a success.
    if (result >= 0) result = ERR_NX_NO_COMPLETE;
  };
  for (; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element != nullptr && !Skipped(*element)) {
      const _NxPureReference* target = element->GetPureReference();
      NxRef ref;
      rc = target != nullptr ? target->GetNxRef(ref) : ERR_NX_NO_REFERENCE;
      if (rc >= 0) rc = Delete(ref, depth);
      element->SetErrCode(rc);
      if (rc < 0) {
        (void)AbortModify(resource);
        (void)BeginModify(resource, 0);
        if (result >= 0) result = ERR_NX_NO_COMPLETE;
        // The abort above also undid the portion's earlier deletions. Example: portion 100, start
        // 0, element 5 fails after five successes. Elements 0 to 4 are deleted again with limit 5
        // and committed, start becomes 5, and element 5 fails once more. Now i equals start, so
        // the loop moves on to element 6 and cannot repeat forever.
        if (i != start && succeeded > 0) {
          // Redo the part before the failure and commit it by itself; the
          // failed element is skipped then.
          processed -= i - start;
          limit = succeeded;
          succeeded = 0;
          // With start 0 this wraps around in unsigned arithmetic, and the loop's increment wraps
          // it back to 0.
          i = start - 1;  // the loop's step brings it back to start
          continue;
        }
        start = i + 1;
        succeeded = 0;
      } else if (++succeeded >= limit) {
        limit = portion;
        if (CommitModify(resource) < 0) {
          markPortion(start, i + 1);
        } else if (onServer) {
          // Let other clients' requests run between the portions.
          (void)Synchronize(mask, NxEND, "concurrentdelete", resource);
          // The wait happens while the lock is released; waiting with it held would block the very
          // requests the pause is for.
          if (waitTime > 0) NxThreadSwitchWithDelay(waitTime);
          (void)Synchronize(mask, NxBEGIN, "concurrentdelete", resource);
        }
        (void)BeginModify(resource, 0);
        start = i + 1;
        succeeded = 0;
      }
    }
    ++processed;
    // The product is formed in 64 bits because processed times 100 would overflow 32 bits from
    // 42949673 elements on. The count cannot be 0 inside the loop. With 250 elements, the third
    // gives 300 / 250 = 1.
    const u32 percent = static_cast<u32>(static_cast<u64>(processed) * 100u / count);
    // A redo lowers processed, so the percentage can fall back; comparing with the last one
    // reported keeps the progress from running backwards and limits the stop query to once per
    // percent.
    if (percent > reported) {
      reported = percent;
      const bool stop = (receiver != nullptr && receiver->ActionPending(static_cast<short>(percent)) != 0) ||
                        NIXO_Service_hasStopped() != 0;
      if (stop) {
        result = ERR_NX_BREAK;
        // The current element has been dealt with, so it is counted into the last portion and not
        // into the unexecuted rest below.
        ++i;
        break;
      }
    }
  }
  // Closes the bracket still open after the loop, which holds the last, possibly empty, portion.
  // This also runs after a stop, so deletions made before it are kept.
  if (CommitModify(resource) < 0) markPortion(start, i);
  // Has work only after a stop; a loop that ran to its end leaves i equal to count.
  for (; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element != nullptr && !Skipped(*element)) element->SetErrCode(ERR_NX_NOT_EXECUTED);
  }
  (void)Synchronize(mask, NxEND, "concurrentdelete", resource);
  // Unlike the plain collection delete, the locks and watches are released whatever the result,
  // after the writer lock has been given up. A failed unlock shows only if there was no earlier
  // error.
  if (GivenSpecs(lock, watch)) {
    const int unlocked = UnlockWatch(collection, NxGO_ON, lock, watch);
    if (unlocked < 0 && result >= 0) result = ERR_NX_NO_COMPLETE;
  }
  return result;
}
