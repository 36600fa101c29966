// Databases of a class dictionary: creating one (here, on the dictionary's
// server or through a gateway backend), converting one to the dictionary's
// schema, and opening the buckets and index trees of an application base
// for the dictionary's classes.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxcallback.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "nxcore/dbapi/base_files.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/storage/db_config.h"

// The base makers of the database handle (base_handle.cc).
extern NxBaseMaker g_baseMaker;

namespace {

// The storage type the dictionary's server is asked to create with.
const char kNixoBackend[] = "NIXO";

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// A flag of the section "databases" of the database's name, then of its
// dictionary's name, then global; absent everywhere: 0.
u16 DatabaseOrDictionaryFlag(const NxString& database, const NxString& dictionary,
                             const char* key) {
  using nx_storage::KeyScope;
  u16 value = 0;
  if (nx_storage::ReadDatabaseKey(Text(database), key, KeyScope::kDatabaseOnly, value) == 0) {
    return value;
  }
  const std::string dict = Text(dictionary);
  (void)nx_storage::ReadDatabaseKey(
      dict, key, dict.empty() ? KeyScope::kGlobalOnly : KeyScope::kDatabaseThenGlobal,
      value);  // absent: 0
  return value;
}

// The first error of a sequence of steps is the one reported.
void KeepFirstError(int& first, int rc) {
  if (first >= 0 && rc < 0) first = rc;
}

// The error and action handling of `from` set on `to`: the callback
// objects when `from` has them, else its method references.
void CopyHandlers(NxExcMgr* from, NxExcMgr* to) {
  if (from == nullptr || to == nullptr) return;
  NxExceptionCallback* exception = from->ChangeExceptionCallback(nullptr);
  (void)from->ChangeExceptionCallback(exception);  // put back
  if (exception != nullptr) {
    (void)to->ChangeExceptionCallback(exception);
  } else {
    NxMethodRef none;
    NxMethodRef error = from->ChangeError(none);
    (void)from->ChangeError(error);
    if (error.IsSet()) (void)to->ChangeError(error);
  }
  NxActionCallback* action = from->ChangeActionCallback(nullptr);
  (void)from->ChangeActionCallback(action);
  if (action != nullptr) {
    (void)to->ChangeActionCallback(action);
    return;
  }
  NxMethodRef (NxExcMgr::*const changes[])(NxMethodRef&) = {&NxExcMgr::ChangeActionStarting,
                                                            &NxExcMgr::ChangeActionPending,
                                                            &NxExcMgr::ChangeActionTerminated};
  for (auto change : changes) {
    NxMethodRef none;
    NxMethodRef method = (from->*change)(none);
    (void)(from->*change)(method);
    if (method.IsSet()) (void)(to->*change)(method);
  }
}

}  // namespace

int _NxClassDict_WashDictionaryName(NxString& name) {
  std::string text = Text(name);
  if (text.find('/') == std::string::npos) return 0;
  if (!text.empty() && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  name = NxString(text.c_str());
  return 0;
}

int NxClassDict::CreateDatabase(const NxString& name, NxCreateLocation where,
                                const NxParameterSet* params) {
  NxString dictName = GetLogicalName();
  (void)_NxClassDict_WashDictionaryName(dictName);  // always 0
  return CreateDatabase(name, dictName, NxString(), where, params);
}

int NxClassDict::CreateDatabase(const NxString& name, const NxString& dictName,
                                const NxString& serverName, NxCreateLocation where,
                                const NxParameterSet* params) {
  MTXChecker guard("NxClassDict::CreateDatabase", NxMTX_EXCLUSIVE, this);
  if (GetState() != NxOPENED || GetAdmin() == nullptr) return ERR_NX_NOT_OPENED;
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  const bool gateway = (pNIXO->GetBackendType(Text(serverName)) & NxBackend_SQL) != 0;
  if (!gateway && (where == NxLOCAL || GetCommMode() != NxCM_CLIENT)) {
    return baseCreateDatabase(name, dictName, serverName, params);
  }
  auto* parameters = const_cast<NxParameterSet*>(params);
  if (!gateway) {
    // The dictionary's own server creates the database.
    NxString physical;
    (void)_NxBaseMapLogicalToPhysical(name, physical, physical, NxCM_CLIENT, 0,
                                      NxString(kNixoBackend));  // always 0
    return GetAdmin()->CreateDatabase(physical, dictName, serverName, parameters);
  }

  // A gateway backend: a base connected to it creates the database there.
  std::unique_ptr<NxBase> base(g_baseMaker.makeBase());
  if (base == nullptr) return ERR_NX_MEMORY;
  int rc = base->Connect(serverName);
  if (rc >= 0) {
    NxAdmin* admin = base->GetAdmin();
    std::unique_ptr<NxAdmin> made;
    if (admin == nullptr && base->GetBaseConnection() != nullptr) {
      made.reset(base->GetBaseConnection()->MakeAdmin(base.get(), 2));
      admin = made.get();
    }
    if (admin == nullptr) rc = ERR_NX_INTERNAL_ERROR;
    NxDateTime created;
    if (rc >= 0) rc = GetAdmin()->GetCreationTime(created);
    if (rc >= 0) rc = admin->SetDBDictionary(dictName, GetServer(), created);
    if (rc >= 0) {
      NxString physical;
      (void)_NxBaseMapLogicalToPhysical(name, physical, physical, NxCM_CLIENT, 0,
                                        NxString(kNixoBackend));  // always 0
      rc = admin->CreateDatabase(physical, dictName, serverName, parameters);
    }
  }
  if (base->GetState() != NxINITIALIZED) {
    (void)base->Disconnect();  // the creation's result stands
  }
  return rc;
}

int NxClassDict::baseCreateDatabase(const NxString& name, const NxString& dictName,
                                    const NxString& serverName, const NxParameterSet* params) {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  std::unique_ptr<NxBase> base(g_baseMaker.makeBase());
  if (base == nullptr) return ERR_NX_MEMORY;

  // 1. The files of the new database. Only files that this creation made
  // are deleted again when it fails.
  int first = base->Connect(NxString());
  bool madeFiles = false;
  if (first >= 0) {
    madeFiles = base->HasNoDataFile(name, 0);
    first = base->baseOpen(name, NxOPEN_EXCLUSIVE, NxOM_CREATE, this, params);
  }

  // 2. Its descriptions and buckets, in a transaction of its own that is
  // the root's current one meanwhile.
  NxTransaction* saved = nullptr;
  bool current = false;
  if (first >= 0) {
    auto* transaction = new (std::nothrow) NxTransaction();
    if (transaction == nullptr) first = ERR_NX_MEMORY;
    if (first >= 0) {
      delete base->SetDefaultTransaction(transaction);
      first = transaction->RegisterResource(base.get(), nullptr, nullptr);
    }
    if (first >= 0) {
      saved = pNIXO->SetCurrentTransaction(transaction);
      current = true;
      first = base->OpenDescs(nullptr, 1);
    }
  }

  // 3. The dictionary and its versions.
  NxAdmin* admin = base->GetAdmin();
  if (first >= 0 && admin == nullptr) first = ERR_NX_NOT_OPENED;
  if (first >= 0) {
    NxDateTime created;
    first = GetAdmin()->GetCreationTime(created);
    if (first >= 0) first = admin->SetDBDictionary(dictName, serverName, created);
  }
  if (first >= 0) {
    u16 a = 0;
    u16 b = 0;
    u16 c = 0;
    first = GetAdmin()->GetVersions(a, b, c);
    if (first >= 0) first = admin->SetVersions(a, b, c, nullptr, nullptr);
  }

  // 4.-5. Recovery and replication, after the buckets, so that the
  // recovery file covers the data file and the index file.
  if (first >= 0 && DatabaseOrDictionaryFlag(name, GetLogicalName(), "disableRecovery") == 0) {
    first = base->EnableRecovery();
  }
  if (first >= 0 && DatabaseOrDictionaryFlag(name, GetLogicalName(), "disableReplication") == 0) {
    first = admin->EnableReplication();
  }

  // 6. The temporary base goes on every path.
  const int cleaned = base->cleanParamSettings(params, name);
  int closed = 0;
  if (base->GetState() == NxOPENED) closed = base->Close();
  if (current) (void)pNIXO->SetCurrentTransaction(saved);
  // A creation that failed leaves no half-made database behind.
  nxdbapi::DeleteFailedCreation(*base, name, 0,
                                first < 0 ? first : (cleaned < 0 ? cleaned : closed), madeFiles);
  int disconnected = 0;
  if (base->GetState() != NxINITIALIZED) disconnected = base->Disconnect();
  // The close unlocked the name already when the open had locked it; a
  // base that is not locked answers ERR_NX_RANGE.
  (void)pNIXO->UnlockBase(base.get());
  base.reset();

  // 7.
  KeepFirstError(first, cleaned);
  KeepFirstError(first, closed);
  KeepFirstError(first, disconnected);
  if (first < 0) return first;
  if (cleaned > 0) return cleaned;
  if (closed != 0) return closed;
  return disconnected;
}

int NxClassDict::ConvertDatabase(const NxString& name, const NxParameterSet* params) {
  std::unique_ptr<NxBase> base(g_baseMaker.makeBase());
  if (base == nullptr) return ERR_NX_MEMORY;
  int rc = base->Connect(GetServer());
  if (rc >= 0) {
    CopyHandlers(GetThisExcMgr(), base->GetThisExcMgr());
    rc = base->Convert(name, this, 0, params);
  }
  if (base->GetState() != NxINITIALIZED) {
    (void)base->Disconnect();  // the conversion's result stands
  }
  return rc;
}

int NxClassDict::CreateIndices() {
  // The system classes first: the tool classes' indexes live beside the
  // application's.
  const int rc = systemTable_ != nullptr ? systemTable_->CreateIndices(this) : 0;
  if (rc < 0 || appTable_ == nullptr) return rc;
  return appTable_->CreateIndices(this);
}

int NxClassDict::OpenApplicationBuckets(NxBase* base, int create) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxAdmin* admin = base->GetAdmin();
  NxMgr* manager = base->GetNxMgr();
  if (admin == nullptr || manager == nullptr) return ERR_NX_NOT_OPENED;
  // Only create 1 makes what is missing: 2 (a check) opens what is there.
  // An index update run opens the buckets it finds and makes none.
  const u16 makeMissing = create == 1 ? 1 : 0;
  const u16 adminCreate = (base->GetRunningMode() & NxRM_UPD_INDEX) != 0 ? 0 : makeMissing;
  for (unsigned int i = 0;; ++i) {
    NxMetaTypeHandle* handle = nullptr;
    int rc = Get(handle, i, 0);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    while (handle != nullptr && handle->GetNewerVersion() != nullptr) {
      handle = handle->GetNewerVersion();
    }
    int error = 0;
    NxMetaType* desc = handle != nullptr ? handle->GetClassPtr(error, 3) : nullptr;
    if (desc == nullptr) return error < 0 ? error : ERR_NX_NO_CLASSDESC;
    const NxClassId& id = desc->GetDescId();
    if (desc->HasBucket() == 0) continue;
    NxMetaPersClass* cls = desc->cast2NxMetaPersClass();
    if (cls == nullptr) return ERR_NX_NO_CLASSDESC;

    // 1.-3. The bucket, opened by the administration when the base has
    // none yet.
    NxBucket* bucket = nullptr;
    rc = manager->GetBucket(id, bucket, 0);
    if (rc == ERR_NX_BUCKET_NOT_FOUND) {
      rc = admin->OpenBucket(cls, adminCreate);
      if (rc >= 0) rc = manager->GetBucket(id, bucket, 0);
      if (rc == ERR_NX_RANGE) return 0;
      if (rc < 0) return rc;
      if (create == 0) continue;
    } else if (rc == ERR_NX_RANGE) {
      return 0;
    } else if (rc < 0) {
      return rc;
    } else if (create == 0) {
      continue;
    }
    if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;

    // 4. The bucket's own indexes.
    if (bucket->IsIndexOpened(-2) == 0) {
      rc = bucket->OpenOld();
      if ((rc == ERR_NX_NO_INDEX || rc == ERR_NX_INDEX_FILE_NOT_FOUND) && create == 1) {
        rc = bucket->OpenNew();
      }
      if (rc < 0) return rc;
    }

    // 5. The index trees of the class's member paths.
    rc = manager->GetBucket(id, bucket, 1);
    if (rc < 0) return rc;
    if (bucket == nullptr) return ERR_NX_BUCKET_NOT_FOUND;
    for (int k = 0;; ++k) {
      NxIndexMP* path = nullptr;
      rc = NxBucket::GetIdxParm(cls, path, k, NxSTART);
      if (rc == ERR_NX_RANGE) break;
      if (rc < 0) return rc;
      if (path == nullptr) continue;
      rc = path->OpenIndexTree(base, makeMissing, bucket);
      if (rc == ERR_NX_NO_INDEX && create == 2) continue;
      if (rc < 0) return rc;
    }
  }
}
