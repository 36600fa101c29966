// The derived-class list of a class. Building it from the class dictionary
// comes with query processing; until then a list holds no class.
#include "inc/nxderivedlist.h"

#include "inc/nxerror.h"

NxDerivedList::NxDerivedList() = default;
NxDerivedList::~NxDerivedList() = default;
int NxDerivedList::BuildDerivedClassesFrom(NxMetaClass* /*cls*/) { return ERR_NX_NOT_IMPL; }
unsigned short NxDerivedList::IsDerivedFrom(const NxClassId& /*id*/, unsigned short /*flags*/) {
  return 0;
}
void NxDerivedList::Clear() {}
