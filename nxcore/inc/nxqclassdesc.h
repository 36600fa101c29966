// Class descriptions looked up for queries, with a one-entry cache that
// the caller keeps between look-ups.
#ifndef NX_NXCORE_INC_NXQCLASSDESC_H_
#define NX_NXCORE_INC_NXQCLASSDESC_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"

class NxBase;
class NxDerivedList;
class NxMetaPersClass;
class NxMetaType;

// The description of cid in its version from the base's dictionary. When
// cached is given, *desc is set and cached equals cid, nothing is looked
// up. Otherwise *desc is looked up; a dictionary error is returned
// unchanged; after a successful look-up cached (when given) becomes cid,
// and the answer is ERR_NX_NO_CLASSDESC when no description came back.
NX_EXPORT int NxQGetCD_WithVersion(NxBase* base, const NxClassId& cid, NxMetaType** desc,
                                   NxClassId* cached);
// The same look-up, for the current description of a reference's class.
NX_EXPORT int NxQGetActualCD(NxBase* base, const NxClassId& cid, NxMetaType** desc,
                             NxClassId* cached);

// The persistent class cid (looked up in its version): a look-up error,
// or ERR_NX_NO_CLASSDESC for a class that is not a persistent one.
NX_EXPORT int NxQGetPersClass(NxBase* base, const NxClassId& cid, NxMetaPersClass*& desc);

// The list rebuilt from the persistent class cid (looked up in its
// version) and every class derived from it; desc receives the class.
// A look-up error, ERR_NX_NO_CLASSDESC for a class that is not a
// persistent one, or the list's error.
NX_EXPORT int NxQBuildDerivedListOf(NxBase* base, const NxClassId& cid, NxDerivedList& list,
                                    NxMetaPersClass*& desc);

#endif  // NX_NXCORE_INC_NXQCLASSDESC_H_
