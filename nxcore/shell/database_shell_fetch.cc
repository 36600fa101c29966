// The in-process database shell's buffer reads of collections: each
// distinct reference read once into the buffer collection (with the read
// flags of the mode), duplicates given the first read's result, and
// everything undone under all-or-nothing after a failure; the pre-load
// under an access pattern; and the default binding step of the refresh
// operations.
#include <optional>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/shell/collection_elements.h"

using nx_shell::DropNone;
using nx_shell::RefOf;
using nx_shell::Skipped;
using nx_shell::WatchFor;

namespace {

// The read flags each mode passes to the administration's read.
u16 ReadFlagsOf(NxGetObjectBufferMode mode) {
  switch (mode) {
    case NxGOB_LOCK: return 0x08;
    case NxGOB_PRELOAD: return 0x04;
    case NxGOB_LOCK_PRELOAD: return 0x0C;
    case NxGOB_PLAIN: return 0x00;
    case NxGOB_PRELOAD_CHECK: return 0x44;
    case NxGOB_REFRESH: return 0x80;
  }
  return 0x00;
}

// A caller's specification as the call keeps it: a copy, or none.
template <class Spec>
const Spec* Keep(const Spec* given, std::optional<Spec>& copy) {
  if (given == nullptr) return nullptr;
  return &copy.emplace(*given);
}

}  // namespace

int NxDatabaseShell::GetOpPostBindingCall(_NxExecutableCollection*, int result,
                                          NxShellGetOperation* op) {
  return op != nullptr ? op->PostBindingCall(result, this) : ERR_NX_ILLEGAL_PARAMETER;
}

int NxLocalDatabaseShell::GetObjectBuffer(_NxIndexedExecutableCollection* collection,
                                          const NxLockSpec* lock, const NxWatchSpec* watch,
                                          NxErrorBehavior behaviour, NxPCBufCollection* buffers,
                                          NxGetObjectBufferMode mode) {
  if (collection == nullptr || buffers == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxLocalAdmin* local = Local();
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  NxTransactionResource* resource = collection->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  DropNone(lock, watch);
  std::optional<NxLockSpec> lockCopy;
  std::optional<NxWatchSpec> watchCopy;
  lock = Keep(lock, lockCopy);
  watch = Keep(watch, watchCopy);
  const u16 flags = ReadFlagsOf(mode);
  int rc = collection->ClearIndex();
  if (rc >= 0) rc = collection->SetExpectedSize(collection->GetNum());
  if (rc < 0) return rc;

  const u32 count = collection->GetNum();
  std::vector<bool> registered(count, false);  // what the undo gives back
  int result = 0;
  bool failed = false;
  u32 failing = count;
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    if (failed) {
      element->SetErrCode(ERR_NX_NOT_EXECUTED);
      continue;
    }
    NxRef ref;
    NxWatchSpec own;
    const NxWatchSpec* elementWatch = WatchFor(*this, watch, element, own);
    int* slot = nullptr;
    rc = RefOf(*element, ref);
    const int isNew = rc >= 0 ? collection->AddToIndex(ref, element, slot) : rc;
    if (isNew < 0) {
      rc = isNew;
    } else if (isNew == 1) {
      NxBucket* bucket = nullptr;
      rc = local->GetBuf(resource, nullptr, ref, lock, elementWatch, 1, 0, buffers, flags, bucket);
      *slot = rc;
      registered[i] = rc >= 0;
    } else {
      // Read once: the duplicate carries the first read's result and only
      // takes the lock and watch again. A repeated lock that answers
      // otherwise (the collection may come from a client) is its own code.
      rc = *slot;
      if (rc >= 0 && (lock != nullptr || elementWatch != nullptr)) {
        const int again = admin->LockWatch(ref, lock, elementWatch);
        registered[i] = again >= 0;
        if (again != 0 && again != rc) rc = again;
      }
    }
    if (mode == NxGOB_REFRESH) {
      // A fail-over refresh skips what was deleted meanwhile; a failure
      // still shows in the element.
      if (rc == ERR_NX_ALREADY_DELETED) {
        element->SetErrCode(WRN_NX_SKIP_THIS);
        continue;
      }
      if (rc < 0) element->SetErrCode(rc);
    } else {
      element->SetErrCode(rc);
    }
    if (rc != 0 && result == 0) result = WRN_NX_APPLY;
    if (rc < 0 && behaviour == NxALL_OR_NOTHING) {
      result = ERR_NX_APPLY;
      failed = true;
      failing = i;
    }
  }
  if (!failed) return result;

  // All or nothing: forget what was read (in mode 0 the collection's own
  // objects stay known to the transaction), then release the locks and
  // watches taken before the failing element.
  for (unsigned k = 0; k < buffers->GetCount(); ++k) {
    NxObjId id;
    if (buffers->GetSurrogate(static_cast<int>(k), id) != 0) continue;
    NxRef ref;
    ref.oid = id;
    int* slot = nullptr;
    if (mode == NxGOB_LOCK && collection->Find(ref, slot) != nullptr) continue;
    (void)local->ReallyForget(resource, ref, lock, watch, nullptr);
  }
  buffers->Clear(resource);
  for (u32 i = 0; i < failing; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || !registered[i]) continue;
    NxRef ref;
    if (RefOf(*element, ref) >= 0) {
      NxWatchSpec own;
      (void)admin->UnlockWatch(ref, lock, WatchFor(*this, watch, element, own), nullptr);
    }
    element->SetErrCode(ERR_NX_NOT_EXECUTED);
  }
  return result;
}

int NxLocalDatabaseShell::PreLoad(_NxIndexedExecutableCollection* collection,
                                  const NxLockSpec* lock, const NxWatchSpec* watch,
                                  NxErrorBehavior behaviour, NxPCBufCollection* buffers,
                                  const NxString* pattern, u16 force) {
  if (collection == nullptr || buffers == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (admin == nullptr) return ERR_NX_NOT_OPENED;
  NxTransactionResource* resource = collection->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  NxClassDict* dictionary = base != nullptr ? base->GetDictionary() : nullptr;
  const bool patterned = dictionary != nullptr && dictionary->GetAccessPatternDir() != nullptr &&
                         pattern != nullptr && pattern->IsEmpty() == 0;
  const u16 previous = resource->GetActiveAccessPatternId();
  if (patterned) {
    const int rc = admin->ActivateAccessPattern(resource, *pattern);
    if (rc < 0) {
      resource->SetActiveAccessPatternId(previous);
      return rc;
    }
  }
  const int rc = GetObjectBuffer(collection, lock, watch, behaviour, buffers,
                                 force != 0 ? NxGOB_LOCK_PRELOAD : NxGOB_PRELOAD);
  resource->SetActiveAccessPatternId(previous);
  return rc;
}
