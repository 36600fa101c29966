// The handle's server-wide calls through the client factory of a test
// module whose connection hands every operation to the test: online user
// versioning with its repairs, database information and the server's
// configuration.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxserverops.h"
#include "nxcore/test/dbapi/base_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

using nxtest::ModuleCall;
using nxtest::ModuleCalls;

namespace {

const char kClientModule[] = "KV120Fhc44x64";

// A client handle whose repairs are recorded in the log the versioning
// steps also write to.
class RepairingBase : public nxtest::OpenableBase {
 public:
  // The answer comes from the scripted member, not from any work, so a test decides whether the
  // repair succeeds.
  int Update(const NxString& name, u16, const NxParameterSet* params) override {
    return Repair("Update", name, params, update);
  }
  int Convert(const NxString& name, NxClassDict* dict, unsigned short,
              const NxParameterSet* params) override {
    // None of the expected logs holds this entry, so a conversion that is handed a dictionary
    // fails the comparison.
    if (dict != nullptr) log.push_back("Convert with a dictionary");
    return Repair("Convert", name, params, convert);
  }
  int ReIndex(const NxString& name, unsigned short, const NxParameterSet* params) override {
    return Repair("ReIndex", name, params, reIndex);
  }

  // Repairs and server steps append to the same list, so it shows how the two interleave, not just
  // which of them ran.
  std::vector<std::string> log;
  // What each repair returns on every call, 0 by default; a repair that runs twice in one test
  // answers the same both times.
  int update = 0, convert = 0, reIndex = 0;

 private:
  // Turns one repair call into a log entry and returns the scripted answer. A ReIndex of "db"
  // whose parameters hold PreventTidSidModChange as "1" becomes "ReIndex(keep 1)"; without that
  // parameter the entry is the bare "ReIndex".
  int Repair(const std::string& what, const NxString& name, const NxParameterSet* params,
             int answer) {
    std::string entry = what;
    if (params != nullptr) {
      const std::string* keep = nullptr;
      if (params->Find("PreventTidSidModChange", keep, nullptr) >= 0 && keep != nullptr) {
        entry += "(keep " + *keep + ")";
      }
    }
    // The name is added only when it is not the expected "db", which keeps the usual entries short
    // and still makes a wrong name break the comparison.
    if (std::string(name.StrGet()) != "db") entry += " of " + std::string(name.StrGet());
    log.push_back(entry);
    return answer;
  }
};

// Runs each test inside a started kernel. ModuleCalls is used through static calls and so is
// shared between tests, which is why it is cleared both before and after each one.
class BaseServerCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<nxtest::StartedKernel>(nxtest::ModuleConfig(""));
    ASSERT_EQ(kernel_->result(), 1);
    ModuleCalls::Clear();
  }
  void TearDown() override { ModuleCalls::Clear(); }

  // The server's answers to the versioning steps: per action, the answers
  // of its successive runs (0 once they run out).
  void Script(std::map<u32, std::vector<int>> answers, u16 convert, RepairingBase& base) {
    answers_ = std::move(answers);
    ModuleCalls::Handle(kClientModule, "Execute", [this, convert, &base](const ModuleCall& c) {
      auto* op = reinterpret_cast<NxShellOperation*>(c.b);
      // The opcode has to be tested before the downcast below, because static_cast does not check
      // the operation's real type.
      if (op->OpCode() != NxOP_USER_VERSIONING) return ERR_NX_NOT_IMPL;
      auto* v = static_cast<NxShellUserVersioningOperation*>(op);
      EXPECT_STREQ(v->base.StrGet(), "db");
      // Compares pointers, not contents: the operation must carry the handle's own current
      // description.
      EXPECT_EQ(v->encryption, base.GetBaseImpl()->encryptionDesc);
      // Logged before the answer is chosen, so a step that fails appears in the log too.
      base.log.push_back(std::to_string(v->action));
      // An action without a script gets an empty queue here and answers 0. With {0, {X}} the first
      // check returns X and the check after the repair returns 0.
      std::vector<int>& queue = answers_[v->action];
      int rc = 0;
      if (!queue.empty()) {
        rc = queue.front();
        queue.erase(queue.begin());
      }
      // Set even when the check returns an error, since the mismatch cases depend on reading this
      // flag next to the failure.
      if (v->action == 0) v->convert = convert;
      return rc;
    });
  }

  std::unique_ptr<nxtest::StartedKernel> kernel_;
  // Kept in the fixture because the handler removes answers from it over successive calls, after
  // Script has returned.
  std::map<u32, std::vector<int>> answers_;
};

TEST_F(BaseServerCallsTest, UserVersioningRunsItsStepsAndRepairsWhatTheCheckAsksFor) {
  // The actions that follow a successful check. Once 1 has succeeded, 5 runs even if a step
  // between fails, so a failure in 3 gives "0 1 2 3 5"; a failure in 1 itself stops at "0 1".
  const char* allSteps = "1 2 3 4 5";
  // One row is one UserVersioning call. In the row about an old version, the check reports a
  // mismatch with convert 0, so Update runs first; its ERR_NX_DATABASE_VERSION leads to Convert
  // and a second Update, which gives the same scripted error, and that ends the call without
  // another check.
  struct Case {
    const char* what;
    std::map<u32, std::vector<int>> answers;
    u16 convert;        // the check's "convert" answer
    const char* module;
    u16 autoFix;
    int update, convertRc, reIndex;  // the repairs' answers
    // The expected entries joined by single spaces; numbers are server actions, words are repairs.
    std::string log;
    int expected;
  } cases[] = {
      {"a clean check", {}, 0, "", 1, 0, 0, 0, std::string("0 ") + allSteps, 0},
      {"reindex", {{0, {ERR_NX_REINDEX_CANCELED_CALL_REINDEX}}}, 0, "", 1, 0, 0, 0,
       std::string("0 ReIndex(keep 1) 0 ") + allSteps, 0},
      {"update", {{0, {ERR_NX_UPDATE_CANCELED_CALL_UPDATE}}}, 0, "", 1, 0, 0, 0,
       std::string("0 Update 0 ") + allSteps, 0},
      {"convert", {{0, {ERR_NX_CONVERT_CANCELED_CALL_CONVERT}}}, 0, "", 1, 0, 0, 0,
       std::string("0 Convert(keep 1) Update 0 ") + allSteps, 0},
      {"a mismatch that needs a conversion", {{0, {ERR_NX_DATABASE_MISMATCH}}}, 1, "", 1, 0, 0, 0,
       std::string("0 Convert(keep 1) Update 0 ") + allSteps, 0},
      {"a mismatch an update mends", {{0, {ERR_NX_DATABASE_MISMATCH}}}, 0, "", 1, 0, 0, 0,
       std::string("0 Update 0 ") + allSteps, 0},
      {"a mismatch whose update finds an old version", {{0, {ERR_NX_DATABASE_MISMATCH}}}, 0, "", 1,
       ERR_NX_DATABASE_VERSION, 0, 0, "0 Update Convert(keep 1) Update", ERR_NX_DATABASE_VERSION},
      {"without auto-repair", {{0, {ERR_NX_REINDEX_CANCELED_CALL_REINDEX}}}, 0, "", 0, 0, 0, 0,
       "0", ERR_NX_REINDEX_CANCELED_CALL_REINDEX},
      {"an error no repair mends", {{0, {ERR_NX_NO_DATABASE}}}, 0, "", 1, 0, 0, 0, "0",
       ERR_NX_NO_DATABASE},
      {"a failing conversion", {{0, {ERR_NX_CONVERT_CANCELED_CALL_CONVERT}}}, 0, "", 1, 0,
       ERR_NX_NOT_IMPL, 0, "0 Convert(keep 1)", ERR_NX_NOT_IMPL},
      {"a failing reindex", {{0, {ERR_NX_REINDEX_CANCELED_CALL_REINDEX}}}, 0, "", 1, 0, 0,
       ERR_NX_NOT_IMPL, "0 ReIndex(keep 1)", ERR_NX_NOT_IMPL},
      {"a check that fails again after the repair",
       {{0, {ERR_NX_REINDEX_CANCELED_CALL_REINDEX, ERR_NX_UPDATE_CANCELED_CALL_UPDATE}}}, 0, "", 1,
       0, 0, 0, "0 ReIndex(keep 1) 0", ERR_NX_UPDATE_CANCELED_CALL_UPDATE},
      {"a named module is not checked again", {{0, {ERR_NX_REINDEX_CANCELED_CALL_REINDEX}}}, 0,
       "mod", 1, 0, 0, 0, std::string("0 ReIndex(keep 1) ") + allSteps, 0},
      {"a begin that fails", {{1, {ERR_NX_NO_ACCESS}}}, 0, "", 1, 0, 0, 0, "0 1", ERR_NX_NO_ACCESS},
      {"a step that fails still ends", {{3, {ERR_NX_NO_ACCESS}}}, 0, "", 1, 0, 0, 0, "0 1 2 3 5",
       ERR_NX_NO_ACCESS},
      {"a failing end", {{5, {ERR_NX_NO_ACCESS}}}, 0, "", 1, 0, 0, 0, std::string("0 ") + allSteps,
       ERR_NX_NO_ACCESS},
      {"the first failure wins over the end's", {{2, {ERR_NX_NO_ACCESS}}, {5, {ERR_NX_BREAK}}}, 0,
       "", 1, 0, 0, 0, "0 1 2 5", ERR_NX_NO_ACCESS},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle for each row, so that no log entries or repair answers carry over from the row
    // before.
    RepairingBase base;
    ASSERT_EQ(base.Connect("srv"), 0);
    base.update = c.update;
    base.convert = c.convertRc;
    base.reIndex = c.reIndex;
    Script(c.answers, c.convert, base);
    EXPECT_EQ(base.UserVersioning(NxString("db"), NxString(c.module), c.autoFix), c.expected);
    std::string log;
    for (const std::string& e : base.log) log += (log.empty() ? "" : " ") + e;
    EXPECT_EQ(log, c.log);
    // Must come before the end of the loop body, where the handle that the handler refers to is
    // destroyed.
    ModuleCalls::Clear();
  }
}

TEST_F(BaseServerCallsTest, UserVersioningNeedsAConnectedApplicationHandle) {
  RepairingBase base;
  // With no scripted failures, any step that reached the server would succeed and be logged, so
  // the empty log below shows that both refusals came first.
  Script({}, 0, base);
  EXPECT_EQ(base.UserVersioning(NxString("db"), NxString(), 1), ERR_NX_NOT_CONNECTED);
  ASSERT_EQ(base.Connect("srv"), 0);
  ASSERT_EQ(base.Open(NxString("db"), NxOPEN_READ, nullptr, 1), 0);
  EXPECT_EQ(base.UserVersioning(NxString("db"), NxString(), 1), ERR_NX_NOT_CONNECTED);
  EXPECT_TRUE(base.log.empty());

  NxClassDict dict;
  ASSERT_EQ(dict.Connect("srv"), 0);
  // The dictionary is connected, so it is refused for its kind and not its state, hence the
  // different error.
  EXPECT_EQ(dict.UserVersioning(NxString("db"), NxString(), 1), ERR_NX_ILLEGAL_PARAMETER);
  // The log belongs to the other handle, so the recorded module calls are what show that the
  // dictionary sent nothing.
  EXPECT_TRUE(ModuleCalls::Of("Execute").empty());
}

TEST_F(BaseServerCallsTest, DatabaseInformationCopiesOutTheServersAnswer) {
  ModuleCalls::Handle(kClientModule, "Execute", [](const ModuleCall& c) {
    auto* op = reinterpret_cast<NxShellOperation*>(c.b);
    if (op->OpCode() != NxOP_DATABASE_INFORMATION) return ERR_NX_NOT_IMPL;
    auto* info = static_cast<NxShellGetDBInfoOperation*>(op);
    EXPECT_STREQ(info->base.StrGet(), "db");
    info->path = "/srv/db";
    info->created = NxDateTime(2026, 1, 2, 3, 4, 5);
    info->tid = 7;
    info->sid = 8;
    info->modified = NxDateTime(2026, 2, 3, 4, 5, 6);
    info->schema = "schema";
    info->openCount = 3;
    return ERR_NX_NO_DATABASE;  // the fields still come out
  });
  nxtest::OpenableBase base;
  NxString path, schema;
  NxDateTime created, modified;
  // Starting from 0 means that the 7, 8 and 3 checked below can only have come from the answer.
  unsigned tid = 0, sid = 0, openCount = 0;
  NxDictVersInfo versionInfo;
  EXPECT_EQ(base.DatabaseInformation(NxString("db"), path, created, tid, sid, modified,
                                     versionInfo, schema, openCount),
            ERR_NX_NOT_CONNECTED);
  ASSERT_EQ(base.Connect("srv"), 0);
  EXPECT_EQ(base.DatabaseInformation(NxString("db"), path, created, tid, sid, modified,
                                     versionInfo, schema, openCount),
            ERR_NX_NO_DATABASE);
  EXPECT_STREQ(path.StrGet(), "/srv/db");
  EXPECT_EQ(created, NxDateTime(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(modified, NxDateTime(2026, 2, 3, 4, 5, 6));
  EXPECT_EQ(tid, 7u);
  EXPECT_EQ(sid, 8u);
  EXPECT_STREQ(schema.StrGet(), "schema");
  EXPECT_EQ(openCount, 3u);

  ASSERT_EQ(base.Open(NxString("db"), NxOPEN_READ, nullptr, 1), 0);
  // The successful trip to the server above left an Execute in the record, which would make the
  // final emptiness check fail.
  ModuleCalls::All().clear();
  EXPECT_EQ(base.DatabaseInformation(NxString("db"), path, created, tid, sid, modified,
                                     versionInfo, schema, openCount),
            ERR_NX_NOT_CONNECTED);
  EXPECT_TRUE(ModuleCalls::Of("Execute").empty());
}

TEST_F(BaseServerCallsTest, TheServerConfigurationTravelsOnlyThroughAServerConnection) {
  NxConfig* config = nullptr;  // the connection is a recorder: it reads nothing
  nxtest::OpenableBase unconnected, local, client;
  ASSERT_EQ(local.Connect("LOCAL"), 0);
  ASSERT_EQ(client.Connect("srv"), 0);
  // Being connected is not enough: the local handle is refused with the same error as the one that
  // never connected.
  for (nxtest::OpenableBase* base : {&unconnected, &local}) {
    EXPECT_EQ(base->GetServerConfiguration(config), ERR_NX_NOT_CONNECTED);
    EXPECT_EQ(base->SetServerConfiguration(config), ERR_NX_NOT_CONNECTED);
  }
  EXPECT_TRUE(ModuleCalls::Of("GetServerConfiguration").empty());
  ModuleCalls::Answer(kClientModule, "GetServerConfiguration", ERR_NX_NO_ACCESS);
  // The module's error comes back unchanged, while the set call below, which has no scripted
  // answer, returns 0.
  EXPECT_EQ(client.GetServerConfiguration(config), ERR_NX_NO_ACCESS);
  EXPECT_EQ(client.SetServerConfiguration(config), 0);
  // Exactly one call of each kind, both from the client handle.
  EXPECT_EQ(ModuleCalls::Of("GetServerConfiguration").size(), 1u);
  EXPECT_EQ(ModuleCalls::Of("SetServerConfiguration").size(), 1u);
  // Open, the handle still speaks to its server.
  ASSERT_EQ(client.Open(NxString("db"), NxOPEN_READ, nullptr, 1), 0);
  // Unlike UserVersioning and DatabaseInformation, which refuse an open handle with
  // ERR_NX_NOT_CONNECTED, this call is still accepted.
  EXPECT_EQ(client.SetServerConfiguration(config), 0);
}

}  // namespace
