/*
 * Checks what the library tells about itself: its module name and title, the rule that accepts or
 * refuses a version, and the texts of GetNxI18nInfo. The expected name, title and version are
 * written out as literals, so a change of any of them has to be repeated here.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "base/test/module_entries_check.h"
#include "inc/nxmodule.h"


TEST(ModuleEntries, DescribeAndCheck) { ExpectModuleEntries("KV120Fin44x64", "Karvelo Internationalization"); }

TEST(ModuleEntries, VersionRuleRefusesABuildMismatchUnlessExcused) {
  const int flags = CHECK_VERSION_BUILD | 3;
  EXPECT_EQ(CheckNxVersionNumber(12, 0, 2, 229, 0, flags), 0);
  // Build 228 instead of 229 is refused.
  EXPECT_EQ(CheckNxVersionNumber(12, 0, 2, 228, 0, flags), ERR_NX_INCOMPATIBLE_MODULE);
  EXPECT_EQ(CheckNxVersionNumber(12, 0, 2, 228, 0, flags | CHECK_VERSION_SUPPRESS_BUILD), 0);
  // The excuse covers only the build number: 12.1 is still refused.
  EXPECT_EQ(CheckNxVersionNumber(12, 1, 2, 229, 0, flags | CHECK_VERSION_SUPPRESS_BUILD),
            ERR_NX_INCOMPATIBLE_MODULE);
}

TEST(ModuleEntries, I18nInfo) {
  const char *compiler = nullptr, *version = nullptr, *date = nullptr, *module = nullptr;
  u32 number = 0;
  GetNxI18nInfo(&compiler, &number, &version, &date, &module);
  EXPECT_STREQ(compiler, NxCompilerText());
  EXPECT_EQ(number, 440u);
  EXPECT_STREQ(version, "Karvelo Internationalization 12.0.2.229.0 ");
  ASSERT_NE(date, nullptr);
  // Month, day and year without the time.
  EXPECT_EQ(std::strlen(date), 11u);
  EXPECT_STREQ(module, "KV120Fin44x64");
  GetNxI18nInfo(nullptr, nullptr, nullptr, nullptr, nullptr);  // null outs are skipped
}
