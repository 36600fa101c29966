// NxObject: identity, link count, hooks and the in-memory operations. The
// steps that need the base's object manager answer ERR_NX_NOT_IMPL until
// the object manager is built; they change nothing.
#include <cstdio>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxodcons.h"
#include "inc/nxstring.h"

NxClassIdentifier NxObject::ClassIdentifier(0, 0, nullptr);
NxMetaTypeHandle _NxNoMetaTypeHandle;

namespace {

// The hook contract of the public operations: Pre hook, inner step, Post
// hook. WRN_NX_SKIP_THIS from the Pre hook skips the step and the Post hook
// (answering `skipped`); a negative Pre result is the result; otherwise the
// inner result wins when it is negative or the Pre hook answered 0.
template <class Pre, class Inner, class Post>
int RunHooked(Pre pre, Inner inner, Post post, int skipped = 0) {
  void* user = nullptr;
  const int r = pre(&user);
  if (r == WRN_NX_SKIP_THIS) return skipped;
  if (r < 0) return r;
  const int s = inner();
  int result = (s < 0 || r == 0) ? s : r;
  post(result, user);
  if (result == WRN_NX_SKIP_THIS) result = 0;
  return result;
}

}  // namespace

NxObject::NxObject() = default;

NxObject::NxObject(const NxObject& other)
    : NxCallbackBase(), metaTypeHandle(other.metaTypeHandle) {}

NxObject::NxObject(NxBase* /*base*/, const NxObjId* id, NxPtr2SurrTuple*& /*tuple*/) {
  // Binding to the base and registration with its object manager come with
  // the object manager; until then the object stays unbound.
  if (id != nullptr) oid = *id;
}

NxObject::~NxObject() {
  if (IsRegistered()) ForgetCallback(nullptr);
  binding = nullptr;
}

int NxObject::GetID(NxRef& ref) const {
  GetRef(ref);
  return 0;
}

unsigned short NxObject::IsRegistered() const {
  return (stateWord.load(std::memory_order_acquire) & NxOBJ_REGISTERED) != 0 ? 1 : 0;
}
void NxObject::SetRegistered() { stateWord.fetch_or(NxOBJ_REGISTERED, std::memory_order_acq_rel); }
void NxObject::UnsetRegistered() {
  stateWord.fetch_and(~NxOBJ_REGISTERED, std::memory_order_acq_rel);
}

const NxClassIdentifier& NxObject::GetClassIdentifier() const { return ClassIdentifier; }
NxObject* NxObject::cast2NxObject() { return this; }
d_Object* NxObject::Cast2d_Object() { return nullptr; }
void* NxObject::GetBaseAddress() { return this; }

void* NxObject::GetAddressPoint(const NxClassIdentifier& id) const {
  const u16 number = id.GetLocalClassId().classNumber;
  const bool userClass = number >= NxMINUSERCLASSID && number <= NxMAX_USER_CLASSID;
  if (!userClass || id.EqualWithoutVersion(GetClassIdentifier())) {
    return const_cast<NxObject*>(this);
  }
  return nullptr;
}

void* NxObject::GetRepAddress() { return nullptr; }
void* NxObject::GetStartAddress() { return this; }
int NxObject::Activate() { return 0; }
int NxObject::DeActivate() { return 0; }

int NxObject::GetInfo(NxString* text) const {
  if (text == nullptr) return 0;
  // The base's type manager prints ids once objects have one; the plain
  // form is the same text.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "(%u-%u#%u)", static_cast<unsigned>(oid.H),
                static_cast<unsigned>(oid.L), static_cast<unsigned>(oid.B));
  *text = buffer;
  return 0;
}

int NxObject::Assign(NxBase* base, NxTransaction* transaction) {
  return _Assign(base, transaction, nullptr);
}

int NxObject::_Assign(NxBase* base, NxTransaction* /*transaction*/, const NxObjId* id) {
  if (id != nullptr && !oid.IsNull()) return ERR_NX_ALREADY_ASSIGNED;
  const bool bound = GetTransactionResource() != nullptr;
  if (base == nullptr) return bound ? ERR_NX_ALREADY_ASSIGNED : ERR_NX_NOT_ASSIGNED;
  if (bound) return ERR_NX_ALREADY_ASSIGNED;
  // Registration with the base's object manager.
  return ERR_NX_NOT_IMPL;
}

int NxObject::AssignWithObjectId(const NxObjId& id, NxBase* base, NxTransaction* transaction) {
  return _Assign(base, transaction, &id);
}

int NxObject::UnAssign() {
  if (GetBase() == nullptr) return 0;
  return ERR_NX_NOT_IMPL;
}

int NxObject::MarkModified() {
  if (GetTransactionResource() == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  return ERR_NX_NOT_IMPL;
}

void NxObject::BeginCriticalSection(NxBase*) const {}
void NxObject::EndCriticalSection(NxBase*) const {}

int NxObject::Remember() {
  return RunHooked([this](void** user) { return PreRemember(user); },
                   [this] { return _Remember(); },
                   [this](int result, void* user) { PostRemember(result, user); },
                   static_cast<int>(GetLinkCount()));
}

int NxObject::_Remember() {
  u32 word = stateWord.load(std::memory_order_acquire);
  for (;;) {
    const u32 count = word & NxOBJ_MAX_LINKCOUNT;
    if (count >= NxOBJ_MAX_LINKCOUNT) return ERR_NX_LINKCOUNT_TOO_HIGH;
    if (stateWord.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
      return static_cast<int>(count + 1);
    }
  }
}

int NxObject::PreRemember(void**) { return 0; }
void NxObject::PostRemember(int, void*) {}

int NxObject::Forget(const NxLockSpec* lock, const NxWatchSpec* watch) {
  const int r = PreForget(lock, watch);
  if (r == WRN_NX_SKIP_THIS) return 0;
  if (r < 0) return r;
  const bool stored = GetBase() != nullptr && !oid.IsNull();
  const bool lockWatchInEffect = lock != NxNIL_LOCKSPEC || watch != NxNIL_WATCHSPEC;
  u32 word = stateWord.load(std::memory_order_acquire);
  for (;;) {
    const u32 count = word & NxOBJ_MAX_LINKCOUNT;
    if (count == 0) return -1;
    if (count == 1) break;
    if (stored && lockWatchInEffect) break;
    if (stateWord.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) {
      return static_cast<int>(count - 1);
    }
  }
  // The last link, or the release of a stored object's locks: with a base
  // this needs the object manager.
  if (GetBase() != nullptr) return ERR_NX_NOT_IMPL;
  word = stateWord.fetch_sub(1, std::memory_order_acq_rel);
  if ((word & NxOBJ_MAX_LINKCOUNT) != 1) {
    return static_cast<int>((word & NxOBJ_MAX_LINKCOUNT) - 1);
  }
  DeActivate();
  ForgetCallback(nullptr);
  delete this;
  return 0;
}

int NxObject::PreForget(const NxLockSpec*, const NxWatchSpec*) { return 0; }

int NxObject::Refresh(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreRefresh(lock, watch, user); },
                   [&] { return _Refresh(lock, watch); },
                   [&](int result, void* user) { PostRefresh(result, lock, watch, user); });
}
int NxObject::PreRefresh(const NxLockSpec*, const NxWatchSpec*, void**) { return 0; }
void NxObject::PostRefresh(int, const NxLockSpec*, const NxWatchSpec*, void*) {}
int NxObject::PreRefreshOnAbort(void**) { return 0; }
void NxObject::PostRefreshOnAbort(int, void*) {}

int NxObject::Store(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreStore(depth, lock, watch, user); },
                   [&] { return _Store(depth, lock, watch); },
                   [&](int result, void* user) { PostStore(result, depth, lock, watch, user); });
}
int NxObject::PreStore(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void**) { return 0; }
void NxObject::PostStore(int, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void*) {}

int NxObject::Delete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreDelete(depth, lock, watch, user); },
                   [&] { return _Delete(depth, lock, watch); },
                   [&](int result, void* user) { PostDelete(result, depth, lock, watch, user); });
}
int NxObject::PreDelete(NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void**) { return 0; }
void NxObject::PostDelete(int, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, void*) {}

int NxObject::PreLock(const NxLockSpec*, const NxWatchSpec*, void**) { return 0; }
void NxObject::PostLock(int, const NxLockSpec*, const NxWatchSpec*, void*) {}
int NxObject::PreUnlock(const NxLockSpec*, const NxWatchSpec*, void**) { return 0; }
void NxObject::PostUnlock(int, const NxLockSpec*, const NxWatchSpec*, void*) {}

int NxObject::Lock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreLock(lock, watch, user); },
                   [&] { return _LockWatch(lock, watch); },
                   [&](int result, void* user) { PostLock(result, lock, watch, user); });
}

int NxObject::Unlock(const NxLockSpec* lock, const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreUnlock(lock, watch, user); },
                   [&] { return _UnlockWatch(lock, watch); },
                   [&](int result, void* user) { PostUnlock(result, lock, watch, user); });
}

int NxObject::Watch(const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreWatch(watch, user); },
                   [&] { return _LockWatch(NxNIL_LOCKSPEC, watch); },
                   [&](int result, void* user) { PostWatch(result, watch, user); });
}
int NxObject::PreWatch(const NxWatchSpec*, void**) { return 0; }
void NxObject::PostWatch(int, const NxWatchSpec*, void*) {}

int NxObject::UnsetWatch(const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreUnsetWatch(watch, user); },
                   [&] { return _UnlockWatch(NxNIL_LOCKSPEC, watch); },
                   [&](int result, void* user) { PostUnsetWatch(result, watch, user); });
}
int NxObject::PreUnsetWatch(const NxWatchSpec*, void**) { return 0; }
void NxObject::PostUnsetWatch(int, const NxWatchSpec*, void*) {}

int NxObject::IndexMember(const NxString& member, const NxParameterSet* parameters) {
  return RunHooked(
      [&](void** user) { return PreIndexMember(member, parameters, user); },
      [&] { return _IndexMember(member, parameters); },
      [&](int result, void* user) { PostIndexMember(result, member, parameters, user); });
}
int NxObject::PreIndexMember(const NxString&, const NxParameterSet*, void**) { return 0; }
void NxObject::PostIndexMember(int, const NxString&, const NxParameterSet*, void*) {}

int NxObject::UnIndexMember(const NxString& member, const NxParameterSet* parameters) {
  return RunHooked(
      [&](void** user) { return PreUnIndexMember(member, parameters, user); },
      [&] { return _UnIndexMember(member, parameters); },
      [&](int result, void* user) { PostUnIndexMember(result, member, parameters, user); });
}
int NxObject::PreUnIndexMember(const NxString&, const NxParameterSet*, void**) { return 0; }
void NxObject::PostUnIndexMember(int, const NxString&, const NxParameterSet*, void*) {}

// The copy operations and the object state belong to the object manager.
int NxObject::Move(NxBase*, NxDepthMode) { return ERR_NX_NOT_IMPL; }
int NxObject::Copy(NxBase*, NxDepthMode, int) { return ERR_NX_NOT_IMPL; }
int NxObject::GetObjectInfo(NxObjectState&) const {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::CheckOut(NxWorkspace*, NxDepthMode, u16) { return ERR_NX_NOT_IMPL; }
int NxObject::CheckIn(NxDepthMode) { return ERR_NX_NOT_IMPL; }
int NxObject::UpdateSource(NxDepthMode, u16) { return ERR_NX_NOT_IMPL; }

int NxObject::_Store(NxDepthMode, const NxLockSpec*, const NxWatchSpec*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::_Delete(NxDepthMode, const NxLockSpec*, const NxWatchSpec*) {
  if (GetBase() == nullptr || oid.IsNull()) return ERR_NX_NOT_ASSIGNED;
  return ERR_NX_NOT_IMPL;
}
int NxObject::_Refresh(const NxLockSpec*, const NxWatchSpec*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::_LockWatch(const NxLockSpec*, const NxWatchSpec*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::_UnlockWatch(const NxLockSpec*, const NxWatchSpec*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::_IndexMember(const NxString&, const NxParameterSet*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::_UnIndexMember(const NxString&, const NxParameterSet*) {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}

int NxObject::Load() {
  return GetTransactionResource() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::MakeReadConsistent() {
  return GetBase() == nullptr ? ERR_NX_NOT_ASSIGNED : ERR_NX_NOT_IMPL;
}
int NxObject::IsStored() const {
  // Without a base or its administration the database holds nothing.
  NxBase* base = GetBase();
  if (base == nullptr || base->GetAdmin() == nullptr) return 0;
  return 0;
}

NxRef& NxObject::GetRef(NxRef& ref) const {
  ref.oid = oid;
  ref.clid = GetClassIdentifier().GetLocalClassId();
  return ref;
}

NxMetaTypeHandle* NxObject::_GetMetaTypeHandle() const {
  NxMetaTypeHandle* handle = metaTypeHandle;
  if (handle == nullptr || handle == &_NxNoMetaTypeHandle) return handle;
  const NxClassId& own = GetClassIdentifier().GetLocalClassId();
  const NxClassId& named = handle->GetDescId();
  if (own.classNumber != named.classNumber || own.version != named.version) return nullptr;
  return handle;
}

NxMetaTypeHandle* NxObject::GetMetaTypeHandle() {
  NxMetaTypeHandle* handle = _GetMetaTypeHandle();
  if (handle != nullptr) return metaTypeHandle = handle;
  NxBase* base = GetBase();
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr || dict->Get(handle, GetClassIdentifier()) < 0 || handle == nullptr) {
    handle = &_NxNoMetaTypeHandle;
  }
  return metaTypeHandle = handle;
}

int NxObject::SetMetaTypeHandle(const NxMetaTypeHandle* handle) {
  metaTypeHandle = const_cast<NxMetaTypeHandle*>(handle);
  return 0;
}

NxMetaType* NxObject::GetMetaType() {
  NxMetaTypeHandle* handle = GetMetaTypeHandle();
  if (handle == nullptr || handle == &_NxNoMetaTypeHandle) return nullptr;
  return handle->GetClassPtr();
}

NxClassId NxObject::GetClassId() {
  NxMetaTypeHandle* handle = GetMetaTypeHandle();
  if (handle == nullptr || handle == &_NxNoMetaTypeHandle) return NxClassId();
  return handle->GetDescId();
}

NxBase* NxObject::SetBase(NxBase* base) {
  NxBase* own = GetBase();
  if (own != nullptr || base == nullptr) return own;
  NxTransactionResource* resource = base->CurrentTransactionResource();
  if (resource == nullptr) return nullptr;
  binding = resource;
  return GetBase();
}

void NxObject::SetLinkCount(u32 count) {
  u32 word = stateWord.load(std::memory_order_acquire);
  while (!stateWord.compare_exchange_weak(
      word, (word & ~NxOBJ_MAX_LINKCOUNT) | (count & NxOBJ_MAX_LINKCOUNT),
      std::memory_order_acq_rel)) {
  }
}

void NxObject::SetVisited() { stateWord.fetch_or(NxOBJ_VISITED, std::memory_order_acq_rel); }
void NxObject::UnsetVisited() { stateWord.fetch_and(~NxOBJ_VISITED, std::memory_order_acq_rel); }
unsigned short NxObject::IsVisited() const {
  return (stateWord.load(std::memory_order_acquire) & NxOBJ_VISITED) != 0 ? 1 : 0;
}
