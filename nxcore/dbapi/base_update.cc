// The handle's update of a database to its dictionary's newest revision:
// in process the database is opened exclusively for the update and its
// administration brings the extents and indexes up to date; a change the
// update cannot follow, or update logs that are gone, make it a reindex
// that also converts every object to its class's newest version. A
// client asks its server to do the same.
#include "inc/nxbase.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/dbapi/maintenance_scope.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"

int NxBase::Update(const NxString& name, u16 options, const NxParameterSet* params) {
  int rc;
  {
    MTXChecker guard("NxBase::Update", NxMTX_EXCLUSIVE, this);
    if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
    const MaintenanceScope scope(except_);
    if (commMode_ == NxCM_CLIENT) {
      NxString physical;
      rc = ClientPhysicalName(name, physical);
      if (rc >= 0) rc = connection_->UpdateDatabase(physical, params);
      return MapInitialErrorCodes(rc);
    }
    const u16 added = static_cast<u16>((NxRM_ADM | NxRM_UPD_INDEX) & ~runningMode_);
    SetRunningMode(NxRM_ADM | NxRM_UPD_INDEX);
    rc = Open(name, NxOPEN_EXCLUSIVE, nullptr, 1);
    if (rc >= 0) {
      auto* local = dynamic_cast<NxLocalAdmin*>(admin_);
      rc = local != nullptr ? local->UpdateIndex(params) : ERR_NX_NOT_IMPL;
      const int closed = Close();
      if (rc >= 0 && closed < 0) rc = closed;
    } else if (state_ == NxOPENED) {
      (void)Close();  // the open's error is the answer
    }
    if (added != 0) ResetRunningMode(added);
    if (rc != ERR_NX_MAJOR_VERSION && rc != ERR_NX_NO_REVLOG) return MapInitialErrorCodes(rc);
  }
  // The update cannot follow the changes: every object is stored again in
  // its class's newest version, and every index rebuilt.
  NxParameterSet versioning;
  if (params != nullptr) versioning = *params;
  (void)versioning.Set("implicitObjectVersioning", "1", nullptr);
  (void)options;  // the dictionary flag of the client form
  return ReIndex(name, 0, &versioning);
}
