// Members, inheritance entries and member parameters: static records,
// element binding, lookup by name along the inheritance graph and the
// access-pattern test of preloading.
#include <new>

#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"

// NxMember.

NxMember::NxMember() : sourceMember(this) {}
// A new member is its own source. Parameters are matched through sourceMember, so it must not be
// left unset.
NxMember::NxMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxObject(base, id, tuple), sourceMember(this) {}
NxMember::~NxMember() = default;

int NxMember::IsGeneric() { return 0; }

// Null while the member is not bound to a handle.
NxMetaType* NxMember::GetLinkedDesc() {
  return handle != nullptr ? handle->GetClassDesc() : nullptr;
}

// Double dispatch: each member kind overrides this to call the functor method for its own kind, so
// a functor can tell the kinds apart without casts. A new kind without an override is handled as a
// plain NxMember.
int NxMember::CallHandler(NxMemberFunctor* functor) { return functor->HandleNxMember(this); }

// The predicate belongs to the parameter this member has in cls, so the work is passed on to that
// parameter, looked up by source member. visit is cleared first, so it reads 0 whenever an error
// is returned from here.
int NxMember::VisitMemberPredicate(NxClassDict* dict, unsigned short const& patternId, int depth,
                                   unsigned int position, unsigned short flag,
                                   unsigned short& visit, NxMetaPersClass* cls) {
  visit = 0;
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMemberParam* param = nullptr;
  const NxMember* source = sourceMember;
  const int rc = cls->GetMemberParam(param, source);
  if (rc < 0) return rc;
  return param->VisitMemberPredicate(dict, patternId, depth, position, flag, visit, cls);
}

// A record without a name keeps the current one; the other fields are overwritten in any case.
// Derived kinds call this first and then add their own fields.
int NxMember::ReadStaticDesc(const NxStaticMember* record) {
  if (record->name != nullptr) membername = record->name;
  accmeth = record->accmeth;
  accspec = record->accspec;
  storageclass = record->storageclass;
  modifier = record->modifier;
  NumArrItems = record->numArrItems;
  return 0;
}

// The buffer operations below have no general form. A member kind that supports one has to
// override it; otherwise the caller gets ERR_NX_NOT_IMPL.
int NxMember::StoreBuffer(void*, NxBuffer*) { return ERR_NX_NOT_IMPL; }
int NxMember::CopyBuffer(void*, NxBuffer*, NxFootPrintList&, u16, u16*, NxCheckOutSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxMember::GetBuffer(void*, NxBuffer*, unsigned int, int) { return ERR_NX_NOT_IMPL; }
int NxMember::ConvertBuffer(NxBuffer*, NxBuffer*, NxMember*) { return ERR_NX_NOT_IMPL; }
int NxMember::DefaultValue(NxBuffer*) { return ERR_NX_NOT_IMPL; }
int NxMember::ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&, unsigned short) {
  return ERR_NX_NOT_IMPL;
}

// False only for members of type NxSTRING_T and for containers whose link name is one of the three
// string sets. A container with any other link name, and every remaining kind, gives true.
bool NxMember::DefaultIsExplicit() {
  if (NxTypeMember* t = cast2NxTypeMember()) return t->GetTypeId() != NxSTRING_T;
  if (cast2NxContainerMember() != nullptr) {
    return !(linkname == "NxStringLSet" || linkname == "NxStringCSet" ||
             linkname == "NxStringHSet");
  }
  return true;
}

// Member kinds.

int NxTypeMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxTypeMember(this);
}
int NxTypeMember::ReadStaticDesc(const NxStaticMember* record) {
  NxMember::ReadStaticDesc(record);
  typeId = record->typeId;
  return 0;
}

namespace {

// Binds a member's handle to a description of the right kind, which must
// have a handle that resolves (with and without loading) to it.
int BindMember(NxMetaTypeHandle*& slot, NxMetaType* desc, bool (*rightKind)(NxMetaType*)) {
  // Shared by the SetDesc methods. The slot is written on both paths, so a failed call also
  // removes an earlier binding. The lambdas passed as rightKind capture nothing, which lets them
  // convert to a plain function pointer.
  NxMetaTypeHandle* h = desc != nullptr ? desc->GetHandle() : nullptr;
  NxMetaType* resolved = nullptr;
  if (h != nullptr) {
    int error = 0;
    // Tries what is already there first and asks for loading only if that gives nothing. The error
    // value is not looked at: a null result alone decides.
    resolved = h->GetClassPtr(error, 0);
    if (resolved == nullptr) resolved = h->GetClassPtr(error, 3);
  }
  // The kind is tested on what the handle resolves to, not on the description passed in, because
  // later users reach the type through the handle.
  if (resolved == nullptr || !rightKind(resolved)) {
    slot = nullptr;
    return ERR_NX_LINK_DESC_CLASSTYPE;
  }
  slot = h;
  return 0;
}

}  // namespace

int NxTypeMember::SetDesc(NxMetaBasicType* desc) {
  return BindMember(handle, desc,
                    [](NxMetaType* d) { return d->cast2NxMetaBasicType() != nullptr; });
}

int NxClassMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxClassMember(this);
}
// A record without a type name leaves the link name as it was.
int NxClassMember::ReadStaticDesc(const NxStaticMember* record) {
  NxMember::ReadStaticDesc(record);
  if (record->typeName != nullptr) linkname = record->typeName;
  return 0;
}

// Only a directly embedded object can make its owner generic. With any other access method, or
// without a bound class, the answer is 0, whatever the referenced class is.
int NxPersClassMember::IsGeneric() {
  if (accmeth != NxDIRECT || handle == nullptr) return 0;
  NxMetaType* desc = handle->GetClassDesc();
  return desc != nullptr ? desc->IsGeneric() : 0;
}
int NxPersClassMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxPersClassMember(this);
}
// The parameter admits any class, but only a persistent one binds. A non-persistent class gives
// ERR_NX_LINK_DESC_CLASSTYPE and leaves the member unbound.
int NxPersClassMember::SetDesc(NxMetaClass* desc) {
  return BindMember(handle, desc,
                    [](NxMetaType* d) { return d->cast2NxMetaPersClass() != nullptr; });
}

int NxNonPersClassMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxNonPersClassMember(this);
}
int NxNonPersClassMember::SetDesc(NxMetaClass* desc) {
  return BindMember(handle, desc,
                    [](NxMetaType* d) { return d->cast2NxMetaNonPersClass() != nullptr; });
}

int NxOnDemandMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxOnDemandMember(this);
}
int NxOnDemandMember::ReadStaticDesc(const NxStaticMember* record) {
  NxMember::ReadStaticDesc(record);
  if (record->typeName != nullptr) linkname = record->typeName;
  // The link name may just have changed, so a handle bound under the old one is dropped.
  handle = nullptr;
  return 0;
}

int NxContainerMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxContainerMember(this);
}
int NxContainerMember::ReadStaticDesc(const NxStaticMember* record) {
  NxMember::ReadStaticDesc(record);
  if (record->typeName != nullptr) linkname = record->typeName;
  // As for on-demand members, the handle must not outlast the name it was bound for.
  handle = nullptr;
  return 0;
}
// Null both when the member is unbound and when its description is not a container; callers cannot
// tell the two apart.
NxMetaContainer* NxContainerMember::GetDesc() {
  NxMetaType* desc = GetLinkedDesc();
  return desc != nullptr ? desc->cast2NxMetaContainer() : nullptr;
}

int NxPersContainerMember::CallHandler(NxMemberFunctor* functor) {
  return functor->HandleNxPersContainerMember(this);
}
NxMetaPersContainer* NxPersContainerMember::GetDesc() {
  NxMetaType* desc = GetLinkedDesc();
  return desc != nullptr ? desc->cast2NxMetaPersContainer() : nullptr;
}

// NxInherit.

NxInherit::NxInherit() = default;
NxInherit::NxInherit(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxObject(base, id, tuple) {}
NxInherit::~NxInherit() = default;

// Drops only the handle. Class name and stored id stay, so the entry can be linked again.
void NxInherit::Unlink() { handle = nullptr; }

// Name and id are taken over only if the record has them; the attribute is always replaced.
int NxInherit::ReadStaticDesc(const NxStaticInherit* record) {
  attr = record->attr;
  if (record->className != nullptr) classname = record->className;
  if (record->classId != nullptr) LinkOdReg = record->classId->GetLocalClassId();
  return 0;
}

// NxMemberParam.

NxMemberParam::NxMemberParam(NxMember* m, u32 memOffset_, u32 paramFlags)
    : member(m), memOffset(memOffset_), flags(paramFlags) {}

// Frees the list of access patterns, which belongs to this parameter; the member does not and is
// left alone. No other thread may still be searching the list.
NxMemberParam::~NxMemberParam() {
  NxAccessPatternSpec* spec = accessPatterns.load(std::memory_order_acquire);
  while (spec != nullptr) {
    NxAccessPatternSpec* next = spec->next;
    delete spec;
    spec = next;
  }
}

// Without a member this falls back to 4, while the two sizes below fall back to 0.
u32 NxMemberParam::GetDiskSizeAttr() { return member != nullptr ? member->GetDiskSizeAttr() : 4; }
u32 NxMemberParam::GetDiskSize() { return member != nullptr ? member->GetDiskSize() : 0; }
u32 NxMemberParam::GetMemSize() { return member != nullptr ? member->GetMemSize() : 0; }

// Takes the offset as it is and does not advance it.
int NxMemberParam::Prepare(unsigned int& offset) {
  memOffset = offset;
  return 0;
}

// The copy shares the member and starts with an empty pattern list, which fills again on demand.
// It is null if memory runs out.
NxMemberParam* NxMemberParam::Clone() {
  return new (std::nothrow) NxMemberParam(member, memOffset, flags);
}

// Compares the source of the held member with m, so m has to be a source member itself.
bool NxMemberParam::SameMemberDesc(NxMember const*& m) {
  return member != nullptr && member->GetSourceMember() == m;
}

NxIndexMP* NxMemberParam::CreateIdxMP(NxMetaClass* cls, NxIndexMP* parent, NxIndexMPType type) {
  if (member == nullptr) return nullptr;
  return member->CreateIdxMP(cls, parent, diskOffset, type);
}

// Needs no lock: specifications are only added at the head and stay until the destructor runs. The
// acquire load pairs with the release in Publish, so a reader sees a node with its items complete.
const NxAccessPatternSpec* NxMemberParam::FindAccessPattern(unsigned short patternId) const {
  for (const NxAccessPatternSpec* spec = accessPatterns.load(std::memory_order_acquire);
       spec != nullptr; spec = spec->next) {
    if (spec->patternId == patternId) return spec;
  }
  return nullptr;
}

// Takes over made. The caller must go on with the returned pointer, since made is deleted if the
// list already has its id.
const NxAccessPatternSpec* NxMemberParam::Publish(NxAccessPatternSpec* made) {
  // Published whole: readers without the section see the complete
  // specification or none. Where the section does nothing (the lowest
  // concurrency level), a racing thread may have published one for the id
  // first; that one stays.
  NxAccessPatternSpec* head = accessPatterns.load(std::memory_order_acquire);
  // Say two threads both build id 12. The second one's exchange fails and loads the new head; the
  // next round finds 12 there, deletes its own copy and returns the first one. The scan has to be
  // repeated after each failure for that reason. The weak exchange may also fail without cause,
  // which merely costs another round.
  for (;;) {
    for (NxAccessPatternSpec* s = head; s != nullptr; s = s->next) {
      if (s->patternId == made->patternId) {
        delete made;
        return s;
      }
    }
    // The link must be set before the exchange, as readers can follow it the moment the node is
    // the head.
    made->next = head;
    if (accessPatterns.compare_exchange_weak(head, made, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      return made;
    }
  }
}

// Specifications are built on the first request for an id and then reused. The search runs without
// the section first, so later calls do not enter it.
int NxMemberParam::VisitMemberPredicate(NxClassDict* dict, unsigned short const& patternId,
                                        int depth, unsigned int position, unsigned short flag,
                                        unsigned short& visit, NxMetaPersClass* cls) {
  visit = 0;
  // Pattern ids up to 9 select nothing.
  if (patternId <= 9) return 0;
  int result = 0;
  const NxAccessPatternSpec* spec = FindAccessPattern(patternId);
  if (spec == nullptr) {
    NX_ASSERT(dict != nullptr);
    NxThreadMgr* threads = dict->GetThreadMgr();
    if (threads != nullptr) threads->BeginCriticalSection(21, "NxMember::VisitMemberPredicate");
    // Looks again inside the section: another thread may have published the id while this one
    // waited.
    spec = FindAccessPattern(patternId);
    if (spec == nullptr) {
      NxAccessPatternSpec* made = new (std::nothrow) NxAccessPatternSpec();
      if (made == nullptr) {
        result = ERR_NX_MEMORY;
      } else {
        made->patternId = patternId;
        result = dict->GetAccessPathItems(cls, patternId, member, made->items);
        spec = Publish(made);
      }
    }
    if (threads != nullptr) threads->EndCriticalSection(21, "NxMember::VisitMemberPredicate");
  }
  // Still null only if the allocation failed, so this returns ERR_NX_MEMORY.
  if (spec == nullptr) return result;
  for (const NxAccessPathItem& item : spec->items) {
    // A maximum depth of 0 means no limit. With 3, depth 3 still passes and 4 does not.
    const bool deepEnough = item.maxDepth == 0 || depth <= static_cast<int>(item.maxDepth);
    // Both ends belong to the range: 5 to 8 takes positions 5 and 8. A range with from above to
    // takes every position. The pair with both ends at 0xFFFFFFFF takes any position if flag is
    // set.
    const bool inRange = item.from > item.to || (position >= item.from && position <= item.to) ||
                         (flag != 0 && item.from == 0xFFFFFFFFu && item.to == 0xFFFFFFFFu);
    if (deepEnough && inRange) {
      // One matching item is enough.
      visit = 1;
      break;
    }
  }
  return result;
}

// Lookup by name.

namespace {

bool IsTheBaseOfAll(const NxString& name) { return name == "NxObject"; }

// Uses the handle of the entry, or else asks the dictionary by class name. A handle found that way
// stays local, so the entry itself remains unlinked.
NxMetaClass* BaseOf(NxInherit* entry, NxClassDict* dict) {
  NxMetaTypeHandle* h = entry->GetHandle();
  if (h == nullptr && dict != nullptr) dict->GetClassDesc(h, entry->GetClassName());
  if (h == nullptr) return nullptr;
  NxMetaType* desc = h->GetClassPtr();
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

}  // namespace

// Searches the class's own members, then its bases depth first in their listed order. A member
// thus hides one of the same name in a base, and of two bases the first listed wins. foundClass
// and position are set only on success, and position counts within foundClass, not within the type
// passed in.
NxMember* FindMember(const NxString& name, NxMetaType* type, NxClassDict* dict,
                     NxMetaClass*& foundClass, int& position) {
  NxMetaClass* cls = type != nullptr ? type->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return nullptr;
  NxMemberCSetIndirect& members = cls->GetMemberSet();
  for (u32 k = 0; k < members.GetNum(); ++k) {
    NxMember* m = static_cast<NxMember*>(members.nts_Element(k));
    if (m != nullptr && m->GetMemberName() == name) {
      foundClass = cls;
      position = static_cast<int>(k);
      return m;
    }
  }
  NxInheritCSetIndirect& bases = cls->GetInheritSet();
  for (u32 k = 0; k < bases.GetNum(); ++k) {
    NxInherit* entry = bases.nts_Element(k);
    if (entry == nullptr || IsTheBaseOfAll(entry->GetClassName())) continue;
    NxMetaClass* base = BaseOf(entry, dict);
    // An entry that leads back to the class itself is skipped, or the recursion would not end.
    if (base == nullptr || base == cls) continue;
    NxMember* m = FindMember(name, base, dict, foundClass, position);
    if (m != nullptr) return m;
  }
  return nullptr;
}

// The class counts as its own base, so its own name returns cls. Unlike FindMember, this may link
// inheritance entries on the way, and it does not pass over NxObject.
NxMetaClass* _FindBaseClass(NxMetaClass* cls, const NxString& name) {
  if (cls == nullptr) return nullptr;
  if (cls->GetTypeName() == name) return cls;
  NxInheritCSetIndirect& bases = cls->GetInheritSet();
  for (u32 k = 0; k < bases.GetNum(); ++k) {
    NxInherit* entry = bases.nts_Element(k);
    if (entry == nullptr) continue;
    NxMetaTypeHandle* h = entry->GetHandle();
    NxMetaType* loaded = h != nullptr ? h->GetLoaded() : nullptr;
    if (loaded == nullptr || loaded->cast2NxMetaClass() == nullptr) {
      // Not a loaded class: assign the entry to the class's database and
      // link it first.
      if (entry->GetBase() == nullptr || entry->GetObjId().IsNull()) entry->Assign(cls->GetBase());
      entry->Link(0);
      // Linking may have given the entry a handle, so the one read before is out of date.
      h = entry->GetHandle();
    }
    NxMetaType* desc = h != nullptr ? h->GetClassPtr() : nullptr;
    NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (base == nullptr || base == cls) continue;
    NxMetaClass* found = _FindBaseClass(base, name);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Works only with what is loaded and starts no loading of its own. Null can therefore also mean
// that the class is not loaded yet.
NxMetaClass* ValueClassOf(NxMember* member) {
  if (member == nullptr) return nullptr;
  NxMetaTypeHandle* handle = member->GetHandle();
  NxMetaType* desc = handle != nullptr ? handle->GetLoaded() : nullptr;
  if (desc == nullptr) return nullptr;
  if (member->cast2NxPersClassMember() != nullptr || member->cast2NxNonPersClassMember() != nullptr) {
    return desc->cast2NxMetaClass();
  }
  // Persistent containers are left out on purpose of the test: only other containers go on to the
  // element class.
  if (member->cast2NxContainerMember() == nullptr || member->cast2NxPersContainerMember() != nullptr) {
    return nullptr;
  }
  // For a container the value class is that of its elements. A set that is not a class set has
  // none, so the result is null.
  NxMetaClassSet* set = desc->cast2NxMetaClassSet();
  NxMetaTypeHandle* element = set != nullptr ? set->GetElementHandle() : nullptr;
  NxMetaType* elementDesc = element != nullptr ? element->GetLoaded() : nullptr;
  return elementDesc != nullptr ? elementDesc->cast2NxMetaClass() : nullptr;
}
