#include <gtest/gtest.h>

#include <cstring>

#include "inc/nxerror.h"
#include "inc/nxlngcxt.h"
#include "inc/nxmodule.h"

extern "C" int NxCheckDll(int flags);
extern "C" const char* NxDescribeDll(u32&, u32&, u32&, u32&, u32&, const char*&, const char*&,
                                     const char*&, int&, const char*&, const char*&);

TEST(ModuleEntries, DescribeAndCheck) {
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  const char *name = nullptr, *date = nullptr, *id = nullptr, *comp = nullptr, *flags = nullptr;
  int compvers = 0;
  EXPECT_STREQ(NxDescribeDll(maj, min, ifc, build, hotfix, name, date, id, compvers, comp, flags),
               "Karvelo Internationalization");
  EXPECT_EQ(maj, 12u);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(ifc, 2u);
  EXPECT_EQ(build, 229u);
  EXPECT_EQ(hotfix, 0u);
  EXPECT_STREQ(name, "KV120Fin44x64");
  EXPECT_STREQ(id, "unknown");
  EXPECT_EQ(compvers, 440);
  EXPECT_STREQ(flags, "");
  EXPECT_EQ(NxCheckDll(0), 0);
  EXPECT_EQ(NxCheckDll(CHECK_VERSION_BUILD | CHECK_VERSION_HF), 0);
}

TEST(ModuleEntries, VersionRuleRefusesABuildMismatchUnlessExcused) {
  const int flags = CHECK_VERSION_BUILD | 3;
  EXPECT_EQ(CheckNxVersionNumber(12, 0, 2, 229, 0, flags), 0);
  EXPECT_EQ(CheckNxVersionNumber(12, 0, 2, 228, 0, flags), ERR_NX_INCOMPATIBLE_MODULE);
  EXPECT_EQ(CheckNxVersionNumber(12, 0, 2, 228, 0, flags | CHECK_VERSION_SUPPRESS_BUILD), 0);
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
  EXPECT_EQ(std::strlen(date), 11u);
  EXPECT_STREQ(module, "KV120Fin44x64");
  GetNxI18nInfo(nullptr, nullptr, nullptr, nullptr, nullptr);  // null outs are skipped
}
