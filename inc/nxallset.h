// The class extent: every stored object of a class and its subclasses in
// one database, reached through the class's bucket. So far only what the
// transaction resources use is here: an extent can be made and registered
// with its resource; its cursor and bucket work come with the extents, and
// the cursor's registration it resets does not exist yet.
//
// Thread-safe as its object set.
#ifndef NX_INC_NXALLSET_H_
#define NX_INC_NXALLSET_H_

#include "inc/nxexport.h"
#include "inc/nxobjset.h"

class NxBase;
class NxTransaction;

class NX_EXPORT NxAllSet : public NxObjectSet {
 public:
  NxAllSet(NxBase* base, NxTransaction* transaction);
  ~NxAllSet() override;

  // Resets the client registration of the extent's cursor, so that the
  // next use registers it again. Nothing while the extent has no cursor.
  void InvalidateObjregidOfBucketCru();
};

#endif  // NX_INC_NXALLSET_H_
