// The alias operations the master dictionary forwards to its
// sub-dictionaries.
#include "inc/nxbase.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxcheckers.h"

int NxMasterDict::GetAliasClassName(const NxString& className, const NxString& key,
                                    NxString& alias) {
  NxString plain;
  NxString dictName;
  const int split = SplitClassName(className, plain, dictName);
  NxClassDict* sub = nullptr;
  if (split == ERR_NX_UNSPECIFIED_SUBSCHEMA) {
    // A plain name: the sub-dictionary of its mapping entry knows it under
    // the whole name.
    // The reader side keeps the master's update from changing the
    // mapping meanwhile.
    MTXChecker guard("NxMasterDict::GetAliasClassName", NxMTX_SHARED, this);
    NxClassMappingEntry* entry = nullptr;
    if (GetClassMapping() == nullptr || GetClassMapping()->GetEntryByName(className, entry) != 0) {
      return ERR_NX_UNSPECIFIED_SUBSCHEMA;
    }
    const int rc = GetDictionaryOfEntry(entry, sub);
    if (rc < 0) return rc;
    return sub->GetAliasClassName(className, key, alias);
  }
  if (split != 0) return ERR_NX_KEY_NOT_FOUND;
  const int rc = GetCachedDictionaryByName(dictName, sub);
  if (rc < 0) return rc;
  return sub->GetAliasClassName(plain, key, alias);
}

int NxMasterDict::GetNIXOClassName(const NxString& alias, const NxString& key,
                                   NxString& className) {
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(pos, sub);
    if (rc == ERR_NX_RANGE) return ERR_NX_KEY_NOT_FOUND;
    if (rc < 0) return rc;
    NxString found;
    rc = sub->GetNIXOClassName(alias, key, found);
    if (rc == ERR_NX_KEY_NOT_FOUND) continue;
    if (rc < 0) return rc;
    // The answer names the sub-dictionary that knows the class.
    found += NxString("@");
    found += sub->GetLogicalName();
    className = found;
    return rc;
  }
}

int NxMasterDict::RegisterAliasClassName(const NxString&, const NxString&, const NxString&) {
  return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
}

int NxMasterDict::RemoveAliasClassName(const NxString&, const NxString&) {
  return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
}

int NxMasterDict::GetAllCD_Id(NxMetaTypeAllSet*& set) {
  set = nullptr;
  return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
}
