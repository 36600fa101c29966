// The shortest whole use of a local database, the code the top-level
// README quotes between its two marks: start the kernel, create a
// dictionary and a database, store an object in a transaction, load it by
// its reference, walk its class's extent, close everything. The classes
// and the dictionary's creation are the local database example's
// (examples/local_database/classes.h); that program is the full version.
//
// Usage: nxquickstart. The databases go to a fresh temporary folder that
// the program removes at the end. A failing call ends it with exit code 1
// after printing the call and its result code.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxinit.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"

namespace {

std::string g_folder;  // the temporary folder, removed at the end

void RemoveFolder() {
  std::error_code ignored;  // a leftover temporary folder is no failure of the run
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
}

// Ends the program when a call failed (a negative result).
void Must(const char* call, int rc) {
  if (rc >= 0) return;
  std::printf("FAILED: %s returned %d\n", call, rc);
  std::fflush(stdout);
  RemoveFolder();
  std::_Exit(1);  // the kernel is left as it is: the process ends here
}

// Writes a configuration file that puts the databases into the folder;
// false when it cannot be written.
bool WriteConfig(const std::string& file, const std::string& folder) {
  std::ofstream config(file);
  config << "databaseDirectory=" << folder << "\n";
  config.close();
  return !config.fail();
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nxquick.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  const std::string configFile = g_folder + "/nixo.cfg";
  if (!WriteConfig(configFile, g_folder)) {
    std::printf("FAILED: cannot write %s\n", configFile.c_str());
    RemoveFolder();
    return 1;
  }

  // [quick start]
  // Start the kernel; the configuration file names the databases' folder.
  NxParameterSet parameters;
  Must("Append", parameters.Append("ConfigFile", configFile.c_str(), 1));
  Must("InitNIXO", InitNIXO(NxTransactionByBase, parameters, 1));
  NxRoot* root = *NxBase::NIXO();

  // A dictionary that describes Item and Link, bound to their factories.
  NxClassDict* dict = nullptr;
  const char* failed = "";
  const int made = example::CreateDictionary(dict, failed);
  Must(failed, made);  // failed names the call that failed

  // Create a database of the dictionary and open it.
  Must("CreateDatabase", dict->CreateDatabase(NxString("quick_db"), NxLOCAL, nullptr));
  NxBase* base = nullptr;
  Must("GetBase", root->GetBase(NxString("LOCAL"), NxString("quick_db"), base, NxOPEN_RW, dict));

  // Store an item in a transaction.
  Must("BeginTransaction", base->BeginTransaction(nullptr));
  auto* item = new example::Item();
  item->Fill(7);  // number 7 and its text
  Must("Assign", item->Assign(base));
  Must("Store", item->Store());
  Must("CommitTransaction", base->CommitTransaction());
  NxRef ref;
  (void)item->GetRef(ref);
  Must("Forget", item->Forget());  // the program is done with its copy

  {  // handles and extents go before their database closes
    // Load it again by its reference alone.
    NxOnDemand handle(ref, base);
    NxObject* loaded = nullptr;
    Must("Get", handle.Get(loaded));
    std::printf("loaded item %d\n", static_cast<example::Item*>(loaded)->number);
    Must("Unget", handle.Unget(loaded));

    // Walk the extent of Item: every stored item.
    example::ClassExtent extent(base, example::Item::Identifier());
    NxOnDemand each;
    int rc = extent.odGet(each, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    for (; rc == 0; rc = extent.odGet(each, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC)) {
      NxObject* object = nullptr;
      Must("Get", each.Get(object));
      std::printf("walked item %d\n", static_cast<example::Item*>(object)->number);
      Must("Unget", each.Unget(object));
    }
    if (rc != ERR_NX_RANGE) Must("odGet", rc);  // the walk ends past the last object
  }

  // Close the database (its last link), the dictionary, the kernel.
  Must("UngetBase", root->UngetBase(base));
  Must("UngetDictionary", root->UngetDictionary(dict));
  Must("DeinitNIXO", DeinitNIXO());
  // [quick start end]

  RemoveFolder();
  return 0;
}
