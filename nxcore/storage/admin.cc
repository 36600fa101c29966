// The storage-side stand-ins of the in-process administration and the
// replicator switch.
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"

NxLocalAdmin::~NxLocalAdmin() = default;

int NxLocalAdmin::SaveInternalRecords(u32) { return ERR_NX_NOT_IMPL; }

NxString NxLocalAdmin::GetDatabasePath() { return NxString(); }

NxReplicatorSwitch::~NxReplicatorSwitch() = default;

unsigned short NxReplicatorSwitch::IsTidSidModChangePrevented() const { return 0; }

u32 NxReplicatorSwitch::GetInternalRecordId(u32) { return 0; }

int NxReplicatorSwitch::LoadInternalRecord(MemFile*, u32& length, u16) {
  length = 0;
  return ERR_NX_NOT_IMPL;
}

int NxReplicatorSwitch::nrp_StoreInternalRecord(MemFile*, u32, u16) { return ERR_NX_NOT_IMPL; }
