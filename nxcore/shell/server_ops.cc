// The server-wide operations: their fields, copies, the server-shell call
// each forwards to, the server facts and timing tests, and their
// factories.
#include <memory>
#include <new>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxprocinfo.h"
#include "inc/nxroot.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/tools/nxtimer.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxserverops.h"

namespace {

// Field type codes.
constexpr u16 kI16 = 0x1;
constexpr u16 kU32 = 0x6;
constexpr u16 kInt = 0x7;
constexpr u16 kString = 0xb;
constexpr u16 kObjId = 0xf;
constexpr u16 kDateTime = 0x13;
constexpr u16 kBoolean = 0x1b;
// The flag bit is OR-ed onto the type code because the member is a pointer to the description, not
// the description itself.
constexpr u16 kEncryptionPointer = NxSTREAM_POINTER | NxSTREAM_ENCRYPTION_DESC;
constexpr u16 kProcessList = NxSTREAM_POINTER | NxSTREAM_LIST | NxSTREAM_PROCESS_INFO1;
// Differs from kProcessList only in the element type, which is what sets the V0 operation's reply
// apart.
constexpr u16 kProcessListV0 = NxSTREAM_POINTER | NxSTREAM_LIST | NxSTREAM_PROCESS_INFO;

// Counter steps between two looks at the timer in a loop-count test.
constexpr u64 kLoopStep = 100;

// Field tables end at the first null entry, so a table with nothing but that entry means no fields
// at all.
NxStreamDesc* kNone[] = {nullptr};

// Gives the distance in bytes from the NxShellOperation part of an operation to one of its
// members. The streaming code adds this offset to its own NxShellOperation pointer, so measuring
// from the start of the derived object would go wrong if the base part did not lie at its front.
template <class Op, class Owner, class T>
i32 FieldOffset(Op& op, T Owner::*member) {
  const char* start = reinterpret_cast<const char*>(static_cast<NxShellOperation*>(&op));
  return static_cast<i32>(reinterpret_cast<const char*>(&(op.*member)) - start);
}

// Runs the call on the server shell, or answers ERR_NX_ILLEGAL_USE when there is none. The Execute
// methods below go through it, so their lambdas may take the shell as a reference without testing
// it.
template <class Call>
int OnServer(NxServerAdminShell* shell, Call call) {
  return shell != nullptr ? call(*shell) : ERR_NX_ILLEGAL_USE;
}

// Turns a null text pointer into an empty string, since building a std::string from null is
// undefined.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? std::string(text) : std::string();
}

// How far one thread counts in `duration` milliseconds, in steps of 100.
u64 LoopCount(i64 duration) {
  // A zero duration, which is also what a missing or unreadable parameter becomes, yields a count
  // of 0 without making a timer.
  if (duration <= 0) return 0;
  std::unique_ptr<NxTimer> timer(NxTimer::MakeTimer());
  if (timer == nullptr) return 0;
  (void)timer->Start();
  // The counter is volatile so that the compiler must carry out each increment; otherwise it could
  // fold the inner loop into one addition and the count would say nothing about speed.
  volatile u64 counter = 0;
  // The timer is read once per 100 increments, so the result is a multiple of 100 and the loop can
  // overrun the duration by up to one such batch.
  while (static_cast<i64>(timer->ElapsedTime()) < duration) {
    for (u64 i = 0; i < kLoopStep; ++i) counter = counter + 1;
  }
  return counter;
}

// Runs the loop-count test while holding what `which` names and appends
// "loopCount".
int TimingTest(const std::string& which, NxParameterSet& params) {
  // The duration is read before any lock is taken, so parsing adds nothing to the time the lock is
  // held.
  const i64 duration = NxServerTestDuration(params);
  NxThreadMgr* manager = NxRoot::ThreadMgr();
  u64 count = 0;
  // Without a thread manager there is nothing to lock, so each kind of test then runs as the plain
  // busy loop.
  if (which == "test-busy" || manager == nullptr) {
    count = LoopCount(duration);
  } else if (which == "test-reader") {
    (void)manager->BeginReader("", nullptr, nullptr);
    // The count runs between Begin and End, so the reader lock is held for the whole duration, up
    // to the cap set by NxServerTestDuration.
    count = LoopCount(duration);
    (void)manager->EndReader("", nullptr);
  } else if (which == "test-writer") {
    (void)manager->BeginWriter("", 0, nullptr, nullptr);
    // Same loop under the writer lock. End must be given the same name and number as Begin.
    count = LoopCount(duration);
    (void)manager->EndWriter("", 0, nullptr);
  } else {
    (void)manager->BeginCriticalSection(NxCS_ROOT_OBJECT, "test-cs");
    // This last branch takes whatever name is left over; the caller passes only the four test
    // names, so here it is test-cs.
    count = LoopCount(duration);
    (void)manager->EndCriticalSection(NxCS_ROOT_OBJECT, "test-cs");
  }
  // The count travels as decimal text, like the other values added to the set here.
  return params.Append("loopCount", std::to_string(count), 1);
}

// Collects all values as text first and then appends them in table order. Facts that depend on the
// thread manager or the root object fall back to 0 or an empty string when that object is absent.
int ServerDescription(NxServerAdminShell& shell, NxParameterSet& params) {
  // One reading serves two names, numberOfProcessors and numberOfLogicalProcessors, so the two
  // always agree within an answer.
  const std::string logical = std::to_string(NxGetNumberOfLogicalProcessors());
  NxThreadMgr* manager = NxRoot::ThreadMgr();
  const std::string pairs[][2] = {
      {"numberOfProcessors", logical},
      {"numberOfLogicalProcessors", logical},
      {"numberOfPhysicalProcessors", std::to_string(NxGetNumberOfPhysicalProcessors())},
      {"concurrencyLevel", std::to_string(manager != nullptr ? manager->GetConcurrencyLevel() : 0)},
      {"verboseMode", std::to_string(shell.GetVerboseMode())},
      {"configFile", pNIXO != nullptr ? pNIXO->GetConfigFileName() : std::string()},
  };
  for (const auto& pair : pairs) {
    const int rc = params.Append(pair[0], pair[1], 1);
    // Stops at the first failure; pairs appended before it stay in the set.
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

// Reads the "duration" parameter as decimal milliseconds and brings it into the range 0 to
// NxSERVER_TEST_MAX_DURATION_MS. A missing, non-numeric, zero or negative value gives 0, which
// makes the test return at once.
i64 NxServerTestDuration(const NxParameterSet& params) {
  const std::string* text = nullptr;
  if (params.Find("duration", text, nullptr) < 0 || text == nullptr) return 0;
  char* end = nullptr;
  // strtoll stops at the first character that is not a digit, so "250ms" gives 250. On overflow it
  // returns the largest long long, which the cap below then cuts down.
  const long long value = std::strtoll(text->c_str(), &end, 10);
  // The end pointer still at the start means no digits were found, as with "abc" or an empty text.
  if (end == text->c_str() || value <= 0) return 0;
  return value < NxSERVER_TEST_MAX_DURATION_MS ? value : NxSERVER_TEST_MAX_DURATION_MS;
}

// ---------------------------------------------------------------------------
// Process lists.

NxShellOperation* NxShellListProcessesOperation::Clone(u16) { return nullptr; }

// Hands out the request and reply tables that the streaming code walks. The descriptors are static
// and filled in on the first call; this works for later objects because a member's offset is the
// same in each object of the class.
int NxShellListProcessesOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellListProcessesOperation;
  static NxStreamDesc database{kI16, FieldOffset(*this, &Op::dbid), "dbid"};
  static NxStreamDesc list{kProcessList, FieldOffset(*this, &Op::processList), "processList"};
  // The order of entries is the order on the wire, so both sides must list the fields alike.
  static NxStreamDesc* requestTable[] = {&database, nullptr};
  static NxStreamDesc* replyTable[] = {&list, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellListProcessesOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  // The list is dereferenced below, and an operation can be built with a null one, so this is
  // tested before the shell is looked at.
  if (processList == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return OnServer(serverShell,
                  [&](NxServerAdminShell& shell) { return shell.ListProcesses(dbid, *processList); });
}

NxShellOperation* NxShellListProcessesOperationV0::Clone(u16) { return nullptr; }

// Has static descriptors of its own rather than calling the parent's version, because the list
// field carries the older element type. The members themselves belong to
// NxShellListProcessesOperation, which is why Op names that class.
int NxShellListProcessesOperationV0::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellListProcessesOperation;
  static NxStreamDesc database{kI16, FieldOffset(*this, &Op::dbid), "dbid"};
  static NxStreamDesc list{kProcessListV0, FieldOffset(*this, &Op::processList), "processList"};
  static NxStreamDesc* requestTable[] = {&database, nullptr};
  static NxStreamDesc* replyTable[] = {&list, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

// ---------------------------------------------------------------------------
// Object ids.

NxShellOperation* NxShellFetchSurrogatesOperation::Clone(u16) {
  // The copy takes over the request fields only; a surrogate already received stays behind. Null
  // comes back when memory runs out.
  return new (std::nothrow) NxShellFetchSurrogatesOperation(baseName, number);
}

// Name and count go to the server, and a single object id comes back.
int NxShellFetchSurrogatesOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellFetchSurrogatesOperation;
  static NxStreamDesc name{kString, FieldOffset(*this, &Op::baseName), "baseName"};
  static NxStreamDesc count{kI16, FieldOffset(*this, &Op::number), "number"};
  static NxStreamDesc id{kObjId, FieldOffset(*this, &Op::surrogate), "surrogate"};
  static NxStreamDesc* requestTable[] = {&name, &count, nullptr};
  static NxStreamDesc* replyTable[] = {&id, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellFetchSurrogatesOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return OnServer(serverShell, [&](NxServerAdminShell& shell) {
    NxClient* client = nullptr;
    // Only a negative code ends the call here; with any other code the client pointer decides the
    // answer.
    const int rc = shell.GetClient(client);
    if (rc < 0) return rc;
    // The server's client processes hand out the ids; no shell of this
    // library has one.
    return client != nullptr ? ERR_NX_NOT_IMPL : ERR_NX_ILLEGAL_USE;
  });
}

// ---------------------------------------------------------------------------
// User versioning and factory modules.

NxShellOperation* NxShellUserVersioningOperation::Clone(u16) { return nullptr; }

// The module name stands in both tables: the client sends its value, and the reply overwrites the
// same member with what the server shell left there.
int NxShellUserVersioningOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellUserVersioningOperation;
  static NxStreamDesc name{kString, FieldOffset(*this, &Op::base), "base"};
  static NxStreamDesc phase{kU32, FieldOffset(*this, &Op::action), "action"};
  static NxStreamDesc moduleName{kString, FieldOffset(*this, &Op::module), "module"};
  static NxStreamDesc desc{kEncryptionPointer, FieldOffset(*this, &Op::encryption), "encryption"};
  static NxStreamDesc answer{kBoolean, FieldOffset(*this, &Op::convert), "convert"};
  // The convert answer is missing from this table, so the server starts with the value its own
  // constructor gave it.
  static NxStreamDesc* requestTable[] = {&name, &phase, &moduleName, &desc, nullptr};
  static NxStreamDesc* replyTable[] = {&answer, &moduleName, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellUserVersioningOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return OnServer(serverShell, [&](NxServerAdminShell& shell) {
    // The module and convert members are handed over directly, and the reply table streams those
    // same members back after the call.
    return shell.UserVersioning(base, encryption, module, action, convert);
  });
}

NxShellOperation* NxShellControlFactoryModuleOperation::Clone(u16) {
  // All three request fields are copied, and there are no reply fields, so the copy can be run in
  // place of the original.
  return new (std::nothrow) NxShellControlFactoryModuleOperation(module, schema, action);
}

// Sends schema, module and action, in that order. The constructor takes module before schema, and
// since both are strings a mix-up would still compile.
int NxShellControlFactoryModuleOperation::StreamDescs(NxStreamDesc**& reply,
                                                      NxStreamDesc**& request) {
  using Op = NxShellControlFactoryModuleOperation;
  static NxStreamDesc schemaName{kString, FieldOffset(*this, &Op::schema), "schema"};
  static NxStreamDesc moduleName{kString, FieldOffset(*this, &Op::module), "module"};
  static NxStreamDesc what{kInt, FieldOffset(*this, &Op::action), "action"};
  static NxStreamDesc* requestTable[] = {&schemaName, &moduleName, &what, nullptr};
  // The reply is the shared empty table, so after the run no fields are written and the return
  // code is the whole answer.
  reply = kNone;
  request = requestTable;
  return 0;
}

int NxShellControlFactoryModuleOperation::Execute(NxServerAdminShell* serverShell,
                                                  NxDatabaseShell*) {
  return OnServer(serverShell, [&](NxServerAdminShell& shell) {
    return shell.ControlFactoryModule(module, schema, action);
  });
}

// ---------------------------------------------------------------------------
// Database information.

NxShellGetDBInfoOperation::NxShellGetDBInfoOperation(const NxString& baseName,
                                                     NxEncryptionDesc* desc)
    : base(baseName),
      encryption(desc),
      created(0, 0, 0, 0, 0, 0),
      modified(0, 0, 0, 0, 0, 0) {}

// No copy can be made of this operation; callers must be ready for null.
NxShellOperation* NxShellGetDBInfoOperation::Clone(u16) { return nullptr; }

// Only the base name and the encryption description travel to the server; the other eight fields
// make up the reply.
int NxShellGetDBInfoOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellGetDBInfoOperation;
  static NxStreamDesc name{kString, FieldOffset(*this, &Op::base), "base"};
  // The descriptor points at the pointer member, so the adapter gets the address of the pointer
  // and not of the description.
  static NxStreamDesc desc{kEncryptionPointer, FieldOffset(*this, &Op::encryption), "encryption"};
  static NxStreamDesc pathField{kString, FieldOffset(*this, &Op::path), "path"};
  static NxStreamDesc createdField{kDateTime, FieldOffset(*this, &Op::created), "created"};
  static NxStreamDesc modifiedField{kDateTime, FieldOffset(*this, &Op::modified), "modified"};
  static NxStreamDesc tidField{kU32, FieldOffset(*this, &Op::tid), "tid"};
  static NxStreamDesc sidField{kU32, FieldOffset(*this, &Op::sid), "sid"};
  static NxStreamDesc opens{kU32, FieldOffset(*this, &Op::openCount), "openCount"};
  static NxStreamDesc schemaField{kString, FieldOffset(*this, &Op::schema), "schema"};
  static NxStreamDesc versions{NxSTREAM_DICTVERSINFO, FieldOffset(*this, &Op::versionInfo),
                               "versionInfo"};
  static NxStreamDesc* requestTable[] = {&name, &desc, nullptr};
  // The order here need not match the argument order of GetDatabaseInformation, but reader and
  // writer both follow it, so moving an entry changes the wire format.
  static NxStreamDesc* replyTable[] = {&pathField, &createdField, &modifiedField, &tidField,
                                       &sidField,  &opens,        &schemaField,   &versions,
                                       nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellGetDBInfoOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return OnServer(serverShell, [&](NxServerAdminShell& shell) {
    // The reply members are filled in place by reference. The ids and the open count have the same
    // type, as have the two dates, so the compiler would not notice two of them being swapped.
    return shell.GetDatabaseInformation(base, encryption, path, created, tid, sid, modified,
                                        versionInfo, schema, openCount);
  });
}

// ---------------------------------------------------------------------------
// Server facts and timing tests.

NxShellOperation* NxShellServerInfoOperation::Clone(u16) {
  // Only the kind is passed on; the copy does not take over the parameters, so a duration has to
  // be set on it again.
  return new (std::nothrow) NxShellServerInfoOperation(which);
}

int NxShellServerInfoOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellServerInfoOperation;
  static NxStreamDesc kind{kString, FieldOffset(*this, &Op::which), "which"};
  // One descriptor serves both directions: the request brings settings such as the duration, and
  // the reply carries the same set with the results appended.
  static NxStreamDesc set{NxSTREAM_PARAMSET, FieldOffset(*this, &Op::params), "params"};
  static NxStreamDesc* requestTable[] = {&kind, &set, nullptr};
  static NxStreamDesc* replyTable[] = {&set, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

// Picks the work by comparing the kind exactly, with case mattering. Kinds that match nothing,
// including an empty one, get ERR_NX_NOT_IMPL.
int NxShellServerInfoOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return OnServer(serverShell, [&](NxServerAdminShell& shell) {
    const std::string kind = Text(which);
    if (kind == "server-description") return ServerDescription(shell, params);
    if (kind == "test-reader" || kind == "test-writer" || kind == "test-cs") {
      // These hold locks every other user of the server waits for.
      const int allowed = shell.RequireSuperuser();
      // The superuser check comes before the test starts, so a refused caller never takes the
      // lock.
      return allowed < 0 ? allowed : TimingTest(kind, params);
    }
    // The busy loop takes no lock, so it runs without the superuser check.
    if (kind == "test-busy") return TimingTest(kind, params);
    if (kind == "serverView") {
      NxString view;
      const int rc = shell.GetServerView(view);
      if (rc < 0) return rc;
      const int appended = params.Append("serverView", Text(view), 1);
      // A failed append wins; otherwise the code from GetServerView is returned, so a positive one
      // is not lost.
      return appended < 0 ? appended : rc;
    }
    return ERR_NX_NOT_IMPL;
  });
}

// ---------------------------------------------------------------------------
// Trace file.

NxShellOperation* NxControlTraceFileOperation::Clone(u16) {
  return new (std::nothrow) NxControlTraceFileOperation(fileName, append, action);
}

// The file name is in both tables, so the client's copy is replaced by whatever name the server
// shell leaves in the member.
int NxControlTraceFileOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxControlTraceFileOperation;
  static NxStreamDesc name{kString, FieldOffset(*this, &Op::fileName), "fileName"};
  static NxStreamDesc appendField{kBoolean, FieldOffset(*this, &Op::append), "append"};
  static NxStreamDesc what{kInt, FieldOffset(*this, &Op::action), "action"};
  static NxStreamDesc* requestTable[] = {&name, &appendField, &what, nullptr};
  static NxStreamDesc* replyTable[] = {&name, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxControlTraceFileOperation::Execute(NxServerAdminShell* serverShell, NxDatabaseShell*) {
  return OnServer(serverShell, [&](NxServerAdminShell& shell) {
    // The file name member is handed over itself, so it is also what the reply streams back.
    return shell.ControlTraceFile(fileName, append, action);
  });
}

// ---------------------------------------------------------------------------
// Factories: make (pp set, *pp null), destroy (*pp set), run (pp null).

namespace {

// Serves the three uses of a factory through one pointer argument. The make and destroy callables
// are a pair: destroy must free exactly what make allocated, including parts the operation only
// points to.
template <class Op, class Make, class Destroy>
int ServerFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in,
                  NxJobAdapter& out, NxShellOperation** pp, Make make, Destroy destroy) {
  if (pp == nullptr) {
    Op* op = make();
    // Running out of memory is reported before anything is read from the input adapter.
    if (op == nullptr) return ERR_NX_MEMORY;
    // Reads the request, runs the operation and writes the reply. The code is kept so that the
    // operation is destroyed whether or not this succeeded.
    const int rc = op->ExecuteOnServer(serverShell, dbShell, in, out);
    destroy(op);
    return rc;
  }
  if (*pp == nullptr) {
    *pp = make();
    // On failure the caller's pointer stays null, so there is nothing to destroy later.
    return *pp != nullptr ? 0 : ERR_NX_MEMORY;
  }
  // The cast is not checked at run time, so an operation must go back to the factory that made it.
  // The pointer is then cleared, and another call with it would make a new operation.
  destroy(static_cast<Op*>(*pp));
  *pp = nullptr;
  return 0;
}

// For operations whose factory allocates nothing besides the object itself.
template <class Op>
void DeletePlain(Op* op) {
  delete op;
}

// Makes list operations together with the process list they fill. Both process-list factories use
// it, and the operation class alone decides which element type is streamed.
template <class Op>
int ListFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in,
                NxJobAdapter& out, NxShellOperation** pp) {
  return ServerFactory<Op>(
      serverShell, dbShell, in, out, pp,
      []() -> Op* {
        auto* list = new (std::nothrow) NxProcessInfoList();
        if (list == nullptr) return nullptr;
        // The -1 is only a starting value for dbid; on the server the request overwrites it before
        // the operation runs.
        auto* op = new (std::nothrow) Op(-1, list);
        // The operation never came to hold the list, so it has to be freed here or it would leak.
        if (op == nullptr) delete list;
        return op;
      },
      [](Op* op) {
        // The list is reached through the operation, so it must be freed first.
        delete op->processList;
        delete op;
      });
}

// Operations that get a default encryption description of their own.
template <class Op>
int EncryptingFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                      NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp) {
  // The description is allocated up front so that the operation starts with a valid pointer for
  // the encryption field.
  return ServerFactory<Op>(
      serverShell, dbShell, in, out, pp,
      []() -> Op* {
        auto* desc = new (std::nothrow) NxEncryptionDesc();
        if (desc == nullptr) return nullptr;
        Op* op = nullptr;
        // The two operation types have different constructors. With if constexpr the branch not
        // taken is dropped at compile time; a plain if would have to compile both calls for each
        // type.
        if constexpr (std::is_same_v<Op, NxShellUserVersioningOperation>) {
          op = new (std::nothrow) Op(NxString(), desc, NxString());
        } else {
          op = new (std::nothrow) Op(NxString(), desc);
        }
        // Without an operation nobody holds the description, so it is freed before null is
        // returned.
        if (op == nullptr) delete desc;
        return op;
      },
      [](Op* op) {
        // The description goes first, while the operation that points to it still exists.
        delete op->encryption;
        delete op;
      });
}

}  // namespace

int Factory_NxListProcessesOperation(u32, NxServerAdminShell* serverShell,
                                     NxDatabaseShell* dbShell, NxJobAdapter& in,
                                     NxJobAdapter& out, NxShellOperation** pp) {
  return ListFactory<NxShellListProcessesOperation>(serverShell, dbShell, in, out, pp);
}

int Factory_NxListProcessesOperationV0(u32, NxServerAdminShell* serverShell,
                                       NxDatabaseShell* dbShell, NxJobAdapter& in,
                                       NxJobAdapter& out, NxShellOperation** pp) {
  return ListFactory<NxShellListProcessesOperationV0>(serverShell, dbShell, in, out, pp);
}

int Factory_NxFetchSurrogatesOperation(u32, NxServerAdminShell* serverShell,
                                       NxDatabaseShell* dbShell, NxJobAdapter& in,
                                       NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellFetchSurrogatesOperation;
  // The empty name and the count of 0 are placeholders that the request replaces when the
  // operation is run from here.
  return ServerFactory<Op>(
      serverShell, dbShell, in, out, pp, [] { return new (std::nothrow) Op(NxString(), 0); },
      DeletePlain<Op>);
}

int Factory_NxUserVersOperation(u32, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                                NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp) {
  return EncryptingFactory<NxShellUserVersioningOperation>(serverShell, dbShell, in, out, pp);
}

int Factory_NxControlFactoryOperation(u32, NxServerAdminShell* serverShell,
                                      NxDatabaseShell* dbShell, NxJobAdapter& in,
                                      NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellControlFactoryModuleOperation;
  return ServerFactory<Op>(
      serverShell, dbShell, in, out, pp,
      [] { return new (std::nothrow) Op(NxString(), NxString(), 0); }, DeletePlain<Op>);
}

int Factory_NxGetDBInfoOperation(u32, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                                 NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp) {
  // Goes through EncryptingFactory because the operation needs a description to point to, which
  // DeletePlain would not free.
  return EncryptingFactory<NxShellGetDBInfoOperation>(serverShell, dbShell, in, out, pp);
}

int Factory_NxShellServerInfoOperation(u32, NxServerAdminShell* serverShell,
                                       NxDatabaseShell* dbShell, NxJobAdapter& in,
                                       NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellServerInfoOperation;
  return ServerFactory<Op>(
      serverShell, dbShell, in, out, pp, [] { return new (std::nothrow) Op(NxString()); },
      DeletePlain<Op>);
}

int Factory_NxControlTraceFileOperation(u32, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxControlTraceFileOperation;
  return ServerFactory<Op>(
      serverShell, dbShell, in, out, pp, [] { return new (std::nothrow) Op(NxString(), 0, 0); },
      DeletePlain<Op>);
}
