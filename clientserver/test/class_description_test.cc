// The members of a class description as the server administration sends
// them, on a dictionary of hand-made descriptions: every member kind, the
// containers by their element, and a map's key and value folded into the
// flags. (A source apart from the job layer's tests: the description
// headers and the job layer's both name a seek mode NxEND.)
#include <gtest/gtest.h>

#include "clientserver/class_description.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

constexpr u16 kValue = 100;
constexpr u16 kEntry = 101;
constexpr u16 kTarget = 102;
constexpr u16 kOwner = 110;

// Owner has, in order: a fixed-size base type, a string, an embedded
// Value, a reference to Target, a set of ints, a set of references, a set
// of embedded Values, a map of ints to Values (a set of MapEntry_Value),
// and a list (not a collection set) of ints.
class ClassDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* value = dict_.Add(new NxMetaNonPersClass(), "Value", kValue);
    dict_.Basic(value, "v", NxINT_T);
    auto* entry = dict_.Add(new NxMetaNonPersClass(), "MapEntry_Value", kEntry);
    dict_.Basic(entry, "key", NxINT_T);
    dict_.Member<NxNonPersClassMember>(entry, "value", "Value");
    NxMetaPersClass* target = dict_.PersClass("Target", kTarget);
    dict_.Basic(target, "id", NxINT_T);
    auto* ref = dict_.Add(new NxMetaOnDemand(), "TargetRef", 103);
    NxString targetName("Target");
    ref->SetLinkName(targetName);
    auto* numbers = dict_.Add(new NxMetaTypeSet(), "Numbers", 104);
    numbers->SetTypeId(static_cast<u8>(NxINT_T));
    auto* refs = dict_.Add(new NxMetaOnDemandSet(), "TargetRefs", 105);
    NxString refName("TargetRef");
    refs->SetLinkName(refName);
    auto* values = dict_.Add(new NxMetaNonPersClassSet(), "Values", 106);
    NxString valueName("Value");
    values->SetLinkName(valueName);
    auto* map = dict_.Add(new NxMetaNonPersClassSet(), "ValueMap", 107);
    NxString entryName("MapEntry_Value");
    map->SetLinkName(entryName);
    map->SetSetType(NxLSET);
    auto* list = dict_.Add(new NxMetaTypeSet(), "NumberList", 108);
    list->SetTypeId(static_cast<u8>(NxINT_T));
    list->SetSetType(NxLSET);

    owner_ = dict_.PersClass("Owner", kOwner);
    dict_.Basic(owner_, "count", NxINT_T);
    dict_.Basic(owner_, "name", NxSTRING_T);
    dict_.Member<NxNonPersClassMember>(owner_, "value", "Value");
    dict_.Member<NxOnDemandMember>(owner_, "ref", "TargetRef");
    dict_.Member<NxContainerMember>(owner_, "numbers", "Numbers");
    dict_.Member<NxContainerMember>(owner_, "refs", "TargetRefs");
    dict_.Member<NxContainerMember>(owner_, "values", "Values");
    dict_.Member<NxContainerMember>(owner_, "map", "ValueMap");
    dict_.Member<NxContainerMember>(owner_, "list", "NumberList");
    ASSERT_EQ(0, owner_->Prepare());
    ASSERT_EQ(0, entry->Prepare());
  }

  nxtest::LinkDict dict_;
  NxMetaPersClass* owner_ = nullptr;
};

TEST_F(ClassDescription, EachMemberKindHasItsFlagsAndClasses) {
  constexpr u16 kHeader = 12;
  NxClassDescription got;
  ASSERT_EQ(0, NxDescribeClass(&dict_, NxClassId(kOwner, 0), dict_.GetTypeMgr(), kHeader, got));
  EXPECT_EQ(kOwner, got.id.classNumber);
  EXPECT_STREQ("Owner", got.name.StrGet());
  // The entry's value sits after its key; its offset goes into bits 24-31.
  NxMetaType* entryType = nullptr;
  ASSERT_EQ(0, dict_.GetWithVersion(&entryType, NxClassId(kEntry, 0)));
  unsigned int valueOffset = 0;
  ASSERT_EQ(0, entryType->cast2NxMetaClass()->GetOffsetOf(1, valueOffset));
  ASSERT_LT(0u, valueOffset);
  ASSERT_GT(256u, valueOffset);
  const struct {
    const char* name;
    i32 flags;
    u16 first;
    u16 second;
  } expected[] = {
      {"count", 0x2, static_cast<u16>(NxINT_T), 0},
      {"name", 0x3, static_cast<u16>(NxSTRING_T), 0},
      {"value", 0x9, kValue, 0},
      {"ref", 0x4, kTarget, 0},
      {"numbers", 0x33, static_cast<u16>(NxINT_T), 0},
      {"refs", 0x35, kTarget, 0},
      {"values", 0x39, kValue, 0},
      // A map: container, map and embedded bits; the key a fixed base type
      // (0x200) at offset 0; the value an embedded class (0x8000) of
      // variable size (0x1000).
      {"map", 0x11 | 0x48 | 0x200 | 0x1000 | 0x8000 | static_cast<i32>(valueOffset << 24),
       static_cast<u16>(NxINT_T), kValue},
      {"list", 0x13, static_cast<u16>(NxINT_T), 0},
  };
  ASSERT_EQ(std::size(expected), got.members.size());
  for (size_t i = 0; i < got.members.size(); ++i) {
    const NxClassDescription::Member& member = got.members[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(expected[i].name, member.name.StrGet());
    EXPECT_EQ(expected[i].flags, member.flags);
    EXPECT_EQ(expected[i].first, member.first.classNumber);
    EXPECT_EQ(0, member.first.version);
    EXPECT_EQ(expected[i].second, member.second.classNumber);
    unsigned int offset = 0;
    ASSERT_EQ(0, owner_->GetOffsetOf(static_cast<int>(i), offset));
    EXPECT_EQ(static_cast<i32>(offset + kHeader), member.offset);
  }
}

TEST_F(ClassDescription, ATypeThatIsNoClassOrNoTypeIsRefused) {
  NxClassDescription got;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC,
            NxDescribeClass(&dict_, NxClassId(103, 0), dict_.GetTypeMgr(), 0, got));
  EXPECT_GT(0, NxDescribeClass(&dict_, NxClassId(999, 0), dict_.GetTypeMgr(), 0, got));
  EXPECT_TRUE(got.members.empty());
}

}  // namespace
