// The database shell's default bodies and its in-process form, which runs
// operations in the calling thread and forwards the maintenance calls to
// the base's local administration; and the in-process server shell.
#include "inc/nxassert.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

// The critical section of the base's thread manager that each of the mask's
// bits 0 to 23 selects.
constexpr u32 kSectionOfBit[24] = {0,  11, 1,  2,  23, 20, 4,  5,  6,  7,  8,  9,
                                   10, 12, 13, 14, 15, 16, 17, 18, 19, 3,  21, 24};
// The loops in Synchronize index kSectionOfBit with each bit below this count, so it must equal
// the table's length. Bits 24 to 28 of a mask select nothing.
constexpr u32 kSectionBits = 24;
constexpr u32 kSecondWriterBit = 0x20000000u;  // the writer lock, second form
constexpr u32 kReaderBit = 0x40000000u;
constexpr u32 kWriterBit = 0x80000000u;

}  // namespace

// ---------------------------------------------------------------------------
// NxDatabaseShell.

NxDatabaseShell::~NxDatabaseShell() = default;

// On NxBEGIN the selected locks are taken before the critical sections; on any other value the
// sections are left first and the locks follow in the reverse order of taking. Within the sections
// the bit order is ascending both ways. For mask 0x80000003 a begin takes the writer lock, then
// sections 0 and 11; the end leaves sections 0 and 11, then the writer lock. The results of the
// single lock calls are dropped and the method returns 0 in every case.
int NxDatabaseShell::Synchronize(u32 mask, NxBeginEnd beginEnd, const char* name,
                                 const NxTransactionResource* resource) {
  NxThreadMgr* tm = base != nullptr ? base->GetThreadMgr() : nullptr;
  // Without a base or a thread manager there is nothing to lock, and that counts as success.
  if (tm == nullptr) return 0;
  // BeginWriter and BeginReader receive the address of this local pointer, so whatever they store
  // there does not reach the caller's argument. The cast is needed because these calls take the
  // resource as non-const.
  auto* held = const_cast<NxTransactionResource*>(resource);
  if (beginEnd == NxBEGIN) {
    // Keep this order of acquisition for all masks: two threads that took the same locks in
    // different orders could wait for each other forever.
    if ((mask & kSecondWriterBit) != 0) (void)tm->BeginWriter(name, 1, nullptr, &held);
    if ((mask & kWriterBit) != 0) (void)tm->BeginWriter(name, 0, nullptr, nullptr);
    if ((mask & kReaderBit) != 0) (void)tm->BeginReader(name, nullptr, &held);
    for (u32 bit = 0; bit < kSectionBits; ++bit) {
      if ((mask & (1u << bit)) != 0) (void)tm->BeginCriticalSection(kSectionOfBit[bit], name);
    }
    return 0;
  }
  // Nothing here records what a begin took, so the end must be called with the same mask; a bit
  // left out of it would stay held.
  for (u32 bit = 0; bit < kSectionBits; ++bit) {
    if ((mask & (1u << bit)) != 0) (void)tm->EndCriticalSection(kSectionOfBit[bit], name);
  }
  if ((mask & kReaderBit) != 0) (void)tm->EndReader(name, held);
  if ((mask & kWriterBit) != 0) (void)tm->EndWriter(name, 0, nullptr);
  if ((mask & kSecondWriterBit) != 0) (void)tm->EndWriter(name, 1, held);
  return 0;
}

// The default accepts the request and does nothing; the in-process shell has its own body that
// reaches the administration.
int NxDatabaseShell::ControlRecovery(int) { return 0; }

int NxDatabaseShell::ConfigureRecovery(int, NxParameterSet*) { return 0; }

int NxDatabaseShell::GetReplicationInlet(NxInlet*& inlet) {
  // Clearing the pointer first keeps a caller that tests it, rather than the return code, from
  // using a stale inlet.
  inlet = nullptr;
  return ERR_NX_ILLEGAL_USE;
}

// ---------------------------------------------------------------------------
// NxLocalDatabaseShell.

NxLocalDatabaseShell::~NxLocalDatabaseShell() = default;

// Gives null both when no administration is set and when the one set is not a local one. The
// maintenance calls below turn either case into ERR_NX_NOT_OPENED.
NxLocalAdmin* NxLocalDatabaseShell::Local() const { return dynamic_cast<NxLocalAdmin*>(admin); }

int NxLocalDatabaseShell::Test(NxString& text) {
  text += " local";
  return 0;
}

// Runs the operation's three steps in the calling thread: PreCall, Execute, PostCall. PostCall
// runs even when PreCall failed and Execute was left out, so an operation can rely on it for its
// clean-up.
int NxLocalDatabaseShell::Execute(NxShellOperation* op) {
  if (op == nullptr) return ERR_NX_ILLEGAL_USE;
  // This server shell lives on the stack for the length of the call; an operation must not keep
  // the pointer it is given.
  NxLocalServerAdminShell serverShell;
  const int pre = op->PreCall(this);
  op->preCallResult = pre;
  if (pre == WRN_NX_BATCH_TRANSACTION_USED) {
    // In this branch op->result is not assigned here, so it keeps what PreCall or the operation
    // itself put there.
    op->preCallResult = 0;  // a batch transaction runs the work itself
  } else if (pre < 0) {
    op->result = pre;
  } else {
    op->result = op->Execute(&serverShell, this);
    // Only a result of 0 is replaced. With a pre-call warning and an Execute that returns an
    // error, the error stays; with an Execute that returns 0, the caller sees the warning.
    if (op->result == 0) op->result = op->preCallResult;  // the pre-call's warning survives
  }
  // The value returned by PostCall serves only the check below. What the caller gets is
  // op->result, read after PostCall, so a PostCall that changes this field changes the outcome.
  const int erg = op->PostCall(this);
  if (!((erg == op->result) || (erg == WRN_NX_APPLY))) {
    NIXO_assert("(erg == op->result) || (erg == 4102)", __FILE__, __LINE__);
  }
  return op->result;
}

// Both pointers are read and then replaced by what the base makes of them, so the caller must go
// on with the new ones. Without a base they are left as they were.
int NxLocalDatabaseShell::EvalLockWatch(const NxLockSpec*& lock, const NxWatchSpec*& watch) {
  if (base == nullptr) return ERR_NX_NOT_OPENED;
  lock = base->EvalLock(lock);
  watch = base->EvalWatch(watch);
  return 0;
}

// A collection's registrations are released object by object; the
// corrupted-record calls come with their operations.
int NxLocalDatabaseShell::ReallyForget(_NxExecutableCollection*, NxErrorBehavior,
                                       const NxLockSpec*, const NxWatchSpec*) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalDatabaseShell::GetCorruptedRecordIdentifiers(NxRecordIdentifierList&) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalDatabaseShell::GetCorruptedRecord(u32, MemFile&) { return ERR_NX_NOT_IMPL; }
int NxLocalDatabaseShell::GetCorruptedRecordFromLog(u32, MemFile&) { return ERR_NX_NOT_IMPL; }
int NxLocalDatabaseShell::StoreRepairedRecord(u32, MemFile&) { return ERR_NX_NOT_IMPL; }
int NxLocalDatabaseShell::DeleteCorruptedRecord(u32) { return ERR_NX_NOT_IMPL; }
int NxLocalDatabaseShell::SupressTruncateLogFile() { return ERR_NX_NOT_IMPL; }
int NxLocalDatabaseShell::VerifySeal(NxSealVerifyDataList* list, const NxLockSpec* writeLock,
                                     const NxLockSpec* readLock, NxIntList* results) {
  NxLocalAdmin* local = Local();
  // The base is needed here as well as the administration, because the check runs under the base's
  // current transaction resource.
  if (local == nullptr || base == nullptr) return ERR_NX_NOT_OPENED;
  return local->VerifySeal(base->CurrentTransactionResource(), list, writeLock, readLock, results);
}

// The maintenance calls.

int NxLocalDatabaseShell::DatabaseCheck(const NxParameterSet* params) {
  NxLocalAdmin* local = Local();
  return local != nullptr ? local->DatabaseCheck(params) : ERR_NX_NOT_OPENED;
}

int NxLocalDatabaseShell::DatabaseTruncate(const NxParameterSet* params) {
  NxLocalAdmin* local = Local();
  return local != nullptr ? local->DatabaseTruncate(params) : ERR_NX_NOT_OPENED;
}

int NxLocalDatabaseShell::DatabaseRecoding(const NxParameterSet* params) {
  NxLocalAdmin* local = Local();
  return local != nullptr ? local->DatabaseRecoding(params) : ERR_NX_NOT_OPENED;
}

int NxLocalDatabaseShell::ControlRecovery(int enable) {
  NxLocalAdmin* local = Local();
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  // Any nonzero value enables; 0 disables.
  return enable != 0 ? local->EnableRecovery() : local->DisableRecovery();
}

int NxLocalDatabaseShell::ConfigureRecovery(int set, NxParameterSet* params) {
  NxLocalAdmin* local = Local();
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  // One entry point serves both directions: nonzero hands the parameters over as the new
  // configuration, while 0 passes the same set to the recovery state query.
  return set != 0 ? local->ConfigureRecovery(params) : local->RecoveryState(params);
}

int NxLocalDatabaseShell::GetReplicationInlet(NxInlet*& inlet) {
  // Cleared before the administration is looked up, so the pointer is also null on the
  // ERR_NX_NOT_OPENED path.
  inlet = nullptr;
  NxLocalAdmin* local = Local();
  return local != nullptr ? local->GetReplicationInlet(inlet, 0) : ERR_NX_NOT_OPENED;
}

int NxLocalDatabaseShell::ScanEventLog(u32 startStamp, const NxDateTime& startFilter,
                                       const NxDateTime& stopFilter, u32 includeFilter,
                                       u32 excludeFilter, NxEventLogFormat format,
                                       u32& highestStamp, NxDatabaseEventList* list) {
  NxLocalAdmin* local = Local();
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  return local->ScanEventLog(startStamp, startFilter, stopFilter, includeFilter, excludeFilter,
                             format, highestStamp, list);
}

int NxLocalDatabaseShell::SetModificationStamps(const NxDateTime& stamp, u32 tid, u32 sid) {
  NxLocalAdmin* local = Local();
  return local != nullptr ? local->SetModificationStamps(stamp, tid, sid) : ERR_NX_NOT_OPENED;
}

// ---------------------------------------------------------------------------
// NxServerAdminShell and its in-process form.

NxServerAdminShell::~NxServerAdminShell() = default;

NxServCons* NxServerAdminShell::GetConsole() { return nullptr; }

int NxServerAdminShell::GetReplicaManager(NxReplicaManager*& manager) {
  // The defaults from here on clear their out pointers before refusing, so that a caller never
  // goes on with an old object.
  manager = nullptr;
  return ERR_NX_NOT_IMPL;
}
int NxServerAdminShell::GetReplica(NxReplicaInterface*& replica) {
  replica = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::OpenReplicaDB(const NxString&, NxEncryptionDesc*, NxClientDBEntry*& entry,
                                      u16, u16, NxString&) {
  entry = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::CloseReplicaDB(NxClientDBEntry*& entry) {
  entry = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::GetDictionary(const NxString&, NxClassDict*& dictionary) {
  dictionary = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::UngetDictionary(NxClassDict*& dictionary) {
  dictionary = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::GetClient(NxClient*& client) {
  client = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry*,
                                           NxODMG_ModellSpec&) {
  txn = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::BeginOnlineVersioning(NxReplicaInterface*, NxOVClient*& client) {
  client = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::EndOnlineVersioning(const NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxServerAdminShell::GetOVClient(NxOVClient*& client) {
  client = nullptr;
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::UserVersioning(const NxString&, NxEncryptionDesc*, NxString&, u32, u16&) {
  return ERR_NX_ILLEGAL_USE;
}
int NxServerAdminShell::ControlFactoryModule(const NxString&, const NxString&, int) {
  return ERR_NX_ILLEGAL_USE;
}
// A factory has no error code to return, so null tells the caller that this shell cannot create
// another.
NxServerAdminShell* NxServerAdminShell::CreateServerAdminShellWith(NxOVClient*) { return nullptr; }
int NxServerAdminShell::Synchronize(u32, NxBeginEnd, const char*) { return ERR_NX_ILLEGAL_USE; }
int NxServerAdminShell::ControlTraceFile(NxString&, u16, int) { return ERR_NX_ILLEGAL_USE; }
int NxServerAdminShell::GetServerView(NxString&) { return ERR_NX_ILLEGAL_USE; }
int NxServerAdminShell::RequireSuperuser() { return 0; }

NxLocalServerAdminShell::~NxLocalServerAdminShell() = default;

int NxLocalServerAdminShell::Shutdown(int) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::SetVerboseMode(int) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::GetClientName(NxString& name) {
  name = "local client";
  return 0;
}
int NxLocalServerAdminShell::ListProcesses(short, NxProcessInfoList&) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::KillProcess(u32) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::ChangeThreadCount(u32, int&) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::Debug(const NxString&) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::GetSystemTime(NxDateTime&) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::GetSystemTime(NxDateTimeN&) { return ERR_NX_NOT_IMPL; }
int NxLocalServerAdminShell::RegisterOperation(u32, NxShellOperationFactory) {
  return ERR_NX_NOT_IMPL;
}
int NxLocalServerAdminShell::ExecuteOperationStream(NxDatabaseShell*, NxJobAdapter&,
                                                    NxJobAdapter&, NxShellOperation*&) {
  return ERR_NX_NOT_IMPL;
}

int NxLocalServerAdminShell::Execute(NxDatabaseShell* shell, NxShellOperation* op) {
  if (op == nullptr) return ERR_NX_ILLEGAL_USE;
  // Runs the bare work: no PreCall or PostCall, and op->result is not set. A caller that needs the
  // full sequence has to go through the database shell's Execute.
  return op->Execute(this, shell);
}
