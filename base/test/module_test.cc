/*
 * Checks a library's description and version entries, the version comparison behind them, the
 * building of module names and the dynamic loader. The description test calls the entries linked
 * into the test itself, while the loader tests go by module name at run time, so the one that
 * expects success needs that library built and findable. The failure tests preset their outputs,
 * so that a cleared output can be told from an untouched one.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "base/test/module_entries_check.h"
#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/tools/nxdynloader.h"

TEST(ModuleDescription, ReportsVersionNameAndTitle) {
  ExpectModuleEntries("KV120Fbs44x64", "Karvelo Basic Algorithms");
}

TEST(ModuleDescription, BuildDateOfOneDigitDayGetsLeadingZero) {
  char out[32];
  // The compiler's date form pads a one-digit day with a space. The result is 20 characters plus
  // the terminator, which fits the 32-byte buffer.
  EXPECT_STREQ(NxFormatBuildDate("May  7 2019", "21:35:49", out), "May 07 2019 21:35:49");
  EXPECT_STREQ(NxFormatBuildDate("May 27 2019", "21:35:49", out), "May 27 2019 21:35:49");
}

struct VersionCase {
  u32 maj, min, ifc, build, hotfix;
  int flags;
  int expected;
};

TEST(ModuleVersion, CheckTable) {
  // Build 230 passes with flags 3 but is refused with 7, so the bit worth 4 turns the build
  // comparison on; adding the suppress flag to 7 accepts it again. The last row shows that flags 0
  // refuse even 12.0.2.229.0, which passes with 3.
  const VersionCase cases[] = {
      {12, 0, 2, 229, 0, 3, 0},
      {12, 0, 3, 229, 0, 3, ERR_NX_INCOMPATIBLE_MODULE},
      {12, 0, 3, 229, 0, 3 | CHECK_VERSION_SUPPRESS_IFC, 0},
      {12, 1, 2, 229, 0, 3, ERR_NX_INCOMPATIBLE_MODULE},
      {12, 1, 2, 229, 0, 0x7000000F, ERR_NX_INCOMPATIBLE_MODULE},
      {11, 0, 2, 229, 0, 3, ERR_NX_INCOMPATIBLE_MODULE},
      {12, 0, 2, 230, 0, 7, ERR_NX_INCOMPATIBLE_MODULE},
      {12, 0, 2, 230, 0, 7 | CHECK_VERSION_SUPPRESS_BUILD, 0},
      {12, 0, 2, 230, 0, 3, 0},
      {12, 0, 2, 229, 1, 15, ERR_NX_INCOMPATIBLE_MODULE},
      {12, 0, 2, 229, 1, 15 | CHECK_VERSION_SUPPRESS_HF, 0},
      {12, 0, 2, 229, 0, 0, ERR_NX_INCOMPATIBLE_MODULE},
  };
  for (const VersionCase& c : cases) {
    // std::hex comes last so that only the flags print in hexadecimal; each assertion has its own
    // message, so it does not carry over to the next row.
    EXPECT_EQ(CheckNxVersionNumber(c.maj, c.min, c.ifc, c.build, c.hotfix, c.flags), c.expected)
        << c.maj << "." << c.min << "." << c.ifc << "." << c.build << "." << c.hotfix
        << " flags " << std::hex << c.flags;
  }
}

TEST(ModuleNames, BuiltFromCodeAndNumber) {
  EXPECT_STREQ(DllNameClass("Fhc").GetDllName(), "KV120Fhc44x64");
  EXPECT_STREQ(DllNameClass("F", 7).GetDllName(), "KV120F744x64");
  char out[64];
  EXPECT_STREQ(DllNameClass::GetGenericDllName("Encryption", out), "KVEncryption44x64");
}

TEST(ModuleLoader, MissingModuleAndMissingEntry) {
  NxDynamicLoader loader;
  // Starts non-null, so the null check below proves that the failed load cleared it.
  NxModuleHandle* handle = reinterpret_cast<NxModuleHandle*>(1);
  EXPECT_EQ(loader.LoadModule("KV120Fzz44x64", 0, handle), ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(handle, nullptr);
  void* address = reinterpret_cast<void*>(1);
  EXPECT_EQ(loader.GetEntryPoint("NxDescribeDll", nullptr, address), ERR_NX_MODULE_HANDLE_INVALID);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(loader.UnloadModule(handle), ERR_NX_MODULE_HANDLE_INVALID);
}

TEST(ModuleLoader, DescribesABuiltModuleByName) {
  char file[4096] = "", title[256] = "", name[256] = "", date[64] = "", id[64] = "";
  char compiler[256] = "", flags[256] = "";
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  int compvers = 0;
  ASSERT_EQ(NxGetDescription("KV120Fex44x64", file, maj, min, ifc, build, hotfix, title, name,
                             date, id, compiler, flags, compvers),
            0);
  EXPECT_STREQ(title, "Karvelo Extended Algorithms");
  EXPECT_STREQ(name, "KV120Fex44x64");
  EXPECT_EQ(file[0], '/');
  EXPECT_NE(std::strstr(file, "libKV120Fex44x64.so"), nullptr);
}

TEST(ModuleLoader, MissingModuleLeavesDescriptionUntouched) {
  // The values set here must survive the failed load. Null is passed for the text outputs the
  // caller does not want.
  char title[8] = "x";
  u32 maj = 77, min = 77, ifc = 77, build = 77, hotfix = 77;
  int compvers = 77;
  EXPECT_EQ(NxGetDescription("KV120Fzz44x64", nullptr, maj, min, ifc, build, hotfix, title,
                             nullptr, nullptr, nullptr, nullptr, nullptr, compvers),
            ERR_NX_COULD_NOT_LOAD_MODULE);
  EXPECT_EQ(maj, 77u);
  EXPECT_EQ(compvers, 77);
  EXPECT_STREQ(title, "x");
}
