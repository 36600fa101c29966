/*
 * Checks the module's standard entries and its two version queries, which must give the same
 * version as text and as four numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "base/test/module_entries_check.h"
#include "inc/nxmodule.h"


TEST(ModuleEntries, DescribeAndCheck) { ExpectModuleEntries("KV120Fkn44x64", "Karvelo Core"); }

extern "C" void GetNxVersionInfo(const char**, u32*, const char**, const char**);
extern "C" void GetNxVersionNumber(u32&, u32&, u32&, u32&);

TEST(ModuleEntries, VersionQueriesSkipNullArguments) {
  const char* text = nullptr;
  // Between them the two calls pass null once for each of the four outputs.
  GetNxVersionInfo(nullptr, nullptr, &text, nullptr);
  EXPECT_STREQ(text, "Karvelo Core 12.0.2.229.0 ");
  const char* compiler = nullptr;
  u32 number = 0;
  const char* date = nullptr;
  GetNxVersionInfo(&compiler, &number, nullptr, &date);
  EXPECT_STREQ(compiler, NxCompilerText());
  EXPECT_EQ(number, static_cast<u32>(NX_COMPILER_NUMBER));
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(std::string(date).size(), 11u);  // "Mmm dd yyyy"
  // `min` starts at 1 because 0 is expected: an output left untouched would fail.
  u32 maj = 0, min = 1, rel = 0, build = 0;
  GetNxVersionNumber(maj, min, rel, build);
  EXPECT_EQ(maj, 12u);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(rel, 2u);
  EXPECT_EQ(build, 229u);
}
