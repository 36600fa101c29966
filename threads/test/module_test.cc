#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/nxthread.h"

#include <cstring>

extern "C" int NxCheckDll(int flags);
extern "C" const char* NxDescribeDll(u32&, u32&, u32&, u32&, u32&, const char*&, const char*&,
                                     const char*&, int&, const char*&, const char*&);

TEST(ModuleEntries, DescribeAndCheck) {
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  const char *name = nullptr, *date = nullptr, *id = nullptr, *comp = nullptr, *flags = nullptr;
  int compvers = 0;
  EXPECT_STREQ(NxDescribeDll(maj, min, ifc, build, hotfix, name, date, id, compvers, comp, flags),
               "Karvelo Extended Algorithms");
  EXPECT_STREQ(name, "KV120Fex44x64");
  EXPECT_EQ(NxCheckDll(0), 0);
  EXPECT_EQ(NxCheckDll(CHECK_VERSION_BUILD), 0);
}

TEST(ModuleEntries, SmpInfo) {
  const char *compiler = nullptr, *version = nullptr, *date = nullptr, *name = nullptr;
  u32 compvers = 0;
  GETNXSMPINFO(&compiler, &compvers, &version, &date, &name);
  EXPECT_NE(compiler, nullptr);
  EXPECT_EQ(compvers, 440u);
  EXPECT_STREQ(version, "Karvelo Extended Algorithms 12.0.2.229.0 ");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(std::strlen(date), 11u);  // "Mmm dd yyyy"
  EXPECT_STREQ(name, "KV120Fex44x64");
  GETNXSMPINFO(nullptr, nullptr, nullptr, nullptr, nullptr);  // all skipped
}
