// The master dictionary on real files: its open, creation and import,
// sub-dictionaries listed and unlisted, the mapping and the revisions its
// update records, the version check of its sub-dictionaries, look-ups by
// unique id against the sub-dictionaries themselves, look-ups racing a
// sub-dictionary's addition and removal, and failed writes of an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxclassidentifier.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/test/schema/master_dict_fixture.h"
#include "nxcore/test/schema/master_files.h"
#include "storage/test/fault_file_table.h"

namespace {

using nxtest::MasterFilesFixture;
using nxtest::VersionsOf;

// Two sub-dictionaries whose user classes share their class numbers.
class MasterFilesTest : public MasterFilesFixture {
 protected:
  // The text is handed to the fixture as configuration; a derived class can pass settings this way
  // before a master exists.
  explicit MasterFilesTest(const std::string& config = "") : MasterFilesFixture(config) {}
  // Both dictionaries get two classes in the same order, so TPerson and TCar share one local
  // number and TCity and TBoat the other. Tests of unique ids depend on that collision.
  void TwoSubs() {
    ASSERT_EQ(MakeSub("subA", {Class("TPerson"), Class("TCity")}), 0);
    ASSERT_EQ(MakeSub("subB", {Class("TCar"), Class("TBoat")}), 0);
  }
  // Lists subA before subB. The order fixes the positions: subA is at 0, subB at 1.
  void MasterOfTwo() {
    TwoSubs();
    ASSERT_EQ(CreateMaster(), 0);
    ASSERT_EQ(master_->AddDictionary(NxString("subA")), 0);
    ASSERT_EQ(master_->AddDictionary(NxString("subB")), 0);
  }
  // Counts the sub-dictionaries that are open as children, which can be fewer than
  // GetNumDictionaries reports as listed. A missing list counts as 0.
  int Children() {
    int n = 0;
    const NxBaseList* children = master_->GetChildren();
    for (NxBaseListItem* i = children != nullptr ? children->GetFirst() : nullptr; i != nullptr;
         i = NxBaseList::GetNext(i)) {
      ++n;
    }
    return n;
  }
};

// ---------------------------------------------------------------------------
// Open

class DeferredMasterTest : public MasterFilesTest {
 protected:
  DeferredMasterTest() : MasterFilesTest("[masterschemata\\master]\ndeferredSubSchemaOpen=1\n") {}
};

TEST_F(DeferredMasterTest, OpensWithoutItsSubDictionariesUntilALookUpNeedsOne) {
  MasterOfTwo();
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(Children(), 0);
  // Both are listed although neither is open yet.
  EXPECT_EQ(master_->GetNumDictionaries(), 2);
  NxMetaTypeHandle* handle = nullptr;
  // The qualifier names subB, so that one alone is opened and subA stays closed.
  ASSERT_EQ(master_->GetClassDesc(handle, NxString("TCar@subB")), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Children(), 1);
}

TEST_F(MasterFilesTest, OpenOpensEverySubDictionaryAndFailsClosedWhenOneIsMissing) {
  MasterOfTwo();
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(Children(), 2);
  ASSERT_EQ(master_->Close(), 0);
  // Removes whatever starts with "subB" in the test directory; rfind with position 0 can match at
  // the start of the name only.
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
    if (f.path().filename().string().rfind("subB", 0) == 0) std::filesystem::remove_all(f.path());
  }
  const int rc = OpenMaster();
  // The sub-dictionary's own reason, not the master's summary of it.
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, ERR_NX_SUBSCHEMA_OPEN);
  EXPECT_NE(master_->GetState(), NxOPENED);
  // Not even subA stays attached, although its files are intact.
  EXPECT_EQ(Children(), 0);
}

// ---------------------------------------------------------------------------
// Creating, listing and unlisting sub-dictionaries

TEST_F(MasterFilesTest, ListingAListedNameOrUnlistingAnUnlistedOneChangesNothing) {
  MasterOfTwo();
  const auto mapping = Mapping();
  const auto versions = VersionsOf(master_.get());
  const auto logs = LogsOf(master_.get());
  EXPECT_EQ(master_->AddDictionary(NxString("subA")), ERR_NX_DUPLICATE_ENTRY);
  EXPECT_EQ(master_->RemoveDictionary(NxString("subC")), ERR_NX_KEY_NOT_FOUND);
  // The comparison runs after a reopen, so it covers what is stored in the files and not just the
  // state in memory.
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(master_->GetNumDictionaries(), 2);
  EXPECT_EQ(Mapping(), mapping);
  EXPECT_EQ(VersionsOf(master_.get()), versions);
  EXPECT_EQ(LogsOf(master_.get()), logs);
}

TEST_F(MasterFilesTest, AReadOnlyMasterRefusesChanges) {
  MasterOfTwo();
  // subC exists, so the refusal below is due to the read-only open and not to a missing
  // dictionary.
  ASSERT_EQ(MakeSub("subC", {Class("TShip")}), 0);
  ASSERT_EQ(ReopenMaster(NxOPEN_READ), 0);
  EXPECT_EQ(master_->AddDictionary(NxString("subC")), ERR_NX_NO_EXCLUSIVE_ACCESS);
  EXPECT_EQ(master_->RemoveDictionary(NxString("subA")), ERR_NX_NO_EXCLUSIVE_ACCESS);
  EXPECT_EQ(master_->GetNumDictionaries(), 2);
}

// A master in client work: every change is refused before anything runs.
class ClientMaster : public nxtest::TestMaster {
 public:
  // Reporting client mode is the one difference from TestMaster, so the refusals below follow from
  // it.
  NxCommMode GetCommMode() const override { return NxCM_CLIENT; }
};

TEST(MasterClientWork, ChangesAreRefused) {
  ClientMaster master;
  const NxString name("subA");
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"AddDictionary", [&] { return master.AddDictionary(name); }},
      {"RemoveDictionary", [&] { return master.RemoveDictionary(name); }},
      {"Create", [&] { return master.Create(name, NxOPEN_EXCLUSIVE, 0, nullptr); }},
      {"Update", [&] { return master.Update(name, NxOPEN_EXCLUSIVE, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ERR_NX_REMOTE_NOT_ALLOWED);
  }
  // The refused AddDictionary left no entry in the directory.
  EXPECT_EQ(master.GetBaseDirectory()->GetNum(), 0);
}

TEST_F(MasterFilesTest, AnImportedDictionaryKeepsItsIdsVersionsAndLogs) {
  ASSERT_EQ(MakeSub("subA", {Class("TPerson"), Class("TCity")}), 0);
  // Adding an index gives subA a revision and an update log of its own, so the comparisons of logs
  // below do not merely compare empty lists.
  ASSERT_EQ(ModifySub("subA",
                      [&](NxClassDict& d) { return ReAdd(d, Class("TPerson", {"a"}, "byA")); }),
            0);
  // Naming a dictionary here imports it into the new master, in contrast to AddDictionary, which
  // lists it afterwards.
  ASSERT_EQ(CreateMaster("subA"), 0);
  NxClassDict* sub = Sub("subA");
  ASSERT_NE(sub, nullptr);
  for (const auto& m : Mapping()) {
    SCOPED_TRACE(m.name);
    // The import takes the local numbers over as unique numbers. Listing with AddDictionary hands
    // out new ones from 10000 up instead.
    EXPECT_EQ(m.unique, m.local);
  }
  // UserEntry answers a dictId of -1 for a class without a mapping entry, so this makes sure that
  // TCity has one.
  EXPECT_NE(UserEntry("TCity").dictId, -1);
  EXPECT_EQ(VersionsOf(master_.get()), VersionsOf(sub));
  EXPECT_EQ(LogsOf(master_.get()), LogsOf(sub));
  ASSERT_EQ(ReopenMaster(), 0);
  // The sub-dictionary is fetched anew; the pointer from before the reopen is not used again.
  EXPECT_EQ(VersionsOf(master_.get()), VersionsOf(Sub("subA")));
  EXPECT_EQ(UserEntry("TCity").unique, UserEntry("TCity").local);
}

// ---------------------------------------------------------------------------
// The mapping

TEST_F(MasterFilesTest, ASecondSubDictionaryGetsUniqueNumbersAndSharesTheSystemClasses) {
  MasterOfTwo();
  const auto person = UserEntry("TPerson");
  const auto car = UserEntry("TCar");
  const auto boat = UserEntry("TBoat");
  const auto city = UserEntry("TCity");
  // The collision of local numbers that makes unique numbers necessary: the first class of subA
  // and the first of subB have the same one, and so do the second ones.
  EXPECT_EQ(car.local, person.local);
  EXPECT_EQ(boat.local, city.local);
  const std::vector<u16> uniques = {person.unique, city.unique, car.unique, boat.unique};
  for (u16 unique : uniques) EXPECT_GE(unique, 10000);
  // A set drops duplicates, so a size of 4 means that the four numbers differ pairwise.
  EXPECT_EQ(std::set<u16>(uniques.begin(), uniques.end()).size(), 4u);
  EXPECT_EQ(car.dictId, DirectoryId("subB"));
  // Each system class has one entry, of dictionary id 0, its own id.
  std::vector<u16> system;
  for (const auto& m : Mapping()) {
    if (NxClassDict::IsUserClassId(m.local) != 0) continue;
    EXPECT_EQ(m.dictId, 0) << m.name;
    EXPECT_EQ(m.unique, m.local) << m.name;
    system.push_back(m.local);
  }
  ASSERT_FALSE(system.empty());
  std::sort(system.begin(), system.end());
  // In the sorted list equal numbers would be neighbours. Finding none shows that a system class
  // present in both sub-dictionaries was mapped once, not once for each.
  EXPECT_EQ(std::adjacent_find(system.begin(), system.end()), system.end());
  // Stored: the reopened master maps the same.
  const auto mapping = Mapping();
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(Mapping(), mapping);
}

TEST_F(MasterFilesTest, AClassDeletedInASubDictionaryLosesItsEntryAtTheNextUpdate) {
  MasterOfTwo();
  const auto person = UserEntry("TPerson");
  ASSERT_EQ(master_->Close(), 0);
  // The master is closed while subA changes, so it learns of the deletion only when the update
  // compares subA with the mapping.
  ASSERT_EQ(ModifySub("subA", [](NxClassDict& d) { return DeleteClass(d, "TCity"); }), 0);
  ASSERT_EQ(master_->Update(NxString("master"), NxOPEN_EXCLUSIVE, nullptr), 0);
  EXPECT_EQ(UserEntry("TCity").dictId, -1);
  // The class that remains keeps its entry unchanged, unique number included: an update does not
  // renumber.
  EXPECT_EQ(UserEntry("TPerson"), person);
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(UserEntry("TCity").dictId, -1);
}

// ---------------------------------------------------------------------------
// Revisions

TEST_F(MasterFilesTest, ListingAndUnlistingRecordAddedClassesWithoutUpdateLog) {
  ASSERT_NO_FATAL_FAILURE(TwoSubs());
  ASSERT_EQ(CreateMaster(), 0);
  const auto before = VersionsOf(master_.get());
  ASSERT_EQ(master_->AddDictionary(NxString("subA")), 0);
  ASSERT_EQ(master_->RemoveDictionary(NxString("subA")), 0);
  // One listing and one unlisting raise the third number by 2 and leave the others alone: {a, b,
  // 5} becomes {a, b, 7}. The cast is needed because u16 + int is an int, which may not be
  // narrowed inside braces.
  EXPECT_EQ(VersionsOf(master_.get()),
            (std::vector<u16>{before[0], before[1], static_cast<u16>(before[2] + 2)}));
  const auto logs = LogsOf(master_.get());
  ASSERT_GE(logs.revisions.size(), 2u);
  // Checks the last two revisions, the listing's and the unlisting's; the removal is recorded with
  // the same code as the addition. The size check above keeps size() - 2 from wrapping around in
  // size_t.
  for (size_t i = logs.revisions.size() - 2; i < logs.revisions.size(); ++i) {
    EXPECT_EQ(logs.revisions[i].second, SAME_DESCS_CLASSES_ADDED);
  }
  EXPECT_TRUE(logs.updates.empty());
  // Unlisting also took the mapping entries of subA's classes out.
  EXPECT_EQ(UserEntry("TPerson").dictId, -1);
}

TEST_F(MasterFilesTest, AnIndexAddedInASubDictionaryBecomesARevisionOfTheMaster) {
  MasterOfTwo();
  const auto car = UserEntry("TCar");
  const auto before = VersionsOf(master_.get());
  // Listing the two sub-dictionaries has already recorded revisions, so the test counts from here.
  const size_t revisions = LogsOf(master_.get()).revisions.size();
  ASSERT_EQ(master_->Close(), 0);
  // TCar is put back with an index byA over its member a, while the master is closed.
  ASSERT_EQ(ModifySub("subB",
                      [&](NxClassDict& d) { return ReAdd(d, Class("TCar", {"a"}, "byA")); }),
            0);
  // Outside an update the changed sub-dictionary is refused.
  EXPECT_EQ(OpenMaster(), ERR_NX_SCHEMA_MODIFIED);
  ASSERT_EQ(master_->Update(NxString("master"), NxOPEN_EXCLUSIVE, nullptr), 0);
  // A changed index raises the second number as well as the third, whereas a listing raises the
  // third alone: {a, 0, 2} would become {a, 1, 3}.
  EXPECT_EQ(VersionsOf(master_.get()),
            (std::vector<u16>{before[0], static_cast<u16>(before[1] + 1),
                              static_cast<u16>(before[2] + 1)}));
  const auto logs = LogsOf(master_.get());
  ASSERT_EQ(logs.revisions.size(), revisions + 1);
  // The recorded value is a set of flags, so the index flag is tested by itself and others may be
  // set beside it.
  EXPECT_NE(logs.revisions.back().second & SAME_DESCS_INDEX_CHANGED, 0);
  ASSERT_EQ(logs.updates.size(), 1u);
  // The log pairs the new revision with the class's unique number. The local number would not do,
  // since TPerson in subA has the same one.
  EXPECT_EQ(logs.updates[0], (std::pair<u16, u16>{static_cast<u16>(before[2] + 1), car.unique}));

  // Nothing changed since: no revision.
  ASSERT_EQ(master_->Close(), 0);
  ASSERT_EQ(master_->Update(NxString("master"), NxOPEN_EXCLUSIVE, nullptr), 0);
  // An update that finds nothing new leaves revisions and update log exactly as they were.
  EXPECT_EQ(LogsOf(master_.get()), logs);
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(LogsOf(master_.get()), logs);
}

TEST_F(MasterFilesTest, AnUpdateLogOfAnUnmappedClassFailsTheUpdateAndStoresNothing) {
  MasterOfTwo();
  // These copies, taken before the failing update, are what the master must still show after it.
  const auto mapping = Mapping();
  const auto versions = VersionsOf(master_.get());
  const auto logs = LogsOf(master_.get());
  ASSERT_EQ(master_->Close(), 0);
  // The index's update log names TPerson, which the deletion then takes
  // out of the sub-dictionary and so out of the mapping.
  ASSERT_EQ(ModifySub("subA",
                      [&](NxClassDict& d) { return ReAdd(d, Class("TPerson", {"a"}, "byA")); }),
            0);
  ASSERT_EQ(ModifySub("subA", [](NxClassDict& d) { return DeleteClass(d, "TPerson"); }),
            0);
  // To copy subA's update log the master must turn TPerson's local number into a unique one. With
  // the entry gone there is none, and the whole update fails instead of dropping the log line.
  EXPECT_EQ(master_->Update(NxString("master"), NxOPEN_EXCLUSIVE, nullptr), ERR_NX_KEY_NOT_FOUND);
  // What the master holds now is read back from its files.
  EXPECT_EQ(Mapping(), mapping);
  EXPECT_EQ(VersionsOf(master_.get()), versions);
  EXPECT_EQ(LogsOf(master_.get()), logs);
  ASSERT_EQ(master_->Close(), 0);
  // The sub-dictionary is still recorded as it was before.
  EXPECT_EQ(OpenMaster(), ERR_NX_SCHEMA_MODIFIED);
}

// ---------------------------------------------------------------------------
// Versions of the sub-dictionaries, derived classes across them

TEST_F(MasterFilesTest, ASubDictionaryChangedSinceTheLastUpdateFailsTheCheck) {
  MasterOfTwo();
  ASSERT_EQ(master_->Close(), 0);
  ASSERT_EQ(ModifySub("subA", [&](NxClassDict& d) { return ReAdd(d, Class("TStreet")); }), 0);
  EXPECT_EQ(OpenMaster(), ERR_NX_SCHEMA_MODIFIED);
  // This update makes the master accept subA as it is now and leaves it open, so that the rows
  // below can start from matching versions.
  ASSERT_EQ(master_->Update(NxString("master"), NxOPEN_EXCLUSIVE, nullptr), 0);
  NxClassDict* sub = Sub("subA");
  ASSERT_NE(sub, nullptr);
  NxDictVersInfo current;
  ASSERT_EQ(sub->GetAdmin()->GetDictVersInfo(current), 0);
  // The "older revision" row counts down by one, which needs a revision above 0.
  ASSERT_GT(current.revision, 0);
  // What the master recorded of the sub-dictionary against what it is: an
  // update accepts a first sight or an older revision of the same
  // dictionary, nothing else.
  struct Case {
    const char* what;
    std::function<void(NxDictVersInfo&)> record;
    // What CheckVersions returns in normal running, where nothing but an exact match passes.
    int outside;
    // What it returns while the master's update mode is set.
    int during;
  } cases[] = {
      {"as it is", [](NxDictVersInfo&) {}, 0, 0},
      {"older revision", [](NxDictVersInfo& i) { --i.revision; }, ERR_NX_SCHEMA_MODIFIED, 0},
      {"newer revision", [](NxDictVersInfo& i) { ++i.revision; }, ERR_NX_SCHEMA_MODIFIED,
       ERR_NX_SCHEMA_MODIFIED},
      {"never seen", [](NxDictVersInfo& i) { i = NxDictVersInfo(); }, ERR_NX_SCHEMA_MODIFIED, 0},
      {"another dictionary", [](NxDictVersInfo& i) { i.creationTime = NxDateTime(2001, 2, 3, 4, 5, 6); },
       ERR_NX_SCHEMA_MODIFIED, ERR_NX_SCHEMA_MODIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh copy, so a change made by one row does not carry over into the
    // next.
    NxDictVersInfo recorded = current;
    c.record(recorded);
    // The master's record of subA is altered, not subA itself. This stands for a sub-dictionary
    // that changed, without having to change its files in every row.
    ASSERT_EQ(master_->GetBaseDirectory()->UpdateDictVersInfo(master_.get(), NxString(),
                                                              NxString("subA"), recorded),
              0);
    EXPECT_EQ(master_->CheckVersions(sub), c.outside);
    // Switches the master to the mode that the during column describes. It is reset at the end of
    // the row because the next one begins with the check outside an update.
    master_->SetRunningMode(0x0001);
    EXPECT_EQ(master_->CheckVersions(sub), c.during);
    master_->ResetRunningMode(0x0001);
  }
  NxClassDict* none = nullptr;
  // Without a sub-dictionary there is nothing to compare, and the check reports it as not opened.
  EXPECT_EQ(master_->CheckVersions(none), ERR_NX_NOT_OPENED);
}

TEST_F(MasterFilesTest, AClassDerivedFromAnotherSubDictionaryIsRecordedWithItsBase) {
  ASSERT_EQ(MakeSub("subA", {Class("TBase")}), 0);
  ASSERT_EQ(CreateMaster(), 0);
  ASSERT_EQ(master_->AddDictionary(NxString("subA")), 0);
  // subB's class names its base qualified; subB resolves it through the
  // master while it is made.
  NxMetaPersClass* derived = Class("TDerived", {"b"});
  auto* inherit = new NxInherit();
  inherit->SetClassName(NxString("TBase@subA"));
  derived->AppendInherit(inherit);
  // The master is passed in so that the qualified base can be resolved. That is why subA had to be
  // listed first: until then "TBase@subA" leads nowhere.
  ASSERT_EQ(MakeSub("subB", {derived}, master_.get()), 0);
  ASSERT_EQ(master_->AddDictionary(NxString("subB")), 0);

  const auto base = UserEntry("TBase");
  const auto sub = UserEntry("TDerived");
  ASSERT_NE(sub.dictId, -1);
  NxClassMappingEntry* entry = nullptr;
  // A local number can occur in several sub-dictionaries, so the entry is looked up by number and
  // directory id together.
  ASSERT_EQ(master_->GetClassMapping()->GetEntryByLocalId(
                base.local, static_cast<unsigned short>(base.dictId), entry),
            0);
  ASSERT_EQ(entry->NumPersDerived(), 1u);
  NxClassId id;
  ASSERT_EQ(entry->GetPersDerived(0, id), 0);
  // The base's entry lists the derived class by its unique number, which means the same across
  // sub-dictionaries.
  EXPECT_EQ(id.classNumber, sub.unique);

  NxMetaType* desc = nullptr;
  ASSERT_EQ(Sub("subA")->Get(&desc, NxString("TBase")), 0);
  NxMetaClass* cls = desc->cast2NxMetaClass();
  ASSERT_NE(cls, nullptr);
  // The handle that subB itself gives out for TDerived; the base's derived list must refer to this
  // very one.
  NxMetaTypeHandle* expected = nullptr;
  ASSERT_EQ(Sub("subB")->GetClassDesc(expected, NxString("TDerived")), 0);
  for (int round = 0; round < 2; ++round) {  // a second call adds nothing
    ASSERT_EQ(master_->ExtendTransDerivedList(cls), 0);
    int found = 0;
    NxMetaTypeHandle* h = nullptr;
    // Walks the derived list until GetDerived fails and counts the matches, so an entry added
    // twice would show up as 2.
    for (int k = 0; cls->GetDerived(h, k) == 0; ++k) found += h == expected ? 1 : 0;
    EXPECT_EQ(found, 1);
  }
}

// ---------------------------------------------------------------------------
// Look-ups

TEST_F(MasterFilesTest, EveryUniqueIdAnswersWhatItsSubDictionaryAnswersForTheLocalId) {
  MasterOfTwo();
  int users = 0;
  for (const auto& m : Mapping()) {
    SCOPED_TRACE(m.name);
    NxClassDict* sub = nullptr;
    ASSERT_EQ(master_->GetDictionaryById(m.dictId, sub), 0);
    NxMetaTypeHandle* local = nullptr;
    // An entry whose class the sub-dictionary does not hand out is passed over. The count of users
    // at the end makes sure that no user class is lost this way.
    if (sub->GetClassDesc(local, static_cast<unsigned int>(m.local)) != 0) continue;
    const NxClassId localId = local->GetLocalDescId();
    // A unique id joins the master's class number with the sub-dictionary's version number: the
    // number is translated, the version is not.
    const NxClassId uniqueId(m.unique, localId.version);
    NxMetaTypeHandle* h = nullptr;
    EXPECT_EQ(master_->GetClassDesc(h, static_cast<unsigned int>(m.unique)), 0);
    // The master returns the sub-dictionary's own handle, not a copy, so pointers can be compared
    // throughout.
    EXPECT_EQ(h, local);
    EXPECT_EQ(master_->GetNewestVersion(h, static_cast<unsigned int>(m.unique)), 0);
    EXPECT_EQ(h, local);
    EXPECT_EQ(master_->GetWithVersion(h, uniqueId), 0);
    EXPECT_EQ(h, local);
    EXPECT_EQ(master_->Get(h, uniqueId), 0);
    EXPECT_EQ(h, local);
    if (NxClassDict::IsUserClassId(m.local) == 0) continue;
    ++users;
    NxMetaType* fromMaster = nullptr;
    NxMetaType* fromSub = nullptr;
    EXPECT_EQ(master_->Get(&fromMaster, uniqueId), 0);
    EXPECT_EQ(sub->Get(&fromSub, localId), 0);
    EXPECT_EQ(fromMaster, fromSub);
    // An identifier carries the local number plus the dictionary's name. The name is needed
    // because TPerson and TCar have the same local number.
    const NxClassIdentifier identifier(localId.version, localId.classNumber, &sub->GetLogicalName());
    EXPECT_EQ(master_->Get(h, identifier), 0);
    EXPECT_EQ(h, local);
    EXPECT_EQ(master_->GetUnique(identifier).classNumber, uniqueId.classNumber);
    EXPECT_EQ(master_->GetUnique(identifier).version, uniqueId.version);
    EXPECT_EQ(master_->GetUnique(local).classNumber, uniqueId.classNumber);
    // Builds the qualified name, for example "TCar@subB".
    NxString qualified(m.name.c_str());
    qualified += NxString("@");
    qualified += sub->GetLogicalName();
    EXPECT_EQ(master_->GetClassDesc(h, qualified), 0);
    EXPECT_EQ(h, local);
    // An unqualified name works too: the mapping entry tells which sub-dictionary has the class.
    EXPECT_EQ(master_->GetClassDesc(h, NxString(m.name.c_str())), 0);
    EXPECT_EQ(h, local);
  }
  // Two user classes in each of two sub-dictionaries, so none was skipped above.
  EXPECT_EQ(users, 4);
}

TEST_F(MasterFilesTest, UnknownSubSchemasAndUniqueIdsAreReported) {
  MasterOfTwo();
  NxMetaTypeHandle* h = nullptr;
  NxMetaType* d = nullptr;
  EXPECT_EQ(master_->GetClassDesc(h, NxString("TCar@subZ")), ERR_NX_UNKNOWN_SUBSCHEMA);
  // An empty class name is a bad parameter here, even though the sub-dictionary exists.
  EXPECT_EQ(master_->GetClassDesc(h, NxString("@subB")), ERR_NX_ILLEGAL_PARAMETER);
  // Large enough to be a unique number, as those start at 10000, but not handed out for the four
  // classes listed.
  const NxClassId unmapped(10500, 0);
  EXPECT_EQ(master_->Get(h, unmapped), ERR_NX_UNKNOWN_UNIQUE_ID);
  EXPECT_EQ(master_->GetWithVersion(h, unmapped), ERR_NX_UNKNOWN_UNIQUE_ID);
  EXPECT_EQ(master_->Get(&d, unmapped), ERR_NX_UNKNOWN_UNIQUE_ID);
  EXPECT_EQ(master_->GetClassDesc(h, 10500u), ERR_NX_UNKNOWN_UNIQUE_ID);
  EXPECT_EQ(master_->GetNewestVersion(&d, 10500u), ERR_NX_UNKNOWN_UNIQUE_ID);
  // None of the failed calls has written to its output pointer.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(d, nullptr);
  const NxString unknown("subZ");
  // GetUnique has no return code; it answers the invalid class id instead. The class number used
  // is one that exists in both sub-dictionaries, so the unknown name is what makes it fail.
  EXPECT_EQ(master_->GetUnique(NxClassIdentifier(0, NxMINUSERCLASSID, &unknown)).classNumber,
            NxInvalidClassId().classNumber);
}

TEST_F(MasterFilesTest, ASubDictionaryFindsAQualifiedClassThroughItsMaster) {
  MasterOfTwo();
  NxClassDict* b = Sub("subB");
  // The parent link is the way by which subB reaches classes outside itself.
  ASSERT_EQ(b->GetParentDict(), master_.get());
  NxMetaType* viaB = nullptr;
  NxClassId none(0, 0);
  // The class id is 0, so the qualified name alone decides.
  ASSERT_EQ(b->GetCD(&viaB, none, NxString("TCity@subA"), 0), 0);
  NxMetaType* inA = nullptr;
  ASSERT_EQ(Sub("subA")->Get(&inA, NxString("TCity")), 0);
  // subB hands out subA's own description, not a copy of it.
  EXPECT_EQ(viaB, inA);
  EXPECT_EQ(b->GetCD(&viaB, none, NxString("TCity@subZ"), 0), ERR_NX_UNKNOWN_SUBSCHEMA);
}

TEST_F(MasterFilesTest, PositionsAndSeeksRunAcrossTheSubDictionariesInOrder) {
  MasterOfTwo();
  // The expected sequences are put together from the sub-dictionaries themselves, subA's first and
  // then subB's, to compare the master's walk against.
  std::vector<NxMetaTypeHandle*> expected;
  std::vector<NxMetaPersClass*> classes;
  for (const char* name : {"subA", "subB"}) {
    NxClassDict* sub = Sub(name);
    for (unsigned int i = 0; i < sub->NumTypeDescs(); ++i) {
      NxMetaTypeHandle* h = nullptr;
      ASSERT_EQ(sub->Get(h, i, 0), 0);
      expected.push_back(h);
    }
    NxMetaPersClass* cls = nullptr;
    // Seeks to the start, then steps forward by one until the sub-dictionary reports an error at
    // its end.
    for (int rc = sub->Get(&cls, NxSTART, 0); rc == 0; rc = sub->Get(&cls, NxCURRENT, 1)) {
      classes.push_back(cls);
    }
  }
  for (unsigned int i = 0; i < expected.size(); ++i) {
    NxMetaTypeHandle* h = nullptr;
    // Positions run on across the border: if subA has n descriptions, position n is the first of
    // subB.
    ASSERT_EQ(master_->Get(h, i, 0), 0) << i;
    EXPECT_EQ(h, expected[i]) << i;
  }
  NxMetaTypeHandle* past = nullptr;
  EXPECT_EQ(master_->Get(past, static_cast<unsigned int>(expected.size()), 0), ERR_NX_RANGE);

  std::vector<NxMetaPersClass*> walked;
  NxMetaPersClass* cls = nullptr;
  for (int rc = master_->Get(&cls, NxSTART, 0); rc == 0; rc = master_->Get(&cls, NxCURRENT, 1)) {
    walked.push_back(cls);
  }
  EXPECT_EQ(walked, classes);
  ASSERT_GT(classes.size(), 1u);
  const short last = static_cast<short>(classes.size() - 1);
  // From the start the offset counts forward: with four classes last is 3 and leads to the fourth.
  ASSERT_EQ(master_->Get(&cls, NxSTART, last), 0);
  EXPECT_EQ(cls, classes.back());
  // From the end it counts backward, and 0 would be the last class, so -last arrives at the first.
  ASSERT_EQ(master_->Get(&cls, NxEND, static_cast<short>(-last)), 0);
  EXPECT_EQ(cls, classes.front());
  // Relative to the current class a step of 2 is refused as a parameter, although the start and
  // the end accept larger offsets.
  EXPECT_EQ(master_->Get(&cls, NxCURRENT, 2), ERR_NX_ILLEGAL_PARAMETER);
}

TEST_F(MasterFilesTest, ADescriptionAddedThroughTheMasterIsMappedToItself) {
  MasterOfTwo();
  u16 changes = 0;
  NxMetaPersClass* refused = Class("TRefused");
  // With 0 as its third argument the master declines a new description; with 1, as below, it
  // passes it on to a sub-dictionary.
  EXPECT_EQ(master_->AddDesc(refused, changes, 0, nullptr), ERR_NX_UNAVAILABLE_AT_MASTERDICT);
  delete refused;  // nothing took it
  // No entry has the name: the sub-dictionary at position 0 takes it.
  NxMetaPersClass* added = Class("TNew");
  // Success may be a positive code, so anything from 0 up is accepted. Unlike the refused
  // description, this one is not deleted here, because subA now has it.
  ASSERT_GE(master_->AddDesc(added, changes, 1, nullptr), 0);
  const NxClassId local = added->GetDescId();
  ASSERT_NE(local.classNumber, 0);
  const auto entry = UserEntry("TNew");
  EXPECT_EQ(entry.dictId, DirectoryId("subA"));
  EXPECT_EQ(entry.local, local.classNumber);
  // The class was added by way of the master, so its local number serves as the unique one, in
  // contrast to the numbers from 10000 up that a listing gives.
  EXPECT_EQ(entry.unique, local.classNumber);
  NxMetaTypeHandle* inA = nullptr;
  EXPECT_EQ(Sub("subA")->GetClassDesc(inA, NxString("TNew")), 0);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(MasterFilesTest, MasterLookupThreadsNeverMeetARemovedSubDictionary) {
  MasterOfTwo();
  // Both ids are taken before the threads start, while both sub-dictionaries are listed.
  const NxClassId person(UserEntry("TPerson").unique, 0);
  const NxClassId car(UserEntry("TCar").unique, 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  auto reader = [&] {
    // Readers stop after 2000 rounds, or earlier once the main thread has finished its changes.
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      // A handle stays the sub-dictionary's: it is looked at while the
      // master's reader side keeps that one from going.
      MTXChecker reading("MasterLookupThreads", NxMTX_SHARED, master_.get());
      NxMetaTypeHandle* h = nullptr;
      // subA is not touched during the test, so TPerson must be found in every round. As subA's
      // first user class it has the lowest user class number.
      if (master_->GetWithVersion(h, person) != 0 || h == nullptr ||
          h->GetLocalDescId().classNumber != NxMINUSERCLASSID) {
        wrong.fetch_add(1);
      }
      const int rc = master_->GetWithVersion(h, car);
      // Present, or gone with the sub-dictionary: never a stale answer.
      const bool sound = rc == 0 ? h != nullptr && h->GetDictionary() != nullptr &&
                                       h->GetDictionary()->GetState() == NxOPENED
                                 : rc == ERR_NX_UNKNOWN_UNIQUE_ID || rc == ERR_NX_SUBSCHEMA_OPEN;
      if (!sound) wrong.fetch_add(1);
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  for (int round = 0; round < 3; ++round) {
    // EXPECT and not ASSERT: returning here would destroy two joinable threads, which terminates
    // the program.
    EXPECT_EQ(master_->RemoveDictionary(NxString("subB")), 0);
    EXPECT_EQ(master_->AddDictionary(NxString("subB")), 0);
  }
  done.store(true);
  r1.join();
  r2.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Failed writes

// Every file write of a listing fails once in turn: the reopened master
// holds the sub-dictionary whole or not at all.
class MasterFaultTest : public MasterFilesTest {
 protected:
  // The table is installed after the base fixture is built. The destructor withdraws it before
  // fault_ is destroyed, so that no file access goes through a dead object.
  MasterFaultTest() { bksSetFileTable(&fault_); }
  ~MasterFaultTest() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault_;
};

TEST_F(MasterFaultTest, AFailedWriteLeavesTheListingWholeOrNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(TwoSubs());
  ASSERT_EQ(CreateMaster(), 0);
  ASSERT_EQ(master_->AddDictionary(NxString("subA")), 0);
  // The state with subA alone, to which a failed listing of subB must return.
  const auto mapping = Mapping();
  const auto logs = LogsOf(master_.get());
  int result = -1;
  int failAt = 1;
  // Round 1 fails the first write, round 2 lets one pass and fails the second, and so on until the
  // listing succeeds. The limit of 300 ends the loop if it never does.
  for (; failAt < 300; ++failAt) {
    SCOPED_TRACE("write " + std::to_string(failAt));
    fault_.FailNthWrite(failAt, EIO);
    result = master_->AddDictionary(NxString("subB"));
    // Disarms the fault, so that closing and reopening are not hit by it.
    fault_.FailNthWrite(0, 0);
    if (result == 0) break;
    EXPECT_LT(result, 0);
    (void)master_->Close();  // a failed storage transaction is recovered by the open
    // The open may report success with a positive code, so any result that is not negative passes.
    ASSERT_GE(OpenMaster(), 0);
    // DirectoryId gives -1 for a name that is not listed. If subB is there despite the error, its
    // mapping and exactly one further revision must be there too.
    if (DirectoryId("subB") != -1) {
      // The commit got through before the failure.
      EXPECT_NE(UserEntry("TCar").dictId, -1);
      EXPECT_EQ(LogsOf(master_.get()).revisions.size(), logs.revisions.size() + 1);
      // Counts as got through, so the check after the loop accepts it.
      result = 0;
      break;
    }
    EXPECT_EQ(Mapping(), mapping);
    EXPECT_EQ(LogsOf(master_.get()), logs);
  }
  ASSERT_EQ(result, 0) << "the listing never got through";
  // At least the first failing write must have left the master without subB, or the test would not
  // have seen a listing undone.
  EXPECT_GT(failAt, 1);
  ASSERT_EQ(ReopenMaster(), 0);
  EXPECT_EQ(master_->GetNumDictionaries(), 2);
  EXPECT_NE(UserEntry("TCar").dictId, -1);
  EXPECT_NE(UserEntry("TPerson").dictId, -1);
}

}  // namespace
