// An object set made at run time for one class (NxGenObjectSet): the
// source a query over an object set works in, and a set of loaded objects
// of any class an application names by its class ids.
//
// Thread-safe as every object set.
#ifndef NX_INC_NXGENOBJSET_H_
#define NX_INC_NXGENOBJSET_H_

#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxobjset.h"

class NX_EXPORT NxGenObjectSet : public NxObjectSet {
 public:
  // classId names the set's own type, descId its element class; both are
  // resolved through the base's dictionary.
  NxGenObjectSet(const NxClassId& classId, const NxClassId& descId, NxAccessMethod method,
                 NxSetType type, NxBase* base, int expectedNum);
  ~NxGenObjectSet() override;
  NxGenObjectSet(const NxGenObjectSet&) = delete;
  NxGenObjectSet& operator=(const NxGenObjectSet&) = delete;

  const NxClassIdentifier& GetClassIdentifier() const override { return classIdentifier_; }
  const NxClassIdentifier& GetDescIdentifier() const override { return descIdentifier_; }
  NxClassId GetClassId() const { return classId_; }
  NxClassId GetDescId() const { return descId_; }

 private:
  NxClassId classId_;
  NxClassId descId_;
  NxClassIdentifier classIdentifier_;
  NxClassIdentifier descIdentifier_;
};

#endif  // NX_INC_NXGENOBJSET_H_
