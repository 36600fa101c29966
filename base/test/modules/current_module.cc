// A test module built for this version, with entries of its own.
#include "inc/nxmodule.h"

NX_DEFINE_MODULE_ENTRIES("KV120Fzc44x64", "Karvelo Loader Test Module")

namespace {

// The module's only thread-local variable: the start of each thread's block
// of the module's thread-local storage.
thread_local void* local = nullptr;

}  // namespace

extern "C" NX_EXPORT int NxLoaderTestEntry() { return 4711; }

// The calling thread's copy of the module's thread-local variable, made by
// the call if the thread had none.
extern "C" NX_EXPORT void* NxLoaderTestLocal() {
  local = &local;
  return local;
}
