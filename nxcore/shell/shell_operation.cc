// The shell-operation root class: field streaming over the class's two
// tables, the server-side run, and the process-wide op-code registry.
#include "inc/nxcomfac.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// Bit 28 marks the all-or-nothing form of a collection operation; both
// forms share one factory.
constexpr u32 kFactoryMask = ~NxSHELLOP_ALL_OR_NOTHING;
// Above this verbosity the server prints field values with the type manager.
constexpr int kPrintValuesAbove = 7;

// Used for both tables of an operation that does not override StreamDescs.
NxStreamDesc* kNoFields[] = {nullptr};

// Collection operations of a client base share the base above this
// client concurrency level.
constexpr i32 kClientSharedAbove = 4;
constexpr u32 kReaderMask = 0x40000000u;
constexpr u32 kWriterMask = 0x80000000u;

}  // namespace

NxShellOperation::~NxShellOperation() = default;

// Walks one of the two field tables and streams each member in table order. Each member is found
// by adding its offset to this object, so offsets must be measured from the NxShellOperation part.
int NxShellOperation::WalkFields(NxJobAdapter& adapter, bool request, bool reading) {
  NxStreamDesc** reply = nullptr;
  NxStreamDesc** requestTable = nullptr;
  int rc = StreamDescs(reply, requestTable);
  if (rc != 0) return rc;
  NxStreamDesc** table = request ? requestTable : reply;
  // A null table counts as empty, just like one holding only the end marker.
  if (table == nullptr) return 0;
  for (; *table != nullptr; ++table) {
    void* member = reinterpret_cast<char*>(this) + (*table)->offset;
    rc = reading ? adapter.StreamR((*table)->type, member, this)
                 : adapter.StreamW((*table)->type, member, this);
    if (rc != 0) return rc;  // a warning ends the walk too
  }
  return 0;
}

// The server reads requests and the client reads replies, so the table depends on the side.
int NxShellOperation::StreamR(NxJobAdapter& adapter, int serverSide) {
  return WalkFields(adapter, serverSide != 0, true);
}

// The mirror image of StreamR: the client writes the request and the server writes the reply.
int NxShellOperation::StreamW(NxJobAdapter& adapter, int serverSide) {
  return WalkFields(adapter, serverSide == 0, false);
}

int NxShellOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  reply = kNoFields;
  request = kNoFields;
  return 0;
}

int NxShellOperation::PreCall(NxDatabaseShell*) { return 0; }

int NxShellOperation::PostCall(NxDatabaseShell*) { return result; }

int NxShellOperation::ExecuteRemote(NxBaseConnection* connection, NxDatabaseShell* shell) {
  if (connection == nullptr) return ERR_NX_ILLEGAL_USE;
  return connection->Execute(shell, this);
}

// Reads the request, executes and writes the reply, in that order. A nonzero code from reading
// ends the call before Execute, and no reply is written.
int NxShellOperation::ExecuteOnServer(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                                      NxJobAdapter& in, NxJobAdapter& out) {
  const int verbose = serverShell != nullptr ? serverShell->GetVerboseMode() : 0;
  NxServCons* console = serverShell != nullptr ? serverShell->GetConsole() : nullptr;
  // The cast to unsigned makes a negative verbosity count as very high: -1 becomes the largest
  // unsigned value and passes the test. Level 7 does not print values, level 8 does.
  NxTypeMgr* typeMgr =
      static_cast<unsigned>(verbose) > kPrintValuesAbove ? DefaultTypeMgr(nullptr) : nullptr;
  int rc = StreamR(in, 1);
  if (rc != 0) return rc;
  int executed;
  if (verbose != 0) {
    DebugPreExecute(console, typeMgr);
    executed = Execute(serverShell, dbShell);
    DebugPostExecute(console, typeMgr, executed);
  } else {
    executed = Execute(serverShell, dbShell);
  }
  // The reply fields are written even if Execute failed. A streaming error takes precedence over
  // the result of the execution.
  rc = StreamW(out, 1);
  return rc != 0 ? rc : executed;
}

_NxExecutableReferenceData* NxShellOperation::MakeData() { return nullptr; }

NxReplicationOperation* NxShellOperation::cast2ReplicationOperation() { return nullptr; }

u16 NxShellOperation::IsAsynchronous() {
  return (OpCode() & NxSHELLOP_ASYNCHRONOUS) != 0 ? 1 : 0;
}

// Begins or ends the protection around a collection operation. Shared mode combines a reader lock
// on the shell with the resource's own critical section; otherwise the shell's writer lock is
// taken alone. Nothing is remembered between the two calls, so the begin and its end must arrive
// at the same mode.
void NxShellOperation::SharedOrExclusive(NxTransactionResource* resource, NxDatabaseShell* shell,
                                         NxBeginEnd beginEnd, const char* name) {
  if (shell == nullptr) return;
  // Level 4 still locks exclusively and level 5 is the first to share. A missing base or root
  // object also means exclusive.
  const bool shared = shell->base != nullptr && shell->base->GetCommMode() == NxCM_CLIENT &&
                      pNIXO != nullptr && pNIXO->clientConcurrencyLevel > kClientSharedAbove;
  if (!shared) {
    (void)shell->Synchronize(kWriterMask, beginEnd, name, resource);  // always 0
    return;
  }
  if (beginEnd == NxBEGIN) {
    (void)shell->Synchronize(kReaderMask, NxBEGIN, name, resource);
    if (resource != nullptr) resource->BeginCriticalSection();
  } else {
    // Released in the reverse order of the begin: first the resource's section, then the reader
    // lock.
    if (resource != nullptr) resource->EndCriticalSection();
    (void)shell->Synchronize(kReaderMask, NxEND, name, resource);
  }
}

// ---------------------------------------------------------------------------
// The registry.

NxShellOperationReg** NxShellOperations() {
  // A static inside the function is set up on first use, so registrations made by static objects
  // in other source files find a valid head whatever order they run in.
  static NxShellOperationReg* head = nullptr;
  return &head;
}

// Links itself in at the head of the list. The list holds the object's own address, so a
// registration must live as long as lookups are made.
NxShellOperationReg::NxShellOperationReg(u32 code, NxShellOperationFactory made)
    : next(*NxShellOperations()), opCode(code), factory(made) {
  *NxShellOperations() = this;
}

NxShellOperationFactory NxFindShellOperationFactory(u32 opCode) {
  // With bit 28 masked out on both sides, 0x10000005 and 0x5 find the same factory.
  const u32 wanted = opCode & kFactoryMask;
  for (NxShellOperationReg* row = *NxShellOperations(); row != nullptr; row = row->next) {
    // The newest registration stands first, so it wins over an older one with the same code.
    if ((row->opCode & kFactoryMask) == wanted) return row->factory;
  }
  return nullptr;
}

// Stands in as a factory that has no operation to offer. Asked to run one it reports a protocol
// version error; asked to make one it returns 0 with a null pointer, so callers must test the
// pointer too.
int Factory_Error(u32, NxServerAdminShell*, NxDatabaseShell*, NxJobAdapter&, NxJobAdapter&,
                  NxShellOperation** pp) {
  if (pp == nullptr) return ERR_NXC_PROTOCOL_VERSION;
  delete *pp;  // null when asked to make one
  *pp = nullptr;
  return 0;
}
