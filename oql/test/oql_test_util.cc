#include "oql/test/oql_test_util.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"

namespace oqltest {

StartedKernel::StartedKernel(const std::string& text, const KernelStart& how) {
  char pattern[] = "/tmp/oqltestXXXXXX";
  const char* made = mkdtemp(pattern);
  dir_ = made != nullptr ? made : "/tmp";
  const std::string file = dir_ + "/test.cfg";
  std::ofstream config(file);
  if (how.databasesHere) config << "databaseDirectory=" << dir_ << "\n";
  config << text;
  config.close();
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", file.c_str(), 1);
  result_ = InitNIXO(how.behaviour, parameters, how.useAssociations);
}

StartedKernel::~StartedKernel() {
  while (pNIXO != nullptr) (void)DeinitNIXO();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child may end through an assertion: no core file.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc & 0xFF);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace oqltest
