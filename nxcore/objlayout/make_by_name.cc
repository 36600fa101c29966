// Instances created by class name: extents, on-demand references and
// on-demand sets, made by the descriptions found (or, for on-demand sets,
// registered) in a base's dictionary.
#include "inc/nxallset.h"
#include "inc/nxclassbyname.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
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

NxOnDemandSet* NxOnDemandSet::Make(NxBase* base, const NxString& className, NxSetType kind) {
  NxMetaOnDemandSet* desc = nxsettypes::OnDemandSetType(base, className, kind);
  if (desc == nullptr) return nullptr;
  return desc->Cast2NxOnDemandSet(MakeNew(desc, base));
}
