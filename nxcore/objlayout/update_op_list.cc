// The update cache of a shadow resource as far as it is built: the queue
// of operations and the answers for an empty queue.
#include "nxcore/inc/nxupdateoplist.h"

#include "inc/nxerror.h"

NxUpdateOp::~NxUpdateOp() = default;

NxUpdateOpList::NxUpdateOpList(u32 growth)
    : NxLList(static_cast<u16>(sizeof(NxUpdateOp*)), growth, nullptr) {}

NxUpdateOpList::~NxUpdateOpList() = default;

int NxUpdateOpList::Verify(NxTransactionResource*, int level, NxErrorDetails*) {
  if (level > 0 || GetCount() == 0) return 0;
  return ERR_NX_NOT_IMPL;
}

int NxUpdateOpList::Commit(NxTransactionResource*, int, NxErrorDetails*, NxDownLevelAction) {
  return GetCount() == 0 ? 0 : ERR_NX_NOT_IMPL;
}

int NxUpdateOpList::Abort(NxTransactionResource*, int) {
  return GetCount() == 0 ? 0 : ERR_NX_NOT_IMPL;
}

int NxUpdateOpList::Append(NxUpdateOp* op) { return Insert(GetCount(), &op); }

int NxUpdateOpList::Clear() { return NxLList::Clear(); }

NxUpdateOp* NxUpdateOpList::GetOp(u32 index) const {
  void* slot = const_cast<NxUpdateOpList*>(this)->Element(index);
  return slot != nullptr ? *static_cast<NxUpdateOp**>(slot) : nullptr;
}
