// The class dictionary's look-ups over its two description tables.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxroot.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/fake_base.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/table_descs.h"

namespace {

// A dictionary whose application classes can be marked open.
class Dict : public NxClassDict {
 public:
  // Called halfway through the unknown-id test, so that one dictionary is seen registering a
  // handle before the flag is set and refusing one afterwards.
  void MarkApplicationClassesOpen() { SetDictFlags(kApplicationClassesOpen); }
  void MarkModifying() { SetDictFlags(kModifying); }
};

// gtest builds a new fixture for each test, so each starts with empty description tables and can
// use class number 100 again without meeting another test's entries.
class LookupTest : public ::testing::Test {
 protected:
  // Makes a description through descs_ and appends it to the given table. The append is checked
  // with EXPECT because ASSERT can't be used in a function that returns a value. The version
  // defaults to 0.
  template <class T = NxMetaPersClass>
  T* Add(NxMetaClasses* table, const char* name, u16 number, u16 version = 0) {
    T* d = descs_.Make<T>(name, number, version);
    EXPECT_EQ(0, table->Append(d, nullptr, 0, 0));
    return d;
  }
  NxMetaClasses* App() { return dict_.GetApplicationTable(); }
  NxMetaClasses* System() { return dict_.GetSystemTable(); }

  // Declared before descs_, so it is destroyed after it.
  Dict dict_;
  nxtest::TableDescs descs_;
};

TEST_F(LookupTest, VersionsByIdAndTheCurrentDescriptionOfAnOlderId) {
  auto* v1 = Add(App(), "A", 100, 1);
  auto* v2 = Add(App(), "A", 100, 2);
  NxMetaType* desc = nullptr;
  ASSERT_EQ(0, dict_.GetWithVersion(&desc, NxClassId(100, 1)));
  EXPECT_EQ(v1, desc);
  // GetWithVersion wants exactly the version asked for: 3 does not fall back to 2. The failed call
  // also clears desc, which still pointed to v1 from the look-up before.
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.GetWithVersion(&desc, NxClassId(100, 3)));
  EXPECT_EQ(nullptr, desc);
  // The version of the id is not used: the current description comes.
  ASSERT_EQ(0, dict_.Get(&desc, NxClassId(100, 1)));
  EXPECT_EQ(v2, desc);
  ASSERT_EQ(0, dict_.GetNewestVersion(&desc, 100u));
  EXPECT_EQ(v2, desc);
  ASSERT_EQ(0, dict_.Get(&desc, NxString("A")));
  EXPECT_EQ(v2, desc);
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.Get(&desc, 101u));
}

// Number 60 is only in the system table, so the search passes through the application table and
// goes on. The name is in both tables, and there the application's class 130 wins over the
// system's 60.
TEST_F(LookupTest, TheSystemTableAnswersAfterTheApplicationTable) {
  auto* sys = Add(System(), "NxSystemThing", 60);
  auto* app = Add(App(), "NxSystemThing", 130);
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, dict_.GetClassDesc(h, 60u));
  EXPECT_EQ(sys->GetHandle(), h);
  ASSERT_EQ(0, dict_.GetClassDesc(h, NxString("NxSystemThing")));
  EXPECT_EQ(app->GetHandle(), h);
  ASSERT_EQ(0, dict_.GetWithVersion(h, NxClassId(60, 0)));
  EXPECT_EQ(sys->GetHandle(), h);
}

TEST_F(LookupTest, TheNoLinkNameGivesNoHandleAndNoDescription) {
  Add(App(), "A", 100);
  // A non-null start value, never dereferenced: only then does the null after the call prove that
  // GetClassDesc itself cleared the handle.
  NxMetaTypeHandle* h = reinterpret_cast<NxMetaTypeHandle*>(&dict_);
  // The handle look-up succeeds with a null handle for this name, so a caller has to test the
  // handle as well as the result. The description look-ups below answer an error instead.
  EXPECT_EQ(0, dict_.GetClassDesc(h, NxString("__NxNoLink")));
  EXPECT_EQ(nullptr, h);
  NxMetaType* desc = nullptr;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.Get(&desc, NxString("__NxNoLink")));
  NxClassId none;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.GetCD(&desc, none, NxString("__NxNoLink"), 0));
}

// Positions count classes, not versions: the four descriptions take up positions 0 and 1 only. The
// second number steps back from the newest version, so 0/2 gives version 3 - 2 = 1, 0/3 goes past
// the oldest, and position 2 lies behind the last class.
TEST_F(LookupTest, PositionsGiveTheNewestOrOlderVersions) {
  Add(App(), "A", 100, 1);
  Add(App(), "A", 100, 2);
  Add(App(), "A", 100, 3);
  Add(App(), "B", 101);
  struct Case {
    unsigned int index;
    unsigned short back;
    int rc;
    u16 version;
  } cases[] = {
      {0, 0, 0, 3}, {0, 2, 0, 1}, {0, 3, ERR_NX_RANGE, 0}, {1, 0, 0, 0}, {2, 0, ERR_NX_RANGE, 0},
  };
  for (const Case& c : cases) {
    NxMetaTypeHandle* h = nullptr;
    EXPECT_EQ(c.rc, dict_.Get(h, c.index, c.back)) << c.index << "/" << c.back;
    // The EXPECT above does not end the test, so h may still be null here after an unexpected
    // failure.
    if (c.rc == 0 && h != nullptr) {
      EXPECT_EQ(c.version, h->GetDescId().version);
    }
  }
}

// Only the first at sign splits, so "a@b@c" gives "a" and "b@c". An empty part on either side is
// an illegal parameter, while a name with no at sign, the empty one included, has an unspecified
// subschema.
TEST(SplitClassName, AtTheFirstAtSign) {
  struct Case {
    const char* name;
    int rc;
    const char* className;
    const char* dictName;
  } cases[] = {
      {"Person@people", 0, "Person", "people"},
      {"a@b@c", 0, "a", "b@c"},
      {"@dict", ERR_NX_ILLEGAL_PARAMETER, "", ""},
      {"Person@", ERR_NX_ILLEGAL_PARAMETER, "", ""},
      {"Person", ERR_NX_UNSPECIFIED_SUBSCHEMA, "", ""},
      {"", ERR_NX_UNSPECIFIED_SUBSCHEMA, "", ""},
  };
  // One-byte names are scanned as bytes, 16-bit ones character by character:
  // both must split alike.
  for (const u8 codeSet : {NxCODESET_ISO8859_1, NxCODESET_UNICODE}) {
    for (const Case& c : cases) {
      // The name starts empty in the wanted code set and the text is appended to it. The assertion
      // on the code set makes sure that the append did not change it, since otherwise both rounds
      // could run the same scan.
      NxString name(codeSet, NxString::GetDefaultLanguage());
      name += NxString(c.name);
      ASSERT_EQ(codeSet, name.GetCodeSet());
      NxString className, dictName;
      EXPECT_EQ(c.rc, NxClassDict::SplitClassName(name, className, dictName)) << c.name;
      // On an error the two parts are not compared; the empty strings in those cases are only
      // fillers.
      if (c.rc != 0) continue;
      // The cast to int makes gtest print the code set as a number; a u8 would be streamed as a
      // character.
      EXPECT_TRUE(className == NxString(c.className)) << c.name << " in " << int{codeSet};
      EXPECT_TRUE(dictName == NxString(c.dictName)) << c.name << " in " << int{codeSet};
    }
  }
}

// The last argument decides whether the version in the id counts: with 1, id 100/1 gives version
// 1, with 0 the same class number gives the newest version, 2.
TEST_F(LookupTest, GetCDByIdOrByNameFillsTheId) {
  Add(App(), "A", 100, 1);
  auto* v2 = Add(App(), "A", 100, 2);
  NxMetaType* desc = nullptr;
  NxClassId id(100, 1);
  ASSERT_EQ(0, dict_.GetCD(&desc, id, NxString(""), 1));
  EXPECT_EQ(1, desc->GetDescId().version);
  ASSERT_EQ(0, dict_.GetCD(&desc, id, NxString(""), 0));
  EXPECT_EQ(v2, desc);
  NxClassId byName;  // the no-class id: look up by name
  ASSERT_EQ(0, dict_.GetCD(&desc, byName, NxString("A"), 0));
  EXPECT_EQ(v2, desc);
  EXPECT_EQ(0, byName != NxClassId(100, 2));
  // The assignment yields an lvalue, which GetCD can take as the id it may fill in. Version 7 does
  // not exist, and since the version counts here, the known class number 100 does not help.
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.GetCD(&desc, id = NxClassId(100, 7), NxString(""), 1));
}

TEST_F(LookupTest, AnUnknownIdGetsOneHandleUnlessTheUserClassesAreOpen) {
  NxMetaTypeHandle* first = nullptr;
  ASSERT_EQ(0, dict_.Get(first, NxClassId(150, 2)));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1u, dict_.NumLoadedClasses());
  NxMetaTypeHandle* again = nullptr;
  // NxClassIdentifier takes the version first and the class number second, so this is the same id
  // as NxClassId(150, 2) and must find the handle already registered.
  ASSERT_EQ(0, dict_.Get(again, NxClassIdentifier(2, 150, nullptr)));
  EXPECT_EQ(first, again);
  EXPECT_EQ(1u, dict_.NumLoadedClasses());

  dict_.MarkApplicationClassesOpen();
  // Starts as a valid handle to show that the refusal resets it to null.
  NxMetaTypeHandle* refused = first;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.Get(refused, NxClassId(151, 0)));
  EXPECT_EQ(nullptr, refused);
  // Ids outside the user range are still registered.
  ASSERT_EQ(0, dict_.Get(refused, NxClassId(65510, 0)));
  // The handles of 150 and 65510; the refused 151 left nothing behind.
  EXPECT_EQ(2u, dict_.NumLoadedClasses());
}

TEST_F(LookupTest, EightThreadsAskingANewIdRegisterOneHandle) {
  NxThreadMgr manager(nullptr, NxTHREADMGR_ALL_CS);
  // Set before the threads start, and taken out again at the end, because the manager is a local
  // that is destroyed before the fixture's dictionary.
  dict_.SetThreadMgr(&manager);
  Add(App(), "A", 100);
  constexpr int kThreads = 8;
  std::vector<NxMetaTypeHandle*> got(kThreads, nullptr);
  // Holds the threads back until all have been created, so that their first requests for id 170
  // come as close together as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own element of got, so the vector needs no lock; the main
      // thread reads it after the joins.
      EXPECT_EQ(0, dict_.Get(got[t], NxClassId(170, 0)));
      NxMetaType* desc = nullptr;
      EXPECT_EQ(0, dict_.Get(&desc, 100u));
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (NxMetaTypeHandle* h : got) EXPECT_EQ(got[0], h);
  // Counts the one handle registered for 170. Class 100, which was appended with its description,
  // is not in this number.
  EXPECT_EQ(1u, dict_.NumLoadedClasses());
  dict_.SetThreadMgr(nullptr);
}

// The offset counts only descriptions of the kind of the pointer passed in. P2 is third in the
// table but second among the persistent classes, so offset 1 from the start finds it. A kind with
// no entry gives a range error and a null pointer.
TEST_F(LookupTest, TypedSeeksWalkOneKind) {
  Add(App(), "P1", 100);
  Add<NxMetaNonPersClass>(App(), "N1", 101);
  Add(App(), "P2", 102);
  NxMetaPersClass* pers = nullptr;
  ASSERT_EQ(0, dict_.Get(&pers, NxSTART, 1));
  EXPECT_TRUE(pers->GetTypeName() == NxString("P2"));
  NxMetaNonPersClass* nonPers = nullptr;
  ASSERT_EQ(0, dict_.Get(&nonPers, NxSTART, 0));
  EXPECT_TRUE(nonPers->GetTypeName() == NxString("N1"));
  EXPECT_EQ(ERR_NX_RANGE, dict_.Get(&nonPers, NxCURRENT, 1));
  NxMetaTypeSet* sets = nullptr;
  EXPECT_EQ(ERR_NX_RANGE, dict_.Get(&sets, NxSTART, 0));
  EXPECT_EQ(nullptr, sets);
}

TEST_F(LookupTest, TheNewestStoredVersionSkipsVersionsNotStoredYet) {
  // A stored description has a record address (part B of its id).
  auto stored = [this](u16 version, u32 address) {
    NxObjId id;
    id.B = address;
    id.L = version;
    NxPtr2SurrTuple* tuple = nullptr;
    auto* d = new NxMetaPersClass(nullptr, &id, tuple);
    d->SetTypeName(NxString("A"));
    d->SetDescId(NxClassId(100, version));
    d->SetState(NxREADYFORWORK);
    descs_.Keep(d);
    EXPECT_EQ(0, App()->Append(d, nullptr, 0, 0));
    return d;
  };
  auto* v1 = stored(1, 40);
  auto* v2 = stored(2, 0);
  NxMetaType* desc = nullptr;
  ASSERT_EQ(0, dict_.GetNewestStoredVersion(&desc, 100));
  // Outside a modification version 2 is returned although its record address is 0. Once the
  // modifying flag is set it is passed over, and version 1 with address 40 comes.
  EXPECT_EQ(v2, desc);
  dict_.MarkModifying();
  ASSERT_EQ(0, dict_.GetNewestStoredVersion(&desc, 100));
  EXPECT_EQ(v1, desc);
  Add(App(), "New", 101);
  // The only version of class 101 has no record address, so nothing is left to return.
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict_.GetNewestStoredVersion(&desc, 101));
  EXPECT_EQ(nullptr, desc);
}

TEST_F(LookupTest, UniqueIdsAreLocalIdsInADictionaryOfItsOwn) {
  auto* a = Add(App(), "A", 100, 4);
  EXPECT_EQ(0, dict_.GetUnique(NxClassIdentifier(4, 100, nullptr)) != NxClassId(100, 4));
  EXPECT_EQ(0, dict_.GetUnique(a->GetHandle()) != NxClassId(100, 4));
  EXPECT_EQ(nullptr, dict_.GetParentDict());
}

TEST(QualifiedNames, AskTheRootForTheDictionaryAndGiveItBackOnEveryPath) {
  nxtest::FakeBases fakes;
  nxtest::StartedKernel kernel;
  ASSERT_EQ(1, kernel.result());
  Dict dict;
  NxMetaType* desc = nullptr;
  NxClassId id;
  // A dictionary that was not open before stands for a missing link; the
  // one opened for the call goes again.
  EXPECT_EQ(ERR_NX_SCHEMA_FOR_LINK_NOT_OPENED, dict.GetCD(&desc, id, NxString("A@Other"), 0));
  // The look-up opened "Other" itself, and its destruction shows that it was given back although
  // the call failed.
  EXPECT_EQ(std::vector<std::string>{"Other"}, nxtest::FakeBaseScript::Get().destroyed);

  NxClassDict* other = nullptr;
  // This link keeps "Other" open until UngetDictionary below. The link count must therefore be
  // back at 1 after each look-up, the successful one and the one for the unknown class B alike.
  ASSERT_EQ(1, pNIXO->GetDictionary("", "Other", 0, other, NxOPEN_READ, nullptr));
  NxMetaPersClass* a = nxtest::TableDescs::Named(new NxMetaPersClass(), "A", 100, 0);
  ASSERT_EQ(0, other->GetApplicationTable()->Append(a, nullptr, 0, 0));  // the table owns it
  ASSERT_EQ(0, dict.GetCD(&desc, id, NxString("A@Other"), 0));
  EXPECT_EQ(a, desc);
  EXPECT_EQ(0, id != NxClassId(100, 0)) << "the id is filled in";
  EXPECT_EQ(1, other->GetLinkCount());
  NxClassId unknown;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict.GetCD(&desc, unknown, NxString("B@Other"), 0));
  EXPECT_EQ(1, other->GetLinkCount());
  EXPECT_EQ(0, pNIXO->UngetDictionary(other));
}

}  // namespace
