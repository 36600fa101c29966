// The repair transaction resource: what a repair session needs of it now.
// The collecting and writing of repaired records come with repair sessions.
#include "nxcore/inc/nxrepairresource.h"

#include "inc/nxerror.h"

NxRepairTransactionResource::NxRepairTransactionResource(NxBase* base, NxObjectSpace* space)
    : NxTransactionResource(base, space) {
  (void)SetRefreshOnAbort(0);  // answers the previous setting
  SetCheckPointCount(0);
  SetMarks(NxTR_MARK_REPAIR);
}

NxRepairTransactionResource::~NxRepairTransactionResource() = default;

int NxRepairTransactionResource::Clean() { return ERR_NX_NOT_IMPL; }
int NxRepairTransactionResource::_Begin() { return ERR_NX_NOT_IMPL; }
int NxRepairTransactionResource::_Prepare2Commit() { return 1; }
int NxRepairTransactionResource::_Commit() { return ERR_NX_NOT_IMPL; }
int NxRepairTransactionResource::_Abort() { return ERR_NX_NOT_IMPL; }
int NxRepairTransactionResource::_CheckPoint() { return ERR_NX_ILLEGAL_USE; }
int NxRepairTransactionResource::Store(unsigned, const MemFile&) { return ERR_NX_NOT_IMPL; }
int NxRepairTransactionResource::Delete(unsigned) { return ERR_NX_NOT_IMPL; }
