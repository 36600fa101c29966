// Module names and the dynamic loader.
//
// A module name is "KV" + "120" + a three-letter code + "44x64"; its file is
// "lib<name>.so", looked for in the configured defaultModulePath first and
// then through the library search path.
#ifndef NX_INC_TOOLS_NXDYNLOADER_H_
#define NX_INC_TOOLS_NXDYNLOADER_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// Builds a module name from a code and an optional number.
class NX_EXPORT DllNameClass {
 public:
  static constexpr const char* nx_prefix = "KV";
  static constexpr const char* mayor_vers = "120";
  static constexpr const char* compiler_suffix = "44x64";
  static constexpr const char* second_char = "";

  explicit DllNameClass(const char* code = nullptr, i32 number = 0);
  DllNameClass& operator=(const DllNameClass& other);
  DllNameClass(const DllNameClass& other);

  const char* GetDllName();
  operator const char*() { return GetDllName(); }

  // "KV" + word + "44x64", without the version; writes into out.
  static char* GetGenericDllName(const char* word, char* out);
  // Takes a whole module name (cut to the name's room) as the name to
  // answer, in place of one formed from a code.
  void SetDllName(const char* name);

 private:
  const char* code_;
  i32 number_;
  char name_[64];
};

// One loaded module, made by LoadModule and freed by UnloadModule.
struct NxModuleHandle {
  void* library = nullptr;
  i32 keepLoaded = 0;
};

// Stateless; any number of loaders may exist. Thread-safe: the dynamic
// linker serialises its own work.
class NX_EXPORT NxDynamicLoader {
 public:
  NxDynamicLoader() = default;
  ~NxDynamicLoader() = default;

  [[nodiscard]] int LoadModule(const char* name, int flags, NxModuleHandle*& handle);
  [[nodiscard]] int GetEntryPoint(const char* entry, NxModuleHandle* handle, void*& address);
  int UnloadModule(NxModuleHandle*& handle);
  // Absolute path of the module's file, in a process-wide buffer that the
  // next call overwrites.
  const char* GetPhysicalModuleName(NxModuleHandle* handle);
  const char* GetErrText();
};

// Loads a module, reads its description and unloads it again. Buffers may
// be null; they are left untouched when the call fails.
NX_EXPORT int NxGetDescription(const char* module, char* fileName, u32& maj, u32& min, u32& ifc,
                               u32& build, u32& hotfix, char* title, char* orgDllName,
                               char* date, char* buildId, char* compiler, char* compilerflags,
                               int& compvers);

// The base library's identity: its compiler text, the compiler number, the
// text "<title> 12.0.2.229.0 ", the build date ("Mmm dd yyyy") and its module
// name. Null out-parameters are skipped; the texts stay valid.
extern "C" NX_EXPORT void GETNXBASICSINFO(const char** compiler, u32* compvers,
                                          const char** versionText, const char** date,
                                          const char** moduleName);

// The base library's context hook: 1 at start-up, 0 at shut-down.
extern "C" NX_EXPORT void ___NxBasicsContext(int start);

#endif  // NX_INC_TOOLS_NXDYNLOADER_H_
