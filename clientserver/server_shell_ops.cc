// The server's own shell operations, their field tables, factories and
// registration.
#include "clientserver/server_shell_ops.h"

#include <new>
#include <string>

#include "clientserver/server_shells.h"
#include "inc/nxerror.h"
#include "inc/nxplugins.h"
#include "nxcore/inc/nxdbshell.h"

namespace {

// Carries a request to one call of the server shell and its answer back. A factory makes the
// operation, StreamDescs names the members that are read from the request and written to the
// reply, and Execute passes those members to the shell. The static rows near the end tie op codes
// to factories when the library is initialised. The field tables are function statics shared by
// the objects of a class, so they hold offsets, not addresses. Synchronous shutdown departs from
// the single pass: its Execute runs twice on the same object, before and after the reply.
constexpr u16 kU32 = 0x6;
constexpr u16 kInt = 0x7;
constexpr u16 kString = 0xb;
constexpr u16 kDateTime = 0x13;
constexpr u16 kDateTimeN = 0x28;

// Byte distance of a member from the NxShellOperation part of the object, since that base is the
// pointer type through which operations are held. The cast keeps the result right even if the base
// part does not start the derived object.
template <class Op, class T>
i32 Offset(Op& op, T Op::*member) {
  const char* start = reinterpret_cast<const char*>(static_cast<NxShellOperation*>(&op));
  return static_cast<i32>(reinterpret_cast<const char*>(&(op.*member)) - start);
}

// A table of one field, or none.
NxStreamDesc* kNoFields[] = {nullptr};

// A std::string must not be built from a null pointer, so a string without text becomes an empty
// one.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------

NxShellOperation* NxShellShutdownOperation::Clone(u16) {
  // The one-argument constructor sets asynchronous and firstRun to 1 again, so only the wait is
  // carried over from this object. Without memory the result is null.
  return new (std::nothrow) NxShellShutdownOperation(waitSeconds);
}

int NxShellShutdownOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  // Built on the first call from that object's offsets, which are the same in later objects of the
  // class. The table that holds it ends with a null pointer in place of a count.
  static NxStreamDesc seconds{kInt, Offset(*this, &NxShellShutdownOperation::waitSeconds),
                              "waitSeconds"};
  static NxStreamDesc* requestTable[] = {&seconds, nullptr};
  reply = kNoFields;
  request = requestTable;
  return 0;
}

// Run once for the asynchronous form and twice for the synchronous one. In the second case the
// flag cleared on the first run sends the next call, made through ExecuteAfterReply, on to the
// real shutdown.
int NxShellShutdownOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  if (serverShell == nullptr) return ERR_NX_ILLEGAL_USE;
  if (asynchronous == 0 && firstRun != 0) {
    // The caller is answered first; only a caller who may shut the server
    // down is told 0.
    firstRun = 0;
    // A negative answer here makes ExecuteOperationStream destroy the operation, so a refused
    // caller gets the error in the reply and no second run follows.
    return serverShell->RequireSuperuser();
  }
  // Shutdown checks for the superuser itself, so the asynchronous form, which skips the branch
  // above, is checked too.
  return serverShell->Shutdown(waitSeconds);
}

NxShellOperation* NxShellVerboseOperation::Clone(u16) {
  return new (std::nothrow) NxShellVerboseOperation(value);
}

int NxShellVerboseOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc field{kInt, Offset(*this, &NxShellVerboseOperation::value), "value"};
  static NxStreamDesc* table[] = {&field, nullptr};
  // One table serves both directions: the wanted level comes in through value, and the level in
  // force goes out through the same member.
  reply = table;
  request = table;
  return 0;
}

int NxShellVerboseOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  if (serverShell == nullptr) return ERR_NX_ILLEGAL_USE;
  // The shell's answer replaces the request in value before the reply is written. A refusal is
  // negative and so reaches the client both as value and as the result.
  value = serverShell->SetVerboseMode(value);
  return value;
}

NxShellOperation* NxShellKillProcessOperation::Clone(u16) {
  return new (std::nothrow) NxShellKillProcessOperation(pid);
}

int NxShellKillProcessOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc field{kU32, Offset(*this, &NxShellKillProcessOperation::pid), "pid"};
  static NxStreamDesc* table[] = {&field, nullptr};
  reply = kNoFields;
  request = table;
  return 0;
}

int NxShellKillProcessOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return serverShell != nullptr ? serverShell->KillProcess(pid) : ERR_NX_ILLEGAL_USE;
}

NxShellOperation* NxShellChangeThreadCountOperation::Clone(u16) {
  return new (std::nothrow) NxShellChangeThreadCountOperation(pid, num);
}

int NxShellChangeThreadCountOperation::StreamDescs(NxStreamDesc**& reply,
                                                   NxStreamDesc**& request) {
  using Op = NxShellChangeThreadCountOperation;
  static NxStreamDesc process{kU32, Offset(*this, &Op::pid), "pid"};
  static NxStreamDesc change{kInt, Offset(*this, &Op::num), "num"};
  // The same member as the field above under a second name: the request brings the change in num,
  // and the shell overwrites it with the new count that the reply sends.
  static NxStreamDesc answer{kInt, Offset(*this, &Op::num), "result"};
  static NxStreamDesc* requestTable[] = {&process, &change, nullptr};
  static NxStreamDesc* replyTable[] = {&answer, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellChangeThreadCountOperation::Execute(NxServerAdminShell* serverShell,
                                               NxDatabaseShell*) {
  // num is passed by reference, and its new content is what the reply table picks up. When the
  // shell refuses or finds no such process, num still holds the requested change.
  return serverShell != nullptr ? serverShell->ChangeThreadCount(pid, num) : ERR_NX_ILLEGAL_USE;
}

NxShellOperation* NxShellDebugServerOperation::Clone(u16) {
  return new (std::nothrow) NxShellDebugServerOperation(command);
}

int NxShellDebugServerOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc field{kString, Offset(*this, &NxShellDebugServerOperation::command),
                            "command"};
  static NxStreamDesc* table[] = {&field, nullptr};
  reply = kNoFields;
  request = table;
  return 0;
}

int NxShellDebugServerOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return serverShell != nullptr ? serverShell->Debug(command) : ERR_NX_ILLEGAL_USE;
}

NxShellOperation* NxShellGetSystemTimeOperation::Clone(u16) {
  // The time is not copied: the clone starts with a null time, as a new operation does, and gets
  // its own when executed.
  return new (std::nothrow) NxShellGetSystemTimeOperation();
}

int NxShellGetSystemTimeOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc field{kDateTime, Offset(*this, &NxShellGetSystemTimeOperation::systime),
                            "systime"};
  static NxStreamDesc* table[] = {&field, nullptr};
  reply = table;
  // Nothing is read from the client; the reply alone carries a field.
  request = kNoFields;
  return 0;
}

int NxShellGetSystemTimeOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return serverShell != nullptr ? serverShell->GetSystemTime(systime) : ERR_NX_ILLEGAL_USE;
}

NxShellOperation* NxShellGetSystemTimeNOperation::Clone(u16) {
  return new (std::nothrow) NxShellGetSystemTimeNOperation();
}

int NxShellGetSystemTimeNOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  // Differs from the operation above in the field type code, which has to match the NxDateTimeN
  // member that the offset points at.
  static NxStreamDesc field{kDateTimeN, Offset(*this, &NxShellGetSystemTimeNOperation::systime),
                            "systime"};
  static NxStreamDesc* table[] = {&field, nullptr};
  reply = table;
  request = kNoFields;
  return 0;
}

int NxShellGetSystemTimeNOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return serverShell != nullptr ? serverShell->GetSystemTime(systime) : ERR_NX_ILLEGAL_USE;
}

NxShellOperation* NxShellTestOpOperation::Clone(u16) {
  return new (std::nothrow) NxShellTestOpOperation(opId);
}

int NxShellTestOpOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc code{kU32, Offset(*this, &NxShellTestOpOperation::opId), "opId"};
  static NxStreamDesc answer{kInt, Offset(*this, &NxShellTestOpOperation::available),
                             "available"};
  static NxStreamDesc* requestTable[] = {&code, nullptr};
  static NxStreamDesc* replyTable[] = {&answer, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellTestOpOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  if (serverShell == nullptr) return ERR_NX_ILLEGAL_USE;
  // An unknown code is an answer and not an error: available becomes 0 and the operation still
  // succeeds. The lookup ignores the all-or-nothing bit, so 0x90000030 is found as 0x80000030.
  available = serverShell->GetOperation(opId) != nullptr ? 1 : 0;
  return 0;
}

NxShellOperation* NxShellLoadOpOperation::Clone(u16) {
  return new (std::nothrow) NxShellLoadOpOperation(opId, moduleName);
}

int NxShellLoadOpOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc code{kU32, Offset(*this, &NxShellLoadOpOperation::opId), "opId"};
  static NxStreamDesc module{kString, Offset(*this, &NxShellLoadOpOperation::moduleName),
                             "moduleName"};
  static NxStreamDesc* requestTable[] = {&code, &module, nullptr};
  reply = kNoFields;
  request = requestTable;
  return 0;
}

int NxShellLoadOpOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  if (serverShell == nullptr) return ERR_NX_ILLEGAL_USE;
  // Tested before the permission check, so a caller who is not the superuser also gets 0 for an
  // operation that is already there, and no module is loaded twice for it.
  if (serverShell->GetOperation(opId) != nullptr) return 0;
  // A module runs code inside the server: only the superuser may have one
  // loaded, and only one the server's configuration allows.
  const int allowed = serverShell->RequireSuperuser();
  if (allowed < 0) return allowed;
  const std::string module = Text(moduleName);
  // The name has to be on the configured list as a plain name; one with a slash or backslash is
  // refused before anything is loaded.
  if (!NxIsAllowedModule(module)) return ERR_NX_NO_PERMISSION;
  const int rc = RegisterOperations(module, opId, serverShell);
  if (rc < 0) return rc;
  // Loading can succeed without providing the wanted code, so the lookup is repeated. The module
  // stays loaded in that case and the caller gets an error.
  return serverShell->GetOperation(opId) != nullptr ? rc : ERR_NX_ILLEGAL_USE;
}

// ---------------------------------------------------------------------------
// Factories: make (pp set, *pp null), destroy (*pp set), run (pp null).

namespace {

// One function does three jobs, told apart by pp. ExecuteOperationStream passes null to run an
// operation at once, or the address of a null pointer to keep it for after the reply, and later
// the same address to destroy it.
template <class Op, class Make>
int ServerOpFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in,
                    NxJobAdapter& out, NxShellOperation** pp, Make make) {
  if (pp == nullptr) {
    // The operation lives on the stack for this one run, so nothing is left to free.
    Op op = make();
    return op.ExecuteOnServer(serverShell, dbShell, in, out);
  }
  if (*pp == nullptr) {
    *pp = new (std::nothrow) Op(make());
    // Ownership passes to the caller, who gives it back by calling the factory again with the same
    // pointer.
    return *pp != nullptr ? 0 : ERR_NX_MEMORY;
  }
  // The object is deleted where it was allocated, and the pointer is nulled so that a further call
  // would make a new object and not delete twice.
  delete *pp;
  *pp = nullptr;
  return 0;
}

}  // namespace

// Expands to a factory with the kernel's signature. The trailing arguments are the constructor's
// starting values, which reading the request then replaces.
#define NX_SERVER_OP_FACTORY(name, Op, ...)                                                 \
  int name(u32, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in, \
           NxJobAdapter& out, NxShellOperation** pp) {                                      \
    return ServerOpFactory<Op>(serverShell, dbShell, in, out, pp,                           \
                               [] { return Op(__VA_ARGS__); });                             \
  }

// One argument picks the constructor that sets asynchronous to 1; the row below passes a second 0
// and so makes the synchronous form of the same class.
NX_SERVER_OP_FACTORY(Factory_NxShutdownOperation, NxShellShutdownOperation, 0)
NX_SERVER_OP_FACTORY(Factory_NxShutdownOperationSync, NxShellShutdownOperation, 0, 0)
NX_SERVER_OP_FACTORY(Factory_NxVerboseOperation, NxShellVerboseOperation, 0)
NX_SERVER_OP_FACTORY(Factory_NxKillProcessOperation, NxShellKillProcessOperation, 0)
NX_SERVER_OP_FACTORY(Factory_NxChangeThreadCountOperation, NxShellChangeThreadCountOperation, 0, 0)
NX_SERVER_OP_FACTORY(Factory_NxDebugServerOperation, NxShellDebugServerOperation, NxString(""))
NX_SERVER_OP_FACTORY(Factory_NxGetSystemTimeOperation, NxShellGetSystemTimeOperation)
NX_SERVER_OP_FACTORY(Factory_NxGetSystemTimeNOperation, NxShellGetSystemTimeNOperation)
NX_SERVER_OP_FACTORY(Factory_NxShellTestOpOperation, NxShellTestOpOperation, 0)
NX_SERVER_OP_FACTORY(Factory_NxShellLoadOpOperation, NxShellLoadOpOperation, 0, NxString(""))

#undef NX_SERVER_OP_FACTORY

namespace {

// Each row puts itself at the head of the kernel's list, in this order.
NxShellOperationReg gShutdown(NxOP_SHUTDOWN, Factory_NxShutdownOperation);
// Bit 25 of this code, 0x82000002, makes ExecuteOperationStream keep the operation for after the
// reply; the row above has bit 27 instead, which marks it asynchronous.
NxShellOperationReg gShutdownSync(NxOP_SHUTDOWN_SYNC, Factory_NxShutdownOperationSync);
NxShellOperationReg gVerbose(NxOP_VERBOSE, Factory_NxVerboseOperation);
NxShellOperationReg gKill(NxOP_KILL_PROCESS, Factory_NxKillProcessOperation);
NxShellOperationReg gThreads(NxOP_CHANGE_THREAD_COUNT, Factory_NxChangeThreadCountOperation);
NxShellOperationReg gDebug(NxOP_DEBUG_SERVER, Factory_NxDebugServerOperation);
NxShellOperationReg gTime(NxOP_GET_SYSTEM_TIME, Factory_NxGetSystemTimeOperation);
NxShellOperationReg gTimeN(NxOP_GET_SYSTEM_TIME_N, Factory_NxGetSystemTimeNOperation);
NxShellOperationReg gTest(NxOP_TEST_OPERATION, Factory_NxShellTestOpOperation);
NxShellOperationReg gLoad(NxOP_LOAD_OPERATIONS, Factory_NxShellLoadOpOperation);

}  // namespace

// Has to match the number of rows above; it is not computed from them.
int NxServerShellOperationCount() { return 10; }
