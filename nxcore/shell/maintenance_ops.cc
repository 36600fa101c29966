// The database maintenance operations: their fields, copies, the shell
// call each forwards to, their factories, and the registry rows of these
// and of the collection and test operations.
#include <memory>
#include <new>

#include "inc/internal/nxeventlogreader.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxmaintops.h"
#include "nxcore/inc/nxsealverify.h"
#include "nxcore/inc/nxserverops.h"

namespace {

// Field type codes.
constexpr u16 kU32 = 0x6;
// In this file kInt describes the two integer switches, enable and set. Masks, stamps and ids use
// kU32 instead.
constexpr u16 kInt = 0x7;
constexpr u16 kEnum = 0x9;
constexpr u16 kDateTime = 0x13;
// The two pointer codes describe members that hold a pointer to an argument object. The offset in
// such a descriptor therefore leads to the pointer inside the operation, not to the object it
// points at.
constexpr u16 kParamSetPointer = 0x2104;
constexpr u16 kEventListPointer = 0x311c;

// Every event group, and none excluded.
constexpr u32 kAllEvents = 0xffffffffu;

// An empty table: the terminating null is its sole entry. Operations without reply fields hand
// this one array out as their reply table, so it must stay unmodified.
NxStreamDesc* kNone[] = {nullptr};

// The offset of a member from the start of the operation object, as the
// root class's field walk adds it.
template <class Op, class Owner, class T>
i32 FieldOffset(Op& op, T Owner::*member) {
  // The upcast comes before the subtraction because the walk starts from the NxShellOperation
  // part, which need not lie at the start of the derived object. With that part at address 1000
  // and the member at 1024, the result is 24. Owner is deduced separately from Op, so a derived
  // operation can describe members that it inherits, as the V0 scan does.
  const char* start = reinterpret_cast<const char*>(static_cast<NxShellOperation*>(&op));
  return static_cast<i32>(reinterpret_cast<const char*>(&(op.*member)) - start);
}

// Runs an operation the shell has not the right kind for.
template <class Call>
int OnShell(NxDatabaseShell* shell, Call call) {
  // A null shell gives ERR_NX_ILLEGAL_USE and the callable does not run. Otherwise the shell
  // method's own return code passes through unchanged. The callable runs before this function
  // returns, which is why the Execute methods can capture by reference.
  return shell != nullptr ? call(*shell) : ERR_NX_ILLEGAL_USE;
}

// The three forms of a factory for an operation that owns one argument
// object of type Arg, made empty by the factory and deleted with it.
template <class Op, class Arg, class Make, class ArgOf>
int OwningFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in,
                  NxJobAdapter& out, NxShellOperation** pp, Make make, ArgOf argOf) {
  // The state of pp selects the form. A null pp means make the operation, run it with the two
  // adapters and discard it, all within this call; the return value is then the code from
  // ExecuteOnServer.
  if (pp == nullptr) {
    // The order of these two declarations matters: op keeps a pointer to arg, and locals are
    // destroyed in reverse order, so op is gone before the argument it points to.
    Arg arg;
    std::unique_ptr<Op> op(make(&arg));
    if (op == nullptr) return ERR_NX_MEMORY;
    return op->ExecuteOnServer(serverShell, dbShell, in, out);
  }
  // A valid pp that holds null asks for a new operation. On success the caller owns it and gives
  // it back by calling the same factory with the same pp, which frees the argument as well. So
  // with *pp starting as null, a first call creates, a second deletes and resets to null, and a
  // third would create again.
  if (*pp == nullptr) {
    auto* arg = new (std::nothrow) Arg();
    if (arg == nullptr) return ERR_NX_MEMORY;
    Op* op = make(arg);
    // No operation exists yet to carry the argument to the delete form, so it must be freed here
    // or it would leak. *pp is still null after either failure.
    if (op == nullptr) {
      delete arg;
      return ERR_NX_MEMORY;
    }
    *pp = op;
    return 0;
  }
  // The cast is unchecked. *pp must hold an operation of exactly the type this factory makes,
  // otherwise the argument pointer read from it is meaningless.
  auto* op = static_cast<Op*>(*pp);
  // The argument is reached through the operation, so it has to be fetched before the operation is
  // deleted. It is also freed first, which means the operation's destructor must not touch it. The
  // const_cast lets the same code serve members declared as pointers to const.
  delete const_cast<Arg*>(argOf(op));
  delete op;
  *pp = nullptr;
  return 0;
}

// The same for an operation without argument objects.
template <class Op, class Make>
int PlainFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, NxJobAdapter& in,
                 NxJobAdapter& out, NxShellOperation** pp, Make make) {
  // The same three states of pp as in OwningFactory apply, but with no argument there is a single
  // allocation and nothing to undo when it fails.
  if (pp == nullptr) {
    std::unique_ptr<Op> op(make());
    if (op == nullptr) return ERR_NX_MEMORY;
    return op->ExecuteOnServer(serverShell, dbShell, in, out);
  }
  if (*pp == nullptr) {
    *pp = make();
    // A failed make has stored null in *pp, so the caller's pointer still reads as "no operation"
    // next to the error code.
    return *pp != nullptr ? 0 : ERR_NX_MEMORY;
  }
  // Deleting through the root type relies on NxShellOperation having a virtual destructor. No cast
  // to Op is needed here, since no argument has to be looked up.
  delete *pp;
  *pp = nullptr;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Check and truncate.

NxShellOperation* NxShellDatabaseCheckOperation::Clone(u16 deep) {
  // A nonzero deep is refused with null. Failure to allocate also returns null, so a caller cannot
  // tell the two apart. This method makes no second parameter set for the copy.
  if (deep != 0) return nullptr;
  return new (std::nothrow) NxShellDatabaseCheckOperation(*this);
}

int NxShellDatabaseCheckOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  // The descriptor is built once, on the first call, from whichever object happens to make it.
  // That works because the member's offset is the same for each object of this class. The other
  // StreamDescs methods here rest on the same rule, so a descriptor must not hold anything that
  // differs between objects.
  static NxStreamDesc field{kParamSetPointer, FieldOffset(*this, &NxShellDatabaseCheckOperation::params),
                            "params"};
  // The tables are static because the caller receives pointers into them that must outlive this
  // call. The closing null marks the end, so new fields go before it.
  static NxStreamDesc* requestTable[] = {&field, nullptr};
  reply = kNone;
  request = requestTable;
  return 0;
}

int NxShellDatabaseCheckOperation::PreCall(NxDatabaseShell* shell) {
  return NxShellOperation::PreCall(shell);
}

int NxShellDatabaseCheckOperation::PostCall(NxDatabaseShell* shell) {
  return NxShellOperation::PostCall(shell);
}

// The server shell is ignored, as this is a call on a database. The parameter set is handed on as
// the stored pointer.
int NxShellDatabaseCheckOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell, [&](NxDatabaseShell& shell) { return shell.DatabaseCheck(params); });
}

NxShellOperation* NxShellDatabaseTruncateOperation::Clone(u16 deep) {
  if (deep != 0) return nullptr;
  return new (std::nothrow) NxShellDatabaseTruncateOperation(*this);
}

int NxShellDatabaseTruncateOperation::StreamDescs(NxStreamDesc**& reply,
                                                  NxStreamDesc**& request) {
  static NxStreamDesc field{kParamSetPointer,
                            FieldOffset(*this, &NxShellDatabaseTruncateOperation::params), "params"};
  static NxStreamDesc* requestTable[] = {&field, nullptr};
  reply = kNone;
  request = requestTable;
  return 0;
}

int NxShellDatabaseTruncateOperation::PreCall(NxDatabaseShell* shell) {
  return NxShellOperation::PreCall(shell);
}

int NxShellDatabaseTruncateOperation::PostCall(NxDatabaseShell* shell) {
  return NxShellOperation::PostCall(shell);
}

int NxShellDatabaseTruncateOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell, [&](NxDatabaseShell& shell) { return shell.DatabaseTruncate(params); });
}

// ---------------------------------------------------------------------------
// Recovery.

NxShellOperation* NxShellControlRecoveryOperation::Clone(u16) {
  // The deep flag is ignored: enable is a plain integer and there is no argument object to
  // duplicate, so one kind of copy serves both requests.
  return new (std::nothrow) NxShellControlRecoveryOperation(*this);
}

int NxShellControlRecoveryOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  static NxStreamDesc field{kInt, FieldOffset(*this, &NxShellControlRecoveryOperation::enable),
                            "enable"};
  static NxStreamDesc* requestTable[] = {&field, nullptr};
  reply = kNone;
  request = requestTable;
  return 0;
}

int NxShellControlRecoveryOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell, [&](NxDatabaseShell& shell) { return shell.ControlRecovery(enable); });
}

NxShellOperation* NxShellConfigureRecoveryOperation::Clone(u16 deep) {
  // Unlike ControlRecovery, this operation refers to a parameter set, so a deep copy is refused
  // instead of being answered with a copy that lacks its own set.
  if (deep != 0) return nullptr;
  return new (std::nothrow) NxShellConfigureRecoveryOperation(*this);
}

int NxShellConfigureRecoveryOperation::StreamDescs(NxStreamDesc**& reply,
                                                   NxStreamDesc**& request) {
  static NxStreamDesc params{kParamSetPointer,
                             FieldOffset(*this, &NxShellConfigureRecoveryOperation::pParams),
                             "pParams"};
  static NxStreamDesc write{kInt, FieldOffset(*this, &NxShellConfigureRecoveryOperation::set),
                            "set"};
  // The parameter set travels in both directions: one descriptor stands in both tables, so the
  // reply is tied to the same member the request used. The switch set goes with the request alone.
  static NxStreamDesc* requestTable[] = {&params, &write, nullptr};
  static NxStreamDesc* replyTable[] = {&params, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellConfigureRecoveryOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell,
                 [&](NxDatabaseShell& shell) { return shell.ConfigureRecovery(set, pParams); });
}

// ---------------------------------------------------------------------------
// The event-log scan in both stream versions.

NxShellScanEventLogOperation::NxShellScanEventLogOperation(u32 fromStamp, const NxDateTime& start,
                                                           const NxDateTime& stop, u32 include,
                                                           u32 exclude, NxEventLogFormat format,
                                                           NxDatabaseEventList* list)
    : startFilter(start),
      stopFilter(stop),
      includeFilter(include),
      excludeFilter(exclude),
      requestedFormat(format),
      startStamp(fromStamp),
      eventList(list) {}

// This is the form the factory uses, with filters that let everything through: the include mask
// has all 32 bits set, the exclude mask none, and the start stamp is 0. The two time filters are
// default constructed. A null list is accepted here, and the V0 default constructor passes one.
NxShellScanEventLogOperation::NxShellScanEventLogOperation(NxDatabaseEventList* list)
    : includeFilter(kAllEvents),
      excludeFilter(0),
      requestedFormat(static_cast<NxEventLogFormat>(NxEVENTLOG_NO_FORMAT)),
      startStamp(0),
      eventList(list) {}

NxShellOperation* NxShellScanEventLogOperation::Clone(u16 deep) {
  // Refused when deep, because eventList points to an object outside the operation and this method
  // does not duplicate it.
  if (deep != 0) return nullptr;
  return new (std::nothrow) NxShellScanEventLogOperation(*this);
}

int NxShellScanEventLogOperation::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellScanEventLogOperation;
  static NxStreamDesc from{kU32, FieldOffset(*this, &Op::startStamp), "startStamp"};
  static NxStreamDesc start{kDateTime, FieldOffset(*this, &Op::startFilter), "startFilter"};
  static NxStreamDesc stop{kDateTime, FieldOffset(*this, &Op::stopFilter), "stopFilter"};
  static NxStreamDesc include{kU32, FieldOffset(*this, &Op::includeFilter), "includeFilter"};
  static NxStreamDesc exclude{kU32, FieldOffset(*this, &Op::excludeFilter), "excludeFilter"};
  static NxStreamDesc format{kEnum, FieldOffset(*this, &Op::requestedFormat), "requestedFormat"};
  static NxStreamDesc highest{kU32, FieldOffset(*this, &Op::highestStamp), "highestStamp"};
  static NxStreamDesc list{kEventListPointer, FieldOffset(*this, &Op::eventList), "eventList"};
  // The six search criteria form the request. highestStamp and eventList are results and appear in
  // the reply table alone, so values they hold before the call are not part of the request.
  static NxStreamDesc* requestTable[] = {&from, &start, &stop, &include, &exclude, &format, nullptr};
  static NxStreamDesc* replyTable[] = {&highest, &list, nullptr};
  reply = replyTable;
  request = requestTable;
  return 0;
}

int NxShellScanEventLogOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell, [&](NxDatabaseShell& shell) {
    // The first six arguments are the request fields in the order of the request table. The last
    // two are the reply fields, where the outcome of the scan is expected.
    return shell.ScanEventLog(startStamp, startFilter, stopFilter, includeFilter, excludeFilter,
                              requestedFormat, highestStamp, eventList);
  });
}

// The V0 stream has no place for a start stamp or an event list, so those members get the fixed
// values 0 and null.
NxShellScanEventLogOperationV0::NxShellScanEventLogOperationV0(const NxDateTime& start,
                                                               const NxDateTime& stop,
                                                               u32 include, u32 exclude,
                                                               NxEventLogFormat format)
    : NxShellScanEventLogOperation(0, start, stop, include, exclude, format, nullptr) {}

NxShellScanEventLogOperationV0::NxShellScanEventLogOperationV0()
    : NxShellScanEventLogOperation(nullptr) {}

NxShellOperation* NxShellScanEventLogOperationV0::Clone(u16 deep) {
  if (deep != 0) return nullptr;
  return new (std::nothrow) NxShellScanEventLogOperationV0(*this);
}

// V0 needs its own statics: offsets are taken from a V0 object, and the tables differ from those
// of the base class. startStamp is absent from the request and the reply is empty, so neither
// highestStamp nor eventList is streamed. Adding a field here would change the older stream
// layout.
int NxShellScanEventLogOperationV0::StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) {
  using Op = NxShellScanEventLogOperation;
  static NxStreamDesc start{kDateTime, FieldOffset(*this, &Op::startFilter), "startFilter"};
  static NxStreamDesc stop{kDateTime, FieldOffset(*this, &Op::stopFilter), "stopFilter"};
  static NxStreamDesc include{kU32, FieldOffset(*this, &Op::includeFilter), "includeFilter"};
  static NxStreamDesc exclude{kU32, FieldOffset(*this, &Op::excludeFilter), "excludeFilter"};
  static NxStreamDesc format{kEnum, FieldOffset(*this, &Op::requestedFormat), "requestedFormat"};
  static NxStreamDesc* requestTable[] = {&start, &stop, &include, &exclude, &format, nullptr};
  reply = kNone;
  request = requestTable;
  return 0;
}

// ---------------------------------------------------------------------------
// Modification stamps.

NxShellOperation* NxShellSetModificationStampsOperation::Clone(u16) {
  // The flag is ignored because the stamp and the two ids are held as values, with no argument
  // object to share or duplicate.
  return new (std::nothrow) NxShellSetModificationStampsOperation(*this);
}

int NxShellSetModificationStampsOperation::StreamDescs(NxStreamDesc**& reply,
                                                       NxStreamDesc**& request) {
  using Op = NxShellSetModificationStampsOperation;
  static NxStreamDesc stamp{kDateTime, FieldOffset(*this, &Op::mStamp), "mStamp"};
  static NxStreamDesc tidField{kU32, FieldOffset(*this, &Op::tid), "tid"};
  static NxStreamDesc sidField{kU32, FieldOffset(*this, &Op::sid), "sid"};
  static NxStreamDesc* requestTable[] = {&stamp, &tidField, &sidField, nullptr};
  reply = kNone;
  request = requestTable;
  return 0;
}

// The base class hook is not used here. PreCall and PostCall bracket the operation with a begin
// and an end notice that carry the same first argument and the same name, so a change to one must
// be made in the other as well.
int NxShellSetModificationStampsOperation::PreCall(NxDatabaseShell* shell) {
  // The outcome of Synchronize is dropped on purpose by the cast, and 0 is reported whether or not
  // there is a shell.
  if (shell != nullptr) (void)shell->Synchronize(0x80000000u, NxBEGIN, "SetModStamps", nullptr);
  return 0;
}

int NxShellSetModificationStampsOperation::PostCall(NxDatabaseShell* shell) {
  if (shell != nullptr) (void)shell->Synchronize(0x80000000u, NxEND, "SetModStamps", nullptr);
  // Reports the operation's stored result, so the outcome of the end notice cannot replace the
  // outcome of the operation itself.
  return result;
}

int NxShellSetModificationStampsOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell,
                 [&](NxDatabaseShell& shell) { return shell.SetModificationStamps(mStamp, tid, sid); });
}

// ---------------------------------------------------------------------------
// Re-encryption.

NxShellDatabaseRecodingOperation::~NxShellDatabaseRecodingOperation() = default;

// The flag is ignored and the copy gets its own parameter set in either case. The clone can
// therefore outlive the original and its set. Null is returned if either allocation fails.
NxShellOperation* NxShellDatabaseRecodingOperation::Clone(u16) {
  auto* copy = new (std::nothrow) NxShellDatabaseRecodingOperation(nullptr);
  if (copy == nullptr) return nullptr;
  // The copy is built from a null argument and filled by hand, since the plain copy used by the
  // other operations would not give it a set of its own. State added to this class later must be
  // copied here too, or clones will lack it.
  copy->preCallResult = preCallResult;
  copy->result = result;
  // An operation without parameters gives a clone whose params stays null; that is not an error.
  if (params != nullptr) {
    copy->ownParams_.reset(new (std::nothrow) NxParameterSet(*params));
    // A clone without its set would look like an operation that had no parameters, so the
    // half-made copy is dropped and null returned instead.
    if (copy->ownParams_ == nullptr) {
      delete copy;
      return nullptr;
    }
    // Execute and StreamDescs read params, while ownParams_ merely keeps the set alive. Both must
    // refer to the same object, and deleting the clone releases it.
    copy->params = copy->ownParams_.get();
  }
  return copy;
}

int NxShellDatabaseRecodingOperation::StreamDescs(NxStreamDesc**& reply,
                                                  NxStreamDesc**& request) {
  static NxStreamDesc field{kParamSetPointer,
                            FieldOffset(*this, &NxShellDatabaseRecodingOperation::params), "params"};
  static NxStreamDesc* requestTable[] = {&field, nullptr};
  reply = kNone;
  request = requestTable;
  return 0;
}

int NxShellDatabaseRecodingOperation::PreCall(NxDatabaseShell* shell) {
  return NxShellOperation::PreCall(shell);
}

int NxShellDatabaseRecodingOperation::PostCall(NxDatabaseShell* shell) {
  return NxShellOperation::PostCall(shell);
}

int NxShellDatabaseRecodingOperation::Execute(NxServerAdminShell*, NxDatabaseShell* dbShell) {
  return OnShell(dbShell, [&](NxDatabaseShell& shell) { return shell.DatabaseRecoding(params); });
}

// ---------------------------------------------------------------------------
// Factories.

int Factory_NxDatabaseCheckOperation(u32, NxServerAdminShell* serverShell,
                                     NxDatabaseShell* dbShell, NxJobAdapter& in,
                                     NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellDatabaseCheckOperation;
  // Op and the argument type are named explicitly and the two lambdas are deduced. The first
  // lambda ties a fresh set to the operation; the second tells the delete form which member holds
  // it. Both must use the same member, or the set made here would not be the one freed. The
  // leading u32 is not used.
  return OwningFactory<Op, NxParameterSet>(
      serverShell, dbShell, in, out, pp,
      [](NxParameterSet* p) { return new (std::nothrow) Op(p); },
      [](Op* op) { return op->params; });
}

int Factory_NxDatabaseTruncateOperation(u32, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellDatabaseTruncateOperation;
  return OwningFactory<Op, NxParameterSet>(
      serverShell, dbShell, in, out, pp,
      [](NxParameterSet* p) { return new (std::nothrow) Op(p); },
      [](Op* op) { return op->params; });
}

int Factory_NxDatabaseRecodingOperation(u32, NxServerAdminShell* serverShell,
                                        NxDatabaseShell* dbShell, NxJobAdapter& in,
                                        NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellDatabaseRecodingOperation;
  return OwningFactory<Op, NxParameterSet>(
      serverShell, dbShell, in, out, pp,
      [](NxParameterSet* p) { return new (std::nothrow) Op(p); },
      [](Op* op) { return op->params; });
}

int Factory_NxShellConfigureRecoveryOperation(u32, NxServerAdminShell* serverShell,
                                              NxDatabaseShell* dbShell, NxJobAdapter& in,
                                              NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellConfigureRecoveryOperation;
  // The switch starts as 0 and is a request field. The owned argument is pParams here, not params
  // as in the three factories above.
  return OwningFactory<Op, NxParameterSet>(
      serverShell, dbShell, in, out, pp,
      [](NxParameterSet* p) { return new (std::nothrow) Op(0, p); },
      [](Op* op) { return op->pParams; });
}

int Factory_NxShellScanEventLogOperation(u32, NxServerAdminShell* serverShell,
                                         NxDatabaseShell* dbShell, NxJobAdapter& in,
                                         NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellScanEventLogOperation;
  // The owned argument is an event list that starts empty, passed to the constructor that sets the
  // open filters.
  return OwningFactory<Op, NxDatabaseEventList>(
      serverShell, dbShell, in, out, pp,
      [](NxDatabaseEventList* list) { return new (std::nothrow) Op(list); },
      [](Op* op) { return op->eventList; });
}

int Factory_NxShellScanEventLogOperationV0(u32, NxServerAdminShell* serverShell,
                                           NxDatabaseShell* dbShell, NxJobAdapter& in,
                                           NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellScanEventLogOperationV0;
  // PlainFactory fits because a V0 scan holds a null eventList, so there is no argument to free.
  return PlainFactory<Op>(serverShell, dbShell, in, out, pp,
                          [] { return new (std::nothrow) Op(); });
}

int Factory_NxShellControlRecoveryOperation(u32, NxServerAdminShell* serverShell,
                                            NxDatabaseShell* dbShell, NxJobAdapter& in,
                                            NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellControlRecoveryOperation;
  // The 0 is the starting value of enable, which is described as a request field.
  return PlainFactory<Op>(serverShell, dbShell, in, out, pp,
                          [] { return new (std::nothrow) Op(0); });
}

int Factory_NxSetModificationStampsOperation(u32, NxServerAdminShell* serverShell,
                                             NxDatabaseShell* dbShell, NxJobAdapter& in,
                                             NxJobAdapter& out, NxShellOperation** pp) {
  using Op = NxShellSetModificationStampsOperation;
  // An empty time and zero ids are starting values; mStamp, tid and sid are the three request
  // fields of this operation.
  return PlainFactory<Op>(serverShell, dbShell, in, out, pp,
                          [] { return new (std::nothrow) Op(NxDateTime(), 0, 0); });
}

namespace {

// Each row pairs an operation code with the factory that makes, runs or deletes it. The factory
// must build the class whose StreamDescs matches the stream form of that code. The event-log scan
// and the process list therefore have a separate factory for their V0 code, whereas both
// concurrent-delete codes share one.
const NxShellOperationReg kRows[] = {
    {NxOP_TEST, Factory_NxTestOperation},
    {NxOP_TEST_ASYNC, Factory_NxTestAsyncOperation},
    {NxOP_LOCK_WATCH, Factory_NxLockWatchOperation},
    {NxOP_UNLOCK_WATCH, Factory_NxUnLockWatchOperation},
    {NxOP_DELETE, Factory_NxDeleteOperation},
    {NxOP_CONCURRENT_DELETE_V0, Factory_NxConcurrentDeleteOperation},
    {NxOP_CONCURRENT_DELETE, Factory_NxConcurrentDeleteOperation},
    {NxOP_REFRESH, Factory_NxRefreshOperation},
    {NxOP_FAILOVER_REFRESH, Factory_NxFailoverRefreshOperation},
    {NxOP_PRELOAD, Factory_NxPreLoadOperation},
    {NxOP_VERIFY_SEAL, Factory_NxShellVerifySealOperation},
    {NxOP_DATABASE_CHECK, Factory_NxDatabaseCheckOperation},
    {NxOP_DATABASE_TRUNCATE, Factory_NxDatabaseTruncateOperation},
    {NxOP_CONTROL_RECOVERY, Factory_NxShellControlRecoveryOperation},
    {NxOP_CONFIGURE_RECOVERY, Factory_NxShellConfigureRecoveryOperation},
    {NxOP_SCAN_EVENT_LOG, Factory_NxShellScanEventLogOperation},
    {NxOP_SCAN_EVENT_LOG_V0, Factory_NxShellScanEventLogOperationV0},
    {NxOP_SET_MOD_STAMPS, Factory_NxSetModificationStampsOperation},
    {NxOP_DATABASE_RECODING, Factory_NxDatabaseRecodingOperation},
    // The server-wide operations.
    {NxOP_LIST_PROCESSES, Factory_NxListProcessesOperation},
    {NxOP_LIST_PROCESSES_V0, Factory_NxListProcessesOperationV0},
    {NxOP_FETCH_SURROGATES, Factory_NxFetchSurrogatesOperation},
    {NxOP_USER_VERSIONING, Factory_NxUserVersOperation},
    {NxOP_CONTROL_FACTORY_MODULE, Factory_NxControlFactoryOperation},
    {NxOP_DATABASE_INFORMATION, Factory_NxGetDBInfoOperation},
    {NxOP_SERVER_INFO, Factory_NxShellServerInfoOperation},
    {NxOP_CONTROL_TRACE_FILE, Factory_NxControlTraceFileOperation},
};

}  // namespace
