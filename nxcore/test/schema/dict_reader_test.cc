// Stored descriptions read back through their handles once a dictionary is
// reopened: by name and by class number, with their members and base
// classes, at open when deferred opening is off, and again from the files
// when the dictionary is linked anew.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxtypmgr.h"
#include "nxcore/schema/dict_reader.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/dict_files.h"

namespace {

// Creates a dictionary with three related classes, closes it, and checks how their descriptions
// come back from the record store after a reopen. CreateWithTwoClasses must run before Reopen; the
// tests then go through a handle, where GetLoaded shows what is in memory and GetClassPtr loads on
// demand. The store's records and read counter are shared with the dictionary, so a test can take
// a record away or prove that nothing was read. The last test stands apart and checks who owns the
// installed reader functions while a kernel starts and stops.
class DictReaderTest : public nxtest::DictFilesFixture {
 protected:
  using DictFilesFixture::DictFilesFixture;

  // Static and void: a fatal assertion in here ends only this helper, not the test that called it.
  static void AddBasic(NxMetaClass* cls, const char* name, char type) {
    auto* m = new NxTypeMember();
    m->SetMemberName(NxString(name));
    m->SetStorageClass(NxDEFAULT);
    m->SetTypeId(static_cast<u8>(type));
    ASSERT_EQ(cls->AppendMember(m), 0);
  }
  // A new dictionary with TPerson (age, height), TCity (inhabitants) and
  // TEmployee (salary) derived from TPerson, closed again.
  void CreateWithTwoClasses() {
    ASSERT_EQ(Create(), 0);
    ASSERT_EQ(dict_->BeginModify(), 0);
    NxMetaPersClass* person = NewClass("TPerson");
    AddBasic(person, "age", Nx4B_T);
    AddBasic(person, "height", NxDOUBLE_T);
    NxMetaPersClass* city = NewClass("TCity");
    AddBasic(city, "inhabitants", Nx4B_T);
    NxMetaPersClass* employee = NewClass("TEmployee");
    AddBasic(employee, "salary", NxDOUBLE_T);
    // The base is given by name only; preparing the derived class has to find TPerson through the
    // table.
    auto* base = new NxInherit();
    base->SetClassName(NxString("TPerson"));
    ASSERT_EQ(employee->AppendInherit(base), 0);
    u16 changes = 0;
    // The order of adding fixes the numbers: TPerson gets NxMINUSERCLASSID, TCity the next one and
    // TEmployee the one after. The lookup by number depends on it. TPerson also has to be known
    // before the class derived from it.
    ASSERT_EQ(dict_->AddDesc(person, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
    ASSERT_EQ(dict_->AddDesc(city, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
    ASSERT_EQ(dict_->AddDesc(employee, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
    ASSERT_EQ(dict_->EndModify(), 0);
    // Taken before the close, which empties the table, so that a later load can be checked against
    // the identity the class was stored under.
    personOid_ = person->GetObjId();
    ASSERT_EQ(dict_->Close(), 0);
  }
  NxMetaTypeHandle* HandleNamed(const char* name) {
    NxMetaTypeHandle* handle = nullptr;
    EXPECT_EQ(dict_->GetApplicationTable()->GetClassDesc(handle, NxString(name)), 0) << name;
    return handle;
  }
  // The names of the members of a loaded class, in order.
  static std::vector<std::string> MemberNames(NxMetaType* desc) {
    std::vector<std::string> names;
    NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    // A null or non-class description gives an empty list, because the condition tests cls before
    // it is used.
    for (u32 i = 0; cls != nullptr && i < cls->GetNumMember(); ++i) {
      NxMember* m = nullptr;
      // A member that cannot be fetched or has no name is listed as a question mark, so the others
      // keep their positions in the comparison.
      if (cls->GetMember(m, static_cast<int>(i), NxSTART) != 0) m = nullptr;
      names.push_back(m != nullptr && m->GetMemberName().StrGet() != nullptr
                          ? m->GetMemberName().StrGet()
                          : "?");
    }
    return names;
  }

  NxObjId personOid_;
};

TEST_F(DictReaderTest, AReopenedDictionaryLoadsItsClassesByNameAndByNumber) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaTypeHandle* person = HandleNamed("TPerson");
  NxMetaTypeHandle* city = HandleNamed("TCity");
  ASSERT_NE(person, nullptr);
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(person->GetLoaded(), nullptr) << "deferred: nothing loaded at open";
  EXPECT_EQ(city->GetLoaded(), nullptr);

  // Starts at 1, so the check for 0 proves that the call set it.
  int error = 1;
  NxMetaType* desc = person->GetClassPtr(error, 3);
  ASSERT_EQ(error, 0);
  ASSERT_NE(desc, nullptr);
  EXPECT_STREQ(desc->GetTypeName().StrGet(), "TPerson");
  EXPECT_EQ(desc->GetDescId().classNumber, NxMINUSERCLASSID);
  // The call does not just read the record: the class comes back prepared for use.
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
  EXPECT_EQ(desc->GetHandle(), person);
  // The loaded description has the object id it was given when it was added in the earlier
  // session.
  EXPECT_TRUE(desc->GetObjId() == personOid_);
  EXPECT_EQ(MemberNames(desc), (std::vector<std::string>{"age", "height"}));
  EXPECT_EQ(city->GetLoaded(), nullptr) << "only what was asked for is loaded";

  NxMetaType* byNumber = nullptr;
  // The second class added, so NxMINUSERCLASSID + 1 is TCity. It was not loaded up to here, so the
  // lookup by number has to load it.
  ASSERT_EQ(dict_->Get(&byNumber, static_cast<unsigned int>(NxMINUSERCLASSID + 1)), 0);
  ASSERT_NE(byNumber, nullptr);
  EXPECT_STREQ(byNumber->GetTypeName().StrGet(), "TCity");
  // Same object, not an equal one: the lookup by number leaves its result in the handle that the
  // lookup by name finds.
  EXPECT_EQ(byNumber, city->GetLoaded());
  EXPECT_EQ(MemberNames(byNumber), (std::vector<std::string>{"inhabitants"}));
}

TEST_F(DictReaderTest, PreparingADerivedClassLoadsItsBaseThroughTheBasesHandle) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaTypeHandle* person = HandleNamed("TPerson");
  NxMetaTypeHandle* employee = HandleNamed("TEmployee");
  ASSERT_NE(person, nullptr);
  ASSERT_NE(employee, nullptr);
  // Establishes that the base is not in memory yet; without this the later check would not show
  // who loaded it.
  ASSERT_EQ(person->GetLoaded(), nullptr);
  int error = 1;
  NxMetaType* desc = employee->GetClassPtr(error, 3);
  ASSERT_EQ(error, 0);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
  // The base was loaded on the way, by its own handle, and is prepared.
  ASSERT_NE(person->GetLoaded(), nullptr);
  EXPECT_EQ(person->GetLoaded()->GetState(), NxREADYFORWORK);
  NxMetaClass* cls = desc->cast2NxMetaClass();
  ASSERT_NE(cls, nullptr);
  // Its own member after the two it inherits.
  EXPECT_EQ(cls->GetNumMemberParams(), 3u);
}

class FullOpenTest : public DictReaderTest {
 protected:
  // Turns deferred opening off through a configuration line; everything else is inherited from the
  // deferred case.
  FullOpenTest() : DictReaderTest("deferredOpen=0\n") {}
};

TEST_F(FullOpenTest, WithoutDeferredOpeningEveryStoredDescriptionIsLoadedAtOpen) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaClasses* table = dict_->GetApplicationTable();
  ASSERT_EQ(table->NumGet(), 31u) << "the 28 tool classes and the three added";
  for (u32 i = 0; i < table->NumGet(); ++i) {
    NxMetaTypeHandle* handle = nullptr;
    ASSERT_EQ(table->GetVersionAt(handle, i, 0), 0);
    // GetLoaded does not load, so a description found here was read during the open.
    NxMetaType* desc = handle->GetLoaded();
    ASSERT_NE(desc, nullptr) << i;
    // Ties each description to the handle it hangs on, which would reveal records read into the
    // wrong handle.
    EXPECT_TRUE(desc->GetObjId() == handle->GetObjId()) << desc->GetTypeName().StrGet();
  }
  NxMetaTypeHandle* person = HandleNamed("TPerson");
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(MemberNames(person->GetLoaded()), (std::vector<std::string>{"age", "height"}));
  // Using a class reads nothing more.
  const int reads = store_.reads;
  int error = 0;
  NxMetaType* desc = person->GetClassPtr(error, 3);
  ASSERT_EQ(error, 0);
  // The handle returns the description it already holds; preparing it needs no further record.
  EXPECT_EQ(desc, person->GetLoaded());
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
  EXPECT_EQ(store_.reads, reads);
}

TEST_F(DictReaderTest, LinkingTheDictionaryAgainReadsItsLoadedClassesFromTheFiles) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaTypeHandle* person = HandleNamed("TPerson");
  ASSERT_NE(person, nullptr);
  int error = 0;
  NxMetaType* desc = person->GetClassPtr(error, 3);
  ASSERT_NE(desc, nullptr);
  // Kept for the comparison at the end. The exclusive-or below flips one bit, so the changed value
  // differs from this one whatever it is.
  const u16 stored = desc->GetAttr();
  // A change in memory only: the refresh puts back what the files hold.
  desc->SetAttr(static_cast<u16>(stored ^ 0x0040));
  // Counts from after the first load, so any increase belongs to the linking.
  const int readsBefore = store_.reads;
  // The dictionary is still open here: linking it again refreshes classes already in memory.
  ASSERT_EQ(dict_->LinkDictionary(), 0);
  EXPECT_GT(store_.reads, readsBefore);
  // The handle may hold the same description refreshed or one read anew.
  desc = person->GetClassPtr(error, 3);
  // The pointer was fetched again because the old one may no longer be valid after the linking.
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->GetAttr(), stored);
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
  EXPECT_EQ(MemberNames(desc), (std::vector<std::string>{"age", "height"}));
}

TEST_F(DictReaderTest, AStoredDescriptionThatIsGoneIsAnErrorAndTheHandleStaysEmpty) {
  CreateWithTwoClasses();
  ASSERT_EQ(Reopen(), 0);
  NxMetaTypeHandle* city = HandleNamed("TCity");
  ASSERT_NE(city, nullptr);
  // The store keeps its records under the L part of the object id, the same key that puts the
  // record back below.
  auto record = store_.records.find(city->GetObjId().L);
  ASSERT_NE(record, store_.records.end());
  // Copied before the erase, which destroys the record and invalidates the iterator.
  std::vector<u8> kept = record->second;
  store_.records.erase(record);

  int error = 0;
  // The failure is reported twice, as a null result and through the error argument, and the handle
  // must not keep a half-read description.
  EXPECT_EQ(city->GetClassPtr(error, 3), nullptr);
  EXPECT_EQ(error, ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(city->GetLoaded(), nullptr);
  // Nothing of the failed load stays: once the record is back it loads.
  store_.records[city->GetObjId().L] = kept;
  // The same handle is used again, which shows that the failure was not remembered in it.
  NxMetaType* desc = city->GetClassPtr(error, 3);
  ASSERT_EQ(error, 0);
  ASSERT_NE(desc, nullptr);
  EXPECT_STREQ(desc->GetTypeName().StrGet(), "TCity");
}

TEST(DictReaders, TheKernelInstallsItsReaderAndKeepsATestsReaders) {
  // Only its address matters here. It captures nothing, so it converts to the plain function
  // pointer the reader set holds.
  auto read = [](NxClassDict*, const NxObjId&, NxMetaType*&) { return 0; };
  // Setting readers returns the set that was installed before. This one is kept and put back by
  // the last statement of the test.
  NxDescriptionReaders none = NxSetDescriptionReaders({});
  {
    nxtest::StartedKernel kernel;
    ASSERT_EQ(kernel.result(), 1);
    // Swapping in an empty set is how the test sees what is installed. The set goes straight back,
    // so the kernel stops with its own reader in place.
    NxDescriptionReaders installed = NxSetDescriptionReaders({});
    EXPECT_EQ(installed.byObjId, &NxReadDescriptionByObjId);
    (void)NxSetDescriptionReaders(installed);
  }
  EXPECT_EQ(NxSetDescriptionReaders({}).byObjId, nullptr) << "removed when the kernel stops";

  NxDescriptionReaders doubles;
  // Installed before the kernel starts, so the start finds a reader already there and has to leave
  // it alone.
  doubles.byObjId = read;
  (void)NxSetDescriptionReaders(doubles);
  {
    nxtest::StartedKernel kernel;
    ASSERT_EQ(kernel.result(), 1);
  }
  // One call does both jobs: it returns the set that is installed now for the check and restores
  // the one found at the beginning.
  EXPECT_EQ(NxSetDescriptionReaders(none).byObjId, doubles.byObjId)
      << "a test's reader survives the kernel's start and stop";
}

}  // namespace
