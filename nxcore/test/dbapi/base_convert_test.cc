// The handle's conversion, versioning and dictionary move: through a
// server (the recording connection) the flags and credentials a server is
// sent; in process on a real database, a conversion in place that leaves
// the database opening and no maintenance bit set, and a move to another
// dictionary that records it or, when the versions do not match, closes and
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxversioninfo.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

constexpr const char* kClientModule = "KV120Fhc44x64";
// Every bit a maintenance run may set in the running mode.
constexpr u16 kMaintenanceBits = NxRM_ADM | NxRM_REORG | NxRM_CONVERT | NxRM_CONVERT_TYPEMGR | NxRM_REORGDICT |
                                 NxRM_REINDEX | NxRM_VERSIONING | NxRM_CONVERT_TO_60 | NxRM_CONVERT_ROOTBLOCK |
                                 NxRM_FAILED;

// A handle whose opens take the test dictionary, which the root cannot
// find by name, and whose dictionary move opens `moved` (null: none opens).
class TestBase : public NxBase {
 public:
  explicit TestBase(NxClassDict& dict) : dict_(dict) {}
  int Open(const NxString& name, unsigned short mode, NxClassDict* dict, unsigned short useFactory) override {
    return NxBase::Open(name, mode, dict != nullptr ? dict : &dict_, useFactory);
  }
  NxClassDict* moved = nullptr;

 protected:
  NxClassDict* MakeMoveDictionary() override { return moved; }

 private:
  NxClassDict& dict_;
};

// A conversion decision that asks for the application's own handler.
class HandlerDecision : public NxExceptionCallback {
 public:
  explicit HandlerDecision(int answer) : answer_(answer) {}
  int DetermineObjectConversion(NxVersionInfo& info) override {
    info.handler = this;
    return answer_;
  }

 private:
  int answer_;
};

// The log-in function's scripted answers, each with its credentials, and
// the server answers it was told.
struct LoginStep {
  int answer;
  const char* user;
  const char* password;
};
std::vector<LoginStep> g_loginSteps;
std::vector<int> g_loginHeard;

int ScriptedLogin(std::string& user, std::string& password, int error) {
  g_loginHeard.push_back(error);
  if (g_loginHeard.size() > g_loginSteps.size()) return 3;  // the script ran out: give up
  const LoginStep& step = g_loginSteps[g_loginHeard.size() - 1];
  user = step.user;
  password = step.password;
  return step.answer;
}

// The administration of a dictionary whose revision log refuses every
// database, or accepts them all.
class MovedDictAdmin : public nxtest::LocalDictAdmin {
 public:
  int ExamineRevLog(NxDictVersInfo&, u16) override { return answer; }
  int answer = 0;
};

// A dictionary under another name that "opens" without files.
class MovedDict : public nxtest::LocalDict {
 public:
  MovedDict() : LocalDict("moved") {
    physicalName_ = NxString("/elsewhere/moved");
    SetAdmin(&admin);
  }
  int Connect(const NxString&) override { return 0; }
  using LocalDict::Open;
  int Open(const NxString&, unsigned short, NxMasterDict*, unsigned short) override { return 0; }
  int Close() override { return 0; }
  int Disconnect() override { return 0; }
  MovedDictAdmin admin;
};

class BaseConvertTest : public nxtest::LocalDbTest {
 protected:
  void SetUp() override {
    LocalDbTest::SetUp();
    nxtest::ModuleCalls::Clear();
  }
};

TEST_F(BaseConvertTest, AClientConversionSendsItsFlagsAndLeavesNoMaintenanceBit) {
  TestBase client(dict_);
  ASSERT_EQ(client.Connect("srv"), 0);
  ASSERT_EQ(client.GetCommMode(), NxCM_CLIENT);
  NxParameterSet byReorg;
  ASSERT_EQ(byReorg.Append("convertUseReorg", "1", 0), 0);
  MovedDict named;  // a dictionary with a physical name
  struct Case {
    const char* what;
    NxClassDict* dict;
    const NxParameterSet* params;
    long flags;
    long dictSent;
  } cases[] = {
      {"in place", nullptr, nullptr, 12, 0},
      {"by reorganisation", nullptr, &byReorg, 28, 0},
      {"to a named dictionary", &named, nullptr, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nxtest::ModuleCalls::Clear();
    EXPECT_EQ(client.Convert("db", c.dict, 0, c.params), 0);
    const std::vector<nxtest::ModuleCall> sent = nxtest::ModuleCalls::Of("ConvertDatabase");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].a, c.flags);
    EXPECT_EQ(sent[0].b, c.dictSent);
    EXPECT_EQ(client.GetRunningMode() & kMaintenanceBits, 0);
    EXPECT_EQ(client.GetState(), NxCONNECTED);
  }
  nxtest::ModuleCalls::Answer(kClientModule, "ConvertDatabase", ERR_NX_NO_DATABASE);
  EXPECT_EQ(client.Convert("db", nullptr, 0, nullptr), ERR_NX_NO_DATABASE);
  nxtest::ModuleCalls::Answer(kClientModule, "ConvertDatabase", 0);
  EXPECT_EQ(client.Disconnect(), 0);

  TestBase unconnected(dict_);
  EXPECT_EQ(unconnected.Convert("db", nullptr, 0, nullptr), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(unconnected.VersAll("db", 0, nullptr), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(unconnected.MoveDictionary("db", "dict", "LOCAL"), ERR_NX_NOT_CONNECTED);
}

TEST_F(BaseConvertTest, AClientVersioningLogsInWithWhatTheLoginFunctionGivesWhileTheServerAsks) {
  struct Case {
    const char* what;
    std::vector<LoginStep> steps;
    std::vector<std::pair<std::string, int>> answers;  // the server's, by the user sent
    int result;
    std::vector<int> heard;                            // what the log-in function was told
    std::vector<std::string> sent;                     // the requests, in order
  } cases[] = {
      {"the server needs no login", {}, {}, 0, {}, {"VersAll"}},
      {"a wrong password, then the right one",
       {{0, "ann", "bad"}, {1, "ann", "good"}},
       {{"VersAll", ERR_NX_LOGIN_FAILED}, {"VersAll as ann/bad", ERR_NX_NO_ACCESS}, {"VersAll as ann/good", 0}},
       0,
       {0, ERR_NX_NO_ACCESS},
       {"VersAll", "VersAll as ann/bad", "VersAll as ann/good"}},
      {"ask again, then a try the server refuses outright",
       {{6, "", ""}, {0, "bob", "pw"}},
       {{"VersAll", ERR_NX_LOGIN_FAILED}, {"VersAll as bob/pw", ERR_NX_LOGIN_FAILED}},
       ERR_NX_LOGIN_FAILED,
       {0, 0},
       {"VersAll", "VersAll as bob/pw"}},
      {"the application gives up",
       {{3, "", ""}},
       {{"VersAll", ERR_NX_LOGIN_FAILED}},
       ERR_NX_LOGIN_FAILED,
       {0},
       {"VersAll"}},
  };
  const NxRoot::UserNameFunc previous = pNIXO->SetUserNameFunction(&ScriptedLogin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBase client(dict_);
    ASSERT_EQ(client.Connect("srv"), 0);
    nxtest::ModuleCalls::Clear();
    g_loginSteps = c.steps;
    g_loginHeard.clear();
    for (const auto& [entry, answer] : c.answers) nxtest::ModuleCalls::Answer(kClientModule, entry.c_str(), answer);
    EXPECT_EQ(client.VersAll("db", 0, nullptr), c.result);
    EXPECT_EQ(g_loginHeard, c.heard);
    std::vector<std::string> sent;
    for (const nxtest::ModuleCall& call : nxtest::ModuleCalls::All()) {
      if (call.entry.rfind("VersAll", 0) == 0) sent.push_back(call.entry);
    }
    EXPECT_EQ(sent, c.sent);
    for (const auto& [entry, answer] : c.answers) nxtest::ModuleCalls::Answer(kClientModule, entry.c_str(), 0);
    EXPECT_EQ(client.Disconnect(), 0);
  }
  (void)pNIXO->SetUserNameFunction(previous);
}

TEST_F(BaseConvertTest, AVersioningByTheApplicationsOwnHandlerRunsOnlyInProcess) {
  TestBase client(dict_);
  ASSERT_EQ(client.Connect("srv"), 0);
  HandlerDecision handler(0);
  client.GetThisExcMgr()->SetExceptionCallback(&handler);
  EXPECT_EQ(client.VersAll("db", 0, nullptr), ERR_NX_REMOTE_NOT_ALLOWED);
  EXPECT_TRUE(nxtest::ModuleCalls::Of("VersAll").empty()) << "nothing reaches the server";
  // A declining application ends the call before anything runs.
  HandlerDecision declines(ERR_NX_BREAK);
  client.GetThisExcMgr()->SetExceptionCallback(&declines);
  EXPECT_EQ(client.VersAll("db", 0, nullptr), ERR_NX_BREAK);
  EXPECT_TRUE(nxtest::ModuleCalls::Of("VersAll").empty());
  client.GetThisExcMgr()->SetExceptionCallback(nullptr);
  EXPECT_EQ(client.Disconnect(), 0);
}

TEST_F(BaseConvertTest, AConversionInPlaceLeavesADatabaseThatOpensAndNoMaintenanceBit) {
  ASSERT_EQ(Create("db"), 0);
  TestBase handle(dict_);
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  NxParameterSet keepStamps;
  ASSERT_EQ(keepStamps.Append("PreventTidSidModChange", "1", 0), 0);
  const NxParameterSet* runs[] = {nullptr, &keepStamps};
  for (const NxParameterSet* params : runs) {
    EXPECT_EQ(handle.Convert("db", nullptr, 0, params), 0);
    EXPECT_EQ(handle.GetRunningMode() & kMaintenanceBits, 0) << handle.GetRunningMode();
    EXPECT_EQ(handle.GetState(), NxCONNECTED);
    EXPECT_EQ(OpenAndClose("db"), 0);
  }
  // A handle with its database open converts nothing under its user.
  ASSERT_EQ(handle.Open("db", NxOPEN_EXCLUSIVE, nullptr, 0), 0);
  EXPECT_EQ(handle.Convert("db", nullptr, 0, nullptr), ERR_NX_IS_OPENED);
  EXPECT_EQ(handle.VersAll("db", 0, nullptr), ERR_NX_IS_OPENED);
  EXPECT_EQ(handle.MoveDictionary("db", "dict", "LOCAL"), ERR_NX_IS_OPENED);
  EXPECT_EQ(handle.GetState(), NxOPENED);
  EXPECT_EQ(handle.Close(), 0);
  // A database that is not there.
  EXPECT_LT(handle.Convert("none", nullptr, 0, nullptr), 0);
  EXPECT_EQ(handle.GetRunningMode() & kMaintenanceBits, 0);
  EXPECT_EQ(handle.GetState(), NxCONNECTED);
  EXPECT_EQ(handle.Disconnect(), 0);
}

std::string RecordedDictionary(const std::string& name, nxtest::LocalDict& dict) {
  TestBase reader(dict);
  if (reader.Connect("LOCAL") < 0) return "<no connect>";
  std::string text = "<no open>";
  if (reader.Open(NxString(name.c_str()), NxOPEN_READ, nullptr, 0) >= 0) {
    NxString logical, physical;
    NxDateTime stamp;
    text = reader.GetAdmin()->GetDBDictionary(logical, physical, stamp) >= 0
               ? std::string(logical.StrGet()) + "|" + physical.StrGet()
               : "<none>";
    (void)reader.Close();  // a read
  }
  (void)reader.Disconnect();
  return text;
}

TEST_F(BaseConvertTest, AMovedDatabaseRecordsTheNewDictionaryUnlessItsVersionsDoNotMatch) {
  ASSERT_EQ(Create("db"), 0);
  const std::string before = RecordedDictionary("db", dict_);
  ASSERT_EQ(before.rfind("dict|", 0), 0u) << before;

  // The versions do not match: the database is closed and keeps its
  // dictionary; the handle still names the old one.
  auto* refusing = new MovedDict;
  refusing->admin.answer = ERR_NX_DATABASE_VERSION;
  TestBase handle(dict_);
  ASSERT_EQ(handle.Connect("LOCAL"), 0);
  handle.moved = refusing;
  EXPECT_EQ(handle.MoveDictionary("db", "moved", "LOCAL"), ERR_NX_DATABASE_VERSION);
  EXPECT_EQ(handle.GetState(), NxCONNECTED);
  EXPECT_EQ(handle.GetRunningMode() & kMaintenanceBits, 0);
  EXPECT_EQ(RecordedDictionary("db", dict_), before);
  EXPECT_NE(std::string(handle.GetLogicalDictName().StrGet() != nullptr ? handle.GetLogicalDictName().StrGet() : ""),
            "moved");

  // Matching versions: the database records the new names, and so does
  // the handle.
  handle.moved = new MovedDict;
  EXPECT_EQ(handle.MoveDictionary("db", "moved", "LOCAL"), 0);
  EXPECT_EQ(handle.GetState(), NxCONNECTED);
  EXPECT_EQ(handle.GetRunningMode() & kMaintenanceBits, 0);
  EXPECT_EQ(RecordedDictionary("db", dict_), "moved|/elsewhere/moved");
  EXPECT_STREQ(handle.GetLogicalDictName().StrGet(), "moved");
  EXPECT_STREQ(handle.GetPhysicalDictName().StrGet(), "/elsewhere/moved");

  // No dictionary opens: the given name is recorded as it stands; an empty
  // one is the current directory.
  handle.moved = nullptr;
  EXPECT_EQ(handle.MoveDictionary("db", "", "LOCAL"), 0);
  EXPECT_EQ(RecordedDictionary("db", dict_), "./|./");
  EXPECT_STREQ(handle.GetLogicalDictName().StrGet(), "./");
  EXPECT_EQ(handle.Disconnect(), 0);
}

}  // namespace
