// A class dictionary on real files through the kernel's own local
// administration and the index service loaded by module name: created and
// given classes, it reads its descriptions back after a reopen, and a
// process killed inside the end of a modification or after it leaves the
// old or the new schema whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxclassnamealias.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxinit.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypeallset.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/schema/dict_reader.h"
#include "nxcore/schema/meta_classes.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/killed_child.h"
#include "storage/test/storage_test_util.h"

namespace {

// What a reopened dictionary holds after a crash in a modification.
enum class Schema { kOld, kNew, kOldOrNew };

class FilesDict : public NxClassDict {
 public:
  ~FilesDict() override {
    if (GetState() == NxOPENED) (void)Close();
  }
};

// A started kernel whose databases live in a temporary directory, and a
// dictionary handle connected to it.
class DictOnFiles : public ::testing::Test {
 protected:
  explicit DictOnFiles(std::string config = "") : config_(std::move(config)) {}
  void SetUp() override { ASSERT_TRUE(Start()); }
  void TearDown() override { Stop(); }
  bool Start() {
    const std::string config = dir.File("test.cfg");
    FILE* f = std::fopen(config.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "databaseDirectory=%s\n%s", dir.path().c_str(), config_.c_str());
    std::fclose(f);
    NxParameterSet parameters;
    (void)parameters.Append("ConfigFile", config, 1);
    if (InitNIXO(NxTransactionByThread, parameters, 0) != 1) return false;
    dict = std::make_unique<FilesDict>();
    return dict->Connect("LOCAL") == 0;
  }
  void Stop() {
    dict.reset();
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
  int Reopen() {
    return dict->Open(NxString(name.c_str()), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0);
  }
  // A class with one 4-byte member, derived from `base` when one is named.
  static NxMetaPersClass* NewClass(const char* name, const char* member,
                                   const char* base = nullptr) {
    auto* cls = new NxMetaPersClass();
    cls->SetTypeName(NxString(name));
    cls->SetClassAttr(NxCREATEABLE);
    if (base != nullptr) {
      auto* entry = new NxInherit();
      entry->SetClassName(NxString(base));
      (void)cls->AppendInherit(entry);
    }
    auto* m = new NxTypeMember();
    m->SetMemberName(NxString(member));
    m->SetStorageClass(NxDEFAULT);
    m->SetTypeId(static_cast<u8>(Nx4B_T));
    (void)cls->AppendMember(m);
    return cls;
  }
  struct ClassToAdd {
    const char* name;
    const char* member;
    const char* base = nullptr;
  };
  // Adds the classes in one modification.
  int AddClasses(const std::vector<ClassToAdd>& classes) {
    int rc = dict->BeginModify();
    if (rc != 0) return rc;
    for (const ClassToAdd& c : classes) {
      u16 changes = 0;
      rc = dict->AddDesc(NewClass(c.name, c.member, c.base), changes, 0, nullptr);
      if (rc != WRN_NX_DIFFERENT_DESCS) return rc;
    }
    return dict->EndModify();
  }
  // In a child: reopens the dictionary and adds TStreet (derived from
  // `base` when one is named) in a modification left open for the child
  // to end; false when it got no further.
  bool ReopenAndAddStreet(const char* base = nullptr) {
    if (Reopen() != 0 || dict->BeginModify() != 0) return false;
    u16 changes = 0;
    return dict->AddDesc(NewClass("TStreet", "length", base), changes, 0, nullptr) ==
           WRN_NX_DIFFERENT_DESCS;
  }
  // The name of the class's first base class; empty when it has none or
  // the dictionary does not know it.
  std::string BaseOf(const char* className) {
    NxMetaType* desc = nullptr;
    if (dict->Get(&desc, NxString(className)) != 0 || desc == nullptr) return "";
    NxMetaClass* cls = desc->cast2NxMetaClass();
    if (cls == nullptr || cls->GetInheritSet().nts_Element(0) == nullptr) return "";
    return cls->GetInheritSet().nts_Element(0)->GetClassName().StrGet();
  }
  // The names of the loaded classes derived directly from the class.
  std::vector<std::string> DerivedOf(const char* className) {
    std::vector<std::string> names;
    NxMetaType* desc = nullptr;
    if (dict->Get(&desc, NxString(className)) != 0 || desc == nullptr) return names;
    NxMetaClass* cls = desc->cast2NxMetaClass();
    for (u32 k = 0; cls != nullptr && k < cls->GetNumDerived(); ++k) {
      NxMetaClass* derived = nullptr;
      if (cls->GetDerived(derived, static_cast<int>(k)) == 0 && derived != nullptr) {
        names.push_back(derived->GetTypeName().StrGet());
      }
    }
    return names;
  }
  // A new dictionary with TPerson (age) and TCity (inhabitants), closed.
  void CreateWithTwoClasses() {
    ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
    ASSERT_EQ(AddClasses({{"TPerson", "age"}, {"TCity", "inhabitants"}}), 0);
    ASSERT_EQ(dict->Close(), 0);
  }
  u16 Revision() {
    u16 a = 0, b = 0, revision = 0;
    EXPECT_EQ(dict->GetAdmin()->GetVersions(a, b, revision), 0);
    return revision;
  }
  // The class's name and first member, loaded and prepared by name; empty
  // when the dictionary does not know it.
  std::string Described(const char* className) {
    NxMetaType* desc = nullptr;
    if (dict->Get(&desc, NxString(className)) != 0 || desc == nullptr) return "";
    NxMetaClass* cls = desc->cast2NxMetaClass();
    NxMember* m = nullptr;
    if (cls == nullptr || cls->GetMember(m, 0, NxSTART) != 0 || m == nullptr) return "?";
    return std::string(desc->GetTypeName().StrGet()) + "." + m->GetMemberName().StrGet();
  }
  // Every version the table names loads from the files.
  void ExpectEveryEntryLoads() {
    NxMetaClasses* table = dict->GetApplicationTable();
    for (u32 i = 0; i < table->NumGet(); ++i) {
      NxMetaTypeHandle* handle = nullptr;
      ASSERT_EQ(table->GetVersionAt(handle, i, 0), 0);
      int error = 0;
      EXPECT_NE(handle->GetClassPtr(error, 1), nullptr) << "entry " << i;
      EXPECT_EQ(error, 0) << "entry " << i;
    }
  }

  // The reopened dictionary holds the two classes and TStreet (the new
  // schema) or the two classes alone (the old), each whole: descriptions,
  // revision and entries agree, and every entry loads.
  void ExpectOldOrNewSchema(Schema expected) {
    const bool added = Described("TStreet") == "TStreet.length";
    if (expected != Schema::kOldOrNew) {
      EXPECT_EQ(added, expected == Schema::kNew);
    }
    if (!added) {
      EXPECT_EQ(Described("TStreet"), "");
    }
    EXPECT_EQ(Revision(), added ? 2 : 1);
    EXPECT_EQ(dict->GetApplicationTable()->NumGet(), added ? 31u : 30u);
    EXPECT_EQ(Described("TPerson"), "TPerson.age");
    ExpectEveryEntryLoads();
  }

  NxTempDir dir;
  std::unique_ptr<FilesDict> dict;
  std::string name = "dict";

 private:
  std::string config_;
};

TEST_F(DictOnFiles, AReopenedDictionaryReadsItsClassesByNameAndByNumber) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaTypeHandle* city = nullptr;
  ASSERT_EQ(dict->GetApplicationTable()->GetClassDesc(city, NxString("TCity")), 0);
  EXPECT_EQ(city->GetLoaded(), nullptr) << "deferred: nothing read at open";
  EXPECT_EQ(Described("TCity"), "TCity.inhabitants");
  EXPECT_EQ(city->GetLoaded()->GetDescId().classNumber, NxMINUSERCLASSID + 1);
  EXPECT_EQ(city->GetLoaded()->GetState(), NxREADYFORWORK);
  NxMetaType* person = nullptr;
  ASSERT_EQ(dict->Get(&person, static_cast<unsigned int>(NxMINUSERCLASSID)), 0);
  EXPECT_STREQ(person->GetTypeName().StrGet(), "TPerson");
  EXPECT_EQ(Revision(), 1);
  ExpectEveryEntryLoads();
  EXPECT_EQ(dict->Close(), 0);
}

// Whether the open dictionary's files have a recovery file.
bool HasRecovery(NxClassDict& dict) {
  TransactionManager* manager = dict.InternalTransaction();
  FileTransactionManager* files = manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
  return files != nullptr && files->IsRecoveryOn();
}

TEST_F(DictOnFiles, ANewDictionaryHasRecoveryAfterItsReopen) {
  ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  EXPECT_TRUE(HasRecovery(*dict));
  ASSERT_EQ(dict->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_TRUE(HasRecovery(*dict));
  EXPECT_EQ(dict->Close(), 0);
}

// A dictionary made on files records the newest type-manager version, and
// so does a database made of it: both read their values with the current
// type table after a reopen.
TEST_F(DictOnFiles, TheDictionaryAndItsDatabasesRecordTheNewestTypeManager) {
  ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  EXPECT_EQ(dict->GetAdmin()->GetTypeMgrVersion(), NxRECENT_TMGR_VERSION);
  ASSERT_EQ(dict->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(dict->GetAdmin()->GetTypeMgrVersion(), NxRECENT_TMGR_VERSION);
  EXPECT_EQ(dict->GetTypeMgr()->Factory(), NxRECENT_TMGR_VERSION);
  ASSERT_EQ(dict->CreateDatabase(NxString("db"), NxLOCAL, nullptr), 0);
  {
    NxBase base;
    ASSERT_EQ(base.Connect("LOCAL"), 0);
    ASSERT_EQ(base.Open(NxString("db"), NxOPEN_RW, dict.get(), 0), 0);
    ASSERT_NE(base.GetAdmin(), nullptr);
    EXPECT_EQ(base.GetAdmin()->GetTypeMgrVersion(), NxRECENT_TMGR_VERSION);
    EXPECT_EQ(base.GetTypeMgr()->Factory(), NxRECENT_TMGR_VERSION);
    EXPECT_EQ(base.Close(), 0);
  }
  EXPECT_EQ(dict->Close(), 0);
}

class DictOnFilesWithoutRecovery : public DictOnFiles {
 protected:
  DictOnFilesWithoutRecovery() : DictOnFiles("[databases\\dict]\ndisableRecovery=1\n") {}
};

TEST_F(DictOnFilesWithoutRecovery, ADictionaryWhoseSectionDisablesRecoveryHasNone) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  EXPECT_FALSE(HasRecovery(*dict));
  EXPECT_EQ(Described("TCity"), "TCity.inhabitants");
  EXPECT_EQ(dict->Close(), 0);
}

// Adding a class derived from a stored class stores the base's description
// again (it learns of its new derived class): in a new dictionary, whose
// tool classes were committed by its creation, and in a later
// modification, whose base was committed by the one before.
TEST_F(DictOnFiles, ClassesDerivedFromStoredClassesAreAddedAndReadBack) {
  ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  ASSERT_EQ(AddClasses({{"TPerson", "age", "NxObject"}}), 0);
  ASSERT_EQ(AddClasses({{"TCity", "inhabitants", "NxObject"}, {"TStudent", "term", "TPerson"}}),
            0);
  ASSERT_EQ(AddClasses({{"TTeacher", "subjects", "TPerson"}}), 0);
  EXPECT_EQ(Revision(), 3);
  ASSERT_EQ(dict->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  const struct {
    const char* name;
    const char* described;
    const char* base;
  } expected[] = {
      {"TPerson", "TPerson.age", "NxObject"},
      {"TCity", "TCity.inhabitants", "NxObject"},
      {"TStudent", "TStudent.term", "TPerson"},
      {"TTeacher", "TTeacher.subjects", "TPerson"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Described(e.name), e.described);
    EXPECT_EQ(BaseOf(e.name), e.base);
  }
  EXPECT_EQ(DerivedOf("TPerson"), (std::vector<std::string>{"TStudent", "TTeacher"}));
  EXPECT_EQ(Revision(), 3);
  EXPECT_EQ(dict->GetApplicationTable()->NumGet(), 32u);
  ExpectEveryEntryLoads();
  EXPECT_EQ(dict->Close(), 0);
}

class DictOnFilesFullOpen : public DictOnFiles {
 protected:
  DictOnFilesFullOpen() : DictOnFiles("[schemata\\dict]\ndeferredOpen=0\n") {}
};

TEST_F(DictOnFilesFullOpen, EveryStoredDescriptionIsReadAtOpen) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaClasses* table = dict->GetApplicationTable();
  ASSERT_EQ(table->NumGet(), 30u);
  for (u32 i = 0; i < table->NumGet(); ++i) {
    NxMetaTypeHandle* handle = nullptr;
    ASSERT_EQ(table->GetVersionAt(handle, i, 0), 0);
    EXPECT_NE(handle->GetLoaded(), nullptr) << "entry " << i;
  }
  EXPECT_EQ(Described("TPerson"), "TPerson.age");
}

// Kills the process at a storage point of the next commit.
void KillAt(const char* point) {
  const std::string debug[] = {"debug", ""};
  NxConfig* config = pNIXO->config;
  (void)config->Set(std::string("CheckStopFlags"), std::string("1"), debug);
  (void)config->Set(std::string(point), std::string("1"), debug);
  (void)config->Set(std::string("StopCountDown"), std::string("1"), debug);
  (void)config->Set(std::string("KillProgram"), std::string("kill -9 $PPID"), debug);
}

TEST_F(DictOnFiles, AKilledProcessLeavesTheOldOrTheNewSchemaWhole) {
  struct Case {
    const char* name;
    // Where the child dies: inside the end's commit (null: after the end
    // returned).
    const char* point;
    Schema expected;
    // The new class's base: its stored description is written again.
    const char* base;
    // Whether the reopen must report a replay (otherwise it may).
    bool replays;
  } cases[] = {
      // The commit's records are being written to the recovery file.
      {"whilelogging", "StopWhileLogging", Schema::kOldOrNew, nullptr, false},
      // The records are synced, the files not yet written: the open
      // replays them and says so.
      {"afterlogging", "StopAfterLogging", Schema::kNew, nullptr, true},
      {"afterend", nullptr, Schema::kNew, nullptr, false},
      {"derivedwhilelogging", "StopWhileLogging", Schema::kOldOrNew, "TPerson", false},
      {"derivedafterlogging", "StopAfterLogging", Schema::kNew, "TPerson", true},
      {"derivedafterend", nullptr, Schema::kNew, "TPerson", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (dict->GetState() == NxOPENED) {
      ASSERT_EQ(dict->Close(), 0);
    }
    name = c.name;
    CreateWithTwoClasses();
    (void)RunKilledChild([&](int) {
      if (!ReopenAndAddStreet(c.base)) _exit(2);
      if (c.point != nullptr) KillAt(c.point);
      if (dict->EndModify() != 0) _exit(2);
      kill(getpid(), SIGKILL);
    });
    const int reopened = Reopen();
    if (c.replays) {
      ASSERT_EQ(reopened, WRN_NX_RECOVERY_EXECUTED);
    } else {
      ASSERT_TRUE(reopened == 0 || reopened == WRN_NX_RECOVERY_EXECUTED) << reopened;
    }
    ExpectOldOrNewSchema(c.expected);
    if (c.base != nullptr) {
      const bool added = Described("TStreet") == "TStreet.length";
      EXPECT_EQ(DerivedOf(c.base), added ? std::vector<std::string>{"TStreet"}
                                         : std::vector<std::string>{});
    }
  }
}

TEST_F(DictOnFiles, TheRootHandsOutADictionaryWhoseOpenReplayedWithItsLinkCount) {
  CreateWithTwoClasses();
  (void)RunKilledChild([&](int) {
    if (!ReopenAndAddStreet()) _exit(2);
    KillAt("StopAfterLogging");
    (void)dict->EndModify();
    _exit(2);  // the kill comes first
  });
  // The replay is a successful open: the root's answer is the link count.
  NxClassDict* got = nullptr;
  ASSERT_EQ(pNIXO->GetDictionary(NxString("LOCAL"), NxString(name.c_str()), 0, got, NxOPEN_RW,
                                 nullptr),
            1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetState(), NxOPENED);
  NxMetaType* desc = nullptr;
  EXPECT_EQ(got->Get(&desc, NxString("TStreet")), 0) << "the replayed class is there";
  EXPECT_EQ(pNIXO->UngetDictionary(got), 0);
}

TEST_F(DictOnFiles, CleaningUpOlderVersionsLetsGoOfTheIndexTheNewestVersionKeeps) {
  ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  ASSERT_EQ(AddClasses({{"TPerson", "age"}}), 0);
  // A second version with the index byAge, which reaches the first
  // version too: both versions share the index description.
  NxMetaPersClass* second = NewClass("TPerson", "age");
  auto* m = new NxTypeMember();
  m->SetMemberName(NxString("height"));
  m->SetStorageClass(NxDEFAULT);
  m->SetTypeId(static_cast<u8>(Nx4B_T));
  (void)second->AppendMember(m);
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString("age");
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString("TPerson");
  definition->indexname = NxString("byAge");
  definition->AppendIdxEntry(entry);
  auto* index = new NxIndexDesc();
  index->indexname = NxString("byAge");
  index->desc = definition;
  second->AppendIdxDesc(index);
  ASSERT_EQ(dict->BeginModify(), 0);
  u16 changes = 0;
  ASSERT_EQ(dict->AddDesc(second, changes, 0, nullptr), WRN_NX_SAME_DESCS_NEW_VERSION);
  ASSERT_EQ(dict->EndModify(), 0);

  // Both versions in memory.
  NxMetaClasses* table = dict->GetApplicationTable();
  NxMetaTypeHandle* newest = nullptr;
  ASSERT_EQ(table->GetClassDesc(newest, NxString("TPerson")), 0);
  ASSERT_NE(newest->GetOlderVersion(), nullptr);
  int error = 0;
  NxMetaType* newestDesc = newest->GetClassPtr(error, 1);
  NxMetaType* olderDesc = newest->GetOlderVersion()->GetClassPtr(error, 1);
  ASSERT_NE(newestDesc, nullptr);
  ASSERT_NE(olderDesc, nullptr);
  NxMetaPersClass* older = olderDesc->cast2NxMetaPersClass();
  NxIndexDesc* own = nullptr;
  NxIndexDesc* theirs = nullptr;
  ASSERT_EQ(older->GetIdxDesc(own, 0, NxSTART), 0);
  ASSERT_EQ(newestDesc->cast2NxMetaPersClass()->GetIdxDesc(theirs, 0, NxSTART), 0);
  ASSERT_EQ(own, theirs) << "the older version is written again";

  ASSERT_EQ(dict->BeginModify(), 0);
  EXPECT_EQ(table->CleanUpVersions(), 0);
  EXPECT_EQ(older->GetNumIdxDescs(), 0u);
  // The newest version's index stays whole: it is freed with the version
  // alone (a link the older version kept would leak it).
  EXPECT_EQ(newestDesc->cast2NxMetaPersClass()->GetNumIdxDescs(), 1u);
  EXPECT_EQ(theirs->GetLinkCount(), 1u);
  ASSERT_EQ(dict->AbortModify(), 0);
}

// The power goes at the k-th sync from the arming on: that sync and
// everything after it never happen.
class PowerLossAtSync : public NxFaultFileTable {
 public:
  void Arm(int k) {
    syncs_ = 0;
    at_ = k;
  }
  int Fsync(int fd) override {
    Count();
    return NxFaultFileTable::Fsync(fd);
  }
  int Fdatasync(int fd) override {
    Count();
    return NxFaultFileTable::Fdatasync(fd);
  }

 private:
  void Count() {
    if (at_ > 0 && ++syncs_ == at_) Kill();
  }
  std::atomic<int> syncs_{0};
  std::atomic<int> at_{0};
};

// What the child saw of its end of the modification.
struct EndReport {
  int rc;
  int powerLost;
};

TEST_F(DictOnFiles, APowerLossAtAnySyncOfTheEndOfAModificationLeavesTheOldOrTheNewSchema) {
  const NxFaultFileTable::Fates& fates = NxFaultFileTable::PowerLossFates();
  bool completed = false;
  for (int sync = 1; !completed && sync < 60; ++sync) {
    for (size_t f = 0; f < fates.size(); ++f) {
      SCOPED_TRACE("power lost at sync " + std::to_string(sync) + ", " + fates[f].first);
      name = "p" + std::to_string(sync) + "_" + std::to_string(f);
      CreateWithTwoClasses();
      const std::vector<EndReport> reports = RunKilledChild<EndReport>([&](int fd) {
        static PowerLossAtSync table;  // lives until the child dies
        (void)bksSetFileTable(&table);
        if (!ReopenAndAddStreet()) _exit(2);
        table.Arm(sync);
        EndReport report{dict->EndModify(), table.Killed() ? 1 : 0};
        ReportToParent(fd, report);
        if (report.powerLost != 0) table.PowerLossKeeping(fates[f].second);
        kill(getpid(), SIGKILL);
      });
      ASSERT_EQ(reports.size(), 1u);
      if (reports[0].powerLost == 0) {
        // The end needed fewer syncs: it went through whole.
        EXPECT_EQ(reports[0].rc, 0);
        completed = true;
      }
      const int reopened = Reopen();
      ASSERT_TRUE(reopened == 0 || reopened == WRN_NX_RECOVERY_EXECUTED) << reopened;
      ExpectOldOrNewSchema(reports[0].rc == 0 ? Schema::kNew : Schema::kOldOrNew);
      ASSERT_EQ(dict->Close(), 0);
    }
  }
  EXPECT_TRUE(completed) << "some sync count lets the end through";
}

TEST_F(DictOnFiles, AFailedCreationLeavesNoFilesAndAnExistingDictionaryStays) {
  // Without a registered factory table the creation fails after its files
  // were made.
  const int failed = dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 1, nullptr);
  ASSERT_LT(failed, 0);
  EXPECT_EQ(dict->GetState(), NxCONNECTED);
  EXPECT_EQ(dict->HasNoDataFile(NxString(name.c_str()), 1), true) << "the half-made files went";
  CreateWithTwoClasses();

  // A creation over an existing dictionary fails and deletes nothing.
  EXPECT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr),
            ERR_NX_DATABASE_EXISTS);
  EXPECT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 1, nullptr),
            ERR_NX_DATABASE_EXISTS);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(Described("TCity"), "TCity.inhabitants");
  EXPECT_EQ(dict->Close(), 0);
}

// The extent of stored descriptions by description id holds the tool
// classes and the application's, in id order, and finds a description by
// its class id alone: a handle that knows nothing else loads it.
TEST_F(DictOnFiles, ADescriptionKnownOnlyByItsClassIdIsFoundAndLoaded) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaTypeAllSet* all = nullptr;
  ASSERT_EQ(dict->GetAllCD_Id(all), 0);
  ASSERT_NE(all, nullptr);
  NxMetaTypeAllSet* again = nullptr;
  ASSERT_EQ(dict->GetAllCD_Id(again), 0);
  EXPECT_EQ(again, all) << "made once, kept by the dictionary";
  EXPECT_EQ(dict->GetAllCD_Name(), nullptr);

  std::vector<std::string> names;
  NxClassId previous(0, 0);
  NxMetaType* desc = nullptr;
  for (int rc = all->Get(desc, 0, NxSTART); rc == 0 && desc != nullptr;
       rc = all->Get(desc, 1, NxCURRENT)) {
    const NxClassId id = desc->GetDescId();
    EXPECT_TRUE(names.empty() || id.classNumber > previous.classNumber ||
                (id.classNumber == previous.classNumber && id.version > previous.version))
        << desc->GetTypeName().StrGet() << " after " << previous.classNumber;
    previous = id;
    names.push_back(desc->GetTypeName().StrGet());
    (void)all->Unget(desc);
  }
  EXPECT_EQ(names.size(), dict->NumTotalClasses());
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "TPerson");
  EXPECT_EQ(names.back(), "TCity");

  const NxClassId cityId(NxMINUSERCLASSID + 1, 0);
  NxMetaType* city = nullptr;
  ASSERT_EQ(NxReadDescriptionByClassId(dict.get(), cityId, city), 0);
  ASSERT_NE(city, nullptr);
  EXPECT_STREQ(city->GetTypeName().StrGet(), "TCity");
  (void)city->Forget(NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  NxMetaType* none = nullptr;
  EXPECT_EQ(NxReadDescriptionByClassId(dict.get(), NxClassId(NxMINUSERCLASSID + 7, 0), none),
            ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(none, nullptr);

  // A handle with the class id alone.
  NxMetaTypeHandle handle(NxObjId(), cityId);
  handle.SetDictionary(dict.get());
  int error = 0;
  NxMetaType* loaded = handle.GetClassPtr(error, 1);
  ASSERT_EQ(error, 0);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->GetTypeName().StrGet(), "TCity");
  EXPECT_FALSE(handle.GetObjId().IsNull()) << "the handle learnt the object id";
  EXPECT_EQ(handle.UnloadClassDesc(NxSHALLOW), 0);
  EXPECT_EQ(dict->Close(), 0);
}

// Aliases through the two alias indexes: a miss, a registration, both
// directions found, also after a reopen; a duplicate refused; after a
// removal both directions miss, whether they were cached or not.
TEST_F(DictOnFiles, AliasesAreFoundBothWaysUntilRemoved) {
  ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  const NxString cls("TPerson");
  const NxString key("java");
  const NxString alias("Person");
  NxString answer;
  auto expectFound = [&](const char* when) {
    SCOPED_TRACE(when);
    NxString out;
    EXPECT_EQ(dict->GetAliasClassName(cls, key, out), 0);
    EXPECT_STREQ(out.StrGet(), "Person");
    EXPECT_EQ(dict->GetNIXOClassName(alias, key, out), 0);
    EXPECT_STREQ(out.StrGet(), "TPerson");
  };
  auto expectMissing = [&](const char* when) {
    SCOPED_TRACE(when);
    NxString out("untouched");
    EXPECT_EQ(dict->GetAliasClassName(cls, key, out), ERR_NX_KEY_NOT_FOUND);
    EXPECT_EQ(dict->GetNIXOClassName(alias, key, out), ERR_NX_KEY_NOT_FOUND);
    EXPECT_STREQ(out.StrGet(), "untouched");
  };
  expectMissing("before the registration (the misses are cached)");
  ASSERT_EQ(dict->RegisterAliasClassName(cls, key, alias), 0);
  EXPECT_EQ(dict->GetAliasState(), NxClassDict::kAliasSetsReady);
  expectFound("registered");
  EXPECT_EQ(dict->GetAliasClassName(cls, NxString("cpp"), answer), ERR_NX_KEY_NOT_FOUND)
      << "another key has no alias";
  // Names are compared whole beyond the indexes' significant parts.
  EXPECT_EQ(dict->GetNIXOClassName(NxString("Pers"), key, answer), ERR_NX_KEY_NOT_FOUND);

  EXPECT_EQ(dict->RegisterAliasClassName(cls, key, NxString("Other")), ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(dict->RegisterAliasClassName(NxString("TOther"), key, alias), ERR_NX_DUPLICATE_KEY);
  ASSERT_EQ(dict->RegisterAliasClassName(NxString("TCity"), key, NxString("City")), 0);

  ASSERT_EQ(dict->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  expectFound("after a reopen");
  ASSERT_EQ(dict->RemoveAliasClassName(alias, key), 0);
  expectMissing("removed while cached");
  EXPECT_EQ(dict->RemoveAliasClassName(alias, key), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(dict->GetAliasClassName(NxString("TCity"), key, answer), 0) << "the other stays";
  EXPECT_STREQ(answer.StrGet(), "City");

  ASSERT_EQ(dict->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  expectMissing("removed, after a reopen (nothing cached)");
  ASSERT_EQ(dict->RemoveAliasClassName(NxString("City"), key), 0);
  EXPECT_EQ(dict->GetAliasClassName(NxString("TCity"), key, answer), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(dict->GetNIXOClassName(NxString("City"), key, answer), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(dict->Close(), 0);
}

// A class's alias records among look-alikes: its name, and its name with
// "=strong" and "=weak", each under its own key; the rest differ in a
// suffix, a wildcard or the case.
class DictOnFilesAliases : public DictOnFiles {
 protected:
  struct Alias {
    const char* className;
    const char* key;
    const char* alias;
  };
  static constexpr Alias kOwn[] = {
      {"TPerson", "java", "Person"},
      {"TPerson=strong", "java", "PersonStrong"},
      {"TPerson=weak", "NxJWeak", "PersonWeak"},
  };
  static constexpr Alias kLookAlikes[] = {
      {"TPersonx", "java", "Personx"},
      {"TPerson=soft", "java", "PersonSoft"},
      {"TPerson*", "java", "PersonStar"},
      {"tperson", "java", "person"},
      {"TCity", "java", "City"},
  };
  void SetUp() override {
    DictOnFiles::SetUp();
    ASSERT_EQ(dict->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
    ASSERT_EQ(AddClasses({{"TPerson", "age"}, {"TCity", "inhabitants"}}), 0);
  }
  void RegisterAll() {
    // Look-alikes on both sides of the class's own records.
    ASSERT_EQ(Register(kLookAlikes[0]), 0);
    ASSERT_EQ(Register(kOwn[0]), 0);
    ASSERT_EQ(Register(kLookAlikes[1]), 0);
    ASSERT_EQ(Register(kOwn[1]), 0);
    ASSERT_EQ(Register(kLookAlikes[2]), 0);
    ASSERT_EQ(Register(kOwn[2]), 0);
    ASSERT_EQ(Register(kLookAlikes[3]), 0);
    ASSERT_EQ(Register(kLookAlikes[4]), 0);
  }
  int Register(const Alias& a) {
    return dict->RegisterAliasClassName(NxString(a.className), NxString(a.key), NxString(a.alias));
  }
  NxMetaClass* Class(const char* className) {
    NxMetaType* desc = nullptr;
    if (dict->Get(&desc, NxString(className)) != 0 || desc == nullptr) return nullptr;
    return desc->cast2NxMetaClass();
  }
  // "class/key/alias" of every record the iterator hands out, walking
  // forward from the start.
  static std::vector<std::string> Walk(NxClassDictAliasIterator& it) {
    std::vector<std::string> seen;
    const NxString* cls = nullptr;
    const NxString* key = nullptr;
    const NxString* alias = nullptr;
    for (int rc = it.Get(cls, key, alias, 0, NxSTART); rc == 0;
         rc = it.Get(cls, key, alias, 1, NxCURRENT)) {
      seen.push_back(std::string(cls->StrGet()) + "/" + key->StrGet() + "/" + alias->StrGet());
    }
    return seen;
  }
  static std::string Text(const Alias& a) {
    return std::string(a.className) + "/" + a.key + "/" + a.alias;
  }
};

TEST_F(DictOnFilesAliases, TheIteratorOfAClassWithoutRecordsHandsOutNothing) {
  NxMetaClass* person = Class("TPerson");
  ASSERT_NE(person, nullptr);
  {
    // No alias record at all in the dictionary.
    NxClassDictAliasIterator it(person);
    EXPECT_EQ(it.GetInitErr(), ERR_NX_RANGE);
    NxClassNameAlias stale;
    NxClassNameAlias* alias = &stale;
    EXPECT_EQ(it.Get(alias, 0, NxSTART, nullptr, nullptr), ERR_NX_RANGE);
    EXPECT_EQ(alias, nullptr);
    const NxString* a = nullptr;
    const NxString* b = nullptr;
    const NxString* c = nullptr;
    EXPECT_EQ(it.Get(a, b, c, 0, NxEND), ERR_NX_RANGE);
    EXPECT_EQ(a, nullptr);
  }
  EXPECT_STREQ(NxClassDictAliasIterator::GetKeyWeak(), "NxJWeak");
  EXPECT_STREQ(NxClassDictAliasIterator::GetAliasSuffixWeak(), "=weak");
  // Records of other classes only: the query finds none of this one.
  ASSERT_EQ(Register(kLookAlikes[0]), 0);
  NxClassDictAliasIterator it(person);
  EXPECT_EQ(it.GetInitErr(), 0);
  EXPECT_TRUE(Walk(it).empty());
  EXPECT_EQ(dict->Close(), 0);
}

TEST_F(DictOnFilesAliases, TheIteratorHandsOutExactlyTheClassesOwnRecordsFromEitherEnd) {
  RegisterAll();
  for (int reopened = 0; reopened < 2; ++reopened) {
    SCOPED_TRACE(reopened != 0 ? "after a reopen" : "as registered");
    if (reopened != 0) {
      ASSERT_EQ(dict->Close(), 0);
      ASSERT_EQ(Reopen(), 0);
    }
    NxClassDictAliasIterator it(Class("TPerson"));
    ASSERT_EQ(it.GetInitErr(), 0);
    std::vector<std::string> seen = Walk(it);
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected;
    for (const Alias& a : kOwn) expected.push_back(Text(a));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    ASSERT_EQ(seen.size(), 3u);

    // From the end, backwards: the same records in reverse.
    std::vector<std::string> backwards;
    NxClassNameAlias* alias = nullptr;
    for (int rc = it.Get(alias, 0, NxEND, nullptr, nullptr); rc == 0;
         rc = it.Get(alias, -1, NxCURRENT, nullptr, nullptr)) {
      backwards.push_back(Text({alias->nixoClassName.StrGet(), alias->nixoKey.StrGet(),
                                alias->aliasClassName.StrGet()}));
      (void)alias->Forget();
    }
    EXPECT_EQ(backwards, std::vector<std::string>(seen.rbegin(), seen.rend()));
    EXPECT_EQ(it.Get(alias, 3, NxSTART, nullptr, nullptr), ERR_NX_RANGE);
    EXPECT_EQ(it.Get(alias, -1, NxSTART, nullptr, nullptr), ERR_NX_RANGE);
    ASSERT_EQ(it.Get(alias, 2, NxEND, nullptr, nullptr), 0);
    EXPECT_EQ(Text({alias->nixoClassName.StrGet(), alias->nixoKey.StrGet(),
                    alias->aliasClassName.StrGet()}),
              seen[0]);
    (void)alias->Forget();
  }
  EXPECT_EQ(dict->Close(), 0);
}

// Deleting a class deletes its own alias records, also those marked strong
// and weak, and leaves the look-alikes: stored so, and found so both ways.
TEST_F(DictOnFilesAliases, DeletingAClassDeletesAllItsAliasRecordsAndNoOthers) {
  RegisterAll();
  NxString answer;
  // Cached before the deletion: the answers must go with the records.
  ASSERT_EQ(dict->GetNIXOClassName(NxString("PersonWeak"), NxString("NxJWeak"), answer), 0);
  ASSERT_EQ(dict->BeginModify(), 0);
  ASSERT_EQ(dict->DeleteDesc(NxString("TPerson")), 0);
  ASSERT_EQ(dict->EndModify(), 0);
  for (int reopened = 0; reopened < 2; ++reopened) {
    SCOPED_TRACE(reopened != 0 ? "after a reopen" : "at once");
    if (reopened != 0) {
      ASSERT_EQ(dict->Close(), 0);
      ASSERT_EQ(Reopen(), 0);
    }
    for (const Alias& a : kOwn) {
      SCOPED_TRACE(a.className);
      EXPECT_EQ(dict->GetAliasClassName(NxString(a.className), NxString(a.key), answer),
                ERR_NX_KEY_NOT_FOUND);
      EXPECT_EQ(dict->GetNIXOClassName(NxString(a.alias), NxString(a.key), answer),
                ERR_NX_KEY_NOT_FOUND);
    }
    for (const Alias& a : kLookAlikes) {
      SCOPED_TRACE(a.className);
      ASSERT_EQ(dict->GetNIXOClassName(NxString(a.alias), NxString(a.key), answer), 0);
      EXPECT_STREQ(answer.StrGet(), a.className);
    }
    // The city's iterator sees its one record.
    NxClassDictAliasIterator it(Class("TCity"));
    EXPECT_EQ(Walk(it), std::vector<std::string>{Text(kLookAlikes[4])});
  }
  EXPECT_EQ(dict->Close(), 0);
}

}  // namespace
