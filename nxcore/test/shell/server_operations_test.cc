// The server-wide operations: their copies and stream tables, the shell
// call each forwards to, the server facts and timing tests, the process
// list, the factories, and what the in-process server shell tells about a
// database.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxprocinfo.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/tools/nxtimer.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxserverops.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// Records the type of every field streamed.
class TypeRecorder : public NxJobAdapter {
 public:
  // Answers 0 so that the operation's field walk goes on; the first non-zero answer would end it.
  int StreamW(u16 type, void*, NxShellOperation*) override {
    types.push_back(type);
    return 0;
  }
  // Leaves the member as it is, so an operation read through this recorder keeps the values it was
  // made with. The factory tests rely on that.
  int StreamR(u16 type, void*, NxShellOperation*) override {
    types.push_back(type);
    return 0;
  }
  // Written and read fields go to the same vector, so a test that wants request and reply apart
  // needs a recorder for each.
  std::vector<u16> types;
};

// A server shell whose calls answer their own codes and record what they
// were given.
class AnsweringServerShell : public NxLocalServerAdminShell {
 public:
  // Appends an item before it fails, so a test can tell that the caller's own list was passed on
  // even though the answer is an error.
  int ListProcesses(short what, NxProcessInfoList& list) override {
    dbid = what;
    auto* item = new NxProcessInfoItem;
    item->pid = 42;
    (void)list.Append(item);
    return -11;
  }
  // Hands back no client together with an error, so the caller has to stop at the code.
  int GetClient(NxClient*& client) override {
    client = nullptr;
    return -12;
  }
  // Changes module and convert although it fails, to show that an operation hands these values
  // back whatever the call answers. The name and action are kept as text, such as "db/4".
  int UserVersioning(const NxString& name, NxEncryptionDesc*, NxString& module, u32 action,
                     u16& convert) override {
    seen = std::string(name.StrGet()) + "/" + std::to_string(action);
    module = "rewritten";
    convert = 1;
    return -13;
  }
  int ControlFactoryModule(const NxString& module, const NxString& schema, int action) override {
    seen = std::string(module.StrGet()) + "/" + schema.StrGet() + "/" + std::to_string(action);
    return -14;
  }
  // Sets only path and tid; the other outputs keep whatever the operation passed in.
  int GetDatabaseInformation(const NxString&, NxEncryptionDesc*, NxString& path, NxDateTime&,
                             u32& tid, u32&, NxDateTime&, NxDictVersInfo&, NxString&,
                             u32&) override {
    path = "/data/db";
    tid = 7;
    return -15;
  }
  // A negative viewAnswer leaves the view untouched, so a caller that ignored the code would add a
  // view nobody gave.
  int GetServerView(NxString& view) override {
    if (viewAnswer >= 0) view = "3 clients";
    return viewAnswer;
  }
  // The name goes in and out: only action 3 writes it, and any other action leaves the caller's
  // name alone.
  int ControlTraceFile(NxString& name, u16, int action) override {
    if (action == 3) name = "trace.log";
    return -17;
  }
  int GetVerboseMode() override { return 0; }

  short dbid = 0;
  std::string seen;
  int viewAnswer = 0;
};

std::string Value(const NxParameterSet& set, const char* name) {
  const std::string* value = nullptr;
  return set.Find(name, value, nullptr) >= 0 && value != nullptr ? *value : "<none>";
}

// Collects the names by index, so comparing the result with a list checks their order and number
// as well as their presence.
std::vector<std::string> Names(const NxParameterSet& set) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < set.GetNum(); ++i) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    if (set.Element(i, name, value) >= 0 && name != nullptr) names.push_back(*name);
  }
  return names;
}

TEST(ServerOperations, ProcessListsStreamTheirListInTheCurrentOrTheOldEncoding) {
  NxProcessInfoList list;
  NxShellListProcessesOperation current(-1, &list);
  NxShellListProcessesOperationV0 old(-1, &list);
  struct Case {
    NxShellOperation* op;
    u32 opCode;
    u16 listType;
  } cases[] = {{&current, 0xc001002eu, 0x3120}, {&old, 0xc000002eu, 0x311d}};
  for (const Case& c : cases) {
    // Both walks below use StreamW and differ only in the side argument, so each gets its own
    // recorder.
    TypeRecorder request;
    TypeRecorder reply;
    ASSERT_EQ(c.op->StreamW(request, 0), 0);  // the client writes the request
    ASSERT_EQ(c.op->StreamW(reply, 1), 0);    // the server writes the reply
    EXPECT_EQ(c.op->OpCode(), c.opCode);
    EXPECT_STREQ(c.op->OpName(), "ListProcesses");
    // The request is a single field in both versions and does not carry the list. The list travels
    // in the reply alone, as type 0x3120 for the current operation and 0x311d for the old one.
    EXPECT_EQ(request.types, (std::vector<u16>{0x1}));
    EXPECT_EQ(reply.types, (std::vector<u16>{c.listType}));
  }
}

TEST(ServerOperations, EachCarriesItsFieldsToItsServerShellCallAndBack) {
  AnsweringServerShell shell;
  NxProcessInfoList list;
  NxShellListProcessesOperationV0 listing(3, &list);
  EXPECT_EQ(listing.Execute(&shell, nullptr), -11) << "the version-0 list runs the same call";
  EXPECT_EQ(shell.dbid, 3);
  NxProcessInfoItem* item = nullptr;
  // The shell appended pid 42 before answering -11, so finding it here shows that the operation
  // passed on the caller's list and kept it after the failure.
  EXPECT_EQ(list.ElementByPid(42, item), 0);

  NxShellFetchSurrogatesOperation fetch(NxString("db"), 5);
  EXPECT_EQ(fetch.Execute(&shell, nullptr), -12) << "a failed GetClient is returned";
  EXPECT_TRUE(fetch.surrogate.IsNull());

  NxShellUserVersioningOperation versioning(NxString("db"), nullptr, NxString("mod"));
  // The constructor takes no action, so it is set by hand; 4 then shows up behind the slash in
  // what the shell recorded.
  versioning.action = 4;
  EXPECT_EQ(versioning.Execute(&shell, nullptr), -13);
  EXPECT_EQ(shell.seen, "db/4");
  EXPECT_STREQ(versioning.module.StrGet(), "rewritten");
  EXPECT_EQ(versioning.convert, 1);

  NxShellControlFactoryModuleOperation factory(NxString("lib"), NxString("schema"), 1);
  EXPECT_EQ(factory.Execute(&shell, nullptr), -14);
  EXPECT_EQ(shell.seen, "lib/schema/1");

  NxShellGetDBInfoOperation info(NxString("db"), nullptr);
  EXPECT_EQ(info.Execute(&shell, nullptr), -15);
  EXPECT_STREQ(info.path.StrGet(), "/data/db");
  EXPECT_EQ(info.tid, 7u);

  // Action 3 is the one for which this shell writes a name, so the name read back below can only
  // have come from the call.
  NxControlTraceFileOperation trace(NxString(""), 0, 3);
  EXPECT_EQ(trace.Execute(&shell, nullptr), -17);
  EXPECT_STREQ(trace.fileName.StrGet(), "trace.log");

  // Without a server shell nothing runs.
  EXPECT_EQ(trace.Execute(nullptr, nullptr), ERR_NX_ILLEGAL_USE);
}

TEST(ServerOperations, TheBaseServerShellsRefuseAndClearTheDatabaseInformation) {
  NxLocalServerAdminShell local;
  // Through this base reference the qualified call below can pick the base class's version; an
  // ordinary virtual call would reach the override in the local shell.
  NxServerAdminShell& shell = local;
  NxShellGetDBInfoOperation info(NxString("db"), nullptr);
  // Stale values go in first, so that clearing a field can be told from never touching it.
  info.path = "stale";
  info.schema = "stale";
  info.tid = info.sid = info.openCount = 9;
  // The base shell's form, reached past the local override.
  EXPECT_EQ(shell.NxServerAdminShell::GetDatabaseInformation(
                info.base, nullptr, info.path, info.created, info.tid, info.sid, info.modified,
                info.versionInfo, info.schema, info.openCount),
            ERR_NX_ILLEGAL_USE);
  EXPECT_TRUE(info.path.IsEmpty());
  EXPECT_TRUE(info.schema.IsEmpty());
  // Left alone the three nines would add up to 27, and a single one missed would give 9.
  EXPECT_EQ(info.tid + info.sid + info.openCount, 0u);
  EXPECT_EQ(info.created, NxDateTime(0, 0, 0, 0, 0, 0));

  NxProcessInfoList list;
  // The local shell tells the two refusals apart: the process list is not implemented, while the
  // trace file and user versioning calls below are illegal use.
  EXPECT_EQ(NxShellListProcessesOperation(-1, &list).Execute(&local, nullptr), ERR_NX_NOT_IMPL);
  NxString name("x");
  EXPECT_EQ(NxControlTraceFileOperation(name, 0, 1).Execute(&local, nullptr), ERR_NX_ILLEGAL_USE);
  NxShellUserVersioningOperation versioning(NxString("db"), nullptr, NxString());
  EXPECT_EQ(versioning.Execute(&local, nullptr), ERR_NX_ILLEGAL_USE);
}

// Clone answers null where a class refuses the kind of copy asked for. Where it does copy, the
// checks below separate the inputs, which are carried over, from results, which are not.
TEST(ServerOperations, ClonesCopyOnlyWhatTheirClassAllows) {
  NxProcessInfoList list;
  NxEncryptionDesc desc;
  EXPECT_EQ(NxShellListProcessesOperation(-1, &list).Clone(0), nullptr);
  EXPECT_EQ(NxShellListProcessesOperationV0(-1, &list).Clone(1), nullptr);
  // These two point to the caller's encryption description, and even the shallow copy is refused.
  EXPECT_EQ(NxShellUserVersioningOperation(NxString("db"), &desc, NxString()).Clone(0), nullptr);
  EXPECT_EQ(NxShellGetDBInfoOperation(NxString("db"), &desc).Clone(0), nullptr);

  NxShellFetchSurrogatesOperation fetch(NxString("db"), 12);
  // A value in the original makes a copied result visible: the clone must still have a null
  // surrogate.
  fetch.surrogate.L = 99;
  std::unique_ptr<NxShellOperation> fetchCopy(fetch.Clone(1));
  // The cast gives null both for a refused clone and for one of the wrong class, so the assertion
  // after it covers both.
  auto* f = dynamic_cast<NxShellFetchSurrogatesOperation*>(fetchCopy.get());
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->baseName.StrGet(), "db");
  EXPECT_EQ(f->number, 12);
  EXPECT_TRUE(f->surrogate.IsNull());

  NxShellServerInfoOperation info(NxString("test-busy"));
  // The parameter is there only to show that the clone keeps which and starts with an empty set.
  ASSERT_GE(info.params.Append("duration", "5", 0), 0);
  std::unique_ptr<NxShellOperation> infoCopy(info.Clone(0));
  auto* i = dynamic_cast<NxShellServerInfoOperation*>(infoCopy.get());
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->which.StrGet(), "test-busy");
  EXPECT_EQ(i->params.GetNum(), 0u);

  // Append and action get different numbers, so a copy that swapped them would be noticed.
  NxControlTraceFileOperation trace(NxString("t.log"), 1, 2);
  std::unique_ptr<NxShellOperation> traceCopy(trace.Clone(0));
  auto* t = dynamic_cast<NxControlTraceFileOperation*>(traceCopy.get());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->fileName.StrGet(), "t.log");
  EXPECT_EQ(t->append, 1);
  EXPECT_EQ(t->action, 2);

  NxShellControlFactoryModuleOperation module(NxString("lib"), NxString("s"), 1);
  std::unique_ptr<NxShellOperation> moduleCopy(module.Clone(0));
  auto* m = dynamic_cast<NxShellControlFactoryModuleOperation*>(moduleCopy.get());
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->schema.StrGet(), "s");
  EXPECT_EQ(m->action, 1);

  // The copy constructor of user versioning starts every phase afresh.
  NxShellUserVersioningOperation phase(NxString("db"), &desc, NxString("mod"));
  phase.action = 3;
  phase.convert = 1;
  // The copy keeps the inputs and shares the description pointer, but action 3 and convert 1 go
  // back to 0.
  NxShellUserVersioningOperation next(phase);
  EXPECT_EQ(next.encryption, &desc);
  EXPECT_STREQ(next.module.StrGet(), "mod");
  EXPECT_EQ(next.action, 0u);
  EXPECT_EQ(next.convert, 0);
}

TEST(ServerInformation, TheServerDescriptionAppendsExactlySixFacts) {
  NxLocalServerAdminShell shell;
  NxShellServerInfoOperation op(NxString("server-description"));
  // A parameter of the caller's is already in the set. It must stay first, with the six facts
  // behind it, which makes seven names in all.
  ASSERT_GE(op.params.Append("asked", "1", 0), 0);
  ASSERT_EQ(op.Execute(&shell, nullptr), 0);
  EXPECT_EQ(Names(op.params),
            (std::vector<std::string>{"asked", "numberOfProcessors", "numberOfLogicalProcessors",
                                      "numberOfPhysicalProcessors", "concurrencyLevel",
                                      "verboseMode", "configFile"}));
  EXPECT_EQ(Value(op.params, "numberOfProcessors"), Value(op.params, "numberOfLogicalProcessors"));
  EXPECT_EQ(Value(op.params, "numberOfLogicalProcessors"),
            std::to_string(NxGetNumberOfLogicalProcessors()));
  EXPECT_EQ(Value(op.params, "verboseMode"), "0");
}

TEST(ServerInformation, TimingTestsCountInStepsOfAHundredForTheDurationAsked) {
  NxLocalServerAdminShell shell;
  for (const char* busy : {"", "0"}) {
    NxShellServerInfoOperation op(NxString("test-busy"));
    // Only a non-empty value is appended, so the other round runs with no duration parameter at
    // all. Both must end without a single loop.
    if (*busy != '\0') {
      ASSERT_GE(op.params.Append("duration", busy, 0), 0);
    }
    ASSERT_EQ(op.Execute(&shell, nullptr), 0);
    EXPECT_EQ(Value(op.params, "loopCount"), "0") << "duration '" << busy << "'";
  }
  for (const char* which : {"test-reader", "test-writer", "test-cs"}) {
    NxShellServerInfoOperation op{NxString(which)};
    ASSERT_GE(op.params.Append("duration", "50", 0), 0);
    // Measured by the system's own timer, the clock the operation counts
    // by: another clock can run a little apart from it while the machine's
    // time is being corrected.
    std::unique_ptr<NxTimer> timer(NxTimer::MakeTimer());
    ASSERT_NE(timer, nullptr);
    // Started before the operation, so the time measured covers its whole run. Only a lower bound
    // is checked, because a busy machine may take longer than the 50 asked for.
    ASSERT_EQ(timer->Start(), 0);
    ASSERT_EQ(op.Execute(&shell, nullptr), 0) << which;
    EXPECT_GE(timer->ElapsedTime(), 50u) << which;
    const unsigned long long count = std::stoull(Value(op.params, "loopCount"));
    EXPECT_GT(count, 0u) << which;
    // The count grows by whole hundreds, so any remainder would mean that single rounds were
    // counted.
    EXPECT_EQ(count % 100, 0u) << which;
  }
}

TEST(ServerInformation, AnyDurationPastTheCapIsCutToIt) {
  struct Case {
    const char* duration;
    i64 runs;
  } cases[] = {
      {nullptr, 0},      {"0", 0},          {"-5", 0},        {"abc", 0},
      {"50", 50},        {"10000", 10000},  {"10001", 10000}, {"3600000", 10000},
      {"99999999999999999999", 10000},
  };
  for (const Case& c : cases) {
    NxParameterSet params;
    // A null duration leaves the parameter out, which must give 0 just as a negative or
    // non-numeric text does.
    if (c.duration != nullptr) {
      ASSERT_GE(params.Append("duration", c.duration, 0), 0);
    }
    // 10000 is the last value kept: 10001 is already cut to 10000. The twenty-digit value is
    // beyond what an i64 holds, and it must land on the cap too, not wrap round or count as
    // unreadable.
    EXPECT_EQ(NxServerTestDuration(params), c.runs) << (c.duration ? c.duration : "absent");
  }
}

TEST(ServerInformation, TheServerViewIsAddedOnlyWhenTheShellGivesOne) {
  AnsweringServerShell shell;
  NxShellServerInfoOperation given(NxString("serverView"));
  EXPECT_EQ(given.Execute(&shell, nullptr), 0);
  EXPECT_EQ(Value(given.params, "serverView"), "3 clients");

  // From here the shell fails without giving a view; the operation must return that code and add
  // no parameter.
  shell.viewAnswer = -16;
  NxShellServerInfoOperation refused(NxString("serverView"));
  EXPECT_EQ(refused.Execute(&shell, nullptr), -16);
  EXPECT_EQ(refused.params.GetNum(), 0u);

  // The names are matched exactly: other capitals or a trailing blank make a name unknown.
  for (const char* which : {"", "Server-Description", "test-busy ", "nothing"}) {
    NxShellServerInfoOperation op{NxString(which)};
    ASSERT_GE(op.params.Append("duration", "1", 0), 0);
    EXPECT_EQ(op.Execute(&shell, nullptr), ERR_NX_NOT_IMPL) << "'" << which << "'";
    // The caller's duration is still alone in the set, so a refused request adds nothing.
    EXPECT_EQ(Names(op.params), (std::vector<std::string>{"duration"}));
  }
}

TEST(ProcessInfoList, LookUpsAnswerTheirErrorsAndTheListOwnsItsItems) {
  NxProcessInfoList list;
  // Any non-null pointer will do here, as it is not followed. It shows that a failed look-up sets
  // the result to null instead of leaving it.
  NxProcessInfoItem* found = reinterpret_cast<NxProcessInfoItem*>(&list);
  EXPECT_EQ(list.ElementByPid(1, found), ERR_NX_CLIENT_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(list.ElementByPos(0, found), ERR_NX_RANGE);

  for (u32 pid : {10u, 20u, 10u}) {
    auto* item = new NxProcessInfoItem;
    item->pid = pid;
    // Only the very first item finds the list empty. The second item with pid 10 is added when the
    // count is 2 and gets "later", so the two can be told apart.
    item->information = pid == 10 && list.GetCount() == 0 ? "first" : "later";
    ASSERT_EQ(list.Append(item), 0);
  }
  // A null item is refused and takes no place: position 3 is still out of range below.
  EXPECT_EQ(list.Append(nullptr), ERR_NX_ILLEGAL_PARAMETER);
  ASSERT_EQ(list.ElementByPid(10, found), 0);
  EXPECT_STREQ(found->information.StrGet(), "first") << "the first item of a process";
  EXPECT_EQ(list.ElementByPid(30, found), ERR_NX_CLIENT_NOT_FOUND);
  // Positions count from 0, so 2 is the third item, the second one with pid 10, which a look-up by
  // pid does not reach.
  ASSERT_EQ(list.ElementByPos(2, found), 0);
  EXPECT_EQ(found->pid, 10u);
  EXPECT_EQ(list.ElementByPos(3, found), ERR_NX_RANGE);

  // Clear frees every item (the leak checker sees any left) and empties.
  EXPECT_EQ(list.Clear(), 0);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.ElementByPid(20, found), ERR_NX_CLIENT_NOT_FOUND);
  // A cleared list can be filled again. Clear is not called this time, which leaves the item to
  // the list's destructor.
  auto* kept = new NxProcessInfoItem;
  kept->pid = 5;
  ASSERT_EQ(list.Append(kept), 0);  // freed by the destructor
}

TEST(ProcessInfoList, AnAssignedItemEqualsItsSourceFieldByField) {
  NxProcessInfoItem source;
  // Each number is different, so an assignment that mixed up two fields would fail one of the
  // checks below.
  source.pid = 1234;
  source.threadCount = 3;
  source.requestedThreadCount = 4;
  source.messagesIn = 500;
  source.messagesOut = 600;
  source.started = NxDateTime(2026, 12, 17, 8, 30, 5);
  source.databaseName = "orders";
  source.information = "idle";
  source.hostName = "host-a";
  NxProcessInfoItem copy;
  // The target already holds a name, so the assignment has to replace it and not merely fill an
  // empty field.
  copy.hostName = "old";
  copy = source;
  EXPECT_EQ(copy.pid, 1234u);
  EXPECT_EQ(copy.threadCount, 3u);
  EXPECT_EQ(copy.requestedThreadCount, 4u);
  EXPECT_EQ(copy.messagesIn, 500u);
  EXPECT_EQ(copy.messagesOut, 600u);
  EXPECT_EQ(copy.started, source.started);
  EXPECT_STREQ(copy.databaseName.StrGet(), "orders");
  EXPECT_STREQ(copy.information.StrGet(), "idle");
  EXPECT_STREQ(copy.hostName.StrGet(), "host-a");
}

TEST(ServerOperationFactories, EachMakesRunsAndDestroysItsOperationWithoutLeaks) {
  struct Case {
    u32 opCode;
    int runAnswer;  // of the answering shell
  } cases[] = {
      {0xc001002eu, -11}, {0xc000002eu, -11}, {0x80000041u, -12}, {0x80000042u, -13},
      {0x80000043u, -14}, {0x80000044u, -15}, {0x80000046u, ERR_NX_NOT_IMPL},
      {0x80000048u, -17},
  };
  // The last argument of a factory chooses what it does: a pointer to null makes an operation, a
  // pointer to an operation destroys it and sets the pointer to null, and no pointer at all runs
  // one from the request stream.
  for (const Case& c : cases) {
    const NxShellOperationFactory factory = NxFindShellOperationFactory(c.opCode);
    ASSERT_NE(factory, nullptr) << std::hex << c.opCode;
    AnsweringServerShell shell;
    TypeRecorder in;
    TypeRecorder out;
    NxShellOperation* op = nullptr;
    ASSERT_EQ(factory(c.opCode, &shell, nullptr, in, out, &op), 0);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->OpCode(), c.opCode);
    // The made operation runs on its own objects, then goes with them.
    EXPECT_EQ(op->ExecuteOnServer(&shell, nullptr, in, out), c.runAnswer) << std::hex << c.opCode;
    ASSERT_EQ(factory(c.opCode, &shell, nullptr, in, out, &op), 0);
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(factory(c.opCode, &shell, nullptr, in, out, nullptr), c.runAnswer)
        << std::hex << c.opCode;
  }
}

TEST(ServerOperationFactories, TheRunFormAnswersWhatTheRequestStreamFailedWith) {
  class FailingReader : public TypeRecorder {
   public:
    // Only reading fails; writing is still recorded, so a reply sent by mistake would be seen.
    int StreamR(u16, void*, NxShellOperation*) override { return -2501; }
  };
  AnsweringServerShell shell;
  FailingReader in;
  TypeRecorder out;
  // The shell would have answered -17, so -2501 shows that the code came from the stream and the
  // call was not what answered.
  EXPECT_EQ(Factory_NxControlTraceFileOperation(0x80000048u, &shell, nullptr, in, out, nullptr),
            -2501);
  EXPECT_TRUE(out.types.empty()) << "no reply for a request that could not be read";
}

}  // namespace
