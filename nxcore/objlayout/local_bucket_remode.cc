// The local bucket's re-moding of sub-objects after a store: an object's
// locks and watches with a depth reach the objects it references, so when
// a store changes its references they are extended to the added
// sub-objects and taken off the dropped ones. And the read path's restore
// of a persistent lock.
#include <memory>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxexcept.h"
#include "inc/nxmember.h"
#include "inc/nxobjdesc.h"
#include "inc/nxperprop.h"
#include "inc/nxproperties.h"
#include "inc/nxrecordheader.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxthread.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxupdateoplist.h"

namespace {

// Sub-object entries marked by their member as depending on the object.
constexpr u32 kDependFlag = NxDEPENDQUALIFIER;

bool Follows(NxDepthMode depth, u32 flags) {
  switch (depth) {
    case NxDEEP:
      return true;
    case NxSHALLOW:
      return (flags & kDependFlag) != 0;
    case NxNO_ONDEMAND:
      return (flags & kDependFlag) != 0 || (flags & NxSubObjQueue::kOnDemandFlag) == 0;
    default:
      return false;
  }
}

// The references of the queue that a lock or watch of the depth reaches.
std::vector<NxRef> Reached(const NxSubObjQueue& queue, NxDepthMode depth) {
  std::vector<NxRef> out;
  NxSubObjQueuePosition pos;
  if (queue.InitR(nullptr, &pos) != 0) return out;
  NxMember* member = nullptr;
  NxRef ref;
  u32 flags = 0;
  while (queue.GetNextEntry(pos, member, ref, flags) == 0) {
    if (Follows(depth, flags)) out.push_back(ref);
  }
  return out;
}

struct Entry {
  NxMember* member;
  NxRef ref;
  bool common;
};

std::vector<Entry> Entries(const NxSubObjQueue& queue) {
  std::vector<Entry> out;
  NxSubObjQueuePosition pos;
  if (queue.InitR(nullptr, &pos) != 0) return out;
  NxMember* member = nullptr;
  NxRef ref;
  while (queue.GetNext(pos, member, ref) == 0) out.push_back(Entry{member, ref, false});
  return out;
}

// Rewrites the queue with the entries not marked common.
int Keep(NxSubObjQueue& queue, const std::vector<Entry>& entries) {
  NxSubObjQueuePosition pos;
  int rc = queue.InitW(queue.GetClass(), &pos);
  for (const Entry& e : entries) {
    if (rc == 0 && !e.common) rc = queue.SetNextEntry(pos, e.member, e.ref);
  }
  return rc;
}

// Deletes from both queues every reference they share (each entry pairs
// with at most one of the other queue).
int RemoveCommon(NxSubObjQueue& added, NxSubObjQueue& dropped) {
  std::vector<Entry> a = Entries(added);
  std::vector<Entry> d = Entries(dropped);
  for (Entry& x : a) {
    for (Entry& y : d) {
      if (!y.common && y.ref == x.ref) {
        x.common = y.common = true;
        break;
      }
    }
  }
  const int rc = Keep(added, a);
  return rc != 0 ? rc : Keep(dropped, d);
}

bool HasDepth(const NxObjectDesc* root, bool locks) {
  for (int n = 0;; ++n) {
    if (locks) {
      NxLockListEntry* e = root->GetLock(n);
      if (e == nullptr) return false;
      if (e->depth != NxFLAT) return true;
    } else {
      NxWatchListEntry* e = root->GetWatch(n);
      if (e == nullptr) return false;
      if (e->depth != NxFLAT) return true;
    }
  }
}

NxObjMgr* ObjectsOf(NxObjDesc* desc, NxBase* base) {
  NxObjectDesc* root = desc != nullptr ? desc->GetRoot() : nullptr;
  if (root != nullptr && root->GetObjMgr() != nullptr) return root->GetObjMgr();
  return base != nullptr ? base->GetObjMgr() : nullptr;
}

// Takes the lock or watch off every sub-object of the queue it reaches;
// each is released whatever the others answer.
void ReleaseReached(NxTransactionResource* resource, NxObjDesc* desc, NxLockDesc* lock,
                    NxWatchDesc* watch, NxDepthMode depth, NxSubObjQueue& queue, NxBase* base) {
  NxObjMgr* objects = ObjectsOf(desc, base);
  if (objects == nullptr) return;
  for (NxRef sub : Reached(queue, depth)) {
    (void)objects->Unmode4Client(resource, sub, lock, watch, desc, 0);  // best effort
  }
}

}  // namespace

int NxLocalBucket::ReMode(NxTransactionResource* resource, NxObjDesc* desc, NxSubObjQueue& added,
                          NxSubObjQueue& dropped, NxStoreDeleteOp* op) {
  // 1.
  if (desc == nullptr || (desc->flags & NxOD_HAS_SUBOBJECTS) == 0) return 0;
  NxObjectDesc* root = desc->GetRoot();
  if (root == nullptr) return 0;
  const u32 addedSize = added.SizeGet();
  const u32 droppedSize = dropped.SizeGet();
  auto markChanged = [desc, addedSize, droppedSize](bool always) {
    if (always || addedSize != droppedSize) desc->flags = static_cast<u16>(desc->flags | NxOD_STATE_1000);
  };
  // 2.
  const bool depthLocks = HasDepth(root, true);
  const bool depthWatches = HasDepth(root, false);
  if ((!depthLocks && !depthWatches) || (added.IsEmpty() && dropped.IsEmpty())) {
    markChanged(false);
    return 0;
  }
  // 3.
  auto copy = std::unique_ptr<NxSubObjQueue>(new (std::nothrow) NxSubObjQueue(added));
  if (copy == nullptr) return ERR_NX_MEMORY;
  const int removed = RemoveCommon(*copy, dropped);
  if (removed != 0) return removed;
  // 4.
  if (copy->IsEmpty() && dropped.IsEmpty()) {
    markChanged(false);
    return 0;
  }
  markChanged(true);
  // 5.
  std::vector<NxLockListEntry*> locks;
  for (int n = 0; NxLockListEntry* e = root->GetLock(n); ++n) {
    if (e->depth != NxFLAT) locks.push_back(e);
  }
  if (!copy->IsEmpty()) {
    for (size_t i = 0; i < locks.size(); ++i) {
      const int rc = ExtendLocks(resource, desc, locks[i], *copy);
      if (rc != 0) {
        for (size_t k = i; k-- > 0;) (void)AbridgeLocks(resource, desc, locks[k], *copy);
        return rc;
      }
    }
  }
  // 6. With a store op the dropped sub-objects keep their locks until the
  // op's commit, so that an abort finds them locked.
  if (op == nullptr && !dropped.IsEmpty()) {
    for (NxLockListEntry* lock : locks) (void)AbridgeLocks(resource, desc, lock, dropped);
  }
  // 7.
  for (int n = 0; NxWatchListEntry* w = root->GetWatch(n); ++n) {
    if (w->depth == NxFLAT) continue;
    if (!copy->IsEmpty()) (void)ExtendWatches(resource, desc, w, *copy);
    if (!dropped.IsEmpty()) (void)AbridgeWatches(resource, desc, w, dropped);
  }
  // 8.
  if (op != nullptr) op->SetAddedSubObjects(copy.release());
  return 0;
}

int NxLocalBucket::ExtendLocks(NxTransactionResource* resource, NxObjDesc* desc,
                               NxLockListEntry* lock, NxSubObjQueue& queue) {
  if (lock == nullptr) return 0;
  NxLocalAdmin* admin = LocalAdmin();
  if (admin == nullptr) return ERR_NX_NO_DATABASE;
  const std::vector<NxRef> reached = Reached(queue, lock->depth);
  for (size_t i = 0; i < reached.size(); ++i) {
    NxRef sub = reached[i];
    NxBucket* bucket = nullptr;
    int rc = admin->Lock_Watch(resource, sub, lock, nullptr, nullptr, 0, desc, nullptr, bucket);
    if (rc == ERR_NX_ALREADY_DELETED) rc = 0;
    if (rc >= 0) continue;
    NxObjMgr* objects = ObjectsOf(desc, database_);
    for (size_t k = 0; k < i && objects != nullptr; ++k) {
      NxRef back = reached[k];
      (void)objects->Unmode4Client(resource, back, lock, nullptr, desc, 0);  // best effort
    }
    return rc;
  }
  return 0;
}

int NxLocalBucket::AbridgeLocks(NxTransactionResource* resource, NxObjDesc* desc,
                                NxLockListEntry* lock, NxSubObjQueue& queue) {
  if (lock != nullptr) ReleaseReached(resource, desc, lock, nullptr, lock->depth, queue, database_);
  return 0;
}

int NxLocalBucket::ExtendWatches(NxTransactionResource* resource, NxObjDesc* desc,
                                 NxWatchListEntry* watch, NxSubObjQueue& queue) {
  NxLocalAdmin* admin = LocalAdmin();
  if (watch == nullptr || admin == nullptr) return 0;
  for (NxRef sub : Reached(queue, watch->depth)) {
    NxBucket* bucket = nullptr;
    (void)admin->Lock_Watch(resource, sub, nullptr, watch, nullptr, 0, desc, nullptr, bucket);
  }
  return 0;
}

int NxLocalBucket::AbridgeWatches(NxTransactionResource* resource, NxObjDesc* desc,
                                  NxWatchListEntry* watch, NxSubObjQueue& queue) {
  if (watch != nullptr) ReleaseReached(resource, desc, nullptr, watch, watch->depth, queue, database_);
  return 0;
}

namespace {

// Whether a request's mode leaves out what the held mode denies to
// others, owners aside: a stored lock belongs to no transaction of this
// process.
bool ModesConflict(NxLockMode held, NxLockMode requested) {
  const u32 wanted = static_cast<u32>(requested) >> 10;
  const u32 allowed = static_cast<u32>(held) >> 4;
  return (wanted & allowed) == 0;
}

// Clears the persistent-lock and check-out bits in the buffer's header.
void ClearPropertyBits(NxPersClassBuffer* buffer) {
  NxRecordHeader header;
  buffer->ResetPosition();
  if (buffer->ReadHeader(header) != 0) {
    header.flags = static_cast<u16>(header.flags & ~(NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT));
    (void)buffer->WriteHeader(header);  // a buffer without a header has no bits
  }
  buffer->ResetPosition();
}

}  // namespace

int NxLocalBucket::RestorePersistentLock(NxTransactionResource* resource, NxRef& ref,
                                         NxPersClassBuffer* buffer, NxObjectDesc* desc,
                                         NxLockDesc* requested, u16& keep) {
  keep = 1;
  NxBufInfo* info = buffer != nullptr ? buffer->GetBufInfo() : nullptr;
  if (info == nullptr) return 0;
  NxRecordHeader header;
  if (info->ReadHeader(header) == 0) return 0;  // no header: no property
  const u16 props = desc != nullptr ? static_cast<u16>(desc->storageValue | header.flags)
                                    : header.flags;
  if (NxProperties(props).GetPersistentLock() == 0) return 0;
  NxLocalAdmin* admin = LocalAdmin();
  if (admin == nullptr || database_ == nullptr) return ERR_NX_NOT_OPENED;
  // Loading the lock objects notifies no one. The receiver is silenced
  // for this thread alone: its flags stay the application's, whatever
  // other threads restore at the same time.
  std::vector<NxPersistentProperty*> found;
  NxRef local = ref;
  local.D = 0;
  int rc = 0;
  {
    NxQuietActions quiet(database_->GetExcept());
    NxPersistentLockAllSet extent(database_);
    rc = NxQueryProperties(extent, local, false, found);
  }
  if (rc < 0 || found.size() > 1) {
    NxReleaseProperties(found);
    return rc < 0 ? rc : ERR_NX_RESTORE_PERSLOCK;
  }
  if (found.empty()) {
    // A bit without its lock: the record no longer claims one.
    if (desc != nullptr) {
      desc->storageValue =
          static_cast<u16>(desc->storageValue & ~(NxPROP_PERSISTENT_LOCK | NxPROP_CHECK_OUT));
    }
    ClearPropertyBits(buffer);
    return rc;
  }
  auto* stored = dynamic_cast<NxPersistentLock*>(found.front());
  if (stored == nullptr) {
    NxReleaseProperties(found);
    return ERR_NX_RESTORE_PERSLOCK;
  }
  NxLockDesc lock = NxLockDesc::Persistent(static_cast<NxLockMode>(stored->mode),
                                           static_cast<u16>(stored->userId), desc);
  NxReleaseProperties(found);
  if (requested != nullptr && requested->mode != NxLK_NONE &&
      (requested->persistent != 0 || ModesConflict(lock.mode, requested->mode))) {
    NxObjMgr* registry = admin->GetObjMgr();
    if (registry != nullptr && desc != nullptr) {
      // What the read granted goes; the read then reports the object locked.
      (void)registry->Unlock(desc, resource, NxTLS::GetThreadLocalStorage(), requested, nullptr, 1);
    }
    keep = 0;
  }
  NxBucket* self = this;
  return admin->Lock_Watch(resource, ref, &lock, nullptr, buffer, 1, nullptr, nullptr, self);
}
