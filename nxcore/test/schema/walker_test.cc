// The object walker over class data, member visits and the access-pattern
// test of member parameters.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxschemafunctor.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

using nxtest::Handles;
using nxtest::SetParams;
using nxtest::TypeMember;

// Records the address of every basic value and every array element.
class Recorder : public NxObjectWalker {
 public:
  explicit Recorder(const void* origin) : origin_(static_cast<const char*>(origin)) {}
  int HandleBaseType(void* data, char, unsigned int) override {
    // Positions are kept as byte offsets from the origin, so a test can expect literal numbers
    // wherever its data lies in memory.
    values.push_back(static_cast<int>(static_cast<char*>(data) - origin_));
    return 0;
  }
  int HandleArrayElement(void* data, NxMember* member, unsigned int index) override {
    elements.push_back({index, static_cast<int>(static_cast<char*>(data) - origin_)});
    // The element is noted first and then handed to the base, whose visit goes on to the value
    // inside it. In the array test below each element therefore appears in both lists.
    return NxObjectWalker::HandleArrayElement(data, member, index);
  }
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override {
    // Counted before the base decides whether to go into the object, so a pointer back to an
    // object already being walked counts too.
    if (*ref != nullptr) ++followed;
    return NxObjectWalker::HandleNxObjectPtr(ref, cls);
  }

  std::vector<int> values;
  std::vector<std::pair<unsigned, int>> elements;
  int followed = 0;

 private:
  const char* origin_;
};

// The range is half open and counts member positions afresh in each class. With 2 and 4, the outer
// class visits positions 2 and 3, the embedded object at 100 and d at 8; within the embedded
// object positions 2 and 3 lie at 8 and 12, which gives 108 and 112.
TEST(Walker, ARangeAppliesAtEveryClassLevel) {
  Handles handles;
  NxMetaNonPersClass inner;
  handles.Bind(&inner, 200);
  std::vector<std::pair<NxMember*, u32>> innerMembers;
  for (u32 k = 0; k < 5; ++k) {
    NxMember* m = TypeMember("i", NxLONG_T);
    inner.AppendMember(m);
    innerMembers.push_back({m, 4 * k});
  }
  SetParams(&inner, innerMembers);

  NxMetaNonPersClass outer;
  auto* embedded = new NxNonPersClassMember();
  ASSERT_EQ(embedded->SetDesc(&inner), 0);
  NxMember* o0 = TypeMember("a", NxLONG_T);
  NxMember* o1 = TypeMember("b", NxLONG_T);
  NxMember* o3 = TypeMember("d", NxLONG_T);
  // The cast gives the braced list a single element type; without it the type of the list could
  // not be deduced.
  for (NxMember* m : {o0, o1, static_cast<NxMember*>(embedded), o3}) outer.AppendMember(m);
  SetParams(&outer, {{o0, 0}, {o1, 4}, {embedded, 100}, {o3, 8}});

  char data[200] = {};
  Recorder walker(data);
  walker.SetRange(2, 4);
  EXPECT_EQ(walker(&outer, static_cast<void*>(data)), 0);
  EXPECT_EQ(walker.values, (std::vector<int>{108, 112, 8}));
}

TEST(Walker, AnArrayMemberVisitsEachElementAtItsOffset) {
  NxMetaNonPersClass cls;
  NxTypeMember* array = TypeMember("v", NxLONG_T, 12);
  array->SetModifier(NxARRAYMODIFIER);
  array->SetNumArrItems(3);
  // No items at offset 12: neither expected list has an entry for it, so the walker must accept a
  // count of zero.
  NxTypeMember* empty = TypeMember("e", NxLONG_T, 0);
  empty->SetModifier(NxARRAYMODIFIER);
  empty->SetNumArrItems(0);
  cls.AppendMember(array);
  cls.AppendMember(empty);
  SetParams(&cls, {{array, 0}, {empty, 12}});
  char data[16] = {};
  Recorder walker(data);
  EXPECT_EQ(walker(&cls, static_cast<void*>(data)), 0);
  EXPECT_EQ(walker.elements, (std::vector<std::pair<unsigned, int>>{{0, 0}, {1, 4}, {2, 8}}));
  EXPECT_EQ(walker.values, (std::vector<int>{0, 4, 8}));
}

// A compiled persistent class that points at another object of its class.
class Node : public NxObject {
 public:
  Node* next = nullptr;
  int value = 0;
};

TEST(Walker, FollowingPointersEndsOnACycle) {
  Handles handles;
  NxMetaPersClass cls;
  handles.Bind(&cls, 210);
  auto* next = new NxPersClassMember();
  next->SetAccMeth(NxINDIRECT);
  ASSERT_EQ(next->SetDesc(&cls), 0);
  NxTypeMember* value = TypeMember("value", NxLONG_T);
  cls.AppendMember(next);
  cls.AppendMember(value);
  Node a, b;
  // Offsets are measured on a real object, base part included, and hold for b as well because both
  // have the same class.
  const auto offset = [&a](const void* field) {
    return static_cast<u32>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&a));
  };
  SetParams(&cls, {{next, offset(&a.next)}, {value, offset(&a.value)}});
  a.next = &b;
  b.next = &a;
  Recorder walker(&a);
  // The walk starts at a, follows next to b and from there meets a again, where it stops: two
  // pointers followed, but one value for each node.
  EXPECT_EQ(walker(&cls, static_cast<NxObject*>(&a)), 0);
  EXPECT_EQ(walker.followed, 2) << "b, then a again, which is on the path";
  EXPECT_EQ(walker.values.size(), 2u);
  EXPECT_EQ(a.next, &b) << "the pointer is written back";

  NxMetaNonPersClass notPersistent;
  // Given as an NxObject, the data needs a persistent class description; the same object with a
  // non-persistent one is refused.
  EXPECT_EQ(walker(&notPersistent, static_cast<NxObject*>(&a)), ERR_NX_ILLEGAL_PARAMETER);
}

TEST(Walker, UnreachableDescriptionsAndMissingArguments) {
  NxObjectWalker walker;
  NxContainerMember unlinked;
  int data = 0;
  EXPECT_EQ(walker.HandleMember(&data, &unlinked), ERR_NX_CLASSDESC_NOT_LINKED);
  EXPECT_EQ(walker.HandleMember(nullptr, &unlinked), ERR_NX_ILLEGAL_PARAMETER);
  NxMetaTypeSet typeSet;
  NxCSet set(4, NxDIRECT, nullptr, 0);
  EXPECT_EQ(walker.HandleTypeSet(&set, &typeSet), 0) << "no type manager: nothing visited";
  NxMetaPersClassSet persSet;
  EXPECT_EQ(walker.HandlePersClassSet(nullptr, &persSet), ERR_NX_ILLEGAL_PARAMETER);
}

// Counts the members of each kind it visits.
class MemberCounter : public NxMemberFunctor {
 public:
  int HandleNxMember(NxMember*) override {
    ++members;
    return 0;
  }
  int HandleNxTypeMember(NxTypeMember* m) override {
    ++typed;
    // The base passes a typed member on to HandleNxMember, so it counts in both totals: one typed
    // and one container member give members 2 and typed 1.
    return NxMemberFunctor::HandleNxTypeMember(m);
  }
  int members = 0;
  int typed = 0;
};

TEST(Walker, CallHandlerForMembersVisitsEveryParameter) {
  NxMetaNonPersClass cls;
  NxMember* a = TypeMember("a", NxLONG_T);
  auto* c = new NxContainerMember();
  cls.AppendMember(a);
  cls.AppendMember(c);
  SetParams(&cls, {{a, 0}, {c, 8}});
  MemberCounter counter;
  EXPECT_EQ(cls.CallHandlerForMembers(&counter), 2);
  EXPECT_EQ(counter.members, 2);
  EXPECT_EQ(counter.typed, 1);
  NxMemberParam* p = nullptr;
  const NxMember* key = c;
  EXPECT_EQ(cls.GetMemberParam(p, key), 0);
  EXPECT_EQ(p->GetMember(), c);
  unsigned int offset = 0;
  EXPECT_EQ(cls.GetOffsetOf(1, offset), 0);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(cls.GetOffsetOf(2, offset), ERR_NX_RANGE);
  NxTypeMember stranger;
  key = &stranger;
  EXPECT_EQ(cls.GetMemberParam(p, key), ERR_NX_RANGE);
}

// A class with one member parameter and a dictionary with access paths.
class AccessPatterns : public ::testing::Test {
 protected:
  AccessPatterns() {
    m = TypeMember("m", NxLONG_T);
    cls.AppendMember(m);
    SetParams(&cls, {{m, 0}});
    dict.pattern = 12;
  }
  unsigned short Visit(unsigned short pattern, int depth, unsigned int position,
                       unsigned short flag) {
    // Starts at a value that no case expects, so a predicate that left its result unset would be
    // noticed.
    unsigned short visit = 7;
    EXPECT_EQ(m->VisitMemberPredicate(&dict, pattern, depth, position, flag, visit, &cls), 0);
    return visit;
  }

  nxtest::SchemaDict dict;
  NxMetaPersClass cls;
  NxTypeMember* m;
};

TEST_F(AccessPatterns, PatternIdsUpToNineSelectNothingAndWalkNothing) {
  EXPECT_EQ(Visit(9, 0, 0, 0), 0);
  EXPECT_EQ(dict.pathWalks, 0);
}

TEST_F(AccessPatterns, ItemsMatchByDepthAndRange) {
  // Each item is a depth limit, a from and a to. At depth 3 the first item no longer applies;
  // position 11 falls in 10 to 12, position 13 does not, and gets its 1 only when the flag is set.
  dict.paths = {{2, 5, 3}, {0, 10, 12}, {0, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  struct Case {
    int depth;
    unsigned position;
    unsigned short flag;
    unsigned short visit;
  } cases[] = {
      {1, 100, 0, 1},  // from above to: every position, within depth 2
      {3, 11, 0, 1},   // the second item has no depth limit
      {3, 13, 0, 0},
      {3, 13, 1, 1},  // the flag matches the all-ones range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Visit(12, c.depth, c.position, c.flag), c.visit) << c.depth << " " << c.position;
  }
  EXPECT_EQ(dict.pathWalks, 1) << "the specification is made once";
  // A specification belongs to one pattern, so 13 needs a walk of its own although 12 is already
  // known.
  EXPECT_EQ(Visit(13, 0, 0, 0), 0);
  EXPECT_EQ(dict.pathWalks, 2);
}

TEST_F(AccessPatterns, RacingFirstCallsPublishOneSpecification) {
  dict.paths = {{0, 0, 10}};
  std::vector<std::thread> threads;
  // One element for each thread, sized beforehand: distinct elements may be written at the same
  // time without a lock, and they are read only after the joins.
  std::vector<unsigned short> seen(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t, &seen] {
      unsigned short visit = 0;
      NxMemberParam* p = cls.GetMemberParamAt(0);
      p->VisitMemberPredicate(&dict, 12, 1, 5, 0, visit, &cls);
      seen[t] = visit;
    });
  }
  for (std::thread& t : threads) t.join();
  for (unsigned short v : seen) EXPECT_EQ(v, 1);
  EXPECT_NE(cls.GetMemberParamAt(0)->FindAccessPattern(12), nullptr);
}

}  // namespace
