// The administration object of an open database: the storage manager's
// door through which the handle reads, writes and administers the
// database. So far only what the collect lists and the root block call is
// here; the rest comes with the administration core.
//
// Thread-safe as the storage manager makes it; this part holds no state.
#ifndef NX_NXCORE_INC_NXADMIN_H_
#define NX_NXCORE_INC_NXADMIN_H_

#include "inc/nxexport.h"

class NxCollectList;
class NxEvent;

class NX_EXPORT NxAdmin {
 public:
  NxAdmin() = default;
  virtual ~NxAdmin();
  NxAdmin(const NxAdmin&) = delete;
  NxAdmin& operator=(const NxAdmin&) = delete;

  // Sends the collected requests to the server: 0 for an in-process
  // database, which has nothing to send.
  virtual int Sync(NxCollectList* list);

  // Delivers an event of the database to its listeners; the event stays
  // the caller's. ERR_NX_NOT_IMPL until the event dispatch is built.
  virtual int Dispatch(const NxEvent* event);
  // 1 when a listener wants events of the category (1 error, 2 warning,
  // 4 information, 8 debug) and type; 0 until the dispatch is built.
  virtual int InterestedListener(int category, unsigned int type);
};

#endif  // NX_NXCORE_INC_NXADMIN_H_
