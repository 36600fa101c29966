// The process-wide registry of watch registrations: which callback objects
// want to hear about changes of which objects. One instance, pWatchs, is
// made by the kernel's start-up and deleted first by its last stop;
// GetWatches() returns it.
//
// The registry's tables and its notification step come with the
// application object interface; until then every operation answers
// ERR_NX_NOT_IMPL and the registry holds nothing.
//
// Thread-safe: every operation runs under section 2 of the root's thread
// manager.
#ifndef NX_INC_NXCALLBACKMGR_H_
#define NX_INC_NXCALLBACKMGR_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxCallbackBase;
class NxObjectNote;
class NxRef;
class NxTransactionResource;
class NxWatchSpec;
class NxWatchSpecList;

class NX_EXPORT NxCallbackMgr {
 public:
  NxCallbackMgr();
  // Destroys the tables; callbacks are not told.
  ~NxCallbackMgr();
  NxCallbackMgr(const NxCallbackMgr&) = delete;
  NxCallbackMgr& operator=(const NxCallbackMgr&) = delete;

  int Register(const NxWatchSpec* watch, const NxTransactionResource* resource);
  int Unregister(const NxWatchSpec* watch, const NxTransactionResource* resource);
  int IsSpecExist(const NxWatchSpec* watch, const NxTransactionResource* resource);
  int Notify(const NxWatchSpec* watch, const NxTransactionResource* resource,
             NxObjectNote* note);
  int GetRegisteredWatches(const NxRef& origin, NxWatchSpecList* list);
  // Removes every registration of the callback object.
  int Forget(NxCallbackBase* callback, const NxTransactionResource* resource);
  // Removes every registration made through a resource of the base.
  int Forget(NxBase* base);
};

#endif  // NX_INC_NXCALLBACKMGR_H_
