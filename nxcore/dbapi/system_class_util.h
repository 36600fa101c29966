// Helpers of the kernel's compiled system classes and their companions.
#ifndef NX_NXCORE_DBAPI_SYSTEM_CLASS_UTIL_H_
#define NX_NXCORE_DBAPI_SYSTEM_CLASS_UTIL_H_

#include "inc/nxclassidentifier.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"

namespace nxdbapi {

// The class number an identifier names; 0xFFFF for none.
inline u16 ClassNumberOf(const NxClassIdentifier* id) {
  return id != nullptr ? id->GetLocalClassId().classNumber : 0xFFFF;
}

// The object as T, or the object given back and a type error.
template <class T>
int Typed(int rc, NxObject* object, T*& out) {
  out = dynamic_cast<T*>(object);
  if (rc >= 0 && out == nullptr && object != nullptr) {
    (void)object->Forget();
    return ERR_NX_TYPE_MISMATCH;
  }
  return rc;
}

}  // namespace nxdbapi

#endif  // NX_NXCORE_DBAPI_SYSTEM_CLASS_UTIL_H_
