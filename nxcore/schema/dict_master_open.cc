// Opening and creating a master dictionary, listing and unlisting its
// sub-dictionaries, its update, descriptions added through it and the
// opening of a sub-dictionary as its child.
//
// Every change of the master (its directory of sub-dictionaries, its
// mapping record, its versions and logs) is made in the base's internal
// transaction: a failure aborts it, and the directory and the mapping are
// read back as stored, so the master stays as it was.
#include <string>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxclassmapping.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxtransres.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/dbapi/base_children.h"
#include "nxcore/dbapi/base_files.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/schema/dict_run_helpers.h"

namespace {

// The master's running-mode bit of an update for a scope.
class UpdateRunning : public NxRunningModeScope {
 public:
  explicit UpdateRunning(NxBase* base) : NxRunningModeScope(base, NxMASTER_UPDATE_RUNNING) {}
};

// An integer key of the master's section below "masterschemata", else
// the global one; the default when absent.
int MasterKey(const NxString& master, const char* key, int value) {
  NxConfig* config = pNIXO != nullptr ? pNIXO->config : nullptr;
  if (config == nullptr) return value;
  const std::string path[] = {"masterschemata", nxdbapi::FileText(master), ""};
  if (config->Get(std::string(key), value, path) < 0) {
    (void)config->Get(std::string(key), value, nullptr);  // absent: the default stays
  }
  return value;
}

// "subSchemaOpen" of the section "debug".
int SubSchemaTrace() {
  NxConfig* config = pNIXO != nullptr ? pNIXO->config : nullptr;
  int value = 0;
  const std::string path[] = {"debug", ""};
  if (config != nullptr) (void)config->Get(std::string("subSchemaOpen"), value, path);  // absent: 0
  return value;
}

bool Writable(const NxBase* base) { return (base->GetOpenMode() & NxOPEN_EXCLUSIVE) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// The internal transaction

template <class Change>
int NxMasterDict::InInternalTransaction(Change change) {
  NxTransactionResource* resource = CurrentTransactionResource();
  TransactionManager* storage = resource != nullptr ? resource->InternalTransaction() : nullptr;
  if (storage == nullptr) return ERR_NX_NOT_OPENED;
  int rc = storage->Begin(resource, 0, 1);
  if (rc < 0) return rc;
  rc = change();
  if (rc >= 0) {
    const int committed = storage->Commit(resource, 0, 1);
    if (committed < 0) rc = committed;
  }
  if (rc < 0) {
    (void)storage->Abort(resource, 0, 1);  // the first error stands
    (void)ReloadStoredState();             // as above
  }
  return rc;
}

int NxMasterDict::ReloadStoredState() {
  ClearDictionaryCaches();
  int rc = baseDirectory_ != nullptr ? baseDirectory_->LoadFromBase(this, NxLK_NONE)
                                     : ERR_NX_MEMORY;
  if (mapping_ != nullptr) {
    mapping_->Clear();
    const int loaded = mapping_->LoadFromBase(this);
    if (rc >= 0) rc = loaded;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Open, create

int NxMasterDict::Open(const NxString& name, unsigned short mode, NxMasterDict*,
                       unsigned short useFactory) {
  return Open(name, mode, static_cast<NxClassDict*>(nullptr), useFactory);
}

int NxMasterDict::Open(const NxString& name, unsigned short mode, NxClassDict*,
                       unsigned short useFactory) {
  MTXChecker guard("NxMasterDict::Open", NxMTX_EXCLUSIVE, this);
  // A master is never the sub-dictionary of another.
  SetLastBaseError(0);
  int rc = NxClassDict::Open(name, mode, static_cast<NxMasterDict*>(nullptr), useFactory);
  const int opened = rc;
  if (rc >= 0) rc = baseDirectory_ != nullptr ? baseDirectory_->LoadFromBase(this, NxLK_NONE)
                                              : ERR_NX_MEMORY;
  if (rc >= 0 && mapping_ != nullptr) {
    mapping_->Clear();
    rc = mapping_->LoadFromBase(this);
  }
  if (rc >= 0 && MasterKey(GetLogicalName(), "deferredSubSchemaOpen", 0) == 0) {
    for (short pos = 0;; ++pos) {
      NxClassDict* sub = nullptr;
      const int got = GetDictionaryByOffset(pos, sub);
      if (got == ERR_NX_RANGE) break;
      if (got < 0) {
        rc = got;
        break;
      }
    }
  }
  if (rc >= 0) return opened;
  // The sub-dictionary's own reason is the better answer.
  const int last = GetLastBaseError(static_cast<u16>(1));
  if (rc == ERR_NX_SUBSCHEMA_OPEN && last < 0) rc = last;
  if (GetState() == NxOPENED) (void)Close();  // the open's error is the answer
  return rc;
}

int NxMasterDict::Create(const NxString& name, u16 mode, u16 useFactory,
                         const NxParameterSet* params) {
  if (GetCommMode() == NxCM_CLIENT) return ERR_NX_REMOTE_NOT_ALLOWED;
  MTXChecker guard("NxMasterDict::Create", NxMTX_EXCLUSIVE, this);
  const bool madeFiles = HasNoDataFile(name, 1);
  int rc = NxClassDict::Create(name, mode, useFactory, params);
  if (rc < 0) return rc;  // cleaned up by the dictionary's creation
  const std::string* imported = nullptr;
  if (params != nullptr && params->Find("Import", imported, nullptr) == 0 && imported != nullptr &&
      !imported->empty()) {
    rc = internalAddDictionary(NxString(imported->c_str()), 1);
  }
  if (rc >= 0) rc = InInternalTransaction([this] { return mapping_->SaveToBase(this); });
  if (rc < 0) {
    (void)Close();  // nothing half-made stays; the first error stands
    nxdbapi::DeleteFailedCreation(*this, name, 1, rc, madeFiles);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Sub-dictionaries

int NxMasterDict::AddDictionary(const NxString& name) { return internalAddDictionary(name, 0); }

int NxMasterDict::internalAddDictionary(const NxString& name, u16 keepLocalIds) {
  if (GetCommMode() == NxCM_CLIENT) return ERR_NX_REMOTE_NOT_ALLOWED;
  if (!Writable(this)) return ERR_NX_NO_EXCLUSIVE_ACCESS;
  MTXChecker guard("NxMasterDict::AddDictionary", NxMTX_EXCLUSIVE, this);
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr || mapping_ == nullptr) return ERR_NX_MEMORY;
  short id = 0;
  if (directory->Search(NxString(), name, id) == 0) return ERR_NX_DUPLICATE_ENTRY;
  return InInternalTransaction([&] {
    int rc = directory->GetId(NxString(), name, id, this, 1);
    if (rc < 0) return rc;
    // Positions of the others may move: the caches learn them anew.
    ClearDictionaryCaches();
    UpdateRunning running(this);
    return internalUpdate(keepLocalIds, 1);
  });
}

int NxMasterDict::RemoveDictionary(const NxString& name) {
  if (GetCommMode() == NxCM_CLIENT) return ERR_NX_REMOTE_NOT_ALLOWED;
  if (!Writable(this)) return ERR_NX_NO_EXCLUSIVE_ACCESS;
  MTXChecker guard("NxMasterDict::RemoveDictionary", NxMTX_EXCLUSIVE, this);
  NxBaseDirectory* directory = GetBaseDirectory();
  if (directory == nullptr || mapping_ == nullptr) return ERR_NX_MEMORY;
  short id = 0;
  if (directory->Search(NxString(), name, id) != 0) return ERR_NX_KEY_NOT_FOUND;
  ClearDictionaryCaches();
  NxBase* child = nullptr;
  if (GetBaseSearch(NxString(), name, child) == 0 && child != nullptr) {
    NxClassDict* sub = child->cast2NxClassDict();
    nxdbapi::DropChild(this, children_, child);
    if (sub != nullptr) {
      sub->SetParentDict(nullptr);
      // Still open elsewhere: its descriptions no longer answer for this
      // master.
      if (pNIXO != nullptr && pNIXO->UngetDictionary(sub) > 0) {
        (void)internalUnloadAllClassDescs(sub);  // unloading always goes on
      }
    }
  }
  return InInternalTransaction([&] {
    int rc = directory->RemoveEntryById(id, this);
    if (rc < 0) return rc;
    UpdateRunning running(this);
    return internalUpdate(0, 1);
  });
}

int NxMasterDict::Update(const NxString& name, u16, const NxParameterSet*) {
  if (GetCommMode() == NxCM_CLIENT) return ERR_NX_REMOTE_NOT_ALLOWED;
  // Set before the open, so that the sub-dictionaries changed since the
  // last update may be opened.
  UpdateRunning running(this);
  if (GetState() != NxOPENED) {
    const int rc = Open(name, NxOPEN_EXCLUSIVE, static_cast<NxClassDict*>(nullptr), UsesFactory());
    if (rc < 0) return rc;
  }
  if (!Writable(this)) return ERR_NX_NO_EXCLUSIVE_ACCESS;
  MTXChecker guard("NxMasterDict::Update", NxMTX_EXCLUSIVE, this);
  return InInternalTransaction([this] { return internalUpdate(0, 0); });
}

// ---------------------------------------------------------------------------
// Descriptions added through the master

int NxMasterDict::AddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig* config) {
  if (temporary == 0) return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
  if (desc == nullptr || mapping_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  MTXChecker guard("NxMasterDict::AddDesc", NxMTX_EXCLUSIVE, this);
  NxClassDict* sub = nullptr;
  NxClassMappingEntry* entry = nullptr;
  short dictId = 0;
  int rc;
  if (mapping_->GetEntryByName(desc->GetTypeName(), entry) == 0) {
    dictId = entry->dictId;
    rc = GetDictionaryOfEntry(entry, sub);
  } else {
    rc = GetDictionaryByOffset(0, sub);
    if (rc == ERR_NX_RANGE) rc = ERR_NX_NO_SUBSCHEMA;
    if (rc >= 0) rc = DirectoryIdOf(sub, dictId);
  }
  if (rc < 0) return rc;
  (void)desc->UnAssign();  // a description of no base stays as it is
  rc = sub->AddDesc(desc, changes, temporary, config);
  if (rc < 0) return rc;
  const NxClassId local = desc->GetDescId();
  if (local.classNumber == 0) return rc;  // nothing was added
  const bool user = IsUserClassId(local.classNumber) != 0;
  NxClassMappingEntry* made = nullptr;
  const int mapped = mapping_->MakeNewEntry(local, static_cast<unsigned short>(user ? dictId : 0),
                                            desc->GetTypeName(), NxClassMapping::kKeepLocalId,
                                            made);
  if (mapped < 0 && mapped != ERR_NX_DUPLICATE_ENTRY) return mapped;
  return rc;
}

// ---------------------------------------------------------------------------
// Children

int NxMasterDict::GetBaseFromAdmin(const NxString& server, const NxString& name, NxBase*& base) {
  base = nullptr;
  NxClassDict* sub = nullptr;
  int rc = admin_ != nullptr ? admin_->OpenSubSchema(sub, name) : ERR_NX_NOT_OPENED;
  if (rc >= 0 && sub != nullptr) {
    rc = sub->GetLinkCount();
    if (rc == 1 && AllowsGenericAccess() != 0) sub->AllowGenericAccess();
  } else if (rc >= 0) {
    rc = ERR_NX_SUBSCHEMA_OPEN;
  }
  if (SubSchemaTrace() > 0) {
    if (smp_io* console = GetConsole()) {
      *console << "NxMasterDict::GetBaseFromAdmin( '" << server << "', '" << name
               << "' ) err=" << rc << "\n";
    }
  }
  if (rc < 0) {
    SetLastBaseError(rc);
    return rc;
  }
  base = sub;
  return rc;
}
