// Schema modifications that meet what the dictionary holds, on real
// files: re-adding a class (the stored version serves, or a new version
// with new numbers), indexes reaching the stored versions, and deleting
// classes (a revision of its own, or the refusal of a referenced one that
// changes nothing).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/dict_files.h"

namespace {

// Each test gets its own directory, kernel and dictionary. The description records live in store_,
// outside the dictionary, so they outlast a Close and a Reopen, and a test can count them
// directly.
class DictModifyTest : public ::testing::Test {
 protected:
  // The kernel's configuration is built from the path of dir_, so dir_ has to be declared ahead of
  // kernel_; members are initialized in order of declaration, not in the order written here.
  DictModifyTest() : kernel_(nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n")) {}
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    dict_ = std::make_unique<nxtest::FilesDict>(&store_);
    ASSERT_EQ(dict_->Connect("LOCAL"), 0);
  }
  // The dictionary goes first, while the kernel it runs on and the store it points to still exist.
  void TearDown() override { dict_.reset(); }

  // Index version, layout version, revision.
  std::vector<u16> Versions() {
    // The zeros are what a failed GetVersions would leave in the result. As an example of the
    // order, {0, 1, 2} means no index change, one layout change and two revisions.
    u16 index = 0, layout = 0, revision = 0;
    EXPECT_EQ(dict_->GetAdmin()->GetVersions(index, layout, revision), 0);
    return {index, layout, revision};
  }
  int Create() { return dict_->Create(NxString("dict"), NxOPEN_EXCLUSIVE, 0, nullptr); }
  // This opens the same object again, so the dictionary must have been closed before. The null
  // master makes it a dictionary that stands alone.
  int Reopen() {
    return dict_->Open(NxString("dict"), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0);
  }
  // The caller owns the result until AddDesc takes it. The table keeps it for a new class or a new
  // version; when AddDesc answers WRN_NX_SAME_DESCS_OLD_VERSION, the caller still has to delete
  // it.
  static NxMetaPersClass* NewClass(const char* name) {
    auto* cls = new NxMetaPersClass();
    cls->SetTypeName(NxString(name));
    cls->SetClassAttr(NxCREATEABLE);
    return cls;
  }
  bool InTable(const char* name) {
    NxMetaTypeHandle* handle = nullptr;
    return dict_->GetApplicationTable()->GetClassDesc(handle, NxString(name)) == 0;
  }

  // The order of these members matters: each may use the ones above it, and destruction runs from
  // the bottom up.
  nxtest::TempDir dir_;
  nxtest::StartedKernel kernel_;
  nxtest::DescRecordStore store_;
  std::unique_ptr<nxtest::FilesDict> dict_;
};

// Adding a class the dictionary holds already: the stored version serves
// when nothing changed or only its indexes did; a changed layout makes a
// new version with a new layout number.
class ReAddTest : public DictModifyTest {
 protected:
  // TPerson with the members age and name and, when asked, the index
  // byName.
  static NxMetaPersClass* Person(bool withIndex, bool withEmail = false) {
    // Names, types and order are the same on each call, so two descriptions made with equal
    // arguments compare as unchanged. The e-mail member goes last and is the only difference in
    // layout.
    NxMetaPersClass* cls = NewClass("TPerson");
    const char* names[] = {"age", "name", "email"};
    const u8 types[] = {static_cast<u8>(Nx4B_T), static_cast<u8>(NxSTRING_T),
                        static_cast<u8>(NxSTRING_T)};
    for (int k = 0; k < (withEmail ? 3 : 2); ++k) {
      auto* m = new NxTypeMember();
      m->SetMemberName(NxString(names[k]));
      m->SetTypeId(types[k]);
      m->SetStorageClass(NxDEFAULT);
      cls->AppendMember(m);
    }
    if (withIndex) nxtest::AddIndexOn(cls, "name", "byName");
    return cls;
  }
  // The first revision: TPerson without index.
  void AddFirstPerson() {
    // A failing ASSERT leaves only this helper, not the test that called it. The first class is
    // answered with a warning code, not 0, and raises just the revision: the index and layout
    // numbers stay at 0.
    ASSERT_EQ(Create(), 0);
    ASSERT_EQ(dict_->BeginModify(), 0);
    u16 changes = 0;
    ASSERT_EQ(dict_->AddDesc(Person(false), changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
    ASSERT_EQ(dict_->EndModify(), 0);
    ASSERT_EQ(Versions(), (std::vector<u16>{0, 0, 1}));
  }
  // The table gives the newest version's handle, and the walk follows the links to older ones. An
  // unknown name counts as 0 versions.
  u32 NumVersions(const char* name) {
    NxMetaTypeHandle* handle = nullptr;
    if (dict_->GetApplicationTable()->GetClassDesc(handle, NxString(name)) != 0) return 0;
    u32 n = 0;
    for (NxMetaTypeHandle* h = handle; h != nullptr; h = h->GetOlderVersion()) ++n;
    return n;
  }
  // Returns null when the name is unknown or the description cannot be had. The error code is
  // dropped, so callers check the pointer. The description belongs to the dictionary and must not
  // be deleted by the test.
  NxMetaPersClass* Newest(const char* name) {
    NxMetaTypeHandle* handle = nullptr;
    if (dict_->GetApplicationTable()->GetClassDesc(handle, NxString(name)) != 0) return nullptr;
    int error = 0;
    NxMetaType* desc = handle->GetClassPtr(error, 1);
    return desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  }
};

TEST_F(ReAddTest, AnUnchangedClassKeepsItsVersionAndMakesNoRevision) {
  AddFirstPerson();
  ASSERT_EQ(dict_->BeginModify(), 0);
  NxMetaPersClass* again = Person(false);
  // The start value is one AddDesc would not report, so the 0 checked below must have been written
  // by the call.
  u16 changes = 0xFFFF;
  EXPECT_EQ(dict_->AddDesc(again, changes, 0, nullptr), WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(changes, 0);
  // Although the table does not take this description, it is given the id of the stored version it
  // matched.
  EXPECT_EQ(again->GetDescId().classNumber, NxMINUSERCLASSID);
  EXPECT_EQ(again->GetDescId().version, 0);
  EXPECT_EQ(dict_->EndModify(), 0);
  EXPECT_EQ(NumVersions("TPerson"), 1u);
  // A modification that changed nothing ends successfully without using up a revision number.
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 1}));
  delete again;  // the stored version serves; the table never took it
}

TEST_F(ReAddTest, AChangedLayoutMakesANewVersionAndRaisesTheLayoutNumber) {
  AddFirstPerson();
  ASSERT_EQ(dict_->BeginModify(), 0);
  NxMetaPersClass* changed = Person(false, true);
  u16 changes = 0;
  EXPECT_EQ(dict_->AddDesc(changed, changes, 0, nullptr), WRN_NX_SAME_DESCS_NEW_VERSION);
  // Only the layout flag is set, so of the numbers below the layout rises from 0 to 1 and the
  // revision from 1 to 2, while the index number stays at 0.
  EXPECT_EQ(changes, SAME_DESCS_DISK_LAYOUT_CHANGED);
  EXPECT_EQ(changed->GetDescId().classNumber, NxMINUSERCLASSID);
  EXPECT_EQ(changed->GetDescId().version, 1);
  EXPECT_EQ(dict_->EndModify(), 0);
  EXPECT_EQ(NumVersions("TPerson"), 2u);
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 1, 2}));

  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  ASSERT_EQ(dict_->GetAdmin()->GetRevision(0, revisions, updates), 0);
  // Element 0 is the revision that added the class, and element 1 is this change, which names
  // revision 1 as its predecessor.
  ASSERT_EQ(revisions.GetNum(), 2u);
  EXPECT_EQ(revisions.Element(1)->revision, 2);
  EXPECT_EQ(revisions.Element(1)->revision_predec, 1);
  EXPECT_EQ(revisions.Element(1)->changes, SAME_DESCS_DISK_LAYOUT_CHANGED);

  // Closing and opening again shows that the second version and the numbers were stored and not
  // just held in memory.
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(NumVersions("TPerson"), 2u);
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 1, 2}));
}

TEST_F(ReAddTest, ANewIndexAloneReachesTheStoredVersion) {
  AddFirstPerson();
  ASSERT_EQ(dict_->BeginModify(), 0);
  NxMetaPersClass* indexed = Person(true);
  u16 changes = 0;
  EXPECT_EQ(dict_->AddDesc(indexed, changes, 0, nullptr), WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(changes, SAME_DESCS_INDEX_CHANGED);
  EXPECT_EQ(indexed->GetDescId().version, 0);
  // The stored version now has the index of the added description.
  NxMetaPersClass* stored = Newest("TPerson");
  ASSERT_NE(stored, nullptr);
  // The two must be different objects, or the index count below would only show what the test
  // itself put into its description.
  ASSERT_NE(stored, indexed);
  EXPECT_EQ(stored->GetNumIdxDescs(), 1u);
  EXPECT_EQ(dict_->EndModify(), 0);
  EXPECT_EQ(NumVersions("TPerson"), 1u);
  // An index alone raises the index number and the revision. The layout number and the class
  // version stay at 0, since the stored objects keep their form.
  EXPECT_EQ(Versions(), (std::vector<u16>{1, 0, 2}));

  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  ASSERT_EQ(dict_->GetAdmin()->GetRevision(0, revisions, updates), 0);
  // The log holds one entry, for the index that was added; its predecessor is revision 1, the
  // state before this modification.
  ASSERT_EQ(updates.GetNum(), 1u);
  const NxUpdateLogEntry* built = updates.Element(0);
  EXPECT_EQ(built->attr, NxUPDLOG_INSERTED);
  EXPECT_EQ(built->classid, NxMINUSERCLASSID);
  EXPECT_EQ(std::string(built->idxname.StrGet()), "byName");
  EXPECT_EQ(built->revision_predec, 1);
  delete indexed;  // the stored version keeps its own link to the index
}

TEST_F(ReAddTest, ADeletedClassIsGoneForGoodWithARevisionThatSaysSo) {
  AddFirstPerson();
  NxMetaPersClass* stored = Newest("TPerson");
  ASSERT_NE(stored, nullptr);
  // The record number has to be read before the deletion, because the description it comes from
  // goes away with the class.
  const u32 record = stored->GetObjId().L;
  ASSERT_EQ(store_.records.count(record), 1u);
  ASSERT_EQ(dict_->BeginModify(), 0);
  EXPECT_EQ(dict_->DeleteDesc(NxString("TPerson")), 0);
  EXPECT_EQ(dict_->EndModify(), 0);
  EXPECT_FALSE(InTable("TPerson"));
  EXPECT_EQ(store_.records.count(record), 0u);
  // The deletion is a revision of its own, marked as one.
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 2}));
  NxRevisionLogs revisions;
  NxUpdateLogs updates;
  ASSERT_EQ(dict_->GetAdmin()->GetRevision(0, revisions, updates), 0);
  ASSERT_EQ(revisions.GetNum(), 2u);
  EXPECT_EQ(revisions.Element(1)->changes, 0x8000);

  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_FALSE(InTable("TPerson"));
  // 28 descriptions are left without TPerson. The next test counts 30 with its two application
  // classes stored, so nothing of the deleted class remains in the table.
  EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 28u);
}

TEST_F(ReAddTest, DeletingAReferencedClassIsRefusedAndChangesNothing) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->BeginModify(), 0);
  u16 changes = 0;
  ASSERT_EQ(dict_->AddDesc(NewClass("TAddress"), changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  NxMetaPersClass* person = NewClass("TPerson");
  auto* home = new NxPersClassMember();
  home->SetMemberName(NxString("home"));
  // The member refers to TAddress by name. This is the reference that later stands in the way of
  // deleting that class.
  home->SetLinkName(NxString("TAddress"));
  home->SetAccMeth(NxINDIRECT);
  home->SetStorageClass(NxDEFAULT);
  person->AppendMember(home);
  ASSERT_EQ(dict_->AddDesc(person, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  ASSERT_EQ(dict_->EndModify(), 0);
  // Versions and record count are taken after the successful modification, as the state the
  // refused one must leave behind.
  const std::vector<u16> before = Versions();
  const size_t records = store_.records.size();

  ASSERT_EQ(dict_->BeginModify(), 0);
  // The deletion itself is accepted. References are checked when the modification ends, so the
  // refusal comes from EndModify.
  EXPECT_EQ(dict_->DeleteDesc(NxString("TAddress")), 0);
  // Emptying the list first makes entry 0 the error that EndModify adds, whatever earlier steps
  // may have left there.
  dict_->GetLinkErrorMgr()->Clear();
  EXPECT_EQ(dict_->EndModify(), ERR_DICT_INCONSISTENT_DELETE_OPERATION);
  NxLinkError* error = nullptr;
  ASSERT_EQ(dict_->GetLinkErrorMgr()->Get(error, 0), 0);
  EXPECT_EQ(std::string(error->GetErrorString().StrGet()),
            "Class <TPerson> has a reference to deleted class <TAddress>");
  // The failed EndModify has also ended the modification: the flag is off without a call to
  // AbortModify, and the class is back in the table.
  EXPECT_EQ(dict_->GetDictFlags() & NxClassDict::kModifying, 0u);
  EXPECT_TRUE(InTable("TAddress"));
  EXPECT_EQ(Versions(), before);
  EXPECT_EQ(store_.records.size(), records);

  ASSERT_EQ(dict_->Close(), 0);
  // The table in memory could look right while the files do not, so the same checks are repeated
  // on what a new open reads.
  ASSERT_EQ(Reopen(), 0);
  EXPECT_TRUE(InTable("TAddress"));
  EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 30u);
  EXPECT_EQ(Versions(), before);
}

TEST_F(ReAddTest, AnIndexThatComesWithANewVersionReachesTheOlderVersion) {
  AddFirstPerson();
  ASSERT_EQ(dict_->BeginModify(), 0);
  NxMetaPersClass* changed = Person(true, true);
  u16 changes = 0;
  EXPECT_EQ(dict_->AddDesc(changed, changes, 0, nullptr), WRN_NX_SAME_DESCS_NEW_VERSION);
  // Both flags are reported together, because this description adds the e-mail member and the
  // index in one step.
  EXPECT_EQ(changes, SAME_DESCS_DISK_LAYOUT_CHANGED | SAME_DESCS_INDEX_CHANGED);
  EXPECT_EQ(changed->GetDescId().version, 1);
  NxMetaTypeHandle* newest = nullptr;
  ASSERT_EQ(dict_->GetApplicationTable()->GetClassDesc(newest, NxString("TPerson")), 0);
  ASSERT_NE(newest->GetOlderVersion(), nullptr);
  int error = 0;
  // The older version was stored without an index, so the count of 1 below can only come from this
  // modification passing the new index on to it.
  NxMetaType* older = newest->GetOlderVersion()->GetClassPtr(error, 1);
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(older->cast2NxMetaPersClass()->GetNumIdxDescs(), 1u);
  EXPECT_EQ(dict_->EndModify(), 0);
  // Index and layout number each rise by one, but both changes share a single revision, which goes
  // from 1 to 2.
  EXPECT_EQ(Versions(), (std::vector<u16>{1, 1, 2}));
  // Both versions hold the index; closing unloads both without harm.
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(NumVersions("TPerson"), 2u);
}

// The modifications above on a reopened dictionary, whose system classes
// are built when the modification first needs them (the descriptions of
// members, indexes and their entries while the change is stored): the
// same versions, numbers and stored indexes as after the creation.
TEST_F(ReAddTest, ChangesOnAReopenedDictionaryStoreAsOnANewOne) {
  // The first two fields choose the description to add; the others are what AddDesc, the
  // dictionary's numbers and the stored class must show afterwards.
  struct Step {
    bool withIndex;
    bool withEmail;
    int added;
    u16 changes;
    u16 version;
    std::vector<u16> versions;
    u32 indexes;
  };
  // The steps build on each other, so their order is fixed. The third adds only the e-mail member
  // to a class that already has byName, so just the layout changes and the numbers go from {1, 0,
  // 2} to {1, 1, 3}. The fourth repeats it, and version 1 serves with all numbers unchanged.
  const Step steps[] = {
      {false, false, WRN_NX_DIFFERENT_DESCS, 0, 0, {0, 0, 1}, 0},
      {true, false, WRN_NX_SAME_DESCS_OLD_VERSION, SAME_DESCS_INDEX_CHANGED, 0, {1, 0, 2}, 1},
      {true, true, WRN_NX_SAME_DESCS_NEW_VERSION, SAME_DESCS_DISK_LAYOUT_CHANGED, 1, {1, 1, 3}, 1},
      {true, true, WRN_NX_SAME_DESCS_OLD_VERSION, 0, 1, {1, 1, 3}, 1},
  };
  ASSERT_EQ(Create(), 0);
  for (const Step& step : steps) {
    // The trace shows the two flags as digits: "10" is the step with the index and without the
    // e-mail member.
    SCOPED_TRACE(std::to_string(step.withIndex) + std::to_string(step.withEmail));
    // Each step starts from a fresh open, so it cannot lean on system classes that the creation or
    // the step before has built.
    ASSERT_EQ(dict_->Close(), 0);
    ASSERT_EQ(Reopen(), 0);
    ASSERT_EQ(dict_->BeginModify(), 0);
    NxMetaPersClass* cls = Person(step.withIndex, step.withEmail);
    u16 changes = 0xFFFF;
    EXPECT_EQ(dict_->AddDesc(cls, changes, 0, nullptr), step.added);
    EXPECT_EQ(changes, step.changes);
    EXPECT_EQ(cls->GetDescId().classNumber, NxMINUSERCLASSID);
    EXPECT_EQ(cls->GetDescId().version, step.version);
    ASSERT_EQ(dict_->EndModify(), 0);
    // Only this answer leaves the description with the test. After the others the table holds it,
    // and deleting it here would free it twice.
    if (step.added == WRN_NX_SAME_DESCS_OLD_VERSION) delete cls;  // the stored version serves
    EXPECT_EQ(Versions(), step.versions);
    // Read back from the files by a fresh open.
    ASSERT_EQ(dict_->Close(), 0);
    ASSERT_EQ(Reopen(), 0);
    NxMetaPersClass* stored = Newest("TPerson");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetDescId().version, step.version);
    EXPECT_EQ(stored->GetNumIdxDescs(), step.indexes);
    NxMetaType* prepared = nullptr;
    // Newest only fetches the stored description; Get must also bring it to the state in which it
    // can be used.
    ASSERT_EQ(dict_->Get(&prepared, NxString("TPerson")), 0);
    EXPECT_EQ(prepared->GetState(), NxREADYFORWORK);
  }
}

}  // namespace
