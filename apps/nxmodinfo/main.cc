// nxmodinfo: prints the description of modules, one line per module:
// module name, version, build date and title.
//
//   nxmodinfo                 every module built with the system
//   nxmodinfo NAME [NAME...]  the named modules
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inc/tools/nxdynloader.h"

namespace {

std::vector<std::string> BuiltModules() {
  std::vector<std::string> names;
  std::string list = NX_BUILT_MODULES;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

int Describe(const char* module) {
  char file[4096] = "";
  char title[256] = "", name[256] = "", date[64] = "", id[64] = "";
  char compiler[256] = "", flags[256] = "";
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  int compvers = 0;
  int rc = NxGetDescription(module, file, maj, min, ifc, build, hotfix, title, name, date, id,
                            compiler, flags, compvers);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot load the module (%d)\n", module, rc);
    return rc;
  }
  std::printf("%-15s %u.%u.%u.%u.%u  %s  %s\n", name, maj, min, ifc, build, hotfix, date, title);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) failures += Describe(argv[i]) != 0;
  } else {
    for (const std::string& module : BuiltModules()) failures += Describe(module.c_str()) != 0;
  }
  return failures == 0 ? 0 : 1;
}
