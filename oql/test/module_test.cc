// The OQL library as a module: loaded by name through the kernel's module
// manager, its description, its identity entry and its configuration keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inc/nxdllmgr.h"
#include "inc/nxemboql.h"
#include "inc/nxmodule.h"
#include "inc/nxversion.h"
#include "inc/tools/nxdynloader.h"
#include "oql/test/oql_test_util.h"

namespace {

using GetInfoFunc = void (*)(const char**, u32*, const char**, const char**, const char**);

// Loads the OQL library by name, calls the entries looked up in it and reads its description, then
// checks separately how configuration keys reach the debug level and the ODMG flag. Those two
// settings belong to the process and outlast a kernel, so the second test compares with the values
// it finds at its start.
TEST(OqlModule, LoadsByNameAndDescribesItself) {
  oqltest::StartedKernel kernel;
  ASSERT_GT(kernel.result(), 0);
  NxLoadableModule* module = nullptr;
  int error = 0;
  void* entry = GetModuleEntry("KV120Foq44x64", "GETNXOQLINFO", module, error, 1, 0);
  ASSERT_NE(entry, nullptr) << error;
  const char* compiler = nullptr;
  const char* version = nullptr;
  const char* date = nullptr;
  const char* name = nullptr;
  u32 compilerId = 0;
  // The lookup yields an untyped address and the cast checks nothing, so GetInfoFunc has to match
  // the entry's real signature.
  reinterpret_cast<GetInfoFunc>(entry)(&compiler, &compilerId, &version, &date, &name);
  EXPECT_STREQ(version, "Karvelo OQL 12.0.2.229.0 ");
  EXPECT_STREQ(name, "KV120Foq44x64");
  EXPECT_EQ(compilerId, 440u);
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(std::strlen(date), 11u);  // "Mmm dd yyyy"
  EXPECT_NE(compiler, nullptr);
  // Null outs are skipped.
  reinterpret_cast<GetInfoFunc>(entry)(nullptr, nullptr, nullptr, nullptr, nullptr);
  void* check = GetModuleEntry("KV120Foq44x64", "NxCheckDll", module, error, 0, 0);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(reinterpret_cast<NxCheckDllFunc>(check)(0), 0);
  ASSERT_NE(module, nullptr);
  // The module is given back only after the last call through entry and check, which are addresses
  // inside it.
  EXPECT_GE(UngetModule(module), 0);

  char file[4096] = "", title[256] = "", org[256] = "", built[64] = "", id[64] = "";
  // flags starts as "x", so finding it empty later proves that the call wrote it.
  char compilerText[256] = "", flags[256] = "x";
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 9;
  int compvers = 0;
  ASSERT_EQ(NxGetDescription("KV120Foq44x64", file, maj, min, ifc, build, hotfix, title, org,
                             built, id, compilerText, flags, compvers),
            0);
  EXPECT_STREQ(title, "Karvelo OQL");
  EXPECT_STREQ(org, "KV120Foq44x64");
  // The five numbers are joined with dots and compared with the header's version text, so this
  // check follows a version change; the literal version string above has to be edited by hand.
  EXPECT_EQ(std::string(std::to_string(maj) + "." + std::to_string(min) + "." +
                        std::to_string(ifc) + "." + std::to_string(build) + "." +
                        std::to_string(hotfix)),
            NX_VERSION_TEXT);
  EXPECT_STREQ(id, "unknown");
  EXPECT_STREQ(flags, "");
  EXPECT_EQ(compvers, 440);
  // Eleven characters of date, one blank and eight of time make 20.
  EXPECT_EQ(std::strlen(built), 20u);  // "Mmm dd yyyy hh:mm:ss"
}

TEST(OqlConfiguration, DebugBitsOnlyAddedAndTheOdmgFlagReadOnce) {
  // A value of -1 means the flag has not been read yet; an earlier test in the same process may
  // already have fixed it.
  const int odmgBefore = NxOqlODMG12();
  {
    oqltest::StartedKernel kernel("oqlODMG12=1\n[debug]\noqlTree=1\noqlTypes=1\n");
    ASSERT_GT(kernel.result(), 0);
    ReadOqlConfiguration();
    // The two keys set the bits 1 and 4. The mask leaves out bits that were set before.
    EXPECT_EQ(NxOqlDebugLevel() & 5, 5);
    EXPECT_EQ(NxOqlODMG12(), odmgBefore == -1 ? 1 : odmgBefore);
  }
  const int odmg = NxOqlODMG12();
  const int level = NxOqlDebugLevel();
  {
    oqltest::StartedKernel kernel("oqlODMG12=0\n[debug]\noqlTree=0\noqlPathExpressions=1\noqlQuery=1\n");
    ASSERT_GT(kernel.result(), 0);
    ReadOqlConfiguration();
    // oqlTree=0 does not clear its bit, and the two new keys add 2 and 8: a level of 5 becomes 15.
    EXPECT_EQ(NxOqlDebugLevel(), level | 2 | 8);
    // The file now says 0, but the flag keeps the value from its first reading.
    EXPECT_EQ(NxOqlODMG12(), odmg);
  }
  // Without a root nothing is read.
  ReadOqlConfiguration();
  // Both kernels have ended with their blocks, so this call must leave the level as it was.
  EXPECT_EQ(NxOqlDebugLevel(), level | 2 | 8);
}

}  // namespace
