// The administration object's collect-list door.
#include "nxcore/inc/nxadmin.h"

#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"

NxAdmin::~NxAdmin() = default;

int NxAdmin::Sync(NxCollectList*) { return 0; }

int NxAdmin::Dispatch(const NxEvent*) { return ERR_NX_NOT_IMPL; }

int NxAdmin::InterestedListener(int, unsigned int) { return 0; }

NxLocalAdmin::~NxLocalAdmin() = default;

int NxLocalAdmin::SaveInternalRecords(u32) { return ERR_NX_NOT_IMPL; }

NxString NxLocalAdmin::GetDatabasePath() { return NxString(); }

NxReplicatorSwitch::~NxReplicatorSwitch() = default;

unsigned short NxReplicatorSwitch::IsTidSidModChangePrevented() const { return 0; }
