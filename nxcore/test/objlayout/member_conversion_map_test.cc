// Member index arrays and the map that matches the members of two class
// versions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxmemberconvmap.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Laid;

TEST(ArrayOfOffSet, TheNarrowestWidthHoldsTheIndicesAndBothMarkers) {
  struct Case {
    u32 n;
    u32 m;
    u32 skip;
    u32 none;
  };
  const Case cases[] = {
      {1, 0, 254, 255},          {254, 253, 254, 255},
      {255, 0, 65534, 65535},    {10, 254, 65534, 65535},
      {10, 65533, 65534, 65535}, {10, 65534, 0xFFFFFFFEu, 0xFFFFFFFFu},
      {65535, 0, 0xFFFFFFFEu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    NxArrayOfOffSet* a = NxArrayOfOffSet::Create(nullptr, 0, c.n, c.m);
    ASSERT_NE(a, nullptr) << c.n << " " << c.m;
    EXPECT_EQ(a->GetInvalid1(), c.skip) << c.n << " " << c.m;
    EXPECT_EQ(a->GetInvalid2(), c.none) << c.n << " " << c.m;
    // Every entry starts at the default marker; the last one holds m.
    EXPECT_EQ(a->Get(0), c.none);
    a->Set(c.n - 1, c.m);
    EXPECT_EQ(a->Get(c.n - 1), c.m);
    if (c.n > 1) {
      EXPECT_EQ(a->Get(c.n - 2), c.none);
    }
    NxArrayOfOffSet::Free(a, nullptr);
  }
  EXPECT_EQ(NxArrayOfOffSet::Create(nullptr, 0, 0, 0), nullptr);
}

TEST(ArrayOfOffSet, IsBuiltInTheCallersBufferOnlyWhenItFits) {
  alignas(8) unsigned char room[24];
  // One-byte entries: 16 bytes hold one to nine entries' worth of 16 + (n - 1).
  NxArrayOfOffSet* inside = NxArrayOfOffSet::Create(room, sizeof room, 9, 3);
  EXPECT_EQ(static_cast<void*>(inside), static_cast<void*>(room));
  NxArrayOfOffSet::Free(inside, room);
  NxArrayOfOffSet* outside = NxArrayOfOffSet::Create(room, sizeof room, 10, 3);
  EXPECT_NE(static_cast<void*>(outside), static_cast<void*>(room));
  NxArrayOfOffSet::Free(outside, room);  // allocated: freed (ASan checks)
}

class MemberMatching : public ::testing::Test {
 protected:
  // A member declared by the class number.
  static NxMember* Declared(const char* name, u16 classNumber, u32 modifier = 0) {
    NxTypeMember* m = nxtest::TypeMember(name, NxLONG_T);
    m->SetDeclaringClass(NxClassIdentifier(0, classNumber, nullptr));
    m->SetModifier(modifier);
    return m;
  }
  // A class of the members, each a fixed i32 after the other.
  void Lay(Laid<NxMetaPersClass>& cls, u16 version, const std::vector<NxMember*>& members) {
    world_.handles.Bind(&cls, 200, version);
    std::vector<nxtest::Slot> slots;
    for (size_t k = 0; k < members.size(); ++k) {
      slots.push_back({members[k], static_cast<u32>(4 * k), static_cast<u32>(4 + 4 * k)});
    }
    cls.Lay(slots, 0, static_cast<u32>(4 * members.size()));
  }
  std::vector<u32> Entries(NxArrayOfOffSet* a, u32 n) {
    std::vector<u32> v;
    for (u32 k = 0; k < n; ++k) v.push_back(a->Get(k));
    return v;
  }

  nxtest::TransferWorld world_;
  NxMemberConversionMap map_{0, 0};
};

TEST_F(MemberMatching, MembersMatchByNameAndDeclaringClassThenByNameAlone) {
  Laid<NxMetaPersClass> old, now;
  // Old: a (class 200), moved (declared by the base 150), gone, b.
  Lay(old, 1,
      {Declared("a", 200), Declared("moved", 150), Declared("gone", 200), Declared("b", 200)});
  // New: b, renamed, moved (now declared by 200), a transient, a.
  Lay(now, 2,
      {Declared("b", 200), Declared("renamed", 200), Declared("moved", 200),
       Declared("t", 200, NxTRANSIENTQUALIFIER), Declared("a", 200)});
  int error = 0;
  NxArrayOfOffSet* a = map_.GetOrCreateMap(&now, &old, error);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Entries(a, 5), (std::vector<u32>{3, 255, 1, 254, 0}));
}

TEST_F(MemberMatching, ThreeHundredOldMembersNeedTwoByteEntries) {
  std::vector<NxMember*> oldMembers, newMembers;
  for (int k = 0; k < 300; ++k) {
    oldMembers.push_back(Declared(("m" + std::to_string(k)).c_str(), 200));
  }
  newMembers.push_back(Declared("m299", 200));
  newMembers.push_back(Declared("other", 200));
  Laid<NxMetaPersClass> old, now;
  Lay(old, 1, oldMembers);
  Lay(now, 2, newMembers);
  int error = 0;
  NxArrayOfOffSet* a = map_.GetOrCreateMap(&now, &old, error);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetInvalid1(), 65534u);
  EXPECT_EQ(a->GetInvalid2(), 65535u);
  EXPECT_EQ(Entries(a, 2), (std::vector<u32>{299, 65535}));
}

TEST_F(MemberMatching, ThePairKeepsItsArrayAndAClearedMapMakesAFreshOne) {
  Laid<NxMetaPersClass> old, now, older;
  Lay(old, 1, {Declared("a", 200)});
  Lay(now, 2, {Declared("a", 200)});
  Lay(older, 0, {Declared("x", 200), Declared("a", 200)});
  NxBaseImpl* impl = world_.base.GetBaseImpl();
  NxMemberConversionMap& map = *impl->GetMemberConversionMap(0);
  int error = 0;
  NxArrayOfOffSet* first = map.GetOrCreateMap(&now, &old, error);
  EXPECT_EQ(map.GetOrCreateMap(&now, &old, error), first);
  // Another old version is another pair.
  NxArrayOfOffSet* second = map.GetOrCreateMap(&now, &older, error);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Get(0), 1u);
  EXPECT_EQ(map.GetNum(), 2u);
  // Descriptions replaced: nothing stale is found for the same address.
  impl->ClearMemberConversionMap();
  EXPECT_EQ(map.GetNum(), 0u);
  NxArrayOfOffSet* again = map.GetOrCreateMap(&now, &older, error);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get(0), 1u);
}

}  // namespace
