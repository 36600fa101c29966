// Seal verification of a list of objects: the entries (reference, the
// seal expected, flags), the per-entry results, and the shell operation
// that hands them to the database shell under the base's reader lock.
#ifndef NX_NXCORE_INC_NXSEALVERIFY_H_
#define NX_NXCORE_INC_NXSEALVERIFY_H_

#include "inc/nxexport.h"
#include "nxcore/inc/nxsealverifydata.h"
#include "nxcore/inc/nxshellop.h"

constexpr u32 NxOP_VERIFY_SEAL = 0x40000047u;

class NX_EXPORT NxShellVerifySealOperation : public NxShellOperation {
 public:
  NxShellVerifySealOperation(NxSealVerifyDataList* entries, const NxLockSpec* write,
                             const NxLockSpec* read, NxIntList* resultList)
      : list(entries), writeLock(write), ReadLock(read), results(resultList) {}
  ~NxShellVerifySealOperation() override;
  // Null unless deep is 0: a copy sharing every pointer.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_VERIFY_SEAL; }
  const char* OpName() override { return "VerifySeal"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // The base's reader side from here to PostCall.
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxSealVerifyDataList* list;
  const NxLockSpec* writeLock;
  const NxLockSpec* ReadLock;
  NxIntList* results;
};

// The internal part of a seal-verification operation.
class NX_EXPORT _NxVerifySealOperation {
 public:
  _NxVerifySealOperation(u32 expected, const NxLockSpec* first, const NxLockSpec* second);
  ~_NxVerifySealOperation();
  _NxVerifySealOperation(const _NxVerifySealOperation&) = delete;
  _NxVerifySealOperation& operator=(const _NxVerifySealOperation&) = delete;

  NxBase* base = nullptr;
  NxSealVerifyDataList entries;
  NxLockSpec* firstLock = nullptr;   // owned
  NxLockSpec* secondLock = nullptr;  // owned
  NxIntList* results = nullptr;      // owned; made by each run
  int ctrErr = 0;
};

NX_EXPORT int Factory_NxShellVerifySealOperation(u32 opCode, NxServerAdminShell* serverShell,
                                                 NxDatabaseShell* dbShell, NxJobAdapter& in,
                                                 NxJobAdapter& out, NxShellOperation** pp);

#endif  // NX_NXCORE_INC_NXSEALVERIFY_H_
