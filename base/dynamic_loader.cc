// Module names and the dynamic loader over the platform's dlopen.
#include "inc/tools/nxdynloader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/tools/bkspath.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"

// Keeps the code pointer without copying the text, so the string must stay valid until the last
// GetDllName call that uses it.
DllNameClass::DllNameClass(const char* code, i32 number) : code_(code), number_(number) {
  name_[0] = '\0';
}

// The copy is a snapshot of the finished text: with no code and number 0, GetDllName returns it
// unchanged. Until GetDllName or SetDllName has run on the source, that text is empty.
DllNameClass::DllNameClass(const DllNameClass& other) : code_(nullptr), number_(0) {
  std::memcpy(name_, other.name_, sizeof(name_));
}

DllNameClass& DllNameClass::operator=(const DllNameClass& other) {
  if (this != &other) {
    code_ = nullptr;
    number_ = 0;
    std::memcpy(name_, other.name_, sizeof(name_));
  }
  return *this;
}

// Rebuilds the name on each call while a code or number is set. A number of 0 means none: code
// "ab" with 3 contributes "ab3", with 0 just "ab". With neither, the stored name is returned as it
// is.
const char* DllNameClass::GetDllName() {
  if (number_ != 0) {
    std::snprintf(name_, sizeof(name_), "%s%s%s%d%s%s", nx_prefix, mayor_vers,
                  code_ ? code_ : "", number_, compiler_suffix, second_char);
  } else if (code_ != nullptr) {
    std::snprintf(name_, sizeof(name_), "%s%s%s%s%s", nx_prefix, mayor_vers, code_,
                  compiler_suffix, second_char);
  }
  return name_;
}

void DllNameClass::SetDllName(const char* name) {
  // Clearing both keeps GetDllName from overwriting the name set here.
  code_ = nullptr;
  number_ = 0;
  std::snprintf(name_, sizeof(name_), "%s", name != nullptr ? name : "");
}

char* DllNameClass::GetGenericDllName(const char* word, char* out) {
  std::sprintf(out, "%s%s%s%s", nx_prefix, word, compiler_suffix, second_char);
  return out;
}

namespace {

// The section path of the trace switch and of the global keys.
const char* kDebugSection[] = {"debug", nullptr};
const char* kGlobalSection[] = {nullptr};

// The configuration's size for a text value, terminator included.
constexpr int kConfigTextSize = 1025;

// The trace switch: "loadModule" in section "debug" (default off).
bool TraceOn() {
  u16 trace = 0;
  (void)NxConfigGetU16("loadModule", trace, kDebugSection);  // absent: off
  return trace != 0;
}

// A module name is a plain identifier: a name holding a path separator
// would make the dynamic linker open a file outside the module folder and
// the library search path.
bool IsPlainModuleName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr;
}

}  // namespace

// Tries the configured folder first, then the linker's search path: for "abc" and folder "/opt/m"
// that is "/opt/m/libabc.so", then "libabc.so". A failure in the folder is only traced. The handle
// stays null on failure.
int NxDynamicLoader::LoadModule(const char* name, int /*flags*/, NxModuleHandle*& handle) {
  handle = nullptr;
  const bool trace = TraceOn();
  char directory[kConfigTextSize] = "";
  (void)NxConfigGetText("defaultModulePath", directory, sizeof(directory),
                        kGlobalSection);  // absent: the search path only
  if (!IsPlainModuleName(name)) {
    if (trace) {
      std::fprintf(stderr, "Loading module '%s' as '%s' failed: %s\n", name ? name : "",
                   name ? name : "", "not a module name");
    }
    return ERR_NX_COULD_NOT_LOAD_MODULE;
  }
  char file[NX_MAX_PATH + 64];
  void* lib = nullptr;
  if (directory[0] != '\0') {
    std::snprintf(file, sizeof(file), "%s/lib%s.so", directory, name);
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_GLOBAL
    // offers the module's symbols to libraries loaded later.
    lib = dlopen(file, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr && trace) {
      std::fprintf(stderr, "Loading module '%s' as '%s' failed: %s\n", name, file, GetErrText());
    }
  }
  if (lib == nullptr) {
    std::snprintf(file, sizeof(file), "lib%s.so", name);
    lib = dlopen(file, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
      if (trace) {
        std::fprintf(stderr, "Loading module '%s' as '%s' failed: %s\n", name, file,
                     GetErrText());
      }
      return ERR_NX_COULD_NOT_LOAD_MODULE;
    }
  }
  handle = new (std::nothrow) NxModuleHandle;
  if (handle == nullptr) {
    NxCallMemoryHandler(sizeof(NxModuleHandle));
    // Gives back the reference dlopen took, since no handle exists through which UnloadModule
    // could do it.
    dlclose(lib);
    return ERR_NX_COULD_NOT_LOAD_MODULE;
  }
  handle->library = lib;
  // Zero lets UnloadModule close the library; another value makes it free only the handle.
  handle->keepLoaded = 0;
  if (trace) {
    std::fprintf(stderr, "Loading module '%s' as '%s' succeeded\n", name,
                 GetPhysicalModuleName(handle));
  }
  return 0;
}

int NxDynamicLoader::GetEntryPoint(const char* entry, NxModuleHandle* handle, void*& address) {
  address = nullptr;
  if (handle == nullptr) return ERR_NX_MODULE_HANDLE_INVALID;
  // Discards an older error, so that the trace shows the one from this look-up.
  dlerror();
  address = dlsym(handle->library, entry);
  // A symbol that exists with a null address also counts as not found.
  if (address == nullptr) {
    if (TraceOn()) std::fprintf(stderr, "GetEntryPoint(%s) failed: %s\n", entry, GetErrText());
    return ERR_NX_COULD_NOT_GET_ENTRY;
  }
  return 0;
}

// The handle is freed and set to null even if dlclose fails; its result is passed on. Other copies
// of the pointer are invalid afterwards.
int NxDynamicLoader::UnloadModule(NxModuleHandle*& handle) {
  if (handle == nullptr) return ERR_NX_MODULE_HANDLE_INVALID;
  int rc = 0;
  if (handle->keepLoaded == 0) rc = dlclose(handle->library);
  delete handle;
  handle = nullptr;
  return rc;
}

// The result lies in one static buffer that the next call overwrites, as does LoadModule when
// tracing, so copy it if it must last.
const char* NxDynamicLoader::GetPhysicalModuleName(NxModuleHandle* handle) {
  static char buffer[NX_MAX_PATH];
  std::snprintf(buffer, sizeof(buffer), "<unknown>");
  if (handle == nullptr) return buffer;
  // The dynamic linker names the file in its error text for a symbol that
  // no module defines: "<file>: undefined symbol: ...".
  dlerror();
  // The look-up is meant to fail; should the symbol exist, the name stays "<unknown>".
  if (dlsym(handle->library, "__NxThisMethodDoesNotExists") != nullptr) return buffer;
  const char* err = dlerror();
  if (err == nullptr) return buffer;
  const char* colon = std::strchr(err, ':');
  // Takes the text before the first colon: "/opt/m/libabc.so: undefined symbol: ..." gives n = 16.
  // Without a colon the whole text is taken.
  size_t n = colon ? static_cast<size_t>(colon - err) : std::strlen(err);
  char file[NX_MAX_PATH];
  if (n >= sizeof(file)) n = sizeof(file) - 1;
  std::memcpy(file, err, n);
  file[n] = '\0';
  if (bksIsAbsolutePath(file)) {
    std::memcpy(buffer, file, n + 1);
  } else {
    (void)bksabspath(file, buffer, sizeof(buffer));  // too long: the name as it is
  }
  return buffer;
}

// dlerror clears the error as it reports it, so a second call in a row yields an empty string. The
// result is never null and can go straight into a format.
const char* NxDynamicLoader::GetErrText() {
  const char* err = dlerror();
  return err ? err : "";
}

namespace {
// A null out marks a text the caller does not want; a null text leaves the buffer unchanged.
void CopyText(char* out, const char* text) {
  if (out != nullptr && text != nullptr) std::strcpy(out, text);
}
}  // namespace

int NxGetDescription(const char* module, char* fileName, u32& maj, u32& min, u32& ifc,
                     u32& build, u32& hotfix, char* title, char* orgDllName, char* date,
                     char* buildId, char* compiler, char* compilerflags, int& compvers) {
  NxDynamicLoader loader;
  NxModuleHandle* handle = nullptr;
  int rc = loader.LoadModule(module, 0, handle);
  if (rc != 0) return rc;
  // Copied at once because the name sits in the loader's static buffer; it is therefore filled in
  // even when the entry point is missing.
  CopyText(fileName, loader.GetPhysicalModuleName(handle));
  void* entry = nullptr;
  rc = loader.GetEntryPoint("NxDescribeDll", handle, entry);
  if (rc != 0) {
    loader.UnloadModule(handle);
    return rc;
  }
  // These start as null so that CopyText skips what the module leaves unset.
  const char* name = nullptr;
  const char* built = nullptr;
  const char* id = nullptr;
  const char* comp = nullptr;
  const char* flags = nullptr;
  // dlsym knows no types, so the module's function must match NxDescribeDllFunc exactly.
  const char* text = reinterpret_cast<NxDescribeDllFunc>(entry)(
      maj, min, ifc, build, hotfix, name, built, id, compvers, comp, flags);
  // The texts may lie in the module's own memory, so they have to be copied before it is unloaded.
  CopyText(title, text);
  CopyText(orgDllName, name);
  CopyText(date, built);
  CopyText(buildId, id);
  CopyText(compiler, comp);
  CopyText(compilerflags, flags);
  loader.UnloadModule(handle);
  return 0;
}
