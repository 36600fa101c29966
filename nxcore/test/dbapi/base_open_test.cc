// Opening, creating and closing through the database handle, over an
// administration object that records what the handle asks of it: states,
// names and keys, the storage transaction manager's recovery mode, the
// root's name lock, the login, the steps after the open, and the
// maintenance calls' checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxint64.h"
#include "inc/nxlock.h"
#include "inc/nxlogin.h"
#include "inc/nxparamset.h"
#include "inc/nxposition.h"
#include "inc/nxset.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxscheduler.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/storage/test_bucket.h"
#include "storage/file_transaction.h"

namespace {

// What the handles of a test asked of their administrations, and what
// those answer. Outlives every handle of the test.
struct World {
  // openResult and closeResult are what FakeAdmin's Open and Close answer; both succeed unless a
  // test changes them.
  int openResult = 0;
  int closeResult = 0;
  std::vector<int> loginResults;  // answered in turn, then 0
  std::vector<std::string> logins;
  // One entry for each open of an administration, so the length counts the opens as well.
  std::vector<u16> openOptions;
  int closes = 0;
  // deleted and made count the destructors and constructors of FakeAdmin. They show whether a
  // refused call got as far as making an administration, and whether a failed open got rid of it.
  int deleted = 0;
  int made = 0;
  // The buffer count the handle asked for: 2 when no setting gives one, 7 in the test that
  // configures it.
  u16 cacheCount = 0;
  // Copied into an administration when it is made. A change made later reaches the next one, not
  // the one in use; the same goes for dbVersion.
  u16 properties = 0;
  int individuals = 0;  // UserExtentHasIndividuals
  int classExtent = 0;  // the first step on the extent of class 0
  int extentSteps = 0;
  u16 dictionary = 0;   // IsDictionary
  int stamps = 0;
  // The answer of TestBase::OpenDescs, used as long as realDescs is false.
  int descsResult = 0;
  // The create argument of each OpenDescs call: 0 for an open, 1 for a create.
  std::vector<u16> descs;
  int schedulerStarts = 0;
  int schedulerStops = 0;
  // Lives here and not in the administration, so what one administration stored can be loaded by
  // the next, as from a real database.
  std::vector<u8> directory;  // internal record 1
  u32 dbVersion = 0x914;
  u16 replicationEnabled = 0;
  bool realDescs = false;  // the handle's own OpenDescs
};

class CountingScheduler : public NxScheduler {
 public:
  explicit CountingScheduler(World& world) : world_(world) {}
  // The comma operator counts first and then yields 0, so the count does not become the method's
  // answer.
  int Start() override { return ++world_.schedulerStarts, 0; }
  int Stop() override { return ++world_.schedulerStops, 0; }

 private:
  World& world_;
};

class FakeAdmin : public NxAdmin {
 public:
  // Reads the world once, at construction, so a test has to set properties and version before the
  // open that makes this object.
  FakeAdmin(NxBase* base, World& world) : NxAdmin(base, 0), world_(world), scheduler_(world) {
    SetDBProperties(world.properties);
    SetDBVersion(world.dbVersion, 0);
    ++world_.made;
  }
  ~FakeAdmin() override { ++world_.deleted; }
  // The options are recorded even when the scripted answer is a failure.
  int Open(NxClassDict*, u16 options, NxBaseLocation) override {
    world_.openOptions.push_back(options);
    return world_.openResult;
  }
  int Close() override { return ++world_.closes, world_.closeResult; }
  // Takes one scripted answer from the front for each call and accepts every login once they are
  // used up. With the single answer ERR_NX_WRONG_PASSWORD the first login fails and the second
  // succeeds.
  int LogIn(NxString& user, NxString&, NxClient*) override {
    world_.logins.push_back(user.StrGet());
    if (world_.loginResults.empty()) return 0;
    const int rc = world_.loginResults.front();
    world_.loginResults.erase(world_.loginResults.begin());
    return rc;
  }
  // The method is const but gives out a pointer through which the scheduler can be changed, which
  // is why scheduler_ is mutable. The scheduler is a member and disappears with its
  // administration.
  NxScheduler* GetScheduler() const override { return &scheduler_; }
  // Replaces the stored record as a whole, so nothing of a longer earlier one remains.
  int StoreBaseDirectory(MemFile* record, u16) override {
    world_.directory.assign(record->GetPtr(0), record->GetPtr(0) + record->SizeGet());
    return 0;
  }
  int LoadBaseDirectory(MemFile* record, u16) override {
    // Before anything has been stored the record is left as it came in, and the load still
    // succeeds.
    if (!world_.directory.empty()) {
      (void)record->Put(world_.directory.data(), 0, static_cast<int>(world_.directory.size()));
    }
    return 0;
  }
  int LockBaseDirectory(u16) override { return 0; }
  int SetFileSizeLimit(int, int) override { return 0; }
  u16 IsReplicationEnabled() override { return world_.replicationEnabled; }
  // Fixed values, so that a test can recognise them when they come back through the handle.
  int GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last) override {
    first.L = 1;
    last.L = 2;
    return 0;
  }

 private:
  World& world_;
  mutable CountingScheduler scheduler_;
};

// A handle whose administration, user extent, modification stamp and
// bucket opening are the world's.
class TestBase : public NxBase {
 public:
  explicit TestBase(World& world) : world_(world) {}
  // The close has to happen in this destructor. Once that of NxBase runs, virtual calls no longer
  // reach the overrides of this class, and the world would miss what the close does.
  ~TestBase() override {
    if (GetState() == NxOPENED) (void)Close();
  }
  using NxBase::Open;
  // Records the call first and then answers from the world, or hands on to the real method for the
  // tests that are about the buckets themselves.
  int OpenDescs(NxFactoryTab* tab, u16 create) override {
    world_.descs.push_back(create);
    return world_.realDescs ? NxBase::OpenDescs(tab, create) : world_.descsResult;
  }
  NxTransactionResource* Resource() { return CurrentTransactionResource(); }
  unsigned short IsDictionary() const override { return world_.dictionary; }

 protected:
  // The point where the fake comes in: the handle gets its administration from here. The handle
  // also disposes of it, as the deleted count shows after a close or a failed open.
  NxAdmin* MakeLocalAdmin(u16 count) override {
    world_.cacheCount = count;
    return new FakeAdmin(this, world_);
  }
  // Answers 1 when there are users; 0 and ERR_NX_RANGE both stand for none. The other codes used
  // in the tests are errors in reading the extent.
  int UserExtentHasIndividuals() override { return world_.individuals; }
  int TouchModificationStamp() override { return ++world_.stamps, 0; }

 private:
  World& world_;
};

// The login callback: answers in turn, remembering the last results it
// was told.
class ScriptedLogin : public NxLogin {
 public:
  explicit ScriptedLogin(std::vector<int> answers) : answers_(std::move(answers)) {}
  // Notes the result of the previous login, which is 0 the first time, and gives a new name for
  // each call: "user1", then "user2". With no answers left it returns 2, which the handle takes as
  // giving up, so a loop that asks too often comes to an end.
  int Callback(std::string& user, std::string& password, int error, const NxBaseDesc*) override {
    lastErrors.push_back(error);
    user = "user" + std::to_string(lastErrors.size());
    password = "secret";
    if (answers_.empty()) return 2;
    const int answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  std::vector<int> lastErrors;

 private:
  std::vector<int> answers_;
};

// Null when the base has no storage transaction manager, as after a close, so callers assert on
// the result before using it.
FileTransactionManager* Files(const NxBase& base) {
  TransactionManager* manager = base.InternalTransaction();
  return manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
}

class BaseOpenTest : public ::testing::Test {
 protected:
  // dir_ is declared before kernel_ and so exists when the configuration text is put together from
  // its path; the two must keep this order. The extra text follows the directory line and may
  // therefore begin sections of its own.
  explicit BaseOpenTest(const std::string& config = "")
      : kernel_(nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + config)) {}
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(base_.Connect("LOCAL"), 0);
  }
  // The callback is registered with the root, beyond the reach of the base, and a test may have
  // left early through a failed assertion with its callback still registered.
  void TearDown() override { (void)pNIXO->RegisterLoginCallback(nullptr); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  bool Listed(NxBase* base) const { return pNIXO->openBases.Find(base) != nullptr; }

  nxtest::TempDir dir_;
  nxtest::StartedKernel kernel_;
  // Declared before base_, which refers to it and may still close in its destructor, so the world
  // has to be destroyed later.
  World world_;
  TestBase base_{world_};
};

// Checks the visible effects of one open and then that the close takes them back: the entry in the
// root's list, the administration, the object manager, the transaction manager and the running
// scheduler.
TEST_F(BaseOpenTest, AnOpenBaseIsListedUntilItsClose) {
  ASSERT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), 0);
  EXPECT_EQ(base_.GetState(), NxOPENED);
  EXPECT_TRUE(Listed(&base_));
  EXPECT_STREQ(base_.GetLogicalName().StrGet(), "db");
  EXPECT_STREQ(base_.GetDbName().StrGet(), Path("db").c_str());
  // Comparing the whole vector checks the value and also that there was just one call.
  EXPECT_EQ(world_.openOptions, std::vector<u16>{0});
  EXPECT_EQ(world_.descs, std::vector<u16>{0});
  EXPECT_EQ(world_.cacheCount, 2);
  EXPECT_NE(base_.GetNxMgr(), nullptr);
  EXPECT_NE(base_.GetDefaultTransaction(), nullptr);
  ASSERT_NE(Files(base_), nullptr);
  // An ordinary open keeps the manager's default: replay when needed.
  EXPECT_EQ(Files(base_)->RecoveryMode(), 0u);
  EXPECT_EQ(world_.schedulerStarts, 1);

  EXPECT_EQ(base_.Close(), 0);
  // Back to connected and no further, so the same handle can open again without another connect.
  EXPECT_EQ(base_.GetState(), NxCONNECTED);
  EXPECT_FALSE(Listed(&base_));
  EXPECT_EQ(base_.GetAdmin(), nullptr);
  EXPECT_EQ(base_.GetNxMgr(), nullptr);
  EXPECT_EQ(base_.InternalTransaction(), nullptr);
  EXPECT_EQ(world_.closes, 1);
  EXPECT_EQ(world_.deleted, 1);
  EXPECT_EQ(world_.schedulerStops, 1);
}

// A refusal must have no effect: made stays 0 for the handle that was not connected, and stays 1
// when a second open and a create are refused on the open one.
TEST_F(BaseOpenTest, StatesRefuseAndChangeNothing) {
  World other;
  TestBase fresh(other);
  EXPECT_EQ(fresh.Open("db", NxOPEN_RW, nullptr, 1), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(fresh.Create("db", NxOPEN_RW, 0, nullptr), ERR_NX_NOT_CONNECTED);
  EXPECT_EQ(other.made, 0);

  EXPECT_EQ(base_.Close(), ERR_NX_NOT_OPENED);
  EXPECT_EQ(base_.GetState(), NxCONNECTED);
  EXPECT_EQ(world_.schedulerStops, 0);

  ASSERT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), 0);
  EXPECT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), ERR_NX_IS_OPENED);
  EXPECT_EQ(base_.Create("db2", NxOPEN_RW, 0, nullptr), ERR_NX_IS_OPENED);
  EXPECT_EQ(world_.made, 1);
  EXPECT_EQ(base_.GetState(), NxOPENED);
}

// Fails the open at two depths, first in the administration and then, after that has opened, in
// the buckets. What remains must be the same both times: connected, unlisted, no administration,
// no scheduler started.
TEST_F(BaseOpenTest, AFailedOpenLeavesTheBaseConnectedAndUnlisted) {
  struct Case {
    const char* what;
    int adminOpen;
    int descs;
  } cases[] = {
      {"administration", ERR_NX_NO_DATABASE, 0},
      {"buckets", 0, ERR_NX_BUCKET_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Sets all counts back to zero by assignment, because base_ holds a reference to this very
    // object.
    world_ = World();
    world_.openResult = c.adminOpen;
    world_.descsResult = c.descs;
    // One of the two codes is 0 in each case, so their sum is the one expected.
    EXPECT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), c.adminOpen + c.descs) << c.what;
    EXPECT_EQ(base_.GetState(), NxCONNECTED) << c.what;
    EXPECT_FALSE(Listed(&base_)) << c.what;
    EXPECT_EQ(base_.GetAdmin(), nullptr) << c.what;
    EXPECT_EQ(base_.InternalTransaction(), nullptr) << c.what;
    EXPECT_EQ(world_.deleted, 1) << c.what;
    EXPECT_EQ(world_.schedulerStarts, 0) << c.what;
  }
  // The administration that failed its own open closed itself; one that
  // opened is closed again.
  EXPECT_EQ(world_.closes, 1);
}

class RecoveryFileTest : public BaseOpenTest {
 protected:
  // The setting stands in the section of "db" only, so the open of "other" shows that the refusal
  // depends on the name.
  RecoveryFileTest() : BaseOpenTest("[databases\\db]\nrecoveryFile=1\n") {}
};

TEST_F(RecoveryFileTest, AnOldRecoveryFileSettingRefusesTheOpen) {
  EXPECT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), ERR_NX_RECOVERY_NOT_ENABLED);
  EXPECT_EQ(base_.GetState(), NxCONNECTED);
  EXPECT_EQ(base_.InternalTransaction(), nullptr);
  // The refusal comes before an administration is made, so nothing has to be undone.
  EXPECT_EQ(world_.made, 0);
  EXPECT_EQ(base_.Open("other", NxOPEN_RW, nullptr, 1), 0);
}

// A relative name from a section gets the database directory in front: "logical" gives "physical"
// and then "/dbs/physical". The absolute "/x/y" is left alone, and a name without a section, such
// as "plain", goes straight to the directory step.
TEST(BaseNameMapping, NamesMapThroughTheirSectionsAndTheDatabaseDirectory) {
  nxtest::TempDir dir;
  nxtest::StartedKernel kernel(nxtest::ModuleConfig(
      "databaseDirectory=/dbs\n[databases\\logical]\nname=physical\n[databases\\abs]\nname=/x/y\n"
      "[schemata\\dict]\nname=schema\n[databases\\dict]\nname=asDatabase\n"
      "[databases\\c]\nname=mappedForClient\nenableClientMapping=1\n"));
  ASSERT_EQ(kernel.result(), 1);
  struct Case {
    const char* name;
    // For a client the directory is not put in front. The name goes out unmapped when the type is
    // "NIXO", unless its section sets enableClientMapping; with the type "GWY" the section's name
    // is used without that key.
    NxCommMode mode;
    // With 16 a relative name stays without the directory. With 2 the section is looked up under
    // "schemata" and not under "databases": "dict" gives "/dbs/schema" with 2 and
    // "/dbs/asDatabase" with 0.
    int flags;
    const char* type;
    const char* mapped;
  } cases[] = {
      {"logical", NxCM_LOCAL, 0, "NIXO", "/dbs/physical"},
      {"abs", NxCM_LOCAL, 0, "NIXO", "/x/y"},
      {"plain", NxCM_LOCAL, 0, "NIXO", "/dbs/plain"},
      {"plain", NxCM_LOCAL, 16, "NIXO", "plain"},
      {"/rooted", NxCM_LOCAL, 0, "NIXO", "/rooted"},
      {"dict", NxCM_LOCAL, 2, "NIXO", "/dbs/schema"},
      {"dict", NxCM_LOCAL, 0, "NIXO", "/dbs/asDatabase"},
      {"logical", NxCM_CLIENT, 0, "NIXO", "logical"},  // the server maps
      {"logical", NxCM_CLIENT, 0, "GWY", "physical"},
      {"c", NxCM_CLIENT, 0, "NIXO", "mappedForClient"},
  };
  for (const Case& c : cases) {
    NxString mapped, result;
    EXPECT_EQ(_NxBaseMapLogicalToPhysical(c.name, mapped, result, c.mode, c.flags, c.type), 0);
    EXPECT_STREQ(mapped.StrGet(), c.mapped) << c.name << " " << c.mode << " " << c.flags;
    EXPECT_STREQ(result.StrGet(), c.mapped) << c.name;
  }
}

class BaseKeysTest : public BaseOpenTest {
 protected:
  // Each section carries one key, so an effect can be traced to it. "plain", used below, has no
  // section and shows the behaviour without keys.
  BaseKeysTest()
      : BaseOpenTest("[databases\\ro]\nreadOnly=1\n[databases\\rw]\nreadOnly=0\n"
                     "[databases\\db?x]\nbufferCacheCount=7\n[databases\\named]\nname=files\n") {}
};

TEST_F(BaseKeysTest, TheDatabaseSectionDecidesModeNameAndSettings) {
  struct Case {
    const char* name;
    u16 mode;
    // The mode after the readOnly key was applied. With 1 a writing mode becomes its reading
    // counterpart, with 0 the reverse, and shared stays shared. The exclusive mode is not changed
    // by 1, and without the key the asked mode stands, apart from the implicit-dictionary bit,
    // which is taken out.
    u16 opened;
  } cases[] = {
      {"ro", NxOPEN_RW, NxOPEN_READ},
      {"ro", NxOPEN_SHARED_RW, NxOPEN_SHARED_READ},
      {"ro", NxOPEN_EXCLUSIVE, NxOPEN_EXCLUSIVE},
      {"rw", NxOPEN_SHARED_READ, NxOPEN_SHARED_RW},
      {"rw", NxOPEN_READ, NxOPEN_RW},
      {"plain", NxOPEN_SHARED_READ, NxOPEN_SHARED_READ},
      {"plain", NxOPEN_RW | NxOPEN_IMPLICIT_DICTIONARY, NxOPEN_RW},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(base_.Open(c.name, c.mode, nullptr, 1), 0) << c.name << c.mode;
    EXPECT_EQ(base_.GetOpenMode(), c.opened) << c.name << " " << c.mode;
    ASSERT_EQ(base_.Close(), 0);
  }

  // "db?x": the files of "db", the name and section of "db?x".
  ASSERT_EQ(base_.Open("db?x", NxOPEN_RW, nullptr, 1), 0);
  EXPECT_STREQ(base_.GetLogicalName().StrGet(), "db?x");
  EXPECT_STREQ(base_.GetDbName().StrGet(), Path("db").c_str());
  // 7 and not the usual 2, so the setting was found under the full name although the files are
  // those of "db".
  EXPECT_EQ(world_.cacheCount, 7);
  ASSERT_EQ(base_.Close(), 0);

  ASSERT_EQ(base_.Open("named", NxOPEN_RW, nullptr, 1), 0);
  EXPECT_STREQ(base_.GetDbName().StrGet(), Path("files").c_str());
  ASSERT_EQ(base_.Close(), 0);
  // The implicit-dictionary bit keeps a relative name out of the
  // directory; the database name is then taken from the working directory.
  ASSERT_EQ(base_.Open("plain", NxOPEN_RW | NxOPEN_IMPLICIT_DICTIONARY, nullptr, 1), 0);
  // The result depends on where the test is run, so only two things are checked: it is not the
  // path in the database directory, and it is absolute.
  EXPECT_NE(std::string(base_.GetDbName().StrGet()), Path("plain"));
  EXPECT_EQ(std::string(base_.GetDbName().StrGet()).substr(0, 1), "/");
}

// The values add up. NxRM_ADM alone gives 16, and with NxRM_REORG it gives 48. Ignoring the root
// block adds 256 to that, making 304, but changes nothing for NxRM_ADM alone. NxRM_REINDEX on top
// of the 48 adds 128, making 176. Without NxRM_ADM a reorganisation gives 0.
TEST(BaseRecoveryMode, TheRunningModeChoosesTheManagersMode) {
  struct Case {
    u16 running;
    u16 ignoreRootBlock;
    u32 mode;
  } cases[] = {
      {0, 0, 0},
      {NxRM_ADM, 0, 16},
      {NxRM_ADM, 1, 16},
      {NxRM_ADM | NxRM_REORG, 0, 48},
      {NxRM_ADM | NxRM_REORG, 1, 304},
      {NxRM_ADM | NxRM_REORG | NxRM_REINDEX, 0, 176},
      {NxRM_ADM | NxRM_REORG | NxRM_CONVERT_TO_60, 0, 16},
      {kRunningModeConvertAll, 0, 48},
      {NxRM_FORCE_NO_RECOVERY, 0, 64},
      {NxRM_REORG, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NxBaseRecoveryMode(c.running, c.ignoreRootBlock), c.mode) << c.running;
  }
}

TEST_F(BaseOpenTest, AnAdministrativeOpenSetsTheRecoveryModeAndTouchesNothing) {
  // Must come before the open, where the running mode is read to choose the manager's mode.
  base_.SetRunningMode(NxRM_ADM | NxRM_REORG);
  NxParameterSet params;
  ASSERT_EQ(params.Append("ignoreCorruptedRootBlock", "1", 0), 0);
  ASSERT_EQ(base_._Open("db", NxOPEN_RW, nullptr, 1, nullptr, &params), 0);
  ASSERT_NE(Files(base_), nullptr);
  // The value expected for this running mode with the root block ignored, as in the table above.
  // The mask limits the comparison to the lower 16 bits.
  EXPECT_EQ(Files(base_)->RecoveryMode() & 0xFFFFu, 304u);
  EXPECT_EQ(world_.stamps, 0);
  // A reorganisation touches the stamp at its close.
  EXPECT_EQ(base_.Close(), 0);
  EXPECT_EQ(world_.stamps, 1);
}

// The stamp rises for an ordinary open in a writing mode. Reading opens leave it, and so do
// writing ones whose running mode is administrative or forces recovery off.
TEST_F(BaseOpenTest, OnlyAWritingOpenRaisesTheModificationStamp) {
  struct Case {
    u16 mode;
    u16 running;
    int stamps;
  } cases[] = {
      {NxOPEN_RW, 0, 1},
      {NxOPEN_READ, 0, 0},
      {NxOPEN_SHARED_READ, 0, 0},
      {NxOPEN_RW, NxRM_ADM, 0},
      {NxOPEN_RW, NxRM_FORCE_NO_RECOVERY, 0},
  };
  for (const Case& c : cases) {
    world_ = World();
    // Clears every bit the previous case left, since the running mode stays on the handle across a
    // close.
    base_.ResetRunningMode(0xFFFF);
    base_.SetRunningMode(c.running);
    ASSERT_EQ(base_.Open("db", c.mode, nullptr, 1), 0) << c.mode << " " << c.running;
    // Checked before the close, because a close can raise the stamp as well, as it does after a
    // reorganisation.
    EXPECT_EQ(world_.stamps, c.stamps) << c.mode << " " << c.running;
    ASSERT_EQ(base_.Close(), 0);
  }
}

// A create differs from an open in several ways seen here: the create option for the
// administration, the create argument for the buckets, no default transaction and no login.
TEST_F(BaseOpenTest, ACreatedBaseLoadsItsDirectoryWithoutDefaultTransaction) {
  ASSERT_EQ(base_.Create("db", NxOPEN_RW, 0, nullptr), 0);
  EXPECT_EQ(world_.openOptions, std::vector<u16>{NxOM_CREATE});
  EXPECT_EQ(world_.descs, std::vector<u16>{1});
  EXPECT_EQ(base_.GetDefaultTransaction(), nullptr);
  EXPECT_EQ(world_.logins.size(), 0u);
  short id = 0;
  // The second handle gets a world of its own, so its calls do not mix with the records of base_.
  World otherWorld;
  TestBase other(otherWorld);
  ASSERT_EQ(other.Connect("LOCAL"), 0);
  ASSERT_EQ(other.Open("other", NxOPEN_RW, nullptr, 1), 0);
  // Asks the created base for its id of the other, open base. The first one entered gets 1, and
  // the entry is written at once, as the filled directory in the world shows.
  EXPECT_EQ(base_.GetDatabaseId(&other, id, 1), 0);
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(world_.directory.empty());
}

// A create locks the name in the root. The lock must go on both failing paths and at the close, or
// the name could not be used again in this process.
TEST_F(BaseOpenTest, TheNameLockOfACreateEndsWithItsBase) {
  World secondWorld;
  TestBase second(secondWorld);
  ASSERT_EQ(second.Connect("LOCAL"), 0);

  // Failing creates release the name: the administration's open failing,
  // and the root's list refusing the base (listed already).
  world_.openResult = ERR_NX_DISK_FULL;
  EXPECT_EQ(base_.Create("db", NxOPEN_RW, 0, nullptr), ERR_NX_DISK_FULL);
  world_.openResult = 0;
  NxBaseListItem* item = nullptr;
  // Enters base_ in the root's list by hand, so that the create gets through the administration's
  // open and fails only at the later listing step.
  ASSERT_EQ(pNIXO->AddBase(&base_, item), 0);
  EXPECT_EQ(base_.Create("db", NxOPEN_RW, 0, nullptr), ERR_NX_DUPLICATE_ENTRY);
  EXPECT_EQ(base_.GetState(), NxCONNECTED);
  EXPECT_EQ(world_.closes, 1);  // the administration that opened is closed again
  // The entry made by hand has to go, or the next create would be refused for the same reason.
  ASSERT_EQ(pNIXO->openBases.Delete(&base_), 0);
  EXPECT_EQ(pNIXO->IsBaseLocked(&base_), 0);
  // Succeeds only because both failed creates gave the name back.
  ASSERT_EQ(base_.Create("db", NxOPEN_RW, 0, nullptr), 0);

  // While the created base is open its name stays locked for others.
  EXPECT_EQ(second.Open("db", NxOPEN_RW, nullptr, 1), ERR_NX_DATABASE_INCONSISTENT);
  EXPECT_EQ(second.GetState(), NxCONNECTED);

  // Closed, it opens again, here and elsewhere.
  ASSERT_EQ(base_.Close(), 0);
  EXPECT_EQ(pNIXO->IsBaseLocked(&base_), 0);
  ASSERT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), 0);
  ASSERT_EQ(base_.Close(), 0);
  // second was refused while the name was locked but stayed connected, so it can open now without
  // a new connect.
  EXPECT_EQ(second.Open("db", NxOPEN_RW, nullptr, 1), 0);
}

TEST_F(BaseOpenTest, TheLoginAsksUntilTheAdministrationAcceptsOrTheUserGivesUp) {
  struct Case {
    const char* what;
    // What UserExtentHasIndividuals answers. With 0 or ERR_NX_RANGE nobody is asked to log in,
    // with 1 the callback runs, and another error ends the open with that code.
    int individuals;
    u16 properties;
    // What the callback returns: 1 sends the name to the administration, 6 asks again without
    // trying a login, 2 gives up.
    std::vector<int> answers;
    // A wrong password brings the callback back for another try, while ERR_NX_LOGIN_FAILED ends
    // the open at once.
    std::vector<int> loginResults;
    int rc;
    // The error handed to the callback each time. For the answers 1, 6, 1 and one wrong password:
    // the first call gets 0, the login fails, the second call gets the error and returns 6, the
    // third gets the same error again, and the second login is accepted.
    std::vector<int> lastErrors;
    size_t logins;
    NxBaseState state;
  } cases[] = {
      {"no users", 0, 0, {1}, {}, 0, {}, 0, NxOPENED},
      {"empty extent", ERR_NX_RANGE, 0, {1}, {}, 0, {}, 0, NxOPENED},
      {"first try", 1, 0, {1}, {}, 0, {0}, 1, NxOPENED},
      {"ask again first", 1, 0, {6, 1}, {}, 0, {0, 0}, 1, NxOPENED},
      {"wrong password", 1, 0, {1, 1}, {ERR_NX_WRONG_PASSWORD}, 0,
       {0, ERR_NX_WRONG_PASSWORD}, 2, NxOPENED},
      {"ask again keeps the error", 1, 0, {1, 6, 1}, {ERR_NX_WRONG_PASSWORD}, 0,
       {0, ERR_NX_WRONG_PASSWORD, ERR_NX_WRONG_PASSWORD}, 2, NxOPENED},
      {"cancelled", 1, 0, {2}, {}, ERR_NX_LOGIN_FAILED, {0}, 0, NxCONNECTED},
      {"refused", 1, 0, {1}, {ERR_NX_LOGIN_FAILED}, ERR_NX_LOGIN_FAILED, {0}, 1, NxCONNECTED},
      {"suppressed once", 1, NxADM_DBPROPS_SUPPRESS_LOGIN, {}, {}, 0, {}, 0, NxOPENED},
      {"extent unreadable", ERR_NX_NO_INDEX, 0, {}, {}, ERR_NX_NO_INDEX, {}, 0, NxCONNECTED},
  };
  for (const Case& c : cases) {
    world_ = World();
    world_.individuals = c.individuals;
    world_.properties = c.properties;
    world_.loginResults = c.loginResults;
    ScriptedLogin login(c.answers);
    (void)pNIXO->RegisterLoginCallback(&login);
    EXPECT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), c.rc) << c.what;
    EXPECT_EQ(login.lastErrors, c.lastErrors) << c.what;
    EXPECT_EQ(world_.logins.size(), c.logins) << c.what;
    EXPECT_EQ(base_.GetState(), c.state) << c.what;
    if (base_.GetState() == NxOPENED) {
      // The suppression serves for one open: the property is cleared once it has been used.
      const u16 properties = base_.GetAdmin()->GetDBProperties();
      EXPECT_EQ(properties & NxADM_DBPROPS_SUPPRESS_LOGIN, 0) << c.what;
      // Authorisation is on when there are users and the login was not suppressed. In the table
      // these are the cases where the extent answers 1 and no property was set.
      EXPECT_EQ((properties & NxADM_DBAUTHORISATION_ENABLED) != 0,
                c.individuals == 1 && c.properties == 0)
          << c.what;
      // The callback is a local of this round, so the base is closed and the callback taken off
      // before the round ends.
      EXPECT_EQ(base_.Close(), 0);
    }
    (void)pNIXO->RegisterLoginCallback(nullptr);
  }
}

// AuthorizationEnabled answers 1 or 0, or an error code. Reorganising, reindexing and repairing
// turn it off although the database has users.
TEST_F(BaseOpenTest, TheAuthorizationDecisionFollowsTheRunningMode) {
  EXPECT_EQ(base_.AuthorizationEnabled(), ERR_NX_NOT_OPENED);
  world_.individuals = 1;
  ScriptedLogin login({1});
  (void)pNIXO->RegisterLoginCallback(&login);
  ASSERT_EQ(base_.Open("db", NxOPEN_READ, nullptr, 1), 0);
  EXPECT_EQ(base_.AuthorizationEnabled(), 1);
  for (u16 running : {NxRM_REORG, NxRM_REINDEX, NxRM_REPAIR}) {
    base_.SetRunningMode(running);
    EXPECT_EQ(base_.AuthorizationEnabled(), 0) << running;
    // Takes the bit away again, so that each mode is tried by itself.
    base_.ResetRunningMode(running);
  }
  // The base stays open, yet the answer changes with the extent: the decision is made anew at the
  // call and not remembered from the open.
  world_.individuals = ERR_NX_RANGE;
  EXPECT_EQ(base_.AuthorizationEnabled(), 0);
}

// The extent of all objects: its cursor's first step answers what the
// world says.
class ClassZeroExtent : public nxtest::TestBucket {
 public:
  explicit ClassZeroExtent(World& world) : world_(world) {}
  // Each call makes a new cursor, which is given back through DeletePositionSpec and deleted
  // there.
  NxPositionSpec* CreatePositionSpec(NxTransactionResource*, int* error, short) override {
    if (error != nullptr) *error = 0;
    return new StepCursor();
  }
  int DeletePositionSpec(NxPositionSpec* spec) override {
    delete spec;
    return 0;
  }
  // Counts the step and checks that it is a first one, with a cursor. There are no objects behind
  // it; the answer is whatever the test put into classExtent.
  int SeekRd(NxBucketCru* cursor, int, NxSeekMode mode, NxRef&, u32*, void*, u16,
             NxSortOp) override {
    ++world_.extentSteps;
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(mode, NxSTART);
    return world_.classExtent;
  }

 private:
  class StepCursor : public NxBucketCru {
   public:
    StepCursor() : NxBucketCru(nullptr) {}
    int IsFilter() const override { return 0; }
  };
  World& world_;
};

// When the users' extent has no index, a dictionary tries its extent of all objects before giving
// up. If that can be read, even if empty, the answer is 0, meaning no authorisation; if not, the
// first error stands.
TEST_F(BaseOpenTest, ADictionaryWithoutUserIndexAsksItsExtentOfAllObjects) {
  ASSERT_EQ(base_.Open("db", NxOPEN_READ, nullptr, 1), 0);
  ASSERT_NE(base_.GetNxMgr(), nullptr);
  // Has to follow the open, which is what gives the handle its object manager.
  ASSERT_EQ(base_.GetNxMgr()->RegisterBucket(NxClassId(0, 0), new ClassZeroExtent(world_)), 0);
  world_.individuals = ERR_NX_NO_INDEX;
  struct Case {
    u16 dictionary;
    int classExtent;
    int answer;
  } cases[] = {
      {0, 0, ERR_NX_NO_INDEX},                    // a database passes the error on
      {1, 0, 0},                                  // positioned: no users
      {1, ERR_NX_RANGE, 0},                       // empty, but readable
      {1, ERR_NX_BUCKET_NOT_FOUND, ERR_NX_NO_INDEX},  // not readable either
  };
  for (const Case& c : cases) {
    world_.dictionary = c.dictionary;
    world_.classExtent = c.classExtent;
    // The count runs on over the cases, so the difference is compared. It must be 1 for a
    // dictionary and 0 for a database, which is the value of the dictionary field itself.
    const int steps = world_.extentSteps;
    EXPECT_EQ(base_.AuthorizationEnabled(), c.answer) << c.dictionary << " " << c.classExtent;
    EXPECT_EQ(world_.extentSteps - steps, c.dictionary) << "only a dictionary asks its extent";
  }
  world_.dictionary = 0;
  world_.individuals = ERR_NX_MEMORY;
  EXPECT_EQ(base_.AuthorizationEnabled(), ERR_NX_MEMORY) << "other errors pass";
}

// Calls the same methods on a handle that is connected only, then open for reading, then open for
// writing, so that each refusal can be tied to the state or mode behind it.
TEST_F(BaseOpenTest, MaintenanceCallsCheckTheHandleFirst) {
  EXPECT_EQ(base_.SetFileSizeLimit(1, 1), ERR_NX_NOT_OPENED);
  EXPECT_EQ(base_.Execute(nullptr), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(base_.CheckIndexAvailability("Person", "ByName"), ERR_NX_NOT_OPENED);
  NxString location = "kept";
  EXPECT_EQ(base_.GetIncrementalBackupLocation(location), ERR_NX_NOT_OPENED);
  NxObjId first, last;
  // This call opens the named database itself and closes it again. It therefore needs a handle
  // that is not open, and is refused further down when it is.
  EXPECT_EQ(base_.GetCurrentObjectIdSettings("db", first, last), 0);
  EXPECT_EQ(first.L, 1u);
  EXPECT_EQ(base_.GetState(), NxCONNECTED);  // opened for the call only
  // One below the version that was accepted just before. The next administration takes it over
  // when it is made, and the database is closed again after this refusal too.
  world_.dbVersion = 0x913;
  EXPECT_EQ(base_.GetCurrentObjectIdSettings("db", first, last), ERR_NX_DATABASE_VERSION);
  EXPECT_EQ(base_.GetState(), NxCONNECTED);
  world_.dbVersion = 0x914;

  ASSERT_EQ(base_.Open("db", NxOPEN_READ, nullptr, 1), 0);
  // The reading mode is the reason: the same call with the same values succeeds below after an
  // open for writing.
  EXPECT_EQ(base_.SetFileSizeLimit(1, 1), ERR_NX_NO_ACCESS);
  EXPECT_EQ(base_.CheckIndexAvailability("", "ByName"), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(base_.CheckIndexAvailability("Person", ""), ERR_NX_NO_INDEX);
  EXPECT_EQ(base_.GetCurrentObjectIdSettings("db", first, last), ERR_NX_IS_OPENED);
  // Filled again so that the empty string afterwards shows that the call cleared it.
  location = "kept";
  EXPECT_EQ(base_.GetIncrementalBackupLocation(location), ERR_NX_NO_BACKUP_RUNNING);
  EXPECT_TRUE(location.IsEmpty());
  EXPECT_EQ(base_.IsIncrementalBackupRunning(), 0);
  ASSERT_EQ(base_.Close(), 0);

  ASSERT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), 0);
  EXPECT_EQ(base_.SetFileSizeLimit(1, 1), 0);
  // Set on the administration in use, because the world's properties are read only when one is
  // made.
  base_.GetAdmin()->SetDBProperties(NxADM_DBPROPS_ONE_FILE);
  EXPECT_EQ(base_.SetFileSizeLimit(1, 1), ERR_NX_NOT_IMPL);
  EXPECT_EQ(base_.GetNumClients(), 1);
  NxString host;
  EXPECT_EQ(base_.GetHostName(host), 0);
  EXPECT_FALSE(host.IsEmpty());
}

// A handle takes one encryption and one recoding description. The recoding one is accepted
// although the encryption one is set already, so the two are kept apart.
TEST_F(BaseOpenTest, EncryptionDescriptionsAreSetOnceAndNeverForADictionary) {
  const char key[] = "key";
  EXPECT_EQ(base_.AddEncryptionDesc("m", "t", key, 3, nullptr), 0);
  EXPECT_EQ(base_.AddEncryptionDesc("m", "t", key, 3, nullptr),
            ERR_NX_ENCRYPTION_DESC_IS_ALREADY_SET);
  NxParameterSet twice;
  // The same name twice with different values. The set accepts this itself; the duplicate is
  // noticed only when the description is added.
  ASSERT_EQ(twice.Append("a", "1", 1), 0);
  ASSERT_EQ(twice.Append("a", "2", 1), 0);
  EXPECT_EQ(base_.AddRecodingDesc("m", "t", key, 3, &twice),
            ERR_NX_ENCRYPTION_PARAMSET_HAS_DUPLICATE_ENTRY);
  // The refused attempt before it left nothing set, or this one would be turned down as a second
  // description.
  EXPECT_EQ(base_.AddRecodingDesc("m", "t", key, 3, nullptr), 0);
  base_.ClearEncryptionDesc();
  EXPECT_EQ(base_.GetBaseImpl()->encryptionDesc, nullptr);

  NxClassDict dict;
  // The dictionary is neither connected nor open, so the refusal depends on its being a dictionary
  // and on nothing else.
  EXPECT_EQ(dict.AddEncryptionDesc("m", "t", key, 3, nullptr), ERR_NX_ENCRYPTION_IS_DICTIONARY);
}

// A bucket that records which of its extents' opens the handle asks for.
class OpeningBucket : public nxtest::TestBucket {
 public:
  // Both buckets of a test write into the same vector, so the order of the calls across them can
  // be checked.
  OpeningBucket(std::vector<std::string>& calls, const char* name, int oldResult)
      : calls_(calls), name_(name), oldResult_(oldResult) {}
  // Only opening the old extent can be made to fail; creating a new one in OpenNew succeeds.
  int OpenOld() override {
    calls_.push_back(std::string("old ") + name_);
    return oldResult_;
  }
  int OpenNew() override {
    calls_.push_back(std::string("new ") + name_);
    return 0;
  }

 private:
  std::vector<std::string>& calls_;
  const char* name_;
  int oldResult_;
};

class OpenDescsTest : public BaseOpenTest {
 protected:
  // "noidx" switches off creating all indexes at once, which would need a dictionary that these
  // tests do not provide.
  OpenDescsTest() : BaseOpenTest("[databases\\noidx]\ncreateAllIndexes=0\n") {}
  // The handle's object manager, with the buckets of class 0 and of the
  // users registered.
  void Buckets(int oldResult) {
    // Replaces the manager of the case before and destroys it, so the handle must have been taken
    // off it by then; the end of the loop does this.
    manager_ = std::make_unique<NxMgr>(nullptr, 2, &base_);
    ASSERT_EQ(manager_->RegisterBucket(NxClassId(0, 0), new OpeningBucket(calls_, "0", oldResult)),
              0);
    ASSERT_EQ(manager_->RegisterBucket(NxClassId(79, 0), new OpeningBucket(calls_, "79", 0)), 0);
    base_.SetNxMgr(manager_.get());
    // From here on OpenDescs runs the handle's real method, which is what these tests look at.
    world_.realDescs = true;
  }
  // Closes while the manager still exists and then takes it off the handle. manager_ belongs to
  // this derived fixture and is destroyed before base_, which must not keep the pointer.
  void TearDown() override {
    if (base_.GetState() == NxOPENED) (void)base_.Close();
    base_.SetNxMgr(nullptr);
    BaseOpenTest::TearDown();
  }

  std::vector<std::string> calls_;
  std::unique_ptr<NxMgr> manager_;
};

TEST_F(OpenDescsTest, AnOpenOpensTheObjectsExtentAndACreateAlsoTheUsers) {
  struct Case {
    const char* what;
    const char* name;
    bool create;
    u16 running;
    int oldResult;
    int rc;
    // The calls expected, in order. A plain open asks for the old extent of class 0; if that has
    // no index a new one is made and the open succeeds, while another error ends it. A create
    // makes new extents for class 0 and 79. A reorganisation opens neither, but with the repair
    // bit added the old extent is opened again.
    std::vector<std::string> calls;
  } cases[] = {
      {"open", "db", false, 0, 0, 0, {"old 0"}},
      {"open without index", "db", false, 0, ERR_NX_NO_INDEX, 0, {"old 0", "new 0"}},
      {"open failing", "db", false, 0, ERR_NX_BUCKET_NOT_FOUND, ERR_NX_BUCKET_NOT_FOUND, {"old 0"}},
      {"create", "noidx", true, 0, 0, 0, {"new 0", "new 79"}},
      // All indexes at once are the dictionary's work.
      {"create with all indexes", "db", true, 0, 0, ERR_NX_NO_DICTIONARY_FOUND, {}},
      {"reorganisation", "noidx", false, NxRM_REORG, 0, 0, {}},
      {"repair", "noidx", false, NxRM_REORG | NxRM_REPAIR, 0, 0, {"old 0"}},
  };
  for (const Case& c : cases) {
    calls_.clear();
    Buckets(c.oldResult);
    base_.ResetRunningMode(0xFFFF);
    base_.SetRunningMode(c.running);
    const int rc = c.create ? base_.Create(c.name, NxOPEN_RW, 0, nullptr)
                            : base_.Open(c.name, NxOPEN_RW, nullptr, 1);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(calls_, c.calls) << c.what;
    // A failing step in the buckets must leave the handle connected and not half open.
    EXPECT_EQ(base_.GetState(), c.rc == 0 ? NxOPENED : NxCONNECTED) << c.what;
    if (base_.GetState() == NxOPENED) {
      ASSERT_EQ(base_.Close(), 0);
    }
    base_.SetNxMgr(nullptr);
  }
}

// Client bases open through their connection: the recording connection of
// the test client module answers what the test scripts.
class ClientOpenTest : public ::testing::Test {
 protected:
  static constexpr const char* kModule = "KV120Fhc44x64";
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ASSERT_EQ(base_.Connect("srv"), 0);
    nxtest::ModuleCalls::Clear();
  }
  // Leaves out all other entry points, so the expected lists need to name only the open and the
  // close, in the order they were sent.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const nxtest::ModuleCall& c : nxtest::ModuleCalls::All()) {
      if (c.module == kModule && (c.entry == "OpenDatabase" || c.entry == "CloseDatabase")) {
        out.push_back(c.entry);
      }
    }
    return out;
  }

  nxtest::StartedKernel kernel_{nxtest::ModuleConfig()};
  World world_;
  // A TestBase as in the other tests, but connected to a server, so its open goes through the
  // connection and not through MakeLocalAdmin.
  TestBase base_{world_};
};

TEST_F(ClientOpenTest, TheServerOpensTheDatabaseAndAFailureClosesItThere) {
  EXPECT_EQ(base_.GetCommMode(), NxCM_CLIENT);
  // The server itself refuses. Nothing was opened there, so no close may follow.
  nxtest::ModuleCalls::Answer(kModule, "OpenDatabase", ERR_NX_NO_DATABASE);
  EXPECT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), ERR_NX_NO_DATABASE);
  EXPECT_EQ(Calls(), std::vector<std::string>{"OpenDatabase"});
  EXPECT_EQ(base_.GetState(), NxCONNECTED);

  // The connection makes no administration: the server's open is undone.
  nxtest::ModuleCalls::Clear();
  nxtest::ModuleCalls::Answer(kModule, "OpenDatabase", 0);
  // The server's open succeeds this time, but the handle is left without an administration and
  // cannot go on. It fails with an internal error and sends the close, so the server does not keep
  // a database open that nobody uses.
  EXPECT_EQ(base_.Open("db", NxOPEN_RW, nullptr, 1), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"OpenDatabase", "CloseDatabase"}));
  EXPECT_EQ(base_.GetState(), NxCONNECTED);
  EXPECT_EQ(base_.InternalTransaction(), nullptr);  // no local storage for a client
}

}  // namespace
