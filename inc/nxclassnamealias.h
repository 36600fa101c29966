// A class-name alias record of a dictionary: a class name, a key and the
// alias name under which the class is known. Stored in the dictionary.
#ifndef NX_INC_NXCLASSNAMEALIAS_H_
#define NX_INC_NXCLASSNAMEALIAS_H_

#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxstring.h"

class NX_EXPORT NxClassNameAlias : public NxObject {
 public:
  NxClassNameAlias() = default;
  NxClassNameAlias(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);
  static NxClassIdentifier ClassIdentifier;

  NxString nixoClassName;
  NxString nixoKey;
  NxString aliasClassName;
};

NX_EXPORT void* MakeNxClassNameAlias(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxParameterSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXCLASSNAMEALIAS_H_
