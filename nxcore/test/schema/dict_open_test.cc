// A class dictionary on real files: creating it registers the tool classes
// without a revision and writes its stub, a reopen loads nothing until a
// description is used, and modifications add classes with a new revision
// or refuse what they cannot do, leaving nothing half-done.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "base/clock_source.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/dict_files.h"
#include "nxcore/test/schema/person_class.h"

namespace {

// Takes a dictionary on real files through creating, modifying, closing and reopening, and after
// each step compares the application table with the three version numbers. The tests bracket added
// classes with BeginModify and either EndModify or AbortModify; a reopen then shows what actually
// reached the files. The fixture shares one dictionary, dict_, and one record store, store_, whose
// counter shows when descriptions are stored and whose failing point breaks a creation midway.
// Later tests replace the clock to check creation times, or pass a configuration line to change
// how revisions are counted.
class DictFilesTest : public nxtest::DictFilesFixture {
 protected:
  using DictFilesFixture::DictFilesFixture;

  // The three numbers of the dictionary: index version, layout version,
  // revision.
  std::vector<u16> Versions() {
    u16 index = 0, layout = 0, revision = 0;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this helper
    // has to return one.
    EXPECT_EQ(dict_->GetAdmin()->GetVersions(index, layout, revision), 0);
    return {index, layout, revision};
  }
  bool InTable(const char* name) {
    NxMetaTypeHandle* handle = nullptr;
    // Both conditions count: a lookup that reports success but hands out no handle is still
    // treated as absent.
    return dict_->GetApplicationTable()->GetClassDesc(handle, NxString(name)) == 0 &&
           handle != nullptr;
  }
};

TEST_F(DictFilesTest, ACreatedDictionaryHoldsTheToolClassesWithoutARevision) {
  ASSERT_EQ(Create(), 0);
  NxMetaClasses* table = dict_->GetApplicationTable();
  EXPECT_EQ(table->NumGet(), 28u);
  // A sample of the fixed numbers. Those listed lie below 100, the number the first added class
  // receives in a later test, so the two groups do not collide.
  const std::pair<const char*, u16> expected[] = {
      {"NxObject", 0},           {"NxPersistentFootPrint", 99}, {"NxCluster", 98},
      {"NxClusterOnDemand", 97}, {"NxClusterOnDemandLSet", 96}, {"NxUserOnDemandCSet", 77},
      {"NxPersistentLock", 66},  {"NxPersistentWorkspaceIndirectCSet", 58},
  };
  for (const auto& [name, number] : expected) {
    NxMetaTypeHandle* handle = nullptr;
    ASSERT_EQ(table->GetClassDesc(handle, NxString(name)), 0) << name;
    EXPECT_EQ(handle->GetDescId().classNumber, number) << name;
  }
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 0}));
  // Creation registers the tool classes but must not leave a modification open, or the next
  // BeginModify would be refused.
  EXPECT_EQ(dict_->GetDictFlags() & NxClassDict::kModifying, 0u);
  ASSERT_EQ(dict_->Close(), 0);
  // Closing empties the table but the table object stays: the pointer taken before the close is
  // used again after the reopen.
  EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 0u);

  // The stub names every class: a deferred open registers them all and
  // loads none.
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(dict_->GetOpenMode(), NxOPEN_EXCLUSIVE);
  EXPECT_EQ(table->NumGet(), 28u);
  for (u32 i = 0; i < table->NumGet(); ++i) {
    NxMetaTypeHandle* handle = nullptr;
    ASSERT_EQ(table->GetVersionAt(handle, i, 0), 0);
    // GetLoaded only looks at what is in memory and does not trigger a load, so the loop itself
    // cannot disturb what it checks.
    EXPECT_EQ(handle->GetLoaded(), nullptr);
  }
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 0}));
}

TEST_F(DictFilesTest, AnAddedClassGetsTheFirstUserNumberAndOneRevision) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->BeginModify(), 0);
  NxMetaPersClass* person = NewClass("TPerson");
  u16 changes = 0;
  // For a class the dictionary does not know yet, this warning is the successful outcome; zero is
  // not what a caller should wait for.
  EXPECT_EQ(dict_->AddDesc(person, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  // The number is read from the caller's own description: AddDesc writes the assigned id into it.
  EXPECT_EQ(person->GetDescId().classNumber, NxMINUSERCLASSID);
  EXPECT_EQ(person->GetDescId().version, 0);
  EXPECT_EQ(dict_->EndModify(), 0);
  // The whole modification raises the revision by one, from 0 to 1, and leaves the index and
  // layout versions alone.
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 1}));
  EXPECT_TRUE(InTable("TPerson"));
  ASSERT_EQ(dict_->Close(), 0);

  ASSERT_EQ(Reopen(), 0);
  // The 28 tool classes plus TPerson.
  EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 29u);
  EXPECT_TRUE(InTable("TPerson"));
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 1}));
}

TEST_F(DictFilesTest, ModificationsRefuseWhatTheyCannotDoAndGoOn) {
  ASSERT_EQ(Create(), 0);
  u16 changes = 0;
  NxMetaPersClass* early = NewClass("TEarly");
  // Outside a modification the description is refused and not taken over, so the test still owns
  // it and deletes it.
  EXPECT_EQ(dict_->AddDesc(early, changes, 0, nullptr), ERR_NX_NO_TRANSACTION_ACTIVE);
  delete early;
  EXPECT_EQ(dict_->EndModify(), ERR_NX_NO_TRANSACTION_ACTIVE);

  ASSERT_EQ(dict_->BeginModify(), 0);
  // The second begin is refused without ending or resetting the first modification, which the
  // calls below continue to use.
  EXPECT_EQ(dict_->BeginModify(), ERR_NX_INTERNAL_ERROR);
  NxMetaPersClass* callback = NewClass("NxCallback");
  // Although the result is a warning like the one for a successful addition, the class is not
  // entered. Callers must tell the two codes apart, since here the description remains theirs to
  // delete.
  EXPECT_EQ(dict_->AddDesc(callback, changes, 0, nullptr), WRN_NX_SAME_DESCS_INTERNAL_CLASS);
  EXPECT_FALSE(InTable("NxCallback"));
  delete callback;
  // The first modification is still running and ends.
  NxMetaPersClass* person = NewClass("TPerson");
  EXPECT_EQ(dict_->AddDesc(person, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  // A class added in the running modification cannot be deleted in the same one. The refusal does
  // not spoil the modification: EndModify still succeeds.
  EXPECT_EQ(dict_->DeleteDesc(NxString("TPerson")), ERR_NX_ADD_AND_DEL_DESC);
  EXPECT_EQ(dict_->EndModify(), 0);
  EXPECT_EQ(dict_->GetDictFlags() & NxClassDict::kModifying, 0u);

  ASSERT_EQ(dict_->BeginModify(), 0);
  // TPerson was added once and so has no older version to purge, which is only a warning; an
  // unknown name is an error.
  EXPECT_EQ(dict_->PurgeDesc(NxString("TPerson")), WRN_NX_NO_OLD_VERSION);
  EXPECT_EQ(dict_->PurgeDesc(NxString("TNobody")), ERR_NX_NO_CLASSDESC);
  EXPECT_EQ(dict_->AbortModify(), 0);
  EXPECT_EQ(dict_->AbortModify(), ERR_NXSR_NO_SESSION);
  // Still 1 from the modification that ended; the aborted one adds no revision.
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 1}));
}

TEST_F(DictFilesTest, AnAbortedModificationLeavesNothingBehind) {
  ASSERT_EQ(Create(), 0);
  // Creating the dictionary already stored descriptions, so the count is compared with this
  // starting value and not with zero.
  const int storesBefore = store_.stores;
  ASSERT_EQ(dict_->BeginModify(), 0);
  u16 changes = 0;
  NxMetaPersClass* person = NewClass("TPerson");
  ASSERT_EQ(dict_->AddDesc(person, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  EXPECT_TRUE(InTable("TPerson"));
  // The description is stored during AddDesc, before any EndModify, so the abort has a stored
  // record to deal with as well as a table entry.
  EXPECT_GT(store_.stores, storesBefore);
  EXPECT_EQ(dict_->AbortModify(), 0);
  EXPECT_FALSE(InTable("TPerson"));
  EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 28u);
  // The abort unloaded (deleted) the description with its handle.
  ASSERT_EQ(dict_->Close(), 0);
  // The reopen checks the files: an abort that only cleaned up the table in memory would show 29
  // classes here.
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 28u);
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 0}));
}

TEST_F(DictFilesTest, AFailedCreateClosesTheDictionaryAndLeavesNoModificationOpen) {
  // Stores fail at several points of the tool registrations.
  for (int failAt : {1, 5, 40}) {
    SCOPED_TRACE(failAt);
    // The store is replaced before the failing point is set, since the assignment overwrites the
    // whole object, failAtStore included.
    store_ = nxtest::DescRecordStore();
    store_.failAtStore = failAt;
    const std::string name = "failed" + std::to_string(failAt);
    EXPECT_EQ(dict_->Create(NxString(name.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr),
              ERR_NX_DISK_FULL);
    // The dictionary must be back in the connected state, because the next round calls Create on
    // the same object under another name.
    EXPECT_EQ(dict_->GetState(), NxCONNECTED);
    EXPECT_EQ(dict_->GetDictFlags() & NxClassDict::kModifying, 0u);
    EXPECT_EQ(dict_->GetApplicationTable()->NumGet(), 0u);
  }
  store_ = nxtest::DescRecordStore();
  ASSERT_EQ(dict_->Create(NxString("dict2"), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  // A modification left over from a failed creation would make this begin fail.
  ASSERT_EQ(dict_->BeginModify(), 0);
  EXPECT_EQ(dict_->AbortModify(), 0);
}

TEST_F(DictFilesTest, AClassAddedWithFactoriesIsLaidOutAsItsCompiledCode) {
  using nxtest::Person;
  // The dictionary of the compiled persons' schema.
  ASSERT_EQ(dict_->Create(nxtest::PersonSchema(), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  // The factory table is required; the first argument may be null, as the successful call below
  // shows.
  EXPECT_EQ(dict_->UpdateApplicationClasses(nullptr, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // Static storage keeps the entries alive beyond the call, and the end entry closes the list.
  static const NxFactoryTab table[] = {
      {&Person::Identifier(), &Person::Make, &Person::NxOffsets, nullptr, &Person::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Person), 0, nullptr},
      nxtest::kFactoryEnd,
  };
  ASSERT_EQ(dict_->UpdateApplicationClasses(nullptr, const_cast<NxFactoryTab*>(table)), 0);
  EXPECT_EQ(dict_->IsGeneric(), 0);

  ASSERT_EQ(dict_->BeginModify(), 0);
  NxMetaPersClass* person = NewClass("TPerson");
  // The order matters: age becomes member 0 and name member 1, and the offsets are compared by
  // these positions at the end.
  for (auto [name, type] : {std::pair{"age", Nx4B_T}, std::pair{"name", NxSTRING_T}}) {
    auto* m = new NxTypeMember();
    m->SetMemberName(NxString(name));
    m->SetTypeId(static_cast<u8>(type));
    person->AppendMember(m);
  }
  u16 changes = 0;
  ASSERT_EQ(dict_->AddDesc(person, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  ASSERT_EQ(person->GetDescId().classNumber, 100);
  ASSERT_EQ(dict_->EndModify(), 0);

  // The description in the table makes and lays out compiled persons.
  NxMetaTypeHandle* handle = nullptr;
  ASSERT_EQ(dict_->GetApplicationTable()->GetClassDesc(handle, NxString("TPerson")), 0);
  auto* cls = handle->GetLoaded() != nullptr ? handle->GetLoaded()->cast2NxMetaClass() : nullptr;
  ASSERT_NE(cls, nullptr);
  // The description was built by hand with no factory, so this pointer can only have come from the
  // table entry for Person.
  EXPECT_EQ(cls->makeFunc, &Person::Make);
  EXPECT_EQ(cls->GetMemSize(), sizeof(Person));
  ASSERT_EQ(cls->GetNumMemberParams(), 2u);
  EXPECT_EQ(cls->GetMemberParamAt(0)->GetMemOffset(), Person::FieldOffset(0));
  EXPECT_EQ(cls->GetMemberParamAt(1)->GetMemOffset(), Person::FieldOffset(1));
}

// The clock is a plain function without an argument for the time, so the value reaches it through
// this global; being atomic, it may be read from other threads.
std::atomic<time_t> g_clockSeconds{0};
void FixedClock(timespec* now) {
  now->tv_sec = g_clockSeconds.load();
  now->tv_nsec = 0;
}

// The fixed clock installed for a scope.
struct FixedClockScope {
  // Installing a clock returns the one it replaces; the destructor puts that back even when a
  // fatal assertion leaves the test early.
  FixedClockScope() : previous(NxSetRealtimeClock(&FixedClock)) {}
  ~FixedClockScope() { NxSetRealtimeClock(previous); }
  NxRealtimeClock previous;
};

// The local date-time of the fixed clock at `seconds`.
NxDateTime LocalAt(time_t seconds) {
  // The clock stays at this value after the return, so dictionary calls that follow see the same
  // time.
  g_clockSeconds = seconds;
  NxDateTime t;
  return t.Now();
}

// Creation times: the descriptions an open makes for the system classes
// carry the time of that open, a stored class keeps the time it was added
// at, however much later the dictionary is opened again.
TEST_F(DictFilesTest, DescriptionsCarryTheirCreationTimes) {
  // Must come before the first LocalAt, which would otherwise read the real clock.
  const FixedClockScope fixed;
  const NxDateTime added = LocalAt(1'780'000'000);
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->BeginModify(), 0);
  u16 changes = 0;
  ASSERT_EQ(dict_->AddDesc(NewClass("TPerson"), changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  ASSERT_EQ(dict_->EndModify(), 0);
  ASSERT_EQ(dict_->Close(), 0);

  // 262,871 seconds later, which is 3 days, 1 hour, 1 minute and 11 seconds, so both the date and
  // the time of day differ from the first value.
  const NxDateTime opened = LocalAt(1'780'000'000 + 3 * 86'400 + 3'671);
  ASSERT_EQ(Reopen(), 0);
  NxMetaClasses* system = dict_->GetSystemTable();
  u32 stamped = 0;
  for (u32 i = 0; i < system->NumGet(); ++i) {
    NxMetaTypeHandle* handle = nullptr;
    ASSERT_EQ(system->GetVersionAt(handle, i, 0), 0);
    const NxMetaType* desc = handle->GetLoaded();
    // Handles without a loaded description have no time to compare. The counter makes sure the
    // loop did not skip them all.
    if (desc == nullptr) continue;
    EXPECT_TRUE(desc->GetTime() == opened) << desc->GetTypeName().StrGet();
    ++stamped;
  }
  EXPECT_GT(stamped, 0u);
  NxMetaTypeHandle* handle = nullptr;
  ASSERT_EQ(dict_->GetApplicationTable()->GetClassDesc(handle, NxString("TPerson")), 0);
  int error = 0;
  NxMetaType* person = handle->GetClassPtr(error);
  ASSERT_NE(person, nullptr) << error;
  EXPECT_TRUE(person->GetTime() == added);
}

class SuppressedRevisionTest : public DictFilesTest {
 protected:
  // The text is a configuration line handed to the fixture's constructor.
  SuppressedRevisionTest() : DictFilesTest("suppressNewRevision4AddingClasses=1\n") {}
};

TEST_F(SuppressedRevisionTest, AddingClassesAloneMakesNoRevisionLocally) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->BeginModify(), 0);
  u16 changes = 0;
  ASSERT_EQ(dict_->AddDesc(NewClass("TPerson"), changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  EXPECT_EQ(dict_->EndModify(), 0);
  EXPECT_TRUE(InTable("TPerson"));
  // The same steps give revision 1 without the setting; here the class is in the table and the
  // revision stays 0.
  EXPECT_EQ(Versions(), (std::vector<u16>{0, 0, 0}));
}

}  // namespace
