// Descriptions looked up by name, and the derived type names built from a
// class name.
#include "inc/nxclassbyname.h"

#include <string>

#include "inc/nxbase.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"

namespace {

// The word a set kind adds to a type name; null for the kinds without one.
const char* KindWord(NxSetType kind) {
  switch (kind) {
    case NxCSET:
      return "CSet";
    case NxLSET:
      return "LSet";
    case NxHSET:
      return "HSet";
    default:
      return nullptr;
  }
}

// A null text comes back as an empty string, so the name building below can append to it without a
// null check.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? text : "";
}

NxMetaType* Named(NxBase* base, const std::string& name) {
  return GetMetaType(base, NxString(name.c_str()));
}

// The set description named className + infix + the kind's word.
NxMetaType* SetNamed(NxBase* base, const NxString& className, const char* infix,
                     NxSetType kind) {
  const char* word = KindWord(kind);
  // A kind without a word ends here, before a lookup could run under a name that lacks its ending.
  if (word == nullptr) return nullptr;
  // Class name "Person", infix "Indirect" and NxLSET give "PersonIndirectLSet"; with an empty
  // infix the name is "PersonLSet".
  return Named(base, Text(className) + infix + word);
}

}  // namespace

// A null base, a base without a dictionary and a failed lookup all give null, so a caller cannot
// tell these cases apart.
NxMetaType* GetMetaType(NxBase* base, const NxString& name) {
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  NxMetaType* desc = nullptr;
  if (dict->Get(&desc, name) < 0) return nullptr;
  return desc;
}

NxMetaType* GetMetaType(NxBase* base, NxClassId& id) {
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  NxMetaType* desc = nullptr;
  // Only a negative code counts as failure; whatever the call left in desc is then dropped.
  if (dict->GetWithVersion(&desc, id) < 0) return nullptr;
  return desc;
}

NxMetaClass* GetMetaClass(NxBase* base, const NxString& name) {
  NxMetaType* desc = GetMetaType(base, name);
  return desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
}

NxMetaPersClass* GetMetaPersClass(NxBase* base, const NxString& name) {
  NxMetaType* desc = GetMetaType(base, name);
  return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
}

NxMetaNonPersClass* GetMetaNonPersClass(NxBase* base, const NxString& name) {
  NxMetaType* desc = GetMetaType(base, name);
  return desc != nullptr ? desc->cast2NxMetaNonPersClass() : nullptr;
}

NxMetaOnDemand* GetMetaOnDemand(NxBase* base, const NxString& className) {
  // On-demand types have no set kind here, so the name is the class name plus "OnDemand" and goes
  // straight to Named.
  NxMetaType* desc = Named(base, Text(className) + "OnDemand");
  return desc != nullptr ? desc->cast2NxMetaOnDemand() : nullptr;
}

NxMetaOnDemandSet* GetMetaOnDemandSet(NxBase* base, const NxString& className, NxSetType kind) {
  NxMetaType* desc = SetNamed(base, className, "OnDemand", kind);
  return desc != nullptr ? desc->cast2NxMetaOnDemandSet() : nullptr;
}

NxMetaPersClassSet* GetMetaPersClassSet(NxBase* base, const NxString& className,
                                        NxSetType kind) {
  NxMetaType* desc = SetNamed(base, className, "Indirect", kind);
  return desc != nullptr ? desc->cast2NxMetaPersClassSet() : nullptr;
}

NxMetaNonPersClassSet* GetMetaNonPersClassSet(NxBase* base, const NxString& className,
                                              NxSetType kind) {
  // The empty infix is what sets these names apart from the "Indirect" and "OnDemand" sets of the
  // same class.
  NxMetaType* desc = SetNamed(base, className, "", kind);
  return desc != nullptr ? desc->cast2NxMetaNonPersClassSet() : nullptr;
}

// Positions count from 0. The value ~0u stands for "not found" and is also the answer for a null
// class, so test for it before using the result as an index.
u32 GetMemberPos(NxMetaClass* cls, const NxString& memberName) {
  if (cls == nullptr) return ~0u;
  for (u32 pos = 0; pos < cls->GetNumMember(); ++pos) {
    NxMember* member = nullptr;
    // A failed or null member ends the whole search as not found; later members are not tried.
    if (cls->GetMember(member, static_cast<int>(pos), NxSTART) != 0 || member == nullptr) break;
    if (member->GetMemberName() == memberName) return pos;
  }
  return ~0u;
}

const NxClassId& GetClassId(NxBase* base, const NxString& name) {
  NxMetaType* desc = GetMetaType(base, name);
  // An unknown name and a description without a handle yield two different ids: _NxNoClassId here,
  // NxInvalidClassId() below.
  if (desc == nullptr) return _NxNoClassId;
  NxMetaTypeHandle* handle = desc->GetHandle();
  return handle != nullptr ? handle->GetDescId() : NxInvalidClassId();
}
