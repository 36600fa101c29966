// Set types made on the fly: a dictionary without the set type of a class
// gets it (and the class's on-demand type where that is missing too) once,
// later calls and racing threads find that one, and a type that cannot be
// linked or added leaves the dictionary as it was and nothing allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxclassbyname.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "nxcore/objlayout/set_type_registry.h"
#include "nxcore/test/objlayout/registry_dict.h"

namespace {

using nxtest::RegistryDict;

class SetTypeRegistry : public ::testing::Test {
 protected:
  void SetUp() override { dict_.Add(new NxMetaPersClass(), "Item", 300); }
  RegistryDict dict_;
};

TEST_F(SetTypeRegistry, AMissingOnDemandSetTypeIsRegisteredOnceWithItsOnDemandType) {
  NxMetaOnDemandSet* made = nxsettypes::OnDemandSetType(&dict_, NxString("Item"), NxCSET);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(dict_.added, (std::vector<std::string>{"ItemOnDemand", "ItemOnDemandCSet"}));
  EXPECT_EQ(made->GetSetType(), NxCSET);
  // New types come without a class number, for the dictionary to give one.
  EXPECT_EQ(dict_.numbersBrought, (std::vector<u16>{0, 0}));
  EXPECT_EQ(GetMetaOnDemandSet(&dict_, NxString("Item"), NxCSET), made);
  EXPECT_NE(made->GetDescId().classNumber, 0);

  EXPECT_EQ(nxsettypes::OnDemandSetType(&dict_, NxString("Item"), NxCSET), made);
  // Another kind needs only its set type.
  NxMetaOnDemandSet* list = nxsettypes::OnDemandSetType(&dict_, NxString("Item"), NxLSET);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list, made);
  // Kinds without a word stand for the list kind: found, not added again.
  EXPECT_EQ(nxsettypes::OnDemandSetType(&dict_, NxString("Item"), NxSET), list);
  EXPECT_EQ(nxsettypes::OnDemandSetType(&dict_, NxString("Item"), NxALLSET), list);
  EXPECT_EQ(dict_.added,
            (std::vector<std::string>{"ItemOnDemand", "ItemOnDemandCSet", "ItemOnDemandLSet"}));
}

TEST_F(SetTypeRegistry, AnObjectSetTypeIsRegisteredOnceUnderItsName) {
  NxMetaPersClassSet* made = nxsettypes::ObjectSetType(&dict_, NxString("Item"), NxLSET);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(dict_.added, (std::vector<std::string>{"ItemIndirectLSet"}));
  EXPECT_EQ(GetMetaPersClassSet(&dict_, NxString("Item"), NxLSET), made);
  EXPECT_EQ(made->GetItemAccMeth(), NxINDIRECT);
  EXPECT_EQ(made->GetLinkedDesc(), GetMetaType(&dict_, NxString("Item")));
  EXPECT_EQ(nxsettypes::ObjectSetType(&dict_, NxString("Item"), NxLSET), made);
  EXPECT_EQ(dict_.addCalls, 1);
}

TEST_F(SetTypeRegistry, ATypeThatCannotBeLinkedOrAddedLeavesTheDictionaryAsItWas) {
  struct Case {
    const char* what;
    const char* className;
    int refuse;
    int addCalls;
  };
  for (const Case& c : {Case{"unknown class", "Nobody", 0, 0},
                        Case{"refused addition", "Item", ERR_NX_DUPLICATE_KEY, 1}}) {
    SCOPED_TRACE(c.what);
    dict_.refuse = c.refuse;
    dict_.addCalls = 0;
    EXPECT_EQ(nxsettypes::ObjectSetType(&dict_, NxString(c.className), NxHSET), nullptr);
    EXPECT_EQ(dict_.addCalls, c.addCalls);
    EXPECT_TRUE(dict_.added.empty());
  }
  // The on-demand step fails first for a class the dictionary lacks.
  dict_.refuse = 0;
  dict_.addCalls = 0;
  EXPECT_EQ(nxsettypes::OnDemandSetType(&dict_, NxString("Nobody"), NxCSET), nullptr);
  EXPECT_EQ(dict_.addCalls, 0);
  EXPECT_EQ(GetMetaOnDemand(&dict_, NxString("Nobody")), nullptr);
  EXPECT_EQ(nxsettypes::ObjectSetType(nullptr, NxString("Item"), NxCSET), nullptr);
  EXPECT_EQ(nxsettypes::OnDemandSetType(nullptr, NxString("Item"), NxCSET), nullptr);
}

TEST(SetTypeRegistryThreads, ThreadsAskingForOneMissingTypeShareOneDescription) {
  RegistryDict dict;
  dict.Add(new NxMetaPersClass(), "Item", 300);
  constexpr int kThreads = 8;
  std::vector<NxMetaOnDemandSet*> got(kThreads, nullptr);
  nxtest::RunTogether(kThreads, [&](int t) {
    got[t] = nxsettypes::OnDemandSetType(&dict, NxString("Item"), NxHSET);
  });
  ASSERT_NE(got[0], nullptr);
  for (NxMetaOnDemandSet* made : got) EXPECT_EQ(made, got[0]);
  EXPECT_EQ(dict.added, (std::vector<std::string>{"ItemOnDemand", "ItemOnDemandHSet"}));
}

}  // namespace
