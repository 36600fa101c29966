// Walking and changing a base's list of children under the base's list
// section (numbered section 24): GetBase adds children from any thread
// after leaving the base's reader side, so the list is never read or
// changed outside the section.
#ifndef NX_NXCORE_DBAPI_BASE_CHILDREN_H_
#define NX_NXCORE_DBAPI_BASE_CHILDREN_H_

#include "inc/nxbase.h"
#include "inc/nxroot.h"

namespace nxdbapi {

// The entry after `item` (the first for null), dropping `item` when asked.
// `list` is the base's own list pointer, read only inside the section.
// REQUIRES: the caller holds the base's writer side, so that only it drops
// entries and an entry stays valid while its child is closed outside the
// section.
NxBaseListItem* ChildAfter(const NxBase* base, NxBaseList* const& list, NxBaseListItem* item,
                           bool drop);
// Drops the child from the list; nothing when it is not there.
void DropChild(const NxBase* base, NxBaseList* const& list, NxBase* child);

}  // namespace nxdbapi

#endif  // NX_NXCORE_DBAPI_BASE_CHILDREN_H_
