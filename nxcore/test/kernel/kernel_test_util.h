// Helpers of the kernel tests: the recorder the test modules report to, a
// started kernel whose configuration points at the test modules, library
// state queries and forked children.
#ifndef NX_NXCORE_TEST_KERNEL_KERNEL_TEST_UTIL_H_
#define NX_NXCORE_TEST_KERNEL_KERNEL_TEST_UTIL_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nxcore/test/config/config_test_util.h"

namespace nxtest {

// One call a test module reported.
struct ModuleCall {
  std::string module;
  std::string entry;
  long a;
  long b;
  bool operator==(const ModuleCall& o) const {
    return module == o.module && entry == o.entry && a == o.a && b == o.b;
  }
};

// What the test modules reported, and what their entries answer.
class ModuleCalls {
 public:
  static std::vector<ModuleCall>& All();
  // The calls of one entry, in order.
  static std::vector<ModuleCall> Of(const std::string& entry);
  // The answer of `entry` in `module` (0 unless set).
  static void Answer(const std::string& module, const std::string& entry, int value);
  static std::map<std::string, int>& Answers();
  // A handler that answers every call of `module`/`entry` in place of a
  // fixed answer (Clear drops it).
  using Handler = std::function<int(const ModuleCall&)>;
  static void Handle(const std::string& module, const std::string& entry, Handler handler);
  static std::map<std::string, Handler>& Handlers();
  static void Clear();
};

// 1 while the test module's library is open in the process.
bool IsModuleOpen(const std::string& module);

// The lines of a configuration file that loads modules from the test
// module folder (or from `moduleDir` when given), followed by `more`.
std::string ModuleConfig(const std::string& more = "", const std::string& moduleDir = "");

// Starts the kernel with a configuration file of `text` in a temporary
// directory and stops it at the end of the scope.
class StartedKernel {
 public:
  explicit StartedKernel(const std::string& text = ModuleConfig());
  ~StartedKernel();
  int result() const { return result_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int result_;
};

// Runs `body` in a forked child and answers its exit status (the body's
// result), or -1 when the child did not end normally.
int InChild(const std::function<int()>& body);

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_KERNEL_KERNEL_TEST_UTIL_H_
