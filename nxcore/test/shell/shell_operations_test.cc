// Shell operations: the field walk over an operation's tables, the
// server-side run, the registry and its factories, the local database
// shell's run of PreCall, Execute and PostCall, and the maintenance
// operations forwarding their fields to the database shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxeventlogreader.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxmaintops.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// Records every field streamed, by name; answers a chosen code at one
// field.
class RecordingAdapter : public NxJobAdapter {
 public:
  int StreamW(u16 type, void* member, NxShellOperation* op) override { return Note("W", type, member, op); }
  int StreamR(u16 type, void* member, NxShellOperation* op) override { return Note("R", type, member, op); }

  std::vector<std::string> fields;
  std::vector<u16> types;
  // The addresses are kept only to be compared with an operation's own fields; nothing is read
  // through them.
  std::vector<void*> members;
  // Far more fields than the operations here stream, so an adapter left at its default does not
  // fail.
  size_t failAt = 1000;
  int failWith = 0;

 private:
  int Note(const char* way, u16 type, void* member, NxShellOperation*) {
    // Compares with the number of fields noted so far and returns before noting the failing one.
    // With failAt at 1 the first field is recorded, the second answers failWith, and the size
    // stays 1.
    if (fields.size() == failAt) return failWith;
    fields.push_back(way);
    types.push_back(type);
    members.push_back(member);
    return 0;
  }
};

// A database shell that records the maintenance calls it receives and
// answers `answer`.
class RecordingShell : public NxLocalDatabaseShell {
 public:
  // Built with null for both arguments; the overrides below answer the calls under test without
  // needing what they would point to.
  RecordingShell() : NxLocalDatabaseShell(nullptr, nullptr) {}
  int DatabaseCheck(const NxParameterSet* p) override { return Note("check", p); }
  int DatabaseTruncate(const NxParameterSet* p) override { return Note("truncate", p); }
  int DatabaseRecoding(const NxParameterSet* p) override { return Note("recoding", p); }
  // Any non-zero value counts as on, which the maintenance test uses by passing 5.
  int ControlRecovery(int enable) override {
    return Note(enable != 0 ? "recovery on" : "recovery off", nullptr);
  }
  int ConfigureRecovery(int set, NxParameterSet* p) override {
    // A set of 0 asks for the current settings, so one is put into the caller's parameters before
    // the answer is given, even when that answer is an error.
    if (set == 0 && p != nullptr) (void)p->Append("initSize", "16384", 0);
    return Note(set != 0 ? "configure" : "recovery state", p);
  }
  int ScanEventLog(u32 from, const NxDateTime&, const NxDateTime&, u32 include, u32 exclude,
                   NxEventLogFormat format, u32& highest, NxDatabaseEventList* list) override {
    scan = {from, include, exclude, static_cast<u32>(format)};
    scanList = list;
    // A fixed value that the caller can only have received through this reference.
    highest = 77;
    return Note("scan", nullptr);
  }
  int SetModificationStamps(const NxDateTime&, u32 tid, u32 sid) override {
    stamps = {tid, sid};
    return Note("stamps", nullptr);
  }
  // Answers 0 whatever `answer` holds, so a chosen error comes from the maintenance call and not
  // from the locking around it. The entries are kept apart from calls, which therefore still holds
  // one entry for each operation.
  int Synchronize(u32 mask, NxBeginEnd beginEnd, const char* name,
                  const NxTransactionResource*) override {
    syncs.push_back(std::string(beginEnd == NxBEGIN ? "begin " : "end ") + name + " " +
                    std::to_string(mask));
    return 0;
  }

  std::vector<std::string> calls;
  std::vector<const NxParameterSet*> params;
  std::vector<u32> scan;
  NxDatabaseEventList* scanList = nullptr;
  std::vector<u32> stamps;
  std::vector<std::string> syncs;
  int answer = 0;

 private:
  // Keeps the pointer, not a copy of the parameters, so a test can check that the caller's own
  // object arrived.
  int Note(const char* call, const NxParameterSet* p) {
    calls.push_back(call);
    params.push_back(p);
    return answer;
  }
};

// ---- The maintenance operations on a shell ---------------------------------

TEST(MaintenanceOperations, EachForwardsItsFieldsToItsShellCallAndAnswersItsResult) {
  NxParameterSet params;
  NxDatabaseEventList list;
  const NxDateTime from(2026, 1, 2, 3, 4, 5);
  NxShellDatabaseCheckOperation check(&params);
  NxShellDatabaseTruncateOperation truncate(&params);
  NxShellDatabaseRecodingOperation recoding(&params);
  // 5 instead of 1 shows that any non-zero value switches recovery on; the operation after it
  // covers 0.
  NxShellControlRecoveryOperation on(5);
  NxShellControlRecoveryOperation off(0);
  NxShellConfigureRecoveryOperation configure(1, &params);
  NxShellScanEventLogOperation scan(9, from, from, 0x30, 0x4, NxEVENTLOG_COLLECT, &list);
  NxShellSetModificationStampsOperation stamps(from, 11, 12);
  const struct {
    NxShellOperation* op;
    u32 opCode;
    const char* name;
    const char* call;
  } cases[] = {
      {&check, 0x40000011u, "DatabaseCheck", "check"},
      {&truncate, 0x40000017u, "DatabaseTruncate", "truncate"},
      {&recoding, 0x40000016u, "DatabaseRecoding", "recoding"},
      {&on, 0x40000012u, "ControlRecovery", "recovery on"},
      {&off, 0x40000012u, "ControlRecovery", "recovery off"},
      {&configure, 0x40000013u, "ConfigureRecovery", "configure"},
      {&scan, 0x40010015u, "ScanEventLog", "scan"},
      {&stamps, 0x4000002du, "SetModStamps", "stamps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op->OpCode(), c.opCode);
    EXPECT_STREQ(c.op->OpName(), c.name);
    EXPECT_EQ(c.op->IsAsynchronous(), 0);
    // A success, an error and the code 2252, used as a warning further down: each must come back
    // unchanged, both as the return value and in the operation's result.
    for (int answer : {0, ERR_NX_DISK_FULL, 2252}) {
      // A new shell for each answer, so calls must hold exactly one entry, and an operation run
      // twice or sent to a second call would fail.
      RecordingShell shell;
      shell.answer = answer;
      EXPECT_EQ(shell.Execute(c.op), answer);
      EXPECT_EQ(c.op->result, answer);
      ASSERT_EQ(shell.calls, std::vector<std::string>{c.call});
    }
  }
  RecordingShell shell;
  ASSERT_EQ(shell.Execute(&scan), 0);
  // The order is that of the recording shell: start stamp, include filter, exclude filter, format.
  EXPECT_EQ(shell.scan, (std::vector<u32>{9, 0x30, 0x4, NxEVENTLOG_COLLECT}));
  EXPECT_EQ(shell.scanList, &list);
  EXPECT_EQ(scan.highestStamp, 77u) << "the answer lands in the operation";
  ASSERT_EQ(shell.Execute(&stamps), 0);
  EXPECT_EQ(shell.stamps, (std::vector<u32>{11, 12}));
  // 2147483648 is the mask 0x80000000 in decimal. Begin and end must carry the same mask and name,
  // in this order, or the lock would not be given back as it was taken.
  EXPECT_EQ(shell.syncs, (std::vector<std::string>{"begin SetModStamps 2147483648",
                                                   "end SetModStamps 2147483648"}))
      << "the stamps are set under the base's writer lock";
  ASSERT_EQ(shell.Execute(&check), 0);
  EXPECT_EQ(shell.params.back(), &params) << "the caller's parameters, not a copy";
}

TEST(MaintenanceOperations, ReadingTheRecoverySettingsFillsTheCallersSet) {
  NxParameterSet settings;
  // The first argument is 0, so this reads the settings instead of changing them.
  NxShellConfigureRecoveryOperation read(0, &settings);
  RecordingShell shell;
  ASSERT_EQ(shell.Execute(&read), 0);
  EXPECT_EQ(shell.calls, std::vector<std::string>{"recovery state"});
  // The set was empty before, so the one entry is what the shell appended to the caller's object.
  EXPECT_EQ(settings.GetNum(), 1u);
}

TEST(MaintenanceOperations, TheDefaultScanCarriesEveryEventAndNoFormat) {
  NxDatabaseEventList list;
  NxShellScanEventLogOperation scan(&list);
  // All 32 bits are set and the exclude filter has none, so no event is filtered out by default.
  EXPECT_EQ(scan.includeFilter, 0xffffffffu);
  EXPECT_EQ(scan.excludeFilter, 0u);
  EXPECT_EQ(static_cast<u32>(scan.requestedFormat), NxEVENTLOG_NO_FORMAT);
  EXPECT_EQ(scan.startStamp, 0u);
  NxShellScanEventLogOperationV0 v0;
  EXPECT_EQ(v0.OpCode(), 0x40000015u);
  EXPECT_STREQ(v0.OpName(), "ScanEventLog");
  EXPECT_EQ(v0.eventList, nullptr);
  RecordingShell shell;
  ASSERT_EQ(shell.Execute(&v0), 0);
  // The first recorded entry is the start stamp.
  EXPECT_EQ(shell.scan[0], 0u) << "the older form scans from stamp 0";
}

TEST(MaintenanceOperations, ClonesShareOwnOrRefuseAsEachClassSays) {
  NxParameterSet params;
  // One entry now and another one after cloning: an independent copy keeps 1 while the original
  // goes to 2.
  ASSERT_EQ(params.Append("adminCacheSize", "12", 0), 0);
  NxDatabaseEventList list;
  NxShellDatabaseCheckOperation check(&params);
  NxShellDatabaseTruncateOperation truncate(&params);
  NxShellConfigureRecoveryOperation configure(0, &params);
  NxShellScanEventLogOperation scan(&list);
  NxShellScanEventLogOperationV0 v0;
  NxShellControlRecoveryOperation control(1);
  NxShellSetModificationStampsOperation stamps(NxDateTime(), 3, 4);
  // These five work on an object of the caller's through a pointer. They can share it in a shallow
  // copy but refuse a deep one, which would need an object of its own.
  for (NxShellOperation* op : std::vector<NxShellOperation*>{&check, &truncate, &configure, &scan, &v0}) {
    SCOPED_TRACE(op->OpName());
    EXPECT_EQ(op->Clone(1), nullptr) << "no owning copy";
    NxShellOperation* copy = op->Clone(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->OpCode(), op->OpCode());
    // The copy does not own what it points to: params and list are used again after it is gone.
    delete copy;
  }
  auto* shared = static_cast<NxShellDatabaseCheckOperation*>(check.Clone(0));
  EXPECT_EQ(shared->params, &params);
  delete shared;
  // These two hold plain values and no pointer to the caller's objects, so the shallow and the
  // deep copy are both allowed.
  for (NxShellOperation* op : std::vector<NxShellOperation*>{&control, &stamps}) {
    for (u16 deep : {0, 1}) {
      NxShellOperation* copy = op->Clone(deep);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->OpCode(), op->OpCode());
      delete copy;
    }
  }
  // Of the operations here that take parameters, recoding is the one that makes a deep copy: equal
  // in content but at another address.
  NxShellDatabaseRecodingOperation recoding(&params);
  auto* own = static_cast<NxShellDatabaseRecodingOperation*>(recoding.Clone(1));
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own->params, nullptr);
  EXPECT_NE(own->params, &params) << "a copy of its own";
  EXPECT_TRUE(*own->params == params);
  ASSERT_EQ(params.Append("more", "1", 0), 0);
  EXPECT_EQ(own->params->GetNum(), 1u) << "the copy does not follow the original";
  delete own;
}

// ---- Streaming --------------------------------------------------------------

TEST(ShellOperationStreaming, ClientWritesTheRequestAndReadsTheReplyServerTheOtherWay) {
  NxParameterSet params;
  NxDatabaseEventList list;
  NxShellScanEventLogOperation scan(1, NxDateTime(), NxDateTime(), 2, 3, NxEVENTLOG_PRINT, &list);
  const std::vector<u16> request = {0x6, 0x13, 0x13, 0x6, 0x6, 0x9};
  const std::vector<u16> reply = {0x6, 0x311c};
  const struct {
    const char* what;
    bool write;
    int serverSide;
    std::vector<u16> types;
  } cases[] = {
      {"client writes the request", true, 0, request},
      {"server reads the request", false, 1, request},
      {"server writes the reply", true, 1, reply},
      {"client reads the reply", false, 0, reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingAdapter adapter;
    // The request table is used when the client writes or the server reads, the reply table in the
    // other two cases. Direction and side together choose it, so passing the wrong side would
    // stream the wrong fields.
    EXPECT_EQ(c.write ? scan.StreamW(adapter, c.serverSide) : scan.StreamR(adapter, c.serverSide), 0);
    EXPECT_EQ(adapter.types, c.types);
  }
  // The members handed to the adapter are the operation's own fields.
  RecordingAdapter adapter;
  ASSERT_EQ(scan.StreamW(adapter, 1), 0);
  // The reply holds the highest stamp first and then the list; both ends must walk the fields in
  // the same order to understand each other.
  EXPECT_EQ(adapter.members, (std::vector<void*>{&scan.highestStamp, &scan.eventList}));
  NxShellConfigureRecoveryOperation configure(1, &params);
  RecordingAdapter request2;
  ASSERT_EQ(configure.StreamW(request2, 0), 0);
  // The stream order is that of the table, not of the constructor: the parameters go first, then
  // set.
  EXPECT_EQ(request2.members, (std::vector<void*>{&configure.pParams, &configure.set}));
  NxShellScanEventLogOperationV0 v0;
  RecordingAdapter none;
  EXPECT_EQ(v0.StreamW(none, 1), 0);
  EXPECT_TRUE(none.types.empty()) << "the older scan answers no fields";
}

TEST(ShellOperationStreaming, TheFirstNonZeroFieldResultEndsTheWalk) {
  NxShellSetModificationStampsOperation stamps(NxDateTime(), 1, 2);
  // A positive code stops the walk just as an error does, so an adapter cannot pass on a warning
  // and still have the remaining fields streamed.
  for (int code : {ERR_NX_MEMORY, 2252}) {
    SCOPED_TRACE(code);
    RecordingAdapter adapter;
    // The first field passes and the second one answers the code.
    adapter.failAt = 1;
    adapter.failWith = code;
    EXPECT_EQ(stamps.StreamW(adapter, 0), code);
    EXPECT_EQ(adapter.fields.size(), 1u) << "the fields after it are not streamed";
  }
}

TEST(ShellOperationStreaming, OnTheServerAFailedRequestExecutesNothingAndTheReplyIsWrittenAnyway) {
  NxLocalServerAdminShell server;
  {
    RecordingShell shell;
    NxShellDatabaseCheckOperation check(nullptr);
    RecordingAdapter in;
    RecordingAdapter out;
    // The very first request field fails. The shell must not be called with half-read fields, and
    // no reply is written either.
    in.failAt = 0;
    in.failWith = ERR_NX_MEMORY;
    EXPECT_EQ(check.ExecuteOnServer(&server, &shell, in, out), ERR_NX_MEMORY);
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_TRUE(out.fields.empty());
  }
  {
    RecordingShell shell;
    shell.answer = ERR_NX_DISK_FULL;
    NxParameterSet settings;
    NxShellConfigureRecoveryOperation read(0, &settings);
    RecordingAdapter in;
    RecordingAdapter out;
    EXPECT_EQ(read.ExecuteOnServer(&server, &shell, in, out), ERR_NX_DISK_FULL);
    // The two request fields were read, but the adapter changes nothing, so set stays 0 and the
    // settings are read.
    EXPECT_EQ(in.fields.size(), 2u);
    EXPECT_EQ(out.fields.size(), 1u) << "the reply goes back although the call failed";
  }
  {
    RecordingShell shell;
    RecordingAdapter in;
    RecordingAdapter out;
    // Here the call succeeds and only writing its reply fails, so the error returned can come from
    // nowhere but the stream.
    out.failAt = 0;
    out.failWith = ERR_NX_MEMORY;
    NxParameterSet settings;
    NxShellConfigureRecoveryOperation read(0, &settings);
    EXPECT_EQ(read.ExecuteOnServer(&server, &shell, in, out), ERR_NX_MEMORY)
        << "a reply that cannot be written is the answer";
    // The call had already run when the reply failed, so an error from this function does not mean
    // that nothing was done.
    EXPECT_EQ(shell.calls.size(), 1u);
  }
}

// ---- The registry and factories ---------------------------------------------

TEST(ShellOperationRegistry, EveryMaintenanceOpCodeFindsAFactoryThatMakesRunsAndDestroysItsOperation) {
  const struct {
    u32 opCode;
    const char* call;
  } cases[] = {
      {0x40000011u, "check"},       {0x40000017u, "truncate"},       {0x40000012u, "recovery off"},
      {0x40000013u, "recovery state"}, {0x40010015u, "scan"},        {0x40000015u, "scan"},
      {0x4000002du, "stamps"},      {0x40000016u, "recoding"},
  };
  NxLocalServerAdminShell server;
  // Both ways of using a factory are tried for each op code: make, run and destroy in separate
  // steps, and then everything in a single call.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opCode));
    NxShellOperationFactory factory = NxFindShellOperationFactory(c.opCode);
    ASSERT_NE(factory, nullptr);
    RecordingShell shell;
    RecordingAdapter in;
    RecordingAdapter out;
    // Made, run by the shell as the server's registry would, destroyed.
    NxShellOperation* op = nullptr;
    // A pointer to null makes the operation. Its fields start at zero, which is why the table
    // expects "recovery off" and "recovery state".
    ASSERT_EQ(factory(c.opCode, &server, &shell, in, out, &op), 0);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->OpCode(), c.opCode);
    EXPECT_EQ(shell.Execute(op), 0);
    EXPECT_EQ(shell.calls, std::vector<std::string>{c.call});
    // The same call with the pointer now set destroys the operation and clears the pointer, so it
    // must not be deleted again here.
    ASSERT_EQ(factory(c.opCode, &server, &shell, in, out, &op), 0);
    EXPECT_EQ(op, nullptr);
    // Run once on the server: the request read, the call made.
    RecordingShell direct;
    // An error that a successful run could not give shows that the single call returns the shell's
    // answer.
    direct.answer = ERR_NX_DISK_FULL;
    EXPECT_EQ(factory(c.opCode, &server, &direct, in, out, nullptr), ERR_NX_DISK_FULL);
    EXPECT_EQ(direct.calls, std::vector<std::string>{c.call});
  }
  // An unknown op code gives null, so a caller has to check the factory before calling it.
  EXPECT_EQ(NxFindShellOperationFactory(0x40000099u), nullptr) << "an op code nobody registered";
}

TEST(ShellOperationRegistry, TheRefusingFactoryAnswersTheProtocolVersionOnlyWhenRun) {
  NxLocalServerAdminShell server;
  RecordingShell shell;
  RecordingAdapter in;
  RecordingAdapter out;
  // No pointer means run, and this is the only form that reports the refusal.
  EXPECT_EQ(Factory_Error(0x4000002bu, &server, &shell, in, out, nullptr), ERR_NXC_PROTOCOL_VERSION);
  NxShellOperation* op = nullptr;
  // Asked to make an operation, it answers 0 and still leaves the pointer null, so a caller has to
  // look at the pointer and not only at the code.
  EXPECT_EQ(Factory_Error(0x4000002bu, &server, &shell, in, out, &op), 0);
  EXPECT_EQ(op, nullptr);
  // Owned by the factory call below, which deletes it, so there is no delete in this test.
  op = new NxShellControlRecoveryOperation(1);
  EXPECT_EQ(Factory_Error(0x4000002bu, &server, &shell, in, out, &op), 0);
  EXPECT_EQ(op, nullptr) << "a given operation is deleted";
}

// ---- The local database shell's run -----------------------------------------

// An operation whose PreCall and Execute answer chosen codes.
class ScriptedOperation : public NxShellOperation {
 public:
  ScriptedOperation(int preAnswer, int executeAnswer) : pre_(preAnswer), execute_(executeAnswer) {}
  NxShellOperation* Clone(u16) override { return nullptr; }
  u32 OpCode() override { return 0x40000001u; }
  const char* OpName() override { return "Scripted"; }
  int PreCall(NxDatabaseShell*) override { return pre_; }
  int Execute(NxServerAdminShell* server, NxDatabaseShell*) override {
    executed = true;
    // Asks the server shell for its client name, so a test can tell which server shell the
    // operation was run with; without one the name stays empty.
    NxString name;
    if (server != nullptr) (void)server->GetClientName(name);
    clientName = name.StrGet();
    return execute_;
  }
  bool executed = false;
  std::string clientName;

 private:
  int pre_;
  int execute_;
};

TEST(LocalDatabaseShell, PreCallDecidesWhetherAndHowTheOperationRuns) {
  const struct {
    const char* what;
    int pre;
    int execute;
    bool executed;
    int result;
    int preCallResult;
  } cases[] = {
      {"plain", 0, 0, true, 0, 0},
      {"an execution error", 0, ERR_NX_DISK_FULL, true, ERR_NX_DISK_FULL, 0},
      {"a pre-call warning survives a clean run", 2252, 0, true, 2252, 2252},
      {"an execution warning wins", 2252, 4102, true, 4102, 2252},
      {"a refused pre-call", ERR_NX_NO_ACCESS, 0, false, ERR_NX_NO_ACCESS, ERR_NX_NO_ACCESS},
      {"a batch transaction runs it itself", WRN_NX_BATCH_TRANSACTION_USED, ERR_NX_MEMORY, false, 0,
       0},
  };
  // Traced through the table: pre-call 2252 with execution 0 gives 2252, but an execution answer
  // of 4102 replaces it, while preCallResult still holds 2252. A pre-call error skips the
  // execution and is the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingShell shell;
    ScriptedOperation op(c.pre, c.execute);
    EXPECT_EQ(shell.Execute(&op), c.result);
    // In the batch transaction case Execute would answer ERR_NX_MEMORY; result 0 together with
    // executed false shows that it was not reached, and the special pre-call code is not passed on
    // to the caller either.
    EXPECT_EQ(op.executed, c.executed);
    EXPECT_EQ(op.result, c.result);
    EXPECT_EQ(op.preCallResult, c.preCallResult);
    // The name is filled in only by a run, so it is not checked for the cases that were stopped
    // before it.
    if (c.executed) {
      EXPECT_EQ(op.clientName, "local client") << "run with the in-process server shell";
    }
  }
  RecordingShell shell;
  EXPECT_EQ(shell.Execute(nullptr), ERR_NX_ILLEGAL_USE);
  NxString text("shell");
  // The text is changed in place: " local" is added to what the caller passed in.
  EXPECT_EQ(shell.Test(text), 0);
  EXPECT_STREQ(text.StrGet(), "shell local");
}

TEST(LocalDatabaseShell, WithoutALocalAdministrationTheMaintenanceCallsFindNothingOpen) {
  // The plain class this time, not the recording one, so its own implementations of the calls are
  // what answers.
  NxLocalDatabaseShell shell(nullptr, nullptr);
  NxParameterSet params;
  // A non-null value that is only compared and not followed; it shows that the failed call sets
  // the inlet to null.
  NxInlet* inlet = reinterpret_cast<NxInlet*>(&params);
  EXPECT_EQ(shell.DatabaseCheck(&params), ERR_NX_NOT_OPENED);
  EXPECT_EQ(shell.DatabaseRecoding(&params), ERR_NX_NOT_OPENED);
  EXPECT_EQ(shell.ControlRecovery(1), ERR_NX_NOT_OPENED);
  EXPECT_EQ(shell.ConfigureRecovery(0, &params), ERR_NX_NOT_OPENED);
  EXPECT_EQ(shell.GetReplicationInlet(inlet), ERR_NX_NOT_OPENED);
  EXPECT_EQ(inlet, nullptr);
}

}  // namespace
