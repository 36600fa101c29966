// Running a query over an extent for the references it finds, and loading
// the object a reference leads to: the kernel's own look-ups of stored
// users and properties are built on them.
#ifndef NX_NXCORE_DBAPI_EXTENT_REFS_QUERY_H_
#define NX_NXCORE_DBAPI_EXTENT_REFS_QUERY_H_

#include <vector>

#include "inc/nxallset.h"
#include "inc/nxexport.h"
#include "inc/nxquery.h"

// Appends the references of the objects the query finds in the extent, in
// the query's sort order, on the extent's transaction: the extent query's
// answer (a positive warning such as WRN_NX_NO_PERMISSION comes with the
// objects that could be read).
NX_EXPORT int NxQueryExtentRefs(NxAllSet& extent, NxBasicQuery& query, std::vector<NxRef>& found);

// Loads the object a reference leads to, with a link the caller gives back
// (Forget): 0 or the load's error.
NX_EXPORT int NxLoadRef(NxBase* base, const NxRef& ref, NxObject*& object);

#endif  // NX_NXCORE_DBAPI_EXTENT_REFS_QUERY_H_
