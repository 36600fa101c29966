// The administration object of an open database: the storage manager's
// door through which the handle reads, writes and administers the
// database. So far only what the collect lists call is here; the rest
// comes with the storage manager.
//
// Thread-safe as the storage manager makes it; this part holds no state.
#ifndef NX_NXCORE_INC_NXADMIN_H_
#define NX_NXCORE_INC_NXADMIN_H_

#include "inc/nxexport.h"

class NxCollectList;

class NX_EXPORT NxAdmin {
 public:
  NxAdmin() = default;
  virtual ~NxAdmin();
  NxAdmin(const NxAdmin&) = delete;
  NxAdmin& operator=(const NxAdmin&) = delete;

  // Sends the collected requests to the server: 0 for an in-process
  // database, which has nothing to send.
  virtual int Sync(NxCollectList* list);
};

#endif  // NX_NXCORE_INC_NXADMIN_H_
