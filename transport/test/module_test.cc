// The library's entries: linked into this test, and loaded by module name
// through the base library's loader as the kernel loads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/test/module_entries_check.h"
#include "inc/internal/nxtransport.h"
#include "inc/nxerror.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxhooks.h"

namespace {

TEST(ModuleEntries, DescribeAndCheck) {
  ExpectModuleEntries("KV120Flc44x64", "Karvelo BSD Sockets");
}

TEST(ModuleEntries, DriverInfoHostAndProtocols) {
  ExpectModuleInfo(&GETNXDRIVERINFO, "KV120Flc44x64", "Karvelo BSD Sockets");

  const char* protocols = nullptr;
  GetNxProtocol(protocols);
  EXPECT_STREQ(protocols, "tcp");
  const char* host = nullptr;
  GetNxHostname(host);
  char expected[256] = "";
  NxGetHostname(expected, sizeof expected);
  // The entry must agree with the base library's own host name lookup, and falls back to a fixed
  // text when that yields an empty name.
  EXPECT_STREQ(host, expected[0] != '\0' ? expected : "unknown_host");
  // These three calls have no result to compare; the test only needs them to link and return.
  NetWorkInit(1);
  SetCritSect();
  InitializeCommunication();
}

TEST(ModuleEntries, TheLibraryLoadsByModuleName) {
  NxDynamicLoader loader;
  NxModuleHandle* handle = nullptr;
  ASSERT_EQ(loader.LoadModule("KV120Flc44x64", 0, handle), 0);
  void* entry = nullptr;
  // GetEntryPoint yields an untyped pointer. Each cast below must match the entry's real signature
  // exactly, since the compiler cannot check it.
  ASSERT_EQ(loader.GetEntryPoint("NxDescribeDll", handle, entry), 0);
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  const char *module = nullptr, *built = nullptr, *id = nullptr, *comp = nullptr, *flags = nullptr;
  int compvers = 0;
  // The entry returns the title and fills the other values through its reference arguments; of
  // these only the module name is compared.
  const char* title = reinterpret_cast<NxDescribeDllFunc>(entry)(
      maj, min, ifc, build, hotfix, module, built, id, compvers, comp, flags);
  EXPECT_STREQ(title, "Karvelo BSD Sockets");
  EXPECT_STREQ(module, "KV120Flc44x64");
  ASSERT_EQ(loader.GetEntryPoint("NxCheckDll", handle, entry), 0);
  EXPECT_EQ(reinterpret_cast<NxCheckDllFunc>(entry)(0), 0);
  ASSERT_EQ(loader.GetEntryPoint("GetNxProtocol", handle, entry), 0);
  const char* protocols = nullptr;
  reinterpret_cast<void (*)(const char*&)>(entry)(protocols);
  EXPECT_STREQ(protocols, "tcp");
  ASSERT_EQ(loader.GetEntryPoint("GETNXDRIVERINFO", handle, entry), 0);
  const char* version = nullptr;
  // Null is passed for each value that is not wanted, so this also checks that the entry skips
  // them and fills in the version alone.
  reinterpret_cast<decltype(&GETNXDRIVERINFO)>(entry)(nullptr, nullptr, &version, nullptr,
                                                      nullptr);
  // The blank at the end belongs to the expected text.
  EXPECT_STREQ(version, "Karvelo BSD Sockets 12.0.2.229.0 ");
  // Unloading comes last, because the entry pointers used above lead into the loaded module.
  EXPECT_EQ(loader.UnloadModule(handle), 0);
}

}  // namespace
