// What a dictionary's open, create and modification share: a key of the
// dictionary's configuration and the running-mode mark of a link run.
//
// The key is read under the dictionary's writer lock; the linking mark is
// thread-safe.
#ifndef NX_NXCORE_SCHEMA_DICT_RUN_HELPERS_H_
#define NX_NXCORE_SCHEMA_DICT_RUN_HELPERS_H_

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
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

#endif  // NX_NXCORE_SCHEMA_DICT_RUN_HELPERS_H_
