// Creating a database of a dictionary on real files: the dictionary name
// it records, its dictionary's time and numbers, recovery by the keys of
// the database's and the dictionary's sections, and a failure at each step
// of the local creation, after which the temporary base is closed,
// disconnected, deleted and unlocked, the root's current transaction is
// the caller's again and the name is not held.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/dbapi/local_db_fixture.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/table_descs.h"
#include "nxcore/test/storage/test_bucket.h"
#include "storage/file_transaction.h"
#include "storage/test/killed_child.h"

namespace {

// Where the local creation of a test fails.
enum class Step {
  kNone,
  kOpen,
  kDescs,
  kDictionaryTime,
  kRecordDictionary,
  kDictionaryVersions,
  kRecordVersions,
  kRecovery,
  kReplication,
  kClose,
};

constexpr int kInjected = ERR_NX_DISK_FULL;

// What the temporary bases of a test did; outlives them.
struct World {
  Step failAt = Step::kNone;
  // The dictionary of the tests has no classes, so an open that reads the
  // object extent's bucket finds none: the reopen skips the buckets.
  bool noBuckets = false;
  int made = 0;
  int deleted = 0;
  std::vector<NxBaseState> statesAtDeletion;
  // What a conversion's base was given.
  int convertResult = 0;
  NxClassDict* convertedWith = nullptr;
  NxExceptionCallback* convertCallback = nullptr;
};
World* g_world = nullptr;

const NxDateTime& kDictionaryCreated = nxtest::LocalDictCreated();

// The dictionary's administration, failing where the test says.
class DictAdmin : public nxtest::LocalDictAdmin {
 public:
  int GetCreationTime(NxDateTime& time) override {
    if (g_world->failAt == Step::kDictionaryTime) return kInjected;
    return LocalDictAdmin::GetCreationTime(time);
  }
  // In the administration's order: index version, layout version,
  // revision.
  int GetVersions(u16& a, u16& b, u16& c) override {
    if (g_world->failAt == Step::kDictionaryVersions) return kInjected;
    return LocalDictAdmin::GetVersions(a, b, c);
  }
};

// An open dictionary without classes under a logical name.
class TestDict : public NxClassDict {
 public:
  explicit TestDict(const char* name) {
    logicalName_ = NxString(name);
    SetAdmin(&admin_);
  }
  ~TestDict() override { SetAdmin(nullptr); }
  NxBaseState GetState() const override { return NxOPENED; }

 private:
  DictAdmin admin_;
};

// The local administration of a temporary base, failing where the test
// says.
class FaultyAdmin : public NxLocalAdmin {
 public:
  FaultyAdmin(NxBase* base, u16 count) : NxLocalAdmin(base, count) {}
  int Open(NxClassDict* dict, u16 create, NxBaseLocation location) override {
    if (g_world->failAt == Step::kOpen) return kInjected;
    return NxLocalAdmin::Open(dict, create, location);
  }
  int SetDBDictionary(const NxString& a, const NxString& b, const NxDateTime& t) override {
    if (g_world->failAt == Step::kRecordDictionary) return kInjected;
    return NxLocalAdmin::SetDBDictionary(a, b, t);
  }
  int SetVersions(u16 a, u16 b, u16 c, NxRevisionLogs* r, NxUpdateLogs* u) override {
    if (g_world->failAt == Step::kRecordVersions) return kInjected;
    return NxLocalAdmin::SetVersions(a, b, c, r, u);
  }
  int EnableReplication() override {
    if (g_world->failAt == Step::kReplication) return kInjected;
    return NxLocalAdmin::EnableReplication();
  }
  int Close() override {
    const int rc = NxLocalAdmin::Close();
    return g_world->failAt == Step::kClose ? kInjected : rc;
  }
};

class FaultyBase : public NxBase {
 public:
  FaultyBase() { ++g_world->made; }
  ~FaultyBase() override {
    ++g_world->deleted;
    g_world->statesAtDeletion.push_back(GetState());
  }
  int OpenDescs(NxFactoryTab* tab, u16 create) override {
    if (g_world->failAt == Step::kDescs) return kInjected;
    if (g_world->noBuckets) return 0;
    return NxBase::OpenDescs(tab, create);
  }
  int EnableRecovery() override {
    if (g_world->failAt == Step::kRecovery) return kInjected;
    return NxBase::EnableRecovery();
  }
  int Convert(const NxString&, NxClassDict* dict, unsigned short, const NxParameterSet*) override {
    g_world->convertedWith = dict;
    NxExcMgr* handlers = GetThisExcMgr();
    g_world->convertCallback = handlers->ChangeExceptionCallback(nullptr);
    (void)handlers->ChangeExceptionCallback(g_world->convertCallback);
    return g_world->convertResult;
  }

 protected:
  NxAdmin* MakeLocalAdmin(u16 count) override { return new FaultyAdmin(this, count); }
  int UserExtentHasIndividuals() override {
    return g_world->noBuckets ? 0 : NxBase::UserExtentHasIndividuals();
  }
};

NxBase* MakeFaultyBase() { return new FaultyBase(); }

class DatabaseCreationTest : public ::testing::Test {
 protected:
  explicit DatabaseCreationTest(const std::string& config = "")
      : kernel_(nxtest::ModuleConfig("databaseDirectory=" + dir_.path() +
                                     "\ncheckIndexServicesAvailability=0\n" + config)) {
    g_world = &world_;
    NxBaseMaker maker;
    maker.makeBase = &MakeFaultyBase;
    previous_ = NxSetBaseMaker(maker);
  }
  ~DatabaseCreationTest() override {
    (void)NxSetBaseMaker(previous_);
    g_world = nullptr;
  }
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }

  // What an open of the created database reads of its dictionary.
  struct Recorded {
    int open = 0;
    std::string dictName;
    std::string server;
    NxDateTime created;
    u16 a = 0, b = 0, c = 0;
    int recovery = 0;  // RecoveryState's result
  };
  Recorded Reopen(const std::string& name, TestDict& dict) {
    Recorded r;
    world_.failAt = Step::kNone;
    world_.noBuckets = true;
    FaultyBase base;
    r.open = base.Connect("LOCAL");
    if (r.open >= 0) r.open = base.Open(NxString(name.c_str()), NxOPEN_READ, &dict, 0);
    if (r.open < 0) return r;
    NxString n;
    NxString s;
    (void)base.GetAdmin()->GetDBDictionary(n, s, r.created);
    r.dictName = n.StrGet();
    r.server = s.StrGet();
    (void)base.GetAdmin()->GetVersions(r.a, r.b, r.c);
    r.recovery = dynamic_cast<NxLocalAdmin*>(base.GetAdmin())->RecoveryState(nullptr);
    (void)base.Close();
    world_.noBuckets = false;
    return r;
  }

  nxtest::TempDir dir_;
  nxtest::StartedKernel kernel_;
  World world_;
  NxBaseMaker previous_;
};

TEST(WashDictionaryName, KeepsTheLastPathComponent) {
  struct Case {
    const char* name;
    const char* washed;
  } cases[] = {
      {"dir/sub/dict.dat", "dict.dat"}, {"dir/dict/", "dict"}, {"/abs/dict", "dict"},
      {"dict.dat", "dict.dat"},         {"dict", "dict"},
  };
  for (const Case& c : cases) {
    NxString name(c.name);
    EXPECT_EQ(_NxClassDict_WashDictionaryName(name), 0);
    EXPECT_STREQ(name.StrGet(), c.washed) << c.name;
  }
}

TEST_F(DatabaseCreationTest, AClosedDictionaryCreatesNothing) {
  class ClosedDict : public NxClassDict {
  } closed;
  EXPECT_EQ(closed.CreateDatabase(NxString("db"), NxLOCAL, nullptr), ERR_NX_NOT_OPENED);
  EXPECT_EQ(world_.made, 0);
}

TEST_F(DatabaseCreationTest, TheDatabaseRecordsItsDictionaryAndItsNumbers) {
  TestDict dict("dir/sub/dict.dat");
  ASSERT_EQ(dict.CreateDatabase(NxString("db"), NxLOCAL, nullptr), 0);
  EXPECT_EQ(world_.deleted, world_.made);
  const Recorded r = Reopen("db", dict);
  ASSERT_GE(r.open, 0);
  EXPECT_EQ(r.dictName, "dict.dat");
  EXPECT_EQ(r.server, "");
  EXPECT_TRUE(r.created == kDictionaryCreated);
  // The numbers are copied in the administration's order.
  EXPECT_EQ(r.a, 3);
  EXPECT_EQ(r.b, 2);
  EXPECT_EQ(r.c, 7);
}

TEST_F(DatabaseCreationTest, TheLongFormRecordsTheNamesGiven) {
  TestDict dict("dict");
  ASSERT_EQ(
      dict.CreateDatabase(NxString("db"), NxString("other"), NxString("srv"), NxLOCAL, nullptr), 0);
  const Recorded r = Reopen("db", dict);
  ASSERT_GE(r.open, 0);
  EXPECT_EQ(r.dictName, "other");
  EXPECT_EQ(r.server, "srv");
}

TEST_F(DatabaseCreationTest, TheDictionarysLocalAdministrationCreatesInThisProcess) {
  TestDict dict("dict");
  // The administration of a dictionary, as a server holds it for a
  // client's request.
  NxLocalAdmin admin(&dict, NxOPEN_RW);
  ASSERT_EQ(admin.CreateDatabase(NxString("db"), NxString("other"), NxString("srv"), nullptr), 0);
  EXPECT_EQ(world_.deleted, world_.made);
  const Recorded r = Reopen("db", dict);
  ASSERT_GE(r.open, 0);
  EXPECT_EQ(r.dictName, "other");
  EXPECT_EQ(r.server, "srv");
}

TEST_F(DatabaseCreationTest, AConversionRunsThroughABaseWithTheDictionarysHandlers) {
  TestDict dict("dict");
  defaultExceptionCallback callback;
  dict.GetThisExcMgr()->SetExceptionCallback(&callback);
  world_.convertResult = WRN_NX_DICTIONARY_OLD;
  EXPECT_EQ(dict.ConvertDatabase(NxString("db"), nullptr), WRN_NX_DICTIONARY_OLD);
  EXPECT_EQ(world_.convertedWith, &dict);
  EXPECT_EQ(world_.convertCallback, &callback);
  EXPECT_EQ(dict.GetThisExcMgr()->ChangeExceptionCallback(nullptr), &callback);
  EXPECT_EQ(world_.made, 1);
  ASSERT_EQ(world_.deleted, 1);
  EXPECT_EQ(world_.statesAtDeletion[0], NxINITIALIZED);
}

// An administrative open of the database (the test dictionary has no
// classes, so no object extent to check), a record stored in one storage
// transaction, and the record read back.
class RecordedBase {
 public:
  RecordedBase(const std::string& name, TestDict& dict) {
    g_world->noBuckets = true;
    base_.SetRunningMode(NxRM_ADM);
    rc = base_.Connect("LOCAL");
    if (rc >= 0) rc = base_.Open(NxString(name.c_str()), NxOPEN_EXCLUSIVE, &dict, 0);
  }
  ~RecordedBase() {
    if (base_.GetState() == NxOPENED) (void)base_.Close();
    g_world->noBuckets = false;
  }
  int Store(const std::string& bytes) { return nxtest::StoreInternalBytes(base_, kSlot, bytes); }
  std::string Record() { return nxtest::InternalBytes(base_, kSlot); }
  int rc = 0;

 private:
  static constexpr u16 kSlot = static_cast<u16>(NxIR_SCHEDULER_DESC);
  FaultyBase base_;
};

TEST_F(DatabaseCreationTest, AStoreWhoseCommitWasLoggedSurvivesAKillWithRecoveryOn) {
  TestDict dict("dict");
  ASSERT_EQ(dict.CreateDatabase(NxString("db"), NxLOCAL, nullptr), 0);
  (void)RunKilledChild([&](int) {
    RecordedBase db("db", dict);
    if (db.rc < 0) _exit(2);
    nxtest::KillAfterNextLogging();
    (void)db.Store("kept");
  });
  RecordedBase reopened("db", dict);
  ASSERT_GE(reopened.rc, 0);
  EXPECT_EQ(reopened.Record(), "kept");
}

class RecoveryKeysTest : public DatabaseCreationTest {
 protected:
  RecoveryKeysTest()
      : DatabaseCreationTest(
            "[databases\\dict]\ndisableRecovery=1\n"
            "[databases\\kept]\ndisableRecovery=0\n"
            "[databases\\off]\ndisableRecovery=1\n") {}
};

TEST_F(RecoveryKeysTest, TheDatabasesSectionDecidesBeforeTheDictionarys) {
  struct Case {
    const char* dictionary;
    const char* database;
    bool recovery;
  } cases[] = {
      // Absent for the database: the dictionary's section says no.
      {"dict", "plain", false},
      // 0 for the database wins over the dictionary's 1.
      {"dict", "kept", true},
      // Nowhere: recovery.
      {"other", "plain2", true},
      {"other", "off", false},
  };
  for (const Case& c : cases) {
    TestDict dict(c.dictionary);
    ASSERT_EQ(dict.CreateDatabase(NxString(c.database), NxLOCAL, nullptr), 0) << c.database;
    const Recorded r = Reopen(c.database, dict);
    ASSERT_GE(r.open, 0) << c.database;
    if (c.recovery) {
      EXPECT_GE(r.recovery, 0) << c.database;
    } else {
      EXPECT_EQ(r.recovery, ERR_NX_RECOVERY_NOT_ENABLED) << c.database;
    }
  }
}

TEST_F(DatabaseCreationTest, AFailureAtAnyStepLeavesNoBaseNoLockAndTheCallersTransaction) {
  const Step steps[] = {Step::kOpen,
                        Step::kDescs,
                        Step::kDictionaryTime,
                        Step::kRecordDictionary,
                        Step::kDictionaryVersions,
                        Step::kRecordVersions,
                        Step::kRecovery,
                        Step::kReplication,
                        Step::kClose};
  TestDict dict("dict");
  NxTransaction callers;
  int n = 0;
  for (Step step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::string name = "db" + std::to_string(n++);
    world_ = World();
    world_.failAt = step;
    (void)pNIXO->SetCurrentTransaction(&callers);
    const u16 openBefore = pNIXO->openBases.GetCount();
    EXPECT_EQ(dict.CreateDatabase(NxString(name.c_str()), NxLOCAL, nullptr), kInjected);

    EXPECT_EQ(world_.made, 1);
    EXPECT_EQ(world_.deleted, 1);
    ASSERT_EQ(world_.statesAtDeletion.size(), 1u);
    EXPECT_EQ(world_.statesAtDeletion[0], NxINITIALIZED);  // closed and disconnected
    EXPECT_EQ(pNIXO->lockedBases.GetCount(), 0);
    EXPECT_EQ(pNIXO->openBases.GetCount(), openBefore);
    EXPECT_EQ(pNIXO->CurrentTransaction(), &callers);

    // Nothing of the half-made database stays, and the name is created
    // again.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/" + name));
    world_.failAt = Step::kNone;
    EXPECT_EQ(dict.CreateDatabase(NxString(name.c_str()), NxLOCAL, nullptr), 0);
    EXPECT_EQ(pNIXO->lockedBases.GetCount(), 0);
  }
  (void)pNIXO->SetCurrentTransaction(nullptr);
}

TEST_F(DatabaseCreationTest, ACreationOverAnExistingDatabaseLeavesItWhole) {
  TestDict dict("dict");
  ASSERT_EQ(dict.CreateDatabase(NxString("db"), NxLOCAL, nullptr), 0);
  // Fails wherever it fails: the files it did not make stay.
  for (Step step : {Step::kNone, Step::kDescs}) {
    world_.failAt = step;
    EXPECT_LT(dict.CreateDatabase(NxString("db"), NxLOCAL, nullptr), 0);
  }
  const Recorded r = Reopen("db", dict);
  EXPECT_GE(r.open, 0);
  EXPECT_EQ(r.dictName, "dict");
}

// ---------------------------------------------------------------------------
// The buckets of an application base.

// A bucket whose extent opens as scripted, recording the calls.
class OpeningBucket : public nxtest::TestBucket {
 public:
  OpeningBucket(std::vector<std::string>& calls, std::string name, int oldResult)
      : calls_(calls), name_(std::move(name)), oldResult_(oldResult) {}
  int IsIndexOpened(short) override { return opened_ ? 1 : 0; }
  int OpenOld() override {
    calls_.push_back("old " + name_);
    opened_ = oldResult_ >= 0;
    return oldResult_;
  }
  int OpenNew() override {
    calls_.push_back("new " + name_);
    opened_ = true;
    return 0;
  }

 private:
  std::vector<std::string>& calls_;
  std::string name_;
  int oldResult_;
  bool opened_ = false;
};

// The administration of the base: opening a bucket registers one with the
// base's object manager.
class BucketAdmin : public NxAdmin {
 public:
  BucketAdmin(std::vector<std::string>& calls, NxMgr*& manager)
      : calls_(calls), manager_(manager) {}
  int OpenBucket(NxMetaPersClass* cls, u16 create) override {
    const std::string name = cls->GetTypeName().StrGet();
    calls_.push_back("bucket " + name + " " + std::to_string(create));
    return manager_->RegisterBucket(cls->GetDescId(), new OpeningBucket(calls_, name, oldResult));
  }
  int oldResult = 0;

 private:
  std::vector<std::string>& calls_;
  NxMgr*& manager_;
};

class ApplicationBucketsTest : public ::testing::Test {
 protected:
  ApplicationBucketsTest() : admin_(calls_, managerPtr_) {
    NewManager();
    base_.SetAdmin(&admin_);
    for (auto [name, number] : {std::pair{"Person", 100}, std::pair{"Address", 101}}) {
      NxMetaPersClass* cls = descs_.Make(name, static_cast<u16>(number));
      EXPECT_EQ(0, dict_.GetApplicationTable()->Append(cls, nullptr, 0, 0));
    }
    // A description without bucket is passed over.
    auto* plain = descs_.Make<NxMetaNonPersClass>("Embedded", 102);
    EXPECT_EQ(0, dict_.GetApplicationTable()->Append(plain, nullptr, 0, 0));
  }
  ~ApplicationBucketsTest() override {
    base_.SetNxMgr(nullptr);
    base_.SetAdmin(nullptr);
  }
  // A new object manager for the base, without buckets.
  void NewManager() {
    base_.SetNxMgr(nullptr);
    manager_ = std::make_unique<NxMgr>(nullptr, 2, &base_);
    managerPtr_ = manager_.get();
    base_.SetNxMgr(managerPtr_);
  }
  void Present(const char* name, u16 number, int oldResult = 0) {
    ASSERT_EQ(0, manager_->RegisterBucket(NxClassId(number, 0),
                                          new OpeningBucket(calls_, name, oldResult)));
  }

  std::vector<std::string> calls_;
  NxBase base_;
  NxMgr* managerPtr_ = nullptr;
  BucketAdmin admin_;
  std::unique_ptr<NxMgr> manager_;
  NxClassDict dict_;
  nxtest::TableDescs descs_{dict_.GetApplicationTable()};
};

TEST_F(ApplicationBucketsTest, WithAllBucketsPresentNothingOpensWithoutCreate) {
  Present("Person", 100);
  Present("Address", 101);
  EXPECT_EQ(0, dict_.OpenApplicationBuckets(&base_, 0));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ApplicationBucketsTest, MissingBucketsOpenAndCreatedOnesGetTheirIndexes) {
  struct Case {
    const char* what;
    int create;
    u16 running;
    int oldResult;
    int rc;
    std::vector<std::string> calls;
  } cases[] = {
      {"opened, not created", 0, 0, 0, 0, {"bucket Address 0"}},
      {"created with its extent",
       1,
       0,
       ERR_NX_NO_INDEX,
       0,
       {"old Person", "new Person", "bucket Address 1", "old Address", "new Address"}},
      {"extent files missing",
       1,
       0,
       ERR_NX_INDEX_FILE_NOT_FOUND,
       0,
       {"old Person", "new Person", "bucket Address 1", "old Address", "new Address"}},
      // Create 2 passes missing indexes over but makes no extent either.
      {"no extent made", 2, 0, ERR_NX_NO_INDEX, ERR_NX_NO_INDEX, {"old Person"}},
      // A check opens the buckets that are there without making them anew.
      {"opened for a check",
       2,
       0,
       0,
       0,
       {"old Person", "bucket Address 0", "old Address"}},
      // An index update opens what is there and makes nothing.
      {"index update", 1, NxRM_UPD_INDEX, 0, 0, {"old Person", "bucket Address 0", "old Address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    NewManager();
    base_.ResetRunningMode(0xFFFF);
    base_.SetRunningMode(c.running);
    admin_.oldResult = c.oldResult;
    Present("Person", 100, c.oldResult);
    EXPECT_EQ(c.rc, dict_.OpenApplicationBuckets(&base_, c.create));
    EXPECT_EQ(c.calls, calls_);
  }
  base_.ResetRunningMode(0xFFFF);
}

}  // namespace
