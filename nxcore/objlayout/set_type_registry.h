// The set types that generic clients create on the fly: where a
// dictionary lacks the description of a set of references to a class, or
// of a set of persistent objects of it, it is made, linked, prepared and
// added, so that a set of that class can be made by name.
//
// Thread-safe: look-up and registration of these types run under one
// process-wide lock, so threads asking for the same missing type register
// it once and all find that one description.
#ifndef NX_NXCORE_OBJLAYOUT_SET_TYPE_REGISTRY_H_
#define NX_NXCORE_OBJLAYOUT_SET_TYPE_REGISTRY_H_

#include "inc/nxset.h"

class NxBase;
class NxMetaOnDemandSet;
class NxMetaPersClassSet;
class NxString;

namespace nxsettypes {

// The type className + "OnDemand" + kind word (kinds without a word stand
// for NxLSET), found or registered, with the on-demand type
// className + "OnDemand" first when the dictionary does not know it. Null
// without dictionary or when a step fails: a description that could not be
// linked, prepared or added is destroyed, and the dictionary keeps only
// what was added before.
NxMetaOnDemandSet* OnDemandSetType(NxBase* base, const NxString& className, NxSetType kind);
// The type className + "Indirect" + kind word, found or registered alike.
NxMetaPersClassSet* ObjectSetType(NxBase* base, const NxString& className, NxSetType kind);

}  // namespace nxsettypes

#endif  // NX_NXCORE_OBJLAYOUT_SET_TYPE_REGISTRY_H_
