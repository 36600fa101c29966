// The language context: the registry of code sets, languages and scripts,
// and the process-wide defaults.
#include "inc/nxlngcxt.h"

#include "inc/nxcodeset.h"
#include "inc/nxmodule.h"
#include "inc/tools/nxsyslog.h"

// The three registries are indexed by a u8 id, so 256 slots need no range check. They start out
// null before any constructor runs, which lets static objects install themselves. They hold plain
// pointers and delete nothing, so an installed object must outlive its last look-up.
std::atomic<NxLanguage*> NxLanguageContext::_tLanguage[256];
std::atomic<NxCodeSet*> NxLanguageContext::_tCodeSet[256];
std::atomic<NxScript*> NxLanguageContext::_tScript[256];
std::atomic<u8> NxLanguageContext::_nDefaultCodeSet{NxCODESET_NONE};
std::atomic<u8> NxLanguageContext::_nDefault8CodeSet{NxCODESET_NONE};
std::atomic<u8> NxLanguageContext::_nDefault16CodeSet{NxCODESET_UNICODE};
std::atomic<u8> NxLanguageContext::_nDefaultLanguage{NxLANG_NONE};
std::atomic<u8> NxLanguageContext::_nConsoleCodeSet{NxCODESET_NONE};
std::atomic<u16> NxLanguageContext::_nDefaultCmpOp{NxCMP_IGNOREWILDCARDS};

NxScript::NxScript(const char* /*name*/, u8 scriptId, const NxLanguage* language)
    : id(scriptId), defaultLanguage(language) {}

NxLanguage::NxLanguage(const char* /*name*/, u8 languageId, u16 first, u16 second, u16 third)
    : id(languageId), thirdParam(third), firstParam(first), secondParam(second),
      variantSwitch(0) {
  // Registration is the last step, after id has been set; the script constructor above does not
  // register, so scripts need an explicit InstallScript.
  NxLanguageContext::InstallLanguage(this);
}

void NxLanguageContext::InstallCodeSet(NxCodeSet* codeSet) {
  // The release store pairs with the acquire load in QueryCodeSet: a thread that finds the pointer
  // also sees what was written to the object before this store.
  _tCodeSet[codeSet->GetId()].store(codeSet, std::memory_order_release);
}

void NxLanguageContext::InstallLanguage(NxLanguage* language) {
  _tLanguage[language->id].store(language, std::memory_order_release);
}

void NxLanguageContext::InstallScript(NxScript* script) {
  _tScript[script->id].store(script, std::memory_order_release);
}

NxCodeSet* NxLanguageContext::QueryCodeSet(u8 id) {
  // None and Ordering register themselves on the first call.
  static NxNoCodeSet noCodeSet;
  // The constructors of both statics call InstallCodeSet, which must not call back into
  // QueryCodeSet, or the initialisation of the statics would re-enter itself.
  static NxOrderCodeSet orderCodeSet;
  NxCodeSet* codeSet = _tCodeSet[id].load(std::memory_order_acquire);
  // An empty slot falls back to the native code set, so the caller can't tell a hit from the
  // fallback without comparing ids. The result is null only while the native set itself is not
  // installed.
  return codeSet ? codeSet : _tCodeSet[GetNativeCodeSet()].load(std::memory_order_acquire);
}

NxLanguage* NxLanguageContext::QueryLanguage(u8 id) {
  // Languages and scripts have no fallback: an unknown id gives null.
  return _tLanguage[id].load(std::memory_order_acquire);
}

NxScript* NxLanguageContext::QueryScript(u8 id) {
  return _tScript[id].load(std::memory_order_acquire);
}

void NxLanguageContext::SetDefaultCodeSet(u8 id) {
  if (id == NxCODESET_UNICODE || id == NxCODESET_ORDERING) {
    // Reported like a failed assertion, but the process goes on unchanged.
    NxSystemLog()->LogPermanent(
        NX_SYSLOG_ERROR, "Assertion '%s' failed.\nFile '%s' \nLine %d \n",
        "SetDefaultCodeSet with NxCODESET_UNICODE or NxCODESET_ORDERING not allowed", "nxlngcxt",
        332);
    return;
  }
  // Reads the slot directly, because QueryCodeSet would answer an unknown id with the native set
  // and every id would look installed.
  if (!_tCodeSet[id].load(std::memory_order_acquire)) return;
  _nDefaultCodeSet.store(id, std::memory_order_relaxed);
  if (id > NxCODESET_MAX_8BIT) {
    _nDefault16CodeSet.store(id, std::memory_order_relaxed);
    // A 16-bit default has no 8-bit counterpart, so the 8-bit default goes back to the native set.
    // In the other branch the 16-bit default stays as it was.
    _nDefault8CodeSet.store(GetNativeCodeSet(), std::memory_order_relaxed);
  } else {
    _nDefault8CodeSet.store(id, std::memory_order_relaxed);
  }
}

void NxLanguageContext::SetConsoleCodeSet(u8 id) {
  if (_tCodeSet[id].load(std::memory_order_acquire)) {
    _nConsoleCodeSet.store(id, std::memory_order_relaxed);
  }
}

void ___NxI18NContext(int flag) {
  // A zero flag leaves the console code set alone.
  if (flag) NxLanguageContext::SetConsoleCodeSet(NxCODESET_ISO8859_1);
}
