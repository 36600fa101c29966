/*
 * Passes the same two expected strings to shared helpers, once for the module entries and once for
 * GETNXSMPINFO.
 */
#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "base/test/module_entries_check.h"
#include "inc/nxmodule.h"
#include "inc/nxthread.h"

#include <cstring>


TEST(ModuleEntries, DescribeAndCheck) { ExpectModuleEntries("KV120Fex44x64", "Karvelo Extended Algorithms"); }

TEST(ModuleEntries, SmpInfo) {
  ExpectModuleInfo(&GETNXSMPINFO, "KV120Fex44x64", "Karvelo Extended Algorithms");
}
