/*
 * Hands one identification string and one module name to the shared entry check.
 */
#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "base/test/module_entries_check.h"
#include "inc/nxmodule.h"


TEST(ModuleEntries, DescribeAndCheck) { ExpectModuleEntries("KV120Fsc44x64", "Karvelo Secondary Storage"); }
