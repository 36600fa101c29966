// Linking descriptions: the names a loaded description holds (bases,
// member types, set elements, reference targets) are resolved into the
// handles of the descriptions they denote. A shallow link (deep 0) is the
// first use of a class; a deep link (deep 1) is the consistency check of a
// dictionary, which records its findings in link error words and the
// dictionary's link error list and goes on.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/schema/linking_scope.h"

namespace {

// The running thread's scopes, innermost first.
thread_local NxDictLinkingScope* tCurrentScope = nullptr;

// Holders of the linking bit by dictionary. A dictionary is in the table
// only while it has holders, so an entry never outlives its dictionary.
struct LinkingHolders {
  unsigned count = 0;
  bool owned = false;  // the first holder set the bit, so the last resets it
};

std::mutex& HoldersMutex() {
  static std::mutex* mutex = new std::mutex();  // outlives every caller
  return *mutex;
}

std::unordered_map<const NxBase*, LinkingHolders>& Holders() {
  static auto* holders = new std::unordered_map<const NxBase*, LinkingHolders>();
  return *holders;
}

}  // namespace

void NxHoldDictLinking(NxBase* dict) {
  if (dict == nullptr) return;
  std::lock_guard<std::mutex> hold(HoldersMutex());
  LinkingHolders& holders = Holders()[dict];
  if (holders.count++ == 0) {
    holders.owned = (dict->GetRunningMode() & NxRM_DICT_LINKING) == 0;
    if (holders.owned) dict->SetRunningMode(NxRM_DICT_LINKING);
  }
}

void NxReleaseDictLinking(NxBase* dict) {
  if (dict == nullptr) return;
  std::lock_guard<std::mutex> hold(HoldersMutex());
  auto found = Holders().find(dict);
  if (found == Holders().end() || --found->second.count != 0) return;
  if (found->second.owned) dict->ResetRunningMode(NxRM_DICT_LINKING);
  Holders().erase(found);
}

NxDictLinkingScope::NxDictLinkingScope(NxClassDict* dict) : dict_(dict), outer_(tCurrentScope) {
  NxHoldDictLinking(dict_);
  tCurrentScope = this;
}

NxDictLinkingScope::~NxDictLinkingScope() {
  tCurrentScope = outer_;
  NxReleaseDictLinking(dict_);
}

bool NxDictLinkingScope::RunsIn(const NxClassDict* dict) {
  for (const NxDictLinkingScope* s = tCurrentScope; s != nullptr; s = s->outer_) {
    if (s->dict_ == dict) return true;
  }
  return false;
}

namespace {

bool IsShallowLinked(u32 state) {
  return state == NxLINKING || state == NxLINKED || state == NxPREPARING ||
         state == NxREADYFORWORK;
}

NxMetaType* Loaded(const NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetLoaded() : nullptr;
}

// The description the handle names, loaded when needed but neither linked
// nor prepared.
NxMetaType* LoadedOrLoad(NxMetaTypeHandle* handle, int& error) {
  error = 0;
  if (handle == nullptr) return nullptr;
  NxMetaType* desc = handle->GetLoaded();
  if (desc == nullptr) desc = handle->GetClassPtr(error, 1);
  return desc;
}

// Look-ups made during a link mark the run, so that the handles they
// reach start no link of their own. A look-up that finds nothing gives
// ERR_NX_NO_CLASSDESC.
template <class Get>
int LookUpWith(NxClassDict* dict, NxMetaType*& found, Get get) {
  NxDictLinkingScope scope(dict);
  found = nullptr;
  const int rc = get();
  if (rc >= 0 && found == nullptr) return ERR_NX_NO_CLASSDESC;
  return rc;
}
int LookUp(NxClassDict* dict, NxMetaType*& found, NxClassId& id, const NxString& name,
           unsigned short exact) {
  return LookUpWith(dict, found, [&] { return dict->GetCD(&found, id, name, exact); });
}
int LookUpByName(NxClassDict* dict, NxMetaType*& found, const NxString& name) {
  return LookUpWith(dict, found, [&] { return dict->Get(&found, name); });
}
int LookUpNewest(NxClassDict* dict, NxMetaType*& found, u32 classNumber) {
  return LookUpWith(dict, found, [&] { return dict->Get(&found, classNumber); });
}
int LookUpWithVersion(NxClassDict* dict, NxMetaType*& found, const NxClassId& id) {
  return LookUpWith(dict, found, [&] { return dict->GetWithVersion(&found, id); });
}

// A deep link of the found description; "linked before" is success.
int DeepLink(NxMetaType* found) {
  const int rc = found->Link(1);
  return rc == 1 ? 0 : rc;
}

NxClassDict* DictOf(const NxObject* object) {
  NxBase* base = object->GetBase();
  return base != nullptr ? base->cast2NxClassDict() : nullptr;
}

bool IsUnset(const NxClassId& id) { return id.classNumber == 0 && id.version == 0; }

}  // namespace

// The common step of every description.

int NxMetaType::Link(short deep) {
  if (deep == 0) {
    if (IsShallowLinked(state)) return 1;
    state = NxLINKING;
    return 0;
  }
  if (IsShallowLinked(state) || state == NxREADYFORLINK) return 1;
  linkError = 0;
  NxClassDict* dict = GetClassDict();
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  NxMetaType* found = nullptr;
  NxClassId id = descid;
  const int rc = LookUp(dict, found, id, typeName, 1);
  if (rc < 0) return rc;
  if (found->GetHandle() != nullptr) handle = found->GetHandle();
  if (found != this) dict->GetLinkErrorMgr()->Double(this, found);
  state = NxREADYFORLINK;
  return rc;
}

namespace {

// The start every typed description's link shares: the dictionary, with
// the common step's result in `rc`. Null when the caller answers `rc` at
// once: no dictionary, the common step failed, or the description was
// linked already (rc 0).
NxClassDict* StartLink(NxMetaType* type, short deep, int& rc) {
  NxClassDict* dict = type->GetClassDict();
  if (dict == nullptr) {
    rc = ERR_NX_NOT_ASSIGNED;
    return nullptr;
  }
  rc = type->NxMetaType::Link(deep);
  if (rc == 1) rc = 0;
  else if (rc >= 0) return dict;
  return nullptr;
}

}  // namespace

int NxMetaBasicType::Link(short deep) {
  if (GetClassDict() == nullptr) return ERR_NX_NOT_ASSIGNED;
  const int rc = NxMetaType::Link(deep);
  if (rc < 0) return rc;
  state = NxLINKED;
  return 0;
}

// Classes.

namespace {

// The base class an inheritance entry names, loaded; null with an error
// when it cannot be had.
NxMetaClass* BaseClassOf(NxInherit* entry, int& error) {
  NxMetaType* desc = LoadedOrLoad(entry->GetHandle(), error);
  NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
  if (base == nullptr && error >= 0) error = ERR_NX_NO_CLASSDESC;
  return base;
}

}  // namespace

int NxMetaClass::Link(short deep) {
  int rc = 0;
  NxClassDict* dict = StartLink(this, deep, rc);
  if (dict == nullptr) return rc;
  rc = 0;

  for (u32 k = 0; k < inherits.GetNum() && rc >= 0; ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    rc = entry->Link(deep);
    if (rc < 0) {
      dict->GetLinkErrorMgr()->Append(ERR_NX_LINK_INHERIT, this, nullptr, entry, nullptr);
      break;
    }
    rc = 0;
    // A base without a name (none) contributes nothing.
    if (entry->GetHandle() == nullptr) continue;
    NxMetaClass* base = BaseClassOf(entry, rc);
    if (base == nullptr) break;
    if (!IsShallowLinked(base->GetState())) {
      rc = base->Link(0);
      if (rc < 0) break;
      rc = 0;
    }
    classattr |= base->GetClassAttr() & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED |
                                         NxDIAMOND_INHERITED);
    classattr |= static_cast<u16>(entry->GetAttr() & (NxVIRTUAL_INHERITED | NxDIAMOND_INHERITED));
  }
  if (rc >= 0 && inherits.GetNum() > 1) classattr |= NxMULTIPLE_INHERITED;

  if (rc >= 0 && (classattr & NxVIRTUAL_INHERITED) != 0 &&
      (classattr & NxMULTIPLE_INHERITED) != 0 && (classattr & NxDIAMOND_INHERITED) == 0) {
    // Depth first through the inheritance graph: a base met on a second
    // path makes this class a diamond.
    struct Frame {
      NxMetaClass* cls;
      u32 next;
    };
    std::vector<Frame> stack{{this, 0}};
    std::vector<NxClassId> met{descid};
    while (!stack.empty() && rc >= 0) {
      NxMetaClass* top = stack.back().cls;
      if (stack.back().next >= top->GetNumInherit()) {
        stack.pop_back();
        if (!stack.empty() && (top->classattr & NxDIAMOND_INHERITED) != 0) {
          stack.back().cls->classattr |= NxDIAMOND_INHERITED;
        }
        continue;
      }
      NxInherit* entry = top->inherits.nts_Element(stack.back().next++);
      rc = entry->Link(0);
      if (rc < 0) break;
      rc = 0;
      if ((entry->GetAttr() & NxDIAMOND_INHERITED) != 0) {
        top->classattr |= NxDIAMOND_INHERITED;
        continue;
      }
      if (entry->GetHandle() == nullptr) continue;
      NxMetaClass* base = BaseClassOf(entry, rc);
      if (base == nullptr) break;
      const NxClassId& id = base->GetDescId();
      if (std::any_of(met.begin(), met.end(),
                      [&id](const NxClassId& m) { return (m != id) == 0; })) {
        classattr |= NxDIAMOND_INHERITED;
        continue;
      }
      met.push_back(id);
      stack.push_back({base, 0});
    }
  }

  for (u32 k = 0; k < member.GetNum() && rc >= 0; ++k) {
    NxMember* m = static_cast<NxMember*>(member.nts_Element(k));
    if (m == nullptr || m->IsStatic() || m->IsTransient()) continue;
    rc = m->Link(deep);
    if (rc < 0) {
      dict->GetLinkErrorMgr()->Append(ERR_NX_LINK_REFERENT, this, m, nullptr, nullptr);
      break;
    }
    rc = 0;
  }

  if (rc < 0) {
    SetStateUndefined();
    return rc;
  }
  if (deep == 0) state = NxLINKED;
  return 0;
}

int NxMetaPersContainer::Link(short deep) {
  const bool linkedBefore =
      deep == 0 ? IsShallowLinked(state) : (IsShallowLinked(state) || state == NxREADYFORLINK);
  int rc = NxMetaClass::Link(deep);
  if (rc < 0 || linkedBefore) return rc < 0 ? rc : 0;
  NxClassDict* dict = GetClassDict();
  NxMetaType* elem = nullptr;
  const NxClassId stored = LinkOdReg;
  if (elemHandle != nullptr) {
    elem = elemHandle->GetLoaded();
    if (elem == nullptr) rc = ERR_NX_NO_CLASSDESC;
    else LinkOdReg = elem->GetDescId();
  } else if (!IsUnset(LinkOdReg)) {
    rc = LookUpNewest(dict, elem, LinkOdReg.classNumber);
    if (rc >= 0 && elem->cast2NxMetaNonPersClass() != nullptr) {
      rc = LookUpWithVersion(dict, elem, LinkOdReg);
    }
  } else {
    rc = LookUpByName(dict, elem, linkname);
  }
  if (rc >= 0) {
    rc = 0;
    if (deep != 0) {
      NxLinkErrorMgr* errors = dict->GetLinkErrorMgr();
      errors->DescAlreadySet(this, Loaded(elemHandle), elem);
      errors->Linkname(this, elem, linkname);
      errors->NewerFound(this, elem, stored);
      rc = DeepLink(elem);
    } else {
      if (IsUnset(LinkOdReg)) LinkOdReg = elem->GetDescId();
      state = NxLINKED;
      elemHandle = elem->GetHandle();
    }
  }
  if (rc < 0 || linkError != 0) SetStateUndefined();
  return rc;
}

int NxMetaPersContainer::PreLinkWith(NxMetaBasicType* basicType) {
  if (basicType == nullptr) return ERR_NX_LINK_DESC_CLASSTYPE;
  elemHandle = basicType->GetHandle();
  LinkOdReg = basicType->GetDescId();
  return 0;
}

// Reference types.

int NxMetaOnDemand::Link(short deep) {
  int rc = 0;
  NxClassDict* dict = StartLink(this, deep, rc);
  if (dict == nullptr) return rc;
  NxMetaType* target = nullptr;
  const NxClassId stored = LinkOdReg;
  rc = !IsUnset(LinkOdReg) ? LookUpNewest(dict, target, LinkOdReg.classNumber)
                           : LookUpByName(dict, target, linkname);
  if (rc < 0) {
    dict->GetLinkErrorMgr()->Append(ERR_NX_LINK_REFERENT, this, nullptr, nullptr, nullptr);
    state = NxUNDEFINED_DESC_STATE;
    return rc;
  }
  rc = 0;
  if (deep != 0) {
    // The comparisons need the target's loaded description.
    if (Loaded(refHandle) == nullptr) {
      rc = ERR_NX_NO_CLASSDESC;
    } else {
      NxLinkErrorMgr* errors = dict->GetLinkErrorMgr();
      errors->DescAlreadySet(this, Loaded(refHandle), target);
      errors->Linkname(this, target, linkname);
      errors->Classtype(this, target, NxMetaPersClass::ClassIdentifier);
      errors->NewerFound(this, target, stored);
      rc = DeepLink(target);
    }
    if (rc < 0) {
      state = NxUNDEFINED_DESC_STATE;
      return rc;
    }
  } else {
    if (IsUnset(LinkOdReg)) LinkOdReg = target->GetDescId();
    state = NxLINKED;
    refHandle = target->GetHandle();
  }
  if (linkError != 0) state = NxUNDEFINED_DESC_STATE;
  return 0;
}

// Sets.

namespace {

const char kNoLink[] = "__NxNoLink";

// The end of every set link: an error or a recorded finding leaves the
// set unlinked; a finding alone is no error of the link.
int EndSetLink(NxMetaType* set, int rc) {
  if (rc < 0) {
    set->SetState(NxUNDEFINED_DESC_STATE);
    return rc;
  }
  if (set->GetLinkError() != 0) set->SetState(NxUNDEFINED_DESC_STATE);
  return 0;
}

// The deep checks of a set of classes or of basic values against the
// found element description: the element its handle names already
// (`current`), the link name, the kind the element must be and a deleted
// element; then the element's own deep link.
template <class Set>
int DeepCheckSet(Set* set, NxClassDict* dict, NxMetaType* current, NxMetaType* found,
                 const NxString& linkname, const NxClassIdentifier& expected) {
  NxLinkErrorMgr* errors = dict->GetLinkErrorMgr();
  errors->DescAlreadySet(set, current, found);
  errors->Linkname(set, found, linkname);
  errors->Classtype(set, found, expected);
  errors->AlreadyDeleted(set);
  return DeepLink(found);
}

}  // namespace

int NxMetaClassSet::Link(short deep) {
  int rc = 0;
  NxClassDict* dict = StartLink(this, deep, rc);
  if (dict == nullptr) return rc;
  if (linkname == kNoLink) return 0;
  NxMetaType* found = nullptr;
  NxClassId id = LinkOdReg;
  rc = LookUp(dict, found, id, linkname, itemaccmeth == NxDIRECT ? 1 : 0);
  if (rc < 0) {
    dict->GetLinkErrorMgr()->Append(ERR_NX_LINK_REFERENT, this, nullptr, nullptr, nullptr);
    return EndSetLink(this, rc);
  }
  if (deep != 0) {
    return EndSetLink(this, DeepCheckSet(this, dict, Loaded(elemHandle), found, linkname,
                                         NxMetaClass::ClassIdentifier));
  }
  LinkOdReg = found->GetDescId();
  rc = SetDesc(found->cast2NxMetaClass());
  if (rc >= 0) state = NxLINKED;
  return EndSetLink(this, rc);
}

int NxMetaTypeSet::Link(short deep) {
  int rc = 0;
  NxClassDict* dict = StartLink(this, deep, rc);
  if (dict == nullptr) return rc;
  if (linkname == kNoLink) return 0;
  if (linkname.IsEmpty()) return rc;
  NxMetaType* found = nullptr;
  rc = LookUpByName(dict, found, linkname);
  if (rc < 0) {
    dict->GetLinkErrorMgr()->Append(ERR_NX_LINK_REFERENT, this, nullptr, nullptr, nullptr);
    return EndSetLink(this, rc);
  }
  if (deep != 0) {
    // The element of a set of basic values is a basic type, as binding it
    // requires.
    return EndSetLink(this, DeepCheckSet(this, dict, Loaded(elemHandle), found, linkname,
                                         NxMetaBasicType::ClassIdentifier));
  }
  // A set of basic values stays in the type part's state.
  return EndSetLink(this, SetDesc(found->cast2NxMetaBasicType()));
}

int NxMetaOnDemandSet::Link(short deep) {
  int rc = 0;
  NxClassDict* dict = StartLink(this, deep, rc);
  if (dict == nullptr) return rc;
  NxMetaType* found = nullptr;
  const NxClassId stored = LinkOdReg;
  if (!IsUnset(LinkOdReg)) {
    rc = LookUpNewest(dict, found, LinkOdReg.classNumber);
  } else {
    rc = LookUpByName(dict, found, linkname);
    if (rc < 0) {
      dict->GetLinkErrorMgr()->Append(ERR_NX_LINK_REFERENT, this, nullptr, nullptr, nullptr);
    }
  }
  if (rc < 0) return EndSetLink(this, rc);
  if (deep != 0) {
    if (Loaded(elemHandle) == nullptr) return EndSetLink(this, ERR_NX_NO_CLASSDESC);
    NxLinkErrorMgr* errors = dict->GetLinkErrorMgr();
    errors->DescAlreadySet(this, Loaded(elemHandle), found);
    errors->Linkname(this, found, linkname);
    errors->Classtype(this, found, NxMetaOnDemand::ClassIdentifier);
    errors->NewerFound(this, found, stored);
    return EndSetLink(this, DeepLink(found));
  }
  if (IsUnset(LinkOdReg)) LinkOdReg = found->GetDescId();
  elemHandle = found->GetHandle();
  state = NxLINKED;
  return EndSetLink(this, 0);
}

int NxMetaContainerSet::Link(short deep) {
  int rc = 0;
  NxClassDict* dict = StartLink(this, deep, rc);
  if (dict == nullptr) return rc;
  NxMetaType* found = nullptr;
  NxClassId id = LinkOdReg;
  rc = LookUp(dict, found, id, linkname, 1);
  if (rc < 0) return EndSetLink(this, rc);
  if (deep != 0) {
    if (Loaded(elemHandle) == nullptr) return EndSetLink(this, ERR_NX_NO_CLASSDESC);
    NxLinkErrorMgr* errors = dict->GetLinkErrorMgr();
    errors->DescAlreadySet(this, Loaded(elemHandle), found);
    errors->Linkname(this, found, linkname);
    return EndSetLink(this, DeepLink(found));
  }
  LinkOdReg = found->GetDescId();
  elemHandle = found->GetHandle();
  state = NxLINKED;
  return EndSetLink(this, 0);
}

// Inheritance entries.

int NxInherit::Link(short deep) {
  NxClassDict* dict = DictOf(this);
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (classname.IsEmpty()) return 0;
  NxMetaType* found = nullptr;
  NxClassId id = LinkOdReg;
  int rc = LookUp(dict, found, id, classname, 1);
  if (rc < 0) return rc;
  if (deep == 0) {
    if (LinkOdReg.classNumber == 0) LinkOdReg = found->GetDescId();
    handle = found->GetHandle();
    return 0;
  }
  if (handle != nullptr) {
    NxMetaType* loaded = handle->GetLoaded();
    if (loaded == nullptr) return ERR_NX_NO_CLASSDESC;
    if (loaded != found) return ERR_NX_LINK_DESC_ALREADY_SET;
    if (loaded->cast2NxMetaPersClass() == nullptr && loaded->cast2NxMetaNonPersClass() == nullptr) {
      return ERR_NX_LINK_DESC_CLASSTYPE;
    }
  }
  return DeepLink(found);
}

// Members.

int NxMember::Link(short deep) {
  if (deep == 0) {
    if (state == NxLINKED || state == NxREADYFORWORK) return 1;
    state = NxLINKED;
    return 0;
  }
  if (state == NxREADYFORLINK || state == NxLINKED || state == NxREADYFORWORK) return 1;
  state = NxREADYFORLINK;
  return 0;
}

namespace {

// The end of a member's link: an error leaves the member unlinked.
int EndMemberLink(NxMember* m, int rc) {
  if (rc < 0) {
    m->SetState(NxUNDEFINED_DESC_STATE);
    return rc;
  }
  return 0;
}

// The deep checks of a member against the found description: the
// description its handle names already (`current`), the link name and the
// kind it must be; then the found description's own deep link.
int DeepCheck(NxMember* m, NxClassDict* dict, NxMetaType* current, NxMetaType* found,
              const NxClassIdentifier& expected) {
  NxLinkErrorMgr* errors = dict->GetLinkErrorMgr();
  errors->DescAlreadySet(m, current, found);
  errors->Linkname(m, found, m->GetLinkName());
  errors->Classtype(m, found, expected);
  return DeepLink(found);
}

// The link of a member kind that binds the found description's handle
// (references, containers): the description is looked up by the member's
// class id (`linkOdReg`, set from what is found) or its link name, and a
// deep link needs the member's handle to name a loaded description.
int LinkToHandle(NxMember* m, short deep, NxClassId& linkOdReg, unsigned short exact,
                 const NxClassIdentifier& expected) {
  NxClassDict* dict = DictOf(m);
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = m->NxMember::Link(deep);
  if (rc == 1) return 0;
  NxMetaType* found = nullptr;
  NxClassId id = linkOdReg;
  rc = LookUp(dict, found, id, m->GetLinkName(), exact);
  if (rc < 0) return EndMemberLink(m, rc);
  if (deep != 0) {
    NxMetaType* current = Loaded(m->GetHandle());
    if (current == nullptr) return EndMemberLink(m, ERR_NX_NO_CLASSDESC);
    return EndMemberLink(m, DeepCheck(m, dict, current, found, expected));
  }
  linkOdReg = found->GetDescId();
  m->SetHandle(found->GetHandle());
  return 0;
}

}  // namespace

int NxTypeMember::Link(short deep) {
  NxClassDict* dict = DictOf(this);
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = NxMember::Link(deep);
  if (rc == 1) return 0;
  if (linkname.IsEmpty()) return 0;
  NxMetaType* found = nullptr;
  rc = LookUpByName(dict, found, linkname);
  if (rc < 0) return EndMemberLink(this, rc);
  if (deep != 0) {
    // A basic member's type is a basic type, as binding it requires.
    return EndMemberLink(
        this, DeepCheck(this, dict, Loaded(handle), found, NxMetaBasicType::ClassIdentifier));
  }
  return EndMemberLink(this, SetDesc(found->cast2NxMetaBasicType()));
}

int NxClassMember::Link(short deep) {
  NxClassDict* dict = DictOf(this);
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  int rc = NxMember::Link(deep);
  if (rc == 1) return 0;
  NxMetaType* found = nullptr;
  NxClassId id = LinkOdReg;
  rc = LookUp(dict, found, id, linkname, accmeth == NxDIRECT ? 1 : 0);
  if (rc < 0) return EndMemberLink(this, rc);
  if (deep != 0) {
    return EndMemberLink(
        this, DeepCheck(this, dict, Loaded(handle), found, NxMetaClass::ClassIdentifier));
  }
  LinkOdReg = found->GetDescId();
  return EndMemberLink(this, SetDesc(found->cast2NxMetaClass()));
}

int NxOnDemandMember::Link(short deep) {
  return LinkToHandle(this, deep, LinkOdReg, 0, NxMetaOnDemand::ClassIdentifier);
}

int NxContainerMember::Link(short deep) {
  return LinkToHandle(this, deep, LinkOdReg, 1, NxMetaContainer::ClassIdentifier);
}

int NxPersContainerMember::Link(short deep) {
  return LinkToHandle(this, deep, LinkOdReg, 1, NxMetaPersContainer::ClassIdentifier);
}
