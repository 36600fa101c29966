// The master dictionary's class-dictionary operations: what it forwards to
// its sub-dictionaries, what it answers itself, and what it refuses. It
// holds no descriptions; schema changes are made in the sub-dictionaries.
#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/dbapi/base_children.h"
#include "inc/nxthreadmgr.h"

// ---------------------------------------------------------------------------
// Forwarded to the sub-dictionaries

int NxMasterDict::Link() {
  // Positions are tried from 0 upwards until GetDictionaryByOffset answers ERR_NX_RANGE, which is
  // the normal end of the walk. The first sub-dictionary that fails to link ends it too, so those
  // after it are not linked.
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(pos, sub);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    NxLinkErrorMgr* subErrors = sub->GetLinkErrorMgr();
    // Emptied before linking, so that what the list holds after a failure was reported by this
    // call.
    if (subErrors != nullptr) subErrors->Clear();
    rc = sub->Link();
    if (rc >= 0) continue;
    // The master's list takes the sub-dictionary's link errors over.
    if (subErrors != nullptr && linkErrors_ != nullptr) {
      NxLinkError* error = nullptr;
      for (int i = 0; subErrors->Get(error, i) == 0; ++i) linkErrors_->Append(error);
      // The master's list has just been given the same error pointers, so this list forgets them
      // without deleting the objects.
      subErrors->ClearWithoutDelete();
    }
    return rc;
  }
}

int NxMasterDict::CreateDatabase(const NxString& name, const NxString& dictName,
                                 const NxString& serverName, NxCreateLocation where,
                                 const NxParameterSet* params) {
  const NxBaseDirectory* directory = GetBaseDirectory();
  // Checked before the base class creates anything, so a refusal leaves nothing behind.
  if (directory == nullptr || directory->GetNum() == 0) return ERR_NX_NO_SUBSCHEMA;
  return NxClassDict::CreateDatabase(name, dictName, serverName, where, params);
}

int NxMasterDict::OpenApplicationClasses(NxBase* base, NxFactoryTab* tab, u16 loadAll) {
  if (loadAll == 0 || base == nullptr) return 0;
  NxClassDict* sub = nullptr;
  const int rc = GetDictionaryByOffset(0, sub);
  // Only position 0 is asked. A range error there means that there is no sub-dictionary at all, so
  // it becomes an error here, where the walks in Link and UpdateApplicationClasses take it as
  // their end.
  if (rc == ERR_NX_RANGE) return ERR_NX_NO_SUBSCHEMA;
  if (rc < 0) return rc;
  return sub->OpenApplicationClasses(base, tab, loadAll);
}

int NxMasterDict::UpdateApplicationClasses(NxBase* base, NxFactoryTab* tab) {
  for (short pos = 0;; ++pos) {
    NxClassDict* sub = nullptr;
    int rc = GetDictionaryByOffset(pos, sub);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    rc = sub->UpdateApplicationClasses(base, tab);
    // Sub-dictionaries before the failing one stay updated; nothing here takes them back.
    if (rc < 0) return rc;
  }
}

// ---------------------------------------------------------------------------
// Children

int NxMasterDict::GetBaseSearch(const NxString&, const NxString& name, NxBase*& base) {
  // Cleared first, so the caller holds null on the early return as well.
  base = nullptr;
  CSChecker lists("NxMasterDict::GetBaseSearch", NxCS_NX_BASE_LISTS, this);
  if (children_ == nullptr) return ERR_NX_RANGE;
  // Sub-dictionaries live on the master's own server.
  return children_->Search(GetServer(), name, NxKindDictionary | NxKindMasterDict, &base, nullptr,
                           nullptr);
}

int NxMasterDict::internalUnloadAllClassDescs(NxClassDict* sub) {
  if (sub == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // pos walks the classes and back the versions of one class. With two classes, the first in two
  // versions, the calls are (0,0), (0,1), (0,2) range, (1,0), (1,1) range, (2,0) range, and the
  // last one ends the walk because back is 0.
  for (unsigned int pos = 0;; ++pos) {
    for (unsigned short back = 0;; ++back) {
      NxMetaTypeHandle* handle = nullptr;
      const int rc = sub->Get(handle, pos, back);
      if (rc == ERR_NX_RANGE) {
        if (back == 0) return 0;  // no position left
        break;                    // no older version
      }
      if (rc < 0) return rc;
      (void)handle->UnloadClassDesc(NxFLAT);  // always 0
    }
  }
}

int NxMasterDict::CloseAllChildren() {
  MTXChecker guard("NxMasterDict::CloseAllChildren", NxMTX_EXCLUSIVE, this);
  ClearDictionaryCaches();
  // The list is read under its section, which GetBase's AddChild takes
  // from other threads; each child is closed outside it.
  NxBaseListItem* item = nxdbapi::ChildAfter(this, children_, nullptr, false);
  while (item != nullptr) {
    NxBase* child = item->base;
    int rc = 0;
    if (NxClassDict* dict = child != nullptr ? child->cast2NxClassDict() : nullptr) {
      // The link to the master is cut before unloading and closing, and it stays cut if either of
      // them fails.
      dict->SetParentDict(nullptr);
      rc = internalUnloadAllClassDescs(dict);
    }
    // A child whose descriptions could not be unloaded is not closed; its error ends the loop
    // below.
    if (rc >= 0 && child != nullptr && child->GetAdmin() != nullptr) {
      rc = child->GetAdmin()->CloseBase();
    }
    item = nxdbapi::ChildAfter(this, children_, item, true);
    // ERR_NX_RANGE can only come from CloseBase here, since the unloading turns its own into 0,
    // and it does not stop the loop. Another error leaves the remaining children open.
    if (rc < 0 && rc != ERR_NX_RANGE) return rc;
  }
  return 0;
}

int NxMasterDict::Close() {
  MTXChecker guard("NxMasterDict::Close", NxMTX_EXCLUSIVE, this);
  if (mapping_ != nullptr) mapping_->Clear();
  // CloseAllChildren enters the same writer side again, so the checker has to admit the thread
  // that already holds it.
  const int rc = CloseAllChildren();
  const int closed = NxClassDict::Close();
  // The base class is closed even after a child failed; the child's error is then the one
  // reported.
  return rc < 0 ? rc : closed;
}

// ---------------------------------------------------------------------------
// Answered by the master itself

int NxMasterDict::OpenDescs(NxFactoryTab*, u16) { return 0; }
int NxMasterDict::CloseDescs() { return 0; }
const NxFactoryTab* NxMasterDict::FactoryTab() const { return nullptr; }

// ---------------------------------------------------------------------------
// Refused: descriptions are changed and read in the sub-dictionaries

int NxMasterDict::ConvertDatabase(const NxString&, const NxParameterSet*) {
  return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
}
int NxMasterDict::DeleteDesc(NxClassId&) { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::DeleteDesc(const NxString&) { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::PurgeDesc(const NxString&) { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::BeginModify() { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::EndModify() { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::AbortModify() { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::MakeTypeDescs(NxMetaTypeFactory**) { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::UpdateEntry(NxMetaTypeHandle*) { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
// The refusal is a null pointer here, as the return type has no room for a code; callers have to
// test for it.
NxMetaTypeAllSet* NxMasterDict::GetAllCD_Name() { return nullptr; }
int NxMasterDict::LinkDictionary() { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::AddUpdEntry(NxUpdateLogEntry&) { return ERR_NX_UNAVAILABLE_AT_MASTERDICT; }
int NxMasterDict::GetCD(NxMetaType** desc, NxClassId&, const NxString&, unsigned short) {
  // The output is cleared with the refusal, so a caller that looks at the pointer before the code
  // finds null.
  if (desc != nullptr) *desc = nullptr;
  return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
}
// The master's own count is the sub-dictionaries' business.
void NxMasterDict::SetNumTotalClasses(u32) {}
// The master's own table holds no descriptions.
u32 NxMasterDict::NumTypeDescs() { return 0; }
