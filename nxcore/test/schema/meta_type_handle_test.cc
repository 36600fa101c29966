// Meta type handles: loading, linking and preparing on first use under the
// dictionary's locks, the load trace, what a link run sees, unloading and
// the effective description id.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/schema/linking_scope.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/schema/link_dict.h"
#include "nxcore/test/schema/person_class.h"

namespace {

using nxtest::LinkDict;

// The descriptions a test's dictionary holds, read by class id.
LinkDict* gDict = nullptr;
// Counts every call of the reader, refused ones too. It is atomic because the racing test reaches
// the reader from several threads, and a second load would show there as a count of 2.
std::atomic<int> gReads{0};

// Serves only the dictionary in gDict, so a handle of any other dictionary gets
// ERR_NX_NO_CLASSDESC even if that dictionary holds the class.
int ReadByClassId(NxClassDict* dict, const NxClassId& id, NxMetaType*& out) {
  ++gReads;
  if (dict != gDict) return ERR_NX_NO_CLASSDESC;
  return gDict->GetWithVersion(&out, id);
}

class Handle : public ::testing::Test {
 protected:
  void SetUp() override {
    gDict = &dict;
    gReads = 0;
    // The readers are shared by the whole process, so the ones found here are kept and TearDown
    // puts them back for later tests.
    previous_ = NxSetDescriptionReaders({&ReadByClassId, nullptr});
    NxSetLoadTraceLevel(0);
    desc = dict.PersClass("T", 100);
    dict.Basic(desc, "n", Nx4B_T);
    handle.SetDictionary(&dict);
  }
  void TearDown() override {
    NxSetDescriptionReaders(previous_);
    NxSetLoadTraceLevel(0);
    gDict = nullptr;
    // threads_ is declared after dict and so destroyed before it; the dictionary must let go of
    // the pointer first.
    dict.SetThreadMgr(nullptr);
  }
  // Real locks for the dictionary.
  void UseLocks() {
    threads_ = std::make_unique<NxThreadMgr>(&dict, 9);
    dict.SetThreadMgr(threads_.get());
  }

  // Declared before the handle and the lock manager, which both point to it, so it is destroyed
  // after them.
  LinkDict dict;
  NxMetaPersClass* desc = nullptr;
  // The object id is empty, which leaves class id 100, version 0 as the key for loading. SetUp
  // gives desc the same class number.
  NxMetaTypeHandle handle{NxObjId(), NxClassId(100, 0)};

 private:
  NxDescriptionReaders previous_;
  std::unique_ptr<NxThreadMgr> threads_;
};

// Each level goes one step further on the same description: 1 loads, 2 links, 3 prepares. error
// starts at 1 so that the 0 must have been written by the call. The read count stays 1 because the
// later levels reuse the loaded description.
TEST_F(Handle, LoadsLinksAndPreparesByLevel) {
  int error = 1;
  EXPECT_EQ(handle.GetClassPtr(error, 0), nullptr) << "level 0 loads nothing";
  EXPECT_EQ(error, 0);
  EXPECT_EQ(handle.GetClassPtr(error, 1), desc);
  EXPECT_EQ(desc->GetState(), NxUNDEFINED_DESC_STATE);
  EXPECT_EQ(desc->GetHandle(), &handle);
  EXPECT_EQ(handle.GetClassPtr(error, 2), desc);
  EXPECT_EQ(desc->GetState(), NxLINKED);
  EXPECT_EQ(handle.GetClassPtr(error, 3), desc);
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
  EXPECT_EQ(gReads, 1);
  EXPECT_EQ(handle.GetClassDesc(), desc);
  EXPECT_EQ(handle.cast2NxMetaPersClass(), desc);
  EXPECT_EQ(handle.cast2NxMetaNonPersClass(), nullptr);
}

TEST_F(Handle, RefusalsOfLoading) {
  int error = 0;
  NxMetaTypeHandle loose(NxObjId(), NxClassId(100, 0));
  // The missing dictionary is reported before the level matters: even level 0, which answers error
  // 0 on a handle with a dictionary, fails here.
  for (unsigned short level : {0, 1, 3}) {
    EXPECT_EQ(loose.GetClassPtr(error, level), nullptr);
    EXPECT_EQ(error, ERR_NX_NO_DICTIONARY) << level;
  }
  // A handle made without any id counts as invalid, and giving it a dictionary does not change
  // that.
  NxMetaTypeHandle invalid;
  invalid.SetDictionary(&dict);
  EXPECT_TRUE(invalid.IsInvalid());
  EXPECT_EQ(invalid.GetClassPtr(error, 1), nullptr);
  EXPECT_EQ(error, ERR_NX_ALREADY_DELETED);

  // No description with class number 300 was added, so the load itself fails and neither linking
  // nor preparing is reached.
  NxMetaTypeHandle missing(NxObjId(), NxClassId(300, 0));
  missing.SetDictionary(&dict);
  EXPECT_TRUE(missing.WasNeverLoaded());
  EXPECT_EQ(missing.GetClassPtr(error, 3), nullptr);
  EXPECT_EQ(error, ERR_NX_NO_CLASSDESC);

  // Clears the installed readers. The fixture's handle has loaded nothing so far in this test, so
  // level 1 has to ask for a reader and cannot answer from memory.
  NxSetDescriptionReaders({});
  EXPECT_EQ(handle.GetClassPtr(error, 1), nullptr);
  EXPECT_EQ(error, ERR_NX_NOT_IMPL) << "no reader until the object manager installs one";

  // L = 7 makes the object id non-empty. WasNeverLoaded then answers false although this handle
  // has loaded nothing, while the handle above with an empty object id answers true.
  NxObjId oid;
  oid.L = 7;
  NxMetaTypeHandle stored(oid, NxClassId(100, 0));
  stored.SetDictionary(&dict);
  EXPECT_FALSE(stored.WasNeverLoaded());
  EXPECT_EQ(stored.GetClassPtr(error, 1), nullptr);
  EXPECT_EQ(error, ERR_NX_NOT_IMPL) << "loading by object id needs the object manager";

  handle.SetInvalid();
  EXPECT_TRUE(handle.IsInvalid());
}

TEST_F(Handle, AFailedPrepareIsAnsweredAndTheClassStaysUnprepared) {
  // The class now has n, a and b, the last two marked NxINCREMENTONCREATE. Linking accepts that,
  // preparing answers ERR_NX_AUTO_VALUE_INVALID.
  dict.Basic(desc, "a", Nx4B_T, NxINCREMENTONCREATE);
  dict.Basic(desc, "b", Nx4B_T, NxINCREMENTONCREATE);
  int error = 0;
  // One call loads, links and then fails to prepare. It answers null although a linked description
  // is in memory, and the state must fall back to NxLINKED so that level 2 can still hand it out.
  EXPECT_EQ(handle.GetClassPtr(error, 3), nullptr);
  EXPECT_EQ(error, ERR_NX_AUTO_VALUE_INVALID);
  EXPECT_EQ(desc->GetState(), NxLINKED);
  EXPECT_EQ(handle.GetClassPtr(error, 2), desc) << "linked it is";
}

TEST_F(Handle, TheLoadTraceShowsEveryStep) {
  nxtest::ConsoleText console;
  NxSetLoadTraceLevel(3);
  int error = 0;
  ASSERT_EQ(handle.GetClassPtr(error, 3), desc);
  // No "was linked" line appears in this run, although a request for level 2 at trace level 2
  // prints one, as the next test shows.
  EXPECT_EQ(console.Text(),
            "Class: T:v0 was loaded\n"
            "Class: T:v0 will be prepared ...\n"
            "Class: T:v0 was prepared --> 0\n");
}

TEST_F(Handle, TraceLevelsShowLessBelowThree) {
  const struct {
    i16 level;
    const char* expected;
  } cases[] = {
      {0, ""},
      {1, "Class: T:v0 was loaded\n"},
      {2, "Class: T:v0 was loaded\nClass: T:v0 was linked --> 0\n"},
  };
  for (const auto& c : cases) {
    // Each round needs its own dictionary and handle, since the load line comes only with a first
    // load. gDict has to follow, or the reader would refuse the new dictionary.
    LinkDict d;
    gDict = &d;
    d.PersClass("T", 100);
    NxMetaTypeHandle h(NxObjId(), NxClassId(100, 0));
    h.SetDictionary(&d);
    nxtest::ConsoleText console;
    NxSetLoadTraceLevel(c.level);
    int error = 0;
    // The request is level 2 in every round; only the trace level changes. The whole text is
    // compared, so an extra line fails as well as a missing one.
    ASSERT_NE(h.GetClassPtr(error, 2), nullptr);
    EXPECT_EQ(console.Text(), c.expected) << c.level;
  }
}

TEST_F(Handle, LoadingBindsTheCompiledClass) {
  // Static because the dictionary keeps a pointer to the table and lives longer than this function
  // body. The end entry closes the table.
  static const NxFactoryTab table[] = {
      {&nxtest::Person::Identifier(), &nxtest::Person::Make, &nxtest::Person::NxOffsets, nullptr,
       &nxtest::Person::Destroy, {0, 0, 0, 0, 0}, sizeof(nxtest::Person), 0, nullptr},
      nxtest::kFactoryEnd};
  dict.factories = table;
  int error = 0;
  // Level 1 is enough: the make function and the object size are taken over while loading, before
  // any linking.
  ASSERT_EQ(handle.GetClassPtr(error, 1), desc);
  EXPECT_EQ(desc->makeFunc, &nxtest::Person::Make);
  EXPECT_EQ(desc->GetMemSize(), sizeof(nxtest::Person));

  NxMetaPersClass* never = dict.PersClass("Never", 101);
  // 0xFFFF is version 65535. The description and the handle below must carry the same id, or the
  // reader would not find the class.
  never->SetDescId(NxClassId(101, 0xFFFF));
  NxMetaTypeHandle h(NxObjId(), NxClassId(101, 0xFFFF));
  h.SetDictionary(&dict);
  ASSERT_EQ(h.GetClassPtr(error, 1), never);
  EXPECT_EQ(never->makeFunc, nullptr) << "version 65535 is never bound";
}

// What a run of linking or preparing sees, and what others see.
TEST_F(Handle, AnUnfinishedPrepareIsSeenOnlyByItsOwnRun) {
  int error = 0;
  ASSERT_EQ(handle.GetClassPtr(error, 2), desc);
  // Sets by hand the state a class has halfway through a prepare.
  desc->SetState(NxPREPARING);
  {
    // While this scope lives, the current thread counts as being in a run. Level 3 then accepts
    // the half-prepared class and does not start a second prepare inside the first.
    NxDictLinkingScope run(&dict);
    EXPECT_EQ(handle.GetClassPtr(error, 3), desc);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(desc->GetState(), NxPREPARING) << "the run itself finishes it";
  }
  // Another use finds no run and prepares it.
  EXPECT_EQ(handle.GetClassPtr(error, 3), desc);
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
}

TEST_F(Handle, AnotherThreadsRunDoesNotStopAPrepare) {
  int error = 0;
  ASSERT_EQ(handle.GetClassPtr(error, 1), desc);
  // The mark of a run elsewhere (another thread, another handle).
  dict.SetRunningMode(NxRM_DICT_LINKING);
  // The mode bit belongs to the dictionary and does not tell whose run it is. If it were taken for
  // this thread's own run, the class would be handed out unprepared.
  EXPECT_EQ(handle.GetClassPtr(error, 3), desc);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
  // The prepare may take away only a mark it has set itself.
  EXPECT_NE(dict.GetRunningMode() & NxRM_DICT_LINKING, 0) << "a mark set before stays";
}

// Scopes of one dictionary on two threads: the linking mark stays until the
// last one ends, whichever thread set it, and a mark set outside any scope
// outlives them.
TEST(LinkingScopeThreads, TheMarkStaysUntilTheLastRunOnAnyThreadEnds) {
  for (const bool markedBefore : {false, true}) {
    SCOPED_TRACE(markedBefore ? "marked before" : "unmarked");
    LinkDict dict;
    if (markedBefore) dict.SetRunningMode(NxRM_DICT_LINKING);
    auto marked = [&] { return (dict.GetRunningMode() & NxRM_DICT_LINKING) != 0; };
    std::promise<void> entered;
    std::promise<void> leave;
    std::promise<void> left;
    // The first thread enters first and also leaves first. A scope that merely restored the mode
    // it had found would fail here: this one found no mark in the unmarked round and would clear
    // it while the second scope still runs.
    std::thread first([&] {
      {
        NxDictLinkingScope run(&dict);
        entered.set_value();
        leave.get_future().wait();
      }
      left.set_value();
    });
    // Without this wait the second scope could open before the first, and the order under test
    // would be left to chance.
    entered.get_future().wait();
    {
      NxDictLinkingScope run(&dict);
      EXPECT_TRUE(NxDictLinkingScope::RunsIn(&dict));
      leave.set_value();
      // Waits until the first scope's destructor has run. Checking the mark earlier would prove
      // nothing, as both scopes could still be open.
      left.get_future().wait();
      EXPECT_TRUE(marked()) << "the first thread's run ended while this one still links";
    }
    first.join();
    EXPECT_FALSE(NxDictLinkingScope::RunsIn(&dict));
    // Unmarked before means the last scope clears the bit; marked before means it stays set.
    EXPECT_EQ(marked(), markedBefore);
  }
}

TEST_F(Handle, APreparedClassIsHandedOutWithoutLocks) {
  UseLocks();
  int error = 0;
  // The class must be fully prepared before the sections are taken, since preparing needs them.
  ASSERT_EQ(handle.GetClassPtr(error, 3), desc);
  // Another thread holds the sections: any lock taken here would hang.
  std::promise<void> held;
  std::promise<void> release;
  // Takes section 11, then 1, and gives them back in reverse order once the main thread has made
  // its calls.
  std::thread holder([&] {
    dict.GetThreadMgr()->BeginCriticalSection(11, "test");
    dict.GetThreadMgr()->BeginCriticalSection(1, "test");
    held.set_value();
    release.get_future().wait();
    dict.GetThreadMgr()->EndCriticalSection(1, "test");
    dict.GetThreadMgr()->EndCriticalSection(11, "test");
  });
  held.get_future().wait();
  EXPECT_EQ(handle.GetClassPtr(error, 2), desc);
  EXPECT_EQ(handle.GetClassPtr(error, 3), desc);
  EXPECT_EQ(handle.GetClassDesc(), desc);
  // Must come before the join, because the holder waits for it with both sections held.
  release.set_value();
  holder.join();
}

TEST_F(Handle, RacingFirstUsesLoadAndPrepareOnce) {
  UseLocks();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // The vectors have their full size before any thread starts and each thread writes only its own
  // element, so they need no lock. The elements are read after the joins.
  std::vector<NxMetaType*> seen(kThreads, nullptr);
  std::vector<int> errors(kThreads, 1);
  std::vector<u32> sizes(kThreads, 0);
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Even threads ask for a prepared class, odd ones for a linked one, so both kinds of first
      // use meet on one handle.
      const unsigned short level = t % 2 == 0 ? 3 : 2;
      seen[t] = handle.GetClassPtr(errors[t], level);
      // What a prepare computes is complete for every thread that asked
      // for a prepared description.
      if (seen[t] != nullptr && level == 3) sizes[t] = seen[t]->GetMemSize();
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(gReads, 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], desc) << t;
    EXPECT_EQ(errors[t], 0) << t;
    if (t % 2 == 0) {
      // Only the even slots are filled. An odd thread may get the class while it is merely linked,
      // so it does not ask for the size.
      EXPECT_EQ(sizes[t], 8u) << t;
    }
  }
  EXPECT_EQ(desc->GetState(), NxREADYFORWORK);
}

TEST_F(Handle, UnloadingDeepAlsoUnloadsDerivedClasses) {
  // Classes without members: releasing members is the object manager's.
  int error = 0;
  NxMetaPersClass* base = dict.Add(new NxMetaPersClass(), "V", 102);
  NxMetaPersClass* derived = dict.Add(new NxMetaPersClass(), "U", 101);
  NxMetaTypeHandle baseHandle(NxObjId(), NxClassId(102, 0));
  NxMetaTypeHandle derivedHandle(NxObjId(), NxClassId(101, 0));
  baseHandle.SetDictionary(&dict);
  derivedHandle.SetDictionary(&dict);
  ASSERT_EQ(baseHandle.GetClassPtr(error, 1), base);
  ASSERT_EQ(derivedHandle.GetClassPtr(error, 1), derived);
  // Deep unloading finds the derived class through this list; nothing else here ties the two
  // classes together.
  base->AppendDerived(&derivedHandle);
  // Unloading deletes the description, so the dictionary has to give up ownership first or it
  // would be deleted twice.
  dict.Release(base);
  dict.Release(derived);
  EXPECT_EQ(baseHandle.UnloadClassDesc(NxDEEP), 0);
  EXPECT_EQ(baseHandle.GetLoaded(), nullptr);
  EXPECT_EQ(derivedHandle.GetLoaded(), nullptr);
  EXPECT_EQ(baseHandle.UnloadClassDesc(NxFLAT), 0) << "nothing loaded";
}

TEST_F(Handle, UnloadingADescriptionDropsTheDictionarysMemberIndexArraysForIt) {
  // Member index arrays are keyed by the new description's address: once
  // it is deleted, a description made later at that address must not find
  // the deleted one's array.
  int error = 0;
  ASSERT_EQ(handle.GetClassPtr(error, 3), desc);
  // The old class has x before n while the new one has only n, so n sits at position 0 in the new
  // class and at position 1 in the old one.
  NxMetaPersClass* old = dict.PersClass("T", 101);
  dict.Basic(old, "x", Nx4B_T);
  dict.Basic(old, "n", Nx4B_T);
  NxMetaTypeHandle oldHandle(NxObjId(), NxClassId(101, 0));
  oldHandle.SetDictionary(&dict);
  ASSERT_EQ(oldHandle.GetClassPtr(error, 3), old);

  NxMemberConversionMap* map = dict.GetBaseImpl()->GetMemberConversionMap(0);
  ASSERT_NE(map, nullptr);
  NxArrayOfOffSet* array = map->GetOrCreateMap(desc, old, error);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->Get(0), 1u) << "n matches the old class's second member";
  // The key is made of the new description's address and the old version. After the unload the
  // address serves only as a value to look up and is not followed.
  const NxMemberConversionKey key{desc, old->GetDescId().version};

  dict.Release(desc);  // the handle deletes it
  ASSERT_EQ(handle.UnloadClassDesc(NxFLAT), 0);
  EXPECT_EQ(map->LookUp(reinterpret_cast<const char*>(&key)), nullptr);
  // The count shows that the entry is really gone and not just out of reach for this key.
  EXPECT_EQ(map->GetNum(), 0u);
}

class Master : public NxMasterDict {
 public:
  using NxMasterDict::GetUnique;
  NxClassId GetUnique(const NxMetaTypeHandle*) override { return unique; }
  NxClassId unique{500, 2};
};

TEST_F(Handle, TheEffectiveIdIsTheMastersWhenThereIsOne) {
  // The ids are compared with != and the result is expected to be 0, which means they are equal.
  EXPECT_EQ((handle.GetDescId() != NxClassId(100, 0)), 0);
  Master master;
  dict.parent = &master;
  // A new handle is needed, since the fixture's handle has already answered GetDescId without a
  // master.
  NxMetaTypeHandle under(NxObjId(), NxClassId(100, 0));
  under.SetDictionary(&dict);
  EXPECT_EQ((under.GetDescId() != NxClassId(500, 2)), 0);
  master.unique = NxClassId(600, 0);
  EXPECT_EQ((under.GetDescId() != NxClassId(500, 2)), 0) << "the first answer is remembered";
  NxMetaTypeHandle copy(under);
  EXPECT_EQ((copy.GetDescId() != NxClassId(600, 0)), 0) << "a copy works it out anew";
  // master ends with this function while the dictionary lives on in the fixture, so the pointer to
  // it is taken back.
  dict.parent = nullptr;
}

}  // namespace
