// The storage-side stand-in of the in-process administration.
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"

NxLocalAdmin::~NxLocalAdmin() = default;

int NxLocalAdmin::SaveInternalRecords(u32) { return ERR_NX_NOT_IMPL; }

NxString NxLocalAdmin::GetDatabasePath() { return NxString(); }
