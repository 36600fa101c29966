#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "inc/nxmodule.h"

extern "C" int NxCheckDll(int flags);
extern "C" const char* NxDescribeDll(u32&, u32&, u32&, u32&, u32&, const char*&, const char*&,
                                     const char*&, int&, const char*&, const char*&);

TEST(ModuleEntries, DescribeAndCheck) {
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  const char *name = nullptr, *date = nullptr, *id = nullptr, *comp = nullptr, *flags = nullptr;
  int compvers = 0;
  EXPECT_STREQ(NxDescribeDll(maj, min, ifc, build, hotfix, name, date, id, compvers, comp, flags),
               "Karvelo Core");
  EXPECT_STREQ(name, "KV120Fkn44x64");
  EXPECT_EQ(NxCheckDll(0), 0);
  EXPECT_EQ(NxCheckDll(CHECK_VERSION_BUILD), 0);
}

extern "C" void GetNxVersionInfo(const char**, u32*, const char**, const char**);
extern "C" void GetNxVersionNumber(u32&, u32&, u32&, u32&);

TEST(ModuleEntries, VersionQueriesSkipNullArguments) {
  const char* text = nullptr;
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
  u32 maj = 0, min = 1, rel = 0, build = 0;
  GetNxVersionNumber(maj, min, rel, build);
  EXPECT_EQ(maj, 12u);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(rel, 2u);
  EXPECT_EQ(build, 229u);
}
