// Scope guards of the object manager's paths: "NxMgr::CS" (section 11 of
// the base's thread manager) and the critical section of a resource or an
// object space, each held for one scope and left on every path.
#ifndef NX_NXCORE_STORAGE_NX_MGR_SECTION_H_
#define NX_NXCORE_STORAGE_NX_MGR_SECTION_H_

#include "inc/nxsynch.h"
#include "nxcore/inc/nxmgr.h"

// Holds "NxMgr::CS" for a scope.
class NxMgrSection {
 public:
  explicit NxMgrSection(const NxMgr* manager) : manager_(manager) {
    manager_->BeginCriticalSection();
  }
  ~NxMgrSection() { manager_->EndCriticalSection(); }
  NxMgrSection(const NxMgrSection&) = delete;
  NxMgrSection& operator=(const NxMgrSection&) = delete;

 private:
  const NxMgr* manager_;
};

// Holds the section of a resource or object space for a scope, when there
// is one; Leave ends it early.
class NxMgrObjectSection {
 public:
  explicit NxMgrObjectSection(const NxMTObj* object, bool enter = true)
      : object_(enter ? object : nullptr) {
    if (object_ != nullptr) object_->BeginCriticalSection();
  }
  ~NxMgrObjectSection() { Leave(); }
  void Leave() {
    if (object_ != nullptr) object_->EndCriticalSection();
    object_ = nullptr;
  }
  NxMgrObjectSection(const NxMgrObjectSection&) = delete;
  NxMgrObjectSection& operator=(const NxMgrObjectSection&) = delete;

 private:
  const NxMTObj* object_;
};

#endif  // NX_NXCORE_STORAGE_NX_MGR_SECTION_H_
