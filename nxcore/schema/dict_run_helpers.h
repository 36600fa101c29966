// What a dictionary's open, create, modification and look-ups share: a key
// of the dictionary's configuration, running-mode marks for a scope and the
// prepared description of a handle.
//
// The key is read under the dictionary's writer lock; the linking mark is
// thread-safe; NxRunningModeScope is not, and is used under the dictionary's
// writer lock.
#ifndef NX_NXCORE_SCHEMA_DICT_RUN_HELPERS_H_
#define NX_NXCORE_SCHEMA_DICT_RUN_HELPERS_H_

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "nxcore/schema/linking_scope.h"

// A key of the dictionary in the section "schemata" of its logical name,
// else globally; the default when absent.
inline u16 NxDictSchemaKey(const NxClassDict* dict, const char* key, u16 value) {
  NxConfig* config = pNIXO != nullptr ? pNIXO->config : nullptr;
  if (config == nullptr) return value;
  const char* name = dict->GetLogicalName().StrGet();
  (void)config->GetSchemataOrGlobalKey(name != nullptr ? name : "", key, value);  // absent: default
  return value;
}

// The running-mode bit that marks a master dictionary's update: its
// sub-dictionaries may then be opened in a later revision than it recorded.
inline constexpr unsigned short NxMASTER_UPDATE_RUNNING = 0x0001;

// Running-mode bits for a scope, unless they were set already.
class NxRunningModeScope {
 public:
  NxRunningModeScope(NxBase* base, unsigned short bits)
      : base_(base), bits_(bits), set_((base->GetRunningMode() & bits) == 0) {
    if (set_) base_->SetRunningMode(bits_);
  }
  ~NxRunningModeScope() {
    if (set_) base_->ResetRunningMode(bits_);
  }
  NxRunningModeScope(const NxRunningModeScope&) = delete;
  NxRunningModeScope& operator=(const NxRunningModeScope&) = delete;

 private:
  NxBase* base_;
  unsigned short bits_;
  bool set_;
};

// Holds the dictionary's running-mode bit NxRM_DICT_LINKING for a scope
// (see NxHoldDictLinking). Unlike NxDictLinkingScope it leaves handles
// reached meanwhile free to link and prepare what they hand out.
class NxDictLinkingMode {
 public:
  explicit NxDictLinkingMode(NxBase* base) : base_(base) { NxHoldDictLinking(base_); }
  ~NxDictLinkingMode() { NxReleaseDictLinking(base_); }
  NxDictLinkingMode(const NxDictLinkingMode&) = delete;
  NxDictLinkingMode& operator=(const NxDictLinkingMode&) = delete;

 private:
  NxBase* base_;
};

// The handle's description, loaded, linked and prepared; no handle gives
// ERR_NX_NO_CLASSDESC, and a failure leaves no description.
inline int NxPreparedDesc(NxMetaTypeHandle* handle, NxMetaType** desc) {
  if (handle == nullptr) return ERR_NX_NO_CLASSDESC;
  int error = 0;
  *desc = handle->GetClassPtr(error, 3);
  if (error < 0) {
    *desc = nullptr;
    return error;
  }
  return *desc != nullptr ? error : ERR_NX_NO_CLASSDESC;
}

// The sub-dictionary of a mapping entry, as NxMasterDict::GetDictionaryOfEntry
// answers it, for a caller that holds the master's reader or writer side
// already (the look-ups by unique class id): the side is not taken again.
int NxDictionaryOfEntryHeld(NxMasterDict* master, NxClassMappingEntry* entry,
                            NxClassDict*& dict);

#endif  // NX_NXCORE_SCHEMA_DICT_RUN_HELPERS_H_
