// Scope guards of the object manager's paths: "NxMgr::CS" (section 11 of
// the base's thread manager) and the critical section of a resource or an
// object space, each held for one scope and left on every path.
#ifndef NX_NXCORE_STORAGE_NX_MGR_SECTION_H_
#define NX_NXCORE_STORAGE_NX_MGR_SECTION_H_

#include "inc/nxsynch.h"
#include "nxcore/inc/nxmgr.h"

class NxThreadMgr;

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

// Marks, for a scope of the calling thread, the sections it holds there:
// "NxMgr::CS" of a thread manager and the section of an object space
// (null: not marked). A load holds both while it makes its object, and the
// object's registration asks the innermost mark instead of entering them
// again. Only a scope that holds a section for its whole life marks it.
class NxMgrHeldSections {
 public:
  NxMgrHeldSections(const NxThreadMgr* managerSection, const NxMTObj* space);
  ~NxMgrHeldSections();
  NxMgrHeldSections(const NxMgrHeldSections&) = delete;
  NxMgrHeldSections& operator=(const NxMgrHeldSections&) = delete;

  // Whether the innermost mark names the thread manager's "NxMgr::CS" (a
  // null manager has no section to hold).
  static bool HoldsManagerSection(const NxThreadMgr* threads);
  // Whether the innermost mark names the space's section.
  static bool HoldsSpace(const NxMTObj* space);

 private:
  const NxThreadMgr* managerSection_;
  const NxMTObj* space_;
  const NxMgrHeldSections* outer_;
};

#endif  // NX_NXCORE_STORAGE_NX_MGR_SECTION_H_
