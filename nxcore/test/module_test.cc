#include <gtest/gtest.h>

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
