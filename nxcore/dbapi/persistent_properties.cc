// The stored persistent properties and workspaces: identities, member
// layout, companions, queries and the look-ups of an object's properties.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxperprop.h"
#include "nxcore/dbapi/extent_refs_query.h"

// NxOffsets tells the classes apart by the class number in these identifiers, so each class needs
// a number of its own: with a shared one, a request for one class's members would be answered with
// another's offsets.
NxClassIdentifier NxPersistentProperty::ClassIdentifier(0, 69, nullptr);
NxClassIdentifier NxPersistentPropertyOnDemand::ClassIdentifier(0, 68, nullptr);
NxClassIdentifier NxPersistentPropertyOnDemandLSet::ClassIdentifier(0, 67, nullptr);
NxClassIdentifier NxPersistentLock::ClassIdentifier(0, 66, nullptr);
NxClassIdentifier NxPersistentLockAllSet::ClassIdentifier(0, 65, nullptr);
NxClassIdentifier NxCheckOutProperty::ClassIdentifier(0, 64, nullptr);
NxClassIdentifier NxCheckOutPropertyAllSet::ClassIdentifier(0, 63, nullptr);
NxClassIdentifier NxDeletedProperty::ClassIdentifier(0, 62, nullptr);
NxClassIdentifier NxDeletedPropertyAllSet::ClassIdentifier(0, 61, nullptr);
NxClassIdentifier NxPersistentWorkspace::ClassIdentifier(0, 60, nullptr);
NxClassIdentifier NxPersistentWorkspaceAllSet::ClassIdentifier(0, 59, nullptr);
NxClassIdentifier NxPersistentWorkspaceIndirectCSet::ClassIdentifier(0, 58, nullptr);

namespace {

// Null gives 0xFFFF instead of a crash. As long as no class carries that number, a null identifier
// matches none of them: NxPersistentLock::NxOffsets passes it to the base, which ends with
// 0xFFFFFFFF.
u16 NumberOf(const NxClassIdentifier* id) {
  return id != nullptr ? id->GetLocalClassId().classNumber : 0xFFFF;
}

// The object as T, or the object given back through `giveBack` and a
// type error.
template <class T, class GiveBack>
int Typed(int rc, NxObject* object, T*& out, GiveBack giveBack) {
  // `out` is written on every path, and is null when there is no object or when it is of another
  // class.
  out = dynamic_cast<T*>(object);
  // Only a successful read with an object of the wrong class becomes a type error. A negative `rc`
  // goes back as it came, with nothing given back here, and success with a null object stays
  // success with a null `out`, so callers test both.
  if (rc >= 0 && out == nullptr && object != nullptr) {
    // The way back has to match the way the object came: on-demand references pass a Forget, the
    // sets pass their own Unget.
    giveBack(object);
    return ERR_NX_TYPE_MISMATCH;
  }
  return rc;
}

const NxClassId& IdOf(const NxClassIdentifier& id) { return id.GetLocalClassId(); }

// Null gives a default-built reference. The setters that call this refuse null first, so from them
// that case does not reach a query.
NxRef RefOf(const NxObject* object) {
  NxRef ref;
  if (object != nullptr) (void)object->GetRef(ref);
  return ref;
}

}  // namespace

// ---------------------------------------------------------------------------
// The property classes

NxPersistentProperty::NxPersistentProperty(NxRef& object) : obj(object) {}
NxPersistentProperty::~NxPersistentProperty() = default;
const NxClassIdentifier& NxPersistentProperty::GetClassIdentifier() const {
  return ClassIdentifier;
}

// The reference is joined with the base this property belongs to, as loading the object takes
// both.
NxOnDemand NxPersistentProperty::Obj() const { return NxOnDemand(obj, GetBase()); }

// The short form makes a flat lock whose origin is the locked object itself. For a lock made this
// way on A, `obj` and `origin` both name A, so a look-up for A finds it with `byOrigin` either
// way.
NxPersistentLock::NxPersistentLock(NxRef& object, unsigned short lockMode, const NxString& user,
                                   short id, const NxString& client)
    : NxPersistentLock(object, lockMode, NxFLAT, object, user, id, client) {}

// Here the locked object and the origin may differ. With `object` B and `lockOrigin` A, a look-up
// by origin for A finds the lock, while a look-up by object finds it only for B. The depth is kept
// as a u16, the type that Setdepth compares with.
NxPersistentLock::NxPersistentLock(NxRef& object, unsigned short lockMode, NxDepthMode lockDepth,
                                   NxRef& lockOrigin, const NxString& user, short id,
                                   const NxString& client)
    : NxPersistentProperty(object),
      mode(lockMode),
      userId(id),
      userName(user),
      clientName(client),
      origin(lockOrigin),
      depth(static_cast<u16>(lockDepth)) {}

NxPersistentLock::~NxPersistentLock() = default;
const NxClassIdentifier& NxPersistentLock::GetClassIdentifier() const { return ClassIdentifier; }

// A check-out may have no lock: null is accepted here, and the destructor, GetPersLock and
// UngetPersLock each test for it.
NxCheckOutProperty::NxCheckOutProperty(NxRef& object, NxDateTime& workspace, const NxString& user,
                                       NxPersistentLock* lock)
    : NxPersistentProperty(object), workspaceId(workspace), userName(user), pPersLock(lock) {
  if (pPersLock != nullptr) (void)pPersLock->Remember();  // given back by the destructor
}

NxCheckOutProperty::~NxCheckOutProperty() {
  NxPersistentLock* lock = pPersLock;
  // The member is cleared before the link is given back, so nothing reached from Forget can find
  // the lock through this object any more.
  pPersLock = nullptr;
  if (lock != nullptr) (void)lock->Forget();
}

const NxClassIdentifier& NxCheckOutProperty::GetClassIdentifier() const {
  return ClassIdentifier;
}

// Each call that yields a lock adds a link for the caller, apart from the one this object holds.
// The result is 0 even without a lock, so the caller must test the pointer and not the code.
int NxCheckOutProperty::GetPersLock(NxPersistentLock*& lock) {
  lock = pPersLock;
  if (lock != nullptr) (void)lock->Remember();
  return 0;
}

// Gives back the link of one GetPersLock call and leaves `pPersLock` set. The calls must pair up:
// one too many would use up the link that the destructor gives back later.
int NxCheckOutProperty::UngetPersLock() {
  if (pPersLock != nullptr) (void)pPersLock->Forget();
  return 0;
}

NxDeletedProperty::~NxDeletedProperty() = default;
const NxClassIdentifier& NxDeletedProperty::GetClassIdentifier() const { return ClassIdentifier; }

NxPersistentWorkspace::NxPersistentWorkspace(NxDateTime& id, const NxString& name,
                                             const NxString& server, const NxString& creator)
    : workspaceId(id), workspaceName(name), workspaceServer(server), creatorName(creator) {}
NxPersistentWorkspace::~NxPersistentWorkspace() = default;
const NxClassIdentifier& NxPersistentWorkspace::GetClassIdentifier() const {
  return ClassIdentifier;
}

// GCC lays out the fields of a class without virtual bases at fixed
// offsets, which is what offsetof reads here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
u32 NxPersistentProperty::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // This is the end of the chain for the property classes: an identifier that neither the derived
  // class nor this one knows gets 0xFFFFFFFF, the answer for "no such member".
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) return 0xFFFFFFFFu;
  return index == 0 ? static_cast<u32>(offsetof(NxPersistentProperty, obj)) : 0xFFFFFFFFu;
}

// `index` counts only the members of the class that `id` names, not those of its base. Index 0 is
// `mode` with the lock's identifier, but `obj` with that of NxPersistentProperty, which is passed
// up. The case numbers are thus part of the interface: renumbering them makes a caller reach a
// different member.
u32 NxPersistentLock::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) {
    return NxPersistentProperty::NxOffsets(id, x, index, instance);
  }
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxPersistentLock, mode));
    case 1: return static_cast<u32>(offsetof(NxPersistentLock, userId));
    case 2: return static_cast<u32>(offsetof(NxPersistentLock, userName));
    case 3: return static_cast<u32>(offsetof(NxPersistentLock, clientName));
    case 4: return static_cast<u32>(offsetof(NxPersistentLock, origin));
    case 5: return static_cast<u32>(offsetof(NxPersistentLock, depth));
    default: return 0xFFFFFFFFu;
  }
}

u32 NxCheckOutProperty::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) {
    return NxPersistentProperty::NxOffsets(id, x, index, instance);
  }
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxCheckOutProperty, workspaceId));
    case 1: return static_cast<u32>(offsetof(NxCheckOutProperty, userName));
    // The offset is that of the pointer inside the check-out, not of anything in the lock it
    // points to.
    case 2: return static_cast<u32>(offsetof(NxCheckOutProperty, pPersLock));
    default: return 0xFFFFFFFFu;
  }
}

u32 NxDeletedProperty::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  // This class lists no members of its own. Its own identifier therefore yields 0xFFFFFFFF for
  // every index, and only the base's identifier with index 0 gives an offset.
  return NxPersistentProperty::NxOffsets(id, x, index, instance);
}

u32 NxPersistentWorkspace::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // A workspace is not part of the property chain, so there is no base to ask: even the identifier
  // of NxPersistentProperty is answered with 0xFFFFFFFF.
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) return 0xFFFFFFFFu;
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxPersistentWorkspace, workspaceId));
    case 1: return static_cast<u32>(offsetof(NxPersistentWorkspace, workspaceName));
    case 2: return static_cast<u32>(offsetof(NxPersistentWorkspace, workspaceServer));
    case 3: return static_cast<u32>(offsetof(NxPersistentWorkspace, creatorName));
    default: return 0xFFFFFFFFu;
  }
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// References and sets

const NxClassIdentifier& NxPersistentPropertyOnDemand::GetDescIdentifier() const {
  // Names the class referred to, not the class of the reference, which has an identifier of its
  // own.
  return NxPersistentProperty::ClassIdentifier;
}
int NxPersistentPropertyOnDemand::Get(NxPersistentProperty*& out, const NxLockSpec* lock,
                                      const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = NxOnDemand::Get(object, lock, watch, 1);
  // The loaded object comes with a link, which passes to the caller on success; on a type mismatch
  // Typed gives it back with Forget.
  return Typed(rc, object, out, [](NxObject* o) { (void)o->Forget(); });
}

const NxClassIdentifier& NxPersistentPropertyOnDemandLSet::GetDescIdentifier() const {
  return NxPersistentProperty::ClassIdentifier;
}
int NxPersistentPropertyOnDemandLSet::Get(NxPersistentProperty*& out, int offset,
                                          NxSeekMode mode, const NxLockSpec* lock,
                                          const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  // An object read through the set goes back through the set's Unget, where the single reference
  // above uses Forget.
  return Typed(rc, object, out, [this](NxObject* o) { (void)Unget(o); });
}
int NxPersistentPropertyOnDemandLSet::Get(NxPersistentPropertyOnDemand& out, int offset,
                                          NxSeekMode mode, const NxLockSpec* lock,
                                          const NxWatchSpec* watch) {
  // This overload fills a reference and hands out no object, so there is nothing for Typed to
  // check or give back.
  return odGet(out, offset, mode, lock, watch);
}

// The four sets differ only in their own class and that of their elements, so one body serves them
// all. A change to the read or to the type check here reaches all four, but not
// NxPersistentWorkspaceIndirectCSet, which is written out below.
#define NX_PROPERTY_ALLSET_BODY(SET, ELEMENT)                                         \
  const NxClassIdentifier& SET::GetDescIdentifier() const {                            \
    return ELEMENT::ClassIdentifier;                                                   \
  }                                                                                    \
  int SET::Get(ELEMENT*& out, int pos, NxSeekMode mode, const NxLockSpec* lock,        \
               const NxWatchSpec* watch) {                                             \
    NxObject* object = nullptr;                                                        \
    const int rc = baseGet(&object, pos, mode, lock, watch);                           \
    return Typed(rc, object, out, [this](NxObject* o) { (void)Unget(o); });            \
  }

NX_PROPERTY_ALLSET_BODY(NxPersistentLockAllSet, NxPersistentLock)
NX_PROPERTY_ALLSET_BODY(NxCheckOutPropertyAllSet, NxCheckOutProperty)
NX_PROPERTY_ALLSET_BODY(NxDeletedPropertyAllSet, NxDeletedProperty)
NX_PROPERTY_ALLSET_BODY(NxPersistentWorkspaceAllSet, NxPersistentWorkspace)
#undef NX_PROPERTY_ALLSET_BODY

const NxClassIdentifier& NxPersistentWorkspaceIndirectCSet::GetDescIdentifier() const {
  return NxPersistentWorkspace::ClassIdentifier;
}
int NxPersistentWorkspaceIndirectCSet::Get(NxPersistentWorkspace*& out, int offset,
                                           NxSeekMode mode, const NxLockSpec* lock,
                                           const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  return Typed(rc, object, out, [this](NxObject* o) { (void)Unget(o); });
}

// ---------------------------------------------------------------------------
// Queries

NxPersistentPropertyQuery::NxPersistentPropertyQuery(NxBase* base, NxQueryType type)
    : NxGenericQuery(base, IdOf(NxPersistentProperty::ClassIdentifier), type) {}
// Members are named by strings that the compiler cannot check. They must match the stored member
// names exactly; NxQueryProperties below expects ERR_NX_GENQRY_NO_MEMBER for a class without such
// a member.
int NxPersistentPropertyQuery::Setobj(const NxRef& ref) { return Set(NxString("obj"), ref); }
int NxPersistentPropertyQuery::Setobj(const NxOnDemand* ref) {
  // Null is refused before it is followed, so it never turns into a search for an empty reference.
  return ref != nullptr ? Setobj(ref->GetRef()) : ERR_NX_ILLEGAL_PARAMETER;
}
// The object only supplies its reference; the condition is on identity, not on the object's
// contents.
int NxPersistentPropertyQuery::Setobj(const NxObject* object) {
  return object != nullptr ? Setobj(RefOf(object)) : ERR_NX_ILLEGAL_PARAMETER;
}

NxPersistentLockQuery::NxPersistentLockQuery(NxBase* base, NxQueryType type)
    : NxPersistentPropertyQuery(base, IdOf(NxPersistentLock::ClassIdentifier), type) {}
// The value setters below share this shape: the member's name, a value of the member's type and
// the comparison to use. The SortBy methods must use the same name string as their setter.
int NxPersistentLockQuery::Setmode(u16 value, u16 cmpOp) {
  return Set(NxString("mode"), value, cmpOp);
}
int NxPersistentLockQuery::SortBymode(NxSortOp op) { return SortBy(NxString("mode"), op, 0, 0, 0); }
int NxPersistentLockQuery::SetuserId(short value, u16 cmpOp) {
  return Set(NxString("userId"), value, cmpOp);
}
int NxPersistentLockQuery::SortByuserId(NxSortOp op) {
  return SortBy(NxString("userId"), op, 0, 0, 0);
}
int NxPersistentLockQuery::SetuserName(const NxString& value, u16 cmpOp) {
  return Set(NxString("userName"), value, cmpOp);
}
int NxPersistentLockQuery::SortByuserName(NxSortOp op) {
  return SortBy(NxString("userName"), op, 0, 0, 0);
}
int NxPersistentLockQuery::SetclientName(const NxString& value, u16 cmpOp) {
  return Set(NxString("clientName"), value, cmpOp);
}
int NxPersistentLockQuery::SortByclientName(NxSortOp op) {
  return SortBy(NxString("clientName"), op, 0, 0, 0);
}
// References take no comparison operator here, unlike the value members, and there is no sort by
// origin.
int NxPersistentLockQuery::Setorigin(const NxRef& ref) { return Set(NxString("origin"), ref); }
int NxPersistentLockQuery::Setorigin(const NxOnDemand* ref) {
  return ref != nullptr ? Setorigin(ref->GetRef()) : ERR_NX_ILLEGAL_PARAMETER;
}
int NxPersistentLockQuery::Setorigin(const NxObject* object) {
  return object != nullptr ? Setorigin(RefOf(object)) : ERR_NX_ILLEGAL_PARAMETER;
}
int NxPersistentLockQuery::Setdepth(u16 value, u16 cmpOp) {
  return Set(NxString("depth"), value, cmpOp);
}
int NxPersistentLockQuery::SortBydepth(NxSortOp op) {
  return SortBy(NxString("depth"), op, 0, 0, 0);
}

NxCheckOutPropertyQuery::NxCheckOutPropertyQuery(NxBase* base, NxQueryType type)
    : NxPersistentPropertyQuery(base, IdOf(NxCheckOutProperty::ClassIdentifier), type) {}
int NxCheckOutPropertyQuery::SetworkspaceId(const NxDateTime& value, u16 cmpOp) {
  return Set(NxString("workspaceId"), value, cmpOp);
}
int NxCheckOutPropertyQuery::SortByworkspaceId(NxSortOp op) {
  return SortBy(NxString("workspaceId"), op, 0, 0, 0);
}
int NxCheckOutPropertyQuery::SetuserName(const NxString& value, u16 cmpOp) {
  return Set(NxString("userName"), value, cmpOp);
}
int NxCheckOutPropertyQuery::SortByuserName(NxSortOp op) {
  return SortBy(NxString("userName"), op, 0, 0, 0);
}
// The cast selects the Set overload for objects; the overload below hands over a whole lock query
// instead, to choose the locks by their own members. Null is passed on to Set, not refused as in
// Setobj.
int NxCheckOutPropertyQuery::SetpPersLock(const NxPersistentLock* lock) {
  return Set(NxString("pPersLock"), static_cast<const NxObject*>(lock), 1, 0);
}
int NxCheckOutPropertyQuery::SetpPersLock(const NxPersistentLockQuery* sub) {
  // The sub-query is chained, not changed.
  return Set(NxString("pPersLock"), const_cast<NxPersistentLockQuery*>(sub), 1, 0);
}

NxDeletedPropertyQuery::NxDeletedPropertyQuery(NxBase* base, NxQueryType type)
    : NxPersistentPropertyQuery(base, IdOf(NxDeletedProperty::ClassIdentifier), type) {}

// Built directly on NxGenericQuery, as a workspace has no `obj` member to search by; Setobj is
// therefore not offered.
NxPersistentWorkspaceQuery::NxPersistentWorkspaceQuery(NxBase* base, NxQueryType type)
    : NxGenericQuery(base, IdOf(NxPersistentWorkspace::ClassIdentifier), type) {}
int NxPersistentWorkspaceQuery::SetworkspaceId(const NxDateTime& value, u16 cmpOp) {
  return Set(NxString("workspaceId"), value, cmpOp);
}
int NxPersistentWorkspaceQuery::SortByworkspaceId(NxSortOp op) {
  return SortBy(NxString("workspaceId"), op, 0, 0, 0);
}
int NxPersistentWorkspaceQuery::SetworkspaceName(const NxString& value, u16 cmpOp) {
  return Set(NxString("workspaceName"), value, cmpOp);
}
int NxPersistentWorkspaceQuery::SortByworkspaceName(NxSortOp op) {
  return SortBy(NxString("workspaceName"), op, 0, 0, 0);
}
int NxPersistentWorkspaceQuery::SetworkspaceServer(const NxString& value, u16 cmpOp) {
  return Set(NxString("workspaceServer"), value, cmpOp);
}
int NxPersistentWorkspaceQuery::SortByworkspaceServer(NxSortOp op) {
  return SortBy(NxString("workspaceServer"), op, 0, 0, 0);
}
int NxPersistentWorkspaceQuery::SetcreatorName(const NxString& value, u16 cmpOp) {
  return Set(NxString("creatorName"), value, cmpOp);
}
int NxPersistentWorkspaceQuery::SortBycreatorName(NxSortOp op) {
  return SortBy(NxString("creatorName"), op, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Look-up

int NxWalkExtent(NxAllSet& extent, const std::function<int(NxObject*)>& visit) {
  // The first read takes offset 0 from the start, each later one offset 1 from the current
  // position. With two elements the reads give the first, the second and then ERR_NX_RANGE. As
  // each step counts from the last one, `visit` must not move the position of the same extent.
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxObject* object = nullptr;
    const int rc =
        extent.baseGet(&object, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    // Running past the end is how the walk normally finishes, so it counts as success. An empty
    // extent ends here on the first read, without a call of `visit`.
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    // The link of the object passes to `visit`, which must keep it or give it back, even when it
    // stops the walk. The object may be null if the read succeeded without one. Any answer other
    // than 0, positive or negative, ends the walk and becomes its result.
    const int answer = visit(object);
    if (answer != 0) return answer;
  }
}

int NxFindProperties(NxAllSet& extent, const NxRef& ref, bool byOrigin,
                     std::vector<NxPersistentProperty*>& found) {
  // Reads every object of the extent and compares in memory, where NxQueryProperties lets a query
  // choose. If the walk fails midway, the matches so far stay in `found` with their links, so the
  // caller releases them in that case too.
  return NxWalkExtent(extent, [&](NxObject* object) {
    auto* property = dynamic_cast<NxPersistentProperty*>(object);
    const NxRef* named = property == nullptr ? nullptr : &property->obj;
    // By origin only locks can match. Any other property then names nothing and is given back,
    // even if its `obj` equals `ref`.
    if (byOrigin) {
      auto* lock = dynamic_cast<NxPersistentLock*>(object);
      named = lock != nullptr ? &lock->origin : nullptr;
    }
    if (named != nullptr && *named == ref) {
      found.push_back(property);  // the extent's link goes with it
    } else if (object != nullptr) {
      (void)object->Forget();
    }
    // Zero keeps the walk going, so all matches are collected and not just the first.
    return 0;
  });
}

int NxQueryProperties(NxAllSet& extent, const NxRef& ref, bool byOrigin,
                      std::vector<NxPersistentProperty*>& found) {
  NxBase* base = extent.GetBase();
  // The query is built on the class the extent itself reports, not on the fixed identifier of the
  // query class. The same code thus searches just the locks in a lock extent, or just the
  // check-outs in theirs.
  const NxClassId cls = extent.GetDescId();
  std::vector<NxRef> refs;
  int rc = 0;
  if (byOrigin) {
    // `origin` is a member of locks, so this search needs the lock query; `obj` belongs to the
    // common base, and the plain property query is enough for it.
    NxPersistentLockQuery query(base, cls);
    rc = query.Setorigin(ref);
    if (rc >= 0) rc = NxQueryExtentRefs(extent, query, refs);
  } else {
    NxPersistentPropertyQuery query(base, cls);
    rc = query.Setobj(ref);
    if (rc >= 0) rc = NxQueryExtentRefs(extent, query, refs);
  }
  // The members are the kernel's own: a class without them is not the
  // property class, which the dictionary then lacks.
  if (rc == ERR_NX_GENQRY_NO_MEMBER) return ERR_NX_NO_CLASSDESC;
  if (rc < 0) return rc;
  // `rc` is used again for the loads below, so a positive code from the query is set aside to be
  // returned at the end.
  const int warning = rc;
  for (const NxRef& each : refs) {
    NxObject* object = nullptr;
    rc = NxLoadRef(base, each, object);
    // The properties loaded before the failure stay in `found`, each with its link, so the caller
    // must call NxReleaseProperties after an error as well.
    if (rc < 0) return rc;
    // An object that is no property is given back and left out without an error, unlike in Typed,
    // where a wrong class gives ERR_NX_TYPE_MISMATCH.
    auto* property = dynamic_cast<NxPersistentProperty*>(object);
    if (property != nullptr) {
      found.push_back(property);  // the load's link goes with it
    } else if (object != nullptr) {
      (void)object->Forget();
    }
  }
  return warning;
}

// Gives back the one link that each entry received from NxFindProperties or NxQueryProperties. The
// pointers must not be used afterwards unless the caller took links of its own.
void NxReleaseProperties(std::vector<NxPersistentProperty*>& found) {
  for (NxPersistentProperty* property : found) {
    if (property != nullptr) (void)property->Forget();
  }
  // Emptying the list makes a second call harmless and lets the vector be filled again.
  found.clear();
}

// ---------------------------------------------------------------------------
// Factories

void* MakeNxPersistentProperty(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*) { return nullptr; }
// The factories share one signature, and the last argument is not used. Lack of memory gives null
// instead of an exception, so the caller must test the result. The void pointer is the address of
// a complete object of the named class and has to be cast back to that class, since a cast from
// void does no adjustment for a base.
void* MakeNxPersistentLock(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxPersistentLock(base, id, tuple);
}
void* MakeNxCheckOutProperty(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxCheckOutProperty(base, id, tuple);
}
void* MakeNxDeletedProperty(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxDeletedProperty(base, id, tuple);
}
// This uses the constructor that takes the base, the identifier and the tuple, not the one above
// that sets the four members from its arguments.
void* MakeNxPersistentWorkspace(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxPersistentWorkspace(base, id, tuple);
}
