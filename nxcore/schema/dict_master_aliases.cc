// The master dictionary's sub-dictionaries by directory id, position and
// name, and the alias operations it forwards to them.
#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// The class dictionary a child base of the master is, or null.
NxClassDict* AsDictionary(NxBase* base) {
  return base != nullptr ? base->cast2NxClassDict() : nullptr;
}

}  // namespace

int NxMasterDict::GetDictionaryById(short id, NxClassDict*& dict) {
  dict = nullptr;
  if (id == 0) return GetDictionaryByOffset(0, dict);
  MTXChecker guard("NxMasterDict::GetDictionaryById", NxMTX_SHARED, this);
  int rc = 0;
  dict = AsDictionary(GetBase(id, rc));
  return dict != nullptr ? 0 : ERR_NX_SUBSCHEMA_OPEN;
}

int NxMasterDict::GetDictionaryByOffset(short pos, NxClassDict*& dict) {
  dict = nullptr;
  MTXChecker guard("NxMasterDict::GetDictionaryByOffset", NxMTX_SHARED, this);
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  NxDirectoryEntry entry;
  const int rc = directory->GetByOffset(pos, entry);
  if (rc == ERR_NX_RANGE) return rc;
  if (rc < 0) return ERR_NX_SUBSCHEMA_OPEN;
  int opened = 0;
  dict = AsDictionary(GetBase(entry.id, opened));
  return dict != nullptr ? 0 : ERR_NX_SUBSCHEMA_OPEN;
}

int NxMasterDict::GetDictionaryByName(const NxString& name, NxClassDict*& dict) {
  dict = nullptr;
  MTXChecker guard("NxMasterDict::GetDictionaryByName", NxMTX_SHARED, this);
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr) return ERR_NX_SUBSCHEMA_OPEN;
  // Sub-dictionaries are listed under the empty server name.
  short id = 0;
  if (directory->Search(NxString(), name, id) != 0) return ERR_NX_UNKNOWN_SUBSCHEMA;
  int rc = 0;
  dict = AsDictionary(GetBase(id, rc));
  return dict != nullptr ? 0 : ERR_NX_SUBSCHEMA_OPEN;
}

int NxMasterDict::GetAliasClassName(const NxString& className, const NxString& key,
                                    NxString& alias) {
  NxString plain;
  NxString dictName;
  const int split = SplitClassName(className, plain, dictName);
  // A plain name is found through its class-mapping entry, which is not
  // kept yet.
  if (split == ERR_NX_UNSPECIFIED_SUBSCHEMA) return ERR_NX_NOT_IMPL;
  if (split != 0) return ERR_NX_KEY_NOT_FOUND;
  NxClassDict* sub = nullptr;
  const int rc = GetDictionaryByName(dictName, sub);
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
