// The object manager of one open base: it finds objects in memory, loads
// them, stores and copies them. The base reaches it through
// NxBase::GetNxMgr.
//
// So far only the operations the record transfer calls are declared: they
// answer ERR_NX_NOT_IMPL (FindObjectIfInMemory finds nothing) until the
// object manager is built, and are virtual so that tests can stand in for
// the loading and copying of referenced objects.
//
// Thread-safe where the object manager's section guards the call.
#ifndef NX_NXCORE_INC_NXMGR_H_
#define NX_NXCORE_INC_NXMGR_H_

#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxAdmin;
class NxBase;
class NxCheckOutSpec;
class NxFootPrintList;
class NxLockSpec;
class NxObject;
class NxObjId;
class NxPtr2SurrTuple;
class NxRef;
class NxTransactionResource;

class NX_EXPORT NxMgr {
 public:
  // The manager of the administration's base (both borrowed); a null
  // administration gives a manager of the given base (tests).
  NxMgr(NxAdmin* admin, unsigned short firstBufferSetting, NxBase* base = nullptr);
  NxMgr(const NxMgr&) = delete;
  NxMgr& operator=(const NxMgr&) = delete;
  virtual ~NxMgr();

  // The referenced object, found in memory or loaded, with one link
  // counted for the caller.
  virtual int Get(NxObject** out, NxRef& ref, NxBase* base, const NxLockSpec* lock,
                  const NxWatchSpec* watch, NxPtr2SurrTuple** tuple,
                  NxTransactionResource* resource, int flags);
  // Non-zero with out set when the resource's object space holds a live
  // object for the id; with remember its link count is raised.
  virtual int FindObjectIfInMemory(NxTransactionResource* resource, const NxObjId& id,
                                   u16 remember, NxObject*& out);
  // Copies the object (and by the depth what it reaches) into this
  // manager's database, appending a footprint per copy.
  virtual int Copy(NxObject* object, NxDepthMode depth, NxFootPrintList& list, u16 flags,
                   u16* checkOutFlags, NxCheckOutSpec* spec);

  NxBase* GetBase() const { return base_; }
  NxAdmin* GetAdmin() const { return admin_; }

 private:
  NxAdmin* admin_;
  NxBase* base_;
  u16 firstBufferSetting_;
};

#endif  // NX_NXCORE_INC_NXMGR_H_
