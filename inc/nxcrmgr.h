// The registration manager of a database server: it gives the objects that
// remote clients address (buckets, cursors, administrations, event
// receivers) their registration ids. It comes with the client/server
// subsystems; until then both operations answer ERR_NX_NOT_IMPL, and a
// base without a manager registers nothing.
//
// Thread-safety: the manager guards its own table.
#ifndef NX_INC_NXCRMGR_H_
#define NX_INC_NXCRMGR_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxComReg;
class NxTransaction;

class NX_EXPORT NxCRMgr {
 public:
  NxCRMgr() = default;
  NxCRMgr(const NxCRMgr&) = delete;
  NxCRMgr& operator=(const NxCRMgr&) = delete;
  virtual ~NxCRMgr();
  // Success leaves a nonzero registration id in the object.
  virtual int RegisterService(NxComReg* object, NxTransaction* transaction);
  virtual int UnRegisterService(NxComReg* object, NxTransaction* transaction);
};

#endif  // NX_INC_NXCRMGR_H_
