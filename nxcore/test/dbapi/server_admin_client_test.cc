// The server administration client unconnected and in process, and what
// the in-process server shell tells about a real database.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxencdesc.h"
#include "inc/nxerror.h"
#include "inc/nxprocinfo.h"
#include "inc/nxroot.h"
#include "inc/nxservadmin.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"
#include "nxcore/test/dbapi/server_shell_probe.h"

namespace {

// Every request of the client, with its answer.
std::vector<std::pair<const char*, std::function<int(NxServerAdminClient&)>>> AllRequests() {
  // Static storage lets the lambdas below name these objects without capturing them, and keeps the
  // objects alive after the table is returned. Each call of AllRequests shares the same ones, so
  // their values carry over from one pass to the next.
  static NxProcessInfoList list;
  static NxProcessInfoItem item;
  static NxDateTime time;
  static NxDateTimeN timeN;
  static NxString text;
  static double seconds;
  static unsigned rate;
  static int level;
  static unsigned mode;
  return {
      {"ShutDown", [](NxServerAdminClient& c) { return c.ShutDown(0); }},
      {"ListAllProcesses", [](NxServerAdminClient& c) { return c.ListAllProcesses(list); }},
      {"ListProcess", [](NxServerAdminClient& c) { return c.ListProcess(1, item); }},
      {"KillProcess", [](NxServerAdminClient& c) { return c.KillProcess(1); }},
      {"SetVerbose", [](NxServerAdminClient& c) { return c.SetVerbose(1); }},
      {"GetVerbose", [](NxServerAdminClient& c) { return c.GetVerbose(level); }},
      {"SetLogMode", [](NxServerAdminClient& c) { return c.SetLogMode(1); }},
      {"GetLogMode", [](NxServerAdminClient& c) { return c.GetLogMode(mode); }},
      {"ChangeThreadCount", [](NxServerAdminClient& c) { return c.ChangeThreadCount(2, 0); }},
      {"Debug", [](NxServerAdminClient& c) { return c.Debug(NxString("x")); }},
      {"GetSystemTime", [](NxServerAdminClient& c) { return c.GetSystemTime(time); }},
      {"GetSystemTimeN", [](NxServerAdminClient& c) { return c.GetSystemTime(timeN); }},
      {"TestServer", [](NxServerAdminClient& c) { return c.TestServer(10, 1, seconds, rate); }},
      {"GetServerView", [](NxServerAdminClient& c) { return c.GetServerView(text); }},
      {"StartTraceFile", [](NxServerAdminClient& c) { return c.StartTraceFile(NxString("t"), 0); }},
      {"StopTraceFile", [](NxServerAdminClient& c) { return c.StopTraceFile(); }},
      {"CurrentTraceFile", [](NxServerAdminClient& c) { return c.CurrentTraceFile(text); }},
  };
}

class ServerAdminClientTest : public nxtest::LocalDbTest {};

// Runs the same table in both states in which the client has no connection. The name is streamed
// into the message because the loop would otherwise not tell which request gave the wrong answer.
TEST_F(ServerAdminClientTest, EveryRequestBeforeConnectAndAfterDisconnectIsNotConnected) {
  NxServerAdminClient client;
  for (auto& [name, request] : AllRequests()) {
    EXPECT_EQ(request(client), ERR_NX_NOT_CONNECTED) << name << " before connect";
  }
  // The connect must succeed here, or the second pass would only repeat the state before it.
  ASSERT_EQ(client.Connect(NxString("LOCAL")), 0);
  ASSERT_EQ(client.Disconnect(), 0);
  for (auto& [name, request] : AllRequests()) {
    EXPECT_EQ(request(client), ERR_NX_NOT_CONNECTED) << name << " after disconnect";
  }
  EXPECT_EQ(client.Disconnect(), 0) << "a second disconnect does no harm";
}

// ERR_NX_ILLEGAL_USE, as opposed to ERR_NX_NOT_CONNECTED, shows that the client is connected and
// that the request was refused for being in process.
TEST_F(ServerAdminClientTest, InProcessTheServerOnlyRequestsAreRefused) {
  NxServerAdminClient client;
  ASSERT_EQ(client.Connect(NxString("LOCAL")), 0);
  NxDateTime time;
  NxDateTimeN timeN;
  EXPECT_EQ(client.ShutDown(0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(client.KillProcess(7), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(client.Debug(NxString("dump")), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(client.GetSystemTime(time), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(client.GetSystemTime(timeN), ERR_NX_ILLEGAL_USE);
  // The shared requests run through the in-process shell, whose server
  // shell has neither a view nor a trace file.
  NxString view("unchanged");
  // The output starts with a known text, so the check after the call proves that a refused request
  // leaves the caller's string alone.
  EXPECT_EQ(client.GetServerView(view), ERR_NX_ILLEGAL_USE);
  EXPECT_STREQ(view.StrGet(), "unchanged");
  NxString trace("unchanged");
  EXPECT_EQ(client.CurrentTraceFile(trace), ERR_NX_ILLEGAL_USE);
  EXPECT_STREQ(trace.StrGet(), "unchanged");
  // The configuration belongs to a server connection.
  ASSERT_NE(pNIXO->config, nullptr);
  // These two answer as if there were no connection, although Connect succeeded above and other
  // requests get ERR_NX_ILLEGAL_USE.
  EXPECT_EQ(client.GetServerConfiguration(*pNIXO->config), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(client.SetServerConfiguration(*pNIXO->config), ERR_NX_NOT_CONNECTED);
  // Connecting again replaces the implementation.
  EXPECT_EQ(client.Connect(NxString("LOCAL"), NxString("other"), NxString()), 0);
  // There was no Disconnect before the second Connect. The refusal for illegal use shows that the
  // client is connected in process again; a client left without an implementation would answer
  // ERR_NX_NOT_CONNECTED.
  EXPECT_EQ(client.ShutDown(0), ERR_NX_ILLEGAL_USE);
}

// ControlFactoryModule takes the server name itself, so no client object is needed here. Both
// values of the last argument, 1 and 0, are refused in process.
TEST_F(ServerAdminClientTest, AFactoryModuleIsControlledOnlyByAServer) {
  // In process the server shell refuses; the handle is gone again.
  EXPECT_EQ(ControlFactoryModule(NxString("lib"), NxString("LOCAL"), NxString("schema"), 1),
            ERR_NX_ILLEGAL_USE);
  // An empty server name gets the same answer as LOCAL.
  EXPECT_EQ(ControlFactoryModule(NxString("lib"), NxString(""), NxString("schema"), 0),
            ERR_NX_ILLEGAL_USE);
  // A storage type without a client library: the connect's error.
  EXPECT_LT(ControlFactoryModule(NxString("lib"), NxString("NOSUCH$host"), NxString("s"), 1), 0);
}

// The bases the shell makes open their databases with the test
// dictionary.
nxtest::LocalDict* g_dict = nullptr;

// A handle that fills in the test dictionary when a database is opened without one. It is made by
// the maker that DatabaseInformationTest installs, so code that creates its own handles gets the
// dictionary without knowing of it.
class DictHandle : public NxBase {
 public:
  int _Open(const NxString& name, u16 mode, NxClassDict* dict, u16 useFactory,
            NxBaseReConnectContext* context, const NxParameterSet* params) override {
    // A dictionary given by the caller wins over g_dict. The call is qualified with NxBase, since
    // an unqualified one would come back to this override and recurse without end.
    return NxBase::_Open(name, mode, dict != nullptr ? dict : g_dict, useFactory, context, params);
  }
};

// What the in-process server shell reads about a database.
class DatabaseInformationTest : public nxtest::LocalDbTest {
 protected:
  // g_dict is set before the maker is installed, so no DictHandle can be made while the pointer is
  // still null.
  void SetUp() override {
    LocalDbTest::SetUp();
    g_dict = &dict_;
    NxBaseMaker maker;
    // The lambda captures nothing, which is why the dictionary has to reach the handle through
    // g_dict.
    maker.makeBase = []() -> NxBase* { return new DictHandle(); };
    // The maker is process-wide state, so the one in force before is kept for TearDown to put
    // back.
    previous_ = NxSetBaseMaker(maker);
  }
  void TearDown() override {
    (void)NxSetBaseMaker(previous_);
    // Cleared after the maker is restored, so that the pointer does not outlive the fixture that
    // owns the dictionary.
    g_dict = nullptr;
  }
  NxBaseMaker previous_;

  // The results of one request. The presets are values that no test expects as a real answer, so
  // an output that was never written can be told from one that was set to zero or empty.
  struct Answer {
    int rc = 0;
    NxString path{"stale"};
    NxDateTime created{2000, 1, 1, 0, 0, 0};
    u32 tid = 99;
    u32 sid = 99;
    NxDateTime modified{2000, 1, 1, 0, 0, 0};
    NxDictVersInfo versionInfo;
    NxString schema{"stale"};
    u32 openCount = 99;
  };
  // Starts from a fresh Answer each time, so nothing from an earlier request can pass for a result
  // of this one.
  Answer Ask(const char* name, NxEncryptionDesc* desc) {
    Answer a;
    a.rc = nxtest::LocalDatabaseInformation(NxString(name), desc, a.path, a.created, a.tid, a.sid,
                                            a.modified, a.versionInfo, a.schema, a.openCount);
    return a;
  }
};

// Reads the expected values through a handle of its own, closes it, and then compares them with
// what the shell finds by itself.
TEST_F(DatabaseInformationTest, AClosedDatabaseAnswersWhatItsAdministrationHolds) {
  ASSERT_EQ(Create("db"), 0);
  NxAdminStampData stamps;
  NxString physical;
  NxString schema;
  {
    // The block ends the handle's life before the shell is asked, so the database is really closed
    // by then.
    NxBase base;
    ASSERT_EQ(base.Connect("LOCAL"), 0);
    ASSERT_EQ(base.Open(NxString("db"), NxOPEN_READ, &dict_, 0), 0);
    ASSERT_NE(base.GetAdmin(), nullptr);
    base.GetAdmin()->GetAdminStampData(stamps);
    physical = base.GetPhysicalName();
    schema = base.GetLogicalDictName();
    ASSERT_EQ(base.Close(), 0);
  }
  NxEncryptionDesc empty;  // no names, no key: no encryption at all
  // The cast gives both list elements the same pointer type, without which the type of the braced
  // list could not be deduced.
  for (NxEncryptionDesc* desc : {static_cast<NxEncryptionDesc*>(nullptr), &empty}) {
    const Answer a = Ask("db", desc);
    ASSERT_EQ(a.rc, 0) << (desc ? "empty description" : "no description");
    EXPECT_STREQ(a.path.StrGet(), physical.StrGet());
    EXPECT_STREQ(a.schema.StrGet(), schema.StrGet());
    EXPECT_EQ(a.created, stamps.creationStamp);
    EXPECT_EQ(a.modified, stamps.openModifyStamp);
    EXPECT_EQ(a.tid, stamps.currentTid);
    EXPECT_TRUE(a.versionInfo == stamps.dictVersInfo);
    // Both this and openCount were preset to 99, so zero here is an answer and not a leftover.
    EXPECT_EQ(a.sid, 0u);
    EXPECT_EQ(a.openCount, 0u);
  }
  // The database was closed again: it opens exclusively.
  EXPECT_EQ(OpenAndClose("db"), 0);
}

// The error does not stop the outputs from being filled: the path is set and the numbers and the
// creation time are zeroed.
TEST_F(DatabaseInformationTest, AMissingDatabaseAnswersWithItsNamesFilled) {
  const Answer a = Ask("missing", nullptr);
  EXPECT_EQ(a.rc, ERR_NX_NO_DATABASE);
  EXPECT_FALSE(a.path.IsEmpty());
  // Untouched presets would add up to 99 + 99 + 99 = 297.
  EXPECT_EQ(a.tid + a.sid + a.openCount, 0u);
  EXPECT_EQ(a.created, NxDateTime(0, 0, 0, 0, 0, 0));
}

// Follows one handle through three states: unconnected it is refused, connected it answers as the
// shell does, and with a database open it is refused again.
TEST_F(DatabaseInformationTest, AHandleConnectedInProcessAsksTheInProcessShell) {
  ASSERT_EQ(Create("db"), 0);
  const Answer direct = Ask("db", nullptr);
  ASSERT_EQ(direct.rc, 0);
  // The counterpart of Ask that goes through a handle. It takes no encryption description, so it
  // is compared with a direct answer asked with a null one.
  auto ask = [](NxBase& base, const char* name) {
    Answer a;
    a.rc = base.DatabaseInformation(NxString(name), a.path, a.created, a.tid, a.sid, a.modified,
                                    a.versionInfo, a.schema, a.openCount);
    return a;
  };
  NxBase base;
  EXPECT_EQ(ask(base, "db").rc, ERR_NX_NOT_CONNECTED);
  ASSERT_EQ(base.Connect("LOCAL"), 0);
  const Answer handle = ask(base, "db");
  ASSERT_EQ(handle.rc, 0);
  EXPECT_STREQ(handle.path.StrGet(), direct.path.StrGet());
  EXPECT_STREQ(handle.schema.StrGet(), direct.schema.StrGet());
  EXPECT_EQ(handle.created, direct.created);
  EXPECT_EQ(handle.modified, direct.modified);
  EXPECT_EQ(handle.tid, direct.tid);
  EXPECT_TRUE(handle.versionInfo == direct.versionInfo);
  EXPECT_EQ(handle.openCount, 0u);
  const Answer missing = ask(base, "missing");
  EXPECT_EQ(missing.rc, ERR_NX_NO_DATABASE);
  EXPECT_FALSE(missing.path.IsEmpty()) << "the path comes out with the error";

  // An open handle does not ask about other databases.
  ASSERT_EQ(base.Open(NxString("db"), NxOPEN_READ, &dict_, 0), 0);
  // Even the database that the handle itself has open is refused, and with the same code as before
  // the connect.
  const Answer open = ask(base, "db");
  EXPECT_EQ(open.rc, ERR_NX_NOT_CONNECTED);
  EXPECT_STREQ(open.path.StrGet(), "stale") << "nothing is copied out";
  ASSERT_EQ(base.Close(), 0);
}

// The operation hands out only the path, tid and open count. The other members of op keep their
// presets and are therefore not compared.
TEST_F(DatabaseInformationTest, TheOperationCarriesTheAnswerOfTheInProcessShell) {
  ASSERT_EQ(Create("db"), 0);
  const Answer direct = Ask("db", nullptr);
  ASSERT_EQ(direct.rc, 0);
  Answer op;
  op.rc = nxtest::DatabaseInformationByOperation(NxString("db"), op.path, op.tid, op.openCount);
  EXPECT_EQ(op.rc, 0);
  EXPECT_STREQ(op.path.StrGet(), direct.path.StrGet());
  EXPECT_EQ(op.tid, direct.tid);
  EXPECT_EQ(op.openCount, 0u);
}

}  // namespace
