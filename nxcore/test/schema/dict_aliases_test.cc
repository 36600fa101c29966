// A dictionary's alias operations where its alias extents cannot be made:
// every operation answers the extents' error, keeps nothing half made and
// tries again on the next call.
#include <gtest/gtest.h>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

TEST(DictAliases, ExtentsThatCannotBeMadeAreTriedAgainAndReportTheirError) {
  nxtest::StartedKernel kernel;
  ASSERT_EQ(1, kernel.result());
  // Never opened: the extents have no transaction resource to work in.
  NxClassDict dict;
  NxString answer("untouched");
  const int rc = dict.GetAliasClassName(NxString("TPerson"), NxString("java"), answer);
  ASSERT_LT(rc, 0);
  EXPECT_NE(ERR_NX_KEY_NOT_FOUND, rc);
  EXPECT_STREQ("untouched", answer.StrGet());
  EXPECT_EQ(NxClassDict::kAliasSetsMissing, dict.GetAliasState());
  // Each operation tries to make the extents again and reports the same.
  EXPECT_EQ(rc, dict.GetNIXOClassName(NxString("Person"), NxString("java"), answer));
  EXPECT_EQ(rc, dict.RegisterAliasClassName(NxString("TPerson"), NxString("java"),
                                            NxString("Person")));
  EXPECT_EQ(rc, dict.RemoveAliasClassName(NxString("Person"), NxString("java")));
  EXPECT_EQ(rc, dict.CreateAliasAllSets());
  EXPECT_EQ(NxClassDict::kAliasSetsMissing, dict.GetAliasState());
  EXPECT_EQ(0, dict.DeleteAliasAllSets());
}

}  // namespace
