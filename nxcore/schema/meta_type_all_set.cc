// Extents over a dictionary's stored descriptions, by description kind.
#include "inc/nxmetatypeallset.h"

#include "inc/nxmetatype.h"

namespace {

// The extent's object at the position as the kind asked for; null for
// another kind.
template <class T>
int GetAs(NxAllSet* set, T*& out, int pos, NxSeekMode mode) {
  // Cleared before the read, so a failure leaves null in the caller's pointer and not the result
  // of an earlier call.
  out = nullptr;
  NxObject* object = nullptr;
  const int rc = set->baseGet(&object, pos, mode, nullptr, nullptr);
  if (rc < 0) return rc;
  // An object of another kind still returns the code of a successful read, so callers have to test
  // the pointer as well as the code.
  out = dynamic_cast<T*>(object);
  return rc;
}

}  // namespace

NxMetaTypeAllSet::~NxMetaTypeAllSet() = default;

const NxClassIdentifier& NxMetaTypeAllSet::GetDescIdentifier() const {
  // The identifier and the pointer type of Get belong together: both name the same description
  // class, and a further extent has to set the two alike.
  return NxMetaType::ClassIdentifier;
}
int NxMetaTypeAllSet::Get(NxMetaType*& out, int pos, NxSeekMode mode) {
  return GetAs(this, out, pos, mode);
}

const NxClassIdentifier& NxMetaClassAllSet::GetDescIdentifier() const {
  return NxMetaClass::ClassIdentifier;
}
int NxMetaClassAllSet::Get(NxMetaClass*& out, int pos, NxSeekMode mode) {
  return GetAs(this, out, pos, mode);
}

const NxClassIdentifier& NxMetaPersClassAllSet::GetDescIdentifier() const {
  return NxMetaPersClass::ClassIdentifier;
}
int NxMetaPersClassAllSet::Get(NxMetaPersClass*& out, int pos, NxSeekMode mode) {
  return GetAs(this, out, pos, mode);
}

const NxClassIdentifier& NxMetaNonPersClassAllSet::GetDescIdentifier() const {
  return NxMetaNonPersClass::ClassIdentifier;
}
int NxMetaNonPersClassAllSet::Get(NxMetaNonPersClass*& out, int pos, NxSeekMode mode) {
  return GetAs(this, out, pos, mode);
}
