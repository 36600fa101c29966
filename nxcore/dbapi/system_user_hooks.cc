// The store and delete hooks of the stored users: unique login names and
// ids, automatic ids, the default group, leaving the groups on delete and
// the teardown of authorization with the last individual.
//
// Every hook that changes users holds an NxLK_WRITEvWRITE lock on the user
// extent from its pre-hook to its post-hook. The hooks that run inside
// such a store or delete on the same thread (a group stored or deleted
// along) use the extent the outer hook holds instead of locking another.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxtransres.h"
#include "inc/nxuser.h"
#include "nxcore/dbapi/user_extent_query.h"

namespace {

// The user extent a hook of this thread holds locked, innermost first.
struct HeldExtent {
  NxBase* base = nullptr;
  NxUserAllSet* extent = nullptr;
  HeldExtent* outer = nullptr;
  bool lastIndividual = false;  // the delete tears authorization down
  NxGroup* joined = nullptr;    // the default group a new individual joined
  bool assignedId = false;      // the store gave the user its id
};

thread_local HeldExtent* tHeld = nullptr;

const NxLockSpec& ExtentLock() {
  static const NxLockSpec spec(NxLK_WRITEvWRITE, NxFLAT);
  return spec;
}

HeldExtent* HeldFor(NxBase* base) {
  for (HeldExtent* h = tHeld; h != nullptr; h = h->outer) {
    if (h->base == base) return h;
  }
  return nullptr;
}

// Locks the user extent of the base for a hook: the new hold (handed to
// the post-hook as its context), or null with rc 0 when an outer hook of
// this thread holds it already.
HeldExtent* HoldExtent(NxBase* base, int& rc) {
  rc = 0;
  if (HeldFor(base) != nullptr) return nullptr;
  auto hold = std::make_unique<HeldExtent>();
  hold->base = base;
  hold->extent = new (std::nothrow) NxUserAllSet(base);
  if (hold->extent == nullptr) {
    rc = ERR_NX_MEMORY;
    return nullptr;
  }
  rc = hold->extent->Lock(&ExtentLock(), NxNIL_WATCHSPEC);
  if (rc < 0) {
    delete hold->extent;
    return nullptr;
  }
  hold->outer = tHeld;
  tHeld = hold.get();
  return hold.release();
}

void ReleaseExtent(HeldExtent* hold) {
  if (hold == nullptr) return;
  // The hooks nest, so the hold released is the innermost one.
  if (tHeld == hold) tHeld = hold->outer;
  (void)hold->extent->Unlock(&ExtentLock(), NxNIL_WATCHSPEC);  // freed with the extent
  delete hold->extent;
  delete hold;
}

NxUserAllSet* ExtentOf(NxBase* base) {
  HeldExtent* h = HeldFor(base);
  return h != nullptr ? h->extent : nullptr;
}

// The references of the users the query finds in the extent; the
// warning that read rights are missing as ERR_NX_NO_PERMISSION.
int FindUsers(NxUserAllSet* extent, NxUserQuery& query, std::vector<NxRef>& refs) {
  if (extent == nullptr) return ERR_NX_NOT_ASSIGNED;
  const int rc = NxQueryUsers(*extent, query, refs);
  if (rc == WRN_NX_NO_PERMISSION) return ERR_NX_NO_PERMISSION;
  return rc < 0 ? rc : 0;
}

int AuthorizationCheck(NxUser* user) {
  if (user->GetBase() == nullptr || user->GetObjId().IsNull()) return ERR_NX_NOT_ASSIGNED;
  NxTransactionResource* resource = user->GetTransactionResource();
  const bool enabled = resource != nullptr && resource->IsAuthorizationEnabled() != 0;
  if (!enabled && user->userId != NxUSERID_ADMINISTRATOR &&
      user->userId != NxUSERID_ADMINISTRATOR_GROUP) {
    return ERR_NX_AUTHORIZATION_NOT_ENABLED;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stores

int NxUser::CheckStore(NxUserAllSet*& extent, bool& assigned) {
  assigned = false;
  NxBase* base = GetBase();
  const NxObjId own = GetObjId();
  std::vector<NxRef> refs;
  int rc = 0;
  if (userId == NxUSERID_AUTOMATIC) {
    // The next id is one above the largest, in signed order.
    NxUserQuery byId(base);
    rc = byId.SortByuserId();
    if (rc >= 0) rc = FindUsers(extent, byId, refs);
    if (rc < 0) return rc;
    while (!refs.empty() && refs.back().oid == own) refs.pop_back();
    if (refs.empty()) return ERR_NX_RANGE;
    NxUser* highest = nullptr;
    rc = NxLoadUser(base, refs.back(), highest);
    if (rc < 0) return rc;
    userId = static_cast<short>(highest->userId + 1);
    (void)highest->Forget();
    assigned = true;
    refs.clear();
  }
  // Past the largest id the count wraps onto an id in use, which the
  // query below refuses like any other.
  NxUserQuery same(base);
  rc = same.SetloginName(loginName, NxCMP_EQ | NxCMP_IGNOREWILDCARDS);
  if (rc >= 0) rc = same.SetBoolOp(NxOR);
  if (rc >= 0) rc = same.SetuserId(userId);
  if (rc >= 0) rc = FindUsers(extent, same, refs);
  if (rc < 0) return rc;
  for (const NxRef& ref : refs) {
    if (!(ref.oid == own)) return ERR_NX_USERNAME_NOT_UNIQUE;
  }
  return 0;
}

int NxUser::PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void** user) {
  *user = nullptr;
  int rc = AuthorizationCheck(this);
  if (rc < 0) return rc;
  HeldExtent* hold = HoldExtent(GetBase(), rc);
  if (rc < 0) return rc;
  NxUserAllSet* extent = ExtentOf(GetBase());
  bool assigned = false;
  rc = CheckStore(extent, assigned);
  if (rc < 0) {
    if (assigned) userId = NxUSERID_AUTOMATIC;
    ReleaseExtent(hold);
    return rc;
  }
  *user = hold;
  return 0;
}

void NxUser::PostStore(int, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void* user) {
  ReleaseExtent(static_cast<HeldExtent*>(user));
}

int NxIndividual::PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void** user) {
  *user = nullptr;
  if (GetBase() == nullptr || GetObjId().IsNull()) return ERR_NX_NOT_ASSIGNED;
  if (passwordError_ < 0) return passwordError_;
  const char* verifier = password.StrGet();
  if (verifier == nullptr || *verifier == '\0') return ERR_NX_PASSWORD_EMPTY;
  int rc = AuthorizationCheck(this);
  if (rc < 0) return rc;
  const int stored = IsStored();
  if (stored < 0) return stored;
  HeldExtent* hold = HoldExtent(GetBase(), rc);
  if (rc < 0) return rc;
  NxUserAllSet* extent = ExtentOf(GetBase());
  bool assigned = false;
  // The checks come first: a refused individual joins no group.
  rc = CheckStore(extent, assigned);
  NxGroup* joined = nullptr;
  if (rc >= 0 && stored == 0 && memberOf.GetNum() == 0) {
    NxGroup* group = nullptr;
    NxGroupQuery byId(GetBase());
    std::vector<NxRef> refs;
    rc = byId.SetuserId(NxUSERID_DEFAULT_GROUP);
    if (rc >= 0) rc = FindUsers(extent, byId, refs);
    if (rc >= 0 && !refs.empty()) {
      NxUser* found = nullptr;
      rc = NxLoadUser(GetBase(), refs.front(), found);
      if (rc >= 0) group = dynamic_cast<NxGroup*>(found);
      if (rc >= 0 && group == nullptr) (void)found->Forget();
    }
    if (rc >= 0 && group == nullptr) rc = ERR_NX_RANGE;
    if (rc >= 0) rc = AddToGroup(group);
    if (rc >= 0) {
      rc = group->Store(NxFLAT);
      if (rc < 0) (void)RemoveFromGroup(group);  // the store's error is the answer
    }
    if (rc >= 0) {
      joined = group;
    } else if (group != nullptr) {
      (void)group->Forget();
    }
  }
  if (rc < 0) {
    if (assigned) userId = NxUSERID_AUTOMATIC;
    ReleaseExtent(hold);
    return rc;
  }
  if (hold == nullptr && joined != nullptr) {
    // An outer hook holds the extent: the join stays whatever happens.
    (void)joined->Forget();
    joined = nullptr;
  }
  if (hold != nullptr) {
    hold->joined = joined;
    hold->assignedId = assigned;
  }
  *user = hold;
  return 0;
}

void NxIndividual::PostStore(int result, NxDepthMode, const NxLockSpec*, const NxWatchSpec*,
                             void* user) {
  auto* hold = static_cast<HeldExtent*>(user);
  if (hold == nullptr) return;
  if (NxGroup* group = hold->joined) {
    // A store that failed after the individual joined the default group
    // leaves no member behind in it.
    if (result < 0 && RemoveFromGroup(group) >= 0) (void)group->Store(NxFLAT);
    (void)group->Forget();
  }
  if (result < 0 && hold->assignedId) userId = NxUSERID_AUTOMATIC;
  ReleaseExtent(hold);
}

// ---------------------------------------------------------------------------
// Deletes

int NxUser::PreDelete(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void** user) {
  *user = nullptr;
  int rc = 0;
  for (int pos = 0;; ++pos) {
    NxGroup* group = nullptr;
    rc = memberOf.Get(group, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (group == nullptr) continue;
    rc = group->DeleteMember(this);
    if (rc == 0) rc = group->Store(NxFLAT);
    (void)memberOf.Unget(group);
    if (rc < 0) return rc;
  }
}

int NxGroup::PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                       void** user) {
  *user = nullptr;
  if (GetBase() == nullptr || GetObjId().IsNull()) return ERR_NX_NOT_ASSIGNED;
  int rc = 0;
  HeldExtent* hold = HoldExtent(GetBase(), rc);
  if (rc < 0) return rc;
  void* unused = nullptr;
  rc = NxUser::PreDelete(depth, lock, watch, &unused);
  if (rc < 0) {
    ReleaseExtent(hold);
    return rc;
  }
  *user = hold;
  return 0;
}

void NxGroup::PostDelete(int, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void* user) {
  ReleaseExtent(static_cast<HeldExtent*>(user));
}

namespace {

// Deletes every user of the extent but `keep`: the references are taken
// first, so that the walk does not depend on how the extent shrinks.
int DeleteOtherUsers(NxUserAllSet* extent, NxUser* keep) {
  std::vector<NxRef> found;
  NxUserQuery all(keep->GetBase());
  int rc = FindUsers(extent, all, found);
  if (rc < 0) return rc;
  std::vector<NxRef> refs;
  for (const NxRef& ref : found) {
    if (!(ref.oid == keep->GetObjId())) refs.push_back(ref);
  }
  for (const NxRef& ref : refs) {
    NxOnDemand reference(ref, keep->GetBase());
    NxObject* object = nullptr;
    rc = reference.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc < 0) return rc;
    rc = object->Delete(NxSHALLOW);
    (void)reference.Unget(object);
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

int NxIndividual::PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                            void** user) {
  *user = nullptr;
  if (GetBase() == nullptr || GetObjId().IsNull()) return ERR_NX_NOT_ASSIGNED;
  int rc = 0;
  HeldExtent* hold = HoldExtent(GetBase(), rc);
  if (rc < 0) return rc;
  NxUserAllSet* extent = ExtentOf(GetBase());
  int others = 0;
  {
    NxIndividualQuery individuals(GetBase());
    std::vector<NxRef> refs;
    rc = FindUsers(extent, individuals, refs);
    for (const NxRef& ref : refs) {
      if (!(ref.oid == GetObjId())) ++others;
    }
  }
  if (rc >= 0 && others == 0 && hold != nullptr) {
    // The last individual: every group goes with it, all or nothing, in
    // one base-level transaction that the post-hook commits, or aborts
    // when the delete fails. The groups go here, where a failure still
    // refuses the delete.
    rc = GetBase()->_BeginTransaction();
    if (rc >= 0) hold->lastIndividual = true;
  }
  void* unused = nullptr;
  if (rc >= 0) rc = NxUser::PreDelete(depth, lock, watch, &unused);
  if (rc >= 0 && hold != nullptr && hold->lastIndividual) rc = DeleteOtherUsers(extent, this);
  if (rc < 0 && hold != nullptr && hold->lastIndividual) {
    (void)GetBase()->_AbortTransaction();  // the delete's error is the answer
  }
  if (rc < 0) {
    ReleaseExtent(hold);
    return rc;
  }
  *user = hold;
  return 0;
}

void NxIndividual::PostDelete(int result, NxDepthMode, const NxLockSpec*, const NxWatchSpec*,
                              void* user) {
  auto* hold = static_cast<HeldExtent*>(user);
  if (hold == nullptr) return;
  if (hold->lastIndividual) {
    if (result < 0) {
      (void)GetBase()->_AbortTransaction();  // the delete reports its own error
    } else {
      (void)GetBase()->_CommitTransaction();  // a post-hook's result is not reported
    }
  }
  ReleaseExtent(hold);
}
