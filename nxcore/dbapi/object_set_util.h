// Helpers shared by the object sets' source files: element access in the
// element set and the summary-word bits of one lock.
#ifndef NX_NXCORE_DBAPI_OBJECT_SET_UTIL_H_
#define NX_NXCORE_DBAPI_OBJECT_SET_UTIL_H_

#include "inc/nxlock.h"
#include "inc/nxobjset.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxobjspace.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/storage/nx_mgr_section.h"
#include "sys/nxplatform.h"

class NxBase;
class NxObject;
class NxOnDemand;
class NxSet;

namespace nxobjset {

// The object pointer (reference) of element `index`; null past the end.
NxObject* ObjectAt(const NxSet* rep, u32 index);
NxOnDemand* RefAt(const NxSet* rep, u32 index);
// Whether the root binds transactions to bases (or is not started).
bool ByBase();
// The bits a lock occupies in a summary word.
u32 LockBits(const NxLockSpec& lock);

// The object space of the set's transaction resource, or null.
inline const NxMTObj* SpaceOf(const NxObjectSet* set) {
  NxTransactionResource* resource = set != nullptr ? set->GetTransactionResource() : nullptr;
  return resource != nullptr ? resource->GetObjectSpace() : nullptr;
}

// The locks of a set operation that reaches its members: the base's
// reader lock, the object manager's section, the section of the object
// space of the set's resource, the set's section, taken in the order every
// object and reference operation takes them, and released in reverse. The
// object manager enters the object space while it stores a set's owner
// (and then the set's section) and whenever it loads or lets go of an
// object, which a set operation does inside its own section: so the space
// comes first here too.
class SetLocks {
 public:
  SetLocks(NxBase* base, const NxObjectSet* set, const char* name)
      : reader_(name, NxMTX_SHARED, base),
        manager_("NxMgr::CS", NxCS_NX_MGR, base),
        space_(SpaceOf(set)),
        own_(set) {}

 private:
  MTXChecker reader_;
  CSChecker manager_;
  NxMgrObjectSection space_;
  NxObjectSet::Section own_;
};

}  // namespace nxobjset

#endif  // NX_NXCORE_DBAPI_OBJECT_SET_UTIL_H_
