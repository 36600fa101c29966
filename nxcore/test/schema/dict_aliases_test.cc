// A dictionary's alias operations where its alias extents cannot be made
// or its index service serves no keys: every operation answers the error,
// keeps nothing half made and tries again on the next call.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/dict_files.h"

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

// A created dictionary on real files whose index service serves no keys
// (the stub's fake mode): the alias extents cannot be sorted, so registration,
// lookups and removal report the service's error, and a failed
// registration stores nothing.
TEST(DictAliases, AnIndexServiceThatServesNoKeysFailsEveryAliasOperationAndStoresNothing) {
  nxtest::TempDir dir;
  nxtest::StartedKernel kernel(nxtest::ModuleConfig("databaseDirectory=" + dir.path() + "\n"));
  ASSERT_EQ(1, kernel.result());
  nxtest::DescRecordStore store;
  nxtest::FilesDict dict(&store);
  ASSERT_EQ(dict.Connect("LOCAL"), 0);
  ASSERT_EQ(dict.Create(NxString("dict"), NxOPEN_EXCLUSIVE, 0, nullptr), 0);
  const size_t records = store.records.size();
  EXPECT_EQ(dict.RegisterAliasClassName(NxString("TPerson"), NxString("java"), NxString("Person")),
            ERR_NX_INDEX_SERVICE_INVALID);
  EXPECT_EQ(NxClassDict::kAliasSetsMissing, dict.GetAliasState()) << "made again next time";
  EXPECT_EQ(store.records.size(), records);
  NxString answer("untouched");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second round asks again
    EXPECT_EQ(dict.GetAliasClassName(NxString("TPerson"), NxString("java"), answer),
              ERR_NX_INDEX_SERVICE_INVALID);
    EXPECT_EQ(dict.GetNIXOClassName(NxString("Person"), NxString("java"), answer),
              ERR_NX_INDEX_SERVICE_INVALID);
    EXPECT_EQ(dict.RemoveAliasClassName(NxString("Person"), NxString("java")),
              ERR_NX_INDEX_SERVICE_INVALID);
  }
  EXPECT_STREQ("untouched", answer.StrGet());
}

}  // namespace
