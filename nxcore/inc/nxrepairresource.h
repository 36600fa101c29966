// The transaction resource of a repair session: it collects the records a
// repair tool replaces or deletes and writes them all in its commit. The
// storage manager's administration makes it for a user who may repair.
// Until repair sessions are built, the collecting and writing operations
// answer ERR_NX_NOT_IMPL.
//
// Not thread-safe: one repair session runs on one thread.
#ifndef NX_NXCORE_INC_NXREPAIRRESOURCE_H_
#define NX_NXCORE_INC_NXREPAIRRESOURCE_H_

#include "inc/nxexport.h"
#include "inc/nxtransres.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxObjectSpace;

class NX_EXPORT NxRepairTransactionResource : public NxTransactionResource {
 public:
  // The resource of base (borrowed) in space; it has no shadow, no
  // refresh on abort and no check point, and is marked as a repair
  // resource (no authorization checks).
  NxRepairTransactionResource(NxBase* base, NxObjectSpace* space);
  ~NxRepairTransactionResource() override;

  int Clean() override;
  int _Begin() override;
  // Always 1: the commit does the work.
  int _Prepare2Commit() override;
  int _Commit() override;
  int _Abort() override;
  // A repair transaction has no check point: ERR_NX_ILLEGAL_USE.
  int _CheckPoint() override;
  // The record to write in place of record `recordId`, and a record to
  // delete.
  virtual int Store(unsigned recordId, const MemFile& record);
  virtual int Delete(unsigned recordId);
};

#endif  // NX_NXCORE_INC_NXREPAIRRESOURCE_H_
