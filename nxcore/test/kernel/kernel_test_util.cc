/*
 * Collects the calls that test modules report back to the test program and decides what each call
 * is answered. A report enters through NxKernelTestRecord, joins a process-wide list, and gets its
 * answer from a handler, else from a fixed value, else 0. The list, answers and handlers are
 * function-local statics, so they outlive a single test until Clear empties them, which the end of
 * a StartedKernel does. Other helpers run a body in a forked child and swap in fake bases.
 */
#include "nxcore/test/kernel/kernel_test_util.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "inc/nxexport.h"
#include "inc/nxinit.h"

// The recorder the test modules look up in the program.
extern "C" NX_EXPORT int NxKernelTestRecord(const char* module, const char* entry, long a,
                                            long b) {
  nxtest::ModuleCalls::All().push_back({module, entry, a, b});
  // Answer and Handle must build the same key: module "m" and entry "e" meet at "m/e".
  const std::string key = std::string(module) + "/" + entry;
  auto handler = nxtest::ModuleCalls::Handlers().find(key);
  // A handler wins over a fixed answer set for the same key.
  if (handler != nxtest::ModuleCalls::Handlers().end()) {
    // A copy: the handler may record further calls.
    const nxtest::ModuleCall call = nxtest::ModuleCalls::All().back();
    return handler->second(call);
  }
  auto it = nxtest::ModuleCalls::Answers().find(key);
  return it == nxtest::ModuleCalls::Answers().end() ? 0 : it->second;
}

namespace nxtest {

std::vector<ModuleCall>& ModuleCalls::All() {
  static std::vector<ModuleCall> calls;
  return calls;
}

std::vector<ModuleCall> ModuleCalls::Of(const std::string& entry) {
  std::vector<ModuleCall> out;
  for (const ModuleCall& c : All()) {
    if (c.entry == entry) out.push_back(c);
  }
  return out;
}

std::map<std::string, int>& ModuleCalls::Answers() {
  static std::map<std::string, int> answers;
  return answers;
}

void ModuleCalls::Answer(const std::string& module, const std::string& entry, int value) {
  Answers()[module + "/" + entry] = value;
}

std::map<std::string, ModuleCalls::Handler>& ModuleCalls::Handlers() {
  static std::map<std::string, Handler> handlers;
  return handlers;
}

void ModuleCalls::Handle(const std::string& module, const std::string& entry, Handler handler) {
  Handlers()[module + "/" + entry] = std::move(handler);
}

void ModuleCalls::Clear() {
  All().clear();
  Answers().clear();
  Handlers().clear();
}

bool IsModuleOpen(const std::string& module) {
  std::string file = std::string(NX_KERNEL_TEST_MODULE_DIR) + "/lib" + module + ".so";
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking doesn't load it.
  // A successful call still adds a reference, which the dlclose below gives back.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return false;
  dlclose(lib);
  return true;
}

std::string ModuleConfig(const std::string& more, const std::string& moduleDir) {
  return "defaultModulePath=" + (moduleDir.empty() ? std::string(NX_KERNEL_TEST_MODULE_DIR)
                                                   : moduleDir) +
         "\n" + more;
}

StartedKernel::StartedKernel(const std::string& text) {
  NxParameterSet parameters;
  (void)parameters.Append("ConfigFile", dir_.Write("test.cfg", text), 1);
  result_ = InitNIXO(NxTransactionByThread, parameters, 0);
}

StartedKernel::~StartedKernel() {
  while (pNIXO != nullptr) (void)DeinitNIXO();
  // Comes after the shutdown, so handlers still answer calls made while the kernel stops; those
  // records are then dropped too.
  ModuleCalls::Clear();
}

int InChild(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = body();
    std::fflush(nullptr);
    // _exit skips atexit handlers and static destructors inherited from the parent. Only the low 8
    // bits survive: 256 reads as 0 and -1 as 255.
    _exit(rc & 0xFF);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace nxtest

#include "nxcore/test/kernel/fake_base.h"

namespace nxtest {

FakeBaseScript& FakeBaseScript::Get() {
  static FakeBaseScript script;
  return script;
}

FakeBases::FakeBases() {
  // Each scope starts from a fresh script, so script changes belong after this constructor.
  FakeBaseScript::Get() = FakeBaseScript();
  NxBaseMaker maker;
  maker.makeBase = []() -> NxBase* { return new FakeOf<NxBase>(); };
  maker.makeDictionary = []() -> NxClassDict* { return new FakeDict(); };
  maker.makeWorkspace = [](NxBase* parent) -> NxWorkspace* {
    return new FakeWorkspace(parent);
  };
  (void)NxSetBaseMaker(maker);
}

FakeBases::~FakeBases() { (void)NxSetBaseMaker(NxBaseMaker()); }

}  // namespace nxtest
