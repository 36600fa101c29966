// The in-process administration of an open database. So far only what the
// root block calls is declared; the administration core fills in the rest.
//
// Not thread-safe: callers hold the base's and the switch's locks.
#ifndef NX_NXCORE_INC_NXLOCALADMIN_H_
#define NX_NXCORE_INC_NXLOCALADMIN_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxadmin.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxLocalAdmin : public NxAdmin {
 public:
  NxLocalAdmin() = default;
  ~NxLocalAdmin() override;

  // Saves the internal records of the slots whose bits are set in `mask`
  // (bit n for slot n) before a storage commit. ERR_NX_NOT_IMPL until the
  // administration core is built.
  virtual int SaveInternalRecords(u32 mask);
  // The directory of the database's files; empty until built.
  virtual NxString GetDatabasePath();
};

#endif  // NX_NXCORE_INC_NXLOCALADMIN_H_
