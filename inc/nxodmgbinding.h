// Entry points for a language binding of the standard object model: named
// critical sections, deletes in the current transaction, and the brackets
// that collect the lock and watch requests of the current transaction so
// that they travel to the server together. Every operation is static.
//
// Thread-safe as the services it calls are.
#ifndef NX_INC_NXODMGBINDING_H_
#define NX_INC_NXODMGBINDING_H_

#include "inc/nxexport.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxCritSect;
class NxLockSpec;
class NxObject;
class NxRef;
class NxTransactionResource;

class NX_EXPORT NxODMGBindingInterface {
 public:
  // A new named section, owned by the caller (DeleteCritSect).
  static NxCritSect* CreateCritSect(const char* name);
  // Each does nothing for null.
  static void DeleteCritSect(NxCritSect* cs);
  static void BeginCritSect(NxCritSect* cs);
  static void ExitCritSect(NxCritSect* cs);

  // The resource's DeleteODMGObject; ERR_NX_ILLEGAL_PARAMETER without one.
  static int DeleteODMGObject(NxTransactionResource* res, NxObject* obj, u16 flag);
  // Deletes the referenced object through the base's object manager in
  // the base's current resource; ERR_NX_ILLEGAL_PARAMETER without a base.
  static int DeleteRef(NxRef& ref, NxDepthMode depth, NxBase* base, const NxLockSpec* lock,
                       const NxWatchSpec* watch, int flags);

  // The collect list of the base's current resource for the calling
  // thread (made when missing) opens a bracket: 0 also without resource
  // or list.
  static int StartCollectAll(const NxBase* base);
  static int StartCollectLock(const NxBase* base);
  static int StartCollectWatch(const NxBase* base);
  // The same list closes its bracket and sends what it gathered:
  // ERR_NX_ILLEGAL_PARAMETER without a base, 0 without resource or list.
  static int EndCollectAll(const NxBase* base);
  static int EndCollectLock(const NxBase* base);
  static int EndCollectWatch(const NxBase* base);
};

#endif  // NX_INC_NXODMGBINDING_H_
