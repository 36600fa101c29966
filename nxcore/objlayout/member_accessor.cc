// Generic access to one member of an instance in memory.
#include "inc/nxmemberaccessor.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxstring.h"

namespace {

// Names are compared exactly, wildcard characters taken literally.
constexpr u16 kNameEquality = NxCMP_EQ | NxCMP_IGNOREWILDCARDS;

// Passes a null parameter on as a null member, so callers can chain it with a lookup that found
// nothing.
NxMember* MemberOf(const NxMemberParam* param) {
  return param != nullptr ? param->GetMember() : nullptr;
}

// The base type id of a member of a base type, else -1.
int BaseTypeOf(NxMember* member) {
  NxTypeMember* typed = member != nullptr ? member->cast2NxTypeMember() : nullptr;
  return typed != nullptr ? typed->GetTypeId() : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and binding

NxMemberAccessor::NxMemberAccessor() = default;

// The member is taken as given, without a check that it belongs to cls; SyncMemberParam drops a
// foreign one at the first step. A nonzero typeSafe turns on the comparison in CheckCode.
NxMemberAccessor::NxMemberAccessor(void* address, NxMemberParam* member, NxMetaClass* cls,
                                   u16 typeSafe)
    : object_(address), class_(cls), member_(member), typeSafe_(typeSafe) {}

// The class has to be set before the selection in the body, because operator[] searches class_. A
// selection that finds nothing raises no error here: member_ is null and the next access returns
// ERR_NX_MBACC_NO_MEMBER.
NxMemberAccessor::NxMemberAccessor(void* address, NxMetaNonPersClass* cls, unsigned index)
    : object_(address), class_(cls) {
  (*this)[index];
}

NxMemberAccessor::NxMemberAccessor(void* address, NxMetaNonPersClass* cls, NxMember* desc)
    : object_(address), class_(cls) {
  (*this)[desc];
}

NxMemberAccessor::NxMemberAccessor(void* address, NxMetaNonPersClass* cls, const NxString& name)
    : object_(address), class_(cls) {
  (*this)[name];
}

// Binds the class and the member without an instance. Of(void*) can supply the address later and
// keeps the selection.
NxMemberAccessor::NxMemberAccessor(NxMetaClass* cls, unsigned index) : class_(cls) {
  (*this)[index];
}

NxMemberAccessor::NxMemberAccessor(NxMetaClass* cls, NxMember* desc) : class_(cls) {
  (*this)[desc];
}

NxMemberAccessor::NxMemberAccessor(NxMetaClass* cls, const NxString& name) : class_(cls) {
  (*this)[name];
}

// Of must run first, since it supplies the class that the selection searches.
NxMemberAccessor::NxMemberAccessor(NxObject* object, unsigned index) {
  Of(object);
  (*this)[index];
}

NxMemberAccessor::NxMemberAccessor(NxObject* object, NxMember* desc) {
  Of(object);
  (*this)[desc];
}

NxMemberAccessor::NxMemberAccessor(NxObject* object, const NxString& name) {
  Of(object);
  (*this)[name];
}

NxMemberAccessor::~NxMemberAccessor() = default;

// Class and selected member stay as they are, so one accessor can be moved over many instances of
// a class. The address is not checked against class_; it must fit that class's layout.
NxMemberAccessor& NxMemberAccessor::Of(void* address) {
  object_ = address;
  return *this;
}

// The selection is not copied and may still belong to the former class. Select again, or call
// Reset, before reading through the new binding.
NxMemberAccessor& NxMemberAccessor::Of(const NxMemberAccessor& other) {
  object_ = other.object_;
  class_ = other.class_;
  return *this;
}

NxMemberAccessor& NxMemberAccessor::Of(NxObject* object) {
  // A null object leaves the previous binding in place instead of clearing it.
  if (object == nullptr) return *this;
  NxMetaType* type = object->GetMetaType();
  class_ = type != nullptr ? type->cast2NxMetaClass() : nullptr;
  object_ = object->GetBaseAddress();
  // An object that cannot be loaded has no members to reach.
  if (object->Load() < 0) object_ = nullptr;
  return *this;
}

// ---------------------------------------------------------------------------
// Selection and stepping

NxMemberAccessor& NxMemberAccessor::operator[](unsigned index) {
  member_ = class_ != nullptr ? class_->GetMemberParamAt(index) : nullptr;
  return *this;
}

// Matches the member description by address, not by name, so an equally named member of another
// class description is not found. The first empty parameter ends the search.
NxMemberAccessor& NxMemberAccessor::operator[](NxMember* desc) {
  member_ = nullptr;
  if (class_ == nullptr) return *this;
  for (u32 i = 0; i < class_->GetNumMemberParams(); ++i) {
    NxMemberParam* param = class_->GetMemberParamAt(i);
    if (param == nullptr) break;
    if (param->GetMember() == desc) {
      member_ = param;
      break;
    }
  }
  return *this;
}

// With the parameters id (base), name, id (derived), the name "id" selects index 2; the base's id
// is reachable by index or description. The loop counts an unsigned i from the number of
// parameters minus 1 down to 0 and does not run for a class without members.
NxMemberAccessor& NxMemberAccessor::operator[](const NxString& name) {
  member_ = nullptr;
  if (class_ == nullptr) return *this;
  // From the last: a derived class's member comes after the base's.
  for (u32 i = class_->GetNumMemberParams(); i-- > 0;) {
    NxMember* member = MemberOf(class_->GetMemberParamAt(i));
    if (member != nullptr && member->GetMemberName().Compare(name, -1, kNameEquality) == 0) {
      member_ = class_->GetMemberParamAt(i);
      break;
    }
  }
  return *this;
}

// Turns the selected parameter back into its index, which is not stored, by a linear search. A
// parameter not in class_, such as one left over after a rebinding, is cleared and gives -1, so
// stepping cannot go on from a foreign member.
int NxMemberAccessor::SyncMemberParam() {
  if (class_ != nullptr && member_ != nullptr) {
    for (u32 i = 0; i < class_->GetNumMemberParams(); ++i) {
      if (class_->GetMemberParamAt(i) == member_) return static_cast<int>(i);
    }
  }
  member_ = nullptr;
  return -1;
}

NxMemberAccessor& NxMemberAccessor::Reset() {
  member_ = class_ != nullptr ? class_->GetMemberParamAt(0) : nullptr;
  return *this;
}

NxMemberAccessor& NxMemberAccessor::operator++() {
  // Next leaves the selection alone when there is no class; the increment has to clear it, so that
  // case is handled here.
  if (class_ == nullptr) {
    member_ = nullptr;
    return *this;
  }
  return Next(1);
}

NxMemberAccessor NxMemberAccessor::operator++(int) {
  NxMemberAccessor before(*this);
  ++*this;
  return before;
}

NxMemberAccessor& NxMemberAccessor::operator--() {
  if (class_ == nullptr) {
    member_ = nullptr;
    return *this;
  }
  // Stepping back from index 0, or from no valid selection, ends at null. From there ++ does not
  // return to the first member, because SyncMemberParam finds no index; Reset or operator[] must
  // select again.
  const int at = SyncMemberParam();
  member_ = at > 0 ? class_->GetMemberParamAt(static_cast<u32>(at - 1)) : nullptr;
  return *this;
}

NxMemberAccessor NxMemberAccessor::operator--(int) {
  NxMemberAccessor before(*this);
  --*this;
  return before;
}

// n may be negative. With 5 parameters and index 3 selected, Next(1) selects index 4 and Next(2)
// gives null, as does Next(-4). A selection that SyncMemberParam could not find is already null on
// return.
NxMemberAccessor& NxMemberAccessor::Next(int n) {
  if (class_ == nullptr) return *this;
  const int at = SyncMemberParam();
  if (at < 0) return *this;
  // Added in 64 bits, so a large n cannot overflow and wrap back into the valid range.
  const i64 next = static_cast<i64>(at) + n;
  member_ = next >= 0 && next < static_cast<i64>(class_->GetNumMemberParams())
                ? class_->GetMemberParamAt(static_cast<u32>(next))
                : nullptr;
  return *this;
}

// ---------------------------------------------------------------------------
// Queries

char NxMemberAccessor::GetTypeId() const {
  // Members that are not of a base type, and an accessor without a selection, both give NxNULL_T.
  const int id = BaseTypeOf(MemberOf(member_));
  return id >= 0 ? static_cast<char>(id) : NxNULL_T;
}

NxMember* NxMemberAccessor::GetMemberDesc() const { return MemberOf(member_); }

// Without a selected member, name keeps what the caller had in it, so an unchanged string is no
// proof of a match.
NxString& NxMemberAccessor::GetMemberName(NxString& name) const {
  NxMember* member = MemberOf(member_);
  if (member != nullptr) name = member->GetMemberName();
  return name;
}

bool NxMemberAccessor::CheckType(NxMember* member, char code) {
  const int id = BaseTypeOf(member);
  // char may be signed: an id of 200 would arrive as -56 and match only after the cast to u8.
  return id >= 0 && id == static_cast<u8>(code);
}

// Only the crosswise pairs count here; identical codes give false and are left to CheckType, which
// is why CheckCode asks both.
bool NxMemberAccessor::CheckTypeForEqualTypes(NxMember* member, char code) {
  // Same width and signedness under two names.
  switch (BaseTypeOf(member)) {
    case NxINT_T: return code == Nx4B_T;
    case Nx4B_T: return code == NxINT_T;
    case NxUNSIGNED_T: return code == NxU4B_T;
    case NxU4B_T: return code == NxUNSIGNED_T;
    default: return false;
  }
}

// A class counts as its own base. Otherwise the search goes depth first through the direct
// parents: for C from B from A, IsBaseClass(A, C) tests C, then B, then A. Null on either side is
// false, which the setters use to refuse an object or reference whose class cannot be determined.
bool NxMemberAccessor::IsBaseClass(NxMetaClass* base, NxMetaClass* derived) {
  if (base == nullptr || derived == nullptr) return false;
  // Equal class numbers are enough, so two separate descriptions of one class match even though
  // their addresses differ.
  if (base == derived || base->GetDescId().classNumber == derived->GetDescId().classNumber) {
    return true;
  }
  for (u32 i = 0; i < derived->GetNumInherit(); ++i) {
    NxInherit* entry = nullptr;
    // An inheritance entry that cannot be read, or whose handle yields no class description below,
    // is skipped; a base reachable only through it is not found.
    if (derived->GetInherit(entry, static_cast<int>(i), NxSTART) != 0 || entry == nullptr) continue;
    NxMetaTypeHandle* handle = entry->GetHandle();
    NxMetaType* type = handle != nullptr ? handle->GetLoaded() : nullptr;
    NxMetaClass* parent = type != nullptr ? type->cast2NxMetaClass() : nullptr;
    // The comparison with derived keeps a class listed as its own parent from recursing without
    // end.
    if (parent != nullptr && parent != derived && IsBaseClass(base, parent)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Raw and typed access

int NxMemberAccessor::CheckCode(char code) const {
  // The type check is skipped for NxACC_ANY_TYPE and for accessors built without type safety.
  // Without a selected member a real check fails, since the type id is then -1.
  if (code == NxACC_ANY_TYPE || typeSafe_ == 0) return 0;
  NxMember* member = MemberOf(member_);
  return CheckType(member, code) || CheckTypeForEqualTypes(member, code)
             ? 0
             : ERR_NX_MBACC_TYPE_MISMATCH;
}

// Needs a selected member and an instance; neither is tested here, so callers check both first.
// With a class offset of 16 and a member offset of 8, the result is object_ plus 24.
void* NxMemberAccessor::MemberAddress() const {
  const u16 base = class_ != nullptr ? static_cast<u16>(class_->GetObjectOffset()) : 0;
  return static_cast<u8*>(object_) + base + member_->GetMemOffset();
}

// Writes *address only on success. The tests for member and instance must come before
// MemberAddress, which dereferences one and adds to the other.
int NxMemberAccessor::_Get(void** address, char typeCode) const {
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  if (object_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  const int rc = CheckCode(typeCode);
  if (rc != 0) return rc;
  *address = MemberAddress();
  return 0;
}

// ---------------------------------------------------------------------------
// Object-valued members

namespace {

// The persistent class a member of a persistent class points to, or null.
NxMetaPersClass* PersistentTarget(NxMember* member) {
  // Both conditions matter: the member must be declared as a persistent class member, and its
  // linked description must be a persistent class.
  if (member == nullptr || member->cast2NxPersClassMember() == nullptr) return nullptr;
  NxMetaType* linked = member->GetLinkedDesc();
  return linked != nullptr ? linked->cast2NxMetaPersClass() : nullptr;
}

NxMetaClass* ClassOf(NxObject* object) {
  NxMetaType* type = object != nullptr ? object->GetMetaType() : nullptr;
  return type != nullptr ? type->cast2NxMetaClass() : nullptr;
}

// The on-demand description an on-demand member is linked to, or null.
NxMetaOnDemand* OnDemandType(NxMember* member) {
  if (member == nullptr || member->cast2NxOnDemandMember() == nullptr) return nullptr;
  NxMetaType* linked = member->GetLinkedDesc();
  return linked != nullptr ? linked->cast2NxMetaOnDemand() : nullptr;
}

NxMetaClass* ClassIn(NxClassDict* dict, const NxClassId& id) {
  NxMetaTypeHandle* handle = nullptr;
  if (dict == nullptr || dict->Get(handle, id) < 0 || handle == nullptr) return nullptr;
  NxMetaType* type = handle->GetClassDesc();
  return type != nullptr ? type->cast2NxMetaClass() : nullptr;
}

// The class of the object a reference names: from the dictionary of the
// base it is bound to, else from that of the member's own target class.
NxMetaClass* ClassOfTarget(const NxOnDemand& ref, NxMetaClass* target) {
  const NxClassId& named = ref.GetRef().clid;
  // The common case, an object of exactly the declared class, needs no dictionary. When neither
  // dictionary knows the class the result is null, and IsBaseClass then rejects the reference.
  if (target->GetDescId().classNumber == named.classNumber) return target;
  NxBase* base = ref.GetTargetBase();
  NxMetaClass* found = ClassIn(base != nullptr ? base->GetDictionary() : nullptr, named);
  if (found != nullptr) return found;
  NxMetaTypeHandle* own = target->GetHandle();
  return ClassIn(own != nullptr ? own->GetDictionary() : nullptr, named);
}

}  // namespace

int NxMemberAccessor::Get(NxObject*& object) const {
  object = nullptr;
  void* address = nullptr;
  // No type code describes a pointer to an object, so the code check is bypassed and
  // PersistentTarget does the type check, whatever typeSafe_ says.
  int rc = _Get(&address, NxACC_ANY_TYPE);
  if (rc != 0) return rc;
  NxMetaPersClass* target = PersistentTarget(MemberOf(member_));
  if (target == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
  // The member holds the address of the target class's part of the object; the cast leads from
  // there to the NxObject. No link is counted here, so a caller that keeps the pointer must call
  // Remember itself.
  object = target->Cast2NxObject(*static_cast<void**>(address));
  return 0;
}

// The member owns one link on its object: the new object is remembered before the slot changes,
// and the previous one is released last. In that order, a new object that was held only by the
// previous one survives the release. Passing null clears the member.
int NxMemberAccessor::Set(NxObject* object, NxDepthMode depth) {
  if (object_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  NxMember* member = MemberOf(member_);
  NxMetaPersClass* target = PersistentTarget(member);
  // Only a pointer to the member's class or a class derived from it fits.
  if (target == nullptr || member->GetAccMeth() != NxINDIRECT ||
      (object != nullptr && !IsBaseClass(target, ClassOf(object)))) {
    return ERR_NX_MBACC_TYPE_MISMATCH;
  }
  void** slot = static_cast<void**>(MemberAddress());
  NxObject* previous = *slot != nullptr ? target->Cast2NxObject(*slot) : nullptr;
  // Assigning the object already held changes no link count, whatever the depth.
  if (previous == object) return 0;
  // A shallow release of the previous object is no release at all: refuse
  // before the member changes.
  if (previous != nullptr && depth == NxSHALLOW) return ERR_NX_ILLEGAL_PARAMETER;
  if (object != nullptr) {
    // A failure here returns with the slot and the previous object's links untouched.
    const int rc = object->Remember();
    if (rc < 0) return rc;
    // The slot needs the address of the target class's part, the reverse of the cast used to read
    // the previous object. The member's dictionary goes with the class id to identify that class.
    NxMetaTypeHandle* handle = member->GetHandle();
    *slot = object->GetAddressPoint(
        NxClassIdentifier(target->GetDescId(), handle != nullptr ? handle->GetDictionary() : nullptr));
  } else {
    *slot = nullptr;
  }
  if (previous == nullptr) return 0;
  if (depth == NxFLAT) {
    (void)previous->ForgetCycle(NxFLAT);  // its count is its own business now
    return 0;
  }
  const int released = previous->ForgetCycle(depth);
  // ForgetCycle returns the links left on success, so 2 becomes 0 here and only errors pass
  // through. The member already holds the new object by then; a negative result does not undo the
  // assignment.
  return released < 0 ? released : 0;
}

// Each failure overwrites ref with an empty reference, so the caller never keeps a stale one. On
// success ref is assigned from the member and is not an alias of it.
int NxMemberAccessor::Get(NxOnDemand& ref) const {
  NxOnDemand empty;
  void* address = nullptr;
  const int rc = _Get(&address, NxACC_ANY_TYPE);
  if (rc != 0) {
    ref = empty;
    return rc;
  }
  NxMetaType* linked = MemberOf(member_)->GetLinkedDesc();
  NxMetaOnDemand* desc = linked != nullptr ? linked->cast2NxMetaOnDemand() : nullptr;
  if (desc == nullptr) {
    ref = empty;
    return ERR_NX_MBACC_TYPE_MISMATCH;
  }
  NxOnDemand* held = desc->Cast2NxOnDemand(address);
  ref = held != nullptr ? *held : empty;
  return 0;
}

int NxMemberAccessor::Set(NxOnDemand& ref) {
  if (object_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  NxMetaOnDemand* desc = OnDemandType(MemberOf(member_));
  if (desc == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
  // Only a valid reference has a target class to compare. An empty one skips the check, which is
  // how a member is cleared.
  if (ref.GetRef().IsValid()) {
    NxMetaType* linked = desc->GetLinkedDesc();
    NxMetaClass* target = linked != nullptr ? linked->cast2NxMetaClass() : nullptr;
    // The class named in the reference is compared, so the target object itself need not be
    // loaded. A derived class is accepted, as for pointers.
    if (target == nullptr || !IsBaseClass(target, ClassOfTarget(ref, target))) {
      return ERR_NX_MBACC_TYPE_MISMATCH;
    }
  }
  NxOnDemand* held = desc->Cast2NxOnDemand(MemberAddress());
  if (held != nullptr) *held = ref;
  return 0;
}

// Serves both ways of pointing at an object: an on-demand member gives its stored reference
// without loading the target, a pointer member asks the object in memory. ref is reset first, so
// it is empty after an error.
int NxMemberAccessor::GetReference(NxRef& ref) const {
  ref = NxRef();
  void* address = nullptr;
  int rc = _Get(&address, NxACC_ANY_TYPE);
  if (rc != 0) return rc;
  NxMember* member = MemberOf(member_);
  if (member->cast2NxOnDemandMember() != nullptr) {
    NxMetaOnDemand* desc = OnDemandType(member);
    if (desc == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
    NxOnDemand* held = desc->Cast2NxOnDemand(address);
    if (held == nullptr) return ERR_NX_INTERNAL_ERROR;
    ref = held->GetRef();
    return 0;
  }
  NxMetaPersClass* target = PersistentTarget(member);
  if (target == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
  NxObject* object = *static_cast<void**>(address) != nullptr
                         ? target->Cast2NxObject(*static_cast<void**>(address))
                         : nullptr;
  // A null pointer member ends here with an error code, not with success and an empty reference.
  if (object == nullptr) return ERR_NX_INTERNAL_ERROR;
  object->GetRef(ref);
  return 0;
}

// The result points into the instance, not at a copy: changes through it change the member, and it
// must not outlive the instance.
int NxMemberAccessor::Get(NxSet*& set) {
  set = nullptr;
  void* address = nullptr;
  int rc = _Get(&address, NxACC_ANY_TYPE);
  if (rc != 0) return rc;
  NxMetaType* linked = MemberOf(member_)->GetLinkedDesc();
  // A set of base types is used at the member's address as it is; a set of classes needs its
  // description to find the NxSet part.
  if (linked != nullptr && linked->cast2NxMetaTypeSet() != nullptr) {
    set = static_cast<NxSet*>(address);
    return 0;
  }
  NxMetaNonPersClassSet* classes = linked != nullptr ? linked->cast2NxMetaNonPersClassSet() : nullptr;
  if (classes == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
  set = classes->Cast2NxSet(address);
  return 0;
}

int NxMemberAccessor::Get(NxObjectSet*& set) {
  set = nullptr;
  void* address = nullptr;
  int rc = _Get(&address, NxACC_ANY_TYPE);
  if (rc != 0) return rc;
  NxMetaType* linked = MemberOf(member_)->GetLinkedDesc();
  if (linked == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
  // Sets of references and sets of persistent objects both offer an NxObjectSet, but each only
  // through the cast of its own description. Other sets are a type mismatch.
  if (NxMetaOnDemandSet* refs = linked->cast2NxMetaOnDemandSet()) {
    set = refs->Cast2NxObjectSet(address);
    return 0;
  }
  if (NxMetaPersClassSet* objects = linked->cast2NxMetaPersClassSet()) {
    set = objects->Cast2NxObjectSet(address);
    return 0;
  }
  return ERR_NX_MBACC_TYPE_MISMATCH;
}

// Dereferences member_ without a test, so the caller must have checked the selection.
int NxMemberAccessor::EmbeddedClass(NxMetaClass*& embedded) const {
  embedded = nullptr;
  NxMember* member = member_->GetMember();
  if (member == nullptr) return ERR_NX_NO_MEMBER;
  if (member->cast2NxNonPersClassMember() == nullptr) return ERR_NX_MBACC_TYPE_MISMATCH;
  NxMetaType* linked = member->GetLinkedDesc();
  embedded = linked != nullptr ? linked->cast2NxMetaClass() : nullptr;
  return embedded != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
}

// Lets the caller descend into an embedded object: with the member at object_ plus 24, inner
// starts there, on the embedded class's first member. On an error inner is unchanged.
int NxMemberAccessor::Get(NxMemberAccessor& inner) const {
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  if (object_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  NxMetaClass* embedded = nullptr;
  const int rc = EmbeddedClass(embedded);
  if (rc != 0) return rc;
  // The class must be set before Reset, which selects from it. inner has to be a different
  // accessor: MemberAddress still needs this one's own class and member after inner's have been
  // replaced.
  inner.class_ = embedded;
  inner.Reset();
  inner.object_ = MemberAddress();
  return 0;
}
