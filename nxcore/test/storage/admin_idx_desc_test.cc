// The index descriptor list of the in-process administration on real
// files: the entries a new database gets from its dictionary's classes,
// the configured index states at create and in a reorganisation, and
// replicated updates with the index event they report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxstrdef.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/storage/listed_dict.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/event_capture.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;
using nxtest::ListedDict;

// Turns a string without text into "", since building a std::string from a null pointer is
// undefined and the tables below write an empty name or service as "".
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// A database opened through its own administration's switch, with
// recovery on and the listed dictionary linked.
class AdminIdxDescTest : public ::testing::Test {
 protected:
  // The database gets its manager and resource before the administration is built on it, and the
  // dictionary is linked only once its classes are listed. Linking does not freeze it: a test may
  // still add classes before it calls Initialize.
  AdminIdxDescTest() : db_(dir_.File("db"), "idxdb"), resource_(&db_) {
    manager_.RecoveryFileNameEx((dir_.File("db") + "/objects.dat").c_str(), 1, 1, nullptr);
    db_.manager = &manager_;
    db_.resource = &resource_;
    admin_ = std::make_unique<NxLocalAdmin>(&db_, NxOPEN_RW);
    db_.SetAdmin(admin_.get());
    // With the check at 0 the index entries can be built although no kernel or service module is
    // set up here for "other" or "svc".
    config_.Set("", "checkIndexServicesAvailability", "0");
    NxMetaPersClass* plain = dict_.Add(120, "Plain");
    // Lists class 120 a second time. The first test counts exactly five entries, so the repeat
    // must not produce a second extent entry.
    dict_.ListAgain(plain);
    NxMetaPersClass* person = dict_.Add(130, "Person");
    ListedDict::Index(person, "byName", "DOZ-Index-Service", true);
    ListedDict::Index(person, "byAge", "other", false);
    // A class with NxNOALLSET has no extent, so it must get no entry in the descriptor list.
    dict_.Add(140, "NoExtent", NxNOALLSET);
    dict_.Add(50, "System");
    admin_->SetDictionaryPtr(&dict_);
  }
  ~AdminIdxDescTest() override {
    // The switch is closed only if Open succeeded. This has to come before the administration is
    // destroyed, because the switch is reached through it.
    if (opened_) {
      (void)manager_.ConsistencyPoint(1);
      (void)admin_->GetReplicatorSwitch()->Close();
    }
    admin_->SetDictionaryPtr(nullptr);
    admin_.reset();
    db_.SetAdmin(nullptr);
    // resource_ is declared after db_ and so is destroyed first; clearing the pointer keeps db_
    // from holding a dangling one.
    db_.resource = nullptr;
  }

  void Create() {
    NxReplicatorSwitch* sw = admin_->GetReplicatorSwitch();
    NxBaseLocation location(&db_);
    ASSERT_EQ(sw->Open(nullptr, 1, location), 0);
    // Set right after Open and before the remaining asserts, so the destructor closes the switch
    // even when a later step of Create fails.
    opened_ = true;
    ASSERT_EQ(sw->nrp_SetDBDictionary(NxString("dict"), NxString("dict"), *sw->GetCreationTime()), 0);
    ASSERT_EQ(sw->nrp_FlushRootBlock(), 0);
    ASSERT_GE(manager_.EnableRecovery(64, 0, "", 0, 0, 0, 2326), 0);
    ASSERT_GE(manager_.ConsistencyPoint(1), 0);
    ASSERT_EQ(admin_->ReadDiskParms(), 0);
    // The version is taken from the root block, so this follows the flush and ReadDiskParms.
    admin_->SetDBVersion(admin_->GetRootBlock()->version, 0);
  }
  // Builds the list inside a transaction of its own: commit on success, abort on a negative
  // result. The error of the work wins over the result of ending the transaction, and a failed
  // commit is returned only when the work itself succeeded. With rc 0 and a commit of -3 the
  // answer is -3; with rc -5 it is -5 whatever the abort says.
  int Initialize(u16& reindex, u16& autoValues) {
    int rc = manager_.Begin(&resource_, 0, 1);
    if (rc >= 0) rc = admin_->InitializeDBIdxDescList(1, reindex, autoValues);
    const int end = rc < 0 ? manager_.Abort(&resource_, 1, 1) : manager_.Commit(&resource_, 0, 1);
    return rc < 0 ? rc : (end < 0 ? end : rc);
  }
  // Answers a pointer to the administration's own entry, or null if the search fails. The tests
  // look an entry up again after each Initialize or update, and copy it before changing a field.
  NxDBIdxDescEntry* Find(u16 cls, const char* index) {
    NxDBIdxDescEntry* entry = nullptr;
    u32 at = 0;
    return admin_->GetDBIdxDescList()->SearchDesc(cls, NxString(index), &at, &entry) == 0 ? entry
                                                                                          : nullptr;
  }
  // The entries of the stored record 8.
  std::unique_ptr<NxDBIdxDescList> Stored() {
    // Reads into a fresh list, so a state found there was really written to the record and is not
    // just the administration's list in memory. An empty record gives an empty list.
    auto list = std::make_unique<NxDBIdxDescList>(0);
    MemFile record(0, 512);
    EXPECT_EQ(admin_->LoadInternalRecord(&record, static_cast<u16>(NxIR_INDEX_DESC)), 0);
    if (record.SizeGet() > 0) {
      EXPECT_EQ(list->LoadFromMemFile(admin_.get(), record, 0, 0), 0);
    }
    return list;
  }

  NxTempDir dir_;
  ConfigScope config_;
  FakeDb db_;
  nxtest::FakeResource resource_;
  FileTransactionManager manager_;
  ListedDict dict_;
  std::unique_ptr<NxLocalAdmin> admin_;
  bool opened_ = false;
};

TEST_F(AdminIdxDescTest, ANewDatabaseGetsOneExtentPerClassAndAnEntryPerIndex) {
  Create();
  // Both start at 9, a value not expected back, so the 1 and the 0 below prove that the call wrote
  // them.
  u16 reindex = 9, autoValues = 9;
  ASSERT_EQ(Initialize(reindex, autoValues), 0);
  EXPECT_EQ(reindex, 1);
  EXPECT_EQ(autoValues, 0);
  NxDBIdxDescList* list = admin_->GetDBIdxDescList();
  ASSERT_NE(list, nullptr);
  struct Row {
    u16 cls;
    const char* index;
    u32 kind;
    const char* service;
  } rows[] = {
      {50, "", NxDBIDXDESC_KIND_UNIQUE, ""},
      {120, "", NxDBIDXDESC_KIND_UNIQUE, ""},
      {130, "", NxDBIDXDESC_KIND_UNIQUE, ""},
      {130, "byAge", 0, "other"},
      {130, "byName", NxDBIDXDESC_KIND_UNIQUE, ""},  // the default service is left empty
  };
  // The exact count rules out extra entries that the lookups by name would not notice.
  ASSERT_EQ(list->GetCount(), sizeof rows / sizeof rows[0]);
  for (const Row& r : rows) {
    NxDBIdxDescEntry* e = Find(r.cls, r.index);
    ASSERT_NE(e, nullptr) << r.cls << " " << r.index;
    EXPECT_EQ(e->kind, r.kind) << r.cls << " " << r.index;
    EXPECT_EQ(Text(e->serviceName), r.service) << r.cls << " " << r.index;
    EXPECT_EQ(e->state, NxDBIDXDESC_STATE_ACTIVE) << r.cls << " " << r.index;
  }
  EXPECT_EQ(Find(140, ""), nullptr);
  NxDBIdxDescList copy(0);
  ASSERT_EQ(admin_->FillDBIdxDescList(copy), 0);
  EXPECT_EQ(copy.GetCount(), list->GetCount());
}

TEST_F(AdminIdxDescTest, NamesOfAnotherCodeSetAreListedAsPlainText) {
  NxMetaPersClass* titles = dict_.Add(150, "Titles");
  ListedDict::Index(titles, "byTitle", "svc", false);
  NxIndexDesc* index = nullptr;
  ASSERT_EQ(titles->GetIdxDesc(index, 0, NxSTART), 0);
  ASSERT_NE(index, nullptr);
  // A 16-bit name, and a service name of code set 1 with a language.
  NxString wide;
  ASSERT_GE(wide.CopyMapped(NxString("byTitle"), NxCODESET_UNICODE, -1), 0);
  ASSERT_EQ(wide.GetCodeSet(), NxCODESET_UNICODE);
  // The name is held by the index and again by its descriptor; both are replaced, so no plain copy
  // is left for the list to pick up.
  index->indexname = wide;
  index->desc->indexname = wide;
  NxString service;
  ASSERT_GE(service.CopyMapped(NxString("svc"), NxCODESET_ISO8859_1, -1), 0);
  // A language other than 0 is needed here, or the check for language 0 at the end would pass
  // without any conversion.
  service.SetLanguage(5);
  index->desc->serviceName = service;

  Create();
  u16 reindex = 0, autoValues = 0;
  ASSERT_EQ(Initialize(reindex, autoValues), 0);
  NxDBIdxDescList* list = admin_->GetDBIdxDescList();
  ASSERT_NE(list, nullptr);
  const NxDBIdxDescEntry* listed = nullptr;
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const NxDBIdxDescEntry* e = list->Element(i);
    // Class 150 also has an extent entry with an empty name; the length test skips it. Walking the
    // list keeps the result independent of how SearchDesc compares names of different code sets.
    if (e != nullptr && e->classNumber == 150 && e->indexName.Len() > 0) listed = e;
  }
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(Text(listed->indexName), "byTitle");
  EXPECT_EQ(listed->indexName.GetCodeSet(), NxCODESET_NONE);
  EXPECT_EQ(listed->indexName.GetLanguage(), 0);
  EXPECT_EQ(Text(listed->serviceName), "svc");
  EXPECT_EQ(listed->serviceName.GetCodeSet(), NxCODESET_NONE);
  EXPECT_EQ(listed->serviceName.GetLanguage(), 0);
}

TEST_F(AdminIdxDescTest, ConfiguredStatesApplyAtCreateAndADisabledIndexStaysDisabled) {
  // The path uses "idxdb", the name the fixture gave the database, and then the index name. An
  // extent is addressed by its class name, as with "System" below.
  config_.SetPath({"databases", "idxdb", "indexes", "byName"}, "disabled", "1");
  config_.SetPath({"databases", "idxdb", "indexes", "byAge"}, "paused", "1");
  config_.SetPath({"databases", "idxdb", "indexes", "System"}, "disabled", "1");
  Create();
  u16 reindex = 0, autoValues = 0;
  ASSERT_EQ(Initialize(reindex, autoValues), 0);
  ASSERT_NE(Find(130, "byName"), nullptr);
  // Disabling shows up twice, as a flag in the kind and as the state.
  EXPECT_NE(Find(130, "byName")->kind & NxDBIDXDESC_KIND_DISABLED, 0u);
  EXPECT_EQ(Find(130, "byName")->state, NxDBIDXDESC_STATE_DISABLED);
  EXPECT_EQ(Find(130, "byAge")->state, NxDBIDXDESC_STATE_PAUSED);
  EXPECT_EQ(Find(50, "")->state, NxDBIDXDESC_STATE_ACTIVE);  // system classes are left alone
  EXPECT_EQ(Find(120, "")->state, NxDBIDXDESC_STATE_ACTIVE);

  // Reorganisations, one after the other: without the key the index stays
  // disabled; with the key at 0 it is enabled again unless it is optional.
  struct Pass {
    const char* what;
    const char* disabled;  // null: the key removed
    const char* optional;
    u32 expected;
    bool optionalKind;
  } passes[] = {
      {"key removed", nullptr, nullptr, NxDBIDXDESC_STATE_DISABLED, false},
      {"made optional", nullptr, "1", NxDBIDXDESC_STATE_DISABLED, true},
      {"0 on an optional index", "0", nullptr, NxDBIDXDESC_STATE_DISABLED, true},
      {"optional taken back", "0", "0", NxDBIDXDESC_STATE_DISABLED, false},
      {"0", "0", nullptr, NxDBIDXDESC_STATE_ACTIVE, false},
  };
  db_.SetRunningMode(NxRM_REORG);
  // The passes build on each other, so their order matters. The second sets the optional flag; the
  // third has no optional key, so the flag stays and "disabled" at 0 has no effect. The fourth
  // clears the flag but leaves the index disabled in that same pass. Only the fifth, starting
  // without the flag, makes it active.
  for (const Pass& p : passes) {
    // Each pass has its own scope, so keys from the start of the test or from an earlier pass do
    // not carry over. The availability setting must therefore be repeated.
    ConfigScope pass;
    pass.Set("", "checkIndexServicesAvailability", "0");
    if (p.disabled != nullptr) pass.SetPath({"databases", "idxdb", "indexes", "byName"}, "disabled", p.disabled);
    if (p.optional != nullptr) pass.SetPath({"databases", "idxdb", "indexes", "byName"}, "optional", p.optional);
    ASSERT_EQ(Initialize(reindex, autoValues), 0) << p.what;
    EXPECT_EQ(reindex, 1) << p.what;
    EXPECT_EQ(Find(130, "byName")->state, p.expected) << p.what;
    EXPECT_EQ((Find(130, "byName")->kind & NxDBIDXDESC_KIND_OPTIONAL) != 0, p.optionalKind) << p.what;
    EXPECT_EQ(Find(130, "byAge")->state, NxDBIDXDESC_STATE_ACTIVE) << p.what;  // build states end
  }
  db_.ResetRunningMode(NxRM_REORG);
}

TEST_F(AdminIdxDescTest, AnUpdateWhileRestoringAppliesNothingAndIsReported) {
  Create();
  u16 reindex = 0, autoValues = 0;
  ASSERT_EQ(Initialize(reindex, autoValues), 0);
  NxEventCapture capture;
  capture.Listen(7, 0);
  NxDBIdxDescList requested(0);
  // A copy, so setting the state changes only the request and not the administration's list.
  NxDBIdxDescEntry paused = *Find(130, "byAge");
  paused.state = NxDBIDXDESC_STATE_PAUSED;
  ASSERT_EQ(requested.Append(paused, nullptr), 0);
  // With this flag the call still answers 0, so the caller sees no error; only the unchanged state
  // and the event show that the request was dropped. No transaction is opened because nothing is
  // written.
  EXPECT_EQ(admin_->_rp_UpdateDBIdxDescList(requested, 0x40000000u), 0);
  EXPECT_EQ(Find(130, "byAge")->state, NxDBIDXDESC_STATE_ACTIVE);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_NE(capture.events()[0].text.find("[UpdateDBIdxDescList] ignored while restoring"),
            std::string::npos);
}

TEST_F(AdminIdxDescTest, AnUpdateChangesStatesSavesTheListAndReportsEachChange) {
  Create();
  u16 reindex = 0, autoValues = 0;
  ASSERT_EQ(Initialize(reindex, autoValues), 0);
  NxEventCapture capture;
  capture.Listen(7, 0);

  NxDBIdxDescList requested(0);
  NxDBIdxDescEntry paused = *Find(130, "byAge");
  paused.state = NxDBIDXDESC_STATE_PAUSED;
  ASSERT_EQ(requested.Append(paused, nullptr), 0);
  // The update saves the list to its record, so it runs inside a transaction; the record is read
  // back after the commit.
  ASSERT_GE(manager_.Begin(&resource_, 0, 1), 0);
  EXPECT_EQ(admin_->_rp_UpdateDBIdxDescList(requested, 0), 0);
  ASSERT_GE(manager_.Commit(&resource_, 0, 1), 0);
  EXPECT_EQ(Find(130, "byAge")->state, NxDBIDXDESC_STATE_PAUSED);
  std::unique_ptr<NxDBIdxDescList> stored = Stored();
  NxDBIdxDescEntry* saved = nullptr;
  u32 at = 0;
  // saved points into the list that stored owns, so stored must outlive it.
  ASSERT_EQ(stored->SearchDesc(130, NxString("byAge"), &at, &saved), 0);
  EXPECT_EQ(saved->state, NxDBIDXDESC_STATE_PAUSED);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_NE(capture.events()[0].text.find(
                "byAge of class 130; state was changed from 'ok' to 'paused' with ret:0"),
            std::string::npos)
      << capture.events()[0].text;

  // An index the database does not have: refused, nothing saved.
  NxDBIdxDescList unknown(0);
  // Copied from the valid request, so class 130 and the paused state are fine and the unknown
  // index name alone causes the refusal.
  NxDBIdxDescEntry missing = paused;
  missing.indexName = NxString("byShoeSize");
  ASSERT_EQ(unknown.Append(missing, nullptr), 0);
  EXPECT_EQ(admin_->_rp_UpdateDBIdxDescList(unknown, 0), ERR_NX_ILLEGAL_PARAMETER);
  // The count goes from one to two: a refused change is reported as well.
  EXPECT_EQ(capture.events().size(), 2u);
}

}  // namespace
