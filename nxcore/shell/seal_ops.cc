// The seal-verification shell operation: its fields, lock bracket, the
// shell call it forwards to and its factory.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxsealverify.h"

namespace {

constexpr u16 kEntries = NxSTREAM_POINTER | NxSTREAM_LIST | NxSTREAM_SEAL_VERIFY;
constexpr u16 kResults = NxSTREAM_POINTER | NxSTREAM_LIST | 0x7;
constexpr u16 kLockPointer = NxSTREAM_POINTER | NxSTREAM_LOCKSPEC;
constexpr u32 kReader = 0x40000000u;

template <class T>
i32 FieldOffset(NxShellVerifySealOperation& op, T NxShellVerifySealOperation::*member) {
  const char* start = reinterpret_cast<const char*>(static_cast<NxShellOperation*>(&op));
  return static_cast<i32>(reinterpret_cast<const char*>(&(op.*member)) - start);
}

// What the factory's operations read the request into and write the
// reply from; made before the operation and destroyed after it.
struct SealArgs {
  NxSealVerifyDataList entries;
  NxLockSpec write;
  NxLockSpec read;
  NxIntList codes;
};

class FactoryMadeSeal : private SealArgs, public NxShellVerifySealOperation {
 public:
  FactoryMadeSeal() : NxShellVerifySealOperation(&entries, &write, &read, &codes) {}
};

}  // namespace

NxShellVerifySealOperation::~NxShellVerifySealOperation() {
  list = nullptr;
  writeLock = nullptr;
  ReadLock = nullptr;
  results = nullptr;
}

NxShellOperation* NxShellVerifySealOperation::Clone(u16 deep) {
  if (deep != 0) return nullptr;
  return new (std::nothrow) NxShellVerifySealOperation(list, writeLock, ReadLock, results);
}

int NxShellVerifySealOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellVerifySealOperation;
  static NxStreamDesc entries{kEntries, FieldOffset(*this, &Op::list), "list"};
  static NxStreamDesc write{kLockPointer, FieldOffset(*this, &Op::writeLock), "writeLock"};
  static NxStreamDesc read{kLockPointer, FieldOffset(*this, &Op::ReadLock), "ReadLock"};
  static NxStreamDesc resultList{kResults, FieldOffset(*this, &Op::results), "results"};
  static NxStreamDesc* requestTable[] = {&entries, &write, &read, nullptr};
  static NxStreamDesc* replyTable[] = {&resultList, nullptr};
  request = requestTable;
  reply = replyTable;
  return 0;
}

int NxShellVerifySealOperation::PreCall(NxDatabaseShell* shell) {
  if (shell == nullptr) return ERR_NX_ILLEGAL_USE;
  (void)shell->Synchronize(kReader, NxBEGIN, "VerifySeal", nullptr);
  return 0;
}

int NxShellVerifySealOperation::PostCall(NxDatabaseShell* shell) {
  if (shell != nullptr) (void)shell->Synchronize(kReader, NxEND, "VerifySeal", nullptr);
  return result;
}

int NxShellVerifySealOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  if (dbShell == nullptr) return ERR_NX_ILLEGAL_USE;
  return dbShell->VerifySeal(list, writeLock, ReadLock, results);
}

// The server reads the request into objects the operation points at: the
// made operation owns them too, so that no read reaches a null list.
int Factory_NxShellVerifySealOperation(u32, NxServerAdminShell* serverShell,
                                       NxDatabaseShell* dbShell, NxJobAdapter& in,
                                       NxJobAdapter& out, NxShellOperation** pp) {
  if (pp == nullptr) {
    FactoryMadeSeal op;
    return op.ExecuteOnServer(serverShell, dbShell, in, out);
  }
  if (*pp == nullptr) {
    *pp = new (std::nothrow) FactoryMadeSeal();
    return *pp != nullptr ? 0 : ERR_NX_MEMORY;
  }
  delete *pp;
  *pp = nullptr;
  return 0;
}
