// Recovery control through the local administration on a real directory
// database: the settings it enables with, the settings it reports and
// accepts, and the events each action leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxeventlog.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "storage/test/storage_test_util.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/recovery_file.h"
#include "storage/recovery_format.h"

namespace {

// Switches file recovery on and off and changes its settings through an administration that
// records its events instead of sending them on. A test clears the recorded rows, runs an action
// and compares its return value with the code and text that were reported; State then shows which
// settings took effect. The fixture joins a fake database, a real transaction manager and an
// opened switch, while the last test leaves out the manager to reach the error paths.
struct Seen {
  int code;
  unsigned type;
  std::string text;
};

// An administration that records the events it would dispatch.
class RecoveryAdmin : public NxLocalAdmin {
 public:
  explicit RecoveryAdmin(NxBase* base) : NxLocalAdmin(base, NxOPEN_RW) {}
  // The code of an attached loggable takes precedence over the event's own code, since it carries
  // the error of the action. A missing message text is stored as an empty string so that the
  // comparisons need no null check.
  int Dispatch(const NxEvent* event) override {
    int code = event->GetCode();
    auto* logged = dynamic_cast<const NxLoggableEvent*>(event);
    if (logged != nullptr && logged->GetLoggable() != nullptr) {
      code = logged->GetLoggable()->GetErrorCode();
    }
    const char* text = event->GetMessageText();
    events.push_back({code, event->GetType(), text != nullptr ? text : ""});
    return 0;
  }
  // Claims a listener for any code and type, so code that asks before it builds an event does not
  // skip the report.
  int InterestedListener(int, unsigned int) override { return 1; }
  int ConfigureFileLog() override { return 0; }  // no event log here

  std::vector<Seen> events;
};

// The settings as RecoveryState reports them, by name.
std::string Setting(const NxParameterSet& set, const char* name) {
  // Returns "<absent>" for a missing name, which keeps it apart from a setting that is present but
  // empty. The result is a copy and does not depend on the set.
  const std::string* value = nullptr;
  return set.Find(name, value, nullptr) >= 0 && value != nullptr ? *value : "<absent>";
}

// A new directory database, recovery off; the dictionary is "recdict".
class AdminRecoveryTest : public ::testing::Test {
 protected:
  AdminRecoveryTest() : db_(dir_.File("db"), "recdb"), resource_(&db_) {
    manager_.RecoveryFileNameEx((dir_.File("db") + "/objects.dat").c_str(), 1, 1, nullptr);
    db_.manager = &manager_;
    db_.resource = &resource_;
    db_.SetDictNameAll(NxString("recdict"), NxString("recdict"), NxString("recdict"));
    admin_ = std::make_unique<RecoveryAdmin>(&db_);
    db_.SetAdmin(admin_.get());
    // The switch is opened before the root block is read, because the version passed on below
    // comes from that block.
    NxBaseLocation location(&db_);
    EXPECT_EQ(admin_->GetReplicatorSwitch()->Open(nullptr, 1, location), 0);
    admin_->SetDBVersion(admin_->GetRootBlock()->version, 0);
    // Drops whatever the setup reported, so the tests can count events from zero.
    admin_->events.clear();
    // As in a configuration read from files: a key missing in a section is
    // not taken from the enclosing one.
    DefaultConfig()->DeActivateConfigFlags(NxConfigScopeResolution);
  }
  ~AdminRecoveryTest() override {
    (void)admin_->GetReplicatorSwitch()->Close();  // the test's checks are made
    // The database gets its built-in administration back before the recording one is destroyed, so
    // its pointer does not dangle.
    db_.SetAdmin(&db_.admin);
    admin_.reset();
    // The resource is declared after the database and is destroyed first, so the link to it is cut
    // here. The manager is declared before the database and outlives it.
    db_.resource = nullptr;
  }

  NxParameterSet State() {
    NxParameterSet state;
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(admin_->RecoveryState(&state), 0);
    return state;
  }

  NxTempDir dir_;
  nxtest::ConfigScope config_;
  FileTransactionManager manager_;
  nxtest::FakeDb db_;
  nxtest::FakeResource resource_;
  std::unique_ptr<RecoveryAdmin> admin_;
};

TEST_F(AdminRecoveryTest, EnableWithoutKeysUsesTheDefaultsAndTheDatabaseVersion) {
  // A database of a format before 2326 gets the older recovery file.
  admin_->SetDBVersion(2325, 0);
  // The version was lowered before this call because enabling creates the recovery file, and the
  // header read below shows the format chosen at that moment.
  ASSERT_EQ(admin_->EnableRecovery(), 0);
  ASSERT_EQ(admin_->events.size(), 1u);
  EXPECT_EQ(admin_->events[0].type, NX_EVENT_TYPE_REORG_ACTION);
  EXPECT_EQ(admin_->events[0].text, "enable recovery");

  const NxParameterSet state = State();
  EXPECT_EQ(Setting(state, "initSize"), "16384");
  EXPECT_EQ(Setting(state, "maxSize"), "0");
  EXPECT_EQ(Setting(state, "transactionThreshold"), "0");
  EXPECT_EQ(Setting(state, "memoryThreshold"), "1024");
  EXPECT_EQ(Setting(state, "includeUserTransactions"), "false");

  // The arrays have room for two files, and the same 2 is passed as the limit of the call.
  u32 version = 0, files = 0, kinds[2], sizes[2];
  NxDateTime creation, modification;
  ASSERT_NE(manager_.RecoveryFile(), nullptr);
  ASSERT_EQ(manager_.RecoveryFile()->GetHeaderInfo(version, creation, modification, files, kinds,
                                                   sizes, 2),
            0);
  EXPECT_EQ(version, RCY_VERSION_6103);

  // Twice: refused, and nothing is reported.
  EXPECT_EQ(admin_->EnableRecovery(), ERR_NX_RECOVERY_ALREADY_ENABLED);
  // The count is still 1: the refused second call returns its error to the caller but adds no
  // event.
  EXPECT_EQ(admin_->events.size(), 1u);
}

// The first section holding a key wins. The initial size is set in all three places and takes 64
// from the database; the maximum size is 512 from the dictionary, not the global 256; the memory
// threshold has only the global 77. The transaction threshold is set only for a different
// database, so it stays at its default of 0.
TEST_F(AdminRecoveryTest, KeysComeFromTheDatabaseThenItsDictionaryThenGlobally) {
  config_.Set("recdb", "recoveryInitSize", "64");
  config_.Set("recdict", "recoveryInitSize", "32");
  config_.Set("", "recoveryInitSize", "128");
  config_.Set("recdict", "recoveryMaxSize", "512");
  config_.Set("", "recoveryMaxSize", "256");
  config_.Set("", "recoveryMemoryThreshold", "77");
  config_.Set("other", "recoveryTransactionThreshold", "9");  // another database's
  config_.Set("recdb", "recoveryIncludeUserTransactions", "true");
  ASSERT_EQ(admin_->EnableRecovery(), 0);

  const NxParameterSet state = State();
  EXPECT_EQ(Setting(state, "initSize"), "64");
  EXPECT_EQ(Setting(state, "maxSize"), "512");
  EXPECT_EQ(Setting(state, "memoryThreshold"), "77");
  EXPECT_EQ(Setting(state, "transactionThreshold"), "0");
  EXPECT_EQ(Setting(state, "includeUserTransactions"), "true");
}

TEST_F(AdminRecoveryTest, StateAppendsTheEightSettingsInOrderOrNothing) {
  config_.Set("", "recoveryInitSize", "64");
  ASSERT_EQ(admin_->EnableRecovery(), 0);
  admin_->events.clear();

  // A null set is accepted and returns 0, so a caller may ask only whether the state can be read.
  EXPECT_EQ(admin_->RecoveryState(nullptr), 0);
  NxParameterSet state;
  ASSERT_EQ(admin_->RecoveryState(&state), 0);
  const char* names[] = {"initSize",        "maxSize",   "actSize",
                         "path",            "logicalPath", "transactionThreshold",
                         "memoryThreshold", "includeUserTransactions"};
  ASSERT_EQ(state.GetNum(), 8u);
  // The settings are read by position, so this fixes their order as well as their names. It also
  // proves that the path is present, which the later comparison with an empty string could not do
  // alone.
  for (unsigned i = 0; i < 8; ++i) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    ASSERT_EQ(state.Element(i, name, value), 0);
    EXPECT_EQ(*name, names[i]);
  }
  EXPECT_NE(Setting(state, "path"), "");
  EXPECT_EQ(Setting(state, "logicalPath"), ".");
  // Reading the state is a query and leaves no event, unlike the actions.
  EXPECT_TRUE(admin_->events.empty());
}

TEST_F(AdminRecoveryTest, ConfigureReportsItsOutcomeWithTheParameters) {
  config_.Set("", "recoveryInitSize", "64");
  ASSERT_EQ(admin_->EnableRecovery(), 0);
  admin_->events.clear();

  // Nothing to change: 0, and no report.
  NxParameterSet none;
  EXPECT_EQ(admin_->ConfigureRecovery(&none), 0);
  EXPECT_EQ(admin_->ConfigureRecovery(nullptr), 0);
  EXPECT_TRUE(admin_->events.empty());

  struct Case {
    std::vector<std::pair<std::string, std::string>> parameters;
    int expected;
    const char* text;
  } cases[] = {
      {{{"initSize", "96"}, {"memoryThreshold", "2048"}, {"includeUserTransactions", "true"}},
       0,
       "Configure recovery succeeded. Parameters: init 96 max 0 path  txn threshold 0 memory "
       "threshold 2048 user txn true."},
      // "logicalPath" is the one taken: "." is the database's own place.
      {{{"path", dir_.File("nowhere/deeper")}, {"logicalPath", "."}, {"maxSize", "4096"}},
       0,
       "Configure recovery succeeded. Parameters: init 96 max 4096 path . txn threshold 0 "
       "memory threshold 2048 user txn true."},
      {{{"initSize", "0"}},
       ERR_NX_ILLEGAL_PARAMETER,
       "Configure recovery failed. Parameters: init 0 max 4096 path  txn threshold 0 memory "
       "threshold 2048 user txn true."},
  };
  // The cases run on one database and each sees the settings left by the one before: the initial
  // size 96 from the first still appears in the text of the second. The path is printed only when
  // the call names one, so it is blank again in the third.
  for (const Case& c : cases) {
    admin_->events.clear();
    NxParameterSet in;
    for (const auto& p : c.parameters) ASSERT_EQ(in.Append(p.first, p.second, 0), 0);
    EXPECT_EQ(admin_->ConfigureRecovery(&in), c.expected) << c.text;
    ASSERT_EQ(admin_->events.size(), 1u) << c.text;
    EXPECT_EQ(admin_->events[0].type, NX_EVENT_TYPE_TEXT_MESSAGE);
    EXPECT_EQ(admin_->events[0].text, c.text);
    // The event carries the same code as the return value, for the refused size of 0 as well as
    // for the successes.
    EXPECT_EQ(admin_->events[0].code, c.expected);
  }
  // The rejected call must not have changed anything, so the maximum size and the place set by the
  // second case are still in force.
  const NxParameterSet state = State();
  EXPECT_EQ(Setting(state, "maxSize"), "4096");
  EXPECT_EQ(Setting(state, "logicalPath"), ".");
}

TEST_F(AdminRecoveryTest, DisableAndForceReportTheirOutcome) {
  // Not enabled: disabling fails, forcing works.
  EXPECT_EQ(admin_->DisableRecovery(), ERR_NX_RECOVERY_NOT_ENABLED);
  // Forcing succeeds where disabling was refused, so it does not need recovery to be enabled.
  EXPECT_EQ(admin_->ForceNoRecovery(), 0);
  config_.Set("", "recoveryInitSize", "64");
  ASSERT_EQ(admin_->EnableRecovery(), 0);
  EXPECT_EQ(admin_->DisableRecovery(), 0);
  // Disabling also removes the recovery file object from the manager, and not just the setting.
  EXPECT_EQ(manager_.RecoveryFile(), nullptr);

  // The events of all four actions are compared in the order of the calls. The failure text stops
  // before the reason, so the code is what identifies it.
  const std::vector<std::pair<int, std::string>> expected = {
      {ERR_NX_RECOVERY_NOT_ENABLED, "Disable recovery failed because"},
      {0, "force no recovery"},
      {0, "enable recovery"},
      {0, "disable recovery"},
  };
  ASSERT_EQ(admin_->events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(admin_->events[i].code, expected[i].first) << i;
    EXPECT_EQ(admin_->events[i].text, expected[i].second) << i;
  }
}

// The database is not given a transaction manager. Even the null parameters that count as nothing
// to change when a manager exists now fail, and the report shows zeros and false because no
// current settings can be read.
TEST(AdminRecoveryWithoutManager, EveryOperationFailsAndActionsReportIt) {
  nxtest::FakeDb db("/nonexistent/db", "nodb");
  RecoveryAdmin admin(&db);
  db.SetAdmin(&admin);
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and the table can
    // hold them; the administration is passed in as an argument.
    int (*run)(RecoveryAdmin&);
    const char* text;  // null: no report
  } cases[] = {
      {"state", [](RecoveryAdmin& a) { return a.RecoveryState(nullptr); }, nullptr},
      {"configure", [](RecoveryAdmin& a) { return a.ConfigureRecovery(nullptr); },
       "Configure recovery failed. Parameters: init 0 max 0 path  txn threshold 0 memory "
       "threshold 0 user txn false."},
      {"enable", [](RecoveryAdmin& a) { return a.EnableRecovery(); },
       "Enable recovery failed because"},
      {"disable", [](RecoveryAdmin& a) { return a.DisableRecovery(); },
       "Disable recovery failed because"},
      {"force", [](RecoveryAdmin& a) { return a.ForceNoRecovery(); },
       "Force no recovery failed because"},
  };
  for (const Case& c : cases) {
    admin.events.clear();
    EXPECT_EQ(c.run(admin), ERR_NX_INTERNAL_ERROR) << c.what;
    // Reading the state fails with the same code as the actions but reports nothing, because only
    // actions leave events.
    if (c.text == nullptr) {
      EXPECT_TRUE(admin.events.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(admin.events.size(), 1u) << c.what;
    EXPECT_EQ(admin.events[0].text, c.text) << c.what;
    EXPECT_EQ(admin.events[0].code, ERR_NX_INTERNAL_ERROR) << c.what;
  }
  // The recording administration is declared after the database and is destroyed before it, so the
  // database is pointed back at its own one first.
  db.SetAdmin(&db.admin);
}

}  // namespace
