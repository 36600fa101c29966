// The synchronisation helpers of maintenance runs and long searches.
#include "inc/nxbase.h"
#include "inc/nxrwmutex.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

// Brackets work in a critical section of the caller's own manager or, without one, in the base
// manager's reader or writer access, and lets a holder yield in between. Begin and exit each
// choose their branch afresh, so a pair needs the same sections, base and name, and an unchanged
// open mode. Results of the manager calls are dropped: the caller learns of no failure.
NxThreadMgr* BaseManager(NxBase* base) { return base != nullptr ? base->GetThreadMgr() : nullptr; }

bool OpenExclusively(const NxBase* base) {
  return base != nullptr && (base->GetOpenMode() & NxOPEN_EXCLUSIVE) != 0;
}

void MarkWriter(NxBase* base, unsigned short up) {
  NxThreadMgr* manager = BaseManager(base);
  NxRW_Mutex* mutex = manager != nullptr ? manager->GetRWMutex() : nullptr;
  if (mutex != nullptr) mutex->SetWriter(up);
}

}  // namespace

void _BeginCS(NxThreadMgr* sections, NxBase* base, const char* name) {
  if (sections != nullptr) {
    (void)sections->BeginCriticalSection(NxCS_MANAGER_OWN, name);
    MarkWriter(base, 1);
    return;
  }
  // Without a base or its manager nothing is entered, and _ExitCS returns just as quietly.
  NxThreadMgr* manager = BaseManager(base);
  if (manager == nullptr) return;
  if (OpenExclusively(base)) {
    (void)manager->BeginWriter(name, 0, nullptr, nullptr);
  } else {
    (void)manager->BeginReader(name, nullptr, nullptr);
  }
}

void _ExitCS(NxThreadMgr* sections, NxBase* base, const char* name) {
  if (sections != nullptr) {
    (void)sections->EndCriticalSection(NxCS_MANAGER_OWN, name);
    MarkWriter(base, 0);
    return;
  }
  NxThreadMgr* manager = BaseManager(base);
  if (manager == nullptr) return;
  if (OpenExclusively(base)) {
    (void)manager->EndWriter(name, 0, nullptr);
  } else {
    (void)manager->EndReader(name, nullptr);
  }
}

// Other threads may run between release and re-entry, so state read under the access must be read
// again afterwards. The answer is 0 even when nothing was released.
int _ReleaseControlTemporary(NxThreadMgr* baseManager, NxThreadMgr* sections,
                             NxTransactionResource* resource, const char* name) {
  if (sections != nullptr) {
    (void)sections->EndCriticalSection(NxCS_MANAGER_OWN, name);
    NxThreadSwitch();
    (void)sections->BeginCriticalSection(NxCS_MANAGER_OWN, name);
    return 0;
  }
  if (baseManager == nullptr) return 0;
  (void)baseManager->EndReader(name, resource);
  // The reader is given up here, so the caller must hold it under this name.
  NxThreadSwitch();
  (void)baseManager->BeginReader(name, nullptr, resource != nullptr ? &resource : nullptr);
  return 0;
}
