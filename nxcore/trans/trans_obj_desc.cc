// Transaction-level copies of an object descriptor: how a nested level
// gains an access, commits into the level below, publishes to level 0 or
// is aborted.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxobjdesc.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxmemory.h"

// Keeps copies of an object's descriptor above the committed level-0 one, the root, so that a
// transaction level can change the object without touching the root. In a chain prev leads down
// and nextLevel up; copies directly over the root are also joined through sibling, one chain
// beside another. UpLevel adds a copy once TestAccess has obtained the access from the levels
// below. DownLevel works under the root's critical section and lowers, merges, publishes or drops
// the copy. It may delete the copy it is called on, so a caller must go on with the returned
// descriptor.
void NxAddObjectErrorDetail(NxErrorDetails* details, int code, const NxRef& object);

namespace {

// A null resource counts as one without the property, so the seal checks are skipped for it.
bool NoLostUpdates(const NxTransactionResource* r) {
  return r != nullptr && (r->GetModelFlags() & NX_TXN_PROPS_NO_LOST_UPDATES) != 0;
}

// Transactions that place no transaction-internal locks.
bool WithoutTransactLocks(const NxTransactionResource* r) {
  return r != nullptr &&
         (r->GetModelFlags() & (NX_TXN_PROPS_NO_LOST_UPDATES | NX_TXN_PROPS_SUPRESS_TXN_LOCKS)) != 0;
}

// Placing and releasing both build their descriptor here, so that owner, client, depth and origin
// agree and the unlock names the lock that was placed.
NxLockDesc TransactLock(NxTransactionResource* r, NxLockMode mode, NxObjectDesc* root) {
  NxLockDesc lock;
  lock.mode = mode;
  lock.depth = NxFLAT;
  lock.owner = r != nullptr ? r->GetOwner() : nullptr;
  lock.client = r != nullptr ? r->GetCurrentClientNumber() : NxLK_NO_CLIENT;
  lock.persistent = 0;
  lock.origin = root;
  return lock;
}

}  // namespace

// Sets prev but leaves the level below unaware of the copy, so a copy whose access is refused can
// simply be deleted. recordedSeal keeps the seal seen at copy time, for the comparison with the
// root's seal when the transaction ends.
NxTransObjDesc::NxTransObjDesc(NxObjDesc* below, NxObjectDesc* levelRoot, u16 copyLevel,
                               NxTransactionResource* owner)
    : level(copyLevel), prev(below), resource(owner), root(levelRoot), recordedSeal(below->seal) {
  ref = below->ref;
  storageValue = below->storageValue;
  seal = below->seal;
  stamp = below->stamp;
  // The accesses of the level below belong to that level; on the level-0
  // descriptor those bits mean nothing and must not grant a new level
  // anything.
  const u16 inherited = below->Level() == 0 ? static_cast<u16>(below->flags & ~NxOD_LEVEL_ACCESS)
                                            : below->flags;
  flags = static_cast<u16>(inherited | NxOD_TRANS_COPY);
  // A copy made over a deleted object starts without key image and sub-objects.
  if ((below->flags & NxOD_DELETED) == 0) {
    keyRegs = below->keyRegs;
    subObjects = below->subObjects;
  }
}

NxTransObjDesc::~NxTransObjDesc() = default;

// For level 0 the position over the root decides, not the level number: a prepared copy already
// has level 0 while still linked, and level > 0 would miss it.
unsigned short NxTransObjDesc::HaveToAbort(u16 lvl) const {
  if (lvl == 0) return prev != nullptr && prev->Level() == 0 && prev->cast2NxObjectDesc() != nullptr;
  return level > lvl;
}

// Returns 0 when the access is granted. A held delete covers every access and a held write covers
// read; otherwise the request goes down the chain first, so the copy directly over the root is the
// one that places the lock.
int NxTransObjDesc::TestAccess(NxTransactionResource* res, u16 access) {
  const u16 have = flags & NxOD_LEVEL_ACCESS;
  if (access == 0 || (have & NxACC_DELETE) != 0) return 0;
  u16 missing = static_cast<u16>(access & ~have & NxACCESS_MASK);
  if ((have & NxACC_WRITE) != 0) missing = static_cast<u16>(missing & ~NxACC_READ);
  if (missing == 0) return 0;
  const int rc = prev->TestAccess(res, access);
  const bool prevIsCopy = prev->cast2NxTransObjDesc() != nullptr;
  // Read after the call below, so it includes what that level has just gained. A write first asked
  // for at level 2 is locked and recorded by the level-1 copy, and level 2 then only records the
  // bit.
  const u16 prevHave = prevIsCopy ? static_cast<u16>(prev->flags & NxOD_LEVEL_ACCESS) : 0;
  const u16 modifying = access & NxOD_LEVEL_ACCESS;
  if ((rc == 0 && prevIsCopy && (modifying & ~prevHave) == 0 && modifying != 0) ||
      (prevHave & NxACC_DELETE) != 0) {
    flags = static_cast<u16>(flags | modifying);
    return rc;
  }
  // An access without level bits needs neither a lock nor a record here; the answer from below is
  // final.
  if (rc != 0 || modifying == 0) return rc;
  if (!WithoutTransactLocks(res)) {
    // The first write or delete of the resource: a transaction-internal
    // lock at level 0 keeps other transactions off the object.
    NxLockDesc lock = TransactLock(res, (access & NxACC_DELETE) != 0 ? NxLK_TRANSACT_DELETE
                                                                     : NxLK_TRANSACT_WRITE,
                                   root);
    NxLockDesc* lp = &lock;
    NxWatchDesc* wp = nullptr;
    const int placed = root->_Lock_Watch(res, lp, wp, nullptr);
    // The access bit is set only after the lock is placed; a refused lock leaves the copy's flags
    // unchanged.
    if (placed < 0) return placed;
  }
  flags = static_cast<u16>(flags | modifying);
  return 0;
}

// Returns an unlinked copy that the caller must link, or null with the reason in result. On
// success result is left untouched, so the caller sets it beforehand.
NxTransObjDesc* NxTransObjDesc::MakeTested(NxObjDesc* below, NxObjectDesc* levelRoot, u16 lvl,
                                           NxTransactionResource* res, u16 access, int& result) {
  NxTransObjDesc* copy = new (std::nothrow) NxTransObjDesc(below, levelRoot, lvl, res);
  if (copy == nullptr) {
    NxCallMemoryHandler(sizeof(NxTransObjDesc));
    result = ERR_NX_MEMORY;
    return nullptr;
  }
  const int rc = copy->TestAccess(res, access);
  if (rc != 0) {
    delete copy;  // not linked yet
    result = rc;
    return nullptr;
  }
  return copy;
}

// Inserts the new copy between this one and any copy already above it, and corrects the pointers
// in both directions. For its own level it returns itself without testing the access. On failure
// the chain is unchanged.
NxObjDesc* NxTransObjDesc::UpLevel(NxTransactionResource* res, u16 lvl, u16 access, int& result,
                                   NxClientInfo*) {
  result = 0;
  if (lvl == level) return this;
  NxTransObjDesc* copy = MakeTested(this, root, lvl, res, access, result);
  if (copy == nullptr) return nullptr;
  copy->nextLevel = nextLevel;
  if (nextLevel != nullptr) {
    NxTransObjDesc* above = nextLevel->cast2NxTransObjDesc();
    if (above != nullptr) above->prev = copy;
  }
  nextLevel = copy;
  return copy;
}

// Finds the pointer that leads to this copy, so that a replacement can be written through it: the
// nextLevel of the copy below, the root's nextLevel, or the sibling of another copy over the root.
// Null means that no list holds it.
NxObjDesc** NxTransObjDesc::LinkFromBelow() {
  if (prev != root) return &prev->nextLevel;
  if (root->nextLevel == this) return &root->nextLevel;
  for (NxTransObjDesc* s = static_cast<NxTransObjDesc*>(root->nextLevel); s != nullptr;
       s = s->sibling) {
    if (s->sibling == this) return reinterpret_cast<NxObjDesc**>(&s->sibling);
  }
  return nullptr;
}

// Unlinks and deletes this copy and returns the descriptor below. With A and C as siblings over
// the root and B above A, dropping A gives B the root as prev and C as sibling, and the root now
// leads to B.
NxObjDesc* NxTransObjDesc::Drop() {
  NxObjDesc* below = prev;
  NxTransObjDesc* above = nextLevel != nullptr ? nextLevel->cast2NxTransObjDesc() : nullptr;
  const bool inSiblingList = prev == root;
  const bool firstOfRoot = inSiblingList && root->nextLevel == this;
  NxTransObjDesc* previousSibling = nullptr;
  if (inSiblingList && !firstOfRoot) {
    for (NxTransObjDesc* s = static_cast<NxTransObjDesc*>(root->nextLevel); s != nullptr;
         s = s->sibling) {
      if (s->sibling == this) {
        previousSibling = s;
        break;
      }
    }
  }
  if (above != nullptr) {
    above->prev = below;
    // Over level 0 the copy above takes this copy's place among the
    // resources' level-1 copies, so that no other resource's copy is lost.
    if (inSiblingList) above->sibling = sibling;
  }
  // Without a copy above, the next sibling closes the gap; in the middle of a chain there is no
  // sibling to move up.
  NxTransObjDesc* replacement = above != nullptr ? above : (inSiblingList ? sibling : nullptr);
  if (firstOfRoot) {
    root->nextLevel = replacement;
  } else if (previousSibling != nullptr) {
    previousSibling->sibling = replacement;
  } else if (!inSiblingList) {
    below->nextLevel = nextLevel;
  }
  nextLevel = nullptr;
  sibling = nullptr;
  delete this;
  return below;
}

// Merges a commit into the copy one step below by replacing that copy: this one takes over its
// prev, level, sibling and access bits, and the old one is deleted. The old deleted mark is left
// behind, so this copy's own state decides whether the object is deleted.
void NxTransObjDesc::TakePrevPlace() {
  NxTransObjDesc* old = prev->cast2NxTransObjDesc();
  NxObjDesc** link = old->LinkFromBelow();
  prev = old->prev;
  flags = static_cast<u16>(flags | (old->flags & ~NxOD_DELETED));
  level = old->level;
  if (old->prev == root) sibling = old->sibling;
  if (link != nullptr) *link = this;
  old->nextLevel = nullptr;
  old->sibling = nullptr;
  delete old;
}

// Checks a transaction that loses no updates against the root, then, unless the action only lowers
// or prepares, gives up the level's accesses. The release runs even when the check failed.
int NxTransObjDesc::CheckAndReleaseLevel0(NxTransactionResource* res, int action,
                                          NxErrorDetails* details) {
  int error = 0;
  const u16 levelAccess = flags & NxOD_LEVEL_ACCESS;
  const NxTransaction* t = res != nullptr ? res->GetOwner() : nullptr;
  // The comparison relies on the numeric order of the action codes, so a new code must be placed
  // with care.
  if (action <= NxOD_COMMIT && NoLostUpdates(res)) {
    NxClientInfo* client = root->FindClientInfo(t);
    if (recordedSeal != 0) {
      // A seal recorded as 5 while the root now has 6 means the object changed after the copy was
      // made.
      if (recordedSeal != root->seal) {
        error = ERR_NX_OBJECT_MODIFIED;
      } else if (client != nullptr && client->regCount == 0) {
        client->Register(1, recordedSeal);
      }
    } else if (root->CheckSeal(client, levelAccess) != 0) {
      error = ERR_NX_OBJECT_MODIFIED;
    }
    if (error == 0) {
      const int rc = root->TestAccess(res, levelAccess);
      // An object already deleted at level 0 is no error at this point.
      if (rc != 0 && rc != ERR_NX_ALREADY_DELETED) error = rc;
    }
    if (error != 0 && (res == nullptr || !res->IsCurrentSurr(ref))) {
      NxAddObjectErrorDetail(details, error, ref);
    }
  }
  if (action != NxOD_LOWER && action != NxOD_PREPARE) {
    if (WithoutTransactLocks(res)) {
      flags = static_cast<u16>(flags & ~NxOD_LEVEL_ACCESS);
    } else {
      if ((flags & NxACC_WRITE) != 0) {
        NxLockDesc lock = TransactLock(res, NxLK_TRANSACT_WRITE, root);
        // The bit goes only when the unlock succeeded, so the flags still show an access whose
        // lock remains.
        if (root->_Unlock(res, &lock, nullptr, 1) >= 0) flags = static_cast<u16>(flags & ~NxACC_WRITE);
      }
      if ((flags & NxACC_DELETE) != 0) {
        NxLockDesc lock = TransactLock(res, NxLK_TRANSACT_DELETE, root);
        if (root->_Unlock(res, &lock, nullptr, 1) >= 0) {
          flags = static_cast<u16>(flags & ~NxACC_DELETE);
        }
      }
      if ((root->maxLock.mode & NxLK_TRANSACT_MODE) != 0 &&
          (root->maxLock.mode == NxLK_TRANSACT_WRITE || root->maxLock.mode == NxLK_TRANSACT_DELETE) &&
          root->maxLock.owner.IsOwnedBy(t)) {
        NxLockDesc lock = TransactLock(res, root->maxLock.mode, root);
        (void)root->_Unlock(res, &lock, nullptr, 1);  // absent: nothing left to take
      }
    }
  }
  return error;
}

NxObjDesc* NxTransObjDesc::DownLevel(NxTransactionResource* res, u16 lvl, int action,
                                     int& result, NxErrorDetails* details) {
  result = 0;
  // Kept in a local because the call below may delete this copy, and the section must still be
  // left afterwards.
  NxObjectDesc* levelRoot = root;
  const int entered = levelRoot->BeginCritical(nullptr, -1, 0);
  if (entered < 0) {
    result = entered;
    return this;
  }
  NxObjDesc* out = NxTransObjDesc::DownLevelHeld(res, lvl, action, result, details);
  // Only an entry that returned 0 is matched by an exit; a positive answer leaves the section to
  // whoever holds it.
  if (entered == 0) (void)levelRoot->ExitCritical(nullptr, 0);  // entered here
  return out;
}

// Expects the root's critical section to be held. The numbered steps depend on their order: the
// checks and the release need the copy still linked, and dropping it comes last.
NxObjDesc* NxTransObjDesc::DownLevelHeld(NxTransactionResource* res, u16 lvl, int action,
                                         int& result, NxErrorDetails* details) {
  result = 0;
  NxObjectDesc* levelRoot = root;
  auto done = [&](NxObjDesc* out) {
    if (out != nullptr && (out->flags == NxOD_DESTROYED || out->flags == NxOD_FREED_MEMORY)) {
      result = ERR_NX_INTERNAL_ERROR;
    }
    return out;
  };
  // 1.
  if (level == lvl && action != NxOD_PUBLISH && action != NxOD_ABORT) {
    // The verification lowers a level-1 copy to level 0 without commit
    // work; the commit's first pass still prepares it, so that the record
    // write replays the level's index and sub-object changes against the
    // committed key image and queue instead of the level's own.
    if (action == NxOD_PREPARE && lvl == 0 && prev == levelRoot) PrepareCommit2Level0(levelRoot);
    return done(this);
  }
  int error = 0;
  // 2. A lowering without commit work, and a commit's prepare, check the
  // seal and access only of a transaction that loses no updates, and
  // release nothing: for any other there is nothing to do.
  const bool checksOnly = action == NxOD_LOWER || action == NxOD_PREPARE;
  if (prev == levelRoot && (action == NxOD_ABORT || lvl == 0) &&
      (!checksOnly || NoLostUpdates(res))) {
    error = CheckAndReleaseLevel0(res, action, details);
  }
  // 3.
  if (action == NxOD_COMMIT && prev != levelRoot && prev->Level() == lvl &&
      prev->cast2NxTransObjDesc() != nullptr) {
    TakePrevPlace();
  }
  // 4.
  if (error != 0) {
    // A failed check leaves the copy linked and its contents unpublished, so it can still be
    // aborted.
    result = error;
    return done(this);
  }
  // 5.
  if (action == NxOD_ABORT) return done(Drop());
  // 6.
  if (lvl == 0 && prev == levelRoot) {
    if (action == NxOD_PREPARE) {
      // The copy counts as level 0 from here but stays linked over the root; a later publish or
      // abort still passes the first step and drops it.
      level = 0;
      PrepareCommit2Level0(levelRoot);
      return done(this);
    }
    if (action == NxOD_PUBLISH) {
      Publish2Level0(levelRoot);
      return done(Drop());
    }
    if (action == NxOD_COMMIT) {
      // Unlike publishing, this leaves the root's key image, sub-objects and flags as they are.
      levelRoot->storageValue = storageValue;
      levelRoot->stamp = stamp;
      levelRoot->ref = ref;
      return done(Drop());
    }
  }
  // With no copy at the target level, lowering is only a new number: a level-2 copy directly over
  // the root that commits to level 1 becomes the level-1 copy.
  level = lvl;
  return done(this);
}

// Replaces the root's contents with the copy's. The root is emptied first, so a deleted object
// ends with no keys or sub-objects there. It must run before Drop, which deletes the source.
void NxTransObjDesc::Publish2Level0(NxObjectDesc* levelRoot) {
  levelRoot->subObjects.Clear();
  levelRoot->keyRegs.Clear();
  if ((flags & NxOD_DELETED) == 0) {
    levelRoot->subObjects.Take(subObjects);
    levelRoot->keyRegs.Take(keyRegs);
  }
  levelRoot->storageValue = storageValue;
  // The level's access bits stay with the level: on level 0 they would
  // grant the next transaction's copies accesses without their lock.
  levelRoot->flags = static_cast<u16>(flags & ~(NxOD_TRANS_COPY | NxOD_LEVEL_ACCESS));
  levelRoot->stamp = stamp;
  levelRoot->ref = ref;
  const NxTransactionResource* res = resource.GetTransactionResource();
  levelRoot->BreakSeal(levelRoot->FindClientInfo(res != nullptr ? res->GetOwner() : nullptr));
}

void NxTransObjDesc::PrepareCommit2Level0(NxObjectDesc* levelRoot) {
  subObjects.Clear();
  // The level's own keys are set aside before keyRegs is overwritten with the committed image; in
  // the other order they would be lost.
  preparedKeys.Take(keyRegs);
  if ((levelRoot->flags & NxOD_DELETED) == 0) {
    subObjects = levelRoot->subObjects;
    keyRegs = levelRoot->keyRegs;
  }
  storageValue = levelRoot->storageValue;
  // The low three bits stay the copy's own and the rest come from the root: root flags 0x0010 and
  // copy flags 0x0002 give 0x0012 plus NxOD_TRANS_COPY.
  flags = static_cast<u16>(((levelRoot->flags | NxOD_TRANS_COPY) & ~0x0007u) | (flags & 0x0007u));
}
