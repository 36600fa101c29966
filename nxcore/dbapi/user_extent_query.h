// Running a typed user query over the user extent.
#ifndef NX_NXCORE_DBAPI_USER_EXTENT_QUERY_H_
#define NX_NXCORE_DBAPI_USER_EXTENT_QUERY_H_

#include <vector>

#include "inc/nxexport.h"
#include "inc/nxuser.h"

// Appends the references of the users the query finds, in the query's sort
// order: the extent query's answer (a positive warning such as
// WRN_NX_NO_PERMISSION with the users that could be read).
NX_EXPORT int NxQueryUsers(NxUserAllSet& extent, NxUserQuery& query, std::vector<NxRef>& found);

// Loads the user a reference leads to, with a link the caller gives back
// (Forget): 0, the load's error, or ERR_NX_ILLEGAL_PARAMETER when the
// object is no user.
NX_EXPORT int NxLoadUser(NxBase* base, const NxRef& ref, NxUser*& user);

#endif  // NX_NXCORE_DBAPI_USER_EXTENT_QUERY_H_
