// The module entries of this library, its context hook and process-wide
// state: the default type manager and the options word.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "inc/nxlngcxt.h"
#include "inc/nxmodule.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxmemory.h"

NX_DEFINE_MODULE_ENTRIES("KV120Ftms44x64", "Karvelo Typemanager")

namespace {

constexpr const char* kModuleName = "KV120Ftms44x64";
constexpr const char* kTitle = "Karvelo Typemanager";

// Owned by the library between the context hook's start and end calls.
// Written at start-up and shut-down only; relaxed atomics keep readers on
// other threads free of a data race.
std::atomic<NxTypeMgr*> default_type_mgr{nullptr};
u32 type_mgr_options = 0;

}  // namespace

NxTypeMgr* DefaultTypeMgr(NxTypeMgr* replacement) {
  if (replacement == nullptr) return default_type_mgr.load(std::memory_order_relaxed);
  return default_type_mgr.exchange(replacement, std::memory_order_relaxed);
}

void ___NxTypemgrContext(int start) {
  ___NxI18NContext(start);
  if (start) {
    if (default_type_mgr.load(std::memory_order_relaxed) == nullptr) {
      default_type_mgr.store(new NxTypeMgr(NxRECENT_TMGR_VERSION), std::memory_order_relaxed);
    }
  } else {
    delete default_type_mgr.exchange(nullptr, std::memory_order_relaxed);
  }
}

u32* ___NxTypeMgrOptions() { return &type_mgr_options; }

void* mmNxmalloc(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) NxCallMemoryHandler(static_cast<unsigned long>(size));
  return p;
}

void GetNxTypeMgrInfo(const char** compiler, u32* number, const char** versionText,
                      const char** date, const char** moduleName) {
  static char version[64];
  static char build_date[32];
  if (compiler) *compiler = NxCompilerText();
  if (number) *number = NX_COMPILER_NUMBER;
  if (versionText) {
    std::snprintf(version, sizeof version, "%s %s ", kTitle, NX_VERSION_TEXT);
    *versionText = version;
  }
  if (date) {
    NxFormatBuildDate(__DATE__, __TIME__, build_date);
    build_date[11] = '\0';  // the date without the time
    *date = build_date;
  }
  if (moduleName) *moduleName = kModuleName;
}
