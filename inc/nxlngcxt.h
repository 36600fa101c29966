// Languages, scripts and the language context: the process-wide registry
// of the code-set library (code set, language and script by id) and the
// defaults that strings and characters fall back to.
//
// The registry is filled when the library is loaded; afterwards it is read
// without locks. Slots and defaults are atomics: a caller changing a default
// while other threads convert text makes them see the old or the new value.
#ifndef NX_INC_NXLNGCXT_H_
#define NX_INC_NXLNGCXT_H_

#include <atomic>

#include "inc/nxconst.h"
#include "inc/nxexport.h"
#include "inc/nxstrdef.h"
#include "sys/nxplatform.h"

class NxCodeSet;
class NxLanguage;

// A script. Not registered by construction (only InstallScript does it).
class NX_EXPORT NxScript {
 public:
  NxScript(const char* name, u8 id, const NxLanguage* language);

  u8 id;
  const NxLanguage* defaultLanguage;  // may be null
};

// A language. Registers itself in the slot of its id on construction.
class NX_EXPORT NxLanguage {
 public:
  NxLanguage(const char* name, u8 id, u16 first, u16 second, u16 third);

  u8 id;
  u16 thirdParam;
  u16 firstParam;
  u16 secondParam;
  // Non-zero lets collation apply this language's ordering variants.
  u16 variantSwitch;
};

// Clears the three registry tables and creates and registers the built-in
// code sets. Runs once per process: a second construction changes nothing.
class NX_EXPORT NxLangContextInit {
 public:
  NxLangContextInit();
};

// The registry; static members only.
class NX_EXPORT NxLanguageContext {
 public:
  NxLanguageContext() = default;

  // Put an object into the slot of its id, replacing what was there. The
  // object must live until process exit.
  static void InstallCodeSet(NxCodeSet* codeSet);
  static void InstallLanguage(NxLanguage* language);
  static void InstallScript(NxScript* script);

  // The code set of an id; the native code set (ISO8859_1) for an id
  // without one. The first call creates code sets 0 ("None") and 254
  // ("Ordering").
  static NxCodeSet* QueryCodeSet(u8 id);
  // The language or script of an id, or null.
  static NxLanguage* QueryLanguage(u8 id);
  static NxScript* QueryScript(u8 id);

  static u8 GetNativeCodeSet() { return NxCODESET_ISO8859_1; }
  static u8 GetSystemCodeSet() { return NxCODESET_ISO8859_1; }

  // Accepts an installed 8-bit code set, which becomes the default and the
  // default 8-bit code set; refuses Unicode and Ordering with a system-log
  // report; ignores ids without a code set.
  static void SetDefaultCodeSet(u8 id);
  static u8 GetDefaultCodeSet() { return _nDefaultCodeSet.load(std::memory_order_relaxed); }
  static u8 GetDefault8CodeSet() { return _nDefault8CodeSet.load(std::memory_order_relaxed); }
  static u8 GetDefault16CodeSet() { return _nDefault16CodeSet.load(std::memory_order_relaxed); }

  static void SetDefaultLanguage(u8 language) {
    _nDefaultLanguage.store(language, std::memory_order_relaxed);
  }
  static u8 GetDefaultLanguage() { return _nDefaultLanguage.load(std::memory_order_relaxed); }

  // The default compare operation of string comparisons.
  static void SetDefaultCmpOp(u16 op) { _nDefaultCmpOp.store(op, std::memory_order_relaxed); }
  static u16 GetDefaultCmpOp() { return _nDefaultCmpOp.load(std::memory_order_relaxed); }

  // Stored only when the id has a code set.
  static void SetConsoleCodeSet(u8 id);
  static u8 GetConsoleCodeSet() { return _nConsoleCodeSet.load(std::memory_order_relaxed); }

  static int OpenBase() { return 0; }
  static int CloseBase() { return 0; }

 private:
  friend class NxLangContextInit;

  static std::atomic<NxLanguage*> _tLanguage[256];
  static std::atomic<NxCodeSet*> _tCodeSet[256];
  static std::atomic<NxScript*> _tScript[256];
  static std::atomic<u8> _nDefaultCodeSet;
  static std::atomic<u8> _nDefault8CodeSet;
  static std::atomic<u8> _nDefault16CodeSet;
  static std::atomic<u8> _nDefaultLanguage;
  static std::atomic<u8> _nConsoleCodeSet;
  static std::atomic<u16> _nDefaultCmpOp;
};

// The library's context hook: the type manager's hook passes its flag on,
// 1 at start-up (sets the console code set to ISO8859_1), 0 at shut-down.
extern "C" NX_EXPORT void ___NxI18NContext(int flag);

// Fills each non-null out-argument: compiler text, compiler number, version
// text ("<title> 12.0.2.229.0 "), build date ("Mmm dd yyyy"), module name.
extern "C" NX_EXPORT void GetNxI18nInfo(const char** compiler, u32* compilerNumber,
                                        const char** versionText, const char** date,
                                        const char** moduleName);

#endif  // NX_INC_NXLNGCXT_H_
