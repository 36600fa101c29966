// Dictionary sets: release and positioning rules, refused operations,
// ownership of elements, the default index path choice and the order of
// default index paths.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

// Records the order in which objects are forgotten and destroyed.
std::vector<int>* gLog = nullptr;

// Tests what sets of dictionary objects do to their elements. An element writes its tag to a
// shared log when it is being forgotten and the negated tag when it is destroyed, so a test can
// tell a dropped link from the end of the object. One fixture owns that log for the length of a
// test; the other builds index paths for a member, hands them to a path set in a chosen order and
// looks at which one the set picks.
class Element : public NxObject {
 public:
  explicit Element(int tag) : tag_(tag) {}
  ~Element() override {
    if (gLog != nullptr) gLog->push_back(-tag_);
  }
  int PreForget(const NxLockSpec*, const NxWatchSpec*) override {
    if (gLog != nullptr) gLog->push_back(tag_);
    return 0;
  }

 private:
  int tag_;
};

// The destructor body clears the global before the member log is destroyed, so gLog never points
// at a dead vector.
class DictSets : public ::testing::Test {
 protected:
  DictSets() { gLog = &log; }
  ~DictSets() override { gLog = nullptr; }
  std::vector<int> log;
};

// Each element starts with one link and Remember makes it two. Clear gives one back, which logs 1,
// 2, 3; no negated tag appears, because the test's link keeps the objects alive until the closing
// Forget.
TEST_F(DictSets, ClearForgetsEachElementOnceInOrder) {
  NxMemberCSetIndirect empty;
  EXPECT_EQ(empty.Clear(), 0);
  NxDictSet set(NxCSET, nullptr, 0);
  Element* a = new Element(1);
  Element* b = new Element(2);
  Element* c = new Element(3);
  for (Element* e : {a, b, c}) {
    e->Remember();  // the test keeps a link
    ASSERT_EQ(set.Append(e, 0), 0);
  }
  EXPECT_EQ(set.Clear(), 0);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(set.GetNum(), 0u);
  for (Element* e : {a, b, c}) EXPECT_EQ(e->Forget(), 0);
}

// A release takes the object space's section, which the store path holds
// while it takes a set's section: the set's section is free while its
// elements are released, and another thread enters it meanwhile.
class SteppedElement : public Element {
 public:
  SteppedElement(int tag, std::function<void()> step) : Element(tag), step_(std::move(step)) {}
  int PreForget(const NxLockSpec* lock, const NxWatchSpec* watch) override {
    step_();
    return Element::PreForget(lock, watch);
  }

 private:
  std::function<void()> step_;
};

TEST_F(DictSets, ClearReleasesTheElementsOutsideTheSetsSection) {
  NxDictSet set(NxCSET, nullptr, 0);
  // The set never holds 99 elements, so a 0 afterwards shows that the thread ran and that the set
  // was already empty when the release began.
  u32 seen = 99;
  auto* a = new SteppedElement(1, [&set, &seen] {
    std::thread other([&set, &seen] {
      NxObjectSet::Section section(&set);
      seen = set.GetNum();
    });
    // Clear cannot go on until the other thread has had the section. Were Clear still holding it,
    // each would wait for the other and the test would hang.
    other.join();
  });
  a->Remember();
  ASSERT_EQ(set.Append(a, 0), 0);
  EXPECT_EQ(set.Clear(), 0);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_EQ(a->Forget(), 0);
}

// In a, b, c, a the search for a answers position 3, not 0. A successful Find also moves the
// current position, and Put writes there, hence the Seek to 1 that makes d replace b.
TEST_F(DictSets, FindPositionsAtTheLastOccurrenceAndPutReplacesTheCurrent) {
  NxDictSet set(NxCSET, nullptr, 0);
  Element a(1), b(2), c(3), d(4);
  for (Element* e : {&a, &b, &c, &a}) ASSERT_EQ(set.Append(e, 0), 0);
  EXPECT_EQ(set.Find(&a), 0);
  EXPECT_EQ(set.GetCurrentPos(), 3);
  EXPECT_EQ(set.Find(&d), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(set.Find(nullptr), ERR_NX_ILLEGAL_USE);
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  EXPECT_EQ(set.Put(&d, 0), 0);
  std::vector<NxObject*> now;
  for (u32 k = 0; k < set.GetNum(); ++k) now.push_back(set.nts_Element(k));
  EXPECT_EQ(now, (std::vector<NxObject*>{&a, &d, &c, &a}));
  EXPECT_EQ(set.nts_Element(4), nullptr);
  EXPECT_TRUE(log.empty()) << "replacing and deleting release nothing";
}

TEST_F(DictSets, GetSeeksUnlessAskedForTheCurrentElement) {
  NxDictSet set(NxCSET, nullptr, 0);
  // The output starts at a real object, so the null after the failing get must have been written
  // by baseGet.
  Element sentinel(9);
  NxObject* out = &sentinel;
  EXPECT_EQ(set.baseGet(&out, 0, NxSTART, nullptr, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(out, nullptr);
  Element a(1), b(2), c(3);
  for (Element* e : {&a, &b, &c}) set.Append(e, 0);
  ASSERT_EQ(set.Seek(1, NxSTART), 0);
  // A get moves the current position. From 1, offset 0 gives b and offset 1 gives c at 2;
  // repeating the latter would need position 3 in a set of three.
  EXPECT_EQ(set.baseGet(&out, 0, NxCURRENT, nullptr, nullptr), 0);
  EXPECT_EQ(out, &b);
  EXPECT_EQ(set.baseGet(&out, 1, NxCURRENT, nullptr, nullptr), 0);
  EXPECT_EQ(out, &c);
  EXPECT_EQ(set.baseGet(&out, 1, NxCURRENT, nullptr, nullptr), ERR_NX_RANGE);
  EXPECT_EQ(set.baseGet(&out, 0, NxEND, nullptr, nullptr), 0);
  EXPECT_EQ(out, &c);
  EXPECT_EQ(a.GetLinkCount(), 1u) << "gets take no links";
}

TEST_F(DictSets, RefusedOperationsLeaveTheSetAlone) {
  NxMetaClassCSetIndirect classes;
  NxIndexMPCSetIndirect paths;
  NxMemberCSetIndirect members;
  Element a(1);
  EXPECT_EQ(classes.Append(&a, 0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(paths.Append(&a, 0), ERR_NX_ILLEGAL_USE);
  // The reference is never read: the operations refuse before.
  NxOnDemand& ref = *reinterpret_cast<NxOnDemand*>(&a);
  EXPECT_EQ(members.Append(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(members.Insert(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(members.Put(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(members.Unget(ref), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(classes.GetNum() + paths.GetNum() + members.GetNum(), 0u);
  // A set built with NxSET refuses these calls outright: baseGet answers ERR_NX_ILLEGAL_USE here,
  // where the empty NxCSET set above answers ERR_NX_RANGE.
  NxDictSet without(NxSET, nullptr, 0);
  NxObject* out = nullptr;
  EXPECT_EQ(without.Delete(0), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(without.Clear(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(without.Find(&a), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(without.baseGet(&out, 0, NxSTART, nullptr, nullptr), ERR_NX_ILLEGAL_USE);
}

TEST_F(DictSets, TheGeneralAppendRemembersTheDictionaryAppendDoesNot) {
  NxMemberCSetIndirect members;
  NxTypeMember* general = nxtest::TypeMember("a", NxLONG_T);
  NxTypeMember* own = nxtest::TypeMember("b", NxLONG_T);
  // Append adds a link for the set, taking general from 1 to 2, while xAppend uses the link the
  // caller already has and own stays at 1.
  EXPECT_EQ(members.Append(general, 1), 0);
  EXPECT_EQ(general->GetLinkCount(), 2u);
  EXPECT_EQ(members.xAppend(own), 0);
  EXPECT_EQ(own->GetLinkCount(), 1u);
  EXPECT_EQ(members.Append(static_cast<NxObject*>(nullptr), 0), ERR_NX_NO_REFERENCE);
  // Gives back the test's link to general, so that both members have one link left for Clear to
  // drop.
  general->Forget();
  members.Clear();
}

// On destruction the member set leaves its elements alone, so the test deletes kept itself; the
// path set deletes its elements and the entry set forgets them.
TEST_F(DictSets, OnlyThePathSetDeletesItsElements) {
  NxTypeMember* kept = nxtest::TypeMember("kept", NxLONG_T);
  {
    NxMemberCSetIndirect members;
    members.xAppend(kept);
  }
  EXPECT_EQ(kept->GetLinkCount(), 1u);  // ASan: still alive
  delete kept;
  {
    NxIndexMPCSetIndirect paths;
    paths.xAppend(new NxIndexMP());
    paths.xAppend(new NxIndexMP());
  }  // ASan: both paths are freed
  {
    NxIdxEntryCSetIndirect entries;
    entries.xAppend(new NxIdxMemberEntry());
  }  // released with Forget at the last link
}

// Default index paths for one member of one class.
class DefaultPaths : public ::testing::Test {
 protected:
  DefaultPaths() {
    handles.Bind(&cls, 140);
    handles.Bind(&other, 141);
    member = nxtest::TypeMember("m", NxSTRING_T);
    cls.AppendMember(member);
  }

  // A path of the class for the member.
  NxIndexMP* Path(u8 length, bool unique, bool descending, NxMetaPersClass* owner = nullptr,
                  const char* service = DEFINDEXNAME, bool codeset = false) {
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->serviceName = service;
    if (descending) entry->SetDescending();
    if (codeset) entry->SetUseCodeset();
    auto* path = new NxIndexMemberMP(member);
    path->significance = length;
    if (unique) path->flags = 0;
    path->classHandle = (owner != nullptr ? owner : &cls)->GetHandle();
    // The path holds a plain pointer, so the fixture's vector must keep the entry alive. Moving
    // the unique_ptr below does not move the entry, and the pointer stays valid.
    path->schemaEntry = entry.get();
    entries.push_back(std::move(entry));
    return path;
  }

  // The local set deletes its paths on return, so the returned pointer serves only for a
  // comparison with null, and the length is copied out first. Each call needs fresh paths from
  // Path.
  NxIndexMP* Choose(std::vector<NxIndexMP*> order, const char* service = "") {
    NxIndexMPCSetIndirect set;
    for (NxIndexMP* p : order) set.xAppend(p);
    NxIndexMP* chosen = nullptr;
    const NxMember* m = member;
    NxString name(service);
    const int rc = set.Get(chosen, m, name);
    result = rc;
    serviceAfter = name.StrGet();
    // The set owns its paths; the test compares by tag.
    chosenLength = chosen != nullptr ? chosen->significance : 0;
    return chosen;
  }

  nxtest::Handles handles;
  NxMetaPersClass cls, other;
  NxTypeMember* member;
  std::vector<std::unique_ptr<NxIdxEntry>> entries;
  int result = 0;
  std::string serviceAfter;
  int chosenLength = 0;
};

TEST_F(DefaultPaths, LongerAscendingWinsInEitherOrder) {
  Choose({Path(12, false, false), Path(20, false, false)});
  EXPECT_EQ(chosenLength, 20);
  Choose({Path(20, false, false), Path(12, false, false)});
  EXPECT_EQ(chosenLength, 20);
  EXPECT_EQ(serviceAfter, DEFINDEXNAME) << "an empty service name becomes the default";
}

TEST_F(DefaultPaths, DescendingYieldsToAscendingAscendingOnlyToLongerDescending) {
  // The first two rows hold the same pair in opposite orders and answer 12 and 20, so the order of
  // appending matters. Row one meets the descending 20 first and the ascending 12 replaces it; row
  // two meets the ascending 12 first and the longer descending 20 replaces it.
  struct Case {
    u8 firstLength;
    bool firstDescending;
    u8 secondLength;
    bool secondDescending;
    int chosen;
  } cases[] = {
      // The set is scanned from its end: the second path is met first.
      {12, false, 20, true, 12},  // descending met first yields to ascending
      {20, true, 12, false, 20},  // ascending met first: longer descending wins
      {12, true, 20, false, 20},  // ascending met first, descending shorter
      {20, false, 20, true, 20},  // equal lengths: descending yields
  };
  for (const Case& c : cases) {
    NxIndexMP* chosen = Choose({Path(c.firstLength, false, c.firstDescending),
                                Path(c.secondLength, false, c.secondDescending)});
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosenLength, c.chosen) << int(c.firstLength) << " " << c.firstDescending;
  }
}

TEST_F(DefaultPaths, UniqueWinsAnotherClassNeverAndNoneIsRange) {
  // The scan meets 30 first, and the unique 10 still displaces it: uniqueness outranks length.
  Choose({Path(10, true, false), Path(30, false, false)});
  EXPECT_EQ(chosenLength, 10);
  Choose({Path(10, true, false, &other), Path(30, false, false)});
  EXPECT_EQ(chosenLength, 30) << "a path of another class is passed over even when unique";
  EXPECT_EQ(Choose({Path(10, false, false, nullptr, "other service")}), nullptr);
  EXPECT_EQ(result, ERR_NX_RANGE);
  EXPECT_EQ(Choose({}), nullptr);
  EXPECT_EQ(result, ERR_NX_RANGE);
}

TEST_F(DefaultPaths, ACodeSetKeyCountsItsCharactersOnce) {
  // (20 - 6) / 2 + 6 = 13 against 12; (5 - 6) / 2 + 6 rounds down to 5.
  Choose({Path(12, false, false), Path(20, false, false, nullptr, DEFINDEXNAME, true)});
  EXPECT_EQ(chosenLength, 20);
  Choose({Path(5, false, false, nullptr, DEFINDEXNAME, true), Path(5, false, false)});
  EXPECT_EQ(chosenLength, 5);
  // The division must round toward minus infinity. Plain C++ division truncates (5 - 6) / 2 to 0,
  // which would count 6 and tie with the other path.
  Choose({Path(6, false, false), Path(5, false, false, nullptr, DEFINDEXNAME, true)});
  EXPECT_EQ(chosenLength, 6) << "a code-set length of 5 counts as 5, not 6";
}

// Positions are sorted only among paths of the same class. Those of cls arrive as 2, 0, 1 and end
// as 0, 1, 2, with the path of other behind them; one sort over the whole list would give 0, 0, 1,
// 2.
TEST_F(DefaultPaths, AppendDefIdxParmOrdersARunByPosition) {
  std::vector<i16> positions;
  for (i16 pos : {2, 0, 1}) {
    NxIndexMP* p = Path(4, false, false);
    p->logicalIndexId = pos;
    ASSERT_EQ(cls.AppendDefIdxParm(p), 0);
  }
  NxIndexMP* q = Path(4, false, false, &other);
  q->logicalIndexId = 0;
  ASSERT_EQ(cls.AppendDefIdxParm(q), 0);
  for (u32 k = 0; k < cls.GetNumDefIdxParms(); ++k) {
    NxIndexMP* p = nullptr;
    ASSERT_EQ(cls.GetDefIdxParm(p, static_cast<int>(k), NxSTART), 0);
    positions.push_back(p->logicalIndexId);
  }
  EXPECT_EQ(positions, (std::vector<i16>{0, 1, 2, 0})) << "another class starts its own run";
}

}  // namespace
