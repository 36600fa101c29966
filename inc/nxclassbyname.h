// Descriptions by name: how generic clients (bindings, tools, queries)
// find the type descriptions of a database's dictionary when they know a
// class only by its name. Derived type names are built from the class
// name: X + "OnDemand" for the on-demand type, X + "OnDemand" + kind word
// for a set of references, X + "Indirect" + kind word for a set of
// persistent objects, X + kind word for a set of embedded objects or of
// values; the kind words are "CSet", "LSet" and "HSet" (NxSET and NxALLSET
// have none, and their look-ups give null).
//
// Every look-up answers null for a null base, a base without dictionary or
// an unknown name, and takes the dictionary's own locks. The descriptions
// belong to the dictionary.
#ifndef NX_INC_NXCLASSBYNAME_H_
#define NX_INC_NXCLASSBYNAME_H_

#include "inc/nxexport.h"
#include "inc/nxset.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassId;
class NxMetaClass;
class NxMetaNonPersClass;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaType;
class NxString;

NX_EXPORT NxMetaType* GetMetaType(NxBase* base, const NxString& name);
// The description of the class id and its version.
NX_EXPORT NxMetaType* GetMetaType(NxBase* base, NxClassId& id);
// The named description as a class of that kind; null when it is another.
NX_EXPORT NxMetaClass* GetMetaClass(NxBase* base, const NxString& name);
NX_EXPORT NxMetaPersClass* GetMetaPersClass(NxBase* base, const NxString& name);
NX_EXPORT NxMetaNonPersClass* GetMetaNonPersClass(NxBase* base, const NxString& name);
NX_EXPORT NxMetaOnDemand* GetMetaOnDemand(NxBase* base, const NxString& className);
NX_EXPORT NxMetaOnDemandSet* GetMetaOnDemandSet(NxBase* base, const NxString& className,
                                                NxSetType kind);
NX_EXPORT NxMetaPersClassSet* GetMetaPersClassSet(NxBase* base, const NxString& className,
                                                  NxSetType kind);
NX_EXPORT NxMetaNonPersClassSet* GetMetaNonPersClassSet(NxBase* base, const NxString& className,
                                                        NxSetType kind);

// The position of the class's first member of the name, in member order;
// all bits set when none or the class is null.
NX_EXPORT u32 GetMemberPos(NxMetaClass* cls, const NxString& memberName);

// The class id of the named description; the process-wide _NxNoClassId
// without base, dictionary or description, NxInvalidClassId() when the
// description has no class id handle. Never null.
NX_EXPORT const NxClassId& GetClassId(NxBase* base, const NxString& name);

#endif  // NX_INC_NXCLASSBYNAME_H_
