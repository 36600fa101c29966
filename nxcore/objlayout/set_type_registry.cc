#include "nxcore/objlayout/set_type_registry.h"

#include <mutex>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypefactory.h"
#include "inc/nxstring.h"

namespace {

// Serialises look-up and registration of on-the-fly types: a second
// thread finds what the first one added.
std::mutex& RegistryMutex() {
  static std::mutex* mutex = new std::mutex();  // outlives every caller
  return *mutex;
}

// The class id of a description the dictionary is to number: class
// number 0 (the null id would be kept as it is, the same for every type).
NxClassId Unnumbered() { return NxClassId(); }

// Kinds with a word stay; the others stand for NxLSET, so that the type
// looked up is the one registered.
NxSetType Registered(NxSetType kind) {
  return kind == NxCSET || kind == NxLSET || kind == NxHSET ? kind : NxLSET;
}

const char* Word(NxSetType kind) {
  return kind == NxCSET ? "CSet" : kind == NxHSET ? "HSet" : "LSet";
}

std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? text : "";
}

// Links, prepares and adds a description made for the dictionary, of the
// kind `as` takes it for; on any failure it is destroyed, and null is the
// answer.
template <class As>
auto Register(NxClassDict* dict, NxMetaType* made, As as) -> decltype(as(made)) {
  auto* desc = made != nullptr ? as(made) : nullptr;
  u16 changes = 0;
  if (desc == nullptr || desc->Link(0) < 0 || desc->Prepare() < 0 ||
      dict->AddDesc(desc, changes, 1, nullptr) < 0) {
    delete made;
    return nullptr;
  }
  return desc;
}

// The set type of the class under the name, found or made by a set factory
// of the element category.
template <class As>
auto SetType(NxClassDict* dict, const NxString& className, const std::string& name,
             NxSetType kind, NxAccessMethod method, u32 category, As as)
    -> decltype(as(static_cast<NxMetaType*>(nullptr))) {
  NxMetaType* found = nullptr;
  if (dict->Get(&found, NxString(name.c_str())) == 0 && found != nullptr) return as(found);
  NxMetaSetFactory factory(Unnumbered(), kind, method, category, Text(className).c_str(),
                           name.c_str());
  return Register(dict, factory.NewType(dict), as);
}

}  // namespace

namespace nxsettypes {

NxMetaOnDemandSet* OnDemandSetType(NxBase* base, const NxString& className, NxSetType kind) {
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  kind = Registered(kind);
  const std::string onDemandName = Text(className) + "OnDemand";
  std::lock_guard<std::mutex> hold(RegistryMutex());
  NxMetaType* onDemand = nullptr;
  const int rc = dict->Get(&onDemand, NxString(onDemandName.c_str()));
  if (rc == ERR_NX_NO_CLASSDESC) {
    NxMetaOnDemandFactory factory(Unnumbered(), Text(className).c_str());
    if (Register(dict, factory.NewType(dict),
                 [](NxMetaType* d) { return d->cast2NxMetaOnDemand(); }) == nullptr) {
      return nullptr;
    }
  } else if (rc < 0) {
    return nullptr;
  }
  return SetType(dict, className, onDemandName + Word(kind), kind, NxDIRECT, NxFACTORY_ONDEMAND,
                 [](NxMetaType* d) { return d->cast2NxMetaOnDemandSet(); });
}

NxMetaPersClassSet* ObjectSetType(NxBase* base, const NxString& className, NxSetType kind) {
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  kind = Registered(kind);
  std::lock_guard<std::mutex> hold(RegistryMutex());
  return SetType(dict, className, Text(className) + "Indirect" + Word(kind), kind, NxINDIRECT,
                 NxFACTORY_PERSCLASS,
                 [](NxMetaType* d) { return d->cast2NxMetaPersClassSet(); });
}

}  // namespace nxsettypes
