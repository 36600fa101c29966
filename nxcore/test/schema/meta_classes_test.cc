// The description table: class numbers, version chains, binding to
// factories, names, deletion and the typed iteration.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/schema/table_descs.h"

namespace {

NxObjId Oid(u16 h, u32 l) {
  NxObjId id;
  id.H = h;
  id.L = l;
  return id;
}

const NxClassId& PersMeta() { return NxMetaPersClass::ClassIdentifier.GetLocalClassId(); }
const NxClassId& NonPersMeta() { return NxMetaNonPersClass::ClassIdentifier.GetLocalClassId(); }

// A table with the descriptions it was given.
class TableTest : public ::testing::Test {
 protected:
  template <class T = NxMetaPersClass>
  T* Desc(const char* name, u16 number, u16 version = 0) {
    return descs_.Make<T>(name, number, version);
  }
  // Appends a new description and expects success.
  template <class T = NxMetaPersClass>
  T* Add(const char* name, u16 number, u16 version = 0, u16 temporary = 0) {
    T* d = Desc<T>(name, number, version);
    EXPECT_EQ(0, app_.Append(d, nullptr, 0, temporary));
    return d;
  }
  // The versions of a class from the newest down.
  std::vector<u16> Chain(u16 number) {
    std::vector<u16> versions;
    NxMetaTypeHandle* h = nullptr;
    if (app_.GetNewestVersion(h, number) != 0) return versions;
    for (; h != nullptr; h = h->GetOlderVersion()) versions.push_back(h->GetDescId().version);
    return versions;
  }
  u16 CurrentVersion(u16 number) {
    NxMetaTypeHandle* h = nullptr;
    EXPECT_EQ(0, app_.GetClassDesc(h, number));
    return h != nullptr ? h->GetDescId().version : 0xFFFF;
  }

  NxClassDict dict_;
  NxMetaClasses app_{&dict_, 1};
  NxMetaClasses system_{&dict_, 0};
  nxtest::TableDescs descs_{&app_, &system_};
};

TEST(NameHash, NineTimesOverSignedBytes) {
  EXPECT_EQ(0u, NxStringHash(NxString("")));
  EXPECT_EQ(9u * 'a' + 'b', NxStringHash(NxString("ab")));
  // A byte above 127 counts negative.
  EXPECT_EQ(static_cast<u32>(9 * 'a' - 23), NxStringHash(NxString("a\xE9")));
}

TEST_F(TableTest, ClassNumbersOfUserAndTemporaryClasses) {
  EXPECT_EQ(100, app_.CreateNewUserClassId().classNumber);
  const NxClassId temporary = app_.CreateNewTempClassId();
  EXPECT_EQ(65300, temporary.classNumber);
  EXPECT_EQ(0, temporary.version);
  Add("T1", 65300, 0, 1);
  EXPECT_EQ(65299, app_.CreateNewTempClassId().classNumber);
  Add("A", 120);
  EXPECT_EQ(121, app_.CreateNewUserClassId().classNumber);
  // User numbers stay below the temporary ones.
  Add("B", 65298);
  EXPECT_EQ(65299, app_.CreateNewUserClassId().classNumber);
  Add("T2", 65299, 0, 1);
  EXPECT_EQ(0, app_.CreateNewUserClassId().classNumber);
  EXPECT_EQ(0, app_.CreateNewTempClassId().classNumber);
  // Temporary entries lie between the main and the extra entries.
  Add("Odmg", 65510);
  NxMetaClEntry* e = nullptr;
  u16 isTemporary = 0;
  ASSERT_EQ(0, app_.Get(e, 2, &isTemporary));
  EXPECT_EQ(65299u, e->classNumber);
  EXPECT_EQ(1, isTemporary);
  ASSERT_EQ(0, app_.Get(e, 4, &isTemporary));
  EXPECT_EQ(65510u, e->classNumber);
  EXPECT_EQ(ERR_NXC_BAD_INDEX, app_.Get(e, 5, nullptr));
}

TEST_F(TableTest, AMainListEndingAtTheLastNumberLeavesNone) {
  Add("Last", 65300);
  EXPECT_EQ(0, app_.CreateNewUserClassId().classNumber);
  // The temporary numbers must lie above the main ones.
  EXPECT_EQ(0, app_.CreateNewTempClassId().classNumber);
}

TEST_F(TableTest, TheSystemTableTakesNoUserOrTemporaryClasses) {
  EXPECT_EQ(0, system_.Append(Desc("Sys", 99), nullptr, 0, 0));
  EXPECT_EQ(ERR_NX_INTERNAL_ERROR, system_.Append(Desc("User", 100), nullptr, 0, 0));
  EXPECT_EQ(ERR_NX_INTERNAL_ERROR, system_.Append(Desc("Temp", 98), nullptr, 0, 1));
  EXPECT_EQ(0, system_.CreateNewTempClassId().classNumber);
  EXPECT_EQ(1u, system_.NumGet());
}

TEST_F(TableTest, VersionsChainNewestFirstAndTheCurrentFollowsOnlyTheNewest) {
  Add("A", 100, 1);
  Add("A", 100, 3);
  Add("A", 100, 2);
  EXPECT_EQ((std::vector<u16>{3, 2, 1}), Chain(100));
  EXPECT_EQ(3, CurrentVersion(100));
  NxMetaClEntry* e = nullptr;
  ASSERT_EQ(0, app_.Search(100, e, nullptr, nullptr, nullptr));
  EXPECT_EQ(3, e->numVersions);

  // An older version arriving later keeps the current one.
  Add("B", 101, 5);
  Add("B", 101, 4);
  EXPECT_EQ((std::vector<u16>{5, 4}), Chain(101));
  EXPECT_EQ(5, CurrentVersion(101));
}

// A dictionary with a compiled factory table of its own.
class FactoryDict : public NxClassDict {
 public:
  const NxFactoryTab* FactoryTab() const override { return table; }
  const NxFactoryTab* table = nullptr;
};

const NxFactoryTab kNoFactories[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
};

TEST_F(TableTest, AFrozenPersistentClassStaysCurrentOnlyWithFactories) {
  for (const NxFactoryTab* factories : {static_cast<const NxFactoryTab*>(nullptr), kNoFactories}) {
    FactoryDict dict;
    dict.table = factories;
    NxMetaClasses table(&dict, 1);
    nxtest::TableDescs descs;  // gone before the table
    auto* first = descs.Make("A", 100, 1);
    first->SetPersClassFlags(0x0001);
    ASSERT_EQ(0, table.Append(first, nullptr, 0, 0));
    ASSERT_EQ(0, table.Append(descs.Make("A", 100, 2), nullptr, 0, 0));
    NxMetaTypeHandle* current = nullptr;
    ASSERT_EQ(0, table.GetClassDesc(current, 100));
    // A generic dictionary moves on to the new version.
    EXPECT_EQ(factories != nullptr ? 1 : 2, current->GetDescId().version);
  }
}

TEST_F(TableTest, TheSameVersionGoesToThePresentHandle) {
  auto* first = Add("A", 100, 1);
  NxMetaTypeHandle* present = first->GetHandle();
  auto* again = Desc("A", 100, 1);
  ASSERT_EQ(0, app_.Append(again, nullptr, 0, 0));
  EXPECT_EQ(present, again->GetHandle());
  EXPECT_EQ(again, present->GetLoaded());
  EXPECT_EQ((std::vector<u16>{1}), Chain(100));

  // A bare handle of a present version gives its data to the present one.
  auto* bare = new NxMetaTypeHandle(Oid(7, 8), NxClassId(100, 1));
  NxString* name = nullptr;
  EXPECT_EQ(WRN_NX_DUPLICATE_ENTRY, app_.RegisterHandle(bare, name));
  ASSERT_NE(nullptr, name);
  EXPECT_TRUE(*name == NxString("A"));
  EXPECT_TRUE(present->GetObjId() == Oid(7, 8));
  // The present handle keeps its description.
  EXPECT_EQ(again, present->GetLoaded());
  delete bare;
}

TEST_F(TableTest, BareHandlesMakeNamelessEntriesAndJoinChains) {
  auto* h = new NxMetaTypeHandle(Oid(1, 2), NxClassId(140, 2));
  NxString* name = nullptr;
  ASSERT_EQ(0, app_.RegisterHandle(h, name));
  ASSERT_NE(nullptr, name);
  EXPECT_TRUE(name->IsEmpty());
  *name = "Filled";
  NxMetaTypeHandle* found = nullptr;
  EXPECT_EQ(0, app_.GetClassDesc(found, NxString("Filled")));
  EXPECT_EQ(h, found);
  auto* older = new NxMetaTypeHandle(Oid(1, 3), NxClassId(140, 1));
  ASSERT_EQ(0, app_.RegisterHandle(older, name));
  EXPECT_EQ((std::vector<u16>{2, 1}), Chain(140));
}

TEST_F(TableTest, AFactoryElementBindsItsVersionOrRefusesAnother) {
  static const NxString schema("s");
  static const NxClassIdentifier v2(2, 100, &schema);
  static const NxFactoryTab element[] = {
      {&v2, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 64, 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  EXPECT_EQ(ERR_NX_FACTORYTAB_MISMATCH, app_.Append(Desc("A", 100, 1), element, 0, 0));
  EXPECT_EQ(0u, app_.NumGet());
  Add("A", 100, 3);
  auto* bound = Desc("A", 100, 2);
  ASSERT_EQ(0, app_.Append(bound, element, 1, 0));
  EXPECT_EQ(64u, bound->GetMemSize());
  EXPECT_EQ(element, bound->factoryEntry);
  // The element's version is the current one, not the newest.
  EXPECT_EQ(2, CurrentVersion(100));
  EXPECT_EQ((std::vector<u16>{3, 2}), Chain(100));
  NxMetaClEntry* e = nullptr;
  ASSERT_EQ(0, app_.Search(100, e, nullptr, nullptr, nullptr));
  EXPECT_EQ(NxMETACL_ENTRY_MARKED, e->flags & NxMETACL_ENTRY_MARKED);
  // Another class number is no concern of the element.
  EXPECT_EQ(0, app_.Append(Desc("B", 101, 9), element, 0, 0));
}

TEST_F(TableTest, SetupBindsTheFactoryVersionAndUpdateMovesTheCurrentToIt) {
  static const NxString schema("s");
  static const NxClassIdentifier v1(1, 100, &schema);
  static const NxClassIdentifier unknown(4, 101, &schema);
  static const NxFactoryTab table[] = {
      {&unknown, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 16, 0, nullptr},
      {&v1, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 32, 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  auto* old = Add("A", 100, 1);
  Add("A", 100, 2);
  auto* other = Add("B", 101, 3);
  EXPECT_EQ(2, CurrentVersion(100));
  ASSERT_EQ(0, app_.Setup(table));
  EXPECT_EQ(1, CurrentVersion(100));
  EXPECT_EQ(32u, old->GetMemSize());
  // Class 101 is in the table with another version: unbound, current stays.
  EXPECT_EQ(3, CurrentVersion(101));
  EXPECT_EQ(nullptr, other->factoryEntry);
}

TEST_F(TableTest, NamesFindCurrentHandlesAndTheNoLinkNameFindsNothing) {
  auto* a = Add("Alpha", 100);
  Add("Temp", 65300, 0, 1);
  Add("Odmg", 65510);
  NxMetaTypeHandle* h = nullptr;
  EXPECT_EQ(0, app_.GetClassDesc(h, NxString("Alpha")));
  EXPECT_EQ(a->GetHandle(), h);
  EXPECT_EQ(0, app_.GetClassDesc(h, NxString("Temp")));
  EXPECT_EQ(0, app_.GetClassDesc(h, NxString("Odmg")));
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetClassDesc(h, NxString("Beta")));
  h = a->GetHandle();
  EXPECT_EQ(0, app_.GetClassDesc(h, NxString("__NxNoLink")));
  EXPECT_EQ(nullptr, h);
  // A renamed description is found under its new name.
  a->SetTypeName(NxString("Renamed"));
  ASSERT_EQ(0, app_.UpdateEntry(a->GetHandle()));
  EXPECT_EQ(0, app_.GetClassDesc(h, NxString("Renamed")));
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetClassDesc(h, NxString("Alpha")));
}

TEST_F(TableTest, DeletingVersionsShortensTheChainAndTheLastRemovesTheEntry) {
  Add("A", 100, 1);
  auto* newest = Add("A", 100, 2);
  NxMetaType* out = nullptr;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.Delete(&out, NxClassId(100, 7)));
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.Delete(&out, NxClassId(101, 0)));
  ASSERT_EQ(0, app_.Delete(&out, NxClassId(100, 2)));
  EXPECT_EQ(newest, out);
  EXPECT_EQ((std::vector<u16>{1}), Chain(100));
  NxMetaTypeHandle* h = nullptr;
  // The current version went with it.
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetClassDesc(h, 100));
  EXPECT_EQ(1u, app_.GetDroppedHandles().GetCount());
  ASSERT_EQ(0, app_.Delete(&out, NxClassId(100, 1)));
  EXPECT_EQ(0u, app_.NumGet());
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetNewestVersion(h, 100));
}

// The look-up by number answers from slots read without the table's
// mutex: every change must be seen by the next look-up. Classes 100 and
// 116 share a slot.
TEST_F(TableTest, ALookUpAfterEveryChangeAnswersTheTableAsItStandsThen) {
  Add("A", 100, 1);
  EXPECT_EQ(1, CurrentVersion(100));
  Add("A", 100, 2);
  EXPECT_EQ(2, CurrentVersion(100));  // a slot kept before the append would say 1
  Add("C", 116, 7);
  EXPECT_EQ(7, CurrentVersion(116));
  EXPECT_EQ(2, CurrentVersion(100));
  EXPECT_EQ(7, CurrentVersion(116));
  NxMetaType* out = nullptr;
  ASSERT_EQ(0, app_.Delete(&out, NxClassId(100, 2)));
  NxMetaTypeHandle* h = nullptr;
  // The deleted current version is not handed out again.
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetClassDesc(h, 100));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetClassDesc(h, 132));
  EXPECT_EQ(7, CurrentVersion(116));
}

// The look-up by version answers a current version from the same slots:
// after every change each version must still name its own handle, a slot
// must never answer for another version or a deleted one, and a search for
// a version that is not current must not leave it in the slot for the
// look-up by number. Classes 100 and 116 share a slot.
TEST_F(TableTest, ALookUpByVersionAfterEveryChangeNamesThatVersionsHandle) {
  NxMetaPersClass* a1 = Add("A", 100, 1);
  // The version's handle, or null with the look-up's code.
  auto byVersion = [&](u16 number, u16 version) -> std::pair<int, NxMetaTypeHandle*> {
    NxMetaTypeHandle* h = nullptr;
    const int rc = app_.GetWithVersion(h, NxClassId(number, version));
    return {rc, h};
  };
  using Answer = std::pair<int, NxMetaTypeHandle*>;
  EXPECT_EQ(Answer(0, a1->GetHandle()), byVersion(100, 1));
  EXPECT_EQ(1, CurrentVersion(100));
  NxMetaPersClass* a2 = Add("A", 100, 2);
  NxMetaPersClass* c7 = Add("C", 116, 7);
  struct Step {
    u16 number;
    u16 version;
    Answer expected;
  };
  const Step afterAppends[] = {
      {100, 2, {0, a2->GetHandle()}},  // a slot kept before the append would name version 1
      {100, 1, {0, a1->GetHandle()}},  // no longer current: found by the search
      {116, 7, {0, c7->GetHandle()}},  // takes the slot class 100 had
      {100, 2, {0, a2->GetHandle()}},
      {116, 6, {ERR_NX_NO_CLASSDESC, nullptr}},
      {100, 3, {ERR_NX_NO_CLASSDESC, nullptr}},
      {132, 7, {ERR_NX_NO_CLASSDESC, nullptr}},  // the slot holds 116, version 7
      {116, 7, {0, c7->GetHandle()}},
  };
  for (const Step& s : afterAppends) {
    EXPECT_EQ(s.expected, byVersion(s.number, s.version)) << s.number << " version " << s.version;
  }
  // Looking version 1 up left the current version 2 where the look-up by
  // number reads.
  EXPECT_EQ(Answer(0, a1->GetHandle()), byVersion(100, 1));
  EXPECT_EQ(2, CurrentVersion(100));
  EXPECT_EQ(Answer(0, a2->GetHandle()), byVersion(100, 2));
  NxMetaType* out = nullptr;
  ASSERT_EQ(0, app_.Delete(&out, NxClassId(100, 2)));
  EXPECT_EQ(Answer(ERR_NX_NO_CLASSDESC, nullptr), byVersion(100, 2));
  EXPECT_EQ(Answer(0, a1->GetHandle()), byVersion(100, 1));
  EXPECT_EQ(Answer(0, c7->GetHandle()), byVersion(116, 7));
}

// Readers beside a writer that appends newer versions: each answer is a
// version of the class, never older than one the same reader saw before,
// and a look-up by version names that version's handle.
TEST_F(TableTest, LookUpsBesideAppendsNeverGoBackToAnOlderVersion) {
  NxMetaTypeHandle* first = Add("A", 100, 1)->GetHandle();
  constexpr int kReaders = 4;
  constexpr u16 kLastVersion = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      u16 seen = 0;
      while (!done.load()) {
        NxMetaTypeHandle* h = nullptr;
        ASSERT_EQ(0, app_.GetClassDesc(h, 100));
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(100, h->GetDescId().classNumber);
        const u16 version = h->GetDescId().version;
        ASSERT_GE(version, seen);
        seen = version;
        NxMetaTypeHandle* same = nullptr;
        ASSERT_EQ(0, app_.GetWithVersion(same, NxClassId(100, version)));
        ASSERT_EQ(h, same);
        ASSERT_EQ(0, app_.GetWithVersion(same, NxClassId(100, 1)));
        ASSERT_EQ(first, same);
      }
    });
  }
  for (u16 v = 2; v <= kLastVersion; ++v) Add("A", 100, v);
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(kLastVersion, CurrentVersion(100));
}

TEST_F(TableTest, PositionsGiveVersionsBackFromTheNewest) {
  Add("A", 100, 1);
  Add("A", 100, 2);
  Add("A", 100, 3);
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, app_.GetVersionAt(h, 0, 0));
  EXPECT_EQ(3, h->GetDescId().version);
  ASSERT_EQ(0, app_.GetVersionAt(h, 0, 2));
  EXPECT_EQ(1, h->GetDescId().version);
  EXPECT_EQ(ERR_NX_RANGE, app_.GetVersionAt(h, 0, 3));
  EXPECT_EQ(ERR_NX_RANGE, app_.GetVersionAt(h, 1, 0));
}

// The typed iteration over persistent classes 100, 102, 104 between
// non-persistent ones.
class TypedIteration : public TableTest {
 protected:
  void SetUp() override {
    for (u16 n = 100; n <= 105; ++n) {
      if (n % 2 == 0) {
        Add("P", n);
      } else {
        Add<NxMetaNonPersClass>("N", n);
      }
    }
  }
  // The class number found, or the code.
  int Seek(const NxClassId& meta, NxSeekMode mode, short count) {
    NxMetaType* out = nullptr;
    const int rc = app_.Get(&out, meta, mode, count);
    if (rc != 0) return rc;
    return out != nullptr ? out->GetDescId().classNumber : -1;
  }
};

TEST_F(TypedIteration, StartCurrentAndEndStepThroughOneKind) {
  struct Step {
    const NxClassId* meta;
    NxSeekMode mode;
    short count;
    int expected;
  } steps[] = {
      {&PersMeta(), NxCURRENT, 1, ERR_NX_NOT_IMPL},  // no start before
      {&PersMeta(), NxSTART, 0, 100},
      {&PersMeta(), NxCURRENT, 1, 102},
      {&PersMeta(), NxCURRENT, 0, 102},
      {&PersMeta(), NxCURRENT, -1, ERR_NX_RANGE},  // the walk went forward
      {&PersMeta(), NxCURRENT, 1, 104},
      {&PersMeta(), NxCURRENT, 1, ERR_NX_RANGE},
      {&PersMeta(), NxSTART, 2, 104},
      {&PersMeta(), NxSTART, 1, 102},
      {&PersMeta(), NxSTART, -1, ERR_NX_RANGE},
      {&PersMeta(), NxEND, 0, 104},
      {&PersMeta(), NxEND, -2, 100},
      {&PersMeta(), NxEND, 1, ERR_NX_RANGE},
      {&PersMeta(), NxEND, -3, ERR_NX_RANGE},
      {&NonPersMeta(), NxCURRENT, 1, ERR_NX_NOT_IMPL},
      {&NonPersMeta(), NxSTART, 1, 103},
      {&NonPersMeta(), NxCURRENT, 1, 105},
      {&PersMeta(), NxEND, -1, 102},
      {&PersMeta(), NxCURRENT, -1, 100},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.expected, Seek(*s.meta, s.mode, s.count))
        << "mode " << s.mode << " count " << s.count;
  }
}

TEST_F(TypedIteration, EveryDescriptionOfTheKindComesOnce) {
  std::vector<int> seen;
  for (int rc = Seek(PersMeta(), NxSTART, 0); rc > 0; rc = Seek(PersMeta(), NxCURRENT, 1)) {
    seen.push_back(rc);
  }
  EXPECT_EQ((std::vector<int>{100, 102, 104}), seen);
  std::vector<int> indexed;
  for (short i = 0;; ++i) {
    const int rc = Seek(PersMeta(), NxSTART, i);
    if (rc < 0) {
      EXPECT_EQ(ERR_NX_RANGE, rc);
      break;
    }
    indexed.push_back(rc);
  }
  EXPECT_EQ(seen, indexed);
}

TEST_F(TableTest, ATypedWalkReportsAnEntryThatCannotBeLoaded) {
  Add("P", 100);
  auto* bare = new NxMetaTypeHandle(Oid(1, 1), NxClassId(101, 0));
  bare->SetDictionary(&dict_);
  NxString* name = nullptr;
  ASSERT_EQ(0, app_.RegisterHandle(bare, name));
  NxMetaType* out = nullptr;
  ASSERT_EQ(0, app_.Get(&out, PersMeta(), NxSTART, 0));
  // No reader is installed: the nameless entry's load error ends the walk.
  EXPECT_EQ(ERR_NX_NOT_IMPL, app_.Get(&out, PersMeta(), NxCURRENT, 1));
}

TEST_F(TableTest, ThreadsAskingOneNewIdShareOneHandle) {
  Add("A", 100, 1);
  constexpr int kThreads = 8;
  std::vector<NxMetaTypeHandle*> got(kThreads, nullptr);
  std::atomic<int> created{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      u16 made = 0;
      EXPECT_EQ(0, app_.GetOrRegister(got[t], NxClassId(150, 0), made));
      created += made;
      // Readers meanwhile search the lists that the registration moves.
      NxMetaTypeHandle* h = nullptr;
      EXPECT_EQ(0, app_.GetClassDesc(h, 100));
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(1, created.load());
  for (NxMetaTypeHandle* h : got) EXPECT_EQ(got[0], h);
  EXPECT_EQ(2u, app_.NumGet());
}

TEST_F(TableTest, UnloadingDeletesTheDescriptionsAndKeepsTheHandles) {
  int deleted = 0;
  auto* v1 = new nxtest::CountedClass("A", 100, 1, &deleted);
  auto* v2 = new nxtest::CountedClass("A", 100, 2, &deleted);
  auto* b = new nxtest::CountedClass("B", 101, 0, &deleted);
  for (NxMetaType* d : std::initializer_list<NxMetaType*>{v1, v2, b}) {
    ASSERT_EQ(0, app_.Append(d, nullptr, 0, 0));
  }
  NxMetaTypeHandle* h1 = v1->GetHandle();
  NxMetaTypeHandle* h2 = v2->GetHandle();
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.UnloadClassDesc(NxClassId(100, 3), 0, NxFLAT));
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.UnloadClassDesc(NxClassId(102, 0), 1, NxFLAT));
  ASSERT_EQ(0, app_.UnloadClassDesc(NxClassId(100, 1), 0, NxFLAT));
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(nullptr, h1->GetLoaded());
  EXPECT_EQ(v2, h2->GetLoaded());
  // Without the newest versions nothing more goes; with them, all.
  ASSERT_EQ(0, app_.UnloadAllClassDesc(0));
  EXPECT_EQ(1, deleted);
  ASSERT_EQ(0, app_.UnloadAllClassDesc(1));
  EXPECT_EQ(3, deleted);
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, app_.GetWithVersion(h, NxClassId(100, 1)));
  EXPECT_EQ(h1, h) << "the handles stay for a later load";
  EXPECT_EQ(2u, app_.NumGet());
}

TEST_F(TableTest, CloseAllDeletesEveryDescriptionAndEmptiesTheTable) {
  int deleted = 0;
  ASSERT_EQ(0, app_.Append(new nxtest::CountedClass("A", 100, 1, &deleted), nullptr, 0, 0));
  ASSERT_EQ(0, app_.Append(new nxtest::CountedClass("A", 100, 2, &deleted), nullptr, 0, 0));
  ASSERT_EQ(0, app_.Append(new nxtest::CountedClass("T", 65300, 0, &deleted), nullptr, 0, 1));
  ASSERT_EQ(0, app_.Append(new nxtest::CountedClass("B", 101, 0, &deleted), nullptr, 0, 0));
  // A deleted version is its caller's; its handle waits among the dropped.
  NxMetaType* dropped = nullptr;
  ASSERT_EQ(0, app_.Delete(&dropped, NxClassId(101, 0)));
  app_.CloseAll();
  EXPECT_EQ(3, deleted);
  delete dropped;
  EXPECT_EQ(0u, app_.NumGet());
  NxMetaTypeHandle* h = nullptr;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, app_.GetClassDesc(h, NxString("A")));
  EXPECT_EQ(100, app_.CreateNewUserClassId().classNumber);
}

TEST_F(TableTest, CloseAllEmptiesTheDictionarysMemberIndexArrays) {
  // Only a deleted description, handed to its caller, whose address keys
  // an array: nothing is unloaded, yet the array must go with the table.
  int deleted = 0;
  ASSERT_EQ(0, app_.Append(new nxtest::CountedClass("B", 101, 0, &deleted), nullptr, 0, 0));
  NxMetaType* dropped = nullptr;
  ASSERT_EQ(0, app_.Delete(&dropped, NxClassId(101, 0)));
  NxMemberConversionMap* map = dict_.GetBaseImpl()->GetMemberConversionMap(0);
  ASSERT_NE(map, nullptr);
  const NxMemberConversionKey key{dropped->cast2NxMetaClass(), 0};
  ASSERT_NE(map->InsertValue(reinterpret_cast<const char*>(&key),
                             NxArrayOfOffSet::Create(nullptr, 0, 1, 0)),
            nullptr);
  app_.CloseAll();
  EXPECT_EQ(0u, map->GetNum());
  delete dropped;
}

// A description that runs a step as it is destroyed.
class SteppedClass : public nxtest::CountedClass {
 public:
  SteppedClass(const char* name, u16 number, int* deleted, std::function<void()> step)
      : CountedClass(name, number, 0, deleted), step_(std::move(step)) {}
  ~SteppedClass() override { step_(); }

 private:
  std::function<void()> step_;
};

// Closing the table destroys its descriptions after its writer lock: their
// destruction releases parts under sections that readers of the table hold
// while they read it. Another thread reads the table while a description
// goes and finds it empty.
TEST_F(TableTest, CloseAllDestroysTheDescriptionsOutsideTheWriterLock) {
  int deleted = 0;
  int seen = 0;
  auto readElsewhere = [this, &seen] {
    std::thread other([this, &seen] {
      NxMetaTypeHandle* h = nullptr;
      seen = app_.GetClassDesc(h, 101);
    });
    other.join();
  };
  ASSERT_EQ(0, app_.Append(new SteppedClass("A", 100, &deleted, readElsewhere), nullptr, 0, 0));
  ASSERT_EQ(0, app_.Append(new nxtest::CountedClass("B", 101, 0, &deleted), nullptr, 0, 0));
  app_.CloseAll();
  EXPECT_EQ(2, deleted);
  EXPECT_LT(seen, 0);
  EXPECT_EQ(0u, app_.NumGet());
}

}  // namespace
