// Instances created by class name: objects, extents, references and sets,
// made by the descriptions found (or, for sets of references and of
// persistent objects, registered) in a base's dictionary.
#include "inc/nxallset.h"
#include "inc/nxclassbyname.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "nxcore/objlayout/set_type_registry.h"

namespace {

// A new instance of the description: no object id, no object-space entry,
// no placement.
void* MakeNew(NxMetaType* desc, NxBase* base) {
  if (desc == nullptr) return nullptr;
  NxPtr2SurrTuple* entry = nullptr;
  return desc->Make(base, nullptr, entry, nullptr);
}

}  // namespace

// An unknown class name gives null. The untyped address from MakeNew goes through the
// description's own cast, which finds the NxObject part in the instance of the named class.
NxObject* NxObject::Make(NxBase* base, const NxString& className) {
  NxMetaPersClass* cls = GetMetaPersClass(base, className);
  if (cls == nullptr) return nullptr;
  return cls->Cast2NxObject(MakeNew(cls, base));
}

// className names the persistent class, not an extent type: the class description itself makes the
// extent.
NxAllSet* NxAllSet::Make(NxBase* base, const NxString& className) {
  NxMetaPersClass* cls = GetMetaPersClass(base, className);
  if (cls == nullptr) return nullptr;
  return static_cast<NxAllSet*>(cls->MakeExtent(base));
}

NxOnDemand* NxOnDemand::Make(NxBase* base, const NxString& className) {
  NxMetaOnDemand* desc = GetMetaOnDemand(base, className);
  if (desc == nullptr) return nullptr;
  return desc->Cast2NxOnDemand(MakeNew(desc, base));
}

// className and kind together select the description, so the same class name can lead to a
// different set type for each kind.
NxOnDemandSet* NxOnDemandSet::Make(NxBase* base, const NxString& className, NxSetType kind) {
  NxMetaOnDemandSet* desc = nxsettypes::OnDemandSetType(base, className, kind);
  if (desc == nullptr) return nullptr;
  return desc->Cast2NxOnDemandSet(MakeNew(desc, base));
}

NxObjectSet* NxObjectSet::Make(NxBase* base, const NxString& className, NxSetType kind) {
  NxMetaPersClassSet* desc = nxsettypes::ObjectSetType(base, className, kind);
  if (desc == nullptr) return nullptr;
  return desc->Cast2NxObjectSet(MakeNew(desc, base));
}

// The description is looked up under the element type's name with a suffix for the kind: "Foo"
// with NxLSET becomes "FooLSet". A kind other than these three, or a name without a string, gives
// null before any lookup.
NxSet* NxSet::Make(NxBase* base, const NxString& typeName, NxSetType kind) {
  const char* word = kind == NxCSET ? "CSet" : kind == NxLSET ? "LSet" : kind == NxHSET ? "HSet"
                                                                                       : nullptr;
  if (word == nullptr || typeName.StrGet() == nullptr) return nullptr;
  NxString name(typeName);
  name += word;
  NxMetaType* desc = ::GetMetaType(base, name);
  if (desc == nullptr) return nullptr;
  // The kind of description decides how the new instance becomes an NxSet: directly for a set of
  // base types, through the description's cast for a set of classes. For other descriptions
  // nothing is made.
  if (desc->cast2NxMetaTypeSet() != nullptr) return static_cast<NxSet*>(MakeNew(desc, base));
  NxMetaNonPersClassSet* classSet = desc->cast2NxMetaNonPersClassSet();
  if (classSet != nullptr) return classSet->Cast2NxSet(MakeNew(desc, base));
  return nullptr;
}
