// References loaded on demand: an NxOnDemand names a persistent object by
// its reference (object id, database part, class id) and is bound to a
// transaction resource, so the object is loaded only when asked. A
// reference into another database has a non-zero database part, is bound
// through its parent binding (the resource of the base it lives in) and
// gets its own binding once that database is opened.
//
// So far the reference's state and bindings are here; loading, locking,
// the foreign base and responsibility for the loaded object come with the
// references' own code and answer ERR_NX_NOT_IMPL until then.
//
// Not thread-safe: the reference's section (10) guards changes once built.
#ifndef NX_INC_NXONDEMAND_H_
#define NX_INC_NXONDEMAND_H_

#include "inc/nxcallback.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxtransreshandle.h"
#include "sys/nxplatform.h"

class NxBase;
class NxLockSpec;
class NxMetaTypeHandle;
class NxObject;
class NxTransaction;
class NxTransactionResource;
class NxWatchSpec;

// Bits of the mode word.
inline constexpr u16 NxOD_RESPONSIBLE = 0x0001;
inline constexpr u16 NxOD_REGISTERED = 0x0010;

class NX_EXPORT NxOnDemand : public NxCallbackBase {
 public:
  NxOnDemand() = default;
  // Bound to the resource.
  explicit NxOnDemand(NxTransactionResource* resource);
  // The reference, bound to the resource: through the parent binding for a
  // non-zero database part, else directly.
  NxOnDemand(NxTransactionResource* resource, const NxRef& ref);
  // Copies handle, both bindings and the reference; flags 0.
  NxOnDemand(const NxOnDemand& other);
  NxOnDemand& operator=(const NxOnDemand& other);

  // Slots in this order.
  ~NxOnDemand() override;
  // Copies the reference.
  int GetID(NxRef& ref) const override;
  unsigned short IsRegistered() const override;
  void SetRegistered() override;
  void UnsetRegistered() override;
  virtual const NxClassIdentifier& GetClassIdentifier() const;
  virtual const NxClassIdentifier& GetDescIdentifier() const;
  // The reference itself.
  virtual void* GetAddressPoint(const NxClassIdentifier& id) const;

  int Get(NxObject*& out, const NxLockSpec* lock, const NxWatchSpec* watch, u16 retry);
  int Unget(NxObject* object, const NxLockSpec* lock, const NxWatchSpec* watch);
  // Copies handle, bindings and reference.
  int nts_Assign(const NxOnDemand& other);
  int SetRef(NxRef& ref);
  int nts_SetRef(const NxRef& ref);
  // Binding (or parent binding) = the base's current resource.
  int Assign(NxBase* base);
  int AssignParent(NxBase* base);
  int OpenForeignBase();
  // Lets go of the object the reference is responsible for (nothing when
  // it is not).
  int UnpinObject(NxObject* object);
  u16 IsResponsible() const { return (mode_ & NxOD_RESPONSIBLE) != 0 ? 1 : 0; }
  u16 IsAssigned() const { return binding_.IsNull() && parent_.IsNull() ? 0 : 1; }

  const NxRef& GetRef() const { return ref_; }
  // The base and resource holding the referenced object; null while the
  // foreign base of a reference into another database is not open.
  NxBase* GetTargetBase() const { return binding_.GetBase(); }
  NxTransactionResource* GetTargetResource() const { return binding_.GetTransactionResource(); }
  NxTransaction* GetTransaction() const { return binding_.GetTransaction(); }
  // The base the reference lives in, for a reference into another one.
  NxBase* GetParentBase() const { return parent_.GetBase(); }
  u16 GetMode() const { return mode_; }

 private:
  NxMetaTypeHandle* metaTypeHandle_ = nullptr;
  NxTransactionResourceHandle parent_;
  NxTransactionResourceHandle binding_;
  NxRef ref_;
  u16 mode_ = 0;
};

#endif  // NX_INC_NXONDEMAND_H_
