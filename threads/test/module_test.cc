#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "base/test/module_entries_check.h"
#include "inc/nxmodule.h"
#include "inc/nxthread.h"

#include <cstring>


TEST(ModuleEntries, DescribeAndCheck) { ExpectModuleEntries("KV120Fex44x64", "Karvelo Extended Algorithms"); }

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
