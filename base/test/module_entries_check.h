// Shared check of a library's module entries, used by each library's tests:
// the library's own NxDescribeDll and NxCheckDll are linked into its test.
#ifndef NX_BASE_TEST_MODULE_ENTRIES_CHECK_H_
#define NX_BASE_TEST_MODULE_ENTRIES_CHECK_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inc/nxmodule.h"

extern "C" int NxCheckDll(int flags);
extern "C" const char* NxDescribeDll(u32&, u32&, u32&, u32&, u32&, const char*&, const char*&,
                                     const char*&, int&, const char*&, const char*&);

// Checks the description record (version, reported name, title, fixed texts,
// build date form) and that the version check accepts this build.
inline void ExpectModuleEntries(const char* reported_name, const char* title) {
  u32 maj = 0, min = 9, ifc = 0, build = 0, hotfix = 9;
  const char *name = nullptr, *date = nullptr, *id = nullptr, *comp = nullptr, *flags = nullptr;
  int compvers = 0;
  EXPECT_STREQ(NxDescribeDll(maj, min, ifc, build, hotfix, name, date, id, compvers, comp, flags),
               title);
  EXPECT_STREQ(name, reported_name);
  EXPECT_EQ(maj, 12u);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(ifc, 2u);
  EXPECT_EQ(build, 229u);
  EXPECT_EQ(hotfix, 0u);
  EXPECT_EQ(compvers, 440);
  EXPECT_STREQ(id, "unknown");
  EXPECT_STREQ(flags, "");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(std::strlen(date), 20u);  // "Mmm dd yyyy hh:mm:ss"
  EXPECT_EQ(NxCheckDll(0), 0);
  EXPECT_EQ(NxCheckDll(CHECK_VERSION_BUILD | CHECK_VERSION_HF), 0);
}

// Checks a library's identity entry (GETNXSMPINFO, GETNXDRIVERINFO, ...):
// the compiler text and number, "<title> 12.0.2.229.0 ", the date form
// "Mmm dd yyyy" and the module name; null out-parameters are skipped.
using NxModuleInfoFunc = void (*)(const char**, u32*, const char**, const char**, const char**);
inline void ExpectModuleInfo(NxModuleInfoFunc entry, const char* reported_name,
                             const char* title) {
  const char *compiler = nullptr, *version = nullptr, *date = nullptr, *name = nullptr;
  u32 compvers = 0;
  entry(&compiler, &compvers, &version, &date, &name);
  EXPECT_NE(compiler, nullptr);
  EXPECT_EQ(compvers, 440u);
  EXPECT_EQ(std::string(version != nullptr ? version : ""), std::string(title) + " 12.0.2.229.0 ");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(std::strlen(date), 11u);  // "Mmm dd yyyy"
  EXPECT_STREQ(name, reported_name);
  entry(nullptr, nullptr, nullptr, nullptr, nullptr);  // all skipped
}

#endif  // NX_BASE_TEST_MODULE_ENTRIES_CHECK_H_
