// NxObject: identity, link count, hooks, the meta type cache, construction
// and destruction. The operations that reach the database are in
// object_store.cc.
#include <cstdio>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxodcons.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxmgr.h"

// Gives a persistent object its identity, its binding to a transaction resource and its link
// count. The constructor registers the object with the base's manager and the destructor drops it
// from the resource again. The link count and the flag bits share one atomic word, so each change
// has to leave the other bits alone. Operations such as Store or Lock go through RunHooked, which
// is given a Pre hook, the working step and a Post hook; the hooks defined here answer 0 or do
// nothing.
NxClassIdentifier NxObject::ClassIdentifier(0, 0, nullptr);
NxMetaTypeHandle _NxNoMetaTypeHandle;

using nxdbapi::CurrentTransactionScope;
using nxdbapi::KeyedSection;
using nxdbapi::ObjectMakingScope;
using nxdbapi::RunHooked;

NxObject::NxObject() = default;

// Only the cached meta type handle is taken over. The id, the binding and the state word stay
// behind, so the copy does not pass for the same stored object.
NxObject::NxObject(const NxObject& other)
    : NxCallbackBase(), metaTypeHandle(other.metaTypeHandle) {}

// A null tuple on return tells the caller that the object is not bound. With a null base the
// object still keeps the id it was given, but nothing is registered.
NxObject::NxObject(NxBase* base, const NxObjId* id, NxPtr2SurrTuple*& tuple) {
  tuple = nullptr;
  if (id != nullptr) oid = *id;
  if (base == nullptr) return;
  // A load names the resource it builds the object for.
  NxTransactionResource* resource = ObjectMakingScope::ResourceFor(base);
  // Outside such a load the resource is the one of the base's current transaction.
  if (resource == nullptr) resource = base->CurrentTransactionResource();
  NxMgr* manager = base->GetNxMgr();
  if (resource == nullptr || manager == nullptr) return;
  binding = resource;
  // A failed registration leaves the tuple null: nobody could find the
  // object by its id, so it stays unbound.
  (void)manager->Register(resource, this, tuple);
  if (tuple == nullptr) {
    binding = nullptr;
    return;
  }
  // An object made without an id takes the one its registration gave it; a given id is kept as it
  // is.
  if (id == nullptr) oid = tuple->oid;
}

NxObject::~NxObject() {
  NxBase* base = GetBase();
  NxTransactionResource* resource = GetTransactionResource();
  // An object its last Forget dropped already needs no transaction scope
  // unless a callback is still registered.
  if (base != nullptr && !oid.IsNull() && (!dropped || IsRegistered())) {
    CurrentTransactionScope current(base, GetTransaction());
    if (current.rc < 0) {
      binding = nullptr;
      return;
    }
    if (!dropped && base->GetState() == NxOPENED && resource != nullptr) {
      // The drop reads what a close frees: counted as under way, or after
      // a close on another thread, which unbinds the object.
      nxdbapi::ReleaseGuard guard(base, "NxObject::~NxObject");
      // Both the resource and the state are read again, because a close may have run between the
      // first test and the guard. The value read before the guard could name a resource that is
      // already gone.
      resource = GetTransactionResource();
      if (resource != nullptr && base->GetState() == NxOPENED) {
        NxRef ref;
        ref.oid = oid;
        (void)resource->_Drop(ref, this, 0);  // the object goes whatever the resource answers
      }
    }
    // Stands outside the test for an open base, so a callback is also given back for an object
    // dropped earlier. The resource may be null here if a close unbound the object.
    if (IsRegistered()) (void)ForgetCallback(resource);
  } else if (IsRegistered()) {
    (void)ForgetCallback(nullptr);
  }
  binding = nullptr;
}

int NxObject::GetID(NxRef& ref) const {
  GetRef(ref);
  return 0;
}

unsigned short NxObject::IsRegistered() const {
  return (stateWord.load(std::memory_order_acquire) & NxOBJ_REGISTERED) != 0 ? 1 : 0;
}
// An atomic or touches just this bit, so a link count changed by another thread at the same moment
// is not lost.
void NxObject::SetRegistered() { stateWord.fetch_or(NxOBJ_REGISTERED, std::memory_order_acq_rel); }
void NxObject::UnsetRegistered() {
  stateWord.fetch_and(~NxOBJ_REGISTERED, std::memory_order_acq_rel);
}

const NxClassIdentifier& NxObject::GetClassIdentifier() const { return ClassIdentifier; }
NxObject* NxObject::cast2NxObject() { return this; }
// A plain NxObject is no d_Object, hence null, while the base and start addresses below and above
// are simply the object itself.
d_Object* NxObject::Cast2d_Object() { return nullptr; }
void* NxObject::GetBaseAddress() { return this; }

// A class number outside the user range gets the object itself without any comparison. A number
// inside it must match the object's own class, the version aside, or the answer is null.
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

// A null text is accepted and leaves nothing to do. With a type manager the id is printed through
// it; otherwise H 0, L 12 and B 3 give "(0-12#3)".
int NxObject::GetInfo(NxString* text) const {
  if (text == nullptr) return 0;
  KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::GetInfo");
  NxBase* base = GetBase();
  NxTypeMgr* types = base != nullptr ? base->GetTypeMgr() : nullptr;
  if (types != nullptr) {
    NxObjId id = oid;
    (void)types->PrintToNxString(NxOBJID_T, *text, &id, nullptr, 1);
    return 0;
  }
  // Three 32-bit numbers of ten digits, four separators and the closing zero need 35 characters,
  // so 48 hold the longest id.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "(%u-%u#%u)", static_cast<unsigned>(oid.H),
                static_cast<unsigned>(oid.L), static_cast<unsigned>(oid.B));
  *text = buffer;
  return 0;
}

// The section is keyed by the object's address, so two objects do not block each other. The base
// argument is ignored, and each call needs its EndCriticalSection on the same object.
void NxObject::BeginCriticalSection(NxBase*) const {
  if (globalThreadMgr != nullptr) {
    (void)globalThreadMgr->BeginCriticalSection(NxCS_NX_OBJECT, reinterpret_cast<uintptr_t>(this),
                                                "NxObject::BeginCriticalSection");
  }
}
void NxObject::EndCriticalSection(NxBase*) const {
  if (globalThreadMgr != nullptr) {
    (void)globalThreadMgr->EndCriticalSection(NxCS_NX_OBJECT, reinterpret_cast<uintptr_t>(this),
                                              "NxObject::EndCriticalSection");
  }
}

// Unlike the other hooked operations, this one also hands RunHooked the link count as it stood
// before the step.
int NxObject::Remember() {
  return RunHooked([this](void** user) { return PreRemember(user); },
                   [this] { return _Remember(); },
                   [this](int result, void* user) { PostRemember(result, user); },
                   static_cast<int>(GetLinkCount()));
}

// Answers the new count, so an object with 2 links returns 3, or an error with the count
// unchanged.
int NxObject::_Remember() {
  KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::_Remember");
  u32 word = stateWord.load(std::memory_order_acquire);
  for (;;) {
    const u32 count = word & NxOBJ_MAX_LINKCOUNT;
    // NxOBJ_MAX_LINKCOUNT is both the limit and the mask of the count's bits. One more link at the
    // limit would carry into the flag bits, so it is refused.
    if (count >= NxOBJ_MAX_LINKCOUNT) return ERR_NX_LINKCOUNT_TOO_HIGH;
    // A failed exchange puts the present word into word, so the next round tests the limit against
    // the fresh count. The weak form may also fail without a change, which costs just another
    // round.
    if (stateWord.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
      return static_cast<int>(count + 1);
    }
  }
}

int NxObject::PreRemember(void**) { return 0; }
void NxObject::PostRemember(int, void*) {}

int NxObject::PreForget(const NxLockSpec*, const NxWatchSpec*) { return 0; }

// The hooks and the step see the same lock and watch. The user slot lets PreRefresh pass something
// on to PostRefresh, which also gets the result; the operations below follow this pattern.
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

// One step, _LockWatch, handles both the lock and the watch, which is why Watch can share it.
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

// Runs the same step as Lock, but with the nil lock specification, so that only the watch is asked
// for. The hooks are the watch's own; PreLock and PostLock are not called from here.
int NxObject::Watch(const NxWatchSpec* watch) {
  return RunHooked([&](void** user) { return PreWatch(watch, user); },
                   [&] { return _LockWatch(NxNIL_LOCKSPEC, watch); },
                   [&](int result, void* user) { PostWatch(result, watch, user); });
}
int NxObject::PreWatch(const NxWatchSpec*, void**) { return 0; }
void NxObject::PostWatch(int, const NxWatchSpec*, void*) {}

// The counterpart of Watch: the nil lock specification keeps _UnlockWatch to the watch, and a lock
// is not named.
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

// Copies into other bases, check-outs into workspaces, their write-backs
// and check-ins are in object_copy.cc.

NxRef& NxObject::GetRef(NxRef& ref) const {
  // Only the oid and the class id are written. Other fields of a reused ref, such as D, keep their
  // old values, and a caller that needs them cleared does it itself.
  ref.oid = oid;
  ref.clid = GetClassIdentifier().GetLocalClassId();
  return ref;
}

// Looks at the cached handle without resolving anything through the base, so callers must expect
// null.
NxMetaTypeHandle* NxObject::_GetMetaTypeHandle() const {
  return nxdbapi::CachedHandle(metaTypeHandle, GetClassIdentifier());
}

// Tries the cache first and resolves the class through the base only on a miss. The outcome is
// stored in either case, a null included, so callers still have to test it.
NxMetaTypeHandle* NxObject::GetMetaTypeHandle() {
  NxMetaTypeHandle* handle = _GetMetaTypeHandle();
  if (handle == nullptr) handle = nxdbapi::ResolveHandle(GetBase(), GetClassIdentifier());
  return metaTypeHandle = handle;
}

// Keeps the pointer, not a copy, so the handle has to live as long as the object may use it.
int NxObject::SetMetaTypeHandle(const NxMetaTypeHandle* handle) {
  metaTypeHandle = const_cast<NxMetaTypeHandle*>(handle);
  return 0;
}

// Asking for the type may fill the handle cache on the way, so this is not a pure read; GetClassId
// does the same.
NxMetaType* NxObject::GetMetaType() { return nxdbapi::MetaTypeOf(GetMetaTypeHandle()); }

NxClassId NxObject::GetClassId() { return nxdbapi::ClassIdOf(GetMetaTypeHandle()); }

// Replaces the count and keeps the flags. The count is masked, so one that is too large loses its
// high bits instead of setting flags: the limit plus one is stored as 0.
void NxObject::SetLinkCount(u32 count) {
  u32 word = stateWord.load(std::memory_order_acquire);
  // Each retry builds the new word from the value just reloaded, so a flag set meanwhile by
  // another thread survives.
  while (!stateWord.compare_exchange_weak(
      word, (word & ~NxOBJ_MAX_LINKCOUNT) | (count & NxOBJ_MAX_LINKCOUNT),
      std::memory_order_acq_rel)) {
  }
}

// The mark is changed under the object's section as well as atomically, while IsVisited reads it
// without the section.
void NxObject::SetVisited() {
  KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::SetVisited");
  stateWord.fetch_or(NxOBJ_VISITED, std::memory_order_acq_rel);
}
void NxObject::UnsetVisited() {
  KeyedSection section(NxCS_NX_OBJECT, this, "NxObject::UnsetVisited");
  stateWord.fetch_and(~NxOBJ_VISITED, std::memory_order_acq_rel);
}
unsigned short NxObject::IsVisited() const {
  return (stateWord.load(std::memory_order_acquire) & NxOBJ_VISITED) != 0 ? 1 : 0;
}
