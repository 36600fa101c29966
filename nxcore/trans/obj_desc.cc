// The abstract object descriptor.
#include "inc/nxobjdesc.h"

NxObjDesc::~NxObjDesc() = default;

NxObjDesc* NxObjDesc::Level0() {
  NxObjDesc* d = this;
  // Every copy's Prev leads one level down; a broken chain ends the walk.
  while (d->Level() != 0) {
    NxObjDesc* prev = d->Prev();
    if (prev == nullptr) break;
    d = prev;
  }
  return d;
}
